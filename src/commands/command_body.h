// What a command body of this library sees and answers. The program's dispatcher (src/main)
// checks each call against the command table, refuses windows a command is closed to, runs the
// body on the blocking pool and hands its answer to the page.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::commands {

struct CommandCall {
    std::string_view window;      // label of the calling window
    const nlohmann::json& args;   // checked: required keys are present with their types
};

// The result as JSON text (a record keeps its field order), or an error whose message reaches
// the page unchanged. Bodies must not throw.
using CommandBody = std::function<Result<std::string>(const CommandCall&)>;

struct NamedBody {
    std::string_view name;
    CommandBody body;
};

// A body that answers a JSON value (objects built at run time keep their keys in order), written
// compactly for the page.
using JsonCommand = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;
NamedBody json_body(std::string_view name, JsonCommand command);

}  // namespace qv::commands
