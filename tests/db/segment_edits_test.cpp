/*
 * Exercises the segment-edit functions against a real database: splitting a row into pieces,
 * editing text, and deleting rows with or without their tokens. Each test seeds rows through the
 * fixture's raw SQL helper, calls the edit, then compares the table rendered as strings and the
 * token count. Faults injected into chosen SQL statements show that an edit which fails halfway
 * leaves rows and tokens as they were. Such tests must take their snapshot before the edit and
 * read the table again afterwards.
 */
#include "db/segment_edits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "db/database.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

// GoogleTest builds a new fixture object for each test, so no rows, tokens or pending faults carry
// over from one test to the next.
struct SegmentEditsTest : ::testing::Test {
    // Must be declared before db, which is opened from its path. Members are destroyed in reverse
    // order, so the database goes before the directory object.
    test::TempDir dir{"db-segment-edits"};
    Database db = test::open_db(dir.path());

    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on the
    // session "sess".
    void SetUp() override { ASSERT_TRUE(create_session(db, "sess", "Meeting")); }

    // A row as stored: lane, index, and optionally the piece columns.
    std::int64_t row(std::int32_t seq, std::string_view lane, std::int32_t index, std::string_view text,
                     std::optional<std::int64_t> split = std::nullopt,
                     std::optional<std::int64_t> parent = std::nullopt) {
        // Plain SQL allows shapes the tests need, such as an empty lane or a parent id that
        // matches no row. The check is EXPECT because ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(db.execute("INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, "
                               "audio_source, text, start_time, end_time, split_index, parent_segment_id) "
                               "VALUES ('sess', ?1, 'S', ?2, ?3, ?4, 1.0, 2.0, ?5, ?6)",
                               {seq, index, lane, text, split, parent}));
        return db.last_insert_rowid();
    }
    // Stores two tokens per call. The token counts in the tests are therefore twice the number of
    // segments that still have theirs.
    void tokens(std::int64_t id) {
        std::vector<DecodedToken> t = {{" a", 1.0, 1.5, 0.9f}, {" b", 1.5, 2.0, 0.8f}};
        ASSERT_TRUE(replace_segment_tokens(db, "sess", id, t, "live_split"));
    }
    // "seq/lane/split/parent-or-none/text" of every row, in sequence and piece order.
    std::vector<std::string> rows() {
        // COALESCE is needed because NULL joined with || makes the whole string NULL. SQLite sorts
        // NULL first, so an unsplit row comes before pieces of the same number and lane. Times are
        // not rendered, so a test that changes them has to query them itself.
        return test::texts(db,
                           "SELECT sequence_number || '/' || audio_source || '/' || COALESCE(split_index, 'N') || '/' "
                           "|| COALESCE(parent_segment_id, '-') || '/' || text FROM segments "
                           "ORDER BY sequence_number, audio_source, split_index, id");
    }
    static SegmentPiece piece(std::string text, std::int32_t index, std::string lane = "system") {
        return SegmentPiece{.speaker = fmt::format("Speaker {}", index), .speaker_index = index,
                            .audio_source = std::move(lane), .text = std::move(text), .start_time = 1.0,
                            .end_time = 1.5};
    }
};

TEST_F(SegmentEditsTest, SplitBySequenceReplacesTheRowAndItsTokens) {
    row(7, "microphone", 0, "mine");
    auto old = row(7, "system", 2, "a b c");
    tokens(old);
    // The third piece has index -1, which is accepted on the system lane; 0 is the value refused
    // there, as the bad-split cases show.
    std::vector<SegmentPiece> pieces = {piece("a", 2), piece("b", 3), piece("c", -1)};
    // 0.5 and 1.25 are exact in binary, so they read back as the same text. NaN has to come back
    // as NULL.
    pieces[1].features = {.discourse_start_marker = "so", .punct_density = 0.5f, .is_question = true,
                          .mean_token_len = std::numeric_limits<float>::quiet_NaN(), .bpe_split_ratio = 1.25f};
    auto split = apply_segment_split(db, "sess", 7, pieces);
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->replaced_id, old);
    ASSERT_EQ(split->piece_ids.size(), 3u);
    auto p = std::to_string(old);
    // The microphone row shares sequence number 7 but stays untouched. The pieces are numbered 0
    // to 2 and name the replaced row as parent, although that row is gone.
    EXPECT_EQ(rows(), (std::vector<std::string>{"7/microphone/N/-/mine", "7/system/0/" + p + "/a",
                                                "7/system/1/" + p + "/b", "7/system/2/" + p + "/c"}));
    EXPECT_EQ(test::count_rows(db, "segment_tokens"), 0);
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT discourse_start_marker || '|' || punct_density || '|' || "
                                            "is_question || '|' || COALESCE(mean_token_len, 'NULL') || '|' || "
                                            "bpe_split_ratio FROM segments WHERE id = {}",
                                            split->piece_ids[1])),
              "so|0.5|1|NULL|1.25");
    // A piece given no features stores NULL, not an empty string or a default value.
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT COALESCE(discourse_start_marker, 'NULL') || COALESCE("
                                            "span_status, 'NULL') || COALESCE(speaker_identity_status, 'NULL') "
                                            "FROM segments WHERE id = {}",
                                            split->piece_ids[0])),
              "NULLNULLNULL");
}

TEST_F(SegmentEditsTest, SplitByIdFillsThePiecesPlaceAndMovesLaterSiblingsInBothLanes) {
    auto parent = row(4, "system", 1, "whole");
    row(4, "system", 1, "zero", 0, parent);
    auto one = row(4, "system", 1, "one", 1, parent);
    row(4, "system", 1, "two", 2, parent);
    row(4, "microphone", 0, "mic late", 2);
    row(4, "microphone", 0, "mic early", 1);
    row(5, "system", 1, "next", 3);
    ASSERT_TRUE(db.execute("DELETE FROM segments WHERE id = ?1", {parent}));
    tokens(one);

    // Two pieces replace the one at index 1, so they take 1 and 2, and rows of sequence 4 above
    // index 1 move up by one: "two" goes from 2 to 3 and "mic late" from 2 to 3. "mic early" sits
    // at 1, not above it, and stays, as does sequence 5.
    auto split = apply_segment_split_by_id(db, "sess", one, std::vector{piece("one-a", 1), piece("one-b", 3)});
    ASSERT_TRUE(split) << split.error().message();
    auto p = std::to_string(parent), o = std::to_string(one);
    EXPECT_EQ(rows(), (std::vector<std::string>{"4/microphone/1/-/mic early", "4/microphone/3/-/mic late",
                                                "4/system/0/" + p + "/zero", "4/system/1/" + o + "/one-a",
                                                "4/system/2/" + o + "/one-b", "4/system/3/" + p + "/two",
                                                "5/system/3/-/next"}));
    EXPECT_EQ(test::count_rows(db, "segment_tokens"), 0);

    // One piece takes the place and index of the row it replaces; nothing moves.
    auto again = apply_segment_split_by_id(db, "sess", split->piece_ids[1], std::vector{piece("b", 2)});
    ASSERT_TRUE(again);
    EXPECT_EQ(test::text_of(db, "SELECT group_concat(split_index || text, ',') FROM "
                                "(SELECT * FROM segments WHERE sequence_number = 4 AND audio_source = 'system' "
                                "ORDER BY split_index)"),
              "0zero,1one-a,2b,3two");
}

TEST_F(SegmentEditsTest, BadSplitsWriteNothing) {
    auto mic = row(3, "microphone", 0, "mine");
    auto sys = row(3, "system", 2, "theirs");
    auto parent = row(8, "system", 2, "piece", 0, 99);
    tokens(sys);
    struct Case {
        const char* name;
        // The call is wrapped so that it runs inside the loop, after the snapshot of the rows has
        // been taken.
        std::function<Result<SegmentSplit>()> split;
        std::string want;
    };
    // The lane that decides which speaker_index is valid comes from the stored row, not from the
    // piece: a piece marked microphone with index 0 is still refused under a system row. One bad
    // piece refuses the whole split, even when the piece before it is valid.
    std::vector<Case> cases = {
        {"no pieces by sequence", [&] { return apply_segment_split(db, "sess", 3, {}); },
         "apply_segment_split requires children"},
        {"no pieces by id", [&] { return apply_segment_split_by_id(db, "sess", sys, {}); },
         "apply_segment_split_by_id requires children"},
        {"index 0 under a system parent",
         [&] { return apply_segment_split(db, "sess", 3, std::vector{piece("a", 2), piece("b", 0)}); },
         "speaker_index 0 is invalid for system audio lane"},
        {"index 0 under a system parent by id",
         [&] { return apply_segment_split_by_id(db, "sess", sys, std::vector{piece("a", 0, "microphone")}); },
         "speaker_index 0 is invalid for system audio lane"},
        {"system index under the microphone",
         [&] { return apply_segment_split_by_id(db, "sess", mic, std::vector{piece("a", 0), piece("b", 1)}); },
         "speaker_index 1 is invalid for microphone audio lane"},
        {"only row of the number is a piece",
         [&] { return apply_segment_split(db, "sess", 8, std::vector{piece("a", 2)}); },
         "no segments row with sequence_number 8 on the system lane that is not a piece"},
        {"id of another session", [&] { return apply_segment_split_by_id(db, "other", parent, std::vector{piece("a", 2)}); },
         fmt::format("no segments row with id {}", parent)},
    };
    auto before = rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.split();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(test::count_rows(db, "segment_tokens"), 2);
    }
}

TEST_F(SegmentEditsTest, FailureInsideTheSplitLeavesTheOldRowAndTokens) {
    auto old = row(7, "system", 2, "a b");
    // Gives the split a later sibling to renumber. When a later statement fails, the rollback must
    // also undo that move, and the row comparison would show it if it did not.
    row(7, "system", 2, "later", 1, 1);
    tokens(old);
    auto before = rows();
    // Every statement of the split's transaction fails in turn, COMMIT included.
    const std::pair<std::string_view, int> faults[] = {
        {"UPDATE segments SET split_index", 0}, {"INSERT INTO segments", 0}, {"INSERT INTO segments", 1},
        {"DELETE FROM segment_tokens", 0},      {"DELETE FROM segments", 0}, {"COMMIT", 0},
    };
    // skip is the number of matching statements let through first, so the second INSERT entry
    // fails on piece two, when piece one is already written. "DELETE FROM segments" does not match
    // the segment_tokens statement, since the texts differ after "segment".
    for (auto [sql, skip] : faults) {
        SCOPED_TRACE(fmt::format("{} after {}", sql, skip));
        db.inject_fault({.sql_contains = std::string(sql), .skip = skip});
        auto r = apply_segment_split_by_id(db, "sess", old, std::vector{piece("a", 2), piece("b", 3)});
        // Proves that the fault fired. Without it, a changed SQL text would no longer match and
        // the case would not test its statement. It must be read before clear_fault.
        EXPECT_FALSE(db.fault_pending());
        db.clear_fault();
        ASSERT_FALSE(r) << "the split went through";
        EXPECT_EQ(r.error().message(), "disk I/O error");
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(test::count_rows(db, "segment_tokens"), 2);
    }
    // The same guarantee for the split by sequence number.
    db.inject_fault({.sql_contains = "DELETE FROM segments"});
    ASSERT_FALSE(apply_segment_split(db, "sess", 7, std::vector{piece("a", 2)}));
    EXPECT_EQ(rows(), before);
}

TEST_F(SegmentEditsTest, TextEditChangesExactlyOneRow) {
    auto mic = row(5, "microphone", 0, "mine");
    row(5, "system", 2, "first", 0);
    auto second = row(5, "system", 3, "second", 1);
    auto unsplit = row(6, "system", 2, "six");
    ASSERT_TRUE(db.execute("UPDATE segments SET split_index = NULL WHERE id = ?1", {unsplit}));
    // want_row is compared only with rows that changed, so the case that matches nothing can leave
    // it empty.
    struct Case {
        SegmentRowKey key;
        int changed;
        std::string want_row;
    };
    // The lane in the key is matched without regard to case or surrounding spaces, and split index
    // 0 also finds a row whose split_index is NULL. A key that matches no row yields 0, not an
    // error.
    const Case cases[] = {
        {{5, " System ", 1}, 1, "5/system/1/-/fixed"},
        {{5, "microphone", 0}, 1, "5/microphone/N/-/fixed"},
        {{6, "system", 0}, 1, "6/system/N/-/fixed"},
        {{5, "system", 4}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_row);
        auto before = rows();
        EXPECT_EQ(update_segment_text(db, "sess", c.key, "fixed").value(), c.changed);
        auto after = rows();
        int differ = 0;
        // Comparing by position works because the edit changes only text, which is not part of the
        // sort order in rows().
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (after[i] != before[i]) {
                ++differ;
                EXPECT_EQ(after[i], c.want_row);
            }
        }
        EXPECT_EQ(differ, c.changed);
        // Clears the marker text, so that in the next case a stray write of "fixed" to this row
        // would show up as a difference.
        ASSERT_TRUE(db.execute("UPDATE segments SET text = 'reset' || id WHERE text = 'fixed'"));
    }
    // An unknown lane name is an error, unlike a valid key that finds no row.
    EXPECT_EQ(update_segment_text(db, "sess", {5, "mic", 0}, "x").error().message(),
              "invalid audio_source for text edit: \"mic\"");

    EXPECT_EQ(update_segment_text_by_id(db, "sess", second, "by id").value(), 1);
    // The id exists but belongs to another session, so nothing changes and the count is 0.
    EXPECT_EQ(update_segment_text_by_id(db, "other", mic, "by id").value(), 0);
    ASSERT_TRUE(update_segment_text_time_by_id(db, mic, "timed", 4.5, 5.25));
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT text || start_time || '-' || end_time FROM segments WHERE id = {}", mic)),
              "timed4.5-5.25");
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT text FROM segments WHERE id = {}", second)), "by id");
}

TEST_F(SegmentEditsTest, DeletesTakeTheRowsTokensButTheSessionDeleteLeavesThem) {
    auto a = row(1, "system", 2, "a");
    auto b = row(2, "system", 2, "b");
    tokens(a);
    tokens(b);
    ASSERT_TRUE(delete_segment_and_tokens_by_id(db, "sess", a));
    ASSERT_TRUE(delete_segment_and_tokens_by_id(db, "sess", a));   // already gone: no error
    EXPECT_EQ(rows(), std::vector<std::string>{"2/system/N/-/b"});
    EXPECT_EQ(test::count_rows(db, "segment_tokens"), 2);

    // The fault fires once: the session delete further down runs the same kind of statement and
    // succeeds without clear_fault.
    db.inject_fault({.sql_contains = "DELETE FROM segments"});
    EXPECT_FALSE(delete_segment_and_tokens_by_id(db, "sess", b));
    EXPECT_EQ(test::count_rows(db, "segment_tokens"), 2);

    EXPECT_EQ(delete_segments_for_session(db, "sess").value(), 1);
    EXPECT_EQ(delete_segments_for_session(db, "sess").value(), 0);
    // The two tokens of b outlive their segment here, because the session-wide delete removes
    // segment rows only.
    EXPECT_EQ(test::count_rows(db, "segment_tokens"), 2);
}

TEST_F(SegmentEditsTest, TheSystemDeleteKeepsTheMicrophoneRowsOrNothing) {
    auto mic = row(1, "microphone", 0, "mine");
    auto sys = row(2, "system", 2, "theirs");
    // For rows with an empty lane the speaker index decides: 3 counts as system and is deleted, 0
    // counts as microphone and is kept.
    auto unlaned = row(3, "", 3, "old system row");
    row(4, "", 0, "old microphone row");
    for (auto id : {mic, sys, unlaned}) tokens(id);

    db.inject_fault({.sql_contains = "DELETE FROM segments"});
    EXPECT_FALSE(delete_system_segments_for_session(db, "sess"));
    EXPECT_EQ(test::count_rows(db, "segment_tokens"), 6) << "the tokens' delete is rolled back";

    // Two rows go, the system one and the unlaned one with index 3, and their four tokens go with
    // them. Of the six tokens, the two left belong to the microphone row.
    EXPECT_EQ(delete_system_segments_for_session(db, "sess").value(), 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1/microphone/N/-/mine", "4//N/-/old microphone row"}));
    EXPECT_EQ(test::count_rows(db, "segment_tokens"), 2);
    EXPECT_EQ(test::count_rows(db, "segment_tokens", fmt::format("segment_id = {}", mic)), 2);
}

}  // namespace
}  // namespace qv::db
