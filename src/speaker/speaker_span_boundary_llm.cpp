/*
 * Looks for transcript rows that may hold two speakers, asks the local model where the second one
 * starts and cuts the row there. select_candidates scores rows through assess_candidate, and
 * BoundaryReview takes each candidate through review, apply, checked_cut and split, where only
 * split writes to the database. One token list runs through all of it: the numbers in the prompt,
 * the index in the answer and the cut all count from the same c.tokens. A true result from review
 * means the stored rows have changed, so the pass ends and the next one reads them again. Counts
 * of all passes gather in one summary.
 */
#include "speaker/speaker_span_boundary_llm.h"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/quoted_text.h"
#include "core/unicode.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "diarization/oracle.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/speaker_span_metadata.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "llm/llm_priority.h"
#include "speaker/label_review_request.h"
#include "speaker/speaker_label_neighbor_repair_parse.h"
#include "transcription/segment_rows.h"
#include "transcription/splitter.h"

namespace qv::speaker::speaker_span_boundary_llm {
namespace {

using transcription::Segment;
using transcription::TokenTiming;
namespace tokens_ns = diarization::span_boundary_tokens;

// Token recovery reads the feature rows of the row's range widened by this much.
constexpr double kFeaturePaddingS = 0.05;
// Rows the model can judge in one answer of 256 tokens.
// Six tokens is the least that leaves each side of a cut the three it must keep.
constexpr std::size_t kMinRowTokens = 6;
// A longer row is left out whole, not shortened; 72 tokens still pass.
constexpr std::size_t kMaxRowTokens = 72;
// Under 2 s a row leaves too little either side of a cut to tell a second speaker. A row of 8 s and 14 tokens
// is reviewed without an anchor, its length alone being the risk; lower values send more rows.
constexpr double kMinRowSeconds = 2.0;
// Both long-row limits must hold: 9 s with 13 tokens is not long and needs an anchor to be
// reviewed.
constexpr double kLongRowSeconds = 8.0;
constexpr std::size_t kLongRowTokens = 14;
// Rows decoded less surely than this count as a risk; higher sends more rows to the model.
constexpr double kLowRowConfidence = 0.65;
// Anchors add 0.8 each up to four, so by anchors alone a row weighs about what a long row does.
constexpr std::size_t kAnchorWeightCap = 4;
// Each candidate is a model call at session end: at most 8 a pass and three passes (a new one only
// after a split changed the rows), so the review ends within 24 calls.
constexpr std::size_t kCandidatesPerPass = 8;
constexpr int kMaxPasses = 3;
// The verdict is a short JSON object with a reason; 256 tokens leave it room without a long wait.
constexpr std::uint32_t kAnswerTokens = 256;
// A split rewrites the row and its speaker: a SPLIT less sure than this counts as unsure and
// the row stays. An answer without a confidence counts as 0.5, so it never splits.
constexpr double kMinSplitConfidence = 0.78;
constexpr double kDefaultConfidence = 0.5;
// Each side of a cut keeps this much, or the split makes an island.
constexpr std::size_t kMinSideTokens = 3;
// Checked on top of the token count, so three tokens holding only one word do not make a side.
constexpr std::size_t kMinSideWords = 2;
// Goes into the children's tokens, the split metadata and the evidence JSON alike, so the three
// can be matched to this review.
constexpr std::string_view kTokenSource = "span_llm_boundary_review";
// The name the right-hand piece gets, and the one split() looks for in the parent row.
// speaker_span_llm.cpp passes over labels with this same spelling, so the two must agree.
constexpr std::string_view kPendingSpeaker = "(pending)";

// The answer words and their order must stay in step with boundary_line and normalize_verdict,
// which read them back. "First token owned by the new turn" is also what checked_cut and split
// take the index to mean: tokens before it stay left, the token itself goes right. Asking for the
// earliest handoff fits the passes, since a later one can pick up the remainder.
constexpr std::string_view kBoundarySystemPrompt =
    "You are a final speaker-span boundary reviewer.\n"
    "You receive one transcript row that may contain multiple speakers. Decide whether there is one clear internal "
    "speaker handoff. Use wording, timing, punctuation, and conversational turn-taking as general evidence. Do not "
    "identify names. Do not use fixed phrase lists. Prefer KEEP when uncertain or when a split would create a tiny "
    "island.\n"
    "Split clear turn-taking changes such as an instruction followed by a reply, a question followed by an answer, a "
    "closing/thanks followed by a new request, or one participant addressing another and the addressed participant "
    "responding. A clear handoff can happen without punctuation or silence; split at the first token owned by the new "
    "turn when both sides are stable spans. If a row has several handoffs, choose the earliest clear handoff; a later "
    "pass can review the remainder.\n"
    "If a split is clear, return the token index where the new speaker span starts.\n"
    "Answer one compact line per case only:\n"
    "C1 SPLIT 17 0.86 short_reason\n"
    "C2 KEEP 0.74 short_reason";

// Compared only for equality with the value read at the start, so any change stops the review,
// whatever its size.
std::uint64_t boundary_epoch() {
    return llm::llm_priority::INTERACTIVE_PRIORITY_EPOCH.load(std::memory_order_acquire);
}

// The prompt for one row, a line per token. A row of 20 tokens is listed as 0 to 19, and the
// answer's index can be used on c.tokens without conversion.
std::string boundary_user_text(const BoundaryCandidate& c) {
    std::string out =
        "For each case, decide whether this single transcript row contains one clear speaker handoff. Return exactly "
        "one line per case: C1 SPLIT 17 0.86 reason or C1 KEEP 0.74 reason.\n"
        "The split token index is the token where the new speaker span starts. Do not split for topic changes by the "
        "same person. Prefer KEEP if uncertain or if either side would be a one-word island.\n";
    // The id is fixed because each request carries one row; review() accepts a decision for "C1"
    // only.
    out += fmt::format("\nCase {} row_id={} t={:.2f}-{:.2f} risk={} anchors={}", "C1", c.segment.id,
                       c.segment.start_time_seconds, c.segment.end_time_seconds, c.risk, c.anchors);
    // A blank token still gets its line. Leaving it out would shift the later numbers away from
    // their places in c.tokens.
    for (std::size_t i = 0; i < c.tokens.size(); ++i)
        out += fmt::format("\n{} [{:.2f}-{:.2f}] {}", i, c.tokens[i].start, c.tokens[i].end,
                           quoted_text(trim_unicode(c.tokens[i].text)));
    return out;
}

// One pass's review of its candidates; true once a split is applied.
struct BoundaryReview {
    db::Database& db;
    // Both strings are views, so the caller's text must outlive the review.
    std::string_view session_id;
    std::string_view server_url;
    // The caller's own summary, added to across passes and never reset here.
    SpanBoundaryReviewSummary& summary;

    // The cut the model proposed at `proposed`, snapped and checked; none when invalid.
    static std::optional<std::size_t> checked_cut(std::span<const TokenTiming> tokens, std::uint64_t proposed) {
        const std::size_t n = tokens.size();
        // Tested at full 64-bit width before the cast, so a huge number from the model cannot
        // shrink into a valid index.
        if (proposed >= n) return std::nullopt;
        const auto p = static_cast<std::size_t>(proposed);
        // A nearby structural anchor is preferred, as the model may point a token or so beside the
        // real break. Only when none lies within the token and time limits is the proposed place
        // itself normalised.
        auto i = tokens_ns::snap_split_index_to_structural_anchor(tokens, p, tokens_ns::kSnapRadiusTokens,
                                                                   tokens_ns::kSnapMaxShiftS);
        if (!i) i = tokens_ns::normalize_split_index(tokens, p);
        // Judged on the moved index, not the proposed one, because snapping can bring a cut nearer
        // to an end. With 20 tokens, cuts 3 to 17 pass; 2 and 18 do not.
        if (!i || *i < kMinSideTokens || n - *i < kMinSideTokens) return std::nullopt;
        if (tokens_ns::lexical_word_count(tokens.first(*i)) < kMinSideWords ||
            tokens_ns::lexical_word_count(tokens.subspan(*i)) < kMinSideWords)
            return std::nullopt;
        return i;
    }

    void write_pending_metadata(std::int64_t child, double confidence, std::int64_t parent, std::size_t at) {
        // The parent id and the token index refer to the row as it was before the split, which the
        // child row alone no longer shows.
        const nlohmann::json evidence = {{"confidence", confidence},
                                         {"parent_segment_id", parent},
                                         {"source", kTokenSource},
                                         {"token_index", at}};
        // A failure here is logged but does not undo the split or count as a failure in the
        // summary.
        log_if_failed(
            db::set_segment_span_metadata_by_id(
                db, child,
                {.span_status = "pending_identity",
                 .span_boundary_source = "TurnCue",
                 .span_confidence = static_cast<float>(confidence),
                 .span_evidence_json = dump_json(evidence),
                 .speaker_identity_status = std::string(diarization::speaker_span_metadata::kIdentityPending)}),
            "[span-boundary-llm] Writing child span metadata");
    }

    // Children are built and checked in memory first, so the early returns leave the stored row as
    // it was. Once the split has been applied nothing takes it back, and later trouble only
    // changes how the children are marked. True comes back only when the children's tokens were
    // written as well.
    bool split(const BoundaryCandidate& c, std::size_t at, double confidence) {
        const db::TranscriptSegment& row = c.segment;
        // One split point gives two pieces: it describes the right one, which starts at token `at`
        // with no known speaker.
        const transcription::SplitPoint point{.speaker = std::string(kPendingSpeaker), .token_index = at,
                                              .speaker_index = -1};
        // Built from c.tokens, not from a fresh read, because `at` counts in that list.
        auto children = transcription::split_segment(transcription::segment_from_row(row, c.tokens), {&point, 1});
        if (!children) {
            ++summary.failures;
            log("[span-boundary-llm] split failed seq={} id={}: {}", row.sequence_number, row.id,
                children.error().message());
            return false;
        }
        // Comes before both the stability check and the conversion to pieces, so what is judged is
        // also what gets stored.
        tokens_ns::normalize_span_children(*children);
        if (std::any_of(children->begin(), children->end(), tokens_ns::is_unstable_span_child)) {
            ++summary.failures;
            log("[span-boundary-llm] rejected unstable child seq={} id={} idx={}", row.sequence_number, row.id, at);
            return false;
        }
        // Kept in the order of the children, because the ids that come back are paired with them
        // by position below.
        std::vector<db::SegmentPiece> pieces;
        for (const Segment& child : *children) pieces.push_back(transcription::to_segment_piece(child));
        auto applied = diarization::oracle::route_apply_segment_split_by_id(db, session_id, row.id, pieces,
                                                                             diarization::WriteSource::segment_split);
        if (!applied) {
            ++summary.failures;
            log("[span-boundary-llm] DB split failed seq={} id={}", row.sequence_number, row.id);
            return false;
        }
        const std::vector<std::int64_t>& ids = applied->piece_ids;
        // Keeps the loop inside both lists should the number of ids differ from the number of
        // children.
        const std::size_t paired = std::min(ids.size(), children->size());
        for (std::size_t j = 0; j < paired; ++j) {
            const auto stored = transcription::to_decoded_tokens((*children)[j].tokens);
            if (auto written = db::replace_segment_tokens(db, session_id, ids[j], stored, kTokenSource); !written) {
                log("[span-boundary-llm] token ownership write failed child_id={}: {}", ids[j],
                    written.error().message());
                // The split stays; its children still must not read as settled speakers.
                for (std::int64_t id : ids) {
                    // Applies to every piece, the left one too, which on the normal path would
                    // keep its final label. The case then counts as a failure and not as a split,
                    // and the pass goes on with its other rows.
                    log_if_failed(db::clear_segment_label_final_by_id(db, id),
                                  "[span-boundary-llm] Clearing final label");
                    write_pending_metadata(id, confidence, row.id, at);
                }
                ++summary.failures;
                return false;
            }
        }
        const diarization::SplitBoundary boundary{.token_index = at,
                                                  .source = diarization::BoundarySource::TurnCue};
        // Must come before write_pending_metadata below, which writes to the same rows and is
        // meant to have the last word on their identity status.
        diarization::speaker_span_metadata::persist_split_child_metadata(
            db, ids, *children, std::nullopt, {&boundary, 1}, kTokenSource,
            diarization::speaker_span_metadata::kIdentityRefining);
        // A parent that was pending or had a blank name has no settled speaker to hand on, so its
        // left child loses the final label as well.
        const bool pending_parent = row.speaker == kPendingSpeaker || trim_unicode(row.speaker).empty();
        for (std::size_t j = 0; j < ids.size(); ++j) {
            // Only the first piece can inherit the parent's final label; the pieces after the cut
            // belong to someone not yet identified.
            if (j == 0 && !pending_parent)
                log_if_failed(db::set_segment_label_final_by_id(db, ids[j], row.speaker),
                              "[span-boundary-llm] Keeping final label");
            else
                log_if_failed(db::clear_segment_label_final_by_id(db, ids[j]),
                              "[span-boundary-llm] Clearing final label");
        }
        for (std::int64_t id : ids) write_pending_metadata(id, confidence, row.id, at);
        log("[span-boundary-llm] split seq={} id={} at token={} conf={:.2f}", row.sequence_number, row.id, at,
            confidence);
        ++summary.split;
        return true;
    }

    // Sorts one decision into keep, unsure, failure or an attempted split. Only a split that went
    // through returns true.
    bool apply(const BoundaryCandidate& c, const BoundaryDecision& d) {
        const db::TranscriptSegment& row = c.segment;
        const std::string verdict = to_upper_full(trim_unicode(d.verdict));
        // Brought into 0 to 1 because the reader hands the number over as written: 1.2 becomes 1.
        // The same value is later stored as the children's span confidence.
        const double confidence = std::clamp(d.confidence.value_or(kDefaultConfidence), 0.0, 1.0);
        if (verdict == "KEEP") {
            ++summary.keep;
            return false;
        }
        // An unknown verdict word lands here too. A SPLIT at 0.77 is unsure, while one at 0.78
        // goes on.
        if (verdict != "SPLIT" || confidence < kMinSplitConfidence) {
            ++summary.unsure;
            return false;
        }
        // A confident SPLIT that names no token cannot be carried out, so it is a failure and not
        // an unsure answer.
        if (!d.token_index) {
            ++summary.failures;
            return false;
        }
        const auto at = checked_cut(c.tokens, *d.token_index);
        if (!at) {
            ++summary.failures;
            log("[span-boundary-llm] rejected invalid split seq={} id={} idx={} tokens={} reason={}",
                row.sequence_number, row.id, *d.token_index, c.tokens.size(), d.reason.value_or(""));
            return false;
        }
        return split(c, *at, confidence);
    }

    // Each call raises exactly one of split, keep, unsure and failures, by one. A new return path
    // must keep to that, or the totals no longer tell how many rows were asked about.
    bool review(const BoundaryCandidate& c) {
        const auto reply = post_review_request(server_url, kBoundarySystemPrompt, boundary_user_text(c), kAnswerTokens);
        if (!reply.body) {
            ++summary.failures;
            log("[span-boundary-llm] transport skipped {} cases: {}", 1, reply.body.error().message());
            return false;
        }
        // Added before the answer is parsed, so an unreadable answer still counts its time; a
        // failed request adds none.
        summary.latency_ms += reply.elapsed_ms;
        auto decisions = read_boundary_decisions(*reply.body);
        if (!decisions) {
            ++summary.failures;
            log("[span-boundary-llm] parse skipped {} cases: {} resp={}", 1, decisions.error().message(),
                quoted_text(speaker_label_neighbor_repair::parse::answer_snippet(*reply.body)));
            return false;
        }
        // Points into `decisions`, which therefore has to live until apply() returns.
        const BoundaryDecision* chosen = nullptr;
        for (const BoundaryDecision& d : *decisions)
            if (d.id == "C1") chosen = &d;   // the last answer for the case counts
        if (!chosen) {
            ++summary.failures;
            log("[span-boundary-llm] missing decision seq={} id={} case={}", c.segment.sequence_number, c.segment.id,
                "C1");
            return false;
        }
        return apply(c, *chosen);
    }
};

}  // namespace

std::size_t count_structural_anchors(std::span<const TokenTiming> tokens) {
    std::size_t anchors = 0;
    // Starts at 1 because a cut before token 0 would leave the left side empty.
    for (std::size_t k = 1; k < tokens.size(); ++k)
        if (tokens_ns::is_structural_anchor(tokens, k)) ++anchors;
    return anchors;
}

std::optional<BoundaryCandidate> assess_candidate(const db::TranscriptSegment& row, std::vector<TokenTiming> tokens) {
    const std::size_t n = tokens.size();
    // The cheapest test comes first; both limits are inclusive.
    if (n < kMinRowTokens || n > kMaxRowTokens) return std::nullopt;
    const std::size_t anchors = count_structural_anchors(tokens);
    // The span's own confidence wins over the row's general one when both exist.
    const double confidence = std::clamp(row.span_confidence.value_or(row.confidence), 0.0, 1.0);
    const double duration = row.end_time_seconds - row.start_time_seconds;
    const bool long_row = duration >= kLongRowSeconds && n >= kLongRowTokens;
    // A short row goes on only with at least one anchor; the last test of this function relies on
    // that.
    if (duration < kMinRowSeconds || (!long_row && anchors == 0)) return std::nullopt;

    // Any status other than exactly "clean" counts, an empty one included.
    const bool unclean = row.span_status != "clean";
    const bool low_confidence = confidence < kLowRowConfidence;
    // `tokens` is moved away here, so its size and anchors had to be taken above.
    BoundaryCandidate c{.segment = row, .tokens = std::move(tokens), .anchors = anchors};
    // Adds name and weight together, so risk and score cannot drift apart. A long row that is not
    // clean, has confidence 0.6 and three anchors scores 3 + 2 + 1.5 + 2.4 = 8.9.
    const auto reason = [&](bool holds, std::string_view name, double weight) {
        if (!holds) return;
        if (!c.risk.empty()) c.risk += '+';
        c.risk += name;
        c.score += weight;
    };
    reason(long_row, "long_row", 3.0);
    reason(unclean, "uncertain_status", 2.0);
    reason(low_confidence, "low_confidence", 1.5);
    reason(anchors > 0, "structural_anchors", 0.8 * static_cast<double>(std::min(anchors, kAnchorWeightCap)));
    // Raises the rank only. The test below leaves it out, so an overlap source alone does not make
    // a row a candidate.
    reason(row.span_boundary_source && row.span_boundary_source->find("Overlap") != std::string::npos,
           "overlap_source", 1.0);
    // What stops here is a short, clean, confident row with a single anchor.
    if (!long_row && !unclean && anchors < 2 && !low_confidence) return std::nullopt;
    return c;
}

Result<std::vector<BoundaryCandidate>> select_candidates(db::Database& db, std::string_view session_id) {
    auto rows = diarization::speaker_span_atomizer::session_system_rows(db, session_id);
    if (!rows) return std::unexpected(rows.error());
    std::vector<BoundaryCandidate> out;
    // Token timings are recovered for every system row, even one that turns out too short, since
    // assess_candidate needs them for its first test.
    for (const db::TranscriptSegment& row : *rows)
        if (auto c = assess_candidate(row, diarization::speaker_span_row_tokens::recover_row_token_timings(
                                               db, session_id, row, "span-boundary-llm", kFeaturePaddingS)))
            out.push_back(std::move(*c));
    // Has to come before the cut to eight, or the rows dropped would be the latest instead of the
    // least risky. Rows equal in score and start time keep the order they were read in.
    std::stable_sort(out.begin(), out.end(), [](const BoundaryCandidate& a, const BoundaryCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.segment.start_time_seconds < b.segment.start_time_seconds;
    });
    if (out.size() > kCandidatesPerPass) out.resize(kCandidatesPerPass);
    return out;
}

SpanBoundaryReviewSummary review_final_span_boundaries_with_llm(db::Database& db, std::string_view session_id,
                                                                std::string_view server_url) {
    SpanBoundaryReviewSummary summary;
    // Read once, before the first pass, so a chat request arriving at any later moment shows as a
    // difference.
    const std::uint64_t epoch = boundary_epoch();
    BoundaryReview review{.db = db, .session_id = session_id, .server_url = server_url, .summary = summary};
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (boundary_epoch() != epoch) {
            log("[span-boundary-llm] skipped remaining passes after chat priority request");
            break;
        }
        // Read anew in each pass, because a split has replaced a row and its pieces may qualify
        // themselves.
        auto candidates = select_candidates(db, session_id);
        if (!candidates) {
            log("[span-boundary-llm] segment fetch failed: {}", candidates.error().message());
            break;
        }
        if (candidates->empty()) break;
        // Counts selected rows, not asked ones. If the third of eight rows is split, this adds
        // eight while the outcome counters rise by three.
        summary.candidates += candidates->size();
        bool split = false;
        bool preempted = false;
        for (const BoundaryCandidate& c : *candidates) {
            // Looked at between requests only: a request already running is waited for, and a
            // split it leads to is still applied.
            if (boundary_epoch() != epoch) {
                preempted = true;
                break;
            }
            // The assignment is intended. The rest of the list was chosen before the split, so it
            // is dropped and chosen again in the next pass.
            if ((split = review.review(c))) break;
        }
        // Without a split the rows are unchanged, and another pass would put the same questions to
        // the model.
        if (preempted || !split) break;
    }
    if (summary.candidates != 0)
        log("[span-boundary-llm] done candidates={} split={} keep={} unsure={} failures={} latency_ms={}",
            summary.candidates, summary.split, summary.keep, summary.unsure, summary.failures, summary.latency_ms);
    return summary;
}

}  // namespace qv::speaker::speaker_span_boundary_llm
