"""The browser test's fake microphone: a signal the card can carry, written
as the WAV file Chromium plays as its microphone, and how closely what a
port heard follows it."""

import wave

import numpy as np

MIC_RATE = 48000
MIC_SECONDS = 4  # the file loops


def microphone_signal():
    """Four seconds the card can carry: a 700 Hz tone, loudest, over noise
    band-limited below 3 kHz (so that the correlation has one clear peak),
    at 48 kHz; and the same at 8 kHz, as the card hears it."""
    rng = np.random.default_rng(716)
    n = MIC_RATE * MIC_SECONDS
    t = np.arange(n) / MIC_RATE
    noise = rng.standard_normal(n)
    spectrum = np.fft.rfft(noise)
    freqs = np.fft.rfftfreq(n, 1 / MIC_RATE)
    spectrum[(freqs < 300) | (freqs > 3000)] = 0
    noise = np.fft.irfft(spectrum, n)
    noise /= np.max(np.abs(noise))
    x = 0.25 * np.sin(2 * np.pi * 700 * t) + 0.2 * noise
    return x, x[:: MIC_RATE // 8000]


def write_wav(path, x, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float) / 32768


def best_correlation(heard, reference):
    """The highest normalised correlation of `heard` against the looped
    reference, over every shift of it."""
    period = len(reference)
    heard = heard[-min(len(heard), period // 2) :]
    heard = heard - heard.mean()
    padded = np.zeros(period)
    padded[: len(heard)] = heard
    corr = np.fft.irfft(np.fft.rfft(reference) * np.conj(np.fft.rfft(padded)), period)
    # The reference's energy under the window at every shift.
    looped = np.concatenate([reference, reference])
    energy = np.convolve(looped**2, np.ones(len(heard)), "valid")[:period]
    corr /= np.sqrt(energy * np.sum(heard**2)) + 1e-12
    return float(np.max(corr))
