// What others wrote reaches the model marked in every request a chat makes, with or without
// tools, driven through the real program (outside_world.h): the calendar entry's title and
// description in the prep chat and the research planning it starts, the meeting's title and the
// list of preps the general and meeting chats route by, and the notes chat's open page blocks.
#include "main/outside_world.h"

namespace qv::main {
namespace {

namespace marked_text_program_test {

using MarkedText = OutsideWorld;

TEST_F(MarkedText, EveryRequestOfEveryChatShowsOthersTextMarked) {
    std::string page_id;
    with_db([&](db::Database& db) {
        ASSERT_TRUE(db.execute("UPDATE meeting_prep SET title = 'Acme renewal PREPTITLE7' WHERE id = ?1", {prep_a}));
        ASSERT_TRUE(db::update_meeting_prep_field(db, prep_a, "goal", "CALTEXT7 agree the renewal"));
        ASSERT_TRUE(db.execute("UPDATE sessions SET title = 'Weekly sync TITLETEXT7' WHERE id = ?1", {meeting}));
    });
    const json page_row = call_json("create_note_page", {{"title", "Acme"}});
    page_id = page_row.value("id", "");
    ASSERT_FALSE(page_id.empty()) << page_row.dump();
    call_json("add_note_block", {{"pageId", page_id}, {"kind", "text"}, {"content", "BLOCKTEXT7 pasted from a mail"}});

    ASSERT_EQ(ask(Chat::General, "Hello"), json("Done."));
    std::filesystem::remove(model_log());
    for (Chat c : {Chat::Prep, Chat::Meeting, Chat::General}) EXPECT_EQ(ask(c, "How are we doing?"), json("Done.")) << chat_name(c);
    call_json("chat_notes", {{"question", "What is on this page?"}, {"pageId", page_id}});

    const std::vector<std::string> sentinels = {"PREPTITLE7", "CALTEXT7", "TITLETEXT7", "BLOCKTEXT7"};
    const auto counts = showings(sentinels);
    for (const auto& s : sentinels) {
        SCOPED_TRACE(s);
        const auto it = counts.find(s);
        ASSERT_NE(it, counts.end()) << "the model was never shown it";
        EXPECT_GT(it->second.seen, 0);
        std::cout << "[figures] " << s << ": shown " << it->second.seen << " times, " << it->second.unmarked.size()
                  << " of them unmarked\n";
        EXPECT_EQ(it->second.unmarked, std::vector<std::string>{});
    }
}

}  // namespace marked_text_program_test

}  // namespace
}  // namespace qv::main
