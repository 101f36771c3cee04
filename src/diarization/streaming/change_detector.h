// Speaker changes at a finer grain than utterances. Every speech step (0.5 s) the diarizer
// embeds the newest 2 s of audio into the EmbeddingStream; the change detector labels the
// embeddings of the last 5 s with their nearest speaker and reports a change wherever two
// neighbours differ.
//
//   stream.advance(8000);                                  // every step
//   stream.tick(model, rolling_buffer, speech, now);       // at most once per 8,000 samples
//   auto changes = change_detector::detect_from_stream(stream, clustering.speakers, 0.72f, now);
//
// The detector keeps no state: a change is reported again on every call while both of its
// embeddings stay inside the look-back.
//
// Owner: the diarizer's thread; nothing here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "diarization/streaming/diarize_messages.h"

namespace qv::diarization {

class EmbeddingModel;
struct SpeakerCentroid;

class EmbeddingStream {
public:
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::size_t kWindowSamples = 32000;   // 2 s
    static constexpr std::uint64_t kTickSamples = 8000;    // at most one extraction per 0.5 s

    struct Entry {
        std::vector<float> embedding;
        double time = 0.0;   // session seconds of the window's centre
    };

    // Counts the samples the owner fed; saturates.
    void advance(std::uint64_t samples);

    // Embeds the newest 2 s of `buffer` when `active`, the buffer holds 2 s and 8,000 samples
    // passed since the last extraction; the entry is stamped `now` - 1 s. A failed extraction is
    // logged and skipped. The result lives until the next tick.
    const Entry* tick(EmbeddingModel& model, std::span<const float> buffer, bool active, double now);

    // Entries with from <= time <= to, oldest first.
    std::vector<const Entry*> range(double from, double to) const;

    const std::deque<Entry>& entries() const { return entries_; }
    std::uint64_t samples_seen() const { return samples_seen_; }

private:
    std::deque<Entry> entries_;
    std::optional<std::uint64_t> last_tick_at_;
    std::uint64_t samples_seen_ = 0;
};

namespace change_detector {

inline constexpr double kLookbackSeconds = 5.0;

// Change points among the last 5 s of the stream, in time order; none without speakers.
std::vector<ChangePoint> detect_from_stream(const EmbeddingStream& stream, std::span<const SpeakerCentroid> speakers,
                                            float threshold, double now);

}  // namespace change_detector

}  // namespace qv::diarization
