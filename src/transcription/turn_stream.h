// The confidence-anchored live decoder of one lane, the alternative to the sliding window. It
// keeps up to 20 s of audio that is not committed yet, its owner re-decodes that whole span every
// few seconds, and text is committed only up to a point where an utterance ended (the utterance
// tracker picks it). A commit drops the audio behind the committed point except a 1.5 s margin,
// so the next decode starts with a little committed context; tokens starting before the
// committed time are never committed again.
//
// Lag is how far the lane trails its clock in audio it has not dealt with yet: audio counts as
// caught up once it is committed, judged silent by the lane's gate, or covered by a decode that
// finished (whatever words that decode left waiting for their commit). A pause is not lag.
//
// Lifecycle: push_samples -> (decode_due -> skip_silent_audio (nothing to hear) or mark_decoded ->
// decode -> mark_heard -> commit_up_to | discard_decoded_head_window; fast_forward)* ->
// flush_remaining (last commit).
// Thread rule: owned by its lane's loop; not shared between threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "transcription/segment.h"

namespace qv::transcription {

struct Committed {
    std::vector<TokenTiming> tokens;
    double horizon = 0.0;
    std::uint64_t pending_ms = 0;
};

// QUORVANE_CATCHUP (read by the start-up): catch-up is on unless the value is exactly "0".
bool turn_stream_catch_up(std::optional<std::string_view> value);

class TurnStream {
public:
    // Audio kept behind a commit, so the next decode has some committed context.
    static constexpr double kCommitMarginS = 1.5;
    // Lag at which the loop shortens its decode interval.
    static constexpr double kCatchUpLagS = 12.0;

    static TurnStream default_live(std::uint64_t sample_rate, const Clock& clock = SystemClock::instance(),
                                   bool catch_up = true);

    void push_samples(std::span<const float> samples);
    // Commits tokens[0..=index] that start at or after the committed time.
    std::optional<Committed> commit_up_to(std::span<const TokenTiming> tokens, std::size_t index, double commit_time);
    // The stop-time commit: every token at or after the committed time; empties the buffer.
    std::optional<Committed> flush_remaining(std::span<const TokenTiming> tokens);
    // Drops buffered audio before `until` (a full buffer that decoded to nothing).
    void discard_decoded_head_window(double until);
    // The audio since the last decode held no speech and is not decoded: the decode point moves
    // to the end of the stream. With `keep_buffer` (decoded words still wait for their commit)
    // the buffer keeps it all, silence included; without, the buffer empties and the next audio
    // starts it afresh. Either way the buffer stays one stretch ending at the stream's end, so a
    // later decode times every token at its audio's own seconds.
    void skip_silent_audio(bool keep_buffer);
    // The hard catch-up of a lane too far behind: keeps only the newest `keep_s` seconds of
    // the buffer, decodes on from there and moves the committed time up to the new start.
    // The skipped audio is not lost: the session keeps all of it on disk. False when the
    // buffer is no longer than `keep_s`.
    bool fast_forward(double keep_s);
    // The lane heard nothing until `t` (a muted microphone): its stream goes on from there.
    // Audio still waiting in the buffer is kept with silence up to `t` when both fit in the
    // buffer's capacity, so its words still commit at their own times; otherwise it is left
    // (it is on disk for the decode after the meeting). The seconds of audio left; nothing
    // happens when `t` is not past the stream's end.
    double advance_to(double t);

    // The loop's side: lag, the decode interval it implies, and whether a decode is due now.
    // Lag runs against the wall clock with catch-up on, else against the stream's end.
    double lag_s() const;
    // Audio pushed but not yet dealt with, in audio time: what the hard catch-up measures.
    double undecoded_s() const;
    // The end of what is dealt with: committed, judged silent or covered by a finished decode.
    double caught_up_s() const { return std::max(committed_until_s_, heard_until_s_); }
    double current_decode_interval_s() const;
    bool decode_due() const;
    // After a decode of the whole buffer ending at `span_end_s`.
    void mark_decoded(double span_end_s);
    // After that decode finished: its audio is dealt with, words or none.
    void mark_heard(double span_end_s);
    void observe_wall_clock(double wall_clock_s);

    std::span<const float> buffer() const { return buffer_; }
    bool buffer_full() const { return buffer_.size() >= capacity_samples_; }
    double buffer_start_s() const { return buffer_start_s_; }
    double buffer_end_s() const;
    double stream_end_s() const { return stream_end_s_; }
    double decoded_until_s() const { return decoded_until_s_; }
    double committed_until_s() const { return committed_until_s_; }
    // A resumed session starts after the rows it already has.
    void set_committed_until_s(double t) { committed_until_s_ = t; }
    double wall_clock_s() const { return wall_clock_s_; }
    bool catch_up() const { return catch_up_; }
    void set_catch_up(bool on) { catch_up_ = on; }
    std::uint64_t commit_count() const { return commit_count_; }
    std::uint64_t capacity_samples() const { return capacity_samples_; }
    bool has_pending_since() const { return pending_since_.has_value(); }

private:
    TurnStream(std::uint64_t sample_rate, const Clock& clock);
    std::uint64_t pending_ms_now() const;
    void clear_buffer_to_stream_end();
    void drop_front(std::size_t count);

    const Clock* clock_;
    std::vector<float> buffer_;
    std::optional<std::chrono::steady_clock::time_point> pending_since_;
    double buffer_start_s_ = 0.0;
    double stream_end_s_ = 0.0;
    double decoded_until_s_ = 0.0;
    double decode_interval_s_ = 3.0;
    double min_decode_interval_s_ = 0.3;
    std::uint64_t capacity_samples_;
    std::uint64_t sample_rate_;
    std::uint64_t commit_count_ = 0;
    double committed_until_s_ = 0.0;
    double heard_until_s_ = 0.0;
    double wall_clock_s_ = 0.0;
    bool catch_up_ = true;
};

}  // namespace qv::transcription
