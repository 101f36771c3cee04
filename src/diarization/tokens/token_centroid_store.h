// The token-level speakers of a recording session: one centroid per cluster, each a unit-length
// embedding with its member count, an optional display label and a running profile of thirteen
// voice measures. The audio loop asks which cluster an embedding belongs to and whether a token
// group should found a new one; the EM pass merges clusters that turn out to be one speaker and
// rebuilds the centroids from trusted evidence. Every cluster id of token-level identity is
// issued here, and ids only grow within a session.
//
//   auto d = store.evaluate_spawn_or_stay(pooled, f0_present, f0_hz, 0.75f);
//   if (std::holds_alternative<Spawn>(d)) cluster = store.spawn(pooled, t);
//
// Embeddings of different spaces (128-value PLDA vectors, wav2vec2 vectors) may live in one
// store; every comparison skips centroids whose length differs from the query. The order of
// `centroids` is creation order and breaks every tie.
//
// The application holds one store (AppState::token_centroids), emptied at each session start.
// Thread rule: no locking inside; callers hold the slot's lock for each operation or sequence,
// and take it before the token embedding archive's when they need both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::diarization {

// The thirteen voice measures of a running profile, in slot order.
enum class ProfileSlot : std::uint8_t {
    F0Mean,
    FormantF1,
    FormantF2,
    FormantF3,
    JitterPct,
    ShimmerPct,
    HnrDb,
    SpeakingRateLocal,
    RmsMean,
    SpectralCentroid,
    SpectralRolloff,
    VoicedFraction,
    VadPosterior,
};
inline constexpr std::size_t kProfileSlotCount = 13;

// Below these a deviation is not trusted as a spread: a centroid whose few samples agree closely
// would otherwise call every new sample far away.
inline constexpr std::array<float, kProfileSlotCount> kProfileZFloors = {
    10.0f, 40.0f, 80.0f, 100.0f, 3.0f, 3.0f, 2.0f, 0.8f, 0.02f, 300.0f, 500.0f, 0.15f, 0.15f};

// One segment's averages of the thirteen measures; a slot is empty when the segment had none.
struct FragmentProfile {
    std::array<std::optional<float>, kProfileSlotCount> values{};

    std::optional<float>& operator[](ProfileSlot s) { return values[static_cast<std::size_t>(s)]; }
    const std::optional<float>& operator[](ProfileSlot s) const { return values[static_cast<std::size_t>(s)]; }
};

// Welford's running mean and sum of squared deviations of one measure.
struct FeatureStat {
    float mean = 0.0f;
    float m2 = 0.0f;
    std::uint32_t count = 0;
};

// The seven agreement families, in order; speaker_id comes from the embedding cosine, the
// others from the voice measures.
enum class CategoryFamily : std::uint8_t { Pitch, Formants, Phonation, Voicing, Energy, Spectral, SpeakerId };
inline constexpr std::size_t kCategoryFamilyCount = 7;
inline constexpr std::size_t kAcousticFamilyCount = 6;   // all but speaker_id
inline constexpr std::array<std::string_view, kCategoryFamilyCount> kCategoryFamilyNames = {
    "pitch", "formants", "phonation", "voicing", "energy", "spectral", "speaker_id"};

// Per-family agreement of a segment with a centroid, each in [0, 1]; NaN for a missing family.
struct CategoryScores {
    std::array<float, kCategoryFamilyCount> scores{};
    std::uint8_t present = 0;   // families that are not missing

    float operator[](CategoryFamily f) const { return scores[static_cast<std::size_t>(f)]; }
};

struct TokenCentroid {
    std::int32_t id = 0;                 // also the speaker index the callers use
    std::vector<float> embedding;        // unit length unless created from a near-zero vector
    std::uint64_t member_count = 0;
    double first_seen = 0.0;             // session seconds
    double last_seen = 0.0;
    std::optional<std::string> label;    // display label; "Speaker {id}" when none
    float var = 0.0f;
    float f0 = std::numeric_limits<float>::quiet_NaN();   // Hz reference; NaN until an EM refit
    std::uint32_t f0_count = 0;
    std::array<FeatureStat, kProfileSlotCount> profile{};

    // How well `fragment` fits this centroid's running profile, family by family, with
    // speaker_id from `cosine`. A measure scores only once the centroid has two samples of it.
    CategoryScores category_scores(const FragmentProfile& fragment, float cosine) const;
};

enum class SpawnDecisionKind : std::uint8_t { StrongAccept, CorroborateAccept };

// Where a per-token identity vote comes from.
enum class SignalKind : std::uint8_t { Wav2vec2Cosine, F0Gate, WeSpeakerPlda, OverlapModulator, ChangePointPrior };

std::string_view to_string(SpawnDecisionKind kind);
std::string_view to_string(SignalKind kind);

// The three answers of evaluate_spawn_or_stay.
struct Spawn {
    bool operator==(const Spawn&) const = default;
};
struct StayWith {
    std::int32_t cluster_id = 0;
    float cosine = 0.0f;
    SpawnDecisionKind kind = SpawnDecisionKind::StrongAccept;
    bool operator==(const StayWith&) const = default;
};
struct HoldPending {
    std::optional<std::int32_t> fallback_cluster_id;
    float fallback_cosine = 0.0f;
    std::uint64_t pending_rejections = 0;   // the counter after this call
    bool operator==(const HoldPending&) const = default;
};
using SpawnDecision = std::variant<Spawn, StayWith, HoldPending>;

// The decision as log lines show it: the variant's name, then its fields by name, e.g.
// "StayWith { cluster_id: 3, cosine: 0.81, kind: StrongAccept }".
std::string to_string(const SpawnDecision& decision);

struct ClusterScore {
    std::int32_t id = 0;
    float score = 0.0f;
    bool operator==(const ClusterScore&) const = default;
};

struct Classification {
    ClusterScore best;
    std::optional<ClusterScore> runner_up;
};

// One merge of a consolidation: `from` disappeared into `to`. Later entries may name as `to`
// the survivor of an earlier one; consumers re-key anything stored under `from`.
struct ClusterMerge {
    std::int32_t from = 0;
    std::int32_t to = 0;
    bool operator==(const ClusterMerge&) const = default;
};
using MergeMap = std::vector<ClusterMerge>;

// Scales `v` to unit length; a vector whose squared length is at most 1e-8 stays as it is.
void normalize_embedding(std::span<float> v);

// The F0 gate between a segment's F0 and a centroid's reference: 1 within 15 Hz, 0 from 50 Hz,
// linear between. Both values must be finite.
float f0_gate_weight(float f0_hz, float centroid_f0);

class TokenCentroidStore {
public:
    // Creation order; the EM refit rebuilds it in place.
    std::vector<TokenCentroid> centroids;
    // Consecutive evaluate_spawn_or_stay calls without an accepted cluster; the third spawns.
    std::uint64_t pending_rejections = 0;
    std::uint32_t next_id = 1;

    // The session start's reset: no centroids, counter 0, next id 1.
    void clear();

    const TokenCentroid* find(std::int32_t id) const;
    TokenCentroid* find(std::int32_t id);

    // Best and runner-up by dot product over centroids of the query's length; the earlier
    // centroid wins ties. None when no centroid has that length.
    std::optional<Classification> classify(std::span<const float> embedding) const;
    // None for an unknown id or a different length.
    std::optional<float> cosine_to(std::int32_t cluster_id, std::span<const float> embedding) const;
    // Whether a token group joins a cluster: a cosine at the threshold accepts, one within 0.05
    // of it accepts when the F0 gate agrees; the F0 gate below 0.3 vetoes. Without an accepted
    // cluster the group is held, and the third hold in a row spawns.
    SpawnDecision evaluate_spawn_or_stay(std::span<const float> embedding, bool f0_present, float f0_hz,
                                                float accept_threshold);
    // A new cluster from `embedding` (normalised, no length check); returns its id.
    std::int32_t spawn(std::span<const float> embedding, double time_s);
    // Folds a segment's finite measures into the cluster's running profile; unknown ids are
    // ignored.
    void apply_fragment_profile(std::int32_t cluster_id, const FragmentProfile& fragment);
    // Merges, one pair at a time, the pair whose voice families and cosine all agree at
    // `min_category_score` or better, most agreeing first, until none does.
    MergeMap consolidate_with_categories(float min_category_score);
    // Merges, one pair at a time, the pair of highest cosine at `threshold` or above; the
    // survivor keeps its own profile.
    MergeMap consolidate_by_cosine(float threshold);
};

}  // namespace qv::diarization
