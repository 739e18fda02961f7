"""numpy's time (float32, OpenBLAS with 8 threads) for one training step of
the MLP of autodiff_bench: 784-1024-1024-10, batch 256, ReLU, softmax
cross-entropy with one-hot targets, Adam.  With the operation's name as
argument it prints only its best time per call in seconds."""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "8")
import numpy as np  # noqa: E402
from numpy_timing import report  # noqa: E402

rng = np.random.default_rng(1)
sizes = [784, 1024, 1024, 10]
batch = 256
x = rng.uniform(-1, 1, (batch, sizes[0])).astype(np.float32)
y = np.zeros((batch, sizes[-1]), np.float32)
y[np.arange(batch), rng.integers(0, sizes[-1], batch)] = 1
params = []
for i in range(3):
    params.append(rng.uniform(-0.05, 0.05, (sizes[i], sizes[i + 1])).astype(np.float32))
    params.append(np.zeros(sizes[i + 1], np.float32))
m = [np.zeros_like(p) for p in params]
v = [np.zeros_like(p) for p in params]
step = [0]
lr, beta1, beta2, eps = np.float32(1e-3), np.float32(0.9), np.float32(0.999), np.float32(1e-8)


def train_step():
    w1, b1, w2, b2, w3, b3 = params
    h1 = x @ w1 + b1
    r1 = np.maximum(h1, 0)
    h2 = r1 @ w2 + b2
    r2 = np.maximum(h2, 0)
    z = r2 @ w3 + b3
    e = np.exp(z - z.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True)
    gz = (p - y) / np.float32(batch)
    grads = [None] * 6
    grads[4] = r2.T @ gz
    grads[5] = gz.sum(axis=0)
    g2 = (gz @ w3.T) * (h2 > 0)
    grads[2] = r1.T @ g2
    grads[3] = g2.sum(axis=0)
    g1 = (g2 @ w2.T) * (h1 > 0)
    grads[0] = x.T @ g1
    grads[1] = g1.sum(axis=0)
    step[0] += 1
    bc1 = np.float32(1 - beta1 ** step[0])
    bc2 = np.float32(1 - beta2 ** step[0])
    for p_, g, m_, v_ in zip(params, grads, m, v):
        m_ *= beta1
        m_ += (1 - beta1) * g
        v_ *= beta2
        v_ += (1 - beta2) * g * g
        p_ -= lr * (m_ / bc1) / (np.sqrt(v_ / bc2) + eps)


report({"mlp_step": (train_step, 5)}, "ms", 1e3)
