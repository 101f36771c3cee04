// The page's meeting preps: the prep records (read by id or by linked session, the recent list,
// create, one-field update and delete), and what is built for a prep from memory: the context
// with talking points, the briefing packet, the briefing text written by one idle cycle at once,
// and the knowledge view; the briefing's views (pinned and dismissed sections, cutting sections)
// and the prep's cards and chat carried into its meeting. Creating a prep starts the new-prep task, which builds its briefing
// and queues its research after the command has answered.
#pragma once

#include <filesystem>

#include "commands/command_body.h"
#include "llm/shared_engine.h"

namespace qv {
class EventSink;
class Runtime;
}  // namespace qv
namespace qv::llm {
struct LlmHost;
}
namespace qv::session {
struct AppState;
}

namespace qv::commands {

// What the prep commands hand their background tasks.
struct PrepServices {
    db::Database& db;
    const llm::LlmHost& host;             // the readiness wait
    llm::SharedLlmEngine engine;          // the application's handle
    std::filesystem::path app_data_dir;   // empty: no task can open its own database
    Runtime& runtime;                     // the tasks run on its blocking pool
    EventSink* events = nullptr;          // the page; none when null
};
PrepServices prep_services(session::AppState& state);

Result<Json> get_meeting_prep(db::Database& db, const Args& args);              // the prep object
Result<Json> list_meeting_preps(db::Database& db, const Args& args);            // at most 20 entries
Result<Json> get_meeting_prep_by_session(db::Database& db, const Args& args);   // the prep or null
Result<Json> create_meeting_prep(const PrepServices& prep, const Args& args);   // the new id
Result<Json> update_meeting_prep(db::Database& db, const Args& args);           // null
Result<Json> delete_meeting_prep(db::Database& db, const Args& args);           // null

Result<Json> generate_prep_context(const PrepServices& prep, const Args& args);   // null, also when skipped
Result<Json> refresh_briefing(const PrepServices& prep, const Args& args);        // a status text
Result<Json> generate_notes_now(const PrepServices& prep, const Args& args);      // a status text
Result<Json> get_prep_knowledge(db::Database& db, const Args& args);              // the knowledge view

Result<Json> get_generated_notes(db::Database& db, const Args& args);          // {notes, tooltips, pinned, dismissed}
Result<Json> pin_notes_section(db::Database& db, const Args& args);            // null
Result<Json> dismiss_notes_section(db::Database& db, const Args& args);        // null
Result<Json> remove_briefing_section(db::Database& db, const Args& args);      // null
Result<Json> get_prep_notes_for_session(db::Database& db, const Args& args);   // cards; [] on any failure
Result<Json> get_prep_chat_for_session(db::Database& db, const Args& args);    // messages; [] on any failure

}  // namespace qv::commands
