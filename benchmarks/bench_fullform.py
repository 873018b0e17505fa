"""Two-dimensional (full-form) expression arithmetic: lqcp's statement from array slices and
fac's two statements, and the collector's share of their time, against numpy's object
arithmetic making one float per cell of the same shape (the cost of the cells' own objects),
measured in the same run. The collector's share of each fac statement is set against that of
its floor: the same arrays of LinExpr (and QuadExpr) cells made as the contract lets a kernel
make them (zarvikpy._contractcore.floor_cells, as bench_floor.py makes them), each let go where
the statement lets its own go: the collector's work on the contract's cells is theirs whoever
makes them. Arguments: lqcp's N (default 1000) and fac's N (default 100)."""
import math
import sys

import numpy as np

from harness import best, interleaved, median, paired, report

import zarvikpy as zx  # noqa: E402
import zarvikpy._contractcore as cc  # noqa: E402
import zarvikpy._core as core  # noqa: E402
from zarvikpy import ZVK  # noqa: E402

LQCP_N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
FAC_N = int(sys.argv[2]) if len(sys.argv) > 2 else 100


def object_baseline(shape):
    """One new float per cell through numpy's object loop."""
    a = np.full(shape, 1.5, dtype=object)
    return best(lambda: a + a)


def timed(what, fn, base, ops, floor=None):
    """The statement (and its floor) timed in interleaved rounds; its median time set against
    `ops` baseline passes. The collector's share of a run is its time against the same run's
    time less the collector's own passes (gc.callbacks time them): one run gives both, where
    separate runs with the collector on and off would differ by more than the collector's work
    from one run to the next. The share's median, and with a floor, the median over rounds of
    the statement's share against the floor's in the same round."""
    times, passes = interleaved([fn] + ([floor] if floor else []), collector=True)
    shares = [[t / (t - c) for t, c in zip(*run)] for run in zip(times, passes)]
    t_on = median(times[0])
    report(f"{what}, median", t_on, "s", ratio=t_on / (ops * base))
    if floor is None:
        report("  collector's share", median(shares[0]), "x", 1.3)
        return
    report("  floor's collector share", median(shares[1]), "x")
    report("  collector's share", median(shares[0]), "x", 1.15, ratio=paired(*shares))


def cell_types():
    """The loaded core's types when they have the contract's layout, else the test core's."""
    if cc.contract_layout(core.LinExpr, core.QuadExpr):
        return core.LinExpr, core.QuadExpr
    return cc.LinExpr, cc.QuadExpr


def linear_floor(s, z):
    """The cells s - d + M * z == M makes: four linear arrays (s - d, M * z, their sum and the
    difference the comparison keeps), LinExpr cells of one or two terms."""
    L, Q = cell_types()
    s, z = s._vararr, z._vararr

    def floor():
        left, right = cc.floor_cells("lin2", s, z, L, Q), cc.floor_cells("lin1", z, z, L, Q)
        total = cc.floor_cells("lin2", s, z, L, Q)
        del left, right
        return cc.floor_cells("lin1c", s, z, L, Q), total

    def run():
        return floor()[0]  # the sum goes once the difference is made
    return run


def quadratic_floor(r1, r2, s):
    """The cells r1 * r1 + r2 * r2 <= s * s makes: five quadratic arrays (the two squares, their
    sum, s * s and the difference the comparison keeps), each QuadExpr cells beside the LinExpr
    cells of their linear part, one term a cell."""
    L, Q = cell_types()
    r1, r2, s = r1._vararr, r2._vararr, s._vararr

    def cells(a, b):
        return cc.floor_cells("quad1", a, b, L, Q), cc.floor_cells("lin0", a, b, L, Q)

    def floor():
        square1, square2 = cells(r1, r1), cells(r2, r2)
        total = cells(r1, r2)
        del square1, square2
        right = cells(s, s)
        return cells(r1, s), total, right

    def run():
        return floor()[0]  # the sum and s * s go once the difference is made
    return run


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
    timed("s - d + M * z == M (3 operations)", lambda: s - d + M * z == M, base, 3,
          linear_floor(s, z))
    timed("r1 * r1 + r2 * r2 <= s * s (5 operations)", lambda: r1 * r1 + r2 * r2 <= s * s,
          base, 5, quadratic_floor(r1, r2, s))


if __name__ == "__main__":
    lqcp(LQCP_N)
    fac(FAC_N)
