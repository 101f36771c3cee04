#!/usr/bin/python3
"""Writes a tiny whisper model with random weights in the ggml file layout whisper.cpp reads.

The decoded text is garbage; the file exists so tests can load a model, run the full decode
path and read segments and token data without shipping real weights.

Layout (all little-endian):
  u32   magic 0x67676d6c ("ggml")
  i32 x 11  n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
            n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype (0 f32, 1 f16)
  i32   n_mel, i32 n_fft (201 bins), then n_mel x n_fft f32 mel filters, row per mel band
  i32   token count, then per token: u32 byte length + bytes. Tokens past this count up to
        n_vocab (end-of-text, start-of-transcript, timestamps, ...) are added by the loader.
  tensors until end of file: i32 n_dims, i32 name length, i32 type (0 f32, 1 f16),
        n_dims x i32 dims in ggml order (fastest-varying first), name bytes, raw data.

English-only vocabulary layout: n_vocab 51864, the first 50256 ids are text tokens.
"""
import argparse
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C
N_TEXT_TOKENS = 50256  # ids below end-of-text; the rest are special and made by the loader
SAMPLE_RATE = 16000
N_FFT_BINS = 201       # 400-sample window -> 1 + 400/2 bins


def mel_filters(n_mels):
    """Triangular filters on the mel scale between 0 Hz and Nyquist, area-normalised."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bin_hz = np.linspace(0, SAMPLE_RATE / 2, N_FFT_BINS)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    filters = np.zeros((n_mels, N_FFT_BINS), dtype=np.float32)
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        rise = (bin_hz - lo) / (mid - lo)
        fall = (hi - bin_hz) / (hi - mid)
        filters[m] = np.maximum(0.0, np.minimum(rise, fall)) * (2.0 / (hi - lo))
    return filters


# GPT-2's byte-level vocabulary starts with the 256 single bytes in this order: the printable
# ones first, then the rest. whisper.cpp looks some of them up by text (" " must exist).
BYTE_ORDER = (list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100)))
BYTE_ORDER += [b for b in range(256) if b not in BYTE_ORDER]


def token_text(i):
    """ASCII only, so any garbage the model decodes is valid UTF-8: the single-byte tokens keep
    their byte when it is ASCII; every other token is a made-up word with a leading space."""
    if i < 256 and BYTE_ORDER[i] < 0x80:
        return chr(BYTE_ORDER[i])
    syllables = ["ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "ve", "zu", "an", "el", "or"]
    word = ""
    n = i
    while n:
        word += syllables[n % len(syllables)]
        n //= len(syllables)
    return " " + word


def tensor_specs(h):
    """(name, dims in ggml order, is_matrix) for every tensor the loader expects."""
    s, ctx_a, ctx_t = h["n_state"], h["n_audio_ctx"], h["n_text_ctx"]
    specs = [
        ("encoder.positional_embedding", (s, ctx_a), False),
        ("encoder.conv1.weight", (3, h["n_mels"], s), True),
        ("encoder.conv1.bias", (1, s), False),
        ("encoder.conv2.weight", (3, s, s), True),
        ("encoder.conv2.bias", (1, s), False),
        ("encoder.ln_post.weight", (s,), False),
        ("encoder.ln_post.bias", (s,), False),
    ]

    def block(prefix, attn_names):
        out = [
            (f"{prefix}.mlp_ln.weight", (s,), False),
            (f"{prefix}.mlp_ln.bias", (s,), False),
            (f"{prefix}.mlp.0.weight", (s, 4 * s), True),
            (f"{prefix}.mlp.0.bias", (4 * s,), False),
            (f"{prefix}.mlp.2.weight", (4 * s, s), True),
            (f"{prefix}.mlp.2.bias", (s,), False),
        ]
        for attn in attn_names:
            out += [
                (f"{prefix}.{attn}_ln.weight", (s,), False),
                (f"{prefix}.{attn}_ln.bias", (s,), False),
                (f"{prefix}.{attn}.query.weight", (s, s), True),
                (f"{prefix}.{attn}.query.bias", (s,), False),
                (f"{prefix}.{attn}.key.weight", (s, s), True),
                (f"{prefix}.{attn}.value.weight", (s, s), True),
                (f"{prefix}.{attn}.value.bias", (s,), False),
                (f"{prefix}.{attn}.out.weight", (s, s), True),
                (f"{prefix}.{attn}.out.bias", (s,), False),
            ]
        return out

    for i in range(h["n_audio_layer"]):
        specs += block(f"encoder.blocks.{i}", ["attn"])
    specs += [
        ("decoder.positional_embedding", (s, ctx_t), False),
        ("decoder.token_embedding.weight", (s, h["n_vocab"]), True),
        ("decoder.ln.weight", (s,), False),
        ("decoder.ln.bias", (s,), False),
    ]
    for i in range(h["n_text_layer"]):
        specs += block(f"decoder.blocks.{i}", ["attn", "cross_attn"])
    return specs


def tensor_data(rng, name, dims):
    shape = tuple(reversed(dims))  # numpy order is the reverse of ggml's
    if name.endswith("ln.weight") or name.endswith("ln_post.weight") or name.endswith("_ln.weight"):
        return np.ones(shape, dtype=np.float32)
    if name.endswith(".bias"):
        return np.zeros(shape, dtype=np.float32)
    return rng.normal(0.0, 0.02, size=shape).astype(np.float32)


def write_model(path, h, seed):
    rng = np.random.default_rng(seed)
    f16 = h["ftype"] == 1
    with open(path, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", h["n_vocab"], h["n_audio_ctx"], h["n_state"], h["n_head"],
                            h["n_audio_layer"], h["n_text_ctx"], h["n_state"], h["n_head"],
                            h["n_text_layer"], h["n_mels"], h["ftype"]))
        filters = mel_filters(h["n_mels"])
        f.write(struct.pack("<2i", h["n_mels"], N_FFT_BINS))
        f.write(filters.tobytes())
        f.write(struct.pack("<i", N_TEXT_TOKENS))
        for i in range(N_TEXT_TOKENS):
            b = token_text(i).encode("ascii")
            f.write(struct.pack("<I", len(b)))
            f.write(b)
        for name, dims, is_matrix in tensor_specs(h):
            data = tensor_data(rng, name, dims)
            half = f16 and is_matrix
            raw = data.astype(np.float16 if half else np.float32).tobytes()
            nb = name.encode("ascii")
            f.write(struct.pack("<3i", len(dims), len(nb), 1 if half else 0))
            f.write(struct.pack(f"<{len(dims)}i", *dims))
            f.write(nb)
            f.write(raw)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--state", type=int, default=64)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--audio-layers", type=int, default=4)
    # Not 2: whisper.cpp takes a 2-layer decoder for a distilled model and turns timestamps off.
    p.add_argument("--text-layers", type=int, default=4)
    p.add_argument("--f32", action="store_true", help="store matrices as f32 instead of f16")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    if a.state % a.heads:
        sys.exit("whisper_ggml: --state must be a multiple of --heads")
    h = dict(n_vocab=51864, n_audio_ctx=1500, n_text_ctx=448, n_mels=80, n_state=a.state,
             n_head=a.heads, n_audio_layer=a.audio_layers, n_text_layer=a.text_layers,
             ftype=0 if a.f32 else 1)
    write_model(a.out, h, a.seed)


if __name__ == "__main__":
    main()
