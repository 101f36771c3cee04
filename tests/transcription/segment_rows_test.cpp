// Decoded segments stored through the row converters, read back from a real SQLite file.
#include "transcription/segment_rows.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "support/temp_dir.h"

namespace qv::transcription {
namespace {

// Builds the segment from its tokens alone: the text is their concatenation and the times run from
// the first token's start to the last one's end. At least one token is required, since front() and
// back() are undefined on an empty vector.
Segment decoded(std::uint32_t seq, std::vector<TokenTiming> tokens) {
    Segment s{.sequence_number = seq, .speaker = "Speaker 2", .speaker_index = 2, .audio_source = "system",
              .confidence = 0.8, .is_final = true, .tokens = std::move(tokens)};
    for (const auto& t : s.tokens) s.text += t.text;
    s.start_time_seconds = s.tokens.front().start;
    s.end_time_seconds = s.tokens.back().end;
    // Only the first token gets a log probability, so the mean depends on the token count. This
    // must come before the populate call, which computes that mean.
    s.tokens.front().logprob = -0.5f;
    populate_segment_text_features(s);
    return s;
}

TEST(SegmentRows, SegmentsAndTokensReachTheirColumns) {
    test::TempDir dir{"segment-rows"};
    auto db = db::Database::open(dir.path());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db::create_session(*db, "s", "Meeting"));

    Segment row = decoded(4, {{.text = " Hello", .start = 1.0, .end = 1.4, .prob = 0.9f},
                              {.text = ",", .start = 1.4, .end = 1.5, .prob = 0.8f},
                              {.text = " wor", .start = 1.6, .end = 1.8, .prob = 0.7f},
                              {.text = "ld", .start = 1.8, .end = 2.0, .prob = 0.6f}});
    // Set after decoded(), which leaves this flag alone, so the 1 in the tenth column can only
    // come from this assignment.
    row.tdrz_speaker_turn_next = true;
    auto id = db::insert_segment(*db, to_new_segment(row, "s"));
    ASSERT_TRUE(id) << id.error().message();
    auto stored = db->query(
        "SELECT sequence_number, speaker, speaker_index, audio_source, text, start_time, end_time, confidence, "
        "is_final, tdrz_speaker_turn_next, avg_logprob FROM segments WHERE id = ?1",
        {*id}, [](const db::Statement& r) {
            return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.int64(0), r.text(1), r.int64(2), r.text(3),
                               r.text(4), r.real(5), r.real(6), r.real(7), r.int64(8), r.int64(9), r.real(10));
        });
    ASSERT_TRUE(stored);
    // The last column is the mean over four tokens: (-0.5 + 0 + 0 + 0) / 4 = -0.125. Whole doubles
    // print without a fraction, hence 1 and 2 for the times.
    EXPECT_EQ(stored->at(0), "4|Speaker 2|2|system| Hello, world|1|2|0.8|1|1|-0.125");

    // Split into two pieces that carry their own features and tokens.
    Segment left = decoded(4, {row.tokens[0], row.tokens[1]});
    Segment right = decoded(4, {row.tokens[2], row.tokens[3]});
    std::vector<db::SegmentPiece> pieces{to_segment_piece(left), to_segment_piece(right)};
    auto split = db::apply_segment_split_by_id(*db, "s", *id, pieces);
    ASSERT_TRUE(split) << split.error().message();
    // Tokens are written per piece, under the row id the split returned; index 1 is the right
    // half.
    ASSERT_TRUE(db::replace_segment_tokens(*db, "s", split->piece_ids[1], to_decoded_tokens(right.tokens),
                                           "live_split"));
    auto features = db->query(
        "SELECT text, punct_density, mean_token_len, bpe_split_ratio, is_question, discourse_start_marker IS NULL "
        "FROM segments WHERE session_id = 's' ORDER BY split_index",
        {}, [](const db::Statement& r) {
            return fmt::format("{}|{}|{}|{}|{}|{}", r.text(0), r.real(1), r.real(2), r.real(3), r.int64(4),
                               r.int64(5));
        });
    ASSERT_TRUE(features);
    // Exactly two rows are expected, so the unsplit text must no longer be listed. Left: one of
    // two tokens is punctuation (0.5) and "Hello" has 5 letters. Right: (3 + 2) / 2 = 2.5, and
    // "ld" has no leading space, so 1 of 2 pieces continues a word. The final 1 means the marker
    // is NULL.
    EXPECT_EQ(*features, (std::vector<std::string>{" Hello,|0.5|5|0|0|1", " world|0|2.5|0.5|0|1"}));
    auto tokens = db::get_segment_tokens(*db, "s", split->piece_ids[1]);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 2u);
    EXPECT_EQ((*tokens)[1].token_text, "ld");
    EXPECT_DOUBLE_EQ((*tokens)[1].t_start, 1.8);
    // The probability starts as a float, and 0.6f widened to double is not exactly 0.6, so a
    // tolerance is needed. The start time is a double throughout and is compared more tightly.
    EXPECT_NEAR((*tokens)[1].token_prob, 0.6, 1e-6);
    EXPECT_EQ((*tokens)[1].source, "live_split");
}

}  // namespace
}  // namespace qv::transcription
