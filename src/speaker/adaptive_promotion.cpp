/*
 * Finds speaker changes the ensemble missed, in a fixed order: two independent collectors propose
 * times, promote() merges and thins them, and the model judges what is left through
 * run_verification_loop. The cut-off depends on the whole session's answers, so nothing can be
 * promoted until the last answer is in; decisions are first recorded with kept = false and settled
 * in a second sweep. The database is used just for token times, and no state outlives a call.
 * promote() returns the new times alone; union_with_ensemble() joins them to the ensemble's.
 */
#include "speaker/adaptive_promotion.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/boundary_refine.h"
#include "core/log.h"
#include "core/number.h"
#include "db/database.h"
#include "speaker/boundary_lists.h"
#include "speaker/ensemble_pipeline.h"

namespace qv::speaker {
namespace {

// Every candidate costs a model check. Rows under a second hold too few words to carry a turn change, and
// shorter token pauses are ordinary breaths inside one speaker's sentence; each source keeps its longest 15.
constexpr double kMinSegmentSeconds = 1.0;
constexpr double kMinTokenGap = 0.5;
constexpr std::size_t kMaxPerSource = 15;
constexpr std::size_t kFrameLen = 320;   // 20 ms at 16 kHz
// Stays in step with kFrameLen. A quiet run shorter than 0.4 s is a pause between words rather than a
// hand-over; shorter finds more runs, but only the longest 15 are checked anyway.
constexpr double kFrameSeconds = 0.02;
constexpr double kMinSilence = 0.4;
// A candidate this close to an ensemble boundary or to a kept candidate is the same change found twice;
// wider would also swallow a quick real exchange.
constexpr double kNearSeconds = 0.5;
// Only the top 30 % of the session's confident answers promote, so a model that says yes to everything
// still promotes few; the floor keeps a session with few, lukewarm yeses from promoting on them.
constexpr double kThresholdFloor = 0.7;
constexpr double kKeepQuantile = 0.7;

// The comparison must stay strict for the sorts to be valid; equal gaps then keep the order they
// were found in.
bool by_gap_desc(const PromotionCandidate& a, const PromotionCandidate& b) { return a.gap > b.gap; }

// As a list of floats is written for debugging: [0.72, 0.9, 1.0].
std::string two_decimals(std::span<const double> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string v = shortest_decimal(std::round(values[i] * 100.0) / 100.0);
        // Keeps whole numbers looking like floats: 0.996 rounds to 1, and a text without a point
        // gets ".0" added.
        if (v.find('.') == std::string::npos) v += ".0";
        out += (i ? ", " : "") + v;
    }
    return out + "]";
}

}  // namespace

// Each token time is a (start, end) pair, and a gap runs from one token's end to the next one's
// start. Rows without stored times are skipped, and a row with fewer than two tokens yields
// nothing.
std::vector<PromotionCandidate> collect_token_gaps(std::span<const diarization::SegmentRow> segments,
                                                   db::Database& db, std::string_view session_id) {
    std::vector<PromotionCandidate> gaps;
    for (const auto& seg : segments) {
        if (seg.end - seg.start < kMinSegmentSeconds) continue;
        auto times = db.get_segment_token_times(session_id, seg.sequence_number);
        if (!times) continue;
        // Gaps are measured between neighbours, so the tokens must be in start order first.
        std::stable_sort(times->begin(), times->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < times->size(); ++i) {
            const double prev_end = (*times)[i - 1].second;
            const double next_start = (*times)[i].first;
            const double gap = next_start - prev_end;
            // A token ending at 12.0 and the next starting at 12.8 give a gap of 0.8 and a
            // candidate at 12.4. Overlapping tokens give a negative gap, which fails the test
            // below, as does a midpoint outside the row.
            const double mid = (next_start + prev_end) / 2.0;
            if (gap >= kMinTokenGap && seg.start <= mid && mid <= seg.end)
                gaps.push_back({.source = "token_gap", .t = mid, .gap = gap});
        }
    }
    // The limit applies to the whole session, not to each row, so one row with many long pauses
    // can take most of the places.
    std::stable_sort(gaps.begin(), gaps.end(), by_gap_desc);
    if (gaps.size() > kMaxPerSource) gaps.resize(kMaxPerSource);
    return gaps;
}

std::vector<PromotionCandidate> collect_silence_gaps(std::span<const float> samples,
                                                     std::span<const diarization::SegmentRow> segments) {
    std::vector<PromotionCandidate> out;
    if (samples.empty()) return out;
    const std::vector<float> rms = audio::frame_rms_for_pcm(samples, kFrameLen);
    std::vector<float> voiced;
    // Frames of digital silence are left out of the level estimate, since enough of them would
    // pull the threshold to zero and no frame could then be below it. They still count as quiet in
    // the scan.
    for (float r : rms)
        if (r > 1e-6f) voiced.push_back(r);
    if (voiced.empty()) return out;
    std::sort(voiced.begin(), voiced.end());
    // The level a tenth of the way up the sorted frames: with 200 voiced frames it is the one at
    // index 20. Quiet is thus relative to this recording, not a fixed loudness.
    const float threshold = voiced[std::min(voiced.size() - 1, voiced.size() / 10)];

    std::vector<PromotionCandidate> runs;
    for (std::size_t f = 0; f < rms.size();) {
        if (!(rms[f] < threshold)) {
            ++f;
            continue;
        }
        // The first frame has already passed the same test, so len is at least 1 and the scan
        // moves on. A run reaching the end of the audio is counted too.
        std::size_t len = 0;
        while (f + len < rms.size() && rms[f + len] < threshold) ++len;
        const double duration = double(len) * kFrameSeconds;
        if (duration >= kMinSilence) {
            // 25 quiet frames from frame 100 last 0.5 s, start at 2.0 s and give a candidate at
            // 2.25 s.
            const double start = double(f) * kFrameSeconds;
            runs.push_back({.source = "silence_gap", .t = start + duration / 2.0, .gap = duration});
        }
        f += len;
    }
    std::stable_sort(runs.begin(), runs.end(), by_gap_desc);
    // The cut comes before the row test, so long silences between rows use up places and fewer
    // than 15 candidates may come back.
    if (runs.size() > kMaxPerSource) runs.resize(kMaxPerSource);
    for (const auto& run : runs) {
        const bool inside = std::any_of(segments.begin(), segments.end(), [&](const diarization::SegmentRow& s) {
            return s.start <= run.t && run.t <= s.end;
        });
        if (inside) out.push_back(run);
    }
    return out;
}

double promotion_threshold(std::span<const double> yes_confs) {
    // Must come first: with no values, n - 1 would wrap around.
    if (yes_confs.empty()) return kThresholdFloor;
    const std::size_t n = yes_confs.size();
    // Relies on ascending input. For 0.6, 0.8, 0.9, 0.95 the index is round(3 x 0.7) = 2, giving
    // 0.9; a lone 0.6 is lifted to the floor of 0.7.
    const auto at = static_cast<std::size_t>(std::round(double(n - 1) * kKeepQuantile));
    return std::max(yes_confs[std::min(n - 1, at)], kThresholdFloor);
}

PromotionResult promote(std::span<const double> ensemble_boundaries, std::span<const float> samples,
                        std::span<const diarization::SegmentRow> segments, db::Database& db,
                        std::string_view session_id, std::span<const SegmentTranscript> transcripts,
                        const std::optional<std::string>& llm_url) {
    PromotionResult out;
    if (!llm_url) {
        log("[promote] llm_url=None — promotion pass skipped (returning empty result)");
        return out;
    }
    const auto started = std::chrono::steady_clock::now();
    log("[promote] starting on session {}: {} ensemble boundaries, {} segments", short_session_id(session_id),
        ensemble_boundaries.size(), segments.size());

    std::vector<PromotionCandidate> found = collect_token_gaps(segments, db, session_id);
    for (auto& c : collect_silence_gaps(samples, segments)) found.push_back(std::move(c));
    log("[promote] collected {} within-segment candidates (token + silence gaps)", found.size());

    // Time order lets the loop below compare each candidate with the last kept one alone. The
    // earlier candidate wins, not the longer gap: of 10.0, 10.3 and 10.6, the second is dropped
    // and the third stays, being 0.6 s from 10.0.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    std::vector<PromotionCandidate> kept;
    for (auto& c : found) {
        const bool near_ensemble = std::any_of(ensemble_boundaries.begin(), ensemble_boundaries.end(),
                                               [&](double b) { return std::fabs(c.t - b) < kNearSeconds; });
        if (near_ensemble || (!kept.empty() && std::fabs(c.t - kept.back().t) < kNearSeconds)) continue;
        kept.push_back(std::move(c));
    }
    log("[promote] {} NEW candidates after dedup against {} ensemble boundaries (dropped {})", kept.size(),
        ensemble_boundaries.size(), found.size() - kept.size());

    // Built in step with kept, so a verdict's index finds its candidate again; kept must not
    // change while the loop runs.
    std::vector<double> times;
    for (const auto& c : kept) times.push_back(c.t);
    const LoopStats stats = run_verification_loop(times, transcripts, *llm_url, "[promote]", [&](const LoopVerdict& lv) {
        const PromotionCandidate& c = kept[lv.index];
        // The verdict is read before the failure test, so it must be present even for a failed
        // check, whose reason is recorded too.
        PromotionDecision d{.t = c.t,
                            .source = c.source,
                            .gap_duration_s = c.gap,
                            .llm_verdict = std::nullopt,
                            .is_real_conf = lv.is_real_conf,
                            .latency_ms = lv.verdict->latency_ms,
                            .reason = lv.verdict->reason,
                            .kept = false};
        // An empty is_real_conf marks a failed check. Its decision stays in the list and counts as
        // a candidate, but it neither shapes the threshold nor gets promoted.
        if (!lv.is_real_conf) {
            log("[promote] PassA #{} t={:.2f}s ({}) TRANSPORT-FAIL reason='{}' → DROP", lv.index, c.t, c.source,
                lv.verdict->reason);
        } else {
            d.llm_verdict = lv.verdict->verdict;
            log("[promote] PassA #{} t={:.2f}s ({}) verdict={} conf={:.2f} is_real_conf={:.2f} (batch_k={})",
                lv.index, c.t, c.source, lv.verdict->verdict, lv.verdict->confidence, *lv.is_real_conf,
                lv.batch_items);
        }
        out.decisions.push_back(std::move(d));
    });
    out.llm_calls = stats.calls;
    out.llm_failures = stats.failures;
    out.llm_total_ms = stats.total_ms;
    out.llm_max_ms = stats.max_ms;
    out.n_candidates = out.decisions.size();

    for (const auto& d : out.decisions)
        if (d.is_real_conf && *d.is_real_conf > 0.5) out.yes_confs.push_back(*d.is_real_conf);
    // promotion_threshold() picks by position, so the order matters.
    std::sort(out.yes_confs.begin(), out.yes_confs.end());
    out.session_threshold = promotion_threshold(out.yes_confs);
    log("[promote] PassB session_threshold={:.4f} (yes_n={}, yes_conf={}, keep_top={:.0f}%, floor={:.2f})",
        out.session_threshold, out.yes_confs.size(), two_decimals(out.yes_confs), (1.0 - kKeepQuantile) * 100.0,
        kThresholdFloor);

    for (std::size_t i = 0; i < out.decisions.size(); ++i) {
        PromotionDecision& d = out.decisions[i];
        if (!d.is_real_conf) continue;
        // With answers 0.6, 0.8, 0.9 and 0.95 the threshold is 0.9, and the last two are kept; a
        // value equal to the threshold passes.
        d.kept = *d.is_real_conf > 0.5 && *d.is_real_conf >= out.session_threshold;
        log("[promote] PassC #{} t={:.2f}s ({}) is_real_conf={:.2f} thr={:.2f} → {}", i, d.t, d.source,
            *d.is_real_conf, out.session_threshold, d.kept ? "KEEP" : "DROP");
        if (d.kept) out.promoted.push_back(d.t);
    }
    out.promoted = sort_dedup_times(std::move(out.promoted));
    // Counted after de-duplication, so it matches the list returned.
    out.n_promoted = out.promoted.size();
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    log("[promote] done — {}/{} candidates promoted at session_threshold={:.4f} (LLM: {} calls, {} failures, mean "
        "{}ms, max {}ms) in {}ms",
        out.n_promoted, out.n_candidates, out.session_threshold, out.llm_calls, out.llm_failures,
        out.llm_calls ? out.llm_total_ms / out.llm_calls : 0, out.llm_max_ms, out.elapsed_ms);
    return out;
}

// Both inputs are copied and left unchanged. With nothing promoted, the ensemble's times still go
// through the same sorting and de-duplication.
std::vector<double> union_with_ensemble(std::span<const double> ensemble, std::span<const double> promoted) {
    std::vector<double> all(ensemble.begin(), ensemble.end());
    all.insert(all.end(), promoted.begin(), promoted.end());
    return sort_dedup_times(std::move(all));
}

}  // namespace qv::speaker
