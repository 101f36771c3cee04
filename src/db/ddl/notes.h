// The notes notebook: notebooks, pages (rich-text documents), blocks, their sources, the
// assistant's proposals, the activity feed, the text index, and folders of pages.
#pragma once

#include <string_view>

namespace qv::db::ddl {

// One batch, created together.
inline constexpr std::string_view kCreateNotebookTables = R"sql(
CREATE TABLE IF NOT EXISTS note_notebooks (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    local_scope TEXT NOT NULL DEFAULT 'local_legacy',
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_note_notebooks_updated ON note_notebooks(updated_at DESC);

CREATE TABLE IF NOT EXISTS note_pages (
    id TEXT PRIMARY KEY,
    notebook_id TEXT NOT NULL,
    title TEXT NOT NULL,
    summary TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    pinned INTEGER NOT NULL DEFAULT 0,
    local_scope TEXT NOT NULL DEFAULT 'local_legacy',
    document_json TEXT,
    document_version INTEGER NOT NULL DEFAULT 1,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    last_opened_at TEXT,
    FOREIGN KEY (notebook_id) REFERENCES note_notebooks(id)
);
CREATE INDEX IF NOT EXISTS idx_note_pages_notebook ON note_pages(notebook_id, pinned DESC, updated_at DESC);

CREATE TABLE IF NOT EXISTS note_blocks (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    content TEXT NOT NULL,
    semantic_json TEXT NOT NULL DEFAULT '{}',
    ai_context_json TEXT NOT NULL DEFAULT '{}',
    sort_order REAL NOT NULL DEFAULT 0,
    user_owned INTEGER NOT NULL DEFAULT 1,
    created_by TEXT NOT NULL DEFAULT 'user',
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    version INTEGER NOT NULL DEFAULT 1,
    FOREIGN KEY (page_id) REFERENCES note_pages(id)
);
CREATE INDEX IF NOT EXISTS idx_note_blocks_page ON note_blocks(page_id, sort_order ASC, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_note_blocks_kind ON note_blocks(kind, updated_at DESC);

CREATE TABLE IF NOT EXISTS note_sources (
    id TEXT PRIMARY KEY,
    block_id TEXT,
    source_type TEXT NOT NULL,
    source_id TEXT NOT NULL,
    quote TEXT,
    speaker TEXT,
    timestamp_seconds REAL,
    segment_seq INTEGER,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (block_id) REFERENCES note_blocks(id)
);
CREATE INDEX IF NOT EXISTS idx_note_sources_block ON note_sources(block_id);
CREATE INDEX IF NOT EXISTS idx_note_sources_source ON note_sources(source_type, source_id);

CREATE TABLE IF NOT EXISTS note_proposals (
    id TEXT PRIMARY KEY,
    proposal_type TEXT NOT NULL,
    risk TEXT NOT NULL DEFAULT 'low',
    target_page_id TEXT,
    target_block_id TEXT,
    title TEXT NOT NULL,
    rationale TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    before_preview TEXT,
    after_preview TEXT NOT NULL,
    user_visible_diff TEXT NOT NULL,
    block_payload_json TEXT NOT NULL DEFAULT '{}',
    proposal_payload_json TEXT NOT NULL DEFAULT '{}',
    anchor_json TEXT NOT NULL DEFAULT '{}',
    source_refs_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'pending',
    local_scope TEXT NOT NULL DEFAULT 'local_legacy',
    created_at TEXT DEFAULT (datetime('now')),
    decided_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_note_proposals_status ON note_proposals(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_note_proposals_target ON note_proposals(target_page_id, target_block_id);

CREATE TABLE IF NOT EXISTS note_activity (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    title TEXT NOT NULL,
    detail TEXT,
    page_id TEXT,
    block_id TEXT,
    proposal_id TEXT,
    local_scope TEXT NOT NULL DEFAULT 'local_legacy',
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_note_activity_created ON note_activity(created_at DESC);

CREATE TABLE IF NOT EXISTS note_embeddings (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    source_id TEXT NOT NULL,
    text_for_embedding TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    embedding BLOB,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_note_embeddings_source ON note_embeddings(source_type, source_id);
)sql";

inline constexpr std::string_view kCreateNoteFolders = R"sql(
CREATE TABLE IF NOT EXISTS note_folders (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    parent_folder_id TEXT,
    local_scope TEXT NOT NULL DEFAULT 'local_legacy',
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (parent_folder_id) REFERENCES note_folders(id)
);
CREATE INDEX IF NOT EXISTS idx_note_folders_scope_parent ON note_folders(local_scope, parent_folder_id);
)sql";

}  // namespace qv::db::ddl
