// Command names and their argument and result types, as the core spells them. Commands not
// listed yet take any arguments and return unknown; views add their entries as they come.

// The signed-in account as the core keeps it.
export interface AccountIdentity {
  mode: 'personal' | 'corporate';
  email: string;
  orgId: string | null;
  orgName: string | null;
}

// One transcript row as the core answers it.
export interface TranscriptSegment {
  id?: number | null;
  sequence_number: number;
  speaker: string;
  speaker_index?: number | null;
  audio_source?: string | null;
  text: string;
  start_time_seconds: number;
  end_time_seconds: number;
  confidence?: number;
  is_final?: boolean;
  split_index?: number | null;
  parent_segment_id?: number | null;
  span_status?: string | null;
  span_boundary_source?: string | null;
  span_confidence?: number | null;
  span_evidence_json?: string | null;
  speaker_identity_status?: string | null;
}

export type RecordingState = 'idle' | 'recording' | 'paused';

export interface ActiveRecordingState {
  session_id: string | null;
  /** "starting" while a start is under way or a control-folder start is not yet taken. */
  recording_state: RecordingState | 'starting';
  started_at: string | null;
  elapsed_seconds: number;
  /** False while the recording's audio is not reaching the disk (a full disk). */
  audio_saved: boolean;
  /** Whether the microphone is kept out of the recording: what its button shows. */
  mic_muted: boolean;
}

// Where a meeting's transcript after the meeting is (get_final_transcript_state).
export interface FinalTranscriptState {
  state: 'recording' | 'waiting' | 'running' | 'owed' | 'stopped' | 'failed' | 'labels_waiting' | 'done' | 'none';
  ahead: number | null;
  stage: string | null;
  decoded_seconds: number | null;
  audio_seconds: number | null;
  remaining_seconds: number | null;
  can_start: boolean;
  // Seconds of its recording the disk could not take; null when none was lost.
  unsaved_seconds?: number | null;
}

export interface SessionInfo {
  id: string;
  title: string | null;
  started_at: string;
  ended_at: string | null;
  total_segments: number;
  stream_id?: string;
}

// A meeting prep as the lists and the calendar read it.
export interface MeetingPrepSummary {
  id: string;
  title?: string | null;
  status?: string | null;
  scheduled_start_at?: string | null;
  scheduled_end_at?: string | null;
  calendar_name?: string | null;
  meeting_location?: string | null;
  // The attendees' names, comma-separated.
  people?: string | null;
  created_at?: string | null;
}

// A named series of sessions.
export interface MeetingStream {
  id: string;
  name: string;
  session_count: number;
}

export interface ArchivedSession {
  id: string;
  title: string | null;
  started_at: string;
  archive_reason?: string | null;
  total_segments?: number;
}

// A memory-store commitment; action items have the type "action_item".
export interface Commitment {
  id: string;
  type?: string | null;
  description: string;
  assignee?: string | null;
  owner?: string | null;
  mine?: boolean | null;
}

export interface Person {
  id: string;
  name: string;
  role?: string | null;
}

// A source of the integrations home, with the fields the page reads.
export interface IntegrationSource {
  id?: string;
  source_type?: string | null;
  display_name?: string | null;
  enabled?: boolean | null;
  health?: string | null;
  action_kind?: string | null;
  action_label?: string | null;
  primary_count_label?: string | null;
  secondary_count_label?: string | null;
  last_success_at?: string | null;
  last_run_summary?: string | null;
  next_scan_after?: string | null;
  last_error?: string | null;
}

// One run of an integration import or sync, newest first in the home record.
export interface IntegrationRun {
  id: string;
  source_id: string;
  started_at: string;
  status: string;
  source_item_count: number;
  imported_count: number;
  prep_count: number;
  proposal_count: number;
  failure_count: number;
}

export interface IntegrationsHome {
  sources?: IntegrationSource[];
  recent_runs?: IntegrationRun[];
  prep_candidates?: number;
  people_count?: number;
  background_sync?: BackgroundSyncStatus;
}

// The answer of every integration import, sync and switch command.
// A calendar event that became no meeting prep (no people, place or meeting link).
export interface CalendarEvent {
  id: string;
  source_id: string;
  title: string;
  start_at: string;
  end_at: string | null;
  calendar: string | null;
  location: string | null;
  all_day: boolean;
}

export interface LocalImportResult {
  message?: string;
}

export interface UpdateStatus {
  status: string;
  version: string | null;
  error: string | null;
}

export interface HardwareProfile {
  chip_name?: string;
  total_ram_gb?: number;
  total_cores?: number;
  perf_cores?: number;
  efficiency_cores?: number;
  low_spec?: boolean;
  // The GPU speech and the model server compute on; null where the drivers offer none.
  gpu_name?: string | null;
  gpu_memory_mb?: number | null;
}

// The local model server's launch settings.
export interface LlmConfig {
  model_name: string;
  threads: number;
  threads_batch: number;
  context_size: number;
  batch_size: number;
  gpu_layers: number;
  preset: string;
  // What each preset runs on this machine (get_llm_config only).
  preset_choices?: PresetChoices;
}

export interface PresetChoice {
  preset: string;
  model_name: string;
  threads: number;
  context_size: number;
  gpu_layers: number;
}

export interface PresetChoices {
  // Null when no model server program was found.
  gpu_backend: boolean | null;
  presets: PresetChoice[];
}

// A document attached to a meeting prep, as get_prep_document_status lists it.
export interface PrepDocument {
  id: string;
  prepId?: string;
  filename: string;
  status?: string | null;
  contentChars?: number | null;
  error?: string | null;
  createdAt?: string | null;
}

// A language-model file in the models folder, with what its header says (null where it says
// nothing or cannot be read).
export interface LlmModelFile {
  name: string;
  display_name: string;
  size_mb: number;
  architecture?: string | null;
  model_label?: string | null;
  parameters?: string | null;
  context_length?: number | null;
  layers?: number | null;
}

// A whisper model the core knows.
export interface ModelInfo {
  name: string;
  display_name: string;
  size_mb: number;
  is_downloaded: boolean;
}

export interface MeetingNote {
  id: string;
  session_id: string;
  text: string;
  timestamp_seconds: number | null;
  linked_segment_seq: number | null;
  tags: string | null;
  created_at: string;
  status?: string | null;
  topic_id?: string | null;
}

// A discussion topic of a meeting; `end_time` is null while the topic is open.
export interface SessionTopic {
  id: string;
  topic_name: string | null;
  summary?: string | null;
  start_segment_seq?: number | null;
  end_segment_seq?: number | null;
  start_time?: number | null;
  end_time?: number | null;
}

export interface PrepNote {
  id: string;
  text: string;
}

export interface PrepChatTurn {
  role?: string | null;
  content?: string | null;
}

// A meeting prep as the brief panel reads it; `context_cache` is JSON text or an object.
export interface MeetingPrepRecord {
  id?: unknown;
  title?: unknown;
  generated_notes?: unknown;
  context_cache?: unknown;
}

export interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface MeetingTickResult {
  processed: boolean;
  reason?: string;
  last_seq?: number;
  document?: string;
  corrections?: number;
  actions_stored?: number;
  has_coaching?: boolean;
}

export interface MeetingDocumentResult {
  updated: boolean;
  reason?: string;
  document?: string;
  note_id?: string;
}

export interface BackgroundSyncStatus {
  enabled: boolean;
  autostart_registered: boolean;
  launch_mode: string;
}

// A meeting whose alert is due, as the core pushes it with "meeting-alert:due".
export interface MeetingAlert {
  prep_id: string;
  title: string;
  alert_kind: string;
  scheduled_start_at: string;
  scheduled_end_at?: string | null;
  calendar_name?: string | null;
  meeting_location?: string | null;
  starts_in_seconds?: number;
}

// The answer of a capture permission probe.
export interface PermissionProbe {
  state?: string;
  message?: string;
}

// A live card of a session (`get_active_cards`, newest first).
export interface LiveCard {
  id: string;
  type: string;
  headline: string;
  detail?: string | null;
  depth?: string | null;
  triggered_by?: string | null;
  created_at?: string | null;
  timestamp_seconds?: number | null;
  segment_seq?: number | null;
}

// A speaker label the user set on a stretch of a session.
export interface GroundTruthLabel {
  id: number;
  t_start: number;
  t_end: number;
  speaker_name: string;
  created_at?: string;
}

// The notes notebook as the page sees it.
export interface NotePage {
  id: string;
  notebook_id?: string;
  folder_id?: string | null;
  title: string;
  summary?: string | null;
  tags?: string[];
  pinned?: boolean;
  document_json?: string | null;
  document_version: number;
  created_at?: string;
  updated_at?: string;
  last_opened_at?: string | null;
}

export interface NoteFolder {
  id: string;
  title: string;
  parent_folder_id?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface NoteProposal {
  id: string;
  proposal_type?: string;
  target_page_id?: string | null;
  title?: string;
  status?: string;
  [key: string]: unknown;
}

export interface NotesHome {
  pages: NotePage[];
  folders: NoteFolder[];
  pending_proposals: NoteProposal[];
  activity?: unknown[];
}

export interface NoteAsset {
  id: string;
  page_id: string;
  file_path: string;
  mime_type: string;
  original_name: string;
  size_bytes: number;
  width?: number | null;
  height?: number | null;
  created_at?: string;
}

export interface NoteSuggestion {
  id: string;
  title: string;
  content: string;
  kind?: string;
  rationale?: string;
  source_proposal_id?: string | null;
}

// A meeting prep's schedule and details, as the prep editor reads and writes them.
export interface MeetingPrepFields {
  title?: string | null;
  scheduled_start_at?: string | null;
  scheduled_end_at?: string | null;
  calendar_name?: string | null;
  meeting_location?: string | null;
  video_url?: string | null;
  attendee_count?: number | null;
  people?: string | null;
  goal?: string | null;
}

// A prep's briefing with the user's pinned and dismissed previews and the term explanations.
export interface GeneratedNotes {
  notes?: string | null;
  pinned?: string[];
  dismissed?: string[];
  tooltips?: Record<string, string>;
}

export interface KnowledgeItem {
  id: string;
  attribute: string;
  value: string;
  source: string;
}

export interface KnowledgeEntity {
  entity: string;
  entity_key: string;
  items: KnowledgeItem[];
}

// The stored facts around one prep, by kind of entity.
export interface PrepKnowledge {
  has_content?: boolean;
  total_items?: number;
  sections?: { people?: KnowledgeEntity[]; companies?: KnowledgeEntity[]; topics?: KnowledgeEntity[] };
}

// One task of the background worker as the activity view reads it.
export interface AgentTask {
  id: string;
  task_type: string;
  status: string;
  activity_status?: string | null;
  description: string;
  result?: string | null;
  facts_affected: number;
  created_at: string;
  completed_at?: string | null;
  // "assistant" for a change the chat's assistant asked to make; the user approves or dismisses it.
  origin?: string;
}

// A change the assistant asked for in a chat that waits for the user (a task needing approval).
export interface AssistantProposal {
  id: string;
  description: string;
  tool: string;
  created_at: string;
}

export interface AgentTaskGroup {
  group_key: string;
  group_label: string;
  group_kind?: string | null;
  latest_status: string;
  task_count: number;
  facts_affected: number;
  tasks: AgentTask[];
  preference?: string | null;
}

export interface AgentActivity {
  groups: AgentTaskGroup[];
  ungrouped: AgentTask[];
  facts_today: number;
  pending: number;
  needs_approval: number;
  older_count: number;
}

type None = Record<string, never>;
type OnPrep = { prepId: string };
type PrepSection = { prepId: string; sectionHash: string; contentPreview: string };
type OnTask = { taskId: string };
type OnSession = { sessionId: string };
type StartRecording = { sessionId: string; deviceId: string | null; micMuted: boolean | null };

export interface Commands {
  start_session: {
    args: { title: string | null; deviceId: string | null; prepId: string | null; micMuted: boolean | null };
    result: string;
  };
  start_continued_session: { args: StartRecording; result: string };
  start_existing_session: { args: StartRecording; result: string };
  start_session_in_stream: { args: { streamId: string }; result: string };
  stop_session: { args: None; result: null };
  pause_session: { args: OnSession | None; result: null };
  resume_session: { args: OnSession | None; result: null };
  get_active_recording_state: { args: None; result: ActiveRecordingState };
  get_session_transcript: { args: OnSession; result: TranscriptSegment[] };
  get_transcript_segments: {
    args: { sessionId: string; afterSequence: number; afterRowId: number };
    result: TranscriptSegment[];
  };
  get_session_info: { args: OnSession; result: SessionInfo | null };
  search_sessions: { args: { query: string }; result: SessionInfo[] };
  search_semantic: { args: { query: string }; result: { session_id: string; title?: string | null; snippet?: string | null }[] };
  list_meeting_preps: { args: None; result: MeetingPrepSummary[] };
  delete_meeting_prep: { args: { id: string }; result: unknown };
  list_meeting_streams: { args: None; result: MeetingStream[] };
  get_stream_sessions: { args: { streamId: string }; result: SessionInfo[] };
  get_archived_count: { args: None; result: number };
  get_archived_sessions: { args: None; result: ArchivedSession[] };
  unarchive_session: { args: OnSession; result: unknown };
  delete_session: { args: OnSession; result: unknown };
  update_session_title: { args: { sessionId: string; title: string }; result: null };
  update_meeting_note: { args: { noteId: string; text: string }; result: null };
  get_session_highlights: { args: OnSession; result: unknown[] };
  generate_notes_retroactive: { args: OnSession; result: unknown };
  get_session_commitments: { args: { sessionId: string; status: string }; result: Commitment[] };
  get_people: { args: None; result: Person[] };
  upsert_person_by_name: { args: { name: string; sessionId: string }; result: Person };
  update_commitment_assignee: {
    args: { commitmentId: string; assigneePersonId: string; assigneeName: string };
    result: Commitment;
  };
  set_commitment_mine: { args: { commitmentId: string; mine: boolean }; result: Commitment };
  get_local_insights: { args: OnSession; result: unknown[][] };
  get_integrations_home: { args: None; result: IntegrationsHome | null };
  set_mic_muted: { args: { muted: boolean }; result: null };
  list_models: { args: None; result: ModelInfo[] };
  ensure_accuracy_model: { args: None; result: { available: boolean; downloading: boolean; models_dir?: string } };
  get_active_model: { args: None; result: string };
  switch_model: { args: { modelName: string }; result: string };
  initialize_llm: { args: None; result: unknown };
  get_background_sync_status: { args: None; result: BackgroundSyncStatus };
  get_meeting_prep: { args: { id: string }; result: (MeetingPrepFields & MeetingPrepRecord) | null };
  update_meeting_prep: { args: { id: string; field: string; value: string }; result: null };
  get_generated_notes: { args: OnPrep; result: GeneratedNotes | null };
  get_prep_knowledge: { args: OnPrep; result: PrepKnowledge | null };
  generate_notes_now: { args: OnPrep; result: string };
  chat_prep: {
    args: { prepId: string; message: string; history: string; documentIds?: string[] | null; batchId?: string | null };
    result: string;
  };
  pin_notes_section: { args: PrepSection; result: null };
  dismiss_notes_section: { args: PrepSection; result: null };
  remove_briefing_section: { args: { prepId: string; sectionTitle: string }; result: null };
  remove_fact: { args: { factId: string }; result: unknown };
  get_agent_activity: { args: None; result: AgentActivity };
  get_older_activity: { args: { offset: number; limit: number }; result: AgentTask[] };
  list_assistant_proposals: { args: None; result: AssistantProposal[] };
  approve_task: { args: OnTask; result: string };
  dismiss_task: { args: OnTask; result: string };
  respond_to_task: { args: { taskId: string; response: string }; result: string };
  set_research_preference: { args: { entity: string; preference: string }; result: unknown };
  get_meeting_prep_by_session: { args: OnSession; result: MeetingPrepRecord | null };
  get_session_topics: { args: OnSession; result: SessionTopic[] };
  get_prep_notes_for_session: { args: OnSession; result: PrepNote[] };
  get_prep_chat_for_session: { args: OnSession; result: PrepChatTurn[] };
  dismiss_meeting_note: { args: { noteId: string }; result: unknown };
  is_llm_ready: { args: None; result: boolean };
  chat_live: { args: { sessionId: string; message: string }; result: string };
  chat_meeting: { args: { sessionId: string; message: string; history: string }; result: string };
  get_audio_devices: { args: None; result: AudioDevice[] };
  set_audio_device: { args: { deviceId: string }; result: unknown };
  get_connection_status: { args: None; result: boolean };
  enter_focused_mode: { args: None; result: unknown };
  create_meeting_prep: { args: { title: string }; result: string };
  pause_background_research: { args: { reason: string; ttlMs: number }; result: null };
  resume_background_research: { args: { reason: string }; result: null };
  get_meeting_notes: { args: OnSession; result: MeetingNote[] };
  get_prior_meeting_notes: { args: OnSession; result: MeetingNote[] };
  add_meeting_note: {
    args: { sessionId: string; text: string; timestampSeconds: number | null; linkedSegmentSeq: null; tags: string | null };
    result: string;
  };
  delete_meeting_note: { args: { noteId: string }; result: null };
  meeting_tick: { args: { sessionId: string; lastProcessedSeq: number }; result: MeetingTickResult };
  focused_diarization: { args: OnSession; result: unknown };
  run_background_correction: { args: OnSession; result: unknown };
  update_meeting_document: { args: OnSession; result: MeetingDocumentResult };
  reprocess_transcript: { args: OnSession; result: unknown };
  get_final_transcript_state: { args: OnSession; result: FinalTranscriptState | null };
  start_final_transcript: { args: OnSession; result: FinalTranscriptState | null };
  extract_meeting_knowledge_now: { args: OnSession; result: unknown };
  generate_insights: { args: OnSession; result: unknown };
  embed_session: { args: OnSession; result: unknown };
  run_notes_ingest_for_meeting: { args: OnSession; result: unknown };
  'plugin:window|destroy': { args: None; result: null };
  'plugin:window|hide': { args: None; result: null };
  get_current_session_id: { args: Record<string, never>; result: string | null };
  get_sessions: { args: Record<string, never>; result: unknown[] };
  store_auth_token: { args: { token: string }; result: null };
  get_auth_token: { args: Record<string, never>; result: string | null };
  clear_auth_token: { args: Record<string, never>; result: null };
  activate_local_account: { args: { email: string }; result: string };
  store_account_identity: {
    args: { mode: string; email: string; orgId?: string | null; orgName?: string | null };
    result: null;
  };
  get_account_identity: { args: Record<string, never>; result: AccountIdentity | null };
  clear_account_identity: { args: Record<string, never>; result: null };
  connect_account: { args: { deviceId: string }; result: null };
  'plugin:shell|open': { args: { path: string }; result: null };
  get_meeting_sync_settings: { args: None; result: { corporate?: boolean; auto?: boolean; include_raw?: boolean } | null };
  set_meeting_sync_setting: { args: { key: string; value: boolean }; result: null };
  sync_meeting_now: { args: OnSession; result: unknown };
  request_microphone_permission: { args: None; result: PermissionProbe | null };
  request_system_audio_permission: { args: None; result: PermissionProbe | null };
  get_hardware_profile: { args: None; result: HardwareProfile | null };
  install_update_on_relaunch: { args: { token: string }; result: unknown };
  get_llm_status: { args: None; result: { status?: string; model_available?: boolean; models_dir?: string } | null };
  unload_llm: { args: None; result: unknown };
  run_idle_cycle: { args: None; result: unknown };
  run_due_integration_sync: { args: None; result: unknown };
  run_due_meeting_alerts: { args: None; result: unknown };
  dismiss_meeting_alert: { args: { prepId: string; alertKind: string }; result: unknown };
  relaunch_for_update: { args: None; result: unknown };
  get_active_cards: { args: OnSession; result: LiveCard[] };
  dismiss_card: { args: { cardId: string }; result: unknown };
  rename_speaker: { args: { sessionId: string; speakerIndex: number; displayName: string }; result: unknown };
  add_ground_truth_label: {
    args: { sessionId: string; tStart: number; tEnd: number; speakerName: string };
    result: string;
  };
  list_ground_truth_labels: { args: OnSession; result: GroundTruthLabel[] };
  delete_ground_truth_label: { args: { id: number }; result: null };
  open_floating_pane: { args: None; result: unknown };
  close_floating_pane: { args: None; result: unknown };
  exit_focused_mode: { args: None; result: unknown };
  'plugin:window|start_dragging': { args: None; result: null };
  get_notes_home: { args: None; result: NotesHome };
  get_note_page: { args: { pageId: string }; result: { page: NotePage; blocks?: unknown[] } };
  suggest_note_composer: { args: { pageId: string }; result: NoteSuggestion[] };
  create_note_page: { args: { title: string }; result: NotePage };
  rename_note_page: { args: { pageId: string; title: string }; result: unknown };
  set_note_page_pinned: { args: { pageId: string; pinned: boolean }; result: unknown };
  delete_note_page: { args: { pageId: string }; result: unknown };
  create_note_folder: { args: { title: string }; result: NoteFolder };
  delete_note_folder: { args: { folderId: string }; result: unknown };
  move_note_page_to_folder: { args: { pageId: string; folderId: string | null }; result: unknown };
  save_note_document: {
    args: { pageId: string; documentJson: string; baseVersion: number | null };
    result: { status?: string; document_version?: number } | null;
  };
  pick_file: { args: None; result: string | null };
  process_prep_document_bytes: { args: { prepId: string; filename: string; bytes: number[] }; result: string };
  get_prep_document_status: { args: { prepId: string }; result: PrepDocument[] };
  attach_note_asset: { args: { pageId: string; filePath: string }; result: NoteAsset };
  get_topics_home: { args: None; result: unknown[] };
  get_actions_home: { args: None; result: unknown[] };
  get_meetings_home: { args: None; result: unknown[] };
  'plugin:app|version': { args: None; result: string };
  set_background_sync_enabled: { args: { enabled: boolean }; result: BackgroundSyncStatus };
  set_integration_enabled: { args: { sourceId: string; enabled: boolean }; result: LocalImportResult | null };
  sync_integration_now: { args: { sourceId: string }; result: LocalImportResult | null };
  disconnect_integration: { args: { sourceId: string }; result: LocalImportResult | null };
  connect_notes_folder: { args: { path?: string } | None; result: LocalImportResult | null };
  import_ics_text: { args: { text: string }; result: LocalImportResult | null };
  download_local_backup: { args: None; result: LocalImportResult & { file_name: string; content: string } };
  list_calendar_events: { args: None; result: CalendarEvent[] };
  pick_and_import_ics: { args: None; result: LocalImportResult | null };
  export_local_backup: { args: None; result: LocalImportResult | null };
  start_oauth_flow: { args: { provider: string }; result: string };
  open_macos_internet_accounts: { args: None; result: null };
  open_macos_privacy_settings: { args: { pane: string }; result: null };
  manual_check_for_updates: { args: None; result: UpdateStatus };
  get_user_profile: { args: None; result: { key: string; value: string }[] };
  update_user_profile: { args: { key: string; value: string }; result: unknown };
  get_page_marks: { args: None; result: Record<string, string> };
  set_page_mark: { args: { key: string; value: string }; result: null };
  get_llm_config: { args: None; result: Partial<LlmConfig> | null };
  list_llm_models: { args: None; result: LlmModelFile[] };
  set_llm_preset: { args: { preset: string }; result: unknown };
  set_llm_advanced_config: { args: { configJson: LlmConfig }; result: unknown };
  load_llm_model: { args: { modelName: string }; result: unknown };
  force_kill_llm: { args: None; result: unknown };
}

export type CommandName = keyof Commands | (string & {});
export type CommandArgs<K> = K extends keyof Commands ? Commands[K]['args'] : Record<string, unknown>;
export type CommandResult<K> = K extends keyof Commands ? Commands[K]['result'] : unknown;
