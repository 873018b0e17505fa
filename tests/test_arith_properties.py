"""Arithmetic of the expression arrays against numpy on their coefficient and constant arrays."""
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from zarvikpy._core import LinExpr, QuadExpr, Var
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from zarvikpy._model import Model
from zarvikpy._pendcons import VavoVidozo

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, assume, given, settings, strategies as st  # noqa: E402

N = 5  # variables of the model every operand is built over
MODEL = Model()
X = MODEL.addMVar(N)
MODEL.update()
VARS = list(X._vararr)

SETTINGS = settings(max_examples=60, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow])


# ---------------------------------------------------------------------------------------------
# The reference form: an expression array as (C, b), C of shape + (N,) holding each element's
# coefficient of every variable, b its constants. numpy's broadcasting on these is the rule.


def arrays_of(obj):
    """(C, b) of an operand: an expression array in either state, a number, an ndarray, a
    sparse matrix, a variable, a variable array or a LinExpr."""
    if isinstance(obj, MLinExpr):
        if obj._is_compact:
            b = np.array(obj._const, dtype=float)
            C = np.zeros(b.shape + (N,))
            flat = C.reshape(-1, N)
            for A, x in obj._matmulparts:
                cols = [v._colno for v in x._vararr]
                np.add.at(flat.T, cols, sp.csr_matrix(A).toarray().T)
            return C, b
        shape = obj._learr.shape
        C, b = np.zeros(shape + (N,)), np.zeros(shape)
        for idx in np.ndindex(shape):
            b[idx], C[idx] = le_arrays(obj._learr[idx])
        return C, b
    if isinstance(obj, MVar):
        cols = np.vectorize(lambda v: v._colno, otypes=[int])(obj._vararr)
        return np.eye(N)[cols], np.zeros(obj.shape)
    if isinstance(obj, Var):
        return np.eye(N)[obj._colno], np.zeros(())
    if isinstance(obj, LinExpr):
        b, c = le_arrays(obj)
        return c, np.array(b)
    if sp.issparse(obj):
        obj = obj.toarray()
    b = np.asarray(obj, dtype=float)
    return np.zeros(b.shape + (N,)), b


def le_arrays(le):
    le = le.copy()
    le._flatten()
    c = np.zeros(N)
    for coef, v in zip(le._coeffs, le._vars):
        c[v._colno] += coef
    return le._constant, c


def assert_arrays(obj, C, b):
    got_C, got_b = arrays_of(obj)
    assert got_b.shape == np.shape(b)
    np.testing.assert_allclose(got_C, np.broadcast_to(C, got_C.shape), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(got_b, b, rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------------------------------------
# Operands


COMPACT_SHAPES = [(), (1,), (4,), (1, 3), (3, 1)]
FULL_SHAPES = [(2, 3), (2, 1, 2)]
values = st.floats(-4, 4, allow_nan=False, width=32).map(lambda v: round(v, 2) + 0.0)  # no -0.0


@st.composite
def coefficient_arrays(draw, shape):
    """C and b of a random expression array: sparse rows (many zeros) or dense ones."""
    size = int(np.prod(shape, dtype=int))
    dense = draw(st.booleans())
    flat = np.array(draw(st.lists(values, min_size=size * N, max_size=size * N)))
    if not dense:
        flat[np.array(draw(st.lists(st.booleans(), min_size=size * N, max_size=size * N)))] = 0
    b = np.array(draw(st.lists(values, min_size=size, max_size=size))).reshape(shape)
    return flat.reshape(shape + (N,)), b


def expression(C, b, state):
    shape = b.shape
    if int(np.prod(shape, dtype=int)) and len(shape) <= 2 and sum(d > 1 for d in shape) <= 1:
        e = MLinExpr(matmulparts=[(sp.csr_matrix(C.reshape(-1, N)), X)], b=b.copy())
        return e if state == "compact" else e._to_full()
    arr = np.empty(shape, dtype=object)
    for idx in np.ndindex(shape):
        arr[idx] = LinExpr(list(C[idx]), VARS) + float(b[idx])
    return MLinExpr(arr)


@st.composite
def expressions(draw, shapes=COMPACT_SHAPES + FULL_SHAPES):
    shape = draw(st.sampled_from(shapes))
    C, b = draw(coefficient_arrays(shape))
    return C, b


@st.composite
def others(draw, shape):
    """A right operand for an expression of `shape`: mostly of a shape that broadcasts."""
    kind = draw(st.sampled_from(["scalar", "int", "ndarray", "sparse", "var", "linexpr", "mvar",
                                 "mlinexpr"]))
    shapes = [shape, shape[1:], (1,) * len(shape), (), (7,)]
    oshape = draw(st.sampled_from(shapes))
    if kind == "scalar":
        return draw(values)
    if kind == "int":
        return draw(st.integers(-3, 3))
    if kind == "ndarray":
        return np.array(draw(st.lists(values, min_size=int(np.prod(oshape, dtype=int)),
                                      max_size=int(np.prod(oshape, dtype=int))))).reshape(oshape)
    if kind == "sparse":
        rows, cols = draw(st.sampled_from([(1, 1), (1, 4), (4, 1), (1, 3), (3, 1)]))
        dense = np.array(draw(st.lists(values, min_size=rows * cols, max_size=rows * cols)))
        return sp.csr_matrix(dense.reshape(rows, cols))
    if kind == "var":
        return draw(st.sampled_from(VARS))
    if kind == "linexpr":
        cs = draw(st.lists(values, min_size=1, max_size=3))
        vs = draw(st.lists(st.sampled_from(VARS), min_size=len(cs), max_size=len(cs)))
        return LinExpr(cs, vs) + draw(values)
    if kind == "mvar":
        size = int(np.prod(oshape, dtype=int))
        picks = draw(st.lists(st.integers(0, N - 1), min_size=size, max_size=size))
        arr = np.empty(size, dtype=object)
        arr[:] = [VARS[i] for i in picks]
        return MVar(arr.reshape(oshape))
    C, b = draw(coefficient_arrays(oshape))
    return expression(C, b, draw(st.sampled_from(["compact", "full"])))


LIN_MUL_READY = all(m in vars(MLinExpr) for m in ("__mul__", "__rmul__", "__imul__"))


def pending(name, other):
    """A path that needs members not on this branch yet: subtracting an array goes through
    its reflected product with -1."""
    return name in ("sub", "le", "ge", "eq") and isinstance(other, (MVar, MLinExpr)) and \
        not ("__rmul__" in vars(MVar) and "__rmul__" in vars(MLinExpr))


def outcome(fn):
    """The result of fn() or the exception class it raised."""
    try:
        return fn()
    except (ValueError, TypeError) as exc:
        return type(exc)
    except AttributeError as exc:
        # scaling the linear part in place is not on this branch yet
        if "__imul__" in vars(MLinExpr) or "__imul__" not in str(exc):
            raise
        return type(exc)


# ---------------------------------------------------------------------------------------------
# Linear expression arrays: +, -, unary signs, comparisons and their in-place forms


BINARY = {"add": (operator.add, operator.iadd, lambda a, b: a + b),
          "sub": (operator.sub, operator.isub, lambda a, b: a - b)}


@pytest.mark.parametrize("name", list(BINARY))
@SETTINGS
@given(data=st.data())
def test_linear_binary_operators_follow_numpy(name, data):
    op, iop, ref = BINARY[name]
    C, b = data.draw(expressions())
    other = data.draw(others(b.shape))
    OC, Ob = arrays_of(other)
    try:
        want_C, want_b = ref(C, OC), ref(b, Ob)
    except ValueError:
        want_C = None  # numpy refuses the shapes
    results = []
    for state in ("compact", "full"):
        e = expression(C, b, state)
        before, obefore = value_of(e), other_snapshot(other)
        r = outcome(lambda: op(e, other))
        if want_C is None:
            assert r in (ValueError, TypeError), r
        elif isinstance(r, type):
            # only a sparse operand in a shape numpy would broadcast may be refused
            assert sp.issparse(other) or pending(name, other), r
        else:
            assert isinstance(r, MLinExpr)
            assert_arrays(r, want_C, want_b)
            results.append(r)
        assert value_of(e) == before and other_snapshot(other) == obefore
        # in place: the same value when the result keeps the receiver's shape, else a refusal
        # that leaves the receiver as it was
        e = expression(C, b, state)
        before = value_of(e)
        r = outcome(lambda: iop(e, other))
        if isinstance(r, type):
            assert value_of(e) == before
            assert (want_C is None or np.shape(want_b) != b.shape or sp.issparse(other)
                    or pending(name, other))
        else:
            assert r is e and want_C is not None and np.shape(want_b) == b.shape
            assert_arrays(e, want_C, want_b)
    # reflected form, where the other operand hands over
    if not isinstance(other, MLinExpr) and want_C is not None:
        e = expression(C, b, "compact")
        r = outcome(lambda: op(other, e))
        if not isinstance(r, type) and isinstance(r, MLinExpr):
            assert_arrays(r, ref(OC, C), ref(Ob, b))


class Value:
    """Arrays compared by shape and value (0.0 equals -0.0)."""

    def __init__(self, arrays):
        self.arrays = [np.array(a) for a in arrays]

    def __eq__(self, other):
        return len(self.arrays) == len(other.arrays) and all(
            a.shape == b.shape and np.array_equal(a, b) for a, b in zip(self.arrays, other.arrays))

    def __repr__(self):
        return repr(self.arrays)


def value_of(e):
    """The value of an expression array (a conversion to the full form in place changes none)."""
    return Value(arrays_of(e))


def other_snapshot(o):
    if isinstance(o, MLinExpr):
        return value_of(o)
    if isinstance(o, np.ndarray):
        return Value([o])
    if sp.issparse(o):
        return Value([o.toarray()])
    if isinstance(o, LinExpr):
        return Value(le_arrays(o))
    return repr(o)


@SETTINGS
@given(data=st.data())
def test_linear_signs(data):
    C, b = data.draw(expressions())
    for state in ("compact", "full"):
        e = expression(C, b, state)
        if "__mul__" in vars(MLinExpr):
            assert_arrays(-e, -C, -b)
        else:  # negation scales by -1, which is not on this branch yet
            with pytest.raises(TypeError):
                -e
        assert_arrays(+e, C, b)
        assert_arrays(e, C, b)  # neither changes the operand


SENSES = {"le": (operator.le, "<"), "ge": (operator.ge, ">"), "eq": (operator.eq, "=")}


@pytest.mark.parametrize("name", list(SENSES))
@SETTINGS
@given(data=st.data())
def test_linear_comparisons_hold_the_difference(name, data):
    op, sense = SENSES[name]
    C, b = data.draw(expressions())
    other = data.draw(others(b.shape))
    OC, Ob = arrays_of(other)
    try:
        want_C, want_b = C - OC, b - Ob
    except ValueError:
        want_C = None
    for state in ("compact", "full"):
        e = expression(C, b, state)
        before = value_of(e)
        r = outcome(lambda: op(e, other))
        if want_C is None:
            assert r in (ValueError, TypeError), r
            assert value_of(e) == before
            continue
        if isinstance(r, type):
            assert sp.issparse(other) or pending(name, other), r
            continue
        assert isinstance(r, VavoVidozo) and r._sense == sense and r._rhs == 0.0
        assert_arrays(r._lhs, want_C, want_b)


# ---------------------------------------------------------------------------------------------
# Quadratic expression arrays: (Q, C, b), Q of shape + (N, N) summing each element's products
# x_i x_j in its (i, j) cell. Only Q + Q.T is a property of the value.


def quad_arrays_of(obj):
    if isinstance(obj, MQuadExpr):
        C, b = arrays_of(obj._ndle)
        Q = np.zeros(b.shape + (N, N))
        if obj._is_compact:
            flat = Q.reshape(-1, N, N)
            for x, A, y in obj._quadparts:
                A = sp.coo_matrix(A)
                for i, j, v in zip(A.row, A.col, A.data):
                    flat[0, x._vararr[i]._colno, y._vararr[j]._colno] += v
        else:
            for idx in np.ndindex(b.shape):
                qe = obj._qearr[idx].copy()
                qe._flatten()
                for c, v1, v2 in zip(qe._qcoeffs, qe._qvars1, qe._qvars2):
                    Q[idx + (v1._colno, v2._colno)] += c
                lb, lc = le_arrays(qe._linexpr)
                C[idx] += lc
                b[idx] += lb
        return Q + np.swapaxes(Q, -1, -2), C, b
    C, b = arrays_of(obj)
    return np.zeros(b.shape + (N, N)), C, b


def assert_quad(obj, Q, C, b):
    got = quad_arrays_of(obj)
    assert isinstance(obj, MQuadExpr) and got[2].shape == np.shape(b)
    for g, w in zip(got, (Q, C, b)):
        np.testing.assert_allclose(g, np.broadcast_to(w, g.shape), rtol=1e-12, atol=1e-12)


@st.composite
def quad_expressions(draw):
    """(Q, C, b) and a maker of the expression in either state (compact for one element)."""
    shape = draw(st.sampled_from([(), (1,), (1, 1), (3,), (2, 2)]))
    C, b = draw(coefficient_arrays(shape))
    size = int(np.prod(shape, dtype=int))
    terms = draw(st.lists(st.tuples(values, st.integers(0, N - 1), st.integers(0, N - 1)),
                          min_size=0, max_size=4 * size))
    cells = draw(st.lists(st.integers(0, size - 1), min_size=len(terms), max_size=len(terms)))
    Q = np.zeros((size, N, N))
    for (v, i, j), cell in zip(terms, cells):
        Q[cell, i, j] += v
    Q = Q.reshape(shape + (N, N))

    def make(state):
        if state == "compact" and size == 1:
            rows, cols = np.nonzero(Q.reshape(N, N))
            part = (X, sp.coo_matrix((Q.reshape(N, N)[rows, cols], (rows, cols)), shape=(N, N)), X)
            return MQuadExpr(quadparts=[part] if len(rows) else [],
                             ndle=expression(C, b, "compact"))
        qearr = np.empty(shape, dtype=object)
        for idx in np.ndindex(shape):
            qe = QuadExpr()
            i, j = np.nonzero(Q[idx])
            if len(i):
                qe.addTerms(list(Q[idx][i, j]), [VARS[k] for k in i], [VARS[k] for k in j])
            qearr[idx] = qe
        return MQuadExpr(qearr=qearr, ndle=expression(C, b, "full"))
    return (Q + np.swapaxes(Q, -1, -2), C, b), make


def quad_snapshot(q):
    """The value (a conversion to the full form in place changes no value)."""
    return Value(quad_arrays_of(q))


QUAD_OPS = {"add": (operator.add, operator.iadd), "sub": (operator.sub, operator.isub),
            "mul": (operator.mul, operator.imul), "truediv": (operator.truediv, operator.itruediv)}


def quad_reference(name, ref, other):
    """numpy's result on the arrays, or None where numpy refuses the shapes."""
    Q, C, b = ref
    try:
        if name in ("add", "sub"):
            OQ, OC, Ob = quad_arrays_of(other)
            sign = 1 if name == "add" else -1
            return Q + sign * OQ, C + sign * OC, b + sign * Ob
        s = np.asarray(other, dtype=float)
        if name == "truediv":
            s = 1.0 / s
        return Q * s[..., None, None], C * s[..., None], b * s
    except ValueError:
        return None


@pytest.mark.parametrize("name", list(QUAD_OPS))
@SETTINGS
@given(data=st.data())
def test_quadratic_operators_follow_numpy(name, data):
    op, iop = QUAD_OPS[name]
    ref, make = data.draw(quad_expressions())
    shape = ref[2].shape
    if name in ("add", "sub"):
        other = data.draw(st.one_of(others(shape), quad_expressions().map(
            lambda rm: rm[1](data.draw(st.sampled_from(["compact", "full"]))))))
    else:
        other = data.draw(st.one_of(values.filter(lambda v: v != 0),
                                    st.sampled_from([shape, shape[1:], (7,)]).map(
                                        lambda s: np.full(s, 1.5))))
    want = quad_reference(name, ref, other)
    for state in ("compact", "full"):
        q = make(state)
        before = quad_snapshot(q)
        obefore = quad_snapshot(other) if isinstance(other, MQuadExpr) else other_snapshot(other)
        r = outcome(lambda: op(q, other))
        if not isinstance(r, type) and want is not None:
            assert_quad(r, *want)
        elif want is None:
            assert r in (ValueError, TypeError, AttributeError), r
        else:
            # a refusal only for a sparse operand of `-`, or where a product is still missing
            assert (name == "sub" and sp.issparse(other)) or not LIN_MUL_READY, r
        assert quad_snapshot(q) == before, "the operand changed"
        after = quad_snapshot(other) if isinstance(other, MQuadExpr) else other_snapshot(other)
        assert after == obefore, "the other operand changed"
        # in place: equal to the out-of-place result, or refused leaving q as it was
        q = make(state)
        before = quad_snapshot(q)
        try:
            r2 = iop(q, other)
        except (ValueError, TypeError, AttributeError):
            assert quad_snapshot(q) == before, "a failed in-place operation changed its receiver"
        else:
            if want is not None and np.shape(want[2]) == shape:
                assert_quad(r2, *want)



# ---------------------------------------------------------------------------------------------
# Products of linear expression arrays: by numbers and arrays (linear), by expressions and
# variables (quadratic), matrix products with numeric matrices


def product_reference(C, b, other, name):
    """numpy's (Q, C, b) of `e <op> other`, or None where numpy refuses the shapes."""
    OC, Ob = arrays_of(other)
    try:
        if name == "truediv":
            s = 1.0 / np.asarray(other, dtype=float)
            return np.zeros(np.broadcast_shapes(b.shape, s.shape) + (N, N)), C * s[..., None], b * s
        Q = C[..., :, None] * OC[..., None, :]
        return Q + np.swapaxes(Q, -1, -2), C * Ob[..., None] + OC * b[..., None], b * Ob
    except ValueError:
        return None


@st.composite
def factors(draw, shape):
    kind = draw(st.sampled_from(["scalar", "ndarray", "mlinexpr", "mvar", "var", "linexpr"]))
    if kind in ("scalar", "ndarray"):
        return draw(others(shape).filter(lambda o: isinstance(o, (float, int, np.ndarray))))
    return draw(others(shape).filter(lambda o: not isinstance(o, (float, int, np.ndarray)) and
                                     not sp.issparse(o)))


@pytest.mark.parametrize("name", ["mul", "truediv"])
@SETTINGS
@given(data=st.data())
def test_linear_products_follow_numpy(name, data):
    op, iop = QUAD_OPS[name]
    C, b = data.draw(expressions())
    if name == "mul":
        other = data.draw(factors(b.shape))
    else:
        other = data.draw(st.one_of(values.filter(lambda v: v != 0),
                                    st.sampled_from([b.shape, b.shape[1:], (7,)]).map(
                                        lambda s: np.full(s, -2.5))))
    want = product_reference(C, b, other, name)
    for state in ("compact", "full"):
        e = expression(C, b, state)
        before, obefore = value_of(e), other_snapshot(other)
        r = outcome(lambda: op(e, other))
        if want is None:
            assert r in (ValueError, TypeError), r
        else:
            assert not isinstance(r, type), r
            if not want[0].any() and isinstance(other, (float, int, np.ndarray)):
                assert isinstance(r, MLinExpr)
                assert_arrays(r, want[1], want[2])
            else:
                assert_quad(r, *want)
        assert value_of(e) == before and other_snapshot(other) == obefore
        e = expression(C, b, state)
        before = value_of(e)
        try:
            r2 = iop(e, other)
        except (ValueError, TypeError):
            assert value_of(e) == before
            assert want is None or np.shape(want[2]) != b.shape
        else:
            assert want is not None
            assert_quad(r2, *want) if isinstance(r2, MQuadExpr) else \
                assert_arrays(r2, want[1], want[2])
        if name == "mul" and want is not None and not isinstance(other, MLinExpr):
            r3 = outcome(lambda: other * expression(C, b, state))
            if not isinstance(r3, type):
                assert_quad(r3, *want) if isinstance(r3, MQuadExpr) else \
                    assert_arrays(r3, want[1], want[2])


def matmul_reference(C, b, A, left):
    """(C, b) of e @ A (left: A @ e) by numpy, or None where numpy refuses."""
    A = A.toarray() if sp.issparse(A) else A
    Cm = np.moveaxis(C, -1, 0)  # the variables as a batch axis in front
    try:
        if left:
            rb = A @ b
            rc = np.matmul(A, Cm[..., None])[..., 0] if b.ndim == 1 else np.matmul(A, Cm)
        else:
            rb = b @ A
            rc = np.matmul(Cm, A)
    except ValueError:
        return None
    return np.moveaxis(rc, 0, -1), rb


@pytest.mark.parametrize("left", [False, True], ids=["e@A", "A@e"])
@SETTINGS
@given(data=st.data())
def test_linear_matrix_products_follow_numpy(left, data):
    C, b = data.draw(expressions(shapes=[(4,), (1, 3), (3, 1), (2, 3), ()]))
    rows, cols = data.draw(st.sampled_from([(4, 2), (3, 4), (1, 3), (3, 3), (2, 1), (4, 4)]))
    A = np.array(data.draw(st.lists(values, min_size=rows * cols, max_size=rows * cols)))
    A = A.reshape(rows, cols)
    if data.draw(st.booleans()):
        A = sp.csr_matrix(A)
    want = matmul_reference(C, b, A, left)
    for state in ("compact", "full"):
        e = expression(C, b, state)
        before = value_of(e)
        r = outcome(lambda: A @ e if left else e @ A)
        if want is None:
            assert r in (ValueError, TypeError), r
        else:
            assert isinstance(r, MLinExpr), r
            assert_arrays(r, *want)
        assert value_of(e) == before


# ---------------------------------------------------------------------------------------------
# Nonlinear expression arrays: their trees evaluated at a point against numpy on the values


TREE_OPS = {
    "plus": lambda *a: sum(a, 0.0), "minus": lambda a, b: a - b, "uminus": lambda a: -a,
    "multiply": lambda *a: np.prod(a), "divide": lambda a, b: a / b, "pow": lambda a, b: a ** b,
    "square": lambda a: a * a, "sqrt": np.sqrt, "exp": np.exp, "log": np.log, "log2": np.log2,
    "log10": np.log10, "logistic": lambda a: 1 / (1 + np.exp(-a)), "sin": np.sin, "cos": np.cos,
    "tan": np.tan,
}
POINT = np.linspace(-1.5, 2.0, N)


def tree_value(node):
    if node._opcode == "var":
        return POINT[node._value._colno]
    if node._opcode == "const":
        return np.float64(node._value)
    return TREE_OPS[node._opcode](*[tree_value(k) for k in node._children])


def nl_values(obj):
    """The values of an operand at POINT, as an array of its shape."""
    if isinstance(obj, MNLExpr):
        arr = obj._nlearr
        return np.vectorize(lambda nl: tree_value(nl._root), otypes=[float])(arr) \
            if arr.size else np.zeros(arr.shape)
    C, b = arrays_of(obj)
    return C @ POINT + b


NL_OPS = {"add": (operator.add, operator.iadd), "sub": (operator.sub, operator.isub),
          "mul": (operator.mul, operator.imul), "truediv": (operator.truediv, operator.itruediv),
          "pow": (operator.pow, operator.ipow)}


@pytest.mark.parametrize("name", list(NL_OPS))
@SETTINGS
@given(data=st.data())
def test_nonlinear_operators_follow_numpy(name, data):
    op, iop = NL_OPS[name]
    C, b = data.draw(expressions(shapes=[(), (3,), (1, 3), (2, 3)]))
    shape = b.shape
    if name == "pow":
        other = data.draw(st.sampled_from([2, 3, 2.0, 0.5, np.full(shape, 2.0)]))
    else:
        other = data.draw(st.one_of(
            others(shape).filter(lambda o: not sp.issparse(o)),
            expressions(shapes=[shape, shape[1:]]).map(
                lambda cb: MNLExpr._from_mlinexpr(expression(*cb, "full")))))
    # a zero divisor's sign depends on how its value was summed: no property of the operator
    assume(name != "truediv" or np.all(nl_values(other) != 0))
    with np.errstate(all="ignore"):
        try:
            want = op(C @ POINT + b, nl_values(other))
        except ValueError:
            want = None
        for state in ("compact", "full"):
            n = MNLExpr._from_mlinexpr(expression(C, b, state))
            before = nl_values(n)
            r = outcome(lambda: op(n, other))
            if want is None:
                assert r in (ValueError, TypeError), r
            else:
                assert isinstance(r, MNLExpr), r
                np.testing.assert_allclose(nl_values(r), want, rtol=1e-9, atol=1e-9)
            np.testing.assert_array_equal(nl_values(n), before)
            try:
                r2 = iop(n, other)
            except (ValueError, TypeError):
                np.testing.assert_array_equal(nl_values(n), before)
                assert want is None or np.shape(want) != shape
            else:
                assert want is not None
                np.testing.assert_allclose(nl_values(r2), want, rtol=1e-9, atol=1e-9)
            if want is not None and not isinstance(other, MNLExpr):
                r3 = outcome(lambda: op(other, MNLExpr._from_mlinexpr(expression(C, b, state))))
                if isinstance(r3, MNLExpr):
                    np.testing.assert_allclose(nl_values(r3), op(nl_values(other), C @ POINT + b),
                                               rtol=1e-9, atol=1e-9)


def batched_matmul(T, A, left, lead):
    """e @ A (left: A @ e) for an array T whose first `lead` axes are a batch (the variables)."""
    T = np.moveaxis(T, list(range(-lead, 0)), list(range(lead)))
    if left:
        r = np.matmul(A, T[..., None])[..., 0] if T.ndim == lead + 1 else np.matmul(A, T)
    else:
        r = np.matmul(T, A)
    return np.moveaxis(r, list(range(lead)), list(range(-lead, 0)))


@pytest.mark.parametrize("left", [False, True], ids=["q@A", "A@q"])
@SETTINGS
@given(data=st.data())
def test_quadratic_matrix_products_follow_numpy(left, data):
    (Q, C, b), make = data.draw(quad_expressions())
    rows, cols = data.draw(st.sampled_from([(3, 2), (2, 3), (1, 1), (2, 2), (3, 3)]))
    A = np.array(data.draw(st.lists(values, min_size=rows * cols, max_size=rows * cols)))
    A = A.reshape(rows, cols)
    dense = A
    if data.draw(st.booleans()):
        A = sp.csr_matrix(A)
    try:
        want = (batched_matmul(Q, dense, left, 2), batched_matmul(C, dense, left, 1),
                dense @ b if left else b @ dense)
    except ValueError:
        want = None
    for state in ("compact", "full"):
        q = make(state)
        before = quad_snapshot(q)
        r = outcome(lambda: A @ q if left else q @ A)
        if want is None:
            assert r in (ValueError, TypeError), r
        else:
            assert_quad(r, *want)
        assert quad_snapshot(q) == before


@pytest.mark.parametrize("name", list(SENSES))
@SETTINGS
@given(data=st.data())
def test_quadratic_comparisons_hold_the_difference(name, data):
    op, sense = SENSES[name]
    ref, make = data.draw(quad_expressions())
    other = data.draw(others(ref[2].shape).filter(lambda o: not sp.issparse(o)))
    want = quad_reference("sub", ref, other)
    for state in ("compact", "full"):
        q = make(state)
        r = outcome(lambda: op(q, other))
        if want is None:
            assert r in (ValueError, TypeError), r
            continue
        assert isinstance(r, VavoVidozo) and r._sense == sense and r._rhs == 0.0
        assert_quad(r._lhs, *want)


# ---------------------------------------------------------------------------------------------
# Variable arrays: each operator gives what their linear expression form gives


def result_arrays(r):
    if isinstance(r, MNLExpr):
        return [nl_values(r)]
    return quad_arrays_of(r)


MVAR_OPS = {"add": operator.add, "sub": operator.sub, "mul": operator.mul,
            "truediv": operator.truediv, "matmul": operator.matmul, "pow": operator.pow}


@pytest.mark.parametrize("name", list(MVAR_OPS))
@SETTINGS
@given(data=st.data())
def test_variable_arrays_operate_as_their_expression_form(name, data):
    op = MVAR_OPS[name]
    shape = data.draw(st.sampled_from([(), (3,), (1, 3), (3, 1), (2, 3)]))
    size = int(np.prod(shape, dtype=int))
    picks = data.draw(st.lists(st.integers(0, N - 1), min_size=size, max_size=size))
    arr = np.empty(size, dtype=object)
    arr[:] = [VARS[i] for i in picks]
    x = MVar(arr.reshape(shape))
    if name == "matmul":
        rows = data.draw(st.sampled_from([1, 2, 3]))
        other = np.arange(1.0, 1.0 + rows * 2).reshape(rows, 2)
    elif name == "pow":
        other = data.draw(st.sampled_from([2, 1, 0.5]))
    elif name == "truediv":
        other = data.draw(st.one_of(values.filter(lambda v: v != 0), st.just(np.full(shape, 4.0))))
    else:
        other = data.draw(others(shape).filter(lambda o: not sp.issparse(o)))
    with np.errstate(all="ignore"):
        r = outcome(lambda: op(x, other))
        want = outcome(lambda: op(MLinExpr._from_mvar(x), other))
        if isinstance(want, type):
            assert isinstance(r, type), r
            return
        assert type(r) is type(want)
        for got, ref in zip(result_arrays(r), result_arrays(want)):
            np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-12)
