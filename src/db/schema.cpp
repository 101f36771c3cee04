#include "db/schema.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/log.h"
#include "db/database.h"
#include "db/ddl/memory.h"
#include "db/ddl/notes.h"
#include "db/ddl/outputs.h"
#include "db/ddl/state.h"
#include "db/ddl/token_features.h"
#include "db/ddl/transcript.h"

namespace qv::db {

namespace {

// Tables and indexes; the first failure fails the open.
Status schema_create(Database& db, std::initializer_list<std::string_view> parts) {
    for (auto sql : parts) {
        if (auto r = db.execute_batch(sql); !r) return r;
    }
    return {};
}

// A statement whose failure is expected (a column that exists already, not logged) or harmless
// (a busy file: the next open tries again).
void schema_try(Database& db, std::string_view sql) { add_column_logged(db, sql, "[db] Schema migration"); }

void schema_add_columns(Database& db, std::string_view table, std::initializer_list<std::string_view> defs) {
    for (auto def : defs) schema_try(db, fmt::format("ALTER TABLE {} ADD COLUMN {}", table, def));
}

std::string schema_token_features_create() {
    std::string sql = "CREATE TABLE IF NOT EXISTS token_features (\n";
    for (std::size_t i = 0; i < ddl::kTokenFeatureCreateColumns; ++i) {
        const auto& c = ddl::kTokenFeatureColumns[i];
        sql += fmt::format("    {} {},\n", c.name, c.type);
    }
    sql += fmt::format("    {}\n);", ddl::kTokenFeatureKeys);
    return sql;
}

// The transcript rows the open-time backfill must fix:
//  - every row gets a lane: the microphone is speaker 0; a row without a known lane is system
//    audio;
//  - the user's own lane (speaker 0 or 'microphone') never carries diarization labels.
// The first fix never moves a row into or out of the microphone lane as the second tests it,
// so one statement gives the same rows as the two in sequence.
constexpr std::string_view kSegmentsNeedingBackfill = R"sql(
   (speaker_index = 0 AND audio_source IS NOT 'microphone')
   OR (speaker_index IS NOT 0 AND (audio_source IS NULL OR audio_source IN ('', 'unknown')))
   OR ((speaker_index = 0 OR audio_source = 'microphone')
       AND (speaker_label_provisional IS NOT NULL OR speaker_label_refining IS NOT NULL
            OR speaker_label_final IS NOT NULL OR speaker_label_tier IS NOT NULL OR last_refined_at IS NOT NULL)))sql";

// Every open runs the backfill, and every worker opens its own handle: a scan of the whole
// transcript history per open would grow with the history (about 50 ms per 100,000 rows).
// This partial index holds only the rows still to fix, normally none, so the backfill finds
// them without a scan and an open costs the same at any size.
std::string schema_backfill_index() {
    return fmt::format("CREATE INDEX IF NOT EXISTS idx_segments_backfill ON segments(id) WHERE{}",
                       kSegmentsNeedingBackfill);
}

// The WHERE is the index's own text, so the planner reads the index.
std::string schema_backfill_update() {
    constexpr std::string_view mic = "speaker_index = 0 OR audio_source = 'microphone'";
    return fmt::format(R"sql(UPDATE segments SET
    audio_source = CASE
        WHEN speaker_index = 0 THEN 'microphone'
        WHEN audio_source IS NULL OR audio_source IN ('', 'unknown') THEN 'system'
        ELSE audio_source END,
    speaker_label_provisional = IIF({0}, NULL, speaker_label_provisional),
    speaker_label_refining = IIF({0}, NULL, speaker_label_refining),
    speaker_label_final = IIF({0}, NULL, speaker_label_final),
    speaker_label_tier = IIF({0}, NULL, speaker_label_tier),
    last_refined_at = IIF({0}, NULL, last_refined_at)
WHERE{1})sql",
                       mic, kSegmentsNeedingBackfill);
}

}  // namespace

Status build_schema(Database& db) {
    // Held for the whole build so no other thread's statements land in the middle of it.
    auto guard = db.lock();
    static const std::string token_features_create = schema_token_features_create();

    if (auto r = schema_create(db, {ddl::kCreateSessions, ddl::kCreateSegments, ddl::kCreateHighlights,
                                    ddl::kCreateSpeakers, ddl::kCreateMeetingNotes, ddl::kCreateGroundTruthLabels,
                                    token_features_create, ddl::kSegmentsIndexes, ddl::kHighlightsIndex,
                                    ddl::kMeetingNotesIndex, ddl::kCreateGroundTruthLabelsIndex,
                                    ddl::kTokenFeatureIndexes, ddl::kCreateSegmentTokens});
        !r)
        return r;
    for (std::size_t i = ddl::kTokenFeatureFirstAdded; i < ddl::kTokenFeatureColumns.size(); ++i) {
        const auto& c = ddl::kTokenFeatureColumns[i];
        schema_try(db, fmt::format("ALTER TABLE token_features ADD COLUMN {} {}", c.name, c.type));
    }

    if (auto r = schema_create(db, {ddl::kCreateLocalInsights, ddl::kCreateSegmentEmbeddings,
                                    ddl::kCreateLocalActionItems, ddl::kCreateUserProfile, ddl::kCreatePeople,
                                    ddl::kCreateCommitments, ddl::kCreateKnowledge, ddl::kCreateMeetingPrep,
                                    ddl::kCreatePrepDocuments, ddl::kCreatePrepDocumentChunks,
                                    ddl::kCreateBriefingCards, ddl::kCreateMemoryEmbeddings, ddl::kCreateFacts});
        !r)
        return r;
    schema_add_columns(db, "facts", {"last_accessed TEXT", "access_count INTEGER DEFAULT 0", "parent_entity TEXT"});
    schema_add_columns(db, "meeting_prep", {"last_extraction_result TEXT"});
    schema_try(db, "CREATE INDEX IF NOT EXISTS idx_facts_parent ON facts(parent_entity)");

    if (auto r = schema_create(db, {ddl::kCreateFactsArchive, ddl::kCreateEntityAliases}); !r) return r;
    if (auto r = schema_create(db, {ddl::kCreateDomainIndex, ddl::kCreateFactTopics, ddl::kCreateEntityRelationships,
                                    ddl::kCreateEntitySummaries});
        !r)
        return r;

    schema_add_columns(db, "facts",
                       {"importance REAL DEFAULT 0.5", "source_type TEXT DEFAULT 'unknown'",
                        "mentioned_in_sessions TEXT DEFAULT '[]'", "related_entities TEXT DEFAULT '[]'",
                        "last_confirmed_at TEXT"});
    schema_add_columns(db, "briefing_cards", {"segment_seq INTEGER"});
    schema_add_columns(db, "segments", {"topic_id TEXT"});
    schema_add_columns(db, "meeting_notes", {"topic_id TEXT", "status TEXT DEFAULT 'active'"});
    schema_try(db, "CREATE INDEX IF NOT EXISTS idx_notes_session_status_topic ON meeting_notes(session_id, status, topic_id)");
    schema_add_columns(db, "sessions", {"archived INTEGER DEFAULT 0", "archive_reason TEXT"});

    if (auto r = schema_create(db, {ddl::kCreateMeetingStreams}); !r) return r;
    schema_add_columns(db, "sessions", {"stream_id TEXT", "continued_from TEXT"});
    schema_add_columns(db, "meeting_prep", {"stream_id TEXT"});
    if (auto r = schema_create(db, {ddl::kSessionListIndexes}); !r) return r;

    if (auto r = schema_create(db, {ddl::kCreateTranscriptSuggestions}); !r) return r;
    if (auto r = schema_create(db, {ddl::kCreateAppSettings}); !r) return r;
    schema_add_columns(db, "facts", {"stream_id TEXT", "context_note TEXT", "meeting_title TEXT"});
    if (auto r = schema_create(db, {ddl::kCreateAgentTasks}); !r) return r;
    if (auto r = schema_create(db, {ddl::kCreateAgentTasksArchive}); !r) return r;
    // When a worker claimed the job; the stuck-job release measures from it.
    schema_add_columns(db, "agent_tasks", {"started_at TEXT"});
    // The open jobs of one kind (each idle cycle asks once per due standing work), without
    // walking every pending job.
    schema_try(db, "CREATE INDEX IF NOT EXISTS idx_agent_tasks_type_status ON agent_tasks(task_type, status)");
    schema_add_columns(db, "meeting_prep", {"research_plan TEXT"});
    if (auto r = schema_create(db, {ddl::kCreateChatHistory}); !r) return r;

    schema_add_columns(db, "meeting_prep",
                       {"generated_notes TEXT", "tooltip_definitions TEXT", "notes_hash TEXT", "scheduled_start_at TEXT",
                        "scheduled_end_at TEXT", "calendar_name TEXT", "meeting_location TEXT", "video_url TEXT",
                        "attendee_count INTEGER DEFAULT 0", "source_id TEXT", "source_external_id TEXT",
                        "is_likely_meeting INTEGER DEFAULT 0"});
    schema_try(db, R"sql(
CREATE INDEX IF NOT EXISTS idx_meeting_prep_schedule ON meeting_prep(status, scheduled_start_at);
CREATE INDEX IF NOT EXISTS idx_meeting_prep_source_event ON meeting_prep(source_id, source_external_id);
)sql");

    if (auto r = schema_create(db, {ddl::kCreateNotesUserState}); !r) return r;
    if (auto r = schema_create(db, {ddl::kCreateNotebookTables}); !r) return r;
    if (auto r = schema_create(db, {ddl::kCreateEntityCompleteness}); !r) return r;
    if (auto r = schema_create(db, {ddl::kCreatePrepResearchLedger, ddl::kCreatePrepEvidenceCards}); !r) return r;
    if (auto r = schema_create(db, {ddl::kCreateMeetingTopics, ddl::kCreateLiveProgressCursor}); !r) return r;

    schema_add_columns(db, "people",
                       {"voice_centroid BLOB", "voice_variance REAL", "voice_last_seen TEXT", "voice_multimodal BLOB"});
    // The by-name person match compares LOWER(name); without this every action item scans all people.
    schema_try(db, "CREATE INDEX IF NOT EXISTS idx_people_name_lower ON people(LOWER(name))");
    schema_add_columns(db, "commitments",
                       {"assignee_person_id TEXT", "assignee_source TEXT", "assignee_confidence REAL", "mine INTEGER"});
    schema_add_columns(db, "speakers", {"people_id TEXT"});
    schema_add_columns(db, "segments", {"parent_segment_id INTEGER", "split_index INTEGER DEFAULT 0"});
    schema_try(db, "CREATE INDEX IF NOT EXISTS idx_segments_session_seq_split "
                   "ON segments(session_id, sequence_number, split_index, id)");
    schema_add_columns(db, "segments",
                       {"tdrz_speaker_turn_next INTEGER", "avg_logprob REAL", "discourse_start_marker TEXT",
                        "punct_density REAL", "is_question INTEGER", "mean_token_len REAL", "bpe_split_ratio REAL",
                        "speaker_label_provisional TEXT", "speaker_label_refining TEXT", "speaker_label_final TEXT",
                        "speaker_label_tier TEXT", "last_refined_at INTEGER", "audio_source TEXT DEFAULT 'unknown'"});
    static const std::string backfill_index = schema_backfill_index();
    static const std::string backfill = schema_backfill_update();
    schema_try(db, backfill_index);
    schema_try(db, backfill);
    schema_add_columns(db, "segments",
                       {"span_status TEXT", "span_boundary_source TEXT", "span_confidence REAL",
                        "span_evidence_json TEXT", "speaker_identity_status TEXT"});

    if (auto r = schema_create(db, {ddl::kCreateUserQuestions}); !r) return r;
    if (auto r = schema_create(db, {"CREATE INDEX IF NOT EXISTS idx_segments_session_id ON segments(session_id, id)"});
        !r)
        return r;
    // The live commit asks for the system rows that end near an instant.
    if (auto r = schema_create(db, {"CREATE INDEX IF NOT EXISTS idx_segments_session_end ON segments(session_id, end_time)"});
        !r)
        return r;
    // Where each stored chunk starts in its document's trimmed text, so overlapping windows read
    // back as the text once; NULL for chunks that do not overlap (and for older rows).
    schema_add_columns(db, "prep_document_chunks", {"text_offset INTEGER"});
    // Seconds of a meeting's recording the disk could not take (full, read-only): silence in its
    // full transcript. NULL for meetings that lost none, and for older rows.
    schema_add_columns(db, "sessions", {"audio_unsaved_s REAL"});

    return db.ensure_local_scope_schema();
}

void add_column_logged(Database& db, std::string_view alter_sql, std::string_view what) {
    auto added = db.execute_batch(alter_sql);
    if (added) return;
    auto text = added.error().describe();
    if (text.find("duplicate column name") == std::string::npos) qv::log("{} failed: {}", what, text);
}

}  // namespace qv::db
