// Split-child span metadata and the recovery of a stored row's token timings, on a real SQLite
// file.
#include "diarization/spans/speaker_span_metadata.h"
#include "diarization/spans/speaker_span_row_tokens.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace {

using span_test::run;
using span_test::Segment;
using Tokens = std::vector<TokenTiming>;

// GoogleTest builds a new fixture for each test, so no test sees the rows or injected faults of
// another.
struct SpanDbTest : ::testing::Test {
    test::TempDir dir{"span-metadata"};
    // Declared after dir on purpose: members are destroyed in reverse order, so the database is
    // closed before its directory goes. Swapping the two would remove the directory under an open
    // file.
    db::Database db = test::open_db(dir.path());

    // The rows and features below all name session "s", so it is created first. A failed ASSERT in
    // SetUp skips the test body.
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }

    // The speaker name is fixed and only the index varies; -1 stands for a row whose speaker is
    // not yet known.
    std::int64_t add_row(std::int32_t seq, std::string text, double start, double end, std::int32_t speaker = 1) {
        auto id = db::insert_segment(db, {.session_id = "s", .sequence_number = seq, .speaker = "Speaker 1",
                                          .speaker_index = speaker, .text = std::move(text), .start_time = start,
                                          .end_time = end, .audio_source = "system"});
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(id) << id.error().message();
        // The failure is already recorded, so the test goes on with id 0 instead of reading a
        // missing value.
        return id.value_or(0);
    }
    // The features are stored under segment 1 whatever rows the test adds, with the list position
    // as token index. A failed ASSERT in here leaves only this helper; the calling test carries
    // on.
    void add_features(const Tokens& tokens) {
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            db::TokenFeatureRecord r{.session_id = "s",
                                     .segment_seq = 1,
                                     .token_index = static_cast<std::int32_t>(k),
                                     .t_start = tokens[k].start,
                                     .t_end = tokens[k].end,
                                     .token_text = tokens[k].text};
            ASSERT_TRUE(db.add_token_features(r));
        }
    }
    // "status|boundary source|confidence|evidence|identity status" of a row.
    std::string metadata(std::int64_t id) {
        // In SQLite, joining text with NULL gives NULL, so one unset column would blank the whole
        // string. coalesce turns each unset column into the word NULL, and a row never written
        // reads "NULL|NULL|NULL|NULL|NULL".
        return test::text_of(db, fmt::format("SELECT coalesce(span_status, 'NULL') || '|' || "
                                             "coalesce(span_boundary_source, 'NULL') || '|' || "
                                             "coalesce(span_confidence, 'NULL') || '|' || "
                                             "coalesce(span_evidence_json, 'NULL') || '|' || "
                                             "coalesce(speaker_identity_status, 'NULL') FROM segments WHERE id = {}",
                                             id));
    }
    // Reads the row back from the database, so recovery works on the stored values and not on what
    // the test passed in.
    db::TranscriptSegment stored(std::int64_t id) {
        auto rows = db::get_segments(db, "s");
        EXPECT_TRUE(rows) << rows.error().message();
        // value_or returns a temporary list, which the range-for keeps alive until the loop ends.
        // After a failed read the list is empty and the lookup ends at ADD_FAILURE.
        for (auto& r : rows.value_or(std::vector<db::TranscriptSegment>{}))
            if (r.id == id) return r;
        ADD_FAILURE() << "no row " << id;
        return {};
    }
};

// The brackets make token edges and leading spaces visible, so " so" followed by "." cannot pass
// for " so.".
std::string texts(const Tokens& tokens) {
    std::string out;
    for (const auto& t : tokens) out += "[" + t.text + "]";
    return out;
}

// The times of each child start at 0 again. Its place in the parent row therefore has to come from
// the token counts of the children before it, not from these times.
Segment child(std::size_t tokens, std::int32_t speaker) {
    Tokens t;
    for (std::size_t k = 0; k < tokens; ++k) t.push_back(span_test::tok(" w", 0.3 * k, 0.3 * k + 0.25));
    Segment s = span_test::row_of(std::move(t));
    s.speaker_index = speaker;
    return s;
}

// Without decisions, the evidence is put together from the token counts and the cuts. Children of
// 4 and 6 tokens cover 0 to 4 and 4 to 10, and the cut at 4 is the right edge of the first and the
// left edge of the second. An outer edge of the row has no cut and is written as null. The
// confidence is the float 0.6 widened to double, hence its long tail of digits.
TEST_F(SpanDbTest, SplitChildrenWithoutDecisions) {
    const std::vector<std::int64_t> ids{add_row(1, "a", 0, 1), add_row(1, "b", 1, 2)};
    const std::vector<Segment> children{child(4, 1), child(6, 1)};
    const std::vector<SplitBoundary> cuts{{4, BoundarySource::TokenPause}};
    speaker_span_metadata::persist_split_child_metadata(db, ids, children, std::nullopt, cuts, "span_atomizer",
                                                        speaker_span_metadata::kIdentityRefining);
    // "refining" stays: the span is clean and the speaker known.
    EXPECT_EQ(metadata(ids[0]),
              "clean|TokenPause|0.600000023841858|{\"boundary_left\":null,\"boundary_right\":\"TokenPause\","
              "\"source\":\"span_atomizer\",\"status\":\"clean\",\"token_end\":4,\"token_start\":0}|refining");
    EXPECT_EQ(metadata(ids[1]),
              "clean|TokenPause|0.600000023841858|{\"boundary_left\":\"TokenPause\",\"boundary_right\":null,"
              "\"source\":\"span_atomizer\",\"status\":\"clean\",\"token_end\":10,\"token_start\":4}|refining");
}

// The three lists differ in length on purpose: three ids, two children, one decision. An id
// without a child must stay untouched, and a child without a decision gets the same built evidence
// as in the test above.
TEST_F(SpanDbTest, SplitChildrenWithDecisionsAndPendingSpeakers) {
    const std::vector<std::int64_t> ids{add_row(1, "a", 0, 1), add_row(1, "b", 1, 2, -1), add_row(1, "c", 2, 3)};
    const std::vector<Segment> children{child(2, 1), child(3, -1)};   // three ids, two rows
    // The evidence text of a decision is stored as it is, so any recognisable JSON will do here.
    SpanChildDecision first{.evidence_json = "{\"x\":1}", .confidence = 0.8f, .status = SpanStatus::Clean};
    std::vector<SpanChildDecision> decisions{first};   // the second child has none
    // The second child covers tokens 2 to 5 and has a cut at both ends. Its boundary source column
    // takes the left one, TurnCue, while the evidence names both.
    const std::vector<SplitBoundary> cuts{{2, BoundarySource::TurnCue}, {5, BoundarySource::External}};
    speaker_span_metadata::persist_split_child_metadata(db, ids, children, decisions, cuts, "span_atomizer_synthetic",
                                                        speaker_span_metadata::kIdentityRefining);
    // The decision's own boundaries are none: the cut at its end names it.
    EXPECT_EQ(metadata(ids[0]), "clean|TurnCue|0.800000011920929|{\"x\":1}|refining");
    // The caller passed "refining", but a speaker index of -1 turns the identity status into
    // "pending".
    EXPECT_EQ(metadata(ids[1]),
              "clean|TurnCue|0.600000023841858|{\"boundary_left\":\"TurnCue\",\"boundary_right\":\"External\","
              "\"source\":\"span_atomizer_synthetic\",\"status\":\"clean\",\"token_end\":5,\"token_start\":2}|pending");
    EXPECT_EQ(metadata(ids[2]), "NULL|NULL|NULL|NULL|NULL");
}

// One failed write must not stop the loop over the children, and it reaches the caller only as a
// log line.
TEST_F(SpanDbTest, FailedChildWriteIsLoggedAndTheNextWritten) {
    const std::vector<std::int64_t> ids{add_row(1, "a", 0, 1), add_row(1, "b", 1, 2)};
    const std::vector<Segment> children{child(1, 1), child(1, 1)};
    test::LogCapture log(true);
    // The fault hits the first matching statement only: the update of the first child fails and
    // that of the second goes through.
    db.inject_fault({.sql_contains = "UPDATE segments"});
    speaker_span_metadata::persist_split_child_metadata(db, ids, children, std::nullopt, {}, "span_atomizer",
                                                        speaker_span_metadata::kIdentityRefining);
    EXPECT_EQ(log.lines_starting("[span-metadata]"),
              std::vector<std::string>{fmt::format(
                  "[span-metadata] write failed child_id={} source=span_atomizer: disk I/O error", ids[0])});
    // A failed update leaves all five columns unset, so there is no half-written row.
    EXPECT_EQ(metadata(ids[0]), "NULL|NULL|NULL|NULL|NULL");
    EXPECT_EQ(metadata(ids[1]).substr(0, 6), "clean|");
}

// Both sources could answer for this row, so they are given different times: "we" starts at 1.0 in
// the features and at 1.1 in the stored tokens. The result shows which one was used.
TEST_F(SpanDbTest, StoredTokensWinOverAlignment) {
    const auto id = add_row(1, "we go", 1.0, 2.0);
    add_features(run({" we", " go"}, 1.0));
    std::vector<db::DecodedToken> own{{.text = " we", .start = 1.1, .end = 1.3, .prob = 0.4f},
                                      {.text = " go", .start = 1.5, .end = 1.9, .prob = 0.7f}};
    ASSERT_TRUE(db::replace_segment_tokens(db, "s", id, own, "live_split"));
    auto tokens = speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(id), "test", 0.05);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].start, 1.1);
    // Aligned tokens get a probability of 1.0, so 0.7 is further proof that the stored tokens were
    // returned.
    EXPECT_FLOAT_EQ(tokens[1].prob, 0.7f);
}

// The match ignores case and the space before a word. Punctuation between matched words comes
// along even if the row text lacks it, as the comma does for "okay so". The closing full stop is
// taken only when the row text ends in one.
TEST_F(SpanDbTest, AlignsTheRowTextWithFeatureRows) {
    add_features({span_test::tok(" okay", 1.0, 1.3), span_test::tok(",", 1.3, 1.35), span_test::tok(" so", 1.4, 1.6),
                  span_test::tok(".", 1.6, 1.65)});
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"trailing_full_stop_taken", "Okay, so.", "[ okay][,][ so][.]"},
        {"ends_in_a_word", "okay so", "[ okay][,][ so]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row has sequence number 2 and the features belong to segment 1, so a match that
        // relied on equal sequence numbers would find nothing here.
        const auto id = add_row(2, c.text, 1.0, 1.65);
        auto tokens = speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(id), "test", 0.05);
        EXPECT_EQ(texts(tokens), c.want);
        // The feature rows are written without a probability, and recovery reports 1.0 for each
        // aligned token.
        for (const auto& t : tokens) EXPECT_EQ(t.prob, 1.0f);
    }
}

// "yes" occurs twice in the features, so the text alone cannot decide and the times of the row
// must.
TEST_F(SpanDbTest, TheClosestOfTwoAlignmentsWins) {
    add_features({span_test::tok(" yes", 1.0, 1.2), span_test::tok(" no", 1.5, 1.7), span_test::tok(" yes", 2.0, 2.2)});
    // The row starts at 1.9, which is 0.1 s from the second "yes" and 0.9 s from the first.
    const auto near_end = add_row(1, "yes", 1.9, 2.25);
    auto tokens = speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(near_end), "test", 2.0);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].start, 2.0);
    // The same text at 0.9 must now pick the first "yes", which rules out a search that simply
    // takes the last match.
    const auto near_start = add_row(1, "yes", 0.9, 1.25);
    tokens = speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(near_start), "test", 2.0);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].start, 1.0);
}

// Four calls give five log lines, because a failed read of the stored tokens is not the end:
// recovery logs it and still tries the alignment, which fails here too. A failed read of the
// features does end it. The row "..." has no word to align.
TEST_F(SpanDbTest, RecoveryFailuresAreLoggedAndGiveNothing) {
    add_features(run({" okay", " so"}, 1.0));
    const auto punct = add_row(1, "...", 1.0, 1.55);
    const auto other = add_row(1, "hello there", 1.0, 1.55);
    test::LogCapture log(true);
    EXPECT_TRUE(speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(punct), "span-atomize x", 0.05).empty());
    EXPECT_TRUE(speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(other), "span-atomize x", 0.05).empty());
    db.inject_fault({.sql_contains = "FROM segment_tokens"});
    EXPECT_TRUE(speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(other), "span-atomize x", 0.05).empty());
    // The fourth call logs no failure for the stored tokens, so the earlier fault is spent by now
    // and only the feature read fails.
    db.inject_fault({.sql_contains = "FROM token_features"});
    EXPECT_TRUE(speaker_span_row_tokens::recover_row_token_timings(db, "s", stored(other), "span-atomize x", 0.05).empty());
    // The whole list is compared, so an additional line or another order fails the test too.
    EXPECT_EQ(log.lines_starting("[span-row-tokens]"),
              (std::vector<std::string>{
                  fmt::format("[span-row-tokens] span-atomize x alignment failed id={} row=\"...\" fetched=\" okay so\"", punct),
                  fmt::format("[span-row-tokens] span-atomize x alignment failed id={} row=\"hello there\" fetched=\" okay so\"", other),
                  fmt::format("[span-row-tokens] span-atomize x owned token fetch failed id={}: disk I/O error", other),
                  fmt::format("[span-row-tokens] span-atomize x alignment failed id={} row=\"hello there\" fetched=\" okay so\"", other),
                  fmt::format("[span-row-tokens] span-atomize x feature fetch failed id={}: disk I/O error", other)}));
}

}  // namespace
}  // namespace qv::diarization
