"""The optimizer test's numpy peer: one step per line of standard input,
"kind dtype n lr wd beta1 beta2 eps step" followed by p, g, m and v as hex
floats (v only for Adam); answers p, m and v after the step on one line.
The formulas are written in the runtime's order; numpy rounds every
float32 operation on its own, so the answers are exact."""
import math
import sys

import numpy as np


def correction(beta, step):
    return -math.expm1(step * math.log(beta)) if beta != 0 else 1.0


def step(line):
    t = line.split()
    kind, dtype, n = int(t[0]), t[1], int(t[2])
    lr, wd, b1, b2, eps = (float.fromhex(x) for x in t[3:8])
    st = int(t[8])
    vals = [float.fromhex(x) for x in t[9:]]
    p, g, m = (np.array(vals[i * n:(i + 1) * n]) for i in range(3))
    v = np.array(vals[3 * n:4 * n]) if kind == 2 else None
    bc1, bc2 = (correction(b1, st), correction(b2, st)) if kind == 2 else (1.0, 1.0)
    if dtype == "f64":
        f = np.float64
    else:
        f = np.float32
        p = p.astype(np.float16 if dtype == "f16" else np.float32).astype(np.float32)
    g, m = g.astype(f), m.astype(f)
    lr, wd, b1, b2, eps, bc1, bc2 = (f(x) for x in (lr, wd, b1, b2, eps, bc1, bc2))
    if kind == 1:
        b = ((wd * p) + g) + (b1 * m)
        m = b
        p = p - b * lr
    else:
        v = v.astype(f)
        m = ((f(1) - b1) * g) + (b1 * m)
        v = (((f(1) - b2) * g) * g) + (b2 * v)
        kept = p * (f(1) - wd * lr)
        d = ((m / bc1) * lr) / (np.sqrt(v / bc2) + eps)
        p = kept - d
    if dtype == "f16":
        p = p.astype(np.float16)
    out = list(p) + list(m) + (list(v) if kind == 2 else [])
    return " ".join(float(x).hex() for x in out)


with np.errstate(all="ignore"):
    for line in sys.stdin:
        print(step(line))
