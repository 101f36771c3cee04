// The notes import on a real listener.db over fixture folders: what is collected (the limit,
// link cycles, depth), how a file's text is read (markup, Word archives, `strings`), how it is
// classified with and without the model double, what one run records, and what a failed run
// leaves behind.
#include "integrations/notes_import.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "llm/scripted_engine.h"
#include "store_fixture.h"

namespace qv::integrations {
namespace notes_import_test {

namespace fs = std::filesystem;
using nlohmann::json;
using notes::store::Classification;

struct NotesImport : test_support::IntegrationsStore {
    fs::path folder = dir / "notes";

    void SetUp() override {
        IntegrationsStore::SetUp();
        fs::create_directories(folder);
    }
    fs::path write(const fs::path& rel, std::string_view bytes) {
        const fs::path path = folder / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    LocalImportResult import(const fs::path& path, const llm::SharedLlmEngine* model = nullptr) {
        auto result = import_notes_path_inner(db, model, path, false);
        EXPECT_TRUE(result) << result.error().message();
        return result.value_or(LocalImportResult{});
    }
    // The payload of the one proposal whose title is `title`.
    json proposal(std::string_view title) {
        return json::parse(text(fmt::format("SELECT block_payload_json FROM note_proposals WHERE title = '{}'", title)));
    }
    std::string last_run(std::string_view column) {
        return text(fmt::format("SELECT COALESCE({}, '<null>') FROM local_import_runs ORDER BY rowid DESC LIMIT 1", column));
    }
    std::string notes_source(std::string_view column) {
        return text(fmt::format("SELECT COALESCE({}, '<null>') FROM local_sources WHERE id = 'local_notes'", column));
    }
};

TEST_F(NotesImport, FilesTwoHundredOfTwoHundredFiftyAndNothingTheSecondTime) {
    for (int i = 0; i < 250; ++i) write(fmt::format("note-{:03}.md", i), fmt::format("# Note {}\nBody of note {}", i, i));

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

    auto second = import(folder);
    EXPECT_EQ(second.imported_count, 0);
    EXPECT_EQ(second.proposal_count, 0);
    EXPECT_EQ(second.failure_count, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 200);
    EXPECT_EQ(number("SELECT imported_count FROM local_sources WHERE id = 'local_notes'"), 200);
}

TEST_F(NotesImport, WithoutAModelAFileGetsThePlainClassification) {
    auto path = write("Plan.md", "  Ship the <b>beta</b> on Friday &amp; tell sales.\n");
    auto result = import(path);
    EXPECT_EQ(result.imported_count, 1);
    EXPECT_EQ(result.proposal_count, 1);

    auto payload = proposal("Import Plan");
    EXPECT_EQ(payload["kind"], "text");
    EXPECT_EQ(payload["content"], "Ship the  beta  on Friday & tell sales.");
    EXPECT_EQ(payload["semantic"]["topics"], json::array({"Plan"}));
    EXPECT_EQ(payload["semantic"]["confidence"], 0.55);
    EXPECT_EQ(payload["semantic"]["classification_rationale"],
              "Queued from local import; semantic classification can improve when AI is ready.");
    const std::string hash = stable_hash("Ship the  beta  on Friday & tell sales.");
    auto refs = json::parse(text("SELECT source_refs_json FROM note_proposals"));
    EXPECT_EQ(refs[0]["source_type"], "local_file");
    EXPECT_EQ(refs[0]["source_id"], path.string() + ":" + hash);
    EXPECT_EQ(refs[0]["meeting_title"], "Plan");
    EXPECT_EQ(text("SELECT item_type || ' ' || mapped_kind || ' ' || content_hash FROM local_source_items"),
              "note_file note_proposal " + hash);
    EXPECT_EQ(text("SELECT title FROM note_pages WHERE id = (SELECT target_page_id FROM note_proposals)"),
              "Notes Inbox");
}

TEST_F(NotesImport, AsksTheReadyModelOnceAndFilesItsClassification) {
    test::ScriptedEngine model;
    model.settle_readiness();
    model.srv.push({.body = test::chat_reply(
                        R"(Sure: {"kind":"decision","topics":["Launch"],"confidence":0.8,"rationale":"A dated choice."})")});
    write("Launch.txt", "We decided to launch on Friday.");

    auto result = import(folder, &model.engine);
    EXPECT_EQ(result.proposal_count, 1);
    ASSERT_EQ(model.chat_count(), 1u);
    auto chat = model.last_chat();
    EXPECT_EQ(chat["messages"][0]["content"], "You are a careful notes librarian. Classify by meaning, not keywords.");
    EXPECT_EQ(chat["messages"][1]["content"],
              "Classify this locally imported item for a long-lived personal Notes diary.\n"
              "Return JSON only with fields: kind, topics, confidence, rationale.\n"
              "kind must be one of: action, decision, topic, insight, meeting_summary, table, file, analysis, text.\n"
              "Topics should be durable labels a user may browse tomorrow.\n\nSource: Launch\nItem:\n"
              "We decided to launch on Friday.");
    EXPECT_EQ(chat["max_tokens"], 600);
    EXPECT_EQ(chat["temperature"], 0.0);
    auto payload = proposal("Import Launch");
    EXPECT_EQ(payload["kind"], "decision");
    EXPECT_EQ(payload["semantic"]["topics"], json::array({"Launch"}));
    EXPECT_EQ(payload["semantic"]["confidence"], 0.8);

    // A file already recorded never reaches the model again.
    import(folder, &model.engine);
    EXPECT_EQ(model.chat_count(), 1u);
}

struct ReplyCase {
    const char* name;
    const char* reply;
    Classification want;
};

class ModelReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ModelReply, BecomesTheClassification) {
    auto got = classification_from_reply(GetParam().reply, "Plan");
    const auto& want = GetParam().want;
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.topics, want.topics);
    EXPECT_EQ(got.rationale, want.rationale);
    EXPECT_DOUBLE_EQ(got.confidence, want.confidence);
}

const Classification kDefault = default_import_classification("Plan");
constexpr const char* kFromModel = "Classified from local import content.";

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

struct MarkupCase {
    const char* name;
    const char* in;
    const char* want;
};

class StripMarkup : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(StripMarkup, DropsTagsAndFourEntities) { EXPECT_EQ(strip_markup(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Texts, StripMarkup,
                         ::testing::Values(MarkupCase{"tags_leave_one_blank_each", "a<b>x</b>y", "a x y"},
                                           MarkupCase{"entities_one_after_another", "&amp;lt;", "<"},
                                           MarkupCase{"lone_close", "1 > 0", "1   0"},
                                           MarkupCase{"nbsp_and_gt", "a&nbsp;b&gt;c", "a b>c"},
                                           MarkupCase{"open_tag_to_the_end", "keep<dropped", "keep"},
                                           MarkupCase{"unknown_entity_kept", "&quot;x&quot;", "&quot;x&quot;"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Word archive made with libzip, its one paragraph in word/document.xml.
void write_docx(const fs::path& path, std::string_view paragraph) {
    const std::string xml = fmt::format(
        R"(<?xml version="1.0"?><w:document><w:body><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:body></w:document>)",
        paragraph);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_source_t* src = zip_source_buffer(z, xml.data(), xml.size(), 0);
    ASSERT_GE(zip_file_add(z, "word/document.xml", src, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(z), 0);
}

TEST_F(NotesImport, ReadsEachKindOfFileItsWay) {
    write_docx(folder / "Minutes.docx", "Budget approved for the spring campaign");
    // Not an archive and not UTF-8: what `strings` finds is the text.
    write("Broken.docx", std::string("\xff\xfe\x01\x02Readable words inside\x00\xff\x80", 26));
    write("Old.pdf", std::string("%PDF-1.4\n\xe2\x82\nstream Quarterly numbers\x00\xff", 39));
    // UTF-8 RTF is read as text: only its tags go.
    write("Memo.rtf", R"({\rtf1 Call <b>Dana</b> back})");
    write("Export.enex", "<en-export><note><title>Trip</title><content>Pack &amp; go</content></note></en-export>");
    write("Skipped.png", "not a note");
    write("README", "no extension");

    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 5);
    EXPECT_EQ(result.failure_count, 0);
    EXPECT_EQ(proposal("Import Minutes")["content"], "Budget approved for the spring campaign");
    EXPECT_EQ(proposal("Import Broken")["content"], "Readable words inside");
    EXPECT_NE(proposal("Import Old")["content"].get<std::string>().find("stream Quarterly numbers"), std::string::npos);
    EXPECT_EQ(proposal("Import Memo")["content"], R"({\rtf1 Call  Dana  back})");
    EXPECT_EQ(proposal("Import Export")["content"], "Trip  Pack & go");
}

TEST_F(NotesImport, AFileWithoutTextIsListedAsAFailure) {
    auto tiny = write("Tiny.txt", " ab \n");
    write("Fine.md", "A full sentence.");
    auto result = import(folder);
    EXPECT_EQ(result.imported_count, 1);
    EXPECT_EQ(result.failure_count, 1);
    EXPECT_EQ(last_run("error_json"), json::array({tiny.string() + ": no readable text"}).dump());
    EXPECT_EQ(last_run("failure_count"), "1");
    EXPECT_EQ(last_run("status"), "completed");
}

TEST_F(NotesImport, AMissingPathImportsNothing) {
    auto result = import(dir / "nowhere");
    EXPECT_FALSE(result.run_id.empty());
    EXPECT_EQ(result.message, "Imported 0 local note files and created 0 proposals.");
    EXPECT_EQ(last_run("status"), "completed");
}

TEST_F(NotesImport, LinkCyclesEndAndDepthIsBounded) {
    // Two links back up the tree and no importable file: the walk must still end.
    fs::create_directories(folder / "a" / "b");
    fs::create_directory_symlink(folder, folder / "a" / "b" / "up");
    fs::create_directory_symlink(folder / "a", folder / "a" / "again");
    std::vector<fs::path> paths;
    ASSERT_TRUE(collect_import_paths_inner(folder, paths));
    EXPECT_TRUE(paths.empty());

    // One note per level, 40 levels down: the given folder and 32 below it are read.
    fs::path level = dir / "deep";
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
    exec("DROP TABLE note_pages");
    auto result = import_notes_path_inner(db, nullptr, folder, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(last_run("status"), "failed");
    EXPECT_EQ(last_run("error_json"), json::array({result.error().message()}).dump());
    EXPECT_EQ(notes_source("status"), "error");
    EXPECT_EQ(notes_source("last_error"), result.error().message());
}

TEST_F(NotesImport, TheConnectedFolderIsImportedAgainByTheSync) {
    auto synced = sync_connected_notes_data(db, nullptr);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(), "Choose a notes folder before enabling automatic notes sync.");

    write("One.md", "The first note.");
    auto connected = connect_notes_folder_data(db, nullptr, folder);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->imported_count, 1);
    auto metadata = *source_metadata(db, kLocalNotes);
    EXPECT_EQ(metadata["path"], folder.string());
    EXPECT_EQ(notes_source("enabled"), "1");

    write("Two.md", "The second note.");
    auto again = sync_connected_notes_data(db, nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->imported_count, 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_proposals"), 2);
}

}  // namespace notes_import_test
}  // namespace qv::integrations
