#include "notes/folders.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "notes_fixture.h"

namespace qv::notes::folders {
namespace {

using Json = nlohmann::json;

struct FoldersTest : ::testing::Test, test::NotesDb {
    std::string make(std::string_view title, const std::optional<std::string>& parent = std::nullopt) {
        auto f = create_note_folder_data(db, title, parent);
        if (!f) throw std::runtime_error(f.error().message());
        return f->id;
    }
    // A chain of `n` folders from the top level down; ids from the top.
    std::vector<std::string> chain(std::size_t n) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < n; ++i)
            ids.push_back(make(fmt::format("L{}", i + 1), ids.empty() ? std::nullopt : std::optional(ids.back())));
        return ids;
    }
    std::string parent_of(std::string_view id) {
        return text(fmt::format("SELECT COALESCE(parent_folder_id, 'NULL') FROM note_folders WHERE id = '{}'", id));
    }
    std::vector<std::string> activity() {
        return test::texts(db, "SELECT event_type || '|' || title || '|' || COALESCE(detail, 'NULL') || '|' || "
                               "COALESCE(page_id, 'NULL') FROM note_activity ORDER BY rowid");
    }
    void folder(std::string_view id, std::string_view scope, const char* parent = nullptr) {
        exec("INSERT INTO note_folders (id, title, parent_folder_id, local_scope) VALUES (?1, ?1, ?2, ?3)",
             {id, parent ? db::Param(parent) : db::Param(nullptr), scope});
    }
};

TEST_F(FoldersTest, AChainReachesTheFifthLevelAndNoFurther) {
    auto ids = chain(5);
    EXPECT_EQ(depth_of(db, ids.back()).value(), 5u);
    EXPECT_EQ(depth_of(db, std::nullopt).value(), 0u);
    EXPECT_EQ(depth_of(db, std::string("nope")).value(), 1u);
    auto sixth = create_note_folder_data(db, "L6", ids.back());
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().message(), "folder nesting limit reached (5 levels)");
    EXPECT_EQ(count("note_folders"), 5);
    EXPECT_EQ(count("note_activity", "event_type = 'folder_created'"), 5);
}

TEST_F(FoldersTest, CreateTrimsTheTitleAndRefusesABlankOneOrAnUnknownParent) {
    auto made = create_note_folder_data(db, "  Team \n", std::nullopt).value();
    EXPECT_EQ(made.title, "Team");
    EXPECT_FALSE(made.parent_folder_id);
    EXPECT_EQ(activity(), std::vector<std::string>{"folder_created|Folder created|Team|NULL"});
    folder("theirs", "account:other");
    const std::pair<std::pair<const char*, std::optional<std::string>>, const char*> cases[] = {
        {{" \t\u3000", std::nullopt}, "folder title cannot be empty"},
        {{"Q3", "theirs"}, "parent folder does not exist"},
        {{"Q3", "missing"}, "parent folder does not exist"}};
    for (const auto& [args, want] : cases) {
        auto r = create_note_folder_data(db, args.first, args.second);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want);
    }
    EXPECT_EQ(count("note_folders"), 2);
}

TEST_F(FoldersTest, DepthWalkStopsAtAStoredCycleOrASeventhLevel) {
    exec("PRAGMA foreign_keys = OFF");
    folder("a", "local_legacy", "b");
    folder("b", "local_legacy", "a");
    EXPECT_EQ(depth_of(db, std::string("a")).error().message(), "folder hierarchy contains a cycle (involving id a)");
    EXPECT_EQ(create_note_folder_data(db, "x", std::string("b")).error().message(),
              "folder hierarchy contains a cycle (involving id b)");
    const char* ids[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7"};
    for (int i = 0; i < 7; ++i) folder(ids[i], "local_legacy", i ? ids[i - 1] : nullptr);
    EXPECT_EQ(depth_of(db, std::string("f6")).value(), 6u);
    EXPECT_EQ(depth_of(db, std::string("f7")).error().message(), "folder hierarchy deeper than the 5-level cap");
}

TEST_F(FoldersTest, MoveChecksItsParentInOrder) {
    auto ids = chain(3);   // L1 > L2 > L3
    auto other = make("Other");
    folder("theirs", "account:other");
    const std::pair<std::pair<std::string, std::string>, const char*> cases[] = {
        {{ids[0], ids[0]}, "folder cannot be its own parent"},
        {{ids[0], "theirs"}, "parent folder does not exist"},
        {{ids[0], ids[2]}, "move would create a cycle in the folder tree"},
        {{"missing", other}, "folder not found"}};
    for (const auto& [args, want] : cases) {
        SCOPED_TRACE(want);
        auto r = move_note_folder_data(db, args.first, args.second);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want);
    }
    EXPECT_EQ(parent_of(ids[0]), "NULL");
    EXPECT_EQ(parent_of(ids[2]), ids[1]);

    auto moved = move_note_folder_data(db, ids[1], other).value();
    EXPECT_EQ(moved.parent_folder_id, other);
    EXPECT_EQ(parent_of(ids[2]), ids[1]);
}

TEST_F(FoldersTest, MovingToTheTopLevelChecksNothingAndWritesNoActivity) {
    auto ids = chain(2);
    const auto before = count("note_activity");
    EXPECT_FALSE(move_note_folder_data(db, ids[1], std::nullopt).value().parent_folder_id);
    EXPECT_EQ(parent_of(ids[1]), "NULL");
    EXPECT_EQ(move_note_folder_data(db, "missing", std::nullopt).error().message(), "folder not found");
    EXPECT_EQ(count("note_activity"), before);
}

TEST_F(FoldersTest, AMovedSubtreeMustStillFitFiveLevels) {
    auto deep = chain(3);     // its end on level 3
    auto branch = chain(3);   // a subtree three levels high
    auto r = move_note_folder_data(db, branch[0], deep[2]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "folder nesting limit reached (5 levels)");
    EXPECT_EQ(parent_of(branch[0]), "NULL");
    ASSERT_TRUE(move_note_folder_data(db, branch[0], deep[1]));
    EXPECT_EQ(depth_of(db, branch[2]).value(), 5u);
}

TEST_F(FoldersTest, RenameTrimsAndRecordsTheNewTitle) {
    auto id = make("Team");
    EXPECT_EQ(rename_note_folder_data(db, id, " Crew ").value().title, "Crew");
    EXPECT_EQ(activity().back(), "folder_renamed|Folder renamed|Crew|NULL");
    EXPECT_EQ(rename_note_folder_data(db, id, "  ").error().message(), "folder title cannot be empty");
    folder("theirs", "account:other");
    EXPECT_EQ(rename_note_folder_data(db, "theirs", "Mine").error().message(), "folder not found");
    EXPECT_EQ(text("SELECT title FROM note_folders WHERE id = 'theirs'"), "theirs");
}

TEST_F(FoldersTest, DeletingAFolderHandsItsPagesAndChildToItsParent) {
    auto top = make("Top");
    auto gone = make("Gone", top);
    auto child = make("Child", gone);
    page("p1");
    page("p2");
    exec("UPDATE note_pages SET folder_id = ?1", {gone});
    EXPECT_EQ(delete_note_folder_data(db, gone).value(), Json({{"deleted", 1}, {"folder_id", gone}, {"title", "Gone"}}));
    EXPECT_EQ(count("note_pages", fmt::format("folder_id = '{}'", top)), 2);
    EXPECT_EQ(parent_of(child), top);
    EXPECT_EQ(count("note_activity", "event_type = 'folder_deleted' AND detail = 'Gone'"), 1);

    // At the top level they go to the top level.
    EXPECT_EQ(delete_note_folder_data(db, top).value()["deleted"], 1);
    EXPECT_EQ(count("note_pages", "folder_id IS NULL"), 2);
    EXPECT_EQ(parent_of(child), "NULL");

    const auto before = activity();
    EXPECT_EQ(delete_note_folder_data(db, top).error().message(), "folder not found");
    EXPECT_EQ(activity(), before);
}

TEST_F(FoldersTest, FilingAPageChecksTheFolderThenThePage) {
    page("p1");
    page("theirs", "account:other", "nb2");
    auto team = make("Team");
    folder("their-folder", "account:other");
    EXPECT_EQ(move_note_page_to_folder_data(db, "p1", team).value(),
              Json({{"folder_id", team}, {"moved", 1}, {"page_id", "p1"}}));
    EXPECT_EQ(move_note_page_to_folder_data(db, "p1", std::nullopt).value(),
              Json({{"folder_id", nullptr}, {"moved", 1}, {"page_id", "p1"}}));
    EXPECT_EQ(activity().back(), "page_moved|Page moved|NULL|p1");
    EXPECT_EQ(activity()[activity().size() - 2], fmt::format("page_moved|Page moved|{}|p1", team));

    EXPECT_EQ(move_note_page_to_folder_data(db, "p1", std::string("their-folder")).error().message(),
              "target folder does not exist");
    EXPECT_EQ(move_note_page_to_folder_data(db, "theirs", team).error().message(), "page not found");
    EXPECT_EQ(count("note_pages", "folder_id IS NOT NULL"), 0);
}

}  // namespace
}  // namespace qv::notes::folders
