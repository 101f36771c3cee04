/*
 * Decides which proposed speaker changes stay by letting three signals vote and keeping each
 * boundary that gets at least two votes. Signals A (embedding distance across the boundary) and B
 * (the multi-modal filter's score) are judged against this session's own median, C (the model's
 * belief) against a fixed cutoff. All three are computed for the whole list first, because medians
 * and z-scores need the full set of values; only then does the last loop count votes. The
 * per-boundary arrays share the index of the input list.
 */
#include "speaker/ensemble_pipeline.h"

#include <chrono>
#include <cmath>

#include "core/log.h"
#include "core/text.h"
#include "core/vector_math.h"
#include "speaker/boundary_lists.h"
#include "speaker/multimodal_fp_filter.h"

namespace qv::speaker {
namespace {

// A and B vote keep from the session's median z-score up (no MAD margin), so about half the boundaries
// pass each; C votes on the model's own belief, a change more likely than not.
constexpr float kSignalK = 0.0f;
constexpr double kSignalCCutoff = 0.5;

char mark(bool keep) { return keep ? 'K' : 'R'; }

}  // namespace

std::string_view short_session_id(std::string_view session_id) { return take_utf8_chars(session_id, 8); }

// With kSignalK at 0 the threshold is the median itself: -1, 0, 2 have median 0 and deviations 1,
// 0, 2, which gives mad 1 and threshold 0.
SessionThreshold session_threshold(std::span<const float> values) {
    SessionThreshold out;
    if (values.empty()) return out;
    out.median = median_f32(values);
    std::vector<float> deviations;
    for (float v : values) deviations.push_back(std::fabs(v - out.median));
    out.mad = median_f32(deviations);
    out.threshold = out.median + kSignalK * out.mad;
    return out;
}

EnsembleResult run_ensemble(std::span<const double> boundaries, std::span<const diarization::SegmentRow> segments,
                            const diarization::RowEmbeddings& row_embeddings, db::Database& db,
                            std::string_view session_id, std::span<const SegmentTranscript> transcripts,
                            std::string_view llm_url) {
    const auto started = std::chrono::steady_clock::now();
    EnsembleResult out;
    const std::size_t n = boundaries.size();
    // Returns before the database or the model is touched; the code below can count on at least
    // one boundary.
    if (n == 0) return out;
    log("[ensemble] computing 3 signals over {} cluster boundaries on session {}", n, short_session_id(session_id));

    std::vector<float> raw_a;
    raw_a.reserve(n);
    for (double t : boundaries) {
        const auto around = boundary_neighbours(segments, t);
        const auto* pre = row_embedding(row_embeddings, around.before);
        const auto* post = row_embedding(row_embeddings, around.after);
        // A boundary with no embedding on one side scores 0, the same as two equal embeddings. It
        // keeps its place so the indexes line up, and it takes part in the session's mean and
        // median.
        raw_a.push_back(pre && post ? cosine_distance(*pre, *post).value_or(0.0f) : 0.0f);
    }
    const ZScores z_a = z_normalize(raw_a);
    const SessionThreshold a = session_threshold(z_a.z);
    out.threshold_a = a.threshold;
    log("[ensemble] Signal A (cluster cos-dist): med_z={:.3f} mad_z={:.3f} threshold={:.3f} (k={:.1f})", a.median,
        a.mad, a.threshold, kSignalK);

    // Only the diagnostics are used; the filter's own choice of boundaries plays no part in the
    // vote.
    const FilterDiagnostics b_diag = filter_boundaries(boundaries, segments, db, session_id).diagnostics;
    const SessionThreshold b = session_threshold(b_diag.z);
    out.threshold_b = b.threshold;
    log("[ensemble] Signal B (multi-modal): med_z={:.3f} mad_z={:.3f} threshold={:.3f} (k={:.1f})", b.median, b.mad,
        b.threshold, kSignalK);

    log("[ensemble] Signal C (LLM verify): calling {} for {} boundaries (Pass L batched)", llm_url, n);
    std::vector<std::optional<double>> conf_c(n);
    const LoopStats stats =
        run_verification_loop(boundaries, transcripts, llm_url, "[ensemble]", [&](const LoopVerdict& lv) {
            const double t = boundaries[lv.index];
            // The slot stays empty, so the case is left out of C's statistics and only two signals
            // count as available for it.
            if (!lv.is_real_conf) {
                log("[ensemble]   LLM #{} t={:.2f}s TRANSPORT-FAIL reason='{}' → signal C dropped", lv.index, t,
                    lv.verdict->reason);
                return;
            }
            conf_c[lv.index] = lv.is_real_conf;
            log("[ensemble]   LLM #{} t={:.2f}s verdict={} conf={:.2f} is_real_conf={:.2f} (batch_k={})", lv.index, t,
                lv.verdict->verdict, lv.verdict->confidence, *lv.is_real_conf, lv.batch_items);
        });
    out.llm_calls = stats.calls;
    out.llm_failures = stats.failures;
    out.llm_total_ms = stats.total_ms;
    out.llm_max_ms = stats.max_ms;

    std::vector<float> scoreable;
    for (const auto& c : conf_c)
        if (c) scoreable.push_back(static_cast<float>(*c));
    std::string z_threshold_text = "n/a";
    ZScores c_spread;
    float c_median = 0.0f, c_mad = 0.0f;
    if (scoreable.size() >= 2) {
        c_spread = z_normalize(scoreable);
        // Its median and mad go to the log only; C's vote does not depend on them.
        const SessionThreshold c = session_threshold(scoreable);
        c_median = c.median;
        c_mad = c.mad;
        if (c_spread.std > 1e-9) {
            // Puts the cutoff on the z scale for reporting: a mean of 0.7 and a std of 0.2 give
            // (0.5 - 0.7) / 0.2 = -1. The vote itself compares the raw belief.
            out.signal_c_z_threshold = static_cast<float>((kSignalCCutoff - c_spread.mean) / c_spread.std);
            z_threshold_text = fmt::format("{:.3f}", *out.signal_c_z_threshold);
        }
    }
    log("[ensemble] Signal C (LLM verify): scoreable={} median(raw)={:.3f} mad(raw)={:.3f} z_threshold={} "
        "(absolute cutoff: is_real_conf >= {:.2f})",
        scoreable.size(), c_median, c_mad, z_threshold_text, kSignalCCutoff);

    std::vector<double> kept;
    for (std::size_t i = 0; i < n; ++i) {
        BoundaryVote v;
        v.t = boundaries[i];
        v.signal_a_raw = raw_a[i];
        v.signal_a_z = z_a.z[i];
        // At the threshold counts as keep: when all distances are equal, every z and the threshold
        // are 0, and all boundaries get A's vote.
        v.signal_a_keep = v.signal_a_z >= out.threshold_a;
        v.signal_b_raw = b_diag.raw[i].value_or(0.0f);
        v.signal_b_z = b_diag.z[i];
        v.signal_b_keep = v.signal_b_z >= out.threshold_b;
        v.signal_c_conf = conf_c[i];
        if (conf_c[i] && scoreable.size() >= 2)
            v.signal_c_z = c_spread.std > 1e-9 ? static_cast<float>((*conf_c[i] - c_spread.mean) / c_spread.std) : 0.0f;
        v.signal_c_keep = conf_c[i] && *conf_c[i] >= kSignalCCutoff;
        v.votes = unsigned(v.signal_a_keep) + unsigned(v.signal_b_keep) + unsigned(v.signal_c_keep);
        v.available_signals = conf_c[i] ? 3 : 2;
        // Two votes are needed however many signals are available, so without C both A and B must
        // agree.
        v.keep = v.votes >= 2;
        if (v.keep) kept.push_back(v.t);
        const std::string c_text =
            v.signal_c_z ? fmt::format("{:.2f}/{:.2f}", *v.signal_c_z, out.signal_c_z_threshold.value_or(0.0f)) : "n/a";
        log("[ensemble]   #{} t={:.2f}s A({:.2f}/{:.2f}{}) B({:.2f}/{:.2f}{}) C({}{}) → votes={}/{} → {}", i, v.t,
            v.signal_a_z, out.threshold_a, mark(v.signal_a_keep), v.signal_b_z, out.threshold_b,
            mark(v.signal_b_keep), c_text, conf_c[i] ? mark(v.signal_c_keep) : 'X', v.votes, v.available_signals,
            v.keep ? "KEEP" : "REJECT");
        out.boundary_votes.push_back(std::move(v));
    }
    // Kept times under 0.05 s apart are thinned here, so this list can be shorter than the number
    // of votes marked keep, and the rejected count logged below includes the dropped ones.
    out.kept_boundaries = sort_dedup_times(std::move(kept));
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    log("[ensemble] {} boundaries → {} kept, {} rejected (LLM: {} calls, {} failures, mean {}ms, max {}ms) in {}ms", n,
        out.kept_boundaries.size(), n - out.kept_boundaries.size(), out.llm_calls, out.llm_failures,
        out.llm_calls ? out.llm_total_ms / out.llm_calls : 0, out.llm_max_ms, out.elapsed_ms);
    return out;
}

}  // namespace qv::speaker
