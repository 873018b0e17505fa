"""Addition of linear expression arrays: matrix constraints, in-place sums and differences of
compact expressions, and the full-state in-place kernel, each against a baseline of this run."""
import gc
from collections import deque
import tracemalloc

import numpy as np
import scipy.sparse as sp

import harness
from harness import interleaved, median, paired, per_round

from zarvikpy._core import LinExpr  # noqa: E402
from zarvikpy._gridexpr import MLinExpr, MVar  # noqa: E402
from zarvikpy._model import Model  # noqa: E402


ROUNDS = 7
REPEAT = 3


def report(what, value, unit, limit=None, ratio=None):
    harness.report(what, value, unit, limit, ratio, width=50)


def random_csr(rng, n, nnz):
    return sp.csr_matrix((rng.uniform(-1, 1, nnz), rng.integers(0, n, nnz),
                          np.arange(0, nnz + 1, nnz // n)), shape=(n, n))


def live_linexprs():
    return sum(1 for o in gc.get_objects() if type(o) is LinExpr)


def main():
    rng = np.random.default_rng(0)
    n, nnz = 10**5, 10**6
    A = random_csr(rng, n, nnz)
    b, c = rng.uniform(size=n), rng.uniform(size=n)
    print(f"A: {n} x {n} CSR with {A.nnz} stored entries")

    # A @ x + b <= c, built and added as one MConstr. The expression owns a copy of A and of
    # b, and the comparison one of c: that copying is the floor of our part. Model.addConstr is
    # the outside package's, shown beside for what a build costs in all.
    m = Model()
    x = m.addMVar(n)
    m.update()

    def fresh_model():
        m = Model()
        x = m.addMVar(n)
        m.update()
        return m, A @ x + b <= c

    def add_constraint(m, tc):
        return m.addConstr(tc)

    t_copy, t_vectors, t_build, t_add = interleaved(
        [A.copy, lambda: (b.copy(), c.copy()), lambda: A @ x + b <= c,
         (fresh_model, add_constraint)], rounds=ROUNDS, repeat=REPEAT)
    t_floor = per_round(t_copy, t_vectors)
    t_con = per_round(t_build, t_add)
    print(f"medians of {ROUNDS} interleaved rounds; each ratio the median of the rounds' own")
    report("A.copy() (baseline)", median(t_copy) * 1e3, "ms")
    report("floor: A.copy(), b.copy(), c.copy()", median(t_floor) * 1e3, "ms")
    report("A @ x + b <= c, the expression", median(t_build) * 1e3, "ms", 2.5,
           paired(t_build, t_floor))
    report("  m.addConstr(tc), the model's part", median(t_add) * 1e3, "ms", None,
           paired(t_add, t_copy))
    report("  m.addConstr(A @ x + b <= c), both", median(t_con) * 1e3, "ms", None,
           paired(t_con, t_copy))
    gc.collect()
    before = live_linexprs()
    tracemalloc.start()
    con = m.addConstr(A @ x + b <= c)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    made = live_linexprs() - before
    a_bytes = A.data.nbytes + A.indices.nbytes + A.indptr.nbytes
    print(f"{'  LinExpr objects made':<50} {made:10d}   (MConstr of shape {con.shape})")
    print(f"{'  peak traced memory / bytes of A':<50} {peak / a_bytes:10.2f}")
    del con, m

    # e += v and e += 1.0 on a compact expression of 10**6 rows.
    big = 10**6
    m = Model()
    y = m.addMVar(big)
    m.update()
    e = y + np.zeros(big)
    v = rng.uniform(size=big)
    data = np.zeros(big)

    def iadd_vec():
        nonlocal e
        e += v

    def iadd_num():
        nonlocal e
        e += 1.0

    t_np_v, t_np_s, t_e_v, t_e_s = interleaved(
        [lambda: data.__iadd__(v), lambda: data.__iadd__(1.0), iadd_vec, iadd_num],
        rounds=ROUNDS, repeat=REPEAT)
    assert e._is_compact and len(e._matmulparts) == 1
    report("numpy: a += v, 10**6 float64 (baseline)", median(t_np_v) * 1e3, "ms")
    report("e += v, compact, 10**6 rows", median(t_e_v) * 1e3, "ms", 2, paired(t_e_v, t_np_v))
    report("numpy: a += 1.0 (baseline)", median(t_np_s) * 1e3, "ms")
    report("e += 1.0, compact, 10**6 rows", median(t_e_s) * 1e3, "ms", 2,
           paired(t_e_s, t_np_s))
    del e, m, y

    # A @ x - B @ y with two parts of 10**6 stored entries.
    m = Model()
    x, y = m.addMVar(n), m.addMVar(n)
    m.update()
    B = random_csr(np.random.default_rng(1), n, nnz)
    t_stack, t_diff = interleaved([lambda: sp.hstack([A, -B]), lambda: A @ x - B @ y],
                                  rounds=ROUNDS, repeat=REPEAT)
    d = A @ x - B @ y
    assert d._is_compact and len(d._matmulparts) == 1
    report("scipy.sparse.hstack([A, -B]) (baseline)", median(t_stack) * 1e3, "ms")
    report("A @ x - B @ y", median(t_diff) * 1e3, "ms", 3, paired(t_diff, t_stack))
    del d, m, x, y

    # Full += of two (10**5,) expressions against the Python loop over their elements.
    m = Model()
    x, y = m.addMVar(n), m.addMVar(n)
    m.update()
    MLinExpr._keep_compact = 0
    try:
        def fresh():
            return x + 1.0, y + 2.0

        def loop(lhs, rhs):
            for a_, b_ in zip(lhs._learr, rhs._learr):
                a_ += b_

        # The floor: every element's two lists grow by the other's, at C speed, on lists of
        # the elements' own make (one coefficient, one variable each).
        xs, ys = x.tolist(), y.tolist()

        def floor_lists():
            return ([[1.0] for _ in xs], [[v] for v in xs], [[2.0] for _ in ys],
                    [[v] for v in ys])

        def extend(lc, lv, rc, rv):
            deque(map(list.extend, lc, rc), 0)
            deque(map(list.extend, lv, rv), 0)

        def kernel(lhs, rhs):
            lhs += rhs

        t_loop, t_full, t_lists = interleaved([(fresh, loop), (fresh, kernel),
                                               (floor_lists, extend)], rounds=ROUNDS, repeat=REPEAT)
    finally:
        MLinExpr._keep_compact = 1
    report("Python loop a += b over 10**5 elements", median(t_loop) * 1e3, "ms", None,
           paired(t_loop, t_full))
    report("floor: list.extend of both lists of each element", median(t_lists) * 1e3, "ms")
    report("full e += f, 10**5 elements", median(t_full) * 1e3, "ms", 1.5,
           paired(t_full, t_lists))

if __name__ == "__main__":
    main()
