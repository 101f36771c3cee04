// Bringing documents into a meeting prep. The staging bodies store a document's text at once
// (usable for prep chat) and answer the page; one background indexing task per staged document
// then runs the extraction pipeline, moving it "ready" -> "indexing" -> "indexed" (or back to
// "ready" with the reason) and telling the page through "prep:file-progress" and
// "prep:file-done". The picked-file task extracts facts from a file chosen in the chooser and
// leaves its result in a file the page collects with check_extraction_result.
//
//   PrepImport import{.db = state.db, .app_data_dir = qv::app_data_dir(), .slot = engine.slot(),
//                     .events = &sink};
//   auto docs = stage_prep_chat_files(import, prep_id, paths);   // indexing continues alone
//
// Thread rule: the staging bodies block (text extraction runs outside tools) and use the shared
// handle per statement; every background task opens a Database of its own and builds its own
// engine handle from the slot.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "memory/document_extraction.h"
#include "memory/prep_documents.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::llm {
struct EngineSlot;
}

namespace qv::meeting {

// Runs a background task; the default posts it to the global runtime's blocking pool.
using TaskSpawner = std::function<void(std::function<void()>)>;
// Runs `task` through `spawn`, or on the global runtime when it is empty.
void spawn_background(const TaskSpawner& spawn, std::function<void()> task);

struct PrepImport {
    db::Database& db;                              // the app state's shared handle
    Result<std::filesystem::path> app_data_dir;    // where the tasks open their own database
    std::shared_ptr<llm::EngineSlot> slot;         // the application engine's slot
    EventSink* events = nullptr;                   // the page; no events when null
    memory::document_extraction::ExtractionOptions extraction{};
    TaskSpawner spawn;                             // empty: the global runtime
    // The bytes of a named file, read from the descriptor its caller checked; empty: read by name.
    std::function<Result<std::string>(const std::filesystem::path&)> read_checked;
};

// What an indexing or picked-file task needs once its caller has returned.
struct PrepIndexingTask {
    Result<std::filesystem::path> app_data_dir;
    std::string document_id;   // empty for a picked file, which is not staged
    std::string prep_id;
    std::string filename;
    std::string text;
    std::shared_ptr<llm::EngineSlot> slot;
    EventSink* events = nullptr;
};

// Stages a text the page already has; the answer names its size. Refuses a blank text before
// anything is read.
Result<std::string> process_prep_document(const PrepImport& import, std::string_view prep_id,
                                          std::string_view filename, std::string_view content);
// Reads and stages each file in order. Unreadable files are reported per file and skipped; the
// first staging failure ends the call (earlier files stay staged and keep indexing).
Result<std::vector<memory::prep_documents::PrepDocumentSummary>> stage_prep_chat_files(
    const PrepImport& import, std::string_view prep_id, const std::vector<std::filesystem::path>& paths);

// The indexing task's steps on the calling thread, and its start on a task of its own.
void run_prep_document_indexing(const PrepIndexingTask& task);
void spawn_prep_document_indexing(const TaskSpawner& spawn, PrepIndexingTask task);

// The picked-file task: facts from the file's text, then the result file and "prep:file-done".
void run_picked_file_extraction(const PrepIndexingTask& task);
void spawn_picked_file_extraction(const TaskSpawner& spawn, PrepIndexingTask task);

// The one place a prep's picked-file result lives: the private extraction folder, named by the
// prep id; none for an id that is not a UUID, which must never reach a path.
std::optional<std::filesystem::path> extraction_result_path(const std::filesystem::path& app_data_dir,
                                                            std::string_view prep_id);

}  // namespace qv::meeting
