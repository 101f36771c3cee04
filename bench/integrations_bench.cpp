// Meeting alerts and the workspace push: one alert pass that raises 20 alerts (target: under
// 50 ms; notifications are not part of it) and the push payload of a 2,000-row meeting with 30
// notes, turns included (target: under 20 ms). The tray and the realtime client: a menu rebuild
// with 20 qualifying preps (target: under 2 ms), and the realtime message of one committed row,
// built under the application state's slot lock as the live commit does (target: under 5 us).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "db/database.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "integrations/meeting_alerts.h"
#include "integrations/meeting_sync_payload.h"
#include "integrations/sync_client.h"
#include "integrations/tray.h"
#include "core/guarded.h"
#include "memory/qel_session.h"
#include "shell/tray.h"
#include "support/fake_secrets.h"
#include "support/temp_dir.h"

namespace {

namespace alerts = qv::integrations::alerts;
namespace sync = qv::integrations::meeting_sync;

qv::db::Database bench_open(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().describe());
    return std::move(*db);
}

void BM_AlertPassTwentyDue(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"alerts-bench"};
    auto db = bench_open(dir.path());
    qv::ManualClock clock;
    clock.advance(*qv::parse_sqlite_utc("2025-06-02 13:00:00") - clock.system_now());
    // 20 due preps among 200 of the day, as a busy calendar leaves them.
    for (int i = 0; i < 200; ++i) {
        const std::string id = "prep-" + std::to_string(i);
        const bool due = i < 20;
        const auto start = clock.system_now() + std::chrono::seconds(due ? i * 5 : 3600 + i * 60);
        if (!qv::db::create_meeting_prep(db, id, "Planning " + std::to_string(i), "Dana, Lee", std::nullopt, "Agree") ||
            !qv::db::update_meeting_prep_field(db, id, "scheduled_start_at", qv::to_sqlite_utc(start)) ||
            !qv::db::update_meeting_prep_field(db, id, "is_likely_meeting", "1"))
            return state.SkipWithError("could not write the preps");
    }
    const alerts::AlertApp app{.notify = [](std::string_view, std::string_view) {},
                               .refresh_tray = [](qv::db::Database&) -> qv::Status { return {}; },
                               .clock = &clock};
    for (auto _ : state) {
        state.PauseTiming();
        (void)db.execute_batch("DELETE FROM meeting_alert_state;");
        state.ResumeTiming();
        auto raised = alerts::run_due_alerts_for_app(app, dir.path());
        if (!raised || *raised != 20) return state.SkipWithError("the pass did not raise 20 alerts");
    }
    state.counters["alerts_per_s"] = benchmark::Counter(20, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AlertPassTwentyDue)->Unit(benchmark::kMillisecond);

void BM_BuildPayloadOfALongMeeting(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"sync-bench"};
    auto db = bench_open(dir.path());
    auto secrets = std::make_shared<qv::test::FakeSecrets>();
    secrets->names["device-id"] = "dev-1";
    qv::memory::install_account_secrets(secrets);
    auto written = db.transaction([&]() -> qv::Status {
        if (auto s = qv::db::create_session(db, "s1", "Quarterly planning"); !s) return s;
        for (int i = 0; i < 2000; ++i) {
            // Speakers alternate every few rows, so turns merge a handful of rows each.
            const int who = (i / 4) % 3;
            auto row = qv::db::insert_segment(
                db, {.session_id = "s1",
                     .sequence_number = i,
                     .speaker = who == 0 ? "You" : "Speaker " + std::to_string(who),
                     .speaker_index = who,
                     .text = "so the plan for next week is to finish the migration and then review the numbers",
                     .start_time = i * 2.5,
                     .end_time = i * 2.5 + 2.4,
                     .audio_source = who == 0 ? "microphone" : "system"});
            if (!row) return std::unexpected(row.error());
        }
        for (int i = 0; i < 30; ++i) {
            const char* tags = i % 3 == 0 ? R"(["ai","decision"])" : i % 3 == 1 ? R"(["ai","key-point"])" : "[]";
            if (auto n = qv::db::add_note(db, "n" + std::to_string(i), "s1", "Agreed to move the launch by a week",
                                          i * 60.0, std::nullopt, tags);
                !n)
                return n;
        }
        return {};
    });
    if (!written) return state.SkipWithError("could not write the meeting");
    const qv::memory::qel_session::AccountIdentity who{.mode = "corporate", .email = "dana@acme.example",
                                                       .org_id = "org-1"};
    const auto now = std::chrono::system_clock::now();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto payload = sync::build_payload(&db, "s1", who, true, now);
        if (!payload) return state.SkipWithError("the payload failed");
        auto body = sync::encode_payload(*payload);
        if (!body) return state.SkipWithError("the payload did not encode");
        bytes = body->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildPayloadOfALongMeeting)->Unit(benchmark::kMillisecond);

// The tray facility without a status area to draw in: the item exists and takes every change.
class BenchTray final : public qv::shell::Tray {
public:
    qv::Status create(qv::shell::TrayItemSpec) override { return {}; }
    bool has(std::string_view) const override { return true; }
    qv::Status set_menu(std::string_view, qv::shell::TrayMenu menu) override {
        last = std::move(menu);
        return {};
    }
    qv::Status set_tooltip(std::string_view, std::string_view text) override {
        tooltip = text;
        return {};
    }
    qv::Status set_title(std::string_view, std::string_view) override { return {}; }
    qv::shell::TrayMenu last;
    std::string tooltip;
};

void BM_TrayRebuildWithTwentyPreps(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"tray-bench"};
    auto db = bench_open(dir.path());
    qv::ManualClock clock;
    clock.advance(*qv::parse_sqlite_utc("2025-06-02 13:00:00") - clock.system_now());
    for (int i = 0; i < 20; ++i) {
        const std::string id = "prep-" + std::to_string(i);
        const auto start = clock.system_now() + std::chrono::minutes(30 + i * 30);
        if (!qv::db::create_meeting_prep(db, id, "Quarterly roadmap review, part " + std::to_string(i), "Dana, Lee",
                                         std::nullopt, "Agree") ||
            !qv::db::update_meeting_prep_field(db, id, "scheduled_start_at", qv::to_sqlite_utc(start)) ||
            !qv::db::update_meeting_prep_field(db, id, "is_likely_meeting", "1"))
            return state.SkipWithError("could not write the preps");
    }
    BenchTray tray;
    if (!qv::integrations::tray::refresh_tray(&tray, db, &clock) || tray.last.size() != 8 ||
        tray.tooltip.find("part 0 at") == std::string::npos)
        return state.SkipWithError("the rebuild did not show the next meeting");
    for (auto _ : state) benchmark::DoNotOptimize(qv::integrations::tray::refresh_tray(&tray, db, &clock));
}
BENCHMARK(BM_TrayRebuildWithTwentyPreps)->Unit(benchmark::kMicrosecond);

void BM_SegmentMessageUnderTheSlotLock(benchmark::State& state) {
    qv::Guarded<std::shared_ptr<qv::session::WorkspaceSync>> slot(
        std::make_shared<qv::integrations::SyncClient>(qv::integrations::realtime_url()));
    qv::transcription::Segment row;
    row.sequence_number = 412;
    row.speaker = "Speaker 2";
    row.speaker_index = 2;
    row.audio_source = "system";
    row.text = "so the plan for next week is to finish the migration and then review the numbers";
    row.start_time_seconds = 1234.5678;
    row.end_time_seconds = 1238.0412;
    row.confidence = 0.8731;
    row.is_final = true;
    if (qv::integrations::segment_message(row).size() < 200) return state.SkipWithError("the message is short");
    for (auto _ : state) {
        slot.with([&](std::shared_ptr<qv::session::WorkspaceSync>& client) {
            benchmark::DoNotOptimize(client->send_segment(row));
        });
    }
    state.counters["rows_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmentMessageUnderTheSlotLock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
