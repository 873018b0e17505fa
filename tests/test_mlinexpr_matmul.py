"""Linear expression arrays: matrix products with numeric matrices, variable arrays and expressions."""
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from mlinexpr_support import (MLinExpr, MVar, evaluate, model_with, same_snapshot,  # noqa: F401
                              snapshot, solve)
from zarvikpy._exception import ZarvikError

CHAINED = ("Chained matrix multiplications of MVars is inefficient, collect numeric terms first "
           "when building expressions")


def affine(x, state):
    """An expression of x's shape: element i is (i + 1) + (i + 2) * x_i + x_0, two parts."""
    n = x.size
    flat = MVar(x._vararr.reshape(-1))
    first = np.zeros((n, n))
    first[:, 0] = 1.0
    e = MLinExpr(matmulparts=[(sp.csr_matrix(np.diag(np.arange(2.0, n + 2))), flat),
                              (sp.csr_matrix(first), flat)],
                 b=np.arange(1.0, n + 1).reshape(x.shape))
    return e if state == "compact" else e._to_full()


class NoDense(sp.csr_matrix):
    """A sparse operand that must never be densified."""

    def toarray(self, *args, **kwargs):
        raise AssertionError("densified")


@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("kind", ["dense", "sparse"])
@pytest.mark.parametrize("xshape, mshape, left, compact_result", [
    ((3,), (3, 2), True, True),
    ((3,), (3,), True, True),
    ((1, 3), (3, 2), True, True),
    ((3, 1), (1, 1), True, True),
    ((3, 1), (1, 3), True, False),
    ((3,), (2, 3), False, True),
    ((3,), (3,), False, True),
    ((1, 3), (1, 1), False, True),
    ((1, 3), (2, 1), False, False),
    ((3, 1), (2, 3), False, True),
    ((1, 1), (1, 4), True, True),
])
def test_numeric_products_in_both_states(state, kind, xshape, mshape, left, compact_result):
    if kind == "sparse" and len(mshape) == 1:
        pytest.skip("sparse matrices have two dimensions")
    m, (x,) = model_with(xshape)
    vals = solve(m)
    e = affine(x, state)
    M = np.arange(1.0, 1.0 + np.prod(mshape)).reshape(mshape)
    op = sp.csr_matrix(M) if kind == "sparse" else M
    ev = evaluate(e, vals)
    r = e @ op if left else op @ e
    want = ev @ M if left else M @ ev
    assert isinstance(r, MLinExpr) and r.shape == np.shape(want)
    assert r._is_compact == (state == "compact" and compact_result)
    np.testing.assert_allclose(evaluate(r, vals), want)
    if state == "compact":
        assert e._is_compact and len(e._matmulparts) == 1
        if r._is_compact:
            assert len(r._matmulparts) == 1 and r._matmulparts[0][1] is not e._matmulparts[0][1]
            assert r._matmulparts[0][1]._vararr is e._matmulparts[0][1]._vararr
        if kind == "sparse" and compact_result:
            noisy = NoDense(op)
            np.testing.assert_allclose(evaluate(e @ noisy if left else noisy @ e, vals), want)


def test_constant_only_and_empty_compact_products():
    c = MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0, 3.0]))
    M = np.arange(6.0).reshape(3, 2)
    r = c @ M
    assert r._matmulparts == [] and r._const.tolist() == (np.array([1.0, 2, 3]) @ M).tolist()
    m, (x,) = model_with(3)
    e = affine(x, "compact")
    r = e @ np.ones((3, 0))
    assert r._is_compact and r.shape == (0,) and r._matmulparts == []
    r = np.ones((0, 3)) @ e
    assert r.shape == (0,) and r._matmulparts == []


def test_full_empty_products_and_warnings():
    m, (x, y, z) = model_with((3, 0), 4, 30)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = MLinExpr._from_mvar(x, force_full=True) @ np.ones((0, 4))
        assert r.shape == (3, 4) and not r._is_compact
        assert all(le.size() == 0 for le in r._learr.reshape(-1))
        r = affine(y, "full") @ np.ones((4, 0))
        assert r.shape == (0,) and r._is_compact
        r = np.ones((0, 30)) @ affine(z, "full")
        assert r.shape == (0,)
    with pytest.warns(RuntimeWarning, match=CHAINED):
        r = affine(z, "full") @ np.ones((30, 0))
    assert r.shape == (0,)


@pytest.mark.parametrize("eshape, mshape, left, warns", [
    ((25, 25), (25, 25), True, False),
    ((26, 2), (2, 3), True, True),
    ((2, 3), (26, 2), False, True),
    ((5, 3), (3, 2), True, False),
])
def test_full_products_warn_for_large_operands(eshape, mshape, left, warns):
    m, (x,) = model_with(eshape)
    vals = solve(m)
    e = MLinExpr._from_mvar(x, force_full=True)
    M = np.ones(mshape)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = e @ M if left else M @ e
    assert [str(w.message) for w in caught] == ([CHAINED] if warns else [])
    if warns:
        assert caught[0].category is RuntimeWarning
    np.testing.assert_allclose(evaluate(r, vals), (evaluate(e, vals) @ M) if left
                               else M @ evaluate(e, vals))


def test_full_vector_product_is_zero_d():
    m, (x,) = model_with(3)
    vals = solve(m)
    e = affine(x, "full")
    r = e @ np.array([1.0, 2.0, 3.0])
    assert r.shape == () and not r._is_compact
    np.testing.assert_allclose(evaluate(r, vals), evaluate(e, vals) @ [1.0, 2.0, 3.0])


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("state", ["compact", "full"])
def test_matrix_operands_are_plain_arrays(state):
    m, (x,) = model_with(3)
    vals = solve(m)
    e = affine(x, state)
    M = np.matrix(np.arange(6.0).reshape(3, 2))
    r = e @ M
    assert r.shape == (2,)
    np.testing.assert_allclose(evaluate(r, vals), evaluate(e, vals) @ np.asarray(M))
    r = M.T @ e
    assert r.shape == (2,)
    np.testing.assert_allclose(evaluate(r, vals), np.asarray(M.T) @ evaluate(e, vals))


@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("operand, exc", [
    (2.0, TypeError), ([1.0, 2.0, 3.0], TypeError), (None, TypeError), ("abc", TypeError),
    (np.array([1j, 1, 1]), TypeError), (sp.csr_matrix(np.array([[1j], [1], [1]])), TypeError),
    (np.array([object(), 1, 1], dtype=object), TypeError), (np.ones((2, 2)), ValueError),
    (np.array(2.0), ValueError), (np.array([np.inf, 1.0, 1.0]), ZarvikError),
    (sp.csr_matrix(np.array([[np.nan], [1.0], [1.0]])), ZarvikError),
])
def test_refused_operands_change_no_value(state, operand, exc):
    m, (x,) = model_with(3)
    vals = solve(m)
    e = affine(x, state)
    before = evaluate(e, vals)
    with pytest.raises(exc):
        e @ operand
    if not isinstance(operand, (float, list, str)) and operand is not None:
        with pytest.raises(exc):
            operand @ e
    np.testing.assert_allclose(evaluate(e, vals), before)


def test_one_dimensional_sparse_left_product_is_a_vector():
    m, (x,) = model_with(3)
    vals = solve(m)
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_left_spmatrix(MVar(x._vararr[:1]), np.array([1.0, 2.0, 3.0]))
    r = MLinExpr._from_matmul_left_spmatrix(x, np.array([1.0, 2.0, 3.0]))
    assert r.shape == ()
    np.testing.assert_allclose(evaluate(r, vals), vals[:3] @ [1.0, 2.0, 3.0])
    X = MVar(x._vararr.reshape(1, 3))
    r = MLinExpr._from_matmul_left_spmatrix(X, np.array([1.0, 2.0, 3.0]))
    assert r.shape == (1,)


def test_matrix_products_do_not_leak(no_leak):
    m, (x,) = model_with(3)
    c, f = affine(x, "compact"), affine(x, "full")
    M, S = np.arange(6.0).reshape(3, 2), sp.csr_matrix(np.arange(6.0).reshape(2, 3))

    def run():
        (c @ M, S @ c, f @ M, S @ f, c @ np.ones(3))
        try:
            c @ np.ones(2)
        except ValueError:
            pass
    no_leak(run, repeat=300)


# ---------------------------------------------------------------- products with variables

def quad_values(q, vals):
    from test_mlinexpr_mul import quad_values as qv
    return qv(q, vals)


def test_compact_inner_product_of_expressions():
    from zarvikpy._gridexpr import MQuadExpr
    m, (x, y) = model_with(3, 2)
    vals = solve(m)
    A1, A2 = np.array([[1.0, 0, 2], [0, 3, 0]]).T, np.array([[0.0, 1], [1, 0], [2, 2]])
    e1 = MLinExpr(matmulparts=[(sp.csr_matrix(A1[:, :1]), MVar(y._vararr[:1])),
                               (sp.csr_matrix(A1[:, 1:]), MVar(y._vararr[1:]))],
                  b=np.array([1.0, 2.0, 3.0]))
    e2 = MLinExpr(matmulparts=[(sp.csr_matrix(A2), y)], b=np.array([0.5, 0.0, -1.0]))
    want = evaluate(e1, vals) @ evaluate(e2, vals)
    r = e1 @ e2
    assert isinstance(r, MQuadExpr) and r.shape == () and r._qearr is None
    (xl, Q, xr), = r._quadparts
    assert xl.shape == (2,) and xr is e2._matmulparts[0][1]
    np.testing.assert_allclose(Q.toarray(), A1.T @ A2)
    (L1, v1), (L2, v2) = r._ndle._matmulparts
    np.testing.assert_allclose(L1.toarray(), [e1._const @ A2])
    np.testing.assert_allclose(L2.toarray(), [e2._const @ A1])
    assert v1 is xr and r._ndle._const.shape == ()
    np.testing.assert_allclose(quad_values(r, vals), want)
    assert e1._is_compact and len(e1._matmulparts) == 1
    sq = e2 @ e2
    np.testing.assert_allclose(quad_values(sq, vals), evaluate(e2, vals) @ evaluate(e2, vals))
    c = MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0, 3.0]))
    r = c @ e2
    assert r._quadparts == [] and len(r._ndle._matmulparts) == 1
    r = c @ c
    assert r._quadparts == [] and r._ndle._matmulparts == [] and float(r._ndle._const) == 14.0


@pytest.mark.parametrize("ls, rs, shape, compact", [
    ((1, 3), (3, 1), (1, 1), True), ((1, 3), (3,), (1,), True), ((3,), (3, 1), (1,), True),
    ((3, 1), (1, 4), (3, 4), False), ((3,), (3,), (), True),
])
def test_expression_products_by_shape(ls, rs, shape, compact):
    m, (x, y) = model_with(ls, rs)
    vals = solve(m)
    e1, e2 = affine(x, "compact"), affine(y, "compact")
    want = evaluate(e1, vals) @ evaluate(e2, vals)
    r = e1 @ e2
    assert r.shape == shape and (r._qearr is None) == compact
    np.testing.assert_allclose(quad_values(r, vals), want)
    if not compact:
        assert not e1._is_compact and not e2._is_compact
    r = affine(x, "full") @ affine(y, "compact")
    np.testing.assert_allclose(quad_values(r, vals), want)


@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("es, ys, left", [
    ((3,), (3,), True), ((3,), (3,), False), ((3,), (3, 2), True), ((2, 3), (3,), True),
    ((3, 1), (1, 2), True), ((1, 3), (2, 1), False), ((3,), (2, 3), False),
])
def test_products_with_variable_arrays(state, es, ys, left):
    m, (x, y) = model_with(es, ys)
    vals = solve(m)
    e = affine(x, state)
    ev, yv = evaluate(e, vals), vals[[v._colno for v in y._vararr.reshape(-1)]].reshape(ys)
    r = e @ y if left else y @ e
    want = ev @ yv if left else yv @ ev
    assert r.shape == np.shape(want)
    np.testing.assert_allclose(quad_values(r, vals), want)
    assert e._is_compact == (state == "compact")


def test_left_and_right_variable_products_share_the_quadratic_part():
    m, (x, y) = model_with(3, 3)
    e = affine(x, "compact")
    a, b = e @ y, y @ e
    (ya, Qa, xa), = a._quadparts
    (yb, Qb, xb), = b._quadparts
    assert list(ya._vararr) == list(yb._vararr) == list(y._vararr)
    np.testing.assert_array_equal(Qa.toarray(), Qb.toarray())


def test_quadratic_part_of_a_left_product_lends_its_numbers_read_only():
    m, (x, y) = model_with(4, 3)
    vals = solve(m)
    A = sp.csr_matrix(np.array([[0.0, 2, 0], [1, 0, 3], [0, 0, 0], [4, 5, 0]]))
    e = x @ A
    (P, _), = e._matmulparts
    want = sp.coo_matrix(P, copy=True)
    q = e @ y
    (_, Q, _), = q._quadparts
    assert type(Q) is sp.coo_matrix and Q.shape == want.shape
    for f in ("row", "col", "data"):
        assert getattr(Q, f).dtype == getattr(want, f).dtype
        np.testing.assert_array_equal(getattr(Q, f), getattr(want, f))
    assert np.shares_memory(Q.data, P.data) and not P.data.flags.writeable
    assert A.data.flags.writeable and not np.shares_memory(Q.data, A.data)
    xv, yv = (vals[[v._colno for v in z._vararr]] for z in (x, y))
    value = xv @ A.toarray() @ yv
    # neither side changes the other: in-place writers copy what is read-only
    e *= 2.0
    r = q * 3.0
    q *= 5.0
    np.testing.assert_allclose(evaluate(e, vals), 2 * xv @ A.toarray())
    np.testing.assert_allclose(quad_values(q, vals), 5 * value)
    np.testing.assert_allclose(quad_values(r, vals), 3 * value)


def test_quadratic_part_copies_a_matrix_others_can_write():
    m, (x, y) = model_with(2, 3)
    vals = solve(m)
    A = sp.csr_matrix(np.array([[1.0, 2.0], [0.0, 3.0], [4.0, 0.0]]))
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))  # adopted, and the caller's to write
    q = e @ y
    (_, Q, _), = q._quadparts
    assert A.data.flags.writeable and A.indices.flags.writeable
    assert not np.shares_memory(Q.data, A.data) and not np.shares_memory(Q.col, A.indices)
    value = quad_values(q, vals)
    A.data *= 10
    np.testing.assert_allclose(quad_values(q, vals), value)


def test_quadratic_part_refuses_a_malformed_part():
    m, (x, y) = model_with(2, 3)
    A = sp.csr_matrix(np.array([[1.0, 2.0], [0.0, 3.0], [4.0, 0.0]]))
    A.indices = np.array([0, 2, 1, 0], dtype=np.int32)  # a column past the variables
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))
    with pytest.raises(ValueError, match="malformed sparse matrix"):
        e @ y
    assert e._matmulparts[0][0] is A and A.indices.tolist() == [0, 2, 1, 0]


def test_empty_and_large_expression_products():
    m, (x, y, z, w) = model_with((3, 0), (0, 2), 3, (3, 0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = MLinExpr._from_mvar(x, force_full=True) @ MLinExpr._from_mvar(y)
        assert r.shape == (3, 2)
        r = affine(z, "compact") @ w
        assert r.shape == (0,)
    m, (a, b) = model_with((26, 1), (1, 3))
    with pytest.warns(RuntimeWarning, match=CHAINED):
        affine(a, "full") @ affine(b, "full")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        affine(a, "full") @ b  # products with variable arrays do not warn


def test_expression_products_do_not_leak(no_leak):
    m, (x, y) = model_with(3, 3)
    c, f = affine(x, "compact"), affine(x, "full")

    # the compact products run through scipy's constructors, whose caches fill for a long
    # while; the leak tool checks those paths with many more calls
    def run():
        (f @ y, y @ f, c * c, f * y, c ** 2, f @ f)
    no_leak(run, repeat=500)
