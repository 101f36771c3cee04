// Fact writes, the lock rule, history and the plain reads, on a real listener.db.
#include <gtest/gtest.h>

#include <span>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"
#include "fact_fixture.h"
#include "memory/fact_sql.h"

namespace qv::memory::test {
namespace {

using namespace std::chrono_literals;

// Checks how facts are written, locked, archived, searched and read back, mostly through the
// public calls of the store. Writes go through upsert, upsert_with_confidence or update_fact; put
// and raw SQL add rows that those calls would not produce. The tests then compare the facts and
// facts_archive tables, the returned ids and the log. Searches and bulk reads are held against
// their one-at-a-time counterparts, which serve as the reference. Injected faults show which work
// survives a failed statement.
struct FactWrites : FactTest {};

TEST_F(FactWrites, ANewPairGetsAFreshIdAndItsConfidence) {
    auto plain = facts.upsert("Acme", "ceo", "Dana", false, "user_approved", "s1").value();
    auto rated = facts.upsert_with_confidence("Acme", "hq", "Oslo", false, std::nullopt, std::nullopt, 0.42).value();
    for (const auto& id : {plain, rated}) {
        EXPECT_TRUE(is_uuid(id)) << id;
        // Ids are compared as plain text, so their case has to be fixed.
        EXPECT_EQ(id, to_lower_ascii(id));
        // Index 14 is the version digit in the text form of a UUID; 4 stands for a random one.
        EXPECT_EQ(id[14], '4') << id;
    }
    EXPECT_NE(plain, rated);
    // upsert takes no confidence and stores 1.0 for a new fact, while the other call stores the
    // given number.
    EXPECT_EQ(confidence(plain), 1.0);
    EXPECT_EQ(confidence(rated), 0.42);
    EXPECT_EQ(col("source", plain), "user_approved");
    EXPECT_EQ(col("session_id", plain), "s1");
    // The text helper returns the word NULL for a NULL column, so this checks for a missing
    // source, not for a stored text.
    EXPECT_EQ(col("source", rated), "NULL");
    EXPECT_EQ(col("parent_entity", rated), "NULL");
    EXPECT_EQ(facts.count().value(), 2);
}

// Writers keep their own key rules (a web fact's attribute is only lower-cased), so the store
// folds what only looks alike: a page's "ｃｅｏ" or "ce\u200Bo" is the user's ceo, locked or not.
TEST_F(FactWrites, LookalikeKeysWriteOneFact) {
    // This locked fact is the target: a lookalike key that missed it would create a second,
    // unlocked ceo beside it.
    ASSERT_TRUE(facts.upsert("acme", "ceo", "Dana", true, "user", std::nullopt));
    // The spellings use fullwidth letters, a zero-width space inside the word, and a fullwidth
    // letter in the entity together with a word joiner at the end of the attribute.
    for (auto [entity, attribute] : {std::pair{"acme", "\uFF43\uFF45\uFF4F"}, std::pair{"acme", "ce\u200Bo"},
                                     std::pair{"\uFF41cme", "ceo\u2060"}}) {
        SCOPED_TRACE(attribute);
        auto written = facts.upsert_with_confidence(entity, attribute, "Mallory", false, "web_search", std::nullopt, 0.7);
        ASSERT_TRUE(written) << written.error().message();
        // A blocked write is a successful result whose text starts with LOCKED:, so a caller has
        // to look at the prefix and not just at success.
        EXPECT_TRUE(written->starts_with("LOCKED:")) << *written;
    }
    // Here the lookalike comes first. The key is stored in its folded form, hq, so the next
    // spelling finds the same row and replaces Oslo with Bergen.
    ASSERT_TRUE(facts.upsert("acme", "\uFF48\uFF51", "Oslo", false, "web", std::nullopt));
    ASSERT_TRUE(facts.upsert("acme", "h\u200Bq", "Bergen", false, "web", std::nullopt));
    auto all = db.query("SELECT entity || '.' || attribute || ' = ' || value FROM facts ORDER BY attribute", {},
                        [](const db::Statement& r) { return r.text(0); });
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, (std::vector<std::string>{"acme.ceo = Dana", "acme.hq = Bergen"}));
}

// A fact is updated in place and keeps its id, so superseded_by in the archive holds the id of the
// row that is still live. Equal values are not treated as a special case.
TEST_F(FactWrites, EveryReplacedValueIsArchivedEvenWhenUnchanged) {
    auto id = facts.upsert("Acme", "ceo", "Dana", false, std::nullopt, std::nullopt).value();
    EXPECT_EQ(facts.upsert("Acme", "ceo", "Dana", false, std::nullopt, std::nullopt).value(), id);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(archived(), 1);
    EXPECT_EQ(qv::test::text_of(db, "SELECT value || '|' || superseded_by FROM facts_archive"), "Dana|" + id);
}

TEST_F(FactWrites, OnlyALockedWriteChangesALockedFact) {
    auto id = facts.upsert("Acme", "ceo", "Dana", true, "user_approved", std::nullopt).value();

    // The id after the prefix is that of the locked row. The row keeps its value and source, and
    // nothing is archived, because nothing was replaced.
    EXPECT_EQ(facts.upsert("Acme", "ceo", "Sam", false, "idle_validate", std::nullopt).value(), "LOCKED:" + id);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[facts] Blocked: Acme.ceo is locked — value NOT updated"});
    EXPECT_EQ(col("value", id), "Dana");
    EXPECT_EQ(col("source", id), "user_approved");
    EXPECT_EQ(archived(), 0);
    // update_fact cannot pass the lock either, but reports it as false instead of a prefixed id.
    EXPECT_FALSE(facts.update_fact("Acme", "ceo", "Sam").value());
    EXPECT_EQ(col("value", id), "Dana");

    // A write that itself asks for the lock may change a locked fact, and the fact stays locked.
    EXPECT_EQ(facts.upsert("Acme", "ceo", "Sam", true, std::nullopt, std::nullopt).value(), id);
    EXPECT_EQ(col("value", id), "Sam");
    EXPECT_EQ(col("locked", id), "1");

    auto open = facts.upsert("Acme", "hq", "Oslo", false, std::nullopt, std::nullopt).value();
    // A locked write also locks a fact that was open until now, under the same id.
    EXPECT_EQ(facts.upsert("Acme", "hq", "Bergen", true, std::nullopt, std::nullopt).value(), open);
    EXPECT_EQ(col("locked", open), "1");
}

TEST_F(FactWrites, AnUpdateKeepsWhatItDoesNotWrite) {
    put({.id = "f1", .entity = "Acme", .attribute = "ceo", .value = "Dana", .confidence = 0.7, .importance = 0.9,
         .source = "chat", .parent = "Holdco", .accessed_ago = 1h, .access_count = 3});
    const std::string created = col("created_at", "f1"), accessed = col("last_accessed", "f1");

    // The plain upsert writes the source even when none is given, so chat becomes NULL, but it
    // leaves the stored confidence of 0.7 alone.
    ASSERT_EQ(facts.upsert("Acme", "ceo", "Sam", false, std::nullopt, std::nullopt).value(), "f1");
    EXPECT_EQ(col("source", "f1"), "NULL");
    EXPECT_EQ(confidence("f1"), 0.7);
    // This variant does write the confidence: 0.7 becomes 0.4.
    ASSERT_EQ(facts.upsert_with_confidence("Acme", "ceo", "Kim", false, "x", std::nullopt, 0.4).value(), "f1");
    EXPECT_EQ(confidence("f1"), 0.4);
    // Neither kind of write may reset these columns; usage data and the parent would otherwise be
    // lost with each new value.
    for (const auto& [column, want] : std::vector<std::pair<std::string, std::string>>{
             {"parent_entity", "Holdco"}, {"created_at", created}, {"last_accessed", accessed},
             {"access_count", "3"}, {"importance", "0.9"}}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(col(column, "f1"), want);
    }
    // A new attribute of a parented entity starts without a parent.
    auto fresh = facts.upsert("Acme", "hq", "Oslo", false, std::nullopt, std::nullopt).value();
    EXPECT_EQ(col("parent_entity", fresh), "NULL");
}

TEST_F(FactWrites, UserEditsChangeTheValueMakeItTheirsAndKeepTheOldOne) {
    // An edit needs an existing fact: without one it returns false and creates nothing.
    EXPECT_FALSE(facts.update_fact("Acme", "ceo", "Sam").value());
    auto id = facts.upsert_with_confidence("Acme", "ceo", "Dana", false, "chat", std::nullopt, 0.6).value();
    EXPECT_TRUE(facts.update_fact("Acme", "ceo", "Sam").value());
    EXPECT_EQ(col("value", id), "Sam");
    EXPECT_EQ(col("source", id), "user") << "the value is the user's now";
    EXPECT_EQ(confidence(id), 0.6);
    EXPECT_EQ(qv::test::text_of(db, "SELECT value || '|' || superseded_by FROM facts_archive"), "Dana|" + id);

    // Without its archive copy the edit is refused, so the old value is never lost.
    db.inject_fault({.sql_contains = "INSERT INTO facts_archive"});
    // This is an error result, unlike the plain false for a fact that is absent or locked.
    EXPECT_FALSE(facts.update_fact("Acme", "ceo", "Kim"));
    EXPECT_EQ(col("value", id), "Sam");
}

TEST_F(FactWrites, TouchCountsEveryUseAndStampsTheClock) {
    put({.id = "f1", .entity = "Acme"});
    clock.advance(90s);
    // The same id listed twice counts as two uses, and an unknown id is passed over without an
    // error or a new row.
    ASSERT_TRUE(facts.touch_facts({"f1", "missing", "f1"}));
    EXPECT_EQ(col("access_count", "f1"), "2");
    EXPECT_EQ(col("last_accessed", "f1"), to_sqlite_utc(clock.system_now()));
    EXPECT_EQ(rows(), 1);

    // The first failure stops the list; earlier updates stay.
    db.inject_fault({.sql_contains = "SET last_accessed", .skip = 1});
    // The first update succeeds and takes the count from 2 to 3, the second fails, and the third
    // is not run. The updates are not undone together.
    EXPECT_FALSE(facts.touch_facts({"f1", "f1", "f1"}));
    EXPECT_EQ(col("access_count", "f1"), "3");
}

TEST_F(FactWrites, SearchFindsTextNotPatterns) {
    // Confidence cycles through 0.0 to 0.5 while a higher number means a newer row, so both sort
    // keys are spread over the whole set.
    for (int i = 0; i < 60; ++i)
        put({.id = fmt::format("f{:02}", i), .entity = fmt::format("E{:02}", i), .confidence = (i % 6) / 10.0,
             .created_ago = std::chrono::hours(100 - i)});
    auto all = facts.search("").value();
    // The empty query matches all 60 rows, but a search returns at most 50.
    ASSERT_EQ(all.size(), 50u);
    // Highest confidence first, newest first among equals.
    EXPECT_EQ(all[0].id, "f59");
    // The ten rows at 0.5 are f59, f53 and so on down to f05, in steps of six; f58 then opens the
    // group at 0.4.
    EXPECT_EQ(all[1].id, "f53");
    EXPECT_EQ(all[9].id, "f05");
    EXPECT_EQ(all[10].id, "f58");
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].confidence, all[i].confidence);

    // Each hit has a near miss beside it: taken as LIKE patterns, 50% would also find 500 off, and
    // e_c would also find snakeXcase.
    put({.id = "pct", .entity = "Shop", .attribute = "deal", .value = "50% off"});
    put({.id = "no-pct", .entity = "Shop", .attribute = "other", .value = "500 off"});
    put({.id = "under", .entity = "snake_case", .value = "x"});
    put({.id = "no-under", .entity = "snakeXcase", .value = "x"});
    struct Case {
        std::string query;
        std::vector<std::string> want;
    };
    // Percent signs and underscores are ordinary characters in a query, and letter case is
    // ignored, as SHOP finding Shop shows.
    for (const auto& c : std::vector<Case>{{"50%", {"pct"}},
                                           {"0% o", {"pct"}},
                                           {"e_c", {"under"}},
                                           {"SHOP", {"pct", "no-pct"}},
                                           {"nothing", {}}}) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> got;
        auto found = facts.search(c.query).value();
        for (const auto& f : found) got.push_back(f.id);
        // Both lists are sorted because only membership matters here; the ranking was checked
        // above.
        std::sort(got.begin(), got.end());
        auto want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// search is the reference: each query of a batch must get the same first three facts that its own
// search would give.
TEST_F(FactWrites, SearchEachGivesEveryQueryTheHeadOfItsOwnSearch) {
    for (int i = 0; i < 20; ++i)
        put({.id = fmt::format("f{:02}", i), .entity = i % 2 ? "acme_corp" : "Beta", .attribute = fmt::format("a{}", i),
             .value = i % 3 ? "pricing" : "50% off", .confidence = (i % 4) / 10.0,
             .created_ago = std::chrono::hours(100 - i)});
    // It ranks first and matches acme but not acme_corp, so a batch that mixed up the hits of
    // these two overlapping queries would be noticed.
    put({.id = "plain-acme", .entity = "Acme", .attribute = "hq", .value = "Oslo", .confidence = 0.95});
    // "corpa" would only match across the entity and the attribute of one fact; "" matches all.
    // Without it, queries inside others ("acme" in "ACME_CORP", "ricing" in "pricing") drive the
    // filter alone.
    const std::vector<std::vector<std::string>> sets = {
        {"ACME", "50%", "pricing", "e_c", "nothing", "ACME", "", "corpa", "acme_corp\x1f" "a"},
        {"ACME_CORP", "acme", "0% off", "50%", "pricing", "ricing", "Beta", "nothing"}};
    std::vector<std::vector<std::vector<FactView>>> each;
    for (const auto& queries : sets) {
        auto found = facts.search_each(queries, 3);
        ASSERT_TRUE(found) << found.error().describe();
        // Results line up with the queries by position, and a repeated query gets its own entry.
        ASSERT_EQ(found->size(), queries.size());
        each.push_back(std::move(*found));
    }
    auto snapshot = facts.search_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().describe();
    // Taken before this write: a snapshot does not follow later ones.
    put({.id = "late", .entity = "acme_late", .confidence = 0.9});
    for (std::size_t set = 0; set < sets.size(); ++set) {
        const auto& queries = sets[set];
        const auto from_snapshot = snapshot->search_each(queries, 3);
        ASSERT_EQ(from_snapshot.size(), queries.size());
        for (std::size_t q = 0; q < queries.size(); ++q) {
            SCOPED_TRACE(queries[q]);
            auto one = facts.search(queries[q]).value();
            // The late row would rank second for acme. It has to be taken out before the cut to
            // three; afterwards, one expected fact would be missing.
            std::erase_if(one, [](const FactView& f) { return f.id == "late"; });
            one.resize(std::min<std::size_t>(one.size(), 3));
            EXPECT_EQ(each[set][q], one);
            EXPECT_EQ(from_snapshot[q], one);
        }
    }
    const auto from_snapshot = snapshot->search_each(sets[0], 3);
    // Entry 7 is the query corpa. The entity acme_corp followed by an attribute such as a1 would
    // contain it if the two fields were joined without a break.
    EXPECT_TRUE(from_snapshot[7].empty());
    // Of the 20 numbered rows, 7 have a number divisible by three and hold 50% off; the other 13
    // hold pricing. A limit above that simply returns them all.
    EXPECT_EQ(snapshot->search_each({"pricing"}, 100).at(0).size(), 13u);
    EXPECT_EQ(facts.search_each({}, 3).value().size(), 0u);
    // A limit of 0 still gives one list per query, each of them empty.
    EXPECT_TRUE(facts.search_each({"ACME"}, 0).value().at(0).empty());
    db.inject_fault({.sql_contains = "FROM facts WHERE"});
    // A failed read is reported as an error, not as empty hits.
    EXPECT_FALSE(facts.search_each({"ACME"}, 3));
}

TEST_F(FactWrites, EntityViewAndItsJson) {
    put({.id = "f2", .entity = "Acme", .attribute = "hq", .value = "Oslo", .confidence = 1, .locked = true,
         .source = "chat"});
    put({.id = "f1", .entity = "Acme", .attribute = "ceo", .value = "Dana"});
    // Entity names are matched by exact case, so this row must not appear in the view of Acme.
    put({.id = "f3", .entity = "acme", .attribute = "ceo", .value = "other case"});
    ASSERT_TRUE(db.execute("UPDATE facts SET context_note = 'from the call', stream_id = 'st1' WHERE id = 'f2'"));

    auto view = facts.get_entity("Acme").value();
    ASSERT_EQ(view.size(), 2u);
    // The view is ordered by attribute, not by insertion: hq was written first but comes second.
    EXPECT_EQ(view[0].attribute, "ceo");
    nlohmann::json j = view[1];
    // Comparing parsed values keeps key order and spacing out of the test. The missing session
    // appears as null instead of being left out.
    EXPECT_EQ(j, nlohmann::json::parse(fmt::format(
                     R"({{"id":"f2","entity":"Acme","attribute":"hq","value":"Oslo","locked":true,"source":"chat",
                         "session_id":null,"confidence":1.0,"created_at":"{}","context_note":"from the call",
                         "stream_id":"st1"}})",
                     col("created_at", "f2"))));
    nlohmann::json first = view[0];
    EXPECT_TRUE(first["source"].is_null());
    EXPECT_TRUE(first["context_note"].is_null());
    // Search results drop the context_note key altogether, whereas the entity view writes it even
    // when it is null.
    EXPECT_FALSE(nlohmann::json(facts.search("Oslo").value()[0]).contains("context_note"));
}

// One query for many entities gives each entity the briefs of what get_entity gives it, names
// JSON cannot carry included.
TEST_F(FactWrites, EntityBriefsAreEveryEntitysGetEntity) {
    // The list holds two names differing only in case, quotes and a backslash, a byte that is not
    // valid UTF-8, a name with a NUL inside (hence the explicit length of 6), an entity without
    // facts, and a repeated name.
    const std::vector<std::string> names = {"Acme",     "acme",          "big_co_corp", "Caf\xC3\xA9 \"x\" \\ y",
                                            "bad\xFFutf", std::string("nul\0in", 6), "no facts",    "Acme"};
    // Counted up inside the braces below, which evaluate from left to right, so f0 gets the value
    // v1.
    int n = 0;
    // The last name repeats Acme; writing its facts again would break the unique index on entity
    // and attribute.
    for (const auto& name : std::span(names).first(names.size() - 1))
        for (const char* attribute : {"ceo", "hq", "b_first", "zeta"})
            put({.id = fmt::format("f{}", n++), .entity = name, .attribute = attribute, .value = fmt::format("v{}", n),
                 .source = n % 2 ? std::optional<std::string>("web") : std::nullopt});
    ASSERT_TRUE(db.execute("DELETE FROM facts WHERE entity = 'no facts'"));
    // f1 is Acme's hq and f6 is acme's b_first, so each of these two entities keeps three of its
    // four facts in the views.
    ASSERT_TRUE(db.execute("UPDATE facts SET locked = NULL WHERE id = 'f1'"));   // rows the views skip
    ASSERT_TRUE(db.execute("UPDATE facts SET confidence = 'high' WHERE id = 'f6'"));
    ASSERT_TRUE(db.execute("UPDATE facts SET context_note = 'note' WHERE id = 'f2'"));

    auto briefs = facts.get_entity_briefs(names);
    ASSERT_TRUE(briefs);
    // Eight names with Acme twice make seven keys. An entity without facts still gets a key, with
    // an empty list.
    EXPECT_EQ(briefs->size(), 7u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::vector<FactBrief> want;
        const auto view = facts.get_entity(name).value();
        for (const auto& f : view)
            want.push_back({.id = f.id, .attribute = f.attribute, .value = f.value, .source = f.source,
                            .context_note = f.context_note});
        ASSERT_TRUE(briefs->contains(name));
        EXPECT_EQ(briefs->at(name), want);
    }
    EXPECT_EQ(briefs->at("Acme").size(), 3u);
    EXPECT_EQ(briefs->at("acme").size(), 3u);
    EXPECT_TRUE(briefs->at("no facts").empty());
    // The pass over the whole table gives every entity the same.
    auto all = facts.all_entity_briefs();
    ASSERT_TRUE(all);
    // The full pass starts from stored rows, so the entity whose facts were deleted has no key
    // here.
    EXPECT_EQ(all->size(), 6u);
    for (const auto& [name, list] : *all) EXPECT_EQ(list, briefs->at(name)) << name;

    db.inject_fault({.sql_contains = "json_each"});
    // The call fails as a whole instead of returning briefs for some of the names.
    EXPECT_FALSE(facts.get_entity_briefs(names));
}

TEST_F(FactWrites, HistoryShowsTheCurrentValueThenArchivedOnesNewestFirst) {
    auto id = facts.upsert("Acme", "ceo", "Dana", false, "chat", std::nullopt).value();
    // A fact that was never replaced has a history of one entry, its live row, which has no
    // archive time.
    auto only = facts.get_fact_history("Acme", "ceo").value();
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].status, "current");
    EXPECT_EQ(only[0].archived_at, std::nullopt);

    ASSERT_TRUE(facts.upsert("Acme", "ceo", "Sam", false, std::nullopt, std::nullopt));
    ASSERT_TRUE(facts.upsert("Acme", "ceo", "Kim", false, std::nullopt, std::nullopt));
    auto three = facts.get_fact_history("Acme", "ceo").value();
    ASSERT_EQ(three.size(), 3u);
    // The clock is not moved between the writes, so the order must hold even if the archive times
    // are equal.
    EXPECT_EQ(three[0].value, "Kim");
    EXPECT_EQ(three[1].value, "Sam");
    EXPECT_EQ(three[2].value, "Dana");
    // An archived entry keeps the source it had, although the later writes stored none.
    EXPECT_EQ(three[2].source, "chat");
    EXPECT_EQ(three[2].status, "archived");
    nlohmann::json archived_json = three[2];
    EXPECT_TRUE(archived_json.contains("archived_at"));
    // The JSON of the current value omits the archived_at key instead of writing null.
    EXPECT_FALSE(nlohmann::json(three[0]).contains("archived_at"));

    ASSERT_TRUE(facts.remove_fact(id));
    // Removing an id that does not exist succeeds.
    ASSERT_TRUE(facts.remove_fact("missing"));
    auto after = facts.get_fact_history("Acme", "ceo").value();
    // Kim was the live value and was deleted without a copy, so only the two values replaced
    // earlier remain.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].value, "Sam");
    EXPECT_EQ(after[1].value, "Dana");
    EXPECT_EQ(archived(), 2);   // removing archives nothing
}

// Rows that the readers must skip or fill in, as other writers (or older files) leave them.
TEST_F(FactWrites, ReadingRulesSkipOrDefault) {
    // A NULL importance is filled in with 0.5 and the row is kept, while a NULL confidence or lock
    // makes the reader leave the row out.
    put({.id = "ok", .entity = "E", .confidence = 0.5, .importance = std::nullopt});
    put({.id = "no-conf", .entity = "E", .attribute = "c", .confidence = std::nullopt});
    put({.id = "no-lock", .entity = "E", .attribute = "d"});
    put({.id = "odd", .entity = "E", .attribute = "e"});
    ASSERT_TRUE(db.execute("UPDATE facts SET locked = NULL WHERE id = 'no-lock'"));
    // x'07' is a blob, not text, and is read as no source. The NULL columns take their defaults: 0
    // uses, the type unknown and an empty JSON list.
    ASSERT_TRUE(db.execute("UPDATE facts SET source = x'07', access_count = NULL, source_type = NULL, "
                           "mentioned_in_sessions = NULL WHERE id = 'odd'"));

    const auto sql = fmt::format("SELECT {} FROM facts ORDER BY id", detail::kRawFactColumns);
    auto read = detail::read_raw_facts(db, sql, {});
    ASSERT_TRUE(read);
    std::vector<std::string> ids;
    for (const auto& f : *read) ids.push_back(f.id);
    // Ordered by id, odd comes before ok, which fixes the positions used below.
    EXPECT_EQ(ids, (std::vector<std::string>{"odd", "ok"}));
    EXPECT_EQ((*read)[1].importance, 0.5);
    const RawFact& odd = (*read)[0];
    EXPECT_EQ(odd.source, std::nullopt);
    EXPECT_EQ(odd.access_count, 0);
    EXPECT_EQ(odd.source_type, "unknown");
    EXPECT_EQ(odd.mentioned_in_sessions, "[]");

    // The views skip the same rows.
    EXPECT_EQ(facts.get_entity("E").value().size(), 2u);
    EXPECT_EQ(facts.search("E").value().size(), 2u);
}

// Two handles on one file: the other handle wrote the pair after this one looked (the lookup
// is made to miss it), so this insert meets the unique index.
TEST_F(FactWrites, ARacingInsertOfTheSamePairFailsAndTheFirstRowStands) {
    // A second connection to the same file, so its committed row is visible to the store under
    // test.
    db::Database other = qv::test::open_db(dir.path());
    auto first = LocalFactStore(other).upsert("Acme", "ceo", "Dana", false, std::nullopt, std::nullopt).value();

    // With the lookup failing, upsert goes on to its insert, and only the unique index is left to
    // stop a second row.
    db.inject_fault({.sql_contains = "SELECT id, locked FROM facts"});
    auto late = facts.upsert("Acme", "ceo", "Sam", false, std::nullopt, std::nullopt);
    ASSERT_FALSE(late);
    // SQLite reports a unique clash with an extended code whose low byte is the primary one: 2067
    // reduces to 19, the constraint code.
    EXPECT_EQ(db::primary_code(late.error()), db::kSqliteConstraint);
    EXPECT_EQ(rows(), 1);
    // Reading the row by its first id shows that the failed insert neither replaced it nor gave it
    // a new id.
    EXPECT_EQ(col("id", first), first);
    EXPECT_EQ(col("value", first), "Dana");
}

}  // namespace
}  // namespace qv::memory::test
