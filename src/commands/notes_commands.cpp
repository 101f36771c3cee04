/*
 * Carries the page's notes commands to the notes store: a body reads its arguments, passes them to
 * an operation and answers the result as JSON. notes_after is the common path: it runs
 * notes_upgrade, stops at an error, then calls the operation and gives its result to notes_answer.
 * Bodies that need no upgrade here call notes_answer directly. Commands that may use the model get
 * the engine along with the database in ModelServices, and chat_notes alone claims the user's lane
 * before its operation.
 */
#include "commands/notes_commands.h"

#include <nlohmann/json.hpp>

#include "commands/model_access.h"
#include "llm/engine_start.h"
#include "notes/chat_agent.h"
#include "notes/compose.h"
#include "notes/document_store.h"
#include "notes/folders.h"
#include "notes/ingest.h"
#include "notes/lens_home.h"
#include "notes/lens_home.h"
#include "notes/lenses.h"
#include "shell/path_chooser.h"
#include "notes/manage.h"
#include "notes/qel_work.h"
#include "notes/semantic.h"
#include "notes/store.h"
#include "notes/store_proposals.h"

namespace qv::commands {
namespace {

// Which schemas must be in place before an operation runs. The work schema is offered only on top
// of the document one, so a command that touches works asks for both.
enum class Upgrades { Document, DocumentAndWork };

// Runs the document step first, and a failure there leaves the work step untried. This happens
// again on every command that comes through here, so both steps have to cope with a schema that is
// already up to date.
Status notes_upgrade(db::Database& db, Upgrades which) {
    if (auto done = notes::document::ensure_document_schema(db); !done) return done;
    if (which == Upgrades::Document) return {};
    return notes::qel_work::ensure_qel_work_schema(db);
}

// The operation's value as the page gets it, or its error unchanged.
template <class T>
Result<Json> notes_answer(Result<T> done) {
    // `done` is this function's own copy, so both the error and the value can be moved out. T has
    // to be convertible to Json; a new operation whose record has no such conversion will not
    // compile here.
    if (!done) return std::unexpected(std::move(done.error()));
    return Json(std::move(*done));
}

// `op()` after the upgrades.
template <class F>
Result<Json> notes_after(db::Database& db, Upgrades which, F&& op) {
    // On a failed upgrade `op` is not called at all. Otherwise it runs once, before this function
    // returns, which is why the bodies' lambdas may capture `db`, `model` and `args` by reference.
    if (auto ready = notes_upgrade(db, which); !ready) return std::unexpected(ready.error());
    return notes_answer(op());
}

}  // namespace

Result<Json> get_notes_home(db::Database& db, const Args&) {
    return notes_after(db, Upgrades::DocumentAndWork, [&] { return notes::store::get_notes_home_data(db); });
}

Result<Json> get_note_page(db::Database& db, const Args& args) {
    const auto& page = args.text("pageId");
    // Comes before the read at the end, so that a page without a document has one by the time it
    // is read. The command does not use notes_after because this step needs the page id and takes
    // the place of the plain document upgrade. A failure here or in the work upgrade ends the
    // command before the read.
    if (auto built = notes::document::ensure_note_page_document(db, page); !built)
        return std::unexpected(built.error());
    if (auto ready = notes::qel_work::ensure_qel_work_schema(db); !ready) return std::unexpected(ready.error());
    return notes_answer(notes::store::get_note_page_data(db, page));
}

Result<Json> create_note_page(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document, [&] {
        // An absent notebookId goes on as an empty optional, not as an empty id; what a page
        // without a notebook means is settled in the store.
        return notes::store::create_note_page_data(db, args.text("title"), args.opt_text("notebookId"));
    });
}

Result<Json> rename_note_page(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document, [&] {
        return notes::manage::rename_note_page_data(db, args.text("pageId"), args.text("title"));
    });
}

Result<Json> set_note_page_pinned(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document, [&] {
        return notes::manage::set_note_page_pinned_data(db, args.text("pageId"), args.flag("pinned"));
    });
}

Result<Json> delete_note_page(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::DocumentAndWork,
                       [&] { return notes::manage::delete_note_page_data(db, args.text("pageId")); });
}

Result<Json> save_note_document(db::Database& db, const Args& args) {
    // baseVersion stays an optional all the way, so "no version given" is not mistaken for version
    // 0.
    return notes_answer(notes::document::save_note_document_data(db, args.text("pageId"), args.text("documentJson"),
                                                                 args.opt_int64("baseVersion")));
}

Result<Json> attach_note_asset(NotesFiles& files, const Args& args) {
    const std::string& path = args.text("filePath");
    // The path chooser is asked with the calling window and the same path text that the operation
    // gets. The answer travels beside the path as `chosen`: this body does not refuse a path
    // itself but leaves that decision to the operation, whose error reaches the page unchanged.
    const bool chosen = shell::take_chosen_path(args.window(), path);
    return notes_answer(
        notes::document::attach_note_asset_data(files.db, files.app_data_dir, args.text("pageId"), path, chosen));
}

Result<Json> add_note_block(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document, [&] {
        return notes::store::add_note_block_data(db, args.text("pageId"), args.text("kind"), args.text("content"));
    });
}

Result<Json> add_smart_note_block(const ModelServices& model, const Args& args) {
    return notes_after(model.db, Upgrades::Document, [&] {
        // The engine goes in as a pointer, as it does for the meeting ingest. The operations that
        // need a ready model take it by reference.
        return notes::compose::add_smart_note_block_data(model.db, &model.llm.engine, args.text("pageId"),
                                                         args.text("content"));
    });
}

Result<Json> update_note_block(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document, [&] {
        return notes::store::update_note_block_data(db, args.text("blockId"), args.text("content"));
    });
}

Result<Json> delete_note_block(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document,
                       [&] { return notes::manage::delete_note_block_data(db, args.text("blockId")); });
}

Result<Json> create_note_folder(db::Database& db, const Args& args) {
    return notes_answer(
        notes::folders::create_note_folder_data(db, args.text("title"), args.opt_text("parentFolderId")));
}

Result<Json> rename_note_folder(db::Database& db, const Args& args) {
    return notes_answer(notes::folders::rename_note_folder_data(db, args.text("folderId"), args.text("title")));
}

Result<Json> move_note_folder(db::Database& db, const Args& args) {
    // An absent parentFolderId is passed on as an empty optional, so the operation can tell a move
    // without a parent from a move to a folder with a wrong id. The same holds for folderId in
    // move_note_page_to_folder.
    return notes_answer(
        notes::folders::move_note_folder_data(db, args.text("folderId"), args.opt_text("parentFolderId")));
}

Result<Json> delete_note_folder(db::Database& db, const Args& args) {
    return notes_answer(notes::folders::delete_note_folder_data(db, args.text("folderId")));
}

Result<Json> move_note_page_to_folder(db::Database& db, const Args& args) {
    return notes_answer(
        notes::folders::move_note_page_to_folder_data(db, args.text("pageId"), args.opt_text("folderId")));
}

Result<Json> get_note_proposal(db::Database& db, const Args& args) {
    return notes_answer(notes::document::get_note_proposal_data(db, args.text("proposalId")));
}

Result<Json> accept_note_proposal(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document,
                       [&] { return notes::store::accept_note_proposal_data(db, args.text("proposalId")); });
}

Result<Json> reject_note_proposal(db::Database& db, const Args& args) {
    return notes_after(db, Upgrades::Document,
                       [&] { return notes::store::reject_note_proposal_data(db, args.text("proposalId")); });
}

Result<Json> propose_note_block_edit(const ModelServices& model, const Args& args) {
    return notes_after(model.db, Upgrades::Document, [&] {
        return notes::compose::propose_note_block_edit_data(model.db, model.llm.engine, args.text("blockId"),
                                                            args.text("instruction"));
    });
}

Result<Json> run_notes_ingest_for_meeting(const ModelServices& model, const Args& args) {
    return notes_after(model.db, Upgrades::Document, [&] {
        return notes::ingest::run_notes_ingest_for_meeting_internal(model.db, &model.llm.engine,
                                                                    args.text("sessionId"));
    });
}

Result<Json> search_notes_semantic(const ModelServices& model, const Args& args) {
    // A screenful of results; each one more is more for the local model to rank and answer with.
    constexpr std::uint64_t kDefaultLimit = 10;
    return notes_after(model.db, Upgrades::Document, [&] {
        // value_or replaces only a missing limit: none gives 10, 25 stays 25, and an explicit 0 is
        // passed on as 0.
        return notes::semantic::search_notes_semantic_data(
            model.db, model.llm.engine, args.text("query"),
            static_cast<std::size_t>(args.opt_uint64("limit").value_or(kDefaultLimit)));
    });
}

Result<Json> suggest_note_composer(const ModelServices& model, const Args& args) {
    return notes_after(model.db, Upgrades::Document, [&] {
        return notes::semantic::suggest_note_composer_data(model.db, model.llm.engine, args.opt_text("pageId"));
    });
}

Result<Json> chat_notes(const ModelServices& model, const Args& args) {
    // The upgrade runs before the claim, so a database error ends the command without cutting off
    // a model request in flight or holding background work back.
    if (auto ready = notes_upgrade(model.db, Upgrades::Document); !ready) return std::unexpected(ready.error());
    // The user's own question: on the background lane it would yield to the hold a Qel pass
    // (the user's work too) leaves behind, and answer "preempted".
    auto lane = claim_user_priority(model.llm, "chat_notes");
    // `lane` has to stay a named local until the return: the operation below runs while the guard
    // is alive, and the User lane ends with it. If the claim fails, the error is that of the wait
    // for the model, and no question is asked.
    if (!lane) return std::unexpected(lane.error());
    return notes_answer(
        notes::semantic::chat_notes_data(model.db, model.llm.engine, args.text("question"), args.opt_text("pageId")));
}

// The three tab reads hand back their operation's result as it is, with neither notes_upgrade nor
// notes_answer in between. They take no arguments, so the parameter is left unnamed.
Result<Json> get_topics_home(db::Database& db, const Args&) { return notes::lens_home::topics_home(db); }
Result<Json> get_actions_home(db::Database& db, const Args&) { return notes::lens_home::actions_home(db); }
Result<Json> get_meetings_home(db::Database& db, const Args&) { return notes::lens_home::meetings_home(db); }

Result<Json> get_note_lenses(db::Database& db, const Args& args) {
    // `filters` is handed on as JSON without being read here, so its shape, like the lens name, is
    // for the operation to judge. An absent pageId is passed as an empty optional.
    return notes_answer(
        notes::lenses::get_note_lenses_data(db, args.opt_text("pageId"), args.text("lens"), args.value("filters")));
}

}  // namespace qv::commands
