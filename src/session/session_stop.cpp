/*
 * Takes a recording to idle on the caller's thread: stop_session claims the in-progress flag and
 * the session's turn, then stop_in_turn runs the steps in a fixed order. The session id slot
 * steers it: the slot stays filled until the row has ended and the final re-pass has been started,
 * so a filled slot with the recording flag off means a stop still to be finished. Speaker labels
 * and evidence must be read before stop_clear_session_state drops them. A failure to end the row
 * is returned; the other failures checked here are logged and the stop goes on.
 */
#include "session/session_stop.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/preps.h"
#include "db/reconcile.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "diarization/identity/speaker_consolidation.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/live/identity_aggregator.h"
#include "diarization/oracle.h"
#include "llm/llm_priority.h"
#include "meeting/card_state.h"
#include "session/app_state.h"
#include "session/final_repass_runs.h"
#include "session/live_commit.h"
#include "session/local_extraction.h"
#include "speaker/attribution_trace.h"
#include "transcription/segment_rows.h"
#include "transcription/sliding_stream.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
namespace consolidation = diarization::speaker_consolidation;
namespace oracle = diarization::oracle;

// Shortens an id for log lines. The result is a view, so the string it was cut from must outlive
// it.
std::string_view stop_short(std::string_view id) { return truncate_utf8(id, 8); }

// Clears the in-progress mark however the stop ends.
struct StopRunning {
    std::atomic<bool>& flag;
    ~StopRunning() { flag.store(false); }
};

// The speaker evidence of the identity aggregator: its whole attribution history and its
// centroid pairs; none without an aggregator, and every pick falls back to the stored rows.
struct Wave11Evidence {
    // Cluster ids as the aggregator gave them; stop_single_decode maps merged ones to one id
    // before use.
    std::vector<consolidation::HistoryEntry> history;
    std::vector<consolidation::CentroidPair> pairs;
};

// Copies the evidence into the consolidation types. Must run before end_identity_aggregator, which
// stop_clear_session_state calls last.
Wave11Evidence stop_wave11_evidence(AppState& state) {
    const diarization::AggregatorEvidence evidence = diarization::aggregator_evidence(state.speaker_identity);
    Wave11Evidence out;
    for (const auto& h : evidence.history)
        out.history.push_back({.start = h.start, .end = h.end, .cluster = h.cluster_id});
    for (const auto& p : evidence.pairs) out.pairs.push_back({.a = p.a, .b = p.b, .cosine = p.cosine});
    return out;
}

// Coordinator mode: the whole session decoded at once replaces the live system rows.
void stop_single_decode(AppState& state) {
    const auto id = state.current_session_id.get();
    if (!id) return;
    const auto sid = stop_short(*id);

    auto audio = state.audio_buffer_manager.with(
        [&](transcription::AudioBufferManager& buffer) { return buffer.load_session_audio(*id); });
    // A failed load and a session without audio both become an empty vector, so both end at the
    // skip below with the rows untouched.
    const std::vector<float> samples = audio ? std::move(*audio) : std::vector<float>{};
    if (samples.empty()) {
        qv::log("[coordinator-A1] {} no audio chunks found, skipping single-decode", sid);
        return;
    }
    // Samples are counted at 16000 per second: 48000 samples log as 3.0s.
    qv::log("[coordinator-A1] {} single-decoding {:.1f}s of audio...", sid,
            static_cast<double>(samples.size()) / 16000.0);

    auto decoded = state.transcription_engine.with(
        [&](std::optional<transcription::TranscriptionEngine>& engine) -> Result<std::vector<Segment>> {
            // A missing engine answers with an empty list, not an error, so it also passes through
            // the "decode empty" exit below.
            if (!engine) {
                qv::log("[coordinator-A1] {} engine not initialized, skipping", sid);
                return std::vector<Segment>{};
            }
            return engine->transcribe_with_prompt(samples, std::nullopt, 0.0);
        });
    if (!decoded) {
        qv::log("[coordinator-A1] {} decode failed: {} — keeping tick-written rows", sid, decoded.error().describe());
        return;
    }
    // Must leave before the replace, which would otherwise delete the live system rows with
    // nothing to put in their place.
    if (decoded->empty()) {
        qv::log("[coordinator-A1] {} decode empty, keeping tick-written rows", sid);
        return;
    }

    // A failed read counts as no rows; the picks then have only the history to go on.
    const auto existing = db::get_segments(state.db, *id).value_or(std::vector<db::TranscriptSegment>{});
    Wave11Evidence evidence = stop_wave11_evidence(state);
    auto merges = consolidation::build_centroid_merge_map(evidence.pairs);
    // Renames each entry to the cluster that stands for its merged group before consolidation, so
    // two ids joined by a centroid pair are weighed as one speaker.
    for (auto& entry : evidence.history) entry.cluster = consolidation::merge_map_find(merges, entry.cluster);
    const auto history = consolidation::consolidate_wave11_history(std::move(evidence.history));
    qv::log("[coordinator-A1] {} history: {} entries, {} centroid-merges, → {} distinct surviving clusters (≥{}s, "
            "centroid≥{})",
            sid, history.size(), consolidation::count_centroid_merges(merges),
            consolidation::distinct_clusters(history), consolidation::kConsolidateMinSeconds,
            consolidation::kCentroidMergeCosine);

    // Numbered after every live row so far: the microphone rows stay and keep their numbers.
    std::size_t hits = 0;
    std::vector<db::NewSegment> rows;
    std::vector<Segment> clean = std::move(*decoded);
    for (auto& segment : clean) {
        // The pick looks at the history first and the stored rows second; hits is passed in to
        // count the segments the history answered, for the last log line.
        const auto pick = consolidation::pick_speaker_for_segment(history, existing, hits, segment.start_time_seconds,
                                                                  segment.end_time_seconds);
        // fetch_add returns the value before the step: with the counter at 40 the first row gets
        // 40 and the next 41. Numbers taken here are not given back if the replace fails.
        segment.sequence_number = static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
        segment.speaker = pick.label;
        segment.speaker_index = pick.speaker_index;
        segment.audio_source = "system";
        transcription::populate_segment_text_features(segment);
        // Pushed in step with clean, so rows[i] and clean[i] are the same segment; the feature
        // update after the replace relies on it.
        rows.push_back(transcription::to_new_segment(segment, *id));
    }
    auto replaced = oracle::route_replace_system_segments(state.db, *id, rows, WriteSource::wave11_re_encode);
    if (!replaced) {
        qv::log("[coordinator-A1] {} replace failed: {} — keeping tick-written rows", sid, replaced.error().describe());
        return;
    }
    // An id of 0 marks a segment without a stored row and is skipped. A failed update is only
    // logged; the replaced rows stay.
    for (std::size_t i = 0; i < clean.size(); ++i)
        if (replaced->ids[i])
            log_if_failed(state.db.update_segment_text_features_by_id(replaced->ids[i],
                                                                      transcription::segment_text_features(clean[i])),
                          fmt::format("[coordinator-A1] {} text features of row {}", sid, replaced->ids[i]));
    qv::log("[coordinator-A1] {} replaced {} rows with {} clean rows (attrib: wave11={}/{}, tick fallback for rest)", sid,
            replaced->deleted, clean.size(), hits, clean.size());
}

// Steps 7a-7d, with the session id held. Fails only when the row cannot be ended.
Status stop_end_row(AppState& state, const std::string& id) {
    // Drains and renews the buffer under one lock, so no row slips in between. If ending the row
    // fails below, the next stop finds an empty buffer and does not commit these rows twice.
    auto finalized = state.provisional_buffer.with([](std::optional<transcription::ProvisionalBuffer>& buffer) {
        if (!buffer) return std::vector<Segment>{};
        auto rows = buffer->finalize_runs(true);
        buffer.emplace();
        return rows;
    });
    // In coordinator mode the drained rows are dropped: the system rows are the single decode's
    // work there.
    if (state.switches.coordinator_mode == 0) {
        for (auto& row : finalized) {
            row.sequence_number = static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
            // An index of -1 means no speaker was settled. The labels come from the registry, so
            // this has to run before stop_clear_session_state clears it.
            row.speaker = row.speaker_index == -1 ? "(pending)" : state.speaker_registry.label_for(row.speaker_index);
            row.text = transcription::collapse_loops_in_text(row.text);
            commit_segment_span_aware(state, nullptr, id, std::move(row), "system", WriteSource::session_tail,
                                      {.shadow = true});
        }
    }
    // Returning here skips the prep, which is marked complete only once the row has really ended.
    if (auto ended = db::end_session(state.db, id); !ended)
        return failf("Failed to end session: {}", ended.error().message());
    if (auto prep = db::get_meeting_prep_by_session(state.db, id)) {
        if (auto it = prep->find("id"); it != prep->end() && it->is_string())
            log_if_failed(db::update_meeting_prep_field(state.db, it->get<std::string>(), "status", "complete"),
                          fmt::format("[session] Marking the prep of session {} complete", id));
    }
    return {};
}

// Steps 8-12: the per-session state, whether or not a session row was held.
void stop_clear_session_state(AppState& state) {
    state.sync_client.with([](std::shared_ptr<WorkspaceSync>& client) {
        if (client) log_if_failed(client->end_session(), "[sync] Ending the workspace session");
    });
    state.diarization_audio_tx.with([](auto& tx) { tx.reset(); });
    state.speaker_event_rx.set({});
    state.speaker_name_tx.with([](auto& tx) { tx.reset(); });

    speaker::attrib_trace::end_session();
    oracle::end_session();
    state.speaker_registry.clear();

    state.confirmed_speakers.with([](auto& pinned) { pinned.clear(); });
    // Back to the default speaker, so the next session does not begin with the last one's voice.
    state.speaker_identity.set_current_speaker(diarization::CurrentSpeaker{"Others", 1});
    meeting::reset_card_pipeline_state();

    diarization::end_identity_aggregator(state.speaker_identity);
}

void stop_reconcile_topics(AppState& state, const std::string& id) {
    // No rows and a failed read both give 0 here, and 0.0 for the end time.
    const auto last_seq = db::max_segment_sequence(state.db, id).value_or(0);
    const auto end_time = db::max_segment_end_time(state.db, id).value_or(0.0);
    auto report = db::reconcile_session_at_stop(state.db, id, last_seq, end_time);
    if (!report) {
        qv::log("[topic-coverage] stop-path reconcile error: {}", report.error().describe());
        return;
    }
    // A clean result logs nothing; a single gap with no open topic and no orphaned note is enough
    // for the line.
    if (report->open_topics != 0 || !report->gaps.empty() || report->orphaned_notes != 0)
        qv::log("[topic-coverage] stop-path reconcile NOT clean for {} — open={} gaps={} orphaned={}", stop_short(id),
                report->open_topics, report->gaps.size(), report->orphaned_notes);
}

// Gets the id as an argument because the slot is already empty by now. Extraction is skipped, not
// queued, when the model is not ready.
void stop_hand_over(AppState& state, const std::string& id) {
    if (state.hooks.stop.meeting_sync) state.hooks.stop.meeting_sync(state, id);
    else qv::log("[meeting_sync] meeting sync is not in this build; skipped for {}", stop_short(id));
    if (state.llm_engine.is_ready()) spawn_local_extraction(state, id);
    else qv::log("[action-items] LLM not ready — skipping local extraction");
}

// The stop's steps, with the session's turn held.
Status stop_in_turn(AppState& state) {
    // End: from here the live loop decodes and writes nothing more; ended before the recording
    // flag, so the loop never mistakes the stop for a capture that went away.
    const auto hand_over = state.live_hand_over.get();
    if (hand_over) hand_over->end();
    // Reads and clears in one step, so only the call that turned recording off runs the steps in
    // the else branch.
    const bool was_recording = state.is_recording.with([](bool& recording) { return std::exchange(recording, false); });
    if (!was_recording) {
        // Only a stop that could not end the row leaves the id behind: finish what it began.
        const auto unfinished = state.current_session_id.get();
        if (!unfinished) {
            qv::log("[coordinator-A1-enter] stop_session: already stopped — ignoring redundant call");
            return {};
        }
        qv::log("[coordinator-A1-enter] stop_session: finishing the earlier stop of {}", stop_short(*unfinished));
    } else {
        llm::llm_priority::RECORDING_ACTIVE.store(false, std::memory_order_release);
        state.llm_engine.adjust_priority(false);
        if (auto* flag = state.meeting_active.load()) flag->set(false);
        state.capture_stop_tx.with([](auto& tx) { tx.reset(); });
        state.watchdog_stop_tx.with([](auto& tx) { tx.reset(); });
        // The writer writes what capture still hands it, then the marker.
        state.writer_seal_tx.with([](auto& tx) { tx.reset(); });
        // Runs while the id slot and the aggregator's evidence are still there, and before the row
        // is ended.
        if (state.switches.coordinator_mode != 0) stop_single_decode(state);
        if (state.switches.stop_hold.count() > 0) {
            qv::log("[session] stop held {} ms (QEL_STOP_HOLD_MS)", state.switches.stop_hold.count());
            std::this_thread::sleep_for(state.switches.stop_hold);
        }
    }

    // The slot is held for the whole step, so the id cannot change under it. An empty slot counts
    // as success and the clean-up still runs.
    auto ended = state.current_session_id.with([&](std::optional<std::string>& id) -> Status {
        if (!id) return {};
        return stop_end_row(state, *id);
    });
    // Leaves the id in its slot with recording off, which is how the next stop knows to finish
    // this one.
    if (!ended) return ended;

    // The final re-pass names people after the clean-up has let go of the live sender.
    auto people_links = state.speaker_name_tx.get();
    stop_clear_session_state(state);

    if (const auto id = state.current_session_id.get()) {
        stop_reconcile_topics(state, *id);
        start_final_repass_after_stop(state, *id, std::move(people_links), hand_over);
    }
    state.live_hand_over.set(nullptr);
    state.lane_progress.set(nullptr);
    // Emptied only after the reconcile and the re-pass have used it; from here a repeated stop
    // finds nothing to do.
    auto taken = state.current_session_id.with(
        [](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
    if (taken) stop_hand_over(state, *taken);
    return {};
}

}  // namespace

Status stop_session(AppState& state) {
    qv::log("[coordinator-A1-enter] stop_session called, coordinator_mode={}", state.switches.coordinator_mode);
    // Tested before the turn is taken, so a second call returns success at once instead of
    // queueing behind the first.
    if (state.session_stop_in_progress.exchange(true)) {
        qv::log("[coordinator-A1-enter] stop_session: already stopped — ignoring redundant call");
        return {};
    }
    // Declared before the lock, hence destroyed after it: the turn is released first, then the
    // mark is cleared, on every return path.
    StopRunning running{state.session_stop_in_progress};
    std::lock_guard turn(state.session_turn);
    return stop_in_turn(state);
}

// Neither takes the turn nor sets the in-progress mark, so a stop_session arriving meanwhile waits
// for the caller's turn to end.
Status stop_session_in_turn(AppState& state) {
    qv::log("[coordinator-A1-enter] stop_session called, coordinator_mode={}", state.switches.coordinator_mode);
    return stop_in_turn(state);
}

}  // namespace qv::session
