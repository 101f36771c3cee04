// The text and token rules of the full-decode reconciliation: content words, readable text,
// anchors, time repair and the clean-up of a decoded token lattice.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "transcription/live_tokens.h"
#include "support/full_decode_session.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"

namespace qv::transcription {
namespace {

using live_test::kNaN;
using live_test::tok;

std::vector<std::string> texts(const std::vector<TokenTiming>& tokens) { return test::token_texts(tokens); }

// Each piece gets 0.2 s, starting at 1.0, and begins exactly where the one before it ends, so the
// third covers 1.4 to 1.6. The times are valid and never overlap, which leaves the text as the
// only thing that can decide a result.
std::vector<TokenTiming> toks(std::initializer_list<const char*> pieces) {
    std::vector<TokenTiming> out;
    double t = 1.0;
    for (const char* p : pieces) {
        out.push_back(tok(p, t, t + 0.2));
        t += 0.2;
    }
    return out;
}

TEST(FullDecodeText, ContentCharactersAndWords) {
    struct Case {
        const char* name;
        const char* text;
        bool content;
    };
    // Having content is wider than being a letter or digit: the circled A is a symbol and the
    // vowel sign a spacing mark, yet both count. The lone acute, a non-spacing mark, does not. The
    // same answer is expected for a bare string and for a token that carries it.
    for (const auto& c : {Case{"empty", "", false}, Case{"space", " ", false}, Case{"dots", "...", false},
                          Case{"em_dash", "\u2014", false}, Case{"note", "\u266a", false},
                          Case{"lone_combining_acute", "\u0301", false}, Case{"digit", "7", true},
                          Case{"e_acute", "\u00e9", true}, Case{"circled_a", "\u24b6", true},
                          Case{"vowel_sign_aa", "\u093e", true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_content(c.text), c.content);
        EXPECT_EQ(has_content(tok(c.text, 0.0, 0.1)), c.content);
    }
    // Only white space separates words, the no-break space included. Hyphens, apostrophes and
    // decimal points vanish without splitting, so "e-mail" gives one word and "3.5" becomes "35".
    // A dash standing alone leaves no word behind.
    EXPECT_EQ(text_words("Hello,   WORLD! e-mail"), (std::vector<std::string>{"hello", "world", "email"}));
    EXPECT_EQ(normalized_text("Hello,   WORLD! e-mail"), "helloworldemail");
    EXPECT_EQ(text_words("Don't \u2014 3.5\u00a0ok"), (std::vector<std::string>{"dont", "35", "ok"}));
    // Full lower-casing: the dotted capital I becomes two characters; vowel signs stay in words.
    EXPECT_EQ(text_words("\u0130STANBUL"), (std::vector<std::string>{"i\u0307stanbul"}));
    EXPECT_EQ(text_words("\u0915\u093f\u0924\u093e\u092c!"),
              (std::vector<std::string>{"\u0915\u093f\u0924\u093e\u092c"}));
    EXPECT_EQ(text_words("a\u0301b"), (std::vector<std::string>{"ab"}));   // combining marks are not word characters
    EXPECT_TRUE(text_words(" ... \u2014 ").empty());

    // Despite its name, this comparison is much stricter than equality of normalized_text: runs of
    // white space collapse and the ends are trimmed, but case and punctuation still count.
    EXPECT_TRUE(normalized_text_eq(" a  b ", "a b"));
    EXPECT_TRUE(normalized_text_eq("Hello\u00a0 world", "Hello world"));
    EXPECT_FALSE(normalized_text_eq("A b", "a b"));
    EXPECT_FALSE(normalized_text_eq("Hello world.", "Hello world"));
    EXPECT_EQ(first_content_word("\u2014 ... Okay, so"), "okay");
    EXPECT_FALSE(first_content_word("... !"));
    // The count is in characters, not bytes. In the last pair the final letters share their first
    // UTF-8 byte, so a byte count would give 4 where 2 is expected.
    EXPECT_EQ(common_prefix_char_count("ab", "abc"), 2u);
    EXPECT_EQ(common_prefix_char_count("\u00e9", "e"), 0u);
    EXPECT_EQ(common_prefix_char_count("\u00e9t\u00e9", "\u00e9t\u00e0"), 2u);

    // White space after the mark is skipped, no-break space included. An ellipsis character and
    // the ideographic full stop do not count as terminal marks.
    EXPECT_TRUE(ends_with_terminal_mark("so.  "));
    EXPECT_TRUE(ends_with_terminal_mark(" why?\u00a0"));
    EXPECT_FALSE(ends_with_terminal_mark("well\u2026"));
    EXPECT_FALSE(ends_with_terminal_mark("\u3002"));

    // Words are taken token by token, so "hel" and "lo" stay two entries although they read as one
    // word. The number beside each word is its token's index in the whole list: "35" has 3, not 2,
    // because the "..." token yields no word but keeps its place.
    const auto tokens = std::vector{tok(" hel", 0, 1), tok("lo,", 1, 2), tok(" ...", 2, 3), tok(" 3.5", 3, 4)};
    EXPECT_EQ(token_content_words(tokens),
              (std::vector<ContentWord>{{"hel", 0}, {"lo", 1}, {"35", 3}}));
    EXPECT_EQ(alphanumeric_words_per_token(tokens), 3u);
    EXPECT_EQ(normalized_tokens_text(tokens), "hello35");
}

TEST(FullDecodeText, TokensToTextSpacesGluedCapitals) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        const char* want;
    };
    // A space is put in only where a capitalised piece follows a longer word, as in "meeting" and
    // "Tomorrow". With "is" before "The", or "Up" after "meeting", one side is short and the
    // pieces stay joined. The text as a whole is trimmed at both ends.
    const std::vector<Case> cases = {
        {"glued_capital", toks({" the", " meeting", "Tomorrow"}), "the meeting Tomorrow"},
        {"short_word_before", toks({" is", "The"}), "isThe"},
        {"word_pieces", toks({" hel", "lo"}), "hello"},
        {"after_a_period", toks({" I", " think", " so.", "Then"}), "I think so.Then"},
        {"short_capital_piece", toks({" meeting", "Up"}), "meetingUp"},
        {"leading_space_only_token", toks({"  ", " \u00a0We", " go. "}), "We go."},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_to_text(c.tokens), c.want);
    }
}

TEST(FullDecodeText, AnchorsMarkHowATextBeginsAndEnds) {
    struct Case {
        const char* text;
        std::optional<std::string> leading, trailing;
    };
    for (const auto& c : {Case{"So we go", "sowe", "wego"}, Case{"Absolutely not", "absolutely", "absolutelynot"},
                          Case{"I am", "iam", std::nullopt}, Case{"so I am", "soi", "soiam"},
                          Case{"we should go to the bank", "weshould", "bank"}, Case{"and so on", "and", "soon"},
                          Case{"ok", "ok", std::nullopt}, Case{"a", "a", std::nullopt},
                          Case{"... \u2014", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(leading_content_anchor(c.text), c.leading);
        EXPECT_EQ(trailing_content_anchor(c.text), c.trailing);
    }
}

TEST(FullDecodeTokens, EmptyEdgesGoButASentenceEndStays) {
    // The full stop survives because it follows content; the comma after it goes. In the second
    // list no token has content, so even the "..." is removed and the list ends up empty.
    auto t = toks({",", " hello", " world", ".", ","});
    trim_empty_edges(t);
    EXPECT_EQ(texts(t), (std::vector<std::string>{" hello", " world", "."}));
    auto only = toks({"...", " ,"});
    trim_empty_edges(only);
    EXPECT_TRUE(only.empty());

    auto rest = toks({" b"});
    prepend_tokens(rest, toks({" a"}));
    EXPECT_EQ(texts(rest), (std::vector<std::string>{" a", " b"}));
    prepend_tokens(rest, {});
    EXPECT_EQ(rest.size(), 2u);
}

TEST(FullDecodeTokens, StabilisedTimesSpreadInvalidRuns) {
    Segment seg;
    seg.start_time_seconds = 10.0;
    seg.end_time_seconds = 11.0;
    // A token whose end is not after its start counts as invalid, so all three need new times. No
    // valid neighbour exists, so the segment's own bounds serve as anchors: the 1.0 s between them
    // is cut into four steps of 0.25, giving centres 10.25, 10.5 and 10.75.
    seg.tokens = {tok(" a", 10.5, 10.5), tok(" b", 10.5, 10.5), tok(" c", 10.5, 10.5)};
    auto out = stabilize_segment_token_times(seg);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const double centre = 10.25 + 0.25 * static_cast<double>(k);
        EXPECT_NEAR(out[k].start, centre - 0.02, 1e-9);
        EXPECT_NEAR(out[k].end, centre + 0.02, 1e-9);
        EXPECT_EQ(out[k].text, seg.tokens[k].text);
    }

    // One token squeezed between 2.0 and 2.004: w = 0.002, h = 0.005.
    seg.start_time_seconds = 1.0;
    seg.end_time_seconds = 3.0;
    // Here the anchors are the neighbours, the end of " x" and the start of " z", not the segment
    // bounds. The centre is 2.002, and the minimum half-width of 0.005 makes the new span reach
    // past both anchors. The neighbours' starts are left as they were.
    seg.tokens = {tok(" x", 1.5, 2.0), tok(" y", kNaN, 2.0), tok(" z", 2.004, 2.5)};
    out = stabilize_segment_token_times(seg);
    EXPECT_NEAR(out[1].start, 1.997, 1e-9);
    EXPECT_NEAR(out[1].end, 2.007, 1e-9);
    EXPECT_EQ(out[0].start, 1.5);
    EXPECT_EQ(out[2].start, 2.004);

    // No left anchor (the segment's own times are broken): 0.01 s steps before the right one.
    seg.start_time_seconds = kNaN;
    seg.tokens = {tok(" p", 5.0, 4.0), tok(" q", 5.0, 5.2)};
    out = stabilize_segment_token_times(seg);
    EXPECT_NEAR(out[0].start, 4.99 - 0.005, 1e-9);
    EXPECT_NEAR(out[0].end, 4.99 + 0.005, 1e-9);
    // Nothing to lean on at all.
    seg.tokens = {tok(" r", kNaN, kNaN)};
    out = stabilize_segment_token_times(seg);
    EXPECT_NEAR(out[0].start, 0.005, 1e-9);
    EXPECT_NEAR(out[0].end, 0.015, 1e-9);
}

TEST(FullDecodeTokens, SpliceBoundaryCutsARepeatedPhrase) {
    auto tokens = toks({" we", " will", " see", " you"});
    trim_duplicate_splice_boundary(tokens, toks({" see", " you", " tomorrow"}));
    EXPECT_EQ(texts(tokens), (std::vector<std::string>{" we", " will"}));

    // A single shared word is not enough to cut, since it may be there by chance; the repeat above
    // has two.
    auto one = toks({" we", " will", " see"});
    trim_duplicate_splice_boundary(one, toks({" see", " them"}));
    EXPECT_EQ(one.size(), 3u);

    // The cut falls at a token boundary: the token holding the first repeated word goes whole.
    auto glued = toks({" we", " will see", " you"});
    trim_duplicate_splice_boundary(glued, toks({" see", " you", " soon"}));
    EXPECT_EQ(texts(glued), (std::vector<std::string>{" we"}));
}

TEST(FullDecodeTokens, DedupeAndPruneKeepTheEarlierToken) {
    enum class Step { dedupe, prune };
    struct Case {
        const char* name;
        Step step;
        std::vector<TokenTiming> tokens;
        std::vector<std::string> want;
    };
    // For partial overlap the shared time is measured against the shorter token. " a" (0.05 s)
    // shares 0.04 s with " b", which is 80 %, so " b" goes; in the last case 0.04 s of 0.2 s is 20
    // % and both stay. "ty" overlaps " cat" completely but has no leading space, so it is kept as
    // the rest of a word.
    const std::vector<Case> cases = {
        {"same_word_0.02s_apart", Step::dedupe, {tok(" the", 1.00, 1.10), tok(" the", 1.02, 1.12)}, {" the"}},
        {"same_word_0.05s_apart", Step::dedupe, {tok(" the", 1.00, 1.10), tok(" the", 1.05, 1.15)}, {" the", " the"}},
        // Punctuation tokens count as the same text; a dropped token is not the new reference.
        {"marks_against_the_kept_one", Step::dedupe,
         {tok(",", 1.0, 1.1), tok(".", 1.02, 1.11), tok("!", 1.04, 1.13)}, {",", "!"}},
        {"overlapping_alternative", Step::prune, {tok(" cat", 1.0, 1.3), tok(" hat", 1.05, 1.3)}, {" cat"}},
        {"word_piece_running_on", Step::prune, {tok(" cat", 1.0, 1.3), tok("ty", 1.0, 1.5)}, {" cat", "ty"}},
        // A run of alternatives over one kept token goes as a whole; punctuation always stays.
        {"run_of_alternatives", Step::prune,
         {tok(" cat", 1.0, 1.3), tok(" hat", 1.05, 1.3), tok(",", 1.1, 1.2), tok(" bat", 1.1, 1.32),
          tok(" sat", 1.31, 1.6)},
         {" cat", ",", " sat"}},
        // Partial overlap: dropped only when it covers 55 % of the shorter token.
        {"partial_overlap_of_short_token", Step::prune, {tok(" a", 1.0, 1.05), tok(" b", 1.01, 1.5)}, {" a"}},
        {"partial_overlap_of_long_tokens", Step::prune, {tok(" a", 1.0, 1.2), tok(" b", 1.16, 1.5)}, {" a", " b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tokens = c.tokens;
        if (c.step == Step::dedupe) dedupe_redundant_adjacent_tokens(tokens);
        else prune_overlapping_alternate_content_tokens(tokens);
        EXPECT_EQ(texts(tokens), c.want);
    }
}

TEST(FullDecodeTokens, LatticeExamples) {
    std::vector<TokenTiming> we = {tok(" we", 1.0, 1.2), tok(" we", 1.02, 1.21)};
    normalize_decoded_token_lattice(we);
    EXPECT_EQ(texts(we), (std::vector<std::string>{" we"}));

    // The two readings are interleaved, so equal words are not neighbours until the list is sorted
    // by start. Only then can a comparison of adjacent tokens drop the copies at 1.01 and 1.21.
    std::vector<TokenTiming> reordered = {tok(" I", 1.00, 1.20), tok(" said", 1.20, 1.50), tok(" I", 1.01, 1.21),
                                          tok(" said", 1.21, 1.51)};
    auto sorted = reordered;
    restore_monotonic_time_order(sorted);
    EXPECT_EQ(texts(sorted), (std::vector<std::string>{" I", " I", " said", " said"}));
    normalize_decoded_token_lattice(reordered);
    ASSERT_EQ(texts(reordered), (std::vector<std::string>{" I", " said"}));
    EXPECT_EQ(reordered[0].start, 1.00);
    EXPECT_EQ(reordered[1].start, 1.20);

    // These starts are at most 0.03 s apart, a distance at which the sort keeps list order (see
    // the next check). The equal words therefore stay apart, and the second pair has to be
    // recognised as a repeat without being adjacent.
    std::vector<TokenTiming> repeated = {tok(" I", 1.00, 1.02), tok(" said", 1.02, 1.04), tok(" I", 1.01, 1.03),
                                         tok(" said", 1.03, 1.05)};
    normalize_decoded_token_lattice(repeated);
    ASSERT_EQ(texts(repeated), (std::vector<std::string>{" I", " said"}));
    EXPECT_EQ(repeated[1].start, 1.02);

    std::vector<TokenTiming> close = {tok(" a", 1.03, 1.2), tok(" b", 1.00, 1.3)};
    restore_monotonic_time_order(close);
    EXPECT_EQ(texts(close), (std::vector<std::string>{" a", " b"}));
    // Tokens without valid times keep their place among the others.
    std::vector<TokenTiming> broken = {tok(" c", 2.0, 2.2), tok(" a", 1.0, 1.2), tok(" x", kNaN, kNaN)};
    restore_monotonic_time_order(broken);
    EXPECT_EQ(texts(broken), (std::vector<std::string>{" a", " c", " x"}));
}

// Starts 0.03 s apart chain into groups the comparison cannot order consistently; the sort must
// stay inside the list whatever it answers (the asan preset checks the reads).
TEST(FullDecodeTokens, ReorderingChainsOfCloseStartsStaysInBounds) {
    // The seed fixes the generator, but std::shuffle may use it differently in each standard
    // library. The checks below therefore rest on properties of the result and not on one expected
    // order.
    std::mt19937 rng(77);
    std::vector<TokenTiming> tokens;
    for (int i = 0; i < 500; ++i) {
        const double start = 0.03 * static_cast<double>(i);
        tokens.push_back(i % 37 == 0 ? tok(" w" + std::to_string(i), kNaN, kNaN)
                                     : tok(" w" + std::to_string(i), start, start + 0.02));
    }
    std::shuffle(tokens.begin(), tokens.end(), rng);
    auto sorted = tokens;
    restore_monotonic_time_order(sorted);
    ASSERT_EQ(sorted.size(), tokens.size());
    auto names = texts(sorted), before = texts(tokens);
    // Every token has a unique name, so equal sorted lists prove that reordering neither lost nor
    // doubled a token.
    std::sort(names.begin(), names.end());
    std::sort(before.begin(), before.end());
    EXPECT_EQ(names, before);
    // The same input has to give the same order again, even where the comparison contradicts
    // itself.
    auto again = tokens;
    restore_monotonic_time_order(again);
    EXPECT_EQ(texts(again), texts(sorted));

    // The whole lattice clean-up over the same list keeps its bounds too.
    normalize_decoded_token_lattice(tokens);
    EXPECT_FALSE(tokens.empty());
    EXPECT_LE(tokens.size(), 500u);
}

}  // namespace
}  // namespace qv::transcription
