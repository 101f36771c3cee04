// A meeting's end through the real program on a machine too slow for its speech model: the tiny
// whisper model with every encoder pass held back (QEL_ENCODER_PASS_DELAY_MS) stands in for a
// large one on a CPU. Each program records from a sound server of the test's own. A quit or a
// kill at each moment of the meeting's end, then a real restart, ends with final labels in the
// rows; so does an end cut short by three quits in a row; a quit during the whole decode ends at
// once and leaves the re-pass to the next start; two re-passes owed at one start run one after
// the other, the newest meeting's first; a killed recording is closed where it reached and
// decoded after it; the microphone's speech the live lane could not decode is in the transcript
// after the meeting; a quit held as it closes, or beside the language model, leaves the meeting
// owed, never failed; audio older than the clean-up's two days stays while its full transcript
// is owed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/number.h"
#include "core/text.h"
#include "db/database.h"
#include "db/segments.h"
#include "llm/tiny_llama.h"
#include "running_program.h"
#include "support/bridge_client.h"
#include "support/private_sound_server.h"
#include "support/machine_lock.h"
#include "support/service_check.h"
#include "support/test_data.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct MeetingEnd : ::testing::Test {
    test::TempDir dir{"meeting-end"};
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

    // The program on this data folder, each encoder pass held back `delay_ms`.
    std::unique_ptr<RunningProgram> start(int delay_ms, std::vector<std::pair<std::string, std::string>> env = {}) {
        env.insert(env.end(), {{"PULSE_SERVER", server->address}, {"QUORVANE_DEBUG", "1"},
                               {"QEL_ENCODER_PASS_DELAY_MS", std::to_string(delay_ms)}});
        return std::make_unique<RunningProgram>(
            dir.path(), ProgramOptions{.env = std::move(env),
                                       .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM",
                                                     "QUORVANE_MIC_TURN_STREAM"},
                                       .program = program});
    }
    std::string record(RunningProgram& p, bool mic_muted) {
        auto started = call(p, "start_session",
                            fmt::format(R"({{"title":"Meeting end","micMuted":{}}})", mic_muted ? "true" : "false"));
        EXPECT_EQ(started.status, 200) << started.body;
        EXPECT_TRUE(p.wait_for_match(std::regex(R"(Audio capture started.*)"), 60s)) << join(p.lines(), "\n");
        return started.status == 200 ? nlohmann::json::parse(started.body).get<std::string>() : std::string();
    }
    void play(const char* sink, const fs::path& wav) {
        auto player = Process::spawn({.argv = {"paplay", "--server=" + server->address, "-d", sink, wav.string()},
                                      .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        ASSERT_TRUE(player);
        ASSERT_TRUE(player->wait_for(180s));
    }
    std::int64_t scalar(const std::string& sql, const std::string& id) {
        auto db = db::Database::open(app);
        EXPECT_TRUE(db);
        if (!db) return -1;
        auto v = db->query_one(sql, {id}, [](const db::Statement& r) { return r.int64(0); });
        return v && *v ? **v : -1;
    }
    // Records `seconds` of the looped conversation and ends the meeting; its id.
    std::string meeting(RunningProgram& p, double seconds, const std::string& name) {
        const std::string id = record(p, true);
        EXPECT_FALSE(id.empty());
        play("meet", test::looped_wav(test::speech_wav(), seconds, dir.path(), name));
        EXPECT_EQ(call(p, "stop_session", "{}").status, 200);
        return id;
    }
    // Waits until the re-pass of `id` decodes the whole recording.
    void wait_for_whole_decode(RunningProgram& p, const std::string& id) {
        ASSERT_TRUE(p.wait_for_match(std::regex(R"(\[final-repass\] phase="full_decode_reconcile.* session=)" +
                                                id.substr(0, 8)),
                                     600s))
            << join(p.lines(), "\n");
    }
    std::int64_t final_rows(const std::string& id) {
        return scalar("SELECT COUNT(*) FROM segments WHERE session_id = ?1 AND speaker_label_tier = 'final'", id);
    }
    // The quit, not a fault of the re-pass, ended it: it says so, and nothing failed.
    void expect_interrupted(const RunningProgram& p) {
        bool interrupted = false;
        for (const auto& l : p.lines()) {
            ASSERT_FALSE(l.starts_with("[final-repass] done: ")) << "the quit came too late";
            EXPECT_FALSE(l.starts_with("[final-repass] failed: ")) << l;
            interrupted = interrupted || l.starts_with("[final-repass] interrupted: ");
        }
        EXPECT_TRUE(interrupted) << join(p.lines(), "\n");
    }
    // The next start takes up the re-pass the meeting is owed and makes its final labels.
    void finish_owed(const std::string& id) {
        auto p = start(0);
        ASSERT_TRUE(
            p->wait_for(fmt::format("[final-repass] the re-pass of {} is owed; starting it", id.substr(0, 8)), 60s))
            << join(p->lines(), "\n");
        const auto ended = p->wait_for_match(std::regex(R"(\[final-repass\] (done: .*|failed: .*))"), 900s);
        ASSERT_TRUE(ended) << join(p->lines(), "\n");
        EXPECT_TRUE(ended->starts_with("[final-repass] done: ")) << *ended;
        EXPECT_GE(final_rows(id), 1);
        ASSERT_TRUE(p->terminate(20s));
    }
    fs::path live_folder(const std::string& id) const { return app / "audio_buffer" / id; }
    bool archived(const std::string& id) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(app / "audio_buffer" / "_archive", ec))
            if (fs::is_directory(e.path() / id)) return true;
        return false;
    }
};

// ---- a quit or a kill at each moment of the meeting's end, then a restart ----

enum class Moment {
    // Just after End: the live loop is still in its last decode, which stores no row; the buffer
    // is being sealed and the whole decode is about to take the audio.
    BeforeTheAudioMoves,
    // The same, killed: the marker may not be written yet.
    KilledBeforeTheAudioMoves,
    // The re-pass archived the folder and decodes the whole recording.
    WhileTheWholeRecordingIsDecoded,
    // The whole decode is done; the page says "assigning speakers" while the last seconds decode.
    WhileSpeakersAreAssigned,
};

struct MomentCase {
    const char* name;
    Moment moment;
};

class MeetingEndCutShort : public MeetingEnd, public ::testing::WithParamInterface<MomentCase> {};

TEST_P(MeetingEndCutShort, IsRedoneAfterARestartToItsFinalLabels) {
    const Moment moment = GetParam().moment;
    const bool before_move = moment == Moment::BeforeTheAudioMoves || moment == Moment::KilledBeforeTheAudioMoves;
    // A live decode of 20 s outlasts the meeting; 3 s leaves the live lane its rows but makes
    // each of the re-pass's decodes a moment long.
    auto first = start(before_move ? 20000 : 3000);
    const std::string id = record(*first, true);
    ASSERT_FALSE(id.empty());
    play("meet", test::looped_wav(test::speech_wav(), 22.0, dir.path(), "meeting.wav"));
    ASSERT_EQ(call(*first, "stop_session", "{}").status, 200);
    const std::string sid = id.substr(0, 8);
    ASSERT_TRUE(first->wait_for("[final-repass] spawned for session " + sid, 60s)) << join(first->lines(), "\n");

    switch (moment) {
        case Moment::BeforeTheAudioMoves:
        case Moment::KilledBeforeTheAudioMoves:
            break;
        case Moment::WhileTheWholeRecordingIsDecoded:
            ASSERT_TRUE(first->wait_for_match(std::regex(R"(\[final-repass\] phase="full_decode_reconcile.*)"), 600s))
                << join(first->lines(), "\n");
            break;
        case Moment::WhileSpeakersAreAssigned:
            // The first of the two last-seconds decodes has ended; the second takes 3 s more.
            ASSERT_TRUE(first->wait_for_match(std::regex(R"(\[full-decode-reconcile\] terminal focus .*)"), 600s))
                << join(first->lines(), "\n");
            break;
    }
    if (moment == Moment::KilledBeforeTheAudioMoves) first->process().kill_and_wait();
    else ASSERT_TRUE(first->terminate(20s));
    const auto first_lines = first->lines();
    first.reset();
    for (const auto& l : first_lines) ASSERT_FALSE(l.starts_with("[final-repass] done: ")) << "the moment came too late";
    EXPECT_EQ(final_rows(id), 0);
    if (before_move) {
        // End hands the audio to the whole decode at once: it may have taken it already.
        EXPECT_TRUE(fs::exists(live_folder(id)) || archived(id)) << "the audio is kept";
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments WHERE session_id = ?1", id), 0)
            << "no live row: the decode after the meeting is the only transcript";
    } else {
        EXPECT_TRUE(archived(id));
        EXPECT_FALSE(fs::exists(live_folder(id)));
    }

    // The next start redoes the re-pass, on the machine at its own speed.
    auto second = start(0);
    // A quit leaves it owed; a kill, cut short.
    ASSERT_TRUE(second->wait_for(moment == Moment::KilledBeforeTheAudioMoves
                                     ? fmt::format("[final-repass] the re-pass of {} was cut short; starting it again", sid)
                                     : fmt::format("[final-repass] the re-pass of {} is owed; starting it", sid),
                                 60s))
        << join(second->lines(), "\n");
    const std::regex outcome(R"(\[final-repass\] (done: .*|failed: .*))");
    const auto ended = second->wait_for_match(outcome, 900s);
    ASSERT_TRUE(ended) << join(second->lines(), "\n");
    EXPECT_TRUE(ended->starts_with("[final-repass] done: ")) << *ended;
    EXPECT_GE(final_rows(id), 1) << join(second->lines(), "\n");
    // A kill before the session's writer wrote the marker leaves it to the next start.
    const bool marked = std::any_of(first_lines.begin(), first_lines.end(), [](const std::string& l) {
        return l.starts_with("[audio-buffer] session ") && l.find(" complete marker at ") != std::string::npos;
    });
    if (moment == Moment::KilledBeforeTheAudioMoves && !marked) {
        EXPECT_TRUE(second->wait_for_match(std::regex(R"(\[buffer\] sealed .*)"), 1s));
    }
    ASSERT_TRUE(second->terminate(20s));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, MeetingEndCutShort,
    ::testing::Values(MomentCase{"before_the_audio_moves", Moment::BeforeTheAudioMoves},
                      MomentCase{"killed_before_the_audio_moves", Moment::KilledBeforeTheAudioMoves},
                      MomentCase{"while_the_whole_recording_is_decoded", Moment::WhileTheWholeRecordingIsDecoded},
                      MomentCase{"while_speakers_are_assigned", Moment::WhileSpeakersAreAssigned}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- quits during the decode after the meeting ----

// A session end that takes longer than a working day's gaps between quits: each quit leaves it
// owed, each start takes it up again, and the fourth start finishes it.
TEST_F(MeetingEnd, AnEndCutShortThreeTimesIsFinishedAfterARestart) {
    auto p = start(3000);
    const std::string id = meeting(*p, 22.0, "meeting.wav");
    const std::string sid = id.substr(0, 8);
    for (int quit = 1; quit <= 3; ++quit) {
        SCOPED_TRACE(quit);
        wait_for_whole_decode(*p, id);
        ASSERT_TRUE(p->terminate(20s));
        for (const auto& l : p->lines()) ASSERT_FALSE(l.starts_with("[final-repass] done: ")) << "the quit came too late";
        p = start(3000);
        ASSERT_TRUE(p->wait_for_match(
            std::regex(fmt::format(R"(\[final-repass\] the re-pass of {} (is owed; starting it|was cut short; starting it again))",
                                   sid)),
            60s))
            << join(p->lines(), "\n");
    }
    ASSERT_TRUE(p->terminate(20s));
    EXPECT_EQ(final_rows(id), 0);

    p = start(0);
    const auto ended = p->wait_for_match(std::regex(R"(\[final-repass\] (done: .*|failed: .*))"), 900s);
    ASSERT_TRUE(ended) << join(p->lines(), "\n");
    EXPECT_TRUE(ended->starts_with("[final-repass] done: ")) << *ended;
    EXPECT_GE(final_rows(id), 1) << join(p->lines(), "\n");
    // The log line and the page's event come as the pass returns; its record is written just
    // after, so a loaded machine may still answer "running" for a moment.
    test::HttpReply state;
    test::wait_until(
        [&] {
            state = call(*p, "get_final_transcript_state", fmt::format(R"({{"sessionId":"{}"}})", id));
            return state.status != 200 || nlohmann::json::parse(state.body)["state"] != "running";
        },
        30s);
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(nlohmann::json::parse(state.body)["state"], "done") << state.body;
    ASSERT_TRUE(p->terminate(20s));
}

// The quit does not wait out the encoder pass in flight (20 s here): the decode is let go, the
// page is told the transcript is finished at the next start, and the next start finishes it.
TEST_F(MeetingEnd, AQuitDuringTheWholeDecodeEndsAtOnceAndTheNextStartFinishesIt) {
    auto p = start(20000);
    test::EventReader events(p->port, p->token);
    const std::string id = meeting(*p, 22.0, "meeting.wav");
    wait_for_whole_decode(*p, id);
    // Inside the whole decode's first encoder pass.
    ASSERT_TRUE(test::wait_until(
        [&] { return events.text().find(R"("stage":"whole")") != std::string::npos; }, 120s))
        << events.text();
    std::this_thread::sleep_for(2s);
    const auto asked = std::chrono::steady_clock::now();
    const auto exited = p->terminate(20s);
    const auto quit_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(exited);
    const auto stopped = p->wait_for_match(std::regex(R"(\[shutdown\] Stopped in (\d+) ms.*)"), 1s);
    ASSERT_TRUE(stopped) << join(p->lines(), "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*stopped, m, std::regex(R"(\[shutdown\] Stopped in (\d+) ms.*)")));
    std::printf("quit during the whole decode: %lld ms from SIGTERM to exit; the program's own: %s\n",
                static_cast<long long>(quit_ms), stopped->c_str());
    EXPECT_LT(std::stoll(m[1]), 1000) << *stopped;
    EXPECT_LT(quit_ms, 5000) << "the quit waited for the decode";
    EXPECT_NE(events.text().find(R"("reason":"final_repass_interrupted")"), std::string::npos) << events.text();
    for (const auto& l : p->lines()) ASSERT_FALSE(l.starts_with("[final-repass] failed: ")) << l;
    EXPECT_EQ(final_rows(id), 0);

    finish_owed(id);
}

// The quit held once it has let the speech decodes go and before it joins the session's threads,
// as a model server slow to shut down holds it: the decode the quit cut short ends its re-pass
// there, which is the quit's doing, never the re-pass's failure. The meeting is owed to the next
// start, which finishes it.
TEST_F(MeetingEnd, AQuitHeldAsItClosesLeavesTheMeetingOwedNotFailed) {
    auto p = start(4000, {{"QEL_QUIT_HOLD_MS", "4000"}});
    const std::string id = meeting(*p, 22.0, "meeting.wav");
    wait_for_whole_decode(*p, id);
    ASSERT_TRUE(p->terminate(30s));
    expect_interrupted(*p);
    EXPECT_EQ(final_rows(id), 0);

    finish_owed(id);
}

// Two meetings ended and quit before their decodes: the next start runs their re-passes one
// after the other, the newer meeting's first, each on its own. (The second meeting is recorded
// by a program of its own, so its start waits for no earlier meeting's slow end.)
TEST_F(MeetingEnd, TwoRepassesOwedAtOneStartRunOneAtATimeNewestFirst) {
    auto p = start(20000);
    const std::string older = meeting(*p, 12.0, "older.wav");
    ASSERT_TRUE(p->terminate(20s));
    // Meetings are ordered by their start time, kept to the second.
    std::this_thread::sleep_for(1100ms);
    p = start(20000);
    const std::string newer = meeting(*p, 12.0, "newer.wav");
    ASSERT_TRUE(p->terminate(20s));
    for (const auto& l : p->lines()) ASSERT_FALSE(l.starts_with("[final-repass] done: ")) << "the quit came too late";

    p = start(1000);
    const std::regex spawned(R"(\[final-repass\] spawned for session (\w{8}))");
    const std::regex ended(R"(\[final-repass\] (done: .*|failed: .*))");
    ASSERT_TRUE(test::wait_until(
        [&] {
            int n = 0;
            for (const auto& l : p->lines()) n += std::regex_match(l, ended);
            return n >= 2;
        },
        900s))
        << join(p->lines(), "\n");
    // In the order of the log: each re-pass is spawned only once the one before it has ended.
    std::vector<std::string> order;
    int running = 0, most = 0;
    for (const auto& l : p->lines()) {
        std::smatch m;
        if (std::regex_match(l, m, spawned)) {
            order.push_back(m[1]);
            most = std::max(most, ++running);
        } else if (std::regex_match(l, ended)) {
            --running;
            EXPECT_TRUE(l.starts_with("[final-repass] done: ")) << l;
        }
    }
    EXPECT_EQ(most, 1) << join(p->lines(), "\n");
    EXPECT_EQ(order, (std::vector<std::string>{newer.substr(0, 8), older.substr(0, 8)})) << join(p->lines(), "\n");
    EXPECT_GE(final_rows(older), 1);
    EXPECT_GE(final_rows(newer), 1);
    ASSERT_TRUE(p->terminate(20s));
}

// The same quit as a user has it, with the language model beside the program: its server's
// shutdown comes between letting the decodes go and stopping the threads, and the re-pass's
// decode returns in that window. The meeting is owed to the next start all the same.
TEST_F(MeetingEnd, AQuitBesideTheLanguageModelLeavesTheMeetingOwedNotFailed) {
    test::MachineLock port("port-8787");
    fs::create_directories(app / "llm-models");
    fs::create_symlink(test::tiny_gguf_model_hd32(), app / "llm-models" / "tiny-E2B.gguf");
    ASSERT_TRUE(test::seed_llama_baseline("tiny-E2B", dir.path()));
    auto p = start(4000, {{"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()}});
    const std::string id = meeting(*p, 22.0, "meeting.wav");
    ASSERT_TRUE(p->wait_for_match(std::regex(R"(\[session\] LLM ready.*)"), 120s)) << join(p->lines(), "\n");
    wait_for_whole_decode(*p, id);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(p->terminate(60s));
    expect_interrupted(*p);
    finish_owed(id);
}

// ---- the clean-up of old audio ----

// A meeting ended and quit during its decode, and the program not started again for three days:
// its audio, archived when the decode took it, is older than the clean-up's 48 hours. A new
// recording's start keeps it, as its full transcript is owed, and the transcript is made from
// it; once made, the next start's clean-up removes it and says so.
TEST_F(MeetingEnd, OldAudioIsKeptUntilItsFullTranscriptIsMade) {
    auto p = start(20000);
    const std::string id = meeting(*p, 12.0, "old.wav");
    wait_for_whole_decode(*p, id);
    ASSERT_TRUE(p->terminate(20s));
    ASSERT_TRUE(archived(id));
    const fs::path archive = app / "audio_buffer" / "_archive";
    std::string old_stamp;
    for (const auto& e : fs::directory_iterator(archive)) {
        if (!fs::is_directory(e.path() / id)) continue;
        old_stamp = std::to_string(std::stoll(e.path().filename().string()) - 3 * 86400);
        fs::rename(e.path(), archive / old_stamp);
        break;
    }
    ASSERT_FALSE(old_stamp.empty());

    // Its decode takes its time, so the new recording starts while the transcript is owed.
    p = start(5000);
    const std::string next = record(*p, true);
    ASSERT_FALSE(next.empty());
    EXPECT_TRUE(archived(id)) << "the owed meeting's audio is kept";
    EXPECT_TRUE(p->wait_for("[buffer] Keeping the audio of 1 session(s) older than 48 hours: their full transcript is "
                            "not made yet",
                            10s))
        << join(p->lines(), "\n");
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto st = call(*p, "get_final_transcript_state", fmt::format(R"({{"sessionId":"{}"}})", id));
            return st.status == 200 && nlohmann::json::parse(st.body)["state"] == "done";
        },
        900s))
        << join(p->lines(), "\n");
    EXPECT_GE(final_rows(id), 1);

    // Made: the next recording's clean-up takes it.
    record(*p, true);
    EXPECT_FALSE(archived(id));
    EXPECT_TRUE(p->wait_for(
        fmt::format("[buffer] Removed the audio of session {} kept since {}, older than 48 hours", id, old_stamp), 10s))
        << join(p->lines(), "\n");
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    ASSERT_TRUE(p->terminate(30s));
}

// ---- a recording killed mid-meeting ----

// Closed at the next start where its recording reached (its audio on disk goes past its rows
// here), with its rows counted; then its audio, the meeting's only full record, gets the decode
// after the meeting its stop never started, and its folder is archived for the clean-up.
TEST_F(MeetingEnd, ARecordingKilledMidMeetingIsClosedWhereItReachedAndDecodedAfterIt) {
    auto first = start(0);
    const std::string id = record(*first, true);
    ASSERT_FALSE(id.empty());
    play("meet", test::looped_wav(test::speech_wav(), 12.0, dir.path(), "meeting.wav"));
    {
        auto db = db::Database::open(app);
        ASSERT_TRUE(db);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(db::insert_segment(*db, {.session_id = id, .sequence_number = 1000 + i, .speaker = "Speaker 1",
                                                 .speaker_index = 1, .text = "we looked at the numbers",
                                                 .start_time = 1.0 + i, .end_time = 1.5 + i, .audio_source = "system"}));
    }
    first->process().kill_and_wait();
    first.reset();
    auto lane = transcription::AudioBufferManager::load_audio_from_dir(live_folder(id));
    ASSERT_TRUE(lane);
    const double kept = static_cast<double>(lane->size()) / 16000.0;
    ASSERT_GT(kept, 11.0);

    auto second = start(0);
    ASSERT_TRUE(second->wait_for_match(std::regex(R"(\[db\] Closed 1 orphaned sessions from previous crashes)"), 10s))
        << join(second->lines(), "\n");
    const auto ran = scalar("SELECT CAST(strftime('%s', ended_at) AS INTEGER) - CAST(strftime('%s', started_at) AS "
                            "INTEGER) FROM sessions WHERE id = ?1",
                            id);
    EXPECT_GE(ran, static_cast<std::int64_t>(kept) - 1);
    EXPECT_LE(ran, static_cast<std::int64_t>(kept) + 1);
    EXPECT_EQ(scalar("SELECT total_segments FROM sessions WHERE id = ?1", id),
              scalar("SELECT COUNT(*) FROM segments WHERE session_id = ?1", id));
    EXPECT_GE(scalar("SELECT total_segments FROM sessions WHERE id = ?1", id), 3);

    const std::string sid = id.substr(0, 8);
    EXPECT_TRUE(second->wait_for(fmt::format("[final-repass] the re-pass of {} is owed; starting it", sid), 60s))
        << join(second->lines(), "\n");
    const auto ended = second->wait_for_match(std::regex(R"(\[final-repass\] (done: .*|failed: .*))"), 600s);
    ASSERT_TRUE(ended) << join(second->lines(), "\n");
    EXPECT_TRUE(ended->starts_with("[final-repass] done: ")) << *ended;
    EXPECT_GE(final_rows(id), 1);
    EXPECT_TRUE(archived(id));
    EXPECT_FALSE(fs::exists(live_folder(id)));
    EXPECT_EQ(scalar("SELECT total_segments FROM sessions WHERE id = ?1", id),
              scalar("SELECT COUNT(*) FROM segments WHERE session_id = ?1", id));
    ASSERT_TRUE(second->terminate(20s));
}

// ---- the microphone's skipped stretch ----

// The user speaks 50 s on a decoder that takes 30 s a pass: the microphone lane falls behind
// and cannot decode all of it live (it skips ahead, or its last audio waits past the stop).
// The whole of it is on disk, and after the meeting what no live row holds is decoded into the
// user's rows of the transcript.
TEST_F(MeetingEnd, TheMicrophoneSpeechNotDecodedLiveIsInTheTranscriptAfterTheMeeting) {
    auto p = start(30000);
    test::EventReader events(p->port, p->token);
    const std::string id = record(*p, false);
    ASSERT_FALSE(id.empty());
    play("voice", test::looped_wav(test::voice_a_wav(), 50.0, dir.path(), "user.wav"));
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);

    const std::string sid = id.substr(0, 8);
    const auto done = p->wait_for_match(
        std::regex(R"(\[full-decode-reconcile\] microphone rows inserted=(\d+) session=)" + sid), 1200s);
    ASSERT_TRUE(done) << join(p->lines(), "\n");
    // The microphone's copy holds the whole meeting.
    std::optional<fs::path> kept;
    for (const auto& e : fs::recursive_directory_iterator(app / "audio_buffer"))
        if (e.is_directory() && e.path().filename() == "microphone" && e.path().parent_path().filename() == id)
            kept = e.path();
    ASSERT_TRUE(kept);
    // As the loader reads a lane: its chunks, and the silence of those lost and of stretches it
    // did not hear (the microphone's capture starting a moment into the session).
    const auto seconds_in = [](const fs::path& lane) {
        auto audio = transcription::AudioBufferManager::load_audio_from_dir(lane);
        return audio ? static_cast<double>(audio->size()) / 16000.0 : 0.0;
    };
    const double kept_s = seconds_in(*kept);
    EXPECT_GT(kept_s, 48.0);

    // The rows the decode after the meeting added where no live row of the user's was.
    const std::regex added(R"(\[full-decode-reconcile\] inserted microphone row no live row held row=(\d+) t=.*)");
    std::set<std::int64_t> rows;
    for (const auto& l : p->lines()) {
        std::smatch m;
        if (std::regex_match(l, m, added)) rows.insert(std::stoll(m[1]));
    }
    ASSERT_FALSE(rows.empty()) << *done;
    auto got = call(*p, "get_transcript_segments", fmt::format(R"({{"sessionId":"{}"}})", id));
    ASSERT_EQ(got.status, 200) << got.body;
    std::size_t shown = 0;
    for (const auto& r : nlohmann::json::parse(got.body)) {
        if (!rows.contains(r["id"].get<std::int64_t>())) continue;
        ++shown;
        EXPECT_EQ(r["audio_source"], "microphone") << r;
        EXPECT_EQ(r["speaker"], "You") << r;
        EXPECT_EQ(r["speaker_index"], 0) << r;
    }
    EXPECT_EQ(shown, rows.size()) << got.body;

    // Nothing was said on the system lane: the user's rows are the whole transcript, and the
    // pass ends well, tells the page so and counts them in the session; no row outlasts the
    // audio it was decoded from.
    const auto ended = p->wait_for_match(std::regex(R"(\[final-repass\] (done: .*|failed: .*))"), 600s);
    ASSERT_TRUE(ended) << join(p->lines(), "\n");
    EXPECT_TRUE(ended->starts_with("[final-repass] done: ")) << *ended;
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto text = events.text();
            return text.find("transcript:relabeled") != std::string::npos && text.find(id) != std::string::npos;
        },
        10s))
        << events.text();
    EXPECT_EQ(scalar("SELECT total_segments FROM sessions WHERE id = ?1", id),
              scalar("SELECT COUNT(*) FROM segments WHERE session_id = ?1", id));
    // Each lane's rows against its own audio: the system lane's copy can be a chunk longer.
    for (const auto& [lane, seconds] : {std::pair<std::string, double>{"microphone", kept_s},
                                        std::pair<std::string, double>{"system", seconds_in(kept->parent_path())}})
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM segments WHERE session_id = ?1 AND audio_source = '{}' "
                                     "AND end_time > {:.3f}",
                                     lane, seconds + 0.01),
                         id),
                  0)
            << lane << " " << seconds;
    ASSERT_TRUE(p->terminate(20s));
}

}  // namespace
}  // namespace qv::main
