#include "agent/knowledge_tools.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/review_actions.h"
#include "agent/tool_args.h"
#include "agent/tool_proposals.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "llm/shared_engine.h"
#include "memory/domains.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"

namespace qv::agent::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kThinkReply =
    "Continue. If this thought is only a plan, execute the needed tools before responding. A plan is not done; "
    "only a real result, blocked state, or queued task with an id is a valid outcome.";
constexpr std::string_view kConfidenceSystem =
    "Rate confidence for this fact from 0.5 to 1.0. Consider source reliability.\nUser-stated = 0.95-1.0. "
    "Transcript quote with number = 0.9. Web from authoritative site = 0.8. Web general = 0.7. LLM knowledge = "
    "0.5. Reply with just a number.";
// get_person_history shares its result with commitments and up to ten meetings, so its tree gets
// less. The loop cuts results past 4000 bytes: a full tree and its relationships lose their tail there.
constexpr std::size_t kEntityTreeBudget = 5000;
constexpr std::size_t kPersonTreeBudget = 3000;
// Each meeting adds its id, title and start; more of them push the tree past the loop's cut.
constexpr std::size_t kPersonMeetings = 10;

// The fact-store key of a name the model gave, following an alias to its canonical name.
std::string resolved_entity(memory::LocalFactStore& facts, std::string_view name) {
    return facts.resolve_entity(memory::normalize_entity(name));
}

std::string attribute_key(std::string_view attribute) { return memory::normalize_attribute(attribute); }

// A value the user gave, approved or edited (its source says so) is theirs to change.
bool is_users_value(const std::optional<std::string>& source) {
    return source && to_lower_utf8(*source).starts_with("user");
}

// A reply that is a decimal number and nothing else ("0.9", "+1", "1.2"); words around it, or
// an infinite or NaN value, are no rating.
std::optional<double> parse_rating(std::string_view reply) {
    std::string_view s = trim(reply);
    if (s.starts_with('+') && !s.substr(1).starts_with('-')) s.remove_prefix(1);
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

double fallback_confidence(std::string_view source) {
    if (source.starts_with("web")) return 0.7;
    return 0.8;
}

// The source a fact the model stores is recorded under: the model's own tag, except that it
// never speaks for the user ("user", "user_approved" and the like mark what the user said or
// approved, which the fact jobs and the prep view trust); "agent" when it gave none.
std::string assistant_source(std::optional<std::string> given) {
    if (!given || to_lower_utf8(trim(*given)).starts_with("user")) return "agent";
    return std::move(*given);
}

double rate_confidence(const llm::SharedLlmEngine& llm, std::string_view entity, std::string_view attribute,
                       std::string_view value, std::string_view source) {
    auto reply = llm.simple_chat(
        kConfidenceSystem, fmt::format("Fact: {}.{} = {}\nSource: {}", entity, attribute, value, source), 100, 0.0f);
    if (reply) {
        if (auto rating = parse_rating(*reply)) return *rating;
    }
    return fallback_confidence(source);
}

bool contains_lower(const json& record, std::string_view key, std::string_view needle) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() &&
           to_lower_utf8(it->get<std::string>()).find(needle) != std::string::npos;
}

}  // namespace

ToolResult think(const ToolCall& call) {
    std::string thought;
    for (auto key : {"thought", "description", "reasoning", "text", "plan"}) {
        if (auto t = arg_opt_text(call.args, key)) {
            thought = std::move(*t);
            break;
        }
    }
    log("[agent] THINK: {}", take_utf8_chars(thought, 300));
    return std::string(kThinkReply);
}

ToolResult search_facts(const ToolCall& call) {
    auto hits = memory::LocalFactStore(call.db).search(arg_text(call.args, "query"));
    if (!hits) return std::unexpected(hits.error());
    return pretty_json(json(*hits));
}

ToolResult get_entity(const ToolCall& call) {
    memory::LocalFactStore facts(call.db);
    std::string entity = resolved_entity(facts, arg_text(call.args, "name"));
    // A name with nothing left of it names no entity; the tree's look-up by part would match all.
    if (entity.empty()) return std::string();
    std::string tree = facts.get_entity_tree(entity, kEntityTreeBudget);
    auto related = memory::domains::get_related_entities(call.db, entity);
    if (!related || related->empty()) return tree;
    std::vector<std::string> lines;
    lines.reserve(related->size());
    for (const auto& [other, type] : *related) lines.push_back(fmt::format("{} {} {}", entity, type, other));
    return fmt::format("{}\n\nRelationships:\n{}", tree, join(lines, "\n"));
}

ToolResult get_person_history(const ToolCall& call) {
    memory::LocalFactStore facts(call.db);
    std::string entity = resolved_entity(facts, arg_text(call.args, "name"));
    if (entity.empty()) return std::string("Facts:\n\n\nCommitments (0):\n[]\n\nMeetings (0):\n[]");
    std::string needle = to_lower_utf8(display_key(entity));
    std::string tree = facts.get_entity_tree(entity, kPersonTreeBudget);

    json commitments = json::array();
    if (auto all = db::get_commitments(call.db, std::nullopt)) {
        for (auto& c : *all)
            if (contains_lower(c, "owner", needle) || contains_lower(c, "description", needle))
                commitments.push_back(std::move(c));
    }
    json meetings = json::array();
    if (auto sessions = db::list_sessions(call.db)) {
        for (const auto& s : *sessions) {
            if (meetings.size() == kPersonMeetings) break;
            if (!s.title || to_lower_utf8(*s.title).find(needle) == std::string::npos) continue;
            meetings.push_back({{"id", s.id}, {"title", *s.title}, {"started_at", s.started_at}});
        }
    }
    return fmt::format("Facts:\n{}\n\nCommitments ({}):\n{}\n\nMeetings ({}):\n{}", tree, commitments.size(),
                       pretty_json(commitments), meetings.size(), pretty_json(meetings));
}

ToolResult store_fact(const ToolCall& call) {
    std::string entity = memory::normalize_entity(arg_text(call.args, "entity"));
    std::string attribute = attribute_key(arg_text(call.args, "attribute"));
    std::string value = arg_text(call.args, "value");
    std::string source = assistant_source(arg_opt_text(call.args, "source"));
    std::string context = arg_text(call.args, "context");
    std::string stream_scope = arg_text(call.args, "stream_scope");
    if (entity.empty() || value.empty()) return fail("Entity and value are required");

    // The user's value is theirs: the model's other value waits for their approval.
    memory::LocalFactStore store(call.db);
    const memory::EntityFactView* theirs = nullptr;
    auto current = store.get_entity(entity);
    if (current)
        for (const auto& f : *current)
            if (f.attribute == attribute && !f.locked && is_users_value(f.source)) theirs = &f;
    if (theirs) {
        if (theirs->value == value)
            return fmt::format("{}.{} is already {}.", display_key(entity), display_key(attribute), value);
        return file_proposal(call.db, "store_fact",
                             fmt::format("Change the fact {}.{} from '{}' to '{}'", display_key(entity),
                                         display_key(attribute), take_utf8_chars(theirs->value, 120),
                                         take_utf8_chars(value, 120)),
                             {{"action", "update_fact"}, {"attribute", attribute}, {"entity", entity}, {"value", value}},
                             {.entity = entity});
    }
    double confidence = rate_confidence(call.llm, entity, attribute, value, source);
    // Never locked: the lock is the user's hold on a fact, and what the model writes (whatever
    // a transcript or a page told it) must not take that hold or break it.
    auto id = store.upsert_with_confidence(entity, attribute, value, false, source, std::nullopt, confidence);
    if (!id) return std::unexpected(id.error());
    if (id->starts_with(memory::kLockedPrefix)) {
        return fmt::format(
            "Could not update {}.{} — it's locked. The current value is preserved. If the user "
            "insists, they can ask to unlock it first.",
            display_key(entity), display_key(attribute));
    }
    if (!context.empty()) {
        log_if_failed(call.db.execute("UPDATE facts SET context_note = ?2 WHERE id = ?1", {*id, context}),
                      "[agent-tool] Storing the fact's context");
    }
    if (!stream_scope.empty()) {
        if (auto stream = db::find_stream_by_name(call.db, stream_scope)) {
            log_if_failed(call.db.execute("UPDATE facts SET stream_id = ?2 WHERE id = ?1", {*id, *stream}),
                          "[agent-tool] Scoping the fact to its stream");
        }
    }
    auto_resolve_reviews_for_entity(call.db, entity);
    return fmt::format("Stored: {} — {} = {} (confidence: {:.0f}%)", display_key(entity), display_key(attribute), value,
                       confidence * 100.0);
}

ToolResult delete_fact(const ToolCall& call) {
    std::string entity = memory::normalize_entity(arg_text(call.args, "entity"));
    std::string attribute = attribute_key(arg_text(call.args, "attribute"));
    auto rows = memory::LocalFactStore(call.db).get_entity(entity);
    std::vector<std::string> values;
    if (rows) {
        for (const auto& f : *rows)
            if (f.entity == entity && f.attribute == attribute) values.push_back(f.value);
    }
    if (values.empty()) return fmt::format("Deleted 0 fact(s) for {}.{}", entity, attribute);
    return file_proposal(call.db, "delete_fact",
                         fmt::format("Delete the fact {}.{} = '{}'", display_key(entity), display_key(attribute),
                                     take_utf8_chars(values.front(), 120)),
                         {{"action", "delete_fact"}, {"attribute", attribute}, {"entity", entity}},
                         {.entity = entity});
}

ToolResult merge_entities(const ToolCall& call) {
    std::string source = memory::normalize_entity(arg_text(call.args, "source"));
    std::string target = memory::normalize_entity(arg_text(call.args, "target"));
    if (source.empty() || target.empty()) return fail("source and target are required");
    if (source == target) return fail("source and target are the same entity");
    auto facts = memory::LocalFactStore(call.db).get_entity(source);
    const std::size_t moving = facts ? facts->size() : 0;
    return file_proposal(call.db, "merge_entities",
                         fmt::format("Merge {} into {} ({} fact{} move; {} is removed)", display_key(source),
                                     display_key(target), moving, moving == 1 ? "" : "s", display_key(source)),
                         {{"action", "merge_entities"}, {"source", source}, {"target", target}},
                         {.entity = target});
}

ToolResult rebuild_domains(const ToolCall& call) {
    auto n = memory::domains::rebuild_stale_domains(call.db, call.llm);
    if (!n) return std::unexpected(n.error());
    return fmt::format("Rebuilt {} domains", *n);
}

ToolResult run_maintenance(const ToolCall& call) {
    auto s = memory::domains::run_idle_intelligence(call.db, call.llm);
    if (!s) return std::unexpected(s.error());
    return fmt::format("Maintenance: {} domains rebuilt, {} facts decayed, {} archived, {} entities merged",
                       s->domains_rebuilt, s->facts_decayed, s->facts_archived, s->entities_merged);
}

ToolResult summarize_topic(const ToolCall& call) {
    std::string topic = arg_text(call.args, "topic");
    auto hits = memory::LocalFactStore(call.db).search(topic);
    return fmt::format("Facts about '{}':\n{}", topic, pretty_json(hits ? json(*hits) : json::array()));
}

ToolResult get_stats(const ToolCall& call) {
    memory::LocalFactStore facts(call.db);
    auto fact_count = facts.count();
    auto entities = facts.list_entities();
    auto meetings = db::list_sessions(call.db);
    auto open = db::get_commitments(call.db, "open");
    return fmt::format("Facts: {}, Entities: {}, Meetings: {}, Open commitments: {}", fact_count.value_or(0),
                       entities ? entities->size() : 0, meetings ? meetings->size() : 0, open ? open->size() : 0);
}

}  // namespace qv::agent::tools

namespace qv::agent {

Result<std::string> delete_fact_now(db::Database& db, std::string_view entity, std::string_view attribute) {
    memory::LocalFactStore facts(db);
    auto rows = facts.get_entity(entity);
    if (!rows) return std::unexpected(rows.error());
    std::size_t count = 0;
    for (const auto& f : *rows) {
        if (f.entity != entity || f.attribute != attribute) continue;
        if (auto removed = facts.remove_fact(f.id); !removed) return std::unexpected(removed.error());
        ++count;
    }
    if (count == 0) return fail(fmt::format("Fact not found: {}.{}", entity, attribute), ErrorKind::NotFound);
    return fmt::format("Deleted {} fact(s) for {}.{}", count, entity, attribute);
}

Result<std::string> merge_entities_now(db::Database& db, std::string_view source, std::string_view target) {
    auto moved = memory::LocalFactStore(db).merge_entities(source, target);
    if (!moved) return std::unexpected(moved.error());
    return fmt::format("Merged {} → {}: {} facts updated", source, target, *moved);
}

}  // namespace qv::agent
