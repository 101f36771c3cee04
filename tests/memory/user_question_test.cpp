/*
 * Follows a user question through its life: created as pending, then answered or dismissed, with
 * the row in the database, the event sent out and the log line checked at the steps. The calls
 * write to the database and report through an event sink, which the tests replace with a recorder.
 * A call that fails must leave the sink and the log empty. Rows built by hand check how stored
 * text turns back into JSON.
 */
#include "memory/user_question.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/uuid.h"
#include "db/state.h"
#include "meeting_fixture.h"
#include "support/log_capture.h"

namespace qv::memory {
namespace user_question_test {

// Copies both views into strings, because a string_view does not own its text and the tests read
// the events after the call has returned.
struct RecordedEvents final : EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    void deliver(std::string_view event, std::string_view payload) override { events.emplace_back(event, payload); }
};

struct UserQuestionTest : ::testing::Test, qv::test::MeetingDb {
    RecordedEvents sink;
    qv::test::LogCapture log{true};
    // Questions from ask() belong to session s1, and create fails for a session that does not
    // exist.
    UserQuestionTest() { session("s1"); }

    UserQuestion ask(const nlohmann::json& context = nlohmann::json::object()) {
        auto q =
            user_question::create(sink, db, "s1", "speaker_change_ambiguous", "Did the speaker change here?", context);
        // EXPECT rather than ASSERT, since ASSERT macros return nothing and cannot be used in a
        // function with a return value. On failure the test goes on with a default question.
        EXPECT_TRUE(q) << q.error().message();
        return q ? *q : UserQuestion{};
    }
    std::string stored(std::string_view id, std::string_view column) {
        // The column is pasted in as SQL, so an expression such as a COALESCE works too. A missing
        // row makes at(0) throw, which fails the test.
        return qv::test::texts(db, fmt::format("SELECT {} FROM user_questions WHERE id = '{}'", column, id)).at(0);
    }
};

TEST_F(UserQuestionTest, CreateStoresCompactContextAndAnnouncesTheQuestion) {
    auto q = ask(nlohmann::json::parse(R"({"seq": 12})"));
    EXPECT_TRUE(is_uuid(q.id));
    EXPECT_EQ(stored(q.id, "context"), R"({"seq":12})");
    EXPECT_EQ(stored(q.id, "status"), "pending");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "user_question:created");
    // ordered_json keeps the keys as they stand in the text. Plain json would sort them and hide a
    // wrong order.
    auto payload = nlohmann::ordered_json::parse(sink.events[0].second);
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "kind", "prompt", "context", "status", "answer",
                                              "created_at", "answered_at"}));
    EXPECT_EQ(payload["context"], nlohmann::ordered_json::parse(R"({"seq":12})"));
    EXPECT_EQ(payload["status"], "pending");
    EXPECT_EQ(payload["answer"], nullptr);
    EXPECT_EQ(payload["answered_at"], nullptr);
    // Built in memory: RFC 3339 with an explicit UTC offset.
    EXPECT_TRUE(payload["created_at"].get<std::string>().ends_with("+00:00")) << payload["created_at"];
    EXPECT_EQ(log.lines_starting("[user-question]"),
              std::vector<std::string>{
                  fmt::format("[user-question] created id={} kind=speaker_change_ambiguous session=s1", q.id)});
}

TEST_F(UserQuestionTest, AStoreFailureEmitsNothing) {
    auto q = user_question::create(sink, db, "no-such-session", "speaker_identity_unknown", "Who is this?", nullptr);
    ASSERT_FALSE(q);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(log.lines_starting("[user-question]").empty());
}

TEST_F(UserQuestionTest, AnswersRoundTripAsJsonValues) {
    struct Case {
        const char* name;
        nlohmann::json answer;
        std::string stored;
    };
    // The object is given with speaker first but stored with name first, because nlohmann::json
    // sorts its keys.
    const Case cases[] = {
        {"string", "yes", R"("yes")"},
        {"object", nlohmann::json::parse(R"({"speaker": 2, "name": "Dana"})"), R"({"name":"Dana","speaker":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = ask();
        // ask() has already delivered a created event, which would make the count below 2.
        sink.events.clear();
        ASSERT_TRUE(user_question::answer(sink, db, q.id, c.answer));
        EXPECT_EQ(stored(q.id, "answer"), c.stored);
        EXPECT_EQ(stored(q.id, "status"), "answered");
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].first, "user_question:answered");
        // The stored text goes in without extra quotes, so the answer is a JSON value in the
        // payload: {"answer":"yes",...} and not a string that holds JSON.
        EXPECT_EQ(sink.events[0].second, fmt::format(R"({{"answer":{},"id":"{}"}})", c.stored, q.id));

        // A row with fixed times shows that from_row passes a stored time on unchanged, without
        // the offset that a freshly created question carries.
        auto row = db::UserQuestionRow{
            q.id, "s1", "k", "p", "{}", "answered", c.stored, "2026-12-16 10:00:00", "2026-12-16 10:00:05"};
        nlohmann::ordered_json back = from_row(row);
        EXPECT_EQ(back["answer"], c.answer);
        EXPECT_EQ(back["answered_at"], "2026-12-16 10:00:05");
    }
}

TEST_F(UserQuestionTest, DismissClearsTheAnswer) {
    auto q = ask();
    // Answering first gives the dismissal a value to clear.
    ASSERT_TRUE(user_question::answer(sink, db, q.id, "yes"));
    sink.events.clear();
    ASSERT_TRUE(user_question::dismiss(sink, db, q.id));
    // In SQL, NULL joined to text is NULL, so without COALESCE the cleared answer would swallow
    // the status as well.
    EXPECT_EQ(stored(q.id, "COALESCE(answer, 'NULL') || '|' || status"), "NULL|dismissed");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0],
              (std::pair<std::string, std::string>{"user_question:dismissed", fmt::format(R"({{"id":"{}"}})", q.id)}));
    EXPECT_TRUE(log.contains(fmt::format("[user-question] dismissed id={}", q.id)));
}

TEST_F(UserQuestionTest, AnUnknownIdIsAnErrorAndEmitsNothing) {
    auto answered = user_question::answer(sink, db, "no-such-question", "yes");
    auto dismissed = user_question::dismiss(sink, db, "no-such-question");
    for (const auto* r : {&answered, &dismissed}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message(), "Question not found: no-such-question");
    }
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(log.lines_starting("[user-question]").empty());
}

TEST_F(UserQuestionTest, StoredTextThatIsNotJsonReadsAsNull) {
    // Neither JSON column parses here: the context is broken, and the answer is a bare yes where
    // valid JSON would be "yes" with its quotes. The row still loads, with both read as null.
    auto row =
        db::UserQuestionRow{"q1", "s1", "k", "p", "{not json", "answered", "yes", "2026-12-16 10:00:00", std::nullopt};
    auto q = from_row(row);
    EXPECT_EQ(q.answer, std::nullopt);
    nlohmann::ordered_json j = q;
    EXPECT_EQ(j.dump(), R"({"id":"q1","session_id":"s1","kind":"k","prompt":"p","context":null,"status":"answered",)"
                        R"("answer":null,"created_at":"2026-12-16 10:00:00","answered_at":null})");
}

}  // namespace user_question_test
}  // namespace qv::memory
