#include "repass/decode_estimate.h"

#include <algorithm>
#include <cmath>

namespace qv::repass {

namespace {
// The audio one window takes at most; whisper.cpp moves on by less when a window's text ends
// before the window does.
constexpr double kWindowSecs = 30.0;
// whisper.cpp ends a decode with under 0.1 s of audio left.
constexpr double kLastWindowSecs = 0.1;
// A piece's encoder context holds a second more than its audio (fitted_audio_ctx).
constexpr double kFitMarginSecs = 1.0;
}  // namespace

std::optional<double> remaining_decode_seconds(const DecodeWork& work) {
    if (work.whole_windows == 0 && work.slices == 0) return std::nullopt;
    const double pieces =
        static_cast<double>(work.slices_left) * work.slices_share + static_cast<double>(work.microphone_left);
    const double pieces_audio_s = work.slices_left_audio_s * work.slices_share + work.microphone_left_audio_s;
    if (work.whole_windows == 0) return pieces * work.slices_s / static_cast<double>(work.slices);

    double left = 0.0;
    const auto windows = static_cast<double>(work.whole_windows);
    const double advance = work.whole_decoded_s > 0.0 ? work.whole_decoded_s / windows : kWindowSecs;
    const double left_s = work.audio_s - work.whole_decoded_s;
    if (!work.whole_done && left_s >= kLastWindowSecs)
        left += std::max(1.0, std::round(left_s / advance)) * work.whole_s / windows;

    const double encode = work.whole_encode_s / windows;
    const double text = std::max(work.whole_s - work.whole_encode_s, 0.0) / windows;
    const double sampled = static_cast<double>(work.whole_sampled) / windows;
    const auto cost = [&](double n, double audio_s) {
        return (audio_s + n * kFitMarginSecs) * encode / kWindowSecs + n * sampled * text +
               (1.0 - sampled) * text * audio_s / advance;
    };
    double pieces_s = cost(pieces, pieces_audio_s);
    if (work.slices > 0)
        if (const double done = cost(static_cast<double>(work.slices), work.slices_audio_s); done > 0.0)
            pieces_s *= work.slices_s / done;
    return left + pieces_s;
}

}  // namespace qv::repass
