#include "support/private_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace qv::test {
namespace {

// dbus-daemon binds its socket before it listens on it: the file can be there while a connect
// is still refused, and a test that connects then reads "no session bus".
bool accepts_connections(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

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
    if (!wait_until([&] { return accepts_connections(socket) || !daemon_->running(); }, kStartUpLimit)) {
        error_ = "dbus-daemon does not accept connections";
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
