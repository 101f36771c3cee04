// The briefing jobs and their quality steps on a real listener.db with the model-server double:
// every prompt read back byte for byte from the recorded requests, the prep's briefing columns
// and the task's ending read back by SQL.
#include "research/briefing_jobs.h"

#include <fmt/format.h>

#include "db/notes.h"
#include "plan_fixture.h"
#include "research/ledger.h"
#include "research/synthesis.h"

namespace qv::research::test {
namespace briefing_jobs_test {

// Exact copy of the system message the generation test expects in its first request. The
// comparison is for equality, so a change to the wording, the ▸ or the line breaks of the prompt
// has to be made here too.
constexpr std::string_view kBriefingSystem =
    "Write a meeting preparation briefing from the knowledge below. Only include facts relevant to THIS meeting — "
    "skip noise and unrelated info.\n\nPrioritize scored evidence with high user advantage and sharpness. Generic "
    "facts should appear only when they directly improve user positioning.\n\nSTRUCTURE: Use ▸ headers. Write "
    "narrative paragraphs, not bullet dumps.\nMark domain-specific terms with [term] for tooltips.\n\nSECTIONS: "
    "Overview, Key Context, Key Numbers, Talking Points, Strategy\n\nVISUAL AIDS (use 2-3 where they communicate "
    "faster than text):\nCOMPARE: A details | B details\nTIMELINE: date: event | date: event\nRANK: 1. item | 2. "
    "item | 3. item\nPROS: good, good | CONS: bad, bad\nFLOW: step > step > step\n\nBe concise. The user has 5 "
    "minutes to read this before the meeting.";
// A refinement reply that holds NOTHING_NEW ends the job without touching the saved briefing, so
// this marker is part of the contract between prompt and handler.
constexpr std::string_view kRefineSystem =
    "Compare the current briefing against the current facts and scored evidence. If new evidence materially "
    "improves the user's preparation, rewrite/reorganize the brief rather than appending a loose section.\n\nIf "
    "NOTHING is new, reply: NOTHING_NEW\nIf there is meaningful improvement, reply with the FULL updated brief.\nKeep "
    "generic facts out unless they directly improve user positioning.";
constexpr std::string_view kScoreSystem =
    "Score this meeting brief from 0-100. Reward specificity, user advantage, source-backed sharpness, and useful "
    "organization. Penalize generic facts. Reply exactly: SCORE: number";
constexpr std::string_view kRewriteSystem =
    "You rewrite meeting preparation briefs for sharpness and usefulness. Keep the existing style with section "
    "headers.";
// A judge that fails every briefing, so the rewrite path is always taken.
constexpr std::string_view kFailingJudge = R"({"score":0,"status":"blocked","failed_criteria":["too thin"]})";

// Makes n bytes of one ASCII letter, so byte limits can be hit exactly. Tests give each text its
// own letter to tell a first briefing from its rewrite, and such text holds no [term] that would
// cause a tooltip request.
std::string text_of_size(std::size_t n, char fill = 'b') { return std::string(n, fill); }

struct Briefing : PlanTest {
    // Id of the task made by the latest run(). A second run() overwrites it, so its ending must be
    // read before the next one starts.
    std::string job;
    void SetUp() override {
        PlanTest::SetUp();
        make_prep("p", "Acme renewal", "Dana Reyes", "pricing", "Close the renewal");
    }
    const llm::SharedLlmEngine& engine() { return model.engine; }
    // COALESCE turns a column that was never written into the text NULL, which keeps it apart from
    // an empty string. The column name is spliced into the SQL, so pass only literal column names.
    std::string prep_col(std::string_view column) {
        return qv::test::text_of(db, fmt::format("SELECT COALESCE({}, 'NULL') FROM meeting_prep WHERE id = 'p'", column));
    }
    // One card is enough to make the evidence text non-empty, and that is what opens the rewrite
    // path. The assertion here returns from this helper only, so the calling test goes on after a
    // failed insert.
    void evidence_card() {
        auto card = insert_evidence_card(db, {.prep_id = "p", .claim = "Acme grew ARR 40%", .source_title = "Acme blog",
                                              .scores = {}, .decision = "use"});
        ASSERT_TRUE(card) << card.error().describe();
    }
    // Adds a fresh task, claims it and calls the handler directly, so the Status and the task's
    // ending can be checked apart. The type must suit the handler: refinement tests pass
    // refine_notes, while the default serves generation.
    Status run(Status (*handler)(db::Database&, const llm::SharedLlmEngine&, const db::AgentTask&),
               std::optional<std::string> context = std::string(R"({"prep_id":"p"})"), std::string type = "generate_notes") {
        job = add(type, "brief", std::move(context));
        return handler(db, model.engine, claimed(job));
    }
};

// --- quality synthesis ---

TEST_F(Briefing, ScoreReadsTheFirstNumberOrFallsBack) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;   // none: the call fails
        std::int32_t target;
        std::int32_t want;
    };
    // The rows without a usable number fit a fallback of the smaller of the target and 82: target
    // 90 gives 82, 75 gives 75 and 80 gives 80. A readable 250 is clamped to 100, but a number too
    // large for 32 bits counts as unreadable and falls back to 82.
    const Case cases[] = {
        {"requested_form", "SCORE: 88", 90, 88},
        {"slash_hundred", "88/100", 90, 88},
        {"sentence", "I would give this brief a solid 88", 90, 88},
        {"no_digits_high_target", "Quite good overall.", 90, 82},
        {"no_digits_low_target", "Quite good overall.", 75, 75},
        {"over_range", "250 points", 90, 100},
        {"overflowing_number", "99999999999", 90, 82},
        {"call_fails", std::nullopt, 80, 80},
    };
    // 300 bytes is over the 200-byte floor below which no score is asked, so every case does reach
    // the model.
    const auto briefing = text_of_size(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply) reply(*c.reply); else reply_unusable();
        EXPECT_EQ(score_brief_quality(engine(), "Acme", briefing, "", c.target), c.want);
    }
}

TEST_F(Briefing, ScorePromptCutsItsPartsAndSaysWhenThereIsNoEvidence) {
    reply("SCORE: 90");
    // The two-byte é would take the brief from 3999 to 4001 bytes. A cut at 4000 must not split
    // it, so the whole character goes and 3999 bytes remain.
    const std::string briefing = text_of_size(3999) + "é" + "tail";
    // The evidence is only whitespace, which must count as none and put the fixed sentence in the
    // prompt instead of a blank section.
    EXPECT_EQ(score_brief_quality(engine(), "Acme", briefing, " \n", 85), 90);
    EXPECT_EQ(system(0), kScoreSystem);
    EXPECT_EQ(user(0), fmt::format("Meeting: Acme\nQuality target: 85\n\nBrief:\n{}\n\nEvidence/ledger:\nNo scored evidence yet.",
                                   text_of_size(3999)));
    EXPECT_EQ(chat(0)["max_tokens"], 200);
    EXPECT_EQ(chat(0)["temperature"], 0.0);

    // Under 200 bytes trimmed: 45 and no request, whatever the target.
    for (std::int32_t target : {75, 95})
        EXPECT_EQ(score_brief_quality(engine(), "Acme", "  " + text_of_size(150) + "  ", "evidence", target), 45);
    // The count still holds the one request from the start of the test, so neither thin brief
    // reached the model.
    EXPECT_EQ(model.chat_count(), 1u);
}

TEST_F(Briefing, EvidenceTextHoldsTheSectionsThatHaveRows) {
    // With no rows the result is wholly empty, without headings. Callers can therefore test it for
    // blankness to decide whether there is evidence at all.
    EXPECT_EQ(build_briefing_context(db, "p"), "");
    evidence_card();
    const auto cards_only = build_briefing_context(db, "p");
    // The card was inserted with default scores and no objective of its own, which show here as
    // the two 55s and the plain word objective.
    EXPECT_EQ(cards_only, "Scored evidence cards:\n- [use / objective] Acme grew ARR 40% (source: Acme blog; advantage 55, "
                          "sharpness 55)");
    auto row = record_decision(db, "p", "obj_1", "k", kLocalLookup, "done", "acme", "Acme pricing", std::nullopt, {},
                               "resolved_from_context", "known", std::nullopt);
    ASSERT_TRUE(row);
    // The ledger section follows the cards after one blank line, and the card text before it stays
    // byte for byte the same.
    EXPECT_EQ(build_briefing_context(db, "p"), cards_only + "\n\nResearch ledger:\n- done local_lookup: Acme pricing — known");
}

TEST_F(Briefing, RewriteIsKeptOnlyAboveItsFloor) {
    struct Case {
        const char* name;
        std::size_t old_bytes;
        std::optional<std::size_t> reply_bytes;   // none: the call fails
        bool kept;
    };
    // The floor is the smaller of the old size and 150 bytes, and the rewrite must be longer than
    // it. Against 100 old bytes, 140 passes and 100 does not; against 2000 old bytes, 140 fails
    // and 151 passes.
    const Case cases[] = {
        {"longer_than_short_old", 100, 140, true},
        {"equal_to_short_old", 100, 100, false},
        {"long_old_needs_150", 2000, 140, false},
        {"long_old_151", 2000, 151, true},
        {"call_fails", 2000, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The padding adds six bytes. In the equal_to_short_old case an untrimmed reply would
        // measure 106 against 100 and be kept, so this also proves that the length is taken after
        // trimming.
        if (c.reply_bytes) reply("\n  " + text_of_size(*c.reply_bytes, 'r') + "  \n"); else reply_unusable();
        auto out = rewrite_brief_for_quality(engine(), "Acme", text_of_size(c.old_bytes), "evidence");
        EXPECT_EQ(out.has_value(), c.kept);
        if (out) {
            EXPECT_EQ(*out, text_of_size(*c.reply_bytes, 'r'));
        }
    }
    // Request 0 belongs to the first case, whose old brief is 100 bytes; the user message below is
    // built from that size.
    EXPECT_EQ(system(0), kRewriteSystem);
    EXPECT_EQ(user(0), "Meeting: Acme\n\nCurrent brief:\n" + text_of_size(100) +
                           "\n\nScored evidence and ledger:\nevidence\n\nRewrite the brief so it is more useful in the "
                           "meeting. Remove generic filler, organize around what gives the user an advantage, and keep "
                           "only high-value evidence. Return the full rewritten brief.");
    EXPECT_EQ(chat(0)["max_tokens"], 3200);

    // Blank evidence gives the rewrite nothing to work from, so it must return no value before any
    // request is sent. The count is taken first because the cases above have already added to it.
    const auto asked = model.chat_count();
    EXPECT_FALSE(rewrite_brief_for_quality(engine(), "Acme", text_of_size(100), " \n "));
    EXPECT_EQ(model.chat_count(), asked);
}

TEST_F(Briefing, BenchmarkInputCarriesThePriorAndCutEvidence) {
    // The sizes are set around two limits. The first é spans bytes 900 and 901, so a 900-byte
    // quote stops at 899. Up to the end of the second run there are 899 + 2 + 4099 = 5000 bytes,
    // which just fills the source context.
    const std::string evidence = text_of_size(899) + "é" + text_of_size(4099) + "é" + "end";
    const auto in = brief_benchmark_input("Acme renewal", "the brief", evidence, 88);
    EXPECT_EQ(in.artifact_type, meeting::grounding::ArtifactType::Brief);
    EXPECT_EQ(in.content, "the brief");
    EXPECT_EQ(in.title, "Acme renewal");
    EXPECT_EQ(in.why_it_matters,
              "The brief should prepare the user with source-backed context, risks, open loops, and next steps.");
    // The prior score is given on the 0 to 100 scale and handed to the judge as a fraction: 88
    // becomes 0.88.
    EXPECT_DOUBLE_EQ(in.confidence.value(), 0.88);
    EXPECT_EQ(in.source_context, text_of_size(899) + "é" + text_of_size(4099));   // 5000 bytes; the next é does not fit
    ASSERT_EQ(in.evidence_refs.size(), 1u);
    EXPECT_EQ(in.evidence_refs[0], (nlohmann::json{{"quote", text_of_size(899)},
                                                   {"source_id", "Acme renewal"},
                                                   {"source_type", "prep_research_context"}}));
    EXPECT_FALSE(in.acceptance_criteria.empty());
    // Blank evidence must leave the list empty, since a reference with an empty quote would look
    // like a source.
    EXPECT_TRUE(brief_benchmark_input("Acme", "b", "  ", 45).evidence_refs.empty());
}

TEST_F(Briefing, AScoreEqualToTheTargetIsNotBelowIt) {
    // A thin briefing asks no score, so the judge's request is the only one and its result repeats.
    const std::string judge = R"({"score":70,"status":"needs_more_work"})";
    reply(judge);
    // A target of 0 serves only to learn the final score. Reading it from the result keeps the
    // test independent of how the judge's 70 is turned into that score.
    const auto score = benchmark_brief_quality(engine(), "Acme", "short brief", "", 0).result.score;
    reply(judge);
    const auto at = benchmark_brief_quality(engine(), "Acme", "short brief", "", score);
    EXPECT_FALSE(at.below_target);
    reply(judge);
    // One point above the score is the smallest target that must fail, so this call and the one
    // before it fix the boundary from both sides.
    const auto below = benchmark_brief_quality(engine(), "Acme", "short brief", "", score + 1);
    EXPECT_TRUE(below.below_target);
    // The target's own criterion and next step are appended after whatever the judge listed, which
    // is why the last element is read in both lists.
    EXPECT_EQ(below.result.failed_criteria.back(), fmt::format("brief score {} is below target {}", score, score + 1));
    EXPECT_EQ(below.result.required_next_work.back(),
              "add sharper source-backed synthesis, risks, open loops, or next steps before marking done");
    EXPECT_EQ(model.chat_count(), 3u);
}

// --- generation ---

TEST_F(Briefing, AJobWithoutAPrepIsSkipped) {
    struct Case {
        const char* name;
        std::optional<std::string> context;
        std::optional<std::string> task_prep;
    };
    // In the first case the context names an empty prep while the task row holds p. The context
    // wins even when empty, so the job is skipped instead of falling back to the row.
    const Case cases[] = {
        {"empty_context_prep_over_the_rows", R"({"prep_id":""})", "p"},
        {"no_context_no_prep", std::nullopt, std::nullopt},
        {"context_not_json", "not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = db::add_agent_task(db, {.task_type = "generate_notes", .description = "brief", .prep_id = c.task_prep,
                                          .context = c.context});
        ASSERT_TRUE(id);
        // A skip is a successful run: the handler returns a good Status and records the reason as
        // the task's ending.
        ASSERT_TRUE(exec_generate_notes(db, model.engine, claimed(*id)));
        EXPECT_EQ(ending(*id), Ending("skipped", "no prep_id"));
    }
    // The job's own prep serves when the context names none.
    auto own = db::add_agent_task(db, {.task_type = "refine_notes", .description = "refine", .prep_id = "p"});
    ASSERT_TRUE(exec_refine_notes(db, model.engine, claimed(*own)));
    // This message comes from the step after the prep lookup, so reaching it shows that the prep
    // was taken from the task row.
    EXPECT_EQ(ending(*own), Ending("skipped", "no notes to refine — need generate_notes first"));
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(Briefing, QualityTargetComesFromTheFrameClamped) {
    // Leaves research_plan out of the JSON altogether when no plan is given, so a missing plan and
    // an unreadable one are tested as separate cases.
    auto with_plan = [](std::optional<std::string> plan) {
        nlohmann::json prep = {{"id", "p"}};
        if (plan) prep["research_plan"] = *plan;
        return prep_quality_target(prep);
    };
    // Builds the plan through the real frame serializer, so the test follows the stored format
    // instead of repeating it by hand.
    auto frame_with = [](std::int32_t target) {
        auto frame = fallback_frame("Acme", "", "", "");
        frame.quality_target = target;
        return meeting_frame_json(frame);
    };
    // Without a readable frame the target is 85. A stored target is held between 75 and 95: 60
    // rises to 75, 99 drops to 95 and 80 passes unchanged.
    EXPECT_EQ(with_plan(std::nullopt), 85);
    EXPECT_EQ(with_plan("not a frame"), 85);
    EXPECT_EQ(with_plan(frame_with(60)), 75);
    EXPECT_EQ(with_plan(frame_with(99)), 95);
    EXPECT_EQ(with_plan(frame_with(80)), 80);
}

TEST_F(Briefing, GenerationSendsEverythingItKnowsAndSavesTheBriefingWithTooltips) {
    fact("acme", "annual_value", "$1.2M");
    nlohmann::json chat_log = nlohmann::json::array();
    // Twelve user messages alternate with assistant replies. The prompt must hold only the last
    // ten from the user, so asks 1 and 2 and each ok are missing from the expected text.
    for (int i = 1; i <= 12; ++i) {
        chat_log.push_back({{"role", "user"}, {"content", fmt::format("ask {}", i)}});
        chat_log.push_back({{"role", "assistant"}, {"content", "ok"}});
    }
    ASSERT_TRUE(db::save_chat_history(db, "prep", "p", chat_log.dump()));
    ASSERT_TRUE(db::set_notes_state(db, "p", "h1", "Old pricing table", "dismissed"));
    ASSERT_TRUE(db::set_notes_state(db, "p", "h2", "Dana's priorities", "pinned"));

    // Five bracketed pieces yield two terms, because one is too short, one crosses a line break
    // and ROI occurs twice. The filler lifts the text over 200 bytes so that a score is asked.
    const std::string briefing = "▸ Overview\nAcme renewal. Watch the [ROI] and [Net Revenue Retention] figures; "
                                 "[x] is too short, [spans\ntwo lines] is no term, [ROI] again.\n" +
                                 text_of_size(200, 'n');
    // Replies are queued in the order the job asks for them: briefing, score, judge, definitions.
    // A new request in the handler would shift each later reply, so the queue and the indexes
    // below must change together.
    reply(briefing);
    reply("SCORE: 70");
    reply(kFailingJudge);
    // The definitions come in mixed forms. Bold marks, brackets and a list dash are stripped from
    // the term, while a line without a colon and one with an empty definition yield nothing.
    reply("**[ROI]**: Return on investment.\n- Net Revenue Retention: Revenue kept from customers.\nno definition here\n"
          "x: \n");
    ASSERT_TRUE(run(exec_generate_notes));

    // The score of 70 is below the target of 85 and the judge fails the brief, yet no rewrite
    // follows because the prep has no evidence.
    ASSERT_EQ(model.chat_count(), 4u);   // no evidence: no rewrite
    EXPECT_EQ(system(0), kBriefingSystem);
    std::string chat_part = "\n\nUser's chat messages (include their requests in the briefing — visual aids, emphasis, "
                            "corrections):\nask 3";
    for (int i = 4; i <= 12; ++i) chat_part += fmt::format("\nask {}", i);
    EXPECT_EQ(user(0), "Meeting: Acme renewal\nPeople: Dana Reyes\nGoal: Close the renewal\nQuality target: 85\n\n"
                       "Knowledge:\n\n[acme]\n  annual value = $1.2M\n" + chat_part +
                       "\n\nScored research evidence:\nno scored evidence yet\n\nDISMISSED by user (do NOT include):\n"
                       "Old pricing table\n\nPINNED by user (include exactly as-is):\nDana's priorities");
    EXPECT_EQ(chat(0)["max_tokens"], 3000);
    EXPECT_EQ(system(3), "Define each term in 1 sentence for someone preparing for a meeting. Format: term: definition");
    // Terms are lowercased, freed of repeats and sorted before they are sent, so the request does
    // not depend on their order in the briefing.
    EXPECT_EQ(user(3), "Terms: net revenue retention, roi");
    EXPECT_EQ(chat(3)["max_tokens"], 1500);

    EXPECT_EQ(prep_col("generated_notes"), briefing);
    EXPECT_EQ(prep_col("tooltip_definitions"),
              R"({"net revenue retention":"Revenue kept from customers.","roi":"Return on investment."})");
    EXPECT_EQ(prep_col("notes_hash"), fmt::format("{:x}", briefing.size()));
    const auto [status, result] = ending(job);
    // A briefing that fails its quality check is still saved, as the columns above show. Only the
    // task's status reports the failure.
    EXPECT_EQ(status, "blocked");
    // The number called chars is a byte count, so the ▸ adds three to it.
    EXPECT_TRUE(result.starts_with(fmt::format("Generated briefing for 'Acme renewal' ({} chars, 2 tooltips). blocked",
                                               briefing.size())))
        << result;
    EXPECT_NE(result.find("brief score"), std::string::npos) << result;
    EXPECT_EQ(qv::test::count_rows(db, "ai_quality_benchmarks", "owner_id = '" + job + "'"), 1);
}

TEST_F(Briefing, ABriefingBelowTargetIsRewrittenOnceAtMostSevenRequests) {
    evidence_card();
    const std::string first = text_of_size(250, 'f');
    const std::string better = "▸ Overview\nThe [ARR] story. " + text_of_size(300, 'g');
    // The seven requests are briefing, score, judge, rewrite, second score, second judge and
    // definitions. The second judge fails as well, which shows that the rewrite is not tried
    // again.
    reply(first);
    reply("SCORE: 40");
    reply(kFailingJudge);
    reply("\n" + better + "\n");
    reply("SCORE: 60");
    reply(kFailingJudge);
    reply("ARR: Annual recurring revenue.");
    ASSERT_TRUE(run(exec_generate_notes));
    EXPECT_EQ(model.chat_count(), 7u);
    EXPECT_EQ(system(3), kRewriteSystem);
    EXPECT_NE(user(4).find(better), std::string::npos);   // the second score reads the rewrite
    EXPECT_EQ(prep_col("generated_notes"), better);
    // The bracketed term occurs only in the rewrite, so this tooltip proves that terms are
    // gathered from the final text and not from the first one.
    EXPECT_EQ(prep_col("tooltip_definitions"), R"({"arr":"Annual recurring revenue."})");
    // The judge ran twice but one row is stored, so the table gets one benchmark per job and not
    // one per attempt.
    EXPECT_EQ(qv::test::count_rows(db, "ai_quality_benchmarks"), 1);
}

TEST_F(Briefing, NoTermMeansNoTooltipRequestAndTheHashIsTheHexLength) {
    // 2748 is 10 × 256 + 11 × 16 + 12, hence abc; 255 gives ff. The value depends on length alone,
    // so two briefings of equal size share it.
    for (std::size_t bytes : {2748u, 255u}) {
        SCOPED_TRACE(bytes);
        // The request count runs on across both sizes, so each pass measures its own difference.
        const auto before = model.chat_count();
        reply(text_of_size(bytes));
        reply("SCORE: 90");
        reply(kFailingJudge);
        ASSERT_TRUE(run(exec_generate_notes));
        EXPECT_EQ(model.chat_count() - before, 3u);
        // No terms is stored as an empty JSON object, which differs from the NULL of a prep that
        // was never generated.
        EXPECT_EQ(prep_col("tooltip_definitions"), "{}");
        EXPECT_EQ(prep_col("notes_hash"), bytes == 2748 ? "abc" : "ff");
    }
}

TEST_F(Briefing, ABlankBriefingNeverReplacesTheOneThePrepHas) {
    // Both columns are filled beforehand because they belong together: keeping the old briefing
    // but clearing its tooltips would leave its terms undefined.
    set_field("p", "generated_notes", "The briefing the user edited");
    set_field("p", "tooltip_definitions", R"({"roi":"kept"})");
    reply("  \n ");
    reply(kFailingJudge);   // the judge; a thin briefing asks no score
    ASSERT_TRUE(run(exec_generate_notes));
    EXPECT_EQ(model.chat_count(), 2u);
    EXPECT_EQ(prep_col("generated_notes"), "The briefing the user edited");
    EXPECT_EQ(prep_col("tooltip_definitions"), R"({"roi":"kept"})");
    const auto [status, result] = ending(job);
    // Keeping the old text does not count as success. The empty result is judged like any other
    // and the task ends blocked.
    EXPECT_EQ(status, "blocked");
    EXPECT_TRUE(result.starts_with("Briefing for 'Acme renewal' came back empty; the previous briefing is kept. "))
        << result;
}

TEST_F(Briefing, AFailedGenerationWritesNothing) {
    reply_unusable();
    auto r = run(exec_generate_notes);
    // A failed model call comes back as an error Status, unlike a weak briefing, which is a
    // successful run with a blocked ending.
    ASSERT_FALSE(r);
    EXPECT_EQ(prep_col("generated_notes"), "NULL");
    // The handler leaves the task as it was claimed and writes no ending of its own on this path.
    EXPECT_EQ(col(job, "status"), "in_progress");
}

// --- refinement ---

TEST_F(Briefing, RefinementKeepsTheBriefingWhenNothingIsNew) {
    set_field("p", "generated_notes", "Current brief");
    // Two replies mean no news: one with the marker anywhere in a sentence, and one too short to
    // be a briefing. The second is 32 bytes raw but 29 once trimmed.
    for (const std::string& answer : {std::string("Having compared everything, NOTHING_NEW stands out."),
                                     std::string("  ") + text_of_size(29) + "\n"}) {
        SCOPED_TRACE(answer);
        reply(answer);
        ASSERT_TRUE(run(exec_refine_notes, R"({"prep_id":"p"})", "refine_notes"));
        EXPECT_EQ(ending(job), Ending("done", "No new information to add to briefing"));
        EXPECT_EQ(col(job, "facts_affected"), "0");
        EXPECT_EQ(prep_col("generated_notes"), "Current brief");
    }
    EXPECT_EQ(model.chat_count(), 2u);
}

TEST_F(Briefing, RefinementReplacesTheBriefingAfterAtMostThreeRequests) {
    // The é would end at byte 3001, past a 3000-byte limit, so the prompt carries only the 2999
    // letters before it. The saved briefing itself is not cut.
    const std::string existing = text_of_size(2999) + "é" + "cut";
    set_field("p", "generated_notes", existing);
    evidence_card();
    const std::string refined = text_of_size(250, 'r');
    const std::string rewritten = text_of_size(300, 'w');
    // The three replies are the refined text, its score and the rewrite. A score of 50 is under
    // the target of 85 and there is evidence, so a rewrite is asked; unlike generation, no judge
    // and no second score follow.
    reply("\n" + refined + "\n");
    reply("SCORE: 50");
    reply(rewritten);
    ASSERT_TRUE(run(exec_refine_notes, R"({"prep_id":"p"})", "refine_notes"));
    ASSERT_EQ(model.chat_count(), 3u);
    EXPECT_EQ(system(0), kRefineSystem);
    // No facts were added in this test, so the facts heading stays in the prompt with nothing
    // under it.
    EXPECT_EQ(user(0), "Meeting: Acme renewal\nQuality target: 85\n\nCurrent briefing:\n" + text_of_size(2999) +
                           "\n\nAll current facts:\n\n\nScored research evidence:\n" + build_briefing_context(db, "p"));
    EXPECT_EQ(prep_col("generated_notes"), rewritten);
    EXPECT_EQ(ending(job), Ending("done", "Refined briefing for 'Acme renewal' (300 chars)"));
    EXPECT_TRUE(logs.contains("[notes] Refined briefing for 'Acme renewal': 300 chars"));
}

// --- the meeting's knowledge ---

TEST_F(Briefing, KnowledgeSummaryTakesTheEntitiesTheTitleNames) {
    // One matching word can be enough: dana_reyes is found through Reyes alone. The short api does
    // not bring in q3_api although the title says API, and globex is not mentioned at all.
    fact("acme_corp", "hq", "Berlin");
    fact("dana_reyes", "role", "VP");
    fact("q3_api", "status", "late");
    fact("globex", "hq", "Springfield");
    // Twelve facts exceed the ten shown per entity, so the block ends with +2 more. The
    // zero-padded numbers make text order equal to number order.
    for (int i = 1; i <= 12; ++i) fact("big_deal", fmt::format("item_{:02}", i), fmt::format("v{}", i));
    EXPECT_EQ(build_meeting_knowledge_summary(db, ""), "");
    // Matching ignores case, and the blocks come out in entity name order, not in the order the
    // title mentions them.
    EXPECT_EQ(build_meeting_knowledge_summary(db, "ACME CORP sync with Reyes about the API and the big deal"),
              "\n[acme corp]\n  hq = Berlin\n"
              "\n[big deal]\n  item 01 = v1\n  item 02 = v2\n  item 03 = v3\n  item 04 = v4\n  item 05 = v5\n"
              "  item 06 = v6\n  item 07 = v7\n  item 08 = v8\n  item 09 = v9\n  item 10 = v10\n  ... +2 more\n"
              "\n[dana reyes]\n  role = VP\n");
}

}  // namespace briefing_jobs_test
}  // namespace qv::research::test
