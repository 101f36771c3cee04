// Token literals for the span tests: tok(" word", start, end, prob), and runs of texts laid out
// one after another.
#pragma once

#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/segment.h"

namespace qv::diarization::span_test {

using transcription::Segment;
using transcription::TokenTiming;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    return TokenTiming{.text = std::move(text), .start = start, .end = end, .prob = prob};
}

// One token per text: each `len_s` long, the next starting `step_s` after the previous start.
inline std::vector<TokenTiming> run(std::initializer_list<std::string_view> texts, double start = 0.0,
                                    double step_s = 0.3, double len_s = 0.25, float prob = 0.9f) {
    std::vector<TokenTiming> out;
    for (std::string_view t : texts) {
        double at = start + step_s * static_cast<double>(out.size());
        out.push_back(tok(std::string(t), at, at + len_s, prob));
    }
    return out;
}

// Words 0.25 s apart, each 0.22 s long: the pace of the row-edit tests.
inline std::vector<TokenTiming> words(std::initializer_list<std::string_view> texts, double start) {
    return run(texts, start, 0.25, 0.22);
}

// A row over the tokens: its text their concatenation, its times theirs.
inline Segment row_of(std::vector<TokenTiming> tokens) {
    Segment s{.speaker = "Speaker 1", .speaker_index = 1, .audio_source = "system", .tokens = std::move(tokens)};
    for (const auto& t : s.tokens) s.text += t.text;
    if (!s.tokens.empty()) {
        s.start_time_seconds = s.tokens.front().start;
        s.end_time_seconds = s.tokens.back().end;
    }
    return s;
}

// "We can ship it Friday. Sure." and the next row "Thanks for coming.": the reply "Sure." is
// glued to the end of the first row and runs straight into the second.
inline std::vector<TokenTiming> friday_current() {
    return {tok(" We", 10.00, 10.20), tok(" can", 10.20, 10.40), tok(" ship", 10.40, 10.70),
            tok(" it", 10.70, 10.80), tok(" Friday", 10.80, 11.20), tok(".", 11.20, 11.25),
            tok(" Sure", 11.60, 11.90), tok(".", 11.90, 11.95)};
}
inline std::vector<TokenTiming> friday_next(double opening_start = 11.96) {
    return {tok(" Thanks", opening_start, 12.30), tok(" for", 12.30, 12.45), tok(" coming", 12.45, 12.80),
            tok(".", 12.80, 12.85)};
}

}  // namespace qv::diarization::span_test
