// Shared by the end-to-end identity tests: the two-voice conversation through the real
// diarization thread, truth turns committed as the system lane would commit them, and the
// labelled system rows read back from the database.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/events.h"
#include "diarization/streaming/diarization_thread.h"
#include "session/app_state.h"
#include "session/decode_lanes.h"
#include "session/live_commit_step.h"
#include "support/diarization_score.h"

namespace qv::test {

// What the diarization thread sent over the whole conversation, in sending order.
struct ThreadOutput {
    std::vector<diarization::AudioTapChunk> audio;
    std::vector<diarization::IdentityTapItem> utterances;
    std::vector<diarization::ChangePoint> change_points;
};

// Fails fatally unless the conversation, its truth and the models the thread runs are generated.
void require_conversation_files();

// Runs the thread (test segmentation and voices models, the PLDA pair, VBx) over all of `pcm`
// in 0.1 s blocks until it ends; its segmentation frames go into the state's shared list. The
// taps are given to the thread only `with_taps`. Fails fatally when the thread stops listening.
void run_diarization_over(session::AppState& state, const std::filesystem::path& database_dir,
                          const std::string& session_id, std::span<const float> pcm, bool with_taps,
                          ThreadOutput& out);

// The turn's words timed over its voiced stretches, as one committed system block with the audio
// around the turn (0.2 s either side) as its window; nullopt when the turn has no words.
std::optional<session::SystemTokenBlock> spoken_turn_block(session::AppState& state, std::span<const float> pcm,
                                                           const SpeakerTurn& turn);

// The block formed into rows and put through the commit step, with the system audio on.
void commit_system_block(session::AppState& state, EventSink* events, const std::string& session_id,
                         const session::SystemTokenBlock& block, session::CommitStepState& step,
                         diarization::DiarizeHistory& history);

// The session's system rows as turns labelled by speaker index; pending rows left out.
void read_labelled_system_rows(db::Database& db, const std::string& session_id, std::vector<SpeakerTurn>& rows);

}  // namespace qv::test
