// The Qel work and document-proposal commands through the real bridge and dispatcher on a real
// listener.db: the four that wait for the model refuse and write nothing when there is no
// server, the others work without one, and with the model-server double answering after 5 s
// the pass-starting commands answer before their pass ends.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "llm/scripted_engine.h"
#include "notes/document_qel.h"
#include "notes/qel_pass.h"
#include "notes/qel_work.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace notes_qel_commands_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts each test with no model server and with the Qel work tables in place; a test that wants a
// server calls attach() itself.
struct QelCommandTest : test::CommandTest {
    void SetUp() override {
        test::CommandTest::SetUp();
        // Replaces the search for a server with one that finds nothing, so a server installed on
        // the test machine cannot change the outcome.
        host().find_server = [] { return std::optional<std::filesystem::path>{}; };
        ASSERT_TRUE(notes::qel_work::ensure_qel_work_schema(state->db));
    }
    std::string page() { return call_json("create_note_page", R"({"title":"Plan"})")["id"]; }
    // Gives -1 when the query fails or returns no row, so a broken query cannot pass for the count
    // of 0 that several tests expect.
    std::int64_t count(std::string_view sql) {
        auto v = state->db.query_one(sql, {}, [](const db::Statement& row) { return row.get<std::int64_t>(0); });
        return v && *v ? **v : -1;
    }
    // The document goes in as JSON text, while the anchor is a JSON value of its own; that lets a
    // caller pass an object or null, or erase the key afterwards.
    json work_args(const std::string& page_id, json anchor, std::string_view mode = "once") {
        return {{"pageId", page_id}, {"documentJson", "{}"}, {"anchorJson", std::move(anchor)},
                {"prompt", "Draft the risks"}, {"mode", mode}, {"sourcePolicy", "local_first"}};
    }
    // The props reply is queued before is_ready() is asked. A failed ASSERT here leaves this
    // helper alone, and the calling test goes on.
    void attach(test::FakeLlmServer& srv) {
        srv.answer_probes();
        host().engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
        srv.push(test::props_reply(8192));
        ASSERT_TRUE(host().engine.is_ready());
    }
    json work(const std::string& id) { return call_json("get_note_qel_work", json{{"workId", id}}.dump()); }
    // A failed count is -1 and so reads as "still working", which keeps a polling caller waiting
    // instead of letting it finish early.
    bool no_run_working() { return count("SELECT COUNT(*) FROM note_ai_block_runs WHERE status = 'working'") == 0; }
};

TEST_F(QelCommandTest, WithoutAServerTheWaitingCommandsWriteNothingAndTheOthersWork) {
    const auto p = page();
    for (auto [command, args] :
         {std::pair{"create_note_qel_work", work_args(p, json::object())},
          {"create_note_qel_proposal", json{{"pageId", p}, {"documentJson", "{}"}, {"anchorJson", nullptr}, {"prompt", "x"}}}}) {
        auto r = call(command, args.dump());
        EXPECT_EQ(r.body, "No AI server found") << command;
    }
    // Both tables are counted before the rest of the test creates anything, so 0 can be put down
    // to the two refused commands.
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_ai_blocks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_proposals"), 0);

    auto standing = call_json("create_standing_note_qel_work",
                              json{{"pageId", p}, {"title", "Digest"}, {"prompt", "Summarise"}, {"cadence", "hourly"}}.dump());
    const std::string id = standing["id"];
    EXPECT_EQ(standing["mode"], "standing");
    EXPECT_EQ(standing["status"], "working");
    // One argument object serves both commands; resume needs no message, as the last test shows by
    // sending it the id alone.
    for (auto command : {"resume_note_qel_work", "send_note_qel_followup"}) {
        auto r = call(command, json{{"workId", id}, {"message", "more"}}.dump());
        EXPECT_EQ(r.body, "No AI server found") << command;
    }
    // The single entry dates from before the refusals. An accepted follow-up appends "Follow-up
    // queued", so a size of 1 shows that the refused one left no trace.
    EXPECT_EQ(work(id)["live_feed"].size(), 1u);
    EXPECT_EQ(call_json("pause_note_qel_work", json{{"workId", id}}.dump())["status"], "paused");
    EXPECT_EQ(call_json("set_note_qel_work_auto_apply", json{{"workId", id}, {"enabled", true}}.dump()),
              (json{{"auto_apply", true}, {"work_id", id}}));
    EXPECT_EQ(call("set_note_qel_work_auto_apply", R"({"workId":"nope","enabled":true})").body, "work not found");
    // Accepting does not close the work to a later decision: the reject that follows still reports
    // a change.
    EXPECT_EQ(call_json("accept_note_qel_work", json{{"workId", id}}.dump()), (json{{"changed", true}, {"status", "accepted"}}));
    EXPECT_EQ(call_json("reject_note_qel_work", json{{"workId", id}}.dump()), (json{{"changed", true}, {"status", "rejected"}}));
    EXPECT_EQ(call("get_note_qel_work", R"({"workId":"nope"})").body, "Query returned no rows");

    // Filed through the data function because the command of the same purpose waits for the model,
    // which this test does without.
    auto filed = notes::document::create_note_qel_proposal_job_data(state->db, p, json::object(), "Tighten");
    ASSERT_TRUE(filed);
    const auto reject = json{{"proposalId", filed->id}}.dump();
    const auto first = call("reject_note_document_proposal", reject);
    // A second reject must give the same body as the first, so a repeated click in the page does
    // no harm.
    EXPECT_EQ(first.body, call("reject_note_document_proposal", reject).body);
    EXPECT_EQ(json::parse(first.body)["status"], "rejected");
    EXPECT_TRUE(statuses().empty());
}

TEST_F(QelCommandTest, ArgumentsAreDecodedBeforeAnythingRuns) {
    const auto p = page();
    auto args = work_args(p, json::object());
    // A missing anchorJson is a decoding error, whereas an explicit null is accepted, as the
    // standing work in the next test shows.
    args.erase("anchorJson");
    auto r = call("create_note_qel_work", args.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("anchorJson"), std::string::npos) << r.body;
    // 3.5 is a number but no whole version. The 400 names the argument, not the unknown proposal
    // "x", so decoding comes before the lookup.
    r = call("accept_note_document_proposal", R"({"proposalId":"x","baseVersion":3.5})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("baseVersion"), std::string::npos) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_ai_blocks"), 0);
}

TEST_F(QelCommandTest, PassStartingCommandsAnswerBeforeTheirPassEnds) {
    test::FakeLlmServer srv;
    attach(srv);
    // Every model request answers only after 5 s, and then with an error.
    for (int i = 0; i < 4; ++i) srv.push(test::props_reply(8192));
    srv.set_fallback({.status = 500, .delay = 5s});
    const auto p = page();
    // Matches the page-busy error text as well as the status, so a run that failed on the server's
    // 500 is not counted here.
    const auto busy_runs = [&] {
        return count(fmt::format("SELECT COUNT(*) FROM note_ai_block_runs WHERE status = 'failed' AND error = '{}'",
                                 notes::qel_loop::kPageBusy));
    };
    std::string id;
    {
        // Another pass holds the page: the passes these commands start are refused, after they answered.
        auto held = notes::qel_loop::try_claim_page(p);
        ASSERT_TRUE(held);
        // Standing works created here get their first pass at once; a null anchor is handed on.
        auto created = call_json("create_note_qel_work", work_args(p, nullptr, "standing").dump());
        EXPECT_EQ(created["status"], "working");
        id = created["id"];
        // Waits for the run row and for the work's own status, since the checks after it read
        // both.
        EXPECT_TRUE(test::wait_until([&] { return busy_runs() == 1 && work(id)["status"] == "failed"; },
                                     test::kStartUpLimit));
        EXPECT_EQ(work(id)["title"], "Qel could not finish");

        auto followed = call_json("send_note_qel_followup", json{{"workId", id}, {"message", "also Q3"}}.dump());
        EXPECT_EQ(followed["status"], "working");
        EXPECT_EQ(followed["live_feed"].back()["title"], "Follow-up queued");
        EXPECT_TRUE(test::wait_until([&] { return busy_runs() == 2 && work(id)["status"] == "failed"; },
                                     test::kStartUpLimit));
        const auto folded = work(id);
        std::vector<std::string> titles;
        for (const auto& entry : folded["live_feed"]) titles.push_back(entry["title"]);
        // Searched by title instead of by position, because the refused pass may add entries after
        // this one.
        EXPECT_NE(std::find(titles.begin(), titles.end(), "Re-running with merged request"), titles.end());
        // The merge cannot get a model answer here, so the old prompt, "Also: " and the new
        // message are joined: "Draft the risks" and "also Q3".
        EXPECT_EQ(folded["prompt"], "Draft the risks\n\nAlso: also Q3");   // the merge's fallback
    }

    // The claim on the page ended with the block above, so this pass can take the page and run
    // into the delayed 500s.
    auto resumed = call_json("resume_note_qel_work", json{{"workId", id}}.dump());
    EXPECT_EQ(resumed["status"], "working");
    EXPECT_EQ(resumed["next_run_after"], nullptr);
    EXPECT_TRUE(test::wait_until([&] { return no_run_working() && work(id)["status"] != "working"; }, test::kStartUpLimit));
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_ai_block_runs WHERE request = 'Resume this always-updated Qel work block.'"), 1);

    auto proposal = call_json("create_note_qel_proposal",
                              json{{"pageId", p}, {"documentJson", "{}"}, {"anchorJson", {{"blockKey", "b1"}}}, {"prompt", "Tighten"}}.dump());
    EXPECT_EQ(proposal["status"], "researching");
    const std::string pid = proposal["id"];
    // Either end state will do, as the model answers with errors; waiting for one keeps the pass
    // from outliving the test's database.
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto status = call_json("get_note_proposal", json{{"proposalId", pid}}.dump())["status"];
            return status == "pending" || status == "failed";
        },
        test::kStartUpLimit));
}

}  // namespace notes_qel_commands_test
}  // namespace qv::commands
