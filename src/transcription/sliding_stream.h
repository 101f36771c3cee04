// The default live decoder of one audio lane. It keeps the last few seconds of the lane, re-decodes
// that window whenever enough new audio lies past what it has emitted, and emits only the tokens
// that the previous decode also placed at about the same time and that it has not emitted
// before, as one Segment per decode. A short prompt of what it emitted carries the text on.
//
//   SlidingWhisperStream stream(16000, 6.0, 2.0);
//   stream.push_samples(chunk);
//   if (stream.is_due()) rows = stream.tick(engine);   // at stop: stream.flush(engine)
//
// Thread rule: a stream belongs to its lane's loop; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcription/segment.h"

namespace qv::transcription {

class TranscriptionEngine;

// One decode of a window: samples, prompt, timeline offset of the first sample. The engine's
// transcribe_with_prompt in production; benchmarks replay recorded decodes through it.
using WindowDecoder =
    std::function<Result<std::vector<Segment>>(std::span<const float>, std::string_view, double)>;

class SlidingWhisperStream {
public:
    static constexpr std::size_t kRingCapacity = 256;
    static constexpr std::size_t kPromptChars = 220;
    static constexpr std::size_t kGateBlock = 3200;

    SlidingWhisperStream(std::uint64_t sample_rate, double window_s, double overlap_s);

    // Keeps at most the window; audio pushed out before a decode covered it is never decoded here.
    void push_samples(std::span<const float> samples);
    // The lane heard nothing until `t` (a muted microphone): silence up to there, at most a
    // window of it, so the audio pushed next is timed at `t`. Nothing when `t` is not past the end.
    void advance_to(double t);
    // At least the overlap of audio lies past the emitted horizon.
    bool is_due() const;

    // The loop's side of the due test: a decode can add nothing when the audio since the last
    // decode holds no block that reaches the gate and that decode left no word waiting for its
    // confirmation. Then only the gate runs (a window gone silent moves the horizon, as a tick
    // would) and this returns true; otherwise false and the caller ticks.
    bool skip_quiet_tick();
    // At most one new segment. A decoder error is returned unchanged and changes nothing.
    Result<std::vector<Segment>> tick(TranscriptionEngine& engine);
    Result<std::vector<Segment>> tick(const WindowDecoder& decode);
    // The last decode at the end of a session: everything past the horizon, no agreement needed.
    Result<std::vector<Segment>> flush(TranscriptionEngine& engine);
    Result<std::vector<Segment>> flush(const WindowDecoder& decode);
    void update_prompt_tail(std::span<const Segment> segments);

    double buffer_start_s() const { return buffer_start_s_; }
    double buffer_end_s() const;
    double emitted_until_s() const { return emitted_until_s_; }
    std::size_t buffered_samples() const { return buffer_.size() - head_; }
    std::span<const float> window() const { return std::span(buffer_).subspan(head_); }
    const std::string& prompt_tail() const { return prompt_tail_; }
    std::size_t recent_token_count() const { return recent_tokens_.size(); }
    std::uint64_t window_samples() const { return window_samples_; }
    std::uint64_t overlap_samples() const { return overlap_samples_; }

private:
    struct RecentToken {
        std::string norm;
        double start = 0.0;
    };

    // False (and the horizon moved to the buffer's end) when no block reaches the RMS gate.
    bool passes_speech_gate();
    bool in_ring(std::string_view norm, double start) const;
    bool loud_since(double from_s) const;
    void remember(const TokenTiming& token);

    // The window is buffer_[head_..]; samples before head_ have slid out and are dropped in one
    // move once the reserved room runs out, not on every push.
    std::vector<float> buffer_;
    std::size_t head_ = 0;
    std::vector<TokenTiming> prev_tokens_;
    std::deque<RecentToken> recent_tokens_;
    std::string prompt_tail_;
    double buffer_start_s_ = 0.0;
    double emitted_until_s_ = 0.0;
    // The buffer's end at the last decode, and whether that decode saw words that a later one
    // may still confirm.
    double decoded_end_s_ = 0.0;
    bool words_waiting_ = false;
    std::uint64_t window_samples_;
    std::uint64_t overlap_samples_;
    std::uint64_t sample_rate_;
    float rms_gate_ = 0.02f;
};

// Word edges stripped of ASCII punctuation and whitespace, then lower-cased.
std::string norm_word(std::string_view word);
bool mic_or_sliding_segment_has_speech_evidence(const Segment& segment);
// Back-to-back repeats of a word sequence ("we can we can we can go" -> "we can go").
std::string collapse_loops_in_text(std::string_view text);
// A repeat that follows within a few words ("I think we should I mean I think we should go").
std::string collapse_near_repeats_in_text(std::string_view text);

}  // namespace qv::transcription
