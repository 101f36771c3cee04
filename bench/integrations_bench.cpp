// Meeting alerts and the workspace push: one alert pass that raises 20 alerts (target: under
// 50 ms; notifications are not part of it) and the push payload of a 2,000-row meeting with 30
// notes, turns included (target: under 20 ms). The tray and the realtime client: a menu rebuild
// with 20 qualifying preps (target: under 2 ms), and the realtime message of one committed row,
// built under the application state's slot lock as the live commit does (target: under 5 us).
// The integrations store's share of a sync pass with nothing due, run every minute: the schema
// check, the seed and the due query (target: under 5 ms). A local backup of 100,000 note blocks:
// time (target: under 5 s) and the peak of the heap above what it was before, against the file's
// size (target: under three times the file). Calendar files: reading and unfolding a 10 MB .ics of
// 20,000 events (target: under 200 ms), its events read with their times (no target), and
// importing 2,000 events into preps (target: under 2 s). Calendar sign-in: from the browser's
// callback to the page it is answered with, the token exchange against a double on loopback
// included (target: under 50 ms); and one read of a direct calendar that brings 250 events into
// preps, the provider's answer from the double (target: under 500 ms). The sync worker's whole
// pass with nothing due on its kept database (target: under 5 ms), the same pass as the page's
// focus asks for it, its database opened each time (no target), and a notes import of 200
// Markdown files without a model into a fresh database (target: under 2 s). Calendar time zones:
// 20,000 events in an Outlook zone that starts in 1601 (no target), and a zone repeating every
// second since 1601 (target: under 10 ms). The join link of a 4 MB description in three
// shapes that could make its search quadratic (target: under 1 s for the three).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "db/database.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "integrations/backup.h"
#include "integrations/calendar_direct.h"
#include "integrations/calendar_import.h"
#include "integrations/oauth.h"
#include "integrations/ics.h"
#include "integrations/meeting_alerts.h"
#include "integrations/meeting_sync_payload.h"
#include "integrations/notes_import.h"
#include "integrations/sync_loop.h"
#include "llm/shared_engine.h"
#include "integrations/sync_client.h"
#include "integrations/store.h"
#include "integrations/tray.h"
#include "core/guarded.h"
#include "memory/qel_session.h"
#include "shell/shell_switches.h"
#include "shell/tray.h"
#include "support/bridge_client.h"
#include "support/fake_llm_server.h"
#include "support/fake_secrets.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

// Live and peak heap bytes, for the backup's memory figure.
namespace {
// Counts usable block sizes, both when a block is taken and when it is freed, so the two sides
// cancel exactly. Only memory that passes through operator new is seen; what a C library takes
// with malloc directly is not in the figure.
std::atomic<std::int64_t> g_heap_live{0};
// Highest value the live count has reached since the backup benchmark last reset it. It only rises
// in between, so it must be set back before each measured round.
std::atomic<std::int64_t> g_heap_peak{0};
// Turns a malloc result into an operator new result: null becomes bad_alloc, as callers of new
// expect, and anything else is added to the live count.
void* bench_counted(void* p) {
    if (!p) throw std::bad_alloc();
    // fetch_add returns the count before the addition, so the block's size is added once more to
    // get the new total. With 1,000 bytes live and a block of 64, it returns 1,000 and now becomes
    // 1,064.
    const auto now = g_heap_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_heap_peak.load(std::memory_order_relaxed);
    // A failed exchange loads the current peak into the local value, so the loop ends either when
    // this thread has stored its total or when another thread has stored one at least as high. The
    // peak can therefore never be lowered by a race.
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
__attribute__((noinline)) void bench_uncounted(void* p) {
    if (!p) return;
    // The size has to be read before the block is freed; afterwards the pointer may no longer be
    // asked about.
    g_heap_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace
// malloc(0) may return null, which bench_counted would take for exhausted memory, so an empty
// request asks for one byte. The standard array and nothrow forms of new call this one by default,
// so they are counted too.
__attribute__((noinline)) void* operator new(std::size_t n) { return bench_counted(std::malloc(n == 0 ? 1 : n)); }
__attribute__((noinline)) void operator delete(void* p) noexcept { bench_uncounted(p); }
// The size passed in is ignored on purpose: it is the requested size, while the count was raised
// by the usable size, which can be larger. Subtracting the request would leave a remainder live
// after every such free.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { bench_uncounted(p); }

namespace {

namespace alerts = qv::integrations::alerts;
namespace sync = qv::integrations::meeting_sync;

// Throws instead of returning an error, and no benchmark here catches it, so a database that
// cannot be opened ends the whole run and does not just skip one benchmark.
qv::db::Database bench_open(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().describe());
    return std::move(*db);
}

// Times the alert pass on a calendar where most preps are not due, so that picking out the due
// ones is part of the cost.
void BM_AlertPassTwentyDue(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"alerts-bench"};
    auto db = bench_open(dir.path());
    qv::ManualClock clock;
    // A manual clock is moved by a difference, so subtracting its own current time lands it on
    // 13:00 whatever it started from. All prep times below are relative to this moment, which
    // keeps the run independent of the real date.
    clock.advance(*qv::parse_sqlite_utc("2025-06-02 13:00:00") - clock.system_now());
    // 20 due preps among 200 of the day, as a busy calendar leaves them.
    for (int i = 0; i < 200; ++i) {
        const std::string id = "prep-" + std::to_string(i);
        const bool due = i < 20;
        // The first 20 start 0 to 95 seconds from now, five seconds apart. The other 180 start
        // between 80 minutes (i = 20: 3600 + 1200 s) and 4 hours 19 minutes from now (i = 199).
        const auto start = clock.system_now() + std::chrono::seconds(due ? i * 5 : 3600 + i * 60);
        if (!qv::db::create_meeting_prep(db, id, "Planning " + std::to_string(i), "Dana, Lee", std::nullopt, "Agree") ||
            !qv::db::update_meeting_prep_field(db, id, "scheduled_start_at", qv::to_sqlite_utc(start)) ||
            !qv::db::update_meeting_prep_field(db, id, "is_likely_meeting", "1"))
            return state.SkipWithError("could not write the preps");
    }
    // Both callbacks do nothing, so neither showing a notification nor redrawing the tray is in
    // the time. The app holds a plain pointer to the clock, which must outlive it.
    const alerts::AlertApp app{.notify = [](std::string_view, std::string_view) {},
                               .refresh_tray = [](qv::db::Database&) -> qv::Status { return {}; },
                               .clock = &clock};
    for (auto _ : state) {
        // The alert state left by the round before is cleared outside the time. Without that,
        // preps already alerted would no longer be new to the pass, and the check for exactly 20
        // would not hold from the second round on.
        state.PauseTiming();
        (void)db.execute_batch("DELETE FROM meeting_alert_state;");
        state.ResumeTiming();
        auto raised = alerts::run_due_alerts_for_app(app, dir.path());
        if (!raised || *raised != 20) return state.SkipWithError("the pass did not raise 20 alerts");
    }
    // An iteration-invariant rate multiplies the value by the number of rounds and divides by the
    // time, so the 20 alerts of one round are enough here. Rounds of 10 ms would show as 2,000
    // alerts per second.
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
    // All 2,031 insert calls share one transaction, which spares a commit for each of them. The
    // first error is returned from the lambda and ends the set-up with a skip.
    auto written = db.transaction([&]() -> qv::Status {
        if (auto s = qv::db::create_session(db, "s1", "Quarterly planning"); !s) return s;
        for (int i = 0; i < 2000; ++i) {
            // Speakers alternate every few rows, so turns merge a handful of rows each.
            const int who = (i / 4) % 3;
            // Row 5 as an example: (5 / 4) % 3 is 1, so it is Speaker 1 on system audio, from 12.5
            // to 14.9 s. Rows 0 to 3 and 12 to 15 are "You" on the microphone. The last row ends
            // at 4,999.9 s, about 83 minutes in.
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
            // Ten notes each are decisions, key points and untagged. They sit one minute apart, so
            // all of them fall in the first 29 minutes of the meeting.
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
    // Taken once, outside the loop, so every round builds its payload for the same moment.
    const auto now = std::chrono::system_clock::now();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Both halves are timed: reading the meeting from the database into a payload, and
        // encoding that payload into the body whose size is reported.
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
        // Kept so that the benchmark can look at what the rebuild produced. Each rebuild replaces
        // it, so only the latest menu is held.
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
        // Starts run from 13:30 to 23:00 in steps of half an hour (i = 19: 30 + 570 minutes after
        // 13:00), so all 20 lie ahead on the same day and part 0 is the next one.
        const auto start = clock.system_now() + std::chrono::minutes(30 + i * 30);
        if (!qv::db::create_meeting_prep(db, id, "Quarterly roadmap review, part " + std::to_string(i), "Dana, Lee",
                                         std::nullopt, "Agree") ||
            !qv::db::update_meeting_prep_field(db, id, "scheduled_start_at", qv::to_sqlite_utc(start)) ||
            !qv::db::update_meeting_prep_field(db, id, "is_likely_meeting", "1"))
            return state.SkipWithError("could not write the preps");
    }
    BenchTray tray;
    // The refresh has to come first, since it fills the menu and tooltip that the rest of the
    // condition reads. Eight entries for 20 preps means that the menu does not list them all, and
    // the tooltip must name part 0, the earliest.
    if (!qv::integrations::tray::refresh_tray(&tray, db, &clock) || tray.last.size() != 8 ||
        tray.tooltip.find("part 0 at") == std::string::npos)
        return state.SkipWithError("the rebuild did not show the next meeting");
    for (auto _ : state) benchmark::DoNotOptimize(qv::integrations::tray::refresh_tray(&tray, db, &clock));
}
BENCHMARK(BM_TrayRebuildWithTwentyPreps)->Unit(benchmark::kMicrosecond);

void BM_SegmentMessageUnderTheSlotLock(benchmark::State& state) {
    // The slot holds the base type and not SyncClient, so the call in the loop goes through the
    // WorkspaceSync interface.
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
    // The row's text alone is 80 characters, so a message of 200 or more has to carry the other
    // fields as well. The check is made once and on the message builder itself, outside the time.
    if (qv::integrations::segment_message(row).size() < 200) return state.SkipWithError("the message is short");
    for (auto _ : state) {
        // The lambda runs while the lock is held, so each round covers taking the lock, handing
        // over the row and releasing the lock. Anything slow in send_segment would keep other
        // users of the slot waiting just as long.
        slot.with([&](std::shared_ptr<qv::session::WorkspaceSync>& client) {
            benchmark::DoNotOptimize(client->send_segment(row));
        });
    }
    state.counters["rows_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmentMessageUnderTheSlotLock)->Unit(benchmark::kMicrosecond);

void BM_StorePassWithNothingDue(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"integrations-bench"};
    auto db = bench_open(dir.path());
    // The first schema and seed calls, which have real work to do on a new database, are made
    // before the loop. The rounds then measure only the repeated case, where both find everything
    // in place.
    if (!qv::integrations::ensure_schema(db) || !qv::integrations::seed_default_sources(db))
        return state.SkipWithError("could not seed");
    for (auto _ : state) {
        if (!qv::integrations::ensure_schema(db) || !qv::integrations::seed_default_sources(db))
            return state.SkipWithError("the pass failed");
        // A freshly seeded set of sources must leave nothing due. If a default source became due
        // by itself, the loop would time a different case, so the benchmark stops.
        auto due = qv::integrations::due_auto_sync_sources(db);
        if (!due || !due->empty()) return state.SkipWithError("something was due");
    }
}
BENCHMARK(BM_StorePassWithNothingDue)->Unit(benchmark::kMillisecond);

// Unlike the store pass above, nothing is seeded beforehand: whatever set-up the pass does on a
// new database falls into its first round. The engine has nothing installed in it.
void BM_SyncPassWithNothingDue(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"integrations-bench"};
    auto db = bench_open(dir.path());
    const qv::llm::SharedLlmEngine engine;
    for (auto _ : state) {
        // The result is the number of sources synced. Zero is the expected outcome, and a failed
        // pass and an unexpected sync both end the benchmark.
        auto synced = qv::integrations::run_due_sync_on(nullptr, db, engine);
        if (!synced || *synced != 0) return state.SkipWithError("the pass failed or synced something");
    }
}
BENCHMARK(BM_SyncPassWithNothingDue)->Unit(benchmark::kMillisecond);

void BM_FocusSyncPassWithNothingDue(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"integrations-bench"};
    (void)bench_open(dir.path());
    const qv::llm::SharedLlmEngine engine;
    for (auto _ : state) {
        // The pass is given the folder, not a handle, and has to open the database itself in every
        // round. The handle from the set-up was dropped at the end of its statement; it only made
        // sure that the database already exists.
        auto synced = qv::integrations::run_due_sync_for_app(nullptr, dir.path(), engine);
        if (!synced || *synced != 0) return state.SkipWithError("the pass failed or synced something");
    }
}
BENCHMARK(BM_FocusSyncPassWithNothingDue)->Unit(benchmark::kMillisecond);

void BM_NotesImportOfTwoHundredFiles(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir notes{"notes-bench"};
    // Each stream is a temporary, closed at the end of its statement, so every file is complete on
    // disk before the import reads the folder. The text carries an HTML tag and an entity so that
    // the import meets more than plain Markdown.
    for (int i = 0; i < 200; ++i)
        std::ofstream(notes.path() / fmt::format("note-{:03}.md", i))
            << fmt::format("# Note {}\n\nDecided to move the <b>launch</b> to week {} &amp; tell sales.\n", i, i % 52);
    for (auto _ : state) {
        state.PauseTiming();
        // Each round imports into a new database, because notes already filed by an earlier round
        // would make it a different import. Creating the database and its sources is not timed.
        auto dir = std::make_unique<qv::test::TempDir>("notes-import-bench");
        std::optional<qv::db::Database> db(bench_open(dir->path()));
        if (!qv::integrations::ensure_schema(*db) || !qv::integrations::seed_default_sources(*db))
            return state.SkipWithError("store set-up failed");
        state.ResumeTiming();
        auto result = qv::integrations::import_notes_path_inner(*db, nullptr, notes.path(), false);
        state.PauseTiming();
        if (!result || result->proposal_count != 200) return state.SkipWithError("the import did not file 200 notes");
        // The database is closed before its folder is deleted. Leaving both to the end of the
        // scope would keep that order but run it after ResumeTiming, inside the measured time.
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["files_per_s"] = benchmark::Counter(200, benchmark::Counter::kIsIterationInvariantRate);
}
// The round count is fixed because the library otherwise picks it from the measured time alone and
// would not allow for the untimed set-up that each round needs.
BENCHMARK(BM_NotesImportOfTwoHundredFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackupOfOneHundredThousandBlocks(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"backup-bench"};
    auto db = bench_open(dir.path());
    if (!qv::integrations::ensure_schema(db) || !qv::integrations::seed_default_sources(db))
        return state.SkipWithError("could not seed");
    // 1,000 pages of 100 blocks, each a sentence or two of notes as the notebook keeps them.
    auto written = db.transaction([&]() -> qv::Status {
        if (auto st = db.execute_batch("INSERT INTO note_notebooks (id, title) VALUES ('nb', 'Notes')"); !st) return st;
        // Parents are written before children: the notebook, then its pages, then the blocks that
        // name a page.
        for (int p = 0; p < 1000; ++p) {
            if (auto n = db.execute("INSERT INTO note_pages (id, notebook_id, title) VALUES (?1, 'nb', ?2)",
                                    {"page-" + std::to_string(p), "Weekly sync " + std::to_string(p)});
                !n)
                return std::unexpected(n.error());
        }
        // Block 12,345 goes to page-123 (12,345 / 100) at position 45 (12,345 % 100), so each page
        // gets exactly the positions 0 to 99. The quotes in the content and in the JSON column
        // make the export escape something in every block.
        for (int b = 0; b < 100'000; ++b) {
            if (auto n = db.execute(
                    "INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, sort_order) "
                    "VALUES (?1, ?2, 'paragraph', ?3, '{\"topics\":[\"roadmap\"]}', ?4)",
                    {"block-" + std::to_string(b), "page-" + std::to_string(b / 100),
                     "Dana will send the \"Q3\" roadmap draft to Lee by Friday; review item " + std::to_string(b) +
                         " after the budget call.",
                     b % 100});
                !n)
                return std::unexpected(n.error());
        }
        return {};
    });
    if (!written) return state.SkipWithError("could not write the notebook");
    const auto folder = dir.path() / "out";
    std::filesystem::create_directories(folder);
    const auto chooser = dir.path() / "chooser";
    // A small script takes the place of the folder dialog and prints the target folder. The stream
    // is closed at the end of the statement, which matters because Linux refuses to run a file
    // that is still open for writing.
    std::ofstream(chooser) << "#!/bin/sh\necho '" << folder.string() << "'\n";
    // A newly written file has no execute permission, and the chooser is to be run as a program.
    std::filesystem::permissions(chooser, std::filesystem::perms::owner_all);
    // Has to stay in scope for the whole loop, since the export is not told the folder and learns
    // it through this switch.
    qv::test::ScopedSwitches chooser_switch(&qv::shell::ShellSwitches::path_chooser, chooser.string());

    std::int64_t peak_growth = 0;
    std::uintmax_t file_bytes = 0;
    for (auto _ : state) {
        const auto before = g_heap_live.load();
        // The peak starts from what is live now, so the notebook's set-up and earlier rounds do
        // not count. With 50 MB live before and a peak of 80 MB, the growth is 30 MB.
        g_heap_peak.store(before);
        auto result = qv::integrations::export_local_backup_data(db);
        if (!result) return state.SkipWithError(result.error().message().c_str());
        // The largest growth of the rounds is reported, not the last or the average.
        peak_growth = std::max(peak_growth, g_heap_peak.load() - before);
        state.PauseTiming();
        // The export is the only thing written to this folder. Its size is read before it is
        // removed, and an empty folder afterwards means that the next round's size belongs to that
        // round's file.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            file_bytes = entry.file_size();
            std::filesystem::remove(entry.path());
        }
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
    state.counters["peak_heap_MB"] = static_cast<double>(peak_growth) / 1e6;
    // Growth divided by file size, so 30 MB for a 12 MB file shows as 2.5. An empty or absent file
    // gives 0 in place of a division by zero.
    state.counters["peak_per_file"] = file_bytes ? static_cast<double>(peak_growth) / static_cast<double>(file_bytes) : 0;
}
BENCHMARK(BM_BackupOfOneHundredThousandBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20,000 events of about 500 bytes: a zoned start, folded description lines, three attendees.
std::string bench_ics_file(int events) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    for (int i = 0; i < events; ++i) {
        // Event 30 falls on 3 March from 08:30 to 08:55: day 1 + 30 % 28, hour 8 + 30 % 10. Days
        // stop at 28 and hours at 17, so every time is valid. One fold cuts through the word
        // "https", so the link exists only once the lines are joined again.
        text += fmt::format(
            "BEGIN:VEVENT\r\nUID:event-{0}@bench\r\nDTSTAMP:20250301T100000Z\r\n"
            "DTSTART;TZID=Europe/Berlin:202503{1:02}T{2:02}3000\r\nDTEND;TZID=Europe/Berlin:202503{1:02}T{2:02}5500\r\n"
            "SUMMARY:Planning session {0}\r\nLOCATION:Room {3}\r\n"
            "DESCRIPTION:Agenda for the week: roadmap\\, hiring and the budget review. Join at h\r\n"
            " ttps://zoom.us/j/{0} or dial in.\\nNotes from last time are in the shared folder\r\n"
            " \\, please read them before we meet.\r\n"
            "ATTENDEE;CN=Dana:mailto:dana@example.com\r\nATTENDEE;CN=Lee:mailto:lee@example.com\r\n"
            "ATTENDEE;CN=Sam:mailto:sam@example.com\r\nEND:VEVENT\r\n",
            i, 1 + i % 28, 8 + i % 10, i % 40);
    }
    return text + "END:VCALENDAR\r\n";
}

void BM_IcsReadAndUnfoldTenMegabytes(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"ics-bench"};
    const auto path = dir.path() / "big.ics";
    const std::string file = bench_ics_file(20'000);
    std::ofstream(path, std::ios::binary) << file;
    std::size_t lines = 0;
    for (auto _ : state) {
        // The read is part of each round. The file was written just before, so it will usually
        // come from the system's page cache and not from the disk.
        auto text = qv::read_file(path);
        if (!text) return state.SkipWithError(text.error().message().c_str());
        lines = qv::integrations::unfold_ics_lines(*text).size();
        benchmark::DoNotOptimize(lines);
    }
    // After unfolding, an event has 12 lines: begin, UID, three times, summary, location,
    // description, three attendees and end. The two continuation lines of the description have
    // been joined to it. With the four lines around the events the full count is 240,004.
    if (lines < 20'000 * 12) return state.SkipWithError("unfolded too few lines");
    state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(file.size()) / 1e6,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IcsReadAndUnfoldTenMegabytes)->Unit(benchmark::kMillisecond);

void BM_IcsEventsOfTenMegabytes(benchmark::State& state) {
    const std::string file = bench_ics_file(20'000);
    std::size_t events = 0;
    for (auto _ : state) {
        // Parses from memory, so no file access is in this figure. The events are destroyed within
        // the statement, and that is timed as well.
        events = qv::integrations::read_ics_events(file).size();
        benchmark::DoNotOptimize(events);
    }
    if (events != 20'000) return state.SkipWithError("read the wrong number of events");
    state.counters["events_per_s"] =
        benchmark::Counter(20'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IcsEventsOfTenMegabytes)->Unit(benchmark::kMillisecond);

// The join link of one 4 MB description in each shape that could make the search go over the
// text again at every place: one word of scheme-less hosts, hosts that are no rooms, and
// redirects to pages; the room at the end must still be found.
void BM_JoinLinkOfAFourMegabyteDescription(benchmark::State& state) {
    const auto& hosts = qv::integrations::VideoServiceHosts::configured();
    // The leading space sets the room apart from the text before it, which matters most for the
    // first shape, where everything before it is a single word. The comparison below strips the
    // space again.
    const std::string room = " https://zoom.us/j/81234567890";
    std::vector<std::string> texts;
    // Each piece is repeated until the text reaches 4 MiB. "zoom.us/" is 8 bytes without a space,
    // so the first text is one unbroken word of 524,288 copies; the other two pieces end in a
    // space and give many separate words.
    for (std::string_view piece : {"zoom.us/", "https://zoom.us/download ", "https://www.google.com/url?q=https://a.example/&sa=D "}) {
        std::string text;
        while (text.size() < (4u << 20)) text += piece;
        texts.push_back(text + room);
    }
    for (auto _ : state)
        for (const auto& text : texts)
            if (hosts.first_meeting_link(text) != room.substr(1)) return state.SkipWithError("missed the room");
    // One round searches all three texts, so the rate is based on about 12.6 MB per round.
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(texts.size() * (4u << 20)) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JoinLinkOfAFourMegabyteDescription)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CalendarImportTwoThousandEvents(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    // Parsed once, ahead of the loop, so that only the import is timed. Every event has its own
    // UID, which is why 2,000 events must give 2,000 preps.
    const auto events = qv::integrations::read_ics_events(bench_ics_file(2'000));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<qv::test::TempDir>("calendar-bench");
        std::optional<qv::db::Database> db(bench_open(dir->path()));
        if (!qv::integrations::ensure_schema(*db) || !qv::integrations::seed_default_sources(*db))
            return state.SkipWithError("store set-up failed");
        // The import finishes a run that must already exist, and a run belongs to one database, so
        // each round starts its own before the clock runs.
        auto run_id = qv::integrations::start_run(*db, qv::integrations::kIcsFiles, "calendar_file");
        if (!run_id) return state.SkipWithError(run_id.error().message().c_str());
        state.ResumeTiming();
        auto result = qv::integrations::finish_calendar_import(*db, *run_id, qv::integrations::kIcsFiles, events);
        state.PauseTiming();
        if (!result || result->prep_count != 2'000) return state.SkipWithError("import did not make 2,000 preps");
        // As in the notes import, the database goes before its folder and both go while the clock
        // is stopped.
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["events_per_s"] = benchmark::Counter(2'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CalendarImportTwoThousandEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

// Outlook's zone, its observances starting in 1601, as every Outlook export carries it.
constexpr std::string_view kBenchOutlookZone =
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// 20,000 events in the file's own zone, spread over ten years.
void BM_IcsEventsInAnOutlookZone(benchmark::State& state) {
    std::string file = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(kBenchOutlookZone);
    // Years run from 2020 to 2029 and all twelve months occur, so both the summer and the winter
    // offset are needed. The zone's name is quoted here but not in its definition, so the reader
    // has to match the two.
    for (int i = 0; i < 20'000; ++i)
        file += fmt::format("BEGIN:VEVENT\r\nUID:outlook-{0}\r\nSUMMARY:Review {0}\r\n"
                            "DTSTART;TZID=\"W. Europe Standard Time\":20{1:02}{2:02}{3:02}T093000\r\nEND:VEVENT\r\n",
                            i, 20 + i % 10, 1 + i % 12, 1 + i % 28);
    file += "END:VCALENDAR\r\n";
    std::size_t events = 0;
    for (auto _ : state) {
        auto read = qv::integrations::read_ics_events(file);
        events = read.size();
        // The last event is i = 19,999: year 20 + 9, month 1 + 7, day 1 + 7, so 8 August 2029 at
        // 09:30. Summer time is two hours ahead of UTC, which gives 07:30Z. A reader that ignored
        // the zone or used the winter offset would fail here.
        if (events != 20'000 || read.back().start_at != "2029-08-08T07:30:00Z")
            return state.SkipWithError("the zone gave a wrong time");
        benchmark::DoNotOptimize(read);
    }
    state.counters["events_per_s"] = benchmark::Counter(20'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IcsEventsInAnOutlookZone)->Unit(benchmark::kMillisecond);

// The 596-byte file of the hostile-input report: a zone whose onsets repeat every second from
// 1601. Expanded from its start it never finished; worked out for the event's years it is read
// at once (target: under 10 ms).
void BM_IcsZoneRepeatingEverySecond(benchmark::State& state) {
    // The standard part repeats every second and the daylight part every other second, up to an
    // event in 2025. That is over 13 billion seconds after the first onset, so stepping through
    // them one by one is out of the question.
    const std::string file =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Tick\r\nBEGIN:STANDARD\r\n"
        "DTSTART:16010101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=SECONDLY\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T000001\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=SECONDLY;INTERVAL=2\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:tick\r\n"
        "SUMMARY:Tick\r\nDTSTART;TZID=Tick:20250312T143000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    for (auto _ : state) {
        auto read = qv::integrations::read_ics_events(file);
        // Asks only that the event is still there. The time it was given is not checked.
        if (read.size() != 1) return state.SkipWithError("the event was lost");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_IcsZoneRepeatingEverySecond)->Unit(benchmark::kMicrosecond);

qv::integrations::oauth::OAuthSettings bench_provider_settings(const std::string& url) {
    // The sign-in, token and calendar hosts all point at the same local double, so neither the
    // sign-in nor the calendar read below contacts the real provider.
    return {.google_auth_host = url,
            .google_token_host = url,
            .google_calendar_host = url,
            .google_scope_base = url,
            .google_client_id = "bench-id",
            .google_client_secret = "bench-secret"};
}

void BM_SignInCallbackToAnswer(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir{"sign-in-bench"};
    auto db = bench_open(dir.path());
    if (!qv::integrations::ensure_schema(db) || !qv::integrations::seed_default_sources(db))
        return state.SkipWithError("store set-up failed");
    qv::memory::install_account_secrets(std::make_shared<qv::test::FakeSecrets>());
    qv::test::FakeLlmServer provider;
    // The fallback answers whatever the flow asks of the provider, so the token exchange gets its
    // tokens without a separate route.
    provider.set_fallback({.body = R"({"access_token":"a","refresh_token":"r","expires_in":3600})"});
    auto port = qv::test::free_loopback_port();
    if (!port) return state.SkipWithError("no free port");
    for (auto _ : state) {
        // A promise can be fulfilled only once, so each round needs a new one. The flow's thread
        // uses it by reference, and flow.get() below ends that use before the round's variables go
        // away.
        std::promise<std::string> opened;
        qv::integrations::oauth::OAuthApp app{
            .db = &db,
            .open_browser = [&](const std::string& url) { opened.set_value(url); },
            .options = {.settings = bench_provider_settings(provider.url()),
                        .port = static_cast<std::uint16_t>(*port)}};
        auto flow = std::async(std::launch::async, [&] {
            return qv::integrations::oauth::start_oauth_flow(app, qv::integrations::kGoogleCalendarDirect);
        });
        // Waits until the flow has asked for the browser, so the address with this round's state
        // is known before the callback is sent.
        const std::string url = opened.get_future().get();
        const auto at = url.find("state=");
        // Skips the six characters of "state=" and takes the 32 that follow, so it relies on the
        // state being that long. The callback has to return the state of this very flow, which is
        // why it is cut from the address and not made up.
        const std::string request = "GET /callback?code=c&state=" + url.substr(at + 6, 32) + " HTTP/1.1\r\n\r\n";
        qv::test::RawConnection browser(static_cast<std::uint16_t>(*port));
        // The connection is already open at this point, so the time runs from sending the callback
        // to having read the whole page. What the flow still does after answering is waited for
        // below but not counted.
        const auto start = std::chrono::steady_clock::now();
        browser.send(request);
        auto page = browser.read_reply(std::chrono::seconds(30));
        const auto end = std::chrono::steady_clock::now();
        auto answer = flow.get();
        if (page.status != 200 || !answer) return state.SkipWithError("the sign-in did not complete");
        // Reports the span measured by hand. UseManualTime in the registration makes the library
        // use it instead of the length of the whole round, which includes starting the flow.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // The installed store is process-wide, so it is taken out again once the loop is done.
    qv::memory::install_account_secrets(nullptr);
}
BENCHMARK(BM_SignInCallbackToAnswer)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DirectCalendarReadOf250Events(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    auto secrets = std::make_shared<qv::test::FakeSecrets>();
    // An access token is in place from the start, so the read can go straight to the events
    // without a sign-in.
    secrets->names["google_calendar_direct-access-token"] = "a";
    qv::memory::install_account_secrets(secrets);
    std::string items;
    for (int i = 0; i < 250; ++i) {
        // Doubled braces are literal ones to the formatter. Every item but the first begins with a
        // comma, so the joined text is a valid JSON array. Item 30 runs from 08:00 to 08:30 UTC on
        // 3 June.
        items += fmt::format(R"({}{{"id":"evt-{}","summary":"Planning {}","description":"Agenda and notes",)"
                             R"("location":"Room {}","start":{{"dateTime":"2025-06-{:02}T{:02}:00:00Z"}},)"
                             R"("end":{{"dateTime":"2025-06-{:02}T{:02}:30:00Z"}},"attendees":[{{}},{{}},{{}}]}})",
                             i ? "," : "", i, i, i % 9, 1 + i % 28, 8 + i % 10, 1 + i % 28, 8 + i % 10);
    }
    qv::test::FakeLlmServer provider;
    // Every request gets this same answer, and it names no further page, so the read is complete
    // after one page of 250 events.
    provider.set_fallback({.body = R"({"kind":"calendar#events","items":[)" + items + "]}"});
    const qv::integrations::DirectReadOptions options{.settings = bench_provider_settings(provider.url())};
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<qv::test::TempDir>("direct-read-bench");
        std::optional<qv::db::Database> db(bench_open(dir->path()));
        // The expiry is stored far in the future, so the token counts as current and no refresh
        // becomes part of the measured read.
        if (!qv::integrations::ensure_schema(*db) || !qv::integrations::seed_default_sources(*db) ||
            !qv::integrations::merge_source_metadata(*db, qv::integrations::kGoogleCalendarDirect,
                                                     nlohmann::json{{"expires_at", "2100-01-01T00:00:00+00:00"}}))
            return state.SkipWithError("store set-up failed");
        state.ResumeTiming();
        auto result = qv::integrations::scan_google_calendar_direct(*db, options);
        state.PauseTiming();
        // All 250 ids differ, so each event has to end up as its own prep in the new database.
        if (!result || result->prep_count != 250) return state.SkipWithError("the read did not make 250 preps");
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["events_per_s"] = benchmark::Counter(250, benchmark::Counter::kIsIterationInvariantRate);
    qv::memory::install_account_secrets(nullptr);
}
BENCHMARK(BM_DirectCalendarReadOf250Events)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
