#!/usr/bin/python3
"""Writes a tiny llama-architecture GGUF language model with random weights.

The tokenizer and chat template are copied from a vocab-only GGUF (the phi-3 one that comes
with the llama.cpp tree). That vocabulary matters: its chat-template markers (<|user|>,
<|assistant|>, <|end|>) are real special tokens, which llama-server needs to build the grammar
for chat requests with a JSON-schema response_format. The output is noise, but constrained
requests still return valid JSON, so the real server can be driven end to end in tests.

Needs gguf-py on PYTHONPATH (the native prefix ships it under share/gguf-py).

Model: 64 dims, 2 blocks, feed-forward 128, 4 heads (4 KV heads), all tensors F32.

Random weights never pick the end-of-text token, so every reply runs to the request's token
limit. With --end-logit that token and the JSON closers get a fixed logit at every step: at 0.6
they sit among the few dozen likeliest tokens, and replies end after some tens of tokens (JSON
ones after about a hundred), as a real model's do.
"""
import argparse

import numpy as np

import gguf

ARCH = "llama"


# Bytes that never occur in UTF-8. The server's grammar sampler takes them as lead bytes, so a
# random model under a JSON schema can write text the server itself then refuses to read.
INVALID_UTF8_BYTES = [0xC0, 0xC1] + list(range(0xF5, 0x100))


def copy_tokenizer(reader, writer, drop_invalid_bytes=False):
    """Copies every tokenizer.* key, keeping its value type. With drop_invalid_bytes the byte
    tokens of INVALID_UTF8_BYTES become unused tokens, which render as nothing and which a
    grammar never samples."""
    tokens = reader.fields["tokenizer.ggml.tokens"].contents()
    unused = {f"<0x{b:02X}>" for b in INVALID_UTF8_BYTES} if drop_invalid_bytes else set()
    for key, field in reader.fields.items():
        if not key.startswith("tokenizer."):
            continue
        vtype = field.types[0]
        sub_type = field.types[-1] if vtype == gguf.GGUFValueType.ARRAY else None
        value = field.contents()
        if key == "tokenizer.ggml.token_type" and unused:
            value = [int(gguf.TokenType.UNUSED) if tokens[i] in unused else t for i, t in enumerate(value)]
        writer.add_key_value(key, value, vtype, sub_type)
    return len(tokens)


CLOSERS = ['"', '}', ']', '",', '"}', '"]', '}]']


def end_replies(tensors, tokens, end_token, logit):
    """Dimension 0 of the hidden state carries the same value at every position through every
    block (no block writes to it), and only the end token and the JSON closers read it, so each
    of them has about `logit` at every step whatever the context."""
    embd = tensors["token_embd.weight"]
    embd[:, 0] = 0.02
    for name, t in tensors.items():
        if name.endswith(("attn_output.weight", "ffn_down.weight")):
            t[0, :] = 0.0
    out = tensors["output.weight"]
    out[:, 0] = 0.0
    for i in [end_token] + [tokens.index(c) for c in CLOSERS]:
        out[i, :] = 0.0
        out[i, 0] = logit


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("vocab", help="vocab-only GGUF to take the tokenizer from")
    p.add_argument("out")
    p.add_argument("--embd", type=int, default=64)
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--ffn", type=int, default=128)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--ctx", type=int, default=2048)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--drop-invalid-bytes", action="store_true",
                   help="make the byte tokens that cannot occur in UTF-8 unused")
    p.add_argument("--end-logit", type=float, default=None,
                   help="give the end-of-text token and the JSON closers this logit at every step")
    a = p.parse_args()

    rng = np.random.default_rng(a.seed)
    reader = gguf.GGUFReader(a.vocab)
    w = gguf.GGUFWriter(a.out, ARCH)
    w.add_name("tiny-random")
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    n_vocab = copy_tokenizer(reader, w, a.drop_invalid_bytes)
    w.add_vocab_size(n_vocab)
    w.add_context_length(a.ctx)
    w.add_embedding_length(a.embd)
    w.add_block_count(a.layers)
    w.add_feed_forward_length(a.ffn)
    w.add_head_count(a.heads)
    w.add_head_count_kv(a.heads)
    w.add_rope_dimension_count(a.embd // a.heads)
    w.add_rope_freq_base(10000.0)
    w.add_layer_norm_rms_eps(1e-5)

    def rand(*shape):  # numpy order: (out, in); the writer reverses it to ggml order
        return rng.normal(0.0, 0.02, size=shape).astype(np.float32)

    ones = np.ones(a.embd, dtype=np.float32)
    tensors = {"token_embd.weight": rand(n_vocab, a.embd), "output_norm.weight": ones,
               "output.weight": rand(n_vocab, a.embd)}
    for i in range(a.layers):
        b = f"blk.{i}"
        tensors[f"{b}.attn_norm.weight"] = ones
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            tensors[f"{b}.{name}.weight"] = rand(a.embd, a.embd)
        tensors[f"{b}.ffn_norm.weight"] = ones
        tensors[f"{b}.ffn_gate.weight"] = rand(a.ffn, a.embd)
        tensors[f"{b}.ffn_up.weight"] = rand(a.ffn, a.embd)
        tensors[f"{b}.ffn_down.weight"] = rand(a.embd, a.ffn)

    if a.end_logit is not None:
        end_replies(tensors, reader.fields["tokenizer.ggml.tokens"].contents(),
                    int(reader.fields["tokenizer.ggml.eos_token_id"].contents()), a.end_logit)
    for name, t in tensors.items():
        w.add_tensor(name, t)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
