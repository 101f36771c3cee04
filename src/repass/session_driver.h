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
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/records.h"
#include "repass/decode_estimate.h"
#include "repass/final_repass.h"
#include "repass/final_repass_barrier.h"
#include "repass/final_repass_stage.h"
#include "transcription/decode_context.h"
#include "transcription/segment.h"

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
    // Told how far the decodes have come, after each window: they are the longest step,
    // minutes on a CPU, and the page shows it; and when the speakers are assigned.
    std::function<void(const FullDecodeProgress&)> on_full_decode_progress;
    // Whether the session's live loop has stored its last rows; empty: unknown, the rows' end
    // tells (HorizonTiming).
    std::function<bool()> live_rows_stored;
    // The transcript was decoded by an earlier pass that had no speaker model: only the
    // labelling runs.
    bool labels_only = false;
    // While it answers true the decodes wait at their next step (asked on their own threads:
    // atomics only); empty: while the user waits for model work (llm_priority::user_turn_active),
    // whose requests then have the processors.
    std::function<bool()> hold;
};

// The re-pass's decodes of one recording, all on one engine. The reconciliation decodes first;
// the post-cleanup pass then on the engine's state made anew (as a new engine's), taking the
// slices the first decoded without a draw of chance (the same samples decode to the same text
// on any state then) instead of decoding them again; the microphone's recording last, on its
// state made anew again. All take every processor while nothing records. It tells the page how
// far all of them have come and what is left.
// One owner thread.
// A slice's audio on the session's timeline, seconds.
struct SliceTimes {
    double start = 0.0;
    double end = 0.0;
};

class RepassDecoder {
public:
    RepassDecoder(const SessionDriverServices& services, std::string session_id, std::span<const float> samples);
    ~RepassDecoder();
    RepassDecoder(const RepassDecoder&) = delete;
    RepassDecoder& operator=(const RepassDecoder&) = delete;

    std::span<const float> samples() const { return samples_; }
    bool has_model() const { return services_.whisper_model.has_value(); }

    // The reconciliation's engine, loaded on the first call. Its error is the loader's.
    Result<transcription::TranscriptionEngine*> first_engine();
    // The same engine with its state made anew (the old one freed first), so it decodes as a
    // newly loaded engine would: the post-cleanup pass's and the microphone's.
    Result<transcription::TranscriptionEngine*> fresh_engine();

    // The whole recording, reporting its progress after each window.
    Result<std::vector<transcription::Segment>> decode_whole();
    // Its decode once it succeeded; null before.
    const std::vector<transcription::Segment>* whole() const { return whole_ ? &*whole_ : nullptr; }
    // Samples [from, to) decoded on `engine` with the time `offset`, or the decode of those
    // samples at that offset that an engine already made without a draw of chance (then
    // `engine` may be null).
    Result<std::vector<transcription::Segment>> decode_slice(transcription::TranscriptionEngine* engine,
                                                             std::size_t from, std::size_t to, double offset);
    // Slices still to come, for the estimate.
    void expect_slices(std::vector<SliceTimes> slices);
    // The microphone's windows still to come and their audio, known from the rows as read.
    void expect_microphone(std::size_t n, double audio_s);
    // One of them, its samples decoded with the time `offset`.
    Result<std::vector<transcription::Segment>> decode_microphone(std::span<const float> audio, double offset);
    // Whether [from, to) at `offset` was decoded already without a draw.
    bool decoded_before(std::size_t from, std::size_t to, double offset) const;
    // The decodes are over: the page is told the speakers are assigned now (once the whole
    // decode has reported anything), and the decodes' cost is logged.
    void finish();

private:
    void report(RepassStage stage);
    // The planned slices expected to be decoded and their audio. While the whole decode goes on,
    // a slice whose audio it has passed is decoded if its words left sound there; one still ahead
    // counts by its chance, from the sound its words left so far.
    std::pair<double, double> expected_slices() const;
    void window_done(const transcription::DecodeWindow& w, bool whole);
    // A slice or microphone window decoded: its audio and the time its windows took.
    void piece_done(double audio_s);

    const SessionDriverServices& services_;
    std::string session_id_;
    std::span<const float> samples_;
    // Every decode of the re-pass on one engine and one decoding state at a time: a state of a
    // large model is hundreds of MB, and three of them took a one-minute meeting to 3.2 GB.
    std::unique_ptr<transcription::TranscriptionEngine> engine_;
    bool microphone_fresh_ = false;
    struct Slice;
    std::vector<Slice> slices_;   // decoded without a draw
    std::optional<std::vector<transcription::Segment>> whole_;
    std::vector<std::pair<double, double>> whole_words_;   // heard so far, (start, end)
    std::vector<SliceTimes> planned_;
    DecodeWork work_;
    bool reported_ = false, finished_ = false;
    std::size_t slices_reused_ = 0;
    double whole_s_ = 0.0;
    double whole_held_s_ = 0.0, held_s_ = 0.0;   // waited for the user's model work
    double slice_s_ = 0.0, slice_encode_s_ = 0.0;   // the windows of the piece being decoded
    std::size_t microphone_decoded_ = 0;
    double microphone_s_ = 0.0;
};


// The accuracy model the user installed (<app data>/models/ggml-large-v3-turbo.bin), when it is
// there; no other model stands in.
std::optional<std::filesystem::path> full_decode_reconcile_model_path(const std::filesystem::path& app_data_dir);

// An empty `embedding_model` (none installed) decodes and stops before the labelling: the
// result says the labels wait. A session without system audio has its microphone's decoded.
Result<FinalRepassResult> run_for_session(const std::string& session_id, transcription::AudioBufferManager& buffers,
                                          db::Database& db, const std::filesystem::path& embedding_model,
                                          const SessionDriverServices& services);

// The reconciliation over the session's rows as read (`rows`); answers the corrections made
// (patches applied + gap rows inserted).
std::size_t reconcile_with_full_decode(const std::string& session_id, db::Database& db, RepassDecoder& decoder,
                                       std::span<const db::TranscriptSegment> rows);

// The coverage windows decoded again after the cleanups; answers the gap rows inserted.
std::size_t repair_system_rows_with_coverage_focus(const std::string& session_id, db::Database& db,
                                                   RepassDecoder& decoder,
                                                   std::span<const db::TranscriptSegment> rows);

}  // namespace qv::repass
