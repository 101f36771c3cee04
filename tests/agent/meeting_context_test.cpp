// The meeting block of a prep run on a real listener.db (whole texts), the progress labels of
// tool calls, and the prep-deep run around the loop with the research planner installed.
#include <functional>

#include "agent/meeting_context.h"
#include "agent/prep_deep.h"
#include "agent/progress.h"
#include "db/preps.h"
#include "loop_fixture.h"
#include "meeting/new_prep_task.h"
#include "memory/fact_store.h"

namespace qv::agent::test {
namespace {

using nlohmann::json;
using qv::test::chat_reply;

// These tests fill a real database through the helpers below and compare the text of the block
// built from it, so a changed space or line break in that text counts as a failure.
struct MeetingContext : AgentTest {
    // No goal can be given here, so a test that needs the Goal line creates its prep directly. A
    // fatal assertion in a helper returns from the helper, not from the test that called it.
    void prep(std::string_view id, std::string_view title, std::optional<std::string_view> people = std::nullopt,
              std::optional<std::string_view> topics = std::nullopt) {
        ASSERT_TRUE(db::create_meeting_prep(db, id, title, people, topics, std::nullopt));
    }
    // The upsert takes no note in this call, so a note is written straight into the row
    // afterwards, using the id the upsert returned.
    void fact(std::string_view entity, std::string_view attribute, std::string_view value,
              std::optional<std::string_view> note = std::nullopt) {
        auto id = memory::LocalFactStore(db).upsert(entity, attribute, value, false, "meeting", std::nullopt);
        ASSERT_TRUE(id);
        if (note) exec("UPDATE facts SET context_note = ?1 WHERE id = ?2", {*note, *id});
    }
};

// Ends the block of a prep that exists, after whatever briefing and research lines come before it.
constexpr std::string_view kClosing =
    "\n\nFocus your responses on THIS meeting. The user is preparing for it RIGHT NOW.";
// Takes the place of the outline line when the prep has no generated notes.
constexpr std::string_view kEmptyBriefing =
    "\n\nBRIEFING: Empty — no sections yet. Use add_to_briefing to create content.";

// An id that matches no prep yields an empty string, not a block with blank fields.
TEST_F(MeetingContext, AnUnknownPrepGivesNothing) { EXPECT_EQ(build_meeting_context(db, "nope"), ""); }

// The people field drives the lookup here: "Dana Reyes" finds the entity dana_reyes, and
// underscores in entity and attribute names are shown as spaces.
TEST_F(MeetingContext, NamesThePrepItsPeoplesKnowledgeTheBriefingAndQueuedResearch) {
    ASSERT_TRUE(db::create_meeting_prep(db, "p1", "Acme renewal", "Dana Reyes, Lee Park", "pricing", "Close by May"));
    // Stored before home_city but expected after it: the facts of an entity are listed by
    // attribute name, not by insertion. The note follows the value in parentheses.
    fact("dana_reyes", "role", "CFO", "from the March call");
    fact("dana_reyes", "home_city", "Oslo");
    // A fact with an empty value prints no line of its own, yet the entity keeps its heading, so
    // the expected text has a bare [lee park].
    fact("lee_park", "team", "");
    // Four of these lines count as sections: the two # headings, the line that is bold from end to
    // end, and the ▸ line. Indentation, trailing spaces and a carriage return are stripped from
    // the title. Plain text, a lone ** and a bullet are passed over.
    ASSERT_TRUE(db::update_meeting_prep_field(db, "p1", "generated_notes",
                                              "# Acme renewal\n  ## Context  \r\n**Key numbers**\nplain text\n**\n"
                                              "▸ Plan\n- bullet"));
    // Two identical tasks count as two, which gives the "2 research tasks" line; they are not
    // merged by description.
    for (int k = 0; k < 2; ++k)
        ASSERT_TRUE(db::add_agent_task(db, {.task_type = "research", .description = "dig", .prep_id = "p1"}));

    EXPECT_EQ(shown_marks(build_meeting_context(db, "p1")),
              "YOU ARE PREPARING FOR THIS SPECIFIC MEETING:\nPrep ID: p1\n<outside source=\"the meeting's calendar "
              "entry\">\nTitle: Acme renewal\nPeople: Dana Reyes, Lee Park\nTopics: pricing\nGoal: Close by May\n"
              "</outside>\n\nKNOWLEDGE RELEVANT TO THIS MEETING:"
              "\n\n[dana reyes]\n  home city = Oslo\n  role = CFO (from the March call)"
              "\n\n[lee park]"
              "\n\nBRIEFING: 4 sections in order: [Acme renewal → Context → Key numbers → Plan]. To edit: get_briefing "
              "→ update_briefing. To add: add_to_briefing. When adding/editing, think about WHERE it fits in the "
              "sequence — the briefing should flow logically (context first, then details, then strategy)."
              "\n\nBACKGROUND: 2 research tasks still pending for this meeting." +
                  std::string(kClosing));
}

// With no people and no topics the title is the sole source of names. It can match by one of its
// longer words or by containing the whole entity name.
TEST_F(MeetingContext, WithoutPeopleOrTopicsTheTitleFindsEntitiesByName) {
    fact("acme_corp", "plan", "enterprise");
    fact("big_co", "plan", "starter");
    // A control: none of the titles mentions zeta, so this entity would appear in the output if
    // the title search let unrelated entities through.
    fact("zeta_ltd", "plan", "none");
    struct Case { const char* title; std::string knowledge; };
    // In the second title "Big" has three letters and cannot match as a word, so the placeholder
    // appears. In the third the same entity is found because its full name, "Big Co", stands in
    // the title. The entities are not listed in title order: acme corp comes first although Big Co
    // is named first.
    const Case cases[] = {
        {"ACME quarterly", "\n\n[acme corp]\n  plan = enterprise"},   // a word of 4 letters or more
        {"Big quarterly", "\n  No specific knowledge yet. Research what you can to help the user prepare."},
        {"Sync with Big Co and Acme", "\n\n[acme corp]\n  plan = enterprise\n\n[big co]\n  plan = starter"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each title gets its own prep, t1 to t3, while the three facts are shared by all of them.
        auto id = fmt::format("t{}", ++n);
        prep(id, c.title);
        EXPECT_EQ(shown_marks(build_meeting_context(db, id)),
                  fmt::format("YOU ARE PREPARING FOR THIS SPECIFIC MEETING:\nPrep ID: {}\n<outside source=\"the "
                              "meeting's calendar entry\">\nTitle: {}\n</outside>\n\nKNOWLEDGE RELEVANT TO THIS "
                              "MEETING:",
                              id, c.title) +
                      c.knowledge + std::string(kEmptyBriefing) + std::string(kClosing));
    }
}

// The placeholder seen in the title search is not used when the prep names people. A person with
// no stored facts leaves neither a heading nor a sentence under the knowledge line.
TEST_F(MeetingContext, EntitiesWithoutFactsAddNoPlaceholder) {
    prep("p1", "Intro", "Nobody Known");
    EXPECT_EQ(shown_marks(build_meeting_context(db, "p1")),
              "YOU ARE PREPARING FOR THIS SPECIFIC MEETING:\nPrep ID: p1\n<outside source=\"the meeting's calendar "
              "entry\">\nTitle: Intro\nPeople: Nobody Known\n</outside>\n\nKNOWLEDGE RELEVANT TO THIS MEETING:" +
                  std::string(kEmptyBriefing) + std::string(kClosing));
}

// The limit covers the fact lines of the whole block, not of each entity, so a first entity with
// many facts can use up the space of those after it.
TEST_F(MeetingContext, FactLinesStopAt8000Bytes) {
    // Alpha Co is named first and so is written first. Its 90 lines of 100 bytes would need 9000
    // bytes; 80 of them, attr 000 to attr 079, fill the 8000 exactly. The zero-padded numbers keep
    // name order equal to number order.
    prep("p1", "Review", "Alpha Co, Beta Co");
    // "\n  attr 000 = " is 14 bytes; with a 86-byte value each line is 100 bytes.
    for (int k = 0; k < 90; ++k) fact("alpha_co", fmt::format("attr_{:03}", k), std::string(86, 'v'));
    fact("beta_co", "plan", "never shown");
    auto block = build_meeting_context(db, "p1");
    // Measuring starts behind the heading, because the heading's own bytes are not part of the
    // 8000.
    auto start = block.find("[alpha co]") + std::string_view("[alpha co]").size();
    auto end = block.find("\n\nBRIEFING:");
    EXPECT_EQ(end - start, 8000u);
    EXPECT_NE(block.find("  attr 079 = "), std::string::npos);
    EXPECT_EQ(block.find("  attr 080 = "), std::string::npos);
    // Not even the heading of the second entity is written once the space is spent. The search is
    // case-sensitive, so the "Beta Co" in the People line does not match it.
    EXPECT_EQ(block.find("beta co"), std::string::npos);
}

// A title such as "Séction 00" takes 11 bytes, since é is two, and each arrow with its spaces
// takes 5. Forty titles would need 40 × 11 + 39 × 5 = 635 bytes, well past the limit.
TEST_F(MeetingContext, TheBriefingOutlineIsCutAt250Bytes) {
    prep("p1", "Review");
    std::string notes;
    for (int k = 0; k < 40; ++k) notes += fmt::format("## Séction {:02}\n", k);
    ASSERT_TRUE(db::update_meeting_prep_field(db, "p1", "generated_notes", notes));
    auto block = build_meeting_context(db, "p1");
    // The count in front of the outline stays at 40 although most of the titles are cut off, so
    // the model still learns how many sections there are.
    auto open = block.find("40 sections in order: [") + std::string_view("40 sections in order: [").size();
    auto outline = block.substr(open, block.find("]. To edit") - open);
    EXPECT_LE(outline.size(), 250u);
    // Fifteen titles with their arrows take 240 bytes, so the cut must fall inside the sixteenth
    // title. The two bounds leave open the exact byte at which it stops.
    EXPECT_GT(outline.size(), 240u);
    EXPECT_TRUE(outline.starts_with("Séction 00 → Séction 01 → "));
}

// --- progress labels ------------------------------------------------------------------------

TEST(ProgressForTool, LabelsAndSummariesByTool) {
    // The length reaches the summary just for a proposed edit without a title, as in "replace (812
    // chars)"; with a title the title is shown instead.
    struct Case { const char* tool; json args; std::size_t length; const char* title; std::string summary; };
    // Longer than the 180 characters kept of a thought, so the first case also checks the cut. Ids
    // are cut sooner, at 40.
    const std::string long_thought(200, 't');
    // An argument that is not a string counts as missing: the numeric plan is skipped and
    // reasoning is used, ahead of text. Queries are put in quotes, but an empty or missing one
    // gives an empty summary, not a pair of quotes. An unlisted tool falls back to "Tool: " and
    // its name, and arguments that are an array are tolerated.
    const Case cases[] = {
        {"think", {{"plan", 3}, {"reasoning", long_thought}, {"text", "later"}}, 0, "Thinking", std::string(180, 't')},
        {"think", {{"thought", 1}}, 0, "Thinking", ""},
        {"read_note", {{"page_id", std::string(50, 'p')}}, 0, "Reading another note", std::string(40, 'p')},
        {"read_page", {{"url", "https://example.org/a"}}, 0, "Reading a page", "https://example.org/a"},
        {"get_entity", {{"name", "Acme"}}, 0, "Pulling entity facts", "Acme"},
        {"web_search", {{"query", "acme pricing"}}, 0, "Searching the web", "\"acme pricing\""},
        {"web_search", json::object(), 0, "Searching the web", ""},
        {"search_facts", {{"query", "dana"}}, 0, "Searching facts", "\"dana\""},
        {"search_notes", {{"query", ""}}, 0, "Searching other notes", ""},
        {"market_quote", {{"symbol", "ACME"}}, 0, "Fetching market quote", "ACME"},
        {"list_meetings", {{"limit", 5}}, 0, "Listing recent meetings", ""},
        {"get_commitments", {{"status", "open"}}, 0, "Checking commitments", "open"},
        {"inspect_open_note", json::object(), 0, "Inspecting open note", "Block-by-block structure"},
        {"propose_note_edit", {{"edit_kind", "add"}, {"title", "Q3 plan"}}, 9, "Staging proposal", "add — Q3 plan"},
        {"propose_note_edit", {{"edit_kind", "replace"}}, 812, "Staging proposal", "replace (812 chars)"},
        {"get_person_history", {{"name", "Dana"}}, 0, "Person history", "Dana"},
        {"get_meeting_summary", {{"session_id", std::string(45, 's')}}, 0, "Reading meeting summary",
         std::string(40, 's')},
        {"store_fact", {{"entity", "acme"}}, 0, "Tool: store_fact", ""},
        {"get_entity", json::array(), 0, "Pulling entity facts", ""},
    };
    for (const auto& c : cases) {
        // The parentheses matter: they build a std::string first, as two C strings cannot be
        // added.
        SCOPED_TRACE(c.tool + (" " + c.args.dump()));
        EXPECT_EQ(progress_for_tool(c.tool, c.args, c.length),
                  (json{{"summary", c.summary}, {"title", c.title}, {"tool_name", c.tool}}));
    }
    // Comparing json values says nothing about key order, so the serialized text is checked once
    // as well.
    EXPECT_EQ(progress_for_tool("think", json::object(), 0).dump(),
              R"({"summary":"","title":"Thinking","tool_name":"think"})");
}

// --- prep-deep run --------------------------------------------------------------------------

struct PrepDeep : LoopTest {
    // Holds what the planner saw at the moment it was called. The counters start at 99, so a
    // planner that never ran cannot pass for one that saw zero.
    struct Seen {
        bool prep_mode = false;
        std::uint32_t searches = 99, fetches = 99;
        std::string prep_id;
        std::size_t max_new = 0;
        int calls = 0;
    } seen;
    // What the fake planner returns; a test replaces it with an error to make planning fail.
    Result<std::size_t> planner_answer = std::size_t{2};

    PrepDeep() {
        // The planner is a process-wide hook and this lambda captures the fixture, so the
        // destructor has to take it out again before the fixture's memory is gone.
        meeting::set_prep_research_planner(
            [this](db::Database&, const llm::SharedLlmEngine&, std::string_view prep_id, std::size_t max_new) {
                seen = {PREP_MODE.load(), SEARCH_COUNT.load(), FETCH_COUNT.load(), std::string(prep_id), max_new,
                        seen.calls + 1};
                return planner_answer;
            });
        // Counts left over from an earlier run. The zeros the planner later reads show that the
        // prep run resets them.
        SEARCH_COUNT = 7;
        FETCH_COUNT = 3;
    }
    ~PrepDeep() override { meeting::set_prep_research_planner(nullptr); }
};

TEST_F(PrepDeep, RunsThePrepLoopThenPlansFiveResearchItems) {
    ASSERT_TRUE(db::create_meeting_prep(db, "p1", "Acme renewal", std::nullopt, std::nullopt, std::nullopt));
    script({chat_reply("Saved to the briefing.")});
    // The history arrives as one string and is split by speaker, so its two lines become two
    // messages in the request.
    auto answer = agent_loop_prep_deep(model.engine, db, "p1", "Prep me", "User: earlier\nAssistant: sure");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "Saved to the briefing.");
    EXPECT_EQ(seen.calls, 1);
    // Prep mode is still on while planning runs and is off again once the call has returned, as
    // checked below.
    EXPECT_TRUE(seen.prep_mode);
    EXPECT_EQ(seen.searches, 0u);
    EXPECT_EQ(seen.fetches, 0u);
    EXPECT_EQ(seen.prep_id, "p1");
    EXPECT_EQ(seen.max_new, 5u);
    EXPECT_FALSE(PREP_MODE.load());
    auto msgs = messages(0);
    EXPECT_NE(msgs[0].at("content").get<std::string>().find("PREP CONTEXT RULES:"), std::string::npos);
    EXPECT_EQ(table(msgs).size(), 4u);   // system, the two history lines, the message
    // The answer is followed by the conversation-research question about the prep.
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(system_of(1).substr(0, 39), "Based on this conversation and meeting ");
}

// Sixteen think calls use up the loop without an answer. The text returned to the caller then
// comes from the seventeenth request, the summary.
TEST_F(PrepDeep, HasSixteenIterations) {
    for (int k = 0; k < 16; ++k) model.srv.push({.body = think_reply(fmt::format("step {}", k))});
    script({chat_reply("Here is what I did.")});
    auto answer = agent_loop_prep_deep(model.engine, db, "p1", "Prep me", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "Here is what I did.");
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 18u);   // 16 iterations, the summary, conversation research
    // Index 16 is the summary request. It offers no tools, so the model has to reply in text.
    EXPECT_FALSE(reqs[16].contains("tools"));
}

TEST_F(PrepDeep, PlansAfterALoopErrorAndReturnsThatError) {
    model.srv.push({.status = 503, .body = R"({"error":{"code":503,"message":"Loading model"}})"});
    // Both steps fail here, which shows which error wins: the caller gets the one from the loop,
    // and the planner's goes to the log.
    planner_answer = fail("planner broke");
    auto answer = agent_loop_prep_deep(model.engine, db, "p1", "Prep me", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "LLM server error: Loading model");
    EXPECT_EQ(seen.calls, 1);
    // The flag is cleared on the error path too; left on, it would carry prep behaviour into the
    // next run.
    EXPECT_FALSE(PREP_MODE.load());
    EXPECT_TRUE(logs.contains("[agent] Research planning after the prep chat of p1 failed: planner broke"));
}

// Planning comes after the answer exists, so its failure must not turn a finished answer into an
// error.
TEST_F(PrepDeep, APlanningFailureLeavesTheAnswer) {
    planner_answer = fail("No research planner installed");
    script({chat_reply("Done.")});
    auto answer = agent_loop_prep_deep(model.engine, db, "p1", "Prep me", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "Done.");
}

}  // namespace
}  // namespace qv::agent::test
