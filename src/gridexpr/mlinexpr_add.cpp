// MLinExpr's addition, subtraction, signs and comparisons, with the operand and sparse helpers
// that the arithmetic shares.
#include "fullform.h"
#include "mlinexpr_mul.h"

namespace zvk::gridexpr::mle {

namespace {
// Module-level names read afresh at each use: an operand that is an NLExpr sends `+` and `-` to
// the lifted form of self, and VavoVidozo is called to build the temporary constraint of a
// comparison.
Global g_NLExpr("NLExpr"), g_VavoVidozo("VavoVidozo");
// `_from_mlinexpr` is read on the MQuadExpr class in quad_plus; the three sense names are read on
// the ZVK object by compare, one per comparison operator.
Attr k_from_mlinexpr("_from_mlinexpr"), k_less_equal("LESS_EQUAL"),
    k_greater_equal("GREATER_EQUAL"), k_equal("EQUAL");
}  // namespace

// ---------------------------------------------------------------- operands

int isinstance_global(PyObject *o, Global &cls) {
    // Held: an __instancecheck__ may rebind the module name.
    PyRef c = cls.get();
    // A failed lookup of the module name gives -1 with that error set, like a failing isinstance.
    if (!c) return -1;
    return PyObject_IsInstance(o, c.get());
}

// scipy.sparse.issparse is looked up on each call and its result tested for truth; a failed
// lookup, call or truth test gives -1.
int is_sparse(PyObject *o) {
    PyRef issparse = sparse_attr("issparse");
    PyRef r = issparse ? call(issparse.get(), {o}) : PyRef();
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// The utility's `_isscalar` is fetched on each call, so a rebinding of that name takes effect at
// once; any failure gives -1.
int is_number(PyObject *o) {
    PyRef isscalar = names::_isscalar.get();
    PyRef r = isscalar ? call(isscalar.get(), {o}) : PyRef();
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// The numbers `_isscalar` takes: a time span is an integer to numpy but no number here.
static bool is_real_scalar(PyObject *o) {
    // Python's bool passes as a PyLong. Complex numbers, numpy complex scalars, text and timedelta
    // scalars fail, so an object array holding any of them is a TypeError in numeric_array.
    return PyFloat_Check(o) || PyLong_Check(o) || PyArray_IsScalar(o, Floating) ||
           (PyArray_IsScalar(o, Integer) && !PyArray_IsScalar(o, Timedelta)) ||
           PyArray_IsScalar(o, Bool);
}

// There are three routes by dtype kind: numeric kinds are cast to float64, object arrays are
// converted cell by cell with each cell checked, and any other kind is a TypeError. Anything that
// is not an ndarray is rejected before these.
PyRef numeric_array(PyObject *obj, bool own) {
    if (!np::ensure()) return {};
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected a numpy ndarray, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return {};
    }
    PyArrayObject *a = (PyArrayObject *)obj;
    char kind = PyArray_DESCR(a)->kind;
    // ENSUREARRAY turns an ndarray subclass into a base-class array. Without `own`, an input that
    // is already C-contiguous float64 can come back as itself, so the caller must not write into
    // it.
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        // Safe casting only: a long double would lose digits.
        int flags = NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSUREARRAY;
        // ENSURECOPY gives a fresh buffer even when the input already fits, so the caller may
        // write into the result.
        if (own) flags |= NPY_ARRAY_ENSURECOPY;
        return steal(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 0, 0, flags,
                                     nullptr));
    }
    // Complex, bytes, str, datetime, timedelta and structured dtypes land here. The message names
    // the dtype, e.g. "an array of dtype complex128 cannot be added ...".
    if (kind != 'O') {
        // When str() of the dtype fails, that error is left set and returned instead of the
        // TypeError.
        PyRef text = steal(PyObject_Str((PyObject *)PyArray_DESCR(a)));
        if (text)
            PyErr_Format(PyExc_TypeError,
                         "an array of dtype %U cannot be added to a linear expression: its "
                         "entries are not real numbers", text.get());
        return {};
    }
    // The result has the input's shape and is filled in the order the walk visits the cells. A
    // zero-size input yields an empty float64 array without any check.
    PyRef out = steal(PyArray_EMPTY(PyArray_NDIM(a), PyArray_DIMS(a), NPY_DOUBLE, 0));
    if (!out) return {};
    double *d = (double *)PyArray_DATA((PyArrayObject *)out.get());
    int rc = np::for_each_object_readonly(a, [&](PyObject *o) {
        // A NULL cell reads as None and so fails the test. The extra reference keeps the object
        // alive while PyFloat_AsDouble runs its __float__, which can execute Python code.
        PyRef held = borrow(o ? o : Py_None);
        if (!is_real_scalar(held.get())) {
            PyErr_Format(PyExc_TypeError,
                         "an array holding %.200s cannot be added to a linear expression: its "
                         "entries must be real numbers", Py_TYPE(held.get())->tp_name);
            return -1;
        }
        // An int too large for a double raises OverflowError here and stops the walk; True
        // converts to 1.0.
        double v = PyFloat_AsDouble(held.get());
        if (v == -1.0 && PyErr_Occurred()) return -1;
        *d++ = v;
        return 0;
    });
    // When the walk fails, the partly filled array is released with `out`, and only the error
    // remains.
    return rc < 0 ? PyRef() : out;
}

// Callers return null right after this call. The ValueError text reads, e.g., "malformed compact
// MLinExpr: a part's variables do not match its columns".
void invariant_failed(const char *what) {
    if (debug_enabled)
        PyErr_SetNone(PyExc_AssertionError);
    else
        PyErr_Format(PyExc_ValueError, "malformed compact MLinExpr: %s", what);
}

// ---------------------------------------------------------------- sparse parts

PyRef csr_from_arrays(PyObject *data, PyObject *indices, PyObject *indptr, npy_intp m,
                      npy_intp n) {
    // Builds csr_matrix((data, indices, indptr), shape=(m, n)). Each step runs only if the one
    // before it succeeded, so the first failure's error is the one left set.
    PyRef csr = sparse_attr("csr_matrix");
    PyRef triple = csr ? steal(PyTuple_Pack(3, data, indices, indptr)) : PyRef();
    PyRef shape = triple ? steal(Py_BuildValue("(nn)", (Py_ssize_t)m, (Py_ssize_t)n)) : PyRef();
    if (!shape) return {};
    return call_kw(csr.get(), {triple.get()}, {"shape"}, {shape.get()});
}

// Only the WRITEABLE flag changes; the data itself stays as it is, so existing readers are
// unaffected.
void freeze(PyObject *arr) {
    PyArrayObject *a = (PyArrayObject *)arr;
    PyArray_CLEARFLAGS(a, NPY_ARRAY_WRITEABLE);
    // A view's base is the array that owns the memory: no view made later may write either.
    PyObject *base = PyArray_BASE(a);
    if (base && PyArray_Check(base)) PyArray_CLEARFLAGS((PyArrayObject *)base, NPY_ARRAY_WRITEABLE);
}

// The arrays are shared only for an exact csr_matrix whose three arrays are base-class, 1-d,
// native-order ndarrays, with float64 values and int32 or int64 indices. Anything else, including
// subclasses and other formats, comes back as A.copy().
PyRef shared_csr(PyObject *A) {
    PyRef csr = sparse_attr("csr_matrix");
    if (!csr) return {};
    PyRef data, indices, indptr, shape;
    // An exact type test: a subclass may store its arrays differently, so it takes the copying
    // route.
    if (Py_IS_TYPE(A, (PyTypeObject *)csr.get())) {
        data = k::data.get(A);
        indices = data ? k::indices.get(A) : PyRef();
        indptr = indices ? k::indptr.get(A) : PyRef();
        // The shape is read only after all three arrays have been read; a failed read returns null
        // at once instead of falling back to a copy.
        shape = indptr ? keys::shape.get(A) : PyRef();
        if (!shape) return {};
    }
    // `values` picks the check: float64 for the data array, an index width scipy accepts for the
    // index arrays.
    auto plain = [](const PyRef &a, bool values) {
        if (!PyArray_CheckExact(a.get())) return false;
        PyArrayObject *arr = (PyArrayObject *)a.get();
        int t = PyArray_TYPE(arr);
        return PyArray_NDIM(arr) == 1 && PyArray_ISNOTSWAPPED(arr) &&
               (values ? t == NPY_DOUBLE : t == NPY_INT32 || t == NPY_INT64);
    };
    // `shape` stays null when A is not an exact csr_matrix, so that case copies too.
    if (!shape || !plain(data, true) || !plain(indices, false) || !plain(indptr, false))
        return call_method(A, k::copy);
    // All three arrays are frozen before the second matrix is built over them, so A and the new
    // matrix both see read-only buffers from then on.
    for (const PyRef *a : {&data, &indices, &indptr}) freeze(a->get());
    PyRef triple = steal(PyTuple_Pack(3, data.get(), indices.get(), indptr.get()));
    // copy=False asks scipy to keep the given arrays, since their dtypes already match what it
    // would produce.
    return triple ? call_kw(csr.get(), {triple.get()}, {"shape", "copy"}, {shape.get(), Py_False})
                  : PyRef();
}

namespace {

// Copies the parts' entries row by row; false at the first column index outside its part.
template <typename I>
bool fill_stack(const std::vector<Compressed> &cs, const std::vector<StackPart> &parts,
                const std::vector<npy_intp> &offsets,
                const std::vector<std::pair<npy_intp, npy_intp>> &first_rows, npy_intp m,
                double *data, I *indices, I *indptr) {
    // `pos` ends at the nnz that stack_csr counted: each output row writes exactly each part's
    // counted entries. Example: m=2, a part P with 1 and 2 entries in its rows and a repeat part R
    // with 3 entries; row 0 writes 1+3, row 1 writes 2+3, so nnz = 3 + 3*2 = 9.
    npy_intp pos = 0;
    indptr[0] = 0;
    for (npy_intp i = 0; i < m; i++) {
        for (size_t p = 0; p < cs.size(); p++) {
            const Compressed &c = cs[p];
            // A repeat part copies the slice of its only row, recorded from row 0, into every
            // output row.
            npy_intp s = first_rows[p].first, e = first_rows[p].second;
            if (!parts[p].repeat) {
                s = (npy_intp)c.indptr[i];
                e = (npy_intp)c.indptr[i + 1];
            }
            // `off` is the total column count of the parts to the left, so a part's column j
            // becomes column j + off of the stack.
            const npy_intp off = offsets[p];
            const uint64_t minor = (uint64_t)c.minor;
            for (npy_intp t = s; t < e; t++) {
                int64_t col = c.indices[t];
                // The unsigned comparison also catches a negative index, which wraps to a value
                // far above `minor`.
                if ((uint64_t)col >= minor) return false;
                data[pos] = c.data[t];
                // col < minor and off + minor <= ncols, so the index fits the width stack_csr
                // chose from ncols.
                indices[pos] = (I)(col + off);
                pos++;
            }
        }
        // Row pointers are cumulative: indptr[i+1] - indptr[i] is the number of entries in output
        // row i.
        indptr[i + 1] = (I)pos;
    }
    return true;
}

}  // namespace

// Each part is read in place as CSR and its rows checked against m. Its entries are counted, with
// repeat parts counted m times, and it receives a column offset. The index width is then chosen
// from the totals, the arrays are filled in one pass, and they are wrapped as a CSR matrix of m
// rows and the summed column count. `cols` receives each part's column count in order.
PyRef stack_csr(const std::vector<StackPart> &parts, npy_intp m, std::vector<npy_intp> *cols) {
    if (!np::ensure()) return {};
    std::vector<Compressed> cs(parts.size());
    std::vector<npy_intp> offsets;
    std::vector<std::pair<npy_intp, npy_intp>> first_rows(parts.size());
    npy_intp ncols = 0, nnz = 0;
    for (size_t p = 0; p < parts.size(); p++) {
        Compressed &c = cs[p];
        if (!c.load(parts[p].A, true)) return {};
        // A repeat part must have exactly one row; every other part must have m.
        if (c.major != (parts[p].repeat ? 1 : m)) {
            invariant_failed("a part's row count does not match the expression");
            return {};
        }
        // The row pointers are checked here, the column indices as they are copied.
        npy_intp count = 0;
        // line() checks that each row's slice lies within the stored entries, so fill_stack can
        // index data and indices without further bounds checks.
        for (npy_intp i = 0; i < c.major; i++) {
            npy_intp s, e;
            if (!c.line(i, &s, &e)) return {};
            count += e - s;
            if (i == 0) first_rows[p] = {s, e};
        }
        // A repeat part contributes its single row once per output row. An overflowing count could
        // never be allocated, so it becomes MemoryError.
        if (parts[p].repeat && __builtin_mul_overflow(count, m, &count)) {
            PyErr_NoMemory();
            return {};
        }
        offsets.push_back(ncols);
        if (cols) cols->push_back(c.minor);
        // Overflow of the column total or the entry total is reported as MemoryError too, before
        // any allocation.
        if (__builtin_add_overflow(ncols, c.minor, &ncols) ||
            __builtin_add_overflow(nnz, count, &nnz)) {
            PyErr_NoMemory();
            return {};
        }
    }
    // 32-bit indices where they suffice, as scipy makes them; 64-bit beyond.
    bool wide = nnz > INT32_MAX || ncols > INT32_MAX;
    int itype = wide ? NPY_INT64 : NPY_INT32;
    // m + 1 row pointers; with m == 0 the only pointer is indptr[0] = 0, and nnz is 0.
    npy_intp dn = nnz, dp = m + 1;
    PyRef data = steal(PyArray_EMPTY(1, &dn, NPY_DOUBLE, 0));
    PyRef indices = data ? steal(PyArray_EMPTY(1, &dn, itype, 0)) : PyRef();
    PyRef indptr = indices ? steal(PyArray_EMPTY(1, &dp, itype, 0)) : PyRef();
    if (!indptr) return {};
    double *pd = (double *)PyArray_DATA((PyArrayObject *)data.get());
    void *pi = PyArray_DATA((PyArrayObject *)indices.get());
    void *pp = PyArray_DATA((PyArrayObject *)indptr.get());
    // The same fill runs for either index width; only the pointer types differ.
    bool ok = wide ? fill_stack(cs, parts, offsets, first_rows, m, pd, (int64_t *)pi,
                                (int64_t *)pp)
                   : fill_stack(cs, parts, offsets, first_rows, m, pd, (int32_t *)pi,
                                (int32_t *)pp);
    // A column index outside its part is found only during the fill; the new arrays are released
    // with their references.
    if (!ok) {
        PyErr_SetString(PyExc_ValueError,
                        "malformed sparse matrix: a column index is outside its matrix");
        return {};
    }
    // The columns are ncols, the sum of the parts' column counts.
    return csr_from_arrays(data.get(), indices.get(), indptr.get(), m, ncols);
}

// Every part is validated before anything is allocated. The variables are then copied part by part
// into one array of `total` cells, so variable k sits at the column k that stack_csr gave it.
PyRef join_vars(const std::vector<PyObject *> &vararrs, const std::vector<npy_intp> &cols) {
    npy_intp total = 0;
    for (size_t p = 0; p < vararrs.size(); p++) {
        // checked_object_array raises TypeError for anything but an object ndarray; the borrowed
        // pointer stays valid because the caller holds `vararrs`.
        PyArrayObject *V = checked_object_array(vararrs[p], "the variable array of a part");
        if (!V) return {};
        // `cols[p]` comes from stack_csr, so this checks that part p's variables line up with its
        // columns.
        if (PyArray_NDIM(V) != 1 || PyArray_DIM(V, 0) != cols[p]) {
            invariant_failed("a part's variables do not match its columns");
            return {};
        }
        total += cols[p];
    }
    PyRef out = empty_objects(1, &total);
    if (!out) return {};
    PyObject **cells = (PyObject **)PyArray_DATA((PyArrayObject *)out.get());
    npy_intp at = 0;
    for (PyObject *v : vararrs) {
        PyArrayObject *V = (PyArrayObject *)v;
        for (npy_intp i = 0, n = PyArray_DIM(V, 0); i < n; i++, at++) {
            // empty_objects filled each cell with None; the new reference is stored before the old
            // None is released.
            PyObject *old = cells[at];
            cells[at] = Py_NewRef(obj_at(V, i));
            Py_XDECREF(old);
        }
    }
    return out;
}

// concat_parts merges all of self's parts into one first, so item 0 of `_matmulparts` holds every
// term; an empty part list would raise IndexError here.
bool single_part(PyObject *self, PyRef ax[2]) {
    if (concat_parts(self) < 0) return false;
    PyRef parts = k::matmulparts.get(self);
    PyRef first = parts ? steal(PySequence_GetItem(parts.get(), 0)) : PyRef();
    return first && unpack2(first.get(), ax);
}

// Whether the part (A, x._vararr) has m rows and one column per variable; an error otherwise.
bool part_fits(PyObject *A, PyObject *vararr, npy_intp m) {
    PyRef shape = keys::shape.get(A);
    PyRef dims[2];
    if (!shape || !unpack2(shape.get(), dims)) return false;
    Py_ssize_t rows = PyNumber_AsSsize_t(dims[0].get(), PyExc_OverflowError);
    // The second conversion runs only if the first succeeded, so a single error check afterwards
    // covers both.
    Py_ssize_t cols = rows == -1 && PyErr_Occurred()
                          ? -1
                          : PyNumber_AsSsize_t(dims[1].get(), PyExc_OverflowError);
    if (cols == -1 && PyErr_Occurred()) return false;
    PyArrayObject *V = checked_object_array(vararr, "the variable array of a part");
    if (!V) return false;
    // Example: m=3, A of shape (3, 4) and 4 variables passes; 5 variables, or 2 rows, fails.
    if (rows != m || PyArray_NDIM(V) != 1 || PyArray_DIM(V, 0) != cols) {
        invariant_failed("a part does not match the expression's rows or its variables");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- addition kernels

namespace {

// Any failure returns -1 with an error set, which callers tell apart from a size because a size is
// never negative.
Py_ssize_t const_size(PyObject *self) {
    PyRef cnst = k::const_.get(self);
    PyRef n = cnst ? keys::size.get(cnst.get()) : PyRef();
    return n ? PyNumber_AsSsize_t(n.get(), PyExc_OverflowError) : -1;
}

// An object array as a plain ndarray, so that numpy's arithmetic follows no subclass rules.
PyRef base_array(PyObject *arr) {
    // An exact ndarray is borrowed as it is; a subclass gets a base-class view over the same
    // cells.
    if (PyArray_CheckExact(arr)) return borrow(arr);
    return steal(PyArray_View((PyArrayObject *)arr, nullptr, &PyArray_Type));
}

// The numpy sum of two object arrays is wrapped as a full MLinExpr; a null input passes through
// unchanged.
PyRef wrap_full(PyRef result) {
    if (!result) return {};
    // Two 0-d operands give the bare element.
    if (!PyArray_Check(result.get())) result = zero_d(result.get());
    PyRef cls = result ? borrow(mlinexpr_class()) : PyRef();
    return cls ? new_full(cls.get(), result.get()) : PyRef();
}

// A new full MLinExpr of that class adopting an array of new cells.
PyRef wrap_cells(PyObject *cells) {
    // The class is taken from the namespace at call time, so the result has the class that is
    // bound now.
    PyRef cls = borrow(mlinexpr_class());
    return cls ? new_full(cls.get(), cells) : PyRef();
}

}  // namespace

PyRef pending_constraint(PyObject *vv, PyObject *self, PyObject *sense, PyObject *rhs) {
    // The result is VavoVidozo(self, sense, rhs).
    return call(vv, {self, sense, rhs});
}

int sum_cells(std::initializer_list<ff::Operand> ops, PyRef *out, double offset,
              PyArrayObject *offsets) {
    PyRef cells;
    // `out` is set only on kDone; kDecline and kError return with `out` untouched. A failure while
    // wrapping turns a finished combination into kError.
    int rc = ff::combine(ops, offset, offsets, false, &cells);
    if (rc == ff::kDone && !(*out = wrap_cells(cells.get()))) return ff::kError;
    return rc;
}

// self's cells `learr` + sign * the cells of `other` (LinExprs, or the Vars of a variable
// array), in one pass; kDecline for operands that the cells' own operators have to combine.
static int sum_full(PyObject *learr, PyObject *other, ff::Cells kind, double sign, PyRef *out) {
    // self's cells have weight 1.0 and other's have `sign`, so sign -1.0 gives self - other cell
    // by cell.
    return sum_cells({{(PyArrayObject *)learr, ff::Cells::Lin, 1.0},
                      {(PyArrayObject *)other, kind, sign}},
                     out);
}

static int sum_full_mvar(PyObject *self, PyObject *mvar, double sign, PyRef *out) {
    // Both arrays are checked as object ndarrays before the combination reads their cells.
    PyRef v = object_vararr(mvar);
    PyRef l = v ? object_learr(self) : PyRef();
    return l ? sum_full(l.get(), v.get(), ff::Cells::Var, sign, out) : ff::kError;
}

// self - other in one pass for a full self and a full MLinExpr or MVar, of exactly those
// classes: a subclass may define its own product with -1 or sum.
static int sub_full(PyObject *self, PyObject *other, PyRef *out) {
    // This is the fast route for `-`. kDecline sends sub back to the generic path, self + (-1.0 *
    // other).
    PyObject *cls = mlinexpr_class();
    PyRef mvar = cls ? names::MVar.get() : PyRef();
    if (!mvar) return ff::kError;
    if (Py_TYPE(self) != (PyTypeObject *)cls) return ff::kDecline;
    int c = is_compact(self);
    // A compact self declines: the generic path keeps it compact where it can.
    if (c != 0) return c < 0 ? ff::kError : ff::kDecline;
    if (Py_TYPE(other) == (PyTypeObject *)mvar.get()) {
        // A compact negation would become full with +0.0 constants, not -0.0 ones.
        int full = mvar_goes_full(cls, other);
        // Only an MVar whose expression would be full is subtracted here.
        if (full <= 0) return full < 0 ? ff::kError : ff::kDecline;
        return sum_full_mvar(self, other, -1.0, out);
    }
    // The other operand must be of exactly the class and full; any other operand declines.
    if (Py_TYPE(other) != (PyTypeObject *)cls) return ff::kDecline;
    if ((c = is_compact(other)) != 0) return c < 0 ? ff::kError : ff::kDecline;
    PyRef r = object_learr(other);
    PyRef l = r ? object_learr(self) : PyRef();
    return l ? sum_full(l.get(), r.get(), ff::Cells::Lin, -1.0, out) : ff::kError;
}

// The accepted forms of `other` are an MVar, a full MLinExpr, a single LinExpr or Var broadcast as
// one cell, or an exact float or int, which becomes the constant offset. Every other operand
// declines.
int mvar_plus(PyObject *mvar, PyObject *other, double sign, PyRef *out) {
    PyObject *cls = mlinexpr_class();
    PyRef mcls = cls ? names::MVar.get() : PyRef();
    if (!mcls) return ff::kError;
    // The MVar itself must also be exactly of the class and, below, go full.
    if (Py_TYPE(mvar) != (PyTypeObject *)mcls.get()) return ff::kDecline;
    int full = mvar_goes_full(cls, mvar);
    if (full <= 0) return full < 0 ? ff::kError : ff::kDecline;
    PyRef mine = object_vararr(mvar), theirs;
    if (!mine) return ff::kError;
    ff::Cells kind;
    if (Py_TYPE(other) == (PyTypeObject *)mcls.get()) {
        // A compact negation would become full with +0.0 constants, not -0.0 ones.
        if (sign < 0 && (full = mvar_goes_full(cls, other)) <= 0)
            return full < 0 ? ff::kError : ff::kDecline;
        if (!(theirs = object_vararr(other))) return ff::kError;
        kind = ff::Cells::Var;
    } else if (Py_TYPE(other) == (PyTypeObject *)cls) {
        int c = is_compact(other);
        if (c != 0) return c < 0 ? ff::kError : ff::kDecline;
        if (!(theirs = object_learr(other))) return ff::kError;
        kind = ff::Cells::Lin;
    } else if (is_linexpr(other) || VarTest()(other)) {
        // One cell for all, as the expression's sum with it takes it.
        if (!(theirs = zero_d(other))) return ff::kError;
        kind = is_linexpr(other) ? ff::Cells::Lin : ff::Cells::Var;
    } else if (PyFloat_CheckExact(other) || PyLong_CheckExact(other)) {
        // The number, times `sign`, becomes the offset: mvar - 2 gives offset -2.0. An int too
        // large for a double gives kError.
        double v = PyFloat_AsDouble(other);
        if (v == -1.0 && PyErr_Occurred()) return ff::kError;
        return sum_cells({{(PyArrayObject *)mine.get(), ff::Cells::Var, 1.0}}, out, sign * v);
    } else {
        return ff::kDecline;
    }
    return sum_cells({{(PyArrayObject *)mine.get(), ff::Cells::Var, 1.0},
                      {(PyArrayObject *)theirs.get(), kind, sign}},
                     out);
}

// The fast combination comes first. When it declines, every cell of both arrays must be a LinExpr,
// and numpy's object addition then broadcasts the arrays and adds each pair with the cells' own
// operator.
static PyRef add_full_mlinexpr(PyObject *self, PyObject *other) {
    PyRef l = object_learr(self);
    PyRef r = l ? object_learr(other) : PyRef();
    if (!r) return {};
    PyRef fast;
    int rc = sum_full(l.get(), r.get(), ff::Cells::Lin, 1.0, &fast);
    // kDone returns the result and kError returns null; only kDecline reaches the generic path.
    if (rc != ff::kDecline) return fast;
    // all_linexpr's negative return is an error already set; the value 0 is not tested here.
    if (all_linexpr((PyArrayObject *)l.get()) < 0 || all_linexpr((PyArrayObject *)r.get()) < 0)
        return {};
    PyRef lb = base_array(l.get()), rb = lb ? base_array(r.get()) : PyRef();
    if (!rb) return {};
    return wrap_full(steal(PyNumber_Add(lb.get(), rb.get())));
}

// The operand is first made a float64 array, so non-real dtypes are a TypeError. Its values become
// per-cell offsets, e.g. cells [x, y] plus [1, 2] give [x+1, y+2].
static PyRef add_full_ndarray(PyObject *self, PyObject *other) {
    PyRef l = object_learr(self);
    PyRef arr = l ? numeric_array(other, false) : PyRef();
    if (!arr) return {};
    PyRef fast;
    int rc = sum_cells({{(PyArrayObject *)l.get(), ff::Cells::Lin, 1.0}}, &fast, 0.0,
                       (PyArrayObject *)arr.get());
    if (rc != ff::kDecline) return fast;
    if (all_linexpr((PyArrayObject *)l.get()) < 0) return {};
    PyRef lb = base_array(l.get());
    if (!lb) return {};
    return wrap_full(steal(PyNumber_Add(lb.get(), arr.get())));
}

// The constants are summed with numpy broadcasting, and their m elements become the rows of the
// result. Each side's merged part is then placed beside the other's, and a side with a single row
// is repeated over all m rows. Example: constants of shapes (3,) and () give m=3, and the second
// side's one-row part repeats three times.
static PyRef add_compact_mlinexpr_compact(PyObject *self, PyObject *other) {
    PyRef c1 = k::const_.get(self);
    PyRef c2 = c1 ? k::const_.get(other) : PyRef();
    PyRef sum = c2 ? steal(PyNumber_Add(c1.get(), c2.get())) : PyRef();
    // The sum of two 0-d constants comes back from numpy as a scalar; ENSUREARRAY turns it back
    // into an array.
    PyRef b = sum ? steal(PyArray_FromAny(sum.get(), nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY,
                                          nullptr))
                  : PyRef();
    if (!b) return {};
    npy_intp m = PyArray_SIZE((PyArrayObject *)b.get());
    PyRef bshape = keys::shape.get(b.get());
    if (!bshape) return {};
    int ac = allows_compact(bshape.get());
    if (ac < 0) return {};
    // add_compact_mlinexpr accepts only a broadcast shape that allows the compact state, so a
    // rejected shape here means the constants disagree with the expressions' shapes.
    if (!ac) {
        invariant_failed("the sum's shape does not allow the compact state");
        return {};
    }
    PyRef cls = borrow(mlinexpr_class());
    if (!cls) return {};
    // A sum without elements is its constant alone, whatever rows the operands have.
    if (m == 0) {
        PyRef none = steal(PyList_New(0));
        return none ? new_compact(cls.get(), none.get(), b.get()) : PyRef();
    }
    std::vector<StackPart> stack;
    std::vector<PyObject *> vararrs;
    std::vector<PyRef> held;
    for (PyObject *side : {self, other}) {
        Py_ssize_t lead = const_size(side);
        if (lead < 0) return {};
        // Example with m=4: a constant of 4 elements is used row for row, one of 1 element
        // repeats, and one of 2 elements is rejected.
        if (lead != 1 && lead != m) {
            invariant_failed("an operand's row count fits neither the sum nor one element");
            return {};
        }
        PyRef parts = k::matmulparts.get(side);
        Py_ssize_t n = parts ? PyObject_Size(parts.get()) : -1;
        if (n < 0) return {};
        // A side without parts adds only its constant.
        if (n == 0) continue;
        PyRef ax[2];
        if (!single_part(side, ax)) return {};
        PyRef v = k::vararr.get(ax[1].get());
        if (!v) return {};
        // With m == 1 the lead is always m, so nothing repeats.
        stack.push_back({ax[0].get(), lead != m});
        vararrs.push_back(v.get());
        // `stack` and `vararrs` hold borrowed pointers; `held` keeps them alive in triples: A at
        // 3k, x at 3k+1, the variable array at 3k+2.
        held.push_back(ax[0]);
        held.push_back(ax[1]);
        held.push_back(v);
    }
    PyRef parts = steal(PyList_New(0));
    if (!parts) return {};
    if (!stack.empty()) {
        PyRef A, x;
        // A single part needs no stacking: its matrix is shared through shared_csr rather than
        // rebuilt, and its MVar is copied. A single repeat part still goes through stack_csr so
        // that its row is repeated m times.
        if (stack.size() == 1 && !stack[0].repeat) {
            // One operand brings all the terms: its part is the stack of one.
            if (!part_fits(held[0].get(), vararrs[0], m)) return {};
            A = shared_csr(held[0].get());
            x = A ? call_method(held[1].get(), k::copy) : PyRef();
        } else {
            std::vector<npy_intp> cols;
            // The stacked matrix has one column block per side, and the joined variables are
            // wrapped as a new MVar in the same column order.
            A = stack_csr(stack, m, &cols);
            PyRef joined = A ? join_vars(vararrs, cols) : PyRef();
            PyRef mvar = joined ? names::MVar.get() : PyRef();
            x = mvar ? call(mvar.get(), {joined.get()}) : PyRef();
        }
        PyRef part = x ? steal(PyTuple_Pack(2, A.get(), x.get())) : PyRef();
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return {};
    }
    return new_compact(cls.get(), parts.get(), b.get());
}

// The broadcast shape is computed first, so incompatible shapes raise here whatever the states
// are. A full `other` makes the sum full, and two compact operands stay compact when the broadcast
// shape allows it.
static PyRef add_compact_mlinexpr(PyObject *self, PyObject *other) {
    PyRef s1 = shape_of(self);
    PyRef s2 = s1 ? shape_of(other) : PyRef();
    PyRef bs = s2 ? g::broadcast_shapes.get() : PyRef();
    PyRef rs = bs ? call(bs.get(), {s1.get(), s2.get()}) : PyRef();
    if (!rs) return {};
    int oc = is_compact(other);
    if (oc < 0) return {};
    if (!oc) {
        // When the broadcast shape equals the full form's own shape, `other` is added into it in
        // place; otherwise a new full sum of the broadcast shape is built.
        PyRef tmp = to_full(self);
        PyRef ts = tmp ? shape_of(tmp.get()) : PyRef();
        if (!ts) return {};
        int same = PyObject_RichCompareBool(rs.get(), ts.get(), Py_EQ);
        if (same < 0) return {};
        if (!same) return add_full_mlinexpr(tmp.get(), other);
        return iadd_full_mlinexpr(tmp.get(), other) < 0 ? PyRef() : tmp;
    }
    int ac = allows_compact(rs.get());
    if (ac < 0) return {};
    if (ac) return add_compact_mlinexpr_compact(self, other);
    PyRef l = to_full(self);
    PyRef r = l ? to_full(other) : PyRef();
    return r ? add_full_mlinexpr(l.get(), r.get()) : PyRef();
}

// ---------------------------------------------------------------- operators

namespace {

// The sum is MQuadExpr._from_mlinexpr(self), then `+= other`, so the quadratic array's in-place
// addition decides the result.
PyRef quad_plus(PyObject *self, PyObject *other) {
    PyRef mq = names::MQuadExpr.get();
    PyRef from = mq ? k_from_mlinexpr.get(mq.get()) : PyRef();
    PyRef q = from ? call(from.get(), {self}) : PyRef();
    return q ? steal(PyNumber_InPlaceAdd(q.get(), other)) : PyRef();
}

// self.copy() += other, for operands that `+=` always takes.
PyRef copy_plus(PyObject *self, PyObject *other) {
    // The copy shares its part matrices read-only. `+=` writes into fresh arrays, so self never
    // changes.
    PyRef r = copy_expr(self, true);
    return r && iadd(r.get(), other) ? r : PyRef();
}

// A full self plus a number, Var or LinExpr, in one pass where the cells allow it: the
// scalar operand counts as a 0-d array of one cell.
PyRef full_plus_scalar(PyObject *self, PyObject *other) {
    // An exact float or int becomes the offset and a LinExpr or Var a one-cell 0-d operand.
    // Anything else, including numpy scalars, and any declined combination fall back to copy_plus.
    PyRef l = object_learr(self);
    if (!l) return {};
    PyArrayObject *L = (PyArrayObject *)l.get();
    PyRef one;
    double v = 0.0;
    ff::Cells kind = ff::Cells::Lin;
    if (PyFloat_CheckExact(other) || PyLong_CheckExact(other)) {
        v = PyFloat_AsDouble(other);
        if (v == -1.0 && PyErr_Occurred()) return {};
    } else if (is_linexpr(other) || VarTest()(other)) {
        if (!(one = zero_d(other))) return {};
        if (!is_linexpr(other)) kind = ff::Cells::Var;
    } else {
        return copy_plus(self, other);
    }
    std::initializer_list<ff::Operand> with = {{L, ff::Cells::Lin, 1.0},
                                               {(PyArrayObject *)one.get(), kind, 1.0}};
    std::initializer_list<ff::Operand> alone = {{L, ff::Cells::Lin, 1.0}};
    PyRef fast;
    // The one-cell list is used only when the operand is a LinExpr or Var; a number uses the
    // offset alone.
    if (sum_cells(one ? with : alone, &fast, v) != ff::kDecline) return fast;
    return copy_plus(self, other);
}

// The constant-only operand of a compact sum; it lives only for the sum, which reads its
// constant without keeping it, so the array need not be a copy.
PyRef const_only(PyObject *arr) {
    // numeric_array rejects non-real dtypes with TypeError, so such an array is not handed on to
    // other operators.
    PyRef b = numeric_array(arr, false);
    PyRef parts = b ? steal(PyList_New(0)) : PyRef();
    PyRef cls = parts ? borrow(mlinexpr_class()) : PyRef();
    return cls ? new_compact(cls.get(), parts.get(), b.get()) : PyRef();
}

// The dense form of a sparse operand; its values are then treated like an ndarray's.
PyRef densified(PyObject *sparse) { return call_method(sparse, k::toarray); }

PyRef minus_one() { return steal(PyFloat_FromDouble(-1.0)); }

}  // namespace

// An NLExpr operand is handled first. A compact self whose class keeps compact expressions takes
// the compact route; any other self is first made full in place and takes the full route. Each
// route checks the operand types in a fixed order and returns NotImplemented for operands it does
// not know.
PyRef add(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    int r = isinstance_global(other, g_NLExpr);
    // A negative r, an error from the isinstance test, also enters this branch and returns null.
    if (r) {
        PyRef l = r > 0 ? lifted(self) : PyRef();
        return l ? steal(PyNumber_Add(l.get(), other)) : PyRef();
    }
    // Held: code run by the tests below may rebind the module name.
    PyRef held = borrow(mlinexpr_class());
    PyObject *cls = held.get();
    if (!cls) return {};
    int c = is_compact(self);
    // A compact self stays compact only while the class's `_keep_compact` is 1; otherwise it is
    // converted below.
    if (c > 0) c = keep_compact(cls);
    if (c < 0) return {};
    if (c) {
        if ((r = PyObject_IsInstance(other, cls)) != 0)
            return r < 0 ? PyRef() : add_compact_mlinexpr(self, other);
        if ((r = isinstance_global(other, names::MVar)) != 0) {
            // from_mvar picks the MVar's compact or full form; add_compact_mlinexpr handles
            // either.
            PyRef e = r < 0 ? PyRef() : from_mvar(cls, other, false);
            return e ? add_compact_mlinexpr(self, e.get()) : PyRef();
        }
        if (PyArray_Check(other)) {
            // The array becomes the constant of a part-less compact expression, so the sum stays
            // compact when the broadcast shape allows it.
            PyRef e = const_only(other);
            return e ? add_compact_mlinexpr(self, e.get()) : PyRef();
        }
        if ((r = is_sparse(other)) != 0) {
            PyRef d = r < 0 ? PyRef() : densified(other);
            PyRef e = d ? const_only(d.get()) : PyRef();
            return e ? add_compact_mlinexpr(self, e.get()) : PyRef();
        }
        // A negative r is an error from the Var test; a LinExpr with r == 0 still goes to
        // copy_plus.
        if ((r = isinstance_global(other, names::Var)) != 0 || is_linexpr(other))
            return r < 0 ? PyRef() : copy_plus(self, other);
        if (PyObject_TypeCheck(other, QuadExprType)) return quad_plus(self, other);
        if ((r = is_number(other)) != 0) {
            // float() is applied first, e.g. a numpy int64 3 becomes 3.0 before `+=`.
            PyRef f = r < 0 ? PyRef() : steal(PyNumber_Float(other));
            return f ? copy_plus(self, f.get()) : PyRef();
        }
        // NotImplemented lets Python try the other operand's __radd__.
        return borrow(Py_NotImplemented);
    }
    // self's state changes to full in place before the full route; it is not copied.
    if (convert_to_full(self) < 0) return {};
    if ((r = PyObject_IsInstance(other, cls)) != 0) {
        if (r < 0) return {};
        int oc = is_compact(other);
        if (oc < 0) return {};
        // A compact operand is used through its full form; a full one is used as it is.
        PyRef f = oc ? to_full(other) : borrow(other);
        return f ? add_full_mlinexpr(self, f.get()) : PyRef();
    }
    if ((r = isinstance_global(other, names::MVar)) != 0) {
        if (r < 0) return {};
        PyRef fast;
        // The fast path first, then the MVar forced into its full form and added cell by cell.
        int rc = sum_full_mvar(self, other, 1.0, &fast);
        if (rc != ff::kDecline) return fast;
        PyRef e = from_mvar(cls, other, true);
        return e ? add_full_mlinexpr(self, e.get()) : PyRef();
    }
    if (PyArray_Check(other)) return add_full_ndarray(self, other);
    if ((r = is_sparse(other)) != 0) {
        PyRef d = r < 0 ? PyRef() : densified(other);
        return d ? add_full_ndarray(self, d.get()) : PyRef();
    }
    if (PyObject_TypeCheck(other, QuadExprType)) return quad_plus(self, other);
    // Numbers and Vars or LinExprs go to full_plus_scalar, which handles exact floats and ints in
    // one pass and the rest through copy_plus.
    if ((r = is_number(other)) != 0) return r < 0 ? PyRef() : full_plus_scalar(self, other);
    if ((r = isinstance_global(other, names::Var)) != 0 || is_linexpr(other))
        return r < 0 ? PyRef() : full_plus_scalar(self, other);
    return borrow(Py_NotImplemented);
}

// Apart from an NLExpr, which keeps the operand order with self on the right, other + self is
// computed as self + other.
static PyRef radd(PyObject *self, PyObject *other) {
    int r = isinstance_global(other, g_NLExpr);
    if (r < 0) return {};
    if (!r) return add(self, other);
    PyRef l = lifted(self);
    return l ? steal(PyNumber_Add(other, l.get())) : PyRef();
}

// 1 when `-` takes the operand (it negates it first), 0 when it declines, -1 on error.
static int subtrahend(PyObject *other) {
    // A Var answers first. LinExpr, QuadExpr and ndarray operands are taken without further tests,
    // then the three array classes are tested in turn, and finally numbers. Anything else gives 0,
    // so sub returns NotImplemented.
    int r;
    if ((r = isinstance_global(other, names::Var)) != 0) return r;
    if (is_linexpr(other) || PyObject_TypeCheck(other, QuadExprType) || PyArray_Check(other))
        return 1;
    for (Global *cls : {&names::MVar, &names::MLinExpr, &names::MQuadExpr})
        if ((r = isinstance_global(other, *cls)) != 0) return r;
    return is_number(other);
}

static PyRef sub(PyObject *self, PyObject *other) {
    int r = isinstance_global(other, g_NLExpr);
    if (r) {
        PyRef l = r > 0 ? lifted(self) : PyRef();
        return l ? steal(PyNumber_Subtract(l.get(), other)) : PyRef();
    }
    // A declined operand gives NotImplemented, so Python can try other.__rsub__.
    if ((r = subtrahend(other)) <= 0) return r < 0 ? PyRef() : borrow(Py_NotImplemented);
    PyRef fast;
    int rc = sub_full(self, other, &fast);
    if (rc != ff::kDecline) return fast;
    PyRef m1 = minus_one();
    // The float comes first, so float's product gives NotImplemented for non-numbers and the
    // operand's own __rmul__ defines its negation.
    PyRef neg = m1 ? steal(PyNumber_Multiply(m1.get(), other)) : PyRef();
    return neg ? steal(PyNumber_Add(self, neg.get())) : PyRef();
}

static PyRef rsub(PyObject *self, PyObject *other) {
    int r = isinstance_global(other, g_NLExpr);
    if (r) {
        PyRef l = r > 0 ? lifted(self) : PyRef();
        return l ? steal(PyNumber_Subtract(other, l.get())) : PyRef();
    }
    PyRef m1 = minus_one();
    // other - self is computed as (-1.0 * self) + other, so self's __rmul__ and then the negated
    // expression's __add__ do the work.
    PyRef neg = m1 ? steal(PyNumber_Multiply(m1.get(), self)) : PyRef();
    return neg ? steal(PyNumber_Add(neg.get(), other)) : PyRef();
}

static PyRef isub(PyObject *self, PyObject *other) {
    PyRef m1 = minus_one();
    PyRef neg = m1 ? steal(PyNumber_Multiply(m1.get(), other)) : PyRef();
    // The in-place addition of -1.0 * other goes through the operator's dispatch on self, so a
    // subclass's `+=` applies.
    return neg ? steal(PyNumber_InPlaceAdd(self, neg.get())) : PyRef();
}

static PyRef neg(PyObject *self) {
    PyRef m1 = minus_one();
    if (!m1) return {};
    // The class's own product, called directly, without the operator's dispatch.
    if (Py_TYPE(self) == (PyTypeObject *)mlinexpr_class()) return mul(self, m1.get());
    // A subclass goes through the operator's dispatch, so an override of its product applies.
    return steal(PyNumber_Multiply(self, m1.get()));
}

// `+x` gives an unshared copy, which can be changed without touching x.
static PyRef pos(PyObject *self) { return copy_expr(self); }

template <Attr &Sense>
PyRef compare(PyObject *self, PyObject *rhs) {
    // Each comparison builds a pending constraint rather than a bool, e.g. `a <= b` gives
    // VavoVidozo(a, ZVK.LESS_EQUAL, b); the sense is read from ZVK on each call.
    PyRef vv = g_VavoVidozo.get();
    PyRef zvk = vv ? names::ZVK.get() : PyRef();
    PyRef sense = zvk ? Sense.get(zvk.get()) : PyRef();
    return sense ? pending_constraint(vv.get(), self, sense.get(), rhs) : PyRef();
}

// ---------------------------------------------------------------- entry points

const FastFn ep_add = binary_entry<"__add__", "other", add, np::ensure>;
// Each entry wraps a kernel as the vectorcall method of the given Python name, with the given
// argument name and np::ensure as its last template argument.
const FastFn ep_radd = binary_entry<"__radd__", "other", radd, np::ensure>;
const FastFn ep_add_compact_mlinexpr =
    binary_entry<"_add_compact_mlinexpr", "other", add_compact_mlinexpr, np::ensure>;
const FastFn ep_add_compact_mlinexpr_compact =
    binary_entry<"_add_compact_mlinexpr_compact", "other", add_compact_mlinexpr_compact,
                 np::ensure>;
const FastFn ep_add_full_mlinexpr =
    binary_entry<"_add_full_mlinexpr", "other", add_full_mlinexpr, np::ensure>;
const FastFn ep_add_full_ndarray =
    binary_entry<"_add_full_ndarray", "other", add_full_ndarray, np::ensure>;
const FastFn ep_sub = binary_entry<"__sub__", "other", sub, np::ensure>;
const FastFn ep_rsub = binary_entry<"__rsub__", "other", rsub, np::ensure>;
const FastFn ep_isub = binary_entry<"__isub__", "other", isub, np::ensure>;
const FastFn ep_neg = unary_entry<"__neg__", neg, np::ensure>;
const FastFn ep_pos = unary_entry<"__pos__", pos, np::ensure>;
// The comparisons return the constraint object from compare; `>=` and `==` differ from `<=` only
// in the sense they pass.
const FastFn ep_le = binary_entry<"__le__", "rhs", compare<k_less_equal>, np::ensure>;
const FastFn ep_ge = binary_entry<"__ge__", "rhs", compare<k_greater_equal>, np::ensure>;
const FastFn ep_eq = binary_entry<"__eq__", "rhs", compare<k_equal>, np::ensure>;
const FastFn ep_ne = binary_entry<"__ne__", "rhs", inequality_refused<0>, np::ensure>;

}  // namespace zvk::gridexpr::mle
