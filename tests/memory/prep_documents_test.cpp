/*
 * Exercises the life of a document attached to a meeting prep: staging it with its chunks,
 * updating and listing it, and packing it into a text that fits a token budget. Tests stage text
 * through the fixture, then check either the returned summary or the stored rows. Staging cuts
 * text into overlapping chunks and reading joins them again without the overlap. The packing suite
 * builds its budgets from the costs of the documents it has just staged, which lets it test exact
 * limits. Older uploads, kept as JSON on the prep row itself, are covered next to the staged
 * documents.
 */
#include "memory/prep_documents.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/preps.h"
#include "llm/context_budget.h"
#include "meeting_fixture.h"
#include "memory/chunker.h"

namespace qv::memory::prep_documents {
namespace {

struct PrepDocsTest : ::testing::Test {
    qv::test::MeetingDb m;
    // A reference into m, so m has to be declared before it.
    db::Database& db = m.db;

    void SetUp() override {
        // Staging looks the prep up and fails when it is absent, so p1 has to exist before any
        // test stages text.
        ASSERT_TRUE(db::create_meeting_prep(db, "p1", "Acme renewal", std::nullopt, std::nullopt, std::nullopt));
    }
    PrepDocumentSummary stage(std::string_view filename, std::string_view text,
                              std::optional<std::string_view> path = std::nullopt, std::string_view prep = "p1") {
        auto doc = stage_document(db, prep, "batch-1", filename, path, text);
        // Throwing lets the helper return a plain summary; GoogleTest reports the exception as a
        // failure of the running test. Tests that expect a refusal call stage_document directly.
        if (!doc) throw std::runtime_error(doc.error().message());
        return *doc;
    }
    std::int64_t documents() { return m.count("SELECT COUNT(*) FROM prep_documents"); }
    std::int64_t chunks() { return m.count("SELECT COUNT(*) FROM prep_document_chunks"); }
};

TEST(PrepDocumentText, SourceHashIsSipHashOfTheBytesAndAnEndByte) {
    // The literals pin the hash to 16 lower-case hex digits. The staging test only compares
    // source_hash with itself and would not notice a changed algorithm.
    EXPECT_EQ(source_hash(""), "30406ea523c53def");
    EXPECT_EQ(source_hash("abc"), "ef09e0f4895a251d");
}

TEST(PrepDocumentText, MimeTypeByTheLastExtension) {
    struct Case {
        const char* path;
        std::optional<std::string_view> want;
    };
    // The extension is matched without regard to case and taken from the file name alone: the dot
    // in "a.b/readme" belongs to a directory. For "backup.tar.gz" only "gz" counts, and it has no
    // type here.
    for (const auto& c : std::initializer_list<Case>{
             {"/home/u/Report.PDF", "application/pdf"},
             {"notes.md", "text/plain"},
             {"deck.PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
             {"photo.jpeg", "image/jpeg"},
             {"README", std::nullopt},
             {"data.json", std::nullopt},
             {"backup.tar.gz", std::nullopt},
             {"/home/u/a.b/readme", std::nullopt},
             {"trailing.", std::nullopt},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for(c.path), c.want);
    }
}

TEST(PrepDocumentText, SafePrefixCountsCharacters) {
    EXPECT_EQ(safe_prefix("h\u00e9ll\u00f6 w\u00f6rld", 5), "h\u00e9ll\u00f6...");
    EXPECT_EQ(safe_prefix("h\u00e9ll\u00f6", 5), "h\u00e9ll\u00f6");
    EXPECT_EQ(safe_prefix("text", 0), "...");
    EXPECT_EQ(safe_prefix("", 0), "");
}

TEST_F(PrepDocsTest, WhiteSpaceTextStagesWithoutChunks) {
    auto doc = stage("blank.txt", " \n\t ");
    EXPECT_EQ(doc.status, "ready");
    // The character count covers the raw text, blanks included, while the token estimate is 0 and
    // reading the text back gives an empty string.
    EXPECT_EQ(doc.content_chars, 4);
    EXPECT_EQ(doc.token_estimate, 0);
    EXPECT_EQ(doc.summary, "Readable text extracted; background indexing pending.");
    EXPECT_EQ(doc.mime_type, "text/plain");
    EXPECT_EQ(chunks(), 0);
    EXPECT_EQ(document_text(db, doc.id).value(), "");
}

TEST_F(PrepDocsTest, LongTextStagesItsOverlappingChunksAndReadsBackOnce) {
    // 20,000 characters (two-byte ones among them), sentences and paragraphs.
    std::string text = "  ";
    // Builds at least 19,998 characters with a paragraph break after every ninth clause. The cut
    // below brings it to exactly 19,998, and the newline and space added there make 20,000.
    for (int i = 0; utf8_length(text) < 19998; ++i) {
        text += fmt::format("Clause {} sets the r\u00e9gime for renewal {}. ", i, i * 7);
        if (i % 9 == 8) text += "\n\n";
    }
    text = std::string(take_utf8_chars(text, 19998)) + "\n ";
    ASSERT_EQ(utf8_length(text), 20000u);

    auto doc = stage("contract.txt", text, "/docs/contract.txt");
    EXPECT_EQ(doc.content_chars, 20000);
    // Fits 3.5 characters per token, rounded up: 20,000 / 3.5 is 5,714.3. It follows characters,
    // not bytes, and the untrimmed text.
    EXPECT_EQ(doc.token_estimate, 5715);
    EXPECT_EQ(doc.source_path, "/docs/contract.txt");
    EXPECT_EQ(doc.source_hash, source_hash(text));

    auto want = chunker::chunk_text_with_overlap(text, 9000, 700);
    // Two chunks of 9,000 sharing 700 reach at most 17,300 characters, so 20,000 need a third. A
    // middle chunk overlaps on both sides, which the read-back below must undo.
    ASSERT_GE(want.size(), 3u);
    auto rows = db.query(
        "SELECT chunk_index, text, char_count, token_estimate, facts_status FROM prep_document_chunks "
        "WHERE document_id = ?1 ORDER BY chunk_index",
        {doc.id}, [](const db::Statement& r) {
            return std::make_tuple(r.int64(0), r.text(1), r.int64(2), r.int64(3), r.text(4));
        });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto& [index, chunk, chars, tokens, status] = (*rows)[i];
        EXPECT_EQ(index, static_cast<std::int64_t>(i));
        EXPECT_EQ(chunk, want[i]);
        EXPECT_EQ(chars, static_cast<std::int64_t>(utf8_length(want[i])));
        EXPECT_EQ(tokens, static_cast<std::int64_t>(llm::estimate_tokens(want[i])));
        EXPECT_EQ(status, "pending");
    }
    // The overlapping passages come back once: the text itself, trimmed.
    EXPECT_EQ(document_text(db, doc.id).value(), trim(text));
}

TEST_F(PrepDocsTest, TextJustOverOneChunkKeepsItsLastLine) {
    // 9,011 bytes: lines of a list, then a short decision after a blank line.
    const std::string last = "DECISION-LINE: the contract is signed on Friday.";
    std::string text;
    for (int i = 0; text.size() < 9011 - last.size() - 2; ++i) text += fmt::format("Point {} of the review\n", i);
    // The closing line is 48 bytes, so the list is cut to 8,961. With the blank line the decision
    // starts at 8,963 and runs across the 9,000 mark, where a bad cut would lose or split it.
    text.resize(9011 - last.size() - 2);
    text += "\n\n" + last;
    ASSERT_EQ(text.size(), 9011u);

    auto doc = stage("review.txt", text);
    EXPECT_EQ(doc.content_chars, 9011);
    auto stored = m.count("SELECT COUNT(*) FROM prep_document_chunks WHERE instr(text, 'DECISION-LINE') > 0");
    // Exactly one chunk holds the marker: it is neither lost at the cut nor repeated by the
    // overlap.
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(document_text(db, doc.id).value(), trim(text));
}

TEST_F(PrepDocsTest, SummaryPreviewsTheFirst600Characters) {
    std::string text;
    for (int i = 0; text.size() < 1000; ++i) text += fmt::format("line {:03}\n", i);
    text.resize(1000);
    auto doc = stage("lines.txt", "\n " + text);
    auto preview = text.substr(0, 600);
    std::replace(preview.begin(), preview.end(), '\n', ' ');
    EXPECT_EQ(doc.summary, "Initial extract: " + preview + "...");
}

TEST_F(PrepDocsTest, StagingForAPrepOutsideTheScopeStoresNothing) {
    // Written with raw SQL because this row has to belong to another scope. Such a prep gives the
    // same message as one that does not exist.
    m.exec("INSERT INTO meeting_prep (id, local_scope, title) VALUES ('p2', ?1, 'Theirs')", {qv::test::kOtherScope});
    for (const char* prep : {"p2", "missing"}) {
        auto doc = stage_document(db, prep, "b", "a.txt", std::nullopt, "some text");
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message(), fmt::format("Meeting prep not found: {}", prep));
    }
    EXPECT_EQ(documents(), 0);
    EXPECT_EQ(chunks(), 0);
}

TEST_F(PrepDocsTest, AFailingChunkInsertLeavesNothing) {
    std::string text;
    while (text.size() < 30000) text += "A sentence about the renewal terms. ";
    // Lets two chunk inserts pass and fails the third, so the document row and two chunks have to
    // be undone. The text is 30,024 characters, and three chunks reach only 25,600, so a third
    // insert is certain to come.
    db.inject_fault({.sql_contains = "INSERT INTO prep_document_chunks", .skip = 2});
    auto doc = stage_document(db, "p1", "b", "a.txt", std::nullopt, text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "disk I/O error");
    EXPECT_EQ(documents(), 0);
    EXPECT_EQ(chunks(), 0);
    // The handle is usable again and the same text stages whole.
    ASSERT_TRUE(stage_document(db, "p1", "b", "a.txt", std::nullopt, text));
    EXPECT_GE(chunks(), 4);
}

TEST_F(PrepDocsTest, StatusUpdatesKeepTheSummaryAndClearTheError) {
    auto doc = stage("a.txt", "Some readable text for the prep.");
    ASSERT_TRUE(update_document_status(db, doc.id, "ready", "Indexing failed", "model not loaded"));
    // The first value() opens the result, the second the optional document inside it. A document
    // that is out of reach is an empty optional, not an error.
    auto failed = get_document(db, doc.id).value().value();
    EXPECT_EQ(failed.summary, "Indexing failed");
    EXPECT_EQ(failed.error, "model not loaded");

    // The two absent values act differently: an absent summary keeps the old one, an absent error
    // clears it.
    ASSERT_TRUE(update_document_status(db, doc.id, "indexed", std::nullopt, std::nullopt));
    auto done = get_document(db, doc.id).value().value();
    EXPECT_EQ(done.status, "indexed");
    EXPECT_EQ(done.summary, "Indexing failed");
    EXPECT_EQ(done.error, std::nullopt);

    // Another scope's document is neither read nor changed, and that is no error.
    m.exec("UPDATE meeting_prep SET local_scope = ?1 WHERE id = 'p1'", {qv::test::kOtherScope});
    EXPECT_TRUE(update_document_status(db, doc.id, "indexing", "x", "y"));
    // Only the prep row changed its scope, so the reads must find a document's scope through its
    // prep.
    EXPECT_EQ(get_document(db, doc.id).value(), std::nullopt);
    EXPECT_EQ(list_documents(db, "p1").value().size(), 0u);
    EXPECT_EQ(document_text(db, doc.id).value(), "");
    // Raw SQL sees past the scope and shows that the refused update did not write "indexing".
    EXPECT_EQ(m.text("SELECT status FROM prep_documents"), "indexed");
}

TEST_F(PrepDocsTest, ListsNewestFirstAndFailsOnAnUnreadableRow) {
    auto first = stage("first.txt", "one");
    auto second = stage("second.txt", "two");
    auto listed = list_documents(db, "p1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Compares whole summaries, so what staging returned must equal what is later read from the
    // row.
    EXPECT_EQ((*listed)[0], second);
    EXPECT_EQ((*listed)[1], first);

    m.exec("UPDATE prep_documents SET content_chars = NULL WHERE id = ?1", {first.id});
    // One bad row fails the entire list, unlike get_people, which leaves such a row out.
    EXPECT_FALSE(list_documents(db, "p1"));
    EXPECT_FALSE(get_document(db, first.id));
}

TEST_F(PrepDocsTest, JsonFormKeepsEveryKeyInOrder) {
    auto doc = stage("notes", "Short note.");
    // The key order checked below is not alphabetical, so to_json must return a JSON type that
    // keeps insertion order; nlohmann's default one sorts its keys.
    auto j = to_json(doc);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "prepId", "batchId", "filename", "sourcePath", "sourceHash",
                                              "mimeType", "status", "contentChars", "tokenEstimate", "summary",
                                              "error", "createdAt", "updatedAt"}));
    // On a non-const object, operator[] adds a missing key as null, so these lines alone would not
    // prove that the keys exist. The key list above does.
    EXPECT_TRUE(j["sourcePath"].is_null());
    EXPECT_TRUE(j["mimeType"].is_null());
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["batchId"], "batch-1");
    EXPECT_EQ(j["contentChars"], 11);
    EXPECT_EQ(j["tokenEstimate"], 4);
}

TEST_F(PrepDocsTest, LegacyUploadsAreReadOnlyFromAJsonArray) {
    struct Case {
        const char* stored;
        std::size_t want;
    };
    // Entries are counted whatever their type, so the bare 7 makes two. A lone object, broken JSON
    // and an unknown prep give an empty list instead of an error.
    for (const auto& c : std::initializer_list<Case>{{R"([{"name":"a","content":"x"},7])", 2},
                                                     {R"({"name":"a","content":"x"})", 0},
                                                     {"not json", 0},
                                                     {"[[[[", 0}}) {
        SCOPED_TRACE(c.stored);
        m.exec("UPDATE meeting_prep SET uploaded_docs = ?1 WHERE id = 'p1'", {c.stored});
        EXPECT_EQ(load_legacy_docs(db, "p1").size(), c.want);
    }
    EXPECT_EQ(load_legacy_docs(db, "missing").size(), 0u);
}

// --- packing ---

constexpr std::string_view kPreamble =
    "ATTACHED / UPLOADED DOCUMENT CONTEXT\nUse this document text directly. Do not answer with placeholders.\n";
// This and the preamble have to match the packer's output byte for byte, since tests compare them
// as prefix, suffix and whole text.
constexpr std::string_view kNote =
    "\n\n[Context packed to the active local model budget. More document detail is indexed in the background and "
    "can be requested by document or topic.]\n";

struct StagedDoc {
    std::string filename;
    std::string text;
};

// Recomputes what the packer charges for a header and a chunk. The header contains the generated
// id and the counts, so its cost is known only after staging. Both formats must stay equal to the
// packer's, or the cases at the exact limit fail.
struct Staged {
    std::map<std::string, PrepDocumentSummary> by_name;
    std::uint64_t header(const std::string& name) const {
        const auto& d = by_name.at(name);
        return llm::estimate_tokens(fmt::format("\n\n=== {} [{}] ({} chars, ~{} tokens, status: {}) ===\n",
                                                d.filename, d.id, d.content_chars, d.token_estimate, d.status));
    }
    std::uint64_t chunk(std::string_view text) const {
        // The label counts from 1 although the stored chunk_index starts at 0. It is fixed, so
        // this fits only documents of one chunk.
        return llm::estimate_tokens(fmt::format("\n[chunk 1]\n{}\n", text));
    }
};

struct PackCase {
    const char* name;
    std::vector<StagedDoc> docs;   // staged in this order, so the last is the newest
    std::string legacy;            // uploaded_docs
    // Absent means all documents and older uploads. A given list packs just those documents
    // without the uploads, and an empty list packs nothing.
    std::optional<std::vector<std::string>> ids;   // by file name
    std::function<std::uint64_t(const Staged&)> budget;
    std::optional<std::string> query;
    // Includes a document whose header was packed even when its chunk did not fit.
    std::vector<std::string> want_ids;   // by file name, in packing order
    bool want_truncated;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
};

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class PackContext : public PrepDocsTest, public ::testing::WithParamInterface<PackCase> {};

auto fixed(std::uint64_t n) {
    return [n](const Staged&) { return n; };
}

const std::string kBig(2000, 'q');
const std::string kLegacyOne = R"([{"name":"old.txt","content":"Old upload text."}])";

TEST_P(PackContext, PacksWithinTheBudget) {
    const auto& c = GetParam();
    Staged staged;
    for (const auto& d : c.docs) staged.by_name[d.filename] = stage(d.filename, d.text);
    if (!c.legacy.empty()) m.exec("UPDATE meeting_prep SET uploaded_docs = ?1 WHERE id = 'p1'", {c.legacy});
    std::optional<std::vector<std::string>> ids;
    if (c.ids) {
        ids.emplace();
        // Cases name files because ids exist only after staging; at() throws if a case lists a
        // file it did not stage.
        for (const auto& n : *c.ids) ids->push_back(staged.by_name.at(n).id);
    }
    auto budget = c.budget(staged);
    std::optional<std::string_view> query;
    if (c.query) query = *c.query;

    auto packed = pack_context(db, "p1", ids, budget, query);
    ASSERT_TRUE(packed) << packed.error().message();
    std::vector<std::string> got_ids;
    // The outer loop follows the packed ids, so the names come out in packing order, not in the
    // map's alphabetical order.
    for (const auto& id : packed->document_ids)
        for (const auto& [name, d] : staged.by_name)
            if (d.id == id) got_ids.push_back(name);
    EXPECT_EQ(got_ids, c.want_ids);
    EXPECT_EQ(packed->truncated, c.want_truncated);
    EXPECT_EQ(packed->budget_tokens, budget);
    // The preamble and the note are not part of used_tokens, so the returned text can cost more
    // than the budget.
    EXPECT_LE(packed->used_tokens, budget);
    if (c.docs.empty() && c.legacy.empty()) {
        EXPECT_EQ(packed->text, "");
    }
    if (!packed->text.empty()) {
        EXPECT_TRUE(packed->text.starts_with(kPreamble));
    }
    // Holds in both directions: the note must be there when something was left out and missing
    // when nothing was.
    EXPECT_EQ(packed->text.ends_with(kNote), c.want_truncated);
    for (const auto& s : c.has) EXPECT_NE(packed->text.find(s), std::string::npos) << s;
    for (const auto& s : c.lacks) EXPECT_EQ(packed->text.find(s), std::string::npos) << s;
}

// The two limit cases fix the rule: a budget equal to the header's cost refuses the document,
// since no room is left for text, while header plus chunk exactly is accepted.
INSTANTIATE_TEST_SUITE_P(
    PrepDocuments, PackContext,
    ::testing::Values(
        PackCase{"nothing_to_pack", {}, "", std::nullopt, fixed(1000), std::nullopt, {}, false, {}, {"==="}},
        PackCase{"empty_id_list_packs_nothing",
                 {{"a.txt", "Alpha text."}}, kLegacyOne, std::vector<std::string>{}, fixed(1000), std::nullopt,
                 {}, false, {}, {"Alpha", "Old upload", "ATTACHED"}},
        PackCase{"one_id_packs_that_document_alone",
                 {{"a.txt", "Alpha text."}, {"b.txt", "Beta text."}}, kLegacyOne, std::vector<std::string>{"a.txt"},
                 fixed(1000), std::nullopt, {"a.txt"}, false, {"[chunk 1]\nAlpha text.\n"}, {"Beta", "old.txt"}},
        PackCase{"budget_zero_is_the_preamble_and_the_note",
                 {{"a.txt", "Alpha text."}}, "", std::nullopt, fixed(0), std::nullopt, {}, true, {}, {"a.txt"}},
        PackCase{"header_exactly_at_the_budget_is_refused",
                 {{"a.txt", "Alpha text."}}, "", std::nullopt, [](const Staged& s) { return s.header("a.txt"); },
                 std::nullopt, {}, true, {}, {"a.txt"}},
        PackCase{"chunk_exactly_at_the_budget_is_packed",
                 {{"a.txt", "Alpha text."}}, "", std::nullopt,
                 [](const Staged& s) { return s.header("a.txt") + s.chunk("Alpha text."); }, std::nullopt,
                 {"a.txt"}, false, {"Alpha text."}, {}},
        // Newest first: c, b, a. b's chunk does not fit; its header does, and a still does.
        PackCase{"a_chunk_over_the_budget_skips_only_its_document",
                 {{"a.txt", "Alpha text."}, {"b.txt", kBig}, {"c.txt", "Gamma text."}}, "", std::nullopt,
                 [](const Staged& s) {
                     // The sum leaves out b's chunk of 2,000 characters. After c and b's header,
                     // just enough remains for a's header and chunk, so a is packed in full only
                     // if b's chunk was charged nothing.
                     return s.header("c.txt") + s.chunk("Gamma text.") + s.header("b.txt") + s.header("a.txt") +
                            s.chunk("Alpha text.");
                 },
                 std::nullopt, {"c.txt", "b.txt", "a.txt"}, true, {"Gamma text.", "b.txt", "Alpha text."}, {"qqq"}},
        PackCase{"without_a_query_newest_first",
                 {{"pricing-sheet.txt", "Numbers only."}, {"notes.txt", "Our pricing stays."}}, "", std::nullopt,
                 fixed(1000), std::nullopt, {"notes.txt", "pricing-sheet.txt"}, false, {}, {}},
        // The file name scores 3, the summary 2: the older document goes first.
        PackCase{"file_name_outranks_summary",
                 {{"pricing-sheet.txt", "Numbers only."}, {"notes.txt", "Our pricing stays."}}, "", std::nullopt,
                 fixed(1000), "Q3 PRICING?", {"pricing-sheet.txt", "notes.txt"}, false, {}, {}},
        PackCase{"legacy_uploads_ranked_by_the_query",
                 {}, R"([{"name":"a.txt","content":"Nothing here."},{"name":"b.txt","content":"The roi math."}])",
                 std::nullopt, fixed(1000), "the ROI", {}, false,
                 {"=== b.txt (legacy upload) ===\nThe roi math.\n\n\n=== a.txt (legacy upload) ===\nNothing here.\n"},
                 {}},
        // 5 tokens remain for the second upload: its first 15 characters and "...", then nothing more.
        PackCase{"legacy_upload_cut_to_the_remaining_budget",
                 {}, R"([{"content":"Short text."},{"name":"big.txt","content":")" + kBig + R"("},)"
                     R"({"name":"after.txt","content":"After."},{"name":"blank.txt","content":"  "}])",
                 std::nullopt,
                 [](const Staged&) {
                     // The first upload has no name and is labelled "legacy upload". Its whole
                     // block is estimated as one piece, and the 5 tokens on top are all that
                     // remains for big.txt.
                     return llm::estimate_tokens("\n\n=== legacy upload (legacy upload) ===\nShort text.\n") + 5;
                 },
                 std::nullopt, {}, true,
                 {"=== legacy upload (legacy upload) ===\nShort text.\n",
                  "=== big.txt (legacy upload, partial) ===\n" + std::string(15, 'q') + "...\n"},
                 {"after.txt", "blank.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrepDocumentQuery, TermsAreTrimmedLowerCasedWordsOfThreeBytesOrMore) {
    // "Q3" has two bytes and is dropped; "pricing," loses its comma.
    EXPECT_EQ(query_terms("Q3 pricing, and the ROI"), (std::vector<std::string>{"pricing", "and", "the", "roi"}));
    // Lower-casing reaches accented letters here, unlike the name match for people. The second
    // word is a two-byte letter once its mark is trimmed, so it is dropped.
    EXPECT_EQ(query_terms("\u00c9t\u00e9 \u00e9!"), (std::vector<std::string>{"\u00e9t\u00e9"}));
    // Thirteen words go in, so the result shows a limit of twelve terms.
    EXPECT_EQ(query_terms("one two six ten abc def ghi jkl mno pqr stu vwx yzz").size(), 12u);
}

TEST_F(PrepDocsTest, PackingUsesExactUsedTokensAndBudgetZeroText) {
    stage("a.txt", "Alpha text.");
    auto packed = pack_context(db, "p1", std::nullopt, 0, std::nullopt).value();
    // Full equality shows that nothing stands between preamble and note, which the prefix and
    // suffix checks of the suite would let pass.
    EXPECT_EQ(packed.text, std::string(kPreamble) + std::string(kNote));
    EXPECT_EQ(packed.used_tokens, 0u);
}

TEST_F(PrepDocsTest, InventoryListsDocumentsThenOlderUploads) {
    EXPECT_EQ(document_inventory_context(db, "p1").value(), "");
    auto older = stage("older.txt", std::string(300, 'x'));
    auto newer = stage("newer.txt", "Newer text.");
    // All three entries count as uploads, even the blank one and the bare number.
    m.exec(R"(UPDATE meeting_prep SET uploaded_docs = '[{"name":"a"},{"content":"  "},7]' WHERE id = 'p1')");
    auto inv = document_inventory_context(db, "p1");
    ASSERT_TRUE(inv);
    // Each summary is cut to 240 characters before the dots: "Initial extract: " takes 17, which
    // leaves 223 of the 300 x's. The newer summary is shorter and stays whole.
    EXPECT_EQ(*inv, fmt::format("\n\nUPLOADED DOCUMENT INVENTORY:"
                                "\n- [{}] newer.txt: 11 chars, ~4 tokens, status ready \u2014 Initial extract: Newer text."
                                "\n- [{}] older.txt: 300 chars, ~86 tokens, status ready \u2014 {}"
                                "\n- 3 older upload(s) are available through get_uploaded_documents."
                                "\nUse get_uploaded_documents with budget_tokens when exact document details matter.",
                                newer.id, older.id, "Initial extract: " + std::string(223, 'x') + "..."));
}

}  // namespace
}  // namespace qv::memory::prep_documents
