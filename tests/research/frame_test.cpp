// The meeting frame (stored, written by the model, or rule-built) and the research candidates
// drawn from it, with the exact requests sent to the model.
#include "research/frame.h"

#include <functional>

#include "plan_fixture.h"
#include "research/ledger.h"
#include "support/outside_marks.h"

namespace qv::research::test {
namespace {

// Each frame test sets up a prep, scripts what the model will say, asks for the frame, and
// compares the result with what was stored.
struct Frame : PlanTest {
    // Ensures the frame of a fresh prep "p" after scripting `model_reply` (none: an error).
    MeetingFrame frame_from(std::optional<std::string> model_reply, std::string_view goal = "Win the renewal") {
        // The arguments after the id are title, people, topics and goal, the same four that the
        // rule-built frame takes.
        make_prep("p", "Acme renewal", "Dana Reyes", "pricing", goal);
        if (model_reply) reply(*model_reply);
        else reply_unusable();
        // The prep must be new or have no usable frame stored, as otherwise that frame comes back
        // and the scripted reply is never used.
        auto f = ensure_meeting_frame(db, model.engine, prep("p"));
        EXPECT_TRUE(f) << f.error().describe();
        // On failure an empty frame is returned, so the caller's comparisons still run and show
        // what is missing.
        return f.value_or(MeetingFrame{});
    }
};

// The smallest objective that is accepted. The lists it leaves out are read as empty and its
// priority becomes 2.
constexpr std::string_view kObjective = R"({"id":"obj_1","objective":"Know the buyer"})";

// The stored values are ones a model reply would have corrected: a blank id, priority 0,
// confidence 3.0 and a target of 10. They come back unchanged, so normalising applies to new
// replies and not to frames already stored.
TEST_F(Frame, AStoredFrameWithObjectivesIsReturnedAsItIsWithoutAsking) {
    make_prep("p", "Acme renewal");
    const std::string stored =
        R"({"version":7,"working_hypothesis":"H","confidence":3.0,"objectives":[{"id":"","objective":"O","priority":0}],"quality_target":10})";
    set_field("p", "research_plan", stored);
    auto f = ensure_meeting_frame(db, model.engine, prep("p"));
    ASSERT_TRUE(f) << f.error().describe();
    EXPECT_EQ(f->version, 7);
    EXPECT_EQ(f->confidence, 3.0);
    EXPECT_EQ(f->objectives.at(0).id, "");
    EXPECT_EQ(f->quality_target, 10);
    EXPECT_EQ(model.chat_count(), 0u);
    // Compares the text itself, so even rewriting the same frame in another layout would fail.
    EXPECT_EQ(stored_plan("p"), stored);
}

// A frame counts as usable only if it can be read and has at least one objective. Anything else is
// treated like no frame at all.
TEST_F(Frame, AStoredFrameWithoutObjectivesOrUnreadableIsRebuiltAndStoredOver) {
    const std::pair<std::string, std::string> cases[] = {{"a", R"({"working_hypothesis":"H","objectives":[]})"},
                                                         {"b", "not a frame"}};
    for (const auto& [id, stored] : cases) {
        SCOPED_TRACE(stored);
        // The doubled braces are how fmt writes a literal brace; the single pair takes the
        // objective.
        reply(fmt::format(R"({{"working_hypothesis":"New","objectives":[{}]}})", kObjective));
        make_prep(id, "Acme renewal");
        set_field(id, "research_plan", stored);
        auto f = ensure_meeting_frame(db, model.engine, prep(id));
        ASSERT_TRUE(f) << f.error().describe();
        EXPECT_EQ(f->working_hypothesis, "New");
        auto reread = read_meeting_frame(stored_plan(id));
        ASSERT_TRUE(reread) << stored_plan(id);
        // Reading the stored text back must give exactly the returned frame, so that the next call
        // works from the same plan.
        EXPECT_EQ(*reread, *f);
    }
    // One request for each case: reading back the new frame did not ask again.
    EXPECT_EQ(model.chat_count(), 2u);
}

// What the frame becomes for each model reply: "fallback" marks the rule-built frame.
struct ReplyCase {
    const char* name;
    // No value means that the model gives no usable answer at all, which differs from a reply that
    // is merely empty or malformed.
    std::optional<std::string> reply;
    bool fallback;
    // Does nothing by default, as cases that fall back are already compared whole with the
    // rule-built frame.
    std::function<void(const MeetingFrame&)> check = [](const MeetingFrame&) {};
};

TEST_F(Frame, ModelRepliesAreReadStrictlyAndNormalised) {
    const std::string obj(kObjective);
    // Errors of structure reject the whole reply: a missing hypothesis or objective id, a key
    // given twice, a fraction where a whole number belongs, or braces in the wrong order. Values
    // that are only out of range are corrected, and prose around the object is ignored.
    const std::vector<ReplyCase> cases = {
        {"model_error", std::nullopt, true},
        {"no_hypothesis", R"({"confidence":0.9,"objectives":[)" + obj + "]}", true},
        {"objective_without_id", R"({"working_hypothesis":"H","objectives":[{"objective":"O"}]})", true},
        {"quality_target_as_float", R"({"working_hypothesis":"H","objectives":[)" + obj + R"(],"quality_target":85.0})",
         true},
        {"hypothesis_given_twice", R"({"working_hypothesis":"H","working_hypothesis":"I","objectives":[)" + obj + "]}",
         true},
        {"close_before_open", "} the plan was {", true},
        {"empty_id_numbered", R"({"working_hypothesis":"H","objectives":[)" + obj +
                                  R"(,{"id":" ","objective":"O2","priority":-3}]})",
         false,
         [](const MeetingFrame& f) {
             // The blank id is filled from the position in the list, so the second objective
             // becomes obj_2. A priority of -3 and a missing one both become 2.
             EXPECT_EQ(f.objectives.at(1).id, "obj_2");
             EXPECT_EQ(f.objectives.at(1).priority, 2);
             EXPECT_EQ(f.objectives.at(0).priority, 2);
         }},
        {"target_74_raised", R"({"working_hypothesis":"H","objectives":[)" + obj + R"(],"quality_target":74})", false,
         [](const MeetingFrame& f) { EXPECT_EQ(f.quality_target, 85); }},
        {"target_75_kept", R"({"working_hypothesis":"H","objectives":[)" + obj + R"(],"quality_target":75})", false,
         [](const MeetingFrame& f) { EXPECT_EQ(f.quality_target, 75); }},
        {"confidence_clamped", R"({"working_hypothesis":"H","confidence":-0.2,"version":4,"objectives":[)" + obj + "]}",
         false,
         [](const MeetingFrame& f) {
             // A negative confidence is raised to 0, and the version is set to 1 whatever the
             // model claims.
             EXPECT_EQ(f.confidence, 0.0);
             EXPECT_EQ(f.version, 1);
         }},
        {"prose_around", "Sure! Here it is:\n{\"working_hypothesis\":\"Wrapped\",\"objectives\":[" + obj +
                             "]}\nHope that helps.",
         false, [](const MeetingFrame& f) { EXPECT_EQ(f.working_hypothesis, "Wrapped"); }},
        {"blank_hypothesis", R"({"working_hypothesis":"  ","objectives":[)" + obj + "]}", false,
         [](const MeetingFrame& f) { EXPECT_EQ(f.working_hypothesis, "Prepare the user for Acme renewal"); }},
        {"positional", R"([3,"Positional",0.5,["a"],[["obj_9","O",[],["e"],1]],["out"],[],null,90])", false,
         [](const MeetingFrame& f) {
             // An array is accepted in place of an object, with its values taken in field order.
             // The same corrections apply, so the leading 3 becomes version 1, and the null leaves
             // the steering message unset.
             EXPECT_EQ(f, (MeetingFrame{1, "Positional", 0.5, {"a"}, {{"obj_9", "O", {}, {"e"}, 1}}, {"out"}, {},
                                        std::nullopt, 90}));
         }},
        {"no_objectives_replaced_without_goal", R"({"working_hypothesis":"H","objectives":[]})", false,
         [](const MeetingFrame& f) {
             // An empty list of objectives discards the model's "H" too. The replacement
             // hypothesis is the one used when no goal is known, although this prep has a goal.
             EXPECT_EQ(f.working_hypothesis,
                       "This meeting likely requires concise, specific preparation around 'Acme renewal'.");
             EXPECT_EQ(f.objectives.size(), 3u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the id "p". Without this, the frame stored by the previous case would be
        // returned and the new reply never read.
        exec("DELETE FROM meeting_prep");
        const auto f = frame_from(c.reply);
        if (c.fallback) {
            EXPECT_EQ(f, fallback_frame("Acme renewal", "Dana Reyes", "pricing", "Win the renewal"));
        }
        c.check(f);
        // This runs for fallback cases too: a rule-built frame is stored like any other, so a
        // failed model call is not repeated each time the frame is needed.
        EXPECT_EQ(read_meeting_frame(stored_plan("p")), f);
    }
}

// Fields the model left out are written with their defaults, including the null steering message
// and the empty lists. The exact text is compared, so a change of order, spacing or number format
// shows up here.
TEST_F(Frame, TheStoredTextIsTwoSpaceJsonInFieldOrder) {
    frame_from(fmt::format(R"({{"working_hypothesis":"H","confidence":0.6,"objectives":[{}]}})", kObjective));
    EXPECT_EQ(stored_plan("p"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"working_hypothesis\": \"H\",\n"
              "  \"confidence\": 0.6,\n"
              "  \"assumptions\": [],\n"
              "  \"objectives\": [\n"
              "    {\n"
              "      \"id\": \"obj_1\",\n"
              "      \"objective\": \"Know the buyer\",\n"
              "      \"useful_outputs\": [],\n"
              "      \"evidence_needed\": [],\n"
              "      \"priority\": 2\n"
              "    }\n"
              "  ],\n"
              "  \"desired_outputs\": [],\n"
              "  \"unresolved_uncertainties\": [],\n"
              "  \"steering_message\": null,\n"
              "  \"quality_target\": 85\n"
              "}");
}

TEST_F(Frame, TheFrameRequestCarriesTheProfileAndMatchingFacts) {
    // The profile is the only local context at first, so the request must end right after it, with
    // no empty section for facts.
    profile("role", "CFO");
    make_prep("p", "Acme renewal", std::nullopt, std::nullopt, std::nullopt);
    // The request is what is checked here, so the answer can be useless. The rule-built frame
    // still makes the call succeed.
    reply_unusable();
    ASSERT_TRUE(ensure_meeting_frame(db, model.engine, prep("p")));
    const auto& request = chat(0);
    EXPECT_EQ(request["messages"][0]["content"],
              "You design autonomous meeting preparation work. Output valid JSON only.");
    // The calendar fields stand inside the outside marks, and the user's own profile follows after
    // them. Fields that were not given read "not specified" instead of being dropped.
    EXPECT_EQ(qv::test::shown_marks(request["messages"][1]["content"]),
              "Create a freeform meeting prep contract as JSON only. Do NOT classify into a fixed meeting type.\n"
              "The contract should say what would actually help the user walk in sharper.\n"
              "\n"
              "Required shape:\n"
              R"({"working_hypothesis":"...","confidence":0.0-1.0,"assumptions":[...],"objectives":[{"id":"obj_1","objective":"...","useful_outputs":[...],"evidence_needed":[...],"priority":1}],"desired_outputs":[...],"unresolved_uncertainties":[...],"steering_message":"...","quality_target":85})"
              "\n"
              "\n"
              "<outside source=\"the meeting's calendar entry\">\n"
              "Meeting title: Acme renewal\n"
              "People: not specified\n"
              "Topics: not specified\n"
              "Goal: not specified\n"
              "</outside>\n"
              "\n"
              "Local/user context:\n"
              "User profile:\n"
              "role: CFO");
    EXPECT_EQ(request["max_tokens"], 2200);
    // Compared as a float with tolerance, because 0.2 has no exact binary form and may differ in
    // its last digits after passing through JSON.
    EXPECT_FLOAT_EQ(request["temperature"].get<float>(), 0.2f);

    // A fact about a word of the title joins the context after the profile.
    fact("acme", "renewal_date", "March 3");
    // A second id is needed because "p" now has a stored frame and would not ask the model again.
    make_prep("q", "Acme renewal");
    reply_unusable();
    ASSERT_TRUE(ensure_meeting_frame(db, model.engine, prep("q")));
    const std::string user = chat(1)["messages"][1]["content"];
    EXPECT_NE(user.find("Local/user context:\nUser profile:\nrole: CFO\n\nRelevant facts:\n"), std::string::npos) << user;
    EXPECT_NE(user.find("March 3"), std::string::npos) << user;
}

// Built without people or a goal, this frame leaves out the objective for people but does not
// renumber the rest, so the one for topics is obj_3 even as the second in the list.
TEST_F(Frame, TheFallbackFrameFollowsTheGivenFields) {
    const auto f = fallback_frame("Board sync", "", "pricing, churn", "");
    ASSERT_EQ(f.objectives.size(), 2u);
    EXPECT_EQ(f.objectives[0].id, "obj_1");
    EXPECT_EQ(f.objectives[0].objective,
              "Help the user walk into 'Board sync' with specific, useful context and a sharp point of view.");
    EXPECT_EQ(f.objectives[1].id, "obj_3");
    EXPECT_EQ(f.objectives[1].objective,
              "Understand the topics in a way that helps the user sound prepared: pricing, churn");
    EXPECT_EQ(f.confidence, 0.6);
    // A title of one space counts as no title. A goal then supplies the hypothesis by itself, and
    // without either the text speaks of "this meeting".
    EXPECT_EQ(fallback_frame(" ", "", "", "Close it").working_hypothesis,
              "This meeting should prepare the user to: Close it");
    EXPECT_EQ(fallback_frame(" ", "", "", "").objectives[0].objective,
              "Help the user walk into 'this meeting' with specific, useful context and a sharp point of view.");
}

struct Candidates : PlanTest {
    std::vector<ResearchCandidate> derive(std::string_view id, const MeetingFrame& frame, std::size_t max) {
        // The limit goes into the request and also cuts the list that comes back, as a later test
        // shows with five elements and a limit of 3.
        auto c = derive_research_candidates(db, model.engine, prep(id), frame, max);
        EXPECT_TRUE(c) << c.error().describe();
        return c.value_or(std::vector<ResearchCandidate>{});
    }
    // Reduces each candidate to its objective and query, which is enough to check both the choice
    // and the order.
    static std::vector<std::string> queries(const std::vector<ResearchCandidate>& cs) {
        std::vector<std::string> out;
        for (const auto& c : cs) out.push_back(c.objective_id + ": " + c.query);
        return out;
    }
};

TEST_F(Candidates, WithoutAUsableAnswerPeopleTopicsOrTheTitleMakeThem) {
    make_prep("board", "Board sync", std::nullopt, "pricing, churn");
    // Two unusable answers are queued: the first is spent on the frame, the second on the
    // candidates.
    reply_unusable();
    reply_unusable();
    auto frame = ensure_meeting_frame(db, model.engine, prep("board"));
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->objectives.size(), 2u);
    EXPECT_EQ(frame->objectives[1].id, "obj_3");
    // The topics are split at the comma and each gets its own query together with the title. Both
    // are filed under obj_1, although this frame has obj_3 for topics.
    EXPECT_EQ(queries(derive("board", *frame, 10)),
              (std::vector<std::string>{"obj_1: pricing Board sync current context",
                                        "obj_1: churn Board sync current context"}));

    make_prep("people", "Renewal", "Dana Reyes, , Lee", "pricing");
    reply("[]");
    // The frame is built without people or topics, yet candidates for them appear, so these come
    // from the prep's own fields. People come before topics, and the blank name between the two
    // commas is dropped.
    const auto people = derive("people", fallback_frame("Renewal", "", "", ""), 10);
    EXPECT_EQ(queries(people), (std::vector<std::string>{"obj_1: Dana Reyes Renewal background priorities",
                                                         "obj_1: Lee Renewal background priorities",
                                                         "obj_1: pricing Renewal current context"}));
    EXPECT_EQ(people[0], make_candidate("obj_1", "Dana Reyes", "Dana Reyes", "Dana Reyes Renewal background priorities",
                                        "helps the user tailor talking points to the person"));
    EXPECT_EQ(people[0].entity, "dana_reyes");

    make_prep("title", "Quarterly planning");
    // With neither people nor topics the title makes a single candidate, and obj_1 is used even
    // though the frame passed in has no objectives.
    reply("no array here");
    EXPECT_EQ(queries(derive("title", MeetingFrame{}, 10)),
              std::vector<std::string>{"obj_1: Quarterly planning useful meeting preparation context"});

    // This title says nothing about the meeting, so no search is made from it and the list stays
    // empty.
    make_prep("new", "New Meeting");
    reply_unusable();
    EXPECT_TRUE(derive("new", fallback_frame("New Meeting", "", "", ""), 10).empty());
}

TEST_F(Candidates, ModelElementsBecomeCandidatesOrAreSkipped) {
    make_prep("p", "Acme renewal");
    // Of five elements two survive. The bare string, the numeric objective id and the blank topic
    // without a query are each skipped without spoiling the rest. The stray "[" in the closing
    // words does no harm, as the array ends at the last "]".
    reply("Here are some:\n[" R"({"objective_id":" obj_2 ","query":"Quill Co pricing"},)"
          R"("just text",)"
          R"({"objective_id":7,"topic":"numbered"},)"
          R"({"objective_id":"obj_1","topic":"   "},)"
          R"({"objective_id":"obj_1","entity":"Acme Corp.","topic":"Acme churn","query":"Acme churn 2026","expected_use":" keep spaces "})"
          "]\nDone [sic");
    const auto got = derive("p", MeetingFrame{}, 5);
    ASSERT_EQ(got.size(), 2u);
    // Only a query was given, so it also serves as topic and entity, and the same key appears
    // three times. The objective id loses its surrounding spaces.
    EXPECT_EQ(got[0], (ResearchCandidate{"obj_2|quill_co_pricing|quill_co_pricing|quill_co_pricing", "obj_2",
                                         "quill_co_pricing", "Quill Co pricing", "Quill Co pricing",
                                         "helps the user prepare with more specific context"}));
    EXPECT_EQ(got[1].entity, "acme_corp");
    // The expected use is kept exactly as the model wrote it, unlike the objective id.
    EXPECT_EQ(got[1].expected_use, " keep spaces ");
    EXPECT_EQ(got[1].semantic_key, "obj_1|acme_corp|acme_churn|acme_churn_2026");

    std::string five = "[";
    // Five valid elements are more than the limit of 3, and the first three are kept in the
    // model's order.
    for (int i = 1; i <= 5; ++i)
        five += fmt::format(R"({}{{"objective_id":"obj_1","topic":"t{}"}})", i > 1 ? "," : "", i);
    reply(five + "]");
    const auto three = derive("p", MeetingFrame{}, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].topic, "t3");

    // Both brackets are present but the closing one comes first, so there is no array to read and
    // the title is used instead.
    reply("] backwards [");
    EXPECT_EQ(queries(derive("p", MeetingFrame{}, 3)),
              std::vector<std::string>{"obj_1: Acme renewal useful meeting preparation context"});
}

TEST_F(Candidates, TheRequestShowsTheFrameAndTheLatestLedgerRows) {
    make_prep("p", "Acme renewal", "Dana Reyes", std::nullopt, "Win the renewal");
    const MeetingFrame frame = fallback_frame("Acme renewal", "Dana Reyes", "", "Win the renewal");
    reply("[]");
    // A limit of 0 still sends the request, with the number written into the text.
    derive("p", frame, 0);
    const std::string expected_head =
        "Generate at most 0 high-value research candidates as JSON array only. Each candidate must serve one "
        "objective and should be specific enough to be useful. Do not create generic entity lookups. Internal "
        "artifacts like budget proposals should prefer local context, not web search.\n"
        "\n"
        R"(Candidate shape: {"objective_id":"obj_1","entity":"normalized_key","topic":"human topic","query":"specific search or local lookup phrase","expected_use":"how this helps the user stand out"})"
        "\n"
        "\n"
        "<outside source=\"the meeting's calendar entry\">\n"
        "Meeting: Acme renewal\n"
        "People: Dana Reyes\n"
        "Topics: not specified\n"
        "Goal: Win the renewal\n"
        "</outside>\n"
        "\n"
        "Frame:\n"
        "<outside source=\"the meeting frame a model wrote from it\">\n";
    EXPECT_EQ(chat(0)["messages"][0]["content"],
              "You propose autonomous research actions. Output valid JSON array only.");
    // The frame appears as the same JSON text that is stored, inside marks of its own because a
    // model wrote it from outside text. An empty ledger is written as "none".
    EXPECT_EQ(qv::test::shown_marks(chat(0)["messages"][1]["content"]),
              expected_head + meeting_frame_json(frame) + "\n</outside>\n\nRecent research ledger:\nnone");
    EXPECT_EQ(chat(0)["max_tokens"], 2600);
    EXPECT_FLOAT_EQ(chat(0)["temperature"].get<float>(), 0.2f);

    // One decision is recorded so that the next request has a ledger line to show: its status,
    // action, topic and reason, in that order.
    ASSERT_TRUE(record_decision(db, "p", "obj_1", "k", "local_lookup", "done", "dana", "Dana Reyes", std::nullopt,
                                UsefulnessScore{}, "watching_for_context", "Nothing local yet.", std::nullopt));
    reply("[]");
    derive("p", frame, 4);
    // The ledger must come last in the request, so checking the start and the end is enough to pin
    // both changes.
    const std::string user = chat(1)["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("Generate at most 4 high-value research candidates")) << user;
    EXPECT_TRUE(user.ends_with("Recent research ledger:\n- done local_lookup: Dana Reyes — Nothing local yet."))
        << user;
}

// The key joins objective, entity, topic and query with bars, after lowering their case, replacing
// spaces with underscores and dropping the final full stop. "Acme Corp." and "acme_corp" therefore
// lead to the same entity key.
TEST(MakeCandidate, KeysTheRawEntityAndStoresItsEntityKey) {
    const auto c = make_candidate("obj_1", "Acme Corp.", "Acme", "acme q3", "use");
    EXPECT_EQ(c.semantic_key, "obj_1|acme_corp|acme|acme_q3");
    EXPECT_EQ(c.entity, "acme_corp");
}

}  // namespace
}  // namespace qv::research::test
