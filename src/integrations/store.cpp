/*
 * Keeps the integration sources, their import runs and the items already imported in SQLite tables
 * that the functions here reach through the Database passed in. ensure_schema must come first,
 * since the other statements expect its tables and its later-added columns; seed_default_sources
 * then fills in the source rows. A sync picks its work with due_auto_sync_sources, opens a run
 * with start_run, records items under their source and external id, and closes with finish_run and
 * update_source_stats, which sets the time of the next scan. State passes between these calls
 * through the rows alone: enabled, connected_at, status and next_scan_after decide what is due. A
 * few helpers for hashing, path choosing and the background sync setting touch none of these
 * tables.
 */
#include "integrations/store.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/state.h"
#include "shell/path_chooser.h"

namespace qv::integrations {
namespace {

// Each statement says IF NOT EXISTS, so the batch can run at every start and leaves an existing
// table as it is. That also means a column added to the text here never reaches a table that
// already exists; it needs an entry in kLateColumns as well. UNIQUE(source_id, external_id) is
// what record_source_item relies on to recognise an item it has seen.
constexpr std::string_view kStoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_sources (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    display_name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0,
    auto_sync INTEGER NOT NULL DEFAULT 1,
    sync_interval_minutes INTEGER NOT NULL DEFAULT 30,
    permission_status TEXT NOT NULL DEFAULT 'unknown',
    status TEXT NOT NULL DEFAULT 'idle',
    last_scan_at TEXT,
    last_success_at TEXT,
    next_scan_after TEXT,
    connected_at TEXT,
    requires_user_action INTEGER NOT NULL DEFAULT 1,
    item_count INTEGER NOT NULL DEFAULT 0,
    imported_count INTEGER NOT NULL DEFAULT 0,
    proposal_count INTEGER NOT NULL DEFAULT 0,
    prep_count INTEGER NOT NULL DEFAULT 0,
    failure_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_local_sources_type ON local_sources(source_type, updated_at DESC);
CREATE TABLE IF NOT EXISTS local_import_runs (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    source_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'running',
    started_at TEXT DEFAULT (datetime('now')),
    completed_at TEXT,
    source_item_count INTEGER NOT NULL DEFAULT 0,
    imported_count INTEGER NOT NULL DEFAULT 0,
    proposal_count INTEGER NOT NULL DEFAULT 0,
    prep_count INTEGER NOT NULL DEFAULT 0,
    failure_count INTEGER NOT NULL DEFAULT 0,
    error_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_local_import_runs_source ON local_import_runs(source_id, started_at DESC);
CREATE TABLE IF NOT EXISTS local_source_items (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    external_id TEXT NOT NULL,
    source_type TEXT NOT NULL,
    item_type TEXT NOT NULL,
    title TEXT,
    source_path TEXT,
    content_hash TEXT,
    mapped_kind TEXT,
    mapped_id TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    imported_at TEXT DEFAULT (datetime('now')),
    UNIQUE(source_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_local_source_items_source ON local_source_items(source_id, item_type);
)sql";

// Columns that tables made by earlier versions lack.
struct LateColumn {
    std::string_view table;
    std::string_view name;
    // The complete statement that is run when the column is missing.
    std::string_view add;
};
// SQLite adds a NOT NULL column to a table only with a default that is not NULL, hence the DEFAULT
// in each such entry. event_sequence is absent from kStoreSchema, so even a newly created
// local_source_items gets it from here.
constexpr LateColumn kLateColumns[] = {
    {"local_sources", "enabled", "ALTER TABLE local_sources ADD COLUMN enabled INTEGER NOT NULL DEFAULT 0"},
    {"local_sources", "auto_sync", "ALTER TABLE local_sources ADD COLUMN auto_sync INTEGER NOT NULL DEFAULT 1"},
    {"local_sources", "sync_interval_minutes", "ALTER TABLE local_sources ADD COLUMN sync_interval_minutes INTEGER NOT NULL DEFAULT 30"},
    {"local_sources", "last_success_at", "ALTER TABLE local_sources ADD COLUMN last_success_at TEXT"},
    {"local_sources", "next_scan_after", "ALTER TABLE local_sources ADD COLUMN next_scan_after TEXT"},
    {"local_sources", "connected_at", "ALTER TABLE local_sources ADD COLUMN connected_at TEXT"},
    {"local_sources", "requires_user_action", "ALTER TABLE local_sources ADD COLUMN requires_user_action INTEGER NOT NULL DEFAULT 1"},
    {"local_source_items", "event_sequence", "ALTER TABLE local_source_items ADD COLUMN event_sequence INTEGER"},
};

// Inserts a source or refreshes the one with the same id. A refresh overwrites type, display name
// and status, but 'unknown' never replaces a stored 'granted', and metadata is replaced only while
// it is NULL or '{}'. So a row with {"path":"/notes"} that is seeded again with other metadata
// keeps its path. Columns not named here, such as enabled, connected_at and the counters, keep
// their values on a refresh and take the table defaults on an insert.
constexpr std::string_view kUpsertSource =
    "INSERT INTO local_sources (id, source_type, display_name, permission_status, status, metadata_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(id) DO UPDATE SET source_type = excluded.source_type, display_name = excluded.display_name, "
    "status = excluded.status, "
    "permission_status = CASE WHEN local_sources.permission_status = 'granted' "
    "AND excluded.permission_status = 'unknown' THEN local_sources.permission_status "
    "ELSE excluded.permission_status END, "
    "metadata_json = CASE WHEN local_sources.metadata_json IS NULL OR local_sources.metadata_json = '{}' "
    "THEN excluded.metadata_json ELSE local_sources.metadata_json END, "
    "updated_at = datetime('now')";

// An interval below 0 counts as 0, so the time stays a valid one ("+-5 minutes" is not).
constexpr std::string_view kOneIntervalAhead =
    "datetime('now', '+' || max(sync_interval_minutes, 0) || ' minutes')";

std::string store_dump(const nlohmann::json& value) { return dump_json(value); }

// Runs one statement and drops the number of changed rows. An UPDATE whose id matches no row
// therefore counts as success; callers that need to know, such as rekey_source_item, call
// db.execute themselves.
Status store_execute(db::Database& db, std::string_view sql, db::Params params) {
    auto n = db.execute(sql, params);
    if (!n) return std::unexpected(n.error());
    return {};
}

// Takes the metadata as JSON text already, so the seeded defaults go in as they are written while
// upsert_source serialises its value first.
Status store_upsert_text(db::Database& db, std::string_view id, std::string_view source_type,
                         std::string_view display_name, std::string_view permission_status, std::string_view status,
                         std::string_view metadata) {
    return store_execute(db, kUpsertSource, {id, source_type, display_name, permission_status, status, metadata});
}

// A local_notes source syncs a folder; without one there is nothing to run.
bool store_has_notes_path(std::string_view metadata_text) {
    // Text that does not parse, a value that is not an object, a path that is not a string and a
    // path of blanks only all count as no folder. The checks run left to right, so the iterator is
    // read only after it is known to be valid.
    auto metadata = parse_json(metadata_text);
    if (!metadata || !metadata->is_object()) return false;
    auto path = metadata->find("path");
    return path != metadata->end() && path->is_string() && !trim(path->get_ref<const std::string&>()).empty();
}

}  // namespace

// ordered_json writes the keys in the order they are assigned here, where plain json would sort
// them by name.
void to_json(nlohmann::ordered_json& j, const LocalImportResult& r) {
    j = nlohmann::ordered_json::object();
    j["run_id"] = r.run_id;
    j["source_id"] = r.source_id;
    j["imported_count"] = r.imported_count;
    j["proposal_count"] = r.proposal_count;
    j["prep_count"] = r.prep_count;
    j["failure_count"] = r.failure_count;
    j["message"] = r.message;
}

// Can be called again at any time: tables that exist are kept and only missing columns are added.
// A failure to create the tables is returned, while trouble with a late column is only logged, so
// success does not prove that each late column is there.
Status ensure_schema(db::Database& db) {
    // Held from reading the column names to the last ALTER, so two calls do not both find the same
    // column missing.
    auto lock = db.lock();
    if (auto st = db.execute_batch(kStoreSchema); !st) return st;
    for (std::string_view table : {"local_sources", "local_source_items"}) {
        auto columns = db.query("SELECT name FROM pragma_table_info(?1)", {table},
                                [](const db::Statement& row) { return row.text(0); });
        // The late columns never fail the call: the next one looks again.
        if (!log_if_failed(columns, fmt::format("[integrations] Reading the columns of {}", table))) continue;
        // Adding a column that exists is an error in SQLite, so an entry is skipped when it
        // belongs to the other table or its name is already listed.
        for (const auto& late : kLateColumns) {
            if (late.table != table || std::find(columns->begin(), columns->end(), late.name) != columns->end()) continue;
            log_if_failed(db.execute(late.add), fmt::format("[integrations] Adding column {}", late.name));
        }
    }
    return {};
}

// The status passed in replaces the stored one each time, while permission and metadata follow the
// keep rules of kUpsertSource.
Status upsert_source(db::Database& db, std::string_view id, std::string_view source_type,
                     std::string_view display_name, std::string_view permission_status, std::string_view status,
                     const nlohmann::json& metadata) {
    return store_upsert_text(db, id, source_type, display_name, permission_status, status, store_dump(metadata));
}

// Overwrites the schedule, but respects a source that was once connected: its enabled flag stays
// and it needs no user action. A source without connected_at is forced to enabled = 0 and keeps
// its requires_user_action. The row must exist already, or nothing is changed.
Status configure_source_defaults(db::Database& db, std::string_view id, bool auto_sync, int sync_interval_minutes) {
    return store_execute(db,
                         "UPDATE local_sources SET auto_sync = ?2, sync_interval_minutes = ?3, "
                         "enabled = CASE WHEN connected_at IS NOT NULL THEN enabled ELSE 0 END, "
                         "requires_user_action = CASE WHEN connected_at IS NOT NULL THEN 0 "
                         "ELSE requires_user_action END WHERE id = ?1",
                         {id, auto_sync ? 1 : 0, sync_interval_minutes});
}

// Can be repeated, as each step either inserts or refreshes. The steps are not one transaction: on
// an error the sources handled so far stay written, and the next call goes over the whole list
// again.
Status seed_default_sources(db::Database& db) {
    auto lock = db.lock();
    for (const auto& s : kDefaultSources) {
        if (auto st = store_upsert_text(db, s.id, s.source_type, s.display_name, s.permission_status, "idle",
                                        s.metadata);
            !st)
            return st;
        // Comes after the upsert because it only updates, and a source seen for the first time has
        // no row before that.
        if (auto st = configure_source_defaults(db, s.id, s.auto_sync, s.sync_interval_minutes); !st) return st;
    }
    // Runs after the loop, which has just set each default source to 'idle'. The two direct
    // calendars show 'not_connected' instead until connected_at is set, and lose any old error.
    return store_execute(db,
                         "UPDATE local_sources SET enabled = 0, status = 'not_connected', last_error = NULL "
                         "WHERE id IN (?1, ?2) AND connected_at IS NULL",
                         {kGoogleCalendarDirect, kOutlookCalendarDirect});
}

// Enabling stamps connected_at only when it is still NULL, so the first connection time survives
// later switching. Disabling leaves connected_at alone, and with it the mark that
// configure_source_defaults and seed_default_sources go by.
Status set_source_enabled(db::Database& db, std::string_view id, bool enabled) {
    if (!enabled)
        return store_execute(db, "UPDATE local_sources SET enabled = 0, updated_at = datetime('now') WHERE id = ?1",
                             {id});
    return store_execute(db,
                         "UPDATE local_sources SET enabled = 1, requires_user_action = 0, "
                         "connected_at = COALESCE(connected_at, datetime('now')), updated_at = datetime('now') "
                         "WHERE id = ?1",
                         {id});
}

// Clears next_scan_after so that a source enabled again later does not wait for an old date:
// due_auto_sync_sources takes NULL as due now. connected_at, the metadata and the imported items
// stay.
Status disconnect_source(db::Database& db, std::string_view id) {
    return store_execute(db,
                         "UPDATE local_sources SET enabled = 0, status = 'idle', requires_user_action = 1, "
                         "next_scan_after = NULL, updated_at = datetime('now') WHERE id = ?1",
                         {id});
}

// The path is stored before the source is enabled, so a failed merge does not leave it newly
// enabled without a folder. If only the enabling fails, the path is kept.
Status set_source_path(db::Database& db, std::string_view id, std::string_view path) {
    if (auto st = merge_source_metadata(db, id, nlohmann::json{{"path", path}, {"network", false}}); !st) return st;
    return set_source_enabled(db, id, true);
}

// Missing or unreadable metadata gives an empty object, and only a failing query is an error. The
// value is whatever JSON the column holds, so a caller that needs an object must check, as
// merge_source_metadata does.
Result<nlohmann::json> source_metadata(db::Database& db, std::string_view id) {
    auto text = db.query_one("SELECT metadata_json FROM local_sources WHERE id = ?1", {id},
                             [](const db::Statement& row) -> std::optional<std::string> {
                                 if (row.is_null(0)) return std::nullopt;
                                 return row.text(0);
                             });
    if (!text) return std::unexpected(text.error());
    // Three layers: the Result was checked above, the outer optional is empty when no row has this
    // id, and the inner one when the column is NULL.
    if (!*text || !**text) return nlohmann::json::object();
    auto parsed = parse_json(***text);
    if (!parsed) return nlohmann::json::object();
    return std::move(*parsed);
}

// The merge covers top-level keys only: a nested object in the patch replaces the stored one
// whole, and a null in the patch is stored as null. With {"path":"/a","x":1} stored, the patch
// {"path":"/b"} and x to remove, the row ends as {"path":"/b"}. For an unknown id nothing is
// written and the call still succeeds.
Status merge_source_metadata(db::Database& db, std::string_view id, const nlohmann::json& patch,
                             std::initializer_list<std::string_view> remove) {
    // Read, change and write form one immediate transaction: SQLite's write lock is taken before
    // the read, so no other writer can change the metadata in between and have its change
    // overwritten.
    return db.transaction(
        [&]() -> Status {
            auto stored = source_metadata(db, id);
            if (!stored) return std::unexpected(stored.error());
            nlohmann::json merged = stored->is_object() ? std::move(*stored) : nlohmann::json::object();
            if (patch.is_object())
                for (const auto& [key, value] : patch.items()) merged[key] = value;
            // Removal follows the patch, so a key named in both ends up absent.
            for (std::string_view key : remove) merged.erase(std::string(key));
            return store_execute(db,
                                 "UPDATE local_sources SET metadata_json = ?2, updated_at = datetime('now') "
                                 "WHERE id = ?1",
                                 {id, store_dump(merged)});
        },
        db::TxMode::Immediate);
}

// The row takes status 'running' from the table default and keeps it until finish_run. A run left
// in that state is what close_interrupted_runs looks for.
Result<std::string> start_run(db::Database& db, std::string_view source_id, std::string_view source_type) {
    std::string id = new_uuid_v4();
    if (auto st = store_execute(db, "INSERT INTO local_import_runs (id, source_id, source_type) VALUES (?1, ?2, ?3)",
                                {id, source_id, source_type});
        !st)
        return std::unexpected(st.error());
    return id;
}

// The counts replace those in the row, unlike update_source_stats, which adds a run's counts to
// the source's totals.
Status finish_run(db::Database& db, std::string_view run_id, std::string_view status, const RunCounts& counts,
                  const nlohmann::json& errors) {
    return store_execute(db,
                         "UPDATE local_import_runs SET status = ?2, completed_at = datetime('now'), "
                         "source_item_count = ?3, imported_count = ?4, proposal_count = ?5, prep_count = ?6, "
                         "failure_count = ?7, error_json = ?8 WHERE id = ?1",
                         {run_id, status, counts.source_item_count, counts.imported_count, counts.proposal_count,
                          counts.prep_count, counts.failure_count, store_dump(errors)});
}

// True when the item is new. A second item with the same source and external id is ignored and
// gives false, with the stored row, its title and its mapping unchanged; update_source_item is the
// way to change it.
Result<bool> record_source_item(db::Database& db, const SourceItem& item, const nlohmann::json& metadata) {
    auto n = db.execute(
        "INSERT OR IGNORE INTO local_source_items (id, source_id, external_id, source_type, item_type, title, "
        "source_path, content_hash, mapped_kind, mapped_id, metadata_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        {new_uuid_v4(), item.source_id, item.external_id, item.source_type, item.item_type, item.title,
         item.source_path, item.content_hash, item.mapped_kind, item.mapped_id, store_dump(metadata)});
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

// Finds the row by source and external id, keeps its own id and renews imported_at. event_sequence
// is not touched and has its own setter, set_source_item_sequence.
Status update_source_item(db::Database& db, std::string_view source_id, std::string_view external_id,
                          std::string_view title, std::string_view content_hash,
                          std::optional<std::string_view> mapped_kind, std::optional<std::string_view> mapped_id,
                          const nlohmann::json& metadata) {
    return store_execute(db,
                         "UPDATE local_source_items SET title = ?3, content_hash = ?4, mapped_kind = ?5, "
                         "mapped_id = ?6, metadata_json = ?7, imported_at = datetime('now') "
                         "WHERE source_id = ?1 AND external_id = ?2",
                         {source_id, external_id, title, content_hash, mapped_kind, mapped_id, store_dump(metadata)});
}

// Gives an item a new external id without losing its mapping. The NOT EXISTS part avoids breaking
// the unique key: when the target id is taken, including when both ids are equal, no row changes
// and the result is false. False also means that no item had the old id.
Result<bool> rekey_source_item(db::Database& db, std::string_view source_id, std::string_view from,
                               std::string_view to) {
    auto changed = db.execute(
        "UPDATE local_source_items SET external_id = ?3 WHERE source_id = ?1 AND external_id = ?2 AND NOT EXISTS "
        "(SELECT 1 FROM local_source_items WHERE source_id = ?1 AND external_id = ?3)",
        {source_id, from, to});
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
}

Result<bool> item_exists(db::Database& db, std::string_view source_id, std::string_view external_id) {
    auto found = db.query_one("SELECT 1 FROM local_source_items WHERE source_id = ?1 AND external_id = ?2",
                              {source_id, external_id}, [](const db::Statement&) { return true; });
    if (!found) return std::unexpected(found.error());
    return found->has_value();
}

// An empty optional means the item was never recorded. A recorded item with NULL columns gives an
// ItemMapping whose fields are empty, so the two cases stay distinct.
Result<std::optional<ItemMapping>> source_item_mapping(db::Database& db, std::string_view source_id,
                                                       std::string_view external_id) {
    auto text_or_null = [](const db::Statement& row, int col) -> std::optional<std::string> {
        if (row.is_null(col)) return std::nullopt;
        return row.text(col);
    };
    return db.query_one("SELECT mapped_id, content_hash, event_sequence FROM local_source_items "
                        "WHERE source_id = ?1 AND external_id = ?2",
                        {source_id, external_id}, [&](const db::Statement& row) {
                            std::optional<std::int64_t> sequence;
                            if (!row.is_null(2)) sequence = row.int64(2);
                            return ItemMapping{text_or_null(row, 0), text_or_null(row, 1), sequence};
                        });
}

// Nullopt is a value here too: it clears the sequence. The column exists only once ensure_schema
// has added it.
Status set_source_item_sequence(db::Database& db, std::string_view source_id, std::string_view external_id,
                                std::optional<std::int64_t> sequence) {
    return store_execute(db, "UPDATE local_source_items SET event_sequence = ?3 WHERE source_id = ?1 AND external_id = ?2",
                         {source_id, external_id, sequence});
}

// Treats each run still marked 'running' as abandoned, so it must be called before a new run
// starts, or that run would be failed as well. It prepares the schema itself and so can be the
// first call on a database. The result counts runs, not sources.
Result<std::int64_t> close_interrupted_runs(db::Database& db) {
    if (auto st = ensure_schema(db); !st) return std::unexpected(st.error());
    const std::string errors = store_dump(nlohmann::json::array({kInterruptedRun}));
    // Runs and sources change together: if the second update fails, the first is undone too, and
    // no source stays 'importing' or 'scanning' beside a run already closed.
    return db.transaction(
        [&]() -> Result<std::int64_t> {
            auto runs = db.execute(
                "UPDATE local_import_runs SET status = 'failed', completed_at = datetime('now'), "
                "failure_count = failure_count + 1, error_json = ?1 WHERE status = 'running'",
                {errors});
            if (!runs) return std::unexpected(runs.error());
            auto sources = db.execute(
                "UPDATE local_sources SET status = 'error', last_error = ?1, updated_at = datetime('now') "
                "WHERE status IN ('importing', 'scanning')",
                {kInterruptedRun});
            if (!sources) return std::unexpected(sources.error());
            return static_cast<std::int64_t>(*runs);
        },
        db::TxMode::Immediate);
}

// Books a finished scan. item_count is replaced, while the other counts are added: 5 imported so
// far and 3 in this run give 8. Only 'ready' moves last_success_at and, with auto sync on and an
// interval above 0, next_scan_after; at 10:00 with an interval of 30 the next scan is due from
// 10:30. Any other status leaves the old due time, so a source that was due stays due. last_error
// is overwritten on each call.
Status update_source_stats(db::Database& db, std::string_view id, const SourceStats& s) {
    static const std::string sql = fmt::format(
        "UPDATE local_sources SET permission_status = ?2, status = ?3, last_scan_at = datetime('now'), "
        "last_success_at = CASE WHEN ?3 = 'ready' THEN datetime('now') ELSE last_success_at END, "
        "next_scan_after = CASE WHEN ?3 = 'ready' AND auto_sync = 1 AND sync_interval_minutes > 0 "
        "THEN {} ELSE next_scan_after END, "
        "item_count = ?4, imported_count = imported_count + ?5, proposal_count = proposal_count + ?6, "
        "prep_count = prep_count + ?7, failure_count = failure_count + ?8, last_error = ?9, "
        "updated_at = datetime('now') WHERE id = ?1",
        kOneIntervalAhead);
    return store_execute(db, sql,
                         {id, s.permission_status, s.status, s.item_count, s.imported_count, s.proposal_count,
                          s.prep_count, s.failure_count, s.last_error});
}

// Unlike update_source_stats with a status other than 'ready', this moves next_scan_after one
// interval on, so the source is not picked again on the very next pass. The counters and
// last_scan_at stay as they were.
Status mark_source_deferred(db::Database& db, std::string_view id, std::string_view error) {
    static const std::string sql = fmt::format(
        "UPDATE local_sources SET status = 'needs_attention', last_error = ?2, next_scan_after = {}, "
        "updated_at = datetime('now') WHERE id = ?1",
        kOneIntervalAhead);
    return store_execute(db, sql, {id, error});
}

// Lists the ids to sync now, the longest overdue first. Both sides of the time comparison are
// datetime() text in UTC, which sorts in time order. A source never scheduled is due at once and,
// through the COALESCE, comes before the others; rowid settles ties. The two macOS sources also
// need a granted permission.
Result<std::vector<std::string>> due_auto_sync_sources(db::Database& db) {
    struct Due {
        std::string id;
        std::string metadata;
    };
    auto rows = db.query(
        "SELECT id, metadata_json FROM local_sources "
        "WHERE enabled = 1 AND auto_sync = 1 AND sync_interval_minutes > 0 AND status <> 'scanning' "
        "AND (id NOT IN (?1, ?2) OR permission_status = 'granted') "
        "AND (next_scan_after IS NULL OR next_scan_after <= datetime('now')) "
        "ORDER BY COALESCE(next_scan_after, '1970-01-01') ASC, rowid ASC",
        {kMacosCalendar, kMacosContacts},
        [](const db::Statement& row) { return Due{row.text(0), row.text(1)}; });
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> ids;
    for (auto& due : *rows) {
        // The folder sits inside the JSON metadata, so this condition is checked here and not in
        // the query.
        if (due.id == kLocalNotes && !store_has_notes_path(due.metadata)) continue;
        ids.push_back(std::move(due.id));
    }
    return ids;
}

// Off unless the profile holds exactly "true": a missing key, "1" or "True" all give false.
Result<bool> background_sync_enabled(db::Database& db) {
    auto profile = db::get_user_profile(db);
    if (!profile) return std::unexpected(profile.error());
    for (const auto& [key, value] : *profile)
        if (key == "integrations.background_sync_enabled") return value == "true";
    return false;
}

// Counts the rows of people, a table that ensure_schema does not create, so the call fails on a
// database without it.
Result<std::int64_t> count(db::Database& db) {
    auto n = db.query_one("SELECT COUNT(*) FROM people", {},
                          [](const db::Statement& row) { return row.int64(0); });
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

// 64-bit FNV-1a, written as 16 hex digits with leading zeros. The same bytes give the same text in
// every process, which std::hash does not promise. Empty input gives the start value,
// "cbf29ce484222325". It tells contents apart but is no cryptographic hash: different inputs can
// share a result.
std::string stable_hash(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Unsigned, because a negative char would be sign-extended and flip the upper bits of h as
    // well. A byte of 0x80 must change only the lowest eight bits before the multiplication.
    for (unsigned char b : bytes) {
        h ^= b;
        // The product wraps modulo 2^64, which is defined for unsigned types and part of the
        // algorithm.
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

// Blocks until the chooser returns. The error kind tells the caller what happened: Unavailable
// when the chooser could not open or reported a reason for failing, Cancelled when it ended
// without a path.
Result<std::string> choose_path(ChooserMode mode, std::string_view prompt) {
    std::vector<std::string> args{"--file-selection"};
    if (mode == ChooserMode::Folder) args.emplace_back("--directory");
    args.push_back(fmt::format("--title={}", prompt));
    auto choice = shell::choose_path(args);
    // Unavailable: no chooser could open (no display, none installed), so the page offers what
    // a browser can do instead.
    if (!choice) return fail(choice.error().message(), ErrorKind::Unavailable);
    using Outcome = shell::PathChoice::Outcome;
    // A choice with an empty path, like a failure without text, falls through to the last line and
    // counts as cancelled.
    if (choice->outcome == Outcome::Chosen && !choice->path.empty()) return std::move(choice->path);
    if (choice->outcome == Outcome::Failed && !choice->error.empty())
        return fail(shell::chooser_reason(choice->error), ErrorKind::Unavailable);
    return fail("No path selected", ErrorKind::Cancelled);
}

// Ignores the script and fails with Unavailable on each call, so callers get an ordinary error to
// show.
Result<std::string> run_jxa(std::string_view) {
    return fail("Local automation failed: not available on this system", ErrorKind::Unavailable);
}

}  // namespace qv::integrations
