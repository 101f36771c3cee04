/*
 * Turns suspected speaker changes into row splits, relabels or questions for the user. A run
 * empties the shared pending list, builds one model request from the changes and the session's
 * stored rows, and scores the verdicts that match a change. The score picks a zone, and a commit
 * first attributes a speaker, then tries a split and falls back to relabelling the row. Commits
 * run in verdict order and move the live current speaker, so an earlier commit affects the
 * attribution of later ones. The pending list and the embedding buffer are reached through their
 * locks, while the rows are read afresh where needed.
 */
#include "meeting/focused_diarization.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/log.h"
#include "core/memory_usage.h"
#include "core/quoted_text.h"
#include "db/segments.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/oracle.h"
#include "memory/user_profile.h"
#include "memory/user_question.h"
#include "transcription/segment_rows.h"
#include "transcription/splitter.h"

namespace qv::meeting {
namespace {

namespace oracle = diarization::oracle;
using diarization::WriteOutcome;
using diarization::WriteSource;
using speaker::ChangeVerdict;
using speaker::PendingSpeakerChange;

// The recent part of the meeting, where the pending changes are; older rows only lengthen the
// prompt of a call the page repeats as often as every two minutes.
constexpr std::size_t kOverviewRows = 120;
// Two turns of what follows a change, from the next three rows: enough to see who answered.
constexpr std::size_t kTurnsAfter = 2;
constexpr std::uint32_t kTurnsAfterSpan = 3;
// Further from the change, the nearest voice embedding may well be someone else's.
constexpr double kEmbeddingReachS = 10.0;
// The same cosine as the live diarizer's change threshold; below it the row falls back to the
// speaker the database has, or a fresh one.
constexpr float kCentroidMatch = 0.72f;

std::string fd_optional(std::optional<std::size_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// A failed read gives the same empty list as a session without rows, so a request then simply has
// no following turns and the overview has no segments.
std::vector<db::TranscriptSegment> fd_rows(db::Database& db, std::string_view session_id) {
    auto rows = db::get_segments(db, session_id);
    return rows ? std::move(*rows) : std::vector<db::TranscriptSegment>{};
}

// Builds what the model sees for one change. The turns before come from the context stored with
// the change, while the turns after are looked up in the rows, since they were written after the
// change was noted.
speaker::ChangeRequest fd_request(const FocusedDiarizationApp& app, const PendingSpeakerChange& change,
                                  const std::vector<db::TranscriptSegment>& rows) {
    speaker::ChangeRequest r{.seq = change.sequence_number,
                             .current_label = app.registry->label_for(change.speaker_index),
                             .signals = change.signals};
    for (const auto& row : change.context) r.turns_before.emplace_back(row.speaker, row.text);
    for (const auto& t : change.tokens) r.tokens.push_back(t.text);
    for (const auto& row : rows) {
        if (r.turns_after.size() >= kTurnsAfter) break;
        // Both numbers are widened to signed 64 bits, so adding the span cannot wrap near the top
        // of the sequence range.
        const auto n = static_cast<std::int64_t>(row.sequence_number);
        const auto seq = static_cast<std::int64_t>(change.sequence_number);
        // For a change at 40 this accepts rows 41 to 43 and stops after two of them. The row of
        // the change itself is left out, because its text is what the tokens already carry.
        if (n > seq && n <= seq + kTurnsAfterSpan) r.turns_after.emplace_back(row.speaker, row.text);
    }
    return r;
}

std::string fd_overview(db::Database& db, const std::vector<db::TranscriptSegment>& rows) {
    std::vector<speaker::SummarySegment> recent;
    // The smaller count also covers short and empty sessions: with no rows the loop does not run,
    // so the index below never goes under zero.
    const std::size_t n = std::min(rows.size(), kOverviewRows);
    recent.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Walks back from the last row, so the list is newest first. With 300 rows it takes
        // indexes 299 down to 180.
        const auto& row = rows[rows.size() - 1 - i];
        recent.push_back({.speaker = row.speaker, .text = row.text, .start = row.start_time_seconds,
                          .end = row.end_time_seconds, .speaker_index = row.speaker_index});
    }
    // The profile must stay alive through the next line, since the name is passed as a view into
    // it.
    const auto me = memory::UserProfile::load(db);
    return speaker::build_speaker_summary(recent, me.name ? std::optional<std::string_view>(*me.name) : std::nullopt);
}

// Returns changes that were taken but not judged. Their contents are moved out, so the caller must
// not use the taken list afterwards; both callers return at once.
void fd_put_back(const FocusedDiarizationApp& app, std::vector<PendingSpeakerChange>& taken) {
    app.pending->with([&](std::vector<PendingSpeakerChange>& pending) {
        pending.insert(pending.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    });
}

// Reports the model's opinion to the turn-signal recorder. This happens for a verdict whatever its
// zone turns out to be, and it carries the model's own numbers, not the combined score.
void fd_record_verdict(const FocusedDiarizationApp& app, const PendingSpeakerChange& change,
                       const ChangeVerdict& verdict) {
    if (!app.record_signal) return;
    // The midpoint stands for the change: a row from 10 s to 14 s is reported at 12 s. The commit
    // path uses the same midpoint to look for a voice embedding.
    const double t = (change.start_s + change.end_s()) / 2.0;
    const float conf = std::clamp(verdict.confidence, 0.0f, 1.0f);
    const float p = std::clamp(verdict.p_different, 0.0f, 1.0f);
    app.record_signal(diarization::wave11::LlmTurnVerdict{p}, diarization::wave11::SignalSource::Llm, t, conf);
    qv::log("[wave11] signal LlmTurnVerdict src=Llm ts={:.2f} conf={:.2f} p_diff={:.2f}", t, conf, p);
}

// Describes a stored split to the page. The children share the parent's sequence number, so the
// split index (0, 1, ...) gives their order and the id tells them apart.
nlohmann::ordered_json fd_split_payload(std::string_view session_id, std::uint32_t parent_sequence,
                                        const db::SegmentSplit& split,
                                        const std::vector<transcription::Segment>& children) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Children and stored ids are paired by position, and the shorter list sets the count, so
    // neither index can run past its end.
    const std::size_t n = std::min(children.size(), split.piece_ids.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = children[i];
        list.push_back({{"id", split.piece_ids[i]},
                        {"sequence_number", parent_sequence},
                        {"split_index", i},
                        {"speaker", c.speaker},
                        {"speaker_index", c.speaker_index},
                        {"audio_source", c.audio_source},
                        {"text", c.text},
                        {"start_time", c.start_time_seconds},
                        {"end_time", c.end_time_seconds},
                        {"confidence", c.confidence},
                        {"is_final", c.is_final},
                        {"parent_segment_id", split.replaced_id}});
    }
    return {{"session_id", session_id},
            {"parent_segment_id", split.replaced_id},
            {"parent_sequence_number", parent_sequence},
            {"children", std::move(list)}};
}

// Splits or relabels the row; true when the arbiter applied a write.
bool fd_commit(const FocusedDiarizationApp& app, std::string_view session_id, const PendingSpeakerChange& change,
               const ChangeVerdict& verdict, const ChangeScore& s, FocusedDiarizationResult& out) {
    // Taken as a copy before anything changes: attribution needs the speaker to move away from,
    // and the relabel log line still names that speaker after the current one has been replaced.
    const diarization::CurrentSpeaker previous = app.identity->current_speaker();
    const std::int32_t index = attribute_new_speaker_index(app, session_id, previous.index,
                                                           (change.start_s + change.end_s()) / 2.0);
    const std::string label = app.registry->label_for(index);
    // A marker found in the text wins over the model's token. With a marker at 5 and a model
    // answer of 7 the split is tried at 5, and the disagreement is only logged.
    const auto split_at = change.split_marker ? change.split_marker : verdict.split_at_token;
    if (change.split_marker && verdict.split_at_token && *change.split_marker != *verdict.split_at_token)
        qv::log("[diarization-validate] split index override at seq {} — marker={} LLM={}", change.sequence_number,
                fd_optional(change.split_marker), fd_optional(verdict.split_at_token));

    // A refused split does not end the commit. Control falls through to the relabel below, which
    // gives the whole row to the new speaker.
    if (split_at && apply_split_for_pending(app, session_id, change, *split_at, index, label)) {
        ++out.committed;
        ++out.splits;
        app.identity->set_current_speaker({.name = label, .index = index});
        qv::log("[diarization-validate] SPLIT at [{}] token {} (p={:.2f})", change.sequence_number, *split_at, s.score);
        return true;
    }
    // Reached when there is no split point or the split was refused. The write goes in as a model
    // correction, and the arbiter may decline it without that being an error.
    auto written = oracle::route_update_segment_speaker(*app.db, session_id,
                                                        static_cast<std::int32_t>(change.sequence_number), label,
                                                        index, WriteSource::llm_correction);
    // Set before the outcome is looked at, so the live speaker moves on even when the row keeps
    // its old label. Only the count and the return value depend on the write.
    app.identity->set_current_speaker({.name = label, .index = index});
    if (!written || *written != WriteOutcome::Applied) {
        qv::log("[diarization-validate] RELABEL at [{}] not applied: {}", change.sequence_number,
                written ? std::string(diarization::write_outcome_name(*written)) : written.error().describe());
        return false;
    }
    ++out.committed;
    qv::log("[diarization-validate] RELABEL at [{}]: {} → Speaker {} (p={:.2f}, signals: {})", change.sequence_number,
            previous.name, index, s.score, change.signals);
    return true;
}

// Hands an undecided change to the user with the evidence behind it. The row and the current
// speaker stay as they are, and a failure to create the question is logged without stopping the
// run.
void fd_ask_user(const FocusedDiarizationApp& app, std::string_view session_id, const PendingSpeakerChange& change,
                 const ChangeVerdict& verdict, const ChangeScore& s) {
    // Read now rather than from the change, so it reflects commits made earlier in the same run.
    const std::string current = app.identity->current_speaker().name;
    const nlohmann::json context{{"segment_seq", change.sequence_number},
                                 {"text", change.text},
                                 {"current_speaker", current},
                                 {"p_different", verdict.p_different},
                                 {"confidence", verdict.confidence},
                                 {"score", s.score},
                                 {"reasoning", verdict.reasoning},
                                 {"signals", change.signals}};
    log_if_failed(memory::user_question::create(*app.events, *app.db, session_id, "speaker_change_ambiguous",
                                                "Did the speaker change here?", context),
                  "[diarization-validate] Creating the speaker-change question");
    qv::log("[diarization-validate] UNCERTAIN [{}] — p={:.2f}, surfaced as chat card", change.sequence_number,
            s.score);
}

}  // namespace

// Adds weighted evidence whose full weights are 0.15 model, 0.3 cosine drop, 0.25 gap, 0.1 token
// gap, 0.15 chevrons, 0.03 dash and 0.02 question and answer, 1.0 together. The model alone can
// therefore never reach the 0.55 needed to commit. For example, p 0.9 at confidence 0.8 gives
// 0.108, a drop of 0.2 gives 0.15, a 1 s gap 0.125 and chevrons 0.15: 0.533, which is still a
// question for the user.
ChangeScore score_change(const ChangeVerdict& verdict, std::span<const std::string> signals) {
    using speaker::change_validation::parse_signal_numeric;
    ChangeScore s;
    // Clamped because the numbers come from a model; a value outside 0 to 1 would otherwise
    // outweigh its share of the sum.
    const float p = std::clamp(verdict.p_different, 0.0f, 1.0f);
    const float c = std::clamp(verdict.confidence, 0.0f, 1.0f);
    // A model that leans "same speaker" still counts, at a fifth of its weight.
    float sum = p * c * 0.15f * (p < 0.5f ? 0.2f : 1.0f);
    // A signal that was not recorded counts as zero, so missing evidence lowers the score but
    // never blocks the others.
    s.cosine_drop = parse_signal_numeric(signals, "cosine_drop:").value_or(0.0f);
    s.gap_s = parse_signal_numeric(signals, "gap:").value_or(0.0f);
    s.token_gap_s = parse_signal_numeric(signals, "token_gap:").value_or(0.0f);
    // Full weight is reached at a drop of 0.4, so 0.2 adds 0.15 and 0.8 adds no more than 0.3. A
    // negative drop adds nothing.
    sum += std::clamp(s.cosine_drop / 0.4f, 0.0f, 1.0f) * 0.3f;
    // Both gaps reach full weight at 2 s; longer silences add nothing further.
    sum += std::clamp(s.gap_s * 0.5f, 0.0f, 1.0f) * 0.25f;
    sum += std::clamp(s.token_gap_s * 0.5f, 0.0f, 1.0f) * 0.1f;
    // The tags must equal a whole signal string, unlike the numeric signals above, which carry a
    // value after their key.
    s.chevrons = std::ranges::find(signals, ">>") != signals.end();
    s.dash = std::ranges::find(signals, "-") != signals.end();
    s.question_response = std::ranges::find(signals, "question_response") != signals.end();
    if (s.chevrons) sum += 0.15f;
    if (s.dash) sum += 0.03f;
    if (s.question_response) sum += 0.02f;
    s.score = std::clamp(sum, 0.0f, 1.0f);
    return s;
}

// Tries three sources in turn: voice similarity, then the stored rows, then a new index. The first
// two skip the current speaker, since a committed change has to lead to somebody else.
std::int32_t attribute_new_speaker_index(const FocusedDiarizationApp& app, std::string_view session_id,
                                         std::int32_t current_index, double t_s) {
    const diarization::CentroidSnapshot centroids = app.identity->speaker_centroids();
    // Copy only the one nearest embedding: the diarization thread appends to this buffer.
    const auto embeddings = app.identity->embedding_history();
    const auto nearest = embeddings->with([&](const std::vector<diarization::TimedEmbedding>& all) {
        // This pointer leads into the shared buffer and is good only under the lock, so the lambda
        // returns a copy of the embedding. An empty buffer leaves it null and gives no embedding.
        const diarization::TimedEmbedding* best = nullptr;
        for (const auto& e : all)
            if (!best || std::abs(e.time - t_s) < std::abs(best->time - t_s)) best = &e;
        return best && std::abs(best->time - t_s) <= kEmbeddingReachS ? std::optional(best->embedding) : std::nullopt;
    });
    if (nearest) {
        std::optional<std::int32_t> best_index;
        float best = -1.0f;
        for (const auto& c : centroids) {
            if (c.speaker == current_index) continue;
            // A plain dot product, which equals the cosine when both vectors have unit length. A
            // centroid that is empty or of another size keeps 0, far below the match threshold.
            float sim = 0.0f;
            if (!c.centroid.empty() && c.centroid.size() == nearest->size())
                for (std::size_t i = 0; i < c.centroid.size(); ++i) sim += c.centroid[i] * (*nearest)[i];
            if (sim > best) {
                best = sim;
                best_index = c.speaker;
            }
        }
        // The threshold is inclusive: 0.72 matches, 0.71 goes on to the stored rows.
        if (best_index && best >= kCentroidMatch) {
            qv::log("[attribute] centroid match: speaker_idx={} cos={:.2f}", *best_index, best);
            return *best_index;
        }
        qv::log("[attribute] no centroid match above 0.72 (best={:.2f}); falling back to DB/fresh", best);
    }
    // Read again rather than passed in, so rows written by earlier commits of the same run are
    // taken into account.
    const auto rows = fd_rows(*app.db, session_id);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // Index 0 is passed over along with the current speaker, so neither can be the answer of
        // this search.
        if (it->speaker_index == 0 || it->speaker_index == current_index) continue;
        const std::int32_t index = it->speaker_index;
        if (std::ranges::any_of(centroids, [&](const auto& c) { return c.speaker == index; })) {
            qv::log("[attribute] DB heuristic: returning speaker_idx={}", index);
            return index;
        }
        // Only the latest other speaker is considered. If that one has no centroid, the search
        // ends and a new index is made instead of reaching further back.
        break;
    }
    // Starting at 0 makes the first new index 1 when there are no rows; rows with indexes 0, 1 and
    // 3 give 4.
    std::int32_t highest = 0;
    for (const auto& row : rows) highest = std::max(highest, row.speaker_index);
    const std::int32_t fresh = highest + 1;
    qv::log("[attribute] fresh allocation: speaker_idx={}", fresh);
    return fresh;
}

bool apply_split_for_pending(const FocusedDiarizationApp& app, std::string_view session_id,
                             const PendingSpeakerChange& change, std::size_t token_index, std::int32_t speaker_index,
                             const std::string& label) {
    // Rebuilt from the pending change instead of the stored row, so that the token index refers to
    // the same tokens the model or the marker counted.
    transcription::Segment parent{.sequence_number = change.sequence_number,
                                  .speaker = app.registry->label_for(change.speaker_index),
                                  .speaker_index = change.speaker_index,
                                  .audio_source = "system",
                                  .text = change.text,
                                  .start_time_seconds = change.start_s,
                                  .end_time_seconds = change.end_s(),
                                  .confidence = 0.9,
                                  .is_final = true,
                                  .tokens = change.tokens};
    const transcription::SplitPoint point{.speaker = label, .token_index = token_index, .speaker_index = speaker_index};
    // A rejected split point stops here, before any write, so the caller can still relabel the
    // untouched row.
    auto children = transcription::split_segment(parent, std::span(&point, 1));
    if (!children) {
        qv::log("[diarization-validate] split_segment rejected at seq {} token {}: {}", change.sequence_number,
                token_index, children.error().message());
        return false;
    }
    std::vector<db::SegmentPiece> pieces;
    for (const auto& child : *children) pieces.push_back(transcription::to_segment_piece(child));
    // The pieces go through the arbiter as one call, marked as a split rather than a model
    // correction.
    auto split = oracle::route_apply_segment_split(*app.db, session_id,
                                                   static_cast<std::int32_t>(change.sequence_number), pieces,
                                                   WriteSource::segment_split);
    if (!split) {
        qv::log("[diarization-validate] apply_segment_split failed at seq {}: {}", change.sequence_number,
                split.error().describe());
        return false;
    }
    // Sent only after the split is stored, because the payload needs the ids the database gave the
    // pieces.
    app.events->emit("transcript:split",
                     dump_json(fd_split_payload(session_id, change.sequence_number, *split, *children)));
    return true;
}

FocusedDiarizationResult focused_diarization(const FocusedDiarizationApp& app, std::string_view session_id) {
    using Outcome = FocusedDiarizationResult::Outcome;
    // Checked before the list is touched, so a blocked run has nothing to put back.
    if (auto reason = app.background_blocked ? app.background_blocked() : std::nullopt)
        return {.outcome = Outcome::Blocked, .blocked_reason = std::move(*reason)};

    // Empties the list in one locked step. Changes that arrive during the model call land in the
    // fresh list and wait for the next run.
    auto taken = app.pending->with([](std::vector<PendingSpeakerChange>& pending) { return std::exchange(pending, {}); });
    if (taken.empty()) return {.outcome = Outcome::NoPending};
    if (!app.model_ready()) {
        fd_put_back(app, taken);
        return {.outcome = Outcome::NotReady};
    }

    qv::log("[diarization-validate] Validating {} pending speaker changes", taken.size());
    // One snapshot serves all requests and the overview, so the model judges the changes against
    // the same state of the meeting.
    const auto rows = fd_rows(*app.db, session_id);
    speaker::ChangeValidationInput input;
    input.requests.reserve(taken.size());
    for (const auto& change : taken) input.requests.push_back(fd_request(app, change, rows));
    input.overview = fd_overview(*app.db, rows);

    const auto rss_before = read_rss_kb();
    const auto started = std::chrono::steady_clock::now();
    auto verdicts = app.validate(input);
    if (!verdicts) {
        qv::log("[diarization-validate] LLM/parse failed: {}", verdicts.error().describe());
        fd_put_back(app, taken);
        return {.outcome = Outcome::ModelFailed};
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (const auto rss_after = read_rss_kb()) {
        // Kilobytes become whole megabytes by integer division. Without a first reading both the
        // start value and the difference are logged as 0.
        const std::int64_t before_mb = rss_before ? static_cast<std::int64_t>(*rss_before / 1024) : 0;
        const auto after_mb = static_cast<std::int64_t>(*rss_after / 1024);
        qv::log("[llm-probe] change_validation {}ms, {} candidates, RSS {}→{} MB (Δ{:+} MB)", ms.count(),
                input.requests.size(), before_mb, after_mb, rss_before ? after_mb - before_mb : 0);
    }

    FocusedDiarizationResult out;
    for (const ChangeVerdict& verdict : *verdicts) {
        // Verdicts are matched by sequence number, not position, so the model may reorder them.
        // One with an unknown number is skipped, and a change without a verdict is not put back.
        const auto change = std::ranges::find(taken, verdict.seq, &PendingSpeakerChange::sequence_number);
        if (change == taken.end()) continue;
        fd_record_verdict(app, *change, verdict);
        const ChangeScore s = score_change(verdict, change->signals);
        // The zone follows the combined score, not the model's probability, so a confident verdict
        // with weak signals can still end as a question or a rejection.
        const speaker::Zone zone = speaker::zone_for(s.score);
        qv::log("[diarization-validate] seq={} p={:.2f} zone={} (llm_p={:.2f}, llm_conf={:.2f}, cosine={:.2f}, "
                "gap={:.2f}s, tok_gap={:.2f}s, >>:{}, -:{}, ?:{}) reasoning={}",
                verdict.seq, s.score, speaker::zone_name(zone), verdict.p_different, verdict.confidence, s.cosine_drop,
                s.gap_s, s.token_gap_s, s.chevrons, s.dash, s.question_response, quoted_text(verdict.reasoning));
        switch (zone) {
            case speaker::Zone::Commit: fd_commit(app, session_id, *change, verdict, s, out); break;
            case speaker::Zone::Uncertain:
                ++out.uncertain;
                fd_ask_user(app, session_id, *change, verdict, s);
                break;
            case speaker::Zone::Reject: ++out.rejected; break;
        }
    }
    qv::log("[diarization-validate] Done: {} committed ({} splits), {} rejected, {} uncertain", out.committed,
            out.splits, out.rejected, out.uncertain);
    // Tells the page how many changes were applied, splits included; a run that applied none sends
    // nothing.
    if (out.committed > 0) app.events->emit("transcript:corrected", std::to_string(out.committed));
    return out;
}

}  // namespace qv::meeting
