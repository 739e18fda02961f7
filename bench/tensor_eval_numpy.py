"""numpy's rate (one thread) for the operations of tensor_eval_bench on 16M
f32 elements, the reference for that benchmark's goal.  numpy has no error
function, so GELU uses scipy's erf when present, else the tanh form of the
same curve in numpy's own primitives."""
import time

import numpy as np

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


ops = {
    "add": lambda: np.add(a, b, out=out),
    "multiply": lambda: np.multiply(a, b, out=out),
    "relu": lambda: np.maximum(a, 0, out=out),
    "gelu" + ("" if erf is not None else " (tanh form)"): gelu,
}
for name, fn in ops.items():
    fn()
    best = float("inf")
    for _ in range(7):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    print(f"{name:20s} {n / best / 1e9:8.3f} G elements/s  ({best * 1e3:.1f} ms)")
