#include "core/env.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace qv {

std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_trimmed(const char* name) {
    auto v = env_raw(name);
    if (!v) return std::nullopt;
    return std::string(trim(*v));
}

bool parse_truthy(std::string_view value) {
    std::string v = to_lower_ascii(trim(value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool env_truthy(const char* name) {
    auto v = env_raw(name);
    return v && parse_truthy(*v);
}

namespace {
bool env_is_zero_or_false(std::string_view value) {
    std::string v = to_lower_ascii(trim(value));
    return v == "0" || v == "false";
}
}  // namespace

bool env_on_unless_off(const char* name, bool fallback) {
    auto v = env_raw(name);
    if (!v) return fallback;
    return !env_is_zero_or_false(*v);
}

bool env_on_unless_empty_or_off(const char* name, bool fallback) {
    auto v = env_raw(name);
    if (!v) return fallback;
    if (trim(*v).empty()) return false;
    return !env_is_zero_or_false(*v);
}

namespace {
// Trimmed, one optional '+', then from_chars over the rest with nothing left over.
template <class T>
std::optional<T> env_parse_number(std::string_view value) {
    std::string_view v = trim(value);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    T out{};
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return out;
}
}  // namespace

std::optional<long long> parse_int(std::string_view value) { return env_parse_number<long long>(value); }

std::optional<double> parse_double(std::string_view value) { return env_parse_number<double>(value); }

std::optional<long long> env_int(const char* name) {
    auto v = env_raw(name);
    if (!v) return std::nullopt;
    return parse_int(*v);
}

void restart_with_passive_openmp_wait(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 0) != 0) return;
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "[startup] Could not restart with OMP_WAIT_POLICY=PASSIVE (%s); running on\n",
                 std::strerror(errno));
}

bool vulkan_drivers_needless(bool render_node, const std::function<bool(const char*)>& is_set) {
    if (render_node) return false;
    for (const char* chosen : {"GGML_VK_VISIBLE_DEVICES", "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES",
                               "VK_LOADER_DRIVERS_SELECT", "VK_LOADER_DRIVERS_DISABLE"})
        if (is_set(chosen)) return false;
    return true;
}

bool disable_vulkan_drivers_without_render_node() {
    bool render_node = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) render_node = true;
    if (!vulkan_drivers_needless(render_node, [](const char* name) { return std::getenv(name) != nullptr; }))
        return false;
    return ::setenv("VK_LOADER_DRIVERS_DISABLE", "*", 0) == 0;
}

}  // namespace qv
