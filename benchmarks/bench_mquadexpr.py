"""Quadratic expression arrays: compact products, accumulation, full products, values and
constraints against baselines measured in the same run."""
import gc
import sys
import time

import numpy as np
import scipy.sparse as sp

from harness import call_counts, calls_of, interleaved, median, paired, per_round, without_gc
from harness import report as harness_report

from zarvikpy._core import QuadExpr  # noqa: E402
from zarvikpy._model import Model  # noqa: E402

SCALE = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0  # shrinks the sizes when memory is short


def report(*args, **kw):
    harness_report(*args, width=52, **kw)


def quadexpr_count():
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o) is QuadExpr)


def random_matrix(n, nnz, seed=0):
    rng = np.random.default_rng(seed)
    return sp.coo_matrix((rng.uniform(-1, 1, nnz), (rng.integers(0, n, nnz),
                                                   rng.integers(0, n, nnz))), shape=(n, n)).tocsr()


def have(fn):
    try:
        fn()
        return True
    except TypeError as e:
        print(f"  (skipped: {e})")
        return False


def compact_product(n, nnz):
    m = Model()
    x = m.addMVar(n)
    m.update()
    Q = random_matrix(n, nnz)
    print(f"x @ Q @ x: x of {n} variables, Q {n} x {n} with {Q.nnz} stored entries")
    if not have(lambda: x[:2] @ Q[:2, :2] @ x[:2]):
        return
    t_copy, t_prod = interleaved([lambda: Q.tocoo(copy=True), lambda: x @ Q @ x], repeat=2)
    before = quadexpr_count()
    q = x @ Q @ x
    made = quadexpr_count() - before
    report("Q.tocoo(copy=True) (baseline), median", median(t_copy) * 1e3, "ms")
    report("x @ Q @ x, median", median(t_prod) * 1e3, "ms", 3, paired(t_prod, t_copy))
    print(f"{'  QuadExpr objects created':<52} {made} (compact: {q._is_compact})")
    return m, x, Q, q


def accumulation(n, nnz):
    m = Model()
    x = m.addMVar(n)
    m.update()
    A = random_matrix(n, nnz, seed=1)
    if not have(lambda: x[:2] @ (A[:2, :2] @ x[:2])):
        return
    terms = [x @ (A @ x) for _ in range(100)]

    def accumulate():
        """Times after 25 and after 100 additions of one run (one memory regime for both)."""
        q = terms[0] * 0.0
        marks = {}
        t0 = time.perf_counter()
        for k, t in enumerate(terms, 1):
            q += t
            if k in (25, 100):
                marks[k] = time.perf_counter() - t0
        return marks, q

    runs = [accumulate() for _ in range(3)]
    marks, q = min(runs, key=lambda r: r[0][100])
    t25, t100 = marks[25], marks[100]
    print(f"q += x @ (A @ x): A with {A.nnz} stored entries, k = 100 (25 marked on the way)")
    report("first 25 additions", t25 * 1e3, "ms")
    report("all 100 (ratio against 4 x the first 25)", t100 * 1e3, "ms", 1.5, t100 / (4 * t25))
    print(f"{'  parts held after k = 100':<52} {len(q._quadparts)}")
    t0 = time.perf_counter()
    r = q * 2.0
    t_mul = time.perf_counter() - t0
    report("then q * 2.0 (merges once)", t_mul * 1e3, "ms")
    print(f"{'  parts held after the product':<52} {len(q._quadparts)} in q, "
          f"{len(r._quadparts)} in the result")


def full_product(n):
    m = Model()
    x, y = m.addMVar(n), m.addMVar(n)
    m.update()
    if not have(lambda: x[:2] * y[:2]):
        return
    xs, ys = x._vararr.tolist(), y._vararr.tolist()
    one = 1.0

    def baseline():
        cells = [QuadExpr() for _ in range(n)]
        for c, a, b in zip(cells, xs, ys):
            c._qcoeffs.append(one)
            c._qvars1.append(a)
            c._qvars2.append(b)
        return cells

    # A list of n new objects makes the collector walk them again and again; a numpy array
    # of cells is not traversed. Without the collector both pay for the objects alone.
    t_empty, t_base, t_prod, t_base_off, t_prod_off = interleaved(
        [lambda: [QuadExpr() for _ in range(n)], baseline, lambda: x * y,
         without_gc(baseline), without_gc(lambda: x * y)])
    print(f"x * y, full: {n} elements; medians of interleaved rounds")
    report("n empty QuadExpr (lower bound)", median(t_empty) * 1e3, "ms")
    report("n QuadExpr plus one term each (baseline)", median(t_base) * 1e3, "ms")
    report("x * y", median(t_prod) * 1e3, "ms", 2, paired(t_prod, t_base))
    report("  against the empty objects alone", paired(t_prod, t_empty), "x")
    report("baseline, collector paused", median(t_base_off) * 1e3, "ms")
    report("x * y, collector paused", median(t_prod_off) * 1e3, "ms", 2,
           paired(t_prod_off, t_base_off))


def values(m, x, Q, q):
    m._load_solution(np.random.default_rng(2).uniform(-1, 1, x.size).tolist())
    X = x.X
    t_read, t_prod, t_value = interleaved([lambda: x.X, lambda: X @ (Q @ X), q.getValue],
                                          repeat=2)
    np.testing.assert_allclose(q.getValue(), X @ (Q @ X), rtol=1e-9)
    print("compact getValue(): one X read and one x'Qy product; medians of interleaved rounds")
    report("x.X read (baseline part)", median(t_read) * 1e3, "ms")
    report("X @ (Q @ X) (baseline part)", median(t_prod) * 1e3, "ms")
    report("q.getValue()", median(t_value) * 1e3, "ms", 3,
           paired(t_value, per_round(t_read, t_prod)))


def constraint(n, nnz):
    m = Model()
    x = m.addMVar(n)
    m.update()
    Q = random_matrix(n, nnz, seed=3)
    if not have(lambda: x[:2] @ Q[:2, :2] @ x[:2]):
        return
    tc = x @ Q @ x <= 1
    made = calls_of(lambda: m.addConstr(tc), ["ZVKaddqconstr"])
    t_copy, t_add, t_all = interleaved([lambda: Q.tocoo(copy=True), lambda: m.addConstr(tc),
                                        lambda: m.addConstr(x @ Q @ x <= 1)], repeat=3)
    print(f"m.addConstr(x @ Q @ x <= 1): Q with {Q.nnz} stored entries; medians of "
          f"interleaved rounds")
    report("Q.tocoo(copy=True) (baseline)", median(t_copy) * 1e3, "ms")
    report("m.addConstr(tc), tc made before", median(t_add) * 1e3, "ms", 4,
           paired(t_add, t_copy))
    report("m.addConstr(x @ Q @ x <= 1), all of it", median(t_all) * 1e3, "ms", None,
           paired(t_all, t_copy))
    t0 = time.perf_counter()
    m.update()
    report("  then update() (hands the constraints over)", (time.perf_counter() - t0) * 1e3, "ms")
    print(f"{'  library calls during addConstr':<52} {made or 'none (at update)'}; "
          f"after update {call_counts(['ZVKaddqconstr'])}")


def main():
    big = compact_product(int(10**6 * SCALE), int(10**7 * SCALE))
    if big:
        values(*big)
        del big
    gc.collect()
    accumulation(int(10**4 * SCALE) or 10, int(10**5 * SCALE) or 10)
    full_product(int(10**5 * SCALE))
    # Q of 10**6 entries over 10**4 variables: the model checks every variable's ownership in
    # Python, which a longer vector would make the larger cost
    constraint(int(10**4 * SCALE) or 10, int(10**6 * SCALE))


if __name__ == "__main__":
    main()
