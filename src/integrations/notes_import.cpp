#include "integrations/notes_import.h"

#include <array>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/shared_engine.h"
#include "memory/document_extraction.h"
#include "notes/store.h"

namespace qv::integrations {
namespace {

namespace fs = std::filesystem;
using notes::store::Classification;

constexpr std::string_view kNotesSourceType = "notes_files";
constexpr std::string_view kNotesDisplayName = "Notes & Files";
constexpr std::string_view kFileSelected = "file_selected";
constexpr std::string_view kLocalFile = "local_file";

constexpr std::size_t kMinTextBytes = 3;
constexpr std::size_t kClassifyChars = 1800;
constexpr std::size_t kProposalChars = 6000;
constexpr std::size_t kQuoteChars = 800;
constexpr std::size_t kMaxTopics = 5;
constexpr std::uint32_t kClassifyMaxTokens = 600;
// `strings` over a large binary is quick; this only keeps a stuck read from holding the import.
constexpr std::chrono::seconds kStringsTimeout{60};

constexpr std::array<std::string_view, 13> kImportExtensions{"md",  "markdown", "txt", "csv",  "tsv",
                                                             "htm", "html",     "rtf", "doc",  "docx",
                                                             "pdf", "enex",     "textbundle"};

constexpr std::string_view kClassifySystem = "You are a careful notes librarian. Classify by meaning, not keywords.";
constexpr std::string_view kClassifyPrompt =
    "Classify this locally imported item for a long-lived personal Notes diary.\n"
    "Return JSON only with fields: kind, topics, confidence, rationale.\n"
    "kind must be one of: action, decision, topic, insight, meeting_summary, table, file, analysis, text.\n"
    "Topics should be durable labels a user may browse tomorrow.\n\nSource: {}\nItem:\n{}";

// The extension in lower case; empty when the name has none.
std::string import_extension(const fs::path& path) {
    auto ext = path.extension().string();
    return ext.size() > 1 ? to_lower_full(std::string_view(ext).substr(1)) : std::string();
}

bool import_takes(const fs::path& path) {
    const std::string ext = import_extension(path);
    for (auto taken : kImportExtensions)
        if (ext == taken) return true;
    return false;
}

// Paths go into records and JSON as text; a name that is not UTF-8 keeps its other characters.
std::string import_path_text(const fs::path& path) { return sanitize_utf8(path.string()); }

struct ImportWalk {
    std::vector<fs::path>& paths;
    std::set<fs::path> entered;   // canonical folders already listed
};

Status import_collect(ImportWalk& walk, const fs::path& path, std::size_t depth) {
    if (walk.paths.size() >= kMaxImportFiles) return {};
    std::error_code ec;
    const auto status = fs::status(path, ec);   // follows links
    if (fs::is_regular_file(status)) {
        if (import_takes(path)) walk.paths.push_back(path);
        return {};
    }
    if (!fs::is_directory(status) || depth > kMaxImportDepth) return {};
    // A link back to a folder on the way (or one listed before) would be walked again forever.
    auto canonical = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    if (!walk.entered.insert(canonical).second) return {};
    fs::directory_iterator it(path, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (auto st = import_collect(walk, it->path(), depth + 1); !st) return st;
        if (walk.paths.size() >= kMaxImportFiles) return {};
    }
    if (ec) return fail(ec.message());
    return {};
}

// `strings` over the file: its output, invalid UTF-8 replaced, whatever its exit status.
Result<std::string> import_strings(const fs::path& path) {
    SpawnOptions spawn;
    spawn.argv = {"strings", path.string()};
    spawn.stderr_mode = Stdio::Null;
    auto run = run_process(std::move(spawn), {}, kStringsTimeout);
    if (!run) return std::unexpected(run.error());
    return sanitize_utf8(run->out);
}

Classification import_classify(const llm::SharedLlmEngine* model, std::string_view title, std::string_view text) {
    if (!model || !model->is_ready()) return default_import_classification(title);
    auto reply = model->simple_chat(kClassifySystem,
                                    fmt::format(fmt::runtime(kClassifyPrompt), title,
                                                notes::store::truncate(text, kClassifyChars)),
                                    kClassifyMaxTokens, 0.0F);
    if (!reply) return default_import_classification(title);
    return classification_from_reply(*reply, title);
}

struct ImportTally {
    std::int64_t imported = 0;
    std::int64_t proposals = 0;
    nlohmann::json errors = nlohmann::json::array();
};

// Steps of filing one file; an error here is the file's failure.
Status import_file(db::Database& db, const llm::SharedLlmEngine* model, std::string_view inbox,
                   const std::string& path_text, const std::string& title, std::string_view text, ImportTally& tally) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.size() < kMinTextBytes) return fail("no readable text");
    const std::string hash = stable_hash(trimmed);
    const std::string external_id = path_text + ":" + hash;
    auto exists = item_exists(db, kLocalNotes, external_id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return {};

    const Classification classification = import_classify(model, title, trimmed);
    notes::SourceRef ref{.source_type = std::string(kLocalFile),
                         .source_id = external_id,
                         .quote = notes::store::truncate(trimmed, kQuoteChars),
                         .meeting_title = title};
    auto filed = notes::store::insert_proposal(db, inbox, "Import " + title,
                                               "Imported locally; review before it changes the notebook.",
                                               classification, notes::store::truncate(trimmed, kProposalChars), {ref});
    if (!filed) return std::unexpected(filed.error());
    if (auto st = notes::store::store_index_record(db, kLocalFile, external_id, trimmed,
                                                   nlohmann::json{{"path", path_text}, {"title", title}});
        !st)
        return st;
    auto recorded = record_source_item(db,
                                       SourceItem{.source_id = kLocalNotes,
                                                  .external_id = external_id,
                                                  .source_type = kNotesSourceType,
                                                  .item_type = "note_file",
                                                  .title = title,
                                                  .source_path = path_text,
                                                  .content_hash = hash,
                                                  .mapped_kind = "note_proposal",
                                                  .mapped_id = std::nullopt},
                                       nlohmann::json{{"path", path_text}});
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) ++tally.imported;
    if (*filed) ++tally.proposals;
    return {};
}

// A run that cannot go on is closed "failed" and the source "error", so neither shows an import
// running for ever.
Error import_abort(db::Database& db, std::string_view run_id, const Error& error) {
    const std::string& message = error.message();
    log_if_failed(finish_run(db, run_id, "failed", RunCounts{.failure_count = 1}, nlohmann::json::array({message})),
                  "[integrations] Closing the failed notes import run");
    log_if_failed(update_source_stats(db, kLocalNotes,
                                      SourceStats{.permission_status = kFileSelected,
                                                  .status = "error",
                                                  .failure_count = 1,
                                                  .last_error = message}),
                  "[integrations] Marking the notes source failed");
    return error;
}

}  // namespace

Status collect_import_paths_inner(const fs::path& path, std::vector<fs::path>& paths) {
    ImportWalk walk{.paths = paths, .entered = {}};
    return import_collect(walk, path, 0);
}

std::string strip_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') {
            in_tag = false;
            out += ' ';
        } else if (!in_tag) out += c;
    }
    out = replace_all(out, "&nbsp;", " ");
    out = replace_all(out, "&amp;", "&");
    out = replace_all(out, "&lt;", "<");
    return replace_all(out, "&gt;", ">");
}

Result<std::string> read_import_text(const fs::path& path) {
    if (auto bytes = read_file(path); bytes && is_valid_utf8(*bytes)) return strip_markup(*bytes);
    // Of the rich formats only Word archives have a reader here; .doc, .rtf and HTML that are
    // not UTF-8 go to `strings`.
    if (import_extension(path) == "docx") {
        auto text = memory::document_extraction::extract_office_zip_text(path, "docx");
        if (!text.empty()) return strip_markup(text);
    }
    return import_strings(path);
}

Classification default_import_classification(std::string_view title) {
    return Classification{.kind = "text",
                          .topics = {std::string(title)},
                          .rationale = "Queued from local import; semantic classification can improve when AI is ready.",
                          .confidence = 0.55};
}

Classification classification_from_reply(std::string_view reply, std::string_view title) {
    const auto open = reply.find('{');
    const auto close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return default_import_classification(title);
    auto parsed = parse_json(reply.substr(open, close - open + 1));
    if (!parsed || !parsed->is_object()) return default_import_classification(title);
    const nlohmann::json& j = *parsed;

    Classification out{.kind = "text", .topics = {}, .rationale = "Classified from local import content.", .confidence = 0.7};
    if (auto it = j.find("kind"); it != j.end() && it->is_string())
        out.kind = std::string(notes::store::allowed_kind(it->get_ref<const std::string&>()));
    if (auto it = j.find("topics"); it != j.end() && it->is_array()) {
        for (const auto& topic : *it) {
            if (out.topics.size() >= kMaxTopics) break;
            if (!topic.is_string()) continue;
            auto word = trim_unicode(topic.get_ref<const std::string&>());
            if (!word.empty()) out.topics.emplace_back(word);
        }
    }
    if (auto it = j.find("rationale"); it != j.end() && it->is_string()) out.rationale = it->get<std::string>();
    if (auto it = j.find("confidence"); it != j.end() && it->is_number()) out.confidence = it->get<double>();
    return out;
}

Result<LocalImportResult> import_notes_path_inner(db::Database& db, const llm::SharedLlmEngine* model,
                                                  const fs::path& path, bool connected) {
    const std::string path_text = import_path_text(path);
    if (auto st = upsert_source(db, kLocalNotes, kNotesSourceType, kNotesDisplayName, kFileSelected, "importing",
                                nlohmann::json{{"connected_folder", connected}, {"network", false}, {"path", path_text}});
        !st)
        return std::unexpected(st.error());
    if (connected)
        if (auto st = set_source_path(db, kLocalNotes, path_text); !st) return std::unexpected(st.error());
    auto run_id = start_run(db, kLocalNotes, kNotesSourceType);
    if (!run_id) return std::unexpected(run_id.error());

    std::vector<fs::path> files;
    if (auto st = collect_import_paths_inner(path, files); !st) return std::unexpected(import_abort(db, *run_id, st.error()));
    auto inbox = notes::store::ensure_inbox_page(db);
    if (!inbox) return std::unexpected(import_abort(db, *run_id, inbox.error()));

    ImportTally tally;
    for (const auto& file : files) {
        const std::string file_text = import_path_text(file);
        const std::string stem = file.stem().string();
        const std::string title(trim_unicode(is_valid_utf8(stem) ? std::string_view(stem) : "Imported note"));
        auto text = read_import_text(file);
        Status filed = text ? import_file(db, model, *inbox, file_text, title, *text, tally) : Status(std::unexpected(text.error()));
        if (!filed) tally.errors.push_back(fmt::format("{}: {}", file_text, filed.error().message()));
    }

    const auto failures = static_cast<std::int64_t>(tally.errors.size());
    const auto collected = static_cast<std::int64_t>(files.size());
    if (auto st = finish_run(db, *run_id, "completed",
                             RunCounts{.source_item_count = collected,
                                       .imported_count = tally.imported,
                                       .proposal_count = tally.proposals,
                                       .failure_count = failures},
                             tally.errors);
        !st)
        return std::unexpected(st.error());
    if (auto st = update_source_stats(db, kLocalNotes,
                                      SourceStats{.permission_status = kFileSelected,
                                                  .status = "ready",
                                                  .item_count = collected,
                                                  .imported_count = tally.imported,
                                                  .proposal_count = tally.proposals,
                                                  .failure_count = failures,
                                                  .last_error = std::nullopt});
        !st)
        return std::unexpected(st.error());
    return LocalImportResult{
        .run_id = std::move(*run_id),
        .source_id = std::string(kLocalNotes),
        .imported_count = tally.imported,
        .proposal_count = tally.proposals,
        .prep_count = 0,
        .failure_count = failures,
        .message = fmt::format("Imported {} local note files and created {} proposals.", tally.imported, tally.proposals),
    };
}

Result<LocalImportResult> connect_notes_folder_data(db::Database& db, const llm::SharedLlmEngine* model,
                                                    const fs::path& path) {
    if (auto st = set_source_path(db, kLocalNotes, import_path_text(path)); !st) return std::unexpected(st.error());
    return import_notes_path_inner(db, model, path, true);
}

Result<LocalImportResult> sync_connected_notes_data(db::Database& db, const llm::SharedLlmEngine* model) {
    auto metadata = source_metadata(db, kLocalNotes);
    if (!metadata) return std::unexpected(metadata.error());
    auto it = metadata->find("path");
    if (it == metadata->end() || !it->is_string() || trim_unicode(it->get_ref<const std::string&>()).empty())
        return fail("Choose a notes folder before enabling automatic notes sync.");
    return import_notes_path_inner(db, model, fs::path(it->get<std::string>()), true);
}

}  // namespace qv::integrations
