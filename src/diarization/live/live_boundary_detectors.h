// The live speaker-boundary detectors fed one committed system token at a time, their bounded
// boundary lists, the "diar:boundary" event and side file, and the identity maintenance that
// every third token-identity tick merges centroids and projects the EM pass onto stored rows.
//
//   per token   change point (its lock held to the batch) -> faithful cascade (lag < 6 s)
//               -> co-occurrence (cosine drops against the last token's embeddings)
//               -> pending clusters -> co-occurrence report -> batch cascade
//   per row     maintenance at ticks 3, 6, 9, ... while the lane lag is under 6 s
//
// Side file (QUORVANE_BOUNDARY_SIDECAR "1" or "true"): <app data>/quorvane_boundaries.jsonl,
// created 0600 and never opened through a link; one JSON line per faithful-cascade boundary,
// keys session_id, t, composite_z, n_contrib, top, wall_clock_ms. Its errors are ignored.
//
// Thread rule: the audio loop's thread; the detector locks are taken inside the change-point
// detector's one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/acoustic_frame_series.h"
#include "db/token_features.h"
#include "diarization/live/live_identity_switches.h"
#include "diarization/tokens/boundary_candidate.h"

namespace qv::diarization {

class LiveSpeakerIdentity;

inline constexpr double kDetectorLagLimitS = 6.0;

// What the detectors see of one token.
struct DetectorToken {
    std::string text;
    double start = 0.0;
    double end = 0.0;
    bool non_speech = false;
    const audio::FrameAggregate* frames = nullptr;
    std::optional<float> vad_posterior;
    const db::SegmentationWindowStats* segmentation = nullptr;   // null without frames
    std::optional<float> speaking_rate_local;
    std::optional<std::vector<float>> wespeaker;
    std::optional<std::vector<float>> plda;
    std::uint32_t row_sequence = 0;
    std::uint32_t token_index = 0;
    double lane_lag_s = 0.0;
};

void run_token_detectors(LiveSpeakerIdentity& identity, std::string_view session_id, const DetectorToken& token);

// A change-point candidate: logged, given to the faithful cascade as pseudo ground truth when
// Confirmed, and appended to the change-point list whatever its tier.
void record_change_point_candidate(LiveSpeakerIdentity& identity, const BoundaryCandidate& c);
// Faithful-cascade boundaries: logged, written to the side file when it is on, sent to the page
// as "diar:boundary", and appended to the recent boundary log and the faithful-cascade list.
void report_faithful_boundaries(LiveSpeakerIdentity& identity, std::string_view session_id,
                                std::span<const BoundaryCandidate> found);

// 1 - cos(current, previous), the cosine clamped to [-1, 1]; none for a missing or empty vector,
// different lengths or a norm under 1e-8.
std::optional<float> cosine_drop(const std::vector<float>* current, const std::vector<float>* previous);

std::filesystem::path boundary_sidecar_path(const std::filesystem::path& app_data_dir);
// One side-file line, line feed included.
std::string boundary_sidecar_line(std::string_view session_id, const BoundaryCandidate& c, std::uint64_t wall_clock_ms);

// Whether the row of tick `tick` runs the maintenance: a positive multiple of 3 while the lane
// lag is under 6 s.
bool identity_maintenance_due(std::uint64_t tick, double lane_lag_s);
// QUORVANE_EM_MERGE_THRESH, else 0.85 with the change-point override on and 0.8 with it off.
float maintenance_merge_threshold(const LiveIdentitySwitches& switches);
// The maintenance when due; `now` is the start of the row's last token.
void run_identity_maintenance(LiveSpeakerIdentity& identity, std::string_view session_id, std::uint64_t tick,
                              double lane_lag_s, double now);

}  // namespace qv::diarization
