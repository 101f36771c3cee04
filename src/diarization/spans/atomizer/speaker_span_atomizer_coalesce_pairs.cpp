// The last four phases of each coalescing pass. Three look at one row against its neighbours: a
// short split child whose words a longer neighbour holds, a repair row whose words the rows just
// before it said, a row that opens by repeating the last words of a row it overlaps. The fourth
// walks adjacent pairs: ten duplicate repairs in a fixed order and, when none applies, whether
// the next row continues the current row's sentence, in which case it is merged into it or only
// its leading words move over.
//
// Every edit of words (a prefix trim, a partial move) writes text, times and tokens in one
// transaction, so a failed write leaves the rows as they were and the next pass finds them again.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/segment_edits.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce_pass.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "transcription/segment_rows.h"

namespace qv::diarization::speaker_span_atomizer::coalesce {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_ends_sentence;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;
using span_boundary_tokens::normalize_split_index;

// Contained duplicates: a split child of at most 1.5 s and 1 to 4 words, its owner within 1.2 s
// and more than 0.5 s longer, covering at least half of it.
constexpr double kContainedMaxS = 1.5;
// A longer child is a real utterance more often than a leftover; the cap keeps deletion to scraps.
constexpr std::size_t kContainedMaxWords = 4;
// Shorter alignment texts ("a", "ok") sit inside almost any owner and would prove nothing.
constexpr std::size_t kContainedMinBytes = 3;
// Owners further off are other speech; a wider window would let a distant repeat of a common word
// delete a child.
constexpr double kContainedNearS = 1.2;
// The owner must clearly be the fuller take: with two rows of like length neither is the duplicate.
constexpr double kContainedLongerS = 0.5;
// Less overlap means the child was said at another moment, so it is a repeat, not a duplicate.
constexpr double kContainedMinCover = 0.5;
// Recent duplicate repairs: at most 6 s and 8 words, against the 4 rows before within 6 s.
constexpr double kRecentMaxS = 6.0;
// A repair row of more words than this carries its own content and is kept even when it echoes.
constexpr std::size_t kRecentMaxWords = 8;
// Only the rows just before count; further back, chance echoes of common words pile up.
constexpr std::size_t kRecentLookback = 4;
// The same 6 s as the length cap: an owner further off than one repair row's length is other talk.
constexpr double kRecentNearS = 6.0;
// Lower would delete repairs that add a word or two of their own; higher keeps re-decodes that
// differ only in one misheard word.
constexpr double kRecentMinCover = 0.8;
// A few short words ("yes I do") match almost any earlier talk; deletion needs more evidence.
constexpr std::size_t kRecentMinChars = 9;   // more than this
// Neighbour prefixes: owners overlapping by 0.05 s, their last 8 words, prefixes of up to 6.
constexpr double kNeighbourMinOverlapS = 0.05;
// A repeated prefix comes from the very end of the owner; a longer tail would match words said
// long before.
constexpr std::size_t kNeighbourTailWords = 8;
// Longer repeats are rare and more often a real restatement than a decode overlap.
constexpr std::size_t kNeighbourMaxPrefixWords = 6;
// Two short words ("it is") recur by chance; trimming them would cut real speech.
constexpr std::size_t kNeighbourMinPrefixChars = 4;   // more than this
// Less left after the trim would be a scrap of a row, so such rows are not trimmed here.
constexpr std::size_t kNeighbourMinRestWords = 2;     // more than this
// Just under the 0.75 of a confident clean row, so a trimmed row never outranks an untouched one.
constexpr float kNeighbourConfidence = 0.73f;
// A residual stop tail: 3 to 8 unfinished words within 3 s after a finished sentence of 6+.
constexpr std::size_t kResidualOwnerMinWords = 6;
// The unfinished remainder of a stop tail: fewer words are too little to judge, more are likely
// real speech the full decode cut short.
constexpr std::size_t kResidualMinWords = 3;
constexpr std::size_t kResidualMaxWords = 8;
// A stop tail is cut off within a breath; a longer remainder is speech worth keeping.
constexpr double kResidualMaxS = 3.0;
// Pair repairs.
// Rows further apart than this are separate utterances even when they repeat a word.
constexpr double kPairNearS = 0.25;
// A re-decoded tail is a few short words; longer rows or prefixes carry speech of their own.
constexpr double kTailDupMaxS = 2.0;
constexpr std::size_t kTailDupMaxWords = 3;
// Effectively zero length: a token the decoder placed with no audio behind it.
constexpr double kOrphanMaxS = 0.05;
// With the next row this far away the orphan belongs to no speech and reads as noise.
constexpr double kOrphanIsolationS = 2.0;
// A confident zero-length word (a short "yes") is kept; only a doubtful one is deleted.
constexpr double kOrphanMaxConfidence = 0.45;
// The next row may start a little before the alternate (the same words decoded twice) or up to
// 2 s after it; further off it is a new utterance that happens to begin alike.
constexpr double kAlternateMinLeadS = -0.25;
constexpr double kAlternateMaxLeadS = 2.0;
// Less than this overlap and the alternate was said at its own moment.
constexpr double kAlternateMinCover = 0.45;
// Wider than the other pair windows: the rescue or full-decode row may sit well before or after the
// live row it supersedes; wider still would delete live rows that only begin alike.
constexpr double kRescueMinGapS = -2.5;
constexpr double kRescueMaxGapS = 6.0;
// Longer live rows carry speech of their own even when the rescue repeats their start.
constexpr double kRescueMaxS = 5.0;
// A duplicate prefix starts with its owner; a later start is a restatement, not the same decode.
constexpr double kDupPrefixStartS = 0.25;
// Same reason as the contained duplicates: the keeper must clearly be the fuller take.
constexpr double kOverlapDupLongerS = 0.5;
// A little looser than the duplicate prefix's 0.25 s; here the current row must also cover half of
// the next one.
constexpr double kOverlapDupStartS = 0.35;
// The repeated sentence end sits in the first few tokens; further in, a period is the next row's own.
constexpr std::size_t kSuffixPrefixLastTokens = 6;
// Only the current row's last words can be repeated at the boundary.
constexpr std::size_t kSuffixPrefixCurrentWords = 4;
// One word may be re-decoded up to this far from where it was said; a longer duplicate must line up
// within the pair margin.
constexpr double kBoundaryNearS = 1.25;
// Longer duplicated prefixes are rare enough that a match is more likely a real restatement.
constexpr std::size_t kBoundaryMaxWords = 5;
// A multi-word duplicate said over longer than this is slow speech, not a boundary overlap.
constexpr double kBoundaryMaxSpanS = 1.1;
// Just under the 0.75 of a confident clean row, so a trimmed row never outranks an untouched one.
constexpr float kBoundaryConfidence = 0.72f;
// Also under the 0.75 of a confident clean row, for the same reason.
constexpr float kSuffixPrefixConfidence = 0.74f;
// Merge decision.
// Rows of one sentence may overlap by a couple of seconds after re-decodes; a larger overlap or a
// pause past 2.4 s means a new sentence.
constexpr double kMergeMinGapS = -2.5;
constexpr double kMergeMaxGapS = 2.4;
// A longer merged row is more likely two turns, and one label would cover both.
constexpr double kMergeMaxSpanS = 12.0;
// A current row already this long is a finished turn; extending it joins two turns.
constexpr double kMergeMaxCurrentS = 8.0;
// Above this the current row is a whole statement, so the next row is not its missing end.
constexpr std::size_t kMergeMaxCurrentWords = 16;
// The next row must keep at least this much speech, or the whole row should merge instead.
constexpr double kPrefixMoveMinRestS = 1.0;
// The moved words are a short trailing phrase; a longer lead is a sentence of its own.
constexpr double kPrefixMoveMaxSpanS = 1.35;

// ---- Words and texts ----

std::string pairs_alignment_text(Tokens tokens) {
    std::string out;
    append_alignment_text(out, reconstruct_text_from_tokens(tokens));
    return out;
}

bool pairs_within(double v, double lo, double hi) { return v >= lo && v <= hi; }

bool pairs_ends_question(const TokenTiming& t) {
    const std::string_view s = trim_unicode(t.text);
    return !s.empty() && s.back() == '?';
}

bool pairs_any_terminal(Tokens tokens) { return std::any_of(tokens.begin(), tokens.end(), token_ends_sentence); }

std::size_t pairs_char_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool pairs_unsettled(const db::TranscriptSegment& row) {
    return row.audio_source == db::kSystemLane && row.speaker_index != 0 && !row_has_confident_clean_span(row) &&
           row_has_pending_identity(row);
}

// Every content token of the stored run (at least one) came from the full decode.
bool pairs_all_full_decode_content(const StoredTokens& stored) {
    bool any = false;
    for (std::size_t i = 0; i < stored.timing.size(); ++i) {
        if (!content_token(stored.timing[i])) continue;
        if (stored.rows[i].source != "full_decode_reconcile") return false;
        any = true;
    }
    return any;
}

// The lowest probability among the content tokens; NaN without one.
float pairs_lowest_content_prob(Tokens tokens) {
    float lowest = std::nanf("");
    for (const auto& t : tokens)
        if (content_token(t) && !(lowest <= t.prob)) lowest = t.prob;
    return lowest;
}

// ---- Writes ----

struct PrefixTrim {
    const db::TranscriptSegment& row;
    Tokens rest;
    std::string_view source;
    float confidence;
    std::string evidence;
    std::string_view trim_failure, tokens_failure, metadata_failure;   // "failed trimming ..." etc.
    std::string done;
};

// Cuts the row down to its remaining tokens: text, times and tokens in one transaction, then
// text features and span metadata (whose failure is logged; the trim still counts).
bool pairs_trim_prefix(CoalescePass& pass, const PrefixTrim& trim) {
    const auto& row = trim.row;
    if (trim.rest.empty()) return false;
    const double start = trim.rest.front().start, end = trim.rest.back().end;
    const std::string text(trim_unicode(reconstruct_text_from_tokens(trim.rest)));
    if (!std::isfinite(start) || !(start < end) || text.empty()) return false;
    db::Database& db = pass.db();
    const auto stored = transcription::to_decoded_tokens(trim.rest);
    const std::array<RowEditWrite, 2> writes = {{
        {[&] { return db::update_segment_text_time_by_id(db, row.id, text, start, end); },
         fmt::format("[span-coalesce] {} id={}", trim.trim_failure, row.id)},
        {[&] { return db::replace_segment_tokens(db, pass.session_id(), row.id, stored, trim.source); },
         fmt::format("[span-coalesce] {} id={}", trim.tokens_failure, row.id)},
    }};
    if (!write_row_edit(db, writes)) return false;
    refresh_segment_text_features(db, row.id, trim.rest);
    const db::SpanMetadata span{.span_status = row.span_status.value_or("disputed"),
                                .span_boundary_source = "TokenOverlap",
                                .span_confidence = trim.confidence,
                                .span_evidence_json = trim.evidence,
                                .speaker_identity_status = "refining"};
    if (auto r = db::set_segment_span_metadata_by_id(db, row.id, span); !r)
        log("[span-coalesce] {} id={}: {}", trim.metadata_failure, row.id, r.error().message());
    log("{}", trim.done);
    return true;
}

// The evidence of a prefix trim; `words` is left out when none.
std::string pairs_trim_evidence(std::string_view owner_key, std::int64_t owner, std::string_view source, Tokens removed,
                                std::int64_t trimmed, std::optional<std::size_t> words) {
    nlohmann::json j = {{owner_key, owner},
                        {"source", source},
                        {"trimmed_preview", preview_text(trim_unicode(reconstruct_text_from_tokens(removed)))},
                        {"trimmed_segment_id", trimmed},
                        {"trimmed_tokens", removed.size()}};
    if (words) j["trimmed_words"] = *words;
    return j.dump();
}

// ---- Phase 10's word match ----

bool pairs_recent_word_match(const std::string& a, const std::string& b) {
    if (pairs_char_count(a) > 3) return words_loosely_match(a, b);
    if (a == b) return true;
    return std::max(pairs_char_count(a), pairs_char_count(b)) >= 5 && normalized_edit_similarity(a, b) >= 0.86;
}

}  // namespace

// ---- Phase 9 ----

std::size_t delete_contained_duplicate(CoalescePass& pass) {
    const auto rows = pass.rows();
    for (const auto& d : rows) {
        if (!d.parent_segment_id) continue;
        const Tokens dt = pass.recovered(d, "span-coalesce contained duplicate candidate");
        const double dd = row_duration(d);
        if (dt.empty() || !(std::isfinite(dd) && dd <= kContainedMaxS)) continue;
        const std::size_t words = lexical_word_count(span_boundary_tokens::reconstruct_text(dt));
        if (words < 1 || words > kContainedMaxWords) continue;
        const std::string da = pairs_alignment_text(dt);
        if (da.size() < kContainedMinBytes) continue;
        for (const auto& o : rows) {
            if (o.id == d.id || !(row_overlap(o, d) > 0.0 || rows_near(o, d, kContainedNearS))) continue;
            if (!compatible_speaker_rows(d, o)) continue;
            const std::string oa = pairs_alignment_text(pass.recovered(o, "span-coalesce contained duplicate owner"));
            if (oa.empty() || oa.find(da) == std::string::npos) continue;
            const bool longer_owner =
                row_duration(o) > dd + kContainedLongerS && row_overlap(o, d) >= kContainedMinCover * dd;
            const bool longer_sibling = std::any_of(rows.begin(), rows.end(), [&](const auto& s) {
                return s.id != d.id && s.parent_segment_id == d.parent_segment_id &&
                       row_overlap(s, d) >= kContainedMinCover * dd && row_duration(s) > dd + kContainedLongerS;
            });
            if (longer_owner || longer_sibling) return delete_row(pass, d, "contained duplicate");
        }
    }
    return 0;
}

// ---- Phase 10 ----

std::size_t delete_recent_duplicate_repair(CoalescePass& pass) {
    const auto rows = pass.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const StoredTokens* rt = pass.tokens_or_log(r, "recent duplicate");
        if (!rt || rt->rows.empty() || !rt->repair_generated) continue;
        const double dur = row_duration(r);
        if (!(std::isfinite(dur) && dur <= kRecentMaxS)) continue;
        const std::size_t lexical = lexical_word_count(span_boundary_tokens::reconstruct_text(rt->timing));
        if (lexical < 1 || lexical > kRecentMaxWords) continue;
        std::vector<const db::TranscriptSegment*> owners;
        for (std::size_t j = i >= kRecentLookback ? i - kRecentLookback : 0; j < i; ++j) {
            if (rows[j].audio_source != r.audio_source || !rows_near(r, rows[j], kRecentNearS)) continue;
            pass.tokens_or_log(rows[j], "recent duplicate owner");   // a failed read is logged; it still owns
            owners.push_back(&rows[j]);
        }
        const auto owner_words = owner_text_words(owners);
        if (owner_words.empty()) continue;
        const auto words = token_alignment_words(rt->timing);
        if (words.empty()) continue;
        std::size_t matched = 0, chars = 0, from = 0;
        bool first = false, last = false;
        for (std::size_t w = 0; w < words.size(); ++w) {
            std::size_t at = from;
            while (at < owner_words.size() && !pairs_recent_word_match(words[w], owner_words[at])) ++at;
            if (at == owner_words.size()) break;
            ++matched, chars += pairs_char_count(words[w]), from = at + 1;
            first = first || w == 0;
            last = w + 1 == words.size();
        }
        if (static_cast<double>(matched) / static_cast<double>(words.size()) < kRecentMinCover ||
            chars <= kRecentMinChars || !first || !last)
            continue;
        return delete_row(pass, r, "recent duplicate repair");
    }
    return 0;
}

// ---- Phase 11 ----

namespace {

// The neighbour prefix of `c` that repeats `owner`'s last words: its token count, or none.
std::optional<std::size_t> pairs_neighbour_prefix(Tokens c, Tokens owner) {
    auto tail = token_alignment_words(owner);
    if (tail.size() > kNeighbourTailWords) tail.erase(tail.begin(), tail.end() - kNeighbourTailWords);
    struct Prefix {
        std::vector<std::string> words;
        std::size_t tokens;
    };
    std::vector<Prefix> prefixes;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < c.size() && words.size() < kNeighbourMaxPrefixWords; ++i) {
        auto w = normalized_word_for_alignment(c[i].text);
        if (!w || w->empty()) continue;
        words.push_back(std::move(*w));
        prefixes.push_back({words, i + 1});
    }
    for (auto p = prefixes.rbegin(); p != prefixes.rend(); ++p) {
        std::size_t chars = 0;
        for (const auto& w : p->words) chars += pairs_char_count(w);
        if (chars <= kNeighbourMinPrefixChars || p->words.size() > tail.size()) continue;
        const std::size_t offset = tail.size() - p->words.size();
        bool all = true;
        for (std::size_t k = 0; k < p->words.size() && all; ++k) all = words_loosely_match(p->words[k], tail[offset + k]);
        if (all) return p->tokens;
    }
    return std::nullopt;
}

// Phase 11's stop tail: an unsettled full-decode row whose rest, after the repeated prefix, is
// an unfinished tail whose last words collapsed.
bool pairs_neighbour_residual(const db::TranscriptSegment& c, const StoredTokens& ct, std::size_t k,
                              const db::TranscriptSegment& o, const StoredTokens& ot) {
    const Tokens tokens = ct.timing;
    if (c.audio_source != db::kSystemLane || c.speaker_index == 0 || row_has_confident_clean_span(c) || k < 1 ||
        k >= tokens.size() || !row_has_pending_identity(c))
        return false;
    const Tokens prefix = tokens.first(k), rest = tokens.subspan(k);
    if (!pairs_all_full_decode_content(ct)) return false;
    const std::size_t q = lexical_word_count(prefix);
    if (q < 1) return false;
    const float lowest = pairs_lowest_content_prob(prefix);
    if (lexical_word_count(o.text) < kResidualOwnerMinWords || !current_text_or_tokens_end_terminal(o.text, ot.timing))
        return false;
    if (tail_stop_tokens_have_terminal(rest)) return false;
    const std::size_t rest_words = lexical_word_count(rest);
    if (rest_words < kResidualMinWords || rest_words > kResidualMaxWords) return false;
    const double span = token_reach_max(tokens.back()) - rest.front().start;
    if (!(span > 0.0 && span <= kResidualMaxS)) return false;
    const TokenTiming* c_first = first_content_token(tokens);
    if (!c_first || !pairs_within(c_first->start - o.end_time_seconds, q == 1 ? -0.25 : -0.1, 0.25)) return false;
    const TokenTiming* prefix_last = last_content_token(prefix);
    const TokenTiming* rest_first = first_content_token(rest);
    if (!prefix_last || !rest_first) return false;
    if (!pairs_within(rest_first->start - token_reach_max(*prefix_last), -0.1, 0.25) ||
        !token_starts_like_continuation(rest_first->text) || !std::isfinite(rest_first->prob))
        return false;
    const float p = rest_first->prob;
    const std::size_t t = collapsed_content_tail(tokens);
    return (p <= 0.7f && q != 1 && t > 1) || (q == 1 && p <= 0.55f && lowest >= 0.85f && t >= 1);
}

}  // namespace

std::size_t trim_neighbour_covered_prefix(CoalescePass& pass) {
    const auto rows = pass.rows();
    for (const auto& c : rows) {
        const StoredTokens* ct = pass.tokens_or_log(c, "neighbor prefix");
        if (!ct || ct->timing.size() <= 1) continue;
        const Tokens tokens = ct->timing;
        for (const auto& o : rows) {
            if (o.id == c.id || o.audio_source != c.audio_source) continue;
            if (!(row_overlap(c, o) >= kNeighbourMinOverlapS)) continue;
            const StoredTokens* ot = pass.tokens_or_none(o);
            if (!ot || ot->timing.empty()) continue;
            const bool guarded = row_has_confident_clean_span(c) && row_has_confident_clean_span(o) &&
                                 c.speaker_index >= 1 && o.speaker_index >= 1 && c.speaker_index != o.speaker_index;
            if (guarded && !ct->repair_generated && !ot->repair_generated) continue;
            auto k = pairs_neighbour_prefix(tokens, ot->timing);
            if (!k || *k >= tokens.size()) continue;
            const Tokens prefix = tokens.first(*k), rest = tokens.subspan(*k);
            if (lexical_word_count(rest) <= kNeighbourMinRestWords) continue;

            if (pairs_neighbour_residual(c, *ct, *k, o, *ot)) {
                const std::string done = fmt::format(
                    "[span-coalesce] deleted neighbor-prefix residual stop-tail id={} owner_id={} prefix=\"{}\" "
                    "tail=\"{}\"",
                    c.id, o.id, preview_text(trim_unicode(reconstruct_text_from_tokens(prefix))),
                    preview_text(trim_unicode(reconstruct_text_from_tokens(rest))));
                return delete_row(pass, c, "neighbor-prefix residual stop-tail", done);
            }
            if (!(rest.front().start < tokens.back().end)) return 0;
            const bool trimmed = pairs_trim_prefix(
                pass, {.row = c, .rest = rest, .source = "span_atomizer_neighbor_prefix_dedup",
                       .confidence = kNeighbourConfidence,
                       .evidence = pairs_trim_evidence("owner_segment_id", o.id, "span_atomizer_neighbor_prefix_dedup",
                                                       prefix, c.id, std::nullopt),
                       .trim_failure = "failed trimming neighbor-covered prefix",
                       .tokens_failure = "failed rewriting neighbor-prefix tokens",
                       .metadata_failure = "failed writing neighbor-prefix metadata",
                       .done = fmt::format("[span-coalesce] trimmed neighbor-covered prefix id={} owner_id={} text=\"{}\"",
                                           c.id, o.id,
                                           preview_text(trim_unicode(reconstruct_text_from_tokens(prefix))))});
            return trimmed ? 1 : 0;
        }
    }
    return 0;
}

// ---- Phase 12: the pair walk ----

namespace {

struct Pair {
    CoalescePass& pass;
    const db::TranscriptSegment* p;   // none for the first pair
    const db::TranscriptSegment& c;
    const db::TranscriptSegment& n;
    Tokens pt, ct, nt;
};

// A repair's outcome: applied (counts), failed (logged; the next repair is tried) or not applicable.
enum class Repair { None, Failed, Applied };

Repair pairs_deleted(std::size_t n) { return n > 0 ? Repair::Applied : Repair::Failed; }

bool pairs_near(const db::TranscriptSegment& a, const db::TranscriptSegment& b) { return rows_near(a, b, kPairNearS); }

bool pairs_in_tail_norms(const std::string& text, Tokens previous, std::size_t words) {
    const auto norms = previous_tail_norms(previous, words + 1);
    return std::find(norms.begin(), norms.end(), text) != norms.end();
}

Repair repair_previous_tail_duplicate(Pair& x) {
    if (!x.p || x.pt.empty() || x.ct.empty() || !compatible_speaker_rows(*x.p, x.c)) return Repair::None;
    const double dur = row_duration(x.c);
    if (!(std::isfinite(dur) && dur <= kTailDupMaxS)) return Repair::None;
    const std::size_t w = lexical_word_count(x.ct);
    if (w < 1 || w > kTailDupMaxWords || !pairs_near(*x.p, x.c)) return Repair::None;
    const std::string text = pairs_alignment_text(x.ct);
    if (text.size() <= 2 || !pairs_in_tail_norms(text, x.pt, w)) return Repair::None;
    return pairs_deleted(delete_row(
        x.pass, x.c, "previous-tail duplicate",
        fmt::format("[span-coalesce] deleted previous-tail duplicate current_id={} prev_id={} text=\"{}\"", x.c.id,
                    x.p->id, preview_text(x.c.text))));
}

Repair repair_previous_tail_prefix(Pair& x) {
    const Tokens c = x.ct;
    if (!x.p || x.pt.empty() || c.size() <= 2 || !compatible_speaker_rows(*x.p, x.c) || !pairs_near(*x.p, x.c))
        return Repair::None;
    std::optional<std::size_t> best;
    std::size_t best_words = 0;
    for (std::size_t m = 1; m < c.size(); ++m) {
        const std::size_t s = normalize_split_index(c, m).value_or(m);
        if (s == 0 || s >= c.size()) continue;
        const std::size_t words = lexical_word_count(c.first(s));
        if (words > kTailDupMaxWords) break;
        if (words < 1 || lexical_word_count(c.subspan(s)) <= 3) continue;
        const double span = token_reach_max(c[s - 1]) - c[0].start;
        if (!std::isfinite(span)) continue;
        if (span > kTailDupMaxS) break;
        const std::string text = pairs_alignment_text(c.first(s));
        if (text.size() <= 2 || !pairs_in_tail_norms(text, x.pt, words)) continue;
        if (!best || s > *best) best = s, best_words = words;
    }
    if (!best) return Repair::None;
    const Tokens prefix = c.first(*best);
    const bool done = pairs_trim_prefix(
        x.pass, {.row = x.c, .rest = c.subspan(*best), .source = "span_atomizer_previous_tail_prefix",
                 .confidence = kBoundaryConfidence,
                 .evidence = pairs_trim_evidence("previous_segment_id", x.p->id, "span_atomizer_previous_tail_prefix",
                                                 prefix, x.c.id, best_words),
                 .trim_failure = "failed trimming previous-tail prefix",
                 .tokens_failure = "failed rewriting previous-tail prefix tokens",
                 .metadata_failure = "failed writing previous-tail prefix metadata",
                 .done = fmt::format(
                     "[span-coalesce] trimmed previous-tail duplicate prefix current_id={} prev_id={} text=\"{}\"",
                     x.c.id, x.p->id, preview_text(trim_unicode(reconstruct_text_from_tokens(prefix))))});
    return done ? Repair::Applied : Repair::Failed;
}

Repair repair_isolated_orphan(Pair& x) {
    if (x.ct.empty()) return Repair::None;
    const double dur = row_duration(x.c);
    if (!(dur <= kOrphanMaxS) || !(x.n.start_time_seconds - x.c.end_time_seconds >= kOrphanIsolationS))
        return Repair::None;
    if (std::any_of(x.ct.begin(), x.ct.end(), [](const auto& t) {
            const std::string_view s = trim_end_unicode(t.text);
            return !s.empty() && s.back() == '?';
        }))
        return Repair::None;
    if (lexical_word_count(x.ct) >= 2 || !(effective_confidence(x.c) <= kOrphanMaxConfidence))
        return Repair::None;
    return pairs_deleted(delete_row(x.pass, x.c, "isolated orphan",
                                    fmt::format("[span-coalesce] deleted isolated orphan current_id={} text=\"{}\"",
                                                x.c.id, preview_text(x.c.text))));
}

Repair repair_short_prefix_alternate(Pair& x) {
    if (x.ct.empty() || x.nt.empty() || !compatible_speaker_rows(x.c, x.n)) return Repair::None;
    if (!pairs_within(x.n.start_time_seconds - x.c.start_time_seconds, kAlternateMinLeadS, kAlternateMaxLeadS))
        return Repair::None;
    const double dur = row_duration(x.c);
    if (!(std::isfinite(dur) && dur > 0.0) || !(row_overlap(x.c, x.n) >= kAlternateMinCover * dur)) return Repair::None;
    const std::size_t cw = lexical_word_count(x.ct);
    if (cw < 2 || cw > 4 || cw >= lexical_word_count(x.nt)) return Repair::None;
    const std::string ca = pairs_alignment_text(x.ct), na = pairs_alignment_text(x.nt);
    if (ca.size() <= 2 || ca.size() >= na.size() || !na.starts_with(ca)) return Repair::None;
    return pairs_deleted(delete_row(
        x.pass, x.c, "overlapping short-prefix alternate",
        fmt::format("[span-coalesce] deleted overlapping short-prefix alternate current_id={} next_id={} text=\"{}\"",
                    x.c.id, x.n.id, preview_text(x.c.text))));
}

Repair repair_rescue_prefix_superseded(Pair& x) {
    const StoredTokens* cs = x.pass.tokens_or_none(x.c);
    const StoredTokens* ns = x.pass.tokens_or_none(x.n);
    if (!cs || !ns || cs->rows.empty() || ns->rows.empty() || x.c.audio_source != x.n.audio_source)
        return Repair::None;
    if (!ns->has_source("live_gap_rescue") && !ns->full_decode) return Repair::None;
    if (current_text_or_tokens_end_terminal(x.c.text, cs->timing)) return Repair::None;
    if (!pairs_within(x.n.start_time_seconds - x.c.end_time_seconds, kRescueMinGapS, kRescueMaxGapS))
        return Repair::None;
    const double dur = row_duration(x.c);
    if (!(dur > 0.0 && dur <= kRescueMaxS)) return Repair::None;
    const bool confident = row_has_confident_clean_span(x.c);
    if (confident && !cs->repair_generated) return Repair::None;
    if (!compatible_speaker_rows(x.c, x.n) && confident) return Repair::None;
    const auto cw = token_alignment_words(cs->timing), nw = token_alignment_words(ns->timing);
    if (cw.size() < 3 || cw.size() > 12 || nw.size() < cw.size() + 2 || !alignment_words_are_strict_prefix(cw, nw))
        return Repair::None;
    return pairs_deleted(delete_row(
        x.pass, x.c, "rescue-prefix superseded row",
        fmt::format("[span-coalesce] deleted rescue-prefix superseded current_id={} owner_id={} text=\"{}\"", x.c.id,
                    x.n.id, preview_text(x.c.text))));
}

Repair repair_duplicate_prefix(Pair& x) {
    if (x.ct.empty() || x.nt.empty()) return Repair::None;
    if (!(std::abs(x.n.start_time_seconds - x.c.start_time_seconds) <= kDupPrefixStartS) ||
        !(x.n.start_time_seconds < x.c.end_time_seconds) || !(row_duration(x.c) <= row_duration(x.n)))
        return Repair::None;
    if (lexical_word_count(x.ct) <= 1) return Repair::None;
    const std::string ca = pairs_alignment_text(x.ct), na = pairs_alignment_text(x.nt);
    if (ca.empty() || ca.size() >= na.size() || !na.starts_with(ca)) return Repair::None;
    return pairs_deleted(delete_row(
        x.pass, x.c, "duplicate prefix",
        fmt::format("[span-coalesce] deleted duplicate prefix current_id={} next_id={} text=\"{}\"", x.c.id, x.n.id,
                    preview_text(x.c.text))));
}

Repair repair_overlapping_duplicate(Pair& x) {
    if (x.ct.empty() || x.nt.empty() || !compatible_speaker_rows(x.c, x.n)) return Repair::None;
    const double nd = row_duration(x.n);
    if (!(nd > 0.0) || !(row_overlap(x.c, x.n) >= 0.5 * nd)) return Repair::None;
    const std::string ca = pairs_alignment_text(x.ct), na = pairs_alignment_text(x.nt);
    if (ca.size() < 3 || na.size() < 3) return Repair::None;
    const bool contains = row_duration(x.c) > nd + kOverlapDupLongerS && ca.find(na) != std::string::npos;
    const bool opens = std::abs(x.n.start_time_seconds - x.c.start_time_seconds) <= kOverlapDupStartS &&
                       ca.starts_with(na);
    if (!contains && ca != na && !opens) return Repair::None;
    return pairs_deleted(delete_row(
        x.pass, x.n, "overlapping duplicate",
        fmt::format("[span-coalesce] deleted overlapping duplicate current_id={} next_id={} text=\"{}\"", x.c.id,
                    x.n.id, preview_text(x.n.text))));
}

Repair repair_duplicate_suffix_prefix(Pair& x) {
    const Tokens n = x.nt;
    if (x.ct.empty() || n.size() <= 2 || !compatible_speaker_rows(x.c, x.n) ||
        !(row_overlap(x.c, x.n) >= kNeighbourMinOverlapS))
        return Repair::None;
    std::optional<std::size_t> k;
    for (std::size_t i = 0; i < std::min(n.size(), kSuffixPrefixLastTokens) && !k; ++i)
        if (token_ends_sentence(n[i])) k = i;
    if (!k || *k + 1 >= n.size()) return Repair::None;
    const Tokens prefix = n.first(*k + 1), rest = n.subspan(*k + 1);
    const auto words = token_alignment_words(prefix);
    if (words.empty() || words.size() > 3) return Repair::None;
    double lo = std::nan(""), hi = std::nan("");
    for (const auto& t : prefix) {
        if (std::isfinite(t.start) && !(lo <= t.start)) lo = t.start;
        if (!(hi >= token_reach_max(t))) hi = token_reach_max(t);
    }
    if (!(hi - lo > 0.0 && hi - lo <= kTailDupMaxS)) return Repair::None;
    if (lexical_word_count(rest) <= 3) return Repair::None;
    auto current = token_alignment_words(x.ct);
    if (current.empty()) return Repair::None;
    if (current.size() > kSuffixPrefixCurrentWords) current.erase(current.begin(), current.end() - kSuffixPrefixCurrentWords);
    std::size_t unmatched = 0;
    for (const auto& w : words) {
        const bool hit = pairs_char_count(w) > 2 && std::any_of(current.begin(), current.end(), [&](const auto& c) {
                             return words_loosely_match(w, c);
                         });
        unmatched += hit ? 0 : 1;
    }
    if (unmatched > 1) return Repair::None;
    const bool done = pairs_trim_prefix(
        x.pass, {.row = x.n, .rest = rest, .source = "span_atomizer_suffix_prefix_dedup",
                 .confidence = kSuffixPrefixConfidence,
                 .evidence = pairs_trim_evidence("previous_segment_id", x.c.id, "span_atomizer_suffix_prefix_dedup",
                                                 prefix, x.n.id, std::nullopt),
                 .trim_failure = "failed trimming duplicate suffix-prefix",
                 .tokens_failure = "failed rewriting suffix-prefix dedup tokens",
                 .metadata_failure = "failed writing suffix-prefix metadata",
                 .done = fmt::format("[span-coalesce] trimmed duplicate suffix-prefix next_id={} prev_id={} text=\"{}\"",
                                     x.n.id, x.c.id, preview_text(trim_unicode(reconstruct_text_from_tokens(prefix))))});
    return done ? Repair::Applied : Repair::Failed;
}

Repair repair_duplicate_boundary_suffix(Pair& x) {
    return trim_duplicate_boundary_suffix_from_current(x.pass.db(), x.pass.session_id(), x.c, x.n, x.ct, x.nt)
               ? Repair::Applied
               : Repair::None;
}

// The longest prefix of the next row (h tokens, q words) that repeats the current row's last words.
struct BoundaryPrefix {
    std::size_t h = 0, q = 0;
};

std::optional<BoundaryPrefix> pairs_boundary_prefix(Tokens c, Tokens n) {
    std::optional<BoundaryPrefix> best;
    for (std::size_t a = 1; a < n.size(); ++a) {
        const Tokens prefix = n.first(a);
        const std::size_t q = lexical_word_count(prefix);
        if (q == 0) continue;
        if (q > kBoundaryMaxWords) break;
        auto bounds = lexical_token_time_bounds(prefix);
        if (!bounds) continue;
        const auto [s, e] = *bounds;
        if (q > 1 && e - s > kBoundaryMaxSpanS) break;
        const std::string text = pairs_alignment_text(prefix);
        if (text.size() <= 2) continue;
        for (std::size_t j = 0; j < c.size(); ++j) {
            const Tokens suffix = c.subspan(j);
            if (lexical_word_count(suffix) != q || pairs_alignment_text(suffix) != text) continue;
            auto b2 = lexical_token_time_bounds(suffix);
            if (!b2) continue;
            const double d = s - b2->second;
            if (!pairs_within(d, q == 1 ? -kBoundaryNearS : -kPairNearS, kBoundaryNearS)) continue;
            if (!(e - s <= kBoundaryMaxSpanS || (q == 1 && std::abs(d) <= kBoundaryNearS))) continue;
            best = BoundaryPrefix{a, q};
            break;
        }
    }
    return best;
}

// Repair 10's stop tail: the next row is an unsettled full-decode echo of the current row's end
// followed by an unfinished tail whose last words collapsed.
bool pairs_boundary_residual(Pair& x, const BoundaryPrefix& b) {
    if (!pairs_unsettled(x.n)) return false;
    const StoredTokens* ns = x.pass.tokens_or_log(x.n, "duplicate-boundary residual");
    if (!ns || !pairs_all_full_decode_content(*ns)) return false;
    const Tokens prefix = x.nt.first(b.h), rest = x.nt.subspan(b.h);
    if (b.q < 1 || b.q > kBoundaryMaxWords) return false;
    const float lowest = pairs_lowest_content_prob(prefix);
    if (!(std::isfinite(lowest) && lowest >= 0.85f)) return false;
    if (lexical_word_count(x.ct) < kResidualOwnerMinWords ||
        !current_text_or_tokens_end_terminal(x.c.text, x.ct))
        return false;
    if (tail_stop_tokens_have_terminal(rest)) return false;
    const std::size_t rw = lexical_word_count(rest);
    if (rw < kResidualMinWords || rw > kResidualMaxWords) return false;
    const double span = token_reach_max(rest.back()) - rest.front().start;
    if (!(span > 0.0 && span <= kResidualMaxS)) return false;
    const TokenTiming* prefix_last = last_content_token(prefix);
    const TokenTiming* rest_first = first_content_token(rest);
    if (!prefix_last || !rest_first) return false;
    if (!pairs_within(rest_first->start - token_reach_max(*prefix_last), -0.1, 0.25) ||
        !token_starts_like_continuation(rest_first->text) || !(rest_first->prob <= 0.55f))
        return false;
    return collapsed_content_tail(x.nt) >= 1;
}

Repair repair_duplicate_boundary_prefix(Pair& x) {
    if (x.ct.empty() || x.nt.size() <= 1) return Repair::None;
    if (!(std::abs(x.n.start_time_seconds - x.c.end_time_seconds) <= kBoundaryNearS)) return Repair::None;
    auto b = pairs_boundary_prefix(x.ct, x.nt);
    if (!b || b->h >= x.nt.size()) return Repair::None;
    const Tokens prefix = x.nt.first(b->h), rest = x.nt.subspan(b->h);
    const std::string prefix_preview = preview_text(trim_unicode(reconstruct_text_from_tokens(prefix)));
    const std::string rest_preview = preview_text(trim_unicode(reconstruct_text_from_tokens(rest)));
    if (pairs_boundary_residual(x, *b))
        return pairs_deleted(delete_row(
            x.pass, x.n, "duplicate-boundary residual stop-tail",
            fmt::format("[span-coalesce] deleted duplicate-boundary residual stop-tail next_id={} prev_id={} "
                        "prefix=\"{}\" tail=\"{}\"",
                        x.n.id, x.c.id, prefix_preview, rest_preview)));
    if (!std::any_of(rest.begin(), rest.end(), content_token))
        return pairs_deleted(delete_row(
            x.pass, x.n, "punctuation-only boundary residue",
            fmt::format("[span-coalesce] deleted punctuation-only boundary residue next_id={} prev_id={} text=\"{}\"",
                        x.n.id, x.c.id, rest_preview)));
    if (!(rest.front().start < x.nt.back().end)) return Repair::None;
    const bool done = pairs_trim_prefix(
        x.pass, {.row = x.n, .rest = rest, .source = "span_atomizer_boundary_dedup", .confidence = kBoundaryConfidence,
                 .evidence = pairs_trim_evidence("previous_segment_id", x.c.id, "span_atomizer_boundary_dedup", prefix,
                                                 x.n.id, b->q),
                 .trim_failure = "failed trimming duplicate boundary prefix",
                 .tokens_failure = "failed rewriting boundary-dedup tokens",
                 .metadata_failure = "failed writing boundary-dedup metadata",
                 .done = fmt::format("[span-coalesce] trimmed duplicate boundary prefix next_id={} prev_id={} text=\"{}\"",
                                     x.n.id, x.c.id, prefix_preview)});
    return done ? Repair::Applied : Repair::Failed;
}

using RepairFn = Repair (*)(Pair&);
constexpr std::array<RepairFn, 10> kRepairs = {
    repair_previous_tail_duplicate, repair_previous_tail_prefix,  repair_isolated_orphan,
    repair_short_prefix_alternate,  repair_rescue_prefix_superseded, repair_duplicate_prefix,
    repair_overlapping_duplicate,   repair_duplicate_suffix_prefix, repair_duplicate_boundary_suffix,
    repair_duplicate_boundary_prefix,
};

// ---- Merge decision ----

bool pairs_starts_continuation(const TokenTiming& t) {
    return token_starts_like_continuation(t.text) && !token_starts_with_bare_alphanumeric_fragment(t.text);
}

// The last content token of `c` before its last token.
const TokenTiming* pairs_content_before_last(Tokens c) {
    if (c.size() < 2) return nullptr;
    return last_content_token(c.first(c.size() - 1));
}

// The period `l` sits on the word `t` before it.
bool pairs_period_cotimed(const TokenTiming& l, const TokenTiming& t) {
    const double t_end = token_reach_max(t);
    return (std::abs(l.start - t.start) <= 0.05 || l.start <= t_end) &&
           pairs_within(token_reach_max(l) - t_end, -0.02, 0.35);
}

// Whether the next row continues the current row's sentence by its words and punctuation (cs).
bool pairs_continues_sentence(const Pair& x) {
    const Tokens c = x.ct, n = x.nt;
    if (x.c.speaker_index >= 1 && x.n.speaker_index >= 1 && x.c.speaker_index != x.n.speaker_index) return false;
    const TokenTiming& l = c.back();
    const TokenTiming& n0 = n.front();
    const std::string_view lt = trim_unicode(l.text);
    const bool l_content = content_token(l);
    const TokenTiming* before = pairs_content_before_last(c);

    std::optional<double> period_gap, weak_gap, dot_gap;
    if (!lt.empty() && lt.back() == '.' && !l_content && pairs_starts_continuation(n0) && before &&
        pairs_period_cotimed(l, *before) && std::abs(n0.start - token_reach_max(*before)) <= 0.12)
        period_gap = n0.start - token_reach_max(*before);
    if (lt.find_first_of(".!?") != std::string_view::npos && l.prob <= 0.8f && pairs_starts_continuation(n0) &&
        std::none_of(c.begin(), c.end(),
                     [](const auto& t) { return t.text.find_first_of("?!") != std::string::npos; }) &&
        !pairs_any_terminal(c.first(c.size() - 1))) {
        const std::size_t words = lexical_word_count(c);
        const TokenTiming* t = l_content ? &l : before;
        if (words >= 1 && words <= 3 && t && pairs_within(n0.start - token_reach_max(*t), -0.2, 0.65))
            weak_gap = n0.start - token_reach_max(*t);
    }
    if (!l_content && lt == "." && pairs_starts_continuation(n0) && before && pairs_period_cotimed(l, *before) &&
        n0.start >= before->start - 0.05 && pairs_within(n0.start - token_reach_max(*before), -0.65, 0.12))
        dot_gap = n0.start - token_reach_max(*before);
    const bool f_period = period_gap.has_value(), f_weak = weak_gap.has_value(), f_dot = dot_gap.has_value();
    const double d = f_period ? *period_gap : f_weak ? *weak_gap : f_dot ? *dot_gap : n0.start - token_reach_max(l);
    const bool tc = joined_boundary_is_initialism_or_extension_continuation(c, n) || next_starts_initialism_unit(n);
    const bool fragment = token_starts_with_bare_alphanumeric_fragment(n0.text);
    const double min_d = tc ? -0.85 : f_dot ? -0.65 : -0.25;
    if (!((tc || !fragment) && std::isfinite(d) && d <= 0.65 && d >= min_d &&
          (tc || token_starts_like_continuation(n0.text))))
        return false;

    const std::size_t wc = lexical_word_count(c);
    if (wc > kMergeMaxCurrentWords) return false;
    const std::size_t wn = lexical_word_count(n);
    const bool n_term = pairs_any_terminal(n);
    const bool c_int = pairs_any_terminal(c.first(c.size() - 1));
    const bool cotimed = current_terminal_period_is_cotimed_continuation(c, n);
    const bool cq = f_dot ? (tc || f_weak || *dot_gap <= 0.02) || cotimed : (f_weak || tc) || cotimed;
    if (compact_multi_terminal_turn_owns_boundary(c, wc, wn, n_term, cq, tc)) return false;
    const bool short_unit = complete_short_terminal_unit_without_interior(c);
    if (short_unit && !(wn < 2 || n_term || !first_word_char_is_lowercase(n0.text) || tc || f_period ||
                        f_weak || f_dot))
        return false;
    if (short_unit && first_terminal_unit_is_short_exchange(n) && !cq) return false;

    if (wn > 6) {
        const bool guarded = !tc && (!(f_dot || f_period) || wc > 14 || wn > 24) &&
                             (!cotimed || !live_continuation_low_confidence_prefix_split_index(n));
        if (!guarded) return true;
        const std::size_t trailing = trailing_phrase_word_count_after_last_interior_terminal(c);
        if (c_int) {
            if (has_complete_terminal_tail_after_interior_terminal(c) && !first_word_char_is_lowercase(n0.text))
                return false;
            return trailing < 5;
        }
        const bool clause_mark = std::any_of(n.begin(), n.end() - 1, [](const auto& t) {
            return t.text.find_first_of(",:;") != std::string::npos;
        });
        if (wc <= 14 && wn < 25 && clause_mark) return true;
        return trailing < 5;
    }
    if (!f_period && !tc && has_strong_long_terminal_tail_after_interior_terminal(c)) return cotimed;
    return true;
}

// Where the next row's own sentence starts after the words that continue the current row.
std::optional<std::size_t> pairs_partial_split(Tokens n) {
    if (auto split = live_continuation_partial_split_index(n)) return split;
    if (n.size() <= 2 || !token_starts_like_continuation(n.front().text)) return std::nullopt;
    for (std::size_t m = 1; m < n.size(); ++m) {
        auto s = normalize_split_index(n, m);
        if (!s) return std::nullopt;
        if (*s == 0 || *s >= n.size()) continue;
        const Tokens prefix = n.first(*s), rest = n.subspan(*s);
        if (!first_word_char_is_capital(n[*s].text) ||
            joined_boundary_is_initialism_or_extension_continuation(prefix, rest) || pairs_any_terminal(prefix))
            continue;
        const std::size_t pw = lexical_word_count(prefix);
        if (pw < 1 || pw > 3 || lexical_word_count(rest) <= 5) continue;
        if (!(token_reach_max(n.back()) - n[*s].start >= kPrefixMoveMinRestS)) continue;
        const double prefix_end = token_reach_max(n[*s - 1]);
        if (!(prefix_end - n[0].start <= kPrefixMoveMaxSpanS)) continue;
        if (!pairs_within(n[*s].start - prefix_end, -0.15, 0.65)) continue;
        return s;
    }
    return std::nullopt;
}

std::size_t pairs_move_prefix(Pair& x, std::size_t split) {
    const Tokens c = x.ct, n = x.nt;
    const std::size_t k = adjust_partial_prefix_split_index_for_leading_numeric_unit(n, split);
    if (k == 0 || k >= n.size()) return 0;
    const Tokens moved = n.first(k), retained = n.subspan(k);

    // The stored rows keep their own sources when they are the tokens the decision looked at.
    std::vector<db::SegmentTokenRow> c_rows, n_rows;
    const StoredTokens* cs = x.pass.tokens_or_none(x.c);
    const StoredTokens* ns = x.pass.tokens_or_none(x.n);
    const bool stored = cs && ns && cs->rows.size() == c.size() && ns->rows.size() == n.size();
    if (stored) {
        c_rows = cs->rows;
        c_rows.insert(c_rows.end(), ns->rows.begin(), ns->rows.begin() + static_cast<std::ptrdiff_t>(k));
        n_rows.assign(ns->rows.begin() + static_cast<std::ptrdiff_t>(k), ns->rows.end());
    }
    std::vector<TokenTiming> joined(c.begin(), c.end());
    joined.insert(joined.end(), moved.begin(), moved.end());

    const bool differ = x.c.speaker_index != x.n.speaker_index || x.c.speaker != x.n.speaker;
    const std::size_t moved_words = lexical_word_count(moved);
    const nlohmann::json evidence = {{"current_speaker_index", x.c.speaker_index},
                                     {"from_segment_id", x.n.id},
                                     {"moved_words", moved_words},
                                     {"next_speaker_index", x.n.speaker_index},
                                     {"retained_words", lexical_word_count(retained)},
                                     {"source", "span_atomizer_final_coalesce_prefix"},
                                     {"split_token_index", k},
                                     {"to_segment_id", x.c.id}};
    RowMove move{.current = x.c,
                 .next = x.n,
                 .current_tokens = joined,
                 .current_text = std::string(trim_unicode(reconstruct_text_from_joined_token_slices(c, moved))),
                 .next_tokens = retained,
                 .next_text = std::string(trim_unicode(reconstruct_text_from_tokens(retained))),
                 .source = "span_atomizer_final_coalesce_prefix",
                 .line = "[span-coalesce] partial prefix",
                 .boundary = "TokenPunctuation",
                 .confidence = differ ? 0.6f : 0.76f,
                 .evidence = evidence.dump(),
                 .status = differ ? "pending_identity" : "clean",
                 .identity = differ ? "pending" : "final"};
    if (stored) move.current_rows = c_rows, move.next_rows = n_rows;
    if (!write_row_move(x.pass.db(), x.pass.session_id(), move)) return 0;
    log("[span-coalesce] partial prefix appended current_id={} next_id={} moved=\"{}\" retained=\"{}\"", x.c.id,
        x.n.id, preview_text(trim_unicode(reconstruct_text_from_tokens(moved))), preview_text(move.next_text));
    return 1;
}

// The merge decision of a pair no repair applied to: 1 when N was merged into C or its leading
// words moved over.
std::size_t pairs_merge(Pair& x) {
    const Tokens c = x.ct, n = x.nt;
    if (c.empty() || n.empty()) return 0;
    const double g = x.n.start_time_seconds - x.c.end_time_seconds;
    if (!pairs_within(g, kMergeMinGapS, kMergeMaxGapS)) return 0;
    if (std::any_of(c.begin(), c.end(), pairs_ends_question)) return 0;
    const bool open = !token_ends_sentence(c.back());
    const std::size_t wc = lexical_word_count(c);
    const std::size_t wn = lexical_word_count(n);

    const std::string_view ctext = trim_unicode(x.c.text);
    if (!ctext.empty() && !ctext.ends_with("...") && (ctext.back() == '.' || ctext.back() == '!') && wc >= 2 &&
        wc <= 6 && row_duration(x.c) <= kMergeMaxSpanS && first_word_char_is_lowercase(n.front().text) &&
        !next_starts_initialism_unit(n) && !pairs_any_terminal(n) && wn > 1)
        return 0;

    const bool cs = pairs_continues_sentence(x);
    if (!cs && !open) return 0;

    const TokenTiming* w = nullptr;
    if (trim_unicode(c.back().text).find_first_of(".!?") == std::string_view::npos)
        w = last_content_token(c);
    const bool single_letter = w && token_is_single_ascii_letter_without_terminal(w->text);
    const bool initialism = next_starts_initialism_unit(n);
    if (single_letter && !initialism) return 0;
    const bool uh = token_starts_like_continuation(n.front().text) || (single_letter && initialism);

    if (!(x.n.end_time_seconds - x.c.start_time_seconds <= kMergeMaxSpanS) ||
        !(row_duration(x.c) <= kMergeMaxCurrentS) || wc > kMergeMaxCurrentWords)
        return 0;
    if (wc > 5 && compact_supported_turn_slice(n, n.size())) {
        const TokenTiming* nf = first_content_token(n);
        const TokenTiming* cl = last_content_token(c);
        if (nf && cl && pairs_within(nf->start - token_reach_max(*cl), -0.25, 0.85)) return 0;
    }
    if (!(cs || (open && uh))) return 0;

    if (auto split = pairs_partial_split(n)) return pairs_move_prefix(x, *split);
    return append_next_into_current_row_with_source(x.pass.db(), x.pass.session_id(), x.c, x.n, c, n,
                                                    "span_atomizer_final_coalesce", "span-coalesce", "final")
               ? 1
               : 0;
}

}  // namespace

std::size_t repair_adjacent_pairs(CoalescePass& pass) {
    const auto rows = pass.rows();
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        Pair x{.pass = pass, .p = i > 0 ? &rows[i - 1] : nullptr, .c = rows[i], .n = rows[i + 1]};
        x.ct = pass.recovered(x.c, "span-coalesce current");
        x.nt = pass.recovered(x.n, "span-coalesce next");
        if (x.p) x.pt = pass.recovered(*x.p, "span-coalesce previous");
        if (!x.pt.empty() && compact_turn_between_long_spans_should_stay_separate(x.pt, x.ct, x.nt)) continue;
        bool applied = false;
        for (RepairFn repair : kRepairs)
            if ((applied = repair(x) == Repair::Applied)) break;
        if (applied) return 1;
        if (pairs_merge(x) > 0) return 1;
    }
    return 0;
}

}  // namespace qv::diarization::speaker_span_atomizer::coalesce
