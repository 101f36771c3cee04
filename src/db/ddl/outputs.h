// What is produced about a meeting: topics, notes, suggestions, highlights, insights and
// action items. Every table but the suggestions declares its session as a foreign key.
#pragma once

#include <string_view>

namespace qv::db::ddl {

inline constexpr std::string_view kCreateHighlights = R"sql(
CREATE TABLE IF NOT EXISTS highlights (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    type TEXT NOT NULL,
    text TEXT NOT NULL,
    segment_start INTEGER,
    segment_end INTEGER,
    synced BOOLEAN DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
)sql";

inline constexpr std::string_view kHighlightsIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_highlights_session ON highlights(session_id);
)sql";

inline constexpr std::string_view kCreateMeetingNotes = R"sql(
CREATE TABLE IF NOT EXISTS meeting_notes (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    text TEXT NOT NULL,
    timestamp_seconds REAL,
    linked_segment_seq INTEGER,
    tags TEXT DEFAULT '[]',
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
)sql";

inline constexpr std::string_view kMeetingNotesIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_notes_session ON meeting_notes(session_id);
)sql";

inline constexpr std::string_view kCreateLocalInsights = R"sql(
CREATE TABLE IF NOT EXISTS local_insights (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    type TEXT NOT NULL,
    content TEXT NOT NULL,
    confidence REAL DEFAULT 1.0,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
CREATE INDEX IF NOT EXISTS idx_insights_session ON local_insights(session_id);
)sql";

inline constexpr std::string_view kCreateLocalActionItems = R"sql(
CREATE TABLE IF NOT EXISTS local_action_items (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    action_summary TEXT NOT NULL,
    evidence_quote TEXT,
    confidence REAL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
CREATE INDEX IF NOT EXISTS idx_local_action_items_session ON local_action_items(session_id, status);
)sql";

// No foreign key: suggestions may name a session that is gone.
inline constexpr std::string_view kCreateTranscriptSuggestions = R"sql(
CREATE TABLE IF NOT EXISTS transcript_suggestions (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    suggestion_type TEXT NOT NULL,
    sequence_number INTEGER,
    original_text TEXT,
    suggested_text TEXT,
    original_speaker TEXT,
    suggested_speaker TEXT,
    confidence REAL DEFAULT 0.8,
    reason TEXT,
    status TEXT DEFAULT 'pending',
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_suggestions_session ON transcript_suggestions(session_id, status);
)sql";

inline constexpr std::string_view kCreateMeetingTopics = R"sql(
CREATE TABLE IF NOT EXISTS meeting_topics (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    topic_name TEXT NOT NULL,
    domain_id TEXT,
    start_time REAL NOT NULL,
    end_time REAL,
    start_segment_seq INTEGER,
    end_segment_seq INTEGER,
    summary TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
CREATE INDEX IF NOT EXISTS idx_topics_session ON meeting_topics(session_id);
CREATE INDEX IF NOT EXISTS idx_topics_session_startseq ON meeting_topics(session_id, start_segment_seq);
)sql";

}  // namespace qv::db::ddl
