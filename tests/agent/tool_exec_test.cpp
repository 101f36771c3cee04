// The one entry of tool calls: its log line, the note-session guard and the dispatch by name.
#include <memory>

#include "agent/tool_context.h"
#include "agent_fixture.h"
#include "core/text.h"

namespace qv::agent::test {
namespace {

// Runs tools by name and checks the answer, the error text and the log. kContinue is the fixed
// reply think gives whatever its arguments. The note session hangs on ctx.pending_note_edit: while
// a slot is set, store_fact is turned away, and after the reset the same call goes through.
constexpr std::string_view kContinue =
    "Continue. If this thought is only a plan, execute the needed tools before responding. A plan is not done; "
    "only a real result, blocked state, or queued task with an id is a valid outcome.";

using ToolExec = AgentTest;

TEST_F(ToolExec, NamesCompareByteForByte) {
    for (std::string_view name : {"Think", " think", "think ", "STORE_FACT", "no_such_tool", ""})
        EXPECT_EQ(failure(name), fmt::format("Unknown tool: {}", name));
}

TEST_F(ToolExec, LogsTheCallWithAHundredCharacterPreview) {
    // The two-byte é sets a cut by characters apart from a cut by bytes: the preview is 12
    // characters of JSON up to the opening quote, then é, then 87 x, which makes 100 characters
    // but 101 bytes.
    std::string long_thought = "é" + std::string(200, 'x');
    ok("think", {{"thought", long_thought}});
    std::string compact = nlohmann::json{{"thought", long_thought}}.dump();
    EXPECT_TRUE(logs.contains(fmt::format("[agent-tool] Executing: think({})", take_utf8_chars(compact, 100))));
    // A default json is null, not an empty object; the call must still succeed and be logged.
    ok("get_stats", nlohmann::json());
    EXPECT_TRUE(logs.contains("[agent-tool] Executing: get_stats(null)"));
}

TEST_F(ToolExec, ANoteSessionTakesOnlyTheNoteToolkit) {
    ctx.pending_note_edit = std::make_shared<PendingNoteEditSlot>();
    EXPECT_EQ(failure("store_fact", {{"entity", "acme"}, {"attribute", "ceo"}, {"value", "Dana"}}),
              "'store_fact' isn't part of the Note workspace toolkit. If you want to record an action item, "
              "deadline, or commitment, include it inline in your propose_note_edit markdown (e.g. as a checklist "
              "or a \"## Next steps\" section). If you need facts about an entity, use get_entity; for free-form "
              "lookup, use search_facts or search_notes. Available Note tools: think, search_facts, get_entity, "
              "search_notes, read_note, list_meetings, get_meeting_summary, get_person_history, web_search, "
              "read_page, propose_note_edit.");
    // The refusal comes before the tool does any work, so no row was written.
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 0);
    // Not named in the message, yet part of the toolkit.
    for (std::string_view name : {"market_quote", "inspect_open_note"}) {
        // These two may fail here for reasons of their own, so the test rules out just the guard's
        // message.
        auto r = run(name);
        if (!r) {
            EXPECT_FALSE(r.error().message().starts_with(fmt::format("'{}' isn't part", name))) << name;
        }
    }
    EXPECT_EQ(ok("think", {{"thought", "plan"}}), kContinue);
    ctx.pending_note_edit.reset();
    EXPECT_TRUE(run("store_fact", {{"entity", "acme"}, {"attribute", "ceo"}, {"value", "Dana"}}).has_value());
}

TEST_F(ToolExec, ThinkLogsTheFirstTextItFindsAndAlwaysGoesOn) {
    struct Case {
        nlohmann::json args;
        std::string line;
    };
    // The key decides, not the order written: reasoning wins over text. A thought that is not a
    // string (42) is passed over for the next key, no text at all logs an empty thought, and 301
    // characters are cut to 300.
    const Case cases[] = {
        {{{"plan", "look up acme"}}, "[agent] THINK: look up acme"},
        {{{"text", "b"}, {"reasoning", "a"}}, "[agent] THINK: a"},
        {{{"thought", 42}, {"description", "d"}}, "[agent] THINK: d"},
        {nlohmann::json::object(), "[agent] THINK: "},
        {{{"thought", std::string(301, 'y')}}, "[agent] THINK: " + std::string(300, 'y')},
    };
    for (const auto& c : cases) {
        // Without this, a line left by an earlier case could satisfy the check.
        logs.clear();
        EXPECT_EQ(ok("think", c.args), kContinue);
        EXPECT_TRUE(logs.contains(c.line)) << c.args.dump();
    }
}

}  // namespace
}  // namespace qv::agent::test
