#!/usr/bin/env bash
# Runs a test program on its own virtual X server; without Xvfb it runs as is (and the test
# skips for want of a display).
#
# The server picks its own free display number (-displayfd) and says it once it accepts
# connections. xvfb-run -a picks the number from the lock files in /tmp before its server
# starts: several tests started together picked the same one, and a test was given a display
# that refused it (7 of 30 at once here).
#
# -noreset: an X server otherwise resets when its last client leaves, and hangs up on a client
# that connects while it does. A page test polling the display with xprop while its program
# started lost the program its display that way (8 of 300 such starts, 30 tests at once here).
set -euo pipefail
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# No accessibility bus: GTK would have the test's session bus start one, whose helpers outlive
# the test on its output pipe (CTest then waited out its time limit after a passing test).
export NO_AT_BRIDGE=1
if ! command -v Xvfb >/dev/null || ! command -v xauth >/dev/null || ! command -v xdpyinfo >/dev/null; then
    exec "$@"
fi

dir=$(mktemp -d /tmp/qv-xvfb-XXXXXX)
xvfb=
child=
cleanup() {
    [[ -n $child ]] && kill "$child" 2>/dev/null
    [[ -n $xvfb ]] && { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# The server takes every cookie in its file whatever display the entry names, so the cookie is
# there before the number is known; the test's entry for the real number is added after.
cookie=$(mcookie)
touch "$dir/auth" "$dir/display"
xauth -q -f "$dir/auth" add :0 . "$cookie"
Xvfb -displayfd 3 -noreset -nolisten tcp -auth "$dir/auth" -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# A whole line: the number is written in one piece once the server is ready.
number=
for _ in $(seq 600); do
    read -r number <"$dir/display" && break
    number=
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
done
if [[ ! $number =~ ^[0-9]+$ ]]; then
    echo "[run-under-xvfb] Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
xauth -q -f "$dir/auth" add ":$number" . "$cookie"
export DISPLAY=:$number XAUTHORITY=$dir/auth

# Says why the display refuses a client with the test's cookie; nothing when one is accepted.
refusal() {
    local said
    said=$(xdpyinfo 2>&1 >/dev/null) && return 0
    said=$(grep -v '^$' <<<"$said" | head -n 1)
    if ! kill -0 "$xvfb" 2>/dev/null; then
        echo "the server ended"
    elif [[ $said == *MIT-MAGIC-COOKIE-1* || $said == *"Authorization required"* ]]; then
        echo "it refused the cookie in $XAUTHORITY ($said)"
    elif [[ ! -S /tmp/.X11-unix/X$number ]] && ! grep -q "@/tmp/.X11-unix/X$number\$" /proc/net/unix; then
        echo "it has no socket (/tmp/.X11-unix/X$number)"
    else
        echo "it hung up on the connection ($said)"
    fi
}
# The test starts only on a display a real client reached; a refusal is the wrapper's failure,
# with its cause, never a test that finds no display.
first=$(refusal)
why=$first
for _ in $(seq 100); do
    [[ -z $why ]] && break
    sleep 0.05
    why=$(refusal)
done
if [[ -n $why ]]; then
    echo "[run-under-xvfb] Display $DISPLAY refuses a client: $why; the server said:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
[[ -n $first ]] && echo "[run-under-xvfb] Display $DISPLAY accepted a client only on a later try: $first" >&2

# In the background, so a signal from CTest ends the test and the server at once.
"$@" &
child=$!
status=0
wait "$child" || status=$?
child=
exit "$status"
