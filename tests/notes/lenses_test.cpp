// Reading the notes lenses from a real listener.db: stored lens items that still pass the gates,
// else fallback items built from the page's blocks.
#include "notes/lenses.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "notes/qel_lens_items.h"
#include "notes/qel_work.h"
#include "notes_fixture.h"

namespace qv::notes::lenses {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPricing = "Legal approved the new pricing for the enterprise plan starting in March.";

// Tests put blocks, stored lens items or both on page p1 and read a lens through lens(). Which
// rows exist decides the path taken: a stored item that passes the gates is returned, otherwise
// items are built from the blocks.
struct LensesTest : ::testing::Test, test::NotesDb {
    void SetUp() override {
        ASSERT_TRUE(qel_work::ensure_qel_work_schema(db));
        page("p1");
    }
    void block(std::string_view id, std::string_view kind, std::string_view content,
               std::string_view semantic = "{}", double order = 1) {
        exec("INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, sort_order) "
             "VALUES (?1, 'p1', ?2, ?3, ?4, ?5)",
             {id, kind, content, semantic, order});
    }
    // The source id is the same for every row because the tests here turn on the source type
    // alone.
    void source(std::string_view block_id, std::string_view type) {
        exec("INSERT INTO note_sources (id, block_id, source_type, source_id, quote) VALUES (?1 || ?2, ?1, ?2, 's1', "
             "'We approved it')",
             {block_id, type});
    }
    // A stored item whose summary and details pass the gates unless `summary` says otherwise.
    void stored(std::string_view id, std::string_view lens, std::string_view title, std::string_view summary,
                double score = 0.8) {
        exec("INSERT INTO note_lens_items (id, page_id, work_id, lens, title, summary, status, item_json, "
             "source_refs_json, score) VALUES (?1, 'p1', NULL, ?2, ?3, ?4, 'open', ?5, ?6, ?7)",
             {id, lens, title, summary, R"({"owner":"Dana","why":"Renewals start in March."})",
              R"([{"source_type":"meeting_note","source_id":"n1"}])", score});
    }
    // Leaving out `page` reads p1, while passing std::nullopt asks for all pages of the scope. A
    // failed read throws, which ends the test with the error's message.
    std::vector<NoteLensItem> lens(std::string_view name, std::optional<std::string> page = "p1") {
        auto r = get_note_lenses_data(db, page, name, Json::object());
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
    // Keeps the order of the items, so comparing the result checks their ranking too.
    static std::vector<std::string> titles(const std::vector<NoteLensItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.title);
        return out;
    }
};

// Long and concrete enough to pass the gates. Where an item with this summary is refused, the
// cause is therefore its title.
const std::string kGoodSummary =
    "Dana sends Acme the revised enterprise quote by Friday so the renewal can close in March. The pricing review "
    "notes record the request.";

TEST_F(LensesTest, UnknownLensNamesAreTopics) {
    block("b1", "text", std::string(kPricing), R"({"topics":["Enterprise pricing"]})");
    // "Actions" is here for its capital letter: lens names are matched exactly, so it is as
    // unknown as "people" or the empty string.
    for (const char* name : {"Actions", "people", "", "topics"}) {
        SCOPED_TRACE(name);
        auto items = lens(name);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].lens, "topics");
        EXPECT_EQ(items[0].title, "Enterprise pricing");
        EXPECT_EQ(items[0].status, "active");
    }
}

TEST_F(LensesTest, AStoredItemThatPassesIsShownAlone) {
    block("b1", "action", "Send Acme the revised enterprise quote before the renewal call on Friday.");
    // The passing item has the lower score, 0.4 against 0.9, so a high score can't carry l2 past
    // the gate. Block b1 would give a fallback item of its own, as the next test shows, but one
    // passing stored item is enough to keep fallbacks out.
    stored("l1", "actions", "Send Acme the revised quote", kGoodSummary, 0.4);
    stored("l2", "actions", "Validation of the quote", kGoodSummary, 0.9);   // an action gate refuses it
    auto items = lens("actions");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "l1");
    // The stored score comes back as it is; the 0.55 minimum of fallback items doesn't apply to
    // it.
    EXPECT_EQ(items[0].score, 0.4);
    // stored() writes no created_at, yet the item must have one.
    EXPECT_FALSE(items[0].created_at.empty());
}

TEST_F(LensesTest, StoredItemsThatAllFailGiveWayToFallbackItems) {
    block("b1", "action", "Send Acme the revised enterprise quote before the renewal call on Friday.");
    // A plain text block, which must not become an action; only b1 yields an item.
    block("b2", "text", std::string(kPricing), "{}", 2);
    stored("l1", "actions", "Validation of the quote", kGoodSummary);
    stored("l2", "actions", "Placeholder", "TBD");
    auto items = lens("actions");
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items[0];
    // Only the prefix can be checked, since the rest of the id changes from call to call.
    EXPECT_TRUE(item.id.starts_with("fallback-actions-")) << item.id;
    EXPECT_EQ(item.title, "Send Acme the revised enterprise quote before the renewal call on Friday.");
    EXPECT_EQ(item.status, "open");
    EXPECT_EQ(item.anchor, Json({{"anchor_text", "Send Acme the revised enterprise quote before the renewal call on "
                                                 "Friday."},
                                 {"block_id", "b1"}}));
    EXPECT_EQ(item.item["quality_benchmark"]["status"], "ready");
    // The benchmark runs on a scale of one hundred and the item's score on a scale of one, with
    // 0.55 as the minimum: a benchmark of 82 gives 0.82, one of 48 gives 0.55.
    EXPECT_DOUBLE_EQ(item.score, std::max(item.item["quality_benchmark"]["score"].get<int>() / 100.0, 0.55));
    // The block itself is added as the last source reference, so a fallback item can be traced
    // even when its block has no sources.
    EXPECT_EQ(item.source_refs.back()["type"], "note_block");
    EXPECT_EQ(item.created_at, text("SELECT created_at FROM note_blocks WHERE id = 'b1'"));
}

TEST_F(LensesTest, TopicCandidatesAreTheTopicsStrings) {
    block("b1", "text", std::string(kPricing), R"({"topics":["Budget"," ",7,"todo"]})");
    // Here `topics` is a bare string instead of an array, so the block offers no candidates.
    block("b2", "text", std::string(kPricing), R"({"topics":"Budget"})", 2);
    EXPECT_EQ(titles(lens("topics")), std::vector<std::string>{"Budget"});
}

TEST(DerivedLensTitle, FirstRealLineWithoutChecklistMarkers) {
    struct Case {
        std::string content;
        std::string title;
    };
    // The third and fourth cases fix the order of stripping: all leading "- [ ]" markers go first,
    // then a "- [x]" marker, with no second pass. So "- [ ] - [ ] - [x] Ship it" loses all three,
    // while "- [x] - [ ] Ship it" keeps its inner marker. The others cover skipped blank lines, a
    // trailing carriage return, the default title when no line has text, and the cut at 90
    // characters.
    const Case cases[] = {
        {"\n  \n- [ ] Send the revised budget\nmore", "Send the revised budget"},
        {"  Call Dana\r\n", "Call Dana"},
        {"- [ ] - [ ] - [x] Ship it", "Ship it"},
        {"- [x] - [ ] Ship it", "- [ ] Ship it"},
        {"\n \n\t\n", "Note item"},
        {std::string(100, 'a'), std::string(90, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(derived_lens_title(c.content), c.title);
    }
}

TEST_F(LensesTest, AnchorTextKeepsTheFirst180CharactersUntrimmed) {
    // 276 characters: two spaces, the 73 of kPricing, one space and 200 times x. The anchor keeps
    // the leading spaces and so ends after 104 x's. The title is trimmed before it is cut to 90,
    // so it holds the sentence, the space and 16 x's.
    const std::string content = "  " + std::string(kPricing) + " " + std::string(200, 'x');
    block("b1", "decision", content);
    auto items = lens("decisions");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].anchor["anchor_text"], content.substr(0, 180));
    EXPECT_EQ(items[0].title.size(), 90u);
}

TEST_F(LensesTest, MeetingsNeedAMeetingSource) {
    block("user", "text", std::string(kPricing));
    // Having a source isn't enough: a user note doesn't count as a meeting, whereas the highlight
    // below does.
    source("user", "user_note");
    block("highlight", "text", "The customer asked for a March start and a discount for three seats.", "{}", 2);
    source("highlight", "highlight");
    auto items = lens("meetings");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].anchor["block_id"], "highlight");
    EXPECT_EQ(items[0].status, "changed");
}

TEST_F(LensesTest, FallbackScoreIsTheBenchmarkOverOneHundred) {
    block("b1", "decision", std::string(kPricing));
    auto items = lens("decisions");
    ASSERT_EQ(items.size(), 1u);
    const int benchmark = items[0].item["quality_benchmark"]["score"].get<int>();
    // Makes sure the 0.55 minimum plays no part, so the next check sees the plain division.
    ASSERT_GE(benchmark, 55);
    EXPECT_DOUBLE_EQ(items[0].score, benchmark / 100.0);
}

TEST_F(LensesTest, TwoCallsGiveTheSameItemsUnderNewIds) {
    block("b1", "decision", std::string(kPricing));
    block("b2", "decision", "We chose the annual plan for Acme because it locks the March price.", "{}", 2);
    auto first = lens("decisions");
    auto second = lens("decisions");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(titles(first), titles(second));
    EXPECT_EQ(first[0].summary, second[0].summary);
    // Fallback ids are made anew on each call, so a caller can't use one to find the same item
    // again later.
    EXPECT_NE(first[0].id, second[0].id);
}

TEST_F(LensesTest, WithoutAPageTheLensSpansTheScopeOnly) {
    page("p2");
    page("theirs", "account:other", "nb2");
    stored("l1", "actions", "Send Acme the revised quote", kGoodSummary);
    // Copies l1, the only row so far, to p2 with a higher score and another title.
    exec("INSERT INTO note_lens_items (id, page_id, lens, title, summary, item_json, score) "
         "SELECT 'l2', 'p2', lens, 'Book the renewal call', summary, item_json, 0.9 FROM note_lens_items");
    // The WHERE clause is needed now that the table holds two rows; without it the SELECT would
    // produce l3 twice. The score of 1 would put this item first if the other account's page were
    // let in.
    exec("INSERT INTO note_lens_items (id, page_id, lens, title, summary, item_json, score) "
         "SELECT 'l3', 'theirs', lens, 'Their action', summary, item_json, 1 FROM note_lens_items WHERE id = 'l1'");
    // Ordered by score across pages: 0.9 for the item on p2, then stored()'s default 0.8 for the
    // one on p1.
    EXPECT_EQ(titles(lens("actions", std::nullopt)),
              (std::vector<std::string>{"Book the renewal call", "Send Acme the revised quote"}));
    EXPECT_EQ(titles(lens("actions", "p2")), std::vector<std::string>{"Book the renewal call"});
}

}  // namespace
}  // namespace qv::notes::lenses
