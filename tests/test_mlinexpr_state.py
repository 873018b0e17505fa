"""Linear expression arrays: the two states, parts, conversion, copies, zeros, maintenance."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import raises_assertion, run_python
from mlinexpr_support import (LinExpr, MLinExpr, MVar, compact, evaluate, full_of,  # noqa: F401
                              model_with, no_compact, same_snapshot, snapshot, solve, terms)


# ---------------------------------------------------------------- state and queries

def test_full_state_queries():
    arr0 = np.empty((), dtype=object)
    arr0[()] = LinExpr()
    e = MLinExpr(arr0)
    assert e._learr is arr0 and e._matmulparts is None and e._const is None
    assert (e.shape, e.ndim, e.size, e._is_compact) == ((), 0, 1, False)
    empty = MLinExpr(np.empty((0, 3), dtype=object))
    assert (empty.shape, empty.size) == ((0, 3), 0)


def test_compact_scalar_constant_adopts_its_pieces():
    b = np.array(2.5)
    parts = []
    e = MLinExpr(matmulparts=parts, b=b)
    assert e._const is b and e._matmulparts is parts
    assert (e.shape, e.size, e.ndim, e._leading_adim, e._is_compact) == ((), 1, 0, 1, True)
    A, x, c = e._extract_Axb()
    assert A is None and x is None and c is b
    b[()] = 7.0
    assert e._const[()] == 7.0


def test_constructor_does_not_copy_parts():
    m, (x,) = model_with(3)
    parts = []
    e = MLinExpr(matmulparts=parts, b=np.zeros(2))
    parts.append((sp.csr_matrix(np.ones((2, 3))), x))
    vals = solve(m)
    np.testing.assert_allclose(e.getValue(), [vals.sum()] * 2)


@pytest.mark.parametrize("make, ok", [
    (lambda x: (sp.csr_matrix(np.ones((2, 3)), dtype=np.float32), x), False),
    (lambda x: (sp.csr_matrix(np.ones((2, 3))), MVar(np.concatenate([x._vararr, x._vararr[:1]]))),
     False),
    (lambda x: (sp.csr_matrix(np.ones((2, 3))).toarray(), x), False),
    (lambda x: (sp.csc_matrix(np.ones((2, 3))), x), False),
    (lambda x: (sp.csr_matrix(np.ones((2, 3))), x._vararr), False),
    (lambda x: (with_indices(sp.csr_matrix(np.ones((2, 3))), np.float64), x), False),
    (lambda x: (with_indices(sp.csr_matrix(np.ones((2, 3))), np.int64), x), True),
    (lambda x: (with_indices(sp.csr_matrix(np.ones((2, 3))), np.uint16), x), True),
])
def test_constructor_asserts_part_invariants(make, ok):
    m, (x,) = model_with(3)
    part = make(x)
    if ok:
        e = MLinExpr(matmulparts=[part], b=np.zeros(2))
        assert e._matmulparts[0] is part
    else:
        with raises_assertion():
            e = MLinExpr(matmulparts=[part], b=np.zeros(2))
        if not __debug__:
            # unchecked, the part is kept; reading it gives its value or a clear refusal
            assert e._matmulparts[0] is part
            try:
                e._to_full()
            except (ValueError, TypeError, AttributeError):
                pass


def with_indices(A, dtype):
    A.indices = A.indices.astype(dtype)
    A.indptr = A.indptr.astype(dtype)
    return A


def test_constructor_asserts_state_arguments():
    # unchecked, the other state's arguments are ignored
    with raises_assertion():
        MLinExpr(np.empty(2, dtype=object), matmulparts=[])
    # the state arrays must be arrays in both modes: the shape is read from them
    with raises_assertion(otherwise=TypeError):
        MLinExpr([LinExpr()])
    with raises_assertion(otherwise=TypeError):
        MLinExpr(matmulparts=[], b=[1.0])
    m, (x,) = model_with(2)
    with raises_assertion():
        MLinExpr(matmulparts=[(sp.csr_matrix((0, 2)), x)], b=np.zeros(0))
    assert MLinExpr(matmulparts=[], b=np.zeros(0)).size == 0


@pytest.mark.parametrize("parts, exc, message", [
    ([(1, 2, 3)], ValueError, "too many values to unpack (expected 2)"),
    ([(1,)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    (None, TypeError, "'NoneType' object is not iterable"),
])
def test_constructor_walks_parts_even_without_assertions(parts, exc, message):
    proc = run_python(f"""
        import numpy as np
        from zarvikpy._gridexpr import MLinExpr
        try:
            MLinExpr(matmulparts={parts!r}, b=np.zeros(1))
        except {exc.__name__} as e:
            print(str(e))
        """, "-O")
    assert proc.stdout.strip() == message


def test_broken_state_under_O_is_refused_not_read():
    # Without assertions a wrong part is stored; reading it must still stay in bounds.
    proc = run_python("""
        import numpy as np, scipy.sparse as sp
        from zarvikpy._gridexpr import MLinExpr, MVar
        from zarvikpy._model import Model
        m = Model(); x = m.addMVar(2); m.update()
        e = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((3, 5))), x)], b=np.zeros(3))
        assert e._matmulparts[0][1] is x
        for op in (e._to_full, lambda: repr(e), lambda: e[0]):
            try:
                op()
            except ValueError as err:
                print("refused")
        """, "-O")
    assert proc.stdout.split() == ["refused"] * 3


@pytest.mark.parametrize("shape, allowed", [
    ((), True), ((5,), True), ((0,), True), ((1, 4), True), ((4, 1), True), ((0, 4), True),
    ((2, 3), False), ((1, 1, 1), False), ((1, 2, 1), False), ([3], True),
])
def test_allows_compact(shape, allowed):
    assert MLinExpr._allows_compact(shape) is allowed


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_shape_refuses_matrix_constant_but_size_does_not():
    e = MLinExpr(matmulparts=[], b=np.matrix([[1.0, 2.0]]))
    assert e.size == 2 and e.ndim == 2
    with raises_assertion():
        assert e.shape == (1, 2)


# ---------------------------------------------------------------- parts

def test_concat_parts_keeps_lists_with_at_most_one_part():
    m, (x,) = model_with(3)
    for parts in ([], [(sp.csr_matrix(np.ones((2, 3))), x)]):
        e = MLinExpr(matmulparts=parts, b=np.zeros(2))
        assert e._concat_matmulparts() is None
        assert e._matmulparts is parts


def test_concat_parts_joins_in_order_and_keeps_value():
    m, (x, y, z) = model_with(2, 3, 1)
    rng = np.random.default_rng(1)
    mats = [rng.integers(-2, 3, (4, n)).astype(float) for n in (2, 3, 1)]
    e = compact(np.arange(4.0), (mats[0], x), (mats[1], y), (mats[2], z))
    old = e._matmulparts
    vals = solve(m)
    before = evaluate(e, vals)
    e._concat_matmulparts()
    assert e._matmulparts is not old and len(old) == 3 and len(e._matmulparts) == 1
    A, v = e._matmulparts[0]
    assert isinstance(A, sp.csr_matrix) and A.shape == (4, 6)
    np.testing.assert_array_equal(A.toarray(), np.hstack(mats))
    assert isinstance(v, MVar) and list(v._vararr) == [*x._vararr, *y._vararr, *z._vararr]
    np.testing.assert_allclose(evaluate(e, vals), before)


def test_add_matmul_part_converts_and_checks_rows():
    m, (x,) = model_with(3)
    e = MLinExpr(matmulparts=[], b=np.zeros(2))
    parts = e._matmulparts
    A = np.array([[1, 0, 2], [0, 3, 0]], dtype=np.int64)
    assert e._add_matmul_part(A, x) is None
    assert e._matmulparts is parts
    P, v = parts[0]
    assert isinstance(P, sp.csr_matrix) and P.dtype == np.float64 and v is x
    np.testing.assert_array_equal(P.toarray(), A)
    csr = sp.csr_matrix(A, dtype=np.float64)
    e._add_matmul_part(csr, x)
    assert np.shares_memory(parts[1][0].data, csr.data)  # no copy of a CSR float64 matrix
    with raises_assertion():
        e._add_matmul_part(np.ones((3, 3)), x)
    with raises_assertion():
        e._add_matmul_part(np.ones((2, 2)), x)
    if __debug__:
        assert len(parts) == 2
    else:
        # unchecked, the misfit parts are kept and refused once the expression is read
        assert len(parts) == 4
        with pytest.raises(ValueError):
            e._to_full()


# ---------------------------------------------------------------- zeros

@pytest.mark.parametrize("shape, is_compact, result", [
    (3, True, (3,)), ((), True, ()), ((0, 4), True, (0, 4)), ((2, 3), False, (2, 3)),
    ((1, 1, 1), False, (1, 1, 1)), ((0, 2, 3), False, (0, 2, 3)),
])
def test_zeros(shape, is_compact, result):
    e = MLinExpr.zeros(shape)
    assert e._is_compact is is_compact and e.shape == result
    if is_compact:
        assert e._matmulparts == [] and e._const.dtype == np.float64 and not e._const.any()
    else:
        els = list(e._learr.reshape(-1))
        assert len({id(le) for le in els}) == len(els)
        assert all(terms(le) == (0.0, []) for le in els)


def test_zeros_full_and_switch(no_compact):
    f = MLinExpr._zeros_full((0, 4))
    assert not f._is_compact and f.shape == (0, 4)
    assert not MLinExpr.zeros(3)._is_compact
    with pytest.raises(ValueError):
        MLinExpr.zeros(-1)
    with pytest.raises(TypeError):
        MLinExpr.zeros("3")


# ---------------------------------------------------------------- conversion

def test_to_full_lists_terms_part_by_part():
    m, (x, y) = model_with(2, 1)
    A1 = np.array([[1.0, 2.0], [0.0, 3.0]])
    A2 = np.array([[4.0], [5.0]])
    e = compact(np.array([[0.5], [1.5]]), (A1, x), (A2, y))
    full = e._to_full()
    assert e._is_compact and len(e._matmulparts) == 1
    assert full.shape == (2, 1) and not full._is_compact
    x0, x1, y0 = (v._colno for v in (*x._vararr, *y._vararr))
    assert terms(full._learr[0, 0]) == (0.5, [(1.0, x0), (2.0, x1), (4.0, y0)])
    assert terms(full._learr[1, 0]) == (1.5, [(3.0, x1), (5.0, y0)])


def test_to_full_keeps_stored_zeros_and_repeats():
    m, (x,) = model_with(2)
    rep = MVar(np.array([x._vararr[0], x._vararr[0], x._vararr[1]], dtype=object))
    A = sp.csr_matrix((np.array([0.0, 2.0, 3.0]), np.array([2, 0, 1]), np.array([0, 3])),
                      shape=(1, 3))
    e = MLinExpr(matmulparts=[(A, rep)], b=np.zeros(()))
    c0, c1 = (v._colno for v in x._vararr)
    assert terms(e._to_full()._learr[()]) == (0.0, [(0.0, c1), (2.0, c0), (3.0, c0)])


def test_to_full_gives_each_term_its_own_reference():
    import sys
    m, (x,) = model_with(3)
    a, b, c = x._vararr
    A = sp.csr_matrix(np.array([[1.0, 2.0, 0.0], [3.0, 0.0, 0.0], [4.0, 5.0, 0.0]]))
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))
    counts = [sys.getrefcount(v) for v in (a, b, c)]
    f = e._to_full()
    after = [sys.getrefcount(v) for v in (a, b, c)]
    assert [n1 - n0 for n0, n1 in zip(counts, after)] == [3, 2, 0]
    del f
    assert [sys.getrefcount(v) for v in (a, b, c)] == counts


def test_to_full_constant_only_and_zero_d():
    e = MLinExpr(matmulparts=[], b=np.array([1.0, -2.0]))
    f = e._to_full()
    assert [terms(le) for le in f._learr] == [(1.0, []), (-2.0, [])]
    z = MLinExpr(matmulparts=[], b=np.array(4.0))._to_full()
    assert z.shape == () and terms(z._learr[()]) == (4.0, [])


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint32,
                                   np.uint64, np.dtype(">i4"), np.dtype(">i8")])
def test_to_full_reads_index_arrays_of_any_width(dtype):
    m, (x,) = model_with(4)
    dense = np.array([[0, 1, 0, 2], [3, 0, 0, 4]], dtype=float)
    A = sp.csr_matrix(dense)
    A.indices = A.indices.astype(dtype)
    A.indptr = A.indptr.astype(dtype)
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(2))
    vals = solve(m)
    np.testing.assert_allclose(evaluate(e._to_full(), vals), dense @ vals)


@pytest.mark.parametrize("index, dtype", [
    (2**32 + 1, np.int64), (2**63 + 1, np.uint64), (-1, np.int64), (4, np.int32),
])
def test_index_beyond_range_is_refused_not_wrapped(index, dtype):
    # 2**32 + 1 wraps to 1 in 32 bits and would silently pick the second variable.
    m, (x,) = model_with(4)
    A = sp.csr_matrix(np.array([[1.0, 0, 0, 0]]))
    A.indices = np.array([index], dtype=dtype)
    A.indptr = np.array([0, 1], dtype=dtype)
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(1))
    with pytest.raises(ValueError):
        e._to_full()
    assert e._is_compact


@pytest.mark.parametrize("indptr", [[0, 3], [1, 0], [-1, 1], [0, 1, 1]])
def test_malformed_row_pointers_are_refused(indptr):
    m, (x,) = model_with(2)
    A = sp.csr_matrix(np.array([[1.0, 2.0]]))
    A.indptr = np.array(indptr, dtype=np.int32)
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(1))
    with pytest.raises(ValueError, match="malformed sparse matrix"):
        e._to_full()


def test_convert_to_full():
    f = MLinExpr.zeros((2, 3))
    learr = f._learr
    assert f._convert_to_full() is None and f._learr is learr
    m, (x,) = model_with(3)
    e = MLinExpr._from_mvar(x)
    vals = solve(m)
    assert e._convert_to_full() is None
    assert e._matmulparts is None and e._const is None and e._learr.shape == (3,)
    np.testing.assert_allclose(evaluate(e, vals), vals[[v._colno for v in x._vararr]])


# ---------------------------------------------------------------- copies

def test_copy_compact_merges_and_owns_numbers():
    m, (x, y, z) = model_with(2, 2, 2)
    e = compact(np.ones(3), (np.ones((3, 2)), x), (2 * np.ones((3, 2)), y), (np.eye(3, 2), z))
    vals = solve(m)
    before = evaluate(e, vals)
    c = e.copy()
    assert c._is_compact and len(c._matmulparts) == 1 and len(e._matmulparts) == 1
    A, v = c._matmulparts[0]
    assert v._vararr is e._matmulparts[0][1]._vararr and v is not e._matmulparts[0][1]
    A.data *= 10
    c._const *= 10
    np.testing.assert_allclose(evaluate(e, vals), before)
    np.testing.assert_allclose(evaluate(c, vals), 10 * before)


def test_copy_full_makes_new_elements():
    le = LinExpr(2.0)
    e = full_of(le, le)
    c = e.copy()
    a, b = c._learr
    assert a is not b and a is not le and terms(a) == terms(b) == (2.0, [])


def test_copy_under_other_switch_converts_receiver(no_compact):
    m, (x,) = model_with(3)
    MLinExpr._keep_compact = 1
    e = MLinExpr._from_mvar(x)
    MLinExpr._keep_compact = 0
    c = e.copy()
    assert not c._is_compact and not e._is_compact


def test_copy_full_checks_elements_first():
    e = full_of(LinExpr(1.0), None)
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        e.copy()
    e = full_of(LinExpr(1.0), 5)
    with pytest.raises(TypeError, match="Cannot convert int"):
        e._copy_full()


# ---------------------------------------------------------------- maintenance

def test_clear_compact_keeps_constant_array():
    m, (x,) = model_with(3)
    e = MLinExpr._from_compact_affine_expr(A=2 * np.eye(3), x_right=x, b=np.ones(3))
    const, parts = e._const, e._matmulparts
    other = MLinExpr(matmulparts=parts, b=const)
    assert e.clear() is None
    assert e._const is const and not const.any() and e._matmulparts == []
    assert e._matmulparts is not parts and len(parts) == 1
    assert e._is_compact and e.shape == (3,)
    np.testing.assert_array_equal(other._const, 0.0)
    assert len(other._matmulparts) == 1
    np.testing.assert_allclose(e.getValue(), 0.0)


def test_clear_full_empties_shared_elements():
    m, (x,) = model_with((2, 3))
    e = MLinExpr._from_mvar(x)
    assert not e._is_compact
    els = list(e._learr.reshape(-1))
    view = e[0]
    picked = MLinExpr(e._learr[[1, 0]])
    e.clear()
    assert list(e._learr.reshape(-1)) == els
    assert all(terms(le) == (0.0, []) for le in els)
    assert all(terms(le) == (0.0, []) for le in view._learr)
    assert all(terms(le) == (0.0, []) for le in picked._learr.reshape(-1))


@pytest.mark.parametrize("op", ["clear", "_flatten", "_normalize"])
def test_maintenance_on_zero_size_full(op):
    e = MLinExpr.zeros((0, 2, 3))
    assert getattr(e, op)() is None and e.shape == (0, 2, 3)


def test_flatten_and_normalize_leave_compact_alone(no_compact):
    m, (x,) = model_with(3)
    MLinExpr._keep_compact = 1
    e = MLinExpr._from_mvar(x)
    before = snapshot(e)
    MLinExpr._keep_compact = 0
    assert e._flatten() is None and e._normalize() is None
    assert same_snapshot(before, snapshot(e))


def test_flatten_and_normalize_full():
    m, (x,) = model_with(2)
    a, b = x._vararr
    le = LinExpr([1.0, 2.0], [a, a])
    le._pending = LinExpr(b)
    e = full_of(le)
    vals = solve(m)
    v0 = evaluate(e, vals)
    e._flatten()
    assert le._pending is None and len(le._coeffs) == 3
    e._normalize()
    assert sorted(terms(le)[1]) == sorted([(3.0, a._colno), (1.0, b._colno)])
    np.testing.assert_allclose(evaluate(e, vals), v0)


@pytest.mark.parametrize("bad", [None, 7])
def test_maintenance_refuses_foreign_cells_before_changing_any(bad):
    first = LinExpr(3.0)
    e = full_of(first, bad)
    with pytest.raises((TypeError, AttributeError)):
        e.clear()
    assert first._constant == 3.0


def test_state_paths_do_not_leak(no_leak):
    m, (x,) = model_with(8)
    A = sp.random(5, 8, density=0.4, random_state=1, format="csr")

    def run():
        e = MLinExpr._from_matmul_right(A, x)
        e._add_matmul_part(A, x)
        e.copy()
        e._to_full().copy()
        e._convert_to_full()
        e.clear()
        MLinExpr.zeros((2, 3))
        MLinExpr.zeros(4)

    no_leak(run, repeat=1000)
