// The first half of the final re-clustering: the frame over a dense-extraction seam that maps time
// to synthetic speakers, the pools and fusion (with the stand-in ECAPA graph where a model is
// needed), the support core and its clustering, the label table; and one run of the real
// embedding model on the stand-in graph over espeak-ng speech.
#include "repass/recluster_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "audio/final_repass_progress.h"
#include "db/database.h"
#include "db_test_support.h"
#include "diarization/diarization_switches.h"
#include "diarization/streaming/embedding_model.h"
#include "repass/dense_pooling.h"
#include "repass/label_table.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/synthetic_speakers.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::repass {
namespace {

namespace fs = std::filesystem;
using diarization::DenseEmbeddings;
using diarization::SegmentRow;

// Keeps every phase reported.
class PhaseTrail final : public audio::RepassHeartbeat {
public:
    void heartbeat(std::string phase) override { phases.push_back(std::move(phase)); }
    std::vector<std::string> phases;
};

// The id is one above the sequence number, so the default sequence number 0 still gives an id of
// 1.
SegmentRow row_at(double start, double end, std::int32_t seq = 0) {
    SegmentRow r;
    r.start = start;
    r.end = end;
    r.sequence_number = seq;
    r.id = seq + 1;
    r.speaker = "Speaker 1";
    return r;
}

// Takes a copy, so literals can be passed in. Expected pools go through it because the pooled
// vectors they are compared with have length 1.
std::vector<float> unit(std::vector<float> v) {
    normalize_in_place(v);
    return v;
}

// New options pick up the switches in force, so they are replaced by the defaults here; a test
// then does not depend on how the process is configured.
ReclusterOptions plain_options() {
    ReclusterOptions o;
    o.switches = ClusteringSwitches{};
    return o;
}

// Share of rows whose label's majority speaker is their own speaker, and the number of labels.
std::pair<double, std::size_t> agreement(const diarization::ClusterLabels& labels, std::span<const std::size_t> truth) {
    // Counts rows by label and then by true speaker. A label enters the map with its first vote,
    // so the inner maps are never empty when the maximum is taken.
    std::map<std::size_t, std::map<std::size_t, std::size_t>> votes;
    for (std::size_t r = 0; r < labels.size(); ++r)
        if (labels[r]) ++votes[*labels[r]][truth[r]];
    std::map<std::size_t, std::size_t> majority;
    for (const auto& [label, v] : votes)
        majority[label] =
            std::max_element(v.begin(), v.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    // Unlabelled rows are not right but stay in the divisor, so they lower the share. One speaker
    // split over two labels would not lower it, which is why the number of labels is returned too.
    // The label list must not be empty.
    std::size_t right = 0;
    for (std::size_t r = 0; r < labels.size(); ++r)
        if (labels[r] && majority[*labels[r]] == truth[r]) ++right;
    return {static_cast<double>(right) / static_cast<double>(labels.size()), votes.size()};
}

// ---- frame ----------------------------------------------------------------------------------

struct FrameTest : ::testing::Test {
    test::TempDir dir;
    db::Database db = test::open_db(dir.path());
};

TEST_F(FrameTest, NoRowReturnsTheEmptyResultWithoutTheModel) {
    std::size_t calls = 0;
    // Counts its calls, so the test can tell that both entry points return before any extraction.
    DenseExtract extract = [&](auto, auto, auto, auto) -> Result<DenseEmbeddings> {
        ++calls;
        return DenseEmbeddings{};
    };
    auto first = run_first_half(extract, {}, {}, 300.0, plain_options());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->labels.empty());
    // The steps are empty, without a label write. With no rows that is still a success, since the
    // pass returns before it gets that far.
    auto full = run_final_repass_full_with_extract(extract, {}, {}, "s", db, 300.0, plain_options(), {});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->k_clusters, 0u);
    EXPECT_TRUE(full->labels.empty());
    EXPECT_EQ(full->dense_windows, 0u);
    EXPECT_EQ(calls, 0u);
}

TEST_F(FrameTest, ExtractionFailureNamesTheWindowAndGivesNoResult) {
    for (const bool fail_two : {false, true}) {
        SCOPED_TRACE(fail_two);
        std::size_t calls = 0;
        DenseExtract extract = [&](auto, std::size_t window, auto, auto) -> Result<DenseEmbeddings> {
            ++calls;
            // A window of 32000 samples is the 2 s one. With fail_two unset the condition holds
            // for the 1 s window, otherwise for the 2 s window, so one line serves both failures.
            if ((window == 32000) == fail_two) return std::unexpected(Error("boom"));
            return DenseEmbeddings{{{1.0f}}, {0.5}};
        };
        const std::vector<SegmentRow> rows{row_at(0.0, 1.0)};
        const std::vector<float> samples(16000, 0.0f);
        auto first = run_first_half(extract, samples, rows, 300.0, plain_options());
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message(),
                  fail_two ? "dense WeSpeaker (2s) failed: boom" : "dense WeSpeaker (1s) failed: boom");
        // The 1 s extraction comes first, and its failure stops the pass before the 2 s one is
        // tried: one call against two. The count is checked before the next line extracts again.
        EXPECT_EQ(calls, fail_two ? 2u : 1u);
        EXPECT_FALSE(run_final_repass_full_with_extract(extract, samples, rows, "s", db, 300.0, plain_options(), {}));
    }
}

TEST_F(FrameTest, NoRowWithBothPoolsLeavesEveryRowUnlabelled) {
    // 1.5 s of audio: 1 s windows, but no 2 s window fits.
    test::SyntheticMeeting m(2, 1.5, 1);
    const std::vector<SegmentRow> rows{row_at(0.0, 0.7, 0), row_at(0.8, 1.4, 1)};
    test::LogCapture log(true);
    auto first = run_first_half(m.extract(), m.silence(), rows, 300.0, plain_options());
    ASSERT_TRUE(first);
    // Both rows have a 1 s pool, but clustering needs the 1 s and the 2 s pool of a row. None
    // qualifies, and the labels still have one empty entry per row.
    EXPECT_EQ(first->pool_1s.rows.size(), 2u);
    EXPECT_TRUE(first->views.joined_rows.empty());
    ASSERT_EQ(first->labels.size(), 2u);
    EXPECT_FALSE(first->labels[0]);
    EXPECT_FALSE(first->labels[1]);
}

TEST_F(FrameTest, PhasesAndStepsRunInOrderAndNoLabelWriteIsNoSuccess) {
    test::SyntheticMeeting m(2, 60.0, 2);
    auto trail = std::make_shared<PhaseTrail>();
    std::vector<std::string> ran;
    SecondHalfSteps steps;
    // Makes a hook that just notes its name. The name is copied into it, while the list is held by
    // reference and has to outlive the steps.
    auto step = [&](std::string name) { return [&ran, name](SecondHalfContext&) { ran.push_back(name); }; };
    steps.boundaries = step("boundaries");
    steps.span_probe = step("span_probe");
    steps.diagnostic_union = step("diagnostic_union");
    steps.voice_signal = step("voice_signal");
    steps.model_repairs = step("model_repairs");
    steps.live_ledger = step("live_ledger");
    steps.pending_gate = step("pending_gate");
    steps.boundary_audits = step("boundary_audits");
    steps.write_labels = step("write_labels");
    steps.post_label_cleanup = step("post_label_cleanup");
    test::LogCapture log(true);
    auto result = audio::final_repass_progress::with_progress(trail, [&] {
        return run_final_repass_full_with_extract(m.extract(), m.silence(), m.rows, "s", db, 300.0, plain_options(),
                                                  steps);
    });
    ASSERT_TRUE(result) << result.error().message();
    // The start is the one phase the pass reports by itself here; the progress phases per window
    // length seen with the real model do not come from the synthetic extraction.
    EXPECT_EQ(trail->phases, std::vector<std::string>{"dense_wespeaker_start audio=60.0s"});
    EXPECT_EQ(ran, (std::vector<std::string>{"boundaries", "span_probe", "diagnostic_union", "voice_signal",
                                             "model_repairs", "live_ledger", "pending_gate", "boundary_audits",
                                             "write_labels", "post_label_cleanup"}));
    EXPECT_EQ(result->labels.size(), m.rows.size());
    // Windows of 1 s every 0.5 s fit 119 times into 60 s, (60 - 1) / 0.5 + 1, and windows of 2 s
    // every second fit 59 times.
    EXPECT_EQ(result->dense_windows, 119u + 59u);
    EXPECT_EQ(log.lines_starting("[final-repass] complete in ").size(), 1u);

    // An empty hook stands for a step that is not there. Without the label write the pass must
    // fail, even though the other nine steps have run, so that unsaved labels are not taken for a
    // finished result.
    steps.write_labels = nullptr;
    auto unwritten = run_final_repass_full_with_extract(m.extract(), m.silence(), m.rows, "s", db, 300.0,
                                                        plain_options(), steps);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().message(), "final label write is not available in this build");
    EXPECT_TRUE(log.contains("[final-repass] final label write is not in this build; skipped"));
}

TEST_F(FrameTest, ThreeSpeakersOverTwentyMinutesAreFound) {
    test::SyntheticMeeting m(3, 1200.0, 3);
    test::LogCapture log(true);
    auto first = run_first_half(m.extract(), m.silence(), m.rows, 300.0, plain_options());
    ASSERT_TRUE(first);
    // One extraction per window length covers the whole recording; the clustering windows do not
    // extract again.
    EXPECT_EQ(m.calls, 2u);
    // Both figures are needed: the share shows that the labels fit the speakers, the count that no
    // speaker was split.
    const auto [share, k] = agreement(first->labels, m.truth);
    EXPECT_EQ(k, 3u);
    EXPECT_GE(share, 0.95);
    // Four windows of 300 s were clustered and merged back into three speakers.
    EXPECT_EQ(log.lines_starting("[final-repass-window] win#").size(), 4u);
}

TEST_F(FrameTest, FusionUnsetAndWespeakerOnlyGiveTheSameLabels) {
    std::vector<diarization::ClusterLabels> runs;
    // The cast gives both list entries the same pointer type; the null pointer stands for a switch
    // that is not set.
    for (const char* value : {static_cast<const char*>(nullptr), "wespeaker_only"}) {
        test::ScopedSwitches fusion(RepassSwitches{
            .emb_fusion = parse_fusion_mode(value ? std::optional<std::string_view>(value) : std::nullopt)});
        // Has to be created while the scoped switches are in force, because the options read them
        // at construction.
        ReclusterOptions options;   // takes the switches
        EXPECT_EQ(options.switches.fusion, FusionMode::wespeaker_only);
        // The same seed in both rounds gives the same meeting, so a difference in labels could
        // come from the switch alone.
        test::SyntheticMeeting m(3, 400.0, 4);
        test::LogCapture log(true);
        auto first = run_first_half(m.extract(), m.silence(), m.rows, 300.0, options);
        ASSERT_TRUE(first);
        runs.push_back(first->labels);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(FrameTest, GateOnWithExponentZeroPoolsAsTheGateOff) {
    std::vector<FirstHalf> runs;
    for (const char* gate : {static_cast<const char*>(nullptr), "0.7"}) {
        test::ScopedSwitches quality(
            &diarization::DiarizationSwitches::voice_quality,
            diarization::VoiceQualityConfig::parse(gate ? std::optional<std::string_view>(gate) : std::nullopt, "0"));
        ReclusterOptions options;
        EXPECT_EQ(options.switches.voice_quality.gate_enabled, gate != nullptr);
        test::SyntheticMeeting m(2, 120.0, 12);
        test::LogCapture log(true);
        auto first = run_first_half(m.extract(), m.silence(), m.rows, 300.0, options);
        ASSERT_TRUE(first);
        // One line for the 1 s pools and one for the 2 s pools with the gate on, none with it off.
        EXPECT_EQ(log.lines_starting("[final-repass] F2 pool (soft-weight): ").size(), gate ? 2u : 0u);
        runs.push_back(std::move(*first));
    }
    // Any quality raised to the power zero is 1, so the weights drop out and the vectors have to
    // agree exactly, not just closely.
    EXPECT_EQ(runs[0].pool_1s.vectors, runs[1].pool_1s.vectors);
    EXPECT_EQ(runs[0].pool_2s.vectors, runs[1].pool_2s.vectors);
    EXPECT_EQ(runs[0].labels, runs[1].labels);
}

// ---- pools, quality, fusion -------------------------------------------------------------------

TEST(VoiceQuality, SilentWindowHasQualityZeroAndSpeechLikeAudioMore) {
    std::vector<float> samples(48000, 0.0f);
    // A 2 s stretch of a 300 Hz tone over faint noise from 1 s on.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The first 0.5 s is exact zero, then faint noise follows, and from 1 s on the tone lies
        // over it.
        samples[i] = i < 8000 ? 0.0f : noise(rng);
        if (i >= 16000) samples[i] += 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * i / 16000.0));
    }
    // With windows of 0.5 s, the centre 0.25 covers 0 to 0.5 s, which is pure silence, and the
    // centre 2.0 covers 1.75 to 2.25 s, which is all tone.
    const std::vector<double> centres{0.25, 2.0};
    const auto q = compute_voice_quality_mask(samples, centres, 0.5);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_GT(q[1], 0.5f);
    // A window past the end has no samples.
    EXPECT_EQ(compute_voice_quality_mask(samples, std::vector<double>{10.0}, 1.0), std::vector<float>{0.0f});
}

TEST(Pooling, ShortRowBetweenCentresIsPooledByOverlap) {
    // Each window points along an axis of its own, so a component of the pooled vector shows
    // directly how much that window weighed.
    const std::vector<std::vector<float>> e{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    const std::vector<double> centres{0.5, 1.0, 1.5, 2.0};
    // [1.3, 1.6]: 0.2 s under the window at 1.0, 0.3 s under 1.5, 0.1 s under 2.0.
    const std::vector<SegmentRow> rows{row_at(1.3, 1.6)};
    const auto p = pool_per_segment_with_warmup(rows, e, centres, 1.0, 0.0);
    ASSERT_EQ(p.rows, std::vector<std::size_t>{0});
    // The window at 0.5 ends at 1.0 s and contributes nothing. Scaled to length 1, the overlaps
    // become about 0, 0.53, 0.80 and 0.27.
    const auto want = unit({0.0f, 0.2f, 0.3f, 0.1f});
    for (std::size_t d = 0; d < 4; ++d) EXPECT_NEAR(p.vectors[0][d], want[d], 1e-6);
    // A row no window reaches gets no pool.
    const std::vector<SegmentRow> beyond{row_at(3.0, 4.0)};
    // The last window, centred at 2.0, ends at 2.5 s, half a second before this row begins.
    EXPECT_TRUE(pool_per_segment_with_warmup(beyond, e, centres, 1.0, 0.0).rows.empty());
}

TEST(Pooling, FindingWindowsByTimeGivesTheScanPools) {
    // Centres out of order take the scan; the same windows in order the search: same pools.
    test::SyntheticMeeting m(3, 120.0, 6);
    auto dense = m.dense(16000, 8000);
    ASSERT_TRUE(dense);
    auto reversed = *dense;
    // Vectors and midpoints are reversed together, so each vector keeps its own time and just the
    // order differs.
    std::reverse(reversed.embeddings.begin(), reversed.embeddings.end());
    std::reverse(reversed.midpoints.begin(), reversed.midpoints.end());
    const auto by_time = pool_per_segment_with_warmup(m.rows, dense->embeddings, dense->midpoints, 1.0, 0.0);
    const auto by_scan = pool_per_segment_with_warmup(m.rows, reversed.embeddings, reversed.midpoints, 1.0, 0.0);
    ASSERT_EQ(by_time.rows, by_scan.rows);
    // The two ways add the same windows in a different order, and float sums depend on that order,
    // hence a tolerance instead of equality.
    for (std::size_t i = 0; i < by_time.vectors.size(); ++i)
        for (std::size_t d = 0; d < by_time.vectors[i].size(); ++d)
            EXPECT_NEAR(by_time.vectors[i][d], by_scan.vectors[i][d], 1e-5);
}

TEST(Pooling, GateWithExponentZeroEqualsTheUnweightedPools) {
    test::SyntheticMeeting m(2, 60.0, 7);
    auto dense = m.dense(16000, 8000);
    ASSERT_TRUE(dense);
    std::vector<float> q(dense->midpoints.size());
    // Qualities run through 0, 0.25, 0.5, 0.75 and 1, so some lie below the threshold of 0.7 and
    // some are zero. With exponent 0 even a zero quality weighs 1.
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>(i % 5) / 4.0f;
    test::LogCapture log(true);
    const auto plain = pool_per_segment_with_warmup(m.rows, dense->embeddings, dense->midpoints, 1.0, 0.0);
    const auto gated =
        pool_per_segment_with_warmup_quality(m.rows, dense->embeddings, dense->midpoints, q, 1.0, 0.0, 0.7f, 0.0f);
    EXPECT_EQ(plain.rows, gated.rows);
    EXPECT_EQ(plain.vectors, gated.vectors);
    EXPECT_EQ(log.lines_starting("[final-repass] F2 mask (soft-weight, K=0.00): pool_windows_below_threshold=").size(),
              1u);
    // Windows of zero quality still count as weighted here, so no segment has to fall back to the
    // unweighted pool.
    EXPECT_TRUE(log.contains(fmt::format(
        "[final-repass] F2 pool (soft-weight): {} segments soft-weighted, 0 segments used unweighted-fallback",
        plain.rows.size())));
}

TEST(Fusion, ModeFromTheSwitch) {
    // Letter case is ignored, but blanks are not trimmed: "ECAPA_ONLY" is recognised while "
    // ecapa_only" is not. Unknown values, and bytes that are not valid text, select the WeSpeaker
    // mode rather than fail.
    const std::vector<std::pair<std::optional<std::string_view>, FusionMode>> cases{
        {std::nullopt, FusionMode::wespeaker_only},
        {"off", FusionMode::wespeaker_only},
        {"wespeaker", FusionMode::wespeaker_only},
        {"Fused", FusionMode::wespeaker_ecapa_concat},
        {"ecapa+wespeaker", FusionMode::wespeaker_ecapa_concat},
        {"L2_CONCAT", FusionMode::wespeaker_ecapa_l2_concat},
        {"ecapa", FusionMode::ecapa_only},
        {"ECAPA_ONLY", FusionMode::ecapa_only},
        {" ecapa_only", FusionMode::wespeaker_only},
        {"ecapa_only ", FusionMode::wespeaker_only},
        {"\xff\xfe", FusionMode::wespeaker_only},
        {"", FusionMode::wespeaker_only},
    };
    for (const auto& [value, mode] : cases) {
        SCOPED_TRACE(value ? std::string(*value) : "unset");
        EXPECT_EQ(parse_fusion_mode(value), mode);
    }
}

TEST(Fusion, VectorArithmetic) {
    // The lists have two and three rows, and the result is as long as the shorter one. The first
    // pair joins to (3, 0, 0, 4) with length 5, hence 0.6 and 0.8.
    const std::vector<std::vector<float>> a{{3, 0}, {0, 0}}, b{{0, 4}, {0, 0}, {9, 9}};
    const auto c = concat_and_normalize(a, b);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], (std::vector<float>{0.6f, 0, 0, 0.8f}));
    EXPECT_EQ(c[1], (std::vector<float>{0, 0, 0, 0}));          // too short to scale: left as is
    // The first column has mean 2 and a deviation of 1 when divided by the number of rows, which
    // gives -1 and 1. The second column is constant and becomes 0 instead of being divided by
    // zero.
    const auto z = z_normalize_per_dim(std::vector<std::vector<float>>{{1, 5}, {3, 5}});
    EXPECT_EQ(z, (std::vector<std::vector<float>>{{-1, 0}, {1, 0}}));
    EXPECT_TRUE(z_normalize_per_dim({}).empty());
}

struct EcapaTest : ::testing::Test {
    test::TempDir dir;
    // Just a path at this point. A test that wants a model puts a file there, and one that does
    // not gets the "not found" case.
    fs::path model = dir.path() / "models" / "ecapa-tdnn-vox.onnx";
    std::vector<float> samples = std::vector<float>(16000 * 6, 0.0f);
    // WeSpeaker windows over 10 s, the audio (and so ECAPA) over 6 s only.
    test::SyntheticMeeting m{2, 10.0, 8};
    std::vector<SegmentRow> rows{row_at(0.5, 2.5, 0), row_at(3.0, 5.0, 1), row_at(8.0, 9.5, 2)};

    void SetUp() override {
        // The directory is made for all tests, so that they can copy or write the model file
        // without preparing anything.
        fs::create_directories(model.parent_path());
        std::mt19937 rng(9);
        std::normal_distribution<float> g(0.0f, 0.1f);
        for (float& x : samples) x = g(rng);
    }

    // Nothing is created at the first path, so finding the model also shows that the search goes
    // on to the second.
    std::vector<fs::path> candidates() const { return {dir.path() / "dev" / "ecapa-tdnn-vox.onnx", model}; }

    // Pools both window lengths and joins them in the given mode. It asks the meeting for new
    // extractions on each call, so two calls on one meeting need not start from the same state.
    RowViews views(FusionMode mode) {
        auto d1 = m.dense(16000, 8000);
        auto d2 = m.dense(32000, 16000);
        const auto p1 = pool_per_segment_with_warmup(rows, d1->embeddings, d1->midpoints, 1.0, 0.0);
        const auto p2 = pool_per_segment_with_warmup(rows, d2->embeddings, d2->midpoints, 2.0, 0.0);
        return build_row_views(rows, samples, p1, p2, mode, candidates());
    }
};

TEST_F(EcapaTest, EcapaOnlyWithTheModelJoinsBothEcapaPools) {
    fs::copy_file(test::test_data_dir() / "ecapa-tdnn-vox.onnx", model);
    test::LogCapture log(true);
    const auto v = views(FusionMode::ecapa_only);
    EXPECT_EQ(v.fusion_used, FusionMode::ecapa_only);
    ASSERT_EQ(v.fused.size(), 3u);
    // The joined vector is the 1 s and the 2 s ECAPA pool side by side, 192 values each.
    EXPECT_EQ(v.fused[0].size(), 384u);
    // The last row lies past the audio: no ECAPA pool, so nothing to scale.
    EXPECT_EQ(v.fused[2], std::vector<float>(384, 0.0f));
    // The row from 8.0 to 9.5 s has WeSpeaker pools, as those windows cover 10 s, but lies past
    // the 6 s of audio ECAPA reads. It is kept with a zero vector, so positions still match the
    // joined rows.
    EXPECT_TRUE(log.contains("[fusion] ECAPA pooling missing for 1/3 inner-join segments; zeroed (segment retained via "
                             "WeSpeaker fall-back)"));
    EXPECT_TRUE(log.contains("[fusion] mode=ecapa_only — joined dim=384 (pure ECAPA concat 1s+2s)"));
    EXPECT_TRUE(log.contains("[final-repass] joined: 3 segments with both 1s+2s pools, dim=384 (fusion=ecapa_only)"));
    // The 1 s and 2 s views stay WeSpeaker's.
    EXPECT_EQ(v.view_1s[0]->size(), 32u);
}

TEST_F(EcapaTest, MissingOrBrokenModelDegradesToWespeakerOnly) {
    // A second meeting with the same seed. It is swapped in for the first call and out again for
    // the next, so both calls begin with an unused meeting and their fused vectors can be compared
    // for equality.
    test::SyntheticMeeting same{2, 10.0, 8};
    std::swap(m, same);
    test::LogCapture log(true);
    const auto unset = views(FusionMode::wespeaker_only);
    std::swap(m, same);
    // No model file has been written yet, so the requested mode gives way to WeSpeaker, with the
    // same vectors as if that mode had been asked for.
    const auto missing = views(FusionMode::ecapa_only);
    EXPECT_EQ(missing.fusion_used, FusionMode::wespeaker_only);
    EXPECT_EQ(missing.fused, unset.fused);
    EXPECT_TRUE(log.contains(fmt::format(
        "[fusion] ECAPA model not found (ecapa-tdnn-vox.onnx not found in any of: {}, {}); degrading to WespeakerOnly",
        candidates()[0].string(), candidates()[1].string())));
    EXPECT_TRUE(
        log.contains("[final-repass] joined: 3 segments with both 1s+2s pools, dim=64 (fusion=wespeaker_only)"));

    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next call tries to load it.
    std::ofstream(model) << "not a model";
    log.clear();
    const auto broken = views(FusionMode::wespeaker_ecapa_concat);
    EXPECT_EQ(broken.fusion_used, FusionMode::wespeaker_only);
    EXPECT_EQ(log.lines_starting("[fusion] ECAPA load failed (").size(), 1u);
    const auto line = log.lines_starting("[fusion] ECAPA load failed (").front();
    EXPECT_TRUE(line.ends_with("); degrading to WespeakerOnly")) << line;
}

// ---- support core and clustering ----------------------------------------------------------------

struct CoreCase {
    const char* name;
    std::size_t joined, committed, clean_only;
    std::string_view mode;
    // Two numbers, because they differ in the fallback: the log names the support that was found,
    // 1 of 10, while the core that comes back holds all 10 rows.
    std::size_t logged_core, core_size;
};

TEST(SupportCore, ChoosesCommittedCleanOrEveryRow) {
    // At 40 joined rows 12 committed ones are enough and 11 are not. With 11, the 5 rows that are
    // merely clean join in and the core grows to 16.
    const std::vector<CoreCase> cases{
        {"few_committed_clean_bootstrap", 40, 11, 5, "clean-acoustic-bootstrap", 16, 16},
        {"enough_committed", 40, 12, 5, "committed-support", 12, 12},
        {"one_committed_falls_back", 10, 1, 0, "fallback-all", 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SegmentRow> rows;
        std::vector<std::size_t> joined;
        std::vector<std::vector<float>> vectors;
        for (std::size_t i = 0; i < c.joined; ++i) {
            auto r = row_at(static_cast<double>(i) * 2.0, static_cast<double>(i) * 2.0 + 1.0, static_cast<int>(i));
            // The leading rows are clean and committed, the next ones are clean without an
            // identity, and the rest have neither status. The mixed case of the values shows that
            // case does not matter.
            if (i < c.committed) {
                r.span_status = "Clean";
                r.speaker_identity_status = "FINAL";
            } else if (i < c.committed + c.clean_only) {
                r.span_status = "clean";
            }
            rows.push_back(r);
            joined.push_back(i);
            vectors.push_back({1.0f});
        }
        test::LogCapture log(true);
        const auto core = choose_support_core(rows, joined, vectors);
        EXPECT_EQ(core.mode, c.mode);
        EXPECT_EQ(core.rows.size(), c.core_size);
        // The clean figure in the log includes the committed rows, so the first case reports 11 +
        // 5 = 16.
        EXPECT_TRUE(log.contains(fmt::format(
            "[final-repass.identity-core] support_core={}/{} committed={} clean_acoustic={} mode={}", c.logged_core,
            c.joined, c.committed, c.committed + c.clean_only, c.mode)));
    }
}

TEST(SupportCore, ModeFromTheCounts) {
    // (joined, committed, clean acoustic) -> mode; a committed row is always clean too, so the
    // second case only arises through the counts.
    const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::string_view>> cases{
        {40, 11, 5, "clean-acoustic-bootstrap"}, {100, 25, 1, "committed-support"},
        {100, 25, 30, "clean-acoustic-bootstrap"}, {100, 30, 40, "committed-support"},
        {0, 0, 0, "committed-support"},
    };
    for (const auto& [joined, committed, clean, mode] : cases) {
        SCOPED_TRACE(fmt::format("{}/{}/{}", joined, committed, clean));
        EXPECT_EQ(support_core_mode(joined, committed, clean), mode);
    }
}

TEST(SupportCore, ShortLastWindowJoinsTheOneBefore) {
    std::vector<SegmentRow> rows;
    SupportCore core;
    // There are 64 rows, one every 10 s, the last from 630 to 632 s. Cut at 300 s, the third
    // window would be just 32 s long, so it is added to the second, which then ends at 632.
    for (int i = 0; i <= 63; ++i) {
        rows.push_back(row_at(i * 10.0, i * 10.0 + 2.0, i));
        core.rows.push_back(static_cast<std::size_t>(i));
        core.vectors.push_back({1.0f});
    }
    const auto w = support_windows(rows, core, 300.0);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].start, 0.0);
    EXPECT_EQ(w[1].start, 300.0);
    EXPECT_EQ(w[1].end, 632.0);
    // The sizes add up to the number of rows, as they must when joining the windows neither loses
    // a row nor takes one twice.
    EXPECT_EQ(w[0].positions.size() + w[1].positions.size(), 64u);
}

WindowClusterResult window_of(std::vector<std::vector<float>> centroids, std::vector<std::size_t> counts,
                              std::size_t& next_position) {
    WindowClusterResult w;
    w.k = centroids.size();
    for (std::size_t c = 0; c < w.k; ++c)
        for (std::size_t i = 0; i < counts[c]; ++i) {
            // Positions come from a counter the caller shares between windows, so successive
            // windows cover consecutive positions and the counter ends up as their total.
            w.labels.push_back(c);
            w.positions.push_back(next_position++);
        }
    // Moved last, since the number of clusters and the loop above still read both lists.
    w.centroids = std::move(centroids);
    w.counts = std::move(counts);
    return w;
}

// A unit vector at `degrees` in the plane, so cosines are set by angle differences.
std::vector<float> at_angle(double degrees) {
    const double r = degrees * M_PI / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

TEST(SupportClustering, CrossWindowMergeNeedsThreeMembersAndIsTransitive) {
    test::LogCapture log(true);
    {
        std::size_t pos = 0;
        // The centroids are identical, yet with two members each the clusters stay apart: too
        // small a cluster is not merged on similarity alone.
        const std::vector<WindowClusterResult> windows{window_of({{1, 0}}, {2}, pos), window_of({{1, 0}}, {2}, pos)};
        const auto out = merge_windows(windows, pos);
        EXPECT_EQ(out.k, 2u);
        EXPECT_EQ(out.labels, (std::vector<std::size_t>{0, 0, 1, 1}));
    }
    {
        // A-B and B-C at 0.8, A-C at cos(73.7°) = 0.28 < 0.5.
        const double step = std::acos(0.8) * 180.0 / M_PI;
        std::size_t pos = 0;
        // B lies about 36.9° from A and from C, so A and C join through B although they are not
        // similar enough directly. The cluster at 170° is more than 90° from the other three and
        // stays alone: four clusters, two merges, two left.
        const std::vector<WindowClusterResult> windows{window_of({at_angle(0)}, {3}, pos),
                                                       window_of({at_angle(step), at_angle(170)}, {3, 3}, pos),
                                                       window_of({at_angle(2 * step)}, {3}, pos)};
        const auto out = merge_windows(windows, pos);
        EXPECT_EQ(out.k, 2u);
        EXPECT_EQ(out.labels, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
        EXPECT_TRUE(log.contains("[final-repass-window] cross-window merge (all-pairs union-find): 3 windows → 2 final "
                                 "clusters (2 cross-window merges, 4 input clusters)"));
    }
}

TEST(SupportClustering, AdjacentRowsMergeOnlyWithinTheGap) {
    // The limit belongs to the merging side: a gap of exactly 1.5 s merges, 1.6 s does not. The
    // sum 10.0 + 1.5 has no rounding error, so the first row's end and the second's start are
    // really 1.5 s apart.
    for (const double gap : {1.6, 1.5}) {
        SCOPED_TRACE(gap);
        const std::vector<SegmentRow> rows{row_at(0.0, 10.0, 7), row_at(10.0 + gap, 12.0, 8)};
        SupportCore core;
        core.rows = {0, 1};
        // A cosine of 0.95 is well above the threshold of 0.82, which leaves the gap to decide.
        const double angle = std::acos(0.95) * 180.0 / M_PI;
        core.vectors = {at_angle(0), at_angle(angle)};
        SupportLabels labels{{0, 1}, 2, 0.0f};
        test::LogCapture log(true);
        merge_adjacent_support_clusters(rows, core, labels);
        if (gap > 1.5) {
            EXPECT_EQ(labels.labels, (std::vector<std::size_t>{0, 1}));
            // The pair counts as checked even though the gap rules it out.
            EXPECT_TRUE(log.contains("[final-repass-cosine-merge] no merges (n_pairs=1 checked)"));
        } else {
            EXPECT_EQ(labels.labels, (std::vector<std::size_t>{0, 0}));
            // After the merge the labels are renumbered without holes, so the count drops together
            // with them.
            EXPECT_EQ(labels.k, 1u);
            EXPECT_TRUE(log.contains("[final-repass-cosine-probe] segs 7/8 cid 0/1 gap=1.500s cosine=0.9500 "
                                     "threshold=0.82 gate=MERGE"));
            EXPECT_TRUE(log.contains("[final-repass-cosine-merge] 1 merges → k 2 → 1 (compact)"));
        }
    }
}

TEST(SupportClustering, WindowLoopLogsItsCheckpoints) {
    // Cut at 300 s, 700 s would leave a last piece of 100 s. It is joined to the one before, so
    // two windows are clustered and logged, not three.
    test::SyntheticMeeting m(2, 700.0, 10);
    test::LogCapture log(true);
    auto first = run_first_half(m.extract(), m.silence(), m.rows, 300.0, plain_options());
    ASSERT_TRUE(first);
    const auto checkpoints = log.lines_starting("[final-repass] checkpoint window=");
    ASSERT_EQ(checkpoints.size(), 2u);
    EXPECT_TRUE(checkpoints[0].starts_with("[final-repass] checkpoint window=1/2 clusters=")) << checkpoints[0];
    // The last checkpoint gives the total over all windows and announces the merge, where the
    // earlier one gives just a cluster count.
    EXPECT_TRUE(checkpoints[1].starts_with("[final-repass] checkpoint window=2/2 clusters_total=")) << checkpoints[1];
    EXPECT_TRUE(checkpoints[1].ends_with(" entering_merge_windows=true")) << checkpoints[1];
    EXPECT_TRUE(log.contains(fmt::format(
        "[final-repass] window-HAC: window_secs=300.0s → 2 windows over {} certain segments", m.rows.size())));
}

// ---- label table -----------------------------------------------------------------------------

TEST(LabelTable, NearestSupportRowInTimeAndTheEarlierOnATie) {
    // Row 1 lies 0.5 s from support row 0 and 0.5 s from support row 2, and the earlier one wins.
    // Row 3 overlaps row 2 and takes its label.
    const std::vector<SegmentRow> rows{row_at(0, 2), row_at(2.5, 3.5), row_at(4, 6), row_at(5.5, 9)};
    const std::vector<std::size_t> support{0, 2}, labels{0, 1};
    const auto table = initial_label_table(rows, support, labels);
    EXPECT_EQ(table, (diarization::ClusterLabels{0, 0, 1, 1}));
    // Without support there is no label to hand out, but the table still has an entry per row.
    EXPECT_EQ(initial_label_table(rows, {}, {}), diarization::ClusterLabels(4));
}

TEST(LabelTable, OwnFitFloorIsClamped) {
    // The two vectors mirror each other about the first axis, so their centroid lies on it and
    // both fit it with exactly the given cosine. A fit of 0.95 is lowered to 0.82 and one of 0.3
    // raised to 0.55.
    for (const auto& [cos, floor] : {std::pair{0.95, 0.82f}, std::pair{0.3, 0.55f}}) {
        const float s = static_cast<float>(std::sqrt(1.0 - cos * cos));
        const ViewTable view{std::vector<float>{static_cast<float>(cos), s},
                             std::vector<float>{static_cast<float>(cos), -s}};
        const std::vector<std::size_t> rows{0, 1}, labels{0, 0};
        const auto profiles = support_profile_centroids(rows, labels, view);
        EXPECT_FLOAT_EQ(support_own_fit_floor(rows, labels, view, profiles), floor);
    }
}

TEST(LabelTable, ProjectionNeedsTwoProfilesAndLogsWeakRows) {
    // Rows 0-3 support, 4 the row projected: it fits label 1 in the joined view but neither
    // profile in the 1 s and 2 s views.
    std::vector<SegmentRow> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(row_at(i * 3.0, i * 3.0 + 2.0, i));
    RowViews v;
    v.joined_rows = {0, 1, 2, 3, 4};
    const std::vector<float> a{1, 0, 0}, b{0, 1, 0};
    // Rows 0 and 1 are the pure profile of label 0, rows 2 and 3 that of label 1, alike in all
    // views. They fit their own profile at 1.0, so all three floors come out at the upper limit of
    // 0.82.
    for (const auto& vec : {a, a, b, b}) {
        v.joined_view.push_back(vec);
        v.view_1s.push_back(vec);
        v.view_2s.push_back(vec);
    }
    // In the joined view row 4 fits label 1 at about 0.97 and label 0 at about 0.22. In the other
    // two it reaches about 0.41 with either, under the floor, which makes the two weak votes.
    v.joined_view.push_back(unit({0.2f, 0.9f, 0.1f}));
    v.view_1s.push_back(unit({0.5f, 0.5f, 1.0f}));
    v.view_2s.push_back(unit({0.5f, 0.5f, 1.0f}));
    const std::vector<std::size_t> support{0, 1, 2, 3};

    test::LogCapture log(true);
    auto labels = initial_label_table(rows, support, std::vector<std::size_t>{0, 0, 1, 1});
    // By time row 4 gets label 1 from its neighbour, row 3. Setting it to 0 makes the projection
    // do the work, so the change back to 1 is its own.
    labels[4] = 0;
    project_onto_support_profiles(rows, v, support, std::vector<std::size_t>{0, 0, 1, 1}, labels);
    EXPECT_EQ(labels[4], 1u);
    EXPECT_EQ(log.lines_starting("[final-repass.profile_projection] assign-only weak row seq=4 t=12.00-14.00s "
                                 "nearest_support=1 cos_joined=")
                  .size(),
              1u);
    EXPECT_TRUE(log.lines_starting("[final-repass.profile_projection] assign-only").front().ends_with(" weak_votes=2"));
    EXPECT_TRUE(log.contains("[final-repass.profile_projection] profiles=2 support_rows=4 checked=1 projected=1 "
                             "weak_candidates=1 weak_unpromoted=1 spawned=0 grouped=0 floors joined=0.820 1s=0.820 "
                             "2s=0.820"));

    log.clear();
    labels[4] = 0;
    // With all support under one label there is no second profile to choose from. Nothing is
    // checked, the floors stay at 0, and row 4 keeps the label it had.
    project_onto_support_profiles(rows, v, support, std::vector<std::size_t>{0, 0, 0, 0}, labels);
    EXPECT_EQ(labels[4], 0u);
    EXPECT_TRUE(log.contains("[final-repass.profile_projection] profiles=1 support_rows=4 checked=0 projected=0 "
                             "weak_candidates=0 weak_unpromoted=0 spawned=0 grouped=0 floors joined=0.000 1s=0.000 "
                             "2s=0.000"));
}

TEST(LabelTable, IntroRepairWindowAndStrictThreshold) {
    // Row 0 fits its own centroid at 0.7 (row 1 pulls it away); label 1's centroid is either at
    // exactly 0.82 to it (41/50) or identical to it.
    const std::vector<float> v{41, 17, 23, 1};   // length 50
    struct Case {
        double start;
        std::vector<float> other;
        std::optional<std::size_t> want;
        std::size_t checked;
    };
    // Starting at 89.9 s, the row moves to an identical voice. At 90.0 s it is outside the window
    // and not even checked. At exactly 0.82 it is checked but stays, as the cosine must be above
    // the threshold.
    const std::vector<Case> cases{{89.9, v, 1, 1}, {90.0, v, 0, 0}, {89.9, {1, 0, 0, 0}, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // Rows 1 and 2 start after 90 s, so the number of checked rows depends on row 0 alone.
        const std::vector<SegmentRow> rows{row_at(c.start, c.start + 2, 0), row_at(100, 102, 1), row_at(200, 202, 2)};
        // Opposed to v in its last component, row 1 pulls the centroid of label 0 away: the sum of
        // the two unit vectors has length 1.4 and a product of 0.98 with row 0, which gives the
        // 0.7.
        const ViewTable joined{v, std::vector<float>{0, 0, 0, -50}, c.other};
        diarization::ClusterLabels labels{0, 0, 1};
        test::LogCapture log(true);
        repair_intro_rows(rows, joined, labels);
        EXPECT_EQ(labels[0], c.want);
        const int repaired = c.want == 1u ? 1 : 0;
        EXPECT_TRUE(log.contains(fmt::format(
            "[final-repass.intro_repair] checked={} repaired={} in intro window (<90s)", c.checked, repaired)));
    }
}

// ---- the real model ----------------------------------------------------------------------------

TEST(RealModel, StandInGraphOverThirtySecondsOfSpeechRunsTheFirstHalf) {
    auto speech = test::read_wav_16k_mono(test::speech_wav());
    ASSERT_TRUE(speech);
    std::vector<float> samples;
    while (samples.size() < 480000) samples.insert(samples.end(), speech->begin(), speech->end());
    // The loop above overshoots by part of a repetition, and cutting back to exactly 30 s makes
    // the window counts below predictable.
    samples.resize(480000);
    std::vector<SegmentRow> rows;
    for (int i = 0; i < 10; ++i) {
        auto r = row_at(i * 3.0, i * 3.0 + 2.5, i);
        // Clean, but without an identity: the rows can support the clustering by their sound, not
        // by a committed speaker.
        r.span_status = "clean";
        rows.push_back(r);
    }
    test::LogCapture log(true);
    auto model = diarization::EmbeddingModel::new_with_compute_units(test::test_data_dir() / "wespeaker-resnet34.onnx",
                                                                     diarization::ComputeUnits::All, 2);
    ASSERT_TRUE(model) << model.error().message();
    auto trail = std::make_shared<PhaseTrail>();
    auto first = audio::final_repass_progress::with_progress(
        trail, [&] { return run_first_half(model_extract(*model), samples, rows, 300.0, plain_options()); });
    ASSERT_TRUE(first) << first.error().message();
    // Half-second steps give (30 - 1) / 0.5 + 1 = 59 windows of 1 s, and steps of a second give 30
    // - 2 + 1 = 29 windows of 2 s.
    EXPECT_EQ(first->dense_1s.embeddings.size(), 59u);
    EXPECT_EQ(first->dense_2s.embeddings.size(), 29u);
    EXPECT_EQ(first->labels.size(), rows.size());
    EXPECT_TRUE(std::all_of(first->labels.begin(), first->labels.end(), [](auto& l) { return l.has_value(); }));
    // Must hold before the first and last phase are read, as an empty trail has neither.
    ASSERT_FALSE(trail->phases.empty());
    EXPECT_EQ(trail->phases.front(), "dense_wespeaker_start audio=30.0s");
    EXPECT_TRUE(trail->phases.back().starts_with("dense_wespeaker_2s ")) << trail->phases.back();
    const auto first_2s = std::find_if(trail->phases.begin(), trail->phases.end(),
                                       [](const std::string& p) { return p.starts_with("dense_wespeaker_2s "); });
    // Looks between the start phase and the first 2 s phase, so it shows that the 1 s extraction
    // reported progress and did so before the 2 s one.
    EXPECT_TRUE(std::any_of(trail->phases.begin() + 1, first_2s,
                            [](const std::string& p) { return p.starts_with("dense_wespeaker_1s "); }));
    // The lines of the dense step, the pools and the join, as they stand.
    EXPECT_TRUE(log.contains("[final-repass] dense WeSpeaker: 1s=59 windows, 2s=29 windows over 30.0s"));
    EXPECT_TRUE(log.contains("[final-repass] per-segment pools (rule=weighted, warmup=none/0.0s): 1s=10/10 certain, "
                             "2s=10/10 certain"));
    // The dimension is left open, since it follows from the model file and not from the join.
    EXPECT_EQ(log.lines_starting("[final-repass] joined: 10 segments with both 1s+2s pools, dim=").size(), 1u);
    EXPECT_EQ(log.lines_starting("[final-repass.intro_repair] checked=").size(), 1u);
}

}  // namespace
}  // namespace qv::repass
