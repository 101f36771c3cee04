/*
 * Finds rows that open a new label's run and may still belong to the previous speaker, then has
 * the shared compact review ask the model about them. Collection fixes the list of cases first;
 * the hooks then translate between a case's position in that list and its row, for the prompt, the
 * outcome and the log. The three spans run in parallel, one entry per row, and this is checked
 * before collection because everything after it indexes them without checks.
 */
#include "speaker/speaker_label_semantic_edge_repair.h"

#include "core/log.h"
#include "core/unicode.h"

namespace qv::speaker::speaker_label_semantic_edge_repair {
namespace {

using diarization::SegmentRow;
namespace parse = speaker_label_neighbor_repair::parse;

// A hand-over follows the previous speaker at once and is brief; a later or longer first row is more
// likely the new speaker's own start, and every case costs model time.
constexpr double kEdgeMaxGapSeconds = 0.5;
// Both limits are inclusive.
constexpr double kEdgeMaxSeconds = 5.0;
// Fewer words rarely hand anything over.
constexpr std::size_t kEdgeMinWords = 4;

// The prompt's example line names "E1": lines without an id are numbered by position, so an
// example in another letter would teach the model ids the reader cannot match.
constexpr std::string_view kEdgeSystemPrompt =
    "You repair local speaker-label edges in meeting transcripts.\n\n"
    "Each case shows a BEFORE row, one TARGET row, and the AFTER row. Decide if the\n"
    "TARGET row was spoken by the same acoustic person as BEFORE.\n\n"
    "Use meeting turn-taking semantics, not names or outside knowledge.\n"
    "Speaker means the acoustic person speaking the words.\n"
    "The sentence that announces a handoff, wraps up a setup, or says someone will\n"
    "speak next is usually still spoken by the current facilitator; the new speaker\n"
    "usually starts after that utterance, often with a self-introduction, new content,\n"
    "or an answer.\n\n"
    "Return SAME_PREV only when TARGET clearly continues the BEFORE speaker's turn.\n"
    "Return KEEP when TARGET is a reply, interjection, answer, self-introduction, or\n"
    "the start of the next speaker's own content.\n"
    "Return UNSURE when ambiguous.\n\n"
    "Answer one compact line per case and nothing else:\n"
    "E1 SAME_PREV 0.91 short_reason";

constexpr std::string_view kEdgeInstruction =
    "Answer exactly one line per case: E1 SAME_PREV 0.91 reason. Valid verdicts: SAME_PREV, KEEP, UNSURE. No prose.";

// Fixes the letter to E, giving the one-parameter function the pass needs. An answer line naming
// "C1" therefore carries no case id here.
std::optional<std::string> edge_case_id(std::string_view token) { return parse::normalize_case_id(token, 'E'); }

}  // namespace

// The spans must have equal lengths; the caller checks this. Rows come out in ascending order.
std::vector<EdgeCandidate> collect_candidates(std::span<const SegmentRow> rows, std::span<const Label> labels,
                                              std::span<const std::string> texts) {
    std::vector<EdgeCandidate> out;
    // Starts at 1 and stops one short, so both neighbours exist. Writing t + 1 < size instead of t
    // < size - 1 keeps an empty input from wrapping the unsigned size.
    for (std::size_t t = 1; t + 1 < rows.size(); ++t) {
        if (!labels[t - 1] || !labels[t] || !labels[t + 1]) continue;
        // Leaves only the A B B shape: with labels A A B B C only the row at index 2 passes. Two
        // adjacent rows can never both be targets, so the row a target may copy from is never
        // itself a target.
        if (*labels[t] == *labels[t - 1] || *labels[t + 1] != *labels[t]) continue;
        const SegmentRow& row = rows[t];
        if (row.parent_segment_id || row.split_index.value_or(0) > 0) continue;
        // Overlapping rows have a negative gap and pass. After a row ending at 12.0, a start at
        // 12.4 passes and one at 12.6 does not.
        if (row.start - rows[t - 1].end > kEdgeMaxGapSeconds) continue;
        const double duration = row.end - row.start;
        // The negated form also drops a NaN duration, for which every comparison is false, along
        // with rows that end before they start.
        if (!(duration >= 0.0 && duration <= kEdgeMaxSeconds)) continue;
        if (compact_review::word_count(texts[t]) < kEdgeMinWords) continue;
        // All three texts are handed on for the prompt, and a blank neighbour would leave the
        // model nothing to compare the target with.
        if (trim_unicode(texts[t - 1]).empty() || trim_unicode(texts[t]).empty() || trim_unicode(texts[t + 1]).empty())
            continue;
        // Numbered after the filters, so ids have no gaps and run on across batches: position 0 is
        // E1, position 8 is E9.
        out.push_back({.id = fmt::format("E{}", out.size() + 1), .target = t});
    }
    return out;
}

LabelReviewSummary repair_leading_edge_label_noise_with_llm(std::span<const SegmentRow> rows, std::span<Label> labels,
                                                            std::span<const std::string> texts,
                                                            std::string_view server_url) {
    // No label is touched on this path. The single failure stands for the whole pass, not for a
    // case.
    if (labels.size() != rows.size() || texts.size() != rows.size()) {
        log("[span-label-edge-llm] skipped: length mismatch segments={} labels={} texts={}", rows.size(),
            labels.size(), texts.size());
        return LabelReviewSummary{.failures = 1};
    }
    const std::vector<EdgeCandidate> cases = collect_candidates(rows, labels, texts);
    static constexpr compact_review::Pass kEdgePass{
        .unavailable = "[span-label-edge-llm] server unavailable at {} — skipped {} edge cases",
        .verifying = "[span-label-edge-llm] verifying {} leading-edge label candidate(s)",
        .transport = "[span-label-edge-llm] transport skipped {} cases: {}",
        .done = "[span-label-edge-llm] done candidates={} changed={} keep={} unsure={} failures={} latency_ms={}",
        .system_prompt = kEdgeSystemPrompt,
        .tokens_per_case = 28,
        .case_letter = 'E',
        .case_id = &edge_case_id,
        .verdict = &normalize_verdict,
    };
    // The lambdas capture the local case list and the spans by reference, so the hooks must not be
    // used after this function returns.
    const compact_review::Hooks hooks{
        .cases = cases.size(),
        .user_text =
            [&](std::size_t first, std::size_t count) {
                std::string out(kEdgeInstruction);
                // first counts from the start of the whole list, and first + count must not exceed
                // its size, as subspan does not check.
                for (const EdgeCandidate& c : std::span(cases).subspan(first, count)) {
                    out += fmt::format("\n\nCase {}", c.id);
                    // Labels are read when the text is built, so the prompt shows them as they
                    // stand at that moment.
                    out += '\n' + compact_review::row_line("Before", c.target - 1, rows, labels, texts);
                    out += '\n' + compact_review::row_line("TARGET", c.target, rows, labels, texts);
                    out += '\n' + compact_review::row_line("After", c.target + 1, rows, labels, texts);
                }
                return out;
            },
        .target = [&](std::size_t c) { return cases[c].target; },
        .settle = [&](std::size_t c, std::string_view verdict) -> compact_review::Outcome {
            // SAME_NEXT: the target already carries the label of the row after it.
            if (verdict == "KEEP" || verdict == "SAME_NEXT") return compact_review::Keep{};
            // Names the row whose label the target takes, not the label itself. Targets start at
            // 1, so the subtraction cannot wrap.
            if (verdict == "SAME_PREV") return cases[c].target - 1;
            // Takes UNSURE and also any word not handled above, so an unexpected verdict does not
            // change a label.
            return compact_review::Unsure{};
        },
        .relabel_line =
            [&](std::size_t c, const std::string& to, double confidence, std::string_view, std::string_view reason) {
                // labels[t] is printed as the old label, which holds only while the new one has
                // not yet been stored.
                const std::size_t t = cases[c].target;
                log("[span-label-edge-llm] relabel target row={} seq={} {} -> {} conf={:.2f} reason={}", t,
                    rows[t].sequence_number, labels[t] ? std::string_view(*labels[t]) : std::string_view("NULL"), to,
                    confidence, reason);
            },
    };
    return compact_review::run(kEdgePass, hooks, labels, server_url);
}

}  // namespace qv::speaker::speaker_label_semantic_edge_repair
