// The real program on a private data folder on a bad day: starts that fail, a second start on
// the same folder, and what a crash left behind in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "db/database.h"
#include "main/running_program.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;

std::int64_t data_folder_open_sessions(const fs::path& app_dir) {
    auto db = db::Database::open(app_dir);
    if (!db) return -1;
    auto n = db->query_one("SELECT count(*) FROM sessions WHERE ended_at IS NULL", {},
                           [](const db::Statement& r) { return r.int64(0); });
    return n && *n ? **n : -1;
}

// Without a speech model a recording cannot start, and a stream that is not there takes no
// meeting: either start answers an error and leaves no open session, however often it is tried.
TEST(DataFolderProgram, FailedStartsLeaveNoOpenSession) {
    test::TempDir dir("program-failed-starts");
    RunningProgram program(dir.path());
    for (int i = 0; i < 3; ++i) {
        auto r = call(program, "start_session", R"({"title":"Standup","deviceId":null,"prepId":null,"micMuted":true})");
        EXPECT_GE(r.status, 400) << r.body;
        r = call(program, "start_session_in_stream", R"({"streamId":"nope"})");
        EXPECT_GE(r.status, 400) << r.body;
        EXPECT_EQ(r.body, "Meeting stream not found: nope");
    }
    EXPECT_EQ(data_folder_open_sessions(program.app_dir), 0);
    auto state = call(program, "get_active_recording_state", "{}");
    EXPECT_EQ(nlohmann::json::parse(state.body)["recording_state"], "idle") << state.body;
}

// Commands that name a row by id, called with an id of no row. Where the call's contract is
// to change nothing and succeed (or to answer a skip it checks first: no model, not
// recording), it answers as it would for a row with nothing to do; every other one answers an
// error naming what was not found. Reads of an unknown session answer empty.
TEST(DataFolderProgram, UnknownIdsAreErrorsUnlessTheCallSucceedsOnNoRows) {
    test::TempDir dir("program-unknown-ids");
    RunningProgram program(dir.path());
    constexpr const char* kNoSpeechModel =
        "No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.";
    // Stands for the no-model text, which names the program's language-model folder.
    constexpr const char* kNoModel = "<no model>";
    struct Case {
        const char* command;
        const char* args;
        int status;         // 200 only where no row is no error
        const char* body;
    };
    const Case cases[] = {
        // Recording control and sessions
        {"start_existing_session", R"({"sessionId":"nope"})", 400, "Invalid session id: nope"},
        {"start_session", R"({"existingSessionId":"nope"})", 400, "Invalid session id: nope"},
        // The speech engine loads before the id is looked at; the start's own test covers the rest.
        {"start_existing_session", R"({"sessionId":"11111111-2222-4333-8444-555555555555"})", 500, kNoSpeechModel},
        {"start_continued_session", R"({"sessionId":"nope"})", 500, kNoSpeechModel},
        {"start_session_in_stream", R"({"streamId":"nope"})", 404, "Meeting stream not found: nope"},
        {"continue_session", R"({"sessionId":"nope"})", 404, "Failed to continue session: Session not found: nope"},
        {"unarchive_session", R"({"sessionId":"nope"})", 404, "Session not found: nope"},
        {"delete_session", R"({"sessionId":"nope"})", 404, "Failed to delete session: Session not found: nope"},
        {"update_session_title", R"({"sessionId":"nope","title":"T"})", 200, "null"},
        {"add_session_to_stream", R"({"sessionId":"nope","streamId":"nope"})", 404, "Stream not found: nope"},
        {"get_session_info", R"({"sessionId":"nope"})", 200, "null"},
        {"get_stream_sessions", R"({"streamId":"nope"})", 200, "[]"},
        {"get_session_topics", R"({"sessionId":"nope"})", 200, "[]"},
        // Transcript, suggestions and passes
        {"get_transcript_segments", R"({"sessionId":"nope"})", 200, "[]"},
        {"get_session_transcript", R"({"sessionId":"nope"})", 200, "[]"},
        {"get_transcript_suggestions", R"({"sessionId":"nope"})", 200, "[]"},
        {"accept_suggestion", R"({"suggestionId":"nope","sessionId":"nope"})", 404, "Suggestion not found"},
        {"dismiss_suggestion", R"({"suggestionId":"nope"})", 404, "Suggestion not found"},
        {"run_background_correction", R"({"sessionId":"nope"})", 200, "0"},
        {"reprocess_transcript", R"({"sessionId":"nope"})", 404, kNoModel},
        {"meeting_tick", R"({"sessionId":"nope","lastProcessedSeq":0})", 200,
         R"({"processed":false,"reason":"not_recording"})"},
        // Speakers and ground-truth labels
        {"rename_speaker", R"({"sessionId":"nope","speakerIndex":1,"displayName":"A"})", 404,
         "Failed to rename speaker: Session not found: nope"},
        {"assign_segment_speaker", R"({"sessionId":"nope","sequenceNumber":0,"speaker":"A","speakerIndex":0})", 404,
         "No transcript row to assign: sequence 0, speaker index 0"},
        {"reassign_speaker_bulk", R"({"sessionId":"nope","oldSpeakerIndex":1,"newSpeaker":"A","newSpeakerIndex":2})",
         404, "Failed to reassign speaker: Session not found: nope"},
        {"resolve_speaker_names", R"({"sessionId":"nope"})", 200,
         R"({"resolved":[],"segments_considered":0,"status":"llm_not_ready"})"},
        {"add_ground_truth_label", R"({"sessionId":"nope","tStart":0,"tEnd":1,"speakerName":"A"})", 404,
         "Failed to add ground truth label: Session not found: nope"},
        {"list_ground_truth_labels", R"({"sessionId":"nope"})", 200, "[]"},
        {"delete_ground_truth_label", R"({"id":12345})", 200, "null"},
        {"export_session_labels", R"({"sessionId":"nope"})", 200, R"("{\"labels\":[],\"session_id\":\"nope\"}")"},
        // Meeting notes and highlights
        {"add_meeting_note", R"({"sessionId":"nope","text":"x"})", 404, "Failed to add note: Session not found: nope"},
        {"update_meeting_note", R"({"noteId":"nope","text":"T"})", 200, "null"},
        {"delete_meeting_note", R"({"noteId":"nope"})", 200, "null"},
        {"dismiss_meeting_note", R"({"noteId":"nope"})", 200, "null"},
        {"get_meeting_notes", R"({"sessionId":"nope"})", 200, "[]"},
        {"get_prior_meeting_notes", R"({"sessionId":"nope"})", 200, "[]"},
        {"add_highlight", R"({"sessionId":"nope","highlightType":"key","text":"x","segmentStart":0,"segmentEnd":1})",
         404, "Failed to add highlight: Session not found: nope"},
        {"get_session_highlights", R"({"sessionId":"nope"})", 200, "[]"},
        // Commitments, cards, live answers and insights
        {"add_commitment", R"({"sessionId":"nope","ctype":"promise","owner":"Dana","description":"Send it"})", 404,
         "Failed to add commitment: Session not found: nope"},
        {"claim_live_action_item", R"({"sessionId":"nope","cardId":"nope","text":"Send the deck"})", 404,
         "Failed to add commitment: Session not found: nope"},
        {"get_session_commitments", R"({"sessionId":"nope"})", 200, "[]"},   // neither of the two stored one
        {"resolve_commitment", R"({"id":"nope"})", 200, "null"},
        {"set_commitment_mine", R"({"commitmentId":"nope","mine":true})", 404,
         "Failed to update commitment ownership: commitment not found"},
        {"update_commitment_assignee", R"({"commitmentId":"nope","assigneePersonId":"p","assigneeName":"P"})", 404,
         "Failed to update commitment assignee: commitment not found"},
        {"get_active_cards", R"({"sessionId":"nope"})", 200, "[]"},
        {"dismiss_card", R"({"cardId":"nope"})", 200, "null"},
        {"chat_live", R"({"sessionId":"nope","message":"hi"})", 404, kNoModel},
        {"process_transcript_for_fast_answer", R"({"sessionId":"nope","recentText":"What is the budget?"})", 200,
         "[]"},
        {"expand_answer", R"({"sessionId":"nope","originalAnswer":"x","expansionType":"detail"})", 404,
         kNoModel},
        {"generate_live_notes", R"({"sessionId":"nope","recentText":"We agreed to ship the beta on Friday."})", 200,
         "[]"},
        {"generate_notes_retroactive", R"({"sessionId":"nope"})", 200, "0"},
        {"update_meeting_document", R"({"sessionId":"nope"})", 200, R"({"reason":"llm_not_ready","updated":false})"},
        {"generate_insights", R"({"sessionId":"nope"})", 200, "null"},
        {"get_local_insights", R"({"sessionId":"nope"})", 200, "[]"},
        // Notes notebook
        {"get_note_page", R"({"pageId":"nope"})", 404, "Query returned no rows"},
        {"create_note_page", R"({"title":"T","notebookId":"nope"})", 404, "Query returned no rows"},
        {"rename_note_page", R"({"pageId":"nope","title":"T"})", 404, "Query returned no rows"},
        {"set_note_page_pinned", R"({"pageId":"nope","pinned":true})", 404, "Query returned no rows"},
        {"delete_note_page", R"({"pageId":"nope"})", 404, "Query returned no rows"},
        {"save_note_document", R"({"pageId":"nope","documentJson":"{\"root\":{\"type\":\"root\",\"children\":[]}}"})",
         404, "Query returned no rows"},
        {"attach_note_asset", R"({"pageId":"nope","filePath":"/etc/hostname"})", 404, "note page not found"},
        {"add_note_block", R"({"pageId":"nope","kind":"text","content":"x"})", 404, "note page not found"},
        {"update_note_block", R"({"blockId":"nope","content":"x"})", 404, "Query returned no rows"},
        {"delete_note_block", R"({"blockId":"nope"})", 404, "Query returned no rows"},
        {"create_note_folder", R"({"title":"T","parentFolderId":"nope"})", 404, "parent folder does not exist"},
        {"rename_note_folder", R"({"folderId":"nope","title":"T"})", 404, "folder not found"},
        {"move_note_folder", R"({"folderId":"nope"})", 404, "folder not found"},
        {"delete_note_folder", R"({"folderId":"nope"})", 404, "folder not found"},
        {"move_note_page_to_folder", R"({"pageId":"nope","folderId":"nope"})", 404, "target folder does not exist"},
        {"move_note_page_to_folder", R"({"pageId":"nope"})", 404, "page not found"},
        {"get_note_proposal", R"({"proposalId":"nope"})", 404, "proposal not found"},
        {"accept_note_proposal", R"({"proposalId":"nope"})", 404, "proposal not found"},
        {"reject_note_proposal", R"({"proposalId":"nope"})", 404, "proposal not found"},
        {"reject_note_document_proposal", R"({"proposalId":"nope"})", 404, "proposal not found"},
        // Alerts and sync: the dismissal of a prep not there changes nothing; the sync runs apart
        // and reports through its event.
        {"dismiss_meeting_alert", R"({"prepId":"nope","alertKind":"start"})", 200, "null"},
        {"sync_meeting_now", R"({"sessionId":"nope"})", 200, "null"},
        // Device ids name no row: the device choice takes any, the account call stores nothing.
        {"set_audio_device", R"({"deviceId":"nope"})", 200, "null"},
        {"connect_account", R"({"deviceId":"nope"})", 200, "null"},
        {"respond_to_task", R"({"taskId":"nope","response":"done"})", 404, "Task not found: nope"},
        {"approve_task", R"({"taskId":"nope"})", 404, "Task not found: nope"},
        {"dismiss_task", R"({"taskId":"nope"})", 404, "Task not found: nope"},
        {"remove_fact", R"({"factId":"nope"})", 200, "null"},
        {"answer_user_question", R"({"id":"nope","answer":true})", 404, "Question not found: nope"},
        {"dismiss_user_question", R"({"id":"nope"})", 404, "Question not found: nope"},
        {"list_pending_user_questions", R"({"sessionId":"nope"})", 200, "[]"},
        // Passes that skip before they look at the meeting: the debounce or no model, the user's
        // claim on the model (the chats above raised it).
        {"correct_and_attribute", R"({"sessionId":"nope"})", 200, "0"},
        {"focused_diarization", R"({"sessionId":"nope"})", 200,
         R"({"processed":false,"changes":0,"reason":"user_priority_active"})"},
        {"extract_meeting_knowledge_now", R"({"sessionId":"nope"})", 200,
         R"({"status":"skipped","reason":"user_priority_active"})"},
        {"embed_session", R"({"sessionId":"nope"})", 404, kNoModel},
        {"process_transcript_for_cards", R"({"sessionId":"nope","recentText":"What is the budget?","speakers":[]})",
         200, "[]"},
        {"chat_meeting", R"({"sessionId":"nope","message":"hi","history":""})", 404, kNoModel},
        {"chat_prep", R"({"prepId":"nope","message":"hi","history":""})", 404, kNoModel},
        // Meeting preps and their documents
        {"get_meeting_prep", R"({"id":"nope"})", 404, "Meeting prep not found"},
        {"get_meeting_prep_by_session", R"({"sessionId":"nope"})", 200, "null"},
        {"update_meeting_prep", R"({"id":"nope","field":"title","value":"T"})", 200, "null"},
        {"delete_meeting_prep", R"({"id":"nope"})", 200, "null"},
        {"generate_prep_context", R"({"prepId":"nope"})", 200, "null"},   // skipped: the user's claim
        {"get_generated_notes", R"({"prepId":"nope"})", 404, "Prep not found"},
        {"refresh_briefing", R"({"prepId":"nope"})", 404, "Prep not found"},
        {"remove_briefing_section", R"({"prepId":"nope","sectionTitle":"Goals"})", 404, "Prep not found"},
        {"pin_notes_section", R"({"prepId":"nope","sectionHash":"h","contentPreview":"c"})", 200, "null"},
        {"dismiss_notes_section", R"({"prepId":"nope","sectionHash":"h","contentPreview":"c"})", 200, "null"},
        {"get_prep_knowledge", R"({"prepId":"nope"})", 404, "Prep not found"},
        {"get_prep_notes_for_session", R"({"sessionId":"nope"})", 200, "[]"},
        {"get_prep_chat_for_session", R"({"sessionId":"nope"})", 200, "[]"},
        {"check_extraction_result", R"({"prepId":"nope"})", 200, "null"},
        {"process_prep_document", R"({"prepId":"nope","filename":"a.txt","content":"x"})", 404, "Meeting prep not found"},
        {"process_prep_document_bytes", R"({"prepId":"nope","filename":"a.txt","bytes":[120]})", 404,
         "Meeting prep not found"},
        {"process_prep_document_from_path", R"({"prepId":"nope","filePath":"/etc/hostname"})", 404, "Prep not found"},
        {"stage_prep_chat_files", R"({"prepId":"nope","filePaths":["/etc/hostname"]})", 404, "Prep not found"},
        {"get_prep_document_status", R"({"prepId":"nope"})", 200, "[]"},
        {"load_chat_history", R"({"contextType":"prep","contextId":"nope"})", 200, R"("[]")"},
        // Memory: an edit of no fact changes nothing; the people calls create what they name.
        {"update_fact", R"({"entity":"nope","attribute":"nope","value":"x"})", 200, "null"},
        {"get_fact_history", R"({"entity":"nope","attribute":"nope"})", 200, "[]"},
        {"dismiss_entity_tasks", R"({"entity":"nope"})", 200, R"("Dismissed 'nope': 0 tasks skipped, 0 facts removed")"},
        {"upsert_person", R"({"id":"nope","name":"Dana"})", 200, "null"},
        // Notes blocks and the assistant's note work
        {"add_smart_note_block", R"({"pageId":"nope","content":"x"})", 404, "created block not found"},
        {"propose_note_block_edit", R"({"blockId":"nope","instruction":"x"})", 503, "Local AI is not ready."},
        {"accept_note_document_proposal", R"({"proposalId":"nope"})", 404, "proposal not found"},
        {"create_standing_note_qel_work", R"({"pageId":"nope","title":"T","prompt":"x"})", 404,
         "Note page not found: nope"},
        {"get_note_qel_work", R"({"workId":"nope"})", 404, "Query returned no rows"},
        {"pause_note_qel_work", R"({"workId":"nope"})", 404, "Query returned no rows"},
        {"accept_note_qel_work", R"({"workId":"nope"})", 404, "Query returned no rows"},
        {"reject_note_qel_work", R"({"workId":"nope"})", 404, "Query returned no rows"},
        {"set_note_qel_work_auto_apply", R"({"workId":"nope","enabled":true})", 404, "work not found"},
        {"get_note_lenses", R"({"pageId":"nope","lens":"topics"})", 200, "[]"},
        // These ask for the model before they look at the id.
        {"generate_notes_now", R"({"prepId":"nope"})", 500, kNoModel},
        {"create_note_qel_proposal", R"({"pageId":"nope","documentJson":"{}","anchorJson":{},"prompt":"x"})", 404,
         kNoModel},
        {"create_note_qel_work",
         R"({"pageId":"nope","documentJson":"{}","anchorJson":{},"prompt":"x","mode":"once","sourcePolicy":"any"})",
         404, kNoModel},
        {"send_note_qel_followup", R"({"workId":"nope","message":"x"})", 404, kNoModel},
        {"resume_note_qel_work", R"({"workId":"nope"})", 404, kNoModel},
        // Integrations: a source that is not there; disconnecting one changes nothing.
        {"set_integration_enabled", R"({"sourceId":"nope","enabled":true})", 404, "Unknown integration: nope"},
        {"sync_integration_now", R"({"sourceId":"nope"})", 404, "Unknown integration: nope"},
        {"disconnect_integration", R"({"sourceId":"nope"})", 200, "null"},
    };
    const auto status = nlohmann::json::parse(call(program, "get_llm_status", "{}").body);
    const std::string no_model =
        fmt::format("No AI model found. Place a .gguf file in {}/", status["models_dir"].get<std::string>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(program, c.command, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body == std::string_view(kNoModel) ? no_model : c.body);
    }
    // A meeting that is not there files nothing into the notes inbox (the answer names the inbox).
    auto ingest = call(program, "run_notes_ingest_for_meeting", R"({"sessionId":"nope"})");
    EXPECT_EQ(ingest.status, 200) << ingest.body;
    EXPECT_EQ(nlohmann::json::parse(ingest.body, nullptr, false).value("created", -1), 0) << ingest.body;
    EXPECT_EQ(data_folder_open_sessions(program.app_dir), 0);
}

// A value the program cannot take is the caller's fault: the answer is a 4xx with the reason (a
// 404 for a model that is not installed), never a 500 that reads as the program's own failure.
TEST(DataFolderProgram, ABadValueIsTheCallersErrorWithItsReason) {
    test::TempDir dir("program-bad-values");
    const fs::path app = dir.path() / "data" / std::string(kAppIdentifier);
    fs::create_directories(app);
    {
        auto db = db::Database::open(app);
        ASSERT_TRUE(db) << db.error().describe();
        ASSERT_TRUE(db->execute("INSERT INTO agent_tasks (id, task_type, description, status, priority) "
                                "VALUES ('answered', 'user_review', 'Merge the two meetings?', 'done', 1)"));
    }
    RunningProgram program(dir.path());
    auto made = call(program, "create_meeting_prep", R"({"title":"Acme renewal"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string prep = nlohmann::json::parse(made.body).get<std::string>();
    struct Case {
        const char* command;
        std::string args;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"add_ground_truth_label", R"({"sessionId":"s","tStart":3,"tEnd":2,"speakerName":"Dana"})", 400,
         "invalid time range: t_end (2) must be > t_start (3)"},
        {"set_current_speaker", R"({"name":"Dana","speakerIndex":0})", 400,
         "The microphone lane is reserved for your voice and cannot be used for system audio."},
        {"switch_model", R"({"modelName":"tiny.en"})", 404, "Model 'tiny.en' not found or not downloaded"},
        {"download_model", R"({"modelName":"tiny.en"})", 400,
         "Download failed: Whisper model 'tiny.en' is not approved. Use large-v3-turbo or distil-large-v3.5."},
        {"download_model", R"({"modelName":"large-v3-turbo"})", 404,
         "Download failed: Whisper model 'large-v3-turbo' is not installed."},
        {"update_meeting_prep", fmt::format(R"({{"id":"{}","field":"owner","value":"x"}})", prep), 400,
         "Failed to update meeting prep: Invalid field: owner"},
        {"remove_briefing_section", fmt::format(R"({{"prepId":"{}","sectionTitle":"  "}})", prep), 400,
         "Section title is empty"},
        {"process_prep_document", fmt::format(R"({{"prepId":"{}","filename":"a.txt","content":" \n "}})", prep), 400,
         "No readable text was provided for a.txt."},
        {"process_prep_document_bytes", fmt::format(R"({{"prepId":"{}","filename":"a.txt","bytes":[]}})", prep), 400,
         "Could not read a.txt: the file is empty."},
        {"approve_task", R"({"taskId":"answered"})", 400, "Task is not awaiting approval: answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(program, c.command, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

// A second start on a folder in use changes nothing in it and says who holds it; the first runs
// on. The first start also removed the temporary file a crash left mid-write.
TEST(DataFolderProgram, ASecondStartOnTheSameDataFolderExitsAndTheFirstRunsOn) {
    test::TempDir dir("program-second-instance");
    const fs::path app_dir = dir.path() / "data" / std::string(kAppIdentifier);
    ASSERT_TRUE(create_private_dir(app_dir));
    const fs::path stale = app_dir / "bridge-port.tmp-0123456789ab";
    ASSERT_TRUE(write_file_atomic(stale, "12"));

    RunningProgram first(dir.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(first.wait_for("[startup] Removed 1 stale temporary file(s) from " + app_dir.string()));
    const auto port_file = read_file(app_dir / "bridge-port");
    ASSERT_TRUE(port_file);
    EXPECT_EQ(*port_file, std::to_string(first.port) + "\n");

    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--headless"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", dir.path().string()}};
    auto second = Process::spawn(spawn);
    ASSERT_TRUE(second) << second.error().message();
    auto status = second->wait_for(test::kStartUpLimit);
    ASSERT_TRUE(status) << "the second start did not exit";
    EXPECT_EQ(status->code, 1);
    std::string err, out;
    char buf[4096];
    for (ssize_t n; (n = ::read(second->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(second->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(err, fmt::format("quorvane-listener is already running on the data folder {} (pid {}); not starting a "
                               "second one\n",
                               app_dir.string(), first.process().pid()));
    EXPECT_EQ(out, "") << "it opened no window";

    EXPECT_EQ(read_file(app_dir / "bridge-port").value_or(""), *port_file) << "the saved page address is the first's";
    auto r = call(first, "get_sessions", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");

    // Once the first has gone, the folder is free again, a kill included.
    ASSERT_TRUE(first.process().signal(SIGKILL));
    ASSERT_TRUE(first.process().wait_for(test::kShutDownLimit));
    RunningProgram next(dir.path());
    EXPECT_EQ(call(next, "get_sessions", "{}").status, 200);
}

// A meeting made in a stream whose recording then cannot start, and the program killed: at the
// next start the folder's lock is held, so no other program can be recording into that session,
// and it is closed at once instead of after 30 minutes.
TEST(DataFolderProgram, ASessionLeftOpenIsClosedAtTheNextStart) {
    test::TempDir dir("program-open-session");
    std::string id;
    {
        RunningProgram first(dir.path());
        auto stream = call(first, "create_meeting_stream", R"({"name":"Weekly","description":null,"streamType":null})");
        ASSERT_EQ(stream.status, 200) << stream.body;
        auto made = call(first, "start_session_in_stream",
                         nlohmann::json{{"streamId", nlohmann::json::parse(stream.body)}, {"title", "Standup"}}.dump());
        ASSERT_EQ(made.status, 200) << made.body;
        id = nlohmann::json::parse(made.body).get<std::string>();
        auto start = call(first, "start_existing_session",
                          nlohmann::json{{"sessionId", id}, {"deviceId", nullptr}, {"micMuted", true}}.dump());
        EXPECT_GE(start.status, 400) << "no speech model here: " << start.body;
        EXPECT_EQ(data_folder_open_sessions(first.app_dir), 1);
        ASSERT_TRUE(first.process().signal(SIGKILL));
        ASSERT_TRUE(first.process().wait_for(test::kShutDownLimit));
    }
    RunningProgram next(dir.path());
    EXPECT_TRUE(next.wait_for("[db] Closed 1 orphaned sessions from previous crashes"));
    EXPECT_EQ(data_folder_open_sessions(next.app_dir), 0);
    auto info = nlohmann::json::parse(call(next, "get_session_info", nlohmann::json{{"sessionId", id}}.dump()).body);
    EXPECT_EQ(info["title"], "Standup (incomplete)");
    EXPECT_EQ(info["ended_at"], info["started_at"]);
}

// A quit leaves every write in the database file itself: the next start has no log to replay.
TEST(DataFolderProgram, AQuitLeavesTheDatabaseCheckpointed) {
    test::TempDir dir("program-quit-checkpoint");
    RunningProgram program(dir.path());
    auto stream = call(program, "create_meeting_stream", R"({"name":"Weekly","description":null,"streamType":null})");
    ASSERT_EQ(stream.status, 200) << stream.body;
    const auto ended = program.terminate();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success());
    EXPECT_EQ(program.count("[shutdown] Quitting"), 1);
    std::error_code ec;
    const auto wal = fs::file_size(program.app_dir / "listener.db-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << wal << " bytes of log left";
}

}  // namespace
}  // namespace qv::main
