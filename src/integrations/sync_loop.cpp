#include "integrations/sync_loop.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "db/database.h"
#include "integrations/backup.h"
#include "integrations/calendar_direct.h"
#include "integrations/local_scans.h"
#include "integrations/notes_import.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"

namespace qv::integrations {
namespace {

void sync_emit_updated(EventSink* events, std::string_view source_id) {
    if (events) events->emit("integrations:updated", dump_json(nlohmann::json(source_id)));
}

// Clears SYNC_RUNNING when the pass ends, however it ends.
struct SyncFlagRelease {
    ~SyncFlagRelease() { SYNC_RUNNING.store(false); }
};

// Runs `pass` unless another pass holds SYNC_RUNNING, which is cleared however it ends.
template <class Pass>
Result<std::size_t> sync_single_flight(Pass pass) {
    if (SYNC_RUNNING.exchange(true)) return 0;
    SyncFlagRelease release;
    return pass();
}

// The worker's chain of passes; cancel() stops it before the next one.
struct SyncWorker : std::enable_shared_from_this<SyncWorker> {
    SyncSchedule schedule;
    EventSink* events = nullptr;
    std::filesystem::path app_data_dir;
    llm::SharedLlmEngine engine;
    // Opened by the first pass and kept: opening builds the whole schema, many times the cost of
    // a pass with nothing due. Passes of one worker never overlap.
    std::optional<db::Database> db;
    std::mutex m;
    bool cancelled = false;
    TaskHandle next;

    void arm(std::chrono::milliseconds delay) {
        std::lock_guard lock(m);
        if (cancelled) return;
        next = schedule(delay, [self = shared_from_this()] {
            if (auto passed = self->pass(); !passed)
                qv::log("[integrations] auto-sync failed: {}", passed.error().message());
            self->arm(kSyncPassPeriod);
        });
    }
    Result<std::size_t> pass() {
        return sync_single_flight([this]() -> Result<std::size_t> {
            if (!db) {
                auto opened = db::Database::open(app_data_dir);
                if (!opened) return std::unexpected(opened.error());
                db.emplace(std::move(*opened));
            }
            return run_due_sync_on(events, *db, engine);
        });
    }
    void cancel() {
        std::lock_guard lock(m);
        cancelled = true;
        next.cancel();
    }
};

}  // namespace

Result<LocalImportResult> sync_source_now(db::Database& db, std::string_view source_id,
                                          const llm::SharedLlmEngine* model) {
    if (source_id == kMacosCalendar) return scan_macos_calendar_data(db);
    if (source_id == kMacosContacts) return scan_macos_contacts_data(db);
    if (source_id == kLocalNotes) return sync_connected_notes_data(db, model);
    if (source_id == kLocalBackup) return export_local_backup_data(db);
    if (source_id == kGoogleCalendarDirect) return scan_google_calendar_direct(db);
    if (source_id == kOutlookCalendarDirect) return scan_outlook_calendar_direct(db);
    if (source_id == kIcsFiles) return fail("ICS files are a manual fallback; import a file from Settings.");
    return fail(fmt::format("Unknown integration: {}", source_id), ErrorKind::NotFound);
}

const llm::SharedLlmEngine* sync_model(const llm::SharedLlmEngine& engine) {
    return engine.is_ready() && !llm::llm_priority::background_blocked() ? &engine : nullptr;
}

Result<std::size_t> run_due_sync_on(EventSink* events, db::Database& db, const llm::SharedLlmEngine& engine,
                                    const SourceSync& sync) {
    if (auto st = ensure_schema(db); !st) return std::unexpected(st.error());
    if (auto st = seed_default_sources(db); !st) return std::unexpected(st.error());
    auto due = due_auto_sync_sources(db);
    if (!due) return std::unexpected(due.error());
    if (due->empty()) return 0;

    const auto handle = llm::SharedLlmEngine::from_arc(engine.slot());
    const llm::SharedLlmEngine* model = sync_model(handle);
    std::size_t synced = 0;
    for (const auto& id : *due) {
        auto result = sync ? sync(db, id, model) : sync_source_now(db, id, model);
        if (result) {
            ++synced;
            sync_emit_updated(events, id);
            continue;
        }
        // The program quits: nothing failed, and nothing more is synced.
        if (result.error().kind() == ErrorKind::Cancelled) break;
        const std::string& message = result.error().message();
        log_if_failed(mark_source_deferred(db, id, message), "[integrations] Deferring a failed source");
        qv::log("[integrations] {} sync deferred: {}", id, message);
    }
    if (synced > 0 && events) events->emit("notes-updated", "\"integrations\"");
    return synced;
}

Result<std::size_t> run_due_sync_for_app(EventSink* events, const std::filesystem::path& app_data_dir,
                                         const llm::SharedLlmEngine& engine, const SourceSync& sync) {
    return sync_single_flight([&]() -> Result<std::size_t> {
        auto opened = db::Database::open(app_data_dir);
        if (!opened) return std::unexpected(opened.error());
        return run_due_sync_on(events, *opened, engine, sync);
    });
}

Result<LocalImportResult> sync_integration_now(EventSink* events, db::Database& db, const llm::SharedLlmEngine& engine,
                                               std::string_view source_id) {
    if (auto st = ensure_schema(db); !st) return std::unexpected(st.error());
    if (auto st = seed_default_sources(db); !st) return std::unexpected(st.error());
    auto result = sync_source_now(db, source_id, sync_model(engine));
    if (result) sync_emit_updated(events, source_id);
    return result;
}

TaskHandle spawn_worker(SyncSchedule schedule, EventSink* events, std::filesystem::path app_data_dir,
                        const llm::SharedLlmEngine& engine) {
    auto worker = std::make_shared<SyncWorker>();
    worker->schedule = std::move(schedule);
    worker->events = events;
    worker->app_data_dir = std::move(app_data_dir);
    worker->engine = llm::SharedLlmEngine::from_arc(engine.slot());
    worker->arm(kSyncFirstPassDelay);
    return TaskHandle(std::make_shared<std::function<void()>>([worker] { worker->cancel(); }));
}

}  // namespace qv::integrations
