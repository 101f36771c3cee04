/*
 * Collects speech hops into one growing utterance and decides when and where to cut it. accumulate
 * sends each hop to speech_step or silent_step: two silent steps in a row close the utterance,
 * while speech is cut at a change point, at a pause once the soft cap is reached, or by force at
 * the hard cap. Cuts at a boundary go through split_head, which emits the front and leaves the
 * tail as the start of the next utterance. All paths share audio_ and start_, which must move
 * together because sample offsets are computed from start_.
 */
#include "diarization/streaming/utterance_accumulator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "audio/sample_math.h"
#include "core/log.h"
#include "core/number.h"
#include "diarization/diar_debug.h"

namespace qv::diarization {

namespace {

// The lane's 16 kHz capture rate; the frame sizes below are counted in it.
constexpr double kAccumRate = 16000.0;
constexpr std::size_t kAccumFrame = 160;          // 10 ms
constexpr std::size_t kAccumMinPauseSpan = 320;   // two frames: less is no pause search at all
constexpr std::size_t kAccumMinQuietFrames = 5;   // 50 ms
// Quiet is relative to the window's loudest frame, so it holds at any level: higher takes soft
// syllables for a pause and cuts inside words, lower misses pauses over background noise.
constexpr double kAccumQuietShare = 0.3;

double accum_seconds(std::size_t samples) { return static_cast<double>(samples) / kAccumRate; }

// Samples from `start` to `at`, truncated; 0 for a time before the start.
std::size_t accum_offset(double at, double start) {
    const double n = (at - start) * kAccumRate;
    // The test precedes the cast because converting a negative double to an unsigned integer is
    // undefined. A time 2.25 s after the start gives sample 36,000.
    return n > 0.0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

namespace utterance_accumulator {

// Looks for the latest stretch of quiet in the last kLookbackS seconds and returns its middle as a
// time. The first sample of audio must lie at start.
std::optional<double> find_pause(std::span<const float> audio, double start, double t) {
    const double window_start = std::max(t - UtteranceAccumulator::kLookbackS, start);
    const std::size_t len = audio.size();
    if (len == 0 || t <= window_start) return std::nullopt;
    const std::size_t a = accum_offset(window_start, start);
    const std::size_t b = accum_offset(std::max(t, window_start), start);
    // Both ends are clamped to the buffer, which can hold less audio than the time from start to t
    // suggests.
    const std::size_t lo = std::min(len, a), hi = std::min(len, b);
    if (a >= hi || hi - lo < kAccumMinPauseSpan) return std::nullopt;

    // A remainder shorter than one frame at the end is ignored.
    const std::size_t frames = (hi - lo) / kAccumFrame;
    std::vector<double> energy(frames);
    double max_energy = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        energy[f] = audio::rms(audio.subspan(lo + f * kAccumFrame, kAccumFrame));
        max_energy = std::max(max_energy, energy[f]);
    }
    // Without a positive peak there is nothing to measure quiet against; every frame of a fully
    // silent window would pass the relative test.
    if (!(max_energy > 0.0)) return std::nullopt;

    std::optional<std::pair<std::size_t, std::size_t>> run;   // [first, end) quiet frames
    std::optional<std::size_t> run_start;
    // The extra pass at f == frames counts as not quiet and so ends a run that reaches the end of
    // the window.
    for (std::size_t f = 0; f <= frames; ++f) {
        const bool quiet = f < frames && energy[f] <= kAccumQuietShare * max_energy;
        if (quiet) {
            if (!run_start) run_start = f;
            continue;
        }
        // Each long enough run replaces the one before, so the latest pause wins. Four quiet
        // frames (40 ms) are dropped, five are kept.
        if (run_start && f - *run_start >= kAccumMinQuietFrames) run = {{*run_start, f}};
        run_start.reset();
    }
    if (!run) return std::nullopt;
    const auto [s, e] = *run;
    // With start 10.0, lo 32,000 and quiet frames 20 to 29 (s = 20, e = 30), the middle is 32,000
    // + 3,200 + 800 = 36,000 samples, or 12.25 s.
    const double pause =
        start + static_cast<double>(lo + kAccumFrame * s + (kAccumFrame / 2) * (e - s)) / kAccumRate;
    // A pause this close to the start would leave a head shorter than kLookbackS.
    if (pause < start + UtteranceAccumulator::kLookbackS) return std::nullopt;
    return pause;
}

}  // namespace utterance_accumulator

std::optional<ClosedUtterance> UtteranceAccumulator::accumulate(bool speech, double t, double hop_start,
                                                                std::span<const float> hop,
                                                                std::span<const double> change_times) {
    return speech ? speech_step(t, hop_start, hop, change_times) : silent_step();
}

std::optional<ClosedUtterance> UtteranceAccumulator::speech_step(double t, double hop_start, std::span<const float> hop,
                                                                 std::span<const double> change_times) {
    // Speech resets the count, so a single silent step inside an utterance is bridged. That hop's
    // audio is not stored.
    silent_steps_ = 0;
    speech_end_ = t;
    if (!open_) {
        start_ = hop_start;
        open_ = true;
    }
    audio_.insert(audio_.end(), hop.begin(), hop.end());

    const std::size_t len = audio_.size();
    const double wall = t - start_;
    // Buffered audio and elapsed time are tested separately because bridged silent hops add time
    // but no samples.
    const bool hard = len >= kHardCapSamples || wall >= kHardCapWallS;
    const bool soft = len >= kSoftCapSamples || wall >= kSoftCapWallS || hard;
    if (!soft) {
        // Reset below the soft cap so that the next hold logs on its first step.
        hold_count_ = 0;
        return change_point_split(t, change_times);
    }
    SoftSplit why = SoftSplit::none;
    if (auto split = soft_split(t, change_times, why)) return split;
    // Forces a cut only when no boundary was found at all; a boundary that was found but could not
    // be used falls through to hold.
    if (hard && why == SoftSplit::none) return hard_cap_split(t);
    return hold(t, change_times);
}

std::optional<ClosedUtterance> UtteranceAccumulator::silent_step() {
    // Saturates so that a long silence cannot wrap the count back below 2.
    saturating_increment(silent_steps_);
    // With speech up to 10.0, the silent step at 10.5 keeps the utterance open and the one at 11.0
    // closes it with its end at 10.0.
    if (silent_steps_ < 2 || !open_) return std::nullopt;
    open_ = false;
    const std::size_t len = audio_.size();
    // The utterance ends with its last speech hop: the silent hops that closed it hold no speech
    // (and none of its audio), and a speaker's time that runs on into them is false alarm.
    const double end = speech_end_;
    // The minimum applies only here. A short tail left by an earlier split is therefore discarded
    // if silence follows.
    if (len >= kMinSamples) {
        diar_debug::emit("accumulator.close",
                         {{"reason", "silence"}, {"start", start_}, {"end", end}, {"duration_s", end - start_}});
        ClosedUtterance u{std::move(audio_), start_, end};
        // A moved-from vector has an unspecified content, so it is cleared before the next
        // utterance appends to it.
        audio_.clear();
        return u;
    }
    if (len > 0) {
        qv::log("[diarize] Utterance too short ({:.1f}s < 2s) — skipping", accum_seconds(len));
        diar_debug::emit("accumulator.too_short_skipped",
                         {{"start", start_}, {"end", end}, {"duration_s", accum_seconds(len)}});
        audio_.clear();
    }
    return std::nullopt;
}

std::optional<ClosedUtterance> UtteranceAccumulator::soft_split(double t, std::span<const double> change_times,
                                                                SoftSplit& why) {
    const double window_start = std::max(t - kLookbackS, start_);
    const auto pause = utterance_accumulator::find_pause(audio_, start_, t);
    std::optional<double> change;
    // Keeps the latest change point that lies within the lookback window and at least kLookbackS
    // after the start.
    for (double c : change_times) {
        if (c > start_ && c > window_start && c <= t && c >= start_ + kLookbackS && (!change || c > *change))
            change = c;
    }
    if (!pause && !change) {
        why = SoftSplit::none;
        return std::nullopt;
    }
    const std::string_view gate = pause && change ? "tier3_pause+tier4_cp" : pause ? "tier3_pause" : "tier4_cp";
    // With both kinds of boundary the later one wins, which leaves the shorter tail.
    const double split = pause && change ? std::max(*pause, *change) : pause ? *pause : *change;
    const std::string_view primary = audio_.size() >= kSoftCapSamples ? "buffer" : "wall";

    const std::size_t n = std::min(audio_.size(), accum_offset(split, start_));
    // A cut at sample 0 would emit an empty utterance. Reporting hold rather than none also keeps
    // the hard cap from firing in this step.
    if (n == 0) {
        why = SoftSplit::hold;
        return std::nullopt;
    }
    // Saved because split_head moves start_ to the split; after that call audio_ holds only the
    // tail.
    const double s0 = start_;
    ClosedUtterance u = split_head(n, split);
    const double tail_s = accum_seconds(audio_.size());
    qv::log("[diarize] Soft-split at {:.2f}s ({:.1f}s emitted, {:.1f}s tail buffered) — primary={} gate={}", split,
            split - s0, tail_s, primary, gate);
    diar_debug::emit("accumulator.close", {{"reason", "soft_split"},
                                           {"primary", primary},
                                           {"gate", gate},
                                           {"start", s0},
                                           {"end", split},
                                           {"duration_s", split - s0},
                                           {"tail_s", tail_s}});
    return u;
}

ClosedUtterance UtteranceAccumulator::hard_cap_split(double t) {
    const std::size_t len = audio_.size();
    const std::string_view trigger = len >= kHardCapSamples ? "hard_cap_buffer" : "hard_cap_wall";
    qv::log("[diarize] HARD CAP force-split ({:.1f}s buffer, {:.1f}s wall) — no semantic boundary in last {:.1f}s "
            "(trigger: {})",
            accum_seconds(len), t - start_, kLookbackS, trigger);
    diar_debug::emit("accumulator.close", {{"reason", trigger},
                                           {"start", start_},
                                           {"end", t},
                                           {"duration_s", t - start_},
                                           {"semantic_gate", "miss"}});
    const std::size_t keep = std::min(len, kHardCapTailSamples);
    // Copies the whole buffer instead of moving it, since its last samples are also kept as the
    // start of the next utterance. The two utterances thus overlap by that tail: if 8,000 samples
    // were kept at t = 60.0, the next would start at 59.5.
    ClosedUtterance u{audio_, start_, t};
    audio_.erase(audio_.begin(), audio_.end() - static_cast<std::ptrdiff_t>(keep));
    start_ = t - accum_seconds(keep);
    return u;
}

std::optional<ClosedUtterance> UtteranceAccumulator::hold(double t, std::span<const double> change_times) {
    // Logs the first held step and then every tenth, about every 5 s with half-second hops.
    if (hold_count_ % 10 == 0)
        qv::log("[diarize] Eligible to split ({:.1f}s buffer, {:.1f}s wall) but no semantic boundary in last {:.1f}s "
                "— holding (cap {:.1f}s buffer / {:.1f}s wall)",
                accum_seconds(audio_.size()), t - start_, kLookbackS, accum_seconds(kHardCapSamples), kHardCapWallS);
    saturating_increment(hold_count_);
    // This search has no minimum distance from the start, so it can still use a change point that
    // soft_split rejected as too early.
    return change_point_split(t, change_times);
}

std::optional<ClosedUtterance> UtteranceAccumulator::change_point_split(double t,
                                                                        std::span<const double> change_times) {
    std::optional<double> change;
    for (double c : change_times) {
        // Takes the earliest change point, unlike soft_split, so the emitted head contains none of
        // the changes offered in this step.
        if (c > start_ && c <= t && (!change || c < *change)) change = c;
    }
    if (!change) return std::nullopt;
    const std::size_t n = std::min(audio_.size(), accum_offset(*change, start_));
    // A change less than one sample after the start truncates to 0 and would cut off nothing.
    if (n == 0) return std::nullopt;
    const double s0 = start_;
    ClosedUtterance u = split_head(n, *change);
    const double tail_s = accum_seconds(audio_.size());
    qv::log("[accum] change-split at {:.2f}s (emitted {:.1f}s, buffered tail {:.1f}s)", *change, *change - s0, tail_s);
    diar_debug::emit("accumulator.close", {{"reason", "change_point"},
                                           {"start", s0},
                                           {"end", *change},
                                           {"duration_s", *change - s0},
                                           {"tail_s", tail_s}});
    return u;
}

// Requires n to be at most the buffer size, which both callers ensure with min. open_ stays true,
// so the next speech hop is appended to the tail.
ClosedUtterance UtteranceAccumulator::split_head(std::size_t n, double new_start) {
    ClosedUtterance u{std::vector<float>(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n)), start_,
                      new_start};
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n));
    start_ = new_start;
    return u;
}

}  // namespace qv::diarization
