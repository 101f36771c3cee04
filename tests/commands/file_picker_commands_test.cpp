// The document chooser and the clipboard's file list through the real bridge on a headless
// shell, with a chooser script standing in for the dialog.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_services.h"
#include "core/runtime.h"
#include "main/dispatcher.h"
#include "shell/shell.h"
#include "shell/shell_switches.h"
#include "support/bridge_client.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::commands {
namespace {

// The dispatcher refers to the runtime and the shell points at the dispatcher, so the members are
// declared in that order. SetUp opens the "main" window, whose token call needs, and installs the
// default services.
struct FilePickerCommandTest : ::testing::Test {
    test::TempDir dir{"file-picker"};
    test::ScopedHome home{dir.path()};
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(Runtime::Options{.task_threads = 1, .blocking_threads = 2});
    main::Dispatcher dispatcher{*runtime};
    std::unique_ptr<shell::Shell> shell;

    void SetUp() override {
        auto started =
            shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        ASSERT_TRUE(started) << started.error().describe();
        shell = std::move(*started);
        ASSERT_TRUE(shell->open_window({.label = "main", .title = "Qel"}));
        dispatcher.install(CommandServices());
    }
    // The runtime ends first, while the dispatcher and the shell that its tasks may use still
    // exist.
    void TearDown() override { runtime.reset(); }

    test::HttpReply call(const std::string& command) {
        auto main = shell->bridge().window_address("main");
        // The window's address carries its token after "#token=", which is 7 characters long. The
        // commands tested here take no arguments, hence the empty object.
        return test::BridgeClient(shell->bridge().port()).call(command, "{}", main->substr(main->find("#token=") + 7));
    }
    std::string chooser(const std::string& name, const std::string& body) {
        auto p = dir / name;
        // The stream is a temporary and closes at the end of the statement, so the script is
        // complete on disk before it is made executable and run.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p.string();
    }
};

TEST_F(FilePickerCommandTest, PickFileAnswersThePathNullOrTheError) {
    struct Case {
        const char* name;
        std::string chooser;
        int status;
        std::string body;
    };
    // Exit code 1 alone is a cancel and answers null; the same code with text on stderr is a
    // failure and carries that text. From the GLib line the process prefix, the time and the
    // trailing colon are removed, leaving "cannot open display". A chooser that cannot be started
    // has its own message. The chosen path loses the newline echo adds, and its quotes are escaped
    // as JSON.
    for (const auto& c : std::vector<Case>{
             {"chosen", chooser("chosen", "echo '/home/me/Q3 \"review\".pdf'"), 200, R"("/home/me/Q3 \"review\".pdf")"},
             {"cancelled", chooser("cancelled", "exit 1"), 200, "null"},
             {"failed", chooser("failed", "echo 'Gtk-WARNING: cannot open display' >&2; exit 1"), 500,
              "The file chooser could not open: Gtk-WARNING: cannot open display"},
             {"glib_warning", chooser("glib", "echo '(zenity:10929): Gtk-WARNING **: 13:28:28.940: cannot open display: ' >&2; exit 1"),
              500, "The file chooser could not open: cannot open display"},
             {"missing", (dir / "no-such-chooser").string(), 500,
              "Failed to open file dialog: No such file or directory"},
         }) {
        SCOPED_TRACE(c.name);
        // Holds for one pass of the loop, so each case runs with its own chooser.
        test::ScopedSwitches env(&shell::ShellSwitches::path_chooser, c.chooser);
        auto r = call("pick_file");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(FilePickerCommandTest, ClipboardWithoutAReaderIsAnError) {
    // No reader program can be found on this PATH. Failing to start one is an error, while the
    // reader in the next test runs and merely finds no file list.
    test::ScopedEnv path("PATH", "");
    auto r = call("clipboard_file_paths");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "clipboard read failed: No such file or directory");
}

TEST_F(FilePickerCommandTest, ClipboardWithoutAFileListIsEmpty) {
    // A reader that finds no file list on the clipboard exits non-zero.
    std::filesystem::create_directories(dir / "bin");
    auto reader = dir / "bin" / "xclip";
    std::ofstream(reader) << "#!/bin/sh\necho 'Error: target text/uri-list not available' >&2\nexit 1\n";
    ::chmod(reader.c_str(), 0755);
    // PATH holds nothing but the script's directory, so an xclip installed on the machine cannot
    // be picked instead. The script still runs, as it names /bin/sh in full and echo is built into
    // the shell.
    test::ScopedEnv path("PATH", (dir / "bin").c_str());
    // Without a Wayland display the X11 reader, xclip, is the one used.
    test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    auto r = call("clipboard_file_paths");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
}

}  // namespace
}  // namespace qv::commands
