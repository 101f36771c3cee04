#include "transcription/provisional_buffer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/code_points.h"
#include "core/unicode.h"
#include "transcription/sliding_stream.h"
#include "transcription/token_text.h"

namespace qv::transcription {
namespace {

// A token's end may run over the silence after it; clamping keeps a row from claiming the pause.
// A token without a usable end gets about a short word's length.
constexpr double kProvMaxTokenS = 2.0;
constexpr double kProvNoEndS = 0.2;
// Two runs close enough in time, the first not ending a sentence, are one stretch of speech.
constexpr double kProvMergeOverlapS = -0.25;
// Longer joins a reply given after a pause to the sentence before it; shorter splits one
// sentence at a breath.
constexpr double kProvMergeGapS = 1.2;
// An unfinished last run this short waits for the next decode instead of becoming a row.
constexpr double kProvHoldBackS = 8.0;

bool prov_visible(const TokenTiming& t) { return !trim_unicode(t.text).empty(); }

// Millisecond key of a start time; saturates like a checked cast, NaN gives 0.
std::int64_t prov_key_ms(double start) {
    double ms = start * 1000.0;
    if (std::isnan(ms)) return 0;
    if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

// By start, stable; NaN starts go last so the order stays a strict weak order.
void prov_sort(std::vector<TokenTiming>& tokens) {
    if (tokens.size() < 2) return;
    std::stable_sort(tokens.begin(), tokens.end(), [](const TokenTiming& a, const TokenTiming& b) {
        return !std::isnan(a.start) && (std::isnan(b.start) || a.start < b.start);
    });
}

std::optional<double> prov_max_clamped_end(std::span<const TokenTiming> tokens) {
    std::optional<double> m;
    for (const auto& t : tokens) {
        double e = clamped_token_end(t);
        if (std::isnan(e)) continue;
        if (!m || e > *m) m = e;
    }
    return m;
}

const TokenTiming* prov_first_visible(const ClusterRun& r) {
    for (const auto& t : r.tokens)
        if (prov_visible(t)) return &t;
    return nullptr;
}

const TokenTiming* prov_last_visible(const ClusterRun& r) {
    for (auto it = r.tokens.rbegin(); it != r.tokens.rend(); ++it)
        if (prov_visible(*it)) return &*it;
    return nullptr;
}

bool prov_merges(const ClusterRun& p, const ClusterRun& r) {
    const TokenTiming* lp = prov_last_visible(p);
    const TokenTiming* rf = prov_first_visible(r);
    if (!lp || !std::isfinite(lp->end) || !rf || !std::isfinite(rf->start)) return false;
    double gap = rf->start - clamped_token_end(*lp);
    return gap >= kProvMergeOverlapS && gap <= kProvMergeGapS && !token_ends_sentence(*lp);
}

Segment prov_segment(ClusterRun run) {
    Segment s;
    std::string text;
    for (auto& t : run.tokens) {
        t.end = clamped_token_end(t);
        text += t.text;
    }
    s.text = collapse_near_repeats_in_text(trim_start_unicode(text));
    s.start_time_seconds = run.tokens.front().start;
    s.end_time_seconds = run.tokens.back().end;
    s.confidence = 1.0;
    s.tokens = std::move(run.tokens);
    populate_segment_text_features(s);
    s.speaker_index = run.cluster_id;
    s.audio_source = "system";
    s.sequence_number = 0;
    s.is_final = true;
    s.tdrz_speaker_turn_next = false;
    return s;
}

}  // namespace

double clamped_token_end(const TokenTiming& t) {
    if (std::isfinite(t.end) && t.end > t.start) return t.start + std::min(t.end - t.start, kProvMaxTokenS);
    return t.start + kProvNoEndS;
}

std::vector<Segment> ProvisionalBuffer::append(std::int32_t cluster_id, std::span<const TokenTiming> tokens) {
    if (runs_.empty() || runs_.back().cluster_id != cluster_id) runs_.push_back(ClusterRun{.cluster_id = cluster_id});
    auto& tail = runs_.back();
    std::unordered_set<std::int64_t> seen;
    for (const auto& t : tail.tokens) seen.insert(prov_key_ms(t.start));
    // Keys of this call's tokens stay out of the set: one decode never repeats a token on purpose.
    for (const auto& t : tokens)
        if (!seen.contains(prov_key_ms(t.start))) tail.tokens.push_back(t);
    prov_sort(tail.tokens);
    if (auto m = prov_max_clamped_end(tokens); m && (!latest_end_s_ || *latest_end_s_ < *m)) latest_end_s_ = m;

    std::size_t total = 0;
    for (const auto& r : runs_) total += r.tokens.size();
    bool too_long = false;
    if (!runs_.front().tokens.empty() && !runs_.back().tokens.empty())
        too_long = clamped_token_end(runs_.back().tokens.back()) - runs_.front().tokens.front().start >= kForceSpanS;
    if (total >= kForceTokens || too_long) return finalize_runs(false);
    return {};
}

std::string ProvisionalBuffer::pending_text() const {
    std::string text;
    for (const auto& r : runs_)
        for (const auto& t : r.tokens) text += t.text;
    return std::string(trim_start_unicode(text));
}

std::vector<Segment> ProvisionalBuffer::finalize_runs(bool final) {
    std::vector<ClusterRun> taken = std::move(runs_);
    runs_.clear();
    std::vector<ClusterRun> merged;
    for (auto& r : taken) {
        if (r.tokens.empty()) continue;
        prov_sort(r.tokens);
        if (!merged.empty() && prov_merges(merged.back(), r)) {
            auto& p = merged.back();
            if (p.cluster_id != r.cluster_id) p.cluster_id = -1;
            p.tokens.insert(p.tokens.end(), r.tokens.begin(), r.tokens.end());
            prov_sort(p.tokens);
        } else {
            merged.push_back(std::move(r));
        }
    }

    latest_end_s_.reset();
    if (!final && !merged.empty()) {
        const auto& last = merged.back();
        const TokenTiming* lv = prov_last_visible(last);
        if (lv && !token_ends_sentence(*lv)) {
            double length = clamped_token_end(*lv) - last.tokens.front().start;
            if (std::isfinite(length) && length <= kProvHoldBackS) {
                latest_end_s_ = prov_max_clamped_end(last.tokens);
                runs_.push_back(std::move(merged.back()));
                merged.pop_back();
            }
        }
    }

    std::vector<Segment> out;
    out.reserve(merged.size());
    for (auto& r : merged)
        if (!r.tokens.empty()) out.push_back(prov_segment(std::move(r)));
    return out;
}

}  // namespace qv::transcription
