// The audio loop's own trace (QUORVANE_LOOP_TRACE): where a turn's time goes and when a decoded
// window's caption reached the page, one line per turn that decoded (or took long), so a slow
// meeting can be read from its log. Each stage is timed on the wall clock, in processor time of
// the whole process (a decode's time is mostly on whisper.cpp's own threads) and in processor
// time of the loop's thread (what the loop itself does).
//
//   [loop-trace] t=<session s> turn_ms=<wall> cpu_ms=<process> cpu_at=<process cpu s> msgs=<n>
//     in=<system s>/<mic s> pre=<stage> intake=<stage> decode=<stage> rows=<stage> commit=<stage>
//     | sys <lane> | mic <lane>
//   [loop-trace] gap-rescue audio=<start>-<end> cpu_at=<process cpu s> decode=<stage>
//   cpu_at: the process's processor time when the turn or rescue began. Turns and the gap
//          rescue's worker run at once and each counts the whole process, so processor time
//          spent in either is the union of their [cpu_at, cpu_at + cpu] spans, not their sum.
//   stage: <wall ms>/<process cpu ms>/<loop-thread cpu ms>
//   lane:  win=<start>-<end> lag=<s> age=<s> gate=<stage> whisper=<stage> align=<stage> shown=+<s> tokens=<n>
//          (or "-" when it did not decode; "reused" when an unchanged full ring was offered again)
//   lag:   the lane's lag when it decoded (turn_stream.h: behind the clock in audio not dealt with)
//   age:   seconds from the window's last sample on the lane's timeline to the decode's start,
//          the newest audio's wait for its decode (capture's start-up, queue and the turn before)
//   shown: seconds from the window's last sample to its provisional caption
//
// Thread rule: the audio loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::session {

// One reading of the three clocks.
struct CostMark {
    std::chrono::steady_clock::time_point wall;
    double process_cpu_s = 0.0;
    double thread_cpu_s = 0.0;
    static CostMark now();
};

// What a stage cost, summed over its runs in the turn.
struct StageCost {
    double wall_ms = 0.0;
    double cpu_ms = 0.0;
    double own_cpu_ms = 0.0;
    void add(const CostMark& from, const CostMark& to);
    std::string text() const;
};

// Times a stage from construction to destruction into `into`; nothing when `into` is null.
class StageTimer {
public:
    explicit StageTimer(StageCost* into) : into_(into) {
        if (into_) from_ = CostMark::now();
    }
    ~StageTimer() {
        if (into_) into_->add(from_, CostMark::now());
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    StageCost* into_;
    CostMark from_;
};

struct LaneDecodeTrace {
    bool decoded = false;
    bool reused = false;
    double window_start = 0.0;
    double window_end = 0.0;
    double lag_s = 0.0;
    std::chrono::steady_clock::time_point began;
    std::optional<std::chrono::steady_clock::time_point> shown;
    StageCost gate;
    StageCost whisper;
    StageCost align;
    std::size_t tokens = 0;
};

struct TurnTrace {
    std::uint64_t messages = 0;
    double system_in_s = 0.0;
    double mic_in_s = 0.0;
    StageCost pre;      // diarization results, the aggregator's intake, the speaker jobs
    StageCost intake;   // audio intake and the lanes' lag rules
    StageCost decode;   // the decode step, both lanes
    StageCost rows;     // row forming with its speaker identity work
    StageCost commit;   // the commit step, the gap repair's turn and the projection within it
    LaneDecodeTrace system;
    LaneDecodeTrace mic;
};

// The turn's line; `session_start` places the times on the session clock. Turns that decoded
// nothing are logged only when they took at least `slow_ms`.
inline constexpr double kTraceSlowTurnMs = 200.0;
std::optional<std::string> loop_trace_line(const TurnTrace& turn, const CostMark& began, const CostMark& ended,
                                           std::chrono::steady_clock::time_point session_start);

}  // namespace qv::session
