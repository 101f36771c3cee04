/*
 * Describes the commands the program offers: for each a name, its arguments, the body to run and
 * how it is run. The rows stand in constant arrays by area, and command_table_build joins them
 * into one vector, adding a subsystem number and the notes_args flag per array. The vector is
 * built on first use and does not change afterwards, so the spans and pointers given out stay
 * valid. command_table hands out the whole list in build order, and find_command looks a name up
 * through an index made from the same vector.
 */
#include "main/command_table.h"

#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/account_commands.h"
#include "commands/agent_task_commands.h"
#include "commands/calendar_sign_in_commands.h"
#include "commands/chat_commands.h"
#include "commands/commitment_commands.h"
#include "commands/correction_commands.h"
#include "commands/device_commands.h"
#include "commands/file_picker_commands.h"
#include "commands/ground_truth_commands.h"
#include "commands/insight_commands.h"
#include "commands/integration_commands.h"
#include "commands/knowledge_commands.h"
#include "commands/live_answer_commands.h"
#include "commands/live_chat_commands.h"
#include "commands/llm_commands.h"
#include "commands/llm_config_commands.h"
#include "commands/meeting_alert_commands.h"
#include "commands/meeting_note_commands.h"
#include "commands/meeting_pass_commands.h"
#include "commands/meeting_sync_commands.h"
#include "commands/meeting_tick_commands.h"
#include "commands/memory_commands.h"
#include "commands/notes_commands.h"
#include "commands/notes_qel_commands.h"
#include "commands/page_mark_commands.h"
#include "commands/prep_commands.h"
#include "commands/prep_document_commands.h"
#include "commands/recording_commands.h"
#include "commands/research_commands.h"
#include "commands/session_commands.h"
#include "commands/speaker_commands.h"
#include "commands/speaker_pass_commands.h"
#include "commands/speech_model_commands.h"
#include "commands/transcript_commands.h"
#include "commands/update_commands.h"
#include "commands/user_question_commands.h"
#include "commands/window_commands.h"
#include "main/updater_driver.h"

namespace qv::main {

namespace {

using commands::body;

// Short names for the argument kinds, so that a list fits on one line. The kind is part of what a
// caller has to send, so changing one in a list changes the command's contract.
constexpr ArgType S = ArgType::String;
constexpr ArgType B = ArgType::Bool;
// Used for speaker indexes and transcript sequence numbers.
constexpr ArgType I32 = ArgType::Int32;
// Used for row ids, label ids, highlight bounds and document versions.
constexpr ArgType I64 = ArgType::Int64;
// Used for counts, offsets and durations, which cannot be negative.
constexpr ArgType U64 = ArgType::UInt64;
// For values that may have a fraction, such as minConfidence or tStart.
constexpr ArgType NUM = ArgType::Number;
// A list of strings, as in filePaths or speakers. Several arguments that sound like lists, such as
// tags and history, are declared as one string instead.
constexpr ArgType LIST = ArgType::StringList;
constexpr ArgType BYTES = ArgType::Bytes;
// A value handed over as JSON. An argument name ending in Json does not imply this kind:
// anchorJson has it, while documentJson is a string.
constexpr ArgType JSON = ArgType::Json;
// The third value of an entry; it is written only for arguments a caller may leave out. An
// optional entry may stand before a required one, as in kLenses.
constexpr bool OPT = true;

// Argument lists shared by many commands.
constexpr ArgSpec kSession[] = {{"sessionId", S}};
// For the commands that work on a prep's notes and documents. Reading or deleting the prep itself
// uses kId, where the same id is called "id".
constexpr ArgSpec kPrep[] = {{"prepId", S}};
// Shared by get_meeting_prep, delete_meeting_prep and dismiss_user_question, so "id" means a prep
// in the first two and a question in the last. For a numeric id see kLabelId.
constexpr ArgSpec kId[] = {{"id", S}};
// One list for four searches: sessions, facts, knowledge and the semantic search. An argument
// added here would reach all four.
constexpr ArgSpec kQuery[] = {{"query", S}};
// Names a meeting note. The notebook's commands address their content by pageId and blockId
// instead.
constexpr ArgSpec kNote[] = {{"noteId", S}};
// Serves both the speech models (switch_model, download_model) and the language model
// (load_llm_model); only the command tells which kind of model is meant.
constexpr ArgSpec kModel[] = {{"modelName", S}};
constexpr ArgSpec kPage[] = {{"pageId", S}};
constexpr ArgSpec kBlock[] = {{"blockId", S}};
constexpr ArgSpec kFolder[] = {{"folderId", S}};
// Also used to reject a document proposal. Accepting one needs the current document as well and
// has its own list, kAcceptDocument.
constexpr ArgSpec kProposal[] = {{"proposalId", S}};
// Enough to read, pause, resume or reject a work; accepting takes kAcceptWork.
constexpr ArgSpec kWork[] = {{"workId", S}};
// Approving and dismissing need only the task, while an answer to it goes through kRespond.
constexpr ArgSpec kTask[] = {{"taskId", S}};
constexpr ArgSpec kSource[] = {{"sourceId", S}};
constexpr ArgSpec kEnabled[] = {{"enabled", B}};
constexpr ArgSpec kPath[] = {{"path", S}};
// Differs from kPath only in that the path may be left out, which connect_notes_folder allows and
// the two path imports do not.
constexpr ArgSpec kNotesFolder[] = {{"path", S, OPT}};
constexpr ArgSpec kIcsText[] = {{"text", S}};
constexpr ArgSpec kStream[] = {{"streamId", S}};
// Shared by set_audio_device and connect_account, two commands of different areas, so a change
// made for one also changes the other.
constexpr ArgSpec kDevice[] = {{"deviceId", S}};
// Used to start an existing session and to start a continued one. Here sessionId is required,
// unlike in kStartSession, where every argument is optional.
constexpr ArgSpec kStartRecording[] = {{"sessionId", S}, {"deviceId", S, OPT}, {"micMuted", B, OPT}};
// The history is one string, not a StringList, so the caller has to put the earlier messages into
// text form itself.
constexpr ArgSpec kChat[] = {{"message", S}, {"history", S}};
// For the two live commands that look at recent speech, the fast answer and the live notes. The
// caller supplies the text; kCards adds the speakers to the same pair.
constexpr ArgSpec kSessionRecent[] = {{"sessionId", S}, {"recentText", S}};
// Pinning and dismissing identify a section by hash and send a preview along. Removing a briefing
// section goes by its title instead, see kRemoveSection.
constexpr ArgSpec kSection[] = {{"prepId", S}, {"sectionHash", S}, {"contentPreview", S}};
// Only resuming background research uses this; pausing also accepts a duration and so has kPause.
constexpr ArgSpec kReason[] = {{"reason", S, OPT}};

// Arguments of single commands.
constexpr ArgSpec kStartSession[] = {{"title", S, OPT},         {"deviceId", S, OPT},
                                     {"prepId", S, OPT},        {"micMuted", B, OPT},
                                     {"existingSessionId", S, OPT}, {"continuedFrom", S, OPT}};
// The stream is required and the title is not, so a caller can start a recording in a stream
// without naming it.
constexpr ArgSpec kStartInStream[] = {{"streamId", S}, {"title", S, OPT}};
constexpr ArgSpec kMuted[] = {{"muted", B}};
// Two optional positions of different width: a row id in 64 bits and a sequence number in 32. The
// list allows either, both or neither, so the body has to cope with each case.
constexpr ArgSpec kSegments[] = {{"sessionId", S}, {"afterRowId", I64, OPT}, {"afterSequence", I32, OPT}};
// Accepting names the session too, while dismissing needs only the suggestion, see kSuggestion.
constexpr ArgSpec kAcceptSuggestion[] = {{"suggestionId", S}, {"sessionId", S}};
constexpr ArgSpec kSuggestion[] = {{"suggestionId", S}};
// The caller reports how far it has processed, so the position comes in with each call.
constexpr ArgSpec kTick[] = {{"sessionId", S}, {"lastProcessedSeq", I32}};
constexpr ArgSpec kRename[] = {{"sessionId", S}, {"speakerIndex", I32}, {"displayName", S}};
// Both the speaker's name and index are required, and sequenceNumber picks the one segment to
// change. For all segments of a speaker see kReassign.
constexpr ArgSpec kAssign[] = {{"sessionId", S}, {"sequenceNumber", I32}, {"speaker", S}, {"speakerIndex", I32}};
constexpr ArgSpec kReassign[] = {
    {"sessionId", S}, {"oldSpeakerIndex", I32}, {"newSpeaker", S}, {"newSpeakerIndex", I32}};
// Unlike the other speaker lists this one has no sessionId, so the body must find out by itself
// which session is meant.
constexpr ArgSpec kCurrentSpeaker[] = {{"name", S}, {"speakerIndex", I32}};
// Both limits may be left out. The confidence is a Number and the segment count an unsigned
// integer, so a negative count does not fit the declared kind.
constexpr ArgSpec kResolveNames[] = {{"sessionId", S}, {"minConfidence", NUM, OPT}, {"maxSegments", U64, OPT}};
// A label covers a span of time, given as two numbers that may have fractions. The list states
// only their kinds, not that tStart comes before tEnd.
constexpr ArgSpec kGroundTruth[] = {{"sessionId", S}, {"tStart", NUM}, {"tEnd", NUM}, {"speakerName", S}};
// The same argument name as in kId but a 64-bit integer, so the two lists cannot stand in for each
// other.
constexpr ArgSpec kLabelId[] = {{"id", I64}};
constexpr ArgSpec kTitle[] = {{"sessionId", S}, {"title", S}};
// Only the name is needed to create a stream; its description and type may follow or be left out.
constexpr ArgSpec kCreateStream[] = {{"name", S}, {"description", S, OPT}, {"streamType", S, OPT}};
constexpr ArgSpec kSessionStream[] = {{"sessionId", S}, {"streamId", S}};
// A note needs a session and a text. Its place in the meeting may be given as a time, as a segment
// number, as both or not at all. The tags are one string, not a list.
constexpr ArgSpec kAddNote[] = {{"sessionId", S},
                                {"text", S},
                                {"timestampSeconds", NUM, OPT},
                                {"linkedSegmentSeq", I32, OPT},
                                {"tags", S, OPT}};
constexpr ArgSpec kUpdateNote[] = {{"noteId", S}, {"text", S}};
// The bounds are 64-bit integers here, while sequence numbers elsewhere in this table are 32-bit.
constexpr ArgSpec kHighlight[] = {
    {"sessionId", S}, {"highlightType", S}, {"text", S}, {"segmentStart", I64}, {"segmentEnd", I64}};

// A title alone is enough to create a prep. People and topics are plain strings, so several names
// travel in one text.
constexpr ArgSpec kCreatePrep[] = {{"title", S}, {"people", S, OPT}, {"topics", S, OPT}, {"goal", S, OPT}};
// The field to change is itself an argument, so one command covers them all, and the value is a
// string whatever the field holds.
constexpr ArgSpec kUpdatePrep[] = {{"id", S}, {"field", S}, {"value", S}};
constexpr ArgSpec kRemoveSection[] = {{"prepId", S}, {"sectionTitle", S}};
// The three ways to hand over a document differ in their last argument: text already extracted
// here, raw bytes in kPrepDocumentBytes, and a path in kPrepDocumentPath. The rows for bytes and
// path run as file work; the one for text does not.
constexpr ArgSpec kPrepDocument[] = {{"prepId", S}, {"filename", S}, {"content", S}};
constexpr ArgSpec kPrepDocumentBytes[] = {{"prepId", S}, {"filename", S}, {"bytes", BYTES}};
constexpr ArgSpec kPrepDocumentPath[] = {{"prepId", S}, {"filePath", S}};
constexpr ArgSpec kStageFiles[] = {{"prepId", S}, {"filePaths", LIST}};
// The caller must know the person's id. Without one, kUpsertPersonByName takes the name and, if
// wanted, the session.
constexpr ArgSpec kUpsertPerson[] = {{"id", S}, {"name", S}, {"role", S, OPT}, {"organization", S, OPT}};
constexpr ArgSpec kUpsertPersonByName[] = {{"name", S}, {"sessionId", S, OPT}};
// A fact is addressed by entity and attribute together, here and in kUpdateFact; removing one goes
// by factId, see kFact.
constexpr ArgSpec kFactHistory[] = {{"entity", S}, {"attribute", S}};
constexpr ArgSpec kUpdateFact[] = {{"entity", S}, {"attribute", S}, {"value", S}};
constexpr ArgSpec kFact[] = {{"factId", S}};
// Used for commitments of all sessions; kSessionStatus is the same filter with a required session.
constexpr ArgSpec kStatus[] = {{"status", S, OPT}};
constexpr ArgSpec kSessionStatus[] = {{"sessionId", S}, {"status", S, OPT}};
// The session is optional, so a commitment can be added without a meeting, and assignee and
// deadline may be unknown. The deadline is a string, so the list puts no rule on its form.
constexpr ArgSpec kAddCommitment[] = {{"sessionId", S, OPT}, {"ctype", S},         {"owner", S},
                                      {"description", S},    {"assignee", S, OPT}, {"deadline", S, OPT}};
// The commitment is called "id" here but "commitmentId" in the next two lists; a caller cannot
// carry the name over from one command to the other.
constexpr ArgSpec kResolveCommitment[] = {{"id", S}, {"sessionId", S, OPT}};
constexpr ArgSpec kCommitmentMine[] = {{"commitmentId", S}, {"mine", B, OPT}};
// The person's id and name are both required, so the caller sends them as a pair.
constexpr ArgSpec kCommitmentAssignee[] = {{"commitmentId", S}, {"assigneePersonId", S}, {"assigneeName", S}};
// Shared by update_user_profile and set_page_mark, which stand in different arrays. The value is a
// string; for a switch see kSyncSetting.
constexpr ArgSpec kKeyValue[] = {{"key", S}, {"value", S}};
// For reading a research preference and for dismissing the tasks of an entity.
constexpr ArgSpec kEntity[] = {{"entity", S}};
constexpr ArgSpec kResearchPreference[] = {{"entity", S}, {"preference", S}};
constexpr ArgSpec kChatMeeting[] = {{"sessionId", S}, {"message", S}, {"history", S}};
// Has no history, in contrast to kChatMeeting and kChatPrep, so a live question arrives without
// the earlier messages.
constexpr ArgSpec kChatLive[] = {{"sessionId", S}, {"message", S}};
// documentIds is a real list of strings, while history is one string. Both documentIds and batchId
// may be missing for a message without documents.
constexpr ArgSpec kChatPrep[] = {
    {"prepId", S}, {"message", S}, {"history", S}, {"documentIds", LIST, OPT}, {"batchId", S, OPT}};
constexpr ArgSpec kRewrite[] = {{"text", S}, {"style", S}};
// contextId is optional here and in kSaveHistory, so a context type with a single history needs no
// id. Both lists must agree on this pair, or a saved history could not be asked for again.
constexpr ArgSpec kLoadHistory[] = {{"contextType", S}, {"contextId", S, OPT}};
constexpr ArgSpec kSaveHistory[] = {{"contextType", S}, {"contextId", S, OPT}, {"messages", S}};
// The list of speakers is required, unlike the optional documentIds of kChatPrep.
constexpr ArgSpec kCards[] = {{"sessionId", S}, {"recentText", S}, {"speakers", LIST}};
constexpr ArgSpec kExpand[] = {{"sessionId", S}, {"originalAnswer", S}, {"expansionType", S}};
constexpr ArgSpec kCard[] = {{"cardId", S}};
constexpr ArgSpec kClaim[] = {{"sessionId", S}, {"cardId", S}, {"text", S}};
// The answer may have any JSON shape the question calls for, so the list cannot check more than
// the question's id.
constexpr ArgSpec kAnswerQuestion[] = {{"id", S}, {"answer", JSON}};
// Both values are required: this command has no default page size at the level of the table.
constexpr ArgSpec kOlderActivity[] = {{"offset", U64}, {"limit", U64}};
constexpr ArgSpec kRespond[] = {{"taskId", S}, {"response", S}};
// A pause may be given without a reason and without a duration. Resuming takes only the reason,
// see kReason.
constexpr ArgSpec kPause[] = {{"reason", S, OPT}, {"ttlMs", U64, OPT}};
constexpr ArgSpec kPreset[] = {{"preset", S}};
// The whole configuration arrives as one JSON value, so its fields are not visible in this table
// and have to be checked by the body.
constexpr ArgSpec kConfigJson[] = {{"configJson", JSON}};

constexpr ArgSpec kCreatePage[] = {{"title", S}, {"notebookId", S, OPT}};
constexpr ArgSpec kRenamePage[] = {{"pageId", S}, {"title", S}};
constexpr ArgSpec kPinPage[] = {{"pageId", S}, {"pinned", B}};
// The document is a string that holds JSON, not a Json argument. baseVersion may be left out, so
// the body has to handle a save that does not say which version it started from.
constexpr ArgSpec kSaveDocument[] = {{"pageId", S}, {"documentJson", S}, {"baseVersion", I64, OPT}};
constexpr ArgSpec kAttach[] = {{"pageId", S}, {"filePath", S}};
constexpr ArgSpec kAddBlock[] = {{"pageId", S}, {"kind", S}, {"content", S}};
// Like kAddBlock but without a kind, which the caller of add_smart_note_block does not choose.
constexpr ArgSpec kSmartBlock[] = {{"pageId", S}, {"content", S}};
constexpr ArgSpec kUpdateBlock[] = {{"blockId", S}, {"content", S}};
constexpr ArgSpec kCreateFolder[] = {{"title", S}, {"parentFolderId", S, OPT}};
constexpr ArgSpec kRenameFolder[] = {{"folderId", S}, {"title", S}};
// The target may be left out here and in kMovePage, so a move without a target folder is a valid
// call that the bodies must handle.
constexpr ArgSpec kMoveFolder[] = {{"folderId", S}, {"parentFolderId", S, OPT}};
constexpr ArgSpec kMovePage[] = {{"pageId", S}, {"folderId", S, OPT}};
constexpr ArgSpec kProposeEdit[] = {{"blockId", S}, {"instruction", S}};
// Only the proposal is required. The current document and its base version are separate options,
// so one may come without the other.
constexpr ArgSpec kAcceptDocument[] = {
    {"proposalId", S}, {"currentDocumentJson", S, OPT}, {"baseVersion", I64, OPT}};
// The two JSON arguments differ in kind: documentJson is a string, anchorJson a JSON value.
// kQelWork takes the same arguments plus mode and sourcePolicy.
constexpr ArgSpec kQelProposal[] = {{"pageId", S}, {"documentJson", S}, {"anchorJson", JSON}, {"prompt", S},
                                    {"typedRequest", S, OPT}};
// mode and sourcePolicy are required, so a caller has to choose both; typedRequest is the only
// argument that may be missing.
constexpr ArgSpec kQelWork[] = {{"pageId", S},  {"documentJson", S}, {"anchorJson", JSON},
                                {"prompt", S},  {"mode", S},         {"sourcePolicy", S},
                                {"typedRequest", S, OPT}};
// Carries neither document nor anchor, unlike kQelWork: a standing work is tied to a page and not
// to a place in its text.
constexpr ArgSpec kStandingWork[] = {{"pageId", S}, {"title", S}, {"prompt", S}, {"cadence", S, OPT}};
constexpr ArgSpec kFollowup[] = {{"workId", S}, {"message", S}};
// Similar to kAcceptDocument, but keyed by the work and without a base version.
constexpr ArgSpec kAcceptWork[] = {{"workId", S}, {"currentDocumentJson", S, OPT}};
constexpr ArgSpec kAutoApply[] = {{"workId", S}, {"enabled", B}};
constexpr ArgSpec kSearchNotes[] = {{"query", S}, {"limit", U64, OPT}};
constexpr ArgSpec kComposer[] = {{"pageId", S, OPT}};
// The text is called "question" here, while the chat commands of the assistant call it "message".
// Without a pageId the question is not bound to one page.
constexpr ArgSpec kChatNotes[] = {{"question", S}, {"pageId", S, OPT}};
// The optional page stands before the required lens, so entries here are not sorted by whether
// they must be given.
constexpr ArgSpec kLenses[] = {{"pageId", S, OPT}, {"lens", S}, {"filters", JSON, OPT}};

constexpr ArgSpec kSourceEnabled[] = {{"sourceId", S}, {"enabled", B}};
constexpr ArgSpec kProvider[] = {{"provider", S}};
constexpr ArgSpec kPane[] = {{"pane", S}};
constexpr ArgSpec kDismissAlert[] = {{"prepId", S}, {"alertKind", S}};
// The value is a Bool, so this list cannot be replaced by kKeyValue, which has the same argument
// names with a string.
constexpr ArgSpec kSyncSetting[] = {{"key", S}, {"value", B}};
// Used both to store the sign-in token and to install an update on relaunch; both rows are limited
// to the main window.
constexpr ArgSpec kToken[] = {{"token", S}};
constexpr ArgSpec kEmail[] = {{"email", S}};
// Mode and email are required, the organisation is not, so an identity can exist without one.
constexpr ArgSpec kIdentity[] = {{"mode", S}, {"email", S}, {"orgId", S, OPT}, {"orgName", S, OPT}};

// A span and not an array, since C++ has no arrays of length zero. A loop over these arguments
// simply does nothing.
constexpr std::span<const ArgSpec> kNone{};

// A row: the name, the arguments, the body (`body<fn>`, nullptr while not built) and how it runs.
struct CommandRow {
    // Views the literal in the row, so no text is copied. Callers find the command by exactly this
    // string.
    std::string_view name;
    // Refers to one of the constant arrays above, which live as long as the program; a list built
    // inside a function would leave this dangling.
    std::span<const ArgSpec> args;
    commands::BodyBinder body = nullptr;
    // The three flags are filled by position, so a row that needs a later one must write false for
    // those before it, as the file rows do with false, false, FILES. A row that ends after its
    // body gets false for all three.
    bool synchronous = false;
    bool main_only = false;
    bool file_work = false;
};

// These constants are all just true and name the flag only for the reader. The place in the row
// decides: MAIN written directly after the body would set synchronous and not main_only.
constexpr bool SYNC = true;
constexpr bool MAIN = true;
// Imports and document text: the file pool (CommandSpec::file_work). Not the pickers: their
// dialogs wait on the user, and an open one would hold a file thread that long.
constexpr bool FILES = true;

// Every row here leaves the flags at false. The name and the body of a row are written separately,
// so a row copied and only half changed still compiles but runs the wrong body. Order matters to
// command_table's readers only; find_command does not depend on it.
constexpr CommandRow kRecordingCommands[] = {
    // Recording control
    {"start_session", kStartSession, body<commands::start_session>},
    {"start_existing_session", kStartRecording, body<commands::start_existing_session>},
    {"start_continued_session", kStartRecording, body<commands::start_continued_session>},
    {"start_session_in_stream", kStartInStream, body<commands::start_session_in_stream>},
    {"continue_session", kSession, body<commands::continue_session>},
    {"stop_session", kNone, body<commands::stop_session>},
    {"pause_session", kNone, body<commands::pause_session>},
    {"resume_session", kNone, body<commands::resume_session>},
    {"get_active_recording_state", kNone, body<commands::get_active_recording_state>},
    {"get_current_session_id", kNone, body<commands::get_current_session_id>},
    {"set_mic_muted", kMuted, body<commands::set_mic_muted>},
    // Transcript, corrections and post-meeting passes
    {"get_transcript_segments", kSegments, body<commands::get_transcript_segments>},
    {"get_session_transcript", kSession, body<commands::get_session_transcript>},
    {"get_transcript_suggestions", kSession, body<commands::get_transcript_suggestions>},
    {"accept_suggestion", kAcceptSuggestion, body<commands::accept_suggestion>},
    {"dismiss_suggestion", kSuggestion, body<commands::dismiss_suggestion>},
    {"run_background_correction", kSession, body<commands::run_background_correction>},
    {"reprocess_transcript", kSession, body<commands::reprocess_transcript>},
    {"get_final_transcript_state", kSession, body<commands::get_final_transcript_state>},
    {"start_final_transcript", kSession, body<commands::start_final_transcript>},
    {"correct_and_attribute", kSession, body<commands::correct_and_attribute>},
    {"focused_diarization", kSession, body<commands::focused_diarization>},
    {"meeting_tick", kTick, body<commands::meeting_tick>},
    // Speakers and ground-truth labels
    {"rename_speaker", kRename, body<commands::rename_speaker>},
    {"assign_segment_speaker", kAssign, body<commands::assign_segment_speaker>},
    {"reassign_speaker_bulk", kReassign, body<commands::reassign_speaker_bulk>},
    {"set_current_speaker", kCurrentSpeaker, body<commands::set_current_speaker>},
    {"resolve_speaker_names", kResolveNames, body<commands::resolve_speaker_names>},
    {"add_ground_truth_label", kGroundTruth, body<commands::add_ground_truth_label>},
    {"list_ground_truth_labels", kSession, body<commands::list_ground_truth_labels>},
    {"delete_ground_truth_label", kLabelId, body<commands::delete_ground_truth_label>},
    {"export_session_labels", kSession, body<commands::export_session_labels>},
    // Sessions, streams and archive
    {"get_sessions", kNone, body<commands::get_sessions>},
    {"get_session_info", kSession, body<commands::get_session_info>},
    {"search_sessions", kQuery, body<commands::search_sessions>},
    {"update_session_title", kTitle, body<commands::update_session_title>},
    {"delete_session", kSession, body<commands::delete_session>},
    {"get_archived_sessions", kNone, body<commands::get_archived_sessions>},
    {"get_archived_count", kNone, body<commands::get_archived_count>},
    {"unarchive_session", kSession, body<commands::unarchive_session>},
    {"list_meeting_streams", kNone, body<commands::list_meeting_streams>},
    {"create_meeting_stream", kCreateStream, body<commands::create_meeting_stream>},
    {"add_session_to_stream", kSessionStream, body<commands::add_session_to_stream>},
    {"get_stream_sessions", kStream, body<commands::get_stream_sessions>},
    {"get_session_topics", kSession, body<commands::get_session_topics>},
    // Meeting notes and highlights
    {"add_meeting_note", kAddNote, body<commands::add_meeting_note>},
    {"update_meeting_note", kUpdateNote, body<commands::update_meeting_note>},
    {"delete_meeting_note", kNote, body<commands::delete_meeting_note>},
    {"dismiss_meeting_note", kNote, body<commands::dismiss_meeting_note>},
    {"get_meeting_notes", kSession, body<commands::get_meeting_notes>},
    {"get_prior_meeting_notes", kSession, body<commands::get_prior_meeting_notes>},
    {"add_highlight", kHighlight, body<commands::add_highlight>},
    {"get_session_highlights", kSession, body<commands::get_session_highlights>},
    // Windows
    {"open_floating_pane", kNone, body<commands::open_floating_pane>},
    {"close_floating_pane", kNone, body<commands::close_floating_pane>},
    {"is_floating_pane_open", kNone, body<commands::is_floating_pane_open>},
    {"enter_focused_mode", kNone, body<commands::enter_focused_mode>},
    {"exit_focused_mode", kNone, body<commands::exit_focused_mode>},
    // Speech models
    {"list_models", kNone, body<commands::list_models>},
    {"get_active_model", kNone, body<commands::get_active_model>},
    {"switch_model", kModel, body<commands::switch_model>},
    {"download_model", kModel, body<commands::download_model>},
    {"ensure_accuracy_model", kNone, body<commands::ensure_accuracy_model>},
    // Devices, permissions and status
    {"get_audio_devices", kNone, body<commands::get_audio_devices>},
    {"set_audio_device", kDevice, body<commands::set_audio_device>},
    {"request_microphone_permission", kNone, body<commands::request_microphone_permission>},
    {"request_system_audio_permission", kNone, body<commands::request_system_audio_permission>},
    {"get_connection_status", kNone, body<commands::get_connection_status>},
};

// Three rows are marked as file work: the document as bytes, the document from a path, and the
// staging of chat files. The flags of the other rows stay false, also for pick_and_process_file,
// which has to wait for the user.
constexpr CommandRow kPrepMemoryChatCommands[] = {
    // Meeting prep and briefings
    {"create_meeting_prep", kCreatePrep, body<commands::create_meeting_prep>},
    {"get_meeting_prep", kId, body<commands::get_meeting_prep>},
    {"get_meeting_prep_by_session", kSession, body<commands::get_meeting_prep_by_session>},
    {"list_meeting_preps", kNone, body<commands::list_meeting_preps>},
    {"update_meeting_prep", kUpdatePrep, body<commands::update_meeting_prep>},
    {"delete_meeting_prep", kId, body<commands::delete_meeting_prep>},
    {"generate_prep_context", kPrep, body<commands::generate_prep_context>},
    {"generate_notes_now", kPrep, body<commands::generate_notes_now>},
    {"get_generated_notes", kPrep, body<commands::get_generated_notes>},
    {"refresh_briefing", kPrep, body<commands::refresh_briefing>},
    {"remove_briefing_section", kRemoveSection, body<commands::remove_briefing_section>},
    {"pin_notes_section", kSection, body<commands::pin_notes_section>},
    {"dismiss_notes_section", kSection, body<commands::dismiss_notes_section>},
    {"get_prep_knowledge", kPrep, body<commands::get_prep_knowledge>},
    {"get_prep_notes_for_session", kSession, body<commands::get_prep_notes_for_session>},
    {"get_prep_chat_for_session", kSession, body<commands::get_prep_chat_for_session>},
    {"check_extraction_result", kPrep, body<commands::check_extraction_result>},
    // Prep documents
    {"process_prep_document", kPrepDocument, body<commands::process_prep_document>},
    {"process_prep_document_bytes", kPrepDocumentBytes, body<commands::process_prep_document_bytes>, false, false, FILES},
    {"process_prep_document_from_path", kPrepDocumentPath, body<commands::process_prep_document_from_path>, false, false,
     FILES},
    {"pick_and_process_file", kPrep, body<commands::pick_and_process_file>},
    {"stage_prep_chat_files", kStageFiles, body<commands::stage_prep_chat_files>, false, false, FILES},
    {"get_prep_document_status", kPrep, body<commands::get_prep_document_status>},
    // Memory: people, facts, knowledge, commitments and profile
    {"get_people", kNone, body<commands::get_people>},
    {"upsert_person", kUpsertPerson, body<commands::upsert_person>},
    {"upsert_person_by_name", kUpsertPersonByName, body<commands::upsert_person_by_name>},
    {"get_facts", kQuery, body<commands::get_facts>},
    {"get_fact_count", kNone, body<commands::get_fact_count>},
    {"get_fact_history", kFactHistory, body<commands::get_fact_history>},
    {"update_fact", kUpdateFact, body<commands::update_fact>},
    {"remove_fact", kFact, body<commands::remove_fact>},
    {"decay_facts", kNone, body<commands::decay_facts>},
    {"search_knowledge", kQuery, body<commands::search_knowledge>},
    {"search_semantic", kQuery, body<commands::search_semantic>},
    {"get_knowledge_summary", kNone, body<commands::get_knowledge_summary>},
    {"rebuild_domains", kNone, body<commands::rebuild_domains>},
    {"embed_session", kSession, body<commands::embed_session>},
    {"get_commitments", kStatus, body<commands::get_commitments>},
    {"get_session_commitments", kSessionStatus, body<commands::get_session_commitments>},
    {"add_commitment", kAddCommitment, body<commands::add_commitment>},
    {"resolve_commitment", kResolveCommitment, body<commands::resolve_commitment>},
    {"set_commitment_mine", kCommitmentMine, body<commands::set_commitment_mine>},
    {"update_commitment_assignee", kCommitmentAssignee, body<commands::update_commitment_assignee>},
    {"get_user_profile", kNone, body<commands::get_user_profile>},
    {"update_user_profile", kKeyValue, body<commands::update_user_profile>},
    {"get_research_preference", kEntity, body<commands::get_research_preference>},
    {"set_research_preference", kResearchPreference, body<commands::set_research_preference>},
    // Assistant chat
    {"chat_general", kChat, body<commands::chat_general>},
    {"chat_general_stream", kChat, body<commands::chat_general_stream>},
    {"chat_meeting", kChatMeeting, body<commands::chat_meeting>},
    {"chat_live", kChatLive, body<commands::chat_live>},
    {"chat_prep", kChatPrep, body<commands::chat_prep>},
    {"stop_generation", kNone, body<commands::stop_generation>},
    {"rewrite_text", kRewrite, body<commands::rewrite_text>},
    {"load_chat_history", kLoadHistory, body<commands::load_chat_history>},
    {"save_chat_history", kSaveHistory, body<commands::save_chat_history>},
    // Live answers, cards, notes and insights
    {"process_transcript_for_cards", kCards, body<commands::process_transcript_for_cards>},
    {"process_transcript_for_fast_answer", kSessionRecent, body<commands::process_transcript_for_fast_answer>},
    {"expand_answer", kExpand, body<commands::expand_answer>},
    {"get_active_cards", kSession, body<commands::get_active_cards>},
    {"dismiss_card", kCard, body<commands::dismiss_card>},
    {"claim_live_action_item", kClaim, body<commands::claim_live_action_item>},
    {"generate_live_notes", kSessionRecent, body<commands::generate_live_notes>},
    {"generate_notes_retroactive", kSession, body<commands::generate_notes_retroactive>},
    {"update_meeting_document", kSession, body<commands::update_meeting_document>},
    {"generate_insights", kSession, body<commands::generate_insights>},
    {"get_local_insights", kSession, body<commands::get_local_insights>},
    {"extract_meeting_knowledge_now", kSession, body<commands::extract_meeting_knowledge_now>},
    // Questions to the user
    {"list_pending_user_questions", kSession, body<commands::list_pending_user_questions>},
    {"answer_user_question", kAnswerQuestion, body<commands::answer_user_question>},
    {"dismiss_user_question", kId, body<commands::dismiss_user_question>},
    // Agent activity and background research
    {"get_agent_activity", kNone, body<commands::get_agent_activity>},
    {"get_older_activity", kOlderActivity, body<commands::get_older_activity>},
    {"list_assistant_proposals", kNone, body<commands::list_assistant_proposals>},
    {"approve_task", kTask, body<commands::approve_task>},
    {"dismiss_task", kTask, body<commands::dismiss_task>},
    {"respond_to_task", kRespond, body<commands::respond_to_task>},
    {"dismiss_entity_tasks", kEntity, body<commands::dismiss_entity_tasks>},
    {"run_idle_cycle", kNone, body<commands::run_idle_cycle>},
    {"run_idle_intelligence", kNone, body<commands::run_idle_intelligence>},
    {"pause_background_research", kPause, body<commands::pause_background_research>},
    {"resume_background_research", kReason, body<commands::resume_background_research>},
    // Local model runtime
    {"is_llm_ready", kNone, body<commands::is_llm_ready>},
    {"get_llm_status", kNone, body<commands::get_llm_status>},
    {"initialize_llm", kNone, body<commands::initialize_llm>},
    {"list_llm_models", kNone, body<commands::list_llm_models>},
    {"load_llm_model", kModel, body<commands::load_llm_model>},
    {"unload_llm", kNone, body<commands::unload_llm>},
    {"force_kill_llm", kNone, body<commands::force_kill_llm>},
    {"get_llm_config", kNone, body<commands::get_llm_config>},
    {"set_llm_preset", kPreset, body<commands::set_llm_preset>},
    {"set_llm_advanced_config", kConfigJson, body<commands::set_llm_advanced_config>},
    {"get_llm_context_window", kNone, body<commands::get_llm_context_window>},
    {"get_hardware_profile", kNone, body<commands::get_hardware_profile>},
    {"get_system_memory_mb", kNone, body<commands::get_system_memory_mb>},
};

// The whole array is added with notes_args set, so a command placed here gets that treatment
// without any mark in its own row. Moving a row to another array would silently drop it.
constexpr CommandRow kNotesCommands[] = {
    // Home, pages and blocks
    {"get_notes_home", kNone, body<commands::get_notes_home>},
    {"get_note_page", kPage, body<commands::get_note_page>},
    {"create_note_page", kCreatePage, body<commands::create_note_page>},
    {"rename_note_page", kRenamePage, body<commands::rename_note_page>},
    {"set_note_page_pinned", kPinPage, body<commands::set_note_page_pinned>},
    {"delete_note_page", kPage, body<commands::delete_note_page>},
    {"save_note_document", kSaveDocument, body<commands::save_note_document>},
    {"attach_note_asset", kAttach, body<commands::attach_note_asset>},
    {"add_note_block", kAddBlock, body<commands::add_note_block>},
    {"add_smart_note_block", kSmartBlock, body<commands::add_smart_note_block>},
    {"update_note_block", kUpdateBlock, body<commands::update_note_block>},
    {"delete_note_block", kBlock, body<commands::delete_note_block>},
    // Folders
    {"create_note_folder", kCreateFolder, body<commands::create_note_folder>},
    {"rename_note_folder", kRenameFolder, body<commands::rename_note_folder>},
    {"move_note_folder", kMoveFolder, body<commands::move_note_folder>},
    {"delete_note_folder", kFolder, body<commands::delete_note_folder>},
    {"move_note_page_to_folder", kMovePage, body<commands::move_note_page_to_folder>},
    // Proposals
    {"get_note_proposal", kProposal, body<commands::get_note_proposal>},
    {"accept_note_proposal", kProposal, body<commands::accept_note_proposal>},
    {"reject_note_proposal", kProposal, body<commands::reject_note_proposal>},
    {"propose_note_block_edit", kProposeEdit, body<commands::propose_note_block_edit>},
    {"accept_note_document_proposal", kAcceptDocument, body<commands::accept_note_document_proposal>},
    {"reject_note_document_proposal", kProposal, body<commands::reject_note_document_proposal>},
    {"create_note_qel_proposal", kQelProposal, body<commands::create_note_qel_proposal>},
    // Assistant note jobs
    {"create_note_qel_work", kQelWork, body<commands::create_note_qel_work>},
    {"create_standing_note_qel_work", kStandingWork, body<commands::create_standing_note_qel_work>},
    {"get_note_qel_work", kWork, body<commands::get_note_qel_work>},
    {"send_note_qel_followup", kFollowup, body<commands::send_note_qel_followup>},
    {"pause_note_qel_work", kWork, body<commands::pause_note_qel_work>},
    {"resume_note_qel_work", kWork, body<commands::resume_note_qel_work>},
    {"accept_note_qel_work", kAcceptWork, body<commands::accept_note_qel_work>},
    {"reject_note_qel_work", kWork, body<commands::reject_note_qel_work>},
    {"set_note_qel_work_auto_apply", kAutoApply, body<commands::set_note_qel_work_auto_apply>},
    // Search, chat and meeting ingestion
    {"search_notes_semantic", kSearchNotes, body<commands::search_notes_semantic>},
    {"suggest_note_composer", kComposer, body<commands::suggest_note_composer>},
    {"chat_notes", kChatNotes, body<commands::chat_notes>},
    {"get_note_lenses", kLenses, body<commands::get_note_lenses>},
    {"get_topics_home", kNone, body<commands::get_topics_home>},
    {"get_actions_home", kNone, body<commands::get_actions_home>},
    {"get_meetings_home", kNone, body<commands::get_meetings_home>},
    {"run_notes_ingest_for_meeting", kSession, body<commands::run_notes_ingest_for_meeting>},
};

// Holds both special cases side by side. The imports from a path or text and connect_notes_folder
// end in FILES, with two false before it; the rows limited to the main window end in MAIN, with
// one false before it. Count the places when adding a row, as a misplaced constant compiles all
// the same.
constexpr CommandRow kIntegrationCommands[] = {
    // Integrations and local sources
    {"get_integrations_home", kNone, body<commands::get_integrations_home>},
    {"set_integration_enabled", kSourceEnabled, body<commands::set_integration_enabled>},
    {"sync_integration_now", kSource, body<commands::sync_integration_now>},
    {"disconnect_integration", kSource, body<commands::disconnect_integration>},
    {"run_due_integration_sync", kNone, body<commands::run_due_integration_sync>},
    {"get_background_sync_status", kNone, body<commands::get_background_sync_status>},
    {"set_background_sync_enabled", kEnabled, body<commands::set_background_sync_enabled>},
    {"scan_macos_calendar", kNone, body<commands::scan_macos_calendar>},
    {"scan_macos_contacts", kNone, body<commands::scan_macos_contacts>},
    {"pick_and_import_ics", kNone, body<commands::pick_and_import_ics>},
    {"import_ics_path", kPath, body<commands::import_ics_path>, false, false, FILES},
    {"pick_and_import_notes_folder", kNone, body<commands::pick_and_import_notes_folder>},
    {"pick_and_import_notes_file", kNone, body<commands::pick_and_import_notes_file>},
    {"connect_notes_folder", kNotesFolder, body<commands::connect_notes_folder>, false, false, FILES},
    {"import_notes_path", kPath, body<commands::import_notes_path>, false, false, FILES},
    {"start_oauth_flow", kProvider, body<commands::start_oauth_flow>},
    {"export_local_backup", kNone, body<commands::export_local_backup>},
    {"import_ics_text", kIcsText, body<commands::import_ics_text>, false, false, FILES},
    {"download_local_backup", kNone, body<commands::download_local_backup>},
    {"list_calendar_events", kNone, body<commands::list_calendar_events>},
    {"open_macos_internet_accounts", kNone, body<commands::open_macos_internet_accounts>},
    {"open_macos_privacy_settings", kPane, body<commands::open_macos_privacy_settings>},
    // Meeting alerts
    {"run_due_meeting_alerts", kNone, body<commands::run_due_meeting_alerts>},
    {"dismiss_meeting_alert", kDismissAlert, body<commands::dismiss_meeting_alert>},
    // Workspace meeting sync
    {"get_meeting_sync_settings", kNone, body<commands::get_meeting_sync_settings>},
    {"set_meeting_sync_setting", kSyncSetting, body<commands::set_meeting_sync_setting>},
    {"sync_meeting_now", kSession, body<commands::sync_meeting_now>},
    // Accounts and sign-in: every command that touches the account or its token is main-only.
    {"store_auth_token", kToken, body<commands::store_auth_token>, false, MAIN},
    {"get_auth_token", kNone, body<commands::get_auth_token>, false, MAIN},
    {"clear_auth_token", kNone, body<commands::clear_auth_token>, false, MAIN},
    {"activate_local_account", kEmail, body<commands::activate_local_account>, false, MAIN},
    {"store_account_identity", kIdentity, body<commands::store_account_identity>, false, MAIN},
    {"get_account_identity", kNone, body<commands::get_account_identity>, false, MAIN},
    {"clear_account_identity", kNone, body<commands::clear_account_identity>, false, MAIN},
    {"connect_account", kDevice, body<commands::connect_account>},
    // Updates
    {"manual_check_for_updates", kNone, body<commands::manual_check_for_updates>},
    {"install_update_on_relaunch", kToken, body<commands::install_update_on_relaunch>, false, MAIN},
};

// Both rows are synchronous.
constexpr CommandRow kMemoryStoreCommands[] = {
    {"clipboard_file_paths", kNone, body<commands::clipboard_file_paths>, SYNC},
    {"pick_file", kNone, body<commands::pick_file>, SYNC},
};

// The relaunch body comes from this namespace's updater driver, not from the commands library, and
// is the only synchronous row here. The two page mark commands run like ordinary ones.
constexpr CommandRow kShellCommands[] = {
    {"relaunch_for_update", kNone, body<relaunch_for_update>, SYNC},
    // The page's once-set marks, kept with the data folder for every window engine.
    {"get_page_marks", kNone, body<commands::get_page_marks>},
    {"set_page_mark", kKeyValue, body<commands::set_page_mark>},
};

// Runs once, from command_table_rows. No pointer into the vector is taken before it is complete,
// so it may grow and move its elements freely here.
std::vector<CommandSpec> command_table_build() {
    std::vector<CommandSpec> out;
    // Gives every row of an array the same subsystem and notes_args value and copies the rest from
    // the row. The names and argument lists are copied as views, so the specs keep pointing at the
    // constant data above. notes_args is false unless the call says otherwise.
    auto add = [&out](int subsystem, std::span<const CommandRow> rows, bool notes_args = false) {
        for (const auto& r : rows)
            out.push_back(CommandSpec{.name = r.name,
                                      .subsystem = subsystem,
                                      .args = r.args,
                                      .body = r.body,
                                      .synchronous = r.synchronous,
                                      .main_window_only = r.main_only,
                                      .file_work = r.file_work,
                                      .notes_args = notes_args});
    };
    // The order of these calls is the order of the finished table; it does not follow the
    // subsystem numbers. A new array has no effect until it is added here.
    add(7, kRecordingCommands);
    add(18, kPrepMemoryChatCommands);
    // The third argument turns on notes_args for all notes commands; the other calls leave it
    // false.
    add(21, kNotesCommands, true);
    add(23, kIntegrationCommands);
    add(15, kMemoryStoreCommands);
    add(2, kShellCommands);
    return out;
}

const std::vector<CommandSpec>& command_table_rows() {
    // A local static is built on the first call, and the language makes that happen once even if
    // several threads arrive together. Being const, the vector does not move its elements later,
    // which the pointers from find_command rely on.
    static const std::vector<CommandSpec> rows = command_table_build();
    return rows;
}

}  // namespace

std::span<const CommandSpec> command_table() { return command_table_rows(); }

const CommandSpec* find_command(std::string_view name) {
    // The index is also built on the first lookup. It calls command_table_rows, so the table is
    // finished before any address is taken from it.
    static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        // emplace keeps the entry that is already there. If two rows had the same name,
        // command_table would list both but a lookup would find only the earlier one, so names
        // must be unique across all arrays. The loop variable has to be a reference, or the stored
        // address would be that of a copy.
        for (const auto& c : command_table_rows()) m.emplace(c.name, &c);
        return m;
    }();
    // The match is exact and case-sensitive: "stop_session" is found, "Stop_Session" is not.
    auto it = index.find(name);
    // An unknown name is a normal outcome and gives null, so the caller must test the result
    // before using it. A pointer that is not null stays valid until the program's statics are
    // destroyed.
    return it == index.end() ? nullptr : it->second;
}

}  // namespace qv::main
