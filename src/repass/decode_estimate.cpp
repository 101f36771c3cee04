#include "repass/decode_estimate.h"

#include <algorithm>
#include <cmath>

namespace qv::repass {

namespace {
// The audio one window takes at most, and the encoder context of the whole decode's windows
// (whisper.cpp moves on by less when a window's text ends before the window does).
constexpr double kWindowSecs = 30.0;
// whisper.cpp ends a decode with under 0.1 s of audio left.
constexpr double kLastWindowSecs = 0.1;
// A piece's encoder context holds a second more than its audio (fitted_audio_ctx).
constexpr double kFitMarginSecs = 1.0;

double per(double cost, double amount) { return amount > 0.0 ? std::max(cost, 0.0) / amount : 0.0; }
}  // namespace

std::optional<double> remaining_decode_seconds(const DecodeWork& work) {
    if (work.whole_windows == 0 && work.slices == 0) return std::nullopt;
    const auto windows = static_cast<double>(work.whole_windows);
    // A piece's costs per second: its encoder's by context, its text's by audio. Pieces done tell
    // both; before them, the whole decode's encoder passes and the text of its windows that ended
    // by themselves (none: nothing measured says how long a piece's text runs, only that it ends
    // with its audio).
    double encode_rate = 0.0, text_rate = 0.0;
    if (work.slices > 0) {
        const double context_s = work.slices_audio_s + static_cast<double>(work.slices) * kFitMarginSecs;
        encode_rate = per(work.slices_encode_s, context_s);
        text_rate = per(work.slices_s - work.slices_encode_s, work.slices_audio_s);
    } else {
        encode_rate = per(work.whole_encode_s, windows * kWindowSecs);
        text_rate = per(work.whole_ended_text_s, work.whole_ended_audio_s);
    }

    double left = 0.0;
    const double left_s = work.audio_s - work.whole_decoded_s;
    if (work.whole_windows > 0 && !work.whole_done && left_s >= kLastWindowSecs) {
        // Windows like those done, but the last: its audio ends inside it, so its text is a piece's.
        const double advance = work.whole_decoded_s > 0.0 ? work.whole_decoded_s / windows : kWindowSecs;
        const double n = std::max(1.0, std::round(left_s / advance));
        const double encode = work.whole_encode_s / windows;
        const double text = std::max(work.whole_s - work.whole_encode_s, 0.0) / windows;
        const double last_s = std::max(left_s - (n - 1.0) * advance, 0.0);
        left += n * encode + (n - 1.0) * text + std::min(text, text_rate * last_s);
    }

    const double pieces = work.slices_left + static_cast<double>(work.microphone_left);
    const double pieces_audio_s = work.slices_left_audio_s + work.microphone_left_audio_s;
    return left + (pieces_audio_s + pieces * kFitMarginSecs) * encode_rate + pieces_audio_s * text_rate;
}

double slice_decode_chance(double secs, double heard_s, std::size_t uncovered) {
    if (!(heard_s > 0.0)) return 1.0;
    return 1.0 - std::exp(-static_cast<double>(uncovered) / heard_s * std::max(secs, 0.0));
}

}  // namespace qv::repass
