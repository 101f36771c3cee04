// A bare live reference for bench/reference_bench: whisper-stream's step and window schedule
// over whisper.cpp's own API, with our live decoding settings (greedy with one candidate,
// temperature fallback in steps of 0.2, token timestamps, no context, English), so the only
// difference from our live path is everything around the decoder. whisper-stream itself decodes
// with best-of 5 at every fallback temperature, which a random test model reaches on every window.
//
// It reads a 16 kHz mono WAV file as if it were being captured (the audio "arrives" at the pace
// of the wall clock) and steps through it as whisper-stream steps through its capture, then
// prints one line:
//   decodes=<n> audio_s=<seconds> cpu_s=<process CPU seconds> tokens=<tokens in the results>
//
// Usage: reference_stepper <model> <wav> <threads> <step_ms> <length_ms>
//        reference_stepper <model> <wav> <threads> --windows <file> [--engine]
//        reference_stepper <model> <wav> <threads> --encode cpu|gpu
//
// The second form decodes, at full speed, the windows listed in the file (one "<start s> <end s>"
// per line, seconds of the WAV file) with the same settings: what the given windows cost the
// bare API, to set beside what the program spent deciding on the same windows. With --engine the
// windows go through our TranscriptionEngine instead (its own settings; its thread count from the
// processors the process may use, <threads> is not read), which tells the decode call as the
// program makes it apart from the program around it.
//
// The third form times the encoder alone on the first 30 s window of the WAV file, on the CPU or
// on the first GPU ggml offers (Vulkan): what one window costs whatever is decoded from it. The
// first pass is not counted (a GPU compiles its pipelines there); it prints
//   encode_ms=<fastest of three passes, the one after the first on a GPU> device=<ggml device or CPU>
#include <ggml-backend.h>
#include <sys/resource.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "support/wav.h"
#include "transcription/engine.h"

namespace {

double process_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The same settings as our engine's live decode (src/transcription/whisper_context.cpp with the
// default DecodeParams).
whisper_full_params live_params(int threads) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = threads;
    p.language = "en";
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.single_segment = false;
    p.token_timestamps = true;
    p.suppress_blank = true;
    p.suppress_nst = true;
    p.temperature = 0.0f;
    p.temperature_inc = 0.2f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.6f;
    p.no_context = true;
    p.max_initial_ts = 1.0f;
    return p;
}

// Tokens in the last decode's result: how much the model said about the window.
int result_tokens(whisper_context* ctx) {
    int n = 0;
    for (int i = 0; i < whisper_full_n_segments(ctx); ++i) n += whisper_full_n_tokens(ctx, i);
    return n;
}

// The windows listed in `list` as sample ranges of `audio`; empty ones are left out.
std::vector<std::pair<std::size_t, std::size_t>> listed_windows(const char* list, std::size_t audio_size) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::ifstream in(list);
    for (double from_s, to_s; in >> from_s >> to_s;) {
        const auto from = static_cast<std::size_t>(std::llround(std::max(0.0, from_s) * 16000.0));
        const auto to = std::min(audio_size, static_cast<std::size_t>(std::llround(std::max(0.0, to_s) * 16000.0)));
        if (from < to) out.emplace_back(from, to);
    }
    return out;
}

// Decodes each listed window of `audio`; false when a decode fails.
bool decode_windows(whisper_context* ctx, const whisper_full_params& params, const std::vector<float>& audio,
                    const char* list, int& decodes, long& tokens) {
    for (const auto& [from, to] : listed_windows(list, audio.size())) {
        if (whisper_full(ctx, params, audio.data() + from, static_cast<int>(to - from)) != 0) return false;
        ++decodes;
        tokens += result_tokens(ctx);
    }
    return true;
}

// The listed windows through our engine (the tokens it keeps are counted); false when a decode
// fails.
bool engine_windows(const char* model, const std::vector<float>& audio, const char* list, int& decodes, long& tokens,
                    double& cpu) {
    auto engine = qv::transcription::TranscriptionEngine::load(model);
    if (!engine) return false;
    const auto windows = listed_windows(list, audio.size());
    const double cpu0 = process_cpu_s();
    for (const auto& [from, to] : windows) {
        auto segments = engine->transcribe_with_prompt(std::span(audio).subspan(from, to - from), std::nullopt,
                                                       static_cast<double>(from) / 16000.0);
        if (!segments) return false;
        ++decodes;
        for (const auto& s : *segments) tokens += static_cast<long>(s.tokens.size());
    }
    cpu = process_cpu_s() - cpu0;
    return true;
}

// The encoder's time over one 30 s window, fastest of three after a first pass.
int time_encoder(const char* model, const std::vector<float>& audio, int threads, bool gpu) {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = gpu;
    cp.flash_attn = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(model, cp);
    if (ctx == nullptr) {
        std::fprintf(stderr, "reference_stepper: cannot load %s\n", model);
        return 1;
    }
    whisper_state* state = whisper_init_state(ctx);
    std::vector<float> window(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(audio.size(), 30 * 16000)));
    window.resize(30 * 16000, 0.0f);
    if (state == nullptr || whisper_pcm_to_mel_with_state(ctx, state, window.data(), static_cast<int>(window.size()), threads) != 0) {
        std::fprintf(stderr, "reference_stepper: no decoding state or mel\n");
        return 1;
    }
    double best = 0.0;
    // A software device takes minutes a pass: one counted pass after the first there.
    const int passes = gpu ? 2 : 4;
    for (int pass = 0; pass < passes; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        if (whisper_encode_with_state(ctx, state, 0, threads) != 0) {
            std::fprintf(stderr, "reference_stepper: encode failed\n");
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (pass == 1 || (pass > 1 && ms < best)) best = ms;
    }
    std::string device = "CPU";
    if (gpu)
        for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            auto* dev = ggml_backend_dev_get(i);
            const auto type = ggml_backend_dev_type(dev);
            if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
                device = ggml_backend_dev_description(dev);
                break;
            }
        }
    std::printf("encode_ms=%.1f device=%s\n", best, device.c_str());
    whisper_free_state(state);
    whisper_free(ctx);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[4]) == "--encode") {
        const auto audio = qv::test::read_wav_pcm16(argv[2]);
        const int threads = std::atoi(argv[3]);
        if (audio.empty() || threads < 1) {
            std::fprintf(stderr, "reference_stepper: no audio or bad thread count\n");
            return 2;
        }
        return time_encoder(argv[1], audio, threads, std::string(argv[5]) == "gpu");
    }
    const bool listed = argc >= 6 && std::string(argv[4]) == "--windows";
    const bool through_engine = listed && argc == 7 && std::string(argv[6]) == "--engine";
    if (argc != 6 && !through_engine) {
        std::fprintf(stderr,
                     "usage: reference_stepper <model> <wav> <threads> <step_ms> <length_ms>\n"
                     "       reference_stepper <model> <wav> <threads> --windows <file> [--engine]\n"
                     "       reference_stepper <model> <wav> <threads> --encode cpu|gpu\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    const int step_ms = listed ? 1 : std::atoi(argv[4]);
    const int length_ms = listed ? 1 : std::atoi(argv[5]);
    const auto audio = qv::test::read_wav_pcm16(argv[2]);
    if (audio.empty() || threads < 1 || step_ms < 1 || length_ms < step_ms) {
        std::fprintf(stderr, "reference_stepper: no audio or bad step/length\n");
        return 2;
    }
    if (through_engine) {
        qv::set_log_to_stderr(false);
        int decodes = 0;
        long tokens = 0;
        double cpu = 0.0;
        if (!engine_windows(argv[1], audio, argv[5], decodes, tokens, cpu)) {
            std::fprintf(stderr, "reference_stepper: engine decode failed\n");
            return 1;
        }
        std::printf("decodes=%d audio_s=%.3f cpu_s=%.3f tokens=%ld\n", decodes,
                    static_cast<double>(audio.size()) / 16000.0, cpu, tokens);
        return 0;
    }
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = false;
    whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cp);
    if (ctx == nullptr) {
        std::fprintf(stderr, "reference_stepper: cannot load %s\n", argv[1]);
        return 1;
    }
    const auto params = live_params(threads);
    if (listed) {
        int decodes = 0;
        long tokens = 0;
        const double cpu0 = process_cpu_s();
        const bool ok = decode_windows(ctx, params, audio, argv[5], decodes, tokens);
        const double cpu = process_cpu_s() - cpu0;
        whisper_free(ctx);
        if (!ok) {
            std::fprintf(stderr, "reference_stepper: decode failed\n");
            return 1;
        }
        std::printf("decodes=%d audio_s=%.3f cpu_s=%.3f tokens=%ld\n", decodes,
                    static_cast<double>(audio.size()) / 16000.0, cpu, tokens);
        return 0;
    }

    // whisper-stream's sliding mode: it waits for a step of new audio and takes the last step
    // of what arrived (older audio is dropped when a decode took longer than a step), puts it
    // after what it keeps of the window before (up to the window length plus 200 ms), and every
    // length/step - 1 decodes starts the window afresh from its last 200 ms.
    const std::size_t step = static_cast<std::size_t>(step_ms) * 16;
    const std::size_t length = static_cast<std::size_t>(length_ms) * 16;
    const std::size_t keep = 200 * 16;
    const int new_line_every = std::max(1, length_ms / step_ms - 1);
    std::vector<float> old, window;
    int decodes = 0;
    long tokens = 0;
    const double cpu0 = process_cpu_s();
    const auto started = std::chrono::steady_clock::now();
    auto arrived = [&] {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        return std::min(audio.size(), static_cast<std::size_t>(us.count() * 16 / 1000));
    };
    for (std::size_t taken = 0; taken + step <= audio.size();) {
        std::size_t now = arrived();
        while (now < taken + step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            now = arrived();
        }
        const std::size_t take = std::min(old.size(), keep + length > step ? keep + length - step : 0);
        window.assign(old.end() - static_cast<std::ptrdiff_t>(take), old.end());
        window.insert(window.end(), audio.begin() + static_cast<std::ptrdiff_t>(now - step),
                      audio.begin() + static_cast<std::ptrdiff_t>(now));
        taken = now;
        old = window;
        if (whisper_full(ctx, params, window.data(), static_cast<int>(window.size())) != 0) {
            std::fprintf(stderr, "reference_stepper: decode failed\n");
            whisper_free(ctx);
            return 1;
        }
        ++decodes;
        tokens += result_tokens(ctx);
        if (decodes % new_line_every == 0)
            old.assign(window.end() - static_cast<std::ptrdiff_t>(std::min(keep, window.size())), window.end());
    }
    const double cpu = process_cpu_s() - cpu0;
    whisper_free(ctx);
    std::printf("decodes=%d audio_s=%.3f cpu_s=%.3f tokens=%ld\n", decodes, static_cast<double>(audio.size()) / 16000.0,
                cpu, tokens);
    return 0;
}
