// The suffix splice and the terminal bridge tail repair on a real SQLite file: what is moved and
// written, the audio veto, the echo trim, and that a failed write never loses the moved words.
#include "diarization/spans/atomizer/speaker_span_atomizer_splice.h"

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/span_rows.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "core/code_points.h"
#include "transcription/segment_rows.h"

namespace qv::diarization {
namespace {

using namespace speaker_span_atomizer;
using span_test::friday_current;
using span_test::friday_next;
using span_test::Rows;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;

// Runs the tail repair and the splice against a database in a temporary folder and reads the rows
// back to see what was stored. `repair_terminal_bridge_tail_fragments` walks the rows of a
// session, picks the cuts itself and returns how many it made, while
// `apply_current_suffix_to_next_splice` is handed two rows, their tokens and a cut index. The
// members are built in order, folder, database, row helper, and destroyed in reverse, so the
// database closes before its folder goes. The fault test at the end skips this fixture because it
// needs a new database for each round.
struct SpliceTest : ::testing::Test {
    test::TempDir dir{"span-splice"};
    db::Database db = test::open_db(dir.path());
    Rows rows{db, "s"};
    // The session has to exist before a test adds rows to it. A fatal failure here keeps the test
    // body from running.
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }
};

TEST_F(SpliceTest, FridayTailMovesToTheNextRow) {
    const auto current = rows.add(friday_current(), 1);
    rows.add({tok(" Mm", 11.70, 11.80)}, 0, "microphone");   // the other lane is not part of the walk
    const auto next = rows.add(friday_next(), 2);
    test::LogCapture log(true);
    EXPECT_EQ(repair_terminal_bridge_tail_fragments(db, "s"), 1u);

    // The kept words are checked too: they come back with the splice's own source tag, so the
    // current row is rewritten as a whole and not merely shortened. Its end moves back to 11.25,
    // the end of "Friday.".
    EXPECT_EQ(rows.words(current),
              "We can ship it Friday.|10.0|11.25| We@10.0@span_atomizer_terminal_bridge_tail, "
              "can@10.2@span_atomizer_terminal_bridge_tail, ship@10.4@span_atomizer_terminal_bridge_tail, "
              "it@10.7@span_atomizer_terminal_bridge_tail, Friday@10.8@span_atomizer_terminal_bridge_tail,"
              ".@11.2@span_atomizer_terminal_bridge_tail");
    auto moved = rows.row(next);
    EXPECT_EQ(moved.text, "Sure. Thanks for coming.");
    // The start is that of the moved "Sure", while the end is still the next row's own. If the
    // start were left alone, the row would hold a word from before it begins.
    EXPECT_EQ(moved.start_time_seconds, 11.60);
    EXPECT_EQ(moved.end_time_seconds, 12.85);
    EXPECT_EQ(moved.speaker_index, 2);   // the moved words take the next row's speaker
    // The evidence is compared as a plain string, so key order and spacing count. `moved_words`
    // counts words and not tokens: "Sure" and its period are two tokens from index 6 on, and the
    // count is 1.
    const std::string evidence = fmt::format(
        "{{\"from_segment_id\":{},\"moved_words\":1,\"source\":\"span_atomizer_terminal_bridge_tail\","
        "\"split_token_index\":6,\"to_segment_id\":{}}}",
        current, next);
    // Both rows carry the same evidence and dispute marks, so either one leads to the other
    // through the two segment ids.
    for (auto id : {current, next}) {
        auto r = rows.row(id);
        EXPECT_EQ(r.span_status, "disputed");
        EXPECT_EQ(r.span_boundary_source, "TurnCue");
        EXPECT_FLOAT_EQ(static_cast<float>(*r.span_confidence), 0.62f);
        EXPECT_EQ(r.span_evidence_json, evidence);
        EXPECT_EQ(r.speaker_identity_status, "pending");   // "refining" on a disputed span is stored as pending
    }
    EXPECT_EQ(log.lines_starting("[span-atomize]"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] terminal bridge-tail moved current_id={} next_id={} moved=\"Sure.\"", current, next)});
}

TEST_F(SpliceTest, WalkDecidesOnStoredTimings) {
    struct Case {
        const char* name;
        std::function<void(Tokens& current, Tokens& next)> change;
        std::size_t repaired;
    };
    // Each change starts from the accepted Friday pair. An overlap is no obstacle: the period ends
    // at 12.16 and the next row starts at 11.95, yet the tail moves. A next row that starts at
    // 12.00, or begins in lower case, stops it. In the last case the tail grows to "Sure thing
    // Bob.", and three words are too many to move.
    const std::vector<Case> cases = {
        {"friday", [](Tokens&, Tokens&) {}, 1},
        {"next_starts_late", [](Tokens&, Tokens& n) { n[0].start = 12.00; }, 0},
        {"period_overlaps_next", [](Tokens& c, Tokens& n) { c[7].end = 12.16, n[0].start = 11.95; }, 1},
        {"next_lower_case", [](Tokens&, Tokens& n) { n[0].text = " thanks"; }, 0},
        {"three_word_tail",
         [](Tokens& c, Tokens&) {
             c[6] = tok(" Sure", 11.30, 11.45);
             c.insert(c.begin() + 7, {tok(" thing", 11.45, 11.60), tok(" Bob", 11.60, 11.90)});
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a session of its own in the shared database. The repair walks a session by
        // name, so rows left by earlier cases can't join the walk or change the count.
        Rows session{db, c.name};
        ASSERT_TRUE(db::create_session(db, c.name, "Meeting"));
        Tokens cur = friday_current(), nxt = friday_next();
        c.change(cur, nxt);
        session.add(cur, 1);
        const auto next = session.add(nxt, 2);
        test::LogCapture log(true);
        EXPECT_EQ(repair_terminal_bridge_tail_fragments(db, c.name), c.repaired);
        EXPECT_EQ(session.text(next).starts_with("Sure."), c.repaired == 1);
    }
}

TEST_F(SpliceTest, AudioVetoesATailFromAnotherSpeaker) {
    // Both rows are stored with speaker 1, so the stored labels give no reason to refuse. The veto
    // has to come from the words heard below, where "Sure" belongs to speaker 1 and the next row's
    // words to speaker 2.
    const auto current = rows.add(friday_current(), 1);
    const auto next = rows.add(friday_next(), 1);
    rows.heard({tok(" Sure", 11.60, 11.90)}, 1);
    rows.heard({tok(" Thanks", 11.96, 12.30), tok(" for", 12.30, 12.45), tok(" coming", 12.45, 12.80)}, 2);
    const std::string before = rows.state(current) + rows.state(next);
    test::LogCapture log(true);
    EXPECT_EQ(repair_terminal_bridge_tail_fragments(db, "s"), 0u);
    EXPECT_EQ(rows.state(current) + rows.state(next), before);
    EXPECT_EQ(log.lines_starting("[span-atomize]"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] terminal bridge-tail vetoed by audio current_id={} next_id={} moved=\"Sure.\"",
                  current, next)});

    // A second voice on the tail makes a tie: no clear speaker, and the splice is made.
    rows.heard({tok(" sure", 11.70, 11.80)}, 2);
    // The vetoed run wrote nothing, so the same rows can be judged again and only the added voice
    // explains the new result.
    EXPECT_EQ(repair_terminal_bridge_tail_fragments(db, "s"), 1u);
    EXPECT_EQ(rows.text(next), "Sure. Thanks for coming.");
}

TEST_F(SpliceTest, FailedReadsAreLogged) {
    rows.add(friday_current(), 1);
    const auto next = rows.add(friday_next(), 1);
    test::LogCapture log(true);
    // With no filter the fault hits the very next statement. A failed row read ends in a count of
    // 0 and a log line, and the rows stay usable for the second call.
    db.inject_fault({});   // the row read
    EXPECT_EQ(repair_terminal_bridge_tail_fragments(db, "s"), 0u);
    // Without the audio check the splice goes ahead.
    db.inject_fault({.sql_contains = "FROM token_features"});
    EXPECT_EQ(repair_terminal_bridge_tail_fragments(db, "s"), 1u);
    EXPECT_EQ(rows.text(next), "Sure. Thanks for coming.");
    auto lines = log.lines_starting("[span-atomize]");
    // The capture spans both calls: one line from the first and two from the second. The third
    // line is counted but its text isn't compared.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[span-atomize] terminal bridge-tail repair skipped; segment fetch failed: disk I/O error");
    EXPECT_EQ(lines[1], "[span-atomize] terminal bridge-tail audio check skipped: disk I/O error");
}

TEST_F(SpliceTest, RowThatReceivedATailIsJudgedWithIt) {
    Tokens second = friday_next();
    second.insert(second.end(), {tok(" Right", 13.10, 13.40), tok(".", 13.40, 13.45)});
    const auto a = rows.add(friday_current(), 1);
    const auto b = rows.add(second, 2);
    const auto c = rows.add({tok(" Great", 13.46, 13.80), tok(" news", 13.80, 14.00), tok(" for", 14.00, 14.20),
                             tok(" everyone", 14.20, 14.60), tok(".", 14.60, 14.65)},
                            3);
    // The first splice turns the middle row into "Sure. Thanks for coming. Right.", and only then
    // is its own tail judged. The walk therefore has to go on with the updated tokens; with those
    // it read at the start, the count would be 1.
    test::LogCapture log(true);
    // Without "Sure." in front, "Thanks for coming." holds too few words to keep "Right." apart.
    EXPECT_EQ(repair_terminal_bridge_tail_fragments(db, "s"), 2u);
    EXPECT_EQ(rows.text(a), "We can ship it Friday.");
    EXPECT_EQ(rows.text(b), "Sure. Thanks for coming.");
    EXPECT_EQ(rows.text(c), "Right. Great news for everyone.");
}

// One cut of the same three-token row. `split` is the index of the first moved token, `moved_prob`
// applies to " every" alone and `next_prob` to " everyone" alone.
struct EchoCase {
    const char* name;
    std::size_t split;
    float moved_prob, next_prob;
    bool spliced;
    std::string next_text;
};

TEST_F(SpliceTest, EchoOfTheNextFirstWordIsLeftOut) {
    // " every" ends at 20.20, after " everyone" has begun at 20.18, and is the start of that word.
    // When it is weak it is dropped as an echo: a cut at 1 moves "to every" but only "to" arrives.
    // A cut at 2 moves just the echo, so nothing is left and the splice reports false. At 0.9 the
    // same word is kept despite the overlap.
    const std::vector<EchoCase> cases = {
        {"echo_trimmed", 1, 0.5f, 0.9f, true, "to everyone here."},
        {"echo_was_all_there_was", 2, 0.5f, 0.9f, false, "everyone here."},
        {"confident_words_kept", 2, 0.9f, 0.95f, true, "every everyone here."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tokens current{tok(" Thanks", 19.0, 19.3), tok(" to", 19.3, 19.5), tok(" every", 20.00, 20.20, c.moved_prob)};
        const Tokens next{tok(" everyone", 20.18, 20.60, c.next_prob), tok(" here", 20.60, 20.90), tok(".", 20.90, 20.95)};
        // The rows of the three cases pile up in one session. That does no harm here, because the
        // splice works on the two rows it is given and doesn't walk the session.
        const auto cur_id = rows.add(current), next_id = rows.add(next);
        test::LogCapture log(true);
        EXPECT_EQ(apply_current_suffix_to_next_splice(db, "s", rows.row(cur_id), rows.row(next_id), current, next,
                                                      c.split, "span_atomizer_terminal_suffix", "terminal suffix",
                                                      BoundarySource::TokenPunctuation, 0.56f),
                  c.spliced);
        EXPECT_EQ(rows.text(next_id), c.next_text);
        if (c.spliced) {   // the moved words as cut, before the trim
            EXPECT_NE(rows.row(next_id).span_evidence_json->find(fmt::format("\"moved_words\":{}", 3 - c.split)),
                      std::string::npos);
        }
    }
}

TEST_F(SpliceTest, NothingIsWrittenForAnEmptySpan) {
    // " Hi" starts and ends at 5.0, so a cut at 1 would leave the current row with no duration
    // although it still has a word. The other cuts are out of range in their own way: 0 keeps
    // nothing, 3 moves nothing and 9 lies past the list.
    const Tokens current{tok(" Hi", 5.0, 5.0), tok(" there", 5.0, 5.4), tok(".", 5.4, 5.45)};
    const Tokens next{tok(" Yes", 5.5, 5.7)};
    const auto cur_id = rows.add(current), next_id = rows.add(next);
    const std::string before = rows.state(cur_id) + rows.state(next_id);
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{9}})
        EXPECT_FALSE(apply_current_suffix_to_next_splice(db, "s", rows.row(cur_id), rows.row(next_id), current, next,
                                                         split, "span_atomizer_terminal_suffix", "terminal suffix",
                                                         BoundarySource::TokenPunctuation, 0.56f))
            << split;
    EXPECT_EQ(rows.state(cur_id) + rows.state(next_id), before);
}

// Every statement of the splice fails once in turn, on a fresh file each time: a failed splice
// leaves both rows as they were; a splice that still reports success (a failed feature or
// metadata write is only logged) has moved the words completely.
TEST(SpliceFaults, NeverLosesTheMovedWords) {
    test::TempDir root{"span-splice-faults"};
    // The ids come back through the reference arguments. The checks inside are `EXPECT` and not
    // `ASSERT`, since a fatal check needs a function that returns nothing and this one returns the
    // database.
    auto make = [&](const std::filesystem::path& folder, std::int64_t& current, std::int64_t& next) {
        std::filesystem::create_directories(folder);
        auto database = std::make_unique<db::Database>(test::open_db(folder));
        EXPECT_TRUE(db::create_session(*database, "s", "Meeting"));
        Rows r{*database, "s"};
        current = r.add(friday_current(), 1);
        next = r.add(friday_next(), 2);
        return database;
    };
    auto splice = [](db::Database& database, const db::TranscriptSegment& current, const db::TranscriptSegment& next) {
        return apply_current_suffix_to_next_splice(database, "s", current, next, friday_current(), friday_next(), 6,
                                                   "span_atomizer_terminal_bridge_tail", "terminal bridge-tail",
                                                   BoundarySource::TurnCue, 0.62f);
    };
    std::int64_t current = 0, next = 0;
    // A run without faults supplies the expected result, so the loop compares with what the splice
    // really stores and not with a second copy of the texts.
    auto reference = make(root / "reference", current, next);
    test::LogCapture log(true);
    ASSERT_TRUE(splice(*reference, Rows{*reference, "s"}.row(current), Rows{*reference, "s"}.row(next)));
    Rows done{*reference, "s"};
    const std::string spliced = done.words(current) + "\n" + done.words(next);

    int failed = 0;
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        auto database = make(root / fmt::format("n{}", n), current, next);
        Rows r{*database, "s"};
        const std::string before = r.state(current) + "\n" + r.state(next);
        // Read before the fault is set, so `n` counts only statements of the splice itself.
        // Reading them inside the call would spend the fault on the test's own queries.
        const auto current_row = r.row(current), next_row = r.row(next);
        database->inject_fault({.skip = n});
        const bool ok = splice(*database, current_row, next_row);
        // A fault that hasn't fired means that the splice finished within `n` statements. Each of
        // its statements has then failed once in an earlier round, and the loop can end.
        if (database->fault_pending()) {   // the splice ran fewer statements than n + 1
            EXPECT_TRUE(ok);
            break;
        }
        if (ok) {
            // Only texts, times and words are compared, because a splice may succeed with its
            // metadata write failed. After a failure the full state has to match instead.
            EXPECT_EQ(r.words(current) + "\n" + r.words(next), spliced);
        } else {
            ++failed;
            EXPECT_EQ(r.state(current) + "\n" + r.state(next), before);
        }
        // Stops the loop if the fault keeps firing, which would otherwise make it endless.
        ASSERT_LT(n, 200) << "the splice never ran out of statements";
    }
    EXPECT_GE(failed, 5);   // BEGIN, two text and time writes, two token writes at least
}

}  // namespace
}  // namespace qv::diarization
