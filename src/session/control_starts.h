// The control folder's start requests, between the page and the core's own start. Each start
// request is announced to the page ("control:start"), and 750 ms later the core starts it itself
// unless a start was made meanwhile. On a slow machine the page's start for the same request
// can come after the core's: it then adopts the meeting the core started (same session, nothing
// ended, nothing recorded twice) instead of ending it and recording a second one.
//
// The page's start is the one for the latest request when it asks for a new session with that
// request's title, device, prep and microphone (blank counts as absent): what the page's
// handler of "control:start" sends. Whichever side takes a request first starts it:
//
//   Announced --page_start--> Page             the page starts it; the core's start skips it
//   Announced --core_claim--> Starting --core_done--> Started(id) | Done (failed or skipped)
//   Starting  --page_start: waits for core_done, then as below
//   Started(id) --page_start--> Done           the page adopts id while it still records
//
// Announced and Starting are pending: the recording state reads "starting" then, so a page that
// missed the event and asks before the core's own start knows a meeting is coming.
//
// Thread rule: every member is safe from any thread; page_start may wait for the core's start
// in progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qv::session {

struct SessionStartRequest;

class ControlStarts {
public:
    // A new request; it replaces the one before. Returns its number.
    std::uint64_t announce(const SessionStartRequest& request);
    // The core's start takes the request; false when the page took it or a newer one came.
    bool core_claim(std::uint64_t request);
    // The core's start for the request ended: the session it started, or none.
    void core_done(std::uint64_t request, std::optional<std::string> session_id);
    // The page's start of a new session: the session the core started for the same request,
    // which the page adopts; none when the page is to start as usual.
    std::optional<std::string> page_start(const SessionStartRequest& request);
    // A request that neither side has started yet, or whose core start is still running.
    bool pending() const;

private:
    enum class Stage { None, Announced, Page, Starting, Started, Done };
    struct Values {
        std::optional<std::string> title, device_id, prep_id;
        std::optional<bool> mic_muted;
        bool operator==(const Values&) const = default;
    };
    static Values values_of(const SessionStartRequest& request);

    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::uint64_t request_ = 0;
    Stage stage_ = Stage::None;
    Values values_;
    std::optional<std::string> session_id_;
};

}  // namespace qv::session
