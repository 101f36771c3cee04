// The final labels against the streaming labels on the generated two-voice conversation, scored
// by the streaming diarizer's own measure: the live rows are the streaming diarizer's utterances
// (each with its streaming speaker), stored in a real listener.db; the whole re-pass runs over
// them with the stand-in voice model and the model-server double, and its final labels must
// separate the voices no worse than the streaming ones did.
#include <gtest/gtest.h>

#include <chrono>

#include "core/channel.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "diarization/streaming/diarization_thread.h"
#include "diarization/streaming/embedding_model.h"
#include "repass/ensemble_window.h"
#include "support/diarization_score.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::repass {
namespace final_der_test {

std::vector<diarization::SpeakerEvent> streaming_events(std::span<const float> pcm) {
    using namespace diarization;
    auto [audio_tx, audio_rx] = make_channel<std::vector<float>>();
    auto [link_tx, link_rx] = make_channel<PeopleLink>();
    auto [change_tx, change_rx] = make_channel<ChangePoint>();
    auto [frame_tx, frame_rx] = make_channel<std::vector<TimedPyannoteFrame>>();
    auto [event_tx, event_rx] = make_channel<SpeakerEvent>();
    auto [snap_tx, snap_rx] = make_channel<CentroidSnapshot>();
    for (std::size_t at = 0; at < pcm.size(); at += 1600)
        audio_tx.send(std::vector<float>(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                         pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + 1600))));
    audio_tx.reset();
    run_diarization_thread({.audio = std::move(audio_rx),
                            .people_links = std::move(link_rx),
                            .change_points = std::move(change_tx),
                            .frames = std::move(frame_tx),
                            .events = std::move(event_tx),
                            .centroids = std::move(snap_tx),
                            .segmentation_model = test::segmentation_energy_model(),
                            .embedding_model = test::voices_embedding_model(),
                            .session_id = "der",
                            .session_start = std::chrono::steady_clock::now()});
    std::vector<SpeakerEvent> out;
    while (auto e = event_rx.try_recv()) out.push_back(*e);
    return out;
}

TEST(FinalLabelsQuality, NoWorseThanTheStreamingLabelsOnTheConversation) {
    for (const auto& f : {test::segmentation_energy_model(), test::voices_embedding_model(), test::conversation_wav(),
                          test::conversation_truth()})
        ASSERT_TRUE(test::generated_file_ready(f)) << f;
    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    const auto truth = test::read_speaker_turns(test::conversation_truth());
    ASSERT_TRUE(truth);
    test::LogCapture quiet(true);

    const auto events = streaming_events(pcm);
    ASSERT_GE(events.size(), 4u);
    std::vector<test::SpeakerTurn> streaming;
    for (const auto& e : events) streaming.push_back({e.start, e.end, std::to_string(e.speaker), ""});
    const double streaming_der = test::diarization_error_rate(*truth, streaming).rate();

    test::TempDir dir{"final-der"};
    db::Database db = test::open_db(dir.path());
    ASSERT_TRUE(db::create_session(db, "der-session", "Conversation"));
    std::vector<diarization::SegmentRow> rows;
    for (const auto& e : events) {
        if (e.end <= e.start) continue;
        const auto seq = static_cast<std::int32_t>(rows.size() + 1);
        const auto index = static_cast<std::int32_t>(e.speaker + 1);
        auto id = db::insert_segment(db, {.session_id = "der-session",
                                          .sequence_number = seq,
                                          .speaker = "Speaker " + std::to_string(index),
                                          .speaker_index = index,
                                          .text = "and so we went on",
                                          .start_time = e.start,
                                          .end_time = e.end,
                                          .audio_source = "system"});
        ASSERT_TRUE(id);
        diarization::SegmentRow r;
        r.id = *id;
        r.sequence_number = seq;
        r.start = e.start;
        r.end = e.end;
        r.speaker = "Speaker " + std::to_string(index);
        r.speaker_index = index;
        rows.push_back(r);
    }

    test::reset_lanes();
    test::FakeLlmServer srv;
    srv.answer_probes();
    auto model = diarization::EmbeddingModel::new_with_compute_units(test::voices_embedding_model(),
                                                                    diarization::ComputeUnits::All, 2);
    ASSERT_TRUE(model) << model.error().message();
    EnsembleWindowOptions options{.server_url = srv.url()};
    options.recluster.switches = ClusteringSwitches{};
    auto result = run_final_repass_with_ensemble_window(*model, pcm, rows, "der-session", 300.0, db, options);
    ASSERT_TRUE(result) << result.error().message();
    std::vector<test::SpeakerTurn> final_turns;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (result->final_labels[i]) final_turns.push_back({rows[i].start, rows[i].end, *result->final_labels[i], ""});
    const auto final_score = test::diarization_error_rate(*truth, final_turns);
    const auto streaming_score = test::diarization_error_rate(*truth, streaming);
    const double final_der = final_score.rate();
    test::reset_lanes();

    RecordProperty("streaming_der_pct", std::to_string(streaming_der * 100.0));
    RecordProperty("final_der_pct", std::to_string(final_der * 100.0));
    // Missed and false-alarm time come from the rows' extents, which the re-pass leaves alone;
    // only the confusion is the labels'.
    std::printf("streaming DER %.1f %% (confusion %.2f s), final DER %.1f %% (confusion %.2f s), missed %.2f s, "
                "false alarm %.2f s of %.1f s over %zu rows\n",
                streaming_der * 100.0, streaming_score.confusion_s, final_der * 100.0, final_score.confusion_s,
                final_score.missed_s, final_score.false_alarm_s, final_score.scored_s, rows.size());
    EXPECT_LE(final_der, streaming_der + 1e-9);
}

}  // namespace final_der_test
}  // namespace qv::repass
