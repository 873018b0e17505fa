"""Two-dimensional (full-form) expression arithmetic: lqcp's statement from array slices and
fac's two statements, with the cycle collector on and off, against numpy's object arithmetic
making one float per cell of the same shape (the cost of the cells' own objects), measured in
the same run. Arguments: lqcp's N (default 1000) and fac's N (default 100)."""
import math
import sys

import numpy as np

from harness import best, report, without_gc

import zarvikpy as zx  # noqa: E402
from zarvikpy import ZVK  # noqa: E402

LQCP_N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
FAC_N = int(sys.argv[2]) if len(sys.argv) > 2 else 100


def object_baseline(shape):
    """One new float per cell through numpy's object loop."""
    a = np.full(shape, 1.5, dtype=object)
    return best(lambda: a + a)


def timed(what, fn, base, ops):
    """The statement with and without the collector; its ratio to `ops` baseline passes."""
    t_on = best(fn, repeat=2)
    t_off = best(without_gc(fn), repeat=2)
    report(f"{what}", t_on, "s", ratio=t_on / (ops * base))
    report(f"  collector on / off", t_on / t_off, "x", 1.3)


def lqcp(N):
    m = zx.Model()
    y = m.addMVar((N + 1, N + 1), lb=0.0, ub=1.0)
    m.update()
    dt, h2 = 1.0 / N, (1.0 / N) ** 2

    def pde():
        lap_i = y[:-1, :-2] - 2 * y[:-1, 1:-1] + y[:-1, 2:]
        lap_n = y[1:, :-2] - 2 * y[1:, 1:-1] + y[1:, 2:]
        return (y[1:, 1:-1] - y[:-1, 1:-1]) / dt - 0.5 * (lap_i + lap_n) / h2 == 0

    base = object_baseline((N, N - 1))
    print(f"lqcp-{N}: the pde statement on ({N}, {N - 1}) cells; ratios per baseline op")
    report("object array a + a (baseline)", base, "s")
    timed("pde statement (15 operations)", pde, base, 15)


def fac(N):
    F, P, M = N, (N + 1) ** 2, 2.0 * math.sqrt(2.0)
    m = zx.Model()
    s = m.addMVar((P, F), lb=0.0)
    z = m.addMVar((P, F), vtype=ZVK.BINARY)
    r1 = m.addMVar((P, F), lb=-np.inf)
    r2 = m.addMVar((P, F), lb=-np.inf)
    d = m.addVar(lb=-np.inf)
    m.update()
    base = object_baseline((P, F))
    print(f"fac-{N}: statements on ({P}, {F}) cells; ratios per baseline op")
    report("object array a + a (baseline)", base, "s")
    timed("s - d + M * z == M (3 operations)", lambda: s - d + M * z == M, base, 3)
    timed("r1 * r1 + r2 * r2 <= s * s (5 operations)", lambda: r1 * r1 + r2 * r2 <= s * s,
          base, 5)


if __name__ == "__main__":
    lqcp(LQCP_N)
    fac(FAC_N)
