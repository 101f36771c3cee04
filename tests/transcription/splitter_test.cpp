// Cutting a decoded segment at speaker changes: the validation order, the child times and the
// text join of word pieces.
#include <gtest/gtest.h>

#include "live_tokens.h"
#include "transcription/splitter.h"

namespace qv::transcription {
namespace {

using live_test::tok;

// The gaps and ends are chosen so that each source of a child's time gives a different number: "
// go." ends at 1.3 but " Sure" starts at 1.8, and the last token ends at 3.4 while the parent ends
// at 4.0. text_features stays unset, so any found on a child were made by the split.
Segment seven_token_parent() {
    Segment p;
    p.sequence_number = 42;
    p.speaker = "Alice";
    p.speaker_index = 1;
    p.audio_source = "system";
    p.confidence = 0.8;
    p.is_final = true;
    p.tdrz_speaker_turn_next = true;
    p.speaker_identity_status = "pending";
    p.avg_logprob = -0.4f;
    p.start_time_seconds = 0.0;
    p.end_time_seconds = 4.0;
    p.tokens = {tok(" We", 0.0, 0.3), tok(" should", 0.4, 0.8), tok(" go.", 0.9, 1.3), tok(" Sure", 1.8, 2.1),
                tok(",", 2.1, 2.2), tok(" why", 2.5, 2.8), tok(" not?", 2.9, 3.4)};
    p.text = "We should go. Sure, why not?";
    return p;
}

struct SplitErrorCase {
    const char* name;
    std::size_t tokens;
    std::vector<std::size_t> points;
    std::string message;
};

// The checks run from the list as a whole to its details: no points, too few tokens, then the
// range of every point, and only then their order. So {5, 2, 9} reports the 9 although 5, 2 is
// already out of order. Index 0 is refused because it would leave the first child without tokens.
TEST(SplitSegment, RejectsBadCutsInTheCheckingOrder) {
    const std::vector<SplitErrorCase> cases = {
        {"no_points_before_token_count", 1, {}, "no split points provided"},
        {"one_token", 1, {1}, "parent segment has fewer than 2 tokens"},
        {"zero", 7, {0}, "token_index 0 out of range for 7 tokens"},
        {"past_end", 7, {7}, "token_index 7 out of range for 7 tokens"},
        {"range_before_order", 7, {5, 2, 9}, "token_index 9 out of range for 7 tokens"},
        {"repeated", 7, {3, 3}, "split points must be strictly increasing"},
        {"decreasing", 7, {5, 2}, "split points must be strictly increasing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segment parent = seven_token_parent();
        // Cuts the seven tokens down to the count of the case; "one_token" keeps only " We".
        parent.tokens.resize(c.tokens);
        std::vector<SplitPoint> points;
        for (auto i : c.points) points.push_back({.speaker = "Bob", .token_index = i, .speaker_index = 2});
        auto r = split_segment(parent, points);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(SplitSegment, ThreeChildrenCarryTheirSpeakersTimesAndTheParentsFields) {
    const Segment parent = seven_token_parent();
    // A point names the first token of a new child and that child's speaker. Cuts at 3 and 5 give
    // tokens 0 to 2, 3 to 4 and 5 to 6; the first child has no point of its own and keeps the
    // parent's speaker.
    std::vector<SplitPoint> points = {{"Bob", 3, 2}, {"Carol", 5, 3}};
    auto r = split_segment(parent, points);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    const auto& a = (*r)[0];
    const auto& b = (*r)[1];
    const auto& c = (*r)[2];
    EXPECT_EQ(a.text, "We should go.");
    EXPECT_EQ(b.text, "Sure,");
    EXPECT_EQ(c.text, "why not?");
    EXPECT_EQ(a.speaker, "Alice");
    EXPECT_EQ(a.speaker_index, 1);
    EXPECT_EQ(b.speaker, "Bob");
    EXPECT_EQ(b.speaker_index, 2);
    EXPECT_EQ(c.speaker, "Carol");
    EXPECT_EQ(c.speaker_index, 3);
    // The pause before the next child belongs to the earlier one.
    EXPECT_EQ(a.start_time_seconds, 0.0);
    EXPECT_EQ(a.end_time_seconds, 1.8);
    EXPECT_EQ(b.end_time_seconds, 2.5);
    // No child follows, so the last one ends with its own last token at 3.4, not with the parent
    // at 4.0.
    EXPECT_EQ(c.end_time_seconds, 3.4);
    for (const auto& child : *r) {
        EXPECT_EQ(child.sequence_number, 42u);
        EXPECT_EQ(child.audio_source, "system");
        EXPECT_EQ(child.confidence, 0.8);
        EXPECT_TRUE(child.tdrz_speaker_turn_next);
        EXPECT_EQ(child.speaker_identity_status, "pending");
        EXPECT_EQ(child.avg_logprob, -0.4f);
    }
    EXPECT_EQ(b.tokens.size(), 2u);
    // Worked out for the child alone: one of its two tokens, the comma, is punctuation.
    EXPECT_FLOAT_EQ(b.text_features.value().punct_density, 0.5f);
    EXPECT_EQ(parent.tokens.size(), 7u);
}

TEST(SplitSegment, LastChildEndFallsBackToTheParentEnd) {
    Segment parent = seven_token_parent();
    // The last token now starts and ends at 2.9. An end that is not after the start is not used,
    // and the parent's 4.0 takes its place.
    parent.tokens.back().end = parent.tokens.back().start;   // no usable end
    std::vector<SplitPoint> points = {{"Bob", 5, 2}};
    auto r = split_segment(parent, points);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->back().end_time_seconds, 4.0);
}

TEST(SplitSegment, ChildStartingWhenTheNextStartsUsesItsOwnEndOrFails) {
    Segment parent = seven_token_parent();
    // Tokens 4 and 5 both start at 2.4, and the middle child is token 4 alone. Ending it at the
    // next child's start would give it no length, so its own token end, 2.6, is used.
    parent.tokens[4] = tok(" then", 2.4, 2.6);
    parent.tokens[5] = tok(" we", 2.4, 2.7);
    std::vector<SplitPoint> points = {{"Bob", 4, 2}, {"Carol", 5, 3}};
    auto r = split_segment(parent, points);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[1].end_time_seconds, 2.6);

    // Now the token's own end is 2.4 too, and no positive length is left. The whole split fails
    // instead of returning an empty child. The range in the message excludes its upper end: 4..5
    // is token 4 only.
    parent.tokens[4].end = 2.4;
    r = split_segment(parent, points);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "split child has non-positive duration for token range 4..5");
}

struct JoinCase {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::string want;
};

// A token without a leading space is glued on after a gap of 0.1 s and spaced after 0.2 s, unless
// punctuation stands on either side of the join. When the previous end lies before its start, the
// gap counts from the start: 1.1 - 1.0 glues, where 1.1 - 0.5 would not. A NaN gap fails the
// comparison and adds no space. Only the ends of the result are trimmed, so inner double spaces
// remain.
TEST(SplitSegment, JoinsWordPiecesBySpacingAndPause) {
    const std::vector<JoinCase> cases = {
        {"pieces_close_glue", {tok(" inter", 0.0, 0.3), tok("view", 0.4, 0.6)}, "interview"},
        {"pieces_apart_get_space", {tok(" inter", 0.0, 0.3), tok("view", 0.5, 0.6)}, "inter view"},
        {"punctuation_never_spaced", {tok(" go", 0.0, 0.3), tok(".", 1.0, 1.1)}, "go."},
        {"after_punctuation_no_space", {tok(" go.", 0.0, 0.3), tok("Then", 1.0, 1.1)}, "go.Then"},
        {"spaced_tokens_unchanged", {tok("  We", 0.0, 0.3), tok(" go", 0.3, 0.5), tok("  now ", 0.6, 0.7)},
         "We go  now "},
        {"previous_end_before_start_uses_start", {tok(" a", 1.0, 0.5), tok("b", 1.1, 1.2)}, "ab"},
        {"nan_gap_no_space", {tok(" a", 0.0, 0.1), tok("b", live_test::kNaN, 1.2)}, "ab"},
        {"leading_empty_then_trimmed", {tok("", 0.0, 0.1), tok(" \u00A0x", 0.2, 0.3)}, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_split_tokens(c.tokens), c.want);
    }
}

}  // namespace
}  // namespace qv::transcription
