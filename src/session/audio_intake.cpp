#include "session/audio_intake.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/sample_math.h"
#include "core/clock.h"
#include "core/log.h"
#include "llm/hardware.h"
#include "llm/llm_priority.h"
#include "session/app_state.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;
namespace prio = llm::llm_priority;

// Below this a lane is taken as silent: the system-audio flag stays off and a microphone that never rises
// above it over a stats period is reported as too quiet. The stats line comes every 5 s, not per chunk.
constexpr float kSpeechRms = 0.01f;
constexpr auto kMicStatsEvery = 5s;

// Appends to the lane's turn stream when it has one, else to its sliding window; returns the
// lane's end of audio afterwards.
double intake_append(std::optional<transcription::TurnStream>& turn, transcription::SlidingWhisperStream& sliding,
                     std::span<const float> samples) {
    if (turn) {
        turn->push_samples(samples);
        return turn->stream_end_s();
    }
    sliding.push_samples(samples);
    return sliding.buffer_end_s();
}

// System audio to its lane and the diarization thread (the session's writer kept it on disk).
void intake_system(AppState& state, LiveLanes& lanes, IntakeState& intake, std::span<const std::int16_t> pcm) {
    std::vector<float> samples = audio::pcm16_to_float(pcm);
    intake.system_audio_active = static_cast<float>(audio::rms(samples)) > kSpeechRms;
    (void)intake_append(lanes.system_turn, lanes.system_sliding, samples);
    // A diarization thread that is gone simply drops what it is sent.
    state.diarization_audio_tx.with([&](Sender<std::vector<float>>& tx) {
        if (tx) (void)tx.send(std::move(samples));
    });
}

// Microphone audio at the lane time the writer gave it: after a stretch the microphone did not
// hear (muted), its lane goes on at the time the words were spoken.
void intake_place_microphone(LiveLanes& lanes, double at_s) {
    if (!(at_s >= 0.0)) return;
    if (lanes.mic_turn) {
        const double end = lanes.mic_turn->stream_end_s();
        if (!(at_s > end + kLanePlaceSlackS)) return;
        if (const double left = lanes.mic_turn->advance_to(at_s); left > 0.0)
            qv::log("[mic-turn] microphone back at {:.2f}s after {:.2f}s unheard; {:.2f}s not decoded before it left to "
                    "the decode after the meeting",
                    at_s, at_s - end, left);
        return;
    }
    if (at_s > lanes.mic_sliding.buffer_end_s() + kLanePlaceSlackS) lanes.mic_sliding.advance_to(at_s);
}

void intake_microphone(LiveLanes& lanes, IntakeState& intake, const AudioMessage& message) {
    std::vector<float> samples = audio::pcm16_to_float(message.samples);
    ++intake.mic_chunks;
    intake.mic_max_rms = std::max(intake.mic_max_rms, static_cast<float>(audio::rms(samples)));
    const auto now = lanes.clock->steady_now();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - intake.mic_stats_since) >= kMicStatsEvery) {
        // How far whisper got on the lane: a microphone on its turn stream never feeds the
        // sliding window, whose end would read 0 for the whole meeting.
        const double whisper_t = lanes.mic_turn ? lanes.mic_turn->caught_up_s() : lanes.mic_sliding.buffer_end_s();
        qv::log("[mic-audio] chunks={} max_rms={:.4f} muted=false whisper_t={:.2f}s", intake.mic_chunks,
                intake.mic_max_rms, whisper_t);
        if (intake.mic_chunks == 0 || intake.mic_max_rms < kSpeechRms)
            qv::log("[mic-audio] mic input is active but below speech level; check input device/permission/gain");
        intake.mic_chunks = 0;
        intake.mic_max_rms = 0.0f;
        intake.mic_stats_since = now;
    }
    intake_place_microphone(lanes, message.at_s);
    (void)intake_append(lanes.mic_turn, lanes.mic_sliding, samples);
}

}  // namespace

LiveLanes::LiveLanes(const Clock& c)
    : mic_sliding(kLaneSampleRate, 6.0, 2.0), system_sliding(kLaneSampleRate, 6.0, 2.0), clock(&c) {}

std::uint64_t turn_budget(const LiveLanes& lanes) {
    if (!lanes.system_turn || !lanes.system_turn->catch_up()) return kTurnBudget;
    const auto& turn = *lanes.system_turn;
    const double behind = std::max(turn.wall_clock_s() - turn.caught_up_s(), 0.0);
    return behind >= transcription::TurnStream::kCatchUpLagS ? kCatchUpTurnBudget : kTurnBudget;
}

IntakeResult take_audio(AppState& state, AudioReceiver& audio, LiveLanes& lanes, IntakeState& intake) {
    const std::uint64_t budget = turn_budget(lanes);
    const double budget_s = static_cast<double>(budget) * kBudgetChunkS;
    IntakeResult result;
    for (;;) {
        auto message = audio.try_recv();
        if (!message) {
            result.disconnected = message.error() == RecvError::Disconnected;
            return result;
        }
        if (result.taken < std::numeric_limits<std::uint64_t>::max()) ++result.taken;
        const double seconds = static_cast<double>(message->samples.size()) / static_cast<double>(kLaneSampleRate);
        if (message->source == AudioSource::System) {
            result.system_s += seconds;
            intake_system(state, lanes, intake, message->samples);
        } else {
            result.mic_s += seconds;
            intake_microphone(lanes, intake, *message);
        }

        // A little under the budget counts as reached: sums of 0.1 s fall short of 9.6 s.
        if (std::max(result.system_s, result.mic_s) >= budget_s - 1e-6) {
            const auto yields = AUDIO_DRAIN_YIELD_COUNT.fetch_add(1) + 1;
            if (yields <= 3 || yields % 20 == 0)
                qv::log("[audio-loop] yielded after {} queued audio message(s) so transcript work can run",
                        result.taken);
            return result;
        }
    }
}

void take_message_on_stop(AppState& state, LiveLanes& lanes, IntakeState& intake, const AudioMessage& message) {
    if (message.source == AudioSource::System) {
        intake_system(state, lanes, intake, message.samples);
        return;
    }
    intake_place_microphone(lanes, message.at_s);
    (void)intake_append(lanes.mic_turn, lanes.mic_sliding, audio::pcm16_to_float(message.samples));
}

bool machine_partitioned() {
    bool partitioned = true;
    if (llm::HardwareProfile::whisper_use_gpu()) {
        const auto hw = llm::HardwareProfile::detect();
        partitioned = hw.perf_cores >= 8 && hw.total_ram_gb > 15;
    }
    qv::log("[transcription-lag] tier partitioned={} — lag-yield fires at {} (partitioned→MEDIUM backstop, else SOFT)",
            partitioned, partitioned ? "MEDIUM" : "SOFT");
    return partitioned;
}

bool govern_lag(transcription::TurnStream& system, double session_time_s, bool partitioned, double paused_s) {
    system.observe_wall_clock(session_time_s);
    const double lag = system.lag_s();
    const std::uint64_t now = prio::now_ms();

    if (lag >= kLagCriticalS) prio::TRANSCRIPTION_CRITICAL_UNTIL_MS.store(now + kLagHoldMs, std::memory_order_release);
    const bool notes_busy = prio::ACTIVE_NOTES_REQUESTS.load(std::memory_order_acquire) != 0 ||
                            prio::LLM_GENERATION_UNTIL_MS.load(std::memory_order_acquire) > now;
    if (lag >= kLagMediumS && !notes_busy) {
        prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.store(now + kLagHoldMs, std::memory_order_release);
        prio::cancel_active_llm_http("transcription_pressure");
    } else if (lag >= kLagSoftS && !partitioned) {
        prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.store(now + kLagHoldMs, std::memory_order_release);
    }

    if (lag >= kLagSoftS) {
        const auto logged = LAG_LOG_COUNT.fetch_add(1) + 1;
        if (logged < 6 || logged % 20 == 0) {
            const char* tier = lag >= kLagMediumS ? "yield(hard)" : partitioned ? "observe-only" : "yield(soft)";
            qv::log("[transcription-lag] committed transcript is {:.1f}s behind live (soft={} medium={} hard={}, "
                    "tier={})",
                    lag, kLagSoftS, kLagMediumS, kLagHardS, tier);
            qv::log("[lag-probe] committed-lag lag_seconds={:.1f}", lag);
        }
    }

    // The lag as measured, once a second of session time, for whoever debugs a slow meeting.
    if (debug_enabled()) {
        static std::atomic<std::int64_t> last_second{-1};
        const auto second = static_cast<std::int64_t>(session_time_s);
        if (last_second.exchange(second) != second)
            qv::log("[lag-probe] system lane lag_seconds={:.1f} undecoded_seconds={:.1f}", lag, system.undecoded_s());
    }

    if (system.undecoded_s() - paused_s >= kLagHardS && system.fast_forward(kFastForwardKeepS)) {
        qv::log("[transcription-lag] HARD lag — fast-forwarded decode horizon to t={:.1f}s, lag now {:.1f}s "
                "(un-decoded backlog skipped; audio preserved on disk for post-stop ensemble)",
                system.buffer_start_s(), system.undecoded_s());
        return true;
    }
    return false;
}

bool bound_mic_backlog(transcription::TurnStream& mic, double paused_s) {
    if (mic.undecoded_s() - paused_s < kLagHardS) return false;
    const double from = mic.caught_up_s();
    if (!mic.fast_forward(static_cast<double>(mic.capacity_samples()) / kLaneSampleRate)) return false;
    qv::log("[mic-turn] HARD lag — fast-forwarded decode horizon to t={:.1f}s, {:.1f}s of microphone audio skipped "
            "(kept on disk for the decode after the meeting)",
            mic.buffer_start_s(), std::max(mic.buffer_start_s() - from, 0.0));
    return true;
}

}  // namespace qv::session
