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
// Its slots are private (live_identity_slots.h, for the stages of this folder): the queries and
// operations at the end of the public part are all that code elsewhere may read or write.
//
// The database, the page's events and the voice-activity detector are the application's; the
// record holds them by pointer and they outlive it.
//
// Thread rule: every slot has its own lock, taken for one access. Two are held together only as
// `token_centroids` then `token_embedding_archive`, and `boundary_verdicts` then one boundary
// list. The entry points run on the audio loop's thread; other threads only call the queries and
// operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/guarded.h"
#include "diarization/live/current_speaker.h"
#include "diarization/live/diarize_history.h"
#include "diarization/live/live_identity_slots.h"
#include "diarization/live/live_identity_switches.h"
#include "diarization/live/row_identity.h"
#include "diarization/live/row_split_identity.h"
#include "diarization/live/speaker_names.h"
#include "diarization/live/system_token_block.h"
#include "diarization/streaming/diarize_messages.h"
#include "diarization/tokens/change_point_detector.h"
#include "diarization/tokens/cooccurrence_detector.h"
#include "diarization/tokens/faithful_cascade.h"
#include "diarization/tokens/pending_cluster.h"
#include "diarization/tokens/token_em_pass.h"

namespace qv {
class EventSink;
}
namespace qv::audio {
class Vad;
}
namespace qv::db {
class Database;
}
namespace qv::diarization {

class PldaNormalizer;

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

    // --- what others may read and write ---
    // The stages of this folder reach the slots themselves (live_identity_slots.h); everything
    // else goes through these. Each takes its slot's lock for the one access.

    // The speaker heard last on system audio.
    CurrentSpeaker current_speaker() const;
    // A user's or a pass's choice of the current speaker.
    void set_current_speaker(CurrentSpeaker speaker);
    // Runs `fn(CurrentSpeaker&)` under the current speaker's lock and answers its result, for a
    // writer that must change it together with something else (the rows of a rename).
    template <class F>
    decltype(auto) update_current_speaker(F&& fn) {
        return slots_.current_speaker.with(std::forward<F>(fn));
    }

    // The score of the first speaker change or change point within [start_s, end_s], if any.
    std::optional<float> acoustic_change_within(double start_s, double end_s) const;
    // The speaker changes and change points, newest last.
    std::vector<AcousticChange> acoustic_changes() const;
    // The diarizer's newest centroid snapshot.
    CentroidSnapshot speaker_centroids() const;
    // The diarizer's embeddings, shared with its thread and the page's speaker passes.
    std::shared_ptr<Guarded<std::vector<TimedEmbedding>>> embedding_history() const;

    // Entries in the buffers the memory watch reports and sheds.
    struct BufferCounts {
        std::uint64_t embeddings = 0;
        std::uint64_t frames = 0;
        std::uint64_t acoustic_changes = 0;
        std::uint64_t centroids = 0;
    };
    BufferCounts buffer_counts() const;
    // Empties the embeddings, the segmentation frames and the acoustic changes, releasing their
    // storage (centroids stay); what each held.
    BufferCounts drain_buffers();

    // Start-up hands over the live boundary detectors its switches allow; an empty one stays off.
    struct BoundaryDetectors {
        std::optional<ChangePointDetector> change_point;
        std::optional<FaithfulCascade> faithful;
        std::optional<CooccurrenceDetector> cooccurrence;
        std::optional<PendingClusterManager> pending_cluster;
    };
    void install_boundary_detectors(BoundaryDetectors detectors);

    // Stores the forced-alignment embeddings of a decode's tokens (parallel lists; empty
    // embeddings and tokens without a finite start are skipped) in the aligned-embedding store.
    struct StoredEmbeddings {
        std::size_t stored = 0;
        std::size_t total = 0;   // entries in the store after
        std::int64_t took_us = 0;
    };
    StoredEmbeddings store_aligned_embeddings(std::span<const transcription::TokenTiming> tokens,
                                              std::span<const std::vector<float>> embeddings);

private:
    friend LiveIdentitySlots& slots(LiveSpeakerIdentity& identity);
    friend const LiveIdentitySlots& slots(const LiveSpeakerIdentity& identity);

    LiveIdentitySlots slots_;
    db::Database* db_;
    EventSink* events_;
    Guarded<std::optional<audio::Vad>>* vad_;
    std::filesystem::path app_data_dir_;
    LiveIdentitySwitches switches_;
};

}  // namespace qv::diarization
