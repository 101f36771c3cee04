// The words of a truth turn timed onto the audio the way a recogniser times them: only over the
// stretches where the turn is voiced. Spreading words evenly over a whole turn puts some of them
// in the pauses between phrases, where the segmentation hears silence; such a word reads as a
// speaker change inside its row and splits it, which a real recogniser's timing never does.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "support/diarization_score.h"

namespace qv::test {

struct SpokenWord {
    std::string text;   // with its leading space, as a recogniser's token
    double start = 0.0;
    double end = 0.0;
};

// The voiced stretches of `samples` (16 kHz) within [from, to): 10 ms frames above a tenth of the
// stretch's loud level, gaps under 0.15 s closed, stretches under 0.1 s dropped.
struct VoicedStretch {
    double start = 0.0;
    double end = 0.0;
};
std::vector<VoicedStretch> voiced_stretches(std::span<const float> samples, double from, double to);

// The turn's words spread evenly over its voiced time, each ending at 90 % of its share and
// never across a pause; over the whole turn when nothing in it is voiced.
std::vector<SpokenWord> words_over_speech(std::span<const float> samples, const SpeakerTurn& turn);

}  // namespace qv::test
