// Knowledge domains in use: which domains the live text is about, their context block for
// prompts, and the idle upkeep run over the memory.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "memory/domain_prompts.h"
#include "memory/domains.h"
#include "memory/fact_sql.h"
#include "memory/fact_store.h"

namespace qv::memory::domains {

namespace {

// A keyword heard in the text outweighs the rest, so the talk itself decides. Being active already keeps a
// domain noted while the talk moves on; one active related domain alone falls short of activation, two do not.
constexpr double kKeywordScore = 10.0;
constexpr double kAlreadyActiveScore = 5.0;
constexpr double kRelatedActiveScore = 3.0;
// A domain must score above this to become active: one keyword hit does, an active related
// domain alone does not.
constexpr double kActivateAbove = 5.0;
// A domain the text no longer names loses 15 % a check and leaves at 2: from one keyword's 10 that
// is ten silent checks. Nearer 1 keeps a finished topic longer, a higher floor drops it sooner.
constexpr double kFadeFactor = 0.85;
constexpr double kFadeDropAtOrBelow = 2.0;

// Every position of the lower-cased text, ordered by the eight bytes that start there, so the
// positions where a keyword could start are one contiguous run found by binary search: 500
// domains of 20 keywords against a few kilobytes cost a lookup each, not a scan of the text.
class LiveTextIndex {
public:
    explicit LiveTextIndex(std::string_view text) : text_(text) {
        entries_.reserve(text.size());
        for (std::size_t p = 0; p < text.size(); ++p)
            entries_.push_back({key_at(text, p), static_cast<std::uint32_t>(p)});
        std::sort(entries_.begin(), entries_.end());
    }

    // Substring test, as std::string_view::find would answer it.
    bool contains(std::string_view word) const {
        if (word.empty()) return true;
        if (word.size() > text_.size()) return false;
        const int shift = static_cast<int>(8 - std::min<std::size_t>(word.size(), 8)) * 8;
        const std::uint64_t prefix = key_at(word, 0) >> shift;
        auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{prefix << shift, 0});
        for (; it != entries_.end() && (it->key >> shift) == prefix; ++it) {
            // Zero bytes pad a key past the end; only a start that leaves room for the word counts.
            if (it->pos + word.size() > text_.size()) continue;
            if (word.size() <= 8 || std::memcmp(text_.data() + it->pos + 8, word.data() + 8, word.size() - 8) == 0)
                return true;
        }
        return false;
    }

private:
    struct Entry {
        std::uint64_t key;
        std::uint32_t pos;
        auto operator<=>(const Entry&) const = default;
    };
    // The eight bytes from `p`, the first one highest, so that keys sharing a prefix sort together.
    static std::uint64_t key_at(std::string_view s, std::size_t p) {
        std::uint64_t k = 0;
        for (std::size_t i = p; i < p + 8; ++i) k = k << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
        return k;
    }

    std::string_view text_;
    std::vector<Entry> entries_;
};

// The keyword lower-cased; plain lower-case ASCII (nearly every stored keyword) is used as it is.
std::string_view live_lower(std::string_view keyword, std::string& scratch) {
    bool plain = true;
    for (char c : keyword)
        if ((c & 0x80) || (c >= 'A' && c <= 'Z')) {
            plain = false;
            break;
        }
    if (plain) return keyword;
    scratch = to_lower_full(keyword);
    return scratch;
}

template <class T>
auto live_find_id(std::vector<T>& entries, std::string_view id) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.domain_id == id; });
}

void live_section(std::string& out, const DomainPack& d) {
    out += fmt::format("## {}\n{}\n\n", d.name, d.briefing_text);
}

// ---- idle upkeep ----------------------------------------------------------------------------

// Idle upkeep runs with no one watching, so each run is bounded: pairs among the first 100 names, each one
// model call, and at most five merges, each rewriting facts; later runs reach the rest.
constexpr std::size_t kIdleMaxNames = 100;
constexpr std::size_t kIdleMaxMerges = 5;
// Typos of one name are one or two edits apart; wider pairs up different names. Under four bytes two edits
// turn most names into other real names ("Tom", "Tim"), so short names are never paired.
constexpr std::size_t kIdleMaxDistance = 2;
constexpr std::size_t kIdleMinNameBytes = 4;
// The reply is "MATCH: <name>" or "NEW"; this leaves room for a long name without letting the model ramble.
constexpr std::uint32_t kIdleMatchMaxTokens = 100;
constexpr std::string_view kIdleMatchPrefix = "match:";

// Copies each candidate into the archive and removes it, one savepoint per fact, so a fact
// whose copy fails stays where it is for the next run. The number removed.
std::size_t idle_archive(db::Database& db, const std::vector<std::string>& ids) {
    std::size_t removed = 0;
    auto done = db.transaction([&]() -> Status {
        for (const auto& id : ids) {
            auto one = db.transaction([&]() -> Result<int> {
                if (auto copy = detail::archive_fact(db, id, std::nullopt); !copy) return std::unexpected(copy.error());
                return db.execute("DELETE FROM facts WHERE id = ?1", {id});
            });
            if (one) removed += static_cast<std::size_t>(*one);
        }
        return {};
    });
    return done ? removed : 0;
}

// Which of the two names a "MATCH: <name>" reply names: 0, 1, or none (the reply is already
// trimmed and lower-cased). A spaced form of a snake_case name counts.
std::optional<std::size_t> idle_named(std::string_view reply, std::string_view a, std::string_view b) {
    std::string_view named = trim_unicode(reply.substr(kIdleMatchPrefix.size()));
    if (named.size() >= 2 && (named.front() == '"' || named.front() == '\'') && named.back() == named.front())
        named = trim_unicode(named.substr(1, named.size() - 2));
    const std::string_view names[] = {a, b};
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string lower = to_lower_full(names[k]);
        if (named == lower || named == replace_all(lower, "_", " ")) return k;
    }
    return std::nullopt;
}

// Asks the model about every pair of the first 100 names within two edits of each other, and
// merges a pair it matches: the name with fewer facts into the other (a tie: into the name the
// model wrote). A name merged away takes part in no later pair. The number of merges made.
std::size_t idle_merge_typos(db::Database& db, const llm::SharedLlmEngine& engine) {
    LocalFactStore store(db);
    auto names = store.list_entities().value_or(std::vector<std::string>{});
    if (names.size() > kIdleMaxNames) names.resize(kIdleMaxNames);
    std::vector<bool> gone(names.size(), false);
    std::size_t merged = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size() && !gone[i]; ++j) {
            if (gone[j]) continue;
            const std::size_t d = levenshtein(names[i], names[j]);
            if (d > kIdleMaxDistance || names[i].size() < kIdleMinNameBytes || names[j].size() < kIdleMinNameBytes)
                continue;
            auto reply = engine.simple_chat(kEntityMatchSystem, entity_match_user(names[i], names[j], d),
                                            kIdleMatchMaxTokens, 0.0f);
            if (!reply) continue;
            const std::string answer = to_lower_full(trim_unicode(*reply));
            if (!answer.starts_with(kIdleMatchPrefix)) continue;
            auto named = idle_named(answer, names[i], names[j]);
            if (!named) continue;
            const std::size_t pair[] = {i, j};
            std::size_t into = pair[*named], from = pair[1 - *named];
            auto into_facts = detail::count_entity_facts(db, names[into]);
            auto from_facts = detail::count_entity_facts(db, names[from]);
            if (into_facts && from_facts && *from_facts > *into_facts) std::swap(into, from);
            if (auto m = store.merge_entities(names[from], names[into]); !m) {
                qv::log("[idle] Merge of {} into {} failed: {}", names[from], names[into], m.error().describe());
                continue;
            }
            gone[from] = true;
            if (++merged >= kIdleMaxMerges) return merged;
        }
    }
    return merged;
}

}  // namespace

std::vector<std::string> detect_active_domains(std::string_view text, const std::vector<DomainPack>& domains,
                                               std::vector<ActiveDomain>& active, const Clock& clock) {
    const auto now = clock.steady_now();
    const std::string lowered = to_lower_full(text);
    const LiveTextIndex index(lowered);

    struct Noted {
        std::string_view domain_id;
        double score;
    };
    std::vector<Noted> noted;
    std::string scratch;
    for (const auto& d : domains) {
        double score = 0.0;
        for (const auto& k : d.keywords)
            if (index.contains(live_lower(k, scratch))) score += kKeywordScore;
        for (const auto& a : active) {
            if (a.domain_id == d.id) score += kAlreadyActiveScore;
            if (std::find(d.related_domains.begin(), d.related_domains.end(), a.domain_id) != d.related_domains.end())
                score += kRelatedActiveScore;
        }
        if (score > 0.0) noted.push_back({d.id, score});
    }
    // A domain listed twice keeps its first score.
    auto noted_score = [&](std::string_view id) -> std::optional<double> {
        auto it = std::find_if(noted.begin(), noted.end(), [&](const Noted& n) { return n.domain_id == id; });
        return it == noted.end() ? std::nullopt : std::optional(it->score);
    };

    std::erase_if(active, [&](ActiveDomain& a) {
        const auto age = now - a.activated_at;
        if (age > kActiveDomainLifetime) return true;
        if (auto s = noted_score(a.domain_id)) {
            a.score = *s;
            return false;
        }
        a.score *= kFadeFactor;
        return a.score <= kFadeDropAtOrBelow && age >= kActiveDomainGrace;
    });
    for (const auto& n : noted)
        if (n.score > kActivateAbove && live_find_id(active, n.domain_id) == active.end())
            active.push_back(ActiveDomain{std::string(n.domain_id), now, n.score});

    std::stable_sort(active.begin(), active.end(),
                     [](const ActiveDomain& a, const ActiveDomain& b) { return a.score > b.score; });
    if (active.size() > kMaxActiveDomains) active.resize(kMaxActiveDomains);
    std::vector<std::string> ids;
    ids.reserve(active.size());
    for (const auto& a : active) ids.push_back(a.domain_id);
    return ids;
}

std::string assemble_domain_context(const std::vector<DomainPack>& primary, const std::vector<DomainPack>& secondary,
                                    std::string_view open_items, std::optional<std::string_view> details) {
    std::string out;
    std::vector<std::string_view> written;
    auto sections = [&](const std::vector<DomainPack>& list) {
        for (const auto& d : list) {
            if (std::find(written.begin(), written.end(), d.id) != written.end()) continue;
            live_section(out, d);
            written.push_back(d.id);
        }
    };
    sections(primary);
    if (!open_items.empty()) out += fmt::format("## Open Items\n{}\n\n", open_items);
    sections(secondary);
    if (details && !details->empty()) out += fmt::format("## Specific Details\n{}\n\n", *details);

    std::string watch;
    for (const auto* list : {&primary, &secondary})
        for (const auto& d : *list)
            for (const auto& c : d.contradictions) watch += fmt::format("- {}\n", c.description);
    if (!watch.empty()) out += fmt::format("## Contradictions to Watch\n{}\n", watch);
    return out;
}

Result<IdleIntelligenceSummary> run_idle_intelligence(db::Database& db, const llm::SharedLlmEngine& engine) {
    IdleIntelligenceSummary s;
    // Without a model no typo can be confirmed, and the rest waits for the next run with one.
    if (!engine.is_ready()) return s;
    s.domains_rebuilt = rebuild_stale_domains(db, engine).value_or(0);
    {
        auto lock = db.lock();
        auto decayed = db.execute(
            "UPDATE facts SET confidence = confidence * 0.95\n"
            "WHERE locked = 0 AND last_accessed < datetime('now', '-14 days')\n"
            "AND confidence > 0.1");
        s.facts_decayed = decayed ? static_cast<std::size_t>(*decayed) : 0;
        auto candidates = detail::read_kept_rows<std::string>(
            db,
            "SELECT id FROM facts WHERE locked = 0 AND access_count = 0\n"
            "AND created_at < datetime('now', '-90 days') LIMIT 50",
            {}, [](const db::Statement& r) { return detail::text_col(r, 0); });
        if (!candidates) return std::unexpected(candidates.error().context("read archive candidates"));
        if (!candidates->empty()) s.facts_archived = idle_archive(db, *candidates);
    }
    // The lock is let go while the model weighs each pair; every merge takes it again.
    s.entities_merged = idle_merge_typos(db, engine);
    qv::log("[idle] Intelligence run: {} domains rebuilt, {} facts decayed, {} archived, {} entities merged",
            s.domains_rebuilt, s.facts_decayed, s.facts_archived, s.entities_merged);
    return s;
}

}  // namespace qv::memory::domains
