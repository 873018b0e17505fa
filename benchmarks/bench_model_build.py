"""Whole model builds by phase, as the peer comparison builds them (benchmarks/peers/b_zarvik.py):
lqcp in matrix form (the constraint matrix assembled by scipy times the variables) and fac
statement by statement, against the scipy-only assembly of the same model (models.py beside this
file), measured in the same run. The time spent in Model.addConstr is shown apart from the
expression arithmetic of the same phase.
Arguments: lqcp sizes (default 1000,2000) and fac's N (default 100; 0 skips it)."""
import contextlib
import os
import sys
import time

import numpy as np
from harness import interleaved, median, paired, report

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


def lqcp_floor(N):
    """The least our phases must do, as a (make, run) pair to time: the product owns a copy of
    the constraint matrix (each a copy of a matrix just made, as in the build) and an array of
    all the variables side by side."""
    n = (N + 1) ** 2 + N
    cells = [np.empty(n - N, dtype=object), np.empty(N, dtype=object)]
    return (lambda: models.lqcp_matrix(N)[:1],
            lambda A: (A.copy(), np.concatenate(cells)))


# The phases that are ours; vars, Model.addConstr, the objective's setObjective and update
# are the outside package's, and matrix is scipy's as in the baseline.
OURS = ("expr", "addConstr: expressions")


def show(title, N, builder, scipy_builder, rounds, limit, floor=None):
    """The build, its scipy-only assembly and the floor in interleaved rounds (after one
    untimed round when there are several): phases are medians over the rounds, and every ratio
    the median of the rounds' own."""
    builds = []

    def build():
        phases = Phases()
        with timed_addconstr(phases):
            made = builder(N, phases)
        builds.append(phases)
        return made

    warmup = int(rounds > 1)
    _, base, *floor_times = interleaved([build, lambda: scipy_builder(N)]
                                        + ([floor(N)] if floor else []),
                                        rounds=rounds, warmup=warmup)
    builds = builds[warmup:]
    print(f"{title}; ratios against the scipy-only assembly, {rounds} rounds")
    report("  scipy-only assembly (baseline)", median(base), "s")
    for name in builds[0].times:
        seconds = [p.times[name] for p in builds]
        report(f"  {name}", median(seconds), "s", ratio=paired(seconds, base))
    whole = [p.total for p in builds]
    report("  whole build", median(whole), "s", ratio=paired(whole, base))
    if floor is not None:
        floor_times = floor_times[0]
        ours = [sum(p.times.get(name, 0.0) for name in OURS) for p in builds]
        report("  floor: copy of A, the variables side by side", median(floor_times), "s")
        report("  expr + addConstr: expressions", median(ours), "s", limit,
               ratio=paired(ours, floor_times))


if __name__ == "__main__":
    for N in LQCP_SIZES:
        show(f"lqcp-{N} matrix form", N, b_zarvik.lqcp_matrix, models.build_lqcp_scipy, 5, 2,
             lqcp_floor)
    if FAC_N:
        show(f"fac-{FAC_N}", FAC_N, b_zarvik.fac, models.build_fac_scipy, 1, None)
