#!/usr/bin/env bash
# What the side-by-side benchmark (bench/reference_bench) compares against, made on demand and
# never by `make test`: whisper.cpp's own `whisper-cli` and `whisper-stream`, built from the same
# whisper.cpp source that scripts/deps.sh unpacked, against the same ggml in the native prefix,
# with the same flags; and the long espeak-ng speech both sides hear. The tools go into a cache
# folder of their own (reference-<hash>), so the native prefix and its recipe stay as they are.
#
# Usage: scripts/reference-tools.sh <native prefix> <test-data folder>
#        prints the tools folder on its last line
# Env:   QV_JOBS (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${1:?usage: scripts/reference-tools.sh <native prefix> <test-data folder>}
data=${2:?usage: scripts/reference-tools.sh <native prefix> <test-data folder>}
jobs=${QV_JOBS:-3}

say() { echo "[reference] $*" >&2; }
die() { echo "[reference] error: $*" >&2; exit 1; }

native_hash=${prefix##*/native-}
[[ $native_hash != "$prefix" ]] || die "not a native prefix of scripts/deps.sh: $prefix"
cache=$(dirname "$prefix")
work=$cache/work-$native_hash
src=$work/whisper-pkg/package/cpp/whisper.cpp

# whisper-stream captures through SDL2; Debian's package, installed here and not by the set-up,
# since nothing else needs it.
if ! dpkg-query -W -f='${Status}' libsdl2-dev 2>/dev/null | grep -q 'install ok installed'; then
    if [[ $(id -u) -ne 0 ]]; then
        die "missing package libsdl2-dev; install it with: sudo apt-get install -y libsdl2-dev"
    fi
    say "installing libsdl2-dev"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q libsdl2-dev >/tmp/qv-reference-apt.log 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 || true; apt-get install -y -q libsdl2-dev >>/tmp/qv-reference-apt.log 2>&1; } ||
        die "apt-get install libsdl2-dev failed (see /tmp/qv-reference-apt.log)"
fi

# The recipe below and the prefix it builds against name the folder.
recipe() { declare -f build_tools; echo "$native_hash"; }
build_tools() {
    cmake -S "$src" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
        -DWHISPER_USE_SYSTEM_GGML=ON -DBUILD_SHARED_LIBS=OFF -DWHISPER_BUILD_TESTS=OFF \
        -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_SERVER=OFF -DWHISPER_SDL2=ON -DWHISPER_CURL=OFF \
        >"$1/configure.log" 2>&1 || die "configuring whisper.cpp's examples failed (see $1/configure.log)"
    cmake --build "$1/build" -j"$jobs" --target whisper-cli whisper-stream >"$1/build.log" 2>&1 ||
        die "building whisper-cli and whisper-stream failed (see $1/build.log)"
    install -m 0755 "$1/build/bin/whisper-cli" "$1/build/bin/whisper-stream" "$1/"
    rm -rf "$1/build"
}
tools=$cache/reference-$(recipe | sha256sum | cut -c1-12)
if [[ ! -x $tools/whisper-cli || ! -x $tools/whisper-stream ]]; then
    [[ -f $src/CMakeLists.txt ]] ||
        die "whisper.cpp's source is not in $work (remove $prefix and rerun the set-up to unpack it again)"
    mkdir -p "$tools"
    say "building whisper-cli and whisper-stream with $jobs jobs (a few minutes)"
    build_tools "$tools"
fi

# Speech for the long runs: the same voice as the tests' speech, a meeting-like text read again
# and again, cut to exactly 60 s and 180 s.
long_speech() {   # long_speech <seconds> <out.wav>
    local tmp=$data/.tmp-long-$1.wav text
    text=$(tr '\n' ' ' <"$here/models/meeting-text.txt")
    espeak-ng -v en-us -s 150 -w "$tmp.22k.wav" "$text $text $text $text" &&
        sox "$tmp.22k.wav" -r 16000 -c 1 -b 16 "$tmp" trim 0 "$1" &&
        rm -f "$tmp.22k.wav" && mv -f "$tmp" "$2"
}
mkdir -p "$data"
for s in 60 180; do
    out=$data/speech-${s}s.wav
    if [[ ! -s $out ]] || [[ $here/models/meeting-text.txt -nt $out ]]; then
        long_speech "$s" "$out" || die "making $out failed"
    fi
done
echo "$tools"
