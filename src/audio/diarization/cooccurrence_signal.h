// One acoustic signal that shifted at a co-occurrence boundary: the signal's name as the
// detector's signal table spells it ("f0_mean", "plda_cos_drop", ...) and its robust z at the
// boundary's centre token. A boundary lists its hits in signal-table order. Plain value.
#pragma once

#include <string>

namespace qv::audio::diarization {

struct CooccurrenceSignalHit {
    std::string name;
    float z = 0.0f;
    float abs_z = 0.0f;
};

}  // namespace qv::audio::diarization
