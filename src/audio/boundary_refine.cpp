#include "audio/boundary_refine.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/sample_math.h"

namespace qv::audio {
namespace {

constexpr std::size_t kRefineFrameLen = 320;          // 20 ms at 16 kHz
// The length of kRefineFrameLen at 16 kHz; the two move together.
constexpr double kRefineFrameS = 0.02;
constexpr double kRefineVoicedRms = 1e-6;             // below this a frame is digital silence
constexpr double kRefineEdgeSlackS = 0.01;            // a later silence edge within 10 ms still wins
constexpr double kRefineAnchorMarginS = 0.000001;     // an anchor must be strictly closer
// A boundary that moved less than this only met rounding: it is not counted as moved.
constexpr double kRefineMovedEpsS = 0.000001;
// Boundaries under 50 ms apart after refining (2.5 frames) mark one change; the later is dropped.
constexpr double kRefineMinSpacingS = 0.05;

}  // namespace

std::vector<float> frame_rms_for_pcm(std::span<const float> samples, std::size_t frame_len) {
    std::vector<float> out;
    if (samples.empty() || frame_len == 0) return out;
    const std::size_t frames = samples.size() / frame_len;
    out.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f)
        out.push_back(static_cast<float>(rms(samples.subspan(f * frame_len, frame_len))));
    return out;
}

std::vector<SilenceGap> detect_silence_gaps(std::span<const float> samples, double min_gap_s, double spread_k) {
    std::vector<SilenceGap> gaps;
    if (samples.empty()) return gaps;
    const auto rms = frame_rms_for_pcm(samples, kRefineFrameLen);

    double sum = 0.0;
    std::size_t voiced = 0;
    for (float r : rms)
        if (r > kRefineVoicedRms) sum += r, ++voiced;
    if (voiced == 0) return gaps;
    const double mean = sum / static_cast<double>(voiced);
    double var = 0.0;
    for (float r : rms)
        if (r > kRefineVoicedRms) var += (r - mean) * (r - mean);
    const double sd = std::sqrt(var / static_cast<double>(voiced));
    const float threshold = static_cast<float>(std::max(mean - spread_k * sd, 0.0));

    auto close_run = [&](std::size_t a, std::size_t b) {
        if (static_cast<double>(b - a) * kRefineFrameS >= min_gap_s)
            gaps.push_back({static_cast<double>(a) * kRefineFrameS, static_cast<double>(b) * kRefineFrameS});
    };
    std::optional<std::size_t> run_start;
    for (std::size_t f = 0; f < rms.size(); ++f) {
        if (rms[f] < threshold) {
            if (!run_start) run_start = f;
        } else if (run_start) {
            close_run(*run_start, f);
            run_start.reset();
        }
    }
    if (run_start) close_run(*run_start, rms.size());
    return gaps;
}

BoundaryRefinement refine_boundaries_with_anchors(std::span<const double> boundaries,
                                                  std::span<const SilenceGap> gaps,
                                                  std::span<const PunctuationAnchor> anchors, double tolerance_s) {
    BoundaryRefinement out;
    double total_shift = 0.0;
    for (double t : boundaries) {
        const double lo = t - tolerance_s, hi = t + tolerance_s;
        std::optional<double> target;
        double target_dist = 0.0;
        auto consider = [&](double candidate, bool silence_edge) {
            if (candidate < lo || candidate > hi) return;
            const double d = std::abs(candidate - t);
            const bool better = silence_edge ? d < target_dist + kRefineEdgeSlackS
                                             : d + kRefineAnchorMarginS < target_dist;
            if (!target || better) target = candidate, target_dist = d;
        };
        for (const auto& g : gaps) {
            consider(g.start_s, true);
            consider(g.end_s, true);
        }
        for (const auto& a : anchors) consider(a.time_s, false);

        double refined = t;
        if (target) {
            refined = *target;
            if (std::abs(refined - t) > kRefineMovedEpsS) {
                ++out.moved;
                total_shift += std::abs(refined - t);
            }
        }
        out.boundaries.push_back(refined);
    }
    if (out.boundaries.size() >= 2) std::stable_sort(out.boundaries.begin(), out.boundaries.end());

    std::vector<double> kept;
    for (double b : out.boundaries)
        if (kept.empty() || std::abs(b - kept.back()) >= kRefineMinSpacingS) kept.push_back(b);
    out.boundaries = std::move(kept);
    out.mean_shift_s = out.moved ? total_shift / static_cast<double>(out.moved) : 0.0;
    return out;
}

}  // namespace qv::audio
