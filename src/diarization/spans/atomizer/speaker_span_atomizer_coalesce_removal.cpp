// The first six phases of each coalescing pass: the last row as an unconfirmed stop-tail
// fragment (deleted) or with an unconfirmed repeated tail (cut off); then rows whose words a more
// trustworthy row nearby already holds: a full-decode row, a repair-generated row, or several
// repair-generated rows that together cover its time.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/unicode.h"
#include "db/segment_edits.h"
#include "db/tokens.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce_pass.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "transcription/segment_rows.h"
#include "transcription/token_text.h"

namespace qv::diarization::speaker_span_atomizer::coalesce {
namespace {

using Tokens = std::span<const TokenTiming>;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;

// Stop tail: only a weak, unsettled last row close behind the row before it ...
constexpr double kTailMaxConfidence = 0.65;
// A stop tail may overlap its predecessor slightly (re-decoded edge) or follow after a short pause;
// a row 3 s or more later is a new turn, not leftover audio.
constexpr double kTailMinGapS = -0.25;
constexpr double kTailMaxGapS = 3.0;
// ... whose opening was decoded weakly ...
constexpr float kTailWeakProb = 0.55f;
// Below this the opening word is likely noise, which earns the longer continuation window of test A.
constexpr float kTailVeryWeakProb = 0.45f;
// ... or whose last words collapsed to (almost) no time: more than two of them.
constexpr double kTailCollapsedTokenS = 0.04;
// One zero-length word happens in clean speech; a run of them marks a decode that ran out of audio.
constexpr std::size_t kTailCollapsedRun = 2;
// Test A: the fragment starts right where the row before it stopped, or a little later when
// its opening is very weak.
constexpr double kTailContinueMinS = -0.1;
// A fragment this soon after the row before is its cut-off continuation; up to 0.9 s is allowed
// only with a very weak opening, since a pause that long usually starts a new sentence.
constexpr double kTailContinueS = 0.25;
constexpr double kTailContinueWeakS = 0.9;
// Test B: an echo of the row before it starts this close to that row's end and last word.
constexpr double kTailEchoEndS = 0.25;
// Looser than the row-end bound: the row's last word may end before the row's padded end.
constexpr double kTailEchoWordS = 0.6;
// The row before must be a real sentence of more than this many words.
constexpr std::size_t kTailPreviousMinWords = 5;
// The fragment itself, or the cut-off tail: 3 to 8 words, at most this long.
constexpr std::size_t kTailMinWords = 3;
// More words than this are a real closing remark; fewer are too little to judge.
constexpr std::size_t kTailMaxWords = 8;
// A stop tail is said in one breath; a longer last row holds speech worth keeping.
constexpr double kTailMaxS = 3.0;
// A fragment that continues the row before may run a little longer, as it finishes that sentence.
constexpr double kTailContinuedMaxS = 4.25;
// Suffix trim: what stays has more than 3 words (at least 6 on the full-decode route).
constexpr std::size_t kTrimMinPrefixWords = 3;
// The full-decode route has no collapsed-word evidence, so it asks for a longer kept sentence.
constexpr std::size_t kTrimFullDecodeMinPrefixWords = 6;
constexpr std::string_view kTrimSource = "span_atomizer_stop_tail_suffix_trim";

// Full-decode supersession: owners within this gap, covering at least 80 % of 3+ words.
constexpr double kSupersedeNearS = 3.5;
// With fewer words a chance match against the full decode would delete a real short reply.
constexpr std::size_t kSupersedeMinWords = 3;
// Lower deletes rows the full decode only partly repeats; higher keeps live rows that differ from
// it by a misheard word or two.
constexpr double kSupersedeMinCover = 0.8;
// A few short words ("and so I") match by chance; the cover must hold real text.
constexpr std::size_t kSupersedeMinChars = 11;
// Weak-prefix live rows: short live rows with a weakly decoded first sentence of 1 to 3 words.
constexpr double kWeakMaxS = 6.0;
// The row needs words beyond its weak prefix for the owner's cover to mean anything.
constexpr std::size_t kWeakMinWords = 4;
// Longer live rows carry more than a mis-decoded opening; they are kept.
constexpr std::size_t kWeakMaxWords = 12;
// Same reach as the length cap: the repair owner sits within one row's length.
constexpr double kWeakNearS = 6.0;
// Fewer than this left beside the prefix, or in the owner, gives too little to compare.
constexpr std::size_t kWeakMinAlignmentWords = 2;
// The weak opening is a short misheard phrase; a longer one is a sentence of its own.
constexpr std::size_t kWeakPrefixMaxWords = 3;
// Same reason: a weak opening said over longer than this is real speech, said slowly.
constexpr double kWeakPrefixMaxS = 1.5;
// Either a weak average or a single very weak word marks the opening as misheard.
constexpr double kWeakPrefixMeanProb = 0.62;
constexpr float kWeakPrefixMinProb = 0.55f;
// Stricter than the full-decode cover, since the prefix itself is not compared.
constexpr double kWeakMinCover = 0.9;
// A few short words match by chance; the cover must hold real text.
constexpr std::size_t kWeakMinChars = 7;
// Visible supersession: repair rows within 6 s that hold nearly all of a short row's words.
constexpr double kVisibleNearS = 6.0;
// Nearly all of the row must be in the repair rows; one unmatched word is also accepted, for short rows.
constexpr double kVisibleMinCover = 0.9;
// A few short words match by chance; the cover must hold real text.
constexpr std::size_t kVisibleMinChars = 7;
// One misheard word in a short row should not keep its duplicate alive.
constexpr std::size_t kVisibleMaxUnmatched = 1;
// Temporal bridge: repair rows overlapping it by at least 0.05 s each, together covering 82 %
// of it with no hole above 0.35 s.
constexpr double kBridgeMinOverlapS = 0.05;
// Lower deletes rows with speech the repairs missed; higher keeps rows covered but for their padding.
constexpr double kBridgeMinCover = 0.82;
// A hole longer than this can hold a word that only the row being deleted has.
constexpr double kBridgeMaxHoleS = 0.35;

constexpr auto removal_content = content_token;

// Positions of the content tokens.
std::vector<std::size_t> removal_content_at(const StoredTokens& s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.timing.size(); ++i)
        if (removal_content(s.timing[i])) out.push_back(i);
    return out;
}

// Every content token has one of the sources; false without content tokens.
bool removal_all_sources(const StoredTokens& s, const std::vector<std::size_t>& content,
                         std::initializer_list<std::string_view> sources) {
    if (content.empty()) return false;
    return std::all_of(content.begin(), content.end(), [&](std::size_t i) {
        const auto& source = s.rows[i].source;
        return source && std::find(sources.begin(), sources.end(), *source) != sources.end();
    });
}


bool removal_weak(float prob, float at_most) { return std::isfinite(prob) && prob <= at_most; }

bool removal_within(double value, double lo, double hi) { return value >= lo && value <= hi; }

// The last row and the one before it, when they are close enough for a stop tail.
struct StopTail {
    const db::TranscriptSegment* last = nullptr;
    const db::TranscriptSegment* previous = nullptr;
};

std::optional<StopTail> removal_stop_tail(const CoalescePass& pass) {
    auto rows = pass.rows();
    if (rows.size() < 2) return std::nullopt;
    const auto& l = rows.back();
    const auto& p = rows[rows.size() - 2];
    if (!removal_within(l.start_time_seconds - p.end_time_seconds, kTailMinGapS, kTailMaxGapS)) return std::nullopt;
    return StopTail{&l, &p};
}

// Test A: a full-decode fragment that continues the unfinished sentence of the row before it.
bool removal_full_decode_continuation(const StoredTokens& lt, const std::vector<std::size_t>& lc,
                                      const db::TranscriptSegment& p, const StoredTokens& pt,
                                      const std::vector<std::size_t>& pc) {
    if (lc.empty() || pc.empty()) return false;
    if (!removal_all_sources(lt, lc, {"full_decode_reconcile"}) || !removal_all_sources(pt, pc, {"full_decode_reconcile"}))
        return false;
    const TokenTiming& first = lt.timing[lc.front()];
    if (!(removal_weak(first.prob, kTailWeakProb) || token_duration(lt.timing[lc.back()]) <= kTailCollapsedTokenS))
        return false;
    if (current_text_or_tokens_end_terminal(p.text, pt.timing) || lexical_word_count(p.text) <= kTailPreviousMinWords)
        return false;
    if (!token_starts_like_continuation(first.text)) return false;
    const double d = first.start - token_reach_max(pt.timing[pc.back()]);
    return d >= kTailContinueMinS &&
           (d <= kTailContinueS || (d <= kTailContinueWeakS && removal_weak(first.prob, kTailVeryWeakProb)));
}

// Test B: a terminal-suffix fragment that echoes the last word of the finished row before it.
bool removal_terminal_suffix_echo(const StoredTokens& lt, const std::vector<std::size_t>& lc,
                                  const db::TranscriptSegment& p, const StoredTokens& pt,
                                  const std::vector<std::size_t>& pc) {
    if (lc.size() < 2 || pc.empty()) return false;
    if (!removal_all_sources(lt, lc, {"span_atomizer_terminal_suffix"}) ||
        !removal_all_sources(pt, pc, {"span_atomizer_terminal_suffix"}))
        return false;
    const TokenTiming& first = lt.timing[lc[0]];
    if (!removal_weak(first.prob, kTailWeakProb) || !removal_weak(lt.timing[lc[1]].prob, kTailWeakProb)) return false;
    if (!current_text_or_tokens_end_terminal(p.text, pt.timing) || lexical_word_count(p.text) <= kTailPreviousMinWords)
        return false;
    const TokenTiming& p_last = pt.timing[pc.back()];
    auto echo = normalized_word_for_alignment(first.text);
    if (!token_starts_like_continuation(first.text) || !echo || echo != normalized_word_for_alignment(p_last.text))
        return false;
    if (!removal_within(first.start - p.end_time_seconds, kTailContinueMinS, kTailEchoEndS) ||
        !removal_within(first.start - token_reach_max(p_last), kTailContinueMinS, kTailEchoWordS))
        return false;
    return token_duration(lt.timing[lc.back()]) <= kTailCollapsedTokenS;
}

// Test C: a flushed or appended live fragment, or a full-decode one whose words collapsed.
bool removal_collapsed_fragment(const StoredTokens& lt, const std::vector<std::size_t>& lc) {
    if (removal_all_sources(lt, lc, {"span_atomizer_live_continuation_append", "final_flush"})) return true;
    return removal_all_sources(lt, lc, {"full_decode_reconcile"}) && removal_weak(lt.timing[lc.front()].prob, kTailWeakProb) &&
           collapsed_content_tail(lt.timing) > kTailCollapsedRun;
}


double removal_share(std::size_t part, std::size_t whole) {
    return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::size_t delete_unconfirmed_stop_tail_fragment(CoalescePass& pass) {
    auto tail = removal_stop_tail(pass);
    if (!tail) return 0;
    const auto& l = *tail->last;
    const auto& p = *tail->previous;
    const double confidence = effective_confidence(l);
    if (!(std::isfinite(confidence) && confidence <= kTailMaxConfidence) || !row_has_pending_identity(l)) return 0;
    auto read = pass.tokens(l);   // a failed read ends the phase without a line
    if (!read) return 0;
    const StoredTokens* lt = *read;
    static const StoredTokens kNone;
    const StoredTokens* pt = pass.tokens_or_none(p);
    if (!pt) pt = &kNone;
    const auto lc = removal_content_at(*lt);
    const auto pc = removal_content_at(*pt);
    if (lc.empty()) return 0;

    const bool continued = removal_full_decode_continuation(*lt, lc, p, *pt, pc) ||
                           removal_terminal_suffix_echo(*lt, lc, p, *pt, pc);
    if (!continued && !removal_collapsed_fragment(*lt, lc)) return 0;
    const double duration = l.end_time_seconds - l.start_time_seconds;
    if (!(std::isfinite(duration) && duration <= (continued ? kTailContinuedMaxS : kTailMaxS))) return 0;
    if (ends_with_terminal_mark(l.text) || tail_stop_tokens_have_terminal(lt->timing)) return 0;
    const std::size_t words = lexical_word_count(l.text);
    if (words < kTailMinWords || words > kTailMaxWords) return 0;
    if (!token_starts_like_continuation(lt->timing[lc.front()].text)) return 0;
    return delete_row(pass, l, "unconfirmed stop-tail fragment");
}

std::size_t trim_unconfirmed_stop_tail_suffix(CoalescePass& pass) {
    auto tail = removal_stop_tail(pass);
    if (!tail) return 0;
    const auto& l = *tail->last;
    const StoredTokens* lt = pass.tokens_or_log(l, "stop-tail suffix trim");
    if (!lt) return 0;
    const Tokens tokens = lt->timing;
    if (tokens.empty() || row_has_confident_clean_span(l) || !row_has_pending_identity(l)) return 0;
    const bool all_full_decode = removal_all_sources(*lt, removal_content_at(*lt), {"full_decode_reconcile"});
    if (!all_full_decode && !(effective_confidence(l) <= kTailMaxConfidence)) return 0;
    const bool any_terminal = tail_stop_tokens_have_terminal(tokens);
    const std::size_t collapsed = collapsed_content_tail(tokens);

    std::optional<std::size_t> cut;
    for (std::size_t k = 1; k < tokens.size() && !cut; ++k) {
        const Tokens prefix = tokens.first(k), suffix = tokens.subspan(k);
        const std::size_t prefix_words = lexical_word_count(prefix);
        if (prefix_words <= kTrimMinPrefixWords) continue;
        const std::size_t suffix_words = lexical_word_count(suffix);
        if (suffix_words < kTailMinWords || suffix_words > kTailMaxWords) continue;
        const double span = token_reach_max(suffix.back()) - suffix.front().start;
        const TokenTiming* first = first_content_token(suffix);
        if (!first || !token_starts_like_continuation(first->text) || !removal_weak(first->prob, kTailWeakProb)) continue;
        const bool route1 = !tail_stop_tokens_have_terminal(suffix) && span > 0.0 && span <= kTailMaxS &&
                            collapsed > kTailCollapsedRun;
        bool route2 = false;
        if (!route1 && all_full_decode && !any_terminal && prefix_words >= kTrimFullDecodeMinPrefixWords &&
            span > 0.0 && span <= kTailContinuedMaxS) {
            const TokenTiming* before = last_content_token(prefix);
            route2 = before && removal_within(first->start - token_reach_max(*before), kTailContinueMinS, kTailContinueS);
        }
        if (route1 || route2) cut = k;
    }
    if (!cut) return 0;

    const Tokens prefix = tokens.first(*cut);
    const std::string text(trim_unicode(reconstruct_text_from_tokens(prefix)));
    if (text.empty()) return 0;
    auto bounds = token_time_bounds_minmax(prefix);
    if (!bounds) {
        const double start = prefix.front().start, end = prefix.back().end;
        if (!(std::isfinite(start) && std::isfinite(end) && start < end)) return 0;
        bounds = std::pair{start, end};
    }
    db::Database& db = pass.db();
    const bool trimmed = commit_edit(
        db,
        [&]() -> Status {
            if (auto r = db::update_segment_text_time_by_id(db, l.id, text, bounds->first, bounds->second); !r) {
                log("[span-coalesce] failed trimming unconfirmed stop-tail suffix id={}: {}", l.id, r.error().message());
                return r;
            }
            if (auto r = db::replace_segment_tokens(db, pass.session_id(), l.id, transcription::to_decoded_tokens(prefix),
                                                    kTrimSource);
                !r) {
                log("[span-coalesce] failed persisting stop-tail suffix-trim tokens id={}: {}", l.id,
                    r.error().message());
                return r;
            }
            refresh_segment_text_features(db, l.id, prefix);
            return {};
        },
        [&](const Error& e) {
            log("[span-coalesce] failed trimming unconfirmed stop-tail suffix id={}: {}", l.id, e.message());
        });
    if (!trimmed) return 0;
    log("[span-coalesce] trimmed unconfirmed stop-tail suffix id={} before=\"{}\" after=\"{}\"", l.id,
        preview_text(l.text), preview_text(text));
    return 1;
}

std::size_t delete_full_decode_superseded_row(CoalescePass& pass) {
    for (const auto& r : pass.rows()) {
        const StoredTokens* rt = pass.tokens_or_log(r, "supersession");
        if (!rt) continue;
        if (rt->rows.empty() || rt->full_decode || !rt->repair_generated) continue;
        std::vector<const db::TranscriptSegment*> owners;
        for (const auto& q : pass.rows()) {
            if (q.id == r.id || !compatible_speaker_rows(r, q) || !rows_near(r, q, kSupersedeNearS)) continue;
            const StoredTokens* qt = pass.tokens_or_none(q);
            if (qt && qt->full_decode) owners.push_back(&q);
        }
        if (owners.empty()) continue;
        const auto words = token_alignment_words(rt->timing);
        if (words.size() < kSupersedeMinWords) continue;
        const auto cover = edge_preserving_word_coverage(words, owner_text_words(owners));
        if (removal_share(cover.words, words.size()) < kSupersedeMinCover || cover.chars <= kSupersedeMinChars ||
            !cover.first_matched || !cover.last_matched)
            continue;
        return delete_row(pass, r, "full-decode-superseded row");
    }
    return 0;
}

std::size_t delete_weak_prefix_live_row(CoalescePass& pass) {
    for (const auto& c : pass.rows()) {
        const StoredTokens* ct = pass.tokens_or_log(c, "weak-prefix candidate");
        if (!ct) continue;
        const Tokens tokens = ct->timing;
        if (tokens.empty() || ct->repair_generated || !ct->has_source("live_unsplit") ||
            row_has_confident_clean_span(c))
            continue;
        const double duration = c.end_time_seconds - c.start_time_seconds;
        if (!(duration > 0.0 && duration <= kWeakMaxS)) continue;
        const std::size_t words = lexical_word_count(tokens);
        if (words < kWeakMinWords || words > kWeakMaxWords || tokens.size() <= 2) continue;

        // The first sentence must be a short, weakly decoded one; later ones are not tried.
        std::optional<std::size_t> split;
        for (std::size_t k = 1; k < tokens.size() && !split; ++k)
            if (ends_with_terminal_mark(tokens[k - 1].text)) split = k;
        if (!split) continue;
        const Tokens prefix = tokens.first(*split);
        const std::size_t prefix_words = lexical_word_count(prefix);
        const double prefix_span = prefix.back().end - prefix.front().start;
        if (prefix_words < 1 || prefix_words > kWeakPrefixMaxWords || !(prefix_span > 0.0 && prefix_span <= kWeakPrefixMaxS))
            continue;
        float lowest = prefix.front().prob;
        for (const auto& t : prefix) lowest = std::min(lowest, t.prob);
        if (!(transcription::mean_token_prob(prefix) <= kWeakPrefixMeanProb || lowest <= kWeakPrefixMinProb)) continue;
        const auto rest = token_alignment_words(tokens.subspan(*split));
        if (rest.size() <= kWeakMinAlignmentWords) continue;

        for (const auto* o : repair_owners_near(pass, c, kWeakNearS)) {
            const auto owner_words = token_alignment_words(pass.tokens_or_none(*o)->timing);
            if (owner_words.size() <= kWeakMinAlignmentWords) continue;
            const auto cover = edge_preserving_word_coverage(rest, owner_words);
            if (removal_share(cover.words, rest.size()) < kWeakMinCover || cover.chars <= kWeakMinChars ||
                !cover.first_matched || !cover.last_matched)
                continue;
            return delete_row(pass, c, "weak-prefix live row");
        }
    }
    return 0;
}

std::size_t delete_visible_superseded_row(CoalescePass& pass) {
    for (const auto& v : pass.rows()) {
        const StoredTokens* vt = pass.tokens_or_log(v, "visible supersession");
        if (!vt) continue;
        if (vt->rows.empty() || vt->repair_generated || !is_visible_supersede_candidate(v)) continue;
        const auto owners = repair_owners_near(pass, v, kVisibleNearS);
        if (owners.empty()) continue;
        const auto words = alignment_words(v.text);
        if (words.empty()) continue;
        const auto cover = normalized_word_coverage(words, owner_text_words(owners));
        if (cover.chars <= kVisibleMinChars ||
            !(removal_share(cover.words, words.size()) >= kVisibleMinCover ||
              words.size() - cover.words <= kVisibleMaxUnmatched))
            continue;
        return delete_row(pass, v, "visible superseded row");
    }
    return 0;
}

std::size_t delete_temporal_bridge_superseded_row(CoalescePass& pass) {
    for (const auto& b : pass.rows()) {
        const StoredTokens* bt = pass.tokens_or_log(b, "temporal bridge");
        if (!bt) continue;
        if (!is_temporal_bridge_supersede_candidate(b, bt->rows)) continue;
        const double bs = b.start_time_seconds, be = b.end_time_seconds;
        std::vector<std::pair<double, double>> pieces;
        for (const auto& o : pass.rows()) {
            if (o.id == b.id || o.audio_source != b.audio_source) continue;
            const double lo = std::max(bs, o.start_time_seconds), hi = std::min(be, o.end_time_seconds);
            if (!(hi - lo >= kBridgeMinOverlapS)) continue;
            const StoredTokens* ot = pass.tokens_or_none(o);
            if (ot && ot->repair_generated) pieces.emplace_back(lo, hi);
        }
        const double duration = be - bs;
        if (pieces.size() < 2 || !(std::isfinite(duration) && duration > 0.0)) continue;
        std::sort(pieces.begin(), pieces.end());
        double covered = 0.0, hole = 0.0;
        double from = pieces.front().first, to = pieces.front().second;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            if (pieces[i].first <= to) {
                to = std::max(to, pieces[i].second);
                continue;
            }
            covered += to - from;
            hole = std::max(hole, pieces[i].first - to);
            from = pieces[i].first, to = pieces[i].second;
        }
        covered += to - from;
        if (covered / duration < kBridgeMinCover || hole > kBridgeMaxHoleS) continue;
        return delete_row(pass, b, "temporal bridge superseded row");
    }
    return 0;
}

}  // namespace qv::diarization::speaker_span_atomizer::coalesce
