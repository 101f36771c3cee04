// Percent-encoded text ("%2F") of addresses and URI lists decoded. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Percent escapes decoded, nothing else ("+" stays); none for a broken escape or an encoded NUL.
std::optional<std::string> percent_decoded(std::string_view s);

}  // namespace qv
