/*
 * Gives the rows of a recorded session their final speaker labels. The first half extracts voice
 * embeddings at two window lengths, pools them per row, clusters a core of rows and spreads the
 * resulting labels to the others. The second half runs the caller's optional steps in a fixed
 * order over one shared context holding the first half, a work state and the result. A failed
 * extraction ends the run before any step; an absent step is logged and skipped.
 */
#include "repass/recluster_frame.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "audio/final_repass_progress.h"
#include "core/log.h"
#include "repass/dense_pooling.h"
#include "repass/label_table.h"

namespace qv::repass {

namespace {

// The session's snapshot is 16 kHz mono.
constexpr double kFrameSampleRate = 16000.0;

// `window_secs` has to be the length `dense` was extracted with, since pooling and the quality
// mask both place windows by it and their midpoints. With the gate on, the mask is computed from
// the same midpoints as the embeddings, so the two lists describe the same windows; with it off,
// the samples are not read.
PoolResult pool_window_set(std::span<const diarization::SegmentRow> rows, const diarization::DenseEmbeddings& dense,
                           std::span<const float> samples, double window_secs,
                           const diarization::VoiceQualityConfig& vq) {
    if (!vq.gate_enabled)
        return pool_per_segment_with_warmup(rows, dense.embeddings, dense.midpoints, window_secs, 0.0);
    const auto quality = compute_voice_quality_mask(samples, dense.midpoints, window_secs);
    return pool_per_segment_with_warmup_quality(rows, dense.embeddings, dense.midpoints, quality, window_secs, 0.0,
                                                vq.gate_threshold, vq.pool_k);
}

}  // namespace

// The returned function holds a reference to `model`, so the model must outlive it and its copies.
DenseExtract model_extract(diarization::EmbeddingModel& model) {
    return [&model](std::span<const float> samples, std::size_t window, std::size_t stride,
                    diarization::DenseWindowLabel label) {
        return model.extract_dense_with_progress(samples, window, stride, label);
    };
}

Result<FirstHalf> run_first_half(const DenseExtract& extract, std::span<const float> samples,
                                 std::span<const diarization::SegmentRow> rows, double window_secs,
                                 const ReclusterOptions& options) {
    FirstHalf s;
    // No rows means an empty result and success, without running the model.
    if (rows.empty()) return s;
    const double audio_secs = static_cast<double>(samples.size()) / kFrameSampleRate;
    audio::final_repass_progress::heartbeat_current(fmt::format("dense_wespeaker_start audio={:.1f}s", audio_secs));

    // Window and stride are in samples: at 16 kHz this is a 1 s window every 0.5 s, and below a 2
    // s window every 1 s, so neighbours overlap by half. Nothing here resamples, so audio at
    // another rate would shift these times.
    auto one = extract(samples, 16000, 8000, diarization::DenseWindowLabel::one_second);
    if (!one) return std::unexpected(Error(fmt::format("dense WeSpeaker (1s) failed: {}", one.error().message())));
    auto two = extract(samples, 32000, 16000, diarization::DenseWindowLabel::two_seconds);
    if (!two) return std::unexpected(Error(fmt::format("dense WeSpeaker (2s) failed: {}", two.error().message())));
    s.dense_1s = std::move(*one);
    s.dense_2s = std::move(*two);
    qv::log("[final-repass] dense WeSpeaker: 1s={} windows, 2s={} windows over {:.1f}s", s.dense_1s.embeddings.size(),
            s.dense_2s.embeddings.size(), audio_secs);

    const auto& vq = options.switches.voice_quality;
    s.pool_1s = pool_window_set(rows, s.dense_1s, samples, 1.0, vq);
    s.pool_2s = pool_window_set(rows, s.dense_2s, samples, 2.0, vq);
    // The rule and warmup in this line are fixed text, not read back from the pooling, so they
    // need changing by hand along with it. The counts are pooled rows over rows handed in: 31
    // pooled out of 40 prints 31/40.
    qv::log("[final-repass] per-segment pools (rule={}, warmup={}/{:.1f}s): 1s={}/{} certain, 2s={}/{} certain",
            "weighted", "none", 0.0, s.pool_1s.rows.size(), rows.size(), s.pool_2s.rows.size(), rows.size());

    s.views = build_row_views(rows, samples, s.pool_1s, s.pool_2s, options.switches.fusion, options.ecapa_candidates);

    s.core = choose_support_core(rows, s.views.joined_rows, s.views.fused);
    // This is the caller's `window_secs`, not the 1.0 and 2.0 used for the pools above.
    s.support = cluster_support_core(rows, s.core, window_secs);
    // Must come before the label table, which is seeded from `s.support.labels`; seeded earlier,
    // it would carry the unmerged clusters.
    merge_adjacent_support_clusters(rows, s.core, s.support);

    // The table starts from the core rows' cluster labels, and the three calls after it work on
    // the same `s.labels` in turn. Each one sees what the one before left, so their order is part
    // of the result.
    s.labels = initial_label_table(rows, s.core.rows, s.support.labels);
    project_onto_support_profiles(rows, s.views, s.core.rows, s.support.labels, s.labels);
    refine_identity_labels(rows, s.views, s.core.rows, s.labels);
    repair_intro_rows(rows, s.views.joined_view, s.labels);
    return s;
}

Result<FinalRepassResult> run_final_repass_full_with_extract(const DenseExtract& extract,
                                                             std::span<const float> samples,
                                                             std::span<const diarization::SegmentRow> rows,
                                                             const std::string& session_id, db::Database& db,
                                                             double window_secs, const ReclusterOptions& options,
                                                             const SecondHalfSteps& steps) {
    const auto started = std::chrono::steady_clock::now();
    // Returns success before the steps are looked at, so an empty session does not fail even when
    // `write_labels` is absent.
    if (rows.empty()) return FinalRepassResult{};
    auto first = run_first_half(extract, samples, rows, window_secs, options);
    if (!first) return std::unexpected(first.error());

    FinalRepassResult result;
    result.dense_windows = first->dense_windows();
    std::set<std::size_t> distinct;
    // A row without a label keeps its place as an empty entry, so `result.labels` stays indexed by
    // row. Such rows do not count as a cluster: labels 0, none, 2, 0 give `k_clusters` 2. The
    // count is taken here, before the steps, and is not redone in this function afterwards.
    for (const auto& l : first->labels) {
        result.labels.push_back(l ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*l)) : std::nullopt);
        if (l) distinct.insert(*l);
    }
    result.k_clusters = distinct.size();
    // Copied rather than moved, because the steps still receive the first half with its views.
    result.row_embeddings = first->views.joined_view;

    SecondHalfState work;
    SecondHalfContext ctx{samples, rows, session_id, db, *first, work, result};
    // The array order is the run order. The ledger has to precede the label write, which marks the
    // rows the ledger settled, and the cleanup follows the write. The entries point into `steps`,
    // which stays alive for the whole call.
    const std::pair<const SecondHalfStep*, const char*> order[] = {
        {&steps.boundaries, "cluster boundaries"},       {&steps.span_probe, "speaker-span probe"},
        {&steps.diagnostic_union, "diagnostic boundary union"}, {&steps.voice_signal, "voice signal"},
        {&steps.model_repairs, "local-model repairs"},   {&steps.live_ledger, "live identity ledger"},
        {&steps.pending_gate, "pending-label gate"},     {&steps.boundary_audits, "boundary audits"},
        {&steps.write_labels, "final label write"},      {&steps.post_label_cleanup, "post-label cleanup"},
    };
    for (const auto& [step, name] : order) {
        // Nothing a step might return is looked at, so the loop goes on to the next one whatever
        // the outcome; what later steps need must travel through `ctx`.
        if (*step) (*step)(ctx);
        else qv::log("[final-repass] {} is not in this build; skipped", name);
    }
    result.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // Checked after the loop, so the steps that are present have already run, with their effects,
    // when this error is returned in place of the result.
    if (!steps.write_labels) return std::unexpected(Error("final label write is not available in this build"));
    qv::log("[final-repass] complete in {} ms", result.elapsed_ms);
    return result;
}

Result<FinalRepassResult> run_final_repass_full_with_window(diarization::EmbeddingModel& model,
                                                            std::span<const float> samples,
                                                            std::span<const diarization::SegmentRow> rows,
                                                            const std::string& session_id, db::Database& db,
                                                            double window_secs, const ReclusterOptions& options,
                                                            const SecondHalfSteps& steps) {
    // The wrapper around `model` is a temporary used only during this call, so its reference stays
    // valid.
    return run_final_repass_full_with_extract(model_extract(model), samples, rows, session_id, db, window_secs,
                                              options, steps);
}

}  // namespace qv::repass
