// Entities as a whole: listing, aliases, parents, merging and the entity tree; and the edit
// distance that finds look-alike names.
#include <gtest/gtest.h>

#include "fact_fixture.h"

namespace qv::memory::test {
namespace {

// Exercises the operations that treat an entity as a whole: alias lookup, listings, filling in
// parents, merging one name into another, and the size-limited tree text. Tests write rows with
// put, call the store, and read facts, facts_archive and entity_aliases back. Merging touches the
// most: it moves rows, archives clashes, repoints children and records an alias, and must do all
// of it or nothing. The last test needs no database and checks the levenshtein function by itself.
struct FactEntities : FactTest {};

TEST_F(FactEntities, AliasesResolveOneStepOnly) {
    // A name without an alias resolves to itself, so callers need no separate case for unknown
    // names.
    EXPECT_EQ(facts.resolve_entity("A"), "A");
    ASSERT_TRUE(facts.add_alias("A", "B"));
    ASSERT_TRUE(facts.add_alias("B", "C"));
    // The chain A to B to C is not followed to its end: A gives B, and reaching C takes a second
    // call.
    EXPECT_EQ(facts.resolve_entity("A"), "B");
    EXPECT_EQ(facts.resolve_entity("B"), "C");
    ASSERT_TRUE(facts.add_alias("A", "D"));   // replaces
    EXPECT_EQ(facts.resolve_entity("A"), "D");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[facts] Added alias: A → B", "[facts] Added alias: B → C",
                                                     "[facts] Added alias: A → D"}));
}

TEST_F(FactEntities, ListsAreDistinctAndByteOrdered) {
    put({.id = "1", .entity = "acme", .attribute = "a"});
    put({.id = "2", .entity = "acme", .attribute = "b"});
    put({.id = "3", .entity = "Zed"});
    put({.id = "4", .entity = "ab"});
    // put has no session column, so the session is set afterwards.
    ASSERT_TRUE(db.execute("UPDATE facts SET session_id = 's1' WHERE id IN ('1', '3')"));
    // Byte order puts capitals before lower case, hence Zed first; ab precedes acme because b is
    // less than c. The two acme rows give one entry.
    EXPECT_EQ(facts.list_entities().value(), (std::vector<std::string>{"Zed", "ab", "acme"}));
    // The names passed in are joined with the session's own, acme and Zed. The repeated acme
    // collapses, Dana and abc appear without having any rows, and ab is absent because its row
    // belongs to no session.
    EXPECT_EQ(facts.list_entities_for_session("s1", {"acme", "Dana", "abc"}).value(),
              (std::vector<std::string>{"Dana", "Zed", "abc", "acme"}));
    EXPECT_EQ(facts.list_entities_for_session("none", {}).value(), std::vector<std::string>{});
}

// NULL and the empty string both count as having no parent; a parent that is already set is kept.
TEST_F(FactEntities, SetParentFillsOnlyRowsWithoutOne) {
    put({.id = "1", .entity = "Widgets", .attribute = "a"});
    put({.id = "2", .entity = "Widgets", .attribute = "b", .parent = ""});
    put({.id = "3", .entity = "Widgets", .attribute = "c", .parent = "Other"});
    ASSERT_TRUE(facts.set_parent("Widgets", "Acme"));
    // An entity without facts is not an error: there is nothing to update, and no row is created
    // for it.
    ASSERT_TRUE(facts.set_parent("Nobody", "Acme"));
    EXPECT_EQ(col("parent_entity", "1"), "Acme");
    EXPECT_EQ(col("parent_entity", "2"), "Acme");
    EXPECT_EQ(col("parent_entity", "3"), "Other");
    // The rows now name two parents, Acme and Other, so the test asks only that one is found.
    EXPECT_TRUE(facts.get_parent("Widgets").has_value());
    EXPECT_EQ(facts.get_parent("Nobody"), std::nullopt);
}

// The old name has one attribute that clashes with the target (ceo) and one that is free (hq), so
// a single merge shows both the archiving and the moving path.
TEST_F(FactEntities, MergeMovesArchivesClashesReparentsAndAliases) {
    put({.id = "from-ceo", .entity = "ACME Inc", .attribute = "ceo", .value = "Sam", .locked = true});
    put({.id = "from-hq", .entity = "ACME Inc", .attribute = "hq", .value = "Oslo", .parent = "Holdco"});
    put({.id = "into-ceo", .entity = "Acme", .attribute = "ceo", .value = "Dana"});
    put({.id = "child", .entity = "Widgets", .parent = "ACME Inc"});

    // Counts both facts of the old name, the archived clash as well as the moved one; the child
    // that only gets a new parent is not counted.
    EXPECT_EQ(facts.merge_entities("ACME Inc", "Acme").value(), 2u);

    EXPECT_EQ(col("value", "into-ceo"), "Dana");   // the remaining entity's value wins, lock or not
    EXPECT_EQ(rows("id = 'from-ceo'"), 0);
    // The archived copy keeps the old entity name, and its superseded_by is NULL, as for a removed
    // fact.
    EXPECT_EQ(qv::test::text_of(db, "SELECT entity || '|' || value || '|' || coalesce(superseded_by, 'NULL') "
                                    "FROM facts_archive"),
              "ACME Inc|Sam|NULL");
    EXPECT_EQ(col("entity", "from-hq"), "Acme");
    // A moved fact keeps its own parent; only rows whose parent was the old name are repointed.
    EXPECT_EQ(col("parent_entity", "from-hq"), "Holdco");
    EXPECT_EQ(col("parent_entity", "child"), "Acme");
    EXPECT_EQ(facts.resolve_entity("ACME Inc"), "Acme");
    // No row carries the old name any more, so there is none to take a parent from.
    EXPECT_EQ(facts.get_parent("ACME Inc"), std::nullopt);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[facts] Added alias: ACME Inc → Acme",
                                                     "[facts] Merged entity ACME Inc → Acme (2 facts)"}));
    // The clash stays in the old name's history.
    EXPECT_EQ(facts.get_fact_history("ACME Inc", "ceo").value().size(), 1u);

    log.clear();
    // Merging a name that has no facts succeeds with 0 and is still logged.
    EXPECT_EQ(facts.merge_entities("Ghost", "Acme").value(), 0u);
    EXPECT_TRUE(log.contains("[facts] Merged entity Ghost → Acme (0 facts)"));
}

TEST_F(FactEntities, AFailedOrSelfMergeChangesNothing) {
    // The two spellings clash on ceo, hq is free to move, and Widgets hangs under ACME, so the
    // merge has rows to archive, delete, move and reparent.
    put({.id = "f1", .entity = "Acme", .attribute = "ceo"});
    put({.id = "f2", .entity = "ACME", .attribute = "ceo"});
    put({.id = "f3", .entity = "ACME", .attribute = "hq"});
    put({.id = "child", .entity = "Widgets", .parent = "ACME"});

    // Merging a name into itself is an error rather than a merge of 0 facts, and its row stays.
    auto self = facts.merge_entities("Acme", "Acme");
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "Cannot merge an entity into itself: Acme");
    EXPECT_EQ(rows("entity = 'Acme'"), 1);

    // Every statement of the merge, failed in turn: the file is as before each time.
    // A failed clash count lets the move meet the unique index.
    for (std::string_view failing : {"SELECT id, attribute FROM facts", "SELECT COUNT(*) FROM facts WHERE entity",
                                     "INSERT INTO facts_archive",
                                     "DELETE FROM facts WHERE id", "UPDATE facts SET entity",
                                     "UPDATE facts SET parent_entity", "INSERT OR REPLACE INTO entity_aliases"}) {
        SCOPED_TRACE(failing);
        db.inject_fault({.sql_contains = std::string(failing)});
        EXPECT_FALSE(facts.merge_entities("ACME", "Acme"));
        // Proves that the merge got as far as the statement under test.
        EXPECT_FALSE(db.fault_pending());
        // Both rows are back under the old name, including the clashing one that some of these
        // runs had already deleted.
        EXPECT_EQ(rows("entity = 'ACME'"), 2);
        EXPECT_EQ(col("parent_entity", "child"), "ACME");
        EXPECT_EQ(archived(), 0);
        EXPECT_EQ(qv::test::count_rows(db, "entity_aliases"), 0);
    }
    // The merge line appears only once the merge has succeeded.
    EXPECT_TRUE(log.lines_starting("[facts] Merged").empty());
    EXPECT_EQ(facts.merge_entities("ACME", "Acme").value(), 2u);
}

// Pieces come in the order parent, the entity itself, then its children by name; Widgets precedes
// Zeta although Zeta's row was written first.
TEST_F(FactEntities, TreeShowsParentEntityAndChildrenInNameOrder) {
    put({.id = "p", .entity = "Holdco", .attribute = "owner", .value = "Kim"});
    put({.id = "e1", .entity = "Acme", .attribute = "ceo", .value = "Dana", .confidence = 0.9, .source = "chat",
         .parent = "Holdco"});
    put({.id = "e2", .entity = "Acme", .attribute = "hq", .value = "Oslo", .confidence = 0.4});
    put({.id = "c2", .entity = "Zeta", .attribute = "kind", .value = "team", .parent = "Acme"});
    put({.id = "c1a", .entity = "Widgets", .attribute = "lead", .value = "Ola", .confidence = 0.9, .parent = "Acme"});
    put({.id = "c1b", .entity = "Widgets", .attribute = "size", .value = "12", .confidence = 0.2, .parent = "Acme"});

    const std::string parent = "[Holdco] (parent)\nowner: Kim";
    // The source follows the value in brackets only where the fact has one, so hq shows none.
    const std::string self = "[Acme]\nceo: Dana (chat)\nhq: Oslo";
    const std::string widgets = "  └ [Widgets]\n  lead: Ola\n  size: 12";
    const std::string zeta = "  └ [Zeta]\n  kind: team";
    EXPECT_EQ(facts.get_entity_tree("Acme", 5000), parent + "\n" + self + "\n" + widgets + "\n" + zeta);

    struct Case {
        std::size_t budget;
        std::string want;
    };
    // Piece lengths without the newlines that join them. The parent piece is 28 bytes and Acme's
    // 32. A budget of 28 yields nothing, as a piece equal to the budget does not fit; 61 takes
    // both, since 28 + 32 = 60 is below it.
    const std::size_t two = parent.size() + self.size();
    for (const auto& c : std::vector<Case>{
             {parent.size(), ""},   // the parent piece alone does not fit: nothing does
             {two + 1, parent + "\n" + self},
             {two + widgets.size() + 1, parent + "\n" + self + "\n" + widgets},
         }) {
        SCOPED_TRACE(c.budget);
        EXPECT_EQ(facts.get_entity_tree("Acme", c.budget), c.want);
    }
    // An entity without facts gives empty text, not a bare heading.
    EXPECT_EQ(facts.get_entity_tree("Nobody", 5000), "");
}

TEST(FactLevenshtein, CountsCharactersNotBytes) {
    struct Case {
        std::string a, b;
        std::size_t want;
    };
    // The two bytes C3 A9 are one character, é, so turning it into e costs 1, where counting bytes
    // would give 2. Case matters: Kitten to kitten costs 1. flaw becomes lawn by dropping f and
    // adding n.
    for (const auto& c : std::vector<Case>{{"flaw", "lawn", 2},
                                           {"", "abc", 3},
                                           {"abc", "", 3},
                                           {"\xC3\xA9", "e", 1},
                                           {"Kitten", "kitten", 1},
                                           {"kitten", "sitting", 3},
                                           {"same", "same", 0}}) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(levenshtein(c.a, c.b), c.want);
        // The distance must be the same in both directions, which also runs each pair with the
        // longer text on the other side.
        EXPECT_EQ(levenshtein(c.b, c.a), c.want);
    }
}

}  // namespace
}  // namespace qv::memory::test
