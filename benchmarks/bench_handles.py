"""Whole-array attribute access and MVar.fromlist against the floor of their work, with the
element-by-element baselines shown beside."""
import ctypes

from harness import best as timed_best
from harness import goal, library

import numpy as np  # noqa: E402

from zarvikpy._attrbridge import _getattr, _setattr  # noqa: E402
from zarvikpy._gridexpr import MVar  # noqa: E402
from zarvikpy._model import Model  # noqa: E402

N = 10 ** 6
REPEAT = 3

COUNTED = ("ZVKgetattrinfo", "ZVKgetdblattrlist", "ZVKsetdblattrlist", "ZVKgetdblattrelement",
           "ZVKsetdblattrelement")


def best(fn, repeat=REPEAT):
    """Best wall time of `repeat` runs and the library calls of one run."""
    return timed_best(fn, repeat, COUNTED)


def report(label, t_fast, c_fast, t_base, c_base, target, higher_is_better=True):
    ratio = t_base / t_fast
    print(f"  {label}")
    print(f"    whole array  : {t_fast * 1e3:9.1f} ms   library calls {c_fast}")
    print(f"    baseline     : {t_base * 1e3:9.1f} ms   library calls {c_base}")
    if higher_is_better:
        print(f"    speed-up     : {ratio:9.1f}x  {goal(ratio, at_least=target, unit='x')}")
    else:
        ratio = t_fast / t_base
        print(f"    time ratio   : {ratio:9.2f}   {goal(ratio, at_most=target)}")


def floor_of(model, flat, op):
    """What any whole-array read (op "get") or write ("set") must do, measured here: one visit
    of every element, the one list call of the library on ready indices, and for a read the
    list of floats the bridge returns and the result array made of it."""
    lib = library()
    fn = getattr(lib, f"ZVK{op}dblattrlist")
    fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                   ctypes.c_void_p]
    n = len(flat)
    ind = np.arange(n, dtype=np.int32)
    vals = np.linspace(0.0, 1.0, n)
    address = model._cmodel.address

    def call():
        assert fn(address, b"LB", n, ind.ctypes.data, vals.ctypes.data) == 0

    t_visit = best(lambda: np.fromiter(flat, dtype=object, count=n))[0]
    t_call = best(call)[0]
    t_result = 0.0
    if op == "get":
        floats = vals.tolist()
        t_result = (best(vals.tolist)[0] +
                    best(lambda: np.fromiter(floats, dtype=np.float64, count=n))[0])
    return t_visit + t_call + t_result, (t_visit, t_call, t_result)


def report_floor(label, t, floor, parts, target):
    ratio = t / floor
    print(f"  {label}")
    print(f"    floor        : {floor * 1e3:9.1f} ms   (visit {parts[0] * 1e3:.1f}, library call "
          f"{parts[1] * 1e3:.1f}, result {parts[2] * 1e3:.1f})")
    print(f"    time ratio   : {ratio:9.2f}   {goal(ratio, at_most=target)}")


def main():
    model = Model("bench")
    x = model.addMVar(N)
    model.update()
    flat = x.tolist()
    values = np.linspace(0.0, 1.0, N)
    print(f"{N} variables, best of {REPEAT} runs each")

    # Baselines make the same result from the same input, one variable at a time: the read
    # gathers the values into an array of the handle's shape, the write takes them from the
    # array. The variables' list is made once, outside the timing.
    t_get, c_get = best(lambda: x.getAttr("LB"))
    t_eget, c_eget = best(lambda: np.array([_getattr(v, "LB") for v in flat]).reshape(x.shape))
    report("getAttr('LB')  vs  _getattr per variable", t_get, c_get, t_eget, c_eget, 20)
    floor, parts = floor_of(model, flat, "get")
    report_floor("getAttr('LB')  vs  the floor of a whole-array read", t_get, floor, parts, 2)

    def one_by_one():
        for v, val in zip(flat, values):
            _setattr(v, "LB", val)

    t_set, c_set = best(lambda: x.setAttr("LB", values))
    t_eset, c_eset = best(one_by_one)
    report("setAttr('LB', array)  vs  _setattr per variable", t_set, c_set, t_eset, c_eset, 20)
    floor, parts = floor_of(model, flat, "set")
    report_floor("setAttr('LB', array)  vs  the floor of a whole-array write", t_set, floor,
                 parts, 2)
    model.update()
    assert np.array_equal(x.getAttr("LB"), values)

    t_from, _ = best(lambda: MVar.fromlist(flat), 7)
    t_iter, _ = best(lambda: np.fromiter(flat, dtype=object, count=len(flat)), 7)
    report("MVar.fromlist  vs  numpy.fromiter into an object array", t_from, {}, t_iter, {},
           3, higher_is_better=False)
    model.dispose()


if __name__ == "__main__":
    main()
