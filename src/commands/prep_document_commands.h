// The page's documents of a meeting prep: the chooser path (a file picked in a dialog goes into
// the prep's uploaded_docs and a one-off fact extraction whose result the page polls for) and
// the staging path (documents stored as rows at once, deep indexing left to background tasks).
// The staging and indexing live in src/meeting/prep_import.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

struct PrepServices;

Result<Json> pick_and_process_file(const PrepServices& prep, const Args& args);              // the name, or null
Result<Json> process_prep_document(const PrepServices& prep, const Args& args);              // message text
Result<Json> process_prep_document_bytes(const PrepServices& prep, const Args& args);        // message text
Result<Json> process_prep_document_from_path(const PrepServices& prep, const Args& args);    // message text
Result<Json> stage_prep_chat_files(const PrepServices& prep, const Args& args);              // the staged batch
Result<Json> get_prep_document_status(db::Database& db, const Args& args);                   // the summaries
// The picked file's result text once, then null; null for an id that is not a UUID.
Result<Json> check_extraction_result(const PrepServices& prep, const Args& args);

}  // namespace qv::commands
