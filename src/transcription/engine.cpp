/*
 * Turns 16 kHz samples into timed segments by driving a DecodeContext and filtering what it
 * returns. A call fixes its switches and thread count, runs one full decode, then reads the
 * segments back, drops noise and loops, and attaches word tokens with their times. The caller's
 * offset is added to window, segment and token times, so results lie on the caller's timeline.
 * Call and segment counters live in the engine and run on from one call to the next. One engine
 * serves one decode at a time; a second thread takes its own from share_model.
 */
#include "transcription/engine.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "core/cpu.h"
#include "core/gpu_devices.h"
#include "core/llm_priority.h"
#include "core/switches.h"
#include "core/log.h"
#include "core/number.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::transcription {
namespace {

constexpr double kEngineTicksPerSecond = 100.0;   // whisper.cpp times are in 10 ms units
// The rate whisper takes its audio at.
constexpr double kEngineSampleRate = 16000.0;
// Pieces are cut only at pauses longer than this, and only in segments at least kEngineMinCutSpan long.
constexpr double kEngineCutGap = 0.5;
// Just above kEngineCutGap: a shorter segment cannot hold such a pause with a word on each side.
constexpr double kEngineMinCutSpan = 0.6;
// Longest run of one repeated word that still counts as speech ("no no no").
constexpr std::size_t kEngineMaxRepeat = 3;
// whisper's encoder: a 30 s window of 1500 frames, one per 320 samples.
constexpr int kEngineWindowFrames = 1500;
constexpr std::size_t kEngineSamplesPerFrame = 320;
// A fitted context ends a second after the audio: the silence that follows the last word is
// what the model sees at the end of the speech in the windows it was trained on.
constexpr int kEngineFitMarginFrames = 50;

// Kept in lower case because they are sought in lower-cased text. The alphanumeric test alone
// would let "[BLANK_AUDIO]" through.
constexpr std::array<std::string_view, 5> kEngineNoiseTags = {"[music]", "(music)", "[silence]",
                                                              "[blank_audio]", "\u266A"};

// Expects trimmed text. Anything that opens with a bracket counts as special, as do markers such
// as "<|en|>"; a lone "<" does not.
bool engine_is_special_token(std::string_view trimmed) {
    return trimmed.empty() || trimmed.front() == '[' || (trimmed.size() > 1 && trimmed.starts_with("<|"));
}

}  // namespace

// Leaves two processors to other work where there are enough: 8 gives 6, 3 and 2 give 2, and 1
// stays 1. An unknown count of 0 is taken as 4 and gives 2.
int whisper_thread_count(unsigned available) {
    int w = available == 0 ? 4 : static_cast<int>(available);
    return std::min(w, std::max(w - 2, 2));
}

// The fallback may itself return 0 when the count is unknown; the thread rules here accept that
// and assume 4.
unsigned available_parallelism() {
    return qv::available_parallelism().value_or(std::thread::hardware_concurrency());
}

// Uses all processors only under AllUnlessRecording and while nothing is recording; otherwise two
// are held back where possible.
int decode_thread_count(DecodeThreads rule, unsigned available, bool recording) {
    if (rule == DecodeThreads::AllUnlessRecording && !recording) return available == 0 ? 4 : static_cast<int>(available);
    return whisper_thread_count(available);
}

// Unset, invalid UTF-8 and unknown words all mean off: " TRUE " and "1" switch on, "yes" does not.
bool parse_decode_switch(std::optional<std::string_view> v) {
    if (!v || !is_valid_utf8(*v)) return false;
    auto t = trim_unicode(*v);
    return t == "1" || iequals_ascii(t, "true");
}

// An unknown or unreadable value falls back to Current, so a misspelt variant does not stop a
// decode.
SegVariant parse_seg_variant(std::optional<std::string_view> v) {
    if (!v || !is_valid_utf8(*v)) return SegVariant::Current;
    const std::string variant = to_lower_ascii(trim_unicode(*v));
    if (variant == "a_tight") return SegVariant::ATight;
    if (variant == "c_token_split") return SegVariant::CTokenSplit;
    return SegVariant::Current;
}

DecodeParams decode_params_for(const DecodeSwitches& switches, std::optional<std::string_view> prompt,
                               int n_threads) {
    DecodeParams p;
    p.n_threads = n_threads;
    // The lower logprob_thold accepts less certain text before a temperature fallback is tried,
    // and suppress_nst=false lets non-speech tokens through. The temperature step equals the
    // default.
    if (switches.diar_mode) {
        p.logprob_thold = -1.3f;
        p.no_speech_thold = 0.45f;
        p.temperature_inc = 0.2f;
        p.suppress_nst = false;
    }
    // Limits the first timestamp of a window to 0.5 s instead of 1.0 s; no_context is already true
    // by default.
    if (switches.variant == SegVariant::ATight) {
        p.no_context = true;
        p.max_initial_ts = 0.5f;
    }
    if (prompt && !prompt->empty()) p.initial_prompt = std::string(*prompt);
    p.tdrz_enable = switches.tdrz;
    return p;
}

// Rounds the audio up to whole frames and adds the margin: 10 s is 500 frames and gives 550. From
// 29 s on (1450 + 50 = 1500) the result is 0, which asks whisper.cpp for its whole window.
int fitted_audio_ctx(std::size_t n_samples) {
    const std::size_t frames = (n_samples + kEngineSamplesPerFrame - 1) / kEngineSamplesPerFrame + kEngineFitMarginFrames;
    return frames >= static_cast<std::size_t>(kEngineWindowFrames) ? 0 : static_cast<int>(frames);
}

// Expects trimmed text and judges the segment as a whole: one noise tag anywhere drops it together
// with the words around it.
bool keep_segment_text(std::string_view trimmed_text) {
    if (trimmed_text.empty()) return false;
    std::string lower = to_lower_utf8(trimmed_text);
    if (!has_alphanumeric(lower)) return false;
    for (auto tag : kEngineNoiseTags)
        if (lower.find(tag) != std::string::npos) return false;

    // The recogniser sometimes loops on one word; such output is not what was said.
    std::vector<std::string> words;
    // Punctuation is stripped before comparing, so "No, no. NO!" counts as one word three times.
    for (auto piece : split_unicode_whitespace(lower)) {
        std::string w = keep_alphanumeric(piece);
        if (!w.empty()) words.push_back(std::move(w));
    }
    // A single word cannot show a loop and is kept. From two words on, a text made of one repeated
    // word is dropped, even "no no". Among other words a run of three passes: "no no no stop"
    // stays, while a fourth "no" drops it.
    if (words.size() < 2) return true;
    std::size_t run = 1, longest = 1;
    bool all_first = true;
    for (std::size_t i = 1; i < words.size(); ++i) {
        run = words[i] == words[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
        all_first = all_first && words[i] == words[0];
    }
    return longest <= kEngineMaxRepeat && !all_first;
}

// Cuts a segment wherever the pause between two neighbouring words exceeds kEngineCutGap, and
// passes it on unchanged when there is no such pause. The counter must be the one that numbered
// the segments, or new pieces would repeat numbers already given.
std::vector<Segment> split_at_token_gaps(std::vector<Segment> segments, std::uint32_t& segment_counter) {
    std::vector<Segment> out;
    out.reserve(segments.size());
    for (auto& seg : segments) {
        // These point into seg.tokens, so seg may be moved away only on the paths that no longer
        // use them.
        std::vector<const TokenTiming*> content;
        // Blank tokens are left out, since their times would hide or shorten a pause between
        // words.
        for (const auto& t : seg.tokens)
            if (!trim_unicode(t.text).empty()) content.push_back(&t);
        if (content.size() < 2 || seg.end_time_seconds - seg.start_time_seconds < kEngineMinCutSpan) {
            out.push_back(std::move(seg));
            continue;
        }
        // Holds the index of the first word of each piece. Words at 0.0-0.4, 0.5-0.9 and 1.6-2.0 s
        // have gaps of 0.1 and 0.7 s, so this becomes {0, 2}.
        std::vector<std::size_t> run_starts{0};
        for (std::size_t k = 1; k < content.size(); ++k)
            if (content[k]->start - content[k - 1]->end > kEngineCutGap) run_starts.push_back(k);
        if (run_starts.size() == 1) {
            out.push_back(std::move(seg));
            continue;
        }
        // The end marker closes the last run, so that the loop can read each piece as the range
        // from one start to the next.
        run_starts.push_back(content.size());
        for (std::size_t r = 0; r + 1 < run_starts.size(); ++r) {
            std::size_t first = run_starts[r], last = run_starts[r + 1] - 1;
            Segment piece;
            piece.speaker = seg.speaker;
            piece.speaker_index = seg.speaker_index;
            piece.audio_source = seg.audio_source;
            piece.confidence = seg.confidence;
            piece.is_final = seg.is_final;
            piece.tdrz_speaker_turn_next = seg.tdrz_speaker_turn_next;
            piece.speaker_identity_status = seg.speaker_identity_status;
            // Neighbouring pieces meet in the middle of the pause: a word ending at 0.9 and the
            // next starting at 1.6 put the border at 1.25 s. The outer edges stay those of the
            // segment, so the pieces cover its whole span.
            piece.start_time_seconds =
                r == 0 ? seg.start_time_seconds : (content[first - 1]->end + content[first]->start) / 2.0;
            piece.end_time_seconds = last + 1 == content.size()
                                         ? seg.end_time_seconds
                                         : (content[last]->end + content[last + 1]->start) / 2.0;
            std::string text;
            for (std::size_t k = first; k <= last; ++k) {
                text += content[k]->text;
                piece.tokens.push_back(*content[k]);
            }
            piece.text = std::string(trim_unicode(text));
            if (piece.text.empty()) continue;
            // Computed from the piece's own text, so it must follow the assignment of the text.
            populate_segment_text_features(piece);
            // Numbers stay unique but may not rise along the output: if segments 1 and 2 come in
            // and the first is cut in two, the result is 1, 3, 2.
            piece.sequence_number = r == 0 ? seg.sequence_number : ++segment_counter;
            out.push_back(std::move(piece));
        }
    }
    return out;
}

// Settles GPU or CPU before the model is loaded, because the context takes that choice only as a
// load option.
Result<TranscriptionEngine> TranscriptionEngine::load(const std::string& model_path) {
    ContextOptions options{.use_gpu = switches<TranscriptionSwitches>().whisper_use_gpu};
    std::optional<GpuDevice> device;
    if (options.use_gpu) {
        const auto devices = gpu_devices();
        device = choose_gpu_device(devices);
    }
    // A wish for the GPU without a usable device becomes a CPU decode, not an error. The other
    // branch also covers a GPU switched off by the settings.
    if (options.use_gpu && !device) {
        options.use_gpu = false;
        log("[whisper] context use_gpu=false (no GPU device: ggml's Vulkan back end found none; decoding on the CPU)");
    } else {
        log("[whisper] context use_gpu={} (tier decision; override via QEL_WHISPER_USE_GPU for measurement only)",
            options.use_gpu);
    }
    if (device) {
        // The index must be whisper.cpp's own count of GPUs, which is what gpu_device expects.
        options.gpu_device = device->whisper_index;
        log("[whisper] decoding on GPU device {}", describe_gpu_device(*device));
    }
    log("Loading whisper model from: {}", model_path);
    auto ctx = load_whisper_context(model_path, options);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    log("Whisper model loaded successfully (state pre-allocated)");
    return TranscriptionEngine(std::move(*ctx));
}

TranscriptionEngine::TranscriptionEngine(std::unique_ptr<DecodeContext> context) : context_(std::move(context)) {}

// The new engine takes over only the decoding state; callbacks, thread rule and counters start at
// their defaults, so the caller has to set them again.
Result<TranscriptionEngine> TranscriptionEngine::share_model() {
    auto state = context_->new_state();
    if (!state) return std::unexpected(std::move(state.error()));
    return TranscriptionEngine(std::move(*state));
}
// Tries to renew in place first, which avoids holding two states at once. The fallback makes a
// second state before the old context is released, so it needs memory for both for a moment; if
// that fails too, context_ is not replaced.
Status TranscriptionEngine::renew_state() {
    if (context_->renew_state()) return {};
    auto state = context_->new_state();
    if (!state) return std::unexpected(std::move(state.error()));
    context_ = std::move(*state);
    return {};
}

TranscriptionEngine::TranscriptionEngine(TranscriptionEngine&&) noexcept = default;
TranscriptionEngine& TranscriptionEngine::operator=(TranscriptionEngine&&) noexcept = default;
TranscriptionEngine::~TranscriptionEngine() = default;

// Expects 16 kHz samples; offset is the time of the first sample in seconds. Callbacks use this
// engine while the decode runs, so it must not be moved or destroyed before the call returns.
Result<std::vector<Segment>> TranscriptionEngine::transcribe_with_prompt(std::span<const float> samples,
                                                                         std::optional<std::string_view> prompt,
                                                                         double offset) {
    if (samples.empty()) return std::vector<Segment>{};
    // whisper.cpp asks the abort test after each window's encoder pass and each decoder step,
    // never inside one: a stop asked before the decode is honoured here, one asked during it
    // after the pass in flight.
    if (should_abort_ && should_abort_()) return fail("Transcription failed: aborted", ErrorKind::Cancelled);
    // Read once, so that the decode settings and the split at the end follow the same variant.
    const DecodeSwitches decode = switches<TranscriptionSwitches>().decode;
    // The thread count is fixed here: a recording that starts during the decode takes effect from
    // the next call.
    DecodeParams params = decode_params_for(
        decode, prompt,
        decode_thread_count(threads_, available_parallelism(),
                            llm_priority::RECORDING_ACTIVE.load(std::memory_order_acquire)));
    params.should_abort = should_abort_;
    params.should_hold = should_hold_;
    if (fit_encoder_) params.audio_ctx = fitted_audio_ctx(samples.size());
    if (on_progress_) {
        const double total_s = static_cast<double>(samples.size()) / kEngineSampleRate;
        // Turns percent into seconds of audio: 50 percent of 60 s is reported as 30 of 60. Unlike
        // the window times, these do not include the offset.
        params.on_progress = [this, total_s](int percent) { on_progress_(total_s * percent / 100.0, total_s); };
    }

    ++calls_;
    last_sampled_ = false;
    // Only every tenth call is measured, because reading the memory size starts a process.
    bool report = calls_ % 10 == 0;
    std::optional<std::uint64_t> rss_before = report ? read_rss_mb() : std::nullopt;

    // The trace of where a decode's time goes: its windows, their temperature fallbacks.
    DecodeWindow totals;
    // Takes the window by value, as its times and words are rewritten before it is logged and
    // passed on.
    params.on_window = [&](DecodeWindow w) {
        w.from_s += offset;
        // A window without segments has 0 for both ends of its text, meaning no span; adding the
        // offset would make it look like a real time.
        if (w.segments > 0) {
            w.text_from_s += offset;
            w.text_to_s += offset;
        }
        // Its words, as the segments will keep them.
        std::erase_if(w.heard, [](const DecodeWindow::Heard& t) {
            const auto trimmed = trim_unicode(t.text);
            return engine_is_special_token(trimmed) || !has_alphanumeric(trimmed);
        });
        for (auto& t : w.heard) {
            t.text = sanitize_utf8(t.text);
            t.start_s += offset;
            t.end_s += offset;
        }
        // In the totals, index serves as the count of windows.
        ++totals.index;
        totals.attempts += w.attempts;
        // A second attempt means a temperature fallback, and a temperature above 0 samples at
        // random. The flag thus tells whether this decode drew on the state's random sequence.
        if (w.attempts > 1 || params.temperature > 0.0f) last_sampled_ = true;
        totals.tokens += w.tokens;
        QV_DEBUG("[whisper] call #{} window {}: from {:.1f}s, text {:.2f}-{:.2f}s in {} segments, attempts={} "
                 "tokens={} looped={} encode={:.0f}ms wall={:.0f}ms",
                 calls_, w.index, w.from_s, w.text_from_s, w.text_to_s, w.segments, w.attempts, w.tokens, w.looped,
                 w.encode_ms, w.wall_ms);
        if (on_window_) on_window_(w);
    };

    auto started = std::chrono::steady_clock::now();
    // Windows already reported to on_window_ are not taken back when the decode fails; the caller
    // gets the error and no segments.
    if (auto st = context_->full(samples, params); !st)
        return failf("Transcription failed: {}", st.error().message());
    QV_DEBUG("[whisper] call #{} decoded {:.1f}s from {:.1f}s: windows={} attempts={} tokens={} threads={} "
             "audio_ctx={} wall={:.0f}ms",
             calls_, static_cast<double>(samples.size()) / kEngineSampleRate, offset, totals.index, totals.attempts,
             totals.tokens, params.n_threads, params.audio_ctx,
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());

    if (report) {
        float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
        double audio_s = static_cast<double>(samples.size()) / kEngineSampleRate;
        auto rss_after = read_rss_mb();
        if (rss_before && rss_after)
            log("[whisper] call #{} took {:.0f}ms, {:.1f}s audio, RSS {}\u2192{} MB (\u0394{:+} MB)", calls_, ms,
                audio_s, *rss_before, *rss_after,
                static_cast<std::int64_t>(*rss_after) - static_cast<std::int64_t>(*rss_before));
        else
            log("[whisper] call #{} took {:.0f}ms, {:.1f}s audio", calls_, ms, audio_s);
    }

    std::vector<Segment> out;
    int n = context_->n_segments();
    for (int i = 0; i < n; ++i) {
        auto raw = context_->segment_text(i);
        // One unreadable segment fails the whole call, so the caller does not receive a transcript
        // with a silent hole in it.
        if (!raw) return failf("Failed to get segment text: segment {} has no text", i);
        if (!is_valid_utf8(*raw)) return failf("Failed to get segment text: segment {} is not valid UTF-8", i);
        // Ticks count from the first sample: 250 ticks with an offset of 30 s give 32.5 s.
        double t0 = offset + static_cast<double>(context_->segment_t0(i)) / kEngineTicksPerSecond;
        double t1 = offset + static_cast<double>(context_->segment_t1(i)) / kEngineTicksPerSecond;
        std::string_view text = trim_unicode(*raw);
        // Skipped before a number is given, so dropped segments leave no holes in the sequence.
        if (!keep_segment_text(text)) continue;

        Segment seg;
        int nt = context_->n_tokens(i);
        for (int j = 0; j < nt; ++j) {
            auto tt = context_->token_text(i, j);
            if (!tt) continue;
            if (engine_is_special_token(trim_unicode(*tt))) continue;
            TokenData d = context_->token_data(i, j);
            TokenTiming tok;
            // A token can end inside a multi-byte character, so its bytes are repaired here,
            // whereas the text of a whole segment must already be valid.
            tok.text = sanitize_utf8(*tt);
            tok.start = offset + static_cast<double>(d.t0) / kEngineTicksPerSecond;
            tok.end = offset + static_cast<double>(d.t1) / kEngineTicksPerSecond;
            tok.prob = d.p;
            tok.logprob = d.plog;
            tok.ts_prob = d.pt;
            tok.ts_prob_sum = d.ptsum;
            tok.is_non_speech = is_filler_word(tok.text);
            seg.tokens.push_back(std::move(tok));
        }
        // Counts on across calls, so numbers do not repeat within one engine.
        seg.sequence_number = ++segments_;
        seg.speaker = "Speaker";
        seg.speaker_index = 0;
        seg.text = std::string(text);
        seg.start_time_seconds = t0;
        seg.end_time_seconds = t1;
        if (!seg.tokens.empty()) {
            const auto& last = seg.tokens.back();
            // Only lengthens the segment: with an end at 4.0 s and a last word at 3.8-4.2 s it
            // becomes 4.2. A token without a positive length is not trusted for this.
            if (last.end > last.start && last.end > seg.end_time_seconds) seg.end_time_seconds = last.end;
        }
        // A fixed value, not a measurement; the recogniser's own probabilities are in the tokens.
        seg.confidence = 0.9;
        seg.is_final = true;
        seg.tdrz_speaker_turn_next = context_->segment_speaker_turn_next(i);
        populate_segment_text_features(seg);
        out.push_back(std::move(seg));
    }
    // Runs last because it needs the final end times, and shares segments_ so that added pieces
    // take the next free numbers.
    if (decode.variant == SegVariant::CTokenSplit) return split_at_token_gaps(std::move(out), segments_);
    return out;
}

// Asks ps for this process's resident size in KiB and returns MiB, so 204800 gives 200. A failed
// start, a timeout or unreadable output gives nullopt, which only costs the memory part of the log
// line.
std::optional<std::uint64_t> TranscriptionEngine::read_rss_mb() {
    SpawnOptions opt;
    opt.argv = {"ps", "-o", "rss=", "-p", std::to_string(::getpid())};
    opt.stderr_mode = Stdio::Null;
    auto run = run_process(std::move(opt), {}, std::chrono::seconds(5));
    if (!run || run->timed_out || !is_valid_utf8(run->out)) return std::nullopt;
    auto kib = parse_unsigned<std::uint64_t>(trim_unicode(run->out));
    if (!kib) return std::nullopt;
    return *kib / 1024;
}

}  // namespace qv::transcription
