// The assistant chat's commands (agent/assistant_chat.h): chat_general, chat_meeting and
// chat_prep take the user-priority claim and run the agent with the User lane held to the end
// (chat_prep runs the prep-deep agent, with the prep's documents packed in);
// chat_general_stream streams one tool-less reply as "chat:token" pieces and ends with
// "chat:done"; save_chat_history and load_chat_history keep one conversation per chat context.
#pragma once

#include <filesystem>
#include <functional>

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv {
class EventSink;
}

namespace qv::commands {

// What the streamed and the prep chat need beyond the model: the page's events, the data folder
// the indexing tasks open their own database in, and where those tasks run.
struct ChatServices {
    db::Database& db;
    const llm::LlmHost& llm;
    EventSink* events = nullptr;
    Result<std::filesystem::path> app_data_dir;
    // Starts a document-indexing task; empty: the global runtime's blocking pool.
    std::function<void(std::function<void()>)> spawn;
};

Result<Json> chat_general(const ModelServices& model, const Args& args);
Result<Json> chat_meeting(const ModelServices& model, const Args& args);
Result<Json> chat_prep(const ChatServices& chat, const Args& args);
Result<Json> chat_general_stream(const ChatServices& chat, const Args& args);
Result<Json> save_chat_history(db::Database& db, const Args& args);
Result<Json> load_chat_history(db::Database& db, const Args& args);

}  // namespace qv::commands
