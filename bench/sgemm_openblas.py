"""OpenBLAS's cblas_sgemm (Debian's libopenblas0-pthread) through ctypes on
numpy's f32 buffers, the anchor of tensor_matmul_bench: row-major
1024 x 1024 x 1024, the same random operands.  The benchmark starts it as a
process of its own with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset, so
that OpenBLAS picks its kernels for this processor, and OPENBLAS_NUM_THREADS
at the row's thread count; the settings line names the kernels it chose.
The call costs a few microseconds of Python beside a 10 ms product."""
import ctypes

import numpy as np
from numpy_timing import report, settings_line

n = 1024
blas = ctypes.CDLL("libopenblas.so.0")
rng = np.random.default_rng(1)
a = rng.uniform(-1, 1, (n, n)).astype(np.float32)
b = rng.uniform(-1, 1, (n, n)).astype(np.float32)
c = np.empty((n, n), np.float32)
pa, pb, pc = (x.ctypes.data_as(ctypes.c_void_p) for x in (a, b, c))
one, zero = ctypes.c_float(1), ctypes.c_float(0)
gemm = blas.cblas_sgemm


def sgemm():
    gemm(101, 111, 111, n, n, n, one, pa, n, pb, n, zero, pc, n)


report({"sgemm": (sgemm, 5)}, "ms", 1e3, lambda: settings_line(f"numpy {np.__version__}"))
