#include "commands/prep_document_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/prep_commands.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/user_files.h"
#include "db/preps.h"
#include "meeting/prep_import.h"
#include "memory/document_extraction.h"
#include "memory/prep_documents.h"
#include "shell/path_chooser.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace extraction = memory::document_extraction;

// The part of a picked file kept in the prep row; the extraction gets the whole text.
constexpr std::size_t kUploadedDocBytes = 50000;

meeting::PrepImport prep_import(const PrepServices& prep) {
    Runtime* runtime = &prep.runtime;
    return {.db = prep.db,
            .app_data_dir = prep.app_data_dir.empty()
                                ? Result<std::filesystem::path>(fail("the app data folder is unknown"))
                                : Result<std::filesystem::path>(prep.app_data_dir),
            .slot = prep.engine.slot(),
            .events = prep.events,
            .spawn = [runtime](std::function<void()> task) { runtime->post_blocking(std::move(task)); },
            // What the path rule checked is what is read: a link turned after the check reads nothing new.
            .read_checked = [dir = prep.app_data_dir](const std::filesystem::path& path) {
                return read_allowed_file(path, dir, "attached", extraction::kMaxDocumentBytes);
            }};
}

std::string ready_message(const memory::prep_documents::PrepDocumentSummary& doc) {
    return fmt::format("{} is ready for chat now ({} chars, ~{} tokens). Deep indexing is continuing in the background.",
                       doc.filename, doc.content_chars, doc.token_estimate);
}

Status prep_place_allowed(const PrepServices& prep, const std::filesystem::path& path) {
    auto ok = outside_path_allowed(path, prep.app_data_dir, "attached");
    if (!ok && ok.error().kind() == ErrorKind::Forbidden) return ok;
    return {};
}

// The whole file, never through a link: an empty text when it is missing, unreadable or a link.
std::string read_no_follow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// A path the page names is read only when the person gave this window that file, and never a
// file of the places no window may have read (a file that cannot be read at all is left to the
// stager, which reports it by itself).
Status prep_paths_allowed(const PrepServices& prep, const Args& args, const std::vector<std::string>& paths) {
    // An unknown prep is said first, as the stager says it, before any choice is used up.
    if (!db::get_meeting_prep(prep.db, args.text("prepId"))) return fail("Prep not found", ErrorKind::NotFound);
    if (auto taken = shell::take_chosen_paths(args.window(), paths, "Attach"); !taken) return taken;
    for (const auto& path : paths)
        if (auto ok = prep_place_allowed(prep, path); !ok) return ok;
    return {};
}

}  // namespace

Result<Json> pick_and_process_file(const PrepServices& prep, const Args& args) {
    auto chosen = shell::pick_file();
    if (!chosen) return fail(chosen.error().message());
    if (!*chosen || trim(**chosen).empty()) return Json();
    const std::filesystem::path path(std::string(trim(**chosen)));
    std::string filename = path.filename().string();
    if (!is_valid_utf8(filename)) filename = "unknown";

    auto bytes = read_allowed_file(path, prep.app_data_dir, "attached", extraction::kMaxDocumentBytes);
    if (!bytes && bytes.error().kind() == ErrorKind::Forbidden) return std::unexpected(bytes.error());
    if (!bytes) return failf("Failed to read file: {}", bytes.error().message());
    // As the staging routes read a file: a PDF in plain ASCII is still a PDF, never its syntax.
    const bool as_it_stands = extraction::reads_as_it_stands(*bytes, filename);
    std::string text = as_it_stands ? *bytes : extraction::extract_text_from_bytes(*bytes, filename);
    if (trim(text).empty()) return failf("Could not extract text from {}.", filename);

    const std::string& id = args.text("prepId");
    auto row = db::get_meeting_prep(prep.db, id);
    if (!row) return fail("Prep not found", ErrorKind::NotFound);
    json docs = json::array();
    if (auto it = row->find("uploaded_docs"); it != row->end() && it->is_string()) {
        auto stored = json::parse(it->get<std::string>(), nullptr, false);
        if (stored.is_array()) docs = std::move(stored);
    }
    docs.push_back({{"name", filename}, {"content", std::string(truncate_utf8(text, kUploadedDocBytes))}});
    auto written = db::update_meeting_prep_field(prep.db, id, "uploaded_docs", docs.dump());
    if (!written) return fail(written.error().message());
    log("[prep] File stored: {} ({} bytes). Starting background extraction...", filename, text.size());

    const auto import = prep_import(prep);
    meeting::spawn_picked_file_extraction(import.spawn, {.app_data_dir = import.app_data_dir,
                                                         .prep_id = id,
                                                         .filename = filename,
                                                         .text = std::move(text),
                                                         .slot = import.slot,
                                                         .events = import.events});
    return Json(filename);
}

Result<Json> process_prep_document(const PrepServices& prep, const Args& args) {
    auto message = meeting::process_prep_document(prep_import(prep), args.text("prepId"), args.text("filename"),
                                                  args.text("content"));
    if (!message) return std::unexpected(message.error());
    return Json(std::move(*message));
}

Result<Json> process_prep_document_bytes(const PrepServices& prep, const Args& args) {
    const auto bytes = args.bytes("bytes");
    const std::string& filename = args.text("filename");
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string text = extraction::extract_text_from_bytes(raw, filename);
    if (trim(text).empty()) return fail(extraction::no_text_message(raw, filename), ErrorKind::InvalidArgument);
    auto message = meeting::process_prep_document(prep_import(prep), args.text("prepId"), filename, text);
    if (!message) return std::unexpected(message.error());
    return Json(std::move(*message));
}

Result<Json> stage_prep_chat_files(const PrepServices& prep, const Args& args) {
    const auto& named = args.strings("filePaths");
    if (auto ok = prep_paths_allowed(prep, args, named); !ok) return std::unexpected(ok.error());
    std::vector<std::filesystem::path> paths;
    for (const auto& p : named) paths.emplace_back(p);
    auto docs = meeting::stage_prep_chat_files(prep_import(prep), args.text("prepId"), paths);
    if (!docs) return std::unexpected(docs.error());
    Json batch_docs = Json::array();
    std::string batch_id;
    for (const auto& d : *docs) {
        if (d.batch_id) batch_id = *d.batch_id;
        batch_docs.push_back(memory::prep_documents::to_json(d));
    }
    Json out;
    out["batchId"] = batch_id;
    out["documents"] = std::move(batch_docs);
    return out;
}

Result<Json> process_prep_document_from_path(const PrepServices& prep, const Args& args) {
    if (auto ok = prep_paths_allowed(prep, args, {args.text("filePath")}); !ok) return std::unexpected(ok.error());
    auto docs = meeting::stage_prep_chat_files(prep_import(prep), args.text("prepId"), {args.text("filePath")});
    if (!docs) return std::unexpected(docs.error());
    if (docs->empty()) return fail("No document staged.");
    return Json(ready_message(docs->front()));
}

Result<Json> get_prep_document_status(db::Database& db, const Args& args) {
    auto docs = memory::prep_documents::list_documents(db, args.text("prepId"));
    if (!docs) return failf("Failed to load prep documents: {}", docs.error().message());
    Json out = Json::array();
    for (const auto& d : *docs) out.push_back(memory::prep_documents::to_json(d));
    return out;
}

Result<Json> check_extraction_result(const PrepServices& prep, const Args& args) {
    if (prep.app_data_dir.empty()) return Json();
    const auto path = meeting::extraction_result_path(prep.app_data_dir, args.text("prepId"));
    if (!path) return Json();
    // An empty file is a write not finished yet: it stays for the next poll.
    std::string text = read_no_follow(*path);
    if (text.empty()) return Json();
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    return Json(std::move(text));
}

}  // namespace qv::commands
