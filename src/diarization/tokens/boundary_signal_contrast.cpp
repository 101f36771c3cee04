/*
 * Measures how much each signal in the table differs between the tokens just before a position and
 * those from it on, and turns this into reports of likely changes. The BoundarySignalMatrix
 * constructor does the heavy work once: it pulls each signal out of the tokens as a column,
 * computes a shift per position and normalises the column, so a z tells how unusual a shift is
 * among these tokens. Reports then only look up one index and fold it into families and a verdict.
 * strongest_reports ranks positions by a light version of that verdict first. Tokens can also be
 * built from plain audio windows.
 */
#include "diarization/tokens/boundary_signal_contrast.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/acoustic_frame_series.h"
#include "core/json_null.h"

namespace qv::diarization {
namespace {

using TF = db::TokenFeatures;
using ScalarField = std::optional<float> TF::*;
using VectorField = std::optional<db::FloatRow> TF::*;
using Fam = SignalFamily;

// The field order matters to the table below: scalar rows stop after the third value, while vector
// rows put nullptr there to reach the fourth. The constructor takes a row without a scalar to be a
// vector row and uses its vector member unchecked.
struct SignalSpec {
    std::string_view name;
    Fam family;
    ScalarField scalar = nullptr;   // exactly one of the two is set
    VectorField vector = nullptr;
};

// The report's short list of the strongest changes (all 41 stay in all_signals): at least the 8 the
// final re-pass logs; longer only lengthens every report.
constexpr std::size_t kTopSignals = 12;

// The table order fixes examination, ties and families.
const std::array<SignalSpec, kBoundarySignalCount> kSignals{{
    {"f0_mean", Fam::Pitch, &TF::f0_mean},
    {"rms_mean", Fam::Energy, &TF::rms_mean},
    {"spectral_centroid", Fam::Spectral, &TF::spectral_centroid},
    {"spectral_rolloff", Fam::Spectral, &TF::spectral_rolloff},
    {"spectral_flatness", Fam::Spectral, &TF::spectral_flatness},
    {"zcr_mean", Fam::Energy, &TF::zcr_mean},
    {"pitch_slope_hz_per_s", Fam::Pitch, &TF::pitch_slope_hz_per_s},
    {"energy_slope", Fam::Energy, &TF::energy_slope},
    {"jitter_pct", Fam::Phonation, &TF::jitter_pct},
    {"shimmer_pct", Fam::Phonation, &TF::shimmer_pct},
    {"vad_posterior", Fam::Voicing, &TF::vad_posterior},
    {"voiced_fraction", Fam::Voicing, &TF::voiced_fraction},
    {"formant_f1", Fam::Formants, &TF::formant_f1},
    {"formant_f2", Fam::Formants, &TF::formant_f2},
    {"formant_f3", Fam::Formants, &TF::formant_f3},
    {"hnr_db", Fam::Phonation, &TF::hnr_db},
    {"naq", Fam::Phonation, &TF::naq},
    {"spectral_skewness", Fam::Spectral, &TF::spectral_skewness},
    {"spectral_kurtosis", Fam::Spectral, &TF::spectral_kurtosis},
    {"formant_f1_bw", Fam::Formants, &TF::formant_f1_bw},
    {"formant_f2_bw", Fam::Formants, &TF::formant_f2_bw},
    {"formant_f3_bw", Fam::Formants, &TF::formant_f3_bw},
    {"cpp_db", Fam::Phonation, &TF::cpp_db},
    {"h1_h2_db", Fam::Phonation, &TF::h1_h2_db},
    {"h1_a3_db", Fam::Phonation, &TF::h1_a3_db},
    {"spectral_crest", Fam::Spectral, &TF::spectral_crest},
    {"f0_contour_skewness", Fam::Pitch, &TF::f0_contour_skewness},
    {"f0_derivative_mean", Fam::Pitch, &TF::f0_derivative_mean},
    {"f2_minus_f1", Fam::Formants, &TF::f2_minus_f1},
    {"f3_minus_f2", Fam::Formants, &TF::f3_minus_f2},
    {"formant_f1_intensity", Fam::Formants, &TF::formant_f1_intensity},
    {"formant_f2_intensity", Fam::Formants, &TF::formant_f2_intensity},
    {"formant_f3_intensity", Fam::Formants, &TF::formant_f3_intensity},
    {"pyannote_overlap_local_ratio", Fam::Voicing, &TF::pyannote_overlap_local_ratio},
    {"pyannote_silence", Fam::Voicing, &TF::pyannote_silence},
    {"mfcc_mean", Fam::Spectral, nullptr, &TF::mfcc_mean},
    {"chroma_mean", Fam::Spectral, nullptr, &TF::chroma_mean},
    {"log_mel_mean", Fam::Spectral, nullptr, &TF::log_mel_mean},
    {"spectral_contrast_mean", Fam::Spectral, nullptr, &TF::spectral_contrast_mean},
    {"wespeaker_emb", Fam::SpeakerId, nullptr, &TF::wespeaker_emb},
    {"plda_whitened_emb", Fam::SpeakerId, nullptr, &TF::plda_whitened_emb},
}};

// Filled from kSignals at start-up, so it has to stay below that table: objects in one source file
// are initialised in the order they are defined.
const std::array<std::string_view, kBoundarySignalCount> kSignalNames = [] {
    std::array<std::string_view, kBoundarySignalCount> out{};
    for (std::size_t k = 0; k < kBoundarySignalCount; ++k) out[k] = kSignals[k].name;
    return out;
}();

// A linear search by exact name, null when there is no such signal. The matrix walks the table by
// index instead and does not pay for this per token.
const SignalSpec* find_signal(std::string_view name) {
    for (const auto& s : kSignals)
        if (s.name == name) return &s;
    return nullptr;
}

// The window sides of index i: [i - w, i) and [i, min(n, i + w)); none when either is empty.
struct Sides {
    std::size_t left_begin, right_end;
};
// The left side must be full, while the right may be cut short by the end of the data. With 10
// tokens and a window of 4, index 8 compares [4, 8) with [8, 10), and index 3 has no sides. A
// window of 0 or an index at or past the end gives none.
std::optional<Sides> sides_at(std::size_t n, std::size_t i, std::size_t w) {
    if (i < w || std::min(n, i + w) <= i) return std::nullopt;
    return Sides{i - w, std::min(n, i + w)};
}

struct MeanVar {
    float mean = 0.0f;
    float var = 0.0f;
};
// Sample variance, divided by n - 1, so the caller must pass at least two values; 1 and 3 give
// mean 2 and variance 2.
MeanVar mean_var(std::span<const float> v) {
    float sum = 0.0f;
    for (float x : v) sum += x;
    const float mean = sum / static_cast<float>(v.size());
    float ss = 0.0f;
    for (float x : v) ss += (x - mean) * (x - mean);
    return {mean, ss / static_cast<float>(v.size() - 1)};
}

// Turns NaN and infinity into an absent value, so that a measure that could not be taken is left
// out of the statistics instead of spoiling the sums.
std::optional<float> finite_or_none(float v) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::string_view signal_family_word(SignalFamily family) {
    switch (family) {
        case Fam::Pitch: return "pitch";
        case Fam::Phonation: return "phonation";
        case Fam::Formants: return "formants";
        case Fam::Spectral: return "spectral";
        case Fam::Energy: return "energy";
        case Fam::Voicing: return "voicing";
        case Fam::SpeakerId: return "speaker_id";
    }
    // Reached only by a value outside the enum, since each family returns above.
    return "pitch";
}

std::span<const std::string_view, kBoundarySignalCount> boundary_signal_names() { return kSignalNames; }

// None has three causes the caller cannot tell apart: an unknown name, a vector signal, or a
// scalar the token lacks.
std::optional<float> scalar_value(const db::TokenFeatures& row, std::string_view name) {
    const SignalSpec* s = find_signal(name);
    if (!s || !s->scalar) return std::nullopt;
    return row.*(s->scalar);
}

// The pointer goes into the row itself and is valid only while that row lives and its field is
// unchanged. A scalar signal's name gives null, like an unknown one.
const std::vector<float>* vector_value(const db::TokenFeatures& row, std::string_view name) {
    const SignalSpec* s = find_signal(name);
    if (!s || !s->vector) return nullptr;
    const auto& v = row.*(s->vector);
    return v ? &*v : nullptr;
}

// The distance between the two side means in units of their pooled standard deviation, without a
// sign, so a rise and a fall score alike. Left 1, 3 and right 5, 7 have means 2 and 6 and variance
// 2 each, which gives 4 / 1.414 = 2.83.
std::optional<float> scalar_shift(std::span<const std::optional<float>> values, std::size_t i, std::size_t window) {
    const auto sides = sides_at(values.size(), i, window);
    if (!sides) return std::nullopt;
    // At most `window` values a side: small fixed buffers, no allocation per position.
    std::vector<float> left, right;
    left.reserve(window);
    right.reserve(window);
    for (std::size_t k = sides->left_begin; k < i; ++k)
        if (values[k] && std::isfinite(*values[k])) left.push_back(*values[k]);
    for (std::size_t k = i; k < sides->right_end; ++k)
        if (values[k] && std::isfinite(*values[k])) right.push_back(*values[k]);
    // Checked after missing and non-finite values are dropped, so a full window can still fail
    // here. Two values a side is the least that mean_var can take.
    if (left.size() < 2 || right.size() < 2) return std::nullopt;
    const MeanVar l = mean_var(left), r = mean_var(right);
    const float pooled = std::sqrt((l.var + r.var) / 2.0f);
    // Avoids dividing by almost nothing. The result is a present 0, not an absent value, so the
    // position still takes part in the column's mean and deviation.
    if (pooled <= 1e-8f) return 0.0f;
    return std::fabs(r.mean - l.mean) / pooled;
}

// The element-wise mean. The pointers must not be null, which vector_shift sees to by dropping
// absent vectors first. An empty list, an empty first vector or any difference in length gives
// none.
std::optional<std::vector<float>> mean_vec(std::span<const std::vector<float>* const> vectors) {
    if (vectors.empty() || vectors.front()->empty()) return std::nullopt;
    const std::size_t dim = vectors.front()->size();
    std::vector<float> sum(dim, 0.0f);
    for (const auto* v : vectors) {
        if (v->size() != dim) return std::nullopt;
        for (std::size_t d = 0; d < dim; ++d) sum[d] += (*v)[d];
    }
    const float inv = 1.0f / static_cast<float>(vectors.size());
    for (float& x : sum) x *= inv;
    return sum;
}

// The cosine distance between the mean vectors of the two sides: 0 for the same direction, 1 for
// orthogonal, 2 for opposite. Length does not matter, so (1, 0) against (5, 0) gives 0.
std::optional<float> vector_shift(std::span<const std::vector<float>* const> values, std::size_t i,
                                  std::size_t window) {
    const auto sides = sides_at(values.size(), i, window);
    if (!sides) return std::nullopt;
    std::vector<const std::vector<float>*> left, right;
    for (std::size_t k = sides->left_begin; k < i; ++k)
        if (values[k]) left.push_back(values[k]);
    for (std::size_t k = i; k < sides->right_end; ++k)
        if (values[k]) right.push_back(values[k]);
    if (left.size() < 2 || right.size() < 2) return std::nullopt;
    const auto ml = mean_vec(left), mr = mean_vec(right);
    // mean_vec only compares lengths within a side; this also catches two sides that are each
    // consistent but differ from one another.
    if (!ml || !mr || ml->size() != mr->size()) return std::nullopt;
    float dot = 0.0f, nl = 0.0f, nr = 0.0f;
    for (std::size_t d = 0; d < ml->size(); ++d) {
        dot += (*ml)[d] * (*mr)[d];
        nl += (*ml)[d] * (*ml)[d];
        nr += (*mr)[d] * (*mr)[d];
    }
    const float norms = std::sqrt(nl) * std::sqrt(nr);
    // A mean vector of almost no length has no direction to compare, so the shift is absent here,
    // where scalar_shift would report 0 for its flat case.
    if (norms <= 1e-9f) return std::nullopt;
    // Rounding can push the cosine slightly beyond 1, which without the clamp would give a small
    // negative distance.
    return 1.0f - std::clamp(dot / norms, -1.0f, 1.0f);
}

// Normalises one signal over all positions, keeping the column's length and leaving gaps as gaps:
// 1, none, 3 has mean 2 and deviation 1.414 and becomes -0.71, none, 0.71. The scores are relative
// to the tokens given, so the same shift can score differently in another stretch.
std::vector<std::optional<float>> zscore_within(std::span<const std::optional<float>> column) {
    std::vector<std::optional<float>> out(column.size());
    float sum = 0.0f;
    std::size_t count = 0;
    for (const auto& x : column)
        if (x && std::isfinite(*x)) sum += *x, ++count;
    if (count < 2) return out;
    const float mean = sum / static_cast<float>(count);
    float ss = 0.0f;
    for (const auto& x : column)
        if (x && std::isfinite(*x)) ss += (*x - mean) * (*x - mean);
    const float sd = std::sqrt(ss / static_cast<float>(count - 1));
    // A column that hardly varies singles out no position, so all its scores stay absent and later
    // count as 0.
    if (sd < 1e-8f) return out;
    for (std::size_t k = 0; k < column.size(); ++k)
        if (column[k] && std::isfinite(*column[k])) out[k] = (*column[k] - mean) / sd;
    return out;
}

// A log text such as "f0_mean:2.31,rms_mean:1.50", strongest first because top_signals is already
// sorted. It can hold fewer than n entries, and is empty when no signal rose above its mean.
std::string BoundarySignalReport::compact_top(std::size_t n) const {
    std::string out;
    for (std::size_t k = 0; k < std::min(n, top_signals.size()); ++k) {
        if (!out.empty()) out.push_back(',');
        out += fmt::format("{}:{:.2f}", top_signals[k].name, top_signals[k].positive_z);
    }
    return out;
}

// Families come in enum order, not by strength, and those with no fired signal are left out even
// if their max_z is above 0.
std::string BoundarySignalReport::compact_families() const {
    std::string out;
    for (const auto& f : family_summary) {
        if (f.fired_signals == 0) continue;
        if (!out.empty()) out.push_back(',');
        out += fmt::format("{}:{:.2f}", signal_family_word(f.family), f.max_z);
    }
    return out;
}

// ordered_json keeps keys in the order they are assigned, so moving a line here changes the
// written text. raw_shift and z may be absent and go through json_or_null; positive_z is a plain
// number in either case.
nlohmann::ordered_json boundary_signal_report_json(const BoundarySignalReport& r) {
    const auto delta = [](const SignalDelta& d) {
        nlohmann::ordered_json j;
        j["name"] = d.name;
        j["family"] = signal_family_word(d.family);
        j["raw_shift"] = json_or_null(d.raw_shift);
        j["z"] = json_or_null(d.z);
        j["positive_z"] = d.positive_z;
        j["fired"] = d.fired;
        return j;
    };
    const auto deltas = [&](const std::vector<SignalDelta>& list) {
        auto arr = nlohmann::ordered_json::array();
        for (const auto& d : list) arr.push_back(delta(d));
        return arr;
    };
    nlohmann::ordered_json j;
    j["requested_t"] = r.requested_t;
    j["token_idx"] = r.token_idx;
    j["t"] = r.t;
    j["left_start"] = r.left_start;
    j["left_end"] = r.left_end;
    j["right_start"] = r.right_start;
    j["right_end"] = r.right_end;
    j["window_tokens"] = r.window_tokens;
    j["composite_z"] = r.composite_z;
    j["available_signals"] = r.available_signals;
    j["fired_signals"] = r.fired_signals;
    j["fired_families"] = r.fired_families;
    j["strong_change"] = r.strong_change;
    j["top_signals"] = deltas(r.top_signals);
    auto families = nlohmann::ordered_json::array();
    for (const auto& f : r.family_summary) {
        nlohmann::ordered_json e;
        e["family"] = signal_family_word(f.family);
        e["max_z"] = f.max_z;
        e["fired_signals"] = f.fired_signals;
        families.push_back(std::move(e));
    }
    j["family_summary"] = std::move(families);
    j["all_signals"] = deltas(r.all_signals);
    return j;
}

// Both arrays must follow the order of kSignals, as names and families are attached by index
// alone.
BoundarySignalReport summarize_signals(std::span<const std::optional<float>, kBoundarySignalCount> shifts,
                                       std::span<const std::optional<float>, kBoundarySignalCount> zs,
                                       const BoundarySignalConfig& config) {
    BoundarySignalReport r;
    r.all_signals.reserve(kBoundarySignalCount);
    r.family_summary.resize(kSignalFamilyCount);
    // The family's enum value is also its place in family_summary, which the loop below relies on.
    // The enum must therefore run from 0 to kSignalFamilyCount - 1 without gaps.
    for (std::size_t f = 0; f < kSignalFamilyCount; ++f) r.family_summary[f].family = static_cast<Fam>(f);
    for (std::size_t k = 0; k < kBoundarySignalCount; ++k) {
        SignalDelta d{.raw_shift = shifts[k], .z = zs[k], .name = kSignals[k].name, .family = kSignals[k].family};
        // Only shifts above the signal's own mean count as evidence. A z of -2 or an absent one
        // becomes 0, so an unusually calm signal does not cancel one that moved.
        d.positive_z = std::max(zs[k].value_or(0.0f), 0.0f);
        d.fired = d.positive_z >= config.fire_z;
        r.composite_z += d.positive_z;
        // Counts signals with a raw shift, including those whose flat column left them without a
        // z, so it can exceed the number that were able to add to the composite.
        r.available_signals += shifts[k].has_value();
        FamilySummary& fam = r.family_summary[static_cast<std::size_t>(d.family)];
        fam.max_z = std::max(fam.max_z, d.positive_z);
        if (d.fired) ++r.fired_signals, ++fam.fired_signals;
        r.all_signals.push_back(d);
    }
    for (const auto& f : r.family_summary) r.fired_families += f.fired_signals > 0;
    // Stable, so signals with equal scores keep their table order and the report comes out the
    // same each time.
    std::stable_sort(r.all_signals.begin(), r.all_signals.end(),
                     [](const SignalDelta& a, const SignalDelta& b) { return a.positive_z > b.positive_z; });
    for (const auto& d : r.all_signals) {
        // The list is sorted, so the first score of 0 ends it: everything after it is 0 too.
        if (r.top_signals.size() == kTopSignals || d.positive_z <= 0.0f) break;
        r.top_signals.push_back(d);
    }
    r.window_tokens = config.window;
    // Both conditions are needed. One family with a very high score is not enough when
    // min_fired_families is 2, nor are several fired families whose sum stays below
    // strong_composite_z.
    r.strong_change = r.fired_families >= config.min_fired_families && r.composite_z >= config.strong_composite_z;
    return r;
}

BoundarySignalMatrix::BoundarySignalMatrix(std::span<const db::TokenFeatures> tokens, BoundarySignalConfig config)
    : tokens_(tokens), config_(config) {
    // The two buffers are shared by all signals. Each pass overwrites all n entries before reading
    // any, so nothing carries over from the previous signal. The vectors are borrowed from the
    // tokens by pointer, not copied.
    const std::size_t n = tokens.size();
    std::vector<std::optional<float>> scalars(n);
    std::vector<const std::vector<float>*> vectors(n);
    for (std::size_t k = 0; k < kBoundarySignalCount; ++k) {
        const SignalSpec& s = kSignals[k];
        auto& column = shifts_[k];
        column.resize(n);
        if (s.scalar) {
            for (std::size_t i = 0; i < n; ++i) scalars[i] = tokens[i].*(s.scalar);
            for (std::size_t i = 0; i < n; ++i) column[i] = scalar_shift(scalars, i, config.window);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const auto& v = tokens[i].*(s.vector);
                vectors[i] = v ? &*v : nullptr;
            }
            for (std::size_t i = 0; i < n; ++i) column[i] = vector_shift(vectors, i, config.window);
        }
        // Normalised only once the column is complete, since the mean and deviation need every
        // position. That includes late positions with a shortened right side, which influence the
        // scores although no report is given for them.
        zs_[k] = zscore_within(column);
    }
}

std::optional<BoundarySignalReport> BoundarySignalMatrix::report_at_index(std::size_t index,
                                                                          double requested_t) const {
    const std::size_t n = tokens_.size(), w = config_.window;
    // Stricter than the shifts themselves: both sides must be full windows, and there must be more
    // than 2 * window tokens. With 10 tokens and a window of 4, indexes 4 to 6 get a report; with
    // 8 tokens none does.
    if (n <= 2 * w || index < w || index + w > n) return std::nullopt;
    std::array<std::optional<float>, kBoundarySignalCount> shifts, zs;
    for (std::size_t k = 0; k < kBoundarySignalCount; ++k) shifts[k] = shifts_[k][index], zs[k] = zs_[k][index];
    BoundarySignalReport r = summarize_signals(shifts, zs, config_);
    r.requested_t = requested_t;
    r.token_idx = index;
    // The change is placed at the start of the first token on the right, while requested_t keeps
    // what the caller asked for, which may differ.
    r.t = r.right_start = tokens_[index].t_start;
    r.left_start = tokens_[index - w].t_start;
    r.left_end = tokens_[index - 1].t_end;
    r.right_end = tokens_[index + w - 1].t_end;
    return r;
}

// The composite and strength of a report at `index` without building its lists.
std::optional<float> BoundarySignalMatrix::composite_at(std::size_t index, bool* strong) const {
    // The range test, clipping, summing order and thresholds mirror report_at_index and
    // summarize_signals. A change to one has to be made in the other, or ranking and reports will
    // disagree. *strong is written only when a value is returned.
    const std::size_t n = tokens_.size(), w = config_.window;
    if (n <= 2 * w || index < w || index + w > n) return std::nullopt;
    float composite = 0.0f;
    std::array<bool, kSignalFamilyCount> fired{};
    for (std::size_t k = 0; k < kBoundarySignalCount; ++k) {
        const float pz = std::max(zs_[k][index].value_or(0.0f), 0.0f);
        composite += pz;
        if (pz >= config_.fire_z) fired[static_cast<std::size_t>(kSignals[k].family)] = true;
    }
    const auto families = static_cast<std::size_t>(std::count(fired.begin(), fired.end(), true));
    *strong = families >= config_.min_fired_families && composite >= config_.strong_composite_z;
    return composite;
}

// Greedy choice: positions are visited from the highest composite down, and one is kept if it is
// strong and far enough from all kept so far. With a min_separation of 3 and index 10 kept, 13 is
// dropped and 14 may stay.
std::vector<BoundarySignalReport> BoundarySignalMatrix::strongest_reports(std::size_t max_reports,
                                                                          std::size_t min_separation) const {
    struct Ranked {
        std::size_t index;
        float composite;
        bool strong;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        bool strong = false;
        if (const auto c = composite_at(i, &strong)) ranked.push_back({i, *c, strong});
    }
    // Equal composites stay in index order, so the earlier position wins a tie.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.composite > b.composite; });
    std::vector<std::size_t> taken;
    std::vector<BoundarySignalReport> out;
    for (const auto& r : ranked) {
        if (out.size() >= max_reports) break;
        const bool near = std::any_of(taken.begin(), taken.end(), [&](std::size_t j) {
            return (r.index > j ? r.index - j : j - r.index) <= min_separation;
        });
        // A weak report blocks none of its neighbours.
        if (near || !r.strong) continue;
        taken.push_back(r.index);
        // The full report is built only for positions that are kept. Dereferencing relies on
        // composite_at having applied the same range test to this index.
        out.push_back(*report_at_index(r.index, tokens_[r.index].t_start));
    }
    // Chosen by strength but handed back in time order.
    std::stable_sort(out.begin(), out.end(),
                     [](const BoundarySignalReport& a, const BoundarySignalReport& b) { return a.t < b.t; });
    return out;
}

// Makes one token per embedding window, so that audio without words can go through the same
// matrix. Embeddings pair with centres, and PLDA vectors with their times, by index; surplus
// entries of the longer list are ignored.
std::vector<db::TokenFeatures> dense_boundary_tokens_from_audio_windows(
    const audio::FrameSeries& frames, std::span<const std::vector<float>> embeddings,
    std::span<const double> centres, std::span<const std::vector<float>> plda_embeddings,
    std::span<const double> plda_times, double window_secs, double max_gap_secs) {
    const std::size_t n = std::min(embeddings.size(), centres.size());
    const std::size_t n_plda = std::min(plda_embeddings.size(), plda_times.size());
    // Half the window, and never below 0.05 s: a window of 1.5 gives 0.75, one of 0.02 gives 0.05.
    const double half = std::max(std::max(window_secs, 0.1) * 0.5, 0.05);
    std::vector<db::TokenFeatures> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double c = centres[i];
        // A NaN centre must not get through, as the sort at the end could not order it.
        if (!std::isfinite(c) || embeddings[i].empty()) continue;
        db::TokenFeatures t;
        // The token is a single instant, so start and end times in reports built from these tokens
        // are window centres, not the edges of the audio measured.
        t.t_start = t.t_end = c;
        t.wespeaker_emb = embeddings[i];

        std::optional<std::size_t> nearest;
        double best = 0.0;
        for (std::size_t k = 0; k < n_plda; ++k) {
            if (plda_embeddings[k].empty() || !std::isfinite(plda_times[k])) continue;
            const double d = std::fabs(plda_times[k] - c);
            // The strict comparison keeps the first of two equally near vectors. The times need
            // not be sorted, as all of them are searched.
            if (!nearest || d < best) nearest = k, best = d;
        }
        // The nearest vector is used only within max_gap_secs, inclusive; otherwise the field
        // stays unset instead of borrowing a voice from another moment. One PLDA vector may serve
        // several tokens.
        if (nearest && best <= max_gap_secs) t.plda_whitened_emb = plda_embeddings[*nearest];

        // Without frames the token carries only its embeddings. With them, vad_posterior, the two
        // pyannote signals and the mfcc, chroma, mel and contrast vectors are still not filled
        // here.
        if (frames.n_frames > 0) {
            const audio::FrameAggregate a = frames.aggregate_over(c - half, c + half);
            t.f0_mean = finite_or_none(a.f0_mean);
            t.rms_mean = finite_or_none(a.rms_mean);
            t.spectral_centroid = finite_or_none(a.spectral_centroid);
            t.spectral_rolloff = finite_or_none(a.spectral_rolloff);
            t.spectral_flatness = finite_or_none(a.spectral_flatness);
            t.zcr_mean = finite_or_none(a.zcr_mean);
            t.pitch_slope_hz_per_s = finite_or_none(a.pitch_slope_hz_per_s);
            t.energy_slope = finite_or_none(a.energy_slope);
            t.jitter_pct = finite_or_none(a.jitter_pct);
            t.shimmer_pct = finite_or_none(a.shimmer_pct);
            t.voiced_fraction = finite_or_none(a.voiced_fraction);
            t.formant_f1 = finite_or_none(a.formant_f1);
            t.formant_f2 = finite_or_none(a.formant_f2);
            t.formant_f3 = finite_or_none(a.formant_f3);
            t.hnr_db = finite_or_none(a.hnr_db);
            t.naq = finite_or_none(a.naq);
            t.spectral_skewness = finite_or_none(a.spectral_skewness);
            t.spectral_kurtosis = finite_or_none(a.spectral_kurtosis);
            t.formant_f1_bw = finite_or_none(a.formant_f1_bw);
            t.formant_f2_bw = finite_or_none(a.formant_f2_bw);
            t.formant_f3_bw = finite_or_none(a.formant_f3_bw);
            t.cpp_db = finite_or_none(a.cpp_db);
            t.h1_h2_db = finite_or_none(a.h1_h2_db);
            t.h1_a3_db = finite_or_none(a.h1_a3_db);
            t.spectral_crest = finite_or_none(a.spectral_crest);
            t.f0_contour_skewness = finite_or_none(a.f0_contour_skewness);
            t.f0_derivative_mean = finite_or_none(a.f0_derivative_mean);
            t.f2_minus_f1 = finite_or_none(a.f2_minus_f1);
            t.f3_minus_f2 = finite_or_none(a.f3_minus_f2);
            t.formant_f1_intensity = finite_or_none(a.formant_f1_intensity);
            t.formant_f2_intensity = finite_or_none(a.formant_f2_intensity);
            t.formant_f3_intensity = finite_or_none(a.formant_f3_intensity);
        }
        out.push_back(std::move(t));
    }
    // The matrix takes neighbouring indexes as neighbours in time, so the tokens must be in order
    // even if the centres were not.
    std::stable_sort(out.begin(), out.end(),
                     [](const db::TokenFeatures& a, const db::TokenFeatures& b) { return a.t_start < b.t_start; });
    return out;
}

}  // namespace qv::diarization
