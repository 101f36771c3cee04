// The last stage of a session's final re-pass: the re-clustering pass with every second-half step
// (which writes the final labels), then a look again at its speaker-change boundaries that writes
// nothing:
//
//   ensemble     the three-signal vote on each cluster boundary
//   promotion    pauses inside rows the model hears as a new speaker
//   prototypes   dropped pauses whose two sides sit near two different speaker prototypes
//   snapping     onto row starts, when QUORVANE_BOUNDARY_SNAP asks for it
//
// Their findings go into the result and the log; the model is asked at the engine's address.
//
//   auto result = run_final_repass_with_ensemble_window(model, samples, rows, id, 300.0, db, {.server_url = url});
//
// Runs on the re-pass's worker thread with its database.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "diarization/segment_row.h"
#include "repass/final_repass.h"
#include "repass/recluster_frame.h"
#include "repass/session_driver.h"

namespace qv::db {
class Database;
}
namespace qv::diarization {
class EmbeddingModel;
}

namespace qv::repass {

struct EnsembleWindowOptions {
    std::string server_url;   // the model server's base address, from the engine
    ReclusterOptions recluster;
};

// Steps 14 to 23, the model passes asking `server_url`.
SecondHalfSteps final_repass_steps(const std::string& server_url);

Result<FinalRepassResult> run_final_repass_with_ensemble_window(diarization::EmbeddingModel& model,
                                                                std::span<const float> samples,
                                                                std::span<const diarization::SegmentRow> rows,
                                                                const std::string& session_id, double window_secs,
                                                                db::Database& db, const EnsembleWindowOptions& options);

// The same over any dense extraction (tests, benchmarks).
Result<FinalRepassResult> run_final_repass_with_ensemble_window(const DenseExtract& extract,
                                                                std::span<const float> samples,
                                                                std::span<const diarization::SegmentRow> rows,
                                                                const std::string& session_id, double window_secs,
                                                                db::Database& db, const EnsembleWindowOptions& options);

// The four boundary steps over a finished clustering result (labels written); never fails.
void verify_final_boundaries(FinalRepassResult& result, std::span<const float> samples,
                             std::span<const diarization::SegmentRow> rows, const std::string& session_id,
                             db::Database& db, const std::string& server_url);

// The session driver's clustering: the whole pass. The model server's address is asked for when
// the clustering starts (the server may have moved since the recording stopped); without one the
// model passes fail safe.
FinalClustering ensemble_window_clustering(std::function<std::optional<std::string>()> server_url);

}  // namespace qv::repass
