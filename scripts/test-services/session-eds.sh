# Sourced by scripts/run-tests.sh after keyring.sh: Evolution Data Server on the tests' private
# session bus, as a desktop session has it beside its keyring, for the desktop calendar and
# contacts scans and the page's tests of them.
#
# The source registry and the calendar and address-book factories, started here (the bus starts
# no services), on a scratch HOME of their own: their calendars and address books live in a
# temporary folder, never the user's. The factories keep running between clients (-r); GSettings
# stays in memory. The tests make their own calendars and address books (tests/support/eds_fixture.h).
# Exports QV_TEST_EDS_BUS (the session bus address), QV_TEST_EDS_DATA (the services' data folder,
# where local calendars keep their files) and QV_TEST_EDS_CACHE (the services' cache folder,
# where backends keep their caches); appends its stop command to `cleanup`.
session_eds_start() {
    local libexec=/usr/libexec
    local tool
    for tool in "$libexec/evolution-source-registry" "$libexec/evolution-calendar-factory" \
        "$libexec/evolution-addressbook-factory"; do
        if [[ ! -x $tool ]]; then
            echo "[test-services] ${tool##*/} not installed: Evolution Data Server tests will skip (fail under CI=true)" >&2
            return 0
        fi
    done
    local bus=${QV_TEST_KEYRING_BUS:-}
    if [[ -z $bus || $bus != "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
        echo "[test-services] no test session bus (keyring.sh): Evolution Data Server tests will skip (fail under CI=true)" >&2
        return 0
    fi
    local dir
    dir=$(mktemp -d /tmp/qv-eds-XXXXXX)
    chmod 700 "$dir"
    mkdir -p "$dir/home"
    local run=(env DBUS_SESSION_BUS_ADDRESS="$bus" HOME="$dir/home" XDG_RUNTIME_DIR="$dir"
        XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config"
        XDG_CACHE_HOME="$dir/home/.cache" GSETTINGS_BACKEND=memory)
    # The factories ask the registry for their sources at start.
    "${run[@]}" "$libexec/evolution-source-registry" >"$dir/registry.log" 2>&1 &
    local registry_pid=$!
    session_eds_wait "$bus" org.gnome.evolution.dataserver.Sources5
    "${run[@]}" "$libexec/evolution-calendar-factory" -r >"$dir/calendar.log" 2>&1 &
    local calendar_pid=$!
    "${run[@]}" "$libexec/evolution-addressbook-factory" -r >"$dir/addressbook.log" 2>&1 &
    local book_pid=$!
    # They may have ended with the bus already (keyring.sh stops it first).
    cleanup+=("kill $book_pid $calendar_pid $registry_pid 2>/dev/null; wait $book_pid $calendar_pid $registry_pid 2>/dev/null; rm -rf '$dir'")
    local name
    for name in Sources5 Calendar8 AddressBook10; do
        if ! session_eds_wait "$bus" "org.gnome.evolution.dataserver.$name"; then
            echo "[test-services] Evolution Data Server did not start (see $dir/*.log): its tests will skip (fail under CI=true)" >&2
            return 0
        fi
    done
    export QV_TEST_EDS_BUS=$bus
    export QV_TEST_EDS_DATA=$dir/home/.local/share
    export QV_TEST_EDS_CACHE=$dir/home/.cache
    echo "[test-services] Evolution Data Server on $bus" >&2
}

# Waits up to 30 s for a name on the bus (a loaded machine starts EDS slowly).
session_eds_wait() {
    local i
    for i in $(seq 600); do
        DBUS_SESSION_BUS_ADDRESS=$1 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$2" 2>/dev/null |
            grep -q 'boolean true' && return 0
        sleep 0.05
    done
    return 1
}
session_eds_start
