// The judge's records: strict reading (object and array forms, duplicate keys, kinds, null only
// where a field is optional) and their written form.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "meeting/grounding/judge_records.h"

namespace qv::meeting::grounding {
namespace {

// Gives the message of a failed read, or "(read)" for a successful one, so a test that expects a
// failure but gets a value shows a plain text mismatch instead of asking a successful result for
// its error.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("(read)") : r.error().message();
}

TEST(JudgeRecords, SmallRecordsReadBothForms) {
    // An empty object is a valid record: an absent key takes its field's default, while a null
    // fails unless the field is optional.
    EXPECT_EQ(CriterionFit::read("{}").value(), CriterionFit{});
    // The keys are out of field order here, and the unknown key is skipped together with its
    // nested value.
    EXPECT_EQ(CriterionFit::read(R"({"evidence":"q","extra":{"deep":[1]},"criterion":"c","pass":true})").value(),
              (CriterionFit{"c", true, "q"}));
    // The array form is positional and may stop early: the missing third element leaves evidence
    // empty.
    EXPECT_EQ(CriterionFit::read(R"(["c", true])").value(), (CriterionFit{"c", true, ""}));
    EXPECT_EQ(DimensionFinding::read(R"(["grounded","f3 unused"])").value(), (DimensionFinding{"grounded", "f3 unused"}));
    EXPECT_EQ(StepCheck::read(R"({"step_id":"s1","comment":null})").value(), (StepCheck{"s1", false, {}, std::nullopt}));
    EXPECT_EQ(StepCheck::read(R"(["s1",true,["f1"],"ok"])").value(), (StepCheck{"s1", true, {"f1"}, "ok"}));
}

TEST(JudgeRecords, SmallRecordsFailWhole) {
    // A repeated key fails the read instead of letting the last value win, even with another key
    // between the two.
    EXPECT_EQ(error_of(DimensionFinding::read(R"({"dimension":"a","why":"w","dimension":"b"})")),
              "duplicate field `dimension`");
    EXPECT_EQ(error_of(CriterionFit::read(R"({"criterion":null})")), "invalid type: null, expected a string");
    EXPECT_EQ(error_of(CriterionFit::read(R"({"pass":"true"})")), "invalid type: string, expected a boolean");
    EXPECT_EQ(error_of(CriterionFit::read(R"("text")")), "invalid type: string, expected struct CriterionFit");
    // Too few elements are accepted above, too many are not: a fourth element for three fields
    // fails rather than being dropped.
    EXPECT_EQ(error_of(CriterionFit::read(R"(["c",true,"e","x"])")),
              "invalid length 4, expected struct CriterionFit with 3 elements");
    // One wrong element inside a list fails the whole record; the good "f1" before it is not kept.
    EXPECT_EQ(error_of(StepCheck::read(R"({"used_facts":["f1",2]})")), "invalid type: integer, expected a string");
}

TEST(JudgeRecords, WrittenFormsKeepEveryKeyInOrder) {
    // Defaults and the absent comment are written out, the latter as null. step_id before
    // completed is not alphabetical, so the JSON type behind to_json must keep insertion order; a
    // plain nlohmann::json sorts its keys.
    EXPECT_EQ(StepCheck{"s1"}.to_json().dump(), R"({"step_id":"s1","completed":false,"used_facts":[],"comment":null})");
    EXPECT_EQ((CriterionFit{"c", true, "e"}).to_json().dump(), R"({"criterion":"c","pass":true,"evidence":"e"})");
    EXPECT_EQ((DimensionFinding{"no_meta", "says 'controller'"}).to_json().dump(),
              R"({"dimension":"no_meta","why":"says 'controller'"})");
    StepCheck s{"s2", true, {"f1", "f2"}, "used both"};
    EXPECT_EQ(StepCheck::read(s.to_json().dump()).value(), s);
}

// One reply and its expected outcome. want edits a default MeasureRaw, so a case spells out just
// the fields that differ from the defaults; error decides which of the three checks in the test
// body runs.
struct RawCase {
    const char* name;
    std::string reply;
    std::string error;   // empty: reads; "*": any error
    std::function<void(MeasureRaw&)> want;
};

class JudgeReply : public ::testing::TestWithParam<RawCase> {};

TEST_P(JudgeReply, ReadsStrictly) {
    const auto& c = GetParam();
    auto r = MeasureRaw::read(c.reply);
    // Here the failure itself is pinned, not its wording.
    if (c.error == "*") {
        EXPECT_FALSE(r);
        return;
    }
    if (!c.error.empty()) {
        EXPECT_EQ(error_of(r), c.error);
        return;
    }
    // Ends the test on a failed read, since *r below needs a value.
    ASSERT_TRUE(r) << r.error().message();
    MeasureRaw want;
    // Calling an empty std::function throws, so a case with nullptr skips the edit and compares
    // against the plain defaults.
    if (c.want) c.want(want);
    EXPECT_EQ(*r, want);
}

INSTANTIATE_TEST_SUITE_P(
    Grounding, JudgeReply,
    ::testing::Values(
        RawCase{"only_pass", R"({"pass":true})", "", [](MeasureRaw& m) { m.pass = true; }},
        RawCase{"only_verdict", R"({"verdict":"ready"})", "", [](MeasureRaw& m) { m.verdict = "ready"; }},
        RawCase{"null_optionals_are_absent",
                R"({"score":null,"requested_count":null,"actual_count":null,"entity_type":null,"contract_drift":null})",
                "", nullptr},
        RawCase{"everything",
                R"({"pass":false,"summary":"s","verdict":"needs_work","score":49.5,
                    "failures":[{"dimension":"completeness","why":"3 of 5"}],
                    "criteria":[{"criterion":"c0","criterion_index":0,"pass":true,"evidence":"q"},
                                {"criterion":"x","criterion_index":null,"pass":false}],
                    "missed_anchors":["Acme"],"per_step":[{"step_id":"1","completed":true,"used_facts":["f1"]}],
                    "missing_facts":["f2"],"concerns":["k"],"requested_count":5,"actual_count":4294967295,
                    "entity_type":"vendors","contract_drift":"moved on","unknown":{"a":[1,2]}})",
                "",
                [](MeasureRaw& m) {
                    // pass is not set here although the reply carries it: its false equals the
                    // default.
                    m.summary = "s";
                    m.verdict = "needs_work";
                    m.score = 49.5;
                    m.failures = {{"completeness", "3 of 5"}};
                    // Index 0 must stay distinct from no index, and the second entry's missing
                    // evidence reads as empty.
                    m.criteria = {{"c0", 0, true, "q"}, {"x", std::nullopt, false, ""}};
                    m.missed_anchors = {"Acme"};
                    m.per_step = {{"1", true, {"f1"}, std::nullopt}};
                    m.missing_facts = {"f2"};
                    m.concerns = {"k"};
                    m.requested_count = 5;
                    // The largest unsigned 32-bit value still reads; one more, 4294967296, is an
                    // error in the case count_past_32_bits.
                    m.actual_count = 4294967295u;
                    m.entity_type = "vendors";
                    m.contract_drift = "moved on";
                }},
        RawCase{"null_summary", R"({"pass":true,"summary":null})", "invalid type: null, expected a string", nullptr},
        RawCase{"negative_count", R"({"actual_count":-1})", "invalid value: integer `-1`, expected u32", nullptr},
        RawCase{"count_past_32_bits", R"({"requested_count":4294967296})",
                "invalid value: integer `4294967296`, expected u32", nullptr},
        RawCase{"fractional_index", R"({"criteria":[{"criterion_index":1.5}]})",
                "invalid type: floating point, expected usize", nullptr},
        RawCase{"pass_as_text", R"({"pass":"true"})", "invalid type: string, expected a boolean", nullptr},
        RawCase{"duplicate_in_a_failure", R"({"failures":[{"dimension":"a","why":"","dimension":"b"}]})",
                "duplicate field `dimension`", nullptr},
        RawCase{"duplicate_top_key", R"({"pass":true,"verdict":"ready","pass":false})", "duplicate field `pass`",
                nullptr},
        RawCase{"not_json", R"({"pass":tru)", "*", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::meeting::grounding
