"""Nonlinear expression arrays: element-wise trees, sums and stacking against baselines."""
import functools
import operator

from harness import interleaved, median, paired, goal as verdict

import zarvikpy as zx  # noqa: E402
from zarvikpy import nlcalc  # noqa: E402


def report(what, seconds, ratio=None, goal=None):
    """With `ratio`, how many times faster than the baseline the figure is."""
    line = f"{what:<52} {seconds * 1e3:10.2f} ms"
    if ratio is not None:
        line += f"   {ratio:6.2f}x faster than the baseline"
        if goal is not None:
            line += "   " + verdict(ratio, at_least=goal, unit="x")
    print(line)


def report_slower(what, seconds, ratio, limit):
    print(f"{what:<52} {seconds * 1e3:10.2f} ms   ratio {ratio:6.2f}   {verdict(ratio, limit)}")


def main():
    n = 10**5
    m = zx.Model()
    x = m.addMVar(n)
    m.update()
    variables = x.tolist()
    print(f"x: {n} variables")

    # exp(x) + 2 x as one array against the same trees built one element at a time. Most of
    # the loop's time is the collector's full collections, whose cost varies from round to
    # round: the ratio is the median of rounds that time both.
    t_loop, t_array = interleaved([lambda: [nlcalc.exp(v) + 2 * v for v in variables],
                                   lambda: nlcalc.exp(x) + 2 * x], repeat=2)
    report("scalar loop: exp(v) + 2 * v (baseline)", median(t_loop))
    report("nlcalc.exp(x) + 2 * x", median(t_array), paired(t_loop, t_array), 5)

    # The sum of all cells against folding the scalar + over them.
    e = nlcalc.exp(x)
    cells = [e[i].item() for i in range(n)]
    t_reduce, t_sum = interleaved([lambda: functools.reduce(operator.add, cells), e.sum],
                                   repeat=2)
    report("functools.reduce(operator.add, cells) (baseline)", median(t_reduce))
    report("n.sum()", median(t_sum), paired(t_reduce, t_sum), 5)

    # hstack of ten compact linear arrays (the result is full) against converting them.
    k = 10**4
    parts = []
    for _ in range(10):
        y = m.addMVar(k)
        parts.append(y + 1.0)
    m.update()
    assert all(p._is_compact for p in parts)
    t_full, t_stack = interleaved([lambda: [p._to_full() for p in parts],
                                   lambda: zx.hstack(parts)], rounds=7, repeat=3)
    report("ten _to_full() calls (baseline)", median(t_full))
    report_slower("hstack of ten compact (10**4,) MLinExpr", median(t_stack),
                  paired(t_stack, t_full), 2)


if __name__ == "__main__":
    main()
