#include "agent/knowledge_audit.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/tool_args.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/sessions.h"
#include "memory/fact_store.h"

namespace qv::agent {
namespace {

// Each entity costs a read, and pairs are compared all against all, so the audit looks at the first
// entities only. Names under four bytes are too short for an edit distance of two to mean a typo.
constexpr std::size_t kShallowEntitiesRead = 100;
// An entity with two facts or fewer is little more than its name; higher lists entities that
// already have a profile and buries the thin ones.
constexpr std::size_t kShallowMaxFacts = 2;
constexpr std::size_t kDuplicateNames = 80;
constexpr std::size_t kDuplicateMinBytes = 4;
constexpr std::size_t kDuplicateMaxDistance = 2;

std::string_view plural(std::size_t n) { return n == 1 ? "" : "s"; }

std::string section(std::string_view heading, const std::vector<std::string>& lines) {
    return fmt::format("\n{}\n{}", heading, join(lines, "\n"));
}

std::vector<std::string> shallow_entity_lines(memory::LocalFactStore& facts, const std::vector<std::string>& entities) {
    std::vector<std::string> lines;
    std::size_t n = std::min(entities.size(), kShallowEntitiesRead);
    for (std::size_t i = 0; i < n; ++i) {
        auto rows = facts.get_entity(entities[i]);
        std::size_t count = rows ? rows->size() : 0;
        if (count <= kShallowMaxFacts)
            lines.push_back(fmt::format("  {} ({} fact{})", display_key(entities[i]), count, plural(count)));
    }
    return lines;
}

std::vector<std::string> duplicate_lines(const std::vector<std::string>& entities) {
    std::vector<std::string> lines;
    std::size_t n = std::min(entities.size(), kDuplicateNames);
    for (std::size_t i = 0; i < n; ++i) {
        if (entities[i].size() < kDuplicateMinBytes) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (entities[j].size() < kDuplicateMinBytes) continue;
            std::size_t d = memory::levenshtein(entities[i], entities[j]);
            if (d <= kDuplicateMaxDistance) {
                lines.push_back(fmt::format("  '{}' vs '{}' (differ by {} char{})", display_key(entities[i]),
                                            display_key(entities[j]), d, plural(d)));
            }
        }
    }
    return lines;
}

struct VagueFact {
    std::string entity;
    std::string attribute;
    std::string value;
};

// Important unlocked facts whose value is too short to say much.
Result<std::vector<std::string>> vague_fact_lines(db::Database& db) {
    auto rows = db.query(
        "SELECT entity, attribute, value FROM facts WHERE importance > 0.5 AND COALESCE(locked, 0) = 0 "
        "AND LENGTH(value) < 25 AND LENGTH(value) > 0 ORDER BY importance DESC LIMIT 10",
        {}, [](const db::Statement& r) { return VagueFact{r.text(0), r.text(1), r.text(2)}; });
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> lines;
    lines.reserve(rows->size());
    for (const auto& f : *rows) {
        lines.push_back(fmt::format("  {}.{} = '{}' — could be more specific", display_key(f.entity),
                                    display_key(f.attribute), f.value));
    }
    return lines;
}

std::string meetings_section(db::Database& db) {
    auto sessions = db::list_sessions(db);
    std::size_t total = sessions ? sessions->size() : 0;
    std::size_t empty = 0;
    std::size_t orphaned = 0;
    if (sessions) {
        for (const auto& s : *sessions) {
            if (!s.ended_at) ++orphaned;
            else if (s.total_segments == 0) ++empty;
        }
    }
    std::vector<std::string> health;
    if (empty > 0)
        health.push_back(fmt::format("  {} empty meeting{} (no recording) — safe to remove", empty, plural(empty)));
    if (orphaned > 0) {
        health.push_back(fmt::format("  {} orphaned session{} (never ended, probably from a crash)", orphaned,
                                     plural(orphaned)));
    }
    if (health.empty()) return fmt::format("\nMEETINGS: {} total — all clean", total);
    return fmt::format("\nMEETINGS: {} total\n{}", total, join(health, "\n"));
}

}  // namespace

std::string execute_audit_knowledge(db::Database& db) {
    memory::LocalFactStore facts(db);
    auto entities = facts.list_entities();
    std::vector<std::string> names = entities ? std::move(*entities) : std::vector<std::string>();

    std::vector<std::string> sections;
    sections.push_back(fmt::format("KNOWLEDGE BASE: {} facts across {} entities", facts.count().value_or(0),
                                   names.size()));
    if (auto lines = shallow_entity_lines(facts, names); !lines.empty())
        sections.push_back(section("SHALLOW ENTITIES (need more research):", lines));
    if (auto lines = duplicate_lines(names); !lines.empty())
        sections.push_back(section("POSSIBLE DUPLICATES (may need merging):", lines));
    if (auto lines = vague_fact_lines(db); lines && !lines->empty())
        sections.push_back(section("VAGUE FACTS (need deepening):", *lines));
    sections.push_back(meetings_section(db));
    if (auto tasks = db::get_tasks_needing_approval(db); tasks && !tasks->empty()) {
        std::vector<std::string> lines;
        lines.reserve(tasks->size());
        for (const auto& t : *tasks) lines.push_back(fmt::format("  [{}] {}", t.id, t.description));
        sections.push_back(section("ITEMS NEEDING YOUR APPROVAL:", lines));
    }
    if (auto pending = db::pending_task_count(db, std::nullopt); pending && *pending > 0) {
        sections.push_back(fmt::format("\nBACKGROUND QUEUE: {} task{} pending (will run during idle time)", *pending,
                                       plural(static_cast<std::size_t>(*pending))));
    }
    return join(sections, "\n");
}

namespace tools {
ToolResult audit_knowledge(const ToolCall& call) { return execute_audit_knowledge(call.db); }
}  // namespace tools

}  // namespace qv::agent
