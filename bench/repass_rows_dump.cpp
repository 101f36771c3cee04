// Prints the final transcript the re-pass makes of the conversation fixture, so two builds can be
// compared row by row (`diff` of the two outputs): the streaming diarizer's utterances as live
// rows (as the final labels' test makes them), the conversation's audio in the session buffer,
// then the whole re-pass on a real database: the reconciliation with a real whisper model, the
// clean-ups, the clustering with the stand-in voice model and the model-server double. Every row
// with its times to the last digit, its text, speaker, label and span fields, then its tokens.
//
// Not a test and not a benchmark: built by `cmake --build <dir> --target repass_rows_dump`, run
// from the build folder with test data made. Usage: repass_rows_dump [--gaps] [whisper model]
// (the tiny test model by default; its random weights take every temperature step). --gaps
// leaves every third utterance out, so that the whole decode and the coverage windows fill the
// gaps with rows of their own.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/final_repass_progress.h"
#include "core/channel.h"
#include "core/log.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "diarization/streaming/diarization_thread.h"
#include "repass/ensemble_window.h"
#include "repass/session_driver.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"

namespace {

using namespace qv;

std::vector<diarization::SpeakerEvent> utterances(std::span<const float> pcm) {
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
                            .session_id = "dump",
                            .session_start = std::chrono::steady_clock::now()});
    std::vector<SpeakerEvent> out;
    while (auto e = event_rx.try_recv()) out.push_back(*e);
    return out;
}

}  // namespace

int failed(std::string_view what, const Error& error) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.message().c_str());
    return 1;
}

int main(int argc, char** argv) {
    const bool gaps = argc > 1 && std::string_view(argv[1]) == "--gaps";
    const std::filesystem::path model = argc > 1 + gaps ? argv[1 + gaps] : test::tiny_whisper_model().string();
    test::TempDir dir;
    const std::string id = "0c0a7e5a-4e11-4c3b-9a2f-5d6e7f809a1b";   // fixed: the two builds' rows compare as they stand
    auto opened = db::Database::open(dir.path());
    if (!opened) return failed("open the database", opened.error());
    db::Database& db = *opened;
    if (auto made = db::create_session(db, id, "Conversation"); !made) return failed("create the session", made.error());

    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    if (pcm.empty()) return std::fprintf(stderr, "no %s (make test-data)\n", test::conversation_wav().c_str()), 1;
    transcription::AudioBufferManager buffers(dir.path());
    if (auto st = buffers.start_session(id); !st) return failed("start the audio buffer", st.error());
    for (std::size_t at = 0; at < pcm.size(); at += 16000) {
        const std::size_t n = std::min<std::size_t>(16000, pcm.size() - at);
        (void)buffers.save_chunk(std::span(pcm).subspan(at, n), static_cast<double>(at) / 16000.0);
    }
    if (auto st = buffers.mark_session_complete(id, static_cast<double>(pcm.size()) / 16000.0); !st)
        return failed("mark the audio complete", st.error());

    // Every third utterance left out: the re-pass then has long gaps to fill with decoded text.
    std::int32_t seq = 0, n = 0;
    for (const auto& e : utterances(pcm)) {
        if (e.end <= e.start || (gaps && ++n % 3 == 0)) continue;
        const auto index = static_cast<std::int32_t>(e.speaker + 1);
        auto row = db::insert_segment(db, {.session_id = id, .sequence_number = ++seq,
                                           .speaker = "Speaker " + std::to_string(index), .speaker_index = index,
                                           .text = "and so we went on", .start_time = e.start, .end_time = e.end,
                                           .audio_source = "system"});
        if (!row) return failed("insert a live row", row.error());
    }

    test::reset_lanes();
    test::FakeLlmServer srv;
    srv.answer_probes();
    repass::SessionDriverServices services;
    services.whisper_model = model;
    const std::string url = srv.url();
    services.cluster = repass::ensemble_window_clustering([url] { return std::optional<std::string>(url); });
    auto result = audio::final_repass_progress::with_progress(nullptr, [&] {
        return repass::run_for_session(id, buffers, db, test::voices_embedding_model(), services);
    });
    test::reset_lanes();
    if (!result) return failed("the re-pass", result.error());

    auto rows = db::get_segments(db, id);
    if (!rows) return failed("read the rows", rows.error());
    std::printf("k=%zu rows=%zu\n", result->k_clusters, rows->size());
    for (const auto& r : *rows) {
        std::printf("%lld seq=%d %s [%s %d] %.17g-%.17g span=%s/%s identity=%s | %s\n", static_cast<long long>(r.id),
                    r.sequence_number, r.audio_source.c_str(), r.speaker.c_str(), r.speaker_index,
                    r.start_time_seconds, r.end_time_seconds, r.span_status.value_or("-").c_str(),
                    r.span_boundary_source.value_or("-").c_str(), r.speaker_identity_status.value_or("-").c_str(),
                    r.text.c_str());
        if (auto tokens = db::get_segment_tokens(db, id, r.id))
            for (const auto& t : *tokens)
                std::printf("    %s %.17g-%.17g p=%.9g %s\n", t.token_text.c_str(), t.t_start, t.t_end, t.token_prob,
                            t.source.value_or("-").c_str());
    }
    return 0;
}
