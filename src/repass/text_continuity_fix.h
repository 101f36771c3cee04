// The text-continuity fix of the final re-pass: acoustic clustering often cuts one person's
// sentence in two or gives a short continuation the neighbour's label. Every pair of adjacent
// rows with different cluster labels, at most 2 s apart and both with text, goes to the local
// model in ONE request ("N. SAME_PERSON" / "N. DIFFERENT_SPEAKER" per pair). A different speaker
// keeps the boundary; for a same person the voices decide, pair by pair in row order on one
// union-find of the labels:
//
//   identity merge         the clusters' centroids agree (cosine >= 0.82) and no voice veto
//   local fragment repair  the one row of the smaller cluster moves, no union: the voice
//                          families and views agree strongly, or the text plainly breaks off
//                          mid-sentence (text_continuity_policy.h)
//   keep                   everything else ("acoustic_unavailable", "acoustic_veto",
//                          "weak_acoustic_identity")
//
// A merged cluster keeps its root's number; nothing is renumbered. The fix never writes to the
// database and returns the labels unchanged when the model server is down, the request fails or
// nothing qualifies. Runs on the re-pass's worker thread and blocks it for the health probe (5 s
// at most) and the request (300 s at most), asked through the priority lanes as background work.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/segment_row.h"
#include "diarization/tokens/identity_views.h"
#include "repass/row_views.h"
#include "repass/voice_family.h"

namespace qv::db {
class Database;
struct MultimodalTokenRow;
}  // namespace qv::db

namespace qv::repass {

using diarization::ClusterLabels;

// The token feature rows by midpoint, so a cluster row finds its tokens without scanning them
// all. Borrows the token rows for its lifetime.
class TokenMidpointIndex {
public:
    explicit TokenMidpointIndex(std::span<const db::MultimodalTokenRow> tokens);
    std::span<const db::MultimodalTokenRow> tokens() const { return tokens_; }
    // Indices of the tokens whose midpoint lies within [t0, t1], in the tokens' own order.
    void within(double t0, double t1, std::vector<std::size_t>& out) const;

private:
    std::span<const db::MultimodalTokenRow> tokens_;
    std::vector<std::pair<double, std::size_t>> by_midpoint_;   // finite midpoints, ascending
};

// The root of `label` in a union-find over label values, following at most parents.size()
// steps.
std::size_t cluster_root(std::span<const std::size_t> parents, std::size_t label);

// Family means over the rows whose label's root is `root`: each value of a row's statistics
// that is present, positive and finite counts; a family without one is absent.
VoiceFamilyStats cluster_voice_stats_from_segments(std::size_t root, std::span<const std::optional<std::size_t>> labels,
                                                   std::span<const std::size_t> parents,
                                                   std::span<const VoiceFamilyStats> row_stats);
// The same over the token feature rows whose midpoint lies within one of the cluster's rows
// (a token inside two rows counts twice), rows in order and each row's tokens in theirs.
VoiceFamilyStats cluster_voice_stats_from_token_rows(std::size_t root, std::span<const std::optional<std::size_t>> labels,
                                                     std::span<const std::size_t> parents,
                                                     std::span<const diarization::SegmentRow> rows,
                                                     const TokenMidpointIndex& tokens);

// Which pairs (numbered from 1 in the reply) the model called the same person: "2. same
// person" or "+2. SAME_PERSON" do; a line without "." or with a number outside 1..pairs is
// ignored; any other answer is a different speaker.
std::vector<bool> read_same_person_pairs(std::string_view content, std::size_t pairs);

struct TextContinuityResult {
    ClusterLabels labels;
    std::size_t k = 0;   // distinct labels among them
    std::size_t candidates = 0;
    std::size_t same_person = 0;
    std::size_t merges = 0;
    std::size_t repairs = 0;
    std::size_t kept = 0;
    std::size_t acoustic_veto = 0;
};

// `server_url` is the model server's base address ("http://127.0.0.1:<port>", the engine's).
// `row_stats` may be empty or shorter than the rows.
TextContinuityResult llm_text_continuity_fix(std::span<const diarization::SegmentRow> rows, const ClusterLabels& labels,
                                             std::span<const std::string> texts,
                                             std::span<const std::optional<std::vector<float>>> joined,
                                             const ViewSpans& views, std::span<const VoiceFamilyStats> row_stats,
                                             db::Database& db, const std::string& session_id,
                                             std::string_view server_url);

}  // namespace qv::repass
