// The notes search and the composer chips on a real listener.db, with the model-server double
// standing in for the local model: what the model is shown, and how its answer (or its silence)
// becomes results.
#include "notes/semantic.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meeting/grounding_fixture.h"
#include "notes/qel_work.h"
#include "notes/store.h"
#include "notes_fixture.h"
#include "support/outside_marks.h"

namespace qv::notes::semantic {
namespace {

using Json = nlohmann::json;

// This text holds no quotes, backslashes or line breaks, so it can be pasted unescaped into the
// JSON payload literals below. A replacement must keep to that, or the payloads stop parsing.
constexpr std::string_view kFinding =
    "The launch moves from June 3 to June 17 because the legal review of the pricing page is still open and needs "
    "one more pass.";

// The arguments travel as dumped JSON text inside the tool call, so `entries` can be any shape a
// test wants the parser to meet.
std::string ranked(const Json& entries) {
    return test::tool_call_reply("rank_candidates", Json{{"ranked", entries}}.dump());
}

// The notebook database and the scripted engine are base classes, so both exist before the
// constructor body adds the page. `no_server` is a default-made engine, used where a test needs a
// model that is not ready.
struct SemanticTest : ::testing::Test, test::NotesDb, test::ScriptedEngine {
    test::LogCapture logs{true};
    llm::SharedLlmEngine no_server;

    SemanticTest() {
        page("p1");
        settle_readiness();
    }
    // A block of p1 last updated at `updated_at`.
    std::string block(std::string_view content, std::string_view updated_at, std::string_view kind = "text") {
        // Adding goes through the store, which hands back the existing block when the trimmed text
        // is already on the page. Callers must therefore pass distinct contents, or the second
        // call merely restamps the first block.
        auto b = store::add_note_block_data(db, "p1", kind, content);
        if (!b) throw std::runtime_error(b.error().message());
        exec("UPDATE note_blocks SET updated_at = ?1 WHERE id = ?2", {updated_at, b->id});
        return b->id;
    }
    // Every proposal shares its title, rationale and preview, and starts out pending. Only the id,
    // the payload and the creation time vary, so differences between two proposals in the results
    // come from those.
    void proposal(std::string_view id, std::string_view payload, std::string_view created_at) {
        exec("INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, confidence, "
             "after_preview, user_visible_diff, block_payload_json, source_refs_json, status, created_at) "
             "VALUES (?1, 'add_block', 'p1', 'Launch moved', 'Dates drive the plan', 0.8, ?2, 'diff', ?3, "
             "'[{\"source_type\":\"meeting_note\",\"source_id\":\"n1\",\"quote\":\"legal needs a pass\"}]', "
             "'pending', ?4)",
             {id, kFinding, payload, created_at});
    }
    // `item_json` is stored as given, which lets a test plant text that is not JSON.
    void lens_item(std::string_view id, std::string_view item_json, std::string_view updated_at) {
        exec("INSERT INTO note_lens_items (id, page_id, lens, title, summary, status, item_json, updated_at) "
             "VALUES (?1, 'p1', 'actions', 'Book the call', 'Ann books the renewal call', 'active', ?2, ?3)",
             {id, item_json, updated_at});
    }
    void work(std::string_view id, std::string_view feed, std::string_view updated_at) {
        exec("INSERT INTO note_ai_blocks (id, page_id, mode, prompt, title, live_feed_json, updated_at) "
             "VALUES (?1, 'p1', 'living', 'Keep the risks current', 'Risks', ?2, ?3)",
             {id, feed, updated_at});
    }
    // One of each source, two blocks, in a known gathering order.
    void notebook() {
        // The schema step has to come before `work()` inserts its row.
        if (auto up = qel_work::ensure_qel_work_schema(db); !up) throw std::runtime_error(up.error().message());
        // The older block is inserted first, so a result that puts the other one ahead must come
        // from `updated_at` and not from insertion order.
        block("Older block about the supplier quote", "2026-01-01 00:00:00");
        // A thousand characters is longer than the 700 that the ranking prompt shows of a
        // candidate, so this block exercises the cut.
        block(std::string(1000, 'n'), "2026-02-01 00:00:00", "decision");
        proposal("pr1", fmt::format(R"({{"content":"{}","kind":"decision","page_id":"p1"}})", kFinding),
                 "2026-01-05 00:00:00");
        // The kind is a number here, so the payload parses but offers no usable kind. Doubled
        // braces are literal braces to fmt; the single pair takes the finding.
        proposal("pr2", fmt::format(R"({{"content":"{}","kind":7,"page_id":"p1"}})", kFinding), "2026-01-06 00:00:00");
        // The lens item is dated before the work item yet is expected ahead of it: sources are
        // gathered one after another, and dates order only the rows within a source.
        lens_item("l1", "not json", "2026-01-03 00:00:00");
        work("w1", "{broken", "2026-01-04 00:00:00");
    }
    // An error becomes an exception, which fails the running test, so callers can use the list
    // directly. Tests about errors call the search function themselves.
    std::vector<SemanticNoteResult> search(std::string_view query, std::size_t limit) {
        auto r = search_notes_semantic_data(db, engine, query, limit);
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
    // Repeated ids stay in the string, so a result returned twice is visible to the comparison.
    static std::string ids(const std::vector<SemanticNoteResult>& results) {
        std::string out;
        for (const auto& r : results) out += (out.empty() ? "" : " ") + r.id;
        return out;
    }
};

TEST_F(SemanticTest, WithoutAReadyModelNothingIsRead) {
    // The fault waits for a statement to hit. That it is still pending after both calls shows that
    // neither one reached the database before giving up.
    db.inject_fault({});
    auto r = search_notes_semantic_data(db, no_server, "anything", 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Local AI is not ready; semantic Notes retrieval cannot run.");
    auto chips = suggest_note_composer_data(db, no_server, std::string("p1"));
    ASSERT_FALSE(chips);
    EXPECT_EQ(chips.error().message(), "Local AI is not ready; Notes suggestions cannot run.");
    EXPECT_TRUE(db.fault_pending());
    db.clear_fault();
}

TEST_F(SemanticTest, AnEmptyNotebookAnswersNothingWithoutAsking) {
    // The page p1 exists but has no blocks, and a page alone is not a candidate. With nothing to
    // rank, no request is sent.
    EXPECT_TRUE(search("pricing", 10).empty());
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(SemanticTest, AProseReplyFallsBackToGatheringOrderAndTheRequestOffersTheTool) {
    notebook();
    // The reply is queued before the search because the search sends its request and waits for the
    // answer within the call.
    srv.push({.body = test::chat_reply("These all look relevant to me.")});
    auto results = search("launch date", 10);

    const auto b_new = text("SELECT id FROM note_blocks WHERE kind = 'decision'");
    const auto b_old = text("SELECT id FROM note_blocks WHERE kind = 'text'");
    // Blocks come first, then proposals, lens items and work, newest first within blocks and
    // proposals: February before January, then pr2 of January 6 before pr1 of January 5.
    EXPECT_EQ(ids(results), fmt::format("{} {} pr2 pr1 l1 w1", b_new, b_old));
    for (const auto& r : results) {
        // Without a ranking every result carries the same fixed score and reason, so the score
        // says nothing about relevance here.
        EXPECT_EQ(r.score, 0.5);
        EXPECT_EQ(r.reason, "Ranked by embedding similarity.");
    }
    EXPECT_EQ(results[0].result_type, "block");
    EXPECT_EQ(results[0].title, "Plan");
    EXPECT_EQ(results[0].page_title, "Plan");
    EXPECT_EQ(results[0].metadata["sources"], Json::array());
    EXPECT_EQ(results[2].kind, "proposal");   // its payload's kind is not a string
    EXPECT_EQ(results[3].kind, "decision");
    EXPECT_EQ(results[2].page_title, "AI proposals");
    EXPECT_EQ(results[2].metadata["rationale"], "Dates drive the plan");
    EXPECT_EQ(results[4].result_type, "lens_item");
    EXPECT_EQ(results[4].kind, "actions");
    // The stored item was not JSON. It becomes an empty object, and the row is still returned
    // instead of failing the search.
    EXPECT_EQ(results[4].metadata, (Json{{"item", Json::object()}, {"status", "active"}}));
    // The row does point at p1, but lens results carry no page title.
    EXPECT_EQ(results[4].page_title, std::nullopt);
    EXPECT_EQ(results[5].result_type, "qel_work");
    EXPECT_EQ(results[5].kind, "living");
    EXPECT_EQ(results[5].text, "Keep the risks current");
    // The broken feed likewise turns into an empty value, here an array because a feed is a list.
    EXPECT_EQ(results[5].metadata, (Json{{"live_feed", Json::array()}}));

    auto chat = last_chat();
    // The tool is offered but not forced, in line with the system prompt, which allows silence.
    // The composer request further down does force its tool.
    EXPECT_FALSE(chat.contains("tool_choice"));
    EXPECT_EQ(chat["max_tokens"], 1600);
    EXPECT_EQ(chat["temperature"], 0.0);
    EXPECT_EQ(chat["tools"][0]["function"]["name"], "rank_candidates");
    EXPECT_EQ(chat["messages"][0]["content"],
              "You are a semantic retrieval ranker for a durable notes diary. If the candidate order already looks "
              "right, you can stay silent — only call rank_candidates when you have a meaningful refinement.");
    const std::string user = qv::test::shown_marks(chat["messages"][1]["content"]);
    EXPECT_TRUE(user.starts_with("User query:\nlaunch date\n\nCandidates:\n<outside source=\"the notebook's notes\">\nID: " +
                                 b_new + "\nTYPE: block\n"))
        << user;
    // The 1000-character block is cut to 700 characters plus three dots in the prompt.
    EXPECT_NE(user.find("\nTEXT: " + std::string(700, 'n') + "...\nMETA: "), std::string::npos);
    EXPECT_NE(user.find("\n---\nID: " + b_old + "\nTYPE: block\nTITLE: Plan\nKIND: text\n"), std::string::npos);
    // The search limit of 10 is repeated to the model as the number of ids to return.
    EXPECT_TRUE(user.ends_with("\n</outside>\n\nRank by meaning, source fit, and usefulness. Include at most 10 IDs."));
}

TEST_F(SemanticTest, TheModelsRankingIsWalkedUpToTheLimit) {
    notebook();
    const auto b_new = text("SELECT id FROM note_blocks WHERE kind = 'decision'");
    const auto b_old = text("SELECT id FROM note_blocks WHERE kind = 'text'");
    struct Case {
        const char* name;
        Json entries;
        std::size_t limit;
        std::string want;
    };
    // The limit counts the model's entries, not the matches. With limit 2, "nope" and "w1" are
    // taken, "nope" is then dropped and "l1" is never reached, leaving one result. Ids must match
    // exactly, so " w1" with its leading space finds nothing, while a repeated id gives a repeated
    // result. A ranking with only unknown ids yields an empty list; an empty ranking or an entry
    // without an id falls back to gathering order.
    const Case cases[] = {
        {"all_unknown", Json::array({{{"id", "x1"}, {"score", 0.9}, {"reason", "r"}}}), 5, ""},
        {"cut_before_unknown_ids_drop",
         Json::array(
             {{{"id", "nope"}, {"score", 0.9}}, {{"id", "w1"}, {"score", 0.8}}, {{"id", "l1"}, {"score", 0.7}}}),
         2, "w1"},
        {"limit_zero", Json::array({{{"id", "w1"}, {"score", 0.9}}}), 0, ""},
        {"twice_and_exact_ids",
         Json::array({{{"id", "pr1"}, {"score", 1.7}, {"reason", "  "}},
                      {{"id", " w1"}, {"score", 0.2}},
                      {{"id", "pr1"}, {"score", 0.4}, {"reason", "Same proposal."}}}),
         5, "pr1 pr1"},
        {"empty_list_falls_back", Json::array(), 3, b_new + " " + b_old + " pr2"},
        {"an_entry_without_id_falls_back", Json::array({{{"score", 0.4}}}), 1, b_new},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv.push({.body = ranked(c.entries)});
        const auto before = chat_count();
        auto results = search("launch", c.limit);
        EXPECT_EQ(ids(results), c.want);
        // One request goes out per search in every case, including limit zero and the replies that
        // end in the fallback.
        EXPECT_EQ(chat_count(), before + 1);
    }
    // The index picks "twice_and_exact_ids" by position, so a case inserted before it would change
    // what is checked here.
    srv.push({.body = ranked(cases[3].entries)});
    auto twice = search("launch", 5);
    ASSERT_EQ(twice.size(), 2u);
    // The model's score is passed on as it came, even above 1, while a blank reason is replaced by
    // a stock one.
    EXPECT_EQ(twice[0].score, 1.7);
    EXPECT_EQ(twice[0].reason, "Semantically relevant.");
    EXPECT_EQ(twice[0].title, "Launch moved");
    EXPECT_EQ(twice[1].score, 0.4);
    EXPECT_EQ(twice[1].reason, "Same proposal.");
}

TEST_F(SemanticTest, OnlyCandidatesThatFitTheWindowAreShownYetAllCanComeBack) {
    // Each text starts with its number, so the store does not treat the blocks as duplicates, and
    // `i + 1` gives the days 01 to 12.
    for (int i = 0; i < 12; ++i)
        block(fmt::format("Block {} {}", i, std::string(1000, 'x')), fmt::format("2026-01-{:02} 00:00:00", i + 1));
    auto candidates = gather_candidates(db);
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 12u);
    // Both windows have room for at least one candidate but not for twelve, so the prompt has to
    // leave some out.
    for (std::uint64_t n_ctx : {2400u, 3000u}) {
        SCOPED_TRACE(n_ctx);
        const auto budget = prompt_budget_chars(n_ctx, kRankMaxTokens);
        std::size_t rendered = 0;
        const auto prompt = rank_prompt("q", *candidates, 10, budget, &rendered);
        // The budget covers the whole prompt, and the closing instruction must survive even when
        // candidates are left out.
        EXPECT_LE(prompt.size(), budget);
        EXPECT_GT(rendered, 0u);
        EXPECT_LT(rendered, 12u);
        EXPECT_TRUE(prompt.ends_with("Include at most 10 IDs."));
    }
    std::size_t all = 0;
    rank_prompt("q", *candidates, 10, prompt_budget_chars(8192, kRankMaxTokens), &all);
    EXPECT_EQ(all, 12u);
    // The reply reserve of 1600 is larger than the window of 1000. The budget must stop at zero,
    // since an unsigned subtraction would wrap to a huge number.
    EXPECT_EQ(prompt_budget_chars(1000, 1600), 0u);

    // A window the first candidate does not fit: no request, gathering order.
    test::ScriptedEngine small;
    // A window of 1700 leaves too little for even one candidate once the reply is reserved.
    small.srv.push(test::props_reply(1700));
    ASSERT_TRUE(small.engine.is_ready());
    auto r = search_notes_semantic_data(db, small.engine, "q", 10);
    ASSERT_TRUE(r);
    // Twelve candidates exist, so the ten come from the limit and not from what would fit a
    // prompt.
    EXPECT_EQ(r->size(), 10u);
    EXPECT_EQ(small.chat_count(), 0u);
}

std::string suggestions(const Json& items) {
    return test::tool_call_reply("suggest_note_additions", Json{{"suggestions", items}}.dump());
}

TEST_F(SemanticTest, ComposerChipsAreFilteredKeepingTheirPositions) {
    block("Ann sends the revised quote to the supplier by Friday", "2026-01-01 00:00:00", "action");
    proposal("pr1", fmt::format(R"({{"content":"{}","kind":"decision","page_id":"p1"}})", kFinding),
             "2026-01-05 00:00:00");
    Json items = Json::array();
    const char* kinds[] = {"action", "decision", " ", "meeting", "", "topic", "insight", "text"};
    // Item 1 is dropped for its placeholder content, and the result ends at five chips, so items 6
    // and 7 do not appear. Ids keep the position in the model's list, which is why "suggestion-1"
    // is skipped. The blank kinds of items 2 and 4 become "text", while "meeting" passes through
    // although the store's `allowed_kind` would map it to "text".
    for (int i = 0; i < 8; ++i)
        items.push_back({{"title", fmt::format(" Chip {} ", i)},
                         {"content", i == 1 ? "TBD" : fmt::format("Ann confirms point {} with the supplier", i)},
                         {"kind", kinds[i]},
                         {"rationale", "Follows up."},
                         {"source_proposal_id", i == 0 ? "pr1" : "   "}});
    srv.push({.body = suggestions(items)});
    auto chips = suggest_note_composer_data(db, engine, std::string("p1"));
    ASSERT_TRUE(chips) << chips.error().message();
    ASSERT_EQ(chips->size(), 5u);
    const char* want_ids[] = {"suggestion-0", "suggestion-2", "suggestion-3", "suggestion-4", "suggestion-5"};
    const char* want_kinds[] = {"action", "text", "meeting", "text", "topic"};
    for (std::size_t i = 0; i < chips->size(); ++i) {
        EXPECT_EQ((*chips)[i].id, want_ids[i]);
        EXPECT_EQ((*chips)[i].kind, want_kinds[i]);
    }
    EXPECT_EQ((*chips)[0].title, "Chip 0");
    EXPECT_EQ((*chips)[0].source_proposal_id, "pr1");
    // A source id of only spaces counts as none.
    EXPECT_EQ((*chips)[1].source_proposal_id, std::nullopt);
    EXPECT_EQ((*chips)[0].rationale, "Follows up.");

    auto chat = last_chat();
    EXPECT_EQ(chat["tool_choice"], "required");
    EXPECT_EQ(chat["max_tokens"], 1400);
    // The temperature is compared as a float because 0.2 has no exact binary form.
    EXPECT_FLOAT_EQ(chat["temperature"].get<float>(), 0.2f);
    EXPECT_EQ(chat["messages"][0]["content"],
              "You are a helpful notebook copilot. Suggest next useful notes, not UI instructions.");
    const std::string user = chat["messages"][1]["content"];
    // Matching the end of the prompt fixes the order of the two sections and shows that nothing
    // follows the proposals.
    EXPECT_TRUE(user.ends_with(fmt::format(
        "\n\nExisting page notes:\n- [action] Plan: Ann sends the revised quote to the supplier by Friday\n\n"
        "Pending AI proposals:\n- id=pr1 Launch moved: {}",
        kFinding)));
}

TEST_F(SemanticTest, ComposerAsksEvenWithNothingAndAnUnusableAnswerIsNoChips) {
    srv.push({.body = test::chat_reply("Nothing to suggest here.")});
    // Unlike the search, the composer sends its request with no page and no notes. A prose answer
    // gives an empty list, not an error.
    auto chips = suggest_note_composer_data(db, engine, std::nullopt);
    ASSERT_TRUE(chips);
    EXPECT_TRUE(chips->empty());
    EXPECT_EQ(chat_count(), 1u);
    const std::string user = last_chat()["messages"][1]["content"];
    EXPECT_TRUE(user.ends_with("\n\nExisting page notes:\n\n\nPending AI proposals:\n"));

    // A failed request is also reported as success with no chips, so a caller cannot tell a busy
    // server from a model with no ideas.
    srv.push({.status = 500, .body = R"({"error":{"message":"busy"}})"});
    chips = suggest_note_composer_data(db, engine, std::string("p1"));
    ASSERT_TRUE(chips);
    EXPECT_TRUE(chips->empty());
}

TEST(SemanticRecords, TheRankingReplyNeedsAnIdPerEntry) {
    // A missing list reads as empty, unknown keys are ignored, and score and reason have defaults.
    // Only the id is required, and its absence fails the whole reply, which is what sends the
    // search to its fallback.
    EXPECT_TRUE(RankedOutput::read("{}").value().ranked.empty());
    auto one = RankedOutput::read(R"({"ranked":[{"id":"a"}],"extra":1})").value();
    ASSERT_EQ(one.ranked.size(), 1u);
    EXPECT_EQ(one.ranked[0].score, 0.0);
    EXPECT_EQ(one.ranked[0].reason, "");
    EXPECT_EQ(RankedOutput::read(R"({"ranked":[{"score":1}]})").error().message(), "missing field `id`");
    auto chip = SuggestionsOutput::read(R"({"suggestions":[{"title":"t","source_proposal_id":null}]})").value();
    EXPECT_EQ(chip.suggestions[0].source_proposal_id, std::nullopt);
}

}  // namespace
}  // namespace qv::notes::semantic
