"""One training step of the text-to-speech model transcribed in numpy: the
symbol windows and acoustic rows, both networks forward, the mel loss and the
duration gradient, both networks' gradients and the clipped Adam update.
The text-to-speech benchmark times it (one BLAS thread) as its anchor; the
speech tests compare the runtime's step with it.

usage: tts_train_numpy.py INPUT OUT [--hidden H] [--seed S] [--rate R] [--steps N] [--repeat N]
INPUT holds F, S (int64), then F x 80 mel doubles, S symbols and F alignment
indices (int64).  OUT receives the loss of every step (float64) followed by
both networks' parameters (float32) after the last.  With --repeat the best
wall time of one step over N steps is printed in seconds."""
import argparse
import time

import numpy as np

WINDOW = 145


def init(inputs, hidden, outputs, seed):
    """The runtime's seeded initialisation: one generator drawn in parameter
    order, weights uniform in +-sqrt(6 / fan_in), biases 0."""
    count = hidden * (inputs + outputs + 1) + outputs
    draws = np.empty(hidden * inputs + outputs * hidden, np.float32)
    s = seed & 0xFFFFFFFF
    for i in range(draws.size):
        s = (s * 1664525 + 1013904223) & 0xFFFFFFFF
        draws[i] = np.float32(s >> 8) * np.float32(2.0 ** -24)
    limit1 = np.sqrt(np.float32(6.0) / np.float32(inputs))
    limit2 = np.sqrt(np.float32(6.0) / np.float32(hidden))
    w1 = limit1 * (np.float32(2.0) * draws[:hidden * inputs] - np.float32(1.0))
    w2 = limit2 * (np.float32(2.0) * draws[hidden * inputs:] - np.float32(1.0))
    return {
        "w1": w1.reshape(hidden, inputs), "b1": np.zeros(hidden, np.float32),
        "w2": w2.reshape(outputs, hidden), "b2": np.zeros(outputs, np.float32),
        "m": np.zeros(count, np.float32), "v": np.zeros(count, np.float32), "t": 0,
    }


def flat(net):
    return np.concatenate([net["w1"].ravel(), net["b1"], net["w2"].ravel(), net["b2"]])


def forward(net, x):
    h = np.maximum(x @ net["w1"].T + net["b1"], np.float32(0))
    return h, h @ net["w2"].T + net["b2"]


def adam(net, x, h, dy, lr):
    dh = (dy @ net["w2"]) * (h > 0)
    grad = np.concatenate([(dh.T @ x).ravel(), dh.sum(0), (dy.T @ h).ravel(), dy.sum(0)])
    norm = np.sqrt(np.sum(grad.astype(np.float64) ** 2))
    g = np.float32(5.0 / norm if norm > 5.0 else 1.0) * grad
    net["t"] += 1
    c1, c2 = 1.0 - 0.9 ** net["t"], 1.0 - 0.999 ** net["t"]
    net["m"] = np.float32(0.9) * net["m"] + np.float32(0.1) * g
    net["v"] = np.float32(0.999) * net["v"] + (np.float32(0.001) * g) * g
    step = ((net["m"].astype(np.float64) / c1) * lr) / (np.sqrt(net["v"].astype(np.float64) / c2) + 1e-8)
    p = flat(net) - step.astype(np.float32)
    a, b = net["w1"].size, net["w1"].size + net["b1"].size
    c = b + net["w2"].size
    net["w1"] = p[:a].reshape(net["w1"].shape)
    net["b1"] = p[a:b]
    net["w2"] = p[b:c].reshape(net["w2"].shape)
    net["b2"] = p[c:]


def train_step(acoustic, duration, mel, symbols, alignment, lr):
    S, F = symbols.size, alignment.size
    padded = np.concatenate([[0, 0], symbols, [0, 0]])
    windows = np.zeros((S, WINDOW), np.float32)
    for o in range(5):
        windows[np.arange(S), o * 29 + padded[o:o + S]] = 1.0
    counts = np.bincount(alignment, minlength=S)
    start = np.concatenate([[0], np.cumsum(counts)[:-1]])
    k = np.arange(F) - start[alignment]
    rows = np.empty((F, WINDOW + 2), np.float32)
    rows[:, :WINDOW] = windows[alignment]
    rows[:, WINDOW] = (k.astype(np.float32) + np.float32(0.5)) / counts[alignment].astype(np.float32)
    rows[:, WINDOW + 1] = (alignment.astype(np.float32) + np.float32(0.5)) / np.float32(S)
    ah, ay = forward(acoustic, rows)
    dh, dy = forward(duration, windows)
    n = F * 80
    d = ay.astype(np.float64) - (mel + 10.0) * 0.1
    loss = np.sum(d * d / n)
    ady = (2.0 * d / n).astype(np.float32)
    p = np.exp(np.clip(4.0 * dy[:, 0].astype(np.float64), -10.0, 10.0))
    ddy = ((p - counts) * 0.08 * p / S).astype(np.float32)[:, None]
    adam(acoustic, rows, ah, ady, lr)
    adam(duration, windows, dh, ddy, lr)
    return loss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("out")
    ap.add_argument("--hidden", type=int, default=128)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rate", type=int, default=10000)
    ap.add_argument("--steps", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=0)
    a = ap.parse_args()
    raw = np.fromfile(a.input, np.int64)
    F, S = int(raw[0]), int(raw[1])
    mel = raw[2:2 + F * 80].view(np.float64).reshape(F, 80)
    symbols = raw[2 + F * 80:2 + F * 80 + S]
    alignment = raw[2 + F * 80 + S:2 + F * 80 + S + F]
    acoustic = init(WINDOW + 2, a.hidden, 80, a.seed)
    duration = init(WINDOW, 32, 1, a.seed + 1)
    lr = float(np.float32(a.rate) * np.float32(1e-6))
    steps = max(a.steps, a.repeat)
    losses, best = [], float("inf")
    for _ in range(steps):
        t0 = time.perf_counter()
        losses.append(train_step(acoustic, duration, mel, symbols, alignment, lr))
        best = min(best, time.perf_counter() - t0)
    with open(a.out, "wb") as f:
        f.write(np.array(losses, np.float64).tobytes())
        f.write(flat(acoustic).tobytes())
        f.write(flat(duration).tobytes())
    if a.repeat:
        print(best)


if __name__ == "__main__":
    main()
