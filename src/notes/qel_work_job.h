// The background job behind a Qel work request from the page: one detached task on the
// runtime's blocking pool that opens its own Database on the data folder and its own engine
// handle on the app's model-server slot, then runs one work pass through `complete` (the work
// engine's completion, which files the pass's outcome on the work block). Nobody waits for it;
// the work's status and live feed carry the outcome, and failures reach standard error only.
//
//   notes_diary::spawn_qel_work_job(runtime, data_dir, host.engine.slot(), work.id, document, request, complete);
//
// Thread rule: returns at once from any thread; the job runs on a blocking-pool thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {
class Runtime;
}
namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
struct EngineSlot;
}  // namespace qv::llm

namespace qv::notes::notes_diary {

// One work pass filed on the work: (db, engine, work id, document JSON, request).
using CompleteWork = std::function<Status(db::Database&, const llm::SharedLlmEngine&, std::string_view work_id,
                                          std::string_view document_json, std::string_view request)>;

void spawn_qel_work_job(Runtime& runtime, std::filesystem::path data_dir, std::shared_ptr<llm::EngineSlot> slot,
                        std::string work_id, std::string document_json, std::string request, CompleteWork complete);

}  // namespace qv::notes::notes_diary
