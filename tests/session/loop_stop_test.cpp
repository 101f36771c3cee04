// The audio loop's stop path when its recording goes on without it (no End: these loops have no
// hand-over), on a hand-driven clock: the drain's two ends and what the lanes' last audio
// becomes, with a scripted recogniser and scripted stop-tail rescue, token filter and token
// commit where a test puts its own in their place. The disk is the session writer's alone.
#include "session/loop_stop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>

#include "core/clock.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "db/state.h"
#include "diarization/oracle.h"
#include "session/audio_loop.h"
#include "session/live_commit.h"
#include "session/session_fixture.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"

namespace qv::session {
namespace loop_stop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedSegment;
using test::ScriptedToken;
using transcription::TranscriptionEngine;

// The sign flips at every sample, so the peak and the RMS both equal `level`; a level of 0 gives
// silence. At 16 kHz, 2.0 s makes 32000 samples.
std::vector<float> tone(double seconds, float level) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000.0));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 ? level : -level;
    return out;
}

// A token at seconds from the decoded window's start.
ScriptedToken st(std::string text, double from, double to) {
    // Token times are in hundredths of a second. Rounding matters because a product such as 0.29 *
    // 100.0 falls just under 29 and a plain cast would give 28.
    return ScriptedToken{.text = std::move(text), .t0 = std::llround(from * 100.0), .t1 = std::llround(to * 100.0)};
}
// Needs at least one token, since the segment's times come from the first and the last. The tokens
// are moved in last because the text and both times are read from them first.
ScriptedSegment seg(std::vector<ScriptedToken> tokens) {
    ScriptedSegment s;
    for (const auto& t : tokens) s.text += *t.text;
    s.t0 = tokens.front().t0;
    s.t1 = tokens.back().t1;
    s.tokens = std::move(tokens);
    return s;
}

// The milliseconds of the drain in its line.
std::optional<long> drained_ms(const test::LogCapture& logs) {
    // regex_match must fit the whole line, so a change to the log's wording shows up as no value
    // rather than a wrong number. The first matching line wins.
    static const std::regex line(R"(\[audio-loop\] session .* stop drain took \d+ message\(s\) in (\d+)ms)");
    for (const auto& l : logs.lines()) {
        std::smatch m;
        if (std::regex_match(l, m, line)) return std::stol(m[1]);
    }
    return std::nullopt;
}

// A test calls make(), fills the lanes or the channel, then calls stop(), which runs the whole
// stop path on the test's own thread. The clock moves only in stop()'s sleep, so the drain times
// are exact and cost no real waiting.
struct LoopStopTest : ::testing::Test {
    test::TempDir dir{"loop-stop"};
    test::RecordedEvents events;
    ManualClock clock;
    test::ScriptedState script;
    test::LogCapture logs{true};
    std::string sid = new_uuid_v4();
    std::unique_ptr<AppState> state;
    AudioSender tx;
    std::optional<AudioLoop> loop;
    std::size_t sleeps = 0;
    std::optional<std::string> user_name;   // the profile's name; none by default

    void SetUp() override { test::reset_lanes(); }
    void TearDown() override {
        // The loop was built on a reference to the state, so it has to go first.
        loop.reset();
        state.reset();
        test::reset_lanes();
    }

    // An empty seam leaves the loop's own step in place, so a test replaces only what it passes.
    // With `engine` false no recogniser is set. Whatever a test changes in the state or the lanes
    // must come after this call, which creates both; only user_name has to be set before it.
    void make(LoopSeams seams = {}, bool engine = true, SessionSwitches switches = {}) {
        SessionHooks hooks;
        hooks.clock = &clock;
        hooks.loop = std::move(seams);
        state = test::make_session_state(dir.path(), events, std::move(hooks), switches);
        if (user_name) {
            ASSERT_TRUE(db::set_user_profile(state->db, "name", *user_name));
        }
        if (engine) state->transcription_engine.set(TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
        state->vad.set(audio::Vad::create(dir.path() / "no-model.onnx"));   // the energy detector
        state->mic_muted.set(false);
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        ASSERT_TRUE(state->audio_buffer_manager.with([&](auto& b) { return b.start_session(sid); }));
        auto [t, r] = make_channel<AudioMessage>();
        tx = std::move(t);
        // The session starts at the hand-driven clock's present time, so session time begins at 0
        // whatever that clock shows.
        loop.emplace(*state,
                     AudioLoopInputs{.session_id = sid, .session_start = clock.steady_now(), .audio = std::move(r)});
    }
    // Each sleep moves the clock; with `every`, a system chunk arrives every that many sleeps.
    void stop(std::size_t every = 0) {
        // Recording is switched off before finish(), the order of a real stop; the loop is told to
        // end only once the flag says so.
        state->is_recording.set(false);
        loop->finish([this, every](std::chrono::milliseconds d) {
            clock.advance(d);
            // With `every` at 0 the test stops at the first condition and nothing is sent, which
            // the tests that reset tx rely on. A chunk is 160 samples of silence, 10 ms of audio.
            if (every && ++sleeps % every == 0) tx.send(AudioMessage{AudioSource::System, audio::SampleChunk(160, 0)});
            return true;
        });
    }
    // The lane belongs to the loop, so the reference is good only between make() and TearDown.
    transcription::TurnStream& system_turn() { return *loop->lanes().system_turn; }
    std::vector<std::string> rows() {
        return test::texts(state->db, "SELECT audio_source || '|' || speaker || '|' || speaker_index || '|' || text "
                                      "FROM segments ORDER BY sequence_number");
    }
};

TEST_F(LoopStopTest, AudioThatKeepsComingIsDrainedForTenSeconds) {
    make();
    // The gap of 0.3 s is shorter than the half second of quiet that would end the drain, so only
    // the ten-second limit can stop it.
    stop(6);   // every 0.3 s
    const auto ms = drained_ms(logs);
    ASSERT_TRUE(ms) << "no completion line";
    EXPECT_EQ(*ms, 10000);
    // About 33 chunks of 10 ms arrive in ten seconds, some 0.33 s of audio; the bound leaves room
    // for a few at the edges.
    EXPECT_GE(system_turn().stream_end_s(), 0.3) << "the chunks went into the system lane";
    EXPECT_FALSE(fs::exists(dir.path() / "audio_buffer" / sid / "1.lane")) << "the writer keeps the disk";
}

TEST_F(LoopStopTest, NothingQueuedEndsTheDrainHalfASecondAfterTheTurns) {
    make();
    tx.send(AudioMessage{AudioSource::Microphone, audio::SampleChunk(1600, 0)});
    stop();
    const auto ms = drained_ms(logs);
    ASSERT_TRUE(ms);
    EXPECT_GE(*ms, 500);
    // The upper bound leaves room for the polling step: the quiet is noticed at a wake-up, not at
    // the exact half second.
    EXPECT_LT(*ms, 600);
    // 1600 samples at 16 kHz are 0.1 s.
    EXPECT_EQ(loop->lanes().mic_turn->stream_end_s(), 0.1) << "the queued chunk was taken";
}

TEST_F(LoopStopTest, AClosedChannelEndsTheDrainAtOnce) {
    make({}, false);
    system_turn().push_samples(tone(2.5, 0.1));
    tx.send(AudioMessage{AudioSource::System, audio::SampleChunk(8000, 100)});
    // Closing the sender does not discard what is queued: the chunk is still received before the
    // loop sees the channel closed. Most tests below do this to get past the drain without a
    // sleep.
    tx.reset();
    stop();
    // The clock moves only during a sleep, so 0 ms means the drain never slept.
    EXPECT_EQ(drained_ms(logs), 0);
    // 2.5 s pushed directly plus 8000 samples, 0.5 s, from the channel.
    EXPECT_DOUBLE_EQ(system_turn().stream_end_s(), 3.0) << "the queued chunk was taken";
    EXPECT_TRUE(script.calls.empty()) << "no engine, no flush";
}

TEST_F(LoopStopTest, ASilentSystemTailCommitsNothing) {
    std::size_t commits = 0;
    make({.commit_tokens = [&](auto&&...) { return ++commits; }});
    system_turn().push_samples(std::vector<float>(32000, 0.0f));
    // Text the recogniser would return if it were asked. With no calls and no commits, the silence
    // check is shown to come before the decode.
    script.segments = {seg({st(" Ghost", 0.1, 0.5)})};
    tx.reset();
    stop();
    EXPECT_TRUE(logs.contains("[turn-stream] final flush skipped silence tail"));
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(commits, 0u);
    EXPECT_TRUE(rows().empty());
}

TEST_F(LoopStopTest, AFullyDecodedRingIsHeardWhole) {
    std::vector<std::string> committed;
    make({.commit_tokens = [&](AppState&, EventSink*, std::string_view, std::vector<TokenTiming> tokens,
                               WriteSource source, std::string_view label) {
        EXPECT_EQ(source, WriteSource::initial_insert_turn_stream);
        EXPECT_EQ(label, "final_flush");
        for (const auto& t : tokens) committed.push_back(t.text);
        // The returned count is what the log line reports as rows; this double stores nothing, so
        // the "1 row(s)" below comes from here.
        return std::size_t{1};
    }});
    system_turn().push_samples(tone(2.0, 0.1));
    system_turn().mark_decoded(2.0);   // nothing left undecoded: the whole ring decides
    script.segments = {seg({st(" Last", 0.2, 0.6), st(" words.", 0.6, 1.1)})};
    tx.reset();
    stop();
    // One decode for the system lane; the microphone's empty ring asks for none.
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(committed, (std::vector<std::string>{" Last", " words."}));
    EXPECT_TRUE(logs.contains("[turn-stream] final flush committed 2 tokens into 1 row(s)"));
    EXPECT_TRUE(system_turn().buffer().empty());
}

TEST_F(LoopStopTest, AHandledRescueSkipsTheFlushAndEmptiesTheRing) {
    std::size_t commits = 0;
    make({.tail_rescue = [](AppState&, EventSink*, std::string_view, TranscriptionEngine&) {
              return TailRescueOutcome{.handled = true, .rows = 2};
          },
          .commit_tokens = [&](auto&&...) { return ++commits; }});
    system_turn().push_samples(tone(3.0, 0.1));
    tx.reset();
    stop();
    EXPECT_TRUE(logs.contains("[turn-stream.tail_rescue] stop-tail rescue handled final flush rows=2; residual "
                              "TurnStream buffer discarded"));
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(commits, 0u);
    EXPECT_TRUE(system_turn().buffer().empty());
    // The decoded mark moves to the end of the 3 s stream along with the discard, so the dropped
    // audio does not count as still waiting for a decode.
    EXPECT_DOUBLE_EQ(system_turn().decoded_until_s(), 3.0);
}

TEST_F(LoopStopTest, TheFilterSeesTheDecodedSpanAndCanDropEveryToken) {
    std::vector<std::pair<double, double>> spans;
    std::size_t commits = 0;
    make({.final_flush_filter =
              [&](std::span<const TokenTiming>, double a, double t) {
                  spans.emplace_back(a, t);
                  return std::vector<TokenTiming>{};
              },
          .commit_tokens = [&](auto&&...) { return ++commits; }});
    system_turn().push_samples(tone(1.0, 0.0));
    // Drops the silent first second but keeps its place in the session's time, so the next 2 s
    // cover 1.0 to 3.0 s.
    system_turn().skip_silent_audio(false);   // the ring starts at 1 s
    system_turn().push_samples(tone(2.0, 0.1));
    script.segments = {seg({st(" uh", 0.1, 0.3)})};
    tx.reset();
    stop();
    // The filter gets the span of the decoded audio in session time, not the token's own span,
    // which would be 1.1 to 1.3 s.
    EXPECT_EQ(spans, (std::vector<std::pair<double, double>>{{1.0, 3.0}})) << "the microphone's ring is empty";
    // raw counts the tokens before the filter, so the line tells a dropped tail from a decode that
    // heard nothing.
    EXPECT_TRUE(logs.contains("[turn-stream] final flush skipped unstable tail tokens raw=1"));
    EXPECT_EQ(commits, 0u);
    EXPECT_TRUE(system_turn().buffer().empty());
}

TEST_F(LoopStopTest, AFlushDecodeErrorStoresNothing) {
    std::size_t commits = 0;
    make({.commit_tokens = [&](auto&&...) { return ++commits; }});
    system_turn().push_samples(tone(2.0, 0.1));
    // The audio is loud enough to be decoded, so the flush reaches the recogniser and fails there,
    // not at the silence check.
    script.fail_with = "whisper_full failed";
    tx.reset();
    stop();
    EXPECT_EQ(logs.lines_starting("[turn-stream] final flush decode err: ").size(), 1u);
    EXPECT_EQ(commits, 0u);
}

TEST_F(LoopStopTest, TheMicrophoneTailBecomesTheUsersRow) {
    make();
    state->speaker_registry.set(0, "Robin");
    loop->lanes().mic_turn->push_samples(tone(2.0, 0.2));
    script.segments = {seg({st(" See", 0.2, 0.5), st(" you.", 0.5, 0.9)})};
    tx.reset();
    stop();
    // No commit seam here, so the row comes from the real commit: the token texts are joined and
    // the leading space is trimmed.
    EXPECT_EQ(rows(), std::vector<std::string>{"microphone|Robin|0|See you."});
}

// The session stop empties the registry while the loop still flushes: the user's last words keep
// the user's label, never "Speaker 0".
TEST_F(LoopStopTest, TheMicrophoneTailKeepsTheUsersLabelAfterTheStopEmptiedTheRegistry) {
    // Set before make(), which writes it to the profile; with the registry emptied below, the
    // profile is the place left that holds the name.
    user_name = "Robin";
    make();
    state->speaker_registry.clear();
    loop->lanes().mic_turn->push_samples(tone(2.0, 0.2));
    script.segments = {seg({st(" See", 0.2, 0.5), st(" you.", 0.5, 0.9)})};
    tx.reset();
    stop();
    EXPECT_EQ(rows(), std::vector<std::string>{"microphone|Robin|0|See you."});
    // The page gets its label from the event, not from the stored row, so both have to carry the
    // user's name.
    const auto announced = events.payloads("transcript:segment");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_NE(announced[0].find(R"("speaker":"Robin")"), std::string::npos) << announced[0];
}

TEST_F(LoopStopTest, ASlidingRowWithAPlaceholderLabelTakesTheRegistryName) {
    // With both turn streams switched off, the system audio goes through the sliding window, whose
    // rows take their speaker from the current identity.
    make({}, true, {.turn_stream = false, .mic_turn_stream = false});
    state->speaker_identity.set_current_speaker(diarization::CurrentSpeaker{"Unknown", 2});
    // Index 2 links the two: the identity says "Unknown" for speaker 2, the registry knows 2 as
    // Dana, and the stored row keeps the index but takes the name.
    state->speaker_registry.set(2, "Dana");
    loop->lanes().system_sliding.push_samples(tone(3.0, 0.1));
    script.generate = [](std::span<const float> samples) {
        if (samples.empty() || samples[1] == 0.0f) return std::vector<ScriptedSegment>{};
        return std::vector<ScriptedSegment>{seg({st(" Budget", 0.5, 0.9), st(" done.", 0.9, 1.4)})};
    };
    tx.reset();
    stop();
    EXPECT_EQ(rows(), std::vector<std::string>{"system|Dana|2|Budget done."});
}

}  // namespace loop_stop_test
}  // namespace qv::session
