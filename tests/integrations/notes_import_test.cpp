// The notes import on a real listener.db over fixture folders: what is collected (the limit,
// link cycles, depth), how a file's text is read (Markdown's own text, HTML and Word files
// through the converter, PDFs, legacy encodings), how it is classified with and without the
// model double, what one run records and counts, and what a failed run leaves behind.
#include "integrations/notes_import.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/text.h"
#include "llm/scripted_engine.h"
#include "notes/store_proposals.h"
#include "store_fixture.h"
#include "support/document_fixtures.h"
#include "support/service_check.h"

namespace qv::integrations {
namespace notes_import_test {

namespace fs = std::filesystem;
using nlohmann::json;
using notes::store::Classification;

// A note long enough for the review list (its gate wants twenty words of a plain note).
std::string prose(std::string_view topic) {
    // The fixed part alone has 27 words, so the sentence passes the twenty-word gate whatever
    // topic stands in front. Its first colon is the one after the topic, which holds as long as
    // the topic has none; a test below cuts the text there.
    return fmt::format("{}: the team agreed to move the spring launch review to Thursday so that legal can finish "
                       "its pass and sales can brief the two pilot customers first.",
                       topic);
}

// Each test gets a new object of this fixture, and with it a new folder of notes. The tests write
// files, run the import, then read the tables back, so they check what was stored as well as what
// was returned.
struct NotesImport : test_support::IntegrationsStore {
    // Beside the data folder, never in it: the import reads none of the program's own files.
    test::TempDir outside{"notes-import"};
    // Built from `outside`, so it must stay declared below it: members are initialised in the
    // order of their declaration, and above it this would read a TempDir that does not exist yet.
    fs::path folder = outside.path() / "notes";

    // The base sets itself up first; the notes folder is made here so that a test can import it or
    // put links in it before any file is written.
    void SetUp() override {
        IntegrationsStore::SetUp();
        fs::create_directories(folder);
    }
    // `rel` may name subfolders, which are made on the way. The stream is a temporary, closed at
    // the end of its statement, so the bytes are on file before the path is returned. Binary mode
    // and a string_view keep zero bytes and broken encodings as given.
    fs::path write(const fs::path& rel, std::string_view bytes) {
        const fs::path path = folder / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // For runs that should succeed. A failed run is reported as a test failure and answered with
    // an empty result, so the test goes on and its later checks still show their values. Tests
    // that expect a failure call import_notes_path_inner themselves.
    LocalImportResult import(const fs::path& path, const llm::SharedLlmEngine* model = nullptr) {
        auto result = import_notes_path_inner(db, model, path, false);
        EXPECT_TRUE(result) << result.error().message();
        return result.value_or(LocalImportResult{});
    }
    // The payload of the one proposal whose title is `title`.
    json proposal(std::string_view title) {
        // Titles are "Import " and the file's name without its extension, so Plan.md is found as
        // "Import Plan". The title goes between single quotes as it stands and must hold no
        // apostrophe.
        return json::parse(text(fmt::format("SELECT block_payload_json FROM note_proposals WHERE title = '{}'", title)));
    }
    // The highest rowid is the run written last, so call this right after the import in question.
    // A NULL comes back as "<null>", which a check can tell from an empty string. The column is
    // pasted into the SQL because a bound parameter cannot stand for a column name.
    std::string last_run(std::string_view column) {
        return text(fmt::format("SELECT COALESCE({}, '<null>') FROM local_import_runs ORDER BY rowid DESC LIMIT 1", column));
    }
    std::string notes_source(std::string_view column) {
        return text(fmt::format("SELECT COALESCE({}, '<null>') FROM local_sources WHERE id = 'local_notes'", column));
    }
};

// A folder typed where no chooser opens: an absolute path to an existing folder, links followed.
TEST_F(NotesImport, ATypedFolderMustBeAnExistingFolderByItsFullPath) {
    write("plan.md", "# Plan");
    fs::create_directory_symlink(folder, dir / "linked");
    // Three things are undone at once: the blanks around the typed text, the link, and any link in
    // the temp folder's own path, which is why the wanted value is canonical too.
    EXPECT_EQ(typed_notes_folder("  " + (dir / "linked").string() + " ").value(), fs::canonical(folder));
    struct Case {
        std::string typed;
        std::string want;
    };
    // The cases follow the order of the answers: a relative or empty text is refused for its form,
    // a full path is then looked up, and only one that exists can be "Not a folder".
    const Case cases[] = {
        {"notes", "Type the folder's full path, starting with /"},
        {"", "Type the folder's full path, starting with /"},
        {(dir / "missing").string(), "Folder not found: " + (dir / "missing").string()},
        {(folder / "plan.md").string(), "Not a folder: " + (folder / "plan.md").string()},
    };
    for (const auto& c : cases) {
        auto got = typed_notes_folder(c.typed);
        // error() may be read only when there is no value, so the test has to stop here if the
        // folder was accepted.
        ASSERT_FALSE(got) << c.typed;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

TEST_F(NotesImport, FilesTwoHundredOfTwoHundredFiftyAndNothingTheSecondTime) {
    // The number in each body keeps the 250 texts different, so none is a copy of another. Three
    // digits make path order the same as number order: the 200 taken are note-000 to note-199.
    for (int i = 0; i < 250; ++i) write(fmt::format("note-{:03}.md", i), fmt::format("# Note {}\n{}", i, prose("Body")));

    auto first = import(folder);
    EXPECT_EQ(first.imported_count, 200);
    EXPECT_EQ(first.proposal_count, 200);
    EXPECT_EQ(first.failure_count, 0);
    EXPECT_EQ(first.message, "Imported 200 local note files and created 200 proposals.");
    EXPECT_EQ(last_run("source_item_count"), "200");
    EXPECT_EQ(last_run("status"), "completed");
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals WHERE status = 'pending'"), 200);
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items WHERE source_id = 'local_notes'"), 200);
    EXPECT_EQ(notes_source("status"), "ready");

    // The limit counts files collected, not files that are new: the same first 200 are met again,
    // all are known, and the other 50 are still not reached.
    auto second = import(folder);
    EXPECT_EQ(second.imported_count, 0);
    EXPECT_EQ(second.proposal_count, 0);
    EXPECT_EQ(second.failure_count, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 200);
    // The source keeps its total: a run that imported nothing leaves 200 here and does not
    // overwrite it with its own 0.
    EXPECT_EQ(number("SELECT imported_count FROM local_sources WHERE id = 'local_notes'"), 200);
}

TEST_F(NotesImport, WithoutAModelAFileGetsThePlainClassification) {
    const std::string body = prose("Ship the beta on Friday & tell sales");
    // The same sentence as `body`, dressed up with outer blanks, a tag pair, an entity and a final
    // line break. The tail is taken from the first colon on, so the two texts differ only in what
    // the import must clean away.
    auto path = write("Plan.md", "  Ship the <b>beta</b> on Friday &amp; tell sales" + body.substr(body.find(':')) + "\n");
    auto result = import(path);
    EXPECT_EQ(result.imported_count, 1);
    EXPECT_EQ(result.proposal_count, 1);

    auto payload = proposal("Import Plan");
    EXPECT_EQ(payload["kind"], "text");
    EXPECT_EQ(payload["content"], body);
    EXPECT_EQ(payload["semantic"]["topics"], json::array({"Plan"}));
    // Compared exactly, which works because the JSON library writes a double so that it reads back
    // as the same value.
    EXPECT_EQ(payload["semantic"]["confidence"], 0.55);
    EXPECT_EQ(payload["semantic"]["classification_rationale"],
              "Queued from local import; semantic classification can improve when AI is ready.");
    // Hashed from the cleaned text, not from the file's bytes. The same hash is expected in the
    // source reference, after the path and a colon, and in content_hash, so the two records can be
    // matched.
    const std::string hash = stable_hash(body);
    auto refs = json::parse(text("SELECT source_refs_json FROM note_proposals"));
    EXPECT_EQ(refs[0]["source_type"], "local_file");
    EXPECT_EQ(refs[0]["source_id"], path.string() + ":" + hash);
    EXPECT_EQ(refs[0]["meeting_title"], "Plan");
    EXPECT_EQ(text("SELECT item_type || ' ' || mapped_kind || ' ' || content_hash FROM local_source_items"),
              "note_file note_proposal " + hash);
    // With no page chosen by the test, the proposal points at the inbox page. The inner query
    // relies on there being a single proposal.
    EXPECT_EQ(text("SELECT title FROM note_pages WHERE id = (SELECT target_page_id FROM note_proposals)"),
              "Notes Inbox");
}

TEST_F(NotesImport, AsksTheReadyModelOnceAndFilesItsClassification) {
    test::ScriptedEngine model;
    model.settle_readiness();
    // The reply has words before its object, so the import has to find the JSON inside the text
    // and cannot parse the reply whole. It is queued before the import that will ask for it.
    model.srv.push({.body = test::chat_reply(
                        R"(Sure: {"kind":"decision","topics":["Launch"],"confidence":0.8,"rationale":"A dated choice."})")});
    write("Launch.txt", prose("We decided to launch on Friday"));

    auto result = import(folder, &model.engine);
    EXPECT_EQ(result.proposal_count, 1);
    // Stops the test if no chat was made, since last_chat below needs one to read.
    ASSERT_EQ(model.chat_count(), 1u);
    auto chat = model.last_chat();
    EXPECT_EQ(chat["messages"][0]["content"], "You are a careful notes librarian. Classify by meaning, not keywords.");
    // The prompt is compared whole, so a change to its wording must be made here too. "Source" is
    // the file's name without its extension, and the item is the text as read from the file.
    EXPECT_EQ(chat["messages"][1]["content"],
              "Classify this locally imported item for a long-lived personal Notes diary.\n"
              "Return JSON only with fields: kind, topics, confidence, rationale.\n"
              "kind must be one of: action, decision, topic, insight, meeting_summary, table, file, analysis, text.\n"
              "Topics should be durable labels a user may browse tomorrow.\n\nSource: Launch\nItem:\n" +
                  prose("We decided to launch on Friday"));
    EXPECT_EQ(chat["max_tokens"], 600);
    EXPECT_EQ(chat["temperature"], 0.0);
    auto payload = proposal("Import Launch");
    EXPECT_EQ(payload["kind"], "decision");
    EXPECT_EQ(payload["semantic"]["topics"], json::array({"Launch"}));
    EXPECT_EQ(payload["semantic"]["confidence"], 0.8);

    // A file already recorded never reaches the model again.
    import(folder, &model.engine);
    // No second reply is queued. The check for known files has to come before the classification,
    // otherwise each sync would ask the model again about the whole folder.
    EXPECT_EQ(model.chat_count(), 1u);
}

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores and
// must be unique among the cases. `want` is filled by position: kind, topics, rationale,
// confidence.
struct ReplyCase {
    const char* name;
    const char* reply;
    Classification want;
};

// Needs no database: a reply and a title go in, a classification comes out.
class ModelReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ModelReply, BecomesTheClassification) {
    // "Plan" is the title used when the reply is no good. It has to be the same as the one in
    // kDefault, since the fallback takes its topic from the title.
    auto got = classification_from_reply(GetParam().reply, "Plan");
    const auto& want = GetParam().want;
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.topics, want.topics);
    EXPECT_EQ(got.rationale, want.rationale);
    EXPECT_DOUBLE_EQ(got.confidence, want.confidence);
}

// Expected for replies that hold no usable object, as in the last three cases. It is defined above
// them because they copy it.
const Classification kDefault = default_import_classification("Plan");
// The rationale of a reply that was understood but gave none. It differs from the fallback's, so a
// case shows which of the two paths was taken.
constexpr const char* kFromModel = "Classified from local import content.";

// Each field is judged alone, so one bad value does not lose the others. A confidence that is
// missing or is text gives 0.7, while the whole number 1 counts as 1.0; an unknown kind or a
// number becomes "text"; topics that are no list become none. Of "a","b",3,"c","d","e","f" the 3
// is dropped without using a place, so five remain and "f" goes. Braces in the wrong order, or
// around something that is not JSON, give the fallback.
INSTANTIATE_TEST_SUITE_P(
    Replies, ModelReply,
    ::testing::Values(
        ReplyCase{"prose_around_padded_and_empty_topics",
                  R"(Here you go: {"kind":"topic","topics":["  Roadmap ","", "Hiring"],"confidence":0.9} Thanks!)",
                  {"topic", {"Roadmap", "Hiring"}, kFromModel, 0.9}},
        ReplyCase{"confidence_as_text", R"({"kind":"insight","topics":[],"confidence":"0.9","rationale":"r"})",
                  {"insight", {}, "r", 0.7}},
        ReplyCase{"unknown_kind", R"({"kind":"poem","topics":"x"})", {"text", {}, kFromModel, 0.7}},
        ReplyCase{"kind_not_text", R"({"kind":7,"confidence":1})", {"text", {}, kFromModel, 1.0}},
        ReplyCase{"six_topics_keep_five", R"({"topics":["a","b",3,"c","d","e","f"]})",
                  {"text", {"a", "b", "c", "d", "e"}, kFromModel, 0.7}},
        ReplyCase{"close_before_open", R"(} nothing here {)", kDefault},
        ReplyCase{"no_braces", "I cannot classify this.", kDefault},
        ReplyCase{"cut_not_json", R"({"kind": "topic", } and {oops})", kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

// `name` follows the same rule as in ReplyCase.
struct MarkupCase {
    const char* name;
    const char* in;
    const char* want;
};

class StripMarkup : public ::testing::TestWithParam<MarkupCase> {};

// The cases also fix the order of the work: tags go first and entities after them, so a "<" made
// from an entity is kept as text.
TEST_P(StripMarkup, DropsTagsAndFourEntities) { EXPECT_EQ(strip_markup(GetParam().in), GetParam().want); }

// A ">" leaves one blank whether or not it closes a tag: "1 > 0" has a blank on each side of it
// and ends up with three. "&amp;lt;" first becomes "&lt;" and then "<", because the ampersand is
// decoded before the others. After a "<" that never closes, the rest of the text is dropped.
INSTANTIATE_TEST_SUITE_P(Texts, StripMarkup,
                         ::testing::Values(MarkupCase{"tags_leave_one_blank_each", "a<b>x</b>y", "a x y"},
                                           MarkupCase{"entities_one_after_another", "&amp;lt;", "<"},
                                           MarkupCase{"lone_close", "1 > 0", "1   0"},
                                           MarkupCase{"nbsp_and_gt", "a&nbsp;b&gt;c", "a b>c"},
                                           MarkupCase{"open_tag_to_the_end", "keep<dropped", "keep"},
                                           MarkupCase{"unknown_entity_kept", "&quot;x&quot;", "&quot;x&quot;"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotesImport, ReadsEachKindOfFileItsWay) {
    const std::string minutes = prose("Budget approved");
    write("Minutes.docx", qv::test::docx_document(qv::test::docx_paragraph(minutes)));
    // The sentence stands inside the parentheses of a PDF string, so it must hold no backslash and
    // no unpaired parenthesis.
    write("Report.pdf", qv::test::pdf_with_content(fmt::format("BT /F1 4 Tf 72 720 Td ({}) Tj ET", prose("Quarter"))));
    // The style rule and the script call must leave nothing in the note. The heading and the
    // paragraph come out with an empty line between them.
    write("Page.html", "<html><head><style>body { margin: 0 }</style><script>track()</script></head><body><h1>Setup</h1>"
                       "<p>" + prose("Install") + "</p></body></html>");
    // The name is UTF-8 and the content is not: the byte E7 followed by "o" is no valid UTF-8, so
    // the text must be read in a legacy encoding. E7 is then stored as the two bytes C3 A7, and E9
    // as C3 A9.
    write("Fran\xC3\xA7ois.txt", "Fran\xE7ois: " + prose("Caf\xE9"));   // Latin-1
    write("Export.enex", "<en-export><note><title>Trip</title><content>" + prose("Pack &amp; go") +
                             "</content></note></en-export>");
    // In a folder, a file of a kind the import does not read is passed over: neither this one nor
    // README below is counted as imported or as failed.
    write("Skipped.png", "not a note");
    write("README", "no extension");

    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 5);
    EXPECT_EQ(result.failure_count, 0) << last_run("error_json");
    EXPECT_EQ(proposal("Import Minutes")["content"], minutes);
    // The PDF converter may put blanks or page breaks around the text, so only the trimmed text is
    // compared.
    EXPECT_EQ(trim(proposal("Import Report")["content"].get<std::string>()), prose("Quarter"));
    EXPECT_EQ(proposal("Import Page")["content"], "Setup\n\n" + prose("Install"));
    EXPECT_EQ(proposal("Import Fran\xC3\xA7ois")["content"], "Fran\xC3\xA7ois: " + prose("Caf\xC3\xA9"));
    // Two blanks after "Trip", one each for the closing title tag and the opening content tag. The
    // blanks of the outer tags are trimmed away.
    EXPECT_EQ(proposal("Import Export")["content"], "Trip  " + prose("Pack & go"));
}

// Every kind a prep document is read from is read as a note too: OpenDocument and Word text,
// XHTML, slides and sheets; a kind that gives no text here (Pages, Keynote) fails with why, and a
// file given alone is imported or told why not, never passed over without a word.
TEST_F(NotesImport, AFolderOfOfficeDocumentsIsReadWhole) {
    const std::string plan = prose("Plan");
    write("Plan.odt", qv::test::odt_document("<text:p>" + plan + "</text:p>"));
    write("Minutes.docx", qv::test::docx_document(qv::test::docx_paragraph(prose("Minutes"))));
    write("Page.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>" + prose("Page") + "</p></body></html>");
    // One slide part is all the archive holds, and that is enough for its text to be read. The
    // workbook below likewise has only its shared strings.
    write("Deck.pptx", qv::test::zip_archive({{"ppt/slides/slide1.xml", "<p:sld><a:t>" + prose("Deck") + "</a:t></p:sld>"}}));
    write("Budget.xlsx", qv::test::zip_archive({{"xl/sharedStrings.xml", "<sst><si><t>" + prose("Budget") + "</t></si></sst>"}}));
    // A kind the import accepts but gets no text from, so unlike the picture below it must show up
    // among the failures.
    const auto pages = write("Brief.pages", qv::test::zip_archive({{"Index/Document.iwa", "\x01\x02\x03"}}));
    write("Photo.png", "\x89PNG not a note");

    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 5);
    EXPECT_EQ(proposal("Import Plan")["content"], plan);
    EXPECT_EQ(proposal("Import Minutes")["content"], prose("Minutes"));
    EXPECT_EQ(proposal("Import Page")["content"], prose("Page"));
    EXPECT_EQ(proposal("Import Deck")["content"], prose("Deck"));
    EXPECT_EQ(proposal("Import Budget")["content"], prose("Budget"));
    EXPECT_EQ(json::parse(last_run("error_json")),
              json::array({pages.string() + ": Could not extract readable text from Brief.pages. Try exporting it as "
                                            "PDF, DOCX, or TXT and attach it again."}));

    // Both tables are emptied so that Plan.odt counts as new again; while it is recorded, the
    // import would answer 0.
    exec("DELETE FROM local_source_items; DELETE FROM note_proposals");
    auto alone = import(folder / "Plan.odt");
    EXPECT_EQ(alone.message, "Imported 1 local note file and created 1 proposal.");
    // The picture that was passed over in the folder is now the path itself, so it must be
    // answered with a reason. The message quotes that reason as well as counting the file.
    auto photo = import(folder / "Photo.png");
    EXPECT_EQ(photo.failure_count, 1);
    const std::string why = (folder / "Photo.png").string() + ": the notes import does not read .png files";
    EXPECT_EQ(json::parse(last_run("error_json")), json::array({why}));
    EXPECT_EQ(photo.message, "Imported 0 local note files and created 0 proposals. 1 file could not be read: " + why + ".");
}

// What once came through `strings` as text: the bytes of a broken archive, a PDF's own syntax.
TEST_F(NotesImport, WhatCannotBeReadFailsTheFileWithItsReason) {
    auto broken = write("Broken.docx", std::string("\xff\xfe\x01\x02Readable words inside\x00\xff\x80", 26));
    auto cut = write("Cut.pdf", qv::test::truncated_pdf());
    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 0);
    EXPECT_EQ(result.failure_count, 2);
    // Broken.docx comes before Cut.pdf because failures are listed in the order the files were
    // collected, which is path order.
    EXPECT_EQ(json::parse(last_run("error_json")),
              json::array({broken.string() + ": not a zip archive",
                           cut.string() + ": Could not read Cut.pdf: the file is damaged or cut short. Use a whole "
                                          "copy of it."}))
        << "in collection order";
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 0);
}

// ReportLab's PDFs, and a PDF and an ODT saved under .docx, in a notes folder: the comment line
// after ReportLab's header ("ReportLab Generated PDF document ...") is never a note; the files
// without page text fail with their cause, and a file under another kind's name is read as what
// it is.
TEST_F(NotesImport, PdfsAreTheirPagesAndMisnamedFilesAreReadAsWhatTheyAre) {
    QV_NEEDS_SERVICE(test::program_missing("pdftotext", "poppler-utils"));
    QV_NEEDS_SERVICE(test::program_missing("pdfinfo", "poppler-utils"));
    QV_NEEDS_SERVICE(test::make_reportlab_pdfs(folder));
    // Has to follow the call that makes the PDFs, as text.pdf is one of them. The copy keeps the
    // PDF's bytes under a Word name.
    fs::copy_file(folder / "text.pdf", folder / "minutes.docx");
    write("agenda.docx", qv::test::odt_document("<text:p>" + prose("Agenda") + "</text:p>"));

    auto result = import(folder);
    // The three are text.pdf, the PDF named minutes.docx and the OpenDocument text named
    // agenda.docx. The other PDFs are the failures listed below.
    EXPECT_EQ(result.imported_count, 3) << last_run("error_json");
    EXPECT_EQ(trim(proposal("Import text")["content"].get<std::string>()), test::kReportLabText);
    EXPECT_EQ(trim(proposal("Import minutes")["content"].get<std::string>()), test::kReportLabText);
    EXPECT_EQ(proposal("Import agenda")["content"], prose("Agenda"));
    EXPECT_EQ(json::parse(last_run("error_json")),
              json::array({(folder / "cut.pdf").string() +
                               ": Could not read cut.pdf: the file is damaged or cut short. Use a whole copy of it.",
                           (folder / "image.pdf").string() +
                               ": Could not read image.pdf: its pages are images with no text layer, as a scan's are. "
                               "Run text recognition (OCR) on it first.",
                           (folder / "locked.pdf").string() +
                               ": Could not read locked.pdf: it is password-protected. Save a copy without the "
                               "password and use that."}));
    // Looks at the whole stored payload, not just the content. It holds only while kReportLabText
    // itself does not contain the word.
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals WHERE block_payload_json LIKE '%ReportLab%'"), 0);
}

// A notes app keeps its trash and its settings beside the notes (Obsidian's .trash and
// .obsidian): a deleted note must not come back as a proposal. Links stay inside the chosen
// folder: one to a file or folder elsewhere (the system's documentation) is not a note of it.
TEST_F(NotesImport, TheImportKeepsToTheChosenFolder) {
    write("Plan.md", prose("Plan"));
    write("Projects/Launch.md", prose("Launch"));
    write(".trash/Deleted.md", prose("Deleted"));
    write(".obsidian/snippets/note.md", prose("Settings"));
    write("Projects/.draft.md", prose("Draft"));
    // In this test the name hides the fixture's TempDir `outside`. The path lies under `dir`, not
    // under `folder`, so links to it lead out of the chosen folder.
    const fs::path outside = dir / "elsewhere";
    fs::create_directories(outside / "docs");
    std::ofstream(outside / "manual.md") << prose("Manual");
    std::ofstream(outside / "docs" / "guide.md") << prose("Guide");
    fs::create_symlink(outside / "manual.md", folder / "Manual.md");
    fs::create_directory_symlink(outside / "docs", folder / "Docs");
    fs::create_directory_symlink(folder / "Projects", folder / "Current");   // inside: followed, by its own name

    std::vector<fs::path> paths;
    ASSERT_TRUE(collect_import_paths_inner(folder, paths));
    // Launch.md is reached twice, through Current and through Projects, and is listed once by its
    // real path. It stands before Plan.md because the link Current is met first in path order, and
    // a file keeps the place where it was first met.
    EXPECT_EQ(paths, (std::vector<fs::path>{folder / "Projects" / "Launch.md", folder / "Plan.md"}));

    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 2);
    // One title for each file that must stay out. Only the last extension is cut off, so .draft.md
    // would have been "Import .draft".
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals WHERE title IN ('Import Deleted', 'Import note', "
                     "'Import .draft', 'Import Manual', 'Import guide')"),
              0);
    // A folder the user names is theirs to import, hidden or not.
    paths.clear();
    ASSERT_TRUE(collect_import_paths_inner(folder / ".trash", paths));
    // The rule about hidden names applies to what is found below the starting folder, not to the
    // starting folder itself.
    EXPECT_EQ(paths, (std::vector<fs::path>{folder / ".trash" / "Deleted.md"}));
}

// A link to a note inside the folder is that note, filed once under its own path, whichever
// the walk meets first; a link to nothing is named as broken, not as leading elsewhere.
TEST_F(NotesImport, ALinkInsideIsItsTargetOnceAndABrokenLinkIsNamed) {
    write("Plan.md", prose("Plan"));
    write("Projects/Launch.md", prose("Launch"));
    // Sorts before Plan.md, as "Launch link.md" sorts before Projects, so the walk meets both
    // links ahead of their targets and still has to file the notes under the targets' paths.
    fs::create_symlink(folder / "Plan.md", folder / "A plan link.md");
    fs::create_symlink(folder / "Projects" / "Launch.md", folder / "Launch link.md");
    fs::create_symlink(folder / "Projects" / "Gone.md", folder / "Gone.md");
    // Points at itself, so following it never arrives at a file. It must count as broken, without
    // stopping the walk or failing the run.
    fs::create_symlink(folder / "Loop.md", folder / "Loop.md");

    std::vector<fs::path> paths;
    LeftOutLinks left_out;
    ASSERT_TRUE(collect_import_paths_inner(folder, paths, &left_out));
    // Plan.md is first here because "A plan link.md" leads to it before "Launch link.md" leads to
    // Launch.md.
    EXPECT_EQ(paths, (std::vector<fs::path>{folder / "Plan.md", folder / "Projects" / "Launch.md"}));
    EXPECT_TRUE(left_out.outside.empty());
    EXPECT_EQ(left_out.broken, (std::vector<fs::path>{folder / "Gone.md", folder / "Loop.md"}));

    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 2);
    // One row for each note filed: a link must not add a second one for the same text.
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_embeddings WHERE source_type = 'local_file'"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals WHERE title IN ('Import Plan', 'Import Launch')"), 2);
    const json errors = json::parse(last_run("error_json"));
    // The two notes were imported all the same; the links are only reported. The message gives the
    // target written in the link, which for Loop.md is its own path.
    EXPECT_EQ(errors, json::array({(folder / "Gone.md").string() + ": it is a broken link to " +
                                       (folder / "Projects" / "Gone.md").string() + " and was left out",
                                   (folder / "Loop.md").string() + ": it is a broken link to " +
                                       (folder / "Loop.md").string() + " and was left out"}));
    // Read again, nothing is filed twice.
    EXPECT_EQ(import(folder).imported_count, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 2);
}

TEST_F(NotesImport, RtfGoesThroughTheConverter) {
    QV_NEEDS_SERVICE(test::program_missing("catdoc", "catdoc"));
    // In RTF the blank after \ansi ends the control word and is not text. The name in angle
    // brackets must survive, so the converter's output may not be stripped of tags as if it were
    // HTML.
    write("Memo.rtf", "{\\rtf1\\ansi " + prose("Call <Dana> back") + "\\par}");
    auto result = import(folder);
    EXPECT_EQ(result.failure_count, 0) << last_run("error_json");
    EXPECT_EQ(proposal("Import Memo")["content"], prose("Call <Dana> back"));
}

// A README's Markdown keeps its text: only real HTML tags go.
TEST_F(NotesImport, MarkdownKeepsItsAngleBrackets) {
    // Real tags are mixed with brackets that only look like them: a comparison, an address, an
    // include line, a prompt and a generic type, both in code and in plain text.
    const std::string readme =
        "# espeak wrapper\n"
        "Works on Ubuntu <= 16.04 and later; see <https://example.com/espeak> for builds.\n"
        "<p align=\"center\"><img src=\"logo.png\" alt=\"Logo\"></p>\n"
        "```c\n#include <espeak-ng/speak_lib.h>\nint x = a<b && c>d;\n```\n"
        ">>> import espeak\n"
        "> Quoted <br> line\n"
        "Use `List<String>` or a List<String> with <!-- hidden --> care.\n"
        "<style>\n.badge { color: red }\n</style>\n"
        "Thanks <!-- a\nlong note --> all.\n";
    write("README.md", readme);
    import(folder);
    // What is removed keeps its line breaks: the style block spans three, so three remain, and the
    // comment over two lines leaves one after "Thanks ". A <br> turns into a line break. The
    // inline comment leaves the blanks on both of its sides, hence two before "care". The final
    // line break is trimmed.
    EXPECT_EQ(proposal("Import README")["content"],
              "# espeak wrapper\n"
              "Works on Ubuntu <= 16.04 and later; see <https://example.com/espeak> for builds.\n"
              "\n"
              "```c\n#include <espeak-ng/speak_lib.h>\nint x = a<b && c>d;\n```\n"
              ">>> import espeak\n"
              "> Quoted \n line\n"
              "Use `List<String>` or a List<String> with  care.\n"
              "\n\n\n"
              "Thanks \n all.");
}

// One file held back reads as one.
TEST_F(NotesImport, OneHeldBackFileIsCountedAsOne) {
    write("Shown.md", prose("Roadmap"));
    // Two words, far below the gate's twenty: the file is imported and recorded, but its proposal
    // is not shown for review.
    write("Short.md", "Call Dana.");
    EXPECT_EQ(import(folder).message,
              "Imported 2 local note files and created 1 proposal. 1 more is held back from review: 1 too short to "
              "stand alone.");
}

// The review list shows what its quality gate rates ready; the reply, the run and the source say
// so instead of counting proposals nobody will see.
TEST_F(NotesImport, TheCountsAreWhatTheReviewListShows) {
    write("Shown.md", prose("Roadmap"));
    write("Todo.md", prose("TODO list for the offsite"));
    write("Short.md", "Call Dana.");
    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 3);
    EXPECT_EQ(result.proposal_count, 1);
    EXPECT_EQ(result.message,
              "Imported 3 local note files and created 1 proposal. 2 more are held back from review: 1 too short to "
              "stand alone, 1 reading like unfilled templates (TODO, placeholder, [Source ...]).");
    EXPECT_EQ(last_run("proposal_count"), "1");
    EXPECT_EQ(notes_source("proposal_count"), "1");
    // Reads the list the way the review does, to compare it with the counts above. The limit of
    // 100 is far above the three proposals, so it hides none.
    auto pending = notes::store::load_proposals(db, std::string("pending"), 100);
    ASSERT_TRUE(pending) << pending.error().message();
    // front() on an empty list is undefined, so the test must stop here if nothing is listed.
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().title, "Import Shown");
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 3) << "held back, not thrown away";
}

TEST_F(NotesImport, AFileWithoutTextIsListedAsAFailure) {
    // Trimmed, this is "ab": not empty, but still too little to count as readable text.
    auto tiny = write("Tiny.txt", " ab \n");
    write("Fine.md", prose("Fine"));
    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 1);
    EXPECT_EQ(result.failure_count, 1);
    EXPECT_EQ(last_run("error_json"), json::array({tiny.string() + ": no readable text"}).dump());
    EXPECT_EQ(last_run("failure_count"), "1");
    // One unreadable file does not fail the run; "failed" is kept for a run that could not be
    // carried through.
    EXPECT_EQ(last_run("status"), "completed");
}

// A mistyped path, or a connected folder moved away, is named rather than answered "Imported 0".
TEST_F(NotesImport, AMissingPathIsNamed) {
    // Called directly, because the fixture's import would report the expected failure as an error
    // of the test.
    auto result = import_notes_path_inner(db, nullptr, dir / "nowhere", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Notes path not found: " + (dir / "nowhere").string());
    // The run is recorded even though there was nothing to walk, and the same message is kept on
    // the source.
    EXPECT_EQ(last_run("status"), "failed");
    EXPECT_EQ(text("SELECT status || ' ' || last_error FROM local_sources WHERE id = 'local_notes'"),
              "error Notes path not found: " + (dir / "nowhere").string());
}

// Written against path order, so that neither a listing by creation (tmpfs) nor a hashed one
// (ext4) gives it by chance: which 200 files are taken must not depend on the disk.
TEST_F(NotesImport, EachFolderIsWalkedInPathOrder) {
    write("c.md", "late");
    for (int i = 249; i >= 0; --i) write(fmt::format("b/note-{:03}.md", i), "note");
    // The subfolder a/y sorts before the file a/z.txt, so files and folders must be ordered
    // together; a walk that took a folder's files first would give the other order.
    write("a/z.txt", "note");
    write("a/y/x.txt", "note");
    std::vector<fs::path> want{folder / "a" / "y" / "x.txt", folder / "a" / "z.txt"};
    // Fills the list up to the limit: with 200 that is the two files under "a" and then note-000
    // to note-197. c.md was written first but sorts last, so it is never reached.
    for (int i = 0; want.size() < kMaxImportFiles; ++i) want.push_back(folder / "b" / fmt::format("note-{:03}.md", i));

    std::vector<fs::path> paths;
    ASSERT_TRUE(collect_import_paths_inner(folder, paths));
    EXPECT_EQ(paths, want);
}

TEST_F(NotesImport, LinkCyclesEndAndDepthIsBounded) {
    // Two links back up the tree and no importable file: the walk must still end.
    fs::create_directories(folder / "a" / "b");
    // Leads back to the folder the walk started from, while the link below leads to the parent of
    // the folder it is in. Following them by name alone would give ever longer paths.
    fs::create_directory_symlink(folder, folder / "a" / "b" / "up");
    fs::create_directory_symlink(folder / "a", folder / "a" / "again");
    std::vector<fs::path> paths;
    ASSERT_TRUE(collect_import_paths_inner(folder, paths));
    EXPECT_TRUE(paths.empty());

    // One note per level, 40 levels down: the given folder and 32 below it are read.
    fs::path level = dir / "deep";
    // Makes 41 files, n0 to n40, the first of them in the given folder itself. With a depth of 32,
    // n0 to n32 are collected, which is the 33 checked below. `paths` is still empty from the
    // first half.
    for (int i = 0; i <= 40; ++i) {
        fs::create_directories(level);
        std::ofstream(level / fmt::format("n{}.txt", i)) << "note";
        level /= "d";
    }
    ASSERT_TRUE(collect_import_paths_inner(dir / "deep", paths));
    EXPECT_EQ(paths.size(), kMaxImportDepth + 1);
}

TEST_F(NotesImport, AnInboxFailureClosesTheRunAndMarksTheSource) {
    write("Plan.md", "Ship it on Friday.");
    // Without this table the inbox page can be neither found nor made. The tables for runs and
    // sources are untouched, so the failure can still be written to them.
    exec("DROP TABLE note_pages");
    auto result = import_notes_path_inner(db, nullptr, folder, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(last_run("status"), "failed");
    // A failure of the whole run has the same form as failed files do: a list of messages, here
    // with the returned one as its only entry.
    EXPECT_EQ(last_run("error_json"), json::array({result.error().message()}).dump());
    EXPECT_EQ(notes_source("status"), "error");
    EXPECT_EQ(notes_source("last_error"), result.error().message());
}

TEST_F(NotesImport, TheConnectedFolderIsImportedAgainByTheSync) {
    // Nothing is connected yet, so the sync has no path to read and must answer with what to do.
    auto synced = sync_connected_notes_data(db, nullptr);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(), "Choose a notes folder before enabling automatic notes sync.");

    write("One.md", "The first note.");
    // Connecting does two things: it stores the folder on the source, which the sync reads later,
    // and it runs the first import at once.
    auto connected = connect_notes_folder_data(db, nullptr, folder);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->imported_count, 1);
    auto metadata = *source_metadata(db, kLocalNotes);
    EXPECT_EQ(metadata["path"], folder.string());
    EXPECT_EQ(notes_source("enabled"), "1");

    write("Two.md", "The second note.");
    // No path is passed here; it comes from what connecting stored. One.md is known by now, so
    // only Two.md counts.
    auto again = sync_connected_notes_data(db, nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->imported_count, 1);
    // Counts the stored rows, including held-back ones, since three-word notes like these are too
    // short for the review list.
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 2);
}

}  // namespace notes_import_test
}  // namespace qv::integrations
