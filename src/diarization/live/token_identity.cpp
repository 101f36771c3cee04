/*
 * Decides which speaker a committed block of system tokens belongs to and hands the analysed row
 * on. Embeddings, acoustics and recent boundaries are gathered first, the token classifier then
 * votes against the centroid store, and the change-point override may rewrite that vote before it
 * becomes the row's identity. Vote, override and identity run under one hold of the store, so they
 * see the same centroids. The outcome is remembered as the previous speaker for the next row,
 * which makes the order of rows matter.
 */
#include "diarization/live/token_identity.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "audio/acoustic_features.h"
#include "core/log.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/live/token_embedding_lookup.h"
#include "diarization/live/utterance_report.h"
#include "diarization/spans/speaker_span_live.h"
#include "diarization/tokens/token_classify.h"

namespace qv::diarization {
namespace {

// The 16 kHz capture rate the row audio is kept at.
constexpr double kTidSampleRate = 16000.0;
// A new voice is forced against the embedding's stay only in a lively exchange: 2 s since the last
// turn change and 0.4 turns per 5 s. Lower and one person's own pauses could split them in two.
constexpr double kForceSpawnPriorTurnS = 2.0;
constexpr float kForceSpawnDensity = 0.4f;

std::string tid_opt(std::optional<std::int32_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

std::string_view tid_space(const SpeakerDecision& d) { return d.space_is_plda ? "plda" : "w2v"; }

std::string tid_f0(std::optional<float> f0) { return f0 ? fmt::format("{:.1f}", *f0) : std::string("NA"); }

// Sets the decision to `cluster`, assigned and assign-only.
void tid_move(SpeakerDecision& d, std::int32_t cluster) {
    // The scores and the pooled embedding stay as the classifier left them, so after a move `best`
    // may name a different cluster than `dominant`.
    d.dominant = cluster;
    d.assigned = true;
    d.assign_only = true;
}

}  // namespace

// Both ends count: for a row starting at 12.0, boundaries from 7.0 to 12.0 are recent, while one
// at 12.1 is not because it falls inside the row.
bool boundary_is_recent(double t, double seg_start) {
    return seg_start - kRecentBoundaryS <= t && t <= seg_start;
}

// Works as a ladder in which the first tier that fits returns. A result of none leaves the
// decision untouched, and so does "NOOP"; the other tiers go through tid_move and leave the row
// assigned and assign-only. The caller must hold the store, since some tiers add a centroid to it.
std::optional<std::string_view> apply_change_point_override(SpeakerDecision& d, const OverrideContext& c,
                                                            TokenCentroidStore& store) {
    if (!c.enabled) return std::nullopt;
    // Without a previous speaker there is nothing to move away from, so the first assigned row is
    // left to the classifier.
    if (!(c.faithful_recent || c.change_point_recent) || !c.previous) return std::nullopt;
    const std::int32_t prev = *c.previous;
    // The classifier has already left the previous speaker, so there is no stickiness to undo. An
    // unassigned row does go on.
    if (d.assigned && d.dominant != prev) return std::nullopt;

    // Cosines from the two embedding spaces are not on one scale, so both thresholds must come
    // from the space the decision was scored in.
    const float move = d.space_is_plda ? kPldaMoveCosine : kW2vMoveCosine;
    const float stay = d.space_is_plda ? kPldaStayCosine : kW2vStayCosine;
    // Taken before tid_move overwrites `dominant`, so the log can show what the override changed.
    const std::string dom_before = tid_opt(d.assigned ? std::optional(d.dominant) : std::nullopt);
    // Holds only if the previous cluster is the best match. In the PLDA space a best score of 0.78
    // for it is evidence to stay, 0.72 is not.
    const bool stay_evidence = d.best && d.best->id == prev && d.best->score >= stay;
    // With no turn change on record this is 0, which fails the 2 s condition of the forced spawn.
    // The clamp covers a row that starts before the last recorded change.
    const double prior_turn = c.last_turn_change ? std::max(c.seg_start - *c.last_turn_change, 0.0) : 0.0;
    const std::string best_cos = d.best ? fmt::format("{:.3f}", d.best->score) : std::string("NA");

    // A: another cluster close enough to move to.
    for (const auto& candidate : {d.best, d.runner_up}) {
        // The previous cluster is skipped even when it scores higher. In the PLDA space with
        // previous 1, best 1 at 0.82 and runner-up 2 at 0.71, the row moves to 2, because 0.71
        // reaches the move threshold of 0.70.
        if (!candidate || candidate->id == prev || candidate->score < move) continue;
        qv::log("[cp-attrib-override] seg_start={:.2f} tier=A prev={} to={} cos={:.3f} thresh={:.3f} space={} "
                "dom_before={}",
                c.seg_start, prev, candidate->id, candidate->score, move, tid_space(d), dom_before);
        tid_move(d, candidate->id);
        return "A";
    }

    const bool f0_present = c.f0.has_value();
    const float f0 = c.f0.value_or(0.0f);
    // All conditions must hold together. The pooled embedding is among them because both the
    // evaluation and a new centroid are built from it.
    if (stay_evidence && prior_turn >= kForceSpawnPriorTurnS && c.turn_density >= kForceSpawnDensity &&
        c.cooccurrence_recent && d.pooled) {
        const auto decision = store.evaluate_spawn_or_stay(*d.pooled, f0_present, f0, stay);
        const std::string text = to_string(decision);
        const auto* kept = std::get_if<StayWith>(&decision);
        // Only a strong accept blocks the forced spawn. A weaker stay or a pending hold still
        // leads to a new centroid here, unlike in the unforced path below.
        if (!kept || kept->kind != SpawnDecisionKind::StrongAccept) {
            const std::int32_t id = store.spawn(*d.pooled, c.seg_start);
            qv::log("[diarize.mm] FORCE-SPAWN tier=turn-density density={:.2f}/5s prior_turn={:.1f}s "
                    "multimodal_decision={} signals=cooccur+prior_turn+multimodal_evaluate_match",
                    c.turn_density, prior_turn, text);
            qv::log("[cp-attrib-override] seg_start={:.2f} tier=B-FORCE prev={} spawn={} space={} dom_before={} "
                    "cooccur_density={:.2f} prior_turn={:.1f}s multimodal_decision={} "
                    "signals=[cosine,f0,cooccur,prior_turn] gated_via=force_spawn_turn_density",
                    c.seg_start, prev, id, tid_space(d), dom_before, c.turn_density, prior_turn, text);
            tid_move(d, id);
            return "B-FORCE";
        }
        qv::log("[diarize.mm] FORCE-SPAWN-VETO seg_start={:.2f} tier=turn-density density={:.2f}/5s "
                "prior_turn={:.1f}s multimodal_decision={} signals=cooccur+prior_turn+multimodal_evaluate_match "
                "clauses=a,b,d-true_c-false reason=multimodal_StrongAccept_corroborates_prev",
                c.seg_start, c.turn_density, prior_turn, text);
        qv::log("[cp-attrib-override] seg_start={:.2f} tier=NOOP-STAY prev={} best_cos={} stay_thresh={:.2f} space={} "
                "dom_before={} (force-spawn vetoed by multimodal)",
                c.seg_start, prev, best_cos, stay, tid_space(d), dom_before);
        // Also assigns a row the classifier had left open, so a veto settles it on the previous
        // speaker.
        tid_move(d, prev);
        return "NOOP-STAY";
    }
    // Reached when the previous voice matches well but the exchange is not lively enough, or lacks
    // a recent co-occurrence or an embedding, to force a split.
    if (stay_evidence) {
        qv::log("[cp-attrib-override] seg_start={:.2f} tier=NOOP-STAY prev={} best_cos={} stay_thresh={:.2f} space={} "
                "dom_before={}",
                c.seg_start, prev, best_cos, stay, tid_space(d), dom_before);
        tid_move(d, prev);
        return "NOOP-STAY";
    }
    // Nothing can be compared or spawned without an embedding, so the classifier's result stands,
    // assigned or not.
    if (!d.pooled) {
        qv::log("[cp-attrib-override] seg_start={:.2f} tier=NOOP prev={} dom_before={} no-pooled-emb", c.seg_start,
                prev, dom_before);
        return "NOOP";
    }
    // Here the previous cluster was not a convincing best match. The forced path returns on both
    // of its outcomes, so the store is asked at most once per call.
    const auto decision = store.evaluate_spawn_or_stay(*d.pooled, f0_present, f0, stay);
    if (const auto* kept = std::get_if<StayWith>(&decision)) {
        qv::log("[cp-attrib-override] seg_start={:.2f} tier=B-STAY prev={} stay_with={} cos={:.3f} kind={} space={} "
                "dom_before={} f0_seg={} signals=[cosine,f0]",
                c.seg_start, prev, kept->cluster_id, kept->cosine, to_string(kept->kind), tid_space(d),
                dom_before, tid_f0(c.f0));
        // The store picks the cluster to stay with, and it need not be the previous one.
        tid_move(d, kept->cluster_id);
        return "B-STAY";
    }
    if (const auto* hold = std::get_if<HoldPending>(&decision)) {
        // While the store is still holding back a new voice, the row needs some speaker: the
        // store's fallback if it names one, else the previous cluster.
        const std::int32_t to = hold->fallback_cluster_id.value_or(prev);
        qv::log("[cp-attrib-override] seg_start={:.2f} tier=B-HOLD prev={} fallback={} cos={:.3f} pending_rej={}/3 "
                "space={} dom_before={} signals=[cosine,f0]",
                c.seg_start, prev, tid_opt(hold->fallback_cluster_id), hold->fallback_cosine, hold->pending_rejections,
                tid_space(d), dom_before);
        tid_move(d, to);
        return "B-HOLD";
    }
    // Neither stay nor hold was answered, so the embedding founds a new centroid dated at the
    // row's start.
    const std::int32_t id = store.spawn(*d.pooled, c.seg_start);
    const auto score_text = [](const std::optional<ClusterScore>& s) {
        return s ? fmt::format("{}@{:.3f}", s->id, s->score) : std::string("None@NA");
    };
    qv::log("[cp-attrib-override] seg_start={:.2f} tier=B prev={} spawn={} space={} dom_before={} best={} second={} "
            "f0_seg={} signals=[cosine,f0] gated_via=evaluate_match+stickiness",
            c.seg_start, prev, id, tid_space(d), dom_before, score_text(d.best), score_text(d.runner_up),
            tid_f0(c.f0));
    tid_move(d, id);
    return "B";
}

// Call this with the store held, because `name` is a view of the centroid's label. Cluster 0 and
// the -1 of an unassigned row both come out as the default identity.
RowIdentity row_identity_from_decision(const SpeakerDecision& d, const TokenCentroidStore& store) {
    if (!d.assigned || d.dominant < 1) return {};
    std::optional<std::string_view> name;
    if (const auto* centroid = store.find(d.dominant); centroid && centroid->label) name = *centroid->label;
    auto [index, label] = speaker_span_live::token_diar_initial_label(true, d.dominant, name);
    return {index, std::move(label), d.assign_only ? "assign_only" : "assigned"};
}

RowIdentity LiveSpeakerIdentity::classify_row(const SystemTokenBlock& block) {
    const auto& tokens = block.tokens;
    const std::uint32_t seq = block.base_sequence;
    ClassifiedRow row{.sequence = seq};
    // Token starts serve as defaults, so the times stay parallel to the tokens even where no
    // alignment is found.
    for (const auto& t : tokens) row.times.push_back(t.start);

    if (!switches_.token_diar) {
        // The row is handed over with its times alone. Returning here leaves the tick, the
        // previous speaker and the last turn change as they were.
        slots_.token_identity_loop.last_row.set(std::move(row));
        return {block.speaker_index, block.speaker_label, block.speaker_index < 1 ? "pending" : "assign_only"};
    }

    // Per-token embeddings and times.
    auto lookup = slots_.embedding_cache.with([&](const std::map<std::int64_t, std::vector<float>>& store) {
        return lookup_token_embeddings(store, block.decoded_tokens, block.aligned_embeddings, block.aligned_ends,
                                       tokens);
    });
    // A token without a finite aligned end keeps its start time.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (std::isfinite(lookup.aligned_ends[i])) row.times[i] = lookup.aligned_ends[i];
    qv::log("[emb-lookup] seq={} tokens={} current_tick={} store={} drift={} miss={}", seq, tokens.size(),
            lookup.current, lookup.exact + lookup.drift, lookup.drift, lookup.miss);

    // Recent boundaries drop the hysteresis on the previous dominant.
    const double s = tokens.empty() ? 0.0 : tokens.front().start;
    // Any cascade candidate in range counts, whereas a change point must also be confirmed.
    const bool fb = slots_.faithful_candidates.with([&](const auto& list) {
        return std::ranges::any_of(list, [&](const auto& c) { return boundary_is_recent(c.time, s); });
    });
    const bool pt = slots_.change_point_candidates.with([&](const auto& list) {
        return std::ranges::any_of(list, [&](const auto& c) { return c.confirmed && boundary_is_recent(c.time, s); });
    });
    // Read before this row updates the slot; the override, the cascade and the turn-change test
    // below all need the speaker of the row before.
    const std::optional<std::int32_t> previous = slots_.last_speaker_index.get();
    std::optional<std::int32_t> hysteresis = previous;
    // Two copies are kept on purpose: the classifier gets the cleared `hysteresis`, while the
    // override still needs `previous` to know whom the row may leave.
    if ((fb || pt) && previous) {
        qv::log("[pr2-turn-pool] seg_start={:.2f} — Confirmed boundary within 5s before (fb={} pt={}), disabling "
                "hysteresis (was cluster={})",
                s, fb, pt, tid_opt(previous));
        hysteresis.reset();
    }

    // Row acoustics.
    const auto audio = row_audio(block.window, block.window_start, s, block.horizon);
    row.acoustics = std::make_shared<const std::pair<audio::AcousticFeatures, audio::FrameSeries>>(
        audio::AcousticFeatures::extract_with_frames(audio));
    std::optional<SegmentSignalProfile> summary;
    // Shorter audio gives no profile and no pitch, and the classifier then receives a null
    // profile. The span is samples over rate: 24000 samples are 1.5 s.
    if (audio.size() >= kSummaryMinSamples)
        summary = row.acoustics->second.aggregate_over(0.0, static_cast<double>(audio.size()) / kTidSampleRate);
    std::optional<float> f0;
    // A mean that is not finite is passed on as absent, so it cannot enter a pitch comparison.
    if (summary && std::isfinite(summary->f0_mean)) f0 = summary->f0_mean;

    // The counter's value before the addition: the first classification of the process gets 0.
    const std::uint64_t tick = slots_.token_identity_tick.fetch_add(1);
    row.tick = tick;
    // Fetched before the centroid store is locked, which keeps this lookup out of the nested hold
    // below.
    const auto plda = plda_embeddings_near_tokens(tokens);

    OverrideContext context{.enabled = switches_.cp_attrib_override,
                            .seg_start = s,
                            .faithful_recent = fb,
                            .change_point_recent = pt,
                            .previous = previous,
                            .last_turn_change = slots_.last_speaker_change_at.get(),
                            .f0 = f0};
    // Without a detector the context keeps a density of 0 and no co-occurrence, which rules out a
    // forced spawn.
    slots_.cooccurrence_detector.with([&](const auto& detector) {
        if (!detector) return;
        context.turn_density = detector->turn_density(5.0);
        context.cooccurrence_recent = detector->recently_fired();
    });

    SpeakerDecision decision;
    RowIdentity identity;
    token_diarize::TokenDiarizeResult result;
    std::size_t centroid_count = 0;
    // The store is locked first, then its archive; code that needs both must keep this order to
    // avoid a deadlock. Results are written to the locals above so that logging and reporting can
    // run after the release.
    slots_.token_centroids.with([&](TokenCentroidStore& store) {
        slots_.token_embedding_archive.with([&](TokenEmbeddingArchive& archive) {
            result = token_diarize::classify_committed_tokens({.tokens = tokens,
                                                                     .w2v_embeddings = lookup.embeddings,
                                                                     .plda_embeddings = plda,
                                                                     .aligned_ends = row.times,
                                                                     .segment_f0 = f0,
                                                                     .tick = tick,
                                                                     .segment_seq = seq,
                                                                     .prev_cluster = hysteresis,
                                                                     .profile = summary ? &*summary : nullptr},
                                                                    store, archive);
            decision = {.assigned = result.dominant_cluster.has_value(),
                        .dominant = result.dominant_cluster.value_or(-1),
                        .best = result.raw_best,
                        .runner_up = result.raw_second,
                        .pooled = result.pooled_embedding,
                        .space_is_plda = result.space_is_plda,
                        .assign_only = result.authority == IdentityAuthority::AssignOnly};
            (void)apply_change_point_override(decision, context, store);
            // Must follow the override, which may have changed the cluster or spawned the one
            // whose label is looked up here.
            identity = row_identity_from_decision(decision, store);
            // Counted last, so a centroid spawned by the override is included.
            centroid_count = store.centroids.size();
        });
    });

    // The cascade hears of a speaker change only when both speakers are known and differ. The row
    // start is reported either way, after the change.
    slots_.faithful_cascade.with([&](auto& cascade) {
        if (!cascade) return;
        if (previous && decision.assigned && decision.dominant != *previous)
            cascade->add_pseudo_gt_typed(PseudoGtKind::SpeakerChange, s);
        cascade->add_pseudo_gt_typed(PseudoGtKind::RowStart, s);
    });
    // An unassigned row leaves the remembered speaker in place, so the next row is compared with
    // the last one that was known.
    if (decision.assigned) {
        slots_.last_speaker_index.set(decision.dominant);
        // An empty `previous` differs from any cluster, so the first assigned row also starts the
        // turn clock, although no speaker change was reported to the cascade for it.
        if (previous != decision.dominant) slots_.last_speaker_change_at.set(s);
    }
    qv::log("[token-diar] seg={} tokens={} assigned={} spawned={} pending={} dominant={} multi={} centroids={}", seq,
            tokens.size(), result.assigned_count, 0, result.pending_count,
            tid_opt(decision.assigned ? std::optional(decision.dominant) : std::nullopt), result.mixed,
            centroid_count);

    const audio::AcousticFeatures& features = row.acoustics->first;
    UtteranceRecord trace{.seq = static_cast<std::int32_t>(seq),
                                   .t_start = s,
                                   .t_end = block.horizon,
                                   .duration_s = std::max(block.horizon - s, 0.0),
                                   .text = block.text,
                                   .source = "system"};
    trace.rms_mean = features.rms_mean;
    trace.rms_std = features.rms_std;
    trace.rms_peak = features.rms_max;
    trace.f0_mean = features.f0_mean;
    trace.f0_std = features.f0_std;
    trace.f0_min = features.f0_min;
    trace.f0_max = features.f0_max;
    trace.voiced_fraction = features.voiced_fraction;
    trace.spectral_centroid = features.spectral_centroid;
    trace.spectral_rolloff = features.spectral_rolloff;
    trace.spectral_flatness = features.spectral_flatness;
    trace.zcr_mean = features.zcr_mean;
    if (decision.pooled) trace.plda_embedding = *decision.pooled;
    // These are the classifier's scores from before the override. If the override spawned a
    // cluster, the written speaker appears in neither pair.
    if (decision.best) {
        trace.nearest_cluster = decision.best->id;
        trace.nearest_cos = decision.best->score;
    }
    if (decision.runner_up) {
        trace.second_cluster = decision.runner_up->id;
        trace.second_cos = decision.runner_up->score;
    }
    trace.centroid_count = static_cast<std::uint32_t>(centroid_count);
    trace.token_diar_dominant = decision.assigned ? decision.dominant : -1;
    trace.token_diar_pending = static_cast<std::uint32_t>(result.pending_count);
    // True exactly when a previous speaker existed and a recent boundary cleared it for the
    // classifier.
    trace.hysteresis_fired = previous.has_value() && !hysteresis.has_value();
    trace.written_idx = identity.speaker_index;
    trace.written_path = "token_diar";
    report_utterance(std::move(trace));

    // Moved out only now, since the classifier read these embeddings above.
    row.embeddings = std::move(lookup.embeddings);
    slots_.token_identity_loop.last_row.set(std::move(row));
    return identity;
}

}  // namespace qv::diarization
