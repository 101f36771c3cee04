// What is left of the final re-pass's decodes, in time. The decode of the whole recording goes
// window by window (30 s of audio at most each), and its windows cost about the same on one
// machine: an encoder pass of the whole window, then the text, decoded again at each temperature
// step while it reads badly. The pieces decoded after it (the last seconds, long audible gaps,
// and the microphone's stretches no live row holds, a recording of its own) are shorter than a
// window and decoded in one each, their encoder context fitted to their audio and a second more.
// A piece is costed as the whole decode's windows went: its encoder pass by its context, its text
// by its audio where the windows read well at once and as a whole window's where they were
// decoded again (those attempts run to their length whatever the audio). Once pieces are done,
// that cost is scaled by what theirs was against it. Slices whose audio the whole decode holds
// text for are not decoded; until it is done, only a share of them is expected to be. Pure.
#pragma once

#include <cstddef>
#include <optional>

namespace qv::repass {

struct DecodeWork {
    double audio_s = 0.0;              // the recording
    double whole_decoded_s = 0.0;      // where the whole decode's next window begins
    std::size_t whole_windows = 0;     // its windows done
    double whole_s = 0.0;              // their time
    double whole_encode_s = 0.0;       // of it, their encoder passes
    std::size_t whole_sampled = 0;     // of them, those whose text was decoded again
    bool whole_done = false;
    std::size_t slices_left = 0;       // slices still to decode
    double slices_left_audio_s = 0.0;  // their audio
    double slices_share = 1.0;         // of them, the share expected to be decoded
    std::size_t microphone_left = 0;   // microphone windows still to decode
    double microphone_left_audio_s = 0.0;
    std::size_t slices = 0;            // pieces decoded, the microphone's with them
    double slices_audio_s = 0.0;       // their audio
    double slices_s = 0.0;             // their time
};

// Seconds still needed at the costs measured so far; none before a window is done.
std::optional<double> remaining_decode_seconds(const DecodeWork& work);

}  // namespace qv::repass
