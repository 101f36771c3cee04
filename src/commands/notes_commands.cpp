#include "commands/notes_commands.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "notes/document_store.h"
#include "notes/folders.h"
#include "notes/manage.h"
#include "notes/qel_work.h"
#include "notes/store.h"
#include "notes/store_proposals.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;
using NotesCommand = std::function<Result<Json>(const json& args)>;

// Records keep their field order, so the answer is written from an ordered value.
NamedBody notes_body(std::string_view name, NotesCommand command) {
    return {name, [command = std::move(command)](const CommandCall& call) -> Result<std::string> {
                auto value = command(call.args);
                if (!value) return std::unexpected(value.error());
                return dump_json(*value);
            }};
}

// The arguments were decoded against the row before the body runs.
const std::string& notes_text(const json& args, const char* key) { return args.at(key).get_ref<const std::string&>(); }
std::optional<std::string> notes_opt_text(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}
std::optional<std::int64_t> notes_opt_int(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<std::int64_t>();
}

enum class Upgrades { Document, DocumentAndWork };

Status notes_upgrade(db::Database& db, Upgrades which) {
    if (auto done = notes::document::ensure_document_schema(db); !done) return done;
    if (which == Upgrades::Document) return {};
    return notes::qel_work::ensure_qel_work_schema(db);
}

// The operation's value as the page gets it, or its error unchanged.
template <class T>
Result<Json> notes_answer(Result<T> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return Json(std::move(*done));
}

// `op()` after the upgrades.
template <class F>
Result<Json> notes_after(db::Database& db, Upgrades which, F&& op) {
    if (auto ready = notes_upgrade(db, which); !ready) return std::unexpected(ready.error());
    return notes_answer(op());
}

Result<Json> notes_open_page(db::Database& db, const std::string& page) {
    if (auto built = notes::document::ensure_note_page_document(db, page); !built)
        return std::unexpected(built.error());
    if (auto ready = notes::qel_work::ensure_qel_work_schema(db); !ready) return std::unexpected(ready.error());
    return notes_answer(notes::store::get_note_page_data(db, page));
}

}  // namespace

std::vector<NamedBody> notes_command_bodies(db::Database& db, std::filesystem::path app_data_dir) {
    using namespace notes;
    constexpr auto Doc = Upgrades::Document;
    constexpr auto DocWork = Upgrades::DocumentAndWork;
    auto* d = &db;
    std::vector<NamedBody> out;
    auto add = [&out](std::string_view name, NotesCommand command) {
        out.push_back(notes_body(name, std::move(command)));
    };
    // Pages
    add("get_notes_home", [d](const json&) { return notes_after(*d, DocWork, [&] { return store::get_notes_home_data(*d); }); });
    add("get_note_page", [d](const json& a) { return notes_open_page(*d, notes_text(a, "pageId")); });
    add("create_note_page", [d](const json& a) {
        return notes_after(*d, Doc, [&] {
            return store::create_note_page_data(*d, notes_text(a, "title"), notes_opt_text(a, "notebookId"));
        });
    });
    add("rename_note_page", [d](const json& a) {
        return notes_after(*d, Doc, [&] {
            return manage::rename_note_page_data(*d, notes_text(a, "pageId"), notes_text(a, "title"));
        });
    });
    add("set_note_page_pinned", [d](const json& a) {
        return notes_after(*d, Doc, [&] {
            return manage::set_note_page_pinned_data(*d, notes_text(a, "pageId"), a.at("pinned").get<bool>());
        });
    });
    add("delete_note_page", [d](const json& a) {
        return notes_after(*d, DocWork, [&] { return manage::delete_note_page_data(*d, notes_text(a, "pageId")); });
    });
    add("save_note_document", [d](const json& a) {
        return notes_answer(document::save_note_document_data(*d, notes_text(a, "pageId"), notes_text(a, "documentJson"),
                                                              notes_opt_int(a, "baseVersion")));
    });
    add("attach_note_asset", [d, dir = std::move(app_data_dir)](const json& a) {
        return notes_answer(
            document::attach_note_asset_data(*d, dir, notes_text(a, "pageId"), notes_text(a, "filePath")));
    });
    // Blocks
    add("add_note_block", [d](const json& a) {
        return notes_after(*d, Doc, [&] {
            return store::add_note_block_data(*d, notes_text(a, "pageId"), notes_text(a, "kind"),
                                              notes_text(a, "content"));
        });
    });
    add("update_note_block", [d](const json& a) {
        return notes_after(*d, Doc, [&] {
            return store::update_note_block_data(*d, notes_text(a, "blockId"), notes_text(a, "content"));
        });
    });
    add("delete_note_block", [d](const json& a) {
        return notes_after(*d, Doc, [&] { return manage::delete_note_block_data(*d, notes_text(a, "blockId")); });
    });
    // Folders
    add("create_note_folder", [d](const json& a) {
        return notes_answer(
            folders::create_note_folder_data(*d, notes_text(a, "title"), notes_opt_text(a, "parentFolderId")));
    });
    add("rename_note_folder", [d](const json& a) {
        return notes_answer(folders::rename_note_folder_data(*d, notes_text(a, "folderId"), notes_text(a, "title")));
    });
    add("move_note_folder", [d](const json& a) {
        return notes_answer(
            folders::move_note_folder_data(*d, notes_text(a, "folderId"), notes_opt_text(a, "parentFolderId")));
    });
    add("delete_note_folder",
        [d](const json& a) { return notes_answer(folders::delete_note_folder_data(*d, notes_text(a, "folderId"))); });
    add("move_note_page_to_folder", [d](const json& a) {
        return notes_answer(
            folders::move_note_page_to_folder_data(*d, notes_text(a, "pageId"), notes_opt_text(a, "folderId")));
    });
    // Proposals
    add("get_note_proposal", [d](const json& a) {
        return notes_answer(document::get_note_proposal_data(*d, notes_text(a, "proposalId")));
    });
    add("accept_note_proposal", [d](const json& a) {
        return notes_after(*d, Doc, [&] { return store::accept_note_proposal_data(*d, notes_text(a, "proposalId")); });
    });
    add("reject_note_proposal", [d](const json& a) {
        return notes_after(*d, Doc, [&] { return store::reject_note_proposal_data(*d, notes_text(a, "proposalId")); });
    });
    return out;
}

}  // namespace qv::commands
