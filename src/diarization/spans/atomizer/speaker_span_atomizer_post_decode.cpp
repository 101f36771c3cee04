#include "diarization/spans/atomizer/speaker_span_atomizer_post_decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "diarization/oracle.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_splice.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_suffix.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "transcription/segment_rows.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_ends_sentence;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;
using transcription::token_end_or_start;

// Row tokens are read 50 ms past the stored edges, as in the other row passes: words timed just
// outside still belong to the row; wider would take in the neighbour's edge words.
constexpr double kPostPaddingS = 0.05;
// Enough cycles for a repair that opens another to settle; the cap stops two passes that keep
// undoing each other's work from running without end.
constexpr std::size_t kSpliceMaxCycles = 4;

// The edge and late-gap moves share the terminal suffix's splice.
constexpr float kSpliceConfidence = 0.56f;
constexpr std::string_view kSpliceSource = "span_atomizer_terminal_suffix";

// A fragment this short, touching the next row (0.1 s of overlap to a 0.35 s gap), is a word cut at a
// window edge; longer or further off, it is more likely the word the speaker really ended on.
constexpr double kEdgeMaxFragmentS = 0.45;
constexpr double kEdgeMinGapS = -0.1;
constexpr double kEdgeMaxGapS = 0.35;

// A 2 to 6 word tail of at most 2.25 s after a pause of 2 s or more, running into the next row: the
// pause marks it as the next sentence's opening. Looser and a row's own closing words move away.
// What stays must be a sentence of its own, not a fragment left behind by the move.
constexpr std::size_t kLateMinKeptWords = 6;
constexpr std::size_t kLateMinSuffixWords = 2;
constexpr std::size_t kLateMaxSuffixWords = 6;
constexpr double kLateMaxSuffixS = 2.25;
constexpr double kLateMinPauseS = 2.0;
// The tail runs into the next row only if that row follows at once; further off it is not that
// row's opening and stays.
constexpr double kLateMinGapS = -0.15;
constexpr double kLateMaxGapS = 1.25;

// A repeated opening: 2 to 8 words within 2.25 s, said again -0.25 to 0.8 s after it ends.
// Two words said twice take at least 4 tokens; a shorter row cannot hold a repeat.
constexpr std::size_t kPrefixMinTokens = 4;
// A doubled opening from overlapping decodes is short; a longer stretch said twice is more likely
// the speaker repeating themselves, and it stays.
constexpr std::size_t kPrefixMaxWords = 8;
constexpr double kPrefixMaxS = 2.25;
// The second copy follows the first at once, as a re-decode does; after a longer pause the speaker
// said it again.
constexpr double kPrefixMinGapS = -0.25;
constexpr double kPrefixMaxGapS = 0.8;
// Openings of fewer letters, such as two one-letter words, match by chance.
constexpr std::size_t kPrefixMinAlignmentBytes = 3;
// Above the splices' 0.56: the trimmed words were matched by text, not moved on timing alone.
constexpr float kPrefixConfidence = 0.73f;
constexpr std::string_view kPrefixSource = "span_atomizer_repeated_prefix";

// Every split reloads the session's rows, so the count bounds one call's work.
constexpr std::size_t kReadableMaxSplits = 6;
// Only long rows are cut, and each side keeps 4 words and 1 s with at least 6 words after the cut:
// smaller sides would read as fragments. The tail limit refuses a rest that trails off unfinished.
// Either length makes a row long; below both it could barely hold two readable sides and stays whole.
constexpr double kReadableMinRowS = 5.0;
constexpr std::size_t kReadableMinRowWords = 12;
constexpr std::size_t kReadableMinPieceWords = 4;
constexpr std::size_t kReadableMinRestWords = 6;
constexpr double kReadableMinSideS = 1.0;
constexpr std::size_t kReadableMaxTailWords = 6;
constexpr std::string_view kReadableSource = "span_atomizer_readable_terminal";

// Every merge reloads the session's rows, so the count bounds one call's work.
constexpr std::size_t kContinuationMaxMerges = 4;
constexpr std::string_view kContinuationSource = "span_atomizer_post_decode_continuation";
// Only short rows are joined: a row of more words is a turn of its own, and the continuation-like
// opening of a long next row says less about whether it finishes this sentence.
constexpr std::size_t kContinuationMinCurrentWords = 2;
constexpr std::size_t kContinuationMaxCurrentWords = 8;
constexpr std::size_t kContinuationMaxNextWords = 18;
// A 1 to 4 word sentence opening the next row, with at least 4 words after it, is an answer
// followed by more, not the current sentence going on.
constexpr std::size_t kContinuationShortOpeningWords = 4;
constexpr std::size_t kContinuationRestWords = 4;
// Only rows close in time are joined: a wider gap is a pause between turns, and a joined pair
// over 8 s would read as a paragraph rather than one sentence.
// A longer current row has had time to finish its thought; the join is for a short row cut off.
constexpr double kContinuationMaxCurrentS = 3.5;
// A deeper overlap is not one sentence carried on; wider would join rows spoken over each other.
constexpr double kContinuationMinGapS = -0.45;
constexpr double kContinuationMaxGapS = 3.25;
constexpr double kContinuationMaxPairS = 8.0;
// A weak pending last row: 3 to 8 words within 3 s at a confidence of at most 0.65.
// Scored above this, the row's speaker is trusted enough for it to be merged like any other.
constexpr double kWeakMaxConfidence = 0.65;
// A fragment of this size may belong to anyone; shorter or longer, the ordinary merge rules decide.
constexpr std::size_t kWeakMinWords = 3;
constexpr std::size_t kWeakMaxWords = 8;
constexpr double kWeakMaxS = 3.0;

bool post_within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }
double post_duration(const TokenTiming& t) { return token_end_or_start(t) - t.start; }
std::size_t post_words(Tokens tokens) { return lexical_word_count(tokens); }

std::string post_alignment_text(Tokens tokens) {
    std::string out;
    append_alignment_text(out, reconstruct_text_from_tokens(tokens));
    return out;
}

bool post_splice(db::Database& db, std::string_view sid, const db::TranscriptSegment& current,
                 const db::TranscriptSegment& next, Tokens c, Tokens n, std::size_t split) {
    return apply_current_suffix_to_next_splice(db, sid, current, next, c, n, split, kSpliceSource, "terminal suffix",
                                               BoundarySource::TokenPunctuation, kSpliceConfidence);
}

// ---- Edge and late-gap suffixes ----

bool edge_fragment_qualifies(Tokens c) {
    const TokenTiming& t = c.back();
    const std::size_t chars = token_content_char_count(t.text);
    return !token_ends_sentence(t) && chars >= 1 && chars <= 2 && first_word_char_is_lowercase(t.text) &&
           post_words(c.first(c.size() - 1)) >= 3;
}

bool edge_fragment_repair(db::Database& db, std::string_view sid, const db::TranscriptSegment& current,
                          const db::TranscriptSegment& next, Tokens c, Tokens n) {
    const TokenTiming& t = c.back();
    if (!(post_duration(t) <= kEdgeMaxFragmentS)) return false;
    if (!post_within(n.front().start - token_end_or_start(t), kEdgeMinGapS, kEdgeMaxGapS)) return false;
    if (!first_word_char_is_capital(n.front().text)) return false;
    return post_splice(db, sid, current, next, c, n, c.size() - 1);
}

std::optional<std::size_t> late_gap_split(Tokens c, Tokens n) {
    const std::size_t nc = c.size();
    for (std::size_t j = 1; j < nc; ++j) {
        const std::size_t s = span_boundary_tokens::normalize_split_index(c, j).value_or(j);
        if (s == 0 || s >= nc) continue;
        const Tokens kept = c.first(s), suffix = c.subspan(s);
        const std::size_t suffix_words = post_words(suffix);
        if (post_words(kept) < kLateMinKeptWords || suffix_words < kLateMinSuffixWords ||
            suffix_words > kLateMaxSuffixWords)
            continue;
        const double suffix_s = c.back().end - c[s].start;
        if (!(std::isfinite(suffix_s) && suffix_s > 0.0 && suffix_s <= kLateMaxSuffixS)) continue;
        if (!(c[s].start - token_end_or_start(c[s - 1]) >= kLateMinPauseS)) continue;
        if (!post_within(n.front().start - c.back().end, kLateMinGapS, kLateMaxGapS)) continue;
        if (std::any_of(suffix.begin(), suffix.end(), token_ends_sentence)) continue;
        return s;
    }
    return std::nullopt;
}

// ---- Repeated prefix ----

// The longest repeated opening of the tokens, as a token count; none without one.
std::optional<std::size_t> repeated_prefix_length(Tokens tokens) {
    std::optional<std::size_t> found;
    const std::size_t i = tokens.size();
    for (std::size_t l = 1; l <= i / 2; ++l) {
        const std::size_t w = post_words(tokens.first(l));
        if (w <= 1) continue;
        if (w > kPrefixMaxWords) break;
        const double start = tokens[0].start, end = tokens[l - 1].end;
        if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) continue;
        if (end - start > kPrefixMaxS) break;
        if (!post_within(tokens[l].start - end, kPrefixMinGapS, kPrefixMaxGapS)) continue;
        const std::string a = post_alignment_text(tokens.first(l));
        if (a.size() >= kPrefixMinAlignmentBytes && post_alignment_text(tokens.subspan(l)).starts_with(a)) found = l;
    }
    return found;
}

std::string repeated_prefix_evidence(std::int64_t id, std::string_view preview, std::size_t tokens,
                                     std::size_t words) {
    const nlohmann::json j = {{"segment_id", id},
                              {"source", kPrefixSource},
                              {"trimmed_preview", preview},
                              {"trimmed_tokens", tokens},
                              {"trimmed_words", words}};
    return j.dump();
}

bool trim_repeated_prefix(db::Database& db, std::string_view session_id, const db::TranscriptSegment& row) {
    auto stored = db::get_segment_tokens(db, session_id, row.id);
    if (!stored) {
        log("[span-atomize] repeated-prefix token fetch failed id={}: {}", row.id, stored.error().message());
        return false;
    }
    if (!segment_tokens_are_repair_generated(*stored) || stored->size() < kPrefixMinTokens) return false;
    std::vector<TokenTiming> tokens;
    tokens.reserve(stored->size());
    for (const auto& t : *stored)
        tokens.push_back({.text = t.token_text, .start = t.t_start, .end = t.t_end, .prob = static_cast<float>(t.token_prob)});
    const auto l = repeated_prefix_length(tokens);
    if (!l) return false;
    const Tokens all = tokens, removed = all.first(*l), kept = all.subspan(*l);
    const std::string text = reconstruct_text_from_tokens(kept);
    if (!token_run_has_valid_span(kept) || trim_unicode(text).empty()) return false;
    const auto decoded = transcription::to_decoded_tokens(kept);
    const std::array<RowEditWrite, 2> writes = {{
        {[&] { return db::update_segment_text_time_by_id(db, row.id, text, kept.front().start, kept.back().end); },
         fmt::format("[span-atomize] repeated-prefix failed updating row id={}", row.id)},
        {[&] { return db::replace_segment_tokens(db, session_id, row.id, decoded, kPrefixSource); },
         fmt::format("[span-atomize] repeated-prefix failed rewriting tokens id={}", row.id)},
    }};
    if (!write_row_edit(db, writes)) return false;
    refresh_segment_text_features(db, row.id, kept);
    const std::string preview = preview_text(reconstruct_text_from_tokens(removed));
    const db::SpanMetadata span{
        .span_status = row.span_status.value_or(std::string(span_status_word(SpanStatus::Disputed))),
        .span_boundary_source = "TokenOverlap",
        .span_confidence = kPrefixConfidence,
        .span_evidence_json = repeated_prefix_evidence(row.id, preview, removed.size(), post_words(removed)),
        .speaker_identity_status = std::string(speaker_span_metadata::kIdentityRefining)};
    if (auto r = db::set_segment_span_metadata_by_id(db, row.id, span); !r)
        log("[span-atomize] repeated-prefix metadata failed id={}: {}", row.id, r.error().message());
    log("[span-atomize] trimmed repeated row prefix id={} text=\"{}\"", row.id, preview);
    return true;
}

// ---- Readable terminal splits ----

// The cuts of a row at sentence ends that leave two readable sides.
std::vector<std::size_t> readable_cut_points(Tokens tokens) {
    std::vector<std::size_t> points;
    const std::size_t n = tokens.size();
    const bool row_ends_sentence = token_ends_sentence(tokens.back());
    std::size_t ps = 0;
    for (std::size_t t = 0; t + 1 < n; ++t) {
        const std::size_t c = t + 1;
        if (c >= n - 1) break;
        if (!token_ends_sentence(tokens[t]) || !starts_new_spoken_unit_after_terminal(tokens[c].text))
            continue;
        if (post_words(tokens.subspan(ps, c - ps)) < kReadableMinPieceWords ||
            post_words(tokens.subspan(c)) < kReadableMinRestWords)
            continue;
        const double piece_s = token_end_or_start(tokens[c - 1]) - tokens[ps].start;
        const double rest_s = token_end_or_start(tokens.back()) - tokens[c].start;
        if (!(piece_s > 0.0 && piece_s >= kReadableMinSideS && rest_s > 0.0 && rest_s >= kReadableMinSideS)) continue;
        // The rest must not end on a short unfinished phrase after its own sentence end.
        if (const std::size_t u = n - c; u >= 3 && !row_ends_sentence) {
            std::optional<std::size_t> last_end;
            for (std::size_t q = c; q < n - 1; ++q)
                if (token_ends_sentence(tokens[q])) last_end = q;
            if (last_end) {
                const std::size_t tail = post_words(tokens.subspan(*last_end + 1));
                if (tail >= 1 && tail <= kReadableMaxTailWords) continue;
            }
        }
        points.push_back(c);
        ps = c;
    }
    return points;
}

std::string readable_points_text(std::span<const std::size_t> points) {
    std::string out;
    for (std::size_t p : points) {
        if (!out.empty()) out.push_back(',');
        out += std::to_string(p);
    }
    return out;
}

// Splits one row at its readable cuts; true when the split was written.
bool split_readable_row(db::Database& db, std::string_view session_id, const db::TranscriptSegment& row) {
    const auto tokens = speaker_span_row_tokens::recover_row_token_timings(
        db, session_id, row, "span-atomize post-decode readable terminal", kPostPaddingS);
    if (tokens.size() < 3) return false;
    if (!(row.end_time_seconds - row.start_time_seconds >= kReadableMinRowS) &&
        post_words(tokens) < kReadableMinRowWords)
        return false;
    const auto points = readable_cut_points(tokens);
    if (points.empty()) return false;
    const std::string points_text = readable_points_text(points);
    std::vector<MaterializedSplit> splits;
    std::vector<SplitBoundary> boundaries;
    for (std::size_t p : points) {
        splits.push_back({.token_index = p, .source = BoundarySource::TokenPunctuation});
        boundaries.push_back({.token_index = p, .source = BoundarySource::TokenPunctuation});
    }
    auto children = split_row_at_points(row, tokens, splits);
    if (!children) {
        log("[span-atomize.post-decode] readable split rejected row_id={} seq={} points=[{}]: {}", row.id,
            row.sequence_number, points_text, children.error().message());
        return false;
    }
    std::vector<db::SegmentPiece> pieces;
    pieces.reserve(children->size());
    for (const auto& child : *children) pieces.push_back(transcription::to_segment_piece(child));
    auto split = oracle::route_apply_segment_split_by_id(db, session_id, row.id, pieces, WriteSource::segment_split);
    if (!split) {
        log("[span-atomize.post-decode] readable split DB failed row_id={} seq={} points=[{}]: {}", row.id,
            row.sequence_number, points_text, split.error().message());
        return false;
    }
    persist_child_token_ownership(db, session_id, split->piece_ids, *children, kReadableSource);
    speaker_span_metadata::persist_split_child_metadata(db, split->piece_ids, *children, std::nullopt, boundaries,
                                                        kReadableSource, speaker_span_metadata::kIdentityRefining);
    log("[span-atomize.post-decode] readable terminal split row_id={} seq={} points=[{}]", row.id,
        row.sequence_number, points_text);
    return true;
}

// ---- Short continuations ----

// The tokens of each row of one load, recovered once.
struct ContinuationTokens {
    db::Database& db;
    std::string_view session_id;
    const std::vector<db::TranscriptSegment>& rows;
    std::vector<std::optional<std::vector<TokenTiming>>> cache = std::vector<std::optional<std::vector<TokenTiming>>>(rows.size());

    Tokens at(std::size_t k, std::string_view tag) {
        if (!cache[k]) cache[k] = speaker_span_row_tokens::recover_row_token_timings(db, session_id, rows[k], tag, kPostPaddingS);
        return *cache[k];
    }
};

double continuation_row_confidence(const db::TranscriptSegment& row) {
    return row.span_confidence.value_or(row.confidence);
}

// The last row of the session, decoded weakly and not yet given a speaker, that continues the
// row before it: it may belong to anyone, so it is not merged.
bool weak_pending_fragment(const db::TranscriptSegment& row, Tokens tokens) {
    if (row.audio_source != "system" || row.speaker_index == 0) return false;
    const double confidence = continuation_row_confidence(row);
    if (!std::isfinite(confidence) || confidence > kWeakMaxConfidence) return false;
    const std::string identity = row.speaker_identity_status.value_or("");
    if (!(identity == "pending_identity" || identity == "refining" || identity == "pending" || row.speaker_index < 0))
        return false;
    if (ends_with_terminal_mark(row.text) || std::any_of(tokens.begin(), tokens.end(), token_ends_sentence)) return false;
    const std::size_t words = post_words(tokens);
    if (words < kWeakMinWords || words > kWeakMaxWords) return false;
    double lasts = row.end_time_seconds - row.start_time_seconds;
    if (!tokens.empty()) {
        const double token_s = token_end_or_start(tokens.back()) - tokens.front().start;
        if (std::isfinite(token_s) && (!std::isfinite(lasts) || token_s > lasts)) lasts = token_s;
    }
    if (!(lasts <= kWeakMaxS)) return false;
    const auto first = std::find_if(tokens.begin(), tokens.end(), [](const TokenTiming& t) { return token_content_char_count(t.text) > 0; });
    return first != tokens.end() && token_starts_like_continuation(first->text);
}

bool continuation_texts_pass(Tokens c, Tokens n) {
    if (token_ends_sentence(c.back())) return false;
    if (std::any_of(c.begin(), c.end(), [](const TokenTiming& t) { return trim_end_unicode(trim_unicode(t.text)).ends_with('?'); }))
        return false;
    for (std::size_t p = 1; p < c.size(); ++p)
        if (token_ends_sentence(c[p - 1]) && !joined_boundary_is_initialism_or_extension_continuation(c.first(p), c.subspan(p)))
            return false;
    for (std::size_t k = 0; k + 1 < n.size(); ++k) {
        if (!token_ends_sentence(n[k])) continue;
        const std::size_t opening = post_words(n.first(k + 1));
        if (opening >= 1 && opening <= kContinuationShortOpeningWords && post_words(n.subspan(k + 1)) >= kContinuationRestWords)
            return false;
    }
    const std::size_t cw = post_words(c), nw = post_words(n);
    return cw >= kContinuationMinCurrentWords && cw <= kContinuationMaxCurrentWords && nw >= 1 &&
           nw <= kContinuationMaxNextWords;
}

// Whether the pair (rows[k], rows[k + 1]) may be merged.
bool continuation_pair_passes(ContinuationTokens& tokens, std::size_t k) {
    const auto& rows = tokens.rows;
    const auto& current = rows[k];
    const auto& next = rows[k + 1];
    if (!compatible_speaker_rows(current, next)) return false;
    const Tokens c = tokens.at(k, "span-atomize post-decode short continuation current");
    const Tokens n = tokens.at(k + 1, "span-atomize post-decode short continuation next");
    if (c.empty() || n.empty()) return false;
    std::optional<Tokens> previous;
    if (k > 0) previous = tokens.at(k - 1, "span-atomize post-decode short continuation previous");
    if (compact_turn_between_long_spans_should_stay_separate(previous, c, n)) return false;
    const Tokens following = k + 2 < rows.size()
                                 ? tokens.at(k + 2, "span-atomize post-decode short continuation following")
                                 : Tokens{};
    if (!following.empty()) {
        if (compact_turn_between_long_spans_should_stay_separate(c, n, following)) return false;
    } else if (weak_pending_fragment(next, n)) {
        return false;
    }
    if (!continuation_texts_pass(c, n)) return false;
    const double current_s = c.back().end - c.front().start;
    if (!(std::isfinite(current_s) && current_s > 0.0 && current_s <= kContinuationMaxCurrentS)) return false;
    if (!post_within(n.front().start - c.back().end, kContinuationMinGapS, kContinuationMaxGapS)) return false;
    if (!(next.end_time_seconds - current.start_time_seconds <= kContinuationMaxPairS)) return false;
    return token_starts_like_continuation(n.front().text);
}

}  // namespace

std::size_t repair_edge_suffix_fragments(db::Database& db, std::string_view session_id) {
    static constexpr SuffixPass pass{.skipped_line = "[span-atomize] edge suffix repair skipped; segment fetch failed",
                                     .current_tag = "span-atomize edge current",
                                     .next_tag = "span-atomize edge next",
                                     .min_next_tokens = 1,
                                     .speaker_rule = true,
                                     .current_qualifies = edge_fragment_qualifies,
                                     .repair = edge_fragment_repair};
    return walk_adjacent_row_pairs(db, session_id, pass);
}

std::size_t repair_late_gap_suffix_fragments(db::Database& db, std::string_view session_id) {
    static constexpr SuffixPass pass{
        .skipped_line = "[span-atomize] late-gap suffix repair skipped; segment fetch failed",
        .current_tag = "span-atomize late-gap current",
        .next_tag = "span-atomize late-gap next",
        .min_next_tokens = 1,
        .speaker_rule = true,
        .current_qualifies = [](Tokens c) { return c.size() >= 4; },
        .repair = [](db::Database& db, std::string_view sid, const db::TranscriptSegment& current,
                     const db::TranscriptSegment& next, Tokens c, Tokens n) {
            if (post_words(n) < 4) return false;
            const auto s = late_gap_split(c, n);
            return s && post_splice(db, sid, current, next, c, n, *s);
        }};
    return walk_adjacent_row_pairs(db, session_id, pass);
}

std::size_t repair_repeated_prefix_fragments(db::Database& db, std::string_view session_id) {
    auto rows = session_system_rows(db, session_id);
    if (!rows) {
        log("[span-atomize] repeated-prefix repair skipped; segment fetch failed: {}", rows.error().message());
        return 0;
    }
    std::size_t trimmed = 0;
    for (const auto& row : *rows)
        if (trim_repeated_prefix(db, session_id, row)) ++trimmed;
    return trimmed;
}

std::size_t repair_post_full_decode_boundary_splices(db::Database& db, std::string_view session_id) {
    using Pass = std::size_t (*)(db::Database&, std::string_view);
    static constexpr std::array<Pass, 8> kPasses = {
        repair_leading_completion_fragments,      repair_terminal_bridge_tail_fragments,
        repair_terminal_suffix_prefix_fragments,  repair_edge_suffix_fragments,
        repair_late_gap_suffix_fragments,         repair_repeated_prefix_fragments,
        repair_duplicate_current_suffix_fragments, repair_trailing_question_reply_fragments};
    std::size_t total = 0;
    for (std::size_t cycle = 0; cycle < kSpliceMaxCycles; ++cycle) {
        std::size_t repaired = 0;
        for (Pass pass : kPasses) repaired += pass(db, session_id);
        total += repaired;
        if (repaired == 0) break;
    }
    if (total > 0)
        log("[span-atomize.post-decode] repaired {} boundary splice(s) session={}", total, session_id);
    return total;
}

std::size_t split_post_full_decode_readable_terminal_spans(db::Database& db, std::string_view session_id) {
    std::size_t count = 0;
    while (count < kReadableMaxSplits) {
        auto rows = session_system_rows(db, session_id);
        if (!rows) {
            log("[span-atomize.post-decode] readable split skipped; segment fetch failed: {}", rows.error().message());
            break;
        }
        const auto split = std::find_if(rows->begin(), rows->end(),
                                        [&](const auto& row) { return split_readable_row(db, session_id, row); });
        if (split == rows->end()) break;
        ++count;
    }
    if (count > 0) log("[span-atomize.post-decode] readable terminal split {} row(s) session={}", count, session_id);
    return count;
}

std::size_t coalesce_post_full_decode_short_continuations(db::Database& db, std::string_view session_id) {
    std::size_t count = 0;
    while (count < kContinuationMaxMerges) {
        auto rows = session_system_rows(db, session_id);
        if (!rows) {
            log("[span-atomize.post-decode] short continuation skipped; segment fetch failed: {}",
                rows.error().message());
            break;
        }
        ContinuationTokens tokens{db, session_id, *rows};
        bool merged = false;
        for (std::size_t k = 0; k + 1 < rows->size() && !merged; ++k) {
            if (!continuation_pair_passes(tokens, k)) continue;
            merged = append_next_into_current_row_with_source(
                db, session_id, (*rows)[k], (*rows)[k + 1], tokens.at(k, ""), tokens.at(k + 1, ""),
                kContinuationSource, "span-atomize.post-decode", speaker_span_metadata::kIdentityRefining);
        }
        if (!merged) break;
        ++count;
    }
    if (count > 0)
        log("[span-atomize.post-decode] coalesced {} short continuation row(s) session={}", count, session_id);
    return count;
}

}  // namespace qv::diarization::speaker_span_atomizer
