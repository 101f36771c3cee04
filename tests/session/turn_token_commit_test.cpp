// The system turn stream's token commit on a real SQLite file through the real door.
#include "session/turn_token_commit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "session/session_fixture.h"
#include "session/system_row_bounds.h"
#include "support/log_capture.h"

namespace qv::session {
namespace turn_token_commit_test {

// NaN stands for a time the recogniser did not give. Ordered comparisons with it are false, so a
// span can only be taken from the tokens whose times are finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Tokens = std::vector<TokenTiming>;

TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    return TokenTiming{.text = std::move(text), .start = start, .end = end, .prob = prob};
}

// Sentences of five one-second words, 5 s each, from `from` seconds.
Tokens sentences(std::size_t count, double from = 0.0) {
    static const char* kWords[] = {" We", " met", " at", " noon", " today."};
    Tokens out;
    // Token i runs from `from` + i to `from` + i + 1, and every fifth word closes a sentence.
    // sentences(6, 10.0) gives 30 tokens from 10 s to 40 s.
    for (std::size_t i = 0; i < count * 5; ++i) {
        const double start = from + static_cast<double>(i);
        out.push_back(tok(kWords[i % 5], start, start + 1.0));
    }
    return out;
}

// dir and events come before state because its initializer uses both, and members are destroyed in
// reverse order, so the state goes first.
struct TurnTokenCommitTest : ::testing::Test {
    test::TempDir dir{"turn-token-commit"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);
    std::string sid = new_uuid_v4();

    void SetUp() override {
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        diarization::oracle::begin_session(sid);
        // The first row committed takes number 4, which the tests look for in the stored row and
        // in the log line.
        state->next_sequence_number.store(4);
    }
    void TearDown() override { diarization::oracle::end_session(); }

    std::size_t commit(Tokens tokens) {
        return commit_turn_stream_committed_tokens(*state, &events, sid, std::move(tokens),
                                                   diarization::WriteSource::initial_insert_turn_stream, "lane");
    }
    // Joins the columns of each row into one string, in time order. In SQLite || gives NULL as
    // soon as one operand is NULL, so a match also shows that all five columns are filled.
    std::vector<std::string> stored() {
        return test::texts(state->db, fmt::format("SELECT sequence_number || '|' || speaker || '|' || speaker_index || "
                                                  "'|' || audio_source || '|' || text FROM segments WHERE session_id = "
                                                  "'{}' ORDER BY start_time",
                                                  sid));
    }
};

TEST_F(TurnTokenCommitTest, BlocksWithoutASpanOrTextCommitNothing) {
    struct Case {
        const char* name;
        Tokens tokens;
    };
    // The first three blocks give no usable span: no tokens, no finite time, or an end equal to
    // the start. The last has a span of 1 s but only white space as text.
    const Case cases[] = {
        {"none", {}},
        {"no_finite_time", {tok(" Hi", kNaN, kNaN), tok(" there", kNaN, kNaN)}},
        {"no_length", {tok(" Hi", 2.0, 2.0)}},
        {"blank_text", {tok(" ", 1.0, 1.5), tok("\t", 1.5, 2.0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commit(c.tokens), 0u);
    }
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(state->next_sequence_number.load(), 4) << "no number is spent on nothing";
}

TEST_F(TurnTokenCommitTest, ABlockIsOnePendingRowBoundedAtStorage) {
    // Tokens without a start give the row no time, but their text.
    EXPECT_EQ(commit({tok(" Good", kNaN, 1.5), tok(" morning", 1.5, 2.0), tok(".", kNaN, kNaN)}), 1u);
    EXPECT_EQ(stored(), (std::vector<std::string>{"4|(pending)|-1|system|Good morning."}));
    // Only " morning" has both times, so it alone sets the span, although all three tokens are
    // counted and add their text.
    EXPECT_TRUE(logs.contains("[turn-stream] lane committing seq=4 tokens=3 span=1.50-2.00 rows=1 text=\"Good morning.\""));

    // 30 s at a 10 s cap: the answer is the count without hints.
    const Tokens block = sentences(6, 10.0);
    const std::size_t want = bounded_system_token_ranges_with_hints(block, {}, 10.0).size();
    // Fewer than three ranges would mean the block was hardly cut, and the equal counts below
    // would then show little.
    EXPECT_GE(want, 3u);
    EXPECT_EQ(commit(block), want);
    // The extra one is the row of the first block, which is still in the table.
    EXPECT_EQ(stored().size(), 1 + want) << "no hints were recorded, so the door cuts the same";
    EXPECT_EQ(events.named("transcript:segment").size(), 1 + want);
}

}  // namespace turn_token_commit_test
}  // namespace qv::session
