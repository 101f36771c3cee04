// Knowledge domains: the digest of what the fact store knows about one entity (a person, a
// company, a product), one `domain_index` row per entity, and their use in live conversation.
//
//   auto pack = domains::build_entity_domain(db, engine, "acme_corp");   // none: no facts or unchanged
//   auto index = domains::load_domain_index(db);
//   auto ids = domains::detect_active_domains(recent_text, *index, active);   // caller's list, caller's lock
//   auto ctx = domains::assemble_domain_context(primary, secondary, open_items, std::nullopt);
//   auto summary = domains::run_idle_intelligence(db, engine);
//
// A domain row holds a model-written briefing (or a fallback line when no model is loaded),
// keywords that match live text, the domains of related entities (`entity_relationships`), the
// ids of the facts it was built from and `facts_hash`, the SipHash-1-3 of those facts. The row
// is rewritten only when the hash differs; another part marks a domain stale by emptying its
// hash. Rows are never deleted here; relationship rows are only inserted. Neither table has a
// local scope: every account on the machine shares them.
//
// Threads: the builders and the idle run take the handle's lock per step and release it while
// they wait for the model, so other users of the same Database are not held up by a reply;
// two builds of one entity both write and the later one wins. Detection and context assembly
// are pure; each caller keeps its list of active domains behind its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::memory {

inline constexpr std::string_view kDomainIdPrefix = "entity:";

// One fact as a domain sees it. Packs loaded from the table carry only the id.
struct FactRef {
    std::string id;
    std::string entity;
    std::string attribute;
    std::string value;
    double importance = 0.5;
    bool operator==(const FactRef&) const = default;
};

// Stored as {"fact_a_id", "fact_b_id", "description"} or as an array of the three.
struct Contradiction {
    std::string fact_a_id;
    std::string fact_b_id;
    std::string description;
    bool operator==(const Contradiction&) const = default;
};

struct DomainPack {
    std::string id;                      // "entity:" + entity
    std::optional<std::string> entity;   // none when the row's column is NULL
    std::string name;                    // the entity with "_" as spaces
    std::string briefing_text;
    std::vector<FactRef> facts;          // built: all the entity's facts; loaded: ids only
    std::vector<std::string> keywords;   // at most 20
    std::vector<std::string> related_domains;   // domain ids, duplicates kept
    std::vector<Contradiction> contradictions;
    std::string facts_hash;                     // 16 lower-case hex digits when built here
    std::optional<std::string> last_built;      // built: RFC 3339 UTC; loaded: the column's text
    bool operator==(const DomainPack&) const = default;
};

// One entry of a caller's list of domains active in the conversation.
struct ActiveDomain {
    std::string domain_id;   // "entity:" followed by the entity
    std::chrono::steady_clock::time_point activated_at;
    double score = 0.0;      // the last score the domain was given
    bool operator==(const ActiveDomain&) const = default;
};

struct IdleIntelligenceSummary {
    std::size_t domains_rebuilt = 0;
    std::size_t facts_decayed = 0;
    std::size_t facts_archived = 0;
    std::size_t entities_merged = 0;
    bool operator==(const IdleIntelligenceSummary&) const = default;
};

namespace domains {

// An active domain leaves the list this long after it came; a fading one (its domain no longer
// offered) is kept at least kActiveDomainGrace.
inline constexpr std::chrono::seconds kActiveDomainLifetime{300};
inline constexpr std::chrono::seconds kActiveDomainGrace{30};
inline constexpr std::size_t kMaxActiveDomains = 5;
inline constexpr std::size_t kMaxDomainKeywords = 20;

// Records one relationship; a row with the same (a, b, type) stays as it was.
Status add_relationship(db::Database& db, std::string_view entity_a, std::string_view entity_b,
                        std::string_view relationship_type, double confidence,
                        std::optional<std::string_view> source_session_id);
// (other entity, relationship type): the rows where the entity is `entity_a`, then those where
// it is `entity_b`, as stored; duplicates kept.
Result<std::vector<std::pair<std::string, std::string>>> get_related_entities(db::Database& db,
                                                                              std::string_view entity);
// Every stored domain, most recently built first. Rows whose name or briefing is not text are
// left out; a list column that does not parse loads as an empty list.
Result<std::vector<DomainPack>> load_domain_index(db::Database& db);
// Fills the entity, attribute, value and importance of the pack's fact entries (a loaded pack
// carries only their ids) from `facts`; an entry whose fact is gone stays as it is.
Status load_domain_facts(db::Database& db, DomainPack& pack);
// Rebuilds one entity's domain: none when it has no facts or its facts are unchanged since the
// stored build (nothing written), the new pack otherwise.
Result<std::optional<DomainPack>> build_entity_domain(db::Database& db, const llm::SharedLlmEngine& engine,
                                                      std::string_view entity);
// Builds every entity with at least 3 facts whose facts changed; the number of rows written.
// Fails only when the entity list cannot be read.
Result<std::size_t> rebuild_stale_domains(db::Database& db, const llm::SharedLlmEngine& engine);

// Scores the domains against the text (10 per keyword found, 5 when already active, 3 per
// active related domain), updates `active` and returns its ids, highest score first, at most 5.
std::vector<std::string> detect_active_domains(std::string_view text, const std::vector<DomainPack>& domains,
                                               std::vector<ActiveDomain>& active,
                                               const Clock& clock = SystemClock::instance());
// "## name\nbriefing" sections (primary, open items, secondary, details, contradictions);
// "" for empty inputs.
std::string assemble_domain_context(const std::vector<DomainPack>& primary, const std::vector<DomainPack>& secondary,
                                    std::string_view open_items, std::optional<std::string_view> details);

// One upkeep pass while the machine is idle: stale domains, fading of facts unused for two
// weeks, archiving of facts never used in 90 days (at most 50), and merging of entities whose
// names differ by a typo once the model agrees (at most 5). Nothing at all without a model.
// Fails only when the archive candidates cannot be read.
Result<IdleIntelligenceSummary> run_idle_intelligence(db::Database& db, const llm::SharedLlmEngine& engine);

}  // namespace domains
}  // namespace qv::memory
