#include "repass/decode_estimate.h"

#include <gtest/gtest.h>

namespace qv::repass {
namespace {

// The whole decode's windows here: 10 s each, 4 s of it the encoder pass, 29.7 s of audio a
// window. A piece costs its encoder context (its audio and a second) at 4 s per 30 s, and its text
// at 6 s per 29.7 s of audio, or 6 s whatever its audio where the windows were decoded again.
TEST(DecodeEstimate, WhatIsLeftAtTheCostsMeasuredSoFar) {
    struct Case {
        const char* name;
        DecodeWork work;
        std::optional<double> left;
    };
    const std::vector<Case> cases = {
        {"nothing decoded yet", {.audio_s = 90.0, .slices_left = 2, .slices_left_audio_s = 36.0}, std::nullopt},
        // Two more windows of 10 s and two slices of 36 s together.
        {"one window of the whole decode",
         {.audio_s = 90.0, .whole_decoded_s = 29.7, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 4.0,
          .slices_left = 2, .slices_left_audio_s = 36.0},
         20.0 + 38.0 * 4.0 / 30.0 + 6.0 / 29.7 * 36.0},
        // Text that read badly is decoded again at every step, to its length whatever the audio.
        {"windows decoded again",
         {.audio_s = 90.0, .whole_decoded_s = 29.7, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 4.0,
          .whole_sampled = 1, .slices_left = 2, .slices_left_audio_s = 36.0},
         20.0 + 38.0 * 4.0 / 30.0 + 2 * 6.0},
        // Of the slices still to come, half are expected to be decoded.
        {"half the slices expected",
         {.audio_s = 90.0, .whole_decoded_s = 29.7, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 4.0,
          .slices_left = 2, .slices_left_audio_s = 36.0, .slices_share = 0.5},
         20.0 + 19.0 * 4.0 / 30.0 + 6.0 / 29.7 * 18.0},
        // A long recording's first window reports no percent yet: windows of 30 s are assumed.
        {"a window short of the first percent",
         {.audio_s = 3600.0, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 10.0}, 120.0 * 10.0},
        // One slice of 12 s took 4.5 s where 13 * 4 / 30 + 6 / 29.7 * 12 s were expected: the
        // rest takes as much longer.
        {"the slices as the ones done cost",
         {.audio_s = 89.1, .whole_decoded_s = 89.1, .whole_windows = 3, .whole_s = 30.0, .whole_encode_s = 12.0,
          .whole_done = true, .slices_left = 3, .slices_left_audio_s = 40.0, .slices = 1, .slices_audio_s = 12.0,
          .slices_s = 4.5},
         (43.0 * 4.0 / 30.0 + 6.0 / 29.7 * 40.0) * 4.5 / (13.0 * 4.0 / 30.0 + 6.0 / 29.7 * 12.0)},
        // A session with both lanes: the microphone's windows are costed as slices.
        {"the microphone's windows from the first window on",
         {.audio_s = 90.0, .whole_decoded_s = 29.7, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 4.0,
          .slices_left = 2, .slices_left_audio_s = 36.0, .microphone_left = 3, .microphone_left_audio_s = 60.0},
         20.0 + 101.0 * 4.0 / 30.0 + 6.0 / 29.7 * 96.0},
        {"nothing left", {.audio_s = 90.0, .whole_decoded_s = 90.0, .whole_windows = 3, .whole_s = 30.0,
                          .whole_done = true, .slices = 2, .slices_audio_s = 30.0, .slices_s = 12.0},
         0.0},
        // Without a window of the whole decode (it failed), the pieces done tell alone.
        {"only pieces", {.audio_s = 90.0, .microphone_left = 2, .microphone_left_audio_s = 40.0, .slices = 2,
                         .slices_audio_s = 30.0, .slices_s = 12.0},
         12.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto left = remaining_decode_seconds(c.work);
        ASSERT_EQ(left.has_value(), c.left.has_value());
        if (left) {
            EXPECT_NEAR(*left, *c.left, 1e-9);
        }
    }
}

}  // namespace
}  // namespace qv::repass
