// The push of a finished meeting to the workspace service: one POST of the payload
// (meeting_sync_payload.h) to "<base>/api/listener/meetings/sync" with the device token as the
// bearer credential. Only a signed-in corporate (workspace) account ever pushes; a personal
// account or none sends nothing at all.
//
// Two starters: when a recording stops (manual = false, skipped while the workspace's
// automatic sync is off) and the page's "sync now" (manual = true). Each push runs as its own
// task; a session already being pushed is skipped, so two triggers push once. The page
// follows a push through "meeting-sync://state" events, one series per push:
//   syncing -> synced | failed       (or failed alone when the payload cannot be built)
// At most three attempts: a reply of 408, 429, 502, 503 or 504, or no reply at all, is tried
// again after 10 s, then 30 s; a time-out is never retried (the server may still finish).
//
// The token goes only to an https address or to a loopback host; any other base address is
// refused before anything is sent. Nothing about a push is stored.
//
// Thread rule: every function is safe from any thread; a push blocks its thread for the
// request and the waits, so the starters run it on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {
class Clock;
class EventSink;
class Runtime;
}  // namespace qv
namespace qv::db {
class Database;
}

namespace qv::integrations::meeting_sync {

inline constexpr std::string_view kSyncPath = "/api/listener/meetings/sync";
inline constexpr std::string_view kTimeoutMessage =
    "This meeting is taking longer than usual to confirm. It may still finish on the server — please don't "
    "re-sync; check your workspace in a few minutes.";
inline constexpr std::string_view kUnreachableMessage =
    "Couldn't reach your workspace. Check your connection and sync again.";

struct SyncOptions {
    std::chrono::milliseconds request_timeout{300'000};   // connect to last byte
    std::chrono::milliseconds first_retry_wait{10'000};
    std::chrono::milliseconds second_retry_wait{30'000};
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: this thread sleeps
    std::optional<std::string> base_address;               // unset: qel_api_base()
    const Clock* clock = nullptr;                          // null: the system clock
};

// What a push reaches: the application state's database and events, the runtime it runs on.
struct SyncApp {
    db::Database* db = nullptr;      // null: the payload fails with "Local app state not available"
    EventSink* events = nullptr;     // none emitted when null
    Runtime* runtime = nullptr;      // the starters' runtime; Runtime::global() when null
    SyncOptions options;
};

struct SyncPrefs {
    bool auto_sync = true;      // "meeting_sync_auto:<org>" unless it holds something other than "true"
    bool include_raw = false;   // "meeting_sync_include_raw:<org>" holds exactly "true"
};

std::string auto_setting_key(std::string_view org_id);
std::string include_raw_setting_key(std::string_view org_id);
// The workspace's options; without a database, the defaults.
SyncPrefs read_sync_prefs(db::Database* db, std::string_view org_id);

// VITE_QEL_API_BASE, else QEL_API_BASE, else the build's default (empty unless configured);
// used as it stands, no slash added or removed.
std::string qel_api_base();

// The page's message for an error status.
std::string format_user_error(long status);

// The whole push. Success also covers the pushes that are skipped on purpose.
Status sync_meeting_to_platform(const SyncApp& app, std::string_view session_id, bool manual);

// The stop path's start: a push with manual = false on the blocking pool, not awaited; an error
// is logged as "sync ultimately failed".
void start_sync_on_stop(const SyncApp& app, std::string session_id);
// The page's "sync now": manual = true; an error is logged as "manual sync failed".
void start_manual_sync(const SyncApp& app, std::string session_id);

}  // namespace qv::integrations::meeting_sync
