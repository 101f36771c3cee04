// The integrations store: what the program knows of its outside sources, in three tables of
// listener.db that carry no local scope (every local account shares them):
//
//   local_sources        one row per source, the seven of kDefaultSources, never deleted
//   local_import_runs    one row per import run: "running" (start_run) -> final word (finish_run)
//   local_source_items   one row per item an import took, UNIQUE (source_id, external_id), with
//                        what it became (mapped_kind, mapped_id) and a stable_hash of its content
//
// A source's life as its columns show it: seeded disabled with requires_user_action 1;
// set_source_enabled stamps connected_at once; a run moves status through "scanning" or
// "importing" to "ready" or "error" (update_source_stats), a failed automatic run to
// "needs_attention" (mark_source_deferred), a run cut short by the program's end to "error" at
// the next start (close_interrupted_runs); disconnect_source turns it off again. Every seed
// writes status "idle" and the default auto_sync and interval again, and forces a source never
// connected back to enabled 0.
//
// JSON stored here (metadata, error lists) is compact with object keys in ascending byte
// order (nlohmann::json). Times are SQLite UTC text.
//
//   if (auto st = ensure_schema(db); !st) return st;
//   if (auto st = seed_default_sources(db); !st) return st;
//   auto due = due_auto_sync_sources(db);   // ids, never-run first
//
// Thread rule: no state of its own; every operation runs on the caller's Database, whose lock
// it holds for its statements. There are no transactions across operations: a reader on
// another connection can see a seed half done. choose_path and run_jxa block until their
// program ends.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::integrations {

inline constexpr std::string_view kMacosCalendar = "macos_calendar";
inline constexpr std::string_view kMacosContacts = "macos_contacts";
inline constexpr std::string_view kLocalNotes = "local_notes";
inline constexpr std::string_view kIcsFiles = "ics_files";
inline constexpr std::string_view kLocalBackup = "local_backup";
inline constexpr std::string_view kGoogleCalendarDirect = "google_calendar_direct";
inline constexpr std::string_view kOutlookCalendarDirect = "outlook_calendar_direct";

// One source as every seed writes it.
struct DefaultSource {
    std::string_view id;
    std::string_view source_type;
    std::string_view display_name;
    std::string_view permission_status;
    bool auto_sync;
    int sync_interval_minutes;
    // Written when the stored metadata is "{}" (or the row is new): compact, keys sorted.
    std::string_view metadata;
};

// In seed order.
inline constexpr std::array<DefaultSource, 7> kDefaultSources{{
    {kMacosCalendar, "calendar", "Calendar Accounts", "unknown", true, 5,
     R"({"account_authority":"macOS Internet Accounts","network":false,"sync_interval_minutes":5})"},
    {kMacosContacts, "contacts", "Contacts", "unknown", true, 5,
     R"({"account_authority":"macOS Contacts","network":false,"sync_interval_minutes":5})"},
    {kLocalNotes, "notes_files", "Notes & Files", "not_connected", true, 30,
     R"({"network":false,"sync_interval_minutes":30})"},
    {kIcsFiles, "calendar_file", "ICS Calendar Files", "file_selected", false, 0,
     R"({"manual_fallback":true,"network":false})"},
    {kLocalBackup, "backup", "Local Backup", "folder_selected", false, 0, R"({"network":false})"},
    {kGoogleCalendarDirect, "calendar", "Google Calendar", "not_connected", false, 15,
     R"({"account_authority":"Google Direct API","network":true,"sync_interval_minutes":15})"},
    {kOutlookCalendarDirect, "calendar", "Outlook Calendar", "not_connected", false, 15,
     R"({"account_authority":"Outlook Direct API","network":true,"sync_interval_minutes":15})"},
}};

// What every import and sync answers. JSON keys in field order.
struct LocalImportResult {
    std::string run_id;
    std::string source_id;
    std::int64_t imported_count = 0;
    std::int64_t proposal_count = 0;
    std::int64_t prep_count = 0;
    std::int64_t failure_count = 0;
    std::string message;
    bool operator==(const LocalImportResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const LocalImportResult& r);

// The three tables with their indexes as one batch (its failure is returned), then the
// columns later versions added to local_sources, each where it is missing.
Status ensure_schema(db::Database& db);

// Inserts the source, or on an existing id sets type, name and status, the permission word
// (a stored "granted" survives an "unknown"), the metadata only where the stored text is NULL
// or exactly "{}", and updated_at.
Status upsert_source(db::Database& db, std::string_view id, std::string_view source_type,
                     std::string_view display_name, std::string_view permission_status, std::string_view status,
                     const nlohmann::json& metadata);
// auto_sync and the interval; enabled 0 unless once connected, whose requires_user_action
// becomes 0. updated_at is left alone.
Status configure_source_defaults(db::Database& db, std::string_view id, bool auto_sync, int sync_interval_minutes);
// The seven sources in order, then the two direct calendars never connected back to
// "not_connected". Stops at the first error; what was written before it stays.
Status seed_default_sources(db::Database& db);

// Enabling also clears requires_user_action and stamps connected_at once; disabling keeps both.
Status set_source_enabled(db::Database& db, std::string_view id, bool enabled);
// Off, "idle", requires_user_action 1, next_scan_after NULL; connected_at, metadata, runs and
// items stay.
Status disconnect_source(db::Database& db, std::string_view id);
// Merges {path, network: false} into the metadata and enables the source.
Status set_source_path(db::Database& db, std::string_view id, std::string_view path);

// The stored metadata parsed; an empty object when the row is missing, the column NULL or its
// text not JSON. Other read errors are returned.
Result<nlohmann::json> source_metadata(db::Database& db, std::string_view id);
// Each top-level key of an object `patch` replaces or adds that key (no deeper merge) over the
// stored object (an empty one when it is not an object), then each key of `remove` is taken
// out; writes it back with updated_at. Read and write are one immediate transaction, so merges
// from two connections both survive.
Status merge_source_metadata(db::Database& db, std::string_view id, const nlohmann::json& patch,
                             std::initializer_list<std::string_view> remove = {});

// A new "running" run; its UUID v4 id.
Result<std::string> start_run(db::Database& db, std::string_view source_id, std::string_view source_type);

struct RunCounts {
    std::int64_t source_item_count = 0;
    std::int64_t imported_count = 0;
    std::int64_t proposal_count = 0;
    std::int64_t prep_count = 0;
    std::int64_t failure_count = 0;
};
// Final status, completed_at, the counts and the errors (a JSON array) as compact text.
Status finish_run(db::Database& db, std::string_view run_id, std::string_view status, const RunCounts& counts,
                  const nlohmann::json& errors);

// What a run the program did not see to its end says: it was killed or stopped mid-way.
inline constexpr std::string_view kInterruptedRun = "Interrupted: the program stopped before the import finished.";
// At start-up, before anything imports: every run still "running" becomes "failed" with
// kInterruptedRun as its error, and every source left "importing" or "scanning" becomes
// "error" with it (a "scanning" source would never be due again). One transaction; the number
// of runs closed. Creates the store's tables when they are missing.
Result<std::int64_t> close_interrupted_runs(db::Database& db);

struct SourceItem {
    std::string_view source_id;
    std::string_view external_id;   // the item's identity inside its source
    std::string_view source_type;
    std::string_view item_type;
    std::string_view title;
    std::optional<std::string_view> source_path;
    std::string_view content_hash;   // stable_hash of the content
    std::optional<std::string_view> mapped_kind;
    std::optional<std::string_view> mapped_id;
};
// Inserts the item unless (source_id, external_id) exists; true when it inserted.
Result<bool> record_source_item(db::Database& db, const SourceItem& item, const nlohmann::json& metadata);
// Title, hash, mapping, metadata and imported_at of the existing item; none is no error.
Status update_source_item(db::Database& db, std::string_view source_id, std::string_view external_id,
                          std::string_view title, std::string_view content_hash,
                          std::optional<std::string_view> mapped_kind, std::optional<std::string_view> mapped_id,
                          const nlohmann::json& metadata);
Result<bool> item_exists(db::Database& db, std::string_view source_id, std::string_view external_id);
// Files the item `from` under the external id `to` (an id whose form changed); false when there
// is no such item or another already holds `to`.
Result<bool> rekey_source_item(db::Database& db, std::string_view source_id, std::string_view from,
                               std::string_view to);

struct ItemMapping {
    std::optional<std::string> mapped_id;
    std::optional<std::string> content_hash;
    std::optional<std::int64_t> sequence;   // the revision of the item stored, when its source numbers them
    bool operator==(const ItemMapping&) const = default;
};
Result<std::optional<ItemMapping>> source_item_mapping(db::Database& db, std::string_view source_id,
                                                       std::string_view external_id);
// The revision number of the stored item (a calendar event's SEQUENCE); none clears it.
Status set_source_item_sequence(db::Database& db, std::string_view source_id, std::string_view external_id,
                                std::optional<std::int64_t> sequence);

struct SourceStats {
    std::string_view permission_status;
    std::string_view status;
    std::int64_t item_count = 0;       // replaces the stored one
    std::int64_t imported_count = 0;   // these four add to the running totals
    std::int64_t proposal_count = 0;
    std::int64_t prep_count = 0;
    std::int64_t failure_count = 0;
    std::optional<std::string_view> last_error;   // none clears it
};
// A run's statistics: last_scan_at now; on "ready" also last_success_at, and next_scan_after
// one interval ahead when the source syncs automatically (auto_sync 1, interval above 0).
Status update_source_stats(db::Database& db, std::string_view id, const SourceStats& stats);
// A failed automatic run: "needs_attention" with the message, tried again one interval later.
Status mark_source_deferred(db::Database& db, std::string_view id, std::string_view error);

// Ids of the sources an automatic pass runs, oldest next_scan_after first (never-run first):
// enabled, auto_sync, interval above 0, not "scanning", next_scan_after reached; the two macOS
// sources only once "granted", local_notes only while its metadata holds a non-blank path.
Result<std::vector<std::string>> due_auto_sync_sources(db::Database& db);

// The user profile's `integrations.background_sync_enabled` is exactly "true".
Result<bool> background_sync_enabled(db::Database& db);

// Rows of `people`, every account's.
Result<std::int64_t> count(db::Database& db);

// 64-bit FNV-1a of the bytes as 16 lower-case hex digits; "" gives "cbf29ce484222325".
std::string stable_hash(std::string_view bytes);

enum class ChooserMode { File, Folder };
// Asks the user for a file or folder with the desktop chooser (shell/path_chooser.h) titled
// `prompt`, and returns the chosen path. A cancel or an empty answer fails with "No path
// selected" (Cancelled), another failure with the chooser's trimmed standard error, a chooser
// that cannot start with the system's text (both Unavailable).
Result<std::string> choose_path(ChooserMode mode, std::string_view prompt);

// Desktop automation scripts: this system has none, so nothing is started and the call fails
// with "Local automation failed: not available on this system".
Result<std::string> run_jxa(std::string_view script);

}  // namespace qv::integrations
