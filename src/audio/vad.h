// Voice-activity detection over 16 kHz mono float audio: the Silero VAD neural model run through
// ONNX Runtime, or, when the model cannot be loaded, a fixed loudness (RMS) rule.
//
//   auto vad = qv::audio::Vad::create(models_dir / "silero_vad.onnx");   // never fails
//   vad.reset();                                   // at the start of each recording session
//   bool speech = vad.is_speech_sys(newest_system_audio);
//   float p = vad.probability_stateless(buffered_range);
//
// The Silero model is recurrent: its state carries from one window to the next across calls to
// is_speech_sys within a session; probability_stateless leaves it as it was.
// Thread rule: not thread-safe. The application state owns the one detector of the process behind
// a mutex and every call holds it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"

namespace qv::audio {

// One Silero VAD session and its recurrent state. Windows are 512 samples at 16 kHz.
class SileroVad {
public:
    static constexpr std::size_t kStateSize = 2 * 1 * 128;
    using State = std::array<float, kStateSize>;

    // Fails with "VAD session builder: {}", "VAD intra threads: {}", "VAD opt level: {}" or
    // "VAD load model: {}" carrying the runtime's text.
    static Result<SileroVad> load(const std::filesystem::path& model);

    SileroVad(SileroVad&&) noexcept;
    SileroVad& operator=(SileroVad&&) noexcept;
    ~SileroVad();

    // Speech probability of one window. On success the recurrent state becomes the model's
    // output state; on failure it is unchanged.
    Result<float> infer(std::span<const float> window);

    const State& state() const { return state_; }
    void set_state(const State& state) { state_ = state; }
    std::int64_t sample_rate() const { return sample_rate_; }

private:
    struct Session;
    explicit SileroVad(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
    State state_{};
    std::int64_t sample_rate_ = 16000;
};

// The Silero variant's thresholds, QUORVANE_VAD_THRESHOLD_SYS and QUORVANE_VAD_THRESHOLD_MIC,
// which the start-up reads.
struct VadThresholds {
    float sys = 0.002f;
    float mic = 0.5f;
};

// A threshold's whole raw text as a float: no surrounding space, an optional sign, decimal or
// exponent form, "inf"/"nan". Anything else gives nullopt (and the default is kept).
std::optional<float> parse_vad_threshold(std::string_view text);

class Vad {
public:
    static constexpr std::size_t kWindow = 512;
    static constexpr float kRmsThreshold = 0.005f;

    // Loads the Silero model from `model`; any failure gives the RMS variant (and says so in
    // the log). The thresholds apply to the Silero variant.
    static Vad create(const std::filesystem::path& model, const VadThresholds& thresholds = {});

    Vad(Vad&&) noexcept;
    Vad& operator=(Vad&&) noexcept;
    ~Vad();

    // Whether the newest stretch of system audio holds speech. Advances the Silero state. A
    // failed inference answers true: audio is never dropped because the detector failed.
    bool is_speech_sys(std::span<const float> samples);
    // Speech probability (0..1) of the last 512 samples; the Silero state is left as it was.
    float probability_stateless(std::span<const float> samples);
    // Zeroes the Silero state at the start of a recording session.
    void reset();

    bool is_silero() const { return silero_ != nullptr; }
    // The Silero variant's system threshold, or the RMS variant's fixed threshold.
    float threshold_sys() const { return threshold_sys_; }
    // Read and reported at start-up; no decision here consults it.
    float threshold_mic() const { return threshold_mic_; }
    // The model session and state, for inspection; null for the RMS variant.
    const SileroVad* silero() const { return silero_.get(); }

private:
    Vad() = default;

    std::unique_ptr<SileroVad> silero_;
    float threshold_sys_ = kRmsThreshold;
    float threshold_mic_ = 0.0f;
};

}  // namespace qv::audio
