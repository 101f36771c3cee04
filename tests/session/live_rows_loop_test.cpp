// A recording's loop with this build's own steps: speech on both lanes through a scripted
// recogniser (the real engine's filters on top), the real Silero detector and a real SQLite
// file fills the transcript, and each stored row reaches the page.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "session/audio_loop.h"
#include "session/session_fixture.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "support/test_paths.h"
#include "transcription/engine.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;

constexpr double kWordEveryS = 0.35;
constexpr double kSpeechS = 5.0;    // then 1 s of silence, four times
constexpr double kCycleS = 6.0;
constexpr float kSystemLevel = 0.1f;
constexpr float kMicLevel = 0.3f;   // tells the lanes apart in the recogniser

bool speaking(double t) { return t < 4 * kCycleS && std::fmod(t, kCycleS) < kSpeechS; }

struct LiveRowsLoopTest : ::testing::Test {
    test::TempDir dir{"live-rows-loop"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    ManualClock clock;
    test::ScriptedState script;
    std::unique_ptr<AppState> state;
    std::string sid = new_uuid_v4();
    AudioLoop* loop = nullptr;

    void SetUp() override {
        test::reset_lanes();
        SessionHooks hooks;
        hooks.clock = &clock;
        state = test::make_session_state(dir.path(), events, std::move(hooks));
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        diarization::oracle::begin_session(sid);
        state->vad.set(audio::Vad::create(test::silero_vad_path()));
        state->speaker_registry.set(0, "You");
        state->is_recording.set(true);
        state->mic_muted.set(false);
        // One word every 0.35 s of session time wherever the window is loud; six to a sentence.
        script.generate = [this](std::span<const float> samples) {
            float peak = 0.0f;
            for (float s : samples) peak = std::max(peak, std::abs(s));
            const bool mic = peak > (kSystemLevel + kMicLevel) / 2;
            const auto& lane = mic ? loop->lanes().mic_turn : loop->lanes().system_turn;
            const double offset = lane->buffer_start_s();
            const double seconds = static_cast<double>(samples.size()) / 16000.0;
            test::ScriptedSegment seg;
            for (long k = std::lround(std::ceil(offset / kWordEveryS)); k * kWordEveryS < offset + seconds - 0.2; ++k) {
                const double t = static_cast<double>(k) * kWordEveryS;
                if (!speaking(t)) continue;
                const bool ends = k % 6 == 5 || !speaking(t + kWordEveryS);
                std::string word = (k % 6 == 0 ? " W" : " w") + std::to_string(k) + (ends ? "." : "");
                const auto t0 = static_cast<std::int64_t>(std::lround((t - offset) * 100.0));
                seg.text += word;
                seg.tokens.push_back({.text = word, .t0 = t0, .t1 = t0 + 25});
            }
            seg.t0 = seg.tokens.empty() ? 0 : seg.tokens.front().t0;
            seg.t1 = seg.tokens.empty() ? 0 : seg.tokens.back().t1;
            return std::vector{seg};
        };
        state->transcription_engine.set(
            transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
    }
    void TearDown() override {
        diarization::oracle::end_session();
        test::reset_lanes();
    }

    static audio::SampleChunk chunk(double from, float level) {
        audio::SampleChunk c(1600);
        for (std::size_t i = 0; i < c.size(); ++i) {
            const double t = from + static_cast<double>(i) / 16000.0;
            const double v = speaking(t) ? level * std::sin(2.0 * std::numbers::pi * 220.0 * t) : 0.0;
            c[i] = static_cast<std::int16_t>(v * 32767.0);
        }
        return c;
    }
};

TEST_F(LiveRowsLoopTest, SpeechOnBothLanesFillsTheTranscript) {
    auto [tx, rx] = make_channel<AudioMessage>();
    AudioLoop running(*state, AudioLoopInputs{.session_id = sid, .session_start = clock.steady_now(), .audio = std::move(rx)});
    loop = &running;
    EXPECT_TRUE(logs.lines_starting("[audio-loop] not in this build").empty()) << "the speaker work is the loop's own";

    // 28 s in half-second turns: 20 s of speech on each lane, then silence. (The tail the lanes
    // still hold is the stop path's.)
    for (int half = 0; half < 56; ++half) {
        for (int c = 0; c < 5; ++c) {
            const double from = 0.5 * half + 0.1 * c;
            tx.send({AudioSource::System, chunk(from, kSystemLevel)});
            tx.send({AudioSource::Microphone, chunk(from, kMicLevel)});
        }
        clock.advance(500ms);
        running.turn();
    }

    // "speaker|index|lane|has tokens|has span metadata" per stored row.
    const auto rows = test::texts(
        state->db, fmt::format("SELECT speaker || '|' || speaker_index || '|' || audio_source || '|' || "
                               "(SELECT COUNT(*) > 0 FROM segment_tokens t WHERE t.segment_id = segments.id) || '|' || "
                               "(span_status IS NOT NULL) FROM segments WHERE session_id = '{}' ORDER BY start_time",
                               sid));
    std::size_t mic = 0, system = 0;
    for (const auto& r : rows) {
        if (r == "You|0|microphone|1|1")
            ++mic;
        else if (r == "(pending)|-1|system|1|1")
            ++system;
        else
            ADD_FAILURE() << r;
    }
    EXPECT_GE(mic, 2u);
    EXPECT_GE(system, 4u);
    // Each commit reaches the page once: a whole row, or a row the span commit split.
    const auto commits = test::int_of(
        state->db, fmt::format("SELECT COUNT(DISTINCT sequence_number) FROM segments WHERE session_id = '{}'", sid));
    EXPECT_EQ(static_cast<std::int64_t>(events.named("transcript:segment").size() + events.named("transcript:split").size()),
              commits);
}

}  // namespace
}  // namespace qv::session
