/*
 * Puts speakers and names on a recording's rows while it runs. On a turn of the audio loop, run
 * first gives rows still waiting for a speaker the one whose utterance overlaps them longest, then
 * may have the model name speakers the registry does not know. Both jobs work from the diarize
 * history the caller passes in and keep separate timers, so a turn may do neither. New labels are
 * written through the oracle and names through the resolver, and the page gets an event when
 * either changed something. A speaker left unnamed over many passes is put to the user as a
 * question.
 */
#include "session/speaker_naming_jobs.h"

#include <algorithm>
#include <string>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "db/segments.h"
#include "diarization/oracle.h"
#include "llm/llm_rollups.h"
#include "memory/user_question.h"
#include "repass/people_directory.h"
#include "session/app_state.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;
using diarization::WriteOutcome;
using diarization::WriteSource;

// Both jobs read the session's rows and naming costs a model call, so they run every 30 s, not every turn.
// The first naming waits until 40 s into the session: earlier, the rows rarely hold a name to find.
constexpr auto kRelabelPeriod = 30s;
constexpr auto kNamePeriod = 30s;
constexpr double kFirstNamePassAt_s = 40.0;
// The question to the user quotes the speaker's last three rows: enough to tell who said them, short
// enough for one card.
constexpr std::size_t kHandOffSamples = 3;

// Identity states that a pending relabel must not undo.
bool naming_identity_settled(const std::optional<std::string>& status) {
    // A row without a status counts as not settled, so it can still be relabelled.
    return status && (*status == "assigned" || *status == "final" || *status == "assign_only" ||
                      *status == "identity_assigned");
}

// The entry overlapping the row longest; the earliest of equal ones.
const diarization::DiarizeHistoryEntry* naming_best_overlap(const db::TranscriptSegment& row,
                                               std::span<const diarization::DiarizeHistoryEntry> history) {
    // Points into history, so it is valid only as long as the caller's span; it stays null when no
    // entry shares time with the row.
    const diarization::DiarizeHistoryEntry* best = nullptr;
    double best_overlap = 0.0;
    for (const auto& entry : history) {
        // Negative when the two do not meet. A row at 10-14 s and an entry at 12-20 s give 14 - 12
        // = 2 s.
        const double overlap = std::min(row.end_time_seconds, entry.end) - std::max(row.start_time_seconds, entry.start);
        // Starting from 0 with a strict comparison rejects entries that merely touch the row, and
        // on a tie keeps the one met first.
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &entry;
        }
    }
    return best;
}

// An index without a registry name gets a numbered placeholder, such as "Speaker 3".
std::string naming_label(const std::map<std::int32_t, std::string>& names, std::int32_t index) {
    auto it = names.find(index);
    return it != names.end() ? it->second : fmt::format("Speaker {}", index);
}

}  // namespace

// Collects from the newest row backwards so the limit drops the oldest, then reverses into
// transcript order. With indexes 1, 0, -1, 2 and a limit of 2 it picks 2, then -1, and returns -1,
// 2: index 0 is skipped without using up the limit.
std::vector<speaker::SegmentWithSpeaker> resolver_rows(std::span<const db::TranscriptSegment> rows, std::size_t limit) {
    std::vector<speaker::SegmentWithSpeaker> out;
    for (auto it = rows.rbegin(); it != rows.rend() && out.size() < limit; ++it)
        if (it->speaker_index != 0) out.push_back({it->text, it->speaker_index});
    std::reverse(out.begin(), out.end());
    return out;
}

Result<std::vector<speaker::ResolvedName>> resolve_session_names(AppState& state, std::shared_ptr<db::Database> people_db,
                                                                 std::string_view session_id,
                                                                 std::span<const speaker::SegmentWithSpeaker> rows,
                                                                 float min_confidence) {
    repass::PeopleDirectory people(std::move(people_db));
    speaker::LlmNameExtractor extractor(state.llm_engine);
    // The registry and the diarization thread's names are the recording's: a stored meeting's
    // names go to its rows alone, through a registry of this run's own.
    const bool recording_it = state.current_session_id.get() == session_id;
    // Starts empty and ends with this call, so names resolved for a stored meeting never enter the
    // live registry.
    speaker::SpeakerRegistry stored_names;
    // Held for the whole run: the loop's pass and the command never resolve at the same time.
    return state.speaker_name_tx.with([&](const speaker::PeopleLinkSender& links) {
        return speaker::name_resolver::resolve_names(extractor, people,
                                                     recording_it ? state.speaker_registry : stored_names, state.db,
                                                     session_id, rows, min_confidence,
                                                     recording_it && links ? &links : nullptr);
    });
}

// Gives pending rows the speaker of their best-overlapping history entry. A failed read is logged
// and returns 0, the same result as a run with nothing to change.
int relabel_pending_rows(AppState& state, std::string_view session_id,
                         std::span<const diarization::DiarizeHistoryEntry> history) {
    // One snapshot serves the whole run, so two rows given the same index get the same label.
    const auto names = state.speaker_registry.snapshot();
    std::set<std::int32_t> pinned;
    // Copied out as sequence numbers of this session alone, so the database work below runs
    // outside the access to the shared set.
    state.pinned_segments.with([&](const auto& all) {
        for (const auto& [sid, seq] : all)
            if (sid == session_id) pinned.insert(seq);
    });
    auto rows = db::get_segments_tail(state.db, session_id, kRelabelRowWindow);
    if (!rows) {
        log("[relabel] get_segments failed: {}", rows.error().message());
        return 0;
    }
    int applied = 0;
    for (const db::TranscriptSegment& row : *rows) {
        // Only rows still waiting for a speaker; settled and user-pinned rows stay as they are.
        if (row.speaker == "You" || row.speaker_index >= 0 || pinned.contains(row.sequence_number)) continue;
        if (naming_identity_settled(row.speaker_identity_status)) continue;
        const diarization::DiarizeHistoryEntry* best = naming_best_overlap(row, history);
        // The row's index is negative here, so equality means the entry has no speaker to offer
        // either.
        if (!best || best->speaker_index == row.speaker_index) continue;
        auto outcome = diarization::oracle::route_update_segment_speaker(
            state.db, session_id, row.sequence_number, naming_label(names, best->speaker_index), best->speaker_index,
            WriteSource::token_diarize_relabel);
        // Only writes that landed count: a skipped write changed nothing the page must reload.
        if (outcome && *outcome == WriteOutcome::Applied) ++applied;
    }
    if (applied > 0) {
        log("[relabel] Re-labeled {} segments with improved speaker profiles", applied);
        state.events().emit("transcript:relabeled", std::to_string(applied));
    }
    return applied;
}

SpeakerNamingJobs::SpeakerNamingJobs(const Clock& clock) : clock_(clock), relabel_at_(clock.steady_now()) {}

void SpeakerNamingJobs::run(AppState& state, std::span<const diarization::DiarizeHistoryEntry> history,
                            const Turn& turn) {
    relabel_if_due(state, history, turn);
    resolve_names_if_due(state, history, turn);
}

void SpeakerNamingJobs::relabel_if_due(AppState& state, std::span<const diarization::DiarizeHistoryEntry> history,
                                       const Turn&) {
    const auto now = clock_.steady_now();
    // An empty history returns without touching the timer, so once the period has passed, the
    // first turn that brings an entry runs the job at once.
    if (now - relabel_at_ < kRelabelPeriod || history.empty()) return;
    // Set before the work, so a turn without a session or with a failed read also waits a full
    // period.
    relabel_at_ = now;
    if (auto sid = state.current_session_id.get()) relabel_pending_rows(state, *sid, history);
}

void SpeakerNamingJobs::resolve_names_if_due(AppState& state, std::span<const diarization::DiarizeHistoryEntry> history,
                                             const Turn& turn) {
    // The first pass goes by session time, later ones by the steady clock since named_at_ was last
    // set. At 39.9 s nothing is due, at 40 s it is.
    const bool due =
        named_at_ ? clock_.steady_now() - *named_at_ >= kNamePeriod : turn.session_time_s >= kFirstNamePassAt_s;
    if (!due) return;
    if (turn.turn_stream_on) {
        log("[name-resolve] deferred during live turn-stream recording; transcription liveness owns the audio loop");
        // Re-arming here limits the log line to one per period; it also means that naming can
        // start up to 30 s after the turn stream ends.
        named_at_ = clock_.steady_now();
        return;
    }
    // Not re-armed: the pass is tried again next turn, when the model may be free.
    if (const auto busy = llm::INFLIGHT_GEN.load(); busy != 0) {
        log("[name-resolve] skipped (LLM busy, inflight_gen={})", busy);
        return;
    }
    if (auto sid = state.current_session_id.get()) name_pass(state, *sid, history);
    // Taken after the pass, so the time the model needs is not part of the period: a pass from 40
    // s to 48 s makes the next one due at 78 s. Passes that failed wait just as long.
    named_at_ = clock_.steady_now();
}

void SpeakerNamingJobs::name_pass(AppState& state, std::string_view session_id,
                                  std::span<const diarization::DiarizeHistoryEntry> history) {
    const auto names = state.speaker_registry.snapshot();
    // A set, so a speaker with many utterances in the history counts one attempt per pass. Indexes
    // below 1 are not speakers to be named here.
    std::set<std::int32_t> unnamed;
    for (const auto& entry : history)
        if (entry.speaker_index >= 1 && !names.contains(entry.speaker_index)) unnamed.insert(entry.speaker_index);
    // Counted before anything can fail, so a pass that ends at a database or model error still
    // brings the speaker closer to the question.
    for (std::int32_t s : unnamed) ++name_attempts_[s];

    if (unnamed.empty()) {
        log("[name-resolve] all speakers named; skipping LLM tick");
        return;
    }
    auto rows = db::get_segments(state.db, session_id);
    // Goes on with no rows after a failed read: a question that is due is still asked, without
    // samples, and the empty input then ends the pass before the model is called.
    if (!rows) log("[name-resolve] get_segments failed: {}", rows.error().message());
    const std::vector<db::TranscriptSegment> none;
    const auto& all = rows ? *rows : none;

    for (std::int32_t s : unnamed) {
        const std::uint64_t attempts = name_attempts_[s];
        // On the twelfth counted pass 12 < 12 is false, so the question goes out before that
        // pass's own resolver run. handed_off_ keeps later passes from asking again, though the
        // speaker stays in unnamed and the resolver keeps running for it.
        if (attempts < kNameAttemptThreshold || handed_off_.contains(s)) continue;
        nlohmann::json samples = nlohmann::json::array();
        // Samples are gathered newest first, and stay in that order in the question.
        for (auto it = all.rbegin(); it != all.rend() && samples.size() < kHandOffSamples; ++it)
            if (it->speaker_index == s) samples.push_back(it->text);
        log_if_failed(memory::user_question::create(
                          state.events(), state.db, session_id, "speaker_identity_unknown",
                          fmt::format("Who is Speaker {}?", s),
                          nlohmann::json{{"speaker_index", s}, {"sample_text", std::move(samples)}, {"attempts", attempts}}),
                      fmt::format("[name-resolve] Asking the user about Speaker {}", s));
        handed_off_.insert(s);
        log("[name-resolve] Speaker {} exhausted after {} attempts — handed off to user", s, attempts);
    }

    const auto input = resolver_rows(all, kLiveNameRows);
    if (input.empty()) return;
    auto people_db = db::Database::open(state.app_data_dir);
    if (!people_db) {
        log("[name-resolve] person_db open failed: {}", people_db.error().message());
        return;
    }
    // Measures the run for the log line only; the due times use clock_.
    const auto started = std::chrono::steady_clock::now();
    auto resolved = resolve_session_names(state, std::make_shared<db::Database>(std::move(*people_db)), session_id,
                                          input, kLiveNameMinConfidence);
    if (!resolved) {
        log("[name-resolve] failed: {}", resolved.error().message());
        return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Counts only names that were applied; the resolver may return others, and those alone do not
    // send the rename event.
    const auto linked = std::ranges::count_if(*resolved, [](const auto& r) { return r.applied; });
    log("[name-resolve] {}ms, {} candidates, {} new linkage(s), unresolved={{{}}}", ms, input.size(), linked,
        fmt::join(unnamed, ", "));
    if (linked > 0) state.events().emit("speakers:renamed", "null");
}

}  // namespace qv::session
