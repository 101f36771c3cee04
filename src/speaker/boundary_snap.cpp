#include "speaker/boundary_snap.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/text.h"

namespace qv::speaker {
namespace {

// A boundary moves to a row start at most 2 s away; from further off the nearest start more likely
// belongs to another change than to this one's true place.
constexpr double kWindowSeconds = 2.0;
// Times this close are one time (float noise); distances within a millisecond tie, and the earlier start
// wins, so a snap does not depend on the order of the rows.
constexpr double kSameTime = 1e-6;
constexpr double kNearTie = 0.001;
// Snapped boundaries closer than this would cut a slice shorter than a word or two; the later one goes.
constexpr double kThinSeconds = 0.4;

}  // namespace

BoundarySnapMode BoundarySnapMode::parse(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return Off;
    const std::string v = to_lower_ascii(*value);
    if (v == "1" || v == "on" || v == "yes" || v == "true") return On;
    if (v == "no_dedup" || v == "snap_only" || v == "on_no_dedup") return OnNoDedup;
    return Off;
}

std::string_view BoundarySnapMode::name() const {
    switch (value_) {
        case On: return "on";
        case OnNoDedup: return "on_no_dedup";
        case Off: break;
    }
    return "off";
}

SnapResult apply_snap(std::span<const double> boundaries, std::span<const diarization::SegmentRow> segments,
                      BoundarySnapMode mode) {
    SnapResult out;
    if (boundaries.empty() || mode == BoundarySnapMode::Off) {
        out.boundaries.assign(boundaries.begin(), boundaries.end());
        for (double t : boundaries) out.records.push_back({.t_pre = t, .t_post = t});
        return out;
    }
    std::vector<double> anchors;
    for (const auto& s : segments) anchors.push_back(s.start);
    std::sort(anchors.begin(), anchors.end());

    for (double t : boundaries) {
        std::optional<double> best;
        double best_d = 0.0;
        for (double a : anchors) {
            if (a < t - kWindowSeconds || a > t + kWindowSeconds) continue;
            const double d = std::fabs(a - t);
            if (!best || d < best_d - kSameTime || (std::fabs(d - best_d) <= kNearTie && a < *best)) best = a, best_d = d;
        }
        SnapRecord r{.t_pre = t, .t_post = t, .anchor_t = best};
        if (best && std::fabs(*best - t) > kSameTime) r.t_post = *best, r.snapped = true;
        out.records.push_back(r);
    }

    std::vector<std::size_t> order(out.records.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return out.records[a].t_post < out.records[b].t_post; });
    std::optional<double> last;
    for (std::size_t i : order) {
        SnapRecord& r = out.records[i];
        if (mode == BoundarySnapMode::On && last && r.t_post - *last < kThinSeconds) {
            r.dropped_by_dedup = true;
            continue;
        }
        last = r.t_post;
        out.boundaries.push_back(r.t_post);
    }
    return out;
}

}  // namespace qv::speaker
