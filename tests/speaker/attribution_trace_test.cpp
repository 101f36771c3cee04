/*
 * Runs the attribution trace of a session from begin to end and compares the CSV files, log lines
 * and error messages it leaves with exact text. One trace is open at a time: begin_session creates
 * the folder and the headers, the record calls add a row and a log line, and end_session adds the
 * cluster summary and the closing totals. Records arrive by direct calls, through the oracle's
 * write reporter, or through the centroid hook; both hooks are process-wide, so the tests that set
 * them clear them again. Time comes from a manual clock.
 */
#include "speaker/attribution_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/clock.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "diarization/oracle.h"
#include "diarization/tokens/centroid_op_report.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trace_files.h"

namespace qv::speaker::attrib_trace {
namespace {

namespace fs = std::filesystem;
namespace diar = diarization;
using S = WriteSource;
using O = WriteOutcome;
using namespace std::chrono_literals;

// Fails the Nth write (1 = the first header) with a full disk; every other write is real.
TraceOptions failing_write(const Clock& clock, int nth) {
    // Shared by pointer, so that copies of the write function go on counting the same calls. An
    // atomic could not be captured by copy anyway.
    auto count = std::make_shared<std::atomic<int>>(0);
    return {.clock = &clock, .write = [count, nth](int fd, std::string_view bytes) -> Status {
                // With nth = 5 the calls 1 to 4 reach write_all, call 5 fails, and call 6 is real
                // again.
                if (++*count == nth) return fail("No space left on device", ErrorKind::Io);
                return write_all(fd, bytes);
            }};
}

// Member order matters: home needs dir's path when it is built, and members are destroyed in
// reverse, so dir goes last.
struct TraceTest : ::testing::Test {
    qv::test::TempDir dir{"attrib"};
    qv::test::ScopedHome home{dir.path()};
    ManualClock clock;
    qv::test::LogCapture log{true};
    std::string sid = new_uuid_v4();

    // Runs before the members are destroyed, so no trace stays open with a pointer to a clock that
    // is gone. For a test that has already ended its session this second call does nothing.
    void TearDown() override { end_session(); }
    fs::path root() const { return *app_data_dir() / "attrib"; }
    // Follows the current value of sid: once a test assigns a new id, trace_dir() and file() look
    // into the new session's folder, and the old one must be reached through root().
    fs::path trace_dir() const { return root() / sid; }
    std::string file(const char* name) const { return qv::test::read_text(trace_dir() / name); }
    void begin() { ASSERT_TRUE(begin_session(sid, {.clock = &clock})); }
};

// The four row files have their header from the start, so a session without a single record still
// leaves complete CSVs. The summary needs the totals of the whole session and comes with
// end_session.
TEST_F(TraceTest, BeginWritesTheHeadersAndEndTheSummaryAndTheEndLine) {
    begin();
    EXPECT_EQ(file("utterances.csv"), std::string(utterances_header()) + "\n");
    EXPECT_EQ(file("centroid_ops.csv"),
              "session_id,op_id,t_wall,op_type,cluster_id,triggered_by_utt,count_before,count_after,cos_to_update,"
              "from_id,to_id,group_size,reason\n");
    EXPECT_EQ(file("pyannote_chunks.csv"),
              "session_id,chunk_id,t_start,t_end,duration_s,n_active_speakers,overlap_seconds,silence_seconds,"
              "active_set,max_conf\n");
    EXPECT_EQ(file("write_events.csv"),
              "session_id,id,t_wall,start_time,end_time,sequence_number,speaker_index,source,priority,outcome,"
              "fn_name,scope,n_affected\n");
    EXPECT_TRUE(log.contains("[attrib-tracer] session start — CSVs at " + trace_dir().string()));
    // Transcript text and voice measures: private to the user.
    EXPECT_EQ(qv::test::mode_of(root()), 0700u);
    EXPECT_EQ(qv::test::mode_of(trace_dir()), 0700u);
    EXPECT_EQ(qv::test::mode_of(trace_dir() / "utterances.csv"), 0600u);

    end_session();
    EXPECT_EQ(file("clusters_summary.csv"),
              "session_id,cluster_id,n_utterances,total_duration_s,first_seen_t,last_seen_t,lifespan_s,mean_f0,"
              "mean_rms,embedding_norm,embedding_variance_proxy\n");
    EXPECT_EQ(qv::test::mode_of(trace_dir() / "clusters_summary.csv"), 0600u);
    EXPECT_TRUE(log.contains("[attrib-tracer] session end — 0 utts, 0 ops, 0 chunks, 0 writes"));
    end_session();   // nothing open: no second end line
    EXPECT_EQ(log.lines_starting("[attrib-tracer] session end").size(), 1u);
}

// Beginning again without an end abandons the open trace: it gets neither a summary nor an end
// line, and its rows stay as they were.
TEST_F(TraceTest, ASecondBeginDropsTheFirstTraceAndRestartsTheCounters) {
    begin();
    record_db_write(sid, 1, 1, S::initial_insert_tick, O::Applied, "insert_segment");
    const std::string first = sid;
    sid = new_uuid_v4();
    begin();
    record_db_write(sid, 1, 1, S::initial_insert_tick, O::Applied, "insert_segment");
    end_session();

    EXPECT_FALSE(fs::exists(root() / first / "clusters_summary.csv"));
    // Header plus one row: the second session's write did not land in the first session's file.
    EXPECT_EQ(qv::test::lines_of(qv::test::read_text(root() / first / "write_events.csv")).size(), 2u);
    EXPECT_EQ(qv::test::csv_cells(qv::test::lines_of(file("write_events.csv")).at(1)).at(1), "1");
    // One end line, for the second session, counting 1 write and not 2.
    EXPECT_EQ(log.lines_starting("[attrib-tracer] session end"),
              std::vector<std::string>{"[attrib-tracer] session end — 0 utts, 0 ops, 0 chunks, 1 writes"});
}

TEST_F(TraceTest, RecordsWithoutAnOpenTraceNeitherPrintNorCount) {
    record_db_write(sid, 1, 1, S::user_rename, O::Applied, "update_segment_speaker");
    record_db_write_bulk(sid, 1, S::user_rename, O::Applied, "update_all_segments_speaker", 3);
    record_db_write_range(sid, 1, S::wave11_pending, O::Applied, "update_pending_segments_in_range", 1, 1.0, 2.0);
    record_centroid_op({.op_type = "spawn"});
    record_utterance({.written_idx = 1});
    // Must be checked before begin(), which logs a line of its own.
    EXPECT_TRUE(log.lines().empty());

    begin();
    record_db_write(sid, 1, 1, S::user_rename, O::Applied, "update_segment_speaker");
    // None of the five records made before begin() has used up an id.
    EXPECT_EQ(qv::test::csv_cells(qv::test::lines_of(file("write_events.csv")).at(1)).at(1), "1");
}

// Rows and lines of writes routed through the real arbiter on a real database.
TEST_F(TraceTest, WritesRoutedThroughTheArbiter) {
    db::Database db = qv::test::open_db(dir.path());
    ASSERT_TRUE(db::create_session(db, sid, "Meeting"));
    // The oracle knows nothing of the trace; it hands each write report to this function, which
    // turns it into a row and a log line.
    diar::set_write_reporter(record_write_report);
    begin();
    diar::oracle::begin_session(sid);
    auto insert = [&](std::int32_t seq, std::int32_t index, double start) {
        ASSERT_TRUE(diar::oracle::route_insert_segment(
            db, {.session_id = sid, .sequence_number = seq, .speaker = "Speaker", .speaker_index = index,
                 .text = "words", .start_time = start, .end_time = start + 1.0, .audio_source = "system"},
            S::initial_insert_tick));
    };
    insert(1, -1, 2.0);
    // Chosen to tell two number formats apart: rows for a single segment print the time in full as
    // 12.3456789, bulk and range rows round it to 12.346.
    clock.advance(12'345'678'900ns);
    ASSERT_TRUE(diar::oracle::route_update_segment_speaker(db, sid, 1, "Speaker 2", 2, S::token_diarize_relabel));
    ASSERT_TRUE(diar::oracle::route_update_segment_speaker(db, sid, 1, "Ann", 3, S::user_rename));
    // Index 0 is the microphone's lane, which a bulk reassignment may not touch. The call still
    // succeeds; the refusal shows up as SkippedLowerPriority, 0 affected rows and a suffix on the
    // function name.
    ASSERT_TRUE(diar::oracle::route_reassign_all_speaker_segments(db, sid, 0, "Speaker 2", 2, S::reassign_command));
    insert(2, -1, 10.5);
    // Exactly one segment qualifies: number 2 lies at 10.5 to 11.5 s and still has index -1, while
    // number 1 lies at 2.0 to 3.0 s and was renamed to index 3.
    ASSERT_EQ(diar::oracle::route_update_pending_segments_in_range(db, sid, 4, "Speaker 4", S::wave11_pending, 10.0,
                                                                   12.5),
              1);
    diar::oracle::end_session();
    // The reporter outlives this test unless it is cleared, and later database writes in the
    // process would still be reported.
    diar::set_write_reporter(nullptr);

    const std::vector<std::string> want_rows = {
        sid + ",1,0,0.000,0,1,-1,initial_insert_tick,10,Applied,insert_segment,segment,0",
        sid + ",2,12.3456789,0.000,0,1,2,token_diarize_relabel,30,Applied,update_segment_speaker,segment,0",
        sid + ",3,12.3456789,0.000,0,1,3,user_rename,100,Applied,update_segment_speaker,segment,0",
        sid + ",4,12.346,0,0,-1,2,reassign_command,70,SkippedLowerPriority,"
              "reassign_all_speaker_segments:mic_lane_blocked,bulk,0",
        sid + ",5,12.3456789,0.000,0,2,-1,initial_insert_tick,10,Applied,insert_segment,segment,0",
        sid + ",6,12.346,10.00,12.50,-1,4,wave11_pending,45,Applied,update_pending_segments_in_range,range,1",
    };
    auto rows = qv::test::lines_of(file("write_events.csv"));
    // Drops the header, so that the remaining rows line up with want_rows.
    rows.erase(rows.begin());
    EXPECT_EQ(rows, want_rows);
    // The form of the line depends on the scope: a segment write names seq and idx, a bulk write
    // the cluster and n, and a range write adds its start and end.
    EXPECT_EQ(log.lines_starting("[oracle-write]"),
              (std::vector<std::string>{
                  "[oracle-write] id=1 fn=insert_segment seq=1 idx=-1 source=initial_insert_tick prio=10 "
                  "outcome=Applied",
                  "[oracle-write] id=2 fn=update_segment_speaker seq=1 idx=2 source=token_diarize_relabel prio=30 "
                  "outcome=Applied",
                  "[oracle-write] id=3 fn=update_segment_speaker seq=1 idx=3 source=user_rename prio=100 "
                  "outcome=Applied",
                  "[oracle-write] id=4 fn=reassign_all_speaker_segments:mic_lane_blocked cluster=2 "
                  "source=reassign_command prio=70 outcome=SkippedLowerPriority n=0",
                  "[oracle-write] id=5 fn=insert_segment seq=2 idx=-1 source=initial_insert_tick prio=10 "
                  "outcome=Applied",
                  "[oracle-write] id=6 fn=update_pending_segments_in_range range=10.00-12.50 cluster=4 "
                  "source=wave11_pending prio=45 outcome=Applied n=1",
              }));
}

// A bulk write belongs to no single segment, so its row has sequence number -1 and 0 for both
// times, with the caller's count of 7 in the last column.
TEST_F(TraceTest, BulkWritesCarryTheirCount) {
    begin();
    clock.advance(1500ms);
    record_db_write_bulk(sid, 2, S::name_resolver, O::Applied, "update_all_segments_speaker", 7);
    EXPECT_EQ(qv::test::lines_of(file("write_events.csv")).at(1),
              sid + ",1,1.500,0,0,-1,2,name_resolver,40,Applied,update_all_segments_speaker,bulk,7");
    EXPECT_TRUE(log.contains("[oracle-write] id=1 fn=update_all_segments_speaker cluster=2 source=name_resolver "
                             "prio=40 outcome=Applied n=7"));
}

TEST_F(TraceTest, CentroidOperationsFromTheDiarizationHook) {
    diar::set_centroid_op_reporter(record_centroid_op);
    begin();
    clock.advance(2250ms);
    for (int i = 0; i < 2; ++i) {
        // The session id and op_id given here are placeholders: the trace writes the id of the
        // open session and its own running number, so the second report becomes operation 2 and
        // not 99.
        diar::report_centroid_op({.session_id = "ignored", .op_id = 99, .op_type = "merge", .cluster_id = 3,
                                  .triggered_by_utt = 12, .count_before = 4, .count_after = 9,
                                  .cos_to_update = 0.8125f, .from_id = 5, .to_id = 3, .group_size = 2,
                                  .reason = "close, \"same\" voice"});
    }
    diar::set_centroid_op_reporter(nullptr);
    // With the hook cleared this report goes nowhere, which is why the file below has three lines:
    // the header and two operations.
    diar::report_centroid_op({.op_type = "dropped"});

    auto rows = qv::test::lines_of(file("centroid_ops.csv"));
    ASSERT_EQ(rows.size(), 3u);
    // 0.8125 lies exactly halfway between two three-digit values and prints as 0.812, since
    // printf-style rounding takes the even digit. The reason holds a comma and quotes, so the cell
    // is quoted and its inner quotes are doubled; the log line further down prints it raw.
    EXPECT_EQ(rows[2], sid + ",2,2.250,merge,3,12,4,9,0.812,5,3,2,\"close, \"\"same\"\" voice\"");
    // Thirteen cells, as many as the header has, although the reason contains a comma.
    EXPECT_EQ(qv::test::csv_cells(rows[2]).size(), 13u);
    EXPECT_EQ(log.lines_starting("[centroid-op]").at(1),
              "[centroid-op] id=2 type=merge cluster=3 before=4 after=9 cos=0.81 reason=close, \"same\" voice");
    end_session();
    EXPECT_TRUE(log.contains("[attrib-tracer] session end — 0 utts, 2 ops, 0 chunks, 0 writes"));
}

TEST_F(TraceTest, UtterancesGiveRowsLinesAndTheSummary) {
    begin();
    auto utterance = [](double start, double end, std::int32_t written, std::vector<float> embedding,
                        float rms) {
        // As with the operations, session_id and utt_id are replaced by the trace's own: the third
        // record gets number 3, not 42.
        return UtteranceRecord{.session_id = "ignored", .utt_id = 42, .t_start = start, .t_end = end,
                               .duration_s = end - start, .text = "a, b", .rms_mean = rms, .f0_mean = -1.0f,
                               .wespeaker_embedding = std::move(embedding), .written_idx = written};
    };
    record_utterance(utterance(1.0, 2.5, 2, {3, 4}, 0.2f));
    record_utterance(utterance(4.0, 5.0, 2, {0, 2}, 0.4f));
    // Index 0 still gets its row and its log lines and counts towards the 3 utterances at the end,
    // but no cluster 0 appears in the summary.
    record_utterance(utterance(5.5, 6.0, 0, {9, 9}, 0.9f));   // the microphone: no statistics

    auto rows = qv::test::lines_of(file("utterances.csv"));
    ASSERT_EQ(rows.size(), 4u);
    const auto third = qv::test::csv_cells(rows[3]);
    // The comma in the text "a, b" must not add a cell to the 90.
    ASSERT_EQ(third.size(), 90u);
    EXPECT_EQ(third[0], sid);
    EXPECT_EQ(third[1], "3");
    EXPECT_EQ(third[6], "a, b");
    EXPECT_EQ(log.lines_starting("[attrib-trace] utt=").size(), 3u);
    EXPECT_EQ(log.lines_starting("  boundary_score=").size(), 3u);

    // For cluster 2 the summary adds up two utterances: 1.5 + 1.0 = 2.5 s of speech, seen from 1.0
    // to 5.0 s, so a lifespan of 4.0 s, and a mean RMS of (0.2 + 0.4) / 2 = 0.3.
    end_session();
    // Embedding mean (1.5, 3): norm 3.354; (25 + 4) / 2 - 11.25 = 3.25. No F0 above 0: mean 0.
    EXPECT_EQ(file("clusters_summary.csv"),
              std::string(clusters_summary_header()) + "\n" + sid +
                  ",2,2,2.500,1.00,5.00,4.00,0.00,0.3000,3.354,3.2500\n");
    EXPECT_TRUE(log.contains("[attrib-tracer] session end — 3 utts, 0 ops, 0 chunks, 0 writes"));
}

// A comma, a quote or a line feed causes quoting; a lone carriage return does not.
TEST(CsvEsc, QuotesOnlyWhatWouldBreakACell) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a,\"b\"", "\"a,\"\"b\"\"\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"carriage\rreturn", "carriage\rreturn"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(csv_esc(in), want) << in;
}

TEST_F(TraceTest, AFailedRowIsReportedAndTheNextOneWritten) {
    // Writes 1-4 are the headers.
    ASSERT_TRUE(begin_session(sid, failing_write(clock, 5)));
    record_db_write(sid, 1, 1, S::initial_insert_tick, O::Applied, "insert_segment");
    // The failed row has used up id 1, so this one is written as id 2 and the file shows a gap.
    // The log still has a line for both writes.
    record_db_write(sid, 2, 1, S::initial_insert_tick, O::Applied, "insert_segment");

    EXPECT_TRUE(log.contains("[attrib-tracer] write_events row failed: No space left on device"));
    auto rows = qv::test::lines_of(file("write_events.csv"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(qv::test::csv_cells(rows[1]).at(1), "2");
    EXPECT_EQ(log.lines_starting("[oracle-write]").size(), 2u);
}

TEST_F(TraceTest, AFailedSummaryStillEndsTheSession) {
    // With no record in between, the fifth write is the summary's own header.
    ASSERT_TRUE(begin_session(sid, failing_write(clock, 5)));
    end_session();
    EXPECT_TRUE(log.contains("[attrib-tracer] clusters summary write failed: header: No space left on device"));
    EXPECT_TRUE(log.contains("[attrib-tracer] session end — 0 utts, 0 ops, 0 chunks, 0 writes"));
}

// The prefix of the message tells which of the four headers failed, in the order they are written.
TEST_F(TraceTest, AFailedHeaderLeavesTheSessionUntraced) {
    const char* want[] = {"header write: No space left on device", "op header: No space left on device",
                          "py header: No space left on device", "we header: No space left on device"};
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        // Uses the same session id in each round, so begin_session must also cope with the folder
        // and files left by the round before.
        auto st = begin_session(sid, failing_write(clock, n));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), want[n - 1]);
        // A begin that failed leaves nothing open, even when three headers had been written, so
        // this record has to vanish without a log line.
        record_db_write(sid, 1, 1, S::user_rename, O::Applied, "update_segment_speaker");
        EXPECT_TRUE(log.lines_starting("[oracle-write]").empty());
    }
}

TEST_F(TraceTest, RefusesPathsItShouldNotWriteTo) {
    // Not a UUID: refused before any folder exists.
    auto bad = begin_session("../../etc", {.clock = &clock});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid session id: ../../etc");
    // The id becomes part of a path, so it is checked before anything is created: not even the
    // root folder is there.
    EXPECT_FALSE(fs::exists(root()));

    // A file where the root folder belongs.
    ASSERT_TRUE(create_private_dir(root().parent_path()));
    qv::test::write_text(root(), "x");
    auto blocked = begin_session(sid, {.clock = &clock});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "create_dir_all: Not a directory");
    // Clears the place for the next case, which puts something else at the same path.
    fs::remove(root());

    // A root that is a link, to somewhere that would otherwise work.
    const fs::path elsewhere = dir.path() / "elsewhere";
    // A real, writable folder, so that the link itself is the one reason left for refusing it.
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, root());
    auto linked = begin_session(sid, {.clock = &clock});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "create_dir_all: " + root().string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(root());

    // A planted link in the session folder: its target is not truncated.
    fs::create_directories(trace_dir());
    const fs::path victim = dir.path() / "victim.txt";
    qv::test::write_text(victim, "keep me");
    fs::create_symlink(victim, trace_dir() / "write_events.csv");
    // The link leads to an ordinary file, so the message does not mean a loop: it is the system's
    // text for ELOOP, which open() also gives when told not to follow a link.
    auto planted = begin_session(sid, {.clock = &clock});
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().message(), "open write_events.csv: Too many levels of symbolic links");
    EXPECT_EQ(qv::test::read_text(victim), "keep me");
    record_db_write(sid, 1, 1, S::user_rename, O::Applied, "update_segment_speaker");
    EXPECT_TRUE(log.lines_starting("[oracle-write]").empty());
}

TEST_F(TraceTest, RefusesARootOfAnotherUser) {
    ASSERT_TRUE(create_private_dir(root()));
    // As root, the mode bits would not stop the trace from writing here, so the refusal must come
    // from comparing the owner.
    if (::chown(root().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "changing the owner needs root";
    auto st = begin_session(sid, {.clock = &clock});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "create_dir_all: " + root().string() + " belongs to another user");
}

}  // namespace
}  // namespace qv::speaker::attrib_trace
