// Steps 17 to 20 of the re-clustering pass: the clusters become speaker labels and a fixed
// sequence of repairs corrects them.
//
//   voice signal    the rows' stored texts, and per-row voice statistics from the recording
//   model repairs   text continuity (on cluster numbers), then "Speaker N" labels, acoustic
//                   islands, split siblings, neighbour noise, leading edges, micro-turns
//   live ledger     agreement with the rows the live session had settled
//   pending gate    unsupported pending labels removed
//
// Each pass that changed a label makes the pass recount `k` (distinct labels, byte-exact); a
// pass without a usable answer changes nothing and the sequence goes on. The model passes ask the
// model server at the address the steps were made with (the engine's). Runs on the re-pass's
// worker thread, reporting its phases there.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "db/records.h"
#include "diarization/segment_row.h"
#include "diarization/tokens/identity_views.h"
#include "repass/recluster_frame.h"
#include "repass/voice_family.h"

namespace qv::audio {
struct FrameSeries;
}

namespace qv::repass {

// Each row's text stored under its id (the later of two rows with one id), "" when none is.
diarization::RowTexts row_texts_by_id(std::span<const diarization::SegmentRow> rows,
                                      std::span<const db::TranscriptSegment> stored);

// Per row, the eleven values aggregated over [max(start, 0), max(end, that)]; all absent for a
// series without frames.
std::vector<VoiceFamilyStats> row_voice_stats(std::span<const diarization::SegmentRow> rows,
                                              const audio::FrameSeries& series);

// Cluster c becomes "Speaker c+1"; no cluster stays no label.
diarization::WorkingLabels speaker_labels(const diarization::ClusterLabels& clusters);

std::size_t distinct_label_count(std::span<const std::optional<std::string>> labels);

// Fills the four steps; `server_url` is the model server's base address.
void set_label_repair_steps(SecondHalfSteps& steps, std::string server_url);

}  // namespace qv::repass
