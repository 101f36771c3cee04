/*
 * Turns flagged transcript rows into one prompt for the model and reads its line-per-candidate
 * answer back into verdicts. format_prompt and parse_output meet only in the text: the instruction
 * spells out the keys the parser later searches for, and the token numbers printed for a row are
 * the ones a split index refers to. The sequence number ties a verdict to its request, so the
 * order of the answer lines does not matter for matching. Nothing is kept between calls.
 */
#include "speaker/change_validation.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "core/number.h"
#include "core/text.h"
#include "core/unicode.h"
#include "speaker/answer_values.h"

namespace qv::speaker {
namespace {

// The parsing code matches the keys of the output format letter for letter, so a key renamed here
// must be renamed there too.
constexpr std::string_view kChangeValidationInstruction =
    "You are analyzing potential speaker changes in a live meeting transcript.\n"
    "For EACH candidate below, return your probability that the segment was\n"
    "spoken by a DIFFERENT person than the current speaker assignment.\n"
    "\n"
    "Synthesize all the evidence provided — acoustic signals, conversational\n"
    "context, textual continuity, speaker history. Reason from what you see;\n"
    "do not apply a template. Your output is ONE input among several the\n"
    "system will combine to make a final decision, so be honest about\n"
    "uncertainty.\n"
    "\n"
    "OUTPUT FORMAT — one line per candidate, in order:\n"
    "[seq=<segment_seq>] p_different=<0..1> confidence=<0..1> split_at_token=<index or none> reasoning=\"<one short sentence>\"\n"
    "\n"
    "- p_different: 0 = same person continuing, 1 = clearly a different person.\n"
    "- confidence: your certainty in that p_different. 0.9+ for clear-cut cases, 0.3-0.6 for genuinely ambiguous.\n"
    "- split_at_token: if the change happens MID-segment, the token index where the new person starts. Use `none` for a segment-boundary change or if p_different is low.\n"
    "- reasoning: one line explaining the primary evidence you used.\n"
    "\n";

// Context turns are cut so several fit in the live prompt; the candidate rows themselves carry the detail.
constexpr std::size_t kTurnTextChars = 200;

// Writes nothing, not even the heading, when there are no turns. The limit counts UTF-8
// characters, not bytes: a text of exactly 200 stays whole, and one of 201 gives 200 plus the
// ellipsis.
void append_turns(std::string& out, std::string_view heading, const std::vector<LabeledTurn>& turns) {
    if (turns.empty()) return;
    out += heading;
    for (const auto& [label, text] : turns) {
        const bool cut = utf8_length(text) > kTurnTextChars;
        fmt::format_to(std::back_inserter(out), "  [{}] {}{}\n", label,
                       cut ? take_utf8_chars(text, kTurnTextChars) : std::string_view(text), cut ? "…" : "");
    }
}

// Space, comma, quote and minus sign end a value; callers add the extra characters their own value
// may hold.
bool change_run_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters right after the first `key` for which `keep` holds.
std::optional<std::string_view> change_run_after(std::string_view text, std::string_view key, auto keep) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view after = text.substr(at + key.size());
    const auto end = std::ranges::find_if_not(after, keep);
    // An empty run is still a result: the key was there, but no accepted character followed it.
    // The view points into the searched text.
    return after.substr(0, static_cast<std::size_t>(end - after.begin()));
}

// The word "none" is no number and so gives no split. Index 0 is refused too, since a change at
// the first token is the row's own start and leaves nothing to split off.
std::optional<std::size_t> change_split_at(std::string_view rest) {
    auto run = change_run_after(rest, "split_at_token=", [](char c) { return change_run_char(c) || c == '_'; });
    if (!run) return std::nullopt;
    auto index = parse_unsigned<std::size_t>(trim(*run));
    if (!index || *index == 0) return std::nullopt;
    return index;
}

std::string change_reasoning(std::string_view rest) {
    const std::size_t at = rest.find("reasoning=");
    if (at == std::string_view::npos) return {};
    return quoted_value_at(rest, at + 10).value_or("");
}

}  // namespace

std::string ChangeValidationCall::format_prompt(const Input& input) const {
    std::string out(kChangeValidationInstruction);
    out += "=== Meeting speaker overview ===\n";
    out += input.overview;
    out += "\n\n";
    // The iterator appends to the same string as the += lines and holds no position of its own, so
    // the two can be mixed and the text stays in order.
    auto it = std::back_inserter(out);
    for (std::size_t i = 0; i < input.requests.size(); ++i) {
        const ChangeRequest& r = input.requests[i];
        if (i > 0) out += '\n';
        fmt::format_to(it, "=== Candidate [seq={}] ===\n", r.seq);
        fmt::format_to(it, "Currently labeled: {}\n", r.current_label);
        fmt::format_to(it, "Signals detected: {}\n", r.signals.empty() ? std::string("(none)") : join(r.signals, ", "));
        append_turns(out, "Recent turns before:\n", r.turns_before);
        out += "Candidate segment (with token indices):\n";
        // The tokens "So", "we", "agreed" print as [0], [1], [2], so an answer of 2 points at
        // "agreed".
        for (std::size_t t = 0; t < r.tokens.size(); ++t) fmt::format_to(it, "{}  [{}] {}", t ? " " : "", t, r.tokens[t]);
        out += '\n';
        append_turns(out, "Turns after (if known):\n", r.turns_after);
    }
    out += "\n=== Your verdicts (one line each, in order) ===\n";
    return out;
}

// Reports no error itself: text without a usable line gives an empty list. It does not know the
// requests, so a number that none of them has still yields a verdict.
Result<ChangeValidationCall::Output> ChangeValidationCall::parse_output(std::string_view text) const {
    Output out;
    std::set<std::uint32_t> seen;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode(line);
        if (line.empty()) continue;
        // The tag may stand anywhere in the line, so a bullet or list number in front of it does
        // no harm.
        const std::size_t open = line.find("[seq=");
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find(']', open + 5);
        if (close == std::string_view::npos) continue;
        auto seq = parse_unsigned<std::uint32_t>(trim_unicode(line.substr(open + 5, close - open - 5)));
        if (!seq) continue;
        const std::string_view rest = line.substr(close + 1);

        std::string upper(rest);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Fallbacks for values that cannot be read from the line. "[seq=7] SAME" becomes
        // p_different 0.1 with confidence 0.5; a line with both words counts as DIFFERENT because
        // that is tested first.
        float p_default = 0.0f;
        float c_default = 0.0f;
        if (upper.find("DIFFERENT") != std::string::npos) {
            p_default = 0.85f;
            c_default = 0.5f;
        } else if (upper.find("SAME") != std::string::npos) {
            p_default = 0.1f;
            c_default = 0.5f;
        }
        // The first line with a given number claims it, even when its values are the defaults.
        if (!seen.insert(*seq).second) continue;
        out.push_back(ChangeVerdict{
            .seq = *seq,
            .p_different = std::clamp(change_validation::extract_f32(rest, "p_different=").value_or(p_default), 0.0f, 1.0f),
            .confidence = std::clamp(change_validation::extract_f32(rest, "confidence=").value_or(c_default), 0.0f, 1.0f),
            .split_at_token = change_split_at(rest),
            .reasoning = change_reasoning(rest),
        });
    }
    return out;
}

namespace change_validation {

std::string_view instruction() { return kChangeValidationInstruction; }

std::optional<float> extract_f32(std::string_view text, std::string_view key) {
    auto run = change_run_after(text, key, [](char c) { return change_run_char(c) || c == '.' || c == '%'; });
    if (!run) return std::nullopt;
    const std::string_view value = trim(*run);
    if (value.empty()) return std::nullopt;
    // Plain numbers are tried first, then the percent form, where "85%" becomes 0.85, and the
    // words last.
    if (auto v = parse_answer_f32(value)) return v;
    if (value.back() == '%') {
        if (auto v = parse_answer_f32(value.substr(0, value.size() - 1))) return *v / 100.0f;
    }
    const std::string word = to_lower_ascii(value);
    if (word == "no" || word == "none") return 0.0f;
    if (word == "low" || word == "weak") return 0.5f;
    if (word == "medium" || word == "moderate") return 0.7f;
    if (word == "high" || word == "very" || word == "strong" || word == "certain") return 0.9f;
    return std::nullopt;
}

std::optional<float> parse_signal_numeric(std::span<const std::string> signals, std::string_view prefix) {
    for (const std::string& signal : signals) {
        if (!signal.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(signal).substr(prefix.size());
        while (!rest.empty() && rest.back() == 's') rest.remove_suffix(1);
        // A signal with the prefix but no number behind it does not end the search; a later one
        // can still supply the value.
        if (auto v = parse_answer_f32(trim_unicode(rest))) return v;
    }
    return std::nullopt;
}

}  // namespace change_validation
}  // namespace qv::speaker
