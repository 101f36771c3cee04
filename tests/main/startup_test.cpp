// The start-up sequence in process over a data folder a crashed run left behind.
#include <gtest/gtest.h>

#include <fstream>

#include "core/events.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "db/topics.h"
#include "integrations/sync_client.h"
#include "integrations/tray.h"
#include "llm/model_manager.h"
#include "session/app_state.h"
#include "main/startup.h"
#include "shell/autostart.h"
#include "shell/tray.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::main {
namespace {

// Drops what it is given, for tests that check the log or the application state instead of what
// the page receives.
struct NoEvents final : EventSink {
    void deliver(std::string_view, std::string_view) override {}
};

// Member order matters: the folder comes first because the paths below are built from it, and it
// is destroyed last, after the log, the sink and the runtime. A test's App is a local of the test
// body, so it is gone before the events and runtime whose addresses it was handed.
struct StartupTest : ::testing::Test {
    test::TempDir dir{"startup"};
    // Only a path at this point. Tests that seed a database or models create the folder first; the
    // others leave that to the setup.
    std::filesystem::path data = dir.path() / "com.quorvane.listener";
    // Points the configuration folder into the temporary one, so the sign-in launch state of the
    // machine's real user stays out of the tests.
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 2}};
    NoEvents events;
    test::LogCapture log{true};

    // A failure is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function
    // that returns a value. The caller then gets null, which is why callers follow with
    // ASSERT_TRUE(app) before they dereference it.
    std::unique_ptr<App> setup() {
        auto app = setup_app({.args = {"quorvane-listener"}, .events = &events, .runtime = &runtime, .app_data_dir = data});
        EXPECT_TRUE(app) << app.error().describe();
        return app ? std::move(*app) : nullptr;
    }
    // Reads through a connection of its own and keeps three outcomes apart: the stored end time,
    // "open" when the column is NULL, and "missing" when there is no such row.
    std::string ended_at(std::string_view id) {
        auto db = db::Database::open(data).value();
        return db.query_one("SELECT coalesce(ended_at, 'open') FROM sessions WHERE id = ?1", {id},
                            [](const db::Statement& r) { return r.text(0); })
            .value()
            .value_or("missing");
    }
};

// The program holds the folder's lock before the setup runs, so nothing else can be recording
// into a session left open: a recent one is closed as well as an old one.
TEST_F(StartupTest, ClosesTheSessionsACrashLeftOpen) {
    std::filesystem::create_directories(data);
    {
        // The inner block ends this connection before the setup opens the same folder.
        auto db = db::Database::open(data).value();
        ASSERT_TRUE(db::create_session(db, "crashed", "Standup"));
        // create_session takes no start time, so the older session is backdated by SQL; the second
        // one keeps the time of its creation.
        ASSERT_TRUE(db.execute("UPDATE sessions SET started_at = datetime('now', '-31 minutes') WHERE id = 'crashed'"));
        ASSERT_TRUE(db::create_session(db, "killed", "Now"));
    }
    auto app = setup();
    ASSERT_TRUE(app);
    EXPECT_NE(ended_at("crashed"), "open");
    EXPECT_NE(ended_at("killed"), "open");
    EXPECT_TRUE(log.contains("[db] Closed 2 orphaned sessions from previous crashes"));
}

// Runs the setup twice over one database. The first start closes the topic, reports the coverage
// and leaves a live cursor of 1 under kReconciledAtStartup; the second must leave the session
// alone although it has an open topic again.
TEST_F(StartupTest, ReconcilesACrashedSessionsTopicsOnceAndNeverAgain) {
    // The log line shows the first eight characters of this id, "crashed-".
    const std::string id = "crashed-0000-4000-8000-000000000001";
    std::filesystem::create_directories(data);
    {
        auto db = db::Database::open(data).value();
        ASSERT_TRUE(db::create_session(db, id, "Standup"));
        // The rows span 2.0 to 3.5, 4.0 to 5.5 and 6.0 to 7.5 seconds, so the topic opened below
        // at 4.0 begins exactly with row 2. Row 1 is the one gap in the expected report.
        for (int seq = 1; seq <= 3; ++seq)
            ASSERT_TRUE(db::insert_segment(db, {.session_id = id, .sequence_number = seq, .speaker = "You",
                                                .text = "row", .start_time = seq * 2.0, .end_time = seq * 2.0 + 1.5,
                                                .audio_source = "microphone"}));
        // The topic starts at row 2, so row 1 stays uncovered: the report is not clean.
        ASSERT_TRUE(db::open_topic(db, id, "Intro", std::nullopt, 4.0, 2));
    }
    {
        // The block also ends the first App, so the second setup does not run beside it.
        auto app = setup();
        ASSERT_TRUE(app);
        EXPECT_TRUE(log.contains("[topic-coverage] startup reconcile crashed- NOT clean — open=0 gaps=1 orphaned=0"))
            << ::testing::PrintToString(log.lines_starting("[topic-coverage]"));
        EXPECT_TRUE(log.contains("[topic-coverage] startup reconciliation: 1 crashed session(s) reconciled"));
        EXPECT_EQ(db::get_live_cursor(app->state->db, id, kReconciledAtStartup).value(), 1);
        // "Intro" was closed by the start-up, in line with open=0 in the report.
        EXPECT_TRUE(db::sessions_with_open_topics(app->state->db).value().empty());
        // The session gains an open topic again (a crash during a later, continued recording).
        ASSERT_TRUE(db::open_topic(app->state->db, id, "Later", std::nullopt, 7.0, 3));
    }
    // Without this the first start's lines would still be there and the check for silence below
    // would fail.
    log.clear();
    auto again = setup();
    ASSERT_TRUE(again);
    EXPECT_TRUE(log.lines_starting("[topic-coverage]").empty()) << ::testing::PrintToString(log.lines());
    // The topic that is still open shows that the session was really skipped, not reconciled
    // without a log line.
    EXPECT_EQ(db::sessions_with_open_topics(again->state->db).value(), std::vector<std::string>{id});
}

TEST_F(StartupTest, BuildsTheStateIdleAndLeavesSignInLaunchOff) {
    auto app = setup();
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->background);
    EXPECT_FALSE(app->meeting_active->is_active());
    EXPECT_FALSE(app->state->is_recording.get());
    EXPECT_EQ(app->state->app_data_dir, data);
    ASSERT_TRUE(app->autostart);
    EXPECT_FALSE(app->autostart->is_enabled());
    EXPECT_TRUE(std::filesystem::is_directory(data / "control"));
    EXPECT_TRUE(started_in_background({"x", "--background"}));
    // The flag must match a whole argument exactly: a value after it or a space before it makes it
    // a different argument.
    EXPECT_FALSE(started_in_background({"x", "--background=1", " --background"}));
}

// The shell as the tray sees it, with one item at most: what it was made with.
class RecordingTrayHost final : public integrations::tray::TrayHost, public shell::Tray {
public:
    // One object plays both roles, so what the setup creates through the tray can be read back
    // from the host.
    shell::Tray* tray() override { return this; }
    void show_window(const std::string&) override {}
    void focus_window(const std::string&) override {}
    void quit() override {}
    // Keeps the whole spec, including its on_menu callback, so a test can choose a menu item by
    // calling it. A later create replaces the earlier item.
    Status create(shell::TrayItemSpec spec) override {
        std::lock_guard lock(m);
        item = std::move(spec);
        return {};
    }
    bool has(std::string_view id) const override {
        std::lock_guard lock(m);
        return item && item->id == id;
    }
    // The setters report success and store nothing, so the item stays as create last received it.
    Status set_menu(std::string_view, shell::TrayMenu) override { return {}; }
    Status set_tooltip(std::string_view, std::string_view) override { return {}; }
    Status set_title(std::string_view, std::string_view) override { return {}; }

    // Mutable because has() is const and still has to lock.
    mutable std::mutex m;
    std::optional<shell::TrayItemSpec> item;
};

TEST_F(StartupTest, InstallsTheRealtimeClientAndTheTrayWithItsStart) {
    test::RecordedEvents page;
    // The page and the host are declared before the app because the setup takes their addresses;
    // they are destroyed after it.
    RecordingTrayHost host;
    auto app = setup_app({.args = {"quorvane-listener"}, .events = &page, .runtime = &runtime, .app_data_dir = data,
                          .tray = &host});
    ASSERT_TRUE(app) << app.error().describe();
    auto& state = *(*app)->state;
    // The slot holds a base pointer. The cast gives null both for an empty slot and for a client
    // of another type, so one assertion covers both.
    auto client = std::dynamic_pointer_cast<integrations::SyncClient>(state.sync_client.get());
    ASSERT_TRUE(client) << "the slot holds the realtime client";
    EXPECT_EQ(client->url(), "/api/listener/ws");
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(client->session_id(), std::nullopt);

    ASSERT_TRUE(host.item);
    EXPECT_EQ(host.item->id, "qel-meetings");
    EXPECT_EQ(host.item->menu.size(), 8u);

    // The start item asks the page, then starts from the application state: without a model
    // that start fails, and says so.
    host.item->on_menu("qel_start_current");
    // Checked without waiting, so the callback has to send the event before it returns. The start
    // that follows runs in the background and is polled for.
    EXPECT_EQ(page.payloads("recording:start-now"),
              std::vector<std::string>{R"({"mic_muted":true,"prep_id":null,"title":"New Meeting"})"});
    EXPECT_TRUE(test::wait_until([&] {
        return log.contains("[tray] background start_session error: No approved whisper model available. Install "
                            "large-v3-turbo or distil-large-v3.5.");
    }));
    // A recording already under way stands for a page that has answered the request: the same menu
    // item must now skip the background start.
    state.is_recording.set(true);
    host.item->on_menu("qel_start_current");
    EXPECT_TRUE(
        test::wait_until([&] { return log.contains("[tray] background start skipped — start already handled"); }));
    state.is_recording.set(false);
}

// The fixture's setup passes no tray. The realtime client is installed all the same, and not one
// "[tray]" line is logged.
TEST_F(StartupTest, WithoutATrayTheProgramRunsQuietlyWithoutOne) {
    auto app = setup();
    ASSERT_TRUE(app);
    EXPECT_TRUE(std::dynamic_pointer_cast<integrations::SyncClient>(app->state->sync_client.get()));
    EXPECT_TRUE(log.lines_starting("[tray]").empty());
}

TEST_F(StartupTest, CleansStaleFactsAndSurvivesAFailedCleanUp) {
    std::filesystem::create_directories(data);
    // Used twice under the same id, the second time after a start has deleted the first row. An
    // ASSERT in here returns from the lambda only, not from the test.
    auto weak_fact = [&] {
        auto db = db::Database::open(data).value();
        ASSERT_TRUE(db.execute("INSERT INTO facts (id, entity, attribute, value, confidence) "
                               "VALUES ('weak', 'Acme', 'ceo', 'Dana', 0.1)"));
    };
    weak_fact();
    {
        auto app = setup();
        ASSERT_TRUE(app);
        EXPECT_TRUE(log.contains("[startup] Cleaned 1 stale facts from FactStore"));
    }
    log.clear();
    {
        auto app = setup();   // nothing to clean: nothing said
        ASSERT_TRUE(app);
        EXPECT_TRUE(log.lines_starting("[startup] Cleaned").empty());
        EXPECT_TRUE(log.lines_starting("[startup] Fact decay").empty());
    }
    // The trigger below fires once per deleted row, so a stale fact has to be there again for the
    // clean-up to fail.
    weak_fact();
    {
        auto db = db::Database::open(data).value();
        // The trigger is stored in the database file, so the setup's own connection meets it.
        // RAISE(ABORT) makes the DELETE fail with this text, which the log then carries after its
        // non-fatal prefix.
        ASSERT_TRUE(db.execute_batch("CREATE TRIGGER keep_facts BEFORE DELETE ON facts "
                                     "BEGIN SELECT RAISE(ABORT, 'facts are kept'); END;"));
    }
    log.clear();
    auto app = setup();
    ASSERT_TRUE(app);
    EXPECT_TRUE(log.contains("[startup] Fact decay failed (non-fatal): facts are kept"))
        << ::testing::PrintToString(log.lines_starting("[startup]"));
}

// Both PLDA files in the models folder give the token matrix its normalizer; a pair that does
// not load, or a missing file, leaves the slot empty and says why.
TEST_F(StartupTest, LoadsTheTokenMatrixPldaNormalizer) {
    // The names pick the fixtures to copy; a null plda leaves that file out. The line is the log
    // text expected for the case.
    struct Case {
        const char* name;
        const char* xvec;
        const char* plda;
        bool loaded;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"pair", "xvec.npz", "plda.npz", true, "[matrix] PLDA normalizer loaded for token matrix (phase 1L-1)"},
        {"wrong width", "xvec-200.npz", "plda-200.npz", false,
         "[matrix] PLDA load failed — skipping plda_whitened_emb column: PLDA output dim 200 does not match "
         "EMBEDDING_DIM=128 — refusing to construct"},
        {"one file", "xvec.npz", nullptr, false, "[matrix] PLDA files not found — plda_whitened_emb column will stay NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty folder. Otherwise the "one file" case would find the
        // plda.npz left by the case before it, and copy_file would fail on a file that already
        // exists.
        std::filesystem::remove_all(data / "models");
        std::filesystem::create_directories(data / "models");
        // Whatever the fixture is called, it is copied under the fixed name the setup looks for,
        // so the 200-wide pair is found and then refused against the expected 128.
        std::filesystem::copy_file(test::npz_fixture(c.xvec), data / "models" / "xvec_transform.npz");
        if (c.plda) std::filesystem::copy_file(test::npz_fixture(c.plda), data / "models" / "plda.npz");
        log.clear();
        auto app = setup();
        ASSERT_TRUE(app);
        EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines_starting("[matrix]"));
        EXPECT_EQ(slots(app->state->speaker_identity).plda_normalizer.get() != nullptr, c.loaded);
    }
}

// The live boundary detectors the switches allow are built empty; with nothing set, only the
// deferred-centroid buffer stays off.
TEST_F(StartupTest, BuildsTheBoundaryDetectorsTheSwitchesAllow) {
    // One variable at most and its value, then the state expected of the five switches.
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        bool change_point, batch, cascade, cooccurrence, pending;
    };
    // Batch mode belongs to the change-point detector, so turning the detector off turns both off,
    // while QUORVANE_CP_BATCH=0 keeps the detector. " FALSE " counts as off despite its capitals
    // and spaces, but "no" leaves the cascade on.
    const std::vector<Case> cases = {
        {"nothing_set", nullptr, nullptr, true, true, true, true, false},
        {"detector_false_in_capitals", "QUORVANE_CP_DETECTOR", " FALSE ", false, false, true, true, false},
        {"batch_off", "QUORVANE_CP_BATCH", "0", true, false, true, true, false},
        {"cascade_off", "QUORVANE_CP_FAITHFUL", "0", true, true, false, true, false},
        {"cascade_no_is_on", "QUORVANE_CP_FAITHFUL", "no", true, true, true, true, false},
        {"cooccurrence_off", "QUORVANE_COOCCURRENCE_DETECTOR", " FALSE ", true, true, true, false, false},
        {"pending_on", "QUORVANE_PENDING_CLUSTER", "true", true, true, true, true, true},
    };
    // Clears all five variables for the whole test, so that values from the developer's shell
    // cannot change a case.
    std::vector<std::unique_ptr<test::ScopedEnv>> unset;
    for (const char* v : {"QUORVANE_CP_DETECTOR", "QUORVANE_CP_BATCH", "QUORVANE_CP_FAITHFUL",
                          "QUORVANE_COOCCURRENCE_DETECTOR", "QUORVANE_PENDING_CLUSTER"})
        unset.push_back(std::make_unique<test::ScopedEnv>(v, nullptr));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so a case's value does not reach the next. The app is
        // declared after it and is destroyed first.
        std::optional<test::ScopedEnv> set;
        if (c.variable) set.emplace(c.variable, c.value);
        auto app = setup();
        ASSERT_TRUE(app);
        auto& st = *app->state;
        // A detector that was not built counts as batch off, so the flag is never read from an
        // empty slot.
        const bool batch =
            slots(st.speaker_identity).change_point_detector.with([](const auto& d) { return d && d->batch_enabled(); });
        EXPECT_EQ(slots(st.speaker_identity).change_point_detector.with([](const auto& d) { return d.has_value(); }),
                  c.change_point);
        EXPECT_EQ(batch, c.batch);
        EXPECT_EQ(slots(st.speaker_identity).faithful_cascade.with([](const auto& d) { return d.has_value(); }), c.cascade);
        EXPECT_EQ(slots(st.speaker_identity).cooccurrence_detector.with([](const auto& d) { return d.has_value(); }),
                  c.cooccurrence);
        EXPECT_EQ(slots(st.speaker_identity).pending_cluster_manager.with([](const auto& d) { return d.has_value(); }),
                  c.pending);
    }
}

// The setup must return an error here instead of an App, and the description must open with the
// step that failed.
TEST_F(StartupTest, AnUnopenableDatabaseIsFatal) {
    std::filesystem::create_directories(data / "listener.db");   // a folder where the file should be
    auto app = setup_app({.events = &events, .runtime = &runtime, .app_data_dir = data});
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().describe().starts_with("Failed to initialize database")) << app.error().describe();
}

// The places the README gives for model files, from the default data folder: a whisper model in
// its models folder is listed and chosen; a GGUF in the language-model folder (llm-models, as
// no resources folder sits beside this test program) is what the model engine picks.
TEST(StartupModels, ModelsPlacedWhereTheReadmeSaysAreFound) {
    // Does not use the fixture, which passes a data folder of its own; here the default one has to
    // be worked out.
    test::TempDir dir("startup-models");
    // Must be in place before app_data_dir() is called below, or the files would land in the real
    // user's data folder.
    test::ScopedHome home(dir.path());
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    test::LogCapture log(true);
    Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 2});
    NoEvents events;
    const auto data = app_data_dir().value();
    for (const auto& file : {data / "models" / "ggml-distil-large-v3.5.bin", data / "llm-models" / "gemma-4-E2B-it.gguf"}) {
        std::filesystem::create_directories(file.parent_path());
        // The content is not a model at all: these checks rest on where the files are and what
        // they are called.
        std::ofstream(file) << "placed by hand";
    }
    // No app_data_dir is given, so the setup has to arrive at the same folder as the call above.
    auto app = setup_app({.args = {"quorvane-listener"}, .events = &events, .runtime = &runtime});
    ASSERT_TRUE(app) << app.error().describe();
    const auto& state = *(*app)->state;

    EXPECT_EQ(state.model_manager.get_best_model_name(), "distil-large-v3.5");
    auto listed = state.model_manager.list_models();
    // The list also holds a model that is not on disk. The order matters to the checks: the placed
    // model is the second entry.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[0].is_downloaded);
    EXPECT_TRUE(listed[1].is_downloaded);
    EXPECT_EQ(listed[1].path, data / "models" / "ggml-distil-large-v3.5.bin");

    EXPECT_EQ(state.llm_models_dir, data / "llm-models");
    // With no fallback folder, the file picked can only come from the folder the setup chose.
    const llm::LlmModelManager models{.models_dir = state.llm_models_dir, .fallback_dir = std::nullopt};
    EXPECT_EQ(llm::select_llama_model_for_backend(models, 16000, false), data / "llm-models" / "gemma-4-E2B-it.gguf");
}

}  // namespace
}  // namespace qv::main
