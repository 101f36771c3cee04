// Process-wide priority lanes for the one local model server, and the transport of plain
// model-server requests.
//
// Every model request runs in a lane: Background (anything that entered no other lane), Live
// (live answer cards), Notes (live notes, the meeting document) or User (the user is waiting).
// The state is a handful of lock-free atomics: counters of live guards per lane, millisecond
// deadlines, an epoch and the request in flight. Nothing is queued: a caller asks, then
// proceeds, skips its work, or fails with "LLM request preempted by higher-priority work (…)".
//
// Times are wall-clock milliseconds since the Unix epoch; a deadline D is active while
// now < D, and 0 means none. A lane stays busy for its hold time after its last guard drops.
//
// Thread rule: everything here may be called from any thread. The lane is per thread: a
// request runs under the lane last entered on the thread that makes it, and a guard restores
// the saved lane on the thread where it is dropped. get and post_json block until `curl` ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/llm_priority.h"
#include "llm/curl_request.h"

namespace qv {
class Clock;
}

namespace qv::llm {

enum class LlmLane : std::uint8_t { Background = 0, Live = 1, Notes = 2, User = 3 };

// "Background", "Live", "Notes", "User": the names the log lines use.
std::string_view lane_name(LlmLane lane);

class LlmLaneGuard;
namespace llm_priority {
LlmLaneGuard enter_lane(LlmLane lane, std::string_view reason);
}

// Proof that a lane was entered; dropping it leaves the lane. Move-only; only enter_lane (and
// the gated entries through it) makes one, so every guard matches one counter increment.
class LlmLaneGuard {
public:
    LlmLaneGuard(LlmLaneGuard&& other) noexcept
        : previous_(other.previous_), lane_(other.lane_), armed_(std::exchange(other.armed_, false)) {}
    LlmLaneGuard& operator=(LlmLaneGuard&&) = delete;
    LlmLaneGuard(const LlmLaneGuard&) = delete;
    LlmLaneGuard& operator=(const LlmLaneGuard&) = delete;
    ~LlmLaneGuard();

    LlmLane previous() const { return previous_; }
    LlmLane lane() const { return lane_; }

private:
    friend LlmLaneGuard llm_priority::enter_lane(LlmLane lane, std::string_view reason);
    LlmLaneGuard(LlmLane previous, LlmLane lane) : previous_(previous), lane_(lane) {}

    LlmLane previous_;
    LlmLane lane_;
    bool armed_ = true;
};

namespace llm_priority {

// How long a lane stays busy after it is entered and after its last request leaves it.
inline constexpr std::uint64_t kLiveHoldMs = 8000;
inline constexpr std::uint64_t kNotesHoldMs = 250;
inline constexpr std::uint64_t kUserHoldMs = 10000;

inline thread_local LlmLane CURRENT_LLM_LANE = LlmLane::Background;

inline std::atomic<std::uint32_t> ACTIVE_LIVE_REQUESTS{0};
inline std::atomic<std::uint32_t> ACTIVE_NOTES_REQUESTS{0};
inline std::atomic<std::uint32_t> ACTIVE_USER_REQUESTS{0};
inline std::atomic<std::uint64_t> USER_PRIORITY_UNTIL_MS{0};
inline std::atomic<std::uint64_t> LIVE_PRIORITY_UNTIL_MS{0};
inline std::atomic<std::uint64_t> LLM_GENERATION_UNTIL_MS{0};           // Notes lane busy
// The live transcript lags its audio: while a recording runs, Background and Live work yield
// until the first deadline, Notes work until the second. Once the recording has ended they hold
// nothing back (a meeting's end asks for its notes at once).
inline std::atomic<std::uint64_t> TRANSCRIPTION_PRESSURE_UNTIL_MS{0};
inline std::atomic<std::uint64_t> TRANSCRIPTION_CRITICAL_UNTIL_MS{0};
inline std::atomic<std::uint64_t> BACKGROUND_RESEARCH_PAUSED_UNTIL_MS{0};
// Incremented whenever user or live work claims the model; long loops compare it with the
// value they saw when they began.
inline std::atomic<std::uint64_t> INTERACTIVE_PRIORITY_EPOCH{0};
inline std::atomic<std::uint64_t> LAST_NOTES_RUN_MS{0};
// True while a recording session runs: the one flag of core/llm_priority.h, which the audio
// analysis reads too.
using ::qv::llm_priority::RECORDING_ACTIVE;
// The model request started last and not yet finished; pid() is 0 when none.
inline RequestSlot ACTIVE_LLM_HTTP_PID;
// UserTurns alive (below).
inline std::atomic<std::uint32_t> ACTIVE_USER_TURNS{0};

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::uint64_t now_ms();
// Tests drive time by hand; nullptr restores the system clock. The clock must outlive its use.
void set_clock(const Clock* clock);

// Always admits: the thread's lane becomes `lane`, its counter goes up and its deadline is
// re-armed.
LlmLaneGuard enter_lane(LlmLane lane, std::string_view reason);
// Refused (no guard) while user priority or transcription pressure is active.
std::optional<LlmLaneGuard> enter_live_lane(std::string_view reason);
// Refused (no guard) while user priority or critical transcription is active.
std::optional<LlmLaneGuard> enter_notes_lane(std::string_view reason);
// Claims live priority without entering a lane and cancels the request in flight; returns the
// new epoch, or nothing when refused.
std::optional<std::uint64_t> request_live_priority(std::string_view reason);

bool background_blocked();
// Why background work is blocked: "user_priority_active", "live_priority_active",
// "transcription_pressure_active" or "none".
std::string_view blocked_reason();
// Like blocked_reason, with "meeting_focus_active" for paused research instead of pressure.
std::string_view research_blocked_reason();
// The research gate: background_blocked, or research paused until a time still ahead.
bool research_blocked();
bool current_lane_blocked();
bool diarization_should_yield();
void mark_notes_run();

// Terminates the request in flight, if any; the server is not touched and the waiting caller
// fails with its transport error.
void cancel_active_llm_http(std::string_view reason);

// The user's claim on the model, before work the user waits for: a new interactive epoch and the
// user deadline kUserHoldMs ahead, so background work yields.
void hold_background_for_user();
// hold_background_for_user, then the request in flight cancelled with `reason`.
void raise_user_priority(std::string_view reason);

// The user's stop. Work that holds a StopScope (an assistant run and its tool calls) ends at
// the next step once a stop comes: its model requests fail at once with kStoppedError and its
// loops check stop_requested(). A stop reaches only work begun before it; what starts later
// runs. stop_generation requests it beside cancelling the request in flight.
inline std::atomic<std::uint64_t> STOP_EPOCH{0};
// The epoch the calling thread's work began in; none outside a StopScope.
inline thread_local std::optional<std::uint64_t> CURRENT_STOP_SCOPE;
inline constexpr std::string_view kStoppedError = "Stopped at the user's request";
void request_stop();
// A stop came after the calling thread's scope began.
bool stop_requested();
// Opens a scope for this thread and restores the previous one when dropped: `inherited` (a
// scope seen on another thread), else the thread's open scope (work nested in a run stops with
// it), else the current epoch.
class StopScope {
public:
    explicit StopScope(std::optional<std::uint64_t> inherited = std::nullopt)
        : previous_(std::exchange(CURRENT_STOP_SCOPE,
                                  inherited            ? inherited
                                  : CURRENT_STOP_SCOPE ? CURRENT_STOP_SCOPE
                                                       : std::optional<std::uint64_t>(STOP_EPOCH.load()))) {}
    ~StopScope() { CURRENT_STOP_SCOPE = previous_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    std::optional<std::uint64_t> previous_;
};

// The largest reply body a model-server request takes. A reply of the largest token budget any
// caller asks for stays far below it; a server that sends more is refused before it fills memory.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;

// Whether model work the user waits for is on: a request in the User lane, or a UserTurn, on
// any thread. Meanwhile the model server runs at the program's own priority outside a meeting
// (server_niceness) and the program's own long background work (the final re-pass's decodes)
// waits at its next step: the user's notes come first.
bool user_turn_active();

// HTTP GET through `curl` with a time limit; the reply body whatever the HTTP status. No lane
// check. A body over kMaxReplyBytes fails the request (logged, and the error says so).
Result<std::string> get(std::string_view url, std::uint32_t seconds);
// HTTP POST of a JSON body through `curl`, after the lane check of the calling thread. Chat
// bodies ("messages" without "chat_template_kwargs") are pinned to thinking off. The reply
// body comes back whatever the HTTP status: callers recognise the server's error object. Fails
// with kStoppedError, starting nothing, once stop_requested().
Result<std::string> post_json(std::string_view url, std::string_view body, std::uint32_t seconds);

}  // namespace llm_priority

// Model work the user waits for that runs outside the User lane, held for its whole run: a
// meeting's notes after End (its title, summary and decisions, its meeting document), which the
// End click asked for and which take the background lane's turns as the lanes go.
class UserTurn {
public:
    explicit UserTurn(std::string_view reason);
    ~UserTurn();
    UserTurn(const UserTurn&) = delete;
    UserTurn& operator=(const UserTurn&) = delete;
};

}  // namespace qv::llm
