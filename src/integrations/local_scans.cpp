#include "integrations/local_scans.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/people.h"

namespace qv::integrations {
namespace {

struct LocalScanSource {
    std::string_view id;
    std::string_view source_type;
    std::string_view display_name;
    std::string_view metadata;   // compact, keys sorted
};

constexpr LocalScanSource kCalendarScan{
    kMacosCalendar, "calendar", "Desktop Calendar",
    R"json({"account_authority":"macOS Internet Accounts","local_bridge":"Evolution Data Server (libecal)","network":false})json"};
constexpr LocalScanSource kContactsScan{
    kMacosContacts, "contacts", "Desktop Contacts",
    R"json({"account_authority":"macOS Contacts","local_bridge":"Evolution Data Server (libebook)","network":false})json"};

// Source "requested" / "scanning", enabled, a new run: its id.
Result<std::string> scan_begin(db::Database& db, const LocalScanSource& source) {
    auto metadata = parse_json(source.metadata);
    if (!metadata) return std::unexpected(metadata.error());
    if (auto done = upsert_source(db, source.id, source.source_type, source.display_name, "requested", "scanning",
                                  *metadata);
        !done)
        return std::unexpected(done.error());
    if (auto done = set_source_enabled(db, source.id, true); !done) return std::unexpected(done.error());
    return start_run(db, source.id, source.source_type);
}

// What the desktop's stores gave, or, when the read failed, the run and the source closed as
// failed with its message as the error.
template <class Rows>
Result<Rows> scan_read(db::Database& db, const LocalScanSource& source, std::string_view run_id, Result<Rows> read) {
    if (read) return read;
    const std::string& message = read.error().message();
    log("[integrations] {} scan failed: {}", source.display_name, message);
    if (auto done = finish_run(db, run_id, "failed", RunCounts{.failure_count = 1}, nlohmann::json::array({message}));
        !done)
        return std::unexpected(done.error());
    if (auto done = update_source_stats(db, source.id,
                                        SourceStats{.permission_status = "denied_or_unavailable",
                                                    .status = "error",
                                                    .failure_count = 1,
                                                    .last_error = message});
        !done)
        return std::unexpected(done.error());
    return std::unexpected(read.error());
}

// Now, and the same local time kCalendarScanDays calendar days later (a day across a change of
// daylight saving time is 23 or 25 hours).
std::pair<SystemTime, SystemTime> scan_calendar_window() {
    const SystemTime now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    local.tm_mday += kCalendarScanDays;
    local.tm_isdst = -1;
    const std::time_t later = std::mktime(&local);
    return {now, now + std::chrono::seconds(later - secs)};
}

// One contact into People and the store; whether its item was new.
Result<bool> scan_import_contact(db::Database& db, const ContactRow& row, std::string_view name) {
    const std::string external_id =
        stable_hash(fmt::format("{}|{}|{}", name, row.organization.value_or(""), row.email.value_or("")));
    auto exists = item_exists(db, kMacosContacts, external_id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return false;

    auto person = db::upsert_person_by_name(db, name, std::nullopt);
    if (!person) return std::unexpected(person.error());
    std::string person_id;
    if (auto id = person->find("id"); id != person->end() && id->is_string()) person_id = id->get<std::string>();
    if (!person_id.empty()) {
        if (auto done = db::update_person_role_and_organization(db, person_id, row.role.value_or(""),
                                                                row.organization.value_or(""));
            !done)
            return std::unexpected(done.error());
    }

    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json();
    };
    const nlohmann::json metadata = {{"email", text_or_null(row.email)},
                                     {"organization", text_or_null(row.organization)},
                                     {"role", text_or_null(row.role)}};
    return record_source_item(db,
                              SourceItem{.source_id = kMacosContacts,
                                         .external_id = external_id,
                                         .source_type = "contacts",
                                         .item_type = "person",
                                         .title = name,
                                         .source_path = std::nullopt,
                                         .content_hash = external_id,
                                         .mapped_kind = "person",
                                         .mapped_id = person_id},
                              metadata);
}

}  // namespace

Result<LocalImportResult> scan_macos_calendar_data(db::Database& db, const DesktopData& data) {
    auto run_id = scan_begin(db, kCalendarScan);
    if (!run_id) return std::unexpected(run_id.error());
    const auto [from, to] = scan_calendar_window();
    auto events = scan_read(db, kCalendarScan, *run_id, data.calendar_events(from, to));
    if (!events) return std::unexpected(events.error());
    return finish_calendar_import(db, *run_id, kMacosCalendar, *events);
}

Result<LocalImportResult> scan_macos_contacts_data(db::Database& db, const DesktopData& data) {
    auto run_id = scan_begin(db, kContactsScan);
    if (!run_id) return std::unexpected(run_id.error());
    auto contacts = scan_read(db, kContactsScan, *run_id, data.contacts(kMaxContacts));
    if (!contacts) return std::unexpected(contacts.error());
    std::vector<ContactRow> rows = std::move(*contacts);
    if (rows.size() > kMaxContacts) rows.resize(kMaxContacts);
    std::int64_t imported = 0, failures = 0;
    for (const auto& row : rows) {
        const std::string_view name = trim_unicode(row.name ? std::string_view(*row.name) : std::string_view());
        if (name.empty()) continue;
        auto inserted = scan_import_contact(db, row, name);
        if (!inserted) {
            ++failures;
            continue;
        }
        imported += *inserted ? 1 : 0;
    }

    const auto read = static_cast<std::int64_t>(rows.size());
    if (auto done = finish_run(db, *run_id, "completed",
                               RunCounts{.source_item_count = read,
                                         .imported_count = imported,
                                         .proposal_count = 0,
                                         .prep_count = 0,
                                         .failure_count = failures},
                               nlohmann::json::array());
        !done)
        return std::unexpected(done.error());
    if (auto done = update_source_stats(db, kMacosContacts,
                                        SourceStats{.permission_status = "granted",
                                                    .status = "ready",
                                                    .item_count = read,
                                                    .imported_count = imported,
                                                    .proposal_count = 0,
                                                    .prep_count = 0,
                                                    .failure_count = failures,
                                                    .last_error = std::nullopt});
        !done)
        return std::unexpected(done.error());
    return LocalImportResult{.run_id = *run_id,
                             .source_id = std::string(kMacosContacts),
                             .imported_count = imported,
                             .proposal_count = 0,
                             .prep_count = 0,
                             .failure_count = failures,
                             .message = fmt::format("Imported {} local contacts into People.", imported)};
}

}  // namespace qv::integrations
