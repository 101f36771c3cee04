/*
 * Builds the JSON view of what is stored about a prep's people, companies and topics.
 * get_prep_knowledge gathers entity keys from the prep, its title, finished tasks and stream into
 * KnowledgeLists, then derives the companies from the people's facts and turns each list into
 * sections. The order matters: the people list must be complete before employers are taken from
 * it. Facts pass through one cache that lives for a single call, and an entity without readable
 * facts gets no section.
 */
#include "memory/prep_knowledge.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/preps.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"

namespace qv::memory::prep_knowledge {

namespace {

using nlohmann::json;
using Facts = std::vector<FactBrief>;

// Used only for title matches. Entities from tasks and the stream are tested against the shorter
// kPersonMarkers, so one whose only fact is an "email" is a person when the title brought it and a
// topic otherwise.
constexpr std::array<std::string_view, 15> kPersonAttributes = {
    "bio",      "role",     "title",     "email",      "phone",      "skills",     "company",     "employer",
    "position", "linkedin", "location", "education", "background", "experience", "organization"};
constexpr std::array<std::string_view, 3> kPersonMarkers = {"role", "company", "background"};
// Looked for as substrings of the lower-cased name, not as whole words.
constexpr std::array<std::string_view, 6> kCompanyMarkers = {"inc", "corp", "llc", "ltd", "platform", "tech"};
// The value of such a fact is taken as the name of an entity, which becomes a key in the companies
// section.
constexpr std::array<std::string_view, 3> kEmployerAttributes = {"organization", "employer", "company"};
// Shorter fillers such as "of" or "to" need no entry, since words under 3 bytes are dropped before
// this list matters.
constexpr std::array<std::string_view, 4> kTitleStopWords = {"the", "for", "and", "with"};

template <std::size_t N>
bool knowledge_in(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool knowledge_listed(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

template <std::size_t N>
bool knowledge_has_attribute(const Facts& facts, const std::array<std::string_view, N>& list) {
    return std::any_of(facts.begin(), facts.end(), [&](const auto& f) { return knowledge_in(list, f.attribute); });
}

// A missing key, null or a non-string value all read as "", so callers need only test for empty.
std::string knowledge_text(const json& prep, const char* key) {
    const auto it = prep.find(key);
    return it != prep.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Holds the store by reference, so the store must outlive it. The order of `people` and `topics`
// is the order of the sections in the result.
struct KnowledgeLists {
    LocalFactStore& store;
    std::vector<std::string> people;
    std::vector<std::string> topics;
    // One read per entity and call: sorting, employers and sections all look at the same facts.
    std::unordered_map<std::string, std::optional<Facts>> read;

    // The entity's facts; none when they cannot be read or there are none.
    const std::optional<Facts>& facts_of(const std::string& key) {
        // try_emplace records the key even when the read below fails, so a failing or empty entity
        // is asked for once per call. The returned reference stays valid while more keys are
        // added, because unordered_map does not move its elements when it grows.
        auto [it, fresh] = read.try_emplace(key);
        if (fresh) {
            auto facts = store.get_entity_briefs({key});
            if (facts && !facts->begin()->second.empty()) it->second = std::move(facts->begin()->second);
        }
        return it->second;
    }
    // The facts of every key not read yet, in one query (a title can match thousands of
    // entities), or in one pass over the table when they are most of its `entities`; when that
    // fails, facts_of reads them one by one.
    void prefetch(const std::vector<std::string>& keys, std::size_t entities = 0) {
        std::vector<std::string> missing;
        for (const auto& key : keys)
            if (!read.contains(key)) missing.push_back(key);
        // A single key costs one query either way, so it is left to facts_of.
        if (missing.size() < 2) return;
        // With 100 entities, 50 or more missing keys read the whole table and 49 are asked for by
        // key. The default of 0 means the total is unknown and always asks by key.
        auto facts = entities > 0 && missing.size() * 2 >= entities ? store.all_entity_briefs()
                                                                    : store.get_entity_briefs(missing);
        if (!facts) return;
        for (const auto& key : missing) {
            // Creates the slot even when the entity has no facts, so facts_of will not query for
            // it again.
            auto& slot = read[key];
            if (auto it = facts->find(key); it != facts->end() && !it->second.empty()) slot = std::move(it->second);
        }
    }
    bool listed(std::string_view key) const { return knowledge_listed(people, key) || knowledge_listed(topics, key); }
    // Research and stream entities: sorted by the person markers, each once.
    void add_marked(const std::string& key) {
        // An empty key stands for a NULL or non-text column in the query's row. An entity already
        // listed keeps its first place and its kind.
        if (key.empty() || listed(key)) return;
        const auto& facts = facts_of(key);
        if (!facts) return;
        (knowledge_has_attribute(*facts, kPersonMarkers) ? people : topics).push_back(key);
    }
    // An entity matches when its whole name occurs in the title or when a title word occurs in its
    // name: "Acme roadmap" finds `acme_corp` through "acme". Matches are added without a duplicate
    // check, so both lists must be empty on entry, as the caller ensures.
    void add_title_matches(std::string_view title) {
        const auto lower = to_lower_full(title);
        // These are views into `lower`, which must stay alive and unchanged while they are in use.
        std::vector<std::string_view> words;
        for (const auto w : split_unicode_whitespace(lower))
            if (w.size() >= 3 && !knowledge_in(kTitleStopWords, w)) words.push_back(w);
        auto keys = store.list_entities();
        if (!keys) return;
        std::vector<std::string> matched, names;
        for (const auto& key : *keys) {
            auto name = to_lower_full(replace_all(key, "_", " "));
            const bool matches = lower.find(name) != std::string::npos ||
                                 std::any_of(words.begin(), words.end(),
                                             [&](std::string_view w) { return name.find(w) != std::string::npos; });
            if (!matches) continue;
            matched.push_back(key);
            names.push_back(std::move(name));
        }
        // Must come before the loop below, which would otherwise send one query for each matched
        // entity.
        prefetch(matched, keys->size());
        for (std::size_t i = 0; i < matched.size(); ++i) {
            const auto& key = matched[i];
            const auto& name = names[i];
            const auto& facts = facts_of(key);
            if (!facts) continue;
            const auto word_count = count_unicode_words(name);
            const bool company = std::any_of(kCompanyMarkers.begin(), kCompanyMarkers.end(),
                                             [&](std::string_view m) { return name.find(m) != std::string::npos; });
            // A person attribute decides on its own. Without one, the name must have 2 to 4 words
            // and no company marker: "acme corp" has two words but contains "corp", so it becomes
            // a topic unless it has, say, an "email" fact.
            const bool person = knowledge_has_attribute(*facts, kPersonAttributes) ||
                                (word_count >= 2 && word_count <= 4 && !company);
            (person ? people : topics).push_back(key);
        }
    }
};

// Built member by member: a title can bring thousands of items, and nlohmann's
// initializer lists build every member twice.
json knowledge_section(const std::string& key, const Facts& facts) {
    // Created as an array so that an entity whose values are all empty gives [] and not null.
    // `list` refers into `items`, so `items` may be moved only after the loop.
    json items(json::value_t::array);
    auto& list = items.get_ref<json::array_t&>();
    list.reserve(facts.size());
    for (const auto& f : facts) {
        // Skipped facts are not counted in `total_items` either, since the total is taken from the
        // finished items.
        if (f.value.empty()) continue;
        auto& item = list.emplace_back(json::value_t::object).get_ref<json::object_t&>();
        item.emplace("id", f.id);
        item.emplace("attribute", f.attribute.empty() ? std::string("info") : replace_all(f.attribute, "_", " "));
        item.emplace("value", f.value);
        item.emplace("source", source_label(f.source.value_or("unknown")));
        item.emplace("context", f.context_note.value_or(""));
    }
    json section(json::value_t::object);
    auto& members = section.get_ref<json::object_t&>();
    members.emplace("entity", replace_all(key, "_", " "));
    members.emplace("entity_key", key);
    members.emplace("items", std::move(items));
    return section;
}

}  // namespace

// The returned views point at string literals, so they outlive the argument; knowledge_section
// relies on this when it passes a temporary. "web_search" and "deep_research" give "researched",
// while "unknown" falls through to "inferred".
std::string_view source_label(std::string_view source) {
    if (source == "meeting_note") return "from notes";
    if (source == "transcript") return "from meeting";
    if (source == "user") return "you said";
    if (source.size() < 3) return "inferred";
    if (source.starts_with("web") || source.find("research") != std::string_view::npos) return "researched";
    return "inferred";
}

Result<json> get_prep_knowledge(db::Database& db, std::string_view prep_id) {
    const auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return std::unexpected(Error("Prep not found", ErrorKind::NotFound));
    const auto title = knowledge_text(*prep, "title");
    const auto goal = knowledge_text(*prep, "goal");
    const auto stream_id = knowledge_text(*prep, "stream_id");

    LocalFactStore store(db);
    KnowledgeLists lists{store, normalize_entity_list(knowledge_text(*prep, "people")),
                         normalize_entity_list(knowledge_text(*prep, "topics"))};
    const auto text_rows = [](const db::Statement& r) {
        return r.column_type(0) == db::ColumnType::Text ? r.text(0) : std::string();
    };
    // One named person or topic is enough to skip both the title matches and the finished tasks.
    if (lists.people.empty() && lists.topics.empty() && !title.empty()) {
        lists.add_title_matches(title);
        auto researched = db.query(
            "SELECT DISTINCT json_extract(context, '$.entity') FROM agent_tasks "
            "WHERE prep_id = ?1 AND status = 'done' AND context IS NOT NULL",
            {prep_id}, text_rows);
        // A failed query is passed over here, as with the stream below: the view is built from the
        // entities found so far.
        if (researched)
            for (const auto& key : *researched) lists.add_marked(key);
    }
    // Runs for preps with named entities too, and after the title matches, so that add_marked can
    // leave out what is already listed.
    if (!stream_id.empty()) {
        auto streamed = db.query("SELECT DISTINCT entity FROM facts WHERE stream_id = ?1", {stream_id}, text_rows);
        if (streamed)
            for (const auto& key : *streamed) lists.add_marked(key);
    }

    // Nothing is added to `people` after this point, so the employers are collected from the full
    // list.
    lists.prefetch(lists.people);
    std::vector<std::string> companies;
    for (const auto& person : lists.people) {
        const auto& facts = lists.facts_of(person);
        if (!facts) continue;
        for (const auto& f : *facts) {
            if (!knowledge_in(kEmployerAttributes, f.attribute)) continue;
            auto key = normalize_entity(f.value);
            // An employer already listed as a person is not repeated as a company, and one shared
            // by several people is added once, at its first mention.
            if (!key.empty() && !knowledge_listed(lists.people, key) && !knowledge_listed(companies, key))
                companies.push_back(std::move(key));
        }
    }

    lists.prefetch(companies);
    lists.prefetch(lists.topics);
    std::size_t total = 0;
    // Also adds to `total`, so all three calls must finish before the result reads it. An entity
    // whose values are all empty still gets a section, but adds 0; if that holds for every
    // section, `has_content` is false.
    auto sections_of = [&](const std::vector<std::string>& keys) {
        json out = json::array();
        for (const auto& key : keys) {
            const auto& facts = lists.facts_of(key);
            if (!facts) continue;
            out.push_back(knowledge_section(key, *facts));
            total += out.back()["items"].size();
        }
        return out;
    };
    json sections = {{"people", sections_of(lists.people)},
                     {"companies", sections_of(companies)},
                     {"topics", sections_of(lists.topics)}};
    return json{{"title", title},
                {"goal", goal},
                {"sections", std::move(sections)},
                {"total_items", total},
                {"has_content", total > 0}};
}

}  // namespace qv::memory::prep_knowledge
