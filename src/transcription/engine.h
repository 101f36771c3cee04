// The whisper transcription engine: 16 kHz mono float samples in, Segments out, with per-token
// timings and probabilities. It owns the decode settings, drops the recogniser's noise and
// loop output, and can re-cut segments at long pauses between tokens.
//
//   auto engine = TranscriptionEngine::load(path);          // loads the model once
//   auto segs = engine->transcribe_with_prompt(pcm, std::nullopt, 12.5);   // times include 12.5
//
// Thread rule: one engine is used by one thread at a time; separate engines decode in parallel,
// also two that share one model (share_model).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcription/decode_context.h"
#include "transcription/segment.h"

namespace qv::transcription {

// Decoder threads for `available` logical processors (0 when unknown, counted as 4): leave two
// for capture and the rest of the program, but never go below two unless only one exists.
int whisper_thread_count(unsigned available);
// Logical processors this process may run on (its affinity mask); 0 when unknown.
unsigned available_parallelism();

// Whose processors a decode takes: the live lanes leave two to capture and the rest of the
// program; a decode after the meeting takes them all, unless a recording has started since.
enum class DecodeThreads { LeaveTwo, AllUnlessRecording };
int decode_thread_count(DecodeThreads rule, unsigned available, bool recording);

enum class SegVariant { Current, ATight, CTokenSplit };

// The decoding switches: QUORVANE_WHISPER_DIAR_MODE and QUORVANE_TDRZ (on only for "1" or
// "true", trimmed, any case; not UTF-8 is off) and QUORVANE_WHISPER_SEG_VARIANT ("a_tight" or
// "c_token_split", trimmed, any case; else the current one), read by the start-up.
struct DecodeSwitches {
    bool diar_mode = false;
    SegVariant variant = SegVariant::Current;
    bool tdrz = false;
};

// A decode switch's text: on only for "1" or "true"; unset or not UTF-8 is off.
bool parse_decode_switch(std::optional<std::string_view> value);
// The segmentation variant's text; unset, not UTF-8 or unknown is the current one.
SegVariant parse_seg_variant(std::optional<std::string_view> value);

// The transcription library's environment switches (see core/switches.h), read through
// switches<TranscriptionSwitches>() when a model loads and at each decode.
struct TranscriptionSwitches {
    // QEL_WHISPER_USE_GPU: off only for exactly "false", "FALSE" or "0".
    bool whisper_use_gpu = true;
    DecodeSwitches decode;
};

DecodeParams decode_params_for(const DecodeSwitches& switches, std::optional<std::string_view> prompt,
                               int n_threads);

// The encoder context (whisper.cpp's audio_ctx, frames of 20 ms) that holds `n_samples` of
// 16 kHz audio and the second of silence after it; 0 (whisper's whole window) when that is 30 s
// or more.
int fitted_audio_ctx(std::size_t n_samples);

// Whether a decoded segment text (already trimmed) is real speech: no noise tag, some letter or
// digit, and no word repeated into a loop.
bool keep_segment_text(std::string_view trimmed_text);

// Splits segments where one token starts more than 0.5 s after the previous one ends. New pieces
// after the first take numbers from `segment_counter`.
std::vector<Segment> split_at_token_gaps(std::vector<Segment> segments, std::uint32_t& segment_counter);

class TranscriptionEngine {
public:
    // Errors: "Failed to load whisper model: ...", "Failed to create whisper state: ...".
    static Result<TranscriptionEngine> load(const std::string& model_path);
    explicit TranscriptionEngine(std::unique_ptr<DecodeContext> context);

    TranscriptionEngine(TranscriptionEngine&&) noexcept;
    TranscriptionEngine& operator=(TranscriptionEngine&&) noexcept;
    ~TranscriptionEngine();

    // A second engine on this engine's loaded model with a decoding state of its own: another
    // thread decodes with it while this one decodes, without a second copy of the model. It
    // starts with no abort test and its own counters. Errors: "Failed to create whisper state: ...".
    Result<TranscriptionEngine> share_model();
    // This engine's decoding state made anew on the same model, as a freshly loaded engine's;
    // the old one is freed first where the recogniser can (else just after the new one is
    // made). The abort test, progress and counters stay. Errors: "Failed to create whisper
    // state: ...".
    Status renew_state();

    // One full decode; `offset` is the session-timeline position of the first sample. Errors:
    // "Transcription failed: ..." and "Failed to get segment text: ...".
    Result<std::vector<Segment>> transcribe_with_prompt(std::span<const float> samples,
                                                        std::optional<std::string_view> prompt, double offset);

    // Resident memory of this process in MiB, from `ps`; nullopt when it cannot be read.
    static std::optional<std::uint64_t> read_rss_mb();

    std::uint64_t call_count() const { return calls_; }
    // The running sequence number: the last one handed to a decoded segment. A resumed session
    // sets it to its highest stored row, so new rows number on from there; negative counts as 0.
    std::uint32_t segment_count() const { return segments_; }
    void set_sequence_number(std::int32_t last) { segments_ = last > 0 ? static_cast<std::uint32_t>(last) : 0; }
    // Asked before and during every later decode; true refuses or ends it with "Transcription
    // failed: …". The session loop points it at its stop request, so quitting waits for no
    // decode but the one in flight.
    void set_abort(std::function<bool()> should_abort) { should_abort_ = std::move(should_abort); }
    // Told, during every later decode, how far it has come: the seconds of its samples decoded
    // so far and all of them, before each 30 s window. A whole recording's decode takes minutes
    // on a CPU; this is how its caller shows that it works on.
    void set_progress(std::function<void(double done_s, double total_s)> on_progress) {
        on_progress_ = std::move(on_progress);
    }
    // Told each window of every later decode once it is decoded, its times on the session's
    // timeline: what a window costs on this machine, as it goes.
    void set_window_observer(std::function<void(const DecodeWindow&)> on_window) { on_window_ = std::move(on_window); }
    // The processors of every later decode; LeaveTwo unless set.
    void set_decode_threads(DecodeThreads rule) { threads_ = rule; }
    // Whether every later decode of audio shorter than whisper's 30 s window encodes only that
    // audio (fitted_audio_ctx): its encoder pass then costs about its length instead of a whole
    // window's. Off unless set: the live lanes keep whisper's own window.
    void set_encoder_fits_audio(bool fit) { fit_encoder_ = fit; }
    // Asked before each encoder pass and decoder step of every later decode, on the decode's own
    // thread (atomics only): while true the decode waits there; a stop still ends it. Empty:
    // never.
    void set_hold(std::function<bool()> should_hold) { should_hold_ = std::move(should_hold); }
    // Whether the last decode drew on the state's random sequence: a window whose text read
    // badly at temperature 0 is decoded again by sampling. Without a draw, the same samples
    // decode to the same result on any state of the same model.
    bool last_decode_sampled() const { return last_sampled_; }

private:
    std::unique_ptr<DecodeContext> context_;
    std::uint64_t calls_ = 0;
    std::uint32_t segments_ = 0;
    std::function<bool()> should_abort_;
    std::function<void(double, double)> on_progress_;
    std::function<void(const DecodeWindow&)> on_window_;
    std::function<bool()> should_hold_;
    DecodeThreads threads_ = DecodeThreads::LeaveTwo;
    bool fit_encoder_ = false;
    bool last_sampled_ = false;
};

}  // namespace qv::transcription
