#include "repass/decode_estimate.h"

#include <algorithm>
#include <cmath>

namespace qv::repass {

namespace {
// The audio one window takes at most; whisper.cpp moves on by less when a window's text ends
// before the window does.
constexpr double kWindowSecs = 30.0;
constexpr double kLastWindowSecs = 0.1;
}  // namespace

std::optional<double> remaining_decode_seconds(const DecodeWork& work) {
    if (work.windows == 0) return std::nullopt;
    const double per_window = work.windows_s / static_cast<double>(work.windows);
    double windows_left = static_cast<double>(work.slices_left);
    if (!work.whole_done) {
        const double advance = work.whole_windows > 0 && work.whole_decoded_s > 0.0
                                   ? work.whole_decoded_s / static_cast<double>(work.whole_windows)
                                   : kWindowSecs;
        // whisper.cpp ends a decode with under 0.1 s of audio left.
        const double left_s = work.audio_s - work.whole_decoded_s;
        if (left_s >= kLastWindowSecs) windows_left += std::max(1.0, std::round(left_s / advance));
    }
    return per_window * windows_left;
}

}  // namespace qv::repass
