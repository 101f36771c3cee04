// The work pass on a real listener.db against the scripted model double: the page guard, the
// model-priority claim, the readiness wait, each step of the fallback chain and the job that runs
// a pass in the background.
#include "notes/qel_pass.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/runtime.h"
#include "llm/llm_priority.h"
#include "meeting/grounding/quality_benchmark.h"
#include "notes/qel_work_job.h"
#include "qel_run_fixture.h"
#include "support/temp_dir.h"

namespace qv::notes::qel_loop {
namespace qel_pass_test {

using nlohmann::json;
using test::decide;
using test::server_error;
namespace priority = llm::llm_priority;

// The blanks at both ends matter: the direct draft and the status proposal quote the prompt
// without them, so the tests that compare those texts also check the trim.
const std::string kPrompt = "  Add a section on the Q3 pricing  ";

// Runs whole passes with a sleep that returns at once, so the readiness wait takes no real time.
// `sleeps` keeps each wait the pass asked for, and `during_sleep` runs inside the wait, which lets
// a test look at the process-wide lane state while a pass is under way.
struct WorkPass : test::QelRunTest {
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> during_sleep;
    // The options borrow the fixture's clock and capture `this`, so they must not outlive the
    // fixture.
    PassOptions options() {
        PassOptions o;
        o.controller.clock = &clock;
        // The wait is recorded before the hook runs, so a hook already finds its own wait in
        // `sleeps`.
        o.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            if (during_sleep) during_sleep();
        };
        return o;
    }
    // Takes the engine as a parameter so a test can hand in one that was never loaded. The work id
    // is "w1" in each pass, and the database is the fixture's.
    Result<BuiltQelProposal> pass(const llm::SharedLlmEngine& engine, std::string_view page_id,
                                  const std::string& document, std::string_view prompt = kPrompt) {
        return build_note_qel_proposal_with_work(engine, store.db, page_id, std::string("w1"), document, prompt,
                                                 options());
    }
    // The common case: page "p1" on the scripted engine, whose replies must be queued before the
    // call.
    Result<BuiltQelProposal> pass(const std::string& document, std::string_view prompt = kPrompt) {
        return pass(model.engine, "p1", document, prompt);
    }
    // The controller gives up on a page with text: its chunk read and two decisions fail.
    void controller_fails() { script({server_error(), server_error(), server_error()}); }
    // The note agent's turns: the opening think, then `last`.
    void agent_answers(const test::FakeReply& last) {
        // Queues two turns and no more. A test in which the chain goes on to the direct draft has
        // to script that reply afterwards, since replies are used in the order they were pushed.
        script({{.body = test::tool_call_reply("think", R"({"thought":"plan"})")}, last});
    }
};

TEST_F(WorkPass, OnePassPerPageAndThePageIsFreeAfterAnyExit) {
    {
        // The claim lasts as long as `held`, so the inner block plays the part of a running pass
        // on p1.
        auto held = try_claim_page("p1");
        ASSERT_TRUE(held);
        EXPECT_FALSE(try_claim_page("p1"));
        // The refusal is an error, not a status proposal, and it comes before any model request:
        // the chat count below stays at zero.
        auto busy = pass(test::paragraphs_document(test::kLaunchPage));
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), "Qel is already working on this note. Wait for the current pass to finish, "
                                          "then ask again.");
        EXPECT_EQ(model.chat_count(), 0u);

        // Another page passes the guard (and fails later, waiting for a model that never comes).
        llm::SharedLlmEngine unloaded;
        // The loading message, in place of the busy one, shows that the claim on p1 did not stop
        // p2.
        auto other = pass(unloaded, "p2", test::paragraphs_document(test::kLaunchPage));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message(), "Local AI didn't finish starting. Wait a few seconds and ask Qel again.");
        EXPECT_FALSE(page_is_active("p2"));
        // The failed pass gave back its own page only, and the claim made above still stands.
        EXPECT_TRUE(page_is_active("p1"));
    }
    // Leaving the block destroyed `held`, and that alone frees the page.
    EXPECT_FALSE(page_is_active("p1"));

    // A pass that ends with a result frees its page too (the status proposal: nothing answers).
    auto done = pass(test::paragraphs_document({" "}));
    // p2 covered the exit with an error, and this covers the exit with a value. No reply was
    // scripted, yet the pass succeeds, because a model that gives nothing usable leads to a
    // proposal.
    ASSERT_TRUE(done) << done.error().describe();
    EXPECT_FALSE(page_is_active("p1"));
}

TEST_F(WorkPass, AnEngineNeverReadyIsWaitedForSixtyTimes) {
    // An engine nobody loaded never turns ready, so the pass has to use up its whole wait.
    llm::SharedLlmEngine unloaded;
    auto r = pass(unloaded, "p1", test::paragraphs_document(test::kLaunchPage));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Local AI didn't finish starting. Wait a few seconds and ask Qel again.");
    // Compares the number of waits and each length at once: 60 waits of 500 ms make 30 seconds of
    // nominal time, none of it really slept.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(60, std::chrono::milliseconds(500)));
    EXPECT_EQ(priority::ACTIVE_USER_REQUESTS.load(), 0u) << "the lane is left on the way out";
}

TEST_F(WorkPass, HoldsTheUserLaneAndCutsOffTheRequestInFlight) {
    // Someone else's slow request to another server is in flight when the pass starts.
    test::ScriptedEngine other;
    // The delay of 20 seconds keeps this request open while the pass starts, so it can end early
    // only by being cancelled.
    other.srv.push({.body = test::chat_reply("late"), .delay = std::chrono::seconds(20)});
    // Starts as a success holding an empty string, so the check for an error further down passes
    // only if the thread stored one.
    Result<std::string> cut = std::string();
    // The thread writes `cut` and uses `other` by reference, so it has to be joined before either
    // is read or goes away.
    std::thread background([&] { cut = other.engine.simple_chat("", "hello", 16, 0.0f); });
    // Without this wait the pass could claim the lane before the request is out, and there would
    // be nothing to cut off.
    ASSERT_TRUE(test::wait_until([] { return priority::ACTIVE_LLM_HTTP_PID.pid() != 0; }));

    // The counter belongs to the process and may have been moved by earlier tests, so the hook
    // checks for one step up from here and not for a fixed number.
    const auto epoch = priority::INTERACTIVE_PRIORITY_EPOCH.load();
    bool checked = false;
    // The pass sleeps many times, and the checks run in the first wait only. They run inside the
    // pass, while it still holds the lane.
    during_sleep = [&] {
        if (checked) return;
        checked = true;
        // Accepts a deadline 9 to 10 seconds ahead. One set for 10000 ms and looked at 300 ms
        // later has 9700 ms left; time passing can only lower the figure, so the slack is all on
        // the lower side.
        EXPECT_GE(priority::USER_PRIORITY_UNTIL_MS.load(), priority::now_ms() + 9000);
        EXPECT_LE(priority::USER_PRIORITY_UNTIL_MS.load(), priority::now_ms() + 10000);
        EXPECT_EQ(priority::INTERACTIVE_PRIORITY_EPOCH.load(), epoch + 1);
        EXPECT_EQ(priority::ACTIVE_USER_REQUESTS.load(), 1u);
        EXPECT_EQ(priority::CURRENT_LLM_LANE, llm::LlmLane::User);
    };
    llm::SharedLlmEngine unloaded;
    // This pass fails at the readiness wait, and the hook saw the lane already taken by then, so
    // the claim comes before the wait.
    ASSERT_FALSE(pass(unloaded, "p1", test::paragraphs_document(test::kLaunchPage)));
    // Joined before `cut` is read, since the thread may still be storing its result.
    background.join();
    EXPECT_TRUE(checked);
    EXPECT_FALSE(cut) << "the request in flight was cancelled";
    // One line for the whole pass: the repeated waits do not cancel again.
    EXPECT_EQ(logs.lines_starting("[llm-priority] cancelling active LLM request pid=").size(), 1u);
    EXPECT_EQ(priority::ACTIVE_USER_REQUESTS.load(), 0u);
    // The lane goes back to its former value even though the pass ended with an error.
    EXPECT_EQ(priority::CURRENT_LLM_LANE, llm::LlmLane::Background);
}

TEST_F(WorkPass, AControllerResultSkipsTheAgent) {
    script(test::main_path_replies());
    auto built = pass(test::paragraphs_document(test::kLaunchPage));
    ASSERT_TRUE(built) << built.error().describe();
    // Counts the top-level keys, so a key added to or dropped from the controller's payload has to
    // be matched here. The agent's wrapped answer further down has 19.
    EXPECT_EQ(built->payload.size(), 22u);
    // The agent opens with a think call, so zero of them means it was never started.
    EXPECT_EQ(asked("think"), 0);
    // Equal counts mean that the script was used up and that nothing was asked beyond it.
    EXPECT_EQ(model.chat_count(), test::main_path_replies().size());
    EXPECT_TRUE(logs.contains(fmt::format("[qel] controller path produced proposal ({} chars markdown)",
                                          built->markdown.size())));
}

TEST_F(WorkPass, AnAgentThatAnswersInProseIsWrapped) {
    controller_fails();
    // The blanks round the sentence must be gone from the proposal's markdown below.
    agent_answers({.body = test::chat_reply("  The Q3 list price rises to $49 per seat from July 1.  ")});
    auto built = pass(test::paragraphs_document(test::kLaunchPage));
    ASSERT_TRUE(built) << built.error().describe();
    EXPECT_EQ(built->title, "Qel's response");
    EXPECT_EQ(built->markdown, "The Q3 list price rises to $49 per seat from July 1.");
    EXPECT_EQ(built->payload["target_summary"], "Qel's plain-text response");
    EXPECT_EQ(built->payload["edit_kind"], "add");
    // The concern tells the reader that this text did not come through the edit tool.
    EXPECT_EQ(built->payload["concerns"][0], "Qel did not call propose_note_edit; this is its raw response.");
    EXPECT_EQ(built->payload.size(), 19u);
    EXPECT_TRUE(logs.contains("[qel] fallback: wrapping agent's plain-text response as proposal"));
    // The prefix stops at the bracket because the text after it carries the error of the failed
    // decision. "Twice" matches the two decision errors queued after the chunk read's.
    EXPECT_EQ(logs.lines_starting("[qel] controller path bailed: controller bail: decide failed twice (").size(), 1u);
}

TEST_F(WorkPass, AnAgentThatStagesAnEditIsAssembledWithItsProgress) {
    controller_fails();
    // `sources` is a string where a list belongs. The edit must survive that, with its sources
    // read as an empty list.
    const json edit = {{"title", "Q3 pricing"},
                       {"rationale", "From the pricing note."},
                       {"edit_kind", "remove"},
                       {"markdown", "Old pricing table"},
                       {"sources", "not a list"}};
    // Three turns: the think, the call that stages the edit, and closing prose. The staged edit
    // wins over the prose, which would otherwise have been wrapped as in the test before.
    script({{.body = test::tool_call_reply("think", R"({"thought":"plan"})")},
            {.body = test::tool_call_reply("propose_note_edit", edit.dump())},
            {.body = test::chat_reply("Proposed removing the old table.")}});
    auto built = pass(test::paragraphs_document(test::kLaunchPage));
    ASSERT_TRUE(built) << built.error().describe();
    EXPECT_EQ(built->title, "Q3 pricing");
    // The edit does carry markdown, the text to be removed, so an empty node list shows that it is
    // not turned into content to insert.
    EXPECT_EQ(built->payload["nodes"], json::array()) << "a removal brings no content";
    EXPECT_EQ(built->payload["sources"], json::array());
    // No usable source is left here, whereas the edits in AssembleTest carry one and report true.
    EXPECT_EQ(built->payload["used_research"], false);
    EXPECT_FALSE(built->payload["progress_events"].empty());
}

TEST_F(WorkPass, NothingFromTheAgentGivesADirectDraftOfThePageHead) {
    // Built so that the cut at 3000 characters falls inside the last word: 2990 a's and a blank
    // make 2991, which leaves room for nine b's.
    const std::string long_text = std::string(2990, 'a') + " bbbbbbbbbbbbbbbbbbbb";
    controller_fails();
    // A reply of blanks counts as no answer, so the chain moves on and takes the next scripted
    // reply for the direct draft.
    agent_answers({.body = test::chat_reply("  ")});
    script({{.body = test::chat_reply("## Q3 pricing\n- Seats rise to $49 from July 1.")}});
    auto built = pass(test::paragraphs_document({long_text}));
    ASSERT_TRUE(built) << built.error().describe();
    EXPECT_EQ(built->title, "Qel draft");
    EXPECT_EQ(built->rationale, "Qel produced this directly without tool research.");
    EXPECT_EQ(built->payload["concerns"][0], "Direct draft — no tools used. May lack source-backed specifics.");

    const auto chats = model.chats();
    // Picks the request out by its system message, so the number of calls made before it does not
    // matter.
    const auto direct = std::find_if(chats.begin(), chats.end(), [](const json& c) {
        return c["messages"][0]["content"] ==
               "You are Qel, a concrete-output notebook assistant. Output only the markdown the user can paste into a "
               "note.";
    });
    // Has to stop the test here, because the lines below dereference the iterator.
    ASSERT_NE(direct, chats.end());
    EXPECT_EQ((*direct)["max_tokens"], 2200);
    // The tolerance allows for a temperature that went through a float, where 0.3 becomes about
    // 0.30000001.
    EXPECT_NEAR((*direct)["temperature"].get<double>(), 0.3, 1e-6);
    // Pins the whole user message: the trimmed prompt, then the page text cut hard at 3000
    // characters with no mark to show the cut.
    EXPECT_EQ((*direct)["messages"][1]["content"],
              "User request:\nAdd a section on the Q3 pricing\n\nOpen note (current content):\n" +
                  long_text.substr(0, 3000) +
                  "\n\nProduce concrete, directly-insertable markdown for the user's note. No placeholders, no "
                  "[Insert X], no TBD. If something is unknown, say so explicitly instead of fabricating. Use "
                  "headings/bullets/tables only when cells have real content. Return the markdown directly — no JSON "
                  "wrapper, no preamble.");
}

TEST_F(WorkPass, ABlankDirectDraftEndsInTheBlockedStatusProposal) {
    controller_fails();
    agent_answers({.body = test::chat_reply("")});
    // A line break between blanks is still blank, so the last source of a draft is used up as
    // well.
    script({{.body = test::chat_reply(" \n ")}});
    auto built = pass(test::paragraphs_document(test::kLaunchPage));
    // Even with nothing drafted the pass returns a value. A caller tells this case by `blocked` in
    // the payload, not by an error.
    ASSERT_TRUE(built) << built.error().describe();
    EXPECT_EQ(built->title, "Qel couldn't complete this");
    EXPECT_EQ(built->markdown,
              "**Qel couldn't draft this yet.**\n\nYou asked: _Add a section on the Q3 pricing_\n\nTry rephrasing as a "
              "more concrete edit, for example:\n- \"add a section on X using my facts about Y\"\n- \"summarize what "
              "came up in recent meetings about Z\"\n- \"pull the latest pricing for {specific product} and add a "
              "comparison\"");
    EXPECT_EQ(built->payload["blocked"], true);
    EXPECT_EQ(built->payload["blocker"], "Qel exhausted its tools without producing a usable draft.");
    EXPECT_EQ(built->payload["verification_status"], "unverified");
    EXPECT_TRUE(logs.contains("[qel] all paths exhausted — returning status proposal"));
}

// Calls the assembly step directly with a hand-made edit, without controller or agent, so a chat
// request seen here can come only from the measuring.
struct AssembleTest : test::QelRunTest {
    // The edit carries one valid source. The tests vary only its markdown and the blocked flag.
    agent::PendingNoteEdit edit(std::string markdown, bool blocked = false) {
        agent::PendingNoteEdit e;
        e.edit_kind = "add";
        e.title = "Pricing";
        e.rationale = "From the pricing note.";
        e.markdown = std::move(markdown);
        e.sources_json = R"([{"source_id":"note:p9","quote":"$49"}])";
        e.blocked = blocked;
        return e;
    }
    // Brings the benchmark to the scale of `quality_score`; dividing by 10.0 keeps the fraction,
    // so 85 gives 8.5.
    static double benchmark_score(const BuiltQelProposal& b) { return b.benchmark.score / 10.0; }
};

TEST_F(AssembleTest, BlockedOrEmptyEditsAreNotMeasured) {
    // The first edit has good text but is blocked, the second is open but blank, so each condition
    // is shown to be enough by itself.
    for (const auto& e : {edit("Seats rise to $49 from July 1 for every plan.", true), edit("  ")}) {
        auto built = assemble_from_edit(model.engine, store.db, std::string("w1"), kPrompt, e, {});
        EXPECT_EQ(built.payload["verification_status"], "unverified");
        EXPECT_EQ(built.payload["verify_verdict"], nullptr);
        EXPECT_EQ(built.payload["criteria_fit"], json::array());
        EXPECT_EQ(built.payload["missed_anchors"], json::array());
        // With no fit measured, the score comes from the benchmark alone.
        EXPECT_EQ(built.quality_score, benchmark_score(built));
        EXPECT_EQ(built.payload["used_research"], true);
    }
    // The model is not asked at all, for either edit.
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(AssembleTest, AFitOfZeroFallsBackToTheBenchmark) {
    // The judge does answer, but with a score of 0. The verdict is kept while the number is passed
    // over in favour of the benchmark.
    script({test::judge({{"pass", false}, {"verdict", "needs_work"}, {"score", 0}, {"summary", "Off target."}})});
    const std::string markdown =
        "Seats rise to $49 from July 1 for every plan, the annual discount stays at twenty percent, and the enterprise "
        "tier keeps its negotiated rates until the renewal in January according to the pricing note.";
    auto built = assemble_from_edit(model.engine, store.db, std::string("w1"), kPrompt, edit(markdown), {});
    EXPECT_EQ(asked("measure_against_target"), 1);
    EXPECT_EQ(built.payload["verify_verdict"], "needs_work");
    EXPECT_EQ(built.quality_score, benchmark_score(built));
    // The score is stored twice, in the struct and in the payload, and the two must agree.
    EXPECT_EQ(built.payload["quality_score"], built.quality_score);
    EXPECT_EQ(built.payload["nodes"].size(), 1u);
}

// What the callback saw, copied into owned strings because its arguments are views and the test
// reads them later from another thread.
struct JobSeen {
    std::string work_id, document, request;
    bool same_server = false;
    // Tells a finished callback from the default value the test polls in the meantime.
    bool done = false;
};

TEST_F(WorkPass, AJobRunsThePassOnItsOwnDatabaseAndReportsOnlyToTheLog) {
    Runtime runtime({.task_threads = 1, .blocking_threads = 1});
    store.page("p1");
    // Shared with the callback by value, so the record stays alive for the job even if the test
    // leaves early.
    auto seen = std::make_shared<Guarded<JobSeen>>();
    // The job is given a folder and an engine slot, not the fixture's database or engine. It opens
    // its own connection and wraps the same slot in an engine of its own.
    notes_diary::spawn_qel_work_job(
        runtime, store.dir.path(), model.engine.slot(), "w1", "{}", "Resume this always-updated Qel work block.",
        [seen, slot = model.engine.slot()](db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work,
                                           std::string_view document, std::string_view request) -> Status {
            // The job's own connection reads what the test's wrote.
            auto pages = db.query("SELECT id FROM note_pages", {}, [](const db::Statement& r) { return r.text(0); });
            // All fields are set in one call, so `done` cannot be seen as true with the rest half
            // filled. The single row expected is the page stored above.
            seen->set({std::string(work), std::string(document), std::string(request),
                        engine.slot() == slot && !engine.context_window() && pages && pages->size() == 1, true});
            // The error has no caller to go to, so the log line awaited below is its only trace.
            return fail("the work vanished");
        });
    ASSERT_TRUE(test::wait_until([&] { return seen->get().done; }));
    const auto s = seen->get();
    EXPECT_EQ(s.work_id, "w1");
    EXPECT_EQ(s.request, "Resume this always-updated Qel work block.");
    EXPECT_TRUE(s.same_server) << "the app's server, a fresh context-window cache, its own database";
    // Needs a wait of its own: the line is written after the callback has returned, so `done` can
    // be true before it exists.
    ASSERT_TRUE(test::wait_until([&] { return logs.contains("[notes] Qel work job failed: the work vanished"); }));

    bool ran = false;
    // The parent folder does not exist, so the open fails before a pass could start.
    notes_diary::spawn_qel_work_job(runtime, store.dir.path() / "missing" / "deeper", model.engine.slot(), "w1", "{}",
                                    "r", [&](auto&&...) { return ran = true, Status{}; });
    // Waiting for the line comes first. Checked at once, `ran` would be false simply because the
    // job had not got that far.
    ASSERT_TRUE(test::wait_until([&] { return logs.contains("[notes] failed to open DB for Qel work job"); }));
    EXPECT_FALSE(ran);
}

}  // namespace qel_pass_test
}  // namespace qv::notes::qel_loop
