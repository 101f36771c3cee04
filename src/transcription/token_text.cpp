#include "transcription/token_text.h"

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"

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

std::optional<char32_t> spaced_row_start_char(std::string_view text) {
    auto first = first_code_point(text);
    if (!first || !is_unicode_whitespace(*first)) return std::nullopt;
    std::string_view rest = trim_start_unicode(text);
    while (!rest.empty() && std::string_view("\"'([{").find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);
    return first_code_point(rest);
}

bool spaced_start_is_word_char(std::string_view text) {
    auto c = spaced_row_start_char(text);
    return c && is_unicode_alphanumeric(*c);
}

bool spaced_start_is_ascii_capital_or_digit(std::string_view text) {
    auto c = spaced_row_start_char(text);
    return c && ((*c >= U'A' && *c <= U'Z') || (*c >= U'0' && *c <= U'9'));
}

bool spaced_start_is_ascii_lowercase(std::string_view text) {
    auto c = spaced_row_start_char(text);
    return c && *c >= U'a' && *c <= U'z';
}

bool spaced_start_is_ascii_capital(std::string_view text) {
    auto c = spaced_row_start_char(text);
    return c && *c >= U'A' && *c <= U'Z';
}

bool starts_with_space_punctuation_or_capital(std::string_view text) {
    const auto c = first_code_point(text);
    if (!c) return false;
    if (is_unicode_whitespace(*c) || is_ascii_punctuation(*c) || (*c >= U'A' && *c <= U'Z')) return true;
    return *c >= 0x80 && is_unicode_uppercase(*c);
}

namespace {

template <class Pick>
std::optional<char32_t> token_text_first_where(std::string_view text, Pick pick) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += code_point_at(text, i, c);
        if (pick(c)) return c;
    }
    return std::nullopt;
}

}  // namespace

bool first_letter_is_capital(std::string_view text) {
    auto c = token_text_first_where(text, has_alphabetic_property);
    return c && is_unicode_uppercase(*c);
}

bool first_word_char_is_capital(std::string_view text) {
    auto c = token_text_first_where(text, is_unicode_alphanumeric);
    return c && is_unicode_uppercase(*c);
}

bool first_word_char_is_lowercase(std::string_view text) {
    auto c = token_text_first_where(text, is_unicode_alphanumeric);
    return c && is_unicode_lowercase(*c);
}

bool starts_with_space_or_punctuation(std::string_view text) {
    const auto trimmed = trim_unicode(text);
    if (trimmed.empty()) return false;
    if (auto first = first_code_point(text); first && is_unicode_whitespace(*first)) return true;
    auto first = first_code_point(trimmed);
    return first && is_ascii_punctuation(*first);
}

namespace {

void token_text_count_words(std::string_view text, std::size_t& count, bool& in_word) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += code_point_at(text, i, c);
        if (is_unicode_alphanumeric(c)) {
            if (!in_word) ++count;
            in_word = true;
        } else if (c != U'\'' && c != U'\u2019') {
            in_word = false;
        }
    }
}

}  // namespace

std::size_t lexical_word_count(std::string_view text) {
    std::size_t count = 0;
    bool in_word = false;
    token_text_count_words(text, count, in_word);
    return count;
}

std::size_t lexical_word_count(std::span<const TokenTiming> tokens) {
    std::size_t count = 0;
    bool in_word = false;
    for (const auto& t : tokens) token_text_count_words(t.text, count, in_word);
    return count;
}

std::size_t alphanumeric_words_per_token(std::span<const TokenTiming> tokens) {
    std::size_t n = 0;
    for (const auto& t : tokens) n += count_alphanumeric_words(t.text);
    return n;
}

double mean_token_prob(std::span<const TokenTiming> tokens) {
    if (tokens.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& t : tokens) sum += t.prob;
    return sum / static_cast<double>(tokens.size());
}

}  // namespace qv::transcription
