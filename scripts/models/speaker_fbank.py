"""The speaker-embedding front end in numpy: 80 log-mel energies per 25 ms frame, 10 ms apart,
the way the C++ EmbeddingModel computes them (Povey window, DC removal, pre-emphasis 0.97,
512-point power spectrum, 80 triangular mel filters from 20 Hz to 8 kHz, natural log floored
at 2^-23). Used by the stand-in generators to fit and check against the features the program
feeds the model, and as the reference the filterbank test compares with.
"""
import wave

import numpy as np

FRAME = 400
SHIFT = 160
LOG_FLOOR = np.float32(1.1920929e-7)


def read_wav16(path):
    """Samples in [-1, 1) of a 16-bit mono WAV file."""
    with wave.open(path) as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise SystemExit(f"{path}: expected 16-bit mono")
        raw = w.readframes(w.getnframes())
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / np.float32(32768)


def mel_weights():
    k = np.arange(256, dtype=np.float32)
    mel = (np.float32(1127) * np.log(np.float32(1) + k * np.float32(31.25) / np.float32(700))).astype(np.float32)
    weights = np.zeros((80, 257), np.float32)
    for j in range(80):
        left, centre, right = (np.float32(i * 34.670238 + 31.748642) for i in (j, j + 1, j + 2))
        up = (mel - left) / (centre - left)
        down = (right - mel) / (right - centre)
        weights[j, :256] = np.maximum(np.float32(0), np.minimum(up, down))
    return weights


def povey_window():
    i = np.arange(FRAME, dtype=np.float32)
    hann = np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(2 * np.pi) * i / np.float32(FRAME - 1))
    return (hann ** np.float32(0.85)).astype(np.float32)


MEL = mel_weights()
WINDOW = povey_window()


def fbank(samples):
    """[frames, 80] features of the frames that fit whole in `samples` (float32)."""
    n = len(samples)
    if n < FRAME:
        return np.zeros((0, 80), np.float32)
    count = (n - FRAME) // SHIFT + 1
    index = SHIFT * np.arange(count)[:, None] + np.arange(FRAME)[None, :]
    frames = samples[index].astype(np.float64) * 32768
    frames -= frames.mean(axis=1, keepdims=True)
    emphasised = frames.copy()
    emphasised[:, 1:] -= 0.97 * frames[:, :-1]
    emphasised[:, 0] -= 0.97 * frames[:, 0]
    spectrum = np.fft.rfft(emphasised * WINDOW, 512)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    energies = power @ MEL.T.astype(np.float64)
    return np.log(np.maximum(energies, LOG_FLOOR)).astype(np.float32)


def cmn(features):
    """Cepstral mean normalisation over a window: each bin minus its mean over the frames."""
    return features - features.mean(axis=0, keepdims=True)
