// What a recording keeps and which meeting records, through the real program on a machine too
// slow for its speech model: the tiny whisper model with every encoder pass held back 20 s
// (QEL_ENCODER_PASS_DELAY_MS) decodes slower than people speak, as a large model on a CPU does.
// Each program records from a sound server of the test's own, the other side on its speakers and
// the user on its microphone. A kill at any moment keeps each lane's audio on disk up to its last
// second; a second start, from the control folder and the page, joins the meeting that records;
// the user's audio after a muted stretch is kept, and decoded live, at the time it was spoken; a
// start beside the meeting that records (inside its End, one that fails, one that joins it)
// takes nothing from it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/number.h"
#include "core/text.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "running_program.h"
#include "support/bridge_client.h"
#include "support/private_sound_server.h"
#include "support/service_check.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The seconds of audio a lane's folder holds as its loader reads it: chunks, and the silence of
// chunks lost and of stretches the lane did not hear.
double capture_seconds_in(const fs::path& lane) {
    auto audio = transcription::AudioBufferManager::load_audio_from_dir(lane);
    return audio ? static_cast<double>(audio->size()) / 16000.0 : 0.0;
}

struct CaptureProgram : ::testing::Test {
    test::TempDir dir{"capture-program"};
    fs::path program;
    fs::path app;
    std::optional<test::PrivateSoundServer> server;

    void SetUp() override {
        for (const auto& f : {test::tiny_whisper_model(), test::speech_wav(), test::voice_a_wav(),
                              test::test_data_dir() / "wespeaker-resnet34.onnx"})
            ASSERT_TRUE(test::generated_file_ready(f)) << f;
        QV_NEEDS_SERVICE(test::start_meeting_lanes(server));
        // QV_TEST_PROGRAM: another build's program, to see these fail without a mend.
        const char* other = std::getenv("QV_TEST_PROGRAM");
        program = other ? program_copy(dir.path(), other) : program_copy(dir.path());
        app = dir.path() / "data" / std::string(kAppIdentifier);
        fs::create_directories(app / "models");
        fs::create_symlink(test::tiny_whisper_model(), app / "models" / "ggml-large-v3-turbo.bin");
        fs::create_symlink(test::test_data_dir() / "wespeaker-resnet34.onnx", app / "models" / "wespeaker-resnet34.onnx");
    }

    std::unique_ptr<RunningProgram> start(int delay_ms, std::vector<std::pair<std::string, std::string>> env = {}) {
        env.insert(env.end(), {{"PULSE_SERVER", server->address}, {"QUORVANE_DEBUG", "1"},
                               {"QEL_ENCODER_PASS_DELAY_MS", std::to_string(delay_ms)}});
        return std::make_unique<RunningProgram>(
            dir.path(), ProgramOptions{.env = std::move(env),
                                       .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM",
                                                     "QUORVANE_MIC_TURN_STREAM"},
                                       .program = program});
    }
    std::optional<Process> play(const char* sink, const fs::path& wav) {
        auto player = Process::spawn({.argv = {"paplay", "--server=" + server->address, "-d", sink, wav.string()},
                                      .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        EXPECT_TRUE(player);
        if (!player) return std::nullopt;
        return std::move(*player);
    }
    std::int64_t scalar(const std::string& sql) {
        auto db = db::Database::open(app);
        EXPECT_TRUE(db);
        if (!db) return -1;
        auto v = db->query_one(sql, {}, [](const db::Statement& r) { return r.int64(0); });
        return v && *v ? **v : -1;
    }
    fs::path folder(const std::string& id) const { return app / "audio_buffer" / id; }
    // A meeting recording both lanes, the microphone on; its id.
    std::string record_both(RunningProgram& p, const std::string& title) {
        auto started = call(p, "start_session", nlohmann::json{{"title", title}, {"micMuted", false}}.dump());
        EXPECT_EQ(started.status, 200) << started.body;
        EXPECT_TRUE(p.wait_for("Audio capture started — mic: active, system: active", 60s)) << join(p.lines(), "\n");
        return started.status == 200 ? nlohmann::json::parse(started.body).get<std::string>() : std::string();
    }
};

// ---- a kill at any moment keeps the audio captured ----

enum class KillMoment { ThirtySecondsIn, ThreeSecondsAfterEnd };

struct KillCase {
    const char* name;
    KillMoment moment;
};

class KillKeepsTheAudio : public CaptureProgram, public ::testing::WithParamInterface<KillCase> {};

// Both lanes record 40 s while the decoder takes 20 s a pass: the live loop has taken a fraction
// of it at any moment. Killed, each lane's folder holds what was captured up to the kill (less
// the last second), whether the kill comes in the meeting or after End.
TEST_P(KillKeepsTheAudio, EachLanesAudioIsOnDiskUpToTheLastSecond) {
    auto p = start(20000);
    const auto asked = Clock::now();   // the session's clock starts within this call
    auto started = call(*p, "start_session", R"({"title":"Kill","micMuted":false})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = nlohmann::json::parse(started.body).get<std::string>();
    ASSERT_TRUE(p->wait_for("Audio capture started — mic: active, system: active", 60s)) << join(p->lines(), "\n");
    auto other_side = play("meet", test::looped_wav(test::speech_wav(), 40.0, dir.path(), "meeting.wav"));
    auto user_side = play("voice", test::looped_wav(test::voice_a_wav(), 40.0, dir.path(), "user.wav"));
    ASSERT_TRUE(other_side && user_side);

    if (GetParam().moment == KillMoment::ThirtySecondsIn) {
        std::this_thread::sleep_for(30s);
    } else {
        (void)other_side->wait_for(90s);
        (void)user_side->wait_for(90s);
        ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    }
    // The session's time when capture stopped: the kill, or End.
    const double until_s = since(asked);
    if (GetParam().moment == KillMoment::ThreeSecondsAfterEnd) std::this_thread::sleep_for(3s);
    p->process().kill_and_wait();
    const auto lines = p->lines();
    p.reset();

    // Each lane records from when its capture began (its helper's own start-up is no loss).
    const auto first_audio = [&](const char* lane) -> std::optional<double> {
        const std::regex line(fmt::format(R"(\[audio-writer\] session {}: the {} lane's audio begins ([0-9.]+)s )"
                                          R"(into the session)",
                                          id.substr(0, 8), lane));
        for (const auto& l : lines) {
            std::smatch m;
            if (std::regex_match(l, m, line)) return std::stod(m[1]);
        }
        return std::nullopt;
    };
    const auto system_from = first_audio("system"), mic_from = first_audio("microphone");
    ASSERT_TRUE(system_from && mic_from) << join(lines, "\n");
    const fs::path kept = session_audio_folder(app, id);
    const double system_s = capture_seconds_in(kept);
    const double mic_s = capture_seconds_in(kept / "microphone");
    std::printf("[ measure  ] %s: recorded system %.1f s, microphone %.1f s; on disk system %.1f s, microphone %.1f s\n",
                GetParam().name, until_s - *system_from, until_s - *mic_from, system_s, mic_s);
    // Each lane is kept on the session's clock: what it did not hear before its capture began
    // is silence, so it ends where the session did, less at most its last second.
    EXPECT_GE(system_s, until_s - 1.0) << join(lines, "\n");
    EXPECT_GE(mic_s, until_s - 1.0) << join(lines, "\n");
    EXPECT_LE(system_s, until_s + 0.5);
    EXPECT_LE(mic_s, until_s + 0.5);
    if (GetParam().moment == KillMoment::ThreeSecondsAfterEnd) {
        EXPECT_TRUE(fs::exists(kept / ".complete")) << "End sealed the buffer at once";
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KillKeepsTheAudio,
                         ::testing::Values(KillCase{"thirty_seconds_in", KillMoment::ThirtySecondsIn},
                                           KillCase{"three_seconds_after_end", KillMoment::ThreeSecondsAfterEnd}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- End starts the whole decode at once ----

// Both lanes speak 30 s while every encoder pass takes a minute, so End finds the live loop in
// the middle of a decode with most of the meeting undecoded. The live loop decodes nothing more:
// the decode of the whole recording after the meeting starts while the live decode in flight is
// still running out, not after the loop has worked through its backlog.
TEST_F(CaptureProgram, EndStartsTheWholeDecodeWhileTheLiveDecodeInFlightRunsOut) {
    auto p = start(60000);
    auto started = call(*p, "start_session", R"({"title":"End","micMuted":false})");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(p->wait_for("Audio capture started — mic: active, system: active", 60s)) << join(p->lines(), "\n");
    auto other_side = play("meet", test::looped_wav(test::speech_wav(), 30.0, dir.path(), "meeting.wav"));
    auto user_side = play("voice", test::looped_wav(test::voice_a_wav(), 30.0, dir.path(), "user.wav"));
    ASSERT_TRUE(other_side && user_side);
    (void)other_side->wait_for(90s);
    (void)user_side->wait_for(90s);

    const auto ended = Clock::now();
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    const auto whole = p->wait_for_match(std::regex(R"(\[final-repass\] phase="full_decode_reconcile.*)"), 120s);
    const double after_s = since(ended);
    ASSERT_TRUE(whole) << join(p->lines(), "\n");
    std::printf("[ measure  ] End -> the whole decode's start: %.1f s\n", after_s);
    const auto lines = p->lines();
    const auto at = std::find(lines.begin(), lines.end(), *whole);
    for (auto l = lines.begin(); l != at; ++l) {
        EXPECT_FALSE(l->starts_with("[audio-loop] turns=")) << "the loop ended before the whole decode began";
        EXPECT_FALSE(l->starts_with("[turn-stream] final flush")) << *l;
    }
    ASSERT_TRUE(p->terminate(30s));
}

// ---- two starts of one meeting ----

struct RaceCase {
    const char* name;
    std::chrono::milliseconds page_after;
};

class TwoStarts : public CaptureProgram, public ::testing::WithParamInterface<RaceCase> {};

// The control folder asks for a meeting, and the page's Meet Now comes 0.25 s, 1.5 s or 30 s
// after the core's own start for it began (a page that did not act on the request). One meeting
// records: the page's start answers at once with the meeting that records, nothing is ended,
// and capture is never reported broken. After End its buffer is sealed and its decode after the
// meeting starts.
TEST_P(TwoStarts, TheSecondStartJoinsTheMeetingThatRecords) {
    auto p = start(20000);
    test::EventReader events(p->port, p->token);
    {
        std::ofstream request(app / "control" / "start.json");
        request << R"({"title":"From the control folder","mic_muted":true})";
    }
    ASSERT_TRUE(p->wait_for("[session] Starting with mic MUTED", 20s)) << join(p->lines(), "\n");
    const auto asked = Clock::now();
    std::this_thread::sleep_until(asked + GetParam().page_after);
    const auto clicked = Clock::now();
    auto page = call(*p, "start_session", R"({"title":null,"deviceId":null,"prepId":null,"micMuted":true})");
    const double answered_s = since(clicked);
    ASSERT_EQ(page.status, 200) << page.body << "\n" << join(p->lines(), "\n");
    const std::string id = nlohmann::json::parse(page.body).get<std::string>();
    std::printf("[ measure  ] %s: the page's start answered in %.2f s\n", GetParam().name, answered_s);

    ASSERT_TRUE(p->wait_for_match(std::regex(R"(\[control\] headless start_session .*)"), 20s));
    auto current = call(*p, "get_current_session_id", "{}");
    EXPECT_EQ(current.body, nlohmann::json(id).dump());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1) << join(p->lines(), "\n");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);

    // Recording on past the capture watchdog's first look (60 s), the meeting is as it was.
    ASSERT_TRUE(test::wait_until([&] { return since(asked) > 65.0; }, 90s));
    EXPECT_EQ(call(*p, "get_current_session_id", "{}").body, nlohmann::json(id).dump());
    for (const auto& l : p->lines()) {
        EXPECT_EQ(l.find("exists, ending it first"), std::string::npos) << l;
        EXPECT_EQ(l.find("Session start already in progress"), std::string::npos) << l;
    }
    EXPECT_EQ(events.text().find("capture:broken"), std::string::npos) << events.text();
    EXPECT_EQ(events.text().find("capture:recovering"), std::string::npos) << events.text();

    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    ASSERT_TRUE(p->wait_for("[final-repass] spawned for session " + id.substr(0, 8), 60s)) << join(p->lines(), "\n");
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(folder(id) / ".complete"); }, 10s));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
    ASSERT_TRUE(p->terminate(20s));
}

INSTANTIATE_TEST_SUITE_P(Moments, TwoStarts,
                         ::testing::Values(RaceCase{"quarter_second", 250ms}, RaceCase{"second_and_a_half", 1500ms},
                                           RaceCase{"thirty_seconds", 30000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- starts beside the meeting that records ----

// A start that lands while End runs (End held there once the recording flag is off) waits for
// it: the ended meeting keeps its end and gets its decode after the meeting, and the new meeting
// records under its own id with its row open, and ends as any other.
TEST_F(CaptureProgram, AStartInsideARunningEndTakesNothingFromIt) {
    auto p = start(0, {{"QEL_STOP_HOLD_MS", "3000"}});
    auto started = call(*p, "start_session", R"({"title":"First","micMuted":true})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string first = nlohmann::json::parse(started.body).get<std::string>();
    ASSERT_TRUE(p->wait_for_match(std::regex(R"(Audio capture started.*)"), 60s)) << join(p->lines(), "\n");
    auto other_side = play("meet", test::looped_wav(test::speech_wav(), 6.0, dir.path(), "meeting.wav"));
    ASSERT_TRUE(other_side);
    (void)other_side->wait_for(60s);

    auto ending = std::async(std::launch::async, [&] { return call(*p, "stop_session", "{}"); });
    ASSERT_TRUE(p->wait_for("[session] stop held 3000 ms (QEL_STOP_HOLD_MS)", 20s)) << join(p->lines(), "\n");
    auto next = call(*p, "start_session", R"({"title":"Second","micMuted":true})");
    ASSERT_EQ(next.status, 200) << next.body;
    const std::string second = nlohmann::json::parse(next.body).get<std::string>();
    EXPECT_EQ(ending.get().status, 200);
    EXPECT_NE(second, first);

    ASSERT_TRUE(p->wait_for("[final-repass] spawned for session " + first.substr(0, 8), 60s)) << join(p->lines(), "\n");
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM sessions WHERE id = '{}' AND ended_at IS NOT NULL", first)), 1);
    auto active = nlohmann::json::parse(call(*p, "get_active_recording_state", "{}").body);
    EXPECT_EQ(active["session_id"], second) << active;
    EXPECT_EQ(active["recording_state"], "recording") << active;
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM sessions WHERE id = '{}' AND ended_at IS NULL", second)), 1);
    // The ended meeting's full transcript is made; then the new one ends as End ends any meeting.
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto st = call(*p, "get_final_transcript_state", fmt::format(R"({{"sessionId":"{}"}})", first));
            return st.status == 200 && nlohmann::json::parse(st.body)["state"] == "done";
        },
        300s))
        << join(p->lines(), "\n");
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    EXPECT_TRUE(p->wait_for("[final-repass] spawned for session " + second.substr(0, 8), 60s))
        << join(p->lines(), "\n");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
    ASSERT_TRUE(p->terminate(30s));
}

// While a meeting records, a start that cannot begin (it resumes a meeting that does not exist or
// has ended, or continues one that does not exist) answers its error and ends nothing: the
// meeting goes on recording.
TEST_F(CaptureProgram, AFailingStartLeavesTheRecordingMeetingRecording) {
    const std::string missing = "11111111-2222-4333-8444-555555555555";
    const std::string ended = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    auto p = start(0);
    {
        auto db = db::Database::open(app);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db::create_session(*db, ended, std::string("Yesterday")));
        ASSERT_TRUE(db::end_session(*db, ended));
    }
    const std::string id = record_both(*p, "Weekly");
    ASSERT_FALSE(id.empty());

    struct Case {
        const char* name;
        const char* command;
        std::string args;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"resume_unknown", "start_existing_session", fmt::format(R"({{"sessionId":"{}"}})", missing), 404,
         fmt::format("Session {} not found", missing)},
        {"resume_ended", "start_session", fmt::format(R"({{"existingSessionId":"{}"}})", ended), 500,
         "Session is already ended; continue it instead"},
        {"continue_unknown", "start_continued_session", fmt::format(R"({{"sessionId":"{}"}})", missing), 404,
         fmt::format("Failed to create continuation: Session not found: {}", missing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(*p, c.command, c.args);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.answer);
        auto active = nlohmann::json::parse(call(*p, "get_active_recording_state", "{}").body);
        EXPECT_EQ(active["session_id"], id) << active;
        EXPECT_EQ(active["recording_state"], "recording") << active;
        EXPECT_EQ(active["mic_muted"], false) << active;
    }
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM sessions WHERE id = '{}' AND ended_at IS NULL", id)), 1);
    for (const auto& l : p->lines()) {
        EXPECT_EQ(l.find("exists, ending it first"), std::string::npos) << l;
        EXPECT_FALSE(l.starts_with("[coordinator-A1-enter] stop_session called")) << l;
    }
    ASSERT_TRUE(p->terminate(20s));
}

// A start that joins the meeting that records (a second window's, naming no microphone; one
// with a title and a prep) changes nothing of it: the user's microphone stays on, the meeting
// keeps its title, and the prep is linked to it.
TEST_F(CaptureProgram, AJoiningStartChangesNothingOfTheMeeting) {
    auto p = start(0);
    {
        auto db = db::Database::open(app);
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db::create_meeting_prep(*db, "prep-join", "Acme renewal", std::nullopt, std::nullopt, std::nullopt));
    }
    const std::string id = record_both(*p, "Weekly");
    ASSERT_FALSE(id.empty());

    struct Case {
        const char* name;
        const char* command;
        std::string args;
    };
    const std::vector<Case> cases = {
        {"new_meeting_naming_no_microphone", "start_session", "{}"},
        {"resume_naming_no_microphone", "start_existing_session", fmt::format(R"({{"sessionId":"{}"}})", id)},
        {"with_title_and_prep", "start_session", R"({"title":"Acme call","prepId":"prep-join","micMuted":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(*p, c.command, c.args);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(nlohmann::json::parse(r.body), id);
        auto active = nlohmann::json::parse(call(*p, "get_active_recording_state", "{}").body);
        EXPECT_EQ(active["mic_muted"], false) << active;
    }
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM sessions WHERE id = '{}' AND title = 'Weekly'", id)), 1);
    auto prep = call(*p, "get_meeting_prep", R"({"id":"prep-join"})");
    ASSERT_EQ(prep.status, 200) << prep.body;
    EXPECT_EQ(nlohmann::json::parse(prep.body)["session_id"], id) << prep.body;
    EXPECT_EQ(nlohmann::json::parse(prep.body)["status"], "live") << prep.body;
    for (const auto& l : p->lines()) EXPECT_NE(l, "[mic] Mic MUTED");
    EXPECT_EQ(p->count("[session] Starting with mic UNMUTED"), 1);
    EXPECT_EQ(p->count("[session] Starting with mic MUTED"), 0);
    ASSERT_TRUE(p->terminate(20s));
}

// ---- the microphone after a muted stretch ----

// The meeting starts muted and the user unmutes 12 s in and speaks: the microphone's audio on
// disk and its live decodes are on the session's time from 12 s on, where the words were
// spoken, not at its start.
TEST_F(CaptureProgram, TheUsersAudioAfterAMuteIsPlacedWhereItWasSpoken) {
    auto p = start(0, {{"QUORVANE_LOOP_TRACE", "1"}});
    auto started = call(*p, "start_session", R"({"title":"Muted start","micMuted":true})");
    ASSERT_EQ(started.status, 200) << started.body;
    const auto recording_from = Clock::now();
    const std::string id = nlohmann::json::parse(started.body).get<std::string>();
    ASSERT_TRUE(p->wait_for_match(std::regex(R"(Audio capture started.*)"), 60s));
    std::this_thread::sleep_until(recording_from + 12s);
    ASSERT_EQ(call(*p, "set_mic_muted", R"({"muted":false})").status, 200);
    const double unmuted_at = since(recording_from);
    auto user_side = play("voice", test::looped_wav(test::voice_a_wav(), 15.0, dir.path(), "user.wav"));
    ASSERT_TRUE(user_side);
    (void)user_side->wait_for(60s);
    // The lane's decodes of the user's words, from the loop's trace: "| mic win=<start>-<end> ".
    const std::regex window(R"(.*\| mic win=([0-9.]+)-([0-9.]+) .*)");
    std::vector<double> starts;
    EXPECT_TRUE(test::wait_until(
        [&] {
            starts.clear();
            for (const auto& l : p->lines()) {
                std::smatch m;
                if (std::regex_match(l, m, window)) starts.push_back(std::stod(m[1]));
            }
            return !starts.empty();
        },
        30s))
        << join(p->lines(), "\n");
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(folder(id) / ".complete"); }, 20s));

    auto mic = transcription::AudioBufferManager::load_audio_from_dir(folder(id) / "microphone");
    ASSERT_TRUE(mic) << mic.error().message();
    double first_sound_s = -1.0;
    for (std::size_t i = 0; i < mic->size(); ++i)
        if (std::abs((*mic)[i]) > 0.01f) {
            first_sound_s = static_cast<double>(i) / 16000.0;
            break;
        }
    std::printf("[ measure  ] unmuted at %.1f s; the microphone's first sound on disk at %.2f s, its first live "
                "decode from %.2f s\n",
                unmuted_at, first_sound_s, starts.empty() ? -1.0 : starts.front());
    EXPECT_GE(first_sound_s, unmuted_at - 1.0);
    EXPECT_LE(first_sound_s, unmuted_at + 5.0);
    ASSERT_FALSE(starts.empty());
    EXPECT_GE(*std::min_element(starts.begin(), starts.end()), unmuted_at - 1.0);
    // What the user said lies where the session's clock says: no row of theirs before the unmute.
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM segments WHERE session_id = '{}' AND audio_source = "
                                 "'microphone' AND start_time < {:.3f}",
                                 id, unmuted_at - 1.0)),
              0);
    ASSERT_TRUE(p->terminate(20s));
}

}  // namespace
}  // namespace qv::main
