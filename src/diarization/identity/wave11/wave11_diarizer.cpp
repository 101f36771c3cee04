// The aggregator's construction, the per-utterance decision, turn signals, corrections and the
// read-only queries. Periodic work and merges are in wave11_periodic.cpp.
#include "diarization/identity/wave11/wave11_diarizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/number.h"
#include "core/switches.h"
#include "core/text.h"
#include "core/time.h"
#include "diarization/diarization_switches.h"
#include "diarization/identity/state/promotion.h"
#include "diarization/identity/turn_evidence/cohesion_judge.h"

namespace qv::diarization::wave11 {
namespace {

constexpr double kSpanPad = 1e-9;          // the slice's last timestamp is inside its window
// A slice of one timestamp still needs a span of positive length; 1 ms overlaps no neighbour.
constexpr double kSyntheticSpanWidth = 0.001;
// No segmentation span covers the slice, so its stand-in span is undecided: halfway.
constexpr float kSyntheticSpanConfidence = 0.5f;
// Follows chains of merged clusters; the bound ends the walk even if redirects ever form a loop.
constexpr int kMaxHistoryRedirects = 8;

// Into [0, 1]; NaN carries no confidence.
float clamp_confidence(float q) { return std::isnan(q) ? 0.0f : std::clamp(q, 0.0f, 1.0f); }

// The floor keeps an all-zero or tiny vector from being divided by zero; such a vector comes out
// shorter than unit length.
void normalise_with_floor(Embedding& e) {
    double sq = 0.0;
    for (float v : e) sq += static_cast<double>(v) * v;
    const float norm = std::max(static_cast<float>(std::sqrt(sq)), Wave11Diarizer::kNormFloor);
    for (float& v : e) v /= norm;
}

std::string_view correction_error_name(CorrectionError::Kind k) {
    switch (k) {
    case CorrectionError::Kind::UnknownCluster: return "UnknownCluster";
    case CorrectionError::Kind::EmptyLabel: return "EmptyLabel";
    case CorrectionError::Kind::SessionMismatch: return "SessionMismatch";
    case CorrectionError::Kind::BudgetExceeded: return "BudgetExceeded";
    case CorrectionError::Kind::ClusterLocked: return "ClusterLocked";
    }
    return "?";
}

// Members are destroyed in reverse order, so the thread, declared last, is stopped and joined
// while the handle still exists.
struct Wave11Parts {
    AggregatorHandle handle;
    std::optional<EventTap> tap;
    std::jthread thread;
};

Result<Wave11Parts> start_fold_thread(bool with_tap, const Clock& clock) {
    BuiltAggregator built = build_inner(with_tap);
    Wave11Parts parts{.handle = std::move(built.handle), .tap = std::move(built.tap)};
    // A thread that cannot be started throws std::system_error. It is turned into a failed Result
    // here, so callers of the two factories need handle only one kind of error for it.
    try {
        parts.thread = spawn_aggregator(std::move(built.receivers), clock);
    } catch (const std::system_error& e) {
        log("[wave11] spawn wave11 aggregator thread: {}", e.what());
        return fail("spawn wave11 aggregator thread");
    }
    return parts;
}

}  // namespace

// The doubled braces print as single ones, as in CorrectionRejected(BudgetExceeded { would_patch:
// 12 }). Only the two kinds that carry a detail show one.
std::string Wave11Error::describe() const {
    const auto name = correction_error_name(correction.kind);
    switch (correction.kind) {
    case CorrectionError::Kind::BudgetExceeded:
        return fmt::format("CorrectionRejected({} {{ would_patch: {} }})", name, correction.would_patch);
    case CorrectionError::Kind::ClusterLocked:
        return fmt::format("CorrectionRejected({} {{ previous_label: \"{}\" }})", name, correction.previous_label);
    default: return fmt::format("CorrectionRejected({})", name);
    }
}

// ---- Construction -------------------------------------------------------------------------

Result<Wave11Diarizer> Wave11Diarizer::create(std::uint64_t session_key, const std::filesystem::path& scratch_dir,
                                              Wave11Options options) {
    // The same clock serves the thread and, as a plain pointer, the diarizer, so a clock passed in
    // the options has to outlive both.
    const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
    auto parts = start_fold_thread(false, clock);
    if (!parts) return std::unexpected(parts.error());
    return Wave11Diarizer(session_key, scratch_dir, std::move(options), std::move(parts->handle),
                          std::move(parts->thread));
}

Result<std::pair<Wave11Diarizer, EventTap>> Wave11Diarizer::new_with_tap(std::uint64_t session_key,
                                                                         const std::filesystem::path& scratch_dir,
                                                                         Wave11Options options) {
    const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
    auto parts = start_fold_thread(true, clock);
    if (!parts) return std::unexpected(parts.error());
    // The tap is moved out first because it goes to the caller, beside the diarizer, while the
    // handle and thread go into the diarizer.
    EventTap tap = std::move(*parts->tap);
    return std::pair{Wave11Diarizer(session_key, scratch_dir, std::move(options), std::move(parts->handle),
                                    std::move(parts->thread)),
                     std::move(tap)};
}

// state_ is read from the handle_ member, not from the parameter, which has already been moved
// from. Members are initialised in declaration order, so handle_ has to stay declared before
// state_.
Wave11Diarizer::Wave11Diarizer(std::uint64_t session_key, const std::filesystem::path& scratch_dir,
                               Wave11Options options, AggregatorHandle handle, std::jthread thread)
    : aggregator_thread_(std::move(thread)),
      handle_(std::move(handle)),
      state_(handle_.state),
      archive_(scratch_dir, std::move(options.archive)),
      session_key_(session_key),
      labels_(session_key),
      corrections_(session_key),
      should_yield_(std::move(options.should_yield)),
      planner_(std::move(options.planner)),
      clock_(options.clock ? options.clock : &SystemClock::instance()) {
    // unix_now reads clock_, which is set by the time the body runs. The whole state is replaced
    // in a single write, so no reader sees a new name beside old contents.
    const std::uint64_t now = unix_now();
    state_->write([&](DiarizationState& s) {
        s = DiarizationState{};
        s.session_name = fmt::format("wave11-{}", session_key);
        s.started_at = now;
        s.last_fold_at = now;
    });
    // A planner supplied in the options is kept; the offline one is only the default.
    if (!planner_) planner_ = [](ReclusterSnapshot s, ReclusterTrigger t) { return OfflineRecluster::plan(std::move(s), t); };
    // Both switches are copied into members here, so flipping one later does not alter these
    // copies.
    apply_offline_merges_ = switches<DiarizationSwitches>().offline_recluster;
    if (apply_offline_merges_)
        log("[wave11] OfflineRecluster merges APPLY mode ENABLED (iter48 Phase 2 \u2014 tick and end_session now enact "
            "Periodic/SessionEnd proposals via enact_merge)");
    offload_ = switches<DiarizationSwitches>().wave11_offload;
    if (offload_)
        log("[wave11] OFFLOAD mode ENABLED (FIX #1 \u2014 \u00a74 plan() + \u00a75 observe-prep run off-thread; only "
            "ms-scale snapshot/apply under the wave11 lock)");
}

Wave11Diarizer::Wave11Diarizer(Wave11Diarizer&&) noexcept = default;
Wave11Diarizer& Wave11Diarizer::operator=(Wave11Diarizer&&) noexcept = default;
Wave11Diarizer::~Wave11Diarizer() = default;

// Setting the normaliser changes how identity_embedding treats later utterances; clusters already
// founded keep centroids from the earlier treatment. Returns the object itself so that calls can
// be chained.
Wave11Diarizer& Wave11Diarizer::with_plda(PldaNormalizer plda) {
    plda_ = std::move(plda);
    return *this;
}

// ---- Per utterance ------------------------------------------------------------------------

std::optional<Embedding> Wave11Diarizer::identity_embedding(const std::vector<float>& raw) const {
    // With a normaliser present its output is used as it stands, and a refusal ends the attempt:
    // there is no falling back to the raw vector, which would mix two embedding spaces in the same
    // centroids.
    if (plda_) {
        auto whitened = plda_->transform(raw);
        if (whitened) return *whitened;
        log("[wave11] ingest_utterance_raw: PLDA refused the embedding ({}) \u2014 skipping", whitened.error().message());
        return std::nullopt;
    }
    // The length has to be checked before the copy, because the target has a fixed size and a
    // longer input would be written past its end.
    if (raw.size() != EMBEDDING_DIM) {
        log("[wave11] ingest_utterance_raw: dim mismatch {} != {} and no PLDA wired \u2014 skipping", raw.size(),
            EMBEDDING_DIM);
        return std::nullopt;
    }
    Embedding e;
    std::copy(raw.begin(), raw.end(), e.begin());
    normalise_with_floor(e);
    return e;
}

// Tries the cheapest answer first: a match with a live cluster, then a new cluster founded from
// pending entries, then the history. An empty result means that nobody could be named. An
// utterance whose embedding is refused leaves no trace, not even an overlap event.
AttributionResult Wave11Diarizer::ingest_utterance_raw_with_fp(const Utterance& u) {
    const auto e = identity_embedding(u.embedding);
    if (!e) return std::nullopt;
    // Written as "not at least" so a NaN time counts as too short instead of entering the history.
    if (!(u.end - u.start >= kShortestUtterance)) return std::nullopt;
    // Overlapping speech is reported but goes no further, so a mixture of voices neither shifts a
    // centroid nor helps to found a cluster.
    if (u.overlap != OverlapClass::Solo) {
        handle_.emit_diarization(OverlapClassified{.start = u.start, .end = u.end, .at = u.start, .overlap_class = u.overlap});
        return std::nullopt;
    }
    if (auto owned = try_accept(u, *e)) return owned;
    // Admission comes before the promotion attempt so that this utterance can itself complete the
    // slice that founds a cluster.
    admit_pending(u, *e);
    if (pending_.entries().size() >= kPromotionMinPending)
        if (auto owned = try_promote(u)) return owned;
    return history_lookup(u);
}

// Finds the nearest centroid and lets evaluate_match decide on that one alone; a runner-up is not
// tried when the nearest is refused. On acceptance the cluster learns from the utterance, which
// also goes to the archive, the history and the label tracker.
AttributionResult Wave11Diarizer::try_accept(const Utterance& u, const Embedding& e) {
    // The search below starts from the first cluster, so there has to be one.
    if (clusters_.empty()) return std::nullopt;
    std::size_t best = 0;
    float cosine = dot(clusters_[0].centroid, e);
    for (std::size_t i = 1; i < clusters_.size(); ++i) {
        const float d = dot(clusters_[i].centroid, e);
        // The strict comparison leaves a tie with the cluster that comes first in the list.
        if (d > cosine) {
            best = i;
            cosine = d;
        }
    }
    LiveCluster& c = clusters_[best];
    // The fingerprint threshold applies only when both sides have a fingerprint and the cluster's
    // has seen enough samples. Until then the cosine has to meet the plain threshold.
    const bool multimodal = c.fingerprint && u.fingerprint && c.fingerprint->count > kMatureFingerprintSamples;
    const float threshold = multimodal ? kFingerprintAcceptThreshold : kAcceptThreshold;
    const SignalDecision decision = evaluate_match(c.fingerprint, u.fingerprint, cosine, threshold);
    log("[wave11] cluster.mm cluster_id={} cos={:.3f} thresh={:.2f} decision={} signals={} sample_count={}", c.cluster_id,
        cosine, threshold, signal_decision_name(decision), multimodal ? "cosine+multimodal" : "cosine-only(coldstart)",
        c.member_count);
    if (decision != SignalDecision::StrongAccept && decision != SignalDecision::CorroborateAccept) return std::nullopt;

    // The centroid moves a tenth of the way towards the new embedding: a component of 0.50 that
    // meets 0.70 becomes 0.52. The blend of two unit vectors is usually shorter than one, so it is
    // normalised again before dot products are next read as cosines.
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) c.centroid[i] = 0.9f * c.centroid[i] + 0.1f * e[i];
    normalise_with_floor(c.centroid);
    saturating_increment(c.member_count);
    // Clusters are founded without a fingerprint, so the first accepted utterance that has one
    // supplies it whole; later ones are averaged in.
    if (u.fingerprint) {
        if (c.fingerprint) c.fingerprint->update_ema(*u.fingerprint);
        else c.fingerprint = u.fingerprint;
    }
    const std::int32_t id = c.cluster_id;
    archive_.ingest_embedding({.utterance_id = u.id, .session_key = session_key_, .embedding = e, .time = u.start,
                               .cluster_id = id, .kind = 0});
    // The history gets the raw cosine as its confidence, while the label tracker below gets the
    // clamped quality of the utterance.
    append_direct(u.start, u.end, id, cosine);
    observe_label(u.turn_signals, id, clamp_confidence(u.quality), u.end);
    return Owned{.cluster_id = id, .observation_confidence = cosine, .overlap_seconds = u.end - u.start};
}

void Wave11Diarizer::admit_pending(const Utterance& u, const Embedding& e) {
    std::vector<std::uint64_t> signals = u.turn_signals;
    // An utterance that names no signals of its own takes those in the log from shortly before its
    // start up to its end. Near the start of the session the lower bound stops at 0.
    if (signals.empty())
        for (const auto* s : signals_.window(std::max(u.start - kOwnSignalLookBack, 0.0), u.end))
            signals.push_back(s->sequence);
    // The cluster attributed last serves as the candidate; with an empty history there is none.
    std::optional<std::int32_t> candidate;
    if (!history_.empty()) candidate = history_.back().cluster_id;
    const auto outcome = pending_.admit({.turn_signals = std::move(signals), .candidate = candidate, .id = u.id,
                                         .timestamp = u.start, .embedding = e,
                                         .confidence = clamp_confidence(u.quality), .overlap = OverlapClass::Solo});
    // Anything but a plain admission stops here, so the event and the archive record exist only
    // for entries that were admitted.
    if (outcome.kind != AdmitOutcome::Kind::Admitted) return;
    handle_.emit_diarization(PendingAdmitted{.pending_id = u.id, .timestamp = u.start});
    // The record carries cluster 0 because the utterance has no cluster yet.
    archive_.ingest_embedding({.utterance_id = u.id, .session_key = session_key_, .embedding = e, .time = u.start,
                               .cluster_id = 0, .kind = 0});
}

// Founds a cluster from the pending entries if a series of gates lets it: a cohesive slice, a
// Coherent verdict and an acoustic anchor, then, except at cold start, a corroborating signal and
// the ensemble's consent. Failing a gate leaves the entries pending, so a later utterance can try
// again with more material.
AttributionResult Wave11Diarizer::try_promote(const Utterance& u) {
    const auto slice = pending_.most_cohesive_slice(kPromotionMinPending, kSliceMinCos,
                                                    cold_start_ ? kColdStartSliceSpan : kSliceSpan);
    if (!slice) {
        log("[wave11] try_promote: no cohesive slice (pending_len={}, threshold={})", pending_.entries().size(),
            kSliceMinCos);
        return std::nullopt;
    }
    const CohesionScore score = CohesionJudge::score(*slice);
    // Sent before the verdict is checked, so refused slices are reported as well. The score in the
    // event is the p10 cosine, whereas the ensemble further down is given the mean.
    handle_.emit_diarization(CohesionJudged{.at = u.start, .score = score.p10_cosine,
                                            .slice_len = static_cast<std::uint32_t>(slice->size()),
                                            .verdict = score.verdict});
    if (score.verdict != CohesionVerdict::Coherent) {
        log("[wave11] try_promote: cohesion={} p10={:.3f} slice_len={} span={:.2f}s", cohesion_verdict_name(score.verdict),
            score.p10_cosine, slice->size(), score.span_seconds);
        return std::nullopt;
    }
    // A Coherent verdict implies at least three entries, so both iterators can be dereferenced.
    const auto [lo_it, hi_it] = std::minmax_element(slice->begin(), slice->end(), [](const auto& a, const auto& b) {
        return a.timestamp < b.timestamp;
    });
    const double lo = lo_it->timestamp, hi = hi_it->timestamp;
    // The window excludes its upper bound, so the pad lets in a signal at exactly the last
    // timestamp. There is no lower bound: the anchor may be much older than the slice.
    const auto window = signals_.window(-std::numeric_limits<double>::infinity(), hi + kSpanPad);
    const TurnSignalEntry* anchor = nullptr;
    // The latest acoustic signal wins, and among equal times the one logged last. At cold start
    // the session start counts too, since there may have been no speaker change yet.
    for (const auto* s : window)
        if (s->source == SignalSource::Acoustic || (cold_start_ && std::holds_alternative<SessionStart>(s->kind)))
            if (!anchor || s->time >= anchor->time) anchor = s;
    if (!anchor) {
        log("[wave11] try_promote: no primary acoustic signal in [{:.2f},{:.2f}]", lo, hi);
        return std::nullopt;
    }

    std::vector<std::uint64_t> ids;
    ids.reserve(slice->size());
    for (const auto& entry : *slice) ids.push_back(entry.id);

    // The first cluster needs no corroboration and skips the ensemble. Its centroid is the mean
    // direction of the slice.
    if (cold_start_) {
        std::vector<Embedding> embeddings;
        embeddings.reserve(slice->size());
        for (const auto& entry : *slice) embeddings.push_back(entry.embedding);
        const std::int32_t id = take_cluster_id();
        clusters_.push_back({.cluster_id = id, .centroid = mean_direction(embeddings, kNormFloor)});
        const float confidence = clamp_confidence(score.mean_cosine);
        const auto range = drain_and_commit(id, ids, confidence);
        // The pending_ids field holds turn-signal sequence numbers here, not utterance ids. If the
        // drained entries yield no usable range, the event falls back to the times of this
        // utterance.
        handle_.emit_diarization(ClusterCommitted{.pending_ids = {anchor->sequence}, .at = u.start,
                                                  .start = range ? range->first : u.start,
                                                  .end = range ? range->second : u.end, .cluster_id = id,
                                                  .member_count = static_cast<std::uint32_t>(slice->size()),
                                                  .confidence = score.mean_cosine});
        cold_start_ = false;
        // The drained range runs between the start times of its members, so it stops where the
        // last one begins. This entry covers the current utterance to its end.
        append_direct(u.start, u.end, id, confidence);
        log("[wave11] COLD-START promoted cluster {} from {} entries (self_sim_p10={:.3f})", id, slice->size(),
            score.p10_cosine);
        return Owned{.cluster_id = id, .observation_confidence = confidence, .overlap_seconds = u.end - u.start};
    }

    SpanInput span{.start = lo, .end = hi > lo ? hi : lo + kSyntheticSpanWidth, .confidence = kSyntheticSpanConfidence};
    if (const auto spans = spans_.active_spans_within(lo, hi); !spans.empty())
        span = {.start = spans.front()->start, .end = spans.front()->end, .confidence = spans.front()->confidence};

    std::optional<Corroboration> corroboration;
    // The first signal in log order that qualifies is taken, even if a later one lies nearer the
    // slice. Text counts whatever its kind, Whisper only for a chevron or a dash, and a model
    // verdict only if both its probability and its confidence reach the minimum.
    for (const auto* s : window) {
        if (s->source == SignalSource::Text) {
            corroboration = TextCorroboration{s->sequence};
        } else if (s->source == SignalSource::Whisper && (std::holds_alternative<WhisperDoubleChevron>(s->kind) ||
                                                          std::holds_alternative<WhisperDialogueDash>(s->kind))) {
            corroboration = WhisperCorroboration{s->sequence};
        } else if (const auto* v = std::get_if<LlmTurnVerdict>(&s->kind);
                   v && s->source == SignalSource::Llm && v->p_diff >= kMinLlmCorroboration &&
                   s->confidence >= kMinLlmCorroboration) {
            corroboration = LlmCorroboration{.p_diff = v->p_diff, .confidence = s->confidence, .sequence = s->sequence};
        }
        if (corroboration) break;
    }
    if (!corroboration) {
        log("[wave11] try_promote: no corroborating signal in [{:.2f},{:.2f}]", lo, hi);
        return std::nullopt;
    }

    const auto decision = PromotionEnsemble::evaluate({.score = score.mean_cosine, .verdict = score.verdict}, span,
                                                      anchor->sequence, *corroboration, *slice);
    // The centroid, members and confidence come from the decision, not from the slice, so exactly
    // the members it names are drained from the pending set.
    if (const auto* p = std::get_if<Promote>(&decision)) {
        const std::int32_t id = take_cluster_id();
        clusters_.push_back({.cluster_id = id, .centroid = p->centroid});
        const auto range = drain_and_commit(id, p->members, p->confidence);
        handle_.emit_diarization(ClusterCommitted{.pending_ids = {p->evidence.begin(), p->evidence.end()}, .at = u.start,
                                                  .start = range ? range->first : u.start,
                                                  .end = range ? range->second : u.end, .cluster_id = id,
                                                  .member_count = static_cast<std::uint32_t>(p->members.size()),
                                                  .confidence = score.mean_cosine});
        cold_start_ = false;
        append_direct(u.start, u.end, id, p->confidence);
        // The evidence that carried the promotion is also the first observation for the new
        // cluster's label.
        observe_label(p->evidence, id, p->confidence, u.end);
        return Owned{.cluster_id = id, .observation_confidence = p->confidence, .overlap_seconds = u.end - u.start};
    }
    if (const auto* d = std::get_if<Defer>(&decision))
        log("[wave11] PromotionEnsemble: Defer({}) slice_len={} span={:.2f}s", defer_reason_name(d->reason),
            slice->size(), score.span_seconds);
    else
        log("[wave11] PromotionEnsemble: Block({}) slice_len={} span={:.2f}s",
            block_reason_name(std::get<Block>(decision).reason), slice->size(), score.span_seconds);
    // Both a deferred and a blocked promotion queue the utterance for the resolver. The key is
    // kept at 1 or above.
    resolver_.enqueue({.id = std::max<std::uint64_t>(next_pending_key_, 1), .start = u.start, .end = u.end,
                       .enqueued_at = u.start});
    saturating_increment(next_pending_key_);
    // An empty result sends the caller on to the history, so the utterance may still get an owner
    // now.
    return std::nullopt;
}

// Last resort: the owner is derived from the time range and the recorded attributions, without the
// embedding. An owner found this way is appended to the history itself, so it can influence later
// lookups.
AttributionResult Wave11Diarizer::history_lookup(const Utterance& u) {
    const auto t0 = std::chrono::steady_clock::now();
    const AttributionResult owner = attribute({.start = u.start, .end = u.end}, history_);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // Logged before the append, so the length shown is that of the history actually searched.
    log("[lag-probe] attribute dur={}us history_len={}", us.count(), history_.size());
    if (owner) append_direct(u.start, u.end, owner->cluster_id, owner->observation_confidence);
    return owner;
}

// Removes the members from the pending set and attributes the range of their timestamps to the
// cluster. An empty result means that no history entry was written, yet entries that were taken
// are gone from the pending set all the same.
std::optional<std::pair<double, double>> Wave11Diarizer::drain_and_commit(std::int32_t cluster,
                                                                          std::span<const std::uint64_t> members,
                                                                          float confidence) {
    const auto taken = pending_.take(members);
    if (taken.empty()) return std::nullopt;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& e : taken) {
        if (std::isnan(e.timestamp)) continue;
        lo = std::min(lo, e.timestamp);
        hi = std::max(hi, e.timestamp);
    }
    // With a single timestamp of 12.0 the range becomes 12.0 to 12.001.
    const double end = lo < hi ? hi : lo + kSyntheticSpanWidth;
    // If all timestamps are NaN, lo is still infinite and nothing is appended. The last test also
    // catches a time so large that adding 1 ms does not change it.
    if (!(std::isfinite(lo) && std::isfinite(end) && lo < end)) return std::nullopt;
    append_direct(lo, end, cluster, confidence);
    return std::pair{lo, end};
}

// Writes the local history and emits the matching event together, so that what the aggregator
// thread folds agrees with what later lookups here read.
void Wave11Diarizer::append_direct(double start, double end, std::int32_t cluster, float confidence) {
    history_.push_back({.kind = AttributionEntry::Kind::Direct, .start = start, .end = end, .observed_at = start,
                        .cluster_id = cluster, .confidence = confidence});
    handle_.emit_diarization(
        Attributed{.start = start, .end = end, .observed_at = start, .cluster_id = cluster, .confidence = confidence});
}

std::int32_t Wave11Diarizer::take_cluster_id() {
    const std::int32_t id = next_cluster_id_;
    // Stops at the largest value, because overflowing a signed integer is undefined; from then on
    // that last id is handed out repeatedly.
    if (next_cluster_id_ != std::numeric_limits<std::int32_t>::max()) ++next_cluster_id_;
    return id;
}

// Looks each sequence number up by binary search. Numbers whose entry has been evicted are
// skipped, so the result can be shorter than the input and does not line up with it by index.
std::vector<SignalSource> Wave11Diarizer::sources_of(std::span<const std::uint64_t> sequences) const {
    const auto& entries = signals_.entries();   // in sequence order
    std::vector<SignalSource> out;
    for (std::uint64_t seq : sequences) {
        const auto it = std::lower_bound(entries.begin(), entries.end(), seq,
                                         [](const TurnSignalEntry& e, std::uint64_t s) { return e.sequence < s; });
        if (it != entries.end() && it->sequence == seq) out.push_back(it->source);
    }
    return out;
}

void Wave11Diarizer::observe_label(std::span<const std::uint64_t> sequences, std::int32_t cluster, float confidence,
                                   double at) {
    auto change = labels_.record_observation(
        {.sources = sources_of(sequences), .at = at, .cluster_id = cluster, .confidence = confidence});
    // An event goes out only when the observation actually changed the label's confidence.
    if (change) handle_.emit_correction(*change);
}

// A clock set before 1970 gives 0; casting the negative count directly would wrap to a huge
// number.
std::uint64_t Wave11Diarizer::unix_now() const {
    const std::int64_t s = epoch_seconds(clock_->system_now());
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

void Wave11Diarizer::report_span(const std::optional<ContinuitySpan>& closed) {
    if (closed)
        handle_.emit_diarization(
            ContinuitySpanClosed{.start = closed->start, .end = closed->end, .confidence = closed->confidence});
}

// ---- Turn signals and corrections ---------------------------------------------------------

std::uint64_t Wave11Diarizer::record_signal(TurnSignal kind, SignalSource source, double time, float confidence) {
    auto recorded = signals_.record(std::move(kind), source, time, confidence);
    if (!recorded) {
        log("[wave11] turn signal rejected (src={}): {}", signal_source_name(source), recorded.error().message());
        // Accepted signals are numbered from 1, so 0 tells the caller that this one was refused.
        return 0;
    }
    handle_.emit_diarization(TurnSignalRecorded{*recorded});
    return *recorded;
}

// Plans the correction against a snapshot of the folded state and the local history. A rejected
// one returns before any event is sent or label locked. An accepted one sends its planned actions
// first and the label change after them.
std::expected<void, Wave11Error> Wave11Diarizer::apply_user_correction(const UserCorrection& correction) {
    const DiarizationState copy = state_->snapshot();
    auto plan = corrections_.propagate(correction, copy, history_);
    if (const auto* error = std::get_if<CorrectionError>(&plan)) return std::unexpected(Wave11Error{*error});
    for (auto& action : std::get<CorrectionPlan>(plan).actions) handle_.emit_correction(std::move(action));
    // Repeated while the state has not folded the first lock yet: then Locked -> Locked.
    const LabelConfidence from = labels_.lock(correction.cluster_id, correction.at);
    handle_.emit_correction(LabelConfidenceChanged{.session_key = session_key_, .cluster_id = correction.cluster_id,
                                                   .from = from, .to = LabelConfidence::Locked,
                                                   .cause = ChangeCause::Correction});
    // The live clusters carry their own copy of the label state, which has to follow the lock. A
    // cluster that is no longer live simply matches nothing.
    for (auto& c : clusters_)
        if (c.cluster_id == correction.cluster_id) c.label = LabelConfidence::Locked;
    return {};
}

// ---- Queries ------------------------------------------------------------------------------

DiarizationState Wave11Diarizer::snapshot() const { return state_->snapshot(); }

// Returns the ranges that overlap the interval from a to b, with merged clusters shown under the
// id they ended in. Ranges that only touch a or b are left out.
std::vector<HistoryRange> Wave11Diarizer::history_overlapping(double a, double b) const {
    std::unordered_map<std::int32_t, const AttributionEntry*> first;
    // The first entry of each cluster stands for it when redirects are followed; later entries for
    // the same id do not replace it.
    for (const auto& e : history_) first.try_emplace(e.cluster_id, &e);
    const auto resolve = [&](std::int32_t id) {
        for (int hops = 0; hops < kMaxHistoryRedirects; ++hops) {
            const auto it = first.find(id);
            if (it == first.end()) break;
            const AttributionEntry& e = *it->second;
            // The walk ends at an entry that is not redirected or points to itself. If 3 was
            // redirected to 2 and 2 to 1, a range of cluster 3 is reported as 1.
            if (e.kind != AttributionEntry::Kind::Redirected || e.redirect_to == id) break;
            id = e.redirect_to;
        }
        return id;
    };
    std::vector<HistoryRange> out;
    for (const auto& e : history_)
        if (e.start < b && e.end > a) out.push_back({.start = e.start, .end = e.end, .cluster_id = resolve(e.cluster_id)});
    return out;
}

// Compares each pair once, so 4 clusters give 6 pairs, the most similar first.
std::vector<ClusterPair> Wave11Diarizer::centroid_similarity_pairs() const {
    std::vector<ClusterPair> out;
    for (std::size_t i = 0; i < clusters_.size(); ++i)
        for (std::size_t j = i + 1; j < clusters_.size(); ++j)
            out.push_back({.a = clusters_[i].cluster_id, .b = clusters_[j].cluster_id,
                           .cosine = dot(clusters_[i].centroid, clusters_[j].centroid)});
    // A stable sort keeps pairs of equal cosine in cluster order, which makes the result
    // repeatable.
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.cosine > y.cosine; });
    return out;
}

}  // namespace qv::diarization::wave11
