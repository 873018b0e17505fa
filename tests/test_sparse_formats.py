"""Sparse operands in every scipy format and class: each operator gives what it gives for the
CSR form, meets complex and non-finite entries alike, and leaves the caller's matrix as it was."""
import ctypes as C
import operator
import types

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import library
from mlinexpr_support import model_with, solve
from nlexpr_support import evaluate
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MConstr, MLinExpr, MNLExpr, MQuadExpr
from zarvikpy._pendcons import VavoVidozo

FORMATS = ("csr", "csc", "coo", "bsr", "dia", "dok", "lil")
KINDS = ("matrix", "array")

A = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]])
ROW = np.array([[1.5, 0.0, -2.0]])
FULL_ROW = np.array([[1.5, 4.0, -2.0]])  # a divisor without implicit zeros
ONE = np.array([[2.5]])


def make(fmt, kind, dense):
    """`dense` in the format and class, stored as a user may hold it: CSR and CSC with every
    line's entries in descending order, COO with its first entry split in two, BSR in one
    block holding its zeros, DIA with NaN in the padding that lies outside the matrix. An
    in-place sort or sum of the caller's matrix, or a read of the padding, shows."""
    if fmt is None:
        return dense.copy()
    cls = getattr(sp, f"{fmt}_{kind}")
    if fmt == "bsr":
        return cls(dense, blocksize=dense.shape)
    S = cls(dense)
    if S.ndim == 1:
        return S
    if fmt in ("csr", "csc"):
        for i in range(len(S.indptr) - 1):
            line = slice(S.indptr[i], S.indptr[i + 1])
            S.indices[line], S.data[line] = S.indices[line][::-1], S.data[line][::-1]
        S.has_sorted_indices = False
    elif fmt == "coo":
        half = S.data[:1] / 2
        rows, cols = np.r_[S.row[:1], S.row], np.r_[S.col[:1], S.col]
        S = cls((np.r_[half, half, S.data[1:]], (rows, cols)), shape=S.shape)
    elif fmt == "dia" and S.dtype.kind == "f":
        row = np.arange(S.data.shape[1])[None, :] - S.offsets[:, None]
        S.data[(row < 0) | (row >= S.shape[0])] = np.nan
    return S


def full(e):
    return e._to_full()


def square(x):
    """x * x, compact for one element."""
    q = x * x
    assert q._is_compact
    return q


def iop(fn, make_expr):
    """An in-place operator applied to a new expression; the operator's result."""
    return lambda S, v: fn(make_expr(v), S)


# name: (the dense matrix, the operation of the sparse operand S on the model's variables v)
OPS = {
    "S @ MVar": (A, lambda S, v: S @ v.x),
    "MVar @ S": (A, lambda S, v: v.x @ S),
    "MVar matrix @ S": (A, lambda S, v: v.X @ S),
    "S @ MVar matrix": (A, lambda S, v: S @ v.X.T),
    "S @ MLinExpr": (A, lambda S, v: S @ (v.x + 1)),
    "MLinExpr @ S": (A, lambda S, v: (v.x + 1) @ S),
    "S @ full MLinExpr": (A, lambda S, v: S @ full(v.x + 1)),
    "full MLinExpr @ S": (A, lambda S, v: full(v.x + 1) @ S),
    "S @ MLinExpr row": (ONE, lambda S, v: S @ (v.xr + 1)),
    "MLinExpr row @ S": (A, lambda S, v: (v.xr + 1) @ S),
    "S @ MLinExpr column": (ROW, lambda S, v: S @ (v.xr.T + 1)),
    "MLinExpr column @ S": (ONE, lambda S, v: (v.xr.T + 1) @ S),
    "S @ MQuadExpr": (A, lambda S, v: S @ (v.x * v.x)),
    "MQuadExpr @ S": (A, lambda S, v: (v.x * v.x) @ S),
    "S @ compact MQuadExpr": (ONE, lambda S, v: S @ square(v.x1)),
    "compact MQuadExpr @ S": (ROW, lambda S, v: square(v.x1) @ S),
    "S @ MNLExpr": (A, lambda S, v: S @ v.x.nl),
    "MNLExpr @ S": (A, lambda S, v: v.x.nl @ S),
    "MVar + S": (ROW, lambda S, v: v.xr + S),
    "S + MVar": (ROW, lambda S, v: S + v.xr),
    "MLinExpr + S": (ROW, lambda S, v: (v.xr + 1) + S),
    "S + full MLinExpr": (ROW, lambda S, v: S + full(v.xr + 1)),
    "MQuadExpr + S": (ROW, lambda S, v: v.xr * v.xr + S),
    "S + MQuadExpr": (ROW, lambda S, v: S + v.xr * v.xr),
    "MVar - S": (ROW, lambda S, v: v.xr - S),
    "S - MVar": (ROW, lambda S, v: S - v.xr),
    "MLinExpr - S": (ROW, lambda S, v: (v.xr + 1) - S),
    "S - MLinExpr": (ROW, lambda S, v: S - (v.xr + 1)),
    "MQuadExpr - S": (ROW, lambda S, v: v.xr * v.xr - S),
    "S - MQuadExpr": (ROW, lambda S, v: S - v.xr * v.xr),
    "MVar * S": (ROW, lambda S, v: v.xr * S),
    "S * MVar": (ROW, lambda S, v: S * v.xr),
    "MLinExpr * S": (ROW, lambda S, v: (v.xr + 1) * S),
    "S * full MLinExpr": (ROW, lambda S, v: S * full(v.xr + 1)),
    "MQuadExpr * S": (ROW, lambda S, v: v.xr * v.xr * S),
    "S * compact MQuadExpr": (ONE, lambda S, v: S * square(v.xr[:, :1])),
    "MLinExpr / S": (FULL_ROW, lambda S, v: (v.xr + 1) / S),
    "MQuadExpr / S": (FULL_ROW, lambda S, v: v.xr * v.xr / S),
    "S / MVar": (ROW, lambda S, v: S / v.xr),
    "S / MLinExpr": (ROW, lambda S, v: S / (v.xr + 1)),
    "S / MQuadExpr": (ROW, lambda S, v: S / (v.xr * v.xr)),
    "MLinExpr += S": (ROW, iop(operator.iadd, lambda v: v.xr + 1)),
    "full MLinExpr += S": (ROW, iop(operator.iadd, lambda v: full(v.xr + 1))),
    "MLinExpr -= S": (ROW, iop(operator.isub, lambda v: v.xr + 1)),
    "MLinExpr *= S": (ROW, iop(operator.imul, lambda v: v.xr + 1)),
    "full MLinExpr *= S": (ROW, iop(operator.imul, lambda v: full(v.xr + 1))),
    "MLinExpr /= S": (FULL_ROW, iop(operator.itruediv, lambda v: v.xr + 1)),
    "MQuadExpr += S": (ROW, iop(operator.iadd, lambda v: v.xr * v.xr)),
    "MQuadExpr -= S": (ROW, iop(operator.isub, lambda v: v.xr * v.xr)),
    "MQuadExpr *= S": (ROW, iop(operator.imul, lambda v: v.xr * v.xr)),
    "compact MQuadExpr += S": (ONE, iop(operator.iadd, lambda v: square(v.xr[:, :1]))),
    "compact MQuadExpr *= S": (ONE, iop(operator.imul, lambda v: square(v.xr[:, :1]))),
    "MQuadExpr /= S": (FULL_ROW, iop(operator.itruediv, lambda v: v.xr * v.xr)),
    "MVar <= S": (ROW, lambda S, v: v.xr <= S),
    "MLinExpr >= S": (ROW, lambda S, v: v.xr + 1 >= S),
    "S <= MLinExpr": (ROW, lambda S, v: S <= v.xr + 1),
    "MQuadExpr == S": (ROW, lambda S, v: v.xr * v.xr == S),
    "VavoVidozo(S, <=, MVar)": (ROW, lambda S, v: VavoVidozo(S, "<", v.xr)),
    "addConstr(S @ MVar <= 1)": (A, lambda S, v: v.m.addConstr(S @ v.x <= 1)),
    "addConstr(MLinExpr @ S == 2)": (A, lambda S, v: v.m.addConstr((v.x + 1) @ S == 2)),
    "addConstr(VavoVidozo(S, >=, MVar))":
        (ROW, lambda S, v: v.m.addConstr(VavoVidozo(S, ">", v.xr))),
    "addConstr(MVar <= S)": (ROW, lambda S, v: v.m.addConstr(v.xr <= S)),
}


def constraint_rows(m, constrs):
    """Every constraint's nonzeros as {column: coefficient} with its right-hand side."""
    m.update()
    fn = library().ZVKgetconstrrow
    fn.restype = C.c_int
    fn.argtypes = [C.c_void_p, C.c_int, C.POINTER(C.c_int), C.POINTER(C.c_int),
                   C.POINTER(C.c_double), C.c_int]
    n, ind, val = C.c_int(), (C.c_int * 16)(), (C.c_double * 16)()
    rows = []
    for c, rhs in zip(constrs._constrarr.ravel(), constrs.RHS.ravel()):
        assert fn(m._cmodel.address, c.__cindex__(), C.byref(n), ind, val, 16) == 0
        rows.append(({ind[k]: round(val[k], 12) for k in range(n.value) if val[k]}, rhs))
    return rows


def outcome(name, fmt, kind, dense):
    """What the operation gives for the operand in this format: ("raises", type, text) or
    ("gives", class, shape, compactness, values), with the operand's state before and after."""
    m, (x, xr, x1, X) = model_with((3,), (1, 3), (1,), (2, 3))
    vals = solve(m)
    v = types.SimpleNamespace(m=m, x=x, xr=xr, x1=x1, X=X)
    S = make(fmt, kind, OPS[name][0] if dense is None else dense)
    before = snapshot(S)
    try:
        r = OPS[name][1](S, v)
    except Exception as e:
        got = ("raises", type(e), str(e).replace(type(S).__name__, "<sparse>"),
               getattr(e, "errno", None))
    else:
        got = ("gives",) + described(r, m, vals)
    return got, before, snapshot(S)


def described(r, m, vals):
    if isinstance(r, VavoVidozo):
        return (VavoVidozo, r._sense, r._rhs) + described(r._lhs, m, vals)
    if isinstance(r, MConstr):
        return (MConstr, r.shape, constraint_rows(m, r))
    if isinstance(r, MNLExpr):
        by_id = {id(x): vals[x._colno] for x in m.getVars()}
        value = np.vectorize(lambda c: evaluate(c, by_id), otypes=[float])(r._nlearr)
        return (MNLExpr, r.shape, None, value)
    assert isinstance(r, (MLinExpr, MQuadExpr)), type(r)
    return (type(r), r.shape, r._is_compact, np.asarray(r.getValue(), dtype=float))


class Same:
    """Equal to the wrapper of the very same object."""

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return self.obj is other.obj


def snapshot(S):
    """The matrix's values and every array it holds: the same objects, contents, types and
    write flags (a part that shares arrays must not freeze or change the caller's)."""
    if isinstance(S, np.ndarray):
        return repr(S.tolist())
    state = {"values": repr(S.toarray().tolist()), "shape": S.shape, "dtype": S.dtype}
    for name in ("data", "indices", "indptr", "coords", "offsets", "rows"):
        held = getattr(S, name, None)
        for i, a in enumerate(held if isinstance(held, tuple) else (held,)):
            if isinstance(a, np.ndarray):
                state[name, i] = (Same(a), repr(a.tolist()), a.dtype, a.flags.writeable)
    if S.format == "dok":
        state["items"] = repr(sorted(S.items()))
    return state


def same(got, want):
    if "raises" in (got[0], want[0]) or not isinstance(want[-1], np.ndarray):
        assert got == want
        return
    assert got[:-1] == want[:-1]
    np.testing.assert_allclose(got[-1], want[-1], rtol=1e-12, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", OPS)
def test_every_format_gives_what_csr_gives(name, kind):
    want, *_ = outcome(name, "csr", kind, None)
    for fmt in FORMATS:
        got, before, after = outcome(name, fmt, kind, None)
        same(got, want)
        assert after == before, fmt


def spoiled(dense, how):
    """`dense` made complex, or with NaN or -inf in place of its last nonzero entry."""
    if how == "complex":
        return dense * (1 + 1j)
    bad = dense.copy()
    bad.flat[np.flatnonzero(dense)[-1]] = {"nan": np.nan, "inf": -np.inf}[how]
    return bad


@pytest.mark.parametrize("how", ("complex", "nan", "inf"))
@pytest.mark.parametrize("name", OPS)
def test_bad_entries_are_met_alike_in_every_format(name, how):
    bad = spoiled(OPS[name][0], how)
    for kind in KINDS:
        want, *_ = outcome(name, "csr", kind, bad)
        if how == "complex":
            assert want[:2] == ("raises", TypeError), want
        for fmt in FORMATS:
            got, before, after = outcome(name, fmt, kind, bad)
            same(got, want)
            assert after == before, fmt


VECTOR = np.array([1.5, 0.0, -2.0])


def holds_vectors(fmt):
    """Whether scipy's array class of the format has one-dimensional instances."""
    try:
        return getattr(sp, f"{fmt}_array")(VECTOR).ndim == 1
    except ValueError:
        return False


@pytest.mark.parametrize("fmt", [f for f in FORMATS if holds_vectors(f)])
@pytest.mark.parametrize("name", ("S @ MVar", "MVar @ S", "S @ MLinExpr", "MLinExpr @ S",
                                  "full MLinExpr @ S", "MQuadExpr @ S", "MVar matrix @ S",
                                  "MLinExpr + S", "MLinExpr *= S", "addConstr(S @ MVar <= 1)"))
def test_sparse_vectors_act_as_dense_ones(name, fmt):
    for dense in (VECTOR, spoiled(VECTOR, "nan")):
        want, *_ = outcome(name, None, None, dense)
        got, before, after = outcome(name, fmt, "array", dense)
        same(got, want)
        assert after == before


@pytest.mark.parametrize("fmt", ("dok", "lil", "coo"))
def test_converted_operands_do_not_leak(fmt, no_leak):
    _, (x,) = model_with((3,))
    good, bad = make(fmt, "matrix", A), make(fmt, "array", spoiled(A, "nan"))

    def run():
        S = good.copy()  # a new operand each time: a reference kept to it shows
        S @ x, x @ S, S @ (x + 1)
        with pytest.raises(ZarvikError):
            bad.copy() @ x
    no_leak(run, repeat=300, warmup=30)
