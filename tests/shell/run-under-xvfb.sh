#!/usr/bin/env bash
# Runs a test program on its own virtual X server; without xvfb-run it runs as is (and the
# test skips for want of a display).
set -euo pipefail
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# No accessibility bus: GTK would have the test's session bus start one, whose helpers outlive
# the test on its output pipe (CTest then waited out its time limit after a passing test).
export NO_AT_BRIDGE=1
if command -v xvfb-run >/dev/null; then
    exec xvfb-run -a -s '-screen 0 1280x1024x24' "$@"
fi
exec "$@"
