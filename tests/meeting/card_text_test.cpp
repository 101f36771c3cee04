// The cards pipeline's text routines and what it remembers between calls: card labels,
// preamble stripping, the topic and commitment lines, the recent-text gate and the reset.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "meeting/card_state.h"
#include "meeting/card_text.h"
#include "support/log_capture.h"

namespace qv::meeting {
namespace {

using nlohmann::json;

struct CardTypeCase {
    const char* name;
    std::string line;
    std::optional<CardLine> want;
};
void PrintTo(const CardTypeCase& c, std::ostream* os) { *os << c.name; }
class DetectCardType : public ::testing::TestWithParam<CardTypeCase> {};

TEST_P(DetectCardType, FindsTheCardALineOpens) { EXPECT_EQ(detect_card_type(GetParam().line), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Lines, DetectCardType,
    ::testing::Values(CardTypeCase{"answer_after_spaces", "  ANSWER: Say the pilot costs nothing",
                                   CardLine{"suggest", "Say the pilot costs nothing"}},
                      CardTypeCase{"suggest_without_space", "Suggest:Ask about the budget",
                                   CardLine{"anticipate", "Ask about the budget"}},
                      CardTypeCase{"suggest_in_mixed_capitals", "SuGGEST: Ask about the budget", std::nullopt},
                      CardTypeCase{"bullet_keeps_its_space", "* SuGGEST: Ask about it",
                                   CardLine{"anticipate", " Ask about it"}},
                      CardTypeCase{"dash_answer_bullet", "- answer:now", CardLine{"suggest", "now"}},
                      CardTypeCase{"dash_alert_bullet", "- Alert: careful ", CardLine{"alert", " careful"}},
                      CardTypeCase{"alert_without_colon", "alert the team", std::nullopt},
                      CardTypeCase{"alert_alone", "ALERT:", CardLine{"alert", ""}},
                      CardTypeCase{"lower_answer", "answer: \xC2\xA0yes\xC2\xA0", CardLine{"suggest", "yes"}},
                      CardTypeCase{"bullet_without_space", "-answer: x", std::nullopt},
                      CardTypeCase{"label_later_in_line", "Note: ANSWER: x", std::nullopt},
                      CardTypeCase{"empty", "", std::nullopt}, CardTypeCase{"bullet_only", "* ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StripCardPreamble, RemovesLeadingLabelsInOrder) {
    struct Case {
        std::string in, want;
    };
    for (const auto& c : std::vector<Case>{
             {"Headline:Headline: The deal is at risk", "The deal is at risk"},
             {"Here's the plan", "the plan"},
             {"The budget moved", "budget moved"},
             {"Headline: The budget moved", "The budget moved"},
             {"  Detail:Commitment:Here isThe point  ", "point"},
             {"The The the end", "end"},
             {"HEADLINE:", ""},
             {"  ", ""},
             {"Card: x", "x"},
             {"Commitment: Lee \xE2\x86\x92 send deck", "Lee \xE2\x86\x92 send deck"},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(strip_card_preamble(c.in), c.want);
    }
}

TEST(CardPromptLines, TopicNamesAndOpenCommitments) {
    EXPECT_EQ(topic_names({{{"topic_name", "Budget"}}, {{"topic_name", 3}}, json::array(), {{"name", "x"}},
                           {{"topic_name", "Hiring"}}}),
              (std::vector<std::string>{"Budget", "Hiring"}));

    std::vector<json> commitments{{{"description", "no owner"}}};
    for (int i = 1; i < 6; ++i) commitments.push_back({{"owner", fmt::format("P{}", i)}, {"description", "task"}});
    EXPECT_EQ(open_commitment_lines(commitments, 5),
              (std::vector<std::string>{"- P1 \xE2\x86\x92 task", "- P2 \xE2\x86\x92 task", "- P3 \xE2\x86\x92 task",
                                        "- P4 \xE2\x86\x92 task"}));
    EXPECT_EQ(open_commitment_lines({{{"owner", "A"}, {"description", nullptr}}, json("x"),
                                     {{"owner", "B"}, {"description", "d"}}},
                                    5),
              (std::vector<std::string>{"- B \xE2\x86\x92 d"}));
    EXPECT_TRUE(open_commitment_lines(commitments, 0).empty());
}

TEST(CardPipelineState, TheResetEmptiesEverythingTheCardsRemember) {
    test::LogCapture logs{true};
    reset_card_pipeline_state();
    EXPECT_TRUE(claim_recent_text(CARD_LAST_HASH, "we should talk budget"));
    EXPECT_FALSE(claim_recent_text(CARD_LAST_HASH, "we should talk budget"));
    EXPECT_TRUE(claim_recent_text(FAST_ANSWER_LAST_HASH, "we should talk budget"));
    EXPECT_TRUE(claim_recent_text(CARD_LAST_HASH, "something else"));
    EXPECT_TRUE(claim_recent_text(CARD_LAST_HASH, "we should talk budget"));
    CARD_TRIGGERED_FACTS.with([](auto& by_session) {
        by_session["s1"] = {"acme.revenue", "acme.ceo"};
        by_session["s2"] = {"acme.revenue"};
    });
    CARD_ACTIVE_DOMAINS.with([](auto& d) { d.push_back({"entity:acme", {}, 12.0}); });
    EXPECT_EQ(card_pipeline_counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));

    logs.clear();
    reset_card_pipeline_state();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[cards] Reset card pipeline state for new session"});
    EXPECT_EQ(card_pipeline_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(CARD_LAST_HASH.get(), 0u);
    EXPECT_EQ(FAST_ANSWER_LAST_HASH.get(), 0u);
    // The same recent text as before the reset is handled again.
    EXPECT_TRUE(claim_recent_text(CARD_LAST_HASH, "we should talk budget"));
    EXPECT_TRUE(claim_recent_text(FAST_ANSWER_LAST_HASH, "we should talk budget"));
    reset_card_pipeline_state();
}

}  // namespace
}  // namespace qv::meeting
