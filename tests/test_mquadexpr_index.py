"""Quadratic expression arrays: indexing, assignment, sums, values, constants and text form."""
import numpy as np
import pytest

from mquadexpr_support import (MLinExpr, MQuadExpr, QuadExpr, cell_terms, full_q, model_with,
                               qsnapshot, quadfun, qvalue, solve)
from zarvikpy._exception import ZarvikError


@pytest.fixture
def q3():
    """A full (3,) expression: element i is 1.0 * x[i] * y[i] + i; and its model's values."""
    m, (x, y) = model_with(3, 3)
    q = full_q(x, y)
    q._ndle += np.arange(3.0)
    return q, x, y, solve(m)


# ---------------------------------------------------------------- indexing

def test_indexing_converts_and_shares_cells(q3):
    q, x, y, vals = q3
    c = quadfun(x, np.eye(3), const=1.0)
    before = qvalue(c, vals)
    sub = c[()]
    assert not c._is_compact and qvalue(c, vals) == pytest.approx(before)
    assert sub.shape == () and sub._qearr[()] is c._qearr[()]
    one = q[0]
    assert one.shape == () and one._qearr[()] is q._qearr[0]
    assert one._ndle._learr[()] is q._ndle._learr[0]
    view = q[1:3]
    assert view._qearr[0] is q._qearr[1] and view._qearr.base is not None


@pytest.mark.parametrize("index", [[0, 2], np.array([True, False, True]), (slice(None), None)])
def test_advanced_indexing_copies_deep(q3, index):
    q, x, y, vals = q3
    sub = q[index]
    shared = set(map(id, q._qearr.tolist())) & set(map(id, sub._qearr.reshape(-1).tolist()))
    advanced = not isinstance(index, tuple)
    assert (not shared) == advanced
    np.testing.assert_allclose(qvalue(sub, vals).reshape(-1), qvalue(q, vals)[np.asarray(
        [0, 2] if advanced else [0, 1, 2])])


def test_bad_index(q3):
    q = q3[0]
    with pytest.raises(IndexError):
        q[5]


# ---------------------------------------------------------------- assignment

@pytest.mark.parametrize("value, lin", [
    (4.0, [4.0, 4.0]),
    ([1.5, 2.5], [1.5, 2.5]),
    (np.array([1, 2]), [1.0, 2.0]),
])
def test_assigning_linear_values_drops_quadratic_terms(q3, value, lin):
    q, x, y, vals = q3
    view = q[0:2]
    q[0:2] = value
    assert all(c.size() == 0 for c in view._qearr)
    np.testing.assert_allclose(qvalue(q, vals), lin + [vals[2] * vals[5] + 2.0])


def test_assigning_variables_and_linear_expressions(q3):
    q, x, y, vals = q3
    q[0] = x._vararr[1]
    q[1:] = MLinExpr._from_mvar(y[1:])
    np.testing.assert_allclose(qvalue(q, vals), [vals[1], vals[4], vals[5]])
    q[:] = x
    np.testing.assert_allclose(qvalue(q, vals), vals[:3])


def test_assigning_quadratic_values(q3):
    q, x, y, vals = q3
    qe = QuadExpr()
    qe.addTerms(2.0, x._vararr[0], x._vararr[1])
    qe.addConstant(1.0)
    view = q[:]
    q[:] = qe
    cells = q._qearr.tolist()
    assert all(cell_terms(c) == [(2.0, 0, 1)] for c in view._qearr)
    cells[0].addTerms(1.0, x._vararr[2], x._vararr[2])
    assert cell_terms(cells[1]) == [(2.0, 0, 1)] and cell_terms(qe) == [(2.0, 0, 1)]
    c = quadfun(x[:1], np.array([[3.0]]), const=0.5)
    q[1] = c
    assert c._is_compact
    assert qvalue(q, vals)[1] == pytest.approx(3 * vals[0] ** 2 + 0.5)


def test_overlapping_assignment_reads_the_old_values(q3):
    q, x, y, vals = q3
    before = qvalue(q, vals)
    cells = q._qearr.tolist()
    q[0:2] = q[0:2]
    assert q._qearr.tolist() == cells
    np.testing.assert_allclose(qvalue(q, vals), before)
    q[1:] = q[:-1]
    np.testing.assert_allclose(qvalue(q, vals), [before[0], before[0], before[1]])
    assert q._qearr.tolist() == cells


@pytest.mark.parametrize("value, err", [
    ("abc", "Cannot assign <class 'str'> to MQuadExpr"),
    ([object()], "Cannot assign <class 'list'> to MQuadExpr"),
])
def test_refused_values_change_nothing(q3, value, err):
    q, x, y, vals = q3
    snap = qsnapshot(q)
    with pytest.raises(ValueError, match=err.replace("(", r"\(").replace(")", r"\)")):
        q[0] = value
    assert qsnapshot(q) == snap


def test_failed_assignment_keeps_quadratic_terms(q3):
    q, x, y, vals = q3
    snap = qsnapshot(q)
    for value in (np.ones(2), MLinExpr._from_mvar(x[:2]), full_q(x[:2], y[:2])):
        with pytest.raises(ValueError):
            q[:] = value
        assert qsnapshot(q) == snap


def test_assignment_to_no_element(q3):
    q, x, y, vals = q3
    before = qvalue(q, vals)
    q[3:] = 1.0
    q[3:] = q[:0]
    q[np.zeros(3, dtype=bool)] = QuadExpr()
    np.testing.assert_allclose(qvalue(q, vals), before)


# ---------------------------------------------------------------- sums

def test_sum_over_all_and_each_axis():
    m, (x, y) = model_with((2, 3), (2, 3))
    q = full_q(x, y)
    q._ndle += 1.0
    vals = solve(m)
    per = qvalue(q, vals)
    s = q.sum()
    assert s.shape == () and not s._is_compact
    assert s._qearr[()].size() == 6
    assert float(qvalue(s, vals)) == pytest.approx(per.sum())
    for axis, shape in ((0, (3,)), (1, (2,))):
        r = q.sum(axis=axis)
        assert r.shape == shape
        np.testing.assert_allclose(qvalue(r, vals), per.sum(axis=axis))
    r = q.sum(0)
    r._qearr[0].clear()
    np.testing.assert_allclose(qvalue(q, vals), per)


def test_sum_of_compact_and_empty():
    m, (x,) = model_with(3)
    c = quadfun(x, np.eye(3), const=2.0)
    vals = solve(m)
    s = c.sum()
    assert not c._is_compact and not s._is_compact
    assert float(qvalue(s, vals)) == pytest.approx(vals @ vals + 2)
    e = MQuadExpr.zeros((0,)).sum()
    assert e.shape == () and e._qearr[()].size() == 0


def test_sum_refuses_a_bad_axis(q3):
    q = q3[0]
    with pytest.raises(ZarvikError) as info:
        q.sum(axis=2)
    assert info.value.args == (-1, "Invalid axis specifications: 2")


# ---------------------------------------------------------------- values, constants, text

def test_values_of_both_forms(q3):
    q, x, y, vals = q3
    got = q.getValue()
    assert got.dtype == np.float64 and got.shape == (3,)
    np.testing.assert_allclose(got, qvalue(q, vals))
    c = quadfun(x, np.arange(9.0).reshape(3, 3), const=1.0)
    c._add_quadpart(x[:2], np.ones((2, 1)), y[:1])
    v = c.getValue()
    assert v.shape == () and len(c._quadparts) == 1
    assert float(v) == pytest.approx(float(qvalue(c, vals)))
    assert float(MQuadExpr.zeros(()).getValue()) == 0.0
    e = MQuadExpr._zeros_full((0, 4)).getValue()
    assert e.shape == (0, 4) and e.dtype == np.float64


def test_constants(q3):
    q = q3[0]
    np.testing.assert_allclose(q._getConstant(), [0.0, 1.0, 2.0])


def test_text_forms(q3):
    q, x, y, vals = q3
    text = repr(q)
    assert text.startswith("<MQuadExpr (3,)>\n") and "dtype" not in text and "C0 * C3" in text
    c = quadfun(x, np.eye(3))
    assert repr(c).startswith("<MQuadExpr ()  >\n")
    assert repr(MQuadExpr.zeros(())).startswith("<MQuadExpr () >\n")
    c._add_quadpart(x, np.eye(3), x)
    assert repr(c).startswith("<MQuadExpr ()   >\n")
    assert repr(c).startswith("<MQuadExpr ()  >\n")
    assert repr(MQuadExpr._zeros_full((2, 0))).startswith("<MQuadExpr (2, 0)>")


def test_leaks_of_index_paths(q3, no_leak):
    q, x, y, vals = q3
    qe = q._qearr[0].copy()

    def run():
        q[0:2] = qe
        q[1:] = q[:-1]
        q[[0, 2]].sum(0).getValue()
        q[0] = 1.0
        q[1].getValue()
    no_leak(run, repeat=500)
