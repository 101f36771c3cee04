// The real program against a model server that misbehaves on request (unruly_model.cpp), in a
// network namespace of the test's own, so its port is the program's alone: a reply of 400 MB,
// 20,000 tool calls in one reply, arguments of megabytes, a turn of slow calls the user stops, a
// stream without end and one that falls silent. Each is cut off and said so in the chat's
// answer, nothing of a refused reply runs, and the program answers other commands all along.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "db/database.h"
#include "main/running_program.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The calling thread, and what it starts, in a network namespace with only its loopback up.
std::string enter_private_loopback() {
    if (::unshare(CLONE_NEWNET) != 0) return fmt::format("no private network namespace: {}", std::strerror(errno));
    auto up = run_process({.argv = {"ip", "link", "set", "lo", "up"}}, {}, std::chrono::seconds(10));
    if (!up || !up->status.success()) return "ip link set lo up failed";
    return {};
}

// A call whose answer may take longer than call()'s 30 s: a stream waits out its silence first.
test::HttpReply call_waiting(const RunningProgram& p, std::string_view command, std::string_view body) {
    test::RawConnection c(p.port);
    c.send(call_head(p, command, p.token, fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size())));
    c.send(body);
    return c.read_reply(120s);
}

struct UnrulyModel : ::testing::Test {
    test::TempDir dir{"unruly-model"};
    fs::path app;
    fs::path model_log = dir.path() / "model.log";
    std::unique_ptr<RunningProgram> program;

    void SetUp() override {
        if (auto why = enter_private_loopback(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model_hd32()));
        app = dir.path() / "data" / std::string(kAppIdentifier);
        fs::create_directories(app / "llm-models");
        fs::create_symlink(test::tiny_gguf_model_hd32(), app / "llm-models" / "tiny-E2B.gguf");
        program = std::make_unique<RunningProgram>(
            dir.path(), ProgramOptions{.env = {{"QEL_LLAMA_SERVER_PATH", QV_UNRULY_MODEL_PATH},
                                               {"QV_UNRULY_LOG", model_log.string()}},
                                       .program = program_copy(dir.path())});
    }
    void TearDown() override { program.reset(); }

    std::vector<std::string> model_said() {
        auto text = read_file(model_log);
        std::vector<std::string> out;
        if (text)
            for (auto line : split_lines(*text)) out.emplace_back(line);
        return out;
    }
    std::size_t said(std::string_view what) {
        std::size_t n = 0;
        for (const auto& line : model_said()) n += line == what;
        return n;
    }
    std::int64_t count(const std::string& sql) {
        auto db = db::Database::open(app);
        if (!db) return -1;
        auto n = db->query_one(sql, {}, [](const db::Statement& r) { return r.int64(0); });
        return n && *n ? **n : -1;
    }
};

std::string long_argument_bytes() {
    return std::to_string(std::string_view(R"({"entity":"acme","attribute":"notes","value":""})").size() +
                          (std::size_t{2} << 20));
}

struct UnrulyCase {
    const char* name;
    const char* command;
    const char* message;
    int status;
    std::string answer;
};

void PrintTo(const UnrulyCase& c, std::ostream* os) { *os << c.name; }

class UnrulyModelCase : public UnrulyModel, public ::testing::WithParamInterface<UnrulyCase> {};

TEST_P(UnrulyModelCase, IsCutOffSaidSoAndTheProgramAnswersThroughout) {
    const UnrulyCase& c = GetParam();
    // The program's first chat starts the stand-in as its server.
    auto first = call(*program, "chat_general", json{{"message", "Hello"}, {"history", ""}}.dump());
    ASSERT_EQ(first.status, 200) << first.body << "\n" << join(program->lines(), "\n");
    ASSERT_EQ(first.body, json("Done.").dump());

    const bool stop = std::string_view(c.message) == "WORK SLOWLY";
    auto chat = std::async(std::launch::async, [&] {
        return call_waiting(*program, c.command, json{{"message", c.message}, {"history", ""}}.dump());
    });
    // Other commands are answered while the chat runs.
    int answered = 0;
    bool stopped = false;
    while (chat.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        for (const char* other : {"get_sessions", "get_fact_count"}) {
            auto r = call(*program, other, "{}");
            EXPECT_EQ(r.status, 200) << other << ": " << r.body;
            answered += r.status == 200;
        }
        if (stop && !stopped && said("rating") > 0) {
            auto stopping = call(*program, "stop_generation", "{}");
            EXPECT_EQ(stopping.status, 200) << stopping.body;
            stopped = true;
        }
    }
    auto r = chat.get();
    EXPECT_EQ(r.status, c.status);
    // A reply taken whole would be hundreds of megabytes: only its start is shown.
    EXPECT_EQ(r.body.size(), c.answer.size());
    EXPECT_EQ(truncate_utf8(r.body, 400), c.answer);
    if (stop) {
        EXPECT_TRUE(stopped);
        EXPECT_LE(said("rating"), 2u) << "calls that began after the stop asked the model";
    }
    if (std::string_view(c.message) == "FALL SILENT") {
        EXPECT_GT(answered, 0);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM commitments"), 0) << "a refused reply's calls ran";
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE attribute = 'notes'"), 0) << "a refused argument ran";
    // A reply of 400 MB or 60 MB is not read whole: the reader goes away after a few megabytes.
    for (const auto& line : model_said()) {
        if (!line.starts_with("sent ")) continue;
        EXPECT_LT(std::stoull(line.substr(5)), std::uint64_t{100} << 20) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, UnrulyModelCase,
    ::testing::Values(
        UnrulyCase{"reply_of_400_MB", "chat_general", "SEND A HUGE REPLY", 500,
                   "Chat failed: The model server sent a reply of more than 8388608 bytes; it was refused unread"},
        UnrulyCase{"tool_calls_20000", "chat_general", "CALL MANY TOOLS", 500,
                   "Chat failed: The model asked for 20000 tool calls in one step, more than the 64 a step may run; "
                   "none of them ran"},
        UnrulyCase{"argument_of_2_MiB", "chat_general", "WRITE A LONG ARGUMENT", 500,
                   "Chat failed: The model wrote " + long_argument_bytes() +
                       " bytes of arguments for one tool call, more than the 262144 a call may carry; no call of that "
                       "step ran"},
        UnrulyCase{"argument_of_60_MB", "chat_general", "WRITE A HUGE ARGUMENT", 500,
                   "Chat failed: The model server sent a reply of more than 8388608 bytes; it was refused unread"},
        UnrulyCase{"stop_during_slow_calls", "chat_general", "WORK SLOWLY", 200,
                   json("Stopped at your request before the work was done.").dump()},
        UnrulyCase{"stream_without_end", "chat_general_stream", "STREAM FOREVER", 500,
                   "Chat failed: The model server kept writing past the 6000 tokens asked for; the reply was cut off"},
        UnrulyCase{"stream_fallen_silent", "chat_general_stream", "FALL SILENT", 500,
                   "Chat failed: The model server sent nothing for 30 s; the reply was given up"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::main
