#include "repass/final_repass_barrier.h"

#include <cmath>
#include <limits>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "db/segments.h"

namespace qv::repass {

namespace {
// The last row usually ends before the audio does (a silent tail has no row), so rows reaching
// within this of the end count as caught up; smaller waits out the cap on every quiet ending.
constexpr double kHorizonToleranceSecs = 8.0;
// One short read of the rows per poll; finer polling only starts the re-pass a moment sooner.
constexpr auto kPoll = std::chrono::milliseconds(500);
// Without the loop's word the rows are only polled; past the cap the re-pass goes on with what is
// stored and its own decode fills the rest.
constexpr auto kCap = std::chrono::seconds(30);
// The loop's last decodes take a few windows' time; a slow machine's may take minutes.
constexpr auto kLiveLoopCap = std::chrono::seconds(300);
// Half the log's 0.1 s precision: a smaller move would print the same waiting line again.
constexpr double kHorizonMoveSecs = 0.05;
}  // namespace

Result<std::vector<db::TranscriptSegment>> wait_for_transcript_horizon(db::Database& db, std::string_view session_id,
                                                                       double audio_secs, HorizonTiming timing) {
    const Clock& clock = timing.clock ? *timing.clock : SystemClock::instance();
    const auto start = clock.steady_now();
    auto waited_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
    };
    std::optional<std::size_t> last_count;
    double last_horizon = -std::numeric_limits<double>::infinity();
    for (;;) {
        auto rows = db::get_segments(db, session_id);
        if (!rows) return std::unexpected(rows.error());
        double horizon = 0.0;
        for (const auto& row : *rows)
            if (std::isfinite(row.end_time_seconds)) horizon = std::max(horizon, row.end_time_seconds);

        const bool ready = timing.live_rows_stored ? timing.live_rows_stored()
                                                   : horizon + kHorizonToleranceSecs >= audio_secs;
        if (ready) {
            if (waited_ms() >= kPoll.count())
                qv::log("[final-repass] transcript horizon ready after {}ms: rows={} max_end={:.1f}s audio={:.1f}s",
                        waited_ms(), rows->size(), horizon, audio_secs);
            return rows;
        }
        if (timing.stop.stop_requested()) return rows;
        const auto cap = timing.live_rows_stored ? kLiveLoopCap : kCap;
        if (waited_ms() >= std::chrono::duration_cast<std::chrono::milliseconds>(cap).count()) {
            qv::log("[final-repass] transcript horizon wait timed out after {}ms: rows={} max_end={:.1f}s "
                    "audio={:.1f}s tolerance={:.1f}s",
                    waited_ms(), rows->size(), horizon, audio_secs, kHorizonToleranceSecs);
            return rows;
        }
        if (last_count != rows->size() || std::abs(horizon - last_horizon) > kHorizonMoveSecs) {
            qv::log("[final-repass] waiting for transcript horizon: rows={} max_end={:.1f}s audio={:.1f}s",
                    rows->size(), horizon, audio_secs);
            last_count = rows->size();
            last_horizon = horizon;
        }
        if (timing.sleep) timing.sleep(kPoll);
        else std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace qv::repass
