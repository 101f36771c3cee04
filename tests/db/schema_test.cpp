#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/database.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

using Columns = std::vector<std::string>;

const Columns kTokenFeatureColumns = {
        "session_id", "segment_seq", "token_index", "t_start", "t_end", "token_text", "token_prob",
        "wav2vec2_emb", "wav2vec2_dim", "f0_mean", "f0_std", "rms_mean", "rms_std", "spectral_centroid",
        "spectral_rolloff", "spectral_flatness", "zcr_mean", "voiced_fraction", "n_frames_aggregated",
        "created_at", "pitch_slope_hz_per_s", "energy_slope", "jitter_pct", "shimmer_pct", "vad_posterior",
        "wespeaker_emb", "wespeaker_dim", "wespeaker_time_offset", "pyannote_spk_a", "pyannote_spk_b",
        "pyannote_spk_c", "pyannote_silence", "pyannote_overlap_local_ratio", "pyannote_dom_speaker",
        "pyannote_frames_in_window", "frame_midpoints_secs", "f0_series", "rms_series", "zcr_series",
        "spectral_centroid_series", "spectral_rolloff_series", "spectral_flatness_series",
        "pyannote_class_series", "change_point_drop", "change_point_time_offset", "formant_f1", "formant_f2",
        "formant_f3", "hnr_db", "formant_f1_series", "formant_f2_series", "formant_f3_series", "hnr_db_series",
        "mfcc_series", "lpc_coefs_series", "lpc_residual_rms_series", "lpc_residual_flatness_series",
        "band_energies_series", "speaking_rate_local", "plda_whitened_emb", "plda_whitened_dim",
        "log_mel_series", "spectral_skewness", "spectral_kurtosis", "spectral_skewness_series",
        "spectral_kurtosis_series", "formant_f1_bw", "formant_f2_bw", "formant_f3_bw", "formant_f1_bw_series",
        "formant_f2_bw_series", "formant_f3_bw_series", "f2_minus_f1", "f3_minus_f2", "cpp_db", "h1_h2_db",
        "h1_a3_db", "creaky_frame_count", "cpp_db_series", "h1_h2_db_series", "h1_a3_db_series",
        "chroma_series", "speaker_entropy_last5", "turn_latency_secs", "pause_window_mean", "pause_window_std",
        "emphasis_score", "cluster_cosines", "cluster_ids", "valence_proxy", "arousal_proxy",
        "question_intonation", "overlap_onset_score", "is_listener_feedback", "spectral_crest",
        "spectral_crest_series", "f0_contour_skewness", "f0_derivative_mean", "voice_break_count",
        "speaking_rate_variance", "naq", "naq_series", "spectral_contrast_mean", "spectral_contrast_series",
        "formant_f1_intensity", "formant_f2_intensity", "formant_f3_intensity", "formant_f1_intensity_series",
        "formant_f2_intensity_series", "formant_f3_intensity_series", "token_t_end", "token_logprob",
        "token_ts_prob", "token_ts_prob_sum", "is_non_speech_token",
};

const Columns kAgentTaskColumns = {"id", "prep_id", "task_type", "description", "priority", "status",
                                   "parent_task_id", "context", "result", "user_action", "facts_affected",
                                   "created_at", "completed_at"};

// Every table of a new file with its columns in order (CREATE columns, then added ones).
const std::map<std::string, Columns> kTables = {
    {"sessions", {"id", "title", "started_at", "ended_at", "device_name", "total_segments", "local_scope", "archived",
                  "archive_reason", "stream_id", "continued_from", "audio_unsaved_s"}},
    {"segment_embeddings", {"session_id", "sequence_number", "embedding"}},
    {"meeting_streams", {"id", "name", "description", "stream_type", "tags", "local_scope", "created_at"}},
    {"segments", {"id", "session_id", "sequence_number", "speaker", "speaker_index", "audio_source", "text",
                  "start_time", "end_time", "confidence", "is_final", "synced", "created_at", "topic_id",
                  "parent_segment_id", "split_index", "tdrz_speaker_turn_next", "avg_logprob",
                  "discourse_start_marker", "punct_density", "is_question", "mean_token_len", "bpe_split_ratio",
                  "speaker_label_provisional", "speaker_label_refining", "speaker_label_final",
                  "speaker_label_tier", "last_refined_at", "span_status", "span_boundary_source",
                  "span_confidence", "span_evidence_json", "speaker_identity_status"}},
    {"segment_tokens", {"session_id", "segment_id", "token_index", "t_start", "t_end", "token_text", "token_prob",
                        "source", "created_at"}},
    {"token_features", kTokenFeatureColumns},
    {"speakers", {"session_id", "speaker_index", "display_name", "people_id"}},
    {"ground_truth_labels", {"id", "session_id", "t_start", "t_end", "speaker_name", "created_at"}},
    {"meeting_topics", {"id", "session_id", "topic_name", "domain_id", "start_time", "end_time", "start_segment_seq",
                        "end_segment_seq", "summary", "created_at"}},
    {"meeting_notes", {"id", "session_id", "text", "timestamp_seconds", "linked_segment_seq", "tags", "created_at",
                       "topic_id", "status"}},
    {"transcript_suggestions", {"id", "session_id", "suggestion_type", "sequence_number", "original_text",
                                "suggested_text", "original_speaker", "suggested_speaker", "confidence", "reason",
                                "status", "created_at"}},
    {"highlights", {"id", "session_id", "type", "text", "segment_start", "segment_end", "synced", "created_at"}},
    {"local_insights", {"id", "session_id", "type", "content", "confidence", "created_at"}},
    {"local_action_items", {"id", "session_id", "action_summary", "evidence_quote", "confidence", "status",
                            "created_at"}},
    {"agent_tasks", [] {
         Columns c = kAgentTaskColumns;
         c.push_back("started_at");
         return c;
     }()},
    {"agent_tasks_archive", kAgentTaskColumns},
    {"app_settings", {"key", "value"}},
    {"user_profile", {"key", "value", "updated_at"}},
    {"chat_history", {"id", "context_type", "context_id", "messages", "created_at", "updated_at"}},
    {"user_questions", {"id", "session_id", "kind", "prompt", "context", "status", "answer", "created_at",
                        "answered_at"}},
    {"entity_completeness", {"entity", "score", "last_research", "last_yield"}},
    {"live_progress_cursor", {"session_id", "cursor_kind", "last_seq", "updated_at"}},
    {"notes_user_state", {"id", "prep_id", "section_hash", "content_preview", "state", "created_at"}},
    {"people", {"id", "name", "role", "organization", "notes", "first_seen_session", "last_seen_session",
                "meeting_count", "created_at", "voice_centroid", "voice_variance", "voice_last_seen",
                "voice_multimodal"}},
    {"commitments", {"id", "session_id", "type", "owner", "description", "assignee", "assignee_person_id",
                     "assignee_source", "assignee_confidence", "deadline", "status", "detected_at", "resolved_at",
                     "resolved_in_session", "created_at", "mine"}},
    {"knowledge", {"id", "session_id", "type", "content", "entity", "people", "confidence", "source_quote",
                   "contradicts", "created_at", "last_confirmed"}},
    {"meeting_prep", {"id", "local_scope", "session_id", "title", "people", "topics", "goal", "prep_chat",
                      "uploaded_docs", "talking_points", "context_cache", "status", "scheduled_start_at",
                      "scheduled_end_at", "calendar_name", "meeting_location", "video_url", "attendee_count",
                      "source_id", "source_external_id", "is_likely_meeting", "created_at", "last_extraction_result",
                      "stream_id", "research_plan", "generated_notes", "tooltip_definitions", "notes_hash"}},
    {"prep_documents", {"id", "prep_id", "batch_id", "filename", "source_path", "source_hash", "mime_type", "status",
                        "content_chars", "token_estimate", "summary", "error", "created_at", "updated_at"}},
    {"prep_document_chunks", {"id", "document_id", "chunk_index", "text", "char_count", "token_estimate", "summary",
                              "facts_status", "created_at", "text_offset"}},
    {"briefing_cards", {"id", "session_id", "type", "headline", "detail", "depth", "source_knowledge_ids",
                        "triggered_by", "timestamp_seconds", "dismissed", "created_at", "segment_seq"}},
    {"memory_embeddings", {"id", "source_table", "source_id", "embedding", "text_for_embedding", "created_at"}},
    {"facts", {"id", "entity", "attribute", "value", "locked", "source", "session_id", "confidence", "parent_entity",
               "last_accessed", "access_count", "created_at", "importance", "source_type", "mentioned_in_sessions",
               "related_entities", "last_confirmed_at", "stream_id", "context_note", "meeting_title"}},
    {"facts_archive", {"id", "entity", "attribute", "value", "locked", "source", "session_id", "confidence",
                       "parent_entity", "last_accessed", "access_count", "created_at", "importance", "archived_at",
                       "superseded_by"}},
    {"entity_aliases", {"alias", "canonical", "created_at"}},
    {"domain_index", {"id", "entity", "name", "briefing_text", "keywords", "related_domains", "fact_ids",
                      "facts_hash", "contradictions", "last_built", "created_at"}},
    {"fact_topics", {"fact_id", "topic"}},
    {"entity_relationships", {"id", "entity_a", "entity_b", "relationship_type", "confidence", "source_session_id",
                              "created_at"}},
    {"entity_summaries", {"entity", "summary", "facts_hash", "created_at"}},
    {"prep_research_ledger", {"id", "prep_id", "objective_id", "semantic_key", "action_type", "status", "entity",
                              "topic", "query", "source_url", "agent_task_id", "scores_json", "decision", "reason",
                              "created_at", "completed_at"}},
    {"prep_evidence_cards", {"id", "prep_id", "ledger_id", "objective_id", "entity", "claim", "source_url",
                             "source_title", "snippet", "source_type", "credibility_score", "novelty_score",
                             "specificity_score", "actionability_score", "user_advantage_score", "sharpness_score",
                             "duplicate_penalty", "risk_score", "decision", "merged_into", "created_at"}},
    {"note_notebooks", {"id", "title", "description", "local_scope", "created_at", "updated_at"}},
    {"note_pages", {"id", "notebook_id", "title", "summary", "tags", "pinned", "local_scope", "document_json",
                    "document_version", "created_at", "updated_at", "last_opened_at", "folder_id"}},
    {"note_blocks", {"id", "page_id", "kind", "content", "semantic_json", "ai_context_json", "sort_order",
                     "user_owned", "created_by", "created_at", "updated_at", "version"}},
    {"note_sources", {"id", "block_id", "source_type", "source_id", "quote", "speaker", "timestamp_seconds",
                      "segment_seq", "created_at"}},
    {"note_proposals", {"id", "proposal_type", "risk", "target_page_id", "target_block_id", "title", "rationale",
                        "confidence", "before_preview", "after_preview", "user_visible_diff", "block_payload_json",
                        "proposal_payload_json", "anchor_json", "source_refs_json", "status", "local_scope",
                        "created_at", "decided_at"}},
    {"note_activity", {"id", "event_type", "title", "detail", "page_id", "block_id", "proposal_id", "local_scope",
                       "created_at"}},
    {"note_embeddings", {"id", "source_type", "source_id", "text_for_embedding", "metadata_json", "embedding",
                         "created_at", "updated_at"}},
    {"note_folders", {"id", "title", "parent_folder_id", "local_scope", "created_at", "updated_at"}},
};

// Every named index: its table and key ("<expr>" for an expression), " UNIQUE" when unique.
const std::map<std::string, std::string> kIndexes = {
        {"idx_segments_session", "segments(session_id, sequence_number)"},
        // Partial: only transcript rows the open-time backfill still has to fix.
        {"idx_segments_backfill", "segments(id)"},
        {"idx_segments_session_time_id", "segments(session_id, start_time, id)"},
        {"idx_highlights_session", "highlights(session_id)"},
        {"idx_notes_session", "meeting_notes(session_id)"},
        {"idx_ground_truth_labels_session", "ground_truth_labels(session_id, t_start)"},
        {"idx_token_features_session", "token_features(session_id, segment_seq, token_index)"},
        {"idx_token_features_time", "token_features(session_id, t_start)"},
        {"idx_token_features_mid", "token_features(session_id, <expr>)"},
        {"idx_segment_tokens_session_segment", "segment_tokens(session_id, segment_id, token_index)"},
        {"idx_segment_tokens_session_time", "segment_tokens(session_id, t_start)"},
        {"idx_insights_session", "local_insights(session_id)"},
        {"idx_local_action_items_session", "local_action_items(session_id, status)"},
        {"idx_commitments_status", "commitments(status)"},
        {"idx_knowledge_entity", "knowledge(entity)"},
        {"idx_knowledge_type", "knowledge(type)"},
        {"idx_prep_documents_prep", "prep_documents(prep_id, created_at DESC)"},
        {"idx_prep_documents_batch", "prep_documents(batch_id)"},
        {"idx_prep_document_chunks_doc", "prep_document_chunks(document_id, chunk_index)"},
        {"idx_cards_session", "briefing_cards(session_id)"},
        {"idx_facts_entity", "facts(entity)"},
        {"idx_facts_session", "facts(session_id)"},
        {"idx_facts_entity_attr", "facts(entity, attribute) UNIQUE"},
        {"idx_facts_parent", "facts(parent_entity)"},
        {"idx_facts_archive_entity_attr", "facts_archive(entity, attribute)"},
        {"idx_entity_aliases_canonical", "entity_aliases(canonical)"},
        {"idx_domain_entity", "domain_index(entity)"},
        {"idx_fact_topics_topic", "fact_topics(topic)"},
        {"idx_rel_pair_type", "entity_relationships(entity_a, entity_b, relationship_type) UNIQUE"},
        {"idx_rel_a", "entity_relationships(entity_a)"},
        {"idx_rel_b", "entity_relationships(entity_b)"},
        {"idx_notes_session_status_topic", "meeting_notes(session_id, status, topic_id)"},
        {"idx_sessions_visible_started", "sessions(<expr>, started_at DESC)"},
        {"idx_sessions_archived_started", "sessions(archived, started_at DESC)"},
        {"idx_sessions_stream_started", "sessions(stream_id, started_at DESC)"},
        {"idx_suggestions_session", "transcript_suggestions(session_id, status)"},
        {"idx_agent_tasks_status", "agent_tasks(status, priority)"},
        {"idx_agent_tasks_prep", "agent_tasks(prep_id, status)"},
        {"idx_agent_tasks_type_status", "agent_tasks(task_type, status)"},
        {"idx_chat_ctx", "chat_history(context_type, context_id)"},
        {"idx_meeting_prep_schedule", "meeting_prep(status, scheduled_start_at)"},
        {"idx_meeting_prep_source_event", "meeting_prep(source_id, source_external_id)"},
        {"idx_people_name_lower", "people(<expr>)"},
        {"idx_notes_state_prep", "notes_user_state(prep_id, state)"},
        {"idx_note_notebooks_updated", "note_notebooks(updated_at DESC)"},
        {"idx_note_pages_notebook", "note_pages(notebook_id, pinned DESC, updated_at DESC)"},
        {"idx_note_blocks_page", "note_blocks(page_id, sort_order, created_at)"},
        {"idx_note_blocks_kind", "note_blocks(kind, updated_at DESC)"},
        {"idx_note_sources_block", "note_sources(block_id)"},
        {"idx_note_sources_source", "note_sources(source_type, source_id)"},
        {"idx_note_proposals_status", "note_proposals(status, created_at DESC)"},
        {"idx_note_proposals_target", "note_proposals(target_page_id, target_block_id)"},
        {"idx_note_activity_created", "note_activity(created_at DESC)"},
        {"idx_note_embeddings_source", "note_embeddings(source_type, source_id)"},
        {"idx_prep_research_ledger_prep", "prep_research_ledger(prep_id, status, created_at)"},
        {"idx_prep_research_ledger_key", "prep_research_ledger(prep_id, semantic_key, action_type, status)"},
        {"idx_prep_research_ledger_task", "prep_research_ledger(agent_task_id)"},
        {"idx_prep_evidence_prep", "prep_evidence_cards(prep_id, decision, user_advantage_score DESC)"},
        {"idx_prep_evidence_ledger", "prep_evidence_cards(ledger_id)"},
        {"idx_prep_evidence_objective", "prep_evidence_cards(prep_id, objective_id)"},
        {"idx_topics_session", "meeting_topics(session_id)"},
        {"idx_topics_session_startseq", "meeting_topics(session_id, start_segment_seq)"},
        {"idx_segments_session_seq_split", "segments(session_id, sequence_number, split_index, id)"},
        {"idx_user_questions_session_status", "user_questions(session_id, status)"},
        {"idx_segments_session_id", "segments(session_id, id)"},
        {"idx_segments_session_end", "segments(session_id, end_time)"},
        {"idx_note_folders_scope_parent", "note_folders(local_scope, parent_folder_id)"},
        {"idx_note_pages_scope_folder", "note_pages(local_scope, folder_id)"},
        {"idx_sessions_scope_visible_started", "sessions(local_scope, <expr>, started_at DESC)"},
        {"idx_sessions_scope_archived_started", "sessions(local_scope, archived, started_at DESC)"},
        {"idx_streams_scope_created", "meeting_streams(local_scope, created_at DESC)"},
        {"idx_note_notebooks_scope_updated", "note_notebooks(local_scope, updated_at DESC)"},
        {"idx_note_pages_scope_notebook", "note_pages(local_scope, notebook_id, pinned DESC, updated_at DESC)"},
        {"idx_note_proposals_scope_status", "note_proposals(local_scope, status, created_at DESC)"},
        {"idx_note_activity_scope_created", "note_activity(local_scope, created_at DESC)"},
        {"idx_meeting_prep_scope_schedule", "meeting_prep(local_scope, status, scheduled_start_at, created_at)"},
        {"idx_meeting_prep_scope_created", "meeting_prep(local_scope, created_at DESC)"},
        {"idx_meeting_prep_scope_session", "meeting_prep(session_id, local_scope, created_at DESC)"},
};

std::set<std::string> table_names(Database& db) {
    auto rows = test::texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    return {rows.begin(), rows.end()};
}

std::map<std::string, std::string> index_definitions(Database& db) {
    std::map<std::string, std::string> out;
    for (const auto& name : test::texts(db, "SELECT name FROM sqlite_master WHERE type = 'index' "
                                            "AND name NOT LIKE 'sqlite_autoindex_%'")) {
        auto table = db.query_one("SELECT tbl_name FROM sqlite_master WHERE name = ?1", {name},
                                  [](const Statement& r) { return r.text(0); });
        auto keys = db.query("SELECT name, desc FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", {name},
                             [](const Statement& r) {
                                 return (r.is_null(0) ? std::string("<expr>") : r.text(0)) +
                                        (r.int64(1) ? " DESC" : "");
                             });
        auto unique = db.query_one("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2",
                                   {table.value().value(), name}, [](const Statement& r) { return r.int64(0); });
        std::string def = **table + "(";
        for (std::size_t i = 0; i < keys->size(); ++i) def += (i ? ", " : "") + (*keys)[i];
        out[name] = def + ")" + (unique.value().value_or(0) ? " UNIQUE" : "");
    }
    return out;
}

// type, name, table and SQL of every schema object, in creation order.
std::vector<std::string> schema_dump(Database& db) {
    return test::texts(db, "SELECT type || '|' || name || '|' || tbl_name || '|' || IFNULL(sql, '') "
                           "FROM sqlite_master ORDER BY rowid");
}

void expect_full_schema(Database& db) {
    std::set<std::string> want_tables;
    for (const auto& [name, _] : kTables) want_tables.insert(name);
    EXPECT_EQ(table_names(db), want_tables);
    EXPECT_EQ(index_definitions(db), kIndexes);
}

struct SchemaTest : ::testing::Test {
    test::TempDir dir{"db-schema"};
};

TEST_F(SchemaTest, NewFileHasEveryTableIndexAndColumnInOrder) {
    Database db = test::open_db(dir.path());
    ASSERT_EQ(kTables.size(), 48u);
    ASSERT_EQ(kIndexes.size(), 78u);
    expect_full_schema(db);
    for (const auto& [table, columns] : kTables) {
        SCOPED_TRACE(table);
        EXPECT_EQ(test::column_names(db, table), columns);
    }
    EXPECT_EQ(kTokenFeatureColumns.size(), 115u);
    EXPECT_EQ(kTables.at("segments").size(), 33u);
}

TEST_F(SchemaTest, ReopeningChangesNoTableOrIndex) {
    std::vector<std::string> first;
    std::int64_t version = 0;
    {
        Database db = test::open_db(dir.path());
        first = schema_dump(db);
        version = test::int_of(db, "PRAGMA schema_version");
    }
    Database again = test::open_db(dir.path());
    EXPECT_EQ(schema_dump(again), first);
    EXPECT_EQ(test::int_of(again, "PRAGMA schema_version"), version);
}

// Defaults a reader relies on when a writer leaves a column out.
TEST_F(SchemaTest, DefaultsOfNewRows) {
    Database db = test::open_db(dir.path());
    ASSERT_TRUE(db.execute_batch(R"sql(
INSERT INTO sessions (id) VALUES ('s1');
INSERT INTO segments (session_id, sequence_number, text) VALUES ('s1', 1, 'hi');
INSERT INTO meeting_notes (id, session_id, text) VALUES ('n1', 's1', 'note');
INSERT INTO transcript_suggestions (id, session_id, suggestion_type) VALUES ('t1', 's1', 'question');
INSERT INTO facts (id, entity, attribute, value) VALUES ('f1', 'acme', 'ceo', 'Ann');
INSERT INTO agent_tasks (id, task_type, description) VALUES ('a1', 'research', 'look');
INSERT INTO agent_tasks_archive (id, task_type, description) VALUES ('a1', 'research', 'look');
INSERT INTO user_questions (id, session_id, kind, prompt) VALUES ('q1', 's1', 'who', 'Who?');
INSERT INTO domain_index (id, name) VALUES ('d1', 'sales');
INSERT INTO meeting_prep (id, title) VALUES ('p1', 'Sync');
INSERT INTO prep_evidence_cards (id, prep_id, claim) VALUES ('e1', 'p1', 'claim');
INSERT INTO note_notebooks (id, title) VALUES ('nb', 'Book');
INSERT INTO note_pages (id, notebook_id, title) VALUES ('pg', 'nb', 'Page');
INSERT INTO note_blocks (id, page_id, kind, content) VALUES ('b1', 'pg', 'text', 'x');
INSERT INTO note_proposals (id, proposal_type, title, rationale, after_preview, user_visible_diff)
  VALUES ('pr', 'add_block', 't', 'r', 'a', 'd');
)sql"));
    struct Case {
        const char* select;
        const char* want;
    };
    const Case cases[] = {
        {"SELECT quote(local_scope) || ' ' || archived || ' ' || total_segments || ' ' || (started_at IS NOT NULL) FROM sessions",
         "'local_legacy' 0 0 1"},
        {"SELECT audio_source || ' ' || speaker_index || ' ' || split_index || ' ' || is_final || ' ' || confidence FROM segments",
         "unknown 0 0 1 1.0"},
        {"SELECT status || ' ' || tags || ' ' || quote(topic_id) FROM meeting_notes", "active [] NULL"},
        {"SELECT confidence || ' ' || status FROM transcript_suggestions", "0.8 pending"},
        {"SELECT importance || ' ' || source_type || ' ' || mentioned_in_sessions || ' ' || related_entities || ' ' || "
         "access_count || ' ' || confidence || ' ' || locked FROM facts",
         "0.5 unknown [] [] 0 1.0 0"},
        {"SELECT priority || ' ' || status || ' ' || facts_affected FROM agent_tasks", "5 pending 0"},
        {"SELECT quote(status) || ' ' || quote(created_at) FROM agent_tasks_archive", "NULL NULL"},
        {"SELECT context || ' ' || status FROM user_questions", "{} pending"},
        {"SELECT quote(briefing_text) || ' ' || keywords || ' ' || fact_ids || ' ' || related_domains FROM domain_index",
         "'' [] [] []"},
        {"SELECT local_scope || ' ' || status || ' ' || attendee_count || ' ' || is_likely_meeting FROM meeting_prep",
         "local_legacy prep 0 0"},
        {"SELECT decision || ' ' || risk_score FROM prep_evidence_cards", "keep_as_context 0.0"},
        {"SELECT tags || ' ' || pinned || ' ' || document_version || ' ' || local_scope || ' ' || quote(folder_id) "
         "FROM note_pages",
         "[] 0 1 local_legacy NULL"},
        {"SELECT semantic_json || ' ' || ai_context_json || ' ' || created_by || ' ' || version || ' ' || user_owned "
         "FROM note_blocks",
         "{} {} user 1 1"},
        {"SELECT risk || ' ' || confidence || ' ' || block_payload_json || ' ' || proposal_payload_json || ' ' || "
         "anchor_json || ' ' || source_refs_json || ' ' || status || ' ' || local_scope FROM note_proposals",
         "low 0.5 {} {} {} [] pending local_legacy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        EXPECT_EQ(test::text_of(db, c.select), c.want);
    }
}

TEST_F(SchemaTest, KeysAndForeignKeysAreEnforced) {
    Database db = test::open_db(dir.path());
    ASSERT_TRUE(db.execute_batch(R"sql(
INSERT INTO sessions (id) VALUES ('s1');
INSERT INTO segments (session_id, sequence_number, text) VALUES ('s1', 1, 'hi');
INSERT INTO meeting_prep (id, title) VALUES ('p1', 'Sync');
INSERT INTO prep_documents (id, prep_id, filename) VALUES ('d1', 'p1', 'a.pdf');
INSERT INTO note_notebooks (id, title) VALUES ('nb', 'Book');
INSERT INTO note_pages (id, notebook_id, title) VALUES ('pg', 'nb', 'Page');
INSERT INTO facts (id, entity, attribute, value) VALUES ('f1', 'acme', 'ceo', 'Ann');
INSERT INTO entity_relationships (id, entity_a, entity_b, relationship_type) VALUES ('r1', 'a', 'b', 'works_with');
INSERT INTO fact_topics (fact_id, topic) VALUES ('f1', 'org');
INSERT INTO live_progress_cursor (session_id, cursor_kind, last_seq) VALUES ('s1', 'live_correction', 3);
)sql"));
    const std::string fk = "FOREIGN KEY constraint failed";
    struct Case {
        const char* sql;
        std::string error;   // empty: accepted
    };
    const Case cases[] = {
        {"INSERT INTO segments (session_id, sequence_number, text) VALUES ('nope', 1, 'x')", fk},
        {"INSERT INTO segment_tokens VALUES ('nope', 1, 0, 0, 1, 'x', NULL, NULL, 0)", fk},
        {"INSERT INTO speakers (session_id, speaker_index, display_name) VALUES ('nope', 1, 'A')", fk},
        {"INSERT INTO ground_truth_labels (session_id, t_start, t_end, speaker_name, created_at) "
         "VALUES ('nope', 0, 1, 'A', 0)", fk},
        {"INSERT INTO token_features (session_id, segment_seq, token_index, t_start, t_end, token_text, token_prob, "
         "wav2vec2_dim, n_frames_aggregated, created_at) VALUES ('nope', 1, 0, 0, 1, 'x', 1, 0, 0, 0)", fk},
        {"INSERT INTO meeting_topics (id, session_id, topic_name, start_time) VALUES ('t', 'nope', 'x', 0)", fk},
        {"INSERT INTO meeting_notes (id, session_id, text) VALUES ('n', 'nope', 'x')", fk},
        {"INSERT INTO highlights (id, session_id, type, text) VALUES ('h', 'nope', 'x', 'x')", fk},
        {"INSERT INTO local_insights (id, session_id, type, content) VALUES ('i', 'nope', 'x', 'x')", fk},
        {"INSERT INTO local_action_items (id, session_id, action_summary) VALUES ('a', 'nope', 'x')", fk},
        {"INSERT INTO user_questions (id, session_id, kind, prompt) VALUES ('q', 'nope', 'x', 'x')", fk},
        {"INSERT INTO transcript_suggestions (id, session_id, suggestion_type) VALUES ('s', 'nope', 'question')", ""},
        {"INSERT INTO briefing_cards (id, session_id, type, headline) VALUES ('c', 'nope', 'x', 'x')", ""},
        {"INSERT INTO live_progress_cursor (session_id, cursor_kind) VALUES ('nope', 'live_correction')", ""},
        {"INSERT INTO prep_documents (id, prep_id, filename) VALUES ('d2', 'nope', 'x')", fk},
        {"INSERT INTO prep_document_chunks (id, document_id, chunk_index, text) VALUES ('c', 'nope', 0, 'x')", fk},
        {"INSERT INTO prep_evidence_cards (id, prep_id, claim) VALUES ('e', 'nope', 'x')", fk},
        {"INSERT INTO note_pages (id, notebook_id, title) VALUES ('p2', 'nope', 'x')", fk},
        {"INSERT INTO note_blocks (id, page_id, kind, content) VALUES ('b', 'nope', 'x', 'x')", fk},
        {"INSERT INTO note_sources (id, block_id, source_type, source_id) VALUES ('s', 'nope', 'x', 'x')", fk},
        {"INSERT INTO note_sources (id, block_id, source_type, source_id) VALUES ('s0', NULL, 'x', 'x')", ""},
        {"INSERT INTO note_folders (id, title, parent_folder_id) VALUES ('f', 'x', 'nope')", fk},
        {"DELETE FROM sessions WHERE id = 's1'", fk},
        {"DELETE FROM meeting_prep WHERE id = 'p1'", fk},
        {"DELETE FROM note_notebooks WHERE id = 'nb'", fk},
        {"INSERT INTO facts (id, entity, attribute, value) VALUES ('f2', 'acme', 'ceo', 'Bo')",
         "UNIQUE constraint failed: facts.entity, facts.attribute"},
        {"INSERT INTO entity_relationships (id, entity_a, entity_b, relationship_type) VALUES ('r2', 'a', 'b', 'works_with')",
         "UNIQUE constraint failed: entity_relationships.entity_a, entity_relationships.entity_b, "
         "entity_relationships.relationship_type"},
        {"INSERT INTO fact_topics (fact_id, topic) VALUES ('f1', 'org')",
         "UNIQUE constraint failed: fact_topics.fact_id, fact_topics.topic"},
        {"INSERT INTO live_progress_cursor (session_id, cursor_kind) VALUES ('s1', 'live_correction')",
         "UNIQUE constraint failed: live_progress_cursor.session_id, live_progress_cursor.cursor_kind"},
        {"INSERT INTO facts_archive (id, entity, attribute, value) VALUES ('f1', 'acme', 'ceo', 'Ann'), "
         "('f1', 'acme', 'ceo', 'Ann')", ""},
        {"INSERT INTO sessions (id, started_at) VALUES ('s9', NULL)", "NOT NULL constraint failed: sessions.started_at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = db.execute(c.sql);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// A file written by older builds: narrower tables, no scope columns, no lane column.
constexpr std::string_view kOldSchema = R"sql(
CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT, started_at TEXT NOT NULL DEFAULT (datetime('now')),
  ended_at TEXT, device_name TEXT, total_segments INTEGER DEFAULT 0);
CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, sequence_number INTEGER NOT NULL,
  speaker TEXT, speaker_index INTEGER DEFAULT 0, text TEXT NOT NULL, start_time REAL, end_time REAL,
  confidence REAL DEFAULT 1.0, is_final BOOLEAN DEFAULT 1, synced BOOLEAN DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now')), FOREIGN KEY (session_id) REFERENCES sessions(id));
CREATE TABLE token_features (session_id TEXT NOT NULL, segment_seq INTEGER NOT NULL, token_index INTEGER NOT NULL,
  t_start REAL NOT NULL, t_end REAL NOT NULL, token_text TEXT NOT NULL, token_prob REAL NOT NULL, wav2vec2_emb BLOB,
  wav2vec2_dim INTEGER NOT NULL, f0_mean REAL, f0_std REAL, rms_mean REAL, rms_std REAL, spectral_centroid REAL,
  spectral_rolloff REAL, spectral_flatness REAL, zcr_mean REAL, voiced_fraction REAL,
  n_frames_aggregated INTEGER NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, segment_seq, token_index), FOREIGN KEY (session_id) REFERENCES sessions(id));
CREATE TABLE facts (id TEXT PRIMARY KEY, entity TEXT NOT NULL, attribute TEXT NOT NULL, value TEXT NOT NULL,
  locked BOOLEAN DEFAULT 0, source TEXT, session_id TEXT, confidence REAL DEFAULT 1.0,
  created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE commitments (id TEXT PRIMARY KEY, session_id TEXT, type TEXT NOT NULL, owner TEXT NOT NULL,
  description TEXT NOT NULL, assignee TEXT, deadline TEXT, status TEXT DEFAULT 'open', detected_at TEXT,
  resolved_at TEXT, resolved_in_session TEXT, created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE meeting_prep (id TEXT PRIMARY KEY, session_id TEXT, title TEXT NOT NULL, people TEXT, topics TEXT,
  goal TEXT, prep_chat TEXT, uploaded_docs TEXT, talking_points TEXT, context_cache TEXT, status TEXT DEFAULT 'prep',
  created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE meeting_streams (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, stream_type TEXT, tags TEXT,
  created_at TEXT DEFAULT (datetime('now')));
CREATE TABLE note_notebooks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT,
  created_at TEXT DEFAULT (datetime('now')), updated_at TEXT DEFAULT (datetime('now')));
CREATE TABLE note_pages (id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL, title TEXT NOT NULL, summary TEXT,
  tags TEXT NOT NULL DEFAULT '[]', pinned INTEGER NOT NULL DEFAULT 0, created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now')), last_opened_at TEXT,
  FOREIGN KEY (notebook_id) REFERENCES note_notebooks(id));

INSERT INTO sessions (id, title) VALUES ('s1', 'Old meeting');
INSERT INTO segments (session_id, sequence_number, speaker_index, text) VALUES
  ('s1', 1, 0, 'me'), ('s1', 2, 1, 'them'), ('s1', 3, -1, 'pending'), ('s1', 4, NULL, 'unknown lane');
INSERT INTO token_features VALUES ('s1', 1, 0, 0.0, 0.5, 'me', 0.9, NULL, 0, 120.0, 3.0, 0.1, 0.01, 900, 2000,
  0.3, 0.05, 0.8, 50, 1700000000);
INSERT INTO facts (id, entity, attribute, value) VALUES ('f1', 'acme', 'ceo', 'Ann');
INSERT INTO commitments (id, type, owner, description) VALUES ('c1', 'task', 'me', 'send notes');
INSERT INTO meeting_prep (id, title) VALUES ('p1', 'Prep');
INSERT INTO meeting_streams (id, name) VALUES ('m1', 'Weekly');
INSERT INTO note_notebooks (id, title) VALUES ('nb', 'Book');
INSERT INTO note_pages (id, notebook_id, title) VALUES ('pg', 'nb', 'Page');
)sql";

TEST_F(SchemaTest, OldFileIsUpgradedByOneOpen) {
    test::raw_exec(dir.path(), kOldSchema);
    Database db = test::open_db(dir.path());
    expect_full_schema(db);

    // Added columns land at the end, in build order.
    EXPECT_EQ(test::column_names(db, "token_features"), kTokenFeatureColumns);
    Columns segments = {"id", "session_id", "sequence_number", "speaker", "speaker_index", "text", "start_time",
                        "end_time", "confidence", "is_final", "synced", "created_at", "topic_id",
                        "parent_segment_id", "split_index", "tdrz_speaker_turn_next", "avg_logprob",
                        "discourse_start_marker", "punct_density", "is_question", "mean_token_len",
                        "bpe_split_ratio", "speaker_label_provisional", "speaker_label_refining",
                        "speaker_label_final", "speaker_label_tier", "last_refined_at", "audio_source",
                        "span_status", "span_boundary_source", "span_confidence", "span_evidence_json",
                        "speaker_identity_status"};
    EXPECT_EQ(test::column_names(db, "segments"), segments);
    Columns sessions = {"id", "title", "started_at", "ended_at", "device_name", "total_segments", "archived",
                        "archive_reason", "stream_id", "continued_from", "audio_unsaved_s", "local_scope"};
    EXPECT_EQ(test::column_names(db, "sessions"), sessions);
    EXPECT_EQ(test::column_names(db, "note_pages").back(), "folder_id");
    for (const auto& [table, columns] : kTables) {
        SCOPED_TRACE(table);
        auto have = test::column_names(db, table);
        std::sort(have.begin(), have.end());
        auto want = columns;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(have, want);   // same column set, whatever the order
    }

    // Existing rows read the defaults and backfills.
    EXPECT_EQ(test::texts(db, "SELECT audio_source || ' ' || split_index FROM segments ORDER BY sequence_number"),
              (Columns{"microphone 0", "system 0", "system 0", "system 0"}));
    EXPECT_EQ(test::text_of(db, "SELECT importance || ' ' || source_type || ' ' || mentioned_in_sessions || ' ' || "
                                "related_entities || ' ' || access_count FROM facts"),
              "0.5 unknown [] [] 0");
    EXPECT_EQ(test::text_of(db, "SELECT local_scope || ' ' || archived FROM sessions"), "local_legacy 0");
    EXPECT_EQ(test::text_of(db, "SELECT local_scope || ' ' || attendee_count FROM meeting_prep"), "local_legacy 0");
    EXPECT_EQ(test::text_of(db, "SELECT local_scope FROM meeting_streams"), "local_legacy");
    EXPECT_EQ(test::text_of(db, "SELECT local_scope FROM note_notebooks"), "local_legacy");
    EXPECT_EQ(test::text_of(db, "SELECT document_version || ' ' || local_scope || ' ' || quote(folder_id) || ' ' || "
                                "quote(document_json) FROM note_pages"),
              "1 local_legacy NULL NULL");
    EXPECT_EQ(test::text_of(db, "SELECT quote(token_t_end) || ' ' || quote(pitch_slope_hz_per_s) || ' ' || f0_mean "
                                "FROM token_features"),
              "NULL NULL 120.0");
    EXPECT_EQ(test::text_of(db, "SELECT quote(assignee_person_id) || ' ' || quote(mine) FROM commitments"),
              "NULL NULL");

    // And a second open finds nothing left to do.
    auto dump = schema_dump(db);
    Database again = test::open_db(dir.path());
    EXPECT_EQ(schema_dump(again), dump);
}

TEST_F(SchemaTest, BackfillsGiveEveryRowALaneAndStripMicrophoneLabels) {
    struct Case {
        std::optional<int> speaker_index;
        std::optional<std::string> audio_source;
        std::optional<std::string> label;
        std::string want;   // audio_source, then the five label columns
    };
    const Case cases[] = {
        {0, "system", "Alice", "microphone|NULL|NULL|NULL|NULL|NULL"},
        {0, std::nullopt, std::nullopt, "microphone|NULL|NULL|NULL|NULL|NULL"},
        {1, std::nullopt, "Bob", "system|'p'|'r'|'Bob'|'final'|7"},
        {2, "", std::nullopt, "system|'p'|'r'|NULL|'final'|7"},
        {1, "unknown", std::nullopt, "system|'p'|'r'|NULL|'final'|7"},
        {1, "microphone", "Carol", "microphone|NULL|NULL|NULL|NULL|NULL"},
        {std::nullopt, "unknown", "Dan", "system|'p'|'r'|'Dan'|'final'|7"},
        {-1, "system", "Eve", "system|'p'|'r'|'Eve'|'final'|7"},
    };
    {
        Database db = test::open_db(dir.path());
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id) VALUES ('s1')"));
        int seq = 0;
        for (const auto& c : cases) {
            ASSERT_TRUE(db.execute("INSERT INTO segments (session_id, sequence_number, text, speaker_index, "
                                   "audio_source, speaker_label_provisional, speaker_label_refining, "
                                   "speaker_label_final, speaker_label_tier, last_refined_at) "
                                   "VALUES ('s1', ?1, 'x', ?2, ?3, 'p', 'r', ?4, 'final', 7)",
                                   {seq++, c.speaker_index, c.audio_source, c.label}));
        }
    }
    Database db = test::open_db(dir.path());
    auto got = test::texts(db, "SELECT audio_source || '|' || quote(speaker_label_provisional) || '|' || "
                               "quote(speaker_label_refining) || '|' || quote(speaker_label_final) || '|' || "
                               "quote(speaker_label_tier) || '|' || quote(last_refined_at) "
                               "FROM segments ORDER BY sequence_number");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], cases[i].want);
    }
}

// Every worker opens its own handle, so an open that finds nothing to fix must write nothing.
TEST_F(SchemaTest, OpenWritesOnlyWhenABackfillChangesARow) {
    Database watcher = test::open_db(dir.path());
    ASSERT_TRUE(watcher.execute_batch(
        "INSERT INTO sessions (id) VALUES ('s1');"
        "INSERT INTO segments (session_id, sequence_number, text, speaker_index) VALUES ('s1', 1, 'x', 0);"));
    auto version = [&] { return test::int_of(watcher, "PRAGMA data_version"); };
    auto before = version();
    { Database fixer = test::open_db(dir.path()); }   // 'unknown' becomes 'microphone'
    auto after_fix = version();
    EXPECT_NE(after_fix, before);
    { Database idle = test::open_db(dir.path()); }
    EXPECT_EQ(version(), after_fix);

    // A row changed after its backfill is found again at the next open.
    ASSERT_TRUE(watcher.execute("UPDATE segments SET speaker_label_final = 'Dana' WHERE sequence_number = 1"));
    { Database fixer = test::open_db(dir.path()); }
    EXPECT_EQ(test::text_of(watcher, "SELECT audio_source || ' ' || quote(speaker_label_final) FROM segments"),
              "microphone NULL");
}

}  // namespace
}  // namespace qv::db
