"""Whole model builds by phase: lqcp in matrix form (the constraint matrix assembled by scipy
times the variables) and fac statement by statement, against the scipy-only assembly of the
same model (models.build_*_scipy of the peer benchmarks), measured in the same run.
Arguments: lqcp sizes (default 1000,2000) and fac's N (default 100; 0 skips it)."""
import gc
import os
import sys
import time

from harness import report

sys.path.insert(0, os.environ.get("ZVK_PEERBENCH", "/work/shared/peerbench"))

import numpy as np  # noqa: E402

import models  # noqa: E402
import zarvikpy as zx  # noqa: E402
from zarvikpy import ZVK  # noqa: E402

LQCP_SIZES = [int(n) for n in (sys.argv[1] if len(sys.argv) > 1 else "1000,2000").split(",")]
FAC_N = int(sys.argv[2]) if len(sys.argv) > 2 else 100


class Phases:
    """Wall time of each step of one build, in order."""

    def __init__(self):
        self.times, self.last = {}, time.perf_counter()

    def __call__(self, name, result=None):
        now = time.perf_counter()
        self.times[name] = self.times.get(name, 0.0) + now - self.last
        self.last = now
        return result

    @property
    def total(self):
        return sum(self.times.values())


def timed_scipy(build, N, repeat=3):
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        made = build(N)
        times.append(time.perf_counter() - t0)
        del made
    return min(times)


def lqcp(N):
    gc.collect()
    t = Phases()
    m = zx.Model()
    y = m.addMVar((N + 1, N + 1), lb=0.0, ub=1.0)
    u = m.addMVar(N, lb=-1.0, ub=1.0)
    t("variables")
    A, b = t("scipy matrix", models.lqcp_matrix(N))
    e = t("A @ x", A @ zx.hstack((y.reshape(-1), u)))
    t("addConstr", m.addConstr(e == b))
    _, _, _, yt, wy, wu = models.lqcp_constants(N)
    r = y[N, :] - yt
    t("objective expression")
    m.setObjective((wy * r) @ r + (wu * u) @ u, ZVK.MINIMIZE)
    t("setObjective")
    m.update()
    t("update")
    assert m.NumConstrs == A.shape[0]
    return t


def fac(N):
    F, P, M = N, (N + 1) ** 2, models.M_FAC
    xi, yj = models.fac_points(N)
    gc.collect()
    t = Phases()
    m = zx.Model()
    y = m.addMVar((F, 2), lb=0.0, ub=1.0)
    s = m.addMVar((P, F), lb=0.0)
    z = m.addMVar((P, F), vtype=ZVK.BINARY)
    r1 = m.addMVar((P, F), lb=-np.inf)
    r2 = m.addMVar((P, F), lb=-np.inf)
    d = m.addVar(lb=-np.inf)
    ones = np.ones((1, F))
    t("variables")
    for statement in (lambda: z.sum(axis=1) == 1, lambda: s - d + M * z == M,
                      lambda: r1 + y[:, 0] == xi[:, None] * ones,
                      lambda: r2 + y[:, 1] == yj[:, None] * ones):
        c = t("linear expressions", statement())
        t("addConstr (linear)", m.addConstr(c))
        del c
        t("releasing expressions")
    c = t("quadratic expressions", r1 * r1 + r2 * r2 <= s * s)
    t("addConstr (quadratic)", m.addConstr(c))
    del c
    t("releasing expressions")
    m.setObjective(d, ZVK.MINIMIZE)
    t("setObjective")
    m.update()
    t("update")
    return t


def show(title, t, base, limit):
    print(title)
    for name, seconds in t.times.items():
        report(f"  {name}", seconds, "s", ratio=seconds / base)
    report("  whole build", t.total, "s", limit, ratio=t.total / base)


if __name__ == "__main__":
    for N in LQCP_SIZES:
        base = timed_scipy(models.build_lqcp_scipy, N)
        print(f"lqcp-{N} matrix form; ratios against the scipy-only assembly")
        report("  scipy-only assembly (baseline)", base, "s")
        builds = [lqcp(N) for _ in range(2)]
        show("  best of two builds:", min(builds, key=lambda b: b.total), base, 3.5)
    if FAC_N:
        base = timed_scipy(models.build_fac_scipy, FAC_N)
        print(f"fac-{FAC_N} statement by statement; ratios against the scipy-only assembly")
        report("  scipy-only assembly (baseline)", base, "s")
        t = fac(FAC_N)
        show("  one build:", t, base, None)
        model_side = sum(v for k, v in t.times.items() if "expressions" not in k)
        report("  model side (all but the expressions)", model_side, "s", ratio=model_side / base)
