// The notes notebook's page, block, folder and proposal commands through the real bridge and
// dispatcher, on a real listener.db.
#include <fstream>

#include "command_fixture.h"
#include "shell/path_chooser.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// The helpers read and write the database directly, beside the bridge calls, so a test can compare
// what a command answered with what was really stored.
struct NotesCommandTest : test::CommandTest {
    db::Database& db() { return state->db; }
    // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
    // with its next line.
    void exec(std::string_view sql, db::Params params = {}) { ASSERT_TRUE(db().execute(sql, params)); }
    // Reads the first column of the first row. A failed query and a query without a row both come
    // back as "NULL", so a comparison with a real value fails instead of dereferencing nothing.
    std::string text(std::string_view sql) {
        auto v = db().query_one(sql, {}, [](const db::Statement& row) { return row.get<std::string>(0); });
        return v && *v ? **v : "NULL";
    }
    std::string page(const std::string& title = "Plan") {
        return call_json("create_note_page", json{{"title", title}}.dump())["id"];
    }
    // The body of a call that must fail.
    std::string failure(const std::string& command, const json& args) {
        // The status is checked here with EXPECT, so the body is still returned and the caller's
        // comparison shows the message that did arrive.
        auto r = call(command, args.dump());
        EXPECT_NE(r.status, 200) << command << " answered " << r.body;
        return r.body;
    }
};

TEST_F(NotesCommandTest, DecodingErrorsNameTheKeyAndTheCommandAndWriteNothing) {
    const auto id = page();
    // Four values are joined into one string, so a change in any of them shows up in a single
    // comparison. A page with pinned 0, version 1 and one activity row would read "Plan011". A
    // rename would make the lookup by title find no row and give "NULL".
    const auto before = text("SELECT title || pinned || document_version || (SELECT COUNT(*) FROM note_activity) "
                             "FROM note_pages WHERE title = 'Plan'");
    struct Case {
        const char* command;
        std::string args;
        std::string want;
    };
    // Each case breaks one argument in one way: missing key, wrong type, fraction, too large,
    // null, and a payload that is an array and not an object. The integer 9223372036854775808 is
    // one above the largest signed 64-bit value, so it is reported as an invalid value, whereas
    // 1.5 is an invalid type.
    const Case cases[] = {
        {"set_note_page_pinned", json{{"pinned", true}}.dump(),
         "invalid args `pageId` for command `set_note_page_pinned`: command set_note_page_pinned missing required key "
         "pageId"},
        {"set_note_page_pinned", json{{"pageId", id}, {"pinned", "true"}}.dump(),
         "invalid args `pinned` for command `set_note_page_pinned`: invalid type: string, expected a boolean"},
        {"save_note_document", json{{"pageId", id}, {"documentJson", "{}"}, {"baseVersion", 1.5}}.dump(),
         "invalid args `baseVersion` for command `save_note_document`: invalid type: floating point, expected i64"},
        {"save_note_document", R"({"pageId":")" + id + R"(","documentJson":"{}","baseVersion":9223372036854775808})",
         "invalid args `baseVersion` for command `save_note_document`: invalid value: integer `9223372036854775808`, "
         "expected i64"},
        {"rename_note_page", json{{"pageId", nullptr}, {"title", "x"}}.dump(),
         "invalid args `pageId` for command `rename_note_page`: invalid type: null, expected a string"},
        {"rename_note_page", "[\"" + id + "\", \"x\"]",
         "invalid args `pageId` for command `rename_note_page`: command rename_note_page expected a value for key "
         "pageId but the IPC call used a bytes payload"},
        {"create_note_folder", json{{"title", 5}}.dump(),
         "invalid args `title` for command `create_note_folder`: invalid type: integer, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.want);
    }
    // The same query as before the loop must give the same text, which covers the page and the
    // activity feed together.
    EXPECT_EQ(text("SELECT title || pinned || document_version || (SELECT COUNT(*) FROM note_activity) "
                   "FROM note_pages WHERE title = 'Plan'"),
              before);
    // The last case would have created a folder if its title had been accepted. The count is cast
    // to text because the helper reads a string.
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM note_folders"), "0");
    // Other commands keep the dispatcher's own text.
    EXPECT_EQ(failure("get_meeting_notes", json::object()),
              "Invalid arguments for command get_meeting_notes: missing required key sessionId");
}

TEST_F(NotesCommandTest, PagesAreCreatedInTheDefaultNotebookAndReadBack) {
    auto home = call_json("get_notes_home");
    // The size is asserted and not merely expected because the next lines index the first page.
    // Reading the home of a new database already yields one page, the inbox.
    ASSERT_EQ(home["pages"].size(), 1u);
    EXPECT_EQ(home["pages"][0]["title"], "Notes Inbox");
    const auto notebook = home["pages"][0]["notebook_id"];
    // An omitted notebookId and an explicit null must both choose the default notebook. The first
    // title also shows the trimming, " Plan " becoming "Plan", and the second shows that two pages
    // may share a title.
    for (const auto& args : {json{{"title", " Plan "}}, json{{"title", "Plan"}, {"notebookId", nullptr}}}) {
        auto made = call_json("create_note_page", args.dump());
        EXPECT_EQ(made["notebook_id"], notebook);
        EXPECT_EQ(made["title"], "Plan");
        EXPECT_EQ(made["tags"], json::array({"user-created"}));
    }
    EXPECT_EQ(failure("create_note_page", {{"title", "x"}, {"notebookId", "elsewhere"}}), "Query returned no rows");
    // The inbox and the two pages from the loop make three; the attempt with an unknown notebook
    // added none.
    EXPECT_EQ(call_json("get_notes_home")["pages"].size(), 3u);
}

TEST_F(NotesCommandTest, OpeningAPageBuildsItsMissingDocumentAndKeepsItsVersion) {
    const auto id = page();
    // Version 3 differs from a new page's version, so the check below can tell a kept version from
    // one that was reset. Clearing the document forces it to be built from the blocks when the
    // page is opened.
    exec("UPDATE note_pages SET document_json = NULL, document_version = 3 WHERE id = ?1", {id});
    ASSERT_EQ(call("add_note_block", json{{"pageId", id}, {"kind", "action"}, {"content", "Call Ann"}}.dump()).status,
              200);
    auto opened = call_json("get_note_page", json{{"pageId", id}}.dump());
    EXPECT_EQ(opened["page"]["document_version"], 3);
    // The quotation marks are part of the search, so the block's content has to appear as a whole
    // JSON string in the rebuilt document.
    EXPECT_NE(opened["page"]["document_json"].get<std::string>().find("\"Call Ann\""), std::string::npos);
    EXPECT_FALSE(opened["page"]["last_opened_at"].is_null());
    EXPECT_EQ(opened["blocks"].size(), 1u);
    EXPECT_EQ(failure("get_note_page", {{"pageId", "missing"}}), "Query returned no rows");
}

TEST_F(NotesCommandTest, SavesRenamesPinsAndDeletesAnswerWhatTheStoreDid) {
    const auto id = page();
    const std::string doc = R"({"root":{"children":[],"type":"root"}})";
    // A new page is at version 1, so the first save matches its base and moves the page to 2.
    // Sending the same request again still names base 1, which is now stale: the answer is a
    // conflict carrying the current version 2.
    const json save = {{"pageId", id}, {"documentJson", doc}, {"baseVersion", 1}};
    EXPECT_EQ(call("save_note_document", save.dump()).body, R"({"document_version":2,"status":"saved"})");
    EXPECT_EQ(call_json("save_note_document", save.dump()),
              json::parse(R"({"document_version":2,"status":"conflict"})"));
    // No baseVersion is given here, yet the error is about the page, so that argument may be left
    // out.
    EXPECT_EQ(failure("save_note_document", {{"pageId", "missing"}, {"documentJson", doc}}), "Query returned no rows");
    auto html = call("save_note_document", json{{"pageId", id}, {"documentJson", "<p>x</p>"}}.dump());
    EXPECT_EQ(html.status, 400);
    EXPECT_TRUE(html.body.starts_with("Not a page document: ")) << html.body;
    // The stored text is still the document of the first save with version 2 behind it. Neither
    // the conflicting save nor the refused HTML reached the row.
    EXPECT_EQ(text("SELECT document_json || document_version FROM note_pages WHERE id = '" + id + "'"), doc + "2");

    // A title of blanks and tabs is empty once trimmed and is refused, while " Roadmap " below is
    // trimmed and accepted.
    EXPECT_EQ(failure("rename_note_page", {{"pageId", id}, {"title", " \t"}}), "page title cannot be empty");
    EXPECT_EQ(call_json("rename_note_page", json{{"pageId", id}, {"title", " Roadmap "}}.dump())["title"], "Roadmap");
    EXPECT_EQ(call_json("set_note_page_pinned", json{{"pageId", id}, {"pinned", true}}.dump())["pinned"], true);

    // The answer carries the title as it was after the rename. The second delete then finds no row
    // and fails instead of reporting zero deletions.
    EXPECT_EQ(call_json("delete_note_page", json{{"pageId", id}}.dump()),
              json({{"deleted", 1}, {"page_id", id}, {"title", "Roadmap"}}));
    EXPECT_EQ(failure("delete_note_page", {{"pageId", id}}), "Query returned no rows");
}

TEST_F(NotesCommandTest, AttachingNeedsAPageOfTheScope) {
    const auto id = page();
    // The upper-case extension is deliberate input: the type must still be recognised as
    // image/png, and the stored file keeps ".PNG" as written.
    const auto file = dir / "Photo.PNG";
    std::ofstream(file) << "png";
    // This path has not been chosen either, yet the answer is about the page, so the page is
    // checked before the file. The page id becomes a directory name in the stored path, as the
    // last check shows.
    EXPECT_EQ(failure("attach_note_asset", {{"pageId", "a/b"}, {"filePath", file.string()}}), "note page not found");
    EXPECT_EQ(failure("attach_note_asset", {{"pageId", id}, {"filePath", file.string()}}),
              "Attach a file through the file chooser: " + file.string() + " was not chosen in this window");
    // Both refusals come before anything is written, so not even the asset directory exists yet.
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "note-assets"));
    // The same call is refused before this line and accepted after it, which leaves the remembered
    // path as the only difference between the two.
    shell::remember_chosen_path("main", file.string());   // what pick_file does with the chooser's answer
    auto asset = call_json("attach_note_asset", json{{"pageId", id}, {"filePath", file.string()}}.dump());
    EXPECT_EQ(asset["mime_type"], "image/png");
    EXPECT_EQ(asset["original_name"], "Photo.PNG");
    EXPECT_EQ(asset["file_path"], (dir / "data" / "note-assets" / id / (asset["id"].get<std::string>() + ".PNG")).string());
}

TEST_F(NotesCommandTest, BlocksFoldersAndProposals) {
    const auto id = page();
    // A new block starts at version 1, so the update that follows answers 2.
    auto block = call_json("add_note_block", json{{"pageId", id}, {"kind", "decision"}, {"content", "Ship"}}.dump());
    EXPECT_EQ(call_json("update_note_block", json{{"blockId", block["id"]}, {"content", "Ship it"}}.dump())["version"],
              2);
    EXPECT_EQ(call_json("delete_note_block", json{{"blockId", block["id"]}}.dump()),
              json({{"deleted", 1}, {"page_id", id}}));
    EXPECT_EQ(failure("delete_note_block", {{"blockId", block["id"]}}), "Query returned no rows");

    auto team = call_json("create_note_folder", json{{"title", "Team"}, {"parentFolderId", nullptr}}.dump());
    EXPECT_TRUE(team["parent_folder_id"].is_null());
    auto q3 = call_json("create_note_folder", json{{"title", "Q3"}, {"parentFolderId", team["id"]}}.dump());
    // Q3 lies inside Team, so putting Team under Q3 would make Team its own ancestor.
    EXPECT_EQ(failure("move_note_folder", {{"folderId", team["id"]}, {"parentFolderId", q3["id"]}}),
              "move would create a cycle in the folder tree");
    EXPECT_EQ(call_json("rename_note_folder", json{{"folderId", q3["id"]}, {"title", "Q4"}}.dump())["title"], "Q4");
    EXPECT_EQ(call_json("move_note_page_to_folder", json{{"pageId", id}, {"folderId", q3["id"]}}.dump())["moved"], 1);
    // Leaving out parentFolderId moves the folder to the top level; it does not mean "keep the
    // present parent".
    EXPECT_TRUE(call_json("move_note_folder", json{{"folderId", q3["id"]}}.dump())["parent_folder_id"].is_null());
    EXPECT_EQ(call_json("delete_note_folder", json{{"folderId", q3["id"]}}.dump()),
              json({{"deleted", 1}, {"folder_id", q3["id"]}, {"title", "Q4"}}));
    // The folder that held the page was deleted just above, so this also shows that the page
    // outlives its folder. Without a folderId the page is moved out of any folder, and "moved"
    // still counts it.
    EXPECT_EQ(call_json("move_note_page_to_folder", json{{"pageId", id}}.dump()),
              json({{"folder_id", nullptr}, {"moved", 1}, {"page_id", id}}));

    // The three commands answer an unknown id with the same text. The test for another account's
    // proposals below expects that text too.
    EXPECT_EQ(failure("get_note_proposal", {{"proposalId", "nope"}}), "proposal not found");
    EXPECT_EQ(failure("accept_note_proposal", {{"proposalId", "nope"}}), "proposal not found");
    EXPECT_EQ(failure("reject_note_proposal", {{"proposalId", "nope"}}), "proposal not found");
}

// Another account's page and proposals are not changed through this one, and nothing says they
// were: no success, no feed row.
TEST_F(NotesCommandTest, AnotherAccountsPageAndProposalsAreNeitherChangedNorClaimed) {
    // This account has a "Plan" of its own, so the foreign page with the same title can be told
    // apart only by its id and scope.
    page();
    const std::string other = "account:someone-else@example.com";
    exec("INSERT INTO note_notebooks (id, title, local_scope) VALUES ('nb-theirs', 'Notes', ?1)", {other});
    exec("INSERT INTO note_pages (id, notebook_id, title, local_scope) VALUES ('theirs', 'nb-theirs', 'Plan', ?1)",
         {other});
    // The type serves as the id as well, which is why ?1 appears twice. The reject commands below
    // use these ids.
    for (const char* type : {"add_block", "document_edit"}) {
        exec("INSERT INTO note_proposals (id, proposal_type, title, rationale, after_preview, user_visible_diff, "
             "local_scope) VALUES (?1, ?1, 't', 'r', '', '', ?2)",
             {type, other});
    }
    // The count is taken after the set-up, so a difference at the end could come only from the
    // refused commands.
    const auto activity = text("SELECT CAST(COUNT(*) AS TEXT) FROM note_activity");
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"rename_note_page", {{"pageId", "theirs"}, {"title", "Mine now"}}},
             {"set_note_page_pinned", {{"pageId", "theirs"}, {"pinned", true}}}}) {
        // Both commands must answer 404 with the text used for a page that does not exist, so the
        // reply does not reveal that the page belongs to someone else.
        auto r = call(command, args.dump());
        EXPECT_EQ(r.status, 404) << command;
        EXPECT_EQ(r.body, "Query returned no rows") << command;
    }
    for (const auto& [command, id] : std::vector<std::pair<std::string, std::string>>{
             {"reject_note_proposal", "add_block"}, {"reject_note_document_proposal", "document_edit"}}) {
        auto r = call(command, json{{"proposalId", id}}.dump());
        EXPECT_EQ(r.status, 404) << command;
        EXPECT_EQ(r.body, "proposal not found") << command;
    }
    EXPECT_EQ(text("SELECT title || pinned FROM note_pages WHERE id = 'theirs'"), "Plan0");
    // The status was not set by the inserts, so "pending" is the column's default and must still
    // be there for both rows. As the two values are equal, the order in which they are joined does
    // not matter.
    EXPECT_EQ(text("SELECT group_concat(status) FROM note_proposals"), "pending,pending");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM note_activity"), activity);
}

}  // namespace
}  // namespace qv::commands
