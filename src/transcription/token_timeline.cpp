#include "transcription/token_timeline.h"

#include <cmath>

namespace qv::transcription {

double token_end_or_start(const TokenTiming& t) { return std::isfinite(t.end) && t.end > t.start ? t.end : t.start; }

std::optional<std::pair<double, double>> token_window_span(std::span<const TokenTiming> tokens) {
    std::optional<double> lo, hi;
    for (const auto& t : tokens) {
        double s = t.start;
        double e = token_end_or_start(t);
        if (!std::isfinite(s)) {
            if (!std::isfinite(e)) continue;
            s = e;
        }
        if (!std::isfinite(e)) e = s;
        if (!lo || s < *lo) lo = s;
        if (!hi || e > *hi) hi = e;
    }
    if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) || !(*hi > *lo)) return std::nullopt;
    return std::pair{*lo, *hi};
}

}  // namespace qv::transcription
