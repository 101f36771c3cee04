// The Qel work store on a real listener.db: the record as the page reads it, the state changes
// between passes, creating or resetting a work, and the scope rule that hides other accounts'
// works.
#include "notes/qel_work.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "core/time.h"
#include "notes/document_store.h"
#include "notes/qel_work_events.h"
#include "notes_fixture.h"

namespace qv::notes::qel_work {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Drops the value and keeps the error, so calls with different result types can share one table of
// operations.
template <class T>
Status status_of(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Fixture that creates the work tables itself and writes rows by SQL, so a test can start from a
// state that the public calls would not produce directly.
struct QelWorkTest : ::testing::Test, test::NotesDb {
    void SetUp() override { ASSERT_TRUE(ensure_qel_work_schema(db)); }
    // A work with fixed columns; `extra` sets more of them ("mode = 'living', run_count = 3").
    void work(std::string_view id, std::string_view page_id, std::string_view extra = "") {
        // The fixed past timestamps let a test notice that updated_at moved. Mode and status are
        // left to the column defaults, and each work starts with one feed entry and a proposal, so
        // that clearing or keeping them can be seen.
        exec("INSERT INTO note_ai_blocks (id, page_id, prompt, title, live_feed_json, proposal_payload_json, "
             "created_at, updated_at) VALUES (?1, ?2, 'Summarise the pricing talks', 'Pricing summary', "
             "'[{\"title\":\"Qel started\"}]', '{\"markdown\":\"# Pricing\"}', '2026-01-02 03:04:05', "
             "'2026-01-02 03:04:05')",
             {id, page_id});
        // `extra` is pasted in as SQL, so text values need their own quotes. The id is still bound
        // as a parameter.
        if (!extra.empty()) exec(fmt::format("UPDATE note_ai_blocks SET {} WHERE id = ?1", extra), {id});
    }
    // Every column of the work, to show that a refused call changed nothing.
    std::string row_of(std::string_view id) {
        // quote() turns NULL into the word NULL. Without it a single NULL column would make the
        // whole joined text NULL, and two different rows would compare as equal.
        return text(fmt::format("SELECT quote(mode) || quote(status) || quote(title) || quote(live_feed_json) || "
                                "quote(proposal_payload_json) || quote(next_run_after) || quote(auto_apply) || "
                                "quote(updated_at) FROM note_ai_blocks WHERE id = '{}'",
                                id));
    }
    Json feed_of(std::string_view id) {
        return Json::parse(text(fmt::format("SELECT live_feed_json FROM note_ai_blocks WHERE id = '{}'", id)));
    }
};

// Compares the full text of the record, because the order of the keys is part of what is being
// checked. ordered_json keeps the order in which the keys were written, while the plain Json type
// would sort them by name.
TEST_F(QelWorkTest, RecordWritesItsNineteenKeysInOrder) {
    page("p1");
    exec("INSERT INTO note_ai_blocks (id, page_id, mode, source_policy, status, prompt, title, criteria_json, "
         "anchor_json, target_preview, live_feed_json, proposal_payload_json, source_refs_json, lens_items_json, "
         "run_count, created_at, updated_at, last_run_at, next_run_after) VALUES ('w1', 'p1', 'living', "
         "'research_ok', 'live', 'Keep the risks current', 'Risks', '[\"names owners\"]', '{\"workId\":\"w1\"}', "
         "'Risks so far', '[]', '{}', '[{\"source_type\":\"note_block\"}]', '[]', 2, '2026-01-02 03:04:05', "
         "'2026-01-02 04:00:00', '2026-01-02 04:00:00', NULL)");
    auto w = get_note_qel_work_data(db, "w1");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(OJson(*w).dump(),
              R"({"id":"w1","page_id":"p1","mode":"living","source_policy":"research_ok","status":"live",)"
              R"("prompt":"Keep the risks current","title":"Risks","criteria":["names owners"],)"
              R"("anchor":{"workId":"w1"},"target_preview":"Risks so far","live_feed":[],"proposal_payload":{},)"
              R"("source_refs":[{"source_type":"note_block"}],"lens_items":[],"run_count":2,)"
              R"("created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 04:00:00",)"
              R"("last_run_at":"2026-01-02 04:00:00","next_run_after":null})");
}

// A damaged column falls back to an empty value of its own kind, an object for the anchor and
// arrays for the lists, and does not fail the read or disturb the columns around it. Both broken
// text and an empty string are covered.
TEST_F(QelWorkTest, ColumnsThatAreNotJsonReadAsTheirFallback) {
    page("p1");
    work("w1", "p1", "anchor_json = 'not json', criteria_json = '{', lens_items_json = ''");
    auto w = get_note_qel_work_data(db, "w1");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->anchor, Json::object());
    EXPECT_EQ(w->criteria, Json::array());
    EXPECT_EQ(w->lens_items, Json::array());
    EXPECT_EQ(w->title, "Pricing summary");
    EXPECT_EQ(w->proposal_payload, Json({{"markdown", "# Pricing"}}));
    EXPECT_EQ(w->live_feed.size(), 1u);
}

// A work on another account's page must look exactly like one that does not exist, so both ids
// give the same error from every operation. The rows are compared before and after, since an error
// alone would not prove that nothing was written.
TEST_F(QelWorkTest, MissingOrOtherScopeWorksAreNotFoundAndStayUnchanged) {
    page("p1");
    // Puts p2 under another account, which places w2 out of scope even though it sits in the same
    // tables.
    page("p2", "account:other", "nb2");
    work("w1", "p1");
    work("w2", "p2");
    // Wraps each call as a function from id to Status, so one loop can check them all. A new
    // operation that takes a work id belongs in this table.
    const std::pair<const char*, std::function<Status(const char*)>> ops[] = {
        {"get", [&](const char* id) -> Status { return status_of(get_note_qel_work_data(db, id)); }},
        {"pause", [&](const char* id) -> Status { return status_of(pause_note_qel_work_data(db, id)); }},
        {"resume", [&](const char* id) -> Status { return status_of(resume_note_qel_work_data(db, id)); }},
        {"accept",
         [&](const char* id) -> Status {
             // Passes a document, so that accepting w2 would change page p2 if the scope rule were
             // checked too late.
             return status_of(accept_note_qel_work_data(db, id, std::string("{}")));
         }},
        {"reject", [&](const char* id) -> Status { return status_of(reject_note_qel_work_data(db, id)); }},
    };
    const auto w2_before = row_of("w2");
    // The version is included because a save could store the same document again and still raise
    // it.
    const auto page2_before = text("SELECT quote(document_json) || document_version FROM note_pages WHERE id = 'p2'");
    for (const auto& [name, op] : ops)
        for (const char* id : {"missing", "w2"}) {
            SCOPED_TRACE(std::string(name) + " " + id);
            auto r = op(id);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Query returned no rows");
        }
    EXPECT_EQ(row_of("w2"), w2_before);
    EXPECT_EQ(text("SELECT quote(document_json) || document_version FROM note_pages WHERE id = 'p2'"), page2_before);
    EXPECT_EQ(count("note_ai_blocks"), 2);

    for (const char* id : {"missing", "w2"}) {
        // Checked apart from the table because this call words its error differently.
        auto r = set_note_qel_work_auto_apply_data(db, id, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "work not found");
    }
    EXPECT_EQ(row_of("w2"), w2_before);
    // The same call on a work within scope succeeds, which shows that the refusals above come from
    // the scope and not from the call itself.
    auto on = set_note_qel_work_auto_apply_data(db, "w1", true);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(*on, Json({{"auto_apply", true}, {"work_id", "w1"}}));
    EXPECT_EQ(text("SELECT auto_apply FROM note_ai_blocks WHERE id = 'w1'"), "1");
}

// The reply says "accepted" for every mode, but the stored status depends on it: a one-off work is
// closed as "accepted", while a living one stays "live" to go on refreshing. A caller therefore
// cannot take the stored status from the reply.
TEST_F(QelWorkTest, AcceptClearsTheProposalAndAnswersAcceptedWhateverTheMode) {
    page("p1");
    work("once", "p1");
    work("living", "p1", "mode = 'living', status = 'live', run_count = 2");
    for (const auto& [id, stored] : {std::pair{"once", "accepted"}, std::pair{"living", "live"}}) {
        SCOPED_TRACE(id);
        auto reply = accept_note_qel_work_data(db, id, std::nullopt);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(*reply, Json({{"changed", true}, {"status", "accepted"}}));
        auto w = get_note_qel_work_data(db, id);
        EXPECT_EQ(w->status, stored);
        EXPECT_EQ(w->proposal_payload, Json::object());
        // The feed grows by one entry at the end, and the entry already there is left exactly as
        // it was.
        ASSERT_EQ(w->live_feed.size(), 2u);
        EXPECT_EQ(w->live_feed[0], Json({{"title", "Qel started"}}));
        EXPECT_EQ(w->live_feed[1]["title"], "Suggestion accepted");
        EXPECT_EQ(w->live_feed[1]["summary"], "The proposed note change was applied to the document.");
        EXPECT_EQ(w->live_feed[1]["source_refs"], Json::array());
    }
    // Without a document the page is left as it was.
    EXPECT_EQ(text("SELECT quote(document_json) || ' ' || document_version FROM note_pages WHERE id = 'p1'"), "NULL 1");

    // With a document, accepting also saves it to the page as given and raises the version from 1
    // to 2. The step above passed none and left the version at 1.
    work("with-doc", "p1");
    const std::string merged =
        R"({"root":{"type":"root","children":[{"type":"paragraph","children":[{"type":"text","text":"Merged"}]}]}})";
    ASSERT_TRUE(accept_note_qel_work_data(db, "with-doc", merged));
    EXPECT_EQ(text("SELECT document_json || ' ' || document_version FROM note_pages WHERE id = 'p1'"), merged + " 2");
}

// Both outcomes clear the proposal and answer "rejected". A living work differs in its feed entry
// and in staying "live", because dismissing one suggestion does not end the work; a standing work
// is treated like a one-off.
TEST_F(QelWorkTest, RejectDismissesALivingWorkAndRejectsAnyOther) {
    page("p1");
    work("once", "p1", "status = 'ready'");
    work("standing", "p1", "mode = 'standing', status = 'ready'");
    work("living", "p1", "mode = 'living', status = 'live'");
    struct Case {
        const char* id;
        const char* entry;
        const char* status;
    };
    for (auto c : {Case{"once", "Proposal rejected", "rejected"}, Case{"standing", "Proposal rejected", "rejected"},
                   Case{"living", "Suggestion dismissed", "live"}}) {
        SCOPED_TRACE(c.id);
        auto reply = reject_note_qel_work_data(db, c.id);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(*reply, Json({{"changed", true}, {"status", "rejected"}}));
        auto w = get_note_qel_work_data(db, c.id);
        EXPECT_EQ(w->status, c.status);
        EXPECT_EQ(w->proposal_payload, Json::object());
        EXPECT_EQ(w->live_feed.back()["title"], c.entry);
        EXPECT_EQ(w->live_feed.back()["summary"], "Qel kept the note unchanged.");
    }
}

// A pause keeps the planned time, while a resume clears it and sets the work to "working", so the
// old time cannot make it due a second time.
TEST_F(QelWorkTest, PauseAndResume) {
    page("p1");
    work("w1", "p1", "mode = 'living', next_run_after = '2026-01-02 05:00:00'");
    auto paused = pause_note_qel_work_data(db, "w1");
    ASSERT_TRUE(paused) << paused.error().message();
    EXPECT_EQ(paused->status, "paused");
    EXPECT_EQ(paused->next_run_after, "2026-01-02 05:00:00");
    // The row was written with a fixed old timestamp, so any other value proves that the pause
    // touched it.
    EXPECT_NE(paused->updated_at, "2026-01-02 03:04:05");
    auto resumed = resume_note_qel_work_data(db, "w1");
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(resumed->status, "working");
    EXPECT_EQ(resumed->next_run_after, std::nullopt);
}

// The title given by the user becomes the target preview, while the work's own title stays the
// working one until a pass has finished. The cadence is kept in the anchor, where cadence_modifier
// reads it.
TEST_F(QelWorkTest, AStandingWorkIsDueAtOnce) {
    page("p1");
    auto w = create_standing_note_qel_work_data(db, "p1", "Weekly risks", "List new risks", "hourly");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->mode, "standing");
    EXPECT_EQ(w->source_policy, "local_first");
    EXPECT_EQ(w->status, "working");
    EXPECT_EQ(w->title, "Qel is working");
    EXPECT_EQ(w->target_preview, "Weekly risks");
    EXPECT_EQ(w->anchor, Json({{"cadence", "hourly"}, {"targetPreview", "Weekly risks"}}));
    // next_run_at is not among the record's keys, so it is checked by SQL. The comparison works on
    // text because SQLite's date format sorts in time order.
    EXPECT_EQ(count("note_ai_blocks", "next_run_at IS NOT NULL AND next_run_at <= datetime('now')"), 1);
}

// An anchor without a workId makes a new work; one that names an existing work resets that work in
// place. The reset replaces the request, mode, policy, page and preview, and keeps what earlier
// passes produced.
TEST_F(QelWorkTest, CreateStartsAFeedAndResetKeepsTheWorksHistory) {
    page("p1");
    page("p2");
    auto made = create_note_qel_work_job_data(db, "p1", Json::object(), "Draft the agenda", "once", "local_first");
    ASSERT_TRUE(made) << made.error().message();
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(made->id.size(), 36u);
    EXPECT_EQ(made->status, "working");
    EXPECT_EQ(made->title, "Qel is working");
    EXPECT_EQ(made->target_preview, std::nullopt);
    ASSERT_EQ(made->live_feed.size(), 1u);
    const auto& entry = made->live_feed[0];
    EXPECT_EQ(entry["title"], "Qel started");
    EXPECT_EQ(entry["summary"], "Local AI is working in the background. You can keep editing this note.");
    EXPECT_EQ(entry["details"], "");
    // The entry's time has to parse as RFC 3339, unlike the work's own columns, which use SQLite's
    // form with a space.
    EXPECT_TRUE(parse_rfc3339(entry["created_at"].get<std::string>()));

    // Gives the work a history of two runs, a lens item and a finished status, so the checks below
    // can tell what a reset keeps from what it starts afresh.
    work("w1", "p1", "run_count = 2, status = 'ready', lens_items_json = '[{\"lens\":\"topics\"}]'");
    auto reset = create_note_qel_work_job_data(db, "p2", Json{{"workId", "w1"}, {"targetPreview", "Agenda"}},
                                               "Redo the agenda", "living", "research_ok");
    ASSERT_TRUE(reset) << reset.error().message();
    EXPECT_EQ(reset->id, "w1");
    EXPECT_EQ(reset->page_id, "p2");
    EXPECT_EQ(reset->status, "working");
    EXPECT_EQ(reset->title, "Qel is working");
    EXPECT_EQ(reset->prompt, "Redo the agenda");
    EXPECT_EQ(reset->mode, "living");
    EXPECT_EQ(reset->source_policy, "research_ok");
    EXPECT_EQ(reset->target_preview, "Agenda");
    // The old feed stands as it was: a reset adds no second "Qel started" entry. The earlier
    // proposal also stays in place until a pass replaces it.
    EXPECT_EQ(reset->live_feed, Json::parse(R"([{"title":"Qel started"}])"));
    EXPECT_EQ(reset->proposal_payload, Json({{"markdown", "# Pricing"}}));
    EXPECT_EQ(reset->run_count, 2);
    EXPECT_EQ(reset->lens_items.size(), 1u);

    // A workId of nothing but spaces counts as absent, so a new work is made.
    auto blank = create_note_qel_work_job_data(db, "p1", Json{{"workId", "   "}}, "Again", "once", "local_first");
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_EQ(blank->id.size(), 36u);
    // The first work, w1 and the blank one; the reset added no row.
    EXPECT_EQ(count("note_ai_blocks"), 3);
}

// The two ways of creating answer differently on a page out of scope. A new work is refused with
// an error, while a reset succeeds but returns the work unchanged, still on p1, so a caller has to
// look at page_id to notice.
TEST_F(QelWorkTest, CreateOnAPageOfAnotherScopeWritesNothing) {
    page("p1");
    page("theirs", "account:other", "nb2");
    work("w1", "p1");
    const auto before = row_of("w1");
    for (const auto& anchor : {Json::object(), Json{{"workId", "w1"}}}) {
        SCOPED_TRACE(anchor.dump());
        auto r = create_note_qel_work_job_data(db, "theirs", anchor, "Draft", "once", "local_first");
        if (anchor.contains("workId")) {
            // A reset onto a page out of scope changes nothing and reads the work back.
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->page_id, "p1");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Note page not found: theirs");
    }
    EXPECT_EQ(count("note_ai_blocks"), 1);
    // Compared after both rounds, so it covers the reset that reported success.
    EXPECT_EQ(row_of("w1"), before);
}

// Modes and policies are matched exactly, including case. Anything else, such as "Living" or an
// empty string, falls back to "once" and "local_first" without an error.
TEST_F(QelWorkTest, ModesPoliciesAndTheTargetPreview) {
    page("p1");
    struct Case {
        const char* mode;
        const char* policy;
        const char* want_mode;
        const char* want_policy;
    };
    for (auto c : {Case{"living", "research_ok", "living", "research_ok"},
                   Case{"standing", "local_only", "standing", "local_only"},
                   Case{"Living", "LOCAL_ONLY", "once", "local_first"}, Case{"", "web", "once", "local_first"}}) {
        SCOPED_TRACE(c.mode);
        auto w = create_note_qel_work_job_data(db, "p1", Json::object(), "Draft", c.mode, c.policy);
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(w->mode, c.want_mode);
        EXPECT_EQ(w->source_policy, c.want_policy);
    }
    // One hundred characters over the limit: the first 1200 are kept and three dots are added, so
    // the stored preview is 1203 long.
    const std::string long_preview(1300, 'a');
    auto cut = create_note_qel_work_job_data(db, "p1", Json{{"targetPreview", long_preview}}, "Draft", "once", "");
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->target_preview, std::string(1200, 'a') + "...");
    // A preview that is not text is treated as missing instead of being turned into "7".
    auto not_text = create_note_qel_work_job_data(db, "p1", Json{{"targetPreview", 7}}, "Draft", "once", "");
    ASSERT_TRUE(not_text);
    EXPECT_EQ(not_text->target_preview, std::nullopt);
}

// A page without a document reads as empty text, not as an error, so callers have to tell "no
// document yet" apart from a failed load. A page of another account gives the same error as a
// missing one.
TEST_F(QelWorkTest, LoadPageDocument) {
    page("p1");
    page("theirs", "account:other", "nb2");
    EXPECT_EQ(load_page_document(db, "p1").value(), "");
    exec("UPDATE note_pages SET document_json = '{\"root\":{}}' WHERE id = 'p1'");
    EXPECT_EQ(load_page_document(db, "p1").value(), "{\"root\":{}}");
    for (const char* id : {"theirs", "missing"}) {
        auto r = load_page_document(db, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Query returned no rows");
    }
}

// Callers may leave out the details, but the key is still written as an empty string. The sources
// are stored in whatever JSON form they arrive, as the plain string "kept" shows.
TEST(LiveFeedEntry, HasItsSixKeysWithEmptyDetailsWhenNoneAreGiven) {
    auto a = qel_work_events::live_feed_entry("Proposal ready", "Two risks added", std::nullopt, Json::array({1}));
    auto b = qel_work_events::live_feed_entry("Proposal ready", "", "## Risks", Json("kept"));
    std::vector<std::string> keys;
    // Json keeps its keys sorted by name, so the expected list is alphabetical and an added or
    // missing key would show up here.
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "details", "id", "source_refs", "summary", "title"}));
    EXPECT_EQ(a["details"], "");
    EXPECT_EQ(a["source_refs"], Json::array({1}));
    EXPECT_EQ(b["details"], "## Risks");
    EXPECT_EQ(b["source_refs"], "kept");
    // Each entry gets its own id, even when two are made one right after the other.
    EXPECT_NE(a["id"], b["id"]);
    // The trailing Z marks the time as UTC.
    EXPECT_TRUE(a["created_at"].get<std::string>().ends_with("Z"));
}

}  // namespace
}  // namespace qv::notes::qel_work
