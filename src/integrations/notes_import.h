// Notes files and folders into the notebook: every readable file under a path becomes one
// reviewable proposal on the "Notes Inbox" page (never a block by itself), classified by the
// local model when it is ready and plainly otherwise. A connected folder is kept as the path of
// the source "local_notes", which the sync loop imports again whenever the source is due.
//
//   auto result = import_notes_path_inner(db, &engine, "/home/me/notes", false);
//   // "Imported 12 local note files and created 10 proposals. 2 more are held back from review:
//   // 1 too short to stand alone, 1 reading like unfilled templates (TODO, placeholder, ...)."
//
// One import:
//   source "local_notes" "importing", run "running"
//     -> collect (at most 200 files, in path order; each folder entered once, at most 32 levels down)
//     -> per file: read -> trim -> skip when (path, text hash) is recorded -> classify -> file
//        the proposal, the index record, the source item
//     -> run "completed" with its counts and error list, source "ready"
//   A listing or inbox failure instead closes the run "failed" and the source "error" with the
//   message, which the import returns.
//
// Reading a file, by its extension: HTML and XHTML, Word (.doc, .docx), OpenDocument text and
// RTF through the document converter (memory/textutil.h: a page's text, not its markup, script
// or style); PDF, slides, sheets, Keynote, Pages and Numbers as prep documents read them (their
// text, never their syntax, or why there is none); every other kind as text in whatever encoding
// it came (ICU), Markdown with only its real inline HTML tags taken out, an Evernote export with
// all its markup (strip_markup). What cannot be read so fails the file with the reason; nothing
// is stored that is the file's own syntax rather than its text. A file given by itself of a kind
// the import does not read fails with that; in a folder such files are passed over.
//
// The reply, the run and the source count the proposals the review list shows. One that its
// quality gate holds back (too short, or prose that reads like an unfilled template to it) is
// filed all the same, and the message says how many and why, and how many files could not be
// read, with the first one's reason.
//
// Thread rule: runs on the caller's Database and blocks while a converter or the model answers.
// Imports from two callers may overlap: the store's unique (source, external id) and the
// proposal's duplicate rule keep a file from being filed twice.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "integrations/store.h"
#include "notes/store_proposals.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::integrations {

// Files collected per import.
inline constexpr std::size_t kMaxImportFiles = 200;
// Folder levels below the given path that are entered; a deeper folder is passed over.
inline constexpr std::size_t kMaxImportDepth = 32;

// The links below a chosen folder that the collection did not follow.
struct LeftOutLinks {
    std::vector<std::filesystem::path> outside;   // what they name lies outside the folder
    std::vector<std::filesystem::path> broken;    // what they name is not there (or loops)
};

// Appends the importable files under `path` (a file or a folder) until `paths` holds
// kMaxImportFiles, each folder's entries in path order, depth first. Below the folder, hidden
// entries (a name starting with ".": a notes app's .trash, .obsidian, .git) are passed over, and
// a link is followed only when what it names lies inside the folder (the others are added to
// `left_out` when it is given). Each file is appended once, by its own path under `path`: a link
// to a file or folder inside gives the files it names under their own names. A folder reached
// again (a link cycle) is not entered twice. A folder that cannot be listed ends the collection
// with the file system's text.
Status collect_import_paths_inner(const std::filesystem::path& path, std::vector<std::filesystem::path>& paths,
                                  LeftOutLinks* left_out = nullptr);

// Drops every tag ("<" up to ">", which becomes one blank), then replaces "&nbsp;", "&amp;",
// "&lt;" and "&gt;", one after the other over the whole text.
std::string strip_markup(std::string_view text);

// Markdown with its real inline HTML taken out and nothing else: a tag of an element HTML has
// (with script and style their content, a block element leaving a line break), a comment, and
// the four entities of strip_markup. Autolinks (<https://...>), comparisons (<= 16.04), headers
// (#include <stdio.h>), prompts (>>>), quotes (>) and whatever stands in code spans and code
// blocks stay as written.
std::string strip_markdown_html(std::string_view markdown);

// The file's text as the import reads it, or why it cannot be read.
Result<std::string> read_import_text(const std::filesystem::path& path);

// The model's reply as a classification: the text from the first "{" to the last "}" read as
// JSON; the default classification for `title` when that is not possible.
notes::store::Classification classification_from_reply(std::string_view reply, std::string_view title);
// Without a model: kind "text", the title as the one topic, 0.55.
notes::store::Classification default_import_classification(std::string_view title);

// `model` may be null; a model that is not ready, fails or answers unusably gives the default
// classification. "Imported {} local note files and created {} proposals." (the nouns singular for
// one file or proposal). A path that does not exist fails the run with "Notes path not found: <path>".
Result<LocalImportResult> import_notes_path_inner(db::Database& db, const llm::SharedLlmEngine* model,
                                                  const std::filesystem::path& path, bool connected);
// A folder the user typed (where no chooser can open): its real path, links followed. Errors:
// "Type the folder's full path, starting with /", "Folder not found: <typed>", "Not a folder:
// <typed>" (InvalidArgument or NotFound).
Result<std::filesystem::path> typed_notes_folder(std::string_view typed);

// Stores `path` as the connected folder, then imports it.
Result<LocalImportResult> connect_notes_folder_data(db::Database& db, const llm::SharedLlmEngine* model,
                                                    const std::filesystem::path& path);
// Imports the connected folder again; "Choose a notes folder before enabling automatic notes
// sync." when none is stored.
Result<LocalImportResult> sync_connected_notes_data(db::Database& db, const llm::SharedLlmEngine* model);

}  // namespace qv::integrations
