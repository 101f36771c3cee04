// Cutting a committed row inside: boundary times and pauses to split indices, the co-occurrence
// anchor test, and the children's arrays and times.
#include "diarization/spans/mid_segment_split.h"

#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "span_tokens.h"

namespace qv::diarization {
namespace mid_segment_split_test {

using namespace mid_segment_split;
using span_test::kNaN;
using span_test::run;
using span_test::tok;
using Indices = std::vector<std::size_t>;

// Eight words on an exact grid: token i from 0.5 i to 0.5 i + 0.25.
std::vector<TokenTiming> eight() { return run({" a", " b", " c", " d", " e", " f", " g", " h"}, 0.0, 0.5, 0.25); }

// A time maps to the first token that starts at or after it, and equality counts: 1.0 gives token
// 2 on the half-second grid, 1.4 gives token 3. The index is then normalised, and dropped if it
// leaves too few tokens on either side.
TEST(MidSegmentSplit, BoundaryTimesToSplitIndices) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<double> times;
        std::size_t min;
        Indices want;
    };
    // With a minimum of three, the times 1.0, 2.0 and 3.0 give 2, 4 and 6. Index 2 leaves two
    // tokens on the left and 6 leaves two on the right, so only 4 remains. In the comma case 0.5
    // first lands on the comma at 0.6 s, and normalising moves the cut to 3 so that the comma
    // stays with the word before it.
    const std::vector<Case> cases = {
        {"one_token", run({" a"}), {0.0}, 1, {}},
        {"no_times", eight(), {}, 1, {}},
        {"time_after_every_start", eight(), {3.6}, 1, {}},
        {"two_times_before_one_token", eight(), {0.6, 0.8}, 1, {2}},
        {"minimum_one_keeps_both_edges", eight(), {0.2, 3.4}, 1, {1, 7}},
        {"minimum_zero_counts_as_one", eight(), {0.0, 0.2}, 0, {1}},
        {"minimum_three_spaces_from_both_ends", eight(), {1.0, 2.0, 3.0}, 3, {4}},
        {"given_out_of_order", eight(), {3.0, 1.0}, 1, {2, 6}},
        {"normalised_past_a_comma", run({" a", " b", ",", " c", " d"}), {0.5}, 1, {3}},
        {"nan_time_skipped", eight(), {kNaN, 1.4}, 1, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boundaries_to_split_indices(c.tokens, c.times, c.min), c.want);
    }
}

// n words, 0.1 s apart, with the pause before token i stretched to `pause` seconds.
std::vector<TokenTiming> with_pauses(std::size_t n, std::vector<std::pair<std::size_t, double>> pauses) {
    std::vector<TokenTiming> out;
    double t = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The pause runs from the previous token's end, so `at` must be 1 or more: at token 0
        // there is no previous token to read. Because t itself is moved, later tokens shift along
        // and keep their ordinary 0.05 s gaps.
        for (auto [at, pause] : pauses)
            if (at == i) t = out.back().end + pause;
        out.push_back(tok(" w", t, t + 0.05));
        t += 0.1;
    }
    return out;
}

// Twelve words; token 5 ends at 0.5 s and token 6 starts at `next_start` (exact binary values,
// so that 0.9 - 0.5 is exactly the 0.4 s gap).
std::vector<TokenTiming> twelve_pausing_after_half_second(double next_start) {
    std::vector<TokenTiming> out;
    for (std::size_t i = 0; i < 6; ++i) out.push_back(tok(" w", 0.08 * i, 0.08 * i + 0.05));
    // Stretches token 5 from its regular end at 0.45 s, so the pause is measured from a value that
    // binary floating point holds exactly.
    out[5].end = 0.5;
    // For i = 0 the added term is zero, so token 6 starts at exactly `next_start` with no
    // rounding.
    for (std::size_t i = 0; i < 6; ++i) out.push_back(tok(" w", next_start + 0.1 * i, next_start + 0.1 * i + 0.05));
    return out;
}

TEST(MidSegmentSplit, PausesToSplitIndices) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::size_t min;
        Indices want;
    };
    auto zero_length_before = with_pauses(12, {{6, 1.0}});
    // Done after the row is built, so token 6 stays where it was and the silence only grows, to
    // 1.05 s. The expected empty result therefore comes from the zero length of token 5, not from
    // a short gap.
    zero_length_before[5].end = zero_length_before[5].start;
    // Both children need the minimum size. Eleven tokens cannot give 6 + 6: a cut at 5 leaves five
    // on the left, one at 6 leaves five on the right. With a minimum of zero even the one-word
    // children around cuts 1 and 3 are kept.
    const std::vector<Case> cases = {
        {"eleven_tokens_never_split", with_pauses(11, {{5, 2.0}, {6, 2.0}}), 6, {}},
        {"twelve_tokens_split_in_the_middle", with_pauses(12, {{6, 1.0}}), 6, {6}},
        {"child_of_five_is_too_small", with_pauses(12, {{5, 1.0}}), 6, {}},
        {"exactly_the_gap_counts", twelve_pausing_after_half_second(0.9), 6, {6}},
        {"just_under_the_gap", twelve_pausing_after_half_second(0.89), 6, {}},
        {"zero_length_token_before_pause", zero_length_before, 6, {}},
        {"minimum_zero_keeps_every_pause", with_pauses(4, {{1, 0.5}, {3, 0.5}}), 0, {1, 3}},
        {"no_tokens", {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(significant_gap_split_indices(c.tokens, c.min, 0.4), c.want);
    }
}

// All three conditions must hold together: a score of at least 80, a speaker-embedding drop among
// the signals, and hits from four different families.
TEST(MidSegmentSplit, CooccurrenceAnchorNeedsScoreSpeakerDropAndFourFamilies) {
    struct Case {
        const char* name;
        std::vector<std::string> signals;
        float score;
        bool want;
    };
    // Names are counted by family, not one by one: two speaker drops with f0_mean and rms_mean
    // make three families, not four. The bare "rms" belongs to none, which leaves its row at three
    // as well. A NaN score fails although its signals would pass, and a score of 500 does not make
    // up for missing signals.
    const std::vector<Case> cases = {
        {"score_just_short", {"plda_cos_drop", "f0_mean", "jitter_pct", "rms_mean"}, 79.9f, false},
        {"four_families_with_speaker_drop", {"plda_cos_drop", "f0_mean", "jitter_pct", "rms_mean"}, 80.0f, true},
        {"no_speaker_drop", {"f0_mean", "jitter_pct", "rms_mean", "formant_f1"}, 80.0f, false},
        {"two_speaker_drops_are_one_family", {"plda_cos_drop", "wespeaker_cos_drop", "f0_mean", "rms_mean"}, 80.0f,
         false},
        {"repeated_family_counts_once", {"wespeaker_cos_drop", "f0_mean", "pitch_slope_hz_per_s", "naq"}, 90.0f, false},
        {"unknown_names_ignored", {"plda_cos_drop", "f0_mean", "jitter_pct", "rms", "PLDA_COS_DROP"}, 99.0f, false},
        {"every_family", {"wespeaker_cos_drop", "f0_derivative_mean", "shimmer_pct", "formant_f3", "mfcc_cos_drop",
                          "energy_slope", "pyannote_silence"}, 80.0f, true},
        {"no_signals", {}, 500.0f, false},
        {"nan_score", {"plda_cos_drop", "f0_mean", "jitter_pct", "rms_mean"}, std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CooccurrenceSignalHit> hits;
        // The z values are the same for each hit, so only the names and the score can decide a
        // case.
        for (const auto& name : c.signals) hits.push_back({.name = name, .z = 25.0f, .abs_z = 25.0f});
        EXPECT_EQ(cooccurrence_candidate_can_anchor_without_structural(hits, c.score), c.want);
    }
}

// (first token, token count, start, end) of each child.
struct ChildShape {
    std::size_t first, count;
    double start, end;
    // Compares the times exactly, which works because the eight-word grid uses multiples of 0.25
    // that doubles hold without rounding.
    bool operator==(const ChildShape&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChildShape. A failure then prints a child as (3+5, 1.5..3.75).
void PrintTo(const ChildShape& c, std::ostream* os) {
    *os << "(" << c.first << "+" << c.count << ", " << c.start << ".." << c.end << ")";
}

std::vector<ChildShape> shapes(std::span<const TokenTiming> tokens, const std::vector<ChildArrays>& children) {
    std::vector<ChildShape> out;
    // The first index is a pointer difference, which has meaning only because a child's tokens are
    // a view into the parent's array. `tokens` must be the same array the children were cut from.
    for (const auto& c : children)
        out.push_back({static_cast<std::size_t>(c.tokens.data() - tokens.data()), c.tokens.size(), c.start, c.end});
    return out;
}

TEST(MidSegmentSplit, ChildArrays) {
    const auto tokens = eight();
    // Zero end times never win against the tokens' own ends, so the expected ends follow from the
    // grid: a child whose last token is 2 ends at 1.0 + 0.25 = 1.25.
    const std::vector<double> ends(tokens.size(), 0.0);
    struct Case {
        const char* name;
        Indices splits;
        std::vector<ChildShape> want;
    };
    // Splits are sorted, made unique and limited to positions inside the row before cutting. Index
    // 0 or 8 would make an empty child at an edge, and 99 lies past the eight tokens.
    const std::vector<Case> cases = {
        {"no_splits", {}, {{0, 8, 0.0, 3.75}}},
        {"one_split", {3}, {{0, 3, 0.0, 1.25}, {3, 5, 1.5, 3.75}}},
        {"repeated_index_makes_no_empty_child", {3, 3}, {{0, 3, 0.0, 1.25}, {3, 5, 1.5, 3.75}}},
        // Out of order they would cut (0,5) and (3,8), tokens 3 and 4 twice.
        {"out_of_order_sorted_first", {5, 3}, {{0, 3, 0.0, 1.25}, {3, 2, 1.5, 2.25}, {5, 3, 2.5, 3.75}}},
        {"outside_the_row_ignored", {0, 8, 99, 4}, {{0, 4, 0.0, 1.75}, {4, 4, 2.0, 3.75}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto children = split_child_arrays(tokens, {}, {}, ends, c.splits);
        EXPECT_EQ(shapes(tokens, children), c.want);
    }
    // A row without tokens gives no children at all, not one empty child, even when a split is
    // asked for.
    EXPECT_TRUE(split_child_arrays({}, {}, {}, {}, Indices{1}).empty());
}

TEST(MidSegmentSplit, ChildEndTakesTheLatestTimeAndStopsAtTheNextChild) {
    auto tokens = run({" a", " b", " c", " d"});   // starts 0, 0.3, 0.6, 0.9
    tokens[1].end = 0.8;                            // runs past the next child's first start
    tokens[3].end = kNaN;
    // One end time per token, parallel to `tokens`. The last one stands in for token 3, whose own
    // end is NaN.
    std::vector<double> ends{0.25, 0.8, 0.85, 1.4};
    std::vector<std::vector<float>> a(4), b{{1.0f}, {2.0f}, {3.0f}, {4.0f}};
    auto children = split_child_arrays(tokens, a, b, ends, Indices{2});
    ASSERT_EQ(children.size(), 2u);
    EXPECT_DOUBLE_EQ(children[0].end, 0.6);   // clipped at token 2's start
    EXPECT_DOUBLE_EQ(children[1].end, 1.4);   // the end-time list beats the NaN end
    ASSERT_EQ(children[1].vectors_b.size(), 2u);
    // Per-token lists are cut at the same index as the tokens, so the second child's first vector
    // is the one of token 2.
    EXPECT_EQ(children[1].vectors_b[0], std::vector<float>{3.0f});
    EXPECT_EQ(children[1].end_times.size(), 2u);

    // Shorter per-token lists give shorter ranges, never a read past them.
    auto short_lists = split_child_arrays(tokens, {}, std::span(b).first(3), std::span(ends).first(1), Indices{2});
    ASSERT_EQ(short_lists.size(), 2u);
    // Of three vectors only index 2 falls in the second child, and the single end time belongs to
    // the first child.
    EXPECT_EQ(short_lists[1].vectors_b.size(), 1u);
    EXPECT_TRUE(short_lists[1].end_times.empty());
    // 0.9 is the start of token 3. Its end is NaN and token 2 ends at 0.85, so a token's start
    // also counts towards the child's end.
    EXPECT_DOUBLE_EQ(short_lists[1].end, 0.9);   // only the token's own finite time counts

    // A next child that starts no later than this one does not clip it.
    tokens[2].start = 0.0;
    // Both children now start at 0.0. Clipping would shrink the first to zero length, so it keeps
    // the 0.8 s end of token 1.
    EXPECT_DOUBLE_EQ(split_child_arrays(tokens, {}, {}, {}, Indices{2})[0].end, 0.8);
}

}  // namespace mid_segment_split_test
}  // namespace qv::diarization
