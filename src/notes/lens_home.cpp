/*
 * Builds the three home lists of the notebook (topics, actions and meetings) as JSON whose keys
 * keep the order written here. Topics and actions start from the lens items of all pages and
 * reshape them in memory; meetings come from one SQL query over the sessions the notebook refers
 * to. Where entries are grouped, a map finds the group and a separate vector keeps the display
 * order, because the map sorts by key. The functions only read, and the first database error ends
 * a list with no partial result.
 */
#include "notes/lens_home.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "notes/lenses.h"

namespace qv::notes::lens_home {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A topic card links its five newest blocks, and a meeting shows the head of its briefing: both are
// previews on a shared screen, the full text a click away.
constexpr std::size_t kRecentBlocks = 5;
constexpr std::size_t kBriefingChars = 240;

// Where a meeting source points: the session of the row it names.
constexpr std::string_view kSourceSessionSql = R"sql(
SELECT session_id FROM meeting_notes WHERE ?1 = 'meeting_note' AND id = ?2
UNION ALL SELECT session_id FROM local_insights WHERE ?1 = 'local_insight' AND id = ?2
UNION ALL SELECT session_id FROM highlights WHERE ?1 = 'highlight' AND id = ?2
UNION ALL SELECT session_id FROM meeting_topics WHERE ?1 = 'meeting_topic' AND id = ?2
LIMIT 1
)sql";

// Every session the notebook of scope ?1 holds something of, with the page it is filed in and
// when: sources of blocks, then the references of proposals still pending or accepted.
constexpr std::string_view kLinkedSessionsSql = R"sql(
WITH linked(session_id, page_id, at) AS (
  SELECT m.session_id, b.page_id, b.updated_at FROM note_sources s JOIN note_blocks b ON b.id = s.block_id
    JOIN note_pages p ON p.id = b.page_id JOIN meeting_notes m ON m.id = s.source_id
    WHERE s.source_type = 'meeting_note' AND p.local_scope = ?1
  UNION ALL SELECT i.session_id, b.page_id, b.updated_at FROM note_sources s JOIN note_blocks b ON b.id = s.block_id
    JOIN note_pages p ON p.id = b.page_id JOIN local_insights i ON i.id = s.source_id
    WHERE s.source_type = 'local_insight' AND p.local_scope = ?1
  UNION ALL SELECT h.session_id, b.page_id, b.updated_at FROM note_sources s JOIN note_blocks b ON b.id = s.block_id
    JOIN note_pages p ON p.id = b.page_id JOIN highlights h ON h.id = s.source_id
    WHERE s.source_type = 'highlight' AND p.local_scope = ?1
  UNION ALL SELECT t.session_id, b.page_id, b.updated_at FROM note_sources s JOIN note_blocks b ON b.id = s.block_id
    JOIN note_pages p ON p.id = b.page_id JOIN meeting_topics t ON t.id = s.source_id
    WHERE s.source_type = 'meeting_topic' AND p.local_scope = ?1
  UNION ALL SELECT json_extract(r.value, '$.session_id'), pr.target_page_id, pr.created_at
    FROM note_proposals pr, json_each(CASE WHEN json_valid(pr.source_refs_json) THEN pr.source_refs_json ELSE '[]' END) r
    WHERE pr.local_scope = ?1 AND pr.status IN ('pending', 'accepted')
      AND json_type(r.value, '$.session_id') = 'text'
)
SELECT l.session_id, l.page_id, COALESCE(pg.title, ''), COALESCE(se.title, ''), se.started_at, se.ended_at,
       (SELECT d.id FROM meeting_topics t JOIN domain_index d ON d.id = t.domain_id
         WHERE t.session_id = l.session_id ORDER BY t.start_time LIMIT 1),
       (SELECT d.name FROM meeting_topics t JOIN domain_index d ON d.id = t.domain_id
         WHERE t.session_id = l.session_id ORDER BY t.start_time LIMIT 1),
       (SELECT d.briefing_text FROM meeting_topics t JOIN domain_index d ON d.id = t.domain_id
         WHERE t.session_id = l.session_id ORDER BY t.start_time LIMIT 1),
       (SELECT i.content FROM local_insights i WHERE i.session_id = l.session_id AND i.type = 'summary'
         ORDER BY i.created_at DESC LIMIT 1)
FROM linked l JOIN sessions se ON se.id = l.session_id AND se.local_scope = ?1 AND COALESCE(se.archived, 0) = 0
LEFT JOIN note_pages pg ON pg.id = l.page_id
GROUP BY l.session_id
ORDER BY se.started_at DESC
)sql";

// Missing key, value of another type and non-object all give an empty string, so callers can chain
// alternatives by testing for empty and never meet a JSON type error.
std::string lens_home_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Blank text becomes null so that a reader has one form of "nothing" to handle. Text with visible
// characters is passed on untrimmed.
Json lens_home_optional(std::string text) {
    return trim_unicode(text).empty() ? Json(nullptr) : Json(std::move(text));
}

// The note text an item was built from: its anchor's, else its summary.
std::string lens_home_note_text(const NoteLensItem& item) {
    auto text = lens_home_text(item.anchor, "anchor_text");
    return std::string(trim_unicode(text.empty() ? item.summary : text));
}

// The owner an item names; the fallback items' "unknown" is none.
Json lens_home_owner(const NoteLensItem& item) {
    auto owner = lens_home_text(item.item, "owner");
    // The comparison ignores ASCII case and outer spaces, so " Unknown " is no owner either, while
    // "Unknown Ltd" is kept as a name.
    if (iequals_ascii(trim_unicode(owner), "unknown")) return nullptr;
    return lens_home_optional(std::move(owner));
}

// Several items can come from one block and then share this id. An item without an anchor block
// stands in with its own id.
std::string lens_home_block_id(const NoteLensItem& item) {
    auto id = lens_home_text(item.anchor, "block_id");
    return id.empty() ? item.id : id;
}

// A page that does not exist gives an empty title, not an error; only a failed query is one.
Result<std::string> lens_home_page_title(db::Database& db, const std::string& page_id) {
    auto title = db.query_one("SELECT title FROM note_pages WHERE id = ?1", {page_id},
                              [](const db::Statement& row) { return row.get<std::string>(0); });
    if (!title) return std::unexpected(title.error());
    return title->value_or(std::string());
}

// The session a lens item's evidence came from, with its title; none for a note of the user's.
Result<std::optional<std::pair<std::string, std::string>>> lens_home_meeting_of(db::Database& db,
                                                                                 const NoteLensItem& item) {
    if (!item.source_refs.is_array()) return std::nullopt;
    // References are tried in order and the first that leads to an existing session wins. One that
    // is incomplete, or whose source row or session is gone, is passed over, so a later one can
    // still name the meeting.
    for (const auto& ref : item.source_refs) {
        std::string session = lens_home_text(ref, "session_id");
        if (session.empty()) {
            auto type = lens_home_text(ref, "type");
            // The source type is accepted under either key, "type" first.
            if (type.empty()) type = lens_home_text(ref, "source_type");
            const auto id = lens_home_text(ref, "source_id");
            if (id.empty()) continue;
            // The type parameter switches on just one branch of the union, so an id that happens
            // to exist in another table cannot match. A type outside the four finds no row.
            auto found = db.query_one(kSourceSessionSql, {type, id},
                                      [](const db::Statement& row) { return row.get<std::string>(0); });
            if (!found) return std::unexpected(found.error());
            if (!*found) continue;
            session = std::move(**found);
        }
        auto title = db.query_one("SELECT COALESCE(title, '') FROM sessions WHERE id = ?1", {session},
                                  [](const db::Statement& row) { return row.get<std::string>(0); });
        if (!title) return std::unexpected(title.error());
        if (!*title) continue;   // a session since deleted
        std::string shown = **title;
        // An untitled session is shown with the title recorded in the reference, if there is one;
        // otherwise the title stays empty and the session still counts.
        if (shown.empty()) shown = lens_home_text(ref, "meeting_title");
        return std::make_pair(std::move(session), std::move(shown));
    }
    return std::nullopt;
}

}  // namespace

// Works in two passes: the first gathers items under their normalised title, the second sorts the
// groups by latest activity and writes one card for each.
Result<Ordered> topics_home(db::Database& db) {
    auto items = lenses::get_note_lenses_data(db, std::nullopt, "topics", Json::object());
    if (!items) return std::unexpected(items.error());
    struct Group {
        // Points into `items`, as do the pointers in the vector below. That list must therefore
        // stay alive and unchanged until the cards are written.
        const NoteLensItem* first = nullptr;
        std::vector<const NoteLensItem*> items;
        std::string last;
    };
    std::map<std::string, Group> groups;
    std::vector<std::string> order;
    for (const auto& item : *items) {
        // Titles that differ only in case or outer spaces share a group: "Budget" and " budget "
        // both get the key "budget". A blank title has no usable key and its item is left out.
        const std::string key = to_lower_full(trim_unicode(item.title));
        if (key.empty()) continue;
        auto [it, added] = groups.try_emplace(key);
        if (added) {
            // The first item seen gives the card its name and description, so the spelling shown
            // follows the lens order and not the newest item.
            it->second.first = &item;
            order.push_back(key);
        }
        it->second.items.push_back(&item);
        // Timestamps are compared as text here and in both sorts below, which matches time order
        // only while they all share one sortable format.
        it->second.last = std::max(it->second.last, item.updated_at);
    }
    // The stable sort keeps groups with equal timestamps in the order they were first seen. Each
    // key in `order` is already in the map, so the lookup with [] never inserts during the sort.
    std::stable_sort(order.begin(), order.end(),
                     [&](const auto& a, const auto& b) { return groups[a].last > groups[b].last; });
    Ordered out = Ordered::array();
    for (const auto& key : order) {
        auto& g = groups[key];
        auto newest = g.items;
        std::stable_sort(newest.begin(), newest.end(), [](auto* a, auto* b) { return a->updated_at > b->updated_at; });
        Ordered blocks = Ordered::array();
        for (auto* item : newest) {
            auto id = lens_home_block_id(*item);
            // Items of one block add its id once, and the limit counts distinct ids. Seven items
            // spread over three blocks give three ids here, while item_count below still says
            // seven.
            if (std::find(blocks.begin(), blocks.end(), id) == blocks.end()) blocks.push_back(std::move(id));
            if (blocks.size() == kRecentBlocks) break;
        }
        out.push_back(Ordered{{"id", "topic:" + key},
                              {"name", std::string(trim_unicode(g.first->title))},
                              {"item_count", g.items.size()},
                              {"description", lens_home_optional(lens_home_note_text(*g.first))},
                              {"last_activity_at", g.last},
                              {"sub_topics", Ordered::array()},
                              {"recent_block_ids", std::move(blocks)}});
    }
    return out;
}

// Each action is attributed to a meeting when its evidence leads to one, and otherwise to the page
// it is written on. The lens order is kept.
Result<Ordered> actions_home(db::Database& db) {
    auto items = lenses::get_note_lenses_data(db, std::nullopt, "actions", Json::object());
    if (!items) return std::unexpected(items.error());
    Ordered out = Ordered::array();
    // Holds the titles already read, so many actions on one page cost a single title query.
    std::map<std::string, std::string> page_titles;
    for (const auto& item : *items) {
        auto meeting = lens_home_meeting_of(db, item);
        if (!meeting) return std::unexpected(meeting.error());
        std::string kind = "note", source_id = item.page_id, source_title;
        if (*meeting) {
            kind = "meeting";
            source_id = (*meeting)->first;
            source_title = (*meeting)->second;
        } else {
            auto [it, added] = page_titles.try_emplace(item.page_id);
            // The new entry is an empty placeholder until the query fills it. A failed query
            // leaves the function, so the placeholder is never shown as a title.
            if (added) {
                auto title = lens_home_page_title(db, item.page_id);
                if (!title) return std::unexpected(title.error());
                it->second = std::move(*title);
            }
            source_title = it->second;
        }
        std::string due = lens_home_text(item.item, "due_at");
        // "due_at" takes precedence, and "due" is used only when the former is absent or empty.
        // The text is passed on as found, without being parsed as a date.
        if (due.empty()) due = lens_home_text(item.item, "due");
        out.push_back(Ordered{{"block_id", lens_home_block_id(item)},
                              {"title", item.title},
                              {"context", lens_home_optional(lens_home_note_text(item))},
                              {"owner", lens_home_owner(item)},
                              {"due_at", lens_home_optional(std::move(due))},
                              {"updated_at", item.updated_at},
                              {"source_kind", kind},
                              {"source_id", std::move(source_id)},
                              {"source_title", std::move(source_title)}});
    }
    return out;
}

// The query returns one row per session, latest start first. Rows are grouped by the topic domain
// of the session, or by the page it is filed in when it has none.
Result<Ordered> meetings_home(db::Database& db) {
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    struct Row {
        std::string session_id, page_id, page_title, title, started_at;
        std::optional<std::string> ended_at, domain_id, domain_name, domain_text, summary;
    };
    auto rows = db.query(kLinkedSessionsSql, {*scope}, [](const db::Statement& r) {
        // The column numbers follow the SELECT list of kLinkedSessionsSql, so a column added there
        // must be matched here. Columns 5 to 9 can be null: a session may still be running, or
        // have no domain or no summary.
        auto opt = [&r](int col) { return r.is_null(col) ? std::optional<std::string>() : std::optional(r.text(col)); };
        return Row{.session_id = r.text(0),
                   .page_id = r.text(1),
                   .page_title = r.text(2),
                   .title = r.text(3),
                   .started_at = r.text(4),
                   .ended_at = opt(5),
                   .domain_id = opt(6),
                   .domain_name = opt(7),
                   .domain_text = opt(8),
                   .summary = opt(9)};
    });
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> order;
    std::map<std::string, Ordered> groups;
    for (auto& row : *rows) {
        const bool domain = row.domain_id.has_value();
        // The prefixes keep the two kinds of id apart, so a domain and a page with the same id
        // cannot fall into one group. The key is also the id shown to the reader.
        const std::string key = domain ? "domain:" + *row.domain_id : "page:" + row.page_id;
        auto [it, added] = groups.try_emplace(key);
        if (added) {
            // Recorded on first sight of a key. As the rows run from newest to oldest, groups end
            // up ordered by their most recent meeting, and meetings within a group run the same
            // way.
            order.push_back(key);
            std::string description;
            if (domain && row.domain_text) {
                // Only the first line of the domain's briefing is shown. Page groups, and domains
                // without a briefing, keep an empty description, which is written as null.
                auto lines = split_lines(*row.domain_text);
                if (!lines.empty()) description = std::string(trim_unicode(lines.front()));
            }
            // Falls back to "Topic" for a domain without a name, and to "Notes" when the page has
            // no title or no longer exists.
            const std::string name = domain ? row.domain_name.value_or("Topic")
                                            : (row.page_title.empty() ? std::string("Notes") : row.page_title);
            it->second = Ordered{{"domain", Ordered{{"id", key}, {"name", name},
                                                    {"description", lens_home_optional(std::move(description))}}},
                                 {"meetings", Ordered::array()}};
        }
        // Stays null for a missing or blank summary. Trimming comes before the cut, so leading
        // spaces do not use up the 240 characters.
        Ordered summary = nullptr;
        if (row.summary && !trim_unicode(*row.summary).empty())
            summary = std::string(take_utf8_chars(trim_unicode(*row.summary), kBriefingChars));
        // The kind is derived from the end time alone: a session without one is reported as
        // "in_progress".
        it->second["meetings"].push_back(Ordered{{"session_id", row.session_id},
                                                 {"title", row.title},
                                                 {"kind", row.ended_at ? "recorded" : "in_progress"},
                                                 {"briefing_summary", std::move(summary)},
                                                 {"started_at", row.started_at}});
    }
    Ordered out = Ordered::array();
    // Each key occurs once in `order`, so no group is moved out twice.
    for (const auto& key : order) out.push_back(std::move(groups[key]));
    return out;
}

}  // namespace qv::notes::lens_home
