#include "speaker/text_continuity_policy.h"

#include "core/unicode.h"
#include "transcription/token_text.h"

namespace qv::speaker::text_continuity_policy {
namespace {

// Text overrules the voices only when the case is plain: the next row follows within a breath and both
// rows hold enough words to read as one sentence cut in two. Looser limits move quick replies across.
constexpr double kMaxOverrideGapSecs = 0.35;
constexpr std::size_t kMinPreviousWords = 4;
constexpr std::size_t kMinNextWords = 3;
constexpr std::size_t kMinTotalWords = 8;

}  // namespace

std::optional<bool> acoustic_veto_override_for_llm_same_person(std::string_view previous_text,
                                                               std::string_view next_text, double gap_seconds) {
    if (!(gap_seconds >= 0.0 && gap_seconds <= kMaxOverrideGapSecs)) return std::nullopt;
    const auto previous = trim_unicode(previous_text);
    const auto next = trim_unicode(next_text);
    if (previous.empty() || next.empty() || transcription::ends_sentence_past_closing_marks(previous))
        return std::nullopt;
    const std::size_t p = count_alphanumeric_words(previous);
    const std::size_t q = count_alphanumeric_words(next);
    if (p < kMinPreviousWords || q < kMinNextWords || p + q < kMinTotalWords) return std::nullopt;
    return false;
}

}  // namespace qv::speaker::text_continuity_policy
