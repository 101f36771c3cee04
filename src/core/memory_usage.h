// This process's resident memory, read from /proc, and handing free heap memory back to the
// system. The memory watch reports with these; worker threads use get_rss_mb for their own
// periodic lines.
// Thread rule: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// The resident set in kilobytes (VmRSS of /proc/self/status); nullopt when it cannot be read.
std::optional<std::uint64_t> read_rss_kb();
// The "VmRSS:" line of a /proc status text, in kilobytes.
std::optional<std::uint64_t> parse_vmrss_kb(std::string_view status_text);
// The peak resident set in kilobytes (VmHWM) since the start or the last reset_peak_rss().
std::optional<std::uint64_t> read_peak_rss_kb();
void reset_peak_rss();
// The resident set in MB (kilobytes / 1024); 0.0 when it cannot be read.
double get_rss_mb();
// Hands free heap memory back to the system (malloc_trim); returns the bytes the resident set
// shrank by.
std::uint64_t relieve_heap();

}  // namespace qv
