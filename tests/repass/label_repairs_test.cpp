// Steps 17 to 20 of the re-clustering pass on a real listener.db with the model-server double:
// the rows' texts and voice statistics, the repair sequence with its phases, and when `k` is
// recounted.
#include "repass/label_repairs.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/acoustic_features.h"
#include "audio/final_repass_progress.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace label_repairs_test {

using diarization::SegmentRow;

constexpr const char* kSession = "sess-repair-01";

// Keeps the reported phases in arrival order, so the sequence test can compare the whole trail
// after the steps have run.
class PhaseTrail final : public audio::RepassHeartbeat {
public:
    void heartbeat(std::string phase) override { phases.push_back(std::move(phase)); }
    std::vector<std::string> phases;
};

// A voiced tone: a 140 Hz fundamental with falling harmonics.
std::vector<float> voiced(double secs) {
    // The product is cut down to a whole number of samples: 2.0 s at 16 kHz gives 32000.
    std::vector<float> out(static_cast<std::size_t>(secs * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
        // The eight harmonics weighted 1/h can add up to at most about 2.72, so the factor 0.1
        // keeps the tone below 0.28 and away from full scale.
        out[i] = static_cast<float>(0.1 * v);
    }
    return out;
}

// The id doubles as the sequence number, so it has to fit 32 bits. RepairSteps::add overwrites the
// sequence number afterwards, because its ids come from the database.
SegmentRow row(std::int64_t id, double start, double end, std::int32_t index = 1) {
    SegmentRow r;
    r.id = id;
    r.sequence_number = static_cast<std::int32_t>(id);
    r.start = start;
    r.end = end;
    r.speaker_index = index;
    r.speaker = "Speaker 1";
    return r;
}

// The result follows the order of the rows, not of the stored list. Id 4 is stored twice and the
// later text wins, id 9 is not stored and gets an empty text, so rows 4, 9, 5 give "four", "",
// "five".
TEST(RowTexts, ComeFromTheStoredRowOfTheSameIdOrAreEmpty) {
    const std::vector<SegmentRow> rows{row(4, 0, 1), row(9, 1, 2), row(5, 2, 3)};
    std::vector<db::TranscriptSegment> stored(3);
    stored[0].id = 5, stored[0].text = "five";
    stored[1].id = 4, stored[1].text = "four, first";
    stored[2].id = 4, stored[2].text = "four";
    EXPECT_EQ(row_texts_by_id(rows, stored), (diarization::RowTexts{"four", "", "five"}));
}

TEST(RowVoiceStats, ARowBeforeTheRecordingStartIsMeasuredFromZero) {
    const auto series = audio::AcousticFeatures::extract_voice_identity_frames(voiced(2.0));
    const std::vector<SegmentRow> rows{row(1, -1.0, 1.0), row(2, 0.0, 1.0), row(3, 1.5, 1.2)};
    const auto stats = row_voice_stats(rows, series);
    ASSERT_EQ(stats.size(), 3u);
    ASSERT_TRUE(stats[0].f0_mean);
    EXPECT_NEAR(*stats[0].f0_mean, 140.0f, 10.0f);
    // Exact equality is meant here: a span from -1.0 to 1.0 has to cover the very same frames as
    // one from 0.0 to 1.0, not merely give a similar pitch.
    EXPECT_EQ(stats[0], stats[1]);
    EXPECT_TRUE(stats[2].any()) << "an end before the start is read as an empty span at the start";

    // Without any frames there is still one entry per row, left at its defaults, so the result can
    // be indexed like the rows.
    const auto none = row_voice_stats(rows, audio::FrameSeries{});
    EXPECT_EQ(none, std::vector<VoiceFamilyStats>(3));
}

TEST(SpeakerLabels, ClusterZeroIsSpeakerOne) {
    // A label is the cluster number plus one, so 4 becomes "Speaker 5" and the unused numbers
    // between are not closed up. The row without a cluster stays without a label and is left out
    // of the distinct count, which is 2.
    const auto labels = speaker_labels({0, std::nullopt, 4, 0});
    EXPECT_EQ(labels, (diarization::WorkingLabels{"Speaker 1", std::nullopt, "Speaker 5", "Speaker 1"}));
    EXPECT_EQ(distinct_label_count(labels), 2u);
}

struct RepairSteps : ::testing::Test {
    test::LogCapture log{true};
    test::TempDir dir{"label-repairs"};
    // Declared after the directory, so it is opened inside an existing one and closed again before
    // that directory goes away.
    db::Database db = test::open_db(dir.path());
    test::FakeLlmServer srv;
    std::vector<SegmentRow> rows;
    FirstHalf state;
    SecondHalfState work;
    FinalRepassResult result;
    // Eight seconds of silence reach past the last row of both tests, which end at 6.5 s and 5.0
    // s.
    std::vector<float> samples = std::vector<float>(16000 * 8, 0.0f);
    std::string session = kSession;
    SecondHalfSteps steps;

    void SetUp() override {
        // Lanes are reset before and after each test, so nothing a test leaves in them reaches the
        // next one.
        test::reset_lanes();
        srv.answer_probes();
        // The session has to exist before add() stores segments under its id.
        ASSERT_TRUE(db::create_session(db, kSession, "Repairs"));
        set_label_repair_steps(steps, srv.url());
    }
    void TearDown() override { test::reset_lanes(); }

    // A stored system row and its re-pass row; `stored` false leaves only the re-pass row.
    void add(double start, double end, std::string text, std::optional<std::size_t> cluster,
             std::optional<std::vector<float>> voice, bool stored = true, std::int32_t index = 1) {
        // Placeholder id for a row that is not stored. It must differ from the ids the database
        // hands out, or the row would pick up another row's text.
        std::int64_t id = 1000 + static_cast<std::int64_t>(rows.size());
        if (stored) {
            auto inserted = db::insert_segment(db, {.session_id = kSession,
                                                    .sequence_number = static_cast<std::int32_t>(rows.size() + 1),
                                                    .speaker = "Speaker 1",
                                                    .speaker_index = index,
                                                    .text = std::move(text),
                                                    .start_time = start,
                                                    .end_time = end,
                                                    .audio_source = "system"});
            // A failed insert leaves add() here, before any of the parallel lists has grown, so
            // they keep equal lengths.
            ASSERT_TRUE(inserted);
            id = *inserted;
        }
        rows.push_back(row(id, start, end, index));
        // The list has grown by now, so its size equals the size plus one that was stored above;
        // stored row and re-pass row carry the same number.
        rows.back().sequence_number = static_cast<std::int32_t>(rows.size());
        state.labels.push_back(cluster);
        // A row without a voice still takes a slot in all three views, which keeps index r
        // pointing at the same row in labels, views and rows.
        state.views.joined_view.push_back(voice);
        state.views.view_1s.push_back(voice);
        state.views.view_2s.push_back(voice);
    }
    SecondHalfContext context() { return {samples, rows, session, db, state, work, result}; }
};

TEST_F(RepairSteps, TheSequenceRunsItsPhasesInOrderAndEndsWithSpeakerLabels) {
    add(0.5, 2.0, "So the launch date is", 0, std::vector<float>{1.0f, 0.0f});
    add(2.1, 3.5, "still open for now.", 0, std::vector<float>{1.0f, 0.0f});
    // This row starts in cluster 1, but its vector has a cosine of about 0.99 to those of cluster
    // 0, which makes it a candidate for a merge that the model then confirms.
    add(3.6, 5.0, "and we need to confirm the venue", 1, std::vector<float>{0.99f, 0.14f});
    add(5.1, 6.5, "Sure, I can do that", 2, std::vector<float>{0.0f, 1.0f}, false);   // its id is gone
    // Queued before the steps run, because the request goes out during them. The answer is
    // numbered to match the first pair asked about.
    srv.push({.body = test::chat_reply("1. SAME_PERSON")});

    auto trail = std::make_shared<PhaseTrail>();
    // The trail receives phases just for the duration of this call, so all four steps run inside
    // it, in the order the full pass uses.
    audio::final_repass_progress::with_progress(trail, [&] {
        auto ctx = context();
        steps.voice_signal(ctx);
        steps.model_repairs(ctx);
        steps.live_ledger(ctx);
        steps.pending_gate(ctx);
    });

    EXPECT_EQ(work.texts, (diarization::RowTexts{"So the launch date is", "still open for now.",
                                                 "and we need to confirm the venue", ""}));
    EXPECT_EQ(work.voice.size(), 4u);
    EXPECT_EQ(log.lines_starting("[final-repass.voice-signal] pcm-derived scalar voice stats for ").size(), 1u);
    // Other heartbeats may be mixed in, so the trail is narrowed to the prefixed phases before the
    // complete list is compared; a missing, repeated or swapped phase then fails.
    std::vector<std::string> phases;
    for (const auto& p : trail->phases)
        if (p.starts_with("final_repass: ")) phases.push_back(p);
    EXPECT_EQ(phases, (std::vector<std::string>{"final_repass: llm_text_continuity", "final_repass: llm_split_sibling",
                                                "final_repass: llm_neighbor_label", "final_repass: llm_leading_edge",
                                                "final_repass: llm_micro_turn"}));
    // The one pair (rows 1 and 2) was merged into cluster 0; the row without text paired with nobody.
    EXPECT_EQ(state.labels, (diarization::ClusterLabels{0, 0, 0, 2}));
    // Cluster 2 is named "Speaker 3" although cluster 1 has become empty, and the two remaining
    // names give a k of 2.
    EXPECT_EQ(work.labels, (diarization::WorkingLabels{"Speaker 1", "Speaker 1", "Speaker 1", "Speaker 3"}));
    EXPECT_EQ(result.final_labels, work.labels);
    EXPECT_EQ(result.k_clusters, 2u);
    const auto requests = srv.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("transcript speaker-change classifier"), std::string::npos);
}

// Only a pass that changed labels recounts `k`; the gate says so only when it cleared a label.
TEST_F(RepairSteps, LedgerAndGateRecountOnlyWhenTheyChangedSomething) {
    add(0.0, 2.0, "one", 0, std::nullopt);
    add(2.1, 4.0, "two", 0, std::nullopt);
    // The earlier steps are not run here, so the labels and stored rows they would leave behind
    // are filled in by hand.
    work.labels = {"Speaker 1", "Speaker 1"};
    work.stored = *db::get_segments(db, kSession);
    // A count that two rows can never produce. If 99 is still there after both steps, neither of
    // them wrote k.
    result.k_clusters = 99;
    auto ctx = context();
    steps.live_ledger(ctx);
    steps.pending_gate(ctx);
    EXPECT_EQ(result.k_clusters, 99u);
    EXPECT_TRUE(log.lines_starting("[speaker-label-gate] reviewed=").empty());

    // A third row of a pending speaker that nothing supports.
    add(4.1, 5.0, "yes", 1, std::nullopt, true, -1);
    // The hand-made labels must stay as long as the rows, and the stored rows are read again so
    // that they include the new one.
    work.labels.push_back("Speaker 7");
    work.stored = *db::get_segments(db, kSession);
    // Built after the third row is in place, so nothing in it can refer to the shorter lists.
    auto again = context();
    steps.pending_gate(again);
    EXPECT_EQ(work.labels[2], std::nullopt);
    // With "Speaker 7" cleared, "Speaker 1" is the one name left, and the recount replaces the 99.
    EXPECT_EQ(result.k_clusters, 1u);
    EXPECT_TRUE(log.contains("[speaker-label-gate] reviewed=2 cleared_pending=1 k_now=1"));
}

}  // namespace label_repairs_test
}  // namespace qv::repass
