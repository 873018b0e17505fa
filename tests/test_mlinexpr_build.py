"""Linear expression arrays: constructors from variables, expressions and matrix products."""
import re

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import raises_assertion
from mlinexpr_support import (LinExpr, MLinExpr, MVar, both_states, evaluate, model_with,
                              no_compact, solve, terms)  # noqa: F401 (fixture)


def colno(x, *idx):
    return x._vararr[idx]._colno


def reference(vals, x):
    return vals[np.array([v._colno for v in x._vararr.reshape(-1)])].reshape(x.shape)


# ---------------------------------------------------------------- compact affine form

def test_affine_without_arguments_is_zero_scalar():
    e = MLinExpr._from_compact_affine_expr()
    assert e._is_compact and (e.shape, e.size) == ((), 1)
    assert e._matmulparts == [] and e._const.dtype == np.float64 and e._const[()] == 0.0


def test_affine_constant_alone_keeps_its_shape_and_is_owned():
    b = np.arange(24.0).reshape(2, 3, 4)
    e = MLinExpr._from_compact_affine_expr(b=b)
    assert e._is_compact and e.shape == (2, 3, 4) and e._matmulparts == []
    b[0, 0, 0] = 99.0
    assert e._const[0, 0, 0] == 0.0
    e2 = MLinExpr._from_compact_affine_expr(b=[1, 2])
    assert e2._const.dtype == np.float64 and e2._const.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("kwargs, message", [
    (dict(A=np.ones((2, 2))), "Matmul expression has no variables"),
    (dict(A=np.ones((2, 2)), b=1.0), "Matmul expression has no variables"),
    ("both", "Matmul expression has too many variables"),
    ("right-not-compact", "Right variable's shape (2, 3) is not compact"),
    ("left-not-compact", "Left variable's shape (3, 2) is not compact"),
    ("wide-constant", "Compact state cannot have shape (2, 3)"),
    ("wider-constant", "Constant of shape (2, 1) does not fit a product of shape ()"),
])
def test_affine_refusals(kwargs, message):
    m, (x3, x23, x32) = model_with(3, (2, 3), (3, 2))
    if kwargs == "both":
        kwargs = dict(x_left=x3, x_right=x3)
    elif kwargs == "right-not-compact":
        kwargs = dict(A=np.ones((1, 2)), x_right=x23)
    elif kwargs == "left-not-compact":
        kwargs = dict(x_left=x32, A=np.ones((2, 1)))
    elif kwargs == "wide-constant":
        kwargs = dict(A=np.ones((3, 3)), x_right=x3, b=np.ones((2, 1)))
    elif kwargs == "wider-constant":
        kwargs = dict(A=np.ones(3), x_right=x3, b=np.ones((2, 1)))
    with pytest.raises(ValueError) as info:
        MLinExpr._from_compact_affine_expr(**kwargs)
    assert str(info.value) == message


def test_affine_dense_right_product_keeps_nonzeros_only():
    m, (x,) = model_with(4)
    A = np.array([[1.0, 0, 2, 0], [0, 0, 0, 0], [0, 3, 0, 4]])
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
    (P, v), = e._matmulparts
    assert isinstance(P, sp.csr_matrix) and P.dtype == np.float64 and P.nnz == 4
    assert list(v._vararr) == list(x._vararr) and v is not x
    np.testing.assert_array_equal(e._const, np.zeros(3))
    A[0, 0] = 50.0
    assert P[0, 0] == 1.0 and not np.shares_memory(P.data, A)


def test_affine_single_coefficient_times_row_vector_is_diagonal():
    m, (x,) = model_with((1, 3))
    e = MLinExpr._from_compact_affine_expr(A=np.array([[2.0]]), x_right=x)
    (P, v), = e._matmulparts
    assert P.shape == (3, 3) and P.nnz == 3
    np.testing.assert_array_equal(P.toarray(), 2 * np.eye(3))
    assert v.shape == (3,) and e.shape == (1, 3) and not e._const.any()


def test_affine_left_product_sorts_transposed_rows():
    m, (x,) = model_with(3)
    A = sp.csr_matrix((np.array([5.0, 1.0, 2.0, 3.0]), np.array([1, 0, 0, 1]),
                       np.array([0, 2, 3, 4])), shape=(3, 2))
    assert not A.has_sorted_indices
    e = MLinExpr._from_compact_affine_expr(x_left=x, A=A)
    (P, v), = e._matmulparts
    assert P.shape == (2, 3) and P.has_sorted_indices
    for r in range(2):
        row = P.indices[P.indptr[r]:P.indptr[r + 1]]
        assert list(row) == sorted(row)
    np.testing.assert_array_equal(P.toarray(), A.toarray().T)
    assert e._const.shape == (2,)


def random_csr(shape, nnz, seed=0):
    rng = np.random.default_rng(seed)
    return sp.csr_matrix((rng.uniform(-1, 1, nnz), (rng.integers(0, shape[0], nnz),
                                                    rng.integers(0, shape[1], nnz))), shape=shape)


def scrambled(A):
    """A with its rows' entries reversed, a stored zero and a duplicate in its first row."""
    first = A.indptr[1]
    data = np.r_[0.0, 7.0, A.data[:first][::-1], A.data[first:][::-1]]
    indices = np.r_[0, 0, A.indices[:first][::-1], A.indices[first:][::-1]]
    return sp.csr_matrix((data, indices, np.r_[0, A.indptr[1:] + 2]), shape=A.shape)


def with_indices(dtype):
    def make(A):
        A.indices, A.indptr = A.indices.astype(dtype), A.indptr.astype(dtype)
        return A
    return make


def int_values(A):
    return sp.csr_matrix((np.round(A.data * 100).astype(np.int32), A.indices, A.indptr),
                         shape=A.shape)


# many entries over many columns take the bucketed transpose, in 32- and 64-bit keys
@pytest.mark.parametrize("shape, nnz", [((40, 30), 200), ((300, 5000), 100_000),
                                        ((2**21 + 1, 2**21 + 1), 70_000)])
@pytest.mark.parametrize("make, largest", [
    (lambda A: A, 10**6), (scrambled, None), (with_indices(np.int64), 10**6),
    (with_indices(np.int16), np.iinfo(np.int16).max), (int_values, 10**6),
])
def test_left_product_transposes_as_scipy_does(shape, nnz, make, largest):
    if largest is not None and max(*shape, nnz) > largest:
        pytest.skip("one kind of matrix is enough at this size, or the indices cannot hold it")
    m, (v,) = model_with(1)
    x = MVar(np.full(shape[0], v._vararr[0], dtype=object))
    A = make(random_csr(shape, nnz))
    before = [a.copy() for a in (A.data, A.indices, A.indptr)]
    want = sp.csr_matrix(A.T, dtype=np.float64, copy=True)
    want.sort_indices()
    (P, _), = MLinExpr._from_compact_affine_expr(x_left=x, A=A)._matmulparts
    assert type(P) is sp.csr_matrix and P.shape == want.shape and P.has_sorted_indices
    for got, ref in ((P.indptr, want.indptr), (P.indices, want.indices), (P.data, want.data)):
        assert got.dtype == ref.dtype
        np.testing.assert_array_equal(got, ref)
    # the caller's matrix is neither changed nor frozen; the part's numbers are its own
    for a, b in zip((A.data, A.indices, A.indptr), before):
        np.testing.assert_array_equal(a, b)
        assert a.flags.writeable and not np.shares_memory(a, P.data)
        assert not np.shares_memory(a, P.indices)


@pytest.mark.parametrize("indices, indptr", [
    ([0, 5], [0, 1, 2]),            # a column past the matrix
    ([0, -1], [0, 1, 2]),           # a negative column
    ([0, 2**32 + 1], [0, 1, 2]),    # 1 once cut to 32 bits
    ([0, 1], [0, 2, 1]),            # rows that go backwards
    ([0, 1], [0, 1, 3]),            # more entries than stored
])
def test_left_product_refuses_malformed_matrices(indices, indptr):
    m, (x,) = model_with(2)
    A = sp.csr_matrix(np.eye(2))
    A.indices, A.indptr = np.array(indices, dtype=np.int64), np.array(indptr, dtype=np.int64)
    with pytest.raises(ValueError, match="malformed sparse matrix"):
        MLinExpr._from_matmul_left(x, A)
    assert A.indices.tolist() == indices and A.indptr.tolist() == indptr



@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("indices, indptr, text", [
    ([0, 5, 1], [0, 1, 3, 2], "index 5 is outside a dimension of 2"),  # before a row backwards
    ([0, 1, 9], [0, 2, 1, 3], "indptr entries 2 and 1 do not delimit"),  # before a bad index
    ([0, 1, 1], [0, 1, 2, 4], "indptr entries 2 and 4 do not delimit stored entries (3 stored)"),
])
def test_malformed_matrix_names_its_first_culprit(dtype, indices, indptr, text):
    m, (x,) = model_with(2)
    A = sp.csr_matrix(np.ones((3, 2)))
    A.indices, A.indptr = np.array(indices, dtype=dtype), np.array(indptr, dtype=dtype)
    A.data = np.ones(3)
    with pytest.raises(ValueError, match=re.escape(text)):
        A @ x

@pytest.mark.parametrize("b", [5.0, np.array([5.0]), np.array([1.0, 2.0, 3.0])])
def test_affine_constant_broadcasts_to_product(b):
    m, (x,) = model_with(4)
    e = MLinExpr._from_compact_affine_expr(A=np.ones((3, 4)), x_right=x, b=b)
    assert e._const.shape == (3,) and e._const.flags.writeable
    np.testing.assert_array_equal(e._const, np.broadcast_to(b, (3,)))
    assert not np.shares_memory(e._const, b)


@pytest.mark.parametrize("side, xshape, ashape, shape, pshape", [
    ("right", (4,), (3, 4), (3,), (3, 4)),
    ("right", (4,), (4,), (), (1, 4)),
    ("right", (4, 1), (3, 4), (3, 1), (3, 4)),
    ("right", (1, 4), (1, 1), (1, 4), (4, 4)),
    ("right", (1, 4), (1,), (4,), (4, 4)),
    ("left", (3,), (3, 2), (2,), (2, 3)),
    ("left", (3,), (3,), (), (1, 3)),
    ("left", (1, 3), (3, 2), (1, 2), (2, 3)),
    ("left", (3, 1), (1, 1), (3, 1), (3, 3)),
    ("left", (3, 1), (1,), (3,), (3, 3)),
])
def test_affine_forms_match_numpy(side, xshape, ashape, shape, pshape):
    m, (x,) = model_with(xshape)
    A = np.random.default_rng(2).integers(-3, 4, ashape).astype(float) + 0.5
    if side == "right":
        e = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
    else:
        e = MLinExpr._from_compact_affine_expr(x_left=x, A=A)
    assert e.shape == shape and len(e._matmulparts) == 1
    P, v = e._matmulparts[0]
    assert P.shape == pshape and v.shape == (pshape[1],)
    vals = solve(m)
    X = reference(vals, x)
    want = A @ X if side == "right" else X @ A
    np.testing.assert_allclose(both_states(e, vals), want)


# ---------------------------------------------------------------- matrix-product entry points

def test_matmul_compact_right_and_left():
    m, (x,) = model_with(3)
    A = np.array([[1.0, 0, 2], [0, 3, 4]])
    r = MLinExpr._from_matmul_right(A, x)
    assert r._is_compact and r.shape == (2,) and r._matmulparts[0][0].shape == (2, 3)
    left = MLinExpr._from_matmul_left(x=x, A=A.T)
    assert left._is_compact and left.shape == (2,)
    vals = solve(m)
    np.testing.assert_allclose(both_states(r, vals), A @ reference(vals, x))
    np.testing.assert_allclose(both_states(left, vals), reference(vals, x) @ A.T)


def test_matmul_full_dense_uses_whole_rows():
    m, (x,) = model_with((3, 4))
    A = np.array([[1.0, 0, 2], [0, 3, 0]])
    e = MLinExpr._from_matmul_right(A, x)
    assert not e._is_compact and e.shape == (2, 4)
    assert terms(e._learr[1, 2]) == (0.0, [(0.0, colno(x, 0, 2)), (3.0, colno(x, 1, 2)),
                                           (0.0, colno(x, 2, 2))])
    s = MLinExpr._from_matmul_right(sp.csr_matrix(A), x)
    assert terms(s._learr[1, 2]) == (0.0, [(3.0, colno(x, 1, 2))])
    vals = solve(m)
    np.testing.assert_allclose(evaluate(e, vals), A @ reference(vals, x))
    np.testing.assert_allclose(evaluate(s, vals), A @ reference(vals, x))


def test_matmul_full_dense_left_uses_whole_columns():
    m, (x,) = model_with((2, 3))
    A = np.array([[1.0, 0], [0, 2], [3, 0]])
    e = MLinExpr._from_matmul_left(x, A)
    assert not e._is_compact and e.shape == (2, 2)
    assert terms(e._learr[1, 0]) == (0.0, [(1.0, colno(x, 1, 0)), (0.0, colno(x, 1, 1)),
                                           (3.0, colno(x, 1, 2))])
    vals = solve(m)
    np.testing.assert_allclose(evaluate(e, vals), reference(vals, x) @ A)


def test_matmul_under_other_switch_is_full(no_compact):
    m, (x,) = model_with(3)
    e = MLinExpr._from_matmul_right(np.ones((2, 3)), x)
    assert not e._is_compact and e.shape == (2,)
    d = MLinExpr._from_matmul_right(np.array([1.0, 2.0, 3.0]), x)
    assert not d._is_compact and d.shape == ()
    vals = solve(m)
    assert evaluate(d, vals) == pytest.approx(np.dot([1, 2, 3], reference(vals, x)))
    s = MLinExpr._from_matmul_left(x, sp.csr_matrix(np.ones((3, 1))))
    assert s.shape == (1,) and not s._is_compact


def test_matmul_vector_dot_is_compact_scalar():
    m, (x,) = model_with(3)
    e = MLinExpr._from_matmul_right(np.array([1.0, 2.0, 3.0]), x)
    assert e._is_compact and e.shape == ()


@pytest.mark.parametrize("ashape, xshape, side, shape, is_compact", [
    ((0, 3), (3,), "right", (0,), True),
    ((2, 0), (0,), "right", (2,), True),
    ((1, 0), (0, 3), "right", (1, 3), True),
    ((0, 3), (2, 0), "left", (2, 3), False),
])
def test_matmul_empty_products_are_zeros(ashape, xshape, side, shape, is_compact):
    m, (x,) = model_with(xshape)
    A = np.ones(ashape)
    e = (MLinExpr._from_matmul_right(A, x) if side == "right"
         else MLinExpr._from_matmul_left(x, A))
    assert e.shape == shape and e._is_compact is is_compact
    if is_compact:
        assert e._matmulparts == [] and not e._const.any()
    else:
        assert all(terms(le) == (0.0, []) for le in e._learr.reshape(-1))


def test_matmul_sparse_stored_order():
    m, (x, y) = model_with((3, 2), (2, 3))
    A = sp.csr_matrix((np.array([1.0, 0.0, 2.0]), np.array([2, 1, 0]), np.array([0, 3])),
                      shape=(1, 3))
    e = MLinExpr._from_matmul_right(A, x)
    assert terms(e._learr[0, 1]) == (0.0, [(1.0, colno(x, 2, 1)), (0.0, colno(x, 1, 1)),
                                           (2.0, colno(x, 0, 1))])
    C = sp.csc_matrix((np.array([4.0, 5.0]), np.array([2, 0]), np.array([0, 2])), shape=(3, 1))
    f = MLinExpr._from_matmul_left(y, C)
    assert terms(f._learr[1, 0]) == (0.0, [(5.0, colno(y, 1, 0)), (4.0, colno(y, 1, 2))])
    assert list(C.indices) == [2, 0]  # the caller's matrix is not sorted in place


@pytest.mark.filterwarnings("ignore:ind:UserWarning")
@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.uint32, np.int64, np.uint64])
def test_sparse_builders_read_any_index_width(dtype):
    m, (x,) = model_with((3, 2))
    dense = np.array([[0.0, 1, 2], [3, 0, 0]])
    A = sp.csr_matrix(dense)
    A.indices, A.indptr = A.indices.astype(dtype), A.indptr.astype(dtype)
    vals = solve(m)
    e = MLinExpr._from_matmul_right_spmatrix(A, x)
    np.testing.assert_allclose(evaluate(e, vals), dense @ reference(vals, x))


@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_right_product_keeps_a_read_only_copy_of_the_matrix(itype):
    # read-only, a constraint may hold the arrays instead of copying them again
    m, (x,) = model_with((3,))
    dense = np.array([[0.0, 1, 2], [3, 0, 0]])
    A = sp.csr_matrix(dense)
    A.indices, A.indptr = A.indices.astype(itype), A.indptr.astype(itype)
    e = A @ x
    ((P, _),) = e._matmulparts
    assert P is not A and (P != A).nnz == 0 and P.indices.dtype == np.int32
    assert not any(a.flags.writeable for a in (P.data, P.indices, P.indptr))
    assert A.data.flags.writeable
    held = P.data
    e *= 2.0  # in-place writers copy a read-only array first
    assert A.data.tolist() == [1.0, 2.0, 3.0] and held.tolist() == [1.0, 2.0, 3.0]
    vals = solve(m)
    np.testing.assert_allclose(evaluate(e, vals), 2 * dense @ reference(vals, x))


def test_sparse_builder_refuses_index_past_the_variables():
    m, (x,) = model_with((2, 2))
    A = sp.csr_matrix(np.array([[1.0, 0.0]]))
    A.indices = np.array([2**32 + 1], dtype=np.int64)  # 1 once cut to 32 bits
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_right_spmatrix(A, x)


@pytest.mark.parametrize("make, message", [
    (lambda x: (np.ones((2, 3)), x._vararr), "Cannot construct MLinExpr from "),
    (lambda x: ([[1.0, 2.0, 3.0]], x), "Cannot construct MLinExpr from [[1.0, 2.0, 3.0]]"),
    (lambda x: (5, x), "Cannot construct MLinExpr from 5"),
])
def test_matmul_entry_refuses_operands(make, message):
    m, (x,) = model_with(3)
    A, v = make(x)
    with pytest.raises(ValueError) as info:
        MLinExpr._from_matmul_right(A, v)
    assert str(info.value).startswith(message)
    if not isinstance(A, np.ndarray):
        assert isinstance(info.value.__context__, AttributeError)


def test_matmul_entry_refuses_other_matrix_kinds_on_full_path():
    class Shaped:
        shape = (2, 3)

        def __str__(self):
            return "Shaped"

    m, (x,) = model_with((3, 2))
    with pytest.raises(ValueError, match="^Cannot construct MLinExpr from Shaped$"):
        MLinExpr._from_matmul_right(Shaped(), x)


def test_matmul_inner_mismatch_is_refused_first():
    m, (x,) = model_with(4)
    with pytest.raises(ValueError, match="matmul"):
        MLinExpr._from_matmul_right(np.ones((2, 3)), x)


@pytest.mark.parametrize("call", [
    lambda x3, A: MLinExpr._from_matmul_right(np.ones((2, 2)), x3),
    lambda x3, A: MLinExpr._from_matmul_left(x3, np.ones((2, 2))),
    lambda x3, A: MLinExpr._from_matmul_right(np.ones((2, 2, 2)), A),
    lambda x3, A: MLinExpr._from_matmul_right_ndarray(np.ones((2, 2)), x3),
    lambda x3, A: MLinExpr._from_matmul_right_spmatrix(sp.csr_matrix(np.ones((2, 2))), x3),
    lambda x3, A: MLinExpr._from_matmul_left_ndarray(x3, np.ones((2, 2))),
    lambda x3, A: MLinExpr._from_matmul_left_spmatrix(x3, sp.csr_matrix(np.ones((2, 2)))),
    lambda x3, A: MLinExpr._from_matmul_right_ndarray(np.ones((2, 3)), A),
    lambda x3, A: MLinExpr._from_matmul_left_spmatrix(A, sp.csr_matrix(np.ones((3, 2)))),
])
def test_products_beyond_two_dimensions_or_mismatched_are_refused(call):
    m, (x3, A) = model_with((2, 2, 2), (2, 2))
    with pytest.raises(ValueError):
        call(x3, A)


def test_matrix_subclass_rows_are_flattened():
    m, (x,) = model_with((3, 2))
    A = np.array([[1.0, 2, 3], [4, 5, 6]])
    with pytest.warns(PendingDeprecationWarning):
        M = np.matrix(A)
    e = MLinExpr._from_matmul_right(M, x)
    vals = solve(m)
    np.testing.assert_allclose(evaluate(e, vals), A @ reference(vals, x))


@pytest.mark.parametrize("ashape, xshape", [((4, 3), (3,)), ((1, 3), (3, 5)), ((3,), (3, 2)),
                                            ((2, 3), (3, 1))])
def test_all_product_paths_agree(ashape, xshape, no_compact):
    m, (x,) = model_with(xshape)
    A = np.random.default_rng(5).integers(-2, 3, ashape).astype(float)
    vals = solve(m)
    want = A @ reference(vals, x)
    results = [MLinExpr._from_matmul_right(A, x), MLinExpr._from_matmul_right(sp.csr_matrix(
        np.atleast_2d(A)) if A.ndim == 2 else sp.csr_matrix(A[None, :]), x)]
    MLinExpr._keep_compact = 1
    results.append(MLinExpr._from_matmul_right(A, x))
    xt = MVar(x._vararr.T.copy())
    results.append(MLinExpr._from_matmul_left(xt, A.T.copy()))
    for r in results:
        np.testing.assert_allclose(evaluate(r, vals).reshape(-1), want.reshape(-1))


# ---------------------------------------------------------------- from variables and expressions

def test_from_mvar_zero_d_is_one_by_one():
    m, (x,) = model_with(())
    e = MLinExpr._from_mvar(x)
    assert e._is_compact and e.shape == () and x.shape == ()
    (P, v), = e._matmulparts
    assert P.toarray().tolist() == [[1.0]] and v.shape == (1,) and v._vararr[0] is x._vararr[()]
    assert e._const[()] == 0.0


@pytest.mark.parametrize("shape", [(4,), (1, 4), (4, 1), (1, 1)])
def test_from_mvar_compact_shapes(shape):
    m, (x,) = model_with(shape)
    e = MLinExpr._from_mvar(x)
    assert e._is_compact and e.shape == shape
    (P, v), = e._matmulparts
    np.testing.assert_array_equal(P.toarray(), np.eye(x.size))
    vals = solve(m)
    np.testing.assert_allclose(both_states(e, vals), reference(vals, x))


def test_from_mvar_full_shapes():
    m, (x,) = model_with((2, 3))
    e = MLinExpr._from_mvar(x)
    assert not e._is_compact and e.shape == (2, 3)
    assert terms(e._learr[1, 2]) == (0.0, [(1.0, colno(x, 1, 2))])
    assert len({id(le) for le in e._learr.reshape(-1)}) == 6


@pytest.mark.parametrize("shape, is_compact", [((0,), True), ((0, 3), True), ((0, 2, 3), False)])
def test_from_mvar_empty(shape, is_compact):
    m, (x,) = model_with(shape)
    e = MLinExpr._from_mvar(x)
    assert e.shape == shape and e._is_compact is is_compact
    if is_compact:
        assert e._matmulparts == []


@pytest.mark.parametrize("shape", [(), (3,), (1, 3), (2, 3)])
def test_from_mvar_forced_full(shape, no_compact):
    m, (x,) = model_with(shape)
    MLinExpr._keep_compact = 1
    assert not MLinExpr._from_mvar(x, force_full=True)._is_compact
    assert not MLinExpr._from_mvar(x, True)._is_compact
    MLinExpr._keep_compact = 0
    assert not MLinExpr._from_mvar(x)._is_compact


def test_from_mvar_compact_refuses_matrix_shape():
    m, (x,) = model_with((2, 3))
    with raises_assertion(otherwise=ValueError):
        MLinExpr._from_mvar_compact(x)


def test_from_var_and_linexpr():
    m, (x,) = model_with(2)
    v = x._vararr[0]
    e = MLinExpr._from_var(v)
    assert e.shape == () and terms(e._learr[()]) == (0.0, [(1.0, v._colno)])
    le = LinExpr([2.0], [v])
    f = MLinExpr._from_linexpr(le)
    assert f._learr[()] is not le
    f._learr[()]._constant = 9.0
    assert le._constant == 0.0
    for call, arg in ((MLinExpr._from_var, le), (MLinExpr._from_linexpr, v)):
        with pytest.raises(Exception) as info:
            call(arg)
        assert type(info.value) is Exception and str(info.value) == "Wrong type"


def test_from_linexprs():
    m, (x,) = model_with(2)
    a, b = LinExpr(x._vararr[0]), LinExpr(3.0)
    e = MLinExpr._from_linexprs([a, b])
    assert e.shape == (2,) and e._learr[0] is not a and terms(e._learr[1]) == (3.0, [])
    assert MLinExpr._from_linexprs([[a], [b]]).shape == (2, 1)
    one = MLinExpr._from_var(x._vararr[1])
    g = MLinExpr._from_linexprs([one, a])
    assert terms(g._learr[0]) == (0.0, [(1.0, x._vararr[1]._colno)])
    assert g._learr[0] is not one._learr[()]
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([])


def test_builders_do_not_leak(no_leak):
    m, (x, X) = model_with(6, (6, 3))
    A = sp.random(4, 6, density=0.5, random_state=3, format="csr")
    D = A.toarray()

    def run():
        MLinExpr._from_matmul_right(A, x)
        MLinExpr._from_matmul_left(x, D.T)
        MLinExpr._from_matmul_right(D, X)
        MLinExpr._from_matmul_right(A, X)
        MLinExpr._from_matmul_left(X.T, A.T)
        MLinExpr._from_mvar(x)
        MLinExpr._from_mvar(X)
        MLinExpr._from_compact_affine_expr(A=D, x_right=x, b=1.0)
        try:
            MLinExpr._from_matmul_right([[1.0]], x)
        except ValueError:
            pass

    no_leak(run, repeat=1000)


@pytest.mark.parametrize("call, exc", [
    (lambda x, A: MLinExpr._from_matmul_right(None, x), ValueError),
    (lambda x, A: MLinExpr._from_matmul_left(None, A), ValueError),
    (lambda x, A: MLinExpr._from_matmul_right(A, None), ValueError),
    (lambda x, A: MLinExpr._from_matmul_right(A.T, x), ValueError),
    (lambda x, A: MLinExpr._from_matmul_right(np.array([["a", "b", "c"]]), x), TypeError),
    (lambda x, A: MLinExpr._from_matmul_right(np.array([[1 + 1j, 2, 3]]), x), TypeError),
    (lambda x, A: MLinExpr._from_matmul_right(sp.csr_matrix(np.array([[1j, 2, 0]])), x),
     TypeError),
    (lambda x, A: MLinExpr._from_matmul_left(x, np.array([None, 1, 2], dtype=object)),
     TypeError),
    (lambda x, A: MLinExpr._from_matmul_right_spmatrix(
        sp.csr_matrix(np.array([[1j, 2, 0]])), MVar(x._vararr.reshape(3, 1))), TypeError),
    (lambda x, A: MLinExpr._from_matmul_right_ndarray(
        np.array([[None, 2, 0]], dtype=object), MVar(x._vararr.reshape(3, 1))), TypeError),
    (lambda x, A: MLinExpr._from_compact_affine_expr(A=A, x_right=x, b="abc"), ValueError),
    (lambda x, A: MLinExpr._from_compact_affine_expr(A=A, x_right=x, b=np.ones(4)), ValueError),
    (lambda x, A: MLinExpr._from_compact_affine_expr(A=np.array([[None, 1, 2]]), x_right=x),
     TypeError),
    (lambda x, A: MLinExpr._from_mvar(None), AttributeError),
    (lambda x, A: MLinExpr._from_mvar_full(A), AttributeError),
    (lambda x, A: MLinExpr.zeros(None), TypeError),
    (lambda x, A: MLinExpr.zeros((2, -1)), ValueError),
    (lambda x, A: MLinExpr._from_linexprs(None), TypeError),
])
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_constructor_bad_inputs_leave_operands_alone(call, exc):
    m, (x,) = model_with(3)
    A = np.arange(6.0).reshape(2, 3)
    arr, dense = x._vararr, A.copy()
    with pytest.raises(exc):
        call(x, A)
    assert x._vararr is arr and x.shape == (3,) and np.array_equal(A, dense)


def test_object_and_bool_matrices_of_numbers_are_coefficients():
    m, (x,) = model_with(3)
    vals = solve(m)
    for A in (np.array([[1, 2.5, 3]], dtype=object), np.array([[True, False, True]])):
        e = MLinExpr._from_matmul_right(A, x)
        np.testing.assert_allclose(both_states(e, vals), A.astype(float) @ reference(vals, x))
