#!/usr/bin/env bash
# Makes the files the tests use, into the build folder: spoken audio from espeak-ng and the
# stand-in models (random weights, real formats). Each file is made once; delete it to remake.
#
# Usage: scripts/make-test-data.sh <out folder> <native prefix>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: scripts/make-test-data.sh <out folder> <native prefix>}
prefix=${2:?usage: scripts/make-test-data.sh <out folder> <native prefix>}
mkdir -p "$out"
py=/usr/bin/python3   # Debian's python, which has numpy and onnx

make_once() {   # make_once <file> <command...>
    local file=$1; shift
    [[ -s $out/$file ]] && return 0
    "$@" || { echo "[test-data] error: making $file failed" >&2; rm -f "$out/$file"; exit 1; }
}

speech() {
    espeak-ng -v en-us -s 150 -w "$out/speech-22k.wav" \
        "Hello everyone, thanks for joining. Let us review the budget for the next quarter." &&
    sox "$out/speech-22k.wav" -r 16000 -c 1 -b 16 "$out/speech-16k.wav" && rm -f "$out/speech-22k.wav"
}
make_once speech-16k.wav speech
