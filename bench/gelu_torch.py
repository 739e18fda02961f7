"""PyTorch's CPU GELU (the exact erf form) on 16M f32 values in [-4, 4) at
one thread, into a tensor made beforehand: prints the best of three calls in
seconds.  bench/gelu_bench.cpp runs it between its own rounds."""
import time

import torch

torch.set_num_threads(1)
x = torch.rand(1 << 24, generator=torch.Generator().manual_seed(1)) * 8 - 4
out = torch.empty_like(x)
torch._C._nn.gelu(x, out=out)
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    torch._C._nn.gelu(x, out=out)
    best = min(best, time.perf_counter() - t0)
print(best)
