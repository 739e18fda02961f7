"""numpy's times (one thread) for the operations of tensor_frontend_bench:
np.add of two 64-element f32 arrays (a new array each call) and layer
normalisation of a [4096, 1024] f32 array written in numpy's primitives,
(x - mean) / sqrt(var + eps) * w + b.  With an operation's name as argument
it prints only that operation's best time per call in seconds (the
benchmark reads it to set numpy's figure beside its own in the same run)."""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402
from numpy_timing import report  # noqa: E402

rng = np.random.default_rng(1)
a64 = rng.uniform(-4, 4, 64).astype(np.float32)
b64 = rng.uniform(-4, 4, 64).astype(np.float32)
x = rng.uniform(-4, 4, (4096, 1024)).astype(np.float32)
w = rng.uniform(-1, 1, 1024).astype(np.float32)
b = rng.uniform(-1, 1, 1024).astype(np.float32)
eps = np.float32(1e-5)


def layer_norm():
    mean = x.mean(axis=1, keepdims=True)
    var = x.var(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


ops = {
    "add64": (lambda: np.add(a64, b64), 100000),
    "layer_norm": (layer_norm, 3),
}

report(ops, "us", 1e6)
