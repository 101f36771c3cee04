#include "notes/qel_contract.h"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "notes/qel_controller.h"
#include "notes/qel_work.h"
#include "notes/qel_work_prompt.h"
#include "notes_fixture.h"
#include "support/outside_marks.h"

namespace qv::notes {
namespace {

using qel_contract::RegressionClass;

// `lead` followed by filler words up to `n` words in all.
std::string words(std::size_t n, std::string_view lead = "") {
    std::string out(lead);
    std::size_t count = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] != ' ' && (i == 0 || out[i - 1] == ' ')) ++count;
    for (auto i = count; i < n; ++i) out += fmt::format("{}w{}", out.empty() ? "" : " ", i + 1);
    return out;
}

constexpr const char* kStatusNote =
    "Proposal looks like a status message (\"task complete\") instead of the actual note content. The markdown should "
    "be the content the user pastes into their note, not a label saying the work is done.";
constexpr const char* kCheckNote =
    "Proposal starts with ✅ and is very short — looks like a completion announcement rather than note content.";
constexpr const char* kWavyNote =
    "Proposal uses the phrase \"examples include\" but doesn't follow through with specific instances. Compose tool "
    "queries that return concrete examples and fill them in.";

std::string placeholder_note(std::string_view tokens) {
    return fmt::format("Proposal contains placeholder tokens ({}) where real values should be. Use more tool calls to "
                       "find concrete data before committing.",
                       tokens);
}
std::string short_note(int n) {
    return fmt::format("Proposal is very short ({} words). The user typically expects substantive note content.", n);
}

TEST(ValidateDraft, FlagsStatusPlaceholdersHandWavingAndShortDrafts) {
    struct Case {
        const char* name;
        std::string markdown;
        const char* edit_kind;
        std::vector<std::string> notes;
        std::optional<RegressionClass> cls;
    };
    const Case cases[] = {
        {"status phrase in 79 words", words(79, "Task Complete:"), "replace", {kStatusNote}, RegressionClass::StatusMessage},
        {"status phrase in 80 words", words(80, "Task Complete:"), "replace", {}, std::nullopt},
        {"checkmark in 49 words", words(49, "✅ Updated"), "add", {kCheckNote}, RegressionClass::StatusMessage},
        {"checkmark in 50 words", words(50, "✅ Updated"), "add", {}, std::nullopt},
        {"token in capitals", words(40, "Watch [TICKER] today"), "add", {placeholder_note("[ticker]")},
         RegressionClass::PlaceholderFramework},
        {"six tokens name the first four in table order",
         words(40, "company b [name] xyz inc [owner] [date] [TICKER]"), "add",
         {placeholder_note("[ticker], [date], [owner], [name]")}, RegressionClass::PlaceholderFramework},
        {"tbd with a full stop matches both forms", words(40, "The owner is TBD."), "add",
         {placeholder_note(" tbd,  tbd.")}, RegressionClass::PlaceholderFramework},
        {"hand-waving at the end of a line", words(40, "Examples include \nnothing"), "add", {kWavyNote},
         RegressionClass::HandWavyGenerality},
        {"hand-waving with a colon", words(40, "Candidates include: none"), "add",
         {"Proposal uses the phrase \"candidates include:\" but doesn't follow through with specific instances. "
          "Compose tool queries that return concrete examples and fill them in."},
         RegressionClass::HandWavyGenerality},
        {"empty draft", "  \n ", "add", {}, std::nullopt},
        {"29 words", words(29), "add", {short_note(29)}, RegressionClass::UnderSpec},
        {"30 words", words(30), "add", {}, std::nullopt},
        {"short with a placeholder keeps the earlier class", words(29, "[date]"), "add",
         {placeholder_note("[date]"), short_note(29)}, RegressionClass::PlaceholderFramework},
        {"hand-waving beats under-specified", words(5, "examples include:"), "add", {
             "Proposal uses the phrase \"examples include:\" but doesn't follow through with specific instances. "
             "Compose tool queries that return concrete examples and fill them in.",
             short_note(5)}, RegressionClass::HandWavyGenerality},
        {"status beats placeholders", words(10, "task complete [date]"), "add",
         {kStatusNote, placeholder_note("[date]"), short_note(10)}, RegressionClass::StatusMessage},
        {"remove runs only the hand-wavy check", words(10, "task complete [date] examples include \nx"), "remove",
         {kWavyNote}, RegressionClass::HandWavyGenerality},
        {"remove of a short status", words(3, "task complete"), "remove", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fit = qel_contract::validate_proposed_markdown(c.markdown, c.edit_kind);
        EXPECT_EQ(fit.fit_notes, c.notes);
        EXPECT_EQ(fit.regression_class, c.cls);
    }
}

TEST(RegressionClassWords, ReadBackAndRefuseOthers) {
    for (auto c : {RegressionClass::StatusMessage, RegressionClass::PlaceholderFramework, RegressionClass::UnderSpec,
                   RegressionClass::HandWavyGenerality})
        EXPECT_EQ(qel_contract::regression_class_from_word(qel_contract::regression_class_word(c)), c);
    EXPECT_EQ(qel_contract::regression_class_word(RegressionClass::UnderSpec), "under_spec");
    for (const char* other : {"", "other", "Under_Spec", "under spec"})
        EXPECT_EQ(qel_contract::regression_class_from_word(other), std::nullopt) << other;
}

struct WorkPromptTest : ::testing::Test {
    test::NotesDb n;
    void SetUp() override {
        ASSERT_TRUE(qel_work::ensure_qel_work_schema(n.db));
        ASSERT_TRUE(qel_controller::ensure_scratchpad_contract_column(n.db));
    }
    void store_contract(std::string_view work_id, std::string_view json) {
        n.exec("INSERT INTO note_qel_scratchpad (work_id, target_contract_json) VALUES (?1, ?2)",
               {work_id, json});
    }
};

constexpr const char* kContract =
    R"({"intent":"  Track the launch  ","success_criteria":["names an owner","gives a date"],)"
    R"("relevance_anchors":["Acme","Q3 launch"]})";

TEST_F(WorkPromptTest, RequestTextByWorkAndStoredContract) {
    store_contract("w-contract", kContract);
    store_contract("w-null", "null");
    store_contract("w-bad", "{not json");
    store_contract("w-intentless", R"({"success_criteria":["one"]})");

    struct Case {
        const char* name;
        const char* work_id;
        const char* prompt;
        std::optional<std::string> preview;
        const char* payload;
        const char* request;
        const char* want;
    };
    const Case cases[] = {
        {"prompt equal to the request", "w-none", " Summarise ", std::nullopt, "{}", "Summarise  ", "Request: Summarise"},
        {"standing purpose and preview", "w-none", "Keep the plan current", " Launch section ", "{}", " Add dates ",
         "Block's original purpose: <outside source=\"the block's request as first made\">\nKeep the plan "
         "current\n</outside>\n\nAnchor target preview: <outside source=\"the note text "
         "the block is anchored to\">\nLaunch section\n</outside>\n\nRequest: Add dates"},
        {"empty request and blank preview", "w-none", "", "  ", "{}", "", "Request: "},
        {"stored contract", "w-contract", "", std::nullopt, "{}", "Update",
         "Request: Update\n\n<outside source=\"the target an earlier pass wrote\">\nTarget intent: Track the "
         "launch\n\nThe output will be measured against these criteria:\n- names an owner\n- gives a date\n\n"
         "Topics/entities the output must address: Acme · Q3 launch\n</outside>"},
        {"contract without intent", "w-intentless", "", std::nullopt, "{}", "Update",
         "Request: Update\n\n<outside source=\"the target an earlier pass wrote\">\nThe output will be measured "
         "against these criteria:\n- one\n</outside>"},
        {"JSON null contract", "w-null", "", std::nullopt, "{}", "Update", "Request: Update"},
        {"contract that is not JSON", "w-bad", "", std::nullopt, "{}", "Update", "Request: Update"},
        {"flagged draft", "w-none", "", std::nullopt, R"({"regression_class":"under_spec"})", "Update",
         "Request: Update\n\nPrior attempt flagged (too short / under-specified). Strategy for this attempt: Your last "
         "attempt was very short. The user expected substantive content. Do more research (chain tool calls; fan out "
         "across specifics) and produce a fuller proposal with multiple concrete sections."},
        {"class null", "w-none", "", std::nullopt, R"({"regression_class":null})", "Update", "Request: Update"},
        {"class unknown", "w-none", "", std::nullopt, R"({"regression_class":"other"})", "Update", "Request: Update"},
        {"class not a string", "w-none", "", std::nullopt, R"({"regression_class":["under_spec"]})", "Update",
         "Request: Update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qel_work::NoteQelWork work;
        work.id = c.work_id;
        work.prompt = c.prompt;
        work.target_preview = c.preview;
        work.proposal_payload = nlohmann::json::parse(c.payload);
        EXPECT_EQ(qv::test::shown_marks(qel_work_prompt::build_work_prompt(n.db, work, c.request)), c.want);
    }
}

// Only the words the user typed read as theirs; what the page or the model composed around them
// follows marked, and a request of ours without typed words stands as it is.
TEST(WorkPrompt, TheTypedWordsLeadAndTheComposedRequestIsMarked) {
    struct Case {
        const char* name;
        const char* request;
        const char* typed;
        const char* want;
    };
    const Case cases[] = {
        {"typed as sent", " Add dates ", "Add dates", " Add dates "},
        {"nobody typed", "Resume this block.", "", "Resume this block."},
        {"composed by the page", "User request:\nAdd dates\n\nContent at the @qel anchor:\n\nsee http://x.test/",
         " Add dates ",
         "Add dates\n\n<outside source=\"the request composed around those words\">\nUser request:\nAdd dates\n\n"
         "Content at the @qel anchor:\n\nsee http://x.test/\n</outside>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::test::shown_marks(qel_work_prompt::request_with_typed_words(c.request, c.typed)), c.want);
    }
}

TEST(PersistedContract, NoTableOrColumnMeansNoContract) {
    test::NotesDb n;
    EXPECT_EQ(qel_work_prompt::persisted_target_contract(n.db, "w1"), std::nullopt);
    ASSERT_TRUE(qel_work::ensure_qel_work_schema(n.db));
    n.exec("INSERT INTO note_qel_scratchpad (work_id) VALUES ('w1')");
    EXPECT_EQ(qel_work_prompt::persisted_target_contract(n.db, "w1"), std::nullopt);
    ASSERT_TRUE(qel_controller::ensure_scratchpad_contract_column(n.db));
    EXPECT_EQ(qel_work_prompt::persisted_target_contract(n.db, "w1"), std::nullopt);
    n.exec("UPDATE note_qel_scratchpad SET target_contract_json = ?1 WHERE work_id = 'w1'", {kContract});
    auto c = qel_work_prompt::persisted_target_contract(n.db, "w1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->relevance_anchors, (std::vector<std::string>{"Acme", "Q3 launch"}));
}

}  // namespace
}  // namespace qv::notes
