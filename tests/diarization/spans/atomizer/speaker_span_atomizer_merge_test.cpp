// Row merge and duplicate-tail trim on a real SQLite file (what is written, which tokens, the
// label rule, and that a failed write leaves both rows whole), and the two pure surface helpers.
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/span_rows.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace speaker_span_atomizer_merge_test {

using namespace speaker_span_atomizer;
using span_test::kNaN;
using span_test::Segment;
using span_test::TokenTiming;
using span_test::Rows;
using span_test::run;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;

// Two halves of one sentence. A leading space starts a word and a token without one is glued to
// the text before it, so the six tokens together read "We need the budget numbers." The second
// half starts at 1.6, 0.1 s after the first ends, and the period's end at 2.35 is where the merged
// row must end.
Tokens plan_current() { return {tok(" We", 1.0, 1.2), tok(" need", 1.2, 1.4), tok(" the", 1.4, 1.5)}; }
Tokens plan_next() { return {tok(" budget", 1.6, 1.9), tok(" numbers", 1.9, 2.3), tok(".", 2.3, 2.35)}; }

// Members are built in this order and destroyed in reverse: the database opens inside dir and rows
// works on db, so moving a member up would use one that does not exist yet. The id "s" has to stay
// the same in rows, SetUp and merge.
struct MergeTest : ::testing::Test {
    test::TempDir dir{"span-merge"};
    db::Database db = test::open_db(dir.path());
    Rows rows{db, "s"};
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }

    // Sets the speaker text by direct update and, when one is given, the final label through the
    // database helper; nullopt leaves the label as it is. A failed ASSERT_TRUE returns from this
    // helper alone, so the calling test still runs on with a row that is not fully prepared.
    void name(std::int64_t id, std::string_view speaker, std::optional<std::string_view> final_label) {
        ASSERT_TRUE(db.execute(fmt::format("UPDATE segments SET speaker = '{}' WHERE id = {}", speaker, id)));
        if (final_label) {
            ASSERT_TRUE(db::set_segment_label_final_by_id(db, id, *final_label));
        }
    }
    // Reads both rows afresh on each call, so what a test changed through name or a direct UPDATE
    // reaches the merge. The tokens travel apart from the rows, which lets a test hand over tokens
    // that differ from the stored ones. Source and log tag are fixed here and come back in the
    // expected strings.
    bool merge(std::int64_t current, std::int64_t next, const Tokens& c, const Tokens& n,
               std::string_view identity = "refining") {
        return append_next_into_current_row_with_source(db, "s", rows.row(current), rows.row(next), c, n,
                                                        "span_atomizer_post_decode_continuation",
                                                        "span-atomize.post-decode", identity);
    }
};

// Three stored and three given tokens on each side: the counts match, so the stored tokens are
// kept with their own sources and the caller's source shows up in the evidence but on no token.
TEST_F(MergeTest, StoredTokensKeepTheirSourcesWhenTheCountsMatch) {
    const auto current = rows.add(plan_current(), 2);
    const auto next = rows.add(plan_next(), 2);
    // Only the next row's tokens get another source. With the same source on both sides the test
    // could not tell whether each token kept its own or took over that of the row it moved into.
    ASSERT_TRUE(db.execute(
        fmt::format("UPDATE segment_tokens SET source = 'full_decode_reconcile' WHERE segment_id = {}", next)));
    test::LogCapture log(true);
    ASSERT_TRUE(merge(current, next, plan_current(), plan_next()));

    EXPECT_EQ(rows.words(current),
              "We need the budget numbers.|1.0|2.35| We@1.0@live_split, need@1.2@live_split, the@1.4@live_split,"
              " budget@1.6@full_decode_reconcile, numbers@1.9@full_decode_reconcile,.@2.3@full_decode_reconcile");
    // The moved tokens must be renumbered to follow the current row's 0 to 2: "budget" goes from 0
    // to 3 and the period from 2 to 5. A gap or a repeated index would show in this list. The
    // inner ORDER BY feeds group_concat in index order.
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT group_concat(token_index) FROM (SELECT token_index FROM "
                                            "segment_tokens WHERE segment_id = {} ORDER BY token_index)",
                                            current)),
              "0,1,2,3,4,5");
    // The next row has to go together with its tokens; tokens left under its id would belong to no
    // row.
    EXPECT_EQ(test::count_rows(db, "segments", fmt::format("id = {}", next)), 0);
    EXPECT_EQ(test::count_rows(db, "segment_tokens", fmt::format("segment_id = {}", next)), 0);
    const auto row = rows.row(current);
    EXPECT_EQ(row.span_status, "clean");
    EXPECT_EQ(row.span_boundary_source, "TokenPause");
    EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.74f);
    // The evidence reads from the row that disappears to the row that stays, so from_segment_id is
    // next and to_segment_id is current. merged_words is 2 for three moved tokens, because the
    // period is glued to "numbers" and is no word of its own.
    EXPECT_EQ(row.span_evidence_json,
              fmt::format("{{\"from_segment_id\":{},\"merged_words\":2,\"same_final_speaker_index\":2,"
                          "\"source\":\"span_atomizer_post_decode_continuation\",\"to_segment_id\":{}}}",
                          next, current));
    EXPECT_EQ(row.speaker_identity_status, "refining");
    // coalesce turns a NULL into "-", so this checks that the feature was written without fixing
    // its value.
    EXPECT_NE(
        test::text_of(db, fmt::format("SELECT coalesce(punct_density, '-') FROM segments WHERE id = {}", current)),
        "-");   // text features follow the merged tokens
    EXPECT_EQ(log.lines_starting("[span-atomize.post-decode]"),
              std::vector<std::string>{
                  fmt::format("[span-atomize.post-decode] merged current_id={} next_id={} next=\"budget numbers.\"",
                              current, next)});
}

// Three given tokens against three stored match, but two against three on the next side do not.
// The given tokens are then written for the whole merged row, so even the current row's unchanged
// words take the caller's source. The end follows the given tokens too: 2.3 from "numbers", not
// 2.35 from the stored period.
TEST_F(MergeTest, OtherTokenCountsWriteTheGivenTokensWithTheCallersSource) {
    const auto current = rows.add(plan_current());
    const auto next = rows.add(plan_next());
    Tokens recovered = plan_next();
    recovered.pop_back();   // the recovery dropped the stored period
    ASSERT_TRUE(merge(current, next, plan_current(), recovered));
    EXPECT_EQ(rows.words(current),
              "We need the budget numbers|1.0|2.3| We@1.0@span_atomizer_post_decode_continuation,"
              " need@1.2@span_atomizer_post_decode_continuation, the@1.4@span_atomizer_post_decode_continuation,"
              " budget@1.6@span_atomizer_post_decode_continuation,"
              " numbers@1.9@span_atomizer_post_decode_continuation");
}

// Final labels decide when both rows have one; otherwise the speaker texts the rows show (a
// row's final label when it has one) do.
TEST_F(MergeTest, SameSpeakerRule) {
    // One pair of rows: the final labels, where nullopt means none, the speaker texts set on the
    // rows, and whether the merge should take them for one speaker.
    struct Case {
        std::optional<std::string_view> current_label, next_label;
        std::string_view current_speaker, next_speaker;
        bool same;
    };
    // In the fourth case both speaker texts are "Speaker 1", yet the current row shows its label
    // "Ana", so "Ana" is compared with "Speaker 1" and the rows differ. In the third the same
    // label meets the plain text "Ana" and they agree. The second shows that two labels outrank
    // equal texts.
    const Case cases[] = {
        {"Ana", "Ana", "Speaker 1", "Speaker 2", true},
        {"Ana", "Ben", "Speaker 1", "Speaker 1", false},
        {"Ana", std::nullopt, "Speaker 1", "Ana", true},
        {"Ana", std::nullopt, "Speaker 1", "Speaker 1", false},
        {std::nullopt, "Ana", "Ana", "Speaker 1", true},
        {std::nullopt, "Ana", "Speaker 1", "Speaker 1", false},
        {std::nullopt, std::nullopt, "Speaker 3", "Speaker 3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", c.current_label.value_or("-"), c.next_label.value_or("-"),
                                 c.current_speaker, c.next_speaker));
        // Both rows get speaker index 1 in every case, also in those that expect different
        // speakers, so an equal index alone must not make the merge treat the rows as one speaker.
        const auto current = rows.add(plan_current(), 1);
        const auto next = rows.add(plan_next(), 1);
        name(current, c.current_speaker, c.current_label);
        name(next, c.next_speaker, c.next_label);
        test::LogCapture log(true);
        ASSERT_TRUE(merge(current, next, plan_current(), plan_next()));
        const auto row = rows.row(current);
        // The result wraps a second optional, so it is checked before it is opened: an empty
        // *label is a valid answer and means that the row has no final label.
        const auto label = db::get_segment_label_final_by_id(db, current);
        ASSERT_TRUE(label);
        // The surviving row keeps its own label and takes none from the next row: in the fifth
        // case next is labelled "Ana", the speakers agree, and the merged row still has no final
        // label.
        if (c.same) {
            EXPECT_EQ(row.span_status, "clean");
            EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.74f);
            EXPECT_EQ(row.speaker_identity_status, "refining");
            EXPECT_EQ(*label, c.current_label ? std::optional<std::string>(*c.current_label) : std::nullopt);
        } else {
            // With different speakers a single label can no longer hold for all the words, so the
            // current row's label is removed, even the "Ana" it had before. The lower confidence
            // and the pending status go with that.
            EXPECT_EQ(row.span_status, "pending_identity");
            EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.58f);
            EXPECT_EQ(row.speaker_identity_status, "pending");   // only "final" survives a pending span
            EXPECT_EQ(*label, std::nullopt);
        }
    }
}

// The speakers differ as in the false cases above, but the caller passes "final" as the identity.
// The span still becomes pending_identity, while the identity status stays as passed.
TEST_F(MergeTest, FinalIdentitySurvivesAPendingSpan) {
    const auto current = rows.add(plan_current(), 1);
    const auto next = rows.add(plan_next(), 2);
    name(current, "Ana", "Ana");
    name(next, "Ben", "Ben");
    test::LogCapture log(true);
    // Called directly because the merge helper fixes the source and the log tag; here the log line
    // must carry the tag given by this caller.
    ASSERT_TRUE(append_next_into_current_row_with_source(db, "s", rows.row(current), rows.row(next), plan_current(),
                                                         plan_next(), "span_atomizer_final_coalesce", "span-coalesce",
                                                         "final"));
    EXPECT_EQ(rows.row(current).span_status, "pending_identity");
    EXPECT_EQ(rows.row(current).speaker_identity_status, "final");
    EXPECT_EQ(log.lines_starting("[span-coalesce] merged").size(), 1u);
}

// Each pair must be turned down before the first write. The late start of 5.0 would put the merged
// row's start after its end at 2.35, the NaN leaves it without a usable end, and the blank tokens
// give no text to store.
TEST_F(MergeTest, UnusableTokensWriteNothing) {
    const auto current = rows.add(plan_current());
    const auto next = rows.add(plan_next());
    const std::string before = rows.state(current) + rows.state(next);
    Tokens late = plan_current();
    late.front().start = 5.0;   // starts after the merged end
    Tokens nan_end = plan_next();
    nan_end.back().end = kNaN;
    const Tokens blank = {tok(" ", 1.0, 1.1)};
    // All four pairs run against the same two rows. That works because each one must leave them as
    // they were; a pair that did merge would delete next and spoil the cases after it.
    const Tokens cases[][2] = {{Tokens{}, Tokens{}}, {late, plan_next()}, {plan_current(), nan_end}, {blank, blank}};
    test::LogCapture log(true);
    for (const auto& c : cases) EXPECT_FALSE(merge(current, next, c[0], c[1]));
    EXPECT_EQ(rows.state(current) + rows.state(next), before);
    // The prefix covers both tags used in this suite, so a refusal is silent under either of them,
    // unlike a failed write, which is logged.
    EXPECT_TRUE(log.lines_starting("[span-").empty());
}

TEST_F(MergeTest, FailedDeleteIsLoggedAndLeavesBothRows) {
    const auto current = rows.add(plan_current());
    const auto next = rows.add(plan_next());
    const std::string before = rows.words(current) + rows.words(next);
    test::LogCapture log(true);
    // The text matches the delete of the row but not a delete from segment_tokens, since
    // "segments" does not occur in that name. The failure thus hits the removal of the next row,
    // and the words moved so far must not remain in the current row.
    db.inject_fault({.sql_contains = "DELETE FROM segments"});
    EXPECT_FALSE(merge(current, next, plan_current(), plan_next()));
    EXPECT_EQ(rows.words(current) + rows.words(next), before);
    EXPECT_EQ(log.lines_starting("[span-atomize.post-decode]"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize.post-decode] failed deleting next id={}: disk I/O error", next)});
}

// Every write of the merge fails once in turn: the current row keeps its words and the next row
// stays, or the merge is whole.
TEST(MergeFaults, NeverHalfMerged) {
    // Not built on the fixture: the helper gets a root directory and hands each edit its own
    // database argument, so the lambdas must use that argument and hold no state between runs.
    test::TempDir root{"span-merge-faults"};
    const span_test::FaultPair pair{
        .current = plan_current(),
        .next = plan_next(),
        .next_speaker = 2,
        .prepare = [](db::Database& database, std::int64_t current, std::int64_t next) {
            // Different final labels make this the case in which the current row's label has to be
            // removed, so that write is among those that can fail.
            EXPECT_TRUE(db::set_segment_label_final_by_id(database, current, "Ana"));
            EXPECT_TRUE(db::set_segment_label_final_by_id(database, next, "Ben"));
        }};
    // Rows is built on the database passed in and both rows are read inside the edit, so each
    // attempt starts from what is stored at that moment.
    auto edit = [](db::Database& database, std::int64_t current, std::int64_t next) {
        Rows r{database, "s"};
        return append_next_into_current_row_with_source(database, "s", r.row(current), r.row(next), plan_current(),
                                                        plan_next(), "span_atomizer_final_coalesce", "span-coalesce",
                                                        "final");
    };
    // The lower bound keeps the test from passing with hardly any write put to the test. If the
    // merge is changed to need fewer than five writes, this number has to follow.
    EXPECT_GE(span_test::fail_each_write(root.path(), pair, edit, "[span-coalesce] failed"), 5);
}

// ---- Duplicate-tail trim ----

struct TrimTest : MergeTest {
    // Takes neither source nor tag: the trim brings its own, which is why the tests below expect
    // "span_atomizer_boundary_dedup" on the tokens and "[span-coalesce]" in the log.
    bool trim(std::int64_t current, std::int64_t next, const Tokens& c, const Tokens& n) {
        return trim_duplicate_boundary_suffix_from_current(db, "s", rows.row(current), rows.row(next), c, n);
    }
};

// "We shipped it. The next step" + "The next step is testing."
Tokens step_current() {
    // The last three of the seven tokens repeat the opening of step_next. The period before them
    // ends a sentence, so the kept part "We shipped it." can stand alone once they are cut.
    return {tok(" We", 1.0, 1.2),  tok(" shipped", 1.2, 1.5), tok(" it", 1.5, 1.6),  tok(".", 1.6, 1.65),
            tok(" The", 2.0, 2.1), tok(" next", 2.1, 2.3),    tok(" step", 2.3, 2.6)};
}
// Starts at 2.7, 0.1 s after the current row's last word ends, so the repeat is close enough in
// time to count as the same words.
Tokens step_next() {
    return {tok(" The", 2.7, 2.8), tok(" next", 2.8, 3.0), tok(" step", 3.0, 3.3), tok(" is", 3.3, 3.4),
            tok(" testing", 3.4, 3.8), tok(".", 3.8, 3.85)};
}

// The cut removes "The next step" and moves the current row's end back from 2.6 to 1.65, the end
// of its period. The four tokens that stay are written again with the trim's source, while the
// next row, which holds the surviving copy of the words, must not change at all.
TEST_F(TrimTest, RepeatedOpeningIsCutOffTheCurrentRow) {
    const auto current = rows.add(step_current());
    const auto next = rows.add(step_next());
    const std::string next_before = rows.state(next);
    test::LogCapture log(true);
    ASSERT_TRUE(trim(current, next, step_current(), step_next()));
    EXPECT_EQ(rows.words(current),
              "We shipped it.|1.0|1.65| We@1.0@span_atomizer_boundary_dedup, shipped@1.2@span_atomizer_boundary_dedup,"
              " it@1.5@span_atomizer_boundary_dedup,.@1.6@span_atomizer_boundary_dedup");
    EXPECT_EQ(rows.state(next), next_before);
    const auto row = rows.row(current);
    EXPECT_EQ(row.span_status, "disputed");   // the row had no span status
    EXPECT_EQ(row.span_boundary_source, "TokenOverlap");
    EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.72f);
    // The source in the evidence is not the one on the tokens: this one contains "suffix". Code
    // that looks up trimmed rows has to use the name that belongs to the place it reads.
    EXPECT_EQ(row.span_evidence_json,
              fmt::format("{{\"next_segment_id\":{},\"previous_segment_id\":{},"
                          "\"source\":\"span_atomizer_boundary_suffix_dedup\",\"trimmed_preview\":\"The next step\","
                          "\"trimmed_tokens\":3,\"trimmed_words\":3}}",
                          next, current));
    EXPECT_EQ(log.lines_starting("[span-coalesce]"),
              std::vector<std::string>{fmt::format(
                  "[span-coalesce] trimmed duplicate boundary suffix current_id={} next_id={} text=\"The next step\"",
                  current, next)});
}

// The counterpart of the "disputed" result above: a status that is already stored outlives the
// trim.
TEST_F(TrimTest, KeepsTheRowsSpanStatus) {
    const auto current = rows.add(step_current());
    const auto next = rows.add(step_next());
    ASSERT_TRUE(
        db::set_segment_span_metadata_by_id(db, current, {.span_status = "clean", .speaker_identity_status = "final"}));
    test::LogCapture log(true);
    ASSERT_TRUE(trim(current, next, step_current(), step_next()));
    EXPECT_EQ(rows.row(current).span_status, "clean");
}

// Which tails are cut: the opening's size, the kept part's anchor, and the timing.
TEST_F(TrimTest, WhichTailsAreCut) {
    struct Case {
        std::string_view name;
        Tokens current, next;
        std::optional<std::string> kept;   // the current row's text after the trim; none: no trim
    };
    // Tokens start every 0.2 s and last 0.18 s. Five tokens from 1.0 thus end at 1.98, and a next
    // row at 2.1 leaves a gap of 0.12 s. The other cases keep that gap as well, except "gap too
    // long", where 2.8 makes it 0.82 s, so that there timing alone decides.
    auto words = [](std::initializer_list<std::string_view> texts, double start) {
        return run(texts, start, 0.2, 0.18);
    };
    // The cases come in pairs that differ in one point. "So as agreed" is kept in front of the
    // same near repeat twice, once with a comma and once without, and only the comma allows the
    // cut.
    const Case cases[] = {
        // A one-letter opening is never tried; two letters are.
        {"one-letter opening", words({" We", " are", " done", ".", " I"}, 1.0),
         words({" I", " think", " so", "."}, 2.1), std::nullopt},
        {"two-letter opening", words({" We", " are", " done", ".", " So"}, 1.0), words({" So", " we", " go", "."}, 2.1),
         "We are done."},
        // An exact two-word repeat after a kept part without a sentence end or comma needs 8 words.
        {"7 kept words", words({" we", " could", " also", " try", " to", " fix", " it", " right", " now"}, 1.0),
         words({" right", " now", " and", " then", " test"}, 2.9), std::nullopt},
        {"8 kept words",
         words({" we", " could", " also", " try", " to", " fix", " it", " soon", " right", " now"}, 1.0),
         words({" right", " now", " and", " then", " test"}, 3.1), "we could also try to fix it soon"},
        // A near repeat ("the plan" in "the planning") needs a comma after 3 kept words.
        {"near after a comma", words({" So", " as", " agreed", ",", " the", " planning"}, 1.0),
         words({" the", " plan", " is", " set", "."}, 2.3), "So as agreed,"},
        {"near without an anchor", words({" So", " as", " agreed", " the", " planning"}, 1.0),
         words({" the", " plan", " is", " set", "."}, 2.1), std::nullopt},
        // The tail sits too far before the next row.
        {"gap too long", words({" We", " are", " done", ".", " So"}, 1.0), words({" So", " we", " go", "."}, 2.8),
         std::nullopt},
        // Of several cuts the last one found is made: "really" alone (one-word opening) is found
        // first, "really really" (two-word opening) last.
        {"last accepted cut", words({" We", " are", " done", ".", " Really", " really"}, 1.0),
         words({" really", " really", " good", " news", "."}, 2.3), "We are done."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto current = rows.add(c.current);
        const auto next = rows.add(c.next);
        const std::string before = rows.state(current);
        test::LogCapture log(true);
        // The return value has to agree with the stored row: true goes with the shortened text,
        // false with a row whose state has not changed.
        EXPECT_EQ(trim(current, next, c.current, c.next), c.kept.has_value());
        if (c.kept)
            EXPECT_EQ(rows.text(current), *c.kept);
        else
            EXPECT_EQ(rows.state(current), before);
    }
}

TEST_F(TrimTest, BadInputIsRefused) {
    const auto current = rows.add(step_current());
    const auto next = rows.add(step_next());
    const std::string before = rows.state(current);
    // Ordered comparisons with NaN are false, so a gap or range computed from such a time cannot
    // be judged. The trim has to refuse the end of the current tail and the start of the next
    // opening alike.
    Tokens nan_tail = step_current();
    nan_tail.back().end = kNaN;
    Tokens nan_opening = step_next();
    for (auto& t : nan_opening) t.start = kNaN;
    // Three marks on both sides are enough tokens and match exactly, but they hold no word, so
    // this pair gets past a count check and must fail on the text.
    const Tokens marks = {tok(".", 1.0, 1.1), tok(",", 1.1, 1.2), tok("!", 1.2, 1.3)};
    const Tokens cases[][2] = {
        {Tokens{step_current()[0], step_current()[1]}, step_next()},   // too few current tokens
        {step_current(), Tokens{step_next().front()}},                               // too few next tokens
        {nan_tail, step_next()},
        {step_current(), nan_opening},
        {marks, marks},   // nothing to align
    };
    test::LogCapture log(true);
    for (const auto& c : cases) EXPECT_FALSE(trim(current, next, c[0], c[1]));
    EXPECT_EQ(rows.state(current), before);
    EXPECT_TRUE(log.lines_starting("[span-").empty());
}

// Runs the trim with each write failing in turn, on the pair that
// RepeatedOpeningIsCutOffTheCurrentRow shows to be cut. No labels are prepared and the bound is
// lower than for the merge, with at least three writes expected.
TEST(TrimFaults, NeverHalfTrimmed) {
    test::TempDir root{"span-trim-faults"};
    auto edit = [](db::Database& database, std::int64_t current, std::int64_t next) {
        Rows r{database, "s"};
        return trim_duplicate_boundary_suffix_from_current(database, "s", r.row(current), r.row(next), step_current(),
                                                           step_next());
    };
    EXPECT_GE(span_test::fail_each_write(root.path(), {.current = step_current(), .next = step_next()}, edit,
                                         "[span-coalesce] failed"),
              3);
}

// ---- Surfaces from tokens ----

TEST(JoinedTokenSlices, SeamTable) {
    // The left and right tokens of one seam and the text they must join to. No database is needed,
    // since the function works on the tokens alone.
    struct Case {
        std::string_view name;
        Tokens left, right;
        std::string_view joined;
    };
    // Without a leading space the pause decides: "ing" follows "go" at once and gives "going",
    // while "now" comes 0.4 s later and gets a space. After "Done." a space is set despite a gap
    // of 0.01 s. Single capitals are the exception: "U" and "S" become "U.S." with one period
    // after the U, whether or not it was already there.
    const Case cases[] = {
        {"empty left", {}, {tok(" Hello", 1.0, 1.2), tok(" world", 1.2, 1.5)}, "Hello world"},
        {"empty right", {tok(" Hello", 1.0, 1.2), tok(" world", 1.2, 1.5)}, {}, "Hello world"},
        {"spaced right", {tok(" we", 1.0, 1.2), tok(" go", 1.2, 1.4)}, {tok(" now", 1.5, 1.7)}, "we go now"},
        {"glued word piece", {tok(" we", 1.0, 1.2), tok(" go", 1.2, 1.4)}, {tok("ing", 1.4, 1.6)}, "we going"},
        {"glued after a pause", {tok(" we", 1.0, 1.2), tok(" go", 1.2, 1.4)}, {tok("now", 1.8, 2.0)}, "we go now"},
        {"after a sentence end", {tok(" Done", 1.0, 1.3), tok(".", 1.3, 1.35)}, {tok("So", 1.36, 1.5)}, "Done. So"},
        {"initialism", {tok(" the", 1.0, 1.2), tok(" U", 1.2, 1.3)}, {tok("S", 1.3, 1.4), tok(".", 1.4, 1.45)},
         "the U.S."},
        {"initialism already dotted", {tok(" the", 1.0, 1.2), tok(" U", 1.2, 1.3), tok(".", 1.3, 1.32)},
         {tok("S", 1.33, 1.4), tok(".", 1.4, 1.45)}, "the U.S."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reconstruct_text_from_joined_token_slices(c.left, c.right), c.joined) << c.name;
}

TEST(ChildSurfaces, RebuiltFromOwnedTokens) {
    // The first token has no times and the last ends at 2.4, before its start at 2.5. The stale
    // text and the range 0 to 9 are set on purpose, so that a child left as it was would be
    // noticed.
    Segment owned = span_test::row_of({tok(" so", kNaN, kNaN), tok(" we", 2.0, 2.2), tok(" go", 2.2, 2.5),
                                       tok(".", 2.5, 2.4)});
    owned.text = "stale text";
    owned.start_time_seconds = 0.0;
    owned.end_time_seconds = 9.0;
    // Readable text without a single finite time: the text is rebuilt, but the range 3 to 4 has to
    // stay because the tokens offer nothing to replace it.
    Segment timeless = span_test::row_of({tok(" hi", kNaN, kNaN), tok("!", kNaN, kNaN)});
    timeless.start_time_seconds = 3.0;
    timeless.end_time_seconds = 4.0;
    Segment blank = span_test::row_of({tok(" ", 5.0, 5.1)});
    blank.text = "kept";
    Segment empty = span_test::row_of({});
    empty.text = "no tokens";
    empty.start_time_seconds = 7.0;
    // The vector holds copies and the call changes them in place, so the checks must read children
    // and not the four variables above.
    std::vector<Segment> children = {owned, timeless, blank, empty};
    normalize_child_surfaces_from_owned_tokens(children);

    // A token without times still adds its word: "so" is in the text although the row starts with
    // "we" at 2.0.
    EXPECT_EQ(children[0].text, "so we go.");
    EXPECT_EQ(children[0].start_time_seconds, 2.0);   // earliest finite start
    EXPECT_EQ(children[0].end_time_seconds, 2.5);     // a token ending before it starts counts by its start
    EXPECT_TRUE(children[0].text_features.has_value());
    EXPECT_EQ(children[1].text, "hi!");
    EXPECT_EQ(children[1].start_time_seconds, 3.0);
    EXPECT_EQ(children[1].end_time_seconds, 4.0);
    EXPECT_EQ(children[2].text, "kept");   // nothing readable: the text stays
    EXPECT_EQ(children[3].text, "no tokens");
    EXPECT_EQ(children[3].start_time_seconds, 7.0);
    // Without tokens the child is left alone, so no text features appear, in contrast to the first
    // child.
    EXPECT_FALSE(children[3].text_features.has_value());
}

}  // namespace speaker_span_atomizer_merge_test
}  // namespace qv::diarization
