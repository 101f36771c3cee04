// The setup and settings pages' view of capture: the microphones to choose from and the one
// chosen, whether capture works (the permission probes start a capture helper once and wait for
// its verdict: up to 60 s for the microphone, 45 s for system audio), and whether the realtime
// workspace connection is up. The chosen microphone takes effect through the capture thread,
// which looks at the override every 20th turn; nothing restarts here.
#pragma once

#include <functional>
#include <vector>

#include "audio/capture_permissions.h"
#include "commands/command_body.h"

namespace qv::session {
struct AppState;
}

namespace qv::commands {

// The probes the permission commands run; empty: the real ones.
struct PermissionProbes {
    std::function<audio::PermissionProbeResult()> microphone;
    std::function<audio::PermissionProbeResult()> system_audio;
};

// get_audio_devices, set_audio_device, request_microphone_permission,
// request_system_audio_permission and get_connection_status; `state` must outlive every call.
std::vector<NamedBody> device_command_bodies(session::AppState& state, PermissionProbes probes = {});

}  // namespace qv::commands
