// The core side of the browser end-to-end test: the real bridge and dispatcher, headless, with
// one command body that answers and emits an event so the page can see both directions. Prints
// the address lines like the program and serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "main/dispatcher.h"
#include "shell/app_config.h"
#include "shell/shell.h"

int main() {
    qv::main::Dispatcher dispatcher(qv::Runtime::global());
    auto started = qv::shell::Shell::start({.headless = true, .ipc = &dispatcher});
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().describe().c_str());
        return 1;
    }
    auto& shell = **started;
    dispatcher.set_body("get_current_session_id",
                        [&shell](const qv::commands::Args&) -> qv::Result<qv::commands::Json> {
                            shell.bridge().emit("harness:ping", R"({"n":1})");
                            return qv::commands::Json("e2e-session");
                        });
    if (!shell.open_window(qv::shell::app_config().main_window)) return 1;
    std::thread stdin_watch([&shell] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        shell.quit();
    });
    shell.run();
    stdin_watch.join();
    return 0;
}
