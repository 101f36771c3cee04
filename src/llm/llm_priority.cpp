/*
 * Decides which model requests may run now and carries them to the model server through curl.
 * Entering a lane raises that lane's counter and deadline, and the gates answer from those
 * counters, the deadlines and the recording flag. Nothing waits here: a refused caller gets no
 * guard, a true "blocked" answer or a Busy error. post_json checks the stop epoch and then the
 * calling thread's lane before it starts curl, while get goes straight to the transport. Both
 * share one request slot, through which a user or live claim cancels the request in flight.
 */
#include "llm/llm_priority.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "llm/chat.h"

namespace qv::llm {
namespace {

using namespace llm_priority;

// Null means the system clock. now_ms loads this pointer on every call, so a clock set here must
// stay alive until it is replaced and no thread is still using it.
std::atomic<const Clock*> priority_clock{nullptr};

// Reads the clock at most once per test, and only when a deadline has to be compared.
struct PriorityNow {
    // One reading serves all the deadlines of a decision, so two tests in the same gate cannot
    // disagree about the time.
    std::uint64_t value = 0;
    bool read = false;
    bool active(const std::atomic<std::uint64_t>& deadline) {
        std::uint64_t d = deadline.load();
        // An unset deadline is answered without touching the clock. Otherwise the end is
        // exclusive: with a deadline of 9000, 8999 is active and 9000 is not.
        if (d == 0) return false;
        if (!read) {
            value = now_ms();
            read = true;
        }
        return value < d;
    }
};

// Background has no counter, deadline or hold time, so it gives null here. Callers test this
// pointer and then use priority_deadline unchecked, so the two switches must cover the same lanes.
std::atomic<std::uint32_t>* priority_counter(LlmLane lane) {
    switch (lane) {
        case LlmLane::Live: return &ACTIVE_LIVE_REQUESTS;
        case LlmLane::Notes: return &ACTIVE_NOTES_REQUESTS;
        case LlmLane::User: return &ACTIVE_USER_REQUESTS;
        case LlmLane::Background: break;
    }
    return nullptr;
}

std::atomic<std::uint64_t>* priority_deadline(LlmLane lane) {
    switch (lane) {
        case LlmLane::Live: return &LIVE_PRIORITY_UNTIL_MS;
        case LlmLane::Notes: return &LLM_GENERATION_UNTIL_MS;
        case LlmLane::User: return &USER_PRIORITY_UNTIL_MS;
        case LlmLane::Background: break;
    }
    return nullptr;
}

// Added to the current time on entry and again when the lane's last guard drops.
std::uint64_t priority_hold_ms(LlmLane lane) {
    switch (lane) {
        case LlmLane::Live: return kLiveHoldMs;
        case LlmLane::Notes: return kNotesHoldMs;
        case LlmLane::User: return kUserHoldMs;
        case LlmLane::Background: break;
    }
    return 0;
}

// The live transcript is behind its audio: only while a recording runs. A deadline the loop set
// before the meeting's end would otherwise turn away the work the end asks for (its notes).
bool priority_behind(PriorityNow& now, const std::atomic<std::uint64_t>& deadline) {
    return RECORDING_ACTIVE.load(std::memory_order_acquire) && now.active(deadline);
}

// Counts requests in the User lane and the user deadline, but not ACTIVE_USER_TURNS: a UserTurn
// alone turns no lane away.
bool priority_user_active(PriorityNow& now) {
    return ACTIVE_USER_REQUESTS.load() > 0 || now.active(USER_PRIORITY_UNTIL_MS);
}

bool priority_live_active(PriorityNow& now) {
    return ACTIVE_LIVE_REQUESTS.load() > 0 || now.active(LIVE_PRIORITY_UNTIL_MS);
}

// A gated entry is refused by user priority first, then by the transcription deadline that
// concerns it (pressure for Live, critical lag for Notes); a refusal logs
// "[llm-priority] <refusal> reason=<reason>".
bool priority_admits(const std::atomic<std::uint64_t>& transcription_deadline, std::string_view user_refusal,
                     std::string_view transcription_refusal, std::string_view reason) {
    PriorityNow now;
    std::string_view refusal;
    if (priority_user_active(now)) refusal = user_refusal;
    else if (priority_behind(now, transcription_deadline)) refusal = transcription_refusal;
    else return true;
    log("[llm-priority] {} reason={}", refusal, reason);
    return false;
}

// Chat bodies ask the server to skip the model's thinking phase; every other body goes out
// byte for byte.
std::string priority_pin_thinking(std::string_view body) {
    auto read = parse_json(body);
    // Text that does not parse, a body without "messages" and a caller's own
    // "chat_template_kwargs" all leave unchanged. Only a body that gets pinned is written out
    // again, so its spacing and key order may differ from the input.
    if (!read || !read->is_object() || !read->contains("messages") || read->contains("chat_template_kwargs"))
        return std::string(body);
    nlohmann::json& parsed = *read;
    pin_thinking_off(parsed);
    return parsed.dump();
}

// Why a request ended without an answer: the cancel's reason, curl's own error line, or its
// exit status. Never empty: the text ends up behind a colon on the page.
std::string transport_failure_cause(const CurlOutput& r) {
    // The cancel reason comes before curl's own text, because a terminated curl would otherwise be
    // reported only by its signal.
    if (r.cancel_reason == "transcription_pressure") return "request cancelled because transcription is behind";
    if (!r.cancel_reason.empty()) return fmt::format("request cancelled (reason={})", r.cancel_reason);
    const std::string clean = sanitize_utf8(r.err);
    std::string err(trim(clean));
    if (!err.empty()) return err;
    if (r.status.signal != 0) return fmt::format("request ended by signal {}", r.status.signal);
    return fmt::format("curl exit code {}", r.status.code);
}

Result<std::string> priority_transport(std::string_view verb, std::vector<std::string> args,
                                       std::optional<std::string> body) {
    // Callers put the URL last in the arguments. It is copied here because the arguments are moved
    // into the request below and the refusal log still needs it.
    const std::string url = args.empty() ? std::string() : args.back();
    auto r = run_curl({.args = std::move(args),
                       .stdin_data = std::move(body),
                       .slots = {&ACTIVE_LLM_HTTP_PID},
                       .max_out_bytes = kMaxReplyBytes});
    if (!r) {
        const char* stage = r.error().stage == CurlFailure::Stage::Spawn ? "spawn failed" : "wait failed";
        return fail(fmt::format("HTTP {} {}: {}", verb, stage, r.error().cause), ErrorKind::Io);
    }
    // Tested before the exit status, so an oversized reply is reported as such and not as a failed
    // curl.
    if (r->too_large) {
        log("[llm] Refused a reply of more than {} bytes to {} {}", kMaxReplyBytes, verb, url);
        return fail(fmt::format("The model server sent a reply of more than {} bytes; it was refused unread",
                                kMaxReplyBytes),
                    ErrorKind::Unavailable);
    }
    // This is curl's exit status, not the HTTP one. Without a --fail option curl exits 0 on a 404
    // or 500 too, so the server's error body is returned as a normal reply.
    if (!r->status.success())
        return fail(fmt::format("HTTP {} failed: {}", verb, transport_failure_cause(*r)), ErrorKind::Unavailable);
    return sanitize_utf8(r->out);
}

}  // namespace

std::string_view lane_name(LlmLane lane) {
    switch (lane) {
        case LlmLane::Background: return "Background";
        case LlmLane::Live: return "Live";
        case LlmLane::Notes: return "Notes";
        case LlmLane::User: return "User";
    }
    return "Background";
}

LlmLaneGuard::~LlmLaneGuard() {
    // A moved-from guard is disarmed, so the lane is restored and the counter lowered once per
    // entry. Nested guards must drop in reverse order, or an outer lane is overwritten by a stale
    // one.
    if (!armed_) return;
    CURRENT_LLM_LANE = previous_;
    auto* counter = priority_counter(lane_);
    if (!counter) return;
    // The last request out re-arms the deadline, so the lane stays busy for its hold time.
    if (counter->fetch_sub(1) == 1) priority_deadline(lane_)->store(now_ms() + priority_hold_ms(lane_));
}

namespace llm_priority {

// The cast to unsigned happens only for positive values; a time before the epoch would otherwise
// become a huge number and make every set deadline look expired.
std::uint64_t now_ms() {
    const Clock* clock = priority_clock.load(std::memory_order_relaxed);
    auto t = clock ? clock->system_now() : std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void set_clock(const Clock* clock) { priority_clock.store(clock); }

// Looks at running work only, not at the user deadline, so it turns false as soon as the last
// request and turn end, while the lane gates still hold for kUserHoldMs.
bool user_turn_active() { return ACTIVE_USER_REQUESTS.load() > 0 || ACTIVE_USER_TURNS.load() > 0; }

LlmLaneGuard enter_lane(LlmLane lane, std::string_view reason) {
    // The guard must capture the old lane before the next line overwrites it, since its destructor
    // puts that value back.
    LlmLaneGuard guard(CURRENT_LLM_LANE, lane);
    CURRENT_LLM_LANE = lane;
    if (auto* counter = priority_counter(lane)) {
        counter->fetch_add(1);
        // Entering Live at 1000 sets the deadline to 9000. If the guard drops at 20000 as the last
        // one, the deadline moves to 28000.
        priority_deadline(lane)->store(now_ms() + priority_hold_ms(lane));
    }
    log("[llm-priority] entered {} lane reason={}", lane_name(lane), reason);
    return guard;
}

// Other live work does not refuse this entry, so several Live guards can be held at once.
std::optional<LlmLaneGuard> enter_live_lane(std::string_view reason) {
    if (!priority_admits(TRANSCRIPTION_PRESSURE_UNTIL_MS, "live lane blocked by user priority",
                         "live lane blocked by transcription pressure", reason))
        return std::nullopt;
    return enter_lane(LlmLane::Live, reason);
}

std::optional<LlmLaneGuard> enter_notes_lane(std::string_view reason) {
    if (!priority_admits(TRANSCRIPTION_CRITICAL_UNTIL_MS, "notes lane deferring to user priority",
                         "notes lane deferring — transcript critically behind", reason))
        return std::nullopt;
    return enter_lane(LlmLane::Notes, reason);
}

std::optional<std::uint64_t> request_live_priority(std::string_view reason) {
    if (!priority_admits(TRANSCRIPTION_PRESSURE_UNTIL_MS, "live priority skipped because user priority is active",
                         "live priority skipped because transcription is behind live", reason))
        return std::nullopt;
    // fetch_add returns the old value, so the 1 is added again: from epoch 4 the caller gets 5,
    // the value now stored.
    std::uint64_t epoch = INTERACTIVE_PRIORITY_EPOCH.fetch_add(1) + 1;
    // The deadline is set before the cancel, so background work that retries as soon as its
    // request dies already finds itself blocked. No counter goes up: unless the lane is entered,
    // the claim lapses after kLiveHoldMs.
    LIVE_PRIORITY_UNTIL_MS.store(now_ms() + kLiveHoldMs);
    cancel_active_llm_http(reason);
    return epoch;
}

// Notes work does not block background work; only user work, live work and transcription pressure
// do.
bool background_blocked() {
    PriorityNow now;
    return priority_user_active(now) || priority_live_active(now) ||
           priority_behind(now, TRANSCRIPTION_PRESSURE_UNTIL_MS);
}

// Uses the order of background_blocked and names the first match: with user priority and pressure
// both active, the answer is "user_priority_active".
std::string_view blocked_reason() {
    PriorityNow now;
    if (priority_user_active(now)) return "user_priority_active";
    if (priority_live_active(now)) return "live_priority_active";
    if (priority_behind(now, TRANSCRIPTION_PRESSURE_UNTIL_MS)) return "transcription_pressure_active";
    return "none";
}

// Transcription pressure is not reported here. When it is the only cause, this returns "none"
// although research_blocked is true.
std::string_view research_blocked_reason() {
    PriorityNow now;
    if (priority_user_active(now)) return "user_priority_active";
    if (priority_live_active(now)) return "live_priority_active";
    if (now.active(BACKGROUND_RESEARCH_PAUSED_UNTIL_MS)) return "meeting_focus_active";
    return "none";
}

bool research_blocked() {
    PriorityNow now;
    return background_blocked() || now.active(BACKGROUND_RESEARCH_PAUSED_UNTIL_MS);
}

// Each lane yields only to what outranks it: Live ignores other live work, Notes ignores live work
// and gives way only to critical lag, and User is never held back.
bool current_lane_blocked() {
    PriorityNow now;
    switch (CURRENT_LLM_LANE) {
        case LlmLane::Background: return background_blocked();
        case LlmLane::Live: return priority_user_active(now) || priority_behind(now, TRANSCRIPTION_PRESSURE_UNTIL_MS);
        case LlmLane::Notes: return priority_user_active(now) || priority_behind(now, TRANSCRIPTION_CRITICAL_UNTIL_MS);
        case LlmLane::User: return false;
    }
    return false;
}

// Unlike the background gate, this yields to notes work, including its short hold, but not to live
// work.
bool diarization_should_yield() {
    PriorityNow now;
    return priority_user_active(now) || priority_behind(now, TRANSCRIPTION_PRESSURE_UNTIL_MS) ||
           ACTIVE_NOTES_REQUESTS.load() > 0 || now.active(LLM_GENERATION_UNTIL_MS);
}

void mark_notes_run() { LAST_NOTES_RUN_MS.store(now_ms()); }

void cancel_active_llm_http(std::string_view reason) {
    // The log line comes after the slot is emptied, so it can only name a child that was
    // really in flight; the signal goes through the unreaped child (never a bare pid).
    if (std::uint32_t pid = ACTIVE_LLM_HTTP_PID.cancel(reason))
        log("[llm-priority] cancelling active LLM request pid={} reason={}", pid, reason);
}

// Cancels nothing: a request already running finishes, and only later lane checks see the claim.
void hold_background_for_user() {
    INTERACTIVE_PRIORITY_EPOCH.fetch_add(1);
    USER_PRIORITY_UNTIL_MS.store(now_ms() + kUserHoldMs);
}

void raise_user_priority(std::string_view reason) {
    // Claimed before the cancel, so the caller whose request is ended cannot start another in a
    // blocked lane.
    hold_background_for_user();
    cancel_active_llm_http(reason);
}

Result<std::string> get(std::string_view url, std::uint32_t seconds) {
    return priority_transport("GET", {"-sS", "--max-time", std::to_string(seconds), std::string(url)}, std::nullopt);
}

// Only moves the epoch. A curl already running is not ended by this; that takes
// cancel_active_llm_http.
void request_stop() { STOP_EPOCH.fetch_add(1); }

// A scope opened at epoch 3 reads as stopped once a stop makes it 4, while a scope opened afresh
// after that stores 4 and runs on. Without a scope the answer is false.
bool stop_requested() { return CURRENT_STOP_SCOPE && *CURRENT_STOP_SCOPE != STOP_EPOCH.load(); }

Result<std::string> post_json(std::string_view url, std::string_view body, std::uint32_t seconds) {
    // Checked before the lane, so stopped work gets Cancelled rather than Busy even when both
    // apply.
    if (stop_requested()) return fail(std::string(kStoppedError), ErrorKind::Cancelled);
    // The lane is tested once, before curl starts. Work that gains priority later ends this
    // request only by cancelling it.
    if (current_lane_blocked())
        return fail(fmt::format("LLM request preempted by higher-priority work ({})", blocked_reason()),
                    ErrorKind::Busy);
    // The body goes on standard input, never on the command line: every local user can read
    // a process's arguments, and Linux caps one argument at 128 KiB.
    return priority_transport("POST",
                              {"-sS", "--max-time", std::to_string(seconds), "-X", "POST", "-H",
                               "Content-Type: application/json", "--data-binary", "@-", std::string(url)},
                              priority_pin_thinking(body));
}

}  // namespace llm_priority

// Sets no deadline and enters no lane, so the turn's own background requests are not blocked by
// it.
UserTurn::UserTurn(std::string_view reason) {
    llm_priority::ACTIVE_USER_TURNS.fetch_add(1);
    log("[llm-priority] user turn begins reason={}", reason);
}

// No hold time follows: the turn stops counting at once.
UserTurn::~UserTurn() { llm_priority::ACTIVE_USER_TURNS.fetch_sub(1); }

}  // namespace qv::llm
