// The live cards pass through the real bridge, on a real listener.db with a prep whose packet
// raises pattern cards, knowledge domains and facts, against the scripted model-server double
// and a hand-driven lane clock: the gates, the budget between the stages, the coaching and
// micro-call cards, and the context the coaching request carries.
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/text.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/state.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "meeting/briefing.h"
#include "meeting/card_state.h"
#include "memory/fact_store.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

constexpr const char* kRecent = "Dana: Our budget for the pricing pilot is tight, the roadmap slips.";
constexpr const char* kCoachingCard =
    "ANSWER: Offer the pilot at cost\nTRIGGER: Dana said the budget is tight\nCONTEXT: Renewal in March\n"
    "COACHING:\n- Offer a three-month pilot\n- Tie it to the roadmap";

struct LiveCardsTest : test::LiveMeetingTest {
    ManualClock clock;

    void SetUp() override {
        LiveMeetingTest::SetUp();
        if (HasFatalFailure()) return;
        meeting::reset_card_pipeline_state();
        lanes::set_clock(&clock);
        add_row(sid, 1, "Lee", "We have looked at three vendors so far.", 0.0, 4.0);
        add_row(sid, 2, "Dana", "Our budget for the pricing pilot is tight.", 4.5, 9.25);
        add_row(sid, 3, "Dana", "The roadmap slips.", 9.5, 12.75);
    }
    void TearDown() override {
        LiveMeetingTest::TearDown();
        meeting::reset_card_pipeline_state();
    }

    json cards(const std::string& session, const std::string& text, const json& speakers = json::array()) {
        return call_json("process_transcript_for_cards",
                         args({{"sessionId", session}, {"recentText", text}, {"speakers", speakers}}));
    }
    json cards(const std::string& text, const json& speakers = json::array()) { return cards(sid, text, speakers); }
    json active_cards() { return call_json("get_active_cards", args({{"sessionId", sid}})); }
    json card(const json& id) {
        for (const auto& c : active_cards())
            if (c["id"] == id) return c;
        return json();
    }

    void prep_with_packet(const meeting::BriefingPacket& packet, std::string_view session) {
        ASSERT_TRUE(db::create_meeting_prep(db(), "prep-1", "Acme renewal", "Dana Reyes, Lee Park", "pricing",
                                            "Close the renewal"));
        ASSERT_TRUE(db::update_meeting_prep_field(db(), "prep-1", "session_id", session));
        ASSERT_TRUE(db::update_meeting_prep_field(db(), "prep-1", "context_cache", packet.to_json()));
    }
    // `n` watch patterns that all match kRecent.
    void prep_with_patterns(int n) {
        meeting::BriefingPacket packet;
        const char* words[] = {"budget", "pricing", "roadmap"};
        for (int i = 0; i < n; ++i)
            packet.watch_for.push_back({.pattern = words[i], .card_type = "alert", .response = fmt::format("Answer {}", i)});
        prep_with_packet(packet, sid);
    }
    std::size_t count_lines(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : logs.lines())
            if (l.starts_with(prefix)) ++n;
        return n;
    }
    static const char* no_commitment() { return "none"; }
};

// ---- gates ---------------------------------------------------------------------------------

TEST_F(LiveCardsTest, WithoutALoadedModelNothingRuns) {
    EXPECT_EQ(cards(kRecent), json::array());
    EXPECT_TRUE(logs.contains("[cards] Skipping — LLM not ready"));
    EXPECT_EQ(server_searches, 0) << "the pass never starts a server";
}

TEST_F(LiveCardsTest, NineteenBytesInsideSpacesAreTooShortAndTwentyPass) {
    attach_double();
    EXPECT_EQ(cards("  \t" + std::string(19, 'x') + " \n"), json::array());
    EXPECT_TRUE(logs.contains("[cards] Skipping — text too short (19)")) << join(logs.lines(), "\n");
    EXPECT_TRUE(chats().empty());

    reply("none");
    reply(no_commitment());
    EXPECT_EQ(cards("  " + std::string(20, 'x') + "  "), json::array());
    EXPECT_TRUE(logs.contains("[cards] Analyzing 24 chars of transcript")) << join(logs.lines(), "\n");
    EXPECT_EQ(chats().size(), 2u) << "the coaching request and the commitment check";
}

TEST_F(LiveCardsTest, TheSameTextTwiceRunsOnceUntilThePipelineIsReset) {
    attach_double();
    reply("none");
    reply(no_commitment());
    EXPECT_EQ(cards(kRecent), json::array());
    ASSERT_EQ(chats().size(), 2u);
    const std::size_t lines = count_lines("[cards]");

    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(cards(kRecent), json::array());
    EXPECT_EQ(chats().size(), 2u);
    EXPECT_EQ(count_lines("[cards]"), lines) << "no line of its own: " << join(logs.lines(), "\n");

    meeting::reset_card_pipeline_state();
    reply("none");
    reply(no_commitment());
    EXPECT_EQ(cards(kRecent), json::array());
    EXPECT_EQ(chats().size(), 4u);
}

TEST_F(LiveCardsTest, ATextTurnedAwayForUserPriorityIsNotTriedAgain) {
    attach_double();
    lanes::USER_PRIORITY_UNTIL_MS = lanes::now_ms() + 5000;
    EXPECT_EQ(cards(kRecent), json::array());
    EXPECT_TRUE(logs.contains("[cards] Skipping — user question has priority"));

    clock.advance(std::chrono::seconds(6));
    EXPECT_EQ(cards(kRecent), json::array());
    EXPECT_EQ(count_lines("[cards] Skipping"), 1u);
    EXPECT_TRUE(chats().empty());
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u);
}

TEST_F(LiveCardsTest, APassWithinEightSecondsOfTheLastOnesEndFindsTheLiveLaneBusy) {
    attach_double();
    reply("none");
    reply(no_commitment());
    EXPECT_EQ(cards(kRecent), json::array());
    EXPECT_TRUE(logs.contains("[llm-priority] entered Live lane reason=live_coaching")) << join(logs.lines(), "\n");
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u) << "the Live lane was released";

    clock.advance(std::chrono::milliseconds(7999));
    EXPECT_EQ(cards(std::string(kRecent) + " Lee: noted."), json::array());
    EXPECT_TRUE(logs.contains("[cards] Skipping — live fast-answer lane is busy"));
    EXPECT_EQ(chats().size(), 2u);

    clock.advance(std::chrono::milliseconds(2));
    reply("none");
    reply(no_commitment());
    EXPECT_EQ(cards(std::string(kRecent) + " Lee: agreed."), json::array());
    EXPECT_EQ(chats().size(), 4u);
}

// ---- stages --------------------------------------------------------------------------------

TEST_F(LiveCardsTest, ThreePatternCardsEndThePassAtTheBudgetWithoutAModelRequest) {
    attach_double();
    prep_with_patterns(3);
    const json ids = cards(kRecent);
    ASSERT_EQ(ids.size(), 3u) << join(logs.lines(), "\n");
    EXPECT_TRUE(logs.contains("[cards] Skipping micro-call pipeline — at card budget (3 cards)"));
    EXPECT_TRUE(chats().empty());
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u) << "the Live lane was released";

    const json first = card(ids[0]);
    EXPECT_EQ(first["type"], "alert");
    EXPECT_EQ(first["headline"], "Match: budget");
    EXPECT_EQ(first["detail"], "Answer 0");
    EXPECT_EQ(first["triggered_by"], std::string(truncate_utf8(kRecent, 100)));
    EXPECT_EQ(first["segment_seq"], 3);
    EXPECT_TRUE(first["timestamp_seconds"].is_null());
    EXPECT_TRUE(logs.contains(fmt::format("[cards] Generated 3 briefing cards for session {}", sid.substr(0, 8))));
}

TEST_F(LiveCardsTest, CoachingCardsAreTriedInOrderUntilOnePassesTheRelevanceGate) {
    attach_double();
    prep_with_patterns(2);
    reply(std::string(kCoachingCard) + "\n\nSUGGEST: Ask about the roadmap\nTRIGGER: roadmap slips\n"
                                       "ALERT: Mention the competitor\nTRIGGER: vendors");
    reply("No, not sure");   // the first card
    reply("yes");            // the second
    const json ids = cards(kRecent);
    ASSERT_EQ(ids.size(), 3u) << join(logs.lines(), "\n");
    EXPECT_EQ(count_lines("[cards] Relevance gate REJECTED: Offer the pilot at cost"), 1u) << join(logs.lines(), "\n");
    EXPECT_TRUE(logs.contains("[cards] Skipping micro-call pipeline — at card budget (3 cards)"));
    const auto sent = chats();
    ASSERT_EQ(sent.size(), 3u) << "the third coaching card and the micro-calls are never asked";
    EXPECT_EQ(sent[0]["max_tokens"], 1500);
    EXPECT_FLOAT_EQ(sent[0]["temperature"].get<float>(), 0.3f);
    EXPECT_EQ(sent[1]["max_tokens"], 50);
    EXPECT_EQ(user_text(sent[1]).find("Card: Offer the pilot at cost\n- Offer a three-month pilot"), 0u)
        << user_text(sent[1]);

    const json coaching = card(ids[2]);
    EXPECT_EQ(coaching["type"], "anticipate");
    EXPECT_EQ(coaching["headline"], "Ask about the roadmap");
    EXPECT_EQ(coaching["detail"], "Trigger:\nroadmap slips");
    EXPECT_EQ(coaching["triggered_by"], "roadmap slips");
    EXPECT_EQ(coaching["timestamp_seconds"], 12.75);
    EXPECT_EQ(coaching["segment_seq"], 3);
    EXPECT_EQ(lanes::ACTIVE_LIVE_REQUESTS.load(), 0u);
}

TEST_F(LiveCardsTest, ACardWhoseRelevanceRequestFailsIsKept) {
    attach_double();
    reply(kCoachingCard);
    srv->push({.status = 500});
    reply(no_commitment());
    const json ids = cards(kRecent);
    ASSERT_EQ(ids.size(), 1u) << join(logs.lines(), "\n");
    const json stored = card(ids[0]);
    EXPECT_EQ(stored["type"], "suggest");
    EXPECT_EQ(stored["headline"], "Offer the pilot at cost\n- Offer a three-month pilot\n- Tie it to the roadmap");
    EXPECT_EQ(stored["detail"], "Trigger:\nDana said the budget is tight\n\nContext:\nRenewal in March");
}

TEST_F(LiveCardsTest, AnEmptyHeaderIsDroppedAndCardWordsBeforeTheTriggerIgnored) {
    attach_double();
    reply("ALERT:\nANSWER:\nSUGGESTED wording: skip this\nKeep the pilot small\nTRIGGER: pilot budget");
    reply("yes");
    reply(no_commitment());
    const json ids = cards(kRecent);
    ASSERT_EQ(ids.size(), 1u) << join(logs.lines(), "\n");
    const json stored = card(ids[0]);
    EXPECT_EQ(stored["type"], "suggest");
    EXPECT_EQ(stored["headline"], "Keep the pilot small");
    EXPECT_EQ(chats().size(), 3u);
}

TEST_F(LiveCardsTest, ACoachingReplyOfNoneStillRunsTheCommitmentCheck) {
    attach_double();
    reply("none");
    reply("Commitment: Dana → send the deck (by Friday)");
    const json ids = cards(kRecent);
    ASSERT_EQ(ids.size(), 1u) << join(logs.lines(), "\n");
    const json stored = card(ids[0]);
    EXPECT_EQ(stored["type"], "commitment");
    EXPECT_EQ(stored["headline"], "Dana → send the deck (by Friday)");
    EXPECT_TRUE(stored["detail"].is_null());
    EXPECT_TRUE(stored["triggered_by"].is_null());
    EXPECT_EQ(stored["segment_seq"], 3);
    const auto sent = chats();
    ASSERT_EQ(sent.size(), 2u) << "no entities: no contradiction check";
    EXPECT_EQ(sent[1]["max_tokens"], 500);
    EXPECT_EQ(user_text(sent[1]), kRecent);
}

TEST_F(LiveCardsTest, CommitmentRepliesThatSayNothingWasPromisedMakeNoCard) {
    attach_double();
    int n = 0;
    for (const char* answer : {"none.", "No, nobody promised anything", "n/a", "There was no commitment here", "Nothing"}) {
        SCOPED_TRACE(answer);
        reply("none");
        reply(answer);
        EXPECT_EQ(cards(fmt::format("{} (take {})", kRecent, ++n)), json::array());
        clock.advance(std::chrono::seconds(9));
    }
    EXPECT_EQ(chats().size(), 10u);
}

TEST_F(LiveCardsTest, AContradictedFactBecomesACardOnlyWhenTheModelSaysYes) {
    attach_double();
    memory::LocalFactStore facts(db());
    ASSERT_TRUE(facts.upsert("acme_corp", "list_price", "40k per year", false, "crm", sid));

    reply("none");
    reply("Acme Corp");
    reply("Yes: 40k per year vs 50k per year");
    reply("Headline: Acme price quoted higher than known");
    reply("The 40k list price was quoted as 50k.");
    reply("yes");
    reply(no_commitment());
    const json ids = cards(kRecent);
    ASSERT_EQ(ids.size(), 1u) << join(logs.lines(), "\n");
    const json stored = card(ids[0]);
    EXPECT_EQ(stored["type"], "contradiction");
    EXPECT_EQ(stored["headline"], "Acme price quoted higher than known");
    EXPECT_EQ(stored["detail"], "40k list price was quoted as 50k.");
    EXPECT_TRUE(stored["timestamp_seconds"].is_null());
    const auto sent = chats();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(user_text(sent[1]), fmt::format("Entities: acme_corp\nText: {}", kRecent));
    EXPECT_NE(user_text(sent[2]).find("list_price: 40k per year"), std::string::npos) << user_text(sent[2]);
    EXPECT_EQ(user_text(sent[5]).find("Card: Acme price quoted higher than known — 40k list price"), 0u);

    // A reply that does not begin with "yes" ends the check before any headline is asked.
    reply("none");
    reply("acme_corp");
    reply("no, they match");
    reply(no_commitment());
    clock.advance(std::chrono::seconds(9));
    EXPECT_EQ(cards(std::string(kRecent) + " Again."), json::array());
    EXPECT_EQ(chats().size(), 11u);
}

// ---- context -------------------------------------------------------------------------------

// The coaching context is the user text's block after "=== Prep notes ===".
std::string context_of(const json& coaching_request) {
    const std::string user = coaching_request["messages"].back()["content"];
    const auto at = user.find("\n\n=== Prep notes ===\n");
    return at == std::string::npos ? std::string() : user.substr(at + 21);
}

std::string between(const std::string& text, std::string_view open, std::string_view close) {
    const auto a = text.find(open);
    if (a == std::string::npos) return {};
    const auto b = close.empty() ? std::string::npos : text.find(close, a + open.size());
    return text.substr(a + open.size(), b == std::string::npos ? std::string::npos : b - a - open.size());
}

TEST_F(LiveCardsTest, TheContextHoldsItsFiveSectionsInOrderEachWithinItsCap) {
    attach_double();
    // The meeting continues an earlier one whose transcript runs past 4,000 characters.
    const std::string earlier = new_uuid_v4(), current = new_uuid_v4();
    ASSERT_TRUE(db::create_session(db(), earlier, "Acme kickoff"));
    for (int i = 0; i < 80; ++i) add_row(earlier, i + 1, "Lee", "Prix négocié à la baisse, ça se discute encore. " + std::to_string(i), i, i + 0.5);
    ASSERT_TRUE(db::create_continued_session(db(), earlier, current));
    // A participant's domain with a long briefing, a packet with many facts, a long background,
    // one note of the user's and one of the model's.
    exec("INSERT INTO domain_index (id, entity, name, briefing_text, keywords) VALUES "
         "('entity:dana_reyes', 'dana_reyes', 'dana reyes', ?1, '[\"budget\"]')",
         {std::string(5985, 'b') + "é" + std::string(2000, 'c')});
    meeting::BriefingPacket packet;
    for (int i = 0; i < 200; ++i)
        packet.facts.push_back({.key = fmt::format("acme.fact_{}", i), .value = "valeur élevée", .source = "crm"});
    prep_with_packet(packet, current);
    ASSERT_TRUE(db::set_user_profile(db(), "role", std::string(1993, 'r') + "é and more"));
    ASSERT_TRUE(db::add_note(db(), "n-user", current, "Ask about the pilot", 61.25, std::nullopt, "[]"));
    ASSERT_TRUE(db::add_note(db(), "n-ai", current, "Model note", 62.0, std::nullopt, R"(["ai","key-point"])"));

    reply("none");
    reply(no_commitment());
    cards(current, kRecent, json::array({"Dana Reyes"}));
    const auto sent = chats();
    ASSERT_FALSE(sent.empty());
    const std::string ctx = context_of(sent[0]);

    const std::vector<std::string_view> headers = {"=== EARLIER CONVERSATION ===\n",
                                                   "=== GROUND TRUTH (reason from these facts) ===\n",
                                                   "\n\n=== YOUR BACKGROUND ===\n", "\n\n=== PREP NOTES ===\n",
                                                   "\n\n=== USER NOTES ===\n"};
    std::size_t last = 0;
    for (auto h : headers) {
        const auto at = ctx.find(h);
        ASSERT_NE(at, std::string::npos) << h;
        EXPECT_GE(at, last) << h;
        last = at;
    }
    EXPECT_EQ(ctx.find(headers[0]), 0u);

    const std::string earlier_text = between(ctx, headers[0], headers[1]);
    const std::string prior = *db::get_prior_transcript(db(), current);
    const std::string note = "[earlier conversation truncated to recent context]\n";
    ASSERT_TRUE(earlier_text.starts_with(note)) << earlier_text.substr(0, 80);
    ASSERT_TRUE(earlier_text.ends_with("\n"));
    const std::string kept = earlier_text.substr(note.size(), earlier_text.size() - note.size() - 1);
    EXPECT_EQ(utf8_length(kept), 4000u);
    EXPECT_TRUE(prior.ends_with(kept));

    const std::string domain = between(ctx, headers[1], headers[2]);
    EXPECT_EQ(domain, "## dana reyes\n" + std::string(5985, 'b')) << "cut before the two-byte character at 6,000";

    const std::string background = between(ctx, headers[2], headers[3]);
    EXPECT_EQ(background, "role: " + std::string(1993, 'r')) << "cut before the two-byte character at 2,000";

    const std::string prep = between(ctx, headers[3], headers[4]);
    EXPECT_LE(prep.size(), 5000u);
    EXPECT_GE(prep.size(), 4990u);
    EXPECT_TRUE(is_valid_utf8(prep));

    EXPECT_EQ(between(ctx, headers[4], ""), "- [t=61.2s] Ask about the pilot");
    EXPECT_EQ(count_lines("[cards] Coaching — 1 participant domains, 1 active domains,"), 1u) << join(logs.lines(), "\n");
}

TEST_F(LiveCardsTest, AUserBackgroundAloneGivesAnEmptyContext) {
    attach_double();
    ASSERT_TRUE(db::set_user_profile(db(), "name", "Sam"));
    reply("none");
    reply(no_commitment());
    cards(kRecent);
    const auto sent = chats();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(user_text(sent[0]), fmt::format("=== Transcript ===\n{}\n\n=== Your background ===\nname: Sam", kRecent));
    EXPECT_TRUE(logs.contains("[cards] Coaching — 0 participant domains, 0 active domains, 0 chars context"));
}

}  // namespace
}  // namespace qv::commands
