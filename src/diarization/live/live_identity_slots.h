// The slots of a recording's live speaker identity (LiveSpeakerIdentity). The record's entry
// points and the stages of this folder reach them through slots(); their tests may too, to stage
// a state or look at one. Code elsewhere reads and writes through the record's named queries and
// operations (live_speaker_identity.h), so that list is what others may touch.
//
// Thread rule: as the record's. Every slot has its own lock, taken for one access. Two are held
// together only as `token_centroids` then `token_embedding_archive`, and `boundary_verdicts` then
// one boundary list.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/guarded.h"
#include "diarization/live/current_speaker.h"
#include "diarization/live/token_identity_state.h"
#include "diarization/streaming/diarize_messages.h"
#include "diarization/tokens/boundary_candidate.h"
#include "diarization/tokens/change_point_detector.h"
#include "diarization/tokens/cooccurrence_detector.h"
#include "diarization/tokens/faithful_cascade.h"
#include "diarization/tokens/pending_cluster.h"
#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_embedding_archive.h"

namespace qv::diarization::wave11 {
class Wave11Diarizer;
struct EventTap;
}  // namespace qv::diarization::wave11

namespace qv::diarization {

class LiveSpeakerIdentity;
class PldaNormalizer;

struct LiveIdentitySlots {
    // What the "diarization" thread reports, kept for the loop's readers.
    Guarded<CurrentSpeaker> current_speaker;
    // The diarizer's embeddings, shared with its thread.
    std::shared_ptr<Guarded<std::vector<TimedEmbedding>>> embedding_history =
        std::make_shared<Guarded<std::vector<TimedEmbedding>>>();
    Guarded<std::vector<TimedPyannoteFrame>> segmentation_frames;
    Guarded<CentroidSnapshot> speaker_centroids;
    // The diarizer's speaker changes and acoustic change points, newest last (at most 100).
    Guarded<std::vector<AcousticChange>> acoustic_changes;
    // The token matrix's PLDA projection; empty when the files are missing or did not load. The
    // normalizer is immutable, so holders of the pointer transform without the slot's lock.
    Guarded<std::shared_ptr<const PldaNormalizer>> plda_normalizer;
    // Forced-alignment embeddings of live system tokens by token start in whole milliseconds.
    Guarded<std::map<std::int64_t, std::vector<float>>> embedding_cache;
    // The speaker token identity assigned last on system audio, and the session time it changed.
    Guarded<std::optional<std::int32_t>> last_speaker_index;
    Guarded<std::optional<double>> last_speaker_change_at;

    // The live boundary detectors, built at start-up when their switches allow (empty otherwise)
    // and never reset, so one session's windows carry into the next. The audio loop is their
    // only user.
    Guarded<std::optional<ChangePointDetector>> change_point_detector;
    Guarded<std::optional<FaithfulCascade>> faithful_cascade;
    Guarded<std::optional<CooccurrenceDetector>> cooccurrence_detector;
    Guarded<std::optional<PendingClusterManager>> pending_cluster_manager;
    // Their recent boundaries, oldest first, and the verdicts reached on boundaries (by time in
    // whole milliseconds); live row forming cuts committed blocks at them.
    Guarded<std::deque<LiveBoundaryCandidate>> change_point_candidates;
    Guarded<std::deque<LiveBoundaryCandidate>> faithful_candidates;
    Guarded<std::deque<LiveBoundaryCandidate>> cooccurrence_candidates;
    Guarded<std::map<std::int64_t, BoundaryVerdict>> boundary_verdicts;

    // Token-level identity of the session, emptied at each start and kept after the stop. A
    // classification or EM pass holds both, the store's lock first.
    Guarded<TokenCentroidStore> token_centroids;
    Guarded<TokenEmbeddingArchive> token_embedding_archive;
    // Rolling windows, boundary logs and the row hand-over of live token identity.
    TokenIdentityLoopState token_identity_loop;
    // One tick per token-level classification or EM pass; never reset.
    std::atomic<std::uint64_t> token_identity_tick{0};

    // The recording's identity aggregator and the audio loop's copy of its events: filled by
    // session start while wave11 is on; the stop ends and drops the aggregator. Never hold the
    // two locks together.
    Guarded<std::unique_ptr<wave11::Wave11Diarizer>> identity_aggregator;
    Guarded<std::unique_ptr<wave11::EventTap>> event_tap;
    // The aggregator's session start in whole Unix seconds, while it runs.
    Guarded<std::optional<double>> session_started_at;
    Guarded<double> last_aggregator_tick_at{0.0};
    std::atomic<std::uint64_t> next_utterance_id{1};
    std::atomic<std::uint64_t> aggregator_tick_count{0};
};

LiveIdentitySlots& slots(LiveSpeakerIdentity& identity);
const LiveIdentitySlots& slots(const LiveSpeakerIdentity& identity);

}  // namespace qv::diarization
