// Settling a research angle against local knowledge: the evidence it gathers, the search query
// it builds, and the four decisions.
#include "research/context_resolution.h"

#include <algorithm>

#include "plan_fixture.h"

namespace qv::research::test {
namespace {

struct Resolution : PlanTest {
    MeetingFrame frame = fallback_frame("Acme renewal", "", "", "");
    // The prep is plain JSON handed straight to the resolver, not a row in the database. Null
    // fields stand for a prep with only a title filled in.
    nlohmann::json acme = {{"id", "p"}, {"title", "Acme renewal"}, {"people", nullptr}, {"topics", nullptr},
                           {"goal", nullptr}, {"prep_chat", nullptr}};

    // Reads acme and frame as they are at the time of the call, so a test must change them before
    // resolving.
    ContextResolution resolve(const ResearchCandidate& c) { return resolve_candidate(db, acme, frame, c); }
};

// Internal: the topic names a budget proposal; "prepare" and a long query would otherwise score high.
ResearchCandidate internal_candidate() {
    return make_candidate("obj_1", "acme", "Acme budget proposal", "Acme budget proposal figures for next year",
                          "helps the user prepare");
}

TEST_F(Resolution, InternalAnglesResolveFromLocalEvidenceInPartOrder) {
    fact("acme", "budget_2026", "2.4M");
    profile("role", "CFO");
    // The topics must contain the candidate's whole topic for the prep text to count as evidence;
    // the title alone does not mention it.
    acme["topics"] = "Acme budget proposal, headcount";
    acme["people"] = nlohmann::json::array({"Dana"});   // not a string: an empty line
    const auto r = resolve(internal_candidate());
    EXPECT_EQ(r.decision, "resolved_from_context");
    EXPECT_EQ(r.reason,
              "Resolved as local/internal meeting context; using local evidence instead of broad public web search.");
    EXPECT_FALSE(r.should_research);
    // The parts come in a fixed order: facts, prep fields, user profile. Empty prep fields still
    // leave their separators, which explains the run of line breaks before the profile.
    EXPECT_EQ(r.local_evidence,
              "Facts matching 'acme':\nacme.budget_2026 = 2.4M\n\n"
              "Prep fields mention 'Acme budget proposal': Acme renewal\n\nAcme budget proposal, headcount\n\n\n\n"
              "User profile:\nrole: CFO");
}

TEST_F(Resolution, InternalAnglesWithNothingLocalAreWatchedWithCappedScores) {
    const auto r = resolve(internal_candidate());
    EXPECT_EQ(r.decision, "watching_for_context");
    EXPECT_EQ(r.reason, "Looks like internal or meeting-specific context; no useful local signal yet, so web research "
                        "would likely be generic.");
    EXPECT_EQ(r.local_evidence, "");
    EXPECT_FALSE(r.should_research);
    // The penalties alone would leave 65 for advantage and 53 for specificity. The caps bring them
    // down to 48 and 42, so strong wording cannot lift an internal angle into research.
    EXPECT_EQ(r.scores.user_advantage, 48.0);   // 77 - 12 before the cap
    EXPECT_EQ(r.scores.specificity, 42.0);      // 73 + 8 - 28 before the cap
    EXPECT_EQ(r.scores.risk, 38.0);
}

TEST_F(Resolution, ASpecificAngleIsResearchedWithTheFramesFirstAssumption) {
    // Without assumptions the reason must end after its first sentence, with no dangling label.
    frame.assumptions.clear();
    auto r = resolve(strong_candidate());
    EXPECT_EQ(r.decision, "researching");
    EXPECT_TRUE(r.should_research);
    EXPECT_EQ(r.reason, "Specific enough to research and tied to a prep objective.");
    EXPECT_EQ(r.search_query, "Dana Reyes hiring plans and public remarks this quarter Acme renewal");
    // The key joins prep id, objective, entity and final query, the last two lowercased with
    // underscores. A change to how the query is extended therefore changes the key as well.
    EXPECT_EQ(r.semantic_key, "p|obj_1|dana_reyes|dana_reyes_hiring_plans_and_public_remarks_this_quarter_acme_renewal");
    // Scores are computed from the extended query, so the title words added to it count towards
    // the result.
    EXPECT_EQ(r.scores, score_candidate("Acme renewal", "", "Dana Reyes", r.search_query,
                                        "helps the user prepare sharp questions", ""));

    frame.assumptions = {"The buyer is cost-driven.", "Second"};
    r = resolve(strong_candidate());
    EXPECT_EQ(r.reason, "Specific enough to research and tied to a prep objective. Assumption: The buyer is cost-driven.");

    // Two words and no advantage words: the gate refuses.
    r = resolve(make_candidate("obj_1", "acme", "Acme", "Acme pricing", "background"));
    EXPECT_EQ(r.decision, "skipped_low_value");
    EXPECT_EQ(r.reason, "Candidate did not meet the bar for specificity and user advantage.");
    EXPECT_FALSE(r.should_research);
}

TEST_F(Resolution, TheSearchQueryGainsTitleGoalAndSpellingsOnlyWhenMissing) {
    // The title's capitals differ from those in the first query on purpose: the check for a
    // missing title ignores case, so only the goal is added there.
    acme["title"] = "Acme Renewal";
    acme["goal"] = "keep the account";
    EXPECT_EQ(resolve(make_candidate("obj_1", "a", "Acme", "acme renewal pricing", "u")).search_query,
              "acme renewal pricing keep the account");
    EXPECT_EQ(resolve(make_candidate("obj_1", "a", "Acme", "pricing, KEEP THE ACCOUNT", "u")).search_query,
              "pricing, KEEP THE ACCOUNT Acme Renewal");
    // A blank title adds nothing, not even a space. The additions keep their order, with the goal
    // before the bracketed spellings.
    acme["title"] = "  ";
    EXPECT_EQ(resolve(make_candidate("obj_1", "b", "Brelvin Drask", "Brelvin Drask role", "u")).search_query,
              "Brelvin Drask role keep the account (Brelvin Drask OR brelvin dronk OR brelvinne drask OR brelvyn drask)");
}

TEST_F(Resolution, OnlyTheFirstEightNonEmptyTermsAreSearched) {
    // Entity, topic, query and seven spellings: ten terms; the last two spellings go unsearched.
    const std::string name = "Brelvin Quessly Quesley Drask";
    const auto variants = spelling_variants(name);
    // Guards the arithmetic of this test: 3 terms plus 7 spellings make 10, so the eighth and last
    // one searched is the spelling at index 4. Entity and topic are equal here, yet each takes a
    // place.
    ASSERT_EQ(variants.size(), 7u);
    // Each fact holds one spelling as its value, so finding its entity in the evidence shows that
    // this very term was searched.
    fact("p4", "alias", variants[4]);
    fact("p5", "alias", variants[5]);
    fact("p6", "alias", variants[6]);
    const auto r = resolve(make_candidate("obj_1", name, name, name + " background", "u"));
    EXPECT_NE(r.local_evidence.find("p4.alias"), std::string::npos) << r.local_evidence;
    EXPECT_EQ(r.local_evidence.find("p5.alias"), std::string::npos) << r.local_evidence;
    EXPECT_EQ(r.local_evidence.find("p6.alias"), std::string::npos) << r.local_evidence;
}

TEST_F(Resolution, PrepTextIsCutAndAtMostSixFactsPerTermAreShown) {
    acme["prep_chat"] = std::string(1000, 'z');
    // The title has to contain the topic, otherwise the prep text would not be quoted and there
    // would be no cut to measure.
    acme["title"] = "Quarterly pricing review";
    for (int i = 0; i < 8; ++i) fact(fmt::format("vendor_{}", i), "pricing_note", "list price");
    // Entity and query are empty, which leaves Pricing as the single search term and makes the
    // limit per term visible.
    const auto r = resolve(make_candidate("obj_1", "", "Pricing", "", "u"));
    const std::string facts_part = r.local_evidence.substr(0, r.local_evidence.find("\n\n"));
    // A heading and six facts are seven lines with six line breaks between them; all eight facts
    // would give eight.
    EXPECT_EQ(std::count(facts_part.begin(), facts_part.end(), '\n'), 6) << facts_part;
    const std::string prefix = "Prep fields mention 'Pricing': ";
    const auto at = r.local_evidence.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.local_evidence;
    // No profile was set, so the prep text is the last part and everything after the prefix can be
    // measured as its length.
    EXPECT_EQ(r.local_evidence.size() - at - prefix.size(), 800u);
}

}  // namespace
}  // namespace qv::research::test
