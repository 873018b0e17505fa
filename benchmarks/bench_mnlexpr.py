"""Nonlinear expression arrays: element-wise trees, sums and stacking against baselines."""
import functools
import operator

from harness import best, goal as verdict

import zarvikpy as zx  # noqa: E402
from zarvikpy import nlcalc  # noqa: E402


def report(what, seconds, baseline=None, goal=None):
    line = f"{what:<52} {seconds * 1e3:10.2f} ms"
    if baseline is not None:
        ratio = baseline / seconds
        line += f"   {ratio:6.2f}x faster than the baseline"
        if goal is not None:
            line += "   " + verdict(ratio, at_least=goal, unit="x")
    print(line)


def report_slower(what, seconds, baseline, limit):
    ratio = seconds / baseline
    print(f"{what:<52} {seconds * 1e3:10.2f} ms   ratio {ratio:6.2f}   {verdict(ratio, limit)}")


def main():
    n = 10**5
    m = zx.Model()
    x = m.addMVar(n)
    m.update()
    variables = x.tolist()
    print(f"x: {n} variables")

    # exp(x) + 2 x as one array against the same trees built one element at a time.
    t_loop = best(lambda: [nlcalc.exp(v) + 2 * v for v in variables], repeat=5)
    t_array = best(lambda: nlcalc.exp(x) + 2 * x, repeat=5)
    report("scalar loop: exp(v) + 2 * v (baseline)", t_loop)
    report("nlcalc.exp(x) + 2 * x", t_array, t_loop, 5)

    # The sum of all cells against folding the scalar + over them.
    e = nlcalc.exp(x)
    cells = [e[i].item() for i in range(n)]
    t_reduce = best(lambda: functools.reduce(operator.add, cells), repeat=3)
    t_sum = best(e.sum, repeat=3)
    report("functools.reduce(operator.add, cells) (baseline)", t_reduce)
    report("n.sum()", t_sum, t_reduce, 5)

    # hstack of ten compact linear arrays (the result is full) against converting them.
    k = 10**4
    parts = []
    for _ in range(10):
        y = m.addMVar(k)
        parts.append(y + 1.0)
    m.update()
    assert all(p._is_compact for p in parts)
    t_full = best(lambda: [p._to_full() for p in parts], repeat=5)
    t_stack = best(lambda: zx.hstack(parts), repeat=5)
    report("ten _to_full() calls (baseline)", t_full)
    report_slower("hstack of ten compact (10**4,) MLinExpr", t_stack, t_full, 2)


if __name__ == "__main__":
    main()
