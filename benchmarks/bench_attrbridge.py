"""Whole-list attribute access against element-by-element access through the attribute bridge."""
import ctypes
import sys
import time

from harness import call_counts, goal, library

import zarvikpy._attrbridge as ab  # noqa: E402
from zarvikpy._core import Var  # noqa: E402
from zarvikpy._model import Model  # noqa: E402

DOUBLE = 2

lib = library()
lib.ZVKaddvars.argtypes = [ctypes.c_void_p, ctypes.c_int] + [ctypes.c_void_p] * 5
lib.ZVKupdatemodel.argtypes = [ctypes.c_void_p]


class Handle:
    """What the bridge reads of a matrix handle over all the variables."""

    _typename = "MVar"
    _typeenum = 1

    def __init__(self, cmodel):
        self._cmodel = cmodel


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main(n):
    model = Model("bench")
    address = model._cmodel.address
    assert lib.ZVKaddvars(address, n, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(address) == 0
    variables = [Var(model._cmodel, i) for i in range(n)]
    handle = Handle(model._cmodel)
    indices = list(range(n))
    values = [0.25 * i for i in range(n)]
    print(f"{n} double values of the variable attribute LB")

    lib.ZVK_test_resetcounts()
    t_put, _ = timed(lambda: ab._settypedattrlist(handle, "LB", DOUBLE, indices, values))
    t_get, got = timed(lambda: ab._gettypedattrlist(handle, "LB", DOUBLE, indices))
    assert got == values
    c = call_counts(["ZVKsetdblattrlist", "ZVKgetdblattrlist", "ZVKsetdblattrelement",
                     "ZVKgetdblattrelement"])
    print(f"  list write : {t_put * 1e3:9.1f} ms   library calls {c['ZVKsetdblattrlist']} "
          f"(element setter {c['ZVKsetdblattrelement']})")
    print(f"  list read  : {t_get * 1e3:9.1f} ms   library calls {c['ZVKgetdblattrlist']} "
          f"(element getter {c['ZVKgetdblattrelement']})")

    # Baseline: the same values one element at a time.
    setattr_, getattr_ = ab._setattr, ab._getattr
    values2 = [v + 1.0 for v in values]

    def put_each():
        for var, v in zip(variables, values2):
            setattr_(var, "LB", v)

    lib.ZVK_test_resetcounts()
    t_put1, _ = timed(put_each)
    t_get1, got = timed(lambda: [getattr_(var, "LB") for var in variables])
    assert got == values2
    c = call_counts(["ZVKsetdblattrelement", "ZVKgetdblattrelement"])
    print(f"  one by one write : {t_put1 * 1e3:9.1f} ms   library calls "
          f"{c['ZVKsetdblattrelement']}")
    print(f"  one by one read  : {t_get1 * 1e3:9.1f} ms   library calls "
          f"{c['ZVKgetdblattrelement']}")
    both = (t_put1 + t_get1) / (t_put + t_get)
    print(f"  ratio write {t_put1 / t_put:6.1f}x   read {t_get1 / t_get:6.1f}x   "
          f"read+write {both:6.1f}x   {goal(both, at_least=20, unit='x')}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10**6)
