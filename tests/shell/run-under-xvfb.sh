#!/usr/bin/env bash
# Runs a test program on its own virtual X server; without Xvfb it runs as is (and the test
# skips for want of a display).
#
# The server picks its own free display number (-displayfd) and says it once it accepts
# connections. xvfb-run -a picks the number from the lock files in /tmp before its server
# starts: several tests started together picked the same one, and a test was given a display
# that refused it (7 of 30 at once here).
set -euo pipefail
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# No accessibility bus: GTK would have the test's session bus start one, whose helpers outlive
# the test on its output pipe (CTest then waited out its time limit after a passing test).
export NO_AT_BRIDGE=1
if ! command -v Xvfb >/dev/null || ! command -v xauth >/dev/null; then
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
Xvfb -displayfd 3 -nolisten tcp -auth "$dir/auth" -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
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

# In the background, so a signal from CTest ends the test and the server at once.
"$@" &
child=$!
status=0
wait "$child" || status=$?
child=
exit "$status"
