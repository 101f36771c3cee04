// Shared by the live decoding benchmarks: audio that is speech or silence by the stretch, and a
// scripted recogniser's words for it (support/scripted_context.h): one word every 0.35 s on the
// session timeline wherever the audio is loud, so overlapping decodes agree.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/scripted_context.h"

namespace qv::bench {

inline constexpr double kWordEveryS = 0.35;

// Loud tone for speech, zeros for silence; `speech_period_s` 0 means speech throughout,
// otherwise speech and silence alternate in stretches of that length.
inline std::vector<float> lane_audio(double seconds, double speech_period_s) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / 16000.0;
        bool speech = speech_period_s == 0.0 || static_cast<long>(t / speech_period_s) % 2 == 0;
        out[i] = speech ? 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * t)) : 0.0f;
    }
    return out;
}

// The words a recogniser hears in a window starting at `offset`: one wherever the audio is loud,
// in 10 ms units from the window start. With `sentence_every`, every that many words end a
// sentence, and so does the last word before a pause; the word after either is capitalised.
inline qv::test::ScriptedSegment heard_words(double offset, std::span<const float> samples, long sentence_every = 0) {
    qv::test::ScriptedSegment seg;
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    auto slot = [&](long k) { return static_cast<std::int64_t>(std::lround((k * kWordEveryS - offset) * 100.0)); };
    // Loud at word slot k; slots outside the window count as loud.
    auto loud_at = [&](long k) {
        const std::int64_t t0 = slot(k);
        if (t0 < 0 || static_cast<std::size_t>(t0) * 160 >= samples.size()) return true;
        const auto at = static_cast<std::size_t>(t0) * 160;
        for (std::size_t i = at; i < std::min(at + 160, samples.size()); ++i)
            if (samples[i] != 0.0f) return true;
        return false;
    };
    for (long k = static_cast<long>(std::ceil(offset / kWordEveryS)); k * kWordEveryS < offset + seconds - 0.2; ++k) {
        if (!loud_at(k)) continue;
        const std::int64_t t0 = slot(k);
        const bool sentences = sentence_every > 0;
        const bool opens = sentences && (k % sentence_every == 0 || !loud_at(k - 1));
        const bool ends = sentences && (k % sentence_every == sentence_every - 1 || !loud_at(k + 1));
        std::string word = (opens ? " W" : " w") + std::to_string(k) + (ends ? "." : "");
        seg.text += word;
        seg.tokens.push_back({.text = word, .t0 = t0, .t1 = t0 + 25});
    }
    seg.t0 = seg.tokens.empty() ? 0 : seg.tokens.front().t0;
    seg.t1 = seg.tokens.empty() ? 0 : seg.tokens.back().t1;
    return seg;
}

}  // namespace qv::bench
