// The memory store (people, commitments, knowledge, facts and their companions), meeting
// preps with their documents and cards, and the research ledger of preps.
#pragma once

#include <string_view>

namespace qv::db::ddl {

inline constexpr std::string_view kCreatePeople = R"sql(
CREATE TABLE IF NOT EXISTS people (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT,
    organization TEXT,
    notes TEXT,
    first_seen_session TEXT,
    last_seen_session TEXT,
    meeting_count INTEGER DEFAULT 1,
    created_at TEXT DEFAULT (datetime('now'))
);
)sql";

inline constexpr std::string_view kCreateCommitments = R"sql(
CREATE TABLE IF NOT EXISTS commitments (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    type TEXT NOT NULL,
    owner TEXT NOT NULL,
    description TEXT NOT NULL,
    assignee TEXT,
    assignee_person_id TEXT,
    assignee_source TEXT,
    assignee_confidence REAL,
    deadline TEXT,
    status TEXT DEFAULT 'open',
    detected_at TEXT,
    resolved_at TEXT,
    resolved_in_session TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_commitments_status ON commitments(status);
)sql";

inline constexpr std::string_view kCreateKnowledge = R"sql(
CREATE TABLE IF NOT EXISTS knowledge (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    type TEXT NOT NULL,
    content TEXT NOT NULL,
    entity TEXT,
    people TEXT,
    confidence REAL DEFAULT 1.0,
    source_quote TEXT,
    contradicts TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    last_confirmed TEXT
);
CREATE INDEX IF NOT EXISTS idx_knowledge_entity ON knowledge(entity);
CREATE INDEX IF NOT EXISTS idx_knowledge_type ON knowledge(type);
)sql";

inline constexpr std::string_view kCreateMeetingPrep = R"sql(
CREATE TABLE IF NOT EXISTS meeting_prep (
    id TEXT PRIMARY KEY,
    local_scope TEXT NOT NULL DEFAULT 'local_legacy',
    session_id TEXT,
    title TEXT NOT NULL,
    people TEXT,
    topics TEXT,
    goal TEXT,
    prep_chat TEXT,
    uploaded_docs TEXT,
    talking_points TEXT,
    context_cache TEXT,
    status TEXT DEFAULT 'prep',
    scheduled_start_at TEXT,
    scheduled_end_at TEXT,
    calendar_name TEXT,
    meeting_location TEXT,
    video_url TEXT,
    attendee_count INTEGER DEFAULT 0,
    source_id TEXT,
    source_external_id TEXT,
    is_likely_meeting INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
)sql";

inline constexpr std::string_view kCreatePrepDocuments = R"sql(
CREATE TABLE IF NOT EXISTS prep_documents (
    id TEXT PRIMARY KEY,
    prep_id TEXT NOT NULL,
    batch_id TEXT,
    filename TEXT NOT NULL,
    source_path TEXT,
    source_hash TEXT,
    mime_type TEXT,
    status TEXT NOT NULL DEFAULT 'staged',
    content_chars INTEGER DEFAULT 0,
    token_estimate INTEGER DEFAULT 0,
    summary TEXT,
    error TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (prep_id) REFERENCES meeting_prep(id)
);
CREATE INDEX IF NOT EXISTS idx_prep_documents_prep ON prep_documents(prep_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_prep_documents_batch ON prep_documents(batch_id);
)sql";

inline constexpr std::string_view kCreatePrepDocumentChunks = R"sql(
CREATE TABLE IF NOT EXISTS prep_document_chunks (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    text TEXT NOT NULL,
    char_count INTEGER DEFAULT 0,
    token_estimate INTEGER DEFAULT 0,
    summary TEXT,
    facts_status TEXT DEFAULT 'pending',
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (document_id) REFERENCES prep_documents(id)
);
CREATE INDEX IF NOT EXISTS idx_prep_document_chunks_doc ON prep_document_chunks(document_id, chunk_index);
)sql";

inline constexpr std::string_view kCreateBriefingCards = R"sql(
CREATE TABLE IF NOT EXISTS briefing_cards (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    type TEXT NOT NULL,
    headline TEXT NOT NULL,
    detail TEXT,
    depth TEXT,
    source_knowledge_ids TEXT,
    triggered_by TEXT,
    timestamp_seconds REAL,
    dismissed BOOLEAN DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_cards_session ON briefing_cards(session_id);
)sql";

inline constexpr std::string_view kCreateMemoryEmbeddings = R"sql(
CREATE TABLE IF NOT EXISTS memory_embeddings (
    id TEXT PRIMARY KEY,
    source_table TEXT NOT NULL,
    source_id TEXT NOT NULL,
    embedding BLOB NOT NULL,
    text_for_embedding TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);
)sql";

inline constexpr std::string_view kCreateFacts = R"sql(
CREATE TABLE IF NOT EXISTS facts (
    id TEXT PRIMARY KEY,
    entity TEXT NOT NULL,
    attribute TEXT NOT NULL,
    value TEXT NOT NULL,
    locked BOOLEAN DEFAULT 0,
    source TEXT,
    session_id TEXT,
    confidence REAL DEFAULT 1.0,
    parent_entity TEXT,
    last_accessed TEXT,
    access_count INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_facts_entity ON facts(entity);
CREATE INDEX IF NOT EXISTS idx_facts_session ON facts(session_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_facts_entity_attr ON facts(entity, attribute);
)sql";

// Earlier values of facts; no primary key, an id may appear several times.
inline constexpr std::string_view kCreateFactsArchive = R"sql(
CREATE TABLE IF NOT EXISTS facts_archive (
    id TEXT NOT NULL,
    entity TEXT NOT NULL,
    attribute TEXT NOT NULL,
    value TEXT NOT NULL,
    locked BOOLEAN DEFAULT 0,
    source TEXT,
    session_id TEXT,
    confidence REAL DEFAULT 1.0,
    parent_entity TEXT,
    last_accessed TEXT,
    access_count INTEGER DEFAULT 0,
    created_at TEXT,
    importance REAL DEFAULT 0.5,
    archived_at TEXT DEFAULT (datetime('now')),
    superseded_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_facts_archive_entity_attr ON facts_archive(entity, attribute);
)sql";

inline constexpr std::string_view kCreateEntityAliases = R"sql(
CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT PRIMARY KEY,
    canonical TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_entity_aliases_canonical ON entity_aliases(canonical);
)sql";

inline constexpr std::string_view kCreateDomainIndex = R"sql(
CREATE TABLE IF NOT EXISTS domain_index (
    id TEXT PRIMARY KEY,
    entity TEXT,
    name TEXT NOT NULL,
    briefing_text TEXT NOT NULL DEFAULT '',
    keywords TEXT NOT NULL DEFAULT '[]',
    related_domains TEXT DEFAULT '[]',
    fact_ids TEXT NOT NULL DEFAULT '[]',
    facts_hash TEXT NOT NULL DEFAULT '',
    contradictions TEXT DEFAULT '[]',
    last_built TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_domain_entity ON domain_index(entity);
)sql";

inline constexpr std::string_view kCreateFactTopics = R"sql(
CREATE TABLE IF NOT EXISTS fact_topics (
    fact_id TEXT NOT NULL,
    topic TEXT NOT NULL,
    PRIMARY KEY (fact_id, topic)
);
CREATE INDEX IF NOT EXISTS idx_fact_topics_topic ON fact_topics(topic);
)sql";

inline constexpr std::string_view kCreateEntityRelationships = R"sql(
CREATE TABLE IF NOT EXISTS entity_relationships (
    id TEXT PRIMARY KEY,
    entity_a TEXT NOT NULL,
    entity_b TEXT NOT NULL,
    relationship_type TEXT NOT NULL,
    confidence REAL DEFAULT 0.8,
    source_session_id TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rel_pair_type ON entity_relationships(entity_a, entity_b, relationship_type);
CREATE INDEX IF NOT EXISTS idx_rel_a ON entity_relationships(entity_a);
CREATE INDEX IF NOT EXISTS idx_rel_b ON entity_relationships(entity_b);
)sql";

inline constexpr std::string_view kCreateEntitySummaries = R"sql(
CREATE TABLE IF NOT EXISTS entity_summaries (
    entity TEXT PRIMARY KEY,
    summary TEXT NOT NULL,
    facts_hash TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
)sql";

inline constexpr std::string_view kCreatePrepResearchLedger = R"sql(
CREATE TABLE IF NOT EXISTS prep_research_ledger (
    id TEXT PRIMARY KEY,
    prep_id TEXT NOT NULL,
    objective_id TEXT,
    semantic_key TEXT NOT NULL,
    action_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    entity TEXT,
    topic TEXT,
    query TEXT,
    source_url TEXT,
    agent_task_id TEXT,
    scores_json TEXT NOT NULL DEFAULT '{}',
    decision TEXT,
    reason TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_prep_research_ledger_prep ON prep_research_ledger(prep_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_prep_research_ledger_key ON prep_research_ledger(prep_id, semantic_key, action_type, status);
CREATE INDEX IF NOT EXISTS idx_prep_research_ledger_task ON prep_research_ledger(agent_task_id);
)sql";

inline constexpr std::string_view kCreatePrepEvidenceCards = R"sql(
CREATE TABLE IF NOT EXISTS prep_evidence_cards (
    id TEXT PRIMARY KEY,
    prep_id TEXT NOT NULL,
    ledger_id TEXT,
    objective_id TEXT,
    entity TEXT,
    claim TEXT NOT NULL,
    source_url TEXT,
    source_title TEXT,
    snippet TEXT,
    source_type TEXT,
    credibility_score REAL DEFAULT 0,
    novelty_score REAL DEFAULT 0,
    specificity_score REAL DEFAULT 0,
    actionability_score REAL DEFAULT 0,
    user_advantage_score REAL DEFAULT 0,
    sharpness_score REAL DEFAULT 0,
    duplicate_penalty REAL DEFAULT 0,
    risk_score REAL DEFAULT 0,
    decision TEXT NOT NULL DEFAULT 'keep_as_context',
    merged_into TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (prep_id) REFERENCES meeting_prep(id)
);
CREATE INDEX IF NOT EXISTS idx_prep_evidence_prep ON prep_evidence_cards(prep_id, decision, user_advantage_score DESC);
CREATE INDEX IF NOT EXISTS idx_prep_evidence_ledger ON prep_evidence_cards(ledger_id);
CREATE INDEX IF NOT EXISTS idx_prep_evidence_objective ON prep_evidence_cards(prep_id, objective_id);
)sql";

}  // namespace qv::db::ddl
