// The per-thread slot through which any code running on the final re-pass worker thread reports
// its phase without being handed the re-pass's progress record (which lives in `repass`; this
// library only sees it as a `RepassHeartbeat`).
//
//   final_repass_progress::with_progress(record, [&] { run_pass(); });   // inside: heartbeat_current("phase n/m")
//
// Thread rule: the slot is the calling thread's own; a heartbeat from another thread (a worker
// pool) reaches nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace qv::audio {

// What a phase is reported to.
class RepassHeartbeat {
public:
    virtual ~RepassHeartbeat() = default;
    virtual void heartbeat(std::string phase) = 0;
    // A heartbeat that keeps the phase: a long step that works on (a whole recording's decode).
    virtual void still_working() {}
    // A speech decode begins or ends: while one runs the re-pass works, however long a window
    // takes on a busy machine.
    virtual void decoding(bool) {}
    // The seconds its decodes still need, as measured so far.
    virtual void expect_remaining(double) {}
};

namespace final_repass_progress {

// Heartbeats the calling thread's current record with `phase`; without one, does nothing.
void heartbeat_current(std::string phase);
// Tells the calling thread's current record that its phase works on; without one, nothing.
void still_working_current();
// Tells the calling thread's current record the seconds its decodes still need.
void expect_remaining_current(double seconds);

// A speech decode on the calling thread, told to its current record for the scope's life.
class ScopedDecoding {
public:
    ScopedDecoding();
    ~ScopedDecoding();
    ScopedDecoding(const ScopedDecoding&) = delete;
    ScopedDecoding& operator=(const ScopedDecoding&) = delete;

private:
    std::shared_ptr<RepassHeartbeat> record_;
};

// Swaps `progress` into the calling thread's slot and puts the old content back on leaving.
class ScopedCurrentProgress {
public:
    explicit ScopedCurrentProgress(std::shared_ptr<RepassHeartbeat> progress);
    ~ScopedCurrentProgress();
    ScopedCurrentProgress(const ScopedCurrentProgress&) = delete;
    ScopedCurrentProgress& operator=(const ScopedCurrentProgress&) = delete;

private:
    std::shared_ptr<RepassHeartbeat> previous_;
};

// Runs `body` with `progress` as the calling thread's current record, restoring the previous
// one afterwards, also when `body` throws. Returns what `body` returns.
template <class F>
decltype(auto) with_progress(std::shared_ptr<RepassHeartbeat> progress, F&& body) {
    ScopedCurrentProgress scope(std::move(progress));
    return std::forward<F>(body)();
}

}  // namespace final_repass_progress

}  // namespace qv::audio
