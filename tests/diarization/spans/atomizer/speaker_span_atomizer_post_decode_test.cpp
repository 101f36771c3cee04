// The post-decode repairs on a real SQLite file: the splice driver's cycles, the edge, late-gap
// and repeated-prefix passes, readable terminal splits and short continuation merges; failed
// reads, a refused split, and that a failed prefix trim leaves the row whole.
#include "diarization/spans/atomizer/speaker_span_atomizer_post_decode.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/span_rows.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcription/segment_rows.h"

namespace qv::diarization {
namespace {

using namespace speaker_span_atomizer;
using span_test::Rows;
using span_test::tok;
using span_test::TokenTiming;
using Tokens = std::vector<TokenTiming>;
using span_test::words;

// Needs at least one token, since back() on an empty vector is undefined. Tests add a gap to this
// value to place the next row, so gaps hold whatever length the words have.
double end_of(const Tokens& t) { return t.back().end; }
// The first list comes in by value, so the caller's copy stays as it was. Times are not shifted:
// the second list must already be timed to follow the first.
Tokens join(Tokens a, const Tokens& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rewrites a row's tokens with the same words and times but another source tag, for passes that
// decide by that tag. ASSERT_TRUE needs a void function and leaves only this helper, so a failed
// write is reported while the calling test runs on.
void set_source(db::Database& db, std::string_view sid, std::int64_t id, const Tokens& tokens,
                std::string_view source) {
    ASSERT_TRUE(db::replace_segment_tokens(db, sid, id, transcription::to_decoded_tokens(tokens), source));
}

// Member order matters: the database opens inside the temporary folder and is destroyed before it,
// and the row helper refers to the database. That helper is built before SetUp creates session
// "s", so rows may be added only from the test body on.
struct PostDecodeTest : ::testing::Test {
    test::TempDir dir{"span-post-decode"};
    db::Database db = test::open_db(dir.path());
    Rows rows{db, "s"};
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }

    // Counts the seeded sessions of one test, which gives "case1", "case2" and so on. Cases share
    // one database, so a repeated name would mix the rows of two cases.
    int sessions = 0;
    // Rows of a session of their own: (tokens, speaker).
    struct Seeded {
        std::string sid;
        std::vector<std::int64_t> ids;
    };
    // Adds the rows in list order, so ids[0] belongs to the first pair and ids[1] to the second.
    // The prepare callbacks rely on that to pick their row.
    Seeded seed(const std::vector<std::pair<Tokens, int>>& list) {
        Seeded s{fmt::format("case{}", ++sessions), {}};
        EXPECT_TRUE(db::create_session(db, s.sid, "Meeting"));
        Rows r{db, s.sid};
        for (const auto& [t, speaker] : list) s.ids.push_back(r.add(t, speaker));
        return s;
    }
    // The texts of the session's rows in time order, joined by " | ".
    std::string texts(std::string_view sid) {
        auto all = db::get_segments(db, sid);
        EXPECT_TRUE(all);
        std::string out;
        // A failed read yields an empty list here, so the failure is reported by the check above
        // and the loop simply does nothing.
        for (const auto& r : all.value_or(std::vector<db::TranscriptSegment>{}))
            out += (out.empty() ? "" : " | ") + r.text;
        return out;
    }
    // Runs the pass on a fresh session of the rows; the texts after it, or "unchanged".
    std::string after(std::size_t (*pass)(db::Database&, std::string_view),
                      const std::vector<std::pair<Tokens, int>>& list,
                      const std::function<void(const Seeded&)>& prepare = nullptr) {
        auto s = seed(list);
        if (prepare) prepare(s);
        const std::string before = texts(s.sid);
        test::LogCapture log(true);
        const std::size_t n = pass(db, s.sid);
        const std::string now = texts(s.sid);
        // A zero count must go with untouched text, and a mismatch gets a string that no case
        // expects. A nonzero count without any change returns the plain row text, which fails a
        // case that expects "unchanged".
        if (n == 0) return now == before ? "unchanged" : "changed without a count";
        return now;
    }
};

// ---- Edge and late-gap suffixes ----

TEST_F(PostDecodeTest, EdgeFragmentMovesOnlyOntoACapitalisedNextRowOfTheSameSpeaker) {
    // The sentence has no full stop and trails off in "so", the fragment that should join the next
    // row.
    const Tokens current = words({" We", " fixed", " the", " bug", " so"}, 1.0);
    // Starts 0.1 s after the current row ends. The late case below uses the same words at 0.4 s,
    // so only the gap can explain its different result.
    const Tokens next = words({" Now", " we", " ship", "."}, end_of(current) + 0.1);
    struct Case {
        std::string_view name;
        Tokens next;
        int next_speaker;
        std::string_view result;
    };
    // Each refusal changes one thing from the moved case: the capital letter, the speaker or the
    // gap. Speaker -1 is still pending and so does not conflict with speaker 1, while a known
    // speaker 2 does.
    const Case cases[] = {
        {"moved", next, 1, "We fixed the bug | so Now we ship."},
        {"pending speaker", next, -1, "We fixed the bug | so Now we ship."},
        {"lower-case next row", words({" now", " we", " ship", "."}, end_of(current) + 0.1), 1, "unchanged"},
        {"other known speaker", next, 2, "unchanged"},
        {"next row too late", words({" Now", " we", " ship", "."}, end_of(current) + 0.4), 1, "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after(repair_edge_suffix_fragments, {{current, 1}, {c.next, c.next_speaker}}), c.result);
    }
}

TEST_F(PostDecodeTest, LateGapPhraseMovesUnlessItEndsASentence) {
    const Tokens kept = words({" We", " will", " review", " the", " budget", " today", "."}, 1.0);
    // Builds a finished sentence, a pause, the given tail in the same row, and then a lower-case
    // row by the same speaker. Only the tail differs between the three checks.
    auto pair = [&](std::initializer_list<std::string_view> tail) {
        // The tail starts 2.2 s after the full stop, which makes the gap inside the row. The next
        // row follows the tail by just 0.3 s, so the tail lies much closer to it than to its own
        // sentence.
        const Tokens suffix = words(tail, end_of(kept) + 2.2);
        return std::vector<std::pair<Tokens, int>>{
            {join(kept, suffix), 1}, {words({" for", " next", " week", " too", "."}, end_of(suffix) + 0.3), 1}};
    };
    // All three words after the pause leave together, and the finished sentence keeps its full
    // stop.
    EXPECT_EQ(after(repair_late_gap_suffix_fragments, pair({" and", " the", " plan"})),
              "We will review the budget today. | and the plan for next week too.");
    // The same three words with a full stop form a sentence of their own, so they stay although
    // the gaps are the same.
    EXPECT_EQ(after(repair_late_gap_suffix_fragments, pair({" and", " the", " plan", "."})), "unchanged");
    EXPECT_EQ(after(repair_late_gap_suffix_fragments, pair({" and"})), "unchanged");   // one word
}

// ---- Repeated prefix ----

TEST_F(PostDecodeTest, RepeatedPrefixCases) {
    // The source is part of each case because the same words may be trimmed under one tag and left
    // alone under another.
    struct Case {
        std::string_view name;
        Tokens tokens;
        std::string_view source;
        std::string_view result;
    };
    // One copy of "so the" per cycle: each copy lasts 1.9 s, so two never fit in a prefix.
    Tokens slow;
    // The list's size serves as the clock: token i runs from i to i + 0.9 s. One copy of two words
    // spans 0 to 1.9 s, and two copies would span 0 to 3.9 s.
    for (int i = 0; i < 6; ++i)
        for (std::string_view w : {" so", " the"}) slow.push_back(tok(std::string(w), slow.size() * 1.0, slow.size() * 1.0 + 0.9));
    // Goes on from the twelve tokens already there, so "budget" starts at 12.0 s and the timing
    // has no break where the copies end.
    for (std::string_view w : {" budget", " is", " fine", "."})
        slow.push_back(tok(std::string(w), slow.size() * 1.0, slow.size() * 1.0 + 0.9));
    // The first two cases hold identical tokens, so the tag alone makes the difference:
    // "live_split" keeps a row from being trimmed. In the last case six copies lose one per cycle,
    // and after four cycles two remain.
    const Case cases[] = {
        {"trimmed", span_test::run({" so", " the", " so", " the", " budget", " is", " fine", "."}), "full_decode_reconcile",
         "so the budget is fine."},
        {"live tokens", span_test::run({" so", " the", " so", " the", " budget", " is", " fine", "."}), "live_split",
         "unchanged"},
        {"one word", span_test::run({" budget", " budget", " is", " fine", "."}), "full_decode_gap_span", "unchanged"},
        // Nested copies: a second cycle trims the copy the first one left.
        {"second cycle", span_test::run({" so", " the", " so", " the", " so", " the", " budget", " is", " fine", "."}),
         "span_atomizer_split", "so the budget is fine."},
        // Four cycles, four copies; the fifth never runs.
        {"four cycles", slow, "span_atomizer_split", "so the so the budget is fine."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view source = c.source;
        // Goes through the driver that repeats the passes, not through the prefix pass alone, as
        // the cases with several cycles need. The tag must be set in the prepare step because the
        // row is added without the case's source.
        EXPECT_EQ(after(repair_post_full_decode_boundary_splices, {{c.tokens, 1}},
                        [&](const Seeded& s) { set_source(db, s.sid, s.ids[0], c.tokens, source); }),
                  c.result);
    }
}

TEST_F(PostDecodeTest, LongestRepeatedOpeningGoesWithItsEvidence) {
    // Four copies of "we can" offer two repeated openings, one of two words and one of four.
    // Taking the four-word one leaves two copies, while the shorter one would leave three.
    const Tokens t = span_test::run({" we", " can", " we", " can", " we", " can", " we", " can", " go", " home", "."});
    const auto id = rows.add(t);
    set_source(db, "s", id, t, "full_decode_gap_span");
    test::LogCapture log(true);
    // Calls the pass directly, so this is one trim of one row. The driver could run again and take
    // off the copy that the next check expects to find.
    EXPECT_EQ(repair_repeated_prefix_fragments(db, "s"), 1u);
    const auto row = rows.row(id);
    EXPECT_EQ(row.text, "we can we can go home.");
    // The evidence records what was removed, not what was kept. Four tokens and four words agree
    // here because the trimmed part has no punctuation.
    EXPECT_EQ(row.span_evidence_json,
              fmt::format("{{\"segment_id\":{},\"source\":\"span_atomizer_repeated_prefix\",\"trimmed_preview\":\"we "
                          "can we can\",\"trimmed_tokens\":4,\"trimmed_words\":4}}",
                          id));
    // A trimmed row does not count as settled: it is marked disputed, with a boundary source and a
    // confidence of its own.
    EXPECT_EQ(row.span_boundary_source, "TokenOverlap");
    EXPECT_EQ(row.span_status, "disputed");
    EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.73f);
    // Kept tokens are stored again under the repair's tag but keep their times. With words 0.3 s
    // apart, the fifth one, now first, still starts at 4 x 0.3 = 1.2 s.
    EXPECT_NE(rows.words(id).find(" we@1.2@span_atomizer_repeated_prefix"), std::string::npos) << rows.words(id);
    EXPECT_TRUE(log.contains("[span-atomize] trimmed repeated row prefix id=" + std::to_string(id) +
                             " text=\"we can we can\""));
}

TEST(RepeatedPrefixFaults, TextAndTokensChangeTogether) {
    test::TempDir root{"span-prefix-faults"};
    const Tokens t = span_test::run({" so", " the", " so", " the", " budget", " is", " fine", "."});
    // The current row ends at 7 x 0.3 + 0.25 = 2.35 s and the next starts at 5.0 s, well clear of
    // it. The prepare step gives the current row a full-decode tag, since a live tag would stop
    // the trim.
    const span_test::FaultPair pair{
        .current = t,
        .next = words({" Next", " one", "."}, 5.0),
        .prepare = [&](db::Database& db, std::int64_t current, std::int64_t) { set_source(db, "s", current, t, "full_decode_reconcile"); }};
    // Success means a count of exactly one, so a trim whose write failed must not be counted.
    auto edit = [](db::Database& database, std::int64_t, std::int64_t) {
        return repair_repeated_prefix_fragments(database, "s") == 1;
    };
    // The lower bound makes sure that several separate writes were put to the test. With a count
    // of zero the check would prove nothing about text and tokens staying together.
    EXPECT_GE(span_test::fail_each_write(root.path(), pair, edit, "[span-atomize] repeated-prefix failed"), 3);
}

// ---- Readable terminal splits ----

TEST_F(PostDecodeTest, ReadableSplitCases) {
    struct Case {
        std::string_view name;
        Tokens tokens;
        std::string_view result;
    };
    // With words 0.3 s apart, the 13 tokens of the first case last 12 x 0.3 + 0.25 = 3.85 s and
    // hold 11 words. Adding "very" gives 4.15 s and 12 words, enough for a split. The five-word
    // case is spread out to 6.45 s, so its length in time cannot be what stops it. A finished tail
    // stays with the second sentence and gets no row of its own.
    const Case cases[] = {
        {"3.9 s, 11 words",
         span_test::run({" We", " shipped", " the", " new", " build", ".", " Testing", " starts", " early", " on", " Monday",
                         " morning", "."}),
         "unchanged"},
        {"12 words",
         span_test::run({" We", " shipped", " the", " new", " build", ".", " Testing", " starts", " very", " early", " on",
                         " Monday", " morning", "."}),
         "We shipped the new build. | Testing starts very early on Monday morning."},
        {"glued after the period",
         span_test::run({" We", " shipped", " the", " new", " build", ".", "Testing", " starts", " very", " early", " on",
                         " Monday", " morning", "."}),
         "unchanged"},
        {"second sentence of 5 words",
         span_test::run({" We", " shipped", " the", " new", " build", " today", ".", " Testing", " starts", " on",
                         " Monday", " morning", "."},
                        0.0, 0.5, 0.45),
         "unchanged"},
        {"unfinished 3-word tail",
         span_test::run({" We", " shipped", " the", " new", " build", ".", " Testing", " starts", " early", " on", " Monday",
                         " morning", ".", " and", " then", " we"}),
         "unchanged"},
        {"finished tail",
         span_test::run({" We", " shipped", " the", " new", " build", ".", " Testing", " starts", " early", " on", " Monday",
                         " morning", ".", " and", " then", " we", " rest", "."}),
         "We shipped the new build. | Testing starts early on Monday morning. and then we rest."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after(split_post_full_decode_readable_terminal_spans, {{c.tokens, 1}}), c.result);
    }
}

TEST_F(PostDecodeTest, ChildrenKeepTheSpeakerAndSixSplitsEndACall) {
    const Tokens two = span_test::run({" We", " shipped", " the", " new", " build", ".", " Testing", " starts", " very",
                                       " early", " on", " Monday", " morning", "."});
    std::vector<std::int64_t> ids;
    // One row more than a call will split, so the limit shows as a row left over.
    for (int i = 0; i < 7; ++i) {
        Tokens t = two;
        // Moves start and end together by 10 s per row. A row lasts 4.15 s, so the rows never
        // overlap and their time order is plain.
        for (auto& x : t) x.start += 10.0 * i, x.end += 10.0 * i;
        ids.push_back(rows.add(t, 3));
    }
    test::LogCapture log(true);
    EXPECT_EQ(split_post_full_decode_readable_terminal_spans(db, "s"), 6u);
    EXPECT_TRUE(log.contains("[span-atomize.post-decode] readable terminal split 6 row(s) session=s"));
    // The split point is a token index, not a word count: five words and the full stop take 0 to
    // 5, so "Testing" is token 6.
    EXPECT_TRUE(log.contains(fmt::format("[span-atomize.post-decode] readable terminal split row_id={} seq=1 points=[6]", ids[0])));
    auto all = db::get_segments(db, "s");
    ASSERT_TRUE(all);
    // Six rows became two each and the seventh stayed whole: 6 x 2 + 1 = 13.
    ASSERT_EQ(all->size(), 13u);
    for (const auto& r : *all) {
        // The stored label; the row shows "(pending)" while its identity is refined.
        EXPECT_EQ(test::text_of(db, fmt::format("SELECT speaker FROM segments WHERE id = {}", r.id)), "Speaker");
        EXPECT_EQ(r.speaker_index, 3);
    }
    // Rows come back in time order, so index 1 is the second half of the first row.
    EXPECT_EQ((*all)[1].text, "Testing starts very early on Monday morning.");
    // The new child carries the same sequence number that the log line gives for its parent, so
    // that number alone does not tell the two halves apart.
    EXPECT_EQ((*all)[1].sequence_number, 1);
    // Seven words and the full stop: all eight tokens of the child are stored under the split's
    // own tag.
    EXPECT_EQ(test::int_of(db, fmt::format("SELECT count(*) FROM segment_tokens WHERE segment_id = {} AND source = "
                                           "'span_atomizer_readable_terminal'",
                                           (*all)[1].id)),
              8);
    EXPECT_EQ(rows.text(ids[6]), "We shipped the new build. Testing starts very early on Monday morning.");
    // The second call takes up the row the limit left over. A count of exactly one also shows that
    // the twelve children are not split again.
    EXPECT_EQ(split_post_full_decode_readable_terminal_spans(db, "s"), 1u);
}

// A token that runs back in time makes the splitter refuse the cut: the row stays.
TEST_F(PostDecodeTest, SplitterRefusalIsLoggedAndLeavesTheRow) {
    Tokens t = span_test::run({" We", " shipped", " the", " new", " build", ".", " Testing", " starts", " very", " early",
                               " on", " Monday", " morning", "."},
                              2.0);
    // The row starts at 2.0 s and token 6 would start at 3.8 s. Moved to 1.0 s, the second half
    // would begin before the first. The words still qualify for a split, so the refusal comes from
    // the times.
    t[6].start = 1.0;   // before the row's first token
    t[5].end = 1.0;
    const auto id = rows.add(t);
    const std::string before = rows.words(id);
    test::LogCapture log(true);
    EXPECT_EQ(split_post_full_decode_readable_terminal_spans(db, "s"), 0u);
    EXPECT_EQ(rows.words(id), before);
    // Matches only the fixed start of the line, so the wording of the reason may change without
    // breaking the test.
    const auto lines = log.lines_starting(
        fmt::format("[span-atomize.post-decode] readable split rejected row_id={} seq=1 points=[6]: ", id));
    // Exactly one line: the refused row is tried once and not again within the same call.
    EXPECT_EQ(lines.size(), 1u);
}

// ---- Short continuations ----

TEST_F(PostDecodeTest, ContinuationCases) {
    // No punctuation at the end, so the sentence is open and the next row can finish it 0.2 s
    // later.
    const Tokens current = words({" We", " should", " move"}, 1.0);
    const Tokens next = words({" the", " meeting", " to", " Friday", "."}, end_of(current) + 0.2);
    struct Case {
        std::string_view name;
        Tokens current, next;
        int next_speaker = 1;
        std::string_view update;   // SQL run on the next row (its id is {})
        std::string_view result;
    };
    // The two "maybe" cases hold the same words and differ only in the SQL: low confidence
    // together with a pending identity blocks a merge into an unfinished sentence. In the last
    // case the next row alone lasts 4 x 1.8 + 0.22 = 7.42 s, and the gap and the first row come on
    // top.
    const Case cases[] = {
        {"merged", current, next, 1, "", "We should move the meeting to Friday."},
        {"question", words({" Ready", "?", " so", " we"}, 1.0), next, 1, "", "unchanged"},
        {"other known speaker", current, next, 2, "", "unchanged"},
        {"short opening sentence", current,
         words({" yes", ".", " the", " plan", " is", " good", "."}, end_of(current) + 0.2), 1, "", "unchanged"},
        {"weak pending last row", current, words({" the", " meeting", " to", " maybe"}, end_of(current) + 0.2), 1,
         "UPDATE segments SET confidence = 0.5, speaker_identity_status = 'pending_identity' WHERE id = {}",
         "unchanged"},
        {"confident last row", current, words({" the", " meeting", " to", " maybe"}, end_of(current) + 0.2), 1, "",
         "We should move the meeting to maybe"},
        {"over 8 s", current, span_test::run({" the", " meeting", " to", " Friday", "."}, end_of(current) + 0.2, 1.8, 0.22),
         1, "", "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view update = c.update;
        EXPECT_EQ(after(coalesce_post_full_decode_short_continuations, {{c.current, 1}, {c.next, c.next_speaker}},
                        [&](const Seeded& s) {
                            // Only one case changes its row after seeding. The statement is chosen
                            // at run time, so fmt::runtime is needed in place of a format string
                            // checked at compile time.
                            if (!update.empty()) {
                                ASSERT_TRUE(db.execute_batch(fmt::format(fmt::runtime(update), s.ids[1])));
                            }
                        }),
                  c.result);
    }
}

TEST_F(PostDecodeTest, FiveContinuationsMergeFourTimesPerCall) {
    double at = 1.0;
    // Captures the clock by reference: each call starts 0.3 s after the previous row ended, so the
    // calls must be made in spoken order.
    auto next_word = [&](std::initializer_list<std::string_view> w) {
        Tokens t = words(w, at);
        at = end_of(t) + 0.3;
        return t;
    };
    rows.add(next_word({" we", " can"}));
    // Each word becomes a row of its own, which makes six rows with the opening one and five
    // possible merges.
    for (std::string_view w : {" go", " there", " and", " come", " back"}) rows.add(next_word({w}));
    test::LogCapture log(true);
    // The first row keeps growing within one call, taking in "go", "there", "and" and "come"
    // before the limit leaves "back" alone.
    EXPECT_EQ(coalesce_post_full_decode_short_continuations(db, "s"), 4u);
    EXPECT_TRUE(log.contains("[span-atomize.post-decode] coalesced 4 short continuation row(s) session=s"));
    EXPECT_EQ(texts("s"), "we can go there and come | back");
    // The limit belongs to a call and is not remembered, so a second call finishes the chain.
    EXPECT_EQ(coalesce_post_full_decode_short_continuations(db, "s"), 1u);
    EXPECT_EQ(texts("s"), "we can go there and come back");
}

// ---- Bad input ----

TEST_F(PostDecodeTest, FailedRowFetchIsLoggedAndCountsNothing) {
    rows.add(words({" We", " fixed", " the", " bug", " so"}, 1.0));
    rows.add(words({" Now", " we", " ship", "."}, 2.3));
    // The five passes share one signature, so a plain function pointer lets the same loop drive
    // them all.
    struct PassCase {
        std::size_t (*pass)(db::Database&, std::string_view);
        std::string_view line;
    };
    const PassCase passes[] = {
        {repair_edge_suffix_fragments, "[span-atomize] edge suffix repair skipped; segment fetch failed: disk I/O error"},
        {repair_late_gap_suffix_fragments,
         "[span-atomize] late-gap suffix repair skipped; segment fetch failed: disk I/O error"},
        {repair_repeated_prefix_fragments,
         "[span-atomize] repeated-prefix repair skipped; segment fetch failed: disk I/O error"},
        {split_post_full_decode_readable_terminal_spans,
         "[span-atomize.post-decode] readable split skipped; segment fetch failed: disk I/O error"},
        {coalesce_post_full_decode_short_continuations,
         "[span-atomize.post-decode] short continuation skipped; segment fetch failed: disk I/O error"},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.line);
        // A fresh capture for each pass, so a line logged by an earlier one cannot satisfy the
        // check.
        test::LogCapture log(true);
        // Matches the text of the SQL, so the row read itself fails and the pass has no rows to
        // work on.
        db.inject_fault({.sql_contains = "FROM segments"});
        EXPECT_EQ(p.pass(db, "s"), 0u);
        EXPECT_TRUE(log.contains(p.line));
        // Removes the fault before the next pass sets its own, in case it has not been used up.
        db.clear_fault();
    }
}

}  // namespace
}  // namespace qv::diarization
