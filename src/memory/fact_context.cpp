// Stored facts as prompt lines: "[entity] attribute: value (source)".
//
// Budgets count bytes; a line costs its length plus its line feed. The ranked form may skip a
// long line and still take shorter ones after it; the plain form stops at the first line that
// does not fit. Both mark what they emit as used, which restarts the fact's age for decay and
// raises its score next time.
//
// The ranked form's direct matches are those of `LIKE '%term%' ESCAPE '\'` on entity, attribute
// or value, at most 200 per term, the most confident first. A LIKE query per term would scan
// the whole table each time (tens of milliseconds for a live answer's keywords over 10,000
// facts), so those three columns are read once and folded the way LIKE compares text: a byte
// search per term finds the rows, and the LIKE query runs on those rows alone.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_set>

#include "core/code_points.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/database.h"
#include "memory/fact_sql.h"
#include "memory/fact_store.h"

namespace qv::memory {
namespace {

// Points of the relevance score.
// Matching the terms counts most: a term equal to a fact's entity earns it 30 (both rules), a term
// it only contains 10.
constexpr double kEntityEqualsTerm = 20.0;
constexpr double kContainsTerm = 10.0;
// A fact the user locked is one they vouched for; a fact surer than 0.8 a little less so.
constexpr double kLockedBonus = 5.0;
constexpr double kConfidentAbove = 0.8;
constexpr double kConfidentBonus = 3.0;
// Facts the answers keep using rise, a point per use up to 10: higher would let a much-used
// fact bury a fresh match.
constexpr double kUsedLatelyBonus = 5.0;
constexpr double kAccessCountCap = 10.0;
// A fact learned within the day is lifted a little over older ones of the same match.
constexpr double kCreatedLatelyBonus = 3.0;
// At full importance a fact gains as much as a term equal to its entity; an unset importance (0.5) gives 10.
constexpr double kImportanceWeight = 20.0;
// Facts reached through a matched entity's family stand in for a contained term; higher would
// let relatives outrank the facts that matched themselves.
constexpr double kChildBonus = 10.0;
constexpr double kParentBonus = 12.0;
// One day, for both used and created lately.
constexpr std::int64_t kLatelyS = 86400;
// Rows read per query: direct matches per term, children and parent facts per entity, fuzzy
// entity lines.
// A bigger bound mostly costs reading and scoring rows the budget then drops; a smaller one can
// leave out a match the budget had room for.
constexpr std::size_t kDirectLimit = 200;
constexpr int kChildLimit = 50;
constexpr int kParentLimit = 30;

enum class FactQuery { Pass, Direct, Children, Parent, All };

// One text per query shape, built once: the statement cache keys on it.
const std::string& fact_context_sql(FactQuery q) {
    static const std::string texts[] = {
        // The order a term takes its matches in; rowid keeps equal confidences in a fixed order.
        "SELECT rowid, entity, attribute, value FROM facts ORDER BY confidence DESC, rowid",
        fmt::format("SELECT {} FROM facts WHERE rowid IN (SELECT value FROM json_each(?2)) AND (entity LIKE ?1 "
                    "ESCAPE '\\' OR attribute LIKE ?1 ESCAPE '\\' OR value LIKE ?1 ESCAPE '\\') "
                    "ORDER BY confidence DESC, rowid",
                    detail::kRawFactColumns),
        fmt::format("SELECT {} FROM facts WHERE parent_entity = ?1 LIMIT {}", detail::kRawFactColumns, kChildLimit),
        fmt::format("SELECT {} FROM facts WHERE entity = ?1 LIMIT {}", detail::kRawFactColumns, kParentLimit),
        fmt::format("SELECT {} FROM facts ORDER BY confidence DESC, created_at DESC", detail::kRawFactColumns),
    };
    return texts[static_cast<int>(q)];
}

// Appends `s` as SQLite's LIKE compares it, so that a byte search over folded text finds every
// row LIKE finds: up to the first NUL, ASCII letters lowered and nothing else, each character
// read the lenient way SQLite reads UTF-8 (a stray continuation byte stands for itself, a
// malformed sequence for what its bits spell, or U+FFFD) and written back as UTF-8 stretched to
// 36 bits. Well-formed UTF-8 keeps its bytes but for U+FFFE and U+FFFF, read as U+FFFD.
void fact_context_fold(std::string_view s, std::string& out) {
    auto put = [&out](std::uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            return;
        }
        int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : c < 0x80000000 ? 5 : 6;
        const auto lead = (0xFF00u >> (tail + 1)) & 0xFFu;
        out.push_back(static_cast<char>(lead | static_cast<std::uint32_t>(std::uint64_t{c} >> (6 * tail))));
        while (tail-- > 0) out.push_back(static_cast<char>(0x80u | ((c >> (6 * tail)) & 0x3Fu)));
    };
    for (std::size_t i = 0; i < s.size() && s[i] != '\0';) {
        std::uint32_t c = static_cast<unsigned char>(s[i++]);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c >= 0xC0) {
            c &= c < 0xE0 ? 0x1Fu : c < 0xF0 ? 0x0Fu : c < 0xF8 ? 0x07u : c < 0xFC ? 0x03u : c < 0xFE ? 0x01u : 0x00u;
            for (; i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++i)
                c = (c << 6) + (static_cast<unsigned char>(s[i]) & 0x3Fu);
            if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
        }
        put(c);
    }
}

// Every fact in the order a term takes its matches: its entity, attribute and value folded,
// each ended by a NUL so that no match runs from one into the next. Whole rows are read only
// for the matches.
struct FactContextPass {
    std::string text;
    std::vector<std::size_t> ends;   // where each row's text ends
    std::vector<std::int64_t> rowids;
};

Result<FactContextPass> fact_context_pass(db::Database& db) {
    FactContextPass pass;
    auto st = db.prepare(fact_context_sql(FactQuery::Pass));
    if (!st) return std::unexpected(st.error());
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        pass.rowids.push_back(st->int64(0));
        for (int col = 1; col <= 3; ++col) {
            fact_context_fold(st->text(col), pass.text);
            pass.text.push_back('\0');
        }
        pass.ends.push_back(pass.text.size());
    }
    return pass;
}

// The first row at or after `from` (an index into the pass) whose entity, attribute or value
// contains the folded `needle`; the row count when there is none.
std::size_t fact_context_next(const FactContextPass& pass, std::string_view needle, std::size_t from) {
    const auto at = std::string_view(pass.text).find(needle, from == 0 ? 0 : pass.ends[from - 1]);
    if (at == std::string_view::npos) return pass.ends.size();
    return static_cast<std::size_t>(std::upper_bound(pass.ends.begin(), pass.ends.end(), at) - pass.ends.begin());
}

// The term's direct matches, the first kDirectLimit in the pass's order; none for an
// unreadable row, which still takes its place. The rows the folded search finds go to SQLite,
// whose LIKE keeps the last word: a row it turns down leaves its place to the next one found.
Result<std::vector<std::optional<RawFact>>> fact_context_direct(db::Database& db, const FactContextPass& pass,
                                                                std::string_view term) {
    std::string needle;
    fact_context_fold(term, needle);
    const std::string pattern = detail::like_anywhere(term);
    std::vector<std::optional<RawFact>> out;
    std::size_t row = fact_context_next(pass, needle, 0);
    while (out.size() < kDirectLimit && row < pass.ends.size()) {
        std::string rowids;   // a JSON array
        for (std::size_t n = out.size(); n < kDirectLimit && row < pass.ends.size();
             ++n, row = fact_context_next(pass, needle, row + 1)) {
            rowids += rowids.empty() ? '[' : ',';
            rowids += std::to_string(pass.rowids[row]);
        }
        rowids += ']';
        auto rows = db.query(fact_context_sql(FactQuery::Direct), {pattern, rowids}, detail::read_raw_fact);
        if (!rows) return std::unexpected(rows.error());
        std::move(rows->begin(), rows->end(), std::back_inserter(out));
    }
    return out;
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
            std::optional<FactContextPass> pass;
            for (const auto& term : terms) {
                // A blank term finds nothing by itself but still scores below.
                if (fact_context_blank(term)) continue;
                if (!pass) {
                    auto made = fact_context_pass(db_);
                    if (!made) return std::unexpected(made.error());
                    pass = std::move(*made);
                }
                auto rows = fact_context_direct(db_, *pass, term);
                if (!rows) return std::unexpected(rows.error());
                for (auto& f : *rows)
                    if (f) add(std::move(*f), 0.0);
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
    log_if_failed(touch_facts(kept), "[facts] Marking the facts of a context used");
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
    log_if_failed(touch_facts(kept), "[facts] Marking the facts of a context used");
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
