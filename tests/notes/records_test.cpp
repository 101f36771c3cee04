#include "notes/records.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "notes/store.h"
#include "notes/store_rows.h"
#include "notes_fixture.h"

namespace qv::notes {
namespace {

using OJson = nlohmann::ordered_json;

struct RecordsTest : ::testing::Test, test::NotesDb {
    void SetUp() override {
        page("p1");
        exec("INSERT INTO note_blocks (id, page_id, kind, content, sort_order, created_at, updated_at) "
             "VALUES ('b1', 'p1', 'decision', 'Ship on Friday', 1, '2026-01-02 03:04:06', '2026-01-02 03:04:07')");
    }
    std::string block_json(std::string_view id) {
        auto blocks = store::load_blocks(db, std::string("p1"), std::nullopt, 500).value();
        for (const auto& b : blocks)
            if (b.id == id) return OJson(b).dump();
        return "missing";
    }
};

TEST_F(RecordsTest, PageJsonKeepsFieldOrderAndWritesAbsentFieldsAsNull) {
    exec("UPDATE note_pages SET tags = '[\"a\",\"b\"]' WHERE id = 'p1'");
    auto sql = fmt::format("SELECT {} FROM note_pages WHERE id = 'p1'", store::kPageColumns);
    auto page = db.query_one(sql, {}, store::row_page).value().value();
    EXPECT_EQ(OJson(page).dump(),
              R"({"id":"p1","notebook_id":"nb1","folder_id":null,"title":"Plan","summary":null,"tags":["a","b"],)"
              R"("pinned":false,"document_json":null,"document_version":1,"created_at":"2026-01-02 03:04:05",)"
              R"("updated_at":"2026-01-02 03:04:05","last_opened_at":null})");

    exec("UPDATE note_pages SET folder_id = 'f1', summary = 'S', pinned = 1, document_json = '{\"root\":{}}', "
         "document_version = 4, last_opened_at = '2026-01-03 00:00:00' WHERE id = 'p1'");
    page = db.query_one(sql, {}, store::row_page).value().value();
    EXPECT_EQ(OJson(page).dump(),
              R"({"id":"p1","notebook_id":"nb1","folder_id":"f1","title":"Plan","summary":"S","tags":["a","b"],)"
              R"("pinned":true,"document_json":"{\"root\":{}}","document_version":4,)"
              R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:05",)"
              R"("last_opened_at":"2026-01-03 00:00:00"})");
}

TEST_F(RecordsTest, BlockJsonCarriesItsSourcesOldestFirst) {
    exec("UPDATE note_blocks SET semantic_json = '{\"topics\":[\"launch\"],\"a\":1}' WHERE id = 'b1'");
    exec("INSERT INTO note_sources (id, block_id, source_type, source_id, quote, speaker, timestamp_seconds, "
         "segment_seq, created_at) VALUES ('s2', 'b1', 'highlight', 'h9', NULL, NULL, NULL, NULL, "
         "'2026-01-02 03:05:00')");
    exec("INSERT INTO note_sources (id, block_id, source_type, source_id, quote, speaker, timestamp_seconds, "
         "segment_seq, created_at) VALUES ('s1', 'b1', 'meeting_note', 'n7', 'Friday it is', 'Speaker 2', 93.5, 17, "
         "'2026-01-02 03:04:59')");
    EXPECT_EQ(block_json("b1"),
              R"({"id":"b1","page_id":"p1","page_title":"Plan","kind":"decision","content":"Ship on Friday",)"
              R"("semantic":{"a":1,"topics":["launch"]},"ai_context":{},"sort_order":1.0,"user_owned":true,)"
              R"("created_by":"user","created_at":"2026-01-02 03:04:06","updated_at":"2026-01-02 03:04:07",)"
              R"("version":1,"sources":[)"
              R"({"id":"s1","block_id":"b1","source_type":"meeting_note","source_id":"n7","quote":"Friday it is",)"
              R"("speaker":"Speaker 2","timestamp_seconds":93.5,"segment_seq":17,"created_at":"2026-01-02 03:04:59"},)"
              R"({"id":"s2","block_id":"b1","source_type":"highlight","source_id":"h9","quote":null,"speaker":null,)"
              R"("timestamp_seconds":null,"segment_seq":null,"created_at":"2026-01-02 03:05:00"}]})");
}

TEST_F(RecordsTest, ActivityWrittenByTheStoreReadsBackWithEveryKey) {
    ASSERT_TRUE(store::insert_activity(db, "page_moved", "Page moved", std::nullopt, "p1"));
    exec("UPDATE note_activity SET id = 'a1', created_at = '2026-01-02 03:04:08'");
    EXPECT_EQ(text("SELECT local_scope FROM note_activity"), "local_legacy");
    auto sql = fmt::format("SELECT {} FROM note_activity", store::kActivityColumns);
    auto event = db.query_one(sql, {}, store::row_activity).value().value();
    EXPECT_EQ(OJson(event).dump(),
              R"({"id":"a1","event_type":"page_moved","title":"Page moved","detail":null,"page_id":"p1",)"
              R"("block_id":null,"proposal_id":null,"created_at":"2026-01-02 03:04:08"})");
}

TEST_F(RecordsTest, ProposalReadsIntegerConfidenceAsRealAndBadJsonColumnsAsTheirFallbacks) {
    exec("INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, confidence, after_preview, "
         "user_visible_diff, block_payload_json, source_refs_json, anchor_json, created_at) VALUES ('r1', "
         "'add_block', 'p1', 'Add', 'Because', 1, 'After', 'Diff', 'oops', '{\"a\":1}', '[1]', '2026-01-02 03:04:09')");
    // A REAL column keeps 1 as 1.0; CAST hands the reader a true integer.
    auto columns = std::string(store::kProposalColumns);
    columns.replace(columns.find("confidence"), 10, "CAST(confidence AS INTEGER)");
    ASSERT_EQ(text("SELECT typeof(CAST(confidence AS INTEGER)) FROM note_proposals"), "integer");
    auto proposal = db.query_one(fmt::format("SELECT {} FROM note_proposals", columns), {}, store::row_proposal)
                        .value()
                        .value();
    EXPECT_EQ(OJson(proposal).dump(),
              R"({"id":"r1","proposal_type":"add_block","risk":"low","target_page_id":"p1","target_block_id":null,)"
              R"("title":"Add","rationale":"Because","confidence":1.0,"before_preview":null,"after_preview":"After",)"
              R"("user_visible_diff":"Diff","block_payload":{},"proposal_payload":{},"source_refs":{"a":1},)"
              R"("anchor":[1],"status":"pending","created_at":"2026-01-02 03:04:09","decided_at":null})");
}

TEST_F(RecordsTest, JsonColumnsThatDoNotParseTakeTheirFallbackAndKeepTheRestOfTheRow) {
    struct Case {
        const char* stored;
        const char* semantic;
    };
    for (auto c : {Case{"oops", "{}"}, Case{"\"a string\"", "\"a string\""}, Case{"[1,2]", "[1,2]"},
                   Case{"", "{}"}}) {
        SCOPED_TRACE(c.stored);
        exec("UPDATE note_blocks SET semantic_json = ?1, ai_context_json = ?1 WHERE id = 'b1'", {c.stored});
        auto blocks = store::load_blocks(db, std::string("p1"), std::nullopt, 500).value();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].semantic.dump(), c.semantic);
        EXPECT_EQ(blocks[0].ai_context.dump(), c.semantic);
        EXPECT_EQ(blocks[0].content, "Ship on Friday");
        EXPECT_EQ(blocks[0].kind, "decision");
    }
}

TEST_F(RecordsTest, TagsThatAreNotAnArrayOfStringsReadAsNone) {
    struct Case {
        const char* stored;
        std::vector<std::string> tags;
    };
    for (const auto& c : {Case{"{}", {}}, Case{"[\"a\",1]", {}}, Case{"not json", {}}, Case{"\"a\"", {}},
                          Case{"[\"inbox\",\"ai-review\"]", {"inbox", "ai-review"}}}) {
        SCOPED_TRACE(c.stored);
        exec("UPDATE note_pages SET tags = ?1 WHERE id = 'p1'", {c.stored});
        auto page = store::get_note_page_data(db, "p1").value().page;
        EXPECT_EQ(page.tags, c.tags);
        EXPECT_EQ(page.title, "Plan");
    }
}

TEST_F(RecordsTest, ListReadsSkipRowsThatDoNotRead) {
    exec("INSERT INTO note_blocks (id, page_id, kind, content, sort_order) VALUES ('b2', 'p1', 'text', 'Two', 2)");
    exec("INSERT INTO note_blocks (id, page_id, kind, content, sort_order) VALUES ('b3', 'p1', 'text', 'Three', 3)");
    exec("UPDATE note_blocks SET created_at = NULL WHERE id = 'b2'");
    auto blocks = store::load_blocks(db, std::string("p1"), std::nullopt, 500);
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].id, "b1");
    EXPECT_EQ((*blocks)[1].id, "b3");

    // A single-row read fails with the row's error instead.
    exec("UPDATE note_pages SET created_at = NULL WHERE id = 'p1'");
    EXPECT_FALSE(store::get_note_page_data(db, "p1"));
}

TEST_F(RecordsTest, FoldersReadInTitleOrderIgnoringCase) {
    exec("INSERT INTO note_folders (id, title, created_at, updated_at) VALUES "
         "('f1', 'beta', '2026-01-01 00:00:00', '2026-01-01 00:00:01'), "
         "('f2', 'Alpha', '2026-01-01 00:00:00', '2026-01-01 00:00:01')");
    exec("INSERT INTO note_folders (id, title, parent_folder_id, local_scope, created_at, updated_at) VALUES "
         "('f3', 'Aardvark', 'f1', ?1, '2026-01-01 00:00:00', '2026-01-01 00:00:01')",
         {test::kOtherScope});
    exec("INSERT INTO note_folders (id, title, parent_folder_id, created_at, updated_at) VALUES "
         "('f4', 'gamma', 'f1', '2026-01-01 00:00:00', '2026-01-01 00:00:01')");
    EXPECT_EQ(OJson(store::load_folders(db).value()).dump(),
              R"([{"id":"f2","title":"Alpha","parent_folder_id":null,"created_at":"2026-01-01 00:00:00",)"
              R"("updated_at":"2026-01-01 00:00:01"},{"id":"f1","title":"beta","parent_folder_id":null,)"
              R"("created_at":"2026-01-01 00:00:00","updated_at":"2026-01-01 00:00:01"},{"id":"f4","title":"gamma",)"
              R"("parent_folder_id":"f1","created_at":"2026-01-01 00:00:00","updated_at":"2026-01-01 00:00:01"}])");
}

struct SourceRefCase {
    const char* name;
    const char* json;
    const char* want;   // the record's JSON, or "error: <message>"
};

class SourceRefFromJson : public ::testing::TestWithParam<SourceRefCase> {};

TEST_P(SourceRefFromJson, ReadsTheEightFieldsOrNamesTheFault) {
    auto ref = source_ref_from_json(GetParam().json);
    std::string got = ref ? OJson(*ref).dump() : "error: " + ref.error().message();
    EXPECT_EQ(got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SourceRefFromJson,
    ::testing::Values(
        SourceRefCase{"all_fields",
                      R"({"meeting_title":"Sync","session_id":"s1","segment_seq":4,"timestamp_seconds":12,)"
                      R"("speaker":"Ann","quote":"q","source_id":"n1","source_type":"meeting_note"})",
                      R"({"source_type":"meeting_note","source_id":"n1","quote":"q","speaker":"Ann",)"
                      R"("timestamp_seconds":12.0,"segment_seq":4,"session_id":"s1","meeting_title":"Sync"})"},
        SourceRefCase{"missing_source_id", R"({"source_type":"highlight","quote":"q"})",
                      "error: missing field `source_id`"},
        SourceRefCase{"missing_both", R"({})", "error: missing field `source_type`"},
        SourceRefCase{"quote_twice", R"({"source_type":"highlight","source_id":"h1","quote":"a","quote":"b"})",
                      "error: duplicate field `quote`"},
        SourceRefCase{"unknown_key_twice_is_ignored",
                      R"({"source_type":"highlight","source_id":"h1","extra":1,"extra":2})",
                      R"({"source_type":"highlight","source_id":"h1","quote":null,"speaker":null,)"
                      R"("timestamp_seconds":null,"segment_seq":null,"session_id":null,"meeting_title":null})"},
        SourceRefCase{"no_quote_and_an_unknown_key", R"({"source_type":"note_block","source_id":"b1","score":3})",
                      R"({"source_type":"note_block","source_id":"b1","quote":null,"speaker":null,)"
                      R"("timestamp_seconds":null,"segment_seq":null,"session_id":null,"meeting_title":null})"},
        SourceRefCase{"null_optional", R"({"source_type":"highlight","source_id":"h1","quote":null})",
                      R"({"source_type":"highlight","source_id":"h1","quote":null,"speaker":null,)"
                      R"("timestamp_seconds":null,"segment_seq":null,"session_id":null,"meeting_title":null})"},
        SourceRefCase{"null_required", R"({"source_type":null,"source_id":"h1"})",
                      "error: invalid type for field `source_type`: expected a string"},
        SourceRefCase{"quote_not_text", R"({"source_type":"highlight","source_id":"h1","quote":5})",
                      "error: invalid type for field `quote`: expected a string"},
        SourceRefCase{"segment_seq_past_32_bits",
                      R"({"source_type":"highlight","source_id":"h1","segment_seq":2147483648})",
                      "error: invalid value for field `segment_seq`: expected a 32-bit integer"},
        SourceRefCase{"not_an_object", R"(["a"])", "error: invalid type: expected a source reference object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceRefsFromJson, ReadsAnArrayAndFailsOnItsFirstBadElement) {
    auto refs = source_refs_from_json(R"([{"source_type":"a","source_id":"1"},{"source_type":"b","source_id":"2"}])");
    ASSERT_TRUE(refs) << refs.error().message();
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ((*refs)[1].source_type, "b");
    auto bad = source_refs_from_json(R"([{"source_type":"a","source_id":"1"},{"source_type":"b"}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "missing field `source_id`");
    EXPECT_FALSE(source_refs_from_json("{}"));
    EXPECT_FALSE(source_refs_from_json("not json"));
}

TEST(RecordJson, NumbersThatAreNotFiniteAreWrittenAsNull) {
    NoteBlock block{.id = "b", .page_id = "p", .kind = "text", .sort_order = std::nan("")};
    block.sources.push_back(NoteSource{.id = "s", .timestamp_seconds = INFINITY});
    auto j = OJson(block);
    EXPECT_TRUE(j["sort_order"].is_null());
    EXPECT_TRUE(j["sources"][0]["timestamp_seconds"].is_null());
    EXPECT_TRUE(OJson(NoteLensItem{.score = std::nan("")})["score"].is_null());
}

TEST(RecordJson, RecordsNotReadHereKeepTheirKeyOrder) {
    NotesHome home;
    home.pages.push_back(NotePage{.id = "p", .notebook_id = "n", .title = "T"});
    home.activity.push_back(NoteActivityEvent{.id = "a", .event_type = "e", .title = "t"});
    auto keys = [](const OJson& j) {
        std::string out;
        for (const auto& [k, v] : j.items()) out += k + ",";
        return out;
    };
    EXPECT_EQ(keys(OJson(home)), "pages,folders,pending_proposals,activity,");
    EXPECT_EQ(keys(OJson(NoteLensItem{})),
              "id,page_id,lens,title,summary,status,anchor,source_refs,item,score,created_at,updated_at,");
    EXPECT_EQ(OJson(NoteSuggestion{.id = "c", .title = "T", .content = "C", .kind = "text", .rationale = "R"}).dump(),
              R"({"id":"c","title":"T","content":"C","kind":"text","rationale":"R","source_proposal_id":null})");
    EXPECT_EQ(keys(OJson(SemanticNoteResult{})),
              "id,result_type,title,page_id,page_title,kind,text,score,reason,metadata,");
    EXPECT_EQ(OJson(NoteAsset{.id = "x", .page_id = "p", .file_path = "/f", .mime_type = "image/png",
                              .original_name = "a.png", .size_bytes = 7, .width = 640})
                  .dump(),
              R"({"id":"x","page_id":"p","file_path":"/f","mime_type":"image/png","original_name":"a.png",)"
              R"("size_bytes":7,"width":640,"height":null,"created_at":""})");
}

}  // namespace
}  // namespace qv::notes
