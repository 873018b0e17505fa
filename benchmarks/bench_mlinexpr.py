"""Linear expression arrays: compact products, conversion, sums and values against baselines."""
import gc
import sys

import numpy as np
import scipy.sparse as sp

from harness import best, interleaved, median, paired, per_round, report

from zarvikpy._core import LinExpr  # noqa: E402
from zarvikpy._gridexpr import MLinExpr  # noqa: E402
from zarvikpy._model import Model  # noqa: E402


ROUNDS = 7
REPEAT = 3


def main():
    n, nnz = 10**5, 10**6
    m = Model()
    x = m.addMVar(n)
    m.update()
    rng = np.random.default_rng(0)
    A = sp.csr_matrix((rng.uniform(-1, 1, nnz), rng.integers(0, n, nnz),
                       np.arange(0, nnz + 1, nnz // n)), shape=(n, n))
    print(f"A: {A.shape[0]} x {A.shape[1]} CSR, {A.nnz} stored entries; x: {n} variables")

    # A @ x in the compact state: one CSR copy, one constant array, one variable vector.
    t_copy, t_prod = interleaved([A.copy, lambda: MLinExpr._from_matmul_right(A, x)],
                                 rounds=ROUNDS, repeat=REPEAT)
    report("A.copy() (baseline)", median(t_copy) * 1e3, "ms")
    report("A @ x compact", median(t_prod) * 1e3, "ms", 3, paired(t_prod, t_copy))
    gc.collect()
    before = sys.getallocatedblocks()
    e = MLinExpr._from_matmul_right(A, x)
    blocks = sys.getallocatedblocks() - before
    print(f"{'  compact, element objects made':<46} {'none' if e._learr is None else 'SOME'}"
          f" ({blocks} Python blocks for {n} rows)")

    # Conversion to the full state: linear in elements plus stored entries.
    t_full = best(e._to_full, repeat=3)
    report("_to_full()", t_full * 1e3, "ms")
    report("  per stored entry", t_full / A.nnz * 1e9, "ns", 150)

    # Sum of 10**6 variables against building the same LinExpr from its two lists.
    big = 10**6
    m2 = Model()
    y = m2.addMVar(big)
    m2.update()
    coeffs, yvars = [1.0] * big, y._vararr.tolist()
    t_le, t_sum = interleaved([lambda: LinExpr(coeffs, yvars), y.sum], rounds=ROUNDS, repeat=REPEAT)
    report("LinExpr(coeffs, vars), 10**6 terms (baseline)", median(t_le) * 1e3, "ms")
    report("x.sum() over 10**6 variables", median(t_sum) * 1e3, "ms", 3, paired(t_sum, t_le))

    # Values of the compact form: one read of X and one sparse product.
    m._load_solution(np.random.default_rng(0).uniform(-1, 1, n).tolist())
    X = x.X
    e = MLinExpr._from_matmul_right(A, x)
    t_read, t_spmv, t_value = interleaved([lambda: x.X, lambda: A @ X, e.getValue],
                                          rounds=ROUNDS, repeat=REPEAT)
    report("x.X read (baseline part)", median(t_read) * 1e3, "ms")
    report("A @ values (baseline part)", median(t_spmv) * 1e3, "ms")
    report("compact getValue()", median(t_value) * 1e3, "ms", 3,
           paired(t_value, per_round(t_read, t_spmv)))


if __name__ == "__main__":
    main()
