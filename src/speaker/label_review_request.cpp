#include "speaker/label_review_request.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "llm/llm_priority.h"

namespace qv::speaker {

ReviewReply post_review_request(std::string_view server_url, std::string_view system, std::string_view user,
                                std::uint32_t max_tokens, std::uint32_t timeout_seconds) {
    const auto started = std::chrono::steady_clock::now();
    nlohmann::ordered_json body = {
        {"messages",
         nlohmann::ordered_json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}})},
        {"max_tokens", max_tokens},
        {"temperature", 0.0},
    };
    ReviewReply reply;
    reply.body = llm::llm_priority::post_json(std::string(server_url) + "/v1/chat/completions", dump_json(body),
                                              timeout_seconds);
    reply.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return reply;
}

}  // namespace qv::speaker
