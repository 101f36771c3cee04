// Environment switches. Parts of the program read their switches with different rules, so
// these are the building blocks; each caller states its own rule by which one it uses.
// Thread rule: safe from any thread as long as nobody calls setenv concurrently.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The raw value; nullopt when unset.
std::optional<std::string> env_raw(const char* name);
// The value with surrounding ASCII whitespace removed; nullopt when unset.
std::optional<std::string> env_trimmed(const char* name);
// On only for "1", "true", "yes" or "on" (trimmed, any case); unset or anything else is off.
bool env_truthy(const char* name);
// Unset gives `fallback`; "0" or "false" (trimmed, any case) is off; any other value, the
// empty text included, is on.
bool env_on_unless_off(const char* name, bool fallback);
// Unset gives `fallback`; an empty value or "0" / "false" (trimmed, any case) is off; any
// other value is on.
bool env_on_unless_empty_or_off(const char* name, bool fallback);
// Nullopt when unset or not a whole number (trimmed, nothing trailing).
std::optional<long long> env_int(const char* name);

// The same rules over a given value, for tests and for values from other sources.
bool parse_truthy(std::string_view value);
std::optional<long long> parse_int(std::string_view value);
std::optional<double> parse_double(std::string_view value);

// OpenMP's threads (the speech engine's, and those of the model server the program starts) spin
// at each barrier for milliseconds before they sleep. On a busy machine the spinners take the
// time the thread they wait for needs, and a decode of a second takes minutes. The library reads
// its setting before main runs, so the program starts itself once more with
// OMP_WAIT_POLICY=PASSIVE, unless a wait policy or spin count was chosen already. Returns when
// nothing had to change or the restart failed (the program then runs with spinning threads).
void restart_with_passive_openmp_wait(char** argv);

// ggml's Vulkan back end starts the Vulkan loader at the first speech model load, and the loader
// loads every installed driver to ask it for devices; Mesa's software and AMD drivers bring
// LLVM with them, 56 MB of resident memory for as long as the program runs. A hardware driver
// needs a render node under /dev/dri, so on a machine without one no driver can offer a device
// (the software one is left out by ggml anyway unless GGML_VK_VISIBLE_DEVICES names it): the
// drivers are then not loaded (VK_LOADER_DRIVERS_DISABLE=*), for the program and the model
// server it starts. A driver choice made in the environment is kept. True when it disabled them.
bool disable_vulkan_drivers_without_render_node();
// The rule over its inputs: whether a render node exists, and the value of a variable.
bool vulkan_drivers_needless(bool render_node, const std::function<bool(const char*)>& is_set);

}  // namespace qv
