/*
 * Settles whether the page or the core starts the meeting for the latest request, as a state
 * machine behind one mutex. `announce` sets the number and values, `core_claim` and `core_done`
 * bracket the core's start, and `page_start` takes the request, waits for the core or collects its
 * session. A core call with an older number changes nothing.
 */
#include "session/control_starts.h"

#include "core/unicode.h"
#include "session/session_start.h"

namespace qv::session {
namespace {

// The page sends a blank title, device or prep as none.
std::optional<std::string> control_starts_value(const std::optional<std::string>& v) {
    // A value that is not blank keeps its own spaces, so " A" and "A" do not match in
    // `page_start`.
    if (!v || trim_unicode(*v).empty()) return std::nullopt;
    return v;
}

}  // namespace

ControlStarts::Values ControlStarts::values_of(const SessionStartRequest& r) {
    return {control_starts_value(r.title), control_starts_value(r.device_id), control_starts_value(r.prep_id),
            r.mic_muted};
}

std::uint64_t ControlStarts::announce(const SessionStartRequest& request) {
    std::lock_guard lock(mutex_);
    stage_ = Stage::Announced;
    values_ = values_of(request);
    session_id_.reset();
    done_.notify_all();   // a page start waiting for the previous request starts as usual
    return ++request_;
}

bool ControlStarts::core_claim(std::uint64_t request) {
    std::lock_guard lock(mutex_);
    if (request != request_ || stage_ != Stage::Announced) return false;
    stage_ = Stage::Starting;
    return true;
}

void ControlStarts::core_done(std::uint64_t request, std::optional<std::string> session_id) {
    {
        std::lock_guard lock(mutex_);
        // When a newer request came meanwhile, the id is dropped here and not offered to that
        // request's page.
        if (request != request_ || stage_ != Stage::Starting) return;
        stage_ = session_id ? Stage::Started : Stage::Done;
        session_id_ = std::move(session_id);
    }
    done_.notify_all();
}

bool ControlStarts::pending() const {
    std::lock_guard lock(mutex_);
    return stage_ == Stage::Announced || stage_ == Stage::Starting;
}

std::optional<std::string> ControlStarts::page_start(const SessionStartRequest& request) {
    std::unique_lock lock(mutex_);
    if (stage_ == Stage::None || values_of(request) != values_) return std::nullopt;
    const std::uint64_t mine = request_;
    // Waiting gives up the mutex, so `announce` may replace the request meanwhile; `mine` tells
    // that apart from a finished start.
    done_.wait(lock, [&] { return request_ != mine || stage_ != Stage::Starting; });
    if (request_ != mine) return std::nullopt;
    switch (stage_) {
        case Stage::Announced:
            stage_ = Stage::Page;
            return std::nullopt;
        case Stage::Started:
            stage_ = Stage::Done;
            // Handed out once: a second page start finds `Done` and starts as usual.
            return std::exchange(session_id_, std::nullopt);
        default:
            return std::nullopt;
    }
}

}  // namespace qv::session
