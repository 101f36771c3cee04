/*
 * Drives the note document store against a fixture database and checks the rows and files it
 * leaves behind. The tests seed pages, blocks and proposals with plain SQL, call the store's
 * functions and then read the tables back, so the returned answer and the stored state are checked
 * apart. The document version ties the save and accept tests together: a save may name the version
 * it started from, and a mismatch answers conflict and writes nothing. Attachment tests add a data
 * folder and a folder of source files side by side under the fixture's directory, to see what is
 * copied and what is refused.
 */
#include "notes/document_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "notes/document.h"
#include "notes/qel_work.h"
#include "notes_fixture.h"

namespace qv::notes::document {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A stored document holding one check list with these items.
std::string checklist_document(const std::vector<std::pair<std::string, bool>>& items) {
    // Starting from an explicit empty array keeps "children" a list even when there are no items.
    // Items are appended in the order given, which matters because the derived action blocks take
    // their sort order from an item's position.
    Json list = {{"type", "list"}, {"listType", "check"}, {"children", Json::array()}};
    for (const auto& [text, checked] : items)
        list["children"].push_back(
            {{"type", "listitem"}, {"checked", checked}, {"children", {{{"type", "text"}, {"text", text}}}}});
    // The inner braces wrap the list in a one-element array, so the root node gets a list of
    // children and not a bare object.
    return Json{{"root", {{"type", "root"}, {"children", {list}}}}}.dump();
}

// The text passes through the JSON library, so line breaks and tabs in it are escaped and the
// result stays a valid document.
std::string paragraph_document(std::string_view text) {
    return Json{{"root", {{"type", "root"}, {"children", {{{"type", "paragraph"},
                                                            {"children", {{{"type", "text"}, {"text", text}}}}}}}}}}
        .dump();
}

// Joins the database fixture with helpers that read results back as short strings, so one
// comparison covers a block's origin, kind, order and content.
struct DocumentStoreTest : ::testing::Test, test::NotesDb {
    // Unwraps the result and throws its message on failure, so a test that counts on a good save
    // stops right there. Tests of refusals call save_note_document_data themselves to look at the
    // error. An absent base means no version is compared.
    Json save(std::string_view page, std::string_view doc, std::optional<std::int64_t> base = std::nullopt) {
        auto r = save_note_document_data(db, page, doc, base);
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
    // "<created_by>|<kind>|<sort_order>|<content>" of the page's derived blocks, in page order.
    std::vector<std::string> derived(std::string_view page) {
        // The pattern picks blocks by who created them, so a user's block never shows up in the
        // list. The cast prints the sort order as a whole number, -900 and not -900.0, whichever
        // way the column holds it.
        return test::texts(db, fmt::format("SELECT created_by || '|' || kind || '|' || CAST(sort_order AS INTEGER) "
                                           "|| '|' || content FROM note_blocks WHERE page_id = '{}' AND created_by "
                                           "LIKE 'document_%' ORDER BY sort_order",
                                           page));
    }
    // The default scope is one the store accepts as its own, while a test passes another scope to
    // get a proposal that must stay hidden. The preview and diff columns are filled with empty
    // strings because these tests don't look at them.
    void proposal(std::string_view id, std::string_view status, std::string_view page = "p1",
                  std::string_view scope = "local_legacy") {
        exec("INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, after_preview, "
             "user_visible_diff, status, local_scope) VALUES (?1, 'document_edit', ?2, 'Edit', 'why', '', '', ?3, ?4)",
             {id, page, status, scope});
    }
    // Reads the row directly and not through the store, so it also works for proposals the store
    // refuses to show.
    std::string status_of(std::string_view id) {
        return text(fmt::format("SELECT status FROM note_proposals WHERE id = '{}'", id));
    }
};

// The base version works as a compare-and-set. Both saves start from 3: the first finds 3 and
// moves the page to 4, the second finds 4 and answers conflict with that current version, so the
// caller learns what to reload.
TEST_F(DocumentStoreTest, TwoSavesFromOneBaseVersionKeepTheFirstAndAnswerConflict) {
    page("p1");
    exec("UPDATE note_pages SET document_version = 3");
    EXPECT_EQ(save("p1", paragraph_document("first"), 3), Json::parse(R"({"document_version":4,"status":"saved"})"));
    EXPECT_EQ(save("p1", paragraph_document("second"), 3),
              Json::parse(R"({"document_version":4,"status":"conflict"})"));
    // The text is compared byte for byte: the document is stored as it was handed in, and the
    // losing save touched neither it nor the derived snapshot.
    EXPECT_EQ(text("SELECT document_json FROM note_pages"), paragraph_document("first"));
    EXPECT_EQ(derived("p1"), std::vector<std::string>{"document_snapshot|text|-1000|first"});
    // Without a base version a save always writes.
    EXPECT_EQ(save("p1", paragraph_document("third")), Json::parse(R"({"document_version":5,"status":"saved"})"));
    // The snapshot is replaced, not added to: one row remains after two successful saves.
    EXPECT_EQ(derived("p1"), std::vector<std::string>{"document_snapshot|text|-1000|third"});
}

TEST_F(DocumentStoreTest, APageOfAnotherScopeIsMissingWithOrWithoutABase) {
    page("theirs", "account:other");
    // A new page has version 1, so the second base matches. The refusal therefore comes from the
    // scope and not from a version conflict, and it reads the same as for a page that does not
    // exist.
    for (auto base : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1}}) {
        auto r = save_note_document_data(db, "theirs", paragraph_document("x"), base);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Query returned no rows");
    }
    // The concatenation checks both columns at once: "NULL1" means still no document and still the
    // first version. COALESCE is needed because joining a NULL would make the whole value NULL.
    EXPECT_EQ(text("SELECT COALESCE(document_json, 'NULL') || document_version FROM note_pages"), "NULL1");
}

TEST_F(DocumentStoreTest, DerivedBlocksMirrorTheLatestDocumentAndLeaveUserBlocksAlone) {
    page("p1");
    // This block stands for the user's own content. It sits on the same page as the derived rows,
    // so a save that cleared the page's blocks by page id alone would delete it.
    exec("INSERT INTO note_blocks (id, page_id, kind, content) VALUES ('u1', 'p1', 'text', 'Mine')");
    save("p1", checklist_document({{"Call Ann", false}, {"TBD", false}, {"Send the deck", true}}));
    // The snapshot holds the text of all three items, but the placeholder TBD gets no action
    // block. Its position is still counted: the items at 0, 1 and 2 map to -900, -899 and -898, so
    // a gap stays where TBD was.
    EXPECT_EQ(derived("p1"), (std::vector<std::string>{"document_snapshot|text|-1000|Call Ann\nTBD\nSend the deck",
                                                       "document_checklist|action|-900|- [ ] Call Ann",
                                                       "document_checklist|action|-898|- [x] Send the deck"}));
    // Derived action blocks carry their origin in the context column, an empty topic list, and the
    // user-owned flag set to 1.
    EXPECT_EQ(text("SELECT ai_context_json || semantic_json || user_owned FROM note_blocks WHERE sort_order = -900"),
              R"({"origin":"document_checklist"}{"topics":[]}1)");

    // Only white space: the old snapshot goes and none is written.
    save("p1", paragraph_document(" \n\t "));
    // Nothing is written for a blank text, yet the earlier snapshot and both action rows must
    // still be removed, or they would describe a document that is gone.
    EXPECT_TRUE(derived("p1").empty());
    EXPECT_EQ(count("note_blocks", "id = 'u1'"), 1);
}

// The page keeps its good document: whatever reaches a save that is not the editor's document
// is refused, and the document and its version stay.
TEST_F(DocumentStoreTest, ASaveOfSomethingElseThanAPageDocumentIsRefusedAndChangesNothing) {
    page("p1");
    // This save moves the page from version 1 to 2. The cases below rely on that number, both as
    // the matching base and as the version that must remain.
    save("p1", paragraph_document("good"));
    // Builds 300 paragraphs inside each other. Each one adds an object and an array, so the
    // nesting goes some 600 levels down, well past the limit of 256. The brackets are balanced, so
    // depth is the only thing wrong with it.
    std::string deep = "{\"root\":{\"type\":\"root\",\"children\":[";
    for (int i = 0; i < 300; ++i) deep += "{\"type\":\"paragraph\",\"children\":[";
    for (int i = 0; i < 300; ++i) deep += "]}";
    deep += "]}}";
    struct Case {
        const char* name;
        std::string doc;
        std::string why;
    };
    // Each case pairs a document with the reason expected after the common prefix. The reason is
    // left empty for the HTML case, where only the prefix is compared.
    const Case cases[] = {
        {"empty", "", "it is empty"},
        {"html", "<p>hello</p>", ""},
        {"a list", "[]", "it must be an object whose only key is \"root\""},
        {"a number for the root", R"({"root":5})", "\"root\" is not a root node"},
        {"another key beside the root", R"({"root":{"type":"root","children":[]},"x":1})",
         "it must be an object whose only key is \"root\""},
        {"a paragraph for the root", R"({"root":{"type":"paragraph","children":[]}})", "\"root\" is not a root node"},
        {"children not a list", R"({"root":{"type":"root","children":5}})",
         "the root node has no \"children\" list"},
        {"a child that is no node", R"({"root":{"type":"root","children":[5]}})", "a child is not a node object"},
        {"a node without a type", R"({"root":{"type":"root","children":[{"children":[]}]}})",
         "a node has no \"type\" text"},
        {"deeper children not a list",
         R"({"root":{"type":"root","children":[{"type":"paragraph","children":{"a":1}}]}})",
         "a node's \"children\" is not a list"},
        {"text that is no text",
         R"({"root":{"type":"root","children":[{"type":"paragraph","children":[{"type":"text","text":7}]}]}})",
         "a node's \"text\" is not text"},
        {"deeper than the parser reads", deep, "JSON nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each document is tried without a base and with the matching base 2, so the check of its
        // form is shown to hold on both ways into a save.
        for (auto base : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2}}) {
            auto r = save_note_document_data(db, "p1", c.doc, base);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
            // Only the beginning of the message is compared, so details may follow the reason
            // without breaking the test.
            EXPECT_TRUE(r.error().message().starts_with("Not a page document: " + c.why)) << r.error().message();
        }
        // Read again after each case, so the trace names the very document that slipped through if
        // one ever changes the page.
        EXPECT_EQ(text("SELECT document_json FROM note_pages"), paragraph_document("good"));
        EXPECT_EQ(text("SELECT document_version FROM note_pages"), "2");
        EXPECT_EQ(derived("p1"), std::vector<std::string>{"document_snapshot|text|-1000|good"});
    }
    // The editor's own node types and keys pass as they are.
    const std::string editor = R"({"root":{"type":"root","direction":"ltr","children":[{"type":"image",)"
                               R"("src":"x.png","altText":""},{"type":"linebreak","version":1}]}})";
    // The check is about structure, not about known types: a node may have no "children" at all,
    // as the image and the line break here, and may carry keys the store has no use for.
    EXPECT_EQ(save("p1", editor)["status"], "saved");
}

TEST_F(DocumentStoreTest, ALongDocumentKeepsEightThousandCharactersInItsSnapshot) {
    page("p1");
    save("p1", paragraph_document(std::string(9000, 'a')));
    // Of 9000 letters the snapshot keeps 8000 and ends with three further characters, which gives
    // 8003. SQLite's length counts characters for a text value.
    EXPECT_EQ(text("SELECT length(content) FROM note_blocks WHERE created_by = 'document_snapshot'"), "8003");
}

TEST_F(DocumentStoreTest, OpeningAPageWithoutADocumentBuildsOneFromItsBlocksKeepingItsVersion) {
    page("p1");
    // A document of two blanks counts as no document. The version is set to 7 so that a build
    // which raised it or reset it would show.
    exec("UPDATE note_pages SET document_version = 7, document_json = '  '");
    exec("INSERT INTO note_blocks (id, page_id, kind, content, sort_order) VALUES ('b1', 'p1', 'action', 'Call Ann', 1)");
    ASSERT_TRUE(ensure_note_page_document(db, "p1"));
    // Building the document from blocks is not an edit, so the version stays, and a client that
    // holds 7 as its base can still save.
    EXPECT_EQ(text("SELECT document_version FROM note_pages"), "7");
    EXPECT_EQ(document_plain_text(text("SELECT document_json FROM note_pages")), "Call Ann");
    // A page with a document keeps it; a missing one is no error.
    exec("UPDATE note_pages SET document_json = 'kept'");
    // The text "kept" is not JSON, yet it survives: any document that is not blank is left alone,
    // without being parsed.
    ASSERT_TRUE(ensure_note_page_document(db, "p1"));
    EXPECT_TRUE(ensure_note_page_document(db, "nope"));
    EXPECT_EQ(text("SELECT document_json FROM note_pages"), "kept");
}

// Accepting with a document is a save followed by a status change. The save must come first: if it
// conflicts, the proposal stays pending and can be accepted again from the newer version.
TEST_F(DocumentStoreTest, AcceptingADocumentProposalSavesFirstAndOnlyAPendingOne) {
    page("p1");
    exec("UPDATE note_pages SET document_version = 5");
    proposal("stale", "pending");
    // The page is at 5 and the caller merged from 4, so the answer is the save's own conflict and
    // not an accepted proposal.
    EXPECT_EQ(accept_note_document_proposal_data(db, "stale", paragraph_document("merged"), 4).value(),
              Json::parse(R"({"document_version":5,"status":"conflict"})"));
    EXPECT_EQ(status_of("stale"), "pending");

    // The same proposal goes through once the base matches. The page moves from 5 to 6, and the
    // answer names the page that changed.
    EXPECT_EQ(accept_note_document_proposal_data(db, "stale", paragraph_document("merged"), 5).value(),
              Json::parse(R"({"changed":true,"page_id":"p1","status":"accepted"})"));
    EXPECT_EQ(text("SELECT document_version FROM note_pages"), "6");
    // The time of the decision is set only by the accept that succeeded, not by the attempt that
    // met a conflict.
    EXPECT_EQ(count("note_proposals", "decided_at IS NOT NULL"), 1);

    // The status doubles as the proposal's id. A proposal that is no longer pending, or not yet,
    // is reported with its present status and left as it is, which is an ordinary answer and not
    // an error.
    for (const char* status : {"failed", "rejected", "researching"}) {
        SCOPED_TRACE(status);
        proposal(status, status);
        EXPECT_EQ(accept_note_document_proposal_data(db, status, std::nullopt, std::nullopt).value(),
                  Json({{"changed", false}, {"status", status}}));
        EXPECT_EQ(status_of(status), status);
    }
    // Without a document only the status changes.
    proposal("plain", "pending");
    EXPECT_EQ(accept_note_document_proposal_data(db, "plain", std::nullopt, std::nullopt).value()["changed"], true);
    // Still 6, the version the earlier merged save left: an accept without a document does not
    // touch the page.
    EXPECT_EQ(text("SELECT document_version FROM note_pages"), "6");
}

TEST_F(DocumentStoreTest, ProposalsOfAnotherScopeAreNotFoundNotEvenByReject) {
    page("p1");
    proposal("mine", "pending");
    // The proposal points at a page the user does own, so only the proposal's own scope can be
    // what hides it.
    proposal("theirs", "pending", "p1", "account:other");
    EXPECT_EQ(get_note_proposal_data(db, "mine").value().id, "mine");
    // The two calls return results with different value types. Wrapping the second one's error in
    // the first one's type lets a single loop check that both give the same message.
    for (auto r : {get_note_proposal_data(db, "theirs"),
                   Result<NoteProposal>(std::unexpected(
                       accept_note_document_proposal_data(db, "theirs", std::nullopt, std::nullopt).error()))})
        EXPECT_EQ(r.error().message(), "proposal not found");
    for (auto id : {"theirs", "nobody"})
        EXPECT_EQ(reject_note_document_proposal_data(db, id).error().message(), "proposal not found") << id;
    // The refused accept and reject must also leave the row alone, which the error message by
    // itself would not prove.
    EXPECT_EQ(status_of("theirs"), "pending");
    EXPECT_EQ(reject_note_document_proposal_data(db, "mine").value(),
              Json::parse(R"({"changed":true,"status":"rejected"})"));
}

TEST_F(DocumentStoreTest, AProposalOlderThanTheNewestFiveHundredIsNotFound) {
    page("p1");
    proposal("old", "pending");
    // Runs before the bulk insert, while "old" is the only proposal, so the update without a
    // condition dates back just that row.
    exec("UPDATE note_proposals SET created_at = '2000-01-01 00:00:00'");
    // The recursive query counts i from 1 to 500 and inserts "new1" to "new500". With "old" that
    // makes 501 rows, one more than the lookup considers, and the oldest drops out.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
         "INSERT INTO note_proposals (id, proposal_type, title, rationale, after_preview, user_visible_diff) "
         "SELECT 'new' || i, 'add_block', 't', 'r', '', '' FROM n");
    EXPECT_EQ(get_note_proposal_data(db, "old").error().message(), "proposal not found");
    // The first of the inserted rows is still found, so the limit is not smaller than the five
    // hundred.
    EXPECT_EQ(get_note_proposal_data(db, "new1").value().id, "new1");
}

// Adds the two folders an attachment needs. They are siblings on purpose, because files inside the
// data folder are refused as sources.
struct AttachTest : DocumentStoreTest {
    // Only the path is set here and nothing is created, so a test can tell from the folder's
    // existence whether the store got as far as making one.
    fs::path app = dir.path() / "app";
    // Writes the bytes under "in" and returns the path. The stream is a temporary, closed at the
    // end of its statement, so the content is complete on disk before the path is used. The
    // default content is ten bytes long, which the size checks count on.
    fs::path source(std::string_view name, std::string_view bytes = "0123456789") {
        auto dir_in = dir.path() / "in";
        fs::create_directories(dir_in);
        auto p = dir_in / std::string(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST_F(AttachTest, TheCopyIsNamedByTheAssetIdKeepingTheExtensionAsSpelled) {
    page("p1");
    struct Case {
        std::string name;
        std::string suffix;
        std::string mime;
        std::string original;
    };
    // The type is found whatever the letter case of the extension, and an unknown or absent one
    // falls back to the generic type. Only the last extension is kept, so "archive.tar.gz" gives
    // ".gz". A name that is not valid UTF-8 is recorded as "attachment", though its extension is
    // still used.
    const Case cases[] = {{"Photo.PNG", ".PNG", "image/png", "Photo.PNG"},
                          {"scan.Jpeg", ".Jpeg", "image/jpeg", "scan.Jpeg"},
                          {"notes.docx", ".docx",
                           "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "notes.docx"},
                          {"README", "", "application/octet-stream", "README"},
                          {"archive.tar.gz", ".gz", "application/octet-stream", "archive.tar.gz"},
                          {"bad\xff\xfe.txt", ".txt", "text/plain", "attachment"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto from = source(c.name);
        auto asset = attach_note_asset_data(db, app, "p1", from, true);
        ASSERT_TRUE(asset) << asset.error().message();
        const fs::path stored = asset->file_path;
        EXPECT_EQ(stored.parent_path(), app / "note-assets" / "p1");
        // The pattern asks for a version 4 UUID followed by the exact suffix. The dot of the
        // suffix is escaped first, since a bare dot would match any character.
        EXPECT_TRUE(std::regex_match(stored.filename().string(),
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}" +
                                                std::regex_replace(c.suffix, std::regex("\\."), "\\."))));
        // The file's stem and the row's id are the same value, so a row and its copy can be
        // matched from either side.
        EXPECT_EQ(stored.stem().string(), asset->id);
        EXPECT_EQ(asset->mime_type, c.mime);
        EXPECT_EQ(asset->original_name, c.original);
        EXPECT_EQ(asset->size_bytes, 10);
        // The ten bytes are no image, whatever the extension says, and no width is recorded for
        // them.
        EXPECT_FALSE(asset->width);
        EXPECT_FALSE(asset->created_at.empty());
        // Attaching copies the file; the user's own file must still be where it was.
        EXPECT_TRUE(fs::exists(from));
        // Reads the row again to show that the returned asset is what was stored, field for field.
        EXPECT_EQ(row_asset(db, asset->id).value(), *asset);
    }
    struct stat st {};
    ASSERT_EQ(::stat((app / "note-assets" / "p1").c_str(), &st), 0);
    // The mask drops the file-type bits. What remains must be access for the owner alone, as the
    // folder holds private copies.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AttachTest, ARefusedPageIdMakesNoFolder) {
    page("p1");
    page("theirs", "account:other", "nb2");
    // This page really exists, so the refusal of "a/b" below comes from the form of the id. Used
    // as a folder name it would reach one level deeper than intended.
    page("a/b");
    const auto from = source("Photo.png");
    for (const char* id : {"", ".", "..", "a/b", "theirs", "missing"}) {
        SCOPED_TRACE(id);
        auto r = attach_note_asset_data(db, app, id, from, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "note page not found");
    }
    // Not even the data folder was made, so the page id is checked before anything on disk is
    // created.
    EXPECT_FALSE(fs::exists(app));
    EXPECT_EQ(count("note_assets"), 0);
}

TEST_F(AttachTest, AFileThatCannotBeCopiedLeavesNoRowAndNoCopy) {
    page("p1");
    // Nothing called source() here, so both the file and its folder are missing. The system's own
    // error text must come through in the message.
    auto r = attach_note_asset_data(db, app, "p1", dir.path() / "in" / "gone.png", true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos) << r.error().message();
    EXPECT_EQ(count("note_assets"), 0);
    EXPECT_FALSE(fs::exists(app / "note-assets" / "p1")) << "checked before any folder is made";
}

// Only a regular file of the user's own comes in: never the program's data (its database, other
// pages' copies), the kernel's files that read as regular ones (the environment), a device, a
// FIFO with no writer (which would wait for ever) or a file past the size limit.
TEST_F(AttachTest, OnlyARegularFileOutsideTheDataFolderAndTheSystemIsCopied) {
    page("p1");
    // The data folder and its database have to exist, or the first case would fail as a missing
    // file and not as one inside the data folder.
    fs::create_directories(app);
    std::ofstream(app / "listener.db") << "SQLite format 3";
    const auto fifo = dir.path() / "in" / "pipe.txt";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir.path() / "in" / "big.bin";
    std::ofstream(big).close();
    // One byte over the limit is the smallest size that must be refused.
    fs::resize_file(big, kMaxAssetBytes + 1);   // sparse: nothing is written
    // These links look harmless by name and place but lead into the data folder and to a device,
    // so the checks must look at the target.
    fs::create_symlink(app / "listener.db", dir.path() / "in" / "innocent.png");
    fs::create_symlink("/dev/zero", dir.path() / "in" / "zero.png");
    struct Case {
        fs::path path;
        std::string error;
    };
    // The message names the path as the user gave it and not the link's target. The file under
    // /proc passes as a regular one, so it needs a rule of its own, whereas /dev/zero is already
    // refused for its type.
    const Case cases[] = {
        {app / "listener.db", "Files of the program's own data folder cannot be attached: " + (app / "listener.db").string()},
        {dir.path() / "in" / "innocent.png",
         "Files of the program's own data folder cannot be attached: " + (dir.path() / "in" / "innocent.png").string()},
        {"/proc/self/environ", "System files cannot be attached: /proc/self/environ"},
        {"/dev/zero", "Not a regular file: /dev/zero"},
        {dir.path() / "in" / "zero.png", "Not a regular file: " + (dir.path() / "in" / "zero.png").string()},
        {fifo, "Not a regular file: " + fifo.string()},
        {dir.path() / "in", "Not a regular file: " + (dir.path() / "in").string()},
        {big, fmt::format("File is larger than {} bytes: {}", kMaxAssetBytes, big.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = attach_note_asset_data(db, app, "p1", c.path, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(count("note_assets"), 0);
    // The data folder exists in this test, so the check is on the folder for copies inside it.
    EXPECT_FALSE(fs::exists(app / "note-assets"));
    // A link the user made to a file of their own is followed.
    fs::create_symlink(source("photo.png"), dir.path() / "in" / "link.png");
    auto linked = attach_note_asset_data(db, app, "p1", dir.path() / "in" / "link.png", true);
    ASSERT_TRUE(linked) << linked.error().message();
    // The size is that of the ten-byte target and not of the link.
    EXPECT_EQ(linked->size_bytes, 10);
}

// Indexes that SQLite creates by itself have a NULL sql column. Without COALESCE the whole line
// would be NULL and lose the index's type and name.
std::vector<std::string> schema(db::Database& db) {
    return test::texts(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
}

TEST_F(DocumentStoreTest, UpgradesAddWhatAnOlderFileLacksAndChangeNothingTheSecondTime) {
    // An older table without its newest column. Creating tables only when they are absent would
    // pass over it, so the upgrade has to add the column to the table that is there.
    exec("CREATE TABLE note_qel_scratchpad (work_id TEXT PRIMARY KEY, plan_json TEXT NOT NULL DEFAULT '[]', "
         "notes_json TEXT NOT NULL DEFAULT '[]', draft_ops_json TEXT NOT NULL DEFAULT '[]', "
         "verify_json TEXT NOT NULL DEFAULT 'null', iter_count INTEGER NOT NULL DEFAULT 0, updated_at TEXT)");
    ASSERT_TRUE(ensure_document_schema(db));
    ASSERT_TRUE(qel_work::ensure_qel_work_schema(db));
    const auto names = [&](std::string_view table) { return test::column_names(db, table); };
    EXPECT_EQ(names("note_assets"), (std::vector<std::string>{"id", "page_id", "file_path", "mime_type", "original_name",
                                                             "size_bytes", "width", "height", "created_at"}));
    // SQLite appends an added column at the end, so the last name shows that the old table was
    // extended.
    EXPECT_EQ(names("note_qel_scratchpad").back(), "facts_json");
    const auto work = names("note_ai_blocks");
    EXPECT_EQ(std::vector<std::string>(work.end() - 2, work.end()),
              (std::vector<std::string>{"auto_apply", "next_run_at"}));
    for (const char* table : {"note_ai_block_runs", "note_lens_items"}) EXPECT_FALSE(names(table).empty()) << table;
    // Counts exactly the six named indexes, so one that is missing or misspelt lowers the number.
    EXPECT_EQ(count("sqlite_master", "name IN ('idx_note_assets_page', 'idx_note_ai_blocks_page', "
                                     "'idx_note_ai_blocks_living', 'idx_note_ai_block_runs_work', "
                                     "'idx_note_lens_items_page', 'idx_note_lens_items_work')"),
              6);

    // Taken after the first upgrade. Any column, table or index the second run adds would change
    // this list, since it includes the text of each definition.
    const auto before = schema(db);
    ASSERT_TRUE(ensure_document_schema(db));
    ASSERT_TRUE(qel_work::ensure_qel_work_schema(db));
    EXPECT_EQ(schema(db), before);
}

}  // namespace
}  // namespace qv::notes::document
