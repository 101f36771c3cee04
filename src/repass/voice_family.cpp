#include "repass/voice_family.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "audio/acoustic_frame_series.h"
#include "core/text.h"

namespace qv::repass {
namespace {

// Widest difference of two voices' means that still votes "same voice". Wider lets similar voices
// agree; the f0 and F1 limits also veto merges in the text-continuity fix, so they guard identity.
constexpr float kSameF0Hz = 30.0f;
constexpr float kSameF1Hz = 80.0f;
// Higher formants sit higher and move more in Hz from one vowel to the next, so their limits
// grow with them.
constexpr float kSameF2Hz = 160.0f;
constexpr float kSameF3Hz = 240.0f;
// Jitter, shimmer, loudness and spectrum vary by factors (loudness with microphone distance), so they
// compare as log ratios; HNR, already in dB, and the voiced share by difference. Tighter splits a speaker.
constexpr double kSameJitterLogRatio = 0.5;
constexpr double kSameShimmerLogRatio = 0.4;
constexpr float kSameHnrDb = 4.0f;
// Loudness gets the widest limit (nearly twice as loud or soft): one speaker leaning towards
// or away from the microphone changes it most.
constexpr double kSameRmsLogRatio = 0.65;
constexpr double kSameSpectralLogRatio = 0.4;
constexpr float kSameVoicedFraction = 0.25f;

std::optional<float> finite_value(float v) { return std::isfinite(v) ? std::optional<float>(v) : std::nullopt; }

bool positive(const std::optional<float>& v) { return v && *v > 0.0f && std::isfinite(*v); }

double abs_log_ratio(float a, float b) { return std::fabs(std::log(static_cast<double>(a) / static_cast<double>(b))); }

const char* verdict(bool same) { return same ? "same" : "diff"; }

}  // namespace

bool VoiceFamilyStats::any() const {
    bool found = false;
    for_each_value([&](auto m) { found = found || (this->*m).has_value(); });
    return found;
}

VoiceFamilyStats voice_stats_from_aggregate(const audio::FrameAggregate& g) {
    return {.f0_mean = finite_value(g.f0_mean),
            .formant_f1 = finite_value(g.formant_f1),
            .formant_f2 = finite_value(g.formant_f2),
            .formant_f3 = finite_value(g.formant_f3),
            .jitter_pct = finite_value(g.jitter_pct),
            .shimmer_pct = finite_value(g.shimmer_pct),
            .hnr_db = finite_value(g.hnr_db),
            .rms_mean = finite_value(g.rms_mean),
            .spectral_centroid = finite_value(g.spectral_centroid),
            .spectral_rolloff = finite_value(g.spectral_rolloff),
            .voiced_fraction = finite_value(g.voiced_fraction)};
}

VoiceFamilyAgreement voice_family_agreement(const VoiceFamilyStats& a, const VoiceFamilyStats& b) {
    VoiceFamilyAgreement out;
    std::vector<std::string> entries;
    auto family = [&](bool same, std::string entry) {
        ++out.total;
        out.votes += same;
        entries.push_back(std::move(entry));
    };

    if (a.f0_mean && b.f0_mean) {
        const float d = std::fabs(*a.f0_mean - *b.f0_mean);
        out.f0_diff = d;
        out.f0_veto = d > kSameF0Hz;
        family(d <= kSameF0Hz, fmt::format("{}={:.3f}/{}", "f0_hz", d, verdict(d <= kSameF0Hz)));
    }
    if (a.formant_f1 && b.formant_f1) {
        out.f1_diff = std::fabs(*a.formant_f1 - *b.formant_f1);
        out.formant_veto = *out.f1_diff > kSameF1Hz;
    }
    if (a.formant_f1 && a.formant_f2 && a.formant_f3 && b.formant_f1 && b.formant_f2 && b.formant_f3) {
        const float d1 = *out.f1_diff;
        const float d2 = std::fabs(*a.formant_f2 - *b.formant_f2);
        const float d3 = std::fabs(*a.formant_f3 - *b.formant_f3);
        const bool same = d1 <= kSameF1Hz && d2 <= kSameF2Hz && d3 <= kSameF3Hz;
        out.formant = same ? FormantVerdict::Same : FormantVerdict::Different;
        family(same, fmt::format("formants={:.1f}/{:.1f}/{:.1f}/{}", d1, d2, d3, verdict(same)));
    }
    if (positive(a.jitter_pct) && positive(b.jitter_pct) && positive(a.shimmer_pct) && positive(b.shimmer_pct) &&
        a.hnr_db && b.hnr_db) {
        const double jitter = abs_log_ratio(*a.jitter_pct, *b.jitter_pct);
        const double shimmer = abs_log_ratio(*a.shimmer_pct, *b.shimmer_pct);
        const float hnr = std::fabs(*a.hnr_db - *b.hnr_db);
        const bool same = jitter <= kSameJitterLogRatio && shimmer <= kSameShimmerLogRatio && hnr <= kSameHnrDb;
        family(same, fmt::format("phonation={:.2f}/{:.2f}/{:.1f}/{}", jitter, shimmer, hnr, verdict(same)));
    }
    if (positive(a.rms_mean) && positive(b.rms_mean)) {
        const double d = abs_log_ratio(*a.rms_mean, *b.rms_mean);
        family(d <= kSameRmsLogRatio, fmt::format("{}={:.3f}/{}", "rms_log", d, verdict(d <= kSameRmsLogRatio)));
    }
    if (positive(a.spectral_centroid) && positive(b.spectral_centroid) && positive(a.spectral_rolloff) &&
        positive(b.spectral_rolloff)) {
        const double centroid = abs_log_ratio(*a.spectral_centroid, *b.spectral_centroid);
        const double rolloff = abs_log_ratio(*a.spectral_rolloff, *b.spectral_rolloff);
        const bool same = centroid <= kSameSpectralLogRatio && rolloff <= kSameSpectralLogRatio;
        family(same, fmt::format("spectral={:.2f}/{:.2f}/{}", centroid, rolloff, verdict(same)));
    }
    if (a.voiced_fraction && b.voiced_fraction) {
        const float d = std::fabs(*a.voiced_fraction - *b.voiced_fraction);
        family(d <= kSameVoicedFraction,
               fmt::format("{}={:.3f}/{}", "voiced_frac", d, verdict(d <= kSameVoicedFraction)));
    }
    out.detail = join(entries, ";");
    return out;
}

}  // namespace qv::repass
