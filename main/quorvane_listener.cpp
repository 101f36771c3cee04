// Program entry. For now it starts the page bridge and the main window with the command
// dispatcher and serves until the main window closes or SIGINT/SIGTERM arrives; the full
// start-up sequence (database, state, workers) comes in here later.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/thread.h"
#include "main/dispatcher.h"
#include "shell/app_config.h"
#include "shell/shell.h"

namespace {

// SIGINT/SIGTERM only write a byte here; a thread turns that into an orderly quit. (Blocking the
// signals instead does not work: libraries start threads before main that would still take them.)
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &byte, 1);
}

}  // namespace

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

    if (::pipe(g_stop_pipe) != 0) {
        std::perror("pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::filesystem::path port_file;
    if (auto dir = qv::app_data_dir(); dir && qv::create_private_dir(*dir)) port_file = *dir / "bridge-port";

    qv::main::Dispatcher dispatcher(qv::Runtime::global());
    auto shell = qv::shell::Shell::start({.headless = headless, .port_file = port_file, .ipc = &dispatcher});
    if (!shell) {
        std::fprintf(stderr, "Failed to start the app shell: %s\n", shell.error().describe().c_str());
        return 1;
    }
    if (auto opened = (*shell)->open_window(qv::shell::app_config().main_window); !opened) {
        std::fprintf(stderr, "Failed to open the main window: %s\n", opened.error().describe().c_str());
        return 1;
    }

    auto* app = shell->get();
    auto signal_watch = qv::spawn_named("signal-watch", [app](std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{g_stop_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                app->quit();
                return;
            }
        }
    });
    app->run();
    signal_watch.request_stop();
    return 0;
}
