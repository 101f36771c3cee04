// Log lines: one call writes one whole line to standard error in a single write, so lines of
// different threads never interleave. The bracketed tag is part of the literal:
//   qv::log("[db] Closed {} orphaned sessions from previous crashes", n);
// Never log secrets, tokens or transcript text; ids, counts and sizes only.
// Thread rule: every function here may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv {

// Control characters and bytes that are not UTF-8 are written as \xNN (escape_for_log).
void log_line(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
    log_line(fmt::format(f, std::forward<Args>(args)...));
}

// QUORVANE_DEBUG=1 (read by the start-up into CoreSwitches) switches on QV_DEBUG lines.
bool debug_enabled();

// Observers see every line after it is written (tests capture lines this way). Returns an id
// for remove_log_observer. Observers must not log.
int add_log_observer(std::function<void(std::string_view)> observer);
void remove_log_observer(int id);

// Silences standard error (observers still run); for tests whose runs would drown the output.
void set_log_to_stderr(bool enabled);

}  // namespace qv

#define QV_DEBUG(...)                                  \
    do {                                               \
        if (::qv::debug_enabled()) ::qv::log(__VA_ARGS__); \
    } while (0)
