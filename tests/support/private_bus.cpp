#include "support/private_bus.h"

#include <fstream>

#include <fmt/format.h>

namespace qv::test {

PrivateBus::PrivateBus() {
    const auto socket = dir_ / "bus";
    const std::string address = "unix:path=" + socket.string();
    // No <servicedir>: the bus can start nothing, so nothing on it answers a name it lacks.
    std::ofstream(dir_ / "bus.conf") << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                                    address);
    SpawnOptions spawn;
    spawn.argv = {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"};
    spawn.stdout_mode = Stdio::Null;
    spawn.stderr_mode = Stdio::Null;
    spawn.die_with_parent = true;
    auto started = Process::spawn(spawn);
    if (!started) {
        error_ = "dbus-daemon: " + started.error().message();
        return;
    }
    daemon_.emplace(std::move(*started));
    std::error_code ec;
    if (!wait_until([&] { return std::filesystem::exists(socket, ec) || !daemon_->running(); })) {
        error_ = "dbus-daemon made no socket";
        return;
    }
    if (!daemon_->running()) {
        error_ = "dbus-daemon ended at start";
        return;
    }
    address_ = address;
}

PrivateBus::~PrivateBus() {
    if (daemon_) daemon_->kill_and_wait(std::chrono::seconds(2));
}

}  // namespace qv::test
