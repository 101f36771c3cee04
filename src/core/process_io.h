// Pumping a running child's pipes: feeds its standard input and reads standard output and
// standard error to their end, without reaping it. Keeping the reap separate lets the owner
// first withdraw the child from wherever another thread could signal it, then reap.
// Thread rule: the owner of the Process calls this; other threads may only signal() it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/process.h"

namespace qv {

struct PumpOutput {
    std::string out;   // empty when an on_stdout callback took the bytes
    std::string err;
    bool timed_out = false;   // the deadline passed before both output pipes closed
    bool silent = false;      // standard output stayed silent past its PumpSilence limit
};

// How long standard output may stay silent: before its first byte, and between bytes after it.
struct PumpSilence {
    std::chrono::milliseconds first;
    std::chrono::milliseconds between;
};

// Writes `input` to the child's standard input (then closes it; closed at once when `input`
// is empty) while reading both output pipes until they close or `deadline` passes. With
// `on_stdout`, standard output is handed over chunk by chunk as it arrives instead of being
// collected. With `silence`, pumping also stops once standard output has been silent that long
// (the child is left running for the caller to end). Fails only when poll() fails.
Result<PumpOutput> pump_pipes(Process& proc, std::string_view input,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                              const std::function<void(std::string_view)>& on_stdout = {},
                              std::optional<PumpSilence> silence = std::nullopt);

}  // namespace qv
