#include "transcription/token_text.h"

#include "core/code_points.h"

namespace qv::transcription {

bool ends_with_one_of(std::string_view text, std::string_view marks) {
    const std::string_view s = trim_end_unicode(text);
    return !s.empty() && marks.find(s.back()) != std::string_view::npos;
}

bool ends_with_terminal_mark(std::string_view text) { return ends_with_one_of(text, ".!?"); }

bool token_ends_sentence(const TokenTiming& token) { return ends_with_terminal_mark(token.text); }

bool ends_sentence_past_closing_marks(std::string_view trimmed) {
    while (!trimmed.empty() && std::string_view("\"')]}").find(trimmed.back()) != std::string_view::npos)
        trimmed.remove_suffix(1);
    return !trimmed.empty() && std::string_view(".!?").find(trimmed.back()) != std::string_view::npos;
}

double mean_token_prob(std::span<const TokenTiming> tokens) {
    if (tokens.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& t : tokens) sum += t.prob;
    return sum / static_cast<double>(tokens.size());
}

}  // namespace qv::transcription
