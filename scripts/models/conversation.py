#!/usr/bin/python3
"""Writes a two-voice conversation of about two minutes for the speaker-separation tests, and
its truth: who speaks when.

  conversation.py wav <out.wav>      16 kHz mono 16-bit
  conversation.py truth <out.tsv>    one line per turn: start s, end s, speaker, text (tabs)
  conversation.py floor <in.wav> <seed> <out.wav>   the recording with the same noise floor

The voices are those of voice_a and voice_b in make-test-data.sh (espeak-ng, different pitch and
formants), so the embedding stand-in fitted on them tells them apart. Turns last 3 to 6 s; the
first two are voice A's, the second ending in a question; pauses between turns last at least
1.6 s, so a diarizer stepping in 0.5 s sees at least two whole silent steps in each. A turn's
start and end are its first and last sample above -40 dBFS, measured on the synthesised speech;
everything carries a faint noise floor (RMS 0.002) so no stretch is digital silence.

Both outputs are computed the same way on every run (espeak-ng and sox without dither are
deterministic, the noise has a fixed seed), so the two calls agree.
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
VOICES = {
    "A": ["-v", "en-us+m3", "-p", "30", "-s", "155"],
    "B": ["-v", "en-us+f4", "-p", "75", "-s", "165"],
}
TURNS = [
    ("A", "Good morning everyone, thanks for making time for this planning call today."),
    ("A", "Before we start, did everyone get a chance to read the quarterly report?"),
    ("B", "Yes, I read it last night and the support numbers look much better."),
    ("A", "Great. The launch date stays the same, but testing needs two more weeks."),
    ("B", "That works for us, as long as the billing fixes are included."),
    ("A", "They are. The design team will share the final screens on Thursday."),
    ("B", "Good. We should also plan a short review with the sales group."),
    ("A", "I agree. Could you set that up for early next week, please?"),
    ("B", "Sure, I will send an invitation for Tuesday morning after standup."),
    ("A", "Thanks. Let us also talk about the budget for the new office."),
    ("B", "The finance team approved most of it, except the extra furniture."),
    ("A", "That is fine. We can wait on the furniture until next quarter."),
    ("B", "One more thing, the customer survey closes at the end of this month."),
    ("A", "Good reminder. Please share the results with everyone when they arrive."),
    ("B", "Will do. I think that covers everything on my list for today."),
    ("A", "Mine too. Thanks everyone, I will send the notes after this call."),
    ("B", "Before you go, should we move the Friday meeting to the afternoon?"),
    ("A", "Yes, the afternoon works better for me and for the design team."),
    ("B", "Perfect, I will update the calendar invitation right after this call."),
    ("A", "Thank you. Have a good rest of the week, everyone, and goodbye."),
]
PAUSES = [1.7, 2.0, 1.6, 2.3, 1.8, 1.9, 2.1]   # seconds, taken in turn
LEAD_IN = 1.0
TAIL = 2.0
NOISE_RMS = 0.002
SPEECH_FLOOR = 10 ** (-40 / 20)
MIN_TURN, MAX_TURN = 3.0, 6.0


def synthesise(voice, text, tmp):
    """The turn's samples in [-1, 1), trimmed to its first and last sample above the floor."""
    raw, wav = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "turn.wav")
    subprocess.run(["espeak-ng", *VOICES[voice], "-w", raw, text], check=True)
    subprocess.run(["sox", "-v", "0.8", raw, "-D", "-r", str(RATE), "-c", "1", "-b", "16", wav], check=True)
    with wave.open(wav) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
    loud = np.flatnonzero(np.abs(x) > SPEECH_FLOOR)
    x = x[loud[0]:loud[-1] + 1]
    if not MIN_TURN <= len(x) / RATE <= MAX_TURN:
        sys.exit(f"conversation: turn {text!r} lasts {len(x) / RATE:.2f} s, outside {MIN_TURN}-{MAX_TURN} s")
    return x


def build():
    """(samples, [(start, end, speaker, text)])"""
    pieces, truth = [np.zeros(int(LEAD_IN * RATE))], []
    at = len(pieces[0])
    with tempfile.TemporaryDirectory() as tmp:
        for i, (voice, text) in enumerate(TURNS):
            if i > 0:
                gap = np.zeros(int(PAUSES[(i - 1) % len(PAUSES)] * RATE))
                pieces.append(gap)
                at += len(gap)
            speech = synthesise(voice, text, tmp)
            truth.append((at / RATE, (at + len(speech)) / RATE, voice, text))
            pieces.append(speech)
            at += len(speech)
    pieces.append(np.zeros(int(TAIL * RATE)))
    x = np.concatenate(pieces)
    x += np.random.default_rng(41).normal(0.0, NOISE_RMS, len(x))
    return x, truth


def write_wav(path, x):
    pcm = np.clip(np.round(x * 32768), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "floor":
        with wave.open(sys.argv[2]) as w:
            x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        write_wav(sys.argv[4], x + np.random.default_rng(int(sys.argv[3])).normal(0.0, NOISE_RMS, len(x)))
        return
    if len(sys.argv) != 3 or sys.argv[1] not in ("wav", "truth"):
        sys.exit(__doc__)
    x, truth = build()
    if sys.argv[1] == "wav":
        write_wav(sys.argv[2], x)
    else:
        with open(sys.argv[2], "w") as f:
            for start, end, voice, text in truth:
                f.write(f"{start:.3f}\t{end:.3f}\t{voice}\t{text}\n")


if __name__ == "__main__":
    main()
