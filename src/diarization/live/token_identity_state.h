// What live token identity keeps between rows besides the centroid store and its archive: the
// rolling windows of the token feature rows (MatrixWriterState), the detectors' batch list, the
// log of recent boundaries, each embedding kind's last token embedding for the cosine drops,
// and the hand-over from a row's classification to its feature pass.
//
// Session start empties all of it (LiveSpeakerIdentity::reset_for_session): session
// times restart at 0, so a window or boundary of the last session would be read as this one's.
//
// Thread rule: each slot has its own lock, taken for one read or push; the audio loop is the
// only writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/acoustic_features.h"
#include "core/guarded.h"
#include "diarization/tokens/boundary_candidate.h"

namespace qv::diarization {

// Short rolling windows over the last tokens written. NaN stands for "not enough data".
class MatrixWriterState {
public:
    static constexpr std::size_t kClusterWindow = 5;
    static constexpr std::size_t kGapWindow = 5;
    static constexpr std::size_t kValueWindow = 10;

    std::optional<double> previous_token_end;
    std::optional<float> previous_overlap;

    void push_cluster(std::int32_t id);
    void push_gap(double gap_s);
    // These three ignore values that are not finite.
    void push_f0(float hz);
    void push_rms(float rms);
    void push_rate(float rate);

    // Population statistics; NaN with fewer than 2 values.
    float rate_variance() const;
    float speaker_entropy_last5() const;
    std::pair<float, float> pause_window_stats() const;
    // sqrt(u v) of the relative rises of f0 and rms over their window means, each clamped to
    // [0, 1]; 0 with fewer than 3 values in either window.
    float emphasis_score(float f0, float rms) const;

    const std::deque<std::int32_t>& clusters() const { return clusters_; }
    const std::deque<float>& f0_values() const { return f0_; }

private:
    std::deque<std::int32_t> clusters_;
    std::deque<double> gaps_;
    std::deque<float> f0_;
    std::deque<float> rms_;
    std::deque<float> rates_;
};

// One faithful-cascade boundary as the session heard it.
struct RecentBoundary {
    std::uint64_t wall_clock_ms = 0;
    std::string session_id;
    double t = 0.0;
};

// What a row's classification leaves for its feature pass.
struct ClassifiedRow {
    std::uint32_t sequence = 0;
    std::optional<std::uint64_t> tick;          // none when token identity is off
    std::vector<std::vector<float>> embeddings; // per token, possibly empty
    std::vector<double> times;                  // per token: aligned end, else start
    // The analysis of the row's audio, which the feature pass reads again: the analysis is
    // most of a row's identity work. None when token identity is off.
    std::shared_ptr<const std::pair<audio::AcousticFeatures, audio::FrameSeries>> acoustics;
};

inline constexpr std::size_t kChangePointListLimit = 500;
inline constexpr std::size_t kBoundaryListLimit = 200;

struct TokenIdentityLoopState {
    Guarded<MatrixWriterState> matrix_writer;
    Guarded<std::deque<LiveBoundaryCandidate>> batch_candidates;
    Guarded<std::deque<RecentBoundary>> recent_boundaries;
    // Under "wespeaker" and "plda".
    Guarded<std::map<std::string, std::vector<float>>> previous_embeddings;
    Guarded<std::optional<ClassifiedRow>> last_row;
};

// Appends and drops from the front until `limit` holds.
template <class T>
void push_bounded(std::deque<T>& list, T value, std::size_t limit) {
    list.push_back(std::move(value));
    while (list.size() > limit) list.pop_front();
}

}  // namespace qv::diarization
