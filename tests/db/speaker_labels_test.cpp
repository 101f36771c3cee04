/*
 * Checks how writes of speaker labels, span states and identity states change rows of the segments
 * table, against a database opened in a temporary directory. A shared fixture inserts rows with
 * one helper and reads a row back with another as a single joined string, so an expectation covers
 * columns the write should leave alone as well as those it should change. Single writes run as a
 * parameter table through one test body. Bulk reassignment, reads and writes on missing rows, span
 * metadata and eligibility for live identity support have their own tests.
 */
#include "db/speaker_labels.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "db/database.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

// One row's label and state columns, as "speaker|index|span|identity|final|tier".
struct LabelRow {
    // The defaults describe a one second row on the system lane, and a case names just the fields
    // that differ. Designated initializers must follow declaration order, so moving a field here
    // breaks cases that set several.
    std::int32_t seq = 1;
    std::string lane = "system";
    std::int32_t index = 2;
    // An unset optional reaches the column as NULL, which is a state of its own in these tests,
    // apart from "clean" or "pending_identity".
    std::optional<std::string> span;
    std::optional<std::string> identity;
    std::optional<std::string> final_label;
    double start = 10.0;
    double end = 11.0;
};

// GoogleTest builds a new fixture for each test and each parameter, so rows never carry over
// between cases. The directory is declared before the database because opening needs its path, and
// members are destroyed in reverse order, so the database goes first.
struct SpeakerLabelsTest : ::testing::Test {
    test::TempDir dir{"db-speaker-labels"};
    Database db = test::open_db(dir.path());

    // The rows that add() inserts belong to 'sess'. A fatal failure here keeps the test body from
    // running.
    void SetUp() override { ASSERT_TRUE(create_session(db, "sess", "Meeting")); }

    // Inserts a row named 'Old' and returns its rowid. The tier and the refinement time are left
    // out, so they start as NULL and any value seen later came from the write under test. EXPECT
    // is used because the ASSERT macros need a function returning void. After a failed insert the
    // returned rowid would therefore not belong to this row.
    std::int64_t add(const LabelRow& r) {
        EXPECT_TRUE(db.execute("INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, "
                               "audio_source, text, start_time, end_time, span_status, speaker_identity_status, "
                               "speaker_label_final) VALUES ('sess', ?1, 'Old', ?2, ?3, 'w', ?4, ?5, ?6, ?7, ?8)",
                               {r.seq, r.index, r.lane, r.start, r.end, r.span, r.identity, r.final_label}));
        return db.last_insert_rowid();
    }
    // Joins seven columns into one string. In SQL, joining with NULL makes the whole result NULL,
    // hence COALESCE on the nullable columns. The refinement time differs from run to run, so it
    // is reduced to whether it was set.
    std::string state(std::int64_t id) {
        return test::text_of(db, fmt::format("SELECT speaker || '|' || speaker_index || '|' || "
                                             "COALESCE(span_status, 'NULL') || '|' || "
                                             "COALESCE(speaker_identity_status, 'NULL') || '|' || "
                                             "COALESCE(speaker_label_final, 'NULL') || '|' || "
                                             "COALESCE(speaker_label_tier, 'NULL') || '|' || "
                                             "IIF(last_refined_at IS NULL, 'unstamped', 'stamped') "
                                             "FROM segments WHERE id = {}",
                                             id));
    }
};

// Each write on one fixture row: the rows changed and the row afterwards.
struct LabelCase {
    // Becomes part of the test name, so it must be unique in the table and use just letters,
    // digits and underscores.
    const char* name;
    LabelRow row;
    // Receives the row's id, but several writes find the row by other keys: sequence number 1,
    // speaker index 2, or a time range. With the range 10 to 20, a pending row (index -1) at 12 to
    // 15 is labelled, while one starting at 9.5 is left alone although it overlaps.
    std::function<Result<int>(Database&, std::int64_t id)> write;
    // For writes that report no count, the lambda returns a fixed 0. There, 0 doesn't mean the row
    // stayed the same, and the state string carries the check.
    int changed;
    std::string want;
};

class SpeakerLabelStates : public SpeakerLabelsTest, public ::testing::WithParamInterface<LabelCase> {};

// The bystander goes in straight after the case's row, so its rowid is id + 1; an insert between
// the two would break the last check.
TEST_P(SpeakerLabelStates, WriteMovesTheRow) {
    const auto& c = GetParam();
    auto id = add(c.row);
    // A bystander in another session must never change.
    ASSERT_TRUE(create_session(db, "other", "Other"));
    // Matches the default row in sequence number, index, lane and times, so a write that forgot to
    // filter by session would change it too.
    ASSERT_TRUE(db.execute("INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, audio_source, "
                           "text, start_time, end_time) VALUES ('other', 1, 'Old', 2, 'system', 'w', 10, 11)"));
    auto n = c.write(db, id);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.changed);
    EXPECT_EQ(state(id), c.want);
    EXPECT_EQ(state(id + 1), "Old|2|NULL|NULL|NULL|NULL|unstamped");
}

// Fits a setter without a count to the table's signature. On a system row the setter also writes
// the tier "final" and the refinement time. On a microphone row it succeeds but changes nothing.
Result<int> set_final(Database& db, std::int64_t id, std::string_view label) {
    if (auto r = set_segment_label_final_by_id(db, id, label); !r) return std::unexpected(r.error());
    return 0;
}

// Assigning index 3 turns a "pending_identity" span into "clean" and raises an unset or "refining"
// identity to "assign_only"; "assigned" and "final" stay. A NULL span stays NULL, yet the identity
// still moves. A "disputed" span blocks the assignment, but index -1 goes through and promotes
// nothing. Index 0 reaches the microphone row and not the system row. Renaming changes just the
// name and relabelling just the index.
INSTANTIATE_TEST_SUITE_P(
    Labels, SpeakerLabelStates,
    ::testing::Values(
        LabelCase{"assign_promotes_pending_identity", {.span = "pending_identity"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "Speaker 3", 3); }, 1,
                  "Speaker 3|3|clean|assign_only|NULL|NULL|unstamped"},
        LabelCase{"assign_on_null_span_promotes_identity", {.identity = "refining"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "Speaker 3", 3); }, 1,
                  "Speaker 3|3|NULL|assign_only|NULL|NULL|unstamped"},
        LabelCase{"assign_skips_disputed_span", {.span = "disputed"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "Speaker 3", 3); }, 0,
                  "Old|2|disputed|NULL|NULL|NULL|unstamped"},
        LabelCase{"pending_index_ignores_span_and_does_not_promote", {.span = "disputed"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "Speaker ?", -1); }, 1,
                  "Speaker ?|-1|disputed|NULL|NULL|NULL|unstamped"},
        LabelCase{"assign_keeps_final_identity", {.span = "pending_identity", .identity = "final"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "Speaker 3", 3); }, 1,
                  "Speaker 3|3|clean|final|NULL|NULL|unstamped"},
        LabelCase{"assign_keeps_assigned_identity", {.span = "clean", .identity = "assigned"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "Speaker 3", 3); }, 1,
                  "Speaker 3|3|clean|assigned|NULL|NULL|unstamped"},
        LabelCase{"index_zero_leaves_the_system_row",
                  {.span = "pending_identity"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "You", 0); }, 0,
                  "Old|2|pending_identity|NULL|NULL|NULL|unstamped"},
        LabelCase{"index_zero_labels_the_microphone_row", {.lane = "microphone", .index = 0, .span = "pending_identity"},
                  [](Database& db, std::int64_t) { return update_segment_speaker(db, "sess", 1, "Me", 0); }, 1,
                  "Me|0|pending_identity|NULL|NULL|NULL|unstamped"},
        LabelCase{"rename_touches_only_the_name", {.span = "pending_identity"},
                  [](Database& db, std::int64_t) { return update_all_segments_speaker(db, "sess", 2, "Chair"); }, 1,
                  "Chair|2|pending_identity|NULL|NULL|NULL|unstamped"},
        LabelCase{"relabel_moves_index_only", {.span = "pending_identity"},
                  [](Database& db, std::int64_t) { return relabel_segments_speaker(db, "sess", 2, 5); }, 1,
                  "Old|5|pending_identity|NULL|NULL|NULL|unstamped"},
        LabelCase{"relabel_to_zero_is_a_no_op", {},
                  [](Database& db, std::int64_t) { return relabel_segments_speaker(db, "sess", 2, 0); }, 0,
                  "Old|2|NULL|NULL|NULL|NULL|unstamped"},
        LabelCase{"relabel_from_zero_leaves_the_microphone", {.lane = "microphone", .index = 0},
                  [](Database& db, std::int64_t) { return relabel_segments_speaker(db, "sess", 0, 5); }, 0,
                  "Old|0|NULL|NULL|NULL|NULL|unstamped"},
        LabelCase{"pending_in_range_is_labelled", {.index = -1, .span = "pending_identity", .start = 12.0, .end = 15.0},
                  [](Database& db, std::int64_t) { return update_pending_segments_in_range(db, "sess", 10, 20, 4, "Ann"); },
                  1, "Ann|4|clean|assign_only|NULL|NULL|unstamped"},
        LabelCase{"pending_starting_before_the_range_is_not", {.index = -1, .start = 9.5, .end = 15.0},
                  [](Database& db, std::int64_t) { return update_pending_segments_in_range(db, "sess", 10, 20, 4, "Ann"); },
                  0, "Old|-1|NULL|NULL|NULL|NULL|unstamped"},
        LabelCase{"assigned_row_in_range_is_not", {.index = 2, .start = 12.0, .end = 15.0},
                  [](Database& db, std::int64_t) { return update_pending_segments_in_range(db, "sess", 10, 20, 4, "Ann"); },
                  0, "Old|2|NULL|NULL|NULL|NULL|unstamped"},
        LabelCase{"pending_range_to_zero_is_a_no_op", {.index = -1, .start = 12.0, .end = 15.0},
                  [](Database& db, std::int64_t) { return update_pending_segments_in_range(db, "sess", 10, 20, 0, "You"); },
                  0, "Old|-1|NULL|NULL|NULL|NULL|unstamped"},
        LabelCase{"final_label_on_a_system_row", {},
                  [](Database& db, std::int64_t id) { return set_final(db, id, "Chair"); }, 0,
                  "Old|2|NULL|NULL|Chair|final|stamped"},
        LabelCase{"final_label_never_on_the_microphone", {.lane = "microphone", .index = 0},
                  [](Database& db, std::int64_t id) { return set_final(db, id, "Chair"); }, 0,
                  "Old|0|NULL|NULL|NULL|NULL|unstamped"},
        LabelCase{"clearing_the_final_label_stamps", {.final_label = "Chair"},
                  [](Database& db, std::int64_t id) -> Result<int> {
                      // Clearing counts as a refinement: the label and tier end as NULL, but the
                      // time is still set.
                      if (auto r = clear_segment_label_final_by_id(db, id); !r) return std::unexpected(r.error());
                      return 0;
                  },
                  0, "Old|2|NULL|NULL|NULL|NULL|stamped"},
        LabelCase{"identity_final_needs_a_final_label", {.span = "clean"},
                  [](Database& db, std::int64_t id) { return mark_segment_identity_final_by_id(db, id); }, 0,
                  "Old|2|clean|NULL|NULL|NULL|unstamped"},
        LabelCase{"identity_final_on_clean_labelled_row", {.final_label = "Chair"},
                  [](Database& db, std::int64_t id) { return mark_segment_identity_final_by_id(db, id); }, 1,
                  "Old|2|NULL|final|Chair|NULL|stamped"},
        LabelCase{"identity_final_not_on_an_unsettled_span", {.span = "overlap", .final_label = "Chair"},
                  [](Database& db, std::int64_t id) { return mark_segment_identity_final_by_id(db, id); }, 0,
                  "Old|2|overlap|NULL|Chair|NULL|unstamped"},
        LabelCase{"identity_final_not_on_a_pending_row", {.index = -1, .final_label = "Chair"},
                  [](Database& db, std::int64_t id) { return mark_segment_identity_final_by_id(db, id); }, 0,
                  "Old|-1|NULL|NULL|Chair|NULL|unstamped"},
        LabelCase{"pending_row_takes_its_final_speaker", {.index = -1, .identity = "pending", .final_label = "Speaker 3"},
                  [](Database& db, std::int64_t id) { return adopt_final_label_speaker_by_id(db, id); }, 1,
                  "Speaker 3|3|NULL|pending|Speaker 3|NULL|unstamped"},
        LabelCase{"final_speaker_takes_the_sessions_name", {.index = -1, .span = "disputed", .final_label = "Speaker 4"},
                  [](Database& db, std::int64_t id) -> Result<int> {
                      // The name must be stored before the adoption. "Speaker 4" yields index 4,
                      // and the session's name for that index, "Dana", replaces the label text.
                      // Without such a row the label itself becomes the name, as in the "Speaker
                      // 3" case.
                      if (auto r = db.execute("INSERT INTO speakers (session_id, speaker_index, display_name) VALUES ('sess', 4, 'Dana')"); !r)
                          return std::unexpected(r.error());
                      // Adoption changes the name and index alone, so the span stays "disputed"
                      // and the row unstamped. Labels with no usable number, such as "Chair" or
                      // "Speaker 0", change nothing.
                      return adopt_final_label_speaker_by_id(db, id);
                  },
                  1, "Dana|4|disputed|NULL|Speaker 4|NULL|unstamped"},
        LabelCase{"a_named_final_label_leaves_the_speaker", {.final_label = "Chair"},
                  [](Database& db, std::int64_t id) { return adopt_final_label_speaker_by_id(db, id); }, 0,
                  "Old|2|NULL|NULL|Chair|NULL|unstamped"},
        LabelCase{"no_final_label_leaves_the_speaker", {.index = -1},
                  [](Database& db, std::int64_t id) { return adopt_final_label_speaker_by_id(db, id); }, 0,
                  "Old|-1|NULL|NULL|NULL|NULL|unstamped"},
        LabelCase{"speaker_zero_is_never_taken", {.index = -1, .final_label = "Speaker 0"},
                  [](Database& db, std::int64_t id) { return adopt_final_label_speaker_by_id(db, id); }, 0,
                  "Old|-1|NULL|NULL|Speaker 0|NULL|unstamped"},
        LabelCase{"the_microphone_keeps_its_lane", {.lane = "microphone", .index = 0, .final_label = "Speaker 2"},
                  [](Database& db, std::int64_t id) { return adopt_final_label_speaker_by_id(db, id); }, 0,
                  "Old|0|NULL|NULL|Speaker 2|NULL|unstamped"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike a single assignment, the bulk move also takes rows with a disputed span, though it
// doesn't promote them.
TEST_F(SpeakerLabelsTest, BulkReassignListsTheMovedNumbersAndRefusesTheMicrophoneLane) {
    auto a = add({.seq = 3, .span = "pending_identity"});
    auto b = add({.seq = 3, .span = "disputed"});
    // Has another index, so its number 5 must be absent from the returned list.
    add({.seq = 5, .index = 7});
    // Shares number 3 with the moved rows; had it moved as well, the list would hold a third 3.
    auto mic = add({.seq = 3, .lane = "microphone", .index = 0});
    auto moved = reassign_all_speaker_segments(db, "sess", 2, "Ann", 4);
    ASSERT_TRUE(moved);
    // The list has one entry per moved row, so two pieces of the same sequence number appear
    // twice.
    EXPECT_EQ(*moved, (std::vector<std::int32_t>{3, 3}));
    EXPECT_EQ(state(a), "Ann|4|clean|assign_only|NULL|NULL|unstamped");
    EXPECT_EQ(state(b), "Ann|4|disputed|NULL|NULL|NULL|unstamped");

    // Index 0 is refused as source and as target. By now rows a and b sit at index 4, so the
    // second pair would have rows to move if the refusal came too late.
    for (auto [from, to] : {std::pair{0, 4}, {4, 0}}) {
        SCOPED_TRACE(fmt::format("{} to {}", from, to));
        auto r = reassign_all_speaker_segments(db, "sess", from, "Ann", to);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "microphone speaker lane cannot be bulk reassigned");
        EXPECT_EQ(state(mic), "Old|0|NULL|NULL|NULL|NULL|unstamped");
        EXPECT_EQ(state(a), "Ann|4|clean|assign_only|NULL|NULL|unstamped");
    }
}

// Reading tells a row without a label (success holding nullopt) from a row that doesn't exist (an
// error).
TEST_F(SpeakerLabelsTest, FinalLabelReadsNoneOrTheLabelAndFailsForAMissingRow) {
    auto row = add({});
    EXPECT_EQ(get_segment_label_final_by_id(db, row).value(), std::nullopt);
    ASSERT_TRUE(set_segment_label_final_by_id(db, row, "Chair"));
    EXPECT_EQ(get_segment_label_final_by_id(db, row).value(), "Chair");
    auto missing = get_segment_label_final_by_id(db, row + 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // Writing a label to a missing row succeeds silently, so a caller that must know whether the
    // row exists has to read it.
    EXPECT_TRUE(set_segment_label_final_by_id(db, row + 100, "x"));
    // Marking is a conditional update: a missing row gives 0, just like a row with no final label,
    // with an "overlap" span or with index -1.
    EXPECT_EQ(mark_segment_identity_final_by_id(db, row + 100).value(), 0);
}

// The given identity is stored only if the span is clean and the row has a speaker; otherwise it
// becomes "pending", unless it is "final".
TEST_F(SpeakerLabelsTest, SpanMetadataDecidesTheIdentityStatus) {
    struct Case {
        const char* name;
        std::int32_t index;
        std::string span;
        std::string identity;
        std::string want;   // span|identity|source|confidence|evidence
    };
    // Padding is ignored when deciding but kept when storing: " final " survives a disputed span
    // with its spaces, and " clean " counts as clean on the microphone row.
    const Case cases[] = {
        {"clean row keeps the given status", 2, "clean", "assigned", "clean|assigned|vad|0.5|{}"},
        {"unsettled span forces pending", 2, "disputed", "assigned", "disputed|pending|vad|0.5|{}"},
        {"padded final is kept verbatim", 2, "disputed", " final ", "disputed| final |vad|0.5|{}"},
        {"pending row with clean span is pending", -1, "clean", "assigned", "clean|pending|vad|0.5|{}"},
        {"microphone row may be clean", 0, " clean ", "assigned", " clean |assigned|vad|0.5|{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lane follows the index, since index 0 stands for the microphone. The rows share
        // sequence number 1, which does no harm because the write goes by id.
        auto id = add({.lane = c.index == 0 ? "microphone" : "system", .index = c.index});
        // 0.5 is exact in binary, so the float reads back as "0.5"; a value like 0.1f would show
        // extra digits once widened to double.
        ASSERT_TRUE(set_segment_span_metadata_by_id(db, id, {c.span, "vad", 0.5f, "{}", c.identity}));
        EXPECT_EQ(test::text_of(db, fmt::format("SELECT span_status || '|' || speaker_identity_status || '|' || "
                                                "span_boundary_source || '|' || span_confidence || '|' || "
                                                "span_evidence_json FROM segments WHERE id = {}",
                                                id)),
                  c.want);
    }
    // An infinite confidence is stored as NULL, the same as an absent one.
    auto id = add({});
    ASSERT_TRUE(set_segment_span_metadata_by_id(
        db, id, {"clean", std::nullopt, std::numeric_limits<float>::infinity(), std::nullopt, "assigned"}));
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT COALESCE(span_boundary_source, 'NULL') || COALESCE(span_confidence, "
                                            "'NULL') || COALESCE(span_evidence_json, 'NULL') FROM segments WHERE id = {}",
                                            id)),
              "NULLNULLNULL");
    EXPECT_TRUE(set_segment_span_metadata_by_id(db, id + 100, {"clean", {}, {}, {}, "assigned"}));
}

// A sequence number qualifies when it is above zero and has exactly one system row, whose span is
// clean and which lasts at least 0.3 seconds. Microphone rows don't count towards that one.
TEST_F(SpeakerLabelsTest, EligibleSequencesHaveOneCleanSystemRowOfThreeTenthsOrMore) {
    add({.seq = 1, .span = "clean", .start = 1.0, .end = 2.0});                  // kept
    add({.seq = 2, .span = "clean"});                                             // two pieces
    add({.seq = 2, .span = "clean"});
    // Lasts 0.29 seconds, just under the limit.
    add({.seq = 3, .span = "clean", .start = 5.0, .end = 5.29});                 // too short
    add({.seq = 4});                                                              // span NULL
    add({.seq = 5, .span = "clean", .start = 7.0, .end = 7.5});                  // kept beside a mic row
    add({.seq = 5, .lane = "microphone", .index = 0, .span = "clean"});
    // Clean and one second long, so the number alone rules it out.
    add({.seq = 0, .span = "clean"});                                             // number 0
    add({.seq = 6, .span = "disputed"});
    // The end time is removed by an update because LabelRow holds a plain double and can't express
    // NULL.
    ASSERT_TRUE(db.execute("UPDATE segments SET end_time = NULL WHERE sequence_number = 6"));
    add({.seq = 7, .span = "clean"});
    // This row is clean, so the missing end time is the only thing that excludes it.
    ASSERT_TRUE(db.execute("UPDATE segments SET end_time = NULL WHERE sequence_number = 7"));
    EXPECT_EQ(live_identity_support_eligible_sequences(db, "sess").value(), (std::set<std::int64_t>{1, 5}));
}

}  // namespace
}  // namespace qv::db
