#include "main/updater_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/command_services.h"
#include "core/events.h"
#include "core/fs.h"
#include "core/log.h"
#include "session/app_state.h"
#include "main/dispatcher.h"
#include "shell/updater.h"

namespace qv::main {

namespace {

bool updater_meeting_active(const MeetingActiveFlag* meeting) { return meeting == nullptr || meeting->is_active(); }

// Everything this process holds open except the standard streams closes on exec: the new
// program binds the page bridge's port again, which a listening socket left open would block.
void updater_close_on_exec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

struct UpdaterDriver::State {
    const MeetingActiveFlag* meeting;
    EventSink& events;
    UpdaterDriverOptions options;
    std::mutex m;   // held for a whole pass
    bool stopped = false;
    TaskHandle next;
};

UpdaterDriver::UpdaterDriver(const MeetingActiveFlag* meeting, EventSink& events, UpdaterDriverOptions options)
    : state_(std::make_shared<State>(meeting, events, std::move(options))) {}

UpdaterDriver::~UpdaterDriver() {
    std::lock_guard lock(state_->m);
    state_->stopped = true;
    state_->next.cancel();
}

void UpdaterDriver::start() {
    std::lock_guard lock(state_->m);
    schedule_pass(kUpdaterBootDelay);
}

// Called with the state's lock held.
void UpdaterDriver::schedule_pass(std::chrono::seconds delay) {
    std::weak_ptr<State> weak = state_;
    state_->next = state_->options.schedule(delay, [this, weak] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->m);
        // After the destructor began, `this` is gone: touch nothing.
        if (state->stopped) return;
        schedule_pass(run_one_check());
    });
}

std::chrono::seconds UpdaterDriver::run_one_check() {
    State& s = *state_;
    if (updater_meeting_active(s.meeting)) {
        qv::log("[updater] meeting active, deferring update check");
        return kUpdaterDeferral;
    }
    auto updater = s.options.build_updater();
    if (!updater) {
        qv::log("[updater] updater plugin not configured: {}", updater.error().message());
        return kUpdaterPeriod;
    }
    if (auto own = (*updater)->installable(); !own) {
        qv::log("[updater] {}; not checking", own.error().message());
        return kUpdaterPeriod;
    }
    auto found = (*updater)->check();
    if (!found) {
        qv::log("[updater] check failed: {}", found.error().message());
        return kUpdaterPeriod;
    }
    if (!*found) return kUpdaterPeriod;
    const auto& update = **found;
    qv::log("[updater] update available: {}", update.version);
    // A recording may have started during the check: it must not compete with a download.
    if (updater_meeting_active(s.meeting)) return kUpdaterDeferral;
    auto installed = (*updater)->download_and_install(
        update, [] { qv::log("[updater] update download complete, staged for restart"); });
    if (!installed) {
        qv::log("[updater] download_and_install failed: {}", installed.error().message());
        return kUpdaterPeriod;
    }
    // The sink cannot fail, so "failed to emit pending-restart event" has no occasion here.
    s.events.emit("update://pending-restart", nlohmann::json{{"version", update.version}}.dump());
    return kUpdaterPeriod;
}

Status restart_for_update(const MeetingActiveFlag* meeting, const std::function<Status()>& restart) {
    if (meeting != nullptr && meeting->is_active())
        return fail("Cannot restart to apply update while a meeting session is actively recording.");
    qv::log("[updater] user requested restart to apply update");
    return restart();
}

Status restart_program(const std::vector<std::string>& args) {
    // Where the program was started, not where it runs now: an update moved the running
    // program's folder aside and put the new program at that path.
    auto exe = launch_executable();
    if (!exe) return std::unexpected(exe.error().context("restart"));
    std::string path = exe->string();

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(path.data());
    argv.push_back(nullptr);
    updater_close_on_exec();
    ::execv(path.c_str(), argv.data());
    return failf("restart {}: {}", path, std::strerror(errno));
}

Result<commands::Json> relaunch_for_update(const UpdateRelaunch& relaunch, const commands::Args&) {
    if (auto done = restart_for_update(relaunch.meeting, relaunch.restart); !done) return std::unexpected(done.error());
    return commands::Json();
}

void register_relaunch_for_update(Dispatcher& dispatcher, const MeetingActiveFlag& meeting,
                                  std::function<Status()> restart) {
    dispatcher.install(commands::CommandServices().keep(UpdateRelaunch{&meeting, std::move(restart)}));
}

}  // namespace qv::main
