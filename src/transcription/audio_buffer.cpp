#include "transcription/audio_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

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
// The rate the lanes are kept at.
constexpr double kBufferSampleRate = 16000.0;
// Chunks stay within the live window of the session loop; a lost-chunk record claiming more
// than this is damaged, not a real chunk.
constexpr std::uint64_t kBufferMaxLostSamples = kLaneRecordMaxSamples;

Status buffer_move_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(Error(ec.message(), ErrorKind::Io, ec.value()));
    return {};
}

std::unexpected<Error> buffer_io_error(std::string_view what, const fs::path& path, int err) {
    return std::unexpected(Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), ErrorKind::Io, err));
}

Status buffer_append_file(const fs::path& path, std::uint64_t at, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return buffer_io_error("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (static_cast<std::uint64_t>(st.st_size) != at && ::ftruncate(fd, static_cast<off_t>(at)) != 0)) {
        const int err = errno;
        ::close(fd);
        return buffer_io_error("truncate", path, err);
    }
    for (std::size_t put = 0; put < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(at + put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            // A torn record would hide the ones after it; the next append cuts it off if this cannot.
            (void)::ftruncate(fd, static_cast<off_t>(at));
            ::close(fd);
            return buffer_io_error("write", path, err);
        }
        put += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return buffer_io_error("close", path, errno);
    return {};
}

// Seals whose marker the disk would not take, so this program's snapshot need not wait for one.
class BufferSeals {
public:
    static BufferSeals& instance() {
        static BufferSeals seals;
        return seals;
    }
    void remember(std::string_view id, double horizon) {
        std::lock_guard lock(mutex_);
        horizons_[std::string(id)] = horizon;
    }
    void forget(std::string_view id) {
        std::lock_guard lock(mutex_);
        horizons_.erase(std::string(id));
    }
    std::optional<double> horizon(std::string_view id) {
        std::lock_guard lock(mutex_);
        auto it = horizons_.find(std::string(id));
        if (it == horizons_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, double> horizons_;
};

// A lane position in samples; a time past any meeting is held at a day, as llround cannot hold it.
std::uint64_t buffer_samples_at(double seconds) {
    if (!(seconds > 0.0)) return 0;
    return static_cast<std::uint64_t>(std::llround(std::min(seconds, 86400.0) * kBufferSampleRate));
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

// Samples a lane folder holds, silence for what was lost included: what its audio loads to.
std::uint64_t buffer_held_samples(const fs::path& dir) {
    std::uint64_t total = buffer_lost_samples(dir);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (buffer_chunk_number(it->path(), ".pcm"))
            if (auto size = fs::file_size(it->path(), size_ec); !size_ec) total += size / 4;
    }
    for (const auto& file : lane_files(dir)) {
        auto scan = scan_lane_file(file);
        if (!scan) continue;
        std::uint64_t end = 0;
        for (const auto& r : scan->records) end = std::max(end, r.position + r.samples);
        total += end;
    }
    return total;
}

// The next recording's lane file in a lane folder.
fs::path buffer_next_lane_file(const fs::path& dir) {
    auto files = lane_files(dir);
    const std::uint32_t last = files.empty() ? 0 : lane_file_number(files.back().filename()).value_or(0);
    return dir / fmt::format("{}{}", last + 1, kLaneFileExtension);
}

bool buffer_holds_audio_files(const fs::path& dir) {
    return buffer_last_chunk(dir) > 0 || !lane_files(dir).empty();
}

}  // namespace

AudioBufferManager::AudioBufferManager(const fs::path& app_data_dir, AudioBufferOptions options)
    : base_(app_data_dir / kBufferDirName), options_(std::move(options)) {
    if (!options_.write_file)
        options_.write_file = [](const fs::path& p, std::string_view b) { return write_whole_file(p, b); };
    if (!options_.append_file) options_.append_file = buffer_append_file;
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
    // A resumed session's recording goes into the next lane file; the earlier ones stay its audio.
    lanes_[0] = LaneWriter();
    lanes_[0].file = buffer_next_lane_file(dir);
    lanes_[1] = LaneWriter();
    lanes_[1].file = buffer_next_lane_file(dir / kBufferMicrophoneDir);
    buffer_folder_started(dir);
    BufferSeals::instance().forget(session_id);
    if (buffer_holds_audio_files(dir) || buffer_holds_audio_files(dir / kBufferMicrophoneDir)) {
        // The earlier stop's marker would let a re-pass read before this recording's audio.
        std::error_code ec;
        fs::remove(dir / kBufferCompleteMarker, ec);
        log("[buffer] Resumed audio buffering for session {} into {} (microphone {})", session_id,
            lanes_[0].file.filename().string(), lanes_[1].file.filename().string());
    } else {
        log("[buffer] Started audio buffering for session {}", session_id);
    }
    return {};
}

bool AudioBufferManager::saving_fails() const {
    return active_ && (lanes_[0].failures.failing() || lanes_[1].failures.failing());
}

std::optional<std::string> AudioBufferManager::saving_error() const {
    if (!saving_fails()) return std::nullopt;
    return lanes_[0].failures.failing() ? lanes_[0].error : lanes_[1].error;
}

double AudioBufferManager::unsaved_seconds() const {
    return static_cast<double>(std::max(lanes_[0].unsaved_samples, lanes_[1].unsaved_samples)) / kBufferSampleRate;
}

Status AudioBufferManager::append_records(LaneWriter& writer, BufferLane lane, std::string records) {
    // The microphone's folder only once it has audio: a muted meeting keeps none.
    if (writer.written == 0 && lane == BufferLane::Microphone)
        log_if_failed(create_private_dir(writer.file.parent_path()),
                      fmt::format("[buffer] Creating {}", writer.file.parent_path().string()));
    std::string bytes;
    if (writer.lost_samples > 0)
        for (std::uint64_t from = writer.lost_from, left = writer.lost_samples; left > 0;) {
            const std::uint64_t part = std::min(left, kBufferMaxLostSamples);
            bytes += encode_lane_record(LaneRecordKind::Lost, from, {}, part, writer.written == 0 && bytes.empty());
            from += part;
            left -= part;
        }
    if (writer.written == 0 && bytes.empty()) bytes = kLaneFileMagic;
    bytes += records;
    Status written = fail("not written");
    for (int attempt = 0; attempt < options_.chunk_write_attempts && !written; ++attempt)
        written = options_.append_file(writer.file, writer.written, bytes);
    if (!written) return written;
    writer.written += bytes.size();
    writer.lost_samples = 0;
    return {};
}

std::optional<std::uint32_t> AudioBufferManager::save_chunk(std::span<const float> samples, double start_s,
                                                            BufferLane lane) {
    if (!active_) return std::nullopt;
    LaneWriter& writer = lane_writer(lane);
    const std::uint32_t n = ++writer.counter;
    const std::uint64_t at = buffer_samples_at(start_s);
    std::string records;
    for (std::size_t from = 0; from < samples.size() || records.empty();) {
        const std::size_t part = std::min<std::size_t>(samples.size() - from, kBufferMaxLostSamples);
        records += encode_lane_record(LaneRecordKind::Audio, at + from, samples.subspan(from, part));
        from += part;
        if (part == 0) break;
    }
    auto written = append_records(writer, lane, std::move(records));
    if (written) {
        writer.error.reset();
        if (auto failed = writer.failures.succeeded())
            log("[buffer] Saving chunks again at chunk {} after {} failed", n, *failed);
        return n;
    }
    // Kept as a loss, written before the next record that lands, so the stretch stays at its time.
    if (writer.lost_samples == 0) writer.lost_from = at;
    writer.lost_samples = at + samples.size() - writer.lost_from;
    writer.unsaved_samples += samples.size();
    writer.error = written.error().message();
    // A full disk fails every chunk, several a second: the first failure is written, then one
    // summary per interval.
    const Clock& clock = options_.clock ? *options_.clock : SystemClock::instance();
    const auto pace = writer.failures.failed(clock.steady_now());
    if (pace.first) log("[buffer] Failed to save chunk {}: {}", n, written.error().message());
    else if (pace.since)
        log("[buffer] Failed to save {} more chunk(s), the latest {}: {}", *pace.since, n, written.error().message());
    return std::nullopt;
}

Status AudioBufferManager::save_gap(std::uint64_t samples, double start_s, BufferLane lane) {
    if (!active_ || samples == 0) return {};
    LaneWriter& writer = lane_writer(lane);
    std::string records;
    for (std::uint64_t from = buffer_samples_at(start_s), left = samples; left > 0;) {
        const std::uint64_t part = std::min(left, kBufferMaxLostSamples);
        records += encode_lane_record(LaneRecordKind::Gap, from, {}, part);
        from += part;
        left -= part;
    }
    if (auto st = append_records(writer, lane, std::move(records)); !st)
        return std::unexpected(st.error().context(fmt::format("record the gap at {:.2f}s", start_s)));
    return {};
}

Status AudioBufferManager::mark_session_complete(std::string_view session_id, double horizon) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return ok;
    fs::path dir = base_ / session_id;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    fs::path marker = dir / kBufferCompleteMarker;
    const std::string text = fmt::format("{:.3f}", horizon > 0.0 ? horizon : 0.0);
    if (auto st = options_.write_file(marker, text); !st) {
        log("[buffer] failed to mark session {} complete at {}: {}", session_id, marker.string(),
            st.error().message());
        BufferSeals::instance().remember(session_id, *parse_double(text));
    }
    return {};
}

Result<LaneAudio> AudioBufferManager::load_lane_audio(const fs::path& dir, std::optional<double> horizon_s) {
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

    LaneAudio out;
    std::size_t expected = 0;
    for (const auto& piece : pieces) {
        std::error_code size_ec;
        auto size = piece.lost ? 0 : fs::file_size(piece.path, size_ec);
        if (!size_ec) expected += static_cast<std::size_t>(size) / 4;
    }
    out.samples.reserve(expected);
    std::optional<std::uint32_t> last_written;
    for (const auto& piece : pieces) {
        if (piece.lost) {
            if (last_written == piece.n) continue;   // the chunk made it after all
            if (auto n = buffer_read_lost(piece.path)) {
                out.samples.resize(out.samples.size() + *n, 0.0f);
                if (piece.path.extension() == ".lost") out.unsaved_s += static_cast<double>(*n) / kBufferSampleRate;
            }
            continue;
        }
        if (auto st = buffer_append_chunk(piece.path, out.samples); !st) return std::unexpected(std::move(st.error()));
        last_written = piece.n;
    }
    const auto files = lane_files(dir);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (auto st = append_lane_file(files[i], out, i + 1 == files.size() ? horizon_s : std::nullopt); !st)
            return std::unexpected(std::move(st.error()));
    return out;
}

Result<std::vector<float>> AudioBufferManager::load_audio_from_dir(const fs::path& dir) {
    auto lane = load_lane_audio(dir);
    if (!lane) return std::unexpected(std::move(lane.error()));
    return std::move(lane->samples);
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

Result<LaneAudio> AudioBufferManager::load_microphone_audio(std::string_view session_id) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    fs::path folder = base_ / session_id;
    if (!fs::exists(folder, ec)) {
        auto archived = newest_archived_copy(session_id);
        if (!archived) return LaneAudio{};
        folder = *archived;
    }
    if (!fs::is_directory(folder / kBufferMicrophoneDir, ec)) return LaneAudio{};
    return load_lane_audio(folder / kBufferMicrophoneDir);
}

std::optional<double> AudioBufferManager::seal_of(std::string_view session_id, const fs::path& dir) const {
    if (auto text = read_file(dir / kBufferCompleteMarker))
        if (auto horizon = parse_double(trim_unicode(*text))) return *horizon;
    return BufferSeals::instance().horizon(session_id);
}

std::optional<double> AudioBufferManager::seal_abandoned_session(std::string_view session_id) {
    if (!buffer_check_session_id(session_id)) return std::nullopt;
    const fs::path dir = base_ / session_id;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    if (auto horizon = seal_of(session_id, dir)) return *horizon;
    if (!wait_for_stable_session_dir(dir, options_.timing)) return std::nullopt;
    const double seconds = static_cast<double>(buffer_held_samples(dir)) / kBufferSampleRate;
    if (mark_session_complete(session_id, seconds))
        log("[buffer] sealed {}: its recording ended without a marker; {:.2f}s of audio kept", dir.string(), seconds);
    return seconds;
}

Result<LaneAudio> AudioBufferManager::take_session_snapshot(std::string_view session_id, std::stop_token stop) {
    if (auto ok = buffer_check_session_id(session_id); !ok) return std::unexpected(ok.error());
    fs::path dir = base_ / session_id;
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // An earlier attempt took the snapshot and archived the folder before it was cut short.
        auto archived = newest_archived_copy(session_id);
        if (!archived) return LaneAudio{};
        log("[buffer] take_session_snapshot: reading the archived copy {}", archived->string());
        return load_lane_audio(*archived, seal_of(session_id, *archived));
    }

    const Clock& clock = *options_.timing.clock;
    const auto start = clock.steady_now();
    std::optional<double> horizon;
    // The writer seals after its last append, so a sealed folder holds all it will ever hold;
    // what it could not save is silence, and waiting longer brings no more of it.
    for (;;) {
        // A loop stopped by the program's quit writes no marker: waiting would hold the quit.
        if (stop.stop_requested())
            return failf("session dir {} snapshot abandoned after {}ms: the program is closing", dir.string(),
                         buffer_ms(clock.steady_now() - start));
        horizon = seal_of(session_id, dir);
        if (horizon || fs::exists(dir / kBufferCompleteMarker, ec)) break;
        if (std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start) >= kBufferSnapshotLimit)
            return failf("session dir {} did not receive completion marker {} after {}ms", dir.string(),
                         kBufferCompleteMarker, buffer_ms(clock.steady_now() - start));
        options_.timing.pause(kBufferSnapshotPoll);
    }
    auto scan = wait_for_stable_session_dir(dir, options_.timing);
    if (!scan) return std::unexpected(std::move(scan.error()));
    SessionDirStability stability = *scan;
    stability.elapsed = clock.steady_now() - start;
    log_snapshot_stability("take_session_snapshot", stability);

    auto audio = load_lane_audio(dir, horizon);
    if (!audio) return audio;
    if (audio->unsaved_s > 0.0)
        log("[buffer] take_session_snapshot: {:.2f}s of {} could not be saved; silence in its place",
            audio->unsaved_s, dir.string());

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
        BufferSeals::instance().forget(session_id);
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
