// Live token identity end to end: the two-voice conversation goes through the real diarization
// thread (with the PLDA pair) while committed blocks cut from the same audio, the truth's words
// timed over the voiced stretches of each turn, are formed into rows, classified, given feature
// rows and committed to a real SQLite file, and the identity projection relabels them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "audio/diarization/diarization_thread.h"
#include "audio/diarization/oracle.h"
#include "audio/diarization/plda.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "session/decode_lanes.h"
#include "session/identity_projection.h"
#include "session/live_commit_step.h"
#include "session/live_row_forming.h"
#include "session/session_fixture.h"
#include "session/token_feature_rows.h"
#include "session/token_identity.h"
#include "support/diarization_score.h"
#include "support/log_capture.h"
#include "support/spoken_words.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::session {
namespace {

namespace diar = audio::diarization;
using namespace std::chrono_literals;

constexpr double kRate = 16000.0;

struct TokenIdentityEndToEnd : ::testing::Test {
    test::TempDir dir{"token-identity-e2e"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    std::unique_ptr<AppState> state;
    std::string sid = new_uuid_v4();

    void SetUp() override {
        for (const auto& f : {test::segmentation_energy_model(), test::voices_embedding_model(), test::voices_plda(),
                              test::voices_xvec_transform(), test::conversation_wav(), test::conversation_truth()})
            ASSERT_TRUE(test::generated_file_ready(f));
        SessionHooks hooks;
        hooks.live_rows.token_identity = classify_live_system_row;
        hooks.live_rows.token_features = write_live_token_features;
        hooks.live_rows.identity_projection = run_live_identity_em_projection;
        state = test::make_session_state(dir.path(), events, std::move(hooks));
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        diar::oracle::begin_session(sid);
        auto normalizer = diar::PldaNormalizer::create(test::voices_xvec_transform(), test::voices_plda());
        ASSERT_TRUE(normalizer) << normalizer.error().message();
        state->plda_normalizer.set(std::make_shared<const diar::PldaNormalizer>(std::move(*normalizer)));
    }
    void TearDown() override { diar::oracle::end_session(); }
};

// The later children of a row split at a sentence end stay pending here: upgrading them is the
// identity aggregator's part, which this test leaves out.
TEST_F(TokenIdentityEndToEnd, RowsOfTheConversationTakeTheTwoVoices) {
    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    ASSERT_FALSE(pcm.empty());
    const auto truth = test::read_speaker_turns(test::conversation_truth());
    ASSERT_TRUE(truth) << truth.error().message();

    auto [atx, arx] = make_channel<std::vector<float>>();
    auto [ltx, lrx] = make_channel<diar::PeopleLink>();
    auto [ctx, crx] = make_channel<diar::ChangePoint>();
    auto [ftx, frx] = make_channel<std::vector<diar::TimedPyannoteFrame>>();
    auto [etx, erx] = make_channel<diar::SpeakerEvent>();
    auto [stx, srx] = make_channel<diar::CentroidSnapshot>();
    diar::DiarizationThreadSetup setup{.audio = std::move(arx),
                                       .people_links = std::move(lrx),
                                       .change_points = std::move(ctx),
                                       .frames = std::move(ftx),
                                       .events = std::move(etx),
                                       .centroids = std::move(stx),
                                       .segmentation_model = test::segmentation_energy_model(),
                                       .embedding_model = test::voices_embedding_model(),
                                       .xvec_transform = test::voices_xvec_transform(),
                                       .plda = test::voices_plda(),
                                       .database_dir = dir.path(),
                                       .session_id = sid,
                                       .session_start = std::chrono::steady_clock::now(),
                                       .embeddings = state->embedding_history,
                                       .vbx = true};
    std::jthread thread([s = std::move(setup)](std::stop_token st) mutable { diar::run_diarization_thread(std::move(s), st); });

    // The thread hears the whole conversation first; its shared list then holds the embeddings
    // the rows look up (the newest 250, which cover it).
    for (std::size_t at = 0; at < pcm.size(); at += 1600)
        ASSERT_TRUE(atx.send({pcm.begin() + static_cast<std::ptrdiff_t>(at),
                              pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + 1600))}));
    atx.reset();
    thread.join();
    while (auto frames = frx.try_recv())
        state->segmentation_frames.with([&](auto& v) { v.insert(v.end(), frames->begin(), frames->end()); });

    DiarizeHistory history;
    CommitStepState step;
    for (std::size_t k = 0; k < truth->size(); ++k) {
        const auto& turn = (*truth)[k];
        const auto words = test::words_over_speech(pcm, turn);
        if (words.empty()) continue;
        SystemTokenBlock block;
        for (const auto& w : words)
            block.tokens.push_back({.text = w.text, .start = w.start, .end = w.end, .prob = 0.9f});
        block.text = turn.text;
        block.speaker_label = "Speaker 1";
        block.speaker_index = 1;
        block.span_start = turn.start;
        block.span_end = turn.end;
        block.horizon = turn.end;
        block.base_sequence = static_cast<std::uint32_t>(state->next_sequence_number.fetch_add(1));
        block.window_start = std::max(turn.start - 0.2, 0.0);
        const auto from = static_cast<std::size_t>(block.window_start * kRate);
        const auto to = std::min(pcm.size(), static_cast<std::size_t>((turn.end + 0.2) * kRate));
        block.window.assign(pcm.begin() + static_cast<std::ptrdiff_t>(from), pcm.begin() + static_cast<std::ptrdiff_t>(to));
        std::vector<LaneBatch> batches;
        form_live_system_rows(*state, &events, sid, block, batches);
        run_live_commit_step(*state, &events, batches, step,
                             {.session_id = sid, .history = history, .system_audio_active = true,
                              .system_lane_lag_s = 0.0});
    }
    std::vector<test::SpeakerTurn> rows;
    for (const auto& r : test::texts(state->db, fmt::format("SELECT start_time || '|' || end_time || '|' || speaker_index "
                                                            "FROM segments WHERE session_id = '{}' AND audio_source = "
                                                            "'system' ORDER BY start_time",
                                                            sid))) {
        double a = 0, b = 0;
        int index = 0;
        ASSERT_EQ(std::sscanf(r.c_str(), "%lf|%lf|%d", &a, &b, &index), 3) << r;
        if (index >= 1) rows.push_back({a, b, std::to_string(index), ""});
    }
    std::set<std::string> indices;
    for (const auto& r : rows) indices.insert(r.speaker);
    EXPECT_EQ(indices.size(), 2u) << "speaker indices in use";

    const auto settled = test::diarization_error_rate(*truth, rows, {.from_s = 30.0});
    const double agree = settled.scored_s - settled.missed_s - settled.confusion_s;
    RecordProperty("agree_share", std::to_string(agree / settled.scored_s));
    RecordProperty("confused_share", std::to_string(settled.confusion_s / settled.scored_s));
    RecordProperty("pending_share", std::to_string(settled.missed_s / settled.scored_s));
    EXPECT_GT(agree, 0.5 * settled.scored_s) << "confused " << settled.confusion_s << " s, pending or missed "
                                             << settled.missed_s << " s of " << settled.scored_s << " s";
    EXPECT_FALSE(test::count_rows(state->db, "token_features") == 0);
}

}  // namespace
}  // namespace qv::session
