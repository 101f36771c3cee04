// The agent-task queue and its archive, settings, the user profile (which also keeps the
// active scope), chat history, questions to the user and small per-entity or per-session
// state.
#pragma once

#include <string_view>

namespace qv::db::ddl {

inline constexpr std::string_view kCreateUserProfile = R"sql(
CREATE TABLE IF NOT EXISTS user_profile (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT DEFAULT (datetime('now'))
);
)sql";

inline constexpr std::string_view kCreateAppSettings = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

inline constexpr std::string_view kCreateAgentTasks = R"sql(
CREATE TABLE IF NOT EXISTS agent_tasks (
    id TEXT PRIMARY KEY,
    prep_id TEXT,
    task_type TEXT NOT NULL,
    description TEXT NOT NULL,
    priority INTEGER DEFAULT 5,
    status TEXT DEFAULT 'pending',
    parent_task_id TEXT,
    context TEXT,
    result TEXT,
    user_action TEXT,
    facts_affected INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_status ON agent_tasks(status, priority);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_prep ON agent_tasks(prep_id, status);
)sql";

// Rows arrive as copies, so status and created_at carry no default.
inline constexpr std::string_view kCreateAgentTasksArchive = R"sql(
CREATE TABLE IF NOT EXISTS agent_tasks_archive (
    id TEXT PRIMARY KEY,
    prep_id TEXT,
    task_type TEXT NOT NULL,
    description TEXT NOT NULL,
    priority INTEGER DEFAULT 5,
    status TEXT,
    parent_task_id TEXT,
    context TEXT,
    result TEXT,
    user_action TEXT,
    facts_affected INTEGER DEFAULT 0,
    created_at TEXT,
    completed_at TEXT
);
)sql";

inline constexpr std::string_view kCreateChatHistory = R"sql(
CREATE TABLE IF NOT EXISTS chat_history (
    id TEXT PRIMARY KEY,
    context_type TEXT NOT NULL,
    context_id TEXT,
    messages TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_ctx ON chat_history(context_type, context_id);
)sql";

inline constexpr std::string_view kCreateNotesUserState = R"sql(
CREATE TABLE IF NOT EXISTS notes_user_state (
    id TEXT PRIMARY KEY,
    prep_id TEXT NOT NULL,
    section_hash TEXT NOT NULL,
    content_preview TEXT,
    state TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_notes_state_prep ON notes_user_state(prep_id, state);
)sql";

inline constexpr std::string_view kCreateEntityCompleteness = R"sql(
CREATE TABLE IF NOT EXISTS entity_completeness (
    entity TEXT PRIMARY KEY,
    score INTEGER DEFAULT 0,
    last_research TEXT DEFAULT (datetime('now')),
    last_yield INTEGER DEFAULT 0
);
)sql";

// No foreign key: a session's cursors outlive it.
inline constexpr std::string_view kCreateLiveProgressCursor = R"sql(
CREATE TABLE IF NOT EXISTS live_progress_cursor (
    session_id TEXT NOT NULL,
    cursor_kind TEXT NOT NULL,
    last_seq INTEGER,
    updated_at TEXT,
    PRIMARY KEY (session_id, cursor_kind)
);
)sql";

inline constexpr std::string_view kCreateUserQuestions = R"sql(
CREATE TABLE IF NOT EXISTS user_questions (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    prompt TEXT NOT NULL,
    context TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'pending',
    answer TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    answered_at TEXT,
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
CREATE INDEX IF NOT EXISTS idx_user_questions_session_status ON user_questions(session_id, status);
)sql";

}  // namespace qv::db::ddl
