/*
 * Turns classification state into log text: votes, profiles, category scores and centroid
 * comparisons become compact key=value strings, and missing values show as NA instead of breaking
 * a line. Two audit builders sit on top, support_signal_summary for the clusters in a support set
 * and live_classify_audit_line for one classification decision; both rank their clusters highest
 * first and combine the smaller summaries. A centroid is compared with a segment through
 * fragment_view, which reduces the full signal profile to the slots that centroids keep statistics
 * for. One function here also steers decisions: acceptance_threshold sets the score a cluster must
 * reach, and the audit line calls it again to report the margin. Nothing here changes a centroid
 * or a profile.
 */
#include "diarization/tokens/token_diarize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"
#include "core/switches.h"
#include "diarization/diarization_switches.h"
#include "diarization/streaming/online_clustering.h"

namespace qv::diarization::token_diarize {
namespace {

using Agg = SegmentSignalProfile;

// Holding a pointer to member lets one loop read each measure from any profile, so the present
// count and the profile summary share one table and cannot drift apart.
struct DiarizeMeasure {
    std::string_view name;
    float Agg::*field;
};

// The 36 measures in the order the profile summary prints them.
constexpr std::array<DiarizeMeasure, 36> kDiarizeMeasures = {{
    {"voiced_frac", &Agg::voiced_fraction},
    {"rms_mean", &Agg::rms_mean},
    {"rms_std", &Agg::rms_std},
    {"f0_mean", &Agg::f0_mean},
    {"f0_std", &Agg::f0_std},
    {"f0_slope", &Agg::pitch_slope_hz_per_s},
    {"f0_deriv", &Agg::f0_derivative_mean},
    {"f0_skew", &Agg::f0_contour_skewness},
    {"energy_slope", &Agg::energy_slope},
    {"jitter", &Agg::jitter_pct},
    {"shimmer", &Agg::shimmer_pct},
    {"hnr", &Agg::hnr_db},
    {"cpp", &Agg::cpp_db},
    {"h1h2", &Agg::h1_h2_db},
    {"h1a3", &Agg::h1_a3_db},
    {"naq", &Agg::naq},
    {"f1", &Agg::formant_f1},
    {"f2", &Agg::formant_f2},
    {"f3", &Agg::formant_f3},
    {"f2_f1", &Agg::f2_minus_f1},
    {"f3_f2", &Agg::f3_minus_f2},
    {"f1_bw", &Agg::formant_f1_bw},
    {"f2_bw", &Agg::formant_f2_bw},
    {"f3_bw", &Agg::formant_f3_bw},
    {"f1_int", &Agg::formant_f1_intensity},
    {"f2_int", &Agg::formant_f2_intensity},
    {"f3_int", &Agg::formant_f3_intensity},
    {"centroid", &Agg::spectral_centroid},
    {"rolloff", &Agg::spectral_rolloff},
    {"flatness", &Agg::spectral_flatness},
    {"zcr", &Agg::zcr_mean},
    {"skew", &Agg::spectral_skewness},
    {"kurt", &Agg::spectral_kurtosis},
    {"contrast", &Agg::spectral_contrast_mean},
    {"crest", &Agg::spectral_crest},
    {"rate_var", &Agg::reserved},
}};

// The null entries pad families with fewer than three measures and must be tested before they are
// applied to a profile.
struct DiarizeFamily {
    std::string_view name;
    std::array<float Agg::*, 3> members;   // null-padded
};

// The families of the missing summary, in the order it lists them.
constexpr std::array<DiarizeFamily, 8> kDiarizeFamilies = {{
    {"f0", {&Agg::f0_mean, nullptr, nullptr}},
    {"formants", {&Agg::formant_f1, &Agg::formant_f2, &Agg::formant_f3}},
    {"phonation", {&Agg::jitter_pct, &Agg::shimmer_pct, &Agg::hnr_db}},
    {"spectral", {&Agg::spectral_centroid, &Agg::spectral_rolloff, nullptr}},
    {"energy", {&Agg::rms_mean, nullptr, nullptr}},
    {"voicing", {&Agg::voiced_fraction, nullptr, nullptr}},
    {"tempo", {&Agg::pitch_slope_hz_per_s, &Agg::energy_slope, nullptr}},
    {"advanced", {&Agg::cpp_db, &Agg::h1_h2_db, &Agg::naq}},
}};

// The slot indexes both the segment's fragment view and the centroid's running statistics, so one
// entry is enough to compare the two.
struct DiarizeItem {
    std::string_view name;
    ProfileSlot slot;
};

// These are the same eleven slots that fragment_view fills. An item added here without a matching
// put there would print NA for every segment.
constexpr std::array<DiarizeItem, 11> kDiarizeDistanceItems = {{
    {"f0_d", ProfileSlot::F0Mean},
    {"f1_d", ProfileSlot::FormantF1},
    {"f2_d", ProfileSlot::FormantF2},
    {"f3_d", ProfileSlot::FormantF3},
    {"jitter_d", ProfileSlot::JitterPct},
    {"shimmer_d", ProfileSlot::ShimmerPct},
    {"hnr_d", ProfileSlot::HnrDb},
    {"rms_d", ProfileSlot::RmsMean},
    {"centroid_d", ProfileSlot::SpectralCentroid},
    {"rolloff_d", ProfileSlot::SpectralRolloff},
    {"voiced_d", ProfileSlot::VoicedFraction},
}};

// A subset of the distance slots, compared as the natural logarithm of value over centroid mean.
// Both sides have to be positive, which normalized_signal_summary checks.
constexpr std::array<DiarizeItem, 5> kDiarizeLogRatioItems = {{
    {"log_jitter", ProfileSlot::JitterPct},
    {"log_shimmer", ProfileSlot::ShimmerPct},
    {"log_rms", ProfileSlot::RmsMean},
    {"log_centroid", ProfileSlot::SpectralCentroid},
    {"log_rolloff", ProfileSlot::SpectralRolloff},
}};

// The embedding's vote first, then one per acoustic family, in the order of the names below.
constexpr std::size_t kDiarizeVotingCount = 1 + kAcousticFamilyCount;
// Position i names voting[i] in category_scores_summary: the embedding sits at 0 and acoustic
// family f at f + 1. Reordering the families means reordering these names, and the literal "/7" in
// the vote text has to follow the length.
constexpr std::array<std::string_view, kDiarizeVotingCount> kDiarizeVotingNames = {
    "embed", "pitch", "formants", "phonation", "voicing", "energy", "spectral"};

template <class T>
std::string diarize_id_or_na(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : std::string("NA");
}

// The separator depends on the output already holding text, so callers need no first-item flag and
// an empty list stays an empty string, which several callers test for.
void diarize_append(std::string& out, std::string_view sep, std::string_view item) {
    if (!out.empty()) out += sep;
    out += item;
}

// A rank for sorting highest first that puts not-a-number last instead of breaking the order.
float diarize_rank(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }

// Positions of `values`, highest first; equal values keep their order.
template <class Get>
std::vector<std::size_t> diarize_order_desc(std::size_t n, Get&& value_at) {
    // Sorts positions rather than values, so callers can index their untouched records with the
    // result and keep pointers into them.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return diarize_rank(value_at(a)) > diarize_rank(value_at(b));
    });
    return order;
}

}  // namespace

// Spells out non-finite values itself, so they look the same whatever number of digits is asked
// for: 0.12345 with 3 digits gives "0.123", negative infinity gives "-inf".
std::string fixed_text(double v, int digits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", v, digits);
}

// Unlike fixed_text, this also folds not-a-number and both infinities into NA, so a reader cannot
// tell an absent value from a non-finite one.
std::string fixed_text_or_na(std::optional<double> v, int digits) {
    return v && std::isfinite(*v) ? fixed_text(*v, digits) : std::string("NA");
}

// Keeps the votes in the order they were cast, for example the cosine first and the F0 gate second
// as classify_decide pushes them. No votes give an empty string.
std::string vote_summary(std::span<const SignalVote> votes) {
    std::string out;
    for (const auto& v : votes) diarize_append(out, ",", fmt::format("{}={}", to_string(v.kind), fixed_text(v.value, 3)));
    return out;
}

// The bar falls as a cluster gains members: cold below 10, a straight ramp from 10 to 49, warm
// from 50 on. The PLDA space has higher bars than the wav2vec2 one at each stage. Apart from the
// log line the result depends on the arguments alone, so the audit can recompute the bar that the
// decision used.
float acceptance_threshold(bool space_is_plda, std::uint64_t member_count, std::uint32_t segment_seq) {
    // Cold and warm ends of the ramp; young centroids must earn their segments.
    const float cold = space_is_plda ? 0.85f : 0.60f;
    const float warm = space_is_plda ? 0.75f : 0.50f;
    if (member_count < 10) {
        // The opening minutes are mostly introductions: one cluster too many is cheaper then.
        if (space_is_plda && segment_seq <= 20) {
            // The guard tests the segment number, not a clock; the time in the message is only an
            // approximation. Since the audit line calls this function too, the message can appear
            // twice for one segment.
            qv::log("[cluster.intro_guard] seg={} elapsed<~90s: using threshold={:.2f} (INTRO) instead of {:.2f} (COLD)",
                    segment_seq, 0.90f, 0.85f);
            // Segments up to and including number 20 need 0.90 instead of 0.85, and only while the
            // cluster has fewer than 10 members. A cluster that reaches 10 members earlier moves
            // straight on to the ramp.
            return 0.90f;
        }
        return cold;
    }
    if (member_count >= 50) return warm;
    // The negative divisor makes the bar fall from cold to warm. With 30 members in the PLDA
    // space: 0.85 + (20 / -40) * 0.10 = 0.80; in the wav2vec2 space the same count gives 0.55. At
    // 10 members the result equals cold, and 50 would give warm, so the ramp joins both ends
    // without a jump.
    return cold + ((static_cast<float>(member_count) - 10.0f) / -40.0f) * (cold - warm);
}

// Asked before a LiveClassifyAudit is built, because the audit line formats every report and, when
// there is a profile, every category score.
bool identity_signal_audit_enabled() { return switches<DiarizationSwitches>().identity_signal_audit; }

// A slot is filled only when its measure is finite; otherwise it stays empty, which the summaries
// read as missing. Measures without a slot, such as the spectral flatness, are dropped.
FragmentProfile fragment_view(const SegmentSignalProfile& p) {
    FragmentProfile f;
    auto put = [&](ProfileSlot slot, float v) {
        if (std::isfinite(v)) f[slot] = v;
    };
    put(ProfileSlot::F0Mean, p.f0_mean);
    put(ProfileSlot::FormantF1, p.formant_f1);
    put(ProfileSlot::FormantF2, p.formant_f2);
    put(ProfileSlot::FormantF3, p.formant_f3);
    put(ProfileSlot::JitterPct, p.jitter_pct);
    put(ProfileSlot::ShimmerPct, p.shimmer_pct);
    put(ProfileSlot::HnrDb, p.hnr_db);
    put(ProfileSlot::RmsMean, p.rms_mean);
    put(ProfileSlot::SpectralCentroid, p.spectral_centroid);
    put(ProfileSlot::SpectralRolloff, p.spectral_rolloff);
    put(ProfileSlot::VoicedFraction, p.voiced_fraction);
    return f;
}

// Counts finite measures, so a measured zero is present. A null profile gives 0, and the highest
// result, 36, fits the narrow return type.
std::uint8_t segment_signal_present_count(const SegmentSignalProfile* profile) {
    if (profile == nullptr) return 0;
    std::uint8_t n = 0;
    for (const auto& m : kDiarizeMeasures) n += std::isfinite(profile->*m.field) ? 1 : 0;
    return n;
}

// One non-finite member is enough to list its family: with F1 and F2 measured but F3 not,
// "formants" still appears. The text is "none" when every listed family is complete, and a null
// profile has its own word, so the two cases stay distinct.
std::string segment_signal_missing_summary(const SegmentSignalProfile* profile) {
    if (profile == nullptr) return "all_profile_missing";
    std::string out;
    for (const auto& family : kDiarizeFamilies) {
        const bool missing = std::any_of(family.members.begin(), family.members.end(),
                                         [&](float Agg::*f) { return f != nullptr && !std::isfinite(profile->*f); });
        if (missing) diarize_append(out, ",", family.name);
    }
    return out.empty() ? "none" : out;
}

// Every measure is printed even when missing, as NA, so the keys and their order are the same for
// all segments that have a profile.
std::string segment_signal_profile_summary(const SegmentSignalProfile* profile) {
    if (profile == nullptr) return "none";
    std::string out = fmt::format("frames={},voiced={},creaky={},breaks={}", profile->n_frames_aggregated,
                                  profile->voiced_frames, profile->creaky_frame_count, profile->voice_break_count);
    for (const auto& m : kDiarizeMeasures) {
        const float v = profile->*m.field;
        out += fmt::format(",{}={}", m.name, fixed_text_or_na(v, 3));
    }
    return out;
}

// Gives each measure as a signed distance from the centroid's mean in standard deviations, then
// the mean and largest absolute distance, then the log ratios. A measure that cannot be compared
// prints NA and stays out of both totals.
std::string normalized_signal_summary(const TokenCentroid& centroid, const FragmentProfile& fragment) {
    std::string out;
    float sum_abs = 0.0f;
    float max_abs = 0.0f;
    int n = 0;
    for (const auto& item : kDiarizeDistanceItems) {
        const auto k = static_cast<std::size_t>(item.slot);
        const auto& v = fragment[item.slot];
        const FeatureStat& st = centroid.profile[k];
        std::optional<float> d;
        // Two samples are the minimum because the variance below divides by count - 1, which would
        // be zero for a single one.
        if (v && std::isfinite(*v) && st.count >= 2 && std::isfinite(st.mean)) {
            const float sd = std::sqrt(st.m2 / static_cast<float>(st.count - 1));
            // The per-slot floor stops a nearly constant feature from turning a tiny difference
            // into a huge distance. With 5 samples and m2 = 36 the deviation is sqrt(36 / 4) = 3,
            // so a value of 126 against a mean of 120 gives 2.000, provided the floor is not above
            // 3.
            d = (*v - st.mean) / std::fmax(sd, kProfileZFloors[k]);
            sum_abs += std::fabs(*d);
            max_abs = n == 0 ? std::fabs(*d) : std::fmax(max_abs, std::fabs(*d));
            ++n;
        }
        diarize_append(out, ",", fmt::format("{}={}", item.name, d ? fixed_text(*d, 3) : std::string("NA")));
    }
    // Averages over the comparable measures only, so a segment with few measures is not pulled
    // toward zero. With none there is no average, which also avoids dividing by zero.
    const std::optional<double> mean_abs = n > 0 ? std::optional<double>(sum_abs / static_cast<float>(n)) : std::nullopt;
    const std::optional<double> largest = n > 0 ? std::optional<double>(max_abs) : std::nullopt;
    out += fmt::format(",mean_abs_d={},max_abs_d={}", mean_abs ? fixed_text(*mean_abs, 3) : "NA",
                       largest ? fixed_text(*largest, 3) : "NA");
    for (const auto& item : kDiarizeLogRatioItems) {
        const auto& v = fragment[item.slot];
        const float mean = centroid.profile[static_cast<std::size_t>(item.slot)].mean;
        // isnormal rejects zero, subnormal, infinite and not-a-number values, and the sign tests
        // leave only positives, so the division and the logarithm are both defined. A value twice
        // the mean gives 0.693. The sample count is not consulted, so a ratio can appear where the
        // distance above is NA.
        const bool usable = v && std::isnormal(*v) && *v > 0.0f && std::isnormal(mean) && mean > 0.0f;
        out += fmt::format(",{}={}", item.name, usable ? fixed_text(std::log(*v / mean), 3) : std::string("NA"));
    }
    return out;
}

// Lists the family scores, the weakest family, the voters reaching 0.8 and 0.9, and tags for
// notable combinations of them. Missing scores are not-a-number and are skipped rather than
// counted as low.
std::string category_scores_summary(const CategoryScores& scores, float cosine) {
    std::array<float, kDiarizeVotingCount> voting{};
    // Maps the cosine from -1..1 to 0..1 so it shares one scale with the family scores. A cosine
    // of 0.6 becomes 0.8, so the embedding votes at the 0.8 bound from 0.6 up, and at 0.9 from 0.8
    // up.
    voting[0] = (std::clamp(cosine, -1.0f, 1.0f) + 1.0f) * 0.5f;
    // Relies on the acoustic families coming first in the score array, in the order of
    // kDiarizeVotingNames.
    for (std::size_t f = 0; f < kAcousticFamilyCount; ++f) voting[f + 1] = scores.scores[f];

    std::string out;
    for (std::size_t f = 0; f < kCategoryFamilyCount; ++f)
        diarize_append(out, ",",
                       fmt::format("{}={}", kCategoryFamilyNames[f], fixed_text_or_na(scores.scores[f], 2)));

    std::size_t acoustic = 0;
    for (std::size_t f = 0; f < kAcousticFamilyCount; ++f) acoustic += std::isnan(scores.scores[f]) ? 0 : 1;
    std::optional<std::size_t> weak;
    for (std::size_t f = 0; f < kCategoryFamilyCount; ++f) {
        if (std::isnan(scores.scores[f])) continue;
        // The strict comparison lets the earlier family win a tie. If every score is missing, the
        // text below reads "none:0.00".
        if (!weak || scores.scores[f] < scores.scores[*weak]) weak = f;
    }
    out += fmt::format(",n={},non_embed_n={},weak={}:{}", scores.present, acoustic,
                       weak ? kCategoryFamilyNames[*weak] : std::string_view("none"),
                       fixed_text(weak ? scores.scores[*weak] : 0.0f, 2));

    // Returns how many voters reach the bound and their names. Missing voters are skipped while
    // the printed total stays at seven, so a low count can come from missing measures as well as
    // from poor scores.
    auto tally = [&](float bound) {
        std::size_t count = 0;
        std::string names;
        for (std::size_t i = 0; i < kDiarizeVotingCount; ++i) {
            if (!std::isfinite(voting[i]) || voting[i] < bound) continue;
            ++count;
            diarize_append(names, "|", kDiarizeVotingNames[i]);
        }
        return std::pair{count, names};
    };
    // Judges only the finite voters, so missing ones do not block the all_avail tags. With no
    // finite voter at all it is true.
    auto all_available_reach = [&](float bound) {
        return std::none_of(voting.begin(), voting.end(), [&](float v) { return std::isfinite(v) && v < bound; });
    };
    const auto [n80, names80] = tally(0.8f);
    const auto [n90, names90] = tally(0.9f);
    out += fmt::format(",votes80={}/7[{}],votes90={}/7[{}]", n80, names80, n90, names90);

    // Worked case: embedding 0.85, pitch 0.92 and all else missing give votes80=2/7[embed|pitch]
    // and votes90=1/7[pitch]. The tags are then embed80, embed_pitch80 and all_avail80; neither
    // majority is met, as that takes four voters, and all_avail90 fails on the embedding.
    std::string perms;
    if (std::isfinite(voting[0]) && voting[0] >= 0.8f) {
        diarize_append(perms, "|", "embed80");
        constexpr std::array<std::pair<CategoryFamily, std::string_view>, 5> kPaired = {{
            {CategoryFamily::Pitch, "embed_pitch80"},
            {CategoryFamily::Formants, "embed_formants80"},
            {CategoryFamily::Phonation, "embed_phonation80"},
            {CategoryFamily::Voicing, "embed_voicing80"},
            {CategoryFamily::Spectral, "embed_spectral80"},
        }};
        // A missing family is not-a-number, for which this comparison is false, so it earns no
        // tag.
        for (const auto& [family, tag] : kPaired)
            if (scores[family] >= 0.8f) diarize_append(perms, "|", tag);
    }
    if (n80 >= 4) diarize_append(perms, "|", "majority80");
    if (n90 >= 4) diarize_append(perms, "|", "majority90");
    if (all_available_reach(0.8f)) diarize_append(perms, "|", "all_avail80");
    if (all_available_reach(0.9f)) diarize_append(perms, "|", "all_avail90");
    out += fmt::format(",perms={}", perms);
    return out;
}

// Describes each supported centroid of the embedding's dimension, closest first. Clusters outside
// the support set or of another length are left out, and if none remain the result is
// "none_same_space".
std::string support_signal_summary(std::span<const TokenCentroid> centroids,
                                   const std::set<std::int32_t>& support_clusters,
                                   const std::map<std::int32_t, std::uint64_t>& support_rows,
                                   std::span<const float> embedding, float f0_hz, bool f0_present,
                                   const SegmentSignalProfile* profile) {
    struct Record {
        const TokenCentroid* centroid;
        float cos;
    };
    // Records point into the caller's centroids, which must stay alive and in place until the text
    // is built.
    std::vector<Record> records;
    for (const auto& c : centroids) {
        if (!support_clusters.contains(c.id) || c.embedding.size() != embedding.size()) continue;
        records.push_back({&c, embedding_dot(c.embedding, embedding)});
    }
    if (records.empty()) return "none_same_space";
    const auto order = diarize_order_desc(records.size(), [&](std::size_t i) { return records[i].cos; });

    // Built once ahead of the loop, since it depends on the segment alone and not on the centroid.
    std::optional<FragmentProfile> view;
    if (profile != nullptr) view = fragment_view(*profile);
    std::string out;
    for (std::size_t i : order) {
        const TokenCentroid& c = *records[i].centroid;
        const float cos = records[i].cos;
        const auto rows = support_rows.find(c.id);
        // The gate weight compares two pitches, so it is computed only when the segment and the
        // centroid each have a finite F0. Otherwise it prints NA, not a neutral weight.
        const bool gated = f0_present && std::isfinite(f0_hz) && std::isfinite(c.f0);
        std::string cats = "profile_missing";
        std::string norm = "profile_missing";
        if (view) {
            cats = category_scores_summary(c.category_scores(*view, cos), cos);
            norm = normalized_signal_summary(c, *view);
        }
        diarize_append(out, ";",
                       fmt::format("c{}{{cos={},count={},support_rows={},var={},f0={}/n{},f0_gate={},cats={},norm={}}}",
                                   c.id, fixed_text(cos, 3), c.member_count,
                                   rows == support_rows.end() ? 0 : rows->second, fixed_text(c.var, 3),
                                   fixed_text(c.f0, 1), c.f0_count,
                                   gated ? fixed_text(f0_gate_weight(f0_hz, c.f0), 3) : std::string("NA"), cats,
                                   norm));
    }
    return out;
}

// Rebuilds the picture behind one decision from the votes in the reports, looking centroids up in
// the store by id. It should run against the same store state that was voted on, otherwise the
// member counts, and with them the threshold, no longer match the decision.
std::string live_classify_audit_line(const TokenCentroidStore& store, const LiveClassifyAudit& a) {
    const auto& reports = a.reports;
    const auto order = diarize_order_desc(reports.size(), [&](std::size_t i) { return reports[i].agg; });
    const ClusterReport* top = order.empty() ? nullptr : &reports[order[0]];
    const ClusterReport* second = order.size() < 2 ? nullptr : &reports[order[1]];
    const TokenCentroid* top_centroid = top != nullptr ? store.find(top->cluster_id) : nullptr;

    // Both stay empty without a top centroid and then print NA. A negative delta means the top
    // score fell short of its bar.
    std::optional<float> threshold, delta;
    if (top_centroid != nullptr) {
        threshold = acceptance_threshold(a.space_is_plda, top_centroid->member_count, a.segment_seq);
        delta = top->agg - *threshold;
    }

    // Collects every doubt that applies, so several flags can appear together. They are text for
    // the log and do not feed back into the decision.
    std::string risk;
    if (top == nullptr) diarize_append(risk, ",", "empty_store");
    // Testing second first matters: with no reports top is null too, and the short circuit keeps
    // it from being read. A lone cluster is therefore also flagged, having no runner-up to measure
    // against.
    if (second == nullptr || top->agg - second->agg < 0.05f) diarize_append(risk, ",", "low_margin");
    // Looks at both sides of the bar: scores of 0.78 and 0.82 against 0.80 are both flagged. A set
    // threshold implies that top is not null.
    if (threshold && std::fabs(top->agg - *threshold) < 0.04f) diarize_append(risk, ",", "near_threshold");
    // The same bound that classify_decide applies. With the cosine and F0 votes both active,
    // agreement is 0, 0.5 or 1, so a single dissenting signal is flagged.
    if (top != nullptr && top->agreement < 0.75f) diarize_append(risk, ",", "signal_disagreement");
    if (a.f0_vote_enabled && !a.segment_f0) diarize_append(risk, ",", "f0_missing");
    if (a.profile == nullptr) diarize_append(risk, ",", "profile_missing");
    // The range 1 to 9 lies within the cold stretch of acceptance_threshold; a centroid with no
    // members is not flagged.
    if (top_centroid != nullptr && top_centroid->member_count >= 1 && top_centroid->member_count <= 9)
        diarize_append(risk, ",", "cold_centroid");
    // The negated comparison also flags a variance that is not a number, which a plain
    // greater-than would let through.
    if (top_centroid != nullptr && !(top_centroid->var <= 0.18f)) diarize_append(risk, ",", "high_centroid_variance");
    if (risk.empty()) risk = "none_obvious";

    std::string report_text;
    for (std::size_t i : order) {
        const ClusterReport& r = reports[i];
        const TokenCentroid* c = store.find(r.cluster_id);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        diarize_append(report_text, ";",
                       fmt::format("c{}{{agg={},agree={},count={},var={},f0={}/n{},votes=[{}]}}", r.cluster_id,
                                   fixed_text(r.agg, 3), fixed_text(r.agreement, 2),
                                   c != nullptr ? c->member_count : 0, fixed_text(c != nullptr ? c->var : nan, 3),
                                   fixed_text(c != nullptr ? c->f0 : nan, 1), c != nullptr ? c->f0_count : 0,
                                   vote_summary(r.votes)));
    }

    std::string category_text = "profile_missing";
    if (a.profile != nullptr) {
        const FragmentProfile view = fragment_view(*a.profile);
        category_text.clear();
        for (std::size_t i : order) {
            const ClusterReport& r = reports[i];
            const TokenCentroid* c = store.find(r.cluster_id);
            if (c == nullptr) continue;
            // classify_decide labels its cosine vote with this kind in the PLDA space as well, so
            // the search works for both spaces. That vote was raised to at least 0, so the
            // embedding score derived from it starts at 0.5. The aggregate stands in when there is
            // no such vote.
            auto cosine_vote = std::find_if(r.votes.begin(), r.votes.end(),
                                            [](const SignalVote& v) { return v.kind == SignalKind::Wav2vec2Cosine; });
            const float x = cosine_vote != r.votes.end() ? cosine_vote->value : r.agg;
            diarize_append(category_text, ";",
                           fmt::format("c{}{{agg={},cats={},norm={}}}", r.cluster_id, fixed_text(r.agg, 3),
                                       category_scores_summary(c->category_scores(view, x), x),
                                       normalized_signal_summary(*c, view)));
        }
        if (category_text.empty()) category_text = "none_same_space";
    }

    auto opt_id = [](const std::optional<ClusterScore>& s) {
        return s ? std::optional<std::int32_t>(s->id) : std::nullopt;
    };
    auto opt_cos = [](const std::optional<ClusterScore>& s) {
        return s ? std::optional<double>(s->score) : std::nullopt;
    };
    // Arguments are matched to placeholders by position, so a new key needs its argument at the
    // same place in the list. The raw best comes from the store's own ranking, while top follows
    // the aggregated votes; the F0 gate can make the two name different clusters.
    return fmt::format(
        "[identity-signal-audit] stage=live_classify seg={} prediction={} break_risk={} space={} duration={}s pool={} "
        "prev={} raw_best={} raw_best_cos={} raw_second={} raw_second_cos={} top={} top_agg={} threshold={} delta={} "
        "margin={} agreement={} signals_present={} missing={} f0_seg={} f0_active={} profile={{{}}} reports={} "
        "category_reports={}",
        a.segment_seq,
        a.assigned ? "project_label_assign_only_until_support_ledger" : "hold_pending_until_repeated_clean_evidence",
        risk, a.space_is_plda ? "plda" : "wav2vec2", fixed_text(a.duration_s, 2), a.pool,
        diarize_id_or_na(a.prev_cluster), diarize_id_or_na(opt_id(a.raw_best)),
        fixed_text_or_na(opt_cos(a.raw_best), 3), diarize_id_or_na(opt_id(a.raw_second)),
        fixed_text_or_na(opt_cos(a.raw_second), 3),
        top != nullptr ? fmt::format("{}", top->cluster_id) : std::string("NA"),
        top != nullptr ? fixed_text(top->agg, 3) : std::string("NA"), fixed_text_or_na(threshold, 3),
        fixed_text_or_na(delta, 3), second != nullptr ? fixed_text(top->agg - second->agg, 3) : std::string("NA"),
        top != nullptr ? fixed_text(top->agreement, 2) : std::string("NA"), segment_signal_present_count(a.profile),
        segment_signal_missing_summary(a.profile), a.segment_f0 ? fixed_text(*a.segment_f0, 3) : std::string("NA"),
        a.f0_active ? "true" : "false", segment_signal_profile_summary(a.profile), report_text, category_text);
}

}  // namespace qv::diarization::token_diarize
