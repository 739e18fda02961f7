"""The Griffin-Lim fallback transcribed in numpy (np.fft, all frames at
once): mel inversion by the projected iteration, frequency warp, 64
iterations with momentum.  The speech tests compare its 16-bit samples with
the runtime's; the vocoder benchmark times it (one thread) as its anchor.

usage: griffin_lim_numpy.py MEL OUT [--warp W] [--gain G] [--repeat N]
MEL holds frames x 80 doubles, OUT receives frames x 160 + 240 int64
samples; with --repeat the best wall time of N runs is printed in seconds."""
import argparse
import time

import numpy as np

HOP, WINDOW, FFT, BINS = 160, 400, 512, 257


def filterbank():
    m_lo = 2595.0 * np.log10(1.0 + 20.0 / 700.0)
    m_hi = 2595.0 * np.log10(1.0 + 8000.0 / 700.0)
    hz = 700.0 * (10.0 ** ((m_lo + (m_hi - m_lo) * np.arange(82) / 81) / 2595.0) - 1.0)
    fb = np.zeros((80, BINS))
    for k in range(BINS):
        f = k * 16000.0 / FFT
        n = 0
        for j in range(80):
            w = 0.0
            if hz[j] <= f <= hz[j + 1]:
                w = (f - hz[j]) / (hz[j + 1] - hz[j])
            elif hz[j + 1] < f <= hz[j + 2]:
                w = (hz[j + 2] - f) / (hz[j + 2] - hz[j + 1])
            if w > 0 and n < 2:
                fb[j, k] = w
                n += 1
    step = 1.0 / (fb.sum(1).max() * fb.sum(0).max() + 1e-12)
    return fb, step


def griffin_lim(mel, warp, gain):
    frames = mel.shape[0]
    if not np.all(np.isfinite(mel)) or np.abs(mel).max() > 100:
        return None
    fb, step = filterbank()
    p = np.exp(np.clip(mel, -30, 20))
    x = np.zeros((frames, BINS))
    for _ in range(60):
        r = x @ fb.T - p
        x = np.maximum(x - step * (r @ fb), 0)
    s = np.arange(BINS) / warp
    last = BINS - 1
    whole = np.floor(s)
    i = np.minimum(whole.astype(int), last - 1)
    frac = s - whole
    interpolated = (1 - frac) * x[:, i] + frac * x[:, i + 1]
    magnitude = np.sqrt(np.where(s < last, interpolated, np.where(s == last, x[:, [last]], 0.0)))

    # The generator's n-th state, 17 a^n + c (1 + a + ... + a^(n-1)) mod 2^32,
    # from running products that wrap modulo 2^64.
    powers = np.cumprod(np.full(frames * BINS, 1664525, np.uint64))
    sums = np.cumsum(np.concatenate([[np.uint64(1)], powers[:-1]]))
    state = (powers * np.uint64(17) + sums * np.uint64(1013904223)) & np.uint64(0xFFFFFFFF)
    phases = ((state >> np.uint64(8)).astype(np.float64) * 3.7450702829239286e-07).reshape(frames, BINS)
    phase_re, phase_im = np.cos(phases), np.sin(phases)

    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(WINDOW) / 399))
    total = frames * HOP + WINDOW - HOP
    index = np.arange(frames)[:, None] * HOP + np.arange(WINDOW)
    power = np.zeros(total)
    np.add.at(power, index, np.broadcast_to(window ** 2, index.shape))
    previous_re = np.zeros((frames, BINS))
    previous_im = np.zeros((frames, BINS))
    for it in range(64):
        re = magnitude * phase_re
        im = magnitude * phase_im
        im[:, 0] = 0
        im[:, -1] = 0
        full = np.concatenate([re + 1j * im, re[:, -2:0:-1] - 1j * im[:, -2:0:-1]], 1)
        signal = np.fft.ifft(full, axis=1).real[:, :WINDOW] * window
        out = np.zeros(total)
        np.add.at(out, index, signal)
        out = np.where(power > 0.001, out / np.where(power > 0.001, power, 1), 0)
        if it == 63:
            break
        analysis = np.fft.fft(out[index] * window, FFT, axis=1)[:, :BINS]
        a, b = analysis.real, analysis.imag
        moved_a = a + 0.9 * (a - previous_re)
        moved_b = b + 0.9 * (b - previous_im)
        previous_re, previous_im = a, b
        m = np.hypot(moved_a, moved_b)
        keep = m > 1e-15
        safe = np.where(keep, m, 1)
        phase_re = np.where(keep, moved_a / safe, phase_re)
        phase_im = np.where(keep, moved_b / safe, phase_im)
    if not np.all(np.isfinite(out)):
        return None
    peak = np.abs(out).max()
    scale = 0.9 / peak if peak > 0.9 else 1.0
    return np.rint(np.clip(scale * out * gain * 32767, -32768, 32767)).astype(np.int64)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mel")
    p.add_argument("out")
    p.add_argument("--warp", type=float, default=1.0)
    p.add_argument("--gain", type=float, default=1.0)
    p.add_argument("--repeat", type=int, default=0)
    a = p.parse_args()
    mel = np.fromfile(a.mel, "<f8").reshape(-1, 80)
    samples = griffin_lim(mel, a.warp, a.gain)
    (samples if samples is not None else np.zeros(0, np.int64)).tofile(a.out)
    if a.repeat:
        best = float("inf")
        for _ in range(a.repeat):
            t0 = time.perf_counter()
            griffin_lim(mel, a.warp, a.gain)
            best = min(best, time.perf_counter() - t0)
        print("%.6f" % best)


if __name__ == "__main__":
    main()
