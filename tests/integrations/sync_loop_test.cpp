// The integrations sync loop on a real listener.db: the worker's timing on hand-driven timers,
// the single pass at a time, what a pass emits, defers and logs, and when the notes import may
// use the model (the model-server double standing in for a ready server).
#include "integrations/sync_loop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "llm/scripted_engine.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/manual_timers.h"

namespace qv::integrations {
namespace sync_loop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every event in emit order, as "name payload".
class OrderedEvents final : public EventSink {
public:
    std::vector<std::string> all() const {
        std::lock_guard lock(m_);
        return events_;
    }

protected:
    void deliver(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(m_);
        events_.push_back(std::string(event) + " " + std::string(payload));
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> events_;
};

const std::string kUpdatedNotes = R"(integrations:updated "local_notes")";
const std::string kNotesUpdated = R"(notes-updated "integrations")";

struct SyncLoop : test_support::IntegrationsStore {
    test::LogCapture log{true};
    OrderedEvents events;
    llm::SharedLlmEngine engine;   // no server: not ready
    // Beside the data folder, never in it: the notes import reads none of the program's own files.
    test::TempDir outside{"sync-notes"};
    fs::path folder = outside.path() / "notes";

    void SetUp() override {
        IntegrationsStore::SetUp();
        SYNC_RUNNING = false;
        fs::create_directories(folder);
    }
    void TearDown() override { SYNC_RUNNING = false; }

    void add_note(const std::string& name) { std::ofstream(folder / name) << "Note " << name << " for the loop."; }
    // The notes folder connected and due now.
    void connect_notes() {
        ASSERT_TRUE(set_source_path(db, kLocalNotes, folder.string()));
        exec("UPDATE local_sources SET next_scan_after = NULL WHERE id = 'local_notes'");
    }
    // A source of no importer, switched on and due.
    void add_source(std::string_view id) {
        ASSERT_TRUE(upsert_source(db, id, "feed", "Feed", "granted", "idle", nlohmann::json::object()));
        ASSERT_TRUE(set_source_enabled(db, id, true));
        ASSERT_TRUE(configure_source_defaults(db, id, true, 5));
    }
    Result<std::size_t> pass(const SourceSync& sync = {}) { return run_due_sync_for_app(&events, dir.path(), engine, sync); }
};

TEST_F(SyncLoop, TheWorkerPassesFiveSecondsAfterSpawnThenSixtyAfterEachPass) {
    test::ManualTimers timers;
    add_note("a.md");
    connect_notes();
    auto worker = spawn_worker([&](auto delay, auto fn) { return timers.schedule(delay, std::move(fn)); }, &events,
                               dir.path(), engine);
    timers.advance(4999ms);
    EXPECT_TRUE(events.all().empty());
    timers.advance(1ms);
    EXPECT_EQ(events.all(), (std::vector<std::string>{kUpdatedNotes, kNotesUpdated}));

    add_note("b.md");
    connect_notes();
    timers.advance(59999ms);
    EXPECT_EQ(events.all().size(), 2u);
    timers.advance(1ms);
    EXPECT_EQ(events.all().size(), 4u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 2);

    worker.cancel();
    connect_notes();
    timers.advance(10min);
    EXPECT_EQ(events.all().size(), 4u);
}

TEST_F(SyncLoop, APassWhileAnotherRunsAnswersZeroAndLeavesTheFlag) {
    add_note("a.md");
    connect_notes();
    SYNC_RUNNING = true;
    EXPECT_EQ(pass().value_or(99), 0u);
    EXPECT_TRUE(SYNC_RUNNING);
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_import_runs"), 0);
    EXPECT_TRUE(events.all().empty());

    SYNC_RUNNING = false;
    EXPECT_EQ(pass().value_or(99), 1u);
    EXPECT_FALSE(SYNC_RUNNING);
}

TEST_F(SyncLoop, EachSuccessIsAnnouncedThenOneNotesUpdate) {
    add_source("feed_a");
    add_source("feed_b");
    auto ok = [](db::Database&, std::string_view id, const llm::SharedLlmEngine*) -> Result<LocalImportResult> {
        return LocalImportResult{.source_id = std::string(id)};
    };
    EXPECT_EQ(pass(ok).value_or(99), 2u);
    EXPECT_EQ(events.all(), (std::vector<std::string>{R"(integrations:updated "feed_a")",
                                                      R"(integrations:updated "feed_b")", kNotesUpdated}));
}

TEST_F(SyncLoop, FailingSourcesAreDeferredWithTheirMessageAndNothingIsEmitted) {
    // The desktop calendar fails for want of a session bus.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
    add_source("feed_a");
    exec("UPDATE local_sources SET enabled = 1, permission_status = 'granted', connected_at = datetime('now') "
         "WHERE id = 'macos_calendar'");
    EXPECT_EQ(pass().value_or(99), 0u);
    EXPECT_TRUE(events.all().empty());

    EXPECT_EQ(text("SELECT status || ' | ' || last_error FROM local_sources WHERE id = 'feed_a'"),
              "needs_attention | Unknown integration: feed_a");
    EXPECT_TRUE(log.contains("[integrations] feed_a sync deferred: Unknown integration: feed_a"));
    const std::string calendar = text("SELECT last_error FROM local_sources WHERE id = 'macos_calendar'");
    EXPECT_EQ(text("SELECT status FROM local_sources WHERE id = 'macos_calendar'"), "needs_attention");
    EXPECT_TRUE(log.contains("[integrations] macos_calendar sync deferred: " + calendar));
    // Deferred by their own interval: the next pass finds nothing due.
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_sources WHERE next_scan_after > datetime('now')"), 2);
    EXPECT_EQ(pass().value_or(99), 0u);
}

// A source cut short by the program's quit is no failure: it is not deferred, and the pass
// syncs nothing after it.
TEST_F(SyncLoop, AQuitEndsThePassWithoutDeferringTheSource) {
    add_source("feed_a");
    add_source("feed_b");
    std::vector<std::string> asked;
    auto quitting = [&](db::Database&, std::string_view id, const llm::SharedLlmEngine*) -> Result<LocalImportResult> {
        asked.emplace_back(id);
        return fail("the program is quitting", ErrorKind::Cancelled);
    };
    EXPECT_EQ(pass(quitting).value_or(99), 0u);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_sources WHERE status = 'needs_attention'"), 0);
    EXPECT_TRUE(events.all().empty());
}

TEST_F(SyncLoop, SourcesWithoutAnImporterAnswerTheirMessages) {
    for (auto [id, message] : {std::pair{"ics_files", "ICS files are a manual fallback; import a file from Settings."},
                               std::pair{"dropbox", "Unknown integration: dropbox"},
                               std::pair{"local_notes", "Choose a notes folder before enabling automatic notes sync."}}) {
        SCOPED_TRACE(id);
        auto result = sync_source_now(db, id, nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), message);
    }
}

TEST_F(SyncLoop, TheNotesImportGetsTheModelOnlyWhenReadyAndUnblocked) {
    test::ScriptedEngine model;
    model.srv.set_fallback(test::props_reply(8192));
    add_source("feed_a");
    std::vector<bool> given;
    auto record = [&](db::Database& db, std::string_view id, const llm::SharedLlmEngine* m) -> Result<LocalImportResult> {
        given.push_back(m != nullptr);
        // Due again for the next pass.
        EXPECT_TRUE(db.execute("UPDATE local_sources SET next_scan_after = NULL WHERE id = ?1", {id}));
        return LocalImportResult{};
    };
    ASSERT_TRUE(pass(record));   // no server
    engine = model.engine;
    ASSERT_TRUE(pass(record));   // ready
    {
        auto user = llm::llm_priority::enter_lane(llm::LlmLane::User, "test");
        ASSERT_TRUE(pass(record));   // a user request holds the model
    }
    EXPECT_EQ(given, (std::vector<bool>{false, true, false}));
}

}  // namespace sync_loop_test
}  // namespace qv::integrations
