// The live replay measures: a row's words, the preview of a window, in-order word coverage and
// whether a window still holds a row whose speaker is not settled.
#include "diarization/spans/live_replay.h"

#include <gtest/gtest.h>

namespace qv::diarization {
namespace {

using namespace live_replay;
using Words = std::vector<std::string>;

// Sets the token's text alone, leaving the other columns at their defaults, so the word tests
// depend on nothing but the text.
db::SegmentTokenRow stored(std::string text) { return {.token_text = std::move(text)}; }

// The baseline row that counts as settled: a real name, a non-zero speaker index and an "assigned"
// status. The pending tests each spoil one of these in a copy, so a change here shifts what they
// prove.
db::TranscriptSegment settled_row(std::string text = "") {
    return {.speaker = "Alice", .speaker_index = 1, .audio_source = "system", .text = std::move(text),
            .speaker_identity_status = "assigned"};
}

TEST(LiveReplay, WordsComeFromTokensElseFromText) {
    const auto row = settled_row("Well, it's the Café plan.");
    const std::vector<db::SegmentTokenRow> tokens{stored(" We"), stored("'re"), stored(" OK"), stored("!")};
    // The apostrophe token gives "re" and the lone "!" gives no word at all, so three words come
    // from four tokens.
    EXPECT_EQ(replay_words({&row, tokens}), (Words{"we", "re", "ok"}));
    const std::vector<db::SegmentTokenRow> punctuation{stored(" ..."), stored(","), stored(" \u2014")};
    // Tokens that hold no word count as absent, and the row's text is used instead. Inside a text
    // word the apostrophe is dropped without splitting: "it's" becomes "its".
    EXPECT_EQ(replay_words({&row, punctuation}), (Words{"well", "its", "the", "caf\u00e9", "plan"}));
    EXPECT_EQ(replay_words({&row, {}}), (Words{"well", "its", "the", "caf\u00e9", "plan"}));
    const auto blank = settled_row("  ?! ");
    EXPECT_TRUE(replay_words({&blank, {}}).empty());
}

TEST(LiveReplay, PreviewJoinsTrimmedTextsAndCuts) {
    const auto a = settled_row("  first row "), blank = settled_row(" \t "), b = settled_row("second\n");
    // Each ReplayRow holds the address of its segment, so the segments must outlive the list.
    const std::vector<ReplayRow> rows{{&a, {}}, {&blank, {}}, {&b, {}}};
    // The window is half open: 0 to 3 covers all three rows. The blank middle row adds neither
    // text nor a second space.
    EXPECT_EQ(preview_window(rows, 0, 3), "first row second");
    EXPECT_EQ(preview_window(rows, 1, 2), "");
    EXPECT_EQ(preview_window(rows, 2, 2), "");

    std::string long_text;
    for (int i = 0; i < 20; ++i) long_text += "\u00e9bcdefghi ";   // 200 characters, 220 bytes
    const auto big = settled_row(long_text);
    const std::vector<ReplayRow> one{{&big, {}}};
    const std::string preview = preview_window(one, 0, 1);
    // Each repeat is 10 characters in 11 bytes, so 120 characters are 12 repeats, or 132 bytes. A
    // cut by bytes would come out shorter. The expected text ends in the space after the twelfth
    // word, so nothing is trimmed after the cut.
    EXPECT_EQ(preview, long_text.substr(0, 132));   // 120 characters, 12 of them two bytes
    EXPECT_FALSE(preview.ends_with("..."));
}

TEST(LiveReplay, OrderedCoverage) {
    struct Case {
        const char* name;
        Words covered, covering;
        OrderedWordCoverage want;
    };
    // Match positions index the covering list, while matched_chars adds up the covered words. In
    // "prefixes" that is ship (4) + shipping (8) = 12, where the covering words would give 11.
    const std::vector<Case> cases = {
        {"empty", {}, {"we", "ship"}, {}},
        {"all_in_order",
         {"we", "ship", "friday"},
         {"so", "we", "ship", "on", "friday"},
         {.first_match = 1, .last_match = 4, .matched_words = 3, .matched_chars = 12,
          .first_word_matched = true, .last_word_matched = true}},
        // The second word is missing: the third no longer counts although it is there.
        {"stops_at_first_miss",
         {"we", "never", "ship"},
         {"we", "ship"},
         {.first_match = 0, .last_match = 0, .matched_words = 1, .matched_chars = 2, .first_word_matched = true}},
        // A word found only before the cursor does not count either.
        {"no_going_back",
         {"ship", "we"},
         {"we", "ship"},
         {.first_match = 1, .last_match = 1, .matched_words = 1, .matched_chars = 4, .first_word_matched = true}},
        // Words of 4 bytes or more match by prefix either way; shorter ones only exactly.
        {"prefixes",
         {"ship", "shipping", "the"},
         {"shipped", "ship", "then"},
         {.first_match = 0, .last_match = 1, .matched_words = 2, .matched_chars = 12, .first_word_matched = true}},
        {"short_word_exact_only", {"we"}, {"were"}, {}},
        {"characters_not_bytes",
         {"caf\u00e9"},
         {"caf\u00e9s"},
         {.first_match = 0, .last_match = 0, .matched_words = 1, .matched_chars = 4,
          .first_word_matched = true, .last_word_matched = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole struct, so a field left out of an expected value is checked too: an
        // omitted last_word_matched must be false.
        EXPECT_EQ(ordered_word_coverage(c.covered, c.covering), c.want);
    }
}

TEST(LiveReplay, PendingProjection) {
    const auto settled = settled_row();
    auto shouting = settled_row();
    shouting.speaker_identity_status = "ASSIGNED";
    auto microphone_index = settled_row();
    // Index 0 alone makes the row pending, although its name and status still look settled.
    microphone_index.speaker_index = 0;
    auto no_status = settled_row();
    no_status.speaker_identity_status.reset();
    auto pending_name = settled_row();
    pending_name.speaker = "  (Pending) ";
    auto refining = settled_row();
    refining.speaker_identity_status = "refining";
    struct Case {
        const char* name;
        const db::TranscriptSegment* other;
        bool pending;
    };
    for (const auto& c : {Case{"settled", &settled, false}, Case{"capital_status", &shouting, false},
                          Case{"index_0", &microphone_index, true}, Case{"no_status", &no_status, true},
                          Case{"pending_name", &pending_name, true}, Case{"refining", &refining, true}}) {
        SCOPED_TRACE(c.name);
        // The settled row comes first, so a check that stopped after one row would miss the
        // pending one.
        const std::vector<ReplayRow> rows{{&settled, {}}, {c.other, {}}};
        EXPECT_EQ(candidate_window_has_pending_projection(rows, 0, 2), c.pending);
        // Row 1 is pending in four of the cases, yet the range from 1 to 1 does not include it.
        EXPECT_FALSE(candidate_window_has_pending_projection(rows, 1, 1));   // an empty window
    }
}

}  // namespace
}  // namespace qv::diarization
