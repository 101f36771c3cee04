// Steps 22 and 23 of the re-clustering pass: the settled labels become the rows' final speaker
// labels, the settled live rows' identity becomes final, and the clean-ups that must see final
// labels run: adjacent rows of one final speaker merge, full-decode rows and live rows stop
// overlapping, and the local model reviews the speaker boundaries inside long rows; when that
// review split rows, the splice repairs, the merge and the overlap repair run once more.
//
// The writes use the row ids read before the pass; the clean-ups read the rows afresh. The label
// list of the re-pass stays as written, whatever the clean-ups merge or split afterwards.
// Runs on the re-pass's worker thread with its database.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "diarization/segment_row.h"
#include "repass/recluster_frame.h"

namespace qv::db {
class Database;
}

namespace qv::repass {

struct LabelWriteCounts {
    std::size_t written = 0;
    std::size_t marked = 0;
};

// Writes every present label (a failed row is logged and skipped), then marks the final-identity
// rows that have a label.
LabelWriteCounts write_final_labels(db::Database& db, std::span<const diarization::SegmentRow> rows,
                                    const diarization::WorkingLabels& labels,
                                    const std::set<std::size_t>& final_identity_rows, std::size_t cluster_boundaries);

// The clean-ups, each (database, session) -> rows changed; the real ones by default.
struct PostLabelCleanups {
    using Pass = std::function<std::size_t(db::Database&, std::string_view)>;
    Pass coalesce;
    Pass lane_conflicts;
    Pass span_boundary_review;   // answers the rows it split
    Pass splice_repairs;
    // The real passes; the review asks the model server at `server_url`.
    static PostLabelCleanups real(std::string server_url);
};

void run_post_label_cleanups(db::Database& db, const std::string& session_id, const PostLabelCleanups& passes);

// Fills steps 22 and 23.
void set_label_write_steps(SecondHalfSteps& steps, PostLabelCleanups passes);

}  // namespace qv::repass
