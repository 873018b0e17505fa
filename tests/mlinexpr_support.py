"""Shared helpers of the linear expression array tests: models, term reading, evaluation."""
import collections

import numpy as np
import pytest
import scipy.sparse as sp

from zarvikpy._core import LinExpr, NLExpr, QuadExpr, Var
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from zarvikpy._pendcons import VavoVidozo
from zarvikpy._model import Model


@pytest.fixture
def no_compact():
    """MLinExpr's compact switch set to another value than 1 for one test."""
    MLinExpr._keep_compact = 0
    yield
    MLinExpr._keep_compact = 1


def model_with(*shapes):
    """A model holding one updated MVar per shape; returns (model, [MVar ...])."""
    m = Model()
    xs = [m.addMVar(s) for s in shapes]
    m.update()
    return m, xs


def solve(m, seed=0):
    """Loads a random solution (one value per column) and returns the values by column."""
    n = len(m.getVars())
    vals = np.random.default_rng(seed).uniform(-3, 3, n).round(3)
    m._load_solution(vals.tolist())
    return vals


def terms(le):
    """(constant, [(coefficient, column), ...]) of a flat LinExpr, read from its fields."""
    assert le._pending is None
    assert len(le._coeffs) == len(le._vars)
    return le._constant, [(c, v._colno) for c, v in zip(le._coeffs, le._vars)]


def le_value(le, vals):
    le = le.copy()
    le._flatten()
    return le._constant + sum(c * vals[v._colno] for c, v in zip(le._coeffs, le._vars))


def evaluate(e, vals):
    """The value of every element from the stored state itself, whichever state it is in."""
    if e._is_compact:
        out = np.array(e._const, dtype=float).reshape(-1).copy()
        for A, x in e._matmulparts:
            cols = np.array([v._colno for v in x._vararr], dtype=np.int64)
            out += sp.csr_matrix(A) @ vals[cols]
        return out.reshape(e._const.shape)
    flat = [le_value(le, vals) for le in e._learr.reshape(-1)]
    return np.array(flat, dtype=float).reshape(e._learr.shape)


def both_states(e, vals, value=None):
    """Values of e from its compact form and from its full form; they must agree. `value`
    reads an expression's values from its stored state (evaluate by default)."""
    value = value or evaluate
    assert e._is_compact
    full = e._to_full()
    assert not full._is_compact and e._is_compact
    a, b = value(e, vals), value(full, vals)
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-9)
    return a


def compact(b, *parts):
    """A compact expression over the given constant and (matrix, MVar) parts."""
    return MLinExpr(matmulparts=[(sp.csr_matrix(A, dtype=np.float64), x) for A, x in parts],
                    b=np.asarray(b, dtype=np.float64))


def full_of(*les, shape=None):
    arr = np.empty(len(les), dtype=object)
    for i, le in enumerate(les):
        arr[i] = le
    return MLinExpr(arr.reshape(shape) if shape is not None else arr)


def snapshot(e):
    """Everything an expression holds, for 'nothing changed' checks."""
    if e._is_compact:
        return ("compact", e._const.copy(), [(A.toarray().copy(), list(x._vararr.reshape(-1)))
                                              for A, x in e._matmulparts])
    return ("full", e._learr.shape,
            [(id(le), le._constant, list(le._coeffs), list(le._vars), le._pending)
             for le in e._learr.reshape(-1)])


def same_snapshot(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == "compact":
        return (np.array_equal(a[1], b[1]) and len(a[2]) == len(b[2])
                and all(np.array_equal(p[0], q[0]) and p[1] == q[1] for p, q in zip(a[2], b[2])))
    return a == b


def first_difference(a, b, path="result"):
    """Where two nested results (lists, tuples, dicts, strings) part, and what each holds
    there; None when they are equal (dicts, as for ==, whatever the order of their keys)."""
    if type(a) is str and type(b) is str:
        if a == b:
            return None
        i = next((i for i, (p, q) in enumerate(zip(a, b)) if p != q), min(len(a), len(b)))
        at = slice(max(0, i - 200), i + 200)
        return f"{path} at {i}: ...{a[at]}\n != ...{b[at]}"
    if type(a) is not type(b) or not isinstance(a, (list, tuple, dict)):
        return None if a == b else f"{path}: {str(a)[:300]} != {str(b)[:300]}"
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return (f"{path}: keys only in the first {[k for k in a if k not in b]}, "
                    f"only in the second {[k for k in b if k not in a]}")
        pairs = [(f"{path}.{k}", a[k], b[k]) for k in a]
    else:
        if len(a) != len(b):
            return f"{path}: {len(a)} items != {len(b)}: {str(a)[:300]} != {str(b)[:300]}"
        pairs = [(f"{path}[{i}]", p, q) for i, (p, q) in enumerate(zip(a, b))]
    return next((d for d in (first_difference(p, q, s) for s, p, q in pairs) if d), None)


def describe(o, x, y):
    """What a user can see of a result, with exact floats; variables by their place in the
    MVars x or y."""
    where = {id(v): (n, i) for n, a in (("x", x), ("y", y)) for i, v in enumerate(a._vararr.flat)}

    def var(v):
        return where.get(id(v)) or (type(v).__name__, v._colno)

    def tree(t):
        if t._opcode == "var":
            return var(t._value)
        if t._opcode == "const":
            return repr(t._value)
        return (t._opcode, [tree(k) for k in t._children])

    def cell(c):
        if isinstance(c, Var):
            return var(c)
        if isinstance(c, NLExpr):
            return ("nl", type(c).__name__, tree(c._root))
        if isinstance(c, QuadExpr):
            return ("quad", type(c).__name__, cell(c._linexpr), [repr(k) for k in c._qcoeffs],
                    [var(v) for v in c._qvars1], [var(v) for v in c._qvars2])
        if isinstance(c, LinExpr):
            return ("lin", type(c).__name__, repr(c._constant), [repr(k) for k in c._coeffs],
                    [var(v) for v in c._vars], c._pending)
        return repr(c)

    def arr(a):
        in_memory = [cell(c) for c in a.ravel(order="K")]
        # a C-contiguous array keeps its cells in index order: no second reading to make
        by_index = in_memory if a.flags.c_contiguous else [cell(c) for c in a.ravel()]
        return (type(a).__name__, a.shape, a.strides, a.dtype.str, a.base is None,
                a.flags.c_contiguous, a.flags.f_contiguous, a.flags.owndata, a.flags.writeable,
                in_memory, by_index)

    def whole(o):
        if isinstance(o, MLinExpr):
            return (type(o).__name__, list(vars(o)),
                    arr(o._learr) if not o._is_compact else ("compact", o._const.tolist()))
        if isinstance(o, MQuadExpr):
            return (type(o).__name__, list(vars(o)), whole(o._ndle),
                    arr(o._qearr) if not o._is_compact else "compact")
        if isinstance(o, MNLExpr):
            return (type(o).__name__, list(vars(o)), arr(o._nlearr))
        if isinstance(o, MVar):
            return (type(o).__name__, arr(o._vararr))
        if isinstance(o, VavoVidozo):
            return ("VavoVidozo", list(vars(o)), whole(o._lhs), o._sense, whole(o._rhs))
        if isinstance(o, (list, tuple, collections.deque)):
            return (type(o).__name__, [whole(i) for i in o])
        if isinstance(o, dict):
            return ("dict", {k: whole(v) for k, v in o.items()})
        if isinstance(o, np.ndarray):
            if o.dtype == object:
                return ("objects", arr(o))
            return ("ndarray", o.dtype.str, o.tolist())
        if isinstance(o, (LinExpr, QuadExpr, NLExpr, Var)):
            return cell(o)
        if sp.issparse(o):
            return ("sparse", o.format, o.toarray().tolist())
        if isinstance(o, float) and o != o:
            return "nan"
        return repr(o)

    return whole(o)


__all__ = ["LinExpr", "MLinExpr", "MVar", "Model", "no_compact", "model_with", "solve", "terms",
           "le_value", "evaluate", "both_states", "compact", "full_of", "snapshot", "same_snapshot",
           "first_difference", "describe"]

