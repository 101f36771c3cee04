// Live system row forming: how split indices are thinned and the three roads a block takes, on a
// real SQLite file with the program's own speaker identity.
#include "session/live_row_forming.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/uuid.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "session/app_state.h"
#include "session/session_fixture.h"
#include "diarization/tokens/token_segments.h"
#include "diarization/tokens/token_vectors.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

namespace diar = diarization;
using Tokens = std::vector<TokenTiming>;

// `count` words of 0.5 s from `start`; every sixth ends a sentence.
Tokens words(std::size_t count, double start = 10.0) {
    Tokens out;
    for (std::size_t i = 0; i < count; ++i) {
        // Each time is worked out from the index, not added up. The sixth word, at index 5, starts
        // at 12.5 and ends the first sentence at 13.0, which is the cut the split tests use.
        const double t = start + 0.5 * static_cast<double>(i);
        out.push_back({.text = (i + 1) % 6 == 0 ? " done." : " word", .start = t, .end = t + 0.5, .prob = 0.9f});
    }
    return out;
}

// Needs at least one token, because the span is read from the first and last. The base number 20
// is far from the counter's 100 set in the fixture, so a row's number shows where it came from.
SystemTokenBlock block_of(Tokens tokens, std::uint32_t base = 20) {
    SystemTokenBlock b;
    b.span_start = tokens.front().start;
    b.span_end = tokens.back().end;
    b.horizon = b.span_end;
    // The tokens are moved last; reading front() or back() after this would look into an emptied
    // list.
    b.tokens = std::move(tokens);
    b.base_sequence = base;
    return b;
}

diar::LiveBoundaryCandidate at(double t, float score = 20.0f) { return {.time = t, .score = score}; }

struct RowFormingTest : ::testing::Test {
    test::TempDir dir{"row-forming"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    std::unique_ptr<AppState> state;
    std::string sid = new_uuid_v4();

    // Can be called again within a test: the earlier oracle session is ended before a new one
    // begins, so begins and ends stay paired, with TearDown closing the last. The state and the
    // session id are replaced too, so anything set on the old state, such as change points, is
    // gone.
    void make(SessionSwitches switches = {}) {
        if (state) diar::oracle::end_session();
        state = test::make_session_state(dir.path(), events, {}, switches);
        sid = new_uuid_v4();
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        diar::oracle::begin_session(sid);
        state->next_sequence_number.store(100);
    }
    void SetUp() override { make(); }
    void TearDown() override { diar::oracle::end_session(); }

    std::vector<LaneBatch> form(const SystemTokenBlock& b) {
        std::vector<LaneBatch> out;
        form_live_system_rows(*state, &events, sid, b, out);
        return out;
    }
    void change_points(std::vector<diar::LiveBoundaryCandidate> list) {
        // Replaces the whole list, so candidates from an earlier call do not add up.
        slots(state->speaker_identity).change_point_candidates.set({list.begin(), list.end()});
    }
};

TEST(SplitIndices, TimesCloserThanOneAndAHalfSecondsCollapse) {
    EXPECT_EQ(thin_split_times({3.4, 2.0}), (std::vector<double>{2.0}));
    EXPECT_EQ(thin_split_times({2.0, 3.5}), (std::vector<double>{2.0, 3.5}));
    // The distance is measured from the last time kept, not from the last one seen. 3.0 goes
    // because it is 1.0 after 2.0; 3.6 then stays at 1.6 after 2.0, although it is just 0.6 from
    // the dropped one. Exactly 1.5, as in the case above, is far enough.
    EXPECT_EQ(thin_split_times({2.0, 3.0, 3.6, 5.2}), (std::vector<double>{2.0, 3.6, 5.2}));
}

TEST(SplitIndices, ShortPiecesStayOnlyWhenTheCheckAllowsThem) {
    struct Case {
        const char* name;
        std::vector<std::size_t> indices;
        bool allow;
        std::vector<std::size_t> kept;
    };
    // Of 30 tokens, {3, 20} makes pieces of 3, 17 and 10, and refusing the short head removes
    // index 3. {12, 28} leaves a tail of 2, so 28 goes. With {2, 27} the head of 2 and the tail of
    // 3 both go, and no cut is left.
    const Case cases[] = {
        {"short_head_refused", {3, 20}, false, {20}},
        {"short_head_allowed", {3, 20}, true, {3, 20}},
        {"short_tail_refused_then_the_one_before", {12, 28}, false, {12}},
        {"short_tail_allowed", {12, 28}, true, {12, 28}},
        {"only_short_pieces", {2, 27}, false, {}},
    };
    test::LogCapture logs{true};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = [&](std::size_t, std::size_t) { return c.allow; };
        EXPECT_EQ(drop_short_split_pieces(30, c.indices, check, 20), c.kept);
    }
}

TEST_F(RowFormingTest, AShortBlockStaysWholeWithItsIdentity) {
    // The change point lies inside the block, which runs from 10.0 to 12.5, and scores twice the
    // default that does cut a longer block below. The block stays whole all the same, and it uses
    // up no number from the counter.
    change_points({at(11.0, 40.0f)});
    const auto out = form(block_of(words(5)));
    ASSERT_EQ(out.size(), 1u);
    const Segment& row = out[0].segments.at(0);
    EXPECT_EQ(row.sequence_number, 20u);
    EXPECT_EQ(row.speaker, "(pending)");
    EXPECT_EQ(row.speaker_index, -1);
    EXPECT_EQ(row.speaker_identity_status, "pending");
    EXPECT_EQ(row.text, "word word word word word");
    EXPECT_EQ(out[0].audio_source, "system");
    EXPECT_EQ(state->next_sequence_number.load(), 100);
}

TEST_F(RowFormingTest, ASplitChildWithoutEmbeddingsStaysPending) {
    // A cut after the first sentence, where no diarizer embedding speaks for any token.
    change_points({at(13.0)});
    const auto out = form(block_of(words(12)));
    ASSERT_EQ(out.size(), 2u) << logs.lines().size();
    // The first child keeps the number reserved for the block; the second draws from the counter,
    // which stands at 100. A later commit therefore cannot be given the same number.
    EXPECT_EQ(out[0].segments.at(0).sequence_number, 20u);
    EXPECT_EQ(out[1].segments.at(0).sequence_number, 100u);
    for (const auto& b : out) {
        EXPECT_EQ(b.speaker_index, -1);
        EXPECT_EQ(b.segments.at(0).speaker, "(pending)");
    }
    EXPECT_EQ(logs.lines_starting("[segment-split] child ").size(), 2u);
    EXPECT_TRUE(logs.lines_starting("[segment-split] child ci=0 seq=20 t=10.00-13.00 tier=NOOP-NOPOOL").size() == 1u);

    // Switched off (either switch): the same block at the same cut stays whole.
    for (SessionSwitches off : {SessionSwitches{.identity = {.split_on_boundaries = false}},
                                SessionSwitches{.identity = {.token_diar = false}}}) {
        // The change point must be set after make(), since it belongs to the state that make()
        // replaces.
        make(off);
        change_points({at(13.0)});
        EXPECT_EQ(form(block_of(words(12), 21)).size(), 1u);
    }
}

// The projection is the speaker identity's own: the token centroids know Dana (cluster 3) from
// a clean stored row, and the archive holds the tokens of row 100 unlabelled and sounding like
// her, so the pass moves that row of this commit to her. Two of her older tokens lie just before
// and just after 180 s before the last row's end, which is where the pass's eviction cuts.
TEST_F(RowFormingTest, LongBlocksAreBoundedAndProjectedOnlyWhileTheLaneKeepsUp) {
    namespace ts = diar::token_segments;
    using diar::IdentityAuthority;
    ASSERT_TRUE(diar::oracle::route_insert_segment(state->db,
                                                   {.session_id = sid, .sequence_number = 90, .speaker = "Dana",
                                                    .speaker_index = 3, .text = "Earlier words.", .start_time = 1.0,
                                                    .end_time = 3.0, .audio_source = "system"},
                                                   diar::WriteSource::initial_insert_turn_stream));
    ASSERT_TRUE(state->db.execute("UPDATE segments SET span_status = 'clean' WHERE sequence_number = 90"));
    constexpr double kLastEnd = 34.0;   // 48 words of 0.5 s from 10 s
    slots(state->speaker_identity).token_centroids.with([](diar::TokenCentroidStore& store) {
        // The vector is the same as that of the archived tokens below, which is what makes row 100
        // sound like her. next_id is set above the id used here, so a new centroid would not be
        // given Dana's id.
        store.centroids.push_back({.id = 3, .embedding = diar::token_vectors::axis(0), .member_count = 60,
                                   .label = "Dana"});
        store.next_id = 4;
    });
    slots(state->speaker_identity).token_embedding_archive.with([&](diar::TokenEmbeddingArchive& archive) {
        ts::archive_segment(archive, diar::token_vectors::axis(0), 90, 3, IdentityAuthority::Support, 4, 1.0);
        // Number 100 is not stored yet: it is the one the second piece of the block will draw from
        // the counter. If the fixture's starting number changes, this has to change with it, or
        // the tokens match no row of the commit.
        ts::archive_segment(archive, diar::token_vectors::axis(0), 100, -1, IdentityAuthority::Pending, 4, 15.0);
        // The last row ends at 34.0, so the cut lies at -146.00 and these tokens end at -146.01
        // and -145.99. Just the first is evicted, hence the evicted=1 below; a pass run at another
        // time would remove both or neither. Negative times do no harm here, as they are simply
        // compared.
        for (double end : {kLastEnd - 180.01, kLastEnd - 179.99}) {
            auto old = ts::archived(diar::token_vectors::axis(0), 90, 3, IdentityAuthority::Support, end - 0.25, end);
            old.token_index = 9;
            archive.entries.push_back(std::move(old));
        }
    });
    SystemTokenBlock b = block_of(words(48));   // 24 s at a 10 s cap
    b.lane_lag_s = 5.9;
    const auto out = form(b);
    // 24 s cannot fit into two pieces of at most 10 s, so three is the least there can be.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].segments.at(0).sequence_number, 20u);
    EXPECT_EQ(out[1].segments.at(0).sequence_number, 100u);
    EXPECT_EQ(out[1].speaker_index, 3) << "the projection moved this commit's row";
    EXPECT_EQ(out[1].segments.at(0).speaker, "Dana");
    EXPECT_EQ(out[1].segments.at(0).speaker_identity_status, "assign_only");
    // The first piece has number 20, for which the archive holds no tokens, so it stays pending
    // while the row after it moves to Dana.
    EXPECT_EQ(out[0].speaker_index, -1);
    ASSERT_EQ(logs.lines_starting("[em-pass] tick=").size(), 1u);
    EXPECT_DOUBLE_EQ(out.back().segments.at(0).end_time_seconds, kLastEnd);
    ASSERT_EQ(logs.lines_starting("[archive-evict] tick=").size(), 1u) << "the pass ran at the last row's end";
    EXPECT_NE(logs.lines_starting("[archive-evict] tick=")[0].find(" evicted=1 "), std::string::npos)
        << logs.lines_starting("[archive-evict] tick=")[0];
    EXPECT_EQ(logs.lines_starting("[turn-stream] bounded commit seq_base=20 tokens=48 chunks=").size(), 1u);

    b.lane_lag_s = 6.0;
    b.base_sequence = 30;
    // The returned rows do not matter here. The log is not cleared in between, so a count still at
    // 1 means that this second commit added no pass: a lag of 5.9 s allows it and 6.0 s no longer
    // does.
    form(b);
    EXPECT_EQ(logs.lines_starting("[em-pass] tick=").size(), 1u) << "not called at 6 s of lag";
}

}  // namespace
}  // namespace qv::session
