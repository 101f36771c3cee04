/*
 * Repairs and filters the child rows of a live commit, and looks up the stored row that a new one
 * may overlap. The clean-up re-cuts the children, sorts them and hands them through three row
 * passes; its samples and start time must belong to the same stretch of audio as the rows. The
 * duplicate filter compares a row with the ones right behind it, so it needs rows in time order.
 * It reduces texts to plain words first and then asks whether the repeating rows look unstable. No
 * state is kept between calls: what is shared is the caller's sequence counter and the database
 * handle.
 */
#include "session/live_child_cleanup.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/segments.h"
#include "session/app_state.h"
#include "transcription/token_timeline.h"
#include "transcription/row_reconciliation/system_row_cleanup.h"

namespace qv::session {
namespace {

namespace lbc = transcription;

// Enough of the child's text to find it in the log; the split line carries little else.
constexpr std::size_t kLccPreviewChars = 100;


// The gathered rows' tokens: unsure on average, or read back in time.
bool lcc_unstable(std::span<const Segment> rows) {
    // Tokens weigh equally whatever row they sit in, and a row without tokens counts as one token
    // with its own confidence. Three tokens at 0.9 and one bare row at 0.5 give 3.2 / 4 = 0.80,
    // which is under 0.86 and so unstable.
    double sum = 0.0;
    std::size_t n = 0;
    for (const Segment& r : rows) {
        if (r.tokens.empty()) {
            sum += r.confidence;
            ++n;
            continue;
        }
        for (const auto& t : r.tokens) sum += t.prob;
        n += r.tokens.size();
    }
    if (n > 0 && sum / static_cast<double>(n) < kDuplicateStableProb) return true;
    // Starting at minus infinity lets the first word pass. The mark is not reset between rows, so
    // a row reaching back into the one before it counts too: after a word ending at 4.00 s, a
    // start at 3.96 s passes and one at 3.90 s does not.
    double latest = -std::numeric_limits<double>::infinity();
    for (const Segment& r : rows)
        for (const auto& t : r.tokens) {
            if (!has_alphanumeric(t.text)) continue;
            if (t.start < latest - kDuplicateBackwardsS) return true;
            latest = std::max(latest, transcription::token_end_or_start(t));
        }
    return false;
}

}  // namespace

std::vector<std::string> normalized_live_child_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += code_point_at(text, i, c);
        // Skipped before the letter test, since falling through would end the word at the
        // apostrophe.
        if (c == U'\'' || c == U'\u2019') continue;
        if (is_unicode_alphanumeric(c)) {
            append_lowercase_full(word, c);
            continue;
        }
        if (!word.empty()) words.push_back(std::exchange(word, {}));
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::vector<Segment> cleanup_live_system_child_segments(std::vector<Segment> children, std::span<const float> samples,
                                                        double samples_start, std::atomic<std::int32_t>& sequence) {
    std::vector<Segment> rows;
    rows.reserve(children.size());
    for (Segment& child : children) {
        auto parts = lbc::split_segment_on_internal_acoustic_turns(child, samples, samples_start);
        if (!parts) {
            rows.push_back(std::move(child));
            continue;
        }
        for (std::size_t i = 0; i < parts->size(); ++i) {
            Segment& part = (*parts)[i];
            // With the counter at 20, child 12 cut in three becomes 12, 20 and 21. Relaxed order
            // is enough, as the numbers only have to be distinct.
            part.sequence_number =
                i == 0 ? child.sequence_number : static_cast<std::uint32_t>(sequence.fetch_add(1, std::memory_order_relaxed));
            part.audio_source = "system";
            transcription::populate_segment_text_features(part);
        }
        qv::log("[turn-stream] internal acoustic turn split seq={} parts={} text=\"{}\"", child.sequence_number,
                parts->size(), take_utf8_chars(child.text, kLccPreviewChars));
        for (Segment& part : *parts) rows.push_back(std::move(part));
    }
    if (rows.size() >= 2)
        std::stable_sort(rows.begin(), rows.end(), [](const Segment& a, const Segment& b) {
            if (a.start_time_seconds < b.start_time_seconds) return true;
            if (b.start_time_seconds < a.start_time_seconds) return false;
            return a.sequence_number < b.sequence_number;
        });
    rows = lbc::drop_unsupported_asr_island_children(std::move(rows), samples, samples_start);
    rows = lbc::coalesce_vetoed_child_start_continuations(std::move(rows), samples, samples_start);
    lbc::normalize_adjacent_child_edge_ownership(rows);
    return rows;
}

std::vector<Segment> filter_adjacent_duplicate_live_child_claims(std::vector<Segment> rows) {
    if (rows.size() <= 1) return rows;
    std::vector<bool> kept(rows.size(), true);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (!kept[j]) continue;
        const auto own = normalized_live_child_words(rows[j].text);
        if (own.size() < kDuplicateMinWords) continue;
        std::vector<std::string> gathered;
        double latest_end = rows[j].end_time_seconds;
        const double first_start = j + 1 < rows.size() ? rows[j + 1].start_time_seconds : 0.0;
        // The follow limit moves with the latest end, while the span limit stays tied to the first
        // follower's start. For a row ending at 10.0 s and a follower from 10.3 to 12.0 s, the
        // next may start up to 12.4 s and may not end past 16.3 s.
        for (std::size_t k = j + 1; k < rows.size() && k <= j + kDuplicateMaxRows; ++k) {
            const Segment& next = rows[k];
            if (!kept[k] || next.start_time_seconds > latest_end + kDuplicateFollowS ||
                next.end_time_seconds > first_start + kDuplicateSpanS)
                break;
            auto words = normalized_live_child_words(next.text);
            gathered.insert(gathered.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
            latest_end = std::max(latest_end, next.end_time_seconds);

            const std::size_t shorter = std::min(own.size(), gathered.size());
            std::size_t matched = 0;
            while (matched < shorter && own[matched] == gathered[matched]) ++matched;
            // The shared words must use up one side completely. Against a row of seven words,
            // followers holding just its first five count as a duplicate; followers that go on and
            // differ at the sixth word do not.
            const bool duplicate = matched >= kDuplicateMinWords && (matched == gathered.size() || matched == own.size());
            if (duplicate && lcc_unstable(std::span(rows).subspan(j + 1, k - j))) {
                std::fill(kept.begin() + static_cast<std::ptrdiff_t>(j + 1), kept.begin() + static_cast<std::ptrdiff_t>(k + 1),
                          false);
                qv::log("[turn-stream] dropped {} unstable duplicate live child claim(s) after seq={} matched_words={}",
                        k - j, rows[j].sequence_number, matched);
                break;
            }
            // A row of five words still gathers at seven follower words and stops at eight.
            if (gathered.size() > own.size() + 2) break;
        }
    }
    std::vector<Segment> out;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (kept[i]) out.push_back(std::move(rows[i]));
    return out;
}

std::optional<db::TranscriptSegment> previous_system_row_for_live_overlap_prefix_trim(AppState& state,
                                                                                      std::string_view session_id,
                                                                                      double t) {
    if (!std::isfinite(t)) return std::nullopt;
    auto rows = db::segments_ending_between(state.db, session_id, t - kOverlapBeforeS, t + kOverlapAfterS);
    if (!rows) return std::nullopt;
    std::optional<db::TranscriptSegment> best;
    for (auto& r : *rows) {
        if (r.audio_source != "system" || !std::isfinite(r.start_time_seconds) || !std::isfinite(r.end_time_seconds) ||
            !(r.start_time_seconds < t))
            continue;
        const bool later = !best || r.end_time_seconds > best->end_time_seconds ||
                           (!(r.end_time_seconds < best->end_time_seconds) && r.id > best->id);
        if (later) best = std::move(r);
    }
    return best;
}

}  // namespace qv::session
