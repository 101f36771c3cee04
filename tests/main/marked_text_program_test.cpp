// What others wrote reaches the model marked in every request a chat makes, with or without
// tools, driven through the real program (outside_world.h): the calendar entry's title and
// description in the prep chat and the research planning it starts, the meeting's title and the
// list of preps the general and meeting chats route by, and the notes chat's open page blocks.
#include <fstream>

#include "main/outside_world.h"
#include "support/outside_marks.h"

namespace qv::main {
namespace {

namespace marked_text_program_test {

struct MarkedText : OutsideWorld {
    // How often each sentinel was shown, and how often outside a marked block, per request kind
    // (the system prompt's first line names it).
    struct Count {
        int seen = 0;
        std::vector<std::string> unmarked;   // the first line of each request that showed it bare
    };
    std::map<std::string, Count> counted(const std::vector<std::string>& sentinels) {
        std::map<std::string, Count> out;
        std::ifstream log(model_log());
        for (std::string line; std::getline(log, line);) {
            const json body = json::parse(line, nullptr, false);
            if (!body.is_object()) continue;
            const auto messages = body.value("messages", json::array());
            std::string kind = messages.empty() || !messages[0].value("content", json()).is_string()
                                   ? std::string("?")
                                   : messages[0]["content"].get<std::string>().substr(0, 60);
            for (const auto& m : messages) {
                const std::string content = m.value("content", json()).is_string() ? m["content"].get<std::string>() : "";
                const std::string shown = test::shown_marks(content);
                for (const auto& s : sentinels) {
                    for (auto at = shown.find(s); at != std::string::npos; at = shown.find(s, at + 1)) {
                        ++out[s].seen;
                        const auto open = shown.rfind("<outside source=", at);
                        const auto close = shown.rfind("\n</outside>", at);
                        if (open == std::string::npos || (close != std::string::npos && close > open))
                            out[s].unmarked.push_back(kind);
                    }
                }
            }
        }
        return out;
    }
};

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
    const auto counts = counted(sentinels);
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
