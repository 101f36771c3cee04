// The final coalescing on real SQLite sessions: the pass loop and its bounds, the time-line
// normalisation, each removal phase on a small session that shows it, and that an edit whose
// write fails leaves its rows as they were.
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/coalesce_session.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce_pass.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace speaker_span_atomizer_coalesce_test {

using speaker_span_atomizer::coalesce_final_labeled_spans;
using namespace coalesce_test;
using coalesce_test::Tokens;

// Matches only the session row reads (get_segments), not the edits.
constexpr std::string_view kRowRead = "speaker_label_final LIKE 'Speaker %'";
// Matches reads of stored tokens. An injected fault fires on one matching statement and is then
// spent, so with no skip it hits the first token read of the run and leaves later ones working.
constexpr std::string_view kTokenRead = "FROM segment_tokens WHERE session_id";

// The passes as the first eight phases run them, for the tests of those phases alone: later
// phases merge or trim rows these phases must leave.
std::size_t coalesce_up_to_prefix_carry(db::Database& db, std::string_view sid) {
    // Phases are picked by position: a phase inserted among the first eight would push the last of
    // them out of this run, and the tests that depend on it would stop reaching it.
    return speaker_span_atomizer::coalesce::coalesce_with_phases(
        db, sid, speaker_span_atomizer::coalesce::coalesce_phases().first(8));
}

// ---- The driver ----

TEST_F(CoalesceTest, FewerThanTwoWorkingRowsChangeNothing) {
    auto s = fresh();
    // Of the three rows this one alone counts as a working row; the other two are left out by
    // their lane or by speaker 0. All are unfinished flushed text, the kind the stop-tail phase
    // deletes when a row precedes it, so counting either neighbour could change the session.
    const auto only = s.add(words("and then we", 5.0, "final_flush"));
    s.add(words("and then we went", 5.5, "final_flush"), {.speaker = 0, .lane = "microphone"});
    s.add(words("and then we went home", 6.0, "final_flush"), {.speaker = 0});
    const std::string before = s.state(only);
    test::LogCapture log(true);
    EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), 0u);
    EXPECT_EQ(s.state(only), before);
    EXPECT_TRUE(coalesce_lines(log).empty());
}

// "we will ship the new build" is held word for word by the repair row after it.
TEST_F(CoalesceTest, MicrophoneAndIndexZeroRowsAreNeverTouched) {
    struct Case {
        const char* name;
        std::string lane;
        std::int32_t speaker;
        bool deleted;
    };
    // The first case is the control: with the same words and times, a system row at speaker -1 is
    // deleted, so the other outcomes come from lane and speaker alone. Speaker 3 on the microphone
    // shows that the lane is enough to protect a row, and speaker 0 on the system lane shows that
    // the index is enough.
    for (const auto& c : {Case{"pending_system_row", "system", -1, true}, Case{"microphone", "microphone", 0, false},
                          Case{"microphone_indexed", "microphone", 3, false},
                          Case{"system_index_0", "system", 0, false}}) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        const auto v = s.add(words("we will ship the new build", 20.0, "live_split"),
                             {.speaker = c.speaker, .lane = c.lane});
        s.add(words("So we will ship the new build on Friday.", 22.0, "full_decode_reconcile"), settled());
        // The whole state is taken, not just existence, so a protected row that was trimmed or
        // retimed would fail the test too.
        const std::string before = s.state(v);
        test::LogCapture log(true);
        EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), c.deleted ? 1u : 0u);
        if (c.deleted) {
            EXPECT_EQ(coalesce_lines(log),
                      (std::vector<std::string>{
                          fmt::format("[span-coalesce] deleted visible superseded row id={} text=\"we will ship the new "
                                      "build\"",
                                      v),
                          "[span-coalesce] final labeled coalesced 1 adjacent rows"}));
        } else {
            EXPECT_EQ(s.state(v), before);
        }
    }
}

// A row of 4 unfinished words flushed at the end, 0.35 s after the one before: each pass deletes
// the last one.
TEST_F(CoalesceTest, StopsAfterTwentyPassesAndStillNormalises) {
    auto s = fresh();
    const auto first = s.add(words("We shipped it.", 0.0, "live_split"), [] {
        // The row is settled, so its overlap with the first fragment is left for the time line to
        // resolve after the passes have ended.
        Meta m = settled();
        m.end = 1.6;   // runs 0.75 s past its last word, into the next row
        return m;
    }());
    std::vector<std::int64_t> fragments;
    // Two more fragments than there are passes, so the bound ends the loop while there is still
    // something to delete. A word lasts 0.25 s and the next starts 0.3 s after it, so four words
    // take 1.15 s, which leaves the 0.35 s gap at a spacing of 1.5 s.
    for (int i = 0; i < 22; ++i) fragments.push_back(s.add(words("and then we went", 1.3 + 1.5 * i, "final_flush")));
    test::LogCapture log(true);
    // 20 deletions, one in each pass, plus 1 for the pair of rows whose times were normalised:
    // both kinds of change go into the same total.
    EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), 21u);
    // Deletion works backwards from the end of the session, so 22 - 20 = 2 fragments are left, and
    // they are the two earliest.
    for (int i = 0; i < 22; ++i) EXPECT_EQ(s.exists(fragments[i]), i < 2) << i;
    // The third word starts at 0.6 s and lasts 0.25 s, so the row is cut back to 0.85 s. That is
    // already before the next start at 1.3 s, which is why the log shows that start unchanged.
    EXPECT_EQ(s.times(first), std::pair(0.0, 0.85));
    EXPECT_EQ(log.lines_starting("[span-coalesce] deleted unconfirmed stop-tail fragment").size(), 20u);
    EXPECT_TRUE(log.contains(fmt::format("[span-atomize.timeline] normalized adjacent row times current_id={} "
                                         "next_id={} current_end 1.600->0.850 next_start 1.300->1.300",
                                         first, fragments[0])));
    EXPECT_TRUE(log.contains(
        fmt::format("[span-atomize.timeline] normalized 1 adjacent system row time overlap(s) session={}", s.sid)));
    EXPECT_TRUE(log.contains("[span-coalesce] final labeled coalesced 21 adjacent rows"));
}

// "We really shipped it on time." ends its words at 11.75 s but its row at 12.4 s.
TEST_F(CoalesceTest, TimelineNormalisation) {
    // Unset statuses become "clean" below. The expected times double as the flag for whether a
    // change is due: a current end still at 12.4 means none.
    struct Case {
        const char* name;
        double next_start;
        std::optional<std::string> current_status, next_status;
        std::string last_word = "time.";
        std::pair<double, double> current, next;   // times after
    };
    // When the current row's words end before the next start, pulling its end back is enough. With
    // a next start of 10.9 the words themselves overlap, so that start moves 0.85 s to 11.75; from
    // 10.8 it would have to move 0.95 s, which is over the limit, and then neither row changes. An
    // overlap status on either row, in any letter case, also blocks the change, as does a current
    // row that does not end a sentence.
    const std::vector<Case> cases = {
        {"end_pulled_back", 12.1, {}, {}, "time.", {10.0, 11.75}, {12.1, 14.0}},
        {"next_start_moved", 10.9, {}, {}, "time.", {10.0, 11.75}, {11.75, 14.0}},
        {"next_would_move_too_far", 10.8, {}, {}, "time.", {10.0, 12.4}, {10.8, 14.0}},
        {"current_overlap_any_case", 12.1, "Overlap", {}, "time.", {10.0, 12.4}, {12.1, 14.0}},
        {"next_overlap", 12.1, {}, "OVERLAP", "time.", {10.0, 12.4}, {12.1, 14.0}},
        {"no_sentence_end", 12.1, {}, {}, "time", {10.0, 12.4}, {12.1, 14.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        Meta cm = settled(1), nm = settled(2);
        cm.end = 12.4, cm.span_status = c.current_status.value_or("clean");
        nm.start = c.next_start, nm.end = 14.0, nm.span_status = c.next_status.value_or("clean");
        // The row's end was set to 12.4 through its meta while its tokens end at 11.75: five steps
        // of 0.3 s plus the 0.25 s of the last word.
        const auto cur = s.add(words("We really shipped it on " + c.last_word, 10.0, "live_split"), cm);
        const auto next = s.add(words("Thanks for coming.", 12.5, "live_split"), nm);
        test::LogCapture log(true);
        // The exact comparison is sound because an untouched end holds the same literal that was
        // stored.
        const bool moved = c.current.second != 12.4;
        // The count is per pair of rows, not per edited time: "next_start_moved" changes both an
        // end and a start and still counts 1.
        EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), moved ? 1u : 0u);
        EXPECT_EQ(s.times(cur), c.current);
        EXPECT_EQ(s.times(next), c.next);
        if (moved) {
            EXPECT_TRUE(log.contains(fmt::format("[span-atomize.timeline] normalized adjacent row times current_id={} "
                                                 "next_id={} current_end 12.400->11.750 next_start {:.3f}->{:.3f}",
                                                 cur, next, c.next_start, c.next.first)));
        }
    }
}

TEST_F(CoalesceTest, FailedRowReads) {
    struct Case {
        const char* name;
        int skip;   // row reads that still succeed
        std::size_t count;
        std::vector<std::string> lines;
    };
    // Rows are read once per pass and once more for the time line. The first pass deletes a row,
    // so a second one runs; that one finds nothing, so the third read belongs to the time line. A
    // failed read in a pass ends the run without the closing total, but still returns the changes
    // already made. A failed time-line read only skips that step, and the total is still logged.
    const std::vector<Case> cases = {
        {"first_pass", 0, 0, {"[span-coalesce] final coalesce skipped; segment fetch failed: disk I/O error"}},
        {"second_pass",
         1,
         1,
         {"deleted", "[span-coalesce] final coalesce skipped; segment fetch failed: disk I/O error"}},
        {"timeline",
         2,
         1,
         {"deleted", "[span-atomize.live-repair] skipped; segment fetch failed: disk I/O error",
          "[span-coalesce] final labeled coalesced 1 adjacent rows"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        Meta first = settled();
        first.end = 19.9;   // would be pulled back to 19.85 by the time line
        s.add(words("Good morning everyone.", 19.0, "live_split"), first);
        s.add(words("we will ship the new build", 19.8, "live_split"));
        s.add(words("So we will ship the new build on Friday.", 22.0, "full_decode_reconcile"), settled());
        test::LogCapture log(true);
        // The fault counts matching row reads, so a skip of 1 lets the first pass finish and fails
        // the read of the second. Token reads and deletions do not match and do not use up the
        // skip.
        db.inject_fault({.sql_contains = std::string(kRowRead), .skip = c.skip});
        EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), c.count);
        // In case the run did not reach the fault, it is disarmed before the next case opens its
        // session on the same database.
        db.clear_fault();
        auto lines = coalesce_lines(log);
        // Checking the number of lines first keeps the indexing in range, and also catches a total
        // logged where the run should have stopped, or a time-line message after a failed pass.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].starts_with(c.lines[i] == "deleted" ? "[span-coalesce] deleted visible superseded"
                                                                    : c.lines[i]))
                << lines[i];
    }
}

// The failing read belongs to the last row and the deletion concerns the row before it, so the
// test shows that a phase that cannot read its tokens gives way to the later phases instead of
// ending the pass.
TEST_F(CoalesceTest, FailedTokenReadSkipsOnlyThatRow) {
    auto s = fresh();
    const auto r = s.add(words("we will ship the new build", 10.0, "span_atomizer_leading_completion"));
    const auto q = s.add(words("So we will ship the new build on Friday.", 12.0, "full_decode_reconcile"), settled());
    test::LogCapture log(true);
    db.inject_fault({.sql_contains = std::string(kTokenRead)});   // the last row's, read by the suffix trim
    EXPECT_EQ(coalesce_final_labeled_spans(db, s.sid), 1u);
    EXPECT_FALSE(s.exists(r));
    const auto lines = coalesce_lines(log);
    // More lines may follow from later passes. The first two are fixed in order because the trim
    // is tried before the superseded row is deleted.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              fmt::format("[span-coalesce] stop-tail suffix trim token fetch failed id={}: disk I/O error", q));
    EXPECT_EQ(lines[1], fmt::format("[span-coalesce] deleted full-decode-superseded row id={} text=\"we will ship the "
                                    "new build\"",
                                    r));
}

// ---- Stop tail ----

// "We looked at the quarterly numbers and" then, in its last row, "then we saw growth".
TEST_F(CoalesceTest, StopTailFragment) {
    // Each rejected case departs from an accepted one in the property its name gives, so a changed
    // limit shows up under that name.
    struct Case {
        const char* name;
        std::string previous, previous_source;
        std::string tail, tail_source;
        double confidence = 0.5;
        double duration = 1.15;
        bool collapse_last = false;
        bool deleted;
    };
    // A confidence of 0.66 is too high, a question mark finishes the sentence, two words are too
    // few and nine too many. The permitted length depends on why the row qualifies: at 3.5 s a
    // full-decode continuation is still deleted, while a tail that is merely flushed is kept,
    // although the same flushed words at 1.15 s are deleted.
    const std::vector<Case> cases = {
        {"full_decode_continuation", "We looked at the quarterly numbers and", "full_decode_reconcile",
         "then we saw growth", "full_decode_reconcile", 0.5, 1.15, false, true},
        {"confidence_0_66", "We looked at the quarterly numbers and", "full_decode_reconcile", "then we saw growth",
         "full_decode_reconcile", 0.66, 1.15, false, false},
        {"question", "We looked at the quarterly numbers and", "full_decode_reconcile", "then we saw growth?",
         "full_decode_reconcile", 0.5, 1.15, false, false},
        {"two_words", "We looked at the quarterly numbers and", "full_decode_reconcile", "then growth",
         "full_decode_reconcile", 0.5, 1.15, false, false},
        {"nine_words", "We looked at the quarterly numbers and", "full_decode_reconcile",
         "then we saw growth in every single region there", "full_decode_reconcile", 0.5, 2.75, false, false},
        {"3_5_s_continuation", "We looked at the quarterly numbers and", "full_decode_reconcile",
         "then we saw growth", "full_decode_reconcile", 0.5, 3.5, false, true},
        {"flushed", "We looked at the quarterly numbers and", "full_decode_reconcile", "then we saw growth",
         "final_flush", 0.5, 1.15, false, true},
        {"3_5_s_flushed_only", "We looked at the quarterly numbers and", "full_decode_reconcile",
         "then we saw growth", "final_flush", 0.5, 3.5, false, false},
        // An echo of the finished row's last word, its last word lost.
        {"3_5_s_terminal_suffix_echo", "We looked at the quarterly numbers today.", "span_atomizer_terminal_suffix",
         "today and then we", "span_atomizer_terminal_suffix", 0.5, 3.5, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        const auto p = s.add(words(c.previous, 0.0, c.previous_source));   // ends at 2.05 s
        Tokens tail = words(c.tail, 2.1, c.tail_source);
        // This needs at least two tokens in every tail; the shortest case, "then growth", has
        // exactly two. It is done before the collapse, which works on the finished token list.
        tail[0].token_prob = tail[1].token_prob = 0.5;
        if (c.collapse_last) tail = collapse_last(tail, 1);
        // The end is set apart from the words, so the 3.5 s cases stretch the row without changing
        // the text or the timing of its tokens. The start at 2.1 s leaves a gap of 0.05 s after
        // the previous row.
        const auto l = s.add(tail, {.confidence = c.confidence, .end = 2.1 + c.duration});
        test::LogCapture log(true);
        coalesce_up_to_prefix_carry(db, s.sid);
        EXPECT_EQ(s.exists(l), !c.deleted);
        EXPECT_TRUE(s.exists(p));
        if (c.deleted) {
            EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] deleted unconfirmed stop-tail fragment id={} text=\"{}\"",
                                                 l, c.tail)));
        }
    }
}

Meta last_row_meta(double confidence = 0.5, std::optional<std::string> status = {},
                   std::optional<double> span_confidence = {}) {
    return {.confidence = confidence, .span_status = std::move(status), .span_confidence = span_confidence};
}

// The last row "We looked at the quarterly numbers and then we saw": its weakly decoded tail
// "and then we saw" lost its last three words (route 1).
Tokens collapsed_tail_row() {
    // The first six words end at 3.75 s and the tail follows at 3.8 s, so no pause separates the
    // two parts; what marks the tail is its weak decoding and the lost words.
    Tokens t = words("We looked at the quarterly numbers", 2.0, "live_split") +
               words("and then we saw", 3.8, "live_split", 0.5, 0.05);
    // Three of the tail's four words are collapsed and "and" keeps its own time. The trim still
    // has to take "and" with it, as the expected text ends at "numbers".
    return collapse_last(t, 3);
}

// The two routes have different guards. Route 1 is stopped by a row confidence of 0.7, or by a
// clean status with span confidence 0.8 even when the row confidence is 0.5. Route 2 still trims
// at a row confidence of 0.9.
TEST_F(CoalesceTest, StopTailSuffixTrim) {
    struct Case {
        const char* name;
        Tokens last;
        Meta meta;
        std::string after;   // the last row's text after the run
    };
    // Route 2: a full-decode row whose tail "then we saw growth" is weak and unfinished.
    Tokens full_decode = words("We looked at the quarterly numbers and", 2.0, "full_decode_reconcile") +
                         words("then we saw growth", 4.1, "full_decode_reconcile");
    // Index 7 is "then", the first word after the seven of the opening. One weak word at the start
    // of the tail is enough for this route, and the cut falls just before it.
    full_decode[7].token_prob = 0.5;
    const std::vector<Case> cases = {
        {"collapsed_tail", collapsed_tail_row(), last_row_meta(), "We looked at the quarterly numbers"},
        {"clean_at_0_8", collapsed_tail_row(), last_row_meta(0.5, "clean", 0.8),
         "We looked at the quarterly numbers and then we saw"},
        {"confident_live_row", collapsed_tail_row(), last_row_meta(0.7),
         "We looked at the quarterly numbers and then we saw"},
        {"full_decode_route", full_decode, last_row_meta(0.9), "We looked at the quarterly numbers and"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        // A second working row is needed, since a session with fewer than two is left alone.
        s.add(words("Good morning everyone.", 0.5, "live_split"), settled());
        const auto l = s.add(c.last, c.meta);
        // Read before the run because the trim rewrites the row in place, and the log line has to
        // quote both texts.
        const std::string before = s.text(l);
        test::LogCapture log(true);
        coalesce_final_labeled_spans(db, s.sid);
        EXPECT_EQ(s.text(l), c.after);
        if (c.after != before) {
            EXPECT_EQ(s.source_of(l), "span_atomizer_stop_tail_suffix_trim");
            EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] trimmed unconfirmed stop-tail suffix id={} "
                                                 "before=\"{}\" after=\"{}\"",
                                                 l, before, c.after)));
        }
    }
}

// Times the database cannot hold but a caller's rows may: a NaN start, end or gap never makes a
// row a stop tail, nor a neighbour near enough to supersede it.
TEST_F(CoalesceTest, NaNTimesNeverQualify) {
    namespace pass = speaker_span_atomizer::coalesce;
    struct Case {
        const char* name;
        std::size_t row;   // which working row
        bool start;        // its start, else its end
    };
    // Row 9 lies outside the two stored rows, so "none" changes no time and acts as the control in
    // which the tail does qualify. The other cases each spoil one of the times.
    const std::vector<Case> cases = {{"none", 9, false},          {"tail_start", 1, true}, {"tail_end", 1, false},
                                     {"previous_end", 0, false}};
    auto s = fresh();
    s.add(words("We looked at the quarterly numbers and", 0.0, "full_decode_reconcile"));
    s.add(words("then we saw growth", 2.1, "final_flush"));
    auto stored = db::get_segments(db, s.sid);
    ASSERT_TRUE(stored);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy of the rows, so a NaN does not carry over into the next.
        // The stored session can be shared because no deletion succeeds in this test.
        auto rows = *stored;
        if (c.row < rows.size()) (c.start ? rows[c.row].start_time_seconds : rows[c.row].end_time_seconds) = NAN;
        const bool whole = c.row >= rows.size();
        pass::CoalescePass p(db, s.sid, rows);
        test::LogCapture log(true);
        // With the write made to fail, the phase returns 0 in every case, so the return value
        // cannot tell a refused tail from a failed deletion. The fault can: it is spent once a
        // DELETE is issued and stays pending if the phase decided against one.
        db.inject_fault({.sql_contains = "DELETE"});   // the check is the decision, not the write
        EXPECT_EQ(pass::delete_unconfirmed_stop_tail_fragment(p), 0u);
        EXPECT_EQ(db.fault_pending(), !whole);
        db.clear_fault();
        // The untouched gap is 2.1 - 2.05 = 0.05 s, well inside 6 s, so a false result comes from
        // the NaN. Spoiling the later row's end also makes the pair not near, though that time is
        // not part of the gap.
        EXPECT_EQ(pass::rows_near(rows[0], rows[1], 6.0), whole);
    }
}

// ---- Superseded rows ----

TEST_F(CoalesceTest, FullDecodeSupersededRow) {
    struct Case {
        const char* name;
        Tokens row;
        bool deleted;
    };
    const std::string source = "span_atomizer_leading_completion";
    Tokens gap_span = words("we will ship the new build", 10.0, source);
    // One token from this source is enough to keep the row, even though all six of its words are
    // held by the full-decode row. The changed token is the last one, "build".
    gap_span[5].source = "full_decode_gap_span";
    // The last case has nine of its ten words in the full-decode row and lacks just "morning", so
    // near-complete coverage is not enough. The second shows that even a fully covered row is kept
    // when it has only two words.
    const std::vector<Case> cases = {
        {"covered", words("we will ship the new build", 10.0, source), true},
        {"gap_span_token", gap_span, false},
        {"two_words", words("new build", 10.0, source), false},
        {"last_word_missing", words("so we will ship the new build on friday morning", 10.0, source), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        const auto r = s.add(c.row);
        // The longest row above has ten words and ends at 12.95 s, so starting at 13.1 s keeps
        // every case free of overlap and leaves the words to decide.
        s.add(words("So we will ship the new build on Friday.", 13.1, "full_decode_reconcile"), settled());
        test::LogCapture log(true);
        coalesce_final_labeled_spans(db, s.sid);
        EXPECT_EQ(s.exists(r), !c.deleted);
        if (c.deleted) {
            EXPECT_TRUE(log.contains(fmt::format(
                "[span-coalesce] deleted full-decode-superseded row id={} text=\"we will ship the new build\"", r)));
        }
    }
}

// A live row opening with a weakly decoded one-word sentence, its rest held by the repair row.
TEST_F(CoalesceTest, WeakPrefixLiveRow) {
    struct Case {
        const char* name;
        std::string opening;
        bool deleted;
    };
    // Both openings are decoded at the same probability of 0.4 and the rest of the row is the
    // same, so the length of the opening sentence decides. Four words are too much unmatched
    // speech to discard with the row.
    for (const auto& c : {Case{"weak_one_word_sentence", "Yeah.", true}, Case{"four_word_sentence", "Yeah I think so.", false}}) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        // The longer opening ends at 11.15 s, so the rest can start at 11.5 s in both cases
        // without overlapping it.
        const auto row = s.add(words(c.opening, 10.0, "live_unsplit", 0.4) +
                               words("we will ship the new build", 11.5, "live_unsplit"));
        s.add(words("We will ship the new build on Friday.", 13.5, "span_atomizer_leading_completion"), settled());
        test::LogCapture log(true);
        coalesce_final_labeled_spans(db, s.sid);
        EXPECT_EQ(s.exists(row), !c.deleted);
        if (c.deleted) {
            EXPECT_EQ(log.lines_starting("[span-coalesce] deleted weak-prefix live row").size(), 1u);
        }
    }
}

// "um so the plan is to ship it", its last three words lost, under two repair rows.
TEST_F(CoalesceTest, TemporalBridgeSupersededRow) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> repairs;
        bool deleted;
    };
    // The row runs from 10.0 to 14.0 s. With two repair rows the seam between them may be 0.2 s
    // wide but not 0.4 s. A single repair row over the whole stretch does not count, although it
    // leaves no hole at all.
    const std::vector<Case> cases = {
        {"covered_by_two", {{9.5, 12.0}, {12.2, 14.5}}, true},
        {"covered_by_one", {{9.5, 14.5}}, false},
        {"hole_of_0_4_s", {{9.5, 12.0}, {12.4, 14.5}}, false},
    };
    // Neither text shares a word with the row under test, so the word-based phases have nothing to
    // match and time coverage decides. There are two texts, so a case may list at most two
    // repairs.
    const char* const texts[] = {"Quarterly revenue grew strongly.", "Hiring continues next month."};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        const auto b = s.add(collapse_last(words("um so the plan is to ship it", 10.0), 3),
                             {.confidence = 0.3, .end = 14.0});
        for (std::size_t i = 0; i < c.repairs.size(); ++i) {
            Meta m = settled();
            // The row bounds are set explicitly because coverage is judged on them here; the four
            // words inside end well before the row does.
            m.start = c.repairs[i].first, m.end = c.repairs[i].second;
            s.add(words(texts[i], c.repairs[i].first + 0.1, "span_atomizer_leading_completion"), m);
        }
        test::LogCapture log(true);
        coalesce_final_labeled_spans(db, s.sid);
        EXPECT_EQ(s.exists(b), !c.deleted);
        if (c.deleted) {
            EXPECT_EQ(log.lines_starting("[span-coalesce] deleted temporal bridge superseded row").size(), 1u);
        }
    }
}

// ---- Live replay ----

// Two live rows, then two more replaying the last 12 words of the first two.
TEST_F(CoalesceTest, LiveReplayWindow) {
    struct Case {
        const char* name;
        Meta meta;
        std::string last_word;
        bool deleted;
    };
    // The settled case clears the status and span confidence and lowers the confidence to 0.5, so
    // what remains of the settled mark has to protect the rows without them. Changing "spring" to
    // "summer" leaves 11 of 12 words matching, about 0.917, which is below the required coverage.
    const std::vector<Case> cases = {
        {"pending", {}, "spring", true},
        {"settled", [] {
             Meta m = settled();
             m.span_status.reset(), m.span_confidence.reset(), m.confidence = 0.5;
             return m;
         }(),
         "spring", false},
        {"coverage_0_91", {}, "summer", false},   // 11 of 12 words
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        // The replayed run is "meeting" from this row plus all eleven words of the next, so the
        // match has to cross the boundary between the owners. The duplicates have five and seven
        // words, each short of the eight that a lone replaying row needs in LiveReplayRow, so they
        // have to be judged together.
        const auto o1 = s.add(words("we should look at the quarterly numbers before the board meeting", 0.0), c.meta);
        const auto o2 = s.add(words("because the board wants a clear answer on hiring this spring", 3.5), c.meta);
        const auto d1 = s.add(words("meeting because the board wants", 7.0), c.meta);
        const auto d2 = s.add(words("a clear answer on hiring this " + c.last_word, 8.7), c.meta);
        test::LogCapture log(true);
        EXPECT_EQ(coalesce_up_to_prefix_carry(db, s.sid), c.deleted ? 2u : 0u);
        EXPECT_EQ(s.exists(d1), !c.deleted);
        EXPECT_EQ(s.exists(d2), !c.deleted);
        EXPECT_TRUE(s.exists(o1) && s.exists(o2));
        if (c.deleted) {
            EXPECT_TRUE(log.contains(fmt::format(
                "[span-coalesce] deleted live replay window duplicate_ids=[{}, {}] owner_ids=[{}, {}] "
                "text=\"meeting because the board wants a clear answer on hiring this spring\"",
                d1, d2, o1, o2)));
        }
    }
}

// Two weak live rows replaying the end of one earlier row, past its first five words.
TEST_F(CoalesceTest, LiveReplayWindowAgainstOneRow) {
    struct Case {
        const char* name;
        double confidence;
        bool deleted;
    };
    // Here row confidence decides: the words match in full in both cases, but rows at 0.75 are
    // kept.
    for (const auto& c : {Case{"weak_rows", 0.5, true}, Case{"confident_rows", 0.75, false}}) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        // Fifteen words: five of opening, then the five that each duplicate repeats. The run
        // therefore starts at the sixth word, just past the protected opening.
        const auto owner = s.add(
            words("so we all said that the quarterly numbers look strong and the board seems happy", 0.0, "live_split"));
        const auto d1 = s.add(words("the quarterly numbers look strong", 4.7, "live_split"), {.confidence = c.confidence});
        const auto d2 = s.add(words("and the board seems happy", 6.2, "live_split"), {.confidence = c.confidence});
        test::LogCapture log(true);
        EXPECT_EQ(coalesce_up_to_prefix_carry(db, s.sid), c.deleted ? 2u : 0u);
        // For the deleted case this requires both rows to be gone. For the kept case it would
        // accept one survivor, and the count of 0 above rules that out.
        EXPECT_EQ(s.exists(d1) || s.exists(d2), !c.deleted);
        if (c.deleted) {
            EXPECT_TRUE(log.contains(fmt::format(
                "[span-coalesce] deleted live replay window duplicate_ids=[{}, {}] owner_ids=[{}] "
                "text=\"the quarterly numbers look strong and the board seems happy\"",
                d1, d2, owner)));
        }
    }
}

// A duplicate that cannot be deleted does not keep the others: the change counts the rows gone.
TEST_F(CoalesceTest, LiveReplayDeletionFailureTriesTheNext) {
    auto s = fresh();
    const auto o1 = s.add(words("we should look at the quarterly numbers before the board meeting", 0.0));
    const auto o2 = s.add(words("because the board wants a clear answer on hiring this spring", 3.5));
    const auto d1 = s.add(words("meeting because the board wants", 7.0));
    const auto d2 = s.add(words("a clear answer on hiring this spring", 8.7));
    test::LogCapture log(true);
    // The first duplicate's token deletion takes the fault, so the second goes through. The first
    // then stays for the rest of the run: its five words are too few to be found as a replay on
    // their own.
    db.inject_fault({.sql_contains = "DELETE FROM segment_tokens"});
    EXPECT_EQ(coalesce_up_to_prefix_carry(db, s.sid), 1u);
    EXPECT_TRUE(s.exists(d1));
    EXPECT_FALSE(s.exists(d2));
    EXPECT_TRUE(log.contains(
        fmt::format("[span-coalesce] failed deleting live replay duplicate id={}: disk I/O error", d1)));
    // The window line names the duplicates that were found, including the one whose deletion
    // failed; the returned count and the failure line tell what really went.
    EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] deleted live replay window duplicate_ids=[{}, {}] "
                                         "owner_ids=[{}, {}] text=\"meeting because the board wants a clear answer "
                                         "on hiring this spring\"",
                                         d1, d2, o1, o2)));
}

// One live row replaying the end of the row before it.
TEST_F(CoalesceTest, LiveReplayRow) {
    struct Case {
        const char* name;
        std::string opening;   // the owner's words before the replayed run
        std::size_t replayed;  // words of the run the row repeats
        bool deleted;
    };
    // The run has to begin after the owner's fifth word: a five-word opening puts it at the sixth,
    // while dropping "all" puts it at the fifth and keeps the row. Eight repeated words are enough
    // and seven are not.
    const std::vector<Case> cases = {
        {"run_past_five_words", "so we all said that", 10, true},
        {"run_in_first_five_words", "so we said that", 10, false},
        {"eight_words", "so we all said that", 8, true},
        {"seven_words", "so we all said that", 7, false},
    };
    const std::vector<std::string> run = {"the", "quarterly", "numbers", "look", "strong",
                                          "and", "the",       "board",   "seems", "happy"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        std::string owner_text = c.opening, replay_text;
        // Owner and replay are cut to the same length so that the replay still reaches the owner's
        // last word. Shortening the replay alone would test a different condition from the word
        // count.
        for (std::size_t i = 0; i < c.replayed; ++i) {   // the owner ends with the replayed run
            owner_text += " " + run[i];
            replay_text += (i ? " " : "") + run[i];
        }
        const auto owner = s.add(words(owner_text, 0.0, "live_split"));
        const auto row = s.add(words(replay_text, 5.0));
        test::LogCapture log(true);
        EXPECT_EQ(coalesce_up_to_prefix_carry(db, s.sid), c.deleted ? 1u : 0u);
        EXPECT_EQ(s.exists(row), !c.deleted);
        if (c.deleted) {
            EXPECT_TRUE(log.contains(fmt::format(
                "[span-coalesce] deleted live replay window duplicate_ids=[{}] owner_ids=[{}] text=\"{}\"", row, owner,
                replay_text)));
        }
    }
}

// ---- Visible prefix carry ----

// The repair row "We will ship the new build on Friday." starts 0.05 s after the live row's
// opening.
std::int64_t add_carry_owner(Session& s) {
    return s.add(words("We will ship the new build on Friday.", 10.6, "span_atomizer_leading_completion"), settled());
}

TEST_F(CoalesceTest, VisiblePrefixCarry) {
    struct Case {
        const char* name;
        std::string opening, rest;
        std::string owner_after;   // empty: nothing carried
    };
    // An opening that ends a sentence stands by itself and is not carried. Two words that the
    // owner already starts with are not added again, so "we will" leaves its text as it was; a
    // single repeated word is not recognised, which gives "so we We will". That last case also
    // shows that the live row's later words need not match: "one today" goes with the row.
    const std::vector<Case> cases = {
        {"carried", "so basically", "we will ship the new build",
         "so basically We will ship the new build on Friday."},
        {"opening_ends_a_sentence", "so basically.", "we will ship the new build", ""},
        {"two_repeated_words_once", "we will", "we will ship the new build", "We will ship the new build on Friday."},
        {"one_repeated_word_twice", "so we", "we will ship the new one today",
         "so we We will ship the new build on Friday."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        // The opening's two words end at 10.55 s and the rest starts at 10.6 s, the same moment as
        // the owner's first word, so the shared words line up in time as well as in text.
        const auto v = s.add(words(c.opening, 10.0, "live_split") + words(c.rest, 10.6, "live_split"));
        const auto owner = add_carry_owner(s);
        test::LogCapture log(true);
        coalesce_final_labeled_spans(db, s.sid);
        // Here the live row must survive the later phases too, since this test runs all of them.
        if (c.owner_after.empty()) {
            EXPECT_TRUE(s.exists(v));
            EXPECT_EQ(s.text(owner), "We will ship the new build on Friday.");
            continue;
        }
        EXPECT_FALSE(s.exists(v));
        EXPECT_EQ(s.text(owner), c.owner_after);
        // The source is rewritten even when the repeated opening adds no words to the owner, so it
        // marks that a carry took place, not that the text grew.
        EXPECT_EQ(s.source_of(owner), "span_atomizer_visible_prefix_carry");
        // The owner now starts with what it holds of the live row's opening.
        EXPECT_EQ(s.times(owner).first, c.owner_after.starts_with("We") ? 10.6 : 10.0);
        // The logged prefix is the live row's opening as spoken, including "we will" when none of
        // it is added to the owner.
        EXPECT_TRUE(log.contains(fmt::format("[span-coalesce] carried visible prefix candidate_id={} owner_id={} "
                                             "prefix=\"{}\" owner=\"{}\"",
                                             v, owner, c.opening, c.owner_after)));
    }
}

// ---- An edit whose write fails ----

TEST(CoalesceFaults, StopTailTrimIsWholeOrNothing) {
    // The trim rewrites one row and should leave its neighbour alone, and both ids are handed
    // over. The eight-phase run keeps later merges and trims from adding edits of their own.
    expect_whole_edits(
        [](Session& s) {
            const auto p = s.add(words("Good morning everyone.", 0.5, "live_split"), settled());
            return std::pair{p, s.add(collapsed_tail_row(), last_row_meta())};
        },
        "trim", coalesce_up_to_prefix_carry);
}

TEST(CoalesceFaults, PrefixCarryIsWholeOrNothing) {
    expect_whole_edits(
        [](Session& s) {
            // A carry touches two rows: the owner gains the opening and the live row is deleted.
            // If one half were kept without the other, the opening would be stored twice or lost,
            // so both ids are returned.
            const auto v = s.add(words("so basically", 10.0, "live_split") +
                                 words("we will ship the new build", 10.6, "live_split"));
            return std::pair{v, add_carry_owner(s)};
        },
        "carry", coalesce_up_to_prefix_carry);
}

}  // namespace speaker_span_atomizer_coalesce_test
}  // namespace qv::diarization
