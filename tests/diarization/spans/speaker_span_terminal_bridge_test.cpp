// The terminal bridge tail decision on the pair "We can ship it Friday. Sure." / "Thanks for
// coming." and the ways its text and timing can fail.
#include "diarization/spans/speaker_span_terminal_bridge.h"

#include <functional>

#include <gtest/gtest.h>

#include "span_tokens.h"

namespace qv::diarization {
namespace speaker_span_terminal_bridge_test {

using namespace speaker_span_terminal_bridge;
using span_test::friday_current;
using span_test::friday_next;
using span_test::kNaN;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;

// The current row has eight tokens with the full stops on their own: "Friday" is 4, its full stop
// 5, "Sure" 6 and the last full stop 7. The split index 6 is the first token that moves, and the
// word count leaves out the full stop.
TEST(TerminalBridge, FridayTailMovesWithItsTiming) {
    auto d = terminal_bridge_tail_decision(friday_current(), friday_next());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->split_token_index, 6u);
    EXPECT_EQ(d->tail_word_count, 1u);
    EXPECT_NEAR(d->gap_secs, 0.06, 1e-9);
    EXPECT_EQ(d->overlap_secs, 0.0);
}

// Only the closing full stop runs into the next row: 12.16 - 11.95 = 0.21 s of overlap. The gap is
// measured from the end of the word "Sure" at 11.90, so it stays positive at 0.05 s. Gap and
// overlap can thus both be above zero.
TEST(TerminalBridge, OverlappingLastTokenIsAccepted) {
    Tokens c = friday_current();
    c[7].end = 12.16;
    auto d = terminal_bridge_tail_decision(c, friday_next(11.95));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->split_token_index, 6u);
    EXPECT_NEAR(d->overlap_secs, 0.21, 1e-9);
    EXPECT_NEAR(d->gap_secs, 0.05, 1e-9);
}

// The change edits a pair that would otherwise give a decision, so each case should break one
// condition and leave the others met.
struct BridgeCase {
    const char* name;
    std::function<void(Tokens& current, Tokens& next)> change;
};

void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

class NoBridge : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(NoBridge, GivesNoDecision) {
    // Fresh copies for each case, so no edit carries over into the next.
    Tokens c = friday_current(), n = friday_next();
    GetParam().change(c, n);
    EXPECT_EQ(terminal_bridge_tail_decision(c, n), std::nullopt);
}

// Indexes refer to the eight tokens of the current row. Erasing 2 and 3 leaves "We can Friday."
// with three words before the tail; erasing the first five leaves only ". Sure .".
INSTANTIATE_TEST_SUITE_P(
    TerminalBridge, NoBridge,
    ::testing::Values(
        // 0.05 s after the tail: neither close, nor a blip, nor overlapping.
        BridgeCase{"next_starts_late", [](Tokens&, Tokens& n) { n[0].start = 12.00; }},
        BridgeCase{"next_opens_lower_case", [](Tokens&, Tokens& n) { n[0].text = " thanks"; }},
        BridgeCase{"next_glued_to_a_word", [](Tokens&, Tokens& n) { n[0].text = "-Thanks"; }},
        BridgeCase{"next_two_words", [](Tokens&, Tokens& n) { n.erase(n.begin() + 1); }},
        BridgeCase{"three_word_tail",
                   [](Tokens& c, Tokens&) {
                       // The three words run on without a gap and "Bob" still ends at 11.90, so
                       // the full stop and the next row stay in place and the word count is what
                       // fails.
                       c[6] = tok(" Sure", 11.30, 11.45);
                       c.insert(c.begin() + 7, {tok(" thing", 11.45, 11.60), tok(" Bob", 11.60, 11.90)});
                   }},
        BridgeCase{"three_words_before_tail", [](Tokens& c, Tokens&) { c.erase(c.begin() + 2, c.begin() + 4); }},
        // The full stop ends 1.54 s before "Sure".
        BridgeCase{"tail_far_after_its_sentence", [](Tokens& c, Tokens&) { c[5] = tok(".", 10.05, 10.06); }},
        BridgeCase{"tail_words_too_long",
                   [](Tokens& c, Tokens& n) {
                       // "Sure" now lasts 1.3 s. The full stop and the next row move along,
                       // keeping the usual 0.06 s from word to next row, so the length of the word
                       // is the only thing wrong.
                       c[6] = tok(" Sure", 11.30, 12.60), c[7] = tok(".", 12.60, 12.65);
                       n[0].start = 12.66;
                   }},
        BridgeCase{"row_ends_without_sentence_end", [](Tokens& c, Tokens&) { c[7].text = ","; }},
        BridgeCase{"no_sentence_before_tail", [](Tokens& c, Tokens&) { c[5].text = ","; }},
        BridgeCase{"tail_glued_to_its_sentence", [](Tokens& c, Tokens&) { c[6].text = "Sure"; }},
        BridgeCase{"three_current_tokens", [](Tokens& c, Tokens&) { c.erase(c.begin(), c.begin() + 5); }},
        BridgeCase{"empty_next", [](Tokens&, Tokens& n) { n.clear(); }},
        BridgeCase{"nan_times", [](Tokens& c, Tokens&) { c[6].start = kNaN; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalBridge, TimeBoundsAndWordBoundary) {
    using Bounds = std::optional<std::pair<double, double>>;
    // Only tokens with a word count: the comma from 0.0 and the full stop up to 0.5 do not widen
    // the bounds.
    EXPECT_EQ(lexical_token_time_bounds(Tokens{tok(",", 0.0, 0.1), tok(" a", 0.2, 0.4), tok(".", 0.4, 0.5)}),
              (Bounds{{0.2, 0.4}}));
    // The effective end: a token ending before it starts ends at its start; equal bounds count.
    EXPECT_EQ(lexical_token_time_bounds(Tokens{tok(" a", 0.2, 0.1)}), (Bounds{{0.2, 0.2}}));
    // A time that is not a number gives no bounds at all, not a pair holding NaN that later
    // comparisons would silently fail on.
    EXPECT_EQ(lexical_token_time_bounds(Tokens{tok(" a", kNaN, 0.4)}), Bounds{});
    EXPECT_EQ(lexical_token_time_bounds(Tokens{tok(".", 0.0, 0.4)}), Bounds{});

    EXPECT_TRUE(starts_with_word_boundary(" Thanks"));
    // A no-break space counts as a boundary too, and the accented letter checks that text beyond
    // ASCII is read correctly.
    EXPECT_TRUE(starts_with_word_boundary("\u00a0caf\u00e9"));
    EXPECT_FALSE(starts_with_word_boundary("Thanks"));
    // The space alone is not enough; a word has to follow it.
    EXPECT_FALSE(starts_with_word_boundary(" ..."));
    EXPECT_FALSE(starts_with_word_boundary(""));
}

}  // namespace speaker_span_terminal_bridge_test
}  // namespace qv::diarization
