/*
 * Checks neighbouring pieces of a split row that carry the same label, and gives the second one
 * another label when the model finds that a different person starts there. span_candidates picks
 * the pairs together with the replacement label, SpanReview::chunk sends them in groups,
 * span_read_answer reads the reply and SpanReview::apply writes the outcome. Rows, labels and
 * texts are parallel lists sharing one index, and the caller's label list is the only one changed.
 * The model decides only whether the speaker changes; the new label comes from a row that follows
 * soon after.
 */
#include "speaker/speaker_span_llm.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/quoted_text.h"
#include "core/unicode.h"
#include "speaker/label_review_request.h"
#include "speaker/review_decision_json.h"
#include "speaker/speaker_label_neighbor_repair_parse.h"

namespace qv::speaker::speaker_span_llm {
namespace {

using diarization::SegmentRow;
using Json = nlohmann::ordered_json;
namespace parse = speaker_label_neighbor_repair::parse;
using parse::Decision;

// A failed request loses all its cases, and each case adds its rows to the prompt and 32 answer tokens;
// twenty keeps one answer near 700 tokens.
constexpr std::size_t kCasesPerRequest = 20;
// A row further than this after Span B says nothing about who speaks at the split.
constexpr double kLookAheadSeconds = 6.0;
// Only the next four rows may offer the other label: a row further on says less about who
// follows the split.
constexpr std::size_t kLookAheadRows = 4;
// A different verdict relabels a split child, so only a fairly sure one counts; an answer
// without a confidence counts as 0.5, unsure.
constexpr double kMinDifferentConfidence = 0.7;
constexpr double kDefaultConfidence = 0.5;
// Calls to a tool of another name are passed over in the answer.
constexpr std::string_view kToolName = "decide_split_sibling_labels";

// The three verdict words must stay among those span_line_verdict knows, and the case id must keep
// a form span_line_case_id reads; a line with other words yields no usable verdict.
constexpr std::string_view kSpanSystemPrompt =
    "You are a speaker-span verifier for meeting transcripts.\n\n"
    "You will see cases where one original transcript row was split into Span A and Span B. Decide whether Span B "
    "begins a DIFFERENT person from Span A, or whether the same person continues.\n\n"
    "Use text and turn-taking semantics only. Do not guess names. Do not invent audio evidence.\n\n"
    "Answer one compact line per case, and nothing else:\n"
    "C1 DIFFERENT 0.92 short_reason\n\n"
    "DIFFERENT means Span B is likely another person replying, answering, interjecting, or taking the floor.\n"
    "SAME means Span B is likely the same person continuing a thought after a pause or punctuation.\n"
    "UNSURE means the text alone is genuinely ambiguous.";

// Asks for plain lines only, yet span_read_answer also takes a tool call or JSON, as a model may
// not keep to the format.
constexpr std::string_view kSpanInstruction =
    "Decide each split independently. Answer exactly one line per case in this format: C1 DIFFERENT 0.92 reason. "
    "No bullets, JSON, markdown, or prose.";

// One question to the model. The indices count in the full row list, not within a request, and
// Span B is the row directly after Span A. Case ids run on over all requests, so the second
// request starts at C21.
struct SplitLabelCandidate {
    std::string case_id;
    std::string alternative_label;
    std::size_t span_a_index = 0;
    std::size_t span_b_index = 0;
};

// Split-sibling pairs that share a label while a row of another label follows soon after.
std::vector<SplitLabelCandidate> span_candidates(std::span<const SegmentRow> rows,
                                                 std::span<const std::optional<std::string>> labels) {
    std::vector<SplitLabelCandidate> out;
    // Starts at 1 so that each row has a neighbour before it to be compared with.
    for (std::size_t b = 1; b < rows.size(); ++b) {
        const std::size_t a = b - 1;
        const auto parent = rows[b].parent_segment_id;
        // Only direct neighbours cut from the same parent count; pieces with another row between
        // them are not paired.
        if (!parent || rows[a].parent_segment_id != parent) continue;
        if (rows[a].split_index == rows[b].split_index) continue;
        // Pieces with different labels are already told apart, and a piece without a label has
        // nothing to compare.
        if (!labels[a] || !labels[b] || *labels[a] != *labels[b]) continue;
        const std::string& label = *labels[b];
        for (std::size_t j = b + 1; j < rows.size() && j <= b + kLookAheadRows; ++j) {
            // A further piece of the same parent cannot offer the other label, but it still uses
            // up one of the four places.
            if (rows[j].parent_segment_id == parent) continue;
            // Ends the search instead of skipping the row, which relies on rows being in time
            // order. With Span B ending at 30 s, a row starting at 36 s is still looked at and one
            // at 36.1 s is not.
            if (rows[j].start - rows[b].end > kLookAheadSeconds) break;
            const auto& other = labels[j];
            if (!other || *other == label) continue;
            const std::string_view shown = trim_unicode(*other);
            // A blank or pending label names nobody, so it cannot replace a real one; the search
            // goes on to the next row.
            if (shown.empty() || shown == "(pending)") continue;
            // The id is taken from the size before the push, so the first candidate is C1.
            out.push_back({.case_id = fmt::format("C{}", out.size() + 1),
                           .alternative_label = *other,
                           .span_a_index = a,
                           .span_b_index = b});
            // The nearest row with another usable label wins, and each pair gives at most one
            // case.
            break;
        }
    }
    return out;
}

// Writes one block per case with both spans and the rows around them. Labels do not appear, so the
// model judges by text and timing alone.
std::string span_user_text(std::span<const SegmentRow> rows, std::span<const std::string> texts,
                           std::span<const SplitLabelCandidate> chunk) {
    std::string out(kSpanInstruction);
    // A neighbour without text gets no line at all, whereas the spans below are written even when
    // blank, since the question names both.
    const auto context = [&](std::string_view tag, std::size_t row) {
        const std::string_view text = trim_unicode(texts[row]);
        if (!text.empty()) out += fmt::format("\n{}: {}", tag, quoted_text(text));
    };
    const auto span = [&](std::string_view name, std::size_t row) {
        out += fmt::format("\nSpan {} t={:.2f}-{:.2f}: {}", name, rows[row].start, rows[row].end,
                           quoted_text(trim_unicode(texts[row])));
    };
    for (const SplitLabelCandidate& c : chunk) {
        out += fmt::format("\n\nCase {}", c.case_id);
        // Keeps the index from going below 0 when Span A is the first row; the test for After does
        // the same at the end of the list.
        if (c.span_a_index > 0) context("Before", c.span_a_index - 1);
        span("A", c.span_a_index);
        out += "\n[SPLIT]";
        span("B", c.span_b_index);
        if (c.span_b_index + 1 < rows.size()) context("After", c.span_b_index + 1);
        out += "\nQuestion: Does Span B begin a different person from Span A?";
    }
    return out;
}

// Carries over four fields; a token index, which only the boundary review uses, is left behind.
Decision span_from_strict(review_decision_json::StrictDecision d) {
    return Decision{.case_id = std::move(d.id), .verdict = std::move(d.verdict), .confidence = d.confidence,
                    .reason = std::move(d.reason)};
}

// A read error passes through unchanged, so the caller sees the reader's own message.
Result<std::vector<Decision>> span_from_strict(Result<std::vector<review_decision_json::StrictDecision>> read) {
    if (!read) return std::unexpected(read.error());
    std::vector<Decision> out;
    out.reserve(read->size());
    for (auto& d : *read) out.push_back(span_from_strict(std::move(d)));
    return out;
}

// The first tool call named decide_split_sibling_labels; none when the answer has no such call.
std::optional<Result<std::vector<Decision>>> span_tool_decisions(const Json& body) {
    // There are three outcomes. None means there is no such tool call and the caller goes on to
    // the answer text; an error means the call is there but unreadable, which fails the chunk;
    // otherwise its decisions stand.
    if (!body.is_object()) return std::nullopt;
    auto choices = body.find("choices");
    // The test for an empty list must precede front(), which needs an element. Only the first
    // choice is read.
    if (choices == body.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
        return std::nullopt;
    auto message = choices->front().find("message");
    if (message == choices->front().end() || !message->is_object()) return std::nullopt;
    auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array()) return std::nullopt;
    // The first call with the right name settles the result, good or bad; later ones are not
    // looked at.
    for (const Json& call : *calls) {
        if (!call.is_object()) continue;
        auto function = call.find("function");
        if (function == call.end() || !function->is_object()) continue;
        auto name = function->find("name");
        if (name == function->end() || !name->is_string() || name->get_ref<const std::string&>() != kToolName)
            continue;
        auto arguments = function->find("arguments");
        if (arguments == function->end()) return fail("tool call missing arguments");
        // Arguments usually come as a string holding JSON, but some servers send the JSON value
        // itself. That form skips the parsing step below and goes straight to the envelope reader.
        if (!arguments->is_string()) {
            auto decisions = review_decision_json::read_strict_envelope(*arguments, false);
            if (!decisions) return failf("tool envelope: {}", decisions.error().message());
            return span_from_strict(std::move(decisions));
        }
        auto value = review_decision_json::parse_strict(arguments->get_ref<const std::string&>(), false);
        if (!value) return failf("tool arguments JSON: {}", value.error().message());
        auto decisions = review_decision_json::read_strict_envelope(*value, false);
        if (!decisions) return failf("tool envelope: {}", decisions.error().message());
        return span_from_strict(std::move(decisions));
    }
    return std::nullopt;
}

// A line token with its leading and trailing "." removed, upper-cased.
std::string span_line_word(std::string_view token) {
    while (!token.empty() && token.front() == '.') token.remove_prefix(1);
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    return to_upper_full(token);
}

// The test for empty matters because all_of holds for an empty range: a token made of dots alone
// is stripped to nothing and would otherwise become the case id "C".
bool span_all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "C" and digits, or a bare case number.
std::optional<std::string> span_line_case_id(std::string_view token) {
    // "c3." gives C3 and "7" gives C7, while "0.92" gives none because of the dot inside it.
    std::string t = span_line_word(token);
    if (t.size() > 1 && t.front() == 'C' && span_all_digits(std::string_view(t).substr(1))) return t;
    if (span_all_digits(t)) return "C" + t;
    return std::nullopt;
}

// Folds the spellings a model may use into the three words that apply() works with; any other word
// is no verdict.
std::optional<std::string_view> span_line_verdict(std::string_view token) {
    const std::string word = span_line_word(token);
    if (word == "SAME" || word == "SAME_PERSON") return "SAME";
    if (word == "DIFFERENT" || word == "DIFFERENT_SPEAKER") return "DIFFERENT";
    if (word == "UNSURE" || word == "UNKNOWN" || word == "AMBIGUOUS") return "UNSURE";
    return std::nullopt;
}

// The decisions of one answer, or the error that makes the whole chunk fail.
Result<std::vector<Decision>> span_read_answer(std::string_view body) {
    // Tries the tool call first, then a bracketed JSON region, then plain lines. Each form found
    // is final: broken JSON in a region is an error and does not lead on to the lines.
    auto outer = parse_ordered_json(body);
    if (!outer) return failf("outer JSON: {}", outer.error().message());
    if (auto tool = span_tool_decisions(*outer)) return std::move(*tool);
    const std::string text = parse::strip_code_fences(parse::answer_text(*outer));
    if (auto region = parse::first_bracketed_region(text))
        return span_from_strict(review_decision_json::read_strict_decisions(*region, false));
    static constexpr parse::LineRules kSpanLines{
        .keep_percent = false, .case_id = &span_line_case_id, .verdict = &span_line_verdict, .prefix = 'C'};
    auto decisions = parse::read_decision_lines(text, kSpanLines);
    if (decisions.empty()) return fail("no JSON value or decision lines");
    // Lines without a reason get this mark, so the relabel log shows which way the decision was
    // read.
    for (Decision& d : decisions)
        if (!d.reason) d.reason = "line_fallback";
    return decisions;
}

struct SpanReview {
    std::span<const SegmentRow> rows;
    // The caller's own list, the only one of the three that can be written to; a relabel is
    // visible to the caller at once.
    std::span<std::optional<std::string>> labels;
    std::span<const std::string> texts;
    SplitSiblingReviewSummary& summary;

    // SAME counts at any confidence, as it changes nothing. Only DIFFERENT has to reach the limit,
    // because it overwrites a label.
    void apply(const SplitLabelCandidate& c, const Decision& d) {
        const std::string verdict = to_upper_full(trim_unicode(d.verdict));
        const double confidence = std::clamp(d.confidence.value_or(kDefaultConfidence), 0.0, 1.0);
        if (verdict == "SAME") {
            ++summary.same;
            return;
        }
        // Takes UNSURE, unknown words and a DIFFERENT below 0.7; 0.7 itself is enough.
        if (verdict != "DIFFERENT" || confidence < kMinDifferentConfidence) {
            ++summary.unsure;
            return;
        }
        const SegmentRow& b = rows[c.span_b_index];
        auto& label = labels[c.span_b_index];
        // Logged before the assignment, since `label` still holds the old name here.
        log("[span-llm] split sibling relabel seq={} parent=Some({}) {} -> {} conf={:.2f} reason={}",
            b.sequence_number, b.parent_segment_id.value_or(0), label ? std::string_view(*label) : "NULL",
            c.alternative_label, confidence, d.reason.value_or(""));
        // Only Span B changes; Span A keeps the label both had.
        label = c.alternative_label;
        ++summary.changed;
    }

    void chunk(std::string_view server_url, std::span<const SplitLabelCandidate> cases) {
        const std::size_t k = cases.size();
        // The answer limit grows with the cases: 80 tokens for one, 688 for a full request of
        // twenty.
        const auto reply = post_review_request(server_url, kSpanSystemPrompt, span_user_text(rows, texts, cases),
                                               static_cast<std::uint32_t>(48 + 32 * k));
        if (!reply.body) {
            // Without an answer none of the cases is decided, so all k count as failures and their
            // labels stay.
            summary.failures += k;
            log("[span-llm] transport skipped {} cases: {}", k, reply.body.error().message());
            return;
        }
        summary.latency_ms += reply.elapsed_ms;
        auto decisions = span_read_answer(*reply.body);
        if (!decisions) {
            summary.failures += k;
            log("[span-llm] parse skipped {} cases: {} resp={}", k, decisions.error().message(),
                quoted_text(parse::response_snippet(*reply.body)));
            return;
        }
        // A case the answer leaves out goes to the second callback and counts as one failure,
        // without touching the other cases.
        parse::match_decisions(
            cases, *decisions, [&](const SplitLabelCandidate& c, const Decision& d) { apply(c, d); },
            [&](const SplitLabelCandidate&) { ++summary.failures; });
    }
};

}  // namespace

SplitSiblingReviewSummary repair_split_sibling_labels_with_llm(std::span<const SegmentRow> rows,
                                                               std::span<std::optional<std::string>> labels,
                                                               std::span<const std::string> texts,
                                                               std::string_view server_url) {
    SplitSiblingReviewSummary summary;
    // One index is used on all three lists, so unequal lengths would read past an end. The whole
    // call then counts as one failure and no label is touched.
    if (labels.size() != rows.size() || texts.size() != rows.size()) {
        log("[span-llm] skipped: length mismatch segments={} labels={} texts={}", rows.size(), labels.size(),
            texts.size());
        summary.failures = 1;
        return summary;
    }
    if (rows.size() < 2) return summary;
    // Chosen once, before the first request, with the replacement labels copied. A relabel made by
    // an early answer therefore does not alter the cases still to be sent.
    const std::vector<SplitLabelCandidate> candidates = span_candidates(rows, labels);
    if (candidates.empty()) return summary;
    log("[span-llm] verifying {} split sibling label candidates", candidates.size());
    summary.candidates = candidates.size();
    SpanReview review{.rows = rows, .labels = labels, .texts = texts, .summary = summary};
    // 45 candidates go out as 20, 20 and 5; the min keeps the last group inside the list. A failed
    // request does not stop the ones after it.
    for (std::size_t at = 0; at < candidates.size(); at += kCasesPerRequest)
        review.chunk(server_url,
                     std::span(candidates).subspan(at, std::min(kCasesPerRequest, candidates.size() - at)));
    log("[span-llm] done candidates={} changed={} same={} unsure={} failures={} latency_ms={}", summary.candidates,
        summary.changed, summary.same, summary.unsure, summary.failures, summary.latency_ms);
    return summary;
}

}  // namespace qv::speaker::speaker_span_llm
