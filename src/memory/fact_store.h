// The fact store: the assistant's long-term memory of (entity, attribute, value) statements.
//
//   memory::LocalFactStore facts(db);                       // a view over a handle you hold
//   auto id = facts.upsert("Acme", "ceo", "Dana Reyes", false, "user_approved", std::nullopt);
//   auto ctx = facts.build_context_ranked({"acme", "pricing"}, 1800);   // prompt lines + tail
//   auto removed = facts.decay_and_compact(30, 500, 0.3);
//
// Tables (`facts`, `facts_archive`, `entity_aliases`) are shared by every account on the
// machine; nothing here filters by local scope.
//
// A fact's life:
//   (none) --upsert--> current --upsert / update_fact--> current (old value archived, superseded_by = id)
//   current --locked upsert--> locked (only locked writes change it; never decayed or capped)
//   current --decay below the floor / cap / merge clash--> archived (superseded_by NULL), row gone
//   current --remove_fact--> gone, not archived
// Archived rows are never changed or deleted.
//
// Ownership and threads: LocalFactStore borrows a Database and keeps no state of its own; make
// one where you need it and drop it. Every operation holds the handle's lock from its first
// statement to its last, so it may be called from any thread that may use the handle. Writes
// from other handles meet only in the file: the unique index on (entity, attribute) is the one
// guard between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"

namespace qv::db {
class Database;
}

namespace qv::memory {

// Result prefix of a write refused because the fact is locked: "LOCKED:<id>".
inline constexpr std::string_view kLockedPrefix = "LOCKED:";
// app_settings key holding the time of the last decay pass (SQLite UTC text).
inline constexpr std::string_view kLastFactDecayKey = "fact_store.last_decay_at";

// A `facts` row as the context builders read it. Rows whose id, entity, attribute, value,
// created_at, confidence or locked cannot be read are skipped by every reader.
struct RawFact {
    std::string id;
    std::string entity;
    std::string attribute;
    std::string value;
    std::optional<std::string> source;
    double confidence = 1.0;
    bool locked = false;
    std::optional<std::string> last_accessed;
    std::int64_t access_count = 0;
    std::string created_at;
    double importance = 0.5;
    std::string source_type = "unknown";
    std::string mentioned_in_sessions = "[]";
    std::optional<std::string> last_confirmed_at;
    bool operator==(const RawFact&) const = default;
};

struct ScoredFact {
    RawFact fact;
    double score = 0.0;
};

// One fact as `search` returns it.
struct FactView {
    std::string id;
    std::string entity;
    std::string attribute;
    std::string value;
    bool locked = false;
    std::optional<std::string> source;
    std::optional<std::string> session_id;
    double confidence = 1.0;
    std::string created_at;
    bool operator==(const FactView&) const = default;
};

// One fact as `get_entity` returns it: the search view plus the agent's note and stream.
struct EntityFactView : FactView {
    std::optional<std::string> context_note;
    std::optional<std::string> stream_id;
    bool operator==(const EntityFactView&) const = default;
};

// What a view of an entity shows of one of its facts; a row get_entity skips has no brief.
struct FactBrief {
    std::string id;
    std::string attribute;
    std::string value;
    std::optional<std::string> source;
    std::optional<std::string> context_note;
    bool operator==(const FactBrief&) const = default;
};

// One version of a fact: the current value ("current") or an archived one ("archived", with
// its archiving time).
struct FactHistoryEntry {
    std::string value;
    double confidence = 1.0;
    std::optional<std::string> source;
    std::string created_at;
    std::optional<std::string> archived_at;   // set exactly when status is "archived"
    std::string status;
    bool operator==(const FactHistoryEntry&) const = default;
};

void to_json(nlohmann::json& j, const FactView& f);
void to_json(nlohmann::json& j, const EntityFactView& f);
void to_json(nlohmann::json& j, const FactHistoryEntry& e);

// Prompt lines of facts, and the entities that had facts but none that fit the budget (named
// in the text's tail). `not_shown` is always empty for build_context_all.
struct FactContext {
    std::string text;
    std::vector<std::string> not_shown;
    bool operator==(const FactContext&) const = default;
};

// The searchable text of every fact at one moment, for work that searches many times in a row
// (the research planner settling a prep's angles): each search is then a scan of memory, not a
// pass over the table. It does not follow later writes; drop it when the work is done.
class FactSearchSnapshot {
public:
    // As LocalFactStore::search_each, over the facts as they were when the snapshot was taken.
    std::vector<std::vector<FactView>> search_each(const std::vector<std::string>& queries,
                                                   std::size_t per_query) const;

private:
    friend class LocalFactStore;
    std::vector<std::size_t> matches(std::string_view query, std::size_t limit) const;

    std::vector<FactView> facts_;       // in search order
    std::string folded_;                // each fact's entity, attribute and value, ASCII lower-cased
    std::vector<std::size_t> starts_;   // where each fact's text begins in folded_
};

class LocalFactStore {
public:
    // `clock` gives "now" for ages, recency scores and touch times; it must outlive the store.
    explicit LocalFactStore(db::Database& db, const Clock& clock = SystemClock::instance());

    // --- records, writes, locks, history ---

    // Inserts (confidence 1.0) or replaces the value of the pair; the fact's id, or
    // "LOCKED:<id>" (a success) when the fact is locked and this write is not. A replaced value
    // is archived first, also when it is unchanged. An absent source or session is stored NULL.
    // Both keys are written folded (fold_lookalikes), so lookalike spellings meet one fact.
    Result<std::string> upsert(std::string_view entity, std::string_view attribute, std::string_view value,
                               bool locked, std::optional<std::string_view> source,
                               std::optional<std::string_view> session_id);
    // The same, writing `confidence` on insert and on update (upsert keeps an existing one).
    Result<std::string> upsert_with_confidence(std::string_view entity, std::string_view attribute,
                                               std::string_view value, bool locked,
                                               std::optional<std::string_view> source,
                                               std::optional<std::string_view> session_id, double confidence);
    // The user's edit of one value: false when the pair is missing or locked. The old value is
    // archived; the source becomes "user" (the value is theirs now), confidence and times stay.
    Result<bool> update_fact(std::string_view entity, std::string_view attribute, std::string_view value);
    // Deletes without archiving; an unknown id is no error.
    Status remove_fact(std::string_view id);
    // Marks facts as put into a prompt (last_accessed = now, access_count + 1), in order; the
    // first failure stops and earlier updates stay.
    Status touch_facts(const std::vector<std::string>& ids);
    // The entity's facts (exact, case-sensitive name) by attribute.
    Result<std::vector<EntityFactView>> get_entity(std::string_view entity);
    // get_entity of every one of `entities` (repeats read once) as its briefs, with one query
    // where the names can travel in it: the same facts in the same order, an entity without
    // facts mapping to an empty list.
    Result<std::map<std::string, std::vector<FactBrief>, std::less<>>> get_entity_briefs(
        const std::vector<std::string>& entities);
    // The same for every entity, from one pass over the table: cheaper than the lookups once
    // most entities are wanted.
    Result<std::map<std::string, std::vector<FactBrief>, std::less<>>> all_entity_briefs();
    // Facts whose entity, attribute or value contains `query` (ASCII case-insensitive), highest
    // confidence then newest first, at most 50. An empty query matches every fact.
    Result<std::vector<FactView>> search(std::string_view query);
    // Per query, the first `per_query` facts `search` would give it, all from one pass over the
    // table: several searches at the cost of little more than one.
    Result<std::vector<std::vector<FactView>>> search_each(const std::vector<std::string>& queries,
                                                           std::size_t per_query);
    // Every fact's searchable text, read in one pass.
    Result<FactSearchSnapshot> search_snapshot();
    Result<std::int64_t> count();
    // The current value (when the pair exists) then the archived ones, newest first.
    Result<std::vector<FactHistoryEntry>> get_fact_history(std::string_view entity, std::string_view attribute);

    // --- entities, aliases, hierarchy ---

    Result<std::vector<std::string>> list_entities();
    // Entities with facts of the session together with `extra`, distinct, byte-wise ascending.
    Result<std::vector<std::string>> list_entities_for_session(std::string_view session_id,
                                                               const std::vector<std::string>& extra);
    // The canonical name of an alias (one step, never chained); the name itself otherwise.
    std::string resolve_entity(std::string_view name);
    Status add_alias(std::string_view alias, std::string_view canonical);
    std::optional<std::string> get_parent(std::string_view entity);
    // Gives `parent` to the entity's rows that have none; rows with a parent keep it.
    Status set_parent(std::string_view entity, std::string_view parent);
    // Moves `from`'s facts to `into` (where `into` has the attribute already, `from`'s value is
    // archived and dropped), re-parents `from`'s children and aliases `from` to `into`; the
    // number of `from` facts handled. All or nothing; merging a name into itself is refused.
    Result<std::size_t> merge_entities(std::string_view from, std::string_view into);
    // The entity with its parent and children as indented text within `budget` bytes; "" when
    // there is nothing or the first piece does not fit. Never fails.
    std::string get_entity_tree(std::string_view entity, std::size_t budget);

    // --- decay and size cap ---

    // Ages unused unlocked facts (x0.8 from 30 days, x0.5 from 60; an unreadable time counts
    // as `assumed_age_days` + 1), at most once per 24 hours; then archives and removes unlocked
    // facts below `floor` and, beyond `max_facts`, the least important ones. Returns the number
    // removed. All or nothing.
    Result<std::size_t> decay_and_compact(std::uint32_t assumed_age_days, std::size_t max_facts, double floor);
    // The size cap alone.
    Result<std::size_t> compact(std::size_t max_facts);

    // --- prompt context ---

    // Facts matching the terms (with their entities' children and parent), best first, packed
    // into `budget` bytes (a line costs its length + 1); the entities left out are named in a
    // tail outside the budget. No match: build_context_all. Marks what it shows as used.
    Result<FactContext> build_context_ranked(const std::vector<std::string>& terms, std::size_t budget);
    // Every fact by confidence until the first line that does not fit. Marks what it shows.
    Result<FactContext> build_context_all(std::size_t budget);
    // The entity's facts as "attribute: value (source)" lines; for a name without facts, up to
    // 30 "[entity] attribute: value" lines of entities whose name contains it.
    Result<std::string> format_entity_context(std::string_view entity);
    // Relevance of a fact to the terms at `now` (Unicode case-insensitive).
    static double score_fact(const RawFact& fact, const std::vector<std::string>& terms, SystemTime now);

private:
    Result<std::string> upsert_impl(std::string_view entity, std::string_view attribute, std::string_view value,
                                    bool locked, std::optional<std::string_view> source,
                                    std::optional<std::string_view> session_id, std::optional<double> confidence);
    Result<std::size_t> archive_and_delete(const std::vector<std::string>& ids);

    db::Database& db_;
    const Clock& clock_;
};

// Edit distance in Unicode characters (insert, delete, substitute: 1 each); exact comparison,
// so callers lower-case first when case should not count.
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace qv::memory
