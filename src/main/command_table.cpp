#include "main/command_table.h"

#include <array>
#include <unordered_map>
#include <vector>

namespace qv::main {

namespace {

constexpr ArgType S = ArgType::String;
constexpr ArgType B = ArgType::Bool;
constexpr ArgType I32 = ArgType::Int32;
constexpr ArgType I64 = ArgType::Int64;
constexpr ArgType U64 = ArgType::UInt64;
constexpr ArgType NUM = ArgType::Number;
constexpr ArgType LIST = ArgType::StringList;
constexpr ArgType BYTES = ArgType::Bytes;
constexpr ArgType JSON = ArgType::Json;
constexpr bool OPT = true;

// Argument lists shared by many commands.
constexpr ArgSpec kSession[] = {{"sessionId", S}};
constexpr ArgSpec kPrep[] = {{"prepId", S}};
constexpr ArgSpec kId[] = {{"id", S}};
constexpr ArgSpec kQuery[] = {{"query", S}};
constexpr ArgSpec kNote[] = {{"noteId", S}};
constexpr ArgSpec kModel[] = {{"modelName", S}};
constexpr ArgSpec kPage[] = {{"pageId", S}};
constexpr ArgSpec kBlock[] = {{"blockId", S}};
constexpr ArgSpec kFolder[] = {{"folderId", S}};
constexpr ArgSpec kProposal[] = {{"proposalId", S}};
constexpr ArgSpec kWork[] = {{"workId", S}};
constexpr ArgSpec kTask[] = {{"taskId", S}};
constexpr ArgSpec kSource[] = {{"sourceId", S}};
constexpr ArgSpec kEnabled[] = {{"enabled", B}};
constexpr ArgSpec kPath[] = {{"path", S}};
constexpr ArgSpec kStream[] = {{"streamId", S}};
constexpr ArgSpec kDevice[] = {{"deviceId", S}};
constexpr ArgSpec kStartRecording[] = {{"sessionId", S}, {"deviceId", S, OPT}, {"micMuted", B, OPT}};
constexpr ArgSpec kChat[] = {{"message", S}, {"history", S}};
constexpr ArgSpec kSessionRecent[] = {{"sessionId", S}, {"recentText", S}};
constexpr ArgSpec kSection[] = {{"prepId", S}, {"sectionHash", S}, {"contentPreview", S}};
constexpr ArgSpec kReason[] = {{"reason", S, OPT}};

// Arguments of single commands.
constexpr ArgSpec kStartSession[] = {{"title", S, OPT},         {"deviceId", S, OPT},
                                     {"prepId", S, OPT},        {"micMuted", B, OPT},
                                     {"existingSessionId", S, OPT}, {"continuedFrom", S, OPT}};
constexpr ArgSpec kStartInStream[] = {{"streamId", S}, {"title", S, OPT}};
constexpr ArgSpec kMuted[] = {{"muted", B}};
constexpr ArgSpec kSegments[] = {{"sessionId", S}, {"afterRowId", I64, OPT}, {"afterSequence", I32, OPT}};
constexpr ArgSpec kAcceptSuggestion[] = {{"suggestionId", S}, {"sessionId", S}};
constexpr ArgSpec kSuggestion[] = {{"suggestionId", S}};
constexpr ArgSpec kTick[] = {{"sessionId", S}, {"lastProcessedSeq", I32}};
constexpr ArgSpec kRename[] = {{"sessionId", S}, {"speakerIndex", I32}, {"displayName", S}};
constexpr ArgSpec kAssign[] = {{"sessionId", S}, {"sequenceNumber", I32}, {"speaker", S}, {"speakerIndex", I32}};
constexpr ArgSpec kReassign[] = {
    {"sessionId", S}, {"oldSpeakerIndex", I32}, {"newSpeaker", S}, {"newSpeakerIndex", I32}};
constexpr ArgSpec kCurrentSpeaker[] = {{"name", S}, {"speakerIndex", I32}};
constexpr ArgSpec kResolveNames[] = {{"sessionId", S}, {"minConfidence", NUM, OPT}, {"maxSegments", U64, OPT}};
constexpr ArgSpec kGroundTruth[] = {{"sessionId", S}, {"tStart", NUM}, {"tEnd", NUM}, {"speakerName", S}};
constexpr ArgSpec kLabelId[] = {{"id", I64}};
constexpr ArgSpec kTitle[] = {{"sessionId", S}, {"title", S}};
constexpr ArgSpec kCreateStream[] = {{"name", S}, {"description", S, OPT}, {"streamType", S, OPT}};
constexpr ArgSpec kSessionStream[] = {{"sessionId", S}, {"streamId", S}};
constexpr ArgSpec kAddNote[] = {{"sessionId", S},
                                {"text", S},
                                {"timestampSeconds", NUM, OPT},
                                {"linkedSegmentSeq", I32, OPT},
                                {"tags", S, OPT}};
constexpr ArgSpec kUpdateNote[] = {{"noteId", S}, {"text", S}};
constexpr ArgSpec kHighlight[] = {
    {"sessionId", S}, {"highlightType", S}, {"text", S}, {"segmentStart", I64}, {"segmentEnd", I64}};

constexpr ArgSpec kCreatePrep[] = {{"title", S}, {"people", S, OPT}, {"topics", S, OPT}, {"goal", S, OPT}};
constexpr ArgSpec kUpdatePrep[] = {{"id", S}, {"field", S}, {"value", S}};
constexpr ArgSpec kRemoveSection[] = {{"prepId", S}, {"sectionTitle", S}};
constexpr ArgSpec kPrepDocument[] = {{"prepId", S}, {"filename", S}, {"content", S}};
constexpr ArgSpec kPrepDocumentBytes[] = {{"prepId", S}, {"filename", S}, {"bytes", BYTES}};
constexpr ArgSpec kPrepDocumentPath[] = {{"prepId", S}, {"filePath", S}};
constexpr ArgSpec kStageFiles[] = {{"prepId", S}, {"filePaths", LIST}};
constexpr ArgSpec kUpsertPerson[] = {{"id", S}, {"name", S}, {"role", S, OPT}, {"organization", S, OPT}};
constexpr ArgSpec kUpsertPersonByName[] = {{"name", S}, {"sessionId", S, OPT}};
constexpr ArgSpec kFactHistory[] = {{"entity", S}, {"attribute", S}};
constexpr ArgSpec kUpdateFact[] = {{"entity", S}, {"attribute", S}, {"value", S}};
constexpr ArgSpec kFact[] = {{"factId", S}};
constexpr ArgSpec kStatus[] = {{"status", S, OPT}};
constexpr ArgSpec kSessionStatus[] = {{"sessionId", S}, {"status", S, OPT}};
constexpr ArgSpec kAddCommitment[] = {{"sessionId", S, OPT}, {"ctype", S},         {"owner", S},
                                      {"description", S},    {"assignee", S, OPT}, {"deadline", S, OPT}};
constexpr ArgSpec kResolveCommitment[] = {{"id", S}, {"sessionId", S, OPT}};
constexpr ArgSpec kCommitmentMine[] = {{"commitmentId", S}, {"mine", B, OPT}};
constexpr ArgSpec kCommitmentAssignee[] = {{"commitmentId", S}, {"assigneePersonId", S}, {"assigneeName", S}};
constexpr ArgSpec kKeyValue[] = {{"key", S}, {"value", S}};
constexpr ArgSpec kEntity[] = {{"entity", S}};
constexpr ArgSpec kResearchPreference[] = {{"entity", S}, {"preference", S}};
constexpr ArgSpec kChatMeeting[] = {{"sessionId", S}, {"message", S}, {"history", S}};
constexpr ArgSpec kChatLive[] = {{"sessionId", S}, {"message", S}};
constexpr ArgSpec kChatPrep[] = {
    {"prepId", S}, {"message", S}, {"history", S}, {"documentIds", LIST, OPT}, {"batchId", S, OPT}};
constexpr ArgSpec kRewrite[] = {{"text", S}, {"style", S}};
constexpr ArgSpec kLoadHistory[] = {{"contextType", S}, {"contextId", S, OPT}};
constexpr ArgSpec kSaveHistory[] = {{"contextType", S}, {"contextId", S, OPT}, {"messages", S}};
constexpr ArgSpec kCards[] = {{"sessionId", S}, {"recentText", S}, {"speakers", LIST}};
constexpr ArgSpec kExpand[] = {{"sessionId", S}, {"originalAnswer", S}, {"expansionType", S}};
constexpr ArgSpec kCard[] = {{"cardId", S}};
constexpr ArgSpec kClaim[] = {{"sessionId", S}, {"cardId", S}, {"text", S}};
constexpr ArgSpec kAnswerQuestion[] = {{"id", S}, {"answer", JSON}};
constexpr ArgSpec kOlderActivity[] = {{"offset", U64}, {"limit", U64}};
constexpr ArgSpec kRespond[] = {{"taskId", S}, {"response", S}};
constexpr ArgSpec kPause[] = {{"reason", S, OPT}, {"ttlMs", U64, OPT}};
constexpr ArgSpec kPreset[] = {{"preset", S}};
constexpr ArgSpec kConfigJson[] = {{"configJson", JSON}};

constexpr ArgSpec kCreatePage[] = {{"title", S}, {"notebookId", S, OPT}};
constexpr ArgSpec kRenamePage[] = {{"pageId", S}, {"title", S}};
constexpr ArgSpec kPinPage[] = {{"pageId", S}, {"pinned", B}};
constexpr ArgSpec kSaveDocument[] = {{"pageId", S}, {"documentJson", S}, {"baseVersion", I64, OPT}};
constexpr ArgSpec kAttach[] = {{"pageId", S}, {"filePath", S}};
constexpr ArgSpec kAddBlock[] = {{"pageId", S}, {"kind", S}, {"content", S}};
constexpr ArgSpec kSmartBlock[] = {{"pageId", S}, {"content", S}};
constexpr ArgSpec kUpdateBlock[] = {{"blockId", S}, {"content", S}};
constexpr ArgSpec kCreateFolder[] = {{"title", S}, {"parentFolderId", S, OPT}};
constexpr ArgSpec kRenameFolder[] = {{"folderId", S}, {"title", S}};
constexpr ArgSpec kMoveFolder[] = {{"folderId", S}, {"parentFolderId", S, OPT}};
constexpr ArgSpec kMovePage[] = {{"pageId", S}, {"folderId", S, OPT}};
constexpr ArgSpec kProposeEdit[] = {{"blockId", S}, {"instruction", S}};
constexpr ArgSpec kAcceptDocument[] = {
    {"proposalId", S}, {"currentDocumentJson", S, OPT}, {"baseVersion", I64, OPT}};
constexpr ArgSpec kQelProposal[] = {{"pageId", S}, {"documentJson", S}, {"anchorJson", JSON}, {"prompt", S}};
constexpr ArgSpec kQelWork[] = {{"pageId", S},  {"documentJson", S}, {"anchorJson", JSON},
                                {"prompt", S},  {"mode", S},         {"sourcePolicy", S}};
constexpr ArgSpec kStandingWork[] = {{"pageId", S}, {"title", S}, {"prompt", S}, {"cadence", S, OPT}};
constexpr ArgSpec kFollowup[] = {{"workId", S}, {"message", S}};
constexpr ArgSpec kAcceptWork[] = {{"workId", S}, {"currentDocumentJson", S, OPT}};
constexpr ArgSpec kAutoApply[] = {{"workId", S}, {"enabled", B}};
constexpr ArgSpec kSearchNotes[] = {{"query", S}, {"limit", U64, OPT}};
constexpr ArgSpec kComposer[] = {{"pageId", S, OPT}};
constexpr ArgSpec kChatNotes[] = {{"question", S}, {"pageId", S, OPT}};
constexpr ArgSpec kLenses[] = {{"pageId", S, OPT}, {"lens", S}, {"filters", JSON, OPT}};

constexpr ArgSpec kSourceEnabled[] = {{"sourceId", S}, {"enabled", B}};
constexpr ArgSpec kProvider[] = {{"provider", S}};
constexpr ArgSpec kPane[] = {{"pane", S}};
constexpr ArgSpec kDismissAlert[] = {{"prepId", S}, {"alertKind", S}};
constexpr ArgSpec kSyncSetting[] = {{"key", S}, {"value", B}};
constexpr ArgSpec kToken[] = {{"token", S}};
constexpr ArgSpec kEmail[] = {{"email", S}};
constexpr ArgSpec kIdentity[] = {{"mode", S}, {"email", S}, {"orgId", S, OPT}, {"orgName", S, OPT}};

constexpr std::span<const ArgSpec> kNone{};

struct CommandRow {
    std::string_view name;
    std::span<const ArgSpec> args;
    bool synchronous = false;
    bool main_only = false;
};

constexpr bool SYNC = true;
constexpr bool MAIN = true;

constexpr CommandRow kRecordingCommands[] = {
    // Recording control
    {"start_session", kStartSession}, {"start_existing_session", kStartRecording},
    {"start_continued_session", kStartRecording}, {"start_session_in_stream", kStartInStream},
    {"continue_session", kSession}, {"stop_session", kNone}, {"pause_session", kNone}, {"resume_session", kNone},
    {"get_active_recording_state", kNone}, {"get_current_session_id", kNone}, {"set_mic_muted", kMuted},
    // Transcript, corrections and post-meeting passes
    {"get_transcript_segments", kSegments}, {"get_session_transcript", kSession},
    {"get_transcript_suggestions", kSession}, {"accept_suggestion", kAcceptSuggestion},
    {"dismiss_suggestion", kSuggestion}, {"run_background_correction", kSession},
    {"reprocess_transcript", kSession}, {"correct_and_attribute", kSession}, {"focused_diarization", kSession},
    {"meeting_tick", kTick},
    // Speakers and ground-truth labels
    {"rename_speaker", kRename}, {"assign_segment_speaker", kAssign}, {"reassign_speaker_bulk", kReassign},
    {"set_current_speaker", kCurrentSpeaker}, {"resolve_speaker_names", kResolveNames},
    {"add_ground_truth_label", kGroundTruth}, {"list_ground_truth_labels", kSession},
    {"delete_ground_truth_label", kLabelId}, {"export_session_labels", kSession},
    // Sessions, streams and archive
    {"get_sessions", kNone}, {"get_session_info", kSession}, {"search_sessions", kQuery},
    {"update_session_title", kTitle}, {"delete_session", kSession}, {"get_archived_sessions", kNone},
    {"get_archived_count", kNone}, {"unarchive_session", kSession}, {"list_meeting_streams", kNone},
    {"create_meeting_stream", kCreateStream}, {"add_session_to_stream", kSessionStream},
    {"get_stream_sessions", kStream}, {"get_session_topics", kSession},
    // Meeting notes and highlights
    {"add_meeting_note", kAddNote}, {"update_meeting_note", kUpdateNote}, {"delete_meeting_note", kNote},
    {"dismiss_meeting_note", kNote}, {"get_meeting_notes", kSession}, {"get_prior_meeting_notes", kSession},
    {"add_highlight", kHighlight}, {"get_session_highlights", kSession},
    // Windows
    {"open_floating_pane", kNone}, {"close_floating_pane", kNone}, {"is_floating_pane_open", kNone},
    {"enter_focused_mode", kNone}, {"exit_focused_mode", kNone},
    // Speech models
    {"list_models", kNone}, {"get_active_model", kNone}, {"switch_model", kModel}, {"download_model", kModel},
    {"ensure_accuracy_model", kNone},
    // Devices, permissions and status
    {"get_audio_devices", kNone}, {"set_audio_device", kDevice}, {"request_microphone_permission", kNone},
    {"request_system_audio_permission", kNone}, {"get_connection_status", kNone},
};

constexpr CommandRow kPrepMemoryChatCommands[] = {
    // Meeting prep and briefings
    {"create_meeting_prep", kCreatePrep}, {"get_meeting_prep", kId}, {"get_meeting_prep_by_session", kSession},
    {"list_meeting_preps", kNone}, {"update_meeting_prep", kUpdatePrep}, {"delete_meeting_prep", kId},
    {"generate_prep_context", kPrep}, {"generate_notes_now", kPrep}, {"get_generated_notes", kPrep},
    {"refresh_briefing", kPrep}, {"remove_briefing_section", kRemoveSection}, {"pin_notes_section", kSection},
    {"dismiss_notes_section", kSection}, {"get_prep_knowledge", kPrep}, {"get_prep_notes_for_session", kSession},
    {"get_prep_chat_for_session", kSession}, {"check_extraction_result", kPrep},
    // Prep documents
    {"process_prep_document", kPrepDocument}, {"process_prep_document_bytes", kPrepDocumentBytes},
    {"process_prep_document_from_path", kPrepDocumentPath}, {"pick_and_process_file", kPrep},
    {"stage_prep_chat_files", kStageFiles}, {"get_prep_document_status", kPrep},
    // Memory: people, facts, knowledge, commitments and profile
    {"get_people", kNone}, {"upsert_person", kUpsertPerson}, {"upsert_person_by_name", kUpsertPersonByName},
    {"get_facts", kQuery}, {"get_fact_count", kNone}, {"get_fact_history", kFactHistory},
    {"update_fact", kUpdateFact}, {"remove_fact", kFact}, {"decay_facts", kNone}, {"search_knowledge", kQuery},
    {"search_semantic", kQuery}, {"get_knowledge_summary", kNone}, {"rebuild_domains", kNone},
    {"embed_session", kSession}, {"get_commitments", kStatus}, {"get_session_commitments", kSessionStatus},
    {"add_commitment", kAddCommitment}, {"resolve_commitment", kResolveCommitment},
    {"set_commitment_mine", kCommitmentMine}, {"update_commitment_assignee", kCommitmentAssignee},
    {"get_user_profile", kNone}, {"update_user_profile", kKeyValue}, {"get_research_preference", kEntity},
    {"set_research_preference", kResearchPreference},
    // Assistant chat
    {"chat_general", kChat}, {"chat_general_stream", kChat}, {"chat_meeting", kChatMeeting},
    {"chat_live", kChatLive}, {"chat_prep", kChatPrep}, {"stop_generation", kNone}, {"rewrite_text", kRewrite},
    {"load_chat_history", kLoadHistory}, {"save_chat_history", kSaveHistory},
    // Live answers, cards, notes and insights
    {"process_transcript_for_cards", kCards}, {"process_transcript_for_fast_answer", kSessionRecent},
    {"expand_answer", kExpand}, {"get_active_cards", kSession}, {"dismiss_card", kCard},
    {"claim_live_action_item", kClaim}, {"generate_live_notes", kSessionRecent},
    {"generate_notes_retroactive", kSession}, {"update_meeting_document", kSession},
    {"generate_insights", kSession}, {"get_local_insights", kSession}, {"extract_meeting_knowledge_now", kSession},
    // Questions to the user
    {"list_pending_user_questions", kSession}, {"answer_user_question", kAnswerQuestion},
    {"dismiss_user_question", kId},
    // Agent activity and background research
    {"get_agent_activity", kNone}, {"get_older_activity", kOlderActivity}, {"approve_task", kTask},
    {"dismiss_task", kTask}, {"respond_to_task", kRespond}, {"dismiss_entity_tasks", kEntity},
    {"run_idle_cycle", kNone}, {"run_idle_intelligence", kNone}, {"pause_background_research", kPause},
    {"resume_background_research", kReason},
    // Local model runtime
    {"is_llm_ready", kNone}, {"get_llm_status", kNone}, {"initialize_llm", kNone}, {"list_llm_models", kNone},
    {"load_llm_model", kModel}, {"unload_llm", kNone}, {"force_kill_llm", kNone}, {"get_llm_config", kNone},
    {"set_llm_preset", kPreset}, {"set_llm_advanced_config", kConfigJson}, {"get_llm_context_window", kNone},
    {"get_hardware_profile", kNone}, {"get_system_memory_mb", kNone},
};

constexpr CommandRow kNotesCommands[] = {
    // Home, pages and blocks
    {"get_notes_home", kNone}, {"get_note_page", kPage}, {"create_note_page", kCreatePage},
    {"rename_note_page", kRenamePage}, {"set_note_page_pinned", kPinPage}, {"delete_note_page", kPage},
    {"save_note_document", kSaveDocument}, {"attach_note_asset", kAttach}, {"add_note_block", kAddBlock},
    {"add_smart_note_block", kSmartBlock}, {"update_note_block", kUpdateBlock}, {"delete_note_block", kBlock},
    // Folders
    {"create_note_folder", kCreateFolder}, {"rename_note_folder", kRenameFolder},
    {"move_note_folder", kMoveFolder}, {"delete_note_folder", kFolder}, {"move_note_page_to_folder", kMovePage},
    // Proposals
    {"get_note_proposal", kProposal}, {"accept_note_proposal", kProposal}, {"reject_note_proposal", kProposal},
    {"propose_note_block_edit", kProposeEdit}, {"accept_note_document_proposal", kAcceptDocument},
    {"reject_note_document_proposal", kProposal}, {"create_note_qel_proposal", kQelProposal},
    // Assistant note jobs
    {"create_note_qel_work", kQelWork}, {"create_standing_note_qel_work", kStandingWork},
    {"get_note_qel_work", kWork}, {"send_note_qel_followup", kFollowup}, {"pause_note_qel_work", kWork},
    {"resume_note_qel_work", kWork}, {"accept_note_qel_work", kAcceptWork}, {"reject_note_qel_work", kWork},
    {"set_note_qel_work_auto_apply", kAutoApply},
    // Search, chat and meeting ingestion
    {"search_notes_semantic", kSearchNotes}, {"suggest_note_composer", kComposer}, {"chat_notes", kChatNotes},
    {"get_note_lenses", kLenses}, {"run_notes_ingest_for_meeting", kSession},
};

constexpr CommandRow kIntegrationCommands[] = {
    // Integrations and local sources
    {"get_integrations_home", kNone}, {"set_integration_enabled", kSourceEnabled},
    {"sync_integration_now", kSource}, {"disconnect_integration", kSource}, {"run_due_integration_sync", kNone},
    {"get_background_sync_status", kNone}, {"set_background_sync_enabled", kEnabled},
    {"scan_macos_calendar", kNone}, {"scan_macos_contacts", kNone}, {"pick_and_import_ics", kNone},
    {"import_ics_path", kPath}, {"pick_and_import_notes_folder", kNone}, {"pick_and_import_notes_file", kNone},
    {"connect_notes_folder", kNone}, {"import_notes_path", kPath}, {"start_oauth_flow", kProvider},
    {"export_local_backup", kNone}, {"open_macos_internet_accounts", kNone},
    {"open_macos_privacy_settings", kPane},
    // Meeting alerts
    {"run_due_meeting_alerts", kNone}, {"dismiss_meeting_alert", kDismissAlert},
    // Workspace meeting sync
    {"get_meeting_sync_settings", kNone}, {"set_meeting_sync_setting", kSyncSetting},
    {"sync_meeting_now", kSession},
    // Accounts and sign-in: every command that touches the account or its token is main-only.
    {"store_auth_token", kToken, false, MAIN}, {"get_auth_token", kNone, false, MAIN},
    {"clear_auth_token", kNone, false, MAIN}, {"activate_local_account", kEmail, false, MAIN},
    {"store_account_identity", kIdentity, false, MAIN}, {"get_account_identity", kNone, false, MAIN},
    {"clear_account_identity", kNone, false, MAIN}, {"connect_account", kDevice},
    // Updates
    {"manual_check_for_updates", kNone}, {"install_update_on_relaunch", kToken, false, MAIN},
};

constexpr CommandRow kMemoryStoreCommands[] = {
    {"clipboard_file_paths", kNone, SYNC},
    {"pick_file", kNone, SYNC},
};

constexpr CommandRow kShellCommands[] = {
    {"relaunch_for_update", kNone, SYNC},
};

std::vector<CommandSpec> command_table_build() {
    std::vector<CommandSpec> out;
    auto add = [&out](int subsystem, std::span<const CommandRow> rows, bool notes_args = false) {
        for (const auto& r : rows)
            out.push_back(CommandSpec{r.name, subsystem, r.args, r.synchronous, r.main_only, notes_args});
    };
    add(7, kRecordingCommands);
    add(18, kPrepMemoryChatCommands);
    add(21, kNotesCommands, true);
    add(23, kIntegrationCommands);
    add(15, kMemoryStoreCommands);
    add(2, kShellCommands);
    return out;
}

const std::vector<CommandSpec>& command_table_rows() {
    static const std::vector<CommandSpec> rows = command_table_build();
    return rows;
}

}  // namespace

std::span<const CommandSpec> command_table() { return command_table_rows(); }

const CommandSpec* find_command(std::string_view name) {
    static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (const auto& c : command_table_rows()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace qv::main
