// Where over-long live system rows are cut: forced cuts past the cap, cuts at sentence ends,
// the long first token, hint ownership, tail merging, short sentences, and the hint store's
// content and retention.
#include "session/system_row_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qv::session {
namespace {

using Tokens = std::vector<TokenTiming>;
using Ranges = std::vector<TokenRange>;

TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    TokenTiming t;
    t.text = std::move(text);
    t.start = start;
    t.end = end;
    t.prob = prob;
    return t;
}

// `count` lower-case words of `each` seconds back to back from `from`: no punctuation, no pause.
Tokens plain_words(std::size_t count, double from = 0.0, double each = 0.3) {
    Tokens out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(tok(" word", from + each * static_cast<double>(i), from + each * static_cast<double>(i + 1)));
    return out;
}

// Capitalised four-word sentences of `length` seconds, each ending in a period.
Tokens sentences(std::size_t count, double length) {
    const char* words[] = {" We", " met", " at", " noon."};
    Tokens out;
    const double each = length / 4.0;
    for (std::size_t s = 0; s < count; ++s)
        for (std::size_t w = 0; w < 4; ++w) {
            const double start = length * static_cast<double>(s) + each * static_cast<double>(w);
            out.push_back(tok(words[w], start, start + each));
        }
    return out;
}

Ranges every_four(std::size_t sentences_count) {
    Ranges out;
    for (std::size_t s = 0; s < sentences_count; ++s) out.emplace_back(4 * s, 4 * s + 4);
    return out;
}

Tokens with_first(TokenTiming first, Tokens rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
}

Tokens joined(std::vector<Tokens> parts) {
    Tokens out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Plain words with a sentence end at token `at`.
Tokens plain_with_period(std::size_t count, std::size_t at) {
    Tokens t = plain_words(count);
    t[at].text = " word.";
    return t;
}

struct BoundCase {
    const char* name;
    Tokens tokens;
    Ranges want;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class Bounding : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bounding, CutsOnlyWhereAListenerWould) {
    EXPECT_EQ(bounded_system_token_ranges_with_hints(GetParam().tokens, {}, 10.0), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Bounding,
    ::testing::Values(
        // The forced cut needs 12.5 s (1.25 caps) from the range start.
        BoundCase{"plain_12s_stays_whole", plain_words(40), {{0, 40}}},
        // Token 41 is the first to end 12.5 s or more after the start (at 12.6 s).
        BoundCase{"plain_15s_cut_at_12_5s", plain_words(50), {{0, 41}, {41, 50}}},
        BoundCase{"sentences_25s_cut_after_each", sentences(8, 3.125), every_four(8)},
        BoundCase{"sentences_9s_within_the_cap", sentences(3, 3.0), {{0, 12}}},
        // A 4 s first word counts from 3.55 s: the row never runs 12.5 s from there.
        BoundCase{"long_first_word_counts_from_its_end", with_first(tok(" Hmm", 0.0, 4.0), plain_words(35, 4.0)),
                  {{0, 36}}},
        BoundCase{"shorter_first_word_counts_from_its_start", with_first(tok(" Hmm", 0.0, 2.4), plain_words(40, 2.4)),
                  {{0, 34}, {34, 41}}},
        // Past the cap the cut waits for the sentence end just ahead instead of cutting at 12.5 s.
        BoundCase{"waits_for_a_near_sentence_end", plain_with_period(50, 42), {{0, 43}, {43, 50}}},
        // A cut at a pause before "then" moves to the end of "then end."
        BoundCase{"pause_cut_moves_to_the_sentence_end",
                  joined({plain_words(10), {tok(" then", 3.4, 3.7), tok(" end.", 3.7, 4.0), tok(" Next", 4.1, 4.4)},
                          plain_words(25, 4.4)}),
                  {{0, 12}, {12, 38}}},
        BoundCase{"one_token", plain_words(1), {{0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundingCap, AnUnusableCapKeepsTheRowWhole) {
    for (double cap : {0.0, -1.0, std::nan("")})
        EXPECT_EQ(bounded_system_token_ranges_with_hints(plain_words(60), {}, cap), (Ranges{{0, 60}})) << cap;
}

// " one two three four five six seven eight nine ten eleven", 0.3 s a word: token 6 starts at
// 1.8 s, token 7 at 2.1 s.
TEST(BoundaryHints, AHintBelongsToTheNearestWordStart) {
    const Tokens t = plain_words(11);
    struct Case {
        double hint;
        bool split_before_6;
    };
    for (const Case c : {Case{1.85, true}, Case{1.95, true}, Case{2.0, false}, Case{1.8 + 0.36, false}}) {
        SCOPED_TRACE(c.hint);
        const std::vector<double> hints{c.hint};
        EXPECT_EQ(is_system_row_boundary_hint_split(t, 0, 6, hints), c.split_before_6);
    }
    const std::vector<double> at_6{1.8};
    EXPECT_FALSE(is_system_row_boundary_hint_split(t, 2, 6, at_6)) << "four words before the cut";
    EXPECT_FALSE(is_system_row_boundary_hint_split(t, 0, 6, {}));
}

TEST(BoundaryHints, AShortFragmentStaysWithItsSentence) {
    // Five words ending a sentence, then two words, then the cut: a hint there would cut those
    // two words off the sentence they begin.
    Tokens t = plain_words(12);
    t[4].text = " word.";
    const std::vector<double> hint{t[7].start};
    EXPECT_FALSE(is_system_row_boundary_hint_split(t, 0, 7, hint));
    // After a pause the fragment is its own unit.
    for (std::size_t k = 7; k < t.size(); ++k) {
        t[k].start += 0.4;
        t[k].end += 0.4;
    }
    const std::vector<double> moved{t[7].start};
    EXPECT_TRUE(is_system_row_boundary_hint_split(t, 0, 7, moved));
}

TEST(MergeShortTails, ALastOneWordRangeJoinsTheOneBefore) {
    Tokens t = plain_words(7);
    EXPECT_EQ(merge_short_system_row_tail_ranges(t, Ranges{{0, 1}, {1, 6}, {6, 7}}), (Ranges{{0, 1}, {1, 7}}));
    t[6].text = ".";   // no word at all
    EXPECT_EQ(merge_short_system_row_tail_ranges(t, Ranges{{0, 3}, {3, 6}, {6, 7}}), (Ranges{{0, 3}, {3, 7}}));
    EXPECT_TRUE(merge_short_system_row_tail_ranges(t, Ranges{}).empty());
}

TEST(ShortTerminalUnit, FindsAShortFirstSentenceOnly) {
    struct Case {
        const char* name;
        Tokens tokens;
        ShortTerminalUnit want;
    };
    const Case cases[] = {
        {"three_words_one_second",
         {tok(" Yes", 0.0, 0.3), tok(" we", 0.3, 0.6), tok(" can.", 0.6, 1.0), tok(" Go", 1.2, 1.5)},
         {true, 3}},
        {"one_word", {tok(" Yes.", 0.0, 0.5), tok(" We", 0.6, 0.9), tok(" can.", 0.9, 1.2)}, {false, 1}},
        {"seven_words_ends_the_search",
         {tok(" a", 0, .2), tok(" b", .2, .4), tok(" c", .4, .6), tok(" d", .6, .8), tok(" e", .8, 1),
          tok(" f", 1, 1.2), tok(" g.", 1.2, 1.4), tok(" Hi", 1.5, 1.7), tok(" there.", 1.7, 2)},
         {false, 7}},
        {"too_slow", {tok(" We", 0.0, 1.0), tok(" waited", 1.0, 2.0), tok(" long.", 2.0, 3.0)}, {false, 3}},
        {"too_quick", {tok(" Oh", 0.0, 0.1), tok(" no.", 0.1, 0.3)}, {false, 2}},
        {"no_sentence_end", {tok(" and", 0.0, 0.3), tok(" so", 0.3, 0.6)}, {false, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = short_terminal_unit_end_index(c.tokens, 0, c.tokens.size());
        EXPECT_EQ(got.found, c.want.found);
        EXPECT_EQ(got.index, c.want.index);
    }
    const Tokens t = cases[0].tokens;
    EXPECT_FALSE(short_terminal_unit_end_index(t, 2, 2).found);
    EXPECT_EQ(short_terminal_unit_end_index(t, 0, 9).index, 0u) << "an end past the tokens";
}

// A decode: "We are done." then "Next item is budget." 0.3 s a word.
Tokens decoded(double from, float prob = 0.9f) {
    Tokens t;
    const char* words[] = {" We", " are", " done.", " Next", " item", " is", " budget."};
    for (std::size_t i = 0; i < 7; ++i)
        t.push_back(tok(words[i], from + 0.3 * static_cast<double>(i), from + 0.3 * static_cast<double>(i + 1), prob));
    return t;
}

struct HintStoreTest : ::testing::Test {
    SystemRowBoundaryHints store;
    std::vector<SystemRowBoundaryHint> hints() {
        return store.with([](auto& d) { return std::vector<SystemRowBoundaryHint>(d.begin(), d.end()); });
    }
};

TEST_F(HintStoreTest, RecordsConfidentSentenceStarts) {
    record_system_row_boundary_hints(store, "s", decoded(10.0), 20.0);
    ASSERT_EQ(hints().size(), 1u);
    EXPECT_DOUBLE_EQ(hints()[0].time, 10.9);
    EXPECT_FLOAT_EQ(hints()[0].confidence, 0.9f);

    // An unsure sentence end, too few words after it, or a next word too late: nothing new.
    SystemRowBoundaryHints other;
    record_system_row_boundary_hints(other, "s", decoded(0.0, 0.6f), 20.0);
    Tokens short_after = decoded(0.0);
    short_after.resize(5);
    record_system_row_boundary_hints(other, "s", short_after, 20.0);
    Tokens late = decoded(0.0);
    for (std::size_t i = 3; i < late.size(); ++i) {
        late[i].start += 4.5;
        late[i].end += 4.5;
    }
    record_system_row_boundary_hints(other, "s", late, 20.0);
    EXPECT_TRUE(other.with([](auto& d) { return d.empty(); }));
}

TEST_F(HintStoreTest, TwoStartsCloseTogetherAreOneHint) {
    record_system_row_boundary_hints(store, "s", decoded(10.0, 0.75f), 20.0);
    record_system_row_boundary_hints(store, "s", decoded(10.03, 0.95f), 20.0);
    record_system_row_boundary_hints(store, "s", decoded(10.01, 0.8f), 20.0);
    ASSERT_EQ(hints().size(), 1u);
    EXPECT_DOUBLE_EQ(hints()[0].time, 10.9);
    EXPECT_FLOAT_EQ(hints()[0].confidence, 0.95f);
}

TEST_F(HintStoreTest, OtherSessionsAndOldHintsGoAtTheNextRecording) {
    record_system_row_boundary_hints(store, "old", decoded(5.0), 10.0);
    record_system_row_boundary_hints(store, "s", decoded(10.0), 20.0);
    ASSERT_EQ(hints().size(), 1u) << "another session's hint went";
    EXPECT_EQ(hints()[0].session_id, "s");

    // Nothing to record keeps the store as it is.
    record_system_row_boundary_hints(store, "s", plain_words(5, 300.0), 400.0);
    EXPECT_EQ(hints().size(), 1u);

    record_system_row_boundary_hints(store, "s", decoded(190.0), 190.9 + kHintRetentionS);
    ASSERT_EQ(hints().size(), 1u) << "10.9 s is more than 180 s before the recording";
    EXPECT_DOUBLE_EQ(hints()[0].time, 190.9);
}

TEST_F(HintStoreTest, CollectsTheSessionsHintsAroundARow) {
    record_system_row_boundary_hints(store, "s", decoded(10.0), 30.0);
    record_system_row_boundary_hints(store, "s", decoded(20.0), 30.0);
    EXPECT_EQ(collect_system_row_boundary_hint_times(store, "s", 11.2, 20.6).size(), 2u);
    EXPECT_TRUE(collect_system_row_boundary_hint_times(store, "s", 11.3, 20.5).empty())
        << "0.35 s is the reach on both sides";
    EXPECT_TRUE(collect_system_row_boundary_hint_times(store, "other", 0.0, 100.0).empty());
    EXPECT_TRUE(collect_system_row_boundary_hint_times(store, "s", 20.0, 10.0).empty());
    EXPECT_TRUE(collect_system_row_boundary_hint_times(store, "s", std::nan(""), 30.0).empty());
}

}  // namespace
}  // namespace qv::session
