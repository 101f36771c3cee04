// The body of one session's final re-pass: waits for the whole audio and the last rows, makes the
// live rows agree with one decode of the whole recording (plus the last seconds and long audible
// gaps, which a whole decode tends to drop), cleans up what that disturbed and hands the
// speaker-bearing system rows to the clustering. Every stage reports its phase through the
// calling thread's heartbeat slot.
//
//   auto result = run_for_session(id, buffers, db, embedding_model, services);
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/records.h"
#include "repass/final_repass.h"
#include "repass/final_repass_barrier.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::transcription {
class AudioBufferManager;
class TranscriptionEngine;
}  // namespace qv::transcription
namespace qv::diarization {
class EmbeddingModel;
struct SegmentRow;
}  // namespace qv::diarization

namespace qv::repass {

// How far the decode of the whole recording has come, and the time it still needs at the pace
// it has kept so far (none before its first window is done).
struct FullDecodeProgress {
    double decoded_s = 0.0;
    double audio_s = 0.0;
    std::optional<double> remaining_s;
};

// "transcript:full_decode_progress" {session_id, decoded_seconds, audio_seconds,
// remaining_seconds (null without an estimate)}.
void emit_full_decode_progress(EventSink* events, const std::string& session_id, const FullDecodeProgress& progress);

// The clustering of the final re-pass over the rows it is handed.
using FinalClustering = std::function<Result<FinalRepassResult>(
    diarization::EmbeddingModel&, std::span<const float> samples, std::span<const diarization::SegmentRow> rows,
    const std::string& session_id, double window_secs, db::Database&)>;

struct SessionDriverServices {
    // The whisper model of the reconciliation; none skips it.
    std::optional<std::filesystem::path> whisper_model;
    // Makes the reconciliation's engine; empty: TranscriptionEngine::load.
    std::function<Result<transcription::TranscriptionEngine>(const std::filesystem::path&)> load_engine;
    // Empty: the error "final re-clustering is not available in this build".
    FinalClustering cluster;
    HorizonTiming horizon;
    // A stop request (the program closing) ends the re-pass at its next phase, and its decodes
    // after the encoder pass in flight.
    std::stop_token stop;
    // Told how far the decode of the whole recording has come, before each 30 s window: it is
    // the longest step, minutes on a CPU, and the page shows it.
    std::function<void(const FullDecodeProgress&)> on_full_decode_progress;
};

// The accuracy model the user installed (<app data>/models/ggml-large-v3-turbo.bin), when it is
// there; no other model stands in.
std::optional<std::filesystem::path> full_decode_reconcile_model_path(const std::filesystem::path& app_data_dir);

Result<FinalRepassResult> run_for_session(const std::string& session_id, transcription::AudioBufferManager& buffers,
                                          db::Database& db, const std::filesystem::path& embedding_model,
                                          const SessionDriverServices& services);

// The reconciliation over the session's rows as read (`rows`); answers the corrections made
// (patches applied + gap rows inserted).
std::size_t reconcile_with_full_decode(const std::string& session_id, db::Database& db, std::span<const float> samples,
                                       std::span<const db::TranscriptSegment> rows,
                                       const SessionDriverServices& services);

// The coverage windows decoded again after the cleanups; answers the gap rows inserted.
std::size_t repair_system_rows_with_coverage_focus(const std::string& session_id, db::Database& db,
                                                   std::span<const float> samples,
                                                   std::span<const db::TranscriptSegment> rows,
                                                   const SessionDriverServices& services);

}  // namespace qv::repass
