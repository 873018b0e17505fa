"""An operand that dies with its operator gives the same result as one that something keeps: the
operator changes no object that anything else can still reach, and its result has the same
value, class, error and layout, whatever the interpreter, the operand or its class are up to."""
import collections
import functools
import gc
import itertools
import operator
import sys
import threading
import warnings
import weakref

import numpy as np
import pytest
import scipy.sparse as sp

from mlinexpr_support import describe, first_difference, model_with
from zarvikpy import _pendcons, nlcalc
from zarvikpy._core import LinExpr, NLExpr, QuadExpr, Var
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MQuadExpr, MVar

SHAPE = (8, 8)


def outcome(fn, x, y, keep, turned_full=None, result_parts=None):
    """fn(k, ...) builds operands through k: k(e) hands e on, and keeps it alive when `keep`
    until k.release() (or the end). Everything older is frozen while fn runs: the collector
    then hands out only what the run makes, at a cost that does not grow with what earlier
    tests left alive. Gives what the run returned or raised, the kept operands it changed, and
    what of the kept operands and of the things the run holds the result shares a part with.
    With a list `turned_full`, a kept compact operand may come out in the full form of its
    value, and is noted there; `result_parts` reads what the result may write through."""
    kept, before = [], []

    def k(e):
        global _looking
        if keep:
            kept.append(e)
            _looking = True  # hooks that look around do not count the harness's own look
            try:
                full = (describe(e._to_full(), x, y)
                        if turned_full is not None and type(e) is MLinExpr and e._is_compact else None)
                before.append((describe(e, x, y), full))
            finally:
                _looking = False
        return e
    k.release = kept.clear

    seen = {}
    gc.freeze()
    try:
        result = fn(k, x, y, seen)
    except Exception as exc:  # the same failure either way
        return ("raised", type(exc).__name__, str(exc)), [], []
    finally:
        gc.unfreeze()
    # an operand kept alive is not changed by the operators
    changed = []
    for e, (b, full) in zip(kept, before):
        now = describe(e, x, y)
        if now == full:
            turned_full.append(b)
        elif now != b:
            changed.append(b)
    # nor does the result share a part with one, or with what the run holds: an in-place
    # operator on the result would change that too
    mine = (result_parts or mutable_parts)(result)
    holders = [*seen.items(), *((f"kept operand #{i}", e) for i, e in enumerate(kept))]
    shared = [name for name, o in holders if mine & mutable_parts(o)]
    return ("returned", describe(result, x, y),
            {key: describe(v, x, y) for key, v in seen.items()}), changed, shared


def mutable_parts(o):
    """The ids of what an in-place operator may write through o: expression arrays, their
    state, their cell arrays with the arrays these view, the cells, their term lists and
    linear parts. A compact array's matrices and variable arrays are shared read-only by
    design; numbers, variables, variable arrays and trees are never written to."""
    out, todo = set(), [o]
    while todo:
        o = todo.pop()
        if id(o) in out:
            continue
        if isinstance(o, (MLinExpr, MQuadExpr, MNLExpr, _pendcons.VavoVidozo)):
            state = vars(o)
            out |= {id(o), id(state)}
            parts = state.get("_matmulparts")
            if parts is not None:
                out.add(id(parts))
            todo += [v for key, v in state.items() if key != "_matmulparts"]
        elif isinstance(o, np.ndarray):
            out.add(id(o))
            base = o.base
            while isinstance(base, np.ndarray):
                out.add(id(base))
                base = base.base
            if o.dtype == object:
                for c in o.ravel().tolist():
                    if type(c) is LinExpr:  # most cells: read here, not queued
                        out.update((id(c), id(c._coeffs), id(c._vars)))
                    elif type(c) is QuadExpr and type(c._linexpr) is LinExpr:
                        lin = c._linexpr
                        out.update((id(c), id(c._qcoeffs), id(c._qvars1), id(c._qvars2),
                                    id(lin), id(lin._coeffs), id(lin._vars)))
                    else:
                        todo.append(c)
        elif isinstance(o, QuadExpr):
            out |= {id(o), id(o._qcoeffs), id(o._qvars1), id(o._qvars2)}
            todo.append(o._linexpr)
        elif isinstance(o, LinExpr):
            out |= {id(o), id(o._coeffs), id(o._vars)}
        elif isinstance(o, NLExpr):
            out.add(id(o))
        elif isinstance(o, (list, tuple, collections.deque)):
            out.add(id(o))
            todo += o
        elif isinstance(o, dict):
            out.add(id(o))
            todo += o.values()
    return out

_looking = False


def live_expressions(x, y):
    """What code that runs in the middle of an operator can find of the expression arrays made
    since the run began: the collector hands them all out, dying operands included. Hooks
    that the look itself sets off by reading their state do not look again."""
    global _looking
    was, _looking = _looking, True
    try:
        return sorted(repr(describe(o, x, y)) for o in gc.get_objects()
                      if type(o) in (MLinExpr, MQuadExpr) and vars(o))
    finally:
        _looking = was


CASES = {}


def case(fn):
    CASES[fn.__name__.replace("_", " ")] = fn
    return fn


# ---- held by something else while the operator runs

@case
def starmap_sum(k, x, y, seen):
    t = (k(x - y), 1.0)
    acc = []
    acc += itertools.starmap(operator.add, [t])
    seen["operand"], seen["result is operand"] = t[0], acc[0] is t[0]
    return acc


@case
def deque_starmap(k, x, y, seen):
    t = (k(x * y), x)
    acc = collections.deque()
    acc += itertools.starmap(operator.sub, [t])
    seen["operand"], seen["result is operand"] = t[0], acc[0] is t[0]
    return acc


@case
def starmap_negation(k, x, y, seen):
    t = (k(x - y),)
    acc = []
    acc += itertools.starmap(operator.neg, [t])
    seen["operand"] = t[0]
    return acc


@case
def starmap_comparison(k, x, y, seen):
    t = (k(x - y), 1.0)
    acc = []
    acc += itertools.starmap(operator.le, [t])
    seen["operand"] = t[0]
    return acc


@case
def partial_product(k, x, y, seen):
    p = functools.partial(operator.mul, k(x - y))
    acc = []
    acc += map(p, [3.0])
    seen["operand"] = p.args[0]
    return acc


@case
def partial_reflected_sum(k, x, y, seen):
    p = functools.partial(operator.add, 2.0)
    acc = []
    acc += map(p, [k(x - y)])
    return acc


@case
def list_map(k, x, y, seen):
    held = [k(x - y)]
    acc = []
    acc += map(operator.add, held, [x])
    seen["operand"] = held[0]
    return acc


@case
def dict_values(k, x, y, seen):
    held = {"e": k(x - y)}
    acc = []
    acc += map(operator.truediv, held.values(), [4.0])
    seen["operand"] = held["e"]
    return acc


@case
def closure_cell(k, x, y, seen):
    cell = (lambda e: lambda: e)(k(x - y)).__closure__[0]
    acc = []
    acc += map(operator.sub, [cell.cell_contents], [y])
    seen["operand"] = cell.cell_contents
    return acc


class _LeftAsksRight(MVar):
    """A variable array whose `+` asks the right operand's reflected sum itself and hands
    that operand back beside the sum."""

    def __add__(self, other):
        return other.__radd__(self), other


@case
def reflected_sum_asked_by_the_left_class(k, x, y, seen):
    r, seen["operand"] = _LeftAsksRight(x._vararr) + k(x - y)
    return r


@case
def sum_accumulator(k, x, y, seen):
    # the running total is held by sum() alone
    acc = []
    acc += map(sum, [[k(x - y), x, y]], [0.0])
    return acc


@case
def reduce_accumulator(k, x, y, seen):
    return functools.reduce(operator.add, [k(x - y), x, 1.0, y])


@case
def generator_local(k, x, y, seen):
    def keep(e):
        yield
        yield e
    g = keep(k(x - y))
    next(g)
    acc = []
    acc += map(operator.add, g, [1.0])
    return acc


@case
def locals_snapshot(k, x, y, seen):
    def f():
        e = k(x - y)
        snap = locals()
        del e
        return snap["e"] + 1.0, snap
    r, snap = f()
    seen["snapshot"] = snap["e"]
    return r


# ---- reachable or observable through the operand, its array, cells or lists

def watched(part=lambda e: e):
    """A pass-through that holds a weak reference to (a part of) what it passes."""
    refs = []

    def watch(e):
        refs.append(weakref.ref(part(e)))
        return e
    watch.gives = lambda r: refs[0]() is not None and refs[0]() is part(r)
    return watch


@case
def weakly_held(k, x, y, seen):
    w = watched()
    r = w(k(x - y)) + 1.0
    seen["weakref gives the result"] = w.gives(r)
    return r


@case
def weakly_held_quadratic(k, x, y, seen):
    w = watched()
    r = w(k(x * y)) - x * x
    seen["weakref gives the result"] = w.gives(r)
    return r


@case
def weakly_held_negated(k, x, y, seen):
    w = watched()
    r = -w(k(x - y))
    seen["weakref gives the result"] = w.gives(r)
    return r


@case
def weakly_held_compared(k, x, y, seen):
    w = watched()
    r = w(k(x - y)) == 2.0
    seen["weakref gives the left side"] = w.gives(r._lhs)
    return r


@case
def weakly_held_learr(k, x, y, seen):
    w = watched(lambda e: e._learr)
    r = w(k(x - y)) + x
    seen["weakref gives the result's cells"] = w.gives(r)
    return r


@case
def weakly_held_ndle(k, x, y, seen):
    w = watched(lambda e: e._ndle)
    r = w(k(x * y)) + x * x
    seen["weakref gives the result's linear part"] = w.gives(r)
    return r


@case
def weakly_held_qearr(k, x, y, seen):
    w = watched(lambda e: e._qearr)
    r = w(k(x * y)) + x * x
    seen["weakref gives the result's cells"] = w.gives(r)
    return r


@case
def weak_callback_on_array(k, x, y, seen):
    # the callback runs as the operand's array goes, and looks at every expression alive
    found = []

    def watch(e):
        look = cells_of(e)
        refs.append(weakref.ref(e._learr, lambda _: found.append(look(x, y))))
        return e
    refs = []
    r = watch(k(x - y)) * 3.0
    k.release()
    seen["found"] = found
    return r


def cells_seen(x, y):
    """The quadratic cells alive, as the collector hands them out."""
    return sorted(repr(describe(o, x, y)) for o in gc.get_objects() if type(o) is QuadExpr
                  and o._qcoeffs)


def cells_of(e):
    """What code can find of e's cells by the collector, e being gone, as a function."""
    ids = {id(c) for a in ((e._learr,) if isinstance(e, MLinExpr) else (e._qearr,)) for c in a.flat}
    return lambda x, y: sorted(repr(describe(o, x, y)) for o in gc.get_objects()
                               if type(o) in (LinExpr, QuadExpr) and id(o) in ids)


@case
def weak_callback_on_operand(k, x, y, seen):
    # the callback runs as the operand goes, and looks at its cells
    found = []

    def watch(e):
        look = cells_of(e)
        refs.append(weakref.ref(e, lambda _: found.append(look(x, y))))
        return e
    refs = []
    r = watch(k(x - y)) + 1.0
    k.release()
    seen["found"] = found
    return r


@case
def finalizer_on_quadratic_operand(k, x, y, seen):
    found = []

    def watch(e):
        look = cells_of(e)
        weakref.finalize(e, lambda: found.append(look(x, y)))
        return e
    r = watch(k(x * y)) + x * y
    k.release()
    seen["found"] = found
    return r


@case
def finalized(k, x, y, seen):
    fins = []

    def watch(e):
        fins.append(weakref.finalize(e, len, ()))
        return e
    r = watch(k(x - y)) * 2.0
    seen["the operand's finalizer waits on the result"] = fins[0].alive and fins[0].peek()[0] is r
    return r


@case
def tagged(k, x, y, seen):
    def tag(e):
        e.tag = 1
        return e
    r = k(tag(x - y)) - x
    seen["tag"] = hasattr(r, "tag")
    return r


@case
def tagged_ndle(k, x, y, seen):
    def tag(e):
        e._ndle.tag = 1
        return e
    r = k(tag(x * y)) + x * x
    seen["tag"] = hasattr(r._ndle, "tag")
    return r


def holding(part, seen, name):
    def hold(e):
        seen[name] = part(e)
        return e
    return hold


@case
def dict_held(k, x, y, seen):
    return holding(vars, seen, "dict")(k(x - y)) + 1.0


@case
def learr_held(k, x, y, seen):
    return holding(lambda e: e._learr, seen, "cells")(k(x - y)) + 1.0


@case
def cell_held(k, x, y, seen):
    return holding(lambda e: e._learr[1, 2], seen, "cell")(k(x - y)) + x


@case
def cell_list_held(k, x, y, seen):
    return holding(lambda e: e._learr[0, 1]._coeffs, seen, "coefficients")(k(x - y)) - y


@case
def quad_cell_list_held(k, x, y, seen):
    return holding(lambda e: e._qearr[0, 1]._qvars2, seen, "variables")(k(x * y)) + x * y


@case
def quad_cell_linear_part_held(k, x, y, seen):
    return holding(lambda e: e._qearr[1, 1]._linexpr, seen, "linear part")(k(x * y)) + y * y


@case
def cell_shared_with_another_array(k, x, y, seen):
    other = x + 0.0

    def share(e):
        other._learr[1, 1] = e._learr[0, 0]
        return e
    r = share(k(x - y)) + 1.0
    seen["other"] = other
    return r


@case
def array_shared_with_another_expression(k, x, y, seen):
    def share(e):
        seen["other"] = MLinExpr(e._learr)
        return e
    return share(k(x - y)) + 1.0


@case
def view_array(k, x, y, seen):
    def view(e):
        e._learr = e._learr[:, :]
        return e
    return k(view(x - y)) + 1.0


@case
def fortran_cells(k, x, y, seen):
    def fortran(e):
        e._learr = np.asfortranarray(e._learr)
        return e
    return k(fortran(x - y)) + 1.0


@case
def read_only_cells(k, x, y, seen):
    def freeze(e):
        e._learr.flags.writeable = False
        return e
    return k(freeze(x - y)) + 1.0


@case
def broadcast_result(k, x, y, seen):
    return k(x - y) + np.ones((2,) + SHAPE)


@case
def subclass_operand(k, x, y, seen):
    class Sub(MLinExpr):
        pass

    def cast(e):
        e.__class__ = Sub
        return e
    return k(cast(x - y)) + 1.0


@case
def subclass_cell(k, x, y, seen):
    class Cell(LinExpr):
        pass

    def cast(e):
        e._learr[0, 2] = Cell(e._learr[0, 2])
        return e
    return k(cast(x - y)) + x


@case
def coefficient_not_a_float(k, x, y, seen):
    def intcoeff(e):
        e._learr[1, 0]._coeffs[0] = 1
        return e
    return k(intcoeff(x - y)) * 2.0


@case
def none_cell(k, x, y, seen):
    def blank(e):
        e._learr[0, 0] = None
        return e
    return k(blank(x - y)) + 1.0


# ---- the class and the types the result is made of, changed by the user

def patched(cls, name, value):
    """Runs fn with cls.name set to value for its length."""
    def run(fn):
        missing = object()
        old = cls.__dict__.get(name, missing)
        setattr(cls, name, value)
        try:
            return fn()
        finally:
            if old is missing:
                delattr(cls, name)
            else:
                setattr(cls, name, old)
    return run


@case
def patched_init_looks_around(k, x, y, seen):
    original = MLinExpr.__init__
    found = []

    def init(self, *a, **kw):
        found.append(live_expressions(x, y))
        original(self, *a, **kw)
    r = patched(MLinExpr, "__init__", init)(lambda: k(x - y) + 1.0)
    seen["found"] = found
    return r


@case
def finalizer_on_class(k, x, y, seen):
    found = []

    def run():
        r = k(x - y) - y
        k.release()
        return r
    r = patched(MLinExpr, "__del__", lambda self: found.append(describe(self, x, y)))(run)
    seen["found"] = found
    return r


@case
def python_operator_on_class(k, x, y, seen):
    original = MLinExpr.__add__
    return patched(MLinExpr, "__add__", lambda s, o: original(s, o))(lambda: k(x - y) + 1.0)


@case
def state_property_on_class(k, x, y, seen):
    found = []

    def get(self):
        if not _looking:
            found.append(live_expressions(x, y))
        return self.__dict__["_const"]

    def put(self, v):
        self.__dict__["_const"] = v
    r = patched(MLinExpr, "_const", property(get, put))(lambda: k(x - y) + 1.0)
    seen["found"] = found
    return r


@case
def patched_cell_constructor(k, x, y, seen):
    calls = []
    r = patched(LinExpr, "__init__", lambda self, *a: calls.append(len(a)))(
        lambda: k(x - y) + 1.0)
    seen["calls"] = len(calls)
    return r


@case
def patched_init(k, x, y, seen):
    calls = []
    original = _pendcons.VavoVidozo.__init__

    def init(self, *a):
        calls.append(len(a))
        original(self, *a)
    r = patched(_pendcons.VavoVidozo, "__init__", init)(lambda: k(x - y) <= 1.0)
    seen["init calls"] = calls
    return r


# ---- the quadratic operand's linear part, and the code its parts run

@case
def quad_linear_part_held(k, x, y, seen):
    return holding(lambda e: e._ndle, seen, "linear part")(k(x * y)) - y * y


@case
def quad_linear_cell_held(k, x, y, seen):
    return holding(lambda e: e._ndle._learr[1, 1], seen, "linear cell")(k(x * y)) + y * y


@case
def quad_linear_part_watched(k, x, y, seen):
    # the callback runs as the operand's linear part goes, and looks at the operand's cells
    found = []

    def watch(e):
        look = cells_of(e)
        refs.append(weakref.ref(e._ndle, lambda _: found.append(look(x, y))))
        return e
    refs = []
    r = watch(k(x * y)) + x * x
    k.release()
    seen["found"] = found
    return r


@case
def quad_linear_variable_only_there(k, x, y, seen):
    # a variable of the user's class in the operand's linear part, watched as it goes
    found = []

    class Watched(Var):
        pass

    def lone(e):
        look = cells_of(e)
        v = Watched(x[0, 0].item()._cmodel, 0)
        refs.append(weakref.ref(v, lambda _: found.append(look(x, y))))
        e._ndle._learr[0, 0]._vars.append(v)
        e._ndle._learr[0, 0]._coeffs.append(1.0)
        return e
    refs = []
    r = k(lone(x * y)) + y * y
    k.release()
    seen["found"] = found
    return r


@case
def linear_shape_property_on_class(k, x, y, seen):
    found, busy = [], []
    original = MLinExpr.shape

    def shape(self):
        if not busy and not _looking:
            busy.append(1)
            found.append(live_expressions(x, y))
            busy.clear()
        return original.__get__(self)
    r = patched(MLinExpr, "shape", property(shape))(lambda: k(x * y) + y * y)
    seen["found"] = found
    return r


@case
def python_linear_difference(k, x, y, seen):
    # the subtraction of the linear parts runs code of the user's
    found = []
    original = MLinExpr.__sub__

    def sub(a, b):
        found.append(cells_seen(x, y))
        return original(a, b)
    r = patched(MLinExpr, "__sub__", sub)(lambda: k(x * y) - y * y)
    seen["found"] = found
    return r


@case
def hooked_instance_test(k, x, y, seen):
    # a class in the module's namespace whose instance test runs code
    from zarvikpy import _gridexpr
    found = []

    class Meta(type):
        def __instancecheck__(cls, o):
            found.append(cells_seen(x, y))
            return False

    def run():
        old = _gridexpr.NLExpr
        _gridexpr.NLExpr = Meta("Hooked", (), {})
        try:
            return k(x * y) - y * y
        finally:
            _gridexpr.NLExpr = old
    r = run()
    seen["found"] = found
    return r


# ---- comparisons: the constructor of the temporary constraint makes the difference

@case
def constraint_state_property(k, x, y, seen):
    found = []

    def put(self, v):
        found.append(cells_seen(x, y))
        self.__dict__["_lhs"] = v
    r = patched(_pendcons.VavoVidozo, "_lhs", property(lambda self: self.__dict__["_lhs"], put))(
        lambda: k(x * y) <= y * y)
    seen["found"] = found
    return r


@case
def constraint_class_rebound(k, x, y, seen):
    from zarvikpy import _gridexpr
    found = []

    class Looking(_pendcons.VavoVidozo):
        def __init__(self, *a):
            super().__init__(*a)
            found.append(cells_seen(x, y))
    old = _gridexpr.VavoVidozo
    _gridexpr.VavoVidozo = Looking
    try:
        r = k(x * y) >= x * x
    finally:
        _gridexpr.VavoVidozo = old
    seen["found"] = found
    return r


@case
def sense_that_goes_noisily(k, x, y, seen):
    # the sense runs code as it goes
    from zarvikpy import ZVK
    found = []

    class Sense(str):
        def __del__(self):
            found.append(cells_seen(x, y))

        def __repr__(self):
            return repr(str(self))

    class Fresh:
        def __get__(self, obj, cls):
            return Sense(old)
    old = None

    def run():
        nonlocal old
        old = ZVK.__dict__["LESS_EQUAL"]
        type.__setattr__(ZVK, "LESS_EQUAL", Fresh())
        try:
            return k(x * y) <= y * y
        finally:
            type.__setattr__(ZVK, "LESS_EQUAL", old)
    try:
        r = run()
    except (TypeError, AttributeError):  # a constants class that takes no such attribute
        r = None
    seen["found"] = found
    return r


@case
def noisy_left_of_reflected_comparison(k, x, y, seen):
    found, look = [], []

    def watch(a):
        # the right operand is made after this one: looked at as this one goes
        refs.append(weakref.ref(a, lambda _: found.append(look[0](x, y))))
        return a
    refs = []

    def right(e):
        look.append(cells_of(e))
        return k(e)
    r = watch(np.ones(SHAPE)) <= right(x - y)
    seen["found"] = found
    return r


@case
def hijacked_import(k, x, y, seen):
    import builtins
    found = []
    original = builtins.__import__

    def imp(*a, **kw):
        found.append(cells_seen(x, y))
        return original(*a, **kw)
    builtins.__import__ = imp
    try:
        r = k(x * y) == y * y
    finally:
        builtins.__import__ = original
    seen["found"] = found
    return r


@case
def hook_while_the_operator_runs(k, x, y, seen):
    # a number whose conversion runs code in the middle of the operator, before it decides
    found = []

    class Hooked(float):
        def __float__(self):
            if not _looking:
                found.append(live_expressions(x, y))
            return 2.0
    r = k(x - y) * Hooked(2.0)
    seen["found"] = found
    return r


# ---- a left operand that runs code as it goes

@case
def noisy_left_variables(k, x, y, seen):
    found = []

    def watch(v):
        refs.append(weakref.ref(v, lambda _: found.append(live_expressions(x, y))))
        return v
    refs = []
    r = watch(x[:, :]) - k(2.0 * y)
    seen["found"] = found
    return r


@case
def noisy_left_array(k, x, y, seen):
    found = []

    def watch(a):
        refs.append(weakref.ref(a, lambda _: found.append(live_expressions(x, y))))
        return a
    refs = []
    r = watch(np.ones(SHAPE)) + k(x - y)
    seen["found"] = found
    return r


@case
def quiet_left_variables(k, x, y, seen):
    return x[:, :] - k(2.0 * y)


# ---- the interpreter's own state: tracing, profiling, monitoring, frames of every kind

def traced(fn, tracer):
    old = sys.gettrace()
    sys.settrace(tracer)
    try:
        return fn()
    finally:
        sys.settrace(old)


@case
def under_settrace(k, x, y, seen):
    events = []

    def tracer(frame, event, arg):
        frame.f_trace_opcodes = True
        events.append(event)
        return tracer
    return traced(lambda: (k(x - y) + 1.0) * 2.0, tracer)


@case
def under_setprofile(k, x, y, seen):
    events = []
    old = sys.getprofile()
    sys.setprofile(lambda frame, event, arg: events.append(event))
    try:
        return -(k(x - y) / 2.0)
    finally:
        sys.setprofile(old)


@case
def under_monitoring(k, x, y, seen):
    mon = sys.monitoring
    tool = next(t for t in (3, 4) if mon.get_tool(t) is None)
    mon.use_tool_id(tool, "dying operands")
    try:
        mon.register_callback(tool, mon.events.INSTRUCTION, lambda code, offset: None)
        mon.set_events(tool, mon.events.INSTRUCTION)
        return k(x - y) - k(x + y)
    finally:
        mon.set_events(tool, 0)
        mon.register_callback(tool, mon.events.INSTRUCTION, None)
        mon.free_tool_id(tool)


@case
def in_generator(k, x, y, seen):
    def gen():
        r = k(x - y) + (yield)
        yield r
    g = gen()
    next(g)
    return g.send(1.0)


@case
def in_suspended_generator_grabbed(k, x, y, seen):
    def gen():
        r = k(x - y) + (yield)
        yield r
    g = gen()
    next(g)
    seen["grabbed"] = [o for o in gc.get_referents(g.gi_frame) if type(o) is MLinExpr]
    return g.send(1.0)


@case
def in_coroutine(k, x, y, seen):
    class Later:
        def __await__(self):
            return (yield)

    async def co():
        return k(x - y) * await Later()
    c = co()
    c.send(None)
    try:
        c.send(3.0)
    except StopIteration as stop:
        return stop.value


@case
def under_try(k, x, y, seen):
    try:
        r = k(x - y) + x
    except Exception:
        raise
    finally:
        seen["done"] = True
    return r


@case
def in_handler(k, x, y, seen):
    try:
        raise KeyError
    except KeyError:
        return k(x - y) + 1.0


@case
def in_exception_group_handler(k, x, y, seen):
    out = []
    try:
        raise KeyError
    except* KeyError:
        out.append(k(x - y) + 1.0)
    return out[0]


@case
def in_with(k, x, y, seen):
    class Ctx:
        def __enter__(self):
            return 2.0

        def __exit__(self, *a):
            return False
    with Ctx() as c, Ctx():
        return k(x - y) * c


@case
def in_match(k, x, y, seen):
    match k(x - y) - 1.0:
        case MLinExpr() as r:
            return r


@case
def in_comprehension(k, x, y, seen):
    return [k(x - y) + c for c in (1.0, 2.0)]


@case
def in_generator_expression(k, x, y, seen):
    return list(k(x - y) - c for c in (x, y))


@case
def nested(k, x, y, seen):
    return ((k(x - y) + 1.0) * 2.0 - x) / 4.0


@case
def deep_stack(k, x, y, seen):
    return (lambda *a: a)(1, 2, {"a": [3, k(x - y) + 1.0]}, *[4, 5])


@case
def in_eval(k, x, y, seen):
    return eval("k(x - y) + 1.0", {"k": k, "x": x, "y": y})


@case
def in_exec(k, x, y, seen):
    ns = {"k": k, "x": x, "y": y}
    exec("class C:\n    r = -(k(x - y) - x)\n", ns)
    return ns["C"].r


@case
def in_thread(k, x, y, seen):
    out = []
    t = threading.Thread(target=lambda: out.append(k(x - y) / 2.0))
    t.start()
    t.join()
    return out


@case
def collector_in_between(k, x, y, seen):
    def collect(e):
        gc.collect()
        return e
    return collect(k(x - y)) + collect(k(x + y))


@case
def in_place_fallback(k, x, y, seen):
    acc = 0.0
    acc += k(x - y)
    acc -= k(x + y)
    return acc


# ---- values and failures

@case
def broadcast_failure(k, x, y, seen):
    return k(x - y) + np.ones((3, 8))


@case
def unsupported_operand(k, x, y, seen):
    return k(x - y) + "text"


@case
def negative_zero_scale(k, x, y, seen):
    return k(x - y) * -0.0


@case
def infinite_scale(k, x, y, seen):
    return k(x - y) * float("inf")


@case
def nan_offset(k, x, y, seen):
    return k(x - y) - float("nan")


@case
def array_offset(k, x, y, seen):
    return k(x - y) - np.arange(64.0).reshape(SHAPE)


@case
def variables_minus_expression(k, x, y, seen):
    return x - k(y - 2.0 * x)


@case
def sum_of_expressions(k, x, y, seen):
    return k(x - y) + (x + y)


@case
def sum_with_an_array(k, x, y, seen):
    return k(x - y) + np.ones(SHAPE)


@case
def reflected_product(k, x, y, seen):
    return 0.5 * k(x - y)


@case
def array_compared_with_expression(k, x, y, seen):
    return np.ones(SHAPE) == k(x - y)


@case
def both_dying(k, x, y, seen):
    return k(x - y) - k(y - x)


@case
def both_dying_the_right_longer(k, x, y, seen):
    return k(x - y) - k(x + y - 2.0 * x + y - x + y)


# ---- statements as models write them, with dying operands of up to sixteen terms a cell

def _many(x, y, n):
    """A sum of n terms per cell."""
    e = x + y
    for i in range(n - 2):
        e = e + (x if i % 2 else y) * float(i + 2)
    return e


MODEL_ROWS = {
    "matrix equation": lambda k, x, y, A: x - k(y * A) == 0.0,
    "facility link": lambda k, x, y, A: x - k(A[0] * y) <= 0,
    "minus four terms": lambda k, x, y, A: x - k(x + y + x + y),
    "minus sixteen terms": lambda k, x, y, A: x - k(_many(x, y, 16)),
    "three minus two": lambda k, x, y, A: k(x + y + 2.0 * x) - k(x - y),
    "minus a 0-d scaling": lambda k, x, y, A: x - k(np.array(-2.0) * y),
    "sum minus a long sum": lambda k, x, y, A: (x - y) - k(_many(y, x, 9)),
    "long sum minus a sum": lambda k, x, y, A: k(_many(y, x, 9)) - (x - y),
    "expression minus a scaled one": lambda k, x, y, A: k(x + 1.0) - k(A * (y - x)),
    "quadratic minus a long one": lambda k, x, y, A: x * x - k(x * y + _many(x, y, 5)),
}
for _name, _row in MODEL_ROWS.items():
    CASES[_name] = lambda k, x, y, seen, row=_row: row(
        k, x, y, np.arange(1.0, 65.0).reshape(SHAPE) * 0.5)


# ---- code of a user's that runs inside an operator and looks for the operand

class _NoisyCell(LinExpr):
    """A linear cell whose reflected and plain sums look at the quadratic cells alive."""
    look = None

    def __radd__(self, other):
        _NoisyCell.look()
        return LinExpr.__radd__(self, other)

    def __add__(self, other):
        _NoisyCell.look()
        return LinExpr.__add__(self, other)

    def __sub__(self, other):
        _NoisyCell.look()
        return LinExpr.__sub__(self, other)


def _looker(found, x, y):
    def look():
        if not _looking:
            found.append(cells_seen(x, y))
    return look


@case
def noisy_linear_cell_of_the_other(k, x, y, seen):
    found = []
    _NoisyCell.look = _looker(found, x, y)
    q = y * y + x
    q._ndle._learr[0, 0] = _NoisyCell(q._ndle._learr[0, 0])
    r = k(x * y) + q
    seen["found"] = found
    return r


@case
def noisy_linear_cell_of_its_own(k, x, y, seen):
    found = []
    _NoisyCell.look = _looker(found, x, y)
    lin = x - 2.0 * y
    lin._learr[0, 0] = _NoisyCell(lin._learr[0, 0])
    r = k(x * y + lin) - y * y
    seen["found"], seen["lin"] = found, lin
    return r


@case
def linear_part_sum_with_a_python_shape(k, x, y, seen):
    found, during = [], [True]

    class Shaped:
        def __repr__(self):
            return "Shaped"

        @property
        def shape(self):
            if during[0]:
                found.append(cells_seen(x, y))
            return SHAPE

    class Lin(MLinExpr):
        def __radd__(self, other):
            return Shaped()
    q = y * y
    q._ndle = Lin.__new__(Lin)
    q._ndle.__dict__.update(vars(x - y))
    try:
        r = k(x * y) + q
    except Exception as exc:
        r = (type(exc).__name__, str(exc))
    during[0] = False
    seen["found"] = found
    return r


class _Key(str):
    """A state key equal to the plain name, that looks around whenever it is compared."""
    look = None

    def __eq__(self, other):
        global _looking
        if _Key.look and not _looking:
            _looking = True  # the look itself reads the state: no looking again from there
            try:
                _Key.look()
            finally:
                _looking = False
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def _rekeyed(d, name):
    d[_Key(name)] = d.pop(name)


def _rekey(name):
    def rekey(e):
        _rekeyed(vars(e), name)
        return e
    return rekey


# the operand's own state under a key that runs code when compared
NOISY_STATE = {
    "state under a noisy key": lambda k, x, y: k(_rekey("_learr")(x - y)) + 1.0,
    "quadratic state under a noisy key": lambda k, x, y: k(_rekey("_qearr")(x * y)) - y * y,
}
for _name, _op in NOISY_STATE.items():
    def _run(k, x, y, seen, op=_op):
        found = []
        _Key.look = lambda: found.append(live_expressions(x, y))
        try:
            r = op(k, x, y)
        finally:
            _Key.look = None
        seen["found"] = found
        return r
    CASES[_name] = _run


@case
def namespace_under_a_noisy_key(k, x, y, seen):
    from zarvikpy import _gridexpr
    found = []
    g = vars(_gridexpr)
    bound = list(g.items())
    _Key.look = lambda: found.append(live_expressions(x, y))
    _rekeyed(g, "MLinExpr")
    _rekeyed(g, "MVar")
    try:
        r = k(x - y) - x
    finally:
        _Key.look = None
        g.clear()  # the names back in their order, with plain keys
        g.update(bound)
    seen["found"] = found
    return r


# What the left operand frees as it goes runs code.
_on_del = [None]


class _NoisyFloat(float):
    def __del__(self):
        if _on_del[0]:
            _on_del[0]()


class _NoisyDict(dict):
    def __del__(self):
        if _on_del[0]:
            _on_del[0]()


def _changed(v, change):
    change(v)
    return v


def _noisy_objects():
    a = np.empty(SHAPE, dtype=object)
    a[...] = 1.0
    a[0, 0] = _NoisyFloat(2.0)
    return a.view(np.ndarray)  # held by its view alone


NOISY_LEFT = {
    "key in the left operand's dict": lambda x: _changed(
        x[:, :], lambda v: vars(v).__setitem__(_NoisyFloat(1.0), 1)),
    "dict of the left operand": lambda x: _changed(
        x[:, :], lambda v: setattr(v, "__dict__", _NoisyDict(vars(v)))),
    "attribute of the left operand": lambda x: _changed(
        x[:, :], lambda v: vars(v).__setitem__("extra", [_NoisyFloat(1.0)])),
    "item of the left array": lambda x: _noisy_objects(),
}
for _name, _left in NOISY_LEFT.items():
    def _run(k, x, y, seen, left=_left):
        found = []
        _on_del[0] = lambda: found.append(live_expressions(x, y))
        try:
            r = left(x) - k(2.0 * y)
        finally:
            _on_del[0] = None
        seen["found"] = found
        return r
    CASES[_name + " goes noisily"] = _run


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


# A scaled sum compared with each kind of right side
for rhs_name, rhs in [("zero", lambda x: 0), ("variables", lambda x: x),
                      ("an expression", lambda x: x * 3.0),
                      ("a row", lambda x: np.arange(SHAPE[1])),
                      ("an array", lambda x: np.ones(SHAPE) * 0.5)]:
    CASES[f"scaled sum <= {rhs_name}"] = (
        lambda k, x, y, seen, rhs=rhs: k(x * 2.0 + 1.0) <= rhs(x))


# Chains over x and a row r of y, broadcast over x's rows
BROADCAST_CHAINS = {
    "scaled row subtracted, variables added": lambda k, x, r: k(x - 2 * r) + x,
    "sum minus a scaled array": lambda k, x, r: k(x + r) - k(x * 0.5),
    "negated difference with a row": lambda k, x, r: -k(x - r),
    "quotient plus a number": lambda k, x, r: k(k(x - r) / 4.0) + 1.0,
    "variables minus a scaled row": lambda k, x, r: x - k(r * 3.0),
    "difference with a row plus a number": lambda k, x, r: k(x - r) + 2.0,
    "difference with a row plus a variable": lambda k, x, r: k(x - r) + r[0, 1].item(),
    "difference with a row plus a 1-d array": lambda k, x, r: k(x - r) + np.ones(SHAPE[1]),
}
for _name, _row in BROADCAST_CHAINS.items():
    CASES[_name] = lambda k, x, y, seen, row=_row: row(k, x, y[:1])


# ---- operands held by containers and calls while the operators run

@case
def held_by_an_object_array(k, x, y, seen):
    held = np.empty(2, dtype=object)
    held[0], held[1] = k(x + 1.0), k(x - x)
    seen["held"] = list(held)
    return [list(held * 2.0), list(held + held), list(-held)]


@case
def held_by_a_list(k, x, y, seen):
    box = [k(x * 2.0)]
    return [box[0] * 3.0, box[0] + x, sum(box, x + x)]


TUPLE_USES = {
    "a call's arguments": lambda t, x: operator.add(*t),
    "starmap": lambda t, x: list(itertools.starmap(operator.sub, [t])),
    "reduce": lambda t, x: functools.reduce(operator.add, t),
    "a tuple comparison": lambda t, x: t == (x, 1.0),  # the truth of a comparison: an error
}
for _name, _use in TUPLE_USES.items():
    def _run(k, x, y, seen, use=_use):
        t = (k(x * 2.0 + 1.0), 1.0)
        seen["tuple"] = t
        return use(t, x)
    CASES[f"only a tuple holds it: {_name}"] = _run


# Quadratic operands: each change that something else sees or holds, under each operator
class QuadSub(MQuadExpr):
    pass


class QuadCell(QuadExpr):
    pass


class LinSub(MLinExpr):
    pass


def _quad_cell_of_own_class(e):
    c = QuadCell()
    c += e._qearr[0, 2]
    e._qearr[0, 2] = c


_weak = []


def _set(obj, name, value):
    setattr(obj, name, value)


QUAD_CHANGES = {
    "view": lambda e, seen: _set(e, "_qearr", e._qearr[:, :]),
    "fortran cells": lambda e, seen: _set(e, "_qearr", np.asfortranarray(e._qearr)),
    "read-only cells": lambda e, seen: _set(e._qearr.flags, "writeable", False),
    "subclass": lambda e, seen: _set(e, "__class__", QuadSub),
    "subclass cell": lambda e, seen: _quad_cell_of_own_class(e),
    "coefficient not a float": lambda e, seen: e._qearr[1, 0]._qcoeffs.__setitem__(0, 1),
    "none cell": lambda e, seen: e._qearr.__setitem__((0, 0), None),
    "tagged": lambda e, seen: _set(e, "tag", 1),
    "dict held": lambda e, seen: seen.__setitem__("dict", vars(e)),
    "cells held": lambda e, seen: seen.__setitem__("cells", e._qearr),
    "cell held": lambda e, seen: seen.__setitem__("cell", e._qearr[1, 2]),
    "linear part held": lambda e, seen: seen.__setitem__("linear", e._ndle),
    "linear cells held": lambda e, seen: seen.__setitem__("linear", e._ndle._learr),
    "linear cell list held": lambda e, seen: seen.__setitem__(
        "coefficients", e._ndle._learr[0, 1]._coeffs),
    "linear part fortran": lambda e, seen: _set(e._ndle, "_learr",
                                                 np.asfortranarray(e._ndle._learr)),
    "linear part subclass cell": lambda e, seen: e._ndle._learr.__setitem__(
        (0, 0), type("Cell", (LinExpr,), {})(e._ndle._learr[0, 0])),
    "linear part tagged": lambda e, seen: _set(e._ndle, "tag", 1),
    "linear part a view": lambda e, seen: _set(e._ndle, "_learr", e._ndle._learr[:, :]),
    "linear part read-only": lambda e, seen: _set(e._ndle._learr.flags, "writeable", False),
    "linear part of a subclass": lambda e, seen: _set(e._ndle, "__class__", LinSub),
    "linear part weakly held": lambda e, seen: _weak.append(weakref.ref(e._ndle)),
    # (whether the reference then gives the result's part is weakly_held_ndle's question)
    "weakly held linear cells": lambda e, seen: _weak.append(weakref.ref(e._ndle._learr)),
}

# Each operator makes its operand in its own expression, through b(): one that dies there
# reaches the operator with nothing but the interpreter's stack holding it.
QUAD_OPERATORS = {
    "plus quadratic": lambda b, x, y: b() + x * y,
    "minus linear": lambda b, x, y: b() - (x - y),
    "plus number": lambda b, x, y: b() + 1.0,
    "reflected plus array": lambda b, x, y: np.ones(SHAPE) + b(),
    "minus variables": lambda b, x, y: b() - x,
    "scaled": lambda b, x, y: b() * 2.0,
    "negated": lambda b, x, y: -b(),
    "compared": lambda b, x, y: b() <= 1.0,
    "reflected compared": lambda b, x, y: 1.0 >= b(),
}


for change_name, change in QUAD_CHANGES.items():
    for op_name, op in QUAD_OPERATORS.items():
        def run(k, x, y, seen, change=change, op=op):
            def changed(e):
                change(e, seen)
                return e
            return op(lambda: k(changed(x * y + (x - 2.0 * y))), x, y)
        CASES[f"quadratic {change_name}, {op_name}"] = run


@case
def quadratic_starmap_sum(k, x, y, seen):
    t = (k(x * y), x * x)
    acc = []
    acc += itertools.starmap(operator.add, [t])
    seen["operand"], seen["result is operand"] = t[0], acc[0] is t[0]
    return acc


@case
def quadratic_partial_comparison(k, x, y, seen):
    p = functools.partial(operator.le, k(x * y))
    acc = []
    acc += map(p, [3.0])
    seen["operand"] = p.args[0]
    return acc


@case
def quadratic_linear_part_shared_with_the_other(k, x, y, seen):
    other = y * y

    def share(e):
        other._ndle = e._ndle
        return e
    r = k(share(x * y + x)) + other
    seen["other"] = other
    return r


@case
def quadratic_both_dying(k, x, y, seen):
    return k(x * y) - k(y * y + x)


@case
def quadratic_sum_compared_with_a_quadratic(k, x, y, seen):
    return k(x * x + y * y) <= x * y


@case
def quadratic_linear_dying_on_the_left(k, x, y, seen):
    return k(x - y) + k(x * y)


@case
def quadratic_weakly_held_compared(k, x, y, seen):
    w = watched()
    r = w(k(x * y)) >= x
    seen["weakref gives the left side"] = w.gives(r._lhs)
    return r


@pytest.mark.parametrize("name", list(CASES))
def test_a_dying_operand_gives_what_a_kept_one_gives(name):
    m, (x, y) = model_with(SHAPE, SHAPE)
    dying, _, dying_shares = outcome(CASES[name], x, y, keep=False)
    kept, changed, kept_shares = outcome(CASES[name], x, y, keep=True)
    assert dying == kept
    assert changed == []
    assert dying_shares == kept_shares == []


# Memory running out anywhere in an operator: MemoryError, or the whole result; never a crash
# or a half-made result.
SHORT = {
    "scaled": (lambda x, y: 0.5 * (x - 2.0 * y), lambda e, x, y: 0.5 * e),
    "difference": (lambda x, y: (x - 2.0 * y) - x, lambda e, x, y: e - x),
    "sum of expressions": (lambda x, y: (x - 2.0 * y) + (y - x), lambda e, x, y: e + (y - x)),
}


@pytest.mark.parametrize("name", list(SHORT))
def test_an_operator_short_of_memory_fails_cleanly_or_gives_the_whole_result(
        name, short_of_memory):
    m, (x, y) = model_with(SHAPE, SHAPE)
    nested, named = SHORT[name]
    e = x - 2.0 * y
    want = describe(named(e, x, y), x, y)
    got = []
    for start in range(1, 5000):
        if not short_of_memory(lambda: got.append(nested(x, y)), start):
            break
    else:
        pytest.fail("the operator never got the memory it needs")
    assert describe(got[-1], x, y) == want
    assert describe(nested(x, y), x, y) == want


# ---- every operator form, with a part of its dying operand held by something else
#
# Operands of each kind over square variable arrays x and y, made afresh for each run; the
# compact array is a row that broadcasts.
def _numbers(x):
    return np.arange(1.0, x.size + 1.0).reshape(x.shape)


OPERANDS = {
    "expression": lambda x, y: x - 2.0 * y,
    "compact expression": lambda x, y: MLinExpr(
        matmulparts=[(sp.csr_matrix(_numbers(x)), x[0])], b=np.arange(1.0, x.shape[1] + 1.0)),
    "quadratic": lambda x, y: x * y + (x - 2.0 * y),
    "nonlinear": lambda x, y: nlcalc.sin(x) + y,
    "variables": lambda x, y: x[:, :],
    "number": lambda x, y: 2.5,
    "ndarray": lambda x, y: _numbers(x),
    "sparse": lambda x, y: sp.csr_matrix(_numbers(x)),
}
ARRAYS = ["expression", "compact expression", "quadratic", "nonlinear", "variables"]

# What something else can hold of an operand of each kind while the operator runs. Besides
# these, the operand may be a slice of an array something holds, as in `e[0:2] + f[0:2]`.
_QUAD_CELL = lambda e: e._qearr[1, 1]  # noqa: E731
PARTS = {
    "expression": {
        "its cell array": lambda e: e._learr,
        "a cell": lambda e: e._learr[1, 1],
        "a cell's coefficients": lambda e: e._learr[1, 1]._coeffs,
        "a cell's variables": lambda e: e._learr[1, 1]._vars,
    },
    "compact expression": {
        "its constant": lambda e: e._const,
        "its list of parts": lambda e: e._matmulparts,
    },
    "quadratic": {
        "its cell array": lambda e: e._qearr,
        "a cell": _QUAD_CELL,
        "a cell's coefficients": lambda e: _QUAD_CELL(e)._qcoeffs,
        "a cell's variables": lambda e: _QUAD_CELL(e)._qvars2,
        "a cell's linear part": lambda e: _QUAD_CELL(e)._linexpr,
        "its linear part": lambda e: e._ndle,
        "its linear cells": lambda e: e._ndle._learr,
        "a linear cell": lambda e: e._ndle._learr[1, 1],
        "a linear cell's coefficients": lambda e: e._ndle._learr[1, 1]._coeffs,
    },
    "nonlinear": {
        "its cell array": lambda e: e._nlearr,
        "a cell": lambda e: e._nlearr[1, 1],
    },
    "variables": {
        "its variable array": lambda e: e._vararr,
    },
}
PARENT = "the array it is a slice of"
SLICED = {"expression", "quadratic", "nonlinear", "variables"}

# Each operator makes its operands in its own expression, through a() and b(): one that dies
# there reaches the operator held by the interpreter's stack alone.
BINARY = {
    "+": lambda a, b: a() + b(),
    "-": lambda a, b: a() - b(),
    "*": lambda a, b: a() * b(),
    "/": lambda a, b: a() / b(),
    "@": lambda a, b: a() @ b(),
    "<=": lambda a, b: a() <= b(),
    ">=": lambda a, b: a() >= b(),
    "==": lambda a, b: a() == b(),
}
UNARY = {
    "-": lambda a: -a(),
    "+": lambda a: +a(),
    "** 2": lambda a: a() ** 2,
    "sum": lambda a: a().sum(),
    "sum over an axis": lambda a: a().sum(axis=0),
}

FORMS = {}  # name -> (operator, [(kind, dies)])
for _op_name, _op in UNARY.items():
    for _kind in ARRAYS:
        FORMS[f"{_op_name} {_kind}"] = (_op, [(_kind, True)])
for _op_name, _op in BINARY.items():
    for _left, _right in itertools.product(OPERANDS, repeat=2):
        for _dying, _dies in (("left", (True, False)), ("right", (False, True)),
                              ("both", (True, True))):
            if all(kind in ARRAYS for kind, dies in zip((_left, _right), _dies) if dies):
                FORMS[f"{_left} {_op_name} {_right}, {_dying} dying"] = (
                    _op, [(_left, _dies[0]), (_right, _dies[1])])


def form_case(op, sides, held, made=None):
    """The form's run with the parts `held` of each dying operand held by the run, and the
    operand a slice when PARENT is among them. `made` gets a weak reference to each operand
    array; only where asked, as a weak reference is something an operator may look at."""
    def run(k, x, y, seen):
        def operand(side, kind, dies):
            def make():
                e = OPERANDS[kind](x, y)
                if dies:
                    if PARENT in held and kind in SLICED:
                        seen[f"{side}'s parent"], e = e, e[:]
                    for name, part in PARTS[kind].items():
                        if name in held:
                            seen[f"{side}: {name}"] = part(e)
                if made is not None and kind in ARRAYS:
                    made.append(weakref.ref(e))
                return k(e) if dies else e
            if dies:
                return make
            e = seen[f"kept {side}"] = make()  # kept by the run, and looked at after
            return lambda: e
        if made is not None:
            made.clear()
        return op(*(operand(side, kind, dies)
                    for side, (kind, dies) in zip(("left", "right"), sides)))
    return run


# What the system does on purpose in some forms, and the one check it lets through there.
TURNS_FULL = "a full-state operation turns a compact operand full in place first, value kept"
KEEPS_SIDE = ("a nonlinear array has no comparisons of its own: the core's constraint keeps it "
              "as a side, as it is, and its in-place operators show there")
BY_DESIGN = {
    "sum compact expression": TURNS_FULL,
    "sum over an axis compact expression": TURNS_FULL,
    **{f"{name}, {side} dying": TURNS_FULL for name, dying in [
        ("expression @ compact expression", ("right", "both")),
        ("compact expression @ expression", ("left", "both"))] for side in dying},
    **{name: KEEPS_SIDE for name, (op, sides) in FORMS.items()
       if op in (BINARY["<="], BINARY[">="], BINARY["=="]) and "nonlinear" in dict(sides)
       and {"variables", "number"} & dict(sides).keys()},
}


def narrowed(kept, dying):
    """The kept run's outcome with only the held things the dying run holds: one kept run
    that holds every part stands for the runs that hold one each."""
    if kept[0] == dying[0] == "returned":
        return (*kept[:2], {key: v for key, v in kept[2].items() if key in dying[2]})
    return kept


def form_result_parts(made, excused):
    """mutable_parts of a form's result; with `made`, a constraint side that is an operand
    array itself is left out, as that array and not the result, and noted in `excused`."""
    def result_parts(r):
        if made is None or not isinstance(r, _pendcons.VavoVidozo):
            return mutable_parts(r)
        operands = [o for o in (ref() for ref in made) if o is not None]
        state = vars(r)
        theirs = [key for key in ("_lhs", "_rhs") if any(state[key] is o for o in operands)]
        excused.extend(theirs)
        return {id(r), id(state)}.union(
            *(mutable_parts(v) for key, v in state.items() if key not in theirs))
    return result_parts


def form_setup(form, shape):
    """A form's operator and sides, its by-design entry, a model with x and y of `shape`, the
    list that keeps weak references to what the run makes (for a constraint side let through)
    and the kinds of its dying operands."""
    op, sides = FORMS[form]
    design = BY_DESIGN.get(form)
    m, (x, y) = model_with(shape, shape)
    made = [] if design is KEEPS_SIDE else None
    return op, sides, design, (m, x, y), made, [kind for kind, dies in sides if dies]


@pytest.mark.parametrize("form", list(FORMS))
def test_no_operator_form_writes_into_or_shares_a_held_part_of_a_dying_operand(form):
    # In-place operators are left out: they write into their left operand by design.
    op, sides, design, (m, x, y), made, dying = form_setup(form, (2, 2))
    excused = []
    result_parts = form_result_parts(made, excused)

    def run(held, keep):
        return outcome(form_case(op, sides, held, made), x, y, keep,
                       turned_full=excused if design is TURNS_FULL else None,
                       result_parts=result_parts)

    parts = tuple(dict.fromkeys(name for kind in dying for name in PARTS[kind]))
    faults = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # the operand kept and its parts held by nothing else is where an operator that looks
        # at the parts alone would write into it
        kept = {held: run(held, True) for held in
                [(), parts, *([(PARENT,)] if SLICED & set(dying) else [])]}
        for held, (_, changed, shares) in kept.items():
            if changed or shares:
                faults[f"kept, holding {held}"] = (changed, shares)
        runs = [((), ()), *([((PARENT,), (PARENT,))] if (PARENT,) in kept else [])]
        nothing = run((), False)
        # an operator that refuses its operands writes into none of their parts: one run
        # holding them all shows that
        held_alone = [parts] if nothing[0][0] == "raised" else [(p,) for p in parts]
        runs += [(held, parts) for held in held_alone]
        for held, against in runs:
            got, _, shares = nothing if held == () else run(held, False)
            want = narrowed(kept[against][0], got)
            if got != want or shares:
                faults[held] = (first_difference(got, want), shares)
    assert faults == {}
    assert (design is None) == (excused == []), f"{design!r} is not what this form does"


# Taking a dying operand's cells for the result pays only on larger arrays, so a reuse may come
# with a floor on the size, as one did at 64 cells, and every 2x2 run above would miss it. Each
# form runs once more over 8x8 arrays (the compact operand stays a row, of 8), every part of
# its dying operands held and each such operand a slice of a held array; only shared parts and
# the held cells are looked at, as describing every result that large costs more than the
# table does.
_CELL_PARTS = {"a cell", "a cell's linear part", "a linear cell"}


@pytest.mark.parametrize("form", list(FORMS))
def test_no_operator_form_shares_a_held_part_of_a_dying_operand_of_64_cells(form):
    op, sides, design, (m, x, y), made, dying = form_setup(form, (8, 8))
    held = (PARENT, *dict.fromkeys(name for kind in dying for name in PARTS[kind]))
    seen = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = form_case(op, sides, held, made)(lambda e: e, x, y, seen)
        except Exception:  # nothing made that could share a part; the 2x2 run checks refusals
            return
    mine = form_result_parts(made, [])(result)
    # the kept operands are among what the run holds; one walk over it all, as the parts held
    # of an operand and its parent overlap, and the names only where something is shared
    shared = ([name for name, o in seen.items() if mine & mutable_parts(o)]
              if mine & mutable_parts(list(seen.values())) else [])
    # a held cell is as a new operand's is, or it was written into
    new = {kind: OPERANDS[kind](x, y) for kind in dying}
    changed = [f"{side}: {name}" for side, (kind, dies) in zip(("left", "right"), sides) if dies
               for name, part in PARTS[kind].items() if name in _CELL_PARTS
               if describe(seen[f"{side}: {name}"], x, y) != describe(part(new[kind]), x, y)]
    assert (shared, changed) == ([], [])
