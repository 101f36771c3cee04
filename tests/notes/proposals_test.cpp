/*
 * Follows AI proposals for notes from filing through listing and quality scoring to acceptance or
 * rejection, against a real database file. Rows arrive either through file, which runs
 * insert_proposal, or through plant, which writes the row directly and can so create shapes that
 * filing would not. The accept, proposal_field and activity helpers turn replies and rows into
 * strings, so that one comparison covers many columns. Several tests inject a database fault or
 * race two handles on the same folder, to show that an accept is written whole or not at all, and
 * once.
 */
#include "notes/store_proposals.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/json_parse.h"
#include "notes/proposal_quality.h"
#include "notes/store.h"
#include "notes_fixture.h"

namespace qv::notes::store {
namespace proposals_test {

using Json = nlohmann::json;
using meeting::grounding::QualityStatus;

// Long enough for every artifact type the tests use, with no placeholder word.
constexpr std::string_view kFinding =
    "The launch moves from June 3 to June 17 because the legal review of the pricing page is still open and needs "
    "one more pass.";
// Starts differently from kFinding and is also long enough to be judged ready, so a test can tell
// which of two texts ended up in a block.
constexpr std::string_view kOtherFinding =
    "Support hires two more agents for the spring launch so that the queue stays under one day during the busy "
    "weeks after release.";
// Holds one usable reference, so a block accepted with it gets one row in note_sources.
constexpr std::string_view kRef = R"([{"source_type":"meeting_note","source_id":"n1","quote":"legal needs a pass"}])";
// Planted as updated_at where a test must see whether the page was touched.
constexpr std::string_view kOld = "2000-01-01 00:00:00";

// speaker is left empty on purpose: the stored JSON must carry it as null and not drop the key.
std::vector<SourceRef> meeting_refs() {
    return {SourceRef{.source_type = "meeting_note",
                      .source_id = "n1",
                      .quote = "legal needs one more pass",
                      .speaker = std::nullopt,
                      .timestamp_seconds = 12.5,
                      .segment_seq = 3,
                      .session_id = "s1",
                      .meeting_title = "Weekly"}};
}

// A proposal row as another writer left it; the defaults make a ready add_block for page p1.
struct Planted {
    // Tests override these with designated initializers, which must follow the order of
    // declaration here.
    std::string id = "pr1";
    std::string type = "add_block";
    // The page is named twice, in this column and as page_id in the payload. The payload wins when
    // it holds a string, and the column is the fallback, so a test of the column has to leave
    // page_id out of the payload.
    std::optional<std::string> target_page = "p1";
    std::optional<std::string> target_block;
    std::string payload = fmt::format(R"({{"content":"{}","kind":"decision","page_id":"p1"}})", kFinding);
    std::string refs = std::string(kRef);
    std::string status = "pending";
    std::string after_preview = "After preview text";
    std::string scope = "local_legacy";
    std::string created_at = "2026-01-02 03:04:05";
};

struct ProposalsTest : ::testing::Test, test::NotesDb {
    // Not const, because a test changes the kind before filing again; file passes whatever it
    // holds at that moment.
    Classification decision{.kind = "decision",
                            .topics = {"launch", "legal"},
                            .rationale = "Launch date drives the marketing plan",
                            .confidence = 0.8};

    // Returns true when a proposal was filed and false when it was skipped as a duplicate. A
    // database error throws, so that it cannot be mistaken for a skip.
    bool file(std::string_view title, std::string_view content, const std::vector<SourceRef>& refs = meeting_refs()) {
        auto r = insert_proposal(db, "p1", title, "The date moved", decision, content, refs);
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
    // Leaves decided_at and the columns not listed to the schema. Title, rationale and confidence
    // are fixed, which is why the expected activity lines repeat 'Launch moved'.
    void plant(const Planted& p) {
        exec("INSERT INTO note_proposals (id, proposal_type, target_page_id, target_block_id, title, rationale, "
             "confidence, after_preview, user_visible_diff, block_payload_json, source_refs_json, status, "
             "local_scope, created_at) VALUES (?1, ?2, ?3, ?4, 'Launch moved', 'Dates drive the plan', 0.8, ?5, "
             "'diff', ?6, ?7, ?8, ?9, ?10)",
             {p.id, p.type, p.target_page, p.target_block, p.after_preview, p.payload, p.refs, p.status, p.scope,
              p.created_at});
    }
    // field is pasted into the SQL as it stands, so a whole expression works as well as a column
    // name. The lookup is by id alone and therefore also finds proposals of other scopes.
    std::string proposal_field(std::string_view field, std::string_view id = "pr1") {
        return text(fmt::format("SELECT COALESCE({}, 'NULL') FROM note_proposals WHERE id = '{}'", field, id));
    }
    // One line per feed row, oldest first, as event|title|detail|page|block|proposal with '-' for
    // NULL. With no rows group_concat gives NULL, which becomes an empty string.
    std::string activity() {
        return text("SELECT COALESCE(group_concat(event_type || '|' || title || '|' || COALESCE(detail, '-') || '|' || "
                    "COALESCE(page_id, '-') || '|' || COALESCE(block_id, '-') || '|' || COALESCE(proposal_id, '-'), "
                    "char(10)), '') FROM (SELECT * FROM note_activity ORDER BY rowid)");
    }
    // Folds the outcome into one string. The callers look at its first six characters: 'error:' is
    // a failure, '{"bloc' a block written by this call, since the keys are sorted and block_id
    // comes first, while a proposal decided earlier starts with '{"change'.
    std::string accept(std::string_view id = "pr1") {
        auto r = accept_note_proposal_data(db, id);
        if (!r) return "error: " + r.error().message();
        return r->dump();
    }
};

TEST_F(ProposalsTest, FilingStoresTheBlockPayloadAndSkipsDuplicatesWhilePendingOrAccepted) {
    page("p1");
    ASSERT_TRUE(file("Launch moved", kFinding));
    const auto id = text("SELECT id FROM note_proposals");
    EXPECT_EQ(text("SELECT proposal_type || '|' || risk || '|' || target_page_id || '|' || COALESCE(target_block_id, "
                   "'NULL') || '|' || title || '|' || rationale || '|' || confidence || '|' || user_visible_diff || "
                   "'|' || status || '|' || proposal_payload_json || '|' || anchor_json || '|' || local_scope FROM "
                   "note_proposals"),
              "add_block|low|p1|NULL|Launch moved|The date moved|0.8|Add a decision block to Notes Inbox.|pending|{}|{}|"
              "local_legacy");
    EXPECT_EQ(proposal_field("after_preview", id), kFinding);
    EXPECT_EQ(proposal_field("source_refs_json", id),
              R"([{"source_type":"meeting_note","source_id":"n1","quote":"legal needs one more pass","speaker":null,)"
              R"("timestamp_seconds":12.5,"segment_seq":3,"session_id":"s1","meeting_title":"Weekly"}])");

    // Stored compact with its keys in byte order; the benchmark is the one the accept will judge by.
    const auto stored = proposal_field("block_payload_json", id);
    auto payload = Json::parse(stored);
    EXPECT_EQ(payload.dump(), stored);
    // The benchmark is checked by its main members and then erased, so that the rest of the
    // payload can be compared as one exact string.
    const auto benchmark = payload["ai_context"]["quality_benchmark"];
    EXPECT_EQ(benchmark["status"], "ready");
    EXPECT_EQ(benchmark["score"], 100);
    EXPECT_EQ(benchmark["artifact_type"], "decision");
    payload["ai_context"].erase("quality_benchmark");
    EXPECT_EQ(payload.dump(),
              fmt::format(R"({{"ai_context":{{"origin":"notes_diary_ingest","review_policy":"AI-created note material )"
                          R"(is proposed first. Accepting this proposal is the user-visible change.","why_it_matters":)"
                          R"("The date moved"}},"content":"{}","kind":"decision","page_id":"p1","semantic":)"
                          R"({{"classification_rationale":"Launch date drives the marketing plan","confidence":0.8,)"
                          R"("topics":["launch","legal"]}}}})",
                          kFinding));
    EXPECT_EQ(activity(), fmt::format("proposal_created|Launch moved|The date moved|p1|-|{}", id));

    // A duplicate needs the same title and the same content: changing either one files a new
    // proposal. That makes three rows, and the skipped call leaves no feed row either.
    EXPECT_FALSE(file("Launch moved", kFinding));
    EXPECT_TRUE(file("Launch moved again", kFinding));
    EXPECT_TRUE(file("Launch moved", kOtherFinding));
    EXPECT_EQ(count("note_proposals"), 3);
    EXPECT_EQ(count("note_activity"), 3);

    // A rejected proposal no longer blocks its material, so the same title and text can be filed
    // again, as a fourth row.
    ASSERT_EQ(reject_note_proposal_data(db, id).value().dump(), R"({"changed":true,"status":"rejected"})");
    EXPECT_TRUE(file("Launch moved", kFinding));
    // Two pending proposals are now titled 'Launch moved'. The LIKE picks the one with kFinding,
    // as kOtherFinding starts with 'Support'.
    const auto second = text("SELECT id FROM note_proposals WHERE status = 'pending' AND title = 'Launch moved' AND "
                             "after_preview LIKE 'The launch%'");
    ASSERT_NE(accept(second).substr(0, 6), "error:");
    // The accepted proposal blocks the material just as a pending one does, so the count stays at
    // four.
    EXPECT_FALSE(file("Launch moved", kFinding));
    EXPECT_EQ(count("note_proposals"), 4);

    // The inbox is named whatever the page; the kind is as the filer gave it.
    decision.kind = "Meeting";
    ASSERT_TRUE(file("Other page", kFinding));
    EXPECT_EQ(text("SELECT user_visible_diff FROM note_proposals WHERE title = 'Other page'"),
              "Add a Meeting block to Notes Inbox.");
}

TEST_F(ProposalsTest, ProposalsAreFiledAndListedInTheActiveScopeOnly) {
    page("p1");
    ASSERT_TRUE(file("Launch moved", kFinding));
    sign_in(test::kAnnEmail);
    EXPECT_TRUE(load_proposals(db, std::nullopt, 60).value().empty());
    // The local proposal with the same title and text is no duplicate here, because the check
    // looks at the active scope alone.
    EXPECT_TRUE(file("Launch moved", kFinding));
    EXPECT_EQ(load_proposals(db, std::string("pending"), 60).value().size(), 1u);
    EXPECT_EQ(count("note_proposals", "local_scope LIKE 'account:%'"), 1);
    EXPECT_EQ(count("note_activity", "local_scope LIKE 'account:%'"), 1);
}

TEST_F(ProposalsTest, TwoHandlesFilingTheSameMaterialFileItOnce) {
    page("p1");
    // A second connection to the same database file, so that the two inserts meet in the database
    // and not in a shared handle.
    auto other = test::open_db(dir.path());
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto title = fmt::format("Finding {}", i);
        // Starts as a failure, so a thread that never stored its result would show up as 'not run'
        // in the assertion below.
        Result<bool> theirs = fail("not run");
        std::thread t([&] { theirs = insert_proposal(other, "p1", title, "why", decision, kFinding, {}); });
        auto ours = insert_proposal(db, "p1", title, "why", decision, kFinding, {});
        // The join must come before theirs is read, as the thread writes to it without a lock.
        t.join();
        ASSERT_TRUE(ours) << ours.error().message();
        ASSERT_TRUE(theirs) << theirs.error().message();
        // One call files and the other sees a duplicate, in either order. Two true values would
        // mean that the check and the insert are not one atomic step.
        EXPECT_NE(*ours, *theirs);
    }
    EXPECT_EQ(count("note_proposals"), 10);
    EXPECT_EQ(count("note_activity"), 10);
}

TEST_F(ProposalsTest, ThePendingListKeepsOnlyReadyProposalsAfterItsLimit) {
    page("p1");
    // The created_at values rise in planting order and the list runs newest first, so the expected
    // ids read backwards. 'elsewhere' is the newest but belongs to another scope and must not use
    // up a place within the limit.
    plant({.id = "ready", .created_at = "2026-01-01 00:00:01"});
    plant({.id = "accepted", .status = "accepted", .created_at = "2026-01-01 00:00:02"});
    plant({.id = "blocked",
           .payload = R"({"content":"","kind":"decision","page_id":"p1"})",
           .created_at = "2026-01-01 00:00:03"});
    plant({.id = "thin", .refs = "[]", .created_at = "2026-01-01 00:00:04"});
    plant({.id = "elsewhere", .scope = std::string(test::kOtherScope), .created_at = "2026-01-01 00:00:05"});
    auto ids = [&](const std::optional<std::string>& status, std::int64_t limit) {
        std::string out;
        auto list = load_proposals(db, status, limit).value();
        for (const auto& p : list) out += p.id + " ";
        return out;
    };
    // Without a status filter the quality is not looked at, so thin and blocked proposals are
    // listed too.
    EXPECT_EQ(ids(std::nullopt, 60), "thin blocked accepted ready ");
    EXPECT_EQ(ids(std::nullopt, 2), "thin blocked ");
    EXPECT_EQ(ids("accepted", 60), "accepted ");
    EXPECT_EQ(ids("pending", 60), "ready ");
    // The limit is applied before the quality filter: the two newest pending rows are thin and
    // blocked, both are then dropped, and 'ready' is not fetched to fill the gap.
    EXPECT_EQ(ids("pending", 2), "");

    // Not listed, yet still pending and acceptable, with the warning recorded first.
    EXPECT_EQ(proposal_field("status", "thin"), "pending");
    // Missing references cost 30 of 100 points, which gives a warning and not a refusal. Only a
    // blocked benchmark stops an accept.
    const auto reply = accept("thin");
    ASSERT_NE(reply.substr(0, 6), "error:") << reply;
    const auto block = text("SELECT id FROM note_blocks");
    EXPECT_EQ(activity(),
              fmt::format("proposal_accepted_with_warning|Launch moved|Quality warning: needs_more_work quality score "
                          "70/100: artifact lacks usable evidence references|p1|-|thin\n"
                          "proposal_accepted|Launch moved|User accepted the AI proposal.|p1|{}|thin",
                          block));
}

TEST_F(ProposalsTest, BenchmarkingAStoredProposalReadsItsPayloadAndReferences) {
    struct Case {
        const char* name;
        std::string payload;
        std::string refs;
        std::string after_preview;
        const char* summary;
    };
    // The text judged is the payload's content if that is a string, otherwise the after preview.
    // So "x" is too thin despite the long preview, the number 7 gives way to the preview, and a
    // blank string blocks although the preview has text. A kind that is not a string is judged as
    // a note. One reference without source_id makes the whole list unusable, as does a value that
    // is not an array.
    const Case cases[] = {
        {"payload_kind_and_content", R"({"kind":"decision","content":"x"})", std::string(kRef), std::string(kFinding),
         "needs_more_work quality score 78/100: artifact is too thin for decision output"},
        {"after_preview_when_no_content", R"({"kind":"decision","content":7})", std::string(kRef),
         std::string(kFinding), "ready quality score 100/100"},
        {"text_kind_is_a_note_of_20_words", R"({"kind":5})", std::string(kRef), "one two three four five six",
         "needs_more_work quality score 78/100: artifact is too thin for note output"},
        {"references_all_or_nothing", "[]", R"([{"source_type":"a","source_id":"b"},{"source_type":"c"}])",
         std::string(kFinding), "needs_more_work quality score 70/100: artifact lacks usable evidence references"},
        {"blocked", R"({"content":" "})", "{}", std::string(kFinding),
         "blocked quality score 0/100: artifact is empty; artifact lacks usable evidence references"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoteProposal p;
        p.title = "Launch moved";
        p.rationale = "Dates drive the plan";
        p.confidence = 3.0;   // clamped, so still bounded
        p.block_payload = Json::parse(c.payload);
        p.source_refs = Json::parse(c.refs);
        p.after_preview = c.after_preview;
        EXPECT_EQ(proposal_quality::benchmark_loaded_proposal(p).summary(), c.summary);
    }
}

TEST_F(ProposalsTest, AcceptingAddsTheBlockWithItsSourcesIndexAndActivity) {
    page("p1");
    // Set back so that the accept can be seen to touch the page.
    exec("UPDATE note_pages SET updated_at = ?1", {kOld});
    exec("INSERT INTO note_blocks (id, page_id, kind, content, sort_order) VALUES ('b1', 'p1', 'text', 'One', 1), "
         "('b2', 'p1', 'text', 'Two', 2), ('b7', 'p1', 'text', 'Seven', 7)");
    // The second reference has just the two required members, so its other columns must be NULL,
    // and the unknown member 'extra' in the first must do no harm. The sort orders 1, 2 and 7
    // above leave a gap: the new block takes the highest plus one, 8, and not the count plus one,
    // 4.
    plant({.payload = fmt::format(R"({{"ai_context":{{"origin":"x"}},"content":"{}","kind":"decision","page_id":"p1",)"
                                  R"("semantic":{{"topics":["launch"]}}}})",
                                  kFinding),
           .refs = R"([{"source_type":"meeting_note","source_id":"n1","quote":"legal needs a pass","speaker":"Ann",)"
                   R"("timestamp_seconds":12.5,"segment_seq":3,"extra":1},{"source_type":"highlight","source_id":"h2"}])"});
    const auto reply = Json::parse(accept());
    const auto block = text("SELECT id FROM note_blocks WHERE page_id = 'p1' AND id NOT IN ('b1', 'b2', 'b7')");
    EXPECT_EQ(reply.dump(), fmt::format(R"({{"block_id":"{}","changed":true,"page_id":"p1","status":"accepted"}})", block));
    EXPECT_EQ(text(fmt::format("SELECT kind || '|' || content || '|' || semantic_json || '|' || ai_context_json || '|' "
                               "|| sort_order || '|' || user_owned || '|' || created_by || '|' || version FROM "
                               "note_blocks WHERE id = '{}'",
                               block)),
              fmt::format(R"(decision|{}|{{"topics":["launch"]}}|{{"origin":"x"}}|8.0|0|ai_proposal|1)", kFinding));
    EXPECT_EQ(text(fmt::format("SELECT group_concat(source_type || '|' || source_id || '|' || COALESCE(quote, 'NULL') "
                               "|| '|' || COALESCE(speaker, 'NULL') || '|' || COALESCE(timestamp_seconds, 'NULL') || "
                               "'|' || COALESCE(segment_seq, 'NULL'), char(10)) FROM (SELECT * FROM note_sources WHERE "
                               "block_id = '{}' ORDER BY rowid)",
                               block)),
              "meeting_note|n1|legal needs a pass|Ann|12.5|3\nhighlight|h2|NULL|NULL|NULL|NULL");
    EXPECT_EQ(proposal_field("status"), "accepted");
    EXPECT_NE(proposal_field("decided_at"), "NULL");
    EXPECT_NE(text("SELECT updated_at FROM note_pages WHERE id = 'p1'"), kOld);
    EXPECT_EQ(activity(), fmt::format("proposal_accepted|Launch moved|User accepted the AI proposal.|p1|{}|pr1", block));

    const auto index = Json::parse(text(fmt::format(
        "SELECT json_object('id', id, 'text', text_for_embedding, 'metadata', json(metadata_json), 'type', "
        "source_type) FROM note_embeddings WHERE source_id = '{}'",
        block)));
    EXPECT_EQ(index["id"], "note_block:" + block);
    EXPECT_EQ(index["text"], kFinding);
    EXPECT_EQ(index["metadata"]["kind"], "decision");
    EXPECT_EQ(index["metadata"]["page_id"], "p1");
    EXPECT_EQ(index["metadata"]["quality_benchmark"]["status"], "ready");
    // Compared as stored text, because parsing into Json sorts the keys and would hide the order
    // in which they were written.
    EXPECT_TRUE(text("SELECT metadata_json FROM note_embeddings")
                    .starts_with(R"({"kind":"decision","page_id":"p1","quality_benchmark":{"artifact_type":)"));

    // Accepting again changes nothing.
    EXPECT_EQ(accept(), R"({"changed":false,"status":"accepted"})");
    // Three planted blocks and the accepted one; the second accept added neither a block nor a
    // feed row.
    EXPECT_EQ(count("note_blocks"), 4);
    EXPECT_EQ(count("note_activity"), 1);
}

TEST_F(ProposalsTest, AcceptingAddBlockProposalsOfEveryShape) {
    struct Case {
        const char* name;
        Planted proposal;
        std::string want;   // "<kind>|<content>|<sort_order>|<semantic>|<sources>" of the new block
    };
    // members is spliced in behind page_id, so a non-empty one has to begin with a comma.
    const auto payload = [](std::string_view members) {
        return fmt::format(R"({{"page_id":"p1"{}}})", members);
    };
    const auto finding = fmt::format(R"(,"content":"{}")", kFinding);
    // Shows what an accept falls back to. A missing or unknown kind becomes text, missing semantic
    // data is stored as JSON null, and the first block of an empty page gets sort order 1.0.
    // References that cannot be read give zero sources but do not stop the accept, and one bad
    // entry drops the good one beside it.
    const Case cases[] = {
        {"after_preview_without_content",
         {.payload = payload(R"(,"kind":"decision")"), .after_preview = std::string(kOtherFinding)},
         fmt::format("decision|{}|1.0|null|1", kOtherFinding)},
        {"unknown_kind_is_text", {.payload = payload(R"(,"kind":"meeting")" + finding)},
         fmt::format("text|{}|1.0|null|1", kFinding)},
        {"no_kind_is_text", {.payload = payload(finding)}, fmt::format("text|{}|1.0|null|1", kFinding)},
        {"refs_not_an_array", {.payload = payload(finding), .refs = R"({"source_type":"a","source_id":"b"})"},
         fmt::format("text|{}|1.0|null|0", kFinding)},
        {"ref_without_source_id",
         {.payload = payload(finding), .refs = R"([{"source_type":"a","source_id":"b"},{"source_type":"c"}])"},
         fmt::format("text|{}|1.0|null|0", kFinding)},
        {"refs_not_json", {.payload = payload(finding), .refs = "not json"}, fmt::format("text|{}|1.0|null|0", kFinding)},
        {"page_from_the_column", {.payload = fmt::format(R"({{"content":"{}"}})", kFinding)},
         fmt::format("text|{}|1.0|null|1", kFinding)},
        {"document_edit_applied_as_a_block", {.type = "document_edit", .payload = payload(finding)},
         fmt::format("text|{}|1.0|null|1", kFinding)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty page p1: otherwise the sort order would climb past 1.0
        // and the SELECT below, which has no filter, would meet blocks of earlier cases.
        exec("DELETE FROM note_proposals");
        exec("DELETE FROM note_sources");
        exec("DELETE FROM note_blocks");
        exec("DELETE FROM note_pages");
        page("p1");
        plant(c.proposal);
        const auto reply = accept();
        ASSERT_EQ(reply.substr(0, 6), "{\"bloc") << reply;
        EXPECT_EQ(text("SELECT b.kind || '|' || b.content || '|' || b.sort_order || '|' || b.semantic_json || '|' || "
                       "(SELECT COUNT(*) FROM note_sources s WHERE s.block_id = b.id) FROM note_blocks b"),
                  c.want);
    }
}

TEST_F(ProposalsTest, AFailedAcceptLeavesTheProposalPendingAndWritesNothing) {
    page("p1");
    // Page p9 and its block b9 exist but belong to another scope, which lets the cases tell a row
    // that is out of reach from one that is missing.
    page("p9", test::kOtherScope, "nb9");
    exec("INSERT INTO note_blocks (id, page_id, kind, content) VALUES ('b9', 'p9', 'text', 'Theirs')");
    const auto with_page = [](std::string_view page) {
        return fmt::format(R"({{"content":"{}","page_id":"{}"}})", kFinding, page);
    };
    struct Case {
        const char* name;
        Planted proposal;
        std::string accept_id;
        std::string want;
    };
    // Rows out of scope give the same message as missing ones. 'page_of_another_scope' keeps p1 in
    // the column while the payload says p9, and the error names p9, so the payload was used. In
    // 'no_target_page' the payload's page_id is the number 7, which does not count as a page. The
    // last case aims at b9 while its payload names p1: the block is checked by its own page, so
    // naming a page of the active scope does not help.
    const Case cases[] = {
        {"missing_id", {}, "nope", "error: proposal not found"},
        {"another_scopes_proposal", {.scope = std::string(test::kOtherScope)}, "pr1", "error: proposal not found"},
        {"no_target_page", {.target_page = std::nullopt, .payload = R"({"page_id":7})"}, "pr1",
         "error: proposal missing target page"},
        {"blocked", {.payload = R"({"content":"","page_id":"p1"})"}, "pr1",
         "error: proposal quality benchmark BLOCKED: blocked quality score 20/100: artifact is empty"},
        {"page_of_another_scope", {.payload = with_page("p9")}, "pr1", "error: Note page not found: p9"},
        {"missing_page", {.target_page = "gone", .payload = fmt::format(R"({{"content":"{}"}})", kFinding)}, "pr1",
         "error: Note page not found: gone"},
        {"enrich_without_block", {.type = "enrich_block", .payload = with_page("p1")}, "pr1",
         "error: enrichment proposal missing target block"},
        {"enrich_of_a_missing_block", {.type = "enrich_block", .target_block = "nope", .payload = with_page("p1")},
         "pr1", "error: note block not found"},
        {"enrich_of_another_scopes_block", {.type = "enrich_block", .target_block = "b9", .payload = with_page("p1")},
         "pr1", "error: note block not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM note_proposals");
        plant(c.proposal);
        EXPECT_EQ(accept(c.accept_id), c.want);
        // The planted row has the id pr1 in every case, also where accept was given another id.
        EXPECT_EQ(proposal_field("status || '|' || COALESCE(decided_at, 'NULL')"), "pending|NULL");
        EXPECT_EQ(count("note_blocks"), 1);
        EXPECT_EQ(text("SELECT content || '|' || version FROM note_blocks"), "Theirs|1");
        EXPECT_EQ(count("note_activity"), 0);
        EXPECT_EQ(count("note_embeddings"), 0);
    }
}

TEST_F(ProposalsTest, AFailureAfterTheBlockWriteTakesTheWholeAcceptBack) {
    page("p1");
    exec("UPDATE note_pages SET updated_at = ?1", {kOld});
    // Planted once, before the loop: every round accepts the same proposal and so relies on the
    // previous round having been rolled back. The row is judged ready, so no warning is written
    // and the note_activity fault strikes the proposal_accepted row.
    plant({});
    // The steps are matched as parts of the SQL text and cover the writes that follow the block
    // insert, up to the COMMIT itself.
    for (const char* step : {"INSERT INTO note_sources", "UPDATE note_proposals", "UPDATE note_pages",
                             "INTO note_embeddings", "INSERT INTO note_activity", "COMMIT"}) {
        SCOPED_TRACE(step);
        db.inject_fault({.sql_contains = step});
        EXPECT_EQ(accept(), "error: disk I/O error");
        EXPECT_FALSE(db.fault_pending());
        db.clear_fault();
        EXPECT_EQ(proposal_field("status"), "pending");
        // Counts cannot be negative, so a sum of 0 means that all four tables are empty.
        EXPECT_EQ(count("note_blocks") + count("note_sources") + count("note_embeddings") + count("note_activity"), 0);
        EXPECT_EQ(text("SELECT updated_at FROM note_pages"), kOld);
    }
    // With no fault set the same proposal goes through, which also shows that the failed rounds
    // left no transaction open on the handle.
    EXPECT_EQ(accept().substr(0, 6), "{\"bloc");
    EXPECT_EQ(count("note_blocks"), 1);
}

TEST_F(ProposalsTest, AWarningThatCannotBeWrittenDoesNotStopTheAccept) {
    page("p1");
    plant({.refs = "[]"});
    // The fault strikes once. Empty references make the accept write a warning first, so the
    // warning is lost and the later proposal_accepted row, written by the same kind of statement,
    // gets through.
    db.inject_fault({.sql_contains = "INSERT INTO note_activity"});
    EXPECT_EQ(accept().substr(0, 6), "{\"bloc");
    EXPECT_EQ(proposal_field("status"), "accepted");
    EXPECT_EQ(text("SELECT group_concat(event_type) FROM note_activity"), "proposal_accepted");
}

TEST_F(ProposalsTest, AcceptingAnEnrichmentRewritesItsBlock) {
    page("p1");
    exec("INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, ai_context_json) VALUES "
         "('b1', 'p1', 'decision', 'Old text', '{\"topics\":[]}', '{\"origin\":\"user\"}')");
    plant({.type = "enrich_block",
           .target_block = "b1",
           .payload = fmt::format(R"({{"content":"{}","page_id":"p1","semantic":{{"topics":["legal"]}}}})", kFinding)});
    EXPECT_EQ(accept(), R"({"block_id":"b1","changed":true,"page_id":"p1","status":"accepted"})");
    // Members present in the payload replace those of the block, and absent ones stay: semantic is
    // new while ai_context keeps its user origin. The version goes from 1 to 2.
    EXPECT_EQ(text("SELECT content || '|' || semantic_json || '|' || ai_context_json || '|' || version FROM note_blocks"),
              fmt::format(R"({}|{{"topics":["legal"]}}|{{"origin":"user"}}|2)", kFinding));
    // An enrichment writes no sources, although the planted proposal carries the one reference of
    // kRef.
    EXPECT_EQ(count("note_sources"), 0);
    EXPECT_EQ(text("SELECT block_id || '|' || page_id FROM note_activity"), "b1|p1");

    // Without content in the payload the text stays; the version still counts the change.
    plant({.id = "pr2",
           .type = "enrich_block",
           .target_block = "b1",
           .payload = R"({"ai_context":{"origin":"qel"},"page_id":"p1"})",
           .after_preview = std::string(kOtherFinding)});
    EXPECT_EQ(accept("pr2"), R"({"block_id":"b1","changed":true,"page_id":"p1","status":"accepted"})");
    EXPECT_EQ(text("SELECT content || '|' || ai_context_json || '|' || version FROM note_blocks"),
              fmt::format(R"({}|{{"origin":"qel"}}|3)", kFinding));
    EXPECT_EQ(text("SELECT text_for_embedding FROM note_embeddings"), kOtherFinding);
}

TEST_F(ProposalsTest, AnyPendingProposalOfTheScopeCanBeAcceptedHoweverOld) {
    page("p1");
    plant({.created_at = "2020-01-01 00:00:00"});
    // Adds 250 pending rows beside the one dated 2020. The accept must find pr1 by its id: a
    // search through a limited list of the newest proposals would miss it.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
         "INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, after_preview, "
         "user_visible_diff) SELECT 'newer' || i, 'add_block', 'p1', 'T' || i, 'R', 'A', 'D' FROM n");
    EXPECT_EQ(accept().substr(0, 6), "{\"bloc");
}

TEST_F(ProposalsTest, TwoHandlesAcceptingOneProposalWriteOneBlock) {
    page("p1");
    auto other = test::open_db(dir.path());
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto id = fmt::format("pr{}", i);
        plant({.id = id});
        // As in the filing race, a result that was not set by the thread reads as a failure.
        Result<Json> theirs = fail("not run");
        std::thread t([&] { theirs = accept_note_proposal_data(other, id); });
        auto ours = accept_note_proposal_data(db, id);
        t.join();
        ASSERT_TRUE(ours) << ours.error().message();
        ASSERT_TRUE(theirs) << theirs.error().message();
        // Exactly one handle makes the change. The other finds the proposal decided and still
        // succeeds, with the status accepted and changed false.
        EXPECT_NE((*ours)["changed"], (*theirs)["changed"]);
        EXPECT_EQ((*ours)["status"], "accepted");
        EXPECT_EQ((*theirs)["status"], "accepted");
    }
    // One block, one source and one feed row for each of the ten rounds; a double accept would
    // push these counts above ten.
    EXPECT_EQ(count("note_blocks"), 10);
    EXPECT_EQ(count("note_sources"), 10);
    EXPECT_EQ(count("note_activity"), 10);
}

TEST_F(ProposalsTest, RejectingMarksOnlyAProposalOfTheScope) {
    // No page p1 is created here, as a reject works on the proposal row and does not need its
    // target page.
    plant({});
    plant({.id = "theirs", .scope = std::string(test::kOtherScope)});
    EXPECT_EQ(reject_note_proposal_data(db, "pr1").value().dump(), R"({"changed":true,"status":"rejected"})");
    EXPECT_EQ(proposal_field("status"), "rejected");
    EXPECT_NE(proposal_field("decided_at"), "NULL");
    // The feed row names the proposal but no page or block, and its title is a fixed text and not
    // that of the proposal.
    EXPECT_EQ(activity(), "proposal_rejected|AI note proposal rejected|User rejected the proposal.|-|-|pr1");
    // Again: still a change the user made, so it is recorded again.
    EXPECT_EQ(reject_note_proposal_data(db, "pr1").value().dump(), R"({"changed":true,"status":"rejected"})");
    EXPECT_EQ(count("note_activity"), 2);
    // A rejected proposal cannot be accepted afterwards: the call succeeds, reports the status it
    // found and changes nothing.
    EXPECT_EQ(accept(), R"({"changed":false,"status":"rejected"})");

    // An id of no proposal of this scope rejected nothing and must not say it did.
    for (const char* id : {"nope", "theirs"}) {
        SCOPED_TRACE(id);
        auto r = reject_note_proposal_data(db, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "proposal not found");
        EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    }
    EXPECT_EQ(proposal_field("status", "theirs"), "pending");
    EXPECT_EQ(count("note_activity"), 2);

    // Unlike the warning before an accept, the feed row of a reject is not optional: if it cannot
    // be written, the whole call reports the error.
    db.inject_fault({.sql_contains = "INSERT INTO note_activity"});
    auto failed = reject_note_proposal_data(db, "pr1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk I/O error");
    EXPECT_EQ(count("note_activity"), 2);
}

}  // namespace proposals_test
}  // namespace qv::notes::store
