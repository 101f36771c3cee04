// The command dispatcher: the one road from the page to the core's commands. The bridge hands
// it every call of an app command; it finds the command by exact name in the command table,
// and answers each call once. Three commands (clipboard_file_paths, pick_file,
// relaunch_for_update) run on the thread that delivered the call; every other call runs as its
// own task on the runtime's blocking pool (the imports and document readers of the table's
// file_work rows on its file pool, so however many of them a file holds up, the other commands
// keep their threads), so two calls of one command run side by side and a page that stops
// waiting does not stop its task. Inside the task the arguments are checked
// against the table first: a missing or ill-typed argument fails the call, naming the key and
// the command, and the body does not run. Commands reserved to the main window refuse every
// other window before anything else.
//
// The composition root registers the bodies the table names (install) before the bridge
// serves; a command without a body answers "Command not implemented yet: <name>". A body's
// answer is serialised here; its error's message reaches the page unchanged and its kind picks
// the status. A body that throws fails the call with "Command <name> failed: <what>".
// Thread rule: dispatch() from any thread; install() and set_body() before serving.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "commands/command_services.h"
#include "main/command_table.h"
#include "shell/ipc.h"

namespace qv {
class Runtime;
}

namespace qv::main {

class Dispatcher final : public shell::IpcHandler {
public:
    explicit Dispatcher(Runtime& runtime);
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Registers the body of every row that names one whose service `services` holds, replacing
    // one registered before; answers how many it registered.
    std::size_t install(const commands::CommandServices& services);
    // A body of one's own for a command of the table (tests, the page-test hosts); false for a
    // name that is not in the table.
    bool set_body(std::string_view name, commands::CommandBody body);

    bool dispatch(shell::IpcCall call, shell::IpcReply reply) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;   // shared with running tasks, which may outlive the dispatcher
};

}  // namespace qv::main
