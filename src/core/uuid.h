// UUID v4 strings (lower-case, 8-4-4-4-12), the id of every stored record.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string new_uuid_v4();
// Any version, either case, exactly 36 characters with dashes at 8, 13, 18, 23. Used to refuse
// ids that would otherwise reach a file path.
bool is_uuid(std::string_view s);

}  // namespace qv
