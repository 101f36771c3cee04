// Spotting microphone segments that repeat what the system lane just played: the ring's time and
// size bounds, the overlap rule and the word-set similarity.
#include <gtest/gtest.h>

#include "transcription/cross_source_echo.h"

namespace qv::transcription {
namespace {

Segment said(std::string text, double start, double end) {
    Segment s;
    s.text = std::move(text);
    s.start_time_seconds = start;
    s.end_time_seconds = end;
    return s;
}

TEST(EchoRing, KeepsTwelveSecondsAndAtMost256Texts) {
    RecentSystemRing ring(12.0);
    // The text is nothing but spaces and a no-break space, so it leaves no words to compare and
    // takes no place in the ring.
    ring.record("  \u00a0 ", 1.0, 2.0);
    EXPECT_TRUE(ring.entries().empty());

    ring.record(" early ", 80.0, 87.9);
    ring.record("edge", 85.0, 88.0);
    // Age is counted back from the newest end: 100 less 12 is 88, so the entry ending at 87.9 goes
    // and the one ending exactly at 88.0 stays.
    ring.record("now", 99.0, 100.0);
    ASSERT_EQ(ring.entries().size(), 2u);
    EXPECT_EQ(ring.entries()[0].text, "edge");
    EXPECT_EQ(ring.entries()[1].text, "now");

    RecentSystemRing full(12.0);
    // All 257 entries share the same times, so none is too old and only the size bound acts: "t0",
    // the oldest, goes.
    for (int i = 0; i < 257; ++i) full.record("t" + std::to_string(i), 5.0, 6.0);
    ASSERT_EQ(full.entries().size(), 256u);
    EXPECT_EQ(full.entries().front().text, "t1");
    EXPECT_EQ(full.entries().back().text, "t256");
}

TEST(EchoScan, WordSetSimilarityAndOverlapDecide) {
    struct Case {
        const char* name;
        std::string mic;
        double mic_start, mic_end;
        std::string sys;
        double sys_start, sys_end;
        std::size_t candidates;
    };
    // Both conditions must hold. The second row has equal words but shares only 11.8 to 12.0,
    // which is 0.2 s; the third and fourth overlap fully and differ only in similarity, 1/3
    // against 2/3.
    const std::vector<Case> cases = {
        {"echo", "I think we should go", 10.0, 12.0, "I think we should go.", 10.5, 12.5, 1},
        {"overlap_too_short", "I think we should go", 10.0, 12.0, "I think we should go.", 11.8, 13.0, 0},
        {"one_in_three", "yes", 10.0, 12.0, "yes we can", 10.0, 12.0, 0},
        {"two_in_three", "we can", 10.0, 12.0, "yes we can", 10.0, 12.0, 1},
        {"no_words_either_side", "...", 10.0, 12.0, "...", 10.0, 12.0, 0},
        {"apostrophe_splits", "don't stop", 10.0, 12.0, "DON'T, stop", 10.0, 12.0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ring for each row, or the system text of an earlier row could match this one.
        RecentSystemRing ring;
        ring.record(c.sys, c.sys_start, c.sys_end);
        std::vector<Segment> mic = {said(c.mic, c.mic_start, c.mic_end)};
        std::vector<EchoScanBatch> batches = {{"microphone", mic}};
        EXPECT_EQ(scan_echo_candidates(batches, ring).size(), c.candidates);
    }
    // Shared words over the words of both sides together: "yes" is one of three. Case and
    // punctuation do not count, and two sides without words give 0 instead of dividing by zero.
    EXPECT_DOUBLE_EQ(echo_word_similarity("yes", "yes we can"), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(echo_word_similarity("we can", "Yes, we can!"), 2.0 / 3.0);
    EXPECT_EQ(echo_word_similarity("...", "..."), 0.0);
}

TEST(EchoScan, ComparesWithTheRingAndThisTurnsSystemSegments) {
    RecentSystemRing ring;
    ring.record("I think we should go.", 10.5, 12.5);
    std::vector<Segment> mic = {said("I think we should go", 10.0, 12.0), said("  ", 10.0, 12.0)};
    std::vector<Segment> sys = {said("we should go", 11.0, 12.0), said(" ", 10.0, 12.0)};
    // The lane name is matched exactly: the "Microphone" batch holds the same segments, yet adds
    // no candidates to the two found.
    std::vector<EchoScanBatch> batches = {{"microphone", mic}, {"system", sys}, {"Microphone", mic}};
    auto found = scan_echo_candidates(batches, ring);
    ASSERT_EQ(found.size(), 2u);
    const EchoCandidate& a = found[0];
    EXPECT_EQ(a.mic_text, "I think we should go");
    EXPECT_EQ(a.system_text, "I think we should go.");
    EXPECT_EQ(a.mic_start_s, 10.0);
    EXPECT_EQ(a.mic_end_s, 12.0);
    EXPECT_EQ(a.system_start_s, 10.5);
    EXPECT_EQ(a.system_end_s, 12.5);
    // From the later start, 10.5, to the earlier end, 12.0.
    EXPECT_DOUBLE_EQ(a.overlap_s, 1.5);
    EXPECT_DOUBLE_EQ(a.similarity, 1.0);
    EXPECT_EQ(found[1].system_text, "we should go");
    // "we", "should" and "go" are shared, out of five different words.
    EXPECT_DOUBLE_EQ(found[1].similarity, 3.0 / 5.0);

    std::vector<EchoScanBatch> mic_only = {{"microphone", mic}};
    EXPECT_TRUE(scan_echo_candidates(mic_only, RecentSystemRing{}).empty());
}

}  // namespace
}  // namespace qv::transcription
