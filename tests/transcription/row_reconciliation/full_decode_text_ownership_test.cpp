// Whether decoded text is already on screen: word matching, the character measures and the
// ownership of a candidate by nearby or just-ended rows.
#include <random>

#include <gtest/gtest.h>

#include "transcription/live_tokens.h"
#include "support/full_decode_session.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"

namespace qv::transcription {
namespace {

using test::spoken;
using test::transcript_row;

// The braces pick the vector's iterator-range constructor: a pointer to const char* cannot become
// a std::string, so the two iterators are not read as two elements, and each literal is turned
// into one string.
std::vector<std::string> words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

const auto refs = test::row_refs;

// The counts pin the matching order as well as the matching rule. Each word of the first list
// takes the first later match in the second list, and words passed over on the way are lost to the
// words after it.
TEST(FullDecodeOwnership, WordMatchingIsGreedyAndOrdered) {
    // "we" takes "we", "meet" takes "meeting" by prefix, and "today" steps over "tomorrow" to the
    // last word, giving 3.
    EXPECT_EQ(ordered_match_count(words({"we", "meet", "today"}), words({"we", "meeting", "tomorrow", "today"})), 3u);
    // "today" takes the last word of the second list, so nothing is left for "we" and "meet". A
    // longest common subsequence would give 2 here, so the measure cannot be swapped for one.
    EXPECT_EQ(ordered_match_count(words({"today", "we", "meet"}), words({"we", "meet", "today"})), 1u);
    EXPECT_EQ(ordered_match_count(words({"we", "meet", "today"}), words({"today", "we", "meet"})), 2u);
    // An empty list on either side counts as zero matches.
    EXPECT_EQ(ordered_match_count({}, words({"a"})), 0u);
    EXPECT_EQ(ordered_match_count(words({"a"}), {}), 0u);

    struct Case {
        const char *a, *b;
        bool match;
    };
    // A prefix counts in both directions when the shorter word has four letters, as in
    // meet/meetings, but not when it has three, as in the/then or mee/meet. "then" and "them"
    // share three letters and neither is a prefix of the other.
    for (const auto& c : {Case{"the", "then", false}, Case{"then", "the", false}, Case{"meet", "meetings", true},
                          Case{"meetings", "meet", true}, Case{"then", "them", false}, Case{"the", "the", true},
                          Case{"mee", "meet", false}}) {
        SCOPED_TRACE(std::string(c.a) + "/" + c.b);
        EXPECT_EQ(words_match(c.a, c.b), c.match);
    }
}

TEST(FullDecodeOwnership, CharacterMeasures) {
    // The pair is the length of the shared run and its share of the first text. When either side
    // has no characters left after normalising, both are zero instead of the result of a division
    // by zero.
    EXPECT_EQ(normalized_char_match("", "the plan"), (std::pair<std::size_t, double>{0, 0.0}));
    EXPECT_EQ(normalized_char_match("... \u2014", "the plan"), (std::pair<std::size_t, double>{0, 0.0}));
    EXPECT_EQ(normalized_char_match("the plan", "!"), (std::pair<std::size_t, double>{0, 0.0}));
    // Case, comma and spaces drop out, so the 10 characters of "helloworld" lie whole inside
    // "sohelloworldnow" and the ratio is 10/10.
    EXPECT_EQ(normalized_char_match("Hello, world", "so hello world now"), (std::pair<std::size_t, double>{10, 1.0}));
    // The shared run is "ab": 2 of the 4 characters of the first text give 0.5. The 6 characters
    // of the second text do not enter the ratio.
    const auto [run, ratio] = normalized_char_match("abcd", "xxabyy");
    EXPECT_EQ(run, 2u);
    EXPECT_DOUBLE_EQ(ratio, 0.5);
    // The comparison is on whole code points, not UTF-8 bytes: the accented capital is lowered to
    // one character and the exclamation mark is dropped.
    EXPECT_EQ(normalized_chars("\u00c9t\u00e9!"), U"\u00e9t\u00e9");
    EXPECT_EQ(lcs_len_chars(U"", U"abc"), 0u);
    // Gaps are allowed here, so a, c and e match in order across "abcde" and give 3, although no
    // two of them are adjacent there.
    EXPECT_EQ(lcs_len_chars(U"abcde", U"ace"), 3u);
    EXPECT_EQ(lcs_len_chars(U"abc", U"xyz"), 0u);
}

TEST(FullDecodeOwnership, OwnerTextOwnsCandidate) {
    // Derives the word list from the same text it passes, because the function under test takes
    // both and they have to describe one candidate.
    const auto owns = [](const std::string& candidate, const std::string& owner) {
        const auto w = text_words(candidate);
        return owner_text_owns_candidate_text(candidate, w, owner);
    };
    // Five words on either side are never enough.
    EXPECT_FALSE(owns("one two three four five", "one two three four five"));
    EXPECT_TRUE(owns("one two three four five six", "one two three four five six"));
    // The owner lacks the first candidate word: 6 of 6 once it is skipped.
    const std::string skipped = "xylophone alpha bravo charlie delta echo foxtrot";
    // "xylophone" matches only the owner's last word and uses up everything before it, so the
    // plain count is 1 of 7. Ownership below therefore has to come from leaving out the first
    // candidate word.
    EXPECT_EQ(ordered_match_count(text_words(skipped), text_words("alpha bravo charlie delta echo foxtrot xylophone")),
              1u);
    EXPECT_TRUE(owns(skipped, "alpha bravo charlie delta echo foxtrot xylophone"));
    // Two trailing words missing: 6 of 8, then 5 of 7 and 4 of 6; the characters are too few.
    const std::string longer = "alpha bravo charlie delta echo foxtrot unrelated wordings";
    EXPECT_EQ(ordered_match_count(text_words(longer), text_words("alpha bravo charlie delta echo foxtrot")), 6u);
    // The shared run "alphabravocharliedeltaechofoxtrot" has 33 characters, which is long enough,
    // but the candidate has 50, and 33/50 = 0.66 stays under 0.78.
    EXPECT_FALSE(owns(longer, "alpha bravo charlie delta echo foxtrot"));
    // The character test: a run of 24+ characters that is 78 % of the candidate.
    EXPECT_TRUE(owns("thequarterlybudgetreview is on", "we did the quarterly budget review is on friday"));
    EXPECT_FALSE(owns("", "we did the quarterly budget review is on friday"));
}

// The character test looks for a long enough shared run without the full table; it must answer
// as the measure does. No candidate words: only the character test can own.
TEST(FullDecodeOwnership, CharacterTestAgreesWithTheMeasure) {
    // A fixed seed makes every run test the same texts. The standard fixes the output of mt19937,
    // and taking remainders avoids the distribution classes, whose results differ between standard
    // libraries.
    std::mt19937 rng(140);
    // Every fifth character is a space and the rest come from three letters, so chance matches
    // between unrelated texts are frequent and the search for a long run meets many false starts.
    const auto random_text = [&](std::size_t chars) {
        std::string out;
        for (std::size_t i = 0; i < chars; ++i) out += i % 5 == 4 ? ' ' : static_cast<char>('a' + rng() % 3);
        return out;
    };
    int owned = 0;
    for (int i = 0; i < 400; ++i) {
        std::string owner = random_text(40 + rng() % 60);
        std::string candidate = random_text(20 + rng() % 50);
        if (i % 2 == 0) {   // often a long piece of the owner, so that both answers occur
            // The owner has at least 40 characters, so a start of at most 9 is inside it, and
            // substr shortens a piece that would run past the end. Spaces do not count in the
            // measure: a 30-character piece holds only 24 letters, so shorter copies fail by
            // themselves.
            const std::size_t at = rng() % 10, len = 24 + rng() % 16;
            candidate = owner.substr(at, len) + random_text(rng() % 12);
        }
        const auto [run, ratio] = normalized_char_match(candidate, owner);
        // The full measure is the reference answer. Both limits are inclusive and both must hold.
        const bool want = ratio >= 0.78 && run >= 24;
        owned += want;
        EXPECT_EQ(owner_text_owns_candidate_text(candidate, {}, owner), want) << candidate << " | " << owner;
    }
    // Guards against an empty test: if nearly all 400 pairs gave the same answer, agreement would
    // prove little. A change to the generator or the limits has to keep both answers present.
    EXPECT_GT(owned, 20);
    EXPECT_LT(owned, 380);
}

// One decision for the candidate window from 13.0 to 14.0 s. `excluded` holds row ids that must
// not own the candidate even when their text matches.
struct NearbyCase {
    const char* name;
    std::vector<db::TranscriptSegment> rows;
    std::vector<std::int64_t> excluded;
    bool owned;
};

// Each distance rule is tested on both sides of its limit, with text that would match if the times
// allowed it.
TEST(FullDecodeOwnership, NearbyVisibleRows) {
    const std::string candidate = "alpha bravo charlie delta echo foxtrot golf hotel";
    const auto row = [](std::int64_t id, const char* text, double s, double e, const char* lane = "system") {
        return transcript_row(id, text, s, e, lane);
    };
    // A row may start up to 12 s after the window's end (26 - 14) or end up to 12 s before its
    // start (13 - 1). Rows may be joined over a gap of up to 2 s while the joined span stays
    // within 18 s. The lane is compared without regard to case or outer spaces.
    const std::vector<NearbyCase> cases = {
        {"one_row", {row(1, "Alpha, bravo charlie delta echo foxtrot golf hotel.", 10, 14)}, {}, true},
        {"excluded", {row(1, "Alpha, bravo charlie delta echo foxtrot golf hotel.", 10, 14)}, {1}, false},
        {"microphone", {row(1, "alpha bravo charlie delta echo foxtrot golf hotel", 10, 14, "microphone")}, {}, false},
        {"spaced_capital_lane", {row(1, "alpha bravo charlie delta echo foxtrot golf hotel", 10, 14, " System ")}, {},
         true},
        {"twelve_seconds_after", {row(1, "alpha bravo charlie delta echo foxtrot golf hotel", 26, 30)}, {}, true},
        {"too_far_after", {row(1, "alpha bravo charlie delta echo foxtrot golf hotel", 26.5, 30)}, {}, false},
        {"twelve_seconds_before", {row(1, "alpha bravo charlie delta echo foxtrot golf hotel", 0, 1)}, {}, true},
        {"too_far_before", {row(1, "alpha bravo charlie delta echo foxtrot golf hotel", 0, 0.5)}, {}, false},
        {"broken_times", {row(1, "alpha bravo charlie delta echo foxtrot golf hotel", 12, 12)}, {}, false},
        {"two_rows_2s_apart",
         {row(1, "alpha bravo charlie delta", 10, 12), row(2, "echo foxtrot golf hotel", 14, 16)}, {}, true},
        {"two_rows_3s_apart",
         {row(1, "alpha bravo charlie delta", 10, 12), row(2, "echo foxtrot golf hotel", 15, 17)}, {}, false},
        {"joined_span_19s",
         {row(1, "alpha bravo charlie delta", 0, 10), row(2, "echo foxtrot golf hotel", 12, 19)}, {}, false},
        {"joined_span_18s",
         {row(1, "alpha bravo charlie delta", 1, 10), row(2, "echo foxtrot golf hotel", 12, 19)}, {}, true},
        // No two of these own the candidate; the three together do, once sorted by start.
        {"three_rows_sorted_by_start",
         {row(3, "foxtrot golf hotel", 15, 16), row(1, "alpha bravo charlie", 10, 12), row(2, "delta echo", 12.5, 14)},
         {},
         true},
        {"three_rows_one_excluded",
         {row(3, "foxtrot golf hotel", 15, 16), row(1, "alpha bravo charlie", 10, 12), row(2, "delta echo", 12.5, 14)},
         {2},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = refs(c.rows);
        // The text form and the token form run on the same rows and must give the same decision,
        // so a rule changed in one has to change in the other.
        EXPECT_EQ(text_owned_by_nearby_visible_rows(candidate, r, c.excluded, 13.0, 14.0), c.owned);
        EXPECT_EQ(token_chunk_owned_by_nearby_visible_rows(spoken(candidate, 13.0, 0.1), r, c.excluded, 13.0, 14.0),
                  c.owned);
    }
    // Five candidate words are never owned; a window without a length owns nothing.
    const std::vector<db::TranscriptSegment> same = {row(1, "alpha bravo charlie delta echo", 10, 14)};
    EXPECT_FALSE(text_owned_by_nearby_visible_rows("alpha bravo charlie delta echo", refs(same), {}, 10, 14));
    const std::vector<db::TranscriptSegment> one = {row(1, candidate.c_str(), 10, 14)};
    EXPECT_FALSE(text_owned_by_nearby_visible_rows(candidate, refs(one), {}, 14, 14));
}

// Unlike the nearby-row check, this one lets a microphone row own the chunk. Time is measured from
// the row's end to the chunk's start at 20.0 s.
TEST(FullDecodeOwnership, RecentPriorRowsOfEitherLane) {
    const auto chunk = spoken("we ship the release", 20.0, 0.3);
    const auto owned = [&](std::vector<db::TranscriptSegment> rows, std::vector<std::int64_t> excluded = {}) {
        return token_chunk_owned_by_recent_prior_rows(chunk, refs(rows), excluded, 20.0);
    };
    EXPECT_TRUE(owned({transcript_row(1, "So we ship the release.", 15, 19.9, "microphone", 0)}));
    // Neither row holds the whole chunk, so this passes only if the texts of neighbouring rows are
    // joined first.
    EXPECT_TRUE(owned({transcript_row(1, "So we ship", 12, 14), transcript_row(2, "the release", 14, 14.5)}));
    EXPECT_TRUE(owned({transcript_row(1, "We ship the release", 12, 14.0)}));    // ended 6.0 s before
    EXPECT_FALSE(owned({transcript_row(1, "We ship the release", 12, 13.5)}));   // 6.5 s before
    // A row may also end slightly after the chunk starts: 0.25 s of overlap is accepted, 0.3 s is
    // not.
    EXPECT_TRUE(owned({transcript_row(1, "We ship the release", 18, 20.25)}));
    EXPECT_FALSE(owned({transcript_row(1, "We ship the release", 18, 20.3)}));
    EXPECT_FALSE(owned({transcript_row(1, "We ship the release", 18, 19.5)}, {1}));
    // Three of the four chunk words match, which is too few, and the longest shared run is the 7
    // characters of "release", short of the 12 the character test needs.
    EXPECT_FALSE(owned({transcript_row(1, "We ship a release", 18, 19.5)}));
    // The character test: 12+ characters in one run, 92 % of the chunk.
    EXPECT_TRUE(owned({transcript_row(1, "weshipthereleas e", 18, 19.5)}));
    // Fewer than three chunk words are never owned.
    EXPECT_FALSE(token_chunk_owned_by_recent_prior_rows(spoken("ship it", 20.0),
                                                        refs({transcript_row(1, "ship it", 18, 19.5)}), {}, 20.0));

    // The exact form wants the row to hold the chunk's words and nothing else, and takes only one
    // row into account. Prefix matching still applies, so "meeting" is covered by "meet".
    const auto exactly = [&](const char* text, double end) {
        const std::vector<db::TranscriptSegment> rows = {transcript_row(1, text, 15, end, "microphone", 0)};
        return token_chunk_exactly_owned_by_recent_prior_row(spoken("we meeting today", 20.0), refs(rows), {}, 20.0);
    };
    EXPECT_TRUE(exactly("We meet, today!", 19.0));
    // All chunk words are present in order, but the leading "So" makes the row more than the
    // chunk.
    EXPECT_FALSE(exactly("So we meet today", 19.0));
    // The text matches; the row ended 6.5 s before the chunk, past the same 6 s limit.
    EXPECT_FALSE(exactly("We meet today", 13.5));
}

}  // namespace
}  // namespace qv::transcription
