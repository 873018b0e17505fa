"""Variable arrays: `+`, `-`, `/` and the signs through their linear expression form."""
import numpy as np
import pytest

from mlinexpr_support import LinExpr, MLinExpr, MVar, evaluate, model_with, solve  # noqa: F401

@pytest.fixture
def xy():
    m, (x, y) = model_with(3, ())
    return x, y, solve(m)


def cols(v, vals):
    return vals[np.array([e._colno for e in v._vararr.ravel()], dtype=int)].reshape(v.shape)


def test_toexpr_is_a_new_expression_equal_to_the_variables(xy):
    x, y, vals = xy
    a, b = x._toexpr(), x._toexpr()
    assert type(a) is MLinExpr and a is not b and a._is_compact and a.shape == (3,)
    np.testing.assert_allclose(evaluate(a, vals), cols(x, vals))
    m, (w,) = model_with((2, 3))
    assert not w._toexpr()._is_compact and w._toexpr().shape == (2, 3)
    MLinExpr._keep_compact = 0
    try:
        assert not x._toexpr()._is_compact
    finally:
        MLinExpr._keep_compact = 1


@pytest.mark.parametrize("make, want", [
    (lambda x, y: x + 1.0, lambda xv, yv: xv + 1),
    (lambda x, y: 1.0 + x, lambda xv, yv: xv + 1),
    (lambda x, y: x - 1.0, lambda xv, yv: xv - 1),
    (lambda x, y: x + np.ones((2, 3)), lambda xv, yv: xv + np.ones((2, 3))),
    (lambda x, y: np.arange(3) + x, lambda xv, yv: xv + np.arange(3)),
    (lambda x, y: x + y, lambda xv, yv: xv + yv),
    (lambda x, y: y + x, lambda xv, yv: xv + yv),
    (lambda x, y: x + x, lambda xv, yv: 2 * xv),
    (lambda x, y: x + LinExpr(2.0), lambda xv, yv: xv + 2),
    (lambda x, y: x - np.array([1.0, 2.0, 3.0]), lambda xv, yv: xv - [1, 2, 3]),
    (lambda x, y: 1.0 - x, lambda xv, yv: 1 - xv),
    (lambda x, y: x - x, lambda xv, yv: 0 * xv),
    (lambda x, y: x - y, lambda xv, yv: xv - yv),
    (lambda x, y: -x, lambda xv, yv: -xv),
    (lambda x, y: x / 2, lambda xv, yv: xv / 2),
    (lambda x, y: np.ones(3) - x, lambda xv, yv: 1 - xv),
])
def test_operators_give_expressions(xy, make, want):
    x, y, vals = xy
    r = make(x, y)
    w = want(cols(x, vals), cols(y, vals))
    assert type(r) is MLinExpr and r.shape == w.shape
    np.testing.assert_allclose(evaluate(r, vals), w, atol=1e-12)


def test_division_by_zero_and_by_variables(xy):
    x, y, vals = xy
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        x / 0
    from zarvikpy._gridexpr import MNLExpr
    assert type(x / x) is MNLExpr and type(x / y) is MNLExpr


def test_unary_plus_and_rebinding(xy):
    x, y, vals = xy
    assert +x is x
    before = x._vararr.copy()
    x0 = x
    x += y
    assert type(x) is MLinExpr and type(x0) is MVar
    assert list(x0._vararr) == list(before)


def test_unsupported_operands_name_the_expression_class(xy):
    x, y, vals = xy
    for op in (lambda: x + object(), lambda: object() + x, lambda: x - None):
        with pytest.raises(TypeError, match="MLinExpr"):
            op()
    with pytest.raises(ValueError):
        x + np.ones(4)
    with pytest.raises(TypeError):
        x + 1j


def test_operators_do_not_leak(xy, no_leak):
    x, y, vals = xy

    def run():
        x + 1.0
        2 + x
        x - np.ones(3)
        x + y
        x._toexpr()
        +x
        try:
            x + object()
        except TypeError:
            pass

    no_leak(run, repeat=500)
