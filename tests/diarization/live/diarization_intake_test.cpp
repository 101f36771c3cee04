// What a loop turn takes from the diarization thread: speaker events into the history, the
// current speaker and the speaker changes; frames, centroid snapshots and change points into
// the shared buffers, each list cut back in one block when it outgrows its cap.
#include "diarization/live/diarization_intake.h"

#include <gtest/gtest.h>

#include "live_identity_fixture.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace {

struct DiarizationIntakeTest : test::LiveIdentityFixture {
    test::LogCapture logs{true};
    test::MapSpeakerNames names;
    Sender<SpeakerEvent> events_tx;
    Receiver<SpeakerEvent> events_rx;
    DiarizeHistory history;
    bool drives = false;   // the identity aggregator drives labels: the history is its own

    DiarizationIntakeTest() {
        auto [tx, rx] = make_channel<SpeakerEvent>();
        events_tx = std::move(tx);
        events_rx = std::move(rx);
    }
    void send(std::uint64_t speaker, bool change, double start = 1.0) {
        events_tx.send({.speaker = speaker, .start = start, .end = start + 1.0, .confidence = 0.5f, .is_change = change});
    }
    void drain_speaker_events() { identity->take_speaker_events(events_rx, names, history, !drives); }
    std::vector<ChangePoint> drain_diarization_buffers(Receiver<std::vector<TimedPyannoteFrame>>& frames,
                                                       Receiver<CentroidSnapshot>& centroids,
                                                       Receiver<ChangePoint>& change_points) {
        return identity->take_diarization_results(frames, centroids, change_points, true);
    }
    CurrentSpeaker current() { return slots(*identity).current_speaker.get(); }
    std::size_t changes() { return slots(*identity).acoustic_changes.with([](auto& c) { return c.size(); }); }
};

TEST_F(DiarizationIntakeTest, EventsMoveTheCurrentSpeakerOnlyOnAChange) {
    slots(*identity).current_speaker.set({"Speaker 2", 2});

    // A non-change event for someone else changes nothing but the history.
    send(4, false);
    drain_speaker_events();
    EXPECT_EQ(current().index, 2);
    EXPECT_EQ(current().name, "Speaker 2");
    EXPECT_EQ(changes(), 0u);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].speaker_index, 5) << "the diarizer counts from 0";

    // A change event for the current speaker only refreshes the name the registry learnt.
    names.names[2] = "Dana";
    send(1, true);
    drain_speaker_events();
    EXPECT_EQ(current().index, 2);
    EXPECT_EQ(current().name, "Dana");
    EXPECT_TRUE(logs.contains("[diarize] Speaker identified: Speaker 2 → Dana"));
    EXPECT_TRUE(logs.lines_starting("[diarize] Speaker change").empty());
    ASSERT_EQ(changes(), 1u);
    const auto change = slots(*identity).acoustic_changes.with([](auto& c) { return c.back(); });
    EXPECT_EQ(change.from_index, 2u);
    EXPECT_EQ(change.to_index, 1u) << "the diarizer's own number";

    send(2, true);
    drain_speaker_events();
    EXPECT_EQ(current().index, 3);
    EXPECT_EQ(current().name, "Speaker 3");
    EXPECT_TRUE(logs.contains("[diarize] Speaker change (acoustic): Dana → Speaker 3"));
    EXPECT_EQ(history.size(), 3u);
}

TEST_F(DiarizationIntakeTest, WithTheAggregatorDrivingEventsStillMoveTheSpeakerButNotTheHistory) {
    drives = true;
    send(3, true);
    drain_speaker_events();
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(current().index, 4);
    EXPECT_EQ(changes(), 1u);
}

TEST_F(DiarizationIntakeTest, ListsAreCutBackInOneBlock) {
    // Speaker changes: the 51st leaves 26.
    for (int i = 0; i < 51; ++i) send(static_cast<std::uint64_t>(i % 2), true, i);
    drain_speaker_events();
    EXPECT_EQ(changes(), 26u);
    EXPECT_DOUBLE_EQ(slots(*identity).acoustic_changes.with([](auto& c) { return c.front().time_s; }), 25.0);

    // History: 601 entries become 301, the newest kept.
    history.assign(600, DiarizeHistoryEntry{});
    send(0, false, 99.0);
    drain_speaker_events();
    ASSERT_EQ(history.size(), 301u);
    EXPECT_DOUBLE_EQ(history.back().start, 99.0);

    // Change points: a drain leaving 101 keeps 51.
    auto [ftx, frx] = make_channel<std::vector<TimedPyannoteFrame>>();
    auto [ctx, crx] = make_channel<CentroidSnapshot>();
    auto [ptx, prx] = make_channel<ChangePoint>();
    for (int i = 0; i < 75; ++i) ptx.send({.t = 100.0 + i, .cosine_drop = 0.4f, .cosine_at = 0.5f});
    const auto kept = drain_diarization_buffers(frx, crx, prx);
    EXPECT_EQ(changes(), 51u);
    EXPECT_EQ(kept.size(), 75u) << "the aggregator is on by default";
    EXPECT_TRUE(logs.contains("[change-detect] acoustic change at 100.00s cosine=0.500 drop=0.400"));

    // Frames: over 60000 lose the oldest 10000.
    ftx.send(std::vector<TimedPyannoteFrame>(60000));
    ftx.send({{.time = 7.0, .class_ = 2}});
    drain_diarization_buffers(frx, crx, prx);
    const auto frames = slots(*identity).segmentation_frames.get();
    ASSERT_EQ(frames.size(), 50001u);
    EXPECT_DOUBLE_EQ(frames.back().time, 7.0);
}

TEST_F(DiarizationIntakeTest, TheLaterOfTwoSnapshotsIsKeptAndClosedChannelsAreEmpty) {
    auto [ftx, frx] = make_channel<std::vector<TimedPyannoteFrame>>();
    auto [ctx, crx] = make_channel<CentroidSnapshot>();
    auto [ptx, prx] = make_channel<ChangePoint>();
    ctx.send({{.speaker = 1, .centroid = {1.0f}}});
    ctx.send({{.speaker = 2, .centroid = {0.5f}}, {.speaker = 3, .centroid = {0.2f}}});
    drain_diarization_buffers(frx, crx, prx);
    const auto snapshot = slots(*identity).speaker_centroids.get();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].speaker, 2);

    // The thread ended: nothing arrives, nothing changes, nothing fails.
    { auto drop = std::move(ctx); }
    { auto drop = std::move(events_tx); }
    drain_speaker_events();
    drain_diarization_buffers(frx, crx, prx);
    EXPECT_EQ(slots(*identity).speaker_centroids.get().size(), 2u);
    events_rx = {};
    drain_speaker_events();
    EXPECT_TRUE(history.empty());
}

}  // namespace
}  // namespace qv::diarization
