#include "transcription/lane_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/number.h"
#include "core/text.h"

namespace qv::transcription {
namespace fs = std::filesystem;
namespace {

// The lane clock's rate.
constexpr double kLaneFileRate = 16000.0;
// Headers are read a block at a time: an hour of a busy microphone is half a million records.
constexpr std::size_t kLaneScanBlock = 1 << 20;
// A record further than this past the audio before it is damage: no meeting leaves such a hole
// (a loss or a gap is recorded before the audio after it), and padding it would fill the memory.
constexpr std::uint64_t kLaneMaxHoleSamples = 16000ull * 3600 * 4;
// A millisecond: how far the marker's three decimals may round the horizon up.
constexpr std::size_t kLaneHorizonSlackSamples = 16;

void lane_put_u32(std::string& out, std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
void lane_put_u64(std::string& out, std::size_t at, std::uint64_t v) { std::memcpy(out.data() + at, &v, 8); }

std::unexpected<Error> lane_io_error(std::string_view what, const fs::path& path, int err) {
    return std::unexpected(Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), ErrorKind::Io, err));
}

// Reads exactly `n` bytes at `at`; false at the end of the file or on an error (errno set).
bool lane_pread(int fd, char* dst, std::size_t n, std::uint64_t at) {
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = 0;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

class LaneFd {
public:
    explicit LaneFd(int fd) : fd_(fd) {}
    ~LaneFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    LaneFd(const LaneFd&) = delete;
    LaneFd& operator=(const LaneFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Result<LaneScan> lane_scan_fd(int fd, const fs::path& path, std::uint64_t from) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return lane_io_error("stat", path, errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    LaneScan scan;
    std::uint64_t at = from;
    if (at == 0) {
        if (size < kLaneFileMagic.size()) return scan;   // the first write not yet whole
        char magic[8];
        if (!lane_pread(fd, magic, sizeof magic, 0)) return lane_io_error("read", path, errno ? errno : EIO);
        if (std::string_view(magic, sizeof magic) != kLaneFileMagic) {
            scan.damaged = true;
            return scan;
        }
        at = kLaneFileMagic.size();
    }
    std::string block;
    std::uint64_t block_at = 0;
    for (;;) {
        scan.end = at;
        if (at + kLaneRecordHeaderBytes > size) return scan;
        if (at < block_at || at + kLaneRecordHeaderBytes > block_at + block.size()) {
            block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kLaneScanBlock, size - at)));
            if (!lane_pread(fd, block.data(), block.size(), at)) return lane_io_error("read", path, errno ? errno : EIO);
            block_at = at;
        }
        const char* h = block.data() + (at - block_at);
        std::uint32_t kind = 0, samples = 0;
        std::uint64_t position = 0;
        std::memcpy(&kind, h, 4);
        std::memcpy(&samples, h + 4, 4);
        std::memcpy(&position, h + 8, 8);
        if (kind < 1 || kind > 3 || samples > kLaneRecordMaxSamples) {
            scan.damaged = true;
            return scan;
        }
        const auto record_kind = static_cast<LaneRecordKind>(kind);
        const std::uint64_t payload = record_kind == LaneRecordKind::Audio ? 4ull * samples : 0;
        if (at + kLaneRecordHeaderBytes + payload > size) return scan;   // cut short: ignored
        scan.records.push_back(
            {.kind = record_kind, .position = position, .samples = samples, .payload_offset = at + kLaneRecordHeaderBytes});
        at += kLaneRecordHeaderBytes + payload;
    }
}

}  // namespace

std::string encode_lane_record(LaneRecordKind kind, std::uint64_t position, std::span<const float> samples,
                               std::uint64_t silent_samples, bool first) {
    const bool audio = kind == LaneRecordKind::Audio;
    const auto count = static_cast<std::uint32_t>(audio ? samples.size() : silent_samples);
    const std::size_t head = first ? kLaneFileMagic.size() : 0;
    std::string out(head + kLaneRecordHeaderBytes + (audio ? 4 * samples.size() : 0), '\0');
    if (first) std::memcpy(out.data(), kLaneFileMagic.data(), head);
    lane_put_u32(out, head, static_cast<std::uint32_t>(kind));
    lane_put_u32(out, head + 4, count);
    lane_put_u64(out, head + 8, position);
    if (audio && !samples.empty()) std::memcpy(out.data() + head + kLaneRecordHeaderBytes, samples.data(), 4 * samples.size());
    return out;
}

Result<LaneScan> scan_lane_file(const fs::path& path, std::uint64_t from) {
    LaneFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return lane_io_error("open", path, errno);
    return lane_scan_fd(fd.get(), path, from);
}

Status append_lane_file(const fs::path& path, LaneAudio& out, std::optional<double> horizon_s) {
    LaneFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return lane_io_error("open", path, errno);
    auto scan = lane_scan_fd(fd.get(), path, 0);
    if (!scan) return std::unexpected(std::move(scan.error()));
    if (scan->damaged) log("[buffer] {}: damaged after byte {}; the audio before it is kept", path.string(), scan->end);
    const std::size_t base = out.samples.size();
    std::uint64_t unsaved = 0;
    std::uint64_t audio = 0;
    for (const auto& r : scan->records) {
        if (r.kind == LaneRecordKind::Audio) audio += r.samples;
    }
    out.samples.reserve(base + static_cast<std::size_t>(audio));
    for (const auto& r : scan->records) {
        if (base + r.position > out.samples.size() + kLaneMaxHoleSamples) {
            log("[buffer] {}: a record at sample {} lies past any meeting; the audio before it is kept", path.string(),
                r.position);
            break;
        }
        const std::size_t at = base + static_cast<std::size_t>(r.position);
        // Audio that reached no record: silence at its place.
        if (at > out.samples.size()) {
            unsaved += at - out.samples.size();
            out.samples.resize(at, 0.0f);
        }
        if (r.kind != LaneRecordKind::Audio) {
            if (r.kind == LaneRecordKind::Lost) unsaved += r.samples;
            out.samples.resize(out.samples.size() + r.samples, 0.0f);
            continue;
        }
        const std::size_t into = out.samples.size();
        out.samples.resize(into + r.samples);
        if (!lane_pread(fd.get(), reinterpret_cast<char*>(out.samples.data() + into), 4ull * r.samples, r.payload_offset)) {
            const int err = errno ? errno : EIO;   // 0: the file shrank while being read
            out.samples.resize(base);
            return lane_io_error("read", path, err);
        }
    }
    if (horizon_s && *horizon_s > 0.0) {
        const auto end = base + static_cast<std::size_t>(*horizon_s * kLaneFileRate + 0.5);
        // The marker keeps milliseconds: a horizon rounded up is no audio lost.
        if (end > out.samples.size() + kLaneHorizonSlackSamples) {
            unsaved += end - out.samples.size();
            out.samples.resize(end, 0.0f);
        }
    }
    out.unsaved_s += static_cast<double>(unsaved) / kLaneFileRate;
    return {};
}

std::optional<std::uint32_t> lane_file_number(const fs::path& name) {
    if (name.extension() != kLaneFileExtension) return std::nullopt;
    const std::string stem = name.stem().string();
    if (!is_valid_utf8(stem)) return std::nullopt;
    auto n = parse_unsigned<std::uint32_t>(stem);
    if (!n || stem != std::to_string(*n)) return std::nullopt;
    return n;
}

std::vector<fs::path> lane_files(const fs::path& dir) {
    std::vector<std::pair<std::uint32_t, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto n = lane_file_number(it->path().filename())) found.emplace_back(*n, it->path());
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace qv::transcription
