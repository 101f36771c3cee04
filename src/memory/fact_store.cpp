/*
 * Reads and writes facts, one row per entity and attribute, and keeps replaced values in an
 * archive table. Writes look up the current row, honour its lock, copy it to the archive and only
 * then change it in place, so a fact keeps its id through its life. List reads share lenient row
 * readers that skip a malformed row instead of failing. Searching works either by a LIKE scan in
 * SQLite or on an in-memory snapshot with folded text and an offset table. Merging, aliases and
 * parents work on entity names, and the shared time, archive and column helpers at the top serve
 * decay as well.
 */
#include "memory/fact_store.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "memory/fact_sql.h"

namespace qv::memory {

// ============================================================================================
// Shared row reads and the archive statement
// ============================================================================================

namespace detail {

std::optional<FactHead> read_fact_head(const db::Statement& r) {
    auto id = text_col(r, 0), entity = text_col(r, 1), attribute = text_col(r, 2), value = text_col(r, 3);
    if (!id || !entity || !attribute || !value) return std::nullopt;
    return FactHead{std::move(*id), std::move(*entity), std::move(*attribute), std::move(*value)};
}

// Reads by position, so the SELECT must list its columns exactly as kRawFactColumns does; a column
// put in the middle shifts what follows it. The head, confidence, locked and created_at are
// required, and a row lacking one of them gives none. The other columns are optional.
std::optional<RawFact> read_raw_fact(const db::Statement& r) {
    auto head = read_fact_head(r);
    auto confidence = number_col(r, 5);
    auto locked = bool_col(r, 6);
    auto created_at = text_col(r, 9);
    if (!head || !confidence || !locked || !created_at) return std::nullopt;
    RawFact f{
        .id = std::move(head->id),
        .entity = std::move(head->entity),
        .attribute = std::move(head->attribute),
        .value = std::move(head->value),
        .source = text_col(r, 4),
        .confidence = *confidence,
        .locked = *locked,
        .last_accessed = text_col(r, 7),
        .created_at = std::move(*created_at),
        .last_confirmed_at = text_col(r, 13),
    };
    // From here on a column of an unexpected type leaves the field at RawFact's own default, so an
    // old row with a NULL importance is still read. access_count takes integers only, while
    // importance also accepts a real.
    if (r.column_type(8) == db::ColumnType::Integer) f.access_count = r.int64(8);
    if (auto importance = number_col(r, 10)) f.importance = *importance;
    if (auto st = text_col(r, 11)) f.source_type = std::move(*st);
    if (auto m = text_col(r, 12)) f.mentioned_in_sessions = std::move(*m);
    return f;
}

// Works as one INSERT ... SELECT, so the copy holds the row's values at the moment of the call and
// must run before the row is changed or deleted. Success means that the statement ran, not that a
// row was copied. archived_at comes from SQLite's own clock in whole seconds, which is why the
// history query needs a second sort key.
Status archive_fact(db::Database& db, std::string_view id, std::optional<std::string_view> superseded_by) {
    auto n = db.execute(
        "INSERT INTO facts_archive (id, entity, attribute, value, locked, source, session_id, confidence, "
        "parent_entity, last_accessed, access_count, created_at, importance, archived_at, superseded_by) "
        "SELECT id, entity, attribute, value, locked, source, session_id, confidence, parent_entity, last_accessed, "
        "access_count, created_at, COALESCE(importance, 0.5), datetime('now'), ?2 FROM facts WHERE id = ?1",
        {id, superseded_by});
    if (!n) return std::unexpected(n.error());
    return {};
}

// The text is escaped first and wrapped afterwards, so only the outer two '%' act as wildcards:
// "a_b" becomes "%a\_b%". A statement using a pattern with such an escape must say ESCAPE '\'.
std::string like_anywhere(std::string_view text) { return fmt::format("%{}%", escape_like(text)); }

std::optional<SystemTime> parse_fact_time(std::string_view text) {
    // "YYYY-MM-DD" takes indexes 0 to 9, so index 10 is the separator and the full form has 19
    // characters. The length test turns away fractions and offsets, the separator test a 'T',
    // before the parser sees the text.
    if (text.size() != 19 || text[10] != ' ') return std::nullopt;
    return parse_sqlite_utc(text);
}

}  // namespace detail

namespace {

// The most facts one search gives.
constexpr std::size_t kSearchLimit = 50;
// Ends each field in a search snapshot's text, so no match runs from one field into the next.
constexpr char kSnapshotFieldEnd = '\x1f';

using detail::bool_col;
using detail::number_col;
using detail::text_col;

// The columns of the search view, then (entity view) context_note and stream_id. A row is kept
// when id, entity, attribute, value and created_at are text, locked an integer and confidence a
// number; it is judged by its columns' types before anything is copied.
bool fact_store_row_kept(const db::Statement& r) {
    using db::ColumnType;
    for (int col : {0, 1, 2, 3, 8})
        if (r.column_type(col) != ColumnType::Text) return false;
    const auto confidence = r.column_type(7);
    // SQLite may hold a confidence of 1 as an integer, so both number types pass.
    return r.column_type(4) == ColumnType::Integer &&
           (confidence == ColumnType::Integer || confidence == ColumnType::Real);
}

// On a rejected row it returns false before writing, so `v` is left as it was. Both views share it
// because their first nine columns are the same; the entity view adds columns 9 and 10 itself.
bool fact_store_fill_view(const db::Statement& r, FactView& v) {
    if (!fact_store_row_kept(r)) return false;
    v.id = r.text(0);
    v.entity = r.text(1);
    v.attribute = r.text(2);
    v.value = r.text(3);
    v.locked = r.int64(4) != 0;
    v.source = text_col(r, 5);
    v.session_id = text_col(r, 6);
    // The check at the top has already seen an integer or a real here, so number_col has a value
    // to dereference.
    v.confidence = *number_col(r, 7);
    v.created_at = r.text(8);
    return true;
}

std::optional<FactView> fact_store_read_view(const db::Statement& r) {
    FactView v;
    if (!fact_store_fill_view(r, v)) return std::nullopt;
    return v;
}

std::optional<EntityFactView> fact_store_read_entity_view(const db::Statement& r) {
    EntityFactView v;
    if (!fact_store_fill_view(r, v)) return std::nullopt;
    v.context_note = text_col(r, 9);
    v.stream_id = text_col(r, 10);
    return v;
}

// Serves two queries whose first four columns agree: value, confidence, source, created_at. Column
// 4 is the archive time for archived rows and is not read for the current one.
std::optional<FactHistoryEntry> fact_store_read_history(const db::Statement& r, bool archived) {
    auto value = text_col(r, 0);
    auto confidence = number_col(r, 1);
    auto created_at = text_col(r, 3);
    // A current row gets a present placeholder so that the check below does not reject it for
    // having no stamp; the entry itself then carries no archived_at. An archived row without a
    // readable stamp is dropped.
    auto stamp = archived ? text_col(r, 4) : std::optional<std::string>("");
    if (!value || !confidence || !created_at || !stamp) return std::nullopt;
    return FactHistoryEntry{.value = std::move(*value),
                            .confidence = *confidence,
                            .source = text_col(r, 2),
                            .created_at = std::move(*created_at),
                            .archived_at = archived ? std::move(stamp) : std::nullopt,
                            .status = archived ? "archived" : "current"};
}

// (id, locked) of the pair's current row, if there is one.
Result<std::optional<std::pair<std::string, bool>>> fact_store_current(db::Database& db, std::string_view entity,
                                                                      std::string_view attribute) {
    // Has three outcomes that callers must tell apart: an error, success without a row, and the
    // pair. An id that is not text is an error here rather than a skipped row, because skipping
    // would read as "no such fact" and lead to an insert.
    return db.query_one("SELECT id, locked FROM facts WHERE entity = ?1 AND attribute = ?2", {entity, attribute},
                        [](const db::Statement& r) -> Result<std::pair<std::string, bool>> {
                            auto id = text_col(r, 0);
                            if (!id) return fail("fact id is not text");
                            return std::pair{std::move(*id), r.int64(1) != 0};
                        });
}

Status fact_store_alias(db::Database& db, std::string_view alias, std::string_view canonical) {
    auto n = db.execute("INSERT OR REPLACE INTO entity_aliases (alias, canonical) VALUES (?1, ?2)", {alias, canonical});
    if (!n) return std::unexpected(n.error());
    return {};
}

}  // namespace

void to_json(nlohmann::json& j, const FactView& f) {
    // An absent source or session_id is written as null, so the key is present in each object and
    // a reader need not test for it.
    j = nlohmann::json{{"id", f.id},
                       {"entity", f.entity},
                       {"attribute", f.attribute},
                       {"value", f.value},
                       {"locked", f.locked},
                       {"source", f.source ? nlohmann::json(*f.source) : nlohmann::json(nullptr)},
                       {"session_id", f.session_id ? nlohmann::json(*f.session_id) : nlohmann::json(nullptr)},
                       {"confidence", f.confidence},
                       {"created_at", f.created_at}};
}

void to_json(nlohmann::json& j, const EntityFactView& f) {
    // The cast picks the FactView overload; without it this function would call itself endlessly.
    // It must also run first, since that overload assigns the whole object and would discard keys
    // set earlier.
    to_json(j, static_cast<const FactView&>(f));
    j["context_note"] = f.context_note ? nlohmann::json(*f.context_note) : nlohmann::json(nullptr);
    j["stream_id"] = f.stream_id ? nlohmann::json(*f.stream_id) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& j, const FactHistoryEntry& e) {
    j = nlohmann::json{{"value", e.value},
                       {"confidence", e.confidence},
                       {"source", e.source ? nlohmann::json(*e.source) : nlohmann::json(nullptr)},
                       {"created_at", e.created_at},
                       {"status", e.status}};
    // Unlike source, this key is left out when there is no value, so a current entry has no
    // archived_at at all.
    if (e.archived_at) j["archived_at"] = *e.archived_at;
}

LocalFactStore::LocalFactStore(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

// ============================================================================================
// Writes, locks and history
// ============================================================================================

Result<std::string> LocalFactStore::upsert(std::string_view entity, std::string_view attribute,
                                           std::string_view value, bool locked,
                                           std::optional<std::string_view> source,
                                           std::optional<std::string_view> session_id) {
    // No confidence is passed on, which means 1.0 for a new fact but "leave it as it is" for an
    // existing one.
    return upsert_impl(entity, attribute, value, locked, source, session_id, std::nullopt);
}

Result<std::string> LocalFactStore::upsert_with_confidence(std::string_view entity, std::string_view attribute,
                                                           std::string_view value, bool locked,
                                                           std::optional<std::string_view> source,
                                                           std::optional<std::string_view> session_id,
                                                           double confidence) {
    return upsert_impl(entity, attribute, value, locked, source, session_id, confidence);
}

// Inserts when the pair has no row, otherwise archives the old version and updates in place. The
// result is the fact's id, new or existing. A write stopped by a lock is also a success, with
// kLockedPrefix in front of the id, so a caller must look for that prefix before using the string
// as an id.
Result<std::string> LocalFactStore::upsert_impl(std::string_view entity_given, std::string_view attribute_given,
                                                std::string_view value, bool locked,
                                                std::optional<std::string_view> source,
                                                std::optional<std::string_view> session_id,
                                                std::optional<double> confidence) {
    // Keys that only look alike are one key: a full-width "ＣＥＯ" or a "ce\u200Bo" from a page
    // or a reply would otherwise stand beside the user's ceo as a twin that reads the same.
    const std::string entity = fold_lookalikes(entity_given);
    const std::string attribute = fold_lookalikes(attribute_given);
    // Lookup, archive copy and write are separate statements; holding the lock until the return
    // keeps another holder from changing the row between them.
    auto lock = db_.lock();
    // A failed lookup counts as no row: the insert below then meets the unique index and
    // reports the real trouble.
    auto current = fact_store_current(db_, entity, attribute);
    if (!current || !*current) {
        std::string id = new_uuid_v4();
        auto n = db_.execute(
            "INSERT INTO facts (id, entity, attribute, value, locked, source, session_id, confidence) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {id, entity, attribute, value, locked, source, session_id, confidence.value_or(1.0)});
        if (!n) return std::unexpected(n.error());
        return id;
    }
    auto& [id, was_locked] = **current;
    // A locked fact yields only to a write that is itself locked. It follows that the updates
    // below can turn a lock on but never off: locked = false gets past this test only when the row
    // was unlocked already.
    if (was_locked && !locked) {
        qv::log("[facts] Blocked: {}.{} is locked — value NOT updated", entity, attribute);
        return std::string(kLockedPrefix) + id;
    }
    // Every replaced version stays in the archive, an unchanged one too; a failed copy is
    // logged and does not stop the write.
    log_if_failed(detail::archive_fact(db_, id, id), fmt::format("[facts] Archiving {}.{}", entity, attribute));
    // The two statements differ only in confidence. A fact decayed to 0.4 stays at 0.4 after a
    // plain upsert and becomes 0.9 when 0.9 is given. Neither touches created_at or last_accessed,
    // so rewriting a value does not restart the age that decay measures.
    auto n = confidence ? db_.execute("UPDATE facts SET value = ?1, locked = ?2, source = ?3, session_id = ?4, "
                                      "confidence = ?5 WHERE entity = ?6 AND attribute = ?7",
                                      {value, locked, source, session_id, *confidence, entity, attribute})
                        : db_.execute("UPDATE facts SET value = ?1, locked = ?2, source = ?3, session_id = ?4 "
                                      "WHERE entity = ?5 AND attribute = ?6",
                                      {value, locked, source, session_id, entity, attribute});
    if (!n) return std::unexpected(n.error());
    // `id` is a name for a part of `current`, not a local variable, so without the move the return
    // would copy the string.
    return std::move(id);
}

// Changes the value of an existing, unlocked fact and never creates one. The names must be spelt
// as they are stored, for they are not folded here as upsert_impl does. False covers a missing
// row, a locked one and a failed lookup alike; an error means that the archive copy or the update
// failed. Confidence and session_id stay as they were.
Result<bool> LocalFactStore::update_fact(std::string_view entity, std::string_view attribute,
                                         std::string_view value) {
    auto lock = db_.lock();
    auto current = fact_store_current(db_, entity, attribute);
    if (!current || !*current || (*current)->second) return false;
    // The user's edit replaces a value like any other write, so the old one is kept; without
    // that copy the edit is refused rather than losing the old value.
    if (auto copy = detail::archive_fact(db_, (*current)->first, (*current)->first); !copy)
        return std::unexpected(copy.error());
    // The value is the user's now: the assistant's store_fact asks before it changes it.
    auto n = db_.execute("UPDATE facts SET value = ?1, source = 'user' WHERE entity = ?2 AND attribute = ?3",
                         {value, entity, attribute});
    if (!n) return std::unexpected(n.error());
    return true;
}

// Deletes by id alone: no archive copy is made and the lock flag is not looked at, so a caller
// wanting either must see to it first. An id that matches nothing still gives success.
Status LocalFactStore::remove_fact(std::string_view id) {
    auto n = db_.execute("DELETE FROM facts WHERE id = ?1", {id});
    if (!n) return std::unexpected(n.error());
    return {};
}

Status LocalFactStore::touch_facts(const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    auto lock = db_.lock();
    // One time is taken for the whole list, in the form that parse_fact_time accepts, since decay
    // reads it back as the start of the fact's age.
    const std::string now = to_sqlite_utc(clock_.system_now());
    // One commit for the list (a live answer marks a few dozen facts; a sync per fact cost more
    // than building the context). A failed update ends the list, and what came before it is
    // still committed.
    auto tx = db_.begin_transaction();
    if (!tx) return std::unexpected(tx.error());
    Status result;
    for (const auto& id : ids) {
        // COALESCE lets a row with a NULL counter start at 1; NULL + 1 would stay NULL. An id
        // listed twice is counted twice, and an id without a row changes nothing.
        auto n = db_.execute(
            "UPDATE facts SET last_accessed = ?1, access_count = COALESCE(access_count, 0) + 1 WHERE id = ?2",
            {now, id});
        if (!n) {
            result = std::unexpected(n.error());
            break;
        }
    }
    // The commit comes before `result` is returned, so updates made ahead of a failed one are
    // kept. If the commit fails as well, its error is the one reported.
    if (auto done = tx->commit(); !done) return done;
    return result;
}

Result<std::vector<EntityFactView>> LocalFactStore::get_entity(std::string_view entity) {
    // The column order is fixed by fact_store_fill_view and the reader's columns 9 and 10; a
    // change to one side needs the other.
    return detail::read_kept_rows<EntityFactView>(
        db_,
        "SELECT id, entity, attribute, value, locked, source, session_id, confidence, created_at, context_note, "
        "stream_id FROM facts WHERE entity = ?1 ORDER BY attribute ASC",
        {entity}, fact_store_read_entity_view);
}

namespace {

using FactBriefs = std::map<std::string, std::vector<FactBrief>, std::less<>>;

// get_entity's columns, those its skip rule looks at where fact_store_row_kept reads them.
constexpr std::string_view kBriefColumns =
    "SELECT id, entity, attribute, value, locked, source, session_id, confidence, created_at, context_note FROM facts";

// The kept rows of `sql` into the lists of `out` their entity names; with `every_entity`, an
// entity not in `out` gets a list.
Status fact_store_read_briefs(db::Database& db, const std::string& sql, db::Params params, FactBriefs& out,
                              bool every_entity) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(params);
    // `group` remembers the list of the previous row, so a run of rows for one entity costs a
    // single map lookup. Inserting into a std::map leaves its iterators valid, so the remembered
    // one survives new entities.
    auto group = out.end();   // rows mostly come entity by entity
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // Judged by column types before any text is copied, so a skipped row costs no string and,
        // with `every_entity`, creates no empty list.
        if (!fact_store_row_kept(*st)) continue;
        auto entity = st->text(1);
        if (group == out.end() || group->first != entity)
            group = every_entity ? out.try_emplace(std::move(entity)).first : out.find(entity);
        // Reached only without `every_entity`, when the row's entity was not asked for. The next
        // row then does its own lookup.
        if (group == out.end()) continue;
        group->second.push_back(FactBrief{.id = st->text(0),
                                          .attribute = st->text(2),
                                          .value = st->text(3),
                                          .source = text_col(*st, 5),
                                          .context_note = text_col(*st, 9)});
    }
}

}  // namespace

Result<FactBriefs> LocalFactStore::all_entity_briefs() {
    // The statement has no ORDER BY; rows are grouped by the map and each list is sorted
    // afterwards, which replaces one sort over the table with many small ones.
    FactBriefs out;
    if (auto read = fact_store_read_briefs(db_, std::string(kBriefColumns), {}, out, true); !read)
        return std::unexpected(read.error());
    // get_entity's order; a stable sort keeps the order of a pair repeated in a file from
    // before the unique index, as SQLite's sort does.
    for (auto& [entity, facts] : out)
        std::stable_sort(facts.begin(), facts.end(),
                         [](const FactBrief& a, const FactBrief& b) { return a.attribute < b.attribute; });
    return out;
}

Result<FactBriefs> LocalFactStore::get_entity_briefs(const std::vector<std::string>& entities) {
    FactBriefs out;
    // Seeding the map first has two effects: a requested name without facts still gets an empty
    // list, and a name given twice is read once.
    for (const auto& e : entities) out.try_emplace(e);
    // (entity, attribute) is unique, so each entity's rows come in get_entity's order.
    auto read = [&](std::string_view where, std::string_view bound) {
        // Passing false keeps the map's keys fixed. The loop below calls this while iterating over
        // `out`, and rows may only add to lists that already exist.
        return fact_store_read_briefs(db_, fmt::format("{} WHERE {}", kBriefColumns, where), {bound}, out, false);
    };
    // The names go to SQLite as one JSON array; a name JSON cannot carry unchanged (not UTF-8,
    // or holding a NUL that SQLite's JSON reading would cut) is read on its own.
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [name, facts] : out) {
        if (is_valid_utf8(name) && name.find('\0') == std::string::npos) {
            names.push_back(name);
        } else if (auto one = read("entity = ?1 ORDER BY attribute ASC", name); !one) {
            return std::unexpected(one.error());
        }
    }
    // Empty when nothing was asked for or when the loop above has read each name on its own; the
    // query would then find nothing.
    if (names.empty()) return out;
    if (auto all = read("entity IN (SELECT value FROM json_each(?1)) ORDER BY entity, attribute ASC", names.dump()); !all)
        return std::unexpected(all.error());
    return out;
}

// One parameter serves the three LIKE tests. The 50 in the statement is kSearchLimit written out,
// so the two must change together or search and search_each will give lists of different length.
Result<std::vector<FactView>> LocalFactStore::search(std::string_view query) {
    // The query is text to find, not a pattern: '%' and '_' in it match themselves.
    return detail::read_kept_rows<FactView>(
        db_,
        "SELECT id, entity, attribute, value, locked, source, session_id, confidence, created_at FROM facts "
        "WHERE entity LIKE ?1 ESCAPE '\\' OR attribute LIKE ?1 ESCAPE '\\' OR value LIKE ?1 ESCAPE '\\' "
        "ORDER BY confidence DESC, created_at DESC LIMIT 50",
        {detail::like_anywhere(query)}, fact_store_read_view);
}

// Answers several queries in one scan. Each query gets a match column in the SELECT, the WHERE
// clause keeps rows that match at least one, and the loop hands each row to the lists whose column
// is set. Result i belongs to query i, and a query without matches has an empty list.
Result<std::vector<std::vector<FactView>>> LocalFactStore::search_each(const std::vector<std::string>& queries,
                                                                       std::size_t per_query) {
    std::vector<std::vector<FactView>> out(queries.size());
    per_query = std::min(per_query, kSearchLimit);
    // With no queries the SELECT and WHERE lists would be empty and the SQL invalid. With a limit
    // of 0 no list could ever become full, and the loop would read the rows through to the end for
    // nothing.
    if (queries.empty() || per_query == 0) return out;
    // One match column per query, in search's order; a row goes to every list it matches. LIKE
    // runs a fifth faster without an escape character, which only '%', '_' and a backslash need.
    std::vector<std::string> tests;
    tests.reserve(queries.size());
    // Counts from 1 because SQLite numbers its parameters that way; query i - 1 is bound to ?i,
    // and its column in the result is 9 + (i - 1).
    for (std::size_t i = 1; i <= queries.size(); ++i) {
        const bool plain = queries[i - 1].find_first_of("%_\\") == std::string::npos;
        tests.push_back(fmt::format("(entity LIKE ?{0}{1} OR attribute LIKE ?{0}{1} OR value LIKE ?{0}{1})", i,
                                    plain ? "" : " ESCAPE '\\'"));
    }
    // A row that matches a query matches every query inside it, so the filter needs only the
    // queries that hold no other (the first of equal ones); the match columns still test each.
    std::vector<std::string> folded;
    // Folding ASCII letters only mirrors LIKE's default case rule. A wider folding could call a
    // query covered that LIKE treats as different, and its rows would be missing from the filter.
    folded.reserve(queries.size());
    for (const auto& q : queries) folded.push_back(to_lower_ascii(q));
    std::vector<std::string> filter;
    // With "ann", "Anna" and "ANN", the folded forms are "ann", "anna" and "ann". The first is
    // kept: "anna" is not inside it, and its equal comes later. The second contains "ann" and the
    // third equals an earlier one, so both are covered, and the WHERE clause tests only ?1. The `j
    // < i` part matters: without it equal queries would cover each other and vanish together.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        bool covered = false;
        for (std::size_t j = 0; j < queries.size() && !covered; ++j)
            covered = j != i && folded[i].find(folded[j]) != std::string::npos &&
                      (folded[i] != folded[j] || j < i);
        if (!covered) filter.push_back(tests[i]);
    }
    // The match columns follow the nine view columns, which is where the 9 in the loop below comes
    // from. They use the full list of tests, so each parameter appears in the statement even when
    // its query was dropped from the filter.
    const std::string sql = fmt::format(
        "SELECT id, entity, attribute, value, locked, source, session_id, confidence, created_at, {} FROM facts "
        "WHERE {} ORDER BY confidence DESC, created_at DESC",
        join(tests, ", "), join(filter, " OR "));
    auto st = db_.prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < queries.size(); ++i)
        st->bind(static_cast<int>(i + 1), db::Param(detail::like_anywhere(queries[i])));
    // Counts the lists that have reached per_query. Rows arrive best first, so once all are full
    // no later row could enter one, and the scan ends early.
    std::size_t full = 0;
    while (full < queries.size()) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto view = fact_store_read_view(*st);
        if (!view) continue;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // Skipping a full list also keeps `full` right: a list passes the size per_query just
            // once, so it is counted once.
            if (out[i].size() >= per_query || st->int64(static_cast<int>(9 + i)) == 0) continue;
            out[i].push_back(*view);
            if (out[i].size() == per_query) ++full;
        }
    }
    return out;
}

// Builds a copy of the facts that can be searched without the database; later writes do not show
// in it. The folded entity, attribute and value of the facts are laid end to end in one text, with
// starts_ marking where each fact begins.
Result<FactSearchSnapshot> LocalFactStore::search_snapshot() {
    auto facts = detail::read_kept_rows<FactView>(
        db_, "SELECT id, entity, attribute, value, locked, source, session_id, confidence, created_at FROM facts", {},
        fact_store_read_view);
    if (!facts) return std::unexpected(facts.error());
    // Search order, sorted here: SQLite's sorter costs more than the whole read.
    std::stable_sort(facts->begin(), facts->end(), [](const FactView& a, const FactView& b) {
        // Created_at is compared as text, which for "YYYY-MM-DD HH:MM:SS" is also time order. The
        // sort must come before the text is built, because matches gives its hits in this order.
        if (a.confidence != b.confidence) return a.confidence > b.confidence;
        return a.created_at > b.created_at;
    });
    FactSearchSnapshot snapshot;
    snapshot.starts_.reserve(facts->size() + 1);
    for (const auto& f : *facts) {
        // The fact "Cat", "age", "4" becomes "cat", "age" and "4", each followed by the mark: 4 +
        // 4 + 2 = 10 bytes. If it is the first fact, it starts at 0 and the next one at 10.
        snapshot.starts_.push_back(snapshot.folded_.size());
        for (const auto* field : {&f.entity, &f.attribute, &f.value}) {
            snapshot.folded_ += to_lower_ascii(*field);
            snapshot.folded_ += kSnapshotFieldEnd;
        }
    }
    // One extra entry holds the end of the text, so the last fact has a "next start" like the
    // others. With no facts it is the only entry.
    snapshot.starts_.push_back(snapshot.folded_.size());
    // Moved only after the loop has read the strings. Entry i of starts_ describes facts_[i], so
    // neither may be reordered alone.
    snapshot.facts_ = std::move(*facts);
    return snapshot;
}

// Gives positions in facts_, ascending and therefore best first, each fact at most once and no
// more than `limit`. The scan jumps from hit to hit through the joined text instead of testing
// fact by fact.
std::vector<std::size_t> FactSearchSnapshot::matches(std::string_view query, std::size_t limit) const {
    std::vector<std::size_t> out;
    const std::string needle = to_lower_ascii(query);
    const std::string_view text(folded_);
    // A needle holding the field mark could only match across two fields, which LIKE never does.
    if (needle.find(kSnapshotFieldEnd) != std::string::npos) return out;
    std::size_t from = 0;
    while (out.size() < limit && from < text.size()) {
        std::size_t at = from;
        // An empty needle matches at the start of whatever fact comes next, so the loop gives the
        // facts in turn up to the limit, as LIKE '%%' would.
        if (!needle.empty()) {
            // glibc's memmem skips ahead by pairs of bytes; find() tests every match of the first.
            const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
            if (hit == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        }
        // Finds the first start beyond the hit; the fact before it holds the hit. With starts 0,
        // 10, 18 and a hit at 12, `next` points at 18, index 2, so the fact is 1 and the search
        // goes on from 18, the end of the text. `next` is never end(), because a hit lies before
        // the final entry.
        const auto next = std::upper_bound(starts_.begin(), starts_.end(), at);
        const auto fact = static_cast<std::size_t>(next - starts_.begin()) - 1;
        out.push_back(fact);
        from = *next;   // the rest of this fact's text cannot add it twice
    }
    return out;
}

// The in-memory counterpart of LocalFactStore::search_each, with the same cap. Each query scans
// the text anew and the views are copied out, so the results do not depend on the snapshot living
// on.
std::vector<std::vector<FactView>> FactSearchSnapshot::search_each(const std::vector<std::string>& queries,
                                                                   std::size_t per_query) const {
    std::vector<std::vector<FactView>> out;
    out.reserve(queries.size());
    for (const auto& q : queries) {
        auto& views = out.emplace_back();
        for (const auto i : matches(q, std::min(per_query, kSearchLimit))) views.push_back(facts_[i]);
    }
    return out;
}

Result<std::int64_t> LocalFactStore::count() {
    auto n = db_.query_one("SELECT COUNT(*) FROM facts", {}, [](const db::Statement& r) { return r.int64(0); });
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

// Lists the current value, if there is one, followed by the archived versions from newest to
// oldest. A fact that has been removed can still have a history made of archived entries only.
Result<std::vector<FactHistoryEntry>> LocalFactStore::get_fact_history(std::string_view entity,
                                                                       std::string_view attribute) {
    // Covers both reads: a write between them could archive the value just read as current, and it
    // would then appear twice.
    auto lock = db_.lock();
    auto entries = detail::read_kept_rows<FactHistoryEntry>(
        db_,
        "SELECT value, confidence, source, created_at, 'current' as status FROM facts "
        "WHERE entity = ?1 AND attribute = ?2",
        {entity, attribute}, [](const db::Statement& r) { return fact_store_read_history(r, false); });
    if (!entries) return entries;
    // rowid breaks ties inside one second: archiving order is insertion order.
    auto archived = detail::read_kept_rows<FactHistoryEntry>(
        db_,
        "SELECT value, confidence, source, created_at, archived_at FROM facts_archive "
        "WHERE entity = ?1 AND attribute = ?2 ORDER BY archived_at DESC, rowid DESC",
        {entity, attribute}, [](const db::Statement& r) { return fact_store_read_history(r, true); });
    if (!archived) return std::unexpected(archived.error());
    entries->insert(entries->end(), std::make_move_iterator(archived->begin()),
                    std::make_move_iterator(archived->end()));
    return entries;
}

// ============================================================================================
// Entities, aliases, hierarchy and merge
// ============================================================================================

Result<std::vector<std::string>> LocalFactStore::list_entities() {
    return detail::read_kept_rows<std::string>(db_, "SELECT DISTINCT entity FROM facts ORDER BY entity ASC", {},
                                               [](const db::Statement& r) { return text_col(r, 0); });
}

Result<std::vector<std::string>> LocalFactStore::list_entities_for_session(std::string_view session_id,
                                                                           const std::vector<std::string>& extra) {
    auto names = detail::read_kept_rows<std::string>(
        db_, "SELECT DISTINCT entity FROM facts WHERE session_id = ?1 ORDER BY entity ASC", {session_id},
        [](const db::Statement& r) { return text_col(r, 0); });
    if (!names) return names;
    // The set merges and sorts in one step, so a name found in both sources appears once. `extra`
    // names are included even when they have no facts.
    std::set<std::string> all(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
    all.insert(extra.begin(), extra.end());
    return std::vector<std::string>(all.begin(), all.end());
}

// Follows a single step: with a → b and b → c stored, "a" resolves to "b". A name without an alias
// comes back unchanged, and so does one whose lookup fails, so the caller always gets a usable
// name.
std::string LocalFactStore::resolve_entity(std::string_view name) {
    auto canonical = db_.query_one("SELECT canonical FROM entity_aliases WHERE alias = ?1", {name},
                                   [](const db::Statement& r) { return r.get<std::string>(0); });
    if (canonical && *canonical) return std::move(**canonical);
    return std::string(name);
}

Status LocalFactStore::add_alias(std::string_view alias, std::string_view canonical) {
    if (auto a = fact_store_alias(db_, alias, canonical); !a) return a;
    qv::log("[facts] Added alias: {} → {}", alias, canonical);
    return {};
}

// The parent is stored on fact rows, not on the entity, so one row with a non-empty parent is
// enough. Without an ORDER BY, which row answers is open if an entity's rows disagree. A failed
// query reads as "no parent".
std::optional<std::string> LocalFactStore::get_parent(std::string_view entity) {
    auto parent = db_.query_one(
        "SELECT parent_entity FROM facts "
        "WHERE entity = ?1 AND parent_entity IS NOT NULL AND parent_entity != '' LIMIT 1",
        {entity}, [](const db::Statement& r) { return r.get<std::string>(0); });
    if (parent && *parent) return std::move(**parent);
    return std::nullopt;
}

// Fills gaps only: rows that already name a parent keep it, so a second call with another parent
// does not move the entity. An entity without facts has no row to carry the parent, and the call
// still succeeds.
Status LocalFactStore::set_parent(std::string_view entity, std::string_view parent) {
    auto n = db_.execute(
        "UPDATE facts SET parent_entity = ?1 WHERE entity = ?2 AND (parent_entity IS NULL OR parent_entity = '')",
        {parent, entity});
    if (!n) return std::unexpected(n.error());
    return {};
}

// Renames the facts of `from` to `into`, archives and deletes those whose attribute `into` already
// has, moves the children over and leaves an alias behind. An error at one step rolls back the
// whole merge.
Result<std::size_t> LocalFactStore::merge_entities(std::string_view from, std::string_view into) {
    // Every fact would clash with itself and be archived away.
    if (from == into)
        return std::unexpected(
            Error(fmt::format("Cannot merge an entity into itself: {}", from), ErrorKind::InvalidArgument));
    auto handled = db_.transaction(
        [&]() -> Result<std::size_t> {
            // The list is read to its end before the loop starts, because the loop updates and
            // deletes rows of the table this query reads.
            auto rows = detail::read_kept_rows<std::pair<std::string, std::string>>(
                db_, "SELECT id, attribute FROM facts WHERE entity = ?1", {from},
                [](const db::Statement& r) -> std::optional<std::pair<std::string, std::string>> {
                    auto id = text_col(r, 0), attribute = text_col(r, 1);
                    if (!id || !attribute) return std::nullopt;
                    return std::pair{std::move(*id), std::move(*attribute)};
                });
            if (!rows) return std::unexpected(rows.error());
            for (const auto& [id, attribute] : *rows) {
                auto clash = db_.query_one("SELECT COUNT(*) FROM facts WHERE entity = ?1 AND attribute = ?2",
                                           {into, attribute}, [](const db::Statement& r) { return r.int64(0); });
                // A failed lookup counts as no clash and goes to the UPDATE, where the unique
                // (entity, attribute) index refuses a real duplicate and the merge ends with that
                // error.
                if (clash && clash->value_or(0) > 0) {
                    // The surviving entity's value wins whatever the confidences or locks.
                    if (auto a = detail::archive_fact(db_, id, std::nullopt); !a) return std::unexpected(a.error());
                    if (auto d = db_.execute("DELETE FROM facts WHERE id = ?1", {id}); !d)
                        return std::unexpected(d.error());
                } else if (auto m = db_.execute("UPDATE facts SET entity = ?1 WHERE id = ?2", {into, id}); !m) {
                    return std::unexpected(m.error());
                }
            }
            // Entities whose parent was `from` would otherwise point to a name that no longer has
            // facts.
            if (auto p = db_.execute("UPDATE facts SET parent_entity = ?1 WHERE parent_entity = ?2", {into, from}); !p)
                return std::unexpected(p.error());
            // Inside the transaction, so the old name resolves as soon as its facts are gone. The
            // helper is used instead of add_alias because that one logs at once.
            if (auto a = fact_store_alias(db_, from, into); !a) return std::unexpected(a.error());
            // Counts moved and archived facts together: three facts with one clash give 3, though
            // `into` gains only two.
            return rows->size();
        },
        db::TxMode::Immediate);
    if (!handled) return handled;
    // Logged once committed, so a rolled-back merge claims nothing.
    qv::log("[facts] Added alias: {} → {}", from, into);
    qv::log("[facts] Merged entity {} → {} ({} facts)", from, into, *handled);
    return handled;
}

// Joins the contexts of the parent, the entity and its direct children, in that order, so the
// parent has first claim on the budget and children share what is left. It goes one level up and
// one level down. The budget is in bytes.
std::string LocalFactStore::get_entity_tree(std::string_view entity, std::size_t budget) {
    auto lock = db_.lock();
    std::vector<std::string> pieces;
    std::size_t total = 0;
    bool dropped = false;
    // Every built piece counts against the budget, kept or not; after the first one that does
    // not fit nothing more goes in.
    auto offer = [&](std::string piece) {
        // With a budget of 100 and pieces of 60, 50 and 20 bytes, the first goes in, the second
        // brings the total to 110 and is left out, and the third is refused although it would have
        // fitted. A first piece as large as the budget leaves the result empty.
        total += piece.size();
        if (!dropped && total < budget) {
            pieces.push_back(std::move(piece));
        } else {
            dropped = true;
        }
    };
    auto context_of = [&](std::string_view name) -> std::string {
        // An entity without a context becomes an empty text, and the callers below leave its
        // section out, heading included.
        auto text = format_entity_context(name);
        return text ? std::move(*text) : std::string();
    };

    if (auto parent = get_parent(entity)) {
        if (auto text = context_of(*parent); !text.empty()) offer(fmt::format("[{}] (parent)\n{}", *parent, text));
    }
    if (auto text = context_of(entity); !text.empty()) offer(fmt::format("[{}]\n{}", entity, text));
    auto children = detail::read_kept_rows<std::string>(
        db_, "SELECT DISTINCT entity FROM facts WHERE parent_entity = ?1 ORDER BY entity", {entity},
        [](const db::Statement& r) { return text_col(r, 0); });
    // A failed read of the children counts as none, so the parent and the entity's own section are
    // still returned.
    for (const auto& child : children.value_or(std::vector<std::string>{})) {
        // Past the budget offer would refuse the piece anyway; stopping here saves building the
        // context of the remaining children.
        if (total >= budget) break;
        // The replacement indents the later lines of the child's text by two spaces to match the
        // first, so a multi-line context stays under its heading.
        if (auto text = context_of(child); !text.empty())
            offer(fmt::format("  └ [{}]\n  {}", child, replace_all(text, "\n", "\n  ")));
    }
    return join(pieces, "\n");
}

// Counts edits in code points, not bytes, so replacing "é" with "e" costs 1 although "é" takes two
// bytes in UTF-8. Letter case counts as a difference.
std::size_t levenshtein(std::string_view a, std::string_view b) {
    const std::u32string ca = code_points(a), cb = code_points(b);
    if (ca.empty()) return cb.size();
    if (cb.empty()) return ca.size();
    // Two rows are enough, because a cell depends only on the row above and on the cell to its
    // left. After i rounds, prev[j] is the distance between the first i characters of `a` and the
    // first j of `b`.
    std::vector<std::size_t> prev(cb.size() + 1), cur(cb.size() + 1);
    // Row 0: building j characters from nothing takes j insertions.
    for (std::size_t j = 0; j <= cb.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= ca.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= cb.size(); ++j) {
            const std::size_t substitute = prev[j - 1] + (ca[i - 1] == cb[j - 1] ? 0 : 1);
            // The three ways are dropping a character of `a`, adding one of `b`, or pairing the
            // two. For "ab" and "b", the rows are 0 1, then 1 1, then 2 1, so the distance is 1.
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
        }
        std::swap(prev, cur);
    }
    // The swap after each round leaves the finished row in `prev`; `cur` holds the older one.
    return prev[cb.size()];
}

}  // namespace qv::memory
