// Child rows of a turn-stream commit: repeats from overlapping decodes dropped when unstable,
// the normalised words they are compared by, time order, and the stored row a new one may
// overlap (from a real SQLite file).
#include "session/live_child_cleanup.h"

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

// A system row of the given words, one token each of `step` seconds from `start`.
Segment words_row(std::uint32_t seq, const std::vector<std::string>& words, double start, float prob = 0.95f,
                  double step = 0.3) {
    Segment s;
    s.sequence_number = seq;
    s.audio_source = "system";
    s.start_time_seconds = start;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double t = start + step * static_cast<double>(i);
        s.tokens.push_back({.text = " " + words[i], .start = t, .end = t + step, .prob = prob});
        s.text += (i ? " " : "") + words[i];
    }
    s.end_time_seconds = start + step * static_cast<double>(words.size());
    s.confidence = prob;
    return s;
}

std::vector<std::uint32_t> seqs(const std::vector<Segment>& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& r : rows) out.push_back(r.sequence_number);
    return out;
}

TEST(DuplicateClaims, UnstableRepeatsOfFiveWordsOrMoreGo) {
    const std::vector<std::string> five = {"we", "can", "ship", "it", "friday"};
    const std::vector<std::string> four = {"we", "can", "ship", "it"};
    // The first row spans 0-1.5 s.
    auto backwards = words_row(2, five, 1.6, 0.95f);
    std::swap(backwards.tokens[1].start, backwards.tokens[3].start);
    struct Case {
        const char* name;
        std::vector<Segment> rows;
        std::vector<std::uint32_t> kept;
    };
    const Case cases[] = {
        {"unsure_repeat", {words_row(1, five, 0.0), words_row(2, five, 1.8, 0.80f)}, {1}},
        {"sure_repeat_moving_forward", {words_row(1, five, 0.0), words_row(2, five, 1.8, 0.95f)}, {1, 2}},
        {"sure_repeat_running_backwards", {words_row(1, five, 0.0), backwards}, {1}},
        {"four_word_repeat", {words_row(1, five, 0.0), words_row(2, four, 1.8, 0.5f)}, {1, 2}},
        {"four_word_reference", {words_row(1, four, 0.0), words_row(2, four, 1.2, 0.5f)}, {1, 2}},
        {"starts_0.41_s_later", {words_row(1, five, 0.0), words_row(2, five, 1.91, 0.5f)}, {1, 2}},
        // Two rows that together repeat the reference: both go.
        {"split_repeat",
         {words_row(1, five, 0.0), words_row(2, {"we", "can", "ship"}, 1.6, 0.5f),
          words_row(3, {"it", "friday"}, 2.5, 0.5f), words_row(4, {"then", "we", "rest"}, 3.1, 0.99f)},
         {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs{true};
        EXPECT_EQ(seqs(filter_adjacent_duplicate_live_child_claims(c.rows)), c.kept);
        const std::size_t drops = c.kept.size() < c.rows.size() ? 1 : 0;
        EXPECT_EQ(logs.lines_starting("[turn-stream] dropped ").size(), drops);
    }
    test::LogCapture logs{true};
    filter_adjacent_duplicate_live_child_claims({words_row(1, five, 0.0), words_row(2, five, 1.8, 0.80f)});
    EXPECT_TRUE(logs.contains("[turn-stream] dropped 1 unstable duplicate live child claim(s) after seq=1 matched_words=5"));
}

TEST(DuplicateClaims, WordsAreLetterAndDigitRunsLowerCased) {
    EXPECT_EQ(normalized_live_child_words("Don’t STOP—now, it's 3PM!"),
              (std::vector<std::string>{"dont", "stop", "now", "its", "3pm"}));
    EXPECT_EQ(normalized_live_child_words("Ça VA? ... Ÿes"), (std::vector<std::string>{"ça", "va", "ÿes"}));
    EXPECT_TRUE(normalized_live_child_words(" -- ").empty());
}

TEST(ChildCleanup, RowsComeOutInTimeOrder) {
    std::atomic<std::int32_t> sequence{50};
    const std::vector<std::string> words = {"so", "that", "is", "settled", "then."};
    auto rows = cleanup_live_system_child_segments(
        {words_row(7, words, 3.0), words_row(9, words, 1.0), words_row(8, words, 1.0)}, {}, 0.0, sequence);
    EXPECT_EQ(seqs(rows), (std::vector<std::uint32_t>{8, 9, 7}));
    EXPECT_EQ(sequence.load(), 50) << "nothing was cut";
}

struct OverlapReferenceTest : ::testing::Test {
    test::TempDir dir{"overlap-reference"};
    test::RecordedEvents events;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);
    std::string sid = new_uuid_v4();
    void SetUp() override { ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt)); }
    void add(std::int32_t seq, double start, double end, std::string_view source = "system") {
        db::NewSegment s{.session_id = sid, .sequence_number = seq, .speaker = "Speaker 1",
                         .speaker_index = source == "microphone" ? 0 : 1,
                         .text = fmt::format("row {}", seq), .start_time = start, .end_time = end,
                         .audio_source = std::string(source)};
        ASSERT_TRUE(db::insert_segment(state->db, s));
    }
    std::optional<std::int32_t> at(double t) {
        auto row = previous_system_row_for_live_overlap_prefix_trim(*state, sid, t);
        return row ? std::optional(row->sequence_number) : std::nullopt;
    }
};

TEST_F(OverlapReferenceTest, TheLatestSystemRowEndingNearTheInstant) {
    add(1, 5.0, 7.9);
    add(2, 9.0, 11.3);
    add(3, 9.5, 10.5, "microphone");
    add(4, 10.0, 10.4);   // starts at t
    EXPECT_FALSE(at(10.0));
    add(5, 5.0, 8.0);     // ends 2 s before t
    EXPECT_EQ(at(10.0), 5);
    add(6, 6.0, 8.0);     // the same end, a newer row
    EXPECT_EQ(at(10.0), 6);
    add(7, 8.0, 11.25);
    EXPECT_EQ(at(10.0), 7);
    EXPECT_FALSE(at(std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace qv::session
