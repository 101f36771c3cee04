// The session's audio writer on a real buffer folder: each chunk on disk before the loop sees
// it, the mute decided at capture, the microphone kept on session time across a muted stretch,
// the seal at End and at the quit, the disk that does not keep up, and the page told of each
// lane's audio waiting for its live decode. The clock is hand-driven; the writer's thread waits
// on its channel in real time.
#include "session/audio_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/clock.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "db/sessions.h"
#include "session/session_fixture.h"
#include "session/session_start.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct AudioWriterTest : ::testing::Test {
    test::TempDir dir{"audio-writer"};
    test::RecordedEvents events;
    ManualClock clock;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events, SessionHooks{.clock = &clock});
    std::string sid = new_uuid_v4();
    std::chrono::steady_clock::time_point start = clock.steady_now();
    std::shared_ptr<LaneProgress> progress = std::make_shared<LaneProgress>();
    AudioSender capture;
    AudioReceiver loop;
    Sender<std::monostate> seal;
    std::jthread writer;
    test::LogCapture logs{true};

    void run(transcription::AudioBufferOptions options = {}) {
        transcription::AudioBufferManager buffer(dir.path(), std::move(options));
        ASSERT_TRUE(buffer.start_session(sid));
        auto [ctx, crx] = make_channel<AudioMessage>();
        auto [ltx, lrx] = make_channel<AudioMessage>();
        auto [stx, srx] = make_channel<std::monostate>();
        capture = std::move(ctx);
        loop = std::move(lrx);
        seal = std::move(stx);
        writer = std::jthread([this, in = AudioWriterInputs{sid, start, std::move(crx), std::move(ltx), std::move(srx),
                                                            std::move(buffer), progress}](std::stop_token st) mutable {
            run_audio_writer(*state, std::move(in), st);
        });
    }
    // A chunk of `seconds` captured at session time `at`.
    void send(AudioSource lane, double seconds, double at, std::int16_t level = 1000) {
        capture.send(AudioMessage{lane, audio::SampleChunk(static_cast<std::size_t>(seconds * 16000), level),
                                  start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(at))});
    }
    std::optional<AudioMessage> next() {
        auto m = loop.recv_for(5s);
        if (!m) return std::nullopt;
        return std::move(*m);
    }
    fs::path folder() const { return dir.path() / "audio_buffer" / sid; }
    double seconds_in(const fs::path& lane) const {
        auto audio = transcription::AudioBufferManager::load_audio_from_dir(lane);
        return audio ? static_cast<double>(audio->size()) / 16000.0 : -1.0;
    }
    void sealed() {
        seal.reset();
        writer.join();
    }
    // Everything the loop was handed by now (the writer is done with what it was sent).
    std::vector<AudioMessage> drain() {
        std::vector<AudioMessage> out;
        while (auto m = loop.recv_for(300ms)) out.push_back(std::move(*m));
        return out;
    }
};

// What the loop is handed is on disk already: a kill at any moment keeps all of it, however far
// behind the loop is. Muted microphone audio is neither kept nor handed on, and every chunk is
// the watchdog's sign of life.
TEST_F(AudioWriterTest, EachChunkIsOnDiskBeforeTheLoopSeesItAndMutedAudioIsDropped) {
    state->mic_muted.set(false);
    run();
    // Each lane's first second is held to learn when it was heard (session start here).
    for (int i = 0; i < 10; ++i) send(AudioSource::System, 0.1, 0.1 * (i + 1));
    send(AudioSource::Microphone, 0.02, 0.02);
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source, AudioSource::System);
    EXPECT_DOUBLE_EQ(first->at_s, 0.0);
    EXPECT_GE(seconds_in(folder()), 0.1 - 1e-9);

    for (int i = 1; i < 60; ++i) send(AudioSource::Microphone, 0.02, 0.02 * (i + 1));
    std::size_t mics = 1, systems = 1;
    auto mic = next();
    for (; mic && mic->source == AudioSource::System; mic = next()) ++systems;
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->source, AudioSource::Microphone);
    EXPECT_DOUBLE_EQ(mic->at_s, 0.0) << "a microphone on from the start starts at 0";
    EXPECT_GE(seconds_in(folder() / "microphone"), 0.02);
    ASSERT_TRUE(test::wait_until(
        [&] { return progress->kept_s[lane_index(AudioSource::Microphone)].load() >= 1.2 - 1e-9; }));

    state->mic_muted.set(true);
    for (int i = 0; i < 5; ++i) send(AudioSource::Microphone, 0.02, 1.3 + 0.02 * i);
    send(AudioSource::System, 0.1, 1.1);
    sealed();
    while (auto m = loop.try_recv()) (m->source == AudioSource::Microphone ? mics : systems)++;
    EXPECT_EQ(mics, 60u) << "the muted chunks were dropped";
    EXPECT_EQ(systems, 11u);
    EXPECT_NEAR(seconds_in(folder() / "microphone"), 1.2, 1e-9);
    EXPECT_NEAR(seconds_in(folder()), 1.1, 1e-9);
    EXPECT_EQ(state->capture_counters->chunks_received.load(), 76u);
}

// After a muted stretch the microphone's audio is kept, and handed on, at the time it was
// spoken: the stretch is a gap of silence on disk and the chunks carry their lane time. The
// burst the capture hands on at a restart does not shift it.
TEST_F(AudioWriterTest, TheMicrophoneKeepsSessionTimeAcrossAMutedStretch) {
    state->mic_muted.set(false);
    run();
    for (int i = 0; i < 50; ++i) send(AudioSource::Microphone, 0.02, 0.02 * (i + 1));   // 1 s from 0
    // Muted from 1 s; unmuted, the capture restarts, its first 0.5 s comes at once at 20.5 s,
    // then the rest as it is spoken.
    for (int i = 0; i < 25; ++i) send(AudioSource::Microphone, 0.02, 20.5);
    for (int i = 0; i < 50; ++i) send(AudioSource::Microphone, 0.02, 20.5 + 0.02 * (i + 1));
    std::vector<AudioMessage> handed;
    while (handed.size() < 125)
        if (auto m = next()) handed.push_back(std::move(*m));
        else break;
    ASSERT_EQ(handed.size(), 125u);
    EXPECT_NEAR(handed[50].at_s, 20.0, 0.021) << "the words after the mute were spoken from 20 s";
    EXPECT_NEAR(handed[124].at_s, handed[50].at_s + 74 * 0.02, 1e-9);
    sealed();

    auto audio = transcription::AudioBufferManager::load_audio_from_dir(folder() / "microphone");
    ASSERT_TRUE(audio);
    EXPECT_NEAR(static_cast<double>(audio->size()) / 16000.0, handed[124].at_s + 0.02, 1e-6);
    const auto first_loud_after = [&](double from) {
        for (auto i = static_cast<std::size_t>(from * 16000); i < audio->size(); ++i)
            if ((*audio)[i] != 0.0f) return static_cast<double>(i) / 16000.0;
        return -1.0;
    };
    EXPECT_NEAR(first_loud_after(1.0), handed[50].at_s, 1e-6) << "silence where the microphone was muted";
    EXPECT_TRUE(logs.contains(fmt::format("[audio-writer] microphone starts again at {:.2f}s after {:.2f}s it did "
                                          "not hear",
                                          handed[50].at_s, handed[50].at_s - 1.0)));
}

// End (the seal's sender dropped) and the quit (a stop request) both write what is queued, then
// the marker with the system lane's horizon; the capture's sends fail from then and the loop
// sees its input end.
TEST_F(AudioWriterTest, EndAndTheQuitWriteWhatIsQueuedThenTheMarker) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "End");
        sid = new_uuid_v4();
        run();
        for (int i = 0; i < 30; ++i) send(AudioSource::System, 0.1, 0.1 * (i + 1));
        if (quit) {
            writer.request_stop();
            writer.join();
        } else {
            sealed();
        }
        EXPECT_EQ(read_file(folder() / ".complete").value_or(""), "3.000");
        EXPECT_NEAR(seconds_in(folder()), 3.0, 1e-9);
        EXPECT_FALSE(capture.send(AudioMessage{AudioSource::System, audio::SampleChunk(1600, 0)}));
        std::size_t handed = 0;
        while (loop.try_recv()) ++handed;
        EXPECT_EQ(loop.try_recv().error(), RecvError::Disconnected);
        EXPECT_LE(handed, 30u);
    }
}

// A disk that fails, or a chunk that reached it more than a second after its capture: the
// recording state says the audio is not being saved; a chunk saved in time says it is again.
TEST_F(AudioWriterTest, TheRecordingStateSaysWhenTheDiskDoesNotKeepUp) {
    auto fail_next = std::make_shared<std::atomic<int>>(0);
    transcription::AudioBufferOptions options;
    options.append_file = [fail_next](const fs::path& p, std::uint64_t at, std::string_view bytes) -> Status {
        if (fail_next->load() > 0) {
            fail_next->fetch_sub(1);
            return fail("No space left on device");
        }
        std::string kept = read_file(p).value_or("").substr(0, at);
        return write_whole_file(p, kept.append(bytes));
    };
    options.chunk_write_attempts = 1;
    state->is_recording.set(true);
    state->lane_progress.set(progress);
    ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
    run(std::move(options));
    const auto saving = [&] {
        std::vector<std::pair<bool, std::string>> out;
        for (const auto& [name, payload] : events.named("audio:saving")) {
            const auto j = nlohmann::json::parse(payload);
            EXPECT_EQ(j["session_id"], sid);
            out.emplace_back(j["saved"].get<bool>(), j["error"].is_string() ? j["error"].get<std::string>() : "");
        }
        return out;
    };
    const auto after = [&](auto send_one) {
        send_one();
        EXPECT_TRUE(next());
        return recording_audio_saved(*state);
    };
    for (int i = 0; i < 9; ++i) send(AudioSource::System, 0.1, 0.1 * i);
    EXPECT_TRUE(after([&] { send(AudioSource::System, 0.1, 0.9); }));
    (void)drain();
    fail_next->store(1);
    EXPECT_FALSE(after([&] { send(AudioSource::System, 0.1, 1.0); })) << "the write failed";
    // The page is told at once, not at its next look.
    ASSERT_EQ(saving(), (std::vector<std::pair<bool, std::string>>{{false, "No space left on device"}}));
    clock.advance(5s);
    EXPECT_FALSE(after([&] { send(AudioSource::System, 0.1, 1.1); })) << "captured 4 s before it was kept";
    EXPECT_EQ(saving().size(), 2u) << "saved again, if late";
    EXPECT_TRUE(saving()[1].first);
    for (double at : {2.0, 2.9, 3.8}) send(AudioSource::System, 0.1, at);
    (void)drain();
    EXPECT_TRUE(after([&] { send(AudioSource::System, 0.1, 4.7); })) << "kept within a second of its capture";
    sealed();
    auto db = db::session_audio_unsaved(state->db, sid);
    ASSERT_TRUE(db);
    EXPECT_NEAR(db->value_or(0.0), 0.1, 1e-9) << "the meeting keeps what the disk could not take";
}

// A system capture that begins late: its audio is placed at the time it was heard, as the
// microphone's is, on disk and on the loop (silence before it), so the lanes line up. The
// capture's first half second comes in one burst, which does not move it.
TEST_F(AudioWriterTest, ALateSystemCaptureIsPlacedWhereItWasHeard) {
    state->mic_muted.set(false);
    run();
    for (int i = 0; i < 60; ++i) send(AudioSource::Microphone, 0.02, 0.02 * (i + 1));
    for (int i = 0; i < 5; ++i) send(AudioSource::System, 0.1, 1.7, 2000);
    for (int i = 0; i < 10; ++i) send(AudioSource::System, 0.1, 1.8 + 0.1 * i, 2000);
    const auto handed = drain();
    sealed();
    double silence_s = 0.0;
    std::optional<double> first_heard;
    for (const auto& m : handed) {
        if (m.source != AudioSource::System) continue;
        const bool silent = std::all_of(m.samples.begin(), m.samples.end(), [](std::int16_t v) { return v == 0; });
        if (silent && !first_heard) silence_s += static_cast<double>(m.samples.size()) / 16000.0;
        if (!silent && !first_heard) first_heard = m.at_s;
    }
    ASSERT_TRUE(first_heard);
    EXPECT_NEAR(*first_heard, 1.2, 1e-6);
    EXPECT_NEAR(silence_s, 1.2, 1e-6) << "the loop's system clock reaches it too";
    auto system = transcription::AudioBufferManager::load_audio_from_dir(folder());
    ASSERT_TRUE(system);
    ASSERT_EQ(system->size(), static_cast<std::size_t>(2.7 * 16000 + 0.5));
    EXPECT_EQ((*system)[19199], 0.0f);
    EXPECT_NE((*system)[19200], 0.0f) << "the first sound heard at 1.2 s";
    EXPECT_EQ(read_file(folder() / ".complete").value_or(""), "2.700");
    EXPECT_TRUE(logs.contains(fmt::format("[audio-writer] session {}: the system lane's audio begins 1.20s into the "
                                          "session",
                                          sid.substr(0, 8))));
}

// The page hears of each lane's audio waiting for the live decode from 12 s on, about once a
// second while it waits, and once more when the lane is back under; a muted microphone is not
// behind. The figure is the audio kept but not yet dealt with, whether or not the loop took it.
TEST_F(AudioWriterTest, EachLanesWaitingAudioIsToldToThePage) {
    state->mic_muted.set(false);
    run();
    const auto lags = [&] {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& [name, payload] : events.named("transcript:lag")) {
            const auto j = nlohmann::json::parse(payload);
            EXPECT_EQ(j["session_id"], sid);
            out.emplace_back(j["source"].get<std::string>(), j["lag_seconds"].get<double>());
        }
        return out;
    };
    // 15 s of the system lane kept, none of it dealt with: the loop decodes elsewhere.
    for (int i = 0; i < 150; ++i) send(AudioSource::System, 0.1, 0.1 * (i + 1));
    ASSERT_TRUE(test::wait_until([&] { return progress->kept_s[lane_index(AudioSource::System)].load() >= 15.0 - 1e-6; }));
    clock.advance(1s);
    send(AudioSource::System, 0.1, 15.1);
    ASSERT_TRUE(test::wait_until([&] { return !lags().empty(); }));
    ASSERT_EQ(lags().size(), 1u);
    EXPECT_EQ(lags()[0].first, "system");
    EXPECT_NEAR(lags()[0].second, 15.1, 1e-6);

    // The loop catches up; the lane is told once that it is back, then nothing.
    progress->heard_s[lane_index(AudioSource::System)] = 14.0;
    clock.advance(1s);
    send(AudioSource::System, 0.1, 15.2);
    ASSERT_TRUE(test::wait_until([&] { return lags().size() == 2; }));
    EXPECT_EQ(lags()[1].first, "system");
    EXPECT_NEAR(lags()[1].second, 1.2, 1e-6);
    clock.advance(1s);
    send(AudioSource::System, 0.1, 15.3);
    ASSERT_TRUE(test::wait_until([&] { return progress->kept_s[lane_index(AudioSource::System)].load() >= 15.3 - 1e-6; }));

    // The microphone waits too, then is muted: it is told back at 0, and not again while muted.
    for (int i = 0; i < 700; ++i) send(AudioSource::Microphone, 0.02, 0.02 * (i + 1));
    ASSERT_TRUE(test::wait_until([&] { return progress->kept_s[lane_index(AudioSource::Microphone)].load() >= 13.9; }));
    progress->skipped[lane_index(AudioSource::Microphone)] = true;
    clock.advance(1s);
    send(AudioSource::System, 0.1, 15.4);
    ASSERT_TRUE(test::wait_until([&] { return lags().size() == 3; }));
    EXPECT_EQ(lags()[2].first, "microphone");
    EXPECT_GE(lags()[2].second, 12.0);
    EXPECT_TRUE(nlohmann::json::parse(events.named("transcript:lag")[2].second)["skipped"].get<bool>());
    state->mic_muted.set(true);
    for (int i = 0; i < 2; ++i) {
        clock.advance(1s);
        send(AudioSource::System, 0.1, 15.5 + 0.1 * i);
    }
    ASSERT_TRUE(test::wait_until([&] { return lags().size() >= 4; }));
    sealed();
    EXPECT_EQ(lags().size(), 4u);
    EXPECT_EQ(lags()[3], (std::pair<std::string, double>{"microphone", 0.0}));
}

// A pause is no lag: the audio kept while it lasts waits for no live caption, during the pause
// and while the loop works through it after, so the page hears nothing; what waits after the
// pause that is not of it counts again. It was told from 12 s into any pause.
TEST_F(AudioWriterTest, AudioKeptWhilePausedIsNotWaitingAudio) {
    run();
    const auto sys = lane_index(AudioSource::System);
    for (int i = 0; i < 20; ++i) send(AudioSource::System, 0.1, 0.1 * (i + 1));
    ASSERT_TRUE(test::wait_until([&] { return progress->kept_s[sys].load() >= 2.0 - 1e-6; }));
    progress->heard_s[sys] = 2.0;
    state->is_paused.set(true);
    for (int i = 0; i < 300; ++i) {
        if (i % 10 == 0) clock.advance(1s);
        send(AudioSource::System, 0.1, 2.0 + 0.1 * (i + 1));
    }
    ASSERT_TRUE(test::wait_until([&] { return progress->kept_s[sys].load() >= 32.0 - 1e-6; }));
    state->is_paused.set(false);
    EXPECT_NEAR(progress->unheard_paused_s(AudioSource::System), 30.0, 1e-6);
    EXPECT_NEAR(progress->waiting_s(AudioSource::System), 0.0, 1e-6);
    // The loop halfway through the paused audio, 13 s after the resume: what waits is those 13 s.
    for (int i = 0; i < 130; ++i) {
        if (i % 10 == 0) clock.advance(1s);
        send(AudioSource::System, 0.1, 32.0 + 0.1 * (i + 1));
    }
    ASSERT_TRUE(test::wait_until([&] { return progress->kept_s[sys].load() >= 45.0 - 1e-6; }));
    EXPECT_TRUE(events.named("transcript:lag").empty()) << events.named("transcript:lag")[0].second;
    progress->heard_s[sys] = 17.0;
    EXPECT_NEAR(progress->unheard_paused_s(AudioSource::System), 15.0, 1e-6);
    EXPECT_NEAR(progress->waiting_s(AudioSource::System), 13.0, 1e-6);
    clock.advance(1s);
    send(AudioSource::System, 0.1, 45.1);
    ASSERT_TRUE(test::wait_until([&] { return !events.named("transcript:lag").empty(); }));
    const auto told = nlohmann::json::parse(events.named("transcript:lag")[0].second);
    EXPECT_NEAR(told["lag_seconds"].get<double>(), 13.1, 1e-6);
    sealed();
}

}  // namespace
}  // namespace qv::session
