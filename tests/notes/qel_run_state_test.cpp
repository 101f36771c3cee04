// Failed and hung Qel passes on a real listener.db: how an error text becomes the status, title,
// feed entry and payload keys the page shows, and the scan that closes runs left "working".
#include "notes/qel_run_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/time.h"
#include "notes/qel_work.h"
#include "notes_fixture.h"

namespace qv::notes::qel_run_state {
namespace {

using Json = nlohmann::json;

// Inherits the test database, so `exec`, `text`, `count` and `page` can be called directly. Page
// p1 is made for each test, since `work` puts its blocks there unless told otherwise.
struct RunStateTest : ::testing::Test, test::NotesDb {
    void SetUp() override {
        ASSERT_TRUE(qel_work::ensure_qel_work_schema(db));
        page("p1");
    }
    // `extra` is the body of an SQL SET clause, applied after the insert. Columns it does not name
    // keep the table's defaults, such as the status "working" that the scan test reads back.
    void work(std::string_view id, std::string_view extra = "", std::string_view page_id = "p1") {
        exec("INSERT INTO note_ai_blocks (id, page_id, prompt, title, proposal_payload_json) "
             "VALUES (?1, ?2, 'Draft the risks', 'Risk register', '{\"markdown\":\"# Risks\"}')",
             {id, page_id});
        if (!extra.empty()) exec(fmt::format("UPDATE note_ai_blocks SET {} WHERE id = ?1", extra), {id});
    }
    // A run of the work that started `minutes` ago.
    void run(std::string_view id, std::string_view work_id, int minutes, std::string_view status = "working") {
        // SQLite works out the start time from its own clock: 11 becomes the modifier "-11
        // minutes". No test has to sleep to get an old run.
        exec("INSERT INTO note_ai_block_runs (id, work_id, status, request, started_at) "
             "VALUES (?1, ?2, ?3, 'Draft', datetime('now', ?4))",
             {id, work_id, status, fmt::format("-{} minutes", minutes)});
    }
    // Throws when the work cannot be read, because googletest's ASSERT macros need a function
    // returning void. The exception fails the test with the message.
    qel_work::NoteQelWork load(std::string_view id) {
        auto w = qel_work::get_note_qel_work_data(db, id);
        if (!w) throw std::runtime_error(w.error().message());
        return *w;
    }
};

TEST_F(RunStateTest, ErrorTextsFallIntoTheirClass) {
    // One error text and what the page must show for it. `fixed_message` marks the texts that are
    // replaced by the standard loading message and not shown as they are.
    struct Case {
        const char* error;
        const char* status;
        const char* title;
        const char* stage;
        bool fixed_message;
    };
    // The odd capitals show that matching ignores case. Status and stage are separate: a timeout
    // has the status "failed" but the stage "timed_out".
    const Case cases[] = {
        {"LLM request preempted by higher-priority work (qel)", "failed", "Qel could not finish", "failed", false},
        {"llm REQUEST PREEMPTED by higher-priority work", "failed", "Qel could not finish", "failed", false},
        {"Local AI didn't finish starting. Wait a few seconds and ask Qel again.", "blocked", "Local AI loading",
         "blocked", true},
        {"Still loading the quality model", "blocked", "Local AI loading", "blocked", true},
        {"LLM not ready", "blocked", "Local AI loading", "blocked", true},
        {"Missing evidence for the pricing claim", "blocked", "Needs source", "blocked", false},
        {"The draft is too GENERIC to keep", "needs_more_work", "Needs more work", "needs_more_work", false},
        {"Another Pass would fix the headings", "needs_more_work", "Needs more work", "needs_more_work", false},
        {"Request Timed Out after 360 s", "failed", "Timed out", "timed_out", false},
    };
    // Each case gets a work of its own, w0 to w8, so its feed must hold exactly one entry.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto id = fmt::format("w{}", n++);
        work(id);
        ASSERT_TRUE(update_work_failed(db, id, c.error));
        auto w = load(id);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.title, c.title);
        const auto& p = w.proposal_payload;
        EXPECT_EQ(p["stage"], c.stage);
        EXPECT_EQ(p["quality_status"], c.status);
        const std::string message =
            c.fixed_message ? "Local AI is loading. Retry this Note Qel request once Qel is ready." : c.error;
        EXPECT_EQ(p["final_reason"], message);
        EXPECT_EQ(p["last_result"], message);
        EXPECT_EQ(p["work_log"], Json::array({message}));
        // The raw error is kept here even when the reader is shown the fixed loading message.
        EXPECT_EQ(p["error_message"], c.error);
        // "blocked" in each case, also where the status is "failed" or "needs_more_work". These
        // works are not living, so no next check is planned and the times stay empty.
        EXPECT_EQ(p["background_status"], "blocked");
        EXPECT_TRUE(p["next_check_after"].is_null());
        EXPECT_TRUE(p["last_material_change"].is_null());
        EXPECT_EQ(p["markdown"], "# Risks");   // the pending proposal stays
        ASSERT_EQ(w.live_feed.size(), 1u);
        EXPECT_EQ(w.live_feed[0]["title"], c.title);
        EXPECT_EQ(w.live_feed[0]["summary"], message);
        EXPECT_EQ(w.next_run_after, std::nullopt);
    }
}

TEST_F(RunStateTest, ALivingWorkThatProducedBeforeStaysLive) {
    // Both works are living and get the same error. They differ in that the second is live and has
    // three runs behind it.
    work("fresh", "mode = 'living'");
    work("proven", "mode = 'living', status = 'live', title = 'Open risks', run_count = 3");
    for (const char* id : {"fresh", "proven"}) ASSERT_TRUE(update_work_failed(db, id, "Draft was too generic"));

    auto fresh = load("fresh");
    EXPECT_EQ(fresh.status, "needs_more_work");
    EXPECT_EQ(fresh.title, "Needs more work");
    auto proven = load("proven");
    // The proven work keeps its status and title, so the failure shows only in its feed and in the
    // payload's quality status.
    EXPECT_EQ(proven.status, "live");
    EXPECT_EQ(proven.title, "Open risks");
    EXPECT_EQ(proven.live_feed.back()["title"], "Needs more work");
    for (const auto& w : {fresh, proven}) {
        SCOPED_TRACE(w.id);
        const auto& p = w.proposal_payload;
        EXPECT_EQ(p["quality_status"], "needs_more_work");
        EXPECT_EQ(p["background_status"], "cooling_down");
        auto checked = parse_rfc3339(p["last_checked_at"].get<std::string>());
        auto next = parse_rfc3339(p["next_check_after"].get<std::string>());
        ASSERT_TRUE(checked && next);
        // Exactly 30 minutes, with no tolerance, so both times must come from one reading of the
        // clock.
        EXPECT_EQ(*next - *checked, std::chrono::seconds(1800));
        EXPECT_EQ(p["heartbeat_at"], p["last_checked_at"]);
    }
    // The column is compared with SQLite's clock a moment after the write, so 30 minutes gets a
    // minute of room on either side. The count of 2 covers both works.
    EXPECT_EQ(count("note_ai_blocks", "next_run_after BETWEEN datetime('now', '+29 minutes') AND "
                                      "datetime('now', '+31 minutes')"),
              2);
}

TEST_F(RunStateTest, LongErrorsAreCutPerPlace) {
    work("w1");
    run("r1", "w1", 0);
    // Longer than each of the limits below, and one byte per character, so the cuts fall at the
    // same place in bytes and in characters.
    const std::string error(3000, 'z');
    ASSERT_TRUE(mark_run_failed(db, "r1", error));
    ASSERT_TRUE(update_work_failed(db, "w1", error));
    EXPECT_EQ(text("SELECT status FROM note_ai_block_runs WHERE id = 'r1'"), "failed");
    EXPECT_EQ(count("note_ai_block_runs", "completed_at IS NOT NULL"), 1);
    // Each place has its own limit: 1200 characters in the run's row, 1000 in the payload and 500
    // in the feed. The three dots come on top, so the row holds 1203.
    EXPECT_EQ(text("SELECT error FROM note_ai_block_runs WHERE id = 'r1'"), std::string(1200, 'z') + "...");
    auto w = load("w1");
    EXPECT_EQ(w.proposal_payload["error_message"], std::string(1000, 'z') + "...");
    EXPECT_EQ(w.proposal_payload["final_reason"], std::string(1000, 'z') + "...");
    EXPECT_EQ(w.live_feed.back()["summary"], std::string(500, 'z') + "...");
}

TEST_F(RunStateTest, APayloadThatIsNoObjectIsReplaced) {
    // Valid JSON but an array, which cannot take keys and so has to give way to a new object.
    work("w1", "proposal_payload_json = '[1,2]'");
    ASSERT_TRUE(update_work_failed(db, "w1", "boom"));
    auto p = load("w1").proposal_payload;
    EXPECT_TRUE(p.is_object());
    // Eleven is the number of keys that the two failure tests above read besides the kept
    // markdown, so nothing of the array is carried over.
    EXPECT_EQ(p.size(), 11u);
    EXPECT_EQ(p["stage"], "failed");
}

TEST_F(RunStateTest, AWorkOutOfSightIsAnErrorAndNothingIsWritten) {
    // This page belongs to another account. Its work exists in the table but must look the same as
    // a missing one.
    page("theirs", "account:other", "nb2");
    work("w2", "", "theirs");
    // Joins the four columns a failure would change into one string. Only w2 was inserted, so the
    // query reads that one row.
    const auto before = text("SELECT status || title || live_feed_json || proposal_payload_json FROM note_ai_blocks");
    for (const char* id : {"missing", "w2"}) {
        auto r = update_work_failed(db, id, "boom");
        ASSERT_FALSE(r);
        // Both ids give the same message, so the caller cannot tell a hidden work from one that
        // does not exist.
        EXPECT_EQ(r.error().message(), "Query returned no rows");
    }
    EXPECT_EQ(text("SELECT status || title || live_feed_json || proposal_payload_json FROM note_ai_blocks"), before);
}

TEST_F(RunStateTest, StaleRunsAreFailedUnlessYoungDoneElsewhereOrOnABusyPage) {
    page("busy");
    page("theirs", "account:other", "nb2");
    // One work for each way through the scan. Runs of 11 and 9 minutes lie on either side of the
    // age limit, and the run of 30 minutes is old enough but already "ready".
    work("old", "mode = 'living'");
    work("young");
    work("done");
    work("on-busy", "", "busy");
    work("their-work", "", "theirs");
    run("r-old", "old", 11);
    run("r-young", "young", 9);
    run("r-done", "done", 30, "ready");
    run("r-busy", "on-busy", 11);
    run("r-theirs", "their-work", 11);

    // The callback is asked about the page, not the work or the run, and a run on a page it calls
    // busy is left alone however old it is.
    auto n = recover_stale_note_qel_work(db, [](std::string_view page) { return page == "busy"; });
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(text("SELECT status || ' ' || error FROM note_ai_block_runs WHERE id = 'r-old'"),
              "failed Qel got stuck while working on this. Retry or edit the request.");
    auto old = load("old");
    // A living work, but without an earlier result, so it does fail, unlike the proven one above.
    EXPECT_EQ(old.status, "failed");
    EXPECT_EQ(old.title, "Timed out");
    EXPECT_EQ(old.proposal_payload["stage"], "timed_out");
    EXPECT_EQ(old.live_feed.back()["title"], "Timed out");
    // Being living, it still gets a time for the next attempt in spite of the failure.
    EXPECT_TRUE(old.next_run_after.has_value());
    for (const char* id : {"r-young", "r-busy", "r-theirs"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(text(fmt::format("SELECT status FROM note_ai_block_runs WHERE id = '{}'", id)), "working");
    }
    EXPECT_EQ(text("SELECT status FROM note_ai_block_runs WHERE id = 'r-done'"), "ready");
    // The scan leaves the work of a young run untouched as well as the run itself.
    EXPECT_EQ(load("young").status, "working");

    // Once the busy page's pass is gone its run is taken for dead too.
    auto again = recover_stale_note_qel_work(db);
    // Called without a callback, so no page counts as busy.
    ASSERT_TRUE(again) << again.error().message();
    // Only r-busy is counted. r-old was closed by the first scan and is no longer "working", so a
    // repeated scan does not fail it again.
    EXPECT_EQ(*again, 1u);
    EXPECT_EQ(text("SELECT status FROM note_ai_block_runs WHERE id = 'r-busy'"), "failed");
    EXPECT_EQ(load("on-busy").status, "failed");
    // The other account's run is passed over by both scans, so the busy check was not what spared
    // it.
    EXPECT_EQ(text("SELECT status FROM note_ai_block_runs WHERE id = 'r-theirs'"), "working");
}

}  // namespace
}  // namespace qv::notes::qel_run_state
