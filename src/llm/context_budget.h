// How many tokens the running model server accepts, and how many of them a chat request can
// spend on documents beside its system and user text. Tokens are estimated from characters
// (3.5 per token); no tokenizer is used. No shared state; both calls block for up to 2 s (one
// `curl` request) and never fail.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::llm {

struct ContextWindowInfo {
    std::uint64_t n_ctx = 0;
    std::string source;   // "live-props", "saved-config" or "fallback"
    std::optional<std::string> model_name;
    std::optional<std::string> preset;   // known only for "saved-config"

    // {"nCtx", "source", "modelName", "preset"}; absent values are null.
    nlohmann::ordered_json to_json() const;
};

struct ChatDocumentBudget {
    std::string source;
    std::uint64_t n_ctx = 0;
    std::uint64_t document_budget = 0;
    // Held back from every budget (16048 tokens together).
    std::array<std::uint64_t, 3> reserves = {6000, 8000, 2048};
    std::uint64_t prompt_tokens = 0;
};

// The server's "/props", else the saved configuration at `config_path`, else 32768 tokens.
// `server_url` is the running server's address (the engine's: the port may not be the
// default); empty when none runs.
ContextWindowInfo active_context_window(const std::optional<std::filesystem::path>& config_path,
                                        std::string_view server_url);

ChatDocumentBudget chat_document_budget(const std::optional<std::filesystem::path>& config_path,
                                        std::string_view system_text, std::string_view user_text,
                                        std::string_view server_url);

// Characters / 3.5, rounded up; 0 for empty or white-space-only text.
std::uint64_t estimate_tokens(std::string_view text);

}  // namespace qv::llm
