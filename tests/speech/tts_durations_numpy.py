"""How many frames a text-to-speech model gives each symbol of a text,
transcribed in numpy from what a speaker counts: each symbol's window of
five one-hot neighbours (0 past either end), the duration network forward
(ReLU hidden layer), then e^(4y) frames at the normal rate, y clamped to
[0, log(3000) / 4], scaled by 1e6 / rate and rounded, at least one.

usage: tts_durations_numpy.py INPUT OUT
INPUT holds H, S, RATE (int64), S symbols (int64), then the duration
network's parameters (float32: w1 H x 145, b1 H, w2 1 x H, b2 1).  OUT
receives the S frame counts (int64)."""
import sys

import numpy as np

SYMBOLS = 29
WINDOW = 5 * SYMBOLS
MOST = 3000


def main():
    data = open(sys.argv[1], "rb").read()
    hidden, count, rate = np.frombuffer(data[:24], np.int64)
    symbols = np.frombuffer(data[24:24 + 8 * count], np.int64)
    p = np.frombuffer(data[24 + 8 * count:], np.float32)
    w1 = p[:hidden * WINDOW].reshape(hidden, WINDOW)
    b1 = p[hidden * WINDOW:hidden * WINDOW + hidden]
    w2 = p[hidden * WINDOW + hidden:hidden * WINDOW + 2 * hidden]
    b2 = p[hidden * WINDOW + 2 * hidden]
    padded = np.concatenate([[0, 0], symbols, [0, 0]])
    windows = np.zeros((count, WINDOW), np.float32)
    for o in range(5):
        windows[np.arange(count), o * SYMBOLS + padded[o:o + count]] = 1.0
    h = np.maximum(windows @ w1.T + b1, np.float32(0))
    y = (h @ w2 + b2).astype(np.float64)
    frames = np.exp(np.clip(4.0 * y, 0.0, np.log(MOST))) * 1e6 / rate
    np.maximum(np.floor(frames + 0.5), 1).astype(np.int64).tofile(sys.argv[2])


if __name__ == "__main__":
    main()
