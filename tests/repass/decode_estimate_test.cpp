#include "repass/decode_estimate.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qv::repass {
namespace {

// The whole decode's windows here: 10 s each, 4 s of it the encoder pass (30 s of context), 29.7 s
// of audio a window. A piece's encoder context is its audio and a second.
TEST(DecodeEstimate, EachPieceIsCostedAsItWillBeDecoded) {
    struct Case {
        const char* name;
        DecodeWork work;
        std::optional<double> left;
    };
    const DecodeWork one_window{.audio_s = 90.0, .whole_decoded_s = 29.7, .whole_windows = 1, .whole_s = 10.0,
                                .whole_encode_s = 4.0};
    const auto with = [](DecodeWork w, auto&& change) {
        change(w);
        return w;
    };
    // Its text ended by itself: pieces' text is paid at 6 s per 29.7 s of their audio.
    const DecodeWork ended = with(one_window, [](DecodeWork& w) {
        w.whole_ended_text_s = 6.0, w.whole_ended_audio_s = 29.7;
    });
    const std::vector<Case> cases = {
        {"nothing decoded yet", {.audio_s = 90.0, .slices_left = 2, .slices_left_audio_s = 36.0}, std::nullopt},
        // Two windows are left, the last of them 30.6 s: its text a piece's, at most a window's.
        {"a window whose text ended by itself",
         with(ended, [](DecodeWork& w) { w.slices_left = 2, w.slices_left_audio_s = 36.0; }),
         2 * 4.0 + 6.0 + 6.0 + 38.0 * 4.0 / 30.0 + 36.0 * 6.0 / 29.7},
        // Every attempt ran to the step limit: its text's length was the limit's, and a piece's
        // ends with its audio. The pieces are paid their encoder passes, the rest of the whole
        // decode its windows but the last one's text.
        {"a window whose text looped",
         with(one_window,
              [](DecodeWork& w) {
                  w.slices_left = 2, w.slices_left_audio_s = 36.0, w.microphone_left = 3,
                  w.microphone_left_audio_s = 60.0;
              }),
         2 * 4.0 + 6.0 + 101.0 * 4.0 / 30.0},
        // Short pieces: five of 3 s cost five encoder passes of 4 s of context, not five windows.
        {"short pieces by their length",
         with(ended, [](DecodeWork& w) { w.microphone_left = 5, w.microphone_left_audio_s = 15.0; }),
         2 * 4.0 + 6.0 + 6.0 + 20.0 * 4.0 / 30.0 + 15.0 * 6.0 / 29.7},
        // Slices counted by their chance to be decoded: 1.5 of them, 27 s of audio.
        {"slices by their chance", with(ended, [](DecodeWork& w) { w.slices_left = 1.5, w.slices_left_audio_s = 27.0; }),
         2 * 4.0 + 6.0 + 6.0 + 28.5 * 4.0 / 30.0 + 27.0 * 6.0 / 29.7},
        // 15.6 s are left: one window, whose audio ends inside it.
        {"the whole decode's last window",
         {.audio_s = 75.0, .whole_decoded_s = 59.4, .whole_windows = 2, .whole_s = 20.0, .whole_encode_s = 8.0,
          .whole_ended_text_s = 12.0, .whole_ended_audio_s = 59.4},
         4.0 + 15.6 * 6.0 / 29.7},
        // A long recording's first window reports no percent yet: windows of 30 s are assumed.
        {"a window short of the first percent",
         {.audio_s = 3600.0, .whole_windows = 1, .whole_s = 10.0, .whole_encode_s = 10.0}, 120.0 * 10.0},
        // Once pieces are done their own costs tell: one of 12 s took 4.5 s, 2.6 s of it its
        // encoder pass of 13 s of context.
        {"the pieces at the costs the ones done showed",
         {.audio_s = 89.1, .whole_decoded_s = 89.1, .whole_windows = 3, .whole_s = 30.0, .whole_encode_s = 12.0,
          .whole_done = true, .slices_left = 3, .slices_left_audio_s = 40.0, .slices = 1, .slices_audio_s = 12.0,
          .slices_s = 4.5, .slices_encode_s = 2.6},
         43.0 * 2.6 / 13.0 + 40.0 * 1.9 / 12.0},
        {"nothing left",
         {.audio_s = 90.0, .whole_decoded_s = 90.0, .whole_windows = 3, .whole_s = 30.0, .whole_done = true,
          .slices = 2, .slices_audio_s = 30.0, .slices_s = 12.0, .slices_encode_s = 8.0},
         0.0},
        // Without a window of the whole decode (it failed), the pieces done tell alone.
        {"only pieces",
         {.audio_s = 90.0, .microphone_left = 2, .microphone_left_audio_s = 40.0, .slices = 2, .slices_audio_s = 30.0,
          .slices_s = 12.0, .slices_encode_s = 8.0},
         42.0 * 8.0 / 32.0 + 40.0 * 4.0 / 30.0},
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

// A slice the whole decode has not reached yet: decoded unless its words hold all its sound, which
// the sound they left so far tells.
TEST(DecodeEstimate, ASliceAheadCountsByTheSoundTheWordsLeftSoFar) {
    struct Case {
        const char* name;
        double secs, heard_s;
        std::size_t uncovered;
        double chance;
    };
    const std::vector<Case> cases = {
        {"nothing heard yet", 18.0, 0.0, 0, 1.0},
        {"every sound heard had words", 18.0, 30.0, 0, 0.0},
        {"one stretch without words in 30 s", 18.0, 30.0, 1, 1.0 - std::exp(-18.0 / 30.0)},
        {"a shorter slice is less likely", 6.0, 30.0, 1, 1.0 - std::exp(-6.0 / 30.0)},
        {"many stretches", 18.0, 30.0, 10, 1.0 - std::exp(-6.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(slice_decode_chance(c.secs, c.heard_s, c.uncovered), c.chance, 1e-12);
    }
}

}  // namespace
}  // namespace qv::repass
