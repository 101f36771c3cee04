#include "diarization/identity/archive/audio_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/log_failure.h"

namespace qv::diarization::wave11 {
namespace fs = std::filesystem;
namespace {

static_assert(std::endian::native == std::endian::little, "records are written in host order");

// Fixed by the record layout in audio_archive.h: the u64 sample count and the f64 start time.
constexpr std::size_t kRecordHeaderBytes = 16;
// A buffer grown for one huge chunk is not kept for the ordinary ones after it.
constexpr std::size_t kKeepBufferBytes = 4u << 20;

std::uint64_t record_bytes(std::size_t samples) { return kRecordHeaderBytes + 4 * static_cast<std::uint64_t>(samples); }

// Appending, never through a link: a link planted in the scratch folder must not redirect
// meeting audio elsewhere.
int open_record_file(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool is_record_name(const std::string& name) { return name.starts_with("session_") && name.ends_with(".audio"); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Empties the file on disk first so its space comes back even if someone still holds it open.
void delete_record_file(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    ::unlink(path.c_str());
}

}  // namespace

fs::path AudioArchive::record_path(const fs::path& scratch_dir, std::uint64_t session_key) {
    return scratch_dir / fmt::format("session_{}.audio", session_key);
}

AudioArchive::AudioArchive(fs::path scratch_dir, ArchiveOptions options)
    : dir_(std::move(scratch_dir)), options_(std::move(options)) {
    if (!options_.write_record) options_.write_record = [](int fd, std::string_view record) { return write_all(fd, record); };
    std::error_code ec;
    if (!fs::exists(dir_, ec)) {
        log_if_failed(create_private_dir(dir_), fmt::format("[archive] Creating {}", dir_.string()));
        return;
    }
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code remove_ec;
        if (is_record_name(it->path().filename().string())) fs::remove(it->path(), remove_ec);
    }
}

AudioArchive::~AudioArchive() { close_all(); }

AudioArchive::AudioArchive(AudioArchive&& o) noexcept
    : dir_(std::move(o.dir_)),
      options_(std::move(o.options_)),
      chunks_(std::move(o.chunks_)),
      sessions_(std::exchange(o.sessions_, {})),
      embeddings_(std::move(o.embeddings_)),
      ram_bytes_(std::exchange(o.ram_bytes_, 0)),
      embedding_count_(std::exchange(o.embedding_count_, 0)) {}

AudioArchive& AudioArchive::operator=(AudioArchive&& o) noexcept {
    if (this == &o) return *this;
    close_all();
    dir_ = std::move(o.dir_);
    options_ = std::move(o.options_);
    chunks_ = std::move(o.chunks_);
    sessions_ = std::exchange(o.sessions_, {});
    embeddings_ = std::move(o.embeddings_);
    ram_bytes_ = std::exchange(o.ram_bytes_, 0);
    embedding_count_ = std::exchange(o.embedding_count_, 0);
    return *this;
}

void AudioArchive::close_all() {
    for (auto& [key, disk] : sessions_) close_fd(disk.fd);
}

std::uint64_t AudioArchive::disk_total() const {
    std::uint64_t sum = 0;
    for (const auto& [key, disk] : sessions_) sum += disk.bytes_written;
    return sum;
}

void AudioArchive::evict_other_session(std::uint64_t keep_key, std::uint64_t r) {
    const std::uint64_t budget = options_.limits.disk_bytes;
    for (;;) {
        if (disk_total() + r <= budget) return;
        std::optional<std::uint64_t> victim;
        for (const auto& [key, disk] : sessions_)
            if (key != keep_key && (!victim || key < *victim)) victim = key;
        if (!victim) return;
        auto node = sessions_.extract(*victim);
        close_fd(node.mapped().fd);
        delete_record_file(node.mapped().path);
    }
}

void AudioArchive::ingest_audio(std::span<const float> samples, std::uint64_t key, double start) {
    if (samples.empty()) return;
    const std::size_t n = 4 * samples.size();
    while (ram_bytes_ + n > options_.limits.ram_bytes && !chunks_.empty()) {
        ram_bytes_ -= 4 * chunks_.front().samples.size();
        chunks_.pop_front();
    }
    if (samples.size() > options_.limits.max_chunk_samples) return;

    const std::uint64_t r = record_bytes(samples.size());
    evict_other_session(key, r);
    chunks_.push_back({.samples = std::vector<float>(samples.begin(), samples.end()), .session_key = key, .start = start});
    ram_bytes_ += n;
    if (disk_total() + r > options_.limits.disk_bytes) return;   // over budget with nothing left to evict
    append_record(samples, key, start);
}

void AudioArchive::append_record(std::span<const float> samples, std::uint64_t key, double start) {
    auto [it, created] = sessions_.try_emplace(key);
    SessionDisk& disk = it->second;
    if (created) {
        disk.path = record_path(dir_, key);
        disk.fd = open_record_file(disk.path);
        struct stat st{};
        if (disk.fd >= 0 && ::fstat(disk.fd, &st) == 0) disk.bytes_written = static_cast<std::uint64_t>(st.st_size);
    }
    if (disk.fd < 0) disk.fd = open_record_file(disk.path);
    if (disk.fd < 0 || disk.torn) return;

    // Where this record starts, to cut a torn one back off: a partial record would make every
    // later record unreadable.
    struct stat st{};
    if (::fstat(disk.fd, &st) != 0) return;

    const std::uint64_t count = samples.size();
    record_buffer_.resize(kRecordHeaderBytes + 4 * samples.size());
    std::memcpy(record_buffer_.data(), &count, 8);
    std::memcpy(record_buffer_.data() + 8, &start, 8);
    std::memcpy(record_buffer_.data() + kRecordHeaderBytes, samples.data(), 4 * samples.size());
    if (options_.write_record(disk.fd, record_buffer_)) {
        disk.bytes_written += record_buffer_.size();
    } else if (::ftruncate(disk.fd, st.st_size) != 0) {
        disk.torn = true;
    }
    if (record_buffer_.capacity() > kKeepBufferBytes) std::string().swap(record_buffer_);
}

void AudioArchive::ingest_embedding(ArchivedEmbedding e) {
    auto& list = embeddings_[e.cluster_id];
    list.push_back(std::move(e));
    ++embedding_count_;
    while (list.size() > options_.limits.embeddings_per_cluster) {
        list.pop_front();
        --embedding_count_;
    }
}

std::pair<std::vector<Embedding>, std::int32_t> AudioArchive::samples_for(std::int32_t cluster_id,
                                                                         std::uint64_t key) const {
    std::vector<Embedding> out;
    if (auto it = embeddings_.find(cluster_id); it != embeddings_.end())
        for (const auto& e : it->second)
            if (e.session_key == key) out.push_back(e.embedding);
    return {std::move(out), cluster_id};
}

ArchiveFreed AudioArchive::tick(double now) {
    ArchiveFreed freed;
    const double audio_cut = now - options_.limits.audio_age_seconds;
    while (!chunks_.empty() && chunks_.front().start < audio_cut) {
        const std::size_t bytes = 4 * chunks_.front().samples.size();
        ram_bytes_ -= bytes;
        freed.audio_bytes += bytes;
        chunks_.pop_front();
    }
    const double embedding_cut = now - options_.limits.embedding_age_seconds;
    for (auto it = embeddings_.begin(); it != embeddings_.end();) {
        auto& list = it->second;
        const auto before = list.size();
        std::erase_if(list, [&](const ArchivedEmbedding& e) { return std::isnan(e.time) || e.time < embedding_cut; });
        freed.embeddings += before - list.size();
        it = list.empty() ? embeddings_.erase(it) : std::next(it);
    }
    embedding_count_ -= freed.embeddings;
    return freed;
}

ArchiveUsage AudioArchive::usage() const {
    ArchiveUsage u{.ram_bytes = ram_bytes_, .disk_bytes = disk_total(), .embeddings = embedding_count_};
    if (!chunks_.empty()) {
        double latest = -INFINITY;
        for (const auto& c : chunks_)
            latest = std::max(latest, c.start + static_cast<double>(c.samples.size()) / kSampleRate);
        const double spanned = latest - chunks_.front().start;
        u.seconds = spanned > 0.0 ? spanned : 0.0;
    }
    return u;
}

ArchiveFreed AudioArchive::shed_ram() {
    const ArchiveFreed freed{.audio_bytes = ram_bytes_, .embeddings = embedding_count_};
    std::deque<AudioRecord>().swap(chunks_);
    embeddings_ = {};
    ram_bytes_ = 0;
    embedding_count_ = 0;
    std::string().swap(record_buffer_);
    close_all();
    return freed;
}

}  // namespace qv::diarization::wave11
