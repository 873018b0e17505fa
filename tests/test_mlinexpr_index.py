"""Linear expression arrays: indexing that shares or copies elements, item() and assignment."""
import numpy as np
import pytest

from mlinexpr_support import (LinExpr, MLinExpr, MVar, evaluate, full_of, model_with,
                              same_snapshot, snapshot, solve, terms)


def affine(x, state, scale=2.0, shift=1.0):
    """scale * x + shift over a one-dimensional or column MVar, in the requested state."""
    e = MLinExpr._from_compact_affine_expr(A=scale * np.eye(x.size), x_right=MVar(
        x._vararr.reshape(-1)), b=np.full(x.size, shift))
    e = MLinExpr(matmulparts=e._matmulparts, b=e._const.reshape(x.shape))
    return e if state == "compact" else e._to_full()


@pytest.fixture(params=["compact", "full"])
def state(request):
    return request.param


# ---------------------------------------------------------------- indexing

@pytest.mark.parametrize("index", [0, slice(1, 3), [2, 0], np.array([True, False, True, False]),
                                   (Ellipsis,), (None, 1)])
def test_indexing_gives_same_values_in_both_states(state, index):
    m, (x,) = model_with(4)
    e = affine(x, state)
    vals = solve(m)
    r = e[index]
    assert type(r) is MLinExpr and not e._is_compact and not r._is_compact
    want = (2 * vals[[v._colno for v in x._vararr]] + 1)[index]
    np.testing.assert_allclose(evaluate(r, vals), want)


def test_compact_column_indexing_and_item():
    m, (x, y) = model_with((2, 1), (1, 1))
    e = affine(x, "compact")
    r = e[0]
    assert isinstance(r, MLinExpr) and not e._is_compact and r.shape == (1,)
    one = affine(y, "compact")
    le = one.item()
    assert isinstance(le, LinExpr) and one._is_compact
    assert terms(le) == (1.0, [(2.0, y._vararr[0, 0]._colno)])
    full = one._to_full()
    assert le is not full._learr[0, 0] and terms(full.item()) == terms(le)
    assert full.item() is not full._learr[0, 0]


def test_item_refuses_other_sizes():
    m, (x,) = model_with(3)
    e = affine(x, "compact")
    with pytest.raises(ValueError):
        e.item()
    assert e._is_compact


def test_single_element_is_shared():
    m, (x,) = model_with((2, 2))
    mle = MLinExpr._from_mvar(x)
    e = mle[0, 1]
    assert e.shape == () and e._learr[()] is mle._learr[0, 1]
    v = x._vararr[1, 1]
    e += v
    assert terms(mle._learr[0, 1])[1] == [(1.0, x._vararr[0, 1]._colno), (1.0, v._colno)]
    cell = mle._learr[0, 1]
    mle[0, 1] += v
    assert mle._learr[0, 1] is cell and len(cell._coeffs) == 3


def test_views_share_and_advanced_indexes_copy():
    m, (x,) = model_with(3)
    mle = MLinExpr._from_mvar(x, force_full=True)
    v = mle[0:2]
    v[0] = 5.0
    assert terms(mle._learr[0]) == (5.0, [])
    c = mle[[1, 2]]
    c[0] = 7.0
    assert terms(mle._learr[1]) == (0.0, [(1.0, x._vararr[1]._colno)])
    mle[[1, 2]] += 1.0
    assert mle._learr[1]._constant == 1.0 and mle._learr[2]._constant == 1.0


def test_advanced_index_after_a_slice_copies():
    # numpy hands back an array with a base here, yet it shares no memory with the source
    m, (x,) = model_with((2, 3))
    mle = MLinExpr._from_mvar(x)
    assert mle._learr[:, [0, 1]].base is not None
    r = mle[:, [0, 1]]
    r[0, 0] = 9.0
    assert terms(mle._learr[0, 0]) == (0.0, [(1.0, x._vararr[0, 0]._colno)])
    s = mle[:, 0:2]
    s[0, 0] = 9.0
    assert terms(mle._learr[0, 0]) == (9.0, [])


def test_iteration_walks_shared_items():
    m, (x,) = model_with(3)
    e = affine(x, "compact")
    items = list(e)
    assert not e._is_compact and len(items) == 3
    assert all(i.shape == () and i._learr[()] is le for i, le in zip(items, e._learr))


# ---------------------------------------------------------------- assignment

def test_overlapping_assignment_reads_the_source_first():
    a, b, c = LinExpr(1.0), LinExpr(2.0), LinExpr(3.0)
    mle = full_of(a, b, c)
    mle[1:3] = mle[0:2]
    assert [le._constant for le in mle._learr] == [1.0, 1.0, 2.0]
    assert list(mle._learr) == [a, b, c]


def test_assigning_itself_writes_nothing():
    m, (x,) = model_with(2)
    mle = MLinExpr._from_mvar(x, force_full=True)
    lists = [(le._coeffs, le._vars) for le in mle._learr]
    mle[:] = mle
    assert [(le._coeffs, le._vars) for le in mle._learr] == lists
    assert all(p[0] is q[0] for p, q in zip(lists, [(le._coeffs, le._vars) for le in mle._learr]))


def test_compact_value_stays_compact():
    m, (x, y) = model_with(3, 2)
    mle = MLinExpr._from_mvar(x, force_full=True)
    m2 = affine(y, "compact")
    mle[0:2] = m2
    assert m2._is_compact
    vals = solve(m)
    np.testing.assert_allclose(evaluate(mle, vals)[:2], 2 * vals[[v._colno for v in y._vararr]] + 1)


@pytest.mark.parametrize("value, const, nterms", [
    (3, [3.0, 3.0], [0, 0]), ([1.0, 2.0], [1.0, 2.0], [0, 0]), ((4, 5), [4.0, 5.0], [0, 0]),
    ("mvar", [0.0, 0.0], [1, 1]), (np.array([1, 2], dtype=np.int8), [1.0, 2.0], [0, 0]),
])
def test_assignment_replaces_whole_elements(state, value, const, nterms):
    m, (x, y) = model_with(2, 2)
    mle = affine(x, state)
    if isinstance(value, str):
        value = y
    mle[:] = value
    assert [le._constant for le in mle._learr] == const
    assert [len(le._coeffs) for le in mle._learr] == nterms
    if nterms[0]:
        assert [terms(le)[1][0][1] for le in mle._learr] == [v._colno for v in y._vararr]


def test_var_assignment(state):
    m, (x,) = model_with(2)
    mle = affine(x, state)
    v = x._vararr[1]
    mle[0] = v
    assert terms(mle._learr[0]) == (0.0, [(1.0, v._colno)])
    assert terms(mle._learr[1]) == (1.0, [(2.0, v._colno)])


def test_linexpr_assignment_copies_lists_and_flattens_pending():
    m, (x,) = model_with(2)
    a, b = x._vararr
    mle = MLinExpr._from_mvar(x, force_full=True)
    le = LinExpr([2.0], [a])
    le._constant = 4.0
    mle[:] = le
    e0, e1 = mle._learr
    assert terms(e0) == terms(e1) == (4.0, [(2.0, a._colno)])
    assert e0._coeffs is not le._coeffs and e0._coeffs is not e1._coeffs
    pend = LinExpr(b)
    le._pending = pend
    mle[:] = le
    assert le._pending is pend and len(le._coeffs) == 1
    assert e0._pending is None and e1._pending is None
    vals = solve(m)
    assert evaluate(mle, vals).tolist() == [4 + 2 * vals[a._colno] + vals[b._colno]] * 2


def test_assignment_clears_pending_content_of_targets():
    m, (x,) = model_with(2)
    a, b = x._vararr
    le = LinExpr(a)
    le._pending = LinExpr(b)
    for value in (3.0, MLinExpr._from_linexpr(LinExpr(3.0)), LinExpr(3.0)):
        mle = full_of(le.copy())
        mle[0] = value
        assert terms(mle._learr[0]) == (3.0, [])


def test_selection_holding_the_value_keeps_it():
    le = LinExpr(1.0)
    mle = full_of(le, LinExpr(2.0))
    mle[:] = le
    assert mle._learr[0] is le and terms(le) == (1.0, []) and terms(mle._learr[1]) == (1.0, [])


def test_repeated_index_assigns_once():
    m, (x,) = model_with(3)
    mle = MLinExpr._from_mvar(x, force_full=True)
    mle[[0, 0]] = 1.0
    assert terms(mle._learr[0]) == (1.0, [])
    mle[[1, 1]] = x[2]
    assert terms(mle._learr[1]) == (0.0, [(1.0, x._vararr[2]._colno)])
    mle[[2, 2]] = [5.0, 6.0]
    assert terms(mle._learr[2]) == (6.0, [])


@pytest.mark.parametrize("index", [Ellipsis, (0, Ellipsis), (Ellipsis, 0)])
def test_ellipsis_index_assignment(state, index):
    m, (x, y) = model_with((2, 1), (2, 1))
    mle = affine(x, state)
    mle[index] = 3.0
    mle[index] = y[0] if index != Ellipsis else y
    row = terms(mle._learr[0, 0])
    assert row == (0.0, [(1.0, y._vararr[0, 0]._colno)])


@pytest.mark.parametrize("value", [1.0, LinExpr(2.0), "mle", np.ones(0)])
def test_empty_selection_assignment_does_nothing(state, value):
    m, (x,) = model_with(3)
    mle = affine(x, state)
    if isinstance(value, str):
        value = MLinExpr.zeros(0)
    mle._convert_to_full()
    before = snapshot(mle)
    mle[0:0] = value
    assert same_snapshot(before, snapshot(mle))


@pytest.mark.parametrize("value, exc, message", [
    (None, ValueError, "Cannot assign <class 'NoneType'> to MLinExpr"),
    (["a", "b"], ValueError, "Cannot assign <class 'list'> to MLinExpr"),
    ({"a": 1}, ValueError, "Cannot assign <class 'dict'> to MLinExpr"),
    ("obj-array", TypeError, None),
    ("long-mle", ValueError, None),
    (np.ones(3), ValueError, None),
    (np.array(["x", "y"]), TypeError, None),
    (np.array([1 + 2j, 3j]), TypeError, None),
])
def test_bad_assignments_change_nothing(state, value, exc, message):
    m, (x,) = model_with(2)
    mle = affine(x, state)
    if isinstance(value, str) and value == "obj-array":
        value = np.array([LinExpr(1.0), LinExpr(2.0)], dtype=object)
    elif isinstance(value, str) and value == "long-mle":
        value = MLinExpr.zeros(3)
    mle._convert_to_full()
    before = snapshot(mle)
    with pytest.raises(exc) as info:
        mle[:] = value
    if message:
        assert str(info.value) == message
    if isinstance(value, list):
        assert info.value.__context__ is not None
    assert same_snapshot(before, snapshot(mle))


def test_foreign_cell_in_selection_changes_nothing():
    le = LinExpr(3.0)
    mle = full_of(le, 7)
    for value in (1.0, LinExpr(1.0), full_of(LinExpr(1.0), LinExpr(1.0))):
        with pytest.raises(TypeError):
            mle[:] = value
        assert terms(le) == (3.0, [])


def test_private_assignment_routines():
    m, (x,) = model_with(2)
    mle = MLinExpr._from_mvar(x, force_full=True)
    with pytest.raises(TypeError):
        mle._setitem_linexpr(0, None)
    with pytest.raises(TypeError):
        mle._setitem_linexpr(obj=0, value=3.0)
    mle._setitem_linexpr(obj=0, value=LinExpr(2.0))
    mle._setitem_iaddable(obj=1, value=4.0)
    mle._setitem_mlinexpr(slice(None), full_of(LinExpr(6.0)))
    assert [terms(le) for le in mle._learr] == [(6.0, []), (6.0, [])]
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+="):
        mle._setitem_iaddable(0, "text")
    assert [terms(le) for le in mle._learr] == [(6.0, []), (6.0, [])]


def test_indexing_and_assignment_do_not_leak(no_leak):
    m, (x, y) = model_with((3, 2), 2)
    mle = MLinExpr._from_mvar(x)
    le = LinExpr(y._vararr[0])
    le._pending = 2.0

    def run():
        mle[0]
        mle[[0, 2]]
        mle[1, 1].item()
        mle[0] = 3.0
        mle[1] = y
        mle[2] = le
        mle[:, 0] = mle[:, 1]
        mle[[0, 0]] += 1.0
        for bad in (None, ["a"], np.ones(4)):
            try:
                mle[0] = bad
            except ValueError:
                pass

    no_leak(run, repeat=1000)
