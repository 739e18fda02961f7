"""The neural vocoder transcribed in numpy: parses a "VNVOC01" weights file,
runs mel frames through the generator and writes the 16-bit samples.  The
speech tests use it in float64 as the reference for the forward pass; the
vocoder benchmark times it (float32, one thread) as its anchor.

usage: vocoder_numpy.py WEIGHTS MEL OUT [--gain G] [--dtype float32|float64] [--repeat N]
MEL holds frames x 80 doubles, OUT receives frames x 160 int64 samples; with
--repeat the best wall time of N runs is printed in seconds."""
import argparse
import struct
import time

import numpy as np

UPS = [(8, 4), (5, 3), (2, 1), (2, 1)]  # stride, padding
BLOCK_KERNELS = [3, 7]
DILATIONS = [1, 3, 5]


def read_weights(path):
    tensors = {}
    with open(path, "rb") as f:
        assert f.read(8) == b"VNVOC01\0"
        f.read(32)
        while True:
            raw = f.read(4)
            if not raw:
                break
            (name_length,) = struct.unpack("<i", raw)
            name = f.read(name_length).decode()
            (dims,) = struct.unpack("<i", f.read(4))
            shape = struct.unpack("<%di" % dims, f.read(4 * dims))
            (size,) = struct.unpack("<i", f.read(4))
            tensors[name] = np.frombuffer(f.read(size), "<f4").reshape(shape)
    return tensors


def leaky(x, slope):
    return np.where(x < 0, x * slope, x)


def conv1d(x, w, b, dilation, padding):
    n = x.shape[1]
    xp = np.pad(x, ((0, 0), (padding, padding)))
    taps = np.ascontiguousarray(w.transpose(2, 0, 1))  # one matrix per tap, for the BLAS product
    out = np.zeros((w.shape[0], n), x.dtype) if b is None else np.repeat(b[:, None], n, 1)
    for k in range(w.shape[2]):
        out += taps[k] @ xp[:, k * dilation:k * dilation + n]
    return out


def conv_transpose(x, w, b, stride, padding):
    n = x.shape[1]
    kernel = w.shape[2]
    x = np.where(np.abs(x) < 1e-12, 0, x)
    taps = np.ascontiguousarray(w.transpose(2, 1, 0))
    full = np.zeros((w.shape[1], (n - 1) * stride + kernel + padding), x.dtype)
    for k in range(kernel):
        full[:, k:k + (n - 1) * stride + 1:stride] += taps[k] @ x
    out = full[:, padding:padding + n * stride]
    return out if b is None else out + b[:, None]


def forward(t, mel, gain, dtype):
    w = {k: v.astype(dtype) for k, v in t.items()}
    x = conv1d(mel.T.astype(dtype), w["conv_pre.weight"], w.get("conv_pre.bias"), 1, 3)
    for s, (stride, padding) in enumerate(UPS):
        x = conv_transpose(leaky(x, 0.1), w["ups.%d.weight" % s], w.get("ups.%d.bias" % s), stride, padding)
        total = 0
        for b, kernel in enumerate(BLOCK_KERNELS):
            name = "resblocks.%d." % (2 * s + b)
            y = x
            for j, d in enumerate(DILATIONS):
                r = y
                y = conv1d(leaky(y, 0.1), w[name + "convs1.%d.weight" % j], w.get(name + "convs1.%d.bias" % j), d,
                           d * (kernel - 1) // 2)
                y = conv1d(leaky(y, 0.1), w[name + "convs2.%d.weight" % j], w.get(name + "convs2.%d.bias" % j), 1,
                           (kernel - 1) // 2)
                y = y + r
            total = total + y
        x = total * 0.5
    x = conv1d(leaky(x, 0.01), w["conv_post.weight"], w.get("conv_post.bias"), 1, 3)[0]
    scale = (gain if gain > 0 else 1.0) * 32767
    return np.rint(np.clip(np.tanh(x) * scale, -32768, 32767)).astype(np.int64)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("weights")
    p.add_argument("mel")
    p.add_argument("out")
    p.add_argument("--gain", type=float, default=1.0)
    p.add_argument("--dtype", default="float64")
    p.add_argument("--repeat", type=int, default=0)
    a = p.parse_args()
    tensors = read_weights(a.weights)
    mel = np.fromfile(a.mel, "<f8").reshape(-1, 80)
    samples = forward(tensors, mel, a.gain, a.dtype)
    samples.tofile(a.out)
    if a.repeat:
        best = float("inf")
        for _ in range(a.repeat):
            t0 = time.perf_counter()
            forward(tensors, mel, a.gain, a.dtype)
            best = min(best, time.perf_counter() - t0)
        print("%.6f" % best)


if __name__ == "__main__":
    main()
