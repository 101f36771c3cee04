// Stored facts as prompt lines: "[entity] attribute: value (source)".
//
// Budgets count bytes; a line costs its length plus its line feed. The ranked form may skip a
// long line and still take shorter ones after it; the plain form stops at the first line that
// does not fit. Both mark what they emit as used, which restarts the fact's age for decay and
// raises its score next time.
#include <algorithm>
#include <unordered_set>

#include "core/code_points.h"
#include "core/text.h"
#include "db/database.h"
#include "memory/fact_sql.h"
#include "memory/fact_store.h"

namespace qv::memory {
namespace {

// Points of the relevance score.
constexpr double kEntityEqualsTerm = 20.0;
constexpr double kContainsTerm = 10.0;
constexpr double kLockedBonus = 5.0;
constexpr double kConfidentAbove = 0.8;
constexpr double kConfidentBonus = 3.0;
constexpr double kUsedLatelyBonus = 5.0;
constexpr double kAccessCountCap = 10.0;
constexpr double kCreatedLatelyBonus = 3.0;
constexpr double kImportanceWeight = 20.0;
constexpr double kChildBonus = 10.0;
constexpr double kParentBonus = 12.0;
constexpr std::int64_t kLatelyS = 86400;
// Rows read per query: direct matches per term, children and parent facts per entity, fuzzy
// entity lines.
constexpr int kDirectLimit = 200;
constexpr int kChildLimit = 50;
constexpr int kParentLimit = 30;

enum class FactQuery { Direct, Children, Parent, All };

// One text per query shape, built once: the statement cache keys on it.
const std::string& fact_context_sql(FactQuery q) {
    static const std::string texts[] = {
        fmt::format("SELECT {} FROM facts WHERE entity LIKE ?1 ESCAPE '\\' OR attribute LIKE ?1 ESCAPE '\\' "
                    "OR value LIKE ?1 ESCAPE '\\' ORDER BY confidence DESC LIMIT {}",
                    detail::kRawFactColumns, kDirectLimit),
        fmt::format("SELECT {} FROM facts WHERE parent_entity = ?1 LIMIT {}", detail::kRawFactColumns, kChildLimit),
        fmt::format("SELECT {} FROM facts WHERE entity = ?1 LIMIT {}", detail::kRawFactColumns, kParentLimit),
        fmt::format("SELECT {} FROM facts ORDER BY confidence DESC, created_at DESC", detail::kRawFactColumns),
    };
    return texts[static_cast<int>(q)];
}

std::vector<std::string> fact_context_lower(const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    out.reserve(terms.size());
    for (const auto& t : terms) out.push_back(to_lower_utf8(t));
    return out;
}

// Less than a day before `now`, or in the future; an unreadable time is never recent.
bool fact_context_lately(const std::optional<std::string>& text, SystemTime now) {
    if (!text) return false;
    auto at = detail::parse_fact_time(*text);
    return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() < kLatelyS;
}

double fact_context_score(const RawFact& f, const std::vector<std::string>& lowered_terms, SystemTime now) {
    const std::string entity = to_lower_utf8(f.entity);
    const std::string attribute = to_lower_utf8(f.attribute);
    const std::string value = to_lower_utf8(f.value);
    double score = 0.0;
    for (const auto& term : lowered_terms) {
        if (term == entity) score += kEntityEqualsTerm;
        // An empty term is contained in everything.
        if (entity.find(term) != std::string::npos || attribute.find(term) != std::string::npos ||
            value.find(term) != std::string::npos)
            score += kContainsTerm;
    }
    if (f.locked) score += kLockedBonus;
    if (f.confidence > kConfidentAbove) score += kConfidentBonus;
    if (fact_context_lately(f.last_accessed, now)) score += kUsedLatelyBonus;
    score += std::min(static_cast<double>(f.access_count), kAccessCountCap);
    if (fact_context_lately(f.created_at, now)) score += kCreatedLatelyBonus;
    score += kImportanceWeight * f.importance;
    return score;
}

std::string fact_context_line(const RawFact& f) {
    if (f.source) return fmt::format("[{}] {}: {} ({})", f.entity, f.attribute, f.value, *f.source);
    return fmt::format("[{}] {}: {}", f.entity, f.attribute, f.value);
}

bool fact_context_blank(std::string_view term) { return trim_end_unicode(trim_start_unicode(term)).empty(); }

}  // namespace

double LocalFactStore::score_fact(const RawFact& fact, const std::vector<std::string>& terms, SystemTime now) {
    return fact_context_score(fact, fact_context_lower(terms), now);
}

Result<FactContext> LocalFactStore::build_context_ranked(const std::vector<std::string>& terms, std::size_t budget) {
    FactContext out;
    std::vector<std::string> kept;
    {
        auto lock = db_.lock();
        const SystemTime now = clock_.system_now();
        const auto lowered = fact_context_lower(terms);
        std::unordered_set<std::string> taken;
        std::vector<ScoredFact> candidates;
        auto add = [&](RawFact&& f, double bonus) {
            if (!taken.insert(f.id).second) return;
            const double score = fact_context_score(f, lowered, now) + bonus;
            candidates.push_back({std::move(f), score});
        };

        // One read transaction: the file is locked once, not once per statement.
        auto gathered = db_.transaction([&]() -> Status {
            for (const auto& term : terms) {
                // A blank term finds nothing by itself but still scores below.
                if (fact_context_blank(term)) continue;
                auto rows =
                    detail::read_raw_facts(db_, fact_context_sql(FactQuery::Direct), {detail::like_anywhere(term)});
                if (!rows) return std::unexpected(rows.error());
                for (auto& f : *rows) add(std::move(f), 0.0);
            }
            if (candidates.empty()) return {};

            // Children and the parent of every matched entity join in; a failed lookup adds
            // nothing. A parent read once has nothing new to give a second time.
            std::vector<std::string> matched;
            std::unordered_set<std::string> matched_set, parents_read;
            for (const auto& c : candidates)
                if (matched_set.insert(c.fact.entity).second) matched.push_back(c.fact.entity);
            for (const auto& entity : matched) {
                if (auto children = detail::read_raw_facts(db_, fact_context_sql(FactQuery::Children), {entity}))
                    for (auto& f : *children) add(std::move(f), kChildBonus);
                auto parent = get_parent(entity);
                if (!parent || !parents_read.insert(*parent).second) continue;
                if (auto facts = detail::read_raw_facts(db_, fact_context_sql(FactQuery::Parent), {*parent}))
                    for (auto& f : *facts) add(std::move(f), kParentBonus);
            }
            return {};
        });
        if (!gathered) return std::unexpected(gathered.error());
        if (candidates.empty()) {
            lock.unlock();
            return build_context_all(budget);
        }

        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const ScoredFact& a, const ScoredFact& b) { return a.score > b.score; });

        std::vector<std::string> lines, seen;
        std::unordered_set<std::string> seen_set, shown;
        std::size_t total = 0;
        for (const auto& c : candidates) {
            if (seen_set.insert(c.fact.entity).second) seen.push_back(c.fact.entity);
            std::string line = fact_context_line(c.fact);
            if (total + line.size() + 1 > budget) continue;   // a shorter line further down may fit
            total += line.size() + 1;
            lines.push_back(std::move(line));
            kept.push_back(c.fact.id);
            shown.insert(c.fact.entity);
        }
        for (auto& entity : seen)
            if (!shown.contains(entity)) out.not_shown.push_back(std::move(entity));
        out.text = join(lines, "\n");
        // The tail is outside the budget: the model learns what it may ask for.
        if (!out.not_shown.empty())
            out.text += fmt::format("\n[Also available: {} — ask if needed]", join(out.not_shown, ", "));
    }
    (void)touch_facts(kept);
    return out;
}

Result<FactContext> LocalFactStore::build_context_all(std::size_t budget) {
    FactContext out;
    std::vector<std::string> kept;
    {
        auto lock = db_.lock();
        auto rows = detail::read_raw_facts(db_, fact_context_sql(FactQuery::All), {});
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::string> lines;
        std::size_t total = 0;
        for (const auto& f : *rows) {
            std::string line = fact_context_line(f);
            if (total + line.size() + 1 > budget) break;
            total += line.size() + 1;
            lines.push_back(std::move(line));
            kept.push_back(f.id);
        }
        out.text = join(lines, "\n");
    }
    (void)touch_facts(kept);
    return out;
}

Result<std::string> LocalFactStore::format_entity_context(std::string_view entity) {
    auto lock = db_.lock();
    auto own = detail::read_kept_rows<std::string>(
        db_, "SELECT attribute, value, source FROM facts WHERE entity = ?1 ORDER BY confidence DESC, created_at DESC",
        {entity}, [](const db::Statement& r) -> std::optional<std::string> {
            auto attribute = detail::text_col(r, 0), value = detail::text_col(r, 1);
            if (!attribute || !value) return std::nullopt;
            if (auto source = detail::text_col(r, 2)) return fmt::format("{}: {} ({})", *attribute, *value, *source);
            return fmt::format("{}: {}", *attribute, *value);
        });
    if (!own) return std::unexpected(own.error());
    if (!own->empty()) return join(*own, "\n");

    // Also finds a name given only in part ("Acme" for "Acme Corp").
    auto near = detail::read_kept_rows<std::string>(
        db_,
        "SELECT entity, attribute, value FROM facts WHERE entity LIKE ?1 ESCAPE '\\' "
        "ORDER BY entity, confidence DESC, created_at DESC LIMIT 30",
        {detail::like_anywhere(entity)}, [](const db::Statement& r) -> std::optional<std::string> {
            auto e = detail::text_col(r, 0), attribute = detail::text_col(r, 1), value = detail::text_col(r, 2);
            if (!e || !attribute || !value) return std::nullopt;
            return fmt::format("[{}] {}: {}", *e, *attribute, *value);
        });
    if (!near) return std::unexpected(near.error());
    return join(*near, "\n");
}

}  // namespace qv::memory
