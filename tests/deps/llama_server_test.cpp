// The real llama-server on the generated tiny GGUF: start it on a free loopback port, wait for
// /health, ask for a chat reply constrained by a JSON schema, stop it. The model is random,
// so the reply is noise, but the grammar makes it valid JSON with the required keys.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/fs.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the server as a child process, polls its health endpoint until it answers or the process
// dies, then posts one chat request and checks the answer. The reply is parsed twice: first the
// HTTP body, then the message content, which is itself a string of JSON. Each step needs the one
// before it, so checks that guard a later dereference are ASSERT and the rest are EXPECT. The
// child's stdout and stderr are discarded, so its log file in the temporary folder is what the
// start-up failures print.
std::string llama_read_log(const std::filesystem::path& file) {
    auto text = read_file(file);
    return text ? *text : "(no log: " + text.error().message() + ")";
}

TEST(LlamaServer, AnswersChatWithSchemaConstrainedJson) {
    ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model()));
    test::TempDir dir("llama");
    auto port = test::free_loopback_port();
    ASSERT_TRUE(port) << port.error().describe();
    const auto log_file = dir / "server.log";
    auto server = Process::spawn({
        .argv = {test::llama_server_path().string(), "-m", test::tiny_gguf_model().string(), "--host",
                 "127.0.0.1", "--port", std::to_string(*port), "-c", "512", "-t", "2", "-np", "1",
                 "--no-webui", "--log-file", log_file.string()},
        .stdout_mode = Stdio::Null,
        .stderr_mode = Stdio::Null,
    });
    ASSERT_TRUE(server) << server.error().describe();

    httplib::Client client("127.0.0.1", *port);
    // A short connect limit keeps each health poll brief, while the read limit has to cover the
    // whole generation in the chat request below.
    client.set_connection_timeout(1);
    client.set_read_timeout(60);
    bool healthy = test::wait_until(
        [&] {
            if (!server->running()) return true;   // died: stop waiting, reported below
            // A request that never got an answer gives a null result, so the res test must come
            // first; it counts as not ready and the polling goes on.
            auto res = client.Get("/health");
            return res && res->status == 200 && json::parse(res->body, nullptr, false).value("status", "") == "ok";
        },
        60s);
    // The wait also ends with true when the process has died, so healthy alone does not mean
    // ready. This check has to come first to tell the two apart.
    ASSERT_TRUE(server->running()) << "llama-server exited early; its log:\n" << llama_read_log(log_file);
    ASSERT_TRUE(healthy) << "no healthy /health within 60 s; log:\n" << llama_read_log(log_file);

    // A braced list becomes a JSON object only when each element is a pair starting with a string,
    // so the three names under "required" stay an array. The length and item limits bound the
    // text, which lets a random model finish the object before the token limit.
    const json schema = {
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"maxLength", 24}}},
          {"action_items", {{"type", "array"}, {"items", {{"type", "string"}, {"maxLength", 16}}}, {"maxItems", 3}}},
          {"decided", {{"type", "boolean"}}}}},
        {"required", {"title", "action_items", "decided"}},
        {"additionalProperties", false},
    };
    const json request = {
        {"messages",
         {{{"role", "system"}, {"content", "Answer in JSON."}},
          {{"role", "user"}, {"content", "Summarise the meeting in a title and action items."}}}},
        {"max_tokens", 256},
        {"seed", 7},
        {"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "summary"}, {"schema", schema}}}}},
    };
    auto res = client.Post("/v1/chat/completions", request.dump(), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    const json reply = json::parse(res->body, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << res->body;
    const auto& choice = reply.at("choices").at(0);
    // A reply cut off by max_tokens would report "length" here, and its JSON could be incomplete.
    EXPECT_EQ(choice.value("finish_reason", ""), "stop");
    // Missing content becomes an empty string, which parses to a discarded value and fails the
    // object check instead of throwing.
    const json content = json::parse(choice.at("message").value("content", ""), nullptr, false);
    ASSERT_TRUE(content.is_object()) << res->body;
    EXPECT_TRUE(content.at("title").is_string());
    EXPECT_LE(content.at("title").get<std::string>().size(), 24u * 4);   // 24 characters of UTF-8
    EXPECT_TRUE(content.at("action_items").is_array());
    EXPECT_LE(content.at("action_items").size(), 3u);
    EXPECT_TRUE(content.at("decided").is_boolean());

    // A server that handles the signal exits with success, and one that does not is reported as
    // ended by SIGTERM. Both pass; an end by another signal, such as SIGKILL, fails.
    auto status = server->kill_and_wait(5s);
    EXPECT_TRUE(status.success() || status.signal == SIGTERM) << "code " << status.code << " signal " << status.signal;
}

}  // namespace
}  // namespace qv
