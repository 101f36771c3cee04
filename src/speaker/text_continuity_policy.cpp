#include "speaker/text_continuity_policy.h"

#include "core/unicode.h"

namespace qv::speaker::text_continuity_policy {
namespace {

constexpr double kMaxOverrideGapSecs = 0.35;
constexpr std::size_t kMinPreviousWords = 4;
constexpr std::size_t kMinNextWords = 3;
constexpr std::size_t kMinTotalWords = 8;

}  // namespace

std::size_t lexical_word_count(std::string_view text) {
    std::size_t n = 0;
    for (std::string_view piece : split_unicode_whitespace(text))
        if (has_alphanumeric(piece)) ++n;
    return n;
}

bool ends_sentence(std::string_view trimmed) {
    while (!trimmed.empty() && std::string_view("\"')]}").find(trimmed.back()) != std::string_view::npos)
        trimmed.remove_suffix(1);
    return !trimmed.empty() && std::string_view(".!?").find(trimmed.back()) != std::string_view::npos;
}

std::optional<bool> acoustic_veto_override_for_llm_same_person(std::string_view previous_text,
                                                               std::string_view next_text, double gap_seconds) {
    if (!(gap_seconds >= 0.0 && gap_seconds <= kMaxOverrideGapSecs)) return std::nullopt;
    const auto previous = trim_unicode(previous_text);
    const auto next = trim_unicode(next_text);
    if (previous.empty() || next.empty() || ends_sentence(previous)) return std::nullopt;
    const std::size_t p = lexical_word_count(previous);
    const std::size_t q = lexical_word_count(next);
    if (p < kMinPreviousWords || q < kMinNextWords || p + q < kMinTotalWords) return std::nullopt;
    return false;
}

}  // namespace qv::speaker::text_continuity_policy
