// The final re-passes the program owes, run one at a time: each decodes on every processor and
// holds a decoding state of a speech model, so two at once take twice as long each and twice the
// memory. The waiting ones run newest meeting first, the one the user just ended before an old
// one a start found owed. The record of what is owed is the database's (the re-pass cursors);
// this is only the order of this run of the program.
//
//   queue.add({.session_id = id, .order = started_at, .start = start_worker});
//   ... on the worker's thread, at its end:  queue.finished(id);
//
// Lifecycle of a re-pass here: waiting [add] -> running [its start returned true] -> gone
// [finished, or its start returned false]; at the program's exit [close] nothing more starts and
// the waiting ones stay owed in the database for the next start.
//
// Thread rule: every member is safe from any thread. A start runs outside the queue's lock and
// may call finished() before it returns (a re-pass that ends at once).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "repass/final_repass_stage.h"

namespace qv::repass {

class FinalRepassQueue {
public:
    struct Job {
        std::string session_id;
        // Newer meetings sort higher: the session's start time as the store writes it.
        std::string order;
        // Starts the re-pass; false when it could not (a thread the system refused): the next
        // one is tried.
        std::function<bool(const std::string& session_id)> start;
    };

    enum class Placement { Started, Waiting, AlreadyThere, Closed };

    // Runs the job now when none runs, else keeps it waiting. A session already running or
    // waiting is not added twice.
    Placement add(Job job);
    // The running re-pass of `session_id` ended: the newest waiting one starts.
    void finished(const std::string& session_id);
    // The program closes: nothing more is started; the waiting ones are dropped.
    void close();

    std::optional<std::string> running() const;
    // In the order they will run.
    std::vector<std::string> waiting() const;
    // 0: running; n: n re-passes run before it; none: neither running nor waiting.
    std::optional<std::size_t> place_of(const std::string& session_id) const;

    // The running re-pass's latest progress, for a page that asks instead of listening.
    void report(const std::string& session_id, const FullDecodeProgress& progress);
    std::optional<FullDecodeProgress> progress_of(const std::string& session_id) const;

private:
    void pump();

    mutable std::mutex mutex_;
    std::vector<Job> waiting_;   // sorted: the next to run first
    std::optional<std::string> running_;
    std::optional<FullDecodeProgress> progress_;   // of the running one
    bool starting_ = false;   // one thread runs the starts at a time
    bool closed_ = false;
};

}  // namespace qv::repass
