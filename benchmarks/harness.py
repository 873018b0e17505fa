"""What every benchmark shares: the package on the path, timing, library call counts.

A goal that sets one figure against another (a baseline, or the floor of the work) is measured
in interleaved rounds, so that both sides of a ratio see the same state of the machine: each
round times every side (the best of a few back-to-back runs where one run is short), the
figures shown are medians over the rounds, and the ratio a goal bounds is the median of the
rounds' own ratios, which one disturbed round does not move."""
import ctypes
import gc
import os
import statistics
import sys
import time

ROOT = os.environ.get("ZVK_PKG_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import zarvikpy  # noqa: E402

_lib = None


def library():
    """The stand-in solver library the modules are linked to (the same loaded copy)."""
    global _lib
    if _lib is None:
        _lib = ctypes.CDLL(os.path.join(os.path.dirname(zarvikpy.__file__), "libzarvik120.so"))
        _lib.ZVK_test_callcount.restype = ctypes.c_longlong
        _lib.ZVK_test_callcount.argtypes = [ctypes.c_char_p]
    return _lib


def call_counts(names):
    """Library call counters for the named functions, now."""
    lib = library()
    return {n: lib.ZVK_test_callcount(n.encode()) for n in names}


def calls_of(fn, names):
    """The library calls among `names` that one run of fn makes (the non-zero counts)."""
    before = call_counts(names)
    fn()
    after = call_counts(names)
    return {n: after[n] - before[n] for n in names if after[n] != before[n]}


def best(fn, repeat=3, counted=()):
    """Best wall time of `repeat` runs in seconds; with `counted`, also the library calls of the
    last run (non-zero ones). The result of fn is released outside the timing."""
    times, made = [], {}
    for _ in range(repeat):
        gc.collect()
        before = call_counts(counted) if counted else None
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        if counted:
            after = call_counts(counted)
            made = {n: after[n] - before[n] for n in counted if after[n] != before[n]}
        del result
    return (min(times), made) if counted else min(times)


class _CollectorClock:
    """The cycle collector's own time, its passes from start to stop, while installed."""

    def __init__(self):
        self.seconds, self.started = 0.0, None

    def __call__(self, phase, info):
        if phase == "start":
            self.started = time.perf_counter()
        else:
            self.seconds += time.perf_counter() - self.started

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


def interleaved(fns, rounds=5, repeat=1, warmup=1, collector=False):
    """Each fn's wall times in seconds, one a round for `rounds` rounds, in round order. Every
    round runs each fn `repeat` times back to back and keeps the best, as best() does, the
    order of the fns rotated round by round so that none always runs first or after the same
    one; `warmup` untimed rounds go first: a process's first large allocations are slower than
    later ones. An fn may be a pair (make, run): run is timed on the arguments make() returns,
    made before the timing. Each run starts after gc.collect(); its result is released outside
    the timing. With `collector`, also the time the cycle collector's passes took in each kept
    run: (times, collector times)."""
    times = [[] for _ in fns]
    passes = [[] for _ in fns]
    with _CollectorClock() as clock:
        for r in range(warmup + rounds):
            k = r % len(fns)
            for i in [*range(k, len(fns)), *range(k)]:
                make, run = fns[i] if isinstance(fns[i], tuple) else (tuple, fns[i])
                runs = []
                for _ in range(repeat):
                    args = make()
                    gc.collect()
                    before = clock.seconds
                    t0 = time.perf_counter()
                    result = run(*args)
                    runs.append((time.perf_counter() - t0, clock.seconds - before))
                    del result, args
                if r >= warmup:
                    t, c = min(runs)
                    times[i].append(t)
                    passes[i].append(c)
    return (times, passes) if collector else times


def paired(numerators, denominators):
    """The median over rounds of the ratio of two figures measured in the same round: the
    noise of a round that is slow throughout cancels in its own ratio, and the median drops a
    round in which one side alone was disturbed."""
    return statistics.median(a / b for a, b in zip(numerators, denominators))


median = statistics.median


def per_round(*sides):
    """The sum of several sides' times round by round: a floor of several parts."""
    return [sum(times) for times in zip(*sides)]


def without_gc(fn):
    """fn run with the cycle collector off."""
    def run():
        gc.disable()
        try:
            return fn()
        finally:
            gc.enable()
    return run


def goal(figure, at_most=None, at_least=None, unit=""):
    """Whether a figure keeps to its goal, as every goal line says it: "(goal <= 3: met)",
    "(goal >= 20x: MISSED)"; unit follows the bound. One bound is given."""
    if (at_most is None) == (at_least is None):
        raise ValueError("a goal has one bound: at_most or at_least")
    if at_most is not None:
        sign, bound, ok = "<=", at_most, figure <= at_most
    else:
        sign, bound, ok = ">=", at_least, figure >= at_least
    return f"(goal {sign} {bound}{unit}: {'met' if ok else 'MISSED'})"


def report(what, value, unit, limit=None, ratio=None, width=46, at_least=None):
    """One line of figures: the value, its ratio to a baseline, and whether a goal is met (the
    goal bounds the ratio when there is one, else the value): at most `limit`, or at least
    `at_least`."""
    line = f"{what:<{width}} {value:10.3f} {unit}"
    if ratio is not None:
        line += f"   ratio {ratio:6.2f}"
    if limit is not None or at_least is not None:
        line += "   " + goal(ratio if ratio is not None else value, limit, at_least)
    print(line)
