// Live token identity end to end: the two-voice conversation goes through the real diarization
// thread (with the PLDA pair) while committed blocks cut from the same audio, the truth's words
// timed over the voiced stretches of each turn, are formed into rows, classified, given feature
// rows and committed to a real SQLite file, and the identity projection relabels them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "diarization/streaming/plda.h"
#include "session/conversation_run.h"
#include "session/decode_lanes.h"
#include "session/live_commit_step.h"
#include "session/session_fixture.h"
#include "support/diarization_score.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::session {
namespace token_identity_e2e_test {

namespace diar = diarization;

struct TokenIdentityEndToEnd : ::testing::Test {
    test::TempDir dir{"token-identity-e2e"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    std::unique_ptr<AppState> state;
    std::string sid = new_uuid_v4();

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test::require_conversation_files());
        state = test::make_session_state(dir.path(), events);
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        diar::oracle::begin_session(sid);
        auto normalizer = diar::PldaNormalizer::create(test::voices_xvec_transform(), test::voices_plda());
        ASSERT_TRUE(normalizer) << normalizer.error().message();
        slots(state->speaker_identity).plda_normalizer.set(
            std::make_shared<const diar::PldaNormalizer>(std::move(*normalizer)));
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

    // The thread hears the whole conversation first; its shared list then holds the embeddings
    // the rows look up (the newest 250, which cover it).
    test::ThreadOutput out;
    ASSERT_NO_FATAL_FAILURE(test::run_diarization_over(*state, dir.path(), sid, pcm, false, out));

    diar::DiarizeHistory history;
    CommitStepState step;
    for (std::size_t k = 0; k < truth->size(); ++k) {
        const auto& turn = (*truth)[k];
        auto block = test::spoken_turn_block(*state, pcm, turn);
        if (!block) continue;
        block->speaker_label = "Speaker 1";
        block->speaker_index = 1;
        test::commit_system_block(*state, &events, sid, *block, step, history);
    }
    std::vector<test::SpeakerTurn> rows;
    ASSERT_NO_FATAL_FAILURE(test::read_labelled_system_rows(state->db, sid, rows));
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

}  // namespace token_identity_e2e_test
}  // namespace qv::session
