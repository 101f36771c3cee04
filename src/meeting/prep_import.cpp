/*
 * Takes document text into a prep and extracts facts from it in the background. The staging calls
 * check the prep, store the text and hand a self-contained task to spawn_background; the task
 * later opens its own database, takes an engine from the slot and runs the extraction pipeline.
 * Staged documents report through a stored status and events, while a picked file has no stored
 * document and reports through events and a result file. The event sink is held as a plain
 * pointer, so it must outlive the tasks.
 */
#include "meeting/prep_import.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/preps.h"
#include "llm/shared_engine.h"
#include "meeting/extraction.h"

namespace qv::meeting {

namespace {

namespace docs = memory::prep_documents;
using nlohmann::json;

constexpr std::string_view kPrepImportWillResume =
    "Text is ready for chat; deep indexing will resume when local AI is ready.";
constexpr std::string_view kPrepImportRetryLater = "Text is ready for chat; deep indexing can be retried later.";

void prep_import_emit(EventSink* events, std::string_view name, const json& payload) {
    if (events) events->emit(name, payload.dump());
}

// The name goes into JSON payloads, and dumping a string that is not valid UTF-8 throws, so such a
// name is replaced by "unknown" before it is used.
std::string prep_import_file_name(const std::filesystem::path& path) {
    auto name = path.filename().string();
    return is_valid_utf8(name) ? name : std::string("unknown");
}

std::string prep_import_entities(const std::vector<std::string>& entities, std::string_view none) {
    return entities.empty() ? std::string(none) : join(entities, ", ");
}

// Starts indexing of a staged document and tells the page it is usable now.
void prep_import_index(const PrepImport& import, const std::filesystem::path& dir,
                       const docs::PrepDocumentSummary& doc, std::string_view text) {
    // The text and ids are copied into the task because it may run after the caller's strings are
    // gone.
    spawn_prep_document_indexing(import.spawn, {.app_data_dir = dir,
                                                .document_id = doc.id,
                                                .prep_id = doc.prep_id,
                                                .filename = doc.filename,
                                                .text = std::string(text),
                                                .slot = import.slot,
                                                .events = import.events});
}

// Passes on a failed directory lookup as the open error, so the tasks have one failure to handle
// instead of two.
Result<db::Database> prep_import_open(const Result<std::filesystem::path>& dir) {
    if (!dir) return std::unexpected(dir.error());
    return db::Database::open(*dir);
}

Result<std::string> prep_import_read(const PrepImport& import, const std::filesystem::path& path,
                                     std::string_view filename) {
    namespace extraction = memory::document_extraction;
    // Without a checked reader the extractor opens the file by name. With one, the bytes come from
    // that reader and the path is not opened again here; its read errors are turned into the
    // extractor's own wording by prep_read_failure.
    if (!import.read_checked) return extraction::read_prep_text_from_path(path, filename, import.extraction);
    auto bytes = import.read_checked(path);
    if (!bytes) return std::unexpected(extraction::prep_read_failure(bytes.error()));
    return extraction::prep_text_from_bytes(std::move(*bytes), filename, import.extraction);
}

}  // namespace

void spawn_background(const TaskSpawner& spawn, std::function<void()> task) {
    if (spawn) {
        spawn(std::move(task));
    } else {
        Runtime::global().post_blocking(std::move(task));
    }
}

Result<std::string> process_prep_document(const PrepImport& import, std::string_view prep_id,
                                          std::string_view filename, std::string_view content) {
    // Tests the trimmed text but stages the original, so leading and trailing space survives in
    // what is stored.
    if (trim(content).empty())
        return std::unexpected(Error(fmt::format("No readable text was provided for {}.", filename), ErrorKind::InvalidArgument));
    if (!db::get_meeting_prep(import.db, prep_id))
        return std::unexpected(Error("Meeting prep not found", ErrorKind::NotFound));
    // A pasted text has no source path, hence nullopt where stage_prep_chat_files passes one, and
    // it gets a batch id of its own.
    auto doc = docs::stage_document(import.db, prep_id, new_uuid_v4(), filename, std::nullopt, content);
    if (!doc) return std::unexpected(Error(fmt::format("Failed to stage document: {}", doc.error().message())));
    if (!import.app_data_dir) return std::unexpected(import.app_data_dir.error());
    prep_import_index(import, *import.app_data_dir, *doc, content);
    return fmt::format("{} is ready for chat now ({} chars, ~{} tokens). Deep indexing is continuing in the background.",
                       filename, doc->content_chars, doc->token_estimate);
}

Result<std::vector<docs::PrepDocumentSummary>> stage_prep_chat_files(const PrepImport& import,
                                                                     std::string_view prep_id,
                                                                     const std::vector<std::filesystem::path>& paths) {
    if (!db::get_meeting_prep(import.db, prep_id)) return std::unexpected(Error("Prep not found", ErrorKind::NotFound));
    // One batch id is shared by the files of this call, which keeps them recognisable as one drop.
    const auto batch = new_uuid_v4();
    // Checked before the loop so that a missing directory ends the call with no file staged.
    if (!import.app_data_dir) return std::unexpected(import.app_data_dir.error());

    std::vector<docs::PrepDocumentSummary> staged;
    std::optional<Error> first_unreadable;
    for (const auto& path : paths) {
        const auto filename = prep_import_file_name(path);
        auto text = prep_import_read(import, path, filename);
        if (!text) {
            prep_import_emit(import.events, "prep:file-done",
                             {{"prep_id", prep_id}, {"filename", filename}, {"error", text.error().message()}});
            // Only the first read error is kept, and it is returned only when nothing was staged.
            // With three files and the second unreadable, the caller gets two summaries and the
            // page gets an error event for the second.
            if (!first_unreadable) first_unreadable = text.error();
            continue;
        }
        auto doc = docs::stage_document(import.db, prep_id, batch, filename, path.string(), *text);
        if (!doc)
            return std::unexpected(Error(fmt::format("Failed to stage {}: {}", filename, doc.error().message())));
        // Sent before the indexing task starts, so the page hears "ready" ahead of that task's
        // "indexing" event.
        prep_import_emit(import.events, "prep:file-progress",
                         {{"prep_id", prep_id},
                          {"document_id", doc->id},
                          {"filename", filename},
                          {"status", "ready"},
                          {"detail", fmt::format("Ready for chat now ({} chars, ~{} tokens).", doc->content_chars,
                                                 doc->token_estimate)}});
        prep_import_index(import, *import.app_data_dir, *doc, *text);
        // The summary is moved last, after the event and the indexing task have taken what they
        // need from it.
        staged.push_back(std::move(*doc));
    }
    if (!staged.empty()) return staged;
    if (first_unreadable) return std::unexpected(*first_unreadable);
    // Reached when the list of paths was empty: nothing was staged and nothing failed to read.
    return std::unexpected(Error("No files were staged."));
}

// Works through open, engine check, status "indexing", extraction and final status, writing the
// status before sending the matching event so that a page which re-reads on the event finds the
// new state. Failures after the open put the status back to "ready", because the staged text is
// still usable for chat.
void run_prep_document_indexing(const PrepIndexingTask& task) {
    auto db = prep_import_open(task.app_data_dir);
    if (!db) {
        log("[prep-doc] background DB open failed: {}", db.error().describe());
        return;
    }
    const auto engine = llm::SharedLlmEngine::from_arc(task.slot);
    // Status writes that fail only leave the page a stale status; indexing goes on.
    if (!engine.is_ready()) {
        // With no engine ready the task ends without an event; the note stored with the status is
        // what explains the wait.
        log_if_failed(docs::update_document_status(*db, task.document_id, "ready", kPrepImportWillResume, std::nullopt),
                      "[prep] Updating document status");
        return;
    }
    log_if_failed(docs::update_document_status(*db, task.document_id, "indexing", std::nullopt, std::nullopt),
                  "[prep] Updating document status");
    // The ids common to both events. Each event starts from a copy, so the status and detail of
    // the progress event do not leak into the final one.
    const json ids = {{"prep_id", task.prep_id}, {"document_id", task.document_id}, {"filename", task.filename}};
    auto progress = ids;
    progress["status"] = "indexing";
    progress["detail"] = "Deep indexing in the background...";
    prep_import_emit(task.events, "prep:file-progress", progress);

    auto result = ExtractionPipeline(engine).process_document(*db, task.text, task.filename, task.prep_id);
    auto done = ids;
    if (!result) {
        const auto& message = result.error().message();
        log_if_failed(docs::update_document_status(*db, task.document_id, "ready", kPrepImportRetryLater, message),
                      "[prep] Updating document status");
        done["error"] = message;
        prep_import_emit(task.events, "prep:file-done", done);
        return;
    }
    // With 12 facts from 3 chunks and the entities Dana and Acme this reads "Indexed 12 facts
    // across 3 chunks about Dana, Acme."; with no entities it ends in "meeting-relevant facts".
    const auto summary =
        fmt::format("Indexed {} facts across {} chunks about {}.", result->facts_stored, result->chunks_processed,
                    prep_import_entities(result->entities, "meeting-relevant facts"));
    log_if_failed(docs::update_document_status(*db, task.document_id, "indexed", summary, std::nullopt),
                  "[prep] Updating document status");
    done["response"] = summary;
    done["facts_count"] = result->facts_stored;
    prep_import_emit(task.events, "prep:file-done", done);
}

void spawn_prep_document_indexing(const TaskSpawner& spawn, PrepIndexingTask task) {
    // The closure owns the task by move, so the caller's copy may go away as soon as this returns.
    spawn_background(spawn, [task = std::move(task)] { run_prep_document_indexing(task); });
}

std::optional<std::filesystem::path> extraction_result_path(const std::filesystem::path& app_data_dir,
                                                            std::string_view prep_id) {
    // An id such as "../notes" stops here and does not become part of a file name.
    if (!is_uuid(prep_id)) return std::nullopt;
    return app_data_dir / memory::document_extraction::kExtractTmpFolder /
           fmt::format("quorvane_prep_result_{}.json", prep_id);
}

// Extracts facts from an unstaged file, so there is no document status to update. The answer goes
// both to the result file and to the final event, and a failed write is logged without holding
// back the event.
void run_picked_file_extraction(const PrepIndexingTask& task) {
    prep_import_emit(task.events, "prep:file-progress",
                     {{"filename", task.filename}, {"status", "extracting"}, {"detail", "Extracting facts..."}});
    // Logs the full description but sends the page only the short message, and ends the progress
    // display with a "prep:file-done" event.
    auto fail = [&](std::string_view what, const Error& error) {
        log("[prep] Background: {}: {}", what, error.describe());
        prep_import_emit(task.events, "prep:file-done", {{"filename", task.filename}, {"error", error.message()}});
    };
    auto db = prep_import_open(task.app_data_dir);
    if (!db) return fail("DB error", db.error());

    const auto engine = llm::SharedLlmEngine::from_arc(task.slot);
    auto result = ExtractionPipeline(engine).process_document(*db, task.text, task.filename, task.prep_id);
    if (!result) return fail("Extraction failed", result.error());
    log("[prep] Background: Extracted {} facts from {}", result->facts_stored, task.filename);

    const auto response = fmt::format(
        "I've analyzed **{}** and extracted **{} facts** about: {}.\n\nAsk me anything about this document — I now "
        "have it in my knowledge base.",
        task.filename, result->facts_stored, prep_import_entities(result->entities, "various topics"));
    // Reading the directory without a check is fine here: prep_import_open has already returned an
    // error when it was missing.
    const auto path = extraction_result_path(*task.app_data_dir, task.prep_id);
    // A bad id is put in the same status as a failed write, so both end in the one log branch
    // below.
    Status written = path ? Status{} : std::unexpected(Error(fmt::format("not a prep id: {}", task.prep_id)));
    if (path) {
        const json record = {{"filename", task.filename},
                             {"response", response},
                             {"facts_count", result->facts_stored},
                             {"completed_at", to_rfc3339_utc(std::chrono::system_clock::now())}};
        // The folder must exist before the write. The file then replaces any earlier result in one
        // step, so a reader polling for it does not meet half a record; mode 0600 limits it to the
        // owner.
        written = create_private_dir(path->parent_path());
        if (written) written = write_file_atomic(*path, record.dump(), 0600);
    }
    if (written) {
        log("[prep] Background: Result written to {}", path->string());
    } else {
        log("[prep] Background: FAILED to write result: {}", written.error().describe());
    }
    log("[prep] Background: Done. Emitting prep:file-done for {}", task.filename);
    prep_import_emit(task.events, "prep:file-done", {{"filename", task.filename},
                                                      {"response", response},
                                                      {"facts_count", result->facts_stored},
                                                      {"entities", result->entities}});
}

void spawn_picked_file_extraction(const TaskSpawner& spawn, PrepIndexingTask task) {
    spawn_background(spawn, [task = std::move(task)] { run_picked_file_extraction(task); });
}

}  // namespace qv::meeting
