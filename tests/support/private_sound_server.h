// A PulseAudio daemon of the test's own, on a socket in its own folder, with the given modules
// loaded besides the protocol; ended when the object goes. For tests that need sinks and
// sources the shared test server does not have, or that must not share it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace qv::test {

struct PrivateSoundServer {
    TempDir dir{"pulse"};
    std::optional<Process> daemon;   // none when the daemon could not start here
    std::string address = "unix:" + (dir / "native").string();

    explicit PrivateSoundServer(std::vector<std::string> modules = {}) {
        std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--disable-shm=yes",
                                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                                          (dir / "native").string()};
        for (auto& m : modules) argv.push_back("--load=" + m);
        auto p = Process::spawn({.argv = argv,
                                 .env_set = {{"XDG_RUNTIME_DIR", dir.path().string()}, {"HOME", dir.path().string()}},
                                 // On the test run's session bus the shared sound server holds
                                 // org.PulseAudio1, and a second daemon that cannot take it quits.
                                 .env_unset = {"DBUS_SESSION_BUS_ADDRESS"},
                                 .stdout_mode = Stdio::Null,
                                 .stderr_mode = Stdio::Null});
        // The socket appears before the daemon answers and before the later modules load: wait
        // until it lists what it was asked to load.
        const auto ready = [&] {
            if (!std::filesystem::exists(dir / "native")) return false;
            auto r = run_process({.argv = {"pactl", "--server=" + address, "list", "short", "modules"}}, {},
                                 std::chrono::seconds(5));
            if (!r || r->status.code != 0) return false;
            for (const auto& m : modules)
                if (r->out.find(m.substr(0, m.find(' '))) == std::string::npos) return false;
            return true;
        };
        if (p && wait_until(ready, std::chrono::seconds(30))) daemon.emplace(std::move(*p));
    }

    // `pactl` against this server; true when it succeeded.
    bool pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"pactl", "--server=" + address});
        auto r = run_process({.argv = std::move(args)}, {}, std::chrono::seconds(10));
        return r && r->status.code == 0;
    }
};

// A server with a meeting's two lanes: the default sink "meet" (the other side of the call) and
// "voice", whose monitor is the default source "mic" (the user). Why it cannot serve, if not.
inline std::optional<std::string> start_meeting_lanes(std::optional<PrivateSoundServer>& server) {
    server.emplace(std::vector<std::string>{"module-null-sink sink_name=meet rate=48000 channels=2",
                                            "module-null-sink sink_name=voice rate=48000 channels=2",
                                            "module-remap-source source_name=mic master=voice.monitor"});
    if (!server->daemon) return "pulseaudio cannot start here";
    if (!server->pactl({"set-default-sink", "meet"}) || !server->pactl({"set-default-source", "mic"}))
        return "the test sound server took no default sink and source";
    return std::nullopt;
}

}  // namespace qv::test
