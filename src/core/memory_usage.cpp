#include "core/memory_usage.h"

#include <malloc.h>

#include <charconv>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/text.h"

namespace qv {

namespace {

// The kilobytes of a "<key> <n> kB" line of a /proc status text.
std::optional<std::uint64_t> memory_status_kb(std::string_view status_text, std::string_view kKey) {
    auto at = status_text.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = trim(status_text.substr(at + kKey.size()));
    std::uint64_t kb = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    if (!trim(std::string_view(end, rest.data() + rest.size())).starts_with("kB")) return std::nullopt;
    return kb;
}

}  // namespace

std::optional<std::uint64_t> parse_vmrss_kb(std::string_view status_text) { return memory_status_kb(status_text, "VmRSS:"); }

std::optional<std::uint64_t> read_rss_kb() {
    auto text = read_file("/proc/self/status");
    if (!text) return std::nullopt;
    return parse_vmrss_kb(*text);
}

std::optional<std::uint64_t> read_peak_rss_kb() {
    auto text = read_file("/proc/self/status");
    if (!text) return std::nullopt;
    return memory_status_kb(*text, "VmHWM:");
}

void reset_peak_rss() { (void)write_whole_file("/proc/self/clear_refs", "5"); }

double get_rss_mb() {
    auto kb = read_rss_kb();
    return kb ? static_cast<double>(*kb) / 1024.0 : 0.0;
}

std::uint64_t relieve_heap() {
    const auto before = read_rss_kb();
    ::malloc_trim(0);
    const auto after = read_rss_kb();
    if (!before || !after || *after >= *before) return 0;
    return (*before - *after) * 1024;
}

}  // namespace qv
