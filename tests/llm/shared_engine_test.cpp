// The shared engine's calls against the scripted model-server double: chat and its reply
// reading, structured chat, streaming with cancellation, raw completion and typed calls, and
// the rule that readiness and re-nicing never wait behind a request.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/fs.h"
#include "core/page_event_counters.h"
#include "core/text.h"
#include "support/lane_fixture.h"
#include "llm/call.h"
#include "llm/chat.h"
#include "llm/engine_slot.h"
#include "llm/engine_start.h"
#include "llm/shared_engine.h"
#include "llm/structured_chat.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace qv::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

// Keeps each event in arrival order as an owned name and payload pair, copied out of the views,
// which need not outlive the call. The mutex matters where a stream runs on another thread while
// the test polls count(); reading `events` directly is for after the streaming call has returned.
struct RecordingSink final : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    void deliver(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

// Wraps one message in a single-choice reply. The extra brace pair around the choice is what makes
// `choices` an array holding one object instead of an object.
std::string chat_json(const json& message, const char* finish = "stop") {
    return json{{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}}}.dump();
}

// `arguments` travels as a JSON string, not as nested JSON, so a test can hand over text that is
// malformed or repeats a key, such as "{oops", and the envelope around it stays valid.
std::string tool_reply(const std::string& name, const std::string& arguments) {
    return chat_json({{"role", "assistant"},
                      {"content", nullptr},
                      {"tool_calls", {{{"id", "c1"}, {"type", "function"},
                                       {"function", {{"name", name}, {"arguments", arguments}}}}}}});
}

// Gives each test its own server double and an engine attached to its port. The lane state
// outlives a test: those that raise USER_PRIORITY_UNTIL_MS do not put it back themselves and leave
// that to the reset_lanes calls around each test.
struct EngineTest : ::testing::Test {
    test::FakeLlmServer srv;
    SharedLlmEngine engine;
    test::LogCapture logs{true};

    void SetUp() override {
        test::reset_lanes();
        // Comes before install, so that no probe from the engine can reach the double ahead of its
        // answer.
        srv.answer_probes();
        engine.install(LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    }
    void TearDown() override { test::reset_lanes(); }
    // Needs at least one recorded request, since back() on an empty list is undefined. A test that
    // expects no request checks request_count() instead.
    json last_body() const { return srv.requests().back().json(); }
};

// ---- reading a chat reply ----

struct ReplyCase {
    const char* name;
    std::string body;
    // nullopt stands for a reply without text, which is not the same as an empty string. It is not
    // looked at when `error` is set, because the test returns before that.
    std::optional<std::string> content;
    std::vector<ToolCallMsg> calls;   // empty: no tool calls at all
    // Matched as a prefix, so not_json can fix the engine's own words and leave the JSON parser's
    // detail open.
    std::string error;                // empty: success
};

class ChatReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ChatReply, ReadsAsTheServerMeantIt) {
    test::LogCapture logs(true);
    const auto& c = GetParam();
    auto r = parse_chat_reply(c.body, 64);
    if (!c.error.empty()) {
        ASSERT_FALSE(r);
        // substr clamps to the message's length, so a message shorter than the expected prefix
        // fails the comparison instead of throwing.
        EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
        return;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, c.content);
    // A reply whose calls were all dropped has to read as no tool calls (nullopt), not as an empty
    // list; comparing with `c.calls` here would demand the empty list.
    if (c.calls.empty()) EXPECT_EQ(r->tool_calls, std::nullopt);
    else EXPECT_EQ(r->tool_calls, c.calls);
}

// Takes the call as raw JSON, so that a case can leave out `id` or `type` or give `arguments` the
// wrong kind, which tool_reply cannot do. The braces around `call` make the one-element array.
std::string call_json(const json& call) { return chat_json({{"content", nullptr}, {"tool_calls", {call}}}); }

// The bytes C2 A0 in whitespace_only are a no-break space, so trimming has to reach past ASCII. A
// malformed tool call is dropped and the reply still succeeds; an `error` counts as a failure when
// it is an object, while a plain string beside valid choices is passed over. A reply without
// choices is an empty success.
INSTANTIATE_TEST_SUITE_P(
    Chat, ChatReply,
    ::testing::Values(
        ReplyCase{"trimmed", test::chat_reply("  Hi there \n"), "Hi there", {}, ""},
        ReplyCase{"whitespace_only", test::chat_reply(" \n\t\xC2\xA0 "), std::nullopt, {}, ""},
        ReplyCase{"tool_call", tool_reply("f", R"({"a":1})"), std::nullopt, {{"c1", "function", {"f", R"({"a":1})"}}}, ""},
        ReplyCase{"no_id_dropped", call_json({{"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}),
                  std::nullopt, {}, ""},
        ReplyCase{"object_arguments_dropped",
                  call_json({{"id", "x"}, {"function", {{"name", "f"}, {"arguments", json::object()}}}}), std::nullopt,
                  {}, ""},
        ReplyCase{"type_defaults_to_function", call_json({{"id", "x"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}),
                  std::nullopt, {{"x", "function", {"f", "{}"}}}, ""},
        ReplyCase{"error_object", R"({"error":{"code":500,"message":"model exploded"}})", std::nullopt, {},
                  "LLM server error: model exploded"},
        ReplyCase{"error_without_message", R"({"error":{"code":500}})", std::nullopt, {}, "LLM server error: Unknown error"},
        ReplyCase{"error_text_ignored",
                  R"({"error":"old","choices":[{"message":{"content":"fine"}}]})", "fine", {}, ""},
        ReplyCase{"no_choices", R"({"object":"chat.completion"})", std::nullopt, {}, ""},
        ReplyCase{"not_json", "<html>", std::nullopt, {}, "Chat parse error: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatReplyQuote, ANonJsonReplyIsQuotedUpTo300BytesOnACharacterBoundary) {
    test::LogCapture logs(true);
    // The two bytes of é are the 300th and 301st, so a cut at exactly 300 would split the
    // character. The quote therefore backs up to 299 bytes, all of them x.
    std::string body = std::string(299, 'x') + "\xC3\xA9" + std::string(699, 'y');   // é across byte 300
    auto r = parse_chat_reply(body, 64);
    ASSERT_FALSE(r);
    const auto& m = r.error().message();
    EXPECT_TRUE(m.starts_with("Chat parse error: ")) << m;
    EXPECT_TRUE(m.ends_with(" (body: " + std::string(299, 'x') + ")")) << m;
}

TEST(ChatReplyLog, TruncationWarnsAndStillReturnsTheContent) {
    test::LogCapture logs(true);
    // The 77 is the token limit of the request, which the parser needs for the text of its
    // warning. A `length` finish is logged and is not an error: the caller gets the four
    // characters of "half".
    auto r = parse_chat_reply(chat_json({{"content", "half"}}, "length"), 77);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "half");
    EXPECT_TRUE(logs.contains("[llm] WARNING: Response truncated at max_tokens=77 — increase limit for this call"));
    EXPECT_TRUE(logs.contains("[llm] Chat: content=4chars, tools=0, finish=length"));
}

TEST(ExtractJsonBlock, FindsTheObjectInProse) {
    struct Case { const char* name; std::string text; std::optional<std::string> want; };
    // Braces inside strings, and quotes escaped there, must not count towards the nesting. In
    // first_never_closes the depth goes 1, 2, 1 and the text ends; the scan does not start again
    // at the second brace, though {"b": 2} would close. The first balanced object wins even when
    // it is empty, and an array in a fence is no match.
    for (const auto& c : {
             Case{"json_fence", "Here:\n```json\n\n{\"a\": 1}\n\n```\nbye", R"({"a": 1})"},
             Case{"plain_fence", "```\n{\"b\":2}\n```", R"({"b":2})"},
             Case{"fenced_array_no_brace", "```json\n[1,2]\n```", std::nullopt},
             Case{"brace_in_string", R"(so {"a":"}{","b":"x\"}"} end)", R"({"a":"}{","b":"x\"}"})"},
             Case{"first_never_closes", R"({"a": 1 and then {"b": 2})", std::nullopt},
             Case{"empty_object_first", R"(x {} y {"a":1})", "{}"},
             Case{"no_brace", "just prose", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_json_block(c.text), c.want);
    }
}

TEST(ChatBody, KeysAreAlphabeticalAndTheTemperatureIsWidenedExactly) {
    std::vector<ChatMessage> messages = {ChatMessage::assistant_with_tools({{"id1", "function", {"f", "{}"}}}),
                                         ChatMessage::tool_result("id1", "done")};
    // Compared as text, since parsing would hide the key order. The float 0.4f is not exactly 0.4,
    // and widening it to double shows the difference: 0.4000000059604645. The assistant message
    // carries no `content` key at all, rather than a null one.
    EXPECT_EQ(chat_request_body(messages, nullptr, nullptr, 16, 0.4f),
              R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":16,"messages":[{"role":"assistant",)"
              R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"id1","type":"function"}]},)"
              R"({"content":"done","role":"tool","tool_call_id":"id1"}],"temperature":0.4000000059604645})");
    // JSON has no infinity, so such a temperature goes out as null and the body still parses.
    EXPECT_EQ(json::parse(chat_request_body(messages, nullptr, nullptr, 1, std::numeric_limits<float>::infinity()))
                  ["temperature"],
              json());
    // An empty list of calls stays an empty list and does not turn into nullopt.
    EXPECT_EQ(ChatMessage::assistant_with_tools({}).tool_calls, std::vector<ToolCallMsg>{});
    const json choice = forced_tool_choice("f");
    EXPECT_EQ(json::parse(chat_request_body(messages, nullptr, &choice, 1, 0.f))["tool_choice"],
              json::parse(R"({"function":{"name":"f"},"type":"function"})"));
}

// ---- chat calls through the engine ----

TEST_F(EngineTest, SimpleChatSendsOnlyTheUserMessageWithoutASystemText) {
    srv.push({.body = test::chat_reply(" Hello ")});
    auto r = engine.simple_chat("", "Hi", 32, 0.0f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Hello");
    auto body = last_body();
    EXPECT_EQ(srv.requests().back().path, "/v1/chat/completions");
    EXPECT_EQ(body["messages"], json::parse(R"([{"content":"Hi","role":"user"}])"));
    EXPECT_EQ(body["chat_template_kwargs"], json::parse(R"({"enable_thinking":false})"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
}

TEST_F(EngineTest, NoServerAndADeadServerFailBeforeSending) {
    SharedLlmEngine empty;
    EXPECT_FALSE(empty.is_ready());
    // This engine never had a server installed, so the chat calls fail with an error of their own.
    EXPECT_EQ(empty.simple_chat("s", "u", 8, 0.f).error().message(), "LLM not ready");
    EXPECT_EQ(empty.simple_chat_streaming("s", "u", 8, 0.f, nullptr).error().message(), "LLM not ready");
    // Unlike the chat calls, generate reports a missing server as a success that holds nullopt. A
    // caller has to check both layers before it reads the text.
    auto gen = empty.generate("p", 8, 0.f);
    ASSERT_TRUE(gen);
    EXPECT_EQ(*gen, std::nullopt);

    auto port = test::free_loopback_port();
    ASSERT_TRUE(port);
    SharedLlmEngine dead;
    // An attached engine counts as installed even when nothing listens on its port, so these calls
    // get past "LLM not ready" and fail one step later, as a server that is down.
    dead.install(LlmEngineInner::attach(static_cast<std::uint16_t>(*port)));
    EXPECT_EQ(dead.simple_chat("s", "u", 8, 0.f).error().message(), "LLM server is down");
    EXPECT_EQ(dead.generate("p", 8, 0.f).error().message(), "LLM server is down");
}

TEST_F(EngineTest, ReadinessAndReniceDoNotWaitBehindARunningRequest) {
    // Replies are handed out in the order they are pushed: the chat request takes the slow one,
    // and the readiness check gets the second. The three seconds keep the chat running while the
    // calls below are made.
    srv.push({.body = test::chat_reply("slow"), .delay = 3s});
    srv.push({.body = R"({"n_ctx":512})"});   // the /props of the first readiness check
    auto slow = std::async(std::launch::async, [&] { return engine.simple_chat("", "x", 8, 0.f); });
    // The chat request must have arrived before is_ready() is called; otherwise the readiness
    // check could take the slow reply meant for it.
    ASSERT_TRUE(test::wait_until([&] { return srv.request_count() == 1; }));
    EXPECT_TRUE(engine.is_ready());
    engine.adjust_priority(true);
    engine.cancel_generation();
    // A zero wait asks whether the chat is still running. Had one of the calls above queued behind
    // it, the future would be ready by now. That slow.get() succeeds further down also shows that
    // cancel_generation does not break off a chat that is not streamed.
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "readiness waited for the request";
    // The double reported 512, which is under 1024, so the window reads as 32768 and not as the
    // reported figure.
    EXPECT_EQ(engine.context_window(), 32768u) << "a context under 1024 tokens is cached as 32768";
    ASSERT_TRUE(slow.get());
}

// The program's quit: a request in flight is not waited for, and nothing is installed or
// started afterwards.
TEST_F(EngineTest, TheQuitWaitsForNoRequestAndInstallsNothingAfter) {
    srv.push({.body = test::chat_reply("slow"), .delay = 3s});
    auto slow = std::async(std::launch::async, [&] { return engine.simple_chat("", "x", 8, 0.f); });
    ASSERT_TRUE(test::wait_until([&] { return srv.request_count() == 1; }));
    engine.shutdown();
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "the quit waited for the request";
    EXPECT_FALSE(engine.is_ready());
    EXPECT_EQ(engine.url(), std::nullopt);
    // The server still answers on this port, so the quit alone is what keeps the engine from
    // becoming ready again.
    engine.install(LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    EXPECT_FALSE(engine.is_ready()) << "installed after the quit";
    LlmHost host;
    // Copies of the engine share one state: the host's copy is made after the shutdown and still
    // knows of it, so ensure_llm_ready fails as cancelled before it looks for a model or a server.
    host.engine = engine;
    EXPECT_EQ(ensure_llm_ready(host).error().message(), "LLM server start cancelled");
    (void)slow.get();
}

TEST(EnsureLlmReady, AWaiterForAnotherStartEndsWhenTheProgramQuits) {
    test::LogCapture logs(true);
    LlmHost host;
    host.wait_round = 10s;
    // The flag is shared by the whole process, and this test plays the owner by setting it.
    // Nothing in the waiter's path clears it for another owner, so the test does so at its end; a
    // later test would otherwise find a start under way.
    INIT_IN_PROGRESS = true;   // another call owns the start
    auto waiter = std::async(std::launch::async, [&] { return ensure_llm_ready(host); });
    // Waiting for this line puts the quit inside the wait. An earlier shutdown could be noticed on
    // entry to ensure_llm_ready, which is a different path with the same message.
    ASSERT_TRUE(test::wait_until([&] { return logs.contains("[llm] Init already in progress, waiting for owner"); }));
    host.engine.shutdown();
    EXPECT_EQ(waiter.get().error().message(), "LLM server start cancelled");
    INIT_IN_PROGRESS = false;
}

TEST(LoadStatic, TheQuitEndsAStartThatWouldWaitForAServerThatNeverListens) {
    test::TempDir dir{"load-static-quit"};
    test::ScopedHome home{dir.path()};
    auto server = dir / "llama-server";
    {
        std::ofstream f(server);
        // Called with anything but -m first, the script exits at once with success, so other calls
        // of the binary do not hang. With -m, exec replaces the shell by sleep, so the started pid
        // is the sleeping process itself and stopping that pid leaves no child behind.
        f << "#!/bin/sh\n[ \"$1\" = -m ] || exit 0\nexec sleep 600\n";
    }
    // A file made by ofstream has no execute permission, and the start would fail without it. The
    // block above has closed the stream first, so the script is fully written and no longer open
    // for writing.
    std::filesystem::permissions(server, std::filesystem::perms::owner_all);
    ServerStartOptions options;
    options.port = static_cast<std::uint16_t>(*test::free_loopback_port());
    SharedLlmEngine engine;
    test::LogCapture logs(true);
    // load_static expects its caller to have claimed the start already and releases the claim
    // itself, on failure too, which the check on the flag below confirms.
    INIT_IN_PROGRESS = true;
    auto start = std::async(std::launch::async, [&] {
        return SharedLlmEngine::load_static(engine.slot(), server, "/m/tiny.gguf", LlmConfig{}, options);
    });
    // The pid line shows that the process exists, so the quit falls into the wait for readiness
    // and not before the launch.
    ASSERT_TRUE(test::wait_until([&] { return !logs.lines_starting("[llm] Server started (pid=").empty(); }, 60s));
    engine.shutdown();
    auto r = start.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM server start cancelled");
    EXPECT_FALSE(INIT_IN_PROGRESS);
    // Exactly one line: the process that was started is stopped, and it is stopped once.
    EXPECT_EQ(logs.lines_starting("[llm] Shutting down llama-server (pid=").size(), 1u);
}

// ---- structured chat ----

const json kChunkSchema = json::parse(R"({"type":"object","properties":{"summary":{"type":"string"}}})");

TEST_F(EngineTest, StructuredChatForcesTheToolAndReadsItsArguments) {
    // The call names a tool other than the one asked for and is read all the same. Block b1 has
    // neither relevance nor note and gets 0.4 and an empty note; the integer relevance of b2 is
    // read as 1.0. `per_block` is not in the schema sent, so reading goes by the target type.
    srv.push({.body = tool_reply("another_tool", R"({"summary":"s","per_block":[{"block_id":"b1"},{"block_id":"b2","relevance":1,"note":"n"}]})")});
    auto r = engine.structured_chat<ChunkReadResult>("sys", "user", "read_page_chunk", "Read a chunk", kChunkSchema, 256, 0.f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (ChunkReadResult{"s", {{"b1", 0.4, ""}, {"b2", 1.0, "n"}}}));
    auto body = last_body();
    // The server takes only the word form of tool_choice; the reply is also held to the schema.
    EXPECT_EQ(body["tool_choice"], "required");
    EXPECT_EQ(body["tools"], json::parse(R"([{"function":{"description":"Read a chunk","name":"read_page_chunk",)"
                                         R"("parameters":{"properties":{"summary":{"type":"string"}},"type":"object"}},"type":"function"}])"));
    EXPECT_EQ(body["response_format"],
              json::parse(R"({"json_schema":{"name":"read_page_chunk","schema":{"properties":{"summary":{"type":"string"}},"type":"object"}},"type":"json_schema"})"));
    // Searched in the raw text, because the parsed body no longer tells in which order the keys
    // were sent.
    EXPECT_TRUE(srv.requests().back().body.find(R"("max_tokens":256,"messages":)") != std::string::npos)
        << "keys in alphabetical order";
}

TEST_F(EngineTest, StructuredChatReadsASchemaHeldReplyFromTheContent) {
    // With no tool call in the reply, the content is read as the arguments, and the spaces around
    // the object do no harm.
    srv.push({.body = test::chat_reply(R"( {"summary":"from content","per_block":[]} )")});
    auto r = engine.structured_chat<ChunkReadResult>("", "u", "read_page_chunk", "d", kChunkSchema, 64, 0.f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->summary, "from content");
}

TEST_F(EngineTest, StructuredChatOutcomes) {
    struct Case { const char* name; std::string reply; bool optional; std::optional<ChunkReadResult> want; std::string error; };
    // Longer than the 200-character preview of the prose error, so the preview has to be cut from
    // it.
    std::string long_prose(250, 'p');
    // Grows to 615 bytes, 13 for the opening, 600 from the loop and 2 for the close, which is more
    // than the 400 the case below looks for in the error.
    std::string long_args = R"({"summary":[1)";
    for (int i = 0; i < 300; ++i) long_args += ",1";
    long_args += "]}";
    // Tells a preview of 200 characters from one of 200 bytes. Counted in characters it holds é
    // and 199 a's; a cut at 200 bytes would leave 198 a's and fail the case.
    std::string multibyte_prose = "\xC3\xA9" + std::string(300, 'a');
    // The strict reader refuses a repeated key, but the retry parses the text and writes it out
    // again, which keeps the last value: block b. Null and wrongly shaped values still fail after
    // that retry, and the error says so. Text that is not JSON gets the shorter message, with no
    // mention of a retry. An array is read as the fields in order.
    for (const auto& c : {
             Case{"fenced_prose", test::chat_reply("Sure.\n```json\n{\"summary\":\"f\"}\n```"), false, ChunkReadResult{"f", {}}, ""},
             Case{"empty_object", tool_reply("t", "{}"), false, ChunkReadResult{}, ""},
             Case{"duplicate_key_retry", tool_reply("t", R"({"per_block":[{"block_id":"a"}],"per_block":[{"block_id":"b"}]})"),
                  false, ChunkReadResult{"", {{"b", 0.4, ""}}}, ""},
             Case{"array_by_position", tool_reply("t", R"(["s",[["b",0.5]]])"), false, ChunkReadResult{"s", {{"b", 0.5, ""}}}, ""},
             Case{"prose_optional", test::chat_reply(long_prose), true, std::nullopt,
                  "structured_chat: model chose not to call `read_page_chunk` (returned prose). Caller should fall back "
                  "to a non-LLM path. Content preview: " + std::string(200, 'p')},
             Case{"prose_multibyte_preview", test::chat_reply(multibyte_prose), false, std::nullopt,
                  "structured_chat: model chose not to call `read_page_chunk` (returned prose). Caller should fall back "
                  "to a non-LLM path. Content preview: \xC3\xA9" + std::string(199, 'a')},
             Case{"null_summary", tool_reply("t", R"({"summary":null})"), false, std::nullopt,
                  "structured_chat: tool `read_page_chunk` arguments did not match target type (even after tolerant "
                  "re-serialize): invalid type: null, expected a string — raw: {\"summary\":null}"},
             Case{"wrong_shape_long", tool_reply("t", long_args), false, std::nullopt,
                  "structured_chat: tool `read_page_chunk` arguments did not match target type (even after tolerant "
                  "re-serialize): invalid type: sequence, expected a string — raw: " + long_args.substr(0, 400)},
             Case{"not_json", tool_reply("t", "{oops"), false, std::nullopt,
                  "structured_chat: tool `read_page_chunk` arguments did not match target type: "},
         }) {
        SCOPED_TRACE(c.name);
        srv.push({.body = c.reply});
        auto r = c.optional ? engine.structured_chat_optional<ChunkReadResult>("", "u", "read_page_chunk", "d", kChunkSchema, 64, 0.f)
                            : engine.structured_chat<ChunkReadResult>("", "u", "read_page_chunk", "d", kChunkSchema, 64, 0.f);
        // The optional form leaves out both keys, so the model may answer in prose; the forced
        // form sends both. Prose is an error in either form, with the same text, and the caller
        // chooses the fallback.
        EXPECT_EQ(last_body().contains("tool_choice"), !c.optional);
        EXPECT_EQ(last_body().contains("response_format"), !c.optional);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
            // The JSON parser's own wording sits between the fixed start and the raw text, so the
            // two ends are checked apart.
            if (std::string_view(c.name) == "not_json") {
                EXPECT_TRUE(r.error().message().ends_with(" — raw: {oops"));
            }
        }
    }
}

TEST_F(EngineTest, AnyJsonValueTargetTakesAnyJson) {
    // A json target puts no shape on the arguments, so even a bare array with mixed elements comes
    // back unchanged.
    srv.push({.body = tool_reply("plan_research", R"([1,"two",{"three":3}])")});
    auto r = engine.structured_chat<json>("", "u", "plan_research", "d", json::object(), 64, 0.f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, json::parse(R"([1,"two",{"three":3}])"));
}

TEST(ChunkReadResultReader, DuplicateFieldAndShapeErrors) {
    // Calls the strict reader directly, without the tolerant retry of structured_chat, so a
    // repeated field is an error here where the engine call recovers.
    auto dup = StructuredReader<ChunkReadResult>::read(R"({"per_block":[],"per_block":[]})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `per_block`");
    // The repeated unknown `x` comes before the repeated `note`, so a reader that objected to
    // unknown duplicates would name `x` instead.
    auto nested = StructuredReader<ChunkReadResult>::read(R"({"per_block":[{"note":"a","x":1,"x":2,"note":"b"}]})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message(), "duplicate field `note`") << "a duplicate unknown key is no error";
    auto kind = StructuredReader<ChunkReadResult>::read("7");
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().message(), "invalid type: integer, expected struct ChunkReadResult");
    // A positional array may not hold more elements than the type has fields.
    EXPECT_FALSE(StructuredReader<ChunkReadResult>::read(R"(["s",[],"extra"])"));
    // Field names are case-sensitive: `Summary` is an unknown key, so its integer value is never
    // held against the string type. The missing `per_block` is no error either.
    auto unknown = StructuredReader<ChunkReadResult>::read(R"({"Summary":1,"other":null,"summary":"x"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->summary, "x");
}

// ---- streaming ----

TEST_F(EngineTest, StreamEmitsEachPieceAndReturnsTheJoinedText) {
    RecordingSink sink;
    // The null delta and the line that is not JSON lie between real pieces on purpose: both must
    // be skipped without an event and without ending the stream, which leaves three events from
    // six chunks.
    srv.push({.content_type = "text/event-stream",
              .chunks = {test::sse_delta(" Hel"), test::sse_delta("lo"), "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n",
                         "not json\n", test::sse_delta(" world "), "data: [DONE]\n\n"}});
    // The counter runs for the whole process, so the test compares the difference and not the
    // total.
    const auto tokens_before = page_events::EMIT_CHAT_TOKEN.load();
    auto r = engine.simple_chat_streaming("sys", "hi", 64, 0.5f, &sink);
    ASSERT_TRUE(r) << r.error().message();
    // Trimming applies to the joined text alone. The events keep their spaces, as " Hel" and "
    // world " below show, so that a listener can append the pieces as they come.
    EXPECT_EQ(*r, "Hello world");
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(page_events::EMIT_CHAT_TOKEN.load() - tokens_before, 3u) << "the memory watch's chat_token count";
    EXPECT_EQ(sink.events[0], (std::pair<std::string, std::string>{"chat:token", R"({"text":" Hel"})"}));
    EXPECT_EQ(sink.events[2].second, R"({"text":" world "})");
    EXPECT_EQ(srv.requests().back().body,
              R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":64,"messages":[{"content":"sys","role":"system"},)"
              R"({"content":"hi","role":"user"}],"stream":true,"temperature":0.5})");
}

TEST_F(EngineTest, CancellingMidStreamReturnsThePartialText) {
    RecordingSink sink;
    // hold_open keeps the connection up after the second piece and no [DONE] is sent, so the
    // stream cannot finish normally and the cancel has to end it.
    srv.push({.content_type = "text/event-stream", .chunks = {test::sse_delta("one "), test::sse_delta("two")}, .hold_open = true});
    auto stream = std::async(std::launch::async, [&] { return engine.simple_chat_streaming("", "hi", 64, 0.f, &sink); });
    // Two events mean both pieces were taken in before the cancel, which makes the partial text
    // exactly "one two" and not dependent on timing.
    ASSERT_TRUE(test::wait_until([&] { return sink.count() == 2; }));
    engine.cancel_generation();
    ASSERT_EQ(stream.wait_for(10s), std::future_status::ready);
    auto r = stream.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "one two");
    EXPECT_EQ(logs.lines_starting("[llm] Cancelling generation (curl pid=").size(), 1u);
}

TEST_F(EngineTest, AStreamThatFailsBeforeItsEndIsAnError) {
    struct Case { const char* name; FakeReply reply; std::string error; };
    // Not const, because each reply is moved into the double. Text that already arrived does not
    // turn a broken stream into a success: code 18 is curl's report of a partial transfer, and in
    // invalid_utf8 the [DONE] after the bad bytes does not count as the end. An error object is
    // read out even though the call asked for a stream.
    for (auto& c : std::vector<Case>{
             {"cut_midway", {.content_type = "text/event-stream", .chunks = {test::sse_delta("half")}, .cut_after = 1},
              "Streaming request failed (curl exit code 18)"},
             {"error_object", {.status = 500, .body = R"({"error":{"code":500,"message":"context full"}})"},
              "LLM server error: context full"},
             {"invalid_utf8", {.content_type = "text/event-stream", .chunks = {test::sse_delta("a"), "data: \xFF\n\n",
                                                                               "data: [DONE]\n\n"}},
              "Streaming reply ended before it was complete"},
         }) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        srv.push(std::move(c.reply));
        auto r = engine.simple_chat_streaming("", "hi", 8, 0.f, &sink);
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// A server gone wrong (or obeying what it was sent) cannot flood the program: a reply past what a
// working one sends is cut off and said so, whether it comes whole or streamed.
TEST_F(EngineTest, AReplyPastWhatAWorkingServerSendsIsCutOff) {
    // Shortens the allowed silence to 2 s before the first byte and 1 s between pieces, so the
    // silent cases end quickly. The destructor restores the default even when an ASSERT leaves the
    // test early.
    struct ShortSilence {
        ShortSilence() { set_stream_silence(PumpSilence{2s, 1s}); }
        ~ShortSilence() { set_stream_silence(std::nullopt); }
    } short_silence;
    // The content alone is one byte over the bound of 8388608 (8 MiB), so the JSON around it only
    // adds to the excess.
    const std::string over(llm_priority::kMaxReplyBytes + 1, 'x');
    const auto pieces = [](std::size_t n) {
        std::vector<std::string> out(n, test::sse_delta("w"));
        return out;
    };
    struct Case { const char* name; bool stream; FakeReply reply; std::string error; };
    // For 8 tokens asked, the stream may bring 8 + 64 = 72 pieces, and the 73rd trips the bound.
    // hold_open leaves that stream unfinished, so the end cannot come from the server. The two
    // silent cases differ in whether a piece has arrived, which selects the 2 s or the 1 s limit.
    std::vector<Case> cases = {
        {"whole_reply_over_the_bound", false, {.body = test::chat_reply(over)},
         "The model server sent a reply of more than 8388608 bytes; it was refused unread"},
        {"streamed_piece_over_the_bound", true, {.content_type = "text/event-stream", .chunks = {test::sse_delta(over)}},
         "The model server sent a reply of more than 8388608 bytes; it was cut off"},
        {"stream_past_its_tokens", true,
         {.content_type = "text/event-stream", .chunks = pieces(8 + 64 + 1), .hold_open = true},
         "The model server kept writing past the 8 tokens asked for; the reply was cut off"},
        {"silent_before_its_first_byte", true, {.content_type = "text/event-stream", .delay = 60s},
         "The model server sent nothing for 2 s; the reply was given up"},
        {"silent_after_a_piece", true,
         {.content_type = "text/event-stream", .chunks = {test::sse_delta("one")}, .hold_open = true},
         "The model server sent nothing for 1 s; the reply was given up"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv.push(std::move(c.reply));
        Result<std::string> r = c.stream ? engine.simple_chat_streaming("", "hi", 8, 0.f, nullptr)
                                         : engine.simple_chat("", "hi", 8, 0.f);
        ASSERT_FALSE(r) << r->size() << " bytes came back";
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(logs.lines_starting("[llm] Refused a reply of more than 8388608 bytes to POST http://127.0.0.1:").size(), 1u);
    // Four of the five cases stream, and each must log one refusal. Other lines may share the call
    // prefix, so those that neither cut off nor gave up are left out of the count.
    std::size_t stream_refusals = 0;
    for (const auto& line : logs.lines_starting("[llm-stream] call #"))
        if (line.find(" cut off ") != std::string::npos || line.find(" gave up ") != std::string::npos) ++stream_refusals;
    EXPECT_EQ(stream_refusals, 4u);

    // The bounds are past what a working server sends: as many pieces as tokens asked for, and
    // the margin, end normally.
    auto enough = pieces(8 + 64);
    enough.push_back("data: [DONE]\n\n");
    srv.push({.content_type = "text/event-stream", .chunks = std::move(enough)});
    auto whole = engine.simple_chat_streaming("", "hi", 8, 0.f, nullptr);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, std::string(72, 'w'));
}

TEST_F(EngineTest, ABackgroundStreamYieldsToUserPriority) {
    // Sets the end of user priority a minute ahead, far longer than the call takes. No reply is
    // scripted, because the call has to be refused before anything reaches the server.
    llm_priority::USER_PRIORITY_UNTIL_MS = llm_priority::now_ms() + 60000;
    auto r = engine.simple_chat_streaming("", "hi", 8, 0.f, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Streaming LLM request preempted by higher-priority work (user_priority_active)");
    EXPECT_EQ(srv.request_count(), 0u);
}

// ---- completion and typed calls ----

struct EchoCall {
    using Input = std::string;
    using Output = std::string;
    // The name turns up in the error when no engine is ready, so a failed typed call can be told
    // from the others.
    static constexpr std::string_view kName = "name_extraction";
    static constexpr std::uint32_t kMaxTokens = 384;
    static constexpr float kTemperature = 0.2f;
    std::string format_prompt(const Input& in) const { return "Names in: " + in; }
    // Receives the completion already trimmed: the reply " Bob " arrives here as "Bob" and leaves
    // as "parsed:Bob".
    Result<Output> parse_output(std::string_view text) const { return "parsed:" + std::string(text); }
};
// Fails the build here, with the concept named, if the struct stops fitting what call::invoke asks
// for.
static_assert(LlmCall<EchoCall>);

TEST_F(EngineTest, CompletionOutcomes) {
    struct Case { const char* name; std::string reply; std::optional<std::string> want; std::string error; };
    // The é takes the 200th and 201st bytes, so a quote of up to 200 bytes has to stop at 199.
    // Chat replies have a longer quote of 300.
    std::string not_json = std::string(199, 'x') + "\xC3\xA9" + std::string(800, 'y');
    // An empty `content` is a valid result and comes back as an empty string, not as nullopt,
    // which generate uses for a missing server. A reply without `content` is an error.
    for (const auto& c : {
             Case{"trimmed", R"({"content":"  Ada Lovelace \n"})", "Ada Lovelace", ""},
             Case{"empty_content", R"({"content":""})", "", ""},
             Case{"error_object", R"({"error":{"message":"slot busy"}})", std::nullopt, "LLM server error: slot busy"},
             Case{"no_content", R"({"tokens":[]})", std::nullopt, "Completion reply has no text content"},
             Case{"not_json", not_json, std::nullopt, "Parse error: "},
         }) {
        SCOPED_TRACE(c.name);
        srv.push({.body = c.reply});
        auto r = engine.generate("Prompt", 12, 0.1f);
        if (c.want) {
            // Both layers are checked, the call's success and the text inside it, before the
            // double dereference below.
            ASSERT_TRUE(r && *r) << (r ? "no result" : r.error().message());
            EXPECT_EQ(**r, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
            if (std::string_view(c.name) == "not_json") {
                EXPECT_TRUE(r.error().message().ends_with("(body: " + std::string(199, 'x') + ")"));
            }
        }
    }
    EXPECT_EQ(srv.requests().back().path, "/completion");
    // Every case sends the same prompt and limits, so the last request stands for all of them. The
    // temperature is 0.1f widened to double, as in the chat body.
    EXPECT_EQ(srv.requests().back().body,
              R"({"n_predict":12,"prompt":"Prompt","stop":["<end_of_turn>","USER:","\n\nUser:"],"stream":false,)"
              R"("temperature":0.10000000149011612})");
}

TEST_F(EngineTest, TypedCallsFormatCompleteAndParse) {
    srv.push({.body = R"({"content":" Bob "})"});
    auto r = call::invoke(EchoCall{}, std::string("hello"), engine);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "parsed:Bob");
    auto body = last_body();
    EXPECT_EQ(body["prompt"], "Names in: hello");
    EXPECT_EQ(body["n_predict"], 384);

    // Where generate returns an empty success without a server, invoke returns an error, so a
    // typed call's caller has one layer to check.
    SharedLlmEngine empty;
    auto none = call::invoke(EchoCall{}, std::string("x"), empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "LLM engine not ready (call=name_extraction)");
}

TEST_F(EngineTest, ABackgroundCompletionYieldsToUserPriorityWithoutARequest) {
    // The same hold as for streams, but raw completion has its own message, without the word
    // Streaming.
    llm_priority::USER_PRIORITY_UNTIL_MS = llm_priority::now_ms() + 60000;
    auto r = engine.generate("p", 8, 0.f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LLM request preempted by higher-priority work (user_priority_active)");
    EXPECT_EQ(srv.request_count(), 0u);
}

}  // namespace
}  // namespace qv::llm

namespace qv::llm {
namespace {

// A waiter takes over a start whose owner gave up and fails the same way; once a start found no
// model file, the next calls fail at once, without a server search or a log line, until a model
// file is placed.
TEST(EnsureLlmReady, AWaiterTakesOverAndNoStartIsTriedAgainUntilAModelIsPlaced) {
    test::TempDir dir{"ensure-ready"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs(true);
    int searches = 0;
    LlmHost host;
    host.models.models_dir = dir / "no-models";
    // Without a second directory the search is confined to the temporary one, so models installed
    // on the machine cannot change the outcome.
    host.models.fallback_dir = std::nullopt;
    // Counts how often a start gets as far as looking for a server. The waiter's thread writes the
    // counter, and the test reads it after waiter.get(), so the two do not race.
    host.find_server = [&searches] {
        ++searches;
        return std::optional<std::filesystem::path>("/bin/true");
    };
    host.wait_round = 10ms;
    const std::string no_model = fmt::format("No AI model found. Place a .gguf file in {}/", (dir / "no-models").string());
    INIT_IN_PROGRESS = true;   // another call owns the start
    auto waiter = std::async(std::launch::async, [&] { return ensure_llm_ready(host); });
    ASSERT_TRUE(test::wait_until([&] { return logs.contains("[llm] Init already in progress, waiting for owner"); }));
    // Released only after the log line shows the waiter waiting. It must then claim the start
    // itself, run into the missing model and release the flag again.
    INIT_IN_PROGRESS = false;   // the owner gave up without a server
    auto r = waiter.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), no_model);
    EXPECT_TRUE(logs.contains("[llm] Previous init owner released before ready; retrying as owner"));
    EXPECT_EQ(logs.lines_starting("[llm] No language model installed; model work waits until a .gguf file is placed in ").size(), 1u);
    EXPECT_FALSE(INIT_IN_PROGRESS);
    EXPECT_EQ(searches, 1);

    const auto lines = logs.lines().size();
    // The remembered failure answers these calls: the same error each time, with neither the
    // search count nor the number of log lines moving.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ensure_llm_ready(host).error().message(), no_model);
    EXPECT_EQ(searches, 1) << "a start was tried again with no model installed";
    EXPECT_EQ(logs.lines().size(), lines);

    std::filesystem::create_directories(dir / "no-models");
    // An empty file is enough to lift the remembered failure.
    ASSERT_TRUE(write_file_atomic(dir / "no-models" / "tiny-E2B.gguf", ""));
    // Finding no server ends the new attempt before anything is launched. The changed error proves
    // that a start was really tried again.
    host.find_server = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_EQ(ensure_llm_ready(host).error().message(), "No AI server found");
    EXPECT_FALSE(INIT_IN_PROGRESS);
}

}  // namespace
}  // namespace qv::llm

namespace qv::llm {
namespace {

TEST_F(EngineTest, ReloadWithAnUnknownModelNameLeavesTheRunningServerAlone) {
    RecordingSink sink;
    LlmHost host;
    // Shares its state with the fixture's engine, so a reload that took the server down would show
    // in the chat below.
    host.engine = engine;
    host.models.models_dir = "/nonexistent-models";
    host.models.fallback_dir = std::nullopt;
    host.find_server = [] { return std::optional<std::filesystem::path>("/bin/true"); };
    host.gpu_available = [](const std::filesystem::path&) { return true; };
    host.events = &sink;
    LlmConfig config;
    config.model_name = "x";
    auto r = load_llm_with_config(host, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Model not found: x");
    // The name is looked up before any status is sent, so a wrong name must not leave a listener
    // showing a load that never ends.
    EXPECT_EQ(sink.count(), 0u);
    auto before = engine.slot()->engine();
    ASSERT_NE(before, nullptr);
    // A real chat shows that the attached server still serves requests; a non-null engine alone
    // would not prove that.
    srv.push({.body = test::chat_reply("still here")});
    EXPECT_EQ(engine.simple_chat("", "u", 8, 0.f).value_or(""), "still here");
}

TEST(LoadLlmWithConfig, AFailedStartReportsLoadingThenError) {
    test::TempDir dir{"reload"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs(true);
    std::filesystem::create_directories(dir / "models");
    { std::ofstream(dir / "models" / "small-E2B.gguf") << "x"; }
    auto port = test::free_loopback_port();
    ASSERT_TRUE(port);
    RecordingSink sink;
    LlmHost host;
    host.models.models_dir = dir / "models";
    host.models.fallback_dir = std::nullopt;
    // Exits at once with code 1, which is where the exit code in the expected message comes from.
    host.find_server = [] { return std::optional<std::filesystem::path>("/bin/false"); };
    // No GPU makes the load take the CPU fallback, which the log check near the end looks for.
    host.gpu_available = [](const std::filesystem::path&) { return false; };
    host.start_options.port = static_cast<std::uint16_t>(*port);
    host.events = &sink;
    auto r = load_llm_with_config(host, LlmConfig{});
    ASSERT_FALSE(r);
    const std::string text =
        "Failed to load AI: LLM server exited before it was ready (exit code 1). Try Force Kill in Settings, then Reload.";
    EXPECT_EQ(r.error().message(), text);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].first, "llm:status");
    EXPECT_EQ(sink.events[0].second, R"({"status":"loading","detail":"Loading small-E2B..."})");
    // ordered_json keeps `status` ahead of `detail`, as the event has them; plain json would sort
    // the keys and the text would not match.
    EXPECT_EQ(sink.events[1].second, nlohmann::ordered_json({{"status", "error"}, {"detail", text}}).dump());
    EXPECT_TRUE(logs.contains("[llm] llama.cpp runs on the ggml CPU backend; using CPU-safe model/config fallback"));
    // A failed load must release the claim as well, or the next start would wait for an owner that
    // is gone.
    EXPECT_FALSE(INIT_IN_PROGRESS);
}

}  // namespace
}  // namespace qv::llm
