"""Whole-list attribute access against element-by-element access through the attribute bridge."""
import ctypes
import sys

from harness import call_counts, goal, interleaved, library, median, paired, per_round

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

    setattr_, getattr_ = ab._setattr, ab._getattr
    values2 = [v + 1.0 for v in values]

    def put_list():
        ab._settypedattrlist(handle, "LB", DOUBLE, indices, values)

    def get_list():
        return ab._gettypedattrlist(handle, "LB", DOUBLE, indices)

    # Baseline: the same values one element at a time.
    def put_each():
        for var, v in zip(variables, values2):
            setattr_(var, "LB", v)

    def get_each():
        return [getattr_(var, "LB") for var in variables]

    lib.ZVK_test_resetcounts()
    put_list()
    assert get_list() == values
    c = call_counts(["ZVKsetdblattrlist", "ZVKgetdblattrlist", "ZVKsetdblattrelement",
                     "ZVKgetdblattrelement"])
    put_each()
    assert get_each() == values2
    c1 = call_counts(["ZVKsetdblattrelement", "ZVKgetdblattrelement"])
    t_put, t_get, t_put1, t_get1 = interleaved([put_list, get_list, put_each, get_each])
    print(f"  medians of {len(t_put)} interleaved rounds")
    print(f"  list write : {median(t_put) * 1e3:9.1f} ms   library calls "
          f"{c['ZVKsetdblattrlist']} (element setter {c['ZVKsetdblattrelement']})")
    print(f"  list read  : {median(t_get) * 1e3:9.1f} ms   library calls "
          f"{c['ZVKgetdblattrlist']} (element getter {c['ZVKgetdblattrelement']})")
    print(f"  one by one write : {median(t_put1) * 1e3:9.1f} ms   library calls "
          f"{c1['ZVKsetdblattrelement'] - c['ZVKsetdblattrelement']}")
    print(f"  one by one read  : {median(t_get1) * 1e3:9.1f} ms   library calls "
          f"{c1['ZVKgetdblattrelement'] - c['ZVKgetdblattrelement']}")
    both = paired(per_round(t_put1, t_get1), per_round(t_put, t_get))
    print(f"  ratio write {paired(t_put1, t_put):6.1f}x   read {paired(t_get1, t_get):6.1f}x   "
          f"read+write {both:6.1f}x   {goal(both, at_least=20, unit='x')}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10**6)
