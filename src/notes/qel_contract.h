// The deterministic check of a Qel draft before it becomes a proposal: status messages posing as
// content, placeholder scaffolding, hand-wavy gestures at examples and drafts too short to use.
// Its notes travel with the proposal; its class is stored in the payload, and the next pass's
// request names the class with a strategy to avoid it (notes/qel_work_prompt.h).
//
//   auto fit = qel_contract::validate_proposed_markdown(markdown, "replace");
//   payload["fit_notes"] = fit.fit_notes;
//   payload["regression_class"] = fit.regression_class ? regression_class_word(*fit.regression_class) : null;
//
// Checks, in order, on the draft's words (Unicode whitespace) and its lower-cased text; an edit
// of kind "remove" runs only the third:
//   1 status message     fewer than 80 words holding a completion phrase, or fewer than 50
//                        starting with "✅"
//   2 placeholders       any of 17 tokens ("[ticker]", " tbd", "company a", ...)
//   3 hand-wavy          "examples include:", "key patterns are:" and their kin, which announce
//                        instances the model rarely goes on to give
//   4 under-specified    1 to 29 words
// The class is the first of them that fired.
//
// Thread rule: pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::notes::qel_contract {

// Which check fired; when several did, the class of the earliest check counts.
enum class RegressionClass : std::uint8_t { StatusMessage, PlaceholderFramework, UnderSpec, HandWavyGenerality };

// "status_message", "placeholder_framework", "under_spec", "hand_wavy_generality".
std::string_view regression_class_word(RegressionClass c);
std::optional<RegressionClass> regression_class_from_word(std::string_view word);
// How the next request names the class ("too short / under-specified").
std::string_view regression_class_label(RegressionClass c);
// What the next pass is told to do differently.
std::string_view regression_class_strategy(RegressionClass c);

struct OutcomeFit {
    std::vector<std::string> fit_notes;   // in the order the checks added them
    std::optional<RegressionClass> regression_class;
};

OutcomeFit validate_proposed_markdown(std::string_view markdown, std::string_view edit_kind);

}  // namespace qv::notes::qel_contract
