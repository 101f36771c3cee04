// The integrations page's payload: one card per source (the store's row plus what the card
// shows: a health word, two count labels, the last run's summary and the button's action), the
// newest import runs, a few counts of other tables and the state of background sync.
//
//   auto status = background_status(db, app.background, [&] { return app.autostart && app.autostart->is_enabled(); });
//   auto home = integrations_home(db, *status);    // after ensure_schema and the seed
//   nlohmann::ordered_json reply = *home;
//
// Records serialise with their keys in field order (ordered_json). Thread rule: pure functions
// over the caller's Database; each query locks it for its own duration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::integrations {

// How many runs the page lists, newest first.
inline constexpr std::size_t kRecentRuns = 8;

struct LocalSource {
    std::string id;
    std::string source_type;
    std::string display_name;
    bool enabled = false;
    bool auto_sync = false;
    std::int64_t sync_interval_minutes = 0;
    std::string permission_status;
    std::string status;
    std::optional<std::string> last_scan_at;
    std::optional<std::string> last_success_at;
    std::optional<std::string> next_scan_after;
    std::optional<std::string> connected_at;
    bool requires_user_action = false;
    std::int64_t item_count = 0;
    std::int64_t imported_count = 0;
    std::int64_t proposal_count = 0;
    std::int64_t prep_count = 0;
    std::int64_t failure_count = 0;
    std::optional<std::string> last_error;
    std::string metadata_json = "{}";   // as stored; written as its JSON value ({} when not JSON)
    std::string updated_at;
    // Set by enrich_sources.
    std::string health;
    std::optional<std::string> primary_count_label;
    std::optional<std::string> secondary_count_label;
    std::optional<std::string> last_run_summary;
    std::optional<std::string> action_label;
    std::optional<std::string> action_kind;
};

struct LocalImportRun {
    std::string id;
    std::string source_id;
    std::string source_type;
    std::string status;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::int64_t source_item_count = 0;
    std::int64_t imported_count = 0;
    std::int64_t proposal_count = 0;
    std::int64_t prep_count = 0;
    std::int64_t failure_count = 0;
    std::string error_json = "[]";   // as stored; written as its JSON value ([] when not JSON)
};

struct BackgroundSyncStatus {
    bool enabled = false;                // the user keeps background sync on
    bool autostart_registered = false;   // the app starts at sign-in
    std::string launch_mode = "visible";   // "background" when started with --background
};

struct IntegrationsHome {
    std::vector<LocalSource> sources;       // newest update first
    std::vector<LocalImportRun> recent_runs;   // at most kRecentRuns, newest first
    std::int64_t pending_proposals = 0;     // of the active scope
    std::int64_t prep_candidates = 0;       // of the active scope
    std::int64_t people_count = 0;          // of every account
    std::optional<std::string> last_backup_path;
    BackgroundSyncStatus background_sync;
};

void to_json(nlohmann::ordered_json& j, const LocalSource& s);
void to_json(nlohmann::ordered_json& j, const LocalImportRun& r);
void to_json(nlohmann::ordered_json& j, const BackgroundSyncStatus& s);
void to_json(nlohmann::ordered_json& j, const IntegrationsHome& h);

// What this desktop offers the cards' actions.
struct DesktopActions {
    // The desktop's Online Accounts settings exist (shell::online_accounts_settings).
    bool online_accounts_settings = false;
};

// Every source and the newest runs (rows that do not decode are left out), enriched; the
// counts of pending proposals and prep candidates in the active scope ("local_legacy" when none
// is set or it cannot be read), all people, and the latest backup's path. `background_sync` is
// passed through. The first failing statement is the error.
Result<IntegrationsHome> integrations_home(db::Database& db, const BackgroundSyncStatus& background_sync,
                                           const DesktopActions& desktop = {});

// The card fields of each source from its row and the newest runs (newest first). The desktop
// calendar and contacts cards that need attention offer the Online Accounts settings where the
// desktop has them, else a new sync.
std::vector<LocalSource> enrich_sources(std::vector<LocalSource> sources, const std::vector<LocalImportRun>& recent_runs,
                                        const DesktopActions& desktop = {});

// The user's background-sync choice (a profile read error is the error), whether the app is
// registered to start at sign-in (an empty query: not registered) and how this process was
// launched.
Result<BackgroundSyncStatus> background_status(db::Database& db, bool launched_in_background,
                                               const std::function<bool()>& autostart_registered);

}  // namespace qv::integrations
