/*
 * Builds the integrations page from two tables and a few counts, and turns the result into JSON.
 * The rows pass through a strict column reader, and those that do not decode are dropped before
 * anything is derived from them. The card fields are then worked out per source from the row, its
 * parsed metadata and its newest listed run, with no further query. Metadata and run errors stay
 * as stored text until serialisation, which parses them when the caller assigns a record to an
 * ordered_json. A failed statement mostly ends the call at once; only the lookup of the active
 * scope falls back to a default.
 */
#include "integrations/home.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_null.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "db/database.h"
#include "db/local_scope.h"
#include "integrations/store.h"

namespace qv::integrations {
namespace {

// Ties on updated_at (a seed touches every row in the same second) keep the seed's order.
constexpr std::string_view kSources =
    "SELECT id, source_type, display_name, enabled, auto_sync, sync_interval_minutes, permission_status, status, "
    "last_scan_at, last_success_at, next_scan_after, connected_at, requires_user_action, item_count, "
    "imported_count, proposal_count, prep_count, failure_count, last_error, metadata_json, updated_at "
    "FROM local_sources ORDER BY updated_at DESC, rowid ASC";
// home_run_summary relies on this order: it takes the first run it meets for a source as the
// latest one. Runs with the same started_at are settled by the higher rowid.
constexpr std::string_view kRuns =
    "SELECT id, source_id, source_type, status, started_at, completed_at, source_item_count, imported_count, "
    "proposal_count, prep_count, failure_count, error_json "
    "FROM local_import_runs ORDER BY started_at DESC, rowid DESC LIMIT ?1";

// Reads columns in order, strictly; the first that does not decode marks the row bad.
class HomeColumns {
public:
    // Holds a reference to the row, so a reader must not outlive the row callback that made it.
    explicit HomeColumns(const db::Statement& row) : row_(row) {}
    template <class T>
    void operator()(T& out) {
        // After the first failure the remaining fields keep their defaults and no further column
        // is read; the caller has to check ok() before using the record.
        if (!ok_) return;
        auto v = row_.get<T>(col_++);
        // For an optional field T is itself a std::optional, so a decoded value may be present and
        // still hold nothing. That counts as decoded and does not mark the row bad.
        if (v) {
            out = std::move(*v);
        } else {
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }

private:
    const db::Statement& row_;
    int col_ = 0;
    bool ok_ = true;
};

// The calls must follow the 21 columns of kSources one for one, since fields are matched by
// position alone. Two text columns swapped on one side only would still decode, into the wrong
// fields. The comma operator guarantees the left-to-right order.
std::optional<LocalSource> home_read_source(const db::Statement& row) {
    LocalSource s;
    HomeColumns c(row);
    c(s.id), c(s.source_type), c(s.display_name), c(s.enabled), c(s.auto_sync), c(s.sync_interval_minutes);
    c(s.permission_status), c(s.status), c(s.last_scan_at), c(s.last_success_at), c(s.next_scan_after);
    c(s.connected_at), c(s.requires_user_action), c(s.item_count), c(s.imported_count), c(s.proposal_count);
    c(s.prep_count), c(s.failure_count), c(s.last_error), c(s.metadata_json), c(s.updated_at);
    if (!c.ok()) return std::nullopt;
    return s;
}

// Tied by position to the 12 columns of kRuns in the same way; a column added there needs its call
// at the same place here.
std::optional<LocalImportRun> home_read_run(const db::Statement& row) {
    LocalImportRun r;
    HomeColumns c(row);
    c(r.id), c(r.source_id), c(r.source_type), c(r.status), c(r.started_at), c(r.completed_at);
    c(r.source_item_count), c(r.imported_count), c(r.proposal_count), c(r.prep_count), c(r.failure_count);
    c(r.error_json);
    if (!c.ok()) return std::nullopt;
    return r;
}

// The rows that decode, in order; a failing statement is the error.
template <class T>
Result<std::vector<T>> home_keep_decoded(Result<std::vector<std::optional<T>>> rows) {
    if (!rows) return std::unexpected(rows.error());
    std::vector<T> out;
    out.reserve(rows->size());
    for (auto& row : *rows)
        if (row) out.push_back(std::move(*row));
    return out;
}

// The fallback replaces only text that does not parse. Valid JSON of another type comes back as it
// is: "[1]" with an object fallback gives the array, which is why the callers test is_object()
// themselves.
nlohmann::json home_parse_or(std::string_view text, nlohmann::json fallback) {
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : std::move(fallback);
}

// The metadata's `key` when it holds a string.
std::optional<std::string> home_metadata_text(const nlohmann::json& metadata, const char* key) {
    if (!metadata.is_object()) return std::nullopt;
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool home_is_macos(std::string_view id) { return id == kMacosCalendar || id == kMacosContacts; }
bool home_is_direct(std::string_view id) { return id == kGoogleCalendarDirect || id == kOutlookCalendarDirect; }

// The first rule that matches wins, so the order is the meaning. A source that is scanning shows
// "syncing" even with an old last_error, and one that is disabled and was never connected shows
// "not_connected" rather than "needs_attention" for the same error.
std::string home_health(const LocalSource& s, const nlohmann::json& metadata) {
    if (s.status == "importing" || s.status == "scanning") return "syncing";
    if (metadata.is_object()) {
        auto fallback = metadata.find("manual_fallback");
        // The type is tested before get<bool>(), which throws on anything but a boolean; a string
        // "true" therefore does not count.
        if (fallback != metadata.end() && fallback->is_boolean() && fallback->get<bool>()) return "manual_fallback";
    }
    // Both conditions are needed: a disabled source that has a connected_at goes on to the checks
    // below and can still end as "connected".
    if (!s.enabled && !s.connected_at) return "not_connected";
    // Only these two ids need exactly "granted". For the others a value such as "file_selected" is
    // fine, and just a permission text containing "denied" counts against them further down.
    if (home_is_macos(s.id) && s.permission_status != "granted") return "needs_attention";
    if (s.last_error || s.status == "needs_attention" || s.status == "error") return "needs_attention";
    if (s.permission_status.find("denied") != std::string::npos || s.requires_user_action) return "needs_attention";
    return "connected";
}

std::string home_primary_label(const LocalSource& s, const nlohmann::json& metadata) {
    if (s.id == kIcsFiles) return fmt::format("{} imported events", s.item_count);
    if (s.id == kLocalNotes) return fmt::format("{} files indexed", s.item_count);
    // The backup card has no count to show; its label depends on whether the metadata names a
    // path.
    if (s.id == kLocalBackup)
        return home_metadata_text(metadata, "last_backup_path") ? "Backup ready" : "No backup yet";
    if (s.id == kMacosCalendar) return fmt::format("{} events scanned", s.item_count);
    // The larger of the two counts is shown, so 0 items with 12 imported still reads "12 people
    // found".
    if (s.id == kMacosContacts) return fmt::format("{} people found", std::max(s.item_count, s.imported_count));
    return fmt::format("{} items", s.item_count);
}

std::optional<std::string> home_secondary_label(const LocalSource& s, const nlohmann::json& metadata) {
    if (s.id == kIcsFiles || s.id == kMacosCalendar)
        return fmt::format("{} meeting prep candidates, {} failures", s.prep_count, s.failure_count);
    if (s.id == kLocalNotes) return fmt::format("{} proposals created, {} failures", s.proposal_count, s.failure_count);
    if (s.id == kMacosContacts)
        return fmt::format("{} contacts imported, {} failures", s.imported_count, s.failure_count);
    if (s.id == kLocalBackup) {
        // Without a text last_backup_at this falls through to no label, as it does for the ids not
        // handled above.
        if (auto at = home_metadata_text(metadata, "last_backup_at")) return fmt::format("Last backup {}", *at);
    }
    return std::nullopt;
}

std::optional<std::string> home_run_summary(const LocalSource& s, const std::vector<LocalImportRun>& runs) {
    // The list holds the newest runs of all sources together, at most kRecentRuns of them when it
    // comes from integrations_home. A source whose latest run is older than those gets no summary,
    // even though it has run before.
    auto run = std::find_if(runs.begin(), runs.end(), [&](const LocalImportRun& r) { return r.source_id == s.id; });
    if (run == runs.end()) return std::nullopt;
    // Zero counts are left out: 12 items, 3 imported, nothing proposed or prepared and 1 failure
    // give "12 scanned, 3 imported, 1 failed".
    std::vector<std::string> parts;
    if (run->source_item_count >= 1) parts.push_back(fmt::format("{} scanned", run->source_item_count));
    if (run->imported_count > 0) parts.push_back(fmt::format("{} imported", run->imported_count));
    if (run->prep_count > 0) parts.push_back(counted(run->prep_count, "meeting ready", "meetings ready"));
    if (run->proposal_count > 0) parts.push_back(counted(run->proposal_count, "proposal", "proposals"));
    if (run->failure_count > 0) parts.push_back(fmt::format("{} failed", run->failure_count));
    if (!parts.empty()) return join(parts, ", ");
    // Reached when every count is zero. Any status but "completed" is shown as the stored word, so
    // a run that is still open is not reported as having found nothing.
    return run->status == "completed" ? std::string("No new changes") : run->status;
}

// Returns the button's label and the action kind. The pointers are to string literals, so they
// stay valid after the call. The file and backup cards keep one action whatever their health;
// "syncing", "manual_fallback" and "connected" end at "Sync now" for the rest.
std::pair<const char*, const char*> home_action(std::string_view id, std::string_view health,
                                                const DesktopActions& desktop) {
    const bool attention = health == "needs_attention";
    const bool not_connected = health == "not_connected";
    if (id == kIcsFiles) return {"Import ICS", "import_ics"};
    if (id == kLocalBackup) return {"Export backup", "export_backup"};
    if (id == kLocalNotes && (attention || not_connected)) return {"Choose folder", "choose_folder"};
    if (id == kMacosCalendar && not_connected) return {"Connect calendar", "connect"};
    if (id == kMacosContacts && not_connected) return {"Connect contacts", "connect"};
    // Linux gives no program a permission to fix: the desktop scans need attention when their
    // store does not answer or an account's calendars or contacts cannot be read, which the
    // desktop's Online Accounts settings mend where it has them; elsewhere the card's message
    // and a new try are all there is.
    if (home_is_macos(id) && attention) {
        if (desktop.online_accounts_settings) return {"Open Online Accounts", "fix_permission"};
        return {"Sync now", "sync"};
    }
    // Both cases send the same kind, "connect"; only the label tells a repeated connection from a
    // first one.
    if (home_is_direct(id) && attention) return {"Reconnect", "connect"};
    if (home_is_direct(id) && not_connected) return {"Connect", "connect"};
    return {"Sync now", "sync"};
}

Result<std::int64_t> home_count(db::Database& db, std::string_view sql, std::string_view scope) {
    auto n = db.query_one(sql, {scope}, [](const db::Statement& row) { return row.int64(0); });
    if (!n) return std::unexpected(n.error());
    // COUNT(*) without GROUP BY yields one row even for an empty table, so the 0 merely covers an
    // absent value.
    return n->value_or(0);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LocalSource& s) {
    // ordered_json keeps insertion order, so moving an assignment below moves its key in the
    // reply.
    j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["source_type"] = s.source_type;
    j["display_name"] = s.display_name;
    j["enabled"] = s.enabled;
    j["auto_sync"] = s.auto_sync;
    j["sync_interval_minutes"] = s.sync_interval_minutes;
    j["permission_status"] = s.permission_status;
    j["status"] = s.status;
    j["last_scan_at"] = json_or_null<nlohmann::ordered_json>(s.last_scan_at);
    j["last_success_at"] = json_or_null<nlohmann::ordered_json>(s.last_success_at);
    j["next_scan_after"] = json_or_null<nlohmann::ordered_json>(s.next_scan_after);
    j["connected_at"] = json_or_null<nlohmann::ordered_json>(s.connected_at);
    j["requires_user_action"] = s.requires_user_action;
    j["item_count"] = s.item_count;
    j["imported_count"] = s.imported_count;
    j["proposal_count"] = s.proposal_count;
    j["prep_count"] = s.prep_count;
    j["failure_count"] = s.failure_count;
    j["last_error"] = json_or_null<nlohmann::ordered_json>(s.last_error);
    // The key is "metadata", without the field's suffix, and holds the parsed value. It passes
    // through nlohmann::json, which sorts object keys, so the nested keys come out in alphabetical
    // order and not as stored.
    j["metadata"] = home_parse_or(s.metadata_json, nlohmann::json::object());
    j["updated_at"] = s.updated_at;
    j["health"] = s.health;
    j["primary_count_label"] = json_or_null<nlohmann::ordered_json>(s.primary_count_label);
    j["secondary_count_label"] = json_or_null<nlohmann::ordered_json>(s.secondary_count_label);
    j["last_run_summary"] = json_or_null<nlohmann::ordered_json>(s.last_run_summary);
    j["action_label"] = json_or_null<nlohmann::ordered_json>(s.action_label);
    j["action_kind"] = json_or_null<nlohmann::ordered_json>(s.action_kind);
}

void to_json(nlohmann::ordered_json& j, const LocalImportRun& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["source_id"] = r.source_id;
    j["source_type"] = r.source_type;
    j["status"] = r.status;
    j["started_at"] = r.started_at;
    j["completed_at"] = json_or_null<nlohmann::ordered_json>(r.completed_at);
    j["source_item_count"] = r.source_item_count;
    j["imported_count"] = r.imported_count;
    j["proposal_count"] = r.proposal_count;
    j["prep_count"] = r.prep_count;
    j["failure_count"] = r.failure_count;
    // Unlike the source's metadata, this key keeps the field's name although its value is parsed
    // JSON, not text.
    j["error_json"] = home_parse_or(r.error_json, nlohmann::json::array());
}

void to_json(nlohmann::ordered_json& j, const BackgroundSyncStatus& s) {
    j = nlohmann::ordered_json::object();
    j["enabled"] = s.enabled;
    j["autostart_registered"] = s.autostart_registered;
    j["launch_mode"] = s.launch_mode;
}

void to_json(nlohmann::ordered_json& j, const IntegrationsHome& h) {
    j = nlohmann::ordered_json::object();
    // Assigning the vector calls the LocalSource overload above for each element; the runs and the
    // sync status are converted the same way.
    j["sources"] = h.sources;
    j["recent_runs"] = h.recent_runs;
    j["pending_proposals"] = h.pending_proposals;
    j["prep_candidates"] = h.prep_candidates;
    j["people_count"] = h.people_count;
    j["last_backup_path"] = json_or_null<nlohmann::ordered_json>(h.last_backup_path);
    j["background_sync"] = h.background_sync;
}

std::vector<LocalSource> enrich_sources(std::vector<LocalSource> sources, const std::vector<LocalImportRun>& recent_runs,
                                        const DesktopActions& desktop) {
    for (auto& s : sources) {
        const auto metadata = home_parse_or(s.metadata_json, nlohmann::json::object());
        // Health has to be set before home_action is called below, which chooses the button by it.
        s.health = home_health(s, metadata);
        s.primary_count_label = home_primary_label(s, metadata);
        s.secondary_count_label = home_secondary_label(s, metadata);
        s.last_run_summary = home_run_summary(s, recent_runs);
        auto [label, kind] = home_action(s.id, s.health, desktop);
        s.action_label = label;
        s.action_kind = kind;
    }
    return sources;
}

Result<IntegrationsHome> integrations_home(db::Database& db, const BackgroundSyncStatus& background_sync,
                                           const DesktopActions& desktop) {
    IntegrationsHome home;
    auto sources = home_keep_decoded(db.query(kSources, {}, home_read_source));
    if (!sources) return std::unexpected(sources.error());
    auto runs = home_keep_decoded(db.query(kRuns, {static_cast<std::int64_t>(kRecentRuns)}, home_read_run));
    if (!runs) return std::unexpected(runs.error());
    // The runs are read here and moved from on the next line; in the other order the cards would
    // lose their summaries.
    home.sources = enrich_sources(std::move(*sources), *runs, desktop);
    home.recent_runs = std::move(*runs);

    auto active = db.active_local_scope();
    // A named string because both counts below bind it as a view.
    const std::string scope = active && *active ? **active : std::string(db::kLocalLegacyScope);
    auto proposals =
        home_count(db, "SELECT COUNT(*) FROM note_proposals WHERE status = 'pending' AND local_scope = ?1", scope);
    if (!proposals) return std::unexpected(proposals.error());
    auto preps = home_count(db, "SELECT COUNT(*) FROM meeting_prep WHERE status = 'prep' AND local_scope = ?1", scope);
    if (!preps) return std::unexpected(preps.error());
    auto people = count(db);
    if (!people) return std::unexpected(people.error());
    home.pending_proposals = *proposals;
    home.prep_candidates = *preps;
    home.people_count = *people;

    // Read from the table again, not from home.sources: a backup row with some other column that
    // does not decode is missing there, yet its path can still be shown.
    auto backup = db.query_one("SELECT metadata_json FROM local_sources WHERE id = ?1", {kLocalBackup},
                               [](const db::Statement& row) -> std::optional<std::string> {
                                   if (row.column_type(0) != db::ColumnType::Text) return std::nullopt;
                                   return row.text(0);
                               });
    if (!backup) return std::unexpected(backup.error());
    // Three layers: the statement worked, a row was found, and its cell held text. A null fallback
    // for text that is not JSON makes the path lookup find nothing.
    if (*backup && **backup)
        home.last_backup_path = home_metadata_text(home_parse_or(***backup, nullptr), "last_backup_path");
    home.background_sync = background_sync;
    return home;
}

Result<BackgroundSyncStatus> background_status(db::Database& db, bool launched_in_background,
                                               const std::function<bool()>& autostart_registered) {
    auto enabled = background_sync_enabled(db);
    if (!enabled) return std::unexpected(enabled.error());
    // The function is tested before it is called, since calling an empty std::function throws. It
    // is not called at all when the setting cannot be read.
    return BackgroundSyncStatus{.enabled = *enabled,
                                .autostart_registered = autostart_registered && autostart_registered(),
                                .launch_mode = launched_in_background ? "background" : "visible"};
}

}  // namespace qv::integrations
