"""The f64 oracle of the tensor engine's numpy peer test.  Each line of standard
input is one case: a kind, its integer parameters, then its arrays as hex
floats; each answer is one line of hex floats, computed by numpy in f64."""
import sys

import numpy as np


def floats(tokens, count):
    return np.array([float.fromhex(t) for t in tokens[:count]], dtype=np.float64), tokens[count:]


def ints(tokens, count):
    return [int(t) for t in tokens[:count]], tokens[count:]


def matmul(t):
    (m, n, k, bias), t = ints(t, 4)
    a, t = floats(t, m * k)
    b, t = floats(t, k * n)
    out = a.reshape(m, k) @ b.reshape(k, n)
    if bias:
        out = out + floats(t, n)[0]
    return out


def broadcast(t):
    (op, ndim), t = ints(t, 2)
    sa, t = ints(t, ndim)
    sb, t = ints(t, ndim)
    a, t = floats(t, int(np.prod(sa)))
    b, t = floats(t, int(np.prod(sb)))
    a, b = a.reshape(sa), b.reshape(sb)
    return {2: np.add, 3: np.subtract, 4: np.multiply, 5: np.divide}[op](a, b)


def reduce(t):
    (ndim,), t = ints(t, 1)
    shape, t = ints(t, ndim)
    kept, t = ints(t, ndim)
    x, t = floats(t, int(np.prod(shape)))
    axes = tuple(i for i in range(ndim) if kept[i] == 1 and shape[i] != 1)
    return x.reshape(shape).sum(axis=axes, keepdims=True)


def log_softmax(x):
    m = x.max(axis=1, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=1, keepdims=True))


def xent(t):
    (rows, cols), t = ints(t, 2)
    x, t = floats(t, rows * cols)
    y, t = floats(t, rows * cols)
    x, y = x.reshape(rows, cols), y.reshape(rows, cols)
    p = y / y.sum(axis=1, keepdims=True)
    loss = -(p * log_softmax(x)).sum() / rows
    gradient = (np.exp(log_softmax(x)) - p) / rows
    return np.concatenate(([loss], gradient.ravel()))


def softmax(t):
    (rows, cols), t = ints(t, 2)
    x, t = floats(t, rows * cols)
    return np.exp(log_softmax(x.reshape(rows, cols)))


def norm(t):
    (centred, rows, cols), t = ints(t, 3)
    (eps,), t = floats(t, 1)
    x, t = floats(t, rows * cols)
    w, t = floats(t, cols)
    b, t = floats(t, cols)
    dy, t = floats(t, rows * cols)
    x, dy = x.reshape(rows, cols), dy.reshape(rows, cols)
    xc = x - x.mean(axis=1, keepdims=True) if centred else x
    sd = np.sqrt((xc * xc).mean(axis=1, keepdims=True) + eps)
    v = xc / sd
    y = w * v + (b if centred else 0)
    g = w * dy
    dx = (g - (g.mean(axis=1, keepdims=True) if centred else 0) - v * (g * v).mean(axis=1, keepdims=True)) / sd
    return np.concatenate((y.ravel(), dx.ravel(), (v * dy).sum(axis=0), dy.sum(axis=0)))


def rope(t):
    (outer, s, d, offset), t = ints(t, 4)
    (base,), t = floats(t, 1)
    x, t = floats(t, outer * s * d)
    x = x.reshape(outer, s, d)
    theta = np.exp((2 * np.arange(d // 2) / d) * -np.log(base))
    angle = (offset + np.arange(s))[:, None] * theta[None, :]
    c, sn = np.cos(angle), np.sin(angle)
    u, w = x[..., 0::2], x[..., 1::2]
    results = []
    for sign in (1, -1):
        out = np.empty_like(x)
        out[..., 0::2] = u * c - w * (sign * sn)
        out[..., 1::2] = w * c + u * (sign * sn)
        results.append(out.ravel())
    return np.concatenate(results)


def rsqrt(t):
    (n,), t = ints(t, 1)
    (eps,), t = floats(t, 1)
    x, t = floats(t, n)
    return 1 / np.sqrt(x + eps)


def csr(t):
    (rows, k, n, nnz), t = ints(t, 4)
    row_ptr, t = ints(t, rows + 1)
    col_idx, t = ints(t, nnz)
    values, t = floats(t, nnz)
    dense, t = floats(t, k * n)
    a = np.zeros((rows, k))
    for r in range(rows):
        for e in range(row_ptr[r], row_ptr[r + 1]):
            a[r, col_idx[e]] += values[e]
    return a @ dense.reshape(k, n)


def select(t):
    (axis, ndim), t = ints(t, 2)
    shape, t = ints(t, ndim)
    (length,), t = ints(t, 1)
    index, t = ints(t, length)
    src, t = floats(t, int(np.prod(shape)))
    return np.take(src.reshape(shape), index, axis=axis)


KINDS = {"matmul": matmul, "broadcast": broadcast, "reduce": reduce, "xent": xent, "softmax": softmax,
         "norm": norm, "rope": rope, "rsqrt": rsqrt, "csr": csr, "select": select}

with np.errstate(all="ignore"):
    for line in sys.stdin:
        tokens = line.split()
        result = KINDS[tokens[0]](tokens[1:])
        print(" ".join(float(v).hex() for v in np.ravel(result)))
