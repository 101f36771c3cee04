// The real program against broken or hostile local input: deeply nested JSON, bodies sent to
// a bridge that has not checked the caller, slow senders and many open streams, other users on
// the machine, odd files in the control folder, a database held by another connection at
// start-up, malformed bridge requests, and another program on the model server's port.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/fs.h"
#include "core/memory_usage.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "core/text.h"
#include "db/database.h"
#include "db/sessions.h"
#include "llm/server_process.h"
#include "support/bridge_client.h"
#include "running_program.h"
#include "support/machine_lock.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(ProgramInput, DeeplyNestedJsonIsRefusedAndTheProgramStaysUp) {
    test::TempDir dir("input-json");
    RunningProgram program(dir.path());
    // Under the size limit of a request file, far over the nesting limit.
    write_bytes(program.app_dir / "control" / "start.json", nested_arrays(30000));
    EXPECT_TRUE(program.wait_for(
        "[control] start.json had invalid JSON, treating as empty: JSON nested deeper than 256 levels"));
    EXPECT_TRUE(program.wait_for("[control] start.json → emitting control:start (payload: {})"));

    auto deep = call(program, "get_sessions", "{\"a\":" + nested_arrays(100000) + "}");
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body, "Invalid arguments for command get_sessions: JSON nested deeper than 256 levels");
    // 256 levels still parse: the call gets as far as the command.
    auto at_limit = call(program, "get_sessions", "{\"a\":" + nested_arrays(255) + "}");
    EXPECT_EQ(at_limit.status, 200) << at_limit.body;
    EXPECT_EQ(at_limit.body, "[]");

    EXPECT_TRUE(program.process().running());
    EXPECT_EQ(call(program, "plugin:app|version", "{}").status, 200);
}

struct HeadCase {
    const char* name;
    bool with_token;
    std::string headers;   // after Host and the token; "{port}" stands for the bridge's port
    int status;
    const char* body;
};

// One program for the bridge's request checks.
class ProgramBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("input-bridge");
        program_ = new RunningProgram(dir_->path());
    }
    static void TearDownTestSuite() {
        delete program_;
        delete dir_;
    }
    static test::TempDir* dir_;
    static RunningProgram* program_;
};
test::TempDir* ProgramBridge::dir_ = nullptr;
RunningProgram* ProgramBridge::program_ = nullptr;

class ProgramBridgeHeads : public ProgramBridge, public ::testing::WithParamInterface<HeadCase> {};

// The answer comes from the head alone (no body is sent), and the connection ends with it.
TEST_P(ProgramBridgeHeads, AreAnsweredBeforeAnyBody) {
    const auto& c = GetParam();
    const RunningProgram& p = *program_;
    test::RawConnection conn(p.port);
    const auto headers = replace_all(c.headers, "{port}", std::to_string(p.port));
    ASSERT_TRUE(conn.send(call_head(p, "get_sessions", c.with_token ? p.token : "", headers)));
    auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(conn.closed_within(5s));
}

INSTANTIATE_TEST_SUITE_P(
    Program, ProgramBridgeHeads,
    ::testing::Values(
        HeadCase{"huge_body_without_token", false, "Content-Length: 262144000\r\n", 401,
                 "Missing or invalid window token"},
        HeadCase{"body_over_16_mib", true, "Content-Length: 16777217\r\n", 413,
                 "Request body too large (limit 16 MiB)"},
        HeadCase{"body_of_unknown_length", true, "Transfer-Encoding: chunked\r\n", 411, "Length required"},
        HeadCase{"length_not_a_number", true, "Content-Length: 12abc\r\n", 400, "Invalid Content-Length"},
        HeadCase{"two_lengths", true, "Content-Length: 2\r\nContent-Length: 200\r\n", 400, "Invalid Content-Length"},
        HeadCase{"second_host", true, "Host: evil.example\r\nContent-Length: 2\r\n", 403, "Forbidden host"},
        HeadCase{"second_empty_host", true, "Host:\r\nContent-Length: 2\r\n", 403, "Forbidden host"},
        HeadCase{"second_origin", true,
                 "Origin: http://127.0.0.1:{port}\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n", 403,
                 "Forbidden origin"},
        HeadCase{"empty_origin", true, "Origin: \r\nContent-Length: 2\r\n", 403, "Forbidden origin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramBridge, CommandPathsAnswerOnlyPost) {
    const RunningProgram& p = *program_;
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        test::RawConnection conn(p.port);
        conn.send(fmt::format("{} /ipc/get_sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Qel-Token: {}\r\n\r\n", method,
                              p.port, p.token));
        auto reply = conn.read_reply(5s, std::string_view(method) == "HEAD");
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.header("Allow"), "POST");
    }
    // Page files are only read.
    test::RawConnection put(p.port);
    put.send(fmt::format("PUT / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 104857600\r\n\r\n", p.port));
    EXPECT_EQ(put.read_reply().status, 405);
}

TEST_F(ProgramBridge, WindowCommandsNeedAWindowThatExists) {
    const RunningProgram& p = *program_;
    for (const char* command : {"plugin:window|hide", "plugin:window|show", "plugin:window|set_focus"}) {
        SCOPED_TRACE(command);
        auto r = call(p, command, R"({"label":"nope"})");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "Window nope not found");
    }
    EXPECT_EQ(call(p, "plugin:window|get_all_windows", "{}").body, R"(["main"])");
    EXPECT_EQ(call(p, "plugin:window|is_visible", "{}").body, "true");
}

// Large bodies are read only for a caller with a token; their memory goes back to the system
// once answered, also when several arrive at once.
TEST(ProgramInput, LargeCallBodiesGiveTheirMemoryBack) {
    test::TempDir dir("input-memory");
    RunningProgram program(dir.path());
    ASSERT_EQ(call(program, "plugin:app|version", "{}").status, 200);
    const auto before = program.rss_kb();
    ASSERT_TRUE(before);
    const std::string body = "{\"text\":\"" + std::string(15u << 20, 'a') + "\"}";
    for (int round = 0; round < 3; ++round) {
        std::vector<std::jthread> callers;
        std::atomic<int> answered{0};
        for (int i = 0; i < 6; ++i)
            callers.emplace_back([&] {
                if (call(program, "get_sessions", body).body == "[]") ++answered;
            });
        callers.clear();
        ASSERT_EQ(answered.load(), 6);
    }
    // Six bodies of 15 MiB each were held at once; far less than one of them stays.
    EXPECT_TRUE(test::wait_until([&] { return program.rss_kb().value_or(~0ull) < *before + 12 * 1024; }))
        << "resident " << program.rss_kb().value_or(0) << " kB, before " << *before << " kB";
}

TEST(ProgramInput, SlowSendersAndOpenStreamsLeaveCallsAnsweredAndStopDoesNotWait) {
    test::TempDir dir("input-slow");
    RunningProgram program(dir.path());
    // More of each than the workers a fixed pool had.
    std::vector<std::unique_ptr<test::RawConnection>> drippers, streams;
    for (int i = 0; i < 60; ++i) {
        drippers.push_back(std::make_unique<test::RawConnection>(program.port));
        drippers.back()->send("GET / HTTP/1.1\r\n");
        streams.push_back(std::make_unique<test::RawConnection>(program.port));
        streams.back()->send(fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", program.token,
                                         program.port));
    }
    for (auto& s : streams) EXPECT_EQ(s->read_reply(10s).status, 200);
    std::atomic<bool> dripping{true};
    std::jthread drip([&] {
        while (dripping) {
            for (auto& d : drippers) d->send("X");
            std::this_thread::sleep_for(200ms);
        }
    });
    auto r = call(program, "plugin:app|version", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"0.1.12\"");
    // A head that never ends is cut off, however steadily its bytes come.
    EXPECT_TRUE(drippers.front()->closed_within(15s));
    dripping = false;
    drip.join();

    // A caller with a token that trickles its body in does not hold the program up.
    test::RawConnection body(program.port);
    body.send(call_head(program, "plugin:app|version", program.token, "Content-Length: 1000\r\n"));
    std::jthread trickle([&](std::stop_token st) {
        while (!st.stop_requested() && body.send(" ")) std::this_thread::sleep_for(100ms);
    });
    std::this_thread::sleep_for(300ms);
    auto status = program.terminate();
    ASSERT_TRUE(status) << "did not stop on SIGTERM while a client was sending";
    EXPECT_TRUE(status->success());
}

TEST(ProgramInput, ClosingTheMainWindowWhileHeadlessEndsTheProgram) {
    test::TempDir dir("input-close");
    RunningProgram program(dir.path());
    auto r = call(program, "plugin:window|close", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    auto status = program.process().wait_for(test::kShutDownLimit);
    ASSERT_TRUE(status) << "still running with no window left";
    EXPECT_TRUE(status->success());
}

// The process umask while it lives; a child started meanwhile inherits it.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    const mode_t old;
};

struct PrivateMode {
    fs::path path;
    unsigned mode;
};

std::vector<PrivateMode> modes_under(const fs::path& root) {
    std::vector<PrivateMode> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) out.push_back({it->path(), st.st_mode & 07777});
    }
    return out;
}

// Under umask 000, with an app folder an older build left open: everything ends up private.
TEST(ProgramInput, TheAppFolderAndEverythingInItArePrivate) {
    test::TempDir dir("input-modes");
    const fs::path app = dir.path() / "data" / std::string(kAppIdentifier);
    fs::create_directories(app);
    for (const auto& d : {dir.path(), dir.path() / "data", app}) fs::permissions(d, fs::perms(0755));
    std::unique_ptr<RunningProgram> program;
    {
        ScopedUmask open_to_all(0);
        program = std::make_unique<RunningProgram>(dir.path(), ProgramOptions{.background = true});
    }
    ASSERT_TRUE(program->wait_for(kStartUpDoneLine));
    EXPECT_EQ(program->count(fmt::format("[startup] App data folder {} was open to other users (mode 755); now 0700",
                                         app.string())),
              1);
    // The write-ahead files exist while the database is open; the status file after 2 s.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(app / "control" / "status.json"); }));
    for (const char* name : {"listener.db", "listener.db-wal", "listener.db-shm", "models", "control"})
        EXPECT_TRUE(fs::exists(app / name)) << name;

    struct stat st {};
    ASSERT_EQ(::stat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& [path, mode] : modes_under(app)) EXPECT_EQ(mode & 077, 0u) << path << " has mode " << std::oct << mode;

    // Another user gets nowhere, whatever the folder above allows.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the check as another user needs root (setpriv to nobody)";
    }
    for (const auto& target : {app / "listener.db", app / "control" / "status.json"}) {
        auto as_nobody = run_process({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                               "cat", target.string()},
                                      .stdout_mode = Stdio::Null,
                                      .stderr_mode = Stdio::Null});
        ASSERT_TRUE(as_nobody) << as_nobody.error().message();
        EXPECT_FALSE(as_nobody->status.success()) << target << " was readable by nobody";
    }
}

TEST(ProgramInput, ControlRequestsMustBeSmallRegularFiles) {
    test::TempDir dir("input-control");
    RunningProgram program(dir.path(), {.background = true});
    const auto control = program.app_dir / "control";
    ASSERT_TRUE(program.wait_for("[control] watching " + control.string()));
    const std::string refused = "[control] start.json is not a regular file; ignored";
    const auto start = control / "start.json";
    auto emitted = [&] {
        int n = 0;
        for (const auto& l : program.lines()) n += l.starts_with("[control] start.json → emitting");
        return n;
    };

    // A FIFO would block a reader that waits for a writer: refused, removed, and the watcher
    // goes on to the next request.
    ASSERT_EQ(::mkfifo(start.c_str(), 0600), 0);
    write_bytes(control / "stop", "");
    EXPECT_TRUE(program.wait_for("[control] stop → emitting control:stop"));
    EXPECT_EQ(program.count(refused), 1);
    EXPECT_FALSE(fs::exists(start));

    // A folder stays (its contents are not ours) and is reported once, not every tick.
    fs::create_directories(start / "inside");
    ASSERT_TRUE(test::wait_until([&] { return program.count(refused) == 2; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(program.count(refused), 2);
    EXPECT_TRUE(fs::is_directory(start));
    fs::remove_all(start);

    // 100 MB (sparse): refused from its size, never read, and gone. Made beside the folder and
    // moved in whole, so the watcher never sees it empty.
    const fs::path big = control.parent_path() / "big-start.json";
    {
        std::ofstream out(big, std::ios::binary);
    }
    fs::resize_file(big, 100u << 20);
    fs::rename(big, start);
    EXPECT_TRUE(program.wait_for("[control] start.json is too large (104857600 bytes; the limit is 65536); ignored"));
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(start); }));
    EXPECT_EQ(emitted(), 0);

    // What the parser quotes from a broken file reaches the log escaped.
    write_bytes(start, "{\"title\": \xff\xfe}");
    ASSERT_TRUE(program.wait_for("[control] start.json → emitting control:start (payload: {})"));
    std::string invalid;
    for (const auto& l : program.lines())
        if (l.starts_with("[control] start.json had invalid JSON")) invalid = l;
    EXPECT_TRUE(is_valid_utf8(invalid)) << invalid;
    EXPECT_NE(invalid.find("last read: '\"title\": \\xff'"), std::string::npos) << invalid;
}

// The orphan close's result is not acted on, but a failure (another connection holding the
// database past the busy time-out) is logged instead of vanishing.
TEST(ProgramInput, AFailedOrphanCloseAtStartUpIsLogged) {
    test::TempDir dir("input-orphans");
    const fs::path app = dir.path() / "data" / std::string(kAppIdentifier);
    ASSERT_TRUE(create_private_dir(app));
    auto db = db::Database::open(app);
    ASSERT_TRUE(db) << db.error().describe();
    ASSERT_TRUE(db::create_session(*db, "crashed", "Standup"));
    ASSERT_TRUE(db->execute("UPDATE sessions SET started_at = datetime('now', '-31 minutes') WHERE id = 'crashed'"));
    auto held = db->begin_transaction(db::TxMode::Immediate);
    ASSERT_TRUE(held);

    RunningProgram program(dir.path(), {.background = true});
    EXPECT_TRUE(program.wait_for("[startup] Closing orphaned sessions failed: database is locked"))
        << join(program.lines(), "\n");
    (void)held->commit();
    EXPECT_TRUE(program.wait_for(kStartUpDoneLine));
}

// Only a model server of ours is stopped at start-up: the configured server path may name any
// program, and a program of that executable on the port is left alone, named in the log.
TEST(ProgramInput, AnotherProgramOnTheModelServerPortIsLeftAlone) {
    test::MachineLock port{"port-8787"};
    if (!tcp_listeners(llm::kServerPort).empty()) GTEST_SKIP() << "port 8787 is in use";
    test::TempDir dir("input-port");
    const auto other = dir.path() / "bin" / "model-host";
    fs::create_directories(other.parent_path());
    fs::copy_file(fs::canonical("/usr/bin/python3"), other);
    auto server = Process::spawn({.argv = {other.string(), "-m", "http.server", std::to_string(llm::kServerPort),
                                           "--bind", "127.0.0.1"},
                                  .cwd = dir.path(),
                                  .stdout_mode = Stdio::Null,
                                  .stderr_mode = Stdio::Null});
    ASSERT_TRUE(server);
    ASSERT_TRUE(test::wait_until([] { return llm::llm_server_port_alive(llm::kServerPort); }, 10s));

    RunningProgram program(dir.path(), {.background = true, .env = {{"QEL_LLAMA_SERVER_PATH", other.string()}}});
    EXPECT_TRUE(program.wait_for(
        fmt::format("[startup] port 8787 is used by another program (pid {}, model-host); leaving it alone", server->pid())))
        << join(program.lines(), "\n");
    EXPECT_TRUE(server->running());
    server->kill_and_wait();
}

}  // namespace
}  // namespace qv::main
