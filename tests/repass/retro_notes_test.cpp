// Retrospective meeting notes on a real listener.db with the scripted model server: pieces and
// what each is told, the one repair on the judge's word, the tags that record the fit, and the
// single meeting-notes note per session.
#include <gtest/gtest.h>

#include "db/notes.h"
#include "grounding_fixture.h"
#include "llm/llm_priority.h"
#include "meeting/grounding/measure.h"
#include "meeting_pass_fixture.h"
#include "repass/retro_notes.h"

namespace qv::repass {
namespace {

using nlohmann::json;
using test::kPassSession;
namespace grounding = meeting::grounding;

const std::string kDraft =
    "## Summary\nThe team reviewed the roadmap and moved the beta launch from June 3 to June 17 because the legal "
    "review is still open.\n## Decisions\n- Ship the beta on June 17 (owner: Dana).\n## Action Items\n- [ ] **Dana** "
    "sends the checklist to Legal by Friday.";

// Wraps the measurement in a tool call reply, so the same helper serves any verdict. The name must
// match the tool the measuring step expects, otherwise the scripted verdict would not be read as
// one.
std::string judge(const json& raw) { return test::tool_call_reply("measure_against_target", raw.dump()); }

struct RetroNotesTest : test::MeetingPassTest {
    RetroNotesTest() { settle_readiness(); }
    Result<std::uint32_t> run() { return generate_notes_retroactive(db, host, kPassSession); }
    // Reads every note of the session and keeps those tagged as meeting notes. Tests check the
    // size of this list because a rerun has to replace its note, not add a second one.
    std::vector<db::MeetingNote> meeting_notes() {
        std::vector<db::MeetingNote> out;
        const auto notes = db::get_notes(db, kPassSession).value();
        // Tags are stored as JSON text. Searching with the quotes included matches the whole tag,
        // not a longer tag that happens to contain these words.
        for (const auto& n : notes)
            if (n.tags.find("\"meeting-notes\"") != std::string::npos) out.push_back(n);
        return out;
    }
    // A judged needs-work fit: verified, with a gap to repair.
    void judged_needs_work() {
        // Replies are used in the order they are queued, so call this after the replies for the
        // pieces and before the one for the repair.
        srv.push({.body = judge({{"pass", false}, {"verdict", "needs_work"}, {"score", 60},
                                 {"missed_anchors", {"budget"}}})});
    }
};

TEST(RetroPieces, CutByCharactersNeverInsideOne) {
    EXPECT_EQ(retro_pieces(std::string(6000, 'a')).size(), 1u);
    const std::string long_text = std::string(6000, 'a') + "b";
    // The limit is 6,000 characters, inclusive: 6,000 give one piece, while 6,001 give a full
    // piece and a second one holding only "b".
    EXPECT_EQ(retro_pieces(long_text), (std::vector<std::string_view>{std::string(6000, 'a'), "b"}));
    std::string accented;
    // Each "é" is one character in two bytes, so 6,001 of them take 12,002 bytes. The first piece
    // holds 6,000 characters, which is 12,000 bytes, and the last "é" moves on whole. A limit
    // counted in bytes would cut after 3,000.
    for (int i = 0; i < 6001; ++i) accented += "\xC3\xA9";
    const auto pieces = retro_pieces(accented);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 12000u);
    EXPECT_EQ(pieces[1], "\xC3\xA9");
    EXPECT_TRUE(retro_pieces("").empty());
}

TEST(RetroNoteTags, RecordTheFit) {
    struct Case {
        const char* name;
        grounding::TargetFit fit;
        bool repaired;
        json want;
    };
    grounding::TargetFit missed;
    missed.verdict = "needs_work";
    missed.fit = 62;
    missed.verification_status = "verified";
    // Seven anchors are given but the expected tag lists five: the list is cut to the first five
    // and joined with "|".
    missed.missed_anchors = {"a1", "a2", "a3", "a4", "a5", "a6", "a7"};
    // The verdict is left at its default here, and the tag then reads "unmeasured" with the score
    // still attached. The unverified status adds a separate tag of its own.
    grounding::TargetFit unmeasured;
    unmeasured.fit = 40;
    unmeasured.verification_status = "unverified";
    grounding::TargetFit ready;
    ready.verdict = "ready";
    ready.fit = 90;
    ready.verification_status = "verified";
    const Case cases[] = {
        {"missed_anchors", missed, true,
         {"ai", "meeting-notes", "target-fit:needs_work:62", "target-missed:a1|a2|a3|a4|a5", "target-fit-repaired"}},
        {"unmeasured", unmeasured, false,
         {"ai", "meeting-notes", "target-fit:unmeasured:40", "target-fit-unverified"}},
        {"ready", ready, false, {"ai", "meeting-notes", "target-fit:ready:90"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the dumped text fixes the order of the tags as well as their content.
        EXPECT_EQ(retro_note_tags(c.fit, c.repaired), c.want.dump());
    }
}

TEST_F(RetroNotesTest, TheSecondPieceIsToldWhatTheFirstCovered) {
    rows(1, [](int) { return std::string(5996, 'w'); });   // "You: " + 5,996 = 6,001 characters
    chat("Roadmap review.");
    chat("## Summary\nFirst part.");
    chat(kDraft);
    // The judge is not scripted: it fails, so the fit stays unverified and nothing is repaired.
    EXPECT_EQ(run().value(), 1u);
    // Four requests: the opening summary, the two pieces and the judge that fails. The indexes
    // below follow from this, with request 1 for the first piece and request 2 for the second.
    ASSERT_EQ(chat_count(), 4u);
    EXPECT_EQ(user_message(1).find("Previous sections covered:"), std::string::npos);
    EXPECT_NE(user_message(2).find("=== Meeting Info ===\nMeeting: Roadmap sync\n\n\nPrevious sections covered:\n"
                                   "## Summary\nFirst part.\n\n\nContinuing from where we left off:\n\n"),
              std::string::npos);
    // The text is one character over the limit, so the second piece is a single "w". Nothing of
    // the first piece is sent again except the notes made from it.
    EXPECT_TRUE(user_message(2).ends_with("=== Full Transcript ===\nw"));
    EXPECT_EQ(chats()[1]["max_tokens"], 4000);

    const auto notes = meeting_notes();
    ASSERT_EQ(notes.size(), 1u);
    // The notes of the pieces are joined in order with one newline and no heading between them.
    EXPECT_EQ(notes[0].text, "## Summary\nFirst part.\n" + kDraft);
    EXPECT_TRUE(notes[0].tags.ends_with(R"(,"target-fit-unverified"])")) << notes[0].tags;
    EXPECT_EQ(logs.lines_starting("[retro-notes] Stored meeting notes for session 5e55a0f1 (").size(), 1u);
}

TEST_F(RetroNotesTest, AJudgedGapGetsExactlyOneRepair) {
    rows(3);
    chat("Summary.");
    chat(kDraft);
    judged_needs_work();
    // The reply comes in a markdown fence, and the stored text below has none. The fence has to be
    // removed before the repair is stored.
    chat("```markdown\n## Summary\nRevised with the budget.\n```");
    EXPECT_EQ(run().value(), 1u);
    ASSERT_EQ(chat_count(), 4u);
    EXPECT_NE(user_message(3).find("=== Review findings (observed gaps) ===\n- anchor not addressed in the output: "
                                   "budget"),
              std::string::npos);
    const auto notes = meeting_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, "## Summary\nRevised with the budget.");
    EXPECT_EQ(notes[0].tags, json({"ai", "meeting-notes", "target-fit:needs_work:60", "target-missed:budget",
                                   "target-fit-repaired"})
                                 .dump());
    EXPECT_TRUE(logs.contains(fmt::format("[retro-notes] Stored meeting notes for session 5e55a0f1 ({} chars; target "
                                          "fit needs_work 60/100; one repair pass applied)",
                                          notes[0].text.size())));
}

TEST_F(RetroNotesTest, AnEmptyRepairKeepsTheDraft) {
    rows(3);
    chat("Summary.");
    chat(kDraft);
    judged_needs_work();
    // Once the fence is removed nothing is left. The repair request still counts among the four,
    // but the draft stays and the repaired tag is left out, since that tag records a repair that
    // was used.
    chat("```markdown\n```");
    EXPECT_EQ(run().value(), 1u);
    EXPECT_EQ(chat_count(), 4u);
    const auto notes = meeting_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, kDraft);
    EXPECT_EQ(notes[0].tags.find("target-fit-repaired"), std::string::npos);
}

TEST_F(RetroNotesTest, ASecondRunReplacesTheFirstNote) {
    rows(3);
    // Each run uses up four replies, so they are queued afresh every time. The run number at the
    // end of the draft shows which note survived.
    for (int run_no = 0; run_no < 2; ++run_no) {
        chat("Summary.");
        chat(kDraft + " Run " + std::to_string(run_no));
        judged_needs_work();
        chat("```markdown\n```");
        EXPECT_EQ(run().value(), 1u);
    }
    const auto notes = meeting_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].text.ends_with(" Run 1"));

    // A failed store keeps the earlier note and is the command's error.
    chat("Summary.");
    chat(kDraft);
    judged_needs_work();
    chat("```markdown\n```");
    // The fault hits the insert itself. If the old note were removed first and not restored on
    // failure, the two checks at the end would find no note.
    db.inject_fault({.sql_contains = "INSERT INTO meeting_notes"});
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to store meeting notes: disk I/O error");
    EXPECT_EQ(meeting_notes().size(), 1u);
    EXPECT_TRUE(meeting_notes()[0].text.ends_with(" Run 1"));
}

TEST_F(RetroNotesTest, NothingToStore) {
    // This run makes no request: the count of two further down comes entirely from the next run,
    // which asks for the summary and one piece and does not go on to the judge.
    EXPECT_EQ(run().value(), 0u);   // no rows
    rows(3);
    chat("Summary.");
    chat("  \n ");
    EXPECT_EQ(run().value(), 0u);   // the only piece answered blank
    EXPECT_EQ(chat_count(), 2u);

    // Live work is given priority for the next minute while the rows are still there. The run must
    // stop before its first request, so the count stays at two. The lanes are reset afterwards
    // because this value is global and would reach later tests.
    llm::llm_priority::LIVE_PRIORITY_UNTIL_MS = llm::llm_priority::now_ms() + 60'000;
    EXPECT_EQ(run().value(), 0u);
    EXPECT_TRUE(logs.contains("[retro-notes] Skipping — live_priority_active"));
    test::reset_lanes();
    EXPECT_EQ(chat_count(), 2u);
    EXPECT_TRUE(meeting_notes().empty());
}

}  // namespace
}  // namespace qv::repass
