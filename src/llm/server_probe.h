// Liveness probes of the model server, made in process. Every chat call checks the server
// first; a `curl` child for that check cost about as much as the request itself. A probe is
// short and never pre-empted, so it needs no child process of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::llm {

// HTTP GET of `url` ("http://host:port/path") with a time limit for connecting and for
// reading; the reply body whatever the HTTP status. Sends the installed server key, if any.
Result<std::string> probe_get(std::string_view url, std::uint32_t seconds);

}  // namespace qv::llm
