// The model's view of candidate speaker changes: for a batch of transcript rows that the
// acoustic detectors flagged, how likely each was spoken by someone other than its current
// label, and whether the change falls inside the row. A raw completion (llm/call.h); the focused
// re-diarization builds the requests and decides on splits from the verdicts. Answer lines:
//
//   [seq=<n>] p_different=<0..1> confidence=<0..1> split_at_token=<index or none> reasoning="..."
//
// Lines that do not parse are skipped, so a candidate may get no verdict; only the first line of
// a sequence number counts. A bare DIFFERENT or SAME in a line stands in for missing numbers.
//
// All functions are pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::speaker {

// (speaker label, text)
using LabeledTurn = std::pair<std::string, std::string>;

struct ChangeRequest {
    std::uint32_t seq = 0;
    std::string current_label;
    std::vector<std::string> signals;   // the detectors that fired, e.g. "gap: 1.25s"
    std::vector<LabeledTurn> turns_before;
    std::vector<LabeledTurn> turns_after;
    std::vector<std::string> tokens;    // numbered from 0 in the prompt
};

struct ChangeValidationInput {
    std::string overview;   // one line per speaker (build_speaker_summary)
    std::vector<ChangeRequest> requests;
};

struct ChangeVerdict {
    std::uint32_t seq = 0;
    float p_different = 0.0f;   // in [0, 1]
    float confidence = 0.0f;    // in [0, 1]
    std::optional<std::size_t> split_at_token;   // only a positive index
    std::string reasoning;
    bool operator==(const ChangeVerdict&) const = default;
};

struct ChangeValidationCall {
    using Input = ChangeValidationInput;
    using Output = std::vector<ChangeVerdict>;
    static constexpr std::string_view kName = "change_validation";
    static constexpr std::uint32_t kMaxTokens = 1024;
    static constexpr float kTemperature = 0.0f;
    std::string format_prompt(const Input& input) const;
    Result<Output> parse_output(std::string_view text) const;
};

namespace change_validation {

// The instruction that opens every prompt.
std::string_view instruction();
// The number after the first `key`, unclamped: a decimal, a percentage or a word ("no" 0,
// "low" 0.5, "medium" 0.7, "high" 0.9); none for anything else. The value must follow the key
// at once: "key= 0.8" and "key=-0.2" give none.
std::optional<float> extract_f32(std::string_view text, std::string_view key);
// The value of the first signal that starts with `prefix` and whose remainder, trailing "s"
// removed and trimmed, is a number ("gap: 1.25s" with "gap:" gives 1.25).
std::optional<float> parse_signal_numeric(std::span<const std::string> signals, std::string_view prefix);

}  // namespace change_validation
}  // namespace qv::speaker
