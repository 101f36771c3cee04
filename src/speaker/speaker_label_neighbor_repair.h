// Label islands in the final re-pass's working labels: one or two rows whose label differs from
// the equal labels on both sides of them, inside another speaker's talk. Two passes mend them:
//
//   repair_acoustic_singleton_islands       no model: an island whose voice matches both
//                                           neighbours' takes their label
//   repair_neighbor_label_noise_with_llm    four rules of text shape and timing, then the local
//                                           model for the islands left, 24 cases a request
//
// Every relabel of the second pass must pass acoustic_relabel_guard: the island's own voice has
// to fit the proposed speaker's profile (the mean embedding of that speaker's other rows) and
// not clearly worse than its current speaker's.
//
// The passes take the re-pass's lists (diarization/segment_row.h), change only the labels, and
// never fail: problems are counted and logged. They run on the re-pass's worker thread; the
// model pass blocks it for each request (at most 120 s) and asks through the priority lanes as
// background work, so a busy user or live lane refuses the request at once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/segment_row.h"
#include "speaker/speaker_label_neighbor_repair_parse.h"

namespace qv::speaker::speaker_label_neighbor_repair {

using diarization::SegmentRow;
using Label = std::optional<std::string>;
using Embedding = std::optional<std::vector<float>>;

// One label island, rows start_row..end_row (one or two rows).
struct Candidate {
    std::string case_id;   // "C1", "C2", ... in row order
    std::size_t start_row = 0;
    std::size_t end_row = 0;
    bool operator==(const Candidate&) const = default;
};

struct AcousticGuardDecision {
    bool allowed = false;
    // "already_target", "missing_target_embedding", "missing_target_profile",
    // "current_profile_fits_better", "target_profile_supported" or "weak_target_profile_fit".
    std::string_view reason;
    std::optional<float> target_fit;    // cosine of the island to the proposed label's profile
    std::optional<float> current_fit;   // ... to its current label's profile
};

// A row cut out of a split row: it has a parent, or a split index above 0.
bool is_split_child(const SegmentRow& row);

// The islands: runs of one or two rows of one label, not first and not reaching the last row,
// between two rows of one other label, none of the four rows a split child, at most 8 s long,
// with gaps of at most 1.5 s on both sides.
std::vector<Candidate> collect_candidates(std::span<const SegmentRow> rows, std::span<const Label> labels);

// The mean of the vectors of the first usable length (the first present, non-empty one); none
// without such a vector. Not normalised.
std::optional<std::vector<float>> mean_embedding(std::span<const Embedding> embeddings);
// A speaker's profile: the mean embedding of the rows carrying `label` outside
// exclude_start..exclude_end.
std::optional<std::vector<float>> mean_label_embedding(std::span<const Label> labels,
                                                       std::span<const Embedding> embeddings,
                                                       std::string_view label, std::size_t exclude_start,
                                                       std::size_t exclude_end);
// Words (runs between Unicode white space) over all the texts.
std::size_t island_token_count(std::span<const std::string> texts);

AcousticGuardDecision acoustic_relabel_guard(std::span<const Label> labels, std::span<const Embedding> embeddings,
                                             std::size_t start_row, std::size_t end_row, std::string_view proposed);

// The island takes its previous neighbour's label when it has at least 4 words, the row before
// does not end in "?", and both neighbours' embeddings match the island's (each cosine >= 0.72,
// their mean >= 0.75). Returns the number of rows relabelled.
std::size_t repair_acoustic_singleton_islands(std::span<const SegmentRow> rows, std::span<Label> labels,
                                              std::span<const std::string> texts,
                                              std::span<const Embedding> embeddings);

// The first character after leading white space is one of ) , . : ; ] } or an apostrophe, or a
// lower-case ASCII letter.
bool starts_with_continuation_shape(std::string_view text);
// `next` continues the sentence `previous` left open: `previous` does not end in ".", "!" or "?"
// (closing quotes and brackets looked past) and `next` starts like a continuation.
bool continues_sentence(std::string_view previous, std::string_view next);

// The four structural rules, then the model review of the islands left, at the model server
// `server_url` (its chat-completions endpoint; the engine's address, since the port may not be
// the default).
LabelReviewSummary repair_neighbor_label_noise_with_llm(std::span<const SegmentRow> rows, std::span<Label> labels,
                                                        std::span<const std::string> texts,
                                                        std::span<const Embedding> embeddings,
                                                        std::string_view server_url);

}  // namespace qv::speaker::speaker_label_neighbor_repair
