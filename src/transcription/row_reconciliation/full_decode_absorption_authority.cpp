/*
 * Decides whether a stored row may be deleted because a full decode replaced it. Three tests run
 * in turn and the first to pass authorizes the delete: the spans by themselves, then the absorbing
 * spans joined with close rows that stay, and last a looser test for a row that stops
 * mid-sentence. Nothing is deleted here; the answer is only a yes or no.
 */
#include "transcription/row_reconciliation/full_decode_absorption_authority.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "transcription/row_reconciliation/full_decode_reconcile.h"

namespace qv::transcription {
namespace {

// Words and text that may vouch for a row's words, placed in time by `start`.
struct AuthorityEvidence {
    double start = 0.0;
    std::vector<std::string> words;
    std::string text;
};

bool authority_absorbs(const FullDecodeGapSpan& span, std::int64_t id) {
    return std::find(span.absorbed_row_ids.begin(), span.absorbed_row_ids.end(), id) != span.absorbed_row_ids.end();
}

std::string authority_raw_text(std::span<const TokenTiming> tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.text;
    return out;
}

// Overlapping by more than 0.05 s, or following or preceding within 0.25 s.
bool authority_close(const db::TranscriptSegment& row, const db::TranscriptSegment& r) {
    const double overlap = std::max(std::min(row.end_time_seconds, r.end_time_seconds) -
                                        std::max(row.start_time_seconds, r.start_time_seconds),
                                    0.0);
    if (overlap > 0.05) return true;
    // Picks the side `r` lies on. For a row at 10.0 to 12.0, an `r` at 12.2 to 14.0 follows with a
    // gap of 0.2 and is close; one at 8.0 to 9.9 precedes with a gap of 0.1 and is close too.
    const double gap = r.end_time_seconds > row.start_time_seconds ? r.start_time_seconds - row.end_time_seconds
                                                                   : row.start_time_seconds - r.end_time_seconds;
    return std::isfinite(gap) && gap >= 0.0 && gap <= 0.25;
}

// Stable by start; an insertion sort, so an entry whose start does not compare stays put
// instead of breaking the sort.
void authority_sort(std::vector<AuthorityEvidence>& evidence) {
    for (std::size_t i = 1; i < evidence.size(); ++i)
        for (std::size_t j = i; j > 0 && evidence[j].start < evidence[j - 1].start; --j)
            std::swap(evidence[j], evidence[j - 1]);
}

// Takes the evidence by value because its words are moved out. Sorting first puts spans and
// neighbouring rows in spoken order, whichever was collected first.
bool authority_covered_by_evidence(const db::TranscriptSegment& row, std::vector<AuthorityEvidence> evidence) {
    authority_sort(evidence);
    std::vector<std::string> words;
    std::string text;
    for (auto& e : evidence) {
        words.insert(words.end(), std::make_move_iterator(e.words.begin()), std::make_move_iterator(e.words.end()));
        // The space keeps the last word of one piece from running into the first word of the next.
        if (!text.empty()) text += ' ';
        text += e.text;
    }
    return row_delete_is_lossless_from_words_and_text(row.text, words, text);
}

// A row that stops mid-sentence, replaced by spans that finish the sentence from the row's own
// first words on.
bool authority_start_covered(const db::TranscriptSegment& row, std::span<const FullDecodeGapSpan> spans) {
    const auto row_words = text_words(row.text);
    // Such a short row can never reach the three matched words asked for below, and leaving here
    // also keeps it from passing on shared characters alone.
    if (row_words.size() < 3) return false;
    std::vector<std::string> words;
    std::string text;
    bool finished = false;
    // The infinities let the first absorbing span set both bounds. A NaN bound never replaces
    // them, so the time check below then fails.
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    for (const auto& span : spans) {
        if (!authority_absorbs(span, row.id)) continue;
        auto w = token_words(span.tokens);
        words.insert(words.end(), std::make_move_iterator(w.begin()), std::make_move_iterator(w.end()));
        // Spans are joined in the order given, without sorting, and the comparison of beginnings
        // below depends on that order.
        text += authority_raw_text(span.tokens);
        if (!span.tokens.empty() && ends_with_terminal_mark(span.tokens.back().text)) finished = true;
        if (span.start < first) first = span.start;
        if (span.end > last) last = span.end;
    }
    // The negated comparisons make a NaN time refuse the delete. A row at 10.0 to 12.0 needs spans
    // that begin by 10.25 and reach at least 11.75.
    if (words.empty() || !finished || !(first <= row.start_time_seconds + 0.25) ||
        !(last >= row.end_time_seconds - 0.25))
        return false;
    const std::size_t m = ordered_match_count(row_words, words);
    const auto a = normalized_chars(row.text);
    const auto b = normalized_chars(text);
    if (a.empty()) return false;
    // Of 3 row words all 3 must match in order, of 5 words 4, of 10 words 7.
    const bool by_words = m >= 3 && static_cast<double>(m) / static_cast<double>(row_words.size()) >= 0.7;
    if (!by_words && !normalized_chars_share_run(a, b, 0.78, 12)) return false;
    // Length of the common beginning; the four-iterator form stops at the end of the shorter text.
    const auto agree = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    // Both limits must hold: a row of 20 characters must agree in full, one of 40 in its first 24,
    // one of 60 in its first 33.
    return static_cast<double>(agree) / static_cast<double>(a.size()) >= 0.55 && agree >= std::min<std::size_t>(a.size(), 24);
}

}  // namespace

bool absorbed_row_delete_is_authorized(const db::TranscriptSegment& row, std::span<const db::TranscriptSegment> rows,
                                       std::span<const FullDecodeGapSpan> spans) {
    // Pointers spare copying the rows; they refer into `rows` and are used only during this call.
    std::vector<const db::TranscriptSegment*> refs;
    refs.reserve(rows.size());
    for (const auto& r : rows) refs.push_back(&r);
    return absorbed_row_delete_is_authorized_for_refs(row, refs, spans);
}

bool absorbed_row_delete_is_authorized_for_refs(const db::TranscriptSegment& row, RowRefs rows,
                                                std::span<const FullDecodeGapSpan> spans) {
    if (absorbed_row_delete_is_lossless(row, spans)) return true;
    std::vector<AuthorityEvidence> evidence;
    for (const auto& span : spans)
        if (authority_absorbs(span, row.id))
            evidence.push_back({span.start, token_words(span.tokens), authority_raw_text(span.tokens)});
    for (const auto* r : rows) {
        // The row itself is skipped, since its own words would otherwise vouch for its own
        // deletion.
        if (r->id == row.id || r->audio_source != row.audio_source || !authority_close(row, *r)) continue;
        // A neighbour that some span absorbs may be deleted as well, so it cannot vouch; otherwise
        // two rows could justify each other's removal and both texts be lost.
        const bool absorbed =
            std::any_of(spans.begin(), spans.end(), [&](const FullDecodeGapSpan& s) { return authority_absorbs(s, r->id); });
        if (!absorbed) evidence.push_back({r->start_time_seconds, text_words(r->text), r->text});
    }
    if (!evidence.empty() && authority_covered_by_evidence(row, std::move(evidence))) return true;
    // A row that already ends its sentence gets no looser test; only a cut-off one may be replaced
    // by a longer wording.
    if (ends_with_terminal_mark(row.text)) return false;
    return authority_start_covered(row, spans);
}

}  // namespace qv::transcription
