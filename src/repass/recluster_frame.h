// The re-clustering pass of the final re-pass: who spoke each row, decided from scratch. Its
// first half (dense embeddings over the whole recording, per-row pools and fusion, the support
// core and its windowed clustering, the label table and its refinements) never writes to the
// database; the second half (boundaries, repairs, the live-ledger reconciliation, the label write)
// runs in the steps of `SecondHalfSteps`, in order.
//
//   auto first = run_first_half(model_extract(model), samples, rows, 300.0, options);
//   auto result = run_final_repass_full_with_window(model, samples, rows, id, db, 300.0, options, steps);
//
// Dense extraction goes through `DenseExtract`, so a test can map time to vectors without a model.
// Runs on the calling thread (the final re-pass worker) and heartbeats its phases there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/acoustic_frame_series.h"
#include "core/error.h"
#include "db/records.h"
#include "diarization/segment_row.h"
#include "diarization/streaming/embedding_model.h"
#include "diarization/tokens/identity_views.h"
#include "repass/final_repass.h"
#include "repass/row_views.h"
#include "repass/support_clustering.h"
#include "repass/voice_family.h"

namespace qv::db {
class Database;
}

namespace qv::repass {

// (samples, window samples, stride samples, which window the progress names) -> dense windows.
using DenseExtract = std::function<Result<diarization::DenseEmbeddings>(
    std::span<const float>, std::size_t, std::size_t, diarization::DenseWindowLabel)>;

// The model's own dense extraction, with its progress heartbeats.
DenseExtract model_extract(diarization::EmbeddingModel& model);

struct ReclusterOptions {
    ClusteringSwitches switches = ClusteringSwitches::configured();
    // Where the ECAPA model of a fusion is looked for (ecapa_model_candidates).
    std::vector<std::filesystem::path> ecapa_candidates;
};

// The working state the phases share; the label table is what the second half starts from.
struct FirstHalf {
    diarization::DenseEmbeddings dense_1s, dense_2s;
    PoolResult pool_1s, pool_2s;
    RowViews views;
    SupportCore core;
    SupportLabels support;
    diarization::ClusterLabels labels;   // one per row; all empty with no support row
    std::size_t dense_windows() const { return dense_1s.embeddings.size() + dense_2s.embeddings.size(); }
};

// Steps 1 to 13. No row: the empty state without calling `extract`. Fails only when a WeSpeaker
// extraction fails ("dense WeSpeaker (1s) failed: ..." or "(2s)").
Result<FirstHalf> run_first_half(const DenseExtract& extract, std::span<const float> samples,
                                 std::span<const diarization::SegmentRow> rows, double window_secs,
                                 const ReclusterOptions& options);

// What the second half's steps hand on to each other.
struct SecondHalfState {
    diarization::RowTexts texts;                  // each row's stored text, "" when its id is gone
    std::vector<db::TranscriptSegment> stored;    // the session's rows as read for the texts
    std::vector<VoiceFamilyStats> voice;          // per row; all absent without voice frames
    audio::FrameSeries voice_frames;              // of the whole recording, for the audits
    diarization::WorkingLabels labels;            // "Speaker N" from the model repairs on
    std::set<std::size_t> final_identity_rows;    // the live ledger's, for the label write
};

// What a second-half step sees and may change.
struct SecondHalfContext {
    std::span<const float> samples;
    std::span<const diarization::SegmentRow> rows;
    const std::string& session_id;
    db::Database& db;
    FirstHalf& state;
    SecondHalfState& work;
    FinalRepassResult& result;
};

using SecondHalfStep = std::function<void(SecondHalfContext&)>;

// Steps 14 to 23 in order; an empty step logs that it is not built and is skipped.
struct SecondHalfSteps {
    SecondHalfStep boundaries;          // cluster boundaries, snapping and refinement
    SecondHalfStep span_probe;          // speaker changes inside rows, as split times
    SecondHalfStep diagnostic_union;    // cluster and live boundaries, logged
    SecondHalfStep voice_signal;        // per-row voice statistics
    SecondHalfStep model_repairs;       // the local-model repair passes
    SecondHalfStep live_ledger;         // reconciliation with the live identity ledger
    SecondHalfStep pending_gate;
    SecondHalfStep boundary_audits;
    SecondHalfStep write_labels;        // the final labels reach the database here
    SecondHalfStep post_label_cleanup;
};

// The whole pass. Without a label-write step the labels would reach nobody: the pass then ends
// with "final label write is not available in this build" after the other steps.
Result<FinalRepassResult> run_final_repass_full_with_window(diarization::EmbeddingModel& model,
                                                            std::span<const float> samples,
                                                            std::span<const diarization::SegmentRow> rows,
                                                            const std::string& session_id, db::Database& db,
                                                            double window_secs, const ReclusterOptions& options,
                                                            const SecondHalfSteps& steps);

// The frame over any extraction (tests).
Result<FinalRepassResult> run_final_repass_full_with_extract(const DenseExtract& extract,
                                                             std::span<const float> samples,
                                                             std::span<const diarization::SegmentRow> rows,
                                                             const std::string& session_id, db::Database& db,
                                                             double window_secs, const ReclusterOptions& options,
                                                             const SecondHalfSteps& steps);

}  // namespace qv::repass
