// Acoustic frame analysis of 16 kHz mono float audio: the per-frame series of a window
// (FrameSeries) and its small summary (AcousticFeatures), and the voice-identity frames of a
// whole session, computed on a pool of worker threads.
//
// Usage:
//   auto [summary, series] = AcousticFeatures::extract_with_frames(segment_pcm);
//   auto token = series.aggregate_over(token_start_s, token_end_s);
//
// Thread rule: every call owns its FFT plans, buffers and series; calls may run on any thread
// at once. Nothing here fails: short windows give empty results, silent frames absent values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "audio/acoustic_frame_series.h"

namespace qv::audio {

// The summary of one window. Pitch values are over voiced frames only (0 when none); the
// spectral means over the frames whose spectrum carries power.
struct AcousticFeatures {
    double duration_secs = 0;
    std::uint64_t sample_count = 0;
    float rms_mean = 0;
    float rms_std = 0;
    float rms_max = 0;
    float f0_mean = 0;
    float f0_std = 0;
    float f0_min = 0;
    float f0_max = 0;
    float voiced_fraction = 0;
    float spectral_centroid = 0;
    float spectral_rolloff = 0;
    float spectral_flatness = 0;
    float zcr_mean = 0;

    // Reads the heavy-series switch once per call.
    static std::pair<AcousticFeatures, FrameSeries> extract_with_frames(std::span<const float> samples);
    static AcousticFeatures extract(std::span<const float> samples);

    // Reports (frames done, total frames) on the calling thread.
    using VoiceFramesProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    struct VoiceFramesOptions {
        // The CPUs the process may use; nullopt when unknown (one worker).
        std::optional<unsigned> available_parallelism;
        VoiceFramesProgress progress;
    };

    // The ten voice-identity series (rms … hnr_db) of a whole session; the other series stay
    // empty. Uses min(P − 1, 8) workers from 2000 frames up and reports to the final re-pass
    // progress of the calling thread.
    static FrameSeries extract_voice_identity_frames(std::span<const float> samples);
    static FrameSeries extract_voice_identity_frames_with_threads(std::span<const float> samples,
                                                                  const VoiceFramesOptions& options);
};

// Frame count of n samples on the 400/160 grid.
std::uint64_t frame_count(std::size_t n_samples);

// Whether the heavy series are computed now: AudioSwitches' token_matrix_heavy on, and either
// its token_matrix_heavy_live on or no recording active.
bool heavy_series_enabled();

// Workers for `total` frames: 1 below 2000 frames or with fewer than 2 CPUs, else
// min(P − 1, 8).
unsigned voice_frames_worker_count(std::uint64_t total, std::optional<unsigned> available_parallelism);

// The default progress reporter: heartbeats the calling thread's final re-pass progress with
// "final_voice_signal done/total" and logs every 2000 frames, the first two and the last.
void report_voice_frames_progress(std::uint64_t done, std::uint64_t total);

}  // namespace qv::audio
