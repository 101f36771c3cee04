#!/usr/bin/python3
"""Writes the NumPy archives the PLDA and archive-reader tests read, and the filterbank reference.

Usage: make_npz_fixtures.py <out folder>

arrays.npz            stored entries, NPY headers written by hand:
                      mean1.npy      '<f8' (256,) = 0, 1, ..., 255
                      nospace.npy    "'shape':(3,)" '<f4' = 1.5, 2.5, 3.5
                      matrix.npy     '<f8' (2, 3) = 1 ... 6
                      f8inside.npy   '<f4' type code, "f8" in an extra key: 2 doubles 0.25, -8
                      singles.npy    '<f4' (4,) = 0.1, 0.2, 0.3, 0.4
                      dup.npy        (1,) = 1, then a second dup.npy (1,) = 2
                      short.npy      5 bytes (skipped)
                      notes.txt      text (skipped: no NPY magic)
                      twice.npy.npy  (1,) = 7
                      plain          (1,) = 9
                      scalar.npy     shape () = 3
                      truncated.npy  (10,) '<f8' with 3 values of data
                      huge.npy       (4294967296, 4294967296) '<f4' with 4 values of data
deflated.npz          np.savez_compressed: a '<f8' (5,) = 0.5 ... 2.5, b '<f4' (2, 2) = 1 ... 4
no-shape.npz, bad-shape.npz ("(3, x)"), shape-unclosed.npz (no ")"), header-past-entry.npz
                      (header length 200 in a 60-byte entry), bad-utf8.npz (0xff in the header),
                      not-a-zip.npz (plain text): each fails to open
xvec.npz, plda.npz    a consistent pair, D = 256, n = 128 (xvec deflated, plda stored)
reference.npz         inputs f4 [8, 256], outputs f8 [8, 128] (the transform in double
                      precision), normalized f4 [8, 128] (rounded, unit length, in singles)
xvec-zero.npz, plda-zero.npz   the pair with mean1, mean2 and mu all zero
xvec-200.npz, plda-200.npz     a consistent pair with n = 200
xvec-lda-short.npz (lda 255 x 128), xvec-lda-narrow.npz (256 x 127), xvec-lda-1d.npz (128,),
xvec-mean2-short.npz (127), plda-mu-short.npz (127), plda-tr-rows.npz (127 x 128),
plda-tr-cols.npz (128 x 127): inconsistent with the pair above
fbank-reference.npz   samples f4 [9600] (a voiced synthetic vowel with noise, 16 kHz) and
                      features f4 [58, 80] of it (scripts/models/speaker_fbank.py)
"""
import os
import struct
import sys
import warnings
import zipfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "models"))
from speaker_fbank import fbank  # noqa: E402

MAGIC = b"\x93NUMPY\x01\x00"


def npy(header, data):
    """An NPY version 1 entry with this exact header text (bytes or str) and data bytes."""
    if isinstance(header, str):
        header = header.encode()
    return MAGIC + struct.pack("<H", len(header)) + header + data


def npy_array(array, descr=None, shape_text=None, extra=""):
    descr = descr or array.dtype.str
    shape_text = shape_text if shape_text is not None else repr(tuple(array.shape))
    header = f"{{'descr': '{descr}', 'fortran_order': False, 'shape': {shape_text}, {extra}}}".ljust(117) + "\n"
    return npy(header, array.tobytes())


def write_zip(path, entries, method=zipfile.ZIP_STORED):
    """entries: list of (name, bytes); names may repeat."""
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in entries:
            with z.open(zipfile.ZipInfo(name), "w") as f:
                f.write(data)


def savez(path, compressed=False, **arrays):
    with open(path, "wb") as f:
        (np.savez_compressed if compressed else np.savez)(f, **arrays)


def reader_archives(out):
    f8, f4 = np.float64, np.float32
    warnings.filterwarnings("ignore", "Duplicate name")
    write_zip(os.path.join(out, "arrays.npz"), [
        ("mean1.npy", npy_array(np.arange(256, dtype=f8))),
        ("nospace.npy", npy("{'descr': '<f4', 'fortran_order': False, 'shape':(3,), }\n",
                            np.array([1.5, 2.5, 3.5], f4).tobytes())),
        ("matrix.npy", npy_array(np.arange(1, 7, dtype=f8).reshape(2, 3))),
        ("f8inside.npy", npy_array(np.array([0.25, -8.0], f8), descr="<f4", extra="'note': 'buf8x', ")),
        ("singles.npy", npy_array(np.array([0.1, 0.2, 0.3, 0.4], f4))),
        ("dup.npy", npy_array(np.array([1.0], f8))),
        ("short.npy", b"\x93NUM\x01"),
        ("notes.txt", b"these are not the arrays you are looking for"),
        ("dup.npy", npy_array(np.array([2.0], f8))),
        ("twice.npy.npy", npy_array(np.array([7.0], f8))),
        ("plain", npy_array(np.array([9.0], f8))),
        ("scalar.npy", npy_array(np.array(3.0, f8))),
        ("truncated.npy", npy_array(np.arange(3, dtype=f8), shape_text="(10,)")),
        ("huge.npy", npy_array(np.arange(4, dtype=f4), shape_text="(4294967296, 4294967296)")),
    ])
    savez(os.path.join(out, "deflated.npz"), compressed=True,
          a=np.arange(1, 6, dtype=f8) * 0.5, b=np.arange(1, 5, dtype=f4).reshape(2, 2))

    def one(name, entry_bytes):
        write_zip(os.path.join(out, name), [("x.npy", entry_bytes)])

    one("no-shape.npz", npy("{'descr': '<f8', 'fortran_order': False}\n", np.zeros(2).tobytes()))
    one("bad-shape.npz", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3, x), }\n", b""))
    one("shape-unclosed.npz", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3, }\n", b""))
    one("header-past-entry.npz", MAGIC + struct.pack("<H", 200) + b"{'descr': '<f8', 'shape': (1,)}" + b"\0" * 18)
    one("bad-utf8.npz", npy(b"{'descr': '<f8', 'note': '\xff', 'shape': (1,), }\n", np.zeros(1).tobytes()))
    with open(os.path.join(out, "not-a-zip.npz"), "w") as f:
        f.write("this is plain text, not a zip archive\n")


def length_norm(v):
    norm = np.linalg.norm(v)
    return v * np.sqrt(len(v)) / norm if norm > 1e-10 else v


def transform(p, x):
    """The PLDA transform of one embedding, in double precision, as the C++ model computes it."""
    n = len(p["psi"])
    v = length_norm(x.astype(np.float64) - p["mean1"].astype(np.float64))
    y = v @ p["lda"][:, :n].astype(np.float32).astype(np.float64)
    y = length_norm(y - p["mean2"][:n].astype(np.float32).astype(np.float64))
    return (y - p["mu"][:n].astype(np.float64)) @ p["tr"][:n, :n].astype(np.float64)


def normalized(z):
    z = z.astype(np.float32)
    norm = np.sqrt(np.sum(z * z, dtype=np.float32), dtype=np.float32)
    return (z / np.maximum(norm, np.float32(1.1920929e-7))).astype(np.float32)


def plda_pair(rng, d, n):
    return {
        "mean1": rng.normal(0, 0.1, d),
        "mean2": rng.normal(0, 0.1, n).astype(np.float32),
        "lda": (rng.normal(size=(d, n)) / np.sqrt(d)).astype(np.float32),
        "mu": rng.normal(0, 0.05, n),
        "tr": np.linalg.qr(rng.normal(size=(n, n)))[0],
        "psi": np.geomspace(20.0, 0.05, n),
    }


def write_pair(out, prefix_x, prefix_p, p, compressed_xvec=True):
    savez(os.path.join(out, prefix_x + ".npz"), compressed=compressed_xvec,
          mean1=p["mean1"], mean2=p["mean2"], lda=p["lda"])
    savez(os.path.join(out, prefix_p + ".npz"), mu=p["mu"], tr=p["tr"], psi=p["psi"])


def plda_archives(out):
    rng = np.random.default_rng(41)
    p = plda_pair(rng, 256, 128)
    write_pair(out, "xvec", "plda", p)
    inputs = rng.normal(size=(8, 256)).astype(np.float32)
    outputs = np.array([transform(p, x) for x in inputs])
    savez(os.path.join(out, "reference.npz"), inputs=inputs, outputs=outputs,
          normalized=np.array([normalized(z) for z in outputs]))
    zero = dict(p, mean1=np.zeros(256), mean2=np.zeros(128, np.float32), mu=np.zeros(128))
    write_pair(out, "xvec-zero", "plda-zero", zero, compressed_xvec=False)
    write_pair(out, "xvec-200", "plda-200", plda_pair(rng, 256, 200))

    def xvec(name, **changed):
        q = dict(p, **changed)
        savez(os.path.join(out, name), mean1=q["mean1"], mean2=q["mean2"], lda=q["lda"])

    def plda(name, **changed):
        q = dict(p, **changed)
        savez(os.path.join(out, name), mu=q["mu"], tr=q["tr"], psi=q["psi"])

    xvec("xvec-lda-short.npz", lda=p["lda"][:255])
    xvec("xvec-lda-narrow.npz", lda=np.ascontiguousarray(p["lda"][:, :127]))
    xvec("xvec-lda-1d.npz", lda=p["lda"][0, :])
    xvec("xvec-mean2-short.npz", mean2=p["mean2"][:127])
    plda("plda-mu-short.npz", mu=p["mu"][:127])
    plda("plda-tr-rows.npz", tr=p["tr"][:127])
    plda("plda-tr-cols.npz", tr=np.ascontiguousarray(p["tr"][:, :127]))


def fbank_reference(out):
    """A vowel-like tone (140 Hz and its harmonics, falling in level) over low noise."""
    rng = np.random.default_rng(51)
    t = np.arange(9600) / 16000.0
    voiced = sum(np.sin(2 * np.pi * 140 * h * t + h) / h for h in range(1, 30))
    samples = (0.2 * voiced / np.abs(voiced).max() + rng.normal(0, 0.003, t.size)).astype(np.float32)
    savez(os.path.join(out, "fbank-reference.npz"), samples=samples, features=fbank(samples))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    reader_archives(out)
    plda_archives(out)
    fbank_reference(out)


if __name__ == "__main__":
    main()
