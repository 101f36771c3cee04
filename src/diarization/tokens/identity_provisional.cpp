/*
 * Sorts review rows into those that fit a known profile, those that start a new speaker and those
 * that keep what they have. Support rows supply the profiles and one similarity floor per view;
 * review rows that miss the floors become candidates, are gathered greedily into cohorts, and are
 * then cut into runs by time. The stages depend on each other in that order: floors need profiles,
 * cohorts need floors, and new labels are numbered above those already in use. Support rows are
 * not relabelled here, so the evidence stays fixed while candidates move.
 */
#include "diarization/tokens/identity_provisional.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/log.h"

namespace qv::diarization {
namespace {

// Shorter rows are not judged: too little speech to test against a floor. The multi-view pass
// uses the same floor.
constexpr double kProvisionalMinSeconds = 0.45;
// The own-fit floor is clamped: loose profiles still ask 0.55 of a row, and very tight ones do not
// mark every ordinary row as a stranger.
constexpr float kFloorLow = 0.55f;
constexpr float kFloorHigh = 0.82f;
// Joining a cohort asks a little less than the floor, so a stranger's rows can gather; more slack
// folds different strangers into one.
constexpr float kLinkSlack = 0.05f;
// A cohort becomes a new speaker only as a local turn: 2 rows or more, no gap over 3 s, spanning 4 s.
// Scattered rows that merely sound alike are settled one by one instead.
constexpr double kRunGapSeconds = 3.0;
constexpr double kMinRunSpanSeconds = 4.0;

using ViewVectors = std::array<const std::vector<float>*, kViewCount>;

// Views are unit length, so the dot product is the cosine; vectors of different lengths are
// unrelated.
float provisional_dot(const std::vector<float>& a, const std::vector<float>& b) {
    // A length mismatch gives 0 rather than an error, and 0 lies below the lowest link threshold,
    // so such a view cannot count as agreement.
    if (a.empty() || a.size() != b.size()) return 0.0f;
    double dot = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) dot += static_cast<double>(a[k]) * b[k];
    return static_cast<float>(dot);
}

// A review row that fits no profile well enough. The vectors are borrowed, not copied, and all
// three pointers are non-null because rows without three usable views are dropped before one is
// built.
struct Candidate {
    ViewVectors vectors{};
    std::size_t row = 0;
    std::size_t best_label = 0;
};

// Centroids are kept at unit length after each join, so they can be compared with a plain dot
// product. `members` holds at least one row from the moment a cohort is stored.
struct Cohort {
    std::array<std::vector<float>, kViewCount> centroids;
    std::vector<std::size_t> members;   // row positions in joining order
};

// Dereferences all three pointers of `x` without a check, so the caller must pass a row with a
// usable vector in every view.
std::array<float, kViewCount> provisional_cosines(const ViewVectors& x,
                                                  const std::array<std::vector<float>, kViewCount>& c) {
    std::array<float, kViewCount> cos{};
    for (std::size_t v = 0; v < kViewCount; ++v) cos[v] = provisional_dot(*x[v], c[v]);
    return cos;
}

// Divides by three whatever the values, so a view that scored 0 for a length mismatch pulls the
// mean down instead of being left out.
float mean3(const std::array<float, kViewCount>& x) { return (x[0] + x[1] + x[2]) / 3.0f; }

// (centroid x w + vector) / (w + 1) over the shorter length, then unit length again.
void provisional_join(Cohort& cohort, const Candidate& c) {
    // The weight is the member count before this row, so the push_back must stay last. With two
    // members the centroid counts 2/3 and the new vector 1/3.
    const double w = static_cast<double>(std::max<std::size_t>(cohort.members.size(), 1));
    for (std::size_t v = 0; v < kViewCount; ++v) {
        std::vector<float>& cen = cohort.centroids[v];
        const std::vector<float>& x = *c.vectors[v];
        std::vector<double> mixed(cen.begin(), cen.end());
        const std::size_t n = std::min(cen.size(), x.size());
        for (std::size_t k = 0; k < n; ++k) mixed[k] = (mixed[k] * w + x[k]) / (w + 1.0);
        cen = unit_or_raw(mixed);
    }
    cohort.members.push_back(c.row);
}

// The own-fit similarities of one view: each support row against its own profile's centroid.
float provisional_view_floor(std::size_t v, std::span<const std::size_t> support, const IdentityViews& views,
                             const ClusterLabels& labels, const ProfileMap& profiles) {
    std::vector<float> fits;
    for (std::size_t r : support) {
        // present() also accepts a vector that is empty or not finite. at() gives null for it, and
        // it then enters as a fit of 0, which can lower the floor; a row with no vector at all is
        // left out.
        if (r >= labels.size() || !labels[r] || !views.present(v, r)) continue;
        const auto p = profiles.find(*labels[r]);
        if (p == profiles.end() || !p->second.at(v)) continue;
        const auto* x = views.at(v, r);
        fits.push_back(x ? provisional_dot(*x, *p->second.at(v)) : 0.0f);
    }
    return robust_floor(fits);
}

// A run of a cohort's members, sorted by start: from its earliest start to its latest end.
double provisional_run_span(std::span<const SegmentRow> rows, std::span<const std::size_t> run) {
    // `run` must not be empty. The latest end is searched for because an early long row can end
    // after a later short one. Times that are not finite give 0, which is too short for promotion.
    double first = rows[run.front()].start;
    double last = rows[run.front()].end;
    for (std::size_t r : run) {
        first = std::min(first, rows[r].start);
        last = std::max(last, rows[r].end);
    }
    if (!std::isfinite(first) || !std::isfinite(last)) return 0.0;
    return std::max(0.0, last - first);
}

}  // namespace

// Example: 0.5, 0.7, 0.8, 0.9, 0.9 has median 0.8 and, at index round(0.4) = 0, a 10th percentile
// of 0.5. The deviations sort to 0, 0.1, 0.1, 0.1, 0.3, so MAD is 0.1 and the floor is max(0.5,
// 0.6) = 0.6.
float robust_floor(std::span<const float> values) {
    std::vector<float> v;
    v.reserve(values.size());
    for (float x : values) {
        // A NaN would break the ordering that std::sort relies on.
        if (std::isfinite(x)) v.push_back(x);
    }
    if (v.empty()) return 0.0f;
    std::sort(v.begin(), v.end());
    const double last = static_cast<double>(v.size() - 1);
    // Picks an existing element by rounding, without interpolation: for two values the index is
    // round(0.5) = 1, so the larger one serves as the median.
    const auto m = std::min(v.size() - 1, static_cast<std::size_t>(std::round(last * 0.5)));
    const auto p = std::min(v.size() - 1, static_cast<std::size_t>(std::round(last * 0.1)));
    const float median = v[m];
    const float p10 = v[p];
    std::vector<float> dev(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) dev[i] = std::fabs(v[i] - median);
    std::sort(dev.begin(), dev.end());
    const float mad = dev[m];
    return std::clamp(std::max(p10, median - 2.0f * mad), kFloorLow, kFloorHigh);
}

ProvisionalPromotionReport promote_provisional_cohorts(std::span<const SegmentRow> rows,
                                                       std::span<const std::size_t> review,
                                                       std::span<const std::size_t> support, ViewList joined,
                                                       ViewList one_s, ViewList two_s, ClusterLabels& labels) {
    ProvisionalPromotionReport report;
    const IdentityViews views(joined, one_s, two_s);
    const ProfileMap profiles = build_centroids(support, views, labels);
    report.support_profiles = profiles.size();
    for (const auto& [label, p] : profiles) report.support_rows += p.count;
    // With fewer than two profiles nothing is judged: labels stay as they are and the floors in
    // the report stay 0.
    if (profiles.size() < 2) return report;

    std::array<float, kViewCount> floors{};
    for (std::size_t v = 0; v < kViewCount; ++v) floors[v] = provisional_view_floor(v, support, views, labels, profiles);
    report.floor_joined = floors[0];
    report.floor_1s = floors[1];
    report.floor_2s = floors[2];

    const std::vector<bool> in_support = position_mask(support, rows.size());
    std::vector<Candidate> candidates;
    for (std::size_t r : review) {
        // The bound on `rows` must be tested first, since the mask has exactly that many entries.
        // Support rows are skipped because they shaped the profiles they would be judged by.
        if (r >= rows.size() || in_support[r] || r >= labels.size()) continue;
        if (rows[r].duration() < kProvisionalMinSeconds || views.usable_count(r) < kViewCount) continue;
        ++report.reviewed;
        const ViewVectors x{views.at(0, r), views.at(1, r), views.at(2, r)};

        const ProfileMap::value_type* best = nullptr;
        std::array<float, kViewCount> best_cos{};
        float best_mean = 0.0f;
        for (const auto& entry : profiles) {
            const ProfileCentroid& p = entry.second;
            // A profile lacking a view cannot be scored, as the loop below dereferences all three.
            if (!p.all_views()) continue;
            std::array<float, kViewCount> cos{};
            for (std::size_t v = 0; v < kViewCount; ++v) cos[v] = provisional_dot(*x[v], *p.at(v));
            const float mean = mean3(cos);
            // A NaN kept as best_mean would make every later comparison false and pin the choice
            // to that profile.
            if (std::isnan(mean)) continue;
            // Equal means: the later profile wins.
            if (!best || mean >= best_mean) best = &entry, best_cos = cos, best_mean = mean;
        }
        if (!best) continue;

        // Two views under their floors make a row a candidate; one is enough when the best profile
        // rests on a single row. With floors of 0.60 and cosines 0.58, 0.70, 0.66, the row is
        // absorbed by a two-row profile but becomes a candidate against a one-row profile.
        std::size_t below = 0;
        for (std::size_t v = 0; v < kViewCount; ++v) below += best_cos[v] < floors[v];
        const bool latent = below >= 2 || (best->second.count < 2 && below >= 1);
        if (!latent) {
            ++report.mature_absorbed;
            continue;
        }
        candidates.push_back({.vectors = x, .row = r, .best_label = best->first});
        ++report.candidates;
    }
    if (candidates.empty()) return report;

    std::array<float, kViewCount> link{};
    // A floor of 0.70 links at 0.65, while 0.55 still links at 0.55 because the clamp stops the
    // slack from going lower.
    for (std::size_t v = 0; v < kViewCount; ++v) link[v] = std::clamp(floors[v] - kLinkSlack, kFloorLow, kFloorHigh);

    std::vector<Cohort> cohorts;
    // Points into `candidates`, which must not grow from here on or the pointers would dangle.
    std::vector<const Candidate*> candidate_of(rows.size(), nullptr);
    // One greedy pass in review order: a row is placed once and not moved again, so the order of
    // `review` can change the cohorts.
    for (const Candidate& c : candidates) {
        candidate_of[c.row] = &c;
        Cohort* chosen = nullptr;
        std::size_t chosen_agreement = 0;
        float chosen_score = 0.0f;
        for (Cohort& cohort : cohorts) {
            const auto cos = provisional_cosines(c.vectors, cohort.centroids);
            std::size_t agreement = 0;
            for (std::size_t v = 0; v < kViewCount; ++v) agreement += cos[v] >= link[v];
            if (agreement < 2) continue;
            const float score = mean3(cos);
            // The number of agreeing views outranks the mean: three views averaging 0.66 beat two
            // averaging 0.70. On a full tie the earlier cohort stays.
            if (!chosen || agreement > chosen_agreement || (agreement == chosen_agreement && score > chosen_score)) {
                chosen = &cohort, chosen_agreement = agreement, chosen_score = score;
            }
        }
        if (chosen) {
            provisional_join(*chosen, c);
        } else {
            Cohort fresh;
            for (std::size_t v = 0; v < kViewCount; ++v) fresh.centroids[v] = *c.vectors[v];
            fresh.members.push_back(c.row);
            cohorts.push_back(std::move(fresh));
        }
    }
    report.latent_cohorts = cohorts.size();

    // Looks at all labels, not just those of the review rows, so a new number cannot collide with
    // one in use elsewhere.
    std::size_t next_label = 0;
    for (const auto& l : labels) {
        if (l) next_label = std::max(next_label, *l + 1);
    }

    for (Cohort& cohort : cohorts) {
        auto& members = cohort.members;
        // A start that is not a number sorts last, so the order stays strict.
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            const bool nan_a = std::isnan(rows[a].start), nan_b = std::isnan(rows[b].start);
            return nan_a != nan_b ? nan_b : rows[a].start < rows[b].start;
        });
        std::size_t begin = 0;
        // Cuts the sorted members where the pause exceeds 3 s. Rows at 10-12, 14-15 and 19-20 s
        // have gaps of 2 and 4 s, giving a run of two and a run of one. The test is negated so
        // that a gap that is NaN does not cut.
        while (begin < members.size()) {
            std::size_t end = begin + 1;
            while (end < members.size() && !(rows[members[end]].start - rows[members[end - 1]].end > kRunGapSeconds)) ++end;
            const std::span<const std::size_t> run(members.data() + begin, end - begin);
            begin = end;

            const double span = provisional_run_span(rows, run);
            // Both conditions count: a lone 6 s row is not promoted. Each run that passes takes
            // its own number, so one cohort can yield several new labels.
            if (run.size() >= 2 && span >= kMinRunSpanSeconds) {
                std::string seqs;
                for (std::size_t r : run) {
                    if (!seqs.empty()) seqs += ',';
                    seqs += fmt::format("{}", rows[r].sequence_number);
                }
                qv::log("[identity-provisional] promoted local cohort cid={} rows={} duration={:.2f}s seqs={}",
                        next_label, run.size(), span, seqs);
                for (std::size_t r : run) labels[r] = next_label;
                ++next_label;
                ++report.promoted;
                report.assigned_rows += run.size();
                continue;
            }
            for (std::size_t r : run) {
                // Non-null for each member, since a candidate is entered in the table before it
                // joins a cohort.
                const std::size_t b = candidate_of[r]->best_label;
                // A row with no label, or with a label that has a profile, goes straight to its
                // best profile. A label without a profile is given up only if the best speaker has
                // support rows close by on both sides.
                if (!labels[r] || profiles.contains(*labels[r])) {
                    labels[r] = b;
                    ++report.singleton_projected;
                } else if (has_local_support_envelope(r, b, rows, in_support, labels)) {
                    labels[r] = b;
                    ++report.singleton_projected;
                } else {
                    ++report.preserved_existing;
                }
            }
        }
    }
    return report;
}

}  // namespace qv::diarization
