// The 23 per-token acoustic signals the co-occurrence detector watches, each in one of seven
// families (pitch, phonation, formants, spectral, energy, voicing, speaker identity), and one
// signal that shifted at a co-occurrence boundary: its name as the table spells it and its
// robust z at the boundary's centre token. The table's order is the detector's processing order
// and the order of the signals a boundary lists. Plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::diarization {

enum class CooccurrenceFamily : std::uint8_t { Pitch, Phonation, Formants, Spectral, Energy, Voicing, SpeakerId };

struct CooccurrenceSignal {
    std::string_view name;
    CooccurrenceFamily family;
};

inline constexpr std::size_t kCooccurrenceSignalCount = 23;

inline constexpr std::array<CooccurrenceSignal, kCooccurrenceSignalCount> kCooccurrenceSignals = {{
    {"f0_mean", CooccurrenceFamily::Pitch},
    {"pitch_slope_hz_per_s", CooccurrenceFamily::Pitch},
    {"f0_derivative_mean", CooccurrenceFamily::Pitch},
    {"jitter_pct", CooccurrenceFamily::Phonation},
    {"shimmer_pct", CooccurrenceFamily::Phonation},
    {"naq", CooccurrenceFamily::Phonation},
    {"hnr_db", CooccurrenceFamily::Phonation},
    {"formant_f1", CooccurrenceFamily::Formants},
    {"formant_f2", CooccurrenceFamily::Formants},
    {"formant_f3", CooccurrenceFamily::Formants},
    {"spectral_centroid", CooccurrenceFamily::Spectral},
    {"spectral_rolloff", CooccurrenceFamily::Spectral},
    {"spectral_flatness", CooccurrenceFamily::Spectral},
    {"mfcc_cos_drop", CooccurrenceFamily::Spectral},
    {"rms_mean", CooccurrenceFamily::Energy},
    {"energy_slope", CooccurrenceFamily::Energy},
    {"zcr_mean", CooccurrenceFamily::Energy},
    {"voiced_fraction", CooccurrenceFamily::Voicing},
    {"vad_posterior", CooccurrenceFamily::Voicing},
    {"speaking_rate_local", CooccurrenceFamily::Voicing},
    {"pyannote_silence", CooccurrenceFamily::Voicing},
    {"wespeaker_cos_drop", CooccurrenceFamily::SpeakerId},
    {"plda_cos_drop", CooccurrenceFamily::SpeakerId},
}};

struct CooccurrenceSignalHit {
    std::string name;
    float z = 0.0f;
    float abs_z = 0.0f;
};

}  // namespace qv::diarization
