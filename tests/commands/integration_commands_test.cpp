// The integrations panel's commands through the real bridge and dispatcher, on a real
// listener.db: the home, the switches and "Sync now", the due pass, background sync with a real
// autostart entry under the test's XDG_CONFIG_HOME, and the imports with chooser scripts
// (the shell's path_chooser switch) standing in for the desktop's dialogs.
#include "commands/integration_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "core/fs.h"
#include "db/state.h"
#include "integrations/store.h"
#include "integrations/sync_loop.h"
#include "shell/autostart.h"
#include "shell/shell_switches.h"
#include "support/scoped_switches.h"

namespace qv::commands {
namespace integration_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared in full with the answer to a switch-off, so a change of wording in the command shows up
// here.
constexpr const char* kDisabled = "Integration disabled. Existing local data was left in place.";
// Notes long enough for the review list, which holds back a note under twenty words.
constexpr const char* kPlanNote =
    "Ship on Friday: the beta goes to the two pilot customers first, and sales briefs them on the new pricing "
    "before the public announcement next week.";
// A second text, so that a test can put a new file beside an imported plan note and see one more
// proposal come of it.
constexpr const char* kRetroNote =
    "What went well: the demo ran without a hitch, the pilot customers asked for the export feature, and support "
    "closed every ticket from the launch within a day.";

// Gives each test its own config home, notes folder and autostart object, and a chooser that can
// be replaced while the test runs. The members' paths start from `dir` of the base class, which is
// built before them.
struct IntegrationCommands : test::CommandTest {
    // A member initializer runs before any SetUp body, so the variable is already in place when
    // the autostart object is made and its entry lands under the test's directory, not in the
    // user's own config.
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    // Empty until a test picks a chooser; an optional, because a test may end one override and
    // begin another.
    std::optional<test::ScopedSwitches<shell::ShellSwitches>> chooser;
    // The fixture owns the object and with_app() hands out only a raw pointer to it, so it has to
    // live as long as commands can still use it.
    std::unique_ptr<shell::Autostart> autostart;
    fs::path notes = dir / "notes";

    // The base comes first because with_app() dereferences `state` and `shell`. The autostart
    // object must exist before with_app() too, or the integration app would be given a null
    // pointer.
    void SetUp() override {
        CommandTest::SetUp();
        // The flag belongs to the process, not to the fixture: left at true by one test, it would
        // make the due pass of the next answer 0. It is therefore cleared here and again in
        // TearDown.
        integrations::SYNC_RUNNING = false;
        fs::create_directories(notes);
        auto made = shell::Autostart::install({"--background"});
        // The fatal check returns from SetUp before the failed result could be dereferenced on the
        // next line.
        ASSERT_TRUE(made) << made.error().message();
        autostart = std::make_unique<shell::Autostart>(std::move(*made));
        with_app(false);
    }
    void TearDown() override {
        CommandTest::TearDown();
        integrations::SYNC_RUNNING = false;
    }
    // Builds the service set afresh and installs it. SetUp starts with the visible launch mode; a
    // test calls this again with true to see the commands as a background start would.
    void with_app(bool background) {
        auto services = main::app_command_services(*state, *shell);
        services.keep(integration_app(*state, autostart.get(), background));
        dispatcher.install(services);
    }
    // The chooser answers with `path`, or runs `body` as its script.
    void choose(const fs::path& path) { choose_script("echo '" + path.string() + "'"); }
    // Writes `body` as an executable shell script and points the path_chooser switch at it. What
    // the script prints is the path picked, and exit code 1 with no output stands for a dialog the
    // user cancelled.
    void choose_script(const std::string& body) {
        const fs::path script = dir / "chooser";
        // The stream is a temporary, closed at the end of this statement. The script is thus
        // complete before it is run, and Linux refuses to execute a file that is still open for
        // writing.
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        ::chmod(script.c_str(), 0755);
        // The earlier override ends before the next begins, so two of them do not overlap on the
        // same switch.
        chooser.reset();
        chooser.emplace(&shell::ShellSwitches::path_chooser, script.string());
    }
    json call_args(const std::string& command, const json& args) { return call_json(command, args.dump()); }
    // The opposite of call_args(): a 200 is the failure here. The check is not fatal, so the reply
    // comes back either way and the caller can still compare its text.
    test::HttpReply fails(const std::string& command, const json& args = json::object()) {
        auto r = call(command, args.dump());
        EXPECT_NE(r.status, 200) << command << ": " << r.body;
        return r;
    }
    // First column of the first row. A failed query and an empty result both give -1, so a test
    // that expects a count of 0 cannot pass on a broken statement.
    std::int64_t number(const std::string& sql) {
        auto n = state->db.query_one(sql, {}, [](const db::Statement& row) { return row.int64(0); });
        return n && *n ? **n : -1;
    }
    std::string text(const std::string& sql) {
        auto t = state->db.query_one(sql, {}, [](const db::Statement& row) { return row.text(0); });
        return t && *t ? **t : "<none>";
    }
    // An unknown id gives a null value. Indexing that temporary yields null again, so a missing
    // source fails the caller's comparison instead of crashing the test.
    json source(const json& home, std::string_view id) {
        for (const auto& s : home["sources"])
            if (s["id"] == id) return s;
        return json();
    }
};

// The first call already lists the sources, with no import or switch before it.
TEST_F(IntegrationCommands, AFreshHomeHasSevenIdleSources) {
    auto home = call_json("get_integrations_home");
    ASSERT_EQ(home["sources"].size(), 7u);
    for (const auto& s : home["sources"]) {
        SCOPED_TRACE(s["id"].dump());
        EXPECT_EQ(s["item_count"], 0);
        EXPECT_EQ(s["imported_count"], 0);
        EXPECT_EQ(s["failure_count"], 0);
    }
    // An empty list, not null: the comparison tells the two apart.
    EXPECT_EQ(home["recent_runs"], json::array());
    EXPECT_EQ(home["pending_proposals"], 0);
    EXPECT_EQ(home["prep_candidates"], 0);
    EXPECT_EQ(home["people_count"], 0);
    EXPECT_TRUE(home["last_backup_path"].is_null());
    // The mode is "visible" because SetUp installed the services with `background` false.
    EXPECT_EQ(home["background_sync"], (json{{"enabled", false}, {"autostart_registered", false}, {"launch_mode", "visible"}}));
}

// Switching off does not look at whether the source exists: a known and an unknown id get the same
// answer, with an empty run id and zero counts.
TEST_F(IntegrationCommands, SwitchingOffAnswersTheDisabledResultAndAnnouncesIt) {
    for (const char* id : {"local_notes", "no_such_source"}) {
        SCOPED_TRACE(id);
        auto result = call_args("set_integration_enabled", {{"sourceId", id}, {"enabled", false}});
        // Comparing whole objects also catches a field that is added or dropped.
        EXPECT_EQ(result, (json{{"run_id", ""}, {"source_id", id}, {"imported_count", 0}, {"proposal_count", 0},
                                {"prep_count", 0}, {"failure_count", 0}, {"message", kDisabled}}));
        // back() takes the latest event, as the one from the first round may still be in the list.
        EXPECT_EQ(page_events("integrations:updated").back(), id);
    }
}

// The command answers with an error, yet the switch stays on: it is stored before the first sync
// is tried and is not rolled back. The failed sync sends no update event.
TEST_F(IntegrationCommands, SwitchingOnStaysOnWhenTheFirstSyncFails) {
    auto r = fails("set_integration_enabled", {{"sourceId", "ics_files"}, {"enabled", true}});
    EXPECT_EQ(r.body, "ICS files are a manual fallback; import a file from Settings.");
    EXPECT_EQ(source(call_json("get_integrations_home"), "ics_files")["enabled"], true);
    EXPECT_TRUE(page_events("integrations:updated").empty());
    // A failed "Sync now" defers nothing.
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_sources WHERE status = 'needs_attention'"), 0);
}

// Disconnecting is no error when there is nothing to disconnect; the id is passed on as it was
// given.
TEST_F(IntegrationCommands, DisconnectingAnUnknownSourceStillAnnouncesIt) {
    EXPECT_EQ(call("disconnect_integration", R"({"sourceId":"nothing"})").body, "null");
    EXPECT_EQ(page_events("integrations:updated"), std::vector<json>{"nothing"});
}

// The pick connects the folder and imports Plan.md. Retro.md is written only afterwards, so the
// due pass has exactly one new file to find.
TEST_F(IntegrationCommands, TheDuePassSyncsTheConnectedFolderUnlessOneRuns) {
    std::ofstream(notes / "Plan.md") << kPlanNote;
    choose(notes);
    call_json("pick_and_import_notes_folder");
    // With no next scan time the source is due now. Without this the result would depend on the
    // schedule that the first import left behind.
    ASSERT_TRUE(state->db.execute("UPDATE local_sources SET next_scan_after = NULL WHERE id = 'local_notes'"));
    std::ofstream(notes / "Retro.md") << kRetroNote;

    // Stands for a pass already under way. The command then answers 0 and leaves the folder alone,
    // so the same call can still do the work once the flag is down.
    integrations::SYNC_RUNNING = true;
    EXPECT_EQ(call("run_due_integration_sync").body, "0");
    integrations::SYNC_RUNNING = false;
    EXPECT_EQ(call("run_due_integration_sync").body, "1");
    // One proposal from the pick and one from the pass, 1 + 1 = 2. Plan.md, seen again unchanged,
    // adds none.
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 2);
    // One event in all, over the pick, the refused pass and the real one.
    EXPECT_EQ(page_events("notes-updated"), std::vector<json>{"integrations"});
}

TEST_F(IntegrationCommands, OnlyTheExactWordTrueTurnsBackgroundSyncOn) {
    for (const char* stored : {"TRUE", "1", "yes"}) {
        SCOPED_TRACE(stored);
        // Written straight to the profile, since the command takes a JSON boolean and gives no way
        // to store these words.
        ASSERT_TRUE(db::set_user_profile(state->db, "integrations.background_sync_enabled", stored));
        EXPECT_EQ(call_json("get_background_sync_status")["enabled"], false);
    }
    // The launch mode follows the flag the services were installed with, not the stored setting,
    // which still says "yes" and counts as off.
    with_app(true);
    EXPECT_EQ(call_json("get_background_sync_status")["launch_mode"], "background");
}

// Setting and desktop entry move together in both directions. The launch mode stays "visible"
// throughout, because it tells how the present process was started.
TEST_F(IntegrationCommands, BackgroundSyncRegistersLaunchAtSignIn) {
    auto on = call_args("set_background_sync_enabled", {{"enabled", true}});
    EXPECT_EQ(on, (json{{"enabled", true}, {"autostart_registered", true}, {"launch_mode", "visible"}}));
    const fs::path entry = dir / "config" / "autostart" / "com.quorvane.listener.desktop";
    ASSERT_TRUE(fs::exists(entry));
    // The argument given to install() in SetUp has to reach the entry, or a start at sign-in would
    // come up like an ordinary one.
    EXPECT_NE(read_file(entry)->find("--background"), std::string::npos);

    auto off = call_args("set_background_sync_enabled", {{"enabled", false}});
    EXPECT_EQ(off, (json{{"enabled", false}, {"autostart_registered", false}, {"launch_mode", "visible"}}));
    // Switching off deletes the entry; it is not merely marked as disabled.
    EXPECT_FALSE(fs::exists(entry));
}

// The setting is stored first and the entry written second, so a failure in between leaves the two
// apart: enabled is true, autostart_registered is false. The status must report both as they are.
TEST_F(IntegrationCommands, AnUnwritableAutostartFolderFailsAfterTheSwitchIsStored) {
    // A file where the folder should be: no entry can be written, whoever runs the test.
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "autostart") << "in the way";
    auto r = fails("set_background_sync_enabled", {{"enabled", true}});
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(call_json("get_background_sync_status"),
              (json{{"enabled", true}, {"autostart_registered", false}, {"launch_mode", "visible"}}));
}

// The five commands that open a chooser share one answer to a cancel, the export included. The
// cancel comes before an import run is recorded, so the run table stays empty.
TEST_F(IntegrationCommands, ACancelledChooserImportsNothing) {
    choose_script("exit 1");
    for (const char* command : {"pick_and_import_ics", "pick_and_import_notes_folder", "pick_and_import_notes_file",
                                "connect_notes_folder", "export_local_backup"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(fails(command).body, "No path selected");
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_import_runs"), 0);
    EXPECT_TRUE(page_events("integrations:updated").empty());
}

TEST_F(IntegrationCommands, AMissingCalendarFileFailsWithTheSystemText) {
    // The path goes to chosen() first and then, as the same string, to the command. The file
    // itself is not created.
    chosen({(dir / "gone.ics").string()});
    EXPECT_EQ(fails("import_ics_path", {{"path", (dir / "gone.ics").string()}}).body,
              "Failed to read .ics: No such file or directory");
}

// A calendar as Exchange writes it, through the command into the prep it makes: the quoted zone
// name with its colon, a line folded at a blank, the text escapes; a file that is no calendar
// is refused with that reason.
TEST_F(IntegrationCommands, AnExchangeCalendarBecomesAPrepWithItsTimesAndText) {
    const fs::path ics = dir / "exchange.ics";
    // Binary mode keeps the CRLF line ends and the raw UTF-8 bytes of the zone name as written.
    // The zone is defined in the file by its own VTIMEZONE block, with an offset of -03:00.
    std::ofstream(ics, std::ios::binary)
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:(UTC-03:00) Bras\xC3\xADlia\r\n"
           "BEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:-0300\r\nTZOFFSETTO:-0300\r\nEND:STANDARD\r\n"
           "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E008\r\n"
           "SUMMARY;LANGUAGE=pt-BR:Review with Fathom Creative\\, Inc.\r\n"
           "DTSTART;TZID=\"(UTC-03:00) Bras\xC3\xADlia\":20170511T133000\r\n"
           "DTEND;TZID=\"(UTC-03:00) Bras\xC3\xADlia\":20170511T143000\r\n"
           "LOCATION:Sala 2\\; Andar 3\r\n"
           "DESCRIPTION:Agenda: PhillyRising \r\n to review the numbers\\nthen lunch.\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
    chosen({ics.string()});
    auto result = call_args("import_ics_path", {{"path", ics.string()}});
    EXPECT_EQ(result["message"], "Imported 1 local calendar events.");
    // 13:30 at -03:00 is 16:30 UTC, and 14:30 is 17:30. The escapes `\,` `\;` and `\n` become a
    // comma, a semicolon and a line break. Unfolding drops the CRLF and the one blank after it, so
    // the blank before the fold remains and "PhillyRising to" keeps a single space.
    EXPECT_EQ(text("SELECT title || ' | ' || scheduled_start_at || ' | ' || scheduled_end_at || ' | ' || "
                   "meeting_location || ' | ' || goal FROM meeting_prep"),
              "Review with Fathom Creative, Inc. | 2017-05-11T16:30:00Z | 2017-05-11T17:30:00Z | Sala 2; Andar 3 | "
              "Agenda: PhillyRising to review the numbers\nthen lunch.");

    // The name ends in .ics but the content is a PDF header: what decides is the content, not the
    // extension.
    const fs::path pdf = dir / "renamed.ics";
    std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< >>\nendobj\n";
    chosen({pdf.string()});
    EXPECT_EQ(fails("import_ics_path", {{"path", pdf.string()}}).body,
              "Failed to read .ics: not a calendar file (no BEGIN:VCALENDAR line)");
    // A refused file still leaves a run behind. Both runs of this test may start at the same
    // recorded time, so rowid breaks the tie in favour of the later one.
    EXPECT_EQ(text("SELECT status FROM local_import_runs ORDER BY started_at DESC, rowid DESC LIMIT 1"), "failed");
}

// Notes as people have them, through the command into the proposals it files.
TEST_F(IntegrationCommands, NotesKeepTheirTextWhateverTheirKind) {
    // In Markdown the angle brackets are text: `<=`, the bracketed link and the include line must
    // not be taken for tags and stripped.
    std::ofstream(notes / "README.md") << "Builds on Ubuntu <= 16.04; docs at <https://example.com/docs>. " << kPlanNote
                                       << "\n```\n#include <espeak-ng/speak_lib.h>\n```\n";
    // From HTML only the visible paragraph may remain; the contents of style and script must not
    // end up in the note.
    std::ofstream(notes / "Manual.html") << "<html><head><style>p{color:red}</style><script>track()</script></head>"
                                            "<body><p>"
                                         << kRetroNote << "</p></body></html>";
    // A lone 0xE7 byte is "ç" in Latin-1 but not valid UTF-8. The proposal has to hold it as the
    // two bytes C3 A7.
    std::ofstream(notes / "Latin.txt", std::ios::binary) << "Fran\xE7ois: " << kPlanNote;
    chosen({notes.string()});
    auto result = call_args("import_notes_path", {{"path", notes.string()}});
    EXPECT_EQ(result["proposal_count"], 3) << result;
    // The title is "Import " and the file name without its extension. The line break at the end of
    // the file is gone from the preview, while those inside it are kept.
    EXPECT_EQ(text("SELECT after_preview FROM note_proposals WHERE title = 'Import README'"),
              std::string("Builds on Ubuntu <= 16.04; docs at <https://example.com/docs>. ") + kPlanNote +
                  "\n```\n#include <espeak-ng/speak_lib.h>\n```");
    EXPECT_EQ(text("SELECT after_preview FROM note_proposals WHERE title = 'Import Manual'"), kRetroNote);
    EXPECT_EQ(text("SELECT after_preview FROM note_proposals WHERE title = 'Import Latin'"),
              std::string("Fran\xC3\xA7ois: ") + kPlanNote);
}

// Files that once held an import for ever (no writer comes to a FIFO) are refused at once, all
// nine of them, while the file pool holds only some at a time.
TEST_F(IntegrationCommands, NineFifosAreEachRefusedAtOnce) {
    std::vector<std::jthread> imports;
    // Sized before any thread starts: each thread writes only its own element and the vector does
    // not grow, so no lock is needed.
    std::vector<test::HttpReply> replies(9);
    for (int i = 0; i < 9; ++i) {
        const fs::path fifo = dir / fmt::format("stuck-{}.ics", i);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        chosen({fifo.string()});
        // `i` and `fifo` are copied, because both change or end with this round of the loop while
        // the thread may still be running.
        imports.emplace_back([&, i, fifo] { replies[static_cast<std::size_t>(i)] = call("import_ics_path", json{{"path", fifo.string()}}.dump()); });
    }
    // Destroying a jthread joins it, so every reply is in place before the loop below reads them.
    imports.clear();
    for (const auto& reply : replies) EXPECT_EQ(reply.body, "Failed to read .ics: not a regular file");
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_import_runs WHERE status = 'failed'"), 9);
}

// However many imports a file holds up, every other command keeps its threads: nine imports held
// in their bodies here, and the session list answers while all nine still wait.
TEST_F(IntegrationCommands, NineStuckImportsLeaveTheOtherCommandsTheirThreads) {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    // Replaces the command's body by one that counts its entry and then waits, so each import that
    // gets a thread keeps it until the test lets go.
    ASSERT_TRUE(dispatcher.set_body("import_ics_path", [&](const Args&) -> Result<Json> {
        std::unique_lock lock(m);
        ++entered;
        cv.notify_all();
        // The predicate covers wakeups without cause, and lets an import that gets its thread only
        // after the release pass straight through.
        cv.wait(lock, [&] { return release; });
        return Json::object();
    }));
    std::atomic<int> answered{0};
    std::vector<std::jthread> imports;
    for (int i = 0; i < 9; ++i)
        imports.emplace_back([&] {
            call("import_ics_path", R"({"path":"/stuck.ics"})");
            ++answered;
        });
    // Taken from the runtime's defaults, so the test follows a change in the pool's size. Only
    // this many of the nine can be inside the body at once.
    const int file_threads = Runtime::Options{}.file_threads;
    {
        // The file pool's threads are all held before the list is asked for.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == file_threads; }));
    }
    // Asked on another thread, so that a blocked command shows as a timeout and not as a hanging
    // test.
    auto sessions = std::async(std::launch::async, [&] { return call("get_sessions"); });
    const bool answers = sessions.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard lock(m);
        // Not fatal on purpose: returning here would skip the release, and the held imports would
        // keep their jthreads from being joined.
        EXPECT_TRUE(answers) << "get_sessions waited behind the imports";
        EXPECT_EQ(answered.load(), 0) << "the nine were still held when it answered";
        EXPECT_EQ(entered, file_threads) << "the others waited for the file pool, not for the blocking pool";
        release = true;
    }
    cv.notify_all();
    // Joins all nine. Those that were still queued run now, find `release` set and return, so the
    // count below reaches 9.
    imports.clear();
    EXPECT_EQ(answered.load(), 9);
    ASSERT_TRUE(answers);
    EXPECT_EQ(sessions.get().body, "[]");
}

// A picker's dialog waits on the user as long as they like: open ones must not hold the
// threads the imports run on.
TEST_F(IntegrationCommands, OpenDialogsLeaveTheImportsTheirThreads) {
    const fs::path opened = dir / "opened";
    fs::create_directories(opened);
    const fs::path release = dir / "release";
    // Each script leaves a file named after its process id, which makes the files in `opened` a
    // count of open dialogs. `$$` stands outside the quotes so that the shell expands it. The
    // scripts run until the release file appears and then exit as cancelled, so they import
    // nothing.
    choose_script(fmt::format("touch '{}/'$$\nwhile [ ! -e '{}' ]; do sleep 0.05; done\nexit 1", opened.string(),
                              release.string()));
    std::vector<std::jthread> dialogs;
    for (const char* command :
         {"pick_and_import_ics", "pick_and_import_ics", "pick_and_import_notes_file", "pick_and_import_notes_folder"})
        dialogs.emplace_back([this, command] { call(command, "{}"); });
    // With the error code given, a folder that cannot be read counts as empty and does not throw.
    const auto count_open = [&] {
        std::error_code ec;
        return std::distance(fs::directory_iterator(opened, ec), fs::directory_iterator());
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_open() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_open(), 4) << "the dialogs did not all open";

    const fs::path ics = dir / "one.ics";
    std::ofstream(ics, std::ios::binary) << "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:one\r\nSUMMARY:Planning\r\n"
                                            "DTSTART:20270105T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    chosen({ics.string()});
    auto import = std::async(std::launch::async, [&] { return call("import_ics_path", json{{"path", ics}}.dump()); });
    const bool answered = import.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The release file comes before the fatal check below: the dialogs must be able to end, and
    // their threads to be joined, even when the import was blocked.
    std::ofstream(release) << "";
    dialogs.clear();
    ASSERT_TRUE(answered) << "the import waited behind the open dialogs";
    EXPECT_EQ(json::parse(import.get().body)["message"], "Imported 1 local calendar events.");
}

// Both commands open the same chooser and import what is new in the folder, but only
// connect_notes_folder tells the page about the source.
TEST_F(IntegrationCommands, OnlyConnectingAnnouncesTheChosenFolder) {
    std::ofstream(notes / "Plan.md") << kPlanNote;
    choose(notes);
    auto picked = call_json("pick_and_import_notes_folder");
    EXPECT_EQ(picked["message"], "Imported 1 local note file and created 1 proposal.");
    EXPECT_TRUE(page_events("integrations:updated").empty());

    std::ofstream(notes / "Retro.md") << kRetroNote;
    auto connected = call_json("connect_notes_folder");
    // Plan.md is known from the pick, so only Retro.md counts here; the home then shows 2 pending
    // proposals.
    EXPECT_EQ(connected["imported_count"], 1);
    EXPECT_EQ(page_events("integrations:updated"), std::vector<json>{"local_notes"});
    auto home = call_json("get_integrations_home");
    EXPECT_EQ(source(home, "local_notes")["metadata"]["path"], notes.string());
    EXPECT_EQ(home["pending_proposals"], 2);
}

TEST_F(IntegrationCommands, SyncNowImportsOnlyTheNewFileAndAnnouncesIt) {
    call_json("get_integrations_home");   // seeds the sources
    std::ofstream(notes / "Plan.md") << kPlanNote;
    // A one-off import connects nothing.
    chosen({notes.string()});
    auto imported = call_args("import_notes_path", {{"path", notes.string()}});
    EXPECT_EQ(imported["proposal_count"], 1);
    // The import by path above left no folder with the source, so there is nothing for "Sync now"
    // to read.
    auto none = fails("sync_integration_now", {{"sourceId", "local_notes"}});
    EXPECT_EQ(none.body, "Choose a notes folder before enabling automatic notes sync.");

    choose(notes);
    call_json("pick_and_import_notes_folder");
    std::ofstream(notes / "Retro.md") << kRetroNote;
    auto synced = call_args("sync_integration_now", {{"sourceId", "local_notes"}});
    EXPECT_EQ(synced["imported_count"], 1);
    // The only such event of the test: the import by path, the failed sync and the pick have sent
    // none.
    EXPECT_EQ(page_events("integrations:updated"), std::vector<json>{"local_notes"});
}

TEST_F(IntegrationCommands, TheDesktopScansSayWhatIsMissing) {
    // Points at a socket that does not exist, so the result is the same on a developer's desktop
    // with a running session bus.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
    const std::string missing = "Evolution Data Server is not running on this desktop: there is no session bus";
    EXPECT_EQ(fails("scan_macos_calendar").body, missing);
    EXPECT_EQ(fails("scan_macos_contacts").body, missing);
}

TEST_F(IntegrationCommands, TheBackupIsWrittenToTheChosenFolderAndShownOnTheHome) {
    fs::create_directories(dir / "backups");
    choose(dir / "backups");
    auto result = call_json("export_local_backup");
    EXPECT_EQ(result["imported_count"], 1);
    auto home = call_json("get_integrations_home");
    // The command picks the file's name, so the expected text is built from the path the home
    // reports; message and home must agree.
    EXPECT_EQ(result["message"], "Backup written to " + home["last_backup_path"].get<std::string>());
}

}  // namespace integration_commands_test
}  // namespace qv::commands
