"""The f64 oracle of the convolution kernels' numpy test.  Each line of
standard input is one case: N C H W OC KH KW pad stride, then x, w, b and the
upstream gradient as hex floats; each answer is one line of hex floats: the
forward output, the input gradient and the weight gradient."""
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def floats(tokens, count):
    return np.array([float.fromhex(t) for t in tokens[:count]], dtype=np.float64), tokens[count:]


def case(tokens):
    n, c, h, w, oc, kh, kw, pad, stride = (int(t) for t in tokens[:9])
    t = tokens[9:]
    x, t = floats(t, n * c * h * w)
    wt, t = floats(t, oc * c * kh * kw)
    b, t = floats(t, oc)
    x, wt = x.reshape(n, c, h, w), wt.reshape(oc, c, kh, kw)
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    win = sliding_window_view(xp, (kh, kw), axis=(2, 3))[:, :, ::stride, ::stride]
    y = np.einsum("nchwij,ocij->nohw", win, wt) + b[None, :, None, None]
    oh, ow = y.shape[2], y.shape[3]
    gy, t = floats(t, n * oc * oh * ow)
    gy = gy.reshape(n, oc, oh, ow)
    gw = np.einsum("nchwij,nohw->ocij", win, gy)
    gxp = np.zeros_like(xp)
    for i in range(kh):
        for j in range(kw):
            gxp[:, :, i:i + stride * oh:stride, j:j + stride * ow:stride] += np.einsum("nohw,oc->nchw", gy, wt[:, :, i, j])
    gx = gxp[:, :, pad:pad + h, pad:pad + w]
    return np.concatenate([y.ravel(), gx.ravel(), gw.ravel()])


for line in sys.stdin:
    print(" ".join(float(v).hex() for v in case(line.split())))
