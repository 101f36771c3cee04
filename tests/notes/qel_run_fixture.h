// The page-editor controller and the work pass against the scripted model-server double on a
// real listener.db: pages as editor documents, the model's replies as tool calls, and the
// scratchpad row read back (a trigger counts its writes).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "llm/scripted_engine.h"
#include "notes/qel_controller_run.h"
#include "notes/qel_work.h"
#include "notes_fixture.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"

namespace qv::test {

// A Lexical document whose top-level nodes are paragraphs of these texts.
inline std::string paragraphs_document(const std::vector<std::string>& texts) {
    // Set to an array explicitly, so that an empty list of texts gives [] and not null.
    nlohmann::json children = nlohmann::json::array();
    // One paragraph for each text, blank ones included. The extra pair of braces round the text
    // node makes the paragraph's children an array holding one object.
    for (const auto& t : texts)
        children.push_back({{"type", "paragraph"}, {"children", {{{"type", "text"}, {"text", t}}}}});
    return nlohmann::json{{"root", {{"type", "root"}, {"children", children}}}}.dump();
}

// The arguments go in as dumped text, since a tool call carries its arguments as a JSON string and
// not as a nested object.
inline FakeReply decide(const nlohmann::json& args) {
    return {.body = tool_call_reply("page_editor_decide", args.dump())};
}
// Answers the reading of one chunk. `per_block` is an array with one entry per block: its id, its
// relevance and a note.
inline FakeReply chunk_read(const nlohmann::json& per_block, const std::string& summary = "The launch plan.") {
    return {.body = tool_call_reply("read_page_chunk", nlohmann::json{{"summary", summary}, {"per_block", per_block}}.dump())};
}
// Answers the measuring call, which both the controller's verify step and the assembly of an
// agent's edit make.
inline FakeReply judge(const nlohmann::json& args) {
    return {.body = tool_call_reply("measure_against_target", args.dump())};
}
// A reply that does arrive but reports a failure, so the caller meets an HTTP error and not a
// silent server.
inline FakeReply server_error() { return {.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"}; }

// The three-block page of the main path and the replies that take it to a verified replace.
inline const std::vector<std::string> kLaunchPage = {
    "Launch plan", "Alpha ships in March pending the legal review of the pricing page.", "Beta follows in May."};
inline const std::string kLaunchRequest = "Update the alpha date with what legal told us";
inline const std::string kReplacement =
    "Alpha ships on June 17: legal finished the review of the pricing page on May 30, and Ben owns the rollout "
    "checklist with Ann as the second reviewer for the enterprise tier announcement and the partner briefing.";

// The order is the script: read the page, plan, write, verify, be judged, finish. The judge's
// reply stands between verify and done because the verify action sets off the measuring. Ids b1 to
// b3 follow the paragraphs of kLaunchPage, the anchor is the start of the second one, and s1 is
// the single planned step.
inline std::vector<FakeReply> main_path_replies() {
    return {chunk_read({{{"block_id", "b1"}, {"relevance", 0.3}, {"note", "Title."}},
                        {{"block_id", "b2"}, {"relevance", 0.9}, {"note", "The alpha date."}},
                        {{"block_id", "b3"}, {"relevance", 0.2}, {"note", " "}}}),
            decide({{"action", "commit_plan"},
                    {"reasoning", "One step on the alpha block."},
                    {"plan_steps", {{{"description", "Replace the alpha date with the date legal gave."},
                                     {"anchor", "Alpha ships in March"},
                                     {"relies_on_facts", {"f1", "f3"}}}}}}),
            decide({{"action", "execute_step"},
                    {"reasoning", "Write the new date."},
                    {"plan_step_id", "s1"},
                    {"op", {{"kind", "replace"}, {"anchor", "Alpha ships in March"}, {"markdown", kReplacement}}}}),
            decide({{"action", "verify"}, {"reasoning", "Every step is done."}}),
            judge({{"pass", true}, {"verdict", "ready"}, {"score", 92}, {"summary", "Grounded and specific."}}),
            decide({{"action", "done"}, {"reasoning", "Verified."}, {"done_rationale", "Alpha date updated."}})};
}

// googletest builds a new fixture for each test, so the database, the reply queue and the request
// list start fresh and nothing scripted for one test reaches the next.
struct QelRunTest : ::testing::Test {
    NotesDb store;
    ScriptedEngine model;
    LogCapture logs{true};
    ManualClock clock;

    void SetUp() override {
        model.settle_readiness();   // n_ctx 8192: c 1064, a span of 3192 characters
        // Has to come before the triggers, because SQLite refuses a trigger on a table that does
        // not exist.
        ASSERT_TRUE(notes::qel_work::ensure_qel_work_schema(store.db));
        store.exec("CREATE TABLE pad_writes (n INTEGER)");
        // Two triggers, because a write may be an insert or an update. An upsert counts once: a
        // new row fires the first, an existing row the second.
        store.exec("CREATE TRIGGER pad_write_i AFTER INSERT ON note_qel_scratchpad BEGIN INSERT INTO pad_writes VALUES (1); END");
        store.exec("CREATE TRIGGER pad_write_u AFTER UPDATE ON note_qel_scratchpad BEGIN INSERT INTO pad_writes VALUES (1); END");
    }
    // Adds to the queue and does not replace it, so several calls build one script in order.
    void script(const std::vector<FakeReply>& replies) {
        for (const auto& r : replies) model.srv.push(r);
    }
    std::int64_t pad_writes() { return store.count("pad_writes"); }
    // The tool each chat request forced or offered first, in order.
    std::vector<std::string> tools_asked() const {
        std::vector<std::string> out;
        for (const auto& c : model.chats()) {
            // A plain chat has no tools key. The empty default turns it into "(none)", so the list
            // keeps one entry per request.
            const auto tools = c.value("tools", nlohmann::json::array());
            out.push_back(tools.empty() ? std::string("(none)") : tools[0]["function"]["name"].get<std::string>());
        }
        return out;
    }
    // Counts requests by their first tool only; a tool offered further down a request's list is
    // not seen here.
    std::int64_t asked(std::string_view tool) const {
        const auto all = tools_asked();
        return std::count(all.begin(), all.end(), tool);
    }
    // The stored scratchpad column of `work_id`.
    nlohmann::json stored(const std::string& work_id, const std::string& column) {
        // Reads the row from the database and not from memory, so it shows what was really saved.
        // The column has to hold JSON, or the parse throws.
        return nlohmann::json::parse(
            store.text("SELECT " + column + " FROM note_qel_scratchpad WHERE work_id = '" + work_id + "'"));
    }
    // The stored notes of `work_id` as "kind: text".
    std::vector<std::string> notes_of(const std::string& work_id) {
        std::vector<std::string> out;
        for (const auto& n : stored(work_id, "notes_json"))
            out.push_back(n["kind"].get<std::string>() + ": " + n["text"].get<std::string>());
        return out;
    }
};

}  // namespace qv::test
