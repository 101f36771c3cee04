/*
 * Checks how a page stored as a JSON node tree becomes a finished draft. The tests follow the
 * data: page_blocks flattens the tree into numbered blocks, loosely quoted anchors are resolved to
 * one of those blocks, apply_block_ops replays edits on a copy, and assemble_from_block_ops joins
 * the result with the scratchpad's plan and verification into a title, a score and a JSON payload.
 * page() and finished_pad() build the shared inputs afresh on each call, so tests cannot disturb
 * one another. One test compares the whole payload with a golden file, so a change to
 * finished_pad() usually means a change to that file as well.
 */
#include "notes/qel_draft.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/text.h"
#include "meeting/grounding/quality_benchmark.h"

namespace qv::notes::qel_controller {
namespace {

using Json = nlohmann::json;
using meeting::grounding::CriterionFit;
using meeting::grounding::DimensionFinding;
using meeting::grounding::StepCheck;

// The text is pasted in without JSON escaping, so callers pass it already escaped: "  \\n " in C++
// reaches the parser as a newline escape between spaces, which is how the whitespace paragraph is
// made.
std::string text_node(std::string_view t) { return fmt::format(R"({{"type":"text","text":"{}"}})", t); }
std::string item(std::string_view t) { return fmt::format(R"({{"type":"listitem","children":[{}]}})", text_node(t)); }

TEST(PageBlocks, TopLevelNodesBecomeNumberedBlocks) {
    // No "root": the top level is read. The whitespace paragraph takes no number.
    const auto doc = fmt::format(
        R"({{"children":[{{"type":"heading","children":[{}]}},{{"type":"paragraph","children":[{}]}},)"
        R"({{"type":"list","children":[{},{},{}]}},{{"type":"","children":[{}]}},{{"children":[{}]}},)"
        R"({{"type":"heading","tag":"h3","children":[{}]}},{{"type":"list","listType":"check","children":[{}]}},)"
        R"({{"type":"table","children":[{{"type":"tablerow","children":[{{"type":"tablecell","children":[{}]}},)"
        R"({{"type":"tablecell","children":[{}]}}]}}]}}]}})",
        text_node("Plan"), text_node("  \\n "), item("one"), item("two"), item("three"), text_node("untyped"),
        text_node("no type"), text_node("Sub"), item("done"), text_node("A"), text_node("B"));
    // The ids run without gaps because the skipped paragraph uses none up, so the list is b2
    // rather than b3. A heading without a tag counts as h2 and a list without a listType as
    // bullets; an empty type and a missing one both give "block". List items are joined by
    // newlines, but table cells run together as "AB".
    const std::vector<Block> want = {
        {"b1", "heading_h2", "Plan"},          {"b2", "list_bullet", "one\ntwo\nthree"}, {"b3", "block", "untyped"},
        {"b4", "block", "no type"},            {"b5", "heading_h3", "Sub"},             {"b6", "list_check", "done"},
        {"b7", "table", "AB"}};
    EXPECT_EQ(page_blocks(doc), want);
    // An unchanged list renders as its plain lines, without markers.
    EXPECT_EQ(render_draft_markdown({want[1]}, {}), "one\ntwo\nthree");

    // When a root is present its children are read instead of the top level, and the numbering
    // starts at b1 in the same way.
    const auto rooted = fmt::format(R"({{"root":{{"children":[{{"type":"paragraph","children":[{}]}}]}}}})", text_node("x"));
    EXPECT_EQ(page_blocks(rooted), (std::vector<Block>{{"b1", "paragraph", "x"}}));
    // Unparsable text, a top-level array, a root that is not an object, children that are not an
    // array and empty input all give an empty list rather than an error or an exception.
    for (const auto* bad : {"not json", "[]", R"({"root":[1]})", R"({"root":{"children":{}}})", ""})
        EXPECT_TRUE(page_blocks(bad).empty()) << bad;
}

TEST(Anchors, MatchFirstContainingBlockIgnoringCaseAndEllipsis) {
    // Must stay longer than 80 characters, since the 100-character anchor below is cut from its
    // start.
    const std::string long_text =
        "The quarterly revenue review covers every region, every product line and every channel we sell through";
    // The order matters: b1 contains the whole of b2's text, so the anchor "quarterly plan" shows
    // that the first containing block wins over a later exact match.
    const std::vector<Block> blocks = {{"b1", "paragraph", "Quarterly plan for the launch"},
                                       {"b2", "paragraph", "quarterly plan"},
                                       {"b3", "paragraph", "Ünïcode Straße notes"},
                                       {"b4", "paragraph", long_text},
                                       {"b5", "paragraph", "Append the minutes here"}};
    // The 20 trailing z's occur in no block, so the anchor can match b4 only if the search falls
    // back to its first 80 characters. The length check below makes sure the cut gave 80
    // characters plus 20.
    const std::string hundred = std::string(take_utf8_chars(long_text, 80)) + std::string(20, 'z');
    ASSERT_EQ(utf8_length(hundred), 100u);
    struct Case {
        const char* name;
        std::string anchor;
        const char* want;   // nullptr: no block
    };
    // Case is ignored letter by letter, without full case folding: "STRASSE" becomes "strasse" and
    // misses "Straße", while "STRAßE" finds it. An anchor made of markers alone shrinks to nothing
    // and must match no block, although an empty string is contained in every text.
    const Case cases[] = {
        {"unicode ellipsis", "Quarterly plan for…", "b1"},
        {"three dots", "plan for the...", "b1"},
        {"space before ellipsis", "plan for the …", "b1"},
        {"space before dots", "plan for the ...", "b1"},
        {"several markers", "for the launch… ...", "b1"},
        {"capitals against lower case", "  QUARTERLY PLAN FOR  ", "b1"},
        {"first containing beats a later exact", "quarterly plan", "b1"},
        {"full unicode case", "ÜNÏCODE STRASSE", nullptr},
        {"unicode lower case", "ÜNÏCODE STRAßE", "b3"},
        {"100 characters matched by the first 80", hundred, "b4"},
        {"APPEND is an ordinary phrase here", "APPEND", "b5"},
        {"nothing but markers", " ... ", nullptr},
        {"empty", "", nullptr},
        {"no block", "budget", nullptr},
    };
    // Built once and used for all cases. The three ways to search must agree on the block itself,
    // not merely on an equal one, so the checks compare addresses within this vector.
    const BlockLookup lookup(blocks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* found = find_block(blocks, c.anchor);
        // A miss is spelled "none" on both sides, so a null pointer is neither dereferenced nor
        // turned into a string.
        EXPECT_EQ(found ? found->id : "none", c.want ? c.want : "none");
        EXPECT_EQ(lookup.find(c.anchor), found);
        auto at = index_of_block_matching(blocks, c.anchor);
        EXPECT_EQ(at.has_value(), found != nullptr);
        if (at) {
            EXPECT_EQ(&blocks[*at], found);
        }
    }
    // Ellipsis markers are stripped from the end repeatedly, together with the spaces between
    // them, and what is left is trimmed and lower-cased.
    EXPECT_EQ(normalize_anchor("  Plan For… ... "), "plan for");
}

// The limit counts characters, not bytes: "héllo" takes 6 bytes in UTF-8 but fits a limit of 5.
// The ellipsis comes on top of the limit, so a limit of 2 gives 3 characters. Spaces count and are
// kept, as " a " shows.
TEST(TrimToChars, CutsAtCharactersAndMarksTheCut) {
    EXPECT_EQ(trim_to_chars("héllo", 5), "héllo");
    EXPECT_EQ(trim_to_chars("héllo", 2), "hé…");
    EXPECT_EQ(trim_to_chars(" a ", 2), " a…");
}

// Each block opens with a different word, so a one-word anchor such as "Beta" picks exactly one of
// them.
std::vector<Block> page() {
    return {{"b1", "heading_h2", "Intro"},
            {"b2", "paragraph", "Alpha one"},
            {"b3", "paragraph", "Beta two"},
            {"b4", "paragraph", "Gamma three"},
            {"b5", "list_bullet", "Outro"}};
}

// Shows only text and order; ids and kinds are lost here, so kinds have a test of their own. The
// bar marks a block boundary, while a merged block shows its inner "\n\n".
std::string texts(const std::vector<Block>& blocks) {
    std::vector<std::string> t;
    for (const auto& b : blocks) t.push_back(b.text);
    return join(t, " | ");
}

// Each op works on the list the previous one left, and its anchors are looked up at that moment.
// When an anchor matches nothing, an insert goes to the end of the page, while replace, remove and
// move change nothing.
TEST(RenderDraft, ReplaysOpsOnACopy) {
    struct Case {
        const char* name;
        // The target "page", in any case and with spaces around it, makes a substring op run over
        // every block, but the phrase itself stays case-sensitive: "O" changes Outro and leaves
        // the o in Intro.
        std::vector<BlockOp> ops;
        const char* want;   // texts joined by " | "
    };
    // A move takes its block out before looking for the destination, so a block moved after itself
    // finds no anchor and lands at the end. A merge keeps the first anchor's block and adds the
    // others from the bottom of the page upwards: Alpha, Beta, Gamma gives Alpha, Gamma, Beta. A
    // split starts the second block at the phrase, and does nothing where the first half would be
    // empty. Heading levels are clamped to 1 to 6, so 0 gives "#" and 9 gives "######".
    const Case cases[] = {
        {"no ops", {}, "Intro | Alpha one | Beta two | Gamma three | Outro"},
        {"replace trims", {ReplaceOp{"beta", "  New beta \n"}}, "Intro | Alpha one | New beta | Gamma three | Outro"},
        {"insert after a block", {InsertOp{"Beta", " Inserted "}},
         "Intro | Alpha one | Beta two | Inserted | Gamma three | Outro"},
        {"insert after append", {InsertOp{" append ", "End"}}, "Intro | Alpha one | Beta two | Gamma three | Outro | End"},
        {"insert after nothing", {InsertOp{std::nullopt, "End"}},
         "Intro | Alpha one | Beta two | Gamma three | Outro | End"},
        {"insert after an unmatched anchor", {InsertOp{"Delta", "End"}},
         "Intro | Alpha one | Beta two | Gamma three | Outro | End"},
        {"remove", {RemoveOp{"gamma"}}, "Intro | Alpha one | Beta two | Outro"},
        {"remove unmatched", {RemoveOp{"delta"}}, "Intro | Alpha one | Beta two | Gamma three | Outro"},
        {"move up", {MoveOp{"Outro", "Intro"}}, "Intro | Outro | Alpha one | Beta two | Gamma three"},
        {"move after itself goes to the end", {MoveOp{"Beta", "Beta two"}},
         "Intro | Alpha one | Gamma three | Outro | Beta two"},
        {"move unmatched", {MoveOp{"Delta", "Intro"}}, "Intro | Alpha one | Beta two | Gamma three | Outro"},
        {"merge 2,3,4 keeps page order reversed", {MergeOp{{"Alpha", "Beta", "Gamma"}}},
         "Intro | Alpha one\n\nGamma three\n\nBeta two | Outro"},
        {"merge into a block below", {MergeOp{{"Gamma", "Alpha"}}}, "Intro | Beta two | Gamma three\n\nAlpha one | Outro"},
        {"merge of one block twice", {MergeOp{{"Alpha", "alpha one"}}},
         "Intro | Alpha one | Beta two | Gamma three | Outro"},
        {"merge skips unmatched anchors", {MergeOp{{"Delta", "Beta", "Outro"}}},
         "Intro | Alpha one | Beta two\n\nOutro | Gamma three"},
        {"split at the start", {SplitOp{"Alpha", "Alpha"}}, "Intro | Alpha one | Beta two | Gamma three | Outro"},
        {"split in the middle", {SplitOp{"Alpha", " one "}}, "Intro | Alpha | one | Beta two | Gamma three | Outro"},
        {"split phrase missing", {SplitOp{"Alpha", "two"}}, "Intro | Alpha one | Beta two | Gamma three | Outro"},
        {"heading level 0", {SetHeadingLevelOp{"Alpha", 0}}, "Intro | # Alpha one | Beta two | Gamma three | Outro"},
        {"heading level 9", {SetHeadingLevelOp{"Alpha", 9}},
         "Intro | ###### Alpha one | Beta two | Gamma three | Outro"},
        {"heading level replaces markers", {ReplaceOp{"Beta", "##   Beta two"}, SetHeadingLevelOp{"beta", 3}},
         "Intro | Alpha one | ### Beta two | Gamma three | Outro"},
        {"substring on one block", {ReplaceSubstringOp{"Gamma", "e", "E"}},
         "Intro | Alpha one | Beta two | Gamma thrEE | Outro"},
        {"substring across the page", {ReplaceSubstringOp{" page ", "o", "0"}},
         "Intr0 | Alpha 0ne | Beta tw0 | Gamma three | Outr0"},
        {"substring is case-sensitive", {ReplaceSubstringOp{"PAGE", "O", "0"}},
         "Intro | Alpha one | Beta two | Gamma three | 0utro"},
        {"a removed block is not replaced later", {RemoveOp{"Beta"}, ReplaceOp{"Beta", "New"}},
         "Intro | Alpha one | Gamma three | Outro"},
        {"later ops see earlier ones", {InsertOp{"Intro", "Delta"}, ReplaceOp{"delta", "Epsilon"}},
         "Intro | Epsilon | Alpha one | Beta two | Gamma three | Outro"},
    };
    const auto blocks = page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(apply_block_ops(blocks, c.ops)), c.want);
    }
    // All cases shared this one vector, so it must still equal a fresh page.
    EXPECT_EQ(blocks, page());
    // Removed blocks leave no extra blank lines behind. The heading_h2 block comes out as plain
    // "Intro": its kind alone adds no marker.
    EXPECT_EQ(render_draft_markdown(blocks, {RemoveOp{"Alpha"}, RemoveOp{"Beta"}, RemoveOp{"Gamma"}}),
              "Intro\n\nOutro");
}

TEST(RenderDraft, KindsOfSplitHeadingAndInsertedBlocks) {
    // Both halves of a split keep the list kind, an inserted block is a paragraph, and a block
    // given a heading level becomes plain "heading", with the level carried by the "## " in its
    // text.
    auto drafted = apply_block_ops(page(), {SplitOp{"Outro", "tro"}, SetHeadingLevelOp{"Alpha", 2},
                                            InsertOp{"Intro", "New"}});
    std::vector<std::string> kinds;
    for (const auto& b : drafted) kinds.push_back(b.kind);
    EXPECT_EQ(join(kinds, ","), "heading_h2,paragraph,heading,paragraph,paragraph,list_bullet,list_bullet");
    EXPECT_EQ(texts(drafted), "Intro | New | ## Alpha one | Beta two | Gamma three | Ou | tro");
}

// Trailing whitespace is cut because dump() writes no final newline. If the file cannot be read,
// the error message is returned in its place, so the failed comparison shows the reason.
std::string golden_payload() {
    auto text = read_file(QV_NOTES_TEST_DATA "/controller_payload.json");
    return text ? std::string(trim_end(*text)) : text.error().message();
}

Scratchpad finished_pad() {
    Scratchpad pad;
    pad.facts = {{"f1", "user_prompt", "Tidy the plan", 1.0, "The user's original request."}};
    pad.plan = {{"s1", "Rewrite the beta paragraph", "Beta", {"f1"}, PlanStepStatus::Done},
                {"s2", "Drop the outro", "Outro", {}, PlanStepStatus::Pending}};
    // These 14 words plus the heading "Plan" make the 15 that the second concern below names.
    // Changing the length would make that concern differ from the draft check's own note, and both
    // would then be listed.
    pad.draft_ops = {ReplaceOp{"Beta", "Beta two, now with the launch date of 12 March and the owner Ann."}};
    pad.notes = {{"2026-01-02T03:04:05.000Z", "decision", "ExecuteStep: s1"},
                 {"2026-01-02T03:04:06.000Z", "execute", "buffered replace for step s1"}};
    VerifyState v;
    v.summary = "  Mostly there  ";
    // The uneven whitespace in the note of s2 is deliberate: the tests expect it squeezed to
    // "outro still there".
    v.per_step = {StepCheck{"s1", true, {"f1"}, "fine"}, StepCheck{"s2", false, {}, "outro  still\nthere"}};
    // Also a draft check's note: the concerns list it once.
    v.concerns = {"tone is flat", "Proposal is very short (15 words). The user typically expects substantive note content."};
    v.missing_facts = {"f2", "f3"};
    v.failures = {DimensionFinding{"completeness", "one   step open"}};
    v.criteria_fit = {CriterionFit{"names an owner", true, "owner Ann"}};
    v.missed_anchors = {"launch"};
    v.verification_status = "verified";
    v.verdict = " needs_work ";
    v.score = 64;
    pad.verify = v;
    meeting::grounding::TargetContract contract;
    contract.intent = "A tidy plan";
    contract.success_criteria = {"names an owner"};
    contract.relevance_anchors = {"launch"};
    pad.target_contract = contract;
    pad.iter_count = 7;
    return pad;
}

TEST(AssembleDraft, WithoutPlanOrVerifyFallsBackToTheBenchmark) {
    Scratchpad pad;
    pad.draft_ops = {RemoveOp{"Outro"}};
    // With no plan there is no first step to name the draft after, and with no verification the
    // status is "failed" and the score comes from the benchmark, divided by 10.
    auto out = assemble_from_block_ops("Tidy the plan", page(), pad);
    EXPECT_EQ(out.title, "Controller draft");
    EXPECT_EQ(out.rationale, "Assembled from grounded plan + executed block ops.");
    EXPECT_EQ(out.markdown, "Intro\n\nAlpha one\n\nBeta two\n\nGamma three");
    EXPECT_EQ(out.payload["verification_status"], "failed");
    EXPECT_TRUE(out.payload["verify_verdict"].is_null());
    EXPECT_TRUE(out.payload["controller"]["verify"].is_null());
    EXPECT_TRUE(out.payload["target_contract"].is_null());
    EXPECT_DOUBLE_EQ(out.quality_score, out.benchmark.score / 10.0);
    EXPECT_EQ(out.payload["quality_score"], out.quality_score);
    EXPECT_EQ(out.payload["concerns"], out.payload["fit_notes"]);
    EXPECT_EQ(out.payload["regression_class"], "under_spec");
    // The concerns reach the benchmark as known gaps.
    EXPECT_EQ(out.benchmark.missing_information.front(), out.payload["concerns"][0]);
    EXPECT_FALSE(out.used_research);
    EXPECT_EQ(out.source_refs, Json::array());

    // A verify state that exists gives the status "verified", but its blank summary and zero score
    // count as not given, so the rationale and the quality score fall back as they did above.
    pad.verify = VerifyState{.summary = " ", .score = 0};
    auto zero = assemble_from_block_ops("Tidy the plan", page(), pad);
    EXPECT_DOUBLE_EQ(zero.quality_score, zero.benchmark.score / 10.0);
    EXPECT_EQ(zero.rationale, "Assembled from grounded plan + executed block ops.");
    EXPECT_EQ(zero.payload["verification_status"], "verified");
}

TEST(AssembleDraft, PayloadCarriesTheWholeControllerState) {
    const auto pad = finished_pad();
    const std::vector<Block> blocks = {{"b1", "heading_h2", "Plan"}, {"b2", "paragraph", "Beta two"}};
    auto out = assemble_from_block_ops("Tidy the plan", blocks, pad);
    // The title is the text of the first plan step. The rationale is the verify summary with its
    // spaces kept, and the score of 64 becomes 6.4.
    EXPECT_EQ(out.title, "Rewrite the beta paragraph");
    EXPECT_EQ(out.rationale, "  Mostly there  ");
    EXPECT_DOUBLE_EQ(out.quality_score, 6.4);
    // Size and dump are read before any lookup by key, because operator[] on a non-const nlohmann
    // object inserts a missing key as null and would alter both.
    EXPECT_EQ(out.payload.size(), 22u);
    EXPECT_EQ(out.payload.dump(2), golden_payload());
    // The failed step s2 heads the concerns as "step", its id and its note, and the benchmark
    // receives it too.
    EXPECT_EQ(out.benchmark.to_json()["missing_information"][0], "step s2: outro still there");
}

TEST(AssembleDraft, AQuestionForTheUserOpensTheConcerns) {
    auto pad = finished_pad();
    // The question takes the first place and pushes the failed step, otherwise first, down to the
    // second.
    pad.clarification_question = "Which launch date counts?";
    auto out = assemble_from_block_ops("Tidy the plan", page(), pad);
    EXPECT_EQ(out.payload["concerns"][0], "Qel asks: Which launch date counts?");
    EXPECT_EQ(out.payload["concerns"][1], "step s2: outro still there");
}

}  // namespace
}  // namespace qv::notes::qel_controller
