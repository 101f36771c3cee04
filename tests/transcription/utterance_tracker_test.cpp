// Utterance end detection: sentence ends with abbreviations, clean starts, and
// the commit decision over short answers, pauses, long spans and speaker embeddings.
#include <cmath>

#include <gtest/gtest.h>

#include "live_tokens.h"
#include "transcription/utterance_tracker.h"

namespace qv::transcription {
namespace {

using live_test::tok;

// Token i runs from 0.5 * i to 0.5 * i + 0.4 s, so the third spans 1.0 to 1.4 s and 0.1 s
// separates neighbours.
std::vector<TokenTiming> texts(const std::vector<std::string>& t) {
    std::vector<TokenTiming> out;
    for (std::size_t i = 0; i < t.size(); ++i) out.push_back(tok(t[i], 0.5 * i, 0.5 * i + 0.4));
    return out;
}

// Abbreviations match whatever their case (" CORP.") and with a closing bracket before the period
// (" etc.)."), but only as whole words: " Profs." still ends a sentence. A single initial depends
// on what follows: " J." before " Smith" is a name, before " and" or nothing it is an end.
TEST(Utterance, SentenceFinalKnowsAbbreviationsAndInitials) {
    struct Case {
        std::string text;
        std::optional<std::string> next;
        bool want;
    };
    const std::vector<Case> cases = {
        {" Dr.", std::nullopt, false},  {" Inc.", std::nullopt, false},  {" e.g.", std::nullopt, false},
        {" i.e.", std::nullopt, false}, {" Mrs.", std::nullopt, false},  {" CORP.", std::nullopt, false},
        {" etc.).", std::nullopt, false}, {" J.", " Smith", false},      {" J.", " and", true},
        {" J.", std::nullopt, true},    {" U.S.", std::nullopt, true},   {" end...", std::nullopt, true},
        {" why?", std::nullopt, true},  {" wow!", std::nullopt, true},   {" 3.14", std::nullopt, false},
        {".", std::nullopt, true},      {" ok", std::nullopt, false},    {"", std::nullopt, false},
        {" 42.", std::nullopt, true},   {" Profs.", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " | " + c.next.value_or("(none)"));
        std::vector<std::string> t{c.text};
        // Without a next text the list holds one token, which tests the end of the list and not an
        // empty neighbour.
        if (c.next) t.push_back(*c.next);
        auto tokens = texts(t);
        EXPECT_EQ(is_sentence_final(c.text, 0, tokens), c.want);
    }
}

// A first token without a leading space continues an earlier word, so "42" and "-" are unclean
// while " 42" is clean. After a space, a lowercase ASCII letter or a comma is unclean, but an
// opening quote or bracket is accepted, even before a lowercase word. An accented lowercase letter
// after a space counts as clean, and so does an empty list.
TEST(Utterance, UncleanStarts) {
    struct Case {
        std::vector<std::string> tokens;
        bool want;
    };
    const std::vector<Case> cases = {
        {{"ing", " on"}, true},  {{" hello"}, true},   {{" Hello"}, false},  {{" ,"}, true},
        {{" \"Hi"}, false},      {{" (so"}, false},    {{" 42"}, false},     {{"42"}, true},
        {{"", " Hi"}, false},    {{" \u00e9t\u00e9"}, false}, {{"\u00e9t\u00e9"}, true}, {{"-"}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        EXPECT_EQ(tokens_start_unclean(texts(c.tokens)), c.want);
    }
}

// Runs the decision with the default config, so every time and probability expected below depends
// on those defaults.
struct Decider {
    UtteranceEndConfig config;
    std::optional<UtteranceEnd> operator()(const std::vector<TokenTiming>& tokens, double now, bool tail_speech,
                                           const std::vector<std::vector<float>>& embeddings = {}) const {
        // The ends are worked out again on each call because they depend on `now` as well as on
        // the tokens.
        auto ends = live_test::effective_ends(tokens, now);
        return find_utterance_end_with_tail_speech(tokens, ends, embeddings, tail_speech, config, now);
    }
};

// The number paired with a reason in UtteranceEnd is the zero-based index of the last token
// committed, that token included.
constexpr auto kPause = CommitReason::SilenceAfterWord;
constexpr auto kSpan = CommitReason::MaxSpan;

TEST(UtteranceDecision, ShortAnswersAndPauses) {
    Decider decide;
    EXPECT_FALSE(decide({}, 5.0, false));

    // A confident "Yes." then silence commits.
    std::vector<TokenTiming> yes_period = {tok(" Yes", 0.0, 0.4), tok(".", 0.4, 0.5)};
    // The period ends at 0.5 s, so 0.7 s of silence have passed; index 1 takes the period along
    // with the word.
    EXPECT_EQ(decide(yes_period, 1.2, false), (UtteranceEnd{1, kPause}));
    EXPECT_FALSE(decide(yes_period, 1.0, false));   // 0.5 s is no pause yet

    // A bare word waits for 1.25 s of silence and no speech after it; a click never commits.
    std::vector<TokenTiming> yes = {tok(" Yes", 0.0, 0.2)};
    // The same 0.7 s that committed the punctuated answer is too short for a bare word; at 1.5 s
    // the silence is 1.3 s.
    EXPECT_FALSE(decide(yes, 0.9, false));
    EXPECT_EQ(decide(yes, 1.5, false), (UtteranceEnd{0, kPause}));
    EXPECT_FALSE(decide(yes, 1.5, true));
    EXPECT_FALSE(decide({tok(" Uh", 0.0, 0.08)}, 5.0, false));

    // Two words without punctuation: 4 s of silence, and never while speech follows.
    std::vector<TokenTiming> two = {tok(" Sounds", 0.0, 0.4), tok(" good", 0.5, 1.0)};
    // Silence counts from 1.0 s: 3.9 s here is too little, and exactly 4.0 s on the next line is
    // enough.
    EXPECT_FALSE(decide(two, 4.9, false));
    EXPECT_EQ(decide(two, 5.0, false), (UtteranceEnd{1, kPause}));
    EXPECT_FALSE(decide(two, 9.0, true));

    // A piece glued to the previous decode's word waits even after a pause.
    std::vector<TokenTiming> glued = {tok("ing", 0.0, 0.3), tok(" and", 0.5, 0.8), tok(" then", 4.5, 5.0)};
    // No earlier part is committed either, though 3.7 s lie between the second and third tokens.
    EXPECT_FALSE(decide(glued, 5.7, false));

    // A finished sentence followed by a short unfinished one commits up to the sentence end.
    std::vector<TokenTiming> cut = {tok(" We", 0.0, 0.3), tok(" left.", 0.4, 0.8), tok(" And", 1.0, 1.2),
                                    tok(" then", 1.3, 1.6)};
    EXPECT_EQ(decide(cut, 2.3, false), (UtteranceEnd{1, kPause}));
}

// Here " so" starts at 0.2 s, before " Yes." ends at 0.3 s, and " Yes." has a probability of only
// 0.6. Both the helper and the full decision are checked, as the helper's answer must reach the
// result.
TEST(UtteranceDecision, ShakyShortSentenceBeforeFollowingSpeechWaits) {
    Decider decide;
    std::vector<TokenTiming> tokens = {tok(" Yes.", 0.0, 0.3, 0.6f), tok(" so", 0.2, 0.4), tok(" we", 0.4, 0.6)};
    auto ends = live_test::effective_ends(tokens, 1.3);
    EXPECT_TRUE(should_wait_for_unstable_short_terminal_before_suffix(tokens, ends, true, decide.config));
    EXPECT_FALSE(decide(tokens, 1.3, true));
    // With no speech after the tokens, the 0.7 s of silence since 0.6 s commits the same shaky
    // sentence, leaving " so we" behind.
    EXPECT_EQ(decide(tokens, 1.3, false), (UtteranceEnd{0, kPause}));

    tokens[0].prob = 0.9f;   // a confident "Yes." no longer holds the suffix back
    // The ends computed above still hold, since only the probability changed and not the times.
    EXPECT_FALSE(should_wait_for_unstable_short_terminal_before_suffix(tokens, ends, true, decide.config));
}

// "So and and ... and" with one word every 0.5 s; the last token ends at `last_end`.
std::vector<TokenTiming> talk(std::size_t words, double last_end) {
    std::vector<TokenTiming> t;
    // The capital gives a clean start, and no word carries punctuation, so a sentence end exists
    // only where a test writes one.
    for (std::size_t i = 0; i < words; ++i) t.push_back(tok(i == 0 ? " So" : " and", 0.5 * i, 0.5 * i + 0.4));
    // Only the end moves; the last word still starts at 0.5 * (words - 1). There must be at least
    // one word, as back() on an empty vector is undefined.
    t.back().end = last_end;
    return t;
}

TEST(UtteranceDecision, LongSpansWaitThenCommit) {
    Decider decide;
    EXPECT_FALSE(decide(talk(20, 9.9), 10.0, false));
    // Past 10 s, but with neither a sentence end nor a pause there is nothing to commit at yet.
    EXPECT_FALSE(decide(talk(20, 11.0), 11.1, false));
    auto long_talk = talk(25, 12.5);
    // The tokens reach 12.5 s, the hard span, so all 25 go at once although no sentence has ended;
    // speech still following does not delay this.
    EXPECT_EQ(decide(long_talk, 12.6, false), (UtteranceEnd{24, kSpan}));
    EXPECT_EQ(decide(long_talk, 12.6, true), (UtteranceEnd{24, kSpan}));

    // At the hard span a short unfinished tail after a sentence end stays behind.
    long_talk[21].text = " done.";
    // Tokens 22 to 24, three words after " done.", remain for the next utterance.
    EXPECT_EQ(decide(long_talk, 12.6, false), (UtteranceEnd{21, kSpan}));

    // Between 10 and 12.5 s a finished sentence commits without a pause.
    auto ended = talk(22, 11.0);
    ended.back().text = " end.";
    EXPECT_EQ(decide(ended, 11.1, false), (UtteranceEnd{21, kSpan}));
}

TEST(UtteranceDecision, LonePeriodOnTopOfTheLastWordWaitsForMore) {
    Decider decide;
    // The last word runs from 10.0 to 10.4 s, so a period starting at 10.02 s lies almost wholly
    // on top of it.
    auto t = talk(21, 10.4);
    t.push_back(tok(".", 10.02, 10.45));
    EXPECT_FALSE(decide(t, 10.5, true));
    // Only 0.05 s of silence has passed, so the span is the reason given, not a pause.
    EXPECT_EQ(decide(t, 10.5, false), (UtteranceEnd{21, kSpan}));
    t.back() = tok(".", 10.4, 10.6);   // a period after the word is a real sentence end
    EXPECT_EQ(decide(t, 10.7, true), (UtteranceEnd{21, kSpan}));
}

// The tokens reach 12.6 s, past the hard span. With " Okay." at 0.6 the cut falls back to "
// there." at index 23; at 0.95 it includes " Okay." at index 24.
TEST(UtteranceDecision, LongSpanLeavesAShakyShortLastSentence) {
    Decider decide;
    auto t = talk(24, 11.9);
    t.back().text = " there.";
    t.push_back(tok(" Okay.", 12.2, 12.6, 0.6f));
    EXPECT_EQ(decide(t, 12.7, true), (UtteranceEnd{23, kSpan}));
    t.back().prob = 0.95f;
    EXPECT_EQ(decide(t, 12.7, true), (UtteranceEnd{24, kSpan}));
}

TEST(UtteranceDecision, LongSpanLeavesAShakyClusterAtTheEnd) {
    Decider decide;
    std::vector<TokenTiming> t = {tok(" We", 0.0, 0.3),  tok(" met", 0.4, 0.7),   tok(" first.", 0.8, 1.2),
                                  tok(" and", 8.0, 8.3), tok(" we", 8.4, 8.7),    tok(" went", 9.0, 9.4),
                                  tok(" home", 9.5, 10.0), tok(" right", 12.2, 12.45, 0.6f), tok(" now.", 12.4, 12.6)};
    // The cut goes back to " first." and not to " home", which ends no sentence, so everything
    // from " and" on is kept for later.
    EXPECT_EQ(decide(t, 12.7, true), (UtteranceEnd{2, kSpan}));
    // Raising " right" alone is enough: the last sentence then counts as finished and all nine
    // tokens are committed.
    t[7].prob = 0.95f;
    EXPECT_EQ(decide(t, 12.7, true), (UtteranceEnd{8, kSpan}));
}

TEST(UtteranceDecision, SpeakerChangeScan) {
    Decider decide;
    auto t = talk(5, 2.4);   // short span, no pause: only a speaker change can commit
    // The two vectors point in exactly opposite directions, the clearest change two embeddings can
    // show.
    const std::vector<float> a = {1.0f, 0.0f}, b = {-1.0f, 0.0f}, none = {};
    struct Case {
        const char* name;
        std::vector<std::vector<float>> embeddings;
        std::optional<UtteranceEnd> want;
    };
    // A change commits up to the token before it: in turn_after_two the new voice starts at index
    // 2, so index 1 is the end. A token without an embedding is passed over, and unusable vectors
    // must never pass for a new speaker. Four embeddings for five tokens cannot be matched up, so
    // no change is reported at all.
    const std::vector<Case> cases = {
        {"same_direction", {a, a, a, a, a}, std::nullopt},
        {"turn_after_two", {a, a, b, b, b}, UtteranceEnd{1, CommitReason::SpeakerChange}},
        {"first_two_ignored", {a, b, a, a, a}, std::nullopt},
        {"empty_ones_skipped", {a, none, a, b, b}, UtteranceEnd{2, CommitReason::SpeakerChange}},
        {"length_mismatch_is_no_change", {a, a, {-1.0f, 0.0f, 0.0f}, a, a}, std::nullopt},
        {"count_mismatch_skips_scan", {a, a, b, b}, std::nullopt},
        {"nan_is_no_change", {a, a, {std::nanf(""), 0.0f}, a, a}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(t, 2.5, false, c.embeddings), c.want);
    }
}

TEST(Utterance, ReasonNames) {
    EXPECT_EQ(commit_reason_name(CommitReason::SentenceFinal), "SentenceFinal");
    EXPECT_EQ(commit_reason_name(CommitReason::SilenceAfterWord), "SilenceAfterWord");
    EXPECT_EQ(commit_reason_name(CommitReason::SpeakerChange), "SpeakerChange");
    EXPECT_EQ(commit_reason_name(CommitReason::MaxSpan), "MaxSpan");
    // The long-span tests above are built around this default; changing it means moving their
    // token times too.
    EXPECT_DOUBLE_EQ(UtteranceEndConfig{}.hard_span_s(), 12.5);
}

}  // namespace
}  // namespace qv::transcription
