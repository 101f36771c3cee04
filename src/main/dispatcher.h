// The command dispatcher: the one road from the page to the core's commands. The bridge hands
// it every call of an app command; it finds the command by exact name in the command table,
// and answers each call once. Three commands (clipboard_file_paths, pick_file,
// relaunch_for_update) run on the thread that delivered the call; every other call runs as its
// own task on the runtime's blocking pool, so two calls of one command run side by side and a
// page that stops waiting does not stop its task. Inside the task the arguments are checked
// against the table first: a missing or ill-typed argument fails the call, naming the key and
// the command, and the body does not run. Commands reserved to the main window refuse every
// other window before anything else.
//
// Bodies are registered by the composition root (set_body) before the bridge serves; a command
// without a body answers "Command not implemented yet: <name>". Bodies return a value or an
// error whose message reaches the page unchanged; they must not throw (a throw is caught and
// reported as the command's failure).
// Thread rule: dispatch() from any thread; set_body() before serving.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "main/command_table.h"
#include "shell/ipc.h"

namespace qv {
class Runtime;
}

namespace qv::main {

struct CallContext {
    std::string command;
    std::string window;   // label of the calling window, as its token says
};

// The page's arguments of one call, already checked against the command's table entry, so the
// getters of required keys always find a value of their type.
class Args {
public:
    explicit Args(const nlohmann::json& object) : object_(object) {}

    std::string string(std::string_view key) const;
    std::optional<std::string> opt_string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> opt_integer(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;   // empty when absent
    std::vector<std::uint8_t> bytes(std::string_view key) const;
    const nlohmann::json& raw() const { return object_; }

private:
    const nlohmann::json& object_;
};

using CommandBody = std::function<Result<nlohmann::json>(const CallContext&, const Args&)>;
// A body that answers the JSON text itself, for records whose fields keep their declared order.
using CommandTextBody = std::function<Result<std::string>(const CallContext&, const Args&)>;

// Checks `args` (a JSON object) against the command's argument list.
Status check_args(const CommandSpec& command, const nlohmann::json& args);

class Dispatcher final : public shell::IpcHandler {
public:
    explicit Dispatcher(Runtime& runtime);
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // False for a name that is not in the table.
    bool set_body(std::string_view name, CommandBody body);
    bool set_text_body(std::string_view name, CommandTextBody body);

    bool dispatch(shell::IpcCall call, shell::IpcReply reply) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;   // shared with running tasks, which may outlive the dispatcher
};

}  // namespace qv::main
