"""Whole-array attribute access and MVar.fromlist against the floor of their work, with the
element-by-element baselines shown beside."""
import ctypes

from harness import calls_of, goal, interleaved, library, median, paired, per_round

import numpy as np  # noqa: E402

from zarvikpy._attrbridge import _getattr, _setattr  # noqa: E402
from zarvikpy._gridexpr import MVar  # noqa: E402
from zarvikpy._model import Model  # noqa: E402

N = 10 ** 6
ROUNDS = 5

COUNTED = ("ZVKgetattrinfo", "ZVKgetdblattrlist", "ZVKsetdblattrlist", "ZVKgetdblattrelement",
           "ZVKsetdblattrelement")


def calls(fn):
    return calls_of(fn, COUNTED)


def report(label, t_fast, c_fast, t_base, c_base, target, higher_is_better=True):
    """Median times of the rounds; the ratio is the median of the rounds' own."""
    print(f"  {label}")
    print(f"    whole array  : {median(t_fast) * 1e3:9.1f} ms   library calls {c_fast}")
    print(f"    baseline     : {median(t_base) * 1e3:9.1f} ms   library calls {c_base}")
    if higher_is_better:
        ratio = paired(t_base, t_fast)
        print(f"    speed-up     : {ratio:9.1f}x  {goal(ratio, at_least=target, unit='x')}")
    else:
        ratio = paired(t_fast, t_base)
        print(f"    time ratio   : {ratio:9.2f}   {goal(ratio, at_most=target)}")


def floor_parts(model, flat, op):
    """What any whole-array read (op "get") or write ("set") must do: one visit of every
    element, the one list call of the library on ready indices, and for a read the list of
    floats the bridge returns and the result array made of it; each part a function to time."""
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

    parts = [lambda: np.fromiter(flat, dtype=object, count=n), call]
    if op == "get":
        floats = vals.tolist()
        parts += [vals.tolist, lambda: np.fromiter(floats, dtype=np.float64, count=n)]
    return parts


def against_floor(label, stmt, parts, target):
    """The statement timed in rounds with each part of its floor; the ratio is the median over
    rounds of the statement against the sum of the parts of the same round."""
    t, *times = interleaved([stmt, *parts], rounds=ROUNDS, repeat=2)
    floor = per_round(*times)
    visit, call, *result = (median(p) * 1e3 for p in times)
    ratio = paired(t, floor)
    print(f"  {label}")
    print(f"    floor        : {median(floor) * 1e3:9.1f} ms   (visit {visit:.1f}, library call "
          f"{call:.1f}, result {sum(result):.1f})")
    print(f"    time ratio   : {ratio:9.2f}   {goal(ratio, at_most=target)}")


def main():
    model = Model("bench")
    x = model.addMVar(N)
    model.update()
    flat = x.tolist()
    values = np.linspace(0.0, 1.0, N)
    print(f"{N} variables; medians of {ROUNDS} interleaved rounds")

    # Baselines make the same result from the same input, one variable at a time: the read
    # gathers the values into an array of the handle's shape, the write takes them from the
    # array. The variables' list is made once, outside the timing.
    def get():
        return x.getAttr("LB")

    def get_each():
        return np.array([_getattr(v, "LB") for v in flat]).reshape(x.shape)

    t_get, t_eget = interleaved([get, get_each], rounds=ROUNDS, repeat=2)
    report("getAttr('LB')  vs  _getattr per variable", t_get, calls(get), t_eget,
           calls(get_each), 20)
    against_floor("getAttr('LB')  vs  the floor of a whole-array read", get,
                  floor_parts(model, flat, "get"), 2)

    def put():
        x.setAttr("LB", values)

    def put_each():
        for v, val in zip(flat, values):
            _setattr(v, "LB", val)

    t_set, t_eset = interleaved([put, put_each], rounds=ROUNDS, repeat=2)
    report("setAttr('LB', array)  vs  _setattr per variable", t_set, calls(put), t_eset,
           calls(put_each), 20)
    against_floor("setAttr('LB', array)  vs  the floor of a whole-array write", put,
                  floor_parts(model, flat, "set"), 2)
    model.update()
    assert np.array_equal(x.getAttr("LB"), values)

    t_from, t_iter = interleaved([lambda: MVar.fromlist(flat),
                                  lambda: np.fromiter(flat, dtype=object, count=len(flat))],
                                 rounds=ROUNDS, repeat=3)
    report("MVar.fromlist  vs  numpy.fromiter into an object array", t_from, {}, t_iter, {},
           3, higher_is_better=False)
    model.dispose()


if __name__ == "__main__":
    main()
