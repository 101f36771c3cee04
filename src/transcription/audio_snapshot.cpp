#include "transcription/audio_snapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "core/log.h"
#include "core/number.h"
#include "core/text.h"

namespace qv::transcription {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// Five unchanged scans 40 ms apart (200 ms) count as the writer done: fewer can read a chunk still
// landing, more delay every snapshot. Past the give-up the folder is read as it is, best effort.
constexpr auto kStablePoll = 40ms;
// A dozen settle times: longer holds every snapshot behind a writer that keeps writing, shorter
// gives up on a slow disk still landing its last chunk.
constexpr auto kStableGiveUp = 2500ms;
constexpr int kStableRuns = 5;
// Chunk files hold 32-bit floats at 16 kHz.
constexpr double kSnapshotBytesPerSecond = 4.0 * 16000.0;

bool snapshot_same(const SessionDirStability& a, const SessionDirStability& b) {
    return a.pcm_count == b.pcm_count && a.total_bytes == b.total_bytes && a.max_seq == b.max_seq;
}

Result<SessionDirStability> snapshot_scan(const fs::path& dir) {
    SessionDirStability s;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return failf("read dir {}: {}", dir.string(), ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::string ext = p.extension().string();
        // A lane file grows as a folder of chunk files does: both count as the folder's audio.
        if ((ext != ".pcm" && ext != ".lane") || !is_valid_utf8(ext)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return failf("stat {}: {}", p.string(), std::strerror(errno));
        auto size = static_cast<std::uint64_t>(st.st_size);
        s.total_bytes = size > std::numeric_limits<std::uint64_t>::max() - s.total_bytes
                            ? std::numeric_limits<std::uint64_t>::max()
                            : s.total_bytes + size;
        ++s.pcm_count;
        std::string stem = p.stem().string();
        if (is_valid_utf8(stem))
            if (auto n = parse_unsigned<std::uint32_t>(stem); n && *n > s.max_seq) s.max_seq = *n;
    }
    if (ec) return failf("read dir {}: {}", dir.string(), ec.message());
    return s;
}

}  // namespace

void PollTiming::pause(std::chrono::milliseconds d) const {
    if (sleep) sleep(d);
    else std::this_thread::sleep_for(d);
}

Result<SessionDirStability> wait_for_stable_session_dir(const fs::path& dir, const PollTiming& timing) {
    const auto start = timing.clock->steady_now();
    SessionDirStability reference;
    int run = 0;
    for (;;) {
        auto scan = snapshot_scan(dir);
        if (!scan) return std::unexpected(std::move(scan.error()));
        if (run > 0 && snapshot_same(*scan, reference)) {
            if (run >= kStableRuns) {
                reference.elapsed = timing.clock->steady_now() - start;
                reference.timed_out = false;
                return reference;
            }
            ++run;
        } else {
            reference = *scan;
            run = 1;
        }
        auto elapsed = timing.clock->steady_now() - start;
        if (elapsed >= kStableGiveUp) {
            scan->elapsed = elapsed;
            scan->timed_out = true;
            return *scan;
        }
        timing.pause(kStablePoll);
    }
}

void log_snapshot_stability(std::string_view label, const SessionDirStability& s) {
    double audio = static_cast<double>(s.total_bytes) / kSnapshotBytesPerSecond;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.elapsed).count();
    if (!s.timed_out)
        log("[buffer] {}: live dir stable after {}ms pcm_count={} max_seq={} audio={:.2f}s", label, ms, s.pcm_count,
            s.max_seq, audio);
    else
        log("[buffer] {}: live dir still changing after {}ms; reading best-effort pcm_count={} max_seq={} "
            "audio={:.2f}s",
            label, ms, s.pcm_count, s.max_seq, audio);
}

}  // namespace qv::transcription
