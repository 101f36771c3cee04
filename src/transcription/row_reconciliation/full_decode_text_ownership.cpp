/*
 * Judges whether the words of a decoded piece already stand in transcript rows. Texts are reduced
 * to content words and normalised characters, then compared in two ways: words matched in order,
 * and one unbroken run of shared characters, which still works where the words are split
 * differently. One group of tests looks at system-lane rows around a time window, singly and then
 * joined with close followers; the other looks at rows of either lane that ended about when a
 * chunk starts. The functions keep no state between calls.
 */
#include "transcription/row_reconciliation/full_decode_text_ownership.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/code_points.h"
#include "db/segments.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"

namespace qv::transcription {
namespace {

bool ownership_excluded(std::span<const std::int64_t> excluded, std::int64_t id) {
    return std::find(excluded.begin(), excluded.end(), id) != excluded.end();
}

// Longest common substring of two character sequences, two rows of counters.
std::size_t ownership_longest_common_run(std::u32string_view a, std::u32string_view b) {
    std::vector<std::uint32_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    std::uint32_t best = 0;
    for (char32_t x : a) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The counter is the length of the run ending at both characters, so a mismatch resets
            // it to 0. Column 0 stays 0 in both rows, which lets j - 1 be read without a special
            // case.
            cur[j] = x == b[j - 1] ? prev[j - 1] + 1 : 0;
            best = std::max(best, cur[j]);
        }
        std::swap(prev, cur);
    }
    return best;
}

// A text's content words and normalised characters, made once per row.
struct OwnerText {
    std::vector<std::string> words;
    std::u32string chars;

    explicit OwnerText(std::string_view text) : words(text_words(text)), chars(normalized_chars(text)) {}
    // The two texts joined by a space: a word never spans the space.
    void append(const OwnerText& next) {
        words.insert(words.end(), next.words.begin(), next.words.end());
        chars += next.chars;
    }
};

// The word test needs 6 matches and 80% of the candidate: 8 of 10 words pass, 7 of 10 do not.
// Checking m >= 6 first also keeps an empty candidate from reaching the division.
bool ownership_owns(std::u32string_view candidate_chars, std::span<const std::string> candidate_words,
                    const OwnerText& owner) {
    if (owner.words.size() < 6) return false;
    const std::size_t m = ordered_match_count(candidate_words, owner.words);
    if (m >= 6 && static_cast<double>(m) / static_cast<double>(candidate_words.size()) >= 0.8) return true;
    // The owner may lack one or two leading words of the candidate.
    for (std::size_t k = 1; k <= 2 && k <= candidate_words.size(); ++k) {
        // With 8 words whose first two are missing from the owner, 6 of 8 fails above and 6 of 7
        // (0.857) just misses 0.86, but dropping both gives 6 of 6.
        const auto rest = candidate_words.subspan(k);
        if (rest.size() < 6) continue;
        const std::size_t r = ordered_match_count(rest, owner.words);
        if (r >= 6 && static_cast<double>(r) / static_cast<double>(rest.size()) >= 0.86) return true;
    }
    // The last resort ignores word borders, so "note book" and "notebook" agree here although
    // their words do not.
    return normalized_chars_share_run(candidate_chars, owner.chars, 0.78, 24);
}

bool ownership_row_times_valid(const db::TranscriptSegment& row) {
    return std::isfinite(row.start_time_seconds) && std::isfinite(row.end_time_seconds) &&
           row.end_time_seconds > row.start_time_seconds;
}

// Rows of either lane, not excluded, that end between t - 6 s and t + 0.25 s.
std::vector<const db::TranscriptSegment*> ownership_recent_prior_rows(RowRefs rows,
                                                                      std::span<const std::int64_t> excluded,
                                                                      double t) {
    std::vector<const db::TranscriptSegment*> out;
    for (const auto* row : rows) {
        if (ownership_excluded(excluded, row->id) || !std::isfinite(row->end_time_seconds)) continue;
        const double before = t - row->end_time_seconds;
        if (std::isfinite(before) && before >= -0.25 && before <= 6.0) out.push_back(row);
    }
    return out;
}

}  // namespace

// Equal words match, and so does a prefix of at least 4 bytes: "meet" matches "meeting", "the"
// does not match "then". The relation is not transitive, since "meeting" and "meets" both match
// "meet" but not each other.
bool words_match(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const std::string_view shorter = a.size() < b.size() ? a : b;
    const std::string_view longer = a.size() < b.size() ? b : a;
    return shorter.size() >= 4 && shorter.size() < longer.size() && longer.starts_with(shorter);
}

// Greedy: each word of a takes its first match in b after the previous one, and a word without a
// match leaves the cursor in place. The count can fall short of the best alignment: x y z against
// y z x gives 1, because x uses up b, where y z would give 2.
std::size_t ordered_match_count(std::span<const std::string> a, std::span<const std::string> b) {
    std::size_t cursor = 0, count = 0;
    for (std::size_t i = 0; i < a.size() && cursor < b.size(); ++i) {
        for (std::size_t p = cursor; p < b.size(); ++p) {
            if (!words_match(a[i], b[p])) continue;
            ++count;
            cursor = p + 1;
            break;
        }
    }
    return count;
}

std::u32string normalized_chars(std::string_view text) { return code_points(normalized_text(text)); }

// The ratio is measured against the first text, so the argument order matters: "abcd" with
// "bcdefg" gives a run of 3 and 0.75, the reverse 0.5.
std::pair<std::size_t, double> normalized_char_match(std::string_view a, std::string_view b) {
    const std::u32string x = normalized_chars(a);
    const std::u32string y = normalized_chars(b);
    if (x.empty() || y.empty()) return {0, 0.0};
    const std::size_t run = ownership_longest_common_run(x, y);
    return {run, static_cast<double>(run) / static_cast<double>(x.size())};
}

// Counts characters shared in order with gaps allowed, unlike the unbroken run above: "abcd" and
// "abxd" give 3, not 2. After the final swap the finished row is in prev.
std::size_t lcs_len_chars(std::u32string_view a, std::u32string_view b) {
    if (a.empty() || b.empty()) return 0;
    std::vector<std::uint32_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (char32_t x : a) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = x == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// A word spread over two tokens yields two entries here, while text_words on the joined text
// yields one, so word limits applied to this list count pieces.
std::vector<std::string> token_words(std::span<const TokenTiming> tokens) {
    std::vector<std::string> words;
    for (auto& w : token_content_words(tokens)) words.push_back(std::move(w.text));
    return words;
}

// The shortest run that passes is L; a longer shared run holds one of L characters, so it
// suffices to look for each of a's L-character pieces in b, without the quadratic table.
bool normalized_chars_share_run(std::u32string_view a, std::u32string_view b, double min_ratio, std::size_t min_run) {
    if (a.empty() || b.empty()) return false;
    const auto n = static_cast<double>(a.size());
    // Rounding in the product can put the ceiling one off, so the two loops settle on the smallest
    // length whose own quotient reaches min_ratio. For 40 characters and 0.78, 31.2 becomes 32.
    auto shortest = static_cast<std::size_t>(std::ceil(min_ratio * n));
    while (shortest > 0 && static_cast<double>(shortest - 1) / n >= min_ratio) --shortest;
    while (static_cast<double>(shortest) / n < min_ratio) ++shortest;
    // For short texts min_run takes over: 20 characters with a minimum of 24 can never pass, even
    // when both texts are identical.
    const std::size_t need = std::max(shortest, min_run);
    if (need > a.size() || need > b.size()) return false;
    for (std::size_t i = 0; i + need <= a.size(); ++i)
        if (b.find(a.substr(i, need)) != std::u32string_view::npos) return true;
    return false;
}

// The words and the text must describe the same candidate, because the word test reads only the
// former and the character test only the latter.
bool owner_text_owns_candidate_text(std::string_view candidate_text, std::span<const std::string> candidate_words,
                                    std::string_view owner_text) {
    return ownership_owns(normalized_chars(candidate_text), candidate_words, OwnerText(owner_text));
}

bool text_owned_by_nearby_visible_rows(std::string_view candidate_text, RowRefs rows,
                                       std::span<const std::int64_t> excluded, double start, double end) {
    const auto words = text_words(candidate_text);
    if (words.size() < 6) return false;
    if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return false;
    std::vector<const db::TranscriptSegment*> nearby;
    for (const auto* row : rows) {
        // For a window from 100 to 105 s, the rows kept start no later than 117 s and end no
        // earlier than 88 s.
        if (!ownership_row_times_valid(*row) || ownership_excluded(excluded, row->id)) continue;
        // Overlapping, or at most 12 s after the window's end or before its start.
        if (!(row->start_time_seconds - end <= 12.0) || !(start - row->end_time_seconds <= 12.0)) continue;
        if (db::normalize_audio_source(row->audio_source) != db::kSystemLane) continue;
        nearby.push_back(row);
    }
    // The joining step below takes list neighbours as successive in time, so it depends on this
    // order.
    std::stable_sort(nearby.begin(), nearby.end(), [](const auto* a, const auto* b) {
        if (a->start_time_seconds != b->start_time_seconds) return a->start_time_seconds < b->start_time_seconds;
        return a->id < b->id;
    });
    const std::u32string chars = normalized_chars(candidate_text);
    // Entry i belongs to nearby[i]; the joining step reuses these texts by that index.
    std::vector<OwnerText> owners;
    owners.reserve(nearby.size());
    for (const auto* row : nearby) {
        owners.emplace_back(row->text);
        if (ownership_owns(chars, words, owners.back())) return true;
    }
    if (nearby.size() < 2) return false;

    // Two or three rows that follow each other closely may carry the words together.
    constexpr double kMaxJoinGapS = 2.5;
    // Longer lets rows far apart own a decoded piece together by chance, so real new words are
    // dropped as already there; shorter lets a split sentence's words in twice.
    constexpr double kMaxJoinedSpanS = 18.0;
    for (std::size_t i = 0; i < nearby.size(); ++i) {
        const auto& first = *nearby[i];
        double lo = first.start_time_seconds, hi = first.end_time_seconds;
        if (hi - lo > kMaxJoinedSpanS) continue;
        OwnerText joined = owners[i];
        // Rows at 10-14, 15-19 and 23-27 s: the first two join (gap 1 s, span 9 s), then the 4 s
        // gap stops the chain. It breaks rather than skips, so a joined text never leaps over a
        // row.
        for (std::size_t k = i + 1; k < nearby.size() && k <= i + 2; ++k) {
            const auto& next = *nearby[k];
            const double gap = next.start_time_seconds - hi;
            const double span = std::max(hi, next.end_time_seconds) - std::min(lo, next.start_time_seconds);
            if (!std::isfinite(gap) || gap > kMaxJoinGapS || span > kMaxJoinedSpanS) break;
            lo = std::min(lo, next.start_time_seconds);
            hi = std::max(hi, next.end_time_seconds);
            joined.append(owners[k]);
            if (ownership_owns(chars, words, joined)) return true;
        }
    }
    return false;
}

// Rendering the tokens to text first makes split pieces whole words again before the six-word
// minimum is applied.
bool token_chunk_owned_by_nearby_visible_rows(std::span<const TokenTiming> tokens, RowRefs rows,
                                              std::span<const std::int64_t> excluded, double start, double end) {
    return text_owned_by_nearby_visible_rows(tokens_to_text(tokens), rows, excluded, start, end);
}

bool token_chunk_owned_by_recent_prior_rows(std::span<const TokenTiming> tokens, RowRefs rows,
                                            std::span<const std::int64_t> excluded, double chunk_start) {
    const auto chunk = token_words(tokens);
    if (chunk.size() < 3) return false;
    const auto prior = ownership_recent_prior_rows(rows, excluded, chunk_start);
    if (prior.empty()) return false;
    std::vector<std::string> prior_words;
    std::string joined;
    for (const auto* row : prior) {
        for (auto& w : text_words(row->text)) prior_words.push_back(std::move(w));
        if (!joined.empty()) joined += ' ';
        joined += row->text;
    }
    // Every word of the chunk must be found in order, though the matches may be scattered over
    // several prior rows; a single miss leaves the decision to the character run.
    if (ordered_match_count(chunk, prior_words) == chunk.size()) return true;
    // Normalising removes the joining spaces, so the run may cross from one row into the next. A
    // chunk of 30 characters needs 28 of them unbroken.
    return normalized_chars_share_run(normalized_chars(tokens_to_text(tokens)), normalized_chars(joined), 0.92, 12);
}

// Stricter than the test above: one row alone must have the same number of words, matching
// position by position. A word split over two tokens therefore makes the counts differ and the
// answer false.
bool token_chunk_exactly_owned_by_recent_prior_row(std::span<const TokenTiming> tokens, RowRefs rows,
                                                   std::span<const std::int64_t> excluded, double chunk_start) {
    const auto chunk = token_words(tokens);
    if (chunk.size() < 3) return false;
    for (const auto* row : ownership_recent_prior_rows(rows, excluded, chunk_start)) {
        const auto words = text_words(row->text);
        if (words.size() == chunk.size() && std::equal(chunk.begin(), chunk.end(), words.begin(), words_match))
            return true;
    }
    return false;
}

}  // namespace qv::transcription
