/*
 * Runs the generated conversation through the streaming diarizer and then the final re-pass, and
 * scores both sets of labels against one truth. The diarizer's utterances are used twice: as the
 * streaming turns, and as database rows with an in-memory copy. The re-pass receives that copy and
 * answers with labels matched to it by position, so the order of the rows must not change in
 * between. The first step that fails ends the run with its error. A separate helper measures how
 * far rows reach past the true turns.
 */
#include "repass/conversation_labels.h"

#include <algorithm>
#include <chrono>

#include "core/channel.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "diarization/streaming/diarization_thread.h"
#include "diarization/streaming/embedding_model.h"
#include "repass/ensemble_window.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::test {

namespace {

// Feeds the diarizer on the calling thread: all audio is queued first, then the run consumes it,
// then the results are collected. Nothing reads the audio channel while it fills, so it has to
// hold the whole recording. The last chunk may be short: 4000 samples go out as 1600, 1600 and
// 800.
std::vector<diarization::SpeakerEvent> conversation_events(std::span<const float> pcm) {
    using namespace diarization;
    auto [audio_tx, audio_rx] = make_channel<std::vector<float>>();
    // No link is ever sent, but the sender stays in scope, so this channel is open during the run.
    // The receivers of the outputs not read here stay alive in the same way.
    auto [link_tx, link_rx] = make_channel<PeopleLink>();
    auto [change_tx, change_rx] = make_channel<ChangePoint>();
    auto [frame_tx, frame_rx] = make_channel<std::vector<TimedPyannoteFrame>>();
    auto [event_tx, event_rx] = make_channel<SpeakerEvent>();
    auto [snap_tx, snap_rx] = make_channel<CentroidSnapshot>();
    // The audio loop's chunks: 0.1 s.
    for (std::size_t at = 0; at < pcm.size(); at += 1600)
        audio_tx.send(std::vector<float>(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                         pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + 1600))));
    // Dropping the sender marks the end of the audio. The run below is on this same thread, so
    // nobody could close the channel later.
    audio_tx.reset();
    run_diarization_thread({.audio = std::move(audio_rx),
                            .people_links = std::move(link_rx),
                            .change_points = std::move(change_tx),
                            .frames = std::move(frame_tx),
                            .events = std::move(event_tx),
                            .centroids = std::move(snap_tx),
                            .segmentation_model = segmentation_energy_model(),
                            .embedding_model = voices_embedding_model(),
                            .session_id = "der",
                            .session_start = std::chrono::steady_clock::now()});
    // The run has returned, so its events are all queued and a receive that does not wait is
    // enough to drain them.
    std::vector<SpeakerEvent> out;
    while (auto e = event_rx.try_recv()) out.push_back(*e);
    return out;
}

}  // namespace

Result<ConversationLabels> label_conversation(const std::filesystem::path& dir) {
    // Checked before any model is loaded, so missing data is reported with the make target that
    // creates it.
    for (const auto& f : {segmentation_energy_model(), voices_embedding_model(), conversation_wav(),
                          conversation_truth()})
        if (!generated_file_ready(f)) return failf("{} is missing (make test-data)", f.string());
    ConversationLabels out;
    const auto pcm = read_wav_pcm16(conversation_wav());
    auto truth = read_speaker_turns(conversation_truth());
    if (!truth) return std::unexpected(truth.error());
    out.truth = std::move(*truth);

    const auto events = conversation_events(pcm);
    if (events.size() < 4) return failf("the diarizer closed {} utterances", events.size());
    // The label is the diarizer's own number here, while the rows use that number plus one:
    // speaker 0 is "0" in this list and "Speaker 1" in the database.
    for (const auto& e : events) out.streaming.push_back({e.start, e.end, std::to_string(e.speaker), ""});

    auto opened = db::Database::open(dir);
    if (!opened) return std::unexpected(opened.error());
    db::Database& db = *opened;
    if (auto r = db::create_session(db, "der-session", "Conversation"); !r) return std::unexpected(r.error());
    std::vector<diarization::SegmentRow> rows;
    for (const auto& e : events) {
        // An utterance without length stays among the streaming turns but gets no row, so there
        // can be fewer rows than turns.
        if (e.end <= e.start) continue;
        // Counted from the rows kept, so a skipped utterance leaves no hole in the sequence.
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
        if (!id) return std::unexpected(id.error());
        diarization::SegmentRow r;
        // The id from the insert ties this copy to its stored row; the other fields must match
        // what was inserted.
        r.id = *id;
        r.sequence_number = seq;
        r.start = e.start;
        r.end = e.end;
        r.speaker = "Speaker " + std::to_string(index);
        r.speaker_index = index;
        rows.push_back(r);
    }
    out.rows = rows.size();

    // The lanes are shared state outside this function. They are reset before the re-pass so
    // nothing earlier leaks in, and again before its result is checked, so a failed re-pass leaves
    // them reset too.
    reset_lanes();
    FakeLlmServer srv;
    srv.answer_probes();
    auto model = diarization::EmbeddingModel::new_with_compute_units(voices_embedding_model(),
                                                                    diarization::ComputeUnits::All, 2);
    if (!model) return std::unexpected(model.error());
    repass::EnsembleWindowOptions options{.server_url = srv.url()};
    options.recluster.switches = repass::ClusteringSwitches{};
    auto result = repass::run_final_repass_with_ensemble_window(*model, pcm, rows, "der-session", 300.0, db, options);
    reset_lanes();
    if (!result) return std::unexpected(result.error());
    // The labels run parallel to the rows. A row left without a label adds no final turn.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (result->final_labels[i]) out.final_turns.push_back({rows[i].start, rows[i].end, *result->final_labels[i], ""});
    out.streaming_score = diarization_error_rate(out.truth, out.streaming);
    out.final_score = diarization_error_rate(out.truth, out.final_turns);
    return out;
}

// Example: a row of 2.0-6.5 s against turns of 2.5-6.0 and 6.2-9.0 shares 3.5 s with the first and
// 0.3 s with the second. The first is chosen, giving 0.5 s before and 0.5 s after.
std::vector<RowOverhang> row_overhangs(std::span<const SpeakerTurn> truth, std::span<const SpeakerTurn> rows) {
    std::vector<RowOverhang> out;
    for (const auto& r : rows) {
        const SpeakerTurn* best = nullptr;
        double most = 0.0;
        for (const auto& t : truth) {
            // Negative when the two do not meet: the size of the gap between them.
            const double shared = std::min(r.end, t.end) - std::max(r.start, t.start);
            // Strictly greater, starting from zero: a turn that merely touches the row never
            // matches, and of two equal overlaps the earlier in the list wins.
            if (shared > most) most = shared, best = &t;
        }
        // A row that overlaps no turn yields no entry, so results cannot be matched to rows by
        // position; each entry carries its row's start and end instead.
        if (best) out.push_back({r.start, r.end, best->start - r.start, r.end - best->end});
    }
    return out;
}

}  // namespace qv::test
