#include "commands/device_commands.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "audio/capture_mic.h"
#include "core/json_parse.h"
#include "db/records.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

using nlohmann::ordered_json;

Result<std::string> get_audio_devices() {
    auto devices = audio::list_devices();
    if (!devices) return fail(devices.error().message());
    ordered_json out = ordered_json::array();
    for (auto& d : *devices) out.push_back(db::AudioDevice{std::move(d.id), std::move(d.name), d.is_default});
    return dump_json(out);
}

// The probe blocks this worker of the blocking pool for as long as it waits on the helper.
Result<std::string> run_probe(const std::function<audio::PermissionProbeResult()>& probe, std::string_view join_error) {
    audio::PermissionProbeResult r;
    try {
        r = probe();
    } catch (const std::exception& e) {
        return fail(fmt::format(fmt::runtime(join_error), e.what()));
    }
    if (!r) return fail(r.error());
    ordered_json out;
    out["state"] = r->state;
    out["message"] = r->message;
    return dump_json(out);
}

}  // namespace

std::vector<NamedBody> device_command_bodies(session::AppState& state, PermissionProbes probes) {
    if (!probes.microphone) probes.microphone = audio::run_microphone_permission_probe;
    if (!probes.system_audio) probes.system_audio = audio::run_system_audio_permission_probe;
    return {
        {"get_audio_devices", [](const CommandCall&) { return get_audio_devices(); }},
        {"set_audio_device",
         [&state](const CommandCall& c) -> Result<std::string> {
             // Stored unchecked: a device that is plugged in later is found by name then.
             const auto& id = c.args.at("deviceId").get_ref<const std::string&>();
             state.device_override->set(id.empty() ? std::nullopt : std::optional<std::string>(id));
             return std::string("null");
         }},
        {"request_microphone_permission",
         [probe = std::move(probes.microphone)](const CommandCall&) {
             return run_probe(probe, "mic permission probe failed to join: {}");
         }},
        {"request_system_audio_permission",
         [probe = std::move(probes.system_audio)](const CommandCall&) {
             return run_probe(probe, "permission probe failed to join: {}");
         }},
        {"get_connection_status",
         [&state](const CommandCall&) -> Result<std::string> {
             const bool connected = state.sync_client.with([](const std::shared_ptr<session::WorkspaceSync>& client) {
                 return client && client->is_connected();
             });
             return std::string(connected ? "true" : "false");
         }},
    };
}

}  // namespace qv::commands
