/*
 * Pins down the JSON readers and writers, the stored scratchpad row and the text of the
 * per-iteration prompt. Records go out through to_json and come back through the matching reader,
 * while malformed text must come back as an error result with an exact message. The ScratchpadRow
 * tests take the same records through the database, and the prompt tests fill a Scratchpad in
 * memory and search what controller_user_prompt returns. Expected strings are compared literally,
 * so a change to wording, spacing or member order in the code under test needs the same change
 * here.
 */
#include "notes/qel_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "notes/qel_work.h"
#include "notes_fixture.h"
#include "support/log_capture.h"

namespace qv::notes::qel_controller {
namespace {

using OJson = nlohmann::ordered_json;
using meeting::grounding::DimensionFinding;

// Folds a result into one string, so a table row can expect success or a given message through a
// single EXPECT_EQ. A row whose error is nullptr is compared with the marker "(read)".
std::string err(const auto& r) { return r ? std::string("(read)") : r.error().message(); }

// A decision is read leniently where a member is absent and strictly where it is present: absent
// members take their defaults, but a present one of the wrong shape fails the whole read.
TEST(ControllerDecision, ReadsWithDefaultsAndFailsOnWrongShapes) {
    auto empty = read_decision("{}");
    ASSERT_TRUE(empty) << err(empty);
    // An empty object equals a default-constructed decision, so an answer that names no action
    // counts as gather_page_index and not as an error.
    EXPECT_EQ(*empty, ControllerDecision{});
    EXPECT_EQ(empty->action, ControllerAction::GatherPageIndex);

    struct Case {
        const char* name;
        const char* json;
        const char* error;   // nullptr: reads
    };
    // The rows mark where strictness ends. Null is accepted for an optional member but not for a
    // list, unknown keys are ignored, and variant names are case-sensitive. A repeated key fails
    // at the top level and inside a plan step, yet inside `op` the last value wins.
    const Case cases[] = {
        {"action case differs", R"({"action":"Think"})",
         "unknown variant `Think`, expected one of `gather_page_index`, `gather_block`, `gather_web`, `gather_note`, "
         "`gather_entity`, `rerank_facts`, `drop_fact`, `merge_facts`, `commit_plan`, `update_plan`, `execute_step`, "
         "`verify`, `done`, `think`, `ask_user_clarification`"},
        {"null list", R"({"plan_steps":null})", "invalid type: null, expected a sequence"},
        {"null optional", R"({"gather_anchor":null,"op":null,"target":null})", nullptr},
        {"unknown key", R"({"action":"think","confidence":0.9})", nullptr},
        {"top-level duplicate", R"({"action":"think","action":"done"})", "duplicate field `action`"},
        {"duplicate in a plan step", R"({"plan_steps":[{"anchor":"a","anchor":"b"}]})", "duplicate field `anchor`"},
        {"duplicate inside op: last counts", R"({"op":{"kind":"remove","anchor":"a","anchor":"b"}})", nullptr},
        {"not an object", R"("think")", "invalid type: string, expected struct ControllerDecision"},
        {"reasoning wrong type", R"({"reasoning":3})", "invalid type: integer, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = read_decision(c.json);
        EXPECT_EQ(err(r), c.error ? c.error : "(read)") << c.name;
    }

    // Elements inside lists have defaults too: the step omits its fact list and gets an empty one,
    // and the relevance omits its number and gets 0.0. The target stays JSON text and isn't
    // checked here, so {"intent":"x"} passes although the schema also requires success_criteria.
    auto full = read_decision(R"({"action":"execute_step","plan_steps":[{"description":"d","anchor":"a"}],)"
                              R"("fact_relevances":[{"fact_id":"f2"}],"target":{"intent":"x"},)"
                              R"("op":{"kind":"remove","anchor":"a","anchor":"b"}})");
    ASSERT_TRUE(full) << err(full);
    EXPECT_EQ(full->action, ControllerAction::ExecuteStep);
    EXPECT_EQ(full->plan_steps, (std::vector<NewPlanStep>{{"d", "a", {}}}));
    EXPECT_EQ(full->fact_relevances, (std::vector<FactRelevance>{{"f2", 0.0}}));
    EXPECT_EQ(full->target, R"({"intent":"x"})");
    // The op held anchor "a" and then "b"; the second one is what remains.
    EXPECT_EQ(full->op, BlockOp(RemoveOp{"b"}));
}

// Stored columns are read more strictly than decisions: a missing member is an error, not a
// default. One bad element also fails the whole list, so the plan with a complete s1 and an s2
// without status gives an error and no partial plan.
TEST(ControllerRecords, StoredColumnsReadWholeOrFail) {
    struct Case {
        const char* name;
        const char* json;
        const char* error;
    };
    const Case plans[] = {
        {"complete", R"([{"id":"s1","description":"d","anchor":"a","relies_on_facts":["f1"],"status":"done"}])", nullptr},
        {"one step without status",
         R"([{"id":"s1","description":"d","anchor":"a","relies_on_facts":[],"status":"done"},)"
         R"({"id":"s2","description":"d","anchor":"a","relies_on_facts":[]}])",
         "missing field `status`"},
        {"unknown status", R"([{"id":"s1","description":"d","anchor":"a","relies_on_facts":[],"status":"in_progress"}])",
         "unknown variant `in_progress`, expected one of `pending`, `active`, `done`, `blocked`"},
    };
    for (const auto& c : plans) EXPECT_EQ(err(read_plan(c.json)), c.error ? c.error : "(read)") << c.name;

    EXPECT_EQ(err(read_facts(R"([{"id":"f1","source":"user_prompt","text":"t","relevance":1}])")), "missing field `why`");
    EXPECT_EQ(err(read_notes(R"([{"ts":"x","kind":"k"}])")), "missing field `text`");

    // There are two layers here. The outer result says whether the text could be read, and the
    // inner optional says whether a verify state exists. The text "null" reads successfully and
    // holds nothing.
    auto none = read_verify("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(err(read_verify(R"({"pass":true,"summary":"s","per_step":[],"missing_facts":[],"concerns":[]})")),
              "missing field `last_attempt_iter`");

    // The smallest verify record that still reads. Members left out take defaults, so
    // verification_status becomes "verified" even though pass is false; the two are independent.
    auto minimal = read_verify(R"({"pass":false,"summary":"s","per_step":[],"missing_facts":[],"concerns":[],)"
                               R"("last_attempt_iter":4})");
    ASSERT_TRUE(minimal) << err(minimal);
    ASSERT_TRUE(*minimal);
    EXPECT_EQ((*minimal)->verification_status, "verified");
    EXPECT_TRUE((*minimal)->failures.empty());
    EXPECT_FALSE((*minimal)->requested_count);
}

// Writes each record, checks the exact text and reads it back. The text check catches renamed or
// reordered members, which a round trip alone would miss if writer and reader changed together.
TEST(ControllerRecords, WrittenRecordsReadBackEqual) {
    VerifyState v;
    v.summary = "short";
    v.per_step = {{"s1", false, {"f1"}, std::nullopt}};
    v.failures = {{"completeness", "two of five"}};
    v.criteria_fit = {{"lists five", false, "only two"}};
    v.last_attempt_iter = 7;
    v.actual_count = 2;
    v.verification_status = "unverified";
    const auto text = to_json(v).dump();
    // Unset optionals are written as null and not left out, so requested_count and entity_type
    // appear here although only actual_count was set.
    EXPECT_NE(text.find(R"("last_attempt_iter":7,"requested_count":null,"actual_count":2,"entity_type":null,)"),
              std::string::npos)
        << text;
    // With a start position of 0, rfind can match only at index 0, which makes this a "starts
    // with" check.
    EXPECT_EQ(text.rfind(R"({"pass":false,"summary":"short","per_step":[)", 0), 0u) << text;
    auto back = read_verify(text);
    ASSERT_TRUE(back) << err(back);
    // The first dereference opens the result, the second the optional inside it.
    EXPECT_EQ(**back, v);

    PlanStep s{"s1", "d", "a", {"f1", "f2"}, PlanStepStatus::Blocked};
    EXPECT_EQ(to_json(s).dump(), R"({"id":"s1","description":"d","anchor":"a","relies_on_facts":["f1","f2"],"status":"blocked"})");
    // The reader takes a whole column, which is an array, so the single record is wrapped in
    // brackets.
    auto plan = read_plan("[" + to_json(s).dump() + "]");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->front(), s);

    Fact f{"f1", "block:b1", "text", 0.5, "why"};
    EXPECT_EQ(to_json(f).dump(), R"({"id":"f1","source":"block:b1","text":"text","relevance":0.5,"why":"why"})");
    auto facts = read_facts("[" + to_json(f).dump() + "]");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->front(), f);
}

// Strips trailing newlines because dump() ends without one, while a text file often has one. If
// the file can't be opened the result is an empty string, so the comparison fails instead of the
// helper.
std::string golden_schema() {
    std::ifstream in(QV_NOTES_TEST_DATA "/controller_decision_schema.json");
    std::stringstream s;
    s << in.rdbuf();
    auto text = s.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(ControllerSchema, MatchesGoldenTextSortedAndStable) {
    const auto schema = controller_decision_schema();
    EXPECT_EQ(schema.dump(2), golden_schema());
    // A second call must give an equal schema, so building it may not depend on state left by the
    // first call.
    EXPECT_EQ(schema, controller_decision_schema());
    EXPECT_EQ(schema["properties"]["target"]["description"],
              "For commit_plan (author it WITH your first plan) / update_plan (only when the target itself changed): the "
              "TARGET this page edit must hit. The verify pass judges the draft against it, criterion by criterion, "
              "with quoted evidence.");
    EXPECT_EQ(schema["properties"]["target"]["required"], nlohmann::json::parse(R"(["intent","success_criteria"])"));
}

// An op can be read in two ways. A string `kind` selects the variant, and that variant's fields
// are then checked strictly. If `kind` is absent or not a string, the set of fields decides, and a
// set that matches no variant is an error listing the fields found.
TEST(BlockOps, ReadTaggedAndByShape) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<BlockOp> op;   // none: fails with `error`
        const char* error = "";
    };
    // Shared start of the shape errors. Rows for such errors give only the field list, which the
    // loop below appends to this text. The list is sorted by name, so {"find":..,"anchor":..}
    // reports ["anchor", "find"].
    const char* kNoShape = "BlockOp: missing `kind` and field shape did not match any variant; got fields ";
    // Order matters among the shapes. Anchor with markdown is a replace even when after_anchor is
    // present, and at_phrase wins over level. Remove needs the anchor with no other op field
    // beside it, as the rows with an extra find, level or anchors show. A level must be an integer
    // that fits 8 bits: cut down to a byte, 300 would turn into 44, so it is refused, while 0 is
    // accepted because reading checks the width and not whether such a heading exists.
    const Case cases[] = {
        {"tagged remove ignores markdown", R"({"kind":"remove","anchor":"a","markdown":"m"})", RemoveOp{"a"}},
        {"tagged insert without after", R"({"kind":"insert","markdown":"m"})", InsertOp{std::nullopt, "m"}},
        {"tagged insert with null after", R"({"kind":"insert","after_anchor":null,"markdown":"m"})",
         InsertOp{std::nullopt, "m"}},
        {"kind case differs", R"({"kind":"Replace","anchor":"a","markdown":"m"})", std::nullopt,
         "unknown variant `Replace`, expected one of `replace`, `replace_substring`, `insert`, `remove`, `move`, "
         "`merge`, `split`, `set_heading_level`"},
        {"numeric kind read by shape", R"({"kind":3,"anchor":"a","markdown":"m"})", ReplaceOp{"a", "m"}},
        {"tagged level 300", R"({"kind":"set_heading_level","anchor":"a","level":300})", std::nullopt,
         "invalid value: integer `300`, expected u8"},
        {"tagged level 0", R"({"kind":"set_heading_level","anchor":"a","level":0})", SetHeadingLevelOp{"a", 0}},
        {"tagged missing field", R"({"kind":"move","src_anchor":"a"})", std::nullopt, "missing field `after_anchor`"},
        {"tagged wrong type", R"({"kind":"remove","anchor":5})", std::nullopt, "invalid type: integer, expected a string"},
        {"shape replace_substring", R"({"anchor":"a","find":"x","replace_with":""})", ReplaceSubstringOp{"a", "x", ""}},
        {"shape anchor+markdown+after is replace", R"({"anchor":"a","markdown":"m","after_anchor":"b"})",
         ReplaceOp{"a", "m"}},
        {"shape insert after", R"({"after_anchor":"b","markdown":"m"})", InsertOp{"b", "m"}},
        {"shape insert at end", R"({"markdown":"m"})", InsertOp{std::nullopt, "m"}},
        {"shape split wins over level", R"({"anchor":"a","level":2,"at_phrase":"p"})", SplitOp{"a", "p"}},
        {"shape level", R"({"anchor":"a","level":2})", SetHeadingLevelOp{"a", 2}},
        {"shape merge skips non-strings", R"({"anchors":["a","b",3]})", MergeOp{{"a", "b"}}},
        {"shape anchor alone is remove", R"({"anchor":"a"})", RemoveOp{"a"}},
        // A half-formed edit must not become a delete.
        {"shape anchor+find without replace_with", R"({"find":"x","anchor":"a"})", std::nullopt,
         R"(["anchor", "find"])"},
        {"shape level 2.0", R"({"anchor":"a","level":2.0})", std::nullopt, R"(["anchor", "level"])"},
        {"shape level -1", R"({"anchor":"a","level":-1})", std::nullopt, R"(["anchor", "level"])"},
        {"shape level 300 does not wrap", R"({"anchor":"a","level":300})", std::nullopt, R"(["anchor", "level"])"},
        {"shape one-string anchors", R"({"anchors":["a",3]})", std::nullopt, R"(["anchors"])"},
        {"shape anchor with one-string anchors", R"({"anchors":["a"],"anchor":"b"})", std::nullopt,
         R"(["anchor", "anchors"])"},
        {"shape src_anchor alone", R"({"src_anchor":"a"})", std::nullopt, R"(["src_anchor"])"},
        {"not an object", R"("remove a")", std::nullopt, "[]"},
    };
    for (const auto& c : cases) {
        auto r = read_block_op(OJson::parse(c.json));
        if (c.op) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.op) << c.name;
            continue;
        }
        // ASSERT leaves the whole test, so rows after the first one with the wrong outcome don't
        // run; a wrong message below only records a failure and the loop goes on.
        ASSERT_FALSE(r) << c.name;
        std::string expected = c.error;
        // A leading "[" marks a row that holds just the field list. Other messages are compared as
        // they stand.
        if (expected.starts_with("[")) expected = kNoShape + expected;
        EXPECT_EQ(r.error().message(), expected) << c.name;
    }
}

// Holds one op for each of the eight kinds that the reader's unknown-variant message names; a new
// kind needs a row here. Each text starts with `kind`, and an insert without an anchor writes
// after_anchor as null.
TEST(BlockOps, WrittenOpsReadBackEqualWithMembersInOrder) {
    const std::vector<std::pair<BlockOp, const char*>> ops = {
        {ReplaceOp{"a", "m"}, R"({"kind":"replace","anchor":"a","markdown":"m"})"},
        {ReplaceSubstringOp{"PAGE", "x", "y"}, R"({"kind":"replace_substring","anchor":"PAGE","find":"x","replace_with":"y"})"},
        {InsertOp{std::nullopt, "m"}, R"({"kind":"insert","after_anchor":null,"markdown":"m"})"},
        {RemoveOp{"a"}, R"({"kind":"remove","anchor":"a"})"},
        {MoveOp{"a", "APPEND"}, R"({"kind":"move","src_anchor":"a","after_anchor":"APPEND"})"},
        {MergeOp{{"a", "b"}}, R"({"kind":"merge","anchors":["a","b"]})"},
        {SplitOp{"a", "p"}, R"({"kind":"split","anchor":"a","at_phrase":"p"})"},
        {SetHeadingLevelOp{"a", 3}, R"({"kind":"set_heading_level","anchor":"a","level":3})"},
    };
    std::vector<BlockOp> all;
    OJson array = OJson::array();
    for (const auto& [op, text] : ops) {
        EXPECT_EQ(to_json(op).dump(), text);
        all.push_back(op);
        array.push_back(to_json(op));
    }
    // Reads all the ops back as one array, so their order is checked as well as their content.
    // Draft ops are an ordered list, and the prompt numbers them by position.
    auto back = read_draft_ops(array.dump());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, all);
}

TEST(BlockOps, SummaryTrimsAndCountsCharacters) {
    // The anchor is 9 + 300 = 309 characters, past the 200 that trim_note keeps, and has a line
    // break. The summary must stay on one line and show the cut with an ellipsis inside the
    // quotes.
    std::string long_anchor = "line one\n" + std::string(300, 'x');
    auto summary = op_summary(RemoveOp{long_anchor});
    EXPECT_EQ(summary, "remove @ '" + trim_note(long_anchor) + "'");
    EXPECT_EQ(summary.find('\n'), std::string::npos);
    EXPECT_TRUE(summary.ends_with("…'"));

    // Sizes count characters, not bytes: the five accented letters take 10 bytes in UTF-8 but are
    // reported as 5 chars. An insert without an anchor is shown as going after 'APPEND'.
    const std::vector<std::pair<BlockOp, std::string>> cases = {
        {ReplaceOp{"a", "éèêëà"}, "replace @ 'a' ← 5 chars"},
        {InsertOp{std::nullopt, "abc"}, "insert after 'APPEND' ← 3 chars"},
        {InsertOp{"h", ""}, "insert after 'h' ← 0 chars"},
        {ReplaceSubstringOp{"a", "x", ""}, "replace_substring @ 'a' find='x' → ''"},
        {MoveOp{"a", "b"}, "move 'a' → after 'b'"},
        {MergeOp{{"a", "b", "c"}}, "merge 3 blocks: a, b, c"},
        {SplitOp{"a", "p"}, "split 'a' at 'p'"},
        {SetHeadingLevelOp{"a", 9}, "set_heading_level h9 @ 'a'"},
    };
    for (const auto& [op, expected] : cases) EXPECT_EQ(op_summary(op), expected);
}

// Random JSON of every shape, fed to every reader: none may throw or crash.
OJson random_json(std::mt19937& rng, int depth) {
    // The keys are mostly real member names, so random objects often get past the first lookup and
    // reach the deeper checks. The index bounds used below, 20 for keys and 8 for strings, are
    // literals and have to follow the length of these tables.
    static const char* keys[] = {"kind", "anchor", "anchors", "level", "markdown", "find", "replace_with", "after_anchor",
                                 "src_anchor", "at_phrase", "action", "op", "plan_steps", "fact_relevances", "target",
                                 "id", "status", "pass", "per_step", "requested_count", "x"};
    static const char* strings[] = {"", "remove", "replace", "insert", "think", "done", "pending", "a", "é\n"};
    // Beyond depth 3 only cases 0 to 5 can be drawn, and those are scalars. This bounds the
    // recursion: containers occur at depths 0 to 3, and depth 4 holds plain values.
    switch (std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng)) {
        case 0: return nullptr;
        case 1: return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        case 2: return std::uniform_int_distribution<std::int64_t>(-300, 300)(rng);
        case 3: return std::uniform_real_distribution<double>(-2, 2)(rng);
        // Covers the full unsigned range, so about half of these values don't fit a signed 64-bit
        // integer.
        case 4: return std::uniform_int_distribution<std::uint64_t>(0, UINT64_MAX)(rng);
        case 5: return strings[std::uniform_int_distribution<int>(0, 8)(rng)];
        case 6: {
            OJson a = OJson::array();
            for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) a.push_back(random_json(rng, depth + 1));
            return a;
        }
        default: {
            OJson o = OJson::object();
            // A key drawn twice overwrites its earlier value, so the object may end up with fewer
            // members than n.
            for (int n = std::uniform_int_distribution<int>(0, 5)(rng); n > 0; --n)
                o[keys[std::uniform_int_distribution<int>(0, 20)(rng)]] = random_json(rng, depth + 1);
            return o;
        }
    }
}

TEST(ControllerRecords, ReadersSurviveRandomJson) {
    // The fixed seed makes a failure repeatable with the same standard library. The engine's
    // sequence is set by the standard, but the distributions may map it differently in another
    // library.
    std::mt19937 rng(20261217);
    for (int i = 0; i < 10000; ++i) {
        const auto v = random_json(rng, 0);
        const auto text = v.dump();
        // The results are dropped on purpose: an error result is a fine answer to random input,
        // and only an exception fails the test. The offending JSON is printed, so it can be turned
        // into a row of its own.
        EXPECT_NO_THROW({
            (void)read_block_op(v);
            (void)read_decision(text);
            (void)read_facts(text);
            (void)read_plan(text);
            (void)read_notes(text);
            (void)read_draft_ops(text);
            (void)read_verify(text);
        }) << text;
    }
}

TEST(ControllerText, FactIdsNotesAndTrim) {
    // The expected values further down ask this clock for the time again after the call under
    // test, which works only while it stands still in between.
    ManualClock clock;
    auto facts = [](std::initializer_list<const char*> ids) {
        std::vector<Fact> out;
        for (auto id : ids) out.push_back({id, "user_prompt", "t", 1.0, ""});
        return out;
    };
    EXPECT_EQ(next_fact_id({}, clock), "f1");
    EXPECT_EQ(next_fact_id(facts({"f1", "f2", "f3"}), clock), "f4");
    // The next id is tried as the count plus one. With f1 and f3 present that gives f3, which is
    // taken, so the clock's milliseconds are appended to keep the id unique. With f1 to f3 the
    // count gives f4, which is free.
    EXPECT_EQ(next_fact_id(facts({"f1", "f3"}), clock), fmt::format("f3-{}", epoch_millis(clock.system_now())));

    auto note = scratch_note("think", "why", clock);
    EXPECT_EQ(note.kind, "think");
    EXPECT_EQ(note.ts, to_rfc3339_utc(clock.system_now()));
    EXPECT_TRUE(note.ts.ends_with("+00:00"));

    // One emoji takes four bytes in UTF-8, so 200 of them are 800 bytes and still pass uncut: the
    // limit of 200 counts characters.
    const std::string emoji = "😀";
    std::string two_hundred_emoji;
    for (int i = 0; i < 200; ++i) two_hundred_emoji += emoji;
    // Whitespace runs, including the no-break space and the em space, shrink to one space before
    // the length is measured. In the last row 199 x's, three spaces and a y become 201 characters;
    // the first 200 are kept, so the single space stays in front of the ellipsis.
    const std::vector<std::pair<std::string, std::string>> trims = {
        {"  a\n\tb  ", "a b"},
        {"", ""},
        {" \n\t ", ""},
        {"a\u00a0\u2003b", "a b"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "…"},
        {two_hundred_emoji, two_hundred_emoji},
        {two_hundred_emoji + emoji, two_hundred_emoji + "…"},
        {std::string(199, 'x') + "   y", std::string(199, 'x') + " …"},
    };
    for (const auto& [in, out] : trims) EXPECT_EQ(trim_note(in), out) << in;
}

TEST(ControllerText, CompletenessEvidenceAndOpenSteps) {
    const std::vector<std::pair<const char*, bool>> dims = {
        {"completeness", true}, {"Completeness", true}, {"COMPLETENESS", true}, {"complete", false},
        {"completeness ", false}};
    // The failing dimension comes second, so the check has to look past the first finding. Case is
    // ignored, but the name must otherwise match whole: a trailing space or a mere prefix doesn't
    // count.
    for (const auto& [d, expected] : dims)
        EXPECT_EQ(completeness_failed({DimensionFinding{"accuracy", ""}, DimensionFinding{d, ""}}), expected) << d;

    const std::vector<Fact> facts = {{"f1", "user_prompt", "ask\n  this", 1.0, ""}, {"f2", "block:b2", "b", 0.5, ""}};
    // An empty id list means all facts, whereas a list that names only unknown ids gives an empty
    // array.
    EXPECT_EQ(fact_evidence(facts, {"f9"}), nlohmann::json::array());
    EXPECT_EQ(fact_evidence(facts, {}).dump(),
              R"([{"quote":"ask this","source_id":"user_prompt"},{"quote":"b","source_id":"block:b2"}])");
    EXPECT_EQ(fact_evidence(facts, {"f2"}).size(), 1u);
    // The numbers are zero-based positions in the fact list. Their order is kept, and 7 is past
    // the end and is dropped.
    EXPECT_EQ(absorbed_fact_ids(facts, {1, 0, 7}), (std::vector<std::string>{"f2", "f1"}));
    // Only steps that failed are listed. The detail is put on one line, and a step without one
    // still gets its line, ending after the colon.
    EXPECT_EQ(open_step_lines({{"s1", true, {}, "fine"}, {"s2", false, {}, "no\ndata"}, {"s3", false, {}, std::nullopt}}),
              (std::vector<std::string>{"step s2: no data", "step s3: "}));
    EXPECT_EQ(fallback_clarification_question(), "I need more information to help — can you clarify?");
}

// GoogleTest builds a new fixture object for each test, so the schema is set up every time.
// column() reads one column of the row for work id w1, the id the tests here write under.
struct ScratchpadRow : ::testing::Test, test::NotesDb {
    void SetUp() override { ASSERT_TRUE(qel_work::ensure_qel_work_schema(db)); }
    std::string column(std::string_view name) {
        return text(fmt::format("SELECT {} FROM note_qel_scratchpad WHERE work_id = 'w1'", name));
    }
};

TEST_F(ScratchpadRow, WritesTheWholeRowAndReplacesItOnTheNextWrite) {
    test::LogCapture log(true);
    Scratchpad empty;
    persist_scratchpad_logged(db, "w1", empty);
    EXPECT_TRUE(log.lines_starting("[qel-scratchpad]").empty());   // the missing column was added quietly
    // An absent verify state or contract is stored as the JSON text null, which read_verify turns
    // back into an empty optional; empty lists are stored as [].
    EXPECT_EQ(column("verify_json"), "null");
    EXPECT_EQ(column("facts_json"), "[]");
    EXPECT_EQ(column("target_contract_json"), "null");
    // The two writes can fall within the same second, so the timestamp is first moved far back.
    // Otherwise an unchanged updated_at couldn't be told from a refreshed one.
    exec("UPDATE note_qel_scratchpad SET updated_at = '2000-01-01 00:00:00'");

    Scratchpad pad;
    pad.facts = {{"f1", "user_prompt", "do it", 1.0, "the request"}};
    pad.plan = {{"s1", "d", "APPEND", {"f1"}, PlanStepStatus::Done}};
    pad.draft_ops = {InsertOp{std::nullopt, "new"}, MergeOp{{"a", "b"}}};
    pad.notes = {{"2026-01-02T03:04:05+00:00", "plan", "committed"}};
    pad.verify = VerifyState{.pass = true, .summary = "ok", .last_attempt_iter = 3};
    pad.target_contract = meeting::grounding::TargetContract::seeded_from_prompt("do it");
    pad.iter_count = 4;
    pad.research_calls = 2;
    persist_scratchpad_logged(db, "w1", pad);

    // Still one row: the second write for the same work id replaced the first and didn't add
    // another.
    EXPECT_EQ(count("note_qel_scratchpad"), 1);
    EXPECT_NE(column("updated_at"), "2000-01-01 00:00:00");
    EXPECT_EQ(column("iter_count"), "4");
    EXPECT_EQ(read_facts(column("facts_json")).value(), pad.facts);
    EXPECT_EQ(read_plan(column("plan_json")).value(), pad.plan);
    EXPECT_EQ(read_draft_ops(column("draft_ops_json")).value(), pad.draft_ops);
    EXPECT_EQ(read_notes(column("notes_json")).value(), pad.notes);
    EXPECT_EQ(read_verify(column("verify_json")).value(), pad.verify);
    EXPECT_EQ(meeting::grounding::TargetContract::from_value(nlohmann::json::parse(column("target_contract_json"))),
              pad.target_contract);
    // Also covers the second write, when the contract column already existed; that case must not
    // be logged.
    EXPECT_TRUE(log.lines_starting("[qel-scratchpad]").empty());
}

TEST_F(ScratchpadRow, AFailedWriteIsLoggedAndSwallowed) {
    test::LogCapture log(true);
    // Puts a good row in place first, so the failed write below has something to leave untouched.
    persist_scratchpad_logged(db, "w1", Scratchpad{});
    // The fault hits one matching statement and is then used up, as the last write shows by
    // succeeding without a reset.
    db.inject_fault({.sql_contains = "INSERT INTO note_qel_scratchpad"});
    Scratchpad pad;
    pad.iter_count = 9;
    persist_scratchpad_logged(db, "w1", pad);
    auto lines = log.lines_starting("[qel-scratchpad]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[qel-scratchpad] persist failed: ")) << lines[0];
    EXPECT_NE(lines[0].find("disk I/O error"), std::string::npos) << lines[0];
    // The earlier row survives whole. The caller gets no error, so the log line is the only sign
    // that iter_count 9 wasn't stored.
    EXPECT_EQ(column("iter_count"), "0");

    persist_scratchpad_logged(db, "w1", pad);   // the next write replaces the row again
    EXPECT_EQ(column("iter_count"), "9");
}

TEST_F(ScratchpadRow, MigrationFailureOtherThanAnExistingColumnIsLogged) {
    test::LogCapture log(true);
    // Without the table, adding the column fails for a reason other than "already there". The call
    // still returns true, but it must leave one log line with the database's message.
    exec("DROP TABLE note_qel_scratchpad");
    EXPECT_TRUE(ensure_scratchpad_contract_column(db));
    auto lines = log.lines_starting("[qel-scratchpad] contract-column migration failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no such table"), std::string::npos) << lines[0];
}

// ---- the per-iteration prompt ----

std::vector<Block> paragraphs(int n) {
    std::vector<Block> out;
    // Ids count from 1 while the vector counts from 0, so blocks[69] is b70.
    for (int i = 1; i <= n; ++i) out.push_back({fmt::format("b{}", i), "paragraph", fmt::format("Paragraph {}", i)});
    return out;
}

// A block counts as pre-loaded once some fact has the source "block:<id>". Fact ids follow the
// order of the calls, so the first call on an empty pad makes f1.
void preload(Scratchpad& pad, std::string_view block_id) {
    pad.facts.push_back({fmt::format("f{}", pad.facts.size() + 1), fmt::format("block:{}", block_id), "t", 0.4, ""});
}

void note(Scratchpad& pad, std::string_view kind, std::string_view text) {
    pad.notes.push_back({"2026-01-02T03:04:05+00:00", std::string(kind), std::string(text)});
}

// Counts matches that don't overlap, moving on by the length of `what` each time. `what` must not
// be empty, or the search would never advance.
std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The lines of the page index.
std::vector<std::string> index_lines(const std::string& prompt) {
    std::vector<std::string> out;
    // Cuts out the index section first, because fact, plan and note lines also begin with "- ["
    // and would be counted too. The lines are copied into strings, since callers may pass a
    // temporary prompt that is gone when the result is used.
    auto from = prompt.find("Page block index");
    auto to = prompt.find("\n\nFacts (sorted by relevance)");
    for (auto line : split_lines(std::string_view(prompt).substr(from, to - from)))
        if (line.starts_with("- [")) out.emplace_back(line);
    return out;
}

TEST(ControllerPrompt, EmptyStateLayout) {
    Scratchpad pad;
    pad.iter_count = 1;
    // Compares the complete prompt once, so the order of sections, the blank lines and the
    // placeholder for each empty section are fixed here; the other prompt tests search for
    // fragments. The request is trimmed before it is shown.
    EXPECT_EQ(controller_user_prompt("  fix the intro \n", {{"b1", "heading_h1", "Intro"}}, pad),
              "User's original request: fix the intro\n\n"
              "Iteration: 1 / 60    Phase hint: GATHER — call gather_page_index (no chunked seed ran)\n\n"
              "Source policy: local_first · Research budget: 0 / 5 calls used\n\n"
              "Page block index (id, kind, preview):\n"
              "Page has 1 blocks. 0 are pre-loaded as facts (annotated with their fact id below); 1 more are previewed "
              "here. All blocks shown.\n\n"
              "- [b1] heading_h1: Intro        ← preview only; gather_block to read in depth\n\n"
              "Facts (sorted by relevance):\n(none yet — gather some)\n\n"
              "Target contract (what the verify pass measures the draft against):\n"
              "(not authored yet — author it with your commit_plan `target` field)\n\n"
              "Plan:\n(no plan yet)\n\n"
              "Buffered draft ops:\n(no buffered ops yet)\n\n"
              "Verify state: (not run yet)\n\n"
              "Your recent actions and their outcomes (most recent at bottom — read this to avoid repeating yourself):\n"
              "(no decisions yet — your next action will be the first)\n\n"
              "Recent decisions/notes (last 10, raw):\n\n\n"
              "Pick the next action and supply ONLY the fields it needs.");
}

TEST(ControllerPrompt, PageIndexKeepsPreloadedAndHeadingsWithinItsBudget) {
    {
        Scratchpad pad;   // every even block of 80 pre-loaded
        // Pre-loads b2, b4 up to b60, which become f1 to f30. The index holds 60 lines, so 30
        // places are left for previews, taken by b1, b3 up to b59, and 80 - 60 = 20 blocks are
        // omitted.
        for (int i = 2; i <= 60; i += 2) preload(pad, fmt::format("b{}", i));
        auto prompt = controller_user_prompt("r", paragraphs(80), pad);
        EXPECT_NE(prompt.find("Page has 80 blocks. 30 are pre-loaded as facts (annotated with their fact id below); 30 "
                              "more are previewed here. 20 blocks omitted to keep the prompt focused"),
                  std::string::npos);
        auto lines = index_lines(prompt);
        ASSERT_EQ(lines.size(), 60u);
        EXPECT_EQ(lines[1], "- [b2] paragraph (f1): Paragraph 2");
        EXPECT_EQ(lines.back(), "- [b60] paragraph (f30): Paragraph 60");
        EXPECT_TRUE(lines.front().starts_with("- [b1] paragraph: Paragraph 1        ← preview only"));
    }
    {
        Scratchpad pad;
        // Pre-loaded blocks are never cut: 70 of them go over the 60 lines and all stay, but no
        // place is left for a preview.
        for (int i = 1; i <= 70; ++i) preload(pad, fmt::format("b{}", i));
        auto lines = index_lines(controller_user_prompt("r", paragraphs(100), pad));
        EXPECT_EQ(lines.size(), 70u);
        for (const auto& l : lines) EXPECT_EQ(l.find("preview only"), std::string::npos) << l;
    }
    {
        // Headings take their places before paragraphs do. Two headings leave 60 - 2 = 58 places,
        // filled by b1 to b58, and the result is listed in page order, so b70 and b90 come last.
        auto blocks = paragraphs(100);
        blocks[69].kind = "heading_h2";
        blocks[89].kind = "heading_h3";
        auto lines = index_lines(controller_user_prompt("r", blocks, Scratchpad{}));
        ASSERT_EQ(lines.size(), 60u);   // the headings and the first 58 others
        EXPECT_TRUE(lines[57].starts_with("- [b58] paragraph:"));
        EXPECT_TRUE(lines[58].starts_with("- [b70] heading_h2:"));
        EXPECT_TRUE(lines[59].starts_with("- [b90] heading_h3:"));
    }
}

TEST(ControllerPrompt, DuplicateClusters) {
    const std::string body = "The quarterly numbers were reviewed by the finance team";
    // The first three bodies become equal once case and whitespace are evened out. The last two
    // are identical but only 15 characters long, too short to be reported, so one cluster remains.
    std::vector<Block> blocks = {{"b1", "paragraph", body},
                                 {"b2", "paragraph", "THE quarterly  numbers were\nreviewed by the Finance team"},
                                 {"b3", "paragraph", "  the quarterly numbers were reviewed by the finance team "},
                                 {"b4", "paragraph", "fifteen chars.."},
                                 {"b5", "paragraph", "fifteen chars.."}};
    auto prompt = controller_user_prompt("r", blocks, Scratchpad{});
    EXPECT_NE(prompt.find("  • 'the quarterly numbers were reviewed by the finance team…' appears in 3 blocks: [b1, b2, b3]\n"
                          "→ If your task asks you to dedupe"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(occurrences(prompt, "appears in"), 1u);

    std::vector<Block> seven;
    // Cluster 3 gets 2 + 9 = 11 copies, b7 to b17, and the other six get two each. The largest is
    // listed first and ties keep page order. Eight ids are shown before "+ 3 more", and six
    // clusters before the rest are only counted, so the last one shown is cluster 5 with b20 and
    // b21.
    for (int c = 0; c < 7; ++c)
        for (int k = 0; k < 2 + (c == 3 ? 9 : 0); ++k)
            seven.push_back({fmt::format("b{}", seven.size() + 1), "paragraph", fmt::format("cluster {} repeated text body", c)});
    prompt = controller_user_prompt("r", seven, Scratchpad{});
    EXPECT_EQ(occurrences(prompt, "appears in"), 6u);
    EXPECT_NE(prompt.find("  • 'cluster 3 repeated text body…' appears in 11 blocks: [b7, b8, b9, b10, b11, b12, b13, b14] + 3 more\n"
                          "  • 'cluster 0 repeated text body…' appears in 2 blocks: [b1, b2]"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("[b20, b21] (+ 1 more cluster(s) not shown)\n→ If"), std::string::npos) << prompt;
}

TEST(ControllerPrompt, FactsSortedWithLevels) {
    Scratchpad pad;
    // The level is taken from the raw number, not from the rounded one on display: 0.749 prints as
    // 0.75 but is MED, while 0.75 itself is HIGH.
    pad.facts = {{"f1", "user_prompt", "low", 0.4, "w"},
                 {"f2", "block:b1", "edge", 0.75, "w"},
                 {"f3", "web:q", "almost", 0.749, "w\nx"}};
    auto prompt = controller_user_prompt("r", {}, pad);
    EXPECT_NE(prompt.find("Facts (sorted by relevance):\n"
                          "- [f2] HIGH (r=0.75) source=block:b1 :: edge — why: w\n"
                          "- [f3] MED (r=0.75) source=web:q :: almost — why: w x\n"
                          "- [f1] LOW (r=0.40) source=user_prompt :: low — why: w\n\n"),
              std::string::npos)
        << prompt;
}

TEST(ControllerPrompt, PlanOpsAndSourcePolicy) {
    Scratchpad pad;
    // With one fact present and no plan, the phase hint moves on from GATHER to PLAN.
    preload(pad, "b1");
    // Only the newest plan warning is shown, put on one line.
    note(pad, "plan-warning", "older");
    note(pad, "plan-warning", "newer\nwarning");
    pad.source_policy = "local_only";
    pad.research_calls = 5;
    auto prompt = controller_user_prompt("r", paragraphs(1), pad);
    EXPECT_NE(prompt.find("Plan:\n(no plan committed yet)\n\n⚠️  YOUR LAST CommitPlan ATTEMPT WAS REJECTED:\n   newer warning\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("Phase hint: PLAN —"), std::string::npos);
    EXPECT_NE(prompt.find("Source policy: local_only · Research budget: 5 / 5 calls used (web research is BLOCKED) "
                          "(research budget exhausted — plan / execute with what you have)\n"),
              std::string::npos);

    // One step is still pending, so the hint becomes EXECUTE. The buffered ops now follow the plan
    // directly: the rejected-plan warning is left out once a plan exists, although its notes are
    // still in the pad.
    pad.plan = {{"s1", "rewrite  intro", "Intro", {"f1", "f2"}, PlanStepStatus::Done},
                {"s2", "add list", "APPEND", {}, PlanStepStatus::Pending}};
    pad.draft_ops = {RemoveOp{"x"}, InsertOp{std::nullopt, "ab"}};
    prompt = controller_user_prompt("r", paragraphs(1), pad);
    EXPECT_NE(prompt.find("Plan:\n- [s1] [done] anchor='Intro' uses=[f1,f2] :: rewrite intro\n"
                          "- [s2] [pending] anchor='APPEND' uses=[] :: add list\n\n"
                          "Buffered draft ops:\n1. remove @ 'x'\n2. insert after 'APPEND' ← 2 chars\n\n"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("Phase hint: EXECUTE — keep working through the plan"), std::string::npos);
}

// Each round adds a decision and the note with its outcome. The repeat warning takes the action
// from the text before the decision's first colon and the target from the outcome note, so both
// notes are needed.
Scratchpad repeated_decisions(int times) {
    Scratchpad pad;
    preload(pad, "b1");
    for (int i = 0; i < times; ++i) {
        note(pad, "decision", "GatherBlock: again");
        note(pad, "gather-block-skipped", "already a fact: b1");
    }
    return pad;
}

TEST(ControllerPrompt, WarningsAndPhases) {
    // Two equal rounds stay quiet; the warning starts at three and then reports the actual count.
    const std::vector<std::pair<int, const char*>> repeats = {{2, nullptr}, {3, "3"}, {4, "4"}};
    for (const auto& [times, count] : repeats) {
        auto prompt = controller_user_prompt("r", paragraphs(1), repeated_decisions(times));
        if (!count) {
            EXPECT_EQ(prompt.find("YOU HAVE PICKED"), std::string::npos) << times;
            continue;
        }
        EXPECT_NE(prompt.find(fmt::format("Verify state: (not run yet)\n\n⚠️  YOU HAVE PICKED THE SAME ACTION+TARGET {} "
                                          "TIMES IN A ROW:\n   action: GatherBlock\n   target: already a fact: b1\n",
                                          count)),
                  std::string::npos)
            << times;
    }

    // These three rounds would bring up the repeat warning on their own, but the failed verify
    // takes its place and changes the hint to FIX.
    auto pad = repeated_decisions(3);
    pad.plan = {{"s1", "d", "a", {}, PlanStepStatus::Done}};
    // Designated initializers have to follow the order in which the members are declared. `pass`
    // is left out and stays false.
    pad.verify = VerifyState{.summary = "thin", .per_step = {{"s1", false, {}, "no data"}, {"s2", true, {}, std::nullopt}},
                             .concerns = {"c1", "c2"}, .failures = {{"completeness", "two of five"}},
                             .last_attempt_iter = 6};
    auto prompt = controller_user_prompt("r", paragraphs(1), pad);
    EXPECT_NE(prompt.find("Phase hint: FIX —"), std::string::npos);
    EXPECT_EQ(prompt.find("YOU HAVE PICKED"), std::string::npos);
    EXPECT_NE(prompt.find("Verify state: FAILED at iter 6 — thin\n  Failed dimensions:\n    - completeness: two of five\n"
                          "  per_step: s1=no data | s2=ok\n  missing_facts: none\n  concerns: c1; c2\n\n"
                          "⚠️  VERIFY FAILED: thin\n   failed dims: completeness=two of five\n   concerns: c1; c2\n"),
              std::string::npos)
        << prompt;

    // Only the flag changes; the failures and concerns are still there. The DONE hint therefore
    // rests on `pass` alone.
    pad.verify->pass = true;
    EXPECT_NE(controller_user_prompt("r", paragraphs(1), pad).find("Phase hint: DONE — verify passed; call done"),
              std::string::npos);
}

TEST(ControllerPrompt, RecentActionsAndRawNotes) {
    Scratchpad pad;
    note(pad, "decision", "Think: x");
    // Seed-chunk and target-gap notes aren't outcomes of a decision, so nothing is listed under
    // "Think: x".
    note(pad, "seed-chunk", "chunk 1");
    note(pad, "target-gap", "gap");
    auto prompt = controller_user_prompt("r", {}, pad);
    EXPECT_NE(prompt.find("avoid repeating yourself):\ndecision: Think: x\n\nRecent"), std::string::npos) << prompt;
    for (int i = 0; i < 2; ++i) {
        note(pad, "decision", "Think: y");
        note(pad, "seed-chunk", "chunk 2");
    }
    prompt = controller_user_prompt("r", {}, pad);
    // The decisions read x, y and y, yet they count as three in a row: the text after the action's
    // name isn't compared, and none of them has an outcome.
    EXPECT_NE(prompt.find("3 TIMES IN A ROW:\n   action: Think\n   target: (no outcome)\n"), std::string::npos) << prompt;

    Scratchpad many;
    // Nine decisions are recorded and the list keeps the last eight, so it starts at "Think: 2".
    // Each shows at most its first two outcomes.
    for (int g = 1; g <= 9; ++g) {
        note(many, "decision", fmt::format("Think: {}", g));
        note(many, "think", "a");
        note(many, "gather", "b");
        note(many, "gather", "c");   // a third outcome is not listed
    }
    prompt = controller_user_prompt("r", {}, many);
    EXPECT_EQ(prompt.find("decision: Think: 1\n"), std::string::npos);
    EXPECT_NE(prompt.find("yourself):\ndecision: Think: 2\n  → [think] a\n  → [gather] b\ndecision: Think: 3"),
              std::string::npos)
        << prompt;

    Scratchpad twelve;
    // Of twelve notes the raw list keeps the last ten, n3 to n12, oldest first.
    for (int i = 1; i <= 12; ++i) note(twelve, "think", fmt::format("n{}", i));
    prompt = controller_user_prompt("r", {}, twelve);
    EXPECT_NE(prompt.find("(last 10, raw):\n- [think] n3\n"), std::string::npos);
    EXPECT_NE(prompt.find("- [think] n12\n\nPick"), std::string::npos);
    EXPECT_EQ(prompt.find("- [think] n2\n"), std::string::npos);
}

// Headings are picked by block kind and kept in page order; their text is trimmed and carries no
// level.
TEST(ControllerText, HeadingOutlineTakesHeadingKinds) {
    EXPECT_EQ(heading_outline({{"b1", "heading_h1", "Intro \n"}, {"b2", "paragraph", "x"}, {"b3", "heading_h2", "Next"}}),
              (std::vector<std::string>{"Intro", "Next"}));
}

}  // namespace
}  // namespace qv::notes::qel_controller
