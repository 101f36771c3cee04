// One request of a label review to the local model: a system and a user text sent as a chat
// completion at temperature 0 with the review's answer budget, to the chat-completions endpoint
// of the model server at `server_url` ("http://127.0.0.1:<port>"), through the priority lanes with
// a time limit (120 s unless the pass gives its own). Blocks the calling thread until the answer
// or the failure; refused at once while the thread's lane is blocked ("LLM request preempted by
// higher-priority work (...)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::speaker {

struct ReviewReply {
    Result<std::string> body;     // the response body, whatever the HTTP status
    std::uint64_t elapsed_ms = 0;   // from just before the body was built
};

ReviewReply post_review_request(std::string_view server_url, std::string_view system, std::string_view user,
                                std::uint32_t max_tokens, std::uint32_t timeout_seconds = 120);

}  // namespace qv::speaker
