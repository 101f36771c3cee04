/*
 * Looks for decoded speech that the visible transcript rows lack and turns it into spans, some of
 * which absorb rows they can replace. build_full_decode_gap_spans sorts the visible rows, puts
 * them with the tokens into one GsScene and runs the passes in order: whole sentences, the last
 * row's tail, split sentences, fragments, then runs that no row covers. The passes append to one
 * shared span list and test new pieces against it, so an earlier span wins its stretch of time. A
 * last filter drops spans whose absorbed rows may not be deleted. The public step functions run
 * the same helpers on a scene of their own.
 */
#include "transcription/row_reconciliation/full_decode_gap_spans.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/code_points.h"
#include "core/unicode.h"
#include "transcription/row_reconciliation/full_decode_absorption_authority.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"
#include "transcription/row_reconciliation/full_decode_repeat_ownership.h"
#include "transcription/token_text.h"

namespace qv::transcription {
namespace {

using Row = db::TranscriptSegment;
using Spans = std::vector<FullDecodeGapSpan>;

// How far a token or chunk may reach past a row's edges and still lie on it.
constexpr double kGsRowSlackS = 0.05;
// How far a span may reach past the rows that bound it.
constexpr double kGsBoundSlackS = 0.25;
// A shorter gap is an ordinary pause, not lost words; a longer one than kGsMaxGapS would not
// fit the 12 s a repair range may span.
constexpr double kGsMinGapS = 0.75;
constexpr double kGsMaxGapS = 12.0;

bool gs_contains(std::span<const std::int64_t> ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool gs_system_row(const Row& r) { return r.audio_source == "system"; }

// A negative index goes with any other, so 2 and -1 are compatible while 2 and 3 are not.
bool gs_speaker_compatible(const Row& a, const Row& b) {
    return a.speaker_index == b.speaker_index || a.speaker_index < 0 || b.speaker_index < 0;
}

// A token whose end is not after its start counts as a point, so its midpoint is its start.
double gs_midpoint(const TokenTiming& t) { return (t.start + token_effective_end(t)) / 2.0; }

// The row lies on [start, end] widened by the row slack.
bool gs_row_overlaps(const Row& r, double start, double end) {
    // Both comparisons are strict and NaN fails them. A row ending at 10.00 overlaps a chunk
    // starting at 10.04 (10.00 > 9.99) but not one starting at 10.06.
    return r.start_time_seconds < end + kGsRowSlackS && r.end_time_seconds > start - kGsRowSlackS;
}

std::span<const TokenTiming> gs_slice(std::span<const TokenTiming> tokens, TokenRange r) {
    // The range is half open and must lie within `tokens`, with first <= second; the result is a
    // view and lives no longer than the tokens.
    return tokens.subspan(r.first, r.second - r.first);
}

bool gs_any_terminal(std::span<const TokenTiming> tokens) {
    return std::any_of(tokens.begin(), tokens.end(), [](const TokenTiming& t) { return ends_with_terminal_mark(t.text); });
}

// All zero when the range has no content tokens, so the callers' minimum counts reject it before a
// probability matters.
struct GsContentProbs {
    std::size_t count = 0;
    float first = 0.0f;
    float mean = 0.0f;
};

// Over the content tokens, in 32-bit floats.
GsContentProbs gs_content_probs(std::span<const TokenTiming> range) {
    GsContentProbs out;
    float sum = 0.0f;
    for (const auto& t : range) {
        if (!has_content(t)) continue;
        // Leading tokens without content do not count: `first` belongs to the first content token,
        // which may not be the first token of the range.
        if (out.count++ == 0) out.first = t.prob;
        sum += t.prob;
    }
    if (out.count > 0) out.mean = sum / static_cast<float>(out.count);
    return out;
}

// How many leading words of w turn up, in order and exactly equal, in v.
std::size_t gs_prefix_hold(std::span<const std::string> w, std::span<const std::string> v) {
    // Greedy: foreign words in v are skipped, but a missing word of w stops the count for good.
    // With w = "we will go", v = "we then will" holds 2, while v = "will go" holds 0.
    std::size_t held = 0;
    for (const auto& word : v)
        if (held < w.size() && word == w[held]) ++held;
    return held;
}

// Calls fn(first, end) for each sentence [c, i + 1) of the range, i terminal; returns where the
// unfinished rest begins.
template <class Fn>
std::size_t gs_each_sentence(std::span<const TokenTiming> tokens, TokenRange range, Fn&& fn) {
    // For the range [0, 7) with terminal tokens at 2 and 5 this calls fn(0, 3) and fn(3, 6) and
    // returns 6. When the last token is terminal the result equals range.second, which means no
    // rest.
    std::size_t c = range.first;
    for (std::size_t i = range.first; i < range.second; ++i) {
        if (!ends_with_terminal_mark(tokens[i].text)) continue;
        fn(c, i + 1);
        c = i + 1;
    }
    return c;
}

// The decoded tokens and the visible rows of one builder call, with the valid tokens indexed by
// midpoint: the row windows and repair windows take their tokens by a binary search instead of
// a pass over the whole decode.
class GsScene {
public:
    // The scene borrows tokens and rows, so both must outlive it. row_words runs parallel to rows:
    // index i means the same row in both. Tokens without valid times are not indexed and can enter
    // a window only by lying between two that are.
    GsScene(std::span<const TokenTiming> tokens, RowRefs rows) : tokens(tokens), rows(rows) {
        by_mid_.reserve(tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (has_valid_times(tokens[i])) by_mid_.emplace_back(gs_midpoint(tokens[i]), i);
        std::sort(by_mid_.begin(), by_mid_.end());
        row_words.reserve(rows.size());
        for (const auto* r : rows) row_words.push_back(text_words(r->text));
    }

    // The valid tokens whose midpoint lies in [lo, hi], in token order.
    void indices_in(double lo, double hi, std::vector<std::size_t>& out) const {
        out.clear();
        // With lo NaN the search would stop at the first entry and take everything up to hi, so a
        // NaN bound has to end here with an empty result.
        if (std::isnan(lo) || std::isnan(hi)) return;
        auto it = std::lower_bound(by_mid_.begin(), by_mid_.end(), lo,
                                   [](const std::pair<double, std::size_t>& e, double v) { return e.first < v; });
        for (; it != by_mid_.end() && it->first <= hi; ++it) out.push_back(it->second);
        // The index is in midpoint order, but callers walk the stream and take front and back as
        // its ends, so token order is restored. Tokens with overlapping times can differ between
        // the two orders.
        std::sort(out.begin(), out.end());
    }

    // From the first to one past the last of those tokens; the tokens between them that lie
    // outside the window are inside the range.
    std::optional<TokenRange> window(double lo, double hi) const {
        std::vector<std::size_t> in;
        indices_in(lo, hi, in);
        if (in.empty()) return std::nullopt;
        return TokenRange{in.front(), in.back() + 1};
    }

    std::span<const TokenTiming> tokens;
    RowRefs rows;
    std::vector<std::vector<std::string>> row_words;   // content words, one list per row

private:
    std::vector<std::pair<double, std::size_t>> by_mid_;
};

// The window of a repair, trimmed, lasting at most `max_seconds`.
std::optional<TokenRange> gs_repair_range(const GsScene& s, double lo, double hi, double max_seconds) {
    // A range that is too long is refused whole rather than cut short, so the caller gives up that
    // repair. The length is taken after trimming, so empty tokens at the edges do not count
    // towards it.
    const auto window = s.window(lo, hi);
    if (!window) return std::nullopt;
    const auto range = trim_gap_range(s.tokens, window->first, window->second);
    if (!range) return std::nullopt;
    const double length = token_effective_end(s.tokens[range->second - 1]) - s.tokens[range->first].start;
    if (!std::isfinite(length) || length > max_seconds) return std::nullopt;
    return range;
}

bool gs_absorbed_by_emitted(std::int64_t id, std::span<const FullDecodeGapSpan> spans) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const FullDecodeGapSpan& s) { return gs_contains(s.absorbed_row_ids, id); });
}

// The decoded text carries the row's speech well enough to replace it: 70 % of its 3+ words in
// order, or a run of 12+ of its characters that is 78 % of them.
bool gs_carries_row(std::span<const std::string> row_words, std::string_view row_text,
                    std::span<const std::string> chunk_words, std::string_view chunk_text) {
    // m >= 3 also keeps the division away from an empty row. Four of five words give 0.8 and pass;
    // three of five give 0.6 and go on to the character test, which is the only way in for a row
    // of one or two words.
    const std::size_t m = ordered_match_count(row_words, chunk_words);
    if (m >= 3 && static_cast<double>(m) / static_cast<double>(row_words.size()) >= 0.7) return true;
    return normalized_chars_share_run(normalized_chars(row_text), normalized_chars(chunk_text), 0.78, 12);
}

// The span list is read as it stands at the call, so a row claimed earlier in the same pass is off
// limits too; two neighbouring pairs cannot both use the row they share.
bool gs_usable_pair(const Row& left, const Row& right, std::span<const FullDecodeGapSpan> spans) {
    return !gs_absorbed_by_emitted(left.id, spans) && !gs_absorbed_by_emitted(right.id, spans) &&
           gs_system_row(left) && gs_system_row(right) && gs_speaker_compatible(left, right);
}

// ---- Terminal chunks ---------------------------------------------------------------------

// Visible rows by id, in row order: chunks name their rows by id.
std::unordered_multimap<std::int64_t, std::size_t> gs_rows_by_id(RowRefs rows) {
    // A multimap, so rows that share an id are all found again.
    std::unordered_multimap<std::int64_t, std::size_t> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out.emplace(rows[i]->id, i);
    return out;
}

// The visible rows (by index, in row order) that are absorb candidates of the chunk.
std::vector<std::size_t> gs_candidate_rows(const std::unordered_multimap<std::int64_t, std::size_t>& by_id,
                                           const DecodedTerminalChunk& chunk) {
    std::vector<std::size_t> out;
    for (const auto* ids : {&chunk.overlapping_row_ids, &chunk.adjacent_row_ids})
        for (std::int64_t id : *ids) {
            auto [lo, hi] = by_id.equal_range(id);
            for (; lo != hi; ++lo) out.push_back(lo->second);
        }
    // The overlapping ids come before the adjacent ones, so sorting restores row order; unique
    // drops a row reached twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Whether a visible row in the chunk's window keeps the chunk from becoming a span.
bool gs_row_blocks_chunk(const Row& r, std::span<const std::string> row_words, const DecodedTerminalChunk& chunk,
                         std::span<const std::int64_t> absorbed) {
    // A row the span will replace cannot stand in its way.
    if (gs_contains(absorbed, r.id)) return false;
    const double own = r.end_time_seconds - r.start_time_seconds;
    if (!(own > 0.0 && std::isfinite(own))) return false;
    const double overlap =
        std::max(0.0, std::min(r.end_time_seconds, chunk.end) - std::max(r.start_time_seconds, chunk.start));
    // A finished sentence that reaches a little into the chunk.
    if (r.start_time_seconds < chunk.start && r.end_time_seconds <= chunk.end && overlap <= 0.8 &&
        ends_with_terminal_mark(r.text))
        return false;
    const double length = chunk.end - chunk.start;
    // A slight touch does not block: it must be under 0.35 s and also under a quarter of the
    // shorter of the two. An overlap of 0.3 s with a 2 s row is 0.15 and passes, with a 1 s row it
    // is 0.3 and the text decides. The 0.001 floor avoids a division by zero.
    if (overlap < 0.35 && overlap / std::max(std::min(length, own), 0.001) < 0.25) return false;
    // Without words on both sides there is nothing to compare, so the row keeps its place.
    if (row_words.empty() || chunk.words.empty()) return true;
    const auto share = [](std::size_t m, std::size_t n) { return static_cast<double>(m) / static_cast<double>(n); };
    // The share is taken both ways: a short row inside a long chunk shows up in the first test, a
    // short chunk inside a long row in the second. Only a row with different text goes on to
    // block.
    if (share(ordered_match_count(row_words, chunk.words), row_words.size()) >= 0.6) return false;
    if (share(ordered_match_count(chunk.words, row_words), chunk.words.size()) >= 0.6) return false;
    return !normalized_chars_share_run(normalized_chars(r.text), normalized_chars(chunk.text), 0.6, 12);
}

// The rows that bound a chunk's span: the last to start by its start (0.25 s slack), and the
// first to end by its end, or to start after it.
BoundingRows gs_chunk_bounds(RowRefs rows, const DecodedTerminalChunk& chunk) {
    // `rows` must not be empty and must be in start order. The first row stands in when none
    // starts early enough.
    const Row* left = rows.front();
    for (std::size_t i = rows.size(); i-- > 0;)
        if (rows[i]->start_time_seconds <= chunk.start + kGsBoundSlackS) {
            left = rows[i];
            break;
        }
    // For a chunk at [10, 14] and rows [8, 12] and [13.9, 16], the left row is the first (8 <=
    // 10.25) and the right row the second (16 >= 13.75). One row lying over the whole chunk, such
    // as [9, 15], can be both.
    const auto ends_by = std::find_if(rows.begin(), rows.end(),
                                      [&](const Row* r) { return r->end_time_seconds >= chunk.end - kGsBoundSlackS; });
    if (ends_by != rows.end()) return {left, *ends_by};
    const auto starts_after = std::find_if(
        rows.begin(), rows.end(), [&](const Row* r) { return r->start_time_seconds >= chunk.end - kGsBoundSlackS; });
    return {left, starts_after != rows.end() ? *starts_after : rows.back()};
}

// Cuts the decode at its terminal marks and keeps the sentences that pass gap_range_quality, each
// with the rows it touches or nearly touches. token_start and token_end are indices into the
// scene's tokens, so a chunk has meaning only together with that same token list.
std::vector<DecodedTerminalChunk> gs_terminal_chunks(const GsScene& s) {
    const auto tokens = s.tokens;
    std::vector<DecodedTerminalChunk> chunks;
    std::size_t c = 0;
    while (c < tokens.size()) {
        std::size_t i = c;
        while (i < tokens.size() && !ends_with_terminal_mark(tokens[i].text)) ++i;
        if (i == tokens.size()) break;   // words after the last sentence end form no chunk
        const auto range = trim_gap_range(tokens, c, i + 1);
        // Moved on before the checks below, because their `continue` would otherwise scan the same
        // sentence forever.
        c = i + 1;
        if (!range) continue;
        const auto piece = gs_slice(tokens, *range);
        const auto quality = gap_range_quality(piece);
        if (!quality) continue;

        DecodedTerminalChunk chunk{.text = tokens_to_text(piece),
                                   .words = token_words(piece),
                                   .token_start = range->first,
                                   .token_end = range->second,
                                   .start = quality->start,
                                   .end = quality->end};
        std::vector<std::string> overlap_words;
        for (std::size_t k = 0; k < s.rows.size(); ++k) {
            const Row& r = *s.rows[k];
            // Rows start in order: beyond the widest adjacency nothing more can touch the chunk.
            if (r.start_time_seconds > chunk.end + 2.75) break;
            // A row is either overlapping or adjacent, never both. Only overlapping rows give
            // words to the match count.
            if (gs_row_overlaps(r, chunk.start, chunk.end)) {
                chunk.overlapping_row_ids.push_back(r.id);
                overlap_words.insert(overlap_words.end(), s.row_words[k].begin(), s.row_words[k].end());
                continue;
            }
            const double own = r.end_time_seconds - r.start_time_seconds;
            if (!(own > 0.0 && std::isfinite(own))) continue;
            // The reach grows with the row, within limits: a 0.4 s row reaches 0.75 s, a 2 s row
            // 1.5 s and a 6 s row 2.75 s. The early exit from this loop uses the same 2.75, so
            // raising the upper limit here alone would lose adjacent rows.
            const double tolerance = std::min(std::max(0.75 * own, 0.75), 2.75);
            const double after = chunk.start - r.end_time_seconds;
            const double before = r.start_time_seconds - chunk.end;
            if ((after >= 0.0 && after <= tolerance) || (before >= 0.0 && before <= tolerance))
                chunk.adjacent_row_ids.push_back(r.id);
        }
        // The words of all overlapping rows are joined in row order first, so a sentence divided
        // between two rows still counts as present.
        chunk.overlap_word_matches = ordered_match_count(chunk.words, overlap_words);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// Finds rows whose text is spread over several chunks: two or more chunks share words with the
// row, none holds it all, and together they cover it without loss. For "we met him he left early"
// and the chunks "We met him." and "He left early.", each chunk matches three words and the joined
// words match all six.
std::vector<std::int64_t> gs_spread_rows(const GsScene& s, std::span<const DecodedTerminalChunk> chunks) {
    // Each row's candidate chunks, in chunk order, by one pass over the chunks.
    std::unordered_map<std::int64_t, std::vector<std::size_t>> candidates;
    for (std::size_t k = 0; k < chunks.size(); ++k)
        for (const auto* ids : {&chunks[k].overlapping_row_ids, &chunks[k].adjacent_row_ids})
            for (std::int64_t id : *ids) {
                auto& list = candidates[id];
                // k only rises, so a repeat of the same chunk can only be the last entry.
                if (list.empty() || list.back() != k) list.push_back(k);
            }
    std::vector<std::int64_t> spread;
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const Row& row = *s.rows[i];
        const auto& words = s.row_words[i];
        if (words.size() < 3) continue;
        const auto found = candidates.find(row.id);
        if (found == candidates.end() || found->second.size() < 2) continue;
        const auto& picked = found->second;
        std::size_t sharing = 0;
        bool one_holds_all = false;
        for (std::size_t k : picked) {
            const auto& chunk = chunks[k];
            // A chunk without words can still share characters, with a low bar because it need
            // hold just a part of the row.
            if (chunk.words.empty()) {
                if (normalized_chars_share_run(normalized_chars(row.text), normalized_chars(chunk.text), 0.18, 6))
                    ++sharing;
                continue;
            }
            const std::size_t m = ordered_match_count(words, chunk.words);
            // A single common word is too weak a sign, so a chunk shares the row from two words in
            // order upwards.
            if (m >= 2) ++sharing;
            if (m == words.size()) one_holds_all = true;
        }
        // A row that one chunk holds completely is not spread; gs_emit_chunks can absorb it by
        // gs_carries_row alone.
        if (sharing < 2 || one_holds_all) continue;
        std::vector<std::string> cover_words;
        std::string cover_text;
        for (std::size_t k : picked) {
            // Joined in chunk order, because the matching below is ordered: the row's words may
            // run on from one chunk into the next.
            cover_words.insert(cover_words.end(), chunks[k].words.begin(), chunks[k].words.end());
            if (!cover_text.empty()) cover_text += ' ';
            cover_text += chunks[k].text;
        }
        if (row_delete_is_lossless_from_words_and_text(row.text, cover_words, cover_text)) spread.push_back(row.id);
    }
    return spread;
}

// Turns chunks into spans. A chunk must bring new words or touch a spread row; then the rows it
// can replace are collected, and what remains visible must neither block it nor own its words
// already. The tests read the spans pushed so far, so the order of chunks matters.
void gs_emit_chunks(const GsScene& s, std::span<const DecodedTerminalChunk> chunks,
                    std::span<const std::int64_t> spread, Spans& spans) {
    const auto by_id = gs_rows_by_id(s.rows);
    for (const auto& chunk : chunks) {
        if (collides_with_emitted_span(chunk.start, chunk.end, spans)) continue;
        const auto candidates = gs_candidate_rows(by_id, chunk);
        // A row (not a spread one) that already holds the sentence word for word.
        const bool held = std::any_of(candidates.begin(), candidates.end(), [&](std::size_t i) {
            const auto& words = s.row_words[i];
            return !gs_contains(spread, s.rows[i]->id) && gs_contains(chunk.overlapping_row_ids, s.rows[i]->id) &&
                   !words.empty() && !chunk.words.empty() &&
                   ordered_match_count(chunk.words, words) == chunk.words.size();
        });
        if (held) continue;
        const std::size_t n = chunk.words.size();
        // Both a share and a count are needed. With 8 of 10 words matched there are 2 new ones and
        // the chunk passes; 9 of 10 fails the share, and 2 of 3 fails because a single new word
        // may be just another reading.
        const bool new_material = n > 0 &&
                                  static_cast<double>(chunk.overlap_word_matches) / static_cast<double>(n) < 0.9 &&
                                  n - chunk.overlap_word_matches >= 2;
        // A spread row lets the chunk through even when the rows hold all its words, since the row
        // has to be replaced by all of its sentences together.
        const bool spread_hit = std::any_of(spread.begin(), spread.end(),
                                            [&](std::int64_t id) { return chunk_absorb_candidate_for_row(id, chunk); });
        if (!new_material && !spread_hit) continue;

        std::vector<std::int64_t> absorbed;
        for (std::size_t i : candidates) {
            const Row& r = *s.rows[i];
            const auto& words = s.row_words[i];
            // A row without words is never absorbed, because nothing could show that its text is
            // carried over.
            if (words.empty()) continue;
            // A spread row is absorbed although this chunk holds just a part of it; the other
            // chunks supply the rest, and keep_authorized_gap_spans judges them together.
            if (gs_carries_row(words, r.text, chunk.words, chunk.text) || gs_contains(spread, r.id))
                absorbed.push_back(r.id);
        }
        const auto piece = s.tokens.subspan(chunk.token_start, chunk.token_end - chunk.token_start);
        // A chunk that replaces nothing may not lie on a row, or the same stretch would show two
        // texts.
        if (absorbed.empty() && (!chunk.overlapping_row_ids.empty() ||
                                 token_chunk_owned_by_recent_prior_rows(piece, s.rows, spread, chunk.start)))
            continue;
        const double length = chunk.end - chunk.start;
        if (!(length > 0.0 && std::isfinite(length))) continue;
        bool blocked = false;
        for (std::size_t i = 0; i < s.rows.size() && !blocked; ++i) {
            const Row& r = *s.rows[i];
            // Rows are in start order, so no later row can reach the chunk.
            if (r.start_time_seconds >= chunk.end + kGsRowSlackS) break;
            blocked = gs_row_overlaps(r, chunk.start, chunk.end) && gs_row_blocks_chunk(r, s.row_words[i], chunk, absorbed);
        }
        if (blocked) continue;
        if (token_chunk_exactly_owned_by_recent_prior_row(piece, s.rows, absorbed, chunk.start)) continue;
        // Asked only of chunks that absorb nothing; one that replaces a row may repeat words of an
        // earlier span.
        if (absorbed.empty() && token_chunk_repeats_prior_unabsorbed_gap_claim(piece, spans)) continue;
        const auto [left, right] = gs_chunk_bounds(s.rows, chunk);
        if (token_chunk_owned_by_nearby_visible_rows(piece, s.rows, absorbed, chunk.start, chunk.end)) continue;
        // `absorbed` is moved from here, so every test that reads it has to come before. The 8 s
        // is no hard limit: gap_range_quality lets a confident long sentence run to 16 s.
        if (auto span = build_span_from_chunk_with_max_seconds(piece, *left, right->id, std::move(absorbed), 8.0))
            spans.push_back(std::move(*span));
    }
}

// ---- Row repairs -------------------------------------------------------------------------

// Every content token lies on some visible row other than `self`.
bool gs_within_other_rows(const GsScene& s, std::span<const TokenTiming> piece, const Row& self) {
    // `self` is recognised by address, so it has to be the row object the scene points to, not a
    // copy. A piece without content tokens would count as lying within other rows; callers pass
    // trimmed pieces, which have content.
    return std::all_of(piece.begin(), piece.end(), [&](const TokenTiming& t) {
        if (!has_content(t)) return true;
        const double mid = gs_midpoint(t);
        return std::any_of(s.rows.begin(), s.rows.end(), [&](const Row* r) {
            return r != &self && mid >= r->start_time_seconds - kGsRowSlackS && mid <= r->end_time_seconds + kGsRowSlackS;
        });
    });
}

// Handles a last row that holds a finished sentence and then the start of another one, such as
// "... by noon. Then we". The decode around and after the row replaces it sentence by sentence,
// and every new span absorbs the row.
void gs_repair_last_row_tail(const GsScene& s, Spans& spans) {
    if (s.rows.empty() || s.tokens.empty()) return;
    const Row& last = *s.rows.back();
    const std::string_view text = trim_unicode(last.text);
    if (text.empty() || ends_with_terminal_mark(text)) return;
    const std::size_t cut = text.find_last_of(".!?");
    if (cut == std::string_view::npos) return;
    const std::string_view tail = text.substr(cut + 1);
    // The capital letter shows that the mark really ended a sentence. In "about 3.5 percent" the
    // tail after the dot is "5 percent", and the repair stops here.
    if (tail.empty() || !first_letter_is_capital(tail)) return;
    const auto tail_words = text_words(tail);
    // Six words before the mark and two after it are needed, so very short rows are left alone.
    if (text_words(text.substr(0, cut + 1)).size() < 6 || tail_words.size() < 2) return;

    // The sentence may run far past the row's end, hence 14 s of reach; the trimmed range may last
    // 22 s, though each span cut from it has a lower limit of its own.
    const auto range = gs_repair_range(s, last.start_time_seconds - 0.25, last.end_time_seconds + 14.0, 22.0);
    if (!range) return;
    const auto window = gs_slice(s.tokens, *range);
    const auto chunk_words = token_words(window);
    const auto& row_words = s.row_words.back();
    // The decode has to bring clearly more than the unfinished sentence: with a tail of 3 words it
    // needs at least 8.
    if (chunk_words.size() <= std::min(row_words.size(), tail_words.size()) + 4) return;
    // The decode goes on from the row's words, or from its unfinished sentence.
    if (gs_prefix_hold(row_words, chunk_words) < std::min<std::size_t>(row_words.size(), 8) &&
        gs_prefix_hold(tail_words, chunk_words) < std::min<std::size_t>(tail_words.size(), 8))
        return;
    // Without a terminal mark the loop below would find no sentence to push.
    if (!gs_any_terminal(window)) return;

    const std::int64_t self[] = {last.id};
    // The returned start of the unfinished rest is ignored: words after the last sentence end are
    // not emitted here.
    gs_each_sentence(s.tokens, *range, [&](std::size_t first, std::size_t end) {
        const auto trimmed = trim_gap_range(s.tokens, first, end);
        if (!trimmed) return;
        const auto piece = gs_slice(s.tokens, *trimmed);
        const double start = piece.front().start, stop = token_effective_end(piece.back());
        // A sentence that lies wholly on other rows is theirs, even though the window reached it.
        if (collides_with_emitted_span(start, stop, spans) || gs_within_other_rows(s, piece, last) ||
            token_chunk_owned_by_nearby_visible_rows(piece, s.rows, self, start, stop))
            return;
        // The last row is left bound, right bound and absorbed row at once. Being absorbed, it is
        // exempt from the builder's test for text that repeats the end of the left row.
        if (auto span = build_span_from_chunk_with_max_seconds(piece, last, last.id, {last.id}, 8.0))
            spans.push_back(std::move(*span));
    });
}

void gs_repair_split_sentences(const GsScene& s, Spans& spans) {
    // Written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < s.rows.size(); ++i) {
        const Row& left = *s.rows[i];
        const Row& right = *s.rows[i + 1];
        if (!gs_usable_pair(left, right, spans)) continue;
        // The pair must read as one sentence cut in two, like "we went to the" and "shop today.":
        // the left row is open, and the right row closes it without beginning with a capital.
        if (ends_with_terminal_mark(left.text) || !ends_with_terminal_mark(right.text) ||
            first_letter_is_capital(right.text))
            continue;
        const double gap = right.start_time_seconds - left.end_time_seconds;
        const double both = right.end_time_seconds - left.start_time_seconds;
        // The rows may overlap by up to 0.25 s or lie up to 1 s apart; a longer pause speaks
        // against one sentence. Together they may last 12 s, the same limit as the repair range.
        if (!std::isfinite(gap) || gap < -0.25 || gap > 1.0 || !std::isfinite(both) || both > 12.0) continue;
        const auto range = gs_repair_range(s, left.start_time_seconds - 0.25, right.end_time_seconds + 0.25, 12.0);
        if (!range) continue;
        const auto window = gs_slice(s.tokens, *range);
        const auto chunk_words = token_words(window);
        // A copy, since the right row's words are appended and the scene's lists must stay as they
        // are.
        std::vector<std::string> pair_words = s.row_words[i];
        pair_words.insert(pair_words.end(), s.row_words[i + 1].begin(), s.row_words[i + 1].end());
        if (chunk_words.size() < 3 || pair_words.size() < 3 || !ends_with_terminal_mark(window.back().text)) continue;
        // The decode re-words the pair's sentence: two or more of its words differ, but most
        // of its characters are there in order.
        if (pair_words.size() - ordered_match_count(pair_words, chunk_words) < 2) continue;
        const auto pair_chars = normalized_chars(left.text + " " + right.text);
        const auto chunk_chars = normalized_chars(tokens_to_text(window));
        if (pair_chars.empty() || chunk_chars.empty()) continue;
        const std::size_t common = lcs_len_chars(pair_chars, chunk_chars);
        // With 40 characters in the pair, 38 in the decode and 33 in common, the shares are 0.83
        // and 0.87 and 7 characters differ, so the repair goes on. The first two tests keep out
        // other speech, the last one keeps out mere spelling differences.
        if (static_cast<double>(common) / static_cast<double>(pair_chars.size()) < 0.75 ||
            static_cast<double>(common) / static_cast<double>(chunk_chars.size()) < 0.85 ||
            pair_chars.size() - common <= 5)
            continue;

        const std::vector<std::int64_t> ids = {left.id, right.id};
        // Each sentence in the range names both rows as absorbed, so their deletion is later
        // judged against all of these spans together.
        gs_each_sentence(s.tokens, *range, [&](std::size_t first, std::size_t end) {
            const auto trimmed = trim_gap_range(s.tokens, first, end);
            if (!trimmed) return;
            const auto piece = gs_slice(s.tokens, *trimmed);
            const double start = piece.front().start, stop = token_effective_end(piece.back());
            if (collides_with_emitted_span(start, stop, spans) ||
                token_chunk_owned_by_nearby_visible_rows(piece, s.rows, ids, start, stop))
                return;
            if (auto span = build_span_from_chunk_with_max_seconds(piece, left, right.id, ids, 12.0))
                spans.push_back(std::move(*span));
        });
    }
}

// Emits one piece of decode after `left`, absorbing `right` if the piece carries its words. A
// piece that does not may still become a span, provided it stays clear of the right row.
void gs_push_absorbed(const GsScene& s, std::size_t first, std::size_t end, const Row& left, const Row& right,
                      Spans& spans) {
    const auto range = trim_gap_range(s.tokens, first, end);
    if (!range) return;
    const auto piece = gs_slice(s.tokens, *range);
    // Some token must end more than 0.25 s after the left row; otherwise the piece is just the
    // left row's own closing words, which the window includes because it starts 0.25 s early.
    if (std::none_of(piece.begin(), piece.end(), [&](const TokenTiming& t) {
            return token_effective_end(t) > left.end_time_seconds + kGsBoundSlackS;
        }))
        return;
    const double start = piece.front().start, stop = token_effective_end(piece.back());
    if (collides_with_emitted_span(start, stop, spans)) return;
    const auto right_words = text_words(right.text);
    const auto chunk_words = token_words(piece);
    const std::string text = tokens_to_text(piece);
    const bool covers =
        !right_words.empty() && !chunk_words.empty() && gs_carries_row(right_words, right.text, chunk_words, text);
    std::vector<std::int64_t> absorbed;
    if (covers) absorbed.push_back(right.id);
    else if (gs_row_overlaps(right, start, stop)) return;   // it would hide part of a row it cannot replace
    // The ownership test comes after `absorbed` is settled, because it takes that list into
    // account along with the rows.
    if (text_owned_by_nearby_visible_rows(text, s.rows, absorbed, start, stop)) return;
    if (auto span = build_span_from_chunk_with_max_seconds(piece, left, right.id, std::move(absorbed), 8.0))
        spans.push_back(std::move(*span));
}

// Handles a finished left row, a pause, and a right row that is only a scrap of a sentence. The
// decode must begin with the scrap's words and say more; its pieces then go through
// gs_push_absorbed.
void gs_repair_fragments(const GsScene& s, Spans& spans) {
    for (std::size_t i = 0; i + 1 < s.rows.size(); ++i) {
        const Row& left = *s.rows[i];
        const Row& right = *s.rows[i + 1];
        if (!gs_usable_pair(left, right, spans)) continue;
        if (!ends_with_terminal_mark(left.text)) continue;
        // A clean sentence of its own is no fragment.
        if (ends_with_terminal_mark(right.text) && first_letter_is_capital(right.text)) continue;
        const double gap = right.start_time_seconds - left.end_time_seconds;
        if (!std::isfinite(gap) || gap < kGsMinGapS || gap > kGsMaxGapS) continue;
        // Starts just before the left row's end, so lost words in the pause are included, and
        // reaches 6 s past the right row to find the end of its sentence.
        const auto range = gs_repair_range(s, left.end_time_seconds - 0.25, right.end_time_seconds + 6.0, 12.0);
        if (!range) continue;
        const auto window = gs_slice(s.tokens, *range);
        const auto chunk_words = token_words(window);
        const auto& right_words = s.row_words[i + 1];
        // At least four more words than the right row: a row of 4 words needs a decode of 8.
        if (right_words.empty() || chunk_words.size() <= right_words.size() + 3) continue;
        // The row's first five words, or all of them if it has fewer, must appear in order, which
        // ties the window to this row rather than to later speech.
        if (gs_prefix_hold(right_words, chunk_words) < std::min<std::size_t>(right_words.size(), 5)) continue;
        if (!gs_any_terminal(window)) continue;
        const std::size_t rest = gs_each_sentence(s.tokens, *range, [&](std::size_t first, std::size_t end) {
            gs_push_absorbed(s, first, end, left, right, spans);
        });
        if (rest < range->second) gs_push_absorbed(s, rest, range->second, left, right, spans);
    }
}

// ---- Uncovered runs ----------------------------------------------------------------------

std::vector<bool> gs_covered(const GsScene& s) {
    std::vector<bool> covered(s.tokens.size(), false);
    std::vector<std::string> norm(s.tokens.size());
    // Normalised once up front, since a token can lie on several overlapping rows.
    for (std::size_t k = 0; k < s.tokens.size(); ++k) norm[k] = normalized_text(s.tokens[k].text);
    std::vector<std::size_t> on_row;
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
        const auto& words = s.row_words[i];
        if (words.empty()) continue;
        const Row& r = *s.rows[i];
        s.indices_in(r.start_time_seconds - kGsRowSlackS, r.end_time_seconds + kGsRowSlackS, on_row);
        // The cursor moves past each match, so one word of the row covers one token at most. For
        // the row "no no" and the decode "no no no" the third token stays uncovered.
        std::size_t cursor = 0;
        std::optional<std::size_t> last_matched;
        for (std::size_t k : on_row) {
            if (norm[k].empty()) {
                // The row's closing mark, right after its last word.
                if (last_matched && *last_matched + 1 == k && cursor == words.size() &&
                    ends_with_terminal_mark(s.tokens[k].text))
                    covered[k] = true;
                continue;
            }
            // Row words the decode lacks are skipped once a later one matches. A token that
            // matches nothing leaves the cursor in place, so an extra decoded word does not upset
            // the rest of the row.
            for (std::size_t p = cursor; p < words.size(); ++p) {
                if (!words_match(words[p], norm[k])) continue;
                covered[k] = true;
                cursor = p + 1;
                last_matched = k;
                break;
            }
        }
    }
    return covered;
}

// Steps common to gap chunks and islands once their bounding rows are known: the range is new
// text in the gap, neither on a row nor owned by one nor a repeat of the span before.
void gs_push_unclaimed(const GsScene& s, std::span<const TokenTiming> piece, double start, double end, float mean,
                       BoundingRows bounds, Spans& spans) {
    // These spans replace no row, so the piece has to be free on all sides. The cheap time test
    // comes first, then the text comparisons.
    if (collides_with_emitted_span(start, end, spans)) return;
    std::string text = tokens_to_text(piece);
    if (text.empty()) return;
    if (gap_chunk_duplicates_left_row_suffix(piece, *bounds.first)) return;
    if (std::any_of(s.rows.begin(), s.rows.end(), [&](const Row* r) { return gs_row_overlaps(*r, start, end); }))
        return;
    if (token_chunk_owned_by_recent_prior_rows(piece, s.rows, {}, start) ||
        token_chunk_exactly_owned_by_recent_prior_row(piece, s.rows, {}, start) ||
        token_chunk_owned_by_nearby_visible_rows(piece, s.rows, {}, start, end) ||
        token_chunk_repeats_prior_unabsorbed_gap_claim(piece, spans))
        return;
    // The tokens are copied, so the span does not depend on the decode it came from. The text was
    // built before the tests and is moved in here.
    spans.push_back({.text = std::move(text),
                     .tokens = {piece.begin(), piece.end()},
                     .absorbed_row_ids = {},
                     .start = start,
                     .end = end,
                     .mean_prob = static_cast<double>(mean),
                     .left_row_id = bounds.first->id,
                     .right_row_id = bounds.second->id});
}

void gs_push_gap_chunk(const GsScene& s, std::size_t first, std::size_t end, Spans& spans) {
    const auto range = trim_gap_range(s.tokens, first, end);
    if (!range) return;
    const auto piece = gs_slice(s.tokens, *range);
    const auto quality = gap_range_quality(piece);
    if (!quality) return;
    // The cap is passed on so that the gap may be as wide as the sentence may be long: for a
    // confident sentence that is 16 s instead of 12 s.
    const auto bounds = bounding_rows_for_gap(s.rows, quality->start, quality->end, quality->cap_seconds);
    if (!bounds) return;
    gs_push_unclaimed(s, piece, quality->start, quality->end, quality->mean_prob, *bounds, spans);
}

// Divides an uncovered run into sentences and offers each one as a gap chunk. A sentence too short
// to stand alone stays joined to its neighbour.
void gs_push_gap_range(const GsScene& s, std::size_t first, std::size_t end, Spans& spans) {
    const auto range = trim_gap_range(s.tokens, first, end);
    if (!range) return;
    const auto [a, b] = *range;
    const auto content = [&](std::size_t from, std::size_t to) {
        return static_cast<std::size_t>(std::count_if(s.tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                                      s.tokens.begin() + static_cast<std::ptrdiff_t>(to),
                                                      [](const TokenTiming& t) { return has_content(t); }));
    };
    std::size_t c = a;
    for (std::size_t i = a; i < b; ++i) {
        if (!ends_with_terminal_mark(s.tokens[i].text) || i + 1 >= b) continue;
        if (content(c, i + 1) < 3 || content(i + 1, b) < 3) continue;
        // Split only where the next sentence begins a word of its own.
        const auto next = std::find_if(s.tokens.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                       s.tokens.begin() + static_cast<std::ptrdiff_t>(b),
                                       [](const TokenTiming& t) { return has_content(t); });
        // `next` can be dereferenced because the test above found at least 3 content tokens in
        // this stretch.
        if (!starts_with_space_punctuation_or_capital(next->text)) continue;
        gs_push_gap_chunk(s, c, i + 1, spans);
        c = i + 1;
    }
    // The last mark of the run is never a split point, so this call takes the final sentence, or
    // the whole run if nothing was split.
    gs_push_gap_chunk(s, c, b, spans);
}

// A second chance for a run that need not end in a terminal mark. In exchange it must have 5
// content tokens and higher probabilities than gap_range_quality asks for, and must end near the
// next row.
void gs_push_island(const GsScene& s, std::size_t first, std::size_t end, Spans& spans) {
    const auto range = trim_gap_range(s.tokens, first, end);
    if (!range) return;
    const auto piece = gs_slice(s.tokens, *range);
    const auto probs = gs_content_probs(piece);
    if (probs.count < 5) return;
    const double start = piece.front().start, stop = token_effective_end(piece.back());
    if (!starts_with_space_punctuation_or_capital(piece.front().text)) return;
    if (!std::isfinite(start) || !std::isfinite(stop) || !(stop > start)) return;
    if (stop - start < 0.75 || stop - start > 12.0) return;
    // Written as negated comparisons so that a NaN probability is refused as well.
    if (!(probs.first >= 0.72f) || !(probs.mean >= 0.88f)) return;
    const auto bounds = bounding_rows_for_coverage_island(s.rows, start, stop);
    if (!bounds) return;
    gs_push_unclaimed(s, piece, start, stop, probs.mean, *bounds, spans);
}

void gs_push_uncovered_runs(const GsScene& s, Spans& spans) {
    const auto covered = gs_covered(s);
    std::vector<TokenRange> runs;
    for (std::size_t k = 0; k < s.tokens.size();) {
        // A token without valid times ends a run just as a covered one does, so the runs hold only
        // tokens that have a place in time.
        const auto in_run = [&](std::size_t i) { return has_valid_times(s.tokens[i]) && !covered[i]; };
        if (!in_run(k)) {
            ++k;
            continue;
        }
        std::size_t end = k + 1;
        while (end < s.tokens.size() && in_run(end)) ++end;
        runs.emplace_back(k, end);
        k = end;
    }
    // All runs are tried as sentences before any is tried as an island. An island that overlaps a
    // sentence already pushed then collides and is dropped, so the stricter reading wins.
    for (const auto& [first, end] : runs) gs_push_gap_range(s, first, end, spans);
    for (const auto& [first, end] : runs) gs_push_island(s, first, end, spans);
}

}  // namespace

// ---- Primitives --------------------------------------------------------------------------

double token_effective_end(const TokenTiming& token) {
    // A missing or backward end falls back to the start, giving the token no length. The result is
    // still not finite if the start is not, so callers check that themselves.
    return std::isfinite(token.end) && token.end > token.start ? token.end : token.start;
}

// Drops tokens without content from both ends; nothing is returned if none is left. On success the
// first token has content, and gap_range_quality and the repairs rely on that for the start time.
std::optional<TokenRange> trim_gap_range(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end) {
    end = std::min(end, tokens.size());
    while (first < end && !has_content(tokens[first])) ++first;
    // Past this point tokens[first] has content, so the loop below stops there at the latest and
    // `end` cannot run below it.
    if (first >= end) return std::nullopt;
    // A closing '.', '?' or '!' stays with its sentence.
    while (!has_content(tokens[end - 1]) && !ends_with_terminal_mark(tokens[end - 1].text)) --end;
    return TokenRange{first, end};
}

// Decides whether a range can stand as a sentence of its own: enough content, a proper start and
// end, a plausible length and sufficient probabilities. An optional limit can allow more time.
std::optional<GapRangeQuality> gap_range_quality(std::span<const TokenTiming> range,
                                                 std::optional<double> limit_seconds) {
    const auto probs = gs_content_probs(range);
    // The count is tested first, so front() and back() are never reached on an empty range.
    if (probs.count < 3 || !ends_with_terminal_mark(range.back().text) || !starts_with_space_punctuation_or_capital(range.front().text))
        return std::nullopt;
    const double start = range.front().start;
    const double end = token_effective_end(range.back());
    // A long sentence is believed only when the recogniser was sure of it.
    const double cap = probs.mean >= 0.88f && probs.count > 7 ? 16.0 : 8.0;
    if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return std::nullopt;
    const double length = end - start;
    // The limit can only raise the cap, never lower it: a limit of 12 with a cap of 8 allows 12 s,
    // while a limit of 8 with a cap of 16 still allows 16 s.
    if (length < 0.75 || length > (limit_seconds ? std::max(*limit_seconds, cap) : cap)) return std::nullopt;
    // The first word has a lower bar (0.65) than the average (0.75), but one weak first word is
    // enough to refuse the range. NaN fails both tests.
    if (!(probs.first >= 0.65f) || !(probs.mean >= 0.75f)) return std::nullopt;
    return GapRangeQuality{.start = start, .end = end, .mean_prob = probs.mean, .cap_seconds = cap};
}

std::optional<FullDecodeGapSpan> build_span_from_chunk_with_max_seconds(std::span<const TokenTiming> tokens,
                                                                        const db::TranscriptSegment& left,
                                                                        std::int64_t right_row_id,
                                                                        std::vector<std::int64_t> absorbed,
                                                                        double max_seconds) {
    // Works on a copy because the lattice step changes the tokens in place, and callers go on
    // using the scene's. Quality is measured again afterwards, as times and tokens may differ from
    // what the caller saw.
    std::vector<TokenTiming> copy(tokens.begin(), tokens.end());
    normalize_decoded_token_lattice(copy);
    if (copy.empty()) return std::nullopt;
    const auto quality = gap_range_quality(copy, max_seconds);
    if (!quality) return std::nullopt;
    std::string text = tokens_to_text(copy);
    if (text.empty()) return std::nullopt;
    // Repeating the end of the left row is a fault only if that row stays. An absorbed left row is
    // replaced, so its words are expected here.
    if (!gs_contains(absorbed, left.id) && gap_chunk_duplicates_left_row_suffix(copy, left)) return std::nullopt;
    return FullDecodeGapSpan{.text = std::move(text),
                             .tokens = std::move(copy),
                             .absorbed_row_ids = std::move(absorbed),
                             .start = quality->start,
                             .end = quality->end,
                             .mean_prob = static_cast<double>(quality->mean_prob),
                             .left_row_id = left.id,
                             .right_row_id = right_row_id};
}

// True when the piece just says the left row's last words again. For a row ending in "so we can go
// home", the piece "we can go home" is such a repeat if it starts between 0.25 s before and 8 s
// after the row's end.
bool gap_chunk_duplicates_left_row_suffix(std::span<const TokenTiming> tokens, const db::TranscriptSegment& left) {
    if (tokens.empty()) return false;
    const double after = tokens.front().start - left.end_time_seconds;
    if (!std::isfinite(after) || after < -0.25 || after > 8.0) return false;
    const auto chunk = token_words(tokens);
    // Short phrases are often repeated for real, so fewer than four words prove nothing.
    if (chunk.size() < 4) return false;
    const auto row = text_words(left.text);
    // Also keeps the iterator below from going in front of the row's first word.
    if (row.size() < chunk.size()) return false;
    return std::equal(chunk.begin(), chunk.end(), row.end() - static_cast<std::ptrdiff_t>(chunk.size()), words_match);
}

// Finds the neighbouring rows whose pause contains [start, end]. If the left row ends at 10 and
// the right one starts at 14, the range must start at 9.75 or later and end by 14.25. The left row
// must have finished its sentence. The pointers refer to the caller's rows.
std::optional<BoundingRows> bounding_rows_for_gap(RowRefs rows, double start, double end, double gap_limit_s) {
    const double widest = std::max(gap_limit_s, kGsMaxGapS);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const Row& left = *rows[i];
        const Row& right = *rows[i + 1];
        if (!gs_system_row(left) || !gs_system_row(right) || !gs_speaker_compatible(left, right)) continue;
        const double gap = right.start_time_seconds - left.end_time_seconds;
        if (!std::isfinite(gap) || gap < kGsMinGapS || gap > widest || !ends_with_terminal_mark(left.text)) continue;
        if (end <= right.start_time_seconds + kGsBoundSlackS && start >= left.end_time_seconds - kGsBoundSlackS)
            return BoundingRows{&left, &right};
    }
    return std::nullopt;
}

// Unlike bounding_rows_for_gap, this lets the left row end in mid-sentence, since an island may be
// its continuation. If the right row starts at 20, the island must end between 17.5 and 20.25.
std::optional<BoundingRows> bounding_rows_for_coverage_island(RowRefs rows, double start, double end) {
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const Row& left = *rows[i];
        const Row& right = *rows[i + 1];
        if (!gs_system_row(left) || !gs_system_row(right) || !gs_speaker_compatible(left, right)) continue;
        if (!(start >= left.end_time_seconds - kGsBoundSlackS)) continue;
        const double gap = right.start_time_seconds - left.end_time_seconds;
        if (!std::isfinite(gap) || gap < kGsMinGapS || gap > kGsMaxGapS) continue;
        // It ends close before the right row: an island far ahead of it belongs to no gap.
        if (end >= right.start_time_seconds - 2.5 && end <= right.start_time_seconds + kGsBoundSlackS)
            return BoundingRows{&left, &right};
    }
    return std::nullopt;
}

bool collides_with_emitted_span(double start, double end, std::span<const FullDecodeGapSpan> spans) {
    // Ranges that merely touch do not collide: a span ending at 12.0 leaves room for one starting
    // at 12.0.
    return std::any_of(spans.begin(), spans.end(),
                       [&](const FullDecodeGapSpan& s) { return start < s.end && end > s.start; });
}

// Tries three proofs from strong to weak: all words in order, the characters as one run, then
// nearly all of both. The second helps where the two texts divide the same characters into words
// differently.
bool row_delete_is_lossless_from_words_and_text(std::string_view row_text, std::span<const std::string> cover_words,
                                                std::string_view cover_text) {
    const auto row_words = text_words(row_text);
    // A row without words can never be proved covered, so the answer is no and the row stays.
    if (row_words.empty() || cover_words.empty()) return false;
    const std::size_t m = ordered_match_count(row_words, cover_words);
    if (m == row_words.size()) return true;
    const auto a = normalized_chars(row_text);
    const auto b = normalized_chars(cover_text);
    if (a.empty() || b.empty()) return false;
    if (b.find(a) != std::u32string::npos) return true;
    // One missing word is forgiven only in rows of five or more, and the characters must agree
    // too. With 5 of 6 words, 24 of 27 characters in order (0.89) pass and 22 of 27 (0.81) do not.
    return row_words.size() >= 5 && m + 1 >= row_words.size() &&
           static_cast<double>(lcs_len_chars(a, b)) / static_cast<double>(a.size()) >= 0.86;
}

// Judges the row against all spans that absorb it, joined in list order, so a row divided over
// several sentences can pass even if no single span holds it. If no span names the row, the word
// list stays empty and the answer is no.
bool absorbed_row_delete_is_lossless(const db::TranscriptSegment& row, std::span<const FullDecodeGapSpan> spans) {
    std::vector<std::string> words;
    std::string text;
    for (const auto& span : spans) {
        if (!gs_contains(span.absorbed_row_ids, row.id)) continue;
        auto w = token_words(span.tokens);
        words.insert(words.end(), std::make_move_iterator(w.begin()), std::make_move_iterator(w.end()));
        for (const auto& t : span.tokens) text += t.text;
    }
    return row_delete_is_lossless_from_words_and_text(row.text, words, text);
}

// ---- The builder -------------------------------------------------------------------------

bool chunk_absorb_candidate_for_row(std::int64_t row_id, const DecodedTerminalChunk& chunk) {
    return gs_contains(chunk.overlapping_row_ids, row_id) || gs_contains(chunk.adjacent_row_ids, row_id);
}

// Keeps system rows with a real duration and sorts them by start. The passes depend on this order
// for neighbouring pairs and early loop exits. The pointers refer into `rows`, which must outlive
// the result.
std::vector<const db::TranscriptSegment*> gap_span_visible_rows(std::span<const db::TranscriptSegment> rows) {
    std::vector<const Row*> out;
    for (const auto& r : rows)
        if (gs_system_row(r) && std::isfinite(r.start_time_seconds) && std::isfinite(r.end_time_seconds) &&
            r.end_time_seconds > r.start_time_seconds)
            out.push_back(&r);
    // The id settles equal starts, so the order does not depend on how the rows came in. Start
    // times are finite by now, which the comparison needs to be consistent.
    std::stable_sort(out.begin(), out.end(), [](const Row* a, const Row* b) {
        if (a->start_time_seconds != b->start_time_seconds) return a->start_time_seconds < b->start_time_seconds;
        return a->id < b->id;
    });
    return out;
}

std::vector<DecodedTerminalChunk> decoded_terminal_chunks(std::span<const TokenTiming> tokens, RowRefs visible) {
    return gs_terminal_chunks(GsScene(tokens, visible));
}

std::vector<std::int64_t> spread_row_ids(RowRefs visible, std::span<const DecodedTerminalChunk> chunks) {
    // Needs no tokens: the chunks carry their own words and text, and the scene only supplies the
    // rows' words.
    return gs_spread_rows(GsScene({}, visible), chunks);
}

void emit_terminal_chunk_spans(std::span<const TokenTiming> tokens, RowRefs visible,
                               std::span<const DecodedTerminalChunk> chunks, std::span<const std::int64_t> spread,
                               std::vector<FullDecodeGapSpan>& spans) {
    // The chunks hold positions in `tokens`, so this must be the same list they were made from.
    gs_emit_chunks(GsScene(tokens, visible), chunks, spread, spans);
}

void repair_last_row_tail(std::span<const TokenTiming> tokens, RowRefs visible, std::vector<FullDecodeGapSpan>& spans) {
    gs_repair_last_row_tail(GsScene(tokens, visible), spans);
}

void repair_split_sentence_rows(std::span<const TokenTiming> tokens, RowRefs visible,
                                std::vector<FullDecodeGapSpan>& spans) {
    gs_repair_split_sentences(GsScene(tokens, visible), spans);
}

void repair_fragment_rows(std::span<const TokenTiming> tokens, RowRefs visible, std::vector<FullDecodeGapSpan>& spans) {
    gs_repair_fragments(GsScene(tokens, visible), spans);
}

void push_absorbed_decoded_chunk(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end,
                                 const db::TranscriptSegment& left, const db::TranscriptSegment& right,
                                 RowRefs visible, std::vector<FullDecodeGapSpan>& spans) {
    gs_push_absorbed(GsScene(tokens, visible), first, end, left, right, spans);
}

std::vector<bool> covered_decoded_tokens(std::span<const TokenTiming> tokens, RowRefs visible) {
    return gs_covered(GsScene(tokens, visible));
}

void push_uncovered_decode_runs(std::span<const TokenTiming> tokens, RowRefs visible,
                                std::vector<FullDecodeGapSpan>& spans) {
    gs_push_uncovered_runs(GsScene(tokens, visible), spans);
}

void push_gap_range(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end, RowRefs visible,
                    std::vector<FullDecodeGapSpan>& spans) {
    gs_push_gap_range(GsScene(tokens, visible), first, end, spans);
}

void push_gap_chunk(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end, RowRefs visible,
                    std::vector<FullDecodeGapSpan>& spans) {
    gs_push_gap_chunk(GsScene(tokens, visible), first, end, spans);
}

void push_high_confidence_coverage_island(std::span<const TokenTiming> tokens, std::size_t first, std::size_t end,
                                          RowRefs visible, std::vector<FullDecodeGapSpan>& spans) {
    gs_push_island(GsScene(tokens, visible), first, end, spans);
}

// Drops a span as soon as one of its absorbed rows is unknown or may not be deleted; spans that
// absorb nothing pass untouched. Marking comes before moving, because the authority reads the full
// list and must not meet spans that have been moved from.
void keep_authorized_gap_spans(RowRefs visible, std::vector<FullDecodeGapSpan>& spans) {
    // Every decision reads the whole list as emitted.
    std::vector<bool> keep(spans.size(), true);
    for (std::size_t i = 0; i < spans.size(); ++i)
        for (std::int64_t id : spans[i].absorbed_row_ids) {
            const auto row = std::find_if(visible.begin(), visible.end(), [&](const Row* r) { return r->id == id; });
            if (row == visible.end() || !absorbed_row_delete_is_authorized_for_refs(**row, visible, spans)) {
                keep[i] = false;
                break;
            }
        }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (keep[i]) {
            // The survivors close up in their old order. The test avoids moving a span onto
            // itself.
            if (kept != i) spans[kept] = std::move(spans[i]);
            ++kept;
        }
    // Cuts off the tail, which holds only dropped or moved-from spans.
    spans.resize(kept);
}

std::vector<FullDecodeGapSpan> build_full_decode_gap_spans(std::span<const db::TranscriptSegment> rows,
                                                           std::span<const Segment> segments) {
    // A span needs a row on either side to bound it, so fewer than two rows give nothing. The
    // count is taken again after filtering, since rows may drop out there.
    if (rows.size() < 2) return {};
    const auto tokens = full_decode_tokens(segments);
    if (tokens.empty()) return {};
    const auto visible = gap_span_visible_rows(rows);
    if (visible.size() < 2) return {};
    // Borrows `tokens` and `visible`, so both have to stay unchanged until the last pass is done.
    const GsScene scene(tokens, visible);
    Spans spans;
    // Whole sentences go first because they can absorb rows; the split and fragment repairs then
    // leave those rows alone.
    if (const auto chunks = gs_terminal_chunks(scene); !chunks.empty())
        gs_emit_chunks(scene, chunks, gs_spread_rows(scene, chunks), spans);
    gs_repair_last_row_tail(scene, spans);
    gs_repair_split_sentences(scene, spans);
    gs_repair_fragments(scene, spans);
    // Coverage is measured against the rows, not the spans, so speech that an earlier pass took up
    // appears here again and is turned away by the collision test.
    gs_push_uncovered_runs(scene, spans);
    // Has to come last: a row may be covered by spans from different passes, and the decision
    // needs all of them.
    keep_authorized_gap_spans(visible, spans);
    return spans;
}

}  // namespace qv::transcription
