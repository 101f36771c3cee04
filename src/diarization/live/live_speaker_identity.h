// The live speaker identity of a recording: who is speaking on system audio while the session
// records, word by word, and everything that decision keeps between rows. One record, owned by
// the application state; the session's loop, row forming and stop path call it directly.
//
// It owns: what the "diarization" thread reports (its embeddings, segmentation frames, centroid
// snapshot, speaker changes and the current speaker), the aligned-embedding store, the token
// centroids and their archive, the live boundary detectors with their recent boundaries, the
// rolling windows of the token feature rows and the identity aggregator's slots. Its entry
// points are defined beside the stage they belong to:
//
//   intake       take_speaker_events, take_diarization_results   (diarization_intake.cpp)
//   one row      classify_row                                     (token_identity.cpp)
//                write_token_features, detectors, maintenance     (token_feature_rows.cpp)
//   bounded      classify_bounded_child                           (token_embedding_lookup.cpp)
//   split        boundary_split_candidates, split_child_identity  (row_split_identity.cpp)
//   projection   project_identity                                 (identity_projection.cpp)
//   session      reset_for_session                                (live_speaker_identity.cpp)
//
// The database, the page's events and the voice-activity detector are the application's; the
// record holds them by pointer and they outlive it.
//
// Thread rule: every slot has its own lock, taken for one access. Two are held together only as
// `token_centroids` then `token_embedding_archive`, and `boundary_verdicts` then one boundary
// list. The entry points run on the audio loop's thread; other threads only read slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/guarded.h"
#include "diarization/live/diarize_history.h"
#include "diarization/live/live_identity_switches.h"
#include "diarization/live/row_identity.h"
#include "diarization/live/row_split_identity.h"
#include "diarization/live/speaker_names.h"
#include "diarization/live/system_token_block.h"
#include "diarization/live/token_identity_state.h"
#include "diarization/streaming/diarize_messages.h"
#include "diarization/tokens/boundary_candidate.h"
#include "diarization/tokens/change_point_detector.h"
#include "diarization/tokens/cooccurrence_detector.h"
#include "diarization/tokens/faithful_cascade.h"
#include "diarization/tokens/pending_cluster.h"
#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_em_pass.h"
#include "diarization/tokens/token_embedding_archive.h"

namespace qv {
class EventSink;
}
namespace qv::audio {
class Vad;
}
namespace qv::db {
class Database;
}
namespace qv::diarization::wave11 {
class Wave11Diarizer;
struct EventTap;
}  // namespace qv::diarization::wave11

namespace qv::diarization {

class PldaNormalizer;

// The speaker heard last on system audio, as the diarizer named it.
struct CurrentSpeaker {
    std::string name = "Others";
    std::int32_t index = 1;
};

// A speaker change of the diarizer, or an acoustic change point (indices 0).
struct AcousticChange {
    double time_s = 0.0;
    float score = 0.0f;
    std::size_t from_index = 0;
    std::size_t to_index = 0;
};

class LiveSpeakerIdentity {
public:
    struct Parts {
        db::Database* db = nullptr;
        EventSink* events = nullptr;
        Guarded<std::optional<audio::Vad>>* vad = nullptr;
        std::filesystem::path app_data_dir;   // where the boundary side file goes; empty: none
        LiveIdentitySwitches switches;
        std::shared_ptr<const PldaNormalizer> plda_normalizer;
    };
    explicit LiveSpeakerIdentity(Parts parts);
    ~LiveSpeakerIdentity();
    LiveSpeakerIdentity(const LiveSpeakerIdentity&) = delete;
    LiveSpeakerIdentity& operator=(const LiveSpeakerIdentity&) = delete;

    // Session start: every list and window starts empty and the current speaker is the default
    // one, because session times restart at 0. The detectors keep their windows.
    void reset_for_session();

    // Speaker events of the diarizer since the last turn: the history (when `feed_history`),
    // speaker changes and `current_speaker`; then the history's cap.
    void take_speaker_events(Receiver<SpeakerEvent>& events, const SpeakerNames& names, DiarizeHistory& history,
                             bool feed_history);
    // Frames, the newest centroid snapshot and the change points, in that order. Answers the
    // change points when `keep_change_points` (the identity aggregator wants them), else none.
    std::vector<ChangePoint> take_diarization_results(Receiver<std::vector<TimedPyannoteFrame>>& frames,
                                                      Receiver<CentroidSnapshot>& centroids,
                                                      Receiver<ChangePoint>& change_points, bool keep_change_points);

    // The speaker of a committed block that stays one row.
    RowIdentity classify_row(const SystemTokenBlock& block);
    // The block's per-token feature rows and the boundary detectors, after its identity; then the
    // identity maintenance when its tick is due.
    void write_token_features(std::string_view session_id, const SystemTokenBlock& block, const RowIdentity& identity);
    // The speaker of one bounded child of a commit; with `ignore_current_speaker` the previous
    // dominant speaker does not sway the classifier.
    RowIdentity classify_bounded_child(const SystemTokenBlock& block, std::span<const transcription::TokenTiming> child,
                                       std::uint32_t seq, bool ignore_current_speaker);
    // The boundary candidates that fall inside a block (row_split_identity.h).
    SplitCandidates boundary_split_candidates(std::span<const transcription::TokenTiming> tokens, double end,
                                              std::uint32_t base_sequence);
    // The speaker of a child of a split block, from its tokens' PLDA embeddings: the first child is
    // measured against the block's speaker, each later one against the speaker assigned last.
    struct SplitChild {
        ChildTier tier;
        RowIdentity identity;   // pending unless the tier assigned it
    };
    SplitChild split_child_identity(std::span<const std::vector<float>> plda_embeddings, std::int32_t block_speaker,
                                    bool first_child);
    // The PLDA embeddings of the diarizer nearest each token (token_embedding_lookup.h).
    std::vector<std::vector<float>> plda_embeddings_near_tokens(std::span<const transcription::TokenTiming> tokens);
    // A stored row's signal means refine the centroid of the speaker it was assigned to.
    void learn_fragment_profile(std::int32_t speaker_index, const FragmentProfile& profile);
    // Consolidates the token centroids and projects the outcome onto stored rows at session time
    // `now`; the rows it re-assigned. `app` may be null: then nothing is announced to the page.
    std::vector<token_diarize::SegmentReassign> project_identity(std::string_view session_id, EventSink* app,
                                                                 double now);

    const LiveIdentitySwitches& switches() const { return switches_; }
    db::Database& db() const { return *db_; }
    EventSink& events() const { return *events_; }
    const std::filesystem::path& app_data_dir() const { return app_data_dir_; }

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

private:
    db::Database* db_;
    EventSink* events_;
    Guarded<std::optional<audio::Vad>>* vad_;
    std::filesystem::path app_data_dir_;
    LiveIdentitySwitches switches_;
};

}  // namespace qv::diarization
