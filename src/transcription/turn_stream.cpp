#include "transcription/turn_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transcription/token_timeline.h"

namespace qv::transcription {
namespace {

// Every decode re-reads the whole uncommitted span and a full buffer forces one: longer makes each
// decode dearer (past 30 s, two whisper windows); shorter forces decodes mid-utterance.
constexpr double kTurnCapacityS = 20.0;

// Samples covering `seconds`, truncated, never negative, at most `limit`.
std::size_t turn_sample_count(double seconds, std::uint64_t rate, std::size_t limit) {
    double n = seconds * static_cast<double>(rate);
    if (!(n > 0.0)) return 0;
    if (n >= static_cast<double>(limit)) return limit;
    return static_cast<std::size_t>(n);
}

}  // namespace

bool turn_stream_catch_up(std::optional<std::string_view> value) { return !(value && *value == "0"); }

TurnStream::TurnStream(std::uint64_t sample_rate, const Clock& clock)
    : clock_(&clock),
      capacity_samples_(static_cast<std::uint64_t>(kTurnCapacityS * static_cast<double>(sample_rate))),
      sample_rate_(sample_rate) {
    buffer_.reserve(capacity_samples_);
}

TurnStream TurnStream::default_live(std::uint64_t sample_rate, const Clock& clock, bool catch_up) {
    TurnStream s(sample_rate, clock);
    s.catch_up_ = catch_up;
    return s;
}

double TurnStream::buffer_end_s() const {
    return buffer_start_s_ + static_cast<double>(buffer_.size()) / static_cast<double>(sample_rate_);
}

void TurnStream::push_samples(std::span<const float> samples) {
    if (buffer_.empty()) {
        buffer_start_s_ = stream_end_s_;
        if (!pending_since_) pending_since_ = clock_->steady_now();
    }
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    stream_end_s_ += static_cast<double>(samples.size()) / static_cast<double>(sample_rate_);
}

std::uint64_t TurnStream::pending_ms_now() const {
    if (!pending_since_) return 0;
    auto d = clock_->steady_now() - *pending_since_;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void TurnStream::drop_front(std::size_t count) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    buffer_start_s_ += static_cast<double>(count) / static_cast<double>(sample_rate_);
}

void TurnStream::clear_buffer_to_stream_end() {
    buffer_.clear();
    buffer_start_s_ = stream_end_s_;
    pending_since_.reset();
    // An empty buffer holds nothing to decode: everything pushed so far is dealt with.
    heard_until_s_ = stream_end_s_;
}

std::optional<Committed> TurnStream::commit_up_to(std::span<const TokenTiming> tokens, std::size_t index,
                                                  double commit_time) {
    if (index >= tokens.size()) return std::nullopt;
    Committed c;
    for (std::size_t i = 0; i <= index; ++i)
        if (tokens[i].start >= committed_until_s_) c.tokens.push_back(tokens[i]);
    if (c.tokens.empty()) return std::nullopt;

    const auto& last = c.tokens.back();
    c.horizon = std::isfinite(commit_time) && commit_time > last.start ? commit_time : token_end_or_start(last);

    std::size_t drop =
        turn_sample_count(c.horizon - kCommitMarginS - buffer_start_s_, sample_rate_, buffer_.size());
    if (drop < buffer_.size()) {
        drop_front(drop);
    } else {
        drop_front(buffer_.size());
        pending_since_.reset();
    }
    ++commit_count_;
    if (std::isfinite(c.horizon) && c.horizon > committed_until_s_) committed_until_s_ = c.horizon;
    c.pending_ms = pending_ms_now();
    return c;
}

std::optional<Committed> TurnStream::flush_remaining(std::span<const TokenTiming> tokens) {
    Committed c;
    for (const auto& t : tokens)
        if (t.start >= committed_until_s_) c.tokens.push_back(t);
    if (c.tokens.empty()) {
        clear_buffer_to_stream_end();
        return std::nullopt;
    }
    c.pending_ms = pending_ms_now();
    c.horizon = token_end_or_start(c.tokens.back());
    clear_buffer_to_stream_end();
    ++commit_count_;
    if (std::isfinite(c.horizon) && c.horizon > committed_until_s_) committed_until_s_ = c.horizon;
    return c;
}

void TurnStream::discard_decoded_head_window(double until) {
    if (!std::isfinite(until)) return;
    const double end = buffer_end_s();
    const double clamped = std::clamp(until, buffer_start_s_, std::max(buffer_start_s_, end));
    // At or past the end means the whole buffer, whatever the rounding of the sample count.
    std::size_t drop = clamped >= end ? buffer_.size()
                                      : turn_sample_count(clamped - buffer_start_s_, sample_rate_, buffer_.size());
    if (drop < buffer_.size()) {
        drop_front(drop);
        decoded_until_s_ = std::max(decoded_until_s_, buffer_start_s_);
        return;
    }
    drop_front(drop);
    decoded_until_s_ = stream_end_s_;
    heard_until_s_ = stream_end_s_;
    pending_since_.reset();
}

void TurnStream::skip_silent_audio(bool keep_buffer) {
    if (!keep_buffer) clear_buffer_to_stream_end();
    decoded_until_s_ = stream_end_s_;
    heard_until_s_ = stream_end_s_;
}

bool TurnStream::fast_forward(double keep_s) {
    const double target = std::max(buffer_end_s() - keep_s, buffer_start_s_);
    if (!(target - buffer_start_s_ > std::numeric_limits<double>::epsilon())) return false;
    drop_front(turn_sample_count(target - buffer_start_s_, sample_rate_, buffer_.size()));
    if (buffer_.empty()) {
        decoded_until_s_ = stream_end_s_;
        heard_until_s_ = stream_end_s_;
        pending_since_.reset();
    } else {
        decoded_until_s_ = buffer_start_s_;
    }
    if (std::isfinite(buffer_start_s_) && buffer_start_s_ > committed_until_s_) committed_until_s_ = buffer_start_s_;
    return true;
}

double TurnStream::advance_to(double t) {
    if (!std::isfinite(t) || !(t > stream_end_s_)) return 0.0;
    const auto silence = static_cast<std::size_t>(std::llround((t - stream_end_s_) * static_cast<double>(sample_rate_)));
    if (!buffer_.empty() && buffer_.size() + silence <= capacity_samples_) {
        buffer_.insert(buffer_.end(), silence, 0.0f);
        stream_end_s_ += static_cast<double>(silence) / static_cast<double>(sample_rate_);
        return 0.0;
    }
    const double left = buffer_end_s() - std::max(caught_up_s(), buffer_start_s_);
    stream_end_s_ = t;
    clear_buffer_to_stream_end();
    decoded_until_s_ = stream_end_s_;
    return std::max(left, 0.0);
}

double TurnStream::lag_s() const {
    double clock = catch_up_ ? wall_clock_s_ : stream_end_s_;
    return std::max(0.0, clock - caught_up_s());
}

double TurnStream::undecoded_s() const { return std::max(0.0, stream_end_s_ - caught_up_s()); }

double TurnStream::current_decode_interval_s() const {
    if (lag_s() < kCatchUpLagS) return decode_interval_s_;
    return std::max(0.5 * decode_interval_s_, std::max(min_decode_interval_s_, 0.5));
}

bool TurnStream::decode_due() const {
    return buffer_full() || stream_end_s_ - decoded_until_s_ >= current_decode_interval_s();
}

void TurnStream::mark_decoded(double span_end_s) { decoded_until_s_ = std::min(span_end_s, stream_end_s_); }

void TurnStream::mark_heard(double span_end_s) {
    if (std::isfinite(span_end_s)) heard_until_s_ = std::max(heard_until_s_, std::min(span_end_s, stream_end_s_));
}

void TurnStream::observe_wall_clock(double wall_clock_s) { wall_clock_s_ = std::max(wall_clock_s_, wall_clock_s); }

}  // namespace qv::transcription
