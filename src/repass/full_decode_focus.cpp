#include "repass/full_decode_focus.h"

#include <algorithm>
#include <cmath>

#include "audio/sample_math.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"

namespace qv::repass {

namespace {
// Both end slices fit in one 30 s decoder window: the longer gives the last words more context, the
// shorter costs less. Starts closer than kTerminalDistinctSecs would decode the same audio twice.
constexpr double kTerminalLongSecs = 24.0;
constexpr double kTerminalShortSecs = 12.0;
constexpr double kTerminalDistinctSecs = 0.5;
// Shorter gaps are ordinary pauses. The margins give the decoder the words on both sides of a gap,
// the overlap keeps a word cut by one window's edge whole in the next, and 18 s stays inside 30 s.
constexpr double kCoverageGapMinSecs = 2.0;
constexpr double kCoverageMarginSecs = 1.0;
constexpr double kCoverageWindowSecs = 18.0;
constexpr double kCoverageOverlapSecs = 2.0;
// Neighbouring gaps' margins can start windows at nearly the same place; one that close to a
// queued window would decode the same audio again.
constexpr double kCoverageDedupSecs = 0.5;

// Whether samples [from, to) s hold sound: kCoverageGapMinSecs or more, not silent.
bool audible_stretch(std::span<const float> samples, double from, double to) {
    if (to - from < kCoverageGapMinSecs) return false;
    const std::size_t a = sample_index(from, samples.size());
    const std::size_t b = sample_index(to, samples.size());
    return b > a && audio::rms(samples.subspan(a, b - a)) >= kSilenceRms;
}
}  // namespace

std::size_t sample_index(double secs, std::size_t n) {
    const double at = std::round(secs * kSampleRate);
    if (!(at > 0.0)) return 0;
    return at >= static_cast<double>(n) ? n : static_cast<std::size_t>(at);
}

std::vector<double> terminal_focus_starts(double audio_secs) {
    if (!(audio_secs > 0.0)) return {};
    const double first = std::max(audio_secs - kTerminalLongSecs, 0.0);
    const double second = std::max(audio_secs - kTerminalShortSecs, 0.0);
    if (std::abs(second - first) > kTerminalDistinctSecs) return {first, second};
    return {first};
}

std::vector<CoverageFocusWindow> full_decode_coverage_focus_windows(std::span<const float> samples,
                                                                    std::span<const db::TranscriptSegment> rows) {
    const double duration = static_cast<double>(samples.size()) / kSampleRate;
    std::vector<CoverageFocusWindow> out;
    if (rows.size() < 2 || duration <= 0.0) return out;

    std::vector<const db::TranscriptSegment*> focus;
    for (const auto& row : rows) {
        if (std::isfinite(row.start_time_seconds) && std::isfinite(row.end_time_seconds) &&
            row.start_time_seconds < row.end_time_seconds)
            focus.push_back(&row);
    }
    std::ranges::sort(focus, [](const auto* a, const auto* b) {
        if (a->start_time_seconds != b->start_time_seconds) return a->start_time_seconds < b->start_time_seconds;
        return a->id < b->id;
    });

    for (std::size_t i = 1; i < focus.size(); ++i) {
        const double gap_start = std::max(focus[i - 1]->end_time_seconds, 0.0);
        const double gap_end = std::min(focus[i]->start_time_seconds, duration);
        if (!(gap_end > gap_start) || gap_end - gap_start < kCoverageGapMinSecs) continue;
        const std::size_t a = sample_index(gap_start, samples.size());
        const std::size_t b = sample_index(gap_end, samples.size());
        if (b <= a) continue;
        const auto rms = static_cast<float>(audio::rms(samples.subspan(a, b - a)));
        if (rms < kSilenceRms) continue;

        const double until = std::min(gap_end + kCoverageMarginSecs, duration);
        double w = std::max(gap_start - kCoverageMarginSecs, 0.0);
        for (;;) {
            const double end = std::min(w + kCoverageWindowSecs, until);
            const bool near_existing = std::ranges::any_of(
                out, [&](const CoverageFocusWindow& win) { return std::abs(win.start - w) <= kCoverageDedupSecs; });
            if (end - w >= kMinDecodeSliceSecs && !near_existing) out.push_back({gap_start, gap_end, w, end, rms});
            const double next = end - kCoverageOverlapSecs;
            if (end >= until || !(next > w)) break;
            w = next;
        }
    }
    return out;
}

namespace {
// Calls `found` for each audible stretch outside the words, in order, until it answers false.
template <typename Found>
void each_stretch_without_words(std::span<const float> samples, std::vector<std::pair<double, double>>& words,
                                double start, double end, Found&& found) {
    std::erase_if(words, [&](const auto& w) { return !(w.first < end && w.second > start); });
    std::ranges::sort(words);
    double cursor = start;
    for (const auto& [from, to] : words) {
        if (audible_stretch(samples, cursor, std::min(from, end)) && !found()) return;
        cursor = std::max(cursor, to);
    }
    if (audible_stretch(samples, cursor, end)) found();
}
}  // namespace

bool words_hold_audio(std::span<const float> samples, std::vector<std::pair<double, double>> words, double start,
                      double end) {
    bool held = true;
    each_stretch_without_words(samples, words, start, end, [&] { return held = false; });
    return held;
}

std::size_t stretches_without_words(std::span<const float> samples, std::vector<std::pair<double, double>> words,
                                    double start, double end) {
    std::size_t n = 0;
    each_stretch_without_words(samples, words, start, end, [&] { return ++n > 0; });
    return n;
}

bool whole_decode_holds(std::span<const float> samples, std::span<const transcription::Segment> whole, double start,
                        double end) {
    std::vector<std::pair<double, double>> words;
    for (const auto& seg : whole)
        for (const auto& t : seg.tokens)
            if (transcription::has_content(t.text)) words.emplace_back(t.start, std::max(t.end, t.start));
    return words_hold_audio(samples, std::move(words), start, end);
}

}  // namespace qv::repass
