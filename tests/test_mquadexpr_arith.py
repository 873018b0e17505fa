"""Quadratic expression arrays: sums, products, matrix products, division, powers, comparisons."""
import numpy as np
import pytest
import scipy.sparse as sp

from mquadexpr_support import (LinExpr, MLinExpr, MNLExpr, MQuadExpr, MVar, QuadExpr, both_forms,
                               cell_terms, full_q, model_with,
                               no_quad_compact, qsnapshot, quadfun, qvalue, solve)  # noqa: F401
from zarvikpy._core import NLExpr
from zarvikpy._exception import ZarvikError
from zarvikpy._pendcons import VavoVidozo
from zarvikpy._zvk import ZVK


@pytest.fixture
def xy():
    """Two updated vectors of three variables and their solution values."""
    m, (x, y) = model_with(3, 3)
    return x, y, solve(m)


def compact_of(x, y=None, const=0.0, seed=1):
    Q = np.random.default_rng(seed).uniform(-2, 2, (x.size, (y or x).size)).round(2)
    return quadfun(x, Q, y, const=const)


# ---------------------------------------------------------------- in-place addition

def test_iadd_linear_operands_keep_the_form(xy):
    x, y, vals = xy
    q = compact_of(x, const=1.0)
    parts, ndle = list(q._quadparts), q._ndle
    before = float(qvalue(q, vals))
    r = q
    r += 2.0
    r += x._vararr[0]
    r += LinExpr(3.0, y._vararr[1])
    assert r is q and q._is_compact and q._quadparts == parts and q._ndle is ndle
    assert float(both_forms(q, vals)) == pytest.approx(before + 2 + vals[0] + 3 * vals[4])
    f = full_q(x, y)
    fndle = f._ndle
    f += MLinExpr._from_mvar(x)
    f += np.array([1.0, 2.0, 3.0])
    assert f._ndle is fndle
    np.testing.assert_allclose(qvalue(f, vals), vals[:3] * vals[3:] + vals[:3] + [1, 2, 3])
    row = full_q(x.reshape(1, 3), y.reshape(1, 3))
    row += sp.csr_matrix(np.ones((1, 3)))
    np.testing.assert_allclose(qvalue(row, vals), [vals[:3] * vals[3:] + 1])


def test_iadd_compact_parts_accumulate_as_copies(xy):
    x, y, vals = xy
    q, r = compact_of(x, seed=1), compact_of(y, seed=2)
    r._add_quadpart(x, np.eye(3), y)
    r._add_quadpart(y[:1], np.eye(1), y[:1])
    want = float(qvalue(q, vals) + qvalue(r, vals))
    q += r
    assert len(r._quadparts) == 1 and len(q._quadparts) == 2
    (rx, rQ, ry), (qx, qQ, qy) = r._quadparts[0], q._quadparts[1]
    assert qQ is not rQ and qx is not rx and qx._vararr is rx._vararr
    assert float(both_forms(q, vals)) == pytest.approx(want)
    n = len(q._quadparts)
    q += MQuadExpr.zeros(())
    assert len(q._quadparts) == n


def test_iadd_quadratic_operands_make_the_full_form(xy):
    x, y, vals = xy
    q = compact_of(x)
    qe = QuadExpr(x._vararr[1])
    qe.addTerms(2.0, y._vararr[0], y._vararr[2])
    want = float(qvalue(q, vals)) + vals[1] + 2 * vals[3] * vals[5]
    q += qe
    assert not q._is_compact and q.shape == ()
    assert float(qvalue(q, vals)) == pytest.approx(want)
    assert cell_terms(qe) == [(2.0, 3, 5)]
    c = compact_of(y)
    q += c
    assert c._is_compact


def test_iadd_full_broadcasts_the_operand():
    m, (x, y) = model_with((2, 3), 3)
    vals = solve(m)
    q = full_q(x, x)
    op = full_q(y, y)
    op._ndle += 1.0
    opcells = [cell_terms(c) for c in op._qearr]
    want = qvalue(q, vals) + qvalue(op, vals)
    q += op
    np.testing.assert_allclose(qvalue(q, vals), want)
    assert [cell_terms(c) for c in op._qearr] == opcells


@pytest.mark.parametrize("make", [
    lambda x, y: MLinExpr.zeros((2, 3)),
    lambda x, y: np.ones((2, 3)),
    lambda x, y: full_q(MVar(np.array([x._vararr] * 2)), MVar(np.array([y._vararr] * 2))),
])
def test_iadd_never_grows_the_shape(xy, make):
    x, y, vals = xy
    q = full_q(x, y)
    snap = qsnapshot(q)
    with pytest.raises(ValueError):
        q += make(x, y)
    assert qsnapshot(q) == snap


def test_iadd_compact_refuses_a_larger_quadratic_operand(xy):
    x, y, vals = xy
    q = MQuadExpr._from_mvar_times_mvar(x[:1], y[:1])
    with pytest.raises(ValueError):
        q += MQuadExpr._from_mvar_times_mvar(x[:1].reshape(1, 1), y[:1], force_full=True)


def test_iadd_aliasing_reads_the_operand_as_it_was(xy):
    x, y, vals = xy
    q = full_q(x, y)
    q._ndle += np.arange(3.0)
    base = qvalue(q, vals)
    q += q[::-1]
    np.testing.assert_allclose(qvalue(q, vals), base + base[::-1])
    q = full_q(x, y)
    base = qvalue(q, vals)
    q += q[0]
    np.testing.assert_allclose(qvalue(q, vals), base + base[0])
    q += q
    np.testing.assert_allclose(qvalue(q, vals), 2 * (base + base[0]))


def test_iadd_is_all_or_nothing(xy):
    x, y, vals = xy
    q = full_q(x, y)
    bad = full_q(y, x)
    bad._ndle += 5.0
    bad._qearr[2] = "junk"
    snap = qsnapshot(q)
    with pytest.raises(TypeError):
        q += bad
    assert qsnapshot(q) == snap


def test_iadd_declines_and_refuses(xy):
    x, y, vals = xy
    q = compact_of(x)
    assert q.__iadd__([1.0]) is NotImplemented and q.__iadd__(x) is NotImplemented
    with pytest.raises(TypeError):
        q += "abc"
    with pytest.raises(TypeError):
        q -= "abc"


def test_iadd_converts_under_another_switch(xy, no_quad_compact):
    x, y, vals = xy
    q = compact_of(x)
    assert q.__iadd__("abc") is NotImplemented and not q._is_compact


def test_iadd_on_no_element():
    m, (x,) = model_with(1)
    for q in (MQuadExpr.zeros((0,)), MQuadExpr.zeros((1, 0))):
        q += MQuadExpr._from_mvar_times_mvar(x, x)
        q += QuadExpr(2.0)
        assert q.size == 0 and q.getValue().shape == q.shape


def test_isub_in_place(xy):
    x, y, vals = xy
    q = compact_of(x, const=3.0)
    before = float(qvalue(q, vals))
    r = q
    r -= 1.0
    r -= np.array(2.0)
    assert r is q and float(qvalue(q, vals)) == pytest.approx(before - 3)
    row = full_q(x.reshape(1, 3), y.reshape(1, 3))
    r = row
    r -= sp.csr_matrix(np.ones((1, 3)))
    assert r is row
    np.testing.assert_allclose(qvalue(row, vals), [vals[:3] * vals[3:] - 1])


def test_isub_of_a_variable_array_is_in_place(xy):
    x, y, vals = xy
    q = full_q(x, y)
    r = q
    r -= x
    assert r is q
    np.testing.assert_allclose(qvalue(q, vals), vals[:3] * vals[3:] - vals[:3])


def test_isub_self_gives_zero(xy):
    x, y, vals = xy
    for q in (compact_of(x, const=2.0), full_q(x, y)):
        q -= q
        np.testing.assert_allclose(qvalue(q, vals), 0.0, atol=1e-12)
    q = full_q(x, y)
    base = qvalue(q, vals)
    q -= q[::-1]
    np.testing.assert_allclose(qvalue(q, vals), base - base[::-1])


# ---------------------------------------------------------------- addition

def test_add_scalar_operands_to_a_copy(xy):
    x, y, vals = xy
    q = compact_of(x)
    before = float(qvalue(q, vals))
    for other, extra in ((2.0, 2.0), (x._vararr[0], vals[0]),
                         (LinExpr(2.0, y._vararr[0]), 2 * vals[3])):
        r = q + other
        assert r is not q and r._is_compact and r._quadparts[0][1] is not q._quadparts[0][1]
        assert float(both_forms(r, vals)) == pytest.approx(before + extra)
    r = q + QuadExpr(1.0)
    assert not r._is_compact and q._is_compact
    assert float(qvalue(q, vals)) == pytest.approx(before)


def test_add_linear_arrays(xy):
    x, y, vals = xy
    q = compact_of(x)
    qv = float(qvalue(q, vals))
    r = q + MLinExpr._from_mvar(y)
    assert r.shape == (3,) and not r._is_compact
    assert len({id(c) for c in r._qearr}) == 3
    np.testing.assert_allclose(qvalue(r, vals), qv + vals[3:])
    assert q._is_compact
    r = MQuadExpr._from_mvar_times_mvar(x[:1], y[:1]) + MLinExpr.zeros((1, 1))
    assert r._is_compact and r.shape == (1, 1)
    f = full_q(x, y)
    r = f + np.ones((2, 3))
    assert r.shape == (2, 3) and r._qearr[0, 0] is not f._qearr[0]
    np.testing.assert_allclose(qvalue(r, vals), np.broadcast_to(qvalue(f, vals) + 1, (2, 3)))
    np.testing.assert_allclose(qvalue(f + sp.csr_matrix(np.ones((1, 3))), vals),
                               [qvalue(f, vals) + 1])
    r = np.ones(3) + f
    assert isinstance(r, MQuadExpr)


def test_add_quadratic_arrays(xy):
    x, y, vals = xy
    a, b = compact_of(x, seed=1), compact_of(y, seed=2)
    r = a + b
    (rx, rQ, ry), = r._quadparts
    (ax, aQ, ay), (bx, bQ, by) = a._quadparts[0], b._quadparts[0]
    assert rx._vararr.tolist() == ax._vararr.tolist() + bx._vararr.tolist()
    np.testing.assert_allclose(rQ.toarray()[:3, :3], aQ.toarray())
    assert float(both_forms(r, vals)) == pytest.approx(float(qvalue(a, vals) + qvalue(b, vals)))
    z = MQuadExpr.zeros(()) + a
    (zx, zQ, zy), = z._quadparts
    assert zQ is not aQ and zx is not ax and zx._vararr is ax._vararr
    assert (MQuadExpr.zeros(()) + MQuadExpr.zeros(()))._quadparts == []
    f = full_q(x, y)
    for r in (f + a, a + f):
        assert not r._is_compact and a._is_compact
        np.testing.assert_allclose(qvalue(r, vals), qvalue(f, vals) + qvalue(a, vals))
    z0 = MQuadExpr._from_quad_expr(QuadExpr()) + MQuadExpr._from_quad_expr(QuadExpr())
    assert z0._qearr.shape == ()


def test_full_sums_are_new_cells_and_keep_each_cells_own_sum(xy):
    x, y, vals = xy
    f, g = full_q(x, y), full_q(y, x, 2.0)
    before = qsnapshot(f), qsnapshot(g)
    for r in (f + g, f - g, f + f):
        assert all(c is not a for c, a in zip(r._qearr.tolist(), f._qearr.tolist()))
    np.testing.assert_allclose(qvalue(f + g, vals), 3 * qvalue(f, vals))
    np.testing.assert_allclose(qvalue(f + f, vals), 2 * qvalue(f, vals))
    assert (qsnapshot(f), qsnapshot(g)) == before

    class Cell(QuadExpr):
        def __add__(self, other):
            return QuadExpr(7.0)
    cells = g._qearr.copy()
    cells[1] = Cell(cells[1])
    odd = MQuadExpr(qearr=cells, ndle=g._ndle)
    # any cell that is not exactly a QuadExpr adds through its own `+`
    assert qvalue(odd + f, vals)[1] == pytest.approx(7.0)


def test_add_edges_of_no_element(xy):
    x, y, vals = xy
    q = MQuadExpr._from_mvar_times_mvar(x[:1], y[:1])
    r = q + MLinExpr.zeros((0,))
    assert r.shape == (0,) and r._is_compact and r._quadparts == []
    r = MQuadExpr.zeros((0,)) + q
    assert r.shape == (0,) and r._quadparts == []
    r = q + MLinExpr.zeros((2, 0))
    assert r.shape == (2, 0)


def test_add_declines_and_sub_refuses_sparse(xy):
    x, y, vals = xy
    q = compact_of(x)
    assert q.__add__([1.0]) is NotImplemented
    assert q.__sub__(sp.csr_matrix(np.ones((1, 1)))) is NotImplemented
    with pytest.raises(TypeError):
        q + "abc"
    with pytest.raises(TypeError):
        q.__radd__("abc")


def test_add_converts_under_another_switch(xy, no_quad_compact):
    x, y, vals = xy
    q = compact_of(x)
    r = q + 1.0
    assert not q._is_compact and not r._is_compact


def test_sub_neg_pos(xy):
    x, y, vals = xy
    q = compact_of(x, const=1.0)
    v = float(qvalue(q, vals))
    assert float(qvalue(-q, vals)) == pytest.approx(-v)
    p = +q
    assert p is not q and float(qvalue(p, vals)) == pytest.approx(v)
    assert float(qvalue(3.0 - q, vals)) == pytest.approx(3 - v)
    assert float(qvalue(q - 3.0, vals)) == pytest.approx(v - 3)
    assert float(qvalue(q - q, vals)) == pytest.approx(0.0, abs=1e-12)


def test_sub_of_linear_arrays(xy):
    x, y, vals = xy
    q = full_q(x, y)
    le = MLinExpr._from_mvar(x)
    np.testing.assert_allclose(qvalue(le - q, vals), vals[:3] - vals[:3] * vals[3:])
    np.testing.assert_allclose(qvalue(q - le, vals), vals[:3] * vals[3:] - vals[:3])


def test_nonlinear_operands_lift(xy):
    x, y, vals = xy
    q = compact_of(x)
    e = NLExpr._from_var(x._vararr[0])
    for r in (q + e, q - e, q.__radd__(e), q.__rsub__(e), q * e, q / e, q ** 2, 2 ** q):
        assert isinstance(r, MNLExpr) and r.shape == ()
    assert q._is_compact


# ---------------------------------------------------------------- products

def test_scaling_by_numbers(xy):
    x, y, vals = xy
    for q in (compact_of(x, const=1.0), full_q(x, y)):
        v = qvalue(q, vals)
        for f in (2, 1.0, 0, np.float32(0.5)):
            r = q * f
            assert r is not q and type(r) is MQuadExpr
            np.testing.assert_allclose(qvalue(r, vals), v * float(f))
            np.testing.assert_allclose(qvalue(f * q, vals), v * float(f))
        np.testing.assert_allclose(qvalue(q, vals), v)
    c = compact_of(x)
    z = c * 0
    assert z._quadparts[0][1].nnz == c._quadparts[0][1].nnz


def test_compact_scaling_never_changes_a_callers_matrix(xy):
    x, y, vals = xy
    Q = sp.coo_matrix(np.arange(9.0).reshape(3, 3))
    q = MQuadExpr(quadparts=[(x, Q, x)], ndle=MLinExpr.zeros(()))
    q *= 3.0
    q /= 2.0
    np.testing.assert_allclose(Q.toarray(), np.arange(9.0).reshape(3, 3))
    want = 1.5 * vals[:3] @ np.arange(9.0).reshape(3, 3) @ vals[:3]
    assert float(qvalue(q, vals)) == pytest.approx(want)


def test_products_by_arrays(xy):
    x, y, vals = xy
    c = compact_of(x)
    cv = float(qvalue(c, vals))
    r = c * np.array([[2.0]])
    assert r._is_compact and r.shape == (1, 1) and c._is_compact
    assert qvalue(r, vals).item() == pytest.approx(2 * cv)
    r = c * np.array([1.0, 2.0, 3.0])
    assert not r._is_compact and not c._is_compact
    np.testing.assert_allclose(qvalue(r, vals), cv * np.arange(1, 4))
    f = full_q(x, y)
    fv = qvalue(f, vals)
    A = np.arange(6.0).reshape(2, 3)
    r = f * A
    assert r.shape == (2, 3) and len({id(k) for k in r._qearr.reshape(-1)}) == 6
    np.testing.assert_allclose(qvalue(r, vals), fv * A)
    np.testing.assert_allclose(qvalue(A * f, vals), fv * A)
    np.testing.assert_allclose(qvalue(f * sp.csr_matrix(A), vals), fv * A)
    f0 = MQuadExpr._from_quad_expr(QuadExpr(2.0)) * np.array(3.0)
    assert f0._qearr.shape == ()
    e = MQuadExpr.zeros(()) * np.array([2.0])
    assert e._is_compact and e._quadparts == []


def test_in_place_products(xy):
    x, y, vals = xy
    f = full_q(x, y)
    fv = qvalue(f, vals)
    view = f[1:]
    r = f
    r *= np.array([1, 2, 3])
    assert r is f
    np.testing.assert_allclose(qvalue(f, vals), fv * [1, 2, 3])
    np.testing.assert_allclose(qvalue(view, vals), (fv * [1, 2, 3])[1:])
    f *= np.array([True])
    f *= 3.0
    np.testing.assert_allclose(qvalue(f, vals), fv * [3, 6, 9])
    c = compact_of(x) * np.ones((1, 1))
    cv = qvalue(c, vals).item()
    c *= np.array(2.0)
    c *= sp.csr_matrix(np.array([[2.0]]))
    assert c._is_compact and qvalue(c, vals).item() == pytest.approx(4 * cv)
    with pytest.raises(ValueError):
        compact_of(x).__imul__(sp.csr_matrix(np.array([[2.0]])))  # would enlarge a 0-d one


@pytest.mark.parametrize("op", [
    lambda q: q.__imul__(np.ones((2, 3))),
    lambda q: q.__imul__(np.array([1.0 + 1j, 1.0, 1.0])),
])
def test_in_place_products_refuse_and_change_nothing(xy, op):
    x, y, vals = xy
    q = full_q(x, y)
    snap = qsnapshot(q)
    with pytest.raises((ValueError, TypeError)):
        op(q)
    assert qsnapshot(q) == snap


def test_in_place_products_decline_modeling_objects(xy):
    x, y, vals = xy
    q = compact_of(x)
    for other in (x, x._vararr[0], q, "abc"):
        assert q.__imul__(other) is NotImplemented
        assert q.__itruediv__(other) is NotImplemented


@pytest.mark.parametrize("make", [lambda x, y: compact_of(x), lambda x, y: full_q(x, y)],
                         ids=["compact", "full"])
@pytest.mark.parametrize("op", [
    lambda q: q * np.inf, lambda q: q * float("nan"), lambda q: q * np.array([1.0, np.nan, 1.0]),
    lambda q: q.__imul__(np.inf), lambda q: q.__imul__(np.array([np.inf])),
    lambda q: q / np.array([1.0, 0.0, 2.0]), lambda q: q.__itruediv__(np.array([0.0])),
    lambda q: q / sp.csr_matrix(np.zeros((1, 1))), lambda q: q / float("nan"),
])
def test_non_finite_factors_are_refused_in_both_forms(xy, make, op):
    x, y, vals = xy
    q = make(x, y)
    snap = qsnapshot(q)
    with pytest.raises(ZarvikError) as info:
        op(q)
    assert info.value.args == (ZVK.ERROR_INVALID_ARGUMENT, "Multiplier is infinite or NaN")
    assert qsnapshot(q) == snap


def test_division_by_zero(xy):
    x, y, vals = xy
    for q in (compact_of(x), full_q(x, y)):
        snap = qsnapshot(q)
        with pytest.raises(ZeroDivisionError, match="float division by zero"):
            q / 0
        with pytest.raises(ZeroDivisionError):
            q /= 0
        assert qsnapshot(q) == snap


def test_division_by_numbers(xy):
    x, y, vals = xy
    f = full_q(x, y)
    fv = qvalue(f, vals)
    np.testing.assert_allclose(qvalue(f / 4, vals), fv / 4)
    np.testing.assert_allclose(qvalue(f / np.array([1.0, 2.0, 4.0]), vals), fv / [1, 2, 4])
    np.testing.assert_allclose(qvalue(f / sp.csr_matrix(np.array([[2.0, 2.0, 2.0]])), vals),
                               (fv / 2)[None])
    r = f
    r /= 4
    assert r is f
    np.testing.assert_allclose(qvalue(f, vals), fv / 4)


def test_products_with_modeling_objects_lift(xy):
    x, y, vals = xy
    q = compact_of(x)
    for other in (x._vararr[0], LinExpr(1.0), QuadExpr(1.0), x, MLinExpr._from_mvar(x), q):
        assert isinstance(q * other, MNLExpr) and isinstance(q / other, MNLExpr)
        assert isinstance(q.__rmul__(other), MNLExpr)
    assert q._is_compact
    r = q
    r *= x
    assert isinstance(r, MNLExpr) and isinstance(q, MQuadExpr)
    for other in (1.0, np.ones(2), x._vararr[0]):
        assert isinstance(q.__rtruediv__(other), MNLExpr)
    assert isinstance(q.__rtruediv__(sp.csr_matrix(np.ones((1, 1)))), MNLExpr)
    assert q.__rpow__(sp.csr_matrix(np.ones((1, 1)))) is NotImplemented


def test_reflected_operators_decline(xy):
    x, y, vals = xy
    q = compact_of(x)
    for other in ("abc", [1.0], x, q, MLinExpr._from_mvar(x)):
        assert q.__rtruediv__(other) is NotImplemented
    assert q.__rmul__("abc") is NotImplemented
    assert q.__rpow__("abc") is NotImplemented and q.__mul__("abc") is NotImplemented
    assert q.__truediv__("abc") is NotImplemented
    with pytest.raises(TypeError):
        pow(q, 2, 3)


# ---------------------------------------------------------------- matrix products

def test_compact_matrix_products(xy):
    x, y, vals = xy
    c = MQuadExpr._from_mvar_times_mvar(x[:1].reshape(1, 1), y[:1])
    cv = float(qvalue(c, vals).sum())
    r = c @ np.array([[3.0]])
    assert r._is_compact and r.shape == (1, 1) and c._is_compact
    assert float(qvalue(r, vals).sum()) == pytest.approx(3 * cv)
    S = sp.csr_matrix(np.array([[2.0]]))
    r = S @ c
    assert r._is_compact and float(qvalue(r, vals).sum()) == pytest.approx(2 * cv)
    r = c @ np.array([[0.0]])
    assert r._quadparts[0][1].nnz == 1
    z = c @ np.ones((1, 0))
    assert z.shape == (1, 0) and z._quadparts == []
    r = c @ np.array([[1.0, 2.0, 3.0]])
    assert r.shape == (1, 3) and not r._is_compact and not c._is_compact
    np.testing.assert_allclose(qvalue(r, vals), [[cv, 2 * cv, 3 * cv]])


def test_full_matrix_products(xy):
    x, y, vals = xy
    f = full_q(x, y)
    fv = qvalue(f, vals)
    A = np.arange(6.0).reshape(3, 2)
    r = f @ A
    assert r.shape == (2,) and not r._is_compact
    np.testing.assert_allclose(qvalue(r, vals), fv @ A)
    r = f @ np.array([1.0, 2.0, 3.0])
    assert r.shape == () and r._qearr.shape == ()
    assert float(qvalue(r, vals)) == pytest.approx(fv @ [1, 2, 3])
    np.testing.assert_allclose(qvalue(A.T @ f, vals), A.T @ fv)
    S = sp.csr_matrix(A)
    np.testing.assert_allclose(qvalue(f @ S, vals), fv @ A)
    assert S.nnz == 5
    z = MQuadExpr._zeros_full((2, 0)) @ np.ones((0, 3))
    assert z.shape == (2, 3) and z.getValue().tolist() == [[0.0] * 3] * 2
    assert (MQuadExpr._zeros_full((0, 2)) @ np.ones((2, 3))).shape == (0, 3)


def test_matrix_products_decline(xy):
    x, y, vals = xy
    q = compact_of(x)
    for other in (2.0, x._vararr[0], "abc"):
        assert q.__matmul__(other) is NotImplemented
        assert q.__rmatmul__(other) is NotImplemented
    assert q.__rmatmul__(q) is NotImplemented
    with pytest.raises(TypeError):
        q @ 2.0


def test_matrix_products_convert_under_another_switch(xy, no_quad_compact):
    x, y, vals = xy
    q = compact_of(x)
    assert q.__matmul__("abc") is NotImplemented and not q._is_compact


def test_matrix_products_with_expressions_lift(xy):
    x, y, vals = xy
    q = full_q(x, y)
    for other in (x, MLinExpr._from_mvar(x)):
        assert isinstance(q @ other, MNLExpr) and isinstance(q.__rmatmul__(other), MNLExpr)
    assert isinstance(q @ q, MNLExpr)


# ---------------------------------------------------------------- comparisons

def test_comparisons_build_temporary_constraints(xy):
    x, y, vals = xy
    q = compact_of(x, const=1.0)
    v = float(qvalue(q, vals))
    for tc, sense in ((q <= 5, ZVK.LESS_EQUAL), (5 <= q, ZVK.GREATER_EQUAL),
                      (q >= 5, ZVK.GREATER_EQUAL), (q == 5, ZVK.EQUAL)):
        assert isinstance(tc, VavoVidozo) and tc._sense == sense and tc._rhs == 0.0
        assert isinstance(tc._lhs, MQuadExpr) and tc._lhs is not q
        assert float(qvalue(tc._lhs, vals)) == pytest.approx(v - 5)
    with pytest.raises(ZarvikError) as info:
        q != q
    assert info.value.args == (0, "Inequality constraints not supported")
    with pytest.raises(TypeError):
        hash(q)
    with pytest.raises(TypeError):
        q == None  # noqa: E711
    with pytest.raises(ZarvikError):
        bool(q <= 1)


def test_comparison_of_two_expressions(xy):
    x, y, vals = xy
    a, b = compact_of(x), full_q(x, y)
    tc = a == b
    assert tc._sense == ZVK.EQUAL
    np.testing.assert_allclose(qvalue(tc._lhs, vals), qvalue(a, vals) - qvalue(b, vals))


# ---------------------------------------------------------------- bad operands

BAD = [None, "abc", [1, 2], object(), {1: 2}, np.array(["a"]), np.array([None, 1.0, 2.0])]


@pytest.mark.parametrize("bad", BAD, ids=lambda b: type(b).__name__)
@pytest.mark.parametrize("form", ["compact", "full"])
def test_bad_operands_change_nothing(xy, bad, form):
    x, y, vals = xy
    q = compact_of(x) if form == "compact" else full_q(x, y)
    before = qvalue(q, vals)
    snap = qsnapshot(q)
    for op in (lambda: q + bad, lambda: q - bad, lambda: q * bad, lambda: q / bad,
               lambda: q @ bad, lambda: q.__iadd__(bad), lambda: q.__imul__(bad),
               lambda: q.__itruediv__(bad)):
        try:
            r = op()
        except (TypeError, ValueError, ZarvikError):
            pass
        else:
            assert r is NotImplemented
        assert qsnapshot(q) == snap
    np.testing.assert_allclose(qvalue(q, vals), before)


# ---------------------------------------------------------------- leaks

def test_leaks_of_operator_paths(xy, no_leak):
    x, y, vals = xy
    c = compact_of(x)
    f = full_q(x, y)
    qe = f._qearr[0].copy()

    def run():
        a = c + 2.0
        a += c
        a += qe
        b = f.copy()
        b += f[::-1]
        b -= 1.0
        try:
            b *= np.inf
        except ZarvikError:
            pass
        c <= 1
    no_leak(run, repeat=300)


# ---------------------------------------------------------------- read-only operands

def read_only(q):
    q._qearr.flags.writeable = False
    return q


def test_read_only_cell_arrays_serve_as_operands(xy):
    x, y, vals = xy
    ro = read_only(full_q(x, y))
    v = qvalue(ro, vals)
    f = full_q(y, x)
    f += ro
    np.testing.assert_allclose(qvalue(f, vals), 2 * v)
    np.testing.assert_allclose(qvalue(ro.copy(), vals), v)
    assert float(qvalue(ro.sum(), vals)) == pytest.approx(v.sum())
    np.testing.assert_allclose(ro.getValue(), v)
    f[:] = ro
    np.testing.assert_allclose(qvalue(f, vals), v)
    ro[0] = 2.0  # the cells change in place; the array itself is never written
    assert qvalue(ro, vals)[0] == 2.0


def test_read_only_multipliers(xy):
    x, y, vals = xy
    f = full_q(x, y)
    v = qvalue(f, vals)
    m = np.array([1.0, 2.0, 3.0])
    m.flags.writeable = False
    f *= m
    np.testing.assert_allclose(qvalue(f, vals), v * m)


def test_in_place_product_is_all_or_nothing(xy):
    x, y, vals = xy
    f = full_q(x, y)
    f._ndle += 1.0
    f._qearr[2] = "junk"
    snap = qsnapshot(f)
    for op in (lambda: f.__imul__(2.0), lambda: f.__imul__(np.array([1.0, 2.0, 3.0])),
               lambda: f.__itruediv__(4.0)):
        with pytest.raises(TypeError):
            op()
        assert qsnapshot(f) == snap


def test_declined_in_place_operands_rebind_the_name(xy):
    x, y, vals = xy
    q = full_q(x, y)
    old = q
    before = qvalue(q, vals)
    q += x
    assert q is not old and isinstance(q, MQuadExpr)
    np.testing.assert_allclose(qvalue(old, vals), before)
    np.testing.assert_allclose(qvalue(q, vals), before + vals[:3])
    e = MNLExpr._from_mvar(y)
    assert old.__add__(e) is NotImplemented
    assert isinstance(old + e, MNLExpr)
    r = old
    r *= x
    assert isinstance(r, MNLExpr)
    np.testing.assert_allclose(qvalue(old, vals), before)


@pytest.mark.parametrize("make", [
    lambda: MQuadExpr.zeros((0,)), lambda: MQuadExpr._zeros_full((2, 0)),
    lambda: MQuadExpr.zeros((1, 0))], ids=["(0,)", "(2, 0)", "(1, 0)"])
@pytest.mark.parametrize("op", [
    lambda q: q + np.ones(q.shape), lambda q: q - 1.0, lambda q: q * np.ones(q.shape),
    lambda q: q * 2,
    lambda q: q / np.ones(q.shape), lambda q: q ** 2, lambda q: 1 / q, lambda q: -q,
    lambda q: q.__iadd__(np.ones(q.shape)), lambda q: q.__imul__(np.ones(q.shape)),
    lambda q: q.__itruediv__(2.0), lambda q: MNLExpr._from_mquadexpr(q), lambda q: q.copy(),
], ids=["+", "-", "*a", "*n", "/", "**", "r/", "neg", "+=", "*=", "/=", "lift", "copy"])
def test_zero_size_gives_empty_results(make, op):
    q = make()
    r = op(q)
    assert r.size == 0 and q.size == 0


# ---------------------------------------------------------------- full-form cells

def _qcells(q):
    return [(c, None if c is None else cell_terms(c)) for c in q._qearr.ravel()]


@pytest.mark.parametrize("op", [lambda q: q + 1.0, lambda q: q * 2.0, lambda q: q - q,
                                lambda q: q / 2.0, lambda q: -q, lambda q: q.copy(),
                                lambda q: q + q, lambda q: q.sum(), lambda q: q <= 0],
                         ids=["+1", "*2", "-q", "/2", "neg", "copy", "+q", "sum", "<="])
def test_a_none_cell_is_a_type_error(op):
    m, (x,) = model_with(3)
    q = full_q(x, x)
    q._qearr[1] = None
    before = _qcells(q)
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        op(q)
    assert _qcells(q) == before


@pytest.mark.parametrize("op", [lambda q: q + 1.0, lambda q: -q, lambda q: q.sum(),
                                lambda q: q - q[::-1], lambda q: q * 3.0],
                         ids=["+1", "neg", "sum", "-reversed", "*3"])
def test_a_read_only_cell_array_serves_every_reading_operation(op):
    m, (x, y) = model_with(2, 2)
    q = full_q(x, y, 2.0)
    lin = (x + 1.0)._to_full()._learr
    writable = MQuadExpr(qearr=np.repeat(q._qearr[None], 3, axis=0),
                         ndle=MLinExpr(np.repeat(lin[None], 3, axis=0)))
    read_only = MQuadExpr(qearr=np.broadcast_to(q._qearr, (3, 2)),
                          ndle=MLinExpr(np.repeat(lin[None], 3, axis=0)))
    vals = solve(m)
    np.testing.assert_allclose(qvalue(op(read_only), vals), qvalue(op(writable), vals))


def test_full_cells_stay_under_the_collector_and_cycles_through_them_are_collected():
    import gc
    import weakref
    m, (x, y) = model_with((2, 2), (2, 2))
    for q in (x * y, x * x + y * y, x * x - y * y, 3.0 * (x * y), -(x * y)):
        assert not q._is_compact
        for c in q._qearr.ravel():
            parts = [o for o in gc.get_referents(c) if isinstance(o, list) or o is c._linexpr]
            assert gc.is_tracked(c) and len(parts) == 4 and all(map(gc.is_tracked, parts))

    class Marker:
        pass

    for link in (lambda c, mk: setattr(c.getLinExpr(), "_pending", mk),
                 lambda c, mk: c._qvars1.append(mk)):
        cell = (x * x - y * y)._qearr[1, 0]
        marker = Marker()
        marker.cell = cell
        link(cell, marker)
        dead = weakref.ref(marker)
        del cell, marker
        gc.collect()
        assert dead() is None
