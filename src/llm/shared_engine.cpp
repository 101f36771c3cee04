/*
 * Implements the slot that holds the current model server and the handle's calls that do not
 * stream. A chat call builds its body, takes a lease, which pairs the request lock with a
 * reference to the engine, posts over HTTP and parses the reply before the lease ends. Installing
 * and unloading go through one swap, which takes the request lock first and the slot lock second;
 * code that needs both must keep that order. Quitting takes only the slot lock, so it can cut off
 * a running request.
 */
#include "llm/shared_engine.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "llm/context_budget.h"
#include "llm/engine_slot.h"
#include "llm/llm_priority.h"

namespace qv::llm {
namespace {

// A window below this is taken for a bad reading rather than a server's real size; the presets'
// usual size stands in, as in the context budget.
constexpr std::uint64_t kSmallestUsableContext = 1024;
constexpr std::uint64_t kFallbackContextWindow = 32768;

struct ModelNameCell {
    std::mutex mutex;
    std::string name;
};

// Built on first use, so a call made during another file's static initialisation still finds a
// constructed mutex.
ModelNameCell& loaded_model_cell() {
    static ModelNameCell cell;
    return cell;
}

}  // namespace

// Empty until is_ready() first finds an engine. Its mutex is separate from the slot's locks, so
// reading the window never holds up a swap.
struct SharedLlmEngine::ContextCell {
    std::mutex mutex;
    std::optional<std::uint64_t> value;
};

std::shared_ptr<LlmEngineInner> EngineSlot::engine() {
    std::lock_guard lock(slot_mutex);
    return current;
}

// Gives back whatever did not stay in the slot: the previous engine, null if there was none, or
// `next` itself when a quit refused it. The caller drops that reference after both locks are
// released, so an engine's teardown does not run under them.
std::shared_ptr<LlmEngineInner> EngineSlot::swap(std::shared_ptr<LlmEngineInner> next) {
    std::lock_guard requests(request_mutex);
    std::lock_guard lock(slot_mutex);
    // Checked under the slot lock, which the quit takes after it requests the stop: a server
    // that finished starting during the quit is never left installed and running.
    if (quit.stop_requested() && next) {
        next->kill_now();
        return next;
    }
    std::swap(current, next);
    return next;
}

EngineLease EngineSlot::lease() {
    // The server's priority follows the work waiting for it: a request the user waits for lifts
    // it before it queues behind the request in flight, which then ends sooner too.
    if (auto serving = engine()) serving->follow_priority();
    // May block for the whole of another request. The engine is read again afterwards, because a
    // swap may have replaced it during the wait. From here on the held lock keeps swaps out,
    // though shutdown() can still empty the slot.
    EngineLease l{std::unique_lock(request_mutex), nullptr};
    l.engine = engine();
    if (l.engine) l.engine->follow_priority();
    return l;
}

SharedLlmEngine::SharedLlmEngine() : SharedLlmEngine(std::make_shared<EngineSlot>()) {}
SharedLlmEngine::SharedLlmEngine(std::shared_ptr<EngineSlot> slot)
    : slot_(std::move(slot)), context_window_(std::make_shared<ContextCell>()) {}

SharedLlmEngine SharedLlmEngine::from_arc(std::shared_ptr<EngineSlot> slot) { return SharedLlmEngine(std::move(slot)); }

bool SharedLlmEngine::is_ready() const {
    auto engine = slot_->engine();
    if (!engine) return false;
    // Held during the reading as well, so threads that arrive together wait for the first and
    // reuse its value instead of each asking the server.
    std::lock_guard lock(context_window_->mutex);
    if (!context_window_->value) {
        auto config = default_llm_config_path();
        auto info = active_context_window(config ? std::optional(*config) : std::nullopt, engine->url());
        // A reading of 512 is stored as 32768, while 1024 is kept as it is.
        context_window_->value = info.n_ctx < kSmallestUsableContext ? kFallbackContextWindow : info.n_ctx;
    }
    return true;
}

std::optional<std::uint64_t> SharedLlmEngine::context_window() const {
    std::lock_guard lock(context_window_->mutex);
    return context_window_->value;
}

std::optional<std::uint16_t> SharedLlmEngine::port() const {
    auto engine = slot_->engine();
    return engine ? std::optional(engine->port()) : std::nullopt;
}

std::optional<std::string> SharedLlmEngine::url() const {
    auto engine = slot_->engine();
    return engine ? std::optional(engine->url()) : std::nullopt;
}

bool SharedLlmEngine::port_alive() const {
    auto p = port();
    return p && llm_server_port_alive(*p);
}

void SharedLlmEngine::shutdown() const {
    // The stop comes before the slot lock. A swap that gets the lock first has its engine taken
    // out and killed below; one that gets it later sees the stop and refuses. In the reverse order
    // a server could be installed between the two steps and survive the quit.
    slot_->quit.request_stop();
    std::shared_ptr<LlmEngineInner> engine;
    {
        std::lock_guard lock(slot_->slot_mutex);
        // Moving out leaves the slot null, so later requests find no engine. The kill itself runs
        // after the lock is released.
        engine = std::move(slot_->current);
    }
    if (!engine) return;
    engine->kill_now();
    // Dropped here, which reaps the server and removes its key, unless a request still holds
    // it: that request fails now, and its thread drops it.
}

std::stop_token SharedLlmEngine::quit_token() const { return slot_->quit.get_token(); }

Status SharedLlmEngine::load_static(const std::shared_ptr<EngineSlot>& slot, const std::filesystem::path& server_path,
                                    const std::string& model, const LlmConfig& config,
                                    const ServerStartOptions& options) {
    ServerStartOptions stoppable = options;
    // A default token can never be stopped, so the slot's quit token takes its place. With a
    // caller's own token a quit does not interrupt the start, but the swap below still refuses the
    // finished server.
    if (!stoppable.stop.stop_possible()) stoppable.stop = slot->quit.get_token();
    auto engine = LlmEngineInner::start(server_path, model, config, stoppable);
    if (!engine) {
        // Each way out after the attempt has to clear the flag. A failed start leaves the
        // previously installed server in the slot, since nothing has been swapped yet.
        INIT_IN_PROGRESS.store(false);
        return std::unexpected(engine.error());
    }
    // The old server is stopped before the flag clears, so a waiter never sees the flag free
    // while the new server is not yet installed.
    auto started = std::make_shared<LlmEngineInner>(std::move(*engine));
    // Getting back the same pointer means a quit refused it; otherwise the result is the old
    // engine or null. That temporary dies at the end of this statement, which drops the slot's old
    // reference before the flag clears.
    const bool refused = slot->swap(started) == started;
    INIT_IN_PROGRESS.store(false);
    if (refused) return fail("LLM server start cancelled", ErrorKind::Cancelled);
    return {};
}

// The swap's result is ignored: during a quit the engine is killed and dropped without the caller
// being told.
void SharedLlmEngine::install(LlmEngineInner engine) const {
    slot_->swap(std::make_shared<LlmEngineInner>(std::move(engine)));
}

bool SharedLlmEngine::unload() const { return slot_->swap(nullptr) != nullptr; }

void SharedLlmEngine::set_model_name(std::string name) {
    std::lock_guard lock(loaded_model_cell().mutex);
    loaded_model_cell().name = std::move(name);
}

// The copy is made while the lock is held, so a concurrent set_model_name() cannot change it
// midway.
std::string SharedLlmEngine::loaded_model_name() {
    std::lock_guard lock(loaded_model_cell().mutex);
    return loaded_model_cell().name;
}

void SharedLlmEngine::adjust_priority(bool recording) const {
    if (auto engine = slot_->engine()) engine->adjust_priority(recording);
}

Result<ChatResponse> SharedLlmEngine::chat(const std::vector<ChatMessage>& messages,
                                           const std::optional<nlohmann::json>& tools, std::uint32_t max_tokens,
                                           float temperature) const {
    return chat_with_choice(messages, tools, std::nullopt, max_tokens, temperature);
}

Result<ChatResponse> SharedLlmEngine::chat_with_choice(const std::vector<ChatMessage>& messages,
                                                       const std::optional<nlohmann::json>& tools,
                                                       const std::optional<nlohmann::json>& tool_choice,
                                                       std::uint32_t max_tokens, float temperature) const {
    return post_chat(chat_request_body(messages, tools ? &*tools : nullptr, tool_choice ? &*tool_choice : nullptr,
                                       max_tokens, temperature),
                     max_tokens);
}

Result<ChatResponse> SharedLlmEngine::chat_with_format(const std::vector<ChatMessage>& messages,
                                                       const std::optional<nlohmann::json>& tools,
                                                       const std::optional<nlohmann::json>& tool_choice,
                                                       const nlohmann::json& response_format, std::uint32_t max_tokens,
                                                       float temperature) const {
    // Built as JSON rather than text, so that the format can be added before the body is
    // serialised.
    auto body = chat_request_json(messages, tools ? &*tools : nullptr, tool_choice ? &*tool_choice : nullptr,
                                  max_tokens, temperature);
    body["response_format"] = response_format;
    return post_chat(dump_json(body), max_tokens);
}

Result<ChatResponse> SharedLlmEngine::post_chat(const std::string& body, std::uint32_t max_tokens) const {
    // Lives until the function returns, so the request lock covers both the HTTP exchange and the
    // parsing.
    auto lease = slot_->lease();
    if (!lease.engine) return fail("LLM not ready", ErrorKind::Unavailable);
    // An installed server may have exited by itself; this reports it at once instead of trying to
    // post to it.
    if (!lease.engine->is_alive()) return fail("LLM server is down", ErrorKind::Unavailable);
    auto reply = llm_priority::post_json(lease.engine->url() + "/v1/chat/completions", body, kRequestSeconds);
    if (!reply) return std::unexpected(reply.error());
    return parse_chat_reply(*reply, max_tokens);
}

Result<std::string> SharedLlmEngine::simple_chat(std::string_view system, std::string_view user,
                                                 std::uint32_t max_tokens, float temperature) const {
    auto r = chat(system_and_user(system, user), std::nullopt, max_tokens, temperature);
    if (!r) return std::unexpected(r.error());
    // A reply without content counts as success, so callers that need text must check for an empty
    // result.
    return r->content.value_or("");
}

Result<std::string> SharedLlmEngine::simple_chat_schema(std::string_view system, std::string_view user,
                                                        std::string_view name, const nlohmann::json& schema,
                                                        std::uint32_t max_tokens, float temperature) const {
    auto body = chat_request_json(system_and_user(system, user), nullptr, nullptr, max_tokens, temperature);
    body["response_format"] = json_schema_format(name, schema);
    auto r = post_chat(dump_json(body), max_tokens);
    if (!r) return std::unexpected(r.error());
    return r->content.value_or("");
}

}  // namespace qv::llm
