/*
 * Runs the file chooser and the clipboard reader against real child processes and checks how their
 * answers become paths or errors. A shell script in a temporary folder plays the chooser: a switch
 * points to it, choose_path reports the raw outcome, and pick_file turns that into a path, no path
 * or a message. The parser for lists of file URIs is tested on plain text, and the clipboard test
 * puts such a list on a private X server with xclip. Switches and environment variables are state
 * of the whole process, so they have to be set before the call under test.
 */
#include "shell/path_chooser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "core/process.h"
#include "shell/shell_switches.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

struct ChooserTest : ::testing::Test {
    test::TempDir dir{"shell-chooser"};
    // The stream is a temporary, so the file is written and closed at the end of that statement.
    // That order matters: Linux refuses to execute a file that is still open for writing. A second
    // call in one test replaces the first script.
    std::filesystem::path script(const std::string& body) {
        auto p = dir / "chooser";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

struct ChooserCase {
    const char* name;
    std::string body;
    PathChoice::Outcome outcome;
    // Holds the expected error when the outcome is Failed and the expected path otherwise.
    std::string path_or_error;
    // The picked path, or (when it starts with "!") pick_file's error after the "!".
    std::optional<std::string> picked;
};

// GoogleTest finds this by overload and prints the case's name; without it a failure would show
// the struct as raw bytes.
void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the existing fixture, so ChooserTest can still serve plain TEST_F tests.
class Chooser : public ChooserTest, public ::testing::WithParamInterface<ChooserCase> {};

TEST_P(Chooser, AnswersByExitStatus) {
    const auto& c = GetParam();
    // The script records its arguments here, each followed by "|", before it runs the case's body.
    // printf repeats its format for each argument, so the separators also show where one argument
    // ends.
    auto args = dir / "args";
    test::ScopedSwitches chooser(&ShellSwitches::path_chooser,
                                 script(fmt::format("printf '%s|' \"$@\" > {}\n{}", args.string(), c.body)).string());
    auto choice = choose_path({"--file-selection", "--title=Select a document"});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->outcome, c.outcome);
    EXPECT_EQ(c.outcome == PathChoice::Outcome::Failed ? choice->error : choice->path, c.path_or_error);

    auto picked = pick_file();
    // A cancelled choice and an empty answer are successes without a path, so both expect nullopt
    // in the other branch; only the "!" cases expect an error.
    if (c.picked && c.picked->starts_with("!")) {
        ASSERT_FALSE(picked);
        EXPECT_EQ(picked.error().message(), c.picked->substr(1));
    } else {
        ASSERT_TRUE(picked) << picked.error().message();
        EXPECT_EQ(*picked, c.picked);
    }
    // The script's ">" empties the file on each run, so this shows the arguments of the second
    // run, the one pick_file started. It must pass the same two as the direct call above.
    EXPECT_EQ(read_file(args).value(), "--file-selection|--title=Select a document|");
}

INSTANTIATE_TEST_SUITE_P(
    Shell, Chooser,
    ::testing::Values(
        ChooserCase{"chosen", "echo '/home/me/Q3 review.pdf'", PathChoice::Outcome::Chosen, "/home/me/Q3 review.pdf",
                    "/home/me/Q3 review.pdf"},
        ChooserCase{"chosen_nothing", "echo", PathChoice::Outcome::Chosen, "", std::nullopt},
        ChooserCase{"cancelled", "exit 1", PathChoice::Outcome::Cancelled, "", std::nullopt},
        // A chooser that fails is no cancel: the page must hear why (no display when headless).
        ChooserCase{"exit_one_with_a_message", "echo ' cannot open display ' >&2; echo 'more' >&2; exit 1",
                    PathChoice::Outcome::Failed, "cannot open display \nmore",
                    "!The file chooser could not open: cannot open display"},
        ChooserCase{"other_exit", "exit 5", PathChoice::Outcome::Failed, "",
                    "!The file chooser could not open: it gave no reason"},
        ChooserCase{"killed", "kill -9 $$", PathChoice::Outcome::Failed, "",
                    "!The file chooser could not open: it gave no reason"}),
    [](const auto& info) { return std::string(info.param.name); });

// No process ever runs here, so there is no exit status to judge. The failure to start has its own
// message, apart from the one for a chooser that ran and failed.
TEST_F(ChooserTest, AChooserThatCannotStartIsAnError) {
    test::ScopedSwitches chooser(&ShellSwitches::path_chooser, (dir / "missing-chooser").string());
    auto picked = pick_file();
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error().message(), "Failed to open file dialog: No such file or directory");
}

TEST(FileUriPaths, LocalFileUrisDecoded) {
    // Three of the nine lines survive, in their order. The scheme may be in capitals, "localhost"
    // counts as this machine, "%2F" decodes to a slash and blanks around a line are dropped. The
    // comment, the other host, the other scheme, the bad escape "%zz", the zero byte and the
    // cut-off "%2" are each skipped without spoiling the rest.
    EXPECT_EQ(file_uri_paths("# copied\r\nfile:///home/me/Q3%20review.pdf\r\n"
                             "FILE://localhost/tmp/a%2Fb\r\n"
                             "file://otherhost/share/x.txt\n"
                             "https://example.invalid/x.pdf\n"
                             "file:///bad%zzescape\n"
                             "file:///nul%00byte\n"
                             "file:///cut%2\n"
                             "  file:///spaced  \n"),
              (std::vector<std::string>{"/home/me/Q3 review.pdf", "/tmp/a/b", "/spaced"}));
    EXPECT_EQ(file_uri_paths(""), std::vector<std::string>{});
}

// A virtual X server of its own for the clipboard; stopped with the test.
struct XServer {
    // Stays empty when Xvfb is missing or cannot start; the destructor then has nothing to stop.
    std::optional<Process> proc;
    std::string display;
    XServer() {
        if (!find_program("Xvfb")) return;
        SpawnOptions o;
        // With "-displayfd 1" the server picks a free display number itself and writes it to its
        // standard output, so parallel runs do not fight over a fixed one.
        o.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
        o.stderr_mode = Stdio::Null;
        auto p = Process::spawn(o);
        if (!p) return;
        proc.emplace(std::move(*p));
        // The display number arrives once the server is ready; end of file means it gave up.
        char c;
        while (::read(proc->stdout_fd(), &c, 1) == 1 && c != '\n') display += c;
        // The output "99\n" becomes ":99". An empty string stays empty, which is how the test
        // knows that there is no server.
        if (!display.empty()) display = ":" + display;
    }
    ~XServer() {
        if (proc) proc->kill_and_wait(std::chrono::seconds(5));
    }
};

TEST(Clipboard, FilesCopiedUnderX11) {
    if (!find_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    // Declared before the scoped variables, so it is destroyed after them and the server outlives
    // the settings that point to it.
    XServer x;
    if (x.display.empty()) GTEST_SKIP() << "no virtual X server (Xvfb) could start";
    test::TempDir dir{"shell-clipboard"};
    test::ScopedEnv display("DISPLAY", x.display.c_str());
    test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);

    // Nothing on the clipboard yet: no list, no error.
    auto empty = clipboard_file_paths();
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, std::vector<std::string>{});

    auto plain = dir / "plan.txt";
    auto spaced = dir / "Q3 review.pdf";
    std::ofstream(plain) << "x";
    std::ofstream(spaced) << "x";
    std::filesystem::create_directories(dir / "folder");
    // Four entries of which two must come back: the folder and the missing file are left out, and
    // "%20" has to match the file with a blank in its name.
    auto list = fmt::format("file://{}\r\nfile://{}/folder\r\nfile://{}/missing.txt\r\nfile://{}/Q3%20review.pdf\r\n",
                            plain.string(), dir.path().string(), dir.path().string(), dir.path().string());
    SpawnOptions copy;
    copy.argv = {"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"};
    copy.stdin_mode = Stdio::Pipe;
    // The copy that xclip leaves in the background inherits these streams. A pipe would stay open
    // as long as that copy lives, and a reader waiting for its end would wait too.
    copy.stdout_mode = Stdio::Null;
    copy.stderr_mode = Stdio::Null;
    auto copied = run_process(copy, list, test::kStartUpLimit);
    ASSERT_TRUE(copied && copied->status.success());

    // xclip's parent exits before its background copy owns the selection: wait for the owner.
    Result<std::vector<std::string>> paths;
    // An error ends the wait as well, so the assertion below reports it at once instead of after
    // the time limit.
    ASSERT_TRUE(test::wait_until([&] {
        paths = clipboard_file_paths();
        return !paths || !paths->empty();
    }, test::kStartUpLimit));
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(*paths, (std::vector<std::string>{plain.string(), spaced.string()}));
}

TEST(Clipboard, AReaderThatCannotStartIsAnError) {
    // With an empty PATH no reader program can be found. Both the Wayland setting and the empty
    // one must report that as an error, not as an empty clipboard.
    test::ScopedEnv path("PATH", "");
    for (const char* wayland : {"wayland-0", ""}) {
        SCOPED_TRACE(wayland);
        test::ScopedEnv w("WAYLAND_DISPLAY", wayland);
        auto paths = clipboard_file_paths();
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error().message(), "clipboard read failed: No such file or directory");
    }
}

}  // namespace
}  // namespace qv::shell
