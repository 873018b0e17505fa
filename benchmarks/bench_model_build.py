"""Whole model builds by phase, as the peer comparison builds them (benchmarks/peers/b_zarvik.py):
lqcp in matrix form (the constraint matrix assembled by scipy times the variables) and fac
statement by statement, against the scipy-only assembly of the same model
(models.build_*_scipy of the peer benchmarks), measured in the same run. The time spent in
Model.addConstr is shown apart from the expression arithmetic of the same phase.
Arguments: lqcp sizes (default 1000,2000) and fac's N (default 100; 0 skips it)."""
import contextlib
import gc
import os
import sys
import time

import numpy as np
from harness import report

sys.path.insert(0, os.environ.get("ZVK_PEERBENCH", "/work/shared/peerbench"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))

import b_zarvik  # noqa: E402
import models  # noqa: E402
import zarvikpy as zx  # noqa: E402

LQCP_SIZES = [int(n) for n in (sys.argv[1] if len(sys.argv) > 1 else "1000,2000").split(",")]
FAC_N = int(sys.argv[2]) if len(sys.argv) > 2 else 100


class Phases:
    """The builders' mark(): wall time of each phase since the previous mark, in order."""

    def __init__(self):
        self.times, self.last, self.in_add = {}, time.perf_counter(), 0.0

    def __call__(self, name):
        now = time.perf_counter()
        if self.in_add:  # the phase's addConstr calls apart from its expressions
            self.times[f"{name}: expressions"] = now - self.last - self.in_add
            self.times[f"{name}: Model.addConstr"] = self.in_add
            self.in_add = 0.0
        else:
            self.times[name] = now - self.last
        self.last = now

    @property
    def total(self):
        return sum(self.times.values())


@contextlib.contextmanager
def timed_addconstr(phases):
    add = zx.Model.addConstr

    def timed(self, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return add(self, *args, **kwargs)
        finally:
            phases.in_add += time.perf_counter() - t0

    zx.Model.addConstr = timed
    try:
        yield
    finally:
        zx.Model.addConstr = add


def build(builder, N):
    gc.collect()
    phases = Phases()
    with timed_addconstr(phases):
        made = builder(N, phases)
    del made
    return phases


def timed_scipy(builder, N, repeat=3):
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        made = builder(N)
        times.append(time.perf_counter() - t0)
        del made
    return min(times)


def lqcp_floor(N, repeat=3):
    """The least our phases must do: the product owns a copy of the constraint matrix and an
    array of all the variables side by side."""
    n = (N + 1) ** 2 + N
    cells = [np.empty(n - N, dtype=object), np.empty(N, dtype=object)]
    times = []
    for _ in range(repeat):  # each copy of a matrix just made, as in the build
        A, _ = models.lqcp_matrix(N)
        gc.collect()
        t0 = time.perf_counter()
        made = A.copy(), np.concatenate(cells)
        times.append(time.perf_counter() - t0)
        del made, A
    return min(times)


# The phases that are ours; vars, Model.addConstr, the objective's setObjective and update
# are the outside package's, and matrix is scipy's as in the baseline.
OURS = ("expr", "addConstr: expressions")


def show(title, N, builder, scipy_builder, repeat, limit, floor=None):
    base = timed_scipy(scipy_builder, N)
    print(f"{title}; ratios against the scipy-only assembly, best of {repeat} builds")
    report("  scipy-only assembly (baseline)", base, "s")
    t = min((build(builder, N) for _ in range(repeat)), key=lambda p: p.total)
    for name, seconds in t.times.items():
        report(f"  {name}", seconds, "s", ratio=seconds / base)
    report("  whole build", t.total, "s", ratio=t.total / base)
    if floor is not None:
        floor = floor(N)
        ours = sum(t.times.get(name, 0.0) for name in OURS)
        report("  floor: copy of A, the variables side by side", floor, "s")
        report("  expr + addConstr: expressions", ours, "s", limit, ratio=ours / floor)


if __name__ == "__main__":
    for N in LQCP_SIZES:
        show(f"lqcp-{N} matrix form", N, b_zarvik.lqcp_matrix, models.build_lqcp_scipy, 2, 2,
             lqcp_floor)
    if FAC_N:
        show(f"fac-{FAC_N}", FAC_N, b_zarvik.fac, models.build_fac_scipy, 1, None)
