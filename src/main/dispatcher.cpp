#include "main/dispatcher.h"

#include <limits>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/runtime.h"
#include "main/notes_args.h"

namespace qv::main {

namespace {

using nlohmann::json;

constexpr std::string_view kMainWindowOnly = "This Qel security command is only available to the main app window.";

std::string_view dispatcher_type_text(ArgType type) {
    switch (type) {
        case ArgType::String: return "a string";
        case ArgType::Bool: return "a boolean";
        case ArgType::Int32: return "a 32-bit integer";
        case ArgType::Int64: return "a 64-bit integer";
        case ArgType::UInt64: return "a non-negative integer";
        case ArgType::Number: return "a number";
        case ArgType::StringList: return "an array of strings";
        case ArgType::Bytes: return "an array of byte values";
        case ArgType::Json: return "a JSON value";
    }
    return "a value";
}

bool dispatcher_type_ok(ArgType type, const json& v) {
    switch (type) {
        case ArgType::String: return v.is_string();
        case ArgType::Bool: return v.is_boolean();
        case ArgType::Int32:
            if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
            if (v.is_number_integer()) {
                auto n = v.get<std::int64_t>();
                return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
            }
            return false;
        case ArgType::Int64:
            if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
            return v.is_number_integer();
        case ArgType::UInt64: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
        case ArgType::Number: return v.is_number();
        case ArgType::StringList:
            if (!v.is_array()) return false;
            for (const auto& e : v) {
                if (!e.is_string()) return false;
            }
            return true;
        case ArgType::Bytes:
            if (!v.is_array()) return false;
            for (const auto& e : v) {
                if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255) return false;
            }
            return true;
        case ArgType::Json: return true;
    }
    return false;
}

const json* dispatcher_find(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

Status check_args(const CommandSpec& command, const json& args) {
    for (const auto& arg : command.args) {
        auto it = args.find(arg.key);
        const bool absent = it == args.end() || (it->is_null() && arg.type != ArgType::Json);
        if (absent) {
            if (arg.optional) continue;
            return std::unexpected(Error(
                fmt::format("Invalid arguments for command {}: missing required key {}", command.name, arg.key),
                ErrorKind::InvalidArgument));
        }
        if (it->is_null() && arg.optional) continue;
        if (!dispatcher_type_ok(arg.type, *it)) {
            return std::unexpected(Error(fmt::format("Invalid arguments for command {}: key {} must be {}",
                                                     command.name, arg.key, dispatcher_type_text(arg.type)),
                                         ErrorKind::InvalidArgument));
        }
    }
    return {};
}

std::string Args::string(std::string_view key) const { return object_.at(std::string(key)).get<std::string>(); }

std::optional<std::string> Args::opt_string(std::string_view key) const {
    const json* v = dispatcher_find(object_, key);
    return v ? std::optional(v->get<std::string>()) : std::nullopt;
}

bool Args::boolean(std::string_view key) const { return object_.at(std::string(key)).get<bool>(); }

std::optional<bool> Args::opt_boolean(std::string_view key) const {
    const json* v = dispatcher_find(object_, key);
    return v ? std::optional(v->get<bool>()) : std::nullopt;
}

std::int64_t Args::integer(std::string_view key) const { return object_.at(std::string(key)).get<std::int64_t>(); }

std::optional<std::int64_t> Args::opt_integer(std::string_view key) const {
    const json* v = dispatcher_find(object_, key);
    return v ? std::optional(v->get<std::int64_t>()) : std::nullopt;
}

double Args::number(std::string_view key) const { return object_.at(std::string(key)).get<double>(); }

std::optional<double> Args::opt_number(std::string_view key) const {
    const json* v = dispatcher_find(object_, key);
    return v ? std::optional(v->get<double>()) : std::nullopt;
}

std::vector<std::string> Args::strings(std::string_view key) const {
    const json* v = dispatcher_find(object_, key);
    return v ? v->get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
    const json* v = dispatcher_find(object_, key);
    return v ? v->get<std::vector<std::uint8_t>>() : std::vector<std::uint8_t>{};
}

struct Dispatcher::Impl {
    Runtime& runtime;
    mutable std::shared_mutex m;
    std::unordered_map<std::string_view, CommandTextBody> bodies;

    explicit Impl(Runtime& rt) : runtime(rt) {}

    Result<std::string> execute(const CommandSpec& entry, const shell::IpcCall& call) const {
        if (entry.main_window_only && call.window != "main") {
            return std::unexpected(Error(std::string(kMainWindowOnly), ErrorKind::Forbidden));
        }
        auto parsed = parse_json(call.args_json);
        if (!parsed && !json_depth_within(call.args_json)) {
            return std::unexpected(Error(fmt::format("Invalid arguments for command {}: {}", entry.name,
                                                     parsed.error().message()),
                                         ErrorKind::InvalidArgument));
        }
        json args = parsed ? std::move(*parsed) : json();
        if (entry.notes_args) {
            if (auto ok = check_notes_args(entry.name, entry.args, args); !ok) return std::unexpected(ok.error());
            // Only a command without arguments gets here with another payload.
            if (!args.is_object()) args = json::object();
        } else {
            if (!args.is_object()) {
                return std::unexpected(Error(
                    fmt::format("Invalid arguments for command {}: the arguments must be a JSON object", entry.name),
                    ErrorKind::InvalidArgument));
            }
            if (auto ok = check_args(entry, args); !ok) return std::unexpected(ok.error());
        }

        CommandTextBody body;
        {
            std::shared_lock lock(m);
            if (auto it = bodies.find(entry.name); it != bodies.end()) body = it->second;
        }
        if (!body) return failf("Command not implemented yet: {}", entry.name);
        try {
            return body(CallContext{std::string(entry.name), call.window}, Args(args));
        } catch (const std::exception& e) {
            return failf("Command {} failed: {}", entry.name, e.what());
        }
    }
};

Dispatcher::Dispatcher(Runtime& runtime) : impl_(std::make_shared<Impl>(runtime)) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::set_body(std::string_view name, CommandBody body) {
    return set_text_body(name,
                         [body = std::move(body)](const CallContext& call, const Args& args) -> Result<std::string> {
                             auto result = body(call, args);
                             if (!result) return std::unexpected(result.error());
                             return result->dump();
                         });
}

bool Dispatcher::set_text_body(std::string_view name, CommandTextBody body) {
    const CommandSpec* entry = find_command(name);
    if (entry == nullptr) return false;
    std::unique_lock lock(impl_->m);
    impl_->bodies[entry->name] = std::move(body);
    return true;
}

bool Dispatcher::dispatch(shell::IpcCall call, shell::IpcReply reply) {
    const CommandSpec* entry = find_command(call.command);
    if (entry == nullptr) return false;
    if (entry->synchronous) {
        reply(impl_->execute(*entry, call));
        return true;
    }
    std::shared_ptr<const Impl> impl = impl_;
    impl_->runtime.post_blocking(
        [impl, entry, call = std::move(call), reply = std::move(reply)] { reply(impl->execute(*entry, call)); });
    return true;
}

}  // namespace qv::main
