// Chat messages, the chat request body and the reading of a chat reply. The calls themselves
// are members of SharedLlmEngine (llm/shared_engine.h); everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::llm {

struct FunctionCall {
    std::string name;
    std::string arguments;   // the JSON arguments as the model wrote them; never parsed here
    bool operator==(const FunctionCall&) const = default;
};

struct ToolCallMsg {
    std::string id;
    std::string type = "function";
    FunctionCall function;
    bool operator==(const ToolCallMsg&) const = default;
};

struct ChatMessage {
    std::string role;   // "system", "user", "assistant" or "tool"
    std::optional<std::string> content;
    std::optional<std::vector<ToolCallMsg>> tool_calls;
    std::optional<std::string> tool_call_id;

    static ChatMessage system(std::string content);
    static ChatMessage user(std::string content);
    static ChatMessage assistant(std::string content);
    static ChatMessage assistant_with_tools(std::vector<ToolCallMsg> calls);
    static ChatMessage tool_result(std::string tool_call_id, std::string content);

    bool operator==(const ChatMessage&) const = default;
};

struct ChatResponse {
    std::optional<std::string> content;   // trimmed; absent when empty
    std::optional<std::vector<ToolCallMsg>> tool_calls;   // absent when none could be read
};

// [system unless empty, user].
std::vector<ChatMessage> system_and_user(std::string_view system, std::string_view user);

// The wire form of messages: keys in alphabetical order, absent fields left out.
nlohmann::json messages_to_json(const std::vector<ChatMessage>& messages);

// The 32-bit temperature widened exactly to a double; null when not finite.
nlohmann::json temperature_json(float temperature);

// Sets "chat_template_kwargs" to {"enable_thinking": false}, replacing any value there.
void pin_thinking_off(nlohmann::json& body);

// The chat body, keys in alphabetical order. `tools` (an array) and `tool_choice` are sent
// only when given.
nlohmann::json chat_request_json(const std::vector<ChatMessage>& messages, const nlohmann::json* tools,
                                 const nlohmann::json* tool_choice, std::uint32_t max_tokens, float temperature,
                                 bool stream = false);
// chat_request_json written compactly.
std::string chat_request_body(const std::vector<ChatMessage>& messages, const nlohmann::json* tools,
                              const nlohmann::json* tool_choice, std::uint32_t max_tokens, float temperature,
                              bool stream = false);

// Reads a reply of "/v1/chat/completions". Errors: "Chat parse error: ...", "LLM server error:
// ...". Logs the truncation warning and the "[llm] Chat: ..." line.
Result<ChatResponse> parse_chat_reply(std::string_view body, std::uint32_t max_tokens);

// {"type": "function", "function": {"name": name}}: the named-function choice for servers that
// read it (ours takes only the word forms; structured chat sends "required").
nlohmann::json forced_tool_choice(std::string_view name);

// {"type": "json_schema", "json_schema": {"name": name, "schema": schema}}: the response format
// that holds a reply's content to `schema`.
nlohmann::json json_schema_format(std::string_view name, const nlohmann::json& schema);

// A JSON object inside prose: a ```json fence, any fence, else the first balanced braces.
std::optional<std::string> extract_json_block(std::string_view text);

// "LLM server error: {message}" when `reply` carries an error object.
std::optional<Error> server_error_of(const nlohmann::json& reply);

}  // namespace qv::llm
