// Capture permission probes: start a capture helper once, outside any recording, and read its
// standard error to tell the page whether capture works. Linux asks no permission, so the
// answer rests on the helper's own start line (granted), its failure lines (a refusal word
// means denied) or its silence (unknown once the deadline passes). The lines are a contract
// with `loopgrab` and `hushwell`.
// Thread rule: each call is independent and blocks its caller (the blocking task pool) for up
// to the probe's deadline.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
class Clock;
}

namespace qv::audio {

// Sent to the page as {"state", "message"}; state is "granted", "denied" or "unknown".
struct MicrophonePermissionResult {
    std::string state;
    std::string message;
};

// A record, or the error text the page shows (the helper could not be started or read).
using PermissionProbeResult = std::expected<MicrophonePermissionResult, std::string>;

// What differs between the microphone and the system-audio probe.
struct PermissionProbe {
    const char* helper_name;
    bool system_audio;
    // Only a line that begins with the helper's own start line counts as success: an error
    // line that merely mentions capturing must not read as granted.
    const char* start_line;
    std::chrono::seconds deadline;
    const char* not_found;
    const char* start_failure;    // with the system's error text
    const char* no_stderr;
    const char* granted;
    const char* denied;
    const char* timed_out;
};

extern const PermissionProbe kMicrophoneProbe;
extern const PermissionProbe kSystemAudioProbe;

// Where a helper may live, in order: <exe dir>/helpers, <exe dir>/../Resources/helpers, then
// the build's helper folder. Without the program's own path only the last one is tried.
std::vector<std::filesystem::path> helper_candidates(std::string_view file_name,
                                                     const std::optional<std::filesystem::path>& exe);
// The first candidate that exists (any kind of entry), for this executable.
std::optional<std::filesystem::path> find_helper(std::string_view file_name);

// How a probe passes time; tests give a manual clock and a sleep that moves it.
struct ProbeTiming {
    const Clock* clock = nullptr;                           // null: the system clock
    std::function<void(std::chrono::milliseconds)> sleep;   // empty: a real sleep
};

// The probe procedure against a given helper (none: not found).
PermissionProbeResult run_permission_probe(const PermissionProbe& probe,
                                           const std::optional<std::filesystem::path>& helper,
                                           const ProbeTiming& timing = {});

// Without `hushwell` the in-process capture records the microphone, so the probe asks the
// sound server instead: "granted" when it answers and offers an input device, "unknown" (with
// the reason) when not.
MicrophonePermissionResult run_in_process_microphone_probe();

PermissionProbeResult run_microphone_permission_probe();
PermissionProbeResult run_system_audio_permission_probe();

}  // namespace qv::audio
