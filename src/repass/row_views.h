// The per-row speaker views of the final re-clustering: the rows that have both a 1 s and a 2 s
// pool ("joined"), one fused vector per joined row, and the joined, 1 s and 2 s view tables (one
// optional vector per row) that the clustering and the identity passes compare. The fused vector
// is the WeSpeaker 1 s and 2 s pools side by side, or, when QUORVANE_EMB_FUSION asks for it,
// combined with an ECAPA-TDNN model's pools; every ECAPA failure degrades to WeSpeaker only with
// a log line.
//
//   auto switches = ClusteringSwitches::configured();   // once per re-pass
//   auto views = build_row_views(rows, samples, pool_1s, pool_2s, switches.fusion, candidates);
//
// Pure apart from the log lines and the ECAPA model it loads and releases; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "diarization/segment_row.h"
#include "diarization/streaming/voice_quality.h"
#include "repass/dense_pooling.h"

namespace qv::repass {

enum class FusionMode {
    wespeaker_only = 0,
    wespeaker_ecapa_concat = 1,
    wespeaker_ecapa_l2_concat = 2,
    ecapa_only = 3,
};

std::string_view fusion_mode_name(FusionMode mode);
// A value of QUORVANE_EMB_FUSION, lower-cased but not trimmed; none, text that is not UTF-8 or
// an unknown value gives wespeaker_only.
FusionMode parse_fusion_mode(std::optional<std::string_view> value);

// The re-pass library's environment switches (see core/switches.h): the embedding fusion of the
// re-clustering (QUORVANE_EMB_FUSION), read by the start-up.
struct RepassSwitches {
    FusionMode emb_fusion = FusionMode::wespeaker_only;
};

// The switches of the re-clustering, taken once per re-pass.
struct ClusteringSwitches {
    diarization::VoiceQualityConfig voice_quality;
    FusionMode fusion = FusionMode::wespeaker_only;

    // DiarizationSwitches' voice quality and RepassSwitches' fusion as the start-up set them.
    static ClusteringSwitches configured();
};

inline constexpr std::string_view kEcapaModelFile = "ecapa-tdnn-vox.onnx";

// Where the ECAPA model is looked for, in order: the development folders (resources/models and
// models under the working folder, then the source tree's resources/models) and the app data
// models folder.
std::vector<std::filesystem::path> ecapa_model_candidates(const std::filesystem::path& app_data_dir);
// The first candidate whose metadata can be read; else "ecapa-tdnn-vox.onnx not found in any of:
// <paths>".
Result<std::filesystem::path> locate_ecapa_model(std::span<const std::filesystem::path> candidates);

using ViewTable = std::vector<std::optional<std::vector<float>>>;

// The three view tables as the label passes take them, in the order they name them: "joined",
// "1s", "2s".
struct ViewSpans {
    std::span<const std::optional<std::vector<float>>> joined, one_s, two_s;
};

struct RowViews {
    std::vector<std::size_t> joined_rows;        // ascending
    std::vector<std::vector<float>> fused;       // parallel to joined_rows
    ViewTable joined_view, view_1s, view_2s;     // one entry per row
    FusionMode fusion_used = FusionMode::wespeaker_only;

    ViewSpans spans() const { return {joined_view, view_1s, view_2s}; }
};

// Logs the "[fusion]" lines and "[final-repass] joined: ...".
RowViews build_row_views(std::span<const diarization::SegmentRow> rows, std::span<const float> samples,
                         const PoolResult& pool_1s, const PoolResult& pool_2s, FusionMode fusion,
                         std::span<const std::filesystem::path> ecapa_candidates);

}  // namespace qv::repass
