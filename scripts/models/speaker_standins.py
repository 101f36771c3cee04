#!/usr/bin/python3
"""Writes a speaker-embedding stand-in that tells two voices apart, and a PLDA pair sized for it,
fitted on two recordings of different synthetic voices (different pitch and formants).

  speaker_standins.py embedding <voice-a.wav> <voice-b.wav> <out.onnx>
      wespeaker signature: feats f32 [batch, frames, 80] -> embs f32 [batch, 256].
      The program removes each bin's mean over the window before the model runs, so a
      plain average of the frames is zero. This graph reads the spread instead: per bin the
      log of the mean square over the frames, centred over the 80 bins (loudness and the
      share of pauses drop out), minus a fitted centre, through an 80 x 256 projection whose
      leading part is the direction that separates the two voices (Fisher's discriminant on
      1 s and 2 s windows), plus a random part so the output is not one-dimensional.

  speaker_standins.py xvec|plda <embedding.onnx> <voice-a.wav> <voice-b.wav> <out.npz>
      xvec_transform.npz (mean1 f8 [256], mean2 f4 [128], lda f4 [256, 128]) or plda.npz
      (mu f8 [128], tr f8 [128, 128], psi f8 [128]); both are made from the same seed, so the
      two calls give one matching pair. mean1 and mean2 centre the stand-in's embeddings of the
      two voices, lda is a random projection, tr a random rotation, psi falls from 20 to 0.05.

Each output is checked before it is written: 2 s windows of one voice must meet at cosine
>= 0.85 and windows of the two voices at <= 0.5 (the embedding through the program's own
normalisation; the pair after the whole PLDA transform), else the script fails.
"""
import os
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_standins import Graph, f32  # noqa: E402
from speaker_fbank import cmn, fbank, read_wav16  # noqa: E402

SAME_MIN = 0.85
APART_MAX = 0.5
EPS = 1e-6
DIM = 256
PLDA_DIM = 128


def windows(features, frames, step):
    return [cmn(features[s:s + frames]) for s in range(0, len(features) - frames + 1, step)]


def spread(window):
    logs = np.log((window.astype(np.float64) ** 2).mean(axis=0) + EPS)
    return logs - logs.mean()


def unit(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def cosines(a, b):
    return unit(a) @ unit(b).T


def check(name, a, b):
    same = min(cosines(a, a).min(), cosines(b, b).min())
    apart = cosines(a, b).max()
    print(f"[{name}] same voice >= {same:.3f}, two voices <= {apart:.3f}")
    if same < SAME_MIN or apart > APART_MAX:
        sys.exit(f"{name}: the voices are not kept apart (need >= {SAME_MIN} and <= {APART_MAX})")


def voice_features(wav_a, wav_b):
    return fbank(read_wav16(wav_a)), fbank(read_wav16(wav_b))


# 2 s windows every 0.25 s: the windows the checks compare.
def check_windows(features):
    return windows(features, 198, 25)


def fit_embedding(fa, fb):
    """(centre [80], projection [80, 256]) fitted on 1 s and 2 s windows every 0.1 s."""
    rng = np.random.default_rng(21)
    sa = np.array([spread(w) for n in (98, 198) for w in windows(fa, n, 10)])
    sb = np.array([spread(w) for n in (98, 198) for w in windows(fb, n, 10)])
    centre = 0.5 * (sa.mean(axis=0) + sb.mean(axis=0))
    xa, xb = sa - centre, sb - centre
    within = np.vstack([xa - xa.mean(axis=0), xb - xb.mean(axis=0)])
    scatter = within.T @ within / len(within) + 1e-3 * np.eye(80)
    direction = np.linalg.solve(scatter, xa.mean(axis=0) - xb.mean(axis=0))
    direction /= np.abs(np.concatenate([xa, xb]) @ direction).mean()
    leading = unit(rng.normal(size=(1, DIM)))[0]
    noise = rng.normal(size=(80, DIM)) / np.sqrt(80)
    noise_scale = 1.0 / np.linalg.norm(np.concatenate([xa, xb]) @ noise, axis=1).mean()
    # As much of the random part as keeps the fitted windows well inside the check's bounds.
    for share in (0.2, 0.1, 0.05, 0.03, 0.02, 0.01):
        projection = np.outer(direction, leading) + share * noise_scale * noise
        if min(cosines(xa @ projection, xa @ projection).min(), cosines(xb @ projection, xb @ projection).min()) >= 0.92 \
                and cosines(xa @ projection, xb @ projection).max() <= 0.3:
            return centre.astype(np.float32), projection.astype(np.float32)
    sys.exit("embedding: no projection separates the two voices")


def embedding_graph(centre, projection):
    g = Graph(seed=0)
    x = g.op("Mul", ["feats", "feats"])
    x = g.op("ReduceMean", [x], axes=[1], keepdims=0)                 # [batch, 80]
    x = g.op("Log", [g.op("Add", [x, g.const("eps", np.array([EPS], np.float32))])])
    x = g.op("Sub", [x, g.op("ReduceMean", [x], axes=[1], keepdims=1)])
    x = g.op("Sub", [x, g.const("centre", centre)])
    g.op("MatMul", [x, g.const("projection", projection)], "embs")
    return g.model("wespeaker_voices", [f32("feats", ["batch", "frames", 80])], [f32("embs", ["batch", DIM])])


def graph_constants(path):
    """(centre, projection) of a graph written by embedding_graph."""
    inits = {t.name.rsplit("_", 1)[0]: onnx.numpy_helper.to_array(t) for t in onnx.load(path).graph.initializer}
    return inits["centre"], inits["projection"]


def embed(centre, projection, window_list):
    """The graph's output for each window, scaled to unit length as the program does."""
    return unit(np.array([(spread(w) - centre) @ projection for w in window_list]))


def make_embedding(wav_a, wav_b, out):
    fa, fb = voice_features(wav_a, wav_b)
    centre, projection = fit_embedding(fa, fb)
    check("embedding", embed(centre, projection, check_windows(fa)), embed(centre, projection, check_windows(fb)))
    onnx.save(embedding_graph(centre, projection), out)


def length_norm(rows):
    return rows * np.sqrt(rows.shape[1]) / np.linalg.norm(rows, axis=1, keepdims=True)


def plda_transform(arrays, x):
    """The whole transform in double precision, rows of x in, rows of n values out."""
    n = len(arrays["psi"])
    v = length_norm(x.astype(np.float64) - arrays["mean1"])
    y = length_norm(v @ arrays["lda"][:, :n].astype(np.float64) - arrays["mean2"][:n].astype(np.float64))
    return (y - arrays["mu"][:n]) @ arrays["tr"][:n, :n]


def fit_plda(embeddings):
    rng = np.random.default_rng(31)
    mean1 = embeddings.mean(axis=0)
    lda = (rng.normal(size=(DIM, PLDA_DIM)) / np.sqrt(DIM)).astype(np.float32)
    projected = length_norm(embeddings - mean1) @ lda.astype(np.float64)
    mean2 = projected.mean(axis=0).astype(np.float32)
    mu = length_norm(projected - mean2.astype(np.float64)).mean(axis=0)
    tr, _ = np.linalg.qr(rng.normal(size=(PLDA_DIM, PLDA_DIM)))
    psi = np.geomspace(20.0, 0.05, PLDA_DIM)
    return {"mean1": mean1, "mean2": mean2, "lda": lda, "mu": mu, "tr": tr, "psi": psi}


def make_plda(which, model, wav_a, wav_b, out):
    fa, fb = voice_features(wav_a, wav_b)
    centre, projection = graph_constants(model)
    fit = [embed(centre, projection, windows(f, n, 10)) for f in (fa, fb) for n in (98, 198)]
    arrays = fit_plda(np.vstack(fit))
    check("plda", plda_transform(arrays, embed(centre, projection, check_windows(fa))),
          plda_transform(arrays, embed(centre, projection, check_windows(fb))))
    names = ("mean1", "mean2", "lda") if which == "xvec" else ("mu", "tr", "psi")
    with open(out, "wb") as f:
        np.savez(f, **{k: arrays[k] for k in names})


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "embedding":
        make_embedding(*args[1:])
    elif len(args) == 5 and args[0] in ("xvec", "plda"):
        make_plda(*args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
