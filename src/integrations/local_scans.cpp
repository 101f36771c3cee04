/*
 * Copies the desktop's calendar events and contacts into the database, each scan recorded as a run
 * under its source. Both entry points go through a ScanFlight of their own, then take the same
 * path: open the run, read the desktop through DesktopData, and on a failed read close run and
 * source with the error. Calendar events are handed on to finish_calendar_import with the run id,
 * while contacts are matched, stored and counted here. The run has to be opened before the read,
 * because its id is what a failed read is booked against.
 */
#include "integrations/local_scans.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/number.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/people.h"
#include "db/state.h"

namespace qv::integrations {
namespace {

// Holds views only, so an instance must be built from text that outlives it, as the literals of
// the two constants below do.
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
    // The source row is written before it is enabled and before a run refers to it; an error at
    // any step ends the scan before the desktop is read.
    if (auto done = upsert_source(db, source.id, source.source_type, source.display_name, "requested", "scanning",
                                  *metadata);
        !done)
        return std::unexpected(done.error());
    if (auto done = set_source_enabled(db, source.id, true); !done) return std::unexpected(done.error());
    return start_run(db, source.id, source.source_type);
}

// What the desktop's stores gave, or, when the read failed, the run and the source closed as
// failed with its message as the error. A read the quit cut short is no failure of the source.
template <class Rows>
Result<Rows> scan_read(db::Database& db, const LocalScanSource& source, std::string_view run_id, Result<Rows> read) {
    // Success passes through untouched, so a caller needs a single check for both outcomes. A
    // cancelled read also leaves here, before anything is logged or written as a failure.
    if (read || read.error().kind() == ErrorKind::Cancelled) return read;
    const std::string& message = read.error().message();
    log("[integrations] {} scan failed: {}", source.display_name, message);
    // If closing the run or the source fails, that database error is returned in place of the
    // read's own, which by then is only in the log.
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
    // The day may run past the end of the month: mktime normalises it, so day 50 of January
    // becomes 19 February.
    local.tm_mday += kCalendarScanDays;
    // -1 lets mktime work out daylight saving time for the target date. Keeping today's flag would
    // shift the end by an hour when the clocks change in between.
    local.tm_isdst = -1;
    const std::time_t later = std::mktime(&local);
    // The difference in whole seconds is added to `now`, so both ends keep the same fraction of a
    // second.
    return {now, now + std::chrono::seconds(later - secs)};
}

// One contact into People and the store; whether its item was new.
Result<bool> scan_import_contact(db::Database& db, const ContactRow& row, std::string_view name) {
    // The identity of a contact is its trimmed name, organization and email, an absent one
    // counting as empty: a name alone hashes "Ann||". A changed email therefore makes a new item,
    // while a changed role does not.
    const std::string external_id =
        stable_hash(fmt::format("{}|{}|{}", name, row.organization.value_or(""), row.email.value_or("")));
    auto exists = item_exists(db, kMacosContacts, external_id);
    if (!exists) return std::unexpected(exists.error());
    // A known contact leaves before People is touched, so repeated scans do not write its role and
    // organization again.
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

    // An absent field is stored as JSON null, which keeps it apart from one that is present but
    // empty.
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json();
    };
    const nlohmann::json metadata = {{"email", text_or_null(row.email)},
                                     {"organization", text_or_null(row.organization)},
                                     {"role", text_or_null(row.role)}};
    // Recorded last: an error in the steps above leaves no item behind, so the next scan takes the
    // contact up again.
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

// One scan of a kind at a time: a caller that finds one running waits for it and takes its
// result, so a "Sync now" during the background pass's scan neither reads EDS a second time nor
// opens a second run.
class ScanFlight {
public:
    // The scan must not call run on the same flight, since it would wait for itself. A caller that
    // waits never runs its own `scan`, so whatever that one captured goes unused.
    template <class Scan>
    Result<LocalImportResult> run(Scan scan) {
        std::unique_lock lock(m_);
        if (running_) {
            // Waiting on the counter rather than on running_ matters when another scan starts
            // before this thread wakes: running_ is true again, but finished_ has gone from, say,
            // 4 to 5 and the wait still ends.
            const std::uint64_t seen = finished_;
            done_.wait(lock, [&] { return finished_ != seen; });
            return last_;
        }
        running_ = true;
        // The scan runs unlocked so that other callers can get in and wait, and because finish
        // takes the same non-recursive mutex.
        lock.unlock();
        // This error is what waiting callers receive if the scan throws; the exception itself
        // reaches only the caller that ran it.
        Result<LocalImportResult> result = fail("The scan did not finish");
        try {
            result = scan();
        } catch (...) {
            // Without this, running_ would stay true after an exception and every later caller
            // would wait forever.
            finish(result);
            throw;
        }
        finish(result);
        return result;
    }

private:
    // Call it without holding m_. Result, flag and counter change under one lock, so a woken
    // caller sees them together.
    void finish(const Result<LocalImportResult>& result) {
        std::lock_guard lock(m_);
        last_ = result;
        running_ = false;
        ++finished_;
        done_.notify_all();
    }

    std::mutex m_;
    std::condition_variable done_;
    bool running_ = false;
    std::uint64_t finished_ = 0;
    // A placeholder that is not handed out: last_ is read only after finished_ has moved, and
    // finish sets it first.
    Result<LocalImportResult> last_ = fail("No scan ran");
};

// One flight per kind for the whole process, so a calendar scan and a contacts scan may overlap.
// It is not keyed by database: a waiting caller gets the running scan's result whichever `db` it
// passed.
ScanFlight& calendar_flight() {
    static ScanFlight flight;
    return flight;
}
ScanFlight& contacts_flight() {
    static ScanFlight flight;
    return flight;
}

// A positive whole number of at most `most`, or `fallback`.
std::uint64_t scan_setting(db::Database& db, std::string_view key, std::uint64_t fallback, std::uint64_t most) {
    auto text = db::get_setting(db, key);
    if (!text) return fallback;
    auto value = parse_unsigned<std::uint64_t>(trim(*text));
    // A value out of range is replaced, not clamped: with `most` at 3600, " 90 " gives 90, but
    // "7200", "0" and "abc" give the fallback.
    return value && *value > 0 && *value <= most ? *value : fallback;
}

// Declared ahead because the definition stands in the second unnamed namespace, below its caller.
Result<LocalImportResult> scan_contacts(db::Database& db, const DesktopData& data);

}  // namespace

CalendarReadLimits calendar_read_limits(db::Database& db) {
    const CalendarReadLimits defaults;
    CalendarReadLimits limits;
    // The timeout setting is in seconds and may be an hour at most.
    limits.calendar_timeout = std::chrono::seconds(
        scan_setting(db, kCalendarScanTimeoutSetting, static_cast<std::uint64_t>(defaults.calendar_timeout.count()), 3600));
    limits.max_event_occurrences = scan_setting(db, kCalendarMaxEventOccurrencesSetting, defaults.max_event_occurrences,
                                                1'000'000);
    limits.max_occurrences = scan_setting(db, kCalendarMaxOccurrencesSetting, defaults.max_occurrences, 1'000'000);
    return limits;
}

Result<LocalImportResult> scan_macos_calendar_data(db::Database& db, const DesktopData& data) {
    return calendar_flight().run([&]() -> Result<LocalImportResult> {
        auto run_id = scan_begin(db, kCalendarScan);
        if (!run_id) return std::unexpected(run_id.error());
        const auto [from, to] = scan_calendar_window();
        // The limits are read afresh for each scan, so a changed setting takes effect at the next
        // one.
        auto read = scan_read(db, kCalendarScan, *run_id, data.calendar_events(from, to, calendar_read_limits(db)));
        if (!read) return std::unexpected(read.error());
        return finish_calendar_import(db, *run_id, kMacosCalendar, read->events, read->gaps);
    });
}

Result<LocalImportResult> scan_macos_contacts_data(db::Database& db, const DesktopData& data) {
    return contacts_flight().run([&] { return scan_contacts(db, data); });
}

namespace {

Result<LocalImportResult> scan_contacts(db::Database& db, const DesktopData& data) {
    auto run_id = scan_begin(db, kContactsScan);
    if (!run_id) return std::unexpected(run_id.error());
    auto contacts = scan_read(db, kContactsScan, *run_id, data.contacts(kMaxContacts));
    if (!contacts) return std::unexpected(contacts.error());
    std::vector<ContactRow> rows = std::move(*contacts);
    // The cap holds even if the source returns more than it was asked for; rows cut here are not
    // in the run's item count.
    if (rows.size() > kMaxContacts) rows.resize(kMaxContacts);
    std::int64_t imported = 0, failures = 0;
    for (const auto& row : rows) {
        const std::string_view name = trim_unicode(row.name ? std::string_view(*row.name) : std::string_view());
        // A contact without a name is skipped and counts neither as imported nor as a failure,
        // though it stays in the item count.
        if (name.empty()) continue;
        auto inserted = scan_import_contact(db, row, name);
        // One contact's error does not stop the rest. Of 10 rows with 1 nameless, 1 failing and 5
        // already known, the run shows 10 items, 3 imported and 1 failure.
        if (!inserted) {
            ++failures;
            continue;
        }
        imported += *inserted ? 1 : 0;
    }

    const auto read = static_cast<std::int64_t>(rows.size());
    // Failed contacts show only in the counts: the run still closes as "completed" and the source
    // as "ready".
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

}  // namespace

}  // namespace qv::integrations
