/*
 * Takes a recorded conversation through the real diarization thread and the live commit step, and
 * reads the speaker labels back from the database. `run_diarization_over` runs to its end first
 * and leaves its frames in the state's speaker identity. A spoken turn then becomes a token block,
 * and the block is formed into rows and committed. The steps share the `AppState`, so the frames
 * are there for a commit only if the diarization ran before it on the same state.
 */
#include "session/conversation_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "db/db_test_support.h"
#include "session/live_row_forming.h"
#include "support/spoken_words.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::test {

namespace diar = diarization;

namespace {
// Samples per second, used to turn session seconds into positions in the PCM.
constexpr double kRate = 16000.0;
// A tenth of a second of audio per send at that rate.
constexpr std::size_t kBlock = 1600;
}  // namespace

// A failed ASSERT leaves only this function, so a caller that must not go on has to check for the
// fatal failure itself. The same holds for the other void helpers here.
void require_conversation_files() {
    for (const auto& f : {segmentation_energy_model(), voices_embedding_model(), voices_plda(), voices_xvec_transform(),
                          conversation_wav(), conversation_truth()})
        ASSERT_TRUE(generated_file_ready(f));
}

// Blocks until the thread has worked through all of `pcm`. The outputs wait in their channels
// meanwhile and are collected after the join. The receivers for events and centroids are not read,
// but live to the end of the function, so the thread has someone to send to. No people link is
// ever sent.
void run_diarization_over(session::AppState& state, const std::filesystem::path& database_dir,
                          const std::string& session_id, std::span<const float> pcm, bool with_taps,
                          ThreadOutput& out) {
    auto [atx, arx] = make_channel<std::vector<float>>();
    auto [ltx, lrx] = make_channel<diar::PeopleLink>();
    auto [ctx, crx] = make_channel<diar::ChangePoint>();
    auto [ftx, frx] = make_channel<std::vector<diar::TimedPyannoteFrame>>();
    auto [etx, erx] = make_channel<diar::SpeakerEvent>();
    auto [stx, srx] = make_channel<diar::CentroidSnapshot>();
    auto [tap_tx, tap_rx] = make_channel<diar::AudioTapChunk>();
    auto [item_tx, item_rx] = make_channel<diar::IdentityTapItem>();
    diar::DiarizationThreadSetup setup{.audio = std::move(arx),
                                       .people_links = std::move(lrx),
                                       .change_points = std::move(ctx),
                                       .frames = std::move(ftx),
                                       .events = std::move(etx),
                                       .centroids = std::move(stx),
                                       .segmentation_model = segmentation_energy_model(),
                                       .embedding_model = voices_embedding_model(),
                                       .xvec_transform = voices_xvec_transform(),
                                       .plda = voices_plda(),
                                       .database_dir = database_dir,
                                       .session_id = session_id,
                                       .session_start = std::chrono::steady_clock::now(),
                                       .embeddings = state.speaker_identity.embedding_history(),
                                       .vbx = true};
    // Without taps the setup keeps its default for both fields, and the two tap loops below find
    // nothing to collect.
    if (with_taps) {
        setup.audio_tap = std::move(tap_tx);
        setup.identity_tap = std::move(item_tx);
    }
    std::jthread thread(
        [s = std::move(setup)](std::stop_token st) mutable { diar::run_diarization_thread(std::move(s), st); });
    // The last block may be shorter: 4000 samples go out as 1600, 1600 and 800.
    for (std::size_t at = 0; at < pcm.size(); at += kBlock)
        ASSERT_TRUE(atx.send({pcm.begin() + static_cast<std::ptrdiff_t>(at),
                              pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + kBlock))}));
    // Closing the audio input is what lets the thread finish. `join` by itself requests no stop,
    // so without this line it would wait on a thread still expecting audio.
    atx.reset();
    thread.join();
    while (auto c = tap_rx.try_recv()) out.audio.push_back(std::move(*c));
    while (auto u = item_rx.try_recv()) out.utterances.push_back(std::move(*u));
    while (auto c = crx.try_recv()) out.change_points.push_back(std::move(*c));
    // Frames arrive in batches and are appended to those already in the state, so a second run on
    // the same state adds to the first.
    while (auto frames = frx.try_recv())
        slots(state.speaker_identity).segmentation_frames.with(
            [&](auto& v) { v.insert(v.end(), frames->begin(), frames->end()); });
}

// Gives nothing for a turn without words, and then uses up no sequence number. The turn must start
// inside `pcm`, because only the end of the window is cut to its length.
std::optional<session::SystemTokenBlock> spoken_turn_block(session::AppState& state, std::span<const float> pcm,
                                                           const SpeakerTurn& turn) {
    const auto words = words_over_speech(pcm, turn);
    if (words.empty()) return std::nullopt;
    session::SystemTokenBlock block;
    for (const auto& w : words)
        block.tokens.push_back({.text = w.text, .start = w.start, .end = w.end, .prob = 0.9f});
    block.text = turn.text;
    block.span_start = turn.start;
    block.span_end = turn.end;
    block.horizon = turn.end;
    block.base_sequence = static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
    // The window reaches 0.2 s beyond the turn on both sides, but not before 0. A turn from 0.1 to
    // 2.0 s gets the window 0.0 to 2.2 s, which is samples 0 to 35200.
    block.window_start = std::max(turn.start - 0.2, 0.0);
    const auto from = static_cast<std::size_t>(block.window_start * kRate);
    const auto to = std::min(pcm.size(), static_cast<std::size_t>((turn.end + 0.2) * kRate));
    block.window.assign(pcm.begin() + static_cast<std::ptrdiff_t>(from), pcm.begin() + static_cast<std::ptrdiff_t>(to));
    return block;
}

// `step` and `history` belong to the caller and carry over from block to block, so one
// conversation should pass the same two each time. The batches live for one call only.
void commit_system_block(session::AppState& state, EventSink* events, const std::string& session_id,
                         const session::SystemTokenBlock& block, session::CommitStepState& step,
                         diarization::DiarizeHistory& history) {
    std::vector<session::LaneBatch> batches;
    session::form_live_system_rows(state, events, session_id, block, batches);
    // The lag is given as 0, so the step sees a system lane with no audio waiting.
    session::run_live_commit_step(state, events, batches, step,
                                  {.session_id = session_id, .history = history, .system_audio_active = true,
                                   .system_lane_lag_s = 0.0});
}

void read_labelled_system_rows(db::Database& db, const std::string& session_id, std::vector<SpeakerTurn>& rows) {
    // Each row comes back as one text: "1.5|3.25|2" is read as start 1.5, end 3.25 and speaker 2.
    for (const auto& r : texts(db, fmt::format("SELECT start_time || '|' || end_time || '|' || speaker_index "
                                               "FROM segments WHERE session_id = '{}' AND audio_source = "
                                               "'system' ORDER BY start_time",
                                               session_id))) {
        double a = 0, b = 0;
        int index = 0;
        ASSERT_EQ(std::sscanf(r.c_str(), "%lf|%lf|%d", &a, &b, &index), 3) << r;
        // Rows with an index below 1 are left out as unlabelled. The others are added in order of
        // start time to what `rows` already holds, with the index as the speaker's name and no
        // text.
        if (index >= 1) rows.push_back({a, b, std::to_string(index), ""});
    }
}

}  // namespace qv::test
