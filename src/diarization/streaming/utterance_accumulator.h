// Collects the speech hops of the system lane into utterances and decides where each one ends,
// so speakers are assigned per utterance rather than per 0.5 s hop. An utterance closes after
// two non-speech steps, or at a change point the detector reported in this step; once it grows
// long (the soft cap: 15 s of audio or 20 s of wall time) it is split at a pause or change point
// in its last 2 s, and at the hard cap (30 s of audio or 40 s of wall time) with no boundary it
// is cut anyway, its last 2 s starting the next one.
//
//   closed --speech step [accumulate]--> open
//   open --second non-speech step [accumulate]--> closed (handed over from 2 s of audio up,
//        ending where its last speech hop ends)
//   open --change point, soft split, hard cap [accumulate]--> open (the head handed over)
//
//   UtteranceAccumulator acc;
//   if (auto u = acc.accumulate(speech, t, t - 0.5, hop, change_times)) emit(u->samples, u->start, u->end);
//
// Times are session seconds; a step's hop spans [t - 0.5, t]. Only speech hops are collected, so
// the audio can be shorter than the wall span; sample offsets are still taken from times, as
// (time - start) x 16,000. What is still collected when the owner goes away is lost.
//
// Owner: the diarizer's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::diarization {

struct ClosedUtterance {
    std::vector<float> samples;
    double start = 0.0;
    double end = 0.0;
};

class UtteranceAccumulator {
public:
    static constexpr std::size_t kSoftCapSamples = 240000;   // 15 s of audio
    static constexpr double kSoftCapWallS = 20.0;
    static constexpr std::size_t kHardCapSamples = 480000;   // 30 s of audio
    static constexpr double kHardCapWallS = 40.0;
    static constexpr double kLookbackS = 2.0;
    static constexpr std::size_t kMinSamples = 32000;        // shorter utterances are dropped at a silence
    static constexpr std::size_t kHardCapTailSamples = 32000;

    // One diarizer step; an utterance when this step closes or splits one.
    std::optional<ClosedUtterance> accumulate(bool speech, double t, double hop_start, std::span<const float> hop,
                                              std::span<const double> change_times);

    std::size_t buffered_samples() const { return audio_.size(); }
    bool is_open() const { return open_; }
    double start() const { return start_; }
    std::uint32_t hold_count() const { return hold_count_; }

private:
    enum class SoftSplit { none, hold };

    std::optional<ClosedUtterance> speech_step(double t, double hop_start, std::span<const float> hop,
                                               std::span<const double> change_times);
    std::optional<ClosedUtterance> silent_step();
    // The split, or why there is none.
    std::optional<ClosedUtterance> soft_split(double t, std::span<const double> change_times, SoftSplit& why);
    ClosedUtterance hard_cap_split(double t);
    std::optional<ClosedUtterance> hold(double t, std::span<const double> change_times);
    std::optional<ClosedUtterance> change_point_split(double t, std::span<const double> change_times);
    // Hands over the first n samples, keeping the rest open from `new_start`.
    ClosedUtterance split_head(std::size_t n, double new_start);

    std::vector<float> audio_;
    double start_ = 0.0;
    double speech_end_ = 0.0;   // end of the last speech hop collected
    bool open_ = false;
    std::uint32_t silent_steps_ = 0;
    std::uint32_t hold_count_ = 0;
};

namespace utterance_accumulator {

// The middle of the last run of at least 5 quiet 10 ms frames (at most 0.3 of the loudest frame's
// RMS) among the samples of the last 2 s before t; none when there is none or it lies less than
// 2 s after `start`. `audio` holds the utterance from `start` on.
std::optional<double> find_pause(std::span<const float> audio, double start, double t);

}  // namespace utterance_accumulator

}  // namespace qv::diarization
