#include "transcription/audio_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/env.h"
#include "core/fd_io.h"
#include "core/fs.h"
#include "core/le_array.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/number.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "transcription/audio_range.h"

namespace qv::transcription {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBufferDirName = "audio_buffer";
constexpr std::string_view kBufferArchiveName = "_archive";
constexpr std::string_view kBufferCompleteMarker = ".complete";
constexpr std::string_view kBufferArchiveFailedMarker = ".archive_failed";
constexpr std::string_view kBufferMicrophoneDir = "microphone";
// Two days keeps a meeting's audio for a re-pass run again from the archive; an hour of one lane
// is about 230 MB, so longer fills the disk of someone who meets all day.
constexpr std::int64_t kBufferKeepSeconds = 48 * 3600;
// The re-pass's wait for the stopping loop's marker and last chunks: longer holds a re-pass whose
// loop never writes one, shorter fails one whose loop is slow to drain.
constexpr auto kBufferSnapshotLimit = std::chrono::seconds(300);
// A look for the marker is cheap; finer polling only starts the snapshot a moment sooner.
constexpr auto kBufferSnapshotPoll = 100ms;
// The rate the chunk files are written at.
constexpr double kBufferSampleRate = 16000.0;
// Chunks stay within the live window of the session loop; a lost-chunk record claiming more
// than this is damaged, not a real chunk.
constexpr std::uint64_t kBufferMaxLostSamples = 16000ull * 600;

Status buffer_move_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(Error(ec.message(), ErrorKind::Io, ec.value()));
    return {};
}

Status buffer_check_session_id(std::string_view session_id) {
    if (is_uuid(session_id)) return {};
    return fail("Invalid session id", ErrorKind::InvalidArgument);
}

std::int64_t buffer_unix_seconds(const Clock& clock) { return epoch_seconds(clock.system_now()); }

// The chunk number of a "<n>.<ext>" name, when its extension is exactly `ext`.
std::optional<std::uint32_t> buffer_chunk_number(const fs::path& p, std::string_view ext) {
    if (p.extension() != ext) return std::nullopt;
    std::string stem = p.stem().string();
    if (!is_valid_utf8(stem)) return std::nullopt;
    return parse_unsigned<std::uint32_t>(stem);
}

// A ".lost" or ".gap" record: silence of its sample count.
std::optional<std::uint64_t> buffer_read_lost(const fs::path& p) {
    auto text = read_file(p);
    if (!text) return std::nullopt;
    auto n = parse_unsigned<std::uint64_t>(trim(*text));
    if (!n || *n > kBufferMaxLostSamples) return std::nullopt;
    return n;
}

// Samples recorded as lost in a folder, which count towards its coverage like written ones.
std::uint64_t buffer_lost_samples(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (buffer_chunk_number(it->path(), ".lost") || buffer_chunk_number(it->path(), ".gap"))
            if (auto n = buffer_read_lost(it->path())) total += *n;
    return total;
}

// The highest chunk number a lane folder holds, written or recorded as lost; 0 for none.
std::uint32_t buffer_last_chunk(const fs::path& dir) {
    std::uint32_t last = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        for (std::string_view ext : {".pcm", ".lost", ".gap", ".meta"})
            if (auto n = buffer_chunk_number(it->path(), ext)) last = std::max(last, *n);
    return last;
}

std::unexpected<Error> buffer_io_error(std::string_view what, const fs::path& path, int err) {
    return std::unexpected(Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), ErrorKind::Io, err));
}

// Appends a chunk file's samples to `out`, reading straight into it: an hour of audio is
// hundreds of megabytes, and a staging copy per chunk doubles the cost of every load.
Status buffer_append_chunk(const fs::path& path, std::vector<float>& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return buffer_io_error("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return buffer_io_error("stat", path, err);
    }
    auto size = static_cast<std::size_t>(st.st_size);
    if (size % 4 != 0) {
        ::close(fd);
        return failf("PCM file {} has non-4-aligned length {}", path.string(), size);
    }
    std::size_t at = out.size();
    out.resize(at + size / 4);
    auto* dst = reinterpret_cast<char*>(out.data() + at);
    for (std::size_t got = 0; got < size;) {
        ssize_t n = ::read(fd, dst + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;   // 0: the file shrank while being read
            ::close(fd);
            out.resize(at);
            return buffer_io_error("read", path, err);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

std::int64_t buffer_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Seconds of audio a folder's chunk files hold, those recorded as lost included.
double buffer_visible_seconds(const fs::path& dir, std::uint64_t pcm_bytes) {
    return static_cast<double>(pcm_bytes) / 4.0 / kBufferSampleRate +
           static_cast<double>(buffer_lost_samples(dir)) / kBufferSampleRate;
}

}  // namespace

AudioBufferManager::AudioBufferManager(const fs::path& app_data_dir, AudioBufferOptions options)
    : base_(app_data_dir / kBufferDirName), options_(std::move(options)) {
    if (!options_.write_file)
        options_.write_file = [](const fs::path& p, std::string_view b) { return write_whole_file(p, b); };
    if (!options_.move_dir) options_.move_dir = buffer_move_dir;
    if (options_.chunk_write_attempts < 1) options_.chunk_write_attempts = 1;
    // Failures surface again later, per chunk, as failed writes.
    log_if_failed(create_private_dir(base_), fmt::format("[buffer] Creating {}", base_.string()));
}

Status AudioBufferManager::start_session(std::string_view session_id) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return ok;
    gc_old_archives();
    fs::path dir = base_ / session_id;
    log_if_failed(create_private_dir(dir), fmt::format("[buffer] Creating {}", dir.string()));
    active_ = dir;
    // A resumed session numbers on after the chunks its folder holds, which stay its audio.
    lanes_[0].counter = buffer_last_chunk(dir);
    lanes_[1].counter = buffer_last_chunk(dir / kBufferMicrophoneDir);
    for (auto& lane : lanes_) lane.failures = RepeatThrottle();
    buffer_folder_started(dir);
    if (lanes_[0].counter > 0 || lanes_[1].counter > 0) {
        // The earlier stop's marker would let a re-pass read before this recording's chunks.
        std::error_code ec;
        fs::remove(dir / kBufferCompleteMarker, ec);
        log("[buffer] Resumed audio buffering for session {} after chunk {} (microphone {})", session_id,
            lanes_[0].counter, lanes_[1].counter);
    } else {
        log("[buffer] Started audio buffering for session {}", session_id);
    }
    return {};
}

bool AudioBufferManager::saving_fails() const {
    return active_ && (lanes_[0].failures.failing() || lanes_[1].failures.failing());
}

std::optional<std::uint32_t> AudioBufferManager::save_chunk(std::span<const float> samples, double timeline,
                                                            BufferLane lane) {
    if (!active_) return std::nullopt;
    LaneWriter& writer = lanes_[lane == BufferLane::Microphone ? 1 : 0];
    const fs::path dir = lane == BufferLane::Microphone ? *active_ / kBufferMicrophoneDir : *active_;
    std::uint32_t n = ++writer.counter;
    // The microphone's folder only once it has audio: a muted meeting keeps none.
    if (n == 1 && lane == BufferLane::Microphone)
        log_if_failed(create_private_dir(dir), fmt::format("[buffer] Creating {}", dir.string()));
    fs::path pcm = dir / fmt::format("{}.pcm", n);
    std::string bytes = encode_le<float>(samples);
    Status written = fail("not written");
    for (int attempt = 0; attempt < options_.chunk_write_attempts && !written; ++attempt)
        written = options_.write_file(pcm, bytes);
    if (written) {
        log_if_failed(options_.write_file(dir / fmt::format("{}.meta", n), shortest_decimal(timeline)),
                      fmt::format("[buffer] Writing chunk {} timeline", n));
        buffer_chunk_written(dir, n);
        if (auto failed = writer.failures.succeeded())
            log("[buffer] Saving chunks again at chunk {} after {} failed", n, *failed);
        return n;
    }
    // A full disk fails every chunk, several a second: the first failure is written, then one
    // summary per interval.
    const Clock& clock = options_.clock ? *options_.clock : SystemClock::instance();
    const auto pace = writer.failures.failed(clock.steady_now());
    if (pace.first) log("[buffer] Failed to save chunk {}: {}", n, written.error().message());
    else if (pace.since)
        log("[buffer] Failed to save {} more chunk(s), the latest {}: {}", *pace.since, n, written.error().message());
    // A half-written chunk would misalign every sample after it; its length is kept instead so
    // the loader can hold the later audio at its true time.
    std::error_code ec;
    fs::remove(pcm, ec);
    if (auto st = options_.write_file(dir / fmt::format("{}.lost", n), std::to_string(samples.size()));
        !st && (pace.first || pace.since))
        log("[buffer] Failed to record lost chunk {}: {}", n, st.error().message());
    buffer_chunk_written(dir, n);
    return std::nullopt;
}

Status AudioBufferManager::save_gap(std::uint64_t samples, double timeline, BufferLane lane) {
    if (!active_ || samples == 0) return {};
    LaneWriter& writer = lanes_[lane == BufferLane::Microphone ? 1 : 0];
    const fs::path dir = lane == BufferLane::Microphone ? *active_ / kBufferMicrophoneDir : *active_;
    if (writer.counter == 0 && lane == BufferLane::Microphone)
        log_if_failed(create_private_dir(dir), fmt::format("[buffer] Creating {}", dir.string()));
    for (std::uint64_t left = samples; left > 0;) {
        const std::uint64_t part = std::min(left, kBufferMaxLostSamples);
        const std::uint32_t n = ++writer.counter;
        left -= part;
        if (auto st = options_.write_file(dir / fmt::format("{}.gap", n), std::to_string(part)); !st)
            return std::unexpected(st.error().context(fmt::format("record the gap before chunk {}", n + 1)));
        log_if_failed(options_.write_file(dir / fmt::format("{}.meta", n),
                                          shortest_decimal(timeline - static_cast<double>(left) / kBufferSampleRate)),
                      fmt::format("[buffer] Writing gap {} timeline", n));
        buffer_chunk_written(dir, n);
    }
    return {};
}

Status AudioBufferManager::mark_session_complete(std::string_view session_id, double horizon) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return ok;
    fs::path dir = base_ / session_id;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    fs::path marker = dir / kBufferCompleteMarker;
    if (auto st = options_.write_file(marker, fmt::format("{:.3f}", horizon > 0.0 ? horizon : 0.0)); !st)
        log("[buffer] failed to mark session {} complete at {}: {}", session_id, marker.string(),
            st.error().message());
    return {};
}

Result<std::vector<float>> AudioBufferManager::load_audio_from_dir(const fs::path& dir) {
    struct Piece {
        std::uint32_t n;
        bool lost;
        fs::path path;
    };
    std::vector<Piece> pieces;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return failf("read dir {}: {}", dir.string(), ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (auto n = buffer_chunk_number(p, ".pcm")) pieces.push_back({*n, false, p});
        else if (auto m = buffer_chunk_number(p, ".lost")) pieces.push_back({*m, true, p});
        else if (auto g = buffer_chunk_number(p, ".gap")) pieces.push_back({*g, true, p});
    }
    if (ec) return failf("read dir {}: {}", dir.string(), ec.message());
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.n != b.n ? a.n < b.n : !a.lost && b.lost; });

    std::vector<float> out;
    std::size_t expected = 0;
    for (const auto& piece : pieces) {
        std::error_code size_ec;
        auto size = piece.lost ? 0 : fs::file_size(piece.path, size_ec);
        if (!size_ec) expected += static_cast<std::size_t>(size) / 4;
    }
    out.reserve(expected);
    std::optional<std::uint32_t> last_written;
    for (const auto& piece : pieces) {
        if (piece.lost) {
            if (last_written == piece.n) continue;   // the chunk made it after all
            if (auto n = buffer_read_lost(piece.path)) out.resize(out.size() + *n, 0.0f);
            continue;
        }
        if (auto st = buffer_append_chunk(piece.path, out); !st) return std::unexpected(std::move(st.error()));
        last_written = piece.n;
    }
    return out;
}

Result<std::vector<float>> AudioBufferManager::load_session_audio(std::string_view session_id) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return std::unexpected(ok.error());
    fs::path live = base_ / session_id;
    std::error_code ec;
    if (fs::exists(live, ec)) {
        auto stability = wait_for_stable_session_dir(live, options_.timing);
        if (!stability) return std::unexpected(std::move(stability.error()));
        log_snapshot_stability("load_session_audio", *stability);
        return load_audio_from_dir(live);
    }

    if (auto archived = newest_archived_copy(session_id)) return load_audio_from_dir(*archived);
    return std::vector<float>{};
}

std::optional<fs::path> AudioBufferManager::newest_archived_copy(std::string_view session_id) const {
    std::optional<std::uint64_t> newest;
    std::error_code ec;
    for (fs::directory_iterator it(base_ / kBufferArchiveName, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2)) continue;
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        auto stamp = parse_unsigned<std::uint64_t>(name);
        if (!stamp || !fs::is_directory(it->path() / session_id, e2)) continue;
        if (!newest || *stamp > *newest) newest = stamp;
    }
    if (!newest) return std::nullopt;
    return base_ / kBufferArchiveName / std::to_string(*newest) / session_id;
}

bool AudioBufferManager::holds_audio(std::string_view session_id) const {
    if (!buffer_check_session_id(session_id)) return false;
    std::error_code ec;
    return fs::is_directory(base_ / session_id, ec) || newest_archived_copy(session_id).has_value();
}

Result<std::vector<float>> AudioBufferManager::load_microphone_audio(std::string_view session_id) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    fs::path folder = base_ / session_id;
    if (!fs::exists(folder, ec)) {
        auto archived = newest_archived_copy(session_id);
        if (!archived) return std::vector<float>{};
        folder = *archived;
    }
    if (!fs::is_directory(folder / kBufferMicrophoneDir, ec)) return std::vector<float>{};
    return load_audio_from_dir(folder / kBufferMicrophoneDir);
}

std::optional<double> AudioBufferManager::seal_abandoned_session(std::string_view session_id) {
    if (!buffer_check_session_id(session_id)) return std::nullopt;
    const fs::path dir = base_ / session_id;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    if (auto text = read_file(dir / kBufferCompleteMarker))
        if (auto horizon = parse_double(trim_unicode(*text))) return *horizon;
    auto scan = wait_for_stable_session_dir(dir, options_.timing);
    if (!scan) return std::nullopt;
    const double seconds = buffer_visible_seconds(dir, scan->total_bytes);
    if (mark_session_complete(session_id, seconds) && fs::exists(dir / kBufferCompleteMarker, ec))
        log("[buffer] sealed {}: its recording ended without a marker; {:.2f}s of audio kept", dir.string(), seconds);
    return seconds;
}

Result<std::vector<float>> AudioBufferManager::take_session_snapshot(std::string_view session_id,
                                                                   std::stop_token stop) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return std::unexpected(ok.error());
    fs::path dir = base_ / session_id;
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // An earlier attempt took the snapshot and archived the folder before it was cut short.
        auto archived = newest_archived_copy(session_id);
        if (!archived) return std::vector<float>{};
        log("[buffer] take_session_snapshot: reading the archived copy {}", archived->string());
        return load_audio_from_dir(*archived);
    }

    const Clock& clock = *options_.timing.clock;
    const auto start = clock.steady_now();
    auto limit_passed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start) >= kBufferSnapshotLimit;
    };
    SessionDirStability stability;
    for (;;) {
        // A loop stopped by the program's quit writes no marker: waiting would hold the quit.
        if (stop.stop_requested())
            return failf("session dir {} snapshot abandoned after {}ms: the program is closing", dir.string(),
                         buffer_ms(clock.steady_now() - start));
        fs::path marker = dir / kBufferCompleteMarker;
        if (!fs::exists(marker, ec)) {
            if (!limit_passed()) {
                options_.timing.pause(kBufferSnapshotPoll);
                continue;
            }
            return failf("session dir {} did not receive completion marker {} after {}ms", dir.string(),
                         kBufferCompleteMarker, buffer_ms(clock.steady_now() - start));
        }
        std::optional<double> horizon;
        if (auto text = read_file(marker)) horizon = parse_double(trim_unicode(*text));

        auto scan = wait_for_stable_session_dir(dir, options_.timing);
        if (!scan) return std::unexpected(std::move(scan.error()));
        stability = *scan;
        if (horizon) {
            const double visible = buffer_visible_seconds(dir, stability.total_bytes);
            if (visible + 0.5 < *horizon) {
                if (!limit_passed()) {
                    options_.timing.pause(kBufferSnapshotPoll);
                    continue;
                }
                return failf("session dir {} completion marker horizon {:.2f}s exceeds visible pcm {:.2f}s after {}ms",
                             dir.string(), *horizon, visible, buffer_ms(clock.steady_now() - start));
            }
        }
        break;
    }
    stability.elapsed = clock.steady_now() - start;
    log_snapshot_stability("take_session_snapshot", stability);

    auto audio = load_audio_from_dir(dir);
    if (!audio) return audio;

    // The folder is the only copy of the meeting's audio: when it cannot be archived it stays
    // where it is, and the clean-up removes it once it is as old as an archive would be.
    std::int64_t now = std::max<std::int64_t>(buffer_unix_seconds(clock), 0);
    fs::path parent = base_ / kBufferArchiveName / std::to_string(now);
    fs::path target = parent / session_id;
    if (auto st = create_private_dir(parent); !st) {
        log("[buffer] take_session_snapshot: failed to create archive parent {}: {} \u2014 left in place",
            parent.string(), st.error().message());
        mark_archive_failed(dir);
    } else if (auto mv = options_.move_dir(dir, target); !mv) {
        log("[buffer] take_session_snapshot: failed to archive {} \u2192 {}: {} \u2014 left in place", dir.string(),
            target.string(), mv.error().message());
        mark_archive_failed(dir);
    } else {
        log("[buffer] take_session_snapshot: archived to {}", target.string());
    }
    return audio;
}

void AudioBufferManager::mark_archive_failed(const fs::path& dir) {
    auto now = std::max<std::int64_t>(buffer_unix_seconds(*options_.timing.clock), 0);
    if (auto st = options_.write_file(dir / kBufferArchiveFailedMarker, std::to_string(now)); !st)
        log("[buffer] take_session_snapshot: could not mark {} for clean-up: {}", dir.string(), st.error().message());
}

void AudioBufferManager::gc_old_archives() {
    std::int64_t now = buffer_unix_seconds(*options_.timing.clock);
    if (now < 0) return;
    if (now <= kBufferKeepSeconds) return;   // nothing can be that old yet
    auto cutoff = static_cast<std::uint64_t>(now - kBufferKeepSeconds);
    const auto needed = [&](const std::string& id) { return options_.keeps_audio && options_.keeps_audio(id); };
    std::size_t kept = 0;
    const auto remove = [](const fs::path& path, std::string_view what, std::uint64_t stamp) {
        std::error_code rm;
        fs::remove_all(path, rm);
        if (rm) log("[buffer] Could not remove the audio of {} kept since {}: {}", what, stamp, rm.message());
        else log("[buffer] Removed the audio of {} kept since {}, older than 48 hours", what, stamp);
    };
    std::error_code ec;

    // An archive holds the folders of the sessions it took at one second; each goes on its own.
    for (fs::directory_iterator it(base_ / kBufferArchiveName, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        auto stamp = parse_unsigned<std::uint64_t>(name);
        if (!stamp || *stamp >= cutoff) continue;
        std::error_code list;
        for (fs::directory_iterator s(it->path(), list), send; !list && s != send; s.increment(list)) {
            const std::string id = s->path().filename().string();
            if (is_uuid(id) && needed(id)) ++kept;
            else remove(s->path(), is_uuid(id) ? fmt::format("session {}", id) : s->path().string(), *stamp);
        }
        std::error_code rm;
        fs::remove(it->path(), rm);   // only once nothing in it is kept
    }

    for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        if (!is_uuid(id)) continue;
        auto marker = read_file(it->path() / kBufferArchiveFailedMarker);
        if (!marker) continue;
        auto stamp = parse_unsigned<std::uint64_t>(trim(*marker));
        if (!stamp || *stamp >= cutoff) continue;
        if (needed(id)) ++kept;
        else remove(it->path(), fmt::format("session {}", id), *stamp);
    }
    if (kept > 0)
        log("[buffer] Keeping the audio of {} session(s) older than 48 hours: their full transcript is not made yet",
            kept);
}

}  // namespace qv::transcription
