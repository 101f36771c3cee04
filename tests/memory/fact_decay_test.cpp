// Decay, the confidence floor and the size cap, with the clock in the test's hand.
#include <gtest/gtest.h>

#include <functional>

#include "db/state.h"
#include "fact_fixture.h"

namespace qv::memory::test {
namespace {

using namespace std::chrono_literals;

// Runs the store's ageing, floor and cap over rows written straight into the database, then reads
// the tables back. One table of single facts pins the age steps and the confidence floor at their
// boundaries; the later tests cover the once-a-day limit, the size cap and what a failed statement
// leaves behind. Tests write rows with put, move the clock by hand, call decay_and_compact or
// compact, and check confidence, facts, facts_archive, the stored decay time and the log.
struct AgeCase {
    const char* name;
    Row row;
    // Matters only when the last-use text cannot be read; rows with a readable or NULL last use
    // take their age from real times.
    std::uint32_t assumed_age_days = 30;
    std::optional<double> want;   // none: archived and removed
};

struct FactAges : FactTest, ::testing::WithParamInterface<AgeCase> {};

TEST_P(FactAges, DecayThenFloor) {
    const AgeCase& c = GetParam();
    Row row = c.row;
    row.id = "f";
    row.entity = "Acme";
    put(row);
    // With a single row the cap of 500 cannot act, so a removal here comes from the 0.3 floor
    // alone.
    auto removed = facts.decay_and_compact(c.assumed_age_days, 500, 0.3);
    ASSERT_TRUE(removed) << removed.error().describe();
    if (c.want) {
        EXPECT_EQ(*removed, 0u);
        EXPECT_DOUBLE_EQ(confidence("f"), *c.want);
        EXPECT_EQ(archived(), 0);
        EXPECT_TRUE(log.lines().empty());
    } else {
        EXPECT_EQ(*removed, 1u);
        EXPECT_EQ(rows(), 0);
        // A NULL superseded_by marks a fact that was removed; a replaced value carries the id of
        // the live row there instead.
        EXPECT_EQ(archived("id = 'f' AND superseded_by IS NULL"), 1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[fact_store] decay_and_compact: removed 1 facts"});
    }
}

// Age runs from the last use, or from creation when that is NULL. Below 30 whole days confidence
// stays, from 30 it is multiplied by 0.8, from 60 by 0.5. The floor is tested after ageing, and
// strictly: 0.3 stays, while 0.5 at 60 days becomes 0.25 and goes. An unreadable time with 59
// assumed counts as 60 days, so 1.0 becomes 0.5; with 28 it counts as 29 and nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Facts, FactAges,
    ::testing::Values(
        AgeCase{"used_29d23h_ago", {.confidence = 1.0, .accessed_ago = 29 * kDay + 23h}, 30, 1.0},
        AgeCase{"used_exactly_30d_ago", {.confidence = 1.0, .accessed_ago = 30 * kDay}, 30, 0.8},
        AgeCase{"used_59d23h_ago", {.confidence = 1.0, .accessed_ago = 59 * kDay + 23h}, 30, 0.8},
        AgeCase{"used_exactly_60d_ago", {.confidence = 1.0, .accessed_ago = 60 * kDay}, 30, 0.5},
        AgeCase{"never_used_ages_from_creation", {.confidence = 1.0, .created_ago = 45 * kDay}, 30, 0.8},
        AgeCase{"used_lately_though_created_long_ago",
                {.confidence = 1.0, .created_ago = 90 * kDay, .accessed_ago = 1h}, 30, 1.0},
        AgeCase{"used_in_the_future", {.confidence = 1.0, .accessed_ago = -2 * kDay}, 30, 1.0},
        // Unreadable (a 'T' separator) is not replaced by created_at: it counts as assumed + 1.
        AgeCase{"unreadable_use_time_assumed_30",
                {.confidence = 1.0, .created_ago = 1h, .last_accessed_text = "2024-01-01T10:00:00"}, 30, 0.8},
        AgeCase{"unreadable_use_time_assumed_59",
                {.confidence = 1.0, .created_ago = 1h, .last_accessed_text = "2024-01-01T10:00:00"}, 59, 0.5},
        AgeCase{"unreadable_use_time_assumed_28",
                {.confidence = 1.0, .created_ago = 1h, .last_accessed_text = "2024-01-01T10:00:00"}, 28, 1.0},
        AgeCase{"locked_is_never_aged_or_floored", {.confidence = 0.1, .locked = true, .created_ago = 90 * kDay}, 30,
                0.1},
        AgeCase{"exactly_at_the_floor_stays", {.confidence = 0.3, .created_ago = 1h}, 30, 0.3},
        AgeCase{"just_below_the_floor_goes", {.confidence = 0.2999, .created_ago = 1h}, 30, std::nullopt},
        AgeCase{"aged_below_the_floor_goes", {.confidence = 0.5, .created_ago = 60 * kDay}, 30, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct FactDecay : FactTest {
    // Time of the last ageing pass as the settings table holds it; nullopt means that no pass has
    // been committed.
    std::optional<std::string> last_decay() { return db::get_setting(db, kLastFactDecayKey); }
};

// Each ageing pass multiplies the confidence already stored, so the exact value tells how many
// passes ran: 1.0, 0.8, 0.64, 0.512.
TEST_F(FactDecay, AgesAtMostOncePerDayButFloorsEveryCall) {
    put({.id = "old", .entity = "Acme", .confidence = 1.0, .created_ago = 45 * kDay});
    ASSERT_EQ(facts.decay_and_compact(30, 500, 0.3).value(), 0u);
    EXPECT_DOUBLE_EQ(confidence("old"), 0.8);
    EXPECT_EQ(last_decay(), to_sqlite_utc(clock.system_now()));

    ASSERT_EQ(facts.decay_and_compact(30, 500, 0.3).value(), 0u);
    // One minute short of a full day since the stored pass, so ageing is still held off.
    clock.advance(23h + 59min);
    // Written after the clock moved, because put counts created_ago back from the current clock.
    // At 0.1 it is under the floor without any ageing.
    put({.id = "weak", .entity = "Acme", .attribute = "b", .confidence = 0.1, .created_ago = 1h});
    EXPECT_EQ(facts.decay_and_compact(30, 500, 0.3).value(), 1u);
    EXPECT_DOUBLE_EQ(confidence("old"), 0.8);
    EXPECT_EQ(rows("id = 'weak'"), 0);

    // Completes exactly 24 hours, and that is already enough for the next pass. The fact is now 46
    // days old, still in the 0.8 step.
    clock.advance(1min);
    ASSERT_TRUE(facts.decay_and_compact(30, 500, 0.3));
    EXPECT_DOUBLE_EQ(confidence("old"), 0.64);

    // A stored time ahead of the clock (the clock was set back) does not hold decay off.
    ASSERT_TRUE(db::set_setting(db, kLastFactDecayKey, ago(-kDay)));
    // The previous pass ran at this same clock time, so only the future timestamp can explain why
    // ageing runs again.
    ASSERT_TRUE(facts.decay_and_compact(30, 500, 0.3));
    EXPECT_DOUBLE_EQ(confidence("old"), 0.512);
}

// Worth is confidence times importance. The locked rows have the lowest, 0.5 * 0.1 = 0.05, yet
// stay; low-0 and low-1 have 0.5 * 0.4 = 0.2; the ties have 1.0 * 0.25 or 0.5 * 0.5 = 0.25; the
// keep rows have 0.9. Nothing is old enough to age or weak enough for the floor, so only the cap
// acts.
TEST_F(FactDecay, TheCapRemovesTheLeastWorthUnlockedFactsOldestFirst) {
    {
        // Groups the hundreds of inserts into one commit; otherwise SQLite would commit each one
        // separately.
        auto tx = db.begin_transaction();
        ASSERT_TRUE(tx);
        for (int i = 0; i < 20; ++i)
            put({.id = fmt::format("locked-{:02}", i), .entity = fmt::format("L{}", i), .confidence = 0.5,
                 .locked = true, .importance = 0.1});
        // These two are younger than every tie row but worth less, so their removal shows that
        // worth is compared before age.
        put({.id = "low-0", .entity = "low-0", .importance = 0.4, .created_ago = 2h});
        put({.id = "low-1", .entity = "low-1", .importance = 0.4, .created_ago = 3h});
        // Equal worth (NULL importance counts as 0.5): the older ones go first.
        for (int i = 0; i < 12; ++i)
            put({.id = fmt::format("tie-{:02}", i), .entity = fmt::format("T{}", i),
                 .confidence = i % 2 ? 1.0 : 0.5, .importance = i % 2 ? std::optional(0.25) : std::nullopt,
                 .created_ago = std::chrono::hours(20 - i)});
        for (int i = 0; i < 476; ++i)
            put({.id = fmt::format("keep-{:03}", i), .entity = fmt::format("K{}", i), .confidence = 1.0,
                 .importance = 0.9});
        ASSERT_TRUE(tx->commit());
    }
    ASSERT_EQ(rows(), 510);

    // 510 rows against a cap of 500 means 10 go: the two low rows, then the eight oldest ties,
    // created 20 to 13 hours ago. Were locked rows left out of the count, 490 would be under the
    // cap and nothing would go.
    EXPECT_EQ(facts.decay_and_compact(30, 500, 0.3).value(), 10u);
    EXPECT_EQ(rows(), 500);
    EXPECT_EQ(qv::test::texts(db, "SELECT id FROM facts_archive WHERE superseded_by IS NULL ORDER BY id"),
              (std::vector<std::string>{"low-0", "low-1", "tie-00", "tie-01", "tie-02", "tie-03", "tie-04", "tie-05",
                                        "tie-06", "tie-07"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[fact_store] decay_and_compact: removed 10 facts"});
}

TEST_F(FactDecay, LockedFactsCountButAreNeverCapped) {
    {
        auto tx = db.begin_transaction();
        ASSERT_TRUE(tx);
        // 600 locked rows exceed the cap by 100, but none may be removed, so the table stays over
        // its limit.
        for (int i = 0; i < 600; ++i)
            put({.id = fmt::format("l{}", i), .entity = fmt::format("E{}", i), .locked = true, .created_ago = 1h});
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(facts.decay_and_compact(30, 500, 0.3).value(), 0u);
    EXPECT_EQ(rows(), 600);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FactDecay, CompactAppliesTheCapAloneAndSilently) {
    {
        auto tx = db.begin_transaction();
        ASSERT_TRUE(tx);
        // Each row is below the 0.3 floor and past 60 days, so any ageing or floor step inside
        // compact would show. All have the same worth, which leaves age alone to choose.
        for (int i = 0; i < 150; ++i)
            put({.id = fmt::format("f{:03}", i), .entity = fmt::format("E{}", i), .confidence = 0.1,
                 .created_ago = 90 * kDay + std::chrono::hours(i)});
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(facts.compact(200).value(), 0u);
    // A table exactly at the cap loses nothing.
    EXPECT_EQ(facts.compact(150).value(), 0u);
    EXPECT_EQ(archived(), 0);
    EXPECT_DOUBLE_EQ(confidence("f000"), 0.1);   // no decay, no floor

    // 150 - 100 = 50 rows go: f100 to f149, since a higher number means an older row.
    EXPECT_EQ(facts.compact(100).value(), 50u);
    EXPECT_EQ(archived("superseded_by IS NULL"), 50);
    EXPECT_EQ(rows("id = 'f149'"), 0);   // the oldest go first
    EXPECT_EQ(rows("id = 'f000'"), 1);
    EXPECT_TRUE(log.lines().empty());
    // compact leaves the decay time unset, so it does not delay the next ageing pass.
    EXPECT_EQ(last_decay(), std::nullopt);
}

// The Nth archive copy fails: that fact is kept (never removed without its copy) and the next
// run takes it.
TEST_F(FactDecay, AFactWhoseArchiveCopyFailsStaysForTheNextRun) {
    // One way of removing facts, with a template row that this way will pick.
    struct Step {
        const char* name;
        std::function<Result<std::size_t>()> run;
        Row doomed;
    };
    // The floor step takes the three doomed rows for their 0.1 confidence. In the cap step five
    // rows meet a cap of 2, and the doomed ones, worth 0.05 against 0.9, are the three that go.
    const std::vector<Step> steps{
        {"floor", [&] { return facts.decay_and_compact(30, 500, 0.3); }, {.confidence = 0.1, .created_ago = 1h}},
        {"cap", [&] { return facts.compact(2); }, {.confidence = 0.5, .importance = 0.1}},
    };
    for (const auto& step : steps) {
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE(fmt::format("{} step, copy {} fails", step.name, n));
            ASSERT_TRUE(db.execute("DELETE FROM facts"));
            ASSERT_TRUE(db.execute("DELETE FROM facts_archive"));
            const std::vector<std::string> ids{"a", "b", "c"};
            for (int i = 0; i < 3; ++i) {
                Row r = step.doomed;
                r.id = ids[i];
                r.entity = ids[i];
                // Ages of 10, 9 and 8 hours make a, b, c the oldest-first order, so that copy n
                // belongs to ids[n - 1].
                r.created_ago = std::chrono::hours(10 - i);
                put(r);
            }
            put({.id = "keep-1", .entity = "k1", .confidence = 1.0, .importance = 0.9, .created_ago = 1h});
            put({.id = "keep-2", .entity = "k2", .confidence = 1.0, .importance = 0.9, .created_ago = 1h});
            log.clear();

            // skip lets the first n - 1 copies through. For n = 2, a is archived, b fails and
            // stays, and c is still archived.
            db.inject_fault({.sql_contains = "INSERT INTO facts_archive", .skip = n - 1});
            auto first = step.run();
            // A failed copy does not fail the run: it goes on with the other facts and returns how
            // many it really removed.
            ASSERT_TRUE(first) << first.error().describe();
            EXPECT_EQ(*first, 2u);
            EXPECT_EQ(qv::test::texts(db, "SELECT id FROM facts WHERE id NOT LIKE 'keep-%'"),
                      std::vector<std::string>{ids[n - 1]});
            EXPECT_EQ(archived(), 2);
            EXPECT_EQ(archived(fmt::format("id = '{}'", ids[n - 1])), 0);
            EXPECT_TRUE(log.contains("[fact_store] 1 facts kept: their archive copy failed"));

            // The fault fires once, so the second run can copy and remove the one fact left
            // behind.
            EXPECT_EQ(step.run().value(), 1u);
            EXPECT_EQ(rows(), 2);
            EXPECT_EQ(archived(), 3);
        }
    }
}

// Ageing, the decay time, the floor and the cap share one transaction. A failure in any statement
// listed here undoes them all, unlike a failed archive copy, which only keeps its own fact.
TEST_F(FactDecay, AFailedRunLeavesNothingHalfDone) {
    put({.id = "old", .entity = "Acme", .confidence = 1.0, .created_ago = 45 * kDay});
    put({.id = "weak", .entity = "Acme", .attribute = "b", .confidence = 0.1, .created_ago = 1h});
    for (std::string_view failing :
         {"SELECT id, last_accessed", "UPDATE facts SET confidence", "INSERT OR REPLACE INTO app_settings",
          "locked = 0 AND confidence <", "DELETE FROM facts WHERE id IN", "SELECT COUNT(*) FROM facts", "COMMIT"}) {
        SCOPED_TRACE(failing);
        db.inject_fault({.sql_contains = std::string(failing)});
        EXPECT_FALSE(facts.decay_and_compact(30, 500, 0.3));
        // Shows that the run reached the chosen statement; a fault still pending would mean it
        // failed for some other reason.
        EXPECT_FALSE(db.fault_pending());
        EXPECT_DOUBLE_EQ(confidence("old"), 1.0);
        EXPECT_EQ(rows(), 2);
        EXPECT_EQ(archived(), 0);
        // If the decay time outlived the rollback, the next run would skip ageing for a day
        // although no confidence had changed.
        EXPECT_EQ(last_decay(), std::nullopt);
    }
    // Even a failing COMMIT logs no removal, so the log does not report facts that came back with
    // the rollback.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(facts.decay_and_compact(30, 500, 0.3).value(), 1u);
    EXPECT_DOUBLE_EQ(confidence("old"), 0.8);
}

}  // namespace
}  // namespace qv::memory::test
