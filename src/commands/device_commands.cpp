/*
 * Answers the page's questions about capture devices, permissions and the workspace connection.
 * The device list comes straight from the audio library, while the chosen device and the
 * connection client live in the application state. Both permission commands share one helper,
 * which turns a probe's verdict, error or exception into an answer.
 */
#include "commands/device_commands.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "audio/capture_mic.h"
#include "db/records.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

// The probe blocks this worker of the blocking pool for as long as it waits on the helper.
Result<Json> run_probe(const std::function<audio::PermissionProbeResult()>& probe, std::string_view join_error) {
    // Only the probe's call is guarded: an exception gets the command's own join text, while an
    // error the probe returns reaches the page in its own words.
    audio::PermissionProbeResult r;
    try {
        r = probe();
    } catch (const std::exception& e) {
        return fail(fmt::format(fmt::runtime(join_error), e.what()));
    }
    if (!r) return fail(r.error());
    Json out;
    out["state"] = r->state;
    out["message"] = r->message;
    return out;
}

}  // namespace

Result<Json> get_audio_devices(const Args&) {
    auto devices = audio::list_devices();
    if (!devices) return fail(devices.error().message());
    Json out = Json::array();
    for (auto& d : *devices) out.push_back(db::AudioDevice{std::move(d.id), std::move(d.name), d.is_default});
    return out;
}

Result<Json> set_audio_device(session::AppState& state, const Args& args) {
    const auto& id = args.text("deviceId");
    // An empty id clears the override instead of storing an empty name.
    state.device_override->set(id.empty() ? std::nullopt : std::optional<std::string>(id));
    return Json();
}

Result<Json> request_microphone_permission(const PermissionProbes& probes, const Args&) {
    return run_probe(probes.microphone, "mic permission probe failed to join: {}");
}

Result<Json> request_system_audio_permission(const PermissionProbes& probes, const Args&) {
    return run_probe(probes.system_audio, "permission probe failed to join: {}");
}

Result<Json> get_connection_status(session::AppState& state, const Args&) {
    // A null client counts as not connected; the null test must come before the call through the
    // pointer.
    const bool connected = state.sync_client.with(
        [](const std::shared_ptr<session::WorkspaceSync>& client) { return client && client->is_connected(); });
    return Json(connected);
}

}  // namespace qv::commands
