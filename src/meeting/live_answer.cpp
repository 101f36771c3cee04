#include "meeting/live_answer.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/preps.h"
#include "db/segments.h"
#include "meeting/briefing.h"
#include "memory/fact_store.h"

namespace qv::meeting {
namespace {

// A few sentences: one long fact cannot take a section's whole byte budget.
constexpr std::size_t kAnswerItemChars = 520;
// Shorter words ("of", "is") occur inside almost any line; the cap bounds the substring
// tests each ranked item costs.
constexpr std::size_t kAnswerMaxKeywords = 18;
constexpr std::size_t kAnswerMinKeywordBytes = 3;
// Texts are ranked in pieces of up to five lines that start at a heading; a short line
// without a full stop reads as a heading.
// A heading with its first points; longer pieces let one keyword carry unrelated lines in.
constexpr std::size_t kAnswerChunkLines = 5;
// Longer, an unpunctuated sentence starts a piece of its own; shorter, a real heading is read as
// body and stays with the piece above.
constexpr std::size_t kAnswerHeadingBytes = 80;
// Further back a question is no longer the one on the table. A colon this early is a speaker
// label; a shorter line has too little to answer on its own.
constexpr std::size_t kAnswerQuestionLinesBack = 10;
constexpr std::size_t kAnswerMinQuestionBytes = 12;
constexpr std::size_t kAnswerSpeakerLabelBytes = 48;
// The question is quoted whole unless it runs on for several sentences.
constexpr std::size_t kAnswerQuestionChars = 320;
// Keeps the live-answer request small, so the answer arrives while the question is still open.
constexpr std::size_t kAnswerWindowChars = 1000;
// The section budgets add up to more: with all full, the cut falls on the last sections, memory
// facts and the prior session, which come after the prep's.
constexpr std::size_t kAnswerContextChars = 7200;
// The digest names the first items only; the live answer sends the context, not this text.
constexpr std::size_t kAnswerEvidenceLines = 8;

constexpr std::string_view kAnswerFallback =
    "- Anchor on the question, give your frame, then support it with the strongest specific example you have.";

constexpr std::array<std::string_view, 35> kAnswerStopWords{
    "about", "after", "again",   "also",  "because", "before", "being", "could",  "doing",
    "from",  "have",  "into",    "just",  "like",    "more",   "over",  "said",   "should",
    "that",  "their", "them",    "then",  "there",   "these",  "thing", "this",   "those",
    "through", "what", "when",   "where", "which",   "with",   "would", "your"};

constexpr std::array<std::string_view, 20> kAnswerQuestionOpeners{
    "what ",    "how ",      "why ",      "when ",    "where ",   "who ",    "which ",
    "can you ", "could you ", "would you ", "do you ", "did you ", "have you ", "are you ",
    "is there ", "tell me ", "walk me ", "describe ", "explain ", "give me "};
constexpr std::array<std::string_view, 3> kAnswerQuestionPhrases{" walk me through ", " tell me about ",
                                                                 " help me understand "};

bool answer_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::vector<std::string> answer_keywords(std::string_view query) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (std::string_view piece : split_unicode_whitespace(query)) {
        std::string word = to_lower_full(trim_non_alphanumeric(piece));
        if (word.size() < kAnswerMinKeywordBytes) continue;
        if (std::find(kAnswerStopWords.begin(), kAnswerStopWords.end(), word) != kAnswerStopWords.end()) continue;
        if (!seen.insert(word).second) continue;
        out.push_back(std::move(word));
        if (out.size() == kAnswerMaxKeywords) break;
    }
    return out;
}

std::optional<std::string_view> answer_prep_text(const nlohmann::json& prep, std::string_view key) {
    auto it = prep.find(key);
    if (it == prep.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// The prep's briefing packet as scored lines: anticipated questions, talking points, facts,
// people, open items and strategies, each with the bonus of its kind.
std::vector<ScoredText> answer_packet_items(const BriefingPacket& p, const std::vector<std::string>& keywords) {
    std::vector<ScoredText> items;
    auto add = [&](std::string line, double bonus) {
        const double score = score_text(line, keywords) + bonus;
        items.push_back({score, fmt::format("- {}", line)});
    };
    for (const auto& q : p.anticipated_questions)
        add(fmt::format("Anticipated: {} Answer: {}", q.question, q.answer), 2.0);
    for (const auto& t : p.talking_points)
        add(fmt::format("Talking point: {} - say: {}; support: {}; if challenged: {}", t.topic, t.what_to_say,
                        t.supporting, t.if_challenged),
            1.5);
    for (const auto& f : p.facts)
        add(fmt::format("{}: {} (source: {}; context: {})", f.key, f.value, f.source, f.context),
            2.0 * std::max(f.importance, 0.0));
    for (const auto& person : p.people)
        add(fmt::format("{} - role: {}; position: {}; history: {}", person.name, person.role, person.likely_position,
                        person.history),
            0.0);
    for (const auto& c : p.open_commitments) add(fmt::format("{} -> {} [{}]", c.owner, c.item, c.status), 0.75);
    for (const auto& s : p.strategies)
        items.push_back({score_text(s, keywords) + 0.5, fmt::format("- Strategy: {}", s)});
    return items;
}

struct AnswerSection {
    std::string_view name;
    std::string body;
};

}  // namespace

double score_text(std::string_view text, const std::vector<std::string>& keywords) {
    const std::string lower = to_lower_full(text);
    double score = 0.0;
    for (const auto& k : keywords)
        if (lower.find(k) != std::string::npos) score += k.size() > 5 ? 1.4 : 1.0;
    return score;
}

std::string ranked_lines(std::vector<ScoredText> items, std::size_t budget, bool skip_unscored) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    const bool any_scored = std::any_of(items.begin(), items.end(), [](const auto& i) { return i.score > 0.0; });
    std::string out;
    for (const auto& item : items) {
        if (skip_unscored && any_scored && !(item.score > 0.0)) continue;
        const std::string cut = truncate_clean(item.text, kAnswerItemChars);
        if (out.size() + cut.size() >= budget) continue;
        if (!out.empty()) out += '\n';
        out += cut;
    }
    return out;
}

std::string truncate_clean(std::string_view text, std::size_t max_chars) {
    if (utf8_length(text) <= max_chars) return std::string(trim_unicode(text));
    std::string cut(take_utf8_chars(text, max_chars > 0 ? max_chars - 1 : 0));
    cut += "...";
    return std::string(trim_unicode(cut));
}

std::string truncate_lines(const std::vector<std::string>& lines, std::size_t max_lines, std::size_t max_bytes) {
    std::string out;
    std::size_t taken = 0;
    for (const auto& raw : lines) {
        if (taken >= max_lines) break;
        const std::string_view line = trim_unicode(raw);
        if (line.empty()) continue;
        if (out.size() + 1 + line.size() > max_bytes) break;
        if (!out.empty()) out += '\n';
        out += line;
        ++taken;
    }
    if (answer_blank(out)) return std::string(kAnswerFallback);
    return out;
}

std::string normalize_bullet(std::string_view text) {
    std::string_view t = trim_unicode(text);
    while (t.starts_with('-')) t.remove_prefix(1);
    while (t.starts_with('*')) t.remove_prefix(1);
    t = trim_unicode(t);
    if (t.empty()) return {};
    return fmt::format("- {}", t);
}

std::string rank_text_chunks(std::string_view text, const std::vector<std::string>& keywords, std::size_t keep,
                             std::size_t budget) {
    std::vector<std::string> chunks;
    std::vector<std::string_view> current;
    auto close = [&] {
        if (current.empty()) return;
        std::string chunk;
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (i) chunk += '\n';
            chunk += current[i];
        }
        chunks.push_back(std::move(chunk));
        current.clear();
    };
    for (std::string_view raw : split_lines(text)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty()) continue;
        const bool heading = line.starts_with('#') || (line.size() < kAnswerHeadingBytes && !line.ends_with('.'));
        if (heading) close();
        current.push_back(line);
        if (current.size() == kAnswerChunkLines) close();
    }
    close();
    if (chunks.empty() && !answer_blank(text)) chunks.emplace_back(trim_unicode(text));

    std::vector<ScoredText> scored;
    scored.reserve(chunks.size());
    for (auto& c : chunks) scored.push_back({score_text(c, keywords), std::move(c)});
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (std::any_of(scored.begin(), scored.end(), [](const auto& s) { return s.score > 0.0; }))
        std::erase_if(scored, [](const auto& s) { return !(s.score > 0.0); });
    if (scored.size() > keep) scored.resize(keep);
    return ranked_lines(std::move(scored), budget, false);
}

AnswerCard parse_answer_card(std::string_view reply, std::string_view question) {
    enum class Section { Answer, Why, Facts };
    std::vector<std::string> answer, why, facts;
    Section section = Section::Answer;
    auto list = [&](Section s) -> std::vector<std::string>& {
        return s == Section::Answer ? answer : s == Section::Why ? why : facts;
    };
    for (std::string_view raw : split_lines(reply)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty() || iequals_ascii(line, "none")) continue;
        std::optional<Section> labelled;
        std::string_view after;
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view label = line.substr(0, colon);
            after = trim_unicode(line.substr(colon + 1));
            if (iequals_ascii(label, "answer") || iequals_ascii(label, "response") || iequals_ascii(label, "structure"))
                labelled = Section::Answer;
            else if (iequals_ascii(label, "why") || iequals_ascii(label, "detail"))
                labelled = Section::Why;
            else if (iequals_ascii(label, "facts") || iequals_ascii(label, "grounding"))
                labelled = Section::Facts;
        }
        if (labelled) {
            section = *labelled;
            if (!after.empty()) list(section).push_back(normalize_bullet(after));
        } else {
            list(section).push_back(normalize_bullet(line));
        }
    }
    if (answer.empty()) {
        for (std::string_view raw : split_lines(reply)) {
            const std::string_view line = trim_unicode(raw);
            if (line.empty()) continue;
            answer.push_back(normalize_bullet(line));
            if (answer.size() == 4) break;
        }
    }
    AnswerCard card{.answer = truncate_lines(answer, 6, 900), .detail = fmt::format("Question:\n{}", question)};
    if (!facts.empty()) card.detail += fmt::format("\n\nKey facts:\n{}", truncate_lines(facts, 6, 900));
    if (!why.empty()) card.detail += fmt::format("\n\nWhy this angle:\n{}", truncate_lines(why, 4, 650));
    return card;
}

RelevantContext build_relevant_context(db::Database& db, std::string_view session_id, std::string_view question,
                                       std::string_view recent_window, std::string_view vector_matches) {
    std::string query = fmt::format("{} {}", question, recent_window);
    const auto prep = db::get_meeting_prep_by_session(db, session_id);
    if (prep)
        for (std::string_view key : {"title", "people", "topics", "goal"})
            if (auto v = answer_prep_text(*prep, key)) query += fmt::format(" {}", *v);
    const auto keywords = answer_keywords(query);

    std::vector<AnswerSection> sections;
    auto add = [&](std::string_view name, std::string body) {
        if (!body.empty()) sections.push_back({name, std::move(body)});
    };
    if (!answer_blank(vector_matches)) add("VECTOR MATCHES", truncate_clean(vector_matches, 1400));
    if (prep) {
        if (auto notes = answer_prep_text(*prep, "generated_notes"))
            add("RANKED BRIEFING", rank_text_chunks(*notes, keywords, 5, 2200));
        if (auto cache = answer_prep_text(*prep, "context_cache"); cache && !answer_blank(*cache))
            add("RANKED PREP FACTS",
                ranked_lines(answer_packet_items(BriefingPacket::from_json(*cache), keywords), 1600, true));
        if (auto points = answer_prep_text(*prep, "talking_points"))
            add("TALKING POINTS", rank_text_chunks(*points, keywords, 3, 900));
        if (auto frame = answer_prep_text(*prep, "research_plan"))
            add("MEETING FRAME", rank_text_chunks(*frame, keywords, 2, 700));
    }
    if (auto facts = memory::LocalFactStore(db).build_context_ranked(keywords, 1800))
        add("RANKED MEMORY FACTS", std::move(facts->text));
    if (auto prior = db::get_prior_transcript(db, session_id))
        add("PRIOR SESSION CONTEXT", rank_text_chunks(*prior, keywords, 2, 900));

    std::string context = fmt::format("QUESTION TO ANSWER NOW:\n{}\n\nRECENT TRANSCRIPT WINDOW:\n{}", question,
                                      truncate_clean(recent_window, kAnswerWindowChars));
    std::vector<std::string> evidence;
    for (const auto& s : sections) {
        const std::string_view body = trim_unicode(s.body);
        if (!body.empty()) context += fmt::format("\n\n=== {} ===\n{}", s.name, body);
        for (std::string_view line : split_lines(s.body)) {
            if (evidence.size() == kAnswerEvidenceLines) break;
            if (const auto t = trim_unicode(line); !t.empty()) evidence.emplace_back(t);
        }
    }
    return {truncate_clean(context, kAnswerContextChars), join(evidence, "\n")};
}

std::optional<std::string> extract_likely_question(std::string_view recent) {
    const auto lines = split_lines(recent);
    std::size_t looked = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && looked < kAnswerQuestionLinesBack; ++it, ++looked) {
        std::string_view candidate = trim_unicode(*it);
        if (candidate.starts_with('[')) {
            if (const auto close = candidate.find(']'); close != std::string_view::npos)
                candidate = trim_unicode(candidate.substr(close + 1));
        }
        if (const auto colon = candidate.find(':'); colon != std::string_view::npos && colon < kAnswerSpeakerLabelBytes)
            candidate = trim_unicode(candidate.substr(colon + 1));
        if (candidate.size() < kAnswerMinQuestionBytes) continue;
        const std::string lower = to_lower_full(candidate);
        const bool question =
            lower.find('?') != std::string::npos ||
            std::any_of(kAnswerQuestionOpeners.begin(), kAnswerQuestionOpeners.end(),
                        [&](std::string_view o) { return lower.starts_with(o); }) ||
            std::any_of(kAnswerQuestionPhrases.begin(), kAnswerQuestionPhrases.end(),
                        [&](std::string_view p) { return lower.find(p) != std::string::npos; });
        if (question) return truncate_clean(candidate, kAnswerQuestionChars);
    }
    return std::nullopt;
}

StructuredCard build_structured_card_text(std::string_view trigger, std::string_view context,
                                          std::string_view grounding, const std::vector<std::string>& lines,
                                          std::string_view fallback) {
    StructuredCard card{.headline = lines.empty() ? truncate_clean(fallback, 900) : truncate_lines(lines, 6, 900)};
    std::vector<std::string> parts;
    const std::array<std::pair<std::string_view, std::string_view>, 3> inputs{
        {{"Trigger", trigger}, {"Context", context}, {"Grounding", grounding}}};
    for (const auto& [label, text] : inputs)
        if (const auto t = trim_unicode(text); !t.empty()) parts.push_back(fmt::format("{}:\n{}", label, t));
    if (!parts.empty()) card.detail = join(parts, "\n\n");
    return card;
}

}  // namespace qv::meeting
