// Typed model calls: a call type formats its input into a prompt, the engine completes it,
// and the same type parses the text into its output.
//
//   struct NameExtractionCall {
//       using Input = ...; using Output = ...;
//       static constexpr std::string_view kName = "name_extraction";
//       static constexpr std::uint32_t kMaxTokens = 384;
//       static constexpr float kTemperature = 0.2f;
//       std::string format_prompt(const Input&) const;
//       Result<Output> parse_output(std::string_view text) const;
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "llm/shared_engine.h"

namespace qv::llm {

template <class C>
concept LlmCall = requires(const C& call, const typename C::Input& input, std::string_view text) {
    { C::kName } -> std::convertible_to<std::string_view>;
    { C::kMaxTokens } -> std::convertible_to<std::uint32_t>;
    { C::kTemperature } -> std::convertible_to<float>;
    { call.format_prompt(input) } -> std::convertible_to<std::string>;
    { call.parse_output(text) } -> std::same_as<Result<typename C::Output>>;
};

namespace call {

template <LlmCall C>
Result<typename C::Output> invoke(const C& call, const typename C::Input& input, const SharedLlmEngine& engine) {
    std::string prompt = call.format_prompt(input);
    auto text = engine.generate(prompt, C::kMaxTokens, C::kTemperature);
    if (!text) return std::unexpected(text.error());
    if (!*text) return failf("LLM engine not ready (call={})", C::kName);
    return call.parse_output(**text);
}

}  // namespace call
}  // namespace qv::llm
