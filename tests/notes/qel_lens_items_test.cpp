// Lens items a Qel pass extracts, through the scripted model-server double: the request, the
// gates each proposed item must pass, and their rows in a real listener.db.
#include "notes/qel_lens_items.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/database.h"
#include "meeting/grounding_fixture.h"
#include "notes/qel_work.h"
#include "notes_fixture.h"

namespace qv::notes::qel_work {
namespace {

using Json = nlohmann::json;

// The sources of the whole pass. An item that names none of its own gets these. The innermost
// pairs form one object, so this is an array of one source.
const Json kPassRefs = Json::array({{{"source_type", "meeting_note"}, {"source_id", "n1"}}});

// A proposed item every gate keeps, numbered so the kept ones can be told apart.
Json good_item(int n) {
    // The number goes into the title only, so two items with different numbers pass or fail the
    // gates alike.
    return Json{{"lens", "decisions"},
                {"title", fmt::format("Enterprise pricing approved, option {}", n)},
                {"summary",
                 "Legal approved the new enterprise pricing for the March launch. Sales can now quote the three new "
                 "tiers to renewing customers. The pricing review notes record the sign-off."},
                {"status", "decided"},
                {"item", {{"owner", "Dana"}, {"why", "Renewals start in March."}}}};
}

struct LensItemsTest : test::FakeEngineTest {
    void SetUp() override { settle_readiness(); }
    // Wraps the list under the "items" key, the shape the tool call must have; the test of
    // malformed answers bypasses this helper.
    void reply_items(const Json& items) {
        srv.push({.body = test::tool_call_reply("extract_lens_items", Json{{"items", items}}.dump())});
    }
    // The inputs are fixed because the first test compares the request built from them word for
    // word.
    Result<std::vector<NoteLensItem>> extract() {
        return extract_lens_items(engine, "p1",
                                  R"({"root":{"children":[{"type":"paragraph","children":[{"text":"Pricing"}]}]}})",
                                  "## Decisions\n- Pricing approved", kPassRefs);
    }
};

TEST_F(LensItemsTest, ForcesTheToolAndKeepsAtMostSixteen) {
    Json items = Json::array();
    // Four more than the limit. The last title kept is option 15, so the first sixteen stay in the
    // model's order.
    for (int i = 0; i < 20; ++i) items.push_back(good_item(i));
    reply_items(items);
    auto got = extract();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 16u);
    EXPECT_EQ(got->back().title, "Enterprise pricing approved, option 15");

    auto body = last_chat();
    EXPECT_EQ(body["tool_choice"], "required");
    EXPECT_EQ(body["tools"][0]["function"]["name"], "extract_lens_items");
    EXPECT_EQ(body["tools"][0]["function"]["parameters"], lens_items_schema());
    EXPECT_EQ(body["max_tokens"], 1700);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["messages"][0]["content"],
              "Extract semantic notebook lens items for the topics, actions, decisions, and meetings lenses.");
    const auto user = body["messages"][1]["content"].get<std::string>();
    // The document reaches the model as its plain text, not as JSON. In the sources, source_id
    // comes before source_type although kPassRefs lists them the other way round, because
    // nlohmann::json sorts object keys.
    EXPECT_TRUE(user.starts_with("Open document:\nPricing\n\nQel output:\n## Decisions\n- Pricing approved\n\n"
                                 "Sources:\n[{\"source_id\":\"n1\",\"source_type\":\"meeting_note\"}]\n\nEvery item "
                                 "must be understandable without opening the note."))
        << user;
    EXPECT_TRUE(user.ends_with("If the context/evidence is thin, omit the item instead of inventing a high-level "
                               "label."));
    const auto schema = lens_items_schema();
    EXPECT_EQ(schema["properties"]["items"]["items"]["properties"]["lens"]["enum"], Json({"topics", "actions", "decisions", "meetings"}));
}

TEST_F(LensItemsTest, ItemsPastTheSixteenthAreNeverRead) {
    Json items = Json::array();
    // "people" is not a known lens, so these sixteen are all dropped. The good items after them
    // are not used to fill the gap: the cut to sixteen comes before the gates.
    for (int i = 0; i < 16; ++i) items.push_back(Json{{"lens", "people"}, {"title", "x"}, {"summary", "y"}});
    for (int i = 0; i < 4; ++i) items.push_back(good_item(i));
    reply_items(items);
    auto got = extract();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST_F(LensItemsTest, AFailedCallIsAnErrorUnlikeAnAnswerWithoutItems) {
    // A server error and an "items" value that is not an array are both errors, while an empty
    // array is a valid answer. The difference matters because store_lens_items, given an empty
    // list, deletes the work's earlier items.
    srv.push({.status = 500, .body = "{\"error\":\"boom\"}"});
    EXPECT_FALSE(extract());
    srv.push({.body = test::tool_call_reply("extract_lens_items", R"({"items":"none"})")});
    EXPECT_FALSE(extract());
    reply_items(Json::array());
    auto none = extract();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
}

// The builder's gates, one proposed item at a time.
TEST(LensItemBuilder, Gates) {
    // Starts from an item that passes and changes only the named fields, so a rejection points to
    // them. A null value removes the field instead of storing a null.
    auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
        Json item = good_item(1);
        for (const auto& [key, value] : changes) {
            if (value.is_null())
                item.erase(key);
            else
                item[key] = value;
        }
        return item;
    };
    // Twenty number words plus "pricing budget review" make 23, one short of what a topic without
    // details needs; adding "approved" gives the 24 that pass.
    const std::string twenty_three = "one two three four five six seven eight nine ten eleven twelve thirteen "
                                     "fourteen fifteen sixteen seventeen eighteen nineteen twenty pricing budget review";
    struct Case {
        const char* name;
        Json proposed;
        bool kept;
    };
    // The lens is trimmed but compared with its case, so "topics " passes and "Topics" does not.
    // The word check on titles ignores case, as "VALIDATION" shows. Both topic cases empty the
    // item so that the length of the summary alone decides.
    const Case cases[] = {
        {"good", good_item(1), true},
        {"lens with a trailing space", with({{"lens", "topics "}}), true},
        {"lens capitalised", with({{"lens", "Topics"}}), false},
        {"unknown lens", with({{"lens", "people"}}), false},
        {"title of spaces", with({{"title", "   "}}), false},
        {"summary not a string", with({{"summary", 7}}), false},
        {"not an object", Json("decisions"), false},
        {"action titled Validation", with({{"lens", "actions"}, {"title", "VALIDATION of the pricing sheet"}}), false},
        {"topic of 23 words without details",
         with({{"lens", "topics"}, {"title", "Enterprise pricing"}, {"summary", twenty_three}, {"item", Json::object()}}),
         false},
        {"topic of 24 words without details",
         with({{"lens", "topics"},
               {"title", "Enterprise pricing"},
               {"summary", twenty_three + " approved"},
               {"item", Json::object()}}),
         true},
        {"placeholder title", with({{"title", "Decision TBD"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page id comes from the argument; the proposal carries none.
        auto item = build_lens_item(c.proposed, "p1", kPassRefs);
        EXPECT_EQ(item.has_value(), c.kept);
        if (item) {
            EXPECT_EQ(item->page_id, "p1");
        }
    }
}

// The context gate alone: the benchmark after it wants more words than a short action has.
TEST(LensItemHasContext, ADetailStandsInForALongSummary) {
    const std::string five = "Dana sends the quote Friday.";
    const std::string fourteen = "Dana sends Acme the revised quote on Friday so the renewal call can go ahead.";
    struct Case {
        const char* lens;
        std::string summary;
        Json item;
        bool fits;
    };
    // A detail helps a short summary only if it is a non-blank string inside an object: a blank
    // owner, the number 3 or a bare string does not count. Talk of a validation check fails an
    // action despite its owner and longer summary, and an unknown lens fails whatever else it has.
    const Case cases[] = {
        {"actions", five, Json{{"owner", "Dana"}}, true},
        {"actions", five, Json{{"owner", "  "}}, false},
        {"actions", five, Json{{"owner", 3}}, false},
        {"actions", fourteen, Json::object(), true},
        {"actions", fourteen + " This is a validation check.", Json{{"owner", "Dana"}}, false},
        {"decisions", five, Json{{"due", "March"}}, true},
        {"meetings", five, Json("owner Dana"), false},
        {"people", fourteen, Json{{"owner", "Dana"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lens) + ": " + c.summary + " " + c.item.dump());
        EXPECT_EQ(lens_item_has_context(c.lens, "Send Acme the quote", c.summary, c.item), c.fits);
    }
}

TEST(LensItemBuilder, FieldsOfAKeptItem) {
    // Sets each optional field, to show that values given by the item win over the defaults tested
    // further down.
    Json proposed = good_item(1);
    proposed["anchor_text"] = "  Pricing approved  ";
    proposed["source_refs"] = Json::array({{{"source_type", "highlight"}, {"source_id", "h1"}}});
    proposed["score"] = 3;
    auto kept = build_lens_item(proposed, "p1", kPassRefs);
    ASSERT_TRUE(kept);
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(kept->id.size(), 36u);
    EXPECT_EQ(kept->lens, "decisions");
    EXPECT_EQ(kept->status, "decided");
    EXPECT_EQ(kept->anchor, Json({{"anchor_text", "Pricing approved"}}));
    EXPECT_EQ(kept->source_refs, proposed["source_refs"]);
    // A score given by the item is kept as it is, even above 1.
    EXPECT_EQ(kept->score, 3.0);
    // The benchmark result is stored inside the item, next to the model's own fields.
    EXPECT_EQ(kept->item["quality_benchmark"]["status"], "ready");
    EXPECT_EQ(kept->item["owner"], "Dana");
    // Times are not set on building; a stored row has them.
    EXPECT_TRUE(kept->created_at.empty());

    // An empty source list counts as none given, so the refs of the pass are used. A missing
    // status becomes "active", and the score is the benchmark's divided by 100, so 80 would give
    // 0.8.
    Json bare = good_item(1);
    bare["source_refs"] = Json::array();
    bare.erase("status");
    auto defaults = build_lens_item(bare, "p1", kPassRefs);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->anchor, Json({{"anchor_text", ""}}));
    EXPECT_EQ(defaults->source_refs, kPassRefs);
    EXPECT_EQ(defaults->status, "active");
    const auto benchmark = defaults->item["quality_benchmark"]["score"].get<int>();
    EXPECT_DOUBLE_EQ(defaults->score, benchmark / 100.0);

    // An item that is plain text is kept as text. It has no fields, so no quality_benchmark is
    // added to it.
    Json text_item = good_item(1);
    text_item["item"] = "owner Dana, due March, approved by legal";
    auto plain = build_lens_item(text_item, "p1", kPassRefs);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->item, "owner Dana, due March, approved by legal");
}

TEST(EnrichedLensSummary, AddsOnlyWhatTheSummaryLacks) {
    const std::string summary = "Legal approved the March pricing. Renewals start in March.";
    // The detail already stands in the summary once its spaces are trimmed, so nothing is added
    // and only the summary's own padding goes.
    EXPECT_EQ(enriched_lens_summary("  " + summary + " ", Json{{"why", " Renewals start in March. "}}), summary);
    // Each added detail gets its label and a paragraph of its own, with the context ahead of the
    // reason although the reason is written first here. The blank evidence and the numeric quote
    // are skipped.
    EXPECT_EQ(enriched_lens_summary(summary, Json{{"why", "Sales can quote it"}, {"context", "Q1 review"},
                                                  {"evidence", "  "}, {"source_quote", 4}}),
              summary + "\n\nContext: Q1 review\n\nWhy it matters: Sales can quote it");
    // Plain text in place of an object has no named details to add.
    EXPECT_EQ(enriched_lens_summary(summary, Json("why")), summary);
}

struct LensRowsTest : ::testing::Test, test::NotesDb {
    // The order counts: the schema first, then the page, then the two works that the stored items
    // refer to.
    void SetUp() override {
        ASSERT_TRUE(ensure_qel_work_schema(db));
        page("p1");
        exec("INSERT INTO note_ai_blocks (id, page_id, prompt, title) VALUES ('w1', 'p1', 'x', 'x'), "
             "('w2', 'p1', 'x', 'x')");
    }
    // The condition is pasted into the SQL, so it must use the alias l; the default "1" is true
    // for every row. Sorting by title keeps the order of the rows fixed.
    std::vector<NoteLensItem> read(std::string_view where = "1") {
        return db
            .query(fmt::format("SELECT {} FROM note_lens_items l WHERE {} ORDER BY l.title", kLensItemColumns, where),
                   {}, row_lens_item)
            .value();
    }
};

TEST_F(LensRowsTest, StoringReplacesOnlyTheWorksOwnItems) {
    auto a = build_lens_item(good_item(1), "p1", kPassRefs);
    auto b = build_lens_item(good_item(2), "p1", kPassRefs);
    ASSERT_TRUE(a && b);
    // The row of w2 goes in first, so that storing for w1 afterwards would reveal a delete that
    // reached too far.
    ASSERT_TRUE(store_lens_items(db, "w2", "p1", {*b}));
    ASSERT_TRUE(store_lens_items(db, "w1", "p1", {*a}));
    auto rows = read("l.work_id = 'w1'");
    ASSERT_EQ(rows.size(), 1u);
    // The built item has no times, so they are taken from the row; everything else must come back
    // from the database unchanged.
    auto stored = *a;
    stored.created_at = rows[0].created_at;
    stored.updated_at = rows[0].updated_at;
    EXPECT_EQ(rows[0], stored);
    EXPECT_FALSE(rows[0].created_at.empty());

    // An empty list still replaces: it removes the items of w1 and leaves that of w2.
    ASSERT_TRUE(store_lens_items(db, "w1", "p1", {}));
    EXPECT_EQ(count("note_lens_items", "work_id = 'w1'"), 0);
    EXPECT_EQ(count("note_lens_items", "work_id = 'w2'"), 1);
}

TEST_F(LensRowsTest, AFailedInsertLeavesTheEarlierItems) {
    auto a = build_lens_item(good_item(1), "p1", kPassRefs);
    ASSERT_TRUE(store_lens_items(db, "w1", "p1", {*a}));
    auto b = build_lens_item(good_item(2), "p1", kPassRefs);
    // By then the old item has been deleted and the first new one inserted, so both steps must be
    // undone together: only a's row may remain, without b.
    auto c = *b;   // the same id twice breaks the primary key at the second insert
    auto r = store_lens_items(db, "w1", "p1", {*b, c});
    ASSERT_FALSE(r);
    auto rows = read();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, a->id);
}

TEST_F(LensRowsTest, BrokenJsonReadsAsEmptyValues) {
    // Written with plain SQL to get text into the JSON columns that does not parse.
    exec("INSERT INTO note_lens_items (id, page_id, work_id, lens, title, summary, anchor_json, source_refs_json, "
         "item_json, score) VALUES ('l1', 'p1', 'w1', 'topics', 'Pricing', 'About pricing', '{', 'nope', '{\"a\":', 1)");
    auto rows = read();
    ASSERT_EQ(rows.size(), 1u);
    // Each column falls back to an empty value of its own type, an object or an array, and the
    // rest of the row is still read.
    EXPECT_EQ(rows[0].anchor, Json::object());
    EXPECT_EQ(rows[0].source_refs, Json::array());
    EXPECT_EQ(rows[0].item, Json::object());
    EXPECT_EQ(rows[0].score, 1.0);
}

}  // namespace
}  // namespace qv::notes::qel_work
