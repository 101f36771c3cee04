// Building, storing and reading knowledge domains, and the relationships between entities.
#include "memory/domains.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/hash.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/commitments.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "memory/domain_prompts.h"
#include "memory/fact_sql.h"
#include "memory/fact_store.h"

namespace qv::memory::domains {

namespace {

using detail::number_col;
using detail::text_col;

// The model sees at most this many facts; the fallback briefing names the first few.
constexpr std::size_t kBriefingFacts = 30;
constexpr std::size_t kFallbackFacts = 5;
// The briefing asked for is two to five sentences; 500 tokens hold that with room, and stop a
// ramble. A little warmth lets the sentences read as prose, low enough to stay with the facts.
constexpr std::uint32_t kBriefingMaxTokens = 500;
constexpr float kBriefingTemperature = 0.3f;
// Keywords taken from fact values must be at least this long, so short words ("fast", "12m")
// do not light a domain up in every conversation.
constexpr std::size_t kMinValueKeywordBytes = 5;

std::string domains_name_of(std::string_view entity) { return replace_all(entity, "_", " "); }

// A row of "SELECT id, entity, attribute, value, COALESCE(importance, 0.5)" is a fact of a domain
// when its first four columns are text and the last a number.
bool domains_fact_row(const db::Statement& r) {
    for (int col = 0; col < 4; ++col)
        if (r.column_type(col) != db::ColumnType::Text) return false;
    return number_col(r, 4).has_value();
}

std::optional<FactRef> domains_read_fact(const db::Statement& r) {
    if (!domains_fact_row(r)) return std::nullopt;
    return FactRef{r.text(0), r.text(1), r.text(2), r.text(3), *number_col(r, 4)};
}

// SipHash-1-3 (zero key) of entity, attribute and value of each fact in order, each followed by
// one 0xFF byte; 16 lower-case hex digits.
class DomainsHashStream {
public:
    void add(std::string_view entity, std::string_view attribute, std::string_view value) {
        for (auto part : {entity, attribute, value}) {
            stream_ += part;
            stream_.push_back(static_cast<char>(0xFF));
        }
    }
    std::string digest() const { return digest_of(stream_); }
    static std::string digest_of(std::string_view stream) { return fmt::format("{:016x}", siphash13(stream)); }

private:
    std::string stream_;
};

std::string domains_facts_hash(const std::vector<FactRef>& facts) {
    DomainsHashStream stream;
    for (const auto& f : facts) stream.add(f.entity, f.attribute, f.value);
    return stream.digest();
}

// What one pass over the facts table tells the rebuild of each entity: its row count (the
// count query's) and its facts hash as the build would compute it, equal importances taken in
// attribute order (the order SQLite's plan for the build's query gives them; were it another,
// the hash would differ from the stored one and the build decide, which only costs its
// queries). Entities come in list_entities' byte order; the table is read as it lies, which
// costs a third of reading it in order, and each entity's facts are ordered here.
class DomainsScan {
public:
    static Result<DomainsScan> read(db::Database& db) {
        auto st = db.prepare("SELECT id, entity, attribute, value, COALESCE(importance, 0.5) FROM facts");
        if (!st) return std::unexpected(st.error());
        DomainsScan scan;
        auto group = scan.entities_.end();
        while (true) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            // list_entities and the count query see only text entities.
            if (st->column_type(1) != db::ColumnType::Text) continue;
            const auto entity = st->text_view(1);
            if (group == scan.entities_.end() || group->first != entity)
                group = scan.entities_.try_emplace(std::string(entity)).first;
            ++group->second.rows;
            if (!domains_fact_row(*st)) continue;
            // What the hash takes of the fact, in one piece of the scan's text: attribute, 0xFF,
            // value, 0xFF.
            const auto attribute = st->text_view(2), value = st->text_view(3);
            group->second.facts.push_back({*number_col(*st, 4), scan.text_.size(), attribute.size(),
                                           attribute.size() + value.size() + 2});
            scan.text_.append(attribute).append(1, '\xFF').append(value).append(1, '\xFF');
        }
        return scan;
    }

    // Each entity with its row count and its facts hash, none when it has no fact the build
    // would read.
    template <class Each>
    void each(Each&& f) {
        std::vector<std::pair<const std::string, Entity>*> ordered;
        ordered.reserve(entities_.size());
        for (auto& e : entities_) ordered.push_back(&e);
        std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        std::string stream;
        for (auto* e : ordered) {
            const std::string& entity = e->first;
            Entity& found = e->second;
            std::optional<std::string> hash;
            if (!found.facts.empty()) {
                auto attribute = [&](const Fact& f) { return std::string_view(text_).substr(f.at, f.attribute_bytes); };
                std::stable_sort(found.facts.begin(), found.facts.end(), [&](const Fact& a, const Fact& b) {
                    return a.importance != b.importance ? a.importance > b.importance : attribute(a) < attribute(b);
                });
                stream.clear();
                for (const auto& fact : found.facts)
                    stream.append(entity).append(1, '\xFF').append(std::string_view(text_).substr(fact.at, fact.bytes));
                hash = DomainsHashStream::digest_of(stream);
            }
            f(entity, found.rows, hash);
        }
    }

private:
    struct Fact {
        double importance;
        std::size_t at;   // its piece in text_
        std::size_t attribute_bytes;
        std::size_t bytes;
    };
    struct Entity {
        std::int64_t rows = 0;
        std::vector<Fact> facts;
    };
    // Rows lie in no entity order: grouped by hash, ordered once at the end.
    std::unordered_map<std::string, Entity> entities_;
    std::string text_;
};

// The stored hash of each domain as the build reads it: the first row of an entity, text only.
std::map<std::string, std::string, std::less<>> domains_stored_hashes(db::Database& db) {
    std::map<std::string, std::string, std::less<>> out;
    auto rows = detail::read_kept_rows<std::pair<std::string, std::string>>(
        db, "SELECT entity, facts_hash FROM domain_index WHERE entity IS NOT NULL ORDER BY entity, rowid", {},
        [](const db::Statement& r) -> std::optional<std::pair<std::string, std::string>> {
            auto entity = text_col(r, 0);
            if (!entity) return std::nullopt;
            return std::pair{std::move(*entity), text_col(r, 1).value_or(std::string(1, '\0'))};
        });
    // A failed read leaves every decision to the builds.
    for (auto& [entity, hash] : rows.value_or(std::vector<std::pair<std::string, std::string>>{}))
        out.try_emplace(std::move(entity), std::move(hash));
    return out;
}

// The name, the entity's parts longer than 3 bytes, then the lower-cased words of the values
// (5 bytes or more, first occurrence only); the first 20.
std::vector<std::string> domains_keywords(std::string_view entity, const std::string& name,
                                          const std::vector<FactRef>& facts) {
    std::vector<std::string> out{name};
    for (auto part : split(entity, '_'))
        if (part.size() > 3) out.emplace_back(part);
    for (const auto& f : facts) {
        // Later candidates would be cut off anyway.
        if (out.size() >= kMaxDomainKeywords) break;
        for (auto word : split_unicode_whitespace(f.value)) {
            std::string lower = to_lower_full(trim_non_alphanumeric(word));
            if (lower.size() < kMinValueKeywordBytes || std::find(out.begin(), out.end(), lower) != out.end())
                continue;
            out.push_back(std::move(lower));
        }
    }
    if (out.size() > kMaxDomainKeywords) out.resize(kMaxDomainKeywords);
    return out;
}

// "owner: description" of each open commitment whose owner or description names the domain
// (any case); commitments without a text owner and description are left out.
std::vector<std::string> domains_open_items(const std::string& name, const std::vector<nlohmann::json>& commitments) {
    const std::string needle = to_lower_full(name);
    std::vector<std::string> out;
    for (const auto& c : commitments) {
        auto owner = c.find("owner"), description = c.find("description");
        if (owner == c.end() || description == c.end() || !owner->is_string() || !description->is_string()) continue;
        const auto& o = owner->get_ref<const std::string&>();
        const auto& d = description->get_ref<const std::string&>();
        if (to_lower_full(o).find(needle) == std::string::npos && to_lower_full(d).find(needle) == std::string::npos)
            continue;
        out.push_back(fmt::format("{}: {}", o, d));
    }
    return out;
}

std::string domains_json_text(const nlohmann::json& value) {
    // Replacing bad UTF-8 keeps the list rather than losing it to a throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stored list column; anything that is not an array of the element type is empty.
template <class T, class F>
std::vector<T> domains_parse_list(std::string_view text, F&& element) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<T> out;
    out.reserve(parsed->size());
    for (const auto& e : *parsed) {
        std::optional<T> v = element(e);
        if (!v) return {};
        out.push_back(std::move(*v));
    }
    return out;
}

std::optional<std::string> domains_string_element(const nlohmann::json& e) {
    if (!e.is_string()) return std::nullopt;
    return e.get<std::string>();
}

std::optional<Contradiction> domains_contradiction_element(const nlohmann::json& e) {
    std::array<const nlohmann::json*, 3> parts{};
    if (e.is_object()) {
        const char* keys[] = {"fact_a_id", "fact_b_id", "description"};
        for (std::size_t i = 0; i < 3; ++i) {
            auto it = e.find(keys[i]);
            if (it == e.end()) return std::nullopt;
            parts[i] = &*it;
        }
    } else if (e.is_array() && e.size() == 3) {
        for (std::size_t i = 0; i < 3; ++i) parts[i] = &e[i];
    } else {
        return std::nullopt;
    }
    for (const auto* p : parts)
        if (!p->is_string()) return std::nullopt;
    return Contradiction{parts[0]->get<std::string>(), parts[1]->get<std::string>(), parts[2]->get<std::string>()};
}

std::optional<DomainPack> domains_read_row(const db::Statement& r) {
    // Only entity and last_built may be NULL; any other value that is not text drops the row.
    auto nullable = [&](int col, std::optional<std::string>& out) {
        if (r.is_null(col)) return true;
        out = text_col(r, col);
        return out.has_value();
    };
    DomainPack p;
    std::array<std::optional<std::string>, 7> texts;
    const int text_cols[] = {0, 2, 3, 4, 5, 6, 7};
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!(texts[i] = text_col(r, text_cols[i]))) return std::nullopt;
    auto contradictions = text_col(r, 8);
    if (!contradictions || !nullable(1, p.entity) || !nullable(9, p.last_built)) return std::nullopt;
    p.id = std::move(*texts[0]);
    p.name = std::move(*texts[1]);
    p.briefing_text = std::move(*texts[2]);
    p.facts_hash = std::move(*texts[6]);
    for (auto& id : domains_parse_list<std::string>(*texts[5], domains_string_element))
        p.facts.push_back(FactRef{.id = std::move(id)});
    p.keywords = domains_parse_list<std::string>(*texts[3], domains_string_element);
    p.related_domains = domains_parse_list<std::string>(*texts[4], domains_string_element);
    p.contradictions = domains_parse_list<Contradiction>(*contradictions, domains_contradiction_element);
    return p;
}

using EntityPair = std::pair<std::string, std::string>;

std::optional<EntityPair> domains_read_pair(const db::Statement& r) {
    auto a = text_col(r, 0), b = text_col(r, 1);
    if (!a || !b) return std::nullopt;
    return EntityPair{std::move(*a), std::move(*b)};
}

}  // namespace

Status add_relationship(db::Database& db, std::string_view entity_a, std::string_view entity_b,
                        std::string_view relationship_type, double confidence,
                        std::optional<std::string_view> source_session_id) {
    auto n = db.execute(
        "INSERT OR IGNORE INTO entity_relationships (id, entity_a, entity_b, relationship_type, confidence, "
        "source_session_id)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {new_uuid_v4(), entity_a, entity_b, relationship_type, confidence, source_session_id});
    if (!n) return std::unexpected(n.error().context("record entity relationship"));
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> get_related_entities(db::Database& db,
                                                                              std::string_view entity) {
    auto lock = db.lock();
    auto out = detail::read_kept_rows<EntityPair>(
        db, "SELECT entity_b, relationship_type FROM entity_relationships WHERE entity_a = ?1", {entity},
        domains_read_pair);
    if (!out) return std::unexpected(out.error().context("read related entities"));
    auto reverse = detail::read_kept_rows<EntityPair>(
        db, "SELECT entity_a, relationship_type FROM entity_relationships WHERE entity_b = ?1", {entity},
        domains_read_pair);
    if (!reverse) return std::unexpected(reverse.error().context("read related entities"));
    out->insert(out->end(), std::make_move_iterator(reverse->begin()), std::make_move_iterator(reverse->end()));
    return out;
}

Result<std::vector<DomainPack>> load_domain_index(db::Database& db) {
    auto packs = detail::read_kept_rows<DomainPack>(
        db,
        "SELECT id, entity, name, briefing_text, keywords, related_domains, fact_ids, facts_hash, contradictions, "
        "last_built\nFROM domain_index ORDER BY last_built DESC",
        {}, domains_read_row);
    if (!packs) return std::unexpected(packs.error().context("load domain index"));
    return packs;
}

Status load_domain_facts(db::Database& db, DomainPack& pack) {
    if (pack.facts.empty()) return {};
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& f : pack.facts) ids.push_back(f.id);
    auto rows = detail::read_kept_rows<FactRef>(
        db,
        "SELECT id, entity, attribute, value, COALESCE(importance, 0.5) FROM facts "
        "WHERE id IN (SELECT value FROM json_each(?1))",
        {domains_json_text(ids)}, domains_read_fact);
    if (!rows) return std::unexpected(rows.error().context(fmt::format("read facts of domain {}", pack.id)));
    std::unordered_map<std::string_view, const FactRef*> by_id;
    for (const auto& f : *rows) by_id.emplace(f.id, &f);
    for (auto& entry : pack.facts)
        if (auto it = by_id.find(entry.id); it != by_id.end()) entry = *it->second;
    return {};
}

Result<std::optional<DomainPack>> build_entity_domain(db::Database& db, const llm::SharedLlmEngine& engine,
                                                      std::string_view entity) {
    DomainPack pack;
    std::string facts_text, related_text, open_items_text;
    {
        // The reads see one state of the file; the lock is let go before the model is asked,
        // so a slow reply holds up nobody else on this handle.
        auto lock = db.lock();
        auto facts = detail::read_kept_rows<FactRef>(
            db,
            "SELECT id, entity, attribute, value, COALESCE(importance, 0.5)\n"
            "FROM facts WHERE entity = ?1 ORDER BY COALESCE(importance, 0.5) DESC",
            {entity}, domains_read_fact);
        if (!facts) return std::unexpected(facts.error().context(fmt::format("read facts of {}", entity)));
        if (facts->empty()) return std::optional<DomainPack>();
        pack.facts_hash = domains_facts_hash(*facts);
        // A failed read of the stored hash only costs a rebuild.
        auto stored = db.query_one("SELECT facts_hash FROM domain_index WHERE entity = ?1", {entity},
                                   [](const db::Statement& r) { return text_col(r, 0); });
        if (stored && *stored && **stored && ***stored == pack.facts_hash) return std::optional<DomainPack>();

        pack.id = fmt::format("{}{}", kDomainIdPrefix, entity);
        pack.entity = std::string(entity);
        pack.name = domains_name_of(entity);
        pack.keywords = domains_keywords(entity, pack.name, *facts);

        auto related = get_related_entities(db, entity);
        std::vector<std::string> related_parts;
        for (const auto& [other, type] : related.value_or(std::vector<EntityPair>{})) {
            pack.related_domains.push_back(fmt::format("{}{}", kDomainIdPrefix, other));
            related_parts.push_back(fmt::format("{} {} {}", pack.name, type, domains_name_of(other)));
        }
        related_text = join(related_parts, ", ");

        auto commitments = db::get_commitments(db, "open");
        auto open_items = domains_open_items(pack.name, commitments.value_or(std::vector<nlohmann::json>{}));
        if (!open_items.empty()) open_items_text = fmt::format("\nOpen items:\n{}", join(open_items, "\n"));

        std::vector<std::string> lines;
        for (std::size_t i = 0; i < std::min(facts->size(), kBriefingFacts); ++i) {
            const auto& f = (*facts)[i];
            lines.push_back(fmt::format("- {}.{} = {}", f.entity, f.attribute, f.value));
        }
        facts_text = join(lines, "\n");
        pack.facts = std::move(*facts);
    }

    std::optional<std::string> briefing;
    if (engine.is_ready()) {
        auto prompt = domain_briefing_prompt(pack.name, facts_text, related_text, open_items_text);
        auto reply = engine.simple_chat(prompt.system, prompt.user, kBriefingMaxTokens, kBriefingTemperature);
        if (reply) briefing = std::move(*reply);
    }
    if (!briefing) {
        std::vector<std::string> first;
        for (std::size_t i = 0; i < std::min(pack.facts.size(), kFallbackFacts); ++i)
            first.push_back(fmt::format("{} = {}", pack.facts[i].attribute, pack.facts[i].value));
        briefing = fmt::format("{}: {}", pack.name, join(first, "; "));
    }
    pack.briefing_text = std::move(*briefing);

    nlohmann::json fact_ids = nlohmann::json::array();
    for (const auto& f : pack.facts) fact_ids.push_back(f.id);
    auto written = db.execute(
        "INSERT OR REPLACE INTO domain_index (id, entity, name, briefing_text, keywords, related_domains, fact_ids, "
        "facts_hash, contradictions, last_built)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now'))",
        {pack.id, entity, pack.name, pack.briefing_text, domains_json_text(pack.keywords),
         domains_json_text(pack.related_domains), domains_json_text(fact_ids), pack.facts_hash, "[]"});
    if (!written) return std::unexpected(written.error().context(fmt::format("store domain of {}", entity)));

    qv::log("[domains] Built entity domain: {} ({} facts)", entity, pack.facts.size());
    std::string built_at = to_rfc3339_ms(std::chrono::system_clock::now());
    built_at.replace(built_at.size() - 1, 1, "+00:00");
    pack.last_built = std::move(built_at);
    return std::optional<DomainPack>(std::move(pack));
}

Result<std::size_t> rebuild_stale_domains(db::Database& db, const llm::SharedLlmEngine& engine) {
    std::size_t rebuilt = 0;
    auto build = [&](const std::string& entity) {
        auto built = build_entity_domain(db, engine, entity);
        if (!built) {
            qv::log("[domains] Failed to build domain for {}: {}", entity, built.error().describe());
        } else if (*built) {
            ++rebuilt;
        }
    };
    // Two facts make no digest worth a model request. One pass over the table finds the
    // entities whose facts hash is the stored one, which the build would leave as they are: the
    // pass took two queries an entity, and the table grows with every meeting.
    if (auto scan = DomainsScan::read(db)) {
        const auto stored = domains_stored_hashes(db);
        scan->each([&](const std::string& entity, std::int64_t rows, const std::optional<std::string>& hash) {
            if (rows <= 2 || !hash) return;
            if (auto it = stored.find(entity); it != stored.end() && it->second == *hash) return;
            build(entity);
        });
    } else {
        auto entities = LocalFactStore(db).list_entities();
        if (!entities) return std::unexpected(entities.error().context("list entities for domain rebuild"));
        for (const auto& entity : *entities) {
            auto count = detail::count_entity_facts(db, entity);
            if (!count || *count <= 2) continue;
            build(entity);
        }
    }
    qv::log("[domains] Rebuilt {} domains", rebuilt);
    return rebuilt;
}

}  // namespace qv::memory::domains
