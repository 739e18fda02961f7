"""The f64 oracle of the evaluator's numpy peer test.  Each line of standard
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


KINDS = {"matmul": matmul, "broadcast": broadcast, "reduce": reduce, "xent": xent, "softmax": softmax}

with np.errstate(all="ignore"):
    for line in sys.stdin:
        tokens = line.split()
        result = KINDS[tokens[0]](tokens[1:])
        print(" ".join(float(v).hex() for v in np.ravel(result)))
