"""Quadratic expression arrays: the two forms, invariants, quad parts, constructors, copies."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import raises_assertion, run_python
from mquadexpr_support import (MLinExpr, MQuadExpr, MVar, QuadExpr, both_forms, cell_terms,
                               coo, full_q, model_with, no_quad_compact,  # noqa: F401
                               quadfun, qvalue, solve)


# ---------------------------------------------------------------- representation

@pytest.mark.parametrize("shape, ok", [
    ((), True), ((0,), True), ((1,), True), ((0, 0), True), ((0, 1), True), ((1, 0), True),
    ((1, 1), True), ((2,), False), ((1, 2), False), ((0, 2), False), ((1, 1, 1), False),
    ((0, 0, 0), False), ([1], True), (np.array([1, 1]), True)])
def test_allows_compact(shape, ok):
    assert MQuadExpr._allows_compact(shape) is ok


def test_queries_of_both_forms():
    m, (x,) = model_with(3)
    c = quadfun(x, np.eye(3))
    assert (c.shape, c.ndim, c.size, c._is_compact) == ((), 0, 1, True)
    assert c._qearr is None and len(c._quadparts) == 1
    f = full_q(x, x)
    assert (f.shape, f.ndim, f.size, f._is_compact) == ((3,), 1, 3, False)
    assert f._quadparts is None and f._qearr.shape == (3,)


def test_constructor_adopts_what_it_is_given():
    m, (x,) = model_with(2)
    parts, ndle = [], MLinExpr.zeros(())
    q = MQuadExpr(quadparts=parts, ndle=ndle)
    assert q._quadparts is parts and q._ndle is ndle and q._qearr is None
    arr = np.array(QuadExpr())
    f = MQuadExpr(arr, None, MLinExpr._from_linexpr(QuadExpr().getLinExpr()))
    assert f._qearr is arr


def part(x, Q, y):
    return (x, Q, y)


# Each invariant is enforced whatever the optimisation flag; with -O it names itself.
INVARIANTS = {
    "both forms": (lambda x: dict(qearr=np.array(QuadExpr()), quadparts=[],
                                  ndle=MLinExpr.zeros(())), ValueError),
    "no linear part": (lambda x: dict(quadparts=[]), ValueError),
    "shape of cells": (lambda x: dict(qearr=np.empty(2, dtype=object), ndle=MLinExpr.zeros(3)),
                       ValueError),
    "compact of two elements": (lambda x: dict(quadparts=[], ndle=MLinExpr.zeros(2)), ValueError),
    "part on no element": (lambda x: dict(quadparts=[part(x, coo(np.eye(3)), x)],
                                          ndle=MLinExpr.zeros((0,))), ValueError),
    "csr matrix": (lambda x: dict(quadparts=[part(x, sp.csr_matrix(np.eye(3)), x)],
                                  ndle=MLinExpr.zeros(())), TypeError),
    "int64 matrix": (lambda x: dict(
        quadparts=[part(x, sp.coo_matrix(np.eye(3, dtype=np.int64)), x)],
        ndle=MLinExpr.zeros(())), TypeError),
    "vector too long": (lambda x: dict(quadparts=[part(x, coo(np.eye(2)), x[:2])],
                                       ndle=MLinExpr.zeros(())), ValueError),
    "not an MVar": (lambda x: dict(quadparts=[part(x._vararr, coo(np.eye(3)), x)],
                                   ndle=MLinExpr.zeros(())), TypeError),
}


@pytest.mark.parametrize("make, err", INVARIANTS.values(), ids=INVARIANTS.keys())
def test_constructor_refuses_broken_invariants(make, err):
    m, (x,) = model_with(3)
    with raises_assertion(err):
        MQuadExpr(**make(x))


def test_invariants_hold_under_optimisation():
    proc = run_python("""
        import numpy as np, scipy.sparse as sp
        from zarvikpy._core import QuadExpr
        from zarvikpy._gridexpr import MLinExpr, MQuadExpr, MVar
        from zarvikpy._model import Model
        m = Model(); x = m.addMVar(3); m.update()
        cases = [dict(qearr=np.array(QuadExpr()), quadparts=[], ndle=MLinExpr.zeros(())),
                 dict(quadparts=[(x, sp.coo_matrix(np.eye(3)), x)], ndle=MLinExpr.zeros((0,))),
                 dict(quadparts=[(x, sp.csr_matrix(np.eye(3)), x)], ndle=MLinExpr.zeros(()))]
        for kw in cases:
            try:
                MQuadExpr(**kw)
            except Exception as e:
                print(type(e).__name__, bool(str(e)))
        q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros((0,)))
        try:
            q._add_quadpart(x, np.eye(3), x)
        except Exception as e:
            print(type(e).__name__, q._quadparts)
    """, "-O")
    assert proc.stdout.split("\n")[:4] == [
        "ValueError True", "ValueError True", "TypeError True", "ValueError []"]


def test_add_quadpart_converts_and_appends():
    m, (x, y) = model_with(2, 3)
    q = MQuadExpr.zeros(())
    q._add_quadpart(x, sp.csr_matrix(np.arange(6).reshape(2, 3)), y)
    q._add_quadpart(x, np.ones((2, 3), dtype=np.int32), y)
    (x1, Q1, y1), (_, Q2, _) = q._quadparts
    assert x1 is x and y1 is y
    assert isinstance(Q1, sp.coo_matrix) and Q1.dtype == np.float64 and Q2.dtype == np.float64
    vals = solve(m)
    want = vals[:2] @ (np.arange(6).reshape(2, 3) + 1) @ vals[2:]
    assert both_forms(q, vals) == pytest.approx(want)
    assert len(q._quadparts) == 1  # the full copy merged them
    with raises_assertion(ValueError):
        q._add_quadpart(x, np.ones((3, 3)), y)
    assert len(q._quadparts) == 1


def test_concat_merges_block_diagonally():
    m, (a, b, c) = model_with(2, 1, 3)
    q = MQuadExpr.zeros(())
    mats = [np.arange(6.0).reshape(2, 3), np.array([[5.0]]), np.array([[1.0, 0], [2.0, 3.0]])]
    for Q, (x, y) in zip(mats, [(a, c), (b, b), (a, c[:2])]):
        q._add_quadpart(x, Q, y)
    vals = solve(m)
    before = qvalue(q, vals)
    q._concat_quadparts()
    (x, Q, y), = q._quadparts
    assert (x.shape, Q.shape, y.shape) == ((5,), (5, 6), (6,))
    assert isinstance(Q, sp.coo_matrix)
    np.testing.assert_allclose(qvalue(q, vals), before)
    lst, tup = q._quadparts, q._quadparts[0]
    q._concat_quadparts()
    assert q._quadparts is lst and q._quadparts[0] is tup


def test_extract_keeps_stored_entries_in_order():
    m, (x,) = model_with(2)
    Q = sp.coo_matrix(([2.0, 0.0, 3.0], ([0, 1, 0], [0, 1, 0])), shape=(2, 2))
    q = MQuadExpr(quadparts=[(x, Q, x)], ndle=MLinExpr.zeros(()))
    qe = q._extract_quadexpr()
    assert cell_terms(qe) == [(2.0, 0, 0), (0.0, 1, 1), (3.0, 0, 0)]
    assert qe.getLinExpr().size() == 0
    empty = MQuadExpr.zeros(())
    assert empty._extract_xQy() == (None, None, None)
    assert empty._extract_quadexpr().size() == 0
    assert empty._to_full()._qearr[()].size() == 0


def test_extract_xqy_is_the_stored_part():
    m, (x,) = model_with(2)
    q = quadfun(x, np.eye(2))
    q._add_quadpart(x, np.ones((2, 2)), x)
    t = q._extract_xQy()
    assert q._extract_xQy() is t and len(q._quadparts) == 1
    vals = solve(m)
    before = qvalue(q, vals)
    t[1].data *= 2
    assert qvalue(q, vals) == pytest.approx(2 * before)


def test_full_form_operations_refuse_a_compact_list():
    m, (x,) = model_with(2)
    f = full_q(x, x)
    for name in ("_concat_quadparts", "_extract_xQy", "_extract_quadexpr", "_to_full"):
        with pytest.raises(TypeError):
            getattr(f, name)()
    with pytest.raises(AttributeError):
        f._add_quadpart(x[:1], np.eye(1), x[:1])


def test_conversions():
    m, (x,) = model_with(3)
    q = quadfun(x, np.arange(9.0).reshape(3, 3), const=2.0)
    vals = solve(m)
    full = q._to_full()
    assert q._is_compact and full._ndle is not q._ndle
    assert qvalue(full, vals) == pytest.approx(qvalue(q, vals))
    ndle = q._ndle
    q._convert_to_full()
    assert not q._is_compact and q._ndle is not ndle and q._quadparts is None
    arr, nd = q._qearr, q._ndle
    q._convert_to_full()
    assert q._qearr is arr and q._ndle is nd
    assert qvalue(q, vals) == pytest.approx(qvalue(full, vals))
    empty = MQuadExpr.zeros((0,))
    assert empty._to_full()._qearr.shape == (0,)


def test_item_of_both_forms():
    m, (x,) = model_with(2)
    vals = solve(m)
    for q in (quadfun(x, [[1.0, 2.0], [0, 3.0]], const=1.5), full_q(x[:1], x[1:])):
        qe = q.item()
        assert isinstance(qe, QuadExpr)
        before = qvalue(q, vals)
        assert qe.getValue() == pytest.approx(float(np.sum(before)))
        qe.add(qe)
        np.testing.assert_allclose(qvalue(q, vals), before)
    with pytest.raises(ValueError):
        full_q(x, x).item()
    with pytest.raises(ValueError):
        MQuadExpr.zeros((0,)).item()


# ---------------------------------------------------------------- constructors

@pytest.mark.parametrize("shape, compact, lin_compact", [
    (3, False, True), ((), True, True), (1, True, True), ((1, 1), True, True), ((0,), True, True),
    ((2, 0), False, True), ((1, 1, 1), False, False)])
def test_zeros(shape, compact, lin_compact):
    q = MQuadExpr.zeros(shape)
    assert q._is_compact is compact and q._ndle._is_compact is lin_compact
    if compact:
        assert q._quadparts == []
    else:
        cells = q._qearr.reshape(-1).tolist()
        assert len({id(c) for c in cells}) == len(cells)
        assert all(isinstance(c, QuadExpr) and c.size() == 0 for c in cells)


def test_zeros_full_and_the_switch(no_quad_compact):
    for shape in ((), 1, (1, 1)):
        assert not MQuadExpr.zeros(shape)._is_compact
    MQuadExpr._keep_compact = 2
    assert not MQuadExpr.zeros(())._is_compact
    MQuadExpr._keep_compact = 1
    assert not MQuadExpr._zeros_full(())._is_compact
    with pytest.raises(ValueError):
        MQuadExpr.zeros(-1)


def test_product_of_variable_arrays_full():
    m, (x, y) = model_with((3, 1), (1, 4))
    q = MQuadExpr._from_mvar_times_mvar(x, y)
    assert q.shape == (3, 4) and not q._is_compact
    for i in range(3):
        for j in range(4):
            assert cell_terms(q._qearr[i, j]) == [(1.0, i, 3 + j)]


@pytest.mark.parametrize("lshape, rshape, shape, nparts", [
    ((1,), (), (1,), 1), ((), (), (), 1), ((1, 1), (1,), (1, 1), 1), ((0,), (1,), (0,), 0)])
def test_product_of_variable_arrays_compact(lshape, rshape, shape, nparts):
    m, (x, y) = model_with(lshape, rshape)
    q = MQuadExpr._from_mvar_times_mvar(x, y)
    assert q._is_compact and q.shape == shape and len(q._quadparts) == nparts
    if nparts:
        (a, Q, b), = q._quadparts
        assert Q.toarray().tolist() == [[1.0]] and a._vararr.base is not None
        vals = solve(m)
        assert float(both_forms(q, vals).sum()) == pytest.approx(vals[0] * vals[-1])
    full = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    assert not full._is_compact and full.shape == shape


def test_product_of_variable_arrays_edges(no_quad_compact):
    m, (x, y) = model_with(3, 4)
    with pytest.raises(ValueError):
        MQuadExpr._from_mvar_times_mvar(x, y)
    assert not MQuadExpr._from_mvar_times_mvar(x[:1], y[:1])._is_compact
    # read-only variable arrays serve as operands
    ro = x._vararr.copy()
    ro.flags.writeable = False
    h = MVar.__new__(MVar)
    h.__dict__.update(_vararr=ro, _cmodel=x._cmodel)
    q = MQuadExpr._from_mvar_times_mvar(h, x)
    assert [cell_terms(c) for c in q._qearr] == [[(1.0, i, i)] for i in range(3)]


def test_from_quad_expr_copies():
    m, (x,) = model_with(2)
    qe = QuadExpr(x._vararr[0])
    qe.addTerms(2.0, x._vararr[0], x._vararr[1])
    qe.addConstant(3.0)
    q = MQuadExpr._from_quad_expr(qe)
    assert q.shape == () and not q._is_compact
    cell = q._qearr[()]
    assert cell is not qe and cell.getLinExpr().size() == 0 and cell.getLinExpr()._constant == 0
    assert cell_terms(cell) == [(2.0, 0, 1)]
    vals = solve(m)
    assert float(qvalue(q, vals)) == pytest.approx(vals[0] + 2 * vals[0] * vals[1] + 3)
    cell.add(cell)
    assert cell_terms(qe) == [(2.0, 0, 1)]
    with pytest.raises(TypeError):
        MQuadExpr._from_quad_expr(x._vararr[0])


def test_from_quadfun():
    m, (x, z) = model_with(3, 2)
    Q = np.arange(9.0).reshape(3, 3)
    c, d = np.array([1.0, -2.0]), np.array([1.0, 2.0, 3.0])
    vals = solve(m)
    xv, zv = vals[:3], vals[3:]
    q = MQuadExpr._from_quadfun(x, Q, x)
    assert q._is_compact and q.shape == ()
    assert float(both_forms(q, vals)) == pytest.approx(xv @ Q @ xv)
    q = MQuadExpr._from_quadfun(x, sp.csr_matrix(Q), x, c, z, d)
    assert not q._is_compact and q.shape == (3,)
    np.testing.assert_allclose(qvalue(q, vals), xv @ Q @ xv + c @ zv + d)
    assert len({id(cell) for cell in q._qearr}) == 3
    with pytest.raises(ValueError, match="z only with"):
        MQuadExpr._from_quadfun(x, Q, x, None, z)


def test_from_quadfun_halves():
    m, (x,) = model_with(3)
    Q = np.arange(9.0).reshape(3, 3)
    vals = solve(m)
    q = MQuadExpr._from_quadfun_compact(x.reshape(3, 1), Q, x, MLinExpr.zeros(()))
    (a, Qc, b), = q._quadparts
    assert a.shape == (3,) and Qc is not Q and isinstance(Qc, sp.coo_matrix)
    assert float(qvalue(q, vals)) == pytest.approx(vals @ Q @ vals)
    # a function broadcast to no element holds no term
    assert MQuadExpr._from_quadfun_compact(x, Q, x, MLinExpr.zeros((0,)))._quadparts == []
    with raises_assertion(ValueError):
        MQuadExpr._from_quadfun_compact(MVar(np.array([x._vararr] * 2)), Q, x, MLinExpr.zeros(()))
    f = MQuadExpr._from_quadfun_full(x, sp.csr_matrix(Q), x, MLinExpr.zeros(2))
    assert f.shape == (2,) and f._qearr[0] is not f._qearr[1]
    np.testing.assert_allclose(qvalue(f, vals), [vals @ Q @ vals] * 2)


def test_from_mlinexpr():
    m, (x,) = model_with(3)
    ndle = MLinExpr._from_mvar(x)
    q = MQuadExpr._from_mlinexpr(ndle)
    assert not q._is_compact and q._ndle is not ndle and q.shape == (3,)
    s = MQuadExpr._from_mlinexpr(MLinExpr._from_mvar(x[:1]).sum())
    assert s.shape == () and s._is_compact and s._quadparts == []
    assert not MQuadExpr._from_mlinexpr(MLinExpr.zeros(()), force_full=True)._is_compact
    vals = solve(m)
    q._ndle += 1.0
    np.testing.assert_allclose(qvalue(q, vals), vals + 1)
    np.testing.assert_allclose(ndle.getValue(), vals)


# ---------------------------------------------------------------- copies, clearing

def test_compact_copy_shares_only_variables():
    m, (x,) = model_with(3)
    e = quadfun(x, np.eye(3), const=1.0)
    e._add_quadpart(x, np.ones((3, 3)), x)
    e._add_quadpart(x[:1], np.array([[2.0]]), x[:1])
    vals = solve(m)
    before = qvalue(e, vals)
    c = e.copy()
    assert len(e._quadparts) == 1 and qvalue(e, vals) == pytest.approx(before)
    (cx, cQ, cy), = c._quadparts
    (ex, eQ, ey), = e._quadparts
    assert cQ is not eQ and cQ.data is not eQ.data and cx is not ex
    assert cx._vararr.tolist() == ex._vararr.tolist()
    cQ.data *= 5
    c._ndle += 2.0
    assert qvalue(e, vals) == pytest.approx(before)
    assert MQuadExpr.zeros(()).copy()._quadparts == []


def test_full_copy_has_its_own_cells():
    m, (x,) = model_with(3)
    q = full_q(x, x)
    q._qearr = np.array([q._qearr[0]] * 2 + [q._qearr[2]], dtype=object)
    c = q.copy()
    cells = c._qearr.tolist()
    assert len({id(k) for k in cells}) == 3 and not set(map(id, cells)) & set(map(id, q._qearr))
    assert [cell_terms(k) for k in cells] == [cell_terms(k) for k in q._qearr]
    assert c._qearr.shape == (3,) and MQuadExpr._zeros_full((0, 3)).copy().shape == (0, 3)
    cells[0].clear()
    assert cell_terms(q._qearr[0]) == [(1.0, 0, 0)]
    zero_d = MQuadExpr._from_quad_expr(QuadExpr())
    assert zero_d.copy()._qearr.shape == ()


def test_copy_keeps_compact_whatever_the_switch(no_quad_compact):
    m, (x,) = model_with(2)
    assert quadfun(x, np.eye(2)).copy()._is_compact


def test_copy_refuses_foreign_cells():
    m, (x,) = model_with(2)
    q = full_q(x, x)
    q._qearr[1] = "junk"
    with pytest.raises(TypeError):
        q.copy()
    q._qearr[1] = None
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        q.copy()


def test_clear_both_forms():
    m, (x,) = model_with(3)
    c = quadfun(x, np.eye(3), const=4.0)
    old = c._quadparts
    c.clear()
    assert c._is_compact and c._quadparts == [] and c._quadparts is not old
    vals = solve(m)
    assert float(qvalue(c, vals)) == 0.0
    f = full_q(x, x)
    cells = f._qearr.tolist()
    view = f[1:]
    f.clear()
    assert f._qearr.tolist() == cells and all(k.size() == 0 for k in view._qearr)
    # zero-size expressions clear to nothing, as numpy does
    for q in (MQuadExpr._zeros_full((0, 3)), MQuadExpr.zeros((2, 0))):
        q.clear()
        q._normalize()
        MQuadExpr._clear_quad_array(q._qearr)


def test_clear_checks_every_cell_first():
    m, (x,) = model_with(3)
    f = full_q(x, x)
    f._ndle += 1.0
    f._qearr[2] = 7
    with pytest.raises(TypeError):
        f.clear()
    assert cell_terms(f._qearr[0]) == [(1.0, 0, 0)]
    np.testing.assert_allclose(f._ndle.getConstant(), 1.0)


def test_normalize_and_flatten():
    m, (x,) = model_with(2)
    f = full_q(x, x)
    f._qearr[0].addTerms(2.0, x._vararr[0], x._vararr[0])
    f._normalize()
    assert cell_terms(f._qearr[0]) == [(3.0, 0, 0)]
    c = quadfun(x, [[1.0, 1.0], [0.0, 0.0]])
    parts = c._quadparts
    c._normalize()
    c._flatten()
    assert c._quadparts is parts and len(parts) == 1
    assert MQuadExpr._zeros_full((0, 2))._flatten() is None


def test_leaks_of_state_paths(no_leak):
    m, (x, y) = model_with(3, 3)
    c = quadfun(x, np.eye(3))

    def run():
        q = MQuadExpr._from_mvar_times_mvar(x, y)
        q.copy().clear()
        c.copy()._to_full().item()
        MQuadExpr.zeros(2)
        MQuadExpr._from_quad_expr(q._qearr[0])
    no_leak(run, repeat=300)
