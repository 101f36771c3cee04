#include "commands/chat_commands.h"

#include <nlohmann/json.hpp>

#include "agent/assistant_chat.h"
#include "agent/prep_deep.h"
#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "db/state.h"
#include "llm/engine_start.h"
#include "llm/llm_config.h"
#include "meeting/prep_import.h"
#include "memory/prep_documents.h"

namespace qv::commands {
namespace {

// Enough of the message to find the request in the log without copying what the user typed.
constexpr std::size_t kPrepLogBytes = 80;
// The agent loop's reply cap and temperature, so both chats answer alike: 0.4 varies the wording
// without drifting from the context given.
constexpr std::uint32_t kStreamTokens = 6000;
constexpr float kStreamTemperature = 0.4f;

Result<Json> chat_answer(Result<std::string> answer) {
    if (!answer) return failf("Chat failed: {}", answer.error().message());
    return Json(std::move(*answer));
}

// Documents whose text is staged but not indexed yet go to background indexing; any other
// status, or a read that fails, leaves the document as it is.
void index_ready_documents(const ChatServices& chat, const std::filesystem::path& app_data_dir,
                           std::string_view prep_id, const std::vector<std::string>& document_ids) {
    namespace docs = memory::prep_documents;
    for (const auto& id : document_ids) {
        auto doc = docs::get_document(chat.db, id);
        if (!doc || !*doc || (*doc)->status != "ready") continue;
        auto text = docs::document_text(chat.db, id);
        if (!text) continue;
        meeting::spawn_prep_document_indexing(chat.spawn, {.app_data_dir = app_data_dir,
                                                           .document_id = id,
                                                           .prep_id = std::string(prep_id),
                                                           .filename = (*doc)->filename,
                                                           .text = std::move(*text),
                                                           .slot = chat.llm.engine.slot(),
                                                           .events = chat.events});
    }
}

}  // namespace

Result<Json> chat_general(const ModelServices& model, const Args& args) {
    auto lane = claim_user_priority(model.llm, "chat_general");
    if (!lane) return std::unexpected(lane.error());
    return chat_answer(agent::run_general_chat(model.llm.engine, model.db, args.text("message"), args.text("history")));
}

Result<Json> chat_meeting(const ModelServices& model, const Args& args) {
    auto lane = claim_user_priority(model.llm, "chat_meeting");
    if (!lane) return std::unexpected(lane.error());
    return chat_answer(agent::run_meeting_chat(model.llm.engine, model.db, args.text("sessionId"),
                                               args.text("message"), args.text("history")));
}

Result<Json> chat_prep(const ChatServices& chat, const Args& args) {
    const std::string& prep_id = args.text("prepId");
    const std::string& message = args.text("message");
    const std::string& history = args.text("history");
    std::optional<std::vector<std::string>> document_ids;
    // Present but empty still counts: packing then gets an empty selection.
    if (auto it = args.object().find("documentIds"); it != args.object().end() && !it->is_null())
        document_ids = args.strings("documentIds");
    log("[chat_prep] prep_id={} '{}'", prep_id, truncate_utf8(message, kPrepLogBytes));

    // The person typed this: user work, like the other chats, not background work that yields
    // to the hold the last chat left.
    auto lane = claim_user_priority(chat.llm, "chat_prep");
    if (!lane) return std::unexpected(lane.error());

    auto config = llm::default_llm_config_path();
    const agent::PrepChatBudget budget{.config_path = config ? std::optional(*config) : std::nullopt,
                                       .server_url = chat.llm.engine.url().value_or("")};
    std::string text = agent::prep_chat_text(chat.db, budget, prep_id, message, history, document_ids);
    if (document_ids) {
        if (!chat.app_data_dir) return std::unexpected(chat.app_data_dir.error());
        index_ready_documents(chat, *chat.app_data_dir, prep_id, *document_ids);
    }
    return chat_answer(agent::agent_loop_prep_deep(chat.llm.engine, chat.db, prep_id, text, history, message));
}

Result<Json> chat_general_stream(const ChatServices& chat, const Args& args) {
    auto lane = claim_user_priority(chat.llm, "chat_general_stream");
    if (!lane) return std::unexpected(lane.error());
    auto prompt = agent::stream_chat_prompt(chat.db, args.text("message"), args.text("history"));
    if (!prompt) return std::unexpected(prompt.error());
    auto reply = chat.llm.engine.simple_chat_streaming(agent::kStreamChatSystem, *prompt, kStreamTokens,
                                                       kStreamTemperature, chat.events);
    if (!reply) return failf("Chat failed: {}", reply.error().message());
    if (chat.events) chat.events->emit("chat:done", nlohmann::json{{"full_text", *reply}}.dump());
    return Json(std::move(*reply));
}

Result<Json> save_chat_history(db::Database& db, const Args& args) {
    auto saved = db::save_chat_history(db, args.text("contextType"), args.opt_text("contextId"), args.text("messages"));
    if (!saved) return std::unexpected(saved.error());
    return Json();
}

Result<Json> load_chat_history(db::Database& db, const Args& args) {
    return Json(db::load_chat_history(db, args.text("contextType"), args.opt_text("contextId")));
}

}  // namespace qv::commands
