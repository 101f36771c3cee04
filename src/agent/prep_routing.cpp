#include "agent/prep_routing.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/meeting_context.h"
#include "agent/outside_content.h"
#include "core/code_points.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "llm/json_checked.h"
#include "llm/shared_engine.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"

namespace qv::agent {
namespace {

using nlohmann::json;
using prep_routing::PrepRoute;

constexpr std::string_view kRouteSystem =
    "You route a chat message into an existing meeting-prep workspace when appropriate. Return JSON only: "
    "{\"route_to_prep\": boolean, \"prep_id\": string|null}. Choose route_to_prep=true only when the user is asking "
    "to prepare, research, save, add, update, or organize material for a specific existing meeting, prep, "
    "interview, or event. Match semantically using the candidate titles. If no candidate is clearly referenced, "
    "return false. Never invent a prep id.";
// The reply is one small JSON object; a short budget also bounds the wait it adds before each
// general or meeting chat answer.
constexpr std::uint32_t kRouteTokens = 320;

// A message must ask for prep work before title words may route it.
constexpr std::array<std::string_view, 14> kRouteKeywords = {
    "prep",     "prepare",  "research", "save",       "add",    "brief",    "briefing",
    "interview", "questions", "document", "attachment", "attach", "organize", "update"};
constexpr std::array<std::string_view, 14> kStopWords = {
    "with", "that", "this", "from",  "into",   "prep",     "need",
    "lets", "about", "please", "meeting", "prepare", "research", "interview"};
// Words of three bytes or less (and, for, Q3) would match a title to too many messages.
constexpr std::size_t kMinWordBytes = 4;

constexpr std::string_view kResearchSystem =
    "Based on this conversation and meeting context, what should be researched in the background to help the user "
    "prepare? Think about what's missing, what angles haven't been explored, what would make the user more "
    "confident going in.\n\nReply with one research suggestion per line:\nRESEARCH: specific_search_query — why "
    "this would help\n\nBe specific with queries. Don't repeat what's already known.\nIf nothing useful to "
    "research, reply: NONE";
// Room for a handful of "RESEARCH:" lines with their reasons; a low temperature keeps the queries
// on what the conversation named.
constexpr std::uint32_t kResearchTokens = 2000;
constexpr float kResearchTemperature = 0.2f;
// A prep with this many open tasks gets no more suggestions.
constexpr std::int64_t kMaxOpenTasks = 11;
// What is already known keeps the model from suggesting it again; more of it takes from the
// prompt the meeting context and the message share.
constexpr std::size_t kFactsRead = 5000;
constexpr std::size_t kFactsShown = 3000;
constexpr std::string_view kResearchPrefix = "RESEARCH:";
// The length of kResearchPrefix: a shorter line cannot start with it.
constexpr std::size_t kMinSuggestionLine = 9;
// A query of a few letters ("AI", "Q3") is a fragment, too broad to be worth a research task.
constexpr std::size_t kMinQueryBytes = 4;
// Lower runs first once a prep's own tasks are put ahead: behind planned research (1) and
// transcript scans (2), ahead of fact reviews (4) and deepening (6).
constexpr std::int32_t kResearchPriority = 3;

// Letters and digits make words; pieces of 3 bytes or less and the stop words are dropped.
std::vector<std::string> routing_words(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        std::string word = to_lower_full(trim_unicode(piece));
        piece.clear();
        if (word.size() < kMinWordBytes) return;
        for (auto stop : kStopWords)
            if (word == stop) return;
        out.push_back(std::move(word));
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t n = code_point_at(text, i, c);
        if (is_unicode_alphanumeric(c))
            piece.append(text.substr(i, n));
        else
            flush();
        i += n;
    }
    flush();
    return out;
}

std::optional<std::optional<PrepRoute>> read_decision(std::string_view text, const std::vector<PrepRoute>& candidates) {
    nlohmann::ordered_json value;
    auto duplicates = llm::parse_json_checked(text, value);
    if (!duplicates || !duplicates->empty() || !value.is_object()) return std::nullopt;
    auto route = value.find("route_to_prep");
    if (route == value.end() || !route->is_boolean()) return std::nullopt;
    auto id = value.find("prep_id");
    if (id != value.end() && !id->is_null() && !id->is_string()) return std::nullopt;
    std::optional<PrepRoute> none;
    if (!route->get<bool>() || id == value.end() || id->is_null()) return none;
    for (const auto& c : candidates)
        if (c.prep_id == id->get_ref<const std::string&>()) return std::optional<PrepRoute>(c);
    return none;
}

}  // namespace

namespace prep_routing {

std::optional<std::optional<PrepRoute>> read_route_reply(std::string_view reply,
                                                         const std::vector<PrepRoute>& candidates) {
    std::string_view text = trim(reply);
    if (auto decision = read_decision(text, candidates)) return decision;
    auto open = text.find('{');
    auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
    return read_decision(text.substr(open, close - open + 1), candidates);
}

std::optional<PrepRoute> keyword_route(std::string_view message, const std::vector<PrepRoute>& candidates) {
    const std::string lower = to_lower_full(message);
    bool asked = false;
    for (auto keyword : kRouteKeywords)
        if (lower.find(keyword) != std::string::npos) asked = true;
    if (!asked) return std::nullopt;
    const auto words = routing_words(message);
    if (words.empty()) return std::nullopt;
    std::size_t best_score = 0;
    const PrepRoute* best = nullptr;
    for (const auto& c : candidates) {
        std::size_t score = 0;
        for (const auto& w : routing_words(c.title))
            for (const auto& m : words)
                if (w == m) {
                    ++score;
                    break;
                }
        if (score > best_score) {
            best_score = score;
            best = &c;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

Result<std::optional<PrepRoute>> resolve_existing_prep(const llm::SharedLlmEngine& engine, db::Database& db,
                                                       std::string_view message) {
    auto preps = db::list_meeting_preps(db);
    if (!preps) return std::unexpected(preps.error().context("list meeting preps"));
    std::vector<PrepRoute> candidates;
    for (const auto& p : *preps) {
        if (candidates.size() == kMaxCandidates) break;
        auto id = p.find("id");
        auto title = p.find("title");
        if (id == p.end() || title == p.end() || !id->is_string() || !title->is_string()) continue;
        candidates.push_back({id->get<std::string>(), title->get<std::string>()});
    }
    if (candidates.empty()) return std::optional<PrepRoute>();

    std::vector<std::string> lines;
    lines.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        lines.push_back(fmt::format("{}. id={} title={}", i + 1, candidates[i].prep_id, candidates[i].title));
    // The titles are often calendar entries', which others wrote.
    const std::string user = fmt::format("Message:\n{}\n\nExisting meeting preps:\n{}\n\nJSON:", message,
                                         wrap_outside_content(join(lines, "\n"), "the meeting preps' titles"));
    auto reply = engine.simple_chat(kRouteSystem, user, kRouteTokens, 0.0f);
    if (!reply) return std::unexpected(reply.error().context("route chat to prep"));
    if (auto decision = read_route_reply(*reply, candidates)) return *decision;
    return keyword_route(message, candidates);
}

}  // namespace prep_routing

void spawn_research_from_conversation(const llm::SharedLlmEngine& engine, db::Database& db, std::string_view prep_id,
                                      std::string_view message) {
    auto open = db::pending_task_count(db, prep_id);
    if (open && *open >= kMaxOpenTasks) return;

    const std::string block = build_meeting_context(db, prep_id);
    memory::LocalFactStore facts(db);
    auto known = facts.build_context_all(kFactsRead);
    std::string known_text = known && !known->text.empty() ? std::string(truncate_utf8(known->text, kFactsShown))
                                                           : std::string("nothing yet");
    const std::string user = fmt::format("Meeting context:\n{}\n\nWhat we already know:\n{}\n\nUser just said: {}",
                                         block, known_text, message);
    auto reply = engine.simple_chat(kResearchSystem, user, kResearchTokens, kResearchTemperature);
    if (!reply) return;

    for (auto raw : split(*reply, '\n')) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = trim(raw);
        if (line.size() < kMinSuggestionLine || !line.starts_with(kResearchPrefix)) continue;
        std::string_view suggestion = trim(line.substr(kResearchPrefix.size()));
        std::string_view query = suggestion;
        if (auto dash = suggestion.find("—"); dash != std::string_view::npos) query = suggestion.substr(0, dash);
        query = trim(query);
        if (query.size() < kMinQueryBytes) continue;
        std::string key = memory::normalize_entity(query);
        if (key.empty()) continue;
        auto exists = db::task_exists(db, "research", key);
        if (!exists || *exists) continue;
        json context = {{"depth", 0}, {"entity", key}, {"meeting_title", ""}, {"topic", key}};
        log_if_failed(db::add_agent_task(db, {.task_type = "research",
                                              .description = fmt::format("Background research: {}", suggestion),
                                              .priority = kResearchPriority,
                                              .prep_id = std::string(prep_id),
                                              .context = context.dump()}),
                      "[agent] Queueing conversation research");
    }
}

}  // namespace qv::agent
