// Per-token speaker embeddings of live rows: the aligned-embedding store's lookup, a bounded
// child's identity from the real classifier, and the acoustic summary of a child's audio.
#include "diarization/live/token_embedding_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "live_identity_fixture.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using transcription::TokenTiming;
using Tokens = std::vector<TokenTiming>;

TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    return TokenTiming{.text = std::move(text), .start = start, .end = end, .prob = prob};
}

struct BoundedChildTest : test::LiveIdentityFixture {
    test::LogCapture logs{true};
};

TEST(TokenEmbeddingStore, ExactThenDriftWithin220MsThenMiss) {
    const std::map<std::int64_t, std::vector<float>> store = {
        {1000, {1.0f}}, {1200, {2.0f}}, {1250, {}}, {3000, {3.0f}}};
    struct Case {
        double t;
        StoreHit how;
        std::vector<float> embedding;
    };
    const Case cases[] = {
        {1.0, StoreHit::Exact, {1.0f}},
        {1.0009, StoreHit::Exact, {1.0f}},   // whole milliseconds, truncated
        {1.19, StoreHit::Drift, {2.0f}},
        {1.1, StoreHit::Drift, {1.0f}},      // equally far: the earlier key
        {1.25, StoreHit::Drift, {2.0f}},     // an empty entry is no hit
        {1.5, StoreHit::Miss, {}},
        {2.8, StoreHit::Drift, {3.0f}},
        {kNaN, StoreHit::Miss, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const auto hit = lookup_token_embedding_from_store(store, c.t);
        EXPECT_EQ(hit.how, c.how);
        EXPECT_EQ(hit.embedding, c.embedding);
    }
}

TEST_F(BoundedChildTest, AChildWithoutEvidenceStaysPending) {
    const Tokens child = {tok(" Yes", 1.0, 1.5), tok(" indeed", 1.5, 2.0)};
    EXPECT_EQ(identity->classify_bounded_child(SystemTokenBlock{}, {}, 3, false).label, "(pending)");

    // One token matches the decode's alignment, the other finds the store.
    slots(*identity).embedding_cache.with([](auto& m) { m[1500] = std::vector<float>(64, 0.1f); });
    SystemTokenBlock block;
    block.decoded_tokens = {tok(" Yes", 1.0, 1.4)};
    block.aligned_embeddings = {std::vector<float>(64, 0.2f)};
    const auto id = identity->classify_bounded_child(block, child, 3, false);
    EXPECT_EQ(id.speaker_index, -1) << "an empty centroid store assigns nobody";
    EXPECT_EQ(id.label, "(pending)");
    EXPECT_EQ(id.status, "pending");
    EXPECT_TRUE(logs.contains(
        "[emb-lookup-bounded] seq=3 tokens=2 current_tick=1 store_exact=1 store_drift=0 miss=0 plda=0"));
    EXPECT_FALSE(slots(*identity).last_speaker_index.get());
    EXPECT_EQ(slots(*identity).token_identity_tick.load(), 1u);
}

TEST(ChildSummary, TakesTheChildsAudioOrAllOfItWhenOutside) {
    const std::vector<float> samples(16000 * 2, 0.0f);   // 2 s from 10 s
    EXPECT_FALSE(child_acoustic_summary(samples, 10.0, 10.0, 10.05)) << "under 0.1 s";
    EXPECT_TRUE(child_acoustic_summary(samples, 10.0, 10.5, 11.0));
    // Beyond the decoded audio: the whole buffer is summarised.
    EXPECT_TRUE(child_acoustic_summary(samples, 10.0, 13.0, 13.05));
    EXPECT_FALSE(child_acoustic_summary(std::vector<float>(800), 10.0, 13.0, 13.05));
}

}  // namespace
}  // namespace qv::diarization
