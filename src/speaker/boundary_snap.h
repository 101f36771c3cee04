// The last step of the re-pass's boundary work: each final speaker-change time moves onto the
// nearest row start within 2 s (near-ties to the earlier start), and in mode "on" times that end
// up less than 0.4 s apart are thinned to the first. Off unless QUORVANE_BOUNDARY_SNAP asks.
// Pure apart from reading the environment.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::speaker {

class BoundarySnapMode {
public:
    enum Value { Off, On, OnNoDedup };
    constexpr BoundarySnapMode(Value v = Off) : value_(v) {}
    // QUORVANE_BOUNDARY_SNAP: "1"/"on"/"yes"/"true" on, "no_dedup"/"snap_only"/"on_no_dedup"
    // snap without thinning, anything else (ASCII case ignored, nothing trimmed) off.
    static BoundarySnapMode parse(std::optional<std::string_view> value);
    std::string_view name() const;   // "off", "on", "on_no_dedup"
    constexpr operator Value() const { return value_; }

private:
    Value value_;
};

// The speaker library's environment switches (see core/switches.h), read by the start-up.
struct SpeakerSwitches {
    BoundarySnapMode boundary_snap;
};

struct SnapRecord {
    double t_pre = 0.0;
    double t_post = 0.0;
    std::optional<double> anchor_t;   // nearest row start within the window, moved or not
    bool snapped = false;
    bool dropped_by_dedup = false;
    bool operator==(const SnapRecord&) const = default;
};

struct SnapResult {
    std::vector<double> boundaries;   // ascending, unless the mode is off
    std::vector<SnapRecord> records;  // input order
};

SnapResult apply_snap(std::span<const double> boundaries, std::span<const diarization::SegmentRow> segments,
                      BoundarySnapMode mode);

}  // namespace qv::speaker
