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

// Files attached to a page; made by the notes' document upgrade, not at open.
inline constexpr std::string_view kCreateNoteAssets = R"sql(
CREATE TABLE IF NOT EXISTS note_assets (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL,
    file_path TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    original_name TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    width INTEGER,
    height INTEGER,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (page_id) REFERENCES note_pages(id)
);
CREATE INDEX IF NOT EXISTS idx_note_assets_page ON note_assets(page_id, created_at DESC);
)sql";

// The assistant's work on pages: works, their runs, the lens items they extract and the
// page-editor controller's state per work. Made by the notes' work upgrade, not at open.
inline constexpr std::string_view kCreateQelWorkTables = R"sql(
CREATE TABLE IF NOT EXISTS note_ai_blocks (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'once',
    source_policy TEXT NOT NULL DEFAULT 'local_first',
    status TEXT NOT NULL DEFAULT 'working',
    prompt TEXT NOT NULL,
    title TEXT NOT NULL,
    criteria_json TEXT NOT NULL DEFAULT '[]',
    anchor_json TEXT NOT NULL DEFAULT '{}',
    target_preview TEXT,
    live_feed_json TEXT NOT NULL DEFAULT '[]',
    proposal_payload_json TEXT NOT NULL DEFAULT '{}',
    source_refs_json TEXT NOT NULL DEFAULT '[]',
    lens_items_json TEXT NOT NULL DEFAULT '[]',
    run_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    last_run_at TEXT,
    next_run_after TEXT,
    FOREIGN KEY (page_id) REFERENCES note_pages(id)
);
CREATE INDEX IF NOT EXISTS idx_note_ai_blocks_page ON note_ai_blocks(page_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_note_ai_blocks_living ON note_ai_blocks(mode, status, next_run_after);

CREATE TABLE IF NOT EXISTS note_ai_block_runs (
    id TEXT PRIMARY KEY,
    work_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'working',
    request TEXT NOT NULL,
    result_json TEXT NOT NULL DEFAULT '{}',
    error TEXT,
    started_at TEXT DEFAULT (datetime('now')),
    completed_at TEXT,
    FOREIGN KEY (work_id) REFERENCES note_ai_blocks(id)
);
CREATE INDEX IF NOT EXISTS idx_note_ai_block_runs_work ON note_ai_block_runs(work_id, started_at DESC);

CREATE TABLE IF NOT EXISTS note_lens_items (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL,
    work_id TEXT,
    lens TEXT NOT NULL,
    title TEXT NOT NULL,
    summary TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    anchor_json TEXT NOT NULL DEFAULT '{}',
    source_refs_json TEXT NOT NULL DEFAULT '[]',
    item_json TEXT NOT NULL DEFAULT '{}',
    score REAL NOT NULL DEFAULT 0.5,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (page_id) REFERENCES note_pages(id),
    FOREIGN KEY (work_id) REFERENCES note_ai_blocks(id)
);
CREATE INDEX IF NOT EXISTS idx_note_lens_items_page ON note_lens_items(page_id, lens, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_note_lens_items_work ON note_lens_items(work_id);

-- Every controller iteration reads and writes its work's row, so the facts, plan steps,
-- collected block operations and verify outcomes outlive one step of the loop.
CREATE TABLE IF NOT EXISTS note_qel_scratchpad (
    work_id TEXT PRIMARY KEY,
    plan_json TEXT NOT NULL DEFAULT '[]',
    notes_json TEXT NOT NULL DEFAULT '[]',
    draft_ops_json TEXT NOT NULL DEFAULT '[]',
    verify_json TEXT NOT NULL DEFAULT 'null',
    facts_json TEXT NOT NULL DEFAULT '[]',
    iter_count INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT DEFAULT (datetime('now'))
);
)sql";

}  // namespace qv::db::ddl
