#include "speaker/name_extraction.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/code_points.h"
#include "core/number.h"
#include "core/text.h"
#include "core/unicode.h"
#include "speaker/answer_values.h"

namespace qv::speaker {
namespace {

constexpr std::string_view kNameExtractionInstruction =
    "You are extracting speaker names from a live transcript.\n"
    "\n"
    "For EACH segment, decide if the speaker STATED THEIR OWN NAME.\n"
    "Rules:\n"
    "- ONLY accept a name when the speaker is introducing THEMSELF:\n"
    "explicit first-person phrasing like \"I'm X\", \"I am X\",\n"
    "\"My name is X\", \"This is X speaking\", \"X here\".\n"
    "- REJECT any name the speaker is ADDRESSING or REFERRING to:\n"
    "\"Hi, Orrin\" or \"Thanks, Orrin\" — Orrin is the addressee, NOT the speaker. Omit name.\n"
    "\"Orrin said\" / \"Orrin is great\" / \"Let me hand to Orrin\" — Orrin is a third party. Omit name.\n"
    "\"Back to you, Pell\" — Pell is the addressee. Omit name.\n"
    "\"Mira Stone is a colleague\" — Mira is a third party. Omit name.\n"
    "- A role without a name (\"the CEO said\") is NOT a name — omit.\n"
    "- Partial names (\"I'm Ed\") are acceptable with lower confidence.\n"
    "- Names containing digits are not valid — omit.\n"
    "- NEVER write \"empty\", \"none\", \"unknown\", \"pending\", \"n/a\" — if no name, `name=` blank.\n"
    "\n"
    "Output EXACTLY one line per segment, in order, in this format:\n"
    "[idx=<speaker_index>] name=<full name OR blank> confidence=<0..1> evidence=\"<quoted phrase OR blank>\"\n"
    "\n"
    "Confidence scale (STRICT — the extractor gates at ≥0.9 downstream):\n"
    "0.95  — \"I'm Orrin Vale\" / \"My name is Orrin\" / \"This is Orrin speaking\"\n"
    "0.85  — \"Orrin here\" (possessive self-intro)\n"
    "0.50  — ambiguous (could be self-intro or address) — will NOT bind\n"
    "0.00  — no self-introduction in this segment (including all vocatives / references)\n"
    "\n"
    "Segments:\n";

constexpr std::string_view kProfileResolutionInstruction =
    "You are mapping stable diarization speaker profiles to real names after final acoustic clustering.\n"
    "\n"
    "The speaker IDs are already fixed by voice. You may ONLY assign display names to those IDs.\n"
    "Do NOT merge speakers, split speakers, invent new speakers, or use a name just because it is mentioned.\n"
    "\n"
    "Strong evidence examples:\n"
    "- Self-introduction: [idx=4] \"I'm Joss\" => idx 4 is Joss.\n"
    "- Clear handoff: [idx=5] \"Joss, take it away\" followed by [idx=4] \"Thank you, Rafe\" => idx 5 is Rafe and idx 4 is Joss.\n"
    "- Clear reply/address: if one profile thanks or addresses a named adjacent speaker in a way that identifies the other profile, use it.\n"
    "\n"
    "Rejections:\n"
    "- A name mentioned as a topic, customer, attendee, fund, company, or third party is NOT the speaker.\n"
    "- If two profiles could own the same name, leave both blank unless adjacent dialogue proves it.\n"
    "- If evidence is weak, output no line for that profile.\n"
    "\n"
    "Output one line only for profiles you can name with clear evidence:\n"
    "[idx=<speaker_index>] name=<full name> confidence=<0..1> evidence=\"<short quoted reason>\"\n"
    "\n";

// A name is given in a sentence or two, so each row is cut and one long monologue cannot crowd out the
// rest; profile turns get more room, and at 700 at least twenty still fit the transcript's 14,000.
constexpr std::size_t kSegmentPromptChars = 400;
constexpr std::size_t kTurnPromptChars = 700;
// The profile transcript stops here so that a long meeting still leaves room for the answer.
constexpr std::size_t kProfileTranscriptChars = 14000;
// Many short turns would fill the budget with more lines than the model can weigh; 140 lines
// average 100 characters of the 14,000.
constexpr std::size_t kProfileTurnLines = 140;
// The evidence is a short quoted reason; a quote that runs on is cut to about two lines.
constexpr std::size_t kEvidenceChars = 200;

// Placeholders a model writes instead of leaving the name blank.
constexpr std::array<std::string_view, 13> kNotANameWords = {"empty", "none",      "unknown", "pending", "n/a",
                                                             "na",    "null",      "blank",   "anonymous",
                                                             "speaker", "user",    "nobody",  "nothing"};

std::string name_prompt_cut(std::string_view text, std::size_t max_chars, std::string_view ellipsis) {
    if (utf8_length(text) <= max_chars) return std::string(text);
    std::string out(take_utf8_chars(text, max_chars));
    out += ellipsis;
    return out;
}

void append_idx_line(std::string& out, std::int32_t index, std::string_view text) {
    fmt::format_to(std::back_inserter(out), "  [idx={}] {}\n", index, text);
}

// A signed 32-bit decimal: one optional sign, then digits only.
std::optional<std::int32_t> name_parse_index(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto magnitude = parse_unsigned<std::uint32_t>(s);
    if (!magnitude || (s.size() > 0 && s.front() == '+')) return std::nullopt;
    const std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude) : *magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::string NameExtractionCall::format_prompt(const Input& segments) const {
    std::string out(kNameExtractionInstruction);
    for (const auto& seg : segments)
        append_idx_line(out, seg.speaker_index, name_prompt_cut(trim_unicode(seg.text), kSegmentPromptChars, "…"));
    out += "\nOutput:\n";
    return out;
}

std::string ProfileNameResolutionCall::format_prompt(const Input& segments) const {
    std::set<std::int32_t> profiles;
    struct Turn {
        std::int32_t index;
        std::string text;
    };
    std::vector<Turn> turns;
    for (const auto& seg : segments) {
        if (seg.speaker_index <= 0) continue;
        profiles.insert(seg.speaker_index);
        const std::string_view text = trim_unicode(seg.text);
        if (text.empty()) continue;
        if (!turns.empty() && turns.back().index == seg.speaker_index) {
            turns.back().text += ' ';
            turns.back().text += text;
        } else {
            turns.push_back({seg.speaker_index, std::string(text)});
        }
    }

    std::string out(kProfileResolutionInstruction);
    out += "Profiles present:";
    for (std::int32_t p : profiles) fmt::format_to(std::back_inserter(out), " {}", p);
    out += "\n\nTranscript:\n";
    std::size_t total = 0;
    std::string line;
    for (std::size_t i = 0; i < turns.size() && i < kProfileTurnLines; ++i) {
        line.clear();
        append_idx_line(line, turns[i].index, name_prompt_cut(trim_unicode(turns[i].text), kTurnPromptChars, "..."));
        const std::size_t chars = utf8_length(line);
        if (total + chars > kProfileTranscriptChars) {
            out += "  [... transcript truncated for length ...]\n";
            break;
        }
        total += chars;
        out += line;
    }
    out += "\nOutput:\n";
    return out;
}

Result<NameAnswerCall::Output> NameAnswerCall::parse_output(std::string_view text) const {
    return name_answer::parse_answer(text);
}

namespace name_answer {

std::vector<NameCandidate> parse_answer(std::string_view text) {
    std::vector<NameCandidate> out;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto candidate = parse_line(line)) out.push_back(std::move(*candidate));
    }
    return out;
}

std::optional<NameCandidate> parse_line(std::string_view line) {
    line = trim_unicode(line);
    if (line.empty()) return std::nullopt;
    const std::size_t open = line.find("[idx=");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = line.find(']', open + 5);
    if (close == std::string_view::npos) return std::nullopt;
    auto index = name_parse_index(trim_unicode(line.substr(open + 5, close - open - 5)));
    if (!index) return std::nullopt;
    const std::string_view rest = line.substr(close + 1);

    auto raw_name = extract_kv(rest, "name=");
    if (!raw_name) return std::nullopt;
    const std::string_view name = trim_unicode(*raw_name);
    if (name.empty() || utf8_length(name) < 2) return std::nullopt;
    if (std::ranges::any_of(name, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (std::ranges::find(kNotANameWords, to_lower_ascii(name)) != kNotANameWords.end()) return std::nullopt;

    NameCandidate out;
    out.name = title_case(name);
    out.speaker_index = *index;
    out.confidence = parse_confidence(extract_kv(rest, "confidence=").value_or(""));
    out.evidence = std::string(take_utf8_chars(extract_quoted(rest).value_or(""), kEvidenceChars));
    return out;
}

std::optional<std::string> extract_kv(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + key.size();
    if (auto quoted = quoted_value_at(text, start)) return quoted;
    const std::string_view remaining = text.substr(start);
    std::size_t end = remaining.size();
    for (std::string_view next : {" name=", " confidence=", " evidence="})
        end = std::min(end, remaining.find(next));
    return std::string(trim_unicode(remaining.substr(0, end)));
}

std::optional<std::string> extract_quoted(std::string_view text) {
    const std::size_t at = text.find("evidence=");
    if (at == std::string_view::npos) return std::nullopt;
    return quoted_value_at(text, at + 9);
}

float parse_confidence(std::string_view text) {
    text = trim_unicode(text);
    if (text.empty()) return 0.0f;
    if (auto v = parse_answer_f32(text)) return std::clamp(*v, 0.0f, 1.0f);
    if (text.back() == '%') {
        if (auto v = parse_answer_f32(trim_unicode(text.substr(0, text.size() - 1))))
            return std::clamp(*v / 100.0f, 0.0f, 1.0f);
    }
    const std::string word = to_lower_ascii(text);
    if (word == "high" || word == "strong" || word == "certain" || word == "very high") return 0.9f;
    if (word == "medium" || word == "moderate") return 0.7f;
    if (word == "low" || word == "weak") return 0.5f;
    return 0.0f;
}

std::string title_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view word : split_unicode_whitespace(text)) {
        if (!out.empty()) out += ' ';
        char32_t first = 0;
        const std::size_t n = code_point_at(word, 0, first);
        append_uppercase_full(out, first);
        out += to_lower_full(word.substr(n));
    }
    return out;
}

}  // namespace name_answer
}  // namespace qv::speaker
