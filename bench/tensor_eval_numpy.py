"""numpy's rate (one thread) for the operations of tensor_eval_bench on 16M
f32 elements, the reference for that benchmark's goal.  numpy has no error
function, so GELU uses scipy's erf when present, else the tanh form of the
same curve in numpy's own primitives.  Timed and served as
bench/numpy_timing.py says."""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402
from numpy_timing import report  # noqa: E402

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
    "sum": (lambda: a.sum(), 1),
    "softmax": (softmax, 1),
    "add": (lambda: np.add(a, b, out=out), 1),
    "multiply": (lambda: np.multiply(a, b, out=out), 1),
    "relu": (lambda: np.maximum(a, 0, out=out), 1),
    "gelu" + ("" if erf is not None else " (tanh form)"): (gelu, 1),
}

report(ops, "ms", 1e3)
