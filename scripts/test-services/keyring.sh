# Sourced by scripts/run-tests.sh: a private D-Bus session bus with an unlocked keyring for the
# keyring tests (the account secret store and the account commands).
#
# gnome-keyring's Secret Service on a bus of its own, its keyring files in a temporary folder,
# the login keyring created and unlocked with a throw-away password, so nothing prompts. The bus
# activates no services: a call that came before the keyring was up would otherwise start a
# second, locked keyring daemon that takes the name.
# Exports DBUS_SESSION_BUS_ADDRESS and QV_TEST_KEYRING_BUS (the same address: the tests run only
# against this bus, never a desktop's own keyring); appends its stop command to `cleanup`.
keyring_start() {
    local tool
    for tool in dbus-daemon dbus-send gnome-keyring-daemon secret-tool; do
        if ! command -v "$tool" >/dev/null; then
            echo "[test-services] $tool not installed: keyring tests will skip (fail under CI=true)" >&2
            return 0
        fi
    done
    local dir
    dir=$(mktemp -d /tmp/qv-keyring-XXXXXX)
    chmod 700 "$dir"
    local address=unix:path=$dir/bus
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$address</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
    local bus_pid=$!
    local i
    # The socket file comes before dbus-daemon listens on it: wait for the bus to answer.
    for i in $(seq 100); do
        DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1 && break
        sleep 0.05
    done
    printf 'qv-test-keyring' | env DBUS_SESSION_BUS_ADDRESS="$address" HOME="$dir" XDG_RUNTIME_DIR="$dir" \
        XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
        gnome-keyring-daemon --unlock --foreground --components=secrets >"$dir/keyring.log" 2>&1 &
    local keyring_pid=$!
    cleanup+=("kill $keyring_pid $bus_pid; wait $keyring_pid $bus_pid 2>/dev/null; rm -rf '$dir'")
    for i in $(seq 100); do
        DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q 'boolean true' && break
        sleep 0.05
    done
    if ! printf probe | DBUS_SESSION_BUS_ADDRESS=$address secret-tool store --label=probe service qv-test-probe \
            account probe 2>/dev/null ||
        ! DBUS_SESSION_BUS_ADDRESS=$address secret-tool clear service qv-test-probe account probe 2>/dev/null; then
        echo "[test-services] the keyring did not start (see $dir/keyring.log): keyring tests will skip (fail under CI=true)" >&2
        return 0
    fi
    export DBUS_SESSION_BUS_ADDRESS=$address
    export QV_TEST_KEYRING_BUS=$address
    echo "[test-services] keyring at $address" >&2
}
keyring_start
