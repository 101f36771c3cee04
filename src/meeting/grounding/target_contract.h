// What one generated output must achieve: a short, checkable statement the model writes per
// surface and scope, against which the finished output is later measured. A plain value,
// copied whole when handed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::meeting::grounding {

struct TargetContract {
    std::string intent;                          // what the user actually wants, one or two sentences
    std::string domain_context;                  // the subject area the output must be fluent in
    std::string audience_use;                    // who reads the output and what they do with it
    std::vector<std::string> success_criteria;   // falsifiable checks, in order
    std::vector<std::string> relevance_anchors;  // entities, topics or figures the output must address
    std::vector<std::string> disallowed;         // failure shapes to avoid
    std::string output_level;                    // "quick_edit", "living_update", "level_1_artifact"; empty when unknown
    std::uint32_t minimum_words = 0;             // 0: no floor
    std::uint32_t minimum_sections = 0;          // 0: no floor
    std::uint32_t version = 0;                   // 0: not given
    std::optional<std::string> revised_reason;
};

}  // namespace qv::meeting::grounding
