// The prep, briefing, document and stream tools through execute_tool on a real listener.db, and
// the header rule the briefing editors share.
#include "agent/prep_tools.h"
#include "agent_fixture.h"
#include "db/preps.h"
#include "db/streams.h"
#include "memory/prep_documents.h"

namespace qv::agent::test {
namespace {

using nlohmann::json;

// name becomes the suffix of the test's name, so gtest needs it unique and made of letters, digits
// and underscores. title tells a line that is no header, nullopt, from a header whose text is
// blank, "".
struct HeaderCase {
    const char* name;
    std::string line;
    std::optional<std::string> title;
};
class BriefingHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BriefingHeader, FindsTheTitle) { EXPECT_EQ(detect_briefing_header(GetParam().line), GetParam().title); }

// One to three hashes, the triangle or a whole bold line make a header; the hash and triangle
// forms need a space after the mark. A bold line must hold no colon, so **Owner: Dana** stays
// text, and is limited to 64 bytes with its four asterisks: 60 letters fit, 61 do not.
INSTANTIATE_TEST_SUITE_P(
    Lines, BriefingHeader,
    ::testing::Values(HeaderCase{"two_hashes", "## Risks", "Risks"}, HeaderCase{"one_hash", "# Risks", "Risks"},
                      HeaderCase{"three_hashes", "### Risks ", "Risks"},
                      HeaderCase{"four_hashes", "#### Risks", std::nullopt},
                      HeaderCase{"triangle", "\u25B8 Risks", "Risks"},
                      HeaderCase{"triangle_without_space", "\u25B8Risks", std::nullopt},
                      HeaderCase{"bold", "**Risks**", "Risks"},
                      HeaderCase{"bold_with_colon", "**Owner: Dana**", std::nullopt},
                      HeaderCase{"bold_64_bytes", "**" + std::string(60, 'r') + "**", std::string(60, 'r')},
                      HeaderCase{"bold_65_bytes", "**" + std::string(61, 'r') + "**", std::nullopt},
                      HeaderCase{"bold_empty", "** **", ""}, HeaderCase{"surrounding_space", "  \t## Risks  ", "Risks"},
                      HeaderCase{"hash_without_space", "#Risks", std::nullopt},
                      HeaderCase{"one_byte", "#", std::nullopt}, HeaderCase{"text", "Risks are low", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts each test with one prep, p1, that has no briefing yet. The constructor uses EXPECT
// because gtest does not allow its ASSERT macros in a constructor.
struct PrepTools : AgentTest {
    PrepTools() {
        EXPECT_TRUE(db::create_meeting_prep(db, "p1", "Acme renewal", std::nullopt, std::nullopt, std::nullopt));
    }
    // Writes the field directly, past the tools, to set a starting point. A failed ASSERT leaves
    // just this helper, and the test body goes on.
    void set_briefing(std::string_view text) {
        ASSERT_TRUE(db::update_meeting_prep_field(db, "p1", "generated_notes", text));
    }
    // A briefing that is NULL reads as the word null, which keeps it apart from one that is an
    // empty string.
    std::string briefing() { return text("SELECT COALESCE(generated_notes, 'null') FROM meeting_prep WHERE id = 'p1'"); }
    std::string update(std::string_view section, std::string_view content) {
        return ok("update_briefing", {{"prep_id", "p1"}, {"section_title", section}, {"new_content", content}});
    }
};

TEST_F(PrepTools, CreatePrepDefaultsItsTitle) {
    // A title that is not a string, here the number 7, is not converted but replaced by the
    // default Meeting; topics was not given and stays NULL.
    std::string out = ok("create_prep", {{"title", 7}, {"people", "Dana, Lee"}});
    std::string id = text("SELECT id FROM meeting_prep WHERE id != 'p1'");
    EXPECT_EQ(out, fmt::format("Created meeting prep: Meeting (id: {})", id));
    EXPECT_EQ(text("SELECT title || '|' || people || '|' || COALESCE(topics, 'null') FROM meeting_prep WHERE id != 'p1'"),
              "Meeting|Dana, Lee|null");
}

TEST_F(PrepTools, AddToBriefingStartsOrAppends) {
    EXPECT_EQ(ok("add_to_briefing", {{"prep_id", "p1"}, {"content", "\u25B8 Goals\nWin"}}), "Added to briefing — visible now.");
    EXPECT_EQ(briefing(), "\u25B8 Goals\nWin");
    // The trailing newlines and spaces go before the new text is joined with one blank line, so
    // the briefing does not gather gaps as sections are added.
    set_briefing("## Goals\nWin\n\n  ");
    ok("add_to_briefing", {{"prep_id", "p1"}, {"content", "## Risks"}});
    EXPECT_EQ(briefing(), "## Goals\nWin\n\n## Risks");
    EXPECT_EQ(failure("add_to_briefing", {{"prep_id", "p1"}}), "prep_id and content are required");
    EXPECT_EQ(failure("add_to_briefing", {{"prep_id", "ghost"}, {"content", "x"}}), "Prep not found");
}

// Replacing a section the user has waits for their approval, which then replaces it in the
// briefing as it is by then; new content goes in at once.
TEST_F(PrepTools, UpdateBriefingReplacesTheFirstMatchingSection) {
    struct Case {
        const char* what;
        std::string before, section, content, after, answer;
        bool asks;
    };
    // Titles match in either direction and any case: risk is found in Key Risks, and the header Ri
    // is found in RISK. A section runs from its header to the next one, so Churn and Budget go
    // with Key Risks. A blank header would be contained in any title and therefore has to be ruled
    // out. Without a match the content is appended after two newlines and the old text is not
    // trimmed, which gives three newlines after Win.
    const Case cases[] = {
        {"header_contains_title", "## Goals\nWin\n## Key Risks\nChurn\nBudget\n## Next\nCall", "risk", "## Risks\nNone",
         "## Goals\nWin\n## Risks\nNone\n## Next\nCall", "Updated 'risk' section — visible now.", true},
        {"title_contains_header", "**Ri**\nold\n**Next**", "RISK", "**Risk**\nnew", "**Risk**\nnew\n**Next**",
         "Updated 'RISK' section — visible now.", true},
        {"second_match_keeps_its_text", "## Risks\na\n## Key risks\nb", "risk", "## Risks\nc",
         "## Risks\nc\n## Key risks\nb", "Updated 'risk' section — visible now.", true},
        {"empty_title_names_nothing", "** **\nkeep\n## Risks\na", "risk", "## Risks\nc", "** **\nkeep\n## Risks\nc",
         "Updated 'risk' section — visible now.", true},
        {"no_match_appends", "## Goals\nWin\n", "Budget", "## Budget\n10k", "## Goals\nWin\n\n\n## Budget\n10k",
         "Section 'Budget' not found — appended as new section.", false},
        {"empty_briefing", "", "Budget", "## Budget", "## Budget", "Briefing was empty — created with new content.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_briefing(c.before);
        // With no section to replace, nothing already in the briefing is lost, so the change needs
        // no approval.
        if (!c.asks) {
            EXPECT_EQ(update(c.section, c.content), c.answer);
            EXPECT_EQ(briefing(), c.after);
            continue;
        }
        // proposed gives the id of the task that holds the change; approved then runs that task,
        // which is the point where the briefing may change.
        const std::string task = proposed("update_briefing",
                                          {{"prep_id", "p1"}, {"section_title", c.section}, {"new_content", c.content}});
        EXPECT_EQ(briefing(), c.before) << "nothing replaced on the model's word";
        EXPECT_EQ(task_col("description", task),
                  fmt::format("Replace the section '{}' of the briefing of Acme renewal with: {}", c.section, c.content));
        EXPECT_EQ(task_col("prep_id", task), "p1");
        EXPECT_EQ(approved(task), c.answer);
        EXPECT_EQ(briefing(), c.after);
    }
    // The section went meanwhile: the approval fails and the task waits on.
    set_briefing("## Risks\na");
    const std::string task = proposed("update_briefing", {{"prep_id", "p1"}, {"section_title", "Risks"}, {"new_content", "x"}});
    set_briefing("## Goals\nWin");
    // Approval looks for the section again. A direct update would append here, but the user agreed
    // to a replacement, so a missing section is an error and the task can still be decided.
    EXPECT_EQ(approved(task), "error: Section 'Risks' not found in briefing.");
    EXPECT_EQ(task_col("status", task), "needs_approval");
    EXPECT_EQ(briefing(), "## Goals\nWin");
    EXPECT_EQ(failure("update_briefing", {{"prep_id", "p1"}, {"section_title", "x"}}),
              "prep_id, section_title, and new_content are required");
}

TEST_F(PrepTools, RemoveFromBriefingDropsEveryMatchOrWritesNothing) {
    // Both Key Risks, which contains risk, and Ri, which risk contains, are to go. Updating stops
    // at the first match; removing takes each one.
    set_briefing("## Goals\nWin\n## Key Risks\nChurn\n## Ri\nx\n## Next\nCall");
    const std::string task = proposed("remove_from_briefing", {{"prep_id", "p1"}, {"section_title", "risk"}});
    EXPECT_EQ(task_col("description", task), "Remove the section 'risk' from the briefing of Acme renewal");
    EXPECT_EQ(briefing(), "## Goals\nWin\n## Key Risks\nChurn\n## Ri\nx\n## Next\nCall");
    EXPECT_EQ(approved(task), "Removed 'risk' section from briefing.");
    EXPECT_EQ(briefing(), "## Goals\nWin\n## Next\nCall");

    // No match writes nothing: a planted failure of the write never fires.
    for (std::string_view before : {"## Goals\nWin", ""}) {
        set_briefing(before);
        // Planted after set_briefing, which writes the same table and would use up the fault.
        db.inject_fault({.sql_contains = "UPDATE meeting_prep"});
        EXPECT_EQ(ok("remove_from_briefing", {{"prep_id", "p1"}, {"section_title", "Budget"}}),
                  "Section 'Budget' not found in briefing.");
        // Still pending means no UPDATE on the table was tried, which an unchanged text alone
        // would not show.
        EXPECT_TRUE(db.fault_pending()) << before;
        db.clear_fault();
    }
    EXPECT_EQ(failure("remove_from_briefing", {{"prep_id", "p1"}}), "prep_id and section_title are required");
}

// A prep chat's run changes its own prep only, whatever prep a page names.
TEST_F(PrepTools, APrepRunChangesItsOwnBriefingOnly) {
    ASSERT_TRUE(db::create_meeting_prep(db, "p2", "Globex intro", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(db::update_meeting_prep_field(db, "p2", "generated_notes", "## Goals\nMeet"));
    // Ties the run to p1, as in a prep's own chat; the other tests here do not set it and may
    // change the prep they name.
    ctx.prep_id = "p1";
    const std::string refused = "This chat works on its own prep (p1) only; prep p2 is not changed from here.";
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"add_to_briefing", {{"prep_id", "p2"}, {"content", "## Injected"}}},
             {"update_briefing", {{"prep_id", "p2"}, {"section_title", "Goals"}, {"new_content", "x"}}},
             {"remove_from_briefing", {{"prep_id", "p2"}, {"section_title", "Goals"}}},
             {"generate_briefing", {{"prep_id", "p2"}}}}) {
        EXPECT_EQ(failure(tool, args), refused) << tool;
    }
    EXPECT_EQ(text("SELECT generated_notes FROM meeting_prep WHERE id = 'p2'"), "## Goals\nMeet");
    // The refusal comes before anything is queued: two of these tools would otherwise leave a task
    // for approval and one a job for the worker.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), 0);
    EXPECT_EQ(ok("add_to_briefing", {{"prep_id", "p1"}, {"content", "## Sources"}}), "Added to briefing — visible now.");
    EXPECT_EQ(ok("get_briefing", {{"prep_id", "p2"}}), "Current briefing (13 chars):\n\n## Goals\nMeet")
        << "reading another prep is no change";
}

TEST_F(PrepTools, GetBriefingCountsBytes) {
    EXPECT_EQ(ok("get_briefing", {{"prep_id", "p1"}}),
              "Briefing is empty — no sections yet. Use add_to_briefing to create content.");
    // Seven characters but eight bytes, since é takes two in UTF-8.
    set_briefing("## Café");
    EXPECT_EQ(ok("get_briefing", {{"prep_id", "p1"}}), "Current briefing (8 chars):\n\n## Café");
    EXPECT_EQ(failure("get_briefing"), "prep_id is required");
    EXPECT_EQ(failure("get_briefing", {{"prep_id", "ghost"}}), "Prep not found");
}

// The tool does not write a briefing itself: it stores a pending task for the worker, and its
// answer says the work is not complete. The refused calls must add no row, which the last count
// checks.
TEST_F(PrepTools, GenerateBriefingQueuesAJobForAnExistingPrep) {
    std::string out = ok("generate_briefing", {{"prep_id", "p1"}});
    std::string id = text("SELECT id FROM agent_tasks");
    EXPECT_EQ(out, fmt::format("Briefing regeneration queued as task {}. This is not complete yet; the background "
                               "worker must generate the brief and pass the quality benchmark before it is marked "
                               "done.",
                               id));
    EXPECT_EQ(text("SELECT task_type || '|' || description || '|' || priority || '|' || prep_id || '|' || context || "
                   "'|' || status || '|' || COALESCE(user_action, 'null') FROM agent_tasks"),
              R"(generate_notes|Generate briefing (user requested)|1|p1|{"prep_id":"p1"}|pending|null)");
    EXPECT_EQ(failure("generate_briefing"), "prep_id is required");
    EXPECT_EQ(failure("generate_briefing", {{"prep_id", "ghost"}}), "Prep not found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), 1);
}

TEST_F(PrepTools, UploadedDocumentsArePackedWithinTheirBudget) {
    for (const json& args : {json{{"prep_id", "p1"}}, json{{"prep_id", "p1"}, {"mode", "summary"}}})
        EXPECT_EQ(ok("get_uploaded_documents", args), "No documents uploaded for this meeting prep.");
    EXPECT_EQ(failure("get_uploaded_documents", {{"mode", "full"}}), "prep_id is required");

    std::string words;
    for (int i = 0; i < 400; ++i) words += fmt::format("Acme renewal pricing term {} ", i);
    ASSERT_TRUE(memory::prep_documents::stage_document(db, "p1", "b1", "brief.txt", std::nullopt, words));

    // Builds the expected answer by calling the packer directly, so the test pins the budget and
    // query the tool passes on and the footer it adds, not how text is chosen.
    auto footer = [&](std::uint64_t budget, std::optional<std::string_view> query) {
        auto packed = memory::prep_documents::pack_context(db, "p1", std::nullopt, budget, query).value();
        return fmt::format("{}\n\n[document context: ~{} tokens used of {} budget{}]", packed.text, packed.used_tokens,
                           packed.budget_tokens, packed.truncated ? ", truncated" : "");
    };
    // Mode full asks for 24000 tokens. Without a mode the budget is 12000, which also replaces 2.5
    // in the next call, as that is no whole number.
    EXPECT_EQ(ok("get_uploaded_documents", {{"prep_id", "p1"}, {"mode", "full"}}), footer(24000, std::nullopt));
    EXPECT_EQ(ok("get_uploaded_documents", {{"prep_id", "p1"}, {"budget_tokens", 2.5}}), footer(12000, std::nullopt));
    std::string small = ok("get_uploaded_documents", {{"prep_id", "p1"}, {"budget_tokens", 200}, {"query", "pricing"}});
    EXPECT_EQ(small, footer(200, "pricing"));
    // The line above would also hold if neither side truncated; this one shows the budget was
    // really too small.
    EXPECT_TRUE(small.ends_with(" of 200 budget, truncated]")) << small;

    std::string inventory = memory::prep_documents::document_inventory_context(db, "p1").value();
    // Summary mode returns the inventory alone and ignores the budget, document id and query given
    // with it.
    EXPECT_EQ(ok("get_uploaded_documents",
                 {{"prep_id", "p1"}, {"mode", "summary"}, {"budget_tokens", 5}, {"document_id", "x"}, {"query", "q"}}),
              inventory);
    EXPECT_EQ(ok("get_uploaded_documents", {{"prep_id", "p1"}, {"document_id", "no-such-doc"}}),
              "No documents uploaded for this meeting prep.");
}

TEST_F(PrepTools, StreamsAreFoundByNameInAnyCase) {
    session("m1");
    session("m2");
    std::string out = ok("create_stream", {{"name", "Acme Sales"}, {"description", "Renewal"}});
    std::string acme = db::find_stream_by_name(db, "Acme Sales").value_or("?");
    EXPECT_EQ(out, fmt::format("Created stream 'Acme Sales' (id: {})", acme));
    EXPECT_EQ(failure("create_stream", {{"description", "x"}}), "Stream name is required");

    // The lookup ignores case and the meeting lands in the existing stream, while the answer
    // repeats the caller's spelling.
    EXPECT_EQ(ok("add_to_stream", {{"session_id", "m1"}, {"stream_name", "ACME sales"}}),
              "Added meeting to stream 'ACME sales'");
    EXPECT_EQ(text("SELECT stream_id FROM sessions WHERE id = 'm1'"), acme);
    EXPECT_EQ(ok("move_meeting", {{"session_id", "m2"}, {"target_stream", "Globex"}}), "Moved meeting to stream 'Globex'");
    // Moving to the unknown name Globex created that stream, and ACME sales made no second Acme.
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_streams"), 2);
    EXPECT_EQ(failure("add_to_stream", {{"session_id", "m1"}}), "session_id and stream_name are required");
    EXPECT_EQ(failure("move_meeting", {{"target_stream", "x"}}), "session_id and target_stream are required");

    // Both streams were created moments apart; the older date fixes the order for a list that
    // shows the newest first.
    exec("UPDATE meeting_streams SET created_at = '2026-01-01' WHERE name = 'Acme Sales'");
    EXPECT_EQ(ok("list_streams"), "- Globex (1 meetings) — no description\n- Acme Sales (1 meetings) — Renewal");
}

TEST_F(PrepTools, MergeStreamsWaitsForTheUserThenGoesThroughTheSharedHelper) {
    EXPECT_EQ(ok("list_streams"), "No streams yet. Create one to group related meetings.");
    session("m1");
    ok("add_to_stream", {{"session_id", "m1"}, {"stream_name", "Old"}});
    ok("create_stream", {{"name", "Acme"}});
    // Both names are unknown, and the error names the stream to keep, so that one is reported
    // first.
    EXPECT_EQ(failure("merge_streams", {{"keep_stream", "Nope"}, {"merge_stream", "Gone"}}), "Stream 'Nope' not found");
    EXPECT_EQ(failure("merge_streams", {{"keep_stream", "Acme"}, {"merge_stream", "Gone"}}), "Stream 'Gone' not found");
    // Acme and acme are the same stream, so the self-merge check has to look past the spelling.
    EXPECT_EQ(failure("merge_streams", {{"keep_stream", "Acme"}, {"merge_stream", "acme"}}),
              "Cannot merge a stream into itself");
    auto task = proposed("merge_streams", {{"keep_stream", "acme"}, {"merge_stream", "old"}});
    EXPECT_EQ(task_col("description", task), "Merge the stream 'old' into 'acme' ('old' is removed)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_streams"), 2) << "nothing merged on the model's word";
    EXPECT_EQ(approved(task), "Merged streams — all meetings and knowledge consolidated");
    EXPECT_EQ(text("SELECT name FROM meeting_streams"), "Acme");
    // The join gives a name only if the meeting now points to the stream that stayed; m1 began in
    // Old.
    EXPECT_EQ(text("SELECT s.name FROM sessions m JOIN meeting_streams s ON s.id = m.stream_id"), "Acme");
}

}  // namespace
}  // namespace qv::agent::test
