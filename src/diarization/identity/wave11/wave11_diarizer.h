// The identity aggregator: a second speaker-identity layer over the system-audio lane. Per
// closed utterance it names the cluster that spoke, or keeps the utterance pending until a
// cohesive group of pending utterances, backed by turn evidence, founds a new cluster. It keeps
// an attribution history of who spoke when, takes user corrections, and on its tick ages its
// archive, resolves queued ranges and merges clusters that turn out to be one voice.
//
//   auto agg = Wave11Diarizer::create(session_key, scratch_dir, {.should_yield = yield_test});
//   agg->with_plda(std::move(normalizer));
//   agg->record_signal(SessionStart{}, SignalSource::System, 0.0, 1.0f);
//   auto owner = agg->ingest_utterance_raw_with_fp(utterance);   // nullopt: pending
//   agg->tick(now);                                              // every loop turn
//   agg->end_session(end);                                       // once, at stop
//
// Every decision leaves as an event to the "wave11-aggregator" fold thread (and the tap, when
// made with one). Cluster ids start at 1 and are never reused; clusters are only created by
// promotion and only removed by merges, the history keeps every range, re-pointed on merge.
//
// Periodic work (tick):
//   recluster plan   at most every 90 s, skipped while the yield test says so
//   merge windows    at most every 10 s
// With offload on, the plan and the window preparation run on "wave11-recluster" and
// "wave11-observe-prep" (at most one of each): the tick only copies inputs and applies results.
//   plan receiver: absent --dispatch--> waiting --result or worker gone--> absent
//
// Thread rule: no lock of its own. The session keeps it behind one mutex and every call, the
// archive's included, runs under that lock. Its own threads (the fold thread and the workers)
// are joined when it is destroyed; a worker's late result is then dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "diarization/identity/archive/audio_archive.h"
#include "diarization/identity/attribution/attribution.h"
#include "diarization/identity/attribution/correction_propagator.h"
#include "diarization/identity/attribution/label_confidence.h"
#include "diarization/identity/state/aggregator.h"
#include "diarization/identity/state/identity_space.h"
#include "diarization/identity/state/merge_judge.h"
#include "diarization/identity/state/offline_recluster.h"
#include "diarization/identity/state/pending_set.h"
#include "diarization/identity/turn_evidence/continuity_spans.h"
#include "diarization/identity/turn_evidence/turn_signal_log.h"
#include "diarization/streaming/multimodal_fingerprint.h"
#include "diarization/streaming/plda.h"

namespace qv {
class Clock;
}

// "wave11" is the identity aggregator's own name: its namespace here, and in the program's log
// tags, thread names and switches ("[wave11]", "wave11-aggregator", QUORVANE_WAVE11).
namespace qv::diarization::wave11 {

// One speaker cluster of the aggregator.
struct LiveCluster {
    std::optional<MultimodalFingerprint> fingerprint;
    std::int32_t cluster_id = 0;
    Embedding centroid{};   // unit length
    std::uint32_t member_count = 1;
    LabelConfidence label = LabelConfidence::Pending;
};

// A closed utterance of the streaming diarizer.
struct Utterance {
    std::uint64_t id = 0;
    std::vector<float> embedding;   // the model's; whitened here when a PLDA normaliser is set
    OverlapClass overlap = OverlapClass::Solo;
    std::vector<std::uint64_t> turn_signals;   // sequence numbers from record_signal
    std::optional<MultimodalFingerprint> fingerprint;
    double start = 0.0;
    double end = 0.0;
    float quality = 0.0f;
};

struct AcceptedMerge {
    std::int32_t winner = 0;
    std::int32_t loser = 0;
    float cosine = 0.0f;
};

struct PreparedWindow {
    MergeObservationWindow window;
    std::int32_t a = 0;
    std::int32_t b = 0;
};

struct HistoryRange {
    double start = 0.0;
    double end = 0.0;
    std::int32_t cluster_id = 0;   // after following merges
};

struct ClusterPair {
    std::int32_t a = 0;
    std::int32_t b = 0;
    float cosine = 0.0f;
};

// A refused user correction; describe() gives "CorrectionRejected(<why>)".
struct Wave11Error {
    CorrectionError correction;
    std::string describe() const;
};

using ReclusterPlanner = std::function<ReclusterPlan(ReclusterSnapshot, ReclusterTrigger)>;

struct Wave11Options {
    // Whether diarization work gives way to the local model now (diarization_should_yield in the
    // program); empty never yields. Asked only before a periodic plan.
    std::function<bool()> should_yield;
    // OfflineRecluster::plan when empty; tests hold a worker busy with their own.
    ReclusterPlanner planner;
    ArchiveOptions archive;
    // Unix stamps of the state and the fold thread's status line; the system clock when null.
    // Must outlive the aggregator.
    const Clock* clock = nullptr;
};

class Wave11Diarizer {
public:
    static constexpr double kShortestUtterance = 0.5;
    static constexpr float kNormFloor = 1.1920929e-7f;
    static constexpr float kAcceptThreshold = 0.87f;
    static constexpr float kFingerprintAcceptThreshold = 0.82f;
    static constexpr std::uint32_t kMatureFingerprintSamples = 3;   // more than this lowers the threshold
    static constexpr std::size_t kPromotionMinPending = 3;
    static constexpr float kSliceMinCos = 0.82f;
    static constexpr double kColdStartSliceSpan = 20.0;
    static constexpr double kSliceSpan = 60.0;
    static constexpr double kOwnSignalLookBack = 2.0;
    static constexpr float kMinLlmCorroboration = 0.6f;
    static constexpr double kPlanEverySeconds = 90.0;
    static constexpr double kObserveEverySeconds = 10.0;
    static constexpr float kMergeGateThreshold = 0.88f;
    static constexpr std::uint32_t kMergeGateMinSamples = 4;

    // Starts the fold thread, resets the shared state to this session ("wave11-<key>") and
    // opens the archive in `scratch_dir`. Reads QUORVANE_OFFLINE_RECLUSTER and
    // QUORVANE_WAVE11_OFFLOAD. Fails only when the thread cannot start.
    static Result<Wave11Diarizer> create(std::uint64_t session_key, const std::filesystem::path& scratch_dir,
                                         Wave11Options options = {});
    // The same with an event tap for the audio loop.
    static Result<std::pair<Wave11Diarizer, EventTap>> new_with_tap(std::uint64_t session_key,
                                                                    const std::filesystem::path& scratch_dir,
                                                                    Wave11Options options = {});
    Wave11Diarizer(Wave11Diarizer&&) noexcept;
    Wave11Diarizer& operator=(Wave11Diarizer&&) noexcept;
    ~Wave11Diarizer();

    // Embeddings are whitened by `plda` from now on (replacing any earlier normaliser).
    Wave11Diarizer& with_plda(PldaNormalizer plda);

    // The cluster that spoke, or nullopt (pending).
    AttributionResult ingest_utterance_raw_with_fp(const Utterance& utterance);
    // The signal's sequence number, or 0 when the log refused it (logged).
    std::uint64_t record_signal(TurnSignal kind, SignalSource source, double time, float confidence);
    std::expected<void, Wave11Error> apply_user_correction(const UserCorrection& correction);

    DiarizationState snapshot() const;
    // History entries overlapping (a, b), in history order, each with its cluster after merges.
    std::vector<HistoryRange> history_overlapping(double a, double b) const;
    // Every pair of live clusters with the cosine of their centroids, highest first.
    std::vector<ClusterPair> centroid_similarity_pairs() const;

    // Periodic work at session time `now`; see the top of this file.
    void tick(double now);
    // Closes the open continuity span, runs the session-end plan here and marks the state
    // ended. The fold thread keeps running until the aggregator is destroyed.
    void end_session(double end);

    // Re-points the loser's history to the winner, removes the loser and sends the merge event.
    void enact_merge(std::int32_t winner, std::int32_t loser, float cosine, double at);
    // The gate every proposed merge passes: both clusters live, both fingerprints mature, and
    // the fingerprints accept each other in both directions (logged either way).
    static bool live_merge_multimodal_accepts(std::span<const LiveCluster> clusters, std::int32_t winner,
                                              std::int32_t loser, float cosine);
    // Logs the merge judge's verdict on (a, b); a Merge the gate accepts comes back.
    static std::optional<AcceptedMerge> handle_merge_verdict(std::span<const LiveCluster> clusters, std::int32_t a,
                                                             std::int32_t b, const MergeVerdict& verdict);
    ReclusterSnapshot build_recluster_snapshot() const;
    // One window per pair i < j of `ids` that both have embeddings in `embeddings`.
    static std::vector<PreparedWindow> build_windows_from_snapshot(
        const std::vector<std::int32_t>& ids, const std::map<std::int32_t, std::vector<Embedding>>& embeddings,
        double start, double end);

    AudioArchive& archive() { return archive_; }
    const AudioArchive& archive() const { return archive_; }
    const std::vector<LiveCluster>& clusters() const { return clusters_; }
    const std::vector<AttributionEntry>& history() const { return history_; }
    const PendingSet& pending() const { return pending_; }
    const TurnSignalLog& signal_log() const { return signals_; }
    const MergeJudge& merge_judge() const { return merge_judge_; }
    const LabelConfidenceTracker& labels() const { return labels_; }
    std::uint64_t session_key() const { return session_key_; }
    bool cold_start() const { return cold_start_; }
    bool applies_offline_merges() const { return apply_offline_merges_; }
    bool offloads() const { return offload_; }
    double last_plan_time() const { return last_plan_time_; }
    double last_observation_time() const { return last_observation_time_; }

private:
    Wave11Diarizer(std::uint64_t session_key, const std::filesystem::path& scratch_dir, Wave11Options options,
                   AggregatorHandle handle, std::jthread thread);

    // ---- per utterance ----
    std::optional<Embedding> identity_embedding(const std::vector<float>& raw) const;
    AttributionResult try_accept(const Utterance& u, const Embedding& e);
    void admit_pending(const Utterance& u, const Embedding& e);
    AttributionResult try_promote(const Utterance& u);
    AttributionResult history_lookup(const Utterance& u);
    std::optional<std::pair<double, double>> drain_and_commit(std::int32_t cluster,
                                                              std::span<const std::uint64_t> members,
                                                              float confidence);
    void append_direct(double start, double end, std::int32_t cluster, float confidence);
    std::int32_t take_cluster_id();
    std::vector<SignalSource> sources_of(std::span<const std::uint64_t> sequences) const;
    void observe_label(std::span<const std::uint64_t> sequences, std::int32_t cluster, float confidence, double at);
    void report_span(const std::optional<ContinuitySpan>& closed);
    std::uint64_t unix_now() const;   // whole seconds, 0 before the epoch

    // ---- periodic ----
    ReclusterPlan run_planner(ReclusterSnapshot snapshot, ReclusterTrigger trigger) const;
    void enact_plan(const ReclusterPlan& plan, ReclusterTrigger trigger, double at);
    void plan_inline(double now);
    void plan_offloaded(double now);
    std::vector<std::int32_t> observable_cluster_ids() const;
    void observe_inline(double now);
    void observe_offloaded(double now);
    void observe_windows(std::vector<PreparedWindow> windows, double now);

    std::jthread aggregator_thread_;   // declared first: joined after the senders below are gone
    std::optional<Receiver<ReclusterPlan>> plan_rx_;
    std::optional<Receiver<std::vector<PreparedWindow>>> observe_rx_;
    std::jthread plan_worker_;
    std::jthread observe_worker_;
    AggregatorHandle handle_;
    std::shared_ptr<SharedState> state_;
    PendingSet pending_;
    TurnSignalLog signals_;
    ContinuitySpanBuilder spans_;
    PendingAttributionResolver resolver_;
    AudioArchive archive_;
    std::vector<AttributionEntry> history_;
    std::vector<LiveCluster> clusters_;
    std::optional<PldaNormalizer> plda_;
    MergeJudge merge_judge_;
    std::uint64_t session_key_ = 0;
    LabelConfidenceTracker labels_;
    CorrectionPropagator corrections_;
    std::function<bool()> should_yield_;
    ReclusterPlanner planner_;
    const Clock* clock_;
    std::uint64_t next_pending_key_ = 1;
    double last_plan_time_ = 0.0;
    double last_observation_time_ = 0.0;
    std::int32_t next_cluster_id_ = 1;
    bool cold_start_ = true;
    bool apply_offline_merges_ = true;
    bool offload_ = false;
};

}  // namespace qv::diarization::wave11
