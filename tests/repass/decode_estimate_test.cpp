#include "repass/decode_estimate.h"

#include <gtest/gtest.h>

namespace qv::repass {
namespace {

TEST(DecodeEstimate, WhatIsLeftAtTheCostsMeasuredSoFar) {
    struct Case {
        const char* name;
        DecodeWork work;
        std::optional<double> left;
    };
    const std::vector<Case> cases = {
        {"nothing decoded yet", {.audio_s = 90.0, .slices_left = 2, .slices_left_audio_s = 36.0}, std::nullopt},
        // Two more windows of 10 s; each slice an encoder pass of 4 s and 6 s of decoding per
        // 29.7 s of audio.
        {"one window of the whole decode",
         {.audio_s = 90.0, .whole_decoded_s = 29.7, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 4.0,
          .slices_left = 2, .slices_left_audio_s = 36.0},
         20.0 + 8.0 + 6.0 / 29.7 * 36.0},
        // A long recording's first window reports no percent yet: windows of 30 s are assumed.
        {"a window short of the first percent",
         {.audio_s = 3600.0, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 10.0}, 120.0 * 10.0},
        {"the slices as the ones done cost",
         {.audio_s = 90.0, .whole_decoded_s = 90.0, .whole_windows = 3, .whole_s = 30.0, .whole_done = true,
          .slices_left = 3, .slices_left_audio_s = 40.0, .slices = 1, .slices_s = 6.0},
         18.0},
        // A session with both lanes: the microphone's windows are costed as slices, before a slice
        // is done and after.
        {"the microphone's windows from the first window on",
         {.audio_s = 90.0, .whole_decoded_s = 29.7, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 4.0,
          .slices_left = 2, .slices_left_audio_s = 36.0, .microphone_left = 3, .microphone_left_audio_s = 60.0},
         20.0 + 5 * 4.0 + 6.0 / 29.7 * 96.0},
        {"the microphone's windows as the slices done cost",
         {.audio_s = 90.0, .whole_decoded_s = 90.0, .whole_windows = 3, .whole_s = 30.0, .whole_done = true,
          .microphone_left = 2, .microphone_left_audio_s = 56.0, .slices = 2, .slices_s = 12.0},
         12.0},
        {"nothing left", {.audio_s = 90.0, .whole_decoded_s = 90.0, .whole_windows = 3, .whole_s = 30.0,
                          .whole_done = true, .slices = 2, .slices_s = 12.0},
         0.0},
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
