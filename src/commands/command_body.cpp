#include "commands/command_body.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace qv::commands {

NamedBody json_body(std::string_view name, JsonCommand command) {
    return {name, [command = std::move(command)](const CommandCall& call) -> Result<std::string> {
                auto value = command(call.args);
                if (!value) return std::unexpected(value.error());
                return dump_json(*value);
            }};
}

}  // namespace qv::commands
