// What is left of the final re-pass's decodes, in time. The decode of the whole recording goes
// window by window (30 s of audio at most each): an encoder pass of the whole window, then the
// text, decoded again at each temperature step while it reads badly. The pieces decoded after it
// (the last seconds, long audible gaps, and the microphone's stretches no live row holds, a
// recording of its own) are shorter than a window and decoded in one each, their encoder context
// fitted to their audio and a second more; so is the whole decode's last window, whose audio ends
// inside it.
//
// A piece is costed as it will be decoded: its encoder pass by its context, at what the encoder
// passes so far took per second of context; its text by its audio, at what the text so far took
// per second of audio. The text of a decode whose audio ends inside its window ends there, so
// once pieces are done their own text tells; before, the whole decode's windows tell, but only
// those whose text ended by itself: an attempt that runs to the decoder's step limit (a
// repetition loop) is as long as the limit whatever its audio, and says nothing of a piece's.
// Slices whose audio the whole decode holds text for are not decoded; until it is done, each is
// counted by its chance to be (slice_decode_chance). Pure.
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
    // Of its windows done, those whose text ended by itself (not every attempt ran to the step
    // limit): their text's time and their audio.
    double whole_ended_text_s = 0.0;
    double whole_ended_audio_s = 0.0;
    bool whole_done = false;
    double slices_left = 0.0;          // slices expected still to decode, each by its chance
    double slices_left_audio_s = 0.0;  // their audio, the same way
    std::size_t microphone_left = 0;   // microphone windows still to decode
    double microphone_left_audio_s = 0.0;
    std::size_t slices = 0;            // pieces decoded, the microphone's with them
    double slices_audio_s = 0.0;       // their audio
    double slices_s = 0.0;             // their time
    double slices_encode_s = 0.0;      // of it, their encoder passes
};

// Seconds still needed at the costs measured so far; none before a window is done.
std::optional<double> remaining_decode_seconds(const DecodeWork& work);

// The chance that a slice of `secs` not yet passed by the whole decode will be decoded, where
// the words heard over its first `heard_s` seconds left `uncovered` audible stretches without
// words: such stretches taken to fall anywhere alike, at the rate seen. 1 before anything is
// heard.
double slice_decode_chance(double secs, double heard_s, std::size_t uncovered);

}  // namespace qv::repass
