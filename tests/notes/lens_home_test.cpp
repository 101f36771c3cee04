// The notes home's Topics, Actions and Meetings lists from a real listener.db: topics grouped
// by name, actions with the meeting or page they came from, and the meetings the notebook holds
// something of, grouped by knowledge domain or by page.
#include "notes/lens_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notes/qel_work.h"
#include "notes_fixture.h"

namespace qv::notes::lens_home {
namespace {

using Json = nlohmann::ordered_json;

// Also an expected value: a topic held by a single block is checked against this whole sentence as
// its description.
constexpr std::string_view kPricing = "Legal approved the new pricing for the enterprise plan starting in March.";
constexpr std::string_view kQuote = "Dana sends Acme the revised enterprise quote by Friday so the renewal closes in March.";

// Each test writes rows straight into the database and then reads one of the three lists back. All
// blocks made by block() sit on page p1, so its title is the name to expect wherever a result
// falls back to the page.
struct LensHomeTest : ::testing::Test, test::NotesDb {
    void SetUp() override {
        // A fatal failure here leaves SetUp before the page exists, and gtest then skips the test
        // body.
        ASSERT_TRUE(qel_work::ensure_qel_work_schema(db));
        page("p1");
        exec("UPDATE note_pages SET title = 'Acme renewal' WHERE id = 'p1'");
    }
    // sort_order is 1 for every block, so a test that expects an order has to pass distinct
    // `updated` times.
    void block(std::string_view id, std::string_view kind, std::string_view content, std::string_view semantic = "{}",
               std::string_view updated = "2026-03-01 10:00:00") {
        exec("INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, sort_order, updated_at) "
             "VALUES (?1, 'p1', ?2, ?3, ?4, 1, ?5)",
             {id, kind, content, semantic, updated});
    }
    // `source_id` is the id of the row of that type, such as a highlight, not the id of its
    // session. The row id joins block and type ("b1" and "highlight" give "b1highlight"), so a
    // block can take one source of each type without repeating an id.
    void source(std::string_view block_id, std::string_view type, std::string_view source_id) {
        exec("INSERT INTO note_sources (id, block_id, source_type, source_id, quote) VALUES (?1 || ?2, ?1, ?2, ?3, "
             "'We approved it')",
             {block_id, type, source_id});
    }
    // An ended session gets its start time as its end time. With `ended` false, ended_at is NULL,
    // which is what makes a meeting "in_progress" instead of "recorded".
    void session(std::string_view id, std::string_view title, std::string_view started, bool ended = true) {
        exec("INSERT INTO sessions (id, title, started_at, ended_at) VALUES (?1, ?2, ?3, ?4)",
             {id, title, started, ended ? db::Param(std::string(started)) : db::Param(nullptr)});
    }
    // Takes any reader that accepts the database and returns a result that tests false on error.
    // It throws because gtest's ASSERT macros need a void function; the exception fails the test
    // with the reader's own message.
    template <class F>
    Json list(F&& read) {
        auto r = read(db);
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
};

TEST_F(LensHomeTest, TopicsAreGroupedByNameWithTheirBlocksNewestFirst) {
    block("b1", "text", kPricing, R"({"topics":["Enterprise pricing","Legal"]})", "2026-03-01 10:00:00");
    // Differs from b1's topic only in its capital letter, so both blocks must fall under one
    // topic, whose id uses the lower-case form.
    block("b2", "text", kQuote, R"({"topics":["enterprise pricing"]})", "2026-03-02 09:00:00");
    const Json topics = list(topics_home);
    ASSERT_EQ(topics.size(), 2u) << topics.dump(1);
    EXPECT_EQ(topics[0]["id"], "topic:enterprise pricing");
    EXPECT_EQ(topics[0]["item_count"], 2);
    EXPECT_EQ(topics[0]["last_activity_at"], "2026-03-02 09:00:00");
    // b2 was updated on 2 March and b1 on 1 March, so b2 leads. The outer parentheses keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(topics[0]["recent_block_ids"], (Json{"b2", "b1"}));
    EXPECT_EQ(topics[0]["sub_topics"], Json::array());
    EXPECT_EQ(topics[1]["name"], "Legal");
    EXPECT_EQ(topics[1]["description"], kPricing);
    // ordered_json keeps keys in the order they were inserted, so this fixes the order of the
    // fields as well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : topics[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "item_count", "description", "last_activity_at", "sub_topics",
                                              "recent_block_ids"}));
}

TEST_F(LensHomeTest, ActionsNameTheMeetingOrThePageTheyCameFrom) {
    session("s1", "Q3 Budget Review", "2026-03-01 09:00:00");
    exec("INSERT INTO meeting_notes (id, session_id, text) VALUES ('n1', 's1', 'Send the revised quote')");
    block("from-meeting", "action", kQuote);
    source("from-meeting", "meeting_note", "n1");
    // Has no source row, so the page stands in as its origin. The checklist marker must be gone
    // from the title checked below.
    block("typed", "action", "- [ ] Book the legal review of the data terms with the procurement team.");
    const Json actions = list(actions_home);
    ASSERT_EQ(actions.size(), 2u) << actions.dump();
    // Keyed by block id so that the checks don't depend on the order of the actions.
    std::map<std::string, Json> by_block;
    for (const auto& a : actions) by_block[a["block_id"]] = a;
    EXPECT_EQ(by_block["from-meeting"]["source_kind"], "meeting");
    // The block's source names note n1; the reader has to go on from that note to its session, s1.
    EXPECT_EQ(by_block["from-meeting"]["source_id"], "s1");
    EXPECT_EQ(by_block["from-meeting"]["source_title"], "Q3 Budget Review");
    EXPECT_EQ(by_block["typed"]["source_kind"], "note");
    EXPECT_EQ(by_block["typed"]["source_id"], "p1");
    EXPECT_EQ(by_block["typed"]["source_title"], "Acme renewal");
    EXPECT_EQ(by_block["typed"]["title"], "Book the legal review of the data terms with the procurement team.");
    EXPECT_EQ(by_block["typed"]["owner"], nullptr);
}

TEST_F(LensHomeTest, MeetingsLinkedToNotesAreGroupedByDomainThenByPage) {
    session("s1", "Q3 Budget Review", "2026-03-01 09:00:00");
    session("s2", "Weekly sync", "2026-03-03 09:00:00", false);
    // The newest session of the four, mentioned only by the rejected proposal below, so it must
    // not appear at all.
    session("s3", "Not in the notebook", "2026-03-04 09:00:00");
    session("s4", "Pending in the inbox", "2026-03-02 09:00:00");
    exec("INSERT INTO highlights (id, session_id, type, text) VALUES ('h1', 's1', 'key', 'Budget at 40k')");
    // Gives s2 its domain: block b2 cites topic t1, and t1 carries d1.
    exec("INSERT INTO meeting_topics (id, session_id, topic_name, domain_id, start_time) VALUES ('t1', 's2', 'Hiring', "
         "'d1', 0)");
    // The text holds a real line break, and only the part before it is expected as the domain's
    // description.
    exec("INSERT INTO domain_index (id, name, briefing_text) VALUES ('d1', 'Hiring', 'Open roles and interviews.\nMore')");
    exec("INSERT INTO local_insights (id, session_id, type, content) VALUES ('i1', 's1', 'summary', 'The budget held.')");
    block("b1", "text", kPricing);
    source("b1", "highlight", "h1");
    block("b2", "text", kQuote);
    source("b2", "meeting_topic", "t1");
    // No block cites s4. A pending proposal is enough to list it, through the session_id inside
    // its source reference, and the target page p1 decides its group.
    exec("INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, after_preview, "
         "user_visible_diff, source_refs_json, status) VALUES ('pr1', 'add_block', 'p1', 'Add', 'r', 'x', 'x', "
         "'[{\"source_type\":\"meeting_note\",\"source_id\":\"n9\",\"session_id\":\"s4\"}]', 'pending')");
    // Same shape as the proposal above but rejected, so its session s3 stays out.
    exec("INSERT INTO note_proposals (id, proposal_type, target_page_id, title, rationale, after_preview, "
         "user_visible_diff, source_refs_json, status) VALUES ('pr2', 'add_block', 'p1', 'Add', 'r', 'x', 'x', "
         "'[{\"source_type\":\"meeting_note\",\"source_id\":\"n8\",\"session_id\":\"s3\"}]', 'rejected')");
    const Json groups = list(meetings_home);
    ASSERT_EQ(groups.size(), 2u) << groups.dump();
    EXPECT_EQ(groups[0]["domain"], (Json{{"id", "domain:d1"}, {"name", "Hiring"}, {"description", "Open roles and interviews."}}));
    ASSERT_EQ(groups[0]["meetings"].size(), 1u);
    EXPECT_EQ(groups[0]["meetings"][0]["kind"], "in_progress");
    // Neither s1 nor s4 has a topic with a domain, so both are grouped under the title of page p1.
    EXPECT_EQ(groups[1]["domain"]["name"], "Acme renewal");
    ASSERT_EQ(groups[1]["meetings"].size(), 2u);
    // Newest first inside a group: s4 started on 2 March, s1 on 1 March.
    EXPECT_EQ(groups[1]["meetings"][0]["session_id"], "s4");
    // The whole object is compared, so an added field breaks this check; with ordered_json a
    // changed key order does too.
    EXPECT_EQ(groups[1]["meetings"][1],
              (Json{{"session_id", "s1"}, {"title", "Q3 Budget Review"}, {"kind", "recorded"},
                    {"briefing_summary", "The budget held."}, {"started_at", "2026-03-01 09:00:00"}}));
}

TEST_F(LensHomeTest, AnotherAccountsNotebookAndMeetingsAreNotListed) {
    page("theirs", "account:other", "nb2");
    exec("INSERT INTO sessions (id, title, started_at, local_scope) VALUES ('s9', 'Theirs', '2026-03-01', 'account:other')");
    exec("INSERT INTO highlights (id, session_id, type, text) VALUES ('h9', 's9', 'key', 'x')");
    // Written out because block() writes only to p1. This one row could feed all three lists: its
    // topics feed the first, its kind the second and its highlight source the third, so each empty
    // result below depends on the scope being respected.
    exec("INSERT INTO note_blocks (id, page_id, kind, content, semantic_json) VALUES ('b9', 'theirs', 'action', ?1, "
         "'{\"topics\":[\"Theirs\"]}')",
         {kQuote});
    source("b9", "highlight", "h9");
    // An empty result has to be an empty array; null would not compare equal.
    EXPECT_EQ(list(topics_home), Json::array());
    EXPECT_EQ(list(actions_home), Json::array());
    EXPECT_EQ(list(meetings_home), Json::array());
}

}  // namespace
}  // namespace qv::notes::lens_home
