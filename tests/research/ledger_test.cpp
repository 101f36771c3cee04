// The research ledger and evidence cards: the value gate, duplicates, the research job and its
// context, status moves, the two summaries, and a failed job insert that leaves nothing behind.
#include "research/ledger.h"

#include "db/agent_tasks.h"
#include "plan_fixture.h"

namespace qv::research::test {
namespace {

// Drives the research ledger on one prep, "p", from a scored candidate to its ledger row and job.
// queue passes a candidate through the value gate and the duplicate check, and the outcome is read
// back both as a return value and as rows in the ledger and job tables. A refused or merged angle
// is a success without an id and still leaves a ledger row, while an error leaves nothing. Further
// tests move rows through their statuses and render them, with the evidence cards, as summaries.
struct Ledger : PlanTest {
    MeetingFrame frame = fallback_frame("Acme renewal", "", "", "");

    void SetUp() override {
        PlanTest::SetUp();
        make_prep("p", "Acme renewal", std::nullopt, std::nullopt, "Win the renewal");
    }
    // Keeps three outcomes apart: an error, a success without an id (refused or merged), and a
    // success with the id of the new job.
    Result<std::optional<std::string>> queue(ResearchCandidate c, std::string query, const UsefulnessScore& s,
                                             std::optional<std::string_view> parent = std::nullopt) {
        return queue_research_task(db, "p", parent, std::move(c), std::move(query), s, prep("p"), frame);
    }
    // For tests that expect no error: one is reported as a failure and then returned as nullopt,
    // so a check against nullopt cannot hide it.
    std::optional<std::string> queued(ResearchCandidate c, std::string query, const UsefulnessScore& s) {
        auto r = queue(std::move(c), std::move(query), s);
        EXPECT_TRUE(r) << r.error().describe();
        return r ? *r : std::nullopt;
    }
    std::string ledger_col(std::string_view id, std::string_view column) {
        return qv::test::text_of(db, fmt::format("SELECT COALESCE({}, 'NULL') FROM prep_research_ledger WHERE id = '{}'",
                                                 column, id));
    }
};

// Values in order: meeting fit, user advantage, specificity, four further qualities at 55,
// duplicate penalty, risk. The composite is 0.15 * 76 + 0.25 * 62 + 0.15 * 58 + 0.45 * 55 - 0.2 *
// 20 = 56.35, which passes; at 53.2 a score is refused, so there is little room to lower any of
// them.
constexpr UsefulnessScore kPasses{76, 62, 58, 55, 55, 55, 55, 0, 20};

TEST(ValueGate, NeedsAdvantageSpecificityLowPenaltyAndRiskAndAComposite) {
    struct Case {
        const char* name;
        UsefulnessScore s;
        double composite;
        bool passes;
    };
    // Each refused case breaks one rule. Raising risk from 20 to 38 costs 3.6 points and lowering
    // fit from 76 to 55 costs 3.15, which sinks the composite alone. The vague case has a high
    // 87.8 but fails on specificity 57. Penalty 70 and risk 80 are themselves refused, while 69.9
    // and 79.9 pass together with 100 - 24.465 - 15.98 = 59.555.
    const Case cases[] = {
        {"at_the_bars", kPasses, 56.35, true},
        {"risky", {76, 62, 58, 55, 55, 55, 55, 0, 38}, 52.75, false},
        {"poor_fit", {55, 62, 58, 55, 55, 55, 55, 0, 20}, 53.2, false},
        {"vague_but_high", {100, 77, 57, 100, 100, 100, 100, 0, 0}, 87.8, false},
        {"penalty_at_70", {100, 100, 100, 100, 100, 100, 100, 70, 0}, 75.5, false},
        {"risk_at_80", {100, 100, 100, 100, 100, 100, 100, 0, 80}, 84.0, false},
        {"penalty_below_70", {100, 100, 100, 100, 100, 100, 100, 69.9, 79.9}, 59.555, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The weighted sums are floating-point, so they are compared within a tiny tolerance and
        // not for equality.
        EXPECT_NEAR(c.s.composite(), c.composite, 1e-9);
        EXPECT_EQ(passes_value_gate(c.s), c.passes);
    }
}

TEST_F(Ledger, AnAngleThatPassesBecomesAPriorityOneJobWithItsLedgerRow) {
    const auto c = make_candidate("obj_1", "Dana Reyes", "Dana Reyes", "Dana Reyes hiring", "helps the user prepare");
    const std::string parent = add("review_research");
    auto task = queue(c, "Dana Reyes hiring Acme renewal", kPasses, parent);
    ASSERT_TRUE(task && *task) << (task ? "refused" : task.error().describe());
    const std::string id = **task;

    // The link runs both ways: the ledger row stores the job's id, used here, and the job's
    // context carries the ledger id, checked below.
    const auto ledger_id = ledger_id_for_task(db, id);
    ASSERT_TRUE(ledger_id);
    EXPECT_EQ(ledger("p"), std::vector<std::string>{"web_search|queued|search"});
    EXPECT_EQ(ledger_col(*ledger_id, "reason"), "helps the user prepare");
    // The key joins prep, objective, topic and query, the last two lower-cased with underscores.
    // The entity is not part of it, unlike in the candidate id further down.
    EXPECT_EQ(ledger_col(*ledger_id, "semantic_key"), "p|obj_1|dana_reyes|dana_reyes_hiring_acme_renewal");
    EXPECT_EQ(ledger_col(*ledger_id, "query"), "Dana Reyes hiring Acme renewal");
    EXPECT_EQ(ledger_col(*ledger_id, "completed_at"), "NULL");
    EXPECT_EQ(ledger_col(*ledger_id, "scores_json"), usefulness_score_json(kPasses));

    EXPECT_EQ(col(id, "task_type"), "research");
    EXPECT_EQ(col(id, "priority"), "1");
    EXPECT_EQ(col(id, "prep_id"), "p");
    EXPECT_EQ(col(id, "parent_task_id"), parent);
    EXPECT_EQ(col(id, "status"), "pending");
    EXPECT_EQ(col(id, "description"), "Research angle: helps the user prepare");
    // The whole context is compared as text, so a new, renamed or differently typed field breaks
    // this check. Keys come in sorted order and scores as decimals, 55.0 and not 55.
    EXPECT_EQ(col(id, "context"),
              R"({"candidate_id":"obj_1|dana_reyes|dana_reyes|dana_reyes_hiring","depth":0,"entity":"dana_reyes",)"
              R"("expected_use":"helps the user prepare","frame_version":1,"goal":"Win the renewal","ledger_id":")" +
                  *ledger_id +
                  R"(","meeting_title":"Acme renewal","objective_id":"obj_1","scores":{"actionability":55.0,)"
                  R"("credibility":55.0,"duplicate_penalty":0.0,"meeting_fit":76.0,"novelty":55.0,"risk":20.0,)"
                  R"("sharpness":55.0,"specificity":58.0,"user_advantage":62.0},)"
                  R"("search_query":"Dana Reyes hiring Acme renewal","topic":"Dana Reyes"})");
    // A job without a ledger row is a normal case and gives an empty answer.
    EXPECT_EQ(ledger_id_for_task(db, "no-such-task"), std::nullopt);
}

TEST_F(Ledger, RefusedAnglesAreRecordedAsDiscardedWithoutAJob) {
    // The first score fails on its composite of 52.75. The second reaches 59.95 but has
    // specificity 57, one point short of the value that passes.
    const UsefulnessScore refused[] = {{76, 62, 58, 55, 55, 55, 55, 0, 38}, {76, 77, 57, 55, 55, 55, 55, 0, 20}};
    for (const auto& s : refused) {
        auto task = queued(strong_candidate(), "Dana Reyes hiring", s);
        EXPECT_EQ(task, std::nullopt);
    }
    // The second attempt is again discarded and not merged into the first, since a discarded row
    // does not count as active.
    EXPECT_EQ(ledger("p"), (std::vector<std::string>{"web_search|discarded|skipped_low_value",
                                                     "web_search|discarded|skipped_low_value"}));
    // A refusal stores a fixed explanation in place of the candidate's expected use.
    EXPECT_EQ(qv::test::texts(db, "SELECT reason FROM prep_research_ledger LIMIT 1"),
              std::vector<std::string>{"Search did not pass user-advantage and specificity thresholds."});
    // Discarded is a final status, so the completion time is set as the row is written.
    EXPECT_EQ(count("prep_research_ledger", "completed_at IS NOT NULL"), 2);
    EXPECT_EQ(count("agent_tasks"), 0);
}

TEST_F(Ledger, TheSameAngleIsMergedWhileActiveAndQueuedAgainOnceSkippedOrDiscarded) {
    ASSERT_TRUE(queued(make_candidate("obj_1", "Acme", "Acme pricing", "q", "use"), "Acme pricing 2026", kPasses));
    // Another entity, case and punctuation: the ledger key ignores the entity and normalises.
    EXPECT_EQ(queued(make_candidate("obj_1", "Other", "ACME  pricing!", "q", "use"), "acme pricing, 2026", kPasses),
              std::nullopt);
    // The merge is recorded as a row of its own that is already done, and the first row stays
    // queued.
    EXPECT_EQ(ledger("p"), (std::vector<std::string>{"web_search|queued|search", "duplicate_merge|done|merged_duplicate"}));
    EXPECT_EQ(count("agent_tasks"), 1);
    // Another objective is another angle.
    EXPECT_TRUE(queued(make_candidate("obj_2", "Acme", "Acme pricing", "q", "use"), "Acme pricing 2026", kPasses));

    // Skipped by its job: the angle may be tried again.
    exec("UPDATE prep_research_ledger SET status = 'skipped' WHERE objective_id = 'obj_1' AND status = 'queued'");
    EXPECT_TRUE(queued(make_candidate("obj_1", "Acme", "Acme pricing", "q", "use"), "Acme pricing 2026", kPasses));

    // Refused by the gate first, queued once it passes.
    const UsefulnessScore low{76, 62, 58, 55, 55, 55, 55, 0, 38};
    EXPECT_EQ(queued(make_candidate("obj_3", "B", "Beta", "q", "use"), "Beta launch", low), std::nullopt);
    EXPECT_TRUE(queued(make_candidate("obj_3", "B", "Beta", "q", "use"), "Beta launch", kPasses));
    // One job each for obj_1, obj_2, the retried obj_1 and obj_3; the merged and the refused
    // attempt added none.
    EXPECT_EQ(count("agent_tasks"), 4);
}

TEST_F(Ledger, TheJobDescriptionCutsTheExpectedUseOnACharacterBoundary) {
    std::string use = "a";
    // After the leading one-byte "a", characters end at the odd byte counts 1, 3, 5 and so on. A
    // cut at 120 would split one, so 119 bytes remain.
    for (int i = 0; i < 150; ++i) use += "\xC3\xA9";   // 301 bytes; byte 120 falls inside a character
    auto task = queued(make_candidate("obj_1", "Acme", "Acme", "q", use), "Acme pricing", kPasses);
    ASSERT_TRUE(task);
    EXPECT_EQ(col(*task, "description"), "Research angle: " + use.substr(0, 119));
}

TEST_F(Ledger, AFailedJobInsertOrLinkLeavesNeitherRowNorJob) {
    // The second fault is the harder case: it strikes when the ledger row and the job are both
    // written and the link between them is being stored. All three steps have to be undone
    // together.
    for (const std::string_view sql : {"INSERT INTO agent_tasks", "UPDATE prep_research_ledger SET agent_task_id"}) {
        SCOPED_TRACE(sql);
        db.inject_fault({.sql_contains = std::string(sql)});
        auto task = queue(strong_candidate(), "Dana Reyes hiring", kPasses);
        EXPECT_FALSE(task);
        // Shows that the fault was used up, so the failure came from the intended statement and
        // not from something earlier.
        EXPECT_FALSE(db.fault_pending());
        EXPECT_EQ(count("prep_research_ledger"), 0);
        EXPECT_EQ(count("agent_tasks"), 0);
    }
    // Nothing blocks the angle afterwards.
    EXPECT_TRUE(queued(strong_candidate(), "Dana Reyes hiring", kPasses));
}

TEST_F(Ledger, UpdateStatusSetsCompletionOnlyForFinalStatusesAndKeepsTheUrl) {
    auto id = record_decision(db, "p", std::nullopt, "k", "web_search", "queued", std::nullopt, "Acme", "q",
                              kPasses, "search", "use", std::nullopt);
    ASSERT_TRUE(id) << id.error().describe();
    // in_progress is not final, so the completion time stays empty while the source URL is already
    // stored.
    ASSERT_TRUE(update_status(db, *id, "in_progress", "researching", "started", "https://example.test/a"));
    EXPECT_EQ(ledger_col(*id, "completed_at"), "NULL");
    // A missing URL means "leave it as it is" and does not clear the stored one.
    ASSERT_TRUE(update_status(db, *id, "done", "found", "stored 3 facts", std::nullopt));
    EXPECT_EQ(ledger_col(*id, "source_url"), "https://example.test/a");
    // A fixed past time makes the next check exact: a fresh stamp or a cleared one would both
    // differ from it.
    exec("UPDATE prep_research_ledger SET completed_at = '2026-01-02 03:04:05'");
    // Reopening a finished row changes status, decision and reason but keeps the old completion
    // time, so that column alone does not tell whether a row is finished.
    ASSERT_TRUE(update_status(db, *id, "in_progress", "again", "reopened", std::nullopt));
    EXPECT_EQ(ledger_col(*id, "completed_at"), "2026-01-02 03:04:05");
    EXPECT_EQ(ledger_col(*id, "decision"), "again");
    // Updating an unknown row is a success that changes nothing; callers cannot use the result to
    // learn whether the row exists.
    EXPECT_TRUE(update_status(db, "no-such-row", "done", "x", "y", std::nullopt));

    db.inject_fault({.sql_contains = "UPDATE prep_research_ledger"});
    EXPECT_FALSE(update_status(db, *id, "done", "x", "y", std::nullopt));
}

TEST_F(Ledger, TheSummariesRenderNewestLedgerRowsAndTheBestUsableCards) {
    EXPECT_EQ(ledger_summary_for_prep(db, "p", 15), "");
    ASSERT_TRUE(queued(make_candidate("obj_1", "Acme", "Acme pricing", "q", "use"), "Acme pricing 2026", kPasses));
    // Without a reason the summary falls back to the decision, which is why this row later reads
    // "search" after the dash.
    exec("UPDATE prep_research_ledger SET reason = NULL");
    // This row has no topic, so its line shows the semantic key, bare_key, instead.
    ASSERT_TRUE(record_decision(db, "p", std::nullopt, "bare_key", "local_lookup", "done", std::nullopt, std::nullopt,
                                std::nullopt, kPasses, "watching_for_context", "Nothing yet.", std::nullopt));
    // Belongs to another prep and must not appear in the summary for "p".
    ASSERT_TRUE(record_decision(db, "other", std::nullopt, "k", "local_lookup", "done", std::nullopt, "Elsewhere",
                                std::nullopt, kPasses, "x", "y", std::nullopt));
    EXPECT_EQ(ledger_summary_for_prep(db, "p", 15),
              "- done local_lookup: bare_key — Nothing yet.\n"
              "- queued web_search: Acme pricing — search");
    // The limit is applied after sorting newest first, so a limit of 1 keeps the later row.
    EXPECT_EQ(ledger_summary_for_prep(db, "p", 1), "- done local_lookup: bare_key — Nothing yet.");

    // Adds a card that differs in what the summary shows or sorts by; all other scores keep their
    // defaults.
    auto card = [&](std::optional<std::string> entity, std::optional<std::string> objective, std::string decision,
                    double advantage, double sharpness, std::optional<std::string> title) {
        UsefulnessScore s;
        s.user_advantage = advantage;
        s.sharpness = sharpness;
        auto id = insert_evidence_card(db, {.prep_id = "p",
                                            .ledger_id = std::nullopt,
                                            .objective_id = std::move(objective),
                                            .entity = std::move(entity),
                                            .claim = "Claim " + decision,
                                            .source_url = std::nullopt,
                                            .source_title = std::move(title),
                                            .snippet = std::nullopt,
                                            .source_type = std::nullopt,
                                            .scores = s,
                                            .decision = decision,
                                            .merged_into = std::nullopt});
        ASSERT_TRUE(id) << id.error().describe();
    };
    card("acme_corp", std::nullopt, "use", 76.4, 70.6, "Local memory");
    card(std::nullopt, "obj_2", "keep_as_context", 50, 40, std::nullopt);
    // Has the highest scores of the three but is marked discard, so it must be left out and not
    // come first.
    card("x", "obj_1", "discard", 99, 99, "Skipped");
    // Cards with the higher advantage come first and scores are rounded, 76.4 to 76 and 70.6 to
    // 71. Underscores in the entity become spaces. A missing objective reads "objective", a
    // missing title reads "source", and a missing entity is dropped together with its colon.
    EXPECT_EQ(evidence_summary_for_prep(db, "p", 10),
              "- [use / objective] acme corp: Claim use (source: Local memory; advantage 76, sharpness 71)\n"
              "- [keep_as_context / obj_2] Claim keep_as_context (source: source; advantage 50, sharpness 40)");

    // A failed read is returned as an error, so a caller can tell it from the empty text of a prep
    // with no rows.
    db.inject_fault({.sql_contains = "FROM prep_evidence_cards"});
    EXPECT_FALSE(evidence_summary_for_prep(db, "p", 10));
    db.inject_fault({.sql_contains = "FROM prep_research_ledger"});
    EXPECT_FALSE(ledger_summary_for_prep(db, "p", 10));
}

TEST_F(Ledger, ACardNeedsAnExistingPrep) {
    // The prep id is checked when the card is written, so a card cannot be stored ahead of its
    // prep.
    auto id = insert_evidence_card(db, {.prep_id = "no-such-prep", .claim = "c", .decision = "use"});
    EXPECT_FALSE(id);
}

}  // namespace
}  // namespace qv::research::test
