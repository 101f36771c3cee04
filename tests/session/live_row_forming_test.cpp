// Live system row forming: which boundary candidates may cut a committed block, how split
// indices are thinned, what the token centroids say about a child, and the three roads a block
// takes, on a real SQLite file.
#include "session/live_row_forming.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/uuid.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "session/app_state.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

namespace diar = diarization;
using Tokens = std::vector<TokenTiming>;

// `count` words of 0.5 s from `start`; every sixth ends a sentence.
Tokens words(std::size_t count, double start = 10.0) {
    Tokens out;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = start + 0.5 * static_cast<double>(i);
        out.push_back({.text = (i + 1) % 6 == 0 ? " done." : " word", .start = t, .end = t + 0.5, .prob = 0.9f});
    }
    return out;
}

SystemTokenBlock block_of(Tokens tokens, std::uint32_t base = 20) {
    SystemTokenBlock b;
    b.span_start = tokens.front().start;
    b.span_end = tokens.back().end;
    b.horizon = b.span_end;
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

    void make(SessionHooks hooks = {}, StartupSwitches switches = {}) {
        if (state) diar::oracle::end_session();
        state = test::make_session_state(dir.path(), events, std::move(hooks), switches);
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
        state->change_point_candidates.set({list.begin(), list.end()});
    }
};

TEST_F(RowFormingTest, OnlyCandidatesInsideTheBlockThatPassTheirVerdictCount) {
    const Tokens tokens = words(20);   // 10-20 s
    const double first = tokens.front().start, end = 20.0;
    auto candidate = [](double t, float score, bool consumed = false) {
        diar::LiveBoundaryCandidate c = at(t, score);
        c.consumed = consumed;
        return c;
    };
    change_points({candidate(first + kCandidateEdgeS, 40.0f), candidate(end - kCandidateEdgeS, 40.0f),
                   candidate(12.0, 11.9f), candidate(13.0, 12.0f), candidate(14.0, 40.0f, true),
                   candidate(15.0, 40.0f), candidate(16.0, 0.0f)});
    state->faithful_candidates.set({candidate(17.0, 30.0f), candidate(25.0, 30.0f)});
    state->boundary_verdicts.set({{15000, {.accepted = false}}, {16000, {.accepted = true}}});
    const auto found = collect_boundary_split_candidates(*state, tokens, end, 20);
    EXPECT_EQ(found.times, (std::vector<double>{13.0, 16.0, 17.0}));
    EXPECT_TRUE(found.indices.empty());
}

TEST_F(RowFormingTest, CooccurrenceCutsAtATokenNeedAnAnchorOrStrongAudio) {
    const Tokens tokens = words(20);
    auto cut = [](std::int32_t seq, std::int32_t index, std::vector<std::string> families, float score) {
        diar::LiveBoundaryCandidate c = at(0.0, score);
        c.kind = diar::kRowTokenBoundary;
        c.row_sequence = seq;
        c.token_index = index;
        c.families = std::move(families);
        return c;
    };
    state->cooccurrence_candidates.set({cut(20, 6, {"pitch"}, 20.0f),    // after a sentence end: snapped
                                        cut(21, 6, {"pitch"}, 20.0f),    // another row
                                        cut(20, 20, {"pitch"}, 20.0f),   // past the last token
                                        cut(20, 9, {"pitch"}, 20.0f)});  // mid-sentence, weak
    const auto found = collect_boundary_split_candidates(*state, tokens, 20.0, 20);
    EXPECT_EQ(found.indices, (std::vector<std::size_t>{6}));
    EXPECT_TRUE(logs.contains("[segment-split] cooccur split rejected seq=20 idx=9 t=0.00 "
                              "reason=no_nearby_structural_anchor speaker_backed=false score=20.0"));
}

TEST(SplitIndices, TimesCloserThanOneAndAHalfSecondsCollapse) {
    EXPECT_EQ(thin_split_times({3.4, 2.0}), (std::vector<double>{2.0}));
    EXPECT_EQ(thin_split_times({2.0, 3.5}), (std::vector<double>{2.0, 3.5}));
    EXPECT_EQ(thin_split_times({2.0, 3.0, 3.6, 5.2}), (std::vector<double>{2.0, 3.6, 5.2}));
}

TEST(SplitIndices, ShortPiecesStayOnlyWhenTheCheckAllowsThem) {
    struct Case {
        const char* name;
        std::vector<std::size_t> indices;
        bool allow;
        std::vector<std::size_t> kept;
    };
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

TEST(ChildTier, TheCentroidsMoveAChildOnlyWhenSure) {
    diar::TokenCentroidStore store;
    const std::int32_t ref = store.spawn(std::vector<float>{1.0f, 0.0f}, 0.0);
    const std::int32_t other = store.spawn(std::vector<float>{0.0f, 1.0f}, 0.0);
    auto toward_ref = [](float cosine) {
        return std::optional(std::vector<float>{cosine, std::sqrt(1.0f - cosine * cosine) * -1.0f});
    };
    auto toward_other = [](float cosine) {
        return std::optional(std::vector<float>{-std::sqrt(1.0f - cosine * cosine), cosine});
    };
    struct Case {
        const char* name;
        std::optional<std::vector<float>> pooled;
        std::string_view tier;
        std::int32_t index;
        bool assigned;
    };
    const Case cases[] = {
        {"no_pool", std::nullopt, "NOOP-NOPOOL", ref, false},
        {"same_0.72", toward_ref(0.72f), "NOOP-NOSPAWN", ref, false},
        {"same_0.75", toward_ref(0.75f), "NOOP-STAY", ref, true},
        {"other_0.70", toward_other(0.70f), "A", other, true},
        {"other_0.69", toward_other(0.69f), "NOOP-NOSPAWN", ref, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildTier t = child_identity_tier(store, c.pooled, ref);
        EXPECT_EQ(t.tier, c.tier);
        EXPECT_EQ(t.index, c.index);
        EXPECT_EQ(t.assigned(), c.assigned);
    }
    EXPECT_EQ(child_identity_tier(diar::TokenCentroidStore{}, toward_ref(0.9f), ref).tier, "NOOP-EMPTY");
    EXPECT_EQ(child_identity_tier(store, toward_ref(0.9f), -1).tier, "A") << "a pending reference moves to a sure centroid";
}

TEST_F(RowFormingTest, AShortBlockStaysWholeWithItsIdentity) {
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
    EXPECT_EQ(out[0].segments.at(0).sequence_number, 20u);
    EXPECT_EQ(out[1].segments.at(0).sequence_number, 100u);
    for (const auto& b : out) {
        EXPECT_EQ(b.speaker_index, -1);
        EXPECT_EQ(b.segments.at(0).speaker, "(pending)");
    }
    EXPECT_EQ(logs.lines_starting("[segment-split] child ").size(), 2u);
    EXPECT_TRUE(logs.lines_starting("[segment-split] child ci=0 seq=20 t=10.00-13.00 tier=NOOP-NOPOOL").size() == 1u);

    // Switched off (either switch): the same block at the same cut stays whole.
    for (StartupSwitches off : {StartupSwitches{.split_on_boundaries = false}, StartupSwitches{.token_diar = false}}) {
        make({}, off);
        change_points({at(13.0)});
        EXPECT_EQ(form(block_of(words(12), 21)).size(), 1u);
    }
}

TEST_F(RowFormingTest, LongBlocksAreBoundedAndProjectedOnlyWhileTheLaneKeepsUp) {
    std::vector<double> projected;
    SessionHooks hooks;
    hooks.live_rows.identity_projection = [&](AppState&, std::string_view, EventSink*, double now) {
        projected.push_back(now);
        return std::vector<diar::token_diarize::SegmentReassign>{
            {.speaker_name = "Dana", .segment_seq = 100, .to_cluster = 3}};
    };
    make(std::move(hooks));
    SystemTokenBlock b = block_of(words(48));   // 24 s at a 10 s cap
    b.lane_lag_s = 5.9;
    const auto out = form(b);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].segments.at(0).sequence_number, 20u);
    EXPECT_EQ(out[1].segments.at(0).sequence_number, 100u);
    EXPECT_EQ(out[1].speaker_index, 3) << "the projection moved this commit's row";
    EXPECT_EQ(out[1].segments.at(0).speaker_identity_status, "assign_only");
    EXPECT_EQ(out[0].speaker_index, -1);
    ASSERT_EQ(projected.size(), 1u);
    EXPECT_DOUBLE_EQ(projected[0], out.back().segments.at(0).end_time_seconds);
    EXPECT_EQ(logs.lines_starting("[turn-stream] bounded commit seq_base=20 tokens=48 chunks=").size(), 1u);

    b.lane_lag_s = 6.0;
    b.base_sequence = 30;
    form(b);
    EXPECT_EQ(projected.size(), 1u) << "not called at 6 s of lag";
}

}  // namespace
}  // namespace qv::session
