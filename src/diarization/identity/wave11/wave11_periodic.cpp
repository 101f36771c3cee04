// The aggregator's tick, the merge gate and the enactment of merges, the offload workers and
// the end of a session.
#include <algorithm>
#include <system_error>

#include "core/log.h"
#include "core/thread.h"
#include "diarization/identity/wave11/wave11_diarizer.h"

namespace qv::diarization::wave11 {
namespace {

// The same as the observation cadence, so the merge judge's windows follow each other without gaps
// or overlap; keep the two in step.
constexpr double kObservationWindowSeconds = 10.0;

// Every decision other than these two counts as a hold, so a merge needs a positive answer and not
// merely the lack of a rejection.
bool merge_decision_accepts(SignalDecision d) {
    return d == SignalDecision::StrongAccept || d == SignalDecision::CorroborateAccept;
}

// The pointer leads into the caller's own storage. It is good only until that vector changes, for
// example through the erase in enact_merge; nullptr means no cluster carries the id.
const LiveCluster* find_cluster(std::span<const LiveCluster> clusters, std::int32_t id) {
    const auto it = std::find_if(clusters.begin(), clusters.end(), [&](const auto& c) { return c.cluster_id == id; });
    return it == clusters.end() ? nullptr : &*it;
}

// The last branch takes whatever the tests above did not match and prints it as InvalidPair. A new
// alternative of HoldReason needs its own branch here, or it is logged under that name.
void log_hold(std::int32_t a, std::int32_t b, const HoldReason& reason) {
    if (const auto* r = std::get_if<NeedMoreWindows>(&reason))
        log("[wave11-merge] HOLD-windows pair=({},{}) have={} want={}", a, b, r->have, r->want);
    else if (const auto* r = std::get_if<MeanBelowThreshold>(&reason))
        log("[wave11-merge] HOLD-mean pair=({},{}) mean_cos={:.3f}", a, b, r->mean_cos);
    else if (const auto* r = std::get_if<HighVariance>(&reason))
        log("[wave11-merge] HOLD-var pair=({},{}) std={:.3f}", a, b, r->std_cos);
    else if (std::holds_alternative<DriftDetected>(reason))
        log("[wave11-merge] HOLD-drift pair=({},{})", a, b);
    else if (const auto* r = std::get_if<ShortEvidenceSpan>(&reason))
        log("[wave11-merge] HOLD-span pair=({},{}) have={:.1f}s", a, b, r->have_seconds);
    else
        log("[wave11-merge] HOLD pair=({},{}) reason={}", a, b, "InvalidPair");
}

}  // namespace

// ---- Tick ---------------------------------------------------------------------------------

void Wave11Diarizer::tick(double now) {
    archive_.tick(now);
    report_span(spans_.evaluate(signals_, now));
    // Outcomes other than Resolved are passed over here. A resolved range goes into the history
    // first and is then announced, so the event never precedes the entry it speaks of.
    for (const auto& outcome : resolver_.tick(history_, now)) {
        const auto* r = std::get_if<Resolved>(&outcome);
        if (!r) continue;
        append_direct(r->start, r->end, r->cluster_id, r->confidence);
        handle_.emit_diarization(PendingResolved{.start = r->start, .cluster_id = r->cluster_id});
    }
    // With merges switched off no periodic plan is even computed. end_session differs: it still
    // runs the planner and only leaves out the enactment.
    if (apply_offline_merges_) {
        if (offload_) plan_offloaded(now);
        else plan_inline(now);
    }
    // Observation depends neither on the merge switch above nor on the yield test, so clusters can
    // still merge through the judge when offline plans are off.
    if (offload_) observe_offloaded(now);
    else observe_inline(now);
}

// Runs on the calling thread. The offload worker does not come through here but calls its own copy
// of planner_, so that it needs no access to this object.
ReclusterPlan Wave11Diarizer::run_planner(ReclusterSnapshot snapshot, ReclusterTrigger trigger) const {
    return planner_(std::move(snapshot), trigger);
}

// Fingerprints are left out, so a plan rests on centroids, counts and labels alone. The
// fingerprint test comes later, in enact_plan, against the clusters live at that moment.
ReclusterSnapshot Wave11Diarizer::build_recluster_snapshot() const {
    ReclusterSnapshot snapshot;
    snapshot.clusters.reserve(clusters_.size());
    for (const auto& c : clusters_)
        snapshot.clusters.push_back(
            {.cluster_id = c.cluster_id, .centroid = c.centroid, .member_count = c.member_count, .label = c.label});
    return snapshot;
}

void Wave11Diarizer::enact_plan(const ReclusterPlan& plan, ReclusterTrigger trigger, double at) {
    for (const auto& m : plan.merges) {
        // The first survivor is the winner, and front() on an empty vector is undefined, so a
        // merge without survivors is dropped before that read.
        if (m.survivors.empty()) continue;
        const std::int32_t winner = m.survivors.front();
        if (trigger == ReclusterTrigger::Periodic)
            log("[wave11-offline] Periodic merge: winner={} loser={} mean_cos={:.3f}", winner, m.loser, m.cosine);
        else
            log("[wave11-offline] SessionEnd merge: winner={} loser={} mean_cos={:.3f}", winner, m.loser, m.cosine);
        // The gate looks at clusters_ afresh for each merge. This matters twice: an offloaded plan
        // was made from an older snapshot, and an earlier merge of the same plan may have removed
        // a cluster. If a plan holds 2 into 1 and then 3 into 2, the second is held, because
        // winner 2 is gone.
        if (live_merge_multimodal_accepts(clusters_, winner, m.loser, m.cosine)) enact_merge(winner, m.loser, m.cosine, at);
    }
}

void Wave11Diarizer::plan_inline(double now) {
    // The yield test is asked only once the cadence is due. A refusal leaves last_plan_time_ as it
    // was, so the question comes up again on the next tick and not 90 s later. Starting from 0.0,
    // the first plan can run at now = 90.
    if (!(now - last_plan_time_ >= kPlanEverySeconds) || (should_yield_ && should_yield_())) return;
    enact_plan(run_planner(build_recluster_snapshot(), ReclusterTrigger::Periodic), ReclusterTrigger::Periodic, now);
    last_plan_time_ = now;
}

void Wave11Diarizer::plan_offloaded(double now) {
    // Polling comes before the cadence and yield tests, so a finished plan is applied even while
    // new ones must wait. Clearing the receiver is what permits the next dispatch.
    if (plan_rx_) {
        auto result = plan_rx_->try_recv();
        if (result) {
            enact_plan(*result, ReclusterTrigger::Periodic, now);
            plan_rx_.reset();
        } else if (result.error() == RecvError::Disconnected) {
            plan_rx_.reset();
        }
    }
    // The cadence counts from dispatch and not from the result: a plan sent off at 90 and applied
    // at 97 lets the next one start at 180.
    if (plan_rx_ || !(now - last_plan_time_ >= kPlanEverySeconds) || (should_yield_ && should_yield_())) return;
    auto [tx, rx] = make_channel<ReclusterPlan>(1);
    // The receiver is stored and the time stamped before the spawn, so a failed spawn takes the
    // same route as a lost worker: the next tick finds the channel closed, clears it, and the
    // retry waits for the full cadence.
    plan_rx_ = std::move(rx);
    last_plan_time_ = now;
    try {
        // The worker owns its snapshot, planner copy and sender and captures no `this`, so it
        // reads no member while the session lock is free. Assigning to plan_worker_ joins the
        // previous thread, which has by then delivered its result or dropped its sender, so the
        // wait is short.
        plan_worker_ = spawn_named("wave11-recluster",
                                   [tx = std::move(tx), snapshot = build_recluster_snapshot(), planner = planner_]() mutable {
                                       tx.send(planner(std::move(snapshot), ReclusterTrigger::Periodic));
                                   });
    } catch (const std::system_error& e) {
        // The sender went with the lambda: the receiver reads closed on the next tick.
        log("[wave11-offload] \u00a74 spawn failed ({}); cadence slips, will re-dispatch", e.what());
    }
}

// ---- Merge observation --------------------------------------------------------------------

std::vector<std::int32_t> Wave11Diarizer::observable_cluster_ids() const {
    // Ids -1 and 0 are kept out of the pairs. The order is that of clusters_, and both observation
    // paths build their pairs from it in the same way.
    std::vector<std::int32_t> ids;
    for (const auto& c : clusters_)
        if (c.cluster_id != -1 && c.cluster_id != 0) ids.push_back(c.cluster_id);
    return ids;
}

void Wave11Diarizer::observe_inline(double now) {
    if (!(now - last_observation_time_ >= kObserveEverySeconds)) return;
    const auto ids = observable_cluster_ids();
    std::vector<std::vector<Embedding>> embeddings;
    embeddings.reserve(ids.size());
    for (std::int32_t id : ids) embeddings.push_back(archive_.samples_for(id, session_key_).first);
    const double start = std::max(now - kObservationWindowSeconds, 0.0);
    // Accepted merges are gathered and enacted after the loops, since enact_merge erases from
    // clusters_, which the gate is still reading for the remaining pairs.
    std::vector<AcceptedMerge> accepted;
    // Starting j at i + 1 gives each unordered pair once and no cluster paired with itself: four
    // ids make six pairs.
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            if (embeddings[i].empty() || embeddings[j].empty()) continue;
            const auto verdict = merge_judge_.observe(
                ids[i], ids[j], {.embeddings_a = embeddings[i], .embeddings_b = embeddings[j], .start = start, .end = now});
            if (auto m = handle_merge_verdict(clusters_, ids[i], ids[j], verdict)) accepted.push_back(*m);
        }
    for (const auto& m : accepted) enact_merge(m.winner, m.loser, m.cosine, now);
    last_observation_time_ = now;
}

void Wave11Diarizer::observe_offloaded(double now) {
    if (observe_rx_) {
        auto result = observe_rx_->try_recv();
        if (result) {
            // The windows were prepared from an earlier tick's copy, while the verdicts are gated
            // against the present clusters_. A pair whose cluster was merged away in between is
            // therefore held as missing.
            observe_windows(std::move(*result), now);
            observe_rx_.reset();
        } else if (result.error() == RecvError::Disconnected) {
            observe_rx_.reset();
        }
    }
    if (observe_rx_ || !(now - last_observation_time_ >= kObserveEverySeconds)) return;
    auto ids = observable_cluster_ids();
    std::map<std::int32_t, std::vector<Embedding>> embeddings;
    // Clusters without samples stay out of the map. build_windows_from_snapshot takes a missing
    // key as "skip this pair", which matches the empty check in observe_inline.
    for (std::int32_t id : ids)
        if (auto e = archive_.samples_for(id, session_key_).first; !e.empty()) embeddings.emplace(id, std::move(e));
    auto [tx, rx] = make_channel<std::vector<PreparedWindow>>(1);
    observe_rx_ = std::move(rx);
    last_observation_time_ = now;
    try {
        // Only the copying into windows is offloaded. The function called is static and works on
        // captured values, so the archive and the judge are touched by the ticking thread alone.
        observe_worker_ = spawn_named("wave11-observe-prep", [tx = std::move(tx), ids = std::move(ids),
                                                              embeddings = std::move(embeddings),
                                                              start = std::max(now - kObservationWindowSeconds, 0.0),
                                                              end = now] {
            tx.send(build_windows_from_snapshot(ids, embeddings, start, end));
        });
    } catch (const std::system_error& e) {
        log("[wave11-offload] \u00a75 spawn failed ({}); cadence slips, will re-dispatch", e.what());
    }
}

void Wave11Diarizer::observe_windows(std::vector<PreparedWindow> windows, double now) {
    std::vector<AcceptedMerge> accepted;
    for (auto& w : windows) {
        // The judge is a member whose verdicts can depend on how many windows it has, so it is fed
        // here under the session's lock and not in the worker.
        const auto verdict = merge_judge_.observe(w.a, w.b, std::move(w.window));
        if (auto m = handle_merge_verdict(clusters_, w.a, w.b, verdict)) accepted.push_back(*m);
    }
    for (const auto& m : accepted) enact_merge(m.winner, m.loser, m.cosine, now);
}

std::vector<PreparedWindow> Wave11Diarizer::build_windows_from_snapshot(
    const std::vector<std::int32_t>& ids, const std::map<std::int32_t, std::vector<Embedding>>& embeddings,
    double start, double end) {
    std::vector<PreparedWindow> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto a = embeddings.find(ids[i]);
        if (a == embeddings.end()) continue;
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            const auto b = embeddings.find(ids[j]);
            if (b == embeddings.end()) continue;
            // The embeddings are copied and not moved because a cluster appears in several
            // windows: with three ids, each is part of two.
            out.push_back({.window = {.embeddings_a = a->second, .embeddings_b = b->second, .start = start, .end = end},
                           .a = ids[i], .b = ids[j]});
        }
    }
    return out;
}

// ---- Merges -------------------------------------------------------------------------------

std::optional<AcceptedMerge> Wave11Diarizer::handle_merge_verdict(std::span<const LiveCluster> clusters,
                                                                  std::int32_t a, std::int32_t b,
                                                                  const MergeVerdict& verdict) {
    if (const auto* hold = std::get_if<MergeVerdictHold>(&verdict)) {
        log_hold(a, b, hold->reason);
        return std::nullopt;
    }
    const auto& m = std::get<MergeVerdictMerge>(verdict);
    // The verdict names only the winner, so the loser is the other id of the pair: for (3,5) with
    // winner 5 it is 3.
    const std::int32_t loser = m.winner == a ? b : a;
    log("[wave11-merge] MERGE pair=({},{}) winner={} loser={} mean_cos={:.3f} std={:.3f} windows={}", a, b, m.winner,
        loser, m.mean_cos, m.std_cos, m.windows);
    // The MERGE line above records the judge's opinion only. The gate can still refuse, and then
    // nothing is enacted.
    if (!live_merge_multimodal_accepts(clusters, m.winner, loser, m.mean_cos)) return std::nullopt;
    return AcceptedMerge{.winner = m.winner, .loser = loser, .cosine = m.mean_cos};
}

bool Wave11Diarizer::live_merge_multimodal_accepts(std::span<const LiveCluster> clusters, std::int32_t winner,
                                                   std::int32_t loser, float cosine) {
    const LiveCluster* w = find_cluster(clusters, winner);
    if (!w) {
        log("[wave11-merge-gate] HOLD winner={} loser={} missing winner centroid", winner, loser);
        return false;
    }
    const LiveCluster* l = find_cluster(clusters, loser);
    if (!l) {
        log("[wave11-merge-gate] HOLD winner={} loser={} missing loser centroid", winner, loser);
        return false;
    }
    if (!w->fingerprint) {
        log("[wave11-merge-gate] HOLD winner={} loser={} no winner multimodal support", winner, loser);
        return false;
    }
    if (!l->fingerprint) {
        log("[wave11-merge-gate] HOLD winner={} loser={} no loser multimodal support", winner, loser);
        return false;
    }
    // Both sides must reach the minimum on their own: counts of 4 and 4 pass, while 10 and 3 are
    // held. The null checks above must come first, since count is read through both optionals.
    if (w->fingerprint->count < kMergeGateMinSamples || l->fingerprint->count < kMergeGateMinSamples) {
        log("[wave11-merge-gate] HOLD winner={} loser={} unreliable multimodal support winner_n={} loser_n={}", winner,
            loser, w->fingerprint->count, l->fingerprint->count);
        return false;
    }
    // The match is evaluated with each fingerprint in each role, using the same cosine and
    // threshold, and one refusal is enough to hold the merge.
    const SignalDecision forward = evaluate_match(w->fingerprint, l->fingerprint, cosine, kMergeGateThreshold);
    const SignalDecision reverse = evaluate_match(l->fingerprint, w->fingerprint, cosine, kMergeGateThreshold);
    const bool accepted = merge_decision_accepts(forward) && merge_decision_accepts(reverse);
    log("[wave11-merge-gate] {} winner={} loser={} mean_cos={:.3f} forward={} reverse={}", accepted ? "ACCEPT" : "HOLD",
        winner, loser, cosine, signal_decision_name(forward), signal_decision_name(reverse));
    return accepted;
}

// Nothing is checked here; callers pass a merge through live_merge_multimodal_accepts first.
void Wave11Diarizer::enact_merge(std::int32_t winner, std::int32_t loser, float cosine, double at) {
    std::vector<std::pair<double, double>> ranges;
    for (auto& e : history_) {
        // The entry keeps its own cluster_id and gains only a pointer to the winner. An entry
        // merged earlier from 6 into 4 still says 6 with redirect_to 4 after 4 goes into 2, so
        // readers must follow the chain 6, 4, 2.
        if (e.cluster_id != loser) continue;
        e.kind = AttributionEntry::Kind::Redirected;
        e.redirect_to = winner;
        // The event carries the time ranges that changed owner in this merge, collected in history
        // order.
        ranges.emplace_back(e.start, e.end);
    }
    std::erase_if(clusters_, [&](const LiveCluster& c) { return c.cluster_id == loser; });
    merge_judge_.forget_pair(winner, loser);
    handle_.emit_merge(MergeEvent{.redirected_ranges = std::move(ranges), .at = at, .loser = loser, .winner = winner,
                                  .cosine = cosine, .reason = MergeReason::CosineConvergence});
}

// ---- End of session -----------------------------------------------------------------------

void Wave11Diarizer::end_session(double end) {
    report_span(spans_.force_close(end));
    // Runs on the calling thread even with offload on, and asks neither the cadence nor the yield
    // test. A periodic plan still waiting in plan_rx_ is not read here.
    const ReclusterPlan plan = run_planner(build_recluster_snapshot(), ReclusterTrigger::SessionEnd);
    if (apply_offline_merges_) enact_plan(plan, ReclusterTrigger::SessionEnd, end);
    // This stamp is wall-clock time in whole seconds, whereas `end` is session time; the two must
    // not be mixed.
    const std::uint64_t now = unix_now();
    state_->write([&](DiarizationState& s) {
        s.ended = true;
        s.last_fold_at = now;
    });
}

}  // namespace qv::diarization::wave11
