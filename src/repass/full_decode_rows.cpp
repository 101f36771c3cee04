/*
 * Writes the outcome of a full decode into the session's rows: it patches existing ones, inserts
 * new ones for speech the rows lack, and deletes rows that inserted spans have absorbed. In each
 * path the row is written first, then its tokens, then the text features derived from them. The
 * rows passed in are the caller's copy and are not refreshed here, so they do not show what these
 * functions have just written. A failed write is logged and the loop goes on with the next item,
 * so the returned counts can be lower than the number of items given.
 */
#include "repass/full_decode_rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "diarization/spans/full_decode_lane_conflict.h"
#include "transcription/row_reconciliation/full_decode_absorption_authority.h"
#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "transcription/segment_rows.h"

namespace qv::repass {

namespace {

// The source passed along with each token write, one for each path: a patched row, a gap span, and
// a decoded segment the rows did not cover.
constexpr std::string_view kPatchSource = "full_decode_reconcile";
constexpr std::string_view kGapSource = "full_decode_gap_span";
constexpr std::string_view kUncoveredSource = "full_decode_uncovered";

// The seconds of [a, b) that `rows` cover.
double covered_seconds(std::span<const db::TranscriptSegment> rows, double a, double b) {
    std::vector<std::pair<double, double>> parts;
    for (const auto& r : rows) {
        // Each row is clipped to [a, b), and one that lies outside it adds nothing.
        const double from = std::max(a, r.start_time_seconds), to = std::min(b, r.end_time_seconds);
        if (to > from) parts.emplace_back(from, to);
    }
    std::sort(parts.begin(), parts.end());
    // Overlapping rows count once: after the sort, reach is the end of what is already counted,
    // and a part adds only what lies beyond it. For [10, 20) and rows 8-13, 12-15 and 18-25, the
    // parts 10-13, 12-15 and 18-20 add 3, 2 and 2, which makes 7.
    double covered = 0.0, reach = a;
    for (const auto& [from, to] : parts) {
        if (to <= reach) continue;
        covered += to - std::max(from, reach);
        reach = to;
    }
    return covered;
}

// Only text, times and probability are carried over; logprob keeps its default, so mean_logprob()
// is of use on tokens fresh from a decode, not on these.
std::vector<transcription::TokenTiming> to_timings(std::span<const db::SegmentTokenRow> stored) {
    std::vector<transcription::TokenTiming> out;
    out.reserve(stored.size());
    for (const auto& t : stored)
        out.push_back(
            {.text = t.token_text, .start = t.t_start, .end = t.t_end, .prob = static_cast<float>(t.token_prob)});
    return out;
}

std::optional<float> mean_logprob(std::span<const transcription::TokenTiming> tokens) {
    if (tokens.empty()) return std::nullopt;
    double sum = 0.0;
    for (const auto& t : tokens) sum += t.logprob;
    const double mean = sum / static_cast<double>(tokens.size());
    // A single infinite or NaN logprob spoils the whole mean; the row then gets no value, the same
    // as one without tokens.
    if (!std::isfinite(mean)) return std::nullopt;
    return static_cast<float>(mean);
}

}  // namespace

// Requires from <= to, as std::clamp does. With 0 and 60, a segment at 58-63 becomes 58-60, and
// one at 60-62 is removed because it starts at the end. A segment wholly before from is kept but
// shrinks to zero length there.
void clamp_to_audio(std::vector<transcription::Segment>& segments, double from, double to) {
    // The negated comparison also removes a segment whose start is NaN, which the clamp would let
    // through.
    std::erase_if(segments, [to](const transcription::Segment& s) { return !(s.start_time_seconds < to); });
    const auto hold = [from, to](double& t) { t = std::clamp(t, from, to); };
    for (auto& s : segments) {
        hold(s.start_time_seconds);
        hold(s.end_time_seconds);
        for (auto& t : s.tokens) {
            hold(t.start);
            hold(t.end);
        }
    }
}

transcription::StoredRowTokens load_stored_row_tokens(db::Database& db, std::string_view session_id,
                                                      std::span<const db::TranscriptSegment> rows) {
    transcription::StoredRowTokens out;
    for (const auto& row : rows) {
        // A row whose token read gives no value has no entry in the result, which callers can tell
        // from an entry with an empty list.
        if (auto tokens = db::get_segment_tokens(db, session_id, row.id)) out.emplace(row.id, to_timings(*tokens));
    }
    return out;
}

void update_full_decode_text_features(db::Database& db, std::int64_t row_id,
                                      std::span<const transcription::TokenTiming> tokens) {
    // The features come from the tokens just decoded, so this has to run whenever a row's tokens
    // change. A failure is only logged and does not reach the caller.
    const auto features = transcription::to_segment_text_features(transcription::derive_text_features(tokens));
    log_if_failed(db.update_segment_text_features_by_id(row_id, features),
                  fmt::format("[full-decode-reconcile] text features of row {}", row_id));
}

std::size_t apply_full_decode_row_patches(std::string_view session_id, db::Database& db,
                                          std::span<const transcription::FullDecodeRowPatch> patches) {
    std::size_t applied = 0;
    for (const auto& patch : patches) {
        bool text_failed = false;
        // Text, times and tokens are written in one transaction because they describe the same
        // words; a row with new text and old tokens would contradict itself. The token write is
        // not tried when the text write fails.
        const auto written = db.transaction([&]() -> Status {
            if (auto r = db::update_segment_text_time_by_id(db, patch.segment_id, patch.text, patch.start, patch.end);
                !r) {
                // Lets the log below tell a failed text write from a later failure.
                text_failed = true;
                return r;
            }
            const auto decoded = transcription::to_decoded_tokens(patch.tokens);
            return db::replace_segment_tokens(db, session_id, patch.segment_id, decoded, kPatchSource);
        });
        if (!written) {
            if (text_failed)
                qv::log("[full-decode-reconcile] row={} text/time update failed: {}", patch.segment_id,
                        written.error().message());
            else
                qv::log("[full-decode-reconcile] row={} token update failed: {}", patch.segment_id,
                        written.error().message());
            continue;
        }
        // Outside the transaction, so a failure here does not undo the patch, and the row still
        // counts as applied.
        update_full_decode_text_features(db, patch.segment_id, patch.tokens);
        ++applied;
    }
    return applied;
}

std::size_t insert_full_decode_gap_spans(std::string_view session_id, db::Database& db,
                                         std::span<const db::TranscriptSegment> rows,
                                         std::span<const transcription::Segment> segments) {
    auto spans = transcription::build_full_decode_gap_spans(rows, segments);
    if (spans.empty()) return 0;
    // Has to come before the loop that copies spans into stored, so that anything it notes in them
    // is there when the deletions are decided.
    if (const std::size_t marked =
            diarization::full_decode_lane_conflict::annotate_shifted_live_projection_absorptions(db, session_id, rows,
                                                                                                 spans))
        qv::log("[full-decode-reconcile] annotated {} shifted live projection absorption(s) session={}", marked,
                session_id);

    // New rows continue after the session's highest number: with 41 as the highest, the first span
    // gets 42. Without one, numbering starts at 1.
    std::int32_t sequence = db::max_segment_sequence(db, session_id).value_or(0);
    std::vector<transcription::FullDecodeGapSpan> stored;
    for (const auto& span : spans) {
        ++sequence;
        // The row goes in without a speaker: the index is -1 here, and the metadata written below
        // says pending_identity.
        auto id = db::insert_segment(db, {.session_id = std::string(session_id),
                                          .sequence_number = sequence,
                                          .speaker = "(pending)",
                                          .speaker_index = -1,
                                          .text = span.text,
                                          .start_time = span.start,
                                          .end_time = span.end,
                                          .confidence = span.mean_prob,
                                          .is_final = true,
                                          .audio_source = "system",
                                          .avg_logprob = mean_logprob(span.tokens)});
        if (!id) {
            qv::log("[full-decode-reconcile] gap span insert failed t={:.2f}-{:.2f}: {}", span.start, span.end,
                    id.error().message());
            // The sequence number stays used up, so the next span leaves a gap in the numbering.
            // The span does not reach stored, so it can justify no deletion.
            continue;
        }
        const auto decoded = transcription::to_decoded_tokens(span.tokens);
        // A failed token write is logged but does not take the row back: its text is already in,
        // and the span still counts as stored.
        if (auto r = db::replace_segment_tokens(db, session_id, *id, decoded, kGapSource); !r)
            qv::log("[full-decode-reconcile] gap span token write failed row={} t={:.2f}-{:.2f}: {}", *id, span.start,
                    span.end, r.error().message());
        update_full_decode_text_features(db, *id, span.tokens);
        // Keeps the ids of the rows on either side of the gap, so that the row shows where it was
        // fitted in.
        const nlohmann::json evidence = {{"left_row_id", span.left_row_id}, {"right_row_id", span.right_row_id}};
        log_if_failed(db::set_segment_span_metadata_by_id(db, *id,
                                                          {.span_status = "clean",
                                                           .span_boundary_source = "full_decode_gap",
                                                           .span_confidence = static_cast<float>(span.mean_prob),
                                                           .span_evidence_json = evidence.dump(),
                                                           .speaker_identity_status = "pending_identity"}),
                      fmt::format("[full-decode-reconcile] gap span metadata of row {}", *id));
        qv::log("[full-decode-reconcile] inserted gap span row={} t={:.2f}-{:.2f} tokens={} text=\"{}\"", *id,
                span.start, span.end, span.tokens.size(), take_utf8_chars(span.text, 100));
        stored.push_back(span);
    }

    // Only rows a stored span took over may go, and only with the authority of those spans.
    std::vector<std::int64_t> absorbed;
    // Two spans may have absorbed the same row; each id is kept once so that its deletion is tried
    // once. Spans that absorbed 7, 9 and 9, 12 give 7, 9, 12.
    for (const auto& span : stored)
        for (std::int64_t id : span.absorbed_row_ids)
            if (std::ranges::find(absorbed, id) == absorbed.end()) absorbed.push_back(id);
    // Runs only after every insert has been tried, because the check weighs a row against all the
    // stored spans together. Deleting inside the insert loop would judge it by the spans stored so
    // far, and could lose a row before its replacement was in.
    for (std::int64_t id : absorbed) {
        const auto row = std::ranges::find(rows, id, &db::TranscriptSegment::id);
        if (row != rows.end() && transcription::absorbed_row_delete_is_authorized(*row, rows, stored)) {
            if (auto r = db::delete_segment_and_tokens_by_id(db, session_id, id); !r)
                qv::log("[full-decode-reconcile] absorbed gap row delete failed row={}: {}", id, r.error().message());
            else
                qv::log("[full-decode-reconcile] absorbed partial gap row deleted row={}", id);
        } else {
            qv::log("[full-decode-reconcile] absorbed gap row delete skipped row={} reason=partial_coverage", id);
        }
    }
    // Counts inserted spans only; deleted rows do not lower it.
    return stored.size();
}

std::size_t insert_uncovered_decoded_rows(std::string_view session_id, db::Database& db,
                                          std::span<const db::TranscriptSegment> rows,
                                          std::span<const transcription::Segment> segments,
                                          const DecodedRowOwner& owner) {
    // A negative speaker index means the owner is not known yet, and such rows get the pending
    // metadata below.
    const bool pending = owner.speaker_index < 0;
    std::int32_t sequence = db::max_segment_sequence(db, session_id).value_or(0);
    std::size_t inserted = 0;
    for (const auto& segment : segments) {
        const std::string text(trim(segment.text));
        const double a = segment.start_time_seconds, b = segment.end_time_seconds;
        // A segment is inserted only when the given rows cover less than half of it. For one at
        // 10-14, 2 s of cover skips it, since 2 * 2 >= 4, while 1.9 s lets it in. Blank text and a
        // zero, reversed or NaN length are skipped too. Segments inserted earlier in this loop are
        // not in rows, so they do not count as cover.
        if (text.empty() || !(b > a) || covered_seconds(rows, a, b) * 2.0 >= b - a) continue;
        // The number is raised only here, so skipped segments use none, while a failed insert
        // does.
        auto id = db::insert_segment(db, {.session_id = std::string(session_id),
                                          .sequence_number = ++sequence,
                                          .speaker = owner.speaker,
                                          .speaker_index = owner.speaker_index,
                                          .text = text,
                                          .start_time = a,
                                          .end_time = b,
                                          .confidence = segment.confidence,
                                          .is_final = true,
                                          .audio_source = owner.audio_source,
                                          .avg_logprob = mean_logprob(segment.tokens)});
        if (!id) {
            qv::log("[full-decode-reconcile] {} row insert failed t={:.2f}-{:.2f}: {}", owner.audio_source, a, b,
                    id.error().message());
            continue;
        }
        // As with gap spans, a row whose tokens could not be written stays and is counted.
        if (auto r = db::replace_segment_tokens(db, session_id, *id, transcription::to_decoded_tokens(segment.tokens),
                                                kUncoveredSource);
            !r)
            qv::log("[full-decode-reconcile] {} row token write failed row={}: {}", owner.audio_source, *id,
                    r.error().message());
        update_full_decode_text_features(db, *id, segment.tokens);
        // Rows with a known speaker need no identity status and get no span metadata. Unlike a gap
        // span, these rows carry no evidence, as no neighbouring rows were worked out for them.
        if (pending)
            log_if_failed(db::set_segment_span_metadata_by_id(db, *id,
                                                              {.span_status = "clean",
                                                               .span_boundary_source = "full_decode_gap",
                                                               .span_confidence = static_cast<float>(segment.confidence),
                                                               .speaker_identity_status = "pending_identity"}),
                          fmt::format("[full-decode-reconcile] metadata of row {}", *id));
        qv::log("[full-decode-reconcile] inserted {} row no live row held row={} t={:.2f}-{:.2f} text=\"{}\"",
                owner.audio_source, *id, a, b, take_utf8_chars(text, 100));
        ++inserted;
    }
    return inserted;
}

}  // namespace qv::repass
