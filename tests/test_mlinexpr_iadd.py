"""Linear expression arrays: in-place addition `+=` in both states and its kernels."""
import numpy as np
import pytest
import scipy.sparse as sp

from mlinexpr_support import (LinExpr, MLinExpr, MVar, evaluate, full_of, model_with,  # noqa: F401
                              no_compact, same_snapshot, snapshot, solve, terms)


def base(x, state):
    """2 * x + [1, 2, ...] over a 1-D or column MVar, compact or full."""
    e = MLinExpr._from_compact_affine_expr(A=2 * np.eye(x.size), x_right=MVar(
        x._vararr.reshape(-1)), b=np.arange(1.0, x.size + 1))
    e = MLinExpr(matmulparts=e._matmulparts, b=e._const.reshape(x.shape))
    return e if state == "compact" else e._to_full()


def colvals(vals, x):
    return vals[np.array([v._colno for v in x._vararr.reshape(-1)])].reshape(x.shape)


@pytest.mark.parametrize("state", ["compact", "full"])
@pytest.mark.parametrize("operand", ["var", "linexpr", "mvar", "mvar1", "mle-compact",
                                     "mle-full", "ndarray", "sparse", "number", "npscalar",
                                     "zero-d", "mle-three-parts"])
def test_iadd_gives_same_values_in_both_states(state, operand):
    m, (x, y, z) = model_with((3, 1), (3, 1), (1,))
    vals = solve(m)
    e = base(x, state)
    want = 2 * colvals(vals, x) + np.arange(1.0, 4.0).reshape(3, 1)
    v = y._vararr[1, 0]
    if operand == "var":
        other, add = v, vals[v._colno]
    elif operand == "linexpr":
        other = LinExpr([1.5, -1.0], [v, z._vararr[0]])
        other._constant = 0.25
        add = 0.25 + 1.5 * vals[v._colno] - vals[z._vararr[0]._colno]
    elif operand == "mvar":
        other, add = y, colvals(vals, y)
    elif operand == "mvar1":
        other, add = z, colvals(vals, z)
    elif operand == "mle-compact":
        other, add = base(y, "compact"), 2 * colvals(vals, y) + np.arange(1.0, 4.0).reshape(3, 1)
    elif operand == "mle-full":
        other, add = base(y, "full"), 2 * colvals(vals, y) + np.arange(1.0, 4.0).reshape(3, 1)
    elif operand == "ndarray":
        other = np.array([[1], [2], [3]], dtype=np.int64)
        add = other
    elif operand == "sparse":
        other, add = sp.csr_matrix(np.array([[1.0], [0.0], [3.0]])), np.array([[1.0], [0], [3]])
    elif operand == "number":
        other, add = 2, 2.0
    elif operand == "npscalar":
        other, add = np.float64(2.5), 2.5
    elif operand == "zero-d":
        other, add = np.array(-1.0), -1.0
    else:
        other = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((3, 1))), MVar(y._vararr[0])),
                                      (sp.csr_matrix(np.ones((3, 1))), MVar(y._vararr[1])),
                                      (sp.csr_matrix(np.eye(3)), MVar(y._vararr[:, 0]))],
                         b=np.zeros((3, 1)))
        add = colvals(vals, y)[0] + colvals(vals, y)[1] + colvals(vals, y)
    r = e.__iadd__(other)
    assert r is e and e.shape == (3, 1)
    np.testing.assert_allclose(evaluate(e, vals), want + add)
    if e._is_compact:
        np.testing.assert_allclose(evaluate(e._to_full(), vals), want + add)


def test_compact_kernels_keep_compact_and_append_one_part():
    m, (x, y) = model_with(3, 3)
    e = base(x, "compact")
    const = e._const
    e += y._vararr[0]
    assert e._is_compact and len(e._matmulparts) == 2 and e._const is const
    A, v = e._matmulparts[1]
    assert A.shape == (3, 1) and A.toarray().tolist() == [[1.0]] * 3 and v.shape == (1,)
    le = LinExpr([0.0, 2.0], [y._vararr[1], y._vararr[2]])
    e += le
    A, v = e._matmulparts[2]
    assert A.nnz == 3 and A.shape == (3, 2) and v.shape == (2,)
    e += LinExpr(4.0)
    assert len(e._matmulparts) == 3 and e._const.tolist() == [5.0, 6.0, 7.0]


def test_compact_self_plus_self_doubles():
    m, (x,) = model_with(3)
    e = base(x, "compact")
    vals = solve(m)
    before = evaluate(e, vals)
    e += e
    assert len(e._matmulparts) == 2
    np.testing.assert_array_equal(e._matmulparts[0][0].toarray(), e._matmulparts[1][0].toarray())
    np.testing.assert_allclose(evaluate(e, vals), 2 * before)


@pytest.mark.parametrize("oshape", [(1,), ()])
def test_compact_one_element_operand_is_replicated(oshape):
    m, (x, y) = model_with(3, oshape)
    e = base(x, "compact")
    vals = solve(m)
    before = evaluate(e, vals)
    e += MLinExpr._from_compact_affine_expr(A=3 * np.eye(1), x_right=MVar(y._vararr.reshape(1)),
                                            b=np.full(oshape, 0.5))
    A = e._matmulparts[-1][0]
    assert A.shape == (3, 1) and A.toarray().tolist() == [[3.0]] * 3
    np.testing.assert_allclose(evaluate(e, vals), before + 3 * vals[y._vararr.reshape(-1)[0]._colno]
                               + 0.5)


def test_compact_shapes_that_would_grow_are_refused():
    m, (x, y) = model_with((1, 3), (3,))
    e = base(x, "compact")
    e += MLinExpr._from_mvar(y)
    assert e._is_compact and e.shape == (1, 3)
    f = base(y, "compact")
    before = snapshot(f)
    for bad in (MLinExpr._from_mvar(x), x, np.ones((1, 3)), sp.csr_matrix(np.ones((1, 3)))):
        with pytest.raises(ValueError):
            f += bad
        assert same_snapshot(before, snapshot(f))


def test_compact_full_operand_makes_self_full():
    m, (x, y) = model_with(3, 3)
    e = base(x, "compact")
    vals = solve(m)
    want = evaluate(e, vals) + evaluate(base(y, "full"), vals)
    e += base(y, "full")
    assert not e._is_compact
    np.testing.assert_allclose(evaluate(e, vals), want)


def test_operand_with_parts_is_merged_and_keeps_value():
    m, (x, y, z) = model_with(2, 2, 2)
    other = MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(2)), y), (sp.csr_matrix(np.eye(2)), z)],
                     b=np.ones(2))
    vals = solve(m)
    ov = evaluate(other, vals)
    e = base(x, "compact")
    e += other
    assert len(other._matmulparts) == 1 and len(e._matmulparts) == 2
    np.testing.assert_allclose(evaluate(other, vals), ov)


@pytest.mark.parametrize("operand", ["quad", "text", "list", "none", "mnl"])
def test_unhandled_operands_give_notimplemented(operand):
    from zarvikpy._core import QuadExpr
    m, (x,) = model_with(2)
    e = base(x, "compact")
    other = {"quad": QuadExpr(), "text": "a", "list": [1.0, 2.0], "none": None,
             "mnl": object()}[operand]
    before = snapshot(e)
    assert e.__iadd__(other) is NotImplemented
    assert same_snapshot(before, snapshot(e))


def test_other_switch_converts_self_before_looking_at_operand(no_compact):
    m, (x,) = model_with(2)
    MLinExpr._keep_compact = 1
    e = base(x, "compact")
    MLinExpr._keep_compact = 0
    assert e.__iadd__("a") is NotImplemented
    assert not e._is_compact


def test_compact_without_elements_takes_variables_without_parts():
    m, (x,) = model_with(2)
    e = MLinExpr.zeros(0)
    e += x._vararr[0]
    e += MLinExpr._from_mvar(x[0:1])
    assert e._matmulparts == [] and e.shape == (0,)


# ---------------------------------------------------------------- full kernels

@pytest.mark.parametrize("zero", [0, 0.0, -0.0, np.float64(0), False])
def test_full_zero_scalar_visits_nothing(zero):
    e = full_of(LinExpr(1.0), "junk")
    assert e._iadd_full_scalar(zero) is e
    e += zero


@pytest.mark.parametrize("value", [float("nan"), float("inf")])
def test_full_scalar_is_not_tested(value):
    e = full_of(LinExpr(1.0), LinExpr(2.0))
    e += value
    assert all(np.isnan(le._constant) if value != value else le._constant == value
               for le in e._learr)


@pytest.mark.parametrize("value, exc", [(1 + 0j, TypeError), (0j, TypeError), ("1", TypeError),
                                        (10**400, OverflowError)])
def test_full_scalar_conversion_errors(value, exc):
    e = full_of(LinExpr(1.0))
    with pytest.raises(exc):
        e._iadd_full_scalar(value)
    assert terms(e._learr[0]) == (1.0, [])


def test_full_ndarray_broadcast_and_casting():
    e = MLinExpr._zeros_full((2, 3))
    e += np.array([1, 2, 3], dtype=np.int32)
    e._iadd_full_ndarray(np.array([[np.nan], [1.0]]))
    assert np.isnan([le._constant for le in e._learr[0]]).all()
    assert [le._constant for le in e._learr[1]] == [2.0, 3.0, 4.0]
    e = MLinExpr._zeros_full((2, 3))
    e += np.array([1, 2, 3])
    before = snapshot(e)
    for bad, exc in ((np.ones(3, dtype=complex), TypeError), (np.ones((3, 3)), ValueError),
                     (np.array(["a", "b", "c"]), TypeError),
                     (np.array([LinExpr()] * 3, dtype=object), TypeError)):
        with pytest.raises(exc):
            e += bad
    assert same_snapshot(before, snapshot(e))


def test_full_empty_self():
    e = MLinExpr._zeros_full((0, 3))
    assert e._iadd_full_ndarray(np.ones(())) is e and e._iadd_full_ndarray(np.ones(1)) is e
    assert e._iadd_full_scalar(3.0) is e
    with pytest.raises(ValueError):
        e._iadd_full_ndarray(np.ones(2))


def test_full_zero_d_self():
    e = MLinExpr._zeros_full(())
    e._iadd_full_ndarray(np.array(2.0))
    assert e._learr[()]._constant == 2.0
    with pytest.raises(ValueError):
        e._iadd_full_ndarray(np.ones(1))


def test_full_mlinexpr_rows_receive_the_same_operand():
    m, (x,) = model_with(3)
    row = MLinExpr._from_mvar(x, force_full=True)
    e = MLinExpr._zeros_full((2, 3))
    e += row
    for i in range(2):
        assert [terms(le)[1] for le in e._learr[i]] == [[(1.0, v._colno)] for v in x._vararr]
    assert [terms(le) for le in row._learr] == [(0.0, [(1.0, v._colno)]) for v in x._vararr]
    with pytest.raises(ValueError):
        row += e
    assert [len(le._coeffs) for le in row._learr] == [1, 1, 1]


def test_full_self_plus_self_doubles_terms():
    m, (x,) = model_with(2)
    e = base(x, "full")
    vals = solve(m)
    before = evaluate(e, vals)
    e += e
    assert [len(le._coeffs) for le in e._learr] == [2, 2]
    np.testing.assert_allclose(evaluate(e, vals), 2 * before)


def test_full_overlapping_operand_reads_values_from_before():
    # e[0] holds e's own first element: every element receives its value from before
    m, (x,) = model_with(3)
    e = base(x, "full")
    vals = solve(m)
    first = evaluate(e, vals)[0]
    want = evaluate(e, vals) + first
    e += e[0]
    np.testing.assert_allclose(evaluate(e, vals), want)
    f = base(x, "full")
    want = evaluate(f, vals) + np.concatenate([[0.0], evaluate(f, vals)[:2]])
    f[1:] += f[:2]
    np.testing.assert_allclose(evaluate(f, vals), want)


def test_full_pending_operand_goes_through_add():
    m, (x,) = model_with(2)
    a, b = x._vararr
    src = LinExpr(a)
    src._pending = LinExpr(b)
    e = full_of(LinExpr(1.0))
    e += full_of(src)
    vals = solve(m)
    assert evaluate(e, vals)[0] == pytest.approx(1 + vals[a._colno] + vals[b._colno])


def test_full_kernel_checks_every_cell_first():
    le = LinExpr(1.0)
    for e in (full_of(le, 3), full_of(le, None)):
        for op in (lambda: e._iadd_full_scalar(1.0), lambda: e._iadd_full_ndarray(np.ones(2)),
                   lambda: e._iadd_full_mlinexpr(full_of(LinExpr(2.0)))):
            with pytest.raises(TypeError):
                op()
            assert le._constant == 1.0
    with pytest.raises(TypeError):
        full_of(LinExpr())._iadd_full_mlinexpr(full_of(5))


def test_full_addition_out_of_memory_leaves_every_cell_as_it_was(monkeypatch, short_of_memory):
    # cells already extended are cut back with no allocation, even once memory has run out
    m, (x, y) = model_with(3, 3)

    def cells(e):
        return [(c._constant, list(c._coeffs), [id(v) for v in c._vars]) for c in e._learr]

    def add():
        nonlocal e
        e += f

    for start in range(1, 120):
        e, f = base(x, "full"), base(y, "full")
        before = cells(e)
        with monkeypatch.context() as patch:
            # numpy's own broadcast_to, stopped for memory midway, may not run again in this
            # interpreter: operands of one shape need none
            patch.setattr(np, "broadcast_to", lambda a, shape: a)
            if not short_of_memory(add, start):
                break
        assert cells(e) == before, start
    else:
        pytest.fail("the addition never got the memory it needs")


def test_in_place_addition_does_not_leak(no_leak):
    m, (x, y) = model_with(4, 4)
    c = base(x, "compact")
    f = base(x, "full")
    le = LinExpr([1.0], [y._vararr[0]])

    def run():
        e = c.copy()
        e += y._vararr[1]
        e += le
        e += y
        e += np.ones(4)
        e += 2.0
        e += f
        g = f.copy()
        g += g
        g += y
        g += sp.csr_matrix(np.ones((1, 4)))[0].toarray()[0]
        g += 0
        try:
            g += np.ones(5)
        except ValueError:
            pass

    no_leak(run, repeat=1000)
