// The quality benchmark: each deterministic check and the status it leads to, the list
// helpers, and the model-assisted refinement against the model-server double.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "grounding_fixture.h"
#include "meeting/grounding/quality_benchmark.h"

namespace qv::meeting::grounding {
namespace {

using nlohmann::json;

// Builds a text of exactly n words, since the length checks count words. The extra text is glued
// on as it is, so it must bring its own space: words(39, " TBD") has 40 words, while "TBD" without
// the space would leave 39.
std::string words(int n, std::string_view extra = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += i == 0 ? "word" : " word";
    return s + std::string(extra);
}

// Complete but for what the case takes away: evidence, criteria, why it matters, confidence 0.5.
QualityBenchmarkInput complete_input(ArtifactType type, std::string content) {
    // The constructor already fills in acceptance criteria and a confidence, so only the reason
    // and the evidence are added here. A case that wants either of the first two gone has to clear
    // it itself.
    QualityBenchmarkInput in(type, std::move(content));
    in.why_it_matters = "Legal approval decides the launch date.";
    in.evidence_refs = {json{{"source_id", "segment-42"}, {"quote", "legal needs one more pass"}}};
    return in;
}

// One row of the table: the complete input for type and content is built, tweak damages it, and
// the rest is what the benchmark must then report. The failed list is compared as a vector, so its
// order counts too.
struct BenchCase {
    const char* name;
    ArtifactType type;
    std::string content;
    std::function<void(QualityBenchmarkInput&)> tweak;
    int score;
    QualityStatus status;
    std::vector<std::string> failed;
};

class DeterministicBenchmark : public ::testing::TestWithParam<BenchCase> {};

// Runs the deterministic benchmark with no engine involved, so a change to a penalty, a threshold
// or a message shows up here under the name of the case.
TEST_P(DeterministicBenchmark, ScoresAndGates) {
    const auto& c = GetParam();
    auto in = complete_input(c.type, c.content);
    if (c.tweak) c.tweak(in);
    auto r = benchmark_artifact(in);
    EXPECT_EQ(r.score, c.score);
    // Comparing the names rather than the enum values makes a failed case print readable words.
    EXPECT_EQ(quality_status_name(r.status), quality_status_name(c.status));
    EXPECT_EQ(r.failed_criteria, c.failed);
    // No case here seeds missing information, so the list holds exactly one entry for each failed
    // criterion. A new check has to add to both lists, and its entry must differ from the others
    // or deduplication would shorten the list.
    EXPECT_EQ(r.missing_information.size(), r.failed_criteria.size());
    EXPECT_EQ(r.gold_example, gold_example(c.type));
    EXPECT_TRUE(r.judge_result.is_null());
}

const auto kNone = [](QualityBenchmarkInput&) {};
// These texts must match the benchmark's wording to the letter. They are also what summary()
// prints and what ends up in the stored JSON.
const std::string kEmpty = "artifact is empty";
const std::string kPlaceholder = "artifact contains placeholder or fill-in language";
// Costs 30 points, which takes a complete note to 70 and out of Ready. Plans are not held to it,
// as the plan case without evidence shows.
const std::string kNoEvidence = "artifact lacks usable evidence references";
const std::string kNoCriteria = "artifact lacks acceptance criteria";
const std::string kNoWhy = "artifact does not state why it matters";
// Covers a missing value as well as one out of range: 1.0 passes, while 1.01, -0.1 and no value
// each cost 8 points. The resulting 92 is still Ready.
const std::string kNoConfidence = "artifact lacks bounded confidence";
// Applies to tasks and actions and costs 12 points. An owner_confidence of 0.6 satisfies it; a
// blank owner, a null assignee or metadata that is not an object does not.
const std::string kNoOwner = "task/action lacks ownership or explicit review state";

// Scores start at 100 and each failed check subtracts its penalty: 80 for empty, 22 for too thin,
// 30 for placeholder text. A score of 86 can still be Ready with a failed criterion, while 78 is
// not. The case with Unicode spaces has 20 words only if both spaces split; otherwise the first
// three words would merge, giving 18 and a thin note.
INSTANTIATE_TEST_SUITE_P(
    Grounding, DeterministicBenchmark,
    ::testing::Values(
        BenchCase{"empty_is_blocked", ArtifactType::Note, " \n ", kNone, 20, QualityStatus::Blocked, {kEmpty}},
        BenchCase{"empty_and_bare_clamps_to_zero", ArtifactType::Note, "",
                  [](QualityBenchmarkInput& in) {
                      in = QualityBenchmarkInput(ArtifactType::Note, "");
                      // A fresh input still carries criteria and confidence, so both are removed
                      // to make every listed check fail. The penalties 80 + 30 + 12 + 10 + 8 add
                      // up to 140, which would give -40, so the score stops at 0.
                      in.acceptance_criteria.clear();
                      in.confidence.reset();
                  },
                  0, QualityStatus::Blocked, {kEmpty, kNoEvidence, kNoCriteria, kNoWhy, kNoConfidence}},
        BenchCase{"note_19_words_is_thin", ArtifactType::Note, words(19), kNone, 78, QualityStatus::NeedsMoreWork,
                  {"artifact is too thin for note output"}},
        BenchCase{"note_20_words_is_ready", ArtifactType::Note, words(20), kNone, 100, QualityStatus::Ready, {}},
        BenchCase{"unicode_spaces_separate_words", ArtifactType::Note,
                  "word\u00a0word\u3000" + words(18), kNone, 100, QualityStatus::Ready, {}},
        BenchCase{"brief_with_upper_case_tbd", ArtifactType::Brief, words(39, " TBD"), kNone, 70,
                  QualityStatus::NeedsMoreWork, {kPlaceholder}},
        BenchCase{"plan_without_criteria_or_why", ArtifactType::Plan, words(30),
                  [](QualityBenchmarkInput& in) {
                      // Empty criteria fail two checks for a plan, the general one (12) and the
                      // one asking for enough criteria (14). With 10 for the missing reason that
                      // makes 36, hence 64.
                      in.acceptance_criteria.clear();
                      in.why_it_matters.reset();
                      // Evidence goes as well, yet neither the score nor the failed list changes,
                      // which pins that a plan needs none.
                      in.evidence_refs.clear();
                  },
                  64, QualityStatus::NeedsMoreWork,
                  {kNoCriteria, kNoWhy, "plan lacks enough acceptance criteria to verify execution"}},
        BenchCase{"plan_with_one_criterion", ArtifactType::Plan, words(30),
                  [](QualityBenchmarkInput& in) { in.acceptance_criteria = {"one"}; }, 86, QualityStatus::Ready,
                  {"plan lacks enough acceptance criteria to verify execution"}},
        BenchCase{"task_owner_confidence_settles", ArtifactType::Task, words(14),
                  [](QualityBenchmarkInput& in) { in.metadata = {{"owner_confidence", 0.6}}; }, 100,
                  QualityStatus::Ready, {}},
        BenchCase{"task_blank_owner_fails", ArtifactType::Task, words(14),
                  [](QualityBenchmarkInput& in) { in.metadata = {{"owner", "   "}, {"assignee", nullptr}}; }, 88,
                  QualityStatus::Ready, {kNoOwner}},
        BenchCase{"action_metadata_not_an_object", ArtifactType::Action, words(14),
                  [](QualityBenchmarkInput& in) { in.metadata = json::array({"owner"}); }, 88, QualityStatus::Ready,
                  {kNoOwner}},
        BenchCase{"confidence_one_passes", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) { in.confidence = 1.0; }, 100, QualityStatus::Ready, {}},
        BenchCase{"confidence_above_one", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) { in.confidence = 1.01; }, 92, QualityStatus::Ready, {kNoConfidence}},
        BenchCase{"confidence_negative", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) { in.confidence = -0.1; }, 92, QualityStatus::Ready, {kNoConfidence}},
        BenchCase{"confidence_absent", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) { in.confidence.reset(); }, 92, QualityStatus::Ready, {kNoConfidence}},
        BenchCase{"source_context_of_80_bytes_is_no_evidence", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) {
                      in.evidence_refs.clear();
                      // The raw text is 83 bytes long but 80 once trimmed, so this fails only if
                      // the length is taken after trimming and must be greater than 80.
                      in.source_context = "  " + std::string(80, 's') + "\n";
                  },
                  70, QualityStatus::NeedsMoreWork, {kNoEvidence}},
        BenchCase{"source_context_of_81_bytes_is_evidence", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) {
                      in.evidence_refs.clear();
                      in.source_context = std::string(81, 's');
                  },
                  100, QualityStatus::Ready, {}},
        BenchCase{"evidence_object_with_only_a_url", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) { in.evidence_refs = {json{{"url", "https://example.org/a"}}}; }, 100,
                  QualityStatus::Ready, {}},
        BenchCase{"evidence_objects_without_the_keys", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) {
                      // Three unusable forms at once: an object whose quote is blank and whose
                      // source_type does not count as a reference, a bare number, and a blank
                      // string.
                      in.evidence_refs = {json{{"source_type", "meeting"}, {"quote", " "}}, json(42), json(" ")};
                  },
                  70, QualityStatus::NeedsMoreWork, {kNoEvidence}},
        BenchCase{"evidence_array_with_one_good_member", ArtifactType::Note, words(20),
                  [](QualityBenchmarkInput& in) {
                      // The references sit one level deeper, inside a nested array. One usable
                      // member is enough, so the blank id does no harm next to the citation.
                      in.evidence_refs = {json::array({json{{"id", ""}}, json{{"citation", "minutes p.2"}}})};
                  },
                  100, QualityStatus::Ready, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the helpers that clean the string lists, then shows their effect on a benchmark with
// seeded entries.
TEST(QualityBenchmark, ListsAreTrimmedDedupedAndSeeded) {
    // Entries are compared trimmed and without regard to case, blanks are dropped, and the first
    // spelling wins in its original place.
    EXPECT_EQ(dedupe_strings({"Owner unknown", " owner UNKNOWN ", "", "  ", "date", "Date "}),
              (std::vector<std::string>{"Owner unknown", "date"}));
    std::vector<std::string> list{"a"};
    // Non-strings and blanks inside the array are skipped and the rest is trimmed before being
    // appended. A value that is not an array adds nothing and is no error.
    append_json_strings(list, json::parse(R"([" b ", 3, "", null, "c"])"));
    append_json_strings(list, json("not an array"));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));

    QualityBenchmarkInput in(ArtifactType::Note, "");
    // The two seeds differ only in case and collapse into one. Seeds go ahead of what the checks
    // find, so index 1 already holds the entry for the empty content.
    in.seed_missing_information = {"the launch date", "The launch date"};
    auto r = benchmark_artifact(in);
    ASSERT_FALSE(r.missing_information.empty());
    EXPECT_EQ(r.missing_information[0], "the launch date");
    EXPECT_EQ(r.missing_information[1], "actual artifact content");
}

TEST(QualityBenchmark, SummaryAndJsonForm) {
    // With 19 words one check fails, so the summary carries a colon and the failed criterion. The
    // 20-word note below has none, and its summary ends after the score.
    auto thin = benchmark_artifact(complete_input(ArtifactType::Note, words(19)));
    EXPECT_EQ(thin.summary(), "needs_more_work quality score 78/100: artifact is too thin for note output");
    auto ready = benchmark_artifact(complete_input(ArtifactType::Note, words(20)));
    EXPECT_EQ(ready.summary(), "ready quality score 100/100");
    auto j = ready.to_json();
    // Keys are collected in iteration order, and the expected order is not alphabetical. A plain
    // nlohmann::json object sorts its keys, so to_json() must keep returning a type that preserves
    // insertion order.
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "artifact_type", "score", "failed_criteria", "passed_criteria",
                                              "missing_information", "required_next_work", "gold_example",
                                              "judge_result"}));
    EXPECT_EQ(j["artifact_type"], "note");
    EXPECT_EQ(j["gold_example"]["weak_output"], "Discussed launch.");
    EXPECT_TRUE(j["judge_result"].is_null());
    EXPECT_EQ(j["passed_criteria"].size(), 6u);
}

// Kinds are matched after trimming and without regard to case. Several kinds may share one type,
// and an empty kind gives Note instead of failing.
TEST(QualityBenchmark, KindsMapToTypes) {
    const std::pair<const char*, ArtifactType> kinds[] = {
        {" Action_Item ", ArtifactType::Action}, {"meeting_summary", ArtifactType::Brief},
        {"ANALYSIS", ArtifactType::Research},    {"", ArtifactType::Note},
        {"decision", ArtifactType::Decision},    {"key-point", ArtifactType::Note}};
    for (const auto& [kind, type] : kinds) EXPECT_EQ(artifact_type_from_kind(kind), type) << kind;
}

// ---- model-assisted ----

struct LlmBenchmarkTest : test::FakeEngineTest {
    // The first readiness check of the handle reads /props; then the judgement.
    QualityBenchmarkResult judged(const QualityBenchmarkInput& in, std::string reply) {
        // Replies are queued, so the /props reply may be pushed only while the engine does not yet
        // know its context window. Pushed again later, it would be served to the chat request in
        // place of the judgement.
        if (!engine.context_window()) srv.push(test::props_reply(8192));
        srv.push({.body = test::chat_reply(reply)});
        return benchmark_artifact_with_llm(in, &engine);
    }
};

// The expected scores fit a blend of 65% deterministic and 35% model score, rounded: 0.65 * 90 +
// 0.35 * 10 = 62. A full 100 from the model therefore lifts a 60 no further than 39 + 35 = 74.
TEST_F(LlmBenchmarkTest, BlendsTheModelScoreAndCapsWhatItCanRaise) {
    struct Case {
        const char* name;
        std::function<void(QualityBenchmarkInput&)> tweak;
        // The score before the model is asked. It is checked first, because the blended score
        // means nothing if its starting point has moved.
        int deterministic;
        std::string reply;
        int score;
        QualityStatus status;
    };
    // The status needs both sides: 87 is Ready only when the model says so, and a reply without a
    // status counts as not ready. A "blocked" word wins even at 100, and a failed criterion that
    // begins like the one for an empty artifact holds back Ready. A score sent as a string is
    // ignored; blending in 95 would have given 98.
    const Case cases[] = {
        {"lowered_freely", [](QualityBenchmarkInput& in) { in.why_it_matters.reset(); }, 90,
         R"({"score":10,"status":"ready"})", 62, QualityStatus::NeedsMoreWork},
        {"raised_only_to_74",
         [](QualityBenchmarkInput& in) {
             // Losing the reason (10) and the evidence (30) leaves 60. The reply wraps its object
             // in prose, so the JSON has to be cut out of the surrounding text.
             in.why_it_matters.reset();
             in.evidence_refs.clear();
         },
         60, R"(Here: {"score":100,"status":"ready"} done)", 74, QualityStatus::NeedsMoreWork},
        {"ready_needs_the_word", [](QualityBenchmarkInput& in) { in.acceptance_criteria.clear(); }, 88,
         R"({"score":85,"status":"ready"})", 87, QualityStatus::Ready},
        {"needs_more_work_word", [](QualityBenchmarkInput& in) { in.acceptance_criteria.clear(); }, 88,
         R"({"score":85,"status":"needs_more_work"})", 87, QualityStatus::NeedsMoreWork},
        {"no_status_is_never_ready", [](QualityBenchmarkInput& in) { in.acceptance_criteria.clear(); }, 88,
         R"({"score":85})", 87, QualityStatus::NeedsMoreWork},
        {"blocked_word_blocks", nullptr, 100, R"({"score":99.6,"status":"blocked"})", 100, QualityStatus::Blocked},
        {"blocking_model_entry", nullptr, 100,
         R"({"score":100,"status":"ready","failed_criteria":["artifact is empty of numbers"]})", 100,
         QualityStatus::NeedsMoreWork},
        {"score_not_a_number_keeps_the_score", nullptr, 100, R"({"score":"95","status":"ready"})", 100,
         QualityStatus::Ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = complete_input(ArtifactType::Note, words(20));
        // Rows with nullptr hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (c.tweak) c.tweak(in);
        ASSERT_EQ(benchmark_artifact(in).score, c.deterministic);
        auto r = judged(in, c.reply);
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(quality_status_name(r.status), quality_status_name(c.status));
        // An object here, where the deterministic benchmark leaves null, tells a judged result
        // from one the model had no part in.
        EXPECT_TRUE(r.judge_result.is_object());
    }
}

TEST_F(LlmBenchmarkTest, SendsOneStrictJudgementAndMergesItsLists) {
    auto in = complete_input(ArtifactType::Decision, words(18));
    in.title = "Beta first";
    // The model's lists go through the same cleaning as the others: the repeated criterion differs
    // only in case and spaces, the 5 is skipped, and a string in place of a list is ignored.
    auto r = judged(in, R"({"score":90,"status":"ready","failed_criteria":["Lacks rationale"," lacks RATIONALE "],
                           "missing_information":["rejected alternatives", 5],"required_next_work":"not a list"})");
    EXPECT_EQ(r.failed_criteria, std::vector<std::string>{"Lacks rationale"});
    EXPECT_EQ(r.missing_information, std::vector<std::string>{"rejected alternatives"});
    EXPECT_TRUE(r.required_next_work.empty());
    // A failed criterion named by the model does not by itself prevent Ready; this one has no
    // gating text.
    EXPECT_EQ(quality_status_name(r.status), "ready");

    auto body = last_chat();
    EXPECT_EQ(body["max_tokens"], 900);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["messages"][0]["content"],
              "You are a strict primitive quality benchmark. Judge the output, not the intention. Return JSON only.");
    auto user = body["messages"][1]["content"].get<std::string>();
    // The test sets no criteria, so the three lines are those the constructor gives a decision. In
    // the evidence, quote comes before source_id because nlohmann::json sorts keys, and an empty
    // source context still keeps its heading.
    EXPECT_TRUE(user.starts_with("Artifact type: decision\nTitle: Beta first\nWhy it matters: Legal approval decides "
                                 "the launch date.\nAcceptance criteria:\nstates the decision\ncaptures rationale or "
                                 "alternatives when known\nincludes audit evidence and confidence\nEvidence refs:\n"
                                 R"([{"quote":"legal needs one more pass","source_id":"segment-42"}])"
                                 "\nSource context:\n\n\nWeak example:\nThey chose option A.\n\nGood example:\n"))
        << user;
    EXPECT_NE(user.find("\n\nActual artifact:\n" + words(18) + "\n\nBenchmark the actual artifact"), std::string::npos);
    EXPECT_TRUE(user.ends_with(R"("required_next_work":["..."],"reason":"..."}.)"));
}

TEST_F(LlmBenchmarkTest, UnreadableRepliesAndNoModelGiveTheDeterministicResult) {
    auto in = complete_input(ArtifactType::Note, words(20));
    // Makes the plain score 90 rather than 100, so that a reply wrongly taken into account would
    // change the result; a model score of 10 would give 62.
    in.why_it_matters.reset();
    const auto plain = benchmark_artifact(in).to_json();
    // The braces come in the wrong order, are absent, or enclose a trailing comma that JSON
    // forbids. Each must leave the result exactly as it was without a model, including the null
    // judge_result.
    for (std::string reply : {"} no object {", "no braces at all", "{\"score\": 10,}"}) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(judged(in, reply).to_json(), plain);
    }
    srv.push({.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"});
    EXPECT_EQ(benchmark_artifact_with_llm(in, &engine).to_json(), plain);

    // Neither a null engine nor one without a loaded model may send anything, which the unchanged
    // request count proves below.
    const auto requests = srv.request_count();
    EXPECT_EQ(benchmark_artifact_with_llm(in, nullptr).to_json(), plain);
    llm::SharedLlmEngine unloaded;
    EXPECT_EQ(benchmark_artifact_with_llm(in, &unloaded).to_json(), plain);
    EXPECT_EQ(srv.request_count(), requests);
}

}  // namespace
}  // namespace qv::meeting::grounding
