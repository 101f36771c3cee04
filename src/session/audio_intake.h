// Steps 6 and 7 of an audio-loop turn: taking queued capture chunks into the lanes' live
// decoders, and holding model work back while the committed transcript lags live audio.
//
// Intake: at most a budget of audio per lane and turn, the rest stays queued for the next turn:
// 9.6 s (96 of the system helper's 100 ms reads), 76.8 s (768) while the system turn stream is
// 12 s or more behind with catch-up on. Counted in messages, the budget went mostly to the
// microphone, whose capture reads 20 ms at a time: on a slow machine the system lane's audio
// then waited in the queue, where its skip rules cannot see it, and its lag grew. System audio goes
// to its decoder and to the "diarization" thread, microphone audio to its decoder at the lane
// time the session's writer gave it. The writer (audio_writer.h) kept both on disk as they were
// captured and dropped what the microphone heard while muted; it counts the capture watchdog's
// chunks.
//
// Lag (system turn stream only), by how far the lane trails live audio in audio it has not dealt
// with yet (TurnStream::lag_s: committed, judged silent and decoded audio are caught up, so a
// pause is not lag):
//    6 s  background and live model requests held back for 8 s (not on a partitioned machine)
//   12 s  the running model request cancelled, unless a notes request or a protected
//         generation runs (the page hears of the lag from the writer, by the audio waiting)
//   22 s  transcription critical for 8 s: notes requests held back
//   30 s  of audio not yet decoded: the decoder skips ahead, keeping the last 3 s
// The deadlines expire by themselves; sustained lag renews them every turn.
//
// The microphone turn stream takes only the skip-ahead, at the same 30 s, but keeps the newest
// 20 s (its ring's capacity, what one decode covers); what it skips is decoded after the meeting
// from the disk. Without the skip its ring grows, on a machine that decodes slower than real
// time, by whatever arrives during a turn's decodes beyond the 20 s a decode takes, and its
// captions fall further behind all meeting.
//
// Thread rule: the audio loop's thread only; the counters below are process-wide.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "session/capture_thread.h"
#include "transcription/sliding_stream.h"
#include "transcription/turn_stream.h"

namespace qv {
class Clock;
}  // namespace qv

namespace qv::session {

struct AppState;

inline constexpr std::uint64_t kLaneSampleRate = 16000;
inline constexpr std::uint64_t kTurnBudget = 96;
inline constexpr std::uint64_t kCatchUpTurnBudget = 768;
// The audio one budget message stands for: a system read.
inline constexpr double kBudgetChunkS = 0.1;
inline constexpr double kLagSoftS = 6.0;
inline constexpr double kLagMediumS = 12.0;
inline constexpr double kLagCriticalS = 22.0;
inline constexpr double kLagHardS = 30.0;
inline constexpr std::uint64_t kLagHoldMs = 8000;
inline constexpr double kFastForwardKeepS = 3.0;
// A microphone chunk that the writer placed later than the lane's end by more than this starts
// after a stretch the lane did not hear.
inline constexpr double kLanePlaceSlackS = 1e-3;

// Throttles of the high-rate lines.
inline std::atomic<std::uint32_t> CH_COUNT{0};
inline std::atomic<std::uint64_t> AUDIO_DRAIN_YIELD_COUNT{0};
inline std::atomic<std::uint64_t> LAG_LOG_COUNT{0};

// The live decoders of the two lanes. Both sliding streams always exist; a lane with a turn
// stream uses that instead.
struct LiveLanes {
    explicit LiveLanes(const Clock& clock);
    transcription::SlidingWhisperStream mic_sliding;
    transcription::SlidingWhisperStream system_sliding;
    std::optional<transcription::TurnStream> system_turn;
    std::optional<transcription::TurnStream> mic_turn;
    const Clock* clock;
};

struct IntakeState {
    // The microphone statistics line, every 5 s of microphone audio.
    std::uint64_t mic_chunks = 0;
    float mic_max_rms = 0.0f;
    std::chrono::steady_clock::time_point mic_stats_since;
    // Whether the last system chunk was louder than silence.
    bool system_audio_active = false;
};

struct IntakeResult {
    std::uint64_t taken = 0;
    // Seconds of audio taken per lane.
    double system_s = 0.0;
    double mic_s = 0.0;
    bool disconnected = false;   // the audio channel closed; the loop goes to its stop path
};

// The turn's budget in system reads; each lane may take that many times kBudgetChunkS of audio.
std::uint64_t turn_budget(const LiveLanes& lanes);

IntakeResult take_audio(AppState& state, AudioReceiver& audio, LiveLanes& lanes, IntakeState& intake);
// One message taken while the loop drains at its stop: into the lanes and the diarization thread
// as above, without the statistics and lines.
void take_message_on_stop(AppState& state, LiveLanes& lanes, IntakeState& intake, const AudioMessage& message);

// Whisper shares the machine with the model server unless it runs off the GPU, or the machine
// has at least 8 performance cores and more than 15 GB; a partitioned machine yields only
// from 12 s of lag.
bool machine_partitioned();

// True when it skipped the lane ahead.
// `paused_s`: audio the lane kept while the recording was paused and has not dealt with yet,
// which is no backlog to skip; `session_time_s` leaves it out too.
bool govern_lag(transcription::TurnStream& system, double session_time_s, bool partitioned, double paused_s = 0.0);
// The microphone's hard skip-ahead to its newest ring's worth; true when it skipped.
bool bound_mic_backlog(transcription::TurnStream& mic, double paused_s = 0.0);

}  // namespace qv::session
