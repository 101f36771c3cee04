#!/usr/bin/env bash
# Runs bench/reference_bench against whisper.cpp's own tools with a private sound server (the
# tests' null sink), pinned to the given processors. The table goes to standard output, the
# figures as JSON beside the build.
#
# Line 7 needs a model with the real one's shape: a random-weight model shaped as
# large-v3-turbo (1.6 GB, about a minute to make), kept in the cache folder beside the native
# prefix, never in the clone. A program run with it peaks at about 4 GB, so runs of that line
# take turns on a lock there, whoever starts them.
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

# Line 7 runs unless an --only list leaves it out.
real_wanted=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    if [[ ${args[i]} == --only ]] && ! [[ ,${args[i + 1]:-}, == *,7,* ]]; then real_wanted=0; fi
done
real_args=()
if ((real_wanted)); then
    cache=$(dirname "$prefix")
    shape=(--state 1280 --heads 20 --audio-layers 32 --text-layers 4)
    real_dir=$cache/real-shape-$( { cat "$here/models/whisper_ggml.py"; echo "${shape[*]}"; } | sha256sum | cut -c1-12)
    real=$real_dir/ggml-large-v3-turbo-shape.bin
    exec 8>"$cache/real-shape.lock"
    if ! flock -n 8; then
        echo "[reference] another real-shape run holds $cache/real-shape.lock; waiting for it" >&2
        flock 8
    fi
    if [[ ! -s $real ]]; then
        echo "[reference] making the real-shape model (1.6 GB) in $real_dir" >&2
        mkdir -p "$real_dir"
        /usr/bin/python3 "$here/models/whisper_ggml.py" "${shape[@]}" "$real.tmp" && mv -f "$real.tmp" "$real" ||
            { rm -f "$real.tmp"; echo "[reference] error: making the real-shape model failed" >&2; exit 1; }
    fi
    real_args=(--real-model "$real")
fi

cleanup=()
trap 'for c in "${cleanup[@]+"${cleanup[@]}"}"; do eval "$c" || true; done' EXIT
# shellcheck source=test-services/pulseaudio.sh
source "$here/test-services/pulseaudio.sh"

# The program's model server listens on its default port, 8787, which the tests' programs share:
# hold the lock they take for it (tests/support/machine_lock.cpp), so a test run beside this one
# waits for the port instead of failing on it.
exec 7>/tmp/quorvane-listener-test-port-8787.lock
if ! flock -n 7; then
    echo "[reference] a test holds port 8787; waiting for it" >&2
    flock 7
fi

# Our lanes and whisper.cpp's tools alike wait as the program runs its speech engine: threads
# that sleep at barriers rather than spin (the program restarts itself with this set).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
taskset -c "$cpus" "$build/bench/reference_bench" --tools "$tools" --data "$build/test-data" \
    --json "$build/reference-bench.json" "${real_args[@]+"${real_args[@]}"}" "$@"
echo "[reference] figures written to $build/reference-bench.json" >&2
