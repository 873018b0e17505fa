"""Variable arrays: products, powers, quotients, matrix products, comparisons and the form `nl`."""
import numpy as np
import pytest
import scipy.sparse as sp

from mlinexpr_support import MLinExpr, MVar, evaluate, model_with, solve
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MNLExpr, MQuadExpr
from zarvikpy._pendcons import VavoVidozo
from zarvikpy._zvk import ZVK


def values(x, vals):
    return vals[np.array([v._colno for v in x._vararr.reshape(-1)], dtype=int)].reshape(x.shape)


@pytest.mark.parametrize("A, xshape, left", [
    (np.arange(6.0).reshape(2, 3), (3,), False),
    (np.arange(6.0).reshape(3, 2), (3,), True),
    (np.arange(3.0), (3,), True),
    (sp.csr_matrix(np.arange(6.0).reshape(2, 3)), (3, 2), False),
    (sp.csr_matrix(np.arange(6.0).reshape(3, 2)), (2, 3), True),
    (np.matrix(np.arange(6.0).reshape(2, 3)), (3,), False),
])
@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_products_with_numbers(A, xshape, left):
    m, (x,) = model_with(xshape)
    vals = solve(m)
    dense = A.toarray() if sp.issparse(A) else np.asarray(A)
    r = x @ A if left else A @ x
    want = values(x, vals) @ dense if left else dense @ values(x, vals)
    assert isinstance(r, MLinExpr) and r.shape == want.shape
    np.testing.assert_allclose(evaluate(r, vals), want)


@pytest.mark.parametrize("expr", ["x @ 2", "2 @ x", "x @ 2.0", "x @ np.float64(1)"])
def test_matrix_product_with_a_number(expr):
    m, (x,) = model_with(3)
    with pytest.raises(ValueError, match="^Input operand does not have enough dimensions$"):
        eval(expr)


@pytest.mark.parametrize("expr", ["x @ [1, 2, 3]", "x < 1", "x > 1", "hash(x)", "x ** [2]",
                                  "x @ 'abc'", "[1.0] / x", "'a' ** x"])
def test_interpreter_refusals(expr):
    m, (x,) = model_with(3)
    with pytest.raises(TypeError):
        eval(expr)


def test_inequality_is_refused():
    m, (x,) = model_with(3)
    for rhs in (0, x, None, np.ones(3)):
        with pytest.raises(ZarvikError) as info:
            x != rhs
        assert info.value.errno == -1 and str(info.value) == "Inequality constraints not supported"


def test_complex_and_non_finite_operands_are_refused():
    m, (x,) = model_with(3)
    for expr in ("x ** np.array([2j])", "np.array([1j, 1, 1]) / x", "np.array([1j]) ** x",
                 "np.ones((2, 3)) * 1j @ x", "x @ sp.csr_matrix(np.ones((3, 2)) * 1j)"):
        with pytest.raises(TypeError):
            eval(expr)
    for expr in ("np.full((2, 3), np.inf) @ x", "x @ sp.csr_matrix(np.full((3, 2), np.nan))"):
        with pytest.raises(ZarvikError):
            eval(expr)


@pytest.mark.parametrize("expr, sense, rhs", [
    ("x <= 1", ZVK.LESS_EQUAL, 1.0), ("x >= b", ZVK.GREATER_EQUAL, "b"),
    ("x == y", ZVK.EQUAL, "y"), ("1 <= x", ZVK.GREATER_EQUAL, 1.0),
    ("b <= x", ZVK.GREATER_EQUAL, "b"), ("b >= x", ZVK.LESS_EQUAL, "b"),
])
def test_comparisons_give_temporary_constraints(expr, sense, rhs):
    m, (x, y) = model_with(3, 3)
    vals = solve(m)
    b = np.array([1.0, 2.0, 3.0])
    c = eval(expr)
    assert isinstance(c, VavoVidozo) and c._sense == sense and c._rhs == 0.0
    other = {"b": b, "y": values(y, vals)}.get(rhs, rhs)
    np.testing.assert_allclose(evaluate(c._lhs, vals), values(x, vals) - other)


@pytest.mark.parametrize("expr, factor", [
    ("x * 2.0", 2.0), ("2.0 * x", 2.0), ("x * np.float64(-1)", -1.0),
    ("x * np.array([1.0, 2.0, 3.0])", np.array([1.0, 2.0, 3.0])),
    ("np.array([1.0, 2.0, 3.0]) * x", np.array([1.0, 2.0, 3.0])),
    ("x * np.ones((2, 3))", np.ones((2, 3))), ("np.ones((2, 3)) * x", np.ones((2, 3))),
])
def test_products_with_numbers(expr, factor):
    m, (x,) = model_with(3)
    vals = solve(m)
    r = eval(expr)
    want = values(x, vals) * factor
    assert isinstance(r, MLinExpr) and r.shape == want.shape
    assert r._is_compact == MLinExpr._allows_compact(want.shape)
    np.testing.assert_allclose(evaluate(r, vals), want)


def test_product_refusals():
    m, (x,) = model_with(3)
    for factor, exc in [(np.ones(4), ValueError), (np.inf, ZarvikError), ("a", TypeError),
                        (np.full((2, 3), np.nan), ZarvikError), (np.ones((2, 3)) * 1j, TypeError),
                        (np.full((2, 3), None), TypeError)]:
        with pytest.raises(exc):
            x * factor
        with pytest.raises(exc):
            factor * x


def test_products_of_variable_arrays_are_quadratic():
    m, (x, y) = model_with((3, 1), (1, 3))
    vals = solve(m)
    for r, want in [(x * y, values(x, vals) * values(y, vals)),
                    (x ** 2, values(x, vals) ** 2), (x ** np.array(2.0), values(x, vals) ** 2),
                    (x @ y, values(x, vals) @ values(y, vals))]:
        assert isinstance(r, MQuadExpr) and r.shape == want.shape
        np.testing.assert_allclose(r.getValue(), want)
    r = MVar(x._vararr.reshape(3)) ** np.array([[2.0]])
    assert isinstance(r, MQuadExpr) and r.shape == (1, 3)


def test_nonlinear_results():
    m, (x, y) = model_with(3, 3)
    for expr in ("x ** 3", "x ** 1", "x ** 0", "x ** np.full(3, 2.0)", "x ** y", "2 ** x",
                 "1 / x", "np.ones(3) / x", "sp.csr_matrix(np.ones((1, 3))) / x", "x.nl"):
        r = eval(expr)
        assert isinstance(r, MNLExpr), expr
    assert x.nl is not x.nl and x.nl.shape == x.shape
    # an exponent array holding a modeling object is lifted, never asked for a truth value
    for base in (x, x._toexpr(), x._toexpr()._to_full()):
        with pytest.raises(TypeError):
            base ** np.array([y._vararr[0]], dtype=object)


def test_operators_do_not_leak(no_leak):
    m, (x,) = model_with(3)

    def run():
        (x.__pow__([2]), x.__rtruediv__("a"), x.__rmatmul__(None))
        try:
            x @ 2
        except ValueError:
            pass
        try:
            x != 0
        except ZarvikError:
            pass
    no_leak(run, repeat=300)
