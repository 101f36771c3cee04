// What is left of the final re-pass's decodes, in time: the decode of the whole recording goes
// window by window (30 s of audio at most each), the slices decoded after it (the last seconds,
// long audible gaps) take a window each, and every window costs about the same on one machine,
// whatever it holds: the encoder pass is fixed, and the text of a window that reads badly is
// decoded again at each temperature step. So the time a window took here so far, times the
// windows still to decode, is the time left. Pure.
#pragma once

#include <cstddef>
#include <optional>

namespace qv::repass {

struct DecodeWork {
    double audio_s = 0.0;              // the recording
    double whole_decoded_s = 0.0;      // where the whole decode's next window begins
    std::size_t whole_windows = 0;     // its windows done
    bool whole_done = false;
    std::size_t slices_left = 0;       // slices still to decode
    std::size_t windows = 0;           // windows done, every decode of the re-pass
    double windows_s = 0.0;            // their time
};

// Seconds still needed at the cost per window measured so far; none before a window is done.
std::optional<double> remaining_decode_seconds(const DecodeWork& work);

}  // namespace qv::repass
