#!/usr/bin/env bash
# Runs every test: CTest (unit, llm, sound, keyring and e2e labels). Services the tests need (a
# PulseAudio daemon with a null sink, a private session bus with an unlocked keyring, a virtual X
# display) are started here and stopped on exit.
set -euo pipefail
build=${1:?usage: scripts/run-tests.sh <build folder> [jobs]}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

cleanup=()
trap 'for c in "${cleanup[@]+"${cleanup[@]}"}"; do eval "$c" || true; done' EXIT
for svc in "$here"/test-services/*.sh; do
    [[ -e $svc ]] || continue
    # shellcheck source=/dev/null
    source "$svc"
done

ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 600
