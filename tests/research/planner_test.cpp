// The prep research planner end to end on a real listener.db: frame, candidates from the
// model-server double, resolution, ledger rows, evidence cards and queued research jobs.
#include "research/planner.h"

#include <tuple>

#include "plan_fixture.h"
#include "research/ledger.h"

namespace qv::research::test {
namespace planner_test {

// Each test scripts the model's replies, runs the planner on a prep and then checks the ledger
// rows, evidence cards and agent_tasks it left. Replies are used up in request order, and because
// SetUp stores a frame for prep "p", the first request for it is already the one for candidates.
// Candidates are handled in turn: local evidence is looked up first, then the angle is resolved
// from it, merged as a duplicate or queued as a web search with a job.
struct Planner : PlanTest {
    void SetUp() override {
        PlanTest::SetUp();
        make_prep("p", "Acme renewal");
        set_field("p", "research_plan", meeting_frame_json(fallback_frame("Acme renewal", "", "", "")));
    }
    Result<std::size_t> plan(std::size_t max_new, std::string_view id = "p") {
        return plan_and_queue_prep_research(db, model.engine, id, max_new);
    }
    std::size_t planned(std::size_t max_new) {
        auto n = plan(max_new);
        EXPECT_TRUE(n) << n.error().describe();
        // 99 is a count no test expects, so a failed run also fails the caller's comparison.
        return n.value_or(99);
    }
    // The model's candidate list: one element per candidate.
    void reply_candidates(const std::vector<ResearchCandidate>& cs) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& c : cs)
            array.push_back({{"objective_id", c.objective_id}, {"entity", c.entity}, {"topic", c.topic},
                             {"query", c.query}, {"expected_use", c.expected_use}});
        reply(array.dump());
    }
    // There is no WHERE clause, so this suits tests that store a single card. A NULL column reads
    // as the text "NULL", which keeps it apart from an empty string.
    std::string card_col(std::string_view column) {
        return qv::test::text_of(db, fmt::format("SELECT COALESCE({}, 'NULL') FROM prep_evidence_cards", column));
    }
};

// Internal and without advantage words: resolved from local evidence, never searched.
ResearchCandidate internal_candidate() {
    return make_candidate("obj_1", "acme", "Acme annual report", "Acme annual report", "background");
}

TEST_F(Planner, MaxNewZeroStillEnsuresTheFrameAndAsksForNone) {
    // This prep has no stored frame, unlike "p", so the planner sends two requests and the replies
    // below must be pushed in that order.
    make_prep("fresh", "Board sync");
    reply_unusable();   // the frame
    reply("[]");        // the candidates
    auto n = plan(0, "fresh");
    ASSERT_TRUE(n) << n.error().describe();
    EXPECT_EQ(*n, 0u);
    // The frame reply was unusable, yet a readable frame is stored.
    EXPECT_TRUE(read_meeting_frame(stored_plan("fresh")));
    const std::string user = chat(1)["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("Generate at most 0 high-value")) << user;
    EXPECT_EQ(count("prep_research_ledger"), 0);
}

TEST_F(Planner, AnUnknownOrOtherScopePrepPlansNothing) {
    make_prep("mine", "Board sync");
    // The account changes after "mine" was created, which leaves that prep outside the active
    // scope. It is then treated like an unknown id: zero jobs, no error and no model request.
    ASSERT_TRUE(db.set_active_local_account("someone@example.test"));
    for (const std::string_view id : {"nope", "mine"}) {
        SCOPED_TRACE(id);
        auto n = plan(5, id);
        ASSERT_TRUE(n) << n.error().describe();
        EXPECT_EQ(*n, 0u);
    }
    EXPECT_EQ(model.chat_count(), 0u);
    EXPECT_EQ(qv::test::text_of(db, "SELECT COALESCE(research_plan, 'NULL') FROM meeting_prep WHERE id = 'mine'"),
              "NULL");
    EXPECT_EQ(count("prep_research_ledger"), 0);
}

TEST_F(Planner, LocalEvidenceThatWantsResearchGetsALookupACardAndAJob) {
    fact("dana_reyes", "role", "VP Procurement");
    reply_candidates({strong_candidate()});
    EXPECT_EQ(planned(5), 1u);
    EXPECT_EQ(ledger("p"), (std::vector<std::string>{"local_lookup|done|researching", "web_search|queued|search"}));
    // The lookup row's id is needed below to show that the card hangs on the lookup and not on the
    // web search.
    const std::string lookup =
        qv::test::text_of(db, "SELECT id FROM prep_research_ledger WHERE action_type = 'local_lookup'");
    EXPECT_EQ(qv::test::text_of(db, "SELECT COALESCE(query, 'NULL') FROM prep_research_ledger WHERE id = '" + lookup + "'"),
              "NULL");
    EXPECT_EQ(card_col("ledger_id"), lookup);
    EXPECT_EQ(card_col("decision"), "use");   // advantage 77, sharpness 71
    EXPECT_EQ(card_col("source_title"), "Local memory");
    EXPECT_EQ(card_col("source_type"), "local_context");
    EXPECT_EQ(card_col("source_url"), "NULL");
    EXPECT_EQ(card_col("entity"), "dana_reyes");
    // The candidate names "Dana Reyes", but facts are matched and the card is filed under
    // "dana_reyes". The claim keeps the topic as the candidate spelled it.
    const std::string evidence = "Facts matching 'dana_reyes':\ndana_reyes.role = VP Procurement";
    EXPECT_EQ(card_col("snippet"), evidence);
    EXPECT_EQ(card_col("claim"), "Local context for Dana Reyes: " + evidence);

    const std::string job = qv::test::text_of(db, "SELECT id FROM agent_tasks");
    EXPECT_EQ(col(job, "priority"), "1");
    EXPECT_EQ(col(job, "task_type"), "research");
    EXPECT_EQ(logs.lines_starting("[research-plan]"),
              std::vector<std::string>{fmt::format("[research-plan] queued {} for prep p", job)});
}

TEST_F(Planner, ADuplicateAngleIsOnlyMerged) {
    reply_candidates({strong_candidate()});
    ASSERT_EQ(planned(5), 1u);
    reply_candidates({strong_candidate()});
    EXPECT_EQ(planned(5), 0u);
    // The second run leaves the first two rows alone and adds a single merge row, with no new
    // lookup, search or job.
    EXPECT_EQ(ledger("p"), (std::vector<std::string>{"local_lookup|done|researching", "web_search|queued|search",
                                                     "duplicate_merge|done|merged_duplicate"}));
    EXPECT_EQ(count("agent_tasks"), 1);
    EXPECT_EQ(model.chat_count(), 2u);   // no frame request: the stored one is used
    // The second request lists the angles already in the ledger, so the model is told what is
    // queued.
    const std::string second = chat(1)["messages"][1]["content"];
    EXPECT_NE(second.find("- queued web_search: Dana Reyes — helps the user prepare sharp questions"), std::string::npos)
        << second;
}

TEST_F(Planner, TheRunStopsOnceMaxNewJobsAreQueued) {
    std::vector<ResearchCandidate> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(strong_candidate(fmt::format("Person Number{}", i)));
    reply_candidates(ten);
    EXPECT_EQ(planned(2), 2u);
    // Each accepted candidate writes two rows, so a limit of 2 gives four. The third candidate
    // gets no row at all, not even a lookup.
    EXPECT_EQ(ledger("p"), (std::vector<std::string>{"local_lookup|done|researching", "web_search|queued|search",
                                                     "local_lookup|done|researching", "web_search|queued|search"}));
    EXPECT_EQ(count("prep_research_ledger", "topic = 'Person Number2'"), 0);
    EXPECT_EQ(count("agent_tasks"), 2);
}

TEST_F(Planner, InternalAnglesKeepTheirLocalEvidenceAsContextWithTheClaimCut) {
    // 2000 bytes of evidence; byte 650 falls inside a two-byte character.
    std::string notes;
    // The heading "User profile:", its newline and "notes: " take 21 bytes; 989 two-byte
    // characters and one "a" add 1979, which makes 2000. The characters therefore start at odd
    // offsets, one of them at 649.
    for (int i = 0; i < 989; ++i) notes += "\xC3\xA9";
    notes += "a";
    profile("notes", notes);
    const std::string evidence = "User profile:\nnotes: " + notes;
    ASSERT_EQ(evidence.size(), 2000u);
    reply_candidates({internal_candidate()});
    EXPECT_EQ(planned(5), 0u);
    EXPECT_EQ(ledger("p"), std::vector<std::string>{"local_lookup|done|resolved_from_context"});
    EXPECT_EQ(card_col("decision"), "keep_as_context");
    EXPECT_EQ(card_col("snippet"), evidence);
    // A cut at 650 bytes would keep half of the character at offsets 649 and 650, so the claim's
    // evidence stops at 649. The snippet above keeps all 2000 bytes.
    EXPECT_EQ(card_col("claim"), "Local context for Acme annual report: " + evidence.substr(0, 649));
    EXPECT_EQ(count("agent_tasks"), 0);
}

TEST_F(Planner, AFailedWriteEndsTheRunAndKeepsWhatWasWritten) {
    // This gives the first candidate local evidence, so the planner tries to store a card and
    // meets the fault.
    profile("role", "CFO");
    reply_candidates({internal_candidate(), strong_candidate()});
    db.inject_fault({.sql_contains = "INSERT INTO prep_evidence_cards"});
    auto n = plan(5);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "disk I/O error");
    // The ledger row is written before its card and is not rolled back when the card fails. The
    // second candidate is not reached, so it has no row and no job.
    EXPECT_EQ(ledger("p"), std::vector<std::string>{"local_lookup|done|resolved_from_context"});
    EXPECT_EQ(count("agent_tasks"), 0);
}

TEST(LocalEvidenceCard, UsedFromAdvantage75AndSharpness70) {
    // Both limits are inclusive and both must be met: 75 with 70 is used, while 74.9 or 69.9 on
    // either side alone drops the card to context.
    const std::tuple<double, double, std::string_view> cases[] = {
        {75, 70, "use"}, {74.9, 70, "keep_as_context"}, {75, 69.9, "keep_as_context"}, {90, 90, "use"}};
    for (const auto& [advantage, sharpness, want] : cases) {
        UsefulnessScore s;
        s.user_advantage = advantage;
        s.sharpness = sharpness;
        EXPECT_EQ(local_evidence_card_decision(s), want) << advantage << " / " << sharpness;
    }
}

}  // namespace planner_test
}  // namespace qv::research::test
