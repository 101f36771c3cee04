// Where rows may be cut: split-index normalisation, the structural-anchor snap, word counts,
// child stability and the clean-up of a child's front.
#include "diarization/spans/span_boundary_tokens.h"

#include <gtest/gtest.h>

#include "span_tokens.h"

namespace qv::diarization {
namespace span_boundary_tokens_test {

using namespace span_boundary_tokens;
using span_test::kNaN;
using span_test::row_of;
using span_test::run;
using span_test::tok;

// Shared by the normalise and snap suites. An empty `want` means that no usable cut exists. The
// name becomes part of the test's name, so it must be unique within its suite and use only
// letters, digits and underscores.
struct SplitCase {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::size_t index;
    std::optional<std::size_t> want;
};

class NormalizeSplitIndex : public ::testing::TestWithParam<SplitCase> {};

TEST_P(NormalizeSplitIndex, CutsBetweenWords) {
    EXPECT_EQ(normalize_split_index(GetParam().tokens, GetParam().index), GetParam().want);
}

// A cut moves left off a clitic and right past closing punctuation. Before "'t" in " don", "'t",
// index 2 becomes 1; before a comma, 1 becomes 2. If the move reaches either edge of the row, one
// side would be empty and the result is none. A cut before the second piece of a word moves to the
// word's start, so " Hello", "world" at 1 ends at 0 and gives none, while a cut before a third
// piece is left where it is.
INSTANTIATE_TEST_SUITE_P(
    SpanBoundaryTokens, NormalizeSplitIndex,
    ::testing::Values(
        SplitCase{"clitic_stays_with_its_word", run({" I", " don", "'t", " know"}), 2, 1},
        SplitCase{"curly_clitic", run({" so", " it", "\u2019s", " fine"}), 2, 1},
        SplitCase{"comma_goes_left", run({" hello", ",", " world"}), 1, 2},
        SplitCase{"dash_and_closing_quote_go_left", run({" said", "\u2014", "\u201d", " then"}), 1, 3},
        SplitCase{"ellipsis_reaches_the_end", run({" yes", "..."}), 1, std::nullopt},
        SplitCase{"second_piece_takes_the_first", run({" Hello", "world"}), 1, std::nullopt},
        SplitCase{"second_piece_mid_row", run({" so", " Hello", "world"}), 2, 1},
        SplitCase{"third_piece_stays", run({" un", "believ", "able"}), 2, 2},
        SplitCase{"second_of_three_pieces", run({" un", "believ", "able"}), 1, std::nullopt},
        SplitCase{"blank_token_stays", run({" so", " ", " we"}), 1, 1},
        SplitCase{"full_width_comma_goes_left", run({" yes", "\uff0c", " we"}), 1, 2},
        SplitCase{"inverted_question_mark_is_no_punctuation", run({" yes", "\u00bf", " we"}), 1, 1},
        SplitCase{"index_zero", run({" a", " b"}), 0, std::nullopt},
        SplitCase{"index_at_end", run({" a", " b"}), 2, std::nullopt},
        SplitCase{"index_past_end", run({" a", " b"}), 9, std::nullopt},
        SplitCase{"no_tokens", {}, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Tokens 0.3 s apart, 0.25 s long: no pause of 0.2 s anywhere unless a case makes one.
class SnapSplitIndex : public ::testing::TestWithParam<SplitCase> {};

// An anchor is a cut just after a sentence mark or at a pause of at least 0.2 s. A cut already on
// one stays; otherwise nearby cuts are tried, limited both in tokens and in seconds.
TEST_P(SnapSplitIndex, KeepsOrFindsAStructuralAnchor) {
    EXPECT_EQ(snap_split_index_to_structural_anchor(GetParam().tokens, GetParam().index, kSnapRadiusTokens,
                                                    kSnapMaxShiftS),
              GetParam().want);
}

// In the first case the cut moves from 3 to 2, just behind the full stop, a shift of 0.3 s. With
// tokens 0.8 s apart the same move is too long and gives none. The pause cases differ only in the
// start of " c": 0.45 - 0.25 is 0.2 s and anchors, 0.44 leaves 0.19 s and does not. Where the left
// side has no anchor, the full stop on the right takes the cut from 2 to 4.
INSTANTIATE_TEST_SUITE_P(
    SpanBoundaryTokens, SnapSplitIndex,
    ::testing::Values(
        SplitCase{"left_full_stop_wins", run({" Okay", ".", " So", " yes"}), 3, 2},
        SplitCase{"left_full_stop_too_far", run({" Okay", ".", " So", " yes"}, 0.0, 0.8, 0.75), 3, std::nullopt},
        SplitCase{"no_anchor_within_two_tokens", run({" a", " b", " c", " d", " e", " f", " g"}), 3, std::nullopt},
        SplitCase{"pause_of_exactly_0_2_anchors",
                  {tok(" a", 0.0, 0.1), tok(" b", 0.15, 0.25), tok(" c", 0.45, 0.6), tok(" d", 0.65, 0.8)}, 2, 2},
        SplitCase{"pause_just_short",
                  {tok(" a", 0.0, 0.1), tok(" b", 0.15, 0.25), tok(" c", 0.44, 0.6), tok(" d", 0.65, 0.8)}, 2,
                  std::nullopt},
        SplitCase{"right_candidate_when_left_has_none", run({" a", " b", " c", ".", " d", " e"}), 2, 4},
        SplitCase{"blank_tokens_are_looked_past", run({" Yes", ".", " ", " so"}), 3, 3},
        SplitCase{"question_mark_is_terminal", run({" what", "?", " so"}), 1, 2},
        SplitCase{"ellipsis_character_is_not_terminal", run({" wait", "\u2026", " so"}), 1, std::nullopt},
        SplitCase{"zero_length_token_gives_no_pause",
                  {tok(" a", 0.0, 0.3), tok(" b", 0.5, 0.5), tok(" c", 1.5, 1.8)}, 2, std::nullopt},
        SplitCase{"nan_times_give_no_pause",
                  {tok(" a", 0.0, 0.3), tok(" b", 0.5, kNaN), tok(" c", 1.5, 1.8)}, 2, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpanBoundaryTokens, SnapWithoutRadiusKeepsOnlyAnAnchoredCut) {
    auto tokens = run({" Okay", ".", " So", " yes"});
    // With radius 0 only the given cut is tested: 3 follows " So" and fails, while 2 follows the
    // full stop and stays.
    EXPECT_EQ(snap_split_index_to_structural_anchor(tokens, 3, 0, kSnapMaxShiftS), std::nullopt);
    EXPECT_EQ(snap_split_index_to_structural_anchor(tokens, 2, 0, kSnapMaxShiftS), 2u);
    // A radius far past the row ends the search at the row's edges.
    EXPECT_EQ(snap_split_index_to_structural_anchor(tokens, 3, std::size_t(-1), kSnapMaxShiftS), 2u);
}

TEST(SpanBoundaryTokens, LexicalWords) {
    struct Case {
        std::string_view text;
        std::size_t want;
    };
    // An apostrophe joins letters only when it stands between them, so "it's" is one word and the
    // quotes around 'n' add none. A full stop does separate: "5 p.m." counts 5, p and m. Letters
    // outside ASCII belong to words, and full-width marks do not.
    for (auto [text, want] : {Case{"it\u2019s 5 o'clock", 3}, Case{"rock 'n' roll", 3}, Case{"5 p.m.", 3},
                              Case{"--", 0}, Case{"", 0}, Case{"' hello", 1}, Case{"hello' ", 1},
                              Case{"hello''", 1}, Case{"caf\u00e9 na\u0131ve", 2}, Case{"\uff01\uff1f", 0}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(lexical_word_count(text), want);
    }
    // The pieces are joined before counting, so "don't" is one word although it spans two tokens.
    EXPECT_EQ(lexical_word_count(run({" don", "'t", " go"})), 2u);
    EXPECT_EQ(lexical_word_count(run({})), 0u);
    // Only blanks at the very front are removed; the inner and trailing ones remain. The next
    // check shows that a wholly blank first token disappears the same way.
    EXPECT_EQ(reconstruct_text(run({"  Hello", ",", " world "})), "Hello, world ");
    EXPECT_EQ(reconstruct_text(run({" ", " so"})), "so");
}

TEST(SpanBoundaryTokens, PunctuationIsExactlyTheListedCharacters) {
    // The characters are streamed as numbers, so a failure names the code point even where the
    // terminal cannot show the glyph.
    for (char32_t c : {U'!', U'/', U'@', U'`', U'~', U'\u00ab', U'\u00bb', U'\u2013', U'\u2014', U'\u2018', U'\u2019',
                       U'\u201c', U'\u201d', U'\u2026', U'\u3001', U'\u3002', U'\uff01', U'\uff0c', U'\uff1f'})
        EXPECT_TRUE(is_punctuation_char(c)) << static_cast<std::uint32_t>(c);
    // Near misses: a hyphen outside ASCII, the inverted marks, the full-width full stop, a
    // combining accent and the replacement character. Together with the list above they stop the
    // test from widening to whole Unicode ranges.
    for (char32_t c : {U'a', U'0', U' ', U'\u2010', U'\u00a1', U'\u00bf', U'\uff0e', U'\u0301', U'\uFFFD'})
        EXPECT_FALSE(is_punctuation_char(c)) << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(ends_with_terminal_mark(" so?  "));
    // The sentence marks are a narrower set than punctuation: the ellipsis character and the
    // full-width question mark pass is_punctuation_char but do not end a sentence here.
    EXPECT_FALSE(ends_with_terminal_mark(" so\u2026"));
    EXPECT_FALSE(ends_with_terminal_mark(" so\uff1f"));
    EXPECT_FALSE(ends_with_terminal_mark("   "));
}

TEST(SpanBoundaryTokens, UnstableChildren) {
    struct Case {
        const char* name;
        std::string text;
        double start, end;
        std::vector<TokenTiming> tokens;
        bool unstable;
    };
    // A child needs two words, tokens, text and finite times. Length then works in steps: 0.29 s
    // is too short even with a full stop, 0.35 s passes only with one, and 0.5 s passes without.
    // One word stays unstable even at a full second.
    const std::vector<Case> cases = {
        {"short_without_sentence_end", " ok then", 0.0, 0.35, run({" ok", " then"}), true},
        {"short_with_sentence_end", " ok then.", 0.0, 0.35, run({" ok", " then."}), false},
        {"steady_length", " ok then", 0.0, 0.5, run({" ok", " then"}), false},
        {"one_word", " okay.", 0.0, 1.0, run({" okay."}), true},
        {"too_short", " ok then.", 0.0, 0.29, run({" ok", " then."}), true},
        {"empty_text", "", 0.0, 0.4, run({" ok", " then"}), true},
        {"no_tokens", " ok then.", 0.0, 1.0, {}, true},
        {"nan_times", " ok then.", kNaN, 1.0, run({" ok", " then."}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by hand, so that text, times and tokens can disagree, as in the cases with empty
        // text or no tokens.
        Segment child{.text = c.text, .start_time_seconds = c.start, .end_time_seconds = c.end, .tokens = c.tokens};
        EXPECT_EQ(is_unstable_span_child(child), c.unstable);
    }
}

struct StripCase {
    const char* name;
    std::vector<TokenTiming> tokens;
    // No value means that the function must return nothing, which tells the caller to keep the
    // child as it is.
    std::optional<std::string> text;   // none: nothing to strip
};

class StripLeadingOrphanPunctuation : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripLeadingOrphanPunctuation, CleansTheFrontOnly) {
    const auto& c = GetParam();
    Segment child = row_of(c.tokens);
    // The end and the confidence get values that do not follow from the tokens, so finding them in
    // the result shows that they were carried over and not computed again.
    child.end_time_seconds = 9.0;
    child.confidence = 0.7;
    auto out = strip_leading_orphan_punctuation(child);
    ASSERT_EQ(out.has_value(), c.text.has_value());
    // The assertion above has already matched presence with the expectation, so an empty result
    // here is a finished, passing case.
    if (!out) return;
    EXPECT_EQ(out->text, *c.text);
    ASSERT_FALSE(out->tokens.empty());
    // The start must follow the first remaining token; otherwise the row would still cover the
    // time of the words taken off.
    EXPECT_EQ(out->start_time_seconds, out->tokens.front().start);
    EXPECT_EQ(out->end_time_seconds, 9.0);
    EXPECT_EQ(out->confidence, 0.7);
    EXPECT_EQ(out->speaker_index, 1);
    ASSERT_TRUE(out->text_features);
    // The features must describe the remaining tokens. Values carried over from the full row would
    // still count the removed punctuation.
    EXPECT_EQ(out->text_features->punct_density, transcription::derive_text_features(out->tokens).punct_density);
    EXPECT_EQ(out->text_features->bpe_split_ratio, transcription::derive_text_features(out->tokens).bpe_split_ratio);
}

// A glued "s" goes together with its full stop only when its confidence is low (0.3, not 0.9) and
// at least three tokens exist, so that words remain. Punctuation inside a token is trimmed without
// dropping the token, and trimming stops at an apostrophe: "-'s" becomes "'s", which is then kept
// although a leading "'ll" is removed. A row of punctuation alone gives none, never an empty
// child.
INSTANTIATE_TEST_SUITE_P(
    SpanBoundaryTokens, StripLeadingOrphanPunctuation,
    ::testing::Values(
        StripCase{"leading_comma_token", run({",", " and", " then"}), "and then"},
        StripCase{"weak_glued_fragment_then_period",
                  {tok("s", 0.0, 0.2, 0.3f), tok(".", 0.2, 0.3), tok(" we", 0.4, 0.6), tok(" go", 0.7, 0.9)}, "we go"},
        StripCase{"spaced_fragment_is_a_word", run({" s", ".", " we", " go"}), std::nullopt},
        StripCase{"confident_fragment_stays",
                  {tok("s", 0.0, 0.2, 0.9f), tok(".", 0.2, 0.3), tok(" we", 0.4, 0.6), tok(" go", 0.7, 0.9)},
                  std::nullopt},
        StripCase{"fragment_needs_three_tokens", {tok("s", 0.0, 0.2, 0.3f), tok(".", 0.2, 0.3)}, std::nullopt},
        StripCase{"clitic", run({"'ll", " go"}), "go"},
        StripCase{"digits_are_no_clitic", run({"'99", " go"}), std::nullopt},
        StripCase{"punctuation_glued_to_a_word", run({"\u2014 so", " we"}), "so we"},
        StripCase{"punctuation_up_to_an_apostrophe", run({"-'s", " fine"}), "'s fine"},
        StripCase{"only_punctuation", run({",", "."}), std::nullopt},
        StripCase{"no_tokens", {}, std::nullopt},
        StripCase{"clean_row", run({" we", " go"}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpanBoundaryTokens, NormalizeSpanChildrenReplacesOnlyChangedChildren) {
    std::vector<Segment> children{row_of(run({",", " and", " then"}, 1.0)), row_of(run({" we", " go"}, 2.0))};
    // Copied before the call, because the children are changed in place.
    const Segment untouched = children[1];
    normalize_span_children(children);
    EXPECT_EQ(children[0].text, "and then");
    EXPECT_EQ(children[0].tokens.size(), 2u);
    // The comma started at 1.0 and the next token starts 0.3 s later, so removing it moves the
    // child's start to 1.3.
    EXPECT_DOUBLE_EQ(children[0].start_time_seconds, 1.3);
    EXPECT_EQ(children[1].text, untouched.text);
    EXPECT_EQ(children[1].tokens.size(), untouched.tokens.size());
}

}  // namespace span_boundary_tokens_test
}  // namespace qv::diarization
