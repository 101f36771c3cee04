// The real program, headless, on an Evolution Data Server of the test's own whose calendar
// factory is kept busy opening a calendar (a zone that changes every second): a SIGTERM during
// the desktop calendar scan ends the program at once, not when EDS or the read's limit lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "main/running_program.h"
#include "support/eds_fixture.h"
#include "support/private_eds.h"
#include "support/service_check.h"

namespace qv::main {
namespace eds_program_test {

namespace fs = std::filesystem;

std::string eds_sqlite(const fs::path& db, const std::string& sql) {
    auto run = run_process({.argv = {"sqlite3", "-cmd", ".timeout 10000", db.string(), sql}});
    return run ? run->out : "<sqlite3 failed: " + run.error().message() + ">";
}

TEST(EdsProgram, ASigtermDuringACalendarScanEndsTheProgramAtOnce) {
    test::PrivateEds eds;
    QV_NEEDS_SERVICE(eds.error().empty() ? std::nullopt : std::optional<std::string>(eds.error()));
    auto made = test::add_eds_calendar_file(
        {.name = "Zone cal"},
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Every/Second\r\nBEGIN:STANDARD\r\n"
        "DTSTART:19700101T000000\r\nRRULE:FREQ=SECONDLY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
        "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:zone-1\r\nSUMMARY:Zoned review\r\n"
        "DTSTART;TZID=Every/Second:20300101T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(made) << made.error().message();

    test::TempDir dir("program-eds");
    RunningProgram program(dir.path(), {.env = eds.environment()});
    const fs::path db = program.app_dir / "listener.db";
    // Far beyond the test: only the quit can end this read.
    eds_sqlite(db, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('calendar_scan_timeout_s', '3600')");
    auto scan = std::async(std::launch::async, [&] { return call(program, "scan_macos_calendar", "{}"); });
    ASSERT_TRUE(test::wait_until(
        [&] { return eds_sqlite(db, "SELECT status FROM local_sources WHERE id = 'macos_calendar'") == "scanning\n"; },
        test::kStartUpLimit));

    const auto asked = std::chrono::steady_clock::now();
    auto status = program.terminate(test::kShutDownLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(status) << "still running " << test::kShutDownLimit.count() << " s after SIGTERM";
    EXPECT_TRUE(status->success());
    RecordProperty("quit_ms", static_cast<int>(took.count()));
    std::fprintf(stderr, "the program ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
    scan.wait();
    // The next start closes the run the quit left.
    EXPECT_EQ(eds_sqlite(db, "SELECT status FROM local_import_runs WHERE source_id = 'macos_calendar'"), "running\n");
}

}  // namespace eds_program_test
}  // namespace qv::main
