// Internal interface of the linear expression array: state access, kernels and entry points.
#pragma once
#include <Python.h>
#include <cstdint>
#include <vector>
#include "fullform.h"
#include "gridexpr.h"

namespace zvk::gridexpr {

// MVar's reduction, model data and text form, which share their kernels with MLinExpr.
extern const FastFn mvar_repr;
PyObject *mvar_sum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *mvar_indexed_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kw);
extern const char kMVarSumDoc[];
// MVar's additive operators and its linear expression form.
extern const FastFn mvar_add, mvar_radd, mvar_sub, mvar_rsub, mvar_truediv, mvar_neg, mvar_pos,
    mvar_toexpr;

namespace mle {

// Evaluates a Python-level condition (1, 0, or -1 with an exception) only while assertions
// are on, and fails like ZVK_ASSERT.
#define MLE_ASSERT(expr, ret)                      \
    do {                                           \
        if (zvk::debug_enabled) {                  \
            int mle_r_ = (expr);                   \
            if (mle_r_ < 0) return ret;            \
            ZVK_ASSERT(mle_r_, ret);               \
        }                                          \
    } while (0)

namespace k {
extern Attr learr, matmulparts, const_, vararr, keep_compact, data, indices, indptr, copy,
    flatten, normalize, clear, add, getValue, getConstant, append, fill, reshape, X, T,
    has_sorted_indices, sorted_indices, sort_indices, toarray, dtype;
}
namespace g {
extern Global broadcast_shapes, matmul_shape, axis_to_axeslist, all_refs_match;
}

// ---- small helpers ----
PyRef sparse_module();
PyRef sparse_attr(const char *name);
// Calls `callable(*args, **{kwname: kwval ...})` with the keywords in order.
PyRef call_kw(PyObject *callable, std::initializer_list<PyObject *> args,
              std::initializer_list<const char *> kwnames,
              std::initializer_list<PyObject *> kwvals);
inline PyRef call(PyObject *callable, std::initializer_list<PyObject *> args) {
    return call_kw(callable, args, {}, {});
}
// Python's `a, b = seq` with its messages.
inline bool unpack2(PyObject *seq, PyRef out[2]) {
    return unpack_exact(seq, out, 2, SurplusText::expected_only);
}
// 1 when `o == v`, 0 otherwise, -1 with an exception.
int equals_int(PyObject *o, long v);
// `_keep_compact == 1` read on `holder` (a class or an instance).
int keep_compact(PyObject *holder);
// A 0-d object array holding `item` itself.
PyRef zero_d(PyObject *item);
// A new object array of the shape, every cell None.
PyRef empty_objects(int nd, const npy_intp *dims);
// Reads a shape tuple (sequence of ints) into dims.
bool read_dims(PyObject *shape, std::vector<npy_intp> &dims);
// The text of `o` as format() gives it.
PyRef format_text(PyObject *o);
// Gives the error now set the context `handled` (taken by PyErr_GetRaisedException), as a
// raise inside an except block does; with no error set, `handled` is raised again.
void set_context(PyObject *handled);

// ---- LinExpr elements ----
inline bool is_linexpr(PyObject *o) { return o && PyObject_TypeCheck(o, LinExprType); }
inline LinExprObject *as_le(PyObject *o) { return reinterpret_cast<LinExprObject *>(o); }
// TypeError for anything but a LinExpr (None included).
int expect_le(PyObject *o);
// Replaces an element's whole content: the constant, the two term lists (moved in) and no
// pending part. The old values are released only afterwards.
void set_le_fields(LinExprObject *le, double constant, PyRef coeffs, PyRef vars);

// ---- state ----
// The `_is_compact` test with its assertions: 1 compact, 0 full, -1 error.
int is_compact(PyObject *self);
// `_learr` checked as an object ndarray (a new reference), TypeError otherwise.
PyRef object_learr(PyObject *self);
// An MVar's `_vararr` checked alike.
PyRef object_vararr(PyObject *mvar);
PyArrayObject *checked_object_array(PyObject *arr, const char *what);

// The compact constructor through `cls` (the keywords matmulparts and b).
PyRef new_compact(PyObject *cls, PyObject *parts, PyObject *b);
// The full constructor through `cls`, adopting `arr`.
PyRef new_full(PyObject *cls, PyObject *arr);
// The class MLinExpr as the namespace binds it now (borrowed).
PyObject *mlinexpr_class();
// The operands' combination plus `offset` (and the float64 array `offsets`, when given) in new
// cells, wrapped as an MLinExpr of that class; ff's outcome.
int sum_cells(std::initializer_list<ff::Operand> ops, PyRef *out, double offset = 0.0,
              PyArrayObject *offsets = nullptr);
// The temporary constraint `self <sense> rhs` of an expression array, VavoVidozo(self, sense,
// rhs).
PyRef pending_constraint(PyObject *vv, PyObject *self, PyObject *sense, PyObject *rhs);

PyRef zeros_full(PyObject *cls, PyObject *shape);
PyRef zeros_full_dims(PyObject *cls, int nd, const npy_intp *dims);
PyRef zeros(PyObject *cls, PyObject *shape);
int allows_compact(PyObject *shape);
int concat_parts(PyObject *self);
PyRef to_full(PyObject *self);
int convert_to_full(PyObject *self);
// self.copy(); with `share` a compact copy holds its part matrix over the same arrays, made
// read-only (shared_csr), for results that the caller changes only through the operators.
PyRef copy_expr(PyObject *self, bool share = false);
PyRef copy_full(PyObject *self);
int add_matmul_part(PyObject *self, PyObject *A, PyObject *x);
// A numeric matrix whose values lie in one array, where they can be read in place: an ndarray,
// or a CSR or CSC matrix, whose `data` holds exactly its stored entries, is A itself; a sparse
// matrix of any other format gives its CSR form, a new matrix (DIA pads `data` beyond the
// matrix, DOK keeps no such array, LIL a list per row, COO may hold an entry in parts, and
// scipy's products of COO arrays drop the dimensions of a one-element result). A sparse array
// of one dimension, a vector, gives its dense form: its products are those of a dense vector,
// and it has no more entries than the variables it meets. Operators that check a sparse
// operand's values go on with this matrix, so that it is converted once and every format
// computes as CSR does; A never changes.
PyRef readable_matrix(PyObject *A);
// The values of readable_matrix(A): the ndarray itself, or the sparse matrix's `data` (None
// where it has none).
PyRef matrix_values(PyObject *A);
// 0 when A holds real coefficients (or is no numpy-typed matrix), TypeError otherwise.
int check_real_matrix(PyObject *A);
// 0 when A is no CSR or CSC matrix or its index arrays fit its shape; ValueError otherwise.
// scipy's conversions trust those arrays and write out of bounds when they do not fit.
int check_compressed(PyObject *A);
PyRef from_mvar(PyObject *cls, PyObject *mvar, bool force_full);
// 1 when from_mvar(cls, mvar, false) makes the full state, 0 the compact one, -1 on error.
int mvar_goes_full(PyObject *cls, PyObject *mvar);
// The full MLinExpr of an MVar (of exactly that class) times v, in one pass, where the
// expression of the variables is full and v finite; ff's outcome, kDecline otherwise.
int scaled_mvar(PyObject *mvar, double v, PyRef *out);
// mvar + sign * other in one pass for an MVar (of exactly that class) whose expression is full
// and a full MLinExpr or an MVar of exactly those classes; ff's outcome, kDecline otherwise.
int mvar_plus(PyObject *mvar, PyObject *other, double sign, PyRef *out);
PyRef from_var(PyObject *cls, PyObject *var);
PyRef from_linexpr(PyObject *cls, PyObject *le);
PyRef shape_of(PyObject *self);

// ---- operands of the arithmetic ----
// isinstance(o, <module-level class>), the class read now: 1, 0, -1.
int isinstance_global(PyObject *o, Global &cls);
// scipy.sparse.issparse(o): 1, 0, -1.
int is_sparse(PyObject *o);
// `_isscalar(o)` of the utility module: 1, 0, -1.
int is_number(PyObject *o);
// A numeric operand as a base-class C-ordered float64 array: booleans, integers and floats
// convert, object arrays must hold real numbers; complex, text, dates and the like are a
// TypeError, so nothing is truncated or parsed. With `own` the array is always a new one.
PyRef numeric_array(PyObject *arr, bool own);
// A broken internal invariant: AssertionError while assertions are on, ValueError otherwise,
// so that nothing is dropped silently under -O.
void invariant_failed(const char *what);
// The variable arrays of parts joined into one new 1-d object array; each must be a 1-d
// object array of `cols[i]` entries.
PyRef join_vars(const std::vector<PyObject *> &vararrs, const std::vector<npy_intp> &cols);
// scipy's CSR matrix of shape (m, n) over the three arrays, taken as they are.
PyRef csr_from_arrays(PyObject *data, PyObject *indices, PyObject *indptr, npy_intp m,
                      npy_intp n);
// A compact part's matrix for a second expression: a new CSR matrix over the same arrays,
// which both then hold read-only. Every in-place writer copies a read-only array first, so
// neither expression can change the other; a matrix of another layout is copied.
PyRef shared_csr(PyObject *A);
// Makes an array read-only, and the array owning its memory when it is a view.
void freeze(PyObject *arr);
// The CSR matrix of m rows stacking the parts side by side, left to right; a part marked
// `repeat` has one row, which every row of the result repeats.
struct StackPart {
    PyObject *A;
    bool repeat;
};
PyRef stack_csr(const std::vector<StackPart> &parts, npy_intp m, std::vector<npy_intp> *cols);
// The first (merged) part of a compact expression as (A, x); false with an error.
bool single_part(PyObject *self, PyRef ax[2]);
// Whether the part (A, x._vararr) has m rows and one column per variable; an error otherwise.
bool part_fits(PyObject *A, PyObject *vararr, npy_intp m);

// ---- in-place addition (returns self, NotImplemented, or null) ----
PyRef iadd(PyObject *self, PyObject *other);
int iadd_full_mlinexpr(PyObject *self, PyObject *other);
int iadd_full_ndarray(PyObject *self, PyObject *other);
int iadd_full_scalar(PyObject *self, PyObject *other);

// ---- addition and subtraction (a new object, NotImplemented, or null) ----
PyRef add(PyObject *self, PyObject *other);

// ---- integer index arrays of any width, read without wrapping ----
class IndexArray {
public:
    bool load(PyObject *obj, const char *what);
    npy_intp size() const { return n_; }
    int64_t operator[](npy_intp i) const { return p32_ ? (int64_t)p32_[i] : p64_[i]; }
    // The entries as they are held: exactly one of the two is set.
    const int32_t *i32() const { return p32_; }
    const int64_t *i64() const { return p64_; }

private:
    PyRef arr_;
    const int32_t *p32_ = nullptr;
    const int64_t *p64_ = nullptr;
    npy_intp n_ = 0;
};

// A compressed sparse matrix read in place: data as float64, index arrays of any width,
// with its structure checked against its shape.
struct Compressed {
    npy_intp major = 0, minor = 0;  // rows and columns for CSR, columns and rows for CSC
    IndexArray indptr, indices;
    PyRef data_arr;
    const double *data = nullptr;
    // Reads A (rows x cols) whose compressed axis is rows when `by_rows`.
    bool load(PyObject *A, bool by_rows);
    // The slice of major line i, checked: start/end within the stored entries.
    bool line(npy_intp i, npy_intp *s, npy_intp *e) const;
    // The minor index of entry k, checked against the minor dimension.
    bool minor_index(npy_intp k, npy_intp *out) const;
};

// ---- sparse conversions over the index arrays ----
// 1 when A is a two-dimensional CSR matrix whose data converts to float64 exactly, the form
// that the conversions below take; 0 for anything else, which scipy converts instead.
int plain_csr(PyObject *A);
// The CSR matrix of A.T (A plain) with float64 data and the entries of every row in ascending
// column order, equal ones in stored order: the matrix scipy's conversion of A.T gives. Its
// values and columns are new and read-only.
PyRef csr_transpose(PyObject *A);
// A new COO float64 matrix holding A's (plain) stored entries in stored order, as scipy's
// copying conversion gives it: over new arrays, or over A's own values and columns where
// they are read-only and nothing else can write them.
PyRef coo_of_csr(PyObject *A);

// Runs a two-operand iterator made with an external loop to its end and frees it:
// fn(char *a, char *b) sees every pair of cells and returns 0 to go on. -1 with an exception.
template <typename F>
int drive_pair(NpyIter *it, F &&fn) {
    return np::drive(it, 2, [&](char **p) { return fn(p[0], p[1]); });
}

// Walks two operands in lockstep through numpy's iterator (external loop, references and
// zero size allowed); fn(char *a, char *b) returns 0 to go on. -1 with an exception set.
template <typename F>
int pair_loop(PyArrayObject *a, npy_uint32 fa, PyArrayObject *b, npy_uint32 fb, npy_uint32 flags,
              PyArray_Descr **dtypes, NPY_CASTING casting, F &&fn) {
    PyArrayObject *ops[2] = {a, b};
    npy_uint32 opf[2] = {fa, fb};
    return drive_pair(
        NpyIter_MultiNew(2, ops,
                         flags | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK | NPY_ITER_ZEROSIZE_OK,
                         NPY_KEEPORDER, casting, opf, dtypes),
        fn);
}

inline PyObject *cell_obj(char *p) {
    PyObject *o = *reinterpret_cast<PyObject **>(p);
    return o ? o : Py_None;
}

// Whether two arrays' memory ranges overlap. numpy's indexing either hands back a view of
// its source or fills a new buffer, which cannot overlap a live array, so this tells what
// numpy did where the result's `base` does not (an advanced index after a slice).
inline bool shares_memory(PyArrayObject *a, PyArrayObject *b) {
    if (PyArray_SIZE(a) == 0 || PyArray_SIZE(b) == 0) return false;
    auto extent = [](PyArrayObject *arr, char **lo, char **hi) {
        char *l = PyArray_BYTES(arr), *h = l;
        for (int d = 0; d < PyArray_NDIM(arr); d++) {
            npy_intp span = PyArray_STRIDE(arr, d) * (PyArray_DIM(arr, d) - 1);
            if (span > 0) h += span; else l += span;
        }
        *lo = l;
        *hi = h + PyArray_ITEMSIZE(arr);
    };
    char *alo, *ahi, *blo, *bhi;
    extent(a, &alo, &ahi);
    extent(b, &blo, &bhi);
    return alo < bhi && blo < ahi;
}

// Reads cell i of a one-dimensional object array (NULL reads as None); borrowed.
inline PyObject *obj_at(PyArrayObject *a, npy_intp i) {
    PyObject *o = *reinterpret_cast<PyObject **>(PyArray_BYTES(a) + i * PyArray_STRIDES(a)[0]);
    return o ? o : Py_None;
}
inline PyObject *obj_at2(PyArrayObject *a, npy_intp i, npy_intp j) {
    PyObject *o = *reinterpret_cast<PyObject **>(PyArray_BYTES(a) + i * PyArray_STRIDES(a)[0] +
                                                 j * PyArray_STRIDES(a)[1]);
    return o ? o : Py_None;
}

// ---- shared with the quadratic expression array ----
// One entry per dimension of `arr` (-1 summed, else its place in the result) and the kept
// dimensions; an axis the utility rejects becomes ZarvikError(-1, "Invalid axis ...").
bool axes_of(PyArrayObject *arr, PyObject *axis, std::vector<int> &axes,
             std::vector<npy_intp> &dims);
// The text of an array with numpy's closing dtype argument cut off.
PyRef cut_dtype(PyObject *text);
// repr(arr) under numpy.printoptions(formatter={"object": " " + str(o)}), and the given
// summarising threshold if any.
PyRef repr_with_blank_objects(PyObject *arr, PyObject *threshold = nullptr);
// The solution values X of a variable handle's variables, a float64 array.
PyRef solution_of(PyObject *x);

// Walks the source cells together with the result cell each one is summed into.
template <typename F>
int reduce_into(PyArrayObject *src, PyArrayObject *dst, std::vector<int> &axes, F &&fn) {
    int nd = PyArray_NDIM(src);
    if (nd == 0) {
        if (PyArray_SIZE(dst) != 1) {
            PyErr_SetString(PyExc_ValueError, "a sum of a 0-d array has one element");
            return -1;
        }
        return fn(cell_obj(PyArray_BYTES(src)), cell_obj(PyArray_BYTES(dst)));
    }
    PyArrayObject *ops[2] = {src, dst};
    npy_uint32 opf[2] = {NPY_ITER_READONLY, NPY_ITER_READWRITE};
    int *op_axes[2] = {nullptr, axes.data()};
    NpyIter *it = NpyIter_AdvancedNew(
        2, ops,
        NPY_ITER_REFS_OK | NPY_ITER_REDUCE_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
        NPY_KEEPORDER, NPY_NO_CASTING, opf, nullptr, nd, op_axes, nullptr, 0);
    return drive_pair(it, [&](char *ps, char *pd) { return fn(cell_obj(ps), cell_obj(pd)); });
}


// Fn with its last argument, a side or form flag, bound: in the shape the entry templates run.
template <auto Fn, bool Flag>
auto sided(PyObject *self, PyObject *other) -> decltype(Fn(self, other, Flag)) {
    return Fn(self, other, Flag);
}

// Entry points of the members, in the vectorcall shape of the class builder.
PyObject *ep_from_compact_affine_expr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_from_matmul_right, ep_from_matmul_left, ep_from_matmul_right_ndarray,
    ep_from_matmul_right_spmatrix, ep_from_matmul_left_ndarray, ep_from_matmul_left_spmatrix;
PyObject *ep_from_mvar(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_mvar_compact(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_mvar_full(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_var(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_linexpr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_linexprs(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_iadd;
extern const FastFn ep_add, ep_radd, ep_add_compact_mlinexpr, ep_add_compact_mlinexpr_compact,
    ep_add_full_mlinexpr, ep_add_full_ndarray, ep_sub, ep_rsub, ep_isub, ep_neg, ep_pos, ep_le,
    ep_ge, ep_eq, ep_ne;
extern const FastFn ep_iadd_compact_mlinexpr_compact, ep_iadd_compact_var,
    ep_iadd_compact_linexpr, ep_iadd_compact_mlinexpr, ep_iadd_full_scalar, ep_iadd_full_ndarray,
    ep_iadd_full_mlinexpr;
extern const FastFn ep_getitem;
extern const FastFn ep_item;
PyObject *ep_setitem(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_setitem_linexpr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_setitem_mlinexpr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_setitem_iaddable(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_sum(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_getValue;
extern const FastFn ep_getConstant;
extern const FastFn ep_repr;
PyObject *ep_init(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_is_compact;
PyObject *ep_allows_compact(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_zeros(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_zeros_full(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_concat_matmulparts;
extern const FastFn ep_extract_Axb;
extern const FastFn ep_convert_to_full;
extern const FastFn ep_to_full;
PyObject *ep_add_matmul_part(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_ndim;
extern const FastFn ep_shape;
extern const FastFn ep_size;
extern const FastFn ep_leading_adim;
extern const FastFn ep_clear;
extern const FastFn ep_clear_compact;
extern const FastFn ep_clear_full;
extern const FastFn ep_copy;
extern const FastFn ep_copy_compact;
extern const FastFn ep_copy_full;
extern const FastFn ep_flatten;
extern const FastFn ep_normalize;
int all_linexpr(PyArrayObject *arr);
PyRef from_mvar_compact(PyObject *cls, PyObject *x);
PyRef from_mvar_full(PyObject *cls, PyObject *x);

}  // namespace mle
}  // namespace zvk::gridexpr
