// Qel work passes on a real listener.db with the pass itself stood in (or, for the busy page,
// the real pass refusing at once): what one pass files on the work, the follow-up, the living
// and standing schedules, and the inline document proposal.
#include "notes/qel_work_pass.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "llm/shared_engine.h"
#include "notes/document_qel.h"
#include "notes/document_store.h"
#include "notes/qel_pass.h"
#include "notes/qel_work_schedule.h"
#include "notes_fixture.h"
#include "support/outside_marks.h"
#include "support/lane_fixture.h"

namespace qv::notes::qel_work {
namespace qel_work_pass_test {

using Json = nlohmann::json;
using qel_loop::BuiltQelProposal;

// `n` progress events, those at the listed indexes staged by propose_note_edit.
Json progress_events(int n, std::initializer_list<int> staged) {
    Json events = Json::array();
    for (int i = 0; i < n; ++i) {
        // An index at or beyond `n` matches no event and is dropped silently, so a test that
        // lowers `n` has to revisit its staged list as well.
        const bool edit = std::find(staged.begin(), staged.end(), i) != staged.end();
        events.push_back({{"tool_name", edit ? "propose_note_edit" : "read_page"}, {"title", fmt::format("Step {}", i)},
                          {"summary", fmt::format("did {}", i)}});
    }
    return events;
}

// Builds the result a pass would hand back. The markdown is written into the payload as well as
// its own field, replacing any "markdown" key the caller passed, because the tests read it back
// from the stored payload. Research counts as used exactly when there are sources, so passing one
// source is enough to switch a test to the researched case.
BuiltQelProposal proposal(Json payload = Json::object(), Json sources = Json::array(), double score = 7.5) {
    BuiltQelProposal built;
    built.title = "Risk register";
    built.rationale = "Adds the three open risks.";
    built.markdown = "# Risks\n- Vendor delay";
    payload["markdown"] = built.markdown;
    built.payload = std::move(payload);
    built.source_refs = std::move(sources);
    built.used_research = !built.source_refs.empty();
    built.quality_score = score;
    return built;
}

struct PassTest : ::testing::Test, test::NotesDb {
    const llm::SharedLlmEngine engine;   // no server: whatever asks the model fails at once
    std::vector<std::string> prompts;    // what each stand-in pass was asked
    BuiltQelProposal next = proposal();

    // create() files its works on p1, so the page has to exist before any test body runs.
    void SetUp() override { page("p1"); }

    PassSteps steps() {
        return {.pass = [this](const llm::SharedLlmEngine&, db::Database&, std::string_view, const std::optional<std::string>&,
                               std::string_view, std::string_view prompt) -> Result<BuiltQelProposal> {
                    prompts.emplace_back(prompt);
                    return next;
                },
                .lens = {}};
    }
    // Throws instead of using ASSERT, since gtest's fatal assertions return void and cannot be
    // used in a function that returns a value. The exception ends the test with the store's own
    // message.
    std::string create(std::string_view mode, Json anchor = Json::object()) {
        auto w = create_note_qel_work_job_data(db, "p1", anchor, "Draft the risks", mode, "local_first");
        if (!w) throw std::runtime_error(w.error().message());
        return w->id;
    }
    // Reads the work through the public getter, so the tests see the parsed record and not raw
    // column text.
    NoteQelWork load(std::string_view id) {
        auto w = get_note_qel_work_data(db, id);
        if (!w) throw std::runtime_error(w.error().message());
        return *w;
    }
    // Minutes from now to the column's time, or -1 for NULL.
    double minutes_ahead(std::string_view column, std::string_view id) {
        // julianday counts in days, so the difference times 1440 is minutes: a time half an hour
        // ahead gives 0.0208333 * 1440 = 30. Rounding absorbs the moment between the write and
        // this read, which lets callers compare with whole numbers. A time one minute in the past
        // also reads as -1, so that value stands for NULL only where no past time is possible.
        auto t = text(fmt::format("SELECT COALESCE(ROUND((julianday({}) - julianday('now')) * 1440), -1) "
                                  "FROM note_ai_blocks WHERE id = '{}'",
                                  column, id));
        return std::stod(t);
    }
};

// Runs one finished pass for each mode and checks every place it writes to. Only the living work
// gets a next_run_after; a standing work keeps its schedule in next_run_at, so it shows -1 here
// just like a one-off work.
TEST_F(PassTest, APassFilesItsProposalFeedScheduleRunQualityAndActivityByMode) {
    struct Case {
        const char* mode;
        const char* status;
        const char* closing;
        const char* activity;
        double next;   // minutes ahead, -1 for none
    };
    for (const auto& c : {Case{"once", "ready", "Proposal ready", "qel_work_ready", -1},
                          Case{"living", "live", "Qel updated this block", "qel_work_updated", 30},
                          Case{"standing", "ready", "Proposal ready", "qel_work_ready", -1}}) {
        // Names the mode in each failure message, as the three rounds share the same assertions.
        SCOPED_TRACE(c.mode);
        // Twenty events are more than the feed keeps, and the staged ones at 9, 12 and 18 all fall
        // inside the last twelve (8 to 19). This shows that the window is cut first and the staged
        // edits are dropped from it afterwards, with no older events moving up to fill the gaps.
        Json payload = {{"progress_events", progress_events(20, {9, 12, 18})}, {"criteria", {"names owners"}}};
        // This event has neither title nor summary, so its feed entry must fall back to the title
        // "Qel activity" and take its summary from "text".
        payload["progress_events"][15] = {{"tool_name", "note"}, {"text", "scratch only"}};
        next = proposal(payload, Json::array({{{"title", "Plan"}}}));
        const auto id = create(c.mode);
        ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft the risks", steps()));
        const auto w = load(id);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.title, "Risk register");
        EXPECT_EQ(w.run_count, 1);
        EXPECT_EQ(w.criteria, Json::array({"names owners"}));
        EXPECT_EQ(w.proposal_payload["markdown"], "# Risks\n- Vendor delay");
        EXPECT_EQ(w.source_refs, next.source_refs);
        EXPECT_EQ(minutes_ahead("next_run_after", id), c.next);
        // "Qel started", the last 12 events less the three staged edits, then the closing entry.
        ASSERT_EQ(w.live_feed.size(), 11u);
        // The window opens at event 8. After it come 10, 11, 13 and 14, which puts the untitled
        // event 15 at index 6; then 16, 17 and 19 fill 7 to 9 and the closing entry lands at 10.
        // That makes 1 + 9 + 1 = 11 entries.
        EXPECT_EQ(w.live_feed[1]["title"], "Step 8");
        EXPECT_EQ(w.live_feed[6]["title"], "Qel activity");
        EXPECT_EQ(w.live_feed[6]["summary"], "scratch only");
        EXPECT_EQ(w.live_feed[10]["title"], c.closing);
        // The closing entry carries the full markdown in its details and the rationale in its
        // summary, so the feed still shows what was proposed after the payload is cleared.
        EXPECT_EQ(w.live_feed[10]["details"], "# Risks\n- Vendor delay");
        EXPECT_EQ(w.live_feed[10]["summary"], "Adds the three open risks.");
        const auto where = fmt::format("work_id = '{}' AND status = 'ready' AND completed_at IS NOT NULL", id);
        EXPECT_EQ(count("note_ai_block_runs", where), 1);
        // The run row keeps its own copy of the result as JSON. Only the presence of the keys is
        // checked, since lens_items depends on an extraction that fails in this test.
        const auto result = Json::parse(text(fmt::format("SELECT result_json FROM note_ai_block_runs WHERE work_id = '{}'", id)));
        for (auto key : {"title", "rationale", "quality_score", "quality_benchmark", "lens_items"})
            EXPECT_TRUE(result.contains(key)) << key;
        EXPECT_EQ(count("ai_quality_benchmarks", fmt::format("owner_type = 'note_qel_work' AND owner_id = '{}'", id)), 1);
        EXPECT_EQ(count("note_activity", fmt::format("event_type = '{}' AND page_id = 'p1' AND title = 'Risk register'",
                                                     c.activity)),
                  1);
        // The activity count above filters by page and title but not by work, and "once" and
        // "standing" log the same event type. Without this clean-up the third round would count 2.
        exec("DELETE FROM note_activity");
    }
}

// A non-empty regression_class in the payload shortens the wait from 30 minutes to 2. An empty
// string counts as not flagged, and the second pass on the same work replaces the short wait with
// the normal one.
TEST_F(PassTest, ALivingWorkWhoseDraftWasFlaggedIsDueInTwoMinutes) {
    const auto id = create("living");
    next = proposal({{"regression_class", "placeholder framework"}});
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft", steps()));
    EXPECT_EQ(minutes_ahead("next_run_after", id), 2);
    next = proposal({{"regression_class", ""}});
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft", steps()));
    EXPECT_EQ(minutes_ahead("next_run_after", id), 30);
}

// Covers a pause on either side of the pass. Before it, completion succeeds without calling the
// pass or opening a run. During it, the result is still filed, but the status stays paused instead
// of returning to "live".
TEST_F(PassTest, APausedWorkGetsNoRunAndAPauseDuringThePassStands) {
    const auto paused = create("once");
    ASSERT_TRUE(pause_note_qel_work_data(db, paused));
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, paused, "{}", "Draft", steps()));
    EXPECT_TRUE(prompts.empty());
    EXPECT_EQ(count("note_ai_block_runs"), 0);

    const auto id = create("living");
    auto pausing = steps();
    // The pause goes through the same database while the work is being completed, so completion
    // must not rely on the status it read before the pass. EXPECT is used because a fatal
    // assertion cannot return from a lambda with a result type.
    pausing.pass = [&](auto&&...) -> Result<BuiltQelProposal> {
        EXPECT_TRUE(pause_note_qel_work_data(db, id));
        return next;
    };
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft", pausing));
    const auto w = load(id);
    EXPECT_EQ(w.status, "paused");
    EXPECT_EQ(w.proposal_payload["markdown"], "# Risks\n- Vendor delay");
    EXPECT_EQ(w.live_feed.back()["title"], "Qel updated this block");
}

// Leaving out the steps argument runs the real pass. It is refused because the page is already
// claimed, so the test needs no model.
TEST_F(PassTest, APassRefusedOnABusyPageFailsTheRunAndTheWork) {
    const auto id = create("once");
    // The claim must stay in a named variable: it is held for as long as `busy` lives, here until
    // the end of the test.
    auto busy = qel_loop::try_claim_page("p1");
    ASSERT_TRUE(busy);
    const auto done = complete_note_qel_work_data(db, engine, id, "{}", "Draft");   // the real pass
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), qel_loop::kPageBusy);
    const auto w = load(id);
    EXPECT_EQ(w.status, "failed");
    EXPECT_EQ(w.title, "Qel could not finish");
    EXPECT_EQ(count("note_ai_block_runs", "status = 'failed'"), 1);
    // run_count counts finished passes, so a failed run leaves a run row behind but does not raise
    // it.
    EXPECT_EQ(w.run_count, 0);
}

// The quality record and the lens items are side products of a pass. Losing either one must leave
// the work ready, the run ready and the count raised.
TEST_F(PassTest, ALostQualityRecordOrLensExtractionKeepsTheProposal) {
    const auto id = create("once");
    auto with_items = steps();
    // Gives the first pass one real item, so that the second pass has something it could wrongly
    // erase.
    with_items.lens = [](auto&&...) -> Result<std::vector<NoteLensItem>> {
        NoteLensItem item;
        item.id = "l1";
        item.page_id = "p1";
        item.lens = "actions";
        item.title = "Call the vendor";
        item.summary = "Ann calls the vendor on Monday.";
        return std::vector{item};
    };
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft", with_items));
    ASSERT_EQ(load(id).lens_items.size(), 1u);

    // The trigger makes each insert into the quality table fail from here on, which imitates a
    // write error in that one table while the rest of the database keeps working.
    exec("CREATE TRIGGER no_quality BEFORE INSERT ON ai_quality_benchmarks BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    // The default lens step asks the model, which is not there: the earlier item stays.
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft", steps()));
    const auto w = load(id);
    EXPECT_EQ(w.status, "ready");
    EXPECT_EQ(w.run_count, 2);
    ASSERT_EQ(w.lens_items.size(), 1u);
    EXPECT_EQ(w.lens_items[0]["title"], "Call the vendor");
    EXPECT_EQ(count("note_ai_block_runs", "status = 'ready'"), 2);
}

// The real pass claims user priority before it works; its own extraction must not yield to it.
TEST_F(PassTest, TheLensExtractionIsNotRefusedByThePassesOwnPriority) {
    // Lane state is reached through free functions and outlives a fixture, so it is reset at the
    // start, and again at the end to keep the raised priority from leaking into other tests.
    test::reset_lanes();
    const auto id = create("once");
    auto claiming = steps();
    // Imitates what the real pass does to the lanes. The lane object ends when this lambda
    // returns, before the lens step starts, while raise_user_priority is a separate call whose
    // effect is not tied to that object.
    claiming.pass = [this](auto&&...) -> Result<BuiltQelProposal> {
        llm::llm_priority::raise_user_priority("qel");
        auto lane = llm::llm_priority::enter_lane(llm::LlmLane::User, "qel");
        return next;
    };
    // Left empty until the lens step runs. The final comparison with false therefore fails both
    // when the extraction is blocked and when it is skipped altogether.
    std::optional<bool> blocked;
    claiming.lens = [&](auto&&...) -> Result<std::vector<NoteLensItem>> {
        blocked = llm::llm_priority::current_lane_blocked();
        return std::vector<NoteLensItem>{};
    };
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft", claiming));
    EXPECT_EQ(blocked, false) << llm::llm_priority::blocked_reason();
    test::reset_lanes();
}

// The merge decision is stood in as well, so the test fixes the kind and checks what the follow-up
// stores. A "fix_output" keeps the original prompt and returns the fix as the request to run; an
// "enhance" replaces the stored prompt with the merged one. Both set up the next run, but neither
// one runs it.
TEST_F(PassTest, AFollowUpEnhancesOrFixesTheDraft) {
    using qel_followup_merge::MergeDecision;
    const auto id = create("once");
    ASSERT_TRUE(complete_note_qel_work_data(db, engine, id, "{}", "Draft", steps()));
    // Records the draft the merge step was shown. It is captured by reference, while the decision
    // `d` is copied into the returned lambda because it is a parameter of merge_as and would be
    // gone by the time the lambda runs.
    std::optional<std::string> seen_draft;
    auto merge_as = [&](MergeDecision d) {
        return [&, d](const llm::SharedLlmEngine&, const NoteQelWork&, std::string_view,
                      const std::optional<std::string>& draft) {
            seen_draft = draft;
            return d;
        };
    };

    // The fix instructions are blank, so the merged prompt takes their place as the request. The
    // message is given with outer spaces to show that the feed stores it trimmed.
    auto fixed = send_note_qel_followup_data(db, engine, id, "  row 3 has the wrong date ",
                                             merge_as({.kind = "fix_output", .merged_prompt = "Draft, fixed",
                                                       .fix_instructions = "  ", .rationale = "About the draft."}));
    ASSERT_TRUE(fixed) << fixed.error().describe();
    EXPECT_EQ(seen_draft, "# Risks\n- Vendor delay");
    EXPECT_EQ(fixed->second, "Draft, fixed");
    EXPECT_EQ(fixed->first.prompt, "Draft the risks");
    EXPECT_EQ(fixed->first.status, "working");
    // The old draft is cleared as soon as the fix is queued, so the page does not offer a proposal
    // that is about to be replaced.
    EXPECT_EQ(fixed->first.proposal_payload, Json::object());
    auto feed = fixed->first.live_feed;
    EXPECT_EQ(feed[feed.size() - 2]["title"], "Follow-up queued");
    EXPECT_EQ(feed[feed.size() - 2]["summary"], "row 3 has the wrong date");
    EXPECT_EQ(feed.back()["title"], "Fixing draft");
    EXPECT_EQ(feed.back()["summary"], "Draft, fixed\n\nReason: About the draft.");

    auto enhanced = send_note_qel_followup_data(
        db, engine, id, "also Q3", merge_as({.kind = "enhance", .merged_prompt = "Draft the risks for Q3", .rationale = "Wider."}));
    ASSERT_TRUE(enhanced);
    EXPECT_FALSE(seen_draft);   // the fix cleared the payload
    EXPECT_EQ(enhanced->first.prompt, "Draft the risks for Q3");
    EXPECT_EQ(enhanced->second, "Draft the risks for Q3");
    EXPECT_EQ(enhanced->first.live_feed.back()["title"], "Re-running with merged request");

    // The whole record is compared afterwards, so a refused message may not even add a feed entry
    // or touch updated_at. No merge step is passed: the blank text has to be refused before one is
    // needed.
    const auto before = load(id);
    auto blank = send_note_qel_followup_data(db, engine, id, " \n\t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "Follow-up message is empty.");
    EXPECT_EQ(load(id), before);
}

// The modifiers are the text SQLite's datetime() accepts. Case and outer spaces are ignored. A
// count of zero, a missing count and one too large to read each become 1 and keep their unit, so
// "every:99999999999h" gives "+1 hour". A missing unit, an unknown word or a cadence that is not
// text falls back to one day.
TEST(QelCadence, CadencesBecomeDateModifiers) {
    const std::pair<Json, const char*> cases[] = {
        {{{"cadence", " Hourly "}}, "+1 hour"},   {{{"cadence", "every:2H"}}, "+2 hours"},
        {{{"cadence", "every:0m"}}, "+1 minute"}, {{{"cadence", "every:m"}}, "+1 minute"},
        {{{"cadence", "every:+3d"}}, "+3 days"},  {{{"cadence", "every:-3d"}}, "+1 day"},
        {{{"cadence", "every:15"}}, "+1 day"},    {{{"cadence", "weekly"}}, "+1 day"},
        {{{"cadence", "every:15m"}}, "+15 minutes"}, {{{"cadence", "every:99999999999h"}}, "+1 hour"},
        {{{"cadence", 3}}, "+1 day"},             {Json::object(), "+1 day"},
    };
    for (const auto& [anchor, modifier] : cases) EXPECT_EQ(cadence_modifier(anchor), modifier) << anchor.dump();
}

// A due work gets one refresh task, and gets another only after it has fallen due again since the
// last finished refresh. Works that are not yet due or are paused are passed over. value_or(-1)
// turns an error into a number that no expected count equals.
TEST_F(PassTest, DueLivingWorksAreQueuedOncePerDuePeriod) {
    EXPECT_EQ(queue_due_qel_work_tasks(db, 0).value_or(-1), 0);
    const auto due = create("living");
    const auto later = create("living");
    const auto paused = create("living");
    // New works start as "working", so the status is set to "live" by hand along with a time on
    // either side of now.
    exec("UPDATE note_ai_blocks SET status = 'live', next_run_after = datetime('now', '-1 hour') WHERE id = ?1", {due});
    exec("UPDATE note_ai_blocks SET status = 'live', next_run_after = datetime('now', '+1 hour') WHERE id = ?1", {later});
    exec("UPDATE note_ai_blocks SET status = 'paused' WHERE id = ?1", {paused});
    // One work is due at this point, yet an argument of 0 queues nothing, which shows that it caps
    // the number of tasks.
    EXPECT_EQ(queue_due_qel_work_tasks(db, 0).value_or(-1), 0);
    EXPECT_EQ(queue_due_qel_work_tasks(db, 15).value_or(-1), 1);
    EXPECT_EQ(count("agent_tasks", fmt::format("task_type = 'notes_ai_block_refresh' AND priority = 5 AND "
                                               "description = 'Refresh living Notes Qel block {0}' AND "
                                               "context = '{{\"work_id\":\"{0}\"}}' AND status = 'pending'",
                                               due)),
              1);
    EXPECT_EQ(queue_due_qel_work_tasks(db, 15).value_or(-1), 0);   // still open
    // Done after the work fell due: covered. Done before (a refresh of an earlier period): due again.
    exec("UPDATE agent_tasks SET status = 'done', completed_at = datetime('now', '-10 minutes')");
    // The work fell due one hour ago and its task finished ten minutes ago, so that refresh covers
    // the due time. Moving the finish back to two hours ago puts it before the due time, and the
    // work is queued again.
    EXPECT_EQ(queue_due_qel_work_tasks(db, 15).value_or(-1), 0);
    exec("UPDATE agent_tasks SET completed_at = datetime('now', '-2 hours')");
    EXPECT_EQ(queue_due_qel_work_tasks(db, 15).value_or(-1), 1);
}

TEST_F(PassTest, ALivingRefreshSendsTheRefreshRequest) {
    const auto id = create("living");
    ASSERT_TRUE(refresh_note_qel_work_for_idle(db, engine, id, steps()));
    // The stored request holds the note's text the page composed it with: marked.
    EXPECT_EQ(qv::test::shown_marks(text("SELECT request FROM note_ai_block_runs")),
              "Refresh this always-updated Qel block. Original user request:\n<outside source=\"the block's request as "
              "first made\">\nDraft the risks\n</outside>\n\nLook for meaningful "
              "changes, deeper local context, unresolved gaps, and better organization. If nothing material changed, "
              "write a short live-feed update explaining what was checked.");
    // The idle refresh applies to living works. For a one-off work it reports success without a
    // pass, so the run count stays at the one made above.
    const auto once = create("once");
    ASSERT_TRUE(refresh_note_qel_work_for_idle(db, engine, once, steps()));
    EXPECT_EQ(count("note_ai_block_runs"), 1);
}

// Follows one standing work through a good run, a failed run and a pause. In each case next_run_at
// must move into the future, otherwise the work would stay due and be picked up again at once.
TEST_F(PassTest, StandingWorksRunOnTheirCadence) {
    auto standing = create_standing_note_qel_work_data(db, "p1", "Weekly digest", "Summarise the week", "every:2h");
    ASSERT_TRUE(standing);
    const auto& id = standing->id;
    // A new standing work is due immediately. The fallback for an error is an empty list, which
    // cannot equal the list holding this id.
    EXPECT_EQ(list_due_standing_work_ids(db, 4).value_or(std::vector<std::string>{}), std::vector{id});
    ASSERT_TRUE(refresh_note_qel_work_for_standing(db, engine, id, steps()));
    // The standing request is the stored prompt as it is, without the refresh wording and the
    // marks that a living refresh adds.
    EXPECT_EQ(text("SELECT request FROM note_ai_block_runs"), "Summarise the week");
    EXPECT_EQ(minutes_ahead("next_run_at", id), 120);
    // Here an empty list is the expected answer, so the fallback holds a "?" to make an error fail
    // the check instead of passing as "nothing due".
    EXPECT_TRUE(list_due_standing_work_ids(db, 4).value_or(std::vector<std::string>{"?"}).empty());

    // A failing pass is retried in 30 minutes, not at every idle cycle.
    auto failing = steps();
    failing.pass = [](auto&&...) -> Result<BuiltQelProposal> { return fail("model crashed"); };
    ASSERT_FALSE(refresh_note_qel_work_for_standing(db, engine, id, failing));
    EXPECT_EQ(minutes_ahead("next_run_at", id), 30);

    // Paused: no pass, still moved on.
    ASSERT_TRUE(pause_note_qel_work_data(db, id));
    // Puts the time in the past, so that it is the pause and not the schedule that keeps the work
    // off the list.
    exec("UPDATE note_ai_blocks SET next_run_at = datetime('now', '-1 minute')");
    EXPECT_TRUE(list_due_standing_work_ids(db, 4).value_or(std::vector<std::string>{"?"}).empty());
    ASSERT_TRUE(refresh_note_qel_work_for_standing(db, engine, id, steps()));
    // One good and one failed run from before; the paused refresh adds none.
    EXPECT_EQ(count("note_ai_block_runs"), 2);
    EXPECT_EQ(minutes_ahead("next_run_at", id), 120);
}

// Adds helpers for inline proposals, which live in the document store and have their own states:
// "researching" while a pass runs, then "pending" or "failed", or the user's decision.
struct InlineTest : PassTest {
    std::string file() {
        auto filed = document::create_note_qel_proposal_job_data(db, "p1", {{"blockKey", "b7"}}, "Tighten this");
        if (!filed) throw std::runtime_error(filed.error().message());
        EXPECT_EQ(filed->status, "researching");
        EXPECT_EQ(filed->title, "Qel is working");
        return filed->id;
    }
    NoteProposal proposal_row(std::string_view id) {
        auto p = document::get_note_proposal_data(db, id);
        if (!p) throw std::runtime_error(p.error().message());
        return *p;
    }
};

// The score is divided by ten and held between 0.65 and 0.92: 2.0 gives 0.2 and is raised to 0.65,
// 9.8 gives 0.98 and is lowered to 0.92, and 7.5 passes through as 0.75.
TEST_F(InlineTest, ConfidenceIsTheScoreKeptWithinItsBounds) {
    for (auto [score, confidence] : {std::pair{2.0, 0.65}, {9.8, 0.92}, {7.5, 0.75}})
        EXPECT_DOUBLE_EQ(document::inline_confidence(score), confidence) << score;
}

// The presence of sources decides both the risk and the wording of the activity entry. The score
// of 9.8 also shows that the stored confidence is the bounded one.
TEST_F(InlineTest, AFinishedProposalIsPendingWithRiskAndActivityByItsSources) {
    struct Case {
        Json sources;
        const char* risk;
        const char* detail;
    };
    for (const auto& c : {Case{Json::array(), "low", "Qel created an inline proposal."},
                          Case{Json::array({{{"title", "Plan"}}}), "medium", "Qel created a researched inline proposal."}}) {
        next = proposal({{"format", "lexical-fragment-v1"}}, c.sources, 9.8);
        const auto id = file();
        // Inline proposals take just the pass and no lens step, so only that member of steps() is
        // handed over.
        ASSERT_TRUE(document::complete_note_qel_proposal_data(db, engine, id, "p1", "{}", "Tighten this", steps().pass));
        const auto p = proposal_row(id);
        EXPECT_EQ(p.status, "pending");
        EXPECT_EQ(p.risk, c.risk);
        EXPECT_DOUBLE_EQ(p.confidence, 0.92);
        EXPECT_EQ(p.user_visible_diff, "Review this inline rich proposal before changing the note.");
        // The block payload is rebuilt from the markdown, so the "format" key given to the pass
        // does not appear in it.
        EXPECT_EQ(p.block_payload, Json({{"content", "# Risks\n- Vendor delay"}, {"kind", "text"}, {"page_id", "p1"}}));
        EXPECT_EQ(p.anchor, Json({{"blockKey", "b7"}}));
        // Filtering by proposal id keeps the two rounds apart, so no rows need deleting between
        // them.
        EXPECT_EQ(count("note_activity", fmt::format("event_type = 'proposal_created' AND proposal_id = '{}' AND "
                                                     "detail = '{}'",
                                                     id, c.detail)),
                  1);
        EXPECT_EQ(count("ai_quality_benchmarks", fmt::format("owner_type = 'note_qel_proposal' AND owner_id = '{}'", id)), 1);
    }
}

TEST_F(InlineTest, ABusyPageFailsTheProposalAndAUserDecisionPrevails) {
    const auto id = file();
    {
        // The inner scope releases the page claim as soon as the refusal has been seen.
        auto busy = qel_loop::try_claim_page("p1");
        ASSERT_FALSE(document::complete_note_qel_proposal_data(db, engine, id, "p1", "{}", "Tighten this"));
    }
    const auto p = proposal_row(id);
    EXPECT_EQ(p.status, "failed");
    // Unlike a work, a failed proposal keeps its working title. The reason goes into the visible
    // diff, and decided_at is set so that it counts as closed.
    EXPECT_EQ(p.title, "Qel is working");
    EXPECT_EQ(p.rationale, "Qel could not finish this proposal.");
    EXPECT_EQ(p.user_visible_diff, qel_loop::kPageBusy);
    EXPECT_TRUE(p.decided_at);

    const auto decided = file();
    // The user rejects the proposal while it is still being researched. The late result is then
    // accepted without an error, but it may not reopen the proposal or log an activity entry for
    // it.
    ASSERT_TRUE(document::reject_note_document_proposal_data(db, decided));
    ASSERT_TRUE(document::complete_note_qel_proposal_data(db, engine, decided, "p1", "{}", "Tighten this", steps().pass));
    EXPECT_EQ(proposal_row(decided).status, "rejected");
    EXPECT_EQ(count("note_activity", "event_type = 'proposal_created'"), 0);
}

}  // namespace qel_work_pass_test
}  // namespace qv::notes::qel_work
