#include <gtest/gtest.h>

#include <fmt/format.h>

#include "notes/store.h"
#include "notes/store_proposals.h"
#include "notes_fixture.h"

namespace qv::notes::store {
namespace {

struct HomeTest : ::testing::Test, test::NotesDb {
    NotesHome home() {
        auto h = get_notes_home_data(db);
        if (!h) throw std::runtime_error(h.error().message());
        return *h;
    }
};

TEST_F(HomeTest, AFreshFileShowsThePinnedInboxOnceInTheNotebookNotes) {
    auto first = home();
    ASSERT_EQ(first.pages.size(), 1u);
    const auto& inbox = first.pages[0];
    EXPECT_EQ(inbox.title, "Notes Inbox");
    EXPECT_TRUE(inbox.pinned);
    EXPECT_EQ(inbox.tags, (std::vector<std::string>{"inbox", "ai-review"}));
    EXPECT_EQ(inbox.summary, "Reviewable inbox for meeting-fed notes before they are organized into durable pages.");
    EXPECT_EQ(text("SELECT title FROM note_notebooks WHERE id = '" + inbox.notebook_id + "'"), "Notes");
    EXPECT_TRUE(first.folders.empty());
    EXPECT_TRUE(first.pending_proposals.empty());
    EXPECT_TRUE(first.activity.empty());

    auto second = home();
    EXPECT_EQ(second.pages, first.pages);
    EXPECT_EQ(count("note_notebooks"), 1);
    EXPECT_EQ(count("note_pages"), 1);

    // A deleted inbox comes back with the next home.
    exec("DELETE FROM note_pages");
    EXPECT_EQ(home().pages.at(0).title, "Notes Inbox");
}

TEST_F(HomeTest, PagesArePinnedFirstThenNewestAcrossNotebooks) {
    page("old", "local_legacy", "nb1");
    page("new", "local_legacy", "nb2");
    page("pinned_old", "local_legacy", "nb2");
    page("theirs", test::kOtherScope, "nb9");
    exec("UPDATE note_pages SET updated_at = '2026-03-01 00:00:00' WHERE id = 'new'");
    exec("UPDATE note_pages SET updated_at = '2025-01-01 00:00:00' WHERE id = 'old'");
    exec("UPDATE note_pages SET updated_at = '2024-01-01 00:00:00', pinned = 1 WHERE id = 'pinned_old'");
    exec("UPDATE note_pages SET updated_at = '2027-01-01 00:00:00' WHERE id = 'theirs'");
    auto h = home();
    std::vector<std::string> ids;
    for (const auto& p : h.pages) ids.push_back(p.title == "Notes Inbox" ? "inbox" : p.id);
    // The inbox was made just now, so it is the newest pinned page.
    EXPECT_EQ(ids, (std::vector<std::string>{"inbox", "pinned_old", "new", "old"}));
}

TEST_F(HomeTest, FoldersProposalsAndActivityAreThoseOfTheScope) {
    page("p1");
    exec("INSERT INTO note_folders (id, title, local_scope) VALUES ('f1', 'beta', 'local_legacy'), "
         "('f2', 'Alpha', 'local_legacy'), ('f3', 'Theirs', ?1)",
         {test::kOtherScope});
    const auto finding = std::string(
        "The launch moves from June 3 to June 17 because the legal review of the pricing page is still open and "
        "needs one more pass.");
    const std::vector<SourceRef> refs{{.source_type = "meeting_note", .source_id = "n1"}};
    const Classification c{.kind = "decision", .topics = {}, .rationale = "why", .confidence = 0.7};
    ASSERT_TRUE(insert_proposal(db, "p1", "Ready one", "Dates drive the plan", c, finding, refs).value());
    ASSERT_TRUE(insert_proposal(db, "p1", "Without evidence", "Dates drive the plan", c, finding, {}).value());
    ASSERT_TRUE(insert_proposal(db, "p1", "Accepted one", "Dates drive the plan", c, finding, refs).value());
    ASSERT_TRUE(accept_note_proposal_data(db, text("SELECT id FROM note_proposals WHERE title = 'Accepted one'")));
    exec("UPDATE note_proposals SET local_scope = ?1 WHERE title = 'Ready one'", {test::kOtherScope});
    ASSERT_TRUE(insert_proposal(db, "p1", "Ready two", "Dates drive the plan", c, finding, refs).value());

    exec("DELETE FROM note_activity");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 35) "
         "INSERT INTO note_activity (id, event_type, title, local_scope, created_at) "
         "SELECT 'a' || i, 'page_pinned', 'Page pinned', 'local_legacy', printf('2026-01-01 00:00:%02d', i) FROM n");
    exec("INSERT INTO note_activity (id, event_type, title, local_scope, created_at) "
         "VALUES ('theirs', 'page_pinned', 'Page pinned', ?1, '2027-01-01 00:00:00')",
         {test::kOtherScope});

    auto h = home();
    ASSERT_EQ(h.folders.size(), 2u);
    EXPECT_EQ(h.folders[0].title, "Alpha");
    EXPECT_EQ(h.folders[1].title, "beta");
    ASSERT_EQ(h.pending_proposals.size(), 1u);
    EXPECT_EQ(h.pending_proposals[0].title, "Ready two");
    EXPECT_EQ(count("note_proposals", "status = 'pending'"), 3);
    ASSERT_EQ(h.activity.size(), 30u);
    EXPECT_EQ(h.activity.front().id, "a35");
    EXPECT_EQ(h.activity.back().id, "a6");
    EXPECT_EQ(h.pages.size(), 2u);

    nlohmann::ordered_json reply = h;
    std::string keys;
    for (const auto& [key, value] : reply.items()) keys += key + " ";
    EXPECT_EQ(keys, "pages folders pending_proposals activity ");
}

TEST_F(HomeTest, AFailedStepFailsTheHome) {
    for (const char* step : {"FROM user_profile", "INSERT INTO note_pages", "FROM note_pages WHERE local_scope = ?1 ORDER",
                             "FROM note_folders", "FROM note_proposals", "FROM note_activity"}) {
        SCOPED_TRACE(step);
        exec("DELETE FROM note_pages");
        db.inject_fault({.sql_contains = step});
        auto h = get_notes_home_data(db);
        db.clear_fault();
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(), "disk I/O error");
    }
}

}  // namespace
}  // namespace qv::notes::store
