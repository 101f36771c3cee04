// Keeping the turned-on sources fresh without the page: a worker runs a due pass 5 s after it
// is spawned and again 60 s after each pass ends, for as long as the program runs. A pass runs
// every due source (store.h's due rule) through its importer, one after another, on a Database
// of its own; the page's "Sync now" runs one source on the shared one.
//
//   pass: SYNC_RUNNING set? -> 0 at once
//         database (the worker's own, kept; the page's, opened per pass), schema, seed, due list
//         (a failure is the pass's error)
//         per due id: sync_source_now -> "integrations:updated" <id>
//                     or mark_source_deferred + "[integrations] <id> sync deferred: <message>"
//                     or, cancelled because the program quits, the pass ends there
//         any success -> one "notes-updated" "integrations"; clear SYNC_RUNNING
//
// Only the notes folder's import is handed the model, and only when it is ready and no
// foreground request holds it (llm_priority::background_blocked); the choice is made once per
// pass. The pass does not look at the background-sync switch or at a recording.
//
// Thread rule: every function is safe from any thread; a pass blocks its thread while its
// importers run (child processes, the model, provider requests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"
#include "integrations/store.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::integrations {

inline constexpr std::chrono::seconds kSyncFirstPassDelay{5};
inline constexpr std::chrono::seconds kSyncPassPeriod{60};

// True while a due pass runs: a second pass meanwhile answers 0 without waiting.
inline std::atomic<bool> SYNC_RUNNING{false};

// One source's importer, by id; `model` (may be null) goes to the notes folder's import only.
// "ICS files are a manual fallback; import a file from Settings." for ics_files, "Unknown
// integration: <id>" for an id of no source.
Result<LocalImportResult> sync_source_now(db::Database& db, std::string_view source_id,
                                          const llm::SharedLlmEngine* model);

// The model a sync may use now: `engine` when it is ready and background work is not blocked.
const llm::SharedLlmEngine* sync_model(const llm::SharedLlmEngine& engine);

// How a pass syncs one source: sync_source_now, or a test's stand-in.
using SourceSync =
    std::function<Result<LocalImportResult>(db::Database&, std::string_view, const llm::SharedLlmEngine*)>;

// One due pass on a Database of its own in `app_data_dir`; the number of sources that synced.
// `events` may be null; `sync` empty: sync_source_now.
Result<std::size_t> run_due_sync_for_app(EventSink* events, const std::filesystem::path& app_data_dir,
                                         const llm::SharedLlmEngine& engine, const SourceSync& sync = {});

// The pass itself on the caller's `db`, without SYNC_RUNNING: the worker keeps one Database for
// all its passes and holds the flag around each.
Result<std::size_t> run_due_sync_on(EventSink* events, db::Database& db, const llm::SharedLlmEngine& engine,
                                    const SourceSync& sync = {});

// The page's "Sync now" of one source on `db`: schema and seed first, "integrations:updated"
// after a success. A failure changes nothing on the source and emits nothing. Not held off by
// SYNC_RUNNING.
Result<LocalImportResult> sync_integration_now(EventSink* events, db::Database& db, const llm::SharedLlmEngine& engine,
                                               std::string_view source_id);

// Runs `fn` once after `delay`, off the runtime's task threads.
using SyncSchedule = std::function<TaskHandle(std::chrono::milliseconds delay, std::function<void()> fn)>;

// Starts the worker and returns at once; cancelling the handle ends it before its next pass. A
// failed pass is logged ("[integrations] auto-sync failed: <message>") and the next follows 60 s
// later. The worker's passes use their own handle on `engine`'s slot and one Database of the
// worker's own, opened by its first pass.
TaskHandle spawn_worker(SyncSchedule schedule, EventSink* events, std::filesystem::path app_data_dir,
                        const llm::SharedLlmEngine& engine);

}  // namespace qv::integrations
