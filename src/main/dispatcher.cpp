/*
 * Looks a command up in the table, then runs one shared path that checks the window, checks the
 * arguments, calls the registered body and turns its result into JSON text or an error.
 * Registration and calls meet in one map of bodies under a reader-writer lock. Queued tasks share
 * ownership of that map, so they can finish after the dispatcher is destroyed.
 */
#include "main/dispatcher.h"

#include <exception>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commands/notes_args.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/runtime.h"

namespace qv::main {

namespace {

using nlohmann::json;

constexpr std::string_view kMainWindowOnly = "This Qel security command is only available to the main app window.";

}  // namespace

struct Dispatcher::Impl {
    Runtime& runtime;
    mutable std::shared_mutex m;
    // The keys are views of the table rows' names, not copies, so those names must outlive this
    // map.
    std::unordered_map<std::string_view, commands::CommandBody> bodies;

    explicit Impl(Runtime& rt) : runtime(rt) {}

    void set(const CommandSpec& entry, commands::CommandBody body) {
        std::unique_lock lock(m);
        bodies[entry.name] = std::move(body);
    }

    // The one translator: every way a call ends becomes the answer's text or an error.
    Result<std::string> execute(const CommandSpec& entry, const shell::IpcCall& call) const {
        if (entry.main_window_only && call.window != "main") {
            return std::unexpected(Error(std::string(kMainWindowOnly), ErrorKind::Forbidden));
        }
        auto parsed = parse_json(call.args_json);
        // Only a payload that fails to parse and also breaks the depth limit is refused here, with
        // the parser's message. Other unparsable text goes on as JSON null, which the checks below
        // judge like any non-object.
        if (!parsed && !json_depth_within(call.args_json)) {
            return std::unexpected(Error(fmt::format("Invalid arguments for command {}: {}", entry.name,
                                                     parsed.error().message()),
                                         ErrorKind::InvalidArgument));
        }
        json args = parsed ? std::move(*parsed) : json();
        // These rows get their own check on the raw payload, before the object test, so a null or
        // an array reaches it unchanged.
        if (entry.notes_args) {
            if (auto ok = commands::check_notes_args(entry.name, entry.args, args); !ok)
                return std::unexpected(ok.error());
            // Only a command without arguments gets here with another payload.
            if (!args.is_object()) args = json::object();
        } else {
            if (!args.is_object()) {
                return std::unexpected(Error(
                    fmt::format("Invalid arguments for command {}: the arguments must be a JSON object", entry.name),
                    ErrorKind::InvalidArgument));
            }
            if (auto ok = commands::check_args(entry.name, entry.args, args); !ok) return std::unexpected(ok.error());
        }

        // The body is copied out so that the lock is released before it runs; a slow command then
        // holds up neither other calls nor a registration.
        commands::CommandBody body;
        {
            std::shared_lock lock(m);
            if (auto it = bodies.find(entry.name); it != bodies.end()) body = it->second;
        }
        if (!body) return failf("Command not implemented yet: {}", entry.name);
        try {
            auto answer = body(commands::Args(args, entry.args, entry.name, call.window));
            if (!answer) return std::unexpected(std::move(answer.error()));
            // Serialising stays inside the try, so an exception thrown here is also logged and
            // answered as a failure.
            return dump_json(*answer);
        } catch (const std::exception& e) {
            // The text of whatever threw (a path, a query, a value) is for the log, not the page.
            log("[dispatcher] {} threw: {}", entry.name, e.what());
            return failf("Command {} failed unexpectedly; the details are in the log.", entry.name);
        }
    }
};

Dispatcher::Dispatcher(Runtime& runtime) : impl_(std::make_shared<Impl>(runtime)) {}

Dispatcher::~Dispatcher() = default;

std::size_t Dispatcher::install(const commands::CommandServices& services) {
    std::size_t installed = 0;
    for (const auto& entry : command_table()) {
        if (!entry.body) continue;
        // A factory may return an empty function; that row is not counted and keeps whatever body
        // it had.
        if (auto body = entry.body(services)) {
            impl_->set(entry, std::move(body));
            ++installed;
        }
    }
    return installed;
}

bool Dispatcher::set_body(std::string_view name, commands::CommandBody body) {
    const CommandSpec* entry = find_command(name);
    if (entry == nullptr) return false;
    impl_->set(*entry, std::move(body));
    return true;
}

bool Dispatcher::dispatch(shell::IpcCall call, shell::IpcReply reply) {
    const CommandSpec* entry = find_command(call.command);
    // False means that the name is unknown and that reply was not called.
    if (entry == nullptr) return false;
    if (entry->synchronous) {
        reply(impl_->execute(*entry, call));
        return true;
    }
    std::shared_ptr<const Impl> impl = impl_;
    auto task = [impl, entry, call = std::move(call), reply = std::move(reply)] { reply(impl->execute(*entry, call)); };
    if (entry->file_work) impl_->runtime.post_files(std::move(task));
    else impl_->runtime.post_blocking(std::move(task));
    return true;
}

}  // namespace qv::main
