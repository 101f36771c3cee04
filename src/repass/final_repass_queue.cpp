/*
 * Keeps one re-pass running and starts the next from a sorted list. Both add() and finished()
 * change the state under the mutex, let it go, and then call pump(), which takes it again and is
 * the one place that calls a job's start. The running session, the waiting list and the starting
 * and closed flags together decide whether pump() may go on.
 */
#include "repass/final_repass_queue.h"

#include <algorithm>
#include <utility>

namespace qv::repass {

namespace {

// The next to run first: the newest meeting, and of two that began in the same second the
// one added first.
bool runs_before(const FinalRepassQueue::Job& a, const FinalRepassQueue::Job& b) { return a.order > b.order; }

}  // namespace

FinalRepassQueue::Placement FinalRepassQueue::add(Job job) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Placement::Closed;
        // Copied because the job is moved into the list before its place is looked up again below.
        id = job.session_id;
        if (running_ == job.session_id ||
            std::ranges::any_of(waiting_, [&](const Job& j) { return j.session_id == job.session_id; }))
            return Placement::AlreadyThere;
        waiting_.insert(std::ranges::upper_bound(waiting_, job, runs_before), std::move(job));
    }
    pump();
    std::lock_guard lock(mutex_);
    // Still waiting: another one runs. Otherwise it was started (and may have ended already).
    return std::ranges::any_of(waiting_, [&](const Job& j) { return j.session_id == id; }) ? Placement::Waiting
                                                                                           : Placement::Started;
}

void FinalRepassQueue::finished(const std::string& session_id) {
    {
        std::lock_guard lock(mutex_);
        // An end reported for a session that is not the running one clears nothing, and pump()
        // then returns at once while another runs.
        if (running_ == session_id) {
            running_.reset();
            progress_.reset();
        }
    }
    pump();
}

void FinalRepassQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
}

void FinalRepassQueue::pump() {
    for (;;) {
        Job next;
        {
            std::lock_guard lock(mutex_);
            // A start in progress on another thread (or further up this one) goes on from here.
            if (starting_ || running_ || closed_ || waiting_.empty()) return;
            next = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
            running_ = next.session_id;
            progress_.reset();
            starting_ = true;
        }
        // Called without the lock because a start may call finished(), which locks the same mutex.
        // That inner finished() finds starting_ set and returns from pump(), so this loop starts
        // the next job. An empty start counts as a failed one.
        const bool started = next.start && next.start(next.session_id);
        std::lock_guard lock(mutex_);
        starting_ = false;
        if (!started && running_ == next.session_id) running_.reset();
    }
}

void FinalRepassQueue::report(const std::string& session_id, const FullDecodeProgress& progress) {
    std::lock_guard lock(mutex_);
    if (running_ == session_id) progress_ = progress;
}

std::optional<FullDecodeProgress> FinalRepassQueue::progress_of(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return running_ == session_id ? progress_ : std::nullopt;
}

std::optional<std::string> FinalRepassQueue::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::vector<std::string> FinalRepassQueue::waiting() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& j : waiting_) out.push_back(j.session_id);
    return out;
}

std::optional<std::size_t> FinalRepassQueue::place_of(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    if (running_ == session_id) return 0;
    // With A running and B, C waiting, B gives 1 and C gives 2.
    for (std::size_t i = 0; i < waiting_.size(); ++i)
        if (waiting_[i].session_id == session_id) return i + (running_ ? 1 : 0);
    return std::nullopt;
}

}  // namespace qv::repass
