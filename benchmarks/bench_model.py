"""Model calls: the objective of a large quadratic or linear expression against adding the same
expression as a constraint and updating, both measured in the same run."""
import sys

import numpy as np
import scipy.sparse as sp

from harness import interleaved, median, paired, report

from zarvikpy._core import LinExpr  # noqa: E402
from zarvikpy._model import Model  # noqa: E402

SCALE = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0  # shrinks the sizes when memory is short


def constraint_then_update(m, expr):
    def run():
        m.addConstr(expr <= 1.0)
        m.update()
    return run


def compare(what, m, expr, *others):
    """setObjective of expr and of the other (name, expression) pairs of the same terms,
    against adding expr as a constraint and updating, in interleaved rounds; each ratio is the
    median of the rounds' own."""
    def updated():  # every run starts on a model with nothing pending
        m.update()
        return ()

    objectives = ((what, expr),) + others
    t_constr, *t_objs = interleaved(
        [(updated, constraint_then_update(m, expr))]
        + [(updated, lambda e=e: m.setObjective(e)) for _, e in objectives], repeat=2)
    report(f"addConstr + update: {what} (baseline), median", median(t_constr) * 1e3, "ms")
    for (name, _), t_obj in zip(objectives, t_objs):
        report(f"setObjective: {name}, median", median(t_obj) * 1e3, "ms", 3,
               paired(t_obj, t_constr))


def quadratic(n):
    m = Model()
    x = m.addMVar(n)
    m.update()
    rng = np.random.default_rng(0)
    Sigma = sp.csr_matrix(rng.uniform(-1, 1, (n, n)))
    mu = rng.uniform(0, 1, n)
    print(f"x @ Sigma @ x - mu @ x: {n} variables, Sigma with {Sigma.nnz} stored entries")
    compare("quadratic", m, x @ Sigma @ x - mu @ x)


def linear(n):
    m = Model()
    x = m.addMVar(n)
    m.update()
    mu = np.random.default_rng(1).uniform(0, 1, n)
    print(f"mu @ x and the same terms as one LinExpr: {n} variables")
    compare("linear", m, mu @ x, ("one LinExpr", LinExpr(mu.tolist(), x.tolist())))


if __name__ == "__main__":
    quadratic(int(1000 * SCALE))
    linear(int(1_000_000 * SCALE))
