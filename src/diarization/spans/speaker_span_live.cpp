/*
 * Stores one live transcript row, either whole or cut into single-speaker children, together with
 * its tokens, text features and span metadata. The main path starts in commit_segment, which
 * cleans the row, settles its lane and asks decide_speaker_spans for cuts; without a cut the row
 * goes to commit_unsplit, otherwise live_commit_split inserts it whole and then replaces it by its
 * pieces. The insert has to come first because the other writes need the row id it returns. A
 * failed insert ends the commit, a failed cut leaves the whole row marked disputed, and failed
 * token, feature or metadata writes are only logged.
 */
#include "diarization/spans/speaker_span_live.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/switches.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/speaker_labels.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "diarization/diarization_switches.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "transcription/segment_rows.h"
#include "transcription/splitter.h"
#include "transcription/token_text.h"

namespace qv::diarization::speaker_span_live {
namespace {

using transcription::Segment;
using transcription::TokenTiming;
namespace sbt = span_boundary_tokens;
namespace meta = speaker_span_metadata;

// Stands for speech nobody has been assigned to, both in the split points of later children and in
// token_diar_initial_label, each time paired with speaker index -1.
constexpr std::string_view kLivePendingLabel = "(pending)";
// Feature rows just outside the row still tell who spoke its first and last words.
constexpr double kLiveFeaturePadS = 0.05;
// Only decisions slow enough to hold up the live commit are logged, so the log stays quiet.
constexpr auto kLiveSlowDecision = std::chrono::milliseconds(50);
// Two tokens a side, one fewer than the session-end pass, so a short reply can leave a live row as
// it is committed.
constexpr SpanDecisionOptions kLiveDecisionOptions{.min_side_tokens = 2,
                                                   .lexical_turn_shapes = true,
                                                   .terminal_punctuation_splits = true,
                                                   .dialogue_turn_cues = true};

// A repeated closing sentence of at most two words, starting about where the sentence it repeats
// ends: the decoder's echo of its own last words, not a reply.
constexpr std::size_t kLiveTrimMinTokens = 4;
constexpr std::size_t kLiveTailMaxWords = 2;
// An echo is placed over or right after the words it repeats; a later start is the words said again.
constexpr double kLiveTailGapMinS = -0.18;
constexpr double kLiveTailGapMaxS = 0.08;
// A tail timed as surely as the sentence before it (no word near zero, mean within 0.1) was heard,
// and is kept; the decoder's echoes come with weak timestamps.
constexpr float kLiveTailMinTsProb = 0.02f;
constexpr float kLiveTailMeanSlack = 0.1f;

// A row whose split was rejected is never trusted above this.
constexpr float kLiveRejectedMaxConfidence = 0.49f;
// An unsplit row is unchecked by voices: under the 0.75 of a confident clean row, above a rejected
// split's 0.49. A row without tokens has nothing to check at all.
constexpr float kLiveFallbackConfidence = 0.6f;
constexpr float kLiveFallbackNoTokensConfidence = 0.3f;
// Enough of a row to recognise it in the log without copying the transcript there.
constexpr std::size_t kLiveLogTextChars = 80;

// These tags go with the token writes and tell which path stored them. A row whose split was
// rejected keeps "live_parent", because the rejection rewrites only the metadata and not the
// tokens.
constexpr std::string_view kLiveParentSource = "live_parent";
constexpr std::string_view kLiveUnsplitSource = "live_unsplit";
constexpr std::string_view kLiveSplitSource = "live_split";

// The lower-cased word characters of each token that has any.
std::vector<std::string> live_words(std::span<const TokenTiming> tokens) {
    // Tokens without word characters drop out, so two sentences that differ only in punctuation or
    // case still compare equal in trim_repeated_tail.
    std::vector<std::string> out;
    for (const auto& t : tokens)
        if (auto word = speaker_span_atomizer::normalized_word_for_alignment(t.text)) out.push_back(std::move(*word));
    return out;
}

float live_ts_prob(const TokenTiming& t) { return t.ts_prob > 0.0f ? t.ts_prob : 0.0f; }   // NaN as 0

// A lane the arbiter accepts: the row's own, else the one its speaker index implies.
std::string_view live_lane(const Segment& row) {
    if (auto lane = db::normalize_audio_source(row.audio_source)) return *lane;
    // Index 0 implies the microphone; every other index, including a negative one for an
    // unassigned speaker, implies the system lane.
    return row.speaker_index == 0 ? db::kMicrophoneLane : db::kSystemLane;
}

Result<std::int64_t> live_insert(db::Database& db, std::string_view session_id, const Segment& row,
                                 WriteSource source) {
    return oracle::route_insert_segment(db, transcription::to_new_segment(row, std::string(session_id)), source);
}

// Describes the whole row when commit_unsplit gets no decision. A missing speaker is tested before
// instability, so an unstable row without a speaker is pending rather than disputed.
SpanChildDecision live_fallback_decision(const Segment& row) {
    const SpanStatus status = row.speaker_index < 0                 ? SpanStatus::PendingIdentity
                              : sbt::is_unstable_span_child(row) ? SpanStatus::Disputed
                                                                  : SpanStatus::Clean;
    // This record has only four keys, not the fourteen of a decided child, so a reader of the
    // stored evidence has to cope with both shapes; "source" tells them apart.
    const nlohmann::json evidence = {{"source", "live_fallback"},
                                     {"status", span_status_word(status)},
                                     {"token_end", row.tokens.size()},
                                     {"token_start", 0}};
    // The boundaries stay unset here, so persist_live_span_metadata writes no boundary source for
    // such a row.
    return {.text = row.text,
            .evidence_json = evidence.dump(),
            .token_start = 0,
            .token_end = row.tokens.size(),
            .start_time = row.start_time_seconds,
            .end_time = row.end_time_seconds,
            .confidence = row.tokens.empty() ? kLiveFallbackNoTokensConfidence : kLiveFallbackConfidence,
            .status = status};
}

// Expects the row to be stored already. The parent's status is always Disputed, so the identity
// status written with it is always pending, even if the row has a speaker.
void live_reject_split(db::Database& db, std::int64_t row_id, const SpanChildDecision& first, const Segment& row,
                       std::string_view reason) {
    const SpanChildDecision parent = rejected_parent_metadata(first, row, reason);
    persist_live_span_metadata(db, row_id, parent, parent.status,
                               identity_status_for_segment(row.speaker_index, parent.status, row));
}

std::string_view live_log_text(const Segment& row) { return take_utf8_chars(row.text, kLiveLogTextChars); }

// Steps after the whole row is decided to be several: store it, cut it, replace it by the
// children. Any failure after the insert keeps the whole row, "disputed".
LiveSpanCommit live_commit_split(db::Database& db, std::string_view session_id, Segment row, WriteSource source,
                                 SpeakerSpanDecision decision) {
    // The whole row is stored before anything is cut: the split is applied to this id, and a
    // rejected cut can then fall back on a row that already exists.
    auto id = live_insert(db, session_id, row, source);
    if (!id) return LiveSpanFailed{id.error()};
    persist_segment_features_and_tokens(db, session_id, *id, row, kLiveParentSource);
    // Moves the row into the result, so it may only be used as the final return, after any log
    // line that reads the row. It also needs at least one child in the decision, which
    // commit_segment ensures by coming here only with two or more.
    auto keep_whole = [&](std::string_view reason) -> LiveSpanCommit {
        live_reject_split(db, *id, decision.children.front(), row, reason);
        return LiveSpanUnsplit{std::move(row), *id};
    };

    // One point per child after the first, at that child's first token: children [0,5), [5,9) and
    // [9,14) give points 5 and 9. The first child needs none and keeps the row's own speaker.
    std::vector<transcription::SplitPoint> points;
    for (std::size_t j = 1; j < decision.children.size(); ++j)
        points.push_back({.speaker = std::string(kLivePendingLabel),
                          .token_index = decision.children[j].token_start,
                          .speaker_index = -1});
    auto cut = transcription::split_segment(row, points);
    if (!cut) {
        log("[live-span] split rejected seq={} points={} err={}", row.sequence_number, points.size(),
            cut.error().message());
        return keep_whole("split_error");
    }
    std::vector<Segment> children = std::move(*cut);
    // Normalizing comes before the stability test so that the children are judged in the form in
    // which they would be stored.
    sbt::normalize_span_children(children);
    // One unstable child rejects the whole cut. The test runs before the split is applied, so the
    // stored parent is still whole at this point.
    if (std::any_of(children.begin(), children.end(), sbt::is_unstable_span_child)) {
        log("[live-span] split rejected seq={} unstable_child children={} text={:?}", row.sequence_number,
            children.size(), live_log_text(row));
        return keep_whole("unstable_child");
    }

    // The split points already made every later child pending; only the first keeps a speaker.
    children.front().speaker_identity_status =
        std::string(children.front().speaker_index > 0 ? meta::kIdentityAssignOnly : meta::kIdentityPending);
    for (std::size_t j = 1; j < children.size(); ++j)
        children[j].speaker_identity_status = std::string(meta::kIdentityPending);

    // The pieces keep the order of the children, because the ids that come back are paired with
    // children and decisions by position.
    std::vector<db::SegmentPiece> pieces;
    pieces.reserve(children.size());
    for (const auto& child : children) pieces.push_back(transcription::to_segment_piece(child));
    // The cut is routed under its own write source, while the insert of the parent carried the
    // caller's.
    auto split = oracle::route_apply_segment_split_by_id(db, session_id, *id, pieces, WriteSource::segment_split);
    if (!split) {
        log("[live-span] apply split failed seq={} points={} err={}", row.sequence_number, points.size(),
            split.error().message());
        return keep_whole("apply_split_error");
    }

    // Child, id and decision at index j are taken to describe the same piece, so none of the three
    // lists may be reordered or filtered on its own.
    for (std::size_t j = 0; j < children.size() && j < split->piece_ids.size(); ++j) {
        const Segment& child = children[j];
        const std::int64_t child_id = split->piece_ids[j];
        auto tokens = transcription::to_decoded_tokens(child.tokens);
        // A failed token write does not undo the split; the child stays and its metadata is still
        // written.
        if (auto written = db::replace_segment_tokens(db, session_id, child_id, tokens, kLiveSplitSource); !written)
            log("[live-span] child token ownership write failed segment_id={} seq={}: {}", child_id,
                child.sequence_number, written.error().message());
        SpanStatus status = decision.children[j].status;
        // Clean acoustics do not name a speaker, so a clean child with index -1 is stored as
        // pending_identity. Disputed and Overlap are kept because they say more about the child.
        // Only the stored status changes: the decisions returned to the caller still hold the
        // original one.
        if (child.speaker_index < 0 && status == SpanStatus::Clean) status = SpanStatus::PendingIdentity;
        persist_live_span_metadata(db, child_id, decision.children[j], status,
                                   identity_status_for_segment(child.speaker_index, status, child));
    }
    log("[live-span] split seq={} children={} text={:?}", row.sequence_number, children.size(), live_log_text(row));
    return LiveSpanSplit{.parent_id = *id,
                         .child_ids = std::move(split->piece_ids),
                         .children = std::move(children),
                         .decisions = std::move(decision.children)};
}

}  // namespace

bool stored(const LiveSpanCommit& commit) { return !std::holds_alternative<LiveSpanFailed>(commit); }

// For a split only the children's ids are listed, not parent_id, since the children have replaced
// that row. A failed commit gives an empty list.
std::vector<std::int64_t> stored_row_ids(const LiveSpanCommit& commit) {
    if (const auto* whole = std::get_if<LiveSpanUnsplit>(&commit)) return {whole->row_id};
    if (const auto* split = std::get_if<LiveSpanSplit>(&commit)) return split->child_ids;
    return {};
}

LiveSpanCommit commit_segment(db::Database& db, std::string_view session_id, const Segment& input,
                              WriteSource source) {
    // Works on a copy, because the clean-up below may change the tokens, text and times. Leading
    // punctuation goes first, so the tail test already sees the stripped row.
    Segment row = input;
    if (auto stripped = sbt::strip_leading_orphan_punctuation(row)) row = std::move(*stripped);
    if (auto trimmed = trim_repeated_tail(row)) row = std::move(*trimmed);
    // The lane must be settled before the test below, which compares it with the microphone lane.
    row.audio_source = std::string(live_lane(row));

    const auto started = std::chrono::steady_clock::now();
    // These rows are stored whole without a decision: speaker 0 and the microphone lane are not
    // examined for speaker changes, and a row of fewer than two tokens has no place for a cut.
    // Passing no decision makes commit_unsplit use the fallback record.
    if (!switches<DiarizationSwitches>().live_spans || row.speaker_index == 0 ||
        row.audio_source == db::kMicrophoneLane ||
        row.tokens.size() < 2)
        return commit_unsplit(db, session_id, std::move(row), source, std::nullopt);

    // A failed read leaves the decision to the words alone.
    auto rows = db.get_token_features_for_time_range(session_id, row.start_time_seconds - kLiveFeaturePadS,
                                                     row.end_time_seconds + kLiveFeaturePadS);
    SpanDecisionEvidence evidence;
    if (rows && !rows->empty()) evidence = speaker_span_decision::evidence_from_token_rows(*rows);
    SpeakerSpanDecision decision =
        speaker_span_decision::decide_speaker_spans(row.tokens, std::move(evidence), kLiveDecisionOptions);
    // Both conditions matter to live_commit_split, which builds its points from the second child
    // on and reads the first child when a cut is rejected.
    const bool splits = !decision.splits.empty() && decision.children.size() > 1;
    // The time covers the feature read as well as the decision, but not the insert or the later
    // writes.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed > kLiveSlowDecision)
        log("[live-span] decision seq={} tokens={} split={} elapsed_ms={}", row.sequence_number, row.tokens.size(),
            splits, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    if (!splits) {
        // A decision without a cut is still passed on, because its single child carries measured
        // evidence and confidence that the fallback record lacks. Only a decision without children
        // leaves this empty.
        std::optional<SpanChildDecision> first;
        if (!decision.children.empty()) first = std::move(decision.children.front());
        return commit_unsplit(db, session_id, std::move(row), source, std::move(first));
    }
    return live_commit_split(db, session_id, std::move(row), source, std::move(decision));
}

LiveSpanCommit commit_unsplit(db::Database& db, std::string_view session_id, Segment row, WriteSource source,
                              std::optional<SpanChildDecision> decision) {
    // The lane is settled here too, so that a caller who does not come through commit_segment also
    // stores an accepted one.
    row.audio_source = std::string(live_lane(row));
    auto id = live_insert(db, session_id, row, source);
    if (!id) return LiveSpanFailed{id.error()};
    persist_segment_features_and_tokens(db, session_id, *id, row, kLiveUnsplitSource);
    const SpanChildDecision chosen = decision ? std::move(*decision) : live_fallback_decision(row);
    persist_live_span_metadata(db, *id, chosen, chosen.status,
                               identity_status_for_segment(row.speaker_index, chosen.status, row));
    // The row is moved only now, after the token and metadata writes have read it.
    return LiveSpanUnsplit{std::move(row), *id};
}

// Returns the row without its echoed closing sentence, or nothing if the row should stay as it is.
// For "we", "can", "go", ".", "go", "." the earlier sentence ends at k = 3, the tail is "go", "."
// and the window before it, tokens 2 and 3, holds the same word; the timing tests then decide
// whether tokens 4 and 5 are dropped.
std::optional<Segment> trim_repeated_tail(const Segment& row) {
    const std::vector<TokenTiming>& t = row.tokens;
    const std::size_t n = t.size();
    if (n < kLiveTrimMinTokens || !sbt::ends_with_terminal_mark(t.back().text)) return std::nullopt;
    // The earlier sentence ends at token k.
    std::optional<std::size_t> sentence_end;
    // The last token is already known to end a sentence, so the search starts one before it and
    // walks back to the nearest earlier mark.
    for (std::size_t i = n - 1; i-- > 0;) {
        if (sbt::ends_with_terminal_mark(t[i].text)) {
            sentence_end = i;
            break;
        }
    }
    if (!sentence_end) return std::nullopt;
    const std::size_t k = *sentence_end;

    const std::span<const TokenTiming> tail = std::span(t).subspan(k + 1);
    const std::vector<std::string> tail_words = live_words(tail);
    // A tail of punctuation alone has no words to compare, and a tail of three words or more is
    // taken as real speech; both are kept.
    if (tail_words.empty() || tail_words.size() > kLiveTailMaxWords) return std::nullopt;
    // The earlier sentence's last words, as many as the tail has.
    std::size_t from = k + 1, lexical = 0;
    // Punctuation passed on the way back falls inside the window without being counted, so the
    // window ends up with as many words as the tail.
    while (from > 0 && lexical < tail_words.size())
        if (token_has_lexical_content(t[--from].text)) ++lexical;
    if (lexical < tail_words.size()) return std::nullopt;
    const std::span<const TokenTiming> previous = std::span(t).subspan(from, k + 1 - from);
    if (live_words(previous) != tail_words) return std::nullopt;

    const TokenTiming& end = t[k];
    // A token whose end is missing, not finite or not after its start counts as ending at its
    // start, which keeps the gap usable.
    const double previous_end = std::isfinite(end.end) && end.end > end.start ? end.end : end.start;
    auto first = std::find_if(tail.begin(), tail.end(),
                              [](const TokenTiming& x) { return token_has_lexical_content(x.text); });
    // Measured from the tail's first word, so a punctuation token in front of it does not shift
    // the gap.
    const double gap = first->start - previous_end;
    const float tail_mean = mean_lexical_timestamp_prob(tail);
    // With a mean of 0.50 before it, a tail mean of 0.45 is reliable (0.55 >= 0.50) if no word is
    // at 0.02 or below, while a tail mean of 0.30 is not (0.40 < 0.50).
    const bool reliable = min_lexical_timestamp_prob(tail) > kLiveTailMinTsProb &&
                          tail_mean + kLiveTailMeanSlack >= mean_lexical_timestamp_prob(previous);
    // If the earlier sentence ends at 12.40 s, a weakly timed tail starting at 12.45 (gap 0.05) or
    // 12.25 (gap -0.15) is cut off, and one starting at 12.60 (gap 0.20) is kept. A gap that
    // cannot be computed also keeps the tail.
    if (reliable || !std::isfinite(gap) || gap < kLiveTailGapMinS || gap > kLiveTailGapMaxS) return std::nullopt;
    return rebuild_segment_from_tokens(row, {t.begin(), t.begin() + static_cast<std::ptrdiff_t>(k + 1)});
}

std::pair<std::int32_t, std::string> token_diar_initial_label(bool assigned, std::int32_t speaker_index,
                                                              std::optional<std::string_view> stored_name) {
    // Index 0 is treated like no assignment here, so (true, 0) gives -1 and "(pending)", while
    // (true, 3) without a stored name gives 3 and "Speaker 3".
    if (!assigned || speaker_index <= 0) return {-1, std::string(kLivePendingLabel)};
    if (stored_name) return {speaker_index, std::string(*stored_name)};
    return {speaker_index, fmt::format("Speaker {}", speaker_index)};
}

// Decides what counts as a word for the timestamp statistics and the tail comparison; tokens of
// punctuation alone do not.
bool token_has_lexical_content(std::string_view text) { return has_alphanumeric(text); }

// Punctuation is skipped, so a full stop with probability 0 does not pull the minimum down: "yes"
// at 0.4 followed by "." at 0 gives 0.4.
float min_lexical_timestamp_prob(std::span<const TokenTiming> tokens) {
    std::optional<float> low;
    for (const auto& t : tokens)
        if (token_has_lexical_content(t.text)) low = std::min(low.value_or(live_ts_prob(t)), live_ts_prob(t));
    // Without words the minimum is 1, which passes any floor, whereas the mean below is 0 in the
    // same case.
    return low.value_or(1.0f);
}

// A word whose probability is NaN or negative still counts, with 0: values 0.2 and NaN give a mean
// of 0.1.
float mean_lexical_timestamp_prob(std::span<const TokenTiming> tokens) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& t : tokens)
        if (token_has_lexical_content(t.text)) sum += live_ts_prob(t), ++count;
    return count == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(count));
}

std::string_view identity_status_for_segment(std::int32_t speaker_index, SpanStatus status, const Segment& row) {
    // Comes before the row's own status, so even a row marked final is stored as pending when it
    // has no speaker or its span is not clean.
    if (speaker_index < 0 || status != SpanStatus::Clean) return meta::kIdentityPending;
    if (!row.speaker_identity_status) return meta::kIdentityAssigned;
    const std::string& own = *row.speaker_identity_status;
    if (own == meta::kIdentityFinal) return meta::kIdentityFinal;
    if (own == meta::kIdentityAssignOnly) return meta::kIdentityAssignOnly;
    // The unfinished states and "rejected" all fold into pending; a word that matches none of
    // these tests falls through to assigned.
    if (own == meta::kIdentityPending || own == meta::kIdentityPendingIdentity || own == meta::kIdentityRefining ||
        own == "rejected")
        return meta::kIdentityPending;
    return meta::kIdentityAssigned;
}

// Widens the first child's decision to the whole row: text, tokens and times come from the row,
// boundaries from the child. The reason enters the evidence only if the child has none; otherwise
// the child's evidence is kept unchanged.
SpanChildDecision rejected_parent_metadata(const SpanChildDecision& decision, const Segment& row,
                                           std::string_view reason) {
    const std::string_view evidence = trim_unicode(decision.evidence_json);
    // The confidence is only ever lowered: 0.80 becomes 0.49 and 0.30 stays. NaN needs its own
    // test because std::min with NaN as first argument returns NaN.
    return {.text = row.text,
            .evidence_json = evidence.empty() || evidence == "{}"
                                 ? nlohmann::json{{"live_split_rejected", reason}}.dump()
                                 : decision.evidence_json,
            .token_start = 0,
            .token_end = row.tokens.size(),
            .start_time = row.start_time_seconds,
            .end_time = row.end_time_seconds,
            .confidence = std::isnan(decision.confidence) ? kLiveRejectedMaxConfidence
                                                          : std::min(decision.confidence, kLiveRejectedMaxConfidence),
            .status = SpanStatus::Disputed,
            .boundary_left = decision.boundary_left,
            .boundary_right = decision.boundary_right};
}

// The status is a separate argument because the caller may have changed it from the one in the
// decision, as for a clean child without a speaker; the decision's own status is not read here.
void persist_live_span_metadata(db::Database& db, std::int64_t row_id, const SpanChildDecision& decision,
                                SpanStatus status, std::string_view identity_status) {
    db::SpanMetadata span{.span_status = std::string(span_status_word(status)),
                          .span_confidence = decision.confidence,
                          .span_evidence_json = decision.evidence_json,
                          .speaker_identity_status = std::string(identity_status)};
    // Only one boundary source is stored. The left one wins, the right one serves a child that has
    // no left boundary, and without either the field stays unset.
    if (auto named = decision.boundary_left ? decision.boundary_left : decision.boundary_right)
        span.span_boundary_source = std::string(boundary_source_name(*named));
    if (auto written = db::set_segment_span_metadata_by_id(db, row_id, span); !written)
        log("[live-span] metadata write failed segment_id={} status={}: {}", row_id, span.span_status,
            written.error().message());
}

Segment rebuild_segment_from_tokens(const Segment& row, std::vector<TokenTiming> tokens) {
    Segment out = row;
    out.tokens = std::move(tokens);
    // Without tokens the row keeps its old times, but confidence, text and text features are still
    // derived from the empty list.
    if (!out.tokens.empty()) {
        const TokenTiming& last = out.tokens.back();
        out.start_time_seconds = out.tokens.front().start;
        out.end_time_seconds = std::isfinite(last.end) && last.end > last.start ? last.end : last.start;
    }
    // These are derived from the new tokens because the values copied from the row still describe
    // the old ones, including any words that were cut off.
    out.confidence = transcription::mean_token_prob(out.tokens);
    out.text = sbt::reconstruct_text(out.tokens);
    out.text_features = transcription::derive_text_features(out.tokens);
    return out;
}

void persist_segment_features_and_tokens(db::Database& db, std::string_view session_id, std::int64_t row_id,
                                         const Segment& row, std::string_view token_source) {
    // The two writes are independent: if the text features fail, the failure is logged and the
    // tokens are still written.
    if (auto written = db.update_segment_text_features_by_id(row_id, transcription::segment_text_features(row));
        !written)
        log("[live-span] text feature write failed segment_id={} seq={}: {}", row_id, row.sequence_number,
            written.error().message());
    auto tokens = transcription::to_decoded_tokens(row.tokens);
    if (auto written = db::replace_segment_tokens(db, session_id, row_id, tokens, token_source); !written)
        log("[live-span] token ownership write failed segment_id={} seq={}: {}", row_id, row.sequence_number,
            written.error().message());
}

}  // namespace qv::diarization::speaker_span_live
