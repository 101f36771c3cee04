// The device and permission commands through the real bridge against the test PulseAudio
// daemon (scripts/test-services/pulseaudio.sh): its "meet_mic" source is the default input and
// the monitor of its "meet" sink is what loopgrab records.
#include <cstdlib>

#include "audio/capture_test_util.h"
#include "commands/device_commands.h"
#include "core/clock.h"
#include "recording_fixture.h"
#include "support/service_check.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#define REQUIRE_SOUND_SERVER() QV_NEEDS_SERVICE(test::sound_server_missing())

using DeviceTest = test::RecordingCommandTest;

// The list is compared whole, so a source added to the test daemon breaks this test. The monitor
// of the "meet" sink is a source to PulseAudio as well, and must not be among the ids.
TEST_F(DeviceTest, ListsTheInputsWithTheDefaultMarkedAndNoMonitors) {
    REQUIRE_SOUND_SERVER();
    auto devices = call_json("get_audio_devices");
    ASSERT_TRUE(devices.is_array()) << devices;
    std::vector<std::string> ids;
    for (const auto& d : devices) {
        ids.push_back(d["id"]);
        // Each device is checked both ways: meet_mic must be marked as the default and the other
        // must not.
        EXPECT_EQ(d["is_default"], d["id"] == "meet_mic") << d;
        EXPECT_EQ(d.size(), 3u);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"meet_mic", "u8_source"}));

    // With the server address pointing at a socket that does not exist, the command must answer an
    // error with a message, not an empty list that would read as "no microphones".
    test::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    auto r = call("get_audio_devices");
    EXPECT_NE(r.status, 200);
    EXPECT_FALSE(r.body.empty());
}

// Needs no sound server, since the id is not looked up: an unknown device is stored as it stands.
// An empty id gives nullopt, not an override with an empty name.
TEST_F(DeviceTest, TheOverrideIsSetAsGivenAndClearedByAnEmptyId) {
    EXPECT_EQ(call("set_audio_device", json{{"deviceId", "no-such-device"}}.dump()).body, "null");
    EXPECT_EQ(state->device_override->get(), "no-such-device");
    EXPECT_EQ(call("set_audio_device", json{{"deviceId", ""}}.dump()).body, "null");
    EXPECT_EQ(state->device_override->get(), std::nullopt);
}

TEST_F(DeviceTest, ProbesAnswerFromTheRealHelpersAndTheSoundServer) {
    REQUIRE_SOUND_SERVER();
    // The build has loopgrab but no hushwell: the microphone is the in-process capture's.
    EXPECT_EQ(call_json("request_system_audio_permission"),
              (json{{"state", "granted"},
                    {"message", "System audio is ready. Qel can capture the other side of calls without a bot."}}));
    EXPECT_EQ(call_json("request_microphone_permission"),
              (json{{"state", "granted"}, {"message", "Microphone is ready. Qel can transcribe your voice."}}));

    // An unreachable server says nothing about permission, so the state is "unknown" in an
    // ordinary reply, with the cause in the message.
    test::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    auto mic = call_json("request_microphone_permission");
    EXPECT_EQ(mic["state"], "unknown");
    EXPECT_TRUE(mic["message"].get<std::string>().starts_with("Qel could not reach the sound server: ")) << mic;
}

// A probe whose helper never answers, on a clock that runs as fast as the probe sleeps.
struct SilentProbe {
    // Declared before helper, whose initialiser writes its script into this directory.
    test::TempDir dir{"probe"};
    ManualClock clock;
    // The exec makes the sleep the helper process itself, so ending that process leaves no
    // sleeping child behind.
    std::filesystem::path helper = test::write_script(dir / "helper", "exec sleep 100");
    audio::PermissionProbeResult operator()(const audio::PermissionProbe& probe) {
        // Each pause the probe asks for advances the manual clock by the same amount, so the
        // deadline is reached without the real wait. The callback holds this, so the object must
        // stay where it is while a probe runs.
        return audio::run_permission_probe(probe, helper,
                                           {&clock, [this](std::chrono::milliseconds d) { clock.advance(d); }});
    }
};

TEST_F(DeviceTest, ProbesThatReachTheirDeadlineAnswerUnknown) {
    // Both callbacks share the probe and stay installed in the dispatcher after the test body
    // ends, so they own it together instead of pointing at a local.
    auto silent = std::make_shared<SilentProbe>();
    dispatcher.install(commands::CommandServices().keep(
        PermissionProbes{.microphone = [silent] { return (*silent)(audio::kMicrophoneProbe); },
                         .system_audio = [silent] { return (*silent)(audio::kSystemAudioProbe); }}));
    EXPECT_EQ(call_json("request_system_audio_permission"),
              (json{{"state", "unknown"},
                    {"message", "Your system did not finish the system-audio permission prompt. Try again, or enable Qel "
                                "in your system settings."}}));
    EXPECT_EQ(call_json("request_microphone_permission")["state"], "unknown");
}

TEST_F(DeviceTest, AProbeThatCannotRunIsTheCommandsError) {
    // The two ways to fail differ in their text: an error the probe returns reaches the page
    // unchanged, while an exception is caught and put behind "permission probe failed to join: ".
    dispatcher.install(commands::CommandServices().keep(PermissionProbes{
        .microphone = [] {
            return audio::PermissionProbeResult(std::unexpected("failed to read mic permission helper output"));
        },
        .system_audio = []() -> audio::PermissionProbeResult { throw std::runtime_error("worker lost"); }}));
    EXPECT_EQ(call("request_microphone_permission").body, "failed to read mic permission helper output");
    EXPECT_EQ(call("request_system_audio_permission").body, "permission probe failed to join: worker lost");
}

}  // namespace
}  // namespace qv::commands
