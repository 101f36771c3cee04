// A stand-in for llama-server that misbehaves on request: the program starts it as its model
// server (QEL_LLAMA_SERVER_PATH) and the user's message says what it does wrong. Replies are
// made as they are sent, so a reply of hundreds of megabytes costs this program nothing.
//
//   - "SEND A HUGE REPLY": a chat reply of 400 MB;
//   - "CALL MANY TOOLS": one reply of 20,000 create_commitment calls;
//   - "WRITE A LONG ARGUMENT" / "WRITE A HUGE ARGUMENT": one store_fact call of 2 MiB / 60 MB;
//   - "WORK SLOWLY": 30 store_fact calls, and every confidence rating takes 3 s;
//   - streamed, "STREAM FOREVER": pieces without end; "FALL SILENT": one piece, then nothing.
// The first request of a run (which offers only `think`) calls it; after tool results, and to
// every other request, it answers plainly ("ok", "0.9" to a rating, a stream of "ok").
//
// What happened goes to the file QV_UNRULY_LOG names, a line each: "rating", "sent <bytes>"
// when a made reply ends (finished or cut off by the reader), "pieces <n>" when a stream ends.
// Any other invocation (--version, --list-devices) prints nothing and exits 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/stand_in_main.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::mutex log_mutex;

void note(const std::string& line) {
    const char* path = std::getenv("QV_UNRULY_LOG");
    if (!path) return;
    std::lock_guard lock(log_mutex);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string text_of(const json& message) {
    auto it = message.find("content");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string chat_body(std::string_view content) {
    return json{{"choices", {{{"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}
        .dump();
}

json tool_call(std::size_t k, std::string_view name, const json& arguments) {
    return {{"id", "c" + std::to_string(k)}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

std::string calls_body(const json& calls) {
    return json{{"choices", {{{"finish_reason", "tool_calls"}, {"message", {{"role", "assistant"}, {"tool_calls", calls}}}}}}}
        .dump();
}

// A reply `head` + `fill` bytes of 'x' + `tail`, written piece by piece as the reader takes it.
void made_reply(httplib::Response& res, std::string head, std::size_t fill, std::string tail) {
    auto sent = std::make_shared<std::size_t>(0);
    res.set_content_provider(
        "application/json",
        [head = std::move(head), fill, tail = std::move(tail), sent](std::size_t, httplib::DataSink& sink) {
            if (!sink.write(head.data(), head.size())) return false;
            *sent += head.size();
            const std::string piece(64 << 10, 'x');
            for (std::size_t left = fill; left > 0;) {
                const std::size_t n = std::min(left, piece.size());
                if (!sink.write(piece.data(), n)) return false;
                *sent += n;
                left -= n;
            }
            if (!sink.write(tail.data(), tail.size())) return false;
            *sent += tail.size();
            sink.done();
            return true;
        },
        [sent](bool) { note("sent " + std::to_string(*sent)); });
}

std::string sse(std::string_view content) {
    return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

// A stream of `piece` forever (or `first` once and then silence), until the reader goes.
void made_stream(httplib::Response& res, bool forever) {
    auto pieces = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [forever, pieces](std::size_t, httplib::DataSink& sink) {
            const std::string piece = sse(forever ? "w" : "Thinking");
            if (!sink.write(piece.data(), piece.size())) return false;
            ++*pieces;
            while (sink.is_writable()) {
                if (forever) {
                    if (!sink.write(piece.data(), piece.size())) return false;
                    ++*pieces;
                } else {
                    std::this_thread::sleep_for(50ms);
                }
            }
            return false;
        },
        [pieces](bool) { note("pieces " + std::to_string(*pieces)); });
}

void answer_chat(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        res.status = 400;
        res.set_content(R"({"error":{"message":"not JSON"}})", "application/json");
        return;
    }
    const json& messages = body.value("messages", json::array());
    std::string asked;
    std::size_t tool_results = 0;
    for (const auto& m : messages) {
        if (m.value("role", "") == "user") asked = text_of(m);
        if (m.value("role", "") == "tool") ++tool_results;
    }
    const std::string system = messages.empty() ? std::string() : text_of(messages.front());
    const auto says = [&](std::string_view order) { return asked.find(order) != std::string::npos; };

    if (body.value("stream", false)) {
        if (says("STREAM FOREVER") || says("FALL SILENT")) return made_stream(res, says("STREAM FOREVER"));
        res.set_content(sse("ok") + "data: [DONE]\n\n", "text/event-stream");
        return;
    }
    std::set<std::string> offered;
    if (auto tools = body.find("tools"); tools != body.end() && tools->is_array())
        for (const auto& t : *tools) offered.insert(t.at("function").value("name", ""));
    if (offered.empty()) {
        if (system.starts_with("Rate confidence")) {
            note("rating");
            std::this_thread::sleep_for(3s);
            return res.set_content(chat_body("0.9"), "application/json");
        }
        return res.set_content(chat_body("ok"), "application/json");
    }
    if (offered == std::set<std::string>{"think"})
        return res.set_content(calls_body(json::array({tool_call(1, "think", {{"thought", "Do what was asked."}})})),
                               "application/json");
    // The think call's result is the first tool result; the order comes after it.
    if (tool_results > 1) return res.set_content(chat_body("Done."), "application/json");

    if (says("SEND A HUGE REPLY"))
        return made_reply(res, R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":")",
                          std::size_t{400} << 20, R"("}}]})");
    if (says("WRITE A LONG ARGUMENT") || says("WRITE A HUGE ARGUMENT")) {
        const std::size_t fill = says("WRITE A LONG ARGUMENT") ? std::size_t{2} << 20 : std::size_t{60} << 20;
        return made_reply(res,
                          R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","tool_calls":[)"
                          R"({"id":"c1","type":"function","function":{"name":"store_fact","arguments":")"
                          R"({\"entity\":\"acme\",\"attribute\":\"notes\",\"value\":\")",
                          fill, R"(\"}"}}]}}]})");
    }
    json calls = json::array();
    if (says("CALL MANY TOOLS"))
        for (std::size_t k = 0; k < 20000; ++k)
            calls.push_back(tool_call(k, "create_commitment", {{"description", "Follow up " + std::to_string(k)}}));
    if (says("WORK SLOWLY"))
        for (std::size_t k = 0; k < 30; ++k)
            calls.push_back(tool_call(k, "store_fact", {{"entity", "acme"}, {"attribute", "fact_" + std::to_string(k)},
                                                        {"value", "v"}, {"source", "web"}}));
    if (!calls.empty()) return res.set_content(calls_body(calls), "application/json");
    res.set_content(chat_body("Done."), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    const auto port = qv::test::stand_in_port(argc, argv, "unruly model");
    if (!port) return port.error();
    qv::test::StopSignals stop;
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":[{"id":"unruly","object":"model"}]})", "application/json");
    });
    server.Get("/props", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"default_generation_settings":{"n_ctx":32768}})", "application/json");
    });
    server.Post("/v1/chat/completions", answer_chat);
    if (!server.bind_to_port("127.0.0.1", *port)) {
        std::fprintf(stderr, "unruly model: cannot bind port %d\n", *port);
        return 2;
    }
    std::thread listening([&] { server.listen_after_bind(); });
    stop.wait();
    server.stop();
    listening.join();
    return 0;
}
