// The one shape of a page command's body. The dispatcher (src/main) checks each call against
// the command's row of the table (argument keys and kinds, the window rule), runs the body and
// serialises what it answers; the body reads its arguments, calls one function of a lower
// library and shapes the answer:
//
//   Result<Json> get_session_info(db::Database& db, const Args& args) {
//       auto info = db::get_session_info(db, args.text("sessionId"));
//       if (!info) return failf("Failed to load session: {}", info.error().message());
//       return *info ? Json(**info) : Json();   // null
//   }
//
// The first parameter is the one service the body uses (command_services.h hands it over);
// a body that needs none takes only the arguments. An answer is a JSON value: records keep their
// declared field order (Json is nlohmann::ordered_json), and an nlohmann::json object built key
// by key converts into it with its keys in alphabetical order. An error's message reaches the
// page unchanged, its kind picks the HTTP status. Bodies must not throw.
// Thread rule: a body runs on a pool thread, two calls of one command side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

// The parts of the program bodies most often name as their service (command_services.h).
namespace qv::db {
class Database;
}
namespace qv::llm {
struct LlmHost;
}
namespace qv::session {
struct AppState;
}
namespace qv::shell {
class Shell;
}
namespace qv::transcription {
class ModelManager;
}

namespace qv::commands {

using Json = nlohmann::ordered_json;

// The JSON kinds an argument may be declared with.
enum class ArgType {
    String,
    Bool,
    Int32,
    Int64,
    UInt64,
    Number,       // any JSON number
    StringList,   // array of strings
    Bytes,        // array of integers 0..255
    Json,         // any JSON value
};

struct ArgSpec {
    std::string_view key;   // camelCase, as the page sends it
    ArgType type;
    bool optional = false;   // may be absent or null
};

// The arguments of one call, already checked against the command's row: a required key is there
// with its kind, an optional one is absent, null or of its kind. Each getter names the kind it
// reads; reading a key the row does not declare with that kind (or a required getter on an
// optional key) is a fault of the body and throws, which the dispatcher reports as the command's
// failure.
class Args {
public:
    Args(const nlohmann::json& object, std::span<const ArgSpec> specs, std::string_view command,
         std::string_view window)
        : object_(object), specs_(specs), command_(command), window_(window) {}

    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::int32_t int32(std::string_view key) const;
    std::optional<std::int32_t> opt_int32(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::optional<std::int64_t> opt_int64(std::string_view key) const;
    std::uint64_t uint64(std::string_view key) const;
    std::optional<std::uint64_t> opt_uint64(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;   // empty when absent
    std::vector<std::uint8_t> bytes(std::string_view key) const;    // empty when absent
    // A value of any JSON kind; null when absent.
    const nlohmann::json& value(std::string_view key) const;

    std::string_view command() const { return command_; }
    std::string_view window() const { return window_; }   // the calling window's label
    const nlohmann::json& object() const { return object_; }   // every key the page sent

private:
    // The value of `key` (null when absent or null), after the row's declaration is checked.
    const nlohmann::json* find(std::string_view key, ArgType type, bool required) const;

    const nlohmann::json& object_;
    std::span<const ArgSpec> specs_;
    std::string_view command_;
    std::string_view window_;
};

using CommandBody = std::function<Result<Json>(const Args& args)>;

// Checks `args` (a JSON object) against a command's argument list; the error names the command
// and the key ("Invalid arguments for command <command>: missing required key <key>").
Status check_args(std::string_view command, std::span<const ArgSpec> specs, const nlohmann::json& args);

}  // namespace qv::commands
