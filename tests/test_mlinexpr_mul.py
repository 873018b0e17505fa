"""Linear expression arrays: `*=`, `/=`, `*`, `/`, `**` and the scaling kernels of both states."""
import numpy as np
import pytest
import scipy.sparse as sp

from mlinexpr_support import (LinExpr, MLinExpr, MVar, evaluate, full_of, model_with,  # noqa: F401
                              no_compact, same_snapshot, snapshot, solve)
from zarvikpy._core import QuadExpr
from zarvikpy._exception import ZarvikError
from zarvikpy._zvk import ZVK


def affine(x, state, parts=1):
    """[1, 2, ...] + 2 * x over a 1-D or column MVar, compact with `parts` parts, or full."""
    flat = MVar(x._vararr.reshape(-1))
    A = sp.csr_matrix(2.0 / parts * np.eye(x.size))
    e = MLinExpr(matmulparts=[(A.copy(), flat) for _ in range(parts)],
                 b=np.arange(1.0, x.size + 1).reshape(x.shape))
    return e if state == "compact" else e._to_full()


NONFINITE = "Multiplier is infinite or NaN"


@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("op, factor", [
    ("imul", 3), ("imul", np.float64(-0.5)), ("imul", np.array(2.0)), ("imul", True),
    ("imul", np.array([1.0, 2.0, 3.0])), ("imul", np.array([1, 0, -2])),
    ("imul", sp.csr_matrix([[1.0], [2.0], [0.0]])),
    ("itruediv", 4), ("itruediv", np.array([1.0, 2.0, 4.0])),
    ("itruediv", sp.csr_matrix([[1.0], [2.0], [4.0]])),
])
def test_in_place_products_give_same_values_in_both_states(state, op, factor):
    m, (x,) = model_with((3, 1) if sp.issparse(factor) else 3)
    vals = solve(m)
    e = affine(x, state, parts=2)
    dense = factor.toarray() if sp.issparse(factor) else np.asarray(factor, dtype=float)
    want = evaluate(e, vals) * (dense if op == "imul" else 1.0 / dense)
    r = getattr(e, f"__{op}__")(factor)
    assert r is e and e._is_compact == (state == "compact")
    np.testing.assert_allclose(evaluate(e, vals), want.reshape(e.shape))
    if state == "compact":
        # only the factor 1 leaves the parts unmerged
        assert len(e._matmulparts) == (2 if factor is True else 1)


def test_compact_scaling_keeps_the_structure():
    m, (x,) = model_with(3)
    e = affine(x, "compact", parts=2)
    mats = [A for A, _ in e._matmulparts]
    e *= 1.0
    e *= 1
    assert [A for A, _ in e._matmulparts] == mats
    e *= 0
    (A, v), = e._matmulparts
    assert A.nnz == 6 and not A.data.any() and not e._const.any() and v.shape == (6,)
    row = affine(MVar(x._vararr.reshape(1, 3)), "compact")
    row *= np.array([[2.0]])  # one factor for all
    np.testing.assert_array_equal(row._matmulparts[0][0].toarray(), 4 * np.eye(3))
    with pytest.raises(ValueError):
        affine(x, "compact").__imul__(np.array([[2.0]]))  # the result would grow to (1, 3)


@pytest.mark.filterwarnings("ignore:divide by zero")
@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("op, factor, exc, text", [
    ("imul", np.inf, ZarvikError, NONFINITE),
    ("imul", float("nan"), ZarvikError, NONFINITE),
    ("imul", np.array(np.inf), ZarvikError, NONFINITE),
    ("imul", np.array([1.0, np.nan, 1.0]), ZarvikError, NONFINITE),
    ("itruediv", np.array([0.0, 1.0, 1.0]), ZarvikError, NONFINITE),
    ("itruediv", sp.csr_matrix([[1.0, 0.0, 1.0]]), ZarvikError, NONFINITE),
    ("itruediv", np.nan, ZarvikError, NONFINITE),
    ("itruediv", 0, ZeroDivisionError, "float division by zero"),
    ("imul", np.array([1.0, 2.0]), ValueError, None),
    ("imul", np.ones((2, 3)), ValueError, None),
    ("imul", np.array([1 + 1j, 1, 1]), TypeError, None),
    ("imul", np.complex128(2), TypeError, None),
    ("imul", 2j, TypeError, None),
    ("itruediv", 2j, TypeError, None),
    ("imul", np.array([2.0, 1.0, 1.0], dtype=object), TypeError, None),
    ("imul", np.array(["a", "b", "c"]), TypeError, None),
    ("imul", "2", TypeError, None),
    ("imul", None, TypeError, None),
    ("imul", [1, 2, 3], TypeError, None),
])
def test_refused_factors_leave_the_expression_as_it_was(state, op, factor, exc, text):
    m, (x,) = model_with(3)
    e = affine(x, state)
    before = snapshot(e)
    with pytest.raises(exc) as info:
        if op == "imul":
            e *= factor
        else:
            e /= factor
    if exc is ZarvikError:
        assert info.value.errno == ZVK.ERROR_INVALID_ARGUMENT
    if text:
        assert str(info.value) == text
    # the name still holds e when the operator raised
    assert same_snapshot(before, snapshot(e))


def test_failure_in_a_late_cell_scales_nothing():
    m, (x,) = model_with(3)
    e = affine(x, "full")
    e._learr[2]._coeffs[0] = "junk"
    before = [(le._constant, list(le._coeffs)) for le in e._learr]
    with pytest.raises(TypeError):
        e *= 2.0
    assert [(le._constant, list(le._coeffs)) for le in e._learr] == before
    e._learr[2]._coeffs[0] = 2.0
    e._learr[1] = None  # a cell that is no LinExpr
    with pytest.raises(TypeError):
        e *= np.array([2.0, 2.0, 2.0])
    assert e._learr[0]._constant == 1.0
    bad = full_of(LinExpr(1.0), None)
    with pytest.raises(TypeError):
        bad *= np.array([2.0, 2.0])
    assert bad._learr[0]._constant == 1.0


def test_nan_constant_scales_like_any_other():
    e = MLinExpr._zeros_full(2)
    e._learr[0]._constant = np.nan
    e *= 2.0
    e *= np.array([1.0, 3.0])
    assert np.isnan(e._learr[0]._constant) and e._learr[1]._constant == 0.0


def test_shared_cell_object_gets_each_cells_result():
    m, (x,) = model_with(2)
    le = LinExpr([1.0], [x._vararr[0]])
    le._constant = 1.0
    other = LinExpr([1.0], [x._vararr[1]])
    e = full_of(le, le, other)
    e *= 2.0
    assert e._learr[0] is e._learr[1] is le
    assert (le._constant, le._coeffs) == (2.0, [2.0])
    e *= np.array([1.0, 3.0, 5.0])
    first, second = e._learr[0], e._learr[1]
    assert first is le and second is not le
    assert (first._constant, first._coeffs) == (2.0, [2.0])
    assert (second._constant, second._coeffs, second._vars) == (6.0, [6.0], [x._vararr[0]])
    assert other._coeffs == [10.0]


def test_views_scale_the_shared_elements():
    m, (x,) = model_with(4)
    e = affine(x, "full")
    e[1:3].__imul__(10.0)
    assert [le._constant for le in e._learr] == [1.0, 20.0, 30.0, 4.0]


@pytest.mark.parametrize("factor", [lambda e: e._const, lambda e: e._const[::-1]])
def test_factor_sharing_the_constant_is_read_before_scaling(factor):
    m, (x,) = model_with(3)
    vals = solve(m)
    e = affine(x, "compact")
    f = factor(e).copy()
    want = evaluate(e, vals) * f
    e *= factor(e)
    np.testing.assert_allclose(evaluate(e, vals), want)


def test_read_only_operands_and_arrays_work():
    m, (x,) = model_with(3)
    vals = solve(m)
    e = affine(x, "compact")
    A = sp.csr_matrix(e._matmulparts[0][0])
    A.data.flags.writeable = False
    A.indptr = A.indptr.astype(np.int64)
    const = e._const.copy()
    const.flags.writeable = False
    e = MLinExpr(matmulparts=[(A, e._matmulparts[0][1])], b=const)
    want = evaluate(e, vals) * [2.0, 3.0, 4.0]
    e *= np.broadcast_to(np.array([2.0, 3.0, 4.0]), (3,))
    np.testing.assert_allclose(evaluate(e, vals), want)
    f = affine(x, "full")
    want = evaluate(f, vals) * 2
    f *= np.broadcast_to(np.array(2.0), (3,))
    np.testing.assert_allclose(evaluate(f, vals), want)


@pytest.mark.parametrize("state", ["compact", "full"])
def test_empty_expressions_give_empty_results(state):
    e = MLinExpr.zeros(0) if state == "compact" else MLinExpr._zeros_full((0, 2))
    for factor in (2.0, np.array([]).reshape((0,) * (e.ndim - 1) + (0,)) if state == "compact"
                   else np.ones(2), np.ones(1)):
        assert e.__imul__(factor) is e and e.size == 0
        r = e * factor
        assert r.shape == np.broadcast_shapes(e.shape, np.shape(factor)) and r.size == 0
        assert (e / 2.0).size == 0
    m, (x,) = model_with(1)
    one = affine(x, state)
    r = one * np.ones(0)
    assert r.shape == (0,) and r.size == 0
    if r._is_compact:
        assert r._matmulparts == []


@pytest.mark.parametrize("state", ["compact", "full"])
def test_products_with_numbers_are_new_scaled_expressions(state):
    m, (x,) = model_with(3)
    vals = solve(m)
    e = affine(x, state)
    before = snapshot(e)
    base = evaluate(e, vals)
    for r, want in [(e * 3, 3 * base), (3 * e, 3 * base), (e * np.float64(3.0), 3 * base),
                    (e * np.array(3.0), 3 * base), (np.float64(3.0) * e, 3 * base),
                    (e * np.array([1.0, 2.0, 3.0]), base * [1, 2, 3]),
                    (np.array([1.0, 2.0, 3.0]) * e, base * [1, 2, 3]),
                    (e * sp.csr_matrix([[1.0, 0.0, 2.0]]), (base * [1, 0, 2]).reshape(1, 3)),
                    (e / 4, base * 0.25), (e / 3, base * (1.0 / 3.0)),
                    (e / np.array([1.0, 2.0, 4.0]), base / [1, 2, 4]),
                    (e * 1.0, base)]:
        assert isinstance(r, MLinExpr) and r._is_compact == (state == "compact")
        np.testing.assert_allclose(evaluate(r, vals), want)
        assert same_snapshot(before, snapshot(e))
    copy = e * 1.0
    copy *= 2.0
    assert same_snapshot(before, snapshot(e))


def test_scaled_compact_copy_shares_only_a_read_only_structure():
    m, (x, y) = model_with(3, 3)
    vals = solve(m)
    e = affine(x, "compact")
    base = evaluate(e, vals)
    r = e * 3.0
    (A, v), (B, w) = e._matmulparts[0], r._matmulparts[0]
    assert A is not B and A.data is not B.data and r._const is not e._const and w is not v
    assert np.shares_memory(B.indices, A.indices) and not A.indices.flags.writeable
    # what changes a part changes its values and parts, never the shared structure in place
    r *= np.array([1.0, 2.0, 4.0])
    e += y
    e *= 2.0
    np.testing.assert_allclose(evaluate(r, vals), 3 * base * [1, 2, 4])
    np.testing.assert_allclose(evaluate(e, vals), 2 * (base + vals[[c._colno for c in y._vararr]]))
    with pytest.raises(ValueError):
        B.indices[0] = 2
    np.testing.assert_allclose(evaluate(r._to_full(), vals), 3 * base * [1, 2, 4])


def test_compact_product_with_arrays_keeps_compact_where_the_shape_allows():
    m, (x, y) = model_with(1, 3)
    vals = solve(m)
    one = affine(x, "compact")
    r = one._mul_compact_ndarray(np.array([1.0, 2.0, 3.0]))
    (A, v), = r._matmulparts
    assert r.shape == (3,) and A.shape == (3, 1) and v._vararr[0] is x._vararr[0]
    np.testing.assert_allclose(evaluate(r, vals), evaluate(one, vals) * [1, 2, 3])
    three = affine(y, "compact")
    r = three._mul_compact_ndarray(np.ones((3, 1)))
    assert not r._is_compact and r.shape == (3, 3) and three._is_compact
    row = MLinExpr(matmulparts=three._matmulparts, b=three._const.reshape(1, 3))
    assert row._mul_compact_ndarray(np.ones(3))._is_compact
    consts = MLinExpr._from_compact_affine_expr(b=np.ones(3))
    r = consts._mul_compact_ndarray(np.array([1.0, 2.0, 3.0]))
    assert r._matmulparts == [] and r._const.tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(ZarvikError):
        three._mul_compact_ndarray(np.array([1.0, np.inf, 1.0]))
    assert three._is_compact


@pytest.mark.parametrize("operand", ["a", None, [1.0, 2.0, 3.0], 1j, object()])
def test_unhandled_operands_are_left_to_python(operand):
    m, (x,) = model_with(3)
    e = affine(x, "compact")
    for method in ("__mul__", "__rmul__", "__truediv__", "__rtruediv__", "__pow__", "__rpow__",
                   "__imul__", "__itruediv__"):
        assert getattr(e, method)(operand) is NotImplemented
    with pytest.raises(TypeError):
        e * operand
    assert e._is_compact


def test_pow_takes_two_arguments():
    m, (x,) = model_with(3)
    e = affine(x, "compact")
    with pytest.raises(TypeError):
        pow(e, 2, 5)


def test_split_lin_quad_moves_linear_parts():
    m, (x,) = model_with(2)
    v0, v1 = x._vararr
    q = v0 * v1 + 2.0 * v0 + 1.5  # a QuadExpr with linear terms and a constant
    lin = LinExpr([1.0, 1.0], [v1, v1])
    mix = np.empty(2, dtype=object)
    mix[0], mix[1] = q, lin
    learr = MLinExpr._split_lin_quad(mix)
    assert mix[0] is q and type(mix[1]) is QuadExpr and mix[1].size() == 0
    assert q.getLinExpr().size() == 0 and q.size() == 1
    assert learr[1] is lin and lin._coeffs == [2.0] and lin._vars == [v1]
    assert learr[0]._constant == 1.5 and learr[0]._coeffs == [2.0]
    zero_d = np.empty((), dtype=object)
    zero_d[()] = LinExpr(3.0)
    assert MLinExpr._split_lin_quad(zero_d).shape == ()
    assert MLinExpr._split_lin_quad(np.empty((0, 2), dtype=object)).shape == (0, 2)
    bad = np.array([lin, None], dtype=object)
    with pytest.raises(TypeError):
        MLinExpr._split_lin_quad(bad)


def test_division_by_zero_number_changes_nothing():
    m, (x,) = model_with(3)
    e = affine(x, "compact")
    before = snapshot(e)
    for zero in (0, 0.0, np.float64(0.0)):
        with pytest.raises(ZeroDivisionError, match="float division by zero"):
            e / zero
    assert same_snapshot(before, snapshot(e))


def test_other_switch_converts_before_scaling(no_compact):
    m, (x,) = model_with(3)
    e = MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(3)), x)], b=np.zeros(3))
    e *= 2.0
    assert not e._is_compact
    assert [le._coeffs for le in e._learr] == [[2.0]] * 3


def test_scaling_does_not_leak(no_leak):
    m, (x,) = model_with(3)
    c, f = affine(x, "compact"), affine(x, "full")
    arr = np.array([1.0, 2.0, 3.0])

    def run():
        c.__imul__(1.0)
        c.__imul__(arr / arr)
        f.__imul__(1.0 + 0.0 * arr)
        (c * 2.0, f * 2.0, c * arr, f * arr, c / 2, f / arr, c._mul_compact_ndarray(arr[:1]))
        for bad in (np.inf, np.array([0.0, 1.0, 1.0])):
            try:
                with np.errstate(divide="ignore"):  # numpy's own warning for 1 / 0
                    c.__itruediv__(bad)
            except ZarvikError:
                pass
    no_leak(run, repeat=300)


# ---------------------------------------------------------------- products of degree two and more

def quad_values(q, vals):
    """Values of an MQuadExpr from its stored parts, whichever form it is in."""
    lin = evaluate(q._ndle, vals)
    if q._qearr is None:
        total = lin.reshape(-1).copy()
        for xl, Q, xr in q._quadparts:
            left = vals[[v._colno for v in xl._vararr]]
            right = vals[[v._colno for v in xr._vararr]]
            total += left @ (sp.coo_matrix(Q) @ right)
        return total.reshape(lin.shape)
    quad = np.array([sum(c * vals[a._colno] * vals[b._colno]
                         for c, a, b in zip(qe._qcoeffs, qe._qvars1, qe._qvars2))
                     for qe in q._qearr.reshape(-1)], dtype=float).reshape(lin.shape)
    return lin + quad


@pytest.mark.parametrize("state", ["compact", "full"])
def test_products_of_linear_operands_are_quadratic(state):
    from zarvikpy._gridexpr import MQuadExpr
    m, (x, y, z) = model_with(3, 3, ())
    vals = solve(m)
    e = affine(x, state)
    before = snapshot(e)
    ev, yv = evaluate(e, vals), vals[[v._colno for v in y._vararr]]
    v0 = z._vararr[()]
    le = LinExpr([2.0], [y._vararr[0]])
    le._constant = 1.0
    lev = 1.0 + 2.0 * yv[0]
    for r, want in [(e * y, ev * yv), (y * e, ev * yv), (e * v0, ev * vals[v0._colno]),
                    (v0 * e, ev * vals[v0._colno]), (e * le, ev * lev), (le * e, ev * lev),
                    (e * e, ev * ev), (e ** 2, ev ** 2), (e ** 2.0, ev ** 2),
                    (e ** np.float64(2), ev ** 2), (e ** np.array([2.0]), ev ** 2),
                    (e * affine(y, "compact"), ev * evaluate(affine(y, "compact"), vals))]:
        assert isinstance(r, MQuadExpr) and r.shape == (3,)
        np.testing.assert_allclose(quad_values(r, vals), want)
        assert same_snapshot(before, snapshot(e))
    r = e ** np.array([[2.0]])
    assert isinstance(r, MQuadExpr) and r.shape == (1, 3)
    f = affine(z, state)
    r = f ** np.array([2.0])
    assert r.shape == (1,)
    r = f * f
    assert isinstance(r, MQuadExpr) and r.shape == ()


def test_split_keeps_linear_products_linear():
    from zarvikpy._gridexpr import MQuadExpr
    m, (x,) = model_with(2)
    vals = solve(m)
    consts = MLinExpr(np.array([LinExpr(2.0), LinExpr(3.0)], dtype=object))
    r = consts._mul_full_mlinexpr_mvar(x)
    assert isinstance(r, MQuadExpr) and all(q.size() == 0 for q in r._qearr)
    np.testing.assert_allclose(quad_values(r, vals), [2 * vals[0], 3 * vals[1]])
    with pytest.raises(UnboundLocalError):
        consts._mul_full_mlinexpr_mvar(np.ones(2))


@pytest.mark.parametrize("state", ["compact", "full"])
def test_lifted_results_are_nonlinear(state):
    from zarvikpy._gridexpr import MNLExpr, MQuadExpr
    m, (x, y) = model_with(3, 3)
    e = affine(x, state)
    before = snapshot(e)
    v = y._vararr[0]
    q = v * v
    for expr in ("e * q", "q * e", "e ** 3", "e ** 0.5", "e ** -1", "e ** 1", "e ** 0",
                 "e ** np.array([2.0, 2.0, 2.0])", "e / v", "e / y", "e / e", "1 / e",
                 "np.ones(3) / e", "v / e", "sp.csr_matrix(np.ones((1, 3))) / e", "2 ** e",
                 "np.ones(3) ** e", "v ** e", "e ** y", "e * y.nl", "y.nl * e"):
        r = eval(expr)
        assert isinstance(r, MNLExpr), expr
    assert same_snapshot(before, snapshot(e))
    mq = MQuadExpr._from_mvar_times_mvar(y, y)
    for method, operand in [("__mul__", mq), ("__mul__", y.nl), ("__truediv__", y.nl),
                            ("__rtruediv__", y), ("__rtruediv__", e), ("__pow__", y.nl),
                            ("__pow__", sp.csr_matrix(np.ones((1, 3)))), ("__rpow__", y),
                            ("__rpow__", sp.csr_matrix(np.ones((1, 3)))), ("__rmul__", mq)]:
        assert getattr(e, method)(operand) is NotImplemented, (method, operand)


@pytest.mark.parametrize("state", ["compact", "full"])
def test_in_place_products_with_expressions_rebind_the_name(state):
    from zarvikpy._gridexpr import MNLExpr, MQuadExpr
    m, (x, y) = model_with(3, 3)
    for operand, kind in [(y, MQuadExpr), (y._vararr[0], MQuadExpr), (affine(y, "full"), MQuadExpr),
                          (LinExpr([1.0], [y._vararr[1]]), MQuadExpr), (y, MNLExpr)]:
        e = affine(x, state)
        held, before = e, snapshot(e)
        if kind is MNLExpr:
            e /= operand
        else:
            e *= operand
        assert isinstance(e, kind) and e is not held
        assert same_snapshot(before, snapshot(held))
