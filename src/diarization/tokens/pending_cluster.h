// The token buffer of the deferred-centroid mode (off unless QUORVANE_PENDING_CLUSTER is "1" or
// "true"): the last 300 committed system-lane tokens, and the positions among them where the
// co-occurrence detector saw a speaker change, which divide the window into single-speaker
// partitions. It only keeps them: it spawns nothing, writes nothing, and nothing reads it back.
//
//   manager.push_token(std::move(token));
//   if (fired) manager.push_boundary(manager.tokens().size() - 1);
//
// Thread rule: no locking inside; the owner locks it for one push_token and at most one
// push_boundary.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "diarization/tokens/cooccurrence_detector.h"

namespace qv::diarization {

// One committed token as the audio loop built it; the manager never looks inside.
struct PendingToken {
    std::string text;
    double start = 0.0;
    double end = 0.0;
    std::array<std::optional<float>, kCooccurrenceSignalCount> signals{};   // as the detectors got them
    std::optional<float> local_density;   // recent events within 1.5 s, over 3
    CooccurrenceTag tag;                  // the row and the token's index there
    double audio_offset_s = 0.0;          // session time of the audio it came from
};

class PendingClusterManager {
public:
    static constexpr std::size_t kMaxTokens = 300;

    // Appends; the oldest token falls out past 300, and the boundaries shift with it (one that
    // reaches 0 no longer divides anything and is dropped).
    void push_token(PendingToken token);
    // A boundary in front of token `index`; ignored for 0, an index past the held tokens, or
    // one already recorded.
    void push_boundary(std::size_t index);

    const std::deque<PendingToken>& tokens() const { return tokens_; }
    const std::vector<std::size_t>& boundaries() const { return boundaries_; }   // ascending

private:
    std::deque<PendingToken> tokens_;
    std::vector<std::size_t> boundaries_;
};

}  // namespace qv::diarization
