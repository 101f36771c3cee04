// The note workspace tools over hooks that stand in for the notes store, and the staged edit.
#include <memory>

#include "agent/note_tools.h"
#include "agent_fixture.h"

namespace qv::agent::test {
namespace {

// Each test plays the notes store itself: the hooks below read this object's page and hits, so a
// test changes those members to change what the tools see, and reads opened and limits to learn
// what the tools asked for.
struct NoteTools : AgentTest {
    NotePageText page{"Plan", {}};
    std::vector<std::string> opened;
    // The block reader and the search both append here, so a test that compares the whole vector
    // also proves how many calls were made.
    std::vector<std::size_t> limits;
    std::vector<NoteSearchHit> hits;

    NoteTools() {
        // The lambdas capture this and are installed outside the object, so they must not outlive
        // it; the destructor below replaces them with an empty set.
        set_note_store_hooks({
            .load_blocks = [this](db::Database&, std::string_view id, std::size_t limit)
                -> Result<std::vector<NoteBlockText>> {
                if (id != "p1") return fail("Note page not found");
                limits.push_back(limit);
                return page.blocks;
            },
            .get_note_page_data = [this](db::Database&, std::string_view id) -> Result<NotePageText> {
                opened.emplace_back(id);
                if (id != "p1") return fail("Note page not found");
                return page;
            },
            .search_notes_semantic_data = [this](db::Database&, const llm::SharedLlmEngine&, std::string_view,
                                                 std::size_t limit) -> Result<std::vector<NoteSearchHit>> {
                limits.push_back(limit);
                return hits;
            },
        });
    }
    ~NoteTools() override { set_note_store_hooks({}); }
    // Dereferences the slot, so a test must put one into ctx before it calls this.
    std::optional<PendingNoteEdit> staged() { return ctx.pending_note_edit->get(); }
};

TEST_F(NoteTools, ProposalsAreStagedWithTheirDefaults) {
    ctx.pending_note_edit = std::make_shared<PendingNoteEditSlot>();
    struct Case {
        const char* name;
        nlohmann::json args;
        PendingNoteEdit want;
        bool blocked_answer = false;
    };
    // Texts are trimmed and the kind is lowercased, so "REPLACE" becomes replace; an unknown kind
    // such as "append" falls back to add. A blank title or rationale takes the default wording.
    // Blocked counts only as a JSON boolean: the string "true" leaves the proposal unblocked,
    // though its blocker text is still kept. Concerns lose blanks and non-strings, so five entries
    // shrink to a and b, while sources are stored as given, null included.
    const Case cases[] = {
        {"capitals", {{"edit_kind", "REPLACE"}, {"title", " T "}, {"rationale", "r"}, {"markdown", "  # md \n"}},
         {.edit_kind = "replace", .title = "T", .markdown = "# md", .rationale = "r"}},
        {"unknown_kind_and_empty_texts", {{"edit_kind", "append"}, {"title", "  "}, {"rationale", ""}},
         {.edit_kind = "add", .title = "Qel proposal", .rationale = "Qel drafted a note update."}},
        {"nothing_given", nlohmann::json::object(),
         {.edit_kind = "add", .title = "Qel proposal", .rationale = "Qel drafted a note update."}},
        {"blocked_with_blank_blocker", {{"edit_kind", "remove"}, {"blocked", true}, {"blocker", "   "}},
         {.edit_kind = "remove", .title = "Qel proposal", .rationale = "Qel drafted a note update.", .blocked = true},
         true},
        {"blocked_only_as_json_true", {{"blocked", "true"}, {"blocker", " need Q3 figures "}},
         {.edit_kind = "add", .title = "Qel proposal", .rationale = "Qel drafted a note update.",
          .blocker = "need Q3 figures"}},
        {"concerns_filtered_sources_kept",
         {{"concerns", {" a ", "", 3, "  ", "b"}},
          {"sources", {{{"url", "https://x.example"}, {"n", 1.5}}, nullptr}},
          {"target_summary", " the intro "}},
         {.edit_kind = "add", .title = "Qel proposal", .target_summary = "the intro",
          .rationale = "Qel drafted a note update.", .concerns = {"a", "b"},
          .sources_json = R"([{"n":1.5,"url":"https://x.example"},null])"}},
        {"concerns_not_an_array", {{"concerns", "a"}},
         {.edit_kind = "add", .title = "Qel proposal", .rationale = "Qel drafted a note update."}},
    };
    // One slot serves all cases, so comparing the whole struct also shows that a proposal keeps
    // nothing of the one before, such as a blocked flag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = ok("propose_note_edit", c.args);
        EXPECT_EQ(answer, c.blocked_answer
                              ? "Proposal staged as BLOCKED. Tell the user what evidence is missing — do not retry."
                              : "Proposal staged. The user will see your draft in the note review UI. Stop calling "
                                "tools and respond with one short sentence describing what you proposed.");
        EXPECT_EQ(staged(), c.want);
    }
}

TEST_F(NoteTools, TheLastOfTwoProposalsStays) {
    ctx.pending_note_edit = std::make_shared<PendingNoteEditSlot>();
    ok("propose_note_edit", {{"title", "first"}});
    ok("propose_note_edit", {{"title", "second"}});
    EXPECT_EQ(staged()->title, "second");
}

TEST_F(NoteTools, SessionRulesOfProposeAndInspect) {
    EXPECT_EQ(failure("propose_note_edit", {{"title", "x"}}),
              "propose_note_edit is only valid inside a Note agent session");
    EXPECT_EQ(failure("inspect_open_note"), "inspect_open_note is only valid inside a Note agent session");
    ctx.open_page_id = "";
    EXPECT_EQ(failure("inspect_open_note"), "inspect_open_note is only valid inside a Note agent session");
    ctx.open_page_id = "p1";   // a page id without a pending-edit slot is enough
    EXPECT_EQ(ok("inspect_open_note"), "The open note is empty — no blocks to inspect.");
}

TEST_F(NoteTools, InspectListsTheBlocksWithShortenedContent) {
    ctx.open_page_id = "p1";
    // 279 one-byte letters and two é make 281 characters but 283 bytes. The expected output keeps
    // the first é whole, so the cut comes after 280 characters, not bytes, and adds " …"; the next
    // block has exactly 280 and stays as it is.
    std::string long_text = std::string(279, 'x') + "éé";
    page.blocks = {{"b1", "heading", "Goals"}, {"b2", "paragraph", long_text}, {"b3", "todo", std::string(280, 'y')}};
    EXPECT_EQ(ok("inspect_open_note"),
              "Note title: Plan\nBlock count: 3\nBlocks:\n"
              "  position 0\n    block_id: b1\n    kind: heading\n    content: Goals\n\n"
              "  position 1\n    block_id: b2\n    kind: paragraph\n    content: " +
                  std::string(279, 'x') + "é …\n\n"
                  "  position 2\n    block_id: b3\n    kind: todo\n    content: " + std::string(280, 'y'));
    // One entry means one block read, asking for at most 200 blocks.
    EXPECT_EQ(limits, std::vector<std::size_t>{200});
    ctx.open_page_id = "gone";
    EXPECT_EQ(failure("inspect_open_note"), "Note page not found");
}

TEST_F(NoteTools, ReadNoteShowsKindsAndContent) {
    EXPECT_EQ(failure("read_note", {{"page_id", "  "}}), "page_id is required");
    EXPECT_EQ(failure("read_note"), "page_id is required");
    EXPECT_EQ(ok("read_note", {{"page_id", " p1 "}}), "Title: Plan\n(empty note)");
    page.blocks = {{"b1", "heading", "Goals"}, {"b2", "paragraph", std::string(2001, 'z')}};
    // 2001 letters come back as 2000, with no mark for the cut, unlike the inspect listing.
    EXPECT_EQ(ok("read_note", {{"page_id", "p1"}}),
              "Title: Plan\n\n[heading]\nGoals\n\n[paragraph]\n" + std::string(2000, 'z'));
    EXPECT_EQ(failure("read_note", {{"page_id", "nope"}}), "Note page not found");
    // The two calls refused for a blank or absent id never reached the store, and " p1 " arrived
    // trimmed.
    EXPECT_EQ(opened, (std::vector<std::string>{"p1", "p1", "nope"}));
}

TEST_F(NoteTools, SearchClampsItsLimitAndListsHits) {
    EXPECT_EQ(failure("search_notes", {{"query", " "}}), "query is required");
    struct Case {
        nlohmann::json limit;
        std::size_t asked;
    };
    // Whole numbers from zero up are held within 1 to 15, so 0 asks for 1 and 40 for 15. A
    // negative number, a string, a fraction or null takes the default of 5 instead of being
    // clamped.
    const Case cases[] = {{0, 1}, {40, 15}, {15, 15}, {3, 3}, {-2, 5}, {"7", 5}, {2.5, 5}, {nullptr, 5}};
    for (const auto& c : cases) {
        // Earlier cases left their limit here, and the comparison below expects a single entry.
        limits.clear();
        EXPECT_EQ(ok("search_notes", {{"query", "goals"}, {"limit", c.limit}}), "No notes matched that query.");
        EXPECT_EQ(limits, std::vector<std::size_t>{c.asked}) << c.limit.dump();
    }
    // The excerpt of 281 letters is cut to 280, and a hit without a title still gets its title
    // line, left blank.
    hits = {{"p1", "Plan", "block", std::string(281, 'e')}, {"p2", std::nullopt, "proposal", "short"}};
    EXPECT_EQ(ok("search_notes", {{"query", "goals"}}),
              "- page_id: p1\n  title: Plan\n  kind: block\n  excerpt: " + std::string(280, 'e') +
                  "\n- page_id: p2\n  title: \n  kind: proposal\n  excerpt: short");
}

TEST_F(NoteTools, WithoutTheNotesStoreTheReadsSaySo) {
    set_note_store_hooks({});
    // With a page open the session check passes, so the failure comes from the absent store.
    ctx.open_page_id = "p1";
    EXPECT_EQ(failure("inspect_open_note"), "notes store not available");
    EXPECT_EQ(failure("read_note", {{"page_id", "p1"}}), "notes store not available");
    EXPECT_EQ(failure("search_notes", {{"query", "q"}}), "notes store not available");
}

}  // namespace
}  // namespace qv::agent::test
