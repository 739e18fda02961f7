"""The f64 oracle of the normalisation backward test.  Each line of standard
input: rows, row length, centred (0 RMS, 1 layer), epsilon, then x, the
weight and the out gradient as hex floats; each answer line holds the x,
weight and bias gradients as hex floats, computed by numpy in f64."""
import sys

import numpy as np

for line in sys.stdin:
    t = line.split()
    rows, cols, centred = int(t[0]), int(t[1]), int(t[2])
    eps = float.fromhex(t[3])
    v = np.array([float.fromhex(s) for s in t[4:]], dtype=np.float64)
    n = rows * cols
    x = v[:n].reshape(rows, cols)
    w = v[n:n + cols]
    dy = v[n + cols:].reshape(rows, cols)
    c = x - x.mean(axis=1, keepdims=True) if centred else x
    r = np.sqrt((c * c).mean(axis=1, keepdims=True) + eps)
    xhat = c / r
    dxhat = dy * w
    inner = (dxhat * xhat).mean(axis=1, keepdims=True)
    dx = dxhat - xhat * inner
    if centred:
        dx = dx - dxhat.mean(axis=1, keepdims=True)
    dx = dx / r
    dw = (dy * xhat).sum(axis=0)
    db = dy.sum(axis=0)
    print(" ".join(float(a).hex() for a in np.concatenate([dx.ravel(), dw, db])))
