// Where the full-decode reconciliation decodes again beside its whole decode: a whole decode
// tends to drop speech at the very end and across long pauses, so the last 24 s and 12 s and
// every long non-silent gap between system rows get short decodes of their own, unless the whole
// decode already holds text for that audio. Pure over the session's samples (16 kHz mono), rows
// and decode; silence is a plain RMS judged before any decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "db/records.h"
#include "transcription/segment.h"

namespace qv::repass {

inline constexpr double kSampleRate = 16000.0;
inline constexpr double kMinDecodeSliceSecs = 3.0;
inline constexpr float kSilenceRms = 0.0025f;

// One audio window to decode inside the gap between two rows.
struct CoverageFocusWindow {
    double gap_start = 0.0;   // end of the earlier row, at least 0
    double gap_end = 0.0;     // start of the later row, at most the audio's end
    double start = 0.0;
    double end = 0.0;
    float rms = 0.0f;   // of the whole gap
    bool operator==(const CoverageFocusWindow&) const = default;
};

// The first sample at `secs` (halves away from zero), at most `n`.
std::size_t sample_index(double secs, std::size_t n);

// The starts of the terminal slices: 24 s before the end, and 12 s before it when that differs by
// more than 0.5 s (both at least 0). None for no audio.
std::vector<double> terminal_focus_starts(double audio_secs);

// The windows over the non-silent gaps of at least 2 s between consecutive system rows (finite
// times, start < end, by start then id): 18 s long, 2 s overlap, from 1 s before the gap to 1 s
// after it; windows under 3 s are dropped.
std::vector<CoverageFocusWindow> full_decode_coverage_focus_windows(std::span<const float> samples,
                                                                    std::span<const db::TranscriptSegment> rows);

// Whether the whole decode already holds text for the audio of [start, end): no audible stretch
// of 2 s or more there lies outside its words (content tokens by their times). A decode of that
// audio alone would read the same words again; a slice is for the sound a whole decode dropped.
bool whole_decode_holds(std::span<const float> samples, std::span<const transcription::Segment> whole, double start,
                        double end);
// The same over the times of the words heard (start, end), as a decode reports them while it goes.
bool words_hold_audio(std::span<const float> samples, std::vector<std::pair<double, double>> words, double start,
                      double end);
// The audible stretches of 2 s or more in [start, end) that lie outside those words.
std::size_t stretches_without_words(std::span<const float> samples, std::vector<std::pair<double, double>> words,
                                    double start, double end);

}  // namespace qv::repass
