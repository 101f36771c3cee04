// The micro-turn label review of the final re-pass: short replies and acknowledgements ("yeah",
// "right, exactly") that carry the wrong working label. Two shapes of row become cases:
//
//   Singleton        A  [B]  C      a short row with a label of its own between two others
//   EnclosedOutside  X   Y  [Y]  Y  a short row inside Y's run, right after X's substantial row
//
// The enclosed cases are numbered first ("M1", "M2", ...), then the singletons. After a health
// probe of the model server, the cases go 24 to a request; a row takes a neighbour's label only
// when the model names that neighbour (SAME_PREV / SAME_NEXT for a singleton, SAME_OUTSIDE for
// an enclosed case) with confidence 0.84 or more. Answers are decision lines only
// ("M2: same_prev (91%) - continues her sentence"); a JSON answer is read as one line.
//
// The leading-edge review (speaker_label_semantic_edge_repair.h) runs on the same machinery,
// compact_review::run: the probe, the batches, the answer reader and the decision rules.
//
// Changes only the labels it is handed; never fails (problems are counted and logged). Runs on
// the re-pass's worker thread and blocks it for the probe (at most 5 s) and each request (at
// most 120 s), through the priority lanes as background work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "diarization/segment_row.h"
#include "speaker/speaker_label_neighbor_repair_parse.h"

namespace qv::speaker {
namespace compact_review {

using Label = std::optional<std::string>;

// Words: pieces between Unicode white space holding a letter or digit ("ok ..." 1, "—" 0).
std::size_t word_count(std::string_view text);

// Row `index` lasts 0 to max_duration_secs, has 1 to max_words words, and it and both its
// neighbours have text. For 1 <= index <= n-2.
bool compact_target(std::span<const diarization::SegmentRow> rows, std::span<const std::string> texts,
                    std::size_t index, std::size_t max_words, double max_duration_secs);

// "{name} label={label or NULL} t={start:.2}-{end:.2}: {quoted trimmed text}"
std::string row_line(std::string_view name, std::size_t index, std::span<const diarization::SegmentRow> rows,
                     std::span<const Label> labels, std::span<const std::string> texts);

// What a decision does to its case: count it as keep or unsure, or give the target the label of
// another row.
struct Keep {};
struct Unsure {};
using Outcome = std::variant<Keep, Unsure, std::size_t>;

// One pass on the shared machinery: its texts and how it reads and settles a case.
struct Pass {
    fmt::format_string<std::string, std::size_t> unavailable;   // health URL, cases
    fmt::format_string<std::size_t> verifying;                  // cases
    fmt::format_string<std::size_t, std::string> transport;     // batch cases, error
    fmt::format_string<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>
        done;                                                   // the six counters
    std::string_view system_prompt;
    std::uint32_t tokens_per_case = 32;   // the answer budget is this per case plus 48
    char case_letter = 'M';
    std::optional<std::string> (*case_id)(std::string_view token) = nullptr;   // "<letter>" and digits
    std::optional<std::string_view> (*verdict)(std::string_view token) = nullptr;
};

// The case-specific halves of a run; cases are numbered from 0 here, "<letter><n+1>" to the model.
struct Hooks {
    std::size_t cases = 0;
    // The user text of cases [first, first + count), from the labels as they are now.
    std::function<std::string(std::size_t first, std::size_t count)> user_text;
    std::function<std::size_t(std::size_t c)> target;
    // A confident decision's canonical verdict.
    std::function<Outcome(std::size_t c, std::string_view verdict)> settle;
    // Logs the relabel about to happen (the target still has its old label).
    std::function<void(std::size_t c, const std::string& to, double confidence, std::string_view verdict,
                       std::string_view reason)>
        relabel_line;
};

// Probe, batches, reading and settling, with the end line; returns the summary.
LabelReviewSummary run(const Pass& pass, const Hooks& hooks, std::span<Label> labels, std::string_view server_url);

// The decision lines of an answer body, ids "<letter>" and digits; none for a body that is not
// a chat completion.
std::vector<speaker_label_neighbor_repair::parse::Decision> read_answer(const Pass& pass, std::string_view body);

}  // namespace compact_review

namespace speaker_label_micro_turn_repair {

using compact_review::compact_target;
using compact_review::Label;
using compact_review::row_line;
using compact_review::word_count;

enum class MicroTurnKind { Singleton, EnclosedOutside };
std::string_view kind_name(MicroTurnKind kind);   // "Singleton", "EnclosedOutside"

struct MicroTurnCandidate {
    std::string id;   // "M1", ...
    MicroTurnKind kind = MicroTurnKind::Singleton;
    std::size_t target = 0;
    std::optional<std::size_t> outside;   // EnclosedOutside only
    bool operator==(const MicroTurnCandidate&) const = default;
};

// The verdict words of the answer format plus "SAME_OUTSIDE" (also "OUTSIDE").
std::optional<std::string_view> normalize_verdict(std::string_view token);

std::vector<MicroTurnCandidate> collect_candidates(std::span<const diarization::SegmentRow> rows,
                                                   std::span<const Label> labels, std::span<const std::string> texts);

LabelReviewSummary repair_local_micro_turn_labels_with_llm(std::span<const diarization::SegmentRow> rows,
                                                           std::span<Label> labels, std::span<const std::string> texts,
                                                           std::string_view server_url);

}  // namespace speaker_label_micro_turn_repair
}  // namespace qv::speaker
