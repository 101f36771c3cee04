#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "transcription/segment_rows.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Tokens = std::span<const TokenTiming>;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;

// One speaker's merged rows are clean but just under the 0.75 at which a clean live row outranks a
// covering full decode; a merge across two labels stays weak (0.65 or less) for later passes.
constexpr float kMergeSameSpeakerConfidence = 0.74f;
constexpr float kMergeOtherSpeakerConfidence = 0.58f;

// The repeated opening: 1 to 5 words said within this long.
constexpr std::size_t kTrimMaxWords = 5;
// Longer openings are more often the words said again on purpose, whose first saying must stay.
constexpr double kTrimMaxOpeningS = 1.1;
// Alignment bytes an opening needs: one word, several words.
constexpr std::size_t kTrimMinBytesOneWord = 2;
// Shorter alignment texts match by chance; one word may be two bytes, as the anchoring and timing
// tests still have to hold.
constexpr std::size_t kTrimMinBytes = 3;
// A near repeat runs this many characters past the opening; a similar one is this alike.
constexpr std::size_t kTrimNearMaxExtraChars = 4;
// Stricter than the 0.86 of a one-word match: over a phrase, 0.86 can let a whole short word differ.
constexpr double kTrimSimilarMin = 0.92;
// Words the kept part needs before an exact repeat without a sentence end, and before a near or
// similar one after a comma.
// Without a sentence end, only a long kept part shows the tail is the next row's opening decoded twice.
constexpr std::size_t kTrimExactAnchorWords = 8;
// A comma already marks where the kept part stops, so fewer words will do.
constexpr std::size_t kTrimClauseAnchorWords = 3;
// The tail is short and sits near the next row's start.
// As long as the longest opening it can copy: a longer tail is more than a repeat.
constexpr double kTrimMaxTailS = 1.1;
// Words decoded in both rows sit at the seam; further from the next row they were said twice.
constexpr double kTrimMaxGapS = 0.75;
constexpr double kTrimMinGapS = -0.25;
// An exact repeat of 2 words or more is surer evidence, so a deeper overlap is allowed.
constexpr double kTrimMinGapExactS = -0.9;
// Below the 0.75 at which a clean live row outranks a full decode, so later passes may still revise it.
constexpr float kTrimConfidence = 0.72f;
constexpr std::string_view kTrimTokenSource = "span_atomizer_boundary_dedup";
constexpr std::string_view kTrimEvidenceSource = "span_atomizer_boundary_suffix_dedup";

// The row's final label; none when it has none or the read fails.
std::optional<std::string> merge_final_label(db::Database& db, std::int64_t id) {
    auto label = db::get_segment_label_final_by_id(db, id);
    if (!label) return std::nullopt;
    return *label;
}

bool merge_same_final_speaker(db::Database& db, const db::TranscriptSegment& current,
                              const db::TranscriptSegment& next) {
    auto a = merge_final_label(db, current.id), b = merge_final_label(db, next.id);
    if (a && b) return *a == *b;
    return current.speaker == next.speaker;
}

// Both rows' stored tokens in one list renumbered from 0, sources kept; none unless both reads
// succeed and each row stores exactly as many tokens as it was given.
std::optional<std::vector<db::SegmentTokenRow>> merge_stored_rows(db::Database& db, std::string_view session_id,
                                                                  const db::TranscriptSegment& current,
                                                                  const db::TranscriptSegment& next,
                                                                  std::size_t current_count, std::size_t next_count) {
    auto a = db::get_segment_tokens(db, session_id, current.id);
    auto b = db::get_segment_tokens(db, session_id, next.id);
    if (!a || !b || a->size() != current_count || b->size() != next_count) return std::nullopt;
    std::vector<db::SegmentTokenRow> rows = std::move(*a);
    rows.insert(rows.end(), std::make_move_iterator(b->begin()), std::make_move_iterator(b->end()));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].token_index = static_cast<std::int32_t>(i);
    return rows;
}

std::string trim_alignment_text(Tokens tokens) {
    std::string out;
    append_alignment_text(out, reconstruct_text_from_tokens(tokens));
    return out;
}

enum class TrimMatch { None, Exact, Near, Similar };

TrimMatch trim_match(std::string_view tail, std::string_view opening, std::size_t words) {
    if (tail == opening) return TrimMatch::Exact;
    if (opening.size() >= kTrimMinBytes && tail.size() > opening.size() && tail.starts_with(opening)) {
        const std::size_t extra = utf8_length(tail.substr(opening.size()));
        if (extra >= 1 && extra <= kTrimNearMaxExtraChars) return TrimMatch::Near;
    }
    if (words >= 2 && tail.size() >= kTrimMinBytes && normalized_edit_similarity(tail, opening) >= kTrimSimilarMin)
        return TrimMatch::Similar;
    return TrimMatch::None;
}

bool trim_ends_clause(const TokenTiming& t) {
    std::string_view s = trim_end_unicode(t.text);
    return s.ends_with(',') || s.ends_with(';') || s.ends_with(':');
}

// The kept part current[0, r) reads as finished before the repeated tail.
bool trim_kept_is_anchored(Tokens kept, TrimMatch match, std::size_t words) {
    for (const auto& t : kept)
        if (ends_with_terminal_mark(t.text)) return true;
    const std::size_t kept_words = lexical_word_count(kept);
    if (match == TrimMatch::Exact) return words >= 2 && kept_words >= kTrimExactAnchorWords;
    if (kept_words < kTrimClauseAnchorWords) return false;
    for (const auto& t : kept)
        if (trim_ends_clause(t)) return true;
    return false;
}

bool trim_timing_fits(Tokens current, std::size_t r, Tokens next, TrimMatch match, std::size_t words) {
    const double tail_start = current[r].start, last_end = current.back().end;
    if (!std::isfinite(tail_start) || !std::isfinite(last_end)) return false;
    const double tail_s = last_end - tail_start;
    if (!(tail_s > 0.0 && tail_s <= kTrimMaxTailS)) return false;
    const double gap = next.front().start - last_end;
    const double min_gap = match == TrimMatch::Exact && words >= 2 ? kTrimMinGapExactS : kTrimMinGapS;
    return std::isfinite(gap) && gap <= kTrimMaxGapS && gap >= min_gap;
}

// The cut of the current row's repeated tail: the last one accepted, openings shortest first
// and cuts left to right.
std::optional<std::size_t> trim_find_cut(Tokens current, Tokens next) {
    const std::size_t n = current.size(), m = next.size();
    // Tail word counts and alignment texts, built once per cut.
    std::vector<std::size_t> tail_words(n);
    std::vector<std::optional<std::string>> tail_text(n);
    for (std::size_t r = 1; r < n; ++r) tail_words[r] = lexical_word_count(current.subspan(r));
    std::optional<std::size_t> cut;
    for (std::size_t p = 1; p < m; ++p) {
        const Tokens opening = next.first(p);
        const std::size_t w = lexical_word_count(opening);
        if (w == 0) continue;
        if (w > kTrimMaxWords) break;
        const double start = next.front().start, end = next[p - 1].end;
        if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) continue;
        if (end - start > kTrimMaxOpeningS) break;
        const std::string a = trim_alignment_text(opening);
        if (a.size() < (w == 1 ? kTrimMinBytesOneWord : kTrimMinBytes)) continue;
        for (std::size_t r = 1; r < n; ++r) {
            if (tail_words[r] < w || tail_words[r] > w + 1) continue;
            if (!tail_text[r]) tail_text[r] = trim_alignment_text(current.subspan(r));
            const TrimMatch match = trim_match(*tail_text[r], a, w);
            if (match == TrimMatch::None) continue;
            if (!trim_kept_is_anchored(current.first(r), match, w)) continue;
            if (trim_timing_fits(current, r, next, match, w)) cut = r;
        }
    }
    return cut;
}

}  // namespace

bool append_next_into_current_row_with_source(db::Database& db, std::string_view session_id,
                                              const db::TranscriptSegment& current, const db::TranscriptSegment& next,
                                              std::span<const TokenTiming> current_tokens,
                                              std::span<const TokenTiming> next_tokens, std::string_view source,
                                              std::string_view log_tag, std::string_view identity_status) {
    std::vector<TokenTiming> merged(current_tokens.begin(), current_tokens.end());
    merged.insert(merged.end(), next_tokens.begin(), next_tokens.end());
    const std::string text = reconstruct_text_from_tokens(merged);
    if (text.empty() || !token_run_has_valid_span(merged)) return false;
    const auto stored = merge_stored_rows(db, session_id, current, next, current_tokens.size(), next_tokens.size());
    const bool same_speaker = merge_same_final_speaker(db, current, next);

    const auto timing = transcription::to_decoded_tokens(merged);
    const std::array<RowEditWrite, 3> writes = {{
        {[&] {
             return db::update_segment_text_time_by_id(db, current.id, text, merged.front().start, merged.back().end);
         },
         fmt::format("[{}] failed updating current id={}", log_tag, current.id)},
        {[&] {
             return stored ? db::replace_segment_token_rows(db, session_id, current.id, *stored)
                           : db::replace_segment_tokens(db, session_id, current.id, timing, source);
         },
         fmt::format("[{}] failed rewriting current tokens id={}", log_tag, current.id)},
        {[&] { return db::delete_segment_and_tokens_by_id(db, session_id, next.id); },
         fmt::format("[{}] failed deleting next id={}", log_tag, next.id)},
    }};
    if (!write_row_edit(db, writes)) return false;
    refresh_segment_text_features(db, current.id, merged);

    const nlohmann::json evidence = {{"from_segment_id", next.id},
                                     {"merged_words", lexical_word_count(next_tokens)},
                                     {"same_final_speaker_index", current.speaker_index},
                                     {"source", source},
                                     {"to_segment_id", current.id}};
    if (!same_speaker) {
        if (auto r = db::clear_segment_label_final_by_id(db, current.id); !r)
            log("[{}] pending label clear failed id={}: {}", log_tag, current.id, r.error().message());
    }
    const db::SpanMetadata span{
        .span_status = same_speaker ? "clean" : "pending_identity",
        .span_boundary_source = std::string(boundary_source_name(BoundarySource::TokenPause)),
        .span_confidence = same_speaker ? kMergeSameSpeakerConfidence : kMergeOtherSpeakerConfidence,
        .span_evidence_json = evidence.dump(),
        .speaker_identity_status = std::string(identity_status)};
    if (auto r = db::set_segment_span_metadata_by_id(db, current.id, span); !r)
        log("[{}] metadata failed id={}: {}", log_tag, current.id, r.error().message());
    log("[{}] merged current_id={} next_id={} next=\"{}\"", log_tag, current.id, next.id,
        preview_text(reconstruct_text_from_tokens(next_tokens)));
    return true;
}

bool trim_duplicate_boundary_suffix_from_current(db::Database& db, std::string_view session_id,
                                                 const db::TranscriptSegment& current,
                                                 const db::TranscriptSegment& next,
                                                 std::span<const TokenTiming> current_tokens,
                                                 std::span<const TokenTiming> next_tokens) {
    if (current_tokens.size() < 3 || next_tokens.size() < 2) return false;
    const auto cut = trim_find_cut(current_tokens, next_tokens);
    if (!cut) return false;
    const Tokens kept = current_tokens.first(*cut);
    const Tokens removed = current_tokens.subspan(*cut);
    const std::string text = reconstruct_text_from_tokens(kept);
    if (text.empty() || !token_run_has_valid_span(kept)) return false;

    const auto timing = transcription::to_decoded_tokens(kept);
    const std::array<RowEditWrite, 2> writes = {{
        {[&] { return db::update_segment_text_time_by_id(db, current.id, text, kept.front().start, kept.back().end); },
         fmt::format("[span-coalesce] failed trimming duplicate boundary suffix id={}", current.id)},
        {[&] { return db::replace_segment_tokens(db, session_id, current.id, timing, kTrimTokenSource); },
         fmt::format("[span-coalesce] failed rewriting boundary suffix-dedup tokens id={}", current.id)},
    }};
    if (!write_row_edit(db, writes)) return false;
    refresh_segment_text_features(db, current.id, kept);

    const std::string removed_text = preview_text(reconstruct_text_from_tokens(removed));
    const nlohmann::json evidence = {{"next_segment_id", next.id},
                                     {"previous_segment_id", current.id},
                                     {"source", kTrimEvidenceSource},
                                     {"trimmed_preview", removed_text},
                                     {"trimmed_tokens", removed.size()},
                                     {"trimmed_words", lexical_word_count(removed)}};
    const db::SpanMetadata span{
        .span_status = current.span_status.value_or("disputed"),
        .span_boundary_source = "TokenOverlap",
        .span_confidence = kTrimConfidence,
        // A cut inside a character leaves bytes that are no UTF-8: write them as U+FFFD.
        .span_evidence_json = evidence.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        .speaker_identity_status = std::string(speaker_span_metadata::kIdentityRefining)};
    if (auto r = db::set_segment_span_metadata_by_id(db, current.id, span); !r)
        log("[span-coalesce] failed writing boundary suffix-dedup metadata id={}: {}", current.id,
            r.error().message());
    log("[span-coalesce] trimmed duplicate boundary suffix current_id={} next_id={} text=\"{}\"", current.id, next.id,
        removed_text);
    return true;
}

std::string reconstruct_text_from_joined_token_slices(std::span<const TokenTiming> left,
                                                      std::span<const TokenTiming> right) {
    std::string l = reconstruct_text_from_tokens(left);
    std::string r = reconstruct_text_from_tokens(right);
    if (l.empty()) return r;
    if (r.empty()) return l;
    // The seam tests look at the tokens on both sides as one list.
    std::vector<TokenTiming> joined(left.begin(), left.end());
    joined.insert(joined.end(), right.begin(), right.end());
    const std::size_t i = left.size();
    std::string_view l_end = trim_end_unicode(l);
    if (!l_end.ends_with('.') && is_single_letter_initialism_boundary(joined, i, right.front(), right.size()))
        l.push_back('.');
    const bool space = should_insert_repair_join_space(joined, i, right.front(), right.size(), l, r);
    std::string_view rest = trim_start_unicode(r);
    if (space) l.push_back(' ');
    l.append(rest);
    return l;
}

void normalize_child_surfaces_from_owned_tokens(std::span<transcription::Segment> children) {
    for (auto& child : children) {
        if (child.tokens.empty()) continue;
        std::string text(trim_unicode(reconstruct_text_from_tokens(child.tokens)));
        if (!text.empty()) child.text = std::move(text);
        if (auto bounds = token_time_bounds_minmax(child.tokens)) {
            child.start_time_seconds = bounds->first;
            child.end_time_seconds = bounds->second;
        } else if (token_run_has_valid_span(child.tokens)) {
            child.start_time_seconds = child.tokens.front().start;
            child.end_time_seconds = child.tokens.back().end;
        }
        transcription::populate_segment_text_features(child);
    }
}

}  // namespace qv::diarization::speaker_span_atomizer
