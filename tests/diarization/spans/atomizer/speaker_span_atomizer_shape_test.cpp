// The atomizer's shape questions about the token runs on either side of a row boundary, and the
// two adjusters of a proposed cut.
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"

#include <gtest/gtest.h>

#include "diarization/spans/span_tokens.h"

namespace qv::diarization {
namespace speaker_span_atomizer_shape_test {

using namespace speaker_span_atomizer;
using span_test::kNaN;
using span_test::run;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;

// Pins down, on small hand-made token lists, how the atomizer judges the two sides of a row
// boundary. The tests start with the text of one token, go on to joined tokens and whole runs,
// then to pairs and triples of rows, and end with the functions that return a cut index. The lists
// come from `run` and `tok`, and many expectations change one text, time, probability or argument
// of an accepted input, so a failure points at the rule that moved. No database or state is shared
// between tests.
TEST(AtomizerShape, TokenTexts) {
    struct Case {
        std::string_view text;
        // The order of these flags is the order of the six checks in the loop below. The rows are
        // filled by position and the flags are all `bool`, so a swapped pair still compiles and
        // merely tests the wrong thing.
        bool continuation, lower, upper, new_unit, fragment, single_letter;
    };
    for (const auto& c : {
             // A token can be a continuation and a new unit at once: " and" is lower case but
             // carries a leading space. "ing" has no space, so it is a fragment and not a new
             // unit.
             Case{" and", true, true, false, true, false, false},
             Case{" And", false, false, true, true, false, false},
             Case{"ing", true, true, false, false, true, false},
             Case{" 5pm", true, false, false, true, false, false},   // a digit is neither case
             Case{" (hello", true, true, false, true, false, false},
             Case{" \u00ablater", false, true, false, true, false, false},   // « is not ASCII punctuation
             Case{" \u00c9lan", false, false, true, true, false, false},
             Case{"\u00df", true, true, false, false, true, true},
             Case{"(a)", true, true, false, false, true, true},
             Case{" A ", false, false, true, true, false, true},
             Case{"a.", true, true, false, false, true, false},
             Case{"ab", true, true, false, false, true, false},
             Case{" ,", true, false, false, false, false, false},
             Case{"?", true, false, false, false, false, false},
             Case{"\uff0c", false, false, false, false, false, true},       // full-width: one character left
             Case{"\u0301", false, false, false, false, false, true},       // a lone combining mark
             Case{"   ", false, false, false, false, false, false},
             Case{"", false, false, false, false, false, false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(token_starts_like_continuation(c.text), c.continuation);
        // Leading punctuation is skipped before the case is judged, which is why "(a)" counts as
        // lower case. Neither this nor the capital check holds for " 5pm", so a false answer here
        // doesn't mean a capital.
        EXPECT_EQ(first_word_char_is_lowercase(c.text), c.lower);
        EXPECT_EQ(first_word_char_is_capital(c.text), c.upper);
        // In this table the answer is true exactly when a leading space is followed by a word
        // character, whatever its case. " ," has the space but no word character and is refused.
        EXPECT_EQ(starts_new_spoken_unit_after_terminal(c.text), c.new_unit);
        EXPECT_EQ(token_starts_with_bare_alphanumeric_fragment(c.text), c.fragment);
        EXPECT_EQ(token_is_single_ascii_letter_without_terminal(c.text), c.single_letter);
    }
}

TEST(AtomizerShape, InitialismsAndExtensions) {
    struct Case {
        const char* name;
        TokenTiming prev, next;
        bool want;
    };
    // Two single letters join whatever the pause, here even across 1.9 s. A short lower-case
    // extension joins at any gap shown when it has no leading space; with a space it must follow
    // almost at once: 0.37 - 0.30 = 0.07 s passes and 0.39 - 0.30 = 0.09 s does not. A NaN gap
    // counts as not close. Length matters as well: "txt" passes where "text" fails, and "file"
    // passes where "whatever" fails.
    const std::vector<Case> cases = {
        {"single_letters", tok("U.", 0.0, 0.1), tok("S", 0.1, 0.2), true},
        {"single_letters_spaced_and_late", tok(" U.", 0.0, 0.1), tok(" S", 2.0, 2.1), true},
        {"glued_extension", tok(" file.", 0.0, 0.3), tok("txt", 1.0, 1.2), true},
        {"co_timed_extension", tok(" file.", 0.0, 0.3), tok(" txt", 0.37, 0.5), true},
        {"spaced_extension", tok(" file.", 0.0, 0.3), tok(" txt", 0.39, 0.5), false},
        {"nan_gap_spaced", tok(" file.", 0.0, kNaN), tok(" txt", kNaN, 0.5), false},
        {"capital_after_period", tok(" Done.", 0.0, 0.3), tok("So", 0.3, 0.5), false},
        {"stem_too_long", tok(" whatever.", 0.0, 0.3), tok("txt", 0.3, 0.5), false},
        {"extension_too_long", tok(" file.", 0.0, 0.3), tok("text", 0.3, 0.5), false},
        {"no_period", tok(" file", 0.0, 0.3), tok("txt", 0.3, 0.5), false},
        {"digit_letters", tok(" 3.", 0.0, 0.3), tok("5", 0.3, 0.5), false},
        {"blank_next", tok(" U.", 0.0, 0.3), tok(" ", 0.3, 0.5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_initialism_or_extension_continuation(c.prev, c.next), c.want);
    }
    // A period decoded as its own token is judged with the word before it.
    EXPECT_TRUE(joined_boundary_is_initialism_or_extension_continuation(run({" e", "."}), run({"g", " so"})));
    // Only the last word and its period are joined into "U."; the " the" before them must not make
    // the stem look longer than one letter.
    EXPECT_TRUE(joined_boundary_is_initialism_or_extension_continuation(run({" the", " U", "."}), run({" S"})));
    EXPECT_FALSE(joined_boundary_is_initialism_or_extension_continuation(run({" word", ","}), run({"s"})));
    // A bare period has no word to be joined with, so the answer is false and nothing in front of
    // the list may be read.
    EXPECT_FALSE(joined_boundary_is_initialism_or_extension_continuation(run({"."}), run({"s"})));
    EXPECT_FALSE(joined_boundary_is_initialism_or_extension_continuation(run({" U."}), Tokens{}));
    EXPECT_FALSE(joined_boundary_is_initialism_or_extension_continuation(Tokens{}, run({"S"})));

    // "S" is glued to "U" here. The `spaced` list further down differs only in the space before
    // "S", and the same arguments then give false.
    auto us = run({" U", "S", "."});
    EXPECT_TRUE(is_single_letter_initialism_boundary(us, 1, us[1], 2));
    EXPECT_FALSE(is_single_letter_initialism_boundary(us, 1, us[1], 1));   // no token after it
    EXPECT_FALSE(is_single_letter_initialism_boundary(us, 0, us[0], 3));
    EXPECT_FALSE(is_single_letter_initialism_boundary(us, 2, us[2], 1));
    auto spaced = run({" U", " S", "."});
    EXPECT_FALSE(is_single_letter_initialism_boundary(spaced, 1, spaced[1], 2));
    // Index 9 lies outside the three tokens, so the bound has to be checked before the list is
    // indexed. The token argument is still a valid one, which leaves the index as the only thing
    // wrong.
    EXPECT_FALSE(is_single_letter_initialism_boundary(us, 9, us[1], 2));   // past the list

    // The unit is recognised whether the periods sit inside the letter tokens or arrive as tokens
    // of their own. Letters already merged into one token, as in " US.", don't count.
    EXPECT_TRUE(next_starts_initialism_unit(run({" U.", "S."})));
    EXPECT_TRUE(next_starts_initialism_unit(run({" U", ".", "S"})));
    EXPECT_FALSE(next_starts_initialism_unit(run({" U", " so"})));
    EXPECT_FALSE(next_starts_initialism_unit(run({" US."})));
    EXPECT_FALSE(next_starts_initialism_unit(Tokens{}));
}

// Each case is a run of token texts 0.3 s apart (probability 0.9 unless the case says).
TEST(AtomizerShape, SentenceEndsInARun) {
    struct Case {
        const char* name;
        Tokens run;
        bool complete_short, complete_tail, strong_long;
        std::size_t tail_words;
    };
    Tokens strong = run({" Yes", ".", " We", " will", " ship", " it", " soon", "."});
    // A copy that differs from `strong` only in the probability of its final period, 0.8 instead
    // of 0.9. That alone turns the strong-tail answer to false, so the closing punctuation's
    // confidence matters as well as that of the words.
    Tokens weak_end = strong;
    weak_end.back().prob = 0.8f;
    // An end mark is interior when any token follows it, even a blank one. In "What now? " the
    // last token is a space, so "?" becomes interior, the tail holds 0 words and nothing counts as
    // complete. With the mark last, as in " We can go.", there is no interior end and the whole
    // run is the tail, 3 words. A complete tail needs more than one word: "We go." passes and
    // "Go." does not.
    const std::vector<Case> cases = {
        {"one_word", run({" Yes", "."}), false, false, false, 1},
        {"three_words_one_end", run({" We", " can", " go", "."}), true, true, false, 3},
        {"end_after_the_first_word", run({" Yes", ".", " We", " go"}), false, false, false, 2},
        {"white_space_after_the_end", run({" What", " now", "?", " "}), false, false, false, 0},
        {"two_word_tail", run({" Yes", ".", " We", " go", "."}), false, true, false, 2},
        {"one_word_tail", run({" Yes", ".", " Go", "."}), false, false, false, 1},
        {"strong_long_tail", strong, false, true, true, 5},
        {"long_tail_weak_end", weak_end, false, true, false, 5},
        {"no_tokens", {}, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(complete_short_terminal_unit_without_interior(c.run), c.complete_short);
        EXPECT_EQ(has_complete_terminal_tail_after_interior_terminal(c.run), c.complete_tail);
        EXPECT_EQ(has_strong_long_terminal_tail_after_interior_terminal(c.run), c.strong_long);
        // The count doesn't need a closing mark: " Yes. We go" gives 2 although its tail is
        // unfinished. A caller that wants a finished sentence has to ask one of the other checks
        // as well.
        EXPECT_EQ(trailing_phrase_word_count_after_last_interior_terminal(c.run), c.tail_words);
    }
    // The end mark may stand anywhere in the tokens, here before " and". The ellipsis in the next
    // check is not accepted as an end.
    EXPECT_TRUE(tail_stop_tokens_have_terminal(run({" so", "!", " and"})));
    EXPECT_FALSE(tail_stop_tokens_have_terminal(run({" so", "\u2026", " "})));
    // Either source is enough. Here only the row text has the period, in the next check only the
    // tokens have a "?", and with neither the answer is false.
    EXPECT_TRUE(current_text_or_tokens_end_terminal(" We go.", run({" We", " go"})));
    EXPECT_TRUE(current_text_or_tokens_end_terminal(" We go", run({" We", " go?"})));
    EXPECT_FALSE(current_text_or_tokens_end_terminal(" We go", Tokens{}));
    EXPECT_TRUE(first_terminal_unit_is_short_exchange(run({" Yes", " sure", ".", " And", " then", " we", " go"})));
    EXPECT_FALSE(first_terminal_unit_is_short_exchange(run({" Yes", ".", " And", " then"})));
    EXPECT_FALSE(first_terminal_unit_is_short_exchange(run({" no", " end"})));
}

TEST(AtomizerShape, CompactTurns) {
    Tokens turn = run({" That", " works", " for", " me", "."});   // 4 words in 1.15 s
    EXPECT_TRUE(compact_supported_turn_slice(turn, turn.size()));
    EXPECT_FALSE(compact_supported_turn_slice(turn, 2));              // 2 words
    EXPECT_TRUE(compact_supported_turn_slice(turn, 99));              // n past the end is the whole run
    Tokens slow = run({" That", " works", " for", " me"}, 0.0, 0.6);  // content over 2.05 s
    EXPECT_FALSE(compact_supported_turn_slice(slow, slow.size()));
    // The timing equals that of `turn`, so the drop from 0.9 to 0.7 in probability is what rejects
    // the slice.
    Tokens unsure = run({" That", " works", " for", " me"}, 0.0, 0.3, 0.25, 0.7f);
    EXPECT_FALSE(compact_supported_turn_slice(unsure, unsure.size()));
    // NaN compares false with everything, so a test of the form "too long" would let this run
    // through. An unknown start has to end in a refusal.
    Tokens nan_start = turn;
    nan_start[0].start = kNaN;
    EXPECT_FALSE(compact_supported_turn_slice(nan_start, nan_start.size()));

    // current: "Yes. Sure." (2 words, tail of 1 word); the next row 7 words with a sentence end.
    Tokens cur = run({" Yes", ".", " Sure", "."});
    // The accepted call. The next five checks each change one argument: 7 current words are too
    // many, 6 next words too few, the first flag has to be set and either of the last two forbids
    // the answer.
    EXPECT_TRUE(compact_multi_terminal_turn_owns_boundary(cur, 2, 7, true, false, false));
    EXPECT_FALSE(compact_multi_terminal_turn_owns_boundary(cur, 7, 7, true, false, false));
    EXPECT_FALSE(compact_multi_terminal_turn_owns_boundary(cur, 2, 6, true, false, false));
    EXPECT_FALSE(compact_multi_terminal_turn_owns_boundary(cur, 2, 7, false, false, false));
    EXPECT_FALSE(compact_multi_terminal_turn_owns_boundary(cur, 2, 7, true, true, false));
    EXPECT_FALSE(compact_multi_terminal_turn_owns_boundary(cur, 2, 7, true, false, true));
    // The blank last token makes "?" an interior end, as in the sentence-end table above, so the
    // tail has 0 words where `cur` has 1.
    EXPECT_FALSE(compact_multi_terminal_turn_owns_boundary(run({" Yes", ".", " Sure", "?", " "}), 2, 7, true, false,
                                                           false));

    // A four-word turn between two six-word turns, 0.05 s from each.
    Tokens prev = run({" We", " should", " ship", " it", " this", " week"}, 0.0);
    // `prev` ends at 1.5 + 0.25 = 1.75 and this turn starts at 1.8. Its last word ends at 1.8 +
    // 0.9 + 0.25 = 2.95, just before `next` at 3.0. Changing a start or adding a word shifts these
    // gaps and may flip the answers below.
    Tokens mid = run({" Sounds", " good", " to", " me"}, 1.8);
    Tokens next = run({" Then", " let", " us", " plan", " the", " release"}, 3.0);
    EXPECT_TRUE(compact_turn_between_long_spans_should_stay_separate(prev, mid, next));
    // A middle turn needs a neighbour on both sides; without a previous row it isn't protected,
    // however well the rest fits.
    EXPECT_FALSE(compact_turn_between_long_spans_should_stay_separate(std::nullopt, mid, next));
    EXPECT_FALSE(compact_turn_between_long_spans_should_stay_separate(prev, mid, run({" Then", " go"}, 3.0)));
    EXPECT_FALSE(compact_turn_between_long_spans_should_stay_separate(
        prev, mid, run({" Then", " let", " us", " plan", " the", " release"}, 4.0)));   // 1.05 s later
}

TEST(AtomizerShape, ContinuationsAcrossTheBoundary) {
    Tokens open = run({" we", " went"});
    struct Case {
        const char* name;
        Tokens current, next;
        bool want;
    };
    Tokens late = run({" to", " the", " store", "."});
    // Only the start of the period changes, from 0.9 s to 2.8 s after the first token, and its end
    // stays at 1.15. The refusal therefore comes from the start time of the sentence end.
    late[3].start = late[0].start + 2.8;
    // The next row has to complete the open sentence soon and in lower case, with " I" as the
    // accepted capital. Leading punctuation is stepped over: in ", to town." the two words after
    // the comma are enough, while a single word before the period, as in " home.", is not. In the
    // eight-token case the period sits at index 8, 2.4 s after the start, and is refused.
    const std::vector<Case> cases = {
        {"lower_case_completion", open, run({" to", " the", " store", "."}), true},
        {"current_ends_a_sentence", run({" we", " went", "."}), run({" to", " the", " store", "."}), false},
        {"capitalised_next", open, run({" The", " store", "."}), false},
        {"lone_capital", open, run({" I", " think", "."}), true},
        {"one_content_token_before_the_end", open, run({" home", ".", " and", " more", "."}), false},
        {"end_too_late", open, late, false},
        {"end_after_eight_tokens", open, run({" a", " b", " c", " d", " e", " f", " g", " h", "."}), false},
        {"leading_punctuation_then_completion", open, run({",", " to", " town", "."}), true},
        {"no_content", open, run({",", "."}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nonterminal_terminal_completion_continuation(c.current, c.next), c.want);
    }
}

TEST(AtomizerShape, CoTimedPeriod) {
    // "went" 1.0-1.2 with a period decoded on top of it (1.02-1.2); the next row at `next_start`.
    auto current = [](double period_start) {
        // The word before the period is fixed at 1.0-1.2, so `period_start` sets how far apart the
        // two start: 0.02 s for 1.02 and 0.1 s for 1.1. The first counts as decoded on top of the
        // word, the second does not.
        return Tokens{tok(" we", 0.6, 0.9), tok(" went", 1.0, 1.2), tok(".", period_start, 1.2)};
    };
    auto next = [](double start) { return Tokens{tok(" to", start, start + 0.2)}; };
    // The next row begins 1.25 - 1.2 = 0.05 s after the period ends. At 1.3 the gap is 0.1 s and
    // the period is taken as a real end.
    EXPECT_TRUE(current_terminal_period_is_cotimed_continuation(current(1.02), next(1.25)));
    // An overlap is accepted as well: the next row starts 0.24 s before the current one ends.
    EXPECT_TRUE(current_terminal_period_is_cotimed_continuation(current(1.02), next(0.96)));
    EXPECT_FALSE(current_terminal_period_is_cotimed_continuation(current(1.02), next(1.3)));
    EXPECT_FALSE(current_terminal_period_is_cotimed_continuation(current(1.1), next(1.25)));   // starts apart
    EXPECT_FALSE(current_terminal_period_is_cotimed_continuation(current(kNaN), next(1.25)));
    EXPECT_FALSE(current_terminal_period_is_cotimed_continuation(current(1.02), Tokens{}));
    EXPECT_FALSE(current_terminal_period_is_cotimed_continuation(run({".", " so"}), next(0.3)));   // nothing before it
    EXPECT_FALSE(current_terminal_period_is_cotimed_continuation(run({" we", " went"}), next(0.6)));
}

TEST(AtomizerShape, MaterialisedBoundaries) {
    // Long enough on both sides that the short-fragment rule does not apply.
    Tokens cur = run({" we", " were", " going", " to", " look", " at", " this"});
    // `cur` ends at 2.05, so the real gap between the two lists is 0.95 s. The cases below pass
    // other gaps with the same tokens and get different answers, so the `gap` argument is what
    // decides, not the token times.
    Tokens nxt = run({" and", " then", " we", " could", " talk", " about", " it"}, 3.0);
    Tokens weak_cur = cur;
    weak_cur.back().prob = 0.8f;
    Tokens weak_nxt = nxt;
    weak_nxt.front().prob = 0.8f;
    struct Case {
        const char* name;
        Tokens current, next;
        std::size_t current_words;
        double gap;
        bool want;
    };
    // The pause needed depends on the tokens that touch the boundary. With both at 0.9, 0.65 s is
    // enough and 0.4 s is not; with one of them at 0.8, 0.35 s is enough, but 0.3 s fails even
    // when both are weak. `current_words` is likewise taken from the argument: 3 is refused
    // although `cur` holds seven words. An initialism at the start of the next row blocks the
    // answer even at 1.0 s.
    const std::vector<Case> cases = {
        {"nan_gap", cur, nxt, 7, kNaN, false},
        {"short_current", cur, nxt, 3, 1.0, false},
        {"short_next", cur, run({" and", " then"}), 7, 1.0, false},
        {"long_pause", cur, nxt, 7, 0.65, true},
        {"medium_pause_confident_seam", cur, nxt, 7, 0.4, false},
        {"medium_pause_weak_current_end", weak_cur, nxt, 7, 0.35, true},
        {"medium_pause_weak_next_start", cur, weak_nxt, 7, 0.35, true},
        {"short_pause_weak_seam", weak_cur, weak_nxt, 7, 0.3, false},
        {"initialism_next", cur, run({" U.", "S.", " is", " where", " we", " go"}), 7, 1.0, false},
        {"short_fragments_both_sides", run({" we", " were", " going", " to"}), run({" the", " store", " and", " then"}, 2.0),
         4, 0.5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfinished_continuation_crosses_materialized_boundary(c.current, c.next, c.current_words, c.gap),
                  c.want);
    }

    // "so we | know that ..." with a weak one-word prefix right after the short current row.
    Tokens so_we = run({" so", " we"}, 0.0);   // ends at 0.55
    // Only the first of seven tokens gets `prefix_prob`; the rest stay at 0.9. `start` sets the
    // gap to `so_we`, which is 0.05 s for 0.6 and 0.35 s for 0.9.
    auto next_row = [](float prefix_prob, double start) {
        Tokens t = run({" know", " that", " the", " plan", " is", " on", " track"}, start);
        t[0].prob = prefix_prob;
        return t;
    };
    EXPECT_TRUE(weak_partial_prefix_crosses_short_current_boundary(so_we, next_row(0.5f, 0.6), 1, 2));
    EXPECT_FALSE(weak_partial_prefix_crosses_short_current_boundary(so_we, next_row(0.9f, 0.6), 1, 2));
    EXPECT_FALSE(weak_partial_prefix_crosses_short_current_boundary(so_we, next_row(0.5f, 0.9), 1, 2));
    // The added period ends at 0.6 + 0.25 = 0.85, so a start of 0.9 keeps the gap at the accepted
    // 0.05 s. The sentence end is then the only difference from the accepted call.
    EXPECT_FALSE(weak_partial_prefix_crosses_short_current_boundary(run({" so", " we", "."}), next_row(0.5f, 0.9), 1, 2));
    EXPECT_FALSE(weak_partial_prefix_crosses_short_current_boundary(so_we, next_row(0.5f, 0.6), 1, 7));
    EXPECT_FALSE(weak_partial_prefix_crosses_short_current_boundary(so_we, next_row(0.5f, 0.6), 0, 2));
    // A prefix of 7 would take the whole next row and leave nothing after the cut, and 0 would
    // take nothing. Both ends of the range are refused.
    EXPECT_FALSE(weak_partial_prefix_crosses_short_current_boundary(so_we, next_row(0.5f, 0.6), 7, 2));
    EXPECT_FALSE(weak_partial_prefix_crosses_short_current_boundary(Tokens{}, next_row(0.5f, 0.6), 1, 0));

    // A short weak lower-case word right before a capitalised row.
    Tokens um = run({" so", " we", " could", " um"});
    um.back().prob = 0.5f;
    EXPECT_TRUE(current_ends_with_unstable_tail_before_uppercase_continuation(um, " The", 4, 0.05));
    EXPECT_FALSE(current_ends_with_unstable_tail_before_uppercase_continuation(um, " the", 4, 0.05));
    // The word count and the gap are arguments of their own: the tokens still hold four words, yet
    // passing 3 gives false.
    EXPECT_FALSE(current_ends_with_unstable_tail_before_uppercase_continuation(um, " The", 3, 0.05));
    EXPECT_FALSE(current_ends_with_unstable_tail_before_uppercase_continuation(um, " The", 4, 0.2));
    EXPECT_FALSE(current_ends_with_unstable_tail_before_uppercase_continuation(um, " The", 4, kNaN));
    // This changes `um` for good, from 0.25 s to zero length, so it has to stay after the checks
    // that need a real duration.
    um.back().end = um.back().start;   // no duration
    EXPECT_FALSE(current_ends_with_unstable_tail_before_uppercase_continuation(um, " The", 4, 0.05));
}

TEST(AtomizerShape, CutAdjusters) {
    struct Case {
        const char* name;
        Tokens run;
        std::size_t split, want;
    };
    Tokens weak_the = run({" and", " so", " The", " Meeting", " is", " here"});
    weak_the[2].prob = 0.5f;
    // Copied after `weak_the` was weakened, so " The" has to be set back to 0.9 here. The two runs
    // then differ in that one probability.
    Tokens confident_the = weak_the;
    confident_the[2].prob = 0.9f;
    // A cut inside a leading number moves forward to its end: for "3.5 percent" 1 becomes 3, so
    // the prefix holds the whole "3.5". It is never moved so far that no suffix is left, which is
    // why a run of nothing but "3.5" keeps 1. A cut already past the number stays, and an empty
    // run returns the index it was given.
    const std::vector<Case> numeric = {
        {"inside_a_number", run({"3", ".", "5", " percent"}), 1, 3},
        {"one_numeric_token", run({"3", " percent"}), 1, 1},
        {"all_numeric", run({"3", ".", "5"}), 1, 1},
        {"punctuation_without_digits", run({",", ",", " so"}), 1, 1},
        {"split_past_the_number", run({"3", ".", "5", " percent", " up"}), 4, 4},
        {"no_tokens", {}, 1, 1},
    };
    for (const auto& c : numeric) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adjust_partial_prefix_split_index_for_leading_numeric_unit(c.run, c.split), c.want);
    }
    // A cut at 3 leaves " The" as the last prefix token. When that capital is weak the cut steps
    // back to 2 and the suffix becomes " The Meeting is here"; at 0.9 it stays. A weak " I" is
    // left alone, and so are cuts at 1 and at the end of the run.
    const std::vector<Case> weak_unit = {
        {"weak_capital_opens_the_suffix", weak_the, 3, 2},
        {"confident_capital_stays", confident_the, 3, 3},
        {"split_one", weak_the, 1, 1},
        {"split_at_end", weak_the, 6, 6},
        {"single_letter", run({" and", " so", " I", " Meeting", " is", " here"}, 0.0, 0.3, 0.25, 0.5f), 3, 3},
    };
    for (const auto& c : weak_unit) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adjust_partial_prefix_split_index_for_weak_trailing_new_unit(c.run, c.split), c.want);
    }
}

TEST(AtomizerShape, LowConfidencePrefix) {
    // "and so" heard weakly, then a confident rest.
    auto row = [](float prefix_prob, float rest_prob) {
        Tokens t = run({" and", " so", " the", " meeting", " starts", " now"});
        // The weak part is always the first two tokens, which is where the expected cut of 2 comes
        // from.
        for (std::size_t i = 0; i < t.size(); ++i) t[i].prob = i < 2 ? prefix_prob : rest_prob;
        return t;
    };
    // Both halves matter: the prefix has to be weak and the rest confident. Raising the prefix to
    // 0.9 or lowering the rest to 0.7 gives no cut, and "no cut" is an empty optional, not index
    // 0.
    EXPECT_EQ(live_continuation_low_confidence_prefix_split_index(row(0.4f, 0.95f)), 2u);
    EXPECT_EQ(live_continuation_low_confidence_prefix_split_index(row(0.9f, 0.95f)), std::nullopt);
    EXPECT_EQ(live_continuation_low_confidence_prefix_split_index(row(0.4f, 0.7f)), std::nullopt);
    Tokens capital = row(0.4f, 0.95f);
    capital[0].text = " And";
    EXPECT_EQ(live_continuation_low_confidence_prefix_split_index(capital), std::nullopt);
    Tokens glued = row(0.4f, 0.95f);
    // Without its leading space the first token may be the end of a word from the row before, so
    // no prefix is cut off in front of it.
    glued[0].text = "and";
    EXPECT_EQ(live_continuation_low_confidence_prefix_split_index(glued), std::nullopt);
    EXPECT_EQ(live_continuation_low_confidence_prefix_split_index(run({" and", " so", " we", " go"})), std::nullopt);
    Tokens nan = row(0.4f, 0.95f);
    // Start and end are both cleared, on each token, so there is no usable time left to judge the
    // prefix by.
    for (auto& t : nan) t.start = t.end = kNaN;
    EXPECT_EQ(live_continuation_low_confidence_prefix_split_index(nan), std::nullopt);
}

}  // namespace speaker_span_atomizer_shape_test
}  // namespace qv::diarization
