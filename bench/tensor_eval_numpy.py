"""numpy's rate (one thread) for the operations of tensor_eval_bench on 16M
f32 elements, the reference for that benchmark's goal.  numpy has no error
function, so GELU uses scipy's erf when present, else the tanh form of the
same curve in numpy's own primitives.  With an operation's name as argument
it prints only that operation's best time in seconds (the benchmark reads
it to set numpy's figure beside its own in the same run)."""
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

n = 1 << 24
rng = np.random.default_rng(1)
a = rng.uniform(-4, 4, n).astype(np.float32)
b = rng.uniform(-4, 4, n).astype(np.float32)
out = np.empty(n, np.float32)

try:
    from scipy.special import erf
except ImportError:
    erf = None


def gelu():
    if erf is not None:
        out[:] = a * np.float32(0.5) * (1 + erf(a * np.float32(0.70710678)))
        return
    t = np.tanh(np.float32(0.7978845608) * (a + np.float32(0.044715) * a * a * a))
    np.multiply(a, np.float32(0.5), out=out)
    np.multiply(out, 1 + t, out=out)


rows = a.reshape(16384, 1024)


def softmax():
    m = rows.max(axis=1, keepdims=True)
    e = np.exp(rows - m)
    return e / e.sum(axis=1, keepdims=True)


ops = {
    "sum": lambda: a.sum(),
    "softmax": softmax,
    "add": lambda: np.add(a, b, out=out),
    "multiply": lambda: np.multiply(a, b, out=out),
    "relu": lambda: np.maximum(a, 0, out=out),
    "gelu" + ("" if erf is not None else " (tanh form)"): gelu,
}


def best_of(fn):
    fn()
    best = float("inf")
    for _ in range(7):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


if len(sys.argv) > 1:
    print(best_of(ops[sys.argv[1]]))
    sys.exit(0)
for name, fn in ops.items():
    best = best_of(fn)
    print(f"{name:20s} {n / best / 1e9:8.3f} G elements/s  ({best * 1e3:.1f} ms)")
