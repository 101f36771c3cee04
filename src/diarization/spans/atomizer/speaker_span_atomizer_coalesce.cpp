/*
 * Runs an ordered list of phases over a session's rows until a pass changes nothing or the pass
 * limit is reached, then straightens row times that overlap. Each pass gets its own CoalescePass,
 * built from rows just read; phases ask it for stored or recovered tokens, which it fetches on
 * first request and keeps until the pass ends. A phase answers with a count, and a count above
 * zero throws the pass away, since its rows and caches may no longer match the database. The time
 * step comes last and reads its own rows, so it sees what the phases left. The small helpers for
 * gaps, overlaps, word times and row deletion give the phases one shared set of measures.
 */
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unicode.h"
#include "core/text.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce_pass.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace coalesce {

bool StoredTokens::has_source(std::string_view source) const {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& t) { return t.source == source; });
}

CoalescePass::CoalescePass(db::Database& db, std::string_view session_id, std::vector<db::TranscriptSegment> rows)
    : db_(db), session_id_(session_id), rows_(std::move(rows)) {}

// Reads a row's tokens once per pass and answers later requests from the cache. A failed read is
// not cached, so the next request tries again. The pointer leads into the pass's own cache and
// must not be kept after the pass ends.
Result<const StoredTokens*> CoalescePass::tokens(const db::TranscriptSegment& row) {
    if (auto hit = cache_.find(row.id); hit != cache_.end()) return &hit->second;
    auto read = db::get_segment_tokens(db_, session_id_, row.id);
    if (!read) return std::unexpected(read.error());
    StoredTokens stored{.rows = std::move(*read)};
    stored.timing.reserve(stored.rows.size());
    for (const auto& t : stored.rows) {
        stored.timing.push_back(
            {.text = t.token_text, .start = t.t_start, .end = t.t_end, .prob = static_cast<float>(t.token_prob)});
        // One token from any of these three sources is enough to mark the whole row as full
        // decode.
        if (t.source && (*t.source == "full_decode_reconcile" || *t.source == "full_decode_gap_span" ||
                         *t.source == "span_atomizer_final_coalesce"))
            stored.full_decode = true;
    }
    // This judges the complete token list, so it has to follow the read, and it must be set before
    // the entry is moved into the cache.
    stored.repair_generated = segment_tokens_are_repair_generated(stored.rows);
    return &cache_.emplace(row.id, std::move(stored)).first->second;
}

// Null means the read failed. A row whose read succeeds but holds no tokens still gives an entry,
// with empty lists, so callers have to tell the two apart.
const StoredTokens* CoalescePass::tokens_or_none(const db::TranscriptSegment& row) {
    auto stored = tokens(row);
    return stored ? *stored : nullptr;
}

const StoredTokens* CoalescePass::tokens_or_log(const db::TranscriptSegment& row, std::string_view what) {
    auto stored = tokens(row);
    if (stored) return *stored;
    log("[span-coalesce] {} token fetch failed id={}: {}", what, row.id, stored.error().message());
    return nullptr;
}

double effective_confidence(const db::TranscriptSegment& row) { return row.span_confidence.value_or(row.confidence); }

// The test is one-sided: only the anchor's confident clean span can refuse the other row. With
// anchor speaker 1 and other speaker 2, the rows are compatible unless the anchor has such a span;
// swapping the arguments can change the answer. An index below 1 on either side is compatible with
// everything.
bool speaker_compatible(const db::TranscriptSegment& anchor, const db::TranscriptSegment& other) {
    return !(anchor.speaker_index >= 1 && other.speaker_index >= 1 && anchor.speaker_index != other.speaker_index &&
             row_has_confident_clean_span(anchor));
}

std::optional<double> row_gap(const db::TranscriptSegment& a, const db::TranscriptSegment& b) {
    for (double t : {a.start_time_seconds, a.end_time_seconds, b.start_time_seconds, b.end_time_seconds})
        if (!std::isfinite(t)) return std::nullopt;
    const auto& earlier = a.start_time_seconds <= b.start_time_seconds ? a : b;
    const auto& later = &earlier == &a ? b : a;
    return later.start_time_seconds - earlier.end_time_seconds;
}

// Overlapping rows have a negative gap and so count as near for a limit of zero or more. Rows
// without a usable gap are never near.
bool rows_near(const db::TranscriptSegment& a, const db::TranscriptSegment& b, double within_s) {
    auto gap = row_gap(a, b);
    return gap && *gap <= within_s;
}

// Collects the other rows of the same audio source whose tokens are repair generated. The pointers
// refer to the pass's row list and are valid only as long as that list.
std::vector<const db::TranscriptSegment*> repair_owners_near(CoalescePass& pass, const db::TranscriptSegment& row,
                                                             double near_s) {
    std::vector<const db::TranscriptSegment*> owners;
    for (const auto& o : pass.rows()) {
        // The tests on row fields come first, so tokens are read only for rows that could still
        // qualify. The given row is the anchor of the speaker test: its confident span can refuse
        // an owner, not the reverse.
        if (o.id == row.id || o.audio_source != row.audio_source || !speaker_compatible(row, o) ||
            !rows_near(row, o, near_s))
            continue;
        const StoredTokens* ot = pass.tokens_or_none(o);
        if (ot && ot->repair_generated) owners.push_back(&o);
    }
    return owners;
}

// Words follow the order of the owners and then of each text; duplicates are kept, so a word said
// in two owners appears twice.
std::vector<std::string> owner_text_words(std::span<const db::TranscriptSegment* const> owners) {
    std::vector<std::string> out;
    for (const auto* o : owners)
        for (auto& w : alignment_words(o->text)) out.push_back(std::move(w));
    return out;
}

// An unusable start gives NaN, which makes every ordered comparison false. Callers must write
// their tests so that a false result is the cautious one.
double token_duration(const TokenTiming& token) {
    return std::isfinite(token.start) ? transcription::token_end_or_start(token) - token.start
                                      : std::numeric_limits<double>::quiet_NaN();
}

// The argument order matters for NaN: std::max returns its first argument when the comparison
// fails, so a NaN end yields the start, while a NaN start comes back as NaN.
double token_reach_max(const TokenTiming& token) { return std::max(token.start, token.end); }

bool content_token(const TokenTiming& token) { return has_alphanumeric(token.text); }

// The result points into the caller's tokens, so it must not outlive them; null means that no
// token holds a letter or digit.
const TokenTiming* first_content_token(std::span<const TokenTiming> tokens) {
    auto it = std::find_if(tokens.begin(), tokens.end(), content_token);
    return it == tokens.end() ? nullptr : &*it;
}

const TokenTiming* last_content_token(std::span<const TokenTiming> tokens) {
    auto it = std::find_if(tokens.rbegin(), tokens.rend(), content_token);
    return it == tokens.rend() ? nullptr : &*it;
}

// Counts the collapsed words at the end of the row, walking backwards and passing over
// punctuation. Words of 0.30, 0.02 and 0.00 s followed by "." give 2: the mark is skipped, two
// words count and the 0.30 s word stops the walk.
std::size_t collapsed_content_tail(std::span<const TokenTiming> tokens) {
    // No spoken word lasts 40 ms: a word this short had its time squeezed away by the decoder.
    // The same limit as the removal pass's collapsed-token test.
    constexpr double kCollapsedTokenS = 0.04;
    std::size_t n = 0;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        if (!content_token(*it)) continue;
        // The negated form also stops at a word of unknown duration: NaN <= 0.04 is false, so such
        // a word is not taken for a collapsed one.
        if (!(token_duration(*it) <= kCollapsedTokenS)) break;
        ++n;
    }
    return n;
}

// The result is negative when the rows lie apart: 10.0-12.0 against 13.0-14.0 gives -1.0. Callers
// have to compare it with a limit and not treat it as a length.
double row_overlap(const db::TranscriptSegment& a, const db::TranscriptSegment& b) {
    return std::min(a.end_time_seconds, b.end_time_seconds) - std::max(a.start_time_seconds, b.start_time_seconds);
}

double row_duration(const db::TranscriptSegment& row) { return row.end_time_seconds - row.start_time_seconds; }

std::span<const TokenTiming> CoalescePass::recovered(const db::TranscriptSegment& row, std::string_view tag) {
    // 50 ms past the row's stored edges, as the other row passes read tokens: words timed just
    // outside still belong to it; wider would take in the neighbour's edge words.
    constexpr double kRecoverPaddingS = 0.05;
    // The key is the row id alone, so the tag of the first request is the one used for the read,
    // and later requests with another tag get the same tokens. An empty result is kept as well and
    // not recovered again.
    if (auto hit = recovered_.find(row.id); hit != recovered_.end()) return hit->second;
    auto tokens = speaker_span_row_tokens::recover_row_token_timings(db_, session_id_, row, tag, kRecoverPaddingS);
    return recovered_.emplace(row.id, std::move(tokens)).first->second;
}

// Returns the number of rows deleted, so a phase can pass it on as its own count: 1 ends the pass,
// while 0 after a failed delete lets the next phase run. The pass's row list still holds the
// deleted row.
std::size_t delete_row(CoalescePass& pass, const db::TranscriptSegment& row, std::string_view what,
                       std::string_view done) {
    if (auto r = db::delete_segment_and_tokens_by_id(pass.db(), pass.session_id(), row.id); !r) {
        log("[span-coalesce] failed deleting {} id={}: {}", what, row.id, r.error().message());
        return 0;
    }
    log("{}", done);
    return 1;
}

std::size_t delete_row(CoalescePass& pass, const db::TranscriptSegment& row, std::string_view what) {
    return delete_row(pass, row, what,
                      fmt::format("[span-coalesce] deleted {} id={} text=\"{}\"", what, row.id, preview_text(row.text)));
}

}  // namespace coalesce

namespace {

// Bounds that end the routine even when changes keep applying.
constexpr int kCoalesceMaxPasses = 20;
// Each pass or round makes one change and then reads every row again; the bounds cap those reads
// for a noisy session.
constexpr int kCoalesceTimelineRounds = 6;

// Time-line normalisation: an overlap of at most this much is left alone ...
constexpr double kCoalesceTimelineSlackS = 0.03;
// ... a current row keeps at least this much of its start ...
constexpr double kCoalesceTimelineMinRowS = 0.12;
// ... only a row that runs this far past its last word is pulled back ...
constexpr double kCoalesceTimelineTrailS = 0.04;
// ... and the next row's start never moves further than this.
// A larger move means the rows overlap in speech, not in padding, which times alone cannot settle.
constexpr double kCoalesceTimelineMaxShiftS = 0.9;
// Row tokens are read 50 ms past the stored edges, as in the other row passes: words timed just
// outside still belong to the row.
constexpr double kCoalesceTimelinePaddingS = 0.05;

bool coalesce_marked_overlap(const db::TranscriptSegment& row) {
    return row.span_status && iequals_ascii(*row.span_status, "overlap");
}

// Pulls the current row's end back to its last word when it runs into the next row, moving the
// next row's start up when they still overlap. True when a normalisation was written.
bool coalesce_normalize_pair(db::Database& db, std::string_view session_id, const db::TranscriptSegment& c,
                             const db::TranscriptSegment& n) {
    // One marked row is enough to leave the pair as it is, because there the shared time is an
    // expected part of the transcript.
    if (coalesce_marked_overlap(c) || coalesce_marked_overlap(n)) return false;
    const double cs = c.start_time_seconds, ce = c.end_time_seconds;
    const double ns = n.start_time_seconds, ne = n.end_time_seconds;
    for (double t : {cs, ce, ns, ne})
        if (!std::isfinite(t)) return false;
    // Only an overlap can qualify: no tokens are read for the other pairs.
    if (!(cs < ce && ns < ne && ce - ns > kCoalesceTimelineSlackS)) return false;
    auto ct = speaker_span_row_tokens::recover_row_token_timings(db, session_id, c, "span-atomize timeline current",
                                                                 kCoalesceTimelinePaddingS);
    auto nt = speaker_span_row_tokens::recover_row_token_timings(db, session_id, n, "span-atomize timeline next",
                                                                 kCoalesceTimelinePaddingS);
    if (ct.empty() || nt.empty()) return false;
    // Without a closing mark the current row may be an unfinished sentence, so its end is not
    // moved. The test looks at the very last token, which may be the mark itself.
    if (!span_boundary_tokens::ends_with_terminal_mark(ct.back().text)) return false;
    auto lexical = lexical_token_time_bounds(ct);
    if (!lexical) return false;
    const double e = lexical->second;
    // The recovered tokens can reach past the stored edge, so e may lie after ce; the trail is
    // then negative and the pair is refused, which keeps this step from ever lengthening the
    // current row.
    if (!(e > cs + kCoalesceTimelineMinRowS && ce - e >= kCoalesceTimelineTrailS)) return false;
    const double new_end = std::max(cs + kCoalesceTimelineMinRowS, std::min(ce, e));
    if (!(new_end < ce - kCoalesceTimelineSlackS || new_end > ns + kCoalesceTimelineSlackS)) return false;
    double new_start = ns;
    // With a current row at 10.00-12.00, a next row at 11.40-14.00 and a last word ending at
    // 11.70, the end moves to 11.70 and, as that is past 11.43, the next start moves up 0.30 s to
    // meet it. Had the word ended at 11.30, only the end would move and the next row would keep
    // 11.40.
    if (new_end > ns + kCoalesceTimelineSlackS) {
        // Too large a shift gives up the whole pair, including the pull-back of the current end,
        // so nothing has been written at this point.
        if (new_end - ns > kCoalesceTimelineMaxShiftS) return false;
        new_start = new_end;
    }
    // The next row must keep more than 0.12 s after the move; otherwise the pair is left
    // untouched.
    if (new_start >= ne - kCoalesceTimelineMinRowS) return false;
    const bool end_moves = std::abs(new_end - ce) > kCoalesceTimelineSlackS;
    const bool start_moves = std::abs(new_start - ns) > kCoalesceTimelineSlackS;
    if (!end_moves && !start_moves) return false;
    if (end_moves) {
        // The text is handed back unchanged, since only times move here. Returning false after a
        // refused write lets the round go on to the next pair instead of counting a change.
        if (auto r = db::update_segment_text_time_by_id(db, c.id, c.text, cs, new_end); !r) {
            log("[span-atomize.timeline] failed normalizing current id={}: {}", c.id, r.error().message());
            return false;
        }
    }
    if (start_moves) {
        if (auto r = db::update_segment_text_time_by_id(db, n.id, n.text, new_start, ne); !r) {
            log("[span-atomize.timeline] failed normalizing next id={}: {}", n.id, r.error().message());
            return false;
        }
    }
    log("[span-atomize.timeline] normalized adjacent row times current_id={} next_id={} current_end "
        "{:.3f}->{:.3f} next_start {:.3f}->{:.3f}",
        c.id, n.id, ce, new_end, ns, new_start);
    return true;
}

// Makes at most one change per round, because a moved start also changes the row that the
// following pair begins with. A normalised pair overlaps by no more than the slack and does not
// qualify again, so later rounds reach later pairs.
std::size_t coalesce_normalize_timeline(db::Database& db, std::string_view session_id) {
    std::size_t normalized = 0;
    for (int round = 0; round < kCoalesceTimelineRounds; ++round) {
        auto all = session_system_rows(db, session_id);
        if (!all) {
            log("[span-atomize.live-repair] skipped; segment fetch failed: {}", all.error().message());
            break;
        }
        const auto& rows = *all;
        bool changed = false;
        // Adding 1 to k, not subtracting 1 from the unsigned size, keeps the loop from running on
        // an empty list.
        for (std::size_t k = 0; k + 1 < rows.size() && !changed; ++k)
            changed = coalesce_normalize_pair(db, session_id, rows[k], rows[k + 1]);
        if (!changed) break;
        ++normalized;
    }
    if (normalized > 0)
        log("[span-atomize.timeline] normalized {} adjacent system row time overlap(s) session={}", normalized,
            session_id);
    return normalized;
}

// The order is a priority: a phase runs only when every phase before it returned 0 on the same
// rows. Adjacent pairs are therefore repaired only once no deletion, trim or carry applies any
// more. A phase added here needs the array size raised with it.
constexpr std::array<coalesce::Phase, 12> kCoalescePhases = {
    coalesce::delete_unconfirmed_stop_tail_fragment,
    coalesce::trim_unconfirmed_stop_tail_suffix,
    coalesce::delete_full_decode_superseded_row,
    coalesce::delete_weak_prefix_live_row,
    coalesce::delete_visible_superseded_row,
    coalesce::delete_temporal_bridge_superseded_row,
    coalesce::delete_live_replay_window_duplicate,
    coalesce::carry_visible_prefix_into_repair_owner,
    coalesce::delete_contained_duplicate,
    coalesce::delete_recent_duplicate_repair,
    coalesce::trim_neighbour_covered_prefix,
    coalesce::repair_adjacent_pairs,
};

}  // namespace

namespace coalesce {

std::span<const Phase> coalesce_phases() { return kCoalescePhases; }

// Takes the phases as a parameter, so a caller can run a chosen subset under the same loop. An
// empty list changes nothing in the first pass and goes straight to the time step.
std::size_t coalesce_with_phases(db::Database& db, std::string_view session_id, std::span<const Phase> phases) {
    std::size_t count = 0;
    for (int pass_number = 0; pass_number < kCoalesceMaxPasses; ++pass_number) {
        auto all = session_system_rows(db, session_id);
        if (!all) {
            log("[span-coalesce] final coalesce skipped; segment fetch failed: {}", all.error().message());
            return count;
        }
        // A new object for each pass drops the token caches together with the old rows; reusing it
        // would let phases judge text and tokens that an earlier change has replaced.
        CoalescePass pass(db, session_id, std::move(*all));
        std::size_t changed = 0;
        // The assignment inside the test keeps the phase's count, which may be more than 1, for
        // the sum below.
        for (Phase phase : phases)
            if ((changed = phase(pass)) > 0) break;
        if (changed == 0) break;
        count += changed;
    }
    // This also runs when the loop stopped at its pass limit, but not after a failed row read,
    // which returns earlier. Three phase changes and two normalised pairs give a total of 5.
    const std::size_t total = count + coalesce_normalize_timeline(db, session_id);
    if (total > 0) log("[span-coalesce] final labeled coalesced {} adjacent rows", total);
    return total;
}

}  // namespace coalesce

std::size_t coalesce_final_labeled_spans(db::Database& db, std::string_view session_id) {
    return coalesce::coalesce_with_phases(db, session_id, coalesce::coalesce_phases());
}

}  // namespace qv::diarization::speaker_span_atomizer
