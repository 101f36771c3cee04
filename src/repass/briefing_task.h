// The immediate briefing of a meeting prep: instead of waiting for the idle worker, queue a
// "generate_notes" job for the prep at priority 1 and run one idle cycle at once, which
// normally takes that job and writes the briefing; the page hears "notes-updated".
//
//   spawn_immediate_briefing(runtime, {.app_data_dir = dir, .prep_id = id,
//                                      .slot = state.llm_engine.slot(), .events = sink,
//                                      .cycle = run_one_idle_cycle});
//
// Lifecycle of the job: queued "pending" here --the cycle picks it--> written by the idle
// worker. A cycle that skips (model not ready, background held back) leaves it pending for a
// later cycle; the page is told only when a job ran, since nothing new exists before that.
//
// Thread rule: the task runs on the runtime's blocking pool with its own Database and engine
// handle; the command that spawns it does not wait.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace qv {
class EventSink;
class Runtime;
}  // namespace qv
namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
struct EngineSlot;
}  // namespace qv::llm

namespace qv::repass {

// One idle-worker cycle: true when it ran a job, false when it skipped; an error when the job
// failed.
using IdleCycle = std::function<Result<bool>(db::Database&, const llm::SharedLlmEngine&)>;

struct BriefingTask {
    std::filesystem::path app_data_dir;
    std::string prep_id;
    std::shared_ptr<llm::EngineSlot> slot;   // the application engine's slot
    EventSink* events = nullptr;             // the page; no event when null
    IdleCycle cycle;
};

// The task's steps, on the calling thread.
void run_immediate_briefing(const BriefingTask& task);
// Runs the task on the blocking pool and returns at once.
void spawn_immediate_briefing(Runtime& runtime, BriefingTask task);

}  // namespace qv::repass
