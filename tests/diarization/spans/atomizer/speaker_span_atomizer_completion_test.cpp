// Leading-completion moves on a real SQLite file, the continuation cut, and the synthetic dialogue
// split of a row without tokens through the real label arbiter.
#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/span_rows.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace speaker_span_atomizer_completion_test {

using namespace speaker_span_atomizer;
using span_test::kNaN;
using span_test::Rows;
using span_test::tok;
using span_test::TokenTiming;
using Tokens = std::vector<TokenTiming>;
using span_test::words;


// [we should go] and, `gap` s after it, [now. Then the budget is tight this quarter.]
Tokens go_current() { return words({" we", " should", " go"}, 1.0); }
// With the default gap the first word starts at 1.72 + 0.2 = 1.92 and the full stop ends at 2.39.
// The second sentence is placed 0.7 s after the opening, at 2.62, which leaves a pause of 0.23 s
// between the two sentences.
Tokens go_next(double gap = 0.2) {
    const double start = go_current().back().end + gap;
    Tokens t = words({" now", "."}, start);
    const Tokens rest = words({" Then", " the", " budget", " is", " tight", " this", " quarter", "."}, start + 0.7);
    t.insert(t.end(), rest.begin(), rest.end());
    return t;
}

// Members are built in declaration order and destroyed in reverse, so the directory has to come
// before the database opened in it, and the database before the row helper that uses it. The
// session is created in SetUp, where a failed assertion keeps the test body from running.
struct CompletionTest : ::testing::Test {
    test::TempDir dir{"span-completion"};
    db::Database db = test::open_db(dir.path());
    Rows rows{db, "s"};
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }
};

TEST_F(CompletionTest, FinishingWordMovesBack) {
    const auto current = rows.add(go_current(), 1);
    const auto next = rows.add(go_next(), 1);
    test::LogCapture log(true);
    EXPECT_EQ(repair_leading_completion_fragments(db, "s"), 1u);

    // The dump reads text, row start, row end, then each token with its start and source. The row
    // end grows to 2.39, the end of the moved full stop, and the three tokens that were already
    // there take the new source as well.
    EXPECT_EQ(rows.words(current),
              "we should go now.|1.0|2.39| we@1.0@span_atomizer_leading_completion,"
              " should@1.25@span_atomizer_leading_completion, go@1.5@span_atomizer_leading_completion,"
              " now@1.92@span_atomizer_leading_completion,.@2.17@span_atomizer_leading_completion");
    EXPECT_EQ(rows.text(next), "Then the budget is tight this quarter.");
    // The row that gave up its opening now starts at its first remaining token, " Then", so its
    // time range no longer overlaps the range of the row before it.
    EXPECT_DOUBLE_EQ(rows.row(next).start_time_seconds, 2.62);
    // Two tokens move but only one counts as a word, because the full stop is left out of
    // moved_words. The split index 2 is the position in the old next row of the first token that
    // stays.
    const std::string evidence = fmt::format(
        "{{\"from_segment_id\":{},\"moved_words\":1,\"source\":\"span_atomizer_leading_completion\","
        "\"split_token_index\":2,\"to_segment_id\":{}}}",
        next, current);
    // Both sides of the move carry the same status, confidence and evidence, so the change can be
    // traced from either row. A missing confidence turns into 0 here and fails the comparison.
    for (auto id : {current, next}) {
        const auto row = rows.row(id);
        EXPECT_EQ(row.span_status, "disputed");
        EXPECT_EQ(row.span_boundary_source, "TokenPunctuation");
        EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.57f);
        EXPECT_EQ(row.span_evidence_json, evidence);
    }
    EXPECT_EQ(log.lines_starting("[span-atomize]"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] leading completion moved next_id={} current_id={} moved=\"now.\"", next, current)});
}

// Each case varies the pair that moves in the test above. Two different known speakers block the
// move, while -1 on either side does not, since a pending speaker contradicts nobody.
TEST_F(CompletionTest, PairsLeftAlone) {
    struct Case {
        std::string_view name;
        Tokens current, next;
        std::int32_t current_speaker, next_speaker;
        bool moves;
    };
    const Case cases[] = {
        {"0.9 s apart", go_current(), go_next(0.9), 1, 1, false},
        {"current asks", words({" can", " we", " go", "?"}, 1.0), go_next(), 1, 1, false},
        {"other speaker", go_current(), go_next(), 1, 2, false},
        {"next speaker pending", go_current(), go_next(), 1, -1, true},
        {"current speaker pending", go_current(), go_next(), -1, 2, true},
        // Four words before the sentence end are more than a finishing phrase.
        {"long prefix", go_current(), words({" now", " and", " then", " again", ".", " Then", " the", " budget", " is",
                                             " tight", "."}, 1.92),
         1, 1, false},
        // A capitalised opening that glues to nothing starts a sentence of its own.
        {"capital opening", go_current(), words({" Now", ".", " Then", " the", " budget", " is", " tight", "."}, 1.92),
         1, 1, false},
    };
    // The repair works on a whole session, so every case gets its own. Otherwise pairs left by
    // earlier cases could be counted in the return value.
    int session = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sid = fmt::format("case{}", ++session);
        ASSERT_TRUE(db::create_session(db, sid, "Meeting"));
        Rows r{db, sid};
        // The declarators run from left to right, so the current row is inserted before the next
        // one.
        const auto current = r.add(c.current, c.current_speaker), next = r.add(c.next, c.next_speaker);
        // The separator marks the row border, so a word that crosses it changes the joined string
        // even though the words and their order stay the same.
        const std::string before = r.text(current) + " | " + r.text(next);
        test::LogCapture log(true);
        EXPECT_EQ(repair_leading_completion_fragments(db, sid), c.moves ? 1u : 0u);
        EXPECT_EQ(r.text(current) + " | " + r.text(next) != before, c.moves);
    }
}

// A closed compact turn takes back one confident word when a pause follows it.
TEST_F(CompletionTest, ClosedTurnTakesBackOneWord) {
    // The current row is already closed by a full stop that ends at 1.97, and " Thanks" follows at
    // 2.0. Its own full stop ends at 2.47 and " So" starts at 2.9, a pause of 0.43 s. In the
    // capital opening case above the pause is only 0.03 s and the current row is still open, so
    // there the capitalised word stays.
    Tokens current = words({" That", " sounds", " good", "."}, 1.0);
    Tokens next = words({" Thanks", "."}, 2.0);
    const Tokens rest = words({" So", " the", " plan", " for", " next", " week", " is", " set", "."}, 2.9);
    next.insert(next.end(), rest.begin(), rest.end());
    const auto c = rows.add(current), n = rows.add(next);
    test::LogCapture log(true);
    EXPECT_EQ(repair_leading_completion_fragments(db, "s"), 1u);
    EXPECT_EQ(rows.text(c), "That sounds good. Thanks.");
    EXPECT_EQ(rows.text(n), "So the plan for next week is set.");
}

TEST(LeadingCompletionFaults, NeverLosesTheMovedWords) {
    test::TempDir root{"span-completion-faults"};
    // The repair finds the pair through the session, so the two row ids go unused. The edit counts
    // as done only when exactly one move is reported.
    auto edit = [](db::Database& database, std::int64_t, std::int64_t) {
        return repair_leading_completion_fragments(database, "s") == 1;
    };
    // The lower bound keeps the test from passing when the helper returns without having gone
    // through a number of writes.
    EXPECT_GE(span_test::fail_each_write(root.path(), {.current = go_current(), .next = go_next()}, edit,
                                         "[span-atomize] leading-completion failed"),
              5);
}

// ---- Continuation cut ----

TEST(ContinuationCut, WhereTheRowsOwnSentenceBegins) {
    // Tokens 0 to 3 are " and that works." and token 4 is " So", so the expected index names the
    // first token of the new sentence, not the full stop before it.
    const Tokens works = words({" and", " that", " works", ".", " So", " the", " next", " item", " we", " need", " to",
                                " discuss", " is", " the", " budget"},
                               1.0);
    EXPECT_EQ(live_continuation_partial_split_index(works), std::optional<std::size_t>(4));

    // The new sentence still starts at 2.0, but its eleven tokens now end at 2.54 instead of 4.72.
    // Only its length in time differs from the row that is cut.
    Tokens hurried = works;   // the new sentence said within 1 s: no cut after "works."
    for (std::size_t i = 4; i < hurried.size(); ++i) {
        hurried[i].start = 2.0 + 0.05 * static_cast<double>(i - 4);
        hurried[i].end = hurried[i].start + 0.04;
    }
    // Comparisons with NaN are false, so a row without usable times must end up with no cut rather
    // than slip through a duration check.
    Tokens timeless = works;
    for (auto& t : timeless) t.start = t.end = kNaN;
    Tokens capital = works;
    capital[0].text = " And";   // does not continue anything
    const Tokens three_tokens = words({" and", " that", "."}, 1.0);
    // Pointers avoid copying the token lists into the initializer list, and all four lists outlive
    // the loop.
    for (const Tokens* none : std::initializer_list<const Tokens*>{&hurried, &timeless, &capital, &three_tokens})
        EXPECT_EQ(live_continuation_partial_split_index(*none), std::nullopt);
}

// ---- Synthetic dialogue ----

TEST(SyntheticTokens, TimedByWordLength) {
    db::TranscriptSegment row{.text = "I think we should table that until May.",
                              .start_time_seconds = 10.0,
                              .end_time_seconds = 12.4};
    // The row's 2.4 s are shared out by characters without the spaces: 2.4 / 32 = 0.075 s each, so
    // "I" lasts 0.075 s and "think" 0.375 s. The leading space stays in the token text but adds no
    // time.
    const auto tokens = synthetic_dialogue_tokens(row);
    ASSERT_EQ(tokens.size(), 8u);
    EXPECT_EQ(tokens[0].text, "I");
    EXPECT_EQ(tokens[1].text, " think");
    EXPECT_EQ(tokens[7].text, " May.");
    EXPECT_DOUBLE_EQ(tokens[0].start, 10.0);
    // 32 characters over 2.4 s: "I" gets one fifth of "think".
    EXPECT_NEAR(tokens[0].end - tokens[0].start, 0.075, 1e-9);
    EXPECT_NEAR((tokens[1].end - tokens[1].start) / (tokens[0].end - tokens[0].start), 5.0, 1e-9);
    // Neighbouring tokens share exactly the same boundary value, with no gap or overlap. The last
    // end must equal the row end exactly as well, so a rounding remainder from adding up the
    // shares would fail here.
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].start, tokens[i - 1].end);
    EXPECT_EQ(tokens.back().end, 12.4);
    EXPECT_EQ(tokens[3].prob, 1.0f);

    row.text = "Fine (laughs) okay";
    // The bracketed word loses its leading space although the row text has one, while the word
    // after it keeps its own.
    const auto glued = synthetic_dialogue_tokens(row);
    ASSERT_EQ(glued.size(), 3u);
    EXPECT_EQ(glued[1].text, "(laughs)");
    EXPECT_EQ(glued[2].text, " okay");

    row.text = "   ";
    EXPECT_TRUE(synthetic_dialogue_tokens(row).empty());
    // The text is usable again here, so the empty result comes from the zero duration alone.
    row.text = "Hello there";
    row.end_time_seconds = row.start_time_seconds;
    EXPECT_TRUE(synthetic_dialogue_tokens(row).empty());
}

struct SyntheticTest : CompletionTest {
    // Inserts a row with text and times but no tokens, the input that the synthetic path needs.
    // Sequence number and label are the same for every row. A failed insert is reported with
    // EXPECT and yields 0, because ASSERT cannot be used in a function that returns a value.
    std::int64_t add_bare(std::string text, double start, double end, std::int32_t speaker) {
        auto id = db::insert_segment(db, {.session_id = "s", .sequence_number = 7, .speaker = "Speaker 3",
                                          .speaker_index = speaker, .text = std::move(text), .start_time = start,
                                          .end_time = end, .audio_source = "system"});
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or(0);
    }
};

TEST_F(SyntheticTest, DialogueSplitKeepsTheRowsSpeaker) {
    const auto id = add_bare("Can you send the final report today? Yes, I will send it tonight after the meeting.",
                             20.0, 27.0, 3);
    SpanAtomizeSummary summary;
    test::LogCapture log(true);
    try_synthetic_dialogue_materialization(db, "s", rows.row(id), SpeakerSpanBuilder{}, summary);

    EXPECT_EQ(summary.raw_fired, 1u);
    EXPECT_EQ(summary.material_fired, 1u);
    EXPECT_EQ(summary.children, 2u);
    EXPECT_EQ(summary.failed, 0u);
    // The test does not fix which purity verdict the arbiter gives, only that each of the two
    // children lands in exactly one bucket.
    EXPECT_EQ(summary.purity_clean + summary.purity_mixed + summary.purity_overlap + summary.purity_short +
                  summary.purity_nosig,
              2u);
    auto all = db::get_segments(db, "s");
    ASSERT_TRUE(all);
    // Two rows in total means that the source row does not remain as a third one beside its
    // children.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].text, "Can you send the final report today?");
    EXPECT_EQ((*all)[1].text, "Yes, I will send it tonight after the meeting.");
    for (const auto& child : *all) {
        EXPECT_EQ(child.speaker_index, 3);
        // The stored label; the row shows "(pending)" while its identity is refined.
        EXPECT_EQ(test::text_of(db, fmt::format("SELECT speaker FROM segments WHERE id = {}", child.id)), "Speaker 3");
        auto stored = db::get_segment_tokens(db, "s", child.id);
        ASSERT_TRUE(stored);
        ASSERT_FALSE(stored->empty());
        EXPECT_EQ(stored->front().source, "span_atomizer_synthetic");
    }
    const auto lines = log.lines_starting("[span-atomize] synthetic materializing");
    ASSERT_EQ(lines.size(), 1u);
    // Token 7 is "Yes,", the first after the seven words of the question, so the cut falls between
    // question and answer. Only the start of the line is compared, which leaves the text after
    // TurnCue open.
    EXPECT_TRUE(lines[0].starts_with(fmt::format("[span-atomize] synthetic materializing seq=7 id={} t=20.00-27.00 "
                                                 "material_splits=[7:TurnCue:",
                                                 id)))
        << lines[0];
}

TEST_F(SyntheticTest, NothingToSplit) {
    struct Case {
        std::string_view name, text;
        double start, end;
    };
    // The first row has a question and an answer but few words, the second has enough words but no
    // change of turn, and the third has both but starts and ends at 5.0, so no synthetic tokens
    // can be timed.
    const Case cases[] = {
        {"five words", "Can you? Yes, sure.", 1.0, 4.0},
        {"no turn", "We will send the final report tonight after the meeting.", 1.0, 6.0},
        {"no duration", "Can you send the final report today? Yes, I will send it tonight.", 5.0, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add_bare(std::string(c.text), c.start, c.end, 2);
        SpanAtomizeSummary summary;
        test::LogCapture log(true);
        try_synthetic_dialogue_materialization(db, "s", rows.row(id), SpeakerSpanBuilder{}, summary);
        // Comparing with a default summary shows that no counter moved, raw_fired and failed
        // included.
        EXPECT_EQ(summary, SpanAtomizeSummary{});
        EXPECT_EQ(rows.text(id), c.text);
    }
}

TEST_F(SyntheticTest, FailedSplitIsCountedAndLogged) {
    const auto id = add_bare("Can you send the final report today? Yes, I will send it tonight after the meeting.",
                             20.0, 27.0, 3);
    // The row is inserted and read before the fault is armed, so the fault can only hit the insert
    // of a child. This copy also serves as the reference for the text check below.
    const auto row = rows.row(id);
    SpanAtomizeSummary summary;
    test::LogCapture log(true);
    db.inject_fault({.sql_contains = "INSERT INTO segments"});
    try_synthetic_dialogue_materialization(db, "s", row, SpeakerSpanBuilder{}, summary);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.children, 0u);
    // The source row must still hold its full text after the failed insert, so nothing done to it
    // on the way may remain.
    EXPECT_EQ(rows.text(id), row.text);
    EXPECT_EQ(log.lines_starting("[span-atomize] synthetic DB materialize failed"),
              std::vector<std::string>{
                  fmt::format("[span-atomize] synthetic DB materialize failed seq=7 id={}: disk I/O error", id)});
}

}  // namespace speaker_span_atomizer_completion_test
}  // namespace qv::diarization
