/*
 * Gives each word of a speaker turn a start and an end on the samples' clock. A first pass finds
 * where the turn is loud, relative to its own level; a second lays those stretches end to end and
 * deals their total time out equally among the words, so no word starts in a long pause.
 */
#include "support/spoken_words.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace qv::test {

namespace {

constexpr double kWordsRate = 16000.0;
constexpr std::size_t kWordsFrame = 160;   // 10 ms
constexpr double kWordsGapS = 0.15;
constexpr double kWordsShortestS = 0.1;

std::vector<std::string> words_split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(" " + w);
    return out;
}

}  // namespace

std::vector<VoicedStretch> voiced_stretches(std::span<const float> samples, double from, double to) {
    // Negative times are clamped before the cast, as converting a negative double to an unsigned
    // type is undefined.
    const auto first = static_cast<std::size_t>(std::max(from, 0.0) * kWordsRate);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(std::max(to, 0.0) * kWordsRate));
    std::vector<float> rms;
    for (std::size_t at = first; at + kWordsFrame <= last; at += kWordsFrame) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + kWordsFrame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        rms.push_back(static_cast<float>(std::sqrt(sum / kWordsFrame)));
    }
    if (rms.empty()) return {};
    // The loud level: the 95th percentile, so a single click does not set it.
    std::vector<float> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    // With 20 frames or fewer this index is the loudest frame. If every sample is zero the
    // threshold is 0, no frame falls below it, and the whole range counts as voiced.
    const float threshold = 0.1f * sorted[sorted.size() * 95 / 100];

    std::vector<VoicedStretch> out;
    const double frame_s = static_cast<double>(kWordsFrame) / kWordsRate;
    for (std::size_t i = 0; i < rms.size(); ++i) {
        if (rms[i] < threshold) continue;
        const double a = static_cast<double>(first) / kWordsRate + static_cast<double>(i) * frame_s;
        if (!out.empty() && a - out.back().end < kWordsGapS) out.back().end = a + frame_s;
        else out.push_back({a, a + frame_s});
    }
    // Dropped only after joining: two 60 ms bursts 50 ms apart stay, as one stretch of 170 ms.
    std::erase_if(out, [](const VoicedStretch& s) { return s.end - s.start < kWordsShortestS; });
    return out;
}

std::vector<SpokenWord> words_over_speech(std::span<const float> samples, const SpeakerTurn& turn) {
    const auto words = words_split(turn.text);
    std::vector<SpokenWord> out;
    if (words.empty()) return out;
    auto stretches = voiced_stretches(samples, turn.start, turn.end);
    // A turn without a voiced stretch still gets all its words, spread over its full length.
    if (stretches.empty()) stretches.push_back({turn.start, turn.end});
    double voiced = 0.0;
    for (const auto& s : stretches) voiced += s.end - s.start;

    // Voiced time `v` on the clock, and the end of the stretch holding it.
    auto place = [&](double v) {
        for (const auto& s : stretches) {
            if (v < s.end - s.start) return std::pair{s.start + v, s.end};
            v -= s.end - s.start;
        }
        return std::pair{stretches.back().end, stretches.back().end};
    };
    // Stretches 0-1 s and 2-3 s with three words give 0.667 s each: starts 0, 0.667 and 2.333, the
    // second word cut at 1.0.
    const double each = voiced / static_cast<double>(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
        const auto [start, stretch_end] = place(each * static_cast<double>(k));
        const double end = std::min(start + 0.9 * each, stretch_end);
        out.push_back({words[k], start, std::max(end, start + 0.01)});
    }
    return out;
}

}  // namespace qv::test
