/*
 * Checks deleting, renaming and pinning note pages, and deleting single blocks, against a real
 * database file. A test plants rows with plain SQL, calls the manage functions, then reads the
 * tables back to see both what changed and what had to stay. The page delete tests count rows per
 * table through rows_of and compare them with kAll or kNone, so the planting, the counting and the
 * expected vectors have to change together. Scope is tested by giving a page another local_scope,
 * after which the calls answer as if the row did not exist.
 */
#include "notes/manage.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "notes/document_store.h"
#include "notes/qel_work.h"
#include "notes_fixture.h"

namespace qv::notes::manage {
namespace {

using Json = nlohmann::json;

struct ManageTest : ::testing::Test, test::NotesDb {
    // Both schema calls must succeed before full_page can plant its rows; a fatal ASSERT in SetUp
    // makes gtest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(document::ensure_document_schema(db));
        ASSERT_TRUE(qel_work::ensure_qel_work_schema(db));
    }
    // A page with everything that can hang off it, ids prefixed by the page id.
    void full_page(const std::string& p) {
        page(p);
        // ?1 is bound once and used twice, so page p1 gets blocks p1b1 and p1b2. The inserts below
        // build the same ids out of ?1 and depend on this pattern.
        for (const char* b : {"b1", "b2"})
            exec("INSERT INTO note_blocks (id, page_id, kind, content) VALUES (?1 || ?2, ?1, 'text', ?2)", {p, b});
        exec("INSERT INTO note_sources (id, block_id, source_type, source_id) VALUES (?1 || 's', ?1 || 'b1', 'x', 'y')",
             {p});
        exec("INSERT INTO note_assets (id, page_id, file_path, mime_type, original_name) "
             "VALUES (?1 || 'a', ?1, '/f', 'text/plain', 'f')",
             {p});
        exec("INSERT INTO note_ai_blocks (id, page_id, prompt, title) VALUES (?1 || 'w', ?1, 'do', 'Work')", {p});
        // The run names the work item p1w and not the page, as does the scratchpad row below, so a
        // delete by page_id alone would not find either of them.
        exec("INSERT INTO note_ai_block_runs (id, work_id, request) VALUES (?1 || 'r', ?1 || 'w', 'do')", {p});
        exec("INSERT INTO note_lens_items (id, page_id, work_id, lens, title, summary) "
             "VALUES (?1 || 'l', ?1, ?1 || 'w', 'topics', 't', 's')",
             {p});
        exec("INSERT INTO note_qel_scratchpad (work_id, notes_json) VALUES (?1 || 'w', '[\"page text\"]')", {p});
        exec("INSERT INTO note_embeddings (id, source_type, source_id, text_for_embedding) VALUES "
             "('note_page:' || ?1, 'note_page', ?1, 't'), ('note_block:' || ?1 || 'b1', 'note_block', ?1 || 'b1', 't')",
             {p});
        // The status is both the id suffix and the stored value: p1pending, p1researching and so
        // on. decided_at stays unset even for accepted and failed, so a time found there later was
        // written by the code under test.
        for (const char* status : {"pending", "researching", "drafting", "accepted", "failed"})
            exec("INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, after_preview, "
                 "user_visible_diff, status) VALUES (?1 || ?2, 'add_block', ?1, 't', 'r', '', '', ?2)",
                 {p, status});
        exec("INSERT INTO note_activity (id, event_type, title, page_id) VALUES (?1 || 'e', 'page_renamed', 't', ?1)",
             {p});
    }
    // Rows of page `p` left in each table that hangs off a page.
    std::vector<std::int64_t> rows_of(const std::string& p) {
        // Counts come back in the order of this list, which kAll and kNone follow position by
        // position, so a table added here needs a number in both. {0} becomes the page id: for p1
        // the embeddings pattern is LIKE 'p1%', which catches the row of the page and that of
        // p1b1. One page id must not be the prefix of another, since p1% would count the rows of
        // p10 too.
        std::vector<std::int64_t> n;
        for (auto [table, where] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"note_pages", "id = '{0}'"},
                 {"note_blocks", "page_id = '{0}'"},
                 {"note_sources", "block_id LIKE '{0}b%'"},
                 {"note_assets", "page_id = '{0}'"},
                 {"note_ai_blocks", "page_id = '{0}'"},
                 {"note_ai_block_runs", "work_id = '{0}w'"},
                 {"note_lens_items", "page_id = '{0}'"},
                 {"note_qel_scratchpad", "work_id = '{0}w'"},
                 {"note_embeddings", "source_id LIKE '{0}%'"},
                 {"note_activity", "page_id = '{0}'"}})
            n.push_back(count(table, fmt::format(fmt::runtime(where), p)));
        return n;
    }
    // Joins each status with 0 or 1 for a set decided_at, in insertion order: an untouched pending
    // proposal reads pending0, one closed by a delete rejected1.
    std::string statuses(const std::string& p) {
        return text(fmt::format("SELECT group_concat(status || (decided_at IS NOT NULL), ',') FROM "
                                "(SELECT * FROM note_proposals WHERE target_page_id = '{}' ORDER BY rowid)",
                                p));
    }
};

const std::vector<std::int64_t> kAll = {1, 2, 1, 1, 1, 1, 1, 1, 2, 1};
const std::vector<std::int64_t> kNone(10, 0);

TEST_F(ManageTest, DeletingAPageLeavesNothingOfItButDecidedProposals) {
    full_page("p1");
    full_page("p2");
    ASSERT_EQ(rows_of("p1"), kAll);
    EXPECT_EQ(delete_note_page_data(db, "p1").value(), Json({{"deleted", 1}, {"page_id", "p1"}, {"title", "Plan"}}));
    // A count of 0 for note_activity also means that the page_deleted row written by the delete
    // carries no page_id; the title in its detail is what still tells which page went.
    EXPECT_EQ(rows_of("p1"), kNone);
    // The three open states are closed as rejected with a decision time, while accepted and failed
    // keep the unset decided_at they were planted with.
    EXPECT_EQ(statuses("p1"), "rejected1,rejected1,rejected1,accepted0,failed0");
    EXPECT_EQ(test::texts(db, "SELECT COALESCE(page_id, 'NULL') || '|' || detail FROM note_activity "
                              "WHERE event_type = 'page_deleted'"),
              std::vector<std::string>{"NULL|Plan"});
    EXPECT_EQ(rows_of("p2"), kAll);
    EXPECT_EQ(statuses("p2"), "pending0,researching0,drafting0,accepted0,failed0");

    auto again = delete_note_page_data(db, "p1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Query returned no rows");
}

TEST_F(ManageTest, AFailureMidwayOrAPageOfAnotherScopeDeletesNothing) {
    full_page("p1");
    // The faults strike at different statements of the delete, the last being the feed row.
    // Whichever fails, the counts and statuses must be those from before, which holds only if the
    // statements share one transaction.
    for (const char* failing : {"DELETE FROM note_sources", "DELETE FROM note_blocks", "INSERT INTO note_activity"}) {
        SCOPED_TRACE(failing);
        db.inject_fault({.sql_contains = failing});
        EXPECT_FALSE(delete_note_page_data(db, "p1"));
        // Shows that the injected fault was used up, so the failure above did not come from some
        // other cause.
        EXPECT_FALSE(db.fault_pending());
        EXPECT_EQ(rows_of("p1"), kAll);
        EXPECT_EQ(statuses("p1"), "pending0,researching0,drafting0,accepted0,failed0");
    }
    exec("UPDATE note_pages SET local_scope = 'account:other'");
    EXPECT_EQ(delete_note_page_data(db, "p1").error().message(), "Query returned no rows");
    exec("UPDATE note_pages SET local_scope = 'local_legacy'");
    EXPECT_EQ(rows_of("p1"), kAll);
}

TEST_F(ManageTest, RenameAndPinReadThePageBack) {
    page("p1");
    // The title is trimmed at both ends before it is stored. One that is blank after trimming is
    // refused without a feed row, which is why the feed below holds a single page_renamed.
    auto renamed = rename_note_page_data(db, "p1", "  Roadmap \n").value();
    EXPECT_EQ(renamed.title, "Roadmap");
    EXPECT_TRUE(renamed.last_opened_at);
    EXPECT_EQ(rename_note_page_data(db, "p1", " \t ").error().message(), "page title cannot be empty");
    EXPECT_TRUE(set_note_page_pinned_data(db, "p1", true).value().pinned);
    EXPECT_FALSE(set_note_page_pinned_data(db, "p1", false).value().pinned);
    EXPECT_EQ(test::texts(db, "SELECT event_type || '|' || title || '|' || COALESCE(detail, 'NULL') || '|' || page_id "
                              "FROM note_activity ORDER BY rowid"),
              (std::vector<std::string>{"page_renamed|Page renamed|Roadmap|p1", "page_pinned|Page pinned|NULL|p1",
                                        "page_unpinned|Page unpinned|NULL|p1"}));
    // A page of another scope, or none, changes nothing and no feed row claims it did.
    page("theirs", "account:other", "nb2");
    for (const char* id : {"missing", "theirs"}) {
        SCOPED_TRACE(id);
        // The braces build a list of results, so both calls have run before the first check, and
        // they must return the same type.
        for (auto r : {rename_note_page_data(db, id, "x"), set_note_page_pinned_data(db, id, true)})
            EXPECT_EQ(r.error().message(), "Query returned no rows");
    }
    EXPECT_EQ(text("SELECT title || pinned FROM note_pages WHERE id = 'theirs'"), "Plan0");
    EXPECT_EQ(count("note_activity"), 3);
}

TEST_F(ManageTest, DeletingABlockTakesItsSourcesAndTouchesThePage) {
    full_page("p1");
    // A time far in the past makes the touch visible: the EXPECT_NE below passes only if the
    // delete wrote updated_at.
    exec("UPDATE note_pages SET updated_at = '2000-01-01 00:00:00'");
    EXPECT_EQ(delete_note_block_data(db, "p1b1").value(), Json({{"deleted", 1}, {"page_id", "p1"}}));
    EXPECT_EQ(count("note_blocks", "id = 'p1b1'"), 0);
    // full_page planted one source, on p1b1, so the whole table must now be empty.
    EXPECT_EQ(count("note_sources"), 0);
    EXPECT_NE(text("SELECT updated_at FROM note_pages"), "2000-01-01 00:00:00");
    EXPECT_EQ(count("note_activity", "event_type = 'block_deleted' AND title = 'Note removed' AND page_id = 'p1' "
                                     "AND block_id = 'p1b1'"),
              1);
    EXPECT_EQ(delete_note_block_data(db, "p1b1").error().message(), "Query returned no rows");
    // A block is judged by the scope of its page: p1b2 still exists, as the last count shows, yet
    // it cannot be deleted once the page has moved.
    exec("UPDATE note_pages SET local_scope = 'account:other'");
    EXPECT_EQ(delete_note_block_data(db, "p1b2").error().message(), "Query returned no rows");
    EXPECT_EQ(count("note_blocks"), 1);
}

}  // namespace
}  // namespace qv::notes::manage
