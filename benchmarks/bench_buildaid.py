"""Speed of the model's variable and constraint families against baselines of the same run.
addVars is set against its floor: the same named variables made as addMVar makes them, and the
tuple keys and a plain dict of them, which addMVar does not make."""
import itertools

import numpy as np

from harness import best, calls_of, goal, interleaved, median, paired, per_round

from zarvikpy._buildaid import _genexpr_key  # noqa: E402
from zarvikpy._model import Model  # noqa: E402

ROUNDS = 5


def report(label, seconds, per=None, unit=""):
    extra = f"  ({seconds / per * 1e6:8.3f} us per {unit})" if per else ""
    print(f"  {label:<58s} {seconds * 1e3:10.2f} ms{extra}")


def fresh(fn):
    """Runs fn on a new model, disposing of it afterwards."""
    def run():
        m = Model()
        try:
            return fn(m)
        finally:
            m.dispose()
    return run


def calls(fn):
    """The library's variable calls of one run of fn."""
    return calls_of(fn, ["ZVKaddvars", "ZVKaddvar"])


def bench_add_vars():
    print("10^6 named variables: addVars(1000, 1000) against addMVar((1000, 1000)); medians of "
          f"{ROUNDS} interleaved rounds")
    add_mvar = fresh(lambda m: m.addMVar((1000, 1000), name="x"))
    add_vars = fresh(lambda m: m.addVars(1000, 1000, name="x"))

    def floor(m):
        x = m.addMVar((1000, 1000), name="x")
        keys = itertools.product(range(1000), range(1000))
        return dict(zip(keys, x._vararr.ravel().tolist()))

    t_mvar, t_vars, t_floor = interleaved([add_mvar, add_vars, fresh(floor)],
                                           rounds=ROUNDS, repeat=2)
    report("addMVar((1000, 1000), name='x') (baseline)", median(t_mvar), 10**6, "variable")
    report("addVars(1000, 1000, name='x')", median(t_vars), 10**6, "variable")
    report("addMVar, tuple keys and a dict of them (floor)", median(t_floor), 10**6, "variable")
    print(f"  library calls: addMVar {calls(add_mvar)}, addVars {calls(add_vars)}")
    print(f"  addVars / addMVar: {paired(t_vars, t_mvar):6.2f}")
    ratio = paired(t_vars, t_floor)
    print(f"  addVars / floor: {ratio:6.2f}  {goal(ratio, 2)}")


def bench_names():
    print("names of 300 x 3000 variables: each call with name='x' against the same call "
          f"without; medians of {ROUNDS} interleaved rounds")
    # a named call must also make one string per variable: at the least, what numpy's tolist()
    # of fixed-width names costs
    names = np.full(900_000, "x[299,2999]")
    for label, call in (("addMVar((300, 3000))", lambda m, **kw: m.addMVar((300, 3000), **kw)),
                        ("addVars(300, 3000)", lambda m, **kw: m.addVars(300, 3000, **kw))):
        t_strs, t_plain, t_named = interleaved(
            [names.tolist, fresh(lambda m: call(m)), fresh(lambda m: call(m, name="x"))],
            rounds=ROUNDS, repeat=2)
        report("one str per variable, names.tolist() (floor)", median(t_strs), 900_000,
               "variable")
        report(f"{label} without names (baseline)", median(t_plain), 900_000, "variable")
        report(f"{label} with name='x'", median(t_named), 900_000, "variable")
        ratio = paired(t_named, per_round(t_plain, t_strs))
        print(f"  named / unnamed: {paired(t_named, t_plain):6.2f};  named / (unnamed + "
              f"strings): {ratio:6.2f}  {goal(ratio, 2)}")


def bench_genexpr_keys():
    n_i, n_j = 1000, 100
    I, J = range(n_i), range(n_j)
    n = n_i * n_j
    print(f"generator keys over {n} items: (x[i, j] <= y[i] for i in I for j in J)")

    def drawn():
        g = ((i, j) for i in I for j in J)
        for _ in g:
            pass

    def keyed():
        g = ((i, j) for i in I for j in J)
        key = _genexpr_key(g)
        for _ in g:
            key()

    t_plain = best(drawn)
    report("drawing the items alone (baseline)", t_plain, n, "item")
    t_keyed = best(keyed)
    report("drawing the items and reading each key", t_keyed, n, "item")
    per = (t_keyed - t_plain) / n
    print(f"  key function cost: {per * 1e6:6.3f} us per item {goal(per * 1e6, 1)}")

    def build(m):
        x = m.addVars(I, J)
        y = m.addVars(I)
        return x, y

    def constrs(m):
        x, y = build(m)
        return m.addConstrs(x[i, j] <= y[i] for i in I for j in J)

    t_build = best(fresh(build), repeat=1)
    t_all = best(fresh(constrs), repeat=1)
    report("addConstrs of those items (variables' time taken off)", t_all - t_build, n,
           "constraint")


if __name__ == "__main__":
    bench_add_vars()
    bench_names()
    bench_genexpr_keys()
