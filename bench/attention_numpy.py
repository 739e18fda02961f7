"""numpy's times for the operations of attention_bench: scaled dot-product
attention of f32 [1, 8, 1024, 64] queries, keys and values as q @ k^T x
scale, a softmax and @ v; and one decode step of grouped attention over
4095 cached f32 rows (32 query heads over 8 kv heads, D 128), as the
benchmark's int8 cache holds 4095.  OpenBLAS runs on OPENBLAS_NUM_THREADS
threads (1 unless the benchmark sets it).  Timed and served as
bench/numpy_timing.py says."""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402
from numpy_timing import report  # noqa: E402

rng = np.random.default_rng(1)
q = rng.uniform(-1, 1, (1, 8, 1024, 64)).astype(np.float32)
k = rng.uniform(-1, 1, (1, 8, 1024, 64)).astype(np.float32)
v = rng.uniform(-1, 1, (1, 8, 1024, 64)).astype(np.float32)
scale = np.float32(1 / np.sqrt(64))

dq = rng.uniform(-1, 1, (8, 4, 128)).astype(np.float32)  # 32 heads, grouped by kv head
dk = rng.uniform(-1, 1, (8, 4095, 128)).astype(np.float32)
dv = rng.uniform(-1, 1, (8, 4095, 128)).astype(np.float32)
dscale = np.float32(1 / np.sqrt(128))


def softmax(s):
    e = np.exp(s - s.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def sdpa():
    return softmax(q @ k.transpose(0, 1, 3, 2) * scale) @ v


def decode():
    return softmax(dq @ dk.transpose(0, 2, 1) * dscale) @ dv


ops = {
    "sdpa": (sdpa, 3),
    "decode": (decode, 20),
}

report(ops, "ms", 1e3)
