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
}  // namespace

std::optional<double> remaining_decode_seconds(const DecodeWork& work) {
    if (work.whole_windows == 0 && work.slices == 0) return std::nullopt;
    double left = 0.0;
    const double pieces = static_cast<double>(work.slices_left + work.microphone_left);
    const double pieces_audio_s = work.slices_left_audio_s + work.microphone_left_audio_s;
    if (work.whole_windows > 0) {
        const auto windows = static_cast<double>(work.whole_windows);
        const double advance = work.whole_decoded_s > 0.0 ? work.whole_decoded_s / windows : kWindowSecs;
        const double left_s = work.audio_s - work.whole_decoded_s;
        if (!work.whole_done && left_s >= kLastWindowSecs)
            left += std::max(1.0, std::round(left_s / advance)) * work.whole_s / windows;
        if (work.slices == 0) {
            const double decoding_per_s = std::max(work.whole_s - work.whole_encode_s, 0.0) / (windows * advance);
            left += pieces * work.whole_encode_s / windows + decoding_per_s * pieces_audio_s;
        }
    }
    if (work.slices > 0)
        left += pieces * work.slices_s / static_cast<double>(work.slices);
    return left;
}

}  // namespace qv::repass
