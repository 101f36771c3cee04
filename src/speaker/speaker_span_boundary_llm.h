// The final span boundary review: after the final re-pass has written its final labels, the
// system rows most likely to still hold two speakers (a question and its answer, an instruction
// and the reply) go one at a time, token by token, to the local model, which answers whether the
// row holds one clear handoff and at which token the new speaker starts:
//
//   C1 SPLIT 17 0.86 reply starts        or        C1 KEEP 0.74 same speaker
//
// A SPLIT at confidence 0.78 or more whose cut survives the checks (snapped to a structural
// anchor, at least 3 tokens and 2 words on each side, no unstable child) splits the row through
// the label arbiter: the left child keeps the speaker, the right one starts pending ("(pending)",
// index -1); both are marked pending identity with the review's evidence. A pass asks about at
// most 8 rows and ends at its first split; at most 3 passes run, each reading the rows afresh, so
// a session gets at most 3 splits and 24 requests.
//
// Answers are read by read_boundary_decisions: JSON decisions when the answer text holds a
// bracketed region (review_decision_json.h, with "token_index"), else decision lines.
//
// Thread rule: the review runs on the caller's thread with the caller's Database and blocks for
// each request (at most 120 s) and write. It stops as soon as the interactive-priority epoch
// moves (the user's chat wants the model). The readers are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/records.h"
#include "speaker/review_decision_json.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::speaker::speaker_span_boundary_llm {

// id ("C1", matched exactly), verdict (judged by the review), token_index, confidence (as
// written, not clamped), reason (logs only).
using BoundaryDecision = review_decision_json::StrictDecision;

// "KEEP" (also "SAME") or "SPLIT", after trimming and upper-casing; none for anything else.
std::optional<std::string_view> normalize_verdict(std::string_view token);

// The decisions of a chat-completions response body, or "outer JSON: ...", "decision JSON: ...",
// "decision array: ...", "decision envelope: ..." or "no JSON value or decision lines".
//
// Decision lines: every character other than ASCII letters, digits, "." and "_" becomes a
// space; a line of fewer than two tokens yields nothing. The case id is the first token that is
// "C" and digits (trailing dots dropped), "case" followed by a number, or a first token that is a
// number from 1 to 99; "C1" without one. The verdict is the first verdict word anywhere on the
// line; after it, the first unsigned integer is the token index and the first other token that
// reads as a number the confidence (taken as written). Lines have no reason.
Result<std::vector<BoundaryDecision>> read_boundary_decisions(std::string_view body);

// One risky row of a pass.
struct BoundaryCandidate {
    db::TranscriptSegment segment;
    std::vector<transcription::TokenTiming> tokens;   // 6 to 72
    std::string risk;        // reasons joined with "+"
    std::size_t anchors = 0;
    double score = 0.0;      // sum of the reasons' weights
};

struct SpanBoundaryReviewSummary {
    std::uint64_t candidates = 0;   // rows selected, over all passes
    std::uint64_t split = 0;
    std::uint64_t keep = 0;
    std::uint64_t unsure = 0;
    std::uint64_t failures = 0;
    std::uint64_t latency_ms = 0;   // summed time of the answered requests
    bool operator==(const SpanBoundaryReviewSummary&) const = default;
};

// Positions k in 1..n-1 whose normalised cut is a structural anchor (the non-blank token before
// it ends a sentence or a pause of 0.2 s follows it); positions that normalise alike all count.
std::size_t count_structural_anchors(std::span<const transcription::TokenTiming> tokens);

// Judges one row with its tokens; none when it is no candidate. Rows of under 2 s, of no anchor
// unless long (8 s and 14 tokens), and clean, confident rows with fewer than two anchors are none.
std::optional<BoundaryCandidate> assess_candidate(const db::TranscriptSegment& row,
                                                  std::vector<transcription::TokenTiming> tokens);

// The session's system rows (speaker index not 0) judged in time order, the 8 highest scores
// kept (equal scores earliest first); an error when the rows cannot be read.
Result<std::vector<BoundaryCandidate>> select_candidates(db::Database& db, std::string_view session_id);

// The whole review against the model server at `server_url` (the engine's address: the port may
// not be the default); never fails (problems are counted and logged).
SpanBoundaryReviewSummary review_final_span_boundaries_with_llm(db::Database& db, std::string_view session_id,
                                                                std::string_view server_url);

}  // namespace qv::speaker::speaker_span_boundary_llm
