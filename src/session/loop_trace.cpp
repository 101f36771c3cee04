/*
 * Turns pairs of clock readings from one audio-loop turn into a single line of text. Stages add
 * the differences between readings to running sums, and the line function formats those sums with
 * both lanes' details. It keeps no state and writes no log itself; the caller gets the text, or
 * nothing for a quick turn without a decode.
 */
#include "session/loop_trace.h"

#include <fmt/format.h>

#include "core/cpu.h"

namespace qv::session {
namespace {

double trace_ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double trace_s(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point zero) {
    return std::chrono::duration<double>(t - zero).count();
}

std::string trace_lane(const LaneDecodeTrace& lane, std::chrono::steady_clock::time_point zero) {
    if (!lane.decoded) return "-";
    // Age puts the decode's start on the session clock first: begun 12.5 s in, a window ending at
    // 12.0 gives age=0.50.
    std::string out = fmt::format("win={:.2f}-{:.2f} lag={:.2f} age={:.2f}", lane.window_start, lane.window_end,
                                  lane.lag_s, trace_s(lane.began, zero) - lane.window_end);
    // A reused lane ends here, without stage costs, caption time or token count.
    if (lane.reused) return out + " reused";
    out += fmt::format(" gate={} whisper={} align={}", lane.gate.text(), lane.whisper.text(), lane.align.text());
    if (lane.shown) out += fmt::format(" shown=+{:.2f}", trace_s(*lane.shown, zero) - lane.window_end);
    return out + fmt::format(" tokens={}", lane.tokens);
}

}  // namespace

CostMark CostMark::now() {
    return {std::chrono::steady_clock::now(), process_cpu_seconds(), thread_cpu_seconds()};
}

void StageCost::add(const CostMark& from, const CostMark& to) {
    wall_ms += trace_ms(to.wall - from.wall);
    // Counts every thread of the process, so it can exceed the wall time.
    cpu_ms += (to.process_cpu_s - from.process_cpu_s) * 1000.0;
    // Only meaningful when both marks were taken on the same thread.
    own_cpu_ms += (to.thread_cpu_s - from.thread_cpu_s) * 1000.0;
}

std::string StageCost::text() const { return fmt::format("{:.0f}/{:.0f}/{:.0f}", wall_ms, cpu_ms, own_cpu_ms); }

std::optional<std::string> loop_trace_line(const TurnTrace& turn, const CostMark& began, const CostMark& ended,
                                           std::chrono::steady_clock::time_point session_start) {
    const double wall_ms = trace_ms(ended.wall - began.wall);
    // Compared before rounding: without a decode, 199.6 ms gives no line, 200 ms does.
    if (!turn.system.decoded && !turn.mic.decoded && wall_ms < kTraceSlowTurnMs) return std::nullopt;
    return fmt::format(
        "[loop-trace] t={:.2f} turn_ms={:.0f} cpu_ms={:.0f} cpu_at={:.3f} msgs={} in={:.2f}/{:.2f} pre={} intake={} "
        "decode={} rows={} commit={} | sys {} | mic {}",
        trace_s(began.wall, session_start), wall_ms, (ended.process_cpu_s - began.process_cpu_s) * 1000.0,
        began.process_cpu_s, turn.messages, turn.system_in_s, turn.mic_in_s, turn.pre.text(), turn.intake.text(), turn.decode.text(),
        turn.rows.text(), turn.commit.text(), trace_lane(turn.system, session_start),
        trace_lane(turn.mic, session_start));
}

}  // namespace qv::session
