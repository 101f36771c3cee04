// The per-session audio loop: turns captured audio into stored transcript rows while a session
// records. Session start runs it on a thread of its own ("audio-loop"), so whisper and SQLite
// never block a runtime worker. It is the only consumer of the session's audio channel and of
// the diarization thread's result channels, all polled without waiting.
//
// One turn, in order:
//   1. recording flag cleared -> stop path          5. periodic speaker work
//   2. paused -> sleep 100 ms, nothing drained      6. audio intake (audio_intake.h): nothing
//   3. diarization results                             queued -> sleep 50 ms; channel closed
//   4. identity aggregator intake                      -> stop path
//                                                   7. lag governance (system turn stream; the
//                                                      microphone turn stream's skip-ahead)
//                                                   8. decode (decode_lanes.h)
//                                                   9. row forming, commit, speaker attribution
// Steps 3 and 9 are the loop's own (live_rows.h), step 4 the identity aggregator's intake
// (identity_aggregator.h); step 5 runs the relabel and name jobs (speaker_naming_jobs.h) over the
// diarize history. The stop path is loop_stop.h. A test may put its own stage in place of any
// of these (LoopSeams, session_hooks.h).
//
//   created --set-up--> turning --End / recording off / audio closed--> stop path --> ended
//   (an owner that requests stop ends it at once, without the stop path)
// A turn's row work (steps 3-5 and 9) runs inside the session's hand-over (live_hand_over.h),
// its decode outside: End pressed while it decodes hands the rows over at once, and the turn's
// decoded words are dropped (the whole decode after the meeting covers that audio). After End
// the loop decodes and writes nothing more; a decode in flight ends at its next abort test.
//
// Thread rule: turn() and run() on the loop's own thread; the state's slots are locked one at a
// time and never across a sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/channel.h"
#include "diarization/streaming/diarization_thread.h"
#include "diarization/streaming/diarize_messages.h"
#include "session/audio_intake.h"
#include "session/audio_writer.h"
#include "session/capture_thread.h"
#include "session/decode_lanes.h"
#include "diarization/live/diarize_history.h"
#include "session/live_hand_over.h"
#include "session/live_rows.h"
#include "session/loop_stop.h"
#include "session/speaker_naming_jobs.h"

namespace qv::session {

struct AppState;
struct TurnTrace;

using diarization::CentroidSnapshot;
using diarization::TimedPyannoteFrame;

struct AudioLoopInputs {
    std::string session_id;
    std::chrono::steady_clock::time_point session_start;   // session time counts from here
    AudioReceiver audio;   // from the session's writer (audio_writer.h)
    // Where the lanes got to, for the writer's word to the page; none in tests that need none.
    std::shared_ptr<LaneProgress> progress;
    // End: once it is pressed, the loop writes no row again (live_hand_over.h).
    std::shared_ptr<LiveHandOver> hand_over;
    Receiver<CentroidSnapshot> centroids;
    Receiver<diarization::ChangePoint> change_points;
    Receiver<std::vector<TimedPyannoteFrame>> frames;
    // The identity aggregator's audio and utterance taps; empty while wave11 is off.
    Receiver<diarization::AudioTapChunk> archive_audio;
    Receiver<diarization::IdentityTapItem> utterances;
};

// What a stage sees of the turn it runs in.
struct LoopContext {
    AppState& state;
    AudioLoopInputs& inputs;
    LiveLanes& lanes;
    IntakeState& intake;
    LiveRowState& rows;
    bool partitioned;
    double session_time_s;
    std::uint64_t taken;   // audio messages this turn
    diarization::DiarizeHistory& diarize_history;   // rows.history: what the diarization intake heard
    DecodeOutput* decoded = nullptr;   // the turn's decode step, for the commit stage only
    TurnTrace* trace = nullptr;        // the turn's trace when the loop traces, for the commit stage
};

class AudioLoop {
public:
    enum class Turn { Continue, Paused, Idle, Stop };

    // The set-up: the lanes' decoders (with the committed watermark of a resumed session) and
    // the machine's lag tier.
    AudioLoop(AppState& state, AudioLoopInputs inputs);

    // One turn without its sleep; Stop means the stop path is due.
    Turn turn();
    // Runs the stop path once; `sleep` paces its drain (empty: this thread sleeps).
    void finish(const StopSleep& sleep = {});
    // Turns with their sleeps until the stop path ran or `stop` was requested; a stop request
    // seals the buffer without the stop path's decodes.
    void run(std::stop_token stop);

    double session_time_s() const;
    // The lanes' paused audio not yet dealt with, and the session's time less the system lane's:
    // what the lag is measured against.
    double paused_s(AudioSource source) const;
    double lag_clock_s() const;
    const LiveLanes& lanes() const { return lanes_; }
    LiveLanes& lanes() { return lanes_; }
    LiveRowState& rows() { return rows_; }
    bool partitioned() const { return partitioned_; }

private:
    LoopContext context(std::uint64_t taken);
    // End was pressed: the loop writes nothing more.
    bool ended() const;
    // Each lane's end of what it has dealt with, for the page's word on lag.
    void publish_progress(bool system_skipped, bool mic_skipped);
    // The seam when a test set one, else the loop's own stage (none: nothing).
    void run_stage(const std::function<void(LoopContext&)>& seam, void (*own)(LoopContext&), std::uint64_t taken);
    void log_turns() const;

    AppState& state_;
    AudioLoopInputs in_;
    const Clock& clock_;
    LiveLanes lanes_;
    IntakeState intake_;
    LiveRowState rows_;
    DecodeLanes decode_;
    bool partitioned_ = false;
    bool finished_ = false;
    std::uint64_t turns_ = 0;
    std::chrono::steady_clock::duration longest_turn_{};
    SpeakerNamingJobs speaker_jobs_{clock_};
};

void run_audio_loop(AppState& state, AudioLoopInputs inputs, std::stop_token stop);

}  // namespace qv::session
