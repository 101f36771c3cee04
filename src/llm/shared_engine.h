// The shared handle on the one engine slot: the running model server (LlmEngineInner) or
// nothing. Every model request of the program goes through it.
//
// Two locks, so that session start and stop never wait behind a generation:
//   - the request lock serialises requests (chat, structured chat, stream, completion) and is
//     held for a whole request; installing or removing a server also takes it, so a swap waits
//     for the request in flight;
//   - the slot lock guards only the engine pointer and is held for moments: readiness,
//     re-nicing and cancellation take only this one.
// A request keeps its own reference to the engine, so the server it talks to is never dropped
// under it.
//
// Handles are cheap to copy; copies share the slot and the context-window cell. Thread rule:
// every member is safe from any thread; the request calls block until the reply is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/process_io.h"
#include "llm/chat.h"
#include "llm/llm_config.h"
#include "llm/model_manager.h"
#include "llm/server_process.h"

namespace qv {
class EventSink;
}

namespace qv::llm {

// The one engine slot; shared by handles.
struct EngineSlot;

// Reads one target record from a JSON text (structured chat). Specialise per record.
template <class T>
struct StructuredReader;

class SharedLlmEngine {
public:
    SharedLlmEngine();   // an empty slot and an empty context-window cell
    // A handle on `slot` with its own, empty context-window cell.
    static SharedLlmEngine from_arc(std::shared_ptr<EngineSlot> slot);
    const std::shared_ptr<EngineSlot>& slot() const { return slot_; }

    // Whether a server is installed (not whether it still runs). The first true answer fills
    // the context-window cell from the server.
    bool is_ready() const;
    std::optional<std::uint64_t> context_window() const;
    // The installed server's port and address ("http://127.0.0.1:<port>"); nullopt when none.
    // Its port is not always the default one: ask here, never build the address elsewhere.
    std::optional<std::uint16_t> port() const;
    std::optional<std::string> url() const;
    // Whether a server is installed and its port accepts connections.
    bool port_alive() const;

    // The program's quit: a start in progress ends (its server killed), the installed server is
    // killed at once (a request that uses it fails now instead of being waited for), and every
    // later start fails with "LLM server start cancelled". Returns at once; whoever holds an
    // engine last reaps its server.
    void shutdown() const;
    // Stopped by shutdown(): for the waits of the start paths.
    std::stop_token quit_token() const;

    // Starts a server and installs it, replacing (and stopping) the previous one. Clears
    // INIT_IN_PROGRESS once the attempt has ended. The slot's shutdown stops the start, unless
    // `options` brings its own stop.
    static Status load_static(const std::shared_ptr<EngineSlot>& slot, const std::filesystem::path& server_path,
                              const std::string& model, const LlmConfig& config,
                              const ServerStartOptions& options = {});
    // Installs a started engine, replacing (and stopping) the previous one.
    void install(LlmEngineInner engine) const;
    // Empties the slot (the server is stopped once no request uses it). False when it was empty.
    bool unload() const;

    static void set_model_name(std::string name);
    static std::string loaded_model_name();

    // Re-nices the server; does not wait for a request in flight.
    void adjust_priority(bool recording) const;

    Result<ChatResponse> chat(const std::vector<ChatMessage>& messages, const std::optional<nlohmann::json>& tools,
                              std::uint32_t max_tokens, float temperature) const;
    Result<ChatResponse> chat_with_choice(const std::vector<ChatMessage>& messages,
                                          const std::optional<nlohmann::json>& tools,
                                          const std::optional<nlohmann::json>& tool_choice, std::uint32_t max_tokens,
                                          float temperature) const;
    // chat_with_choice whose reply the server also holds to `response_format`: a forced call
    // reaches servers whose chat template has no tool calls as content held to its schema.
    Result<ChatResponse> chat_with_format(const std::vector<ChatMessage>& messages,
                                          const std::optional<nlohmann::json>& tools,
                                          const std::optional<nlohmann::json>& tool_choice,
                                          const nlohmann::json& response_format, std::uint32_t max_tokens,
                                          float temperature) const;
    Result<std::string> simple_chat(std::string_view system, std::string_view user, std::uint32_t max_tokens,
                                    float temperature) const;
    // simple_chat whose reply the server holds to `schema` (json_schema_format named `name`). The
    // content comes back as written: a reply cut at `max_tokens` is still cut.
    Result<std::string> simple_chat_schema(std::string_view system, std::string_view user, std::string_view name,
                                           const nlohmann::json& schema, std::uint32_t max_tokens,
                                           float temperature) const;

    // The model is made to call the tool (forced: its reply is held to `parameters`) or only
    // offered it (optional); the arguments are read as T through StructuredReader<T>.
    template <class T>
    Result<T> structured_chat(std::string_view system, std::string_view user, std::string_view tool,
                              std::string_view description, const nlohmann::json& parameters, std::uint32_t max_tokens,
                              float temperature) const {
        return structured_as<T>(true, system, user, tool, description, parameters, max_tokens, temperature);
    }
    template <class T>
    Result<T> structured_chat_optional(std::string_view system, std::string_view user, std::string_view tool,
                                       std::string_view description, const nlohmann::json& parameters,
                                       std::uint32_t max_tokens, float temperature) const {
        return structured_as<T>(false, system, user, tool, description, parameters, max_tokens,
                                temperature);
    }

    // Streams the reply, emitting "chat:token" {"text": piece} per piece to `events` (may be
    // null); returns the whole reply trimmed. A cancelled stream returns what came so far; a
    // stream that fails before "[DONE]" is an error, and so is one that goes past what a working
    // server sends: more than max_tokens pieces, kMaxReplyBytes, or silence past stream_silence().
    Result<std::string> simple_chat_streaming(std::string_view system, std::string_view user, std::uint32_t max_tokens,
                                              float temperature, EventSink* events) const;
    // Terminates the streaming request in flight, if any; never waits for it.
    void cancel_generation() const;

    // A raw completion; nullopt when no server is installed.
    Result<std::optional<std::string>> generate(std::string_view prompt, std::uint32_t n_predict,
                                                float temperature) const;

    // The type-erased part of structured chat: `read` reads the arguments text into the
    // caller's record and returns the reader's error text on failure.
    Status structured_chat_with(bool forced, std::string_view system, std::string_view user, std::string_view tool,
                                std::string_view description, const nlohmann::json& parameters, std::uint32_t max_tokens,
                                float temperature,
                                const std::function<std::optional<std::string>(std::string_view)>& read) const;

private:
    explicit SharedLlmEngine(std::shared_ptr<EngineSlot> slot);

    // Posts a chat body to the installed server and reads the reply.
    Result<ChatResponse> post_chat(const std::string& body, std::uint32_t max_tokens) const;

    template <class T>
    Result<T> structured_as(bool forced, std::string_view system, std::string_view user, std::string_view tool,
                            std::string_view description, const nlohmann::json& parameters, std::uint32_t max_tokens,
                            float temperature) const {
        std::optional<T> out;
        auto read = [&](std::string_view text) -> std::optional<std::string> {
            auto r = StructuredReader<T>::read(text);
            if (!r) return r.error().message();
            out = std::move(*r);
            return std::nullopt;
        };
        auto st = structured_chat_with(forced, system, user, tool, description, parameters, max_tokens,
                                       temperature, read);
        if (!st) return std::unexpected(st.error());
        return std::move(*out);
    }

    std::shared_ptr<EngineSlot> slot_;
    struct ContextCell;
    std::shared_ptr<ContextCell> context_window_;
};

// True while an ensure_llm_ready call owns a server start.
inline std::atomic<bool> INIT_IN_PROGRESS{false};

// How long a streamed reply may stay silent before its first byte (the server reads the prompt
// first) and between bytes. Tests shorten it; nullopt restores the program's own limits.
PumpSilence stream_silence();
void set_stream_silence(std::optional<PumpSilence> silence);

}  // namespace qv::llm
