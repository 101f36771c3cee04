/*
 * Gives rows a cluster label by time first and then corrects the labels by voice. The stages edit
 * one `labels` vector in place, and a row's index is the shared key into rows, views and labels,
 * while support_rows and support_labels are parallel lists. Projection measures rows against
 * profiles built from the support rows alone, so the labels it moves do not shift those profiles.
 * The intro repair instead builds its centroids from the labels of the whole table as they then
 * stand, so it belongs after the other stages.
 */
#include "repass/label_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/vector_math.h"
#include "diarization/tokens/identity_multiview.h"
#include "diarization/tokens/identity_provisional.h"

namespace qv::repass {

namespace {

// A vector shorter than this has no direction; its cosine counts as 0.
constexpr double kTableTiny = 1e-9;
// An early row that still fits its own cluster stays; one that does not moves only to a cluster it
// fits better than the pass's usual same-voice bar (0.82), so a doubtful row keeps its label.
constexpr float kIntroKeepCosine = 0.75f;
constexpr float kIntroMoveCosine = 0.82f;

// Covers a view shorter than the row list as well as a missing or empty vector, so view[r] can be
// read once this holds.
bool has_vector(const ViewTable& view, std::size_t r) { return r < view.size() && view[r] && !view[r]->empty(); }

float table_cosine(std::span<const float> a, std::span<const float> b) {
    return static_cast<float>(cosine_over_shared_length(a, b, kTableTiny));
}

struct BestFit {
    std::size_t label = 0;
    float cosine = 0.0f;
};

}  // namespace

// Support rows take their own label, and every other row takes that of the support row whose
// midpoint is nearest, found by binary search over the sorted midpoints. Support rows index `rows`
// directly, so they must be below rows.size().
diarization::ClusterLabels initial_label_table(std::span<const diarization::SegmentRow> rows,
                                               std::span<const std::size_t> support_rows,
                                               std::span<const std::size_t> support_labels) {
    diarization::ClusterLabels labels(rows.size());
    // Lists of unequal length are cut to the shorter one. With no support at all, every row stays
    // without a label.
    const std::size_t n = std::min(support_rows.size(), support_labels.size());
    if (n == 0) return labels;
    auto mid = [&](std::size_t r) { return (rows[r].start + rows[r].end) / 2.0; };
    std::vector<std::pair<double, std::size_t>> by_mid;   // (midpoint, support index), in support order
    for (std::size_t i = 0; i < n; ++i) {
        labels[support_rows[i]] = support_labels[i];
        by_mid.emplace_back(mid(support_rows[i]), i);
    }
    // Sorted by midpoint, the earlier support row first on equal midpoints.
    std::stable_sort(by_mid.begin(), by_mid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> is_support(rows.size(), false);
    for (std::size_t i = 0; i < n; ++i) is_support[support_rows[i]] = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // A support row keeps the label it came with, even if another support row shares its
        // midpoint.
        if (is_support[r]) continue;
        const double m = mid(r);
        // Finds the first midpoint not below m. With support midpoints 2, 5, 5, 9 and m = 4 it
        // lands on the first 5, so both 5s (distance 1) and the 2 (distance 2) are considered, and
        // the earlier support row of the two 5s wins.
        auto it = std::lower_bound(by_mid.begin(), by_mid.end(), m,
                                   [](const auto& e, double v) { return e.first < v; });
        // Candidates: the run of equal midpoints at or after m and the run before it; the smallest
        // distance wins, then the earlier support row.
        std::optional<std::pair<double, std::size_t>> best;
        auto consider = [&](std::size_t k) {
            const double d = std::fabs(by_mid[k].first - m);
            const std::size_t idx = by_mid[k].second;
            // On equal distance the support order decides, not the side: for m = 3.5 between 2 and
            // 5 both distances are 1.5, and the smaller support index is taken.
            if (!best || d < best->first || (d == best->first && idx < best->second)) best = {{d, idx}};
        };
        const auto at = static_cast<std::size_t>(it - by_mid.begin());
        // When m lies past the last midpoint, `at` equals by_mid.size(). The size test comes
        // first, so by_mid[at] is not read, and the candidates come from the loop below.
        for (std::size_t k = at; k < by_mid.size() && by_mid[k].first == by_mid[at].first; ++k) consider(k);
        if (at > 0)
            for (std::size_t k = at; k-- > 0 && by_mid[k].first == by_mid[at - 1].first;) consider(k);
        labels[r] = support_labels[best->second];
    }
    return labels;
}

// The slot number is the label, so labels without a usable vector leave an empty slot rather than
// shifting the others: labels 0 and 2 give three slots with slot 1 empty.
SupportProfiles support_profile_centroids(std::span<const std::size_t> support_rows,
                                          std::span<const std::size_t> support_labels, const ViewTable& view) {
    const std::size_t n = std::min(support_rows.size(), support_labels.size());
    std::size_t max_label = 0;
    for (std::size_t i = 0; i < n; ++i) max_label = std::max(max_label, support_labels[i]);
    std::vector<std::vector<double>> sums(n == 0 ? 0 : max_label + 1);
    std::vector<std::size_t> counts(sums.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = support_rows[i], c = support_labels[i];
        if (!has_vector(view, r)) continue;
        const auto& v = *view[r];
        // The first usable vector of a label sets the length of its sum, and a vector of another
        // length is not added to it.
        if (counts[c] == 0) sums[c].assign(v.begin(), v.end());
        else if (v.size() == sums[c].size())
            for (std::size_t d = 0; d < v.size(); ++d) sums[c][d] += v[d];
        ++counts[c];
    }
    SupportProfiles out(sums.size());
    for (std::size_t c = 0; c < sums.size(); ++c) {
        if (counts[c] == 0 || sums[c].empty()) continue;
        SupportProfileCentroid p;
        p.count = counts[c];
        p.centroid.resize(sums[c].size());
        for (std::size_t d = 0; d < sums[c].size(); ++d)
            p.centroid[d] = static_cast<float>(sums[c][d] / static_cast<double>(counts[c]));
        // Unit length lets clamped_dot serve as a cosine against unit-length row vectors, and it
        // makes the direction independent of the divisor above.
        normalize_in_place(p.centroid);
        out[c] = std::move(p);
    }
    return out;
}

// Measures how well the core rows fit the profiles they helped to build, which gives the
// projection a bar learned from this recording. Rows without a vector or a profile are left out
// rather than counted as 0.
float support_own_fit_floor(std::span<const std::size_t> support_rows, std::span<const std::size_t> support_labels,
                            const ViewTable& view, const SupportProfiles& profiles) {
    std::vector<float> fits;
    for (std::size_t i = 0; i < std::min(support_rows.size(), support_labels.size()); ++i) {
        const std::size_t r = support_rows[i], c = support_labels[i];
        if (r >= view.size() || !view[r] || c >= profiles.size() || !profiles[c]) continue;
        fits.push_back(clamped_dot(*view[r], profiles[c]->centroid));
    }
    return diarization::robust_floor(fits);
}

std::optional<std::pair<std::size_t, float>> support_profile_best_fit(std::span<const float> vector,
                                                                      const SupportProfiles& profiles) {
    std::optional<std::pair<std::size_t, float>> best;
    for (std::size_t c = 0; c < profiles.size(); ++c) {
        if (!profiles[c]) continue;
        const float cos = clamped_dot(vector, profiles[c]->centroid);
        // The first profile present is taken whatever its cosine, even a negative one, so the
        // answer is empty only when there is no profile at all.
        if (!best || cos >= best->second) best = {{c, cos}};
    }
    return best;
}

// The joined view alone decides the new label. The 1s and 2s views serve to judge whether the row
// is a weak fit, and that verdict is logged without changing the label.
void project_onto_support_profiles(std::span<const diarization::SegmentRow> rows, const RowViews& views,
                                   std::span<const std::size_t> support_rows,
                                   std::span<const std::size_t> support_labels, diarization::ClusterLabels& labels) {
    if (support_rows.size() < 2) return;
    const std::array<const ViewTable*, 3> tables{&views.joined_view, &views.view_1s, &views.view_2s};
    std::array<SupportProfiles, 3> profiles;
    for (std::size_t v = 0; v < 3; ++v)
        profiles[v] = support_profile_centroids(support_rows, support_labels, *tables[v]);
    std::size_t n_profiles = 0, n_support = 0;
    for (const auto& p : profiles[0])
        if (p) {
            ++n_profiles;
            n_support += p->count;
        }
    std::array<float, 3> floors{0.0f, 0.0f, 0.0f};
    std::size_t checked = 0, projected = 0, weak = 0;
    // With a single profile every checked row would collapse onto it, so the labels by time are
    // kept. The floors then stay 0 and are logged as such.
    if (n_profiles >= 2) {
        for (std::size_t v = 0; v < 3; ++v)
            floors[v] = support_own_fit_floor(support_rows, support_labels, *tables[v], profiles[v]);
        std::vector<bool> is_support(rows.size(), false);
        for (std::size_t r : support_rows)
            if (r < rows.size()) is_support[r] = true;
        for (std::size_t r : views.joined_rows) {
            if (r >= rows.size() || is_support[r]) continue;
            // A row needs a vector in all three views, although only the joined one picks the
            // label. A row lacking any of them keeps its label by time.
            if (!has_vector(*tables[0], r) || !has_vector(*tables[1], r) || !has_vector(*tables[2], r)) continue;
            const auto joined = support_profile_best_fit(*(*tables[0])[r], profiles[0]);
            if (!joined) continue;
            // The 1.0 stands for a view without profiles: it is not below any floor, so such a
            // view cannot vote a row weak.
            std::array<float, 3> cos{joined->second, 1.0f, 1.0f};
            // Only the cosine of the best profile is used here. That profile may belong to another
            // label than the joined one.
            for (std::size_t v = 1; v < 3; ++v)
                if (auto fit = support_profile_best_fit(*(*tables[v])[r], profiles[v])) cos[v] = fit->second;
            std::size_t votes = 0;
            // Each view votes when its cosine is under its floor: cosines 0.60, 0.70, 0.50 against
            // floors 0.65, 0.62, 0.58 give votes 1, 0, 1, so two in all, enough for a weak row.
            for (std::size_t v = 0; v < 3; ++v) votes += cos[v] < floors[v];
            ++checked;
            if (labels[r] != joined->first) ++projected;
            // The label is set before the weak test, so a weak row moves to its nearest profile
            // like any other. Rows shorter than half a second are not reported as weak.
            labels[r] = joined->first;
            if (votes >= 2 && rows[r].duration() >= 0.5) {
                ++weak;
                qv::log("[final-repass.profile_projection] assign-only weak row seq={} t={:.2f}-{:.2f}s "
                        "nearest_support={} cos_joined={:.3f}/{:.3f} cos_1s={:.3f}/{:.3f} cos_2s={:.3f}/{:.3f} "
                        "weak_votes={}",
                        rows[r].sequence_number, rows[r].start, rows[r].end, joined->first, cos[0], floors[0], cos[1],
                        floors[1], cos[2], floors[2], votes);
            }
        }
    }
    // `weak` fills two fields because no weak row is promoted here: the candidates and the
    // unpromoted are the same rows.
    qv::log("[final-repass.profile_projection] profiles={} support_rows={} checked={} projected={} "
            "weak_candidates={} weak_unpromoted={} spawned=0 grouped=0 floors joined={:.3f} 1s={:.3f} 2s={:.3f}",
            n_profiles, n_support, checked, projected, weak, weak, floors[0], floors[1], floors[2]);
}

void refine_identity_labels(std::span<const diarization::SegmentRow> rows, const RowViews& views,
                            std::span<const std::size_t> support_rows, diarization::ClusterLabels& labels) {
    const auto p = diarization::promote_provisional_cohorts(rows, views.joined_rows, support_rows, views.joined_view,
                                                            views.view_1s, views.view_2s, labels);
    qv::log("[final-repass.identity-provisional] reviewed={} candidates={} mature_absorbed={} latent_cohorts={} "
            "promoted={} assigned_rows={} singleton_projected={} preserved_existing={} support_profiles={} "
            "support_rows={} floors joined={:.3f} 1s={:.3f} 2s={:.3f}",
            p.reviewed, p.candidates, p.mature_absorbed, p.latent_cohorts, p.promoted, p.assigned_rows,
            p.singleton_projected, p.preserved_existing, p.support_profiles, p.support_rows, p.floor_joined,
            p.floor_1s, p.floor_2s);
    // Runs second and gets the same label table, so it reviews the assignments as the cohort
    // promotion left them.
    const auto m = diarization::refine_assignments_multiview(rows, support_rows, views.joined_view, views.view_1s,
                                                             views.view_2s, labels);
    qv::log("[final-repass.identity-multiview] reviewed={} changed={} support_profiles={} support_rows={} "
            "weak_view_rejects={} margin_rejects={} singleton_protects={} provisional_singleton_protects={}",
            m.reviewed, m.changed, m.support_profiles, m.support_rows, m.weak_view_rejects, m.margin_rejects,
            m.singleton_protects, m.provisional_singleton_protects);
}

// Averages the joined vectors of each label over the whole table, then tests the early rows
// against those means. The means are taken once, before any row moves, so one repair does not
// influence the next and the row order does not matter.
void repair_intro_rows(std::span<const diarization::SegmentRow> rows, const ViewTable& joined_view,
                       diarization::ClusterLabels& labels) {
    std::size_t max_label = 0;
    for (const auto& l : labels)
        if (l) max_label = std::max(max_label, *l);
    std::vector<std::vector<double>> sums(max_label + 1);
    std::vector<std::size_t> counts(max_label + 1, 0);
    for (std::size_t r = 0; r < labels.size(); ++r) {
        if (!labels[r] || !has_vector(joined_view, r)) continue;
        auto& s = sums[*labels[r]];
        const auto& v = *joined_view[r];
        if (counts[*labels[r]] == 0) s.assign(v.begin(), v.end());
        else
            for (std::size_t d = 0; d < std::min(s.size(), v.size()); ++d) s[d] += v[d];
        ++counts[*labels[r]];
    }
    // Unlike the support profiles these means are not brought to unit length, since they are
    // compared through table_cosine and not through a bare dot product.
    std::vector<std::optional<std::vector<float>>> centroids(sums.size());
    for (std::size_t c = 0; c < sums.size(); ++c) {
        if (counts[c] == 0 || sums[c].empty()) continue;
        std::vector<float> v(sums[c].size());
        const double n = static_cast<double>(counts[c]);
        for (std::size_t d = 0; d < v.size(); ++d) v[d] = static_cast<float>(sums[c][d] / n);
        centroids[c] = std::move(v);
    }
    std::size_t checked = 0, repaired = 0;
    for (std::size_t r = 0; r < std::min(rows.size(), labels.size()); ++r) {
        // A row starting at exactly 90 s is outside the window. The negated test also skips a row
        // whose start is not a number.
        if (!(rows[r].start < kIntroWindowSecs) || !labels[r] || !has_vector(joined_view, r)) continue;
        const std::size_t c = *labels[r];
        if (!centroids[c]) continue;
        const auto& v = *joined_view[r];
        const float old_cos = table_cosine(v, *centroids[c]);
        ++checked;
        // Two bars must be passed before a row moves. At 0.76 to its own centroid it stays,
        // whatever the others offer. At 0.74 with others at 0.80 and 0.83 it moves to the 0.83
        // one, and with a best of 0.80 it stays.
        if (old_cos >= kIntroKeepCosine) continue;
        std::optional<BestFit> best;
        for (std::size_t o = 0; o < centroids.size(); ++o) {
            if (o == c || !centroids[o]) continue;
            const float cos = table_cosine(v, *centroids[o]);
            // Both comparisons are strict, so a cosine equal to the bar does not qualify and the
            // lower label wins a tie.
            if (cos > kIntroMoveCosine && (!best || cos > best->cosine)) best = BestFit{o, cos};
        }
        if (!best) continue;
        labels[r] = best->label;
        ++repaired;
        qv::log("[final-repass.intro_repair] seg={} t={:.1f} reassigned from centroid {}→{} cosine_old={:.3f} "
                "cosine_new={:.3f}",
                rows[r].sequence_number, rows[r].start, c, best->label, old_cos, best->cosine);
    }
    qv::log("[final-repass.intro_repair] checked={} repaired={} in intro window (<{}s)", checked, repaired,
            static_cast<int>(kIntroWindowSecs));
}

}  // namespace qv::repass
