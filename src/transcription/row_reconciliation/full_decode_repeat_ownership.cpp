/*
 * Runs the cheap size and time checks first, picks one earlier span as the claim, and compares
 * texts last, by characters and then by words.
 */
#include "transcription/row_reconciliation/full_decode_repeat_ownership.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"

namespace qv::transcription {

bool token_chunk_repeats_prior_unabsorbed_gap_claim(std::span<const TokenTiming> tokens,
                                                    std::span<const FullDecodeGapSpan> spans) {
    if (tokens.empty()) return false;
    const auto words = token_words(tokens);
    if (words.size() < 4) return false;
    // The raw token texts run together: their normalised text is the tokens' normalised texts.
    const std::string chars = normalized_tokens_text(tokens);
    if (utf8_length(chars) < 18) return false;
    const double t = tokens.front().start;
    if (!std::isfinite(t)) return false;

    // The search runs from the back of the list, and the first hit decides alone: if it absorbed
    // rows, no earlier span is tried.
    const auto claim = std::find_if(spans.rbegin(), spans.rend(), [&](const FullDecodeGapSpan& s) {
        return std::isfinite(s.start) && std::isfinite(s.end) && s.end <= t + 0.25;
    });
    if (claim == spans.rend() || !claim->absorbed_row_ids.empty()) return false;
    const double since = t - claim->start;
    if (!std::isfinite(since) || since < -0.25 || since > 180.0) return false;
    if (normalized_text(claim->text) == chars) return true;
    const auto claimed = text_words(claim->text);
    // This form of equal also compares the lengths, so one extra word fails, while words_match
    // lets "meet" pair with "meeting".
    return std::equal(claimed.begin(), claimed.end(), words.begin(), words.end(), words_match);
}

}  // namespace qv::transcription
