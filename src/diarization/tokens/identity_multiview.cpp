#include "diarization/tokens/identity_multiview.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "core/vector_math.h"

namespace qv::diarization {
namespace {

// Shorter rows keep their label: their embeddings rest on too little speech to outvote it. The
// provisional cohort pass uses the same floor.
constexpr double kMultiviewMinSeconds = 0.45;
// A vector this close to zero has no direction; its cosine counts as 0, as in the views' profiles.
constexpr double kMultiviewMinNorm = 1e-9;
// Two views must reach this for the alternative, so one noisy view cannot move a row.
constexpr float kStrongCosine = 0.5f;
// The alternative must fit at 0.55 and beat the current label by 0.1 in two views or on the mean;
// smaller margins let a row flip between two similar voices.
constexpr float kMinAlternativeFit = 0.55f;
constexpr float kImprovedBy = 0.1f;
constexpr float kMarginFit = 0.1f;
// A support row that alone holds its label up moves only when it fits that label poorly and the
// alternative clearly better: moving it takes the label's last support away.
constexpr float kSingletonOwnFit = 0.35f;
constexpr float kSingletonGain = 0.25f;
// Small provisional labels (2 to 4 short pending rows, 5 s in all) and lone rows on a strong cut
// keep a brief speaker unless the new one is heard around the row or fits at 0.66 anyway.
constexpr float kEnvelopeFreeFit = 0.66f;
// A pending row this brief is too little speech for the views to outvote; with one longer row in
// it, the label is judged like any other.
constexpr double kShortProvisionalSeconds = 1.8;
// Past this in all, a label has speech enough to be judged without the shield.
constexpr double kSmallLabelSeconds = 5.0;
// An overlap edge counts as a strong cut only for a row this short; longer rows there get no shield.
constexpr double kOverlapEdgeSeconds = 1.25;

float multiview_cosine(const std::vector<float>& a, const std::vector<float>& b) {
    return static_cast<float>(cosine_over_shared_length(a, b, kMultiviewMinNorm));
}

std::optional<ProfileFit> multiview_fit(std::size_t r, const ProfileCentroid* profile, const IdentityViews& views) {
    if (!profile) return std::nullopt;
    ProfileFit fit;
    std::optional<float>* slots[kViewCount] = {&fit.cos_joined, &fit.cos_1s, &fit.cos_2s};
    std::size_t present = 0;
    float sum = 0.0f;
    for (std::size_t v = 0; v < kViewCount; ++v) {
        const auto* x = views.at(v, r);
        const auto& c = profile->at(v);
        if (!x || !c || c->empty()) continue;
        const float cos = multiview_cosine(*x, *c);
        if (std::isnan(cos)) continue;
        *slots[v] = cos;
        ++present;
        sum += cos;
        fit.strong_views += cos >= kStrongCosine;
    }
    if (present == 0) return std::nullopt;
    fit.fit = sum / static_cast<float>(present);
    return fit;
}

// Views where the alternative beats the current fit: by 0.1 where the current label has a
// cosine, or at 0.55 where it has none.
std::size_t multiview_improved_views(const ProfileFit& current, const ProfileFit& alternative) {
    std::size_t n = 0;
    for (std::size_t v = 0; v < kViewCount; ++v) {
        const auto alt = alternative.cos(v);
        if (!alt) continue;
        const auto cur = current.cos(v);
        n += cur ? *alt - *cur >= kImprovedBy : *alt >= kMinAlternativeFit;
    }
    return n;
}

bool multiview_contains(std::optional<std::string_view> text, std::string_view needle) {
    return text && to_lower_ascii(*text).find(needle) != std::string::npos;
}

struct LabelTables {
    std::map<std::size_t, std::size_t> rows;
    std::map<std::size_t, double> seconds;
    std::map<std::size_t, std::size_t> short_provisional;
};

LabelTables multiview_tables(std::span<const SegmentRow> rows, const ClusterLabels& labels) {
    LabelTables t;
    for (std::size_t r = 0; r < rows.size() && r < labels.size(); ++r) {
        if (!labels[r]) continue;
        const std::size_t l = *labels[r];
        const SegmentRow& row = rows[r];
        ++t.rows[l];
        t.seconds[l] += row.duration();
        if (row.duration() <= kShortProvisionalSeconds && multiview_contains(row.speaker_identity_status, "pending") &&
            (multiview_contains(row.span_status, "disputed") || multiview_contains(row.span_status, "pending"))) {
            ++t.short_provisional[l];
        }
    }
    return t;
}

template <class Map>
auto multiview_get(const Map& m, std::size_t key) -> typename Map::mapped_type {
    const auto it = m.find(key);
    return it == m.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

std::optional<ProfileFit> fit_segment_to_profile(std::size_t r, std::size_t label, const ProfileMap& profiles,
                                                 const IdentityViews& views) {
    const auto it = profiles.find(label);
    return multiview_fit(r, it == profiles.end() ? nullptr : &it->second, views);
}

bool provisional_singleton_boundary_authority(const SegmentRow& row) {
    if (!row.span_boundary_source) return false;
    const std::string_view source = *row.span_boundary_source;
    if (iequals_ascii(source, "TokenPause") || iequals_ascii(source, "PyannoteSpeakerChange")) return true;
    return iequals_ascii(source, "OverlapEdge") && row.duration() <= kOverlapEdgeSeconds;
}

MultiviewRefinementReport refine_assignments_multiview(std::span<const SegmentRow> rows,
                                                       std::span<const std::size_t> support, ViewList joined,
                                                       ViewList one_s, ViewList two_s, ClusterLabels& labels) {
    MultiviewRefinementReport report;
    const IdentityViews views(joined, one_s, two_s);
    const std::vector<bool> in_support = position_mask(support, rows.size());
    const ProfileMap initial = build_centroids(support, views, labels);
    report.support_profiles = initial.size();
    for (const auto& [label, p] : initial) report.support_rows += p.count;
    if (initial.size() < 2) return report;

    const LabelTables tables = multiview_tables(rows, labels);

    // Leave-one-out profiles of support rows follow the labels as rows move. With one vector
    // length per view they come from running sums; otherwise each is rebuilt from the list.
    const bool running = views.uniform_lengths(support);
    std::vector<std::size_t> times_listed(rows.size(), 0);
    ProfileSums sums;
    for (std::size_t s : support) {
        if (s < rows.size()) ++times_listed[s];
        if (running && s < labels.size() && labels[s]) sums.add(*labels[s], views, s);
    }
    ProfileMap current = running ? sums.centroids() : ProfileMap{};

    for (std::size_t r = 0; r < rows.size(); ++r) {
        const SegmentRow& row = rows[r];
        if (row.duration() < kMultiviewMinSeconds || views.usable_count(r) < 2) continue;
        if (r >= labels.size() || !labels[r]) continue;
        ++report.reviewed;
        const std::size_t c = *labels[r];

        // The profiles r is judged against: `others` for every label but c, `own` for c.
        const ProfileMap* others = &initial;
        std::optional<ProfileCentroid> own_rebuilt;
        ProfileMap rebuilt;
        const ProfileCentroid* own = nullptr;
        if (!in_support[r]) {
            if (const auto it = initial.find(c); it != initial.end()) own = &it->second;
        } else if (running) {
            others = &current;
            own_rebuilt = sums.without(c, views, r, times_listed[r]);
            own = own_rebuilt ? &*own_rebuilt : nullptr;
        } else {
            rebuilt = build_centroids(support, views, labels, r);
            others = &rebuilt;
            if (const auto it = rebuilt.find(c); it != rebuilt.end()) own = &it->second;
        }
        const std::size_t profile_count = others->size() - others->count(c) + (own ? 1 : 0);
        if (profile_count < 2) continue;

        const ProfileFit current_fit = multiview_fit(r, own, views).value_or(ProfileFit{});

        std::optional<std::size_t> alt_label;
        ProfileFit alt;
        for (const auto& [label, profile] : *others) {
            if (label == c || profile.count < 2) continue;
            const auto fit = multiview_fit(r, &profile, views);
            if (!fit || std::isnan(fit->fit)) continue;
            if (!alt_label || fit->fit > alt.fit) alt_label = label, alt = *fit;
        }
        if (!alt_label) continue;

        if (alt.strong_views < 2 || alt.fit < kMinAlternativeFit) {
            ++report.weak_view_rejects;
            continue;
        }
        const std::size_t improved = multiview_improved_views(current_fit, alt);
        if (improved < 2 && alt.fit - current_fit.fit < kMarginFit) {
            ++report.margin_rejects;
            continue;
        }
        const bool own_supported = own && own->count >= 2;
        if (in_support[r] && !own_supported &&
            (current_fit.fit > kSingletonOwnFit || alt.fit - current_fit.fit < kSingletonGain)) {
            ++report.singleton_protects;
            continue;
        }
        if (!own) {
            const std::size_t n = multiview_get(tables.rows, c);
            const auto seconds = tables.seconds.find(c);
            bool envelope_test = false;
            if (n >= 2 && n <= 4 && seconds != tables.seconds.end() && seconds->second <= kSmallLabelSeconds) {
                envelope_test = n == multiview_get(tables.short_provisional, c);
            } else {
                envelope_test = n < 2 && provisional_singleton_boundary_authority(row);
            }
            if (envelope_test && alt.fit < kEnvelopeFreeFit &&
                !has_local_support_envelope(r, *alt_label, rows, in_support, labels)) {
                ++report.provisional_singleton_protects;
                continue;
            }
        }

        labels[r] = *alt_label;
        ++report.changed;
        qv::log("[identity-multiview] reassigned seq={} t={:.2f}-{:.2f}s cid {} -> {} fit {:.3f}->{:.3f} strong_views={} "
                "improved_views={}",
                row.sequence_number, row.start, row.end, c, *alt_label, current_fit.fit, alt.fit, alt.strong_views,
                improved);
        if (running && in_support[r]) {
            for (std::size_t i = 0; i < times_listed[r]; ++i) {
                sums.remove(c, views, r);
                sums.add(*alt_label, views, r);
            }
            for (std::size_t l : {c, *alt_label}) {
                if (auto p = sums.centroid(l)) {
                    current.insert_or_assign(l, std::move(*p));
                } else {
                    current.erase(l);
                }
            }
        }
    }
    return report;
}

}  // namespace qv::diarization
