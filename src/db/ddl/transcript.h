// Meetings and their transcripts: sessions, streams, transcript rows, tokens, speakers and
// ground-truth labels. Columns added later by ALTER are in schema.cpp, in build order.
#pragma once

#include <string_view>

namespace qv::db::ddl {

// Holds the SQL text that creates the tables and indexes for recorded sessions, to be run by the
// schema code. IF NOT EXISTS lets a statement run again on an existing database, but leaves an
// existing table as it is, so a column added here reaches new databases only. Child tables name
// their session by `session_id` without ON DELETE CASCADE, so deleting a session does not remove
// their rows by itself. An index statement needs its table, and every column it names, to exist
// first.
inline constexpr std::string_view kCreateSessions = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    ended_at TEXT,
    device_name TEXT,
    total_segments INTEGER DEFAULT 0,
    local_scope TEXT NOT NULL DEFAULT 'local_legacy'
);
)sql";

// AUTOINCREMENT keeps the id of a deleted segment from being used again. `segment_tokens` stores
// that id without a foreign key, so a reused id would attach old tokens to a new segment.
inline constexpr std::string_view kCreateSegments = R"sql(
CREATE TABLE IF NOT EXISTS segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    sequence_number INTEGER NOT NULL,
    speaker TEXT,
    speaker_index INTEGER DEFAULT 0,
    audio_source TEXT DEFAULT 'unknown',
    text TEXT NOT NULL,
    start_time REAL,
    end_time REAL,
    confidence REAL DEFAULT 1.0,
    is_final BOOLEAN DEFAULT 1,
    synced BOOLEAN DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
)sql";

// One name for each speaker index within a session: index 0 in two sessions makes two rows.
// Segments do not reference this table, so a segment may carry an index that has no name here.
inline constexpr std::string_view kCreateSpeakers = R"sql(
CREATE TABLE IF NOT EXISTS speakers (
    session_id TEXT NOT NULL,
    speaker_index INTEGER NOT NULL,
    display_name TEXT NOT NULL,
    PRIMARY KEY (session_id, speaker_index),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
)sql";

inline constexpr std::string_view kCreateGroundTruthLabels = R"sql(
CREATE TABLE IF NOT EXISTS ground_truth_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    t_start REAL NOT NULL,
    t_end REAL NOT NULL,
    speaker_name TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
)sql";

// The second index ends in `id` so that segments with the same start time still come out in a
// fixed order without a separate sort.
inline constexpr std::string_view kSegmentsIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_segments_session ON segments(session_id, sequence_number);
CREATE INDEX IF NOT EXISTS idx_segments_session_time_id ON segments(session_id, start_time, id);
)sql";

inline constexpr std::string_view kCreateGroundTruthLabelsIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_ground_truth_labels_session ON ground_truth_labels(session_id, t_start);
)sql";

// `session_id` stays out of the key because segment ids are unique across sessions; it is repeated
// here so that a session's tokens can be found without joining `segments`. The text holds three
// statements, so it must be run as a batch: preparing it once would compile only the first.
inline constexpr std::string_view kCreateSegmentTokens = R"sql(
CREATE TABLE IF NOT EXISTS segment_tokens (
    session_id TEXT NOT NULL,
    segment_id INTEGER NOT NULL,
    token_index INTEGER NOT NULL,
    t_start REAL NOT NULL,
    t_end REAL NOT NULL,
    token_text TEXT NOT NULL,
    token_prob REAL,
    source TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (segment_id, token_index),
    FOREIGN KEY (session_id) REFERENCES sessions(id)
);
CREATE INDEX IF NOT EXISTS idx_segment_tokens_session_segment ON segment_tokens(session_id, segment_id, token_index);
CREATE INDEX IF NOT EXISTS idx_segment_tokens_session_time ON segment_tokens(session_id, t_start);
)sql";

// Nothing writes or reads it; the session delete clears it.
inline constexpr std::string_view kCreateSegmentEmbeddings = R"sql(
CREATE TABLE IF NOT EXISTS segment_embeddings (
    session_id TEXT NOT NULL,
    sequence_number INTEGER NOT NULL,
    embedding BLOB NOT NULL,
    PRIMARY KEY (session_id, sequence_number)
);
)sql";

inline constexpr std::string_view kCreateMeetingStreams = R"sql(
CREATE TABLE IF NOT EXISTS meeting_streams (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    stream_type TEXT,
    tags TEXT,
    local_scope TEXT NOT NULL DEFAULT 'local_legacy',
    created_at TEXT DEFAULT (datetime('now'))
);
)sql";

// After `archived`, `stream_id` and `continued_from` exist.
inline constexpr std::string_view kSessionListIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_visible_started ON sessions(COALESCE(archived, 0), started_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_archived_started ON sessions(archived, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_stream_started ON sessions(stream_id, started_at DESC);
)sql";

}  // namespace qv::db::ddl
