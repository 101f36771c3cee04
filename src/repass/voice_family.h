// Scalar voice statistics of a transcript row or a cluster of rows, and the family-by-family
// comparison the text-continuity fix weighs before it trusts the model's "same person". Values
// are measured from the recording's voice frames (or from the token feature rows); a value is
// present only when it was finite.
//
//   family     values                                 same when
//   f0         f0_mean                                |diff| <= 30 Hz (else the f0 veto)
//   formants   formant_f1, _f2, _f3 (all in both)     |dF1| <= 80, |dF2| <= 160, |dF3| <= 240 Hz
//   phonation  jitter_pct, shimmer_pct > 0, hnr_db    |ln ratio| <= 0.5 and 0.4, |dHNR| <= 4 dB
//   rms        rms_mean > 0                           |ln ratio| <= 0.65
//   spectral   spectral_centroid, _rolloff > 0        both |ln ratio| <= 0.4
//   voiced     voiced_fraction                        |diff| <= 0.25
//
// The formant veto needs only both F1: |dF1| > 80 Hz. Pure values; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv::audio {
struct FrameAggregate;
}

namespace qv::repass {

struct VoiceFamilyStats {
    std::optional<float> f0_mean;   // Hz
    std::optional<float> formant_f1, formant_f2, formant_f3;   // Hz
    std::optional<float> jitter_pct, shimmer_pct, hnr_db;
    std::optional<float> rms_mean;
    std::optional<float> spectral_centroid, spectral_rolloff;
    std::optional<float> voiced_fraction;

    // Calls fn(member pointer) for each of the eleven values, in field order.
    template <class F>
    static void for_each_value(F&& fn) {
        using S = VoiceFamilyStats;
        for (auto m : {&S::f0_mean, &S::formant_f1, &S::formant_f2, &S::formant_f3, &S::jitter_pct, &S::shimmer_pct,
                       &S::hnr_db, &S::rms_mean, &S::spectral_centroid, &S::spectral_rolloff, &S::voiced_fraction})
            fn(m);
    }
    bool any() const;
    bool operator==(const VoiceFamilyStats&) const = default;
};

// The eleven values of a range's frame aggregate, each kept only when finite.
VoiceFamilyStats voice_stats_from_aggregate(const audio::FrameAggregate& aggregate);

enum class FormantVerdict { NotCompared, Same, Different };

struct VoiceFamilyAgreement {
    std::string detail;                 // "f0_hz=12.000/same;formants=.../diff;..."
    std::optional<float> f0_diff;       // |df0| when both have f0
    std::optional<float> f1_diff;       // |dF1| when both have F1
    std::size_t votes = 0;              // compared families judged the same
    std::size_t total = 0;              // compared families
    bool f0_veto = false;
    bool formant_veto = false;
    FormantVerdict formant = FormantVerdict::NotCompared;
};

VoiceFamilyAgreement voice_family_agreement(const VoiceFamilyStats& a, const VoiceFamilyStats& b);

}  // namespace qv::repass
