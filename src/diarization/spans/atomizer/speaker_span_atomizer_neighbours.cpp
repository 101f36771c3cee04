// The atomizer's three neighbour merges: a fragment row folded into the row after it. They share
// the walk and the write; each has its own test of a pair.
#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_decision.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "transcription/segment_rows.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Row = db::TranscriptSegment;
using Tokens = std::span<const TokenTiming>;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;

// Row tokens are read 50 ms past the stored edges, as in the other row passes: words timed just
// outside still belong to the row; wider would take in the neighbour's edge words.
constexpr double kNbrPaddingS = 0.05;

// Tiny orphan: a blip of 1 or 2 words lasting at most 0.15 s, close before the next row. A short
// sentence stays when it is confident or lasts 0.08 s.
constexpr std::size_t kNbrTinyMaxWords = 2;
// A row this short is a blip of timing rather than a turn; longer, it may be a real short word.
constexpr double kNbrTinyMaxS = 0.15;
// It must come before the next row, overlapping it by no more than jitter; further off than 2 s it
// is not the start of that row and is left alone.
constexpr double kNbrTinyMinGapS = -0.05;
constexpr double kNbrTinyMaxGapS = 2.0;
// A complete short sentence may be a real quick reply, so it is merged only when both weak and brief.
constexpr std::size_t kNbrTinySentenceMinWords = 2;
constexpr std::size_t kNbrTinySentenceMaxWords = 6;
// Scored at this or more, the reply is trusted as said by its own speaker.
constexpr double kNbrTinySentenceConfidence = 0.55;
// Tokens spanning this much were heard as speech; below it even their timing is unreliable.
constexpr double kNbrTinySentenceMinS = 0.08;

// Dangling prefix: an unfinished phrase of 2 to 6 words said within 2.75 s.
// The size of the short sentences the row clean-up looks for: too short to stand as a turn, and
// finished by the lower-case next row.
constexpr std::size_t kNbrDanglingMinWords = 2;
constexpr std::size_t kNbrDanglingMaxWords = 6;
constexpr double kNbrDanglingMaxS = 2.75;
// The next row picks it up within the same 1.6 s a continuation is allowed; after a longer pause the
// speaker left the phrase unfinished.
constexpr double kNbrDanglingMinGapS = -0.15;
constexpr double kNbrDanglingMaxGapS = 1.6;

// Continuation: an unfinished sentence of 2 to 20 words within 6.25 s; the pair within 12 s.
constexpr std::size_t kNbrContMinWords = 2;
// A longer row says enough on its own; joined wrongly it would hide a turn inside one long row.
constexpr std::size_t kNbrContMaxWords = 20;
// From here a wrong join costs more, so a sentence this long joins only a close, plainly continuing
// row of a compatible speaker.
constexpr std::size_t kNbrContLongWords = 17;
// Longer, and the joined row grows too long to read as one sentence.
constexpr double kNbrContMaxCurrentS = 6.25;
constexpr double kNbrContMaxPairS = 12.0;
// A longer pause is a break between turns even where the sentence looks unfinished.
constexpr double kNbrContMaxGapS = 1.6;
// A deeper overlap is not one sentence carried on; wider would join rows spoken over each other.
constexpr double kNbrContMinGapS = -0.45;
// A next row that completes the sentence at once is evidence enough to allow a wider overlap.
constexpr double kNbrContMinGapCompletionS = -0.7;
// Tighter than the general 1.6 s: a long sentence joins only across a short pause.
constexpr double kNbrContLongMaxGapS = 0.85;

bool nbr_within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }
bool nbr_ends_question(const TokenTiming& t) { return trim_end_unicode(t.text).ends_with('?'); }
bool nbr_boundary_is(const Row& row, std::string_view source) { return row.span_boundary_source == source; }

// Last token end - first token start; none unless finite and positive.
std::optional<double> nbr_token_span(Tokens tokens) {
    if (tokens.empty()) return std::nullopt;
    const double s = tokens.back().end - tokens.front().start;
    if (!std::isfinite(s) || !(s > 0.0)) return std::nullopt;
    return s;
}

// The tokens are one sentence: the last ends it and no other token ends one.
bool nbr_one_sentence(Tokens tokens) {
    if (tokens.empty() || !ends_with_terminal_mark(tokens.back().text)) return false;
    return std::none_of(tokens.begin(), tokens.end() - 1,
                        [](const TokenTiming& t) { return ends_with_terminal_mark(t.text); });
}

bool nbr_tiny_row_fits(const Row& current, const Row& next) {
    const double s = current.end_time_seconds - current.start_time_seconds;
    return std::isfinite(current.start_time_seconds) && std::isfinite(current.end_time_seconds) &&
           s <= kNbrTinyMaxS && !nbr_boundary_is(next, "TurnCue");
}

bool nbr_tiny_fits(const Row& current, const Row&, Tokens c, Tokens n) {
    const std::size_t words = lexical_word_count(c);
    if (nbr_one_sentence(c) && words >= kNbrTinySentenceMinWords && words <= kNbrTinySentenceMaxWords) {
        const double row_s = current.end_time_seconds - current.start_time_seconds;
        const double longest = std::max(std::isfinite(row_s) ? row_s : 0.0, nbr_token_span(c).value_or(0.0));
        if (current.span_confidence.value_or(current.confidence) >= kNbrTinySentenceConfidence ||
            longest >= kNbrTinySentenceMinS)
            return false;
    }
    if (std::any_of(c.begin(), c.end(), nbr_ends_question)) return false;
    if (words < 1 || words > kNbrTinyMaxWords) return false;
    return nbr_within(n.front().start - current.end_time_seconds, kNbrTinyMinGapS, kNbrTinyMaxGapS);
}

bool nbr_dangling_row_fits(const Row& current, const Row& next) {
    return !pair_crosses_protected_pyannote_boundary(current, next);
}

bool nbr_dangling_fits(const Row&, const Row&, Tokens c, Tokens n) {
    if (ends_with_terminal_mark(c.back().text)) return false;
    const std::size_t words = lexical_word_count(c);
    if (words < kNbrDanglingMinWords || words > kNbrDanglingMaxWords) return false;
    const auto span = nbr_token_span(c);
    if (!span || *span > kNbrDanglingMaxS) return false;
    return nbr_within(n.front().start - c.back().end, kNbrDanglingMinGapS, kNbrDanglingMaxGapS) &&
           token_starts_like_continuation(n.front().text);
}

bool nbr_speakers_compatible(const Row& a, const Row& b) {
    return a.speaker_index < 1 || b.speaker_index < 1 || a.speaker_index == b.speaker_index;
}

bool nbr_continuation_row_fits(const Row& current, const Row& next) {
    return nbr_speakers_compatible(current, next) && !pair_crosses_protected_pyannote_boundary(current, next) &&
           !nbr_boundary_is(next, "TurnCue");
}

// Every sentence end before the last token is a period of an initialism or an extension.
bool nbr_no_interior_sentence_end(Tokens c) {
    for (std::size_t k = 1; k < c.size(); ++k)
        if (ends_with_terminal_mark(c[k - 1].text) &&
            !joined_boundary_is_initialism_or_extension_continuation(c.first(k), c[k]))
            return false;
    return true;
}

bool nbr_continuation_fits(const Row& current, const Row& next, Tokens c, Tokens n) {
    if (ends_with_terminal_mark(c.back().text) || std::any_of(c.begin(), c.end(), nbr_ends_question)) return false;
    if (!nbr_no_interior_sentence_end(c)) return false;
    const std::size_t w = lexical_word_count(c);
    if (w < kNbrContMinWords || w > kNbrContMaxWords) return false;
    const auto span = nbr_token_span(c);
    if (!span || *span > kNbrContMaxCurrentS ||
        !(next.end_time_seconds - current.start_time_seconds <= kNbrContMaxPairS))
        return false;
    const double g = n.front().start - c.back().end;
    const double min_gap =
        nonterminal_terminal_completion_continuation(c, n) ? kNbrContMinGapCompletionS : kNbrContMinGapS;
    if (!nbr_within(g, min_gap, kNbrContMaxGapS)) return false;
    if (auto at = live_continuation_partial_split_index(n);
        at && weak_partial_prefix_crosses_short_current_boundary(c, n, *at, w))
        return false;
    if (unfinished_continuation_crosses_materialized_boundary(c, n, w, g)) return false;

    const bool continues = token_starts_like_continuation(n.front().text);
    bool initialism = false;
    if (joined_boundary_is_initialism_or_extension_continuation(c, n)) {
        if (w < kNbrContLongWords) return true;
        initialism = true;
    } else {
        initialism = next_starts_initialism_unit(n);
        if (w < kNbrContLongWords)
            return continues || initialism ||
                   current_ends_with_unstable_tail_before_uppercase_continuation(c, n.front().text, w, g);
    }
    // A long sentence joins only a close, plainly continuing row of the same or an unknown speaker.
    const bool same_speaker = current.speaker_index < 0 || next.speaker_index < 0 ||
                              current.speaker_index == next.speaker_index;
    return g <= kNbrContLongMaxGapS && same_speaker && (continues || initialism);
}

struct NbrStep {
    std::string_view line;   // "[span-atomize] tiny-orphan": every line of the step starts with it
    std::string_view current_tag;
    std::string_view next_tag;
    std::string_view source;
    float confidence = 0.0f;
    bool (*row_fits)(const Row& current, const Row& next);   // tested before any token is read
    bool (*fits)(const Row& current, const Row& next, Tokens c, Tokens n);
};

constexpr NbrStep kNbrTinyOrphan{"[span-atomize] tiny-orphan", "span-atomize tiny-orphan current",
                                 "span-atomize tiny-orphan next", "span_atomizer_tiny_orphan", 0.5f,
                                 nbr_tiny_row_fits, nbr_tiny_fits};
constexpr NbrStep kNbrDangling{"[span-atomize] dangling prefix", "span-atomize dangling current",
                               "span-atomize dangling next", "span_atomizer_dangling_prefix", 0.56f,
                               nbr_dangling_row_fits, nbr_dangling_fits};
constexpr NbrStep kNbrContinuation{"[span-atomize] continuation", "span-atomize continuation current",
                                   "span-atomize continuation next", "span_atomizer_continuation", 0.6f,
                                   nbr_continuation_row_fits, nbr_continuation_fits};

// Moves the current row's tokens to the front of the next row and deletes the current row.
bool nbr_merge(db::Database& db, std::string_view session_id, const NbrStep& step, const Row& current,
               const Row& next, Tokens c, Tokens n) {
    std::vector<TokenTiming> moved(c.begin(), c.end());
    moved.insert(moved.end(), n.begin(), n.end());
    const std::string text = reconstruct_text_from_joined_token_slices(c, n);
    if (text.empty() || !token_run_has_valid_span(moved)) return false;
    const double start = moved.front().start, end = moved.back().end;
    const auto stored = transcription::to_decoded_tokens(moved);
    const std::array<RowEditWrite, 3> writes = {{
        {[&] { return db::update_segment_text_time_by_id(db, next.id, text, start, end); },
         fmt::format("{} failed updating next id={}", step.line, next.id)},
        {[&] { return db::replace_segment_tokens(db, session_id, next.id, stored, step.source); },
         fmt::format("{} failed rewriting next tokens id={}", step.line, next.id)},
        {[&] { return db::delete_segment_and_tokens_by_id(db, session_id, current.id); },
         fmt::format("{} failed deleting current id={}", step.line, current.id)},
    }};
    if (!write_row_edit(db, writes)) return false;
    refresh_segment_text_features(db, next.id, moved);

    const nlohmann::json evidence = {{"from_segment_id", current.id},
                                     {"moved_words", lexical_word_count(c)},
                                     {"source", step.source},
                                     {"to_segment_id", next.id}};
    const db::SpanMetadata span{.span_status = std::string(span_status_word(SpanStatus::Disputed)),
                                .span_boundary_source = std::string(boundary_source_name(BoundarySource::TokenPause)),
                                .span_confidence = step.confidence,
                                .span_evidence_json = evidence.dump(),
                                .speaker_identity_status = std::string(speaker_span_metadata::kIdentityRefining)};
    if (auto r = db::set_segment_span_metadata_by_id(db, next.id, span); !r)
        log("{} metadata failed id={}: {}", step.line, next.id, r.error().message());
    log("{} merged current_id={} next_id={} moved=\"{}\"", step.line, current.id, next.id,
        preview_text(reconstruct_text_from_tokens(c)));
    return true;
}

std::size_t nbr_run(db::Database& db, std::string_view session_id, const NbrStep& step) {
    auto rows = session_system_rows(db, session_id);
    if (!rows) {
        log("{} repair skipped; segment fetch failed: {}", step.line, rows.error().message());
        return 0;
    }
    std::size_t merges = 0;
    for (std::size_t i = 0; i + 1 < rows->size(); ++i) {
        const Row& current = (*rows)[i];
        const Row& next = (*rows)[i + 1];
        if (!step.row_fits(current, next)) continue;
        const auto c = speaker_span_row_tokens::recover_row_token_timings(db, session_id, current, step.current_tag,
                                                                          kNbrPaddingS);
        if (c.empty()) continue;
        const auto n =
            speaker_span_row_tokens::recover_row_token_timings(db, session_id, next, step.next_tag, kNbrPaddingS);
        if (n.empty() || !step.fits(current, next, c, n)) continue;
        if (nbr_merge(db, session_id, step, current, next, c, n)) ++merges;
    }
    return merges;
}

}  // namespace

std::size_t repair_tiny_orphan_fragments(db::Database& db, std::string_view session_id) {
    return nbr_run(db, session_id, kNbrTinyOrphan);
}

std::size_t repair_dangling_prefix_fragments(db::Database& db, std::string_view session_id) {
    return nbr_run(db, session_id, kNbrDangling);
}

std::size_t repair_continuation_fragments(db::Database& db, std::string_view session_id) {
    return nbr_run(db, session_id, kNbrContinuation);
}

}  // namespace qv::diarization::speaker_span_atomizer
