// The final re-pass's worker and supervisor, with a scripted driver and a hand-driven clock for
// the supervisor's limits; the worker opens a real listener.db.
#include "repass/final_repass.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/final_repass_progress.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "repass/final_repass_progress.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSession = "0f2c7d1e-5b4a-4c3e-9a8b-7d6e5f4a3b2c";

json only_payload(const test::RecordedEvents& events, std::string_view name) {
    const auto payloads = events.payloads(name);
    EXPECT_EQ(payloads.size(), 1u) << name;
    return payloads.empty() ? json() : json::parse(payloads.front());
}

TEST(FinalRepassProgress, SnapshotCountsIdleFromCreationThenFromEachHeartbeat) {
    ManualClock clock;
    FinalRepassProgress progress("abc", &clock);
    EXPECT_EQ(progress.snapshot().phase, "spawned");
    clock.advance(7s);
    EXPECT_EQ(progress.snapshot().idle_ms, 7000u);
    EXPECT_EQ(progress.snapshot().sequence, 0u);
    progress.heartbeat("worker_init");
    clock.advance(250ms);
    const auto snap = progress.snapshot();
    EXPECT_EQ(snap.phase, "worker_init");
    EXPECT_EQ(snap.idle_ms, 250u);
    EXPECT_EQ(snap.sequence, 1u);
}

// Drives the supervisor one 30 s tick at a time; `on_tick` plays the worker at each tick's end
// (seconds since the start) and says whether it is done.
struct SupervisorRun {
    ManualClock clock;
    std::shared_ptr<FinalRepassProgress> progress;
    test::RecordedEvents events;
    std::function<DoneWait(std::uint64_t)> on_tick;

    explicit SupervisorRun(std::string id) : progress(std::make_shared<FinalRepassProgress>(std::move(id), &clock)) {}

    void run() {
        auto [tx, rx] = make_channel<FinalRepassDone>(1);
        std::uint64_t secs = 0;
        SupervisorTiming timing{&clock, [&](std::chrono::milliseconds d) {
                                    clock.advance(d);
                                    secs += static_cast<std::uint64_t>(d.count() / 1000);
                                    return on_tick(secs);
                                }};
        run_final_repass_supervisor(progress, rx, &events, timing);
    }
};

TEST(FinalRepassSupervisor, AWorkerDoneWithinTheFirstTickGivesOnlyTheNormalExit) {
    test::LogCapture log(true);
    SupervisorRun run(kSession);
    run.on_tick = [&](std::uint64_t) {
        run.clock.advance(-18s);   // the worker ended 12 s in
        return DoneWait::Done;
    };
    run.run();
    EXPECT_EQ(log.lines_starting("[final-repass]"),
              std::vector<std::string>{"[final-repass] supervisor: worker exited normally after 12000 ms"});
    EXPECT_TRUE(run.events.payloads("transcript:diarization_incomplete").empty());
}

TEST(FinalRepassSupervisor, LimitsAreCheckedAtTheTicks) {
    struct Case {
        const char* name;
        std::string id;
        std::int64_t heartbeat_every_secs;   // 0: none
        std::int64_t last_heartbeat_at;      // -1: none
        const char* reason;
        std::uint64_t idle_secs;
        std::uint64_t elapsed_secs;
        std::string short_id;
        bool decoding_from_60 = false;      // a decode begins at 60 s and runs on
        double remaining_at_90 = -1.0;      // the decodes' estimate made at 90 s; negative: none
    };
    const std::vector<Case> cases = {
        // Beating every tick, a 31-minute worker is cut at the first tick at or after 1800 s.
        {"hard", kSession, 30, -1, "final_repass_hard_timeout", 0, 1800, kSession.substr(0, 8)},
        // No heartbeat at all: idle counts from the record's creation.
        {"idle from creation", "abcde", 0, -1, "final_repass_idle_timeout", 480, 480, "abcde"},
        // Last beat at 100 s: idle 470 s at the 570 s tick, 500 s at the next.
        {"idle after a beat", kSession, 0, 100, "final_repass_idle_timeout", 500, 600, kSession.substr(0, 8)},
        // A decode that runs is never idle, however long one window takes; it is the whole
        // run's limit that ends the wait.
        {"decoding is no stall", kSession, 0, -1, "final_repass_hard_timeout", 1740, 1800, kSession.substr(0, 8),
         true},
        // An estimate of 1200 s left at 90 s expects the end at 1290 s: the limit is twice that.
        {"hard, sized by the estimate", kSession, 30, -1, "final_repass_hard_timeout", 0, 2580, kSession.substr(0, 8),
         false, 1200.0},
        // One that expects the end soon leaves the half hour as it is.
        {"hard, a short estimate", kSession, 30, -1, "final_repass_hard_timeout", 0, 1800, kSession.substr(0, 8), false,
         300.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(true);
        SupervisorRun run(c.id);
        run.on_tick = [&](std::uint64_t secs) {
            if (c.heartbeat_every_secs > 0) run.progress->heartbeat(fmt::format("phase at {}", secs));
            if (c.decoding_from_60 && secs == 60) run.progress->decoding(true);
            if (c.remaining_at_90 >= 0.0 && secs == 90) run.progress->expect_remaining(c.remaining_at_90);
            if (c.last_heartbeat_at >= 0 && secs == 90) {
                run.clock.advance(10s);
                run.progress->heartbeat("phase at 100");
                run.clock.advance(-10s);
            }
            return DoneWait::TimedOut;
        };
        run.run();
        const json ev = only_payload(run.events, "transcript:diarization_incomplete");
        EXPECT_EQ(ev["session_id"], c.id);
        EXPECT_EQ(ev["reason"], c.reason);
        EXPECT_EQ(ev["idle_secs"].get<std::uint64_t>(), c.idle_secs);
        EXPECT_EQ(ev["elapsed_secs"].get<std::uint64_t>(), c.elapsed_secs);
        const std::string phase = run.progress->phase();
        EXPECT_EQ(ev["phase"], phase);
        EXPECT_TRUE(log.contains(fmt::format("[final-repass] FATAL: {} waiting for worker — session {} phase=\"{}\" "
                                             "idle={}s elapsed={}s segments may remain unlabeled at final tier",
                                             c.reason, c.short_id, phase, c.idle_secs, c.elapsed_secs)));
        const auto alive = log.lines_starting("[final-repass] supervisor: alive session=" + c.short_id + " ");
        EXPECT_EQ(alive.size(), c.elapsed_secs / 30 - 1);
    }
}

TEST(FinalRepassSupervisor, TheProgramClosingEndsItWithoutAWord) {
    test::LogCapture log(true);
    test::RecordedEvents events;
    auto progress = std::make_shared<FinalRepassProgress>(kSession);
    auto [tx, rx] = make_channel<FinalRepassDone>(1);
    std::stop_source closing;
    closing.request_stop();
    run_final_repass_supervisor(progress, rx, &events, {.stop = closing.get_token()});   // the real wait
    EXPECT_TRUE(log.lines_starting("[final-repass]").empty());
    EXPECT_TRUE(events.payloads("transcript:diarization_incomplete").empty());
}

struct WorkerFixture : ::testing::Test {
    test::TempDir dir;
    test::RecordedEvents events;
    int name_resolutions = 0;

    FinalRepassWorkerInputs inputs(FinalRepassDriver driver) {
        return {kSession, dir.path(), dir / "models/wespeaker-resnet34.onnx", &events, std::move(driver),
                [this] { ++name_resolutions; }};
    }
};

TEST_F(WorkerFixture, AFinishedRepassIsAnnouncedAndNamesAreResolved) {
    // The count is of final labels; the clustering's numbers may have been cleared since.
    struct Case {
        std::vector<std::optional<std::string>> final_labels;
        std::size_t labeled;
    };
    for (const auto& c : {Case{{"Speaker 2", std::nullopt, "Speaker 1"}, 2}, Case{{std::nullopt}, 0}}) {
        events.clear();
        name_resolutions = 0;
        test::LogCapture log(true);
        auto progress = std::make_shared<FinalRepassProgress>(kSession);
        std::string phase_seen;
        auto [tx, rx] = make_channel<FinalRepassDone>(1);
        run_final_repass_worker(inputs([&](const std::string& id, transcription::AudioBufferManager&, db::Database&,
                                           const std::filesystem::path& model) -> Result<FinalRepassResult> {
                                    EXPECT_EQ(id, kSession);
                                    EXPECT_EQ(model.filename(), "wespeaker-resnet34.onnx");
                                    phase_seen = progress->phase();
                                    audio::final_repass_progress::heartbeat_current("final_cluster_start rows=3");
                                    FinalRepassResult r{2, {1u, 0u, 0u}, 40, {12.5, 30.0, 41.0}, 1234};
                                    r.final_labels = c.final_labels;
                                    return r;
                                }),
                                progress, tx);
        EXPECT_EQ(phase_seen, "worker_init");
        EXPECT_EQ(progress->phase(), "final_cluster_start rows=3");
        EXPECT_TRUE(rx.try_recv().has_value());
        EXPECT_EQ(only_payload(events, "transcript:relabeled"),
                  (json{{"session_id", kSession},
                        {"tier", "final"},
                        {"k_clusters", 2},
                        {"segs_labeled", c.labeled},
                        {"boundaries", 3},
                        {"elapsed_ms", 1234}}));
        EXPECT_EQ(name_resolutions, 1);
        EXPECT_EQ(log.lines_starting("[final-repass]"),
                  (std::vector<std::string>{
                      "[final-repass] spawned for session 0f2c7d1e",
                      fmt::format("[final-repass] done: k=2 segs_labeled={} dense_windows=40 elapsed=1234ms", c.labeled)}));
    }
}

TEST_F(WorkerFixture, FailuresTellThePageAndStillSendDone) {
    // The driver's error is logged by its top-level text.
    {
        test::LogCapture log(true);
        auto [tx, rx] = make_channel<FinalRepassDone>(1);
        const std::string why = "no audio buffer for session " + kSession + " — final re-pass skipped";
        run_final_repass_worker(inputs([&](auto&&...) -> Result<FinalRepassResult> { return std::unexpected(Error(why)); }),
                                std::make_shared<FinalRepassProgress>(kSession), tx);
        EXPECT_TRUE(log.contains("[final-repass] failed: " + why));
        EXPECT_TRUE(rx.try_recv().has_value());
    }
    // A data folder that is a file: the database does not open and the driver never runs.
    {
        test::LogCapture log(true);
        const auto file = dir / "not-a-folder";
        std::ofstream(file) << "x";
        auto in = inputs([](auto&&...) -> Result<FinalRepassResult> {
            ADD_FAILURE() << "driver ran without a database";
            return FinalRepassResult{};
        });
        in.app_data_dir = file;
        auto [tx, rx] = make_channel<FinalRepassDone>(1);
        run_final_repass_worker(in, std::make_shared<FinalRepassProgress>(kSession), tx);
        EXPECT_EQ(log.lines_starting("[final-repass] DB open failed: ").size(), 1u);
        EXPECT_TRUE(log.lines_starting("[final-repass] failed:").empty());
        EXPECT_TRUE(rx.try_recv().has_value());
    }
    const json failed = {{"session_id", kSession}, {"reason", "final_repass_failed"}};
    EXPECT_EQ(events.payloads("transcript:diarization_incomplete"),
              (std::vector<std::string>{failed.dump(), failed.dump()}));
    EXPECT_TRUE(events.payloads("transcript:relabeled").empty());
    EXPECT_EQ(name_resolutions, 0);
}

// How the worker ended, for the session's record: a pass that ends while the program closes was
// interrupted, not failed nor done, whatever it answered (a decode the quit let go returns early),
// and the page is told it is finished later; one that had no speaker model to label with
// resolves no names.
TEST_F(WorkerFixture, TheOutcomeTellsAnInterruptionFromAFailure) {
    struct Case {
        const char* name;
        bool closing;
        std::optional<bool> labels_wait;   // none: the driver fails
        FinalRepassOutcome outcome;
        const char* told;                  // "transcript:diarization_incomplete" reason; none: relabeled
        int names;
        const char* why = nullptr;         // the interruption's cause in its log line
    };
    const std::vector<Case> cases{
        {"done", false, false, FinalRepassOutcome::Done, nullptr, 1},
        {"labels wait", false, true, FinalRepassOutcome::LabelsWait, nullptr, 0},
        {"failed", false, std::nullopt, FinalRepassOutcome::Failed, "final_repass_failed", 0},
        {"interrupted", true, std::nullopt, FinalRepassOutcome::Interrupted, "final_repass_interrupted", 0,
         "the final re-pass was stopped: the program is closing"},
        {"answered well while closing", true, false, FinalRepassOutcome::Interrupted, "final_repass_interrupted", 0,
         "the program is closing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        name_resolutions = 0;
        test::LogCapture log(true);
        std::stop_source program;
        if (c.closing) program.request_stop();
        auto in = inputs([&](auto&&...) -> Result<FinalRepassResult> {
            if (!c.labels_wait) return std::unexpected(Error("the final re-pass was stopped: the program is closing"));
            FinalRepassResult r;
            r.labels_wait = *c.labels_wait;
            return r;
        });
        in.stop = program.get_token();
        auto [tx, rx] = make_channel<FinalRepassDone>(1);
        EXPECT_EQ(run_final_repass_worker(in, std::make_shared<FinalRepassProgress>(kSession), tx), c.outcome);
        EXPECT_TRUE(rx.try_recv().has_value());
        EXPECT_EQ(name_resolutions, c.names);
        if (c.told) {
            EXPECT_EQ(only_payload(events, "transcript:diarization_incomplete"),
                      (json{{"session_id", kSession}, {"reason", c.told}}));
            EXPECT_EQ(log.lines_starting("[final-repass] failed: ").size(), c.closing ? 0u : 1u);
        } else {
            EXPECT_EQ(events.payloads("transcript:relabeled").size(), 1u);
        }
        if (c.closing) {
            EXPECT_TRUE(
                log.contains(fmt::format("[final-repass] interrupted: {}; it is done again at the next start", c.why)));
            EXPECT_TRUE(events.payloads("transcript:relabeled").empty());
        }
    }
}

// Rows the pass adds to an ended session are counted in its row, whether it then ends well or
// not (the meeting lists and the clean-up go by that count).
TEST_F(WorkerFixture, TheSessionsRowCountFollowsWhatThePassWrote) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "done" : "failed");
        const std::string id = new_uuid_v4();
        {
            auto db = db::Database::open(dir.path());
            ASSERT_TRUE(db);
            ASSERT_TRUE(db::create_session(*db, id, "Stand-up"));
            ASSERT_TRUE(db::end_session(*db, id));
        }
        auto in = inputs([&](const std::string& sid, transcription::AudioBufferManager&, db::Database& db,
                             const std::filesystem::path&) -> Result<FinalRepassResult> {
            for (int i = 1; i <= 3; ++i)
                EXPECT_TRUE(db::insert_segment(db, {.session_id = sid, .sequence_number = i, .speaker = "(pending)",
                                                    .speaker_index = -1, .text = "decoded after the meeting",
                                                    .start_time = i * 2.0, .end_time = i * 2.0 + 1.5,
                                                    .audio_source = "system"}));
            if (!succeeds) return std::unexpected(Error("load embedding model: no such file"));
            return FinalRepassResult{};
        });
        in.session_id = id;
        auto [tx, rx] = make_channel<FinalRepassDone>(1);
        run_final_repass_worker(in, std::make_shared<FinalRepassProgress>(id), tx);
        auto db = db::Database::open(dir.path());
        ASSERT_TRUE(db);
        auto info = db::get_session_info(*db, id);
        ASSERT_TRUE(info && *info);
        EXPECT_EQ((*info)->total_segments, 3);
    }
}

TEST_F(WorkerFixture, AWorkerThatDiesIsReportedAsDisconnected) {
    test::LogCapture log(true);
    auto progress = std::make_shared<FinalRepassProgress>(kSession);
    auto [tx, rx] = make_channel<FinalRepassDone>(1);
    std::jthread worker([&, tx = std::move(tx)]() mutable {
        run_final_repass_worker(
            inputs([](auto&&...) -> Result<FinalRepassResult> { throw std::runtime_error("index out of range"); }),
            progress, std::move(tx));
    });
    run_final_repass_supervisor(progress, rx, &events);   // the real 30 s wait ends on the disconnect
    worker.join();
    EXPECT_TRUE(log.contains("[final-repass] FATAL: worker disconnected before completion (panic?) — session 0f2c7d1e"));
    EXPECT_EQ(only_payload(events, "transcript:diarization_incomplete"),
              (json{{"session_id", kSession}, {"reason", "final_repass_worker_disconnected"}}));
}

TEST_F(WorkerFixture, AWorkerOutlivingItsSupervisorStillFinishes) {
    test::LogCapture log(true);
    SupervisorRun run(kSession);
    run.on_tick = [&](std::uint64_t secs) {
        run.progress->heartbeat(fmt::format("final_cluster phase at {}", secs));
        return DoneWait::TimedOut;
    };
    run.run();
    ASSERT_EQ(run.events.payloads("transcript:diarization_incomplete").size(), 1u);

    auto [tx, rx] = make_channel<FinalRepassDone>(1);
    { auto gone = std::move(rx); }   // the supervisor has ended
    auto in = inputs([](auto&&...) -> Result<FinalRepassResult> { return FinalRepassResult{1, {1u}, 0, {}, 5}; });
    in.events = &run.events;
    run_final_repass_worker(in, run.progress, tx);
    EXPECT_EQ(run.events.payloads("transcript:relabeled").size(), 1u);
    EXPECT_EQ(name_resolutions, 1);
}

}  // namespace
}  // namespace qv::repass
