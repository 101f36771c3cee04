// What the live speaker identity tells the attribution trace about each committed system row it
// classified: its sound, embeddings, cluster scores, the identity votes and the speaker index it
// wrote (one row of the trace's utterances.csv). The trace lives above this library, so the
// start-up points the reporter at it; with none installed a report costs one lock and is dropped.
//
// Thread rule: safe from any thread; the reporter runs on the reporting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv::diarization {

// Fields in the column order of the trace.
struct UtteranceRecord {
    std::string session_id;   // the trace writes its own session's id
    std::uint64_t utt_id = 0;   // assigned by the trace
    std::int32_t seq = 0;
    double t_start = 0.0;
    double t_end = 0.0;
    double duration_s = 0.0;
    std::string text;
    std::string source;

    float rms_mean = 0.0f, rms_std = 0.0f, rms_peak = 0.0f;
    float f0_mean = 0.0f, f0_std = 0.0f, f0_min = 0.0f, f0_max = 0.0f;
    float voiced_fraction = 0.0f;
    float spectral_centroid = 0.0f, spectral_rolloff = 0.0f, spectral_flatness = 0.0f;
    float zcr_mean = 0.0f;

    std::string pyannote_local;
    bool pyannote_overlap = false;
    std::uint8_t pyannote_n_speakers = 0;
    double pyannote_overlap_seconds = 0.0;

    std::vector<float> wespeaker_embedding;
    float wespeaker_norm = 0.0f;
    std::uint32_t wespeaker_dim = 0;
    std::vector<float> plda_embedding;
    float plda_norm = 0.0f;
    std::uint32_t plda_dim = 0;

    std::int32_t vbx_best_cluster = 0;
    float vbx_best_post = 0.0f;
    std::int32_t vbx_second_cluster = 0;
    float vbx_second_post = 0.0f;
    std::int32_t vbx_third_cluster = 0;
    float vbx_third_post = 0.0f;
    float vbx_entropy = 0.0f;

    // Cosine to each cluster's centroid, by cluster index.
    std::map<std::int32_t, float> cluster_cosines;
    std::int32_t nearest_cluster = 0;
    float nearest_cos = 0.0f;
    std::int32_t second_cluster = 0;
    float second_cos = 0.0f;
    std::uint32_t centroid_count = 0;

    std::int32_t token_diar_dominant = 0;
    std::uint32_t token_diar_spawned = 0;
    std::uint32_t token_diar_pending = 0;
    bool hysteresis_fired = false;

    std::int32_t wave11_cluster_id = 0;
    std::string wave11_outcome;
    float wave11_obs_conf = 0.0f;
    float wave11_overlap_s = 0.0f;

    std::int32_t written_idx = 0;   // the speaker index written to the row
    std::string written_path;       // the code path that wrote it
};

using UtteranceReporter = std::function<void(UtteranceRecord)>;

// Process-wide; none (the default) drops reports.
void set_utterance_reporter(UtteranceReporter reporter);
void report_utterance(UtteranceRecord record);

}  // namespace qv::diarization
