// The frame loop of one analysed window: every frame gets exactly one entry in each of the 31
// series, and the summary is formed from lists kept during the loop.
#include "audio/acoustic_features.h"

#include <atomic>
#include <cmath>

#include "audio/acoustic_band_series.h"
#include "audio/audio_switches.h"
#include "audio/acoustic_voice_measures.h"
#include "core/llm_priority.h"
#include "core/switches.h"
#include "core/vector_math.h"

namespace qv::audio {

namespace {

// Formants are taken by position. Missing ones leave their output untouched, which for the
// caller's fresh optionals means absent.
void features_set_formants(const std::vector<float>& f, OptF32& f1, OptF32& f2, OptF32& f3) {
    if (f.size() > 0) f1 = f[0];
    if (f.size() > 1) f2 = f[1];
    if (f.size() > 2) f3 = f[2];
}

}  // namespace

// Only whole frames count, and trailing samples are left out: 400 to 559 samples give 1 frame, 560
// give 2, one second (16000) gives 98. The length test comes first because the unsigned
// subtraction would wrap for shorter input.
std::uint64_t frame_count(std::size_t n) {
    return n < kFrameLen ? 0 : (n - kFrameLen) / kHopLen + 1;
}

bool heavy_series_enabled() {
    const auto& on = switches<AudioSwitches>();
    if (!on.token_matrix_heavy) return false;
    if (on.token_matrix_heavy_live) return true;
    // The answer can change as soon as a recording starts or stops, so a caller that needs
    // consistent rows must ask once and keep the result.
    return !llm_priority::RECORDING_ACTIVE.load(std::memory_order_acquire);
}

// Measures each frame, appends one entry per series, and forms the summary afterwards from the
// collected values. A window shorter than one frame returns early with only its duration and
// sample count set, which also keeps the later division by total away from zero.
std::pair<AcousticFeatures, FrameSeries> AcousticFeatures::extract_with_frames(std::span<const float> x) {
    AcousticFeatures summary;
    summary.duration_secs = static_cast<double>(x.size()) / 16000.0;
    summary.sample_count = x.size();
    FrameSeries s;
    const std::uint64_t total = frame_count(x.size());
    if (total == 0) return {summary, std::move(s)};

    VoiceFftScratch scratch;
    const auto window = hann_window();
    const MelFilterbank bank;
    // Read once before the loop, so a recording that starts midway cannot leave a window with
    // heavy values in only some of its frames.
    const bool heavy = heavy_series_enabled();
    FrameSeriesColumns::for_each_series([&](auto member) { (s.*member).reserve(total); });

    std::vector<float> f0_values, centroids, rolloffs, flatnesses;
    for (std::uint64_t p = 0; p < total; ++p) {
        const auto xp = x.subspan(p * kHopLen, kFrameLen);
        const auto [rms, zcr] = frame_energy_zcr(xp);
        // This gate controls pitch and LPC, and through them formants, residual measures and
        // harmonics-to-noise ratio. The spectrum has its own power test below, so a quiet frame
        // can still have spectral values.
        const bool loud = rms > kVoicedRmsFloor;
        const OptF32 f0 = loud ? estimate_f0_autocorr(xp) : std::nullopt;

        // The short circuit matters: the magnitudes are judged only after a successful transform.
        const bool has_spectrum = scratch.transform(xp, window) && spectral_power(scratch.magnitudes()) > kMinSpectralPower;
        const auto mags = scratch.magnitudes();
        // Declared afresh for each frame, so one without a usable spectrum contributes absent or
        // empty entries, not the values of the frame before.
        SpectralShape shape;
        SpectralSeriesValues spectral;
        if (has_spectrum) {
            shape = spectral_shape(mags);
            spectral = spectral_series(mags, bank, f0, heavy);
        }

        std::optional<LpcCoefs> coefs;
        std::vector<float> formants, envelope;
        LpcResidualValues residual;
        if (loud) coefs = estimate_lpc_coefs(xp);
        if (coefs) {
            envelope = lpc_envelope(*coefs);
            formants = find_formant_peaks(envelope);
            residual = lpc_residual_series(xp, *coefs, f0);
        }
        OptF32 f1, f2, f3;
        features_set_formants(formants, f1, f2, f3);
        // Slots are indexed by formant position, so the loop relies on find_formant_peaks
        // returning at most three.
        OptF32 bw[3], intensity[3];
        for (std::size_t i = 0; i < formants.size(); ++i) {
            if (heavy) bw[i] = formant_bandwidth(envelope, formants[i]);
            if (has_spectrum) intensity[i] = formant_intensity(mags, formants[i]);
        }
        const OptF32 hnr = f0 ? estimate_hnr_db(xp, *f0) : std::nullopt;

        // Every series gets its entry here without condition, because index p must mean the same
        // frame in all of them: the one starting at sample 160·p, or p · 10 ms. A new series needs
        // its push in this block too.
        s.rms.push_back(rms);
        s.zcr.push_back(zcr);
        s.f0.push_back(f0);
        s.spectral_centroid.push_back(shape.centroid);
        s.spectral_rolloff.push_back(shape.rolloff);
        s.spectral_flatness.push_back(shape.flatness);
        s.formant_f1.push_back(f1);
        s.formant_f2.push_back(f2);
        s.formant_f3.push_back(f3);
        s.hnr_db.push_back(hnr);
        s.mfcc.push_back(std::move(spectral.mfcc));
        // A frame without coefficients gets an empty row as a placeholder, which keeps the rows
        // aligned with the other series.
        s.lpc_coefs.push_back(coefs ? FloatRow(coefs->begin(), coefs->end()) : FloatRow{});
        s.lpc_residual_rms.push_back(residual.residual_rms);
        s.lpc_residual_flatness.push_back(residual.residual_flatness);
        s.band_energies.push_back(std::move(spectral.band_energies));
        s.log_mel.push_back(std::move(spectral.log_mel));
        s.spectral_skewness.push_back(spectral.spectral_skewness);
        s.spectral_kurtosis.push_back(spectral.spectral_kurtosis);
        s.formant_f1_bw.push_back(bw[0]);
        s.formant_f2_bw.push_back(bw[1]);
        s.formant_f3_bw.push_back(bw[2]);
        s.cpp_db.push_back(spectral.cpp_db);
        s.h1_h2_db.push_back(spectral.h1_h2_db);
        s.h1_a3_db.push_back(spectral.h1_a3_db);
        s.chroma.push_back(std::move(spectral.chroma));
        s.spectral_crest.push_back(spectral.spectral_crest);
        s.spectral_contrast.push_back(std::move(spectral.spectral_contrast));
        s.naq.push_back(residual.naq);
        s.formant_f1_intensity.push_back(intensity[0]);
        s.formant_f2_intensity.push_back(intensity[1]);
        s.formant_f3_intensity.push_back(intensity[2]);

        // Only present values enter these lists, so absent ones do not pull the means towards
        // zero. With 49 voiced frames out of 98, the pitch mean is over 49 values and
        // voiced_fraction is 0.5.
        if (f0) f0_values.push_back(*f0);
        if (shape.centroid) centroids.push_back(*shape.centroid);
        if (shape.rolloff) rolloffs.push_back(*shape.rolloff);
        if (shape.flatness) flatnesses.push_back(*shape.flatness);
    }
    s.n_frames = total;

    summary.rms_mean = float_mean_or(s.rms, 0);
    summary.rms_std = population_std_dev(s.rms, summary.rms_mean);
    for (float v : s.rms) summary.rms_max = std::max(summary.rms_max, v);
    // Without a voiced frame the pitch fields keep their zeros; the guard is needed because
    // min_element and max_element on an empty list return an end iterator that must not be
    // dereferenced.
    if (!f0_values.empty()) {
        summary.f0_mean = float_mean_or(f0_values, 0);
        summary.f0_std = population_std_dev(f0_values, summary.f0_mean);
        summary.f0_min = *std::min_element(f0_values.begin(), f0_values.end());
        summary.f0_max = *std::max_element(f0_values.begin(), f0_values.end());
    }
    summary.voiced_fraction = static_cast<float>(f0_values.size()) / static_cast<float>(total);
    summary.spectral_centroid = float_mean_or(centroids, 0);
    summary.spectral_rolloff = float_mean_or(rolloffs, 0);
    summary.spectral_flatness = float_mean_or(flatnesses, 0);
    summary.zcr_mean = float_mean_or(s.zcr, 0);
    return {summary, std::move(s)};
}

// Runs the full frame loop, heavy series included when enabled, and discards the series, so it is
// no cheaper than extract_with_frames.
AcousticFeatures AcousticFeatures::extract(std::span<const float> samples) {
    return extract_with_frames(samples).first;
}

}  // namespace qv::audio
