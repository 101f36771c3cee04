/*
 * Gives a row its token timings from the first source that has them: the tokens stored for it,
 * else the feature rows around its time range. A failed read of the stored tokens is logged and
 * falls through to the feature rows just as an empty result does, while a failed feature read or
 * alignment ends in an empty list. Alignment reduces the row and the features to keys, tries each
 * feature row as a start and keeps the cheapest run that spells the row. That run is then cut out
 * of the fetched rows and turned into tokens.
 */
#include "diarization/spans/speaker_span_row_tokens.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/code_points.h"
#include "core/log.h"
#include "db/database.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "diarization/spans/span_boundary_tokens.h"

namespace qv::diarization::speaker_span_row_tokens {
namespace {

using transcription::TokenTiming;

// A candidate run with its cost in seconds; lower is better.
struct RtMatch {
    FeatureRun run;
    double cost = 0.0;
};

// The run of feature rows from `s` whose keys spell `key` exactly; none when it strays from it.
std::optional<std::size_t> rt_match_from(const std::vector<std::string>& keys, std::size_t s, std::string_view key) {
    std::size_t built = 0;
    for (std::size_t j = s; j < keys.size(); ++j) {
        const std::string& k = keys[j];
        // Punctuation rows have an empty key and are passed over, so they neither break a run nor
        // end one.
        if (k.empty()) continue;
        // For the key "wecanship", rows "we", "can", "ship" bring built to 2, 5 and 9, and the run
        // ends there. A last row "shipping" fails, since compare sees only the "ship" that is left
        // of the key: a run has to end where a feature row ends.
        if (key.compare(built, k.size(), k) != 0) return std::nullopt;
        built += k.size();
        if (built == key.size()) return j;
    }
    return std::nullopt;
}

// Cost of a match: how far its ends lie from the row's; NaN counts as the worst.
double rt_cost(std::span<const db::TokenFeatureRow> rows, const FeatureRun& m, const db::TranscriptSegment& row) {
    // A row at 10.0 to 12.0 s and a run at 10.1 to 11.8 s cost 0.1 + 0.2 = 0.3; early and late
    // count alike.
    double cost = std::abs(rows[m.first].t_start - row.start_time_seconds) +
                  std::abs(rows[m.last].t_end - row.end_time_seconds);
    // A NaN kept as the first best would make each later "less than" false and so could not be
    // replaced. Infinity can be beaten by a finite cost, yet still stands when no other run
    // matches.
    return std::isnan(cost) ? std::numeric_limits<double>::infinity() : cost;
}

// Trailing white space is trimmed first, so "Sure. " counts as ending in its full stop; text with
// nothing left gives false.
bool rt_ends_in_non_word(std::string_view text) {
    auto last = last_code_point(trim_end_unicode(text));
    return last && !span_boundary_tokens::is_word_char(*last);
}

std::optional<RtMatch> rt_best_alignment(std::span<const db::TokenFeatureRow> rows,
                                         const db::TranscriptSegment& row, std::string_view key) {
    std::vector<std::string> keys(rows.size());
    for (std::size_t j = 0; j < rows.size(); ++j) append_alignment_text(keys[j], rows[j].token_text);
    const bool take_punctuation = rt_ends_in_non_word(row.text);
    std::optional<RtMatch> best;
    // A start on a punctuation row spells the same text as a start on the word after it, so both
    // are candidates and the cost decides between them.
    for (std::size_t s = 0; s < rows.size(); ++s) {
        auto last = rt_match_from(keys, s, key);
        if (!last) continue;
        RtMatch m{.run = {.first = s, .last = *last}};
        if (take_punctuation)
            while (m.run.last + 1 < rows.size() && keys[m.run.last + 1].empty()) ++m.run.last;
        // Costed after the punctuation is taken along, so the end compared with the row's is that
        // of the extended run.
        m.cost = rt_cost(rows, m.run, row);
        if (!best || m.cost < best->cost) best = m;
    }
    return best;
}

}  // namespace

std::vector<TokenTiming> recover_row_token_timings(db::Database& db, std::string_view session_id,
                                                   const db::TranscriptSegment& row, std::string_view caller_tag,
                                                   double padding_secs) {
    std::vector<TokenTiming> out;
    auto owned = db::get_segment_tokens(db, session_id, row.id);
    if (!owned) {
        log("[span-row-tokens] {} owned token fetch failed id={}: {}", caller_tag, row.id, owned.error().message());
    } else if (!owned->empty()) {
        return tokens_from_stored(*owned);
    }
    auto rows = db.get_token_features_for_time_range(session_id, row.start_time_seconds - padding_secs,
                                                     row.end_time_seconds + padding_secs);
    if (!rows) {
        log("[span-row-tokens] {} feature fetch failed id={}: {}", caller_tag, row.id, rows.error().message());
        return out;
    }
    const auto match = align_row_text_to_feature_rows(*rows, row);
    if (!match) {
        log("[span-row-tokens] {} alignment failed id={} row=\"{}\" fetched=\"{}\"", caller_tag, row.id,
            preview_text(row.text), preview_text(joined_feature_text(*rows)));
        return out;
    }
    // The run's last index is inclusive, hence the + 1: first 2 and last 4 take three rows. The
    // indices refer to the list that was aligned, so the same fetched rows must be sliced here.
    return tokens_from_feature_rows(std::span(*rows).subspan(match->first, match->last - match->first + 1));
}

std::vector<TokenTiming> tokens_from_stored(std::span<const db::SegmentTokenRow> stored) {
    std::vector<TokenTiming> out;
    out.reserve(stored.size());
    for (const auto& t : stored)
        out.push_back(
            {.text = t.token_text, .start = t.t_start, .end = t.t_end, .prob = static_cast<float>(t.token_prob)});
    return out;
}

std::vector<TokenTiming> tokens_from_feature_rows(std::span<const db::TokenFeatureRow> features) {
    std::vector<TokenTiming> out;
    out.reserve(features.size());
    for (const auto& r : features)
        out.push_back({.text = r.token_text, .start = r.t_start, .end = r.t_end, .prob = 1.0f});
    return out;
}

std::string joined_feature_text(std::span<const db::TokenFeatureRow> features) {
    std::string out;
    for (const auto& r : features) out += r.token_text;
    return out;
}

std::optional<FeatureRun> align_row_text_to_feature_rows(std::span<const db::TokenFeatureRow> features,
                                                         const db::TranscriptSegment& row) {
    std::string key;
    append_alignment_text(key, row.text);
    // Text of punctuation alone has an empty key, which no run can spell.
    if (features.empty() || key.empty()) return std::nullopt;
    auto best = rt_best_alignment(features, row, key);
    if (!best) return std::nullopt;
    return best->run;
}

}  // namespace qv::diarization::speaker_span_row_tokens
