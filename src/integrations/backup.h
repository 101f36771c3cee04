// The local backup: a readable copy of the program's own knowledge (profile, people, meeting
// preps, the notes notebook with its proposals, the integrations store) in one pretty-printed
// JSON file of the format "qel-local-backup-v1" in a folder the user picks. Recordings,
// transcripts, settings and import runs are not part of it, and nothing reads a backup back.
//
// File layout: one object, keys in ascending byte order, two-space indent:
//   exported_at   local time of the export, RFC 3339 with the zone's offset (never "Z")
//   format        "qel-local-backup-v1"
//   network       false
//   <table>       for each of kBackupTables: every row of every account, as the engine returns
//                 a plain full read, each an object of column name to value, keys sorted:
//                 NULL -> null, INTEGER -> number, REAL -> number (not finite -> null),
//                 TEXT -> string (invalid UTF-8 as U+FFFD; JSON text stays a string),
//                 BLOB -> "[<n> bytes]"
// Provider tokens that an earlier version left in a local_sources row's metadata are cut from
// that row's metadata text; nothing else is rewritten.
//
// The file is written whole to an unnamed file of the folder and linked into place (mode 0600,
// core/fs.h write_file_linked), so a failed write never leaves half a backup in place of an
// earlier one, and a program killed midway leaves nothing in the user's folder.
//
// Thread rule: the export blocks its caller while the folder dialog is open; the document is
// built under the Database's lock, so other users of that handle cannot write in between.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "integrations/store.h"

namespace qv {
class Clock;
}
namespace qv::db {
class Database;
}

namespace qv::integrations {

inline constexpr std::string_view kBackupFormat = "qel-local-backup-v1";

// The tables a backup holds, in the order they are read.
inline constexpr std::array<std::string_view, 10> kBackupTables{
    "user_profile", "people",         "meeting_prep",  "note_notebooks", "note_pages",
    "note_blocks",  "note_sources",   "note_proposals", "local_sources", "local_source_items"};

// "qel-local-backup-%Y%m%d-%H%M%S.json" in local time.
std::string backup_file_name(SystemTime t);

// The document's text in pieces, to be written one after the other: a large notebook is never
// held twice.
struct BackupJson {
    std::vector<std::string> pieces;
    std::string text() const;
};

// The whole document exported at `exported_at`; the first table that cannot be read (one that
// does not exist yet, say) is the error.
Result<BackupJson> build_backup_json(db::Database& db, SystemTime exported_at);

// Asks for a folder, writes the backup there and records it on the local_backup source (its
// path and time in the metadata, a completed run). Fails with the chooser's message ("No path
// selected"), the database's, or "Failed to write backup: <system text>". `clock` null: the
// system clock.
Result<LocalImportResult> export_local_backup_data(db::Database& db, const Clock* clock = nullptr);

// The same backup handed to the page to download (a browser without the desktop's folder
// chooser): the document and its file name, recorded on the local_backup source with the file
// name as its path, since where the browser saves it is not known here. "Backup downloaded as
// <file name>".
struct BackupDownload {
    LocalImportResult result;
    std::string file_name;
    std::string text;
};
Result<BackupDownload> download_local_backup_data(db::Database& db, const Clock* clock = nullptr);

}  // namespace qv::integrations
