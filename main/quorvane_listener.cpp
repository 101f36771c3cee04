// Program entry. For now it starts the page bridge and the main window with the command
// dispatcher and serves until the main window closes or SIGINT/SIGTERM arrives; the full
// start-up sequence (database, state, workers) comes in here later.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/runtime.h"
#include "core/thread.h"
#include "main/dispatcher.h"
#include "shell/app_config.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--headless") headless = true;
        else if (arg == "--version") {
            std::printf("quorvane-listener %s\n", qv::shell::app_config().version.c_str());
            return 0;
        }
    }

    // Signals are taken by one thread with sigwait; block them before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qv::main::Dispatcher dispatcher(qv::Runtime::global());
    auto shell = qv::shell::Shell::start({.headless = headless, .ipc = &dispatcher});
    if (!shell) {
        std::fprintf(stderr, "Failed to start the app shell: %s\n", shell.error().describe().c_str());
        return 1;
    }
    if (auto opened = (*shell)->open_window(qv::shell::app_config().main_window); !opened) {
        std::fprintf(stderr, "Failed to open the main window: %s\n", opened.error().describe().c_str());
        return 1;
    }

    auto* app = shell->get();
    auto signal_watch = qv::spawn_named("signal-watch", [app, stop_signals](std::stop_token st) {
        const timespec tick{0, 200'000'000};
        while (!st.stop_requested()) {
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                app->quit();
                return;
            }
        }
    });
    app->run();
    signal_watch.request_stop();
    return 0;
}
