// How usable a step of system audio is for learning a voice: four scores of the newest 0.5 s
// (level over the noise floor, one clear speaker, a speech-like zero-crossing rate, loudness),
// the running session median of the combined score, and the gate's settings.
//
//   auto f = voice_quality::score_frame(last_hop, dominant_class, noise_floor);
//   if (f.eligible) median.push(geometric_mean_of(f));
//   if (auto m = median.current(); m && utterance_vq < *m) ...   // below this meeting's usual
//
// Owner: the diarizer's thread; nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

namespace qv::diarization {

struct VoiceQualityFrame {
    bool eligible = false;   // loud enough and one speaker
    float snr_score = 0.0f;
    float class_score = 0.0f;
    float zcr_score = 0.0f;
    float level_score = 0.0f;
};

namespace voice_quality {

// `dominant_class` is the segmentation model's powerset class of the step (0 silence, 1-3 one
// speaker, 4-6 overlap), -1 when unknown.
VoiceQualityFrame score_frame(std::span<const float> samples, std::int8_t dominant_class, float noise_floor);

}  // namespace voice_quality

struct VoiceQualityConfig {
    float gate_threshold = 0.0f;   // in [0, 1]
    float pool_k = 1.0f;           // pooling exponent of the final re-pass, >= 0
    bool gate_enabled = false;

    // The texts of QUORVANE_VOICE_QUALITY_GATE (unset, empty, "0", "off" or "false", trimmed,
    // any case, is off; a number is the threshold, clamped to [0, 1]; anything else means 0.7)
    // and QUORVANE_VQ_POOL_K (a number, floored at 0; unset or not a number gives 1).
    static VoiceQualityConfig parse(std::optional<std::string_view> gate, std::optional<std::string_view> pool_k);
};

// Median of the last 256 eligible step qualities; none until 16 are held. The median is cached
// and recomputed at most once per 8 pushes.
class SessionQualityMedian {
public:
    static constexpr std::size_t kCapacity = 256;
    static constexpr std::size_t kMinValues = 16;

    void push(float quality);
    std::optional<float> current();

private:
    std::vector<float> values_;
    std::uint64_t pushes_ = 0;
    std::optional<float> cached_;
};

}  // namespace qv::diarization
