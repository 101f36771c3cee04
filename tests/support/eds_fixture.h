// Calendars and address books of the Evolution Data Server test service
// (scripts/test-services/session-eds.sh), made the way a desktop's calendar or contacts program
// makes them: a local source committed to the source registry, then its events or contacts
// written through the client libraries. Every source made here has a uid beginning with
// "qv-test-", so clear_eds_test_sources finds what an earlier test (or a crashed one) left.
//
// Tests that change the service's stores share it: they take the CTest resource lock "eds".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::test {

// An instant as iCalendar writes it in UTC: "20261219T143000Z".
std::string ics_utc(std::chrono::system_clock::time_point t);

// Why an EDS test must skip here; nullopt when the session bus is the test service's. Against a
// desktop's own EDS the tests would add and remove the user's calendars.
std::optional<std::string> eds_service_missing();

// Removes every source whose uid begins with "qv-test-".
Status clear_eds_test_sources();
// Removes the test source of that uid.
Status remove_eds_test_source(std::string_view uid);

struct EdsStore {
    std::string name;   // the display name, the calendar name events carry
    bool enabled = true;
};

// A local calendar holding the components of `ics`: a VCALENDAR's VEVENTs (and VTIMEZONEs), or
// bare VEVENT blocks. Its source uid.
Result<std::string> add_eds_calendar(const EdsStore& store, std::string_view ics);

// A local calendar whose file holds `ics` (a whole VCALENDAR), written where the calendar's
// backend keeps it (under QV_TEST_EDS_DATA) before anything opens it: as a sync or another
// program leaves it, for calendars that adding through the client would already stall on (the
// factory works out a component's times as it stores it). Its source uid.
Result<std::string> add_eds_calendar_file(const EdsStore& store, std::string_view ics);

// A calendar held open by a client of the test's own, so its backend stays as it is between
// the test's steps; closed when the hold goes.
class EdsCalendarHold {
public:
    EdsCalendarHold(std::string uid, void* client);
    ~EdsCalendarHold();
    EdsCalendarHold(const EdsCalendarHold&) = delete;
    EdsCalendarHold& operator=(const EdsCalendarHold&) = delete;
    const std::string& uid() const { return uid_; }

private:
    std::string uid_;
    void* client_;
};

// A web calendar whose backend opened and then found its cache damaged, as a crash or a full
// disk leaves it: connecting to it works, listing its events fails. Its address is a closed
// local port, so nothing refreshes the cache.
Result<std::unique_ptr<EdsCalendarHold>> add_eds_damaged_calendar(const EdsStore& store);

// A local address book holding one contact per vCard. Its source uid.
Result<std::string> add_eds_address_book(const EdsStore& store, const std::vector<std::string>& vcards);

}  // namespace qv::test
