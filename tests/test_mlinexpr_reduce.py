"""Whole-array reads: sums of MLinExpr and MVar, values, constants, model data and text forms."""
import numpy as np
import pytest
import scipy.sparse as sp

from zarvikpy._exception import ZarvikError
from zarvikpy._zvk import ZVK
from mlinexpr_support import (LinExpr, MLinExpr, MVar, Model, evaluate, full_of, model_with,
                              solve, terms)


def base(x, state):
    e = MLinExpr._from_compact_affine_expr(A=2 * np.eye(x.size), x_right=MVar(
        x._vararr.reshape(-1)), b=np.arange(1.0, x.size + 1))
    e = MLinExpr(matmulparts=e._matmulparts, b=e._const.reshape(x.shape))
    return e if state == "compact" else e._to_full()


# ---------------------------------------------------------------- MLinExpr.sum

def test_sum_concatenates_terms_in_row_major_order():
    m, (x,) = model_with((2, 3))
    e = MLinExpr._from_mvar(x)
    for i, le in enumerate(e._learr.reshape(-1)):
        le._constant = float(i)
    c = [[v._colno for v in row] for row in x._vararr]
    total = e.sum()
    assert total.shape == () and not total._is_compact
    assert terms(total._learr[()]) == (15.0, [(1.0, k) for row in c for k in row])
    s0 = e.sum(axis=0)
    assert s0.shape == (3,)
    assert [terms(le) for le in s0._learr] == [(float(j + j + 3), [(1.0, c[0][j]), (1.0, c[1][j])])
                                               for j in range(3)]
    s1 = e.sum(1)
    assert [terms(le)[1] for le in s1._learr] == [[(1.0, k) for k in row] for row in c]


def test_sum_of_compact_gives_full_and_converts_self():
    m, (x,) = model_with(4)
    e = base(x, "compact")
    vals = solve(m)
    want = evaluate(e, vals).sum()
    r = e.sum()
    assert not r._is_compact and not e._is_compact
    assert evaluate(r, vals) == pytest.approx(want)


def test_sum_shares_nothing_and_flattens_summands():
    m, (x,) = model_with(2)
    a, b = x._vararr
    le = LinExpr(a)
    le._pending = LinExpr(b)
    e = full_of(le, LinExpr(a))
    r = e.sum()
    assert le._pending is None
    out = r._learr[()]
    assert terms(out) == (0.0, [(1.0, a._colno), (1.0, b._colno), (1.0, a._colno)])
    assert out._coeffs is not le._coeffs and out is not le


@pytest.mark.parametrize("axis, text", [(5, "5"), ((0, 7), "(0, 7)"), ("x", "x"), (-3, "-3")])
def test_sum_refuses_bad_axis(axis, text):
    m, (x,) = model_with((2, 2))
    e = base(MVar(x._vararr[0]), "compact")
    for obj in (e, x):
        with pytest.raises(ZarvikError) as info:
            obj.sum(axis)
        assert info.value.args == (-1, "Invalid axis specifications: " + text)
        assert isinstance(info.value.__context__, IndexError)
    assert not e._is_compact


def test_sum_of_empty_axes():
    e = MLinExpr._zeros_full((0, 3))
    r = e.sum(axis=0)
    assert r.shape == (3,) and all(terms(le) == (0.0, []) for le in r._learr)
    assert terms(e.sum()._learr[()]) == (0.0, [])
    z = MLinExpr.zeros(0).sum()
    assert z.shape == () and terms(z._learr[()]) == (0.0, [])


def test_sum_refuses_foreign_cells():
    e = full_of(LinExpr(1.0), 5)
    with pytest.raises(TypeError):
        e.sum()


# ---------------------------------------------------------------- values and constants

@pytest.mark.parametrize("state", ["compact", "full"])
def test_get_value_and_constant(state):
    m, (x,) = model_with((3, 1))
    e = base(x, state)
    vals = solve(m)
    v = e.getValue()
    assert isinstance(v, np.ndarray) and v.dtype == np.float64 and v.shape == (3, 1)
    np.testing.assert_allclose(v, evaluate(e, vals))
    c = e.getConstant()
    assert c.dtype == np.float64 and c.tolist() == [[1.0], [2.0], [3.0]]
    if state == "compact":
        c[0, 0] = 99.0
        assert e._const[0, 0] == 1.0


def test_get_value_of_compact_merges_parts_and_copies_constant():
    m, (x, y) = model_with(2, 2)
    e = MLinExpr(matmulparts=[], b=np.array([1.0, 2.0]))
    v = e.getValue()
    v[0] = 5.0
    assert e._const[0] == 1.0
    e += x
    e += y
    assert len(e._matmulparts) == 2
    vals = solve(m)
    np.testing.assert_allclose(e.getValue(), evaluate(e, vals))
    assert len(e._matmulparts) == 1


def test_get_value_zero_d_and_empty():
    m, (x,) = model_with(())
    vals = solve(m)
    e = MLinExpr._from_mvar(x)
    v = e.getValue()
    assert isinstance(v, np.ndarray) and v.shape == () and v[()] == vals[x._vararr[()]._colno]
    f = e._to_full().getValue()
    assert isinstance(f, np.ndarray) and f.shape == ()
    for empty in (MLinExpr._zeros_full((0, 3)), MLinExpr.zeros((0, 3))):
        for read in (empty.getValue, empty.getConstant):
            r = read()
            assert r.shape == (0, 3) and r.dtype == np.float64


def test_get_value_over_two_models_agrees_in_both_states():
    m1, (x,) = model_with(3)
    m2, (y,) = model_with(3)
    v1, v2 = solve(m1, seed=1), solve(m2, seed=2)
    e = base(x, "compact")
    e += y
    e._concat_matmulparts()
    want = 2 * v1 + np.arange(1.0, 4.0) + v2
    np.testing.assert_allclose(e.getValue(), want)
    np.testing.assert_allclose(e._to_full().getValue(), want)


def test_get_value_without_solution_raises():
    m, (x, y) = model_with(2, 2)
    e = base(x, "compact")
    e += y
    with pytest.raises((ZarvikError, AttributeError)):
        e.getValue()
    assert len(e._matmulparts) == 1


# ---------------------------------------------------------------- text form

def test_repr_markers_follow_the_parts():
    m, (x, y) = model_with(2, 2)
    e = base(x, "compact")
    e += y
    first = repr(e)
    assert first.split("\n")[0] == "<MLinExpr (2,)   >"
    assert repr(e).split("\n")[0] == "<MLinExpr (2,)  >"
    assert repr(MLinExpr.zeros(2)).split("\n")[0] == "<MLinExpr (2,) >"
    f = e._to_full()
    text = repr(f)
    assert text.split("\n")[0] == "<MLinExpr (2,)>"
    assert text == first.replace("(2,)   >", "(2,)>")
    body = text.split("\n", 1)[1]
    assert body.startswith("array([ <zarvikpy.LinExpr:") and body.endswith(">])")
    assert "dtype" not in body
    assert str(f._learr[0]) in body


def test_repr_zero_d_and_print_options():
    z = MLinExpr.zeros(())
    assert repr(z) == "<MLinExpr () >\narray( <zarvikpy.LinExpr: 0.0>)"
    big = MLinExpr.zeros(2000)
    with np.printoptions(threshold=10):
        assert "..." in repr(big)
    assert np.get_printoptions()["formatter"] is None


# ---------------------------------------------------------------- MVar reduction, data, text

def test_mvar_sum():
    m, (x, v) = model_with((2, 2), 3)
    c = [[e._colno for e in row] for row in x._vararr]
    s = x.sum()
    assert s.shape == () and not s._is_compact
    assert terms(s._learr[()]) == (0.0, [(1.0, k) for row in c for k in row])
    assert [terms(le)[1] for le in x.sum(axis=0)._learr] == [[(1.0, c[0][j]), (1.0, c[1][j])]
                                                              for j in range(2)]
    assert [terms(le)[1] for le in x.sum(axis=1)._learr] == [[(1.0, k) for k in row] for row in c]
    assert not v.sum()._is_compact
    e = MVar(np.empty(0, dtype=object)).sum()
    assert e.shape == () and terms(e._learr[()]) == (0.0, [])
    rep = MVar(np.array([v._vararr[0]] * 3, dtype=object)).sum()
    assert [k for _, k in terms(rep._learr[()])[1]] == [v._vararr[0]._colno] * 3


def test_mvar_sum_of_transposed_follows_memory_order():
    m, (x,) = model_with((2, 3))
    t = x.T
    s = t.sum()
    assert [k for _, k in terms(s._learr[()])[1]] == [v._colno for v in x._vararr.reshape(-1)]


def test_indexed_data():
    m = Model()
    vs = [m.addVar() for _ in range(3)]
    m.update()
    x = MVar(np.array([vs[2], vs[0]], dtype=object))
    r = x._indexed_data([10.0, 20.0, 30.0], np.float64)
    assert r.dtype == np.float64 and r.tolist() == [30.0, 10.0]
    o = x._indexed_data(a=[10.0, 20.0, 30.0], dtype=None)
    assert o.dtype == object and o.tolist() == [30.0, 10.0]
    z = MVar(np.array(vs[1]))._indexed_data([1, 2, 3], np.int64)
    assert z.shape == () and z[()] == 2
    with pytest.raises(IndexError):
        x._indexed_data([1.0], np.float64)
    with pytest.raises(TypeError, match=r"_indexed_data\(\) takes exactly 3 positional"):
        x._indexed_data([1.0])


@pytest.mark.parametrize("case, message", [
    ("pending", "Var has not yet been added to the model"),
    ("removed", "Var was removed from the model"),
])
def test_indexed_data_refuses_variables_outside_the_model(case, message):
    m = Model()
    a, b = m.addVar(), m.addVar()
    m.update()
    if case == "pending":
        c = m.addVar()
    else:
        m.remove(b)
        m.update()
        c = b
    x = MVar(np.array([a, c], dtype=object))
    with pytest.raises(ZarvikError) as info:
        x._indexed_data([1.0, 2.0, 3.0], np.float64)
    assert info.value.args == (ZVK.Error.NOT_IN_MODEL, message)


def test_mvar_repr_markers():
    m = Model()
    a, b, c = m.addVar(), m.addVar(), m.addVar()
    m.update()
    x = MVar(np.array([a, b], dtype=object))
    text = repr(x)
    assert text.split("\n")[0] == "<MVar (2,)>"
    assert text.split("\n", 1)[1] == repr(x._vararr).rsplit(",", 1)[0] + ")"
    m.remove(b)
    m.update()
    d = m.addVar()
    both = MVar(np.array([[a, b, d]], dtype=object))
    assert repr(both).split("\n")[0] == "<MVar (1, 3) *awaiting update* (some removed)>"
    assert repr(MVar(np.empty((0, 2), dtype=object))).split("\n")[0] == "<MVar (0, 2)>"
    assert repr(MVar(np.array(a))).split("\n")[0] == "<MVar ()>"


def test_reductions_do_not_leak(no_leak):
    m, (x, y) = model_with((3, 2), 4)
    solve(m)
    c = MLinExpr._from_matmul_right(sp.random(3, 4, density=0.5, random_state=2, format="csr"), y)
    c += y[0]
    f = MLinExpr._from_mvar(x)

    def run():
        x.sum()
        x.sum(axis=0)
        f.sum(1)
        c.getValue()
        c.getConstant()
        f.getValue()
        f.getConstant()
        repr(c)
        repr(x)
        y._indexed_data(np.arange(10.0), np.float64)
        try:
            x.sum(axis=4)
        except ZarvikError:
            pass

    no_leak(run, repeat=500)
