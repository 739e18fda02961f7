"""numpy's Adam step on 16M f32 values in the runtime's order of float32
operations, on one thread: the reference of quant_bench's Adam goal.  With
"adam" as argument it prints only the best time per step in seconds and
the settings line (bench/numpy_timing.py)."""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402
from numpy_timing import report  # noqa: E402

n = 1 << 24
rng = np.random.default_rng(1)
p = rng.uniform(-1, 1, n).astype(np.float32)
g = rng.uniform(-1, 1, n).astype(np.float32)
m = np.zeros(n, np.float32)
v = np.zeros(n, np.float32)
f = np.float32
lr, wd, b1, b2, eps, bc1, bc2 = f(1e-3), f(0.01), f(0.9), f(0.999), f(1e-8), f(0.271), f(0.002997)


def adam():
    global p, m, v
    m = ((f(1) - b1) * g) + (b1 * m)
    v = (((f(1) - b2) * g) * g) + (b2 * v)
    kept = p * (f(1) - wd * lr)
    p = kept - ((m / bc1) * lr) / (np.sqrt(v / bc2) + eps)


report({"adam": (adam, 1)}, "ms", 1e3)
