/*
 * Runs the transcript row functions against a real SQLite database in a temporary folder. The
 * fixture opens it, creates one session before each test and adds rows in two ways: through the
 * checked insert, or as raw SQL for column states a test needs to set itself. Tests mostly compare
 * the row ids a read returns with those noted at insertion, so order, limits and skipped rows show
 * up as lists of numbers. Tests that count log lines first reset counters kept outside the
 * database. The last test reads no rows but checks the query plans SQLite chooses.
 */
#include "db/segments.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "db/database.h"
#include "db/segment_sql.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

struct SegmentsTest : ::testing::Test {
    // Members are destroyed in reverse order, so the database object goes before the folder object
    // that holds its file. Keep this order when adding members.
    test::TempDir dir{"db-segments"};
    Database db = test::open_db(dir.path());
    // Shared by add and add_raw, so a test that mixes the two still gets rising sequence numbers.
    int next_seq = 0;

    void SetUp() override { session("sess-one"); }
    void session(std::string_view id) { ASSERT_TRUE(create_session(db, id, "Meeting")); }
    // A failed ASSERT in a helper returns from the helper only. The test is marked as failed but
    // goes on with its next statement.
    void sql(std::string_view s, Params p = {}) { ASSERT_TRUE(db.execute(s, p)) << s; }

    // A row through the insert: the microphone lane with index 0, system audio otherwise.
    std::int64_t add(std::string_view speaker, std::int32_t index, std::string_view text, double start,
                     std::string_view session = "sess-one", std::optional<std::int32_t> seq = std::nullopt) {
        // The argument of value_or is evaluated even when seq holds a value, so an explicit number
        // still uses up one of next_seq. After three calls, the last with seq 41, the next
        // automatic number is 3.
        auto id = insert_segment(db, {.session_id = std::string(session), .sequence_number = seq.value_or(next_seq++),
                                      .speaker = std::string(speaker), .speaker_index = index,
                                      .text = std::string(text), .start_time = start, .end_time = start + 1.0,
                                      .audio_source = index == 0 ? "microphone" : "system"});
        EXPECT_TRUE(id) << id.error().message();
        // A refused insert fails the test but does not stop it. The -1 then stands where an id was
        // expected, so later id comparisons fail too.
        return id.value_or(-1);
    }
    // A row written directly, with columns the insert leaves alone.
    std::int64_t add_raw(std::string_view cols, std::string_view values, std::string_view session = "sess-one") {
        // The sequence number ?2 also serves as the start time, so row 3 runs from 3 to 4. The
        // column and value lists are pasted in as SQL text and must agree in number and order.
        sql(fmt::format("INSERT INTO segments (session_id, sequence_number, text, start_time, end_time, {}) "
                        "VALUES (?1, ?2, 'words', ?2, ?2 + 1, {})",
                        cols, values),
            {session, next_seq++});
        return db.last_insert_rowid();
    }
    static std::vector<std::int64_t> ids(const std::vector<TranscriptSegment>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
};

// Outer spaces, tabs and line ends are dropped and letters are lowered, then the whole word must
// match. A gap inside the word, a prefix or a longer word gives no value rather than a best guess.
TEST(SegmentLane, NormalisesSpacingAndAsciiCaseOnly) {
    struct Case {
        std::string in;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {"microphone", "microphone"}, {" System ", "system"}, {"\tMICROPHONE\n", "microphone"},
        {"mic", std::nullopt},        {"", std::nullopt},     {"sys tem", std::nullopt},
        {"systems", std::nullopt},    {"unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_audio_source(c.in), c.want);
    }
}

// The microphone lane accepts index 0 alone, and the system lane refuses exactly that index among
// those tried, while -1 is fine there. Error texts quote the source as it was passed in, with
// quotes and backslashes escaped.
TEST_F(SegmentsTest, InsertKeepsTheLaneRuleAndWritesNothingOnRefusal) {
    struct Case {
        std::string source;
        std::int32_t index;
        std::string want;   // the stored lane, or the error
    };
    const Case cases[] = {
        {" System ", 2, "system"},
        {"system", -1, "system"},
        {"Microphone", 0, "microphone"},
        {"mic", 0, "invalid audio_source \"mic\"; expected microphone or system"},
        {"", 1, "invalid audio_source \"\"; expected microphone or system"},
        {"a\"b\\c", 1, "invalid audio_source \"a\\\"b\\\\c\"; expected microphone or system"},
        {"system", 0, "speaker_index 0 is invalid for system audio lane"},
        {"microphone", 2, "speaker_index 2 is invalid for microphone audio lane"},
        {"microphone", -1, "speaker_index -1 is invalid for microphone audio lane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + "/" + std::to_string(c.index));
        // Accepted cases leave their rows in the table, so the count is taken afresh for each case
        // instead of being compared with zero.
        auto before = count_segments(db, "sess-one").value();
        // Each case uses sequence number 1, and three of them are stored, so the number alone is
        // not a unique key within a session.
        auto id = insert_segment(db, {.session_id = "sess-one", .sequence_number = 1, .speaker = "S",
                                      .speaker_index = c.index, .text = "t", .audio_source = c.source});
        // The one expected string covers both outcomes. A case that wrongly succeeds compares a
        // lane with an error text and fails, so no separate flag is needed to say which branch
        // should run.
        if (id) {
            EXPECT_EQ(test::text_of(db, fmt::format("SELECT audio_source FROM segments WHERE id = {}", *id)), c.want);
        } else {
            EXPECT_EQ(id.error().message(), c.want);
            EXPECT_EQ(count_segments(db, "sess-one").value(), before);
        }
    }
    // The lane is valid here, so the refusal comes from SQLite's own constraint check and not from
    // the lane rule. That is why the test looks at the result code and not at a message.
    auto orphan = insert_segment(db, {.session_id = "no-session", .text = "t", .audio_source = "microphone"});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(primary_code(orphan.error()), kSqliteConstraint);
}

TEST_F(SegmentsTest, InsertStoresTheDecoderExtras) {
    struct Case {
        std::optional<bool> turn;
        std::optional<float> logprob;
        std::string want;   // tdrz_speaker_turn_next / avg_logprob
    };
    // A log probability that is not finite is stored as NULL, the same as one that was not given.
    // The value -0.25 has an exact binary form, so widening it from float to double leaves its
    // text unchanged.
    const Case cases[] = {
        {true, -0.25f, "1/-0.25"},
        {false, std::nullopt, "0/NULL"},
        {std::nullopt, NAN, "NULL/NULL"},
        {std::nullopt, INFINITY, "NULL/NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto id = insert_segment(db, {.session_id = "sess-one", .speaker = "You", .text = "t",
                                      .audio_source = "microphone", .tdrz_speaker_turn_next = c.turn,
                                      .avg_logprob = c.logprob})
                      .value();
        // In SQL, joining NULL to text gives NULL, which would blank the whole string, so each
        // nullable column goes through COALESCE first. The tail "/0/NULL" checks that a plain
        // insert makes an unsplit row without a parent.
        EXPECT_EQ(test::text_of(db, fmt::format("SELECT COALESCE(tdrz_speaker_turn_next, 'NULL') || '/' || "
                                                "COALESCE(avg_logprob, 'NULL') || '/' || split_index || '/' || "
                                                "COALESCE(parent_segment_id, 'NULL') FROM segments WHERE id = {}",
                                                id)),
                  c.want + "/0/NULL");
    }
}

// How a row is shown: the speaker, the speaker index and the lane, from the label, span and
// identity columns and the session's speaker names (1 Ann, 2 Ben).
struct DisplayCase {
    // Becomes the suffix of the test's name, so it must be unique among the cases and free of
    // spaces.
    const char* name;
    std::string cols, values;
    std::string speaker;
    std::int32_t index;
    std::string lane = "system";
};

class SegmentDisplay : public SegmentsTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(SegmentDisplay, ShowsTheSpeakerAndIndex) {
    // The names are added before the row is read, because the display joins them in at read time.
    // Only indexes 1 and 2 have one, which lets other cases show what happens when the look-up
    // finds nothing.
    sql("INSERT INTO speakers (session_id, speaker_index, display_name) VALUES ('sess-one', 1, 'Ann'), "
        "('sess-one', 2, 'Ben')");
    const auto& c = GetParam();
    auto id = add_raw(c.cols, c.values);
    auto rows = get_segments(db, "sess-one").value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].speaker, c.speaker);
    EXPECT_EQ(rows[0].speaker_index, c.index);
    EXPECT_EQ(rows[0].audio_source, c.lane);
    // The outline read shows the same index and lane without the name look-ups.
    auto outlines = get_segment_outlines(db, "sess-one").value();
    ASSERT_EQ(outlines.size(), 1u);
    EXPECT_EQ(outlines[0].id, id);
    EXPECT_EQ(outlines[0].speaker_index, c.index);
    EXPECT_EQ(outlines[0].audio_source, c.lane);
}

// The values of a case that uses this list must follow the same order: index, source, speaker,
// final label.
const char* const kLabelCols = "speaker_index, audio_source, speaker, speaker_label_final";

// On the microphone lane, labels and stored index are ignored: the row shows its speaker, or
// "You", at index 0. On the system lane a final label that is not blank wins, even over a pending
// identity. Next, a pending identity or an overlapping span shows "(pending)" and keeps the stored
// index. After that come the refining and provisional labels. A final "Speaker 2" is replaced by
// the session's name Ben, but a provisional "Speaker 1" stays as it is although index 1 is Ann. A
// missing source is settled by the index, with 0 meaning microphone.
INSTANTIATE_TEST_SUITE_P(
    Segments, SegmentDisplay,
    ::testing::Values(
        DisplayCase{"mic_without_speaker_is_you", "speaker_index, audio_source, speaker, speaker_label_final, "
                    "speaker_identity_status", "0, 'microphone', NULL, 'Speaker 2', 'pending'", "You", 0, "microphone"},
        DisplayCase{"mic_lane_by_source", kLabelCols, "3, 'microphone', 'Me', 'Speaker 2'", "Me", 0, "microphone"},
        DisplayCase{"final_speaker_n_named", kLabelCols, "5, 'system', 'Speaker 5', 'Speaker 2'", "Ben", 2},
        DisplayCase{"final_speaker_n_unnamed", kLabelCols, "5, 'system', 'Speaker 5', 'Speaker 3'", "Speaker 3", 3},
        DisplayCase{"final_name_keeps_index", kLabelCols, "4, 'system', 'Speaker 4', 'Carol'", "Carol", 4},
        DisplayCase{"final_word_not_a_number", kLabelCols, "4, 'system', 'Speaker 4', 'Speaker two'", "Speaker two", 4},
        DisplayCase{"settled_row_named_by_its_index", kLabelCols, "2, 'system', 'Speaker 2', NULL", "Ben", 2},
        DisplayCase{"pending_identity", "speaker_index, audio_source, speaker, speaker_identity_status",
                    "-1, 'system', 'Speaker 1', 'pending'", "(pending)", -1},
        DisplayCase{"pending_identity_with_final", "speaker_index, audio_source, speaker, speaker_identity_status, "
                    "speaker_label_final", "-1, 'system', 'Speaker 1', 'pending', 'Carol'", "Carol", -1},
        DisplayCase{"refining_label_gives_index", "speaker_index, audio_source, speaker, speaker_label_refining",
                    "4, 'system', 'Speaker 4', 'Speaker 7'", "Speaker 7", 7},
        DisplayCase{"unsettled_span_hides_refining", "speaker_index, audio_source, speaker, speaker_label_refining, "
                    "span_status", "4, 'system', 'Speaker 4', 'Speaker 7', 'overlap'", "(pending)", 4},
        DisplayCase{"blank_final_falls_through", "speaker_index, audio_source, speaker, speaker_label_final, "
                    "speaker_label_provisional", "4, 'system', 'x', '   ', 'Speaker 1'", "Speaker 1", 1},
        DisplayCase{"null_source_by_index", "speaker_index, audio_source, speaker", "3, NULL, 'Speaker 3'",
                    "Speaker 3", 3},
        DisplayCase{"empty_source_on_mic", "speaker_index, audio_source, speaker", "0, '', NULL", "You", 0,
                    "microphone"}),
    [](const auto& info) { return std::string(info.param.name); });

// The number is used only if the label starts with exactly "Speaker " and the rest, apart from
// spaces around it, is one integer that fits 32 bits. Otherwise the index passed in is returned,
// so 99999999999 gives 7. An index of 0 is never replaced: "Speaker 3" with 0 stays 0, which keeps
// a microphone row on its lane.
TEST(SegmentDisplayIndex, ReadsSpeakerNumbersStrictly) {
    struct Case {
        std::optional<std::string_view> label;
        std::int32_t shown, want;
    };
    const Case cases[] = {
        {"Speaker 3", 7, 3},   {"Speaker  12 ", 7, 12}, {"Speaker -2", 7, -2}, {"Speaker +4", 7, 4},
        {"Speaker 3", 0, 0},   {"speaker 3", 7, 7},     {" Speaker 3", 7, 7},  {"Speaker x", 7, 7},
        {"Speaker 3x", 7, 7},  {"Speaker ", 7, 7},      {"Speaker 99999999999", 7, 7}, {std::nullopt, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label.value_or("none")));
        EXPECT_EQ(display_index_from_label(c.label, c.shown), c.want);
    }
}

// The rows are built so that id, time and sequence order all differ. By id they run a, b, c, d, e;
// by time c, b, a, d, e; and by sequence c, a, d, b, e. A read that sorts by the wrong key
// therefore gives a different list.
TEST_F(SegmentsTest, EveryListReadsInItsOrder) {
    auto a = add("Speaker 1", 1, "system at one", 1.0, "sess-one", 1);
    auto b = add("You", 0, "mic at one", 1.0, "sess-one", 2);
    auto c = add("Others", 3, "earliest", 0.5, "sess-one", 0);
    auto d = add("You", 0, "split piece", 3.0, "sess-one", 1);
    // Rows a and d share sequence number 1, and the insert left both at split index 0. Raising d
    // to 1 is what places it after a in the sequence reads.
    sql("UPDATE segments SET split_index = 1 WHERE id = ?1", {d});
    auto e = add("Ann", 2, "named", 4.0, "sess-one", 3);

    EXPECT_EQ(ids(get_segments(db, "sess-one").value()), (std::vector{c, b, a, d, e}));   // mic first at 1.0
    const auto outlines = get_segment_outlines(db, "sess-one").value();
    std::vector<std::int64_t> outlined;
    for (const auto& r : outlines) outlined.push_back(r.id);
    // Both sides are put in id order, so this checks which rows the outline holds and leaves its
    // order open.
    std::sort(outlined.begin(), outlined.end());
    EXPECT_EQ(outlined, (std::vector{a, b, c, d, e}));
    // The cursor is a row id and is exclusive, yet the result comes back in time order. Row c is
    // included because its id is above b's, although it was spoken earlier.
    EXPECT_EQ(ids(get_segments_after(db, "sess-one", b).value()), (std::vector{c, d, e}));
    EXPECT_EQ(ids(get_segments_after(db, "sess-one", 0).value()), (std::vector{c, b, a, d, e}));
    // Here the cursor is a sequence number, also exclusive: c has number 0 and is left out. Ties
    // on the number are read by split index, so a comes before d.
    EXPECT_EQ(ids(get_segments_since(db, "sess-one", 0).value()), (std::vector{a, d, b, e}));
    // The head follows sequence order, not time: d starts at 3.0 but is taken ahead of b, which
    // starts at 1.0.
    EXPECT_EQ(ids(get_segments_head(db, "sess-one", 3).value()), (std::vector{c, a, d}));
    EXPECT_EQ(ids(get_segments_tail(db, "sess-one", 4).value()), (std::vector{b, a, d, e}));
    EXPECT_EQ(ids(get_segments_tail(db, "sess-one", 9).value()), (std::vector{c, b, a, d, e}));
    // Only rows with a placeholder speaker such as "Others" or "Speaker 1" count as generic. "You"
    // and a real name like "Ann" do not.
    EXPECT_EQ(ids(get_generic_segments(db, "sess-one").value()), (std::vector{c, a}));
}

TEST_F(SegmentsTest, TailReadTakesNewestRowsUpToTheBudget) {
    std::vector<std::int64_t> all;
    for (int i = 0; i < 5; ++i) all.push_back(add("You", 0, "0123456789", i));   // 10 bytes each
    struct Case {
        std::size_t budget;
        std::vector<std::int64_t> want;
    };
    // Going back from the newest row, another is added while the bytes taken so far are below the
    // budget, so the last one may overshoot. With 25, the sums before each step are 10 and 20, and
    // the third row brings the total to 30. With 10 the first row already fills the budget. The
    // newest row is returned even for 0.
    const Case cases[] = {
        {0, {all[4]}},
        {10, {all[4]}},
        {11, {all[3], all[4]}},
        {25, {all[2], all[3], all[4]}},
        {1000, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        EXPECT_EQ(ids(get_segments_tail_bytes(db, "sess-one", c.budget).value()), c.want);
    }
}

// A row whose start time is NULL cannot be decoded. The list reads drop that row, log it and still
// return its neighbours, instead of failing the call.
TEST_F(SegmentsTest, OneUndecodableRowDoesNotBlankTheTranscript) {
    auto good = add("You", 0, "fine", 1.0);
    auto bad = add_raw("speaker_index, audio_source, speaker", "0, 'microphone', 'You'");
    sql("UPDATE segments SET start_time = NULL WHERE id = ?1", {bad});
    auto later = add("You", 0, "also fine", 2.0);

    test::LogCapture log(true);
    // The skip count is kept across calls and is not tied to this database, so without the reset
    // the "(1 so far)" below would depend on which tests ran earlier.
    reset_telemetry_counters();
    EXPECT_EQ(ids(get_segments(db, "sess-one").value()), (std::vector{good, later}));
    EXPECT_EQ(ids(get_segments_after(db, "sess-one", 0).value()), (std::vector{good, later}));
    // The sequence cursor is exclusive, so -1 is needed to include the first row, which has number
    // 0.
    EXPECT_EQ(ids(get_segments_since(db, "sess-one", -1).value()), (std::vector{good, later}));
    EXPECT_EQ(ids(get_segments_tail_bytes(db, "sess-one", 1000).value()), (std::vector{good, later}));
    auto skipped = log.lines_starting("[db] Skipped");
    ASSERT_EQ(skipped.size(), 3u);   // sampled: the fourth skip is not logged
    EXPECT_EQ(skipped[0], fmt::format("[db] Skipped undecodable transcript row {} of session sess-one (1 so far): "
                                      "column 9 (start_time): expected REAL, found NULL",
                                      bad));
}

TEST_F(SegmentsTest, CountsAndWatermarks) {
    add("You", 0, "a", 1.0);
    add("Ann", 1, "b", 2.0);
    // This unfinished row has both the latest end, 9.0, and the highest number, 41. It counts for
    // the plain maxima but must not move the committed watermark, which stays at 3.0 from row "b".
    auto open = add("Ann", 1, "c", 8.0, "sess-one", 41);
    sql("UPDATE segments SET is_final = 0 WHERE id = ?1", {open});
    auto untimed = add_raw("speaker_index, audio_source", "2, 'system'");
    sql("UPDATE segments SET end_time = NULL WHERE id = ?1", {untimed});

    EXPECT_EQ(count_segments(db, "sess-one").value(), 4);
    EXPECT_EQ(max_segment_end_time(db, "sess-one").value(), 9.0);
    EXPECT_EQ(max_segment_sequence(db, "sess-one").value(), 41);
    EXPECT_EQ(max_committed_end_time(db, "sess-one", "microphone").value(), 2.0);
    EXPECT_EQ(max_committed_end_time(db, "sess-one", " SYSTEM").value(), 3.0);   // the open row is not committed

    auto bad = max_committed_end_time(db, "sess-one", "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid audio_source for watermark: \"x\"");

    session("sess-empty");
    EXPECT_EQ(count_segments(db, "sess-empty").value(), 0);
    // An empty session gives zeros for the plain maxima, but no value for the committed end. A
    // caller can tell "nothing committed yet" from "committed up to 0" only through the latter.
    EXPECT_EQ(max_segment_end_time(db, "sess-empty").value(), 0.0);
    EXPECT_EQ(max_segment_sequence(db, "sess-empty").value(), 0);
    EXPECT_EQ(max_committed_end_time(db, "sess-empty", "system").value(), std::nullopt);
}

// Signing in changes the active scope, and the session created before it belongs to the old one.
// The reads succeed with empty results instead of reporting an error, so callers cannot tell a
// foreign session from one without rows.
TEST_F(SegmentsTest, AnotherScopesSessionReadsAsEmpty) {
    add("You", 0, "mine until sign-in", 1.0);
    ASSERT_TRUE(db.set_active_local_account("ann@example.com"));
    EXPECT_TRUE(get_segments(db, "sess-one").value().empty());
    EXPECT_TRUE(get_segments_after(db, "sess-one", 0).value().empty());
    // A budget of 0 would still return the newest row of a visible session, so an empty list here
    // comes from the scope check and not from the budget.
    EXPECT_TRUE(get_segments_tail_bytes(db, "sess-one", 0).value().empty());
    EXPECT_EQ(count_segments(db, "sess-one").value(), 0);
    EXPECT_EQ(max_segment_end_time(db, "sess-one").value(), 0.0);
    EXPECT_EQ(max_segment_sequence(db, "sess-one").value(), 0);
    EXPECT_EQ(max_committed_end_time(db, "sess-one", "microphone").value(), std::nullopt);
    EXPECT_EQ(get_transcript_text(db, "sess-one", 1000).value(), "");
}

TEST_F(SegmentsTest, TranscriptTextHoldsWholeLinesUpToTheCap) {
    add("Ann", 1, "hello", 1.0);
    add("You", 0, "hi", 1.0);
    auto late = add_raw("speaker_index, audio_source, speaker", "0, 'microphone', 'You'");
    // The list reads skip a row without a start time, but the text keeps it and puts it last.
    // SQLite sorts NULL first in ascending order by default, so the query has to place such rows
    // explicitly.
    sql("UPDATE segments SET start_time = NULL, text = 'late' WHERE id = ?1", {late});
    add_raw("speaker_index, audio_source, speaker", "2, 'system', NULL");   // no speaker: left out
    const std::string full = "You: hi\nAnn: hello\nYou: late\n";   // untimed rows last

    struct Case {
        std::size_t cap;
        std::string want;
    };
    // The lines take 8, 11 and 10 bytes, 29 in all, and the cap is inclusive. At 28 the last line
    // no longer fits and is left out whole, giving 19 bytes. At 7 not even the first fits, so the
    // text is empty.
    const Case cases[] = {
        {1000, full}, {full.size(), full}, {full.size() - 1, "You: hi\nAnn: hello\n"}, {7, ""}, {8, "You: hi\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        EXPECT_EQ(get_transcript_text(db, "sess-one", c.cap).value(), c.want);
    }
}

TEST_F(SegmentsTest, PriorTranscriptFollowsTheContinuations) {
    // The sessions form a chain from sess-three back to sess-one. The text runs from the oldest
    // meeting to the newest and leaves out the session asked about.
    ASSERT_TRUE(create_continued_session(db, "sess-one", "sess-two"));
    ASSERT_TRUE(create_continued_session(db, "sess-two", "sess-three"));
    add("Ann", 1, "first meeting", 1.0, "sess-one");
    add("You", 0, "second meeting", 1.0, "sess-two");
    add("You", 0, "this meeting", 1.0, "sess-three");

    test::LogCapture log(true);
    reset_telemetry_counters();
    // A session that continues nothing returns before the telemetry, so it neither logs nor uses
    // up a number: the following call is still #1.
    EXPECT_EQ(get_prior_transcript(db, "sess-one").value(), "");
    EXPECT_TRUE(log.lines_starting("[db-prior-transcript]").empty());
    EXPECT_EQ(get_prior_transcript(db, "sess-three").value(), "Ann: first meeting\nYou: second meeting\n");
    EXPECT_EQ(log.lines_starting("[db-prior-transcript]"),
              std::vector<std::string>{"[db-prior-transcript] call #1 session=sess-thr chain=2 returned=0KB"});

    // Past 8000 bytes the oldest text is kept and the rest cut at a line.
    const std::string line(99, 'x');   // "You: " + 99 + "\n" = 105 bytes
    for (int i = 0; i < 100; ++i) add("You", 0, line, 10.0 + i, "sess-two");
    auto prior = get_prior_transcript(db, "sess-three").value();
    const std::string marker = "... [earlier conversation truncated]\n";
    // This has to be an ASSERT, because the size differences below are unsigned and would wrap
    // around if the text were shorter than the marker.
    ASSERT_TRUE(prior.ends_with(marker));
    EXPECT_TRUE(prior.starts_with("Ann: first meeting\nYou: second meeting\n"));
    // Unlike the plain transcript text, this cap may be passed by the line that crosses it. The
    // first two lines take 39 bytes, and 76 lines of 105 bring the body to 8019. With 75 it would
    // be 7914, still under the limit.
    EXPECT_GT(prior.size() - marker.size(), 8000u);
    EXPECT_LE(prior.size() - marker.size(), 8000u + 105u);
    EXPECT_EQ(log.lines_starting("[db-prior-transcript]").back(),
              fmt::format("[db-prior-transcript] call #2 session=sess-thr chain=2 returned={}KB (capped)",
                          prior.size() / 1024));
}

TEST_F(SegmentsTest, TelemetryIsSampledOnCallsOneTwoThreeAndEveryFifth) {
    add("You", 0, std::string(2048, 'w'), 1.0);
    test::LogCapture log(true);
    reset_telemetry_counters();
    // Sampling affects only the log: each of the ten calls must still return its rows.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(get_segments(db, "sess-one"));
    auto lines = log.lines_starting("[db-telemetry] caller=get_segments ");
    ASSERT_EQ(lines.size(), 5u);   // calls 1, 2, 3, 5 and 10
    // The elapsed time differs from run to run, so it is matched as digits only. The size is the
    // 2048 bytes of text shown as 2KB.
    const std::regex full(
        R"(\[db-telemetry\] caller=get_segments session=sess-one window_req=full window_act=1 count=1 ~2KB \d+ms)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, full)) << l;

    // Clearing the log leaves the counters alone. The ranged reads are still logged although
    // get_segments has reached ten, because they count separately; the two share one counter,
    // which ends at 2.
    log.clear();
    ASSERT_TRUE(get_segments_since(db, "sess-one", 4));
    ASSERT_TRUE(get_segments_tail_bytes(db, "sess-one", 0));
    auto ranged = log.lines_starting("[db-telemetry]");
    ASSERT_EQ(ranged.size(), 2u);
    EXPECT_TRUE(std::regex_match(ranged[0], std::regex(R"(\[db-telemetry\] caller=get_segments_since session=sess-one )"
                                                       R"(window_req=seq>4 window_act=0 count=0 ~0KB \d+ms)")))
        << ranged[0];
    EXPECT_TRUE(std::regex_match(ranged[1], std::regex(R"(\[db-telemetry\] caller=get_segments_tail_bytes session=sess-one )"
                                                       R"(window_req=tail<=0chars window_act=1 count=1 ~2KB \d+ms)")))
        << ranged[1];
    EXPECT_EQ(RANGED_SEGS_COUNT.value(), 2u);

    ASSERT_TRUE(get_transcript_text(db, "sess-one", 100));
    // The single line is longer than the 100-byte cap, so nothing is returned and the size reads
    // 0KB.
    EXPECT_EQ(log.lines_starting("[db-transcript]"),
              std::vector<std::string>{"[db-transcript] call #1 session=sess-one cap=100B returned=0KB"});
}

// The live commit's reads see only the rows their rules look at, from a real file.
TEST_F(SegmentsTest, LiveCommitReadsTakeOnlyTheRowsTheyNeed) {
    // In a fresh database ids start at 1, so the first four rows have an id one above the sequence
    // number noted beside them. The literal ids below rely on that.
    add("Dana", 2, "Which one?", 1.0);        // 0
    add("You", 0, "The blue one.", 2.0);      // 1
    add("(pending)", -1, "Sure.", 3.0);       // 2
    add("You", 0, "Great.", 4.0);             // 3
    add("Dana", 2, "Later.", 9.0, "sess-one", 9);
    session("sess-two");
    add("Sam", 3, "Elsewhere.", 2.5, "sess-two", 3);

    // The newest non-microphone row below a number; a final label "Speaker 0" shows index 0.
    auto newest = latest_other_speaker_segment_before(db, "sess-one", 4);
    // Two checks in one: the query succeeded, and it found a row. Finding none is a success with
    // an empty value, as the call with bound 0 shows.
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->text, "Sure.");
    // Lane membership follows the index as shown, not as stored. The label turns this row's -1
    // into 0, so the search passes over it and goes back to the row with number 0.
    sql("UPDATE segments SET speaker_label_final = 'Speaker 0' WHERE text = 'Sure.'");
    newest = latest_other_speaker_segment_before(db, "sess-one", 4);
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->text, "Which one?");
    newest = latest_other_speaker_segment_before(db, "sess-one", 0);
    ASSERT_TRUE(newest);
    EXPECT_FALSE(*newest);

    // The first number is an exclusive bound: 3 gives the rows numbered 0 to 2, which have ids 1
    // to 3.
    auto before = segments_before_sequence(db, "sess-one", 3, 3);
    ASSERT_TRUE(before);
    EXPECT_EQ(ids(*before), (std::vector<std::int64_t>{1, 2, 3}));
    before = segments_before_sequence(db, "sess-one", 2, 3);
    ASSERT_TRUE(before);
    EXPECT_EQ(ids(*before), (std::vector<std::int64_t>{1, 2}));

    // Ends 2, 3, 4, 5 and 10 (3.5 in the other meeting): both bounds included.
    auto ending = segments_ending_between(db, "sess-one", 3.0, 4.0);
    ASSERT_TRUE(ending);
    EXPECT_EQ(ids(*ending), (std::vector<std::int64_t>{2, 3}));
    // The row "Later." starts at 9.0 but ends at 10.0, so it is outside: only the end time is
    // compared, never the start.
    ending = segments_ending_between(db, "sess-one", 5.5, 9.0);
    ASSERT_TRUE(ending);
    EXPECT_TRUE(ending->empty());
}

// The page polls every 500 ms while recording: its reads must seek through a session index,
// never scan the table.
TEST_F(SegmentsTest, PollReadsUseTheSessionIndexes) {
    struct Case {
        SegmentRead read;
        int cursors;   // parameters after the session and scope
        const char* index;
    };
    const Case cases[] = {
        {SegmentRead::After, 1, "idx_segments_session_id"},
        {SegmentRead::Since, 1, "idx_segments_session_seq_split"},
        {SegmentRead::All, 0, R"(idx_segments_session\w*)"},   // any: the rows are sorted afterwards
        {SegmentRead::TailBytes, 0, "idx_segments_session_seq_split"},
        {SegmentRead::OtherSpeakerBefore, 1, "idx_segments_session_seq_split"},
        {SegmentRead::BeforeSequence, 2, "idx_segments_session_seq_split"},
        {SegmentRead::EndingBetween, 2, "idx_segments_session_end"},
        {SegmentRead::Tail, 1, R"(idx_segments_session\w*)"},
        {SegmentRead::TimeHead, 1, R"(idx_segments_session\w*)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Column 3 of EXPLAIN QUERY PLAN output holds the readable description of a step.
        auto detail = [](const Statement& row) { return row.text(3); };
        std::string sql = "EXPLAIN QUERY PLAN " + segment_read_sql(c.read);
        // The parameter list must match the placeholders of the statement, so each cursor count
        // has its own call. The query is only planned, not run, so the session needs no rows.
        auto plan = c.cursors == 2   ? db.query(sql, {"sess-one", "local_legacy", 1, 2}, detail)
                    : c.cursors == 1 ? db.query(sql, {"sess-one", "local_legacy", 1}, detail)
                                     : db.query(sql, {"sess-one", "local_legacy"}, detail);
        ASSERT_TRUE(plan) << plan.error().message();
        std::string joined;
        for (const auto& step : *plan) joined += step + "\n";
        // The pattern requires the index to be entered by session_id. The wording is SQLite's own
        // and may change between its releases, which would fail this test without a slower query.
        const std::regex seek(fmt::format(R"(SEARCH segments USING INDEX {} \(session_id=\?)", c.index));
        EXPECT_TRUE(std::regex_search(joined, seek)) << joined;
        // A plan can have several steps, so finding one index search does not rule out a full scan
        // in another. This checks for that separately.
        EXPECT_EQ(joined.find("SCAN segments"), std::string::npos) << joined;
    }
}

}  // namespace
}  // namespace qv::db
