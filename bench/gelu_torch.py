"""PyTorch's CPU GELU (the exact erf form) at one thread, into a tensor made
beforehand: on 16M f32 values in [-4, 4), then on the first 64K of them 256
times over (16M values again, from cache), less 256 times what a call on 16
values costs (about 4 us of Python and dispatch a call, a sixth of the
in-cache figure otherwise).  Prints the best of three calls of each in
seconds.  bench/gelu_bench.cpp runs it between its own rounds."""
import time

import torch

torch.set_num_threads(1)
x = torch.rand(1 << 24, generator=torch.Generator().manual_seed(1)) * 8 - 4
out = torch.empty_like(x)


def best_of_three(inputs, outputs, repeats):
    torch._C._nn.gelu(inputs, out=outputs)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(repeats):
            torch._C._nn.gelu(inputs, out=outputs)
        best = min(best, time.perf_counter() - t0)
    return best


calls = best_of_three(x[:16], out[:16], 256)
print(best_of_three(x, out, 1), best_of_three(x[: 1 << 16], out[: 1 << 16], 256) - calls)
