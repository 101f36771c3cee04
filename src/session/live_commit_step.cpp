/*
 * Takes the decoded batches of one turn through gating, labelling and storing, and records speaker
 * evidence on the way. A row is tested for content and repetition, given a speaker, and then
 * either collected in the provisional buffer or committed directly. The step state carries the
 * repeat key, the last committed end and the ring of recent system texts from turn to turn. Order
 * matters: the echo scan reads the ring before it grows, and the change markers read the last end
 * before the row moves it. Directly committed system rows lead to one round of gap repair and
 * identity projection after the last batch.
 */
#include "session/live_commit_step.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/code_points.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/segments.h"
#include "session/app_state.h"
#include "session/live_commit.h"
#include "session/live_gap_repair.h"
#include "session/live_gap_rescue.h"
#include "transcription/engine.h"
#include "transcription/provisional_event.h"
#include "transcription/sliding_stream.h"

namespace qv::session {
namespace {

namespace wave11 = diarization::wave11;
using transcription::ProvisionalBuffer;

constexpr std::string_view kStepChevrons = ">>";
constexpr std::string_view kStepEnDashSpace = "\xE2\x80\x93 ";

// One row on its way through the step. text points into row.text, so it must not be used once the
// row's text has been changed or moved away. system follows the batch's speaker index, not its
// audio_source string.
struct StepRow {
    const LaneBatch& batch;
    Segment& row;
    std::string_view text;   // trimmed
    bool system;             // not the microphone's batch
};

// The candidates are logged and nothing else: no row is dropped or altered here for being an echo.
void step_echo_scan(const std::vector<LaneBatch>& batches, const transcription::RecentSystemRing& ring) {
    std::vector<transcription::EchoScanBatch> scan;
    scan.reserve(batches.size());
    for (const LaneBatch& b : batches) scan.push_back({b.audio_source, b.segments});
    for (const auto& c : transcription::scan_echo_candidates(scan, ring))
        qv::log("[echo-scan] mic {:?} [{:.2f},{:.2f}] ~ system {:?} [{:.2f},{:.2f}] overlap={:.2f}s sim={:.2f}",
                c.mic_text, c.mic_start_s, c.mic_end_s, c.system_text, c.system_start_s, c.system_end_s, c.overlap_s,
                c.similarity);
}

// The largest pause between consecutive token starts, kept with the word after it.
void step_note_token_gap(AppState& state, const Segment& row) {
    if (row.tokens.size() < 2) return;
    // Minus infinity lets the first difference win whatever its sign, and the strict comparison
    // keeps the earliest of equal gaps. Token starts of 1.0, 1.3 and 2.6 s give a gap of 1.3 s
    // with the third token's text.
    double gap = -std::numeric_limits<double>::infinity();
    const std::string* after = nullptr;
    for (std::size_t i = 1; i < row.tokens.size(); ++i) {
        const double d = row.tokens[i].start - row.tokens[i - 1].start;
        if (d > gap) {
            gap = d;
            after = &row.tokens[i].text;
        }
    }
    if (!after || !(gap > kTokenGapNoteS)) return;
    // step_change_markers looks the gap up by this sequence number later in the same pass, so the
    // row must keep its number until then. A second note under the same number replaces the first.
    state.token_gaps.with([&](auto& gaps) { gaps.insert_or_assign(row.sequence_number, std::pair{gap, *after}); });
}

// Blank rows, rows of nothing but ">>" markers, and annotations.
bool step_passes_text_gates(std::string_view text) {
    if (text.empty()) return false;
    // Markers are peeled off one at a time with the blanks after them, so ">> >>" comes out empty
    // and is refused while ">> Yes" passes.
    std::string_view rest = text;
    while (rest.starts_with(kStepChevrons)) rest = trim_unicode(rest.substr(kStepChevrons.size()));
    if (rest.empty()) return false;
    return !text.starts_with("(") && !text.starts_with("[");
}

void step_turn_signals(const CommitStepState& step, const StepRow& r) {
    // At most one start cue can fire, as a text opening with ">>" cannot also open with a dash.
    // The bracket signal is recorded at the end time of each row that gets here, whatever its
    // text.
    const auto& rec = step.record_turn_signal;
    const double start = r.row.start_time_seconds, end = r.row.end_time_seconds;
    // The row's start cues before its end: the log refuses a source's time going back, so the
    // end signal first would cost every ">>" and dash cue.
    if (r.text.starts_with(kStepChevrons)) {
        rec(wave11::WhisperDoubleChevron{}, wave11::SignalSource::Whisper, start, 1.0f);
        qv::log("[wave11] signal WhisperDoubleChevron src=Whisper ts={:.2f} conf=1.00", start);
    }
    if (r.text.starts_with("-") || r.text.starts_with(kStepEnDashSpace)) {
        rec(wave11::WhisperDialogueDash{}, wave11::SignalSource::Whisper, start, 1.0f);
        qv::log("[wave11] signal WhisperDialogueDash src=Whisper ts={:.2f} conf=1.00", start);
    }
    rec(wave11::WhisperBracket{}, wave11::SignalSource::Whisper, end, 1.0f);
    if (r.text.ends_with("?")) {
        rec(wave11::TextQuestionTerminal{}, wave11::SignalSource::Text, end, 0.9f);
        qv::log("[wave11] signal TextQuestionTerminal src=Text ts={:.2f} conf=0.90", end);
    }
}

// False when the row repeats the last one a second time.
bool step_repeat_guard(CommitStepState& step, const StepRow& r) {
    // The key joins the batch's speaker index with the text, so the same words under two indexes
    // are not a repeat. The same row three times running gives true with count 0, true with count
    // 1, then false with count 2; a different row starts afresh.
    std::string key = fmt::format("{}:{}", r.batch.speaker_index, r.text);
    if (key != step.repeat_key) {
        step.repeat_key = std::move(key);
        step.repeat_count = 0;
        return true;
    }
    return ++step.repeat_count <= 1;
}

std::vector<std::string> step_change_markers(AppState& state, const CommitStepState& step, const CommitTurn& turn,
                                             const StepRow& r) {
    const Segment& row = r.row;
    std::vector<std::string> markers;
    if (r.text.starts_with(kStepChevrons)) markers.emplace_back(">>");
    if (r.text.starts_with("-")) markers.emplace_back("-");

    // No pause is measured until a row with an end above zero has gone through. That end may
    // belong to a microphone row, as both lanes move it.
    if (step.last_committed_end > 0.0) {
        const double pause = row.start_time_seconds - step.last_committed_end;
        if (pause >= kGapMarkerS) markers.push_back(fmt::format("gap:{:.1f}s", pause));
        if (pause >= kAcousticGapSignalS && state.switches.identity.wave11 && step.record_turn_signal) {
            const float conf = static_cast<float>(std::clamp(pause / 3.0, 0.3, 1.0));
            step.record_turn_signal(wave11::AcousticGap{static_cast<float>(pause)}, wave11::SignalSource::Acoustic,
                                    row.start_time_seconds, conf);
            qv::log("[wave11] signal AcousticGap src=Acoustic ts={:.2f} conf={:.2f} gap={:.2f}s",
                    row.start_time_seconds, conf, pause);
        }
    }

    const auto seq = static_cast<std::int32_t>(row.sequence_number);
    if (auto earlier = db::latest_other_speaker_segment_before(state.db, turn.session_id, seq);
        earlier && *earlier && trim_end_unicode((*earlier)->text).ends_with("?"))
        markers.emplace_back("question_response");

    const auto gap = state.token_gaps.with([&](auto& gaps) -> std::optional<double> {
        auto it = gaps.find(row.sequence_number);
        return it == gaps.end() ? std::nullopt : std::optional(it->second.first);
    });
    if (gap && *gap >= kTokenGapMarkerS) markers.push_back(fmt::format("token_gap:{:.1f}s", *gap));

    const auto drop = state.speaker_identity.acoustic_change_within(row.start_time_seconds, row.end_time_seconds);
    if (drop) markers.push_back(fmt::format("cosine_drop:{:.2f}", *drop));
    return markers;
}

void step_pending_change(AppState& state, const CommitTurn& turn, const Segment& row, std::vector<std::string> markers) {
    const auto seq = static_cast<std::int32_t>(row.sequence_number);
    auto context = db::segments_before_sequence(state.db, turn.session_id, seq, 3);
    PendingSpeakerChange change{.sequence_number = row.sequence_number,
                                .speaker_index = row.speaker_index,
                                .text = row.text,
                                .start_s = row.start_time_seconds,
                                .tokens = row.tokens,
                                .signals = std::move(markers),
                                .context = context ? std::move(*context) : std::vector<db::TranscriptSegment>{}};
    // Formatted now, because the signals are moved into the list before the log line is written.
    const std::string shown = fmt::format("{}", change.signals);
    state.pending_speaker_changes.with([&](std::vector<PendingSpeakerChange>& pending) {
        std::erase_if(pending, [&](const PendingSpeakerChange& p) {
            return p.start_s < row.start_time_seconds - kPendingChangeKeepS;
        });
        pending.push_back(std::move(change));
    });
    qv::log("[change-detect] Pending change at seq {} — signals: {}", row.sequence_number, shown);
}

// The history entry overlapping the row the most; the newer one on equal overlap.
const diarization::DiarizeHistoryEntry* step_history_match(const diarization::DiarizeHistory& history,
                                                           const Segment& row, double& overlap) {
    const diarization::DiarizeHistoryEntry* best = nullptr;
    overlap = 0.0;
    // Walking back from the newest with a strict comparison is what lets the newer entry win a
    // tie. For a row from 10 to 14 s, an entry from 8 to 11 s overlaps by 1 s and one from 11 to
    // 13 s by 2 s, so the second is returned.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        const double o = std::min(row.end_time_seconds, it->end) - std::max(row.start_time_seconds, it->start);
        if (o > 0.0 && (!best || o > overlap)) {
            best = &*it;
            overlap = o;
        }
    }
    return best;
}

void step_label_system_row(AppState& state, const CommitTurn& turn, const StepRow& r) {
    Segment& row = r.row;
    const bool drives = state.switches.identity.wave11_drives_effective();
    // This moves the tracked current speaker on by one; the row's own label is settled further
    // down and is not read from it.
    if (r.text.starts_with(kStepChevrons) && !drives) {
        state.speaker_identity.update_current_speaker([&](diarization::CurrentSpeaker& current) {
            const std::string old = current.name;
            current.index += 1;
            current.name = state.speaker_registry.label_for(current.index);
            qv::log("[tag] >> speaker change detected by whisper: {} → {}", old, current.name);
        });
    }

    double overlap = 0.0;
    const diarization::DiarizeHistoryEntry* match = step_history_match(turn.history, row, overlap);
    std::string match_label;
    if (match) {
        match_label = state.speaker_registry.label_for(match->speaker_index);
        qv::log("[tag] Segment {:.1f}-{:.1f}s → {} (overlap={:.2f}s)", row.start_time_seconds, row.end_time_seconds,
                match_label, overlap);
    } else if (!turn.history.empty()) {
        const auto& last = turn.history.back();
        qv::log("[tag] NO MATCH for segment {:.1f}-{:.1f}s (last diarize event: {:.1f}-{:.1f}s, history len={})",
                row.start_time_seconds, row.end_time_seconds, last.start, last.end, turn.history.size());
    }

    // The row's own index outranks the history: a row that came with index 2 stays 2 even if it
    // matches an entry of speaker 3. Its name is replaced when it begins with "Speaker " and kept
    // otherwise. For an index below 1 the match decides; with no match the row becomes pending or
    // takes the batch's label.
    if (row.speaker_index >= 1) {
        if (row.speaker.starts_with("Speaker ")) row.speaker = state.speaker_registry.label_for(row.speaker_index);
    } else if (!match && drives) {
        row.speaker = "(pending)";
        row.speaker_index = -1;
    } else if (match) {
        row.speaker = std::move(match_label);
        row.speaker_index = match->speaker_index;
    } else {
        row.speaker = r.batch.speaker_label;
        row.speaker_index = r.batch.speaker_index;
    }
}

// A sliding system row into the provisional buffer; the rows it closed or finalised are stored.
void step_buffer_row(AppState& state, EventSink* app, const CommitTurn& turn, const Segment& row) {
    // Filled inside the buffer callback and stored after it, so the database writes and events for
    // these rows happen outside that callback.
    std::vector<Segment> closed, finalized;
    state.provisional_buffer.with([&](std::optional<ProvisionalBuffer>& buffer) {
        if (!buffer) return;
        closed = buffer->append(row.speaker_index, row.tokens);
        const auto reference = buffer->latest_end_s();
        // Open runs are finalised when the row ends 3 s or more past the latest buffered end: a
        // row end of 20.0 s with the buffer ending at 16.8 s does it.
        if (!buffer->runs().empty() && reference && row.end_time_seconds - *reference >= 3.0)
            finalized = buffer->finalize_runs(false);
        if (!state.switches.live_emit || !closed.empty() || !finalized.empty()) return;
        const std::string text = buffer->pending_text();
        if (text.empty()) return;
        const std::int32_t cluster = buffer->runs().empty() ? -1 : buffer->runs().back().cluster_id;
        const std::string label = cluster == -1 ? "(pending)" : state.speaker_registry.label_for(cluster);
        if (app)
            transcription::emit_transcript_provisional(*app, turn.session_id, "system", label, true, cluster,
                                                       row.start_time_seconds, row.end_time_seconds, text);
        write_live_text_file(state.app_data_dir, row.end_time_seconds, label, text);
    });
    // flush_buffer_segment_to_db draws a new sequence number per row, so the closed runs must go
    // first to be numbered before the finalised ones.
    for (auto& r : closed) flush_buffer_segment_to_db(state, app, turn.session_id, std::move(r));
    for (auto& r : finalized) flush_buffer_segment_to_db(state, app, turn.session_id, std::move(r));
}

void step_after_system_rows(AppState& state, EventSink* app, const CommitStepState& step, const CommitTurn& turn) {
    state.transcription_engine.with([&](std::optional<transcription::TranscriptionEngine>& engine) {
        // Without an engine the repair is skipped, but projection can still follow. Repair comes
        // first, so the spans it recovers are inserted by the time projection runs.
        if (engine) {
            if (const std::size_t n =
                    live_gap_repair_turn(state, app, turn.session_id, *engine, GapSpanServices::full_decode());
                n > 0)
                qv::log("[live-gap-rescue] inserted {} recovered system span(s)", n);
        }
        const bool lagging = turn.system_lane_lag_s && *turn.system_lane_lag_s >= kProjectionMaxLagS;
        // The projection writes its own changes; what it re-assigned is not needed here.
        if (!lagging) (void)state.speaker_identity.project_identity(turn.session_id, app, step.last_committed_end);
    });
}

}  // namespace

// Returns whether a system row took the direct path to the commit; rows that went into the buffer
// do not count, even when they led to closed runs being flushed. The batches are used up, since
// directly committed rows are moved from.
bool run_live_commit_step(AppState& state, EventSink* app, std::vector<LaneBatch>& batches, CommitStepState& step,
                          const CommitTurn& turn) {
    // Before this turn's system texts join the ring, so a row is never its own echo.
    step_echo_scan(batches, step.recent_system);
    const bool buffering = state.provisional_buffer.with([](const auto& b) { return b.has_value(); });
    bool stored_system = false;

    for (LaneBatch& batch : batches) {
        // Recorded ahead of the gates below, so the ring also holds system texts that are then
        // dropped.
        if (batch.audio_source == "system")
            for (const Segment& s : batch.segments)
                step.recent_system.record(s.text, s.start_time_seconds, s.end_time_seconds);
        const bool system = batch.speaker_index != 0;
        if (!system && turn.system_audio_active)
            qv::log("[echo] System audio active during mic transcription — echo possible");

        for (Segment& row : batch.segments) {
            step_note_token_gap(state, row);
            if (!system && !transcription::mic_or_sliding_segment_has_speech_evidence(row)) {
                qv::log("[mic-admit] drop low-evidence mic segment t={:.2f}-{:.2f} tokens={} text={:?}",
                        row.start_time_seconds, row.end_time_seconds, row.tokens.size(), row.text);
                continue;
            }
            const StepRow r{batch, row, trim_unicode(row.text), system};
            if (!step_passes_text_gates(r.text)) continue;
            // Comes before the repeat guard, so a repeated row that is dropped still leaves its
            // signals.
            if (system && state.switches.identity.wave11 && step.record_turn_signal) step_turn_signals(step, r);
            if (!step_repeat_guard(step, r)) continue;

            if (system) {
                // Markers come before labelling, so the pending change carries the speaker index
                // the row arrived with.
                if (auto markers = step_change_markers(state, step, turn, r); !markers.empty())
                    step_pending_change(state, turn, row, std::move(markers));
                step_label_system_row(state, turn, r);
            } else {
                row.speaker = user_speaker_label(state);
                row.speaker_index = 0;
            }
            qv::log("[audio] [{}] \"{}\"", row.speaker, r.text);

            const bool sliding_system = batch.audio_source == "system" && turn.system_sliding;
            if (buffering && sliding_system) {
                step.last_committed_end = row.end_time_seconds;
                if (!row.tokens.empty()) step_buffer_row(state, app, turn, row);
                continue;
            }
            // Saved first, because the row is moved into the commit before its end is noted.
            const double end = row.end_time_seconds;
            commit_segment_span_aware(state, app, turn.session_id, std::move(row), batch.audio_source,
                                      WriteSource::initial_insert_tick, {.emit = true, .sync = true});
            step.last_committed_end = end;
            stored_system = stored_system || system;
        }
    }

    if (stored_system) step_after_system_rows(state, app, step, turn);
    return stored_system;
}

}  // namespace qv::session
