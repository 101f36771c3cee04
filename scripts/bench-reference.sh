#!/usr/bin/env bash
# Runs bench/reference_bench against whisper.cpp's own tools with a private sound server (the
# tests' null sink), pinned to the given processors. The table goes to standard output, the
# figures as JSON beside the build.
#
# Usage: scripts/bench-reference.sh <release build folder> <cpu list> [reference_bench arguments...]
# Env:   QV_JOBS (jobs for building the reference tools, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: scripts/bench-reference.sh <release build folder> <cpu list> [arguments...]}
cpus=${2:?usage: scripts/bench-reference.sh <release build folder> <cpu list> [arguments...]}
shift 2
prefix=$(cat "$build/.native-prefix")
tools=$("$here/reference-tools.sh" "$prefix" "$build/test-data" | tail -n1)

cleanup=()
trap 'for c in "${cleanup[@]+"${cleanup[@]}"}"; do eval "$c" || true; done' EXIT
# shellcheck source=test-services/pulseaudio.sh
source "$here/test-services/pulseaudio.sh"

# Our lanes and whisper.cpp's tools alike wait as the program runs its speech engine: threads
# that sleep at barriers rather than spin (the program restarts itself with this set).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
taskset -c "$cpus" "$build/bench/reference_bench" --tools "$tools" --data "$build/test-data" \
    --json "$build/reference-bench.json" "$@"
echo "[reference] figures written to $build/reference-bench.json" >&2
