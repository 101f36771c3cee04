// The live identity ledger of the final re-pass: some rows were settled while the meeting ran
// (clean single-speaker spans with an assigned or final identity and a live speaker index). The
// ledger finds runs of such rows sharing one live index (live cohorts), makes each cohort carry
// one label, and stops a cohort from being swallowed by the label of the different live speaker
// just before it. A relabel that pulls a cohort away from that neighbour's label must first pass
// the acoustic guard: over the views "joined", "1s" and "2s", the cohort's mean voice has to lie
// closer to the target label's profile than to the previous label's (by more than 0.025 in
// cosine), in at least two views or in every view that could be compared.
//
// The settled rows of the cohorts it accepts (or that have no earlier speaker to be swallowed by)
// form the final-identity set, which the label write marks in the database. Changes only the
// labels it is handed; runs on the re-pass's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/segment_row.h"
#include "repass/row_views.h"

namespace qv::repass {

struct LedgerAuthority {
    bool authoritative = false;
    std::int32_t live_index = 0;   // the row's speaker index; meaningful only when authoritative
};

// Settled: speaker index >= 1, span status exactly "clean" (any ASCII case, not trimmed) and an
// identity status of "final", "assigned", "assign_only" or "identity_assigned" (trimmed, any
// ASCII case).
LedgerAuthority live_identity_ledger_authority_index(const diarization::SegmentRow& row);

// The label most rows in [start, end) carry (present, and unlike `exclude` once both are
// trimmed); ties go to the longer speech, then to the lower "Speaker N" number, and two labels
// of no such number tied completely to the one that sorts last.
std::optional<std::string> majority_label_in_range(std::span<const diarization::SegmentRow> rows,
                                                   std::span<const std::optional<std::string>> labels,
                                                   std::size_t start, std::size_t end,
                                                   std::optional<std::string_view> exclude);

// The unit-length mean of the view vectors of the rows outside [start, end) labelled `label`
// (trimmed on both sides); the first vector fixes the length, others are skipped. None without
// a vector.
std::optional<std::vector<float>> label_mean_embedding_excluding_range(
    std::span<const std::optional<std::string>> labels, std::span<const std::optional<std::vector<float>>> view,
    std::string_view label, std::size_t start, std::size_t end);

enum class GuardVote { None, Target, Previous };
// A view votes for the side whose similarity is higher by more than 0.025.
GuardVote ledger_view_vote(float target_similarity, float previous_similarity);

struct LedgerCounters {
    std::size_t reviewed = 0;
    std::size_t stable_cohorts = 0;
    std::size_t changed = 0;
    std::size_t anti_collapse = 0;
    std::size_t bridge_changed = 0;
    std::size_t new_labels = 0;   // nothing makes a new label; kept for the summary line
    std::size_t acoustic_allowed = 0;
    std::size_t acoustic_blocked = 0;
    std::size_t acoustic_missing = 0;
    bool operator==(const LedgerCounters&) const = default;
};

struct LedgerResult {
    LedgerCounters counters;
    std::set<std::size_t> final_identity_rows;   // row indices
};

// Lists of different lengths: one log line, nothing changed.
LedgerResult run_live_identity_ledger(std::span<const diarization::SegmentRow> rows,
                                      std::span<std::optional<std::string>> labels, const ViewSpans& views);

}  // namespace qv::repass
