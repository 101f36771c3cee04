// Patching live rows from a whole second decode: the per-row decision stage by stage, the
// candidate windows and the hand-over passes between neighbouring rows, a scripted session end to
// end and the real (random-weight) whisper model's odd output.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "transcription/live_tokens.h"
#include "support/full_decode_session.h"
#include "support/scoped_switches.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/two_processors.h"
#include "support/wav.h"
#include "transcription/engine.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"

namespace qv::transcription {
namespace full_decode_patch_test {

using live_test::tok;
using test::spoken;
using test::transcript_row;

std::vector<std::string> texts(const std::vector<TokenTiming>& tokens) { return test::token_texts(tokens); }

// Changes the first byte only when it is in a to z, so an empty text, a digit, a capital or a
// multi-byte letter comes back as it was. A row built from such a text then equals the decode
// instead of differing in case.
std::string to_upper_first(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Takes a by value and appends to that copy, so shared vectors such as agreed and spill can be
// reused from case to case. Nothing is sorted: callers pass the two parts in time order.
std::vector<TokenTiming> with(std::vector<TokenTiming> a, const std::vector<TokenTiming>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- One row ------------------------------------------------------------------------------

struct RowCase {
    const char* name;
    db::TranscriptSegment row;
    std::vector<TokenTiming> candidates;
    std::optional<std::string> want;   // the patch text; none: no patch
    // Left empty, the builder is told that there are no stored tokens, which is not the same as an
    // empty list. The first_word_lost cases rely on this third state next to sure and unsure
    // stored tokens.
    std::optional<std::vector<TokenTiming>> stored = std::nullopt;
    // Setting this does three things in patch_for: it gives the row a window end, passes the
    // following row to the builder and adds that row to the list of all rows.
    std::optional<db::TranscriptSegment> next = std::nullopt;
};

// Runs the builder for a single row. The row list and the stored span point into c and copy
// nothing, so c has to stay alive and unchanged for the whole call.
std::optional<FullDecodeRowPatch> patch_for(const RowCase& c) {
    std::vector<const db::TranscriptSegment*> all = {&c.row};
    if (c.next) all.push_back(&*c.next);
    std::optional<std::span<const TokenTiming>> stored;
    if (c.stored) stored = *c.stored;
    std::optional<double> window_end;
    // The window ends halfway between this row's end and the next row's start: 1.5 and 4.5 give
    // 3.0. Without a next row the builder gets no limit at all.
    if (c.next) window_end = (c.row.end_time_seconds + c.next->start_time_seconds) / 2.0;
    return build_patch_for_row(c.row, c.candidates, stored, window_end, c.next ? &*c.next : nullptr, all);
}

// Compares each case with its wanted text and then checks what must hold for a patch whatever its
// text is. ASSERT_EQ in a void helper leaves just this helper, so the first wrong patch/no patch
// outcome skips the remaining cases of the table, while the calling test goes on.
void expect_cases(const std::vector<RowCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto patch = patch_for(c);
        // Has to come before the text checks: once both sides agree on whether there is a patch,
        // *c.want may be read for every patch that gets past the next line.
        ASSERT_EQ(patch.has_value(), c.want.has_value()) << (patch ? patch->text : "no patch");
        if (!patch) continue;
        EXPECT_EQ(patch->text, *c.want);
        EXPECT_EQ(patch->segment_id, c.row.id);
        EXPECT_EQ(patch->text, tokens_to_text(patch->tokens));
        EXPECT_EQ(patch->start, patch->tokens.front().start);
        // The end is the reach of the last token and not its end field. In
        // end_is_reach_of_last_token the last token runs from 1.2 back to 1.1, where the plain end
        // would lie before the token's own start.
        EXPECT_EQ(patch->end, token_reach(patch->tokens.back()));
        EXPECT_LT(patch->start, patch->end);
    }
}

TEST(FullDecodeRowPatch, TextShapeAndTail) {
    // Five words of 0.3 s, so the sentence ends at 1.5, which is where the tails in the table
    // below begin.
    const auto agreed = spoken("we agreed on the plan.", 0.0);
    const auto row = [](const char* text, double end) { return transcript_row(7, text, 0.0, end); };
    // Many cases come in pairs on both sides of a limit. "ing" has no leading space and so
    // continues " meet", which ends at 1.0: starting at 1.12 it costs the whole patch, at 1.11 it
    // does not. The tail " So" is cut at probability 0.4 and kept at 0.9; a lower-case " and" or a
    // tail of five words stays even at 0.4. The shrinking cases count letters without spaces: 16 +
    // 7 + 4 + 4 = 31 is refused, 16 + 7 + 5 + 4 = 32 passes.
    expect_cases({
        {"spacing_only", row("We are  ok.", 0.9), spoken("We are ok.", 0.0), std::nullopt},
        {"case_and_punctuation", row("We are ok.", 0.9), spoken("we are ok.", 0.0), "we are ok."},
        {"one_content_token", row("Hello there", 0.6), {tok(" Hello", 0.0, 0.3), tok(".", 0.3, 0.35)}, std::nullopt},
        {"punctuation_only", row("Hello there", 0.6), {tok(" ,", 0.0, 0.3), tok(" ...", 0.3, 0.6)}, std::nullopt},
        {"word_split_by_0.12s",
         row("We are meeting today", 1.6),
         {tok(" We", 0.0, 0.25), tok(" are", 0.25, 0.5), tok(" meet", 0.5, 1.0), tok("ing", 1.12, 1.3),
          tok(" today.", 1.3, 1.6)},
         std::nullopt},
        {"word_split_by_0.11s",
         row("We are meeting today", 1.6),
         {tok(" We", 0.0, 0.25), tok(" are", 0.25, 0.5), tok(" meet", 0.5, 1.0), tok("ing", 1.11, 1.3),
          tok(" today.", 1.3, 1.6)},
         "We are meeting today."},
        {"unsure_So_after_period_cut", row("We agreed on the plan", 1.8), with(agreed, {tok(" So", 1.5, 1.8, 0.4f)}),
         "we agreed on the plan."},
        {"sure_short_So_kept", row("We agreed on the plan", 1.8), with(agreed, {tok(" So", 1.5, 1.8, 0.9f)}),
         "we agreed on the plan. So"},
        {"lower_case_and_kept", row("We agreed on the plan", 1.8), with(agreed, {tok(" and", 1.5, 1.8, 0.4f)}),
         "we agreed on the plan. and"},
        {"five_word_tail_kept", row("We agreed on the plan", 1.8), with(agreed, spoken("So we can go now", 1.5, 0.3, 0.4f)),
         "we agreed on the plan. So we can go now"},
        {"cut_after_the_later_of_two_tails",
         row("We agreed yes", 0.9),
         {tok(" we", 0.0, 0.3), tok(" agreed.", 0.3, 0.6), tok(" Yes.", 0.6, 0.9), tok(" So", 0.9, 1.2, 0.4f)},
         "we agreed. Yes."},
        // Ten words and 40 characters against seven content tokens: 80 % is 32 characters.
        {"shrinking_31_characters", row("abcd efgh ijkl mnop qrst uvwx yzab cdef ghij klmn", 3.0),
         spoken("abcd efgh ijkl mnop qrstuvw xyza klmn", 0.0), std::nullopt},
        {"shrinking_32_characters", row("abcd efgh ijkl mnop qrst uvwx yzab cdef ghij klmn", 3.0),
         spoken("abcd efgh ijkl mnop qrstuvw xyzab klmn", 0.0), "abcd efgh ijkl mnop qrstuvw xyzab klmn"},
        {"end_is_reach_of_last_token",
         row("So the plan is ready", 1.8),
         with(spoken("So the plan is", 0.0), {tok(" ready.", 1.2, 1.1)}),
         "So the plan is ready."},
    });
}

// Covers words gained or lost at the two ends of a row. A lost first word is accepted only if the
// stored tokens show that it was doubtful, a lost last word is refused, and extra words at the end
// depend on where the next row starts.
TEST(FullDecodeRowPatch, RowStartAndEnd) {
    const auto row = transcript_row(3, "So the plan is ready.", 0.0, 1.5);
    auto unsure = spoken("So the plan is ready.", 0.0);
    unsure[0].prob = 0.5f;
    // Copied after the change above, so the two stored versions differ in nothing but the first
    // token's probability, 0.9 against 0.5. That number alone decides whether "So" may disappear
    // from the row.
    auto sure = unsure;
    sure[0].prob = 0.9f;
    // The row ends at 1.5 while its candidates run on to 3.0 with a second sentence. The start of
    // the next row is the one thing that varies, and the wanted result is no patch unless a case
    // sets one.
    const auto done = [](double next_start) {
        return RowCase{"", transcript_row(5, "We are done.", 0.0, 1.5),
                       {tok(" We", 0.0, 0.4), tok(" are", 0.4, 0.8), tok(" done.", 0.8, 1.5), tok(" Next", 1.6, 1.9),
                        tok(" topic", 1.9, 2.2), tok(" is", 2.2, 2.4), tok(" budget.", 2.4, 3.0)},
                       std::nullopt, std::nullopt,
                       transcript_row(6, "Budget review follows.", next_start, next_start + 2.0)};
    };
    // Against candidates ending at 3.0, a next row at 2.0 or 2.6 is overrun by 1.0 s or 0.4 s, and
    // the extension is refused. A next row at 4.5 leaves a pause from 1.5, whose middle is exactly
    // 3.0, so the added sentence fits.
    auto gap_05 = done(2.0), gap_11 = done(2.6), gap_3 = done(4.5), no_next = done(4.5);
    gap_05.name = "extension_gap_0.5s";
    gap_11.name = "extension_reaches_0.4s_into_next_row";
    gap_3.name = "extension_within_the_pause";
    gap_3.want = "We are done. Next topic is budget.";
    no_next.name = "extension_without_next_row";
    // Without a next row there is neither a window end nor a known pause, and the very words
    // accepted in gap_3 give no patch.
    no_next.next.reset();
    // In lower case without spaces and punctuation the first decode reads "yessotheplanisready",
    // where "sothe" begins at byte 3; the extra "Yes," in front of it is kept. In
    // sentence_spill_dropped the row loses "Then we", yet the patch is made because the decode
    // ends with a finished sentence; in last_word_lost it does not, and there is no patch.
    expect_cases({
        {"anchor_sothe_at_byte_3", transcript_row(3, "So the plan is ready.", 0.0, 1.8),
         spoken("Yes, so the plan is ready.", 0.0), "Yes, so the plan is ready."},
        {"first_word_lost_sure_stored", row, spoken("The plan is ready.", 0.3), std::nullopt, sure},
        {"first_word_lost_unsure_stored", row, spoken("The plan is ready.", 0.3), "The plan is ready.", unsure},
        {"first_word_lost_no_stored", row, spoken("The plan is ready.", 0.3), std::nullopt},
        {"last_word_lost", transcript_row(3, "So the plan is ready.", 0.0, 1.5), spoken("So the plan is", 0.0),
         std::nullopt},
        {"short_row_loses_a_word", transcript_row(3, "Budget numbers look fine", 0.0, 1.2),
         spoken("Budget look fine.", 0.0), std::nullopt},
        {"sentence_spill_dropped", transcript_row(3, "We ship on Friday. Then we", 0.0, 4.5),
         spoken("We ship on Friday.", 0.0), "We ship on Friday."},
        gap_05,
        gap_11,
        gap_3,
        no_next,
    });
}

TEST(FullDecodeRowPatch, StoredTokensRepairTheStart) {
    // A finished sentence of another speaker before the row's own words, after a pause, goes.
    expect_cases({{"extra_sentence_before_row_start", transcript_row(4, "We should go now", 1.0, 2.2),
                   with({tok(" Right.", 0.0, 0.2)}, spoken("We should go now.", 1.0)), "We should go now.",
                   spoken("We should go now", 1.0)}});

    // The stored tokens pause after two words; the decode heard words there and then lost the
    // timing of the rest, which the stored tokens keep.
    const auto row = transcript_row(8, "one two three four five six seven eight nine", 0.0, 3.7);
    // Two words end at 0.6 and the other seven run from 1.6 to 3.7, which leaves a hole of one
    // second in the stored tokens.
    const auto stored = with(spoken("one two", 0.0), spoken("three four five six seven eight nine", 1.6));
    // "ah" and "yes" fall into that hole at 0.7 to 1.4. The words after it are the stored ones,
    // 0.02 s late, so a start of 1.6 or 1.62 in the result tells which source the timing came
    // from.
    const auto decoded =
        with(with(spoken("one two", 0.0), {tok(" ah", 0.7, 1.0), tok(" yes", 1.1, 1.4)}),
             spoken("three four five six seven eight nine", 1.62));
    auto patch = build_patch_for_row(row, decoded, stored, std::nullopt, nullptr,
                                     std::vector<const db::TranscriptSegment*>{&row});
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->text, "one two ah yes three four five six seven eight nine");
    // Nine stored words plus the two heard in the hole. This must be an ASSERT because the next
    // check reads index 4.
    ASSERT_EQ(patch->tokens.size(), 11u);
    // Index 4 is "three", after "one two ah yes". It keeps the stored 1.6 and not the decoded
    // 1.62, and the patch end below is likewise the stored one.
    EXPECT_EQ(patch->tokens[4].start, 1.6);
    EXPECT_EQ(patch->end, stored.back().end);
}

// The same row and candidates are tried twice. The six words also open a row starting 0.2 s later,
// so the first call gives no patch; with that row left out of the list the second call gives one.
// The row itself is in both lists, so its own text must not count as shown elsewhere.
TEST(FullDecodeRowPatch, WordsNearbyRowsShowGiveNoPatch) {
    const auto row = transcript_row(1, "We will review the quarterly budget", 10.0, 12.0);
    const auto shown = transcript_row(2, "we will review the quarterly budget on friday", 12.2, 15.0);
    const auto candidates = spoken("We will review the quarterly budget.", 10.0);
    EXPECT_FALSE(build_patch_for_row(row, candidates, std::nullopt, std::nullopt, nullptr,
                                     std::vector<const db::TranscriptSegment*>{&row, &shown}));
    EXPECT_TRUE(build_patch_for_row(row, candidates, std::nullopt, std::nullopt, nullptr,
                                    std::vector<const db::TranscriptSegment*>{&row}));
}

// ---- Windows and hand-over -----------------------------------------------------------------

TEST(FullDecodeCandidates, WindowsShareTokensByMidpoint) {
    // The first two rows cover the same 10 to 12 s on different channels, as when both sides talk
    // at once; the third follows after a long pause.
    const std::vector<db::TranscriptSegment> rows = {
        transcript_row(1, "Okay.", 10.0, 12.0, "microphone", 0),
        transcript_row(2, "We checked the budget.", 10.0, 12.0, "system", 1),
        transcript_row(3, "Later.", 20.0, 21.0, "system", 1)};
    const auto windows = full_decode_row_windows(rows);
    ASSERT_EQ(windows.size(), 3u);
    // The outer sides get 0.35 s of margin: 10.0 - 0.35 here and 21.0 + 0.35 for the last row.
    EXPECT_DOUBLE_EQ(windows[0].lo, 9.65);
    // Halfway between this row's end and the next start, (12 + 10) / 2. The second window still
    // begins at its own row start, 10.0, so the two windows overlap from 10 to 11.
    EXPECT_DOUBLE_EQ(windows[0].hi, 11.0);
    EXPECT_DOUBLE_EQ(windows[1].lo, 10.0);
    // Across the pause the middle is (12 + 20) / 2 = 16, shared as the end of this window and the
    // start of the next, so no time between the rows is left out.
    EXPECT_DOUBLE_EQ(windows[1].hi, 16.0);
    EXPECT_DOUBLE_EQ(windows[2].lo, 16.0);
    EXPECT_DOUBLE_EQ(windows[2].hi, 21.35);

    // The middle of a token decides. " both" at 10.5 lies in the overlap and goes to two rows, "
    // second" at 11.3 to the second row alone. " none" has no length and goes nowhere, although
    // 10.7 is inside two windows.
    const std::vector<TokenTiming> decoded = {tok(" both", 10.4, 10.6), tok(" none", 10.7, 10.7),
                                              tok(" second", 11.2, 11.4), tok(" edge", 15.9, 16.1)};
    const auto got = assign_full_decode_candidates(decoded, windows);
    EXPECT_EQ(texts(got[0]), (std::vector<std::string>{" both"}));
    EXPECT_EQ(texts(got[1]), (std::vector<std::string>{" both", " second"}));
    EXPECT_EQ(texts(got[2]), (std::vector<std::string>{" edge"}));   // [lo, hi): 16.0 is the third row's

    // Broken row times: NaN sides are ignored by the minimum and maximum.
    const std::vector<db::TranscriptSegment> broken = {transcript_row(1, "a", 1.0, std::nan("")),
                                                       transcript_row(2, "b", std::nan(""), 5.0)};
    const auto w = full_decode_row_windows(broken);
    EXPECT_DOUBLE_EQ(w[0].lo, 0.65);
    // This row has no usable start, so its window has no lower side either. A comparison with NaN
    // is false, so no token can satisfy lo <= middle.
    EXPECT_TRUE(std::isnan(w[1].lo));
    // Neither this row's end nor the next start is a number, so the window falls back to the row's
    // own start, 1.0, and stays a finite range.
    EXPECT_DOUBLE_EQ(w[0].hi, 1.0);
    EXPECT_DOUBLE_EQ(w[1].hi, 5.35);
    EXPECT_TRUE(assign_full_decode_candidates(decoded, w)[1].empty());
}

// before and after have one entry per row, in row order. after holds texts only, so the cases
// check which row owns a token and in what order, not its times.
struct HandoverCase {
    const char* name;
    std::vector<db::TranscriptSegment> rows;
    std::vector<std::vector<TokenTiming>> before;
    std::vector<std::vector<std::string>> after;
};

// The braces pick the iterator-pair constructor, because a pointer to const char* does not convert
// to std::string. Each word is then built as its own string.
std::vector<std::string> words_of(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

// The letters in the case names tell the passes apart. A moves the start of the next sentence
// forward, D drops such a start when the next row already has it, and E and F move a finished
// short sentence back to the row before.
TEST(FullDecodeCandidates, HandOverPasses) {
    const auto sys = [](std::int64_t id, const char* text, double s, double e, std::int32_t speaker = 1) {
        return transcript_row(id, text, s, e, "system", speaker);
    };
    // The first row's sentence is complete at 1.6, and the two words after it belong to the next
    // row's "is marketing."
    const auto spill = std::vector{tok(" We", 0.0, 0.4), tok(" checked", 0.4, 0.8), tok(" the", 0.8, 1.0),
                                   tok(" budget.", 1.0, 1.6), tok(" Next", 1.6, 1.8), tok(" one", 1.8, 2.0)};
    const auto next_rest = spoken("is marketing.", 2.3);
    // moved and received describe a hand-over that took place; stayed and untouched describe the
    // same input left alone. They have to be used as pairs, or words would be lost or doubled.
    const auto moved = words_of({" We", " checked", " the", " budget."});
    const auto received = words_of({" Next", " one", " is", " marketing."});
    const auto stayed = words_of({" We", " checked", " the", " budget.", " Next", " one"});
    const auto untouched = words_of({" is", " marketing."});
    const auto right = with({tok(" Right.", 2.0, 2.2)}, spoken("So we begin", 2.4));
    // Builds a finished first row, then " Right." from 0.5 to 0.1 s before the second row. The
    // pause under test is start - prev_end: 3.0 s moves the sentence back, while 0.9 s and 12.5 s
    // leave it in place.
    const auto tail_f = [&](double prev_end, double start) {
        return HandoverCase{"", {sys(1, "That is all.", 0.0, prev_end), sys(2, "So we begin now", start, start + 2.0)},
                            {spoken("That is all.", 0.0), with({tok(" Right.", start - 0.5, start - 0.1)},
                                                               spoken("So we begin", start))},
                            {}};
    };
    auto f_acts = tail_f(2.0, 5.0), f_09 = tail_f(2.0, 2.9), f_125 = tail_f(2.0, 14.5);
    f_acts.name = "F_sentence_tail_after_3s";
    f_acts.after = {words_of({" That", " is", " all.", " Right."}), words_of({" So", " we", " begin"})};
    f_09.name = "F_not_at_0.9s";
    f_09.after = {words_of({" That", " is", " all."}), words_of({" Right.", " So", " we", " begin"})};
    f_125.name = "F_not_at_12.5s";
    // Same result as for the short pause, so f_09.after has to be filled before this line.
    f_125.after = f_09.after;

    // The A cases move two words over a gap of 0.3 s but not over 0.6 s, and not when four words
    // follow the sentence end. Speaker -1 is compatible with speaker 1, while speakers 1 and 2 or
    // two different channels block the move. In the D case four words may go, because they are
    // deleted from the first row rather than moved: the second row already starts with "We should
    // ship it".
    const std::vector<HandoverCase> cases = {
        {"A_spill_after_sentence_end", {sys(1, "We checked the budget.", 0.0, 2.0), sys(2, "Next one is marketing.", 2.3, 4.0)},
         {spill, next_rest}, {moved, received}},
        {"A_four_words_stay",
         {sys(1, "We checked the budget.", 0.0, 2.0), sys(2, "Next one is marketing.", 2.3, 4.0)},
         {with(spill, {tok(" is", 2.0, 2.1), tok(" big", 2.1, 2.2)}), next_rest},
         {words_of({" We", " checked", " the", " budget.", " Next", " one", " is", " big"}), untouched}},
        {"A_not_across_0.6s",
         {sys(1, "We checked the budget.", 0.0, 2.0), sys(2, "Next one is marketing.", 2.6, 4.0)},
         {spill, next_rest}, {stayed, untouched}},
        {"A_not_between_microphone_and_system",
         {transcript_row(1, "We checked the budget.", 0.0, 2.0, "microphone", 0), sys(2, "Next one is marketing.", 0.0, 4.0)},
         {spill, next_rest}, {stayed, untouched}},
        {"A_not_between_speakers_1_and_2",
         {sys(1, "We checked the budget.", 0.0, 2.0, 1), sys(2, "Next one is marketing.", 2.3, 4.0, 2)},
         {spill, next_rest}, {stayed, untouched}},
        {"A_between_speaker_1_and_pending",
         {sys(1, "We checked the budget.", 0.0, 2.0, 1), sys(2, "Next one is marketing.", 2.3, 4.0, -1)},
         {spill, next_rest}, {moved, received}},
        {"D_duplicated_spill_dropped",
         {sys(1, "We are done.", 0.0, 3.0), sys(2, "We should ship it tomorrow.", 3.2, 5.0)},
         {spoken("We are done. We should ship it", 0.0), spoken("We should ship it tomorrow.", 3.2)},
         {words_of({" We", " are", " done."}), words_of({" We", " should", " ship", " it", " tomorrow."})}},
        {"E_sentence_tail_moves_back",
         {sys(1, "That is all", 0.0, 2.0), sys(2, "So we begin now", 2.3, 4.0)},
         {spoken("That is all", 0.0), right},
         {words_of({" That", " is", " all", " Right."}), words_of({" So", " we", " begin"})}},
        {"E_not_at_0.6s",
         {sys(1, "That is all", 0.0, 2.0), sys(2, "So we begin now", 2.6, 4.0)},
         {spoken("That is all", 0.0), right},
         {words_of({" That", " is", " all"}), words_of({" Right.", " So", " we", " begin"})}},
        f_acts,
        f_09,
        f_125,
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The passes edit the lists in place and c is const, so each case works on a copy.
        auto candidates = c.before;
        hand_over_full_decode_candidates(c.rows, candidates);
        ASSERT_EQ(candidates.size(), c.after.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) EXPECT_EQ(texts(candidates[i]), c.after[i]) << "row " << i;
    }
}

// ---- Whole sessions ------------------------------------------------------------------------

TEST(FullDecodeSessionPatches, OneRowAndEmptyInputs) {
    const std::vector<db::TranscriptSegment> rows = {transcript_row(1, "We are ok.", 0.0, 0.9)};
    const std::vector<Segment> decode = {test::decoded_segment(spoken("we are ok.", 0.0))};
    // The stored map is empty here, so a change of case alone is enough for a patch even when
    // nothing is known about the row's earlier tokens.
    const auto patches = build_full_decode_row_patches_with_existing_tokens(rows, decode, {});
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].segment_id, 1);
    EXPECT_EQ(patches[0].text, "we are ok.");
    EXPECT_TRUE(build_full_decode_row_patches_with_existing_tokens({}, decode, {}).empty());
    EXPECT_TRUE(build_full_decode_row_patches_with_existing_tokens(rows, {}, {}).empty());
}

// Builds one decoded segment from words in time order. The segment spans from the first token's
// start to the last one's end, so the list must not be empty: front() and back() on an empty
// vector are undefined.
test::ScriptedSegment scripted(std::initializer_list<std::tuple<const char*, double, double>> words) {
    test::ScriptedSegment seg;
    for (const auto& [text, start, end] : words) {
        // Times become whole hundredths of a second. Rounding matters: 8.2 * 100 is slightly below
        // 820 in double, and a plain cast would give 819.
        seg.tokens.push_back({.text = text, .t0 = std::llround(start * 100), .t1 = std::llround(end * 100)});
        seg.text += text;
    }
    seg.t0 = seg.tokens.front().t0;
    seg.t1 = seg.tokens.back().t1;
    return seg;
}

// The live rows come from a first scripted decode; the second re-words two sentences and hears
// the first word of row 4 ("Sales", glued to row 3 live) in row 3's stretch of time.
TEST(FullDecodeSessionPatches, ScriptedSecondDecode) {
    // Has to outlive the engine. The segments are assigned after the context was built from it and
    // replaced between the two decodes, so the context must keep seeing this very object.
    test::ScriptedState state;
    TranscriptionEngine engine(std::make_unique<test::ScriptedContext>(state));
    // 16 s of silence. The words come from the script, whose last one ends at 15.0, inside the
    // audio.
    const std::vector<float> audio(16000 * 16, 0.0f);
    state.segments = {
        scripted({{" Good", 0.0, 0.4}, {" morning", 0.4, 0.8}, {" everyone,", 0.8, 1.4}, {" thanks", 1.5, 1.9},
                  {" for", 1.9, 2.1}, {" joint.", 2.1, 2.6}}),
        scripted({{" Today", 3.0, 3.4}, {" we", 3.4, 3.6}, {" review", 3.6, 4.0}, {" the", 4.0, 4.2},
                  {" budget", 4.2, 4.7}, {" for", 4.7, 4.9}, {" the", 4.9, 5.1}, {" third", 5.1, 5.5},
                  {" corner.", 5.5, 6.0}}),
        scripted({{" Marketing", 6.2, 7.0}, {" asked", 7.0, 7.8}, {" for", 7.8, 8.2}, {" more", 8.2, 8.8},
                  {" money.", 8.8, 9.8}, {" Sales", 9.9, 10.4}}),
        scripted({{" stayed", 10.6, 11.0}, {" flat", 11.0, 11.4}, {" this", 11.4, 11.6}, {" quarter.", 11.6, 12.2}}),
        scripted({{" We", 13.0, 13.2}, {" will", 13.2, 13.5}, {" revisit", 13.5, 14.0}, {" it", 14.0, 14.2},
                  {" next", 14.2, 14.5}, {" month.", 14.5, 15.0}}),
    };
    auto live = engine.transcribe_with_prompt(audio, std::nullopt, 0.0);
    ASSERT_TRUE(live) << live.error().message();
    // An ASSERT, since rows[2] and the other rows are indexed further down.
    ASSERT_EQ(live->size(), 5u);
    std::vector<db::TranscriptSegment> rows;
    StoredRowTokens stored;
    for (const auto& s : *live) {
        const auto id = static_cast<std::int64_t>(s.sequence_number);
        rows.push_back(transcript_row(id, s.text, s.start_time_seconds, s.end_time_seconds));
        // Keyed by the id given to the row, which is how the builder matches a row with its
        // earlier tokens.
        stored[id] = s.tokens;
    }
    // Checks the starting point: "Sales" must really hang at the end of the third row, or the
    // correction below would prove nothing.
    EXPECT_EQ(rows[2].text, "Marketing asked for more money. Sales");

    // The same speech cut into two long segments instead of five, so segment borders cannot serve
    // as row borders. Several times shift by 0.02 s to show that patches take their times from the
    // new decode.
    state.segments = {
        scripted({{" Good", 0.02, 0.42}, {" morning", 0.42, 0.82}, {" everyone,", 0.82, 1.4}, {" thanks", 1.52, 1.9},
                  {" for", 1.9, 2.1}, {" joining.", 2.1, 2.62}, {" Today", 3.02, 3.4}, {" we", 3.4, 3.6},
                  {" review", 3.6, 4.02}, {" the", 4.02, 4.2}, {" budget", 4.2, 4.7}, {" for", 4.7, 4.9},
                  {" the", 4.9, 5.1}, {" third", 5.1, 5.5}, {" quarter.", 5.5, 6.02}}),
        scripted({{" Marketing", 6.22, 7.0}, {" asked", 7.0, 7.8}, {" for", 7.8, 8.2}, {" more", 8.2, 8.8},
                  {" money.", 8.8, 9.7}, {" Sales", 9.9, 10.45}, {" stayed", 10.62, 11.0}, {" flat", 11.0, 11.4},
                  {" this", 11.4, 11.6}, {" quarter.", 11.6, 12.2}, {" We", 13.0, 13.2}, {" will", 13.2, 13.5},
                  {" revisit", 13.5, 14.0}, {" it", 14.0, 14.2}, {" next", 14.2, 14.5}, {" month.", 14.5, 15.0}}),
    };
    auto full = engine.transcribe_with_prompt(audio, std::nullopt, 0.0);
    ASSERT_TRUE(full) << full.error().message();

    const auto patches = build_full_decode_row_patches_with_existing_tokens(rows, *full, stored);
    struct Want {
        std::int64_t id;
        const char* text;
        double start, end;
    };
    // The middle of the new "Sales" is (9.9 + 10.45) / 2 = 10.175, before 10.5, the middle between
    // the third row's end at 10.4 and the fourth's start at 10.6. It first falls to the third row
    // and reaches the fourth by hand-over, as a single word after a finished sentence. The fifth
    // row reads the same in both decodes and gets no patch.
    const std::vector<Want> want = {{rows[0].id, "Good morning everyone, thanks for joining.", 0.02, 2.62},
                                    {rows[1].id, "Today we review the budget for the third quarter.", 3.02, 6.02},
                                    {rows[2].id, "Marketing asked for more money.", 6.22, 9.7},
                                    {rows[3].id, "Sales stayed flat this quarter.", 9.9, 12.2}};
    ASSERT_EQ(patches.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(patches[i].segment_id, want[i].id);
        EXPECT_EQ(patches[i].text, want[i].text);
        // The times went through whole hundredths and back to seconds, so they are compared with a
        // tolerance and not bit by bit.
        EXPECT_NEAR(patches[i].start, want[i].start, 1e-9);
        EXPECT_NEAR(patches[i].end, want[i].end, 1e-9);
        EXPECT_EQ(patches[i].text, tokens_to_text(patches[i].tokens));
    }
}

// The fast assignment gives each row exactly the tokens a pass over the whole decode would.
TEST(FullDecodeSessionPatches, FastAssignmentMatchesTheFullScan) {
    const auto session = test::synthetic_full_decode_session();
    const auto decoded = full_decode_tokens(session.segments);
    const auto windows = full_decode_row_windows(session.rows);
    const auto fast = assign_full_decode_candidates(decoded, windows);
    ASSERT_EQ(fast.size(), windows.size());
    std::size_t assigned = 0;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        std::vector<const TokenTiming*> scan;
        for (const auto& t : decoded) {
            if (!has_valid_times(t)) continue;
            const double mid = (t.start + t.end) / 2.0;
            // Half-open, so a token whose middle is exactly on a shared border belongs to the
            // later window. Tokens in overlapping windows are collected once for each.
            if (mid >= windows[w].lo && mid < windows[w].hi) scan.push_back(&t);
        }
        // Equal sizes first, then equal entries at equal positions: the fast way must keep the
        // decode order too, not just the same set.
        ASSERT_EQ(fast[w].size(), scan.size()) << "row " << w;
        for (std::size_t i = 0; i < scan.size(); ++i) {
            EXPECT_EQ(fast[w][i].text, scan[i]->text);
            EXPECT_EQ(fast[w][i].start, scan[i]->start);
            EXPECT_EQ(fast[w][i].end, scan[i]->end);
        }
        assigned += scan.size();
    }
    // Without this, two empty results would agree as well. A token in two windows counts twice
    // here.
    EXPECT_GE(assigned, decoded.size() * 9 / 10);

    // Only re-worded rows change.
    const auto patches = build_full_decode_row_patches_with_existing_tokens(session.rows, session.segments, session.stored);
    EXPECT_GE(patches.size(), session.reworded_rows * 9 / 10);
    // The re-worded rows are those with ids 2, 6, 10 and so on. The message looks a row up by id -
    // 1, so the session's ids have to run from 1 in row order.
    for (const auto& p : patches) EXPECT_EQ((p.segment_id - 1) % 4, 1) << p.segment_id << ": " << p.text << " | " << session.rows[p.segment_id - 1].text;
}

// Random weights give odd texts and times (one long word per decode, probabilities near 0, spans
// far past the words); the builder takes them without a crash and every patch it makes is sound.
TEST(FullDecodeTinyWhisper, RandomModelOutputThroughTheBuilder) {
    if (!std::filesystem::exists(test::tiny_whisper_model()))
        GTEST_SKIP() << "no " << test::tiny_whisper_model() << "; run scripts/make-test-data.sh";
    const auto speech = test::read_wav_pcm16(test::speech_wav());
    ASSERT_FALSE(speech.empty());
    test::TwoProcessors two;
    // Set before the model is loaded, since the switch concerns how whisper runs; the object stays
    // in scope until the test ends.
    test::ScopedSwitches gpu(TranscriptionSwitches{.whisper_use_gpu = false});
    auto engine = TranscriptionEngine::load(test::tiny_whisper_model().string());
    ASSERT_TRUE(engine) << engine.error().message();
    // Four decodes 12 s apart on the session timeline stand in for one long decode.
    std::vector<Segment> decode;
    const char* prompts[] = {"Budget meeting", "We meet today", "So the plan is ready"};
    for (int k = 0; k < 4; ++k) {
        // The offset puts the same speech at 0, 12, 24 and 36 s. There are three prompts for four
        // decodes, so the last one uses the first prompt again.
        auto part = engine->transcribe_with_prompt(speech, prompts[k % 3], 12.0 * k);
        ASSERT_TRUE(part) << part.error().message();
        decode.insert(decode.end(), part->begin(), part->end());
    }
    ASSERT_FALSE(decode.empty());

    // Live rows of two decoded segments each, whose text differs from the decode only in case.
    std::vector<db::TranscriptSegment> rows;
    StoredRowTokens stored;
    for (std::size_t i = 0; i < decode.size(); i += 2) {
        // With an odd number of segments the last row holds just one: five segments give the pairs
        // 0-1 and 2-3, and then 4 alone.
        const std::size_t last = std::min(i + 1, decode.size() - 1);
        std::vector<TokenTiming> tokens;
        for (std::size_t j = i; j <= last; ++j) tokens.insert(tokens.end(), decode[j].tokens.begin(), decode[j].tokens.end());
        std::string text = to_upper_first(tokens_to_text(tokens));
        const auto id = static_cast<std::int64_t>(rows.size() + 1);
        rows.push_back(transcript_row(id, text, decode[i].start_time_seconds, decode[last].end_time_seconds, "system", -1));
        // Moved only after the text has been made from the tokens, because the vector is not
        // usable for that afterwards.
        stored[id] = std::move(tokens);
    }
    std::set<std::int64_t> ids;
    for (const auto& r : rows) ids.insert(r.id);
    // How many patches random output gives is not fixed. The loop checks instead that each one
    // names a known row, has finite times in the right order and carries the text of its own
    // tokens.
    const auto patches = build_full_decode_row_patches_with_existing_tokens(rows, decode, stored);
    for (const auto& p : patches) {
        EXPECT_TRUE(ids.count(p.segment_id));
        EXPECT_TRUE(std::isfinite(p.start) && std::isfinite(p.end));
        EXPECT_LT(p.start, p.end);
        EXPECT_EQ(p.text, tokens_to_text(p.tokens));
    }
}

}  // namespace full_decode_patch_test
}  // namespace qv::transcription
