// Collects the decoded system-audio tokens of the current stretch of speech in runs, one run per
// diarization cluster, drops tokens that overlapping decodes deliver twice, and turns the runs
// into finished Segments once speech pauses, grows too long (150 tokens or 30 s) or the session
// stops. Until then its text is shown as provisional text.
// Thread rule: not thread-safe; the application state keeps the one buffer behind a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/segment.h"

namespace qv::transcription {

struct ClusterRun {
    std::vector<TokenTiming> tokens;   // sorted by start
    std::int32_t cluster_id = -1;      // -1: pending or mixed
};

// The token's end as committed: at most 2 s after its start, 0.2 s when it has no usable end.
double clamped_token_end(const TokenTiming& token);

class ProvisionalBuffer {
public:
    static constexpr std::size_t kForceTokens = 150;
    static constexpr double kForceSpanS = 30.0;

    // Adds tokens to the tail run; returns the segments of a forced finalisation, usually none.
    std::vector<Segment> append(std::int32_t cluster_id, std::span<const TokenTiming> tokens);
    std::string pending_text() const;
    // Takes the runs out as segments; unless `final`, an unfinished short last run stays behind.
    std::vector<Segment> finalize_runs(bool final);

    std::optional<double> latest_end_s() const { return latest_end_s_; }
    const std::vector<ClusterRun>& runs() const { return runs_; }

private:
    std::optional<double> latest_end_s_;
    std::vector<ClusterRun> runs_;
};

}  // namespace qv::transcription
