// The identity aggregator's look-back store: the recent system-lane audio (in memory, and
// appended to one record file per session key) and the recent speaker embeddings per cluster
// (in memory only), within fixed budgets. Nothing reads the record files back; they are the
// disk copy, deleted when their space is needed or when a new archive opens the folder.
//
// Record file "session_<key>.audio" in the scratch folder (folder 0700, files 0600, never
// opened through a link), records back to back, no header:
//
//   u64 LE  sample count n
//   f64 LE  chunk start, seconds on the caller's clock
//   n x f32 LE  16 kHz mono samples
//
// A record goes out in one write; a write that fails part-way is cut back off the file, so
// the file always ends on a record boundary.
//
// Owner: the identity aggregator, used under its lock (audio loop, aggregator calls, the
// memory watch). No lock of its own; file writes happen on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "diarization/identity/state/identity_space.h"

namespace qv::diarization::wave11 {

struct ArchiveLimits {
    std::size_t ram_bytes = 64u << 20;               // audio held in memory
    std::size_t max_chunk_samples = 16'777'216;      // larger chunks are not archived
    double audio_age_seconds = 600.0;
    std::uint64_t disk_bytes = 512u << 20;           // record files over all keys
    std::size_t embeddings_per_cluster = 64;         // newest kept
    double embedding_age_seconds = 3600.0;
};

struct ArchiveOptions {
    ArchiveLimits limits;
    // Writes one whole record to the file. Tests swap it to fail part-way.
    std::function<Status(int fd, std::string_view record)> write_record;
};

struct ArchivedEmbedding {
    std::uint64_t utterance_id = 0;
    std::uint64_t session_key = 0;
    Embedding embedding{};
    double time = 0.0;   // the utterance's start
    std::int32_t cluster_id = 0;
    std::uint8_t kind = 0;
};

struct ArchiveUsage {
    std::size_t ram_bytes = 0;
    std::uint64_t disk_bytes = 0;   // record bytes written over all keys
    double seconds = 0.0;           // latest chunk end minus the oldest chunk's start
    std::size_t embeddings = 0;
};

// Audio bytes and embedding records let go of by tick or shed_ram.
struct ArchiveFreed {
    std::size_t audio_bytes = 0;
    std::size_t embeddings = 0;
};

class AudioArchive {
public:
    static constexpr double kSampleRate = 16000.0;

    // Creates the folder (and its parents) when missing; otherwise deletes the record files an
    // earlier archive left there. Failures leave the archive working in memory.
    explicit AudioArchive(std::filesystem::path scratch_dir, ArchiveOptions options = {});
    ~AudioArchive();
    AudioArchive(AudioArchive&& other) noexcept;
    AudioArchive& operator=(AudioArchive&& other) noexcept;
    AudioArchive(const AudioArchive&) = delete;
    AudioArchive& operator=(const AudioArchive&) = delete;

    void ingest_audio(std::span<const float> samples, std::uint64_t session_key, double start);
    void ingest_embedding(ArchivedEmbedding embedding);

    // The cluster's embeddings of that session, oldest first, beside the cluster id.
    std::pair<std::vector<Embedding>, std::int32_t> samples_for(std::int32_t cluster_id,
                                                               std::uint64_t session_key) const;

    // Drops audio that started more than 600 s before `now` and embeddings timed more than
    // 3600 s before it (a NaN time counts as old).
    ArchiveFreed tick(double now);
    ArchiveUsage usage() const;
    // Lets go of all memory; the record files and their byte counts stay, and the next chunk is
    // appended to its file again.
    ArchiveFreed shed_ram();

    const std::filesystem::path& scratch_dir() const { return dir_; }
    static std::filesystem::path record_path(const std::filesystem::path& scratch_dir, std::uint64_t session_key);

private:
    struct AudioRecord {
        std::vector<float> samples;
        std::uint64_t session_key = 0;
        double start = 0.0;
    };
    struct SessionDisk {
        std::filesystem::path path;
        std::uint64_t bytes_written = 0;
        int fd = -1;
        bool torn = false;   // a failed write could not be cut back: nothing more goes in
    };

    std::uint64_t disk_total() const;
    void evict_other_session(std::uint64_t keep_key, std::uint64_t record_bytes);
    void append_record(std::span<const float> samples, std::uint64_t session_key, double start);
    void close_all();

    std::filesystem::path dir_;
    ArchiveOptions options_;
    std::deque<AudioRecord> chunks_;
    std::unordered_map<std::uint64_t, SessionDisk> sessions_;
    std::unordered_map<std::int32_t, std::deque<ArchivedEmbedding>> embeddings_;
    std::size_t ram_bytes_ = 0;
    std::size_t embedding_count_ = 0;
    std::string record_buffer_;   // reused between records
};

}  // namespace qv::diarization::wave11
