// Program entry: the shell (page bridge and windows) with the command dispatcher, then the
// start-up sequence, then the main window unless started with --background (a start at
// sign-in), then the shell serves until the main window closes or SIGINT/SIGTERM arrives.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/instance_lock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/thread.h"
#include "core/events.h"
#include "diarization/live/identity_aggregator.h"
#include "integrations/desktop_data.h"
#include "integrations/tray.h"
#include "main/command_bodies.h"
#include "main/dispatcher.h"
#include "main/startup.h"
#include "main/startup_guard.h"
#include "main/updater_driver.h"
#include "notes/document_store.h"
#include "session/app_state.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "shell/update_install.h"
#include "transcription/decode_context.h"

namespace {

// SIGINT/SIGTERM only write a byte here; a thread turns that into an orderly quit. (Blocking the
// signals instead does not work: libraries start threads before main that would still take them.)
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &byte, 1);
}

// The page's events go to every window through the bridge.
class BridgeEvents final : public qv::EventSink {
public:
    explicit BridgeEvents(qv::shell::Bridge& bridge) : bridge_(bridge) {}
    void deliver(std::string_view event, std::string_view payload_json) override { bridge_.emit(event, payload_json); }

private:
    qv::shell::Bridge& bridge_;
};

}  // namespace

int main(int argc, char** argv) {
    qv::restart_with_passive_openmp_wait(argv);
    const bool vulkan_off = qv::disable_vulkan_drivers_without_render_node();
    // Every environment switch is read here, once, before anything (the version line included)
    // reads a library's record.
    auto switches = qv::main::read_startup_switches();
    qv::main::install_library_switches(switches);
    const auto quit_hold = switches.quit_hold;
    // Recorded before anything can move it: an update installed while this process runs moves
    // its folder aside, and a restart must start the program now at this path.
    const auto launched = qv::launch_executable();
    bool headless = false;
    const std::vector<std::string> args(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--headless") headless = true;
        else if (arg == "--version") {
            std::printf("quorvane-listener %s\n", qv::shell::app_config().version.c_str());
            return 0;
        }
    }

    // A fixed threshold: blocks from 1 MiB up (a page's large call, audio windows) come from
    // mmap and go back to the system when freed. Left dynamic, glibc raises it after the first
    // such free, and a thread's arena then keeps up to twice the largest block for good.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

    if (::pipe(g_stop_pipe) != 0) {
        std::perror("pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    auto data_dir = qv::app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "failed to get app data dir\n");
        return 101;
    }
    // One instance per data folder, decided before anything in it changes: a second one would
    // take over the saved page address and the control folder while the first records on.
    if (auto made = qv::create_private_dir(*data_dir); !made) {
        std::fprintf(stderr, "%s\n", made.error().describe().c_str());
        return 1;
    }
    auto instance = qv::InstanceLock::acquire(*data_dir);
    if (!instance) {
        std::fprintf(stderr, "Cannot lock the data folder %s: %s\n", data_dir->c_str(), instance.error().describe().c_str());
        return 1;
    }
    if (auto* held = std::get_if<qv::InstanceLock::Held>(&*instance)) {
        const std::string pid = held->pid ? std::to_string(*held->pid) : std::string("unknown");
        std::fprintf(stderr, "quorvane-listener is already running on the data folder %s (pid %s); not starting a second one\n",
                     data_dir->c_str(), pid.c_str());
        return 1;
    }
    // The program an update replaced has ended: this is the new one.
    if (launched) qv::shell::remove_previous_install(launched->parent_path());
    // A crash between writing and renaming a file of ours leaves its temporary copy behind.
    for (const auto& folder : {*data_dir, *data_dir / "control"})
        if (auto removed = qv::remove_stale_temp_files(folder); removed > 0)
            qv::log("[startup] Removed {} stale temporary file(s) from {}", removed, folder.string());
    if (vulkan_off)
        qv::log("[startup] No GPU render node under /dev/dri: the Vulkan drivers stay unloaded "
                "(VK_LOADER_DRIVERS_DISABLE=*); speech and the local model run on the processor");
    const std::filesystem::path port_file = *data_dir / "bridge-port";

    qv::main::Dispatcher dispatcher(qv::Runtime::global());
    // The page shows attached note files through the bridge; only that folder is reachable.
    auto shell = qv::shell::Shell::start(
        {.headless = headless,
         .port_file = port_file,
         .main_token_file = *data_dir / "main-window-token",
         .ipc = &dispatcher,
         .file_root = *data_dir / qv::notes::document::kNoteAssetFolder,
         .file_type = [](std::string_view ext) { return std::string(qv::notes::document::mime_type_for_extension(ext)); }});
    if (!shell) {
        std::fprintf(stderr, "Failed to start the app shell: %s\n", shell.error().describe().c_str());
        return 1;
    }
    BridgeEvents events((*shell)->bridge());
    // Headless, a browser is the window: the start-up guard has no webview to look after.
    auto main_window = (*shell)->headless() ? nullptr : qv::main::shell_main_window(**shell);
    auto tray = qv::integrations::tray::shell_tray_host(**shell);
    auto app = qv::main::setup_app({.args = args,
                                    .events = &events,
                                    .app_data_dir = *data_dir,
                                    .main_window = main_window.get(),
                                    .tray = tray.get(),
                                    .switches = std::move(switches)});
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().describe().c_str());
        return 101;
    }
    qv::main::register_command_bodies(dispatcher, *(*app)->state, **shell, (*app)->autostart.get(),
                                      (*app)->background);
    qv::main::register_relaunch_for_update(dispatcher, *(*app)->meeting_active,
                                           [args] { return qv::main::restart_program(args); });
    if (!(*app)->background) {
        if (auto opened = (*shell)->open_window(qv::shell::app_config().main_window); !opened) {
            std::fprintf(stderr, "Failed to open the main window: %s\n", opened.error().describe().c_str());
            return 1;
        }
    }

    // The state lives until the process ends: the watcher's tasks and fallbacks hold it. A
    // global keeps it reachable, so leak checkers do not count it.
    [[maybe_unused]] static qv::main::App* kept_app = nullptr;
    kept_app = app->release();

    auto* running = shell->get();
    auto signal_watch = qv::spawn_named("signal-watch", [running](std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{g_stop_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                running->quit();
                return;
            }
        }
    });
    running->run();
    signal_watch.request_stop();
    const auto quit_at = std::chrono::steady_clock::now();
    qv::log("[shutdown] Quitting");
    // No owed re-pass starts from here on: the ones waiting stay owed to the next start.
    kept_app->state->final_repasses.close();
    // Asked before any decode is let go: a re-pass whose decode returns early then knows the
    // quit cut it short, and leaves its meeting owed to the next start instead of failed.
    kept_app->state->workers.begin_close();
    // A speech decode inside an encoder pass returns now instead of after it (tens of seconds
    // with a large model); its thread is left to the process's end, below.
    qv::transcription::close_decode_passes();
    if (quit_hold.count() > 0) std::this_thread::sleep_for(quit_hold);
    // The model server goes first: a start in progress stops waiting for it, and a request
    // that uses it fails now instead of holding the quit. It is reaped below, with the tasks.
    kept_app->state->llm_host.engine.shutdown();
    // A desktop calendar read returns now: EDS's calendar factory may be busy for hours.
    qv::integrations::stop_desktop_reads();
    // Both reach the window and the event sink, which end with this function.
    kept_app->startup_guard.cancel();
    kept_app->updater.reset();
    // The session's threads end before the process does: its capture helpers are stopped and
    // nothing of ours runs while static objects go away. A start still running on a task thread
    // can start none after this.
    kept_app->state->workers.close();
    // The identity aggregator's thread is the session's too, but the state owns it.
    qv::diarization::drop_identity_aggregator(kept_app->state->speaker_identity);
    // Pending and repeating tasks (the control watcher, command bodies, the start-up guard, a
    // meeting sync) use the window, the event sink and static objects of this function and of
    // the program: they end here, before any of those goes away.
    qv::Runtime::global().stop();
    // Everything that writes has ended: the log goes into the database file, so the next start
    // finds it whole without a log to replay.
    if (auto done = kept_app->state->db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); !done)
        qv::log("[shutdown] Database checkpoint failed: {}", done.error().describe());
    // Joined here, not by its destructor: the exit below that leaves a decode pass running never
    // reaches the end of this function. It waits at most the rest of one 200 ms poll.
    signal_watch.join();
    const auto quit_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit_at).count();
    if (qv::transcription::abandoned_decode_passes() > 0) {
        // A pass left running still reads the model: nothing may be unloaded under it.
        qv::log("[shutdown] Stopped in {} ms, leaving {} speech decode pass(es) to the process's end", quit_ms,
                qv::transcription::abandoned_decode_passes());
        // The shell's destructor does this on the other way out: the bridge's connection threads
        // are joined, not left finished and unjoined at the exit.
        (*shell)->bridge().stop();
        qv::transcription::exit_leaving_decode_passes(0);
    }
    qv::log("[shutdown] Stopped in {} ms", quit_ms);
    return 0;
}
