// The faithful cascade: a live speaker-change detector that calibrates itself on boundaries the
// rest of the system already believes (pseudo ground truth: confirmed change points, starts of
// committed rows, speaker changes between rows). Every 20th token it contrasts, at every position
// of its last 180 tokens, the three tokens before with the three after on 38 features, takes as
// positives the positions within 1.5 s of those boundaries, and keeps the positions that look
// like the positives:
//
//   level 1    the feature whose threshold, as low as every positive needs, fires at the fewest
//              positions: its fired positions survive;
//   level 2..  each time the unused feature whose range over the positives rejects the most
//              survivors, until none rejects anything or 20 levels are used.
//
// Every positive survives every level, so the cascade never misses its own pseudo ground truth;
// what it adds are the other survivors. Reported boundaries are remembered by their millisecond
// (the last 512), so none is reported twice.
//
//   cascade.add_pseudo_gt_typed(PseudoGtKind::RowStart, row_start);
//   for (auto& c : cascade.on_token(snapshot)) report(c);   // Confirmed; empty on 19 calls of 20
//
// Nothing is ever reset: a recording session starts on the previous session's rings.
// Thread rule: no locking inside; the owner locks it for each call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/tokens/boundary_candidate.h"

namespace qv::diarization {

inline constexpr std::size_t kFaithfulScalarCount = 32;
inline constexpr std::size_t kFaithfulVectorCount = 6;
inline constexpr std::size_t kFaithfulFeatureCount = kFaithfulScalarCount + kFaithfulVectorCount;

// In the order features are examined, which also breaks ties; scalars first, then vectors.
inline constexpr std::array<std::string_view, kFaithfulFeatureCount> kFaithfulFeatures = {
    "zcr_mean", "rms_mean", "vad_posterior", "f0_mean", "energy_slope", "spectral_centroid",
    "spectral_rolloff", "shimmer_pct", "pitch_slope_hz_per_s", "pyannote_silence", "spectral_crest",
    "jitter_pct", "formant_f2", "spectral_skewness", "formant_f2_bw", "pyannote_overlap_local_ratio",
    "f3_minus_f2", "spectral_flatness", "formant_f3_bw", "h1_a3_db", "f0_derivative_mean", "naq",
    "spectral_kurtosis", "formant_f1_intensity", "formant_f2_intensity", "f2_minus_f1", "hnr_db",
    "formant_f1", "formant_f1_bw", "formant_f3", "cpp_db", "f0_contour_skewness",
    // Vectors. Live, only the two embeddings are filled.
    "mfcc_mean", "chroma_mean", "log_mel_mean", "spectral_contrast_mean", "wespeaker_emb", "plda_whitened_emb"};

// One committed word token.
struct TokenSnapshot {
    std::optional<double> embedding_gap_s;   // token to its speaker embedding; not read here
    // By the index of kFaithfulFeatures; a value may be empty or not finite.
    std::array<std::optional<float>, kFaithfulScalarCount> scalars{};
    // By the index of kFaithfulFeatures minus kFaithfulScalarCount; one dimension per feature.
    std::array<std::optional<std::vector<float>>, kFaithfulVectorCount> vectors{};
    double t = 0.0;   // the token's start, seconds on the session clock

    // False, and nothing set, for a name outside the table of its kind.
    bool set_scalar(std::string_view name, std::optional<float> value);
    bool set_vector(std::string_view name, std::optional<std::vector<float>> value);
};

// Where a pseudo ground-truth time comes from.
enum class PseudoGtKind : std::uint8_t {
    ChangePoint = 0,     // a Confirmed change-point candidate
    RowStart = 1,        // the first token of every committed row
    SpeakerChange = 2,   // a committed row whose speaker differs from the previous row's
};

struct FaithfulCascadeSettings {
    std::size_t max_tokens = 180;
    std::uint32_t run_every = 20;     // calls of on_token per run
    std::size_t half_window = 3;
    std::size_t min_tokens = 60;      // tokens a run needs
    std::size_t min_positives = 3;
    std::size_t max_levels = 20;      // level 1 and at most 19 reject levels
    double match_tolerance_s = 1.5;   // inclusive
    std::size_t pseudo_gt_cap = 30;   // times kept per kind
};

class FaithfulCascade {
public:
    explicit FaithfulCascade(FaithfulCascadeSettings settings = {});

    // Records the token; on every run_every-th call the result of run_cascade, else empty.
    std::vector<BoundaryCandidate> on_token(TokenSnapshot snapshot);
    // One run over the current tokens; remembers what it reports.
    std::vector<BoundaryCandidate> run_cascade();

    void add_pseudo_gt(double t) { add_pseudo_gt_typed(PseudoGtKind::ChangePoint, t); }
    void add_pseudo_gt_typed(PseudoGtKind kind, double t);

    const std::deque<TokenSnapshot>& tokens() const { return tokens_; }
    const std::deque<std::int64_t>& emitted_ms() const { return emitted_ms_; }
    std::uint32_t calls_since_run() const { return calls_since_run_; }

private:
    FaithfulCascadeSettings settings_;
    std::deque<TokenSnapshot> tokens_;
    std::array<std::deque<double>, 3> pseudo_gt_;
    std::deque<std::int64_t> emitted_ms_;
    std::uint32_t calls_since_run_ = 0;
};

// shifts[feature][position]: position p stands for the boundary in front of token
// half_window + p; empty where the contrast is absent.
using FaithfulShiftTable = std::vector<std::vector<std::optional<float>>>;

FaithfulShiftTable faithful_shift_table(const std::deque<TokenSnapshot>& tokens, std::size_t half_window);

// 1 - cos between the two sides' mean vectors, in [0, 2]; empty when a side has no vector, the
// first left one is empty, the sides' first vectors differ in dimension, or a mean's norm is
// below 1e-8. A vector whose dimension differs from its side's first is left out of that mean.
std::optional<float> faithful_vector_shift(std::span<const std::vector<float>* const> left,
                                           std::span<const std::vector<float>* const> right);

struct FaithfulSelection {
    std::vector<std::size_t> survivors;   // positions, ascending
    std::vector<std::size_t> used;        // features in the order they were adopted
};

// The levels over a shift table, calibrated on `positives` (ascending positions); none when no
// feature has a value at every positive.
std::optional<FaithfulSelection> faithful_select(const FaithfulShiftTable& shifts,
                                                 std::span<const std::size_t> positives, std::size_t max_levels);

}  // namespace qv::diarization
