"""An operand that dies with its operator gives the same result as one that something keeps: the
operator changes no object that anything else can still reach, and its result has the same
value, class, error and layout."""
import collections
import functools
import itertools
import operator
import weakref

import numpy as np
import pytest

from mlinexpr_support import model_with
from zarvikpy import _pendcons
from zarvikpy._core import LinExpr, QuadExpr
from zarvikpy._gridexpr import MLinExpr, MQuadExpr


def describe(o, x, y):
    """What a user can see of a result; variables by their place in x or y."""
    where = {id(v): (n, i) for n, a in (("x", x), ("y", y)) for i, v in enumerate(a._vararr.flat)}

    def var(v):
        return where.get(id(v), id(v))

    def cell(c):
        if isinstance(c, QuadExpr):
            return ("quad", cell(c._linexpr), [repr(k) for k in c._qcoeffs],
                    [var(v) for v in c._qvars1], [var(v) for v in c._qvars2])
        return ("lin", repr(c._constant), [repr(k) for k in c._coeffs],
                [var(v) for v in c._vars], c._pending)

    def arr(a):
        return (a.shape, a.flags.c_contiguous, a.flags.f_contiguous,
                [cell(c) for c in a.ravel(order="K")], [cell(c) for c in a.ravel()])

    if isinstance(o, MLinExpr):
        return ("MLinExpr", sorted(vars(o)),
                arr(o._learr) if not o._is_compact else ("compact", o._const.tolist()))
    if isinstance(o, MQuadExpr):
        return ("MQuadExpr", sorted(vars(o)), describe(o._ndle, x, y),
                arr(o._qearr) if not o._is_compact else "compact")
    if isinstance(o, _pendcons.VavoVidozo):
        return ("VavoVidozo", describe(o._lhs, x, y), o._sense, describe(o._rhs, x, y))
    if isinstance(o, (list, tuple, collections.deque)):
        return (type(o).__name__, [describe(i, x, y) for i in o])
    if isinstance(o, np.ndarray):
        return ("ndarray", o.dtype.str, o.tolist())
    if isinstance(o, float) and o != o:
        return "nan"
    return repr(o)


def outcome(fn, x, y, keep):
    """fn(k) builds operands through k: k(e) hands e on, and keeps it alive when `keep`."""
    kept = []

    def k(e):
        if keep:
            kept.append(e)
        return e

    seen = {}
    try:
        result = fn(k, x, y, seen)
    except Exception as exc:  # the same failure either way
        return ("raised", type(exc).__name__, str(exc))
    return ("returned", describe(result, x, y),
            {key: describe(v, x, y) for key, v in seen.items()},
            [describe(e, x, y) for e in kept])


def starmap_sum(k, x, y, seen):
    t = (k(x - y), 1.0)
    acc = []
    acc += itertools.starmap(operator.add, [t])
    seen["operand"], seen["result is operand"] = t[0], acc[0] is t[0]
    return acc


def deque_starmap(k, x, y, seen):
    t = (k(x * y), x)
    acc = collections.deque()
    acc += itertools.starmap(operator.sub, [t])
    seen["operand"], seen["result is operand"] = t[0], acc[0] is t[0]
    return acc


def partial_product(k, x, y, seen):
    p = functools.partial(operator.mul, k(x - y))
    acc = []
    acc += map(p, [3.0])
    seen["operand"] = p.args[0]
    return acc


def watched(part=lambda e: e):
    """A pass-through that holds a weak reference to (a part of) what it passes."""
    refs = []

    def watch(e):
        refs.append(weakref.ref(part(e)))
        return e
    watch.gives = lambda r: refs[0]() is not None and refs[0]() is part(r)
    return watch


def weakly_held(k, x, y, seen):
    w = watched()
    r = w(k(x - y)) + 1.0
    seen["weakref gives the result"] = w.gives(r)
    return r


def weakly_held_quadratic(k, x, y, seen):
    w = watched()
    r = w(k(x * y)) - x * x
    seen["weakref gives the result"] = w.gives(r)
    return r


def weakly_held_negated(k, x, y, seen):
    w = watched()
    r = -w(k(x - y))
    seen["weakref gives the result"] = w.gives(r)
    return r


def weakly_held_compared(k, x, y, seen):
    w = watched()
    r = w(k(x - y)) == 2.0
    seen["weakref gives the left side"] = w.gives(r._lhs)
    return r


def weakly_held_learr(k, x, y, seen):
    w = watched(lambda e: e._learr)
    r = w(k(x - y)) + x
    seen["weakref gives the result's cells"] = w.gives(r)
    return r


def weakly_held_ndle(k, x, y, seen):
    w = watched(lambda e: e._ndle)
    r = w(k(x * y)) + x * x
    seen["weakref gives the result's linear part"] = w.gives(r)
    return r


def finalized(k, x, y, seen):
    fins = []

    def watch(e):
        fins.append(weakref.finalize(e, len, ()))
        return e
    r = watch(k(x - y)) * 2.0
    seen["the operand's finalizer waits on the result"] = fins[0].alive and fins[0].peek()[0] is r
    return r


def tagged(k, x, y, seen):
    def tag(e):
        e.tag = 1
        return e
    r = tag(k(x - y)) - x
    seen["tag"] = hasattr(r, "tag")
    return r


def tagged_ndle(k, x, y, seen):
    def tag(e):
        e._ndle.tag = 1
        return e
    r = tag(k(x * y)) + x * x
    seen["tag"] = hasattr(r._ndle, "tag")
    return r


def fortran_cells(k, x, y, seen):
    def fortran(e):
        e._learr = np.asfortranarray(e._learr)
        return e
    return fortran(k(x - y)) + 1.0


def patched_init(k, x, y, seen):
    calls = []
    original = _pendcons.VavoVidozo.__init__

    def init(self, *a):
        calls.append(len(a))
        original(self, *a)
    _pendcons.VavoVidozo.__init__ = init
    try:
        r = k(x - y) <= 1.0
    finally:
        _pendcons.VavoVidozo.__init__ = original
    seen["init calls"] = calls
    return r


CASES = {
    "starmap sum": starmap_sum,
    "deque starmap": deque_starmap,
    "partial product": partial_product,
    "weakref": weakly_held,
    "weakref quadratic": weakly_held_quadratic,
    "weakref negation": weakly_held_negated,
    "weakref comparison": weakly_held_compared,
    "weakref on _learr": weakly_held_learr,
    "weakref on _ndle": weakly_held_ndle,
    "finalizer": finalized,
    "attribute": tagged,
    "attribute on _ndle": tagged_ndle,
    "fortran cells": fortran_cells,
    "patched VavoVidozo.__init__": patched_init,
}
# Comparisons written as operators: the right side as the constraint's constant
for rhs_name, rhs in [("0-d float array", np.array(2.0)), ("0-d int array", np.array(2)),
                      ("0-d bool array", np.array(True)), ("huge int", 10 ** 400),
                      ("nan", float("nan")), ("number", 2.5)]:
    CASES[f"<= {rhs_name}"] = lambda k, x, y, seen, rhs=rhs: k(x - y) <= rhs
    CASES[f">= {rhs_name}"] = lambda k, x, y, seen, rhs=rhs: k(x - y) >= rhs
    CASES[f"== {rhs_name}"] = lambda k, x, y, seen, rhs=rhs: k(x - y) == rhs
    CASES[f"reflected <= {rhs_name}"] = lambda k, x, y, seen, rhs=rhs: rhs <= k(x - y)
    CASES[f"reflected == {rhs_name}"] = lambda k, x, y, seen, rhs=rhs: rhs == k(x - y)
    CASES[f"quadratic <= {rhs_name}"] = lambda k, x, y, seen, rhs=rhs: k(x * y) <= rhs


@pytest.mark.parametrize("name", list(CASES))
def test_a_dying_operand_gives_what_a_kept_one_gives(name):
    m, (x, y) = model_with((2, 3), (2, 3))
    dying = outcome(CASES[name], x, y, keep=False)
    kept = outcome(CASES[name], x, y, keep=True)
    assert dying[:3] == kept[:3]
