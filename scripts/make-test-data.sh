#!/usr/bin/env bash
# Makes the files the tests use, into the build folder: spoken audio from espeak-ng and the
# stand-in models (random weights, real formats). Each file is made once and remade when its
# generator changes.
#
# Usage: scripts/make-test-data.sh <out folder> <native prefix>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: scripts/make-test-data.sh <out folder> <native prefix>}
prefix=${2:?usage: scripts/make-test-data.sh <out folder> <native prefix>}
mkdir -p "$out"
py=/usr/bin/python3   # Debian's python, which has numpy and onnx
models=$here/models

# A hash of the command, the files it names (with the modules beside a Python generator, which
# it may import) and the shell functions it calls: a changed generator remakes its file, an
# unchanged one is skipped.
recipe_hash() {
    {
        printf '%s\n' "$@"
        local a
        for a in "$@"; do
            if [[ $a == *.py && -f $a ]]; then cat "$(dirname "$a")"/*.py
            elif [[ -f $a ]]; then cat "$a"
            elif [[ $(type -t -- "$a") == function ]]; then declare -f -- "$a"; fi
        done
    } | sha256sum | cut -c1-16
}

# make_once <file> <command...>: runs `command... <temporary path>` and renames the result into
# place, so an interrupted run never leaves a half-written file that later runs would reuse.
make_once() {
    local file=$1; shift
    local stamp=$out/.recipe-$file hash
    hash=$(recipe_hash "$@")
    [[ -s $out/$file && -f $stamp && $(<"$stamp") == "$hash" ]] && return 0
    local tmp=$out/.tmp-$file
    rm -f "$tmp"
    if ! "$@" "$tmp" || [[ ! -s $tmp ]]; then
        echo "[test-data] error: making $file failed" >&2
        rm -f "$tmp"
        exit 1
    fi
    mv -f "$tmp" "$out/$file"
    echo "$hash" >"$stamp"
}

speech() {   # speech <out.wav>
    local tmp22=$out/.tmp-speech-22k.wav
    espeak-ng -v en-us -s 150 -w "$tmp22" \
        "Hello everyone, thanks for joining. Let us review the budget for the next quarter." &&
    sox "$tmp22" -r 16000 -c 1 -b 16 "$1" && rm -f "$tmp22"
}
make_once speech-16k.wav speech

# Two synthetic speakers for the speaker-separation tests: a low-pitched male variant and a
# high-pitched female one (different pitch and formants), each reading its own lines. The
# level is lowered so resampling does not clip, and there is no dither, so the files (and what
# is fitted on them) are the same on every run. Both carry the conversation's noise floor: an
# embedding stand-in fitted on pauses of digital silence loses a voice in the conversation's 2 s
# windows that hold a sentence break.
voice_a() {   # voice_a <out.wav>
    local tmp22=$out/.tmp-voice-a-22k.wav
    espeak-ng -v en-us+m3 -p 30 -s 155 -w "$tmp22" \
        "Good morning everyone. I looked at the numbers for the second quarter and the trend is steady. We should keep the launch date, but the testing plan needs two more weeks. Can someone from design confirm the final screens by Friday? I will send the notes after this call." &&
    sox -v 0.8 "$tmp22" -D -r 16000 -c 1 -b 16 "$tmp22.16k.wav" && rm -f "$tmp22" &&
    "$py" "$models/conversation.py" floor "$tmp22.16k.wav" 1 "$1" && rm -f "$tmp22.16k.wav"
}
voice_b() {   # voice_b <out.wav>
    local tmp22=$out/.tmp-voice-b-22k.wav
    espeak-ng -v en-us+f4 -p 75 -s 165 -w "$tmp22" \
        "Thanks for the update. From the support side we saw fewer tickets last month, mostly about billing. I agree with keeping the date. The design team can share the screens on Thursday afternoon. Let us also plan a short review with the sales group next week." &&
    sox -v 0.8 "$tmp22" -D -r 16000 -c 1 -b 16 "$tmp22.16k.wav" && rm -f "$tmp22" &&
    "$py" "$models/conversation.py" floor "$tmp22.16k.wav" 2 "$1" && rm -f "$tmp22.16k.wav"
}
make_once voice-a-16k.wav voice_a
make_once voice-b-16k.wav voice_b

make_once ggml-tiny-random.bin "$py" "$models/whisper_ggml.py"
make_once tiny-random.gguf env PYTHONPATH="$prefix/share/gguf-py" "$py" "$models/tiny_gguf.py" \
    "$prefix/share/ggml-vocab-phi-3.gguf"
# Two heads of 32 dims: the server's q8_0 KV cache needs head sizes that are multiples of 32.
make_once tiny-random-hd32.gguf env PYTHONPATH="$prefix/share/gguf-py" "$py" "$models/tiny_gguf.py" \
    --heads 2 "$prefix/share/ggml-vocab-phi-3.gguf"
# The same trained for 8192 tokens: the server caps a slot at the model's training context, and
# a whole meeting tick (a long prompt and a reply of up to 4000 tokens) needs the 8K slot. Its
# replies under a JSON schema are always valid UTF-8, so the server can read them back.
make_once tiny-random-hd32-8k.gguf env PYTHONPATH="$prefix/share/gguf-py" "$py" "$models/tiny_gguf.py" \
    --heads 2 --ctx 8192 --drop-invalid-bytes "$prefix/share/ggml-vocab-phi-3.gguf"
# The same whose replies end after some tens of tokens, for tests that wait for whole passes of
# many calls: on the model above each runs to its limit (11,000 tokens in one Qel work and chat).
make_once tiny-random-hd32-8k-ends.gguf env PYTHONPATH="$prefix/share/gguf-py" "$py" "$models/tiny_gguf.py" \
    --heads 2 --ctx 8192 --drop-invalid-bytes --end-logit 0.6 "$prefix/share/ggml-vocab-phi-3.gguf"
for m in segmentation-3.0.onnx segmentation-energy.onnx wespeaker-resnet34.onnx ecapa-tdnn-vox.onnx wav2vec2-base-960h-dual.onnx; do
    make_once "$m" "$py" "$models/onnx_standins.py" "$m"
done
# An embedding stand-in that tells the two voices apart, and a PLDA pair sized for it; each
# generator checks the separation and fails the set-up without it.
make_once wespeaker-voices.onnx "$py" "$models/speaker_standins.py" embedding \
    "$out/voice-a-16k.wav" "$out/voice-b-16k.wav"
for pair in xvec plda; do
    file=$([[ $pair == xvec ]] && echo xvec_transform.npz || echo plda.npz)
    make_once "$file" "$py" "$models/speaker_standins.py" "$pair" "$out/wespeaker-voices.onnx" \
        "$out/voice-a-16k.wav" "$out/voice-b-16k.wav"
done
# A two-minute conversation of the two voices with its truth (who speaks when), for the
# speaker-separation tests and benchmark.
make_once conversation-16k.wav "$py" "$models/conversation.py" wav
make_once conversation-truth.tsv "$py" "$models/conversation.py" truth
