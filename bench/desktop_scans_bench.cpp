// The desktop calendar and contacts scans against Evolution Data Server, as a person with a busy
// calendar meets them: 500 events in the next three weeks (470 single events, ten weekly
// meetings of three occurrences each; every other one with people invited) and an address book
// of 1,000 contacts. Each scan is timed the first time (a fresh database: every event and
// contact is new and filed) and again unchanged (the five-minute background scan, with what the
// resident set grew by over 40 of them); the reads alone (EDS answering, no database) are timed
// beside them. Targets: a first scan under 2 s, a scan again under 1 s, each, and no growth
// with the count of scans.
//
// Needs the EDS test service on the session bus:
//   scripts/with-test-services.sh taskset -c 0,1 build-release/bench/bench_desktop_scans
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/memory_usage.h"
#include "db/database.h"
#include "integrations/desktop_data.h"
#include "integrations/local_scans.h"
#include "integrations/store.h"
#include "support/eds_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSingleEvents = 470;
constexpr int kWeeklyMeetings = 10;   // three occurrences each in the window
constexpr int kContacts = 1000;

std::string bench_calendar() {
    const auto base = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) + 2h;
    std::string ics;
    auto event = [&](const std::string& uid, int i, std::chrono::system_clock::time_point start, const char* more) {
        ics += fmt::format("BEGIN:VEVENT\r\nUID:{}\r\nSUMMARY:Meeting {}\r\nDTSTART:{}\r\nDTEND:{}\r\n{}{}END:VEVENT\r\n",
                           uid, i, qv::test::ics_utc(start), qv::test::ics_utc(start + 30min),
                           i % 2 == 0 ? "ATTENDEE:mailto:dana@example.com\r\nATTENDEE:mailto:lee@example.com\r\n" : "",
                           more);
    };
    // 470 events over 20 days, about an hour apart.
    constexpr std::chrono::minutes kApart{20 * 24 * 60 / kSingleEvents};
    for (int i = 0; i < kSingleEvents; ++i) event(fmt::format("bench-single-{}", i), i, base + i * kApart, "");
    // Weekly from tomorrow: days 1, 8 and 15 of the window, the fourth after it.
    for (int i = 0; i < kWeeklyMeetings; ++i)
        event(fmt::format("bench-weekly-{}", i), i, base + 22h + i * 1h, "RRULE:FREQ=WEEKLY;COUNT=4\r\n");
    return ics;
}

std::vector<std::string> bench_contacts() {
    std::vector<std::string> cards;
    for (int i = 0; i < kContacts; ++i)
        cards.push_back(fmt::format("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Person{0};Dana;;;\r\nFN:Dana Person{0}\r\n"
                                    "ORG:Company {1}\r\nTITLE:Engineer\r\nEMAIL:dana{0}@example.com\r\nEND:VCARD",
                                    i, i % 40));
    return cards;
}

struct BenchDb {
    qv::test::TempDir dir{"desktop-scans-bench"};
    std::optional<qv::db::Database> db;
    BenchDb() {
        auto opened = qv::db::Database::open(dir.path());
        if (!opened) return;
        db.emplace(std::move(*opened));
        if (!qv::integrations::ensure_schema(*db) || !qv::integrations::seed_default_sources(*db)) db.reset();
    }
};

// First: a fresh database each iteration (made outside the timing).
template <class Scan>
void bench_first(benchmark::State& state, Scan scan, std::int64_t want) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<BenchDb>();
        state.ResumeTiming();
        if (!bench->db) return state.SkipWithError("no database");
        auto result = scan(*bench->db);
        if (!result) return state.SkipWithError(result.error().message().c_str());
        if (result->imported_count != want) return state.SkipWithError("imported another count");
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
}

// Again: one database, scanned once before the timing. The program scans every five minutes for
// as long as it runs, so what the resident set grew by over the iterations (after the heap's
// free memory went back) is counted too: a leak per scan shows as growth with the count.
template <class Scan>
void bench_again(benchmark::State& state, Scan scan) {
    BenchDb bench;
    if (!bench.db) return state.SkipWithError("no database");
    for (int warm = 0; warm < 3; ++warm)
        if (auto first = scan(*bench.db); !first) return state.SkipWithError(first.error().message().c_str());
    qv::relieve_heap();
    const auto before = qv::read_rss_kb().value_or(0);
    for (auto _ : state) {
        auto result = scan(*bench.db);
        if (!result) return state.SkipWithError(result.error().message().c_str());
        if (result->imported_count != 0) return state.SkipWithError("a scan again imported something");
    }
    qv::relieve_heap();
    const auto after = qv::read_rss_kb().value_or(0);
    state.counters["rss_growth_kb"] = static_cast<double>(after > before ? after - before : 0);
}

auto calendar_scan = [](qv::db::Database& db) { return qv::integrations::scan_macos_calendar_data(db); };
auto contacts_scan = [](qv::db::Database& db) { return qv::integrations::scan_macos_contacts_data(db); };

void BM_CalendarScanFirst(benchmark::State& state) { bench_first(state, calendar_scan, 500); }
BENCHMARK(BM_CalendarScanFirst)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CalendarScanAgain(benchmark::State& state) { bench_again(state, calendar_scan); }
BENCHMARK(BM_CalendarScanAgain)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_CalendarRead(benchmark::State& state) {
    for (auto _ : state) {
        const auto now = std::chrono::system_clock::now();
        auto read = qv::integrations::eds_desktop_data().calendar_events(now, now + 21 * 24h, {});
        if (!read) return state.SkipWithError(read.error().message().c_str());
        if (read->events.size() != 500) return state.SkipWithError("read another count of events");
    }
}
BENCHMARK(BM_CalendarRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// A calendar with 100 events repeating every minute, 10,000 times each (a million occurrences
// in the window), as invitations bring them: one scan on a fresh database, with what the
// resident set rose to above where it began (its peak) and what it kept. Target: flat, the
// peak a few MB whatever the count of occurrences, and imported what the limits allow.
void BM_CalendarScanMinutelyEvents(benchmark::State& state) {
    const auto start = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) + 5min;
    std::string ics;
    for (int i = 0; i < 100; ++i)
        ics += fmt::format("BEGIN:VEVENT\r\nUID:bench-minutely-{0}\r\nSUMMARY:Ping {0}\r\nDTSTART:{1}\r\n"
                           "DTEND:{2}\r\nRRULE:FREQ=MINUTELY;COUNT=10000\r\nEND:VEVENT\r\n",
                           i, qv::test::ics_utc(start + i * 1min), qv::test::ics_utc(start + i * 1min + 30s));
    auto uid = qv::test::add_eds_calendar({.name = "Pings"}, ics);
    if (!uid) return state.SkipWithError(uid.error().message().c_str());
    std::uint64_t peak_growth_kb = 0;
    std::int64_t imported = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<BenchDb>();
        qv::relieve_heap();
        const auto before = qv::read_rss_kb().value_or(0);
        qv::reset_peak_rss();
        state.ResumeTiming();
        if (!bench->db) return state.SkipWithError("no database");
        auto result = calendar_scan(*bench->db);
        if (!result) return state.SkipWithError(result.error().message().c_str());
        state.PauseTiming();
        const auto peak = qv::read_peak_rss_kb().value_or(0);
        peak_growth_kb = std::max(peak_growth_kb, peak > before ? peak - before : 0);
        imported = result->imported_count;
        bench.reset();
        state.ResumeTiming();
    }
    (void)qv::test::remove_eds_test_source(*uid);
    state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_growth_kb);
    state.counters["imported"] = static_cast<double>(imported);
}
BENCHMARK(BM_CalendarScanMinutelyEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ContactsScanFirst(benchmark::State& state) { bench_first(state, contacts_scan, kContacts); }
BENCHMARK(BM_ContactsScanFirst)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ContactsScanAgain(benchmark::State& state) { bench_again(state, contacts_scan); }
BENCHMARK(BM_ContactsScanAgain)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ContactsRead(benchmark::State& state) {
    for (auto _ : state) {
        auto contacts = qv::integrations::eds_desktop_data().contacts(qv::integrations::kMaxContacts);
        if (!contacts) return state.SkipWithError(contacts.error().message().c_str());
        if (contacts->size() != static_cast<std::size_t>(kContacts)) return state.SkipWithError("read another count");
    }
}
BENCHMARK(BM_ContactsRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (auto why = qv::test::eds_service_missing()) {
        std::fprintf(stderr, "bench_desktop_scans: skipped, %s\n", why->c_str());
        return 0;
    }
    qv::set_log_to_stderr(false);
    auto failed = [](const qv::Error& e) {
        std::fprintf(stderr, "bench_desktop_scans: %s\n", e.message().c_str());
        return 1;
    };
    if (auto cleared = qv::test::clear_eds_test_sources(); !cleared) return failed(cleared.error());
    if (auto made = qv::test::add_eds_calendar({.name = "Work"}, bench_calendar()); !made) return failed(made.error());
    if (auto made = qv::test::add_eds_address_book({.name = "Everyone"}, bench_contacts()); !made)
        return failed(made.error());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (auto cleared = qv::test::clear_eds_test_sources(); !cleared) return failed(cleared.error());
    return 0;
}
