// The target contract: the tolerant reader over the key names and value kinds models use, the
// seeded fallback, the JSON form, the authoring cadence, the pipe-table count and the repair
// facts of a fit.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/text.h"
#include "core/uuid.h"
#include "meeting/grounding/measure.h"
#include "meeting/grounding/target_contract.h"

namespace qv::meeting::grounding {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Feeds JSON text through the contract reader and compares the result with contracts built by
// hand, then checks seeding, authoring cadence, table counting, fit facts and the schema in
// standalone tests. The expected contracts come from this helper or contract_of; both start from a
// default TargetContract, so a field a case leaves unset is asserted to keep its default. The
// cadence tests share the grants that author_attempt_due remembers between calls, so they build
// keys from a fresh UUID instead of relying on test order.
TargetContract with_intent(std::string intent) {
    TargetContract c;
    c.intent = std::move(intent);
    return c;
}

struct ReaderCase {
    const char* name;
    std::string value;
    std::optional<TargetContract> want;
};

class ContractReader : public ::testing::TestWithParam<ReaderCase> {};

// Parses each case twice, since json sorts object keys and ordered_json keeps them as written; a
// reader that depended on key order could give two different answers.
TEST_P(ContractReader, ReadsWhatTheModelMeant) {
    const auto& c = GetParam();
    auto got = TargetContract::from_value(json::parse(c.value));
    EXPECT_EQ(got.has_value(), c.want.has_value());
    // Both sides must hold a value before they are dereferenced; the mismatch itself is already
    // reported above. Comparing dumps puts readable JSON in the failure message.
    if (got && c.want) {
        EXPECT_EQ(got->as_json().dump(), c.want->as_json().dump());
    }
    // The ordered form reads the same.
    auto ordered = TargetContract::from_value(nlohmann::ordered_json::parse(c.value));
    EXPECT_EQ(ordered, got);
}

// The callable gets the contract by reference, so its assignments land in the object returned
// here; a lambda taking it by value would leave the defaults.
TargetContract contract_of(auto fill) {
    TargetContract c;
    fill(c);
    return c;
}

// A key that is present with null still ends the search for its aliases: "goal" is ignored when
// "intent" is null. The result is then nullopt unless criteria were given, in which case the
// contract stands with an empty intent. Each case name becomes part of a test name, so it must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Grounding, ContractReader,
    ::testing::Values(
        ReaderCase{"goal_only", R"({"goal":"  Ship the notes \n"})", with_intent("Ship the notes")},
        ReaderCase{"null_intent_hides_goal", R"({"intent":null,"goal":"Ship"})", std::nullopt},
        ReaderCase{"null_intent_with_done_when", R"({"intent":null,"goal":"Ship","done_when":["names the owner"]})",
                   contract_of([](TargetContract& c) { c.success_criteria = {"names the owner"}; })},
        ReaderCase{"bulleted_criteria_string",
                   json{{"intent", "i"}, {"criteria", "- alpha one\n* beta\n\n\u2022 gamma\r\n--  delta"}}.dump(),
                   contract_of([](TargetContract& c) {
                       c.intent = "i";
                       // One string is split at line breaks, with bullets and the carriage return
                       // removed and the blank line dropped. "--  delta" loses both dashes, not
                       // just the first.
                       c.success_criteria = {"alpha one", "beta", "gamma", "delta"};
                   })},
        ReaderCase{"mixed_criteria_array", R"({"intent":"i","success_criteria":["  padded  ",3,"",null,true]})",
                   contract_of([](TargetContract& c) {
                       c.intent = "i";
                       // Non-string items become their JSON text, so null turns into the word
                       // "null"; only the empty string is dropped, leaving four of five.
                       c.success_criteria = {"padded", "3", "null", "true"};
                   })},
        ReaderCase{"list_of_other_kind_is_empty", R"({"intent":"i","anchors":5,"disallowed":{"a":1}})", with_intent("i")},
        ReaderCase{"numbers_round_strings_truncate",
                   R"({"intent":"i","minimum_words":12.5,"min_sections":"12.9","version":-4})",
                   contract_of([](TargetContract& c) {
                       c.intent = "i";
                       // 12.5 is a JSON number and rounds to 13, while the string "12.9" below is
                       // cut to 12. The version of -4 yields 0, asserted by leaving that field
                       // unset.
                       c.minimum_words = 13;
                       c.minimum_sections = 12;
                   })},
        ReaderCase{"number_text_with_words_is_zero", R"({"intent":"i","min_words":"12 words","version":1e12})",
                   contract_of([](TargetContract& c) {
                       c.intent = "i";
                       // 1e12 does not fit in 32 bits and is held at the largest value, 2^32 - 1,
                       // instead of wrapping. "12 words" is not read as 12, so minimum_words stays
                       // 0.
                       c.version = 4294967295u;
                   })},
        ReaderCase{"first_present_key_wins", R"({"intent":"i","minimum_words":7,"min_words":99,"domain":"x"})",
                   contract_of([](TargetContract& c) {
                       c.intent = "i";
                       // The reader's own alias order decides, not the object's: json sorts
                       // "min_words" ahead of "minimum_words", yet 7 wins over 99.
                       c.minimum_words = 7;
                       c.domain_context = "x";
                   })},
        ReaderCase{"aliases_and_coerced_texts",
                   R"({"user_goal":5,"audience":{"who":"cfo"},"anchors":["Acme"],"anti_target":"- fluff",
                       "level":"quick_edit","revised_reason":"  drift  "})",
                   contract_of([](TargetContract& c) {
                       c.intent = "5";
                       // An object given where text is expected is kept as compact JSON, so what
                       // the model said is not lost.
                       c.audience_use = R"({"who":"cfo"})";
                       c.relevance_anchors = {"Acme"};
                       c.disallowed = {"fluff"};
                       c.output_level = "quick_edit";
                       c.revised_reason = "drift";
                   })},
        ReaderCase{"blank_reason_is_absent", R"({"intent":"i","revised_reason":" \t "})", with_intent("i")},
        ReaderCase{"blank_intent_no_criteria", R"({"intent":"   ","success_criteria":[]})", std::nullopt},
        ReaderCase{"top_level_array", R"([{"intent":"i"}])", std::nullopt},
        ReaderCase{"top_level_string", R"("intent")", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TargetContract, JsonFormHasEveryKeyInOrderAndReadsBack) {
    TargetContract c;
    c.intent = "Brief the CFO";
    c.success_criteria = {"names the budget"};
    c.minimum_words = 120;
    auto j = c.as_json();
    // Comparing text rather than parsed values pins the key order. Empty lists, empty strings and
    // zeros are written out, and an absent reason appears as null.
    EXPECT_EQ(j.dump(),
              R"({"intent":"Brief the CFO","domain_context":"","audience_use":"","success_criteria":["names the budget"],)"
              R"("relevance_anchors":[],"disallowed":[],"output_level":"","minimum_words":120,"minimum_sections":0,)"
              R"("version":0,"revised_reason":null})");
    // Set only after the dump, so the null form and a filled reason are both covered.
    c.revised_reason = "the meeting moved on";
    EXPECT_EQ(TargetContract::from_value(c.as_json()), c);
}

TEST(TargetContract, SeedKeepsTheFirst900CharactersOfTheTrimmedRequest) {
    std::string request = "  \n";
    for (int i = 0; i < 500; ++i) request += "\xC3\xA9z";   // 1,000 characters, 1,500 bytes
    request += " \t";
    auto seeded = TargetContract::seeded_from_prompt(request);
    // Each pass above adds two characters in three bytes, so 900 characters are 450 passes, or
    // 1,350 bytes. A limit counted in bytes would keep only 600 characters.
    EXPECT_EQ(utf8_length(seeded.intent), 900u);
    EXPECT_EQ(seeded.intent, std::string(take_utf8_chars(trim(request), 900)));
    // With the intent emptied, equality with a default contract proves that seeding fills no other
    // field.
    seeded.intent.clear();
    EXPECT_EQ(seeded, TargetContract{});
}

TEST(TargetContract, CoerceStringKeepsNonStringsAsCompactJson) {
    EXPECT_EQ(coerce_string(json("  x ")), "x");
    EXPECT_EQ(coerce_string(json(nullptr)), "null");
    EXPECT_EQ(coerce_string(json(5)), "5");
    // The space after the comma disappears because the value is serialized again, not copied from
    // its source text.
    EXPECT_EQ(coerce_string(json::parse(R"([1, "a"])")), R"([1,"a"])");
}

TEST(AuthorCadence, OneAttemptPerKeyEvery30Seconds) {
    ManualClock clock;
    auto session = new_uuid_v4();
    EXPECT_TRUE(author_attempt_due("meeting_notes", session, clock));
    // One millisecond short of the interval. The refused call that follows must not restart the
    // wait, or the call at exactly 30,000 ms would be refused too.
    clock.advance(29'999ms);
    EXPECT_FALSE(author_attempt_due("meeting_notes", session, clock));
    EXPECT_TRUE(author_attempt_due("meeting_notes", session + "-other", clock)) << "another scope is its own key";
    clock.advance(1ms);
    EXPECT_TRUE(author_attempt_due("meeting_notes", session, clock));
    // The grant just above opens a new interval at once, so a second call at the same instant is
    // refused.
    EXPECT_FALSE(author_attempt_due("meeting_notes", session, clock));
}

TEST(AuthorCadence, RacingCallersGetOneTrue) {
    const auto scope = new_uuid_v4();
    constexpr int kThreads = 8;
    std::atomic<int> granted{0};
    // Holds the threads until all eight have arrived, so their calls overlap as closely as
    // possible.
    std::barrier start(kThreads);
    {
        // The jthreads join when this vector leaves the inner block, so the count is read only
        // after all of them have finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (author_attempt_due("research", scope)) ++granted;
            });
    }
    EXPECT_EQ(granted.load(), 1);
}

struct TableCase {
    const char* name;
    std::string text;
    std::size_t tables;
};

class PipeTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(PipeTables, CountsBlocksWithASeparatorRow) {
    EXPECT_EQ(count_pipe_table_blocks(GetParam().text), GetParam().tables);
}

// A block is a run of adjacent pipe rows, counted once if it holds a separator row. The separator
// need not come second: in prose_line_splits_a_block the first run has none, and the second opens
// with one, giving 1. A separator needs dashes and no letters, so "| |" and "| -x- |" do not
// qualify.
INSTANTIATE_TEST_SUITE_P(
    Grounding, PipeTables,
    ::testing::Values(
        TableCase{"two_tables", "| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 | 4 |\n\n| c |\n| - |\n| 5 |\n| 6 |", 2},
        TableCase{"no_separator", "| a | b |\n| 1 | 2 |\n| 3 | 4 |\n", 0},
        TableCase{"pipe_space_pipe_is_no_separator", "| a |\n| |\n| 1 |", 0},
        TableCase{"indented_crlf_at_end", "Intro\r\n  | a |\r\n  |---|\r\n  | 1 |", 1},
        TableCase{"prose_line_splits_a_block", "| a |\n| 1 |\nnot a row\n|---|\n| 2 |", 1},
        TableCase{"separator_with_letters", "| a |\n| -x- |\n| 1 |", 0},
        TableCase{"empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailedCriteriaFacts, CriteriaThenAnchorsThenDimensionsAsStored) {
    TargetFit fit;
    // The second field says whether the criterion was met, and met ones produce no fact. The
    // trailing space in "gives a date " survives into the message, while evidence of white space
    // alone drops the whole evidence part.
    fit.criteria = {{"names the owner", true, "Dana owns it"},
                    {"gives a date ", false, "no date given"},
                    {"quotes the source", false, " \t "}};
    fit.missed_anchors = {"Acme renewal"};
    fit.failures = {{"grounded", "fact f3 unused"}, {"deterministic_floor", "artifact is empty"}};
    EXPECT_EQ(fit.failed_criteria_facts(),
              (std::vector<std::string>{"criterion not met: gives a date  — evidence: no date given",
                                        "criterion not met: quotes the source",
                                        "anchor not addressed in the output: Acme renewal",
                                        "grounded failed: fact f3 unused",
                                        "deterministic_floor failed: artifact is empty"}));
    EXPECT_TRUE(TargetFit{}.failed_criteria_facts().empty());
}

TEST(ContractSchema, OffersTheAuthoredFieldsOnly) {
    auto schema = contract_schema_fragment();
    EXPECT_EQ(schema["required"], json::parse(R"(["intent","success_criteria"])"));
    std::vector<std::string> keys;
    for (const auto& [k, _] : schema["properties"].items()) keys.push_back(k);
    // The version and revised_reason keys of the JSON form are missing here on purpose: the schema
    // does not offer them to the model. Comparing the full list makes an added key fail as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"audience_use", "disallowed", "domain_context", "intent",
                                              "minimum_sections", "minimum_words", "output_level",
                                              "relevance_anchors", "success_criteria"}));
    EXPECT_EQ(schema["properties"]["output_level"]["enum"],
              json::parse(R"(["quick_edit","living_update","level_1_artifact"])"));
}

}  // namespace
}  // namespace qv::meeting::grounding
