/*
 * Finds rows of a session's system audio whose speech was decoded more than once, deletes or trims
 * the weaker copy, and marks which live rows a list of gap spans repeats. The repair loop asks for
 * one action, applies it and loads the session again, since each change can alter which rows
 * overlap and which rule fires next. The rules run in a fixed order over one snapshot, with words,
 * token sources and an authority score worked out up front, and the first hit ends the search. A
 * failed load counts as no conflict, so the loop just ends. The marking pass reads tokens from the
 * database but writes only into the caller's spans.
 */
#include "diarization/spans/full_decode_lane_conflict.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/speaker_labels.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"
#include "transcription/segment_rows.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::full_decode_lane_conflict {
namespace {

using transcription::TokenTiming;
using Words = std::vector<std::string>;

// Rows sharing less time only touch at their edges, where word times jitter: neighbours, not two
// decodes of the same speech.
constexpr double kLaneMinOverlapS = 0.35;
// A clean live row decoded this well keeps its place against a covering full decode; a weaker one
// gives way to the full decode's text.
constexpr double kLiveClaimMinConfidence = 0.75;
// Two overlapping full decodes are one speech decoded twice when three quarters of the shorter
// recurs in order; over 11 common characters, so two short rows cannot match on a word or two.
constexpr double kAlternateMinShare = 0.75;
constexpr std::size_t kAlternateMinCommonChars = 11;
// High shares because a covered row is deleted or trimmed; the character test catches words the two
// decodes split or spelt apart. Shorter rows than 4 words or 24 characters match by chance too often.
constexpr std::size_t kCoverMinWords = 4;
// Reached, not exceeded: of 20 words 17 are enough, while a candidate of 4 words needs all 4,
// since 3 of 4 is only 0.75.
constexpr double kCoverWordShare = 0.85;
constexpr std::size_t kCoverMinChars = 24;
constexpr double kCoverCharShare = 0.86;
// A shifted duplicate: rows starting 0.1 s before to 35 s after the candidate's end, in a
// window of rows at most 35 s after its first and 12 s apart.
constexpr double kShiftMinLeadS = -0.1;
// The full decode can place a live row's words well after it; a longer reach would match later
// repeats of the same words instead.
constexpr double kShiftMaxLeadS = 35.0;
// A window is one stretch of speech; past a pause this long the rows are other talk.
constexpr double kShiftMaxGapS = 12.0;
// More rows would gather enough words to cover almost any short row by chance.
constexpr std::size_t kShiftMaxRows = 5;
// A zero-based index into the window's words, so at least three other words must stand before the
// first one that matches.
constexpr std::size_t kShiftMinFirstMatch = 3;
// Above this an unsettled row's label has some support, and only an overlapping full decode may
// replace it.
constexpr double kWeakMaxConfidence = 0.65;
// Word times jitter at row edges: a word this little inside the full decode still counts as outside.
constexpr double kTrimEdgeS = 0.1;
// A kept side of fewer words is a scrap, so the row goes whole instead.
constexpr std::size_t kTrimMinWords = 4;
// Bounds one call's work; conflicts left over wait for the next call.
constexpr std::size_t kRepairMaxActions = 20;
// Lies above kWeakMaxConfidence, so a trimmed row, though marked "disputed", is not a weak
// candidate for rule 4 in the next search.
constexpr float kTrimConfidence = 0.78f;
// Does not start with "span_atomizer_", so rule 5 does not take a row whose tokens carry it for an
// atomizer row and trim it again; lane_load still admits such a row to shifted-duplicate windows.
constexpr std::string_view kTrimSource = "full_decode_lane_conflict_trim";
// The same six as the row window, which stops once it holds its sixth row.
constexpr std::size_t kAbsorbMaxSpans = 6;

bool lane_is_live_source(const std::optional<std::string>& s) { return s == "live_split" || s == "live_unsplit"; }

// Makes one word of the whole token, even when it has white space inside. An empty result means
// the token holds no word character, and the word lists and counts leave such tokens out.
std::string lane_word(std::string_view text) {
    std::string w;
    speaker_span_atomizer::append_alignment_text(w, text);
    return w;
}

// One entry per token, so a word the decoder cut into two tokens counts as two words here. The
// character test in lane_covers makes up for that.
Words lane_words(std::span<const db::SegmentTokenRow> tokens) {
    Words out;
    for (const auto& t : tokens)
        if (auto w = lane_word(t.token_text); !w.empty()) out.push_back(std::move(w));
    return out;
}

Words lane_words(std::span<const TokenTiming> tokens) {
    Words out;
    for (const auto& t : tokens)
        if (auto w = lane_word(t.text); !w.empty()) out.push_back(std::move(w));
    return out;
}

// Joins the words without separators, so "foot" + "ball" and "football" give the same characters.
std::u32string lane_chars(const Words& words) {
    std::string text;
    for (const auto& w : words) text += w;
    return code_points(text);
}

// The finite test comes first because std::clamp passes NaN through, and one NaN would spoil every
// sum it enters.
double lane_clamp(double x) { return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0; }
double lane_row_confidence(const db::TranscriptSegment& row) { return row.span_confidence.value_or(row.confidence); }

// Words of a found in b in order, a miss leaving the cursor where it was; and the index of the
// first word found.
std::pair<std::size_t, std::optional<std::size_t>> lane_skipping_matches(const Words& a, const Words& b) {
    // Takes the earliest match for each word and uses a word of b once at most. For a = [we,
    // maybe, go] and b = [so, we, go], "maybe" is missed and the answer is {2, 1}: two words
    // found, the first at index 1.
    std::size_t cursor = 0, found = 0;
    std::optional<std::size_t> first;
    for (const auto& w : a) {
        for (std::size_t p = cursor; p < b.size(); ++p) {
            if (!transcription::words_match(w, b[p])) continue;
            if (!first) first = p;
            ++found;
            cursor = p + 1;
            break;
        }
    }
    return {found, first};
}

double lane_share(std::size_t part, std::size_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// The smallest count k with k / n >= share, as the double comparison decides it.
std::size_t lane_needed(std::size_t n, double share) {
    // Rounding can put the estimate one off, so the two loops settle it with the same division the
    // rule uses: for 24 characters at 0.86, 20.64 rounds up to 21. `n` must be above 0, or the
    // second loop would not end; lane_covers has at least kCoverMinChars by then.
    auto k = static_cast<std::size_t>(std::ceil(share * static_cast<double>(n)));
    while (k > 0 && lane_share(k - 1, n) >= share) --k;
    while (lane_share(k, n) < share) ++k;
    return k;
}

// `f` is the covering text and `c` the candidate. The shares are taken of `c` alone, so swapping
// the arguments asks another question.
bool lane_covers(const Words& f, const Words& c) {
    if (f.size() < kCoverMinWords || c.size() < kCoverMinWords) return false;
    // The count stops at the first word of `c` that is not found, so 17 of 20 means the first 17
    // words were all found in order. A miss near the start leaves the decision to the characters.
    if (lane_share(utils::ordered_word_matches(c, f), c.size()) >= kCoverWordShare) return true;
    const std::u32string cc = lane_chars(c);
    if (cc.size() < kCoverMinChars) return false;
    const std::u32string fc = lane_chars(f);
    if (fc.empty()) return false;
    // The window keeps the characters from being gathered across the whole of a long text: a
    // candidate of 30 characters must find 26 of them, in order, within 90 characters of `f`.
    const std::size_t window = std::max(3 * cc.size(), cc.size() + 16);
    return utils::some_window_holds_subsequence(cc, fc, window, lane_needed(cc.size(), kCoverCharShare));
}

// One row of the search with what the rules ask of it, worked out once per search.
struct LaneRow {
    db::TranscriptSegment row;
    std::vector<db::SegmentTokenRow> tokens;
    Words words;
    // One token from the full decode is enough, so a row of mixed sources counts as a full decode
    // and the rules against weaker rows pass it over.
    bool full_decode = false;
    bool atomizer = false;
    bool live_claim = false;
    // Also true for a row without tokens; live_claim, which needs at least one live token, rules
    // that case out where the two are used together.
    bool all_live = false;
    bool window_member = false;   // may stand in a shifted-duplicate window besides full-decode rows
    double authority = 0.0;

    // A high score alone does not make a row authoritative. Rules 2 to 5 accept only such rows as
    // owners, while rule 1 weighs two full decodes by score without this threshold.
    bool authoritative() const { return full_decode && authority >= kAuthoritativeScore; }
};

bool lane_row_valid(const db::TranscriptSegment& r) {
    // The finite tests protect the sort in lane_load as well, since a NaN start would break its
    // ordering. A row of zero length is left out, as is one with speaker index 0.
    return r.audio_source == "system" && r.speaker_index != 0 && std::isfinite(r.start_time_seconds) &&
           std::isfinite(r.end_time_seconds) && r.start_time_seconds < r.end_time_seconds;
}

std::optional<std::vector<LaneRow>> lane_load(db::Database& db, std::string_view session_id) {
    auto all = db::get_segments(db, session_id);
    if (!all) return std::nullopt;
    std::vector<LaneRow> rows;
    for (auto& r : *all)
        if (lane_row_valid(r)) rows.push_back({.row = std::move(r)});
    // The id settles equal starts, so the order, and with it the action chosen, is the same on
    // each load of the same rows. Rules 1 and 4 rely on the order by start.
    std::sort(rows.begin(), rows.end(), [](const LaneRow& a, const LaneRow& b) {
        if (a.row.start_time_seconds != b.row.start_time_seconds)
            return a.row.start_time_seconds < b.row.start_time_seconds;
        return a.row.id < b.row.id;
    });
    for (auto& r : rows) {
        auto tokens = db::get_segment_tokens(db, session_id, r.row.id);
        // One failed read gives up the whole search, because a row judged without its tokens would
        // seem to have no words and a different authority.
        if (!tokens) return std::nullopt;
        r.tokens = std::move(*tokens);
        r.words = lane_words(r.tokens);
        for (const auto& t : r.tokens) {
            const std::string s = t.source.value_or("");
            r.full_decode |= s == "full_decode_reconcile" || s == "full_decode_gap_span";
            r.atomizer |= s.starts_with("span_atomizer_");
            r.window_member |= s == kTrimSource || s == "span_atomizer_terminal_bridge_tail";
        }
        r.all_live = std::all_of(r.tokens.begin(), r.tokens.end(),
                                 [](const auto& t) { return lane_is_live_source(t.source); });
        r.live_claim = row_is_authoritative_live_claim(r.row, r.tokens);
        r.authority = full_decode_authority_score(r.row, r.tokens);
    }
    return rows;
}

bool lane_overlap(const LaneRow& a, const LaneRow& b) {
    // A row never overlaps itself, so the rules can loop over all pairs without a test of their
    // own.
    if (a.row.id == b.row.id || a.row.audio_source != b.row.audio_source) return false;
    const double shared = std::min(a.row.end_time_seconds, b.row.end_time_seconds) -
                          std::max(a.row.start_time_seconds, b.row.start_time_seconds);
    // A row ending at 12.0 s and one starting at 11.7 s share 0.3 s and count as neighbours; with
    // a start at 11.5 s they share 0.5 s and conflict.
    return std::max(0.0, shared) >= kLaneMinOverlapS;
}

// lane_apply uses the text only for its log line, written when the row itself is already gone.
LaneConflictAction lane_delete(const LaneRow& gone, std::int64_t owner, std::string_view reason) {
    return LaneConflictDelete{.text = gone.row.text, .reason = std::string(reason),
                              .delete_segment_id = gone.row.id, .owner_segment_id = owner};
}

// Rule 1: neighbouring full decodes of the same speech.
std::optional<LaneConflictAction> lane_alternates(const std::vector<LaneRow>& rows) {
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const LaneRow &a = rows[i], &b = rows[i + 1];
        if (!a.full_decode || !b.full_decode || !lane_overlap(a, b) || a.words.empty() || b.words.empty()) continue;
        // Both directions are tried and the better one counts, so a short row contained in a long
        // one is found whichever of them comes first.
        bool duplicates = std::max(lane_share(utils::ordered_word_matches(a.words, b.words), a.words.size()),
                                   lane_share(utils::ordered_word_matches(b.words, a.words), b.words.size())) >=
                          kAlternateMinShare;
        if (!duplicates) {
            const std::u32string x = lane_chars(a.words), y = lane_chars(b.words);
            const std::size_t common = transcription::lcs_len_chars(x, y);
            // With 40 characters in the shorter row, 30 common ones are needed; with 12, the share
            // asks for 9 but the floor still demands 12.
            duplicates = common > kAlternateMinCommonChars &&
                         static_cast<double>(common) >= kAlternateMinShare * static_cast<double>(std::min(x.size(), y.size()));
        }
        if (!duplicates) continue;
        // On equal scores the later row goes.
        const bool drop_a = a.authority < b.authority;
        const LaneRow &gone = drop_a ? a : b, &owner = drop_a ? b : a;
        return lane_delete(gone, owner.row.id, "full_decode_alternate");
    }
    return std::nullopt;
}

// Rules 2 and 3: a weaker row that one or several authoritative full-decode rows cover.
std::optional<LaneConflictAction> lane_visible_duplicates(const std::vector<LaneRow>& rows) {
    // Looks for a single covering row through all pairs first; only when there is none are several
    // rows joined below.
    for (const auto& f : rows) {
        if (!f.authoritative()) continue;
        for (const auto& v : rows)
            if (lane_overlap(f, v) && !v.full_decode && !v.live_claim && lane_covers(f.words, v.words))
                return lane_delete(v, f.row.id, "full_decode_visible_duplicate");
    }
    for (const auto& v : rows) {
        if (v.full_decode || v.live_claim) continue;
        std::vector<const LaneRow*> owners;
        for (const auto& f : rows)
            if (f.authoritative() && lane_overlap(f, v)) owners.push_back(&f);
        // A single owner has already been tried above and did not cover the row.
        if (owners.size() < 2) continue;
        std::vector<db::SegmentTokenRow> joined;
        for (const auto* f : owners) joined.insert(joined.end(), f->tokens.begin(), f->tokens.end());
        // The owners may overlap, so their words are merged by time before an in-order comparison;
        // appended row by row, words spoken later could stand before earlier ones.
        std::stable_sort(joined.begin(), joined.end(), [](const auto& x, const auto& y) {
            if (x.t_start != y.t_start) return x.t_start < y.t_start;
            return x.token_index < y.token_index;
        });
        // `owners` keeps the order of `rows`, so the one named in the action is the earliest of
        // them.
        if (lane_covers(lane_words(joined), v.words))
            return lane_delete(v, owners.front()->row.id, "full_decode_visible_duplicate_window");
    }
    return std::nullopt;
}

bool lane_weak_candidate(const LaneRow& r) {
    // An atomizer row is weak whatever its confidence. Another row needs both one of the statuses
    // below and a confidence of at most 0.65.
    if (r.atomizer) return true;
    static constexpr std::array<std::string_view, 5> kWeak = {"overlap", "pending_identity", "disputed", "TooShort",
                                                              "NoSignal"};
    const std::string status = r.row.span_status.value_or("");
    return std::find(kWeak.begin(), kWeak.end(), status) != kWeak.end() &&
           lane_row_confidence(r.row) <= kWeakMaxConfidence;
}

// Rule 4 for one window opening at rows[l]: the owner when the window covers the candidate.
std::optional<std::int64_t> lane_shifted_window(const std::vector<LaneRow>& rows, std::size_t ri, std::size_t l,
                                                bool live) {
    const LaneRow& r = rows[ri];
    // The 35 s reach counts from rows[l] even when that row does not qualify and the window really
    // starts with a later one.
    const double first_start = rows[l].row.start_time_seconds;
    Words words;
    std::size_t taken = 0, authoritative = 0;
    std::optional<std::int64_t> owner;
    double last_end = 0.0;
    for (std::size_t w = l; w < rows.size(); ++w) {
        if (w == ri) continue;
        const LaneRow& row = rows[w];
        if (row.row.start_time_seconds > first_start + kShiftMaxLeadS) break;
        if (taken > 0 && row.row.start_time_seconds > last_end + kShiftMaxGapS) break;
        if (row.row.audio_source != "system" || !(row.full_decode || row.window_member)) {
            // Rows that do not qualify are skipped until the window has its first member; after
            // that such a row ends it, so the words come from an unbroken run of members.
            if (taken == 0) continue;
            break;
        }
        words.insert(words.end(), row.words.begin(), row.words.end());
        ++taken;
        last_end = row.row.end_time_seconds;
        // Any member adds words, but the first authoritative one becomes the owner, and without
        // one the window cannot cover anything.
        if (row.authoritative()) {
            ++authoritative;
            if (!owner) owner = row.row.id;
        }
        if (authoritative > 0 && lane_covers(words, r.words)) {
            if (!live) return owner;
            // A confident live row needs more than cover before it is deleted: two authoritative
            // rows, 85 % of its words found in order, and a first match at index 3 or later.
            // Otherwise the window goes on growing. The word share is asked again because
            // lane_covers may have passed on characters alone.
            if (authoritative >= 2) {
                const auto [found, first] = lane_skipping_matches(r.words, words);
                if (lane_share(found, r.words.size()) >= kCoverWordShare && first && *first >= kShiftMinFirstMatch)
                    return owner;
            }
            continue;
        }
        // Stands after the cover test, so a sixth row still gets its chance before the window
        // stops.
        if (taken > kShiftMaxRows) break;
    }
    return std::nullopt;
}

std::optional<LaneConflictAction> lane_shifted_duplicates(const std::vector<LaneRow>& rows) {
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
        const LaneRow& r = rows[ri];
        if (r.full_decode) continue;
        // A live claim with tokens from other sources does not count as live here; it takes part
        // only if it passes the weak test, and then by the easier conditions.
        const bool live = r.live_claim && r.all_live;
        if (!live && !lane_weak_candidate(r)) continue;
        for (std::size_t l = ri + 1; l < rows.size(); ++l) {
            const double lead = rows[l].row.start_time_seconds - r.row.end_time_seconds;
            if (lead < kShiftMinLeadS) continue;
            // Rows are sorted by start, so the lead only grows and the search can end here. For a
            // candidate ending at 60.0 s, windows open at rows starting from 59.9 s to 95.0 s.
            if (lead > kShiftMaxLeadS) break;
            if (auto owner = lane_shifted_window(rows, ri, l, live))
                return lane_delete(r, *owner, "full_decode_shifted_visible_duplicate_window");
        }
    }
    return std::nullopt;
}

// Rule 5: an atomizer row reaching over an authoritative full-decode row keeps what lies outside.
std::optional<LaneConflictAction> lane_overlap_trims(const std::vector<LaneRow>& rows) {
    for (const auto& f : rows) {
        if (!f.authoritative()) continue;
        for (const auto& a : rows) {
            if (!lane_overlap(f, a) || a.full_decode || !a.atomizer || a.live_claim) continue;
            std::vector<TokenTiming> prefix, suffix;
            for (const auto& t : a.tokens) {
                const TokenTiming timing{.text = t.token_text, .start = t.t_start, .end = t.t_end,
                                         .prob = static_cast<float>(t.token_prob)};
                // A word belongs to the side its midpoint lies on, so one that straddles the edge
                // is not cut in two.
                const double mid = (timing.start + transcription::token_end_or_start(timing)) / 2.0;
                // For a full decode from 10.0 to 20.0 s, a midpoint up to 10.1 goes to the prefix
                // and one from 19.9 on to the suffix. The two rows share at least 0.35 s, so the
                // full decode is longer than both margins together and no token lands on both
                // sides.
                if (mid <= f.row.start_time_seconds + kTrimEdgeS) prefix.push_back(timing);
                if (mid >= f.row.end_time_seconds - kTrimEdgeS) suffix.push_back(timing);
            }
            const std::size_t p = utils::lexical_token_count(prefix), s = utils::lexical_token_count(suffix);
            // The two tests agree when both sides are short or both are long, and then the row
            // goes whole. Only when exactly one side has 4 words or more is it trimmed to that
            // side.
            if ((p < kTrimMinWords) == (s < kTrimMinWords))
                return lane_delete(a, f.row.id, "full_decode_overlap_delete");
            const bool keep_suffix = s >= kTrimMinWords;
            auto kept = keep_suffix ? std::move(suffix) : std::move(prefix);
            // Counts tokens, punctuation included, unlike the word counts above.
            const std::size_t removed = a.tokens.size() - kept.size();
            return LaneConflictTrim{.kept_tokens = std::move(kept),
                                    .reason = keep_suffix ? "full_decode_overlap_trim_suffix"
                                                          : "full_decode_overlap_trim_prefix",
                                    .trimmed_segment_id = a.row.id,
                                    .owner_segment_id = f.row.id,
                                    .removed_tokens = removed};
        }
    }
    return std::nullopt;
}

std::string lane_trim_evidence(const LaneConflictTrim& trim) {
    const nlohmann::json j = {{"owner_segment_id", trim.owner_segment_id},
                              {"reason", trim.reason},
                              {"removed_tokens", trim.removed_tokens},
                              {"source", "full_decode_lane_conflict"},
                              {"trimmed_segment_id", trim.trimmed_segment_id}};
    return j.dump();
}

bool lane_apply(db::Database& db, std::string_view session_id, const LaneConflictDelete& d) {
    if (auto r = db::delete_segment_and_tokens_by_id(db, session_id, d.delete_segment_id); !r) {
        log("[full-decode-lane] failed deleting conflict row id={}: {}", d.delete_segment_id, r.error().message());
        return false;
    }
    log("[full-decode-lane] deleted conflict row id={} owner_id={} reason={} text=\"{}\"", d.delete_segment_id,
        d.owner_segment_id, d.reason, utils::preview_text(d.text));
    return true;
}

bool lane_apply(db::Database& db, std::string_view session_id, const LaneConflictTrim& trim) {
    const auto& kept = trim.kept_tokens;
    if (kept.empty()) return false;
    const double start = kept.front().start;
    const double end = transcription::token_end_or_start(kept.back());
    // Written as a negation so that a NaN time is refused as well. Each refusal up to here happens
    // before anything is written, and the false answer stops the repair loop.
    if (!(end > start)) return false;
    std::string joined;
    // The token texts are joined as they are, so the spaces between words are those the tokens
    // carry; only the outer ones are trimmed.
    for (const auto& t : kept) joined += t.text;
    const std::string text(trim_unicode(joined));
    if (text.empty()) return false;
    const std::int64_t id = trim.trimmed_segment_id;
    const auto decoded = transcription::to_decoded_tokens(kept);
    // The row's text and times go together with its tokens as one edit, each write with its own
    // failure line. The lambdas refer to the locals above, which must therefore live until
    // write_row_edit returns.
    const std::array<speaker_span_atomizer::RowEditWrite, 2> writes = {{
        {[&] { return db::update_segment_text_time_by_id(db, id, text, start, end); },
         fmt::format("[full-decode-lane] failed trimming conflict row id={}", id)},
        {[&] { return db::replace_segment_tokens(db, session_id, id, decoded, kTrimSource); },
         fmt::format("[full-decode-lane] failed rewriting conflict row tokens id={}", id)},
    }};
    if (!speaker_span_atomizer::write_row_edit(db, writes)) return false;
    const auto features = transcription::to_segment_text_features(transcription::derive_text_features(kept));
    // From here on the row is already trimmed, so a failure to refresh features or metadata is
    // logged and the action still counts as applied.
    if (auto r = db.update_segment_text_features_by_id(id, features); !r)
        log("[full-decode-lane] failed refreshing text features id={}: {}", id, r.error().message());
    const db::SpanMetadata span{.span_status = "disputed",
                                .span_boundary_source = "full_decode_lane_conflict",
                                .span_confidence = kTrimConfidence,
                                .span_evidence_json = lane_trim_evidence(trim),
                                .speaker_identity_status = std::string(speaker_span_metadata::kIdentityRefining)};
    if (auto r = db::set_segment_span_metadata_by_id(db, id, span); !r)
        log("[full-decode-lane] failed writing conflict metadata id={}: {}", id, r.error().message());
    log("[full-decode-lane] trimmed conflict row id={} owner_id={} reason={} removed_tokens={} text=\"{}\"", id,
        trim.owner_segment_id, trim.reason, trim.removed_tokens, utils::preview_text(text));
    return true;
}

// One confident gap span of the marking, in the order it is walked.
struct AbsorbSpan {
    std::size_t index = 0;   // into the caller's list
    Words words;
};

}  // namespace

// Weighs the row's confidence at 0.7 and its words' mean probability at 0.3: a row at 0.9 with
// words at 0.8 scores 0.63 + 0.24 = 0.87. A row without tokens uses its own confidence for the
// second part.
double full_decode_authority_score(const db::TranscriptSegment& row, std::span<const db::SegmentTokenRow> tokens) {
    double t = lane_clamp(row.confidence);
    if (!tokens.empty()) {
        double sum = 0.0;
        std::size_t n = 0;
        for (const auto& token : tokens)
            if (!lane_word(token.token_text).empty()) {
                sum += lane_clamp(token.token_prob);
                ++n;
            }
        // Tokens without a single word give 0, which limits such a row to a score of 0.7.
        t = n == 0 ? 0.0 : sum / static_cast<double>(n);
    }
    return 0.7 * lane_clamp(lane_row_confidence(row)) + 0.3 * t;
}

bool row_is_authoritative_live_claim(const db::TranscriptSegment& row, std::span<const db::SegmentTokenRow> tokens) {
    // One live token is enough here; the shifted-duplicate rule and the marking pass also demand
    // that all tokens are live.
    return row.span_status == "clean" && lane_row_confidence(row) >= kLiveClaimMinConfidence &&
           std::any_of(tokens.begin(), tokens.end(), [](const auto& t) { return lane_is_live_source(t.source); });
}

bool full_decode_covers_visible_candidate(std::span<const db::SegmentTokenRow> full_decode_tokens,
                                          std::span<const db::SegmentTokenRow> candidate_tokens) {
    return lane_covers(lane_words(full_decode_tokens), lane_words(candidate_tokens));
}

std::optional<LaneConflictAction> next_lane_conflict_action(db::Database& db, std::string_view session_id) {
    const auto rows = lane_load(db, session_id);
    if (!rows) return std::nullopt;
    // Rival full decodes are settled first. As the caller loads the rows again after each action,
    // the later rules are reached only when rule 1 finds nothing more to drop.
    if (auto a = lane_alternates(*rows)) return a;
    if (auto a = lane_visible_duplicates(*rows)) return a;
    if (auto a = lane_shifted_duplicates(*rows)) return a;
    return lane_overlap_trims(*rows);
}

bool apply_lane_conflict_action(db::Database& db, std::string_view session_id, const LaneConflictAction& action) {
    return std::visit([&](const auto& a) { return lane_apply(db, session_id, a); }, action);
}

std::size_t repair_final_full_decode_lane_conflicts(db::Database& db, std::string_view session_id) {
    std::size_t applied = 0;
    for (std::size_t i = 0; i < kRepairMaxActions; ++i) {
        const auto action = next_lane_conflict_action(db, session_id);
        if (!action) break;
        // An action that failed would most likely be found again on the next round, so the loop
        // stops instead of spending its remaining rounds on it.
        if (!apply_lane_conflict_action(db, session_id, *action)) break;
        ++applied;
    }
    if (applied > 0) log("[full-decode-lane] resolved {} final same-lane conflict(s) session={}", applied, session_id);
    return applied;
}

// Applies rule 4's test for live rows to gap spans: for each confident live row it looks for a run
// of spans after it that repeats its words, and adds the row's id to absorbed_row_ids of each span
// in that run. Answers how many live rows were matched. The spans keep their order, and no other
// field of theirs changes.
std::size_t annotate_shifted_live_projection_absorptions(db::Database& db, std::string_view session_id,
                                                         std::span<const db::TranscriptSegment> live_rows,
                                                         std::vector<transcription::FullDecodeGapSpan>& gap_spans) {
    if (gap_spans.empty()) return 0;
    std::vector<const db::TranscriptSegment*> lives;
    for (const auto& r : live_rows)
        if (db::normalize_audio_source(r.audio_source) == "system" && std::isfinite(r.start_time_seconds) &&
            std::isfinite(r.end_time_seconds) && r.start_time_seconds < r.end_time_seconds)
            lives.push_back(&r);
    std::stable_sort(lives.begin(), lives.end(), [](const auto* a, const auto* b) {
        if (a->start_time_seconds != b->start_time_seconds) return a->start_time_seconds < b->start_time_seconds;
        return a->id < b->id;
    });
    // Sorts indices rather than the spans, which the caller expects in their own order. Spans with
    // unusable times are left out and so never marked.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < gap_spans.size(); ++i)
        if (std::isfinite(gap_spans[i].start) && std::isfinite(gap_spans[i].end) && gap_spans[i].start < gap_spans[i].end)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto &x = gap_spans[a], &y = gap_spans[b];
        if (x.start != y.start) return x.start < y.start;
        return x.end < y.end;
    });
    // Indexed by position in the caller's list, as the values in `order` are, not by position in
    // `order`.
    std::vector<Words> span_words(gap_spans.size());
    for (std::size_t i : order) span_words[i] = lane_words(gap_spans[i].tokens);
    auto confident = [&](std::size_t i) { return gap_spans[i].mean_prob >= kAuthoritativeScore; };

    std::size_t matched = 0;
    for (const auto* live : lives) {
        auto tokens = db::get_segment_tokens(db, session_id, live->id);
        if (!tokens || tokens->empty() || !row_is_authoritative_live_claim(*live, *tokens) ||
            !std::all_of(tokens->begin(), tokens->end(), [](const auto& t) { return lane_is_live_source(t.source); }))
            continue;
        const Words words = lane_words(*tokens);
        bool marked = false;
        for (std::size_t s = 0; s < order.size() && !marked; ++s) {
            const auto& opening = gap_spans[order[s]];
            const double lead = opening.start - live->end_time_seconds;
            if (lead < kShiftMinLeadS) continue;
            if (lead > kShiftMaxLeadS) break;
            // The lead is measured from the opening span whatever its probability, but the window
            // itself starts at the first confident span from there on.
            std::size_t k = s;
            while (k < order.size() && !confident(order[k])) ++k;
            // Moves on to the next opening instead of ending the search, because a later opening
            // also moves the 35 s limit.
            if (k == order.size() || gap_spans[order[k]].start > opening.start + kShiftMaxLeadS) continue;
            std::vector<std::size_t> window{order[k]};
            Words window_words = span_words[order[k]];
            while (true) {
                // Tested at the top of the loop, so the span added last is judged before the
                // limits below can end the window. A run needs two spans, and both word lists more
                // than 3 words, since the first match must lie at index 3 or later.
                if (window.size() >= 2 && words.size() > 3 && window_words.size() > 3) {
                    const auto [found, first] = lane_skipping_matches(words, window_words);
                    if (lane_share(found, words.size()) >= kCoverWordShare && first && *first >= kShiftMinFirstMatch) {
                        for (std::size_t i : window) {
                            auto& ids = gap_spans[i].absorbed_row_ids;
                            // The id may already be there from an earlier call on the same spans,
                            // so it is added only once.
                            if (std::find(ids.begin(), ids.end(), live->id) == ids.end()) ids.push_back(live->id);
                        }
                        ++matched;
                        // Ends the search for this live row, so its id goes to the spans of the
                        // first matching run only.
                        marked = true;
                        break;
                    }
                }
                if (++k >= order.size() || window.size() >= kAbsorbMaxSpans) break;
                const auto& next = gap_spans[order[k]];
                // Once the window has opened, a span below the threshold ends it instead of being
                // skipped. The pause counts from the end of the last span taken: after one ending
                // at 40.0 s the next must start by 52.0 s.
                if (!confident(order[k]) || next.start > opening.start + kShiftMaxLeadS ||
                    next.start > gap_spans[window.back()].end + kShiftMaxGapS)
                    break;
                window.push_back(order[k]);
                window_words.insert(window_words.end(), span_words[order[k]].begin(), span_words[order[k]].end());
            }
        }
    }
    return matched;
}

namespace utils {

std::size_t ordered_word_matches(std::span<const std::string> a, std::span<const std::string> b) {
    std::size_t cursor = 0, count = 0;
    for (const auto& w : a) {
        auto hit = std::find_if(b.begin() + static_cast<std::ptrdiff_t>(cursor), b.end(),
                                [&](const std::string& x) { return transcription::words_match(w, x); });
        // The first miss ends the count, unlike in lane_skipping_matches: for [we, maybe, go]
        // against [so, we, go] the answer is 1, though "go" follows later.
        if (hit == b.end()) break;
        ++count;
        cursor = static_cast<std::size_t>(hit - b.begin()) + 1;
    }
    return count;
}

std::size_t lcs_len(std::string_view a, std::string_view b) {
    return transcription::lcs_len_chars(code_points(a), code_points(b));
}

std::string normalized_text_from_rows(std::span<const db::SegmentTokenRow> tokens) {
    std::string out;
    for (const auto& t : tokens) speaker_span_atomizer::append_alignment_text(out, t.token_text);
    return out;
}

// Counts tokens that hold a word character, so punctuation adds nothing and a token with two words
// counts once.
std::size_t lexical_token_count(std::span<const TokenTiming> tokens) {
    return static_cast<std::size_t>(
        std::count_if(tokens.begin(), tokens.end(), [](const TokenTiming& t) { return !lane_word(t.text).empty(); }));
}

std::string preview_text(std::string_view text) {
    std::string joined;
    for (auto w : split_unicode_whitespace(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(w);
    }
    // Up to 96 characters pass unchanged; a longer text is cut to 93, which with the dots makes 96
    // again.
    if (utf8_length(joined) < 97) return joined;
    std::string out(take_utf8_chars(joined, 93));
    out += "...";
    return out;
}

// Bit-parallel longest common subsequence (Hyyro's row update): V holds one bit per character of
// c, all set at first; for each character y of the other text, U = V & M[y] and
// V = (V + U) | (V - U), where V - U is V & ~U since U lies within V. The zero bits of V count
// the common subsequence.
bool some_window_holds_subsequence(std::u32string_view c, std::u32string_view f, std::size_t window,
                                   std::size_t need) {
    if (need == 0) return true;
    // A common subsequence is no longer than either text. This also makes `c` non-empty, so
    // `blocks` is at least 1 where it divides below.
    if (c.size() < need || f.size() < need) return false;
    const std::size_t blocks = (c.size() + 63) / 64;
    std::unordered_map<char32_t, std::size_t> slot;
    std::vector<std::uint64_t> masks;
    for (std::size_t i = 0; i < c.size(); ++i) {
        // Each distinct character of `c` gets the next free group of `blocks` words in `masks`;
        // bit i of a group is set where that character stands at position i.
        auto [it, fresh] = slot.try_emplace(c[i], masks.size() / blocks);
        if (fresh) masks.resize(masks.size() + blocks, 0);
        masks[it->second * blocks + i / 64] |= std::uint64_t{1} << (i % 64);
    }
    // The pointers go into `masks`, so they are taken only now that it has stopped growing; a
    // resize would move it. A character that `c` lacks keeps a null pointer and is skipped, as it
    // cannot extend a match.
    std::vector<const std::uint64_t*> row_mask(f.size(), nullptr);
    for (std::size_t j = 0; j < f.size(); ++j)
        if (auto it = slot.find(f[j]); it != slot.end()) row_mask[j] = &masks[it->second * blocks];
    // Marks the bits of the last block that stand for characters: 70 characters take two blocks,
    // with 6 bits used in the second. A full last block is handled apart because shifting by 64 is
    // undefined.
    const std::uint64_t top = c.size() % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (c.size() % 64)) - 1;
    std::vector<std::uint64_t> v(blocks);
    auto lcs_of = [&](std::size_t from, std::size_t to) {
        std::fill(v.begin(), v.end(), ~std::uint64_t{0});
        for (std::size_t j = from; j < to; ++j) {
            const std::uint64_t* m = row_mask[j];
            if (!m) continue;
            std::uint64_t carry = 0;
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::uint64_t u = v[b] & m[b];
                const std::uint64_t sum = v[b] + u;
                const std::uint64_t total = sum + carry;
                // The sum runs over all blocks as one long number. Either addition can overflow
                // its 64 bits, and a result smaller than its operand shows that it did.
                const std::uint64_t next_carry = (sum < v[b]) | (total < sum);
                // For c = "ab" and the single character "b", U is binary 10, V + U ends in 01 and
                // V - U in 01, so one of the two bits is now zero: a common length of 1.
                v[b] = total | (v[b] & ~u);
                carry = next_carry;
            }
        }
        std::size_t ones = 0;
        for (std::size_t b = 0; b < blocks; ++b)
            ones += static_cast<std::size_t>(__builtin_popcountll(b + 1 == blocks ? v[b] & top : v[b]));
        return c.size() - ones;
    };
    if (f.size() <= window) return lcs_of(0, f.size()) >= need;
    // A window's common subsequence is never longer than the whole text's.
    if (lcs_of(0, f.size()) < need) return false;
    // Moves on one character at a time and works each window out afresh, since the bit state
    // cannot give up the characters that leave it.
    for (std::size_t o = 0; o + window <= f.size(); ++o)
        if (lcs_of(o, o + window) >= need) return true;
    return false;
}

}  // namespace utils

}  // namespace qv::diarization::full_decode_lane_conflict
