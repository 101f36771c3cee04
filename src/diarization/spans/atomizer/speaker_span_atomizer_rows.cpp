/*
 * Answers questions about stored transcript rows and their tokens, and carries out the writes that
 * repairs share. A session's system rows are loaded and put in time order; the row tests then read
 * plain fields or token lists, and two filters first fetch the tokens from the database. The
 * time-bound and speaker helpers turn token or feature lists into one range or one label, or into
 * nothing when the evidence is unusable. For a move of words between two rows, the token runs are
 * checked first, text and tokens go through one transaction, and text features and span metadata
 * follow only once that has succeeded. No state is kept between calls.
 */
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "diarization/spans/pyannote_majority.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_decision.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "transcription/segment_rows.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

// A clean span below this confidence is not trusted to stand on its own.
constexpr double kRowsConfidentClean = 0.75;
// Short rows only: a longer row holds enough of its own speech not to be replaced whole by a covering
// decode. The same 5 s and 12 words make a row long for the readable split.
constexpr double kRowsVisibleMaxS = 5.0;
constexpr std::size_t kRowsVisibleMaxWords = 12;
// Temporal-bridge rows: a live row this weak and this short whose word tokens collapsed.
constexpr double kRowsBridgeMaxConfidence = 0.45;
// A longer row holds too much speech to be replaced on a weak score and a few broken tokens.
constexpr double kRowsBridgeMaxS = 12.0;
// Under two 10 ms timestamp steps: the word was given no time of its own.
constexpr double kRowsCollapsedTokenS = 0.015;
// One collapsed word happens in good decodes too; two, and an eighth of the words, show the row's
// timing broke.
constexpr std::size_t kRowsCollapsedMinTokens = 2;
constexpr double kRowsCollapsedMinShare = 0.12;

// Matched exactly, upper and lower case included, so the mixed spellings matter: "TooShort" is
// found and "tooshort" is not.
constexpr std::array<std::string_view, 6> kRowsPendingSpanStatuses = {"pending",  "overlap",  "disputed",
                                                                       "TooShort", "NoSignal", "pending_identity"};
constexpr std::array<std::string_view, 3> kRowsPendingIdentityStatuses = {"pending_identity", "refining", "pending"};
// A narrower set than is_repair_generated_source accepts: these three tags pass that test too, but
// "span_atomizer_split" passes only that one.
constexpr std::array<std::string_view, 3> kRowsCoalesceSources = {"span_atomizer_final_coalesce",
                                                                   "full_decode_reconcile", "full_decode_gap_span"};

// An absent value matches no list, so a row without a status or a token without a source never
// counts as a hit.
template <std::size_t N>
bool rows_one_of(const std::optional<std::string>& value, const std::array<std::string_view, N>& words) {
    return value && std::find(words.begin(), words.end(), *value) != words.end();
}

// The span confidence wins whenever it is set, even when it is the lower one: 0.40 on the span and
// 0.90 on the row gives 0.40.
double rows_effective_confidence(const db::TranscriptSegment& row) {
    return row.span_confidence.value_or(row.confidence);
}

// The row's stored tokens; none when the read fails (the filters then drop the row).
std::optional<std::vector<db::SegmentTokenRow>> rows_stored_tokens(db::Database& db, std::string_view session_id,
                                                                   const db::TranscriptSegment& row) {
    // A row that has no tokens is a successful read with an empty list; only a failed read gives
    // no value.
    auto tokens = db::get_segment_tokens(db, session_id, row.id);
    if (!tokens) return std::nullopt;
    return std::move(*tokens);
}

// The speaker with the highest count; the lowest label among equal counts.
std::optional<std::int32_t> rows_top_speaker(const std::map<std::int32_t, std::size_t>& counts) {
    // The map is walked in ascending label order and only a strictly higher count replaces the
    // best, so with {1: 3, 2: 3} speaker 1 stays.
    std::optional<std::int32_t> best;
    std::size_t best_count = 0;
    for (const auto& [speaker, count] : counts)
        if (count > best_count) best = speaker, best_count = count;
    return best;
}

// Start times ascending, rows without a finite start last, ties by id.
bool rows_time_before(const db::TranscriptSegment& x, const db::TranscriptSegment& y) {
    // Non-finite starts are set apart before any start is compared. A NaN compared with "<" would
    // break the strict ordering std::sort requires, and the id makes the order repeatable when
    // starts are equal.
    const bool xf = std::isfinite(x.start_time_seconds), yf = std::isfinite(y.start_time_seconds);
    if (xf != yf) return xf;
    if (xf && x.start_time_seconds != y.start_time_seconds) return x.start_time_seconds < y.start_time_seconds;
    return x.id < y.id;
}

}  // namespace

Result<std::vector<db::TranscriptSegment>> session_system_rows(db::Database& db, std::string_view session_id) {
    auto all = db::get_segments(db, session_id);
    if (!all) return std::unexpected(all.error());
    std::vector<db::TranscriptSegment> rows;
    // Speaker index 0 is left out but negative indexes stay, since those rows still wait for an
    // identity. Kept rows are moved out of the loaded list, which must not be read afterwards.
    for (auto& r : *all)
        if (r.audio_source == "system" && r.speaker_index != 0) rows.push_back(std::move(r));
    std::sort(rows.begin(), rows.end(), rows_time_before);
    return rows;
}

// Unknown speakers are compatible with everyone in the same lane: 2 and -1 match, 2 and 3 do not.
// This is not transitive, so 2 with -1 and -1 with 3 says nothing about 2 with 3.
bool compatible_speaker_rows(const db::TranscriptSegment& a, const db::TranscriptSegment& b) {
    if (a.audio_source != b.audio_source) return false;
    return a.speaker_index <= 0 || b.speaker_index <= 0 || a.speaker_index == b.speaker_index;
}

// Any one sign is enough, so a row with a known speaker and a "clean" span still counts as pending
// while its identity status is "refining".
bool row_has_pending_identity(const db::TranscriptSegment& row) {
    return rows_one_of(row.span_status, kRowsPendingSpanStatuses) ||
           rows_one_of(row.speaker_identity_status, kRowsPendingIdentityStatuses) || row.speaker_index < 0;
}

bool row_has_confident_clean_span(const db::TranscriptSegment& row) {
    return row.span_status == "clean" && rows_effective_confidence(row) >= kRowsConfidentClean;
}

bool is_visible_supersede_candidate(const db::TranscriptSegment& row) {
    double duration = row.end_time_seconds - row.start_time_seconds;
    if (!std::isfinite(duration) || duration > kRowsVisibleMaxS) return false;
    std::size_t words = alignment_words(row.text).size();
    // Text without a single alignment word, such as bare punctuation, is refused because there
    // would be no words to compare.
    return words >= 1 && words <= kRowsVisibleMaxWords;
}

// The two prefixes cover whole families of tags, so a pass that writes under "span_atomizer_" or
// "span_decision_" is recognised without a change here. "live_unsplit" is not a repair tag.
bool is_repair_generated_source(std::string_view source) {
    return source == "full_decode_gap_span" || source == "span_llm_boundary_review" ||
           source == "full_decode_reconcile" || source.starts_with("span_atomizer_") ||
           source.starts_with("span_decision_");
}

// One repair-written token marks the whole list; tokens without a source are passed over.
bool segment_tokens_are_repair_generated(std::span<const db::SegmentTokenRow> tokens) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [](const auto& t) { return t.source && is_repair_generated_source(*t.source); });
}

bool is_temporal_bridge_supersede_candidate(const db::TranscriptSegment& row,
                                            std::span<const db::SegmentTokenRow> tokens) {
    if (tokens.empty() || segment_tokens_are_repair_generated(tokens)) return false;
    bool live_unsplit = std::any_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.source == "live_unsplit"; });
    if (!live_unsplit || row_has_confident_clean_span(row)) return false;
    // Written as a negated "at most" so that a NaN confidence is refused too; a plain "greater
    // than" test would let it through.
    if (!(rows_effective_confidence(row) <= kRowsBridgeMaxConfidence)) return false;
    double duration = row.end_time_seconds - row.start_time_seconds;
    if (!std::isfinite(duration) || duration <= 0.0 || duration > kRowsBridgeMaxS) return false;
    std::size_t words = 0, collapsed = 0;
    for (const auto& t : tokens) {
        // Tokens that hold no word, such as punctuation, count on neither side, so short
        // punctuation marks cannot make a row look collapsed.
        if (!normalized_word_for_alignment(t.token_text)) continue;
        ++words;
        // A token whose end lies before its start also counts as collapsed.
        if (t.t_end <= t.t_start + kRowsCollapsedTokenS) ++collapsed;
    }
    // Both limits must hold: 2 collapsed of 16 words is 0.125 and passes, 2 of 17 is about 0.118
    // and fails. With no words at all the minimum of 2 already refuses.
    return collapsed >= kRowsCollapsedMinTokens &&
           static_cast<double>(collapsed) >= kRowsCollapsedMinShare * static_cast<double>(words);
}

bool row_first_word_matches(const db::TranscriptSegment& row, std::string_view word) {
    auto words = alignment_words(row.text);
    return !words.empty() && words_loosely_match(words.front(), word);
}

bool row_has_coalesce_or_full_decode_tokens(db::Database& db, std::string_view session_id,
                                            const db::TranscriptSegment& row) {
    // A failed read gives the same false as a row without such tokens, so false does not prove
    // that the tokens are absent.
    auto tokens = rows_stored_tokens(db, session_id, row);
    return tokens && std::any_of(tokens->begin(), tokens->end(), [](const auto& t) {
               return rows_one_of(t.source, kRowsCoalesceSources);
           });
}

bool row_has_repair_generated_tokens(db::Database& db, std::string_view session_id, const db::TranscriptSegment& row) {
    auto tokens = rows_stored_tokens(db, session_id, row);
    return tokens && segment_tokens_are_repair_generated(*tokens);
}

bool pair_crosses_protected_pyannote_boundary(const db::TranscriptSegment& a, const db::TranscriptSegment& b) {
    auto protected_source = [](const db::TranscriptSegment& r) {
        return r.span_boundary_source && iequals_ascii(*r.span_boundary_source, "PyannoteSpeakerChange");
    };
    return protected_source(a) || protected_source(b);
}

// Only the two outer times are looked at, the same two that write_row_move stores as the row's
// start and end; disorder between them is not noticed.
bool token_run_has_valid_span(std::span<const TokenTiming> tokens) {
    if (tokens.empty()) return false;
    const double start = tokens.front().start, end = tokens.back().end;
    return std::isfinite(start) && std::isfinite(end) && start < end;
}

// Takes extremes over the whole list, so it also works when tokens are out of time order, unlike
// the bounds that read only the first and last token.
std::optional<std::pair<double, double>> token_time_bounds_minmax(std::span<const TokenTiming> tokens) {
    std::optional<double> lo, hi;
    for (const auto& t : tokens) {
        if (std::isfinite(t.start) && (!lo || t.start < *lo)) lo = t.start;
        // An unusable end falls back to the start: a token from 3.0 to 2.5 offers 3.0 as its end.
        // With a NaN start the comparison fails and the token contributes nothing.
        double e = std::isfinite(t.end) && t.end >= t.start ? t.end : t.start;
        if (std::isfinite(e) && (!hi || e > *hi)) hi = e;
    }
    // Also refuses a single zero-length token, whose earliest start equals its latest end.
    if (!lo || !hi || !(*hi > *lo)) return std::nullopt;
    return std::pair{*lo, *hi};
}

std::optional<std::pair<double, double>> lexical_token_time_bounds(std::span<const TokenTiming> tokens) {
    auto lexical = [](const TokenTiming& t) { return has_alphanumeric(t.text); };
    auto first = std::find_if(tokens.begin(), tokens.end(), lexical);
    auto last = std::find_if(tokens.rbegin(), tokens.rend(), lexical);
    // Once a first lexical token exists the reverse search has found one too, so this one check
    // covers both iterators dereferenced below.
    if (first == tokens.end()) return std::nullopt;
    double start = first->start, end = last->end;
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) return std::nullopt;
    return std::pair{start, end};
}

std::optional<std::int32_t> dominant_pyannote_speaker(std::span<const db::TokenFeatureRow> features, double start,
                                                      double end) {
    return midpoint_pyannote_majority(features, start, end);
}

std::optional<std::int32_t> stable_pyannote_dom(std::span<const db::TokenFeatureRow> features) {
    std::map<std::int32_t, std::size_t> counts;
    std::size_t total = 0;
    for (const auto& f : features)
        if (f.pyannote_dom_speaker) ++counts[*f.pyannote_dom_speaker], ++total;
    auto top = rows_top_speaker(counts);
    // Two thirds tested in whole numbers, without rounding: 4 of 6 gives 12 against 12 and passes,
    // 3 of 5 gives 9 against 10 and fails. Rows without a speaker are not in the total, and a tie
    // for the top can never reach two thirds.
    if (!top || 3 * counts[*top] < 2 * total) return std::nullopt;
    return top;
}

void persist_child_token_ownership(db::Database& db, std::string_view session_id,
                                   std::span<const std::int64_t> child_ids, std::span<const Segment> children,
                                   std::string_view source) {
    // Ids and children are paired by position, so both lists must be in the same order; surplus
    // entries of the longer one are ignored.
    for (std::size_t j = 0; j < std::min(child_ids.size(), children.size()); ++j) {
        auto tokens = transcription::to_decoded_tokens(children[j].tokens);
        auto written = db::replace_segment_tokens(db, session_id, child_ids[j], tokens, source);
        if (!written)
            log("[span-atomize] child token ownership write failed segment_id={} seq={}: {}", child_ids[j],
                children[j].sequence_number, written.error().message());
    }
}

// The features come from the tokens handed in, not from the stored ones, so the caller must pass
// the run that matches the row's new text.
void refresh_segment_text_features(db::Database& db, std::int64_t segment_id, std::span<const TokenTiming> tokens) {
    auto features = transcription::to_segment_text_features(transcription::derive_text_features(tokens));
    auto written = db.update_segment_text_features_by_id(segment_id, features);
    if (!written)
        log("[span-atomize] trailing splice feature refresh failed id={}: {}", segment_id, written.error().message());
}

bool write_row_edit(db::Database& db, std::span<const RowEditWrite> writes) {
    // Nothing to write counts as success, and the early return keeps the size() - 1 below from
    // wrapping around.
    if (writes.empty()) return true;
    std::optional<std::size_t> failed;
    // Set as soon as the body runs, which tells a transaction that never started from one that
    // failed after its writes.
    bool began = false;
    auto done = db.transaction([&]() -> Status {
        began = true;
        for (std::size_t i = 0; i < writes.size(); ++i)
            if (auto r = writes[i].write(); !r) {
                failed = i;
                return r;
            }
        return {};
    });
    if (done) return true;
    // With four writes: if the third fails, index 2 is reported; if all succeed but the commit
    // fails, index 3; if the body never ran, index 0.
    const std::size_t at = failed ? *failed : began ? writes.size() - 1 : 0;
    log("{}: {}", writes[at].failure, done.error().message());
    return false;
}

std::string row_move_evidence(std::int64_t from, std::int64_t to, std::size_t moved_words, std::string_view source,
                              std::size_t split_index) {
    // The library's default object type keeps keys sorted, so the text comes out in alphabetical
    // key order whatever the order here.
    const nlohmann::json j = {{"from_segment_id", from},
                              {"moved_words", moved_words},
                              {"source", source},
                              {"split_token_index", split_index},
                              {"to_segment_id", to}};
    return j.dump();
}

bool write_row_move(db::Database& db, std::string_view session_id, const RowMove& move) {
    const auto& current = move.current;
    const auto& next = move.next;
    const auto c = move.current_tokens, n = move.next_tokens;
    // Checked before anything is written, so a refused move leaves both rows untouched. This false
    // comes without a log line, unlike a failed write.
    if (move.current_text.empty() || move.next_text.empty() || !token_run_has_valid_span(c) ||
        !token_run_has_valid_span(n))
        return false;
    // Converted before the transaction opens. The lambdas below capture by reference, so these
    // lists must live until write_row_edit returns.
    const auto c_stored = transcription::to_decoded_tokens(c);
    const auto n_stored = transcription::to_decoded_tokens(n);
    const std::array<RowEditWrite, 4> writes = {{
        {[&] {
             return db::update_segment_text_time_by_id(db, current.id, move.current_text, c.front().start,
                                                       c.back().end);
         },
         fmt::format("{} failed updating current id={}", move.line, current.id)},
        {[&] {
             // Given rows keep each token's own source, while the other path tags the whole run
             // with move.source. The row times and text features come from the token run either
             // way, so both must describe the same words.
             return move.current_rows ? db::replace_segment_token_rows(db, session_id, current.id, *move.current_rows)
                                      : db::replace_segment_tokens(db, session_id, current.id, c_stored, move.source);
         },
         fmt::format("{} failed rewriting current tokens id={}", move.line, current.id)},
        {[&] { return db::update_segment_text_time_by_id(db, next.id, move.next_text, n.front().start, n.back().end); },
         fmt::format("{} failed updating next id={}", move.line, next.id)},
        {[&] {
             return move.next_rows ? db::replace_segment_token_rows(db, session_id, next.id, *move.next_rows)
                                   : db::replace_segment_tokens(db, session_id, next.id, n_stored, move.source);
         },
         fmt::format("{} failed rewriting next tokens id={}", move.line, next.id)},
    }};
    // Features and metadata wait for the committed words, otherwise they could describe a move
    // that was rolled back.
    if (!write_row_edit(db, writes)) return false;
    refresh_segment_text_features(db, current.id, c);
    refresh_segment_text_features(db, next.id, n);
    // Both rows get the same metadata. With the default "disputed" and "refining", a later pass
    // that reloads them sees a pending identity and no confident clean span.
    const db::SpanMetadata span{.span_status = std::string(move.status),
                                .span_boundary_source = std::string(move.boundary),
                                .span_confidence = move.confidence,
                                .span_evidence_json = move.evidence,
                                .speaker_identity_status = std::string(move.identity)};
    for (std::int64_t id : {current.id, next.id})
        if (auto r = db::set_segment_span_metadata_by_id(db, id, span); !r)
            log("{} metadata failed id={}: {}", move.line, id, r.error().message());
    // Still true when a feature or metadata write failed: the words have moved, and false would
    // tell the caller that the rows are unchanged.
    return true;
}

}  // namespace qv::diarization::speaker_span_atomizer
