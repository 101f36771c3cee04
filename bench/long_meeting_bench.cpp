// A two-hour meeting with both lanes on, through the real audio loop, on a machine whose speech
// decoding is slower than real time: every decode costs what one 30 s window of a
// large-v3-turbo-shaped model costs on two cores (16.5 s), whatever the window holds. Time is
// the loop's own hand-driven clock, so two hours of meeting take a minute or so on an idle
// machine; audio arrives on both lanes at its real pace, 100 ms a chunk as the capture helpers
// send it, system audio goes to its disk buffer and rows to a database as in the program.
//
// Live captions fall behind and both lanes skip ahead at 30 s of undecoded audio. Every ten
// minutes of the meeting: the resident memory, the two lanes' rings and the audio channel's
// backlog (the largest since the last line, sampled between turns), the microphone audio skipped
// and the system lane's skips so far; the largest values are the counters, with how much of the
// microphone's audio a live decode covered.
// Arg: 0 when the microphone hears speech throughout, else the length in seconds of its
// alternating speech and quiet stretches (the system lane always hears speech).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/memory_usage.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "scripted_speech.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "transcription/engine.h"

namespace {

using namespace std::chrono_literals;
using qv::session::AudioMessage;
using qv::session::AudioSource;

constexpr double kMeetingS = 2.0 * 3600.0;
constexpr double kChunkS = 0.1;
constexpr std::size_t kChunkSamples = 1600;
constexpr auto kDecodeCost = 16500ms;
constexpr double kReportEveryS = 600.0;
// The two lanes' speech differs in level, so the recogniser can tell whose window it decodes.
constexpr float kSystemLevel = 0.1f;
constexpr float kMicLevel = 0.05f;

double ring_s(const qv::transcription::TurnStream& t) { return static_cast<double>(t.buffer().size()) / 16000.0; }

// The lanes' skip-ahead lines since the last call: system skips, microphone seconds skipped.
void count_skips(qv::test::LogCapture& logs, std::size_t& system_skips, double& mic_skipped_s) {
    for (const auto& line : logs.lines()) {
        double from = 0, skipped = 0;
        if (line.starts_with("[transcription-lag] HARD lag")) ++system_skips;
        else if (std::sscanf(line.c_str(), "[mic-turn] HARD lag — fast-forwarded decode horizon to t=%lfs, %lfs",
                             &from, &skipped) == 2)
            mic_skipped_s += skipped;
    }
    logs.clear();
}

// One lane's audio from `at` s, as the capture sends it: a 220 Hz tone for speech, zeros for quiet.
qv::audio::SampleChunk lane_chunk(double at, float level, double speech_period_s) {
    qv::audio::SampleChunk chunk(kChunkSamples);
    const bool speech = speech_period_s == 0.0 || static_cast<long>(at / speech_period_s) % 2 == 0;
    if (!speech) return chunk;
    for (std::size_t i = 0; i < kChunkSamples; ++i) {
        const double t = at + static_cast<double>(i) / 16000.0;
        chunk[i] = static_cast<std::int16_t>(32767.0 * level * std::sin(2.0 * M_PI * 220.0 * t));
    }
    return chunk;
}

void BM_TwoHourMeetingOnASlowDecoder(benchmark::State& bench) {
    qv::set_log_to_stderr(false);
    const double mic_period_s = static_cast<double>(bench.range(0));
    double most_mic_s = 0, most_system_s = 0, most_backlog_s = 0, first_rss = 0, most_rss = 0, end_rss = 0;
    double mic_skipped_s = 0, mic_decoded_s = 0;
    std::size_t decodes = 0, system_skips = 0, rows = 0;
    for (auto _ : bench) {
        qv::test::TempDir dir("bench-long-meeting");
        qv::ManualClock clock;
        qv::session::SessionHooks hooks;
        hooks.clock = &clock;
        auto db = qv::db::Database::open(dir.path());
        if (!db) return bench.SkipWithError("database did not open");
        auto state = std::make_unique<qv::session::AppState>(
            qv::session::AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path(), .hooks = hooks});
        const std::string id = qv::new_uuid_v4();
        if (!qv::db::create_session(state->db, id, std::nullopt)) return bench.SkipWithError("no session row");
        if (!state->audio_buffer_manager.with([&](auto& b) { return b.start_session(id); }))
            return bench.SkipWithError("the disk buffer did not start");
        qv::diarization::oracle::begin_session(id);
        state->is_recording.set(true);

        auto [tx, rx] = qv::make_channel<AudioMessage>();
        qv::session::AudioLoop loop(*state, {.session_id = id, .session_start = clock.steady_now(), .audio = std::move(rx)});
        auto& lanes = loop.lanes();
        if (!lanes.system_turn || !lanes.mic_turn) return bench.SkipWithError("a lane has no turn stream");

        // Words wherever the window is loud, timed on its lane's timeline as a real model would.
        // How much of the microphone's audio a live decode ever covered.
        double mic_decoded_until = 0;
        mic_decoded_s = 0;
        qv::test::ScriptedState script;
        script.generate = [&](std::span<const float> samples) {
            clock.advance(kDecodeCost);
            const float peak = std::abs(*std::max_element(samples.begin(), samples.end(),
                                                          [](float a, float b) { return std::abs(a) < std::abs(b); }));
            const bool system = peak > 0.5f * (kSystemLevel + kMicLevel);
            const auto& lane = system ? *lanes.system_turn : *lanes.mic_turn;
            if (!system) {
                const double end = lane.buffer_start_s() + static_cast<double>(samples.size()) / 16000.0;
                mic_decoded_s += std::max(end - std::max(lane.buffer_start_s(), mic_decoded_until), 0.0);
                mic_decoded_until = std::max(mic_decoded_until, end);
            }
            return std::vector{qv::bench::heard_words(lane.buffer_start_s(), samples, 8)};
        };
        state->transcription_engine.set(
            qv::transcription::TranscriptionEngine(std::make_unique<qv::test::ScriptedContext>(script)));

        qv::test::LogCapture logs(true);
        fmt::print("\nmicrophone speech {}: meeting min | RSS MB | mic ring s | system ring s | channel backlog s "
                   "| mic skipped s | system skips | decodes\n",
                   mic_period_s == 0 ? std::string("throughout") : fmt::format("in {} s stretches", mic_period_s));
        const auto started = clock.steady_now();
        const auto total = static_cast<std::uint64_t>(std::llround(kMeetingS / kChunkS));
        std::uint64_t sent = 0;
        double next_report = 0;
        first_rss = qv::get_rss_mb();
        most_mic_s = most_system_s = most_backlog_s = most_rss = mic_skipped_s = 0;
        system_skips = 0;
        double mic_s = 0, system_s = 0, backlog_max_s = 0;   // the largest since the last line
        for (;;) {
            const double now_s = std::chrono::duration<double>(clock.steady_now() - started).count();
            for (const auto due = std::min(total, static_cast<std::uint64_t>(now_s / kChunkS)); sent < due; ++sent) {
                const double at = static_cast<double>(sent) * kChunkS;
                tx.send({AudioSource::System, lane_chunk(at, kSystemLevel, 0.0)});
                tx.send({AudioSource::Microphone, lane_chunk(at, kMicLevel, mic_period_s)});
            }
            const double backlog_s =
                static_cast<double>(2 * sent - state->capture_counters->chunks_received.load()) * kChunkS / 2.0;
            mic_s = std::max(mic_s, ring_s(*lanes.mic_turn));
            system_s = std::max(system_s, ring_s(*lanes.system_turn));
            backlog_max_s = std::max(backlog_max_s, backlog_s);
            if (now_s >= next_report || (sent == total && backlog_s == 0)) {
                const double rss = qv::get_rss_mb();
                most_rss = std::max(most_rss, rss);
                fmt::print("{:>5.0f} | {:>6.0f} | {:>10.1f} | {:>13.1f} | {:>17.1f} | {:>13.0f} | {:>12} | {}\n",
                           now_s / 60.0, rss, mic_s, system_s, backlog_max_s, mic_skipped_s, system_skips,
                           script.calls.size());
                most_mic_s = std::max(most_mic_s, mic_s);
                most_system_s = std::max(most_system_s, system_s);
                most_backlog_s = std::max(most_backlog_s, backlog_max_s);
                mic_s = system_s = backlog_max_s = 0;
                next_report += kReportEveryS;
            }
            if (sent == total && backlog_s == 0) break;
            const auto turn = loop.turn();
            count_skips(logs, system_skips, mic_skipped_s);
            if (turn == qv::session::AudioLoop::Turn::Idle) clock.advance(50ms);
        }
        if (auto stored = qv::db::get_segments(state->db, id)) rows = stored->size();
        end_rss = qv::get_rss_mb();
        decodes = script.calls.size();
        state->is_recording.set(false);
        qv::diarization::oracle::end_session();
    }
    qv::set_log_to_stderr(true);
    bench.counters["mic_ring_max_s"] = most_mic_s;
    bench.counters["system_ring_max_s"] = most_system_s;
    bench.counters["channel_backlog_max_s"] = most_backlog_s;
    bench.counters["rss_start_mb"] = first_rss;
    bench.counters["rss_max_mb"] = std::max(most_rss, end_rss);
    bench.counters["decodes"] = static_cast<double>(decodes);
    bench.counters["mic_skipped_s"] = mic_skipped_s;
    bench.counters["mic_decoded_live_s"] = mic_decoded_s;
    bench.counters["system_skips"] = static_cast<double>(system_skips);
    bench.counters["rows_stored"] = static_cast<double>(rows);
}
BENCHMARK(BM_TwoHourMeetingOnASlowDecoder)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
