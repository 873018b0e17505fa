"""Linear expression arrays: `+`, `-`, signs, comparisons, the in-place repairs and matrix
constraints built from them."""
import ctypes
import gc

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import library, run_python
from mlinexpr_support import (LinExpr, MLinExpr, MVar, Model, compact, evaluate, full_of,  # noqa: F401
                              le_value, model_with, same_snapshot, snapshot, solve, terms)
from zarvikpy._core import NLExpr, QuadExpr
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MNLExpr, MQuadExpr
from zarvikpy._pendcons import VavoVidozo
from zarvikpy._zvk import ZVK

pytestmark = pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")

def make(x, state, shift=0.0):
    """2 * x + [1, 2, ...] + shift over a 1-D MVar, compact or full."""
    e = compact(np.arange(1.0, x.size + 1) + shift, (2 * np.eye(x.size), x))
    return e if state == "compact" else e._to_full()


def value(o, vals):
    """The value of any operand the additions take, as a float array."""
    if isinstance(o, MLinExpr):
        return evaluate(o, vals)
    if isinstance(o, MVar):
        return vals[np.array([v._colno for v in o._vararr.ravel()], dtype=int)].reshape(o.shape)
    if sp.issparse(o):
        return o.toarray()
    if isinstance(o, LinExpr):
        return np.array(le_value(o, vals))
    if hasattr(o, "_colno"):
        return np.array(vals[o._colno])
    return np.asarray(o, dtype=float)


@pytest.fixture
def vs():
    """x (3,), y (3,), z () in one solved model."""
    m, (x, y, z) = model_with(3, 3, ())
    return m, x, y, z, solve(m)


OPERANDS = {
    "mle compact": lambda x, y, z: make(y, "compact", 1.0),
    "mle full": lambda x, y, z: make(y, "full", 1.0),
    "mle 0-d": lambda x, y, z: compact(np.array(0.5), (np.array([[3.0]]), MVar(z._vararr.reshape(1)))),
    "mle (3,1)": lambda x, y, z: compact(np.ones((3, 1)), (np.eye(3), y)),
    "mle (3,1) full": lambda x, y, z: compact(np.ones((3, 1)), (np.eye(3), y))._to_full(),
    "mvar": lambda x, y, z: y,
    "mvar 0-d": lambda x, y, z: z,
    "mvar shared": lambda x, y, z: x,
    "int array": lambda x, y, z: np.array([1, 2, 3]),
    "2-d array": lambda x, y, z: np.arange(6.0).reshape(2, 3),
    "read-only array": lambda x, y, z: np.broadcast_to(np.array(2.5), (3,)),
    "0-d array": lambda x, y, z: np.array(-1.0),
    "matrix": lambda x, y, z: np.matrix([[1.0, 2.0, 3.0]]),
    "object numbers": lambda x, y, z: np.array([1, 2.5, np.float32(3)], dtype=object),
    "sparse": lambda x, y, z: sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])),
    "var": lambda x, y, z: y._vararr[1],
    "linexpr": lambda x, y, z: LinExpr([1.5, 0.0], [y._vararr[0], z._vararr[()]]) + 0.25,
    "int": lambda x, y, z: 2,
    "numpy scalar": lambda x, y, z: np.float32(1.5),
    "bool": lambda x, y, z: True,
}


@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("kind", list(OPERANDS))
def test_sum_has_the_value_of_its_operands_in_both_states(vs, state, kind):
    m, x, y, z, vals = vs
    e = make(x, state)
    o = OPERANDS[kind](x, y, z)
    ev, ov = value(e, vals), value(o, vals)
    want = ev + ov
    for r in (e + o, o + e, e.__radd__(o)):
        assert type(r) is MLinExpr and r.shape == want.shape
        assert r is not e and r is not o
        np.testing.assert_allclose(evaluate(r, vals), want)
        if r._is_compact:
            np.testing.assert_allclose(evaluate(r._to_full(), vals), want)
        else:
            assert type(r._learr) is np.ndarray
    np.testing.assert_allclose(evaluate(e, vals), ev)
    if isinstance(o, MLinExpr):
        np.testing.assert_allclose(evaluate(o, vals), ov)
    # compact in, compact out wherever the operand and the broadcast shape allow it
    stays = state == "compact" and kind not in ("mle full", "mle (3,1)", "mle (3,1) full",
                                                "2-d array")
    assert r._is_compact == stays


def test_subtraction_adds_the_negated_operand(vs):
    m, x, y, z, vals = vs
    for state in ("compact", "full"):
        e = make(x, state)
        ev = value(e, vals)
        for o in (np.array([1.0, 2.0, 4.0]), 3, np.float64(0.5), y._vararr[2],
                  LinExpr(2.0, y._vararr[0])):
            np.testing.assert_allclose(evaluate(e - o, vals), ev - value(o, vals))
        f = make(x, state)
        assert f.__isub__(np.array([1.0, 1.0, 1.0])) is f
        np.testing.assert_allclose(evaluate(e, vals), ev)


def test_subtraction_of_expressions_and_signs(vs):
    m, x, y, z, vals = vs
    for state in ("compact", "full"):
        e = make(x, state)
        ev = value(e, vals)
        r = e - e
        np.testing.assert_allclose(evaluate(r, vals), 0 * ev, atol=1e-12)
        if state == "compact":
            assert r._is_compact and r._matmulparts[0][0].nnz == 2 * e._matmulparts[0][0].nnz
        np.testing.assert_allclose(evaluate(e - y, vals), ev - value(y, vals))
        np.testing.assert_allclose(evaluate(3 - e, vals), 3 - ev)
        n = -e
        assert n._is_compact == (state == "compact")
        np.testing.assert_allclose(evaluate(n, vals), -ev)
        g = make(x, state)
        g -= make(y, "full")
        np.testing.assert_allclose(evaluate(g, vals), ev - value(make(y, "full"), vals))


def test_unary_plus_is_an_independent_copy(vs):
    m, x, y, z, vals = vs
    for state in ("compact", "full"):
        e = make(x, state)
        p = +e
        assert p is not e and p._is_compact == e._is_compact
        e += 1.0
        e += y
        np.testing.assert_allclose(evaluate(p, vals), value(make(x, state), vals))


def test_compact_sums_stack_their_parts(vs):
    m, x, y, z, vals = vs
    e = make(x, "compact")
    two = compact(np.zeros(3), (np.eye(3), y), (np.ones((3, 1)), MVar(z._vararr.reshape(1))))
    r = e + two
    assert len(two._matmulparts) == 1 and len(r._matmulparts) == 1
    A, v = r._matmulparts[0]
    assert sp.isspmatrix_csr(A) and A.dtype == np.float64 and A.shape == (3, 7)
    assert list(v._vararr) == list(x._vararr) + list(y._vararr) + [z._vararr[()]]
    # a one-element operand's row repeats; a variable in both operands keeps both columns
    r = e + compact(np.array(0.0), (np.array([[3.0, 1.0]]), MVar(np.array([z._vararr[()], x._vararr[0]]))))
    assert r._matmulparts[0][0].toarray().tolist() == [
        [2, 0, 0, 3, 1], [0, 2, 0, 3, 1], [0, 0, 2, 3, 1]]
    # constants only: no part at all
    assert (MLinExpr.zeros(3) + np.ones(3))._matmulparts == []
    # (3,) + (3, 1) does not stay compact, and neither operand changes state
    f = compact(np.zeros((3, 1)), (np.eye(3), y))
    r = e + f
    assert not r._is_compact and r.shape == (3, 3) and e._is_compact and f._is_compact


def test_full_zero_d_sum_stays_an_array(vs):
    m, x, y, z, vals = vs
    a, b = full_of(LinExpr(1.0), shape=()), full_of(LinExpr(z._vararr[()]), shape=())
    r = a + b
    assert type(r) is MLinExpr and r.shape == () and isinstance(r._learr, np.ndarray)


def test_quadratic_and_nonlinear_operands_go_to_their_classes(vs):
    m, x, y, z, vals = vs
    for state in ("compact", "full"):
        e = make(x, state)
        assert e.__add__(object.__new__(MQuadExpr)) is NotImplemented
        assert e.__sub__(sp.csr_matrix(np.ones((1, 3)))) is NotImplemented
        before = snapshot(e)
        q = QuadExpr()
        for r in (e + q, q + e, e - q, e + MQuadExpr.zeros(3), e - MQuadExpr.zeros(())):
            assert type(r) is MQuadExpr and r.shape == (3,)
        n = NLExpr(x._vararr[0])
        for r in (e + n, n + e, e - n, n - e, e + n * x, e - n * x):
            assert type(r) is MNLExpr and r.shape == (3,)
        g = e.copy()
        g -= q
        assert type(g) is MQuadExpr
        assert same_snapshot(before, snapshot(e))


# ---------------------------------------------------------------- comparisons

@pytest.mark.parametrize("state", ["compact", "full"])
def test_comparisons_give_normalised_temporary_constraints(vs, state):
    m, x, y, z, vals = vs
    e = make(x, state)
    b = np.array([1.0, -1.0, 2.0])
    cases = [(e <= b, ZVK.LESS_EQUAL, b), (e >= 0, ZVK.GREATER_EQUAL, 0),
             (e == 1.5, ZVK.EQUAL, 1.5), (0 <= e, ZVK.GREATER_EQUAL, 0),
             (b >= e, ZVK.LESS_EQUAL, b), (b == e, ZVK.EQUAL, b)]
    for tc, sense, rhs in cases:
        assert type(tc) is VavoVidozo and tc._sense == sense and tc._rhs == 0.0
        np.testing.assert_allclose(evaluate(tc._lhs, vals), value(e, vals) - rhs)
    with pytest.raises(ZarvikError, match="no bool value"):
        bool(e == 1)
    with pytest.raises(ZarvikError):
        0 <= e <= 1
    for rhs in (1, None, e, b):
        with pytest.raises(ZarvikError) as info:
            e != rhs
        assert info.value.args == (0, "Inequality constraints not supported")
    with pytest.raises(ZarvikError):
        b != e
    with pytest.raises(TypeError):
        e <= None
    with pytest.raises(TypeError):
        e < 1
    with pytest.raises(TypeError):
        hash(e)


# ---------------------------------------------------------------- choices and repairs

def test_operand_sharing_elements_with_self_is_read_as_before(vs):
    m, x, y, z, vals = vs
    c = MLinExpr.zeros(3) + np.array([1.0, 2.0, 3.0])
    c += c[::-1]
    assert c.getConstant().tolist() == [4.0, 4.0, 4.0]
    e = make(x, "full")
    ev = value(e, vals)
    e += e[::-1]
    np.testing.assert_allclose(evaluate(e, vals), ev + ev[::-1])
    f = make(x, "full")
    f += f[1]
    np.testing.assert_allclose(evaluate(f, vals), ev + ev[1])


@pytest.mark.parametrize("operand", [5.0, np.array([1.0, 2.0, 3.0]), "mle"])
def test_element_held_by_two_cells_gets_each_cells_sum(vs, operand):
    m, x, y, z, vals = vs
    shared = LinExpr(2.0, x._vararr[0])
    arr = np.empty(3, dtype=object)
    arr[0], arr[1], arr[2] = shared, shared, LinExpr(1.0)
    e = MLinExpr(arr)
    if isinstance(operand, str):
        operand = make(y, "full")
    before = value(e, vals)
    e += operand
    np.testing.assert_allclose(evaluate(e, vals), before + value(operand, vals))
    assert e._learr[0] is shared and e._learr[1] is not shared
    assert le_value(shared, vals) == pytest.approx((before + value(operand, vals))[0])


def test_failed_full_addition_changes_nothing(vs):
    m, x, y, z, vals = vs
    e = make(x, "full")
    before = snapshot(e)
    bad = make(y, "full")
    bad._learr[2] = None
    with pytest.raises(TypeError):
        e += bad
    bad._learr[2] = "junk"
    with pytest.raises(TypeError):
        e += bad
    assert same_snapshot(before, snapshot(e))


def test_pending_operand_is_folded_into_a_copy(vs):
    m, x, y, z, vals = vs
    a, b = y._vararr[:2]
    src = LinExpr(a)
    src._pending = LinExpr(b)
    e = make(x, "full")
    want = value(e, vals) + vals[a._colno] + vals[b._colno]
    e += full_of(src)
    np.testing.assert_allclose(evaluate(e, vals), want)
    assert src._pending is not None


@pytest.mark.parametrize("itype", [np.int8, np.uint16, np.uint32, np.int64])
def test_parts_with_index_arrays_of_any_width(vs, itype):
    m, x, y, z, vals = vs
    A = sp.csr_matrix(np.array([[0.0, 1.0, 2.0], [3.0, 0.0, 0.0], [0.0, 0.0, 4.0]]))
    A.indices, A.indptr = A.indices.astype(itype), A.indptr.astype(itype)
    other = MLinExpr(matmulparts=[(A, y)], b=np.zeros(3))
    row = sp.csr_matrix(np.array([[0.0, 5.0, 0.0]]))
    row.indices, row.indptr = row.indices.astype(itype), row.indptr.astype(itype)
    one = MLinExpr(matmulparts=[(row, y)], b=np.zeros(()))
    dense = np.array([[0.0, 1.0, 2.0], [3.0, 0.0, 0.0], [0.0, 0.0, 4.0]])
    want = value(make(x, "compact"), vals) + dense @ value(y, vals)
    np.testing.assert_allclose(evaluate(make(x, "compact") + other, vals), want)
    e = make(x, "compact")
    e += one
    np.testing.assert_allclose(evaluate(e, vals), value(make(x, "compact"), vals) + 5 * value(y, vals)[1])
    bad = sp.csr_matrix(np.eye(3))
    bad.indices = np.array([0, 1, 2**63 + 5], dtype=np.uint64)
    with pytest.raises(ValueError):
        make(x, "compact") + MLinExpr(matmulparts=[(bad, y)], b=np.zeros(3))


def test_zero_size_sums(vs):
    m, x, y, z, vals = vs
    one = compact(np.array(1.0), (np.array([[2.0]]), MVar(z._vararr.reshape(1))))
    empty = MLinExpr.zeros((0,))
    for r in (empty + one, one + empty, empty + z, empty - 1.0, empty + np.ones((0,))):
        assert r.shape == (0,) and r._is_compact and r._matmulparts == []
    # an operand with elements broadcast against none
    rows = compact(np.ones(3), (np.eye(3), x))
    for r in (rows + np.zeros((0, 3)), np.zeros((0, 3)) + rows, rows - np.zeros((0, 3)),
              MVar(np.empty((0, 3), dtype=object)) + x, (rows <= np.zeros((0, 3)))._lhs,
              MLinExpr.zeros((0, 3)) + sp.csr_matrix(np.ones((1, 3)))):
        assert r.shape == (0, 3) and r._is_compact and r._matmulparts == []
    full = MLinExpr._zeros_full((0, 3))
    for r in (full + one, full + np.ones(3), full + make(x, "full"), full + 2):
        assert r.shape == (0, 3) and not r._is_compact
    empty += z
    empty += one
    empty += LinExpr(x._vararr[0])
    assert empty._matmulparts == []


REFUSED = {
    "none": (None, TypeError),
    "text": ("a", TypeError),
    "list": ([1.0, 2.0, 3.0], TypeError),
    "complex": (1j, TypeError),
    "numpy complex": (np.complex128(1), TypeError),
    "complex array": (np.ones(3, dtype=complex), TypeError),
    "complex sparse": (sp.csr_matrix(np.ones((1, 3), dtype=complex)), TypeError),
    "text array": (np.array(["1", "2", "3"]), TypeError),
    "object junk": (np.array([object(), 1, 2], dtype=object), TypeError),
    "object text": (np.array(["1.5", 1, 2], dtype=object), TypeError),
    "object time span": (np.array([np.timedelta64(1, "s"), 1, 2], dtype=object), TypeError),
    "dates": (np.array(["2020-01-01"] * 3, dtype="datetime64[D]"), TypeError),
    "long double": (np.ones(3, dtype=np.longdouble), TypeError),
    "wrong shape": (np.ones(4), ValueError),
    "huge int": (10**400, TypeError),
}


@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("kind", list(REFUSED))
def test_bad_operands_raise_and_change_nothing(vs, state, kind):
    m, x, y, z, vals = vs
    o, exc = REFUSED[kind]
    e = make(x, state)
    before = snapshot(e)
    if kind == "long double" and np.dtype(np.longdouble).itemsize == 8:
        pytest.skip("long double is double here")
    for op in (lambda: e + o, lambda: o + e, lambda: e - o):
        with pytest.raises(exc):
            op()
    with pytest.raises(exc):
        e += o
    with pytest.raises(OverflowError if kind == "huge int" else exc):
        e -= o
    assert same_snapshot(before, snapshot(e))


def test_in_place_addition_refuses_growth_and_keeps_self(vs):
    m, x, y, z, vals = vs
    e = make(x, "compact")
    before = snapshot(e)
    for o in (np.ones((2, 3)), compact(np.zeros((3, 1)), (np.eye(3), y)), MVar(y._vararr.reshape(3, 1))):
        with pytest.raises(ValueError):
            e += o
        assert same_snapshot(before, snapshot(e))


def test_matrix_operands_are_plain_arrays(vs):
    m, x, y, z, vals = vs
    mat = np.matrix([[1.0, 2.0, 3.0]])
    for state in ("compact", "full"):
        r = make(x, state) + mat
        arr = r._const if r._is_compact else r._learr
        assert type(arr) is np.ndarray and r.shape == (1, 3)
    e = compact(np.zeros((1, 3)), (np.eye(3), x))
    e += mat
    assert type(e._const) is np.ndarray and e._const.tolist() == [[1.0, 2.0, 3.0]]


def test_read_only_operands(vs):
    m, x, y, z, vals = vs
    ro = make(y, "full")
    ro._learr.flags.writeable = False
    for state in ("compact", "full"):
        e = make(x, state)
        e += ro
        e += np.broadcast_to(np.array(1.0), (3,))
        np.testing.assert_allclose(evaluate(e, vals), value(make(x, state), vals) + value(ro, vals) + 1)
        np.testing.assert_allclose(evaluate(make(x, state) + ro, vals),
                                   value(make(x, state), vals) + value(ro, vals))


# What changes an expression in place; each returns the expression.
MUTATORS = {
    "*= number": lambda e, y: e.__imul__(2.0),
    "*= array": lambda e, y: e.__imul__(np.array([1.0, -2.0, 4.0])),
    "/= number": lambda e, y: e.__itruediv__(4.0),
    "/= array": lambda e, y: e.__itruediv__(np.array([1.0, 2.0, 4.0])),
    "+= number": lambda e, y: e.__iadd__(1.0),
    "+= array": lambda e, y: e.__iadd__(np.arange(3.0)),
    "+= mvar": lambda e, y: e.__iadd__(y),
    "+= expression": lambda e, y: e.__iadd__(SHARED_A @ y + 1.0),
    "-= expression": lambda e, y: e.__isub__(SHARED_A @ y),
    "+= itself": lambda e, y: e.__iadd__(e),
    "setitem": lambda e, y: (e.__setitem__(1, LinExpr(5.0)), e)[1],
    "clear": lambda e, y: (e.clear(), e)[1],
    "merged, scaled": lambda e, y: (e.__iadd__(y), e._concat_matmulparts(), e.__imul__(3.0))[0],
    "made full, scaled": lambda e, y: (e._convert_to_full(), e.__imul__(-1.0))[1],
}
SHARED_A = sp.csr_matrix(np.array([[1.0, 0.0, -2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]]))


def unshared(e):
    """An expression equal to compact e that shares no array with anything."""
    (A, v), = e._matmulparts
    return MLinExpr(matmulparts=[(sp.csr_matrix(A, copy=True), MVar(v._vararr.copy()))],
                    b=e._const.copy())


@pytest.mark.parametrize("changed", ["operand", "sum", "difference", "copy", "plus a number"])
@pytest.mark.parametrize("kind", list(MUTATORS))
def test_expressions_sharing_a_part_change_independently(vs, changed, kind):
    m, x, y, z, vals = vs
    e = SHARED_A @ x
    f = e + np.array([1.0, 2.0, 3.0])
    g = f - np.array([0.5, 0.5, 0.5])
    exprs = {"operand": e, "sum": f, "difference": g, "copy": e.copy(), "plus a number": g + 1.0}
    assert all(len(o._matmulparts) == 1 for o in exprs.values())
    before = {k: evaluate(o, vals) for k, o in exprs.items()}
    want = unshared(exprs[changed])
    assert MUTATORS[kind](want, y) is want
    assert MUTATORS[kind](exprs[changed], y) is exprs[changed]
    np.testing.assert_allclose(evaluate(exprs[changed], vals), evaluate(want, vals))
    for k, o in exprs.items():
        if k != changed:
            np.testing.assert_allclose(evaluate(o, vals), before[k])
    # every expression still scales and adds in place
    for o in exprs.values():
        o *= 2.0
        o += y
    np.testing.assert_allclose(evaluate(exprs[changed], vals), 2 * evaluate(want, vals) + value(y, vals))


def test_matrix_constraint_keeps_its_rows_when_the_expressions_change():
    m = Model()
    x, y = m.addMVar(3), m.addMVar(3)
    m.update()
    vararr = x._vararr.copy()
    e = SHARED_A @ MVar(vararr)
    f = e + np.array([1.0, 2.0, 3.0])
    twin = unshared(f)
    m.addConstr(f <= 1.0)
    for o in (e, f):
        o *= 2.0
        o += y
    vararr[:] = y._vararr  # the caller's own array, which the expressions only wrap
    m.addConstr(twin <= 1.0)
    m.update()
    rows = library_rows(m, 6)
    assert rows[:3] == rows[3:] and rows[0] == {0: 1.0, 2: -2.0}


@pytest.mark.parametrize("flags, exc", [((), "AssertionError"), (("-O",), "ValueError")])
def test_unmatched_part_raises_whatever_the_flag(flags, exc):
    proc = run_python("""
        import numpy as np, scipy.sparse as sp
        from zarvikpy._gridexpr import MLinExpr, MVar
        from zarvikpy._model import Model
        m = Model(); x = m.addMVar(1); m.update()
        bad = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((2, 1))), x)], b=np.zeros(3))
        e = MLinExpr.zeros(3)
        for op in (lambda: e + bad, lambda: e.__iadd__(bad)):
            try:
                op()
                print("no error")
            except Exception as err:
                print(type(err).__name__)
        print(len(e._matmulparts))
    """, *flags)
    assert proc.stdout.split() == [exc, exc, "0"]


def test_main_paths_do_not_leak(vs, no_leak):
    m, x, y, z, vals = vs
    c, f = make(x, "compact"), make(x, "full")
    b = np.ones(3)
    le = LinExpr(1.0, y._vararr[0])

    def run():
        for e in (c, f):
            e + c
            e + f
            b + e
            e + y
            e + le
            e + 2.0
            e - b
            e - 1
            e <= b
            0 == e
            +e
            try:
                e != 1
            except ZarvikError:
                pass
            try:
                e + np.ones(4)
            except ValueError:
                pass
            try:
                e + np.ones(3, dtype=complex)
            except TypeError:
                pass
        g = c.copy()
        g += c
        g -= b
        h = f.copy()
        h += h[::-1]

    no_leak(run, repeat=300)


# ---------------------------------------------------------------- matrix constraints

def library_rows(m, n):
    """The first n rows of the library model as ({column: coefficient}, rhs, sense)."""
    lib = library()
    lib.ZVKgetconstrrow.restype = ctypes.c_int
    lib.ZVKgetconstrrow.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_double),
                                    ctypes.c_int]
    rows = []
    for i in range(n):
        cnt, ind, val = ctypes.c_int(), (ctypes.c_int * 64)(), (ctypes.c_double * 64)()
        assert lib.ZVKgetconstrrow(m._cmodel.address, i, ctypes.byref(cnt), ind, val, 64) == 0
        rows.append({ind[k]: round(val[k], 12) for k in range(cnt.value) if val[k] != 0.0})
    return rows


A2 = np.array([[1.0, -2.0, 0.0], [0.0, 0.0, 3.0]])
B2 = np.array([[0.0, 1.0], [4.0, 0.0]])


def constraint_cases(x, y):
    b, c = np.array([1.0, 2.0]), np.array([5.0, 7.0])
    return [
        (lambda: A2 @ x + b <= c, [{0: 1.0, 1: -2.0}, {2: 3.0}], [4.0, 5.0], b"<"),
        (lambda: c >= sp.csr_matrix(A2) @ x + b, [{0: 1.0, 1: -2.0}, {2: 3.0}],
         [4.0, 5.0], b"<"),
        (lambda: x[:2] + y == 1, [{0: 1.0, 3: 1.0}, {1: 1.0, 4: 1.0}], [1.0, 1.0], b"="),
        (lambda: 1 == x[:2] + y, [{0: 1.0, 3: 1.0}, {1: 1.0, 4: 1.0}], [1.0, 1.0], b"="),
        (lambda: 2 * y - B2 @ x[:2] >= b, [{3: 2.0, 1: -1.0}, {4: 2.0, 0: -4.0}],
         [1.0, 2.0], b">"),
        (lambda: b <= 2 * y - B2 @ x[:2], [{3: 2.0, 1: -1.0}, {4: 2.0, 0: -4.0}],
         [1.0, 2.0], b">"),
    ]


def test_matrix_constraints_reach_the_library_from_their_parts():
    m = Model()
    x, y = m.addMVar(3), m.addMVar(2)
    m.update()
    for make_tc, rows, rhs, sense in constraint_cases(x, y):
        tc = make_tc()
        assert tc._lhs._is_compact
        made = sum(isinstance(o, LinExpr) for o in gc.get_objects())
        c = m.addConstr(tc)
        assert sum(isinstance(o, LinExpr) for o in gc.get_objects()) == made
        n = len(m.getConstrs())
        m.update()
        assert c.shape == (2,) and [k._rowno for k in c._constrarr] == [n, n + 1]
        assert library_rows(m, n + 2)[n:] == rows
        assert c.RHS.tolist() == rhs and c.Sense.tolist() == [sense.decode()] * 2


def test_matrix_constraint_with_a_foreign_variable_changes_nothing():
    m, other = Model(), Model()
    x, w = m.addMVar(2), other.addMVar(2)
    m.update()
    other.update()
    with pytest.raises(ZarvikError):
        m.addConstr(x + w <= 1)
    m.update()
    assert m.getConstrs() == []


# ---------------------------------------------------------------- full-form cells

def test_full_cells_and_their_lists_stay_under_the_collector():
    m, (x, y) = model_with((2, 3), (3,))
    results = [x + x, x - y, 2.0 * x, (x - x) / 4.0 + 1.0, -(x + y), (x + x).copy(),
               x - x[0, 0].item(), MLinExpr._from_mvar(x, force_full=True), x.sum(axis=0),
               MLinExpr._zeros_full((2, 2))]
    for r in results:
        assert not r._is_compact
        for le in r._learr.ravel():
            # as the core's type made them: the cell and the lists it holds
            lists = [o for o in gc.get_referents(le) if isinstance(o, list)]
            assert lists == [le._coeffs, le._vars] or lists == [le._vars, le._coeffs]
            assert gc.is_tracked(le) and all(gc.is_tracked(li) for li in lists)


class Marker:
    """Dies only once the collector reclaims the cycle through a cell."""


def _cycle_through_pending(cell, marker):
    cell._pending = marker


def _cycle_through_coeffs(cell, marker):
    cell._coeffs.append(marker)
    cell._vars.append(marker)


def _cycle_through_referents(cell, marker):
    # a list reached the way the collector reaches it, not through the fields
    next(o for o in gc.get_referents(cell) if isinstance(o, list)).append(marker)


def _cycle_through_add(cell, marker):
    other = LinExpr()
    other._coeffs.append(1.0)
    other._vars.append(marker)
    cell.add(other)


@pytest.mark.parametrize("quad, link", [
    (False, _cycle_through_pending), (False, _cycle_through_coeffs), (False, _cycle_through_add),
    (False, _cycle_through_referents), (True, _cycle_through_referents),
    (True, lambda q, marker: setattr(q._linexpr, "_pending", marker)),
    (True, lambda q, marker: q._linexpr._vars.append(marker)),
    (True, lambda q, marker: q._qvars1.append(marker)),
])
def test_cycles_through_full_cells_are_collected(quad, link):
    import weakref
    m, (x,) = model_with((2, 2))
    e = x * x if quad else 2.0 * x - x
    cell = (e._qearr if quad else e._learr)[0, 1]
    marker = Marker()
    marker.cell = cell
    link(cell, marker)
    dead = weakref.ref(marker)
    del e, cell, marker
    gc.collect()
    assert dead() is None


def test_collectable_linear_part_added_in_place_keeps_the_quadratic_cell_tracked():
    import weakref

    class Coefficient(float):
        """A coefficient that can point back at the cell it ends up in."""

    m, (x, y) = model_with((2, 2), (2, 2))
    total, src = x * y + 0.0, x * x
    lin = src._qearr[0, 0]._linexpr
    marker = Coefficient(2.0)
    lin._coeffs.append(marker)
    lin._vars.append(y[0, 0].item())
    total += src  # the marker reaches the target cell's linear part
    cell = total._qearr[0, 0]
    marker.cell = cell
    dead = weakref.ref(marker)
    del total, src, lin, cell, marker
    gc.collect()
    assert dead() is None


def test_collectable_terms_copied_by_a_kernel_keep_the_cell_tracked():
    import weakref
    m, (x,) = model_with((2, 2))
    src = x + x
    marker = Marker()
    src._learr[0, 0]._vars[0] = marker  # the source cell now leads to an arbitrary object
    src._learr[0, 0]._coeffs[0] = 1.0
    total = src + src
    cell = total._learr[0, 0]
    assert gc.is_tracked(cell)
    marker.cell = cell
    dead = weakref.ref(marker)
    del src, total, cell, marker
    gc.collect()
    assert dead() is None


def cells_of(e):
    return [(c, None if c is None else terms(c)) for c in e._learr.ravel()]


@pytest.mark.parametrize("op", [lambda e: e + 1.0, lambda e: e * 2.0, lambda e: e - e,
                                lambda e: e / 2.0, lambda e: -e, lambda e: e.copy(),
                                lambda e: e + e, lambda e: e.sum(), lambda e: e == 0],
                         ids=["+1", "*2", "-e", "/2", "neg", "copy", "+e", "sum", "=="])
def test_a_none_cell_is_a_type_error(op):
    e = full_of(LinExpr(1.0), None, LinExpr(2.0), shape=(3, 1))
    before = cells_of(e)
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        op(e)
    assert cells_of(e) == before


def test_a_none_cell_in_a_stored_expression_is_a_type_error():
    target = full_of(LinExpr(1.0), LinExpr(2.0), LinExpr(3.0))
    before = cells_of(target)
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        target[0:2] = full_of(LinExpr(3.0), None)
    assert cells_of(target) == before


@pytest.mark.parametrize("op", [lambda e: e + 1.0, lambda e: -e, lambda e: e.sum(),
                                lambda e: e - e[::-1], lambda e: e * 3.0],
                         ids=["+1", "neg", "sum", "-reversed", "*3"])
def test_a_read_only_cell_array_serves_every_reading_operation(op):
    m, (x,) = model_with((2,))
    cells = (2.0 * x - x[1].item() + 0.5)._to_full()._learr
    writable = MLinExpr(np.repeat(cells[None], 3, axis=0))
    read_only = MLinExpr(np.broadcast_to(cells, (3, 2)))
    assert not read_only._learr.flags.writeable
    vals = solve(m)
    np.testing.assert_allclose(evaluate(op(read_only), vals), evaluate(op(writable), vals))


def test_full_arithmetic_equals_the_cells_own_operators():
    m, (x, y) = model_with((2, 3), (1, 3))
    a = (x * 2.0 + 1.5)._learr
    b = (y - 0.25)._to_full()._learr
    xs = x._vararr
    cases = {
        "a + b": (MLinExpr(a) + MLinExpr(b), a + b),
        "a - b": (MLinExpr(a) - MLinExpr(b), a - b),
        "a * 3": (MLinExpr(a) * 3.0, a * 3.0),
        "x - a": (x - MLinExpr(a), xs - a),
        "a - x": (MLinExpr(a) - x, a - xs),
        "a + 2": (MLinExpr(a) + 2.0, a + 2.0),
        "a + x00": (MLinExpr(a) + xs[0, 0], a + xs[0, 0]),
        "x - x00": (x - xs[0, 0], xs - xs[0, 0]),
        "x + 2": (x + 2.0, xs + 2.0),
        "x - 2": (x - 2, xs - 2),
        "x - le": (x - a[1, 2], xs - a[1, 2]),
    }
    for name, (got, want) in cases.items():
        assert got._learr.shape == want.shape, name
        for g, w in zip(got._learr.ravel(), want.ravel()):
            assert terms(g) == terms(w), name
