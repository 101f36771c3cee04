// Session start on a real SQLite file: which row a recording belongs to, the engine's running
// number, the refusals, the whisper model choice, and the undo of a start that fails after the
// recording flags. Capture finds no helpers here (the capture thread ends at once); the
// engine load is recorded by a seam except where the real tiny model is loaded.
#include "session/session_start.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/clock.h"
#include "core/le_array.h"
#include "core/runtime.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "support/lane_fixture.h"
#include "meeting/card_state.h"
#include "session/session_fixture.h"
#include "session/session_stop.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
namespace prio = llm::llm_priority;
using namespace std::chrono_literals;

struct StartTest : ::testing::Test {
    test::TempDir dir{"session-start"};
    test::LogCapture logs{true};
    test::RecordedEvents events;
    ManualClock clock;
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 1}};
    test::ScriptedState script;
    std::vector<fs::path> loads;
    bool real_engine = false;
    SessionSwitches switches;
    std::unique_ptr<AppState> state;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::generated_file_ready(test::tiny_whisper_model()));
        install_model("ggml-large-v3-turbo.bin");
        make_state();
    }
    void TearDown() override {
        state.reset();
        prio::RECORDING_ACTIVE = false;
        test::reset_lanes();
    }

    void make_state() {
        state.reset();
        SessionHooks hooks;
        hooks.clock = &clock;
        hooks.helpers_dir = dir / "helpers";   // no helpers: capture ends at once
        if (!real_engine)
            hooks.load_engine = [this](const fs::path& model) -> Result<transcription::TranscriptionEngine> {
                loads.push_back(model);
                return transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script));
            };
        auto db = db::Database::open(dir.path());
        ASSERT_TRUE(db);
        state = std::make_unique<AppState>(AppState::Parts{
            .db = std::move(*db), .app_data_dir = dir.path(), .switches = switches, .events = &events,
            .runtime = &runtime, .hooks = hooks});
        // The warm-up finds no model server, so no test starts one.
        state->llm_host.find_server = [] { return std::optional<fs::path>(); };
    }
    void install_model(const char* name) {
        fs::create_directories(dir / "models");
        fs::create_symlink(test::tiny_whisper_model(), dir / "models" / name);
    }
    fs::path model(const char* name) const { return dir / "models" / name; }

    Result<std::string> start(SessionStartRequest r = {}) { return start_session(*state, std::move(r)); }
    std::optional<db::SessionInfo> row(const std::string& id) { return db::get_session_info(state->db, id).value(); }
    std::uint32_t engine_number() {
        return state->transcription_engine.with([](auto& e) { return e ? e->segment_count() : 9999u; });
    }
    void insert_row(const std::string& id, std::int32_t seq) {
        db::NewSegment s{.session_id = id, .sequence_number = seq, .speaker = "You", .text = "hello",
                         .start_time = static_cast<double>(seq), .end_time = seq + 1.0, .audio_source = "microphone"};
        ASSERT_TRUE(db::insert_segment(state->db, s));
    }
};

TEST_F(StartTest, ANewSessionRecordsIntoAFreshRowFromSequenceZero) {
    auto id = start();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto info = row(*id);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->title);
    EXPECT_FALSE(info->ended_at);
    EXPECT_EQ(engine_number(), 0u);
    EXPECT_EQ(loads, std::vector<fs::path>{model("ggml-large-v3-turbo.bin")});

    EXPECT_TRUE(state->is_recording.get());
    EXPECT_FALSE(state->is_paused.get());
    EXPECT_TRUE(state->mic_muted.get()) << "a start without the argument records muted";
    EXPECT_EQ(state->current_session_id.get(), *id);
    EXPECT_TRUE(prio::RECORDING_ACTIVE.load());
    EXPECT_TRUE(state->capture_stop_tx.get());
    EXPECT_TRUE(state->watchdog_stop_tx.get());
    EXPECT_EQ(state->speaker_registry.label_for(0), "You");
    EXPECT_TRUE(fs::is_directory(dir / "audio_buffer" / *id));
    EXPECT_FALSE(state->session_start_in_progress.get());
    EXPECT_TRUE(logs.contains("[session] Starting with mic MUTED"));
    EXPECT_TRUE(logs.contains("[capture] helpers_dir resolved to: \"" + (dir / "helpers").string() + "\""));
    EXPECT_TRUE(logs.contains("[session] Diarization models not found — speaker separation disabled"));
    // Nothing was found for the diarization thread: what the loop sends it is dropped.
    EXPECT_FALSE(state->diarization_audio_tx.get().send({0.0f}));

    // A second start of a new meeting while this one records joins it: one meeting, nothing
    // ended, its microphone as it was.
    auto joined = start({.title = "Standup", .mic_muted = false});
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, *id);
    EXPECT_FALSE(row(*id)->ended_at);
    EXPECT_TRUE(logs.contains("[session] Session " + *id + " is recording; this start joins it"));
    EXPECT_TRUE(state->mic_muted.get());
    EXPECT_TRUE(state->is_recording.get());
    EXPECT_EQ(state->current_session_id.get(), *id);
}

// A start that ends the meeting recording ends it as End does: the stop runs (its buffer sealed,
// its decode after the meeting started), then the new session records. A paused meeting, and
// a start that asks for another session, end it.
TEST_F(StartTest, AStartThatEndsTheRecordingMeetingStopsItAsEndDoes) {
    struct Case {
        const char* name;
        bool pause;
        bool continue_other;
    };
    for (const Case& c : {Case{"paused_then_new_meeting", true, false}, Case{"continue_another", false, true}}) {
        SCOPED_TRACE(c.name);
        auto first = start();
        ASSERT_TRUE(first) << first.error().message();
        if (c.pause) set_recording_paused(*state, true);
        std::string other = new_uuid_v4();
        if (c.continue_other) {
            ASSERT_TRUE(db::create_session(state->db, other, std::string("Planning")));
            ASSERT_TRUE(db::end_session(state->db, other));
        }
        const auto hand_over = state->live_hand_over.get();
        ASSERT_TRUE(hand_over);
        logs.clear();
        auto next = c.continue_other ? start({.continued_from = other}) : start({.title = "Standup"});
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_NE(*next, *first);
        EXPECT_TRUE(logs.contains("[session] Active session " + *first + " exists, ending it first"));
        EXPECT_TRUE(logs.contains("[coordinator-A1-enter] stop_session called, coordinator_mode=0"));
        EXPECT_TRUE(row(*first)->ended_at);
        EXPECT_TRUE(hand_over->ended()) << "the first meeting's loop writes nothing more";
        EXPECT_EQ(state->current_session_id.get(), *next);
        EXPECT_TRUE(state->is_recording.get());
        EXPECT_FALSE(state->is_paused.get());
        ASSERT_TRUE(stop_session(*state));
    }
}

// A start that lands while End runs (held there) waits for it: the ended meeting keeps its end
// and is owed its re-pass, and the new meeting's row and slots are its own.
TEST_F(StartTest, AStartDuringARunningEndWaitsForIt) {
    switches.stop_hold = 400ms;
    make_state();
    auto first = start();
    ASSERT_TRUE(first);
    std::optional<Status> stopped;
    std::jthread ending([&] { stopped = stop_session(*state); });
    ASSERT_TRUE(test::wait_until([&] { return logs.contains("[session] stop held 400 ms (QEL_STOP_HOLD_MS)"); }, 5s));
    auto second = start({.title = "Next"});
    ending.join();
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(row(*first)->ended_at);
    EXPECT_FALSE(row(*second)->ended_at);
    EXPECT_EQ(db::get_live_cursor(state->db, *first, db::kFinalRepassOwedCursor).value(),
              std::optional<std::int32_t>(1));
    EXPECT_EQ(state->current_session_id.get(), *second);
    EXPECT_TRUE(state->is_recording.get());
    const auto hand_over = state->live_hand_over.get();
    ASSERT_TRUE(hand_over);
    EXPECT_FALSE(hand_over->ended());
    EXPECT_TRUE(state->lane_progress.get());
    EXPECT_FALSE(logs.contains("[session] Active session " + *first + " exists, ending it first"));
    ASSERT_TRUE(stop_session(*state));
    EXPECT_TRUE(row(*second)->ended_at);
}

// The identity aggregator of the recording follows the two switches: made with its tap while it
// drives labels, without the tap while it only listens, and not at all while it is off.
TEST_F(StartTest, TheIdentityAggregatorFollowsItsSwitches) {
    struct Case {
        const char* name;
        bool wave11, drives;
        bool aggregator, tap;
    };
    for (const auto& c : {Case{"drives", true, true, true, true}, Case{"listens", true, false, true, false},
                          Case{"off", false, false, false, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "wave11_scratch");
        switches.identity.wave11 = c.wave11;
        switches.identity.wave11_drives = c.drives;
        make_state();
        logs.clear();
        ASSERT_TRUE(start());
        EXPECT_EQ(slots(state->speaker_identity).identity_aggregator.with([](auto& a) { return a != nullptr; }), c.aggregator);
        EXPECT_EQ(slots(state->speaker_identity).event_tap.with([](auto& t) { return t != nullptr; }), c.tap);
        EXPECT_EQ(fs::exists(dir / "wave11_scratch"), c.aggregator);
        EXPECT_EQ(slots(state->speaker_identity).session_started_at.get().has_value(), c.aggregator);
        EXPECT_EQ(logs.lines_starting("[wave11] session start sid=").size(), c.aggregator ? 1u : 0u);
        if (!c.wave11) {
            for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("[wave11]")) << line;
        }
        ASSERT_TRUE(stop_session(*state));
        EXPECT_EQ(slots(state->speaker_identity).identity_aggregator.with([](auto& a) { return a != nullptr; }), false);
        EXPECT_EQ(logs.lines_starting("[wave11] session end — ").size(), c.wave11 ? 1u : 0u);
    }
}

TEST_F(StartTest, AStartForgetsWhatTheCardPipelineRemembered) {
    EXPECT_TRUE(meeting::claim_recent_text(meeting::CARD_LAST_HASH, "the budget again"));
    meeting::CARD_TRIGGERED_FACTS.with([](auto& by_session) { by_session["old"] = {"acme.revenue"}; });
    ASSERT_TRUE(start());
    EXPECT_EQ(meeting::card_pipeline_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_TRUE(meeting::claim_recent_text(meeting::CARD_LAST_HASH, "the budget again"));
    EXPECT_TRUE(logs.contains("[cards] Reset card pipeline state for new session"));
    meeting::reset_card_pipeline_state();
}

TEST_F(StartTest, AStartEmptiesTheTokenIdentityStateAndNumbersClustersFromOne) {
    namespace diar = diarization;
    slots(state->speaker_identity).token_centroids.with([](diar::TokenCentroidStore& store) {
        store.spawn(std::vector<float>{1.0f, 0.0f}, 1.0);
        store.spawn(std::vector<float>{0.0f, 1.0f}, 2.0);
        store.pending_rejections = 2;
    });
    slots(state->speaker_identity).token_embedding_archive.with([](diar::TokenEmbeddingArchive& archive) {
        archive.append({.embedding = {1.0f, 0.0f}, .end_secs = 1.0, .cluster_id = 1});
        archive.segment_f0[1] = 120.0f;
        archive.segment_profiles[1] = {};
        archive.retired[1].fold_embedding(std::vector<float>{1.0f, 0.0f});
    });
    ASSERT_TRUE(start());
    slots(state->speaker_identity).token_centroids.with([](diar::TokenCentroidStore& store) {
        EXPECT_TRUE(store.centroids.empty());
        EXPECT_EQ(store.pending_rejections, 0u);
        EXPECT_EQ(store.spawn(std::vector<float>{1.0f, 0.0f}, 0.0), 1);
    });
    slots(state->speaker_identity).token_embedding_archive.with([](diar::TokenEmbeddingArchive& archive) {
        EXPECT_TRUE(archive.entries.empty());
        EXPECT_TRUE(archive.segment_f0.empty());
        EXPECT_TRUE(archive.segment_profiles.empty());
        EXPECT_TRUE(archive.retired.empty());
        EXPECT_EQ(archive.pushes_since_prune, 0u);
    });
}

// The first rows of a new meeting must not read the last meeting's speaker or frames.
TEST_F(StartTest, AStartForgetsTheLastMeetingsSpeakerFramesAndCentroids) {
    state->speaker_identity.set_current_speaker({"Dana", 4});
    slots(state->speaker_identity).segmentation_frames.set({{.time = 3.0, .class_ = 2}});
    slots(state->speaker_identity).speaker_centroids.set({{.speaker = 4, .centroid = {1.0f}}});
    ASSERT_TRUE(start());
    EXPECT_EQ(state->speaker_identity.current_speaker().name, "Others");
    EXPECT_EQ(state->speaker_identity.current_speaker().index, 1);
    EXPECT_TRUE(slots(state->speaker_identity).segmentation_frames.get().empty());
    EXPECT_TRUE(slots(state->speaker_identity).speaker_centroids.get().empty());
}

TEST_F(StartTest, ResumingAnOpenSessionNumbersOnFromItsHighestRow) {
    const std::string id = "3f2b8c1e-9a4d-4e6b-8c2f-1a2b3c4d5e6f";
    ASSERT_TRUE(db::create_session(state->db, id, "Planning"));
    insert_row(id, 3);
    insert_row(id, 41);
    auto started = start({.existing_session_id = id});
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(*started, id);
    EXPECT_EQ(engine_number(), 41u);
}

TEST_F(StartTest, ContinuationsAreTitledAfterTheirSourceAndNumberFromZero) {
    struct Case {
        std::optional<std::string> title;
        std::string want;
    };
    for (const auto& c : {Case{"Weekly sync", "Weekly sync (continued)"}, Case{std::nullopt, "Untitled Meeting (continued)"}}) {
        SCOPED_TRACE(c.want);
        const std::string from = new_uuid_v4();
        ASSERT_TRUE(db::create_session(state->db, from, c.title));
        ASSERT_TRUE(db::end_session(state->db, from));
        state->transcription_engine.with([](auto& e) {
            if (e) e->set_sequence_number(7);
        });
        auto id = start({.continued_from = from});
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(row(*id)->title, c.want);
        EXPECT_EQ(engine_number(), 0u);
    }
}

// A start that finds its meeting recording joins it and changes nothing of it: the microphone
// stays as the user set it, whatever the joining start names or leaves out, and so does the
// title; the joining start's prep is linked when the meeting has none, and another is refused.
TEST_F(StartTest, AStartThatJoinsTheRecordingMeetingChangesNothingOfIt) {
    ASSERT_TRUE(db::create_meeting_prep(state->db, "prep-a", "Acme renewal", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(db::create_meeting_prep(state->db, "prep-b", "Budget", std::nullopt, std::nullopt, std::nullopt));
    auto id = start({.title = "Weekly", .mic_muted = false});
    ASSERT_TRUE(id);
    const auto workers = state->workers.running();
    struct Case {
        const char* name;
        SessionStartRequest request;
        bool prep_a_linked;   // to the meeting, after it; prep-b never is
    };
    const std::vector<Case> cases = {
        {"resume_naming_none", {.existing_session_id = *id}, false},
        {"resume_muted", {.mic_muted = true, .existing_session_id = *id}, false},
        {"new_meeting_naming_none", {}, false},
        {"new_meeting_with_title_and_prep", {.title = "Acme call", .prep_id = "prep-a"}, true},
        {"another_prep_refused", {.prep_id = "prep-b", .mic_muted = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto again = start(c.request);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*again, *id);
        EXPECT_FALSE(state->mic_muted.get()) << "the user's microphone stays on";
        EXPECT_EQ(row(*id)->title, "Weekly");
        EXPECT_FALSE(logs.contains("[session] Active session " + *id + " exists, ending it first"));
        EXPECT_LE(state->workers.running(), workers) << "no second capture thread or loop";
        const auto linked = [&](const char* prep) {
            auto p = db::get_meeting_prep(state->db, prep);
            return p && (*p)["session_id"].is_string() ? (*p)["session_id"].get<std::string>() : std::string();
        };
        EXPECT_EQ(linked("prep-a"), c.prep_a_linked ? *id : "");
        EXPECT_EQ(linked("prep-b"), "");
    }
    EXPECT_TRUE(logs.contains("[session] Prep prep-b not linked: session " + *id + " has prep prep-a already"));
}

// A start that cannot begin ends nothing: the meeting that records goes on, and the start
// answers its own error.
TEST_F(StartTest, AStartThatFailsLeavesTheRecordingMeetingRecording) {
    auto id = start({.mic_muted = false});
    ASSERT_TRUE(id);
    const std::string ended = new_uuid_v4();
    ASSERT_TRUE(db::create_session(state->db, ended, std::string("Yesterday")));
    ASSERT_TRUE(db::end_session(state->db, ended));
    const std::string missing = "11111111-2222-4333-8444-555555555555";
    const auto hand_over = state->live_hand_over.get();
    struct Case {
        const char* name;
        SessionStartRequest request;
        std::string want;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"resume_unknown", {.existing_session_id = missing}, "Session " + missing + " not found", ErrorKind::NotFound},
        {"resume_ended", {.existing_session_id = ended}, "Session is already ended; continue it instead",
         ErrorKind::Generic},
        {"continue_unknown", {.existing_session_id = new_uuid_v4(), .continued_from = missing},
         "Failed to create continuation: Session not found: " + missing, ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(state->current_session_id.get(), *id);
        EXPECT_TRUE(state->is_recording.get());
        EXPECT_FALSE(row(*id)->ended_at);
        EXPECT_FALSE(hand_over->ended()) << "its live loop goes on";
        EXPECT_EQ(state->live_hand_over.get(), hand_over);
    }
    EXPECT_FALSE(logs.contains("[coordinator-A1-enter] stop_session called, coordinator_mode=0"));
    ASSERT_TRUE(stop_session(*state));
}

TEST_F(StartTest, TheCurrentSessionNoLongerRecordingIsEndedThenRefused) {
    auto id = start();
    ASSERT_TRUE(id);
    state->is_recording.set(false);
    auto again = start({.existing_session_id = *id});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Session is already ended; continue it instead");
    EXPECT_TRUE(row(*id)->ended_at);
    EXPECT_FALSE(state->current_session_id.get());
}

TEST_F(StartTest, RequestsThatStartNothingOrSomethingElse) {
    const std::string open_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    ASSERT_TRUE(db::create_session(state->db, open_id, std::nullopt));
    const std::string missing = "11111111-2222-4333-8444-555555555555";

    auto blank = start({.existing_session_id = "   ", .continued_from = "\t"});
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_TRUE(is_uuid(*blank));
    EXPECT_TRUE(row(*blank));

    struct Case {
        const char* name;
        SessionStartRequest request;
        std::string want;   // the whole message, or its beginning when it ends in "…"
        ErrorKind kind;     // what the page's status is made from
    };
    const std::vector<Case> cases = {
        {"path_like_id", {.existing_session_id = "../../escape"}, "Invalid session id: ../../escape",
         ErrorKind::InvalidArgument},
        {"unknown_id", {.existing_session_id = missing}, "Session " + missing + " not found", ErrorKind::NotFound},
        {"continuation_of_unknown", {.continued_from = missing},
         "Failed to create continuation: Session not found: " + missing, ErrorKind::NotFound},
        {"continuation_onto_existing_row",
         {.existing_session_id = open_id, .continued_from = *blank},
         "Failed to create continuation: …", ErrorKind::Generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start(c.request);
        ASSERT_FALSE(r);
        if (c.want.ends_with("…")) EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
            << r.error().message();
        else EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(r.error().kind(), c.kind);
    }
    EXPECT_FALSE(fs::exists(dir / "audio_buffer" / "../../escape"));
}

// One start at a time: a start of another session is refused at once; a start of a new meeting
// (the page's, the control folder's) waits for the start in progress and joins what it started.
TEST_F(StartTest, OnlyOneStartAtATime) {
    std::optional<SessionStartGuard> held;
    held.emplace(*SessionStartGuard::acquire(*state));
    auto refused = start({.continued_from = new_uuid_v4()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Session start already in progress");
    EXPECT_FALSE(state->is_recording.get());

    held.reset();
    auto first = start();   // what the start in progress makes
    ASSERT_TRUE(first);
    held.emplace(*SessionStartGuard::acquire(*state));
    std::optional<Result<std::string>> second;
    std::atomic<bool> answered{false};
    std::jthread waiting([&] {
        second = start({.title = "Meet now"});
        answered = true;
    });
    EXPECT_FALSE(test::wait_until([&] { return answered.load(); }, 300ms)) << "it waits for the start in progress";
    held.reset();
    waiting.join();
    ASSERT_TRUE(second && *second) << (second ? second->error().message() : "no answer");
    EXPECT_EQ(**second, *first);
    EXPECT_FALSE(row(*first)->ended_at);
}

TEST_F(StartTest, WithoutAnApprovedModelNothingRecords) {
    fs::remove(model("ggml-large-v3-turbo.bin"));
    install_model("ggml-tiny.bin");
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No approved whisper model available. Install large-v3-turbo or distil-large-v3.5.");
    EXPECT_FALSE(state->is_recording.get());
    EXPECT_FALSE(prio::RECORDING_ACTIVE.load());
    EXPECT_TRUE(loads.empty());
}

TEST_F(StartTest, TheModelSwitchPicksAnInstalledApprovedModel) {
    install_model("ggml-distil-large-v3.5.bin");
    struct Case {
        const char* value;
        const char* want_file;
        std::string want_line;
    };
    const std::vector<Case> cases = {
        {" distil-large-v3.5 ", "ggml-distil-large-v3.5.bin",
         "[whisper] using approved QUORVANE_WHISPER_MODEL override: " + model("ggml-distil-large-v3.5.bin").string()},
        {"x", "ggml-large-v3-turbo.bin",
         "[whisper] QUORVANE_WHISPER_MODEL=x is missing or not approved — using primary approved model"},
        {"distil-large-v3", "ggml-large-v3-turbo.bin",
         "[whisper] QUORVANE_WHISPER_MODEL=distil-large-v3 is missing or not approved — using primary approved model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        switches.whisper_model = c.value;
        loads.clear();
        make_state();
        ASSERT_TRUE(start());
        EXPECT_EQ(loads, std::vector<fs::path>{model(c.want_file)});
        EXPECT_TRUE(logs.contains(c.want_line));
    }
}

TEST_F(StartTest, WithoutTheSwitchTheModelChosenInSettingsIsLoaded) {
    install_model("ggml-distil-large-v3.5.bin");
    struct Case {
        std::optional<const char*> stored;
        std::optional<const char*> env;
        const char* want_file;
    };
    const std::vector<Case> cases = {
        {" distil-large-v3.5 ", std::nullopt, "ggml-distil-large-v3.5.bin"},
        {"distil-large-v3", std::nullopt, "ggml-large-v3-turbo.bin"},   // approved, not installed
        {"tiny.en", std::nullopt, "ggml-large-v3-turbo.bin"},
        {std::nullopt, std::nullopt, "ggml-large-v3-turbo.bin"},
        {"distil-large-v3.5", "large-v3-turbo", "ggml-large-v3-turbo.bin"},   // the switch wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        switches.whisper_model = c.env ? std::optional<std::string>(*c.env) : std::nullopt;
        loads.clear();
        make_state();
        if (c.stored) {
            ASSERT_TRUE(db::set_setting(state->db, db::kActiveModelSetting, *c.stored));
        }
        ASSERT_TRUE(start());
        EXPECT_EQ(loads, std::vector<fs::path>{model(c.want_file)});
        ASSERT_TRUE(db::set_setting(state->db, db::kActiveModelSetting, ""));
    }
}

TEST_F(StartTest, AThreadThatCannotStartUndoesTheRecordingFlags) {
    state->workers.set_spawn_fault([](std::string_view name) { return name == "audio-loop"; });
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Failed to spawn audio loop thread: ")) << r.error().message();
    EXPECT_FALSE(state->is_recording.get());
    EXPECT_FALSE(prio::RECORDING_ACTIVE.load());
    EXPECT_FALSE(state->current_session_id.get());
    EXPECT_FALSE(state->capture_stop_tx.get());
    EXPECT_FALSE(state->diarization_audio_tx.get());
    EXPECT_FALSE(state->session_start_in_progress.get());
    EXPECT_FALSE(slots(state->speaker_identity).identity_aggregator.with([](const auto& a) { return a != nullptr; }))
        << "the aggregator the start made (and its thread) is gone";
    auto open = state->db.query_one("SELECT count(*) FROM sessions WHERE ended_at IS NULL", {},
                                    [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(open && *open);
    EXPECT_EQ(**open, 0) << "the row the start made is closed";
    // The next start is not refused for it.
    state->workers.set_spawn_fault({});
    EXPECT_TRUE(start());
}

TEST_F(StartTest, ADiarizationModelThatDoesNotLoadLeavesTheRecordingRunning) {
    for (const char* name : {"segmentation-3.0.onnx", "wespeaker_en_voxceleb_CAM++.onnx", "wespeaker-resnet34.onnx",
                             "xvec_transform.npz", "plda.npz"})
        std::ofstream(dir / "models" / name) << "x";
    ASSERT_TRUE(start());
    const auto d1 = dir / "models";
    for (const std::string& line :
         {std::string("[session] Diarization models found:"),
          "[session]   Segmentation: \"" + (d1 / "segmentation-3.0.onnx").string() + "\"",
          // With the PLDA files the ResNet embedding comes first.
          "[session]   Embedding: \"" + (d1 / "wespeaker-resnet34.onnx").string() + "\"",
          std::string("[session]   PLDA params found — VBx will be enabled"),
          std::string("[session] Native diarization started (ONNX segmentation + speaker embedding)")})
        EXPECT_TRUE(logs.contains(line)) << line;
    ASSERT_TRUE(test::wait_until(
        [&] { return !logs.lines_starting("[diarize] Failed to initialize: Load model: ").empty(); }));
    // The thread is gone and the recording goes on without speaker events.
    EXPECT_TRUE(test::wait_until([&] {
        return state->speaker_event_rx.with([](auto& rx) { return rx.try_recv().error() == RecvError::Disconnected; });
    }));
    EXPECT_TRUE(state->is_recording.get());
    EXPECT_FALSE(state->diarization_audio_tx.get().send({0.0f}));
}

TEST_F(StartTest, TheDiarizationThreadStartsWithTheStoredVoicesAndEndsWithItsAudio) {
    for (const auto& f : {test::segmentation_energy_model(), test::voices_embedding_model(),
                          test::voices_xvec_transform(), test::voices_plda()})
        ASSERT_TRUE(test::generated_file_ready(f));
    fs::create_symlink(test::segmentation_energy_model(), dir / "models" / "segmentation-3.0.onnx");
    fs::create_symlink(test::voices_embedding_model(), dir / "models" / "wespeaker-resnet34.onnx");
    fs::create_symlink(test::voices_xvec_transform(), dir / "models" / "xvec_transform.npz");
    fs::create_symlink(test::voices_plda(), dir / "models" / "plda.npz");
    // Two stored voices of the identity space's 128 values: the stand-in's 256-value embeddings
    // never match them, so they stay speakers 1 and 2 of the session.
    for (auto [id, name, hot] : {std::tuple{"p-a", "Ann", 0}, {"p-b", "Bo", 1}}) {
        std::vector<float> centroid(128, 0.0f);
        centroid[static_cast<std::size_t>(hot)] = 1.0f;
        ASSERT_TRUE(state->db.execute(
            "INSERT INTO people (id, name, voice_centroid, voice_last_seen) VALUES (?1, ?2, ?3, ?4)",
            {id, name, db::as_blob(encode_le<float>(centroid)), to_rfc3339_utc(clock.system_now())}));
    }
    ASSERT_TRUE(start());
    for (const char* line : {"[diarize] Seed voice #1: Ann (id=p-a, stale=false)",
                             "[diarize] Seed voice #2: Bo (id=p-b, stale=false)",
                             "[session] Native diarization started (ONNX segmentation + speaker embedding)"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_EQ(state->speaker_registry.label_for(1), "Ann");
    EXPECT_EQ(state->speaker_registry.label_for(2), "Bo");
    ASSERT_TRUE(test::wait_until(
        [&] { return logs.contains("[diarize] StreamingDiarizer initialized — processing audio"); }, 30s));
    EXPECT_TRUE(logs.contains("[diarize] VBx enabled — PLDA + HMM + Bayesian tracking"));
    EXPECT_FALSE(logs.contains("[diarize] No stored voices — cold start"));

    // The thread takes the system audio the loop forwards; the session stop drops the sender,
    // which ends it with its speaker count and the saving of linked voices (none of these
    // passes: the session has no rows yet).
    EXPECT_TRUE(state->diarization_audio_tx.get().send(std::vector<float>(16000, 0.0f)));
    state->diarization_audio_tx.with([](auto& tx) { tx.reset(); });
    ASSERT_TRUE(test::wait_until(
        [&] { return logs.contains("[diarize] Audio channel closed, 2 speakers detected"); }, 30s));
    ASSERT_TRUE(test::wait_until([&] { return logs.lines_starting("[persist_skip] ").size() == 2; }));
    EXPECT_TRUE(logs.contains("[persist_skip] people_id=p-a speaker_index=1 "
                              "reason=identity_commitment_not_clean_assigned total_system_rows=0 "
                              "clean_assigned_rows=0 blocked_rows=0"));
}

TEST_F(StartTest, TheRealTinyModelLoadsOnce) {
    real_engine = true;
    make_state();
    ASSERT_TRUE(start());
    EXPECT_TRUE(logs.contains("Whisper model loaded successfully (state pre-allocated)"));
    EXPECT_EQ(engine_number(), 0u);
}

}  // namespace
}  // namespace qv::session
