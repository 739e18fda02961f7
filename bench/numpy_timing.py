"""How the numpy reference scripts of bench/ time their operations: the best
time per call over a few rounds, printed for one operation (the benchmark
reads it to set numpy's figure beside its own in the same run) or for all."""
import sys
import time


def best_per_call(fn, calls, rounds=7):
    fn()
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def report(ops, unit, scale):
    """ops: name -> (function, calls per round).  With a name as argument,
    that operation's best time in seconds; without, every one in `unit`."""
    if len(sys.argv) > 1:
        fn, calls = ops[sys.argv[1]]
        print(best_per_call(fn, calls))
        return
    for name, (fn, calls) in ops.items():
        print(f"{name:12s} {best_per_call(fn, calls) * scale:10.3f} {unit} per call")
