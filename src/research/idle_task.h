// What the page's `run_idle_cycle` starts: after its own gates, one idle cycle (idle_cycle.h) on
// the blocking pool with a Database and an engine handle of its own; the command does not wait.
//
//   research::IdleApp app{.app_data_dir = dir, .engine = state.llm_engine, .events = &sink,
//                         .runtime = &state.runtime(), .is_recording = [&] { ... }};
//   bool started = research::start_idle_cycle(app);
//
// The task reports only through log lines and, when it ran a job, the page event
// "notes-updated" with the payload "idle". Several tasks may run at once (a long job outlives
// the page's 30 s period); each has its own connection.
//
// Thread rule: start_idle_cycle from any thread; the task runs on the runtime's blocking pool.
// The program's quit kills the model server first, so a running job's model call ends at once
// and the pool's join does not wait for the job's model work.
#pragma once

#include <filesystem>
#include <functional>

#include "llm/shared_engine.h"

namespace qv {
class EventSink;
class Runtime;
}  // namespace qv
namespace qv::db {
class Database;
}

namespace qv::research {

using IdleCycle = std::function<Result<bool>(db::Database&, const llm::SharedLlmEngine&)>;

struct IdleApp {
    std::filesystem::path app_data_dir;   // where listener.db lives
    llm::SharedLlmEngine engine;          // the application's handle
    EventSink* events = nullptr;          // the page; no event when null
    Runtime* runtime = nullptr;           // Runtime::global() when null
    std::function<bool()> is_recording = [] { return false; };
    IdleCycle cycle;                      // run_one_idle_cycle when empty
};

// The command's steps: the research gate (closed: "[idle] Skipping — <reason>"), no recording,
// a loaded model; then the task is posted. True when a task was started.
bool start_idle_cycle(const IdleApp& app);
// The task's steps, on the calling thread.
void run_idle_task(const IdleApp& app);

}  // namespace qv::research
