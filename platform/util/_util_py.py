"""Shape rules and matrix-product kernels of the utility module _util, which re-exports them."""
import operator

_MAXDIMS = 64


def _as_shape(shape):
    """An int or a sequence of ints as a tuple of non-negative Python ints."""
    try:
        dims = (operator.index(shape),)
    except TypeError:
        if isinstance(shape, (str, bytes)):
            raise TypeError(f"shape must be an int or a tuple of ints, not {type(shape).__name__}")
        try:
            dims = tuple(operator.index(d) for d in shape)
        except TypeError:
            raise TypeError(f"shape must be an int or a tuple of ints, not {shape!r}") from None
    if any(d < 0 for d in dims):
        raise ValueError(f"negative dimensions are not allowed: {dims}")
    return dims


def _broadcast_shapes(s1, s2=None):
    """The shape s1 as a tuple, or the broadcast shape of s1 and s2 by numpy's rules."""
    a = _as_shape(s1)
    if s2 is None:
        return a
    b = _as_shape(s2)
    n = max(len(a), len(b))
    pa, pb = (1,) * (n - len(a)) + a, (1,) * (n - len(b)) + b
    out = []
    for x, y in zip(pa, pb):
        if x != y and x != 1 and y != 1:
            raise ValueError(f"shape mismatch: objects cannot be broadcast to a single shape. "
                             f"Mismatch is between {a} and {b}")
        out.append(y if x == 1 else x)
    return tuple(out)


def _matmul_shape(s1, s2, do_raise=True):
    """The shape of a @ b for operands of shapes s1 and s2 by numpy's rules; None instead of an
    error when do_raise is false."""
    try:
        a, b = _as_shape(s1), _as_shape(s2)
        if len(a) == 0 or len(b) == 0:
            raise ValueError(f"matmul: Input operand {0 if len(a) == 0 else 1} does not have "
                             f"enough dimensions")
        la = (1,) + a if len(a) == 1 else a
        lb = b + (1,) if len(b) == 1 else b
        if la[-1] != lb[-2]:
            raise ValueError(f"matmul: Input operand 1 has a mismatch in its core dimension 0 "
                             f"(size {lb[-2]} is different from {la[-1]}); shapes {a} and {b}")
        batch = _broadcast_shapes(la[:-2], lb[:-2])
    except (TypeError, ValueError):
        if do_raise:
            raise
        return None
    core = ((la[-2],) if len(a) > 1 else ()) + ((lb[-1],) if len(b) > 1 else ())
    return batch + core


def _axis_to_axeslist(axis, ndim):
    """One entry per dimension: -1 where `axis` sums, else the dimension's place in the result.
    `axis` is None (all), an axis number (negative counts from the end) or a tuple of them."""
    ndim = operator.index(ndim)
    # An array has at most numpy's 64 dimensions; a larger count would build a list without end.
    if not 0 <= ndim <= _MAXDIMS:
        raise ValueError(f"ndim {ndim} is outside 0..{_MAXDIMS}")
    if axis is None:
        return [-1] * ndim
    axes = axis if isinstance(axis, (tuple, list)) else (axis,)
    summed = set()
    for ax in axes:
        if isinstance(ax, bool):
            raise IndexError(f"invalid axis {ax!r}")
        try:
            k = operator.index(ax)
        except TypeError:
            raise IndexError(f"invalid axis {ax!r}") from None
        if not -ndim <= k < ndim:
            raise IndexError(f"axis {k} is out of bounds for array of dimension {ndim}")
        k %= ndim
        if k in summed:
            raise IndexError(f"repeated axis {ax!r}")
        summed.add(k)
    result, pos = [], 0
    for d in range(ndim):
        if d in summed:
            result.append(-1)
        else:
            result.append(pos)
            pos += 1
    return result


def _object_array(shape, cells):
    import numpy as np

    out = np.empty(len(cells), dtype=object)
    for i, c in enumerate(cells):
        out[i] = c  # a scalar index stores the object itself, never its items
    return out.reshape(shape)


def _dense_matmul_kernel(left, right, f_multiply, f_sum):
    """left @ right for two arrays of cells: each result cell is f_sum of the terms
    f_multiply(left cell, right cell) along the inner dimension, in order."""
    import numpy as np

    left, right = np.asarray(left), np.asarray(right)
    shape = _matmul_shape(left.shape, right.shape)
    l3 = left.reshape((1,) + left.shape) if left.ndim == 1 else left
    r3 = right.reshape(right.shape + (1,)) if right.ndim == 1 else right
    batch = shape[:len(shape) - (left.ndim > 1) - (right.ndim > 1)]
    m, k, n = l3.shape[-2], l3.shape[-1], r3.shape[-1]
    lb = np.broadcast_to(l3, batch + (m, k))
    rb = np.broadcast_to(r3, batch + (k, n))
    cells = []
    for b in np.ndindex(*batch):
        lm, rm = lb[b], rb[b]
        for i in range(m):
            for j in range(n):
                cells.append(f_sum([f_multiply(lm[i, p], rm[p, j]) for p in range(k)]))
    return _object_array(shape, cells)


def _sparse_entries(mat, fmt):
    """The matrix in CSR or CSC form with duplicates summed and stored zeros dropped."""
    import scipy.sparse as sp

    if not sp.issparse(mat):
        raise TypeError(f"expected a scipy sparse matrix, not {type(mat).__name__}")
    if mat.ndim != 2:
        raise ValueError(f"sparse operand must be two-dimensional, not {mat.ndim}-dimensional")
    m = mat.tocsr(copy=True) if fmt == "csr" else mat.tocsc(copy=True)
    m.sum_duplicates()
    m.eliminate_zeros()
    return m


def _sparse_right_matmul_kernel(left, right, f_multiply, f_sum):
    """left @ right for an array of cells and a sparse matrix: the terms of a result cell are
    f_multiply(left cell, coefficient) for the stored coefficients of the matching column."""
    import numpy as np

    left = np.asarray(left)
    shape = _matmul_shape(left.shape, right.shape)
    csc = _sparse_entries(right, "csc")
    l3 = left.reshape((1,) + left.shape) if left.ndim == 1 else left
    batch, m, n = l3.shape[:-2], l3.shape[-2], csc.shape[1]
    indptr, indices, data = csc.indptr.tolist(), csc.indices.tolist(), csc.data.tolist()
    cells = []
    for b in np.ndindex(*batch):
        lm = l3[b]
        for i in range(m):
            for j in range(n):
                cells.append(f_sum([f_multiply(lm[i, indices[t]], data[t])
                                    for t in range(indptr[j], indptr[j + 1])]))
    return _object_array(shape, cells)


def _sparse_left_matmul_kernel(left, right, f_multiply, f_sum):
    """left @ right for a sparse matrix and an array of cells: the terms of a result cell are
    f_multiply(coefficient, right cell) for the stored coefficients of the matching row."""
    import numpy as np

    right = np.asarray(right)
    shape = _matmul_shape(left.shape, right.shape)
    csr = _sparse_entries(left, "csr")
    r3 = right.reshape(right.shape + (1,)) if right.ndim == 1 else right
    batch, m, n = r3.shape[:-2], csr.shape[0], r3.shape[-1]
    indptr, indices, data = csr.indptr.tolist(), csr.indices.tolist(), csr.data.tolist()
    cells = []
    for b in np.ndindex(*batch):
        rm = r3[b]
        for i in range(m):
            for j in range(n):
                cells.append(f_sum([f_multiply(data[t], rm[indices[t], j])
                                    for t in range(indptr[i], indptr[i + 1])]))
    return _object_array(shape, cells)
