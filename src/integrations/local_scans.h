// The desktop calendar and contacts scans. Each asks the system's framework bridge for its rows
// (one JSON array on standard output), and the desktop application's automation when the bridge
// fails. Calendar rows go to finish_calendar_import; contacts go into People by name, with their
// role and organisation, one source item each so a contact is taken once.
//
// This system has neither: run_swift fails as a program that cannot start and the automation
// fails too (store.h's run_jxa), so a scan records a failed run and leaves its source
// "denied_or_unavailable" / "error" with the combined message. Everything after the scripts is
// reached through ScriptRunner.
//
//   scan start: source "requested" / "scanning", enabled, run opened
//   both scripts fail  -> run "failed" (the message its one error), source "denied_or_unavailable" / "error"
//   rows read          -> run "completed", source "granted" / "ready"
//
// Thread rule: runs on the caller's Database and blocks while a script runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "integrations/calendar_import.h"
#include "integrations/store.h"

namespace qv::db {
class Database;
}

namespace qv::integrations {

// At most this many contacts are read per scan.
inline constexpr std::size_t kMaxContacts = 1000;

enum class LocalScript { Calendar, Contacts };

// Runs the scans' scripts and returns what they printed, trimmed.
class ScriptRunner {
public:
    virtual ~ScriptRunner() = default;
    // The framework script, through the interpreter (run_swift).
    virtual Result<std::string> run_framework(LocalScript script) const = 0;
    // The desktop application's automation script (run_jxa), the fallback.
    virtual Result<std::string> run_automation(LocalScript script) const = 0;
};

// This system's runner: both fail without starting anything.
const ScriptRunner& system_script_runner();

// The script interpreter: not on this system, so it fails as a program that cannot start,
// "Native macOS framework bridge unavailable: not available on this system".
Result<std::string> run_swift(std::string_view script);

// One contact as the scripts print it.
struct ContactRow {
    std::optional<std::string> name;
    std::optional<std::string> organization;
    std::optional<std::string> role;
    std::optional<std::string> email;
    bool operator==(const ContactRow&) const = default;
};

// A JSON array of calendar rows or contact rows, read as a whole: anything else, or one field
// of the wrong type in any row, gives no rows.
std::vector<CalendarEvent> calendar_rows_from_json(std::string_view text);
std::vector<ContactRow> contact_rows_from_json(std::string_view text);

Result<LocalImportResult> scan_macos_calendar_data(db::Database& db,
                                                   const ScriptRunner& runner = system_script_runner());
// "Imported {} local contacts into People." Only the first kMaxContacts rows are read.
Result<LocalImportResult> scan_macos_contacts_data(db::Database& db,
                                                   const ScriptRunner& runner = system_script_runner());

}  // namespace qv::integrations
