// The one process-wide state of the core, handed to every command, the control folder, the
// memory watch and the session's threads. It is a record of independently locked slots: each
// slot that changes at run time has its own lock, held only for one access, and the record as
// a whole has none. Built once by the start-up (setup_app) and kept until the process ends.
//
// Slots for objects that other parts of the program build (the provisional buffer) join this
// record with those parts; until then the switches that select them are recorded in `switches`.
//
// The session slots hold the ends of the running session's channels: replacing or emptying a
// sender ends the worker listening on the other end (the capture thread, the capture
// watchdog, the diarization thread).
//
// The live speaker identity of the recording is one member, `speaker_identity`, with slots and a
// lock order of its own (diarization/live/live_speaker_identity.h).
//
// Thread rule: every slot is safe from any thread. Never hold two slot locks at once, except
// `current_session_id` and then `is_recording`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture_watchdog.h"
#include "audio/vad.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/guarded.h"
#include "db/database.h"
#include "db/records.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/streaming/diarize_messages.h"
#include "llm/engine_start.h"
#include "repass/final_repass_queue.h"
#include "session/audio_writer.h"
#include "session/control_starts.h"
#include "session/live_gap_state.h"
#include "session/live_hand_over.h"
#include "session/session_hooks.h"
#include "session/session_workers.h"
#include "session/session_switches.h"
#include "session/system_row_bounds.h"
#include "speaker/pending_speaker_change.h"
#include "speaker/speaker_registry.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"
#include "transcription/forced_align.h"
#include "transcription/model_manager.h"
#include "transcription/provisional_buffer.h"

namespace qv {
class EventSink;
class Runtime;
}  // namespace qv
namespace qv::diarization {
class PldaNormalizer;
}

namespace qv::session {

using qv::Guarded;

using speaker::PendingSpeakerChange;

// The realtime workspace client, which the integrations install. It sends only while connected
// and answers "Not connected" otherwise. No participant list (nullopt) is not an empty one.
class WorkspaceSync {
public:
    virtual ~WorkspaceSync() = default;
    virtual Status start_session(std::optional<std::string> meeting_title,
                                 std::optional<std::vector<std::string>> participants) = 0;
    virtual Status end_session() = 0;
    virtual Status send_segment(const transcription::Segment& row) = 0;
    virtual Status send_highlight(std::string_view highlight_type, std::string_view text,
                                  std::optional<std::string_view> speaker, std::int64_t timestamp_ms) = 0;
    virtual bool is_connected() const = 0;
};

class MeetingActiveFlag;

// The running recording's own time: from its start, less its pauses. Empty while idle.
struct RecordedTime {
    std::optional<std::chrono::steady_clock::time_point> started;
    std::chrono::steady_clock::duration paused{};
    std::optional<std::chrono::steady_clock::time_point> paused_since;

    void pause(std::chrono::steady_clock::time_point now);
    void resume(std::chrono::steady_clock::time_point now);
    std::int64_t elapsed_seconds(std::chrono::steady_clock::time_point now) const;
};

struct AppState {
    // The long-lived services the start-up built; the rest starts empty.
    struct Parts {
        db::Database db;
        std::filesystem::path app_data_dir;
        std::filesystem::path llm_models_dir;
        std::optional<audio::Vad> vad;
        std::optional<transcription::ForcedAligner> forced_aligner;
        SessionSwitches switches;
        EventSink* events = nullptr;     // the page's events; none are delivered when null
        Runtime* runtime = nullptr;      // Runtime::global() when null
        SessionHooks hooks;
        std::shared_ptr<const diarization::PldaNormalizer> plda_normalizer;
    };
    explicit AppState(Parts parts);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    db::Database db;
    transcription::ModelManager model_manager;
    llm::SharedLlmEngine llm_engine;
    // The model server's start paths; its engine shares `llm_engine`'s slot.
    llm::LlmHost llm_host;
    Guarded<std::shared_ptr<WorkspaceSync>> sync_client;
    // Kept between sessions: a start loads it only when empty.
    Guarded<std::optional<transcription::TranscriptionEngine>> transcription_engine;
    Guarded<bool> is_recording;
    Guarded<bool> is_paused;
    Guarded<RecordedTime> recorded_time;
    Guarded<bool> mic_muted;
    std::shared_ptr<Guarded<std::optional<std::string>>> device_override =
        std::make_shared<Guarded<std::optional<std::string>>>();
    Guarded<std::optional<std::string>> current_session_id;
    Guarded<bool> session_start_in_progress;
    // The control folder's start requests, between the page's start and the core's own.
    ControlStarts control_starts;
    // Set while a session stop runs, so a second stop meanwhile does nothing.
    std::atomic<bool> session_stop_in_progress{false};
    // A stop and a start are one at a time: a stop holds it for its whole run, a start from its
    // guard on (taken after the guard), so neither finds the other's slots half set.
    std::mutex session_turn;
    // The session whose audio loop runs, until the loop has stored its last rows: the final
    // re-pass reads the rows only then.
    Guarded<std::optional<std::string>> live_loop_session;
    Guarded<Sender<std::monostate>> capture_stop_tx;
    Guarded<Sender<std::monostate>> watchdog_stop_tx;
    // The recording's audio writer seals the buffer once this is dropped (audio_writer.h).
    Guarded<Sender<std::monostate>> writer_seal_tx;
    // The recording's hand-over of its rows at End, and how far its lanes got; empty while idle.
    Guarded<std::shared_ptr<LiveHandOver>> live_hand_over;
    Guarded<std::shared_ptr<LaneProgress>> lane_progress;
    std::shared_ptr<audio::CaptureCounters> capture_counters = std::make_shared<audio::CaptureCounters>();
    // (session id, sequence number) of rows whose speaker the user set; relabels pass them by.
    Guarded<std::set<std::pair<std::string, std::int32_t>>> pinned_segments;
    // System audio to the "diarization" thread, its speaker events, and speaker names to it.
    Guarded<Sender<std::vector<float>>> diarization_audio_tx;
    Guarded<Receiver<diarization::SpeakerEvent>> speaker_event_rx;
    Guarded<Sender<std::pair<std::int32_t, std::string>>> speaker_name_tx;
    speaker::SpeakerRegistry speaker_registry;
    Guarded<std::set<std::pair<std::string, std::int32_t>>> confirmed_speakers;
    std::filesystem::path models_dir;
    std::filesystem::path llm_models_dir;
    Guarded<std::optional<audio::Vad>> vad;
    Guarded<std::optional<transcription::ForcedAligner>> forced_aligner;
    // Sentence starts the system turn stream saw while decoding (system_row_bounds.h).
    SystemRowBoundaryHints system_row_boundary_hints;
    // The live gap repair's tries (live_gap_repair.h).
    Guarded<LiveGapRepairState> live_gap_repair;
    // Live system rows held back before commit; made at start-up when switches.prov_buffer.
    Guarded<std::optional<transcription::ProvisionalBuffer>> provisional_buffer;
    Guarded<transcription::AudioBufferManager> audio_buffer_manager;
    std::filesystem::path app_data_dir;
    // Who speaks on system audio, decided live, and all it keeps between rows.
    diarization::LiveSpeakerIdentity speaker_identity;
    Guarded<std::optional<std::string>> current_topic_id;
    Guarded<std::vector<PendingSpeakerChange>> pending_speaker_changes;
    // The largest pause between the words of a live row, and the word after it, by sequence number.
    Guarded<std::map<std::uint32_t, std::pair<double, std::string>>> token_gaps;
    // How far the background correction got per session (its highest sequence number covered);
    // the "live_correction" cursor of the database keeps it across restarts.
    Guarded<std::map<std::string, std::int32_t, std::less<>>> correction_cursors;
    std::atomic<std::int32_t> next_sequence_number{1};

    // Written once before the state is shared, read-only afterwards.
    const SessionSwitches switches;
    const SessionHooks hooks;

    EventSink& events() const { return *events_; }
    Runtime& runtime() const { return *runtime_; }
    // The updater's flag, once the start-up manages it.
    std::atomic<MeetingActiveFlag*> meeting_active{nullptr};

private:
    EventSink* events_;
    Runtime* runtime_;

public:
    // The final re-passes owed, run one at a time (final_repass_runs.h); its workers' ends start
    // the next, so it outlives them.
    repass::FinalRepassQueue final_repasses;
    // Last, so the session's threads are joined while the slots they use still exist.
    SessionWorkers workers;
};

// The label of the user's microphone rows: speaker 0's name in the registry. The session stop
// empties the registry while the audio loop may still store the microphone's last words; those
// take the user's display label from the profile again, not "Speaker 0".
std::string user_speaker_label(AppState& state);

// Pause and resume: the flag the audio loop sleeps on, and the recorded time's pause.
void set_recording_paused(AppState& state, bool paused);

// Drops the speech engine the state keeps between recordings (its decoding state, and its model
// unless the final re-pass still shares it), when no session records, starts or stops; the next
// start loads it again. Answers whether it dropped one.
bool release_idle_transcription_engine(AppState& state);

// A start of a new meeting waits this long for another start to end: a start takes a second or
// two, the first one's model load a few more.
inline constexpr std::chrono::milliseconds kStartWaitForAnother{20000};

// Holds `session_start_in_progress` for the length of one session start.
class SessionStartGuard {
public:
    // Fails with "Session start already in progress" while another start holds the flag.
    static Result<SessionStartGuard> acquire(AppState& state);
    // The same after waiting up to `wait` for the start that holds it to end.
    static Result<SessionStartGuard> acquire_waiting(AppState& state, std::chrono::milliseconds wait);
    SessionStartGuard(SessionStartGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    SessionStartGuard& operator=(SessionStartGuard&&) = delete;
    ~SessionStartGuard();

private:
    explicit SessionStartGuard(AppState& state) : state_(&state) {}
    AppState* state_;
};

// Whether a recording runs, for the updater; false at start.
class MeetingActiveFlag {
public:
    void set(bool value) { active_.set(value); }
    bool is_active() const { return active_.get(); }

private:
    Guarded<bool> active_;
};

}  // namespace qv::session
