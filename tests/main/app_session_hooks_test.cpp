// The session steps the program installs: none may be left empty but the listed ones, and the
// three of a start do their work on a real listener.db. A recording started through the real
// start_session command names the user's microphone rows after the stored profile, takes the
// title of the prep it starts from and links the prep; its microphone comes from an in-process
// seam and a scripted recogniser decodes it.
#include "main/app_session_hooks.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/vad.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/state.h"
#include "llm/llm_priority.h"
#include "main/dispatcher.h"
#include "session/app_state.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every step of the record by its path; a step added to the record belongs here too.
std::vector<std::pair<std::string_view, bool>> hook_steps(const session::SessionHooks& h) {
    // Each entry pairs a step's name, spelled as kUnbuiltSessionHooks spells it, with whether a
    // function is set there. The names must match exactly, since the test below looks them up as
    // text.
    return {
        {"stop.meeting_sync", bool(h.stop.meeting_sync)},
    };
}

// Compares the two lists both ways: a listed step must be empty, an unlisted one must be set, and
// a listed name must exist in the record, so a renamed or removed step cannot linger in the list.
TEST(AppSessionHooks, EveryStepIsInstalledButTheListedOnes) {
    std::set<std::string_view> unbuilt;
    for (const auto& u : kUnbuiltSessionHooks) {
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate entry shows.
        EXPECT_TRUE(unbuilt.insert(u.hook).second) << "listed twice: " << u.hook;
        EXPECT_FALSE(u.log_line.empty()) << u.hook;
    }
    std::set<std::string_view> steps;
    for (const auto& [step, set] : hook_steps(app_session_hooks())) {
        steps.insert(step);
        if (unbuilt.contains(step)) EXPECT_FALSE(set) << step << " is installed now: take it off kUnbuiltSessionHooks";
        else EXPECT_TRUE(set) << step << " is not installed by app_session_hooks";
    }
    for (auto hook : unbuilt) EXPECT_TRUE(steps.contains(hook)) << "no such step: " << hook;
}

// The program's own parts run where a seam is empty: the start-up installs none of them.
TEST(AppSessionHooks, EverySeamIsLeftToTheProgramsOwnPart) {
    const auto h = app_session_hooks();
    // Most seams are functions, tested by their bool conversion; the helper folder is an optional
    // and the clock a pointer, so those two are tested in their own way.
    const std::pair<std::string_view, bool> seams[] = {
        {"loop.diarization_intake", bool(h.loop.diarization_intake)},
        {"loop.wave11_intake", bool(h.loop.wave11_intake)},
        {"loop.speaker_work", bool(h.loop.speaker_work)},
        {"loop.commit", bool(h.loop.commit)},
        {"loop.stop_path", bool(h.loop.stop_path)},
        {"loop.tail_rescue", bool(h.loop.tail_rescue)},
        {"loop.final_flush_filter", bool(h.loop.final_flush_filter)},
        {"loop.commit_tokens", bool(h.loop.commit_tokens)},
        {"stop.final_repass", bool(h.stop.final_repass)},
        {"load_engine", bool(h.load_engine)},
        {"helpers_dir", h.helpers_dir.has_value()},
        {"start_in_process_mic", bool(h.start_in_process_mic)},
        {"clock", h.clock != nullptr},
    };
    for (const auto& [seam, set] : seams) EXPECT_FALSE(set) << seam << " is set by app_session_hooks";
}

// Runs session commands through a real dispatcher, database and AppState, replacing just the
// microphone, the recogniser and the model server lookup. Members are destroyed in reverse order,
// so events and script, which state reaches by pointer or reference, are declared before it and
// outlive it.
struct AppSessionStartTest : ::testing::Test {
    test::TempDir dir{"app-session-start"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    test::RecordedEvents events;
    test::ScriptedState script;
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(Runtime::Options{.task_threads = 1, .blocking_threads = 2});
    std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(*runtime);
    std::unique_ptr<session::AppState> state;
    std::mutex mic_mutex;
    // Guarded by mic_mutex, because the hook that fills it and the test that sends through it may
    // run on different threads.
    std::optional<audio::ChunkSender> mic;   // the in-process microphone, once the capture opened it

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::generated_file_ready(test::tiny_whisper_model()));
        fs::create_directories(dir / "models");
        // load_engine below ignores the path it is given, so the recognised words come from script
        // and not from this model.
        fs::create_symlink(test::tiny_whisper_model(), dir / "models" / "ggml-large-v3-turbo.bin");

        // Starts from the program's own hooks and fills in three seams that the test above shows
        // to be empty, so the installed steps stay the ones under test.
        auto hooks = app_session_hooks();
        hooks.helpers_dir = dir / "helpers";   // no helpers: the microphone is the in-process seam
        hooks.load_engine = [this](const fs::path&) -> Result<transcription::TranscriptionEngine> {
            return transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script));
        };
        hooks.start_in_process_mic = [this](const std::optional<std::string>&) -> Result<session::InProcessMic> {
            // The receiving end goes to the session and the fixture keeps a copy of the sender.
            // That copy must be taken before tx is moved into the shared pointer; afterwards tx is
            // a moved-from object.
            auto [tx, rx] = make_channel<audio::SampleChunk>();
            std::lock_guard lock(mic_mutex);
            mic = tx;
            return session::InProcessMic{std::move(rx), std::make_shared<audio::ChunkSender>(std::move(tx))};
        };
        auto db = db::Database::open(dir.path());
        ASSERT_TRUE(db) << db.error().describe();
        // The events and runtime pointers are not owning: the fixture keeps both objects alive for
        // as long as state uses them.
        state = std::make_unique<session::AppState>(session::AppState::Parts{.db = std::move(*db),
                                                                             .app_data_dir = dir.path(),
                                                                             .events = &events,
                                                                             .runtime = runtime.get(),
                                                                             .hooks = std::move(hooks)});
        state->vad.set(audio::Vad::create(dir / "no-model.onnx"));   // the energy detector
        // The warm-up finds no model server, so no test starts one.
        state->llm_host.find_server = [] { return std::optional<fs::path>(); };
        // Comes last because the commands are given state and the database inside it, and both
        // have to exist by now.
        dispatcher->install(commands::CommandServices().add(*state).add(state->db));
    }
    // Also runs when SetUp stopped early, hence the null checks on state. A recording still on is
    // ended first, while the dispatcher and runtime can carry the command; then the workers close,
    // and the runtime goes before state, which its tasks may still refer to.
    void TearDown() override {
        if (state && state->is_recording.get()) (void)call("stop_session");
        if (state) state->workers.close();
        runtime.reset();
        state.reset();
        // This flag is global to the process, so it is put back for the next test.
        llm::llm_priority::RECORDING_ACTIVE = false;
        test::reset_lanes();
    }

    // Turns the dispatcher's callback into a plain return value. The callback refers to a promise
    // on this stack frame, which is sound because get() blocks until the answer has been set.
    Result<std::string> call(const std::string& command, const json& args = json::object()) {
        std::promise<Result<std::string>> answer;
        EXPECT_TRUE(dispatcher->dispatch({command, args.dump(), "main"},
                                         [&](Result<std::string> r) { answer.set_value(std::move(r)); }));
        return answer.get_future().get();
    }
    // The command answers with JSON, so the id arrives as a quoted string and parsing takes the
    // quotes off. A failed start gives an empty string, which callers must check before using the
    // id.
    std::string start(const json& args) {
        auto id = call("start_session", args);
        EXPECT_TRUE(id) << id.error().message();
        return id ? json::parse(*id).get<std::string>() : std::string();
    }
    std::string prep(std::string_view title) {
        const std::string id = new_uuid_v4();
        EXPECT_TRUE(db::create_meeting_prep(state->db, id, title, "Dana, Lee", std::nullopt, "Close the deal"));
        return id;
    }
    // Gives text for any outcome, so a comparison fails with a readable value: a string as it is,
    // other JSON as its dump (a null field becomes "null"), and "<no prep>" when the row cannot be
    // read.
    std::string prep_field(const std::string& id, const char* field) {
        auto row = db::get_meeting_prep(state->db, id);
        if (!row) return "<no prep>";
        const auto& v = (*row)[field];
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    // An empty optional means a session without a title. A missing session or a failed read gives
    // "<no session>" instead, so a test that expects no title cannot pass for want of a session.
    std::optional<std::string> title(const std::string& id) {
        auto info = db::get_session_info(state->db, id);
        return info && *info ? (*info)->title : std::optional<std::string>("<no session>");
    }
    // Two seconds of a loud tone from the microphone, then two of silence that end the
    // utterance, in 0.1 s chunks.
    void speak() {
        // The microphone may open after start_session has answered. Each poll takes the lock and
        // lets it go again, so the hook can get in to store the sender.
        ASSERT_TRUE(test::wait_until([&] {
            std::lock_guard lock(mic_mutex);
            return mic.has_value();
        }));
        std::lock_guard lock(mic_mutex);
        // The chunks are queued without pauses, so the four seconds of audio do not take four
        // seconds to send.
        for (int c = 0; c < 40; ++c) {
            audio::SampleChunk chunk(1600, 0);
            // The sign flips every 20 samples: 0 to 19 are -6000, 20 to 39 are 6000. One cycle is
            // 40 samples, and with 1600 samples to 0.1 s that is a 400 Hz square wave.
            if (c < 20)
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = (i / 20) % 2 ? 6000 : -6000;
            ASSERT_TRUE(mic->send(std::move(chunk)));
        }
    }
};

TEST_F(AppSessionStartTest, AStartFromAPrepTakesItsTitleLinksItAndNamesTheUsersRows) {
    // Stored before the start, with spaces around the name on purpose: the label and the rows must
    // carry "Sam Lee" without them.
    ASSERT_TRUE(db::set_user_profile(state->db, "name", "  Sam Lee "));
    const std::string from = prep("Acme renewal");
    script.segments = {{.text = " See you.",
                        .t0 = 20,
                        .t1 = 90,
                        .tokens = {{.text = " See", .t0 = 20, .t1 = 50}, {.text = " you.", .t0 = 50, .t1 = 90}}}};

    const std::string id = start({{"prepId", from}, {"micMuted", false}});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(title(id), "Acme renewal");
    EXPECT_EQ(prep_field(from, "session_id"), id);
    EXPECT_EQ(prep_field(from, "status"), "live");
    EXPECT_TRUE(logs.contains(fmt::format("[session] Linked prep {} to session {}", from, id)));
    EXPECT_EQ(state->speaker_registry.label_for(0), "Sam Lee");

    speak();
    // The live loop stores the user's words as their row and announces it; End decodes nothing.
    std::vector<json> mine;
    // Each poll reads every payload again from the beginning, so mine is emptied first; otherwise
    // rows seen by an earlier poll would be counted twice.
    ASSERT_TRUE(test::wait_until([&] {
        mine.clear();
        for (const auto& payload : events.payloads("transcript:segment")) {
            auto row = json::parse(payload);
            if (row["audio_source"] == "microphone") mine.push_back(std::move(row));
        }
        return !mine.empty();
    })) << ::testing::PrintToString(logs.lines());
    // Stopped only after a microphone row was announced, and mine is not refilled afterwards, so
    // the rows checked next come from the live loop and not from the work done at End.
    ASSERT_TRUE(call("stop_session"));
    for (const auto& row : mine) {
        EXPECT_EQ(row["speaker"], "Sam Lee") << row;
        EXPECT_EQ(row["speaker_index"], 0) << row;
    }
    auto stored = db::get_segments(state->db, id);
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->empty());
    for (const auto& row : *stored) {
        if (row.audio_source != "microphone") continue;
        EXPECT_EQ(row.speaker, "Sam Lee") << row.text;
    }
}

TEST_F(AppSessionStartTest, AGivenTitleWinsAndAnUnknownPrepLinksNothing) {
    struct Case {
        const char* name;
        bool with_title;
        bool known_prep;
        std::optional<std::string> want_title;
    };
    // Both cases run on one AppState. In the first, "Standup" beats the prep's "Acme renewal"; in
    // the second, the prep id matches no row, and the session must still start, with no title.
    for (const Case& c : {Case{"title_given", true, true, "Standup"}, Case{"unknown_prep", false, false, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        const std::string from = c.known_prep ? prep("Acme renewal") : "no-such-prep";
        json args{{"prepId", from}};
        if (c.with_title) args["title"] = "Standup";
        const std::string id = start(args);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(title(id), c.want_title);
        if (c.known_prep) {
            EXPECT_EQ(prep_field(from, "session_id"), id) << "a given title still links the prep";
        }
        EXPECT_EQ(state->speaker_registry.label_for(0), "You") << "no profile name: the user is \"You\"";
        // Ends this case's recording before the loop starts the next one on the same state.
        ASSERT_TRUE(call("stop_session"));
    }
}

}  // namespace
}  // namespace qv::main
