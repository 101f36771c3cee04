#include "transcription/splitter.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/code_points.h"
#include "core/unicode.h"

namespace qv::transcription {
namespace {

// A word piece after a pause longer than this starts a new word.
constexpr double kSplitterSpaceGap = 0.15;

bool splitter_alnum(std::optional<char32_t> c) { return c && is_unicode_alphanumeric(*c); }

}  // namespace

std::string SplitError::message() const {
    switch (kind) {
        case Kind::TooFewTokens: return "parent segment has fewer than 2 tokens";
        case Kind::NoSplitPoints: return "no split points provided";
        case Kind::TokenIndexOutOfRange: return fmt::format("token_index {} out of range for {} tokens", first, second);
        case Kind::NotStrictlyIncreasing: return "split points must be strictly increasing";
        case Kind::NonPositiveDuration:
            return fmt::format("split child has non-positive duration for token range {}..{}", first, second);
    }
    return {};
}

std::string join_split_tokens(std::span<const TokenTiming> tokens) {
    std::string t;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const auto& tok = tokens[k];
        std::string_view stripped = trim_start_unicode(tok.text);
        if (t.empty()) {
            t.append(stripped);
            continue;
        }
        auto first = first_code_point(tok.text);
        if (first && is_unicode_whitespace(*first)) {
            t.append(tok.text);
            continue;
        }
        if (k > 0 && splitter_alnum(last_code_point(trim_end_unicode(t))) &&
            splitter_alnum(first_code_point(stripped))) {
            const auto& prev = tokens[k - 1];
            double gap = tok.start - std::max(prev.start, prev.end);
            if (std::isfinite(gap) && gap > kSplitterSpaceGap) t.push_back(' ');
        }
        t.append(stripped);
    }
    return t;
}

std::expected<std::vector<Segment>, SplitError> split_segment(const Segment& parent,
                                                              std::span<const SplitPoint> points) {
    using Kind = SplitError::Kind;
    const std::size_t n = parent.tokens.size();
    if (points.empty()) return std::unexpected(SplitError{.kind = Kind::NoSplitPoints});
    if (n < 2) return std::unexpected(SplitError{.kind = Kind::TooFewTokens});
    for (const auto& p : points)
        if (p.token_index == 0 || p.token_index >= n)
            return std::unexpected(SplitError{.kind = Kind::TokenIndexOutOfRange, .first = p.token_index, .second = n});
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i].token_index <= points[i - 1].token_index)
            return std::unexpected(SplitError{.kind = Kind::NotStrictlyIncreasing});

    std::vector<std::size_t> bounds{0};
    for (const auto& p : points) bounds.push_back(p.token_index);
    bounds.push_back(n);

    std::vector<Segment> children;
    children.reserve(points.size() + 1);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const std::size_t b0 = bounds[k], b1 = bounds[k + 1];
        std::span<const TokenTiming> toks(parent.tokens.data() + b0, b1 - b0);
        Segment c;
        c.speaker = k == 0 ? parent.speaker : points[k - 1].speaker;
        c.speaker_index = k == 0 ? parent.speaker_index : points[k - 1].speaker_index;
        c.start_time_seconds = toks.front().start;
        if (b1 < n) {
            // A pause between two children belongs to the earlier one.
            c.end_time_seconds = parent.tokens[b1].start;
        } else {
            const auto& last = parent.tokens.back();
            c.end_time_seconds = last.end > last.start ? last.end : parent.end_time_seconds;
        }
        if (!(c.end_time_seconds > c.start_time_seconds)) {
            if (toks.back().end > c.start_time_seconds) c.end_time_seconds = toks.back().end;
            else return std::unexpected(SplitError{.kind = Kind::NonPositiveDuration, .first = b0, .second = b1});
        }
        c.text = join_split_tokens(toks);
        c.tokens.assign(toks.begin(), toks.end());
        populate_segment_text_features(c);
        c.avg_logprob = parent.avg_logprob;   // the parent's, not the child's own mean
        c.sequence_number = parent.sequence_number;
        c.audio_source = parent.audio_source;
        c.confidence = parent.confidence;
        c.is_final = parent.is_final;
        c.tdrz_speaker_turn_next = parent.tdrz_speaker_turn_next;
        c.speaker_identity_status = parent.speaker_identity_status;
        children.push_back(std::move(c));
    }
    return children;
}

}  // namespace qv::transcription
