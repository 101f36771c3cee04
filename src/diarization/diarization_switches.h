// The diarization library's environment switches (see core/switches.h): read by the start-up,
// set before a session starts, read through switches<DiarizationSwitches>().
#pragma once

#include "diarization/streaming/voice_quality.h"

namespace qv::diarization {

struct DiarizationSwitches {
    // A committed system row is cut into its speaker spans (QUORVANE_LIVE_SPANS).
    bool live_spans = true;
    // The token classification's f0 vote and cohesion check (QUORVANE_FUSION_F0,
    // QUORVANE_FUSION_COHESION) and its embedding space: PLDA unless QUORVANE_CLUSTER_EMB names
    // another one.
    bool fusion_f0 = true;
    bool fusion_cohesion = false;
    bool cluster_emb_plda = true;
    // The token archive evicts its oldest entries when full (QUORVANE_ARCHIVE_EVICT).
    bool archive_evict = true;
    // The identity-signal audit lines of the token passes (QUORVANE_IDENTITY_SIGNAL_AUDIT).
    bool identity_signal_audit = false;
    // The diarizer embeds the sub-utterances of a stream (QUORVANE_SUBUTT_EMBEDDINGS).
    bool subutterance_embeddings = true;
    // The voice-quality gate and pooling (QUORVANE_VOICE_QUALITY_GATE, QUORVANE_VQ_POOL_K).
    VoiceQualityConfig voice_quality;
    // The aggregator's offline re-clustering merges (QUORVANE_OFFLINE_RECLUSTER) and its
    // periodic work on worker threads (QUORVANE_WAVE11_OFFLOAD).
    bool offline_recluster = true;
    bool wave11_offload = false;
};

}  // namespace qv::diarization
