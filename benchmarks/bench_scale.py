"""Models of a million elements: variables made and numbered, and their index array, against
what bare Python objects and numpy cost for the same count. The index array reads every
variable's object and a field of it; its floor is numpy copying the variables' object array,
which touches every element's object as well (it counts one more reference on each)."""
import itertools

from harness import calls_of, goal, interleaved, median, paired

import numpy as np  # noqa: E402

from zarvikpy._model import Model  # noqa: E402

N = 10 ** 6
ROUNDS = 5


def main():
    def build():
        m = Model("bench")
        x = m.addMVar((1000, 1000))
        m.update()
        return m, x

    # first, on elements made into fresh memory: a process that freed millions of elements
    # before hands out scattered blocks, and reading them then costs about twice as much
    m, x = build()
    flat = x.reshape(-1)
    t_idx, t_arange, t_copy = interleaved(
        [flat._idxarr, lambda: np.arange(N, dtype=np.int32), flat._vararr.copy], rounds=11,
        repeat=2)
    ratio = paired(t_idx, t_copy)
    t_idx, t_arange, t_copy = median(t_idx), median(t_arange), median(t_copy)
    assert (flat._idxarr() == np.arange(N)).all()
    print("  x._idxarr() of 10^6 variables; medians of 11 interleaved rounds")
    print(f"    index array  : {t_idx * 1e3:9.2f} ms  {t_idx / N * 1e9:6.2f} ns per variable")
    print(f"    numpy.arange : {t_arange * 1e3:9.2f} ms  (never reads a variable)")
    print(f"    object copy  : {t_copy * 1e3:9.2f} ms  {t_copy / N * 1e9:6.2f} ns per variable"
          "  (the floor)")
    print(f"    time ratio   : {t_idx / t_arange:9.2f}x  against numpy.arange")
    print(f"    time ratio   : {ratio:9.2f}x  against the object copy  "
          f"{goal(ratio, 1, unit='x')}")
    del m, x, flat

    calls = calls_of(build, ("ZVKaddvars", "ZVKaddvar", "ZVKupdatemodel"))
    t_vars, t_objs = interleaved(
        [build, lambda: list(map(object.__new__, itertools.repeat(object, N)))], rounds=ROUNDS)
    ratio = paired(t_vars, t_objs)
    t_vars, t_objs = median(t_vars), median(t_objs)
    print(f"  addMVar((1000, 1000)) + update(); medians of {ROUNDS} interleaved rounds")
    print(f"    model        : {t_vars * 1e3:9.1f} ms  {t_vars / N * 1e9:6.1f} ns per variable"
          f"   library calls {calls}")
    print(f"    bare objects : {t_objs * 1e3:9.1f} ms  {t_objs / N * 1e9:6.1f} ns per object")
    print(f"    time ratio   : {ratio:9.2f}x  {goal(ratio, 3, unit='x')}")


if __name__ == "__main__":
    main()
