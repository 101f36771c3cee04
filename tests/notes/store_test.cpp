/*
 * Checks the note store against a database on disk, mostly by seeding rows with SQL, calling a
 * store function and reading the rows back, so that both the returned value and what was written
 * are covered. Much of it concerns what must not be written: a repeated text, a missing page, a
 * row of another account or a failed read has to leave the tables as they were. Rows belong to the
 * scope of whoever is signed in, so the order of signing in and creating rows matters throughout.
 * The text helpers at the end need no database.
 */
#include "notes/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "notes_fixture.h"

namespace qv::notes::store {
namespace {

// Tests set `updated_at` to this value and then look for a change. Stored times have whole
// seconds, so comparing two recent stamps could miss a write made within the same second.
constexpr std::string_view kOld = "2000-01-01 00:00:00";

struct StoreTest : ::testing::Test, test::NotesDb {
    // `field` is pasted in as a column name, and an SQL null comes back as the word NULL so it can
    // be compared as text.
    std::string page_field(std::string_view field, std::string_view id) {
        return text(fmt::format("SELECT COALESCE({}, 'NULL') FROM note_pages WHERE id = '{}'", field, id));
    }
    // Throws on failure so that tests about other behaviour can use the block directly.
    NoteBlock add(std::string_view page, std::string_view kind, std::string_view content) {
        auto b = add_note_block_data(db, page, kind, content);
        if (!b) throw std::runtime_error(b.error().message());
        return *b;
    }
};

TEST_F(StoreTest, AddingTheSameTextAgainReturnsTheFirstBlockAndWritesNothing) {
    page("p1");
    auto first = add("p1", "text", "Call Ann");
    // This is the time the page fixture writes, so a different value shows that the first add
    // touched the page.
    EXPECT_NE(page_field("updated_at", "p1"), "2026-01-02 03:04:05");
    // The page is backdated after the first add, so that a touch by any of the repeats would show.
    exec("UPDATE note_pages SET updated_at = ?1", {kOld});
    // The incoming text is trimmed of Unicode white space too: the last variant has a no-break
    // space in front and an ideographic space behind.
    for (const char* again : {"Call Ann", "  Call Ann \n\t", "\u00a0Call Ann\u3000"}) {
        SCOPED_TRACE(again);
        // The whole block is compared, so the different kind passed with the repeat must not
        // change the stored one.
        EXPECT_EQ(add("p1", "decision", again), first);
    }
    EXPECT_EQ(count("note_blocks"), 1);
    EXPECT_EQ(page_field("updated_at", "p1"), kOld);
}

TEST_F(StoreTest, ContentMatchingUsesSqlTrimSoAStoredLineBreakDoesNotMatch) {
    page("p1");
    // SQL's TRIM removes only spaces. The line break therefore stays on the stored text of b1,
    // while the outer spaces of b2 are stripped before comparing.
    exec("INSERT INTO note_blocks (id, page_id, kind, content) VALUES ('b1', 'p1', 'text', 'Call Ann' || char(10))");
    exec("INSERT INTO note_blocks (id, page_id, kind, content) VALUES ('b2', 'p1', 'text', '  Email Ben  ')");
    EXPECT_FALSE(find_exact_block(db, "p1", "Call Ann").value());
    // Here the line break is on the searched text, which is trimmed more widely than the stored
    // side, so it does match.
    EXPECT_EQ(find_exact_block(db, "p1", "Email Ben\n").value().value().id, "b2");
    // Blank text matches nothing, which lets a page hold several empty blocks.
    EXPECT_FALSE(find_exact_block(db, "p1", " \t ").value());
    // Since b1 does not match, a third block is created, although the two look alike to a reader.
    EXPECT_NE(add("p1", "text", "Call Ann").id, "b1");
    EXPECT_EQ(count("note_blocks"), 3);
}

TEST_F(StoreTest, NewBlocksGoToTheEndWithTheirKindMappedAndContentKept) {
    page("p1");
    struct Case {
        const char* kind;
        const char* content;
        const char* stored_kind;
        double sort_order;
    };
    // The cases share one page, so each position is one more than the largest before it and
    // depends on the order here. "Decision" with a capital is not a known kind and becomes "text";
    // "two " keeps its trailing space, because trimming serves the comparison and not the stored
    // content. The two empty blocks are both kept.
    const Case cases[] = {{"Decision", "One", "text", 1.0},
                          {"code_or_log", "two ", "code_or_log", 2.0},
                          {"decision", "", "decision", 3.0},
                          {"text", "", "text", 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto b = add("p1", c.kind, c.content);
        EXPECT_EQ(b.kind, c.stored_kind);
        EXPECT_EQ(b.content, c.content);
        EXPECT_EQ(b.sort_order, c.sort_order);
        EXPECT_EQ(b.version, 1);
        EXPECT_TRUE(b.user_owned);
        EXPECT_EQ(b.created_by, "user");
        EXPECT_EQ(b.semantic.dump(), R"({"topics":[]})");
        EXPECT_EQ(b.ai_context.dump(), R"({"origin":"user"})");
        EXPECT_EQ(b.page_title, "Plan");
    }
    EXPECT_EQ(count("note_blocks", "content = ''"), 2);
}

TEST_F(StoreTest, UpdatingRaisesTheVersionAndKeepsKindAndPosition) {
    page("p1");
    // A first block puts the edited one at position 2, so a position reset to 1 would be noticed.
    add("p1", "text", "First");
    auto b = add("p1", "decision", "Ship Friday");
    // Both the page and its blocks are backdated, because an update has to restamp both.
    exec("UPDATE note_pages SET updated_at = ?1", {kOld});
    exec("UPDATE note_blocks SET updated_at = ?1", {kOld});
    auto updated = update_note_block_data(db, b.id, " Ship Monday ");
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->id, b.id);
    // The new content is stored with its outer spaces.
    EXPECT_EQ(updated->content, " Ship Monday ");
    EXPECT_EQ(updated->version, 2);
    EXPECT_EQ(updated->kind, "decision");
    EXPECT_EQ(updated->sort_order, 2.0);
    EXPECT_NE(updated->updated_at, kOld);
    EXPECT_NE(page_field("updated_at", "p1"), kOld);
    EXPECT_EQ(update_note_block_data(db, b.id, "again").value().version, 3);
    // An unknown id is an error with the message of a query that found no row; an update does not
    // create a block.
    auto missing = update_note_block_data(db, "nope", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Query returned no rows");
}

TEST_F(StoreTest, AddingToAMissingPageWritesNothing) {
    auto r = add_note_block_data(db, "nope", "text", "Hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "note page not found");
    EXPECT_EQ(count("note_blocks"), 0);
}

TEST_F(StoreTest, CreatingAPageTrimsTheTitleAndFilesItInTheDefaultNotebook) {
    auto page = create_note_page_data(db, " Plan \n", std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->title, "Plan");
    EXPECT_EQ(page->tags, std::vector<std::string>{"user-created"});
    // Asking for the default notebook afterwards returns the one that creating the page has made,
    // not a second one.
    EXPECT_EQ(page->notebook_id, ensure_default_notebook(db).value());
    EXPECT_FALSE(page->pinned);
    EXPECT_FALSE(page->summary);
    EXPECT_FALSE(page->folder_id);
    EXPECT_FALSE(page->document_json);
    EXPECT_FALSE(page->last_opened_at);
    EXPECT_EQ(page->document_version, 1);
    EXPECT_EQ(page_field("tags", page->id), R"(["user-created"])");
    EXPECT_EQ(text("SELECT title || '|' || description FROM note_notebooks"),
              "Notes|Central notebook for user notes, decisions, actions, files, and AI-reviewed meeting material.");

    // An empty title is not refused; a named notebook of the scope is used.
    exec("INSERT INTO note_notebooks (id, title) VALUES ('nb2', 'Work')");
    auto blank = create_note_page_data(db, "  ", std::string("nb2"));
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_EQ(blank->title, "");
    EXPECT_EQ(blank->notebook_id, "nb2");

    // A named notebook that does not exist is refused. The count below stays at the two pages made
    // before, so no page is left without a notebook.
    auto missing = create_note_page_data(db, "Lost", std::string("nb-missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Query returned no rows");
    EXPECT_EQ(count("note_pages"), 2);
}

TEST_F(StoreTest, ReadingAPageStampsItAndReturnsItsBlocksInOrder) {
    page("p1");
    // b1 has the lowest position but the latest creation time, so position must decide first. b2
    // and b3 share position 2, and there the earlier creation time puts b2 ahead.
    exec("INSERT INTO note_blocks (id, page_id, kind, content, sort_order, created_at) VALUES "
         "('b3', 'p1', 'text', 'Three', 2, '2026-01-01 00:00:02'), ('b1', 'p1', 'text', 'One', 1, "
         "'2026-01-01 00:00:09'), ('b2', 'p1', 'text', 'Two', 2, '2026-01-01 00:00:01')");
    // Only the middle block gets a source, so a source attached to the wrong block would be
    // noticed.
    exec("INSERT INTO note_sources (id, block_id, source_type, source_id) VALUES ('s1', 'b2', 'highlight', 'h1')");
    auto detail = get_note_page_data(db, "p1");
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_NE(detail->page.last_opened_at, std::nullopt);
    // The returned page already carries the time that this read has just stored, not the value
    // from before.
    EXPECT_EQ(page_field("last_opened_at", "p1"), *detail->page.last_opened_at);
    ASSERT_EQ(detail->blocks.size(), 3u);
    EXPECT_EQ(detail->blocks[0].id, "b1");
    EXPECT_EQ(detail->blocks[1].id, "b2");
    EXPECT_EQ(detail->blocks[2].id, "b3");
    ASSERT_EQ(detail->blocks[1].sources.size(), 1u);
    EXPECT_EQ(detail->blocks[1].sources[0].source_id, "h1");
    auto missing = get_note_page_data(db, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Query returned no rows");
}

TEST_F(StoreTest, BlockListsFilterByPageAndKindWithinTheScope) {
    page("p1");
    page("p2");
    // p3 belongs to another scope, and its block a4 has the newest time, so it would lead the
    // unfiltered list if the scope were not applied.
    page("p3", test::kOtherScope, "nb9");
    exec("INSERT INTO note_blocks (id, page_id, kind, content, sort_order, updated_at) VALUES "
         "('a1', 'p1', 'action', 'A1', 2, '2026-01-01 00:00:01'), ('a2', 'p1', 'text', 'A2', 1, '2026-01-01 00:00:04'), "
         "('a3', 'p2', 'action', 'A3', 1, '2026-01-01 00:00:03'), ('a4', 'p3', 'action', 'A4', 1, "
         "'2026-01-01 00:00:09')");
    auto ids = [&](std::optional<std::string> page, std::optional<std::string> kind, std::int64_t limit) {
        std::string out;
        auto blocks = load_blocks(db, page, kind, limit).value();
        for (const auto& b : blocks) out += b.id + " ";
        return out;
    };
    // Within one page the order is by position: a2 at 1, then a1 at 2.
    EXPECT_EQ(ids("p1", std::nullopt, 500), "a2 a1 ");
    EXPECT_EQ(ids("p1", "action", 500), "a1 ");
    EXPECT_EQ(ids(std::nullopt, "action", 500), "a3 a1 ");
    // Across pages the order is newest update first: seconds 04, 03 and 01. The limit of 2 below
    // cuts after this sorting.
    EXPECT_EQ(ids(std::nullopt, std::nullopt, 500), "a2 a3 a1 ");
    EXPECT_EQ(ids(std::nullopt, std::nullopt, 2), "a2 a3 ");
    // Naming a page of another scope gives an empty list, not an error.
    EXPECT_EQ(ids("p3", std::nullopt, 500), "");
}

TEST_F(StoreTest, TheDefaultNotebookAndTheInboxAreMadeOncePerScope) {
    auto notebook = ensure_default_notebook(db).value();
    EXPECT_EQ(ensure_default_notebook(db).value(), notebook);
    auto inbox = ensure_inbox_page(db).value();
    EXPECT_EQ(ensure_inbox_page(db).value(), inbox);
    // The inbox went into the default notebook that was already there.
    EXPECT_EQ(count("note_notebooks"), 1);
    EXPECT_EQ(count("note_pages"), 1);
    EXPECT_EQ(text(fmt::format("SELECT notebook_id || '|' || pinned || '|' || tags || '|' || summary FROM note_pages "
                               "WHERE id = '{}'",
                               inbox)),
              notebook + R"(|1|["inbox","ai-review"]|Reviewable inbox for meeting-fed notes before they are )"
                         "organized into durable pages.");

    // From here on the scope is Ann's account, so the same calls must make a second set of rows
    // and leave the first alone.
    sign_in(test::kAnnEmail);
    auto ann_notebook = ensure_default_notebook(db).value();
    auto ann_inbox = ensure_inbox_page(db).value();
    EXPECT_EQ(ensure_inbox_page(db).value(), ann_inbox);
    EXPECT_NE(ann_notebook, notebook);
    EXPECT_NE(ann_inbox, inbox);
    EXPECT_EQ(count("note_notebooks"), 2);
    EXPECT_EQ(count("note_pages", "title = 'Notes Inbox'"), 2);
    // The first inbox was made before anyone signed in and has no account scope, so only Ann's is
    // counted.
    EXPECT_EQ(count("note_pages", "local_scope LIKE 'account:%' AND pinned = 1"), 1);
}

TEST_F(StoreTest, APageTheUserTitledNotesInboxServesAsTheInbox) {
    auto page = create_note_page_data(db, "Notes Inbox", std::nullopt).value();
    // The inbox is found by its title within the scope, so the user's own page is taken over and
    // no second one appears.
    EXPECT_EQ(ensure_inbox_page(db).value(), page.id);
    EXPECT_EQ(count("note_pages"), 1);
}

TEST_F(StoreTest, TwoHandlesAddingTheSameTextMakeOneBlock) {
    page("p1");
    // A second handle on the same directory, so the two threads meet in the database file and not
    // inside one connection object.
    auto other = test::open_db(dir.path());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto content = fmt::format("Item {}", i);
        // Starts as a failure, so a thread that never stored its result could not pass for a
        // success.
        Result<NoteBlock> theirs = fail("not run");
        // The thread writes `theirs` and reads `content` by reference, so it has to be joined
        // before either is used again or goes out of scope.
        std::thread t([&] { theirs = add_note_block_data(other, "p1", "text", content); });
        auto ours = add_note_block_data(db, "p1", "text", content);
        t.join();
        ASSERT_TRUE(ours) << ours.error().message();
        ASSERT_TRUE(theirs) << theirs.error().message();
        // Whichever thread comes second must find the other's block and return it, and neither may
        // fail because the database is busy.
        EXPECT_EQ(ours->id, theirs->id);
    }
    EXPECT_EQ(count("note_blocks"), 20);

    std::string theirs_notebook;
    std::thread t([&] { theirs_notebook = ensure_default_notebook(other).value_or("failed"); });
    auto ours_notebook = ensure_default_notebook(db).value_or("failed");
    t.join();
    // Two failures would also compare equal here, so this line alone does not show that a notebook
    // was made; the count below adds to it.
    EXPECT_EQ(ours_notebook, theirs_notebook);
    EXPECT_EQ(count("note_notebooks", "title = 'Notes'"), 1);
}

// Ann's page, block and notebook, looked at while Ben is signed in.
struct TwoAccounts : StoreTest {
    NotePage ann_page;
    NoteBlock ann_block;
    // Ann must be signed in while her rows are made, since they take the current scope. Her page
    // is backdated after the block is added, because adding touches it, and Ben signs in last so
    // that each test starts as him.
    void SetUp() override {
        sign_in(test::kAnnEmail);
        ann_page = create_note_page_data(db, "Ann's plan", std::nullopt).value();
        ann_block = add(ann_page.id, "text", "Call the lawyer");
        exec("UPDATE note_pages SET updated_at = ?1", {kOld});
        sign_in(test::kBenEmail);
    }
};

TEST_F(TwoAccounts, AnotherScopesRowsLookMissingAndStayUnchanged) {
    auto read = get_note_page_data(db, ann_page.id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Query returned no rows");
    // A refused read must not leave its opening stamp on Ann's page.
    EXPECT_EQ(page_field("last_opened_at", ann_page.id), "NULL");

    auto added = add_note_block_data(db, ann_page.id, "text", "Sneak in");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "note page not found");
    // The text is one that Ann's page already holds. The page check has to win over the duplicate
    // check, or Ben would be handed her block.
    EXPECT_EQ(add_note_block_data(db, ann_page.id, "text", "Call the lawyer").error().message(),
              "note page not found");
    EXPECT_EQ(count("note_blocks"), 1);
    EXPECT_EQ(page_field("updated_at", ann_page.id), kOld);

    auto updated = update_note_block_data(db, ann_block.id, "Changed");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), "Query returned no rows");
    EXPECT_EQ(text("SELECT content || '|' || version FROM note_blocks"), "Call the lawyer|1");

    // The notebook exists but is Ann's, and the error is the same as for a notebook that does not
    // exist.
    auto created = create_note_page_data(db, "Ben's page", ann_page.notebook_id);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Query returned no rows");
    EXPECT_EQ(count("note_pages", "title = 'Ben''s page'"), 0);

    EXPECT_FALSE(find_exact_block(db, ann_page.id, "Call the lawyer").value());
    EXPECT_TRUE(load_blocks(db, std::nullopt, std::nullopt, 500).value().empty());
    EXPECT_TRUE(load_blocks(db, ann_page.id, std::nullopt, 500).value().empty());
    EXPECT_NE(ensure_default_notebook(db).value(), ann_page.notebook_id);

    // An activity may name a page of another scope, but the entry itself is filed under Ben's.
    ASSERT_TRUE(insert_activity(db, "page_pinned", "Page pinned", std::nullopt, ann_page.id));
    EXPECT_EQ(text("SELECT local_scope FROM note_activity"), db.current_local_scope().value());

    // Back as Ann, the page opens normally, so the refusals above came from the scope and not from
    // damaged rows.
    sign_in(test::kAnnEmail);
    EXPECT_EQ(get_note_page_data(db, ann_page.id).value().blocks.size(), 1u);
}

TEST_F(StoreTest, AFailedScopeReadFailsTheOperationAndWritesNothing) {
    page("p1");
    auto block = add("p1", "text", "Keep me");
    using Op = std::function<Status(db::Database&)>;
    // The operations return different value types. Dropping the value and keeping the error lets
    // them share one signature in the table.
    auto status = [](auto r) -> Status {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // The arguments are ones that would otherwise work, on an existing page and block, so a
    // failure can only come from the injected fault.
    const std::pair<const char*, Op> ops[] = {
        {"ensure_default_notebook", [&](db::Database& d) { return status(ensure_default_notebook(d)); }},
        {"ensure_inbox_page", [&](db::Database& d) { return status(ensure_inbox_page(d)); }},
        {"create_note_page_data", [&](db::Database& d) { return status(create_note_page_data(d, "X", std::nullopt)); }},
        {"get_note_page_data", [&](db::Database& d) { return status(get_note_page_data(d, "p1")); }},
        {"load_blocks", [&](db::Database& d) { return status(load_blocks(d, std::nullopt, std::nullopt, 9)); }},
        {"load_folders", [&](db::Database& d) { return status(load_folders(d)); }},
        {"find_exact_block", [&](db::Database& d) { return status(find_exact_block(d, "p1", "Keep me")); }},
        {"add_note_block_data", [&](db::Database& d) { return status(add_note_block_data(d, "p1", "text", "New")); }},
        {"update_note_block_data",
         [&](db::Database& d) { return status(update_note_block_data(d, block.id, "Changed")); }},
        {"insert_activity", [&](db::Database& d) { return insert_activity(d, "page_pinned", "Page pinned"); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        // The current scope is read from this table. If that read fails, an operation must stop
        // and not carry on under some default scope, where it could show or write rows of the
        // wrong account.
        db.inject_fault({.sql_contains = "FROM user_profile"});
        auto r = op(db);
        // The fault must have been used up. Otherwise the operation never read the scope, and a
        // failure would have had another cause.
        EXPECT_FALSE(db.fault_pending());
        db.clear_fault();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "disk I/O error");
    }
    // These counts are the rows seeded at the start. Together with the unchanged content, version
    // and opening time they show that no operation wrote anything before it failed.
    EXPECT_EQ(count("note_notebooks"), 1);
    EXPECT_EQ(count("note_pages"), 1);
    EXPECT_EQ(count("note_activity"), 0);
    EXPECT_EQ(text("SELECT group_concat(content || '|' || version) FROM note_blocks"), "Keep me|1");
    EXPECT_EQ(page_field("last_opened_at", "p1"), "NULL");
}

TEST_F(StoreTest, FailedSideReadsDegradeAndFailedListsFail) {
    page("p1");
    add("p1", "text", "One");
    add("p1", "text", "Two");
    // Each block gets one source, with an id built from the block's own.
    exec("INSERT INTO note_sources (id, block_id, source_type, source_id) SELECT 's-' || id, id, 'highlight', 'h' "
         "FROM note_blocks");

    // Sources that cannot be read leave that block without them.
    db.inject_fault({.sql_contains = "FROM note_sources"});
    auto detail = get_note_page_data(db, "p1").value();
    ASSERT_EQ(detail.blocks.size(), 2u);
    EXPECT_TRUE(detail.blocks[0].sources.empty());
    // The fault fires once, so only the first block loses its sources and the second is read
    // normally.
    EXPECT_EQ(detail.blocks[1].sources.size(), 1u);

    // A position that cannot be computed puts the block first.
    db.inject_fault({.sql_contains = "COALESCE(MAX(b.sort_order)"});
    // Two blocks already sit at positions 1 and 2, so the normal result would be 3. The failed
    // lookup falls back to 1 and the add still succeeds.
    EXPECT_EQ(add("p1", "text", "Three").sort_order, 1.0);

    // The list of blocks itself is different from a side read: losing it fails the call, since an
    // empty page would look like real content.
    db.inject_fault({.sql_contains = "FROM note_blocks b JOIN"});
    auto failed = get_note_page_data(db, "p1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk I/O error");

    // A failed page touch takes the new block back with it.
    db.inject_fault({.sql_contains = "UPDATE note_pages SET updated_at"});
    auto rolled_back = add_note_block_data(db, "p1", "text", "Four");
    ASSERT_FALSE(rolled_back);
    EXPECT_EQ(count("note_blocks", "content = 'Four'"), 0);
}

TEST_F(StoreTest, IndexRecordsReplaceTheirRowWhole) {
    ASSERT_TRUE(store_index_record(db, "note_block", "b1", "Ship Friday", {{"page", "Plan"}, {"a", {1, 2}}}));
    // Both times are backdated, because a replaced row is expected to get a new creation time as
    // well as a new update time.
    exec("UPDATE note_embeddings SET created_at = ?1, updated_at = ?1", {kOld});
    ASSERT_TRUE(store_index_record(db, "note_block", "b1", "Ship Monday", nlohmann::json::object()));
    EXPECT_EQ(count("note_embeddings"), 1);
    // The id joins source type and source id with a colon, which is what makes the second call hit
    // the same row. The old metadata is gone and not merged, and the embedding column stays null.
    EXPECT_EQ(text("SELECT id || '|' || source_type || '|' || source_id || '|' || text_for_embedding || '|' || "
                   "metadata_json || '|' || typeof(embedding) FROM note_embeddings"),
              "note_block:b1|note_block|b1|Ship Monday|{}|null");
    EXPECT_EQ(count("note_embeddings", "created_at = '2000-01-01 00:00:00' OR updated_at = '2000-01-01 00:00:00'"), 0);

    // The keys come out sorted, "a" before "page", because nlohmann::json keeps object keys in
    // order. The stored text therefore does not depend on how the caller wrote them.
    ASSERT_TRUE(store_index_record(db, "highlight", "h1", "Quote", {{"page", "Plan"}, {"a", {1, 2}}}));
    EXPECT_EQ(text("SELECT metadata_json FROM note_embeddings WHERE id = 'highlight:h1'"), R"({"a":[1,2],"page":"Plan"})");
}

TEST(StoreText, TruncateCountsCharactersNotBytes) {
    struct Case {
        const char* text;
        std::size_t n;
        const char* want;
    };
    // The dots are added on top of the n characters and only when something was cut. The accented
    // letters take two bytes each in UTF-8, so the three-character word is five bytes long and
    // must still pass whole at 3. The last case keeps its leading space: two characters of " a b "
    // are " a".
    for (auto c : {Case{"abcdef", 3, "abc..."}, Case{"abc", 3, "abc"}, Case{"", 0, ""}, Case{"ab", 0, "..."},
                   Case{"\u00e9t\u00e9s", 3, "\u00e9t\u00e9..."}, Case{"\u00e9t\u00e9", 3, "\u00e9t\u00e9"},
                   Case{" a b ", 2, " a..."}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(truncate(c.text, c.n), c.want);
    }
}

TEST(StoreText, AllowedKindKeepsOnlyTheSeventeenKindsExactly) {
    for (const char* kind : {"text", "file", "risk", "topic", "table", "quote", "action", "metric", "person", "insight",
                             "decision", "analysis", "question", "timeline", "brainstorm", "code_or_log",
                             "meeting_summary"}) {
        EXPECT_EQ(allowed_kind(kind), kind);
    }
    // Matching is exact in case and spacing, and everything else, the empty string included,
    // becomes "text" without an error.
    for (const char* kind : {"Text", "Decision", " text", "action_item", "", "heading"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(allowed_kind(kind), "text");
    }
}

}  // namespace
}  // namespace qv::notes::store
