/*
 * Runs speaker writes through the oracle's routes against a real database and checks which of them
 * reach the `segments` table. The oracle remembers, for each sequence number of the current
 * session, the priority of the last writer; a single-row write goes through when its own priority
 * is equal or higher, and is skipped otherwise. Bulk routes apply the same rule row by row, except
 * for the rename of all rows, which does not check. Each test begins with a session open and a
 * reporter that collects the write reports, so a test can compare outcome, stored row and report.
 * Records exist only between `begin_session` and `end_session`.
 */
#include "diarization/oracle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "db/database.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace {

using S = WriteSource;
using O = WriteOutcome;

struct OracleTest : ::testing::Test {
    // The directory is declared before the database because members are built in order and
    // destroyed in reverse: it must exist before the database opens in it and outlive the open
    // handle.
    test::TempDir dir{"oracle"};
    db::Database db = test::open_db(dir.path());
    // The racing test writes from two threads, and both may report at once.
    std::mutex reports_mutex;
    std::vector<WriteReport> reports;

    void SetUp() override {
        ASSERT_TRUE(db::create_session(db, "sess", "Meeting"));
        // The reporter is global and captures this fixture, so TearDown has to remove it before
        // the fixture is destroyed.
        set_write_reporter([this](const WriteReport& r) {
            std::lock_guard lock(reports_mutex);
            reports.push_back(r);
        });
        oracle::begin_session("sess");
    }
    void TearDown() override {
        oracle::end_session();
        set_write_reporter(nullptr);
    }

    // Times follow from the sequence number: sequence 5 covers 5.0 to 5.5 s. Index -1 makes a row
    // with no speaker yet. The ASSERT leaves only this helper on failure, not the calling test.
    void insert(std::int32_t seq, std::int32_t index, S source, std::string lane = "system") {
        auto id = oracle::route_insert_segment(db,
                                               {.session_id = "sess", .sequence_number = seq, .speaker = "Speaker",
                                                .speaker_index = index, .text = "words", .start_time = seq * 1.0,
                                                .end_time = seq * 1.0 + 0.5, .audio_source = lane},
                                               source);
        ASSERT_TRUE(id) << id.error().message();
    }
    // The label is built from the index, so index 4 writes "L4" and `row` shows whether label and
    // index came from the same write. A failed call is reported as a test failure and returned as
    // Error.
    WriteOutcome update(std::int32_t seq, std::int32_t index, S source) {
        auto out = oracle::route_update_segment_speaker(db, "sess", seq, fmt::format("L{}", index), index, source);
        EXPECT_TRUE(out);
        return out ? *out : O::Error;
    }
    // "speaker|index" of the system rows of one sequence number.
    std::string row(std::int32_t seq) {
        return test::text_of(db, fmt::format("SELECT group_concat(speaker || '|' || speaker_index, ';') FROM segments "
                                             "WHERE sequence_number = {} AND audio_source = 'system'",
                                             seq));
    }
};

// One row written by a run of writers: each write's outcome and the row at the end.
struct PriorityStep {
    S source;
    std::int32_t index;
    O want;
};
struct PriorityCase {
    const char* name;
    S inserted_by;
    std::vector<PriorityStep> steps;
    std::string want_row;
};

// Each step is judged against the record left by the steps before it. In the first case the
// relabel outranks the insert and is recorded, so the later insert-priority write is skipped and
// the row stays "L2|2". In the last, the rename to index 0 finds no eligible row and leaves no
// record; had it left one, the relabel after it would be skipped.
TEST_F(OracleTest, PriorityTable) {
    const std::vector<PriorityCase> cases = {
        {"relabel over insert, later insert-priority write skipped", S::initial_insert_tick,
         {{S::token_diarize_relabel, 2, O::Applied}, {S::initial_insert_tick, 3, O::SkippedLowerPriority}},
         "L2|2"},
        {"user rename not overwritten by a model correction", S::initial_insert_tick,
         {{S::user_rename, 4, O::Applied}, {S::llm_correction, 5, O::SkippedLowerPriority}}, "L4|4"},
        {"equal priority applies", S::initial_insert_turn_stream, {{S::segment_split, 3, O::Applied}}, "L3|3"},
        {"same source twice applies", S::initial_insert_tick,
         {{S::llm_correction, 3, O::Applied}, {S::llm_correction, 6, O::Applied}}, "L6|6"},
        {"buffer flush and session tail share a priority", S::session_tail,
         {{S::initial_insert_buffer_flush, 7, O::Applied}}, "L7|7"},
        {"re-encode sits between merge and commit", S::wave11_re_encode,
         {{S::wave11_commit, 2, O::SkippedLowerPriority}, {S::wave11_merge, 8, O::Applied}}, "L8|8"},
        {"index 0 targets the microphone lane", S::initial_insert_tick,
         {{S::user_rename, 0, O::SkippedNoEligibleRow}, {S::token_diarize_relabel, 2, O::Applied}}, "L2|2"},
    };
    std::int32_t seq = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sequence number for each case, from 101 on, keeps the records of one case from
        // deciding the next.
        ++seq;
        insert(seq, -1, c.inserted_by);
        for (const auto& step : c.steps) EXPECT_EQ(update(seq, step.index, step.source), step.want);
        EXPECT_EQ(row(seq), c.want_row);
    }
}

TEST_F(OracleTest, IneligibleRowLeavesTheRecordAsItWas) {
    insert(1, -1, S::initial_insert_turn_stream);
    // Plain SQL changes the row without passing through the oracle, so its record stays as the
    // insert left it.
    ASSERT_TRUE(db.execute("UPDATE segments SET span_status = 'overlap' WHERE sequence_number = 1"));
    EXPECT_EQ(update(1, 4, S::user_rename), O::SkippedNoEligibleRow);
    EXPECT_EQ(update(2, 4, S::user_rename), O::SkippedNoEligibleRow);   // no such row
    ASSERT_TRUE(db.execute("UPDATE segments SET span_status = 'clean' WHERE sequence_number = 1"));
    // Still recorded at 20, so a writer at 30 gets through.
    EXPECT_EQ(update(1, 2, S::token_diarize_relabel), O::Applied);
    // The failed write to sequence 2 added no record either; only the inserted row is tracked.
    EXPECT_EQ(oracle::tracked_counts().segments, 1u);
}

// The first row comes from a user rename, which would block the buffer flush if a session were
// open. With none, writes go through in call order and the last one stands.
TEST_F(OracleTest, WithoutSessionEverythingAppliesAndNothingIsRecorded) {
    oracle::end_session();
    insert(1, -1, S::user_rename);
    EXPECT_EQ(update(1, 4, S::user_rename), O::Applied);
    EXPECT_EQ(update(1, 5, S::initial_insert_buffer_flush), O::Applied);
    EXPECT_EQ(row(1), "L5|5");
    EXPECT_EQ(oracle::tracked_counts().segments, 0u);
}

TEST_F(OracleTest, SessionLines) {
    test::LogCapture log(true);
    insert(1, -1, S::initial_insert_tick);
    oracle::begin_session("other");   // replaces the state: the record above is gone
    EXPECT_EQ(oracle::tracked_counts().segments, 0u);
    // The row belongs to "sess" while "other" is the open session. The write still goes through
    // and is recorded, which is the one segment counted in the end line.
    EXPECT_EQ(update(1, 2, S::initial_insert_buffer_flush), O::Applied);
    oracle::end_session();
    // A second end finds no open session and logs nothing, so exactly one line is expected below.
    // TearDown relies on this as well, since it ends the session again.
    oracle::end_session();
    EXPECT_TRUE(log.contains("[oracle] begin_session id=other"));
    EXPECT_EQ(log.lines_starting("[oracle] end_session"),
              std::vector<std::string>{"[oracle] end_session tracked_segments=1 tracked_clusters=0"});
}

TEST_F(OracleTest, RowReportsCarryWriterAndOutcome) {
    insert(1, -1, S::initial_insert_tick);
    update(1, 3, S::user_rename);
    update(1, 4, S::llm_correction);
    // A skipped write is reported like an applied one, so three calls give three reports.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].operation, "insert_segment");
    EXPECT_EQ(reports[2].operation, "update_segment_speaker");
    EXPECT_EQ(reports[2].scope, WriteScope::Segment);
    EXPECT_EQ(reports[2].sequence_number, 1);
    // This is the index the writer asked for. The row itself keeps 3.
    EXPECT_EQ(reports[2].speaker_index, 4);
    EXPECT_EQ(reports[2].source, S::llm_correction);
    EXPECT_EQ(reports[2].outcome, O::SkippedLowerPriority);
    EXPECT_EQ(write_source_name(S::wave11_re_encode), "wave11_re_encode");
    EXPECT_EQ(write_source_priority(S::wave11_re_encode), 55);
    EXPECT_EQ(write_outcome_name(O::SkippedNoEligibleRow), "SkippedNoEligibleRow");
}

// A bulk route with index 0 on either side: nothing written, a refusal in the trace.
struct MicLaneCase {
    const char* name;
    // Returns the number of rows changed. The reassign route returns a list of rows instead, so
    // its cases convert the size.
    std::function<std::int64_t(db::Database&)> route;
    std::string_view operation;
};

// The three rows give each route something it could change: the microphone row at 0, a system row
// at 2 and a row without speaker at -1. The refusal is not an error: the call succeeds with 0 rows
// and reports under its own name plus ":mic_lane_blocked". Rank does not help, as the user rename
// is refused too.
TEST_F(OracleTest, BulkRoutesNeverTouchTheMicrophoneLane) {
    insert(1, 0, S::initial_insert_tick, "microphone");
    insert(2, 2, S::initial_insert_tick);
    insert(3, -1, S::initial_insert_tick);
    const std::vector<MicLaneCase> cases = {
        {"relabel from 0",
         [](db::Database& d) { return *oracle::route_relabel_segments_speaker(d, "sess", 0, 2, S::wave11_merge); },
         "relabel_segments_speaker:mic_lane_blocked"},
        {"relabel to 0",
         [](db::Database& d) { return *oracle::route_relabel_segments_speaker(d, "sess", 2, 0, S::wave11_merge); },
         "relabel_segments_speaker:mic_lane_blocked"},
        {"reassign to 0",
         [](db::Database& d) {
             return static_cast<std::int64_t>(
                 oracle::route_reassign_all_speaker_segments(d, "sess", 2, "Me", 0, S::user_rename)->size());
         },
         "reassign_all_speaker_segments:mic_lane_blocked"},
        {"pending range at 0",
         [](db::Database& d) {
             return *oracle::route_update_pending_segments_in_range(d, "sess", 0, "Me", S::wave11_pending, 0, 99);
         },
         "update_pending_segments_in_range:mic_lane_blocked"},
    };
    const std::string before = test::text_of(db, "SELECT group_concat(speaker_index) FROM segments");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the reports of the inserts and of the case before, so that the single report
        // checked below belongs to this route.
        reports.clear();
        EXPECT_EQ(c.route(db), 0);
        EXPECT_EQ(test::text_of(db, "SELECT group_concat(speaker_index) FROM segments"), before);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].operation, c.operation);
        EXPECT_EQ(reports[0].outcome, O::SkippedLowerPriority);
        EXPECT_EQ(reports[0].rows_affected, 0);
    }
}

TEST_F(OracleTest, MergeMovesTrackedRowsToTheNewIndex) {
    insert(1, -1, S::initial_insert_tick);
    ASSERT_EQ(update(1, 4, S::token_diarize_relabel), O::Applied);
    auto moved = oracle::route_relabel_segments_speaker(db, "sess", 4, 2, S::wave11_merge);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 1);
    // The relabel changes the index only; the label written with index 4 stays.
    EXPECT_EQ(row(1), "L4|2");
    // The record has moved along with the row: the projection is refused after the merge, while
    // the higher-ranked correction gets through.
    EXPECT_EQ(update(1, 3, S::live_identity_projection), O::SkippedLowerPriority);
    EXPECT_EQ(update(1, 3, S::llm_correction), O::Applied);
    EXPECT_EQ(oracle::tracked_counts().clusters, 1u);
    EXPECT_EQ(reports.back().operation, "update_segment_speaker");
}

// A bulk write skips rows a more trusted writer set, and still moves the others.
struct ProtectedCase {
    const char* name;
    std::int32_t protected_index;   // the index both rows hold before the bulk write
    std::function<std::int64_t(db::Database&)> route;
    std::string want_kept;    // the user's row afterwards
    std::string want_moved;   // the other row afterwards
};

// In each case row 1 was last written by the user and row 2 by the relabel at priority 30. The
// bulk writer ranks between them, so it passes over row 1 and changes row 2. Relabel changes only
// the index, giving "L4|2", while reassign and the pending range write the label as well.
TEST_F(OracleTest, BulkRoutesKeepRowsOfMoreTrustedWriters) {
    const std::vector<ProtectedCase> cases = {
        {"relabel", 4,
         [](db::Database& d) { return *oracle::route_relabel_segments_speaker(d, "sess", 4, 2, S::wave11_merge); },
         "L4|4", "L4|2"},
        {"reassign", 4,
         [](db::Database& d) {
             return static_cast<std::int64_t>(
                 oracle::route_reassign_all_speaker_segments(d, "sess", 4, "Merged", 2, S::wave11_merge)->size());
         },
         "L4|4", "Merged|2"},
        {"pending range", -1,
         [](db::Database& d) {
             return *oracle::route_update_pending_segments_in_range(d, "sess", 6, "Six", S::wave11_pending, 0, 99);
         },
         "L-1|-1", "Six|6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db.execute("DELETE FROM segments"));
        // Deleting the rows by SQL leaves the oracle's records in place, so the session is begun
        // again to drop those of the case before.
        oracle::begin_session("sess");
        insert(1, -1, S::initial_insert_tick);
        insert(2, -1, S::initial_insert_tick);
        ASSERT_EQ(update(1, c.protected_index, S::user_rename), O::Applied);
        ASSERT_EQ(update(2, c.protected_index, S::token_diarize_relabel), O::Applied);
        // The count covers only rows really changed, not the protected one that also matched.
        EXPECT_EQ(c.route(db), 1);
        EXPECT_EQ(row(1), c.want_kept);
        EXPECT_EQ(row(2), c.want_moved);
    }
}

TEST_F(OracleTest, InsertAcceptsOnlyTheTwoLanes) {
    // The lane name is trimmed and lower-cased before it is checked and stored.
    insert(1, 0, S::initial_insert_tick, "  MicroPhone ");
    EXPECT_EQ(test::text_of(db, "SELECT audio_source FROM segments WHERE sequence_number = 1"), "microphone");
    reports.clear();
    for (std::string lane : {"Speaker Bob", ""}) {
        auto id = oracle::route_insert_segment(db, {.session_id = "sess", .sequence_number = 2, .audio_source = lane},
                                               S::initial_insert_tick);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message(),
                  fmt::format("invalid audio_source \"{}\"; expected microphone or system", lane));
    }
    // An unknown lane is turned down before any write is attempted, so there is no report, in
    // contrast to the refusal by the database below.
    EXPECT_TRUE(reports.empty());
    // A lane the index does not fit: the database refuses, reported as an error.
    auto id = oracle::route_insert_segment(
        db, {.session_id = "sess", .sequence_number = 3, .speaker_index = 2, .audio_source = "microphone"},
        S::initial_insert_tick);
    ASSERT_FALSE(id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, O::Error);
}

// A split is not weighed against the existing record: the row was inserted at the user's priority,
// yet the split goes through and replaces that record with its own lower one. Later writes to the
// sequence are judged by the split's source.
TEST_F(OracleTest, SplitsRecordTheirPieces) {
    insert(5, 3, S::user_rename);
    std::vector<db::SegmentPiece> pieces = {
        {.speaker = "A", .speaker_index = 3, .audio_source = "system", .text = "a", .start_time = 5, .end_time = 5.2},
        {.speaker = "B", .speaker_index = 4, .audio_source = "system", .text = "b", .start_time = 5.2,
         .end_time = 5.5}};
    auto split = oracle::route_apply_segment_split(db, "sess", 5, pieces, S::segment_split);
    ASSERT_TRUE(split) << split.error().message();
    // The pieces share one record, the last piece's, at the split's priority (20).
    EXPECT_EQ(update(5, 6, S::initial_insert_tick), O::SkippedLowerPriority);
    EXPECT_EQ(update(5, 6, S::segment_split), O::Applied);
    EXPECT_EQ(reports.back().operation, "update_segment_speaker");

    // Both pieces are set to index 2 behind the oracle's back, so the record is still the one from
    // the update above.
    ASSERT_TRUE(db.execute("UPDATE segments SET speaker_index = 2"));
    auto again = oracle::route_apply_segment_split_by_id(db, "sess", split->piece_ids[0], pieces, S::user_rename);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(reports.back().operation, "apply_segment_split_by_id");
    // The caller passed only a row id; the sequence number in the report was found from that row.
    EXPECT_EQ(reports.back().sequence_number, 5);
    // The second split was made by the user, so the shared record now outranks a model correction.
    EXPECT_EQ(update(5, 6, S::llm_correction), O::SkippedLowerPriority);

    EXPECT_EQ(oracle::route_apply_segment_split(db, "sess", 5, {}, S::segment_split).error().message(),
              "apply_segment_split requires children");
    EXPECT_EQ(oracle::route_apply_segment_split_by_id(db, "sess", 1, {}, S::segment_split).error().message(),
              "apply_segment_split_by_id requires children");
}

// The correction ranks below the user rename and would be skipped as a single-row write, but this
// route applies it. It also accepts index 0, which the other bulk routes refuse.
TEST_F(OracleTest, UpdateAllRenamesWithoutCheck) {
    insert(1, 0, S::initial_insert_tick, "microphone");
    ASSERT_EQ(update(1, 0, S::user_rename), O::Applied);
    auto n = oracle::route_update_all_segments_speaker(db, "sess", 0, "Me", S::llm_correction);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(reports.back().operation, "update_all_segments_speaker");
    EXPECT_EQ(reports.back().scope, WriteScope::Bulk);
}

// Two writers race for one row at 30 and 80, each with its own handle: 80 always ends on top.
TEST_F(OracleTest, RacingWritersLeaveTheHigherPriority) {
    db::Database other = test::open_db(dir.path());
    // Many rows give the threads many chances to interleave differently. If the low writer comes
    // first, the high one overwrites it; if the high one comes first, its record makes the low one
    // skip. Checking the record and writing the row must act as one step, or a low write could
    // land after the high one.
    for (std::int32_t seq = 1; seq <= 60; ++seq) {
        insert(seq, -1, S::initial_insert_tick);
        std::thread low([&] {
            for (int i = 0; i < 3; ++i) {
                (void)oracle::route_update_segment_speaker(other, "sess", seq, "Low", 3, S::token_diarize_relabel);
            }
        });
        std::thread high([&] {
            (void)oracle::route_update_segment_speaker(db, "sess", seq, "High", 8, S::llm_correction);
        });
        // Both threads must finish before the row is read, and they hold `seq` by reference, so
        // they may not outlive this round.
        low.join();
        high.join();
        EXPECT_EQ(row(seq), "High|8") << "sequence " << seq;
    }
}

}  // namespace
}  // namespace qv::diarization
