// How strongly 41 acoustic and speaker-embedding signals change at a point of a finished
// recording: an audit instrument of the final re-pass, which asks it about every speaker-label
// edge it decided and for the strongest change points of the whole session. Nothing here
// changes a label or a row.
//
//   BoundarySignalMatrix m(tokens, {});            // tokens in time order, borrowed
//   if (auto r = m.report_at_index(j, edge_t)) log(r->compact_top(8));
//   for (const auto& r : m.strongest_reports(80, 3)) ...
//
// Per signal and token position i the matrix holds the contrast between the `window` tokens
// before i and the `window` tokens from i on (scalars: |mean difference| over the pooled sample
// spread; vectors: the cosine drop between the two mean vectors), and that contrast as a z-score
// against every position of the same signal. A report sums the positive z-scores into a composite;
// a change is strong when enough signal families fire and the composite is high enough.
//
// Thread rule: a matrix is built once and only read afterwards; reading is safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/token_features.h"

namespace qv::audio {
struct FrameSeries;
}

namespace qv::diarization {

inline constexpr std::size_t kBoundarySignalCount = 41;

// In the order of family summaries and of compact_families.
enum class SignalFamily { Pitch, Phonation, Formants, Spectral, Energy, Voicing, SpeakerId };
inline constexpr std::size_t kSignalFamilyCount = 7;
std::string_view signal_family_word(SignalFamily family);   // "pitch", ..., "speaker_id"

// The names of the 41 signals in table order (the order of examination and of ties).
std::span<const std::string_view, kBoundarySignalCount> boundary_signal_names();

// A row's value of a named signal; none for a name outside the table, a signal of the other
// kind, or no stored value.
std::optional<float> scalar_value(const db::TokenFeatures& row, std::string_view name);
const std::vector<float>* vector_value(const db::TokenFeatures& row, std::string_view name);

// The contrast of one column at index i with `window` values on each side; none near the start,
// at the end, or with fewer than 2 usable values on a side.
std::optional<float> scalar_shift(std::span<const std::optional<float>> values, std::size_t i, std::size_t window);
std::optional<float> vector_shift(std::span<const std::vector<float>* const> values, std::size_t i,
                                  std::size_t window);
// Finite present entries as z-scores (sample deviation); every entry none with fewer than 2 of
// them or no spread.
std::vector<std::optional<float>> zscore_within(std::span<const std::optional<float>> column);
// The element-wise mean; none for no vectors, an empty first vector or a length that differs.
std::optional<std::vector<float>> mean_vec(std::span<const std::vector<float>* const> vectors);

struct BoundarySignalConfig {
    std::size_t window = 3;
    std::size_t min_fired_families = 3;
    float fire_z = 1.5f;
    float strong_composite_z = 5.0f;
};

struct SignalDelta {
    std::optional<float> raw_shift;
    std::optional<float> z;
    std::string_view name;
    float positive_z = 0.0f;
    bool fired = false;
    SignalFamily family = SignalFamily::Pitch;
};

struct FamilySummary {
    std::size_t fired_signals = 0;
    float max_z = 0.0f;
    SignalFamily family = SignalFamily::Pitch;
};

struct BoundarySignalReport {
    std::vector<SignalDelta> top_signals;        // at most 12, each with a positive z
    std::vector<FamilySummary> family_summary;   // all seven, in family order
    std::vector<SignalDelta> all_signals;        // by positive z, ties in table order
    double requested_t = 0.0;
    std::size_t token_idx = 0;
    double t = 0.0;
    double left_start = 0.0;
    double left_end = 0.0;
    double right_start = 0.0;
    double right_end = 0.0;
    std::size_t window_tokens = 0;
    std::size_t available_signals = 0;
    std::size_t fired_signals = 0;
    std::size_t fired_families = 0;
    float composite_z = 0.0f;
    bool strong_change = false;

    std::string compact_top(std::size_t n) const;   // "name:z,name:z"
    std::string compact_families() const;           // fired families only, "family:max_z,..."
};

// The report's JSON with its fields in declaration order (absent values null).
nlohmann::ordered_json boundary_signal_report_json(const BoundarySignalReport& report);

// The summary part of a report from the 41 (shift, z) pairs in table order; positions and times
// are left to the caller.
BoundarySignalReport summarize_signals(std::span<const std::optional<float>, kBoundarySignalCount> shifts,
                                       std::span<const std::optional<float>, kBoundarySignalCount> zs,
                                       const BoundarySignalConfig& config);

class BoundarySignalMatrix {
public:
    // Computes every column; `tokens` must outlive the matrix.
    BoundarySignalMatrix(std::span<const db::TokenFeatures> tokens, BoundarySignalConfig config);

    std::size_t size() const { return tokens_.size(); }
    std::span<const db::TokenFeatures> tokens() const { return tokens_; }
    const BoundarySignalConfig& config() const { return config_; }

    // None with at most 2 x window rows, or when the window does not fit around `index`.
    std::optional<BoundarySignalReport> report_at_index(std::size_t index, double requested_t) const;
    // Strong reports, the strongest first, none within `min_separation` tokens of one already
    // taken, at most `max_reports`; returned in time order.
    std::vector<BoundarySignalReport> strongest_reports(std::size_t max_reports, std::size_t min_separation) const;

private:
    std::optional<float> composite_at(std::size_t index, bool* strong) const;

    std::span<const db::TokenFeatures> tokens_;
    BoundarySignalConfig config_;
    std::array<std::vector<std::optional<float>>, kBoundarySignalCount> shifts_;
    std::array<std::vector<std::optional<float>>, kBoundarySignalCount> zs_;
};

// One synthetic token per speaker-embedding window (centre time, non-empty vector): the window's
// voice-frame summary over centre +- max(max(window_secs, 0.1) / 2, 0.05), its vector as the
// speaker embedding, and the PLDA vector nearest in time when within `max_gap_secs`. In time order.
std::vector<db::TokenFeatures> dense_boundary_tokens_from_audio_windows(
    const audio::FrameSeries& frames, std::span<const std::vector<float>> embeddings,
    std::span<const double> centres, std::span<const std::vector<float>> plda_embeddings,
    std::span<const double> plda_times, double window_secs, double max_gap_secs);

}  // namespace qv::diarization
