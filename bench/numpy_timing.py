"""How the outside anchors of the tensor benchmarks (numpy, OpenBLAS through
ctypes, torch) time their operations.

A script hands its operations to report(): name -> (function, calls per
round).  Run by a benchmark it is an anchor process of its own, in one of
two modes:

  NAME          the best time per call in seconds over a few rounds, then a
                line of the settings it ran under (an older one-shot form).
  serve         the settings line first, then one line per request read from
                standard input: "NAME CALLS" times one round of CALLS calls
                and answers the seconds per call of the clock and of the
                process's processor time; the operation's first
                request is preceded by one untimed call, as the benchmark
                warms its own side.  The benchmark alternates these rounds
                with its own (bench/tensor_anchor.h).

Without arguments it prints every operation's best time in `unit`."""
import os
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


def round_per_call(fn, calls):
    """Seconds per call of one round: of the clock, and of the process's
    processor time (every thread of it)."""
    t0, c0 = time.perf_counter(), time.process_time()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - t0) / calls, (time.process_time() - c0) / calls


def openblas_settings():
    """The OpenBLAS this process has loaded: its kernel choice (the core
    name), build, thread count and the OPENBLAS_* variables it saw."""
    import ctypes

    path = None
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libopenblas" in line:
                path = line.split()[-1]
                break
    if path is None:
        return "openblas: not loaded"
    lib = ctypes.CDLL(path)
    lib.openblas_get_corename.restype = ctypes.c_char_p
    lib.openblas_get_config.restype = ctypes.c_char_p
    env = " ".join(f"{k}={v}" for k, v in sorted(os.environ.items()) if k.startswith("OPENBLAS")) or "none"
    return (f"openblas core={lib.openblas_get_corename().decode()} threads={lib.openblas_get_num_threads()} "
            f"[{lib.openblas_get_config().decode()}] env: {env}")


def settings_line(extra=""):
    line = openblas_settings()
    return f"{extra} {line}".strip() if extra else line


def serve(ops, settings):
    print(settings, flush=True)
    warmed = set()
    for request in sys.stdin:
        name, calls = request.split()
        fn = ops[name][0]
        if name not in warmed:
            fn()
            warmed.add(name)
        wall, cpu = round_per_call(fn, int(calls))
        print(wall, cpu, flush=True)


def report(ops, unit, scale, settings=None):
    """ops: name -> (function, calls per round).  settings: a function giving
    the settings line, by default numpy's OpenBLAS."""
    line = (settings or settings_line)
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve(ops, line())
        return
    if len(sys.argv) > 1:
        fn, calls = ops[sys.argv[1]]
        print(best_per_call(fn, calls))
        print(line())
        return
    print(line())
    for name, (fn, calls) in ops.items():
        print(f"{name:12s} {best_per_call(fn, calls) * scale:10.3f} {unit} per call")
