// A finished session for the session-end identity passes: rows with their three embedding views
// and labels, built one row at a time. Vectors live in 8 dimensions: speaker A is axis 0, speaker
// B axis 1, and `fit(a, b)` is a unit vector whose cosine to A is exactly a and to B exactly b.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "diarization/segment_row.h"
#include "diarization/tokens/identity_views.h"

namespace qv::diarization::identity_rows {

using Vec = std::vector<float>;
using OptVec = std::optional<Vec>;

constexpr std::size_t kDim = 8;

inline Vec axis(std::size_t i, std::size_t dim = kDim) {
    Vec v(dim, 0.0f);
    v[i] = 1.0f;
    return v;
}

// a * A + b * B + the rest on axis `rest`, unit length (a^2 + b^2 <= 1).
inline Vec fit(float a, float b, std::size_t rest = 2) {
    Vec v(kDim, 0.0f);
    v[0] = a;
    v[1] = b;
    v[rest] = std::sqrt(std::max(0.0f, 1.0f - a * a - b * b));
    return v;
}

struct Session {
    std::vector<SegmentRow> rows;
    RowEmbeddings joined, one_s, two_s;
    ClusterLabels labels;
    std::vector<std::size_t> support, review;

    struct Row {
        double start = 0.0;
        double end = 1.0;
        std::optional<std::size_t> label;
        OptVec joined, one_s, two_s;
        bool support = false;
        bool review = false;
        std::optional<std::string> span_status, boundary_source, identity_status;
    };

    // The row's position.
    std::size_t add(Row r) {
        const std::size_t at = rows.size();
        SegmentRow row;
        row.id = static_cast<std::int64_t>(at) + 100;
        row.sequence_number = static_cast<std::int32_t>(at) + 1;
        row.start = r.start;
        row.end = r.end;
        row.span_status = r.span_status;
        row.span_boundary_source = r.boundary_source;
        row.speaker_identity_status = r.identity_status;
        rows.push_back(row);
        joined.push_back(r.joined);
        one_s.push_back(r.one_s);
        two_s.push_back(r.two_s);
        labels.push_back(r.label);
        if (r.support) support.push_back(at);
        if (r.review) review.push_back(at);
        return at;
    }

    // The same vector in all three views.
    std::size_t add_all(double start, double end, std::optional<std::size_t> label, const Vec& v, bool is_support,
                        bool is_review = false) {
        return add({.start = start, .end = end, .label = label, .joined = v, .one_s = v, .two_s = v,
                    .support = is_support, .review = is_review});
    }

    // `n` short support rows of one speaker: they build its profile and are too short to be
    // judged themselves.
    void speaker(std::size_t label, const Vec& v, std::size_t n, double from) {
        for (std::size_t i = 0; i < n; ++i) add_all(from + static_cast<double>(i), from + static_cast<double>(i) + 0.3, label, v, true);
    }
};

}  // namespace qv::diarization::identity_rows
