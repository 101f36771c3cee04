#!/usr/bin/env bash
# Runs one command beside the test services of scripts/test-services (the private session bus
# with its keyring and Evolution Data Server, the sound server), as scripts/run-tests.sh runs the
# tests, and stops them when it ends. For the benchmarks that need one:
#   scripts/with-test-services.sh taskset -c 0,1 build-release/bench/bench_desktop_scans
set -euo pipefail
(($#)) || { echo "usage: scripts/with-test-services.sh <command> [arguments...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)

cleanup=()
trap 'for c in "${cleanup[@]+"${cleanup[@]}"}"; do eval "$c" || true; done' EXIT
for svc in "$here"/test-services/*.sh; do
    [[ -e $svc ]] || continue
    # shellcheck source=/dev/null
    source "$svc"
done
status=0
"$@" || status=$?
exit "$status"
