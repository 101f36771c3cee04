// The live chat, rewriting and expansion through the real bridge, on a real listener.db, with
// the scripted model-server double: what the live chat puts in front of the model and in which
// order, the byte cuts that must not split a character, and the claim, lane and error texts the
// three commands share.
#include <nlohmann/json.hpp>

#include "commands/live_chat_commands.h"
#include "core/text.h"
#include "db/commitments.h"
#include "db/preps.h"
#include "db/state.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "meeting/briefing.h"
#include "meeting/live_chat.h"
#include "memory/fact_store.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

constexpr std::string_view kLiveChatOpening =
    "You are an elite meeting strategist. The user is in a meeting RIGHT NOW and needs your help.";

struct LiveChatTest : test::LiveMeetingTest {
    void SetUp() override {
        LiveMeetingTest::SetUp();
        if (HasFatalFailure()) return;
        meeting::ACTIVE_DOMAINS.set({});
    }
    void add_prep(const std::vector<std::pair<const char*, std::string>>& fields) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(db::create_meeting_prep(db(), id, "Acme renewal", "Dana, Lee", std::nullopt, "Close the deal"));
        ASSERT_TRUE(db::update_meeting_prep_field(db(), id, "session_id", sid));
        for (const auto& [field, value] : fields) ASSERT_TRUE(db::update_meeting_prep_field(db(), id, field, value));
    }
    void add_domain(const std::string& entity, const std::string& name, const std::string& briefing,
                    const std::string& keywords) {
        exec("INSERT INTO domain_index (id, entity, name, briefing_text, keywords) VALUES (?1, ?2, ?3, ?4, ?5)",
             {"entity:" + entity, entity, name, briefing, keywords});
    }
    std::string context(std::string_view message = "Any advice?") {
        auto c = meeting::live_chat_context(db(), sid, message, meeting::ACTIVE_DOMAINS);
        EXPECT_TRUE(c) << c.error().describe();
        return c.value_or("");
    }
    json chat_live(std::string_view message) {
        return call_json("chat_live", args({{"sessionId", sid}, {"message", message}}));
    }
};

// Each needle found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const auto& needle : needles) {
        const auto found = text.find(needle, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << needle << "\nin:\n" << text;
        at = found + needle.size();
    }
}

TEST_F(LiveChatTest, TheModelSeesEveryBlockInOrderAndTheReplyComesBackAsGiven) {
    add_row(sid, 1, "Dana Reyes", "Our board wants the renewal closed by March.", 0.0, 4.0);
    add_row(sid, 2, "Lee", "Then let us talk pricing for the second year.", 4.0, 8.0);
    add_domain("dana_reyes", "Dana Reyes", "Dana runs procurement at Acme.", R"(["procurement"])");
    add_domain("acme_corp", "Acme Corp", "Acme is renewing for year two.", R"(["pricing"])");
    add_domain("globex", "Globex", "Globex is a competitor.", R"(["globex"])");
    ASSERT_TRUE(db::add_commitment_with_assignment(
        db(), {.id = "c1", .session_id = sid, .type = "action_item", .owner = "Lee", .description = "Send the deck"}));
    ASSERT_TRUE(db::set_user_profile(db(), "role", "Account executive"));
    ASSERT_TRUE(db::set_user_profile(db(), "name", "Sam"));
    ASSERT_TRUE(memory::LocalFactStore(db()).upsert("acme_corp", "budget", "40k", false, "crm", std::nullopt));
    const meeting::BriefingPacket packet{.facts = {{.key = "acme_corp.budget", .value = "40k", .source = "crm"}}};
    add_prep({{"prep_chat", "We agreed to lead with the pilot."},
              {"generated_notes", "\n  Acme grew 30% last year.  \n"},
              {"talking_points", "- Pilot first"},
              {"context_cache", packet.to_json()}});
    attach_double();
    reply("**Why**: their board deadline");

    const std::string message = "What budget does acme_corp have?";
    EXPECT_EQ(chat_live(message), "**Why**: their board deadline");

    const auto sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["max_tokens"], 4000);
    EXPECT_FLOAT_EQ(sent[0]["temperature"].get<float>(), 0.4f);
    const std::string system = system_text(sent[0]);
    EXPECT_TRUE(system.starts_with(kLiveChatOpening));
    EXPECT_EQ(system.size(), 1294u);
    EXPECT_NE(system.find("Structure: **why** → **what** → **how**"), std::string::npos);

    const std::string user = user_text(sent[0]);
    EXPECT_TRUE(user.starts_with("Dana Reyes: Our board wants the renewal closed by March.\n"
                                 "Lee: Then let us talk pricing for the second year.\n\n"
                                 "## Dana Reyes\nDana runs procurement at Acme.\n\n"))
        << user;
    expect_in_order(user, {"## Open Items\n- Lee owes: Send the deck (open)\n\n",
                           "## Acme Corp\nAcme is renewing for year two.\n\n",
                           "\n[Your profile: name: Sam, role: Account executive]",
                           "\n[Additional facts:\n[acme_corp] budget: 40k (crm)",
                           "\n[Prep conversation (what user discussed before this meeting):\nWe agreed to lead with the pilot.]",
                           "\n[Prepared research briefing - use this during the live meeting:\nAcme grew 30% last year.]",
                           "\n[Talking points:\n- Pilot first]",
                           "\n[Ground truth — reason from these facts:\n" + packet.to_context_string() + "]",
                           "\n\n---\nUser: " + message});
    EXPECT_TRUE(user.ends_with("\n\n---\nUser: " + message));
    EXPECT_EQ(user.find("Globex"), std::string::npos) << "a domain nobody mentioned";

    EXPECT_TRUE(logs.contains("[llm-priority] entered User lane reason=chat_live"));
    EXPECT_EQ(lanes::ACTIVE_USER_REQUESTS.load(), 0u);
}

TEST_F(LiveChatTest, AnEmptyMeetingStillGetsAnAnswer) {
    attach_double();
    reply("Ask what they need first.");
    EXPECT_EQ(chat_live("Any advice?"), "Ask what they need first.");
    ASSERT_EQ(chats().size(), 1u);
    EXPECT_EQ(user_text(chats()[0]), "\n\n\n[Your profile: ]\n\n---\nUser: Any advice?");
}

// Where a cut falls inside a three-byte character, the character is left out whole.
TEST_F(LiveChatTest, CutsNeverSplitACharacter) {
    std::string euros;
    for (int i = 0; i < 1100; ++i) euros += "€";
    add_row(sid, 1, "Dana", euros + "z", 0.0, 4.0);   // 3,307 bytes as a line: the 3,000th from the end is inside a €
    const std::string chat = euros.substr(0, 2100) + "z";        // 2,101 bytes
    const std::string notes = "z" + euros + euros.substr(0, 3000);  // 6,301 bytes
    add_prep({{"prep_chat", chat}, {"generated_notes", notes}, {"context_cache", "{not a packet"}});

    const std::string c = context();
    const std::string excerpt = c.substr(0, c.find("\n\n"));
    EXPECT_EQ(excerpt.size(), 2998u);
    EXPECT_TRUE(is_valid_utf8(excerpt));
    EXPECT_TRUE(std::string("Dana: " + euros + "z").ends_with(excerpt));

    // The `bytes` after a block's heading, which must close the block.
    auto block_body = [&](std::string_view heading, std::size_t bytes) {
        const auto at = c.find(heading);
        EXPECT_NE(at, std::string::npos) << heading;
        if (at == std::string::npos) return std::string();
        EXPECT_EQ(c[at + heading.size() + bytes], ']') << heading;
        return c.substr(at + heading.size(), bytes);
    };
    const std::string tail = block_body("[Prep conversation (what user discussed before this meeting):\n", 1999);
    EXPECT_TRUE(is_valid_utf8(tail));
    EXPECT_TRUE(chat.ends_with(tail));
    const std::string head = block_body("[Prepared research briefing - use this during the live meeting:\n", 5998);
    EXPECT_TRUE(is_valid_utf8(head));
    EXPECT_TRUE(notes.starts_with(head));

    EXPECT_EQ(c.find("[Ground truth"), std::string::npos) << "an unreadable packet adds nothing";
}

// ---- what the three commands share ------------------------------------------------------------

struct UserCommandCase {
    const char* command;
    std::string args;
    const char* failure;
};

class UserModelCommand : public LiveChatTest, public ::testing::WithParamInterface<UserCommandCase> {};

TEST_P(UserModelCommand, AReadinessErrorIsTheAnswerAndNoLaneIsEntered) {
    auto r = call(GetParam().command, GetParam().args);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "No AI server found");
    EXPECT_GT(lanes::USER_PRIORITY_UNTIL_MS.load(), lanes::now_ms()) << "the claim holds background work back";
    EXPECT_TRUE(logs.lines_starting("[llm-priority] entered").empty());
}

TEST_P(UserModelCommand, AFailedModelCallNamesTheCommandAndReleasesTheLane) {
    attach_double();
    srv->push({.status = 500, .body = R"({"error":{"message":"model crashed"}})"});
    auto r = call(GetParam().command, GetParam().args);
    EXPECT_NE(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(GetParam().failure)) << r.body;
    EXPECT_GT(r.body.size(), std::string_view(GetParam().failure).size());
    EXPECT_TRUE(logs.contains(fmt::format("[llm-priority] entered User lane reason={}", GetParam().command)));
    EXPECT_EQ(lanes::ACTIVE_USER_REQUESTS.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UserModelCommand,
    ::testing::Values(
        UserCommandCase{"chat_live", R"({"sessionId":"s","message":"Help?"})", "Chat failed: "},
        UserCommandCase{"rewrite_text", R"({"text":"fix me","style":"concise"})", "Rewrite failed: "},
        UserCommandCase{"expand_answer", R"({"sessionId":"s","originalAnswer":"We ship","expansionType":"detail"})",
                        "Expand failed: "}),
    [](const auto& info) { return std::string(info.param.command); });

TEST_F(LiveChatTest, AnUnreadableTranscriptEndsTheLiveChatButNotTheExpansion) {
    attach_double();
    reply("More on that: the pilot runs four weeks.");
    exec("DROP TABLE segments");
    auto r = call("chat_live", args({{"sessionId", sid}, {"message", "Help?"}}));
    EXPECT_NE(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("Failed to load transcript: ")) << r.body;
    EXPECT_EQ(lanes::ACTIVE_USER_REQUESTS.load(), 0u);

    EXPECT_EQ(call_json("expand_answer",
                        args({{"sessionId", sid}, {"originalAnswer", "We ship"}, {"expansionType", "detail"}})),
              "More on that: the pilot runs four weeks.");
    EXPECT_EQ(chats().size(), 1u);
}

TEST_F(LiveChatTest, RewriteStyles) {
    struct Case {
        const char* style;
        const char* instruction;
    };
    const Case cases[] = {
        {"concise", "Rewrite this note to be concise and clear. Keep the same meaning in fewer words."},
        {"professional", "Rewrite this note in a professional, business-appropriate tone."},
        {"detailed", "Expand this note with more detail and context while keeping it accurate."},
        {"Concise", "Improve this note."},
        {"", "Improve this note."},
    };
    attach_double();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        reply("Ship Friday.");
        EXPECT_EQ(call_json("rewrite_text", args({{"text", "we shall ship on friday i think"}, {"style", c.style}})),
                  "Ship Friday.");
        const auto sent = chats().back();
        EXPECT_EQ(system_text(sent), fmt::format("{} Return ONLY the rewritten note, nothing else.", c.instruction));
        EXPECT_EQ(user_text(sent), "we shall ship on friday i think");
        EXPECT_EQ(sent["max_tokens"], 3000);
        EXPECT_FLOAT_EQ(sent["temperature"].get<float>(), 0.4f);
    }
}

TEST_F(LiveChatTest, ExpansionGroundsInTheLastTenRowsNewestFirstAndStillAnswersForAnUnknownSession) {
    for (int n = 1; n <= 12; ++n) add_row(sid, n, "Dana", fmt::format("row {}", n), n, n + 0.5);
    ASSERT_TRUE(memory::LocalFactStore(db()).upsert("pilot", "length", "four weeks", false, std::nullopt, std::nullopt));
    attach_double();
    reply("It runs four weeks.");
    reply("It runs four weeks.");
    EXPECT_EQ(call_json("expand_answer",
                        args({{"sessionId", sid}, {"originalAnswer", "The pilot"}, {"expansionType", "detail"}})),
              "It runs four weeks.");
    EXPECT_EQ(call_json("expand_answer",
                        args({{"sessionId", "no-such-session"}, {"originalAnswer", "The pilot"}, {"expansionType", "angle"}})),
              "It runs four weeks.");

    const auto sent = chats();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["max_tokens"], 3000);
    std::string rows;
    for (int n = 12; n >= 3; --n) rows += fmt::format("Dana: row {}\n", n);
    const std::string facts = "[pilot] length: four weeks";
    EXPECT_NE(user_text(sent[0]).find("What was said so far:\n\"The pilot\"\n\nFacts available:\n" + rows + facts),
              std::string::npos)
        << user_text(sent[0]);
    EXPECT_NE(user_text(sent[1]).find("Facts available:\n\n" + facts), std::string::npos) << user_text(sent[1]);
}

}  // namespace
}  // namespace qv::commands
