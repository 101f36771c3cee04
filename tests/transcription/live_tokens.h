// Token literals for the live-decoding tests: tok(" word", start, end, prob).
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "transcription/segment.h"

namespace qv::transcription::live_test {

inline TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    TokenTiming t;
    t.text = std::move(text);
    t.start = start;
    t.end = end;
    t.prob = prob;
    t.logprob = -0.1f;
    return t;
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Effective ends as the turn-stream loop builds them: the token's end when after its start,
// else the next token's start when after it, else the start; clamped to the decoded span's end.
inline std::vector<double> effective_ends(const std::vector<TokenTiming>& tokens, double span_end) {
    std::vector<double> ends;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        double e = t.start;
        if (t.end > t.start) e = t.end;
        else if (i + 1 < tokens.size() && tokens[i + 1].start > t.start) e = tokens[i + 1].start;
        if (e > span_end) e = span_end;
        if (e < t.start) e = t.start;
        ends.push_back(e);
    }
    return ends;
}

}  // namespace qv::transcription::live_test
