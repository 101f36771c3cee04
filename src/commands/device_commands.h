// The setup and settings pages' view of capture: the microphones to choose from and the one
// chosen, whether capture works (the permission probes start a capture helper once and wait for
// its verdict: up to 60 s for the microphone, 45 s for system audio), and whether the realtime
// workspace connection is up. The chosen microphone takes effect through the capture thread,
// which looks at the override every 20th turn; nothing restarts here.
#pragma once

#include <functional>

#include "audio/capture_permissions.h"
#include "commands/command_body.h"

namespace qv::commands {

// The probes the permission commands run; the real ones by default.
struct PermissionProbes {
    std::function<audio::PermissionProbeResult()> microphone = audio::run_microphone_permission_probe;
    std::function<audio::PermissionProbeResult()> system_audio = audio::run_system_audio_permission_probe;
};

Result<Json> get_audio_devices(const Args& args);
// Stored unchecked: a device that is plugged in later is found by name then.
Result<Json> set_audio_device(session::AppState& state, const Args& args);
Result<Json> request_microphone_permission(const PermissionProbes& probes, const Args& args);
Result<Json> request_system_audio_permission(const PermissionProbes& probes, const Args& args);
Result<Json> get_connection_status(session::AppState& state, const Args& args);

}  // namespace qv::commands
