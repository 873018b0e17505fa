"""Linear expression arrays: scaling of the compact state and the compact inner product."""
import numpy as np
import scipy.sparse as sp

from harness import interleaved, median, paired, report

from zarvikpy._model import Model  # noqa: E402


def random_csr(rng, rows, cols, per_row):
    nnz = rows * per_row
    return sp.csr_matrix((rng.uniform(-1, 1, nnz), rng.integers(0, cols, nnz),
                          np.arange(0, nnz + 1, per_row)), shape=(rows, cols))


def scaling(rng):
    rows, cols = 10**6, 10**5
    m = Model()
    x = m.addMVar(cols)
    m.update()
    A = random_csr(rng, rows, cols, 1)
    b = rng.uniform(-1, 1, rows)
    e = A @ x
    e += b
    print(f"e = A @ x + b: {rows} rows, {A.nnz} stored entries; x: {cols} variables")
    # numpy's own work on arrays of the same sizes: the constants and the stored values
    base_mul, base_div, t_mul, t_div = interleaved(
        [lambda: (b * 3.0, A.data * 3.0), lambda: (b / 4.0, A.data / 4.0), lambda: e * 3.0,
         lambda: e / 4.0], rounds=7, repeat=3)
    print("medians of 7 interleaved rounds; each ratio the median of the rounds' own")
    report("numpy b * 3.0, data * 3.0 (baseline)", median(base_mul) * 1e3, "ms")
    report("e * 3.0", median(t_mul) * 1e3, "ms", 2, paired(t_mul, base_mul))
    report("numpy b / 4.0, data / 4.0 (baseline)", median(base_div) * 1e3, "ms")
    report("e / 4.0", median(t_div) * 1e3, "ms", 2, paired(t_div, base_div))
    r = e * 3.0
    print(f"{'  e * 3.0 stays compact':<46} {'yes' if r._learr is None else 'NO'}")


def inner_product(rng):
    n = 10**5
    m = Model()
    x = m.addMVar(n)
    m.update()
    A1, A2 = random_csr(rng, n, n, 10), random_csr(rng, n, n, 10)
    b1, b2 = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    e1, e2 = A1 @ x + b1, A2 @ x + b2
    print(f"(A1 @ x + b1) @ (A2 @ x + b2): x of {n}, {A1.nnz} stored entries in each matrix")
    base, t = interleaved([lambda: A1.T @ A2, lambda: e1 @ e2], repeat=2)
    report("scipy A1.T @ A2 (baseline), median", median(base) * 1e3, "ms")
    report("compact inner product, median", median(t) * 1e3, "ms", 3, paired(t, base))
    q = e1 @ e2
    print(f"{'  result':<46} {type(q).__name__} {'compact' if q._qearr is None else 'FULL'}")


def main():
    rng = np.random.default_rng(0)
    scaling(rng)
    inner_product(rng)


if __name__ == "__main__":
    main()
