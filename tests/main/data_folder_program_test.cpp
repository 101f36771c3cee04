// The real program on a private data folder on a bad day: starts that fail, a second start on
// the same folder, and what a crash left behind in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "db/database.h"
#include "main/running_program.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;

std::int64_t data_folder_open_sessions(const fs::path& app_dir) {
    auto db = db::Database::open(app_dir);
    if (!db) return -1;
    auto n = db->query_one("SELECT count(*) FROM sessions WHERE ended_at IS NULL", {},
                           [](const db::Statement& r) { return r.int64(0); });
    return n && *n ? **n : -1;
}

// Without a speech model a recording cannot start, and a stream that is not there takes no
// meeting: either start answers an error and leaves no open session, however often it is tried.
TEST(DataFolderProgram, FailedStartsLeaveNoOpenSession) {
    test::TempDir dir("program-failed-starts");
    RunningProgram program(dir.path());
    for (int i = 0; i < 3; ++i) {
        auto r = call(program, "start_session", R"({"title":"Standup","deviceId":null,"prepId":null,"micMuted":true})");
        EXPECT_GE(r.status, 400) << r.body;
        r = call(program, "start_session_in_stream", R"({"streamId":"nope"})");
        EXPECT_GE(r.status, 400) << r.body;
        EXPECT_EQ(r.body, "Meeting stream not found: nope");
    }
    EXPECT_EQ(data_folder_open_sessions(program.app_dir), 0);
    auto state = call(program, "get_active_recording_state", "{}");
    EXPECT_EQ(nlohmann::json::parse(state.body)["recording_state"], "idle") << state.body;
}

// Commands that name a row by id, called with an id of no row. Where the call's contract is
// to change nothing and succeed, it answers null; every other one answers an error naming
// what was not found.
TEST(DataFolderProgram, UnknownIdsAreErrorsUnlessTheCallSucceedsOnNoRows) {
    test::TempDir dir("program-unknown-ids");
    RunningProgram program(dir.path());
    struct Case {
        const char* command;
        const char* args;
        int status;         // 200 only where no row is no error
        const char* body;
    };
    const Case cases[] = {
        {"unarchive_session", R"({"sessionId":"nope"})", 404, "Session not found: nope"},
        {"add_commitment", R"({"sessionId":"nope","ctype":"promise","owner":"Dana","description":"Send it"})", 404,
         "Failed to add commitment: Session not found: nope"},
        {"start_session_in_stream", R"({"streamId":"nope"})", 404, "Meeting stream not found: nope"},
        {"update_session_title", R"({"sessionId":"nope","title":"T"})", 200, "null"},
        {"add_session_to_stream", R"({"sessionId":"nope","streamId":"nope"})", 200, "null"},
        {"update_meeting_note", R"({"noteId":"nope","text":"T"})", 200, "null"},
        {"delete_meeting_note", R"({"noteId":"nope"})", 200, "null"},
        {"dismiss_meeting_note", R"({"noteId":"nope"})", 200, "null"},
        {"dismiss_suggestion", R"({"suggestionId":"nope"})", 200, "null"},
        {"dismiss_card", R"({"cardId":"nope"})", 200, "null"},
        {"respond_to_task", R"({"taskId":"nope","response":"done"})", 404, "Task not found: nope"},
        {"approve_task", R"({"taskId":"nope"})", 404, "Task not found: nope"},
        {"dismiss_task", R"({"taskId":"nope"})", 404, "Task not found: nope"},
        {"remove_fact", R"({"factId":"nope"})", 200, "null"},
        {"answer_user_question", R"({"id":"nope","answer":true})", 404, "Question not found: nope"},
        {"dismiss_user_question", R"({"id":"nope"})", 404, "Question not found: nope"},
        {"list_pending_user_questions", R"({"sessionId":"nope"})", 200, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(program, c.command, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(data_folder_open_sessions(program.app_dir), 0);
}

// A second start on a folder in use changes nothing in it and says who holds it; the first runs
// on. The first start also removed the temporary file a crash left mid-write.
TEST(DataFolderProgram, ASecondStartOnTheSameDataFolderExitsAndTheFirstRunsOn) {
    test::TempDir dir("program-second-instance");
    const fs::path app_dir = dir.path() / "data" / std::string(kAppIdentifier);
    ASSERT_TRUE(create_private_dir(app_dir));
    const fs::path stale = app_dir / "bridge-port.tmp-0123456789ab";
    ASSERT_TRUE(write_file_atomic(stale, "12"));

    RunningProgram first(dir.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(first.wait_for("[startup] Removed 1 stale temporary file(s) from " + app_dir.string()));
    const auto port_file = read_file(app_dir / "bridge-port");
    ASSERT_TRUE(port_file);
    EXPECT_EQ(*port_file, std::to_string(first.port) + "\n");

    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--headless"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", dir.path().string()}};
    auto second = Process::spawn(spawn);
    ASSERT_TRUE(second) << second.error().message();
    auto status = second->wait_for(test::kStartUpLimit);
    ASSERT_TRUE(status) << "the second start did not exit";
    EXPECT_EQ(status->code, 1);
    std::string err, out;
    char buf[4096];
    for (ssize_t n; (n = ::read(second->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(second->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(err, fmt::format("quorvane-listener is already running on the data folder {} (pid {}); not starting a "
                               "second one\n",
                               app_dir.string(), first.process().pid()));
    EXPECT_EQ(out, "") << "it opened no window";

    EXPECT_EQ(read_file(app_dir / "bridge-port").value_or(""), *port_file) << "the saved page address is the first's";
    auto r = call(first, "get_sessions", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");

    // Once the first has gone, the folder is free again, a kill included.
    ASSERT_TRUE(first.process().signal(SIGKILL));
    ASSERT_TRUE(first.process().wait_for(test::kShutDownLimit));
    RunningProgram next(dir.path());
    EXPECT_EQ(call(next, "get_sessions", "{}").status, 200);
}

}  // namespace
}  // namespace qv::main
