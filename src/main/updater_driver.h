// The background update check and the restart into an installed update.
//
// The driver checks 60 s after start-up and then every six hours, never while a meeting
// records (it looks again five minutes later). A found update is downloaded, verified and
// installed for the next start, and the page hears "update://pending-restart"; the driver
// never restarts the program itself. It keeps nothing between passes.
//
//   start() --60 s--> pass --300 s (meeting active) | 21600 s (anything else)--> pass --> ...
//
// relaunch_for_update() is the page's "restart now": refused while a meeting records,
// otherwise the program starts afresh in place of this process.
//
// Thread rule: passes run one at a time on the blocking pool; the destructor cancels the next
// pass and waits for a running one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_body.h"
#include "core/error.h"
#include "core/runtime.h"

namespace qv {
class EventSink;
}
namespace qv::shell {
class Updater;
}
namespace qv::session {
class MeetingActiveFlag;
}

namespace qv::main {

using session::MeetingActiveFlag;
class Dispatcher;

inline constexpr std::chrono::seconds kUpdaterBootDelay{60};
inline constexpr std::chrono::seconds kUpdaterDeferral{300};
inline constexpr std::chrono::seconds kUpdaterPeriod{21600};

struct UpdaterDriverOptions {
    // Builds the updater from the app's settings; fails when it cannot be built here.
    std::function<Result<std::unique_ptr<shell::Updater>>()> build_updater;
    // Runs `fn` once after `delay` (on the blocking pool, in the program).
    std::function<TaskHandle(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
};

class UpdaterDriver {
public:
    // `meeting` null: the flag is not there, which counts as a meeting (no check). Both must
    // outlive the driver.
    UpdaterDriver(const MeetingActiveFlag* meeting, EventSink& events, UpdaterDriverOptions options);
    ~UpdaterDriver();
    UpdaterDriver(const UpdaterDriver&) = delete;
    UpdaterDriver& operator=(const UpdaterDriver&) = delete;

    // Schedules the first pass kUpdaterBootDelay from now; the passes then schedule themselves.
    void start();
    // One pass; returns the wait until the next.
    std::chrono::seconds run_one_check();

private:
    struct State;
    std::shared_ptr<State> state_;
    void schedule_pass(std::chrono::seconds delay);
};

// The page's "restart now": fails with "Cannot restart to apply update while a meeting session
// is actively recording." while `meeting` is set; otherwise logs and calls `restart`, which does
// not return on success.
Status restart_for_update(const MeetingActiveFlag* meeting, const std::function<Status()>& restart);

// What the body of "relaunch_for_update" uses.
struct UpdateRelaunch {
    const MeetingActiveFlag* meeting = nullptr;   // none yet: nothing records
    std::function<Status()> restart;
};
Result<commands::Json> relaunch_for_update(const UpdateRelaunch& relaunch, const commands::Args& args);

// Replaces this process with a fresh start of the executable it was started from
// (launch_executable) with `args` (program name first). Returns only when that fails.
Status restart_program(const std::vector<std::string>& args);

// Gives the dispatcher the body of "relaunch_for_update" over `meeting` and `restart`.
void register_relaunch_for_update(Dispatcher& dispatcher, const MeetingActiveFlag& meeting,
                                  std::function<Status()> restart);

}  // namespace qv::main
