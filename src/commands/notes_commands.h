// The notes notebook's page, block, folder and proposal commands: each decodes its arguments
// (main/notes_args.h, before the body runs), runs the schema upgrades its tables need, calls one
// operation of the notes store and answers its record or reply as it is; a failure answers the
// operation's own text ("page title cannot be empty", "Query returned no rows") with nothing
// added. No notes command emits an event: after a change the page reads again.
//
// Upgrades first: the document upgrade before the home, page, block and proposal commands, and
// also the work upgrade before get_notes_home, get_note_page and delete_note_page (a page's
// works go with it). save_note_document, attach_note_asset and get_note_proposal leave it to
// their operation; the folder commands need neither.
#pragma once

#include <filesystem>
#include <vector>

#include "commands/command_body.h"

namespace qv::db {
class Database;
}

namespace qv::commands {

// Over the application's database; attached files are copied under `app_data_dir`.
std::vector<NamedBody> notes_command_bodies(db::Database& db, std::filesystem::path app_data_dir);

}  // namespace qv::commands
