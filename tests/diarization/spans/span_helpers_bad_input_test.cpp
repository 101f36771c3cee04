// Bad input through every span helper: token lists without words, odd characters and broken
// times. Each helper answers none, false, zero or empty (or an index inside the row), never
// reads out of range; run under the sanitizer preset to see the reads.
#include <cmath>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "diarization/spans/mid_segment_split.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "span_tokens.h"

namespace qv::diarization {
namespace span_helpers_bad_input_test {

using span_test::kInf;
using span_test::Segment;
using span_test::TokenTiming;
using span_test::kNaN;
using span_test::run;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;
namespace sbt = span_boundary_tokens;
namespace atom = speaker_span_atomizer;

// The largest index there is: adding one to it wraps to zero, so a bounds test of the form i + 1 <
// n would let it through.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// The name becomes part of the generated test name, so within one suite it must be unique and hold
// only letters, digits and underscores.
struct BadCase {
    const char* name;
    Tokens tokens;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes instead of its name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Lists with no word character in them.
class WordlessTokens : public ::testing::TestWithParam<BadCase> {};

TEST_P(WordlessTokens, GiveNoWordsNoCutsAndNoPredicates) {
    const Tokens& t = GetParam().tokens;
    const std::size_t n = t.size();
    // Words are counted over the token list and again over the joined text, because joining could
    // bring together pieces that are harmless apart.
    EXPECT_EQ(sbt::lexical_word_count(t), 0u);
    EXPECT_EQ(sbt::lexical_word_count(sbt::reconstruct_text(t)), 0u);
    EXPECT_TRUE(atom::token_alignment_words(t).empty());
    EXPECT_TRUE(atom::previous_tail_norms(t, 4).empty());
    EXPECT_EQ(atom::trailing_phrase_word_count_after_last_interior_terminal(t), 0u);
    // 0 and n are the row's ends, where a cut would leave one side empty; the other two lie past
    // the end. For the empty list 0 and n coincide and n + 1 is 1.
    for (std::size_t i : {std::size_t{0}, n, n + 1, kHuge}) {
        EXPECT_EQ(sbt::normalize_split_index(t, i), std::nullopt) << i;
        // An unlimited radius and time shift switch off both search limits, so the refusal has to
        // come from the index itself. Such a radius also overflows if it is simply added to an
        // index.
        EXPECT_EQ(sbt::snap_split_index_to_structural_anchor(t, i, kHuge, kInf), std::nullopt) << i;
    }
    // Inside the row a helper may decline or move the cut, but a returned index must leave a token
    // on both sides: for three tokens only 1 or 2 will do. Lists of fewer than two tokens skip
    // this loop.
    for (std::size_t i = 1; i < n; ++i) {
        auto k = sbt::normalize_split_index(t, i);
        EXPECT_TRUE(!k || (*k >= 1 && *k < n)) << i;
        auto s = sbt::snap_split_index_to_structural_anchor(t, i, kHuge, kInf);
        EXPECT_TRUE(!s || (*s >= 1 && *s < n)) << i;
    }
    // row_of takes the tokens by value, so the shared parameter stays unchanged; for the empty
    // list it leaves the row's times at their defaults.
    Segment child = span_test::row_of(t);
    EXPECT_TRUE(sbt::is_unstable_span_child(child));
    if (auto stripped = sbt::strip_leading_orphan_punctuation(child)) {
        ASSERT_FALSE(stripped->tokens.empty());
        // A stripped row must start where its first kept token starts. NaN never equals itself, so
        // the case where both are NaN is accepted separately.
        double start = stripped->start_time_seconds, first = stripped->tokens.front().start;
        EXPECT_TRUE(start == first || (std::isnan(start) && std::isnan(first)));
    }

    // The list is deliberately unordered and mixes values that have no order, lie at no finite
    // place, or are ordinary times. With n = 0 the check below can't hold for any x, so an empty
    // row must give no cuts at all.
    const std::vector<double> times{kNaN, kInf, -kInf, 0.0, 1.0};
    // The braces form an initializer list, so both helpers must return the same type; its elements
    // stay alive until the loop ends.
    for (auto cuts : {mid_segment_split::boundaries_to_split_indices(t, times, 0),
                      mid_segment_split::significant_gap_split_indices(t, 0, 0.0)})
        for (std::size_t x : cuts) EXPECT_TRUE(x >= 1 && x < n) << x;
    // Both ends, an index far outside, and a repeated 1 that is also out of order. For a
    // three-token list only the 1 names a cut inside the row, and it may count once.
    const std::vector<std::size_t> splits{0, n, kHuge, 1, 1};
    std::size_t covered = 0;
    for (const auto& child_arrays : mid_segment_split::split_child_arrays(t, {}, {}, {}, splits)) {
        EXPECT_FALSE(child_arrays.tokens.empty());
        covered += child_arrays.tokens.size();
    }
    // The children must share out the tokens with none lost or repeated: three tokens cut at 1
    // give 1 + 2 = 3. For the empty list the sum must be 0, and since no child may be empty, there
    // must be no children.
    EXPECT_EQ(covered, n);

    EXPECT_FALSE(atom::complete_short_terminal_unit_without_interior(t));
    EXPECT_FALSE(atom::has_complete_terminal_tail_after_interior_terminal(t));
    EXPECT_FALSE(atom::has_strong_long_terminal_tail_after_interior_terminal(t));
    EXPECT_FALSE(atom::first_terminal_unit_is_short_exchange(t));
    EXPECT_FALSE(atom::compact_supported_turn_slice(t, kHuge));
    EXPECT_FALSE(atom::next_starts_initialism_unit(t));
    // The same wordless list serves as both neighbours from here on, so neither side offers a word
    // to continue from or to.
    EXPECT_FALSE(atom::joined_boundary_is_initialism_or_extension_continuation(t, t));
    EXPECT_FALSE(atom::nonterminal_terminal_completion_continuation(t, t));
    EXPECT_FALSE(atom::current_terminal_period_is_cotimed_continuation(t, t));
    EXPECT_FALSE(atom::unfinished_continuation_crosses_materialized_boundary(t, t, 9, 1.0));
    for (std::size_t p : {std::size_t{0}, std::size_t{1}, n, kHuge})
        EXPECT_FALSE(atom::weak_partial_prefix_crosses_short_current_boundary(t, t, p, 1));
    EXPECT_FALSE(atom::compact_turn_between_long_spans_should_stay_separate(t, t, t));
    EXPECT_FALSE(atom::current_ends_with_unstable_tail_before_uppercase_continuation(t, " The", 9, 0.0));
    EXPECT_EQ(atom::live_continuation_low_confidence_prefix_split_index(t), std::nullopt);
    // With nothing to adjust, the index comes back as given, even when it is out of range: kHuge
    // returns kHuge. A caller can't rely on these two to clamp.
    for (std::size_t s : {std::size_t{0}, std::size_t{1}, n, kHuge}) {
        EXPECT_EQ(atom::adjust_partial_prefix_split_index_for_leading_numeric_unit(t, s), s);
        EXPECT_EQ(atom::adjust_partial_prefix_split_index_for_weak_trailing_new_unit(t, s), s);
    }
    // Indices at or past the end of the list, with a stand-in token.
    const TokenTiming probe = tok("x", 0.0, 0.1);
    for (std::size_t i : {n, n + 1, kHuge}) {
        EXPECT_FALSE(atom::is_single_letter_initialism_boundary(t, i, probe, 2)) << i;
        EXPECT_FALSE(atom::should_insert_repair_join_space(t, i, probe, 2, "built", "x")) << i;
    }
    // Most of these lists have ordinary finite times from run(), so the missing bounds follow from
    // the lack of words, not from the times.
    EXPECT_EQ(atom::lexical_token_time_bounds(t), std::nullopt);
    (void)atom::reconstruct_text_from_tokens(t);
}

INSTANTIATE_TEST_SUITE_P(
    SpanHelpers, WordlessTokens,
    ::testing::Values(BadCase{"empty", {}}, BadCase{"blank", run({" ", "", "\u00a0"})},
                      BadCase{"curly_quotes", run({"\u2019", "\u2018", " \u2019\u2019"})},
                      BadCase{"full_width_punctuation", run({"\uff0c", "\uff01", "\uff1f", "\u3002"})},
                      BadCase{"combining_marks", run({"\u0301", " \u0308\u0301", "\u20dd"})},
                      BadCase{"invalid_utf8", run({"\xFF", " \xC3", "\xE2\x80"})},
                      BadCase{"nan_times", {tok(",", kNaN, kNaN), tok(" ", kNaN, kNaN), tok("?", kNaN, kNaN)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Words whose times are broken: no bounds, no pauses, no anchored cut, no timed predicate.
class BrokenTimes : public ::testing::TestWithParam<BadCase> {};

TEST_P(BrokenTimes, GiveNoTimesAndNoTimedDecisions) {
    const Tokens& t = GetParam().tokens;
    const std::size_t n = t.size();
    // The nan_start case keeps a finite end of 1.0 and still gives no bounds: one usable time in a
    // token is not enough.
    EXPECT_EQ(atom::token_time_bounds_minmax(t), std::nullopt);
    EXPECT_EQ(atom::lexical_token_time_bounds(t), std::nullopt);
    EXPECT_TRUE(mid_segment_split::significant_gap_split_indices(t, 0, 0.4).empty());
    // Unlike the wordless test, this uses the normal snapping limits, and the range takes in both
    // ends of the row.
    for (std::size_t i = 0; i <= n; ++i)
        EXPECT_EQ(sbt::snap_split_index_to_structural_anchor(t, i, sbt::kSnapRadiusTokens, sbt::kSnapMaxShiftS),
                  std::nullopt)
            << i;
    Segment child = span_test::row_of(t);
    EXPECT_TRUE(sbt::is_unstable_span_child(child));
    EXPECT_FALSE(atom::compact_supported_turn_slice(t, 4));
    EXPECT_FALSE(atom::current_terminal_period_is_cotimed_continuation(t, t));
    EXPECT_FALSE(atom::weak_partial_prefix_crosses_short_current_boundary(t, t, 1, 2));
    EXPECT_FALSE(atom::compact_turn_between_long_spans_should_stay_separate(t, t, t));
    EXPECT_EQ(atom::live_continuation_low_confidence_prefix_split_index(t), std::nullopt);
    for (std::size_t s = 0; s <= n; ++s)
        EXPECT_EQ(atom::adjust_partial_prefix_split_index_for_weak_trailing_new_unit(t, s), s);
    // The check is written as a negated "greater than" because comparisons with NaN are false: a
    // NaN length passes here, while end <= start would fail. Equal infinities pass as well.
    for (const auto& c : mid_segment_split::split_child_arrays(t, {}, {}, {}, std::vector<std::size_t>{2, 4}))
        EXPECT_FALSE(c.end > c.start) << "a child of broken times has no length";
}

// A weak continuation row with a weak capitalised word, so that only the times stop the decisions.
Tokens words_with(double start, double end) {
    Tokens t = run({" and", " so", " The", " Meeting", " is", " on", "."});
    // This replaces the evenly spaced times and the 0.9 probability that run() gave. Each gap
    // between neighbours is then start minus end: infinity minus infinity is NaN, as is NaN minus
    // 1.0, so no gap can exceed a threshold.
    for (auto& x : t) x.start = start, x.end = end, x.prob = 0.3f;
    return t;
}

// Three cases break both times of a token; the last breaks only the start, which catches a check
// that looks at the end alone.
INSTANTIATE_TEST_SUITE_P(SpanHelpers, BrokenTimes,
                         ::testing::Values(BadCase{"nan", words_with(kNaN, kNaN)},
                                           BadCase{"infinite", words_with(kInf, kInf)},
                                           BadCase{"minus_infinite", words_with(-kInf, -kInf)},
                                           BadCase{"nan_start", words_with(kNaN, 1.0)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace span_helpers_bad_input_test
}  // namespace qv::diarization
