// What the token identity pass tells the attribution trace about each operation on its speaker
// centroids (a new centroid, an update, a merge). The trace lives above this library, so the
// start-up points the reporter at it; with none installed a report costs one lock and is dropped.
//
// Thread rule: safe from any thread; the reporter runs on the reporting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv::diarization {

struct CentroidOpRecord {
    std::string session_id;          // the trace writes its own session's id
    std::uint64_t op_id = 0;         // assigned by the trace
    double t_wall = 0.0;             // assigned by the trace
    std::string op_type;
    std::int32_t cluster_id = 0;
    std::uint64_t triggered_by_utt = 0;
    std::uint64_t count_before = 0;
    std::uint64_t count_after = 0;
    float cos_to_update = 0.0f;
    std::int32_t from_id = 0;
    std::int32_t to_id = 0;
    std::uint64_t group_size = 0;
    std::string reason;
};

using CentroidOpReporter = std::function<void(const CentroidOpRecord&)>;

// Process-wide; none (the default) drops reports.
void set_centroid_op_reporter(CentroidOpReporter reporter);
void report_centroid_op(const CentroidOpRecord& record);

}  // namespace qv::diarization
