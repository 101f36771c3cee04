// Prep-document import on a real listener.db: the staging bodies with real files, the indexing
// and picked-file tasks against the scripted model-server double (or no model), and the events
// the page receives.
#include "meeting/prep_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/db_test_support.h"
#include "db/preps.h"
#include "llm/scripted_engine.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace qv::meeting {
namespace {

namespace docs = memory::prep_documents;
namespace fs = std::filesystem;
using nlohmann::json;
using qv::test::chat_reply;

// Long enough for one chunk the pipeline sends.
const std::string kText = "Acme Corp renewal notes. " + std::string(200, 'x') + " The budget was approved.";

// Drives the import functions with a real database, real files and recorded events. Background
// work does not start by itself: import() hands over a spawn function that only queues into tasks,
// and run_tasks() runs the queue. This lets a test look at the state after staging and again after
// indexing. ScriptedEngine supplies the model replies, and unloaded stands in when a test wants no
// model.
struct PrepImportTest : ::testing::Test, qv::test::ScriptedEngine {
    qv::test::TempDir dir{"prep-import"};
    db::Database db = qv::test::open_db(dir.path());
    qv::test::RecordedEvents events;
    qv::test::LogCapture log{true};
    llm::SharedLlmEngine unloaded;
    const std::string prep = new_uuid_v4();
    std::vector<std::function<void()>> tasks;   // spawned, run when the test says

    void SetUp() override {
        ASSERT_TRUE(db::create_meeting_prep(db, prep, "Acme renewal", std::nullopt, std::nullopt, std::nullopt));
    }
    // Without an argument the import gets the slot of an engine that has loaded nothing; with true
    // it gets the scripted engine's slot, and the test must push replies before the tasks run.
    PrepImport import(bool model = false) {
        return {.db = db,
                .app_data_dir = dir.path(),
                .slot = model ? engine.slot() : unloaded.slot(),
                .events = &events,
                .extraction = {.temp_dir = dir.path() / "tmp"},
                .spawn = [this](std::function<void()> t) { tasks.push_back(std::move(t)); }};
    }
    // The queue is moved out before the loop, so a task that spawns another appends to a fresh
    // vector and not to the one being walked. Such a task waits for the next run_tasks(). The
    // clear() gives the moved-from vector a known empty state.
    void run_tasks() {
        auto now = std::move(tasks);
        tasks.clear();
        for (auto& t : now) t();
    }
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned.
    fs::path file(const std::string& name, const std::string& text = kText) {
        auto p = dir.path() / name;
        std::ofstream(p) << text;
        return p;
    }
    std::vector<json> payloads(std::string_view name) {
        std::vector<json> out;
        for (const auto& p : events.payloads(name)) out.push_back(json::parse(p));
        return out;
    }
    // The first value() unwraps the database result and the second the optional document, so an
    // unknown id throws and fails the test.
    docs::PrepDocumentSummary doc(const std::string& id) { return docs::get_document(db, id).value().value(); }
    // Stages kText through the body and returns the document's id; its indexing task is queued.
    std::string staged_with(bool model) {
        auto staged = stage_prep_chat_files(import(model), prep, {file("notes.txt")});
        EXPECT_TRUE(staged);
        // Drops the events of the staging step, so a test that goes on to run the task counts just
        // what indexing sends.
        events.clear();
        return staged->at(0).id;
    }
};

TEST_F(PrepImportTest, UnreadableFileIsReportedAndTheOthersStaged) {
    // The missing file stands in the middle, so c.txt being staged shows that the loop goes on
    // after a read failure.
    auto staged = stage_prep_chat_files(import(), prep, {file("a.txt"), dir.path() / "missing.txt", file("c.txt")});
    ASSERT_TRUE(staged) << staged.error().describe();
    ASSERT_EQ(staged->size(), 2u);

    const auto progress = payloads("prep:file-progress");
    // Progress events come from the two staged files. The unreadable one has a done event with an
    // error and no progress event.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0]["filename"], "a.txt");
    EXPECT_EQ(progress[1]["filename"], "c.txt");
    EXPECT_EQ(progress[0]["status"], "ready");
    EXPECT_EQ(progress[0]["document_id"], staged->at(0).id);
    EXPECT_EQ(progress[0]["detail"], fmt::format("Ready for chat now ({} chars, ~{} tokens).",
                                                 staged->at(0).content_chars, staged->at(0).token_estimate));
    const auto done = payloads("prep:file-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["filename"], "missing.txt");
    EXPECT_TRUE(done[0]["error"].get<std::string>().starts_with("Failed to read file: "));

    // No model loaded: both stay usable for chat and wait, without a done event.
    ASSERT_EQ(tasks.size(), 2u);
    run_tasks();
    for (const auto& d : *staged) {
        EXPECT_EQ(doc(d.id).status, "ready");
        EXPECT_EQ(doc(d.id).summary, "Text is ready for chat; deep indexing will resume when local AI is ready.");
    }
    // The count is still the one event of missing.txt from the staging step.
    EXPECT_EQ(payloads("prep:file-done").size(), 1u);
}

TEST_F(PrepImportTest, NothingStagedFailsWithTheFirstReason) {
    auto none = stage_prep_chat_files(import(), prep, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No files were staged.");

    // Both files fail and each reason names its own cause, so the call's error is compared with
    // the first done event, the one for x.txt.
    auto unreadable = stage_prep_chat_files(import(), prep, {dir.path() / "x.txt", dir.path() / "y.txt"});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), json::parse(events.payloads("prep:file-done").at(0))["error"]);

    auto no_prep = stage_prep_chat_files(import(), new_uuid_v4(), {file("a.txt")});
    ASSERT_FALSE(no_prep);
    EXPECT_EQ(no_prep.error().message(), "Prep not found");
    // Covers all three calls above: a call that fails before staging a document leaves no indexing
    // task behind, even when the file itself was readable, as a.txt was.
    EXPECT_TRUE(tasks.empty());
}

TEST_F(PrepImportTest, StageFailureStopsTheCallAndKeepsEarlierDocuments) {
    // Skipping two matches lets the inserts for a.txt and b.txt through and fails the one for
    // c.txt. d.txt is then not tried, which leaves two documents and two queued tasks.
    db.inject_fault({.sql_contains = "INSERT INTO prep_documents (", .skip = 2});
    auto staged =
        stage_prep_chat_files(import(), prep, {file("a.txt"), file("b.txt"), file("c.txt"), file("d.txt")});
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().message().starts_with("Failed to stage c.txt: ")) << staged.error().message();
    EXPECT_EQ(docs::list_documents(db, prep).value().size(), 2u);
    EXPECT_EQ(tasks.size(), 2u);
}

TEST_F(PrepImportTest, ProcessDocumentRefusesBlankTextFirstAndAnswersWithTheSize) {
    // The prep id is unknown here as well, so getting the blank-text message shows that the text
    // is checked before the prep is looked up. The next call has good text and reaches the prep
    // error.
    auto blank = process_prep_document(import(), "no-such-prep", "notes.txt", " \n\t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "No readable text was provided for notes.txt.");
    auto missing = process_prep_document(import(), "no-such-prep", "notes.txt", kText);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Meeting prep not found");

    auto answer = process_prep_document(import(), prep, "notes.txt", kText);
    ASSERT_TRUE(answer) << answer.error().describe();
    // The sizes are read back from the stored row, so the answer has to report what was saved and
    // not a separate count.
    const auto d = docs::list_documents(db, prep).value().at(0);
    EXPECT_EQ(*answer, fmt::format("notes.txt is ready for chat now ({} chars, ~{} tokens). Deep indexing is "
                                   "continuing in the background.",
                                   d.content_chars, d.token_estimate));
    EXPECT_EQ(tasks.size(), 1u);
    // The caller gets the ready message as the return value, so no progress event repeats it,
    // unlike staging from files.
    EXPECT_TRUE(events.payloads("prep:file-progress").empty());
}

// One scripted run of the indexing task: the model replies it receives and the document state and
// done event it must end with. facts_count is empty for a run that fails, which switches off the
// checks on the success fields.
struct IndexCase {
    const char* name;
    std::vector<qv::test::FakeReply> replies;   // after the readiness check
    std::string status;
    std::string summary;
    bool error;
    std::optional<std::size_t> facts_count;
};

// GoogleTest finds this overload by name and prints the case name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

struct Indexing : PrepImportTest, ::testing::WithParamInterface<IndexCase> {};

TEST_P(Indexing, EndsWithTheStatusAndTheDoneEvent) {
    const auto& c = GetParam();
    // Staging comes first and only queues the task. The replies are then pushed in the order the
    // task asks for them, with the readiness reply in front, and must all be in place before
    // run_tasks().
    const auto id = staged_with(true);
    srv.push(qv::test::props_reply(8192));
    for (const auto& r : c.replies) srv.push(r);
    run_tasks();

    const auto d = doc(id);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.error.has_value(), c.error);
    const auto progress = payloads("prep:file-progress");
    // One event, because staged_with() cleared the "ready" event that staging had sent.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["status"], "indexing");
    EXPECT_EQ(progress[0]["detail"], "Deep indexing in the background...");
    const auto done = payloads("prep:file-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["document_id"], id);
    EXPECT_EQ(done[0]["prep_id"], prep);
    EXPECT_EQ(done[0].contains("error"), c.error);
    if (c.error) {
        // The page and the database must carry the same error text.
        EXPECT_EQ(done[0]["error"], *d.error);
    }
    if (c.facts_count) {
        EXPECT_EQ(done[0]["facts_count"], *c.facts_count);
        EXPECT_EQ(done[0]["response"], c.summary);
    }
}

// In pipeline_error the first chat request fails: the document keeps status "ready", so chat still
// works, and the error is stored beside it. In indexed the second reply holds two fact lines,
// which give 2 facts and, from the parts before the dots, the entities acme_corp and dana_reyes.
// In no_entities that reply is blank: the run still counts as indexed with 0 facts, the summary
// falls back to a general phrase, and no third chat reply is scripted.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Indexing,
    ::testing::Values(
        IndexCase{"pipeline_error",
                  {{.status = 500, .body = R"({"error":{"message":"boom"}})"}},
                  "ready",
                  "Text is ready for chat; deep indexing can be retried later.",
                  true,
                  std::nullopt},
        IndexCase{"indexed",
                  {{.body = chat_reply("notes")},
                   {.body = chat_reply("Acme Corp.budget = approved\nDana Reyes.role = CFO")},
                   {.body = chat_reply("")}},
                  "indexed",
                  "Indexed 2 facts across 1 chunks about acme_corp, dana_reyes.",
                  false,
                  2},
        IndexCase{"no_entities",
                  {{.body = chat_reply("notes")}, {.body = chat_reply("  ")}},
                  "indexed",
                  "Indexed 0 facts across 1 chunks about meeting-relevant facts.",
                  false,
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepImportTest, PickedFileResultReplacesTheEarlierOne) {
    const auto path = extraction_result_path(dir.path(), prep);
    ASSERT_TRUE(path);
    auto task = [&](std::string name) {
        return PrepIndexingTask{.app_data_dir = dir.path(), .prep_id = prep, .filename = std::move(name),
                                .text = kText, .slot = engine.slot(), .events = &events};
    };
    // Replies are used in the order they are pushed. The props reply stands third here, after the
    // notes and the facts, whereas the indexing cases above need it first.
    srv.push({.body = chat_reply("notes")});
    srv.push({.body = chat_reply("Acme Corp.budget = approved")});
    srv.push(qv::test::props_reply(8192));
    srv.push({.body = chat_reply("")});
    run_picked_file_extraction(task("first.pdf"));
    const auto first = json::parse(read_file(*path).value());
    EXPECT_EQ(first["facts_count"], 1);
    // Masking with perms::all leaves the ordinary permission bits, which must be read and write
    // for the owner and nothing for group or others.
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The second run extracts no facts, so two replies are enough. The same path must then hold
    // only this run's result.
    srv.push({.body = chat_reply("notes")});
    srv.push({.body = chat_reply("")});
    run_picked_file_extraction(task("second.pdf"));
    const auto second = json::parse(read_file(*path).value());
    EXPECT_EQ(second["filename"], "second.pdf");
    EXPECT_EQ(second["response"],
              "I've analyzed **second.pdf** and extracted **0 facts** about: various topics.\n\nAsk me anything "
              "about this document — I now have it in my knowledge base.");
    EXPECT_TRUE(second["completed_at"].is_string());

    const auto done = payloads("prep:file-done");
    // The result file keeps just the last run, but each run sends its own done event.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["entities"], json::array({"acme_corp"}));
    EXPECT_EQ(done[1]["facts_count"], 0);
    EXPECT_EQ(payloads("prep:file-progress").at(0)["status"], "extracting");
}

TEST_F(PrepImportTest, ResultPathOnlyForAPrepUuid) {
    // The id becomes part of a file name, so one that is not a UUID, such as a relative path or a
    // short name, gives no path at all.
    EXPECT_EQ(extraction_result_path("/data", "../../etc/x"), std::nullopt);
    EXPECT_EQ(extraction_result_path("/data", "p1"), std::nullopt);
    EXPECT_EQ(extraction_result_path("/data", "0b8f2a52-6c1e-4d6f-9a0e-2f4b1c3d5e6f"),
              fs::path("/data/extract-tmp/quorvane_prep_result_0b8f2a52-6c1e-4d6f-9a0e-2f4b1c3d5e6f.json"));
}

}  // namespace
}  // namespace qv::meeting
