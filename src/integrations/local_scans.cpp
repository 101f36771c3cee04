#include "integrations/local_scans.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/people.h"

namespace qv::integrations {
namespace {

class SystemScriptRunner final : public ScriptRunner {
public:
    // No script text exists for this system: nothing would run it.
    Result<std::string> run_framework(LocalScript) const override { return run_swift({}); }
    Result<std::string> run_automation(LocalScript) const override { return run_jxa({}); }
};

struct LocalScanSource {
    std::string_view id;
    std::string_view source_type;
    std::string_view display_name;
    std::string_view metadata;   // compact, keys sorted
    LocalScript script;
    std::string_view application;   // named in the fallback's part of a failure
};

constexpr LocalScanSource kCalendarScan{
    kMacosCalendar, "calendar", "macOS Calendar",
    R"({"account_authority":"macOS Internet Accounts","local_bridge":"EventKit with Calendar.app fallback","network":false})",
    LocalScript::Calendar, "Calendar.app"};
constexpr LocalScanSource kContactsScan{
    kMacosContacts, "contacts", "macOS Contacts",
    R"({"account_authority":"macOS Contacts","local_bridge":"Contacts framework with Contacts.app fallback","network":false})",
    LocalScript::Contacts, "Contacts.app"};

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

// The script's output, from the bridge or else the automation. When both fail the run and the
// source are closed as failed and the combined message is the error.
Result<std::string> scan_read(db::Database& db, const LocalScanSource& source, std::string_view run_id,
                              const ScriptRunner& runner) {
    auto bridged = runner.run_framework(source.script);
    if (bridged) return bridged;
    auto automated = runner.run_automation(source.script);
    if (automated) return automated;

    const std::string message = fmt::format("{}; {} fallback failed: {}", bridged.error().message(),
                                            source.application, automated.error().message());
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
    return fail(message, ErrorKind::Unavailable);
}

// A text field: absent or null is none; any other type spoils the whole array.
bool scan_text_field(const nlohmann::json& row, const char* key, std::optional<std::string>& out) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool scan_int_field(const nlohmann::json& row, const char* key, std::optional<std::int64_t>& out) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

// Every element read by `read_row`, or nothing when the text is no array or any row fails.
template <class Row, class ReadRow>
std::vector<Row> scan_rows(std::string_view text, ReadRow read_row) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<Row> rows;
    rows.reserve(parsed->size());
    for (const auto& element : *parsed) {
        if (!element.is_object()) return {};
        Row row;
        if (!read_row(element, row)) return {};
        rows.push_back(std::move(row));
    }
    return rows;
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

const ScriptRunner& system_script_runner() {
    static const SystemScriptRunner runner;
    return runner;
}

Result<std::string> run_swift(std::string_view) {
    return fail("Native macOS framework bridge unavailable: not available on this system", ErrorKind::Unavailable);
}

std::vector<CalendarEvent> calendar_rows_from_json(std::string_view text) {
    return scan_rows<CalendarEvent>(text, [](const nlohmann::json& row, CalendarEvent& event) {
        return scan_text_field(row, "uid", event.uid) && scan_text_field(row, "title", event.title) &&
               scan_text_field(row, "calendar", event.calendar) && scan_text_field(row, "start_at", event.start_at) &&
               scan_text_field(row, "end_at", event.end_at) && scan_text_field(row, "location", event.location) &&
               scan_text_field(row, "notes", event.notes) &&
               scan_int_field(row, "attendee_count", event.attendee_count) &&
               scan_text_field(row, "video_url", event.video_url);
    });
}

std::vector<ContactRow> contact_rows_from_json(std::string_view text) {
    return scan_rows<ContactRow>(text, [](const nlohmann::json& row, ContactRow& contact) {
        return scan_text_field(row, "name", contact.name) &&
               scan_text_field(row, "organization", contact.organization) &&
               scan_text_field(row, "role", contact.role) && scan_text_field(row, "email", contact.email);
    });
}

Result<LocalImportResult> scan_macos_calendar_data(db::Database& db, const ScriptRunner& runner) {
    auto run_id = scan_begin(db, kCalendarScan);
    if (!run_id) return std::unexpected(run_id.error());
    auto output = scan_read(db, kCalendarScan, *run_id, runner);
    if (!output) return std::unexpected(output.error());
    return finish_calendar_import(db, *run_id, kMacosCalendar, calendar_rows_from_json(*output));
}

Result<LocalImportResult> scan_macos_contacts_data(db::Database& db, const ScriptRunner& runner) {
    auto run_id = scan_begin(db, kContactsScan);
    if (!run_id) return std::unexpected(run_id.error());
    auto output = scan_read(db, kContactsScan, *run_id, runner);
    if (!output) return std::unexpected(output.error());

    auto rows = contact_rows_from_json(*output);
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
