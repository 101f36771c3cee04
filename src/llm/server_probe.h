// Liveness probes of the model server, made in process. Every chat call checks the server
// first; a `curl` child for that check cost about as much as the request itself. A probe is
// short and never pre-empted, so it needs no child process of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::llm {

// HTTP GET of `url` ("http://host:port/path") with a time limit for connecting and for
// reading; the reply body whatever the HTTP status. Sends the installed server key, if any.
Result<std::string> probe_get(std::string_view url, std::uint32_t seconds);

// The HTTP status of a GET of `url` sending the header line in `header_file` ("Name: value").
Result<int> probe_status(std::string_view url, const std::filesystem::path& header_file, std::uint32_t seconds);

}  // namespace qv::llm
