// The bridge over real loopback HTTP, driven through a headless Shell as the program runs it.
#include "shell/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "core/fs.h"
#include "shell/shell_switches.h"
#include "support/bridge_client.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

using ::testing::HasSubstr;

// Answers every call with the calling window's label, and records what reached it.
class RecordingIpc : public IpcHandler {
public:
    // Returning false hands the call back to the bridge, which then answers that the command was
    // not found. Such a call is neither recorded nor replied to.
    bool dispatch(IpcCall call, IpcReply reply) override {
        if (call.command == "unknown_here") return false;
        {
            // The lock covers the recording only and is released before the reply, so sending an
            // answer never holds up a test that is counting calls.
            std::lock_guard lock(m);
            calls.push_back(call);
        }
        // The label goes out as a JSON string, which is why the tests expect it with its quotes.
        reply("\"" + call.window + "\"");
        return true;
    }
    // The test blocks in its HTTP client while a call is handled on another thread, so reading the
    // list takes the same lock as writing it.
    std::size_t count() {
        std::lock_guard lock(m);
        return calls.size();
    }
    std::mutex m;
    std::vector<IpcCall> calls;
};

// The shell is declared after the handler and the lists its callbacks write to. Members are
// destroyed in reverse order, so it goes before anything it still points at.
struct BridgeTest : ::testing::Test {
    RecordingIpc ipc;
    // Guards both lists below: the printed lines and the addresses handed to the desktop.
    std::mutex lines_m;
    std::vector<std::string> lines;
    std::vector<std::string> opened;
    std::unique_ptr<Shell> shell;
    std::uint16_t port = 0;

    void SetUp() override {
        auto started = Shell::start({.headless = true,
                                     .ipc = &ipc,
                                     .print_line =
                                         [this](const std::string& l) {
                                             std::lock_guard lock(lines_m);
                                             lines.push_back(l);
                                         },
                                     .open_external =
                                         [this](const std::string& a) -> Status {
                                             std::lock_guard lock(lines_m);
                                             // Records the address instead of opening it, so a
                                             // test run starts no browser or mail program. The
                                             // empty status reports success.
                                             opened.push_back(a);
                                             return {};
                                         }});
        ASSERT_TRUE(started) << started.error().describe();
        shell = std::move(*started);
        port = shell->bridge().port();
        // Every test of this fixture starts with two open windows, each with its own token, so
        // that calls from one can be told apart from calls from the other.
        ASSERT_TRUE(shell->open_window(app_config().main_window));
        ASSERT_TRUE(shell->open_window({.label = "floating-transcript", .title = "Transcript", .path = "/?view=floating"}));
    }
    // Takes the token out of the window's current address, so the label must be that of an open
    // window. After a window is reopened this gives the new token.
    std::string token(const std::string& label) { return test::token_of(*shell->bridge().window_address(label)); }
    std::string origin() { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(BridgeTest, PrintsEachWindowsAddressLine) {
    ASSERT_EQ(lines.size(), 2u);
    // The token stands in the fragment, which a browser keeps to itself and does not send with the
    // page request. For a window with a query, as in the second line, the fragment comes after it.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Main window: http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64})")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(Window floating-transcript: http://127\.0\.0\.1:\d+/\?view=floating#token=[0-9a-f]{64})")))
        << lines[1];
    EXPECT_NE(token("main"), token("floating-transcript"));
}

// Both calls are the same apart from the token, so the label in the answer can only come from it.
// A page does not name its own window.
TEST_F(BridgeTest, TheTokenDecidesTheCallingWindow) {
    test::BridgeClient client(port);
    auto r = client.call("get_sessions", "{}", token("floating-transcript"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"floating-transcript\"");
    EXPECT_EQ(client.call("get_sessions", "{}", token("main")).body, "\"main\"");
}

// with_token says whether the main window's valid token goes along. The headers are added on top,
// so a case can change exactly one thing about an otherwise good call.
struct RefusedCase {
    const char* name;
    bool with_token;
    std::map<std::string, std::string> headers;
    int status;
    const char* body;
};

class BridgeRefuses : public BridgeTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BridgeRefuses, BeforeAnythingRuns) {
    const auto& c = GetParam();
    test::BridgeClient client(port);
    // The empty string stands for sending no token, which leaves the wrong_token case free to
    // bring its own in a header.
    auto r = client.call("get_sessions", "{}", c.with_token ? token("main") : std::string(), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The status alone would not show when the call was refused. An empty record shows that the
    // handler never saw it.
    EXPECT_EQ(ipc.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, BridgeRefuses,
    ::testing::Values(
        RefusedCase{"no_token", false, {}, 401, "Missing or invalid window token"},
        RefusedCase{"wrong_token", false, {{"X-Qel-Token", std::string(64, 'a')}}, 401,
                    "Missing or invalid window token"},
        RefusedCase{"foreign_origin", true, {{"Origin", "http://evil.example"}}, 403, "Forbidden origin"},
        RefusedCase{"other_port_origin", true, {{"Origin", "http://127.0.0.1:1"}}, 403, "Forbidden origin"},
        RefusedCase{"rebound_host", true, {{"Host", "evil.example"}}, 403, "Forbidden host"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refused origins: with the bridge's own address and port in the header,
// the call goes through.
TEST_F(BridgeTest, SameOriginPageIsAccepted) {
    test::BridgeClient client(port);
    auto r = client.call("get_sessions", "{}", token("main"), {{"Origin", origin()}});
    EXPECT_EQ(r.status, 200);
}

// Page files go out in their stored brotli stream when the client takes br (the client here
// decodes it), plain otherwise; command results are never compressed.
TEST_F(BridgeTest, PageFilesUseTheStoredBrotliStreamAndCommandsGoOutPlain) {
    std::string script;
    // Takes a script from the table itself, so the test does not depend on a file name.
    for (auto key : asset_keys())
        if (key.ends_with(".js")) script = std::string(key);
    ASSERT_FALSE(script.empty());
    auto want = read_asset(*find_asset(script));
    ASSERT_TRUE(want);
    test::BridgeClient client(port);
    auto br = client.get(script, {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(br.status, 200);
    EXPECT_EQ(br.header("Content-Encoding"), "br");
    // The client has already decoded the stream, so both ways of asking must end in the same text.
    // Only the header tells which form was sent.
    EXPECT_EQ(br.body, *want);
    auto plain = client.get(script, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(plain.body, *want);
    // The outcome must depend on Accept-Encoding alone. A client that sets the internal header
    // itself, while accepting only identity, still gets the plain file.
    auto forged = client.get(script, {{"X-Qel-Internal-Accepts-Br", "1"}, {"Accept-Encoding", "identity"}});
    EXPECT_EQ(forged.header("Content-Encoding"), "");
    // The client offers br here as well, so the missing encoding is the bridge's choice and not
    // the client's.
    auto call = client.call("get_sessions", "{}", token("main"), {{"Accept-Encoding", "br, gzip"}});
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.header("Content-Encoding"), "");
}

// The token is valid and the handler is asked, but it returns false. The bridge turns that into a
// 404 which names the command.
TEST_F(BridgeTest, UnknownCommandIsRefusedByTheBridge) {
    test::BridgeClient client(port);
    auto r = client.call("unknown_here", "{}", token("main"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Command unknown_here not found");
}

// Opening a label that is already open gives it a new token, and the old one stops at once. A page
// still holding the old address is shut out, while the window goes on under the new one.
TEST_F(BridgeTest, ReopeningAWindowRevokesItsOldToken) {
    const auto old = token("main");
    ASSERT_TRUE(shell->open_window(app_config().main_window));
    test::BridgeClient client(port);
    EXPECT_EQ(client.call("get_sessions", "{}", old).status, 401);
    EXPECT_EQ(client.call("get_sessions", "{}", token("main")).status, 200);
}

TEST_F(BridgeTest, EventsReachEveryWindowAndEmitToReachesOne) {
    test::EventReader main_events(port, token("main"));
    test::EventReader floating_events(port, token("floating-transcript"));
    // Connecting and being registered are two steps. Without this wait the events could be emitted
    // before the bridge has a stream to write them to.
    ASSERT_TRUE(test::wait_until([&] {
        return shell->bridge().stream_count("main") == 1 && shell->bridge().stream_count("floating-transcript") == 1;
    }));
    // The payload is JSON text that is placed in the message as it is, while the event name is
    // passed as a plain string.
    shell->bridge().emit("transcript:provisional", R"({"text":"hi"})");
    shell->bridge().emit_to("main", "capture:broken", "null");
    // Each message is one data line closed by an empty line, which is how an event stream marks
    // the end of an event.
    const std::string all = "data: {\"event\":\"transcript:provisional\",\"payload\":{\"text\":\"hi\"}}\n\n";
    const std::string only_main = "data: {\"event\":\"capture:broken\",\"payload\":null}\n\n";
    // Waits for the last message due on each stream. For the main window that is the second one,
    // so the first must already be there when it is checked below.
    ASSERT_TRUE(test::wait_until([&] {
        return main_events.text().find(only_main) != std::string::npos &&
               floating_events.text().find(all) != std::string::npos;
    })) << main_events.text() << "|" << floating_events.text();
    EXPECT_THAT(main_events.text(), HasSubstr(all));
    EXPECT_EQ(floating_events.text().find("capture:broken"), std::string::npos);
}

// The two refusals differ: 401 when there is no token or an unknown one, 403 when the token is
// good but its window may not listen. The token is in the query because a browser's EventSource
// cannot set request headers.
TEST_F(BridgeTest, EventStreamNeedsATokenAndAListeningLabel) {
    test::BridgeClient client(port);
    EXPECT_EQ(client.get("/events").status, 401);
    EXPECT_EQ(client.get("/events?token=" + std::string(64, '0')).status, 401);
    // The settings window is open and its token valid, so only the missing permission is left as a
    // reason to refuse.
    ASSERT_TRUE(shell->open_window({.label = "settings", .title = "Settings"}));
    auto r = client.get("/events?token=" + token("settings"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Command plugin:event|listen not allowed by ACL");
}

// window is the label whose token makes the call, and body is the exact answer, which for a
// success is JSON.
struct ShellCallCase {
    const char* name;
    const char* window;
    const char* command;
    const char* args;
    int status;
    const char* body;
};

class ShellCommands : public BridgeTest, public ::testing::WithParamInterface<ShellCallCase> {};

TEST_P(ShellCommands, AreCheckedAgainstThePermissionTable) {
    const auto& c = GetParam();
    // The table also calls from these two labels, which the fixture does not open. Without an open
    // window there would be no token to call with.
    ASSERT_TRUE(shell->open_window({.label = "settings", .title = "Settings"}));
    ASSERT_TRUE(shell->open_window({.label = "hud-bar", .title = "Bar"}));
    test::BridgeClient client(port);
    auto r = client.call(c.command, c.args, token(c.window));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(ipc.count(), 0u);   // shell commands never reach the app's dispatcher
}

// Permission is looked up first, by window and command: dragging is granted to main and hud-bar
// but not to settings. A granted command can still fail later. tray|new is allowed but not
// provided, so it gives 404; shell|open is allowed but refuses the javascript address; hide is
// allowed but finds no window with that label.
INSTANTIATE_TEST_SUITE_P(
    Shell, ShellCommands,
    ::testing::Values(
        ShellCallCase{"drag_main", "main", "plugin:window|start_dragging", "{}", 200, "null"},
        ShellCallCase{"drag_hud_bar", "hud-bar", "plugin:window|start_dragging", "{}", 200, "null"},
        ShellCallCase{"drag_other", "settings", "plugin:window|start_dragging", "{}", 403,
                      "Command plugin:window|start_dragging not allowed by ACL"},
        ShellCallCase{"updater_check", "main", "plugin:updater|check", "{}", 403,
                      "Command plugin:updater|check not allowed by ACL"},
        ShellCallCase{"autostart_enable", "main", "plugin:autostart|enable", "{}", 403,
                      "Command plugin:autostart|enable not allowed by ACL"},
        ShellCallCase{"window_create", "main", "plugin:window|create", "{}", 403,
                      "Command plugin:window|create not allowed by ACL"},
        ShellCallCase{"set_size", "floating-transcript", "plugin:window|set_size", "{}", 403,
                      "Command plugin:window|set_size not allowed by ACL"},
        ShellCallCase{"version", "floating-transcript", "plugin:app|version", "{}", 200, "\"0.1.12\""},
        ShellCallCase{"name", "main", "plugin:app|name", "{}", 200, "\"Qel\""},
        ShellCallCase{"identifier", "main", "plugin:app|identifier", "{}", 200, "\"com.quorvane.listener\""},
        ShellCallCase{"granted_not_provided", "main", "plugin:tray|new", "{}", 404, "Command plugin:tray|new not found"},
        ShellCallCase{"open_javascript", "main", "plugin:shell|open", R"j({"path":"javascript:alert(1)"})j", 403,
                      "Address not allowed to be opened"},
        ShellCallCase{"hide_unknown_window", "main", "plugin:window|hide", R"({"label":"nope"})", 404,
                      "Window nope not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// A headless window is a browser tab that nothing here can move: the drag is answered and logged.
TEST_F(BridgeTest, DraggingAHeadlessWindowIsLoggedAndAnswered) {
    // Capturing starts before the call, as the line is written while the call is being answered.
    test::LogCapture log(true);
    test::BridgeClient client(port);
    auto r = client.call("plugin:window|start_dragging", "{}", token("floating-transcript"));
    EXPECT_EQ(r.status, 200);
    // The page gets the same answer as for a drag that worked, so it needs no special case for
    // running headless.
    EXPECT_EQ(r.body, "null");
    EXPECT_TRUE(log.contains("[shell] Window floating-transcript cannot be dragged: running headless"));
}

TEST_F(BridgeTest, ShellOpenHandsAllowedAddressesToTheDesktop) {
    test::BridgeClient client(port);
    EXPECT_EQ(client.call("plugin:shell|open", R"({"path":"https://example.org/a"})", token("main")).status, 200);
    EXPECT_EQ(client.call("plugin:shell|open", R"({"path":"mailto:a@b.c"})", token("main")).status, 200);
    // A file address is refused even for a window that may use the command. The list below shows
    // that it never got as far as the desktop.
    EXPECT_EQ(client.call("plugin:shell|open", R"({"path":"file:///etc/passwd"})", token("main")).status, 403);
    // The callback fills the list under this lock from the thread that serves the call.
    std::lock_guard lock(lines_m);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a", "mailto:a@b.c"}));
}

TEST_F(BridgeTest, ClosingAWindowEndsItsTokenAndStream) {
    test::EventReader events(port, token("floating-transcript"));
    // The stream has to be registered before the close, or there would be nothing on which to tell
    // the page.
    ASSERT_TRUE(test::wait_until([&] { return shell->bridge().stream_count("floating-transcript") == 1; }));
    // Kept from before the close, because the check for 401 needs the very token that was ended.
    const auto old = token("floating-transcript");
    test::BridgeClient client(port);
    // No label is given in the arguments, so the command closes the window that made the call.
    EXPECT_EQ(client.call("plugin:window|close", "{}", old).status, 200);
    EXPECT_FALSE(shell->has_window("floating-transcript"));
    EXPECT_EQ(client.call("get_sessions", "{}", old).status, 401);
    // The page heard it before its token stopped working, so it needs no 401 to learn it.
    const std::string last = "data: {\"event\":\"window://closed\",\"payload\":null}\n\n";
    // The text must end with this message: nothing may follow the close notice on the stream.
    ASSERT_TRUE(test::wait_until([&] { return events.text().ends_with(last); })) << events.text();
}

// A bridge started small: two event streams, short read times.
struct SmallBridgeTest : ::testing::Test {
    // This fixture starts the Bridge directly, without a Shell, to set its limits. The handler is
    // declared first because the bridge keeps a pointer to it and has to be destroyed before it.
    RecordingIpc ipc;
    std::unique_ptr<Bridge> bridge;
    std::string token;
    std::uint16_t port = 0;

    void SetUp() override {
        using namespace std::chrono_literals;
        // The short limits let the stalled requests be cut off within a test run, and two streams
        // are enough to reach the bound.
        auto started = Bridge::start({.ipc = &ipc, .max_streams = 2, .header_time = 300ms, .body_time = 300ms});
        ASSERT_TRUE(started) << started.error().describe();
        bridge = std::move(*started);
        // Without a Shell there is no window address to read, so the token is kept straight from
        // add_window.
        token = bridge->add_window("main");
        port = bridge->port();
    }
    // Writes a request by hand up to and including the token header. `rest` decides where it
    // stops: without an empty line in it, the head stays unfinished.
    std::string head(std::string_view rest) {
        return fmt::format("POST /ipc/get_sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Qel-Token: {}\r\n{}", port,
                           token, rest);
    }
};

TEST_F(SmallBridgeTest, EventStreamsPastTheBoundAreRefused) {
    test::EventReader first(port, token), second(port, token);
    // The bound counts registered streams, so the third request must wait until both of the others
    // are in.
    ASSERT_TRUE(test::wait_until([&] { return bridge->stream_count("main") == 2; }));
    test::BridgeClient client(port);
    auto third = client.get("/events?token=" + token);
    // The third request has a valid token, so the refusal is due to the number of streams alone.
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body, "Too many open event streams");
    // The bound holds for event streams only. The same window can still make calls while its
    // streams are full.
    EXPECT_EQ(client.call("get_sessions", "{}", token).status, 200);
}

TEST_F(SmallBridgeTest, StalledSendersAreCutOff) {
    using namespace std::chrono_literals;
    struct Stall {
        const char* name;
        std::string sent;
    };
    // The first case stops in the middle of a header name. The second finishes the head and
    // announces 100 bytes of body, but sends only 5 of them.
    for (const auto& c : {Stall{"head", head("Content-Le")}, Stall{"body", head("Content-Length: 100\r\n\r\n{\"a\":")}}) {
        SCOPED_TRACE(c.name);
        test::RawConnection conn(port);
        ASSERT_TRUE(conn.send(c.sent));
        // Lets the sender below stop as soon as the connection has been cut, instead of running
        // through all its rounds.
        std::atomic<bool> closed{false};
        // Sends a space every 50 ms, well inside the 300 ms limits, so the connection is never
        // silent for that long while the loop runs. The thread is declared after the connection
        // and the flag, so it is joined at the end of each round before either of them is
        // destroyed.
        std::jthread drip([&] {
            for (int i = 0; i < 100 && !closed; ++i) {
                conn.send(" ");
                std::this_thread::sleep_for(50ms);
            }
        });
        // The 10 s are only an upper bound for the test. The limits in force are the 300 ms ones
        // set in SetUp.
        closed = conn.closed_within(10s);
        EXPECT_TRUE(closed);
    }
    // Neither half-sent call may have reached the handler, although both carried a valid token.
    EXPECT_EQ(ipc.count(), 0u);
    test::BridgeClient client(port);
    // The stalled connections must not have used up the bridge: a normal call still gets its
    // answer.
    EXPECT_EQ(client.call("get_sessions", "{}", token).status, 200);
}

struct PageCase {
    const char* name;
    const char* path;
    const char* content_type;
    bool page;   // the page itself, with the policy
};

// These requests carry no token: page files are open to anyone who can reach the port, unlike the
// commands and the event stream.
class ServesPageFiles : public BridgeTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ServesPageFiles, WithTypeAndPolicy) {
    const auto& c = GetParam();
    test::BridgeClient client(port);
    auto r = client.get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    // Only the HTML page carries the policy. The title shows that the body really is the index
    // page, which a 200 by itself would not.
    if (c.page) {
        EXPECT_EQ(r.header("Content-Security-Policy"), app_config().content_security_policy());
        EXPECT_THAT(r.body, HasSubstr("<title>Qel</title>"));
    } else {
        EXPECT_EQ(r.header("Content-Security-Policy"), "");
    }
}

// Paths that climb out of the folder are written in percent-encoded form here, so they test the
// path after decoding. They get the index page with 200, like any unknown route, and not an error
// or a file from outside. "%252e" becomes "%2e" after one decoding, so that case also covers
// decoding twice.
INSTANTIATE_TEST_SUITE_P(
    Shell, ServesPageFiles,
    ::testing::Values(PageCase{"root", "/", "text/html; charset=utf-8", true},
                      PageCase{"index", "/index.html", "text/html; charset=utf-8", true},
                      PageCase{"view_query", "/?view=hud-cards", "text/html; charset=utf-8", true},
                      PageCase{"unknown", "/settings", "text/html; charset=utf-8", true},
                      PageCase{"encoded_dot_dot", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "text/html; charset=utf-8", true},
                      PageCase{"encoded_slash", "/..%2f..%2fCMakeLists.txt", "text/html; charset=utf-8", true},
                      PageCase{"double_encoded", "/%252e%252e/src/main.ts", "text/html; charset=utf-8", true},
                      PageCase{"script", "/assets/main.js", "text/javascript; charset=utf-8", false},
                      PageCase{"style", "/assets/main.css", "text/css; charset=utf-8", false},
                      PageCase{"manifest", "/brand/qel/animations/presence-v1/manifest.json",
                               "application/json; charset=utf-8", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeptPort, SameDataFolderGetsTheSamePortUntilItIsTaken) {
    test::TempDir dir("port");
    const auto file = dir / "bridge-port";
    // Every shell started here shares one port file, which makes it act as the same data folder.
    auto start = [&] { return Shell::start({.headless = true, .port_file = file, .print_line = [](const std::string&) {}}); };
    std::uint16_t first = 0;
    {
        // The block ends the first shell and frees its port before the second one asks for it.
        auto shell = start();
        ASSERT_TRUE(shell);
        first = (*shell)->bridge().port();
    }
    {
        auto again = start();
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)->bridge().port(), first);
        // While it holds the port, a second program moves elsewhere and keeps the new port.
        test::LogCapture log(true);
        // The shell before this one is still alive in the same block, so the kept port is in use
        // when this one starts.
        auto other = start();
        ASSERT_TRUE(other);
        const auto moved = (*other)->bridge().port();
        EXPECT_NE(moved, first);
        EXPECT_TRUE(log.contains(fmt::format(
            "[shell] Port {} is taken; the page moves to port {} and its saved settings start afresh", first, moved)));
        // The file now holds the new port, so the next start looks for that one and not for the
        // first.
        auto kept = qv::read_file(file);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, std::to_string(moved) + "\n");
    }
}

// The main window's address outlives a restart of the same data folder, so a tab left open over
// it goes on; only a well-formed kept token is used, and the file is the user's alone.
TEST(KeptMainToken, SameDataFolderGetsTheSameMainWindowAddress) {
    test::TempDir dir("token");
    const auto file = dir / "main-window-token";
    // Each call is one run of the program: the shell lives only inside the lambda and is gone when
    // the token is returned, so a second call is a restart over the same file.
    auto address = [&] {
        std::string printed;
        // Keeps only the latest line printed, which is why the main window's line is copied before
        // the other window is opened.
        auto shell = Shell::start({.headless = true, .main_token_file = file, .print_line = [&](const std::string& line) { printed = line; }});
        EXPECT_TRUE(shell);
        // An ASSERT returns without a value, so it cannot be used in a lambda that returns a
        // string. The empty string ends this run, and it fails the token check in the caller.
        if (!shell) return std::string();
        EXPECT_TRUE((*shell)->open_window(app_config().main_window));
        WindowSpec other = app_config().main_window;
        other.label = "hud-cards";
        const auto before = printed;
        EXPECT_TRUE((*shell)->open_window(other));
        // The addresses are compared from the fragment on, so that the tokens themselves have to
        // differ. The second window has the same spec apart from its label.
        EXPECT_NE(printed.substr(printed.find("#token=")), before.substr(before.find("#token=")))
            << "only the main window keeps its token";
        // Skips the seven characters of "#token=" and leaves the bare token.
        return before.substr(before.find("#token=") + 7);
    };
    const auto first = address();
    ASSERT_TRUE(Bridge::is_window_token(first)) << first;
    EXPECT_EQ(qv::read_file(file).value_or(""), first + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type. 0600 lets the owner read and
    // write and gives nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(address(), first);

    // Content that is not a well-formed token is not used. The shell makes a new token and writes
    // it over the old content, so the following start has a good one again.
    ASSERT_TRUE(write_file_atomic(file, "not-a-token\n"));
    const auto fresh = address();
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(Bridge::is_window_token(fresh));
    EXPECT_EQ(qv::read_file(file).value_or(""), fresh + "\n");
}

TEST(AppConfig, PolicyKeepsDirectiveOrder) {
    AppConfig c;
    // Spaces and semicolons both separate entries. The slash at the end of the second is dropped,
    // and the third is left out because it is not https.
    c.account_origins = parse_origins(" https://a.example;https://b.example/  http://plain.example ");
    EXPECT_EQ(c.content_security_policy(),
              "default-src 'self'; connect-src 'self' https://a.example https://b.example http://localhost:* "
              "http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:*; style-src 'self' 'unsafe-inline'");
}

TEST_F(BridgeTest, PageSettingsGoOnlyToAWindowOfTheApp) {
    // Sets the switch for this test only; the guard restores it at the end of the scope.
    test::ScopedSwitches page(&ShellSwitches::account_service_base, "http://127.0.0.1:9/");
    test::BridgeClient client(port);
    // Checked without a token and with an unknown one. Any open window may ask, which is why the
    // good call below uses the floating one and not main.
    EXPECT_EQ(client.get("/page-settings").status, 401);
    EXPECT_EQ(client.get("/page-settings", {{"X-Qel-Token", std::string(64, 'a')}}).status, 401);
    auto r = client.get("/page-settings", {{"X-Qel-Token", token("floating-transcript")}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"accountServiceBase":"http://127.0.0.1:9/"})");
}

// GET /asset: attached files by absolute path, only from inside the file root.
TEST(BridgeFiles, ServesOnlyRegularFilesInsideTheRoot) {
    test::TempDir dir("asset");
    const auto root = dir.path() / "note-assets";
    std::filesystem::create_directories(root / "page-1" / "sub");
    // 6 signature bytes and 200000 more make the 200006 checked below, so a reply cut short would
    // be noticed.
    ASSERT_TRUE(qv::write_file_atomic(root / "page-1" / "a.png", std::string("\x89PNG\r\n", 6) + std::string(200000, 'x')));
    ASSERT_TRUE(qv::write_file_atomic(root / "page-1" / "b", "plain"));
    ASSERT_TRUE(qv::write_file_atomic(dir.path() / "secret.txt", "secret"));
    // The link itself lies inside the root and only its target is outside, so a check of the path
    // as written would let it pass.
    std::filesystem::create_symlink(dir.path() / "secret.txt", root / "page-1" / "link.txt");
    // The type comes from a function the program hands in. It receives the extension without its
    // dot, and the file named "b" has none, so it gets the general type.
    auto started = Shell::start({.headless = true,
                                 .print_line = [](const std::string&) {},
                                 .file_root = root,
                                 .file_type = [](std::string_view ext) { return ext == "png" ? std::string("image/png") : std::string("application/octet-stream"); }});
    ASSERT_TRUE(started) << started.error().describe();
    auto& shell = **started;
    ASSERT_TRUE(shell.open_window(app_config().main_window));
    const auto token = test::token_of(*shell.bridge().window_address("main"));
    test::BridgeClient client(shell.bridge().port());
    // Escapes everything but letters, digits and a few characters that may stand in a query, so a
    // space becomes %20. The loop variable is unsigned because isalnum is undefined for negative
    // values other than EOF.
    const auto encode = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s) out += std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
        return out;
    };
    const auto get = [&](const std::string& path, const std::string& t) {
        // An empty token leaves the parameter out altogether, which is the anonymous request at
        // the end of the test.
        return client.get("/asset?path=" + encode(path) + (t.empty() ? "" : "&token=" + t));
    };

    auto png = get((root / "page-1" / "a.png").string(), token);
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.header("Content-Type"), "image/png");
    EXPECT_EQ(png.body.size(), 200006u);
    EXPECT_EQ(png.body.substr(0, 4), "\x89PNG");
    auto bare = get((root / "page-1" / "b").string(), token);
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bare.body, "plain");

    struct Refused {
        const char* name;
        std::string path;
    };
    // All of these give the same 404, so the answer does not tell a refused path from a missing
    // one. dot_dot_escape goes from page-1 up to the root and on to the folder above it, where the
    // file does exist. The relative path names a real file under the root but is refused, since
    // only absolute paths are taken.
    for (const auto& r : {Refused{"outside", (dir.path() / "secret.txt").string()},
                          Refused{"dot_dot_escape", (root / "page-1" / ".." / ".." / "secret.txt").string()},
                          Refused{"link_out", (root / "page-1" / "link.txt").string()},
                          Refused{"folder", (root / "page-1" / "sub").string()},
                          Refused{"root_itself", root.string()},
                          Refused{"missing", (root / "page-1" / "none.png").string()},
                          Refused{"relative", "page-1/a.png"},
                          Refused{"empty", ""}}) {
        auto reply = get(r.path, token);
        EXPECT_EQ(reply.status, 404) << r.name;
        // The word stands both in the file's content and in its name, so the reply may neither
        // contain the file nor repeat the path.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << r.name;
    }
    // The file exists and may be served, so only the missing token is left as the reason for the
    // 401.
    auto anonymous = get((root / "page-1" / "a.png").string(), "");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "Missing or invalid window token");
    EXPECT_EQ(get((root / "page-1" / "a.png").string(), std::string(64, 'a')).status, 401);
}

// No value in origin means that the address must be turned down as a whole.
struct OriginCase {
    const char* name;
    const char* address;
    std::optional<std::string> origin;
};

class HttpsOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(HttpsOrigin, OfTheAccountServiceAddress) {
    EXPECT_EQ(https_origin(GetParam().address), GetParam().origin);
}

// Spaces around the address are trimmed and a port is kept, while the path and the query are
// dropped. Plain http and an address without a host give nothing. The last case matters because
// the origin is pasted into the policy text: a semicolon let through would start a directive of
// its own.
INSTANTIATE_TEST_SUITE_P(
    AppConfig, HttpsOrigin,
    ::testing::Values(OriginCase{"path_dropped", " https://acct.example:8443/api/ ", "https://acct.example:8443"},
                      OriginCase{"bare", "https://acct.example", "https://acct.example"},
                      OriginCase{"query_dropped", "https://acct.example?x=1", "https://acct.example"},
                      OriginCase{"plain_http", "http://acct.example", std::nullopt},
                      OriginCase{"empty", "", std::nullopt},
                      OriginCase{"no_host", "https:///api", std::nullopt},
                      OriginCase{"policy_injection", "https://a.example; script-src *", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppConfig, AccountServiceOriginJoinsConnectSrcOnce) {
    AppConfig c;
    c.account_origins = parse_origins("https://a.example");
    // This part is the same in all three policies, so they can differ only in the https origins
    // before it.
    const std::string tail =
        " http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:*; style-src 'self' 'unsafe-inline'";
    test::ScopedSwitches page(&ShellSwitches::account_service_base, "https://acct.example/");
    EXPECT_EQ(c.content_security_policy(), "default-src 'self'; connect-src 'self' https://a.example https://acct.example" + tail);
    // The guards stack on one switch: each sets a new value, and at the end they are undone in
    // reverse order. This address comes down to an origin already listed, which must not appear
    // twice.
    test::ScopedSwitches same(&ShellSwitches::account_service_base, "https://a.example/api");
    EXPECT_EQ(c.content_security_policy(), "default-src 'self'; connect-src 'self' https://a.example" + tail);
    // A plain http address gives no https origin, so nothing is added. The loopback address is
    // already covered by the fixed entries of the policy.
    test::ScopedSwitches loopback(&ShellSwitches::account_service_base, "http://127.0.0.1:9");
    EXPECT_EQ(c.content_security_policy(), "default-src 'self'; connect-src 'self' https://a.example" + tail);
}

TEST(AppConfig, MainWindowValues) {
    const auto& w = app_config().main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Qel");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(900, 700));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(600, 500));
    EXPECT_FALSE(w.inspector);
}

TEST(AppConfig, NoSigningKeyMeansNoInstall) {
    // The default build carries no update-signing key: installing must refuse.
    if (!app_config().updater.pubkey.empty()) GTEST_SKIP() << "this build has a signing key";
    EXPECT_EQ(updater_public_key(), std::nullopt);
}

}  // namespace
}  // namespace qv::shell
