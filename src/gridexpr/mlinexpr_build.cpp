// MLinExpr constructors: the compact affine form, matrix products, variables and expressions.
#include <climits>
#include <cmath>
#include <cstring>
#include "fullform.h"
#include "mlinexpr.h"

namespace zvk::gridexpr::mle {

namespace {

PyObject *float64_type() { return (PyObject *)&PyDoubleArrType_Type; }

// ValueError("Cannot construct MLinExpr from <obj>"), the error being handled as its context.
void cannot_construct(PyObject *obj, bool chain) {
    // The pending exception is taken before the ValueError is set, because setting a new error
    // would replace it; with chain false nothing is taken and the context is left as null.
    PyObject *cause = chain ? PyErr_GetRaisedException() : nullptr;
    // If formatting the object fails, no ValueError is set and the formatting error is the one
    // left raised.
    PyRef text = format_text(obj);
    if (text) {
        PyRef msg = steal(PyUnicode_FromFormat("Cannot construct MLinExpr from %U", text.get()));
        if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
    }
    // Runs after the new error is in place, so the taken exception is attached to whatever error
    // is now set.
    set_context(cause);
}

// numpy.array(obj, copy=True, dtype=float64): always a fresh float64 array, so later in-place work
// on the result leaves the caller's object untouched.
PyRef np_array_f64(PyObject *obj) {
    PyRef array = numpy_attr("array");
    if (!array) return {};
    return call_kw(array.get(), {obj}, {"copy", "dtype"}, {Py_True, float64_type()});
}

// The product of a shape's dims (all ints after _matmul_shape or _broadcast_shapes).
bool shape_size(PyObject *shape, npy_intp *out) {
    // An empty dims list (a 0-d shape) gives a product of 1. For example, (3, 4) gives 12, and ()
    // gives 1.
    std::vector<npy_intp> dims;
    if (!read_dims(shape, dims)) return false;
    npy_intp n = 1;
    for (npy_intp d : dims) n *= d;
    *out = n;
    return true;
}

// Returns a new reference, or an empty one with the error set. A negative i counts from the end,
// as in matmul_entry's item_of(shape, -1).
PyRef item_of(PyObject *seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq, i)); }

// The copy that A @ x keeps of a plain CSR matrix A: its stored entries in stored order with
// float64 data and 32-bit indices, born read-only so that a constraint made from the product
// can hold its arrays instead of copying them again (every in-place writer copies a read-only
// array first). None where scipy's own copy is to be taken instead: indices or dimensions
// beyond 32 bits, or arrays whose sizes do not fit together; also where the structure is
// malformed, which the caller's check then names. A copy made is of a well-formed matrix: its
// entries are checked as they are copied, the matrix read once for both jobs.
PyRef narrow_csr_copy(PyObject *A) {
    Compressed c;
    // A failed load gives an empty reference rather than None, so the caller stops instead of
    // falling back to scipy's copy.
    if (!c.load(A, true)) return {};
    // Loaded by rows, so the major count is the row count and the minor count is the column count.
    const npy_intp m = c.major, n = c.minor, nnz = c.indices.size();
    // The counts must fit in 32 bits, the data must hold exactly nnz values, and indptr must run
    // from 0 to nnz. For example, a 2 x 3 matrix with 4 entries needs indptr[0] == 0, indptr[2] ==
    // 4 and data.size == 4.
    if (m > INT32_MAX || n > INT32_MAX || nnz > INT32_MAX ||
        PyArray_SIZE((PyArrayObject *)c.data_arr.get()) != nnz || c.indptr[0] != 0 ||
        c.indptr[m] != (int64_t)nnz)
        return borrow(Py_None);
    // indptr has one slot per row plus one; indices and data have one slot per stored entry.
    npy_intp dp = m + 1, dn = nnz;
    // Each allocation runs only if the one before it succeeded, so a single test of `data` covers
    // all three.
    PyRef indptr = steal(PyArray_EMPTY(1, &dp, NPY_INT32, 0));
    PyRef indices = indptr ? steal(PyArray_EMPTY(1, &dn, NPY_INT32, 0)) : PyRef();
    PyRef data = indices ? steal(PyArray_EMPTY(1, &dn, NPY_DOUBLE, 0)) : PyRef();
    if (!data) return {};
    // Every entry below `bound` (at most 2**31): none wraps in 32 bits. Branch-free, so that
    // it vectorises.
    auto narrow = [](const IndexArray &from, int32_t *to, npy_intp k, uint64_t bound) {
        // `bad` collects a flag from every element instead of breaking early. The value is still
        // copied into `to`, which is thrown away if any flag is set.
        int bad = 0;
        if (const int32_t *p = from.i32()) {
            // Casting through uint32 turns a negative index into a huge value, so one unsigned
            // comparison rejects both negatives and values at or above the bound. For example, -1
            // becomes 4294967295.
            for (npy_intp i = 0; i < k; i++) bad |= (uint64_t)(uint32_t)p[i] >= bound, to[i] = p[i];
        } else {
            const int64_t *q = from.i64();
            // A negative int64 cast to uint64 is likewise huge, so the same single comparison
            // covers it.
            for (npy_intp i = 0; i < k; i++) bad |= (uint64_t)q[i] >= bound, to[i] = (int32_t)q[i];
        }
        return !bad;
    };
    int32_t *ip = (int32_t *)PyArray_DATA((PyArrayObject *)indptr.get());
    int32_t *ix = (int32_t *)PyArray_DATA((PyArrayObject *)indices.get());
    // indptr values may lie in [0, nnz], hence the bound nnz + 1; column indices must lie in [0,
    // n). For example, with n = 3, an index of 3 sends the copy back to scipy.
    if (!narrow(c.indptr, ip, dp, (uint64_t)nnz + 1) || !narrow(c.indices, ix, dn, (uint64_t)n))
        return borrow(Py_None);
    // With indptr known to start at 0 and end at nnz, a non-descending indptr puts every row's
    // slice inside the entries. A descending step would give a row a negative length.
    int descends = 0;
    for (npy_intp i = 0; i < m; i++) descends |= ip[i + 1] < ip[i];
    if (descends) return borrow(Py_None);
    // Skipped when there are no entries, so c.data is not read for an empty matrix.
    if (nnz) memcpy(PyArray_DATA((PyArrayObject *)data.get()), c.data, (size_t)nnz * sizeof(double));
    for (const PyRef *a : {&data, &indices, &indptr}) freeze(a->get());
    // The shape is passed explicitly as (m, n) rather than inferred, so trailing empty rows and
    // columns are kept.
    return csr_from_arrays(data.get(), indices.get(), indptr.get(), m, n);
}

// 1 when seq[i] > 1.
int dim_above_one(PyObject *seq, Py_ssize_t i) {
    // Returns -1 with an error set, 0 or 1 otherwise. The comparison goes through Python, so any
    // int-like dimension works.
    PyRef d = item_of(seq, i);
    if (!d) return -1;
    PyRef one = steal(PyLong_FromLong(1));
    return one ? PyObject_RichCompareBool(d.get(), one.get(), Py_GT) : -1;
}

// The n x n diagonal matrix holding the single entry of `mat` everywhere on its diagonal.
PyRef diagonal_part(PyObject *mat, PyObject *n) {
    // A check that runs in debug builds only: the single entry read below must come from a 1 x 1
    // matrix.
    if (debug_enabled) {
        PyRef s = keys::shape.get(mat);
        PyRef want = s ? steal(Py_BuildValue("(ii)", 1, 1)) : PyRef();
        if (!want) return {};
        MLE_ASSERT(PyObject_RichCompareBool(s.get(), want.get(), Py_EQ), {});
    }
    // a = mat[0, 0]; then d = numpy.empty(n) is filled with a. For example, a = 2.5 and n = 3 give
    // d = [2.5, 2.5, 2.5].
    PyRef zz = steal(Py_BuildValue("(ii)", 0, 0));
    PyRef a = zz ? steal(PyObject_GetItem(mat, zz.get())) : PyRef();
    PyRef empty = a ? numpy_attr("empty") : PyRef();
    PyRef d = empty ? call(empty.get(), {n}) : PyRef();
    PyRef fill = d ? k::fill.get(d.get()) : PyRef();
    if (!fill || !call(fill.get(), {a.get()})) return {};
    // scipy.sparse.spdiags(d, 0, n, n, format="csr") puts d on the main diagonal. With the example
    // above this is diag(2.5, 2.5, 2.5).
    PyRef spdiags = sparse_attr("spdiags");
    PyRef zero = spdiags ? steal(PyLong_FromLong(0)) : PyRef();
    PyRef fmt = zero ? steal(PyUnicode_FromString("csr")) : PyRef();
    if (!fmt) return {};
    return call_kw(spdiags.get(), {d.get(), zero.get(), n, n}, {"format"}, {fmt.get()});
}

// Builds a new MVar by calling the MVar class on a variable array.
PyRef new_mvar(PyObject *arr) {
    PyRef mvar = names::MVar.get();
    if (!mvar) return {};
    return call(mvar.get(), {arr});
}

// x's variable array reshaped to 1-D in C order: a (2, 3) array becomes 6 variables, row after
// row, wrapped as a new MVar.
PyRef flat_vector(PyObject *x) {
    PyRef v = k::vararr.get(x);
    PyRef reshape = v ? k::reshape.get(v.get()) : PyRef();
    PyRef minus1 = reshape ? steal(PyLong_FromLong(-1)) : PyRef();
    PyRef flat = minus1 ? call(reshape.get(), {minus1.get()}) : PyRef();
    if (!flat) return {};
    return new_mvar(flat.get());
}

// Always returns -1. If the shape cannot be formatted, the formatting error stands in place of the
// ValueError.
int not_compact_error(const char *side, PyObject *shape) {
    PyRef text = format_text(shape);
    if (text)
        PyErr_Format(PyExc_ValueError, "%s variable's shape %U is not compact", side, text.get());
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- compact affine form

static PyRef affine(PyObject *cls, PyObject *xl, PyObject *A, PyObject *xr, PyObject *b) {
    if (!np::ensure()) return {};
    // Importing the sparse module up front makes a failure end the call before any shape work.
    PyRef sp = sparse_module();
    if (!sp) return {};
    PyRef shape;
    // Exactly one side may carry a variable. The product's shape comes from _matmul_shape with
    // do_raise, so operands that do not fit raise there, with the operands in product order.
    if (xl != Py_None || xr != Py_None) {
        if (xl != Py_None && xr != Py_None) {
            PyErr_SetString(PyExc_ValueError, "Matmul expression has too many variables");
            return {};
        }
        PyRef mshape = g::matmul_shape.get();
        if (!mshape) return {};
        PyRef xs = keys::shape.get(xl != Py_None ? xl : xr);
        PyRef as = xs ? keys::shape.get(A) : PyRef();
        if (!as) return {};
        shape = xl != Py_None
                    ? call_kw(mshape.get(), {xs.get(), as.get()}, {"do_raise"}, {Py_True})
                    : call_kw(mshape.get(), {as.get(), xs.get()}, {"do_raise"}, {Py_True});
        if (!shape) return {};
    } else if (A != Py_None) {
        PyErr_SetString(PyExc_ValueError, "Matmul expression has no variables");
        return {};
    }

    PyRef cnst;
    // Without a product the constant is b as a float64 array, or a 0-d zero array when b is None
    // too, giving a constant-only expression of shape ().
    if (!shape) {
        if (b == Py_None) {
            PyRef zero = steal(PyLong_FromLong(0));
            cnst = zero ? np_array_f64(zero.get()) : PyRef();
        } else {
            cnst = np_array_f64(b);
        }
    } else if (b == Py_None) {
        PyRef zeros = numpy_attr("zeros");
        cnst = zeros ? call_kw(zeros.get(), {shape.get()}, {"dtype"}, {float64_type()}) : PyRef();
    } else {
        // b is broadcast against the product shape. The broadcast shape must allow the compact
        // form and must hold as many elements as the product. For example, product (3,) with b of
        // shape () broadcasts to (3,): 3 == 3, so it is accepted. Product (3, 1) with b of shape
        // (3,) broadcasts to (3, 3): 9 != 3, so it is rejected.
        PyRef bb = np_array_f64(b);
        PyRef bs = bb ? g::broadcast_shapes.get() : PyRef();
        PyRef bshape_in = bs ? keys::shape.get(bb.get()) : PyRef();
        PyRef bshape = bshape_in ? call(bs.get(), {shape.get(), bshape_in.get()}) : PyRef();
        if (!bshape) return {};
        int ac = allows_compact(bshape.get());
        if (ac < 0) return {};
        if (!ac) {
            PyRef text = format_text(bshape.get());
            if (text)
                PyErr_Format(PyExc_ValueError, "Compact state cannot have shape %U", text.get());
            return {};
        }
        // One part row per element: a constant may not add elements to the product.
        npy_intp nprod, nb;
        if (!shape_size(shape.get(), &nprod) || !shape_size(bshape.get(), &nb)) return {};
        if (nprod != nb) {
            PyRef t1 = format_text(bshape_in.get()), t2 = format_text(shape.get());
            if (t1 && t2)
                PyErr_Format(PyExc_ValueError,
                             "Constant of shape %U does not fit a product of shape %U", t1.get(),
                             t2.get());
            return {};
        }
        // numpy.broadcast_to gives a read-only view that repeats b; copy() turns it into an array
        // the expression owns.
        PyRef bt = numpy_attr("broadcast_to");
        PyRef view = bt ? call(bt.get(), {bb.get(), bshape.get()}) : PyRef();
        cnst = view ? call_method(view.get(), k::copy) : PyRef();
    }
    if (!cnst) return {};

    // Stays empty when there is no variable, so new_compact receives only the constant.
    PyRef parts = steal(PyList_New(0));
    if (!parts) return {};
    if (xr != Py_None || xl != Py_None) {
        bool right = xr != Py_None;
        PyObject *x = right ? xr : xl;
        PyRef xs = keys::shape.get(x);
        if (!xs) return {};
        // The variable's own shape must allow the compact form, not just the product's shape.
        int ac = allows_compact(xs.get());
        if (ac < 0) return {};
        if (!ac) {
            not_compact_error(right ? "Right" : "Left", xs.get());
            return {};
        }
        if (check_real_matrix(A) < 0) return {};
        // plain_csr returns -1 on error, 0 when A needs scipy's path, and 1 for a plain CSR
        // matrix. check_compressed is skipped only for the fast right-hand case, because
        // narrow_csr_copy checks that one.
        int fast = plain_csr(A);
        // a plain matrix on the right is checked as it is copied
        if (fast < 0 || (!(fast && right) && check_compressed(A) < 0)) return {};
        PyRef vec = flat_vector(x);
        if (!vec) return {};
        PyRef mat;
        // For x @ A the part is applied to the flat x, so the part's matrix is the transpose of A.
        if (fast && !right) {
            mat = csr_transpose(A);
        } else if (fast) {
            // None means narrow_csr_copy declined. The structure check skipped above then runs,
            // and fast is cleared so that scipy's copy is taken below.
            mat = narrow_csr_copy(A);
            if (!mat) return {};
            if (mat.get() == Py_None) {
                if (check_compressed(A) < 0) return {};
                fast = 0;
            }
        }
        if (!fast) {
            // scipy's csr_matrix(A, or A.T on the left, dtype=float64, copy=True). On the left,
            // the copy has its indices sorted in place before use.
            PyRef csr = sparse_attr("csr_matrix");
            PyRef src = !csr ? PyRef() : right ? borrow(A) : k::T.get(A);
            mat = src ? call_kw(csr.get(), {src.get()}, {"dtype", "copy"},
                                {float64_type(), Py_True})
                      : PyRef();
            if (mat && !right && !call_method(mat.get(), k::sort_indices)) return {};
        }
        if (!mat) return {};
        PyRef xnd = keys::ndim.get(x);
        if (!xnd) return {};
        int two = equals_int(xnd.get(), 2);
        if (two < 0) return {};
        // Only a 2-D x can be a row or column vector. A 1-D x needs no widening.
        if (two) {
            // A row vector on the right, or a column vector on the left, times one coefficient.
            int wide = dim_above_one(xs.get(), right ? 1 : 0);
            if (wide < 0) return {};
            if (wide) {
                PyRef n = item_of(xs.get(), right ? 1 : 0);
                if (!n) return {};
                mat = diagonal_part(mat.get(), n.get());
                if (!mat) return {};
            }
        }
        // A part pairs a CSR matrix with the flat variable vector it multiplies.
        PyRef part = steal(PyTuple_Pack(2, mat.get(), vec.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return {};
    }
    return new_compact(cls, parts.get(), cnst.get());
}

// ---------------------------------------------------------------- full builders

namespace {

// An ndarray operand of a dense builder as a base-class array (a matrix's rows stay 2-D).
PyRef dense_operand(PyObject *A) {
    if (!PyArray_Check(A)) {
        PyErr_Format(PyExc_TypeError, "expected a numpy ndarray, not %.200s", Py_TYPE(A)->tp_name);
        return {};
    }
    // An exact ndarray is used as it is. A subclass gets a view over the same data typed as the
    // base ndarray, so its rows index like plain arrays.
    if (PyArray_CheckExact(A)) return borrow(A);
    return steal(PyArray_View((PyArrayObject *)A, nullptr, &PyArray_Type));
}

PyRef var_operand(PyObject *x) {
    // The variable operand as an object array, limited to 1 or 2 dimensions like the matrix.
    PyRef v = object_vararr(x);
    if (!v) return {};
    int nd = PyArray_NDIM((PyArrayObject *)v.get());
    if (nd < 1 || nd > 2) {
        PyErr_Format(PyExc_ValueError,
                     "Cannot build a matrix product over a variable array of %d dimensions", nd);
        return {};
    }
    return v;
}

// Result dimensions above INT_MAX are rejected with the OverflowError text that Python's int
// conversion uses.
bool check_counts(npy_intp m, npy_intp n) {
    if (m > INT_MAX || n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    return true;
}

// Returns true with a ValueError set when the summed dimensions differ, false otherwise.
bool inner_mismatch(npy_intp a, npy_intp b) {
    if (a == b) return false;
    PyErr_Format(PyExc_ValueError,
                 "matrix product with inner dimensions %zd and %zd", (Py_ssize_t)a, (Py_ssize_t)b);
    return true;
}

// Calls the LinExpr type as LinExpr(coeffs, vars), where the two sequences pair up by position.
PyRef le_of(PyObject *coeffs, PyObject *vars) {
    PyObject *args[2] = {coeffs, vars};
    return steal(PyObject_Vectorcall((PyObject *)LinExprType, args, 2, nullptr));
}

// Stores a new reference into a C-ordered object array cell.
void put(PyObject **cells, npy_intp at, PyRef v) {
    // Whatever reference the cell held is released when `old` goes out of scope, after the new
    // reference has been stored in its place.
    PyRef old = steal(cells[at]);
    cells[at] = v.release();
}

}  // namespace

// A @ x (right) or x @ A, every element built from a whole row of the left operand and a
// whole column of the right one.
static PyRef matmul_ndarray(PyObject *cls, PyObject *Ain, PyObject *x, bool right) {
    if (!np::ensure()) return {};
    PyRef A = dense_operand(Ain);
    PyRef V = A ? var_operand(x) : PyRef();
    if (!V) return {};
    // The matrix may have only 1 or 2 dimensions, as with the variable operand.
    int and_ = PyArray_NDIM((PyArrayObject *)A.get());
    if (and_ < 1 || and_ > 2) {
        PyErr_Format(PyExc_ValueError, "Cannot build a matrix product with a %d-dimensional matrix",
                     and_);
        return {};
    }
    // L and R are references to A and V, so L is the left operand of the product and R the right
    // one.
    PyRef &L = right ? A : V, &R = right ? V : A;
    PyArrayObject *l = (PyArrayObject *)L.get(), *r = (PyArrayObject *)R.get();
    int lnd = PyArray_NDIM(l), rnd = PyArray_NDIM(r);
    // A 1-D operand counts as one row on the left or one column on the right. For example, A of
    // shape (3, 4) on the right of V of shape (4,) gives m = 3, kl = kr = 4 and n = 1.
    npy_intp m = lnd == 2 ? PyArray_DIM(l, 0) : 1, kl = PyArray_DIM(l, lnd - 1);
    npy_intp kr = PyArray_DIM(r, 0), n = rnd == 2 ? PyArray_DIM(r, 1) : 1;
    if (!check_counts(m, n) || inner_mismatch(kl, kr)) return {};
    // Only a 2-D operand adds a dimension to the result, so 1-D @ 1-D gives a 0-d result with one
    // cell, as numpy's matmul does.
    npy_intp dims[2];
    int nd = 0;
    if (lnd == 2) dims[nd++] = m;
    if (rnd == 2) dims[nd++] = n;
    PyRef out = empty_objects(nd, dims);
    if (!out) return {};
    PyObject **cells = (PyObject **)PyArray_DATA((PyArrayObject *)out.get());
    // The columns are gathered once, outside the row loop. For a 2-D right operand they are the
    // rows of its transpose; a 1-D right operand is itself the single column.
    std::vector<PyRef> cols((size_t)n);
    PyRef rt = rnd == 2 ? steal(PyArray_Transpose(r, nullptr)) : PyRef();
    for (npy_intp j = 0; j < n; j++) {
        cols[(size_t)j] = rnd == 2 ? item_of(rt.get(), j) : R;
        if (!cols[(size_t)j]) return {};
    }
    for (npy_intp i = 0; i < m; i++) {
        PyRef row = lnd == 2 ? item_of(L.get(), i) : L;
        if (!row) return {};
        for (npy_intp j = 0; j < n; j++) {
            // The matrix's side gives the coefficients, the variables' side the terms.
            PyObject *col = cols[(size_t)j].get();
            PyRef le = right ? le_of(row.get(), col) : le_of(col, row.get());
            if (!le) return {};
            // The cells are in C order, so element (i, j) sits at i * n + j. When a side is 1-D
            // its count is 1, and the index still lands in range.
            put(cells, i * n + j, std::move(le));
        }
    }
    return new_full(cls, out.get());
}

// Coefficients of stored entries s..e as a new list of floats.
static PyRef coeff_list(const Compressed &c, npy_intp s, npy_intp e) {
    // The entries are the half-open range [s, e): s = 2 and e = 5 give three floats.
    // PyList_SET_ITEM takes over each new float.
    PyRef l = steal(PyList_New(e - s));
    if (!l) return {};
    for (npy_intp t = s; t < e; t++) {
        PyObject *f = PyFloat_FromDouble(c.data[t]);
        if (!f) return {};
        PyList_SET_ITEM(l.get(), t - s, f);
    }
    return l;
}

// The returned shape serves only as a success flag; the dimension count goes to *nd.
static PyRef sparse_operand_ndim(PyObject *A, int *nd) {
    PyRef s = keys::shape.get(A);
    if (!s) return {};
    Py_ssize_t n = PyObject_Size(s.get());
    if (n < 0) return {};
    if (n < 1 || n > 2) {
        PyErr_Format(PyExc_ValueError,
                     "Cannot build a matrix product with a %zd-dimensional matrix", n);
        return {};
    }
    *nd = (int)n;
    return s;
}

// A @ x (right) from the stored entries of each row of A, or x @ A from those of each column
// of A in ascending row order.
static PyRef matmul_spmatrix(PyObject *cls, PyObject *Ain, PyObject *x, bool right) {
    if (!np::ensure()) return {};
    int and_;
    if (!sparse_operand_ndim(Ain, &and_) || check_real_matrix(Ain) < 0 ||
        check_compressed(Ain) < 0)
        return {};
    // On the right, CSR lines are A's rows, one per row of the result. On the left, CSC lines are
    // A's columns, one per column of the result.
    PyRef fmt = sparse_attr(right ? "csr_matrix" : "csc_matrix");
    PyRef src = borrow(Ain);
    // csr_matrix on a 1-D array gives shape (1, k), and its transpose gives the (k, 1) column that
    // the CSC conversion below then reads.
    if (!right && and_ == 1) {
        // A vector on the right of x @ A is a column, as in the dense builder; the sparse
        // constructors would read it as a row.
        PyRef csr = sparse_attr("csr_matrix");
        PyRef row = csr ? call_kw(csr.get(), {Ain}, {"dtype"}, {float64_type()}) : PyRef();
        src = row ? k::T.get(row.get()) : PyRef();
        if (!src) return {};
    }
    // copy=False: the matrix may share arrays with the caller's, which is only read here.
    PyRef A = fmt ? call_kw(fmt.get(), {src.get()}, {"dtype", "copy"}, {float64_type(), Py_False})
                  : PyRef();
    if (!A) return {};
    if (!right) {
        PyRef sorted = k::has_sorted_indices.get(A.get());
        if (!sorted) return {};
        int is_sorted = PyObject_IsTrue(sorted.get());
        if (is_sorted < 0) return {};
        // sorted_indices returns a sorted copy, so the caller's matrix is not reordered. Each
        // column then lists its rows in ascending order.
        if (!is_sorted) {
            A = call_method(A.get(), k::sorted_indices);
            if (!A) return {};
        }
    }
    PyRef V = var_operand(x);
    if (!V) return {};
    PyArrayObject *v = (PyArrayObject *)V.get();
    int vnd = PyArray_NDIM(v);
    Compressed c;
    if (!c.load(A.get(), right)) return {};
    // A's compressed lines run along the result's rows on the right, its columns on the left;
    // `other` counts the result's lines across them.
    npy_intp other = vnd == 2 ? PyArray_DIM(v, right ? 1 : 0) : 1;
    npy_intp kv = PyArray_DIM(v, right ? 0 : vnd - 1);
    npy_intp m = right ? c.major : other, n = right ? other : c.major;
    if (!check_counts(m, n) || (right ? inner_mismatch(c.minor, kv) : inner_mismatch(kv, c.minor)))
        return {};
    npy_intp dims[2];
    int nd = 0;
    if ((right ? and_ : vnd) == 2) dims[nd++] = m;
    if ((right ? vnd : and_) == 2) dims[nd++] = n;
    PyRef out = empty_objects(nd, dims);
    if (!out) return {};
    if (PyArray_SIZE((PyArrayObject *)out.get()) != m * n) {
        // the loop below writes m * n cells: never more than the result holds
        PyErr_SetString(PyExc_ValueError, "matrix product operands of inconsistent shapes");
        return {};
    }
    PyObject **cells = (PyObject **)PyArray_DATA((PyArrayObject *)out.get());
    // c.line gives the half-open range of line p's stored entries.
    for (npy_intp p = 0; p < c.major; p++) {
        npy_intp s, e;
        if (!c.line(p, &s, &e)) return {};
        // One coefficient list per line of A is shared by every result element built from that
        // line.
        PyRef coeffs = coeff_list(c, s, e);
        if (!coeffs) return {};
        for (npy_intp q = 0; q < other; q++) {
            PyRef vars = steal(PyList_New(e - s));
            if (!vars) return {};
            // Each stored entry's minor index r picks a variable. On the right, r is A's column,
            // so the variable is V[r, q]. On the left, r is A's row, so the variable is V[q, r]. A
            // 1-D V is read at r alone.
            for (npy_intp t = s; t < e; t++) {
                npy_intp r;
                if (!c.minor_index(t, &r)) return {};
                PyObject *var = vnd != 2 ? obj_at(v, r)
                                : right  ? obj_at2(v, r, q)
                                         : obj_at2(v, q, r);
                PyList_SET_ITEM(vars.get(), t - s, Py_NewRef(var));
            }
            PyRef le = le_of(coeffs.get(), vars.get());
            if (!le) return {};
            // On the right, line p is result row p, at p * n + q. On the left, line p is result
            // column p, at q * n + p.
            put(cells, right ? p * n + q : q * n + p, std::move(le));
        }
    }
    return new_full(cls, out.get());
}

// ---------------------------------------------------------------- product entry points

static PyRef matmul_entry(PyObject *cls, PyObject *A, PyObject *x, bool right) {
    if (!np::ensure()) return {};
    PyRef sp = sparse_module();
    if (!sp) return {};
    PyRef mvar = names::MVar.get();
    if (!mvar) return {};
    // A non-MVar x is reported without chaining, since no error is pending then.
    int isvar = PyObject_IsInstance(x, mvar.get());
    if (isvar < 0) return {};
    if (!isvar) {
        cannot_construct(x, false);
        return {};
    }
    PyRef xs = keys::shape.get(x);
    if (!xs) return {};
    // When A has no shape, the lookup error is kept as the ValueError's context.
    PyRef as = keys::shape.get(A);
    if (!as) {
        cannot_construct(A, true);
        return {};
    }
    PyRef mshape = g::matmul_shape.get();
    if (!mshape) return {};
    PyObject *left_shape = right ? as.get() : xs.get(), *right_shape = right ? xs.get() : as.get();
    PyRef shape = call_kw(mshape.get(), {left_shape, right_shape}, {"do_raise"}, {Py_True});
    if (!shape) return {};
    PyRef zero = steal(PyLong_FromLong(0));
    if (!zero) return {};
    // The summed dimension: the last of the left operand, the first of the right one.
    PyRef inner_l = item_of(left_shape, -1);
    if (!inner_l) return {};
    int empty = PyObject_RichCompareBool(inner_l.get(), zero.get(), Py_EQ);
    if (empty == 0) {
        PyRef inner_r = item_of(right_shape, 0);
        if (!inner_r) return {};
        empty = PyObject_RichCompareBool(inner_r.get(), zero.get(), Py_EQ);
    }
    if (empty == 0) empty = PySequence_Contains(shape.get(), zero.get());
    if (empty < 0) return {};
    if (empty) return zeros(cls, shape.get());
    Py_ssize_t nda = PyObject_Size(as.get()), ndx = PyObject_Size(xs.get());
    if (nda < 0 || ndx < 0) return {};
    // Both operands are limited to two dimensions. The message lists the shapes in product order.
    if (nda > 2 || ndx > 2) {
        PyRef t1 = format_text(left_shape), t2 = format_text(right_shape);
        if (t1 && t2)
            PyErr_Format(PyExc_ValueError,
                         "Cannot construct MLinExpr from a matrix product of shapes %U and %U: "
                         "operands of more than two dimensions are not supported",
                         t1.get(), t2.get());
        return {};
    }
    // The compact form is taken only when the class keeps it and both the product's shape and x's
    // shape allow it. Otherwise the product is built element by element.
    int kc = keep_compact(cls);
    if (kc < 0) return {};
    if (kc) {
        int ok = allows_compact(shape.get());
        if (ok > 0) ok = allows_compact(xs.get());
        if (ok < 0) return {};
        if (ok)
            return right ? affine(cls, Py_None, A, x, Py_None)
                         : affine(cls, x, A, Py_None, Py_None);
    }
    // Dense arrays come first. Anything else must pass scipy.sparse.issparse or is rejected.
    if (PyArray_Check(A)) return matmul_ndarray(cls, A, x, right);
    PyRef issparse = getattr_name(sp.get(), "issparse");
    PyRef r = issparse ? call(issparse.get(), {A}) : PyRef();
    if (!r) return {};
    int is = PyObject_IsTrue(r.get());
    if (is < 0) return {};
    if (is) return matmul_spmatrix(cls, A, x, right);
    cannot_construct(A, false);
    return {};
}

// ---------------------------------------------------------------- from variables

PyRef from_mvar_compact(PyObject *cls, PyObject *x) {
    if (!np::ensure()) return {};
    PyRef sp = sparse_module();
    if (!sp) return {};
    PyRef shape = keys::shape.get(x);
    if (!shape) return {};
    PyRef zero = steal(PyLong_FromLong(0));
    if (!zero) return {};
    int has0 = PySequence_Contains(shape.get(), zero.get());
    if (has0 < 0) return {};
    // An MVar with a zero dimension gives zeros built on mlinexpr_class() rather than on cls.
    if (has0) {
        PyRef mle = borrow(mlinexpr_class());
        return mle ? zeros(mle.get(), shape.get()) : PyRef();
    }
    Py_ssize_t nd = PyObject_Size(shape.get());
    if (nd < 0) return {};
    PyRef eye = getattr_name(sp.get(), "eye");
    if (!eye) return {};
    // A 0-d MVar becomes [1.0] @ x. A copy of x gets its variable array reshaped to (1,), so the
    // caller's x keeps its 0-d array.
    if (nd == 0) {
        PyRef ones = steal(PyList_New(1));
        if (!ones) return {};
        PyList_SET_ITEM(ones.get(), 0, PyFloat_FromDouble(1.0));
        if (!PyList_GET_ITEM(ones.get(), 0)) return {};
        PyRef array = numpy_attr("array");
        PyRef A = array ? call(array.get(), {ones.get()}) : PyRef();
        PyRef x2 = A ? call_method(x, k::copy) : PyRef();
        PyRef v = x2 ? k::vararr.get(x2.get()) : PyRef();
        PyRef reshape = v ? numpy_attr("reshape") : PyRef();
        PyRef one_shape = reshape ? steal(Py_BuildValue("(i)", 1)) : PyRef();
        PyRef v1 = one_shape ? call(reshape.get(), {v.get(), one_shape.get()}) : PyRef();
        if (!v1 || k::vararr.set(x2.get(), v1.get()) < 0) return {};
        return affine(cls, Py_None, A.get(), x2.get(), Py_None);
    }
    // A 1-D MVar of length n becomes eye(n) @ x.
    if (nd == 1) {
        PyRef n = item_of(shape.get(), 0);
        PyRef A = n ? call(eye.get(), {n.get()}) : PyRef();
        return A ? affine(cls, Py_None, A.get(), x, Py_None) : PyRef();
    }
    // Shape (1, n) becomes x @ eye(n) on the left, and (n, 1) becomes eye(n) @ x on the right. For
    // (1, 1) the first test applies, giving x @ eye(1).
    if (nd == 2) {
        int wide0 = dim_above_one(shape.get(), 0);
        if (wide0 < 0) return {};
        if (!wide0) {
            PyRef n = item_of(shape.get(), 1);
            PyRef A = n ? call(eye.get(), {n.get()}) : PyRef();
            return A ? affine(cls, x, A.get(), Py_None, Py_None) : PyRef();
        }
        int wide1 = dim_above_one(shape.get(), 1);
        if (wide1 < 0) return {};
        if (!wide1) {
            PyRef n = item_of(shape.get(), 0);
            PyRef A = n ? call(eye.get(), {n.get()}) : PyRef();
            return A ? affine(cls, Py_None, A.get(), x, Py_None) : PyRef();
        }
    }
    // Reached for shapes with more than two dimensions or with both dimensions above one; the
    // ValueError names the shape.
    ZVK_ASSERT(false, {});
    PyRef text = format_text(shape.get());
    if (text) PyErr_Format(PyExc_ValueError, "MVar of shape %U has no compact form", text.get());
    return {};
}

PyRef from_mvar_full(PyObject *cls, PyObject *x) {
    if (!np::ensure()) return {};
    PyRef V = object_vararr(x);
    if (!V) return {};
    PyArrayObject *v = (PyArrayObject *)V.get();
    PyRef made;
    // Tries the fast builder with weight 1.0 and constant 0.0. kDone gives the finished array,
    // kDecline falls through to the loop below, and any other result is an error already set.
    int fast = ff::combine({{v, ff::Cells::Var, 1.0}}, 0.0, nullptr, false, &made);
    if (fast != ff::kDecline) return fast == ff::kDone ? new_full(cls, made.get()) : PyRef();
    // The result has the variable array's shape, one LinExpr per cell with coefficient 1.0. A null
    // cell is passed as None.
    PyRef out = empty_objects(PyArray_NDIM(v), PyArray_DIMS(v));
    if (!out) return {};
    PyObject **cells = (PyObject **)PyArray_DATA((PyArrayObject *)out.get());
    PyRef one = steal(PyFloat_FromDouble(1.0));
    if (!one) return {};
    // `at` counts cells in the order for_each_object visits them, and each one is stored at that
    // position in out's C-ordered cells.
    npy_intp at = 0;
    int rc = np::for_each_object(v, [&](PyObject **cell) -> int {
        PyRef le = le_of(one.get(), *cell ? *cell : Py_None);
        if (!le) return -1;
        put(cells, at++, std::move(le));
        return 0;
    });
    if (rc < 0) return {};
    return new_full(cls, out.get());
}

int mvar_goes_full(PyObject *cls, PyObject *mvar) {
    // Returns 1 when the class does not keep the compact form or the shape does not allow it, 0
    // when the compact form applies, and -1 on error.
    int kc = keep_compact(cls);
    if (kc <= 0) return kc < 0 ? -1 : 1;
    PyRef shape = keys::shape.get(mvar);
    if (!shape) return -1;
    int ac = allows_compact(shape.get());
    return ac < 0 ? -1 : !ac;
}

PyRef from_mvar(PyObject *cls, PyObject *mvar, bool force_full) {
    int full = mvar_goes_full(cls, mvar);
    if (full < 0) return {};
    // force_full only moves a compact case to the full form; it never makes a full case compact.
    return full || force_full ? from_mvar_full(cls, mvar) : from_mvar_compact(cls, mvar);
}

int scaled_mvar(PyObject *mvar, double v, PyRef *out) {
    PyObject *cls = mlinexpr_class();
    PyRef mcls = cls ? names::MVar.get() : PyRef();
    if (!mcls) return ff::kError;
    // Declines for MVar subclasses and for a non-finite scale, which the caller then builds
    // another way.
    if (Py_TYPE(mvar) != (PyTypeObject *)mcls.get() || !std::isfinite(v)) return ff::kDecline;
    int full = mvar_goes_full(cls, mvar);
    // Declines as well when the MVar would go compact; only the full case is summed here.
    if (full <= 0) return full < 0 ? ff::kError : ff::kDecline;
    PyRef V = object_vararr(mvar);
    if (!V) return ff::kError;
    // The variable cells weighted by v, with the status of sum_cells returned as the result.
    return sum_cells({{(PyArrayObject *)V.get(), ff::Cells::Var, v}}, out);
}

static PyRef wrap_copy(PyObject *cls, PyObject *src) {
    // LinExpr(src) is wrapped in a 0-d object array and then in a full expression of shape ().
    PyRef le = steal(PyObject_CallOneArg((PyObject *)LinExprType, src));
    PyRef arr = le ? zero_d(le.get()) : PyRef();
    return arr ? new_full(cls, arr.get()) : PyRef();
}

PyRef from_var(PyObject *cls, PyObject *var) {
    if (!np::ensure()) return {};
    PyRef vcls = names::Var.get();
    if (!vcls) return {};
    int r = PyObject_IsInstance(var, vcls.get());
    if (r < 0) return {};
    if (!r) {
        PyErr_SetString(PyExc_Exception, "Wrong type");
        return {};
    }
    return wrap_copy(cls, var);
}

PyRef from_linexpr(PyObject *cls, PyObject *le) {
    if (!np::ensure()) return {};
    // Unlike from_var, the type test is is_linexpr rather than an isinstance check against a
    // looked-up class.
    if (!is_linexpr(le)) {
        PyErr_SetString(PyExc_Exception, "Wrong type");
        return {};
    }
    return wrap_copy(cls, le);
}

// An MLinExpr element is first unwrapped with item(); anything else goes straight to LinExpr().
static PyObject *convert_one(PyObject *, PyObject *x) {
    PyRef mle = borrow(mlinexpr_class());
    if (!mle) return nullptr;
    int r = PyObject_IsInstance(x, mle.get());
    if (r < 0) return nullptr;
    PyRef src = borrow(x);
    if (r) {
        src = call_method(x, keys::item);
        if (!src) return nullptr;
    }
    return PyObject_CallOneArg((PyObject *)LinExprType, src.get());
}

static PyMethodDef convert_def = {"convert", (PyCFunction)convert_one, METH_O, nullptr};

// les becomes a list, then an object-dtype array; numpy.vectorize applies convert to every
// element. For example, a list of three LinExprs gives a full expression of shape (3,).
static PyRef from_linexprs(PyObject *cls, PyObject *les) {
    if (!np::ensure()) return {};
    PyRef vectorize = numpy_attr("vectorize");
    PyRef fn = vectorize ? steal(PyCFunction_New(&convert_def, nullptr)) : PyRef();
    PyRef wrapped = fn ? call(vectorize.get(), {fn.get()}) : PyRef();
    PyRef lst = wrapped ? steal(PySequence_List(les)) : PyRef();
    PyRef array = lst ? numpy_attr("array") : PyRef();
    PyRef O = array ? steal(PyUnicode_FromString("O")) : PyRef();
    PyRef arr = O ? call_kw(array.get(), {lst.get()}, {"dtype"}, {O.get()}) : PyRef();
    PyRef res = arr ? call(wrapped.get(), {arr.get()}) : PyRef();
    return res ? new_full(cls, res.get()) : PyRef();
}

// ---------------------------------------------------------------- entry points

PyObject *ep_from_compact_affine_expr(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kw) {
    // Signature<4> requires no arguments. Any argument left out is read as None, so a call with
    // none at all builds the zero constant of shape ().
    static Signature<4> sig{"_from_compact_affine_expr", {"x_left", "A", "x_right", "b"}, 0};
    PyObject *v[4];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    for (PyObject *&p : v)
        if (!p) p = Py_None;
    return affine(cls, v[0], v[1], v[2], v[3]).release();
}

namespace {

// A product builder called as a classmethod, its operands named in the product's order.
template <MemberName Name, PyRef (*Build)(PyObject *, PyObject *, PyObject *, bool), bool Right>
PyObject *product_entry(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // Right names the parameters (A, x) and left names them (x, A). Both are required, and A and x
    // are picked back out by position.
    static Signature<2> sig{Name.text, {Right ? "A" : "x", Right ? "x" : "A"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyObject *A = v[Right ? 0 : 1], *x = v[Right ? 1 : 0];
    return Build(cls, A, x, Right).release();
}

}  // namespace

// The right and left entries choose between the compact, dense and sparse builders; the other four
// go straight to one builder.
const FastFn ep_from_matmul_right = product_entry<"_from_matmul_right", matmul_entry, true>;
const FastFn ep_from_matmul_left = product_entry<"_from_matmul_left", matmul_entry, false>;
const FastFn ep_from_matmul_right_ndarray =
    product_entry<"_from_matmul_right_ndarray", matmul_ndarray, true>;
const FastFn ep_from_matmul_right_spmatrix =
    product_entry<"_from_matmul_right_spmatrix", matmul_spmatrix, true>;
const FastFn ep_from_matmul_left_ndarray =
    product_entry<"_from_matmul_left_ndarray", matmul_ndarray, false>;
const FastFn ep_from_matmul_left_spmatrix =
    product_entry<"_from_matmul_left_spmatrix", matmul_spmatrix, false>;

PyObject *ep_from_mvar(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_from_mvar", {"fromobj", "force_full"}, 1};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // force_full is tested last, after the switch and the shape.
    int kc = keep_compact(cls);
    if (kc < 0) return nullptr;
    if (kc) {
        PyRef shape = keys::shape.get(v[0]);
        if (!shape) return nullptr;
        int ac = allows_compact(shape.get());
        if (ac < 0) return nullptr;
        if (ac) {
            int f = v[1] ? PyObject_IsTrue(v[1]) : 0;
            if (f < 0) return nullptr;
            if (!f) return from_mvar_compact(cls, v[0]).release();
        }
    }
    return from_mvar_full(cls, v[0]).release();
}

PyObject *ep_from_mvar_compact(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kw) {
    // The only MVar entry whose parameter is named x rather than fromobj.
    static Signature<1> sig{"_from_mvar_compact", {"x"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return from_mvar_compact(cls, v[0]).release();
}

PyObject *ep_from_mvar_full(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kw) {
    static Signature<1> sig{"_from_mvar_full", {"fromobj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return from_mvar_full(cls, v[0]).release();
}

PyObject *ep_from_var(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_from_var", {"fromobj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return from_var(cls, v[0]).release();
}

PyObject *ep_from_linexpr(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kw) {
    static Signature<1> sig{"_from_linexpr", {"fromobj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return from_linexpr(cls, v[0]).release();
}

PyObject *ep_from_linexprs(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kw) {
    static Signature<1> sig{"_from_linexprs", {"les"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return from_linexprs(cls, v[0]).release();
}

}  // namespace zvk::gridexpr::mle
