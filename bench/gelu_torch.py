"""PyTorch's CPU GELU (the exact erf form) at one thread, into a tensor made
beforehand, the anchor of bench/gelu_bench.cpp: "gelu" on 16M f32 values in
[-4, 4), and "gelu_cached" on the first 64K of them 256 times over (16M
values again, from cache; each of the 256 calls carries torch's Python and
dispatch cost, as each of ours carries our call's).  Timed and served as
bench/numpy_timing.py says; the settings line names torch's version, its
threads and the vector code its kernels run."""
import torch
from numpy_timing import report

torch.set_num_threads(1)
x = torch.rand(1 << 24, generator=torch.Generator().manual_seed(1)) * 8 - 4
out = torch.empty_like(x)
xc, outc = x[: 1 << 16], out[: 1 << 16]


def whole():
    torch._C._nn.gelu(x, out=out)


def cached():
    for _ in range(256):
        torch._C._nn.gelu(xc, out=outc)


def settings():
    capability = next((line.strip() for line in torch.__config__.show().splitlines() if "CPU capability" in line),
                      "CPU capability: unknown")
    return f"torch {torch.__version__} threads={torch.get_num_threads()} {capability}"


report({"gelu": (whole, 3), "gelu_cached": (cached, 3)}, "ms", 1e3, settings)
