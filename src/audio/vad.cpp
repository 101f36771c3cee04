/*
 * Decides whether blocks of audio hold speech by running the Silero model over 512-sample windows,
 * or by comparing the block's RMS with a fixed level when the model could not be loaded.
 * Vad::create makes that choice once, and a null silero_ records it. Each successful inference
 * replaces the recurrent state that the next one starts from, so windows must arrive in stream
 * order and reset() belongs between recordings. State and tensor buffers are changed without a
 * lock, so calls on one detector must not overlap.
 */
#include "audio/vad.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "audio/onnx_env.h"
#include "audio/sample_math.h"
#include "core/log.h"

namespace qv::audio {
namespace {

// Only thins out the probe log; shared by every detector of the process.
std::atomic<std::uint64_t> g_vad_probe_calls{0};

// A 512-sample window holding `samples` (at most 512) at its start and zeros after them.
std::array<float, Vad::kWindow> vad_padded_window(std::span<const float> samples) {
    std::array<float, Vad::kWindow> window{};
    // The min bounds the copy: anything beyond 512 samples would be cut off, not written past the
    // window.
    std::copy_n(samples.begin(), std::min(samples.size(), window.size()), window.begin());
    return window;
}

}  // namespace

std::optional<float> parse_vad_threshold(std::string_view text) {
    // from_chars takes a leading minus but no plus, so one plus is removed by hand. Without the
    // inner test "+-0.5" would then pass as -0.5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "0.5x" and " 0.5" give none. An out-of-range number such
    // as "1e999" is still consumed whole, so it passes here and is settled below.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the float is then infinite or zero anyway.
        value = std::strtod(std::string(text).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return static_cast<float>(value);
}

// The bound tensors point into this object's own buffers, so it must stay at one address.
// SileroVad holds it by unique_ptr, and moving a detector moves only that pointer.
struct SileroVad::Session {
    Ort::Session session{nullptr};
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    // Pointers into the names above, made once at load: every window's Run takes them.
    std::vector<const char*> input_ptrs;
    std::vector<const char*> output_ptrs;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    // A window of 512 samples runs on tensors made once over these buffers, in the model's
    // input order (audio, state, rate): a window costs the model's own work and no allocation of ours.
    std::array<float, Vad::kWindow> audio{};
    State state_in{};
    std::int64_t rate = 16000;
    float prob = 0.0f;
    State state_out{};
    std::vector<Ort::Value> bound;
    std::vector<Ort::Value> bound_out;   // empty when the model's outputs are not (prob [1, 1], state)

    // Creates tensors that borrow the member buffers without copying, so writing to the buffers
    // before a Run is enough to feed it. The state shape covers 2 * 1 * 128 = 256 floats.
    void bind() {
        const std::array<std::int64_t, 2> audio_shape{1, static_cast<std::int64_t>(audio.size())};
        const std::array<std::int64_t, 3> state_shape{2, 1, 128};
        const std::array<std::int64_t, 1> rate_shape{1};
        bound.push_back(Ort::Value::CreateTensor<float>(memory, audio.data(), audio.size(), audio_shape.data(),
                                                        audio_shape.size()));
        bound.push_back(Ort::Value::CreateTensor<float>(memory, state_in.data(), state_in.size(), state_shape.data(),
                                                        state_shape.size()));
        bound.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, rate_shape.data(), rate_shape.size()));
        const std::array<std::int64_t, 2> prob_shape{1, 1};
        // Run pairs outputs with names by position, so the probability has to come before the
        // state, the order in which infer() also reads allocated outputs.
        bound_out.push_back(Ort::Value::CreateTensor<float>(memory, &prob, 1, prob_shape.data(), prob_shape.size()));
        bound_out.push_back(Ort::Value::CreateTensor<float>(memory, state_out.data(), state_out.size(),
                                                            state_shape.data(), state_shape.size()));
    }
};

SileroVad::SileroVad(std::unique_ptr<Session> session) : session_(std::move(session)) {}
// Defaulted here, after Session is defined, because unique_ptr needs the complete type to destroy
// it.
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

// Each required step has its own try block, so the error names the step that failed. Nothing is
// handed out until the model is open and its names are read.
Result<SileroVad> SileroVad::load(const std::filesystem::path& model) {
    auto s = std::make_unique<Session>();
    std::optional<Ort::SessionOptions> options;
    try {
        options.emplace();
    } catch (const std::exception& e) {
        return failf("VAD session builder: {}", e.what());
    }
    try {
        options->SetIntraOpNumThreads(1);
    } catch (const std::exception& e) {
        return failf("VAD intra threads: {}", e.what());
    }
    try {
        options->SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
    } catch (const std::exception& e) {
        return failf("VAD opt level: {}", e.what());
    }
    // One thread runs a 32 ms window; none waits spinning for the next.
    try {
        // Failure is ignored: these settings affect how threads are used, not the results, and the
        // session can be opened without them.
        options->SetInterOpNumThreads(1);
        options->AddConfigEntry("session.intra_op.allow_spinning", "0");
        options->AddConfigEntry("session.inter_op.allow_spinning", "0");
    } catch (const std::exception&) {
    }
    try {
        s->session = Ort::Session(onnx_env(), model.c_str(), *options);
        Ort::AllocatorWithDefaultOptions alloc;
        // The runtime's name strings are freed at the end of each statement, hence the copies into
        // std::string.
        for (std::size_t i = 0; i < s->session.GetInputCount(); ++i)
            s->input_names.emplace_back(s->session.GetInputNameAllocated(i, alloc).get());
        for (std::size_t i = 0; i < s->session.GetOutputCount(); ++i)
            s->output_names.emplace_back(s->session.GetOutputNameAllocated(i, alloc).get());
    } catch (const std::exception& e) {
        return failf("VAD load model: {}", e.what());
    }
    // Taken only once both name lists are complete: a growing vector moves its strings, which
    // could leave earlier pointers dangling.
    for (auto& n : s->input_names) s->input_ptrs.push_back(n.c_str());
    for (auto& n : s->output_names) s->output_ptrs.push_back(n.c_str());
    try {
        s->bind();
    } catch (const std::exception&) {
        // Clearing also covers a bind that failed halfway. infer() uses the bound tensors only
        // when there are exactly 3, so it takes its other branch.
        s->bound.clear();   // every window then makes its own tensors
    }
    return SileroVad(std::move(s));
}

// Runs one window from state_ and returns its speech probability. There are three routes: bound
// inputs and outputs, bound inputs with outputs allocated by the runtime, and tensors made for
// this call. state_ is replaced only on success, so a failed window leaves the stream's state as
// it was.
Result<float> SileroVad::infer(std::span<const float> window) {
    auto& s = *session_;
    // Run is told to read 3 names from input_ptrs; with fewer names in the model it would read
    // past the end.
    if (s.input_names.size() != 3)
        return failf("VAD inference: the model declares {} inputs, 3 are given", s.input_names.size());
    std::vector<Ort::Value> outputs;
    // The bound tensors have a fixed length, so a window of another size goes to the branch that
    // builds its own.
    if (window.size() == s.audio.size() && s.bound.size() == 3) {
        std::copy(window.begin(), window.end(), s.audio.begin());
        s.state_in = state_;
        s.rate = sample_rate_;
        if (s.bound_out.size() == 2 && s.output_ptrs.size() == 2) {
            try {
                s.session.Run(Ort::RunOptions{nullptr}, s.input_ptrs.data(), s.bound.data(), s.bound.size(),
                              s.output_ptrs.data(), s.bound_out.data(), s.bound_out.size());
                // The new state is copied out at once, because the next bound run overwrites
                // state_out.
                state_ = s.state_out;
                return s.prob;
            } catch (const std::exception&) {
                s.bound_out.clear();   // outputs of another shape: ONNX Runtime allocates them from now on
            }
        }
        // Also reached in the same call when the run above threw. The input buffers still hold
        // this window and the old state, so it is repeated without loss, and later windows come
        // straight here.
        try {
            outputs = s.session.Run(Ort::RunOptions{nullptr}, s.input_ptrs.data(), s.bound.data(), s.bound.size(),
                                    s.output_ptrs.data(), s.output_ptrs.size());
        } catch (const std::exception& e) {
            return failf("VAD inference: {}", e.what());
        }
    } else {
        // The tensors below only borrow this memory, so the copies must live until Run has
        // returned.
        std::vector<float> audio(window.begin(), window.end());
        State state = state_;
        std::int64_t rate = sample_rate_;
        std::vector<Ort::Value> inputs;
        try {
            const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(audio.size())};
            inputs.push_back(Ort::Value::CreateTensor<float>(s.memory, audio.data(), audio.size(), shape.data(),
                                                             shape.size()));
        } catch (const std::exception& e) {
            return failf("VAD create input tensor: {}", e.what());
        }
        try {
            const std::array<std::int64_t, 3> shape{2, 1, 128};
            inputs.push_back(Ort::Value::CreateTensor<float>(s.memory, state.data(), state.size(), shape.data(),
                                                             shape.size()));
        } catch (const std::exception& e) {
            return failf("VAD create state tensor: {}", e.what());
        }
        try {
            const std::array<std::int64_t, 1> shape{1};
            inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(s.memory, &rate, 1, shape.data(), shape.size()));
        } catch (const std::exception& e) {
            return failf("VAD create sr tensor: {}", e.what());
        }
        try {
            outputs = s.session.Run(Ort::RunOptions{nullptr}, s.input_ptrs.data(), inputs.data(), inputs.size(),
                                    s.output_ptrs.data(), s.output_ptrs.size());
        } catch (const std::exception& e) {
            return failf("VAD inference: {}", e.what());
        }
    }

    // Returns a view into `outputs`, valid only while that vector lives. The element type is
    // checked first because GetTensorData reinterprets the bytes and converts nothing.
    auto float_values = [&](std::size_t index) -> Result<std::span<const float>> {
        if (index >= outputs.size()) return failf("the model has no output {}", index);
        try {
            auto& v = outputs[index];
            if (!v.IsTensor()) return failf("output {} is not a tensor", index);
            auto info = v.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                return failf("output {} is not a 32-bit float tensor", index);
            return std::span<const float>(v.GetTensorData<float>(), info.GetElementCount());
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    auto prob = float_values(0);
    if (!prob) return failf("VAD extract probability: {}", prob.error().message());
    if (prob->empty()) return fail("VAD extract probability: output 0 is empty");
    auto next = float_values(1);
    if (!next) return failf("VAD extract state: {}", next.error().message());
    // Guards the copy below, which takes its length from the model's output and would overrun
    // state_ if that were longer.
    if (next->size() != kStateSize)
        return failf("VAD reshape state: {} values do not make the shape [2, 1, 128]", next->size());

    std::copy(next->begin(), next->end(), state_.begin());
    return (*prob)[0];
}

Vad::Vad(Vad&&) noexcept = default;
Vad& Vad::operator=(Vad&&) noexcept = default;
Vad::~Vad() = default;

// Has no failure result: if the model does not load, the detector comes back with silero_ null and
// each query uses the RMS level instead. The given thresholds apply to the model only.
Vad Vad::create(const std::filesystem::path& model, const VadThresholds& thresholds) {
    qv::log("[vad] Loading Silero VAD from: {}", model.string());
    Vad vad;
    auto silero = SileroVad::load(model);
    if (!silero) {
        qv::log("[vad] Silero load failed ({}); using RMS fallback", silero.error().message());
        return vad;
    }
    qv::log("[vad] Silero VAD model loaded successfully");
    vad.threshold_sys_ = thresholds.sys;
    vad.threshold_mic_ = thresholds.mic;
    qv::log("[vad] Silero thresholds: sys={:.2f} mic={:.2f}", vad.threshold_sys_, vad.threshold_mic_);
    vad.silero_ = std::make_unique<SileroVad>(std::move(*silero));
    qv::log("[vad] Using Silero VAD (neural)");
    return vad;
}

// True as soon as one window reaches the threshold. The remaining windows are then not run, so the
// recurrent state does not advance over them. An inference error counts as speech.
bool Vad::is_speech_sys(std::span<const float> samples) {
    if (!silero_) return !samples.empty() && rms(samples) >= kRmsThreshold;

    const float threshold = threshold_sys_;
    float max_prob = 0.0f;
    // Rounds down to whole windows: 1200 samples give 1024, two windows, and the last 176 are
    // padded with 336 zeros below.
    const std::size_t full = samples.size() / kWindow * kWindow;
    for (std::size_t at = 0; at < full; at += kWindow) {
        auto p = silero_->infer(samples.subspan(at, kWindow));
        if (!p) {
            qv::log("[vad] Inference error (falling back to true): {}", p.error().message());
            return true;
        }
        max_prob = std::max(max_prob, *p);
        if (max_prob >= threshold) return true;
    }
    if (full < samples.size()) {
        auto window = vad_padded_window(samples.subspan(full));
        auto p = silero_->infer(window);
        if (!p) return true;
        max_prob = std::max(max_prob, *p);
    }
    const bool speech = max_prob >= threshold;
    // fetch_add returns the old value, so the first call is #1. Calls that returned early above
    // are not counted. Relaxed order suffices, as no other data depends on the counter.
    const std::uint64_t call = g_vad_probe_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    // Logs calls 1 to 20, then 30, 40 and so on.
    if (call <= 20 || call % 10 == 0)
        qv::log("[vad-probe] call #{} src={} max_prob={:.3f} threshold={:.2f} rms={:.4f} len={} is_speech={}", call,
                "sys", max_prob, threshold, rms(samples), samples.size(), speech);
    return speech;
}

// Scores one window without moving the stream on. Of a longer block only the last 512 samples
// count: from 1200, samples 688 to 1199. The score still depends on the audio heard so far, as the
// model starts from the current state.
float Vad::probability_stateless(std::span<const float> samples) {
    if (!silero_) {
        if (samples.empty()) return 0.0f;
        return rms(samples) >= kRmsThreshold ? 1.0f : 0.0f;
    }
    const SileroVad::State kept = silero_->state();
    auto window = samples.size() >= kWindow ? vad_padded_window(samples.last(kWindow)) : vad_padded_window(samples);
    auto p = silero_->infer(window);
    // Put back before the result is looked at, so success and failure both leave the stream's
    // state untouched.
    silero_->set_state(kept);
    // A failed inference reads as 0, no speech, the opposite of is_speech_sys().
    return p ? *p : 0.0f;
}

void Vad::reset() {
    // Zeroes only the recurrent state; model and thresholds stay. Without this, the first window
    // of a new recording would be scored as a continuation of the last one. The RMS fallback keeps
    // no state to clear.
    if (silero_) silero_->set_state(SileroVad::State{});
    qv::log("[vad] Reset VAD state for new session");
}

}  // namespace qv::audio
