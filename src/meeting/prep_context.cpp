/*
 * Collects what storage knows about a prep's people and topics and turns it into prompt text.
 * build_prep_context splits the two lists, looks each entry up, removes repeated lines, and
 * matches open commitments against the lowered names; an empty result becomes a fixed sentence, so
 * the prompt has no bare heading. talking_points_text handles the other end, making the model's
 * reply storable as JSON.
 */
#include "meeting/prep_context.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/commitments.h"
#include "db/knowledge.h"

namespace qv::meeting {
namespace {

// Names first, then topics: the cut drops the topics' lines before the people's.
constexpr std::size_t kMaxKnowledgeLines = 30;

// A missing key, a null and a non-string value all give the fallback, so one odd record cannot
// throw while its line is being formatted.
std::string text_of(const nlohmann::json& item, const char* key, std::string_view otherwise = "") {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
}

std::string joined_or(const std::vector<std::string>& lines, std::string_view empty) {
    return lines.empty() ? std::string(empty) : join(lines, "\n");
}

// Matches by substring, so "dana" finds the owner "Dana Reyes", but "lee" also finds "Ashlee". The
// names must be lowered and not empty: an empty name would be found in every commitment.
// split_name_list drops empty pieces.
bool names_anyone(const nlohmann::json& commitment, const std::vector<std::string>& lowered_names) {
    const std::string owner = to_lower_utf8(text_of(commitment, "owner"));
    const std::string assignee = to_lower_utf8(text_of(commitment, "assignee"));
    return std::ranges::any_of(lowered_names, [&](const std::string& name) {
        return owner.find(name) != std::string::npos || assignee.find(name) != std::string::npos;
    });
}

}  // namespace

std::vector<std::string> split_name_list(std::string_view list) {
    std::vector<std::string> out;
    for (auto piece : split(list, ','))
        if (auto t = trim(piece); !t.empty()) out.emplace_back(t);
    return out;
}

PrepContext build_prep_context(db::Database& db, std::string_view people, std::string_view topics,
                               std::string_view goal) {
    PrepContext ctx{.people = std::string(people), .topics = std::string(topics), .goal = std::string(goal)};
    const auto names = split_name_list(people);
    const auto topic_list = split_name_list(topics);
    ctx.name_count = names.size();
    ctx.topic_count = topic_list.size();

    // One item found through an attendee and a topic gives one line.
    std::vector<std::string> lines;
    auto look_up = [&](const std::string& text) {
        auto items = db::get_knowledge_for_entity(db, text);
        if (!items) return;
        for (const auto& item : *items) {
            auto line = fmt::format("[{}] {} (re: {})", text_of(item, "type"), text_of(item, "content"),
                                    text_of(item, "entity"));
            // Duplicates are judged by the finished line, so two items that differ only in fields
            // not printed here also become one.
            if (std::ranges::find(lines, line) == lines.end()) lines.push_back(std::move(line));
        }
    };
    for (const auto& n : names) look_up(n);
    for (const auto& t : topic_list) look_up(t);
    // The cut comes after both loops: with 28 lines from names and 10 from topics, all 28 stay and
    // 2 topic lines follow.
    if (lines.size() > kMaxKnowledgeLines) lines.resize(kMaxKnowledgeLines);
    ctx.knowledge = joined_or(lines, kNoPriorKnowledge);

    std::vector<std::string> lowered;
    for (const auto& n : names) lowered.push_back(to_lower_utf8(n));
    std::vector<std::string> owed;
    if (auto open = db::get_commitments(db, "open")) {
        for (const auto& c : *open)
            if (names_anyone(c, lowered))
                owed.push_back(fmt::format("{} — {} (owner: {}, deadline: {})", text_of(c, "type"),
                                           text_of(c, "description"), text_of(c, "owner"),
                                           text_of(c, "deadline", "none")));
    }
    ctx.commitments = joined_or(owed, kNoOpenCommitments);
    return ctx;
}

std::string PrepContext::to_json() const {
    // nlohmann::json keeps its keys sorted.
    return nlohmann::json{{"commitments", commitments}, {"goal", goal}, {"knowledge", knowledge},
                          {"people", people}, {"topics", topics}}
        .dump();
}

std::string talking_points_text(std::string_view reply) {
    const auto trimmed = trim(reply);
    // A reply of [1, 2] is stored as it stands, while "Sure, here it is: {}" or an empty reply is
    // wrapped under "raw", so the stored text parses either way.
    if (nlohmann::json::accept(trimmed)) return std::string(trimmed);
    return nlohmann::json{{"raw", trimmed}}.dump();
}

}  // namespace qv::meeting
