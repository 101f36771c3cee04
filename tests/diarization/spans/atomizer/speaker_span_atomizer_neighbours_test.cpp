// The atomizer's three neighbour merges on a real SQLite file: which pairs fold together, what
// the merged row carries, and that a failed write leaves both rows whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/atomizer/speaker_span_atomizer.h"
#include "diarization/spans/span_rows.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace speaker_span_atomizer_neighbours_test {

using namespace speaker_span_atomizer;
using span_test::Rows;
using span_test::tok;
using span_test::TokenTiming;
using Tokens = std::vector<TokenTiming>;

// Tokens start every 0.3 s and last 0.25 s, so n tokens end at start + 0.3 * (n - 1) + 0.25: three
// from 1.0 end at 1.85. The gaps in the cases below are worked out from this.
Tokens words(std::initializer_list<std::string_view> texts, double start, float prob = 0.9f) {
    return span_test::run(texts, start, 0.3, 0.25, prob);
}

enum class Step { TinyOrphan, Dangling, Continuation };

// Lets the tables pick a repair by value. Each repair gets a session and no row ids, finds its
// pairs by itself and returns how many it merged.
std::size_t run_step(Step step, db::Database& db, std::string_view sid) {
    switch (step) {
        case Step::TinyOrphan: return repair_tiny_orphan_fragments(db, sid);
        case Step::Dangling: return repair_dangling_prefix_fragments(db, sid);
        case Step::Continuation: return repair_continuation_fragments(db, sid);
    }
    // Reached only by a value outside the enum; each case above returns.
    return 0;
}

// dir comes before db because the database is opened inside it and must be closed before the
// directory object goes.
struct NeighbourTest : ::testing::Test {
    test::TempDir dir{"span-neighbours"};
    db::Database db = test::open_db(dir.path());
    int sessions = 0;

    // A fresh session for each case.
    Rows session() {
        // The counter gives s1, s2 and so on. The repairs work on a whole session, so rows left
        // over from an earlier case could pair with the new ones and change the count. The check
        // below is an EXPECT because a fatal assertion cannot be used in a function that returns a
        // value.
        const std::string sid = fmt::format("s{}", ++sessions);
        EXPECT_TRUE(db::create_session(db, sid, "Meeting"));
        return Rows{db, sid};
    }
    // Also sets the span status to "clean", so a prepared row differs from an unprepared one in
    // more than its boundary source.
    void boundary(std::int64_t id, std::string_view source) {
        ASSERT_TRUE(db::set_segment_span_metadata_by_id(
            db, id, {.span_status = "clean", .span_boundary_source = std::string(source)}));
    }
    void confidence(std::int64_t id, double value) {
        ASSERT_TRUE(db.execute(fmt::format("UPDATE segments SET confidence = {} WHERE id = {}", value, id)));
    }
};

// [um] of 0.1 s, the next row's first word 0.3 s after it.
Tokens um() { return {tok(" um", 5.0, 5.1)}; }
// Ends at 6.55: the last token starts at 6.3 and lasts 0.25 s.
Tokens lets_start() { return words({" okay", " let's", " start", "."}, 5.4); }

// Here the current row goes and the next one stays, so the evidence runs from current to next. The
// surviving row starts at the blip's 5.0 and keeps its end at 6.55, and the tokens it already had
// take the repair's source along with the moved one.
TEST_F(NeighbourTest, TinyOrphanJoinsTheNextRow) {
    Rows r = session();
    const auto current = r.add(um()), next = r.add(lets_start());
    test::LogCapture log(true);
    EXPECT_EQ(repair_tiny_orphan_fragments(db, r.sid), 1u);

    EXPECT_EQ(r.words_or_gone(current), "gone");
    EXPECT_EQ(r.words(next),
              "um okay let's start.|5.0|6.55| um@5.0@span_atomizer_tiny_orphan, okay@5.4@span_atomizer_tiny_orphan,"
              " let's@5.7@span_atomizer_tiny_orphan, start@6.0@span_atomizer_tiny_orphan,"
              ".@6.3@span_atomizer_tiny_orphan");
    const auto row = r.row(next);
    EXPECT_EQ(row.span_status, "disputed");
    EXPECT_EQ(row.span_boundary_source, "TokenPause");
    EXPECT_FLOAT_EQ(static_cast<float>(row.span_confidence.value_or(0)), 0.5f);
    EXPECT_EQ(row.span_evidence_json,
              fmt::format("{{\"from_segment_id\":{},\"moved_words\":1,\"source\":\"span_atomizer_tiny_orphan\","
                          "\"to_segment_id\":{}}}",
                          current, next));
    // Written as "refining"; the store keeps "pending" for a span that is not clean.
    EXPECT_EQ(row.speaker_identity_status, "pending");
    EXPECT_EQ(log.lines_starting("[span-atomize]"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] tiny-orphan merged current_id={} next_id={} moved=\"um\"", current, next)});
}

// Each step gets at least one pair that merges, next to pairs that change one thing about it. A
// refusal can then be put down to that change and not to tokens that would never have merged.
TEST_F(NeighbourTest, PairsEachStepLeavesAlone) {
    struct Case {
        std::string_view name;
        Step step;
        Tokens current, next;
        // Runs once both rows are stored, since it needs their ids; nullptr means that nothing is
        // changed.
        std::function<void(NeighbourTest&, std::int64_t current, std::int64_t next)> prepare;
        bool merges;
    };
    const auto thank_you = Tokens{tok(" Thank", 5.0, 5.06), tok(" you.", 5.06, 5.12)};
    const auto should = words({" so", " we", " should"}, 1.0);   // 0.85 s of tokens
    const auto go_on = words({" go", " over", " the", " numbers", "."}, 2.25);   // 0.4 s later
    // Six tokens that end at 2.75, while us and paris both start at 2.8. The gap of 0.05 s is the
    // same for both, so the text alone decides: "U. S." may continue the phrase although it is
    // capitalised, "Paris" may not.
    const auto moved = words({" we", " moved", " the", " office", " to", " the"}, 1.0);
    const auto us =
        Tokens{tok(" U.", 2.8, 2.95), tok(" S.", 2.95, 3.1), tok(" last", 3.2, 3.4), tok(" year.", 3.4, 3.7)};
    const auto paris = words({" Paris", " last", " year", "."}, 2.8);
    // The boundary source is spelled in different cases to show that the match ignores case. The
    // limits are approached from the far side: the late blip pair is 2.1 s apart (5.1 to 7.2), the
    // late dangling pair 1.7 s (1.85 to 3.55), and the blip of 0.2 s is twice as long as the one
    // that merges.
    const Case cases[] = {
        {"tiny blip merges", Step::TinyOrphan, um(), lets_start(), nullptr, true},
        // A short sentence that lasts 0.08 s stays, even at a low confidence.
        {"thank you at 0.4", Step::TinyOrphan, thank_you, lets_start(),
         [](NeighbourTest& t, std::int64_t c, std::int64_t) { t.confidence(c, 0.4); }, false},
        {"next row opens a turn", Step::TinyOrphan, um(), lets_start(),
         [](NeighbourTest& t, std::int64_t, std::int64_t n) { t.boundary(n, "TurnCue"); }, false},
        {"blip asks", Step::TinyOrphan, Tokens{tok(" what?", 5.0, 5.1)}, lets_start(), nullptr, false},
        {"blip 2.1 s before", Step::TinyOrphan, um(), words({" okay", " let's", " start", "."}, 7.2), nullptr, false},
        {"blip of 0.2 s", Step::TinyOrphan, Tokens{tok(" um", 5.0, 5.2)}, lets_start(), nullptr, false},

        {"dangling prefix merges", Step::Dangling, should, go_on, nullptr, true},
        {"pyannote change on the next row", Step::Dangling, should, go_on,
         [](NeighbourTest& t, std::int64_t, std::int64_t n) { t.boundary(n, "pyannotespeakerchange"); }, false},
        {"pyannote change on the current row", Step::Dangling, should, go_on,
         [](NeighbourTest& t, std::int64_t c, std::int64_t) { t.boundary(c, "PyannoteSpeakerChange"); }, false},
        {"capitalised next row", Step::Dangling, should, words({" Go", " over", " the", " numbers", "."}, 2.25),
         nullptr, false},
        {"finished phrase", Step::Dangling, words({" so", " we", " should."}, 1.0), go_on, nullptr, false},
        {"next row 1.7 s later", Step::Dangling, should, words({" go", " over", " the", " numbers", "."}, 3.55),
         nullptr, false},

        {"continuation into an initialism", Step::Continuation, moved, us, nullptr, true},
        {"continuation into a capitalised name", Step::Continuation, moved, paris, nullptr, false},
        {"continuation asks", Step::Continuation, words({" did", " we", " move", " it?", " to", " the"}, 1.0), us,
         nullptr, false},
        {"continuation before a turn cue", Step::Continuation, should, go_on,
         [](NeighbourTest& t, std::int64_t, std::int64_t n) { t.boundary(n, "TurnCue"); }, false},
        {"continuation across a pyannote change", Step::Continuation, should, go_on,
         [](NeighbourTest& t, std::int64_t c, std::int64_t) { t.boundary(c, "PYANNOTESPEAKERCHANGE"); }, false},
        {"continuation of a lower-case row", Step::Continuation, should, go_on, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rows r = session();
        const auto current = r.add(c.current), next = r.add(c.next);
        // An empty std::function throws when called, so cases without preparation must be skipped
        // here. The snapshot is taken afterwards and already includes the change.
        if (c.prepare) c.prepare(*this, current, next);
        const std::string before = r.words(current) + "\n" + r.words(next);
        test::LogCapture log(true);
        EXPECT_EQ(run_step(c.step, db, r.sid), c.merges ? 1u : 0u);
        // Whichever step merges, the current row is the one that disappears and the next row the
        // one that holds the words.
        EXPECT_EQ(r.words_or_gone(current) == "gone", c.merges);
        if (!c.merges) {
            EXPECT_EQ(r.words(current) + "\n" + r.words(next), before);
        }
    }
}

// Uses the words that merge as "continuation of a lower-case row", so the speakers alone decide.
// Two different indexes, 1 and 2, block the merge, while -1 on either side does not.
TEST_F(NeighbourTest, ContinuationSpeakersMustAgree) {
    struct Case {
        std::int32_t current_speaker, next_speaker;
        bool merges;
    };
    for (const Case c : {Case{1, 1, true}, Case{1, 2, false}, Case{-1, 2, true}, Case{2, -1, true}}) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.current_speaker, c.next_speaker));
        Rows r = session();
        r.add(words({" so", " we", " should"}, 1.0), c.current_speaker);
        r.add(words({" go", " over", " the", " numbers", "."}, 2.25), c.next_speaker);
        test::LogCapture log(true);
        EXPECT_EQ(repair_continuation_fragments(db, r.sid), c.merges ? 1u : 0u);
    }
}

// A merge that fails leaves both rows as they were; one whose metadata write fails still counts.
TEST(NeighbourMergeFaults, NeverLoseOrDoubleTheWords) {
    struct Case {
        std::string_view name;
        Step step;
        Tokens current, next;
        std::string_view failure;
    };
    const Case cases[] = {
        {"tiny-orphan", Step::TinyOrphan, um(), lets_start(), "[span-atomize] tiny-orphan failed"},
        {"dangling", Step::Dangling, words({" so", " we", " should"}, 1.0),
         words({" go", " over", " the", " numbers", "."}, 2.25), "[span-atomize] dangling prefix failed"},
        {"continuation", Step::Continuation, words({" we", " moved", " the", " office", " to", " the"}, 1.0),
         Tokens{tok(" U.", 2.8, 2.95), tok(" S.", 2.95, 3.1), tok(" last", 3.2, 3.4), tok(" year.", 3.4, 3.7)},
         "[span-atomize] continuation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root{"span-neighbour-faults"};
        // The row ids are ignored because the step searches session "s" itself. Comparing the
        // count with 1 turns it into the success flag that the helper expects from an edit.
        auto edit = [&](db::Database& database, std::int64_t, std::int64_t) {
            return run_step(c.step, database, "s") == 1;
        };
        // The log prefix differs for each step, so a failure must be reported by the step that was
        // run. The bound of 3 keeps the test from passing with too few failed writes.
        EXPECT_GE(span_test::fail_each_write(root.path(), {.current = c.current, .next = c.next}, edit, c.failure),
                  3);
    }
}

// The rows are the pair that the tiny-orphan step merges, so for that step a result of 0 can only
// come from the failed fetch and not from a lack of work.
TEST_F(NeighbourTest, FailedRowFetchSkipsTheStep) {
    Rows r = session();
    r.add(um());
    r.add(lets_start());
    struct Case {
        Step step;
        std::string_view line;
    };
    const Case cases[] = {
        {Step::TinyOrphan, "[span-atomize] tiny-orphan repair skipped; segment fetch failed: "},
        {Step::Dangling, "[span-atomize] dangling prefix repair skipped; segment fetch failed: "},
        {Step::Continuation, "[span-atomize] continuation repair skipped; segment fetch failed: "},
    };
    for (const Case& c : cases) {
        test::LogCapture log(true);
        // Set again for each step and cleared right after it, so that one step's fault cannot
        // carry over into the next. The log capture is new each time too, and the single line
        // expected belongs to this step.
        db.inject_fault({.sql_contains = "FROM segments"});
        EXPECT_EQ(run_step(c.step, db, r.sid), 0u);
        db.clear_fault();
        EXPECT_EQ(log.lines_starting("[span-atomize]"),
                  std::vector<std::string>{std::string(c.line) + "disk I/O error"});
    }
}

}  // namespace speaker_span_atomizer_neighbours_test
}  // namespace qv::diarization
