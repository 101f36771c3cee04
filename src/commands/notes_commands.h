// The notes notebook's page, block, folder and proposal commands: each decodes its arguments
// (commands/notes_args.h, before the body runs), runs the schema upgrades its tables need, calls one
// operation of the notes store and answers its record or reply as it is; a failure answers the
// operation's own text ("page title cannot be empty", "Query returned no rows") with nothing
// added. No notes command emits an event: after a change the page reads again.
//
// Upgrades first: the document upgrade before the home, page, block and proposal commands, and
// also the work upgrade before get_notes_home, get_note_page and delete_note_page (a page's
// works go with it). save_note_document, attach_note_asset and get_note_proposal leave it to
// their operation; the folder commands need neither.
//
// Most of them that ask the local model never wait for it: add_smart_note_block and
// run_notes_ingest_for_meeting do their work without a model, and propose_note_block_edit,
// search_notes_semantic and suggest_note_composer refuse with their "not ready" texts. Only
// chat_notes waits for the model (starting the server) before its turn.
#pragma once

#include <filesystem>

#include "commands/command_body.h"

namespace qv::commands {

// What attach_note_asset uses: the database and the app data folder its copies go under.
struct NotesFiles {
    db::Database& db;
    std::filesystem::path app_data_dir;
};
struct ModelServices;

Result<Json> get_notes_home(db::Database& db, const Args& args);
Result<Json> get_note_page(db::Database& db, const Args& args);   // builds a missing document first
Result<Json> create_note_page(db::Database& db, const Args& args);
Result<Json> rename_note_page(db::Database& db, const Args& args);
Result<Json> set_note_page_pinned(db::Database& db, const Args& args);
Result<Json> delete_note_page(db::Database& db, const Args& args);
Result<Json> save_note_document(db::Database& db, const Args& args);
Result<Json> attach_note_asset(NotesFiles& files, const Args& args);

Result<Json> add_note_block(db::Database& db, const Args& args);
Result<Json> add_smart_note_block(const ModelServices& model, const Args& args);
Result<Json> update_note_block(db::Database& db, const Args& args);
Result<Json> delete_note_block(db::Database& db, const Args& args);

Result<Json> create_note_folder(db::Database& db, const Args& args);
Result<Json> rename_note_folder(db::Database& db, const Args& args);
Result<Json> move_note_folder(db::Database& db, const Args& args);
Result<Json> delete_note_folder(db::Database& db, const Args& args);
Result<Json> move_note_page_to_folder(db::Database& db, const Args& args);

Result<Json> get_note_proposal(db::Database& db, const Args& args);
Result<Json> accept_note_proposal(db::Database& db, const Args& args);
Result<Json> reject_note_proposal(db::Database& db, const Args& args);
Result<Json> propose_note_block_edit(const ModelServices& model, const Args& args);   // {"proposal_id"}

// {"created", "meeting_title", "target_page_id"}
Result<Json> run_notes_ingest_for_meeting(const ModelServices& model, const Args& args);

// The search, the composer chips, one chat turn and the lens views.
Result<Json> search_notes_semantic(const ModelServices& model, const Args& args);   // `limit` 10 when none
Result<Json> suggest_note_composer(const ModelServices& model, const Args& args);
Result<Json> chat_notes(const ModelServices& model, const Args& args);
Result<Json> get_note_lenses(db::Database& db, const Args& args);
// The notes home's Topics, Actions and Meetings tabs (notes/lens_home.h).
Result<Json> get_topics_home(db::Database& db, const Args& args);
Result<Json> get_actions_home(db::Database& db, const Args& args);
Result<Json> get_meetings_home(db::Database& db, const Args& args);

}  // namespace qv::commands
