#include "transcription/audio_range.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/env.h"
#include "core/fs.h"
#include "core/number.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "transcription/lane_file.h"

namespace qv::transcription {
namespace fs = std::filesystem;
namespace {

// The rate the chunk files are written at.
constexpr double kRangeRate = 16000.0;
// Range reads are of the session recording or just stopped, so a few lists do; a two-hour one
// holds 72,000 chunks, and a folder pushed out pays a full listing (up to 2 s) on its next read.
constexpr std::size_t kRangeFoldersKept = 4;
// Numbers the probe may find unused in a row (a failed save whose loss record failed too)
// before it takes the end of the chunks as reached.
constexpr int kRangeProbeGap = 3;
// Folder times tick coarsely: a stamp this close to the folder's last change may hide another
// change made in the same tick.
constexpr std::int64_t kRangeRacyNs = 25'000'000;

struct RangeChunk {
    std::string stem;
    std::uint32_t number = 0;
    double start = 0.0;
    std::uint64_t samples = 0;
    bool whole = false;     // a length of whole samples
    bool settled = false;   // whole and its ".meta" read: the buffer is done with it
};

bool range_before(const RangeChunk& a, const RangeChunk& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.number != b.number) return a.number < b.number;
    return a.stem < b.stem;
}

// The number a regular chunk name ("<n>", as the buffer writes it) carries.
std::optional<std::uint32_t> range_regular_number(std::string_view stem) {
    auto n = parse_unsigned<std::uint32_t>(stem);
    if (!n || stem != std::to_string(*n)) return std::nullopt;
    return n;
}

struct RangeStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    bool same(const RangeStamp& o) const {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

std::int64_t range_ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool range_racy(const RangeStamp& s) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t newest = std::max(range_ns(s.mtime), range_ns(s.ctime));
    return range_ns(now) - newest < kRangeRacyNs;
}

struct RangePick {
    fs::path path;
    double start = 0.0;
    // Within a lane file: where the samples start and how many; a chunk file is all samples.
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> samples;
};

// One folder's chunks in load order, brought up to date by sync().
class RangeIndex {
public:
    explicit RangeIndex(fs::path dir) : dir_(std::move(dir)) {}

    // False when the folder does not exist (there is nothing to load).
    Result<bool> sync() {
        struct stat st {};
        if (::stat(dir_.c_str(), &st) != 0) {
            reset();
            return false;
        }
        const RangeStamp now{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
        if (!scanned_ || now.dev != stamp_.dev || now.ino != stamp_.ino) {
            reset();
            if (auto ok = rescan(); !ok) return std::unexpected(std::move(ok.error()));
            record(now);
            return true;
        }
        bool explained = refresh_pending();
        if (now.same(stamp_) && !racy_) return true;
        explained = probe_new_numbers() || explained;
        if (!explained)
            if (auto ok = rescan(); !ok) return std::unexpected(std::move(ok.error()));
        record(now);
        return true;
    }

    // The chunks that may overlap [start, end), in load order.
    std::vector<RangePick> overlapping(double start, double end) const {
        // A chunk can only reach `start` when it begins less than the longest chunk before it;
        // the second of margin keeps rounding out of the cut.
        const double reach = start - max_duration_ - 1.0;
        auto first = std::partition_point(chunks_.begin(), chunks_.end(),
                                          [&](const RangeChunk& c) { return c.start <= reach; });
        auto last = std::partition_point(first, chunks_.end(), [&](const RangeChunk& c) { return c.start < end; });
        std::vector<RangePick> out;
        for (auto it = first; it != last; ++it) {
            if (!it->whole) continue;
            if (it->start + static_cast<double>(it->samples) / kRangeRate <= start) continue;
            out.push_back({dir_ / (it->stem + ".pcm"), it->start});
        }
        return out;
    }

private:
    void reset() {
        chunks_.clear();
        highest_ = 0;
        max_duration_ = 0.0;
        racy_ = true;
        scanned_ = false;
    }

    void record(const RangeStamp& s) {
        stamp_ = s;
        racy_ = range_racy(s);
        scanned_ = true;
    }

    // Reads the chunk's length and start from its files; false when its ".pcm" is gone.
    bool load_chunk(RangeChunk& c) const {
        struct stat st {};
        if (::stat((dir_ / (c.stem + ".pcm")).c_str(), &st) != 0) return false;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        c.number = parse_unsigned<std::uint32_t>(c.stem).value_or(0);
        c.whole = size % 4 == 0;
        c.samples = size / 4;
        c.start = 0.0;
        bool has_meta = false;
        if (auto text = read_file(dir_ / (c.stem + ".meta"))) {
            auto v = parse_double(trim_unicode(*text));
            // A start that is no finite number would make the order meaningless.
            if (v && std::isfinite(*v)) {
                c.start = *v;
                has_meta = true;
            }
        }
        c.settled = c.whole && has_meta;
        return true;
    }

    void note_highest(std::string_view stem) {
        if (auto n = range_regular_number(stem)) highest_ = std::max(highest_, *n);
    }

    void insert_sorted(RangeChunk c) {
        max_duration_ = std::max(max_duration_, static_cast<double>(c.samples) / kRangeRate);
        if (c.number > 0 && range_regular_number(c.stem)) highest_ = std::max(highest_, c.number);
        auto at = std::upper_bound(chunks_.begin(), chunks_.end(), c, range_before);
        chunks_.insert(at, std::move(c));
    }

    std::optional<std::size_t> find(std::string_view stem) const {
        for (std::size_t i = chunks_.size(); i-- > 0;)
            if (chunks_[i].stem == stem) return i;
        return std::nullopt;
    }

    // Reads again the chunks not yet settled; true when any of them changed, which accounts for
    // a change of the folder.
    bool refresh_pending() {
        std::vector<std::string> stems;
        for (const auto& c : chunks_)
            if (!c.settled) stems.push_back(c.stem);
        bool changed = false;
        for (const auto& stem : stems) {
            auto at = find(stem);
            RangeChunk fresh{.stem = stem};
            const bool exists = load_chunk(fresh);
            if (at) {
                const RangeChunk& old = chunks_[*at];
                if (exists && old.start == fresh.start && old.samples == fresh.samples && old.whole == fresh.whole &&
                    old.settled == fresh.settled)
                    continue;
                chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(*at));
            }
            if (!exists && !at) continue;
            changed = true;
            if (exists) insert_sorted(std::move(fresh));
        }
        return changed;
    }

    // The chunks written since the last look, by the numbers the buffer hands out in order.
    bool probe_new_numbers() {
        bool found = false;
        int missing = 0;
        for (std::uint32_t n = highest_ + 1; n != 0 && missing < kRangeProbeGap; ++n) {
            RangeChunk c{.stem = std::to_string(n)};
            if (load_chunk(c)) {
                insert_sorted(std::move(c));
                found = true;
                missing = 0;
                continue;
            }
            struct stat st {};
            if (::stat((dir_ / (c.stem + ".lost")).c_str(), &st) == 0) {
                highest_ = n;
                found = true;
                missing = 0;
                continue;
            }
            ++missing;
        }
        return found;
    }

    // Lists the folder; chunks already known and settled keep what was read of them.
    Status rescan() {
        DIR* d = ::opendir(dir_.c_str());
        if (!d) return failf("read dir {}: {}", dir_.string(), std::strerror(errno));
        std::unordered_map<std::string, RangeChunk> known;
        known.reserve(chunks_.size());
        for (auto& c : chunks_)
            if (c.settled) known.emplace(c.stem, std::move(c));
        chunks_.clear();
        std::vector<RangeChunk> found;
        // readdir tells its end from an error only by errno, which the reads below also set.
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (!e) break;
            const std::string_view name(e->d_name);
            if (name.size() > 5 && name.ends_with(".lost")) note_highest(name.substr(0, name.size() - 5));
            if (name.size() <= 4 || !name.ends_with(".pcm")) continue;
            std::string stem(name.substr(0, name.size() - 4));
            if (auto it = known.find(stem); it != known.end()) {
                found.push_back(std::move(it->second));
                continue;
            }
            RangeChunk c{.stem = std::move(stem)};
            if (load_chunk(c)) found.push_back(std::move(c));
        }
        const int err = errno;
        ::closedir(d);
        if (err != 0) return failf("read dir {}: {}", dir_.string(), std::strerror(err));
        std::sort(found.begin(), found.end(), range_before);
        for (const auto& c : found) {
            max_duration_ = std::max(max_duration_, static_cast<double>(c.samples) / kRangeRate);
            note_highest(c.stem);
        }
        chunks_ = std::move(found);
        return {};
    }

    fs::path dir_;
    std::vector<RangeChunk> chunks_;
    std::uint32_t highest_ = 0;
    double max_duration_ = 0.0;
    RangeStamp stamp_;
    bool racy_ = true;
    bool scanned_ = false;
};

// The audio records of one lane file, read on from where the last look ended: the file only
// grows (a torn tail is cut and written again at the same place, so it is read again too).
class LaneRange {
public:
    explicit LaneRange(fs::path file) : file_(std::move(file)) {}
    const fs::path& file() const { return file_; }

    Status sync() {
        if (damaged_) return {};
        auto scan = scan_lane_file(file_, end_);
        if (!scan) return std::unexpected(std::move(scan.error()));
        for (const auto& r : scan->records) {
            if (r.kind != LaneRecordKind::Audio || r.samples == 0) continue;
            max_duration_ = std::max(max_duration_, static_cast<double>(r.samples) / kRangeRate);
            records_.push_back(r);
        }
        end_ = scan->end;
        damaged_ = scan->damaged;
        return {};
    }

    std::vector<RangePick> overlapping(double start, double end) const {
        const double reach = start - max_duration_ - 1.0;
        auto at = [](const LaneRecord& r) { return static_cast<double>(r.position) / kRangeRate; };
        auto first = std::partition_point(records_.begin(), records_.end(),
                                          [&](const LaneRecord& r) { return at(r) <= reach; });
        std::vector<RangePick> out;
        for (auto it = first; it != records_.end() && at(*it) < end; ++it) {
            if (at(*it) + static_cast<double>(it->samples) / kRangeRate <= start) continue;
            out.push_back({file_, at(*it), it->payload_offset, it->samples});
        }
        return out;
    }

private:
    fs::path file_;
    std::vector<LaneRecord> records_;
    std::uint64_t end_ = 0;
    double max_duration_ = 0.0;
    bool damaged_ = false;
};

struct RangeFolder {
    std::mutex mutex;
    RangeIndex index;
    std::optional<LaneRange> lane;   // the current recording's, in a folder of lane files
    explicit RangeFolder(fs::path dir) : index(std::move(dir)) {}
};

// The kept chunk lists, most recently used first.
class RangeRegistry {
public:
    static RangeRegistry& instance() {
        static RangeRegistry registry;
        return registry;
    }

    std::shared_ptr<RangeFolder> folder(const fs::path& dir) {
        std::lock_guard lock(mutex_);
        const std::string key = dir.lexically_normal().string();
        auto it = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.first == key; });
        std::shared_ptr<RangeFolder> out;
        if (it != folders_.end()) {
            out = it->second;
            folders_.erase(it);
        } else {
            out = std::make_shared<RangeFolder>(dir);
        }
        folders_.insert(folders_.begin(), {key, out});
        if (folders_.size() > kRangeFoldersKept) folders_.pop_back();
        return out;
    }

    std::shared_ptr<RangeFolder> existing(const fs::path& dir) {
        std::lock_guard lock(mutex_);
        const std::string key = dir.lexically_normal().string();
        for (const auto& f : folders_)
            if (f.first == key) return f.second;
        return nullptr;
    }

    void forget(const fs::path& dir) {
        std::lock_guard lock(mutex_);
        const std::string key = dir.lexically_normal().string();
        std::erase_if(folders_, [&](const auto& f) { return f.first == key; });
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<RangeFolder>>> folders_;
};

// Appends the part of one chunk file that lies in [start, end); an unreadable chunk gives nothing.
void range_append(const RangePick& pick, double start, double end, BufferedAudio& out, bool& first) {
    const int fd = ::open(pick.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (!pick.samples && (::fstat(fd, &st) != 0 || st.st_size % 4 != 0)) {
        ::close(fd);
        return;
    }
    const auto samples = pick.samples ? *pick.samples : static_cast<std::uint64_t>(st.st_size) / 4;
    if (pick.start + static_cast<double>(samples) / kRangeRate <= start) {
        ::close(fd);
        return;
    }
    const auto from = static_cast<std::uint64_t>(std::floor(std::max(start - pick.start, 0.0) * kRangeRate));
    const auto to =
        std::min(samples, static_cast<std::uint64_t>(std::ceil(std::max(end - pick.start, 0.0) * kRangeRate)));
    if (from >= to) {
        ::close(fd);
        return;
    }
    const std::size_t at = out.samples.size();
    const std::size_t bytes = static_cast<std::size_t>(to - from) * 4;
    out.samples.resize(at + static_cast<std::size_t>(to - from));
    auto* dst = reinterpret_cast<char*>(out.samples.data() + at);
    for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = ::pread(fd, dst + got, bytes - got, static_cast<off_t>(pick.offset + from * 4 + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {   // shrank or failed while read: the chunk counts as unreadable
            ::close(fd);
            out.samples.resize(at);
            return;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (first) {
        out.audio_start = pick.start + static_cast<double>(from) / kRangeRate;
        first = false;
    }
}

BufferedAudio range_read(const std::vector<RangePick>& picks, double start, double end) {
    BufferedAudio out{.audio_start = start};
    bool first = true;
    for (const auto& pick : picks) range_append(pick, start, end, out, first);
    return out;
}

// The span actually asked for, or nothing when there is none.
std::optional<std::pair<double, double>> range_span(double start, double end) {
    start = std::fmax(start, 0.0);
    if (!std::isfinite(start) || !std::isfinite(end) || end <= start) return std::nullopt;
    return std::pair{start, end};
}

}  // namespace

Result<BufferedAudio> load_live_session_audio_range(const fs::path& app_data_dir, std::string_view session_id,
                                                    double start, double end) {
    if (!is_uuid(session_id)) return fail("Invalid session id", ErrorKind::InvalidArgument);
    auto span = range_span(start, end);
    if (!span) return BufferedAudio{.audio_start = std::fmax(start, 0.0)};
    const fs::path dir = app_data_dir / "audio_buffer" / session_id;
    auto folder = RangeRegistry::instance().folder(dir);
    std::vector<RangePick> picks;
    {
        std::lock_guard lock(folder->mutex);
        // The live session's clock is its current recording's: the newest lane file.
        if (auto files = lane_files(dir); !files.empty()) {
            if (!folder->lane || folder->lane->file() != files.back()) folder->lane.emplace(files.back());
            if (auto ok = folder->lane->sync(); !ok) return std::unexpected(std::move(ok.error()));
            picks = folder->lane->overlapping(span->first, span->second);
        } else {
            auto present = folder->index.sync();
            if (!present) return std::unexpected(std::move(present.error()));
            if (!*present) return BufferedAudio{.audio_start = span->first};
            picks = folder->index.overlapping(span->first, span->second);
        }
    }
    return range_read(picks, span->first, span->second);
}

Result<BufferedAudio> load_session_audio_range_uncached(const fs::path& session_dir, double start, double end) {
    auto span = range_span(start, end);
    if (!span) return BufferedAudio{.audio_start = std::fmax(start, 0.0)};
    if (auto files = lane_files(session_dir); !files.empty()) {
        LaneRange lane(files.back());
        if (auto ok = lane.sync(); !ok) return std::unexpected(std::move(ok.error()));
        return range_read(lane.overlapping(span->first, span->second), span->first, span->second);
    }
    RangeIndex index(session_dir);
    auto present = index.sync();
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return BufferedAudio{.audio_start = span->first};
    return range_read(index.overlapping(span->first, span->second), span->first, span->second);
}

void buffer_folder_started(const fs::path& session_dir) { RangeRegistry::instance().forget(session_dir); }

}  // namespace qv::transcription
