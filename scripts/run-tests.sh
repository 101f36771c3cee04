#!/usr/bin/env bash
# Runs every test: CTest (unit, llm, sound, keyring, eds and e2e labels); further arguments go to
# ctest (at most one -LE). Services the tests need (a PulseAudio daemon with a null sink, a
# private session bus with an unlocked keyring and Evolution Data Server) are started for the run
# by scripts/with-test-services.sh and stopped when it ends.
#
# In a sanitizer build every instrumented process, the programs and helpers that tests start
# included, writes its reports into a folder of the build (<build>/tsan-reports, or
# <build>/asan-reports for the address, leak and undefined-behaviour sanitizers) rather than its
# standard error, where a test may be reading a protocol or keep it unread; any report there
# fails the run.
set -euo pipefail

# Inside the services: the tests on a real llama-server (label llm) first and by themselves,
# then the rest. Alone on two cores most of the 53 took a second or two (115 s in all); beside
# three other tests their servers' threads, which wait for each other spinning, took 30-80 s
# each. And ctest starts a test that needs two slots only once two are free at once: among the
# others that came at the end of the run.
if [[ ${1:-} == --in-services ]]; then
    build=$2 jobs=$3
    shift 3
    rest=() exclude=
    while (($#)); do
        case $1 in
            -LE | --label-exclude) exclude=$2; shift 2 ;;
            *) rest+=("$1"); shift ;;
        esac
    done
    status=0
    # Each takes two slots (PROCESSORS 2): one server per two cores.
    ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 600 -L '^llm$' \
        ${exclude:+-LE "$exclude"} "${rest[@]}" || status=$?
    rc=0
    ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 600 -LE "^llm\$${exclude:+|$exclude}" \
        "${rest[@]}" || rc=$?
    exit $((status ? status : rc))
fi

build=${1:?usage: scripts/run-tests.sh <build folder> [jobs] [ctest arguments...]}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)

kind=
if grep -qx 'QV_TSAN:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then kind=tsan
elif grep -qx 'QV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then kind=asan; fi
reports=
if [[ -n $kind ]]; then
    reports=$(cd "$build" && pwd)/$kind-reports
    rm -rf "$reports"
    mkdir -p "$reports"
fi
# Options given by the caller come last and win.
if [[ $kind == tsan ]]; then
    export TSAN_OPTIONS="suppressions=$here/../tests/tsan.supp:ignore_noninstrumented_modules=1:second_deadlock_stack=1:log_path=$reports/report:log_exe_name=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
elif [[ $kind == asan ]]; then
    # The leak checker reads the address sanitizer's options; the undefined-behaviour checks
    # their own.
    # intercept_tls_get_addr=0: this toolchain's runtime guesses where a thread-local block of a
    # library loaded at run time begins from the 16 bytes before it, which with its own allocator
    # are a chunk header; a block that starts 16 bytes into a page then sends the leak checker to
    # an address made of a thread and stack id, and it dies at exit ("Tracer caught signal 11").
    # Such blocks are still scanned: they hang off the thread's block table, itself reachable.
    export ASAN_OPTIONS="log_path=$reports/report:log_exe_name=1:intercept_tls_get_addr=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/report:log_exe_name=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

status=0
# The page's tests use ui/node_modules: no other build folder may reinstall it meanwhile.
"$here/with-test-services.sh" "$here/page-deps.sh" --shared "$here/../ui" \
    "$here/run-tests.sh" --in-services "$build" "$jobs" "$@" || status=$?
if [[ -n $reports ]] && compgen -G "$reports/*" >/dev/null; then
    for r in "$reports"/*; do
        echo "=== sanitizer report ${r##*/}"
        cat "$r"
    done
    echo "[run-tests] sanitizer reports in $reports (see above)" >&2
    ((status)) || status=1
fi
exit "$status"
