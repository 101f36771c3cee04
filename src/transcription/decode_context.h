// The narrow view of a loaded recogniser that the engine needs: run one full decode, then read
// segments and tokens of the last result. The real one wraps whisper.cpp (load_whisper_context);
// tests script one to drive the engine's filters without a model.
//
// Contexts on one model file share its loaded weights: whisper.cpp decodes any number of
// decoding states on one model, and each context owns one state. The weights are freed with the
// last context that uses them.
//
// Thread rule: a context is used by one thread at a time; contexts sharing weights decode in
// parallel. The whisper context decodes on a thread of its own per call while the caller waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::transcription {

// One window of a decode, as whisper.cpp works through long audio: it encodes 30 s from where
// the previous window's text ended, then decodes the text, again at higher temperatures while
// it reads badly. Seconds from the first sample of the decode.
struct DecodeWindow {
    int index = 0;            // 0: the decode's first window
    double from_s = 0.0;      // where it begins, to the percent whisper.cpp reports
    int attempts = 0;         // decodes of its text: one, plus one per temperature fallback
    int tokens = 0;           // decoder steps, all attempts together
    // Of its attempts, those that ran to the decoder's step limit, which whisper.cpp takes for a
    // repetition loop: their length is the limit's, not the audio's.
    int looped = 0;
    int segments = 0;         // segments it added
    double text_from_s = 0.0, text_to_s = 0.0;   // their span; both 0 without one
    double encode_ms = 0.0;   // its encoder pass, until the first decoder step
    double wall_ms = 0.0;     // without held_ms
    double held_ms = 0.0;     // waited its turn (DecodeParams::should_hold), before its pass and in its text
    // The tokens of its segments, as they will be read at the end (special ones too): what the
    // decode heard where, known while it goes on.
    struct Heard {
        std::string text;
        double start_s = 0.0, end_s = 0.0;
    };
    std::vector<Heard> heard;
};

// The decode settings that vary; everything else stays at whisper.cpp's greedy defaults.
struct DecodeParams {
    int n_threads = 1;
    std::string language = "en";
    bool token_timestamps = true;
    bool suppress_blank = true;
    bool suppress_nst = true;
    float temperature = 0.0f;
    float temperature_inc = 0.2f;
    float entropy_thold = 2.4f;
    float logprob_thold = -1.0f;
    float no_speech_thold = 0.6f;
    bool no_context = true;
    float max_initial_ts = 1.0f;
    std::optional<std::string> initial_prompt;
    bool tdrz_enable = false;
    // The encoder's context in frames of 20 ms (whisper.cpp's audio_ctx); 0: its whole 30 s
    // window. An encoder pass costs about its context, whatever audio it holds.
    int audio_ctx = 0;
    // Asked before the decode and then every 50 ms on the calling thread; whisper.cpp reads the
    // answer before each window's encoder pass, after it and after each decoder step. True ends
    // the decode early with an error (the program is ending and must not wait out a long decode).
    std::function<bool()> should_abort;
    // Told the share of the samples decoded so far, in percent, before each 30 s window, on the
    // calling thread.
    std::function<void(int percent)> on_progress;
    // Told each window once it is decoded, on the calling thread.
    std::function<void(const DecodeWindow&)> on_window;
    // Asked before each encoder pass and each decoder step, on the decode's own thread (so it
    // reads atomics only): while it answers true the decode waits there, its processors left to
    // other work; a stop still ends it. Meanwhile `on_progress` is told the same share again
    // every second, so a watcher of the caller sees it alive. The time waited is no window's.
    std::function<bool()> should_hold;
};

// Times in whisper.cpp units of 10 ms.
struct TokenData {
    float p = 0.0f;
    float plog = 0.0f;
    float pt = 0.0f;
    float ptsum = 0.0f;
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
};

class DecodeContext {
public:
    virtual ~DecodeContext() = default;
    // The error carries the recogniser's own description.
    virtual Status full(std::span<const float> samples, const DecodeParams& params) = 0;
    virtual int n_segments() = 0;
    // Raw bytes, not necessarily valid UTF-8; nullopt when the text cannot be read.
    virtual std::optional<std::string_view> segment_text(int segment) = 0;
    virtual std::int64_t segment_t0(int segment) = 0;
    virtual std::int64_t segment_t1(int segment) = 0;
    virtual bool segment_speaker_turn_next(int segment) = 0;
    virtual int n_tokens(int segment) = 0;
    virtual std::optional<std::string_view> token_text(int segment, int token) = 0;
    virtual TokenData token_data(int segment, int token) = 0;
    // A second context on the same loaded model with a decoding state of its own, for a second
    // thread: the model is read-only, a state is not. Recognisers that cannot share say so.
    virtual Result<std::unique_ptr<DecodeContext>> new_state() {
        return fail("this recogniser cannot decode on a second state");
    }
    // Frees the decoding state and makes a fresh one on the same model, as a newly loaded
    // context's (its random sequence starts over), without two states at any time. Recognisers
    // that cannot say so.
    virtual Status renew_state() { return fail("this recogniser cannot renew its state"); }
};

struct ContextOptions {
    bool use_gpu = true;
    int gpu_device = 0;   // among the GPUs whisper.cpp counts (GpuDevice::whisper_index)
};

// Loads a ggml whisper model file, or shares the weights of that file already loaded with the
// same options, and pre-allocates one decoding state. Errors: "Failed to load whisper model:
// ..." and "Failed to create whisper state: ...".
Result<std::unique_ptr<DecodeContext>> load_whisper_context(const std::string& model_path,
                                                           const ContextOptions& options);

// The size of the model files whose weights are loaded now into this process's own memory
// (a model on a GPU is not counted), each file once however many contexts share it.
std::uint64_t loaded_cpu_model_bytes();

// The program's exit: from now on a decode of a whisper context starts nothing, and one inside
// an encoder pass returns "aborted" at once, leaving the pass to run on until the process ends
// (whisper.cpp cannot end a pass, and one takes tens of seconds with a large model). After a
// pass was left, the process must end without unloading anything: exit_leaving_decode_passes.
// Irreversible.
void close_decode_passes();
bool decode_passes_closed();
// The passes left running since the close.
std::size_t abandoned_decode_passes();
// Ends the process at once (`_exit`) with the passes left running, after giving their threads
// back the priority they need to end with it.
[[noreturn]] void exit_leaving_decode_passes(int code);
// Test seam: runs on a decode's own thread before each of its encoder passes, as a long encoder
// pass would take its time there. Empty: none.
void set_encoder_pass_hook(std::function<void()> hook);

// Sends whisper.cpp and ggml log output to qv::log (idempotent).
void route_whisper_logs();

}  // namespace qv::transcription
