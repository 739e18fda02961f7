"""The f64 oracle of the attention tests.  Each line of standard input is one
case: a kind, its integer parameters, then its arrays as hex floats; each
answer is one line of hex floats."""
import sys

import numpy as np


def floats(tokens, count):
    return np.array([float.fromhex(t) for t in tokens[:count]], dtype=np.float64), tokens[count:]


def ints(tokens, count):
    return [int(t) for t in tokens[:count]], tokens[count:]


def softmax_rows(s):
    e = np.exp(s - s.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def sdpa(t):
    """Forward and the three gradients; kv heads repeated for their group."""
    (b, h, hkv, sq, skv, d, dv, c), t = ints(t, 8)
    q, t = floats(t, b * h * sq * d)
    k, t = floats(t, b * hkv * skv * d)
    v, t = floats(t, b * hkv * skv * dv)
    g, t = floats(t, b * h * sq * dv)
    q, g = q.reshape(b, h, sq, d), g.reshape(b, h, sq, dv)
    group = h // hkv
    kk = np.repeat(k.reshape(b, hkv, skv, d), group, axis=1)
    vv = np.repeat(v.reshape(b, hkv, skv, dv), group, axis=1)
    scale = 1 / np.sqrt(d)
    s = q @ kk.transpose(0, 1, 3, 2) * scale
    if c:
        visible = np.arange(skv)[None, :] < np.minimum(skv, np.arange(sq)[:, None] + c)
        s = np.where(visible, s, -np.inf)
    p = softmax_rows(s)
    out = p @ vv
    dp = g @ vv.transpose(0, 1, 3, 2)
    ds = p * (dp - (dp * p).sum(axis=-1, keepdims=True)) * scale
    dq = ds @ kk
    dk = (ds.transpose(0, 1, 3, 2) @ q).reshape(b, hkv, group, skv, d).sum(axis=2)
    dvv = (p.transpose(0, 1, 3, 2) @ g).reshape(b, hkv, group, skv, dv).sum(axis=2)
    return np.concatenate([x.ravel() for x in (out, dq, dk, dvv)])


def cached(t):
    """Causal attention over cached rows: query row i sees past + i + 1."""
    (hq, hkv, tq, d, past), t = ints(t, 5)
    length = past + tq
    q, t = floats(t, hq * tq * d)
    k, t = floats(t, hkv * length * d)
    v, t = floats(t, hkv * length * d)
    group = hq // hkv
    kk = np.repeat(k.reshape(hkv, length, d), group, axis=0)
    vv = np.repeat(v.reshape(hkv, length, d), group, axis=0)
    s = q.reshape(hq, tq, d) @ kk.transpose(0, 2, 1) / np.sqrt(d)
    visible = np.arange(length)[None, :] <= past + np.arange(tq)[:, None]
    return softmax_rows(np.where(visible, s, -np.inf)) @ vv


def quantize(t):
    """Rows to a scale and bytes, halves away from zero (np.round would go to even)."""
    (rows, d), t = ints(t, 2)
    x, t = floats(t, rows * d)
    out = []
    for r in x.reshape(rows, d):
        scale = np.float32(np.abs(r.astype(np.float32)).max() / 127.0)
        if scale == 0:
            scale = np.float32(1)
        y = np.clip(r / np.float64(scale), -127, 127)
        out.append(np.concatenate(([np.float64(scale)], np.sign(y) * np.floor(np.abs(y) + 0.5))))
    return np.concatenate(out)


KINDS = {"sdpa": sdpa, "cached": cached, "quantize": quantize}

with np.errstate(all="ignore"):
    for line in sys.stdin:
        tokens = line.split()
        result = KINDS[tokens[0]](tokens[1:])
        print(" ".join(float(v).hex() for v in np.ravel(result)))
