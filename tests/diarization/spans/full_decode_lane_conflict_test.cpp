// Full-decode lane conflicts on a real SQLite file: the search's rules and their guards, the
// repair loop with its cap, failures and evidence, the shifted-projection marking of gap spans;
// and the word rule, the coverage test and the bit-parallel window test against plain LCS.
#include "diarization/spans/full_decode_lane_conflict.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/code_points.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "span_rows.h"
#include "span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"
#include "transcription/segment_rows.h"

namespace qv::diarization {
namespace {

using namespace full_decode_lane_conflict;
using span_test::Rows;
using span_test::run;
using span_test::TokenTiming;
using Tokens = std::vector<TokenTiming>;

// Stores rows with chosen times, token sources, confidence and span status, then checks which row
// a full decode displaces. The fixture's `add` writes the row, and `next` turns the search's
// answer into a short string, so that a test can follow one decision as a single setting changes.
// The repair tests run the same search in a loop that also writes, with injected failures to check
// what is left behind. The last tests mark gap spans with the live rows they absorb. Session "s"
// must exist before a row is added.
constexpr std::string_view kFull = "full_decode_reconcile";
// A single token of this source can make a row a live claim, which is not trimmed; absorption is
// stricter, and one token of another source among eight keeps the row out.
constexpr std::string_view kLive = "live_split";
constexpr std::string_view kAtomizer = "span_atomizer_split";

// Sets just index and text, which is what the coverage test compares; `out.size()` is read before
// the push, so indexes start at 0.
std::vector<db::SegmentTokenRow> token_rows(std::initializer_list<std::string_view> texts) {
    std::vector<db::SegmentTokenRow> out;
    for (auto t : texts) out.push_back({.token_index = static_cast<int>(out.size()), .token_text = std::string(t)});
    return out;
}

// Member order matters: the database is opened inside `dir` and destroyed before it, and `rows` is
// built on the open database.
struct LaneTest : ::testing::Test {
    test::TempDir dir{"lane-conflict"};
    db::Database db = test::open_db(dir.path());
    Rows rows{db, "s"};
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }

    // A system row over the tokens, their source, its confidence and span status.
    std::int64_t add(const Tokens& t, std::string_view source, double confidence = 0.9, std::string_view status = "") {
        // The row goes in first because its id is needed to rewrite the tokens under `source` and
        // to set confidence and status.
        const auto id = rows.add(t);
        EXPECT_TRUE(db::replace_segment_tokens(db, "s", id, transcription::to_decoded_tokens(t), source));
        // An empty `status` is written as SQL NULL, not as an empty string, so the default row has
        // no span status at all.
        EXPECT_TRUE(db.execute_batch(fmt::format("UPDATE segments SET confidence = {}, span_status = {} WHERE id = {}",
                                                 confidence, status.empty() ? "NULL" : fmt::format("'{}'", status), id)));
        return id;
    }
    // "delete <id> <reason> owner <id>", "trim <id> <reason> owner <id> kept <n> removed <n>" or "none".
    std::string next() {
        // Asks for the next action without applying it, so a test can change the row and ask
        // again.
        const auto a = next_lane_conflict_action(db, "s");
        if (!a) return "none";
        if (const auto* d = std::get_if<LaneConflictDelete>(&*a))
            return fmt::format("delete {} {} owner {}", d->delete_segment_id, d->reason, d->owner_segment_id);
        const auto& t = std::get<LaneConflictTrim>(*a);
        return fmt::format("trim {} {} owner {} kept {} removed {}", t.trimmed_segment_id, t.reason, t.owner_segment_id,
                           t.kept_tokens.size(), t.removed_tokens);
    }
};

// "we will ship the new build on friday": 8 words, 0.3 s apart.
Tokens ship(double start, double step_s = 0.3) {
    // With the defaults the run lasts 2.35 s: the last word starts 7 * 0.3 = 2.1 s in and is 0.25
    // s long.
    return run({" we", " will", " ship", " the", " new", " build", " on", " friday"}, start, step_s);
}

// ---- Utilities ----

TEST(LaneWords, OrderedMatchesStopAtTheFirstMiss) {
    using W = std::vector<std::string>;
    struct Case {
        std::string_view name;
        W a, b;
        std::size_t want;
    };
    // Words of 3 letters must be equal, while longer ones may open one another in either
    // direction. Extra words in `b` are skipped, as "so" and "it" are, but a word of `a` that `b`
    // lacks ends the count: without "ship", "today" is not reached.
    const Case cases[] = {
        {"6 letters open 9", {"budget"}, {"budgeting"}, 1},
        {"9 letters opened by 6", {"budgeting"}, {"budget"}, 1},
        {"3 letters only equal", {"the"}, {"then"}, 0},
        {"3 letters equal", {"the"}, {"the"}, 1},
        {"stops at a miss", {"we", "ship", "today"}, {"we", "today"}, 1},
        {"in order", {"we", "ship", "today"}, {"so", "we", "ship", "it", "today"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::ordered_word_matches(c.a, c.b), c.want);
    }
    // The reconciliation's count goes on past a miss: the two rules differ on purpose.
    EXPECT_EQ(transcription::ordered_match_count(W{"we", "ship", "today"}, W{"we", "today"}), 2u);
    // The common letters need not be adjacent: "ace" is found across "abcde".
    EXPECT_EQ(utils::lcs_len("abcde", "ace"), 3u);
    EXPECT_EQ(utils::preview_text("  a\n b  "), "a b");
    // Here the dots count towards the limit: 93 + 3 = 96, so a text of exactly 96 stays whole.
    EXPECT_EQ(utils::preview_text(std::string(100, 'x')), std::string(93, 'x') + "...");
    EXPECT_EQ(utils::preview_text(std::string(96, 'x')), std::string(96, 'x'));
}

TEST(LaneCoverage, WordsThenCharacterWindows) {
    struct Case {
        std::string_view name;
        std::vector<db::SegmentTokenRow> full, candidate;
        bool want;
    };
    // Three words are refused even when the full decode holds them. The character comparison has a
    // floor of its own: the "short characters" case has the same 21 letters on both sides once
    // joined and is still refused, while the 35 letters of the "characters" case pass.
    const Case cases[] = {
        {"three words never", token_rows({" we", " ship", " it", " today"}), token_rows({" we", " ship", " it"}), false},
        {"four words", token_rows({" we", " ship", " it", " today"}), token_rows({" we", " ship", " it", " today"}), true},
        // Word splits differ, the characters agree.
        {"characters", token_rows({" the", " quarterly", " numbers", " look", " really", " strong", " now"}),
         token_rows({" thequarterly", " numbers", " lookreally", " strong"}), true},
        {"short characters", token_rows({" the", " quarter", " looks", " strong"}),
         token_rows({" thequarter", " look", " sstro", " ng"}), false},
        {"other words", token_rows({" we", " ship", " it", " today"}), token_rows({" they", " sold", " it", " yesterday"}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(full_decode_covers_visible_candidate(c.full, c.candidate), c.want);
    }
}

// The window test gives the answer of one plain LCS per window offset.
TEST(LaneCoverage, BitParallelWindowsMatchPlainLcs) {
    // A fixed seed, with `%` in place of a library distribution, repeats the same rounds on each
    // platform.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        auto random_text = [&](std::size_t n) {
            std::u32string s;
            // Four letters make long common subsequences likely even in random text, so the
            // lengths come near `need` from both sides.
            for (std::size_t i = 0; i < n; ++i) s.push_back(U'a' + static_cast<char32_t>(rng() % 4));
            return s;
        };
        // `c` runs from 1 to 150 characters, past 64 and 128 where a 64-bit word would be full;
        // `f` runs from 0 to 399 and may be empty.
        const std::u32string c = random_text(1 + rng() % 150), f = random_text(rng() % 400);
        // For c = 10 this is 30 divided by 1, 2 or 3, giving 30, 15 or 10. The window is never
        // shorter than `c`, as its undivided size is at least 3 * c.
        const std::size_t window = std::max(3 * c.size(), c.size() + 16) / (1 + rng() % 3);
        // Between 70 and 99 percent of `c`, rounded down: 10 characters at 75 percent need 7, and
        // a single character needs 0, which any text satisfies.
        const std::size_t need = c.size() * (70 + rng() % 30) / 100;
        bool plain = false;
        // A text that fits in the window is compared once as a whole; the loop below would have no
        // full window to offer.
        if (f.size() <= window) plain = transcription::lcs_len_chars(c, f) >= need;
        // The last offset is f.size() - window, inclusive: 20 characters with a window of 15 give
        // offsets 0 to 5. The first hit ends the scan.
        for (std::size_t o = 0; !plain && f.size() > window && o + window <= f.size(); ++o)
            plain = transcription::lcs_len_chars(c, std::u32string_view(f).substr(o, window)) >= need;
        ASSERT_EQ(utils::some_window_holds_subsequence(c, f, window, need), plain)
            << "round " << round << " c=" << c.size() << " f=" << f.size() << " need=" << need;
    }
}

// ---- The search ----

TEST_F(LaneTest, NothingOrOneRowGivesNoAction) {
    EXPECT_EQ(next(), "none");
    add(ship(0.0), kFull);
    EXPECT_EQ(next(), "none");
}

TEST_F(LaneTest, AlternateFullDecodesOverlapBy035) {
    const Tokens a = ship(0.0);   // 0 .. 2.35
    const auto first = add(a, kFull);
    // Starts at 2.01, an overlap of 0.34 s; the later row starts at 1.99 and overlaps by 0.36.
    // Staying 0.01 off the limit keeps rounding out of the result.
    const auto apart = add(ship(a.back().end - 0.34), kFull, 0.5);
    EXPECT_EQ(next(), "none");
    // This row has to go first, since it would overlap the next one almost completely and could
    // change the answer.
    ASSERT_TRUE(db.execute_batch(fmt::format("DELETE FROM segments WHERE id = {}", apart)));
    const auto close = add(ship(a.back().end - 0.36), kFull, 0.5);
    EXPECT_EQ(next(), fmt::format("delete {} full_decode_alternate owner {}", close, first));
}

TEST_F(LaneTest, LiveClaimIsNeverAVisibleDuplicateNorTrimmed) {
    const auto full = add(ship(1.0), kFull);
    const auto live = add(ship(1.1), kLive, 0.9, "clean");
    EXPECT_EQ(next(), "none");
    // Confidence stays at 0.9 and the tokens stay live, so the status alone costs the row its
    // protection.
    ASSERT_TRUE(db.execute_batch(fmt::format("UPDATE segments SET span_status = 'disputed' WHERE id = {}", live)));
    EXPECT_EQ(next(), fmt::format("delete {} full_decode_visible_duplicate owner {}", live, full));
}

TEST_F(LaneTest, TwoFullDecodesTogetherCoverAWeakRow) {
    const auto left = add(run({" we", " will", " ship", " the"}, 0.0), kFull);   // 0 .. 1.15
    add(run({" new", " build", " on", " friday"}, 1.2), kFull);                  // 1.2 .. 2.35
    // Each full decode holds four of these eight words, so neither covers the row by itself; the
    // earlier of the two is reported as owner.
    const auto weak = add(ship(0.1, 0.28), kAtomizer, 0.5, "disputed");
    EXPECT_EQ(next(), fmt::format("delete {} full_decode_visible_duplicate_window owner {}", weak, left));
    // Clean status, high confidence and live tokens together turn the same words at the same times
    // into a live claim, which stays.
    ASSERT_TRUE(db.execute_batch(
        fmt::format("UPDATE segments SET span_status = 'clean', confidence = 0.9 WHERE id = {}", weak)));
    ASSERT_TRUE(db::replace_segment_tokens(db, "s", weak, transcription::to_decoded_tokens(ship(0.1, 0.28)), kLive));
    EXPECT_EQ(next(), "none");
}

TEST_F(LaneTest, ShiftedLiveClaimGoesOnlyWithTwoAuthoritativeRows) {
    const auto live = add(ship(0.0), kLive, 0.9, "clean");   // 0 .. 2.35
    // Starts 0.65 s after the live row ends, so the two do not overlap in time. Three other words
    // come before the match, which then runs on into the second row.
    const auto first = add(run({" okay", " so", " then", " we", " will", " ship", " the"}, 3.0), kFull);
    const auto second = add(run({" new", " build", " on", " friday", "."}, 5.2), kFull, 0.5);
    EXPECT_EQ(next(), "none");   // the second row is not authoritative
    ASSERT_TRUE(db.execute_batch(fmt::format("UPDATE segments SET confidence = 0.9 WHERE id = {}", second)));
    EXPECT_EQ(next(), fmt::format("delete {} full_decode_shifted_visible_duplicate_window owner {}", live, first));
}

// The eight words are again split over two confident rows, but the match begins at the window's
// first word, and that alone keeps the live row.
TEST_F(LaneTest, ShiftedLiveClaimMatchingFromTheWindowStartStays) {
    add(ship(0.0), kLive, 0.9, "clean");
    add(run({" we", " will", " ship", " the"}, 3.0), kFull);
    add(run({" new", " build", " on", " friday", "."}, 4.3), kFull);
    EXPECT_EQ(next(), "none");
}

// A weak row has less protection than a live claim: one later row is enough, 1.65 s after its end,
// even though the match opens that row.
TEST_F(LaneTest, WeakRowGoesWithOneAuthoritativeRowLater) {
    const auto weak = add(ship(0.0), kLive, 0.5, "disputed");
    const auto owner = add(ship(4.0), kFull);
    EXPECT_EQ(next(), fmt::format("delete {} full_decode_shifted_visible_duplicate_window owner {}", weak, owner));
}

TEST_F(LaneTest, OverlapTrimsKeepTheSideOutsideTheFullDecode) {
    // The atomizer row runs 0 .. 6.2; the full decode covers 2.0 .. 4.0 with other words.
    auto atomizer_row = [](std::size_t before, std::size_t after) {
        Tokens t;
        for (std::size_t i = 0; i < before; ++i) t.push_back(span_test::tok(fmt::format(" a{}", i), 0.3 * i, 0.3 * i + 0.2));
        t.push_back(span_test::tok(" middle", 2.5, 3.5));
        for (std::size_t i = 0; i < after; ++i)
            t.push_back(span_test::tok(fmt::format(" z{}", i), 4.2 + 0.3 * i, 4.4 + 0.3 * i));
        return t;
    };
    struct Case {
        std::string_view name;
        std::size_t before, after;
        std::string_view want;   // {0} trimmed row, {1} owner
    };
    // A trim needs exactly one side worth keeping. With 2 before and 5 after, the 5 stay and 2 + 1
    // go; with 5 before and 3 after, 1 + 3 go. When the sides are 4 and 4, or 3 and 3, the row is
    // deleted instead.
    const Case cases[] = {
        {"suffix", 2, 5, "trim {0} full_decode_overlap_trim_suffix owner {1} kept 5 removed 3"},
        {"prefix", 5, 3, "trim {0} full_decode_overlap_trim_prefix owner {1} kept 5 removed 4"},
        {"both long", 4, 4, "delete {0} full_decode_overlap_delete owner {1}"},
        {"both short", 3, 3, "delete {0} full_decode_overlap_delete owner {1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty session, so the search sees the owner and the atomizer
        // row and nothing from the case before.
        ASSERT_TRUE(db.execute_batch("DELETE FROM segment_tokens; DELETE FROM segments;"));
        const auto owner = add(run({" quite", " other", " words", " here", " said"}, 2.0, 0.4, 0.35), kFull);
        const auto a = add(atomizer_row(c.before, c.after), kAtomizer, 0.5, "disputed");
        // The expected text comes from a table, so the format string is not known at compile time
        // and needs `fmt::runtime`.
        EXPECT_EQ(next(), fmt::format(fmt::runtime(c.want), a, owner));
        ASSERT_TRUE(db.execute_batch(fmt::format("UPDATE segments SET span_status = 'clean', confidence = 0.9 WHERE id = {}", a)));
        ASSERT_TRUE(db::replace_segment_tokens(db, "s", a,
                                               transcription::to_decoded_tokens(atomizer_row(c.before, c.after)),
                                               "span_atomizer_split"));
        // A live claim is never trimmed: a live token makes the row one.
        auto t = atomizer_row(c.before, c.after);
        // Reading the stored tokens back lets the test change one source and leave the other
        // tokens as they were.
        auto stored = db::get_segment_tokens(db, "s", a);
        ASSERT_TRUE(stored);
        (*stored)[0].source = std::string(kLive);
        ASSERT_TRUE(db::replace_segment_token_rows(db, "s", a, *stored));
        EXPECT_EQ(next(), "none");
    }
}

// ---- The repair ----

TEST_F(LaneTest, RepairAppliesTwentyActionsPerCall) {
    test::LogCapture quiet(true);
    // An empty session returns 0 and writes no log line under this prefix.
    EXPECT_EQ(repair_final_full_decode_lane_conflicts(db, "s"), 0u);
    EXPECT_TRUE(quiet.lines_starting("[full-decode-lane]").empty());
    // Pairs lie 10 s apart and last under 3 s, so each conflict stays within its own pair.
    for (int i = 0; i < 25; ++i) {
        add(ship(10.0 * i), kFull);
        add(ship(10.0 * i + 0.1), kAtomizer, 0.5, "disputed");
    }
    test::LogCapture log(true);
    EXPECT_EQ(repair_final_full_decode_lane_conflicts(db, "s"), 20u);
    EXPECT_TRUE(log.contains("[full-decode-lane] resolved 20 final same-lane conflict(s) session=s"));
    EXPECT_EQ(log.lines_starting("[full-decode-lane] deleted conflict row id=").size(), 20u);
    // The cap holds per call: the first call takes 20 of the 25 conflicts and the second takes the
    // 5 left, so one call may leave conflicts behind.
    EXPECT_EQ(repair_final_full_decode_lane_conflicts(db, "s"), 5u);
    EXPECT_EQ(test::count_rows(db, "segments"), 25);
}

TEST_F(LaneTest, FailedDeleteStopsAfterTwoActions) {
    for (int i = 0; i < 3; ++i) {
        add(ship(10.0 * i), kFull);
        add(ship(10.0 * i + 0.1), kAtomizer, 0.5, "disputed");
    }
    test::LogCapture log(true);
    // Lets two matching deletes through and fails the third. The loop then stops instead of trying
    // the same row again, so there is one failure line, and 6 - 2 = 4 rows remain.
    db.inject_fault({.sql_contains = "DELETE FROM segments ", .skip = 2});
    EXPECT_EQ(repair_final_full_decode_lane_conflicts(db, "s"), 2u);
    EXPECT_EQ(log.lines_starting("[full-decode-lane] failed deleting conflict row id=").size(), 1u);
    EXPECT_TRUE(log.contains("[full-decode-lane] resolved 2 final same-lane conflict(s) session=s"));
    EXPECT_EQ(test::count_rows(db, "segments"), 4);
}

TEST_F(LaneTest, TrimWritesTheRowAndItsEvidence) {
    const auto owner = add(run({" quite", " other", " words", " here", " said"}, 2.0, 0.4, 0.35), kFull);
    Tokens t = run({" so", " we"}, 0.0);
    t.push_back(span_test::tok(" middle", 2.5, 3.5));
    // Three tokens are already in the list, so " then" starts at 4.2 and " build" at 4.2 + 4 * 0.3
    // = 5.4, all after the owner's end at 3.95.
    for (auto w : {" then", " ship", " the", " new", " build"}) t.push_back(span_test::tok(w, 4.2 + 0.3 * (t.size() - 3), 4.4 + 0.3 * (t.size() - 3)));
    const auto a = add(t, kAtomizer, 0.5, "disputed");
    test::LogCapture log(true);
    EXPECT_EQ(repair_final_full_decode_lane_conflicts(db, "s"), 1u);
    const auto row = rows.row(a);
    EXPECT_EQ(row.text, "then ship the new build");
    // The start moves from 0.0 to that of the first kept token; keeping the old one would stretch
    // the row back over the full decode.
    EXPECT_DOUBLE_EQ(row.start_time_seconds, 4.2);
    EXPECT_EQ(row.span_status, "disputed");
    EXPECT_EQ(row.span_boundary_source, "full_decode_lane_conflict");
    EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.78f);
    // Compared as one string, so the alphabetical order of the keys is part of the expectation;
    // doubled braces print as single ones.
    EXPECT_EQ(row.span_evidence_json,
              fmt::format("{{\"owner_segment_id\":{},\"reason\":\"full_decode_overlap_trim_suffix\",\"removed_tokens\":3,"
                          "\"source\":\"full_decode_lane_conflict\",\"trimmed_segment_id\":{}}}",
                          owner, a));
    // The five kept tokens carry a source of their own, which tells them from tokens the atomizer
    // wrote.
    EXPECT_EQ(test::int_of(db, fmt::format("SELECT count(*) FROM segment_tokens WHERE segment_id = {} AND source = "
                                           "'full_decode_lane_conflict_trim'",
                                           a)),
              5);
    EXPECT_TRUE(log.contains(fmt::format("[full-decode-lane] trimmed conflict row id={} owner_id={} "
                                         "reason=full_decode_overlap_trim_suffix removed_tokens=3 text=\"then ship the "
                                         "new build\"",
                                         a, owner)));
}

TEST_F(LaneTest, WhiteSpaceOnlyTrimTouchesNothing) {
    const auto a = add(ship(0.0), kAtomizer, 0.5, "disputed");
    const std::string before = rows.state(a);
    // The action is built by hand, so the refusal is tested in the apply step itself and does not
    // depend on what the search proposes.
    const LaneConflictAction trim = LaneConflictTrim{.kept_tokens = {span_test::tok(" ", 0.0, 0.2), span_test::tok("  ", 0.2, 0.4)},
                                                     .reason = "full_decode_overlap_trim_suffix",
                                                     .trimmed_segment_id = a,
                                                     .owner_segment_id = a + 1,
                                                     .removed_tokens = 6};
    EXPECT_FALSE(apply_lane_conflict_action(db, "s", trim));
    EXPECT_EQ(rows.state(a), before);
}

// A failed text, time or token write leaves the row's text and tokens as they were together.
TEST(LaneTrimFaults, TextAndTokensChangeTogether) {
    test::TempDir root{"lane-trim-faults"};
    Tokens t = run({" so", " we"}, 0.0);
    t.push_back(span_test::tok(" middle", 2.5, 3.5));
    for (auto w : {" then", " ship", " the", " new", " build"}) t.push_back(span_test::tok(w, 4.2 + 0.3 * (t.size() - 3), 4.4 + 0.3 * (t.size() - 3)));
    const Tokens owner = run({" quite", " other", " words", " here", " said"}, 2.0, 0.4, 0.35);
    // The helper stores two plain rows; `prepare` then gives them the sources, confidence and
    // status that make them a conflict, without which the edit would find nothing to do.
    const span_test::FaultPair pair{
        .current = t,
        .next = owner,
        .prepare = [&](db::Database& db, std::int64_t current, std::int64_t next) {
            ASSERT_TRUE(db::replace_segment_tokens(db, "s", current, transcription::to_decoded_tokens(t), kAtomizer));
            ASSERT_TRUE(db::replace_segment_tokens(db, "s", next, transcription::to_decoded_tokens(owner), kFull));
            ASSERT_TRUE(db.execute_batch(fmt::format(
                "UPDATE segments SET confidence = 0.5, span_status = 'disputed' WHERE id = {0};"
                "UPDATE segments SET confidence = 0.9 WHERE id = {1}",
                current, next)));
        }};
    // Success means exactly one applied action; a failed write makes the repair return 0, which
    // the edit reports as false.
    auto edit = [](db::Database& database, std::int64_t, std::int64_t) {
        return repair_final_full_decode_lane_conflicts(database, "s") == 1;
    };
    EXPECT_GE(span_test::fail_each_write(root.path(), pair, edit, "[full-decode-lane] failed"), 3);
}

// ---- Shifted live-projection absorption ----

transcription::FullDecodeGapSpan gap_span(const Tokens& t, double confidence = 0.9) {
    return {.tokens = t, .start = t.front().start, .end = t.back().end, .mean_prob = confidence};
}

TEST_F(LaneTest, ShiftedLiveRowIsAbsorbedByAWindowOfTwoSpans) {
    const auto live = add(ship(0.0), kLive, 0.9, "clean");
    auto all = [&] { return db::get_segments(db, "s").value(); };
    struct Case {
        std::string_view name;
        std::vector<transcription::FullDecodeGapSpan> spans;
        std::size_t want;
    };
    // The live row is absorbed when two confident spans hold its words and at least three words
    // come before the match: 0 or 2 words ahead are too few, 3 are enough. One span with the same
    // words does not count, nor does a second span at 0.8.
    const Case cases[] = {
        {"one span alone", {gap_span(run({" okay", " so", " then", " we", " will", " ship", " the", " new", " build",
                                          " on", " friday"}, 3.0))}, 0},
        {"match at 0", {gap_span(run({" we", " will", " ship", " the"}, 3.0)), gap_span(run({" new", " build", " on", " friday"}, 4.3))}, 0},
        {"match at 2", {gap_span(run({" so", " then", " we", " will"}, 3.0)), gap_span(run({" ship", " the", " new", " build", " on", " friday"}, 4.3))}, 0},
        {"match at 3", {gap_span(run({" okay", " so", " then", " we", " will"}, 3.0)), gap_span(run({" ship", " the", " new", " build", " on", " friday"}, 4.6))}, 1},
        {"weak second span", {gap_span(run({" okay", " so", " then", " we", " will"}, 3.0)), gap_span(run({" ship", " the", " new", " build", " on", " friday"}, 4.6), 0.8)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call writes into the spans, so each case works on a copy of its table entry.
        auto spans = c.spans;
        const auto rows_now = all();
        EXPECT_EQ(annotate_shifted_live_projection_absorptions(db, "s", rows_now, spans), c.want);
        // On a match both spans of the window list the live row; otherwise neither does.
        for (const auto& s : spans)
            EXPECT_EQ(s.absorbed_row_ids, c.want == 0 ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{live});
    }
}

TEST_F(LaneTest, AbsorbedLiveRowIsCountedAndListedOnce) {
    const auto live = add(ship(0.0), kLive, 0.9, "clean");
    // Windows opening at the first and at the second span both match.
    std::vector<transcription::FullDecodeGapSpan> spans = {
        gap_span(run({" okay", " so", " then"}, 3.0)), gap_span(run({" right", " so", " then", " we", " will"}, 4.0)),
        gap_span(run({" ship", " the", " new", " build", " on", " friday"}, 5.6))};
    spans[2].absorbed_row_ids = {live};
    const auto all = db::get_segments(db, "s").value();
    EXPECT_EQ(annotate_shifted_live_projection_absorptions(db, "s", all, spans), 1u);
    for (const auto& s : spans) EXPECT_EQ(s.absorbed_row_ids, std::vector<std::int64_t>{live});

    // A token written by another path keeps the row out.
    auto stored = db::get_segment_tokens(db, "s", live);
    ASSERT_TRUE(stored);
    (*stored)[3].source = "span_atomizer_split";
    ASSERT_TRUE(db::replace_segment_token_rows(db, "s", live, *stored));
    // Clears the marks of the first call, so the second starts from spans that list nothing.
    for (auto& s : spans) s.absorbed_row_ids.clear();
    // `all` was read before the token changed, yet the answer differs: sources are taken from the
    // stored tokens, not from the rows passed in.
    EXPECT_EQ(annotate_shifted_live_projection_absorptions(db, "s", all, spans), 0u);
    std::vector<transcription::FullDecodeGapSpan> none;
    EXPECT_EQ(annotate_shifted_live_projection_absorptions(db, "s", all, none), 0u);
}

}  // namespace
}  // namespace qv::diarization
