#include "llm/chat.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::llm {
namespace {

using ChatJson = nlohmann::json;

// Enough of an unparsable body to tell an HTML error page from cut-off JSON, short for the log.
constexpr std::size_t kChatQuoteBytes = 300;

std::optional<ToolCallMsg> chat_read_tool_call(const ChatJson& call) {
    if (!call.is_object()) return std::nullopt;
    auto id = call.find("id");
    auto fn = call.find("function");
    if (id == call.end() || !id->is_string() || fn == call.end() || !fn->is_object()) return std::nullopt;
    auto name = fn->find("name");
    auto args = fn->find("arguments");
    if (name == fn->end() || !name->is_string() || args == fn->end() || !args->is_string()) return std::nullopt;
    ToolCallMsg out;
    out.id = id->get<std::string>();
    if (auto type = call.find("type"); type != call.end() && type->is_string()) out.type = type->get<std::string>();
    out.function = {name->get<std::string>(), args->get<std::string>()};
    return out;
}

// Where a fenced block starting at `from` ends, and its trimmed inside when it is an object.
std::optional<std::string> chat_fenced_object(std::string_view text, std::size_t inside_start) {
    auto close = text.find("```", inside_start);
    if (close == std::string_view::npos) return std::nullopt;
    auto inside = trim_unicode(text.substr(inside_start, close - inside_start));
    if (inside.empty() || inside.front() != '{' || inside.back() != '}') return std::nullopt;
    return std::string(inside);
}

}  // namespace

ChatMessage ChatMessage::system(std::string content) { return {"system", std::move(content), {}, {}}; }
ChatMessage ChatMessage::user(std::string content) { return {"user", std::move(content), {}, {}}; }
ChatMessage ChatMessage::assistant(std::string content) { return {"assistant", std::move(content), {}, {}}; }
ChatMessage ChatMessage::assistant_with_tools(std::vector<ToolCallMsg> calls) {
    return {"assistant", std::nullopt, std::move(calls), {}};
}
ChatMessage ChatMessage::tool_result(std::string tool_call_id, std::string content) {
    return {"tool", std::move(content), {}, std::move(tool_call_id)};
}

std::vector<ChatMessage> system_and_user(std::string_view system, std::string_view user) {
    std::vector<ChatMessage> messages;
    if (!system.empty()) messages.push_back(ChatMessage::system(std::string(system)));
    messages.push_back(ChatMessage::user(std::string(user)));
    return messages;
}

ChatJson messages_to_json(const std::vector<ChatMessage>& messages) {
    ChatJson out = ChatJson::array();
    for (const auto& m : messages) {
        ChatJson j = {{"role", m.role}};
        if (m.content) j["content"] = *m.content;
        if (m.tool_call_id) j["tool_call_id"] = *m.tool_call_id;
        if (m.tool_calls) {
            ChatJson calls = ChatJson::array();
            for (const auto& c : *m.tool_calls)
                calls.push_back({{"function", {{"arguments", c.function.arguments}, {"name", c.function.name}}},
                                 {"id", c.id},
                                 {"type", c.type}});
            j["tool_calls"] = std::move(calls);
        }
        out.push_back(std::move(j));
    }
    return out;
}

ChatJson temperature_json(float temperature) {
    if (!std::isfinite(temperature)) return nullptr;
    return static_cast<double>(temperature);
}

void pin_thinking_off(ChatJson& body) { body["chat_template_kwargs"] = {{"enable_thinking", false}}; }

ChatJson chat_request_json(const std::vector<ChatMessage>& messages, const ChatJson* tools, const ChatJson* tool_choice,
                           std::uint32_t max_tokens, float temperature, bool stream) {
    ChatJson body = {{"messages", messages_to_json(messages)},
                 {"max_tokens", max_tokens},
                 {"temperature", temperature_json(temperature)}};
    if (tools) body["tools"] = *tools;
    if (tool_choice) body["tool_choice"] = *tool_choice;
    if (stream) body["stream"] = true;
    pin_thinking_off(body);
    return body;
}

std::string chat_request_body(const std::vector<ChatMessage>& messages, const ChatJson* tools, const ChatJson* tool_choice,
                              std::uint32_t max_tokens, float temperature, bool stream) {
    return dump_json(chat_request_json(messages, tools, tool_choice, max_tokens, temperature, stream));
}

std::optional<Error> server_error_of(const ChatJson& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto e = reply.find("error");
    if (e == reply.end() || !e->is_object()) return std::nullopt;
    auto m = e->find("message");
    std::string message = m != e->end() && m->is_string() ? m->get<std::string>() : "Unknown error";
    return Error("LLM server error: " + message, ErrorKind::Unavailable);
}

Result<ChatResponse> parse_chat_reply(std::string_view body, std::uint32_t max_tokens) {
    auto parsed = parse_json(body);
    if (!parsed)
        return fail(fmt::format("Chat parse error: {} (body: {})", parsed.error().message(),
                                truncate_utf8(body, kChatQuoteBytes)));
    const ChatJson& reply = *parsed;
    if (auto err = server_error_of(reply)) return std::unexpected(*err);
    ChatResponse out;
    std::string finish;
    const ChatJson* choice = nullptr;
    if (reply.is_object())
        if (auto c = reply.find("choices"); c != reply.end() && c->is_array() && !c->empty()) choice = &c->front();
    if (choice && choice->is_object()) {
        if (auto msg = choice->find("message"); msg != choice->end() && msg->is_object()) {
            if (auto content = msg->find("content"); content != msg->end() && content->is_string()) {
                auto t = trim_unicode(content->get_ref<const std::string&>());
                if (!t.empty()) out.content = std::string(t);
            }
            if (auto calls = msg->find("tool_calls"); calls != msg->end() && calls->is_array()) {
                std::vector<ToolCallMsg> kept;
                for (const auto& c : *calls)
                    if (auto call = chat_read_tool_call(c)) kept.push_back(std::move(*call));
                if (!kept.empty()) out.tool_calls = std::move(kept);
            }
        }
        if (auto f = choice->find("finish_reason"); f != choice->end() && f->is_string()) finish = f->get<std::string>();
    }
    if (finish == "length")
        log("[llm] WARNING: Response truncated at max_tokens={} — increase limit for this call", max_tokens);
    log("[llm] Chat: content={}chars, tools={}, finish={}", out.content ? out.content->size() : 0,
        out.tool_calls ? out.tool_calls->size() : 0, finish);
    return out;
}

ChatJson forced_tool_choice(std::string_view name) {
    return {{"type", "function"}, {"function", {{"name", name}}}};
}

ChatJson json_schema_format(std::string_view name, const ChatJson& schema) {
    return {{"type", "json_schema"}, {"json_schema", {{"name", name}, {"schema", schema}}}};
}

std::optional<std::string> extract_json_block(std::string_view text) {
    if (auto open = text.find("```json"); open != std::string_view::npos)
        if (auto block = chat_fenced_object(text, open + 7)) return block;
    if (auto open = text.find("```"); open != std::string_view::npos)
        if (auto block = chat_fenced_object(text, open + 3)) return block;
    auto start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) return std::string(text.substr(start, i - start + 1));
    }
    return std::nullopt;
}

}  // namespace qv::llm
