// MLinExpr's two states: construction, queries, parts, conversion, copies, zeros, maintenance.
#include "fullform.h"
#include "mlinexpr.h"

namespace zvk::gridexpr::mle {

namespace k {
// Attribute handles shared by this file. A compact expression keeps its state in _matmulparts (a
// list of (A, x) pairs) and _const (the array b), with _learr None. A full one keeps an object
// array of elements in _learr, with the other two None. Every state change below sets all three
// together.
Attr learr("_learr"), matmulparts("_matmulparts"), const_("_const"), vararr("_vararr"),
    keep_compact("_keep_compact"), data("data"), indices("indices"), indptr("indptr"),
    copy("copy"), flatten("_flatten"), normalize("_normalize"), clear("clear"), add("add"),
    getValue("getValue"), getConstant("getConstant"), append("append"), fill("fill"),
    reshape("reshape"), X("X"), T("T"), has_sorted_indices("has_sorted_indices"),
    sorted_indices("sorted_indices"), sort_indices("sort_indices"), toarray("toarray"),
    dtype("dtype");
}
namespace g {
// Module-level helpers looked up by name; _broadcast_shapes turns a shape argument into the tuple
// that zeros reads.
Global broadcast_shapes("_broadcast_shapes"), matmul_shape("_matmul_shape"),
    axis_to_axeslist("_axis_to_axeslist"), all_refs_match("_all_refs_match");
}

// ---------------------------------------------------------------- helpers

PyRef sparse_module() { return import_module("scipy.sparse"); }

// Imports scipy.sparse and returns the named attribute. An empty reference means a Python error is
// set.
PyRef sparse_attr(const char *name) {
    PyRef sp = sparse_module();
    if (!sp) return {};
    return getattr_name(sp.get(), name);
}

// Calls callable with positional args then keyword args via vectorcall. kwnames and kwvals must
// have the same length and order. For example, call_kw(csr, {A}, {"dtype", "copy"}, {f64,
// Py_False}) builds the stack [A, f64, False] and the names tuple ("dtype", "copy").
PyRef call_kw(PyObject *callable, std::initializer_list<PyObject *> args,
              std::initializer_list<const char *> kwnames,
              std::initializer_list<PyObject *> kwvals) {
    // Keyword values follow the positionals on one stack, and only the positional count is passed
    // as nargs, as vectorcall requires.
    std::vector<PyObject *> stack(args);
    stack.insert(stack.end(), kwvals.begin(), kwvals.end());
    PyRef names;
    if (kwnames.size()) {
        names = steal(PyTuple_New((Py_ssize_t)kwnames.size()));
        if (!names) return {};
        Py_ssize_t i = 0;
        for (const char *n : kwnames) {
            PyObject *s = PyUnicode_InternFromString(n);
            if (!s) return {};
            // The tuple steals s. If a later name fails, the partly filled tuple is released by
            // names, whose empty slots are NULL.
            PyTuple_SET_ITEM(names.get(), i++, s);
        }
    }
    return steal(PyObject_Vectorcall(callable, stack.data(), (size_t)args.size(), names.get()));
}

// Returns 1, 0 or -1 like PyObject_RichCompareBool. Because it uses ==, 1.0 and True both match 1.
int equals_int(PyObject *o, long v) {
    PyRef n = steal(PyLong_FromLong(v));
    if (!n) return -1;
    return PyObject_RichCompareBool(o, n.get(), Py_EQ);
}

// Reads _keep_compact from an instance or class. Only a value equal to 1 counts as true, so 2, 0
// or None all give 0.
int keep_compact(PyObject *holder) {
    PyRef v = k::keep_compact.get(holder);
    if (!v) return -1;
    return equals_int(v.get(), 1);
}

// PyArray_Empty fills object cells with None, so callers that write a cell first release the None
// held there.
PyRef empty_objects(int nd, const npy_intp *dims) {
    if (!np::ensure()) return {};
    PyArray_Descr *d = PyArray_DescrFromType(NPY_OBJECT);
    if (!d) return {};
    return steal(PyArray_Empty(nd, const_cast<npy_intp *>(dims), d, 0));
}

// Wraps item in a 0-d object array by swapping a new reference into its single cell. The None
// released is the one PyArray_Empty put there.
PyRef zero_d(PyObject *item) {
    PyRef a = empty_objects(0, nullptr);
    if (!a) return {};
    PyObject **cell = reinterpret_cast<PyObject **>(PyArray_DATA((PyArrayObject *)a.get()));
    PyRef old = steal(*cell);
    *cell = Py_NewRef(item);
    return a;
}

// Reads a shape into extents through __index__. For example, (2, 3) gives {2, 3}, (2, -1) raises
// ValueError, 2.5 raises TypeError, and more than NPY_MAXDIMS entries raises before any entry is
// read.
bool read_dims(PyObject *shape, std::vector<npy_intp> &dims) {
    PyRef seq = steal(PySequence_Fast(shape, "shape must be a sequence of ints"));
    // a tuple of its own: __index__ of an entry may run code that changes a list
    if (seq && PyList_Check(seq.get())) seq = steal(PyList_AsTuple(seq.get()));
    if (!seq) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n > NPY_MAXDIMS) {
        PyErr_Format(PyExc_ValueError, "shape has %zd dimensions, more than numpy allows", n);
        return false;
    }
    dims.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef idx = steal(PyNumber_Index(PySequence_Fast_GET_ITEM(seq.get(), i)));
        if (!idx) return false;
        // An entry beyond Py_ssize_t makes PyLong_AsSsize_t raise OverflowError, reported here as
        // -1 with an error set.
        Py_ssize_t v = PyLong_AsSsize_t(idx.get());
        if (v == -1 && PyErr_Occurred()) return false;
        if (v < 0) {
            PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
            return false;
        }
        dims[(size_t)i] = v;
    }
    return true;
}

// Same as format(o) with an empty format spec; an empty reference means the formatting raised.
PyRef format_text(PyObject *o) { return steal(PyObject_Format(o, nullptr)); }

// Takes ownership of handled and chains it under the error now raised. With no error raised,
// handled itself becomes the current error. Otherwise it becomes that error's __context__, because
// both SetContext and SetRaisedException steal their argument.
void set_context(PyObject *handled) {
    if (!handled) return;
    PyObject *now = PyErr_GetRaisedException();
    if (!now) {
        PyErr_SetRaisedException(handled);
        return;
    }
    PyException_SetContext(now, handled);
    PyErr_SetRaisedException(now);
}

// ---------------------------------------------------------------- elements

int expect_le(PyObject *o) {
    // Returns 0 for a LinExpr. Otherwise it sets TypeError naming both types, with each name cut
    // to 200 characters.
    if (is_linexpr(o)) return 0;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name,
                 LinExprType->tp_name);
    return -1;
}

// New term lists (moved in) in place of an element's; the old ones are released last, as that
// may run code which must see a consistent element.
static void set_terms(LinExprObject *le, PyRef coeffs, PyRef vars) {
    // steal takes over the element's references, so oc and ov own the old lists until this
    // function returns. They are released only after both new pointers are stored.
    PyRef oc = steal(le->coeffs), ov = steal(le->vars);
    le->coeffs = coeffs.release();
    le->vars = vars.release();
}

void set_le_fields(LinExprObject *le, double constant, PyRef coeffs, PyRef vars) {
    // Releasing an old value may run arbitrary code, which must see a consistent element.
    PyRef op = steal(le->pending);
    // All fields are written before op goes out of scope, so code run by releasing the old pending
    // sees the new constant and terms.
    le->constant = constant;
    le->pending = Py_NewRef(Py_None);
    set_terms(le, std::move(coeffs), std::move(vars));
}

// ---------------------------------------------------------------- state

int is_compact(PyObject *self) {
    // Compact means _matmulparts is not None. In debug mode, _const must then be set and _learr
    // None, and the reverse when full. Returns 1, 0 or -1.
    PyRef parts = k::matmulparts.get(self);
    if (!parts) return -1;
    bool c = parts.get() != Py_None;
    if (debug_enabled) {
        PyRef cnst = k::const_.get(self);
        if (!cnst) return -1;
        ZVK_ASSERT((cnst.get() != Py_None) == c, -1);
        PyRef learr = k::learr.get(self);
        if (!learr) return -1;
        ZVK_ASSERT((learr.get() == Py_None) == c, -1);
    }
    return c ? 1 : 0;
}

// Returns arr cast to PyArrayObject as a borrowed pointer, but only for an ndarray (subclasses
// included) of dtype object. Anything else, None included, raises TypeError.
PyArrayObject *checked_object_array(PyObject *arr, const char *what) {
    if (!np::ensure()) return nullptr;
    if (!PyArray_Check(arr) || PyArray_TYPE((PyArrayObject *)arr) != NPY_OBJECT) {
        PyErr_Format(PyExc_TypeError, "%s must be a numpy array of dtype object, not %.200s",
                     what, Py_TYPE(arr)->tp_name);
        return nullptr;
    }
    return (PyArrayObject *)arr;
}

// On a compact expression _learr is None, so this raises TypeError rather than returning it.
PyRef object_learr(PyObject *self) {
    PyRef a = k::learr.get(self);
    if (!a || !checked_object_array(a.get(), "the element array _learr")) return {};
    return a;
}

// Same check for an MVar's variable array, which to_full and concat_parts read cell by cell.
PyRef object_vararr(PyObject *mvar) {
    PyRef v = k::vararr.get(mvar);
    if (!v || !checked_object_array(v.get(), "the variable array _vararr")) return {};
    return v;
}

PyObject *mlinexpr_class() { return names::MLinExpr.get_borrowed(); }

// Constructs cls(matmulparts=parts, b=b), which takes the compact branch of ep_init.
PyRef new_compact(PyObject *cls, PyObject *parts, PyObject *b) {
    return call_kw(cls, {}, {"matmulparts", "b"}, {parts, b});
}

// The single positional argument binds to wraponly in ep_init, giving the full form.
PyRef new_full(PyObject *cls, PyObject *arr) { return call(cls, {arr}); }

// The array that carries the expression's shape: `_const` when compact, `_learr` when full.
// Anything but an ndarray raises: its shape could lead back to this expression without end.
static PyRef state_array(PyObject *self, int *compact) {
    int c = is_compact(self);
    if (c < 0 || !np::ensure()) return {};
    *compact = c;
    // A compact expression's shape is that of its constant array b; a full one's is that of its
    // element array.
    PyRef arr = c ? k::const_.get(self) : k::learr.get(self);
    if (arr && !PyArray_Check(arr.get())) {
        PyErr_Format(PyExc_TypeError, "the %s of MLinExpr must be a numpy array, not %.200s",
                     c ? "constant array _const" : "element array _learr",
                     Py_TYPE(arr.get())->tp_name);
        return {};
    }
    return arr;
}

// In debug mode it also asserts a compact constant is not an np.matrix, whose shape is always
// two-dimensional whatever the data.
PyRef shape_of(PyObject *self) {
    int c;
    PyRef arr = state_array(self, &c);
    if (!arr) return {};
    if (c && debug_enabled) {
        PyRef matrix = numpy_attr("matrix");
        if (!matrix) return {};
        int r = PyObject_IsInstance(arr.get(), matrix.get());
        if (r < 0) return {};
        ZVK_ASSERT(!r, {});
    }
    return keys::shape.get(arr.get());
}

// Compact form needs at most two dimensions and at most one extent above 1. For example, (), (5,),
// (1, 7) and (7, 1) qualify, while (2, 3) and (1, 1, 1) do not. Extents are compared with Python's
// >, so any comparable entries are counted.
int allows_compact(PyObject *shape) {
    Py_ssize_t n = PyObject_Size(shape);
    if (n < 0) return -1;
    PyRef it = steal(PyObject_GetIter(shape));
    if (!it) return -1;
    PyRef one = steal(PyLong_FromLong(1));
    if (!one) return -1;
    Py_ssize_t big = 0;
    while (PyRef d = steal(PyIter_Next(it.get()))) {
        int gt = PyObject_RichCompareBool(d.get(), one.get(), Py_GT);
        if (gt < 0) return -1;
        big += gt;
    }
    // PyIter_Next returns NULL both at the end and on error, so the error state is checked after
    // the loop.
    if (PyErr_Occurred()) return -1;
    return n <= 2 && big <= 1;
}

// ---------------------------------------------------------------- zeros

PyRef zeros_full_dims(PyObject *cls, int nd, const npy_intp *dims) {
    // The expression wraps the cell array that ff::empty_cells builds for these extents.
    PyRef arr = ff::empty_cells(nd, dims, false);
    return arr ? new_full(cls, arr.get()) : PyRef();
}

PyRef zeros_full(PyObject *cls, PyObject *shape) {
    PyRef bs = g::broadcast_shapes.get();
    if (!bs) return {};
    // The shape is normalised by _broadcast_shapes before its extents are read.
    PyRef norm = call(bs.get(), {shape});
    if (!norm) return {};
    std::vector<npy_intp> dims;
    if (!read_dims(norm.get(), dims)) return {};
    return zeros_full_dims(cls, (int)dims.size(), dims.data());
}

// Builds a compact zero only when the class's _keep_compact is 1 and the normalised shape allows
// compact form. In that case there are no parts and b is float64 zeros. For example, (3,) gives
// parts [] and b = [0., 0., 0.], whereas (2, 3) or a class without the flag builds a full zero.
PyRef zeros(PyObject *cls, PyObject *shape) {
    if (!np::ensure()) return {};
    PyRef bs = g::broadcast_shapes.get();
    if (!bs) return {};
    PyRef norm = call(bs.get(), {shape});
    if (!norm) return {};
    int kc = keep_compact(cls);
    if (kc < 0) return {};
    if (kc) {
        int ac = allows_compact(norm.get());
        if (ac < 0) return {};
        if (ac) {
            std::vector<npy_intp> dims;
            if (!read_dims(norm.get(), dims)) return {};
            // PyArray_Zeros steals the descriptor reference from PyArray_DescrFromType, so it is
            // not released here.
            PyRef b = steal(PyArray_Zeros((int)dims.size(), dims.data(),
                                          PyArray_DescrFromType(NPY_DOUBLE), 0));
            PyRef parts = steal(PyList_New(0));
            if (!b || !parts) return {};
            return new_compact(cls, parts.get(), b.get());
        }
    }
    return zeros_full(cls, norm.get());
}

// ---------------------------------------------------------------- coefficient matrices

PyRef readable_matrix(PyObject *A) {
    // Dense arrays pass through as they are. An object with a string format attribute is treated
    // as sparse: a one-dimensional one becomes dense via toarray, csr and csc pass, and any other
    // format converts with tocsr. Objects without a string format are left for scipy to reject or
    // accept.
    static Attr format("format"), tocsr("tocsr");
    if (PyArray_Check(A)) return borrow(A);
    PyObject *f = nullptr;
    // Returns 0 with f NULL when the attribute is absent, which is not an error here.
    if (_PyObject_LookupAttr(A, format.key(), &f) < 0) return {};
    PyRef fmt = steal(f);
    if (!fmt || !PyUnicode_Check(fmt.get())) return borrow(A);  // no sparse matrix: scipy decides
    PyRef nd = keys::ndim.get(A);
    int vector = nd ? equals_int(nd.get(), 1) : -1;
    if (vector < 0) return {};
    if (vector) return call_method(A, k::toarray);
    if (PyUnicode_CompareWithASCIIString(fmt.get(), "csr") == 0 ||
        PyUnicode_CompareWithASCIIString(fmt.get(), "csc") == 0)
        return borrow(A);
    return call_method(A, tocsr);
}

// The cells whose values need checking: the readable array itself, or a sparse matrix's data. None
// is returned when it has no data attribute.
PyRef matrix_values(PyObject *A) {
    PyRef r = readable_matrix(A);
    if (!r || PyArray_Check(r.get())) return r;
    PyObject *d = nullptr;
    if (_PyObject_LookupAttr(r.get(), k::data.key(), &d) < 0) return {};
    return d ? steal(d) : none();
}

// Coefficients must be real numbers, as LinExpr takes them: converting a complex, text or
// object matrix to float64 would drop imaginary parts or read None as NaN without a word.
int check_real_matrix(PyObject *A) {
    // Returns 0 to accept and -1 with an error set. Bool, signed, unsigned and float dtypes pass.
    // Complex, text, datetime and other kinds raise TypeError naming the dtype. An object dtype
    // passes only if every cell converts through float().
    if (!np::ensure()) return -1;
    PyObject *dt = nullptr;
    if (_PyObject_LookupAttr(A, k::dtype.key(), &dt) < 0) return -1;
    PyRef dtype = steal(dt);
    // With no dtype, or one that is not a numpy descriptor, acceptance is left to csr_matrix's
    // conversion.
    if (!dtype || !PyArray_DescrCheck(dtype.get())) return 0;  // scipy decides
    char kind = ((PyArray_Descr *)dtype.get())->kind;
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return 0;
    if (kind != 'O') {
        PyRef text = steal(PyObject_Str(dtype.get()));
        if (text)
            PyErr_Format(PyExc_TypeError, "coefficients must be real numbers, not %U", text.get());
        return -1;
    }
    // An object matrix is read element by element: dense cells, or a sparse matrix's values.
    PyRef cells = matrix_values(A);
    if (!cells) return -1;
    // The sparse values may not be an object ndarray even when the matrix's dtype is; those are
    // left to the conversion too.
    if (!PyArray_Check(cells.get()) || PyArray_TYPE((PyArrayObject *)cells.get()) != NPY_OBJECT)
        return 0;
    return np::for_each_object_readonly((PyArrayObject *)cells.get(), [](PyObject *o) {
        // A NULL cell is read as None, which makes PyFloat_AsDouble raise TypeError. -1.0 alone is
        // a valid value, so only -1.0 with an error set fails.
        double d = PyFloat_AsDouble(o ? o : Py_None);
        return d == -1.0 && PyErr_Occurred() ? -1 : 0;
    });
}

namespace {

// Whether the lines of c ascend within the stored entries and every index they delimit lies in
// the minor dimension, in branch-free passes that vectorise: a matrix of millions of entries
// is read once at memory speed, and its culprit is searched only when something is off.
template <typename P, typename I>
bool compressed_ok(const Compressed &c, const P *ptr, const I *idx) {
    // Only entries below both the indices length and the data length can be read, so the last
    // indptr value must not pass the shorter of the two.
    npy_intp limit = std::min<npy_intp>(c.indices.size(),
                                        PyArray_SIZE((PyArrayObject *)c.data_arr.get()));
    // With no lines, indptr holds one entry and there is nothing to delimit.
    if (c.major == 0) return true;
    // Casting to int64 lets int32 and int64 indptr compare with the npy_intp limit the same way.
    int bad = ptr[0] < 0 || (int64_t)ptr[c.major] > (int64_t)limit;
    // bad accumulates with |= instead of returning early, keeping the loop free of branches.
    // Together with the first and last checks, ascending lines keep every k below within [0,
    // limit).
    for (npy_intp i = 0; i < c.major; i++) bad |= ptr[i + 1] < ptr[i];
    if (bad) return false;
    const uint64_t minor = (uint64_t)c.minor;
    for (npy_intp k = (npy_intp)ptr[0], e = (npy_intp)ptr[c.major]; k < e; k++)
        bad |= (uint64_t)(int64_t)idx[k] >= minor;
    return !bad;
}

template <typename P>
bool compressed_ok(const Compressed &c, const P *ptr) {
    // i32() is non-null when the indices are stored as int32, otherwise the int64 view is used.
    return c.indices.i32() ? compressed_ok(c, ptr, c.indices.i32())
                           : compressed_ok(c, ptr, c.indices.i64());
}

bool compressed_ok(const Compressed &c) {
    // Picks the instantiation by indptr's width, then by indices' width: four combinations in all.
    return c.indptr.i32() ? compressed_ok(c, c.indptr.i32()) : compressed_ok(c, c.indptr.i64());
}

}  // namespace

// Returns 0 for anything that is not csr or csc, and for well-formed ones. When the fast pass
// finds a flaw, the lines are walked with the checking accessors, which raise ValueError naming
// the first bad indptr pair or index.
int check_compressed(PyObject *A) {
    static Attr format("format");
    PyObject *f = nullptr;
    if (_PyObject_LookupAttr(A, format.key(), &f) < 0) return -1;
    PyRef fmt = steal(f);
    if (!fmt || !PyUnicode_Check(fmt.get())) return 0;
    bool csr = PyUnicode_CompareWithASCIIString(fmt.get(), "csr") == 0;
    if (!csr && PyUnicode_CompareWithASCIIString(fmt.get(), "csc") != 0) return 0;
    Compressed c;
    if (!c.load(A, csr)) return -1;
    if (compressed_ok(c)) return 0;
    for (npy_intp i = 0; i < c.major; i++) {
        npy_intp s, e, col;
        if (!c.line(i, &s, &e)) return -1;
        for (npy_intp t = s; t < e; t++)
            if (!c.minor_index(t, &col)) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- parts

int add_matmul_part(PyObject *self, PyObject *A, PyObject *x) {
    // Appends the pair (A converted to a float64 csr_matrix, x) to _matmulparts. Debug mode
    // asserts that A is 2-D with one row per cell of the constant and one column per entry of the
    // 1-D x, and that the constant is non-empty.
    if (!np::ensure()) return -1;
    if (debug_enabled) {
        PyRef andim = keys::ndim.get(A);
        if (!andim) return -1;
        MLE_ASSERT(equals_int(andim.get(), 2), -1);
        PyRef xndim = keys::ndim.get(x);
        if (!xndim) return -1;
        MLE_ASSERT(equals_int(xndim.get(), 1), -1);
        PyRef ashape = keys::shape.get(A), xshape = keys::shape.get(x);
        PyRef cnst = ashape && xshape ? k::const_.get(self) : PyRef();
        PyRef rows = cnst ? keys::size.get(cnst.get()) : PyRef();
        if (!rows) return -1;
        PyRef a0 = steal(PySequence_GetItem(ashape.get(), 0));
        if (!a0) return -1;
        MLE_ASSERT(PyObject_RichCompareBool(a0.get(), rows.get(), Py_EQ), -1);
        PyRef a1 = steal(PySequence_GetItem(ashape.get(), 1));
        PyRef x0 = a1 ? steal(PySequence_GetItem(xshape.get(), 0)) : PyRef();
        if (!x0) return -1;
        MLE_ASSERT(PyObject_RichCompareBool(a1.get(), x0.get(), Py_EQ), -1);
        PyRef ssize = cnst ? keys::size.get(cnst.get()) : PyRef();
        if (!ssize) return -1;
        MLE_ASSERT(PyObject_IsTrue(ssize.get()), -1);
    }
    // Both checks read A as given, before csr_matrix converts it.
    if (check_real_matrix(A) < 0 || check_compressed(A) < 0) return -1;
    PyRef csr = sparse_attr("csr_matrix");
    if (!csr) return -1;
    PyObject *f64 = (PyObject *)&PyDoubleArrType_Type;
    // copy=False lets scipy reuse A's arrays when they already fit, so the stored part may share
    // them with the caller's matrix.
    PyRef conv = call_kw(csr.get(), {A}, {"dtype", "copy"}, {f64, Py_False});
    if (!conv) return -1;
    PyRef part = steal(PyTuple_Pack(2, conv.get(), x));
    PyRef parts = part ? k::matmulparts.get(self) : PyRef();
    if (!parts) return -1;
    PyRef appendm = k::append.get(parts.get());
    if (!appendm) return -1;
    PyRef r = call(appendm.get(), {part.get()});
    return r ? 0 : -1;
}

// With two or more parts, replaces _matmulparts by a single part whose matrix is the parts'
// matrices joined side by side into one csr matrix and whose variables are their variable arrays
// joined into one MVar. This uses A1 x1 + A2 x2 = [A1 A2][x1; x2]; for example, (3, 2) and (3, 4)
// parts become one (3, 6) part over 6 variables.
int concat_parts(PyObject *self) {
    PyRef parts = k::matmulparts.get(self);
    if (!parts) return -1;
    Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return -1;
    // Zero or one part returns 0 before numpy is needed. With more, a failed ensure returns -1.
    if (n < 2 || !np::ensure()) return n < 2 ? 0 : -1;
    PyRef mats = steal(PyList_New(0)), arrs = steal(PyList_New(0));
    if (!mats || !arrs) return -1;
    PyRef it = steal(PyObject_GetIter(parts.get()));
    if (!it) return -1;
    PyRef zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    if (!zero || !one) return -1;
    while (PyRef p = steal(PyIter_Next(it.get()))) {
        PyRef A = steal(PyObject_GetItem(p.get(), zero.get()));
        // Each matrix's structure is checked again before hstack reads it.
        if (!A || check_compressed(A.get()) < 0 || PyList_Append(mats.get(), A.get()) < 0)
            return -1;
    }
    if (PyErr_Occurred()) return -1;
    // A second pass over the same parts collects each x's _vararr in the same order as the
    // matrices, so column blocks and variable blocks line up.
    it = steal(PyObject_GetIter(parts.get()));
    if (!it) return -1;
    while (PyRef p = steal(PyIter_Next(it.get()))) {
        PyRef x = steal(PyObject_GetItem(p.get(), one.get()));
        PyRef v = x ? k::vararr.get(x.get()) : PyRef();
        if (!v || PyList_Append(arrs.get(), v.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
    PyRef hstack = sparse_attr("hstack");
    if (!hstack) return -1;
    PyRef fmt = steal(PyUnicode_FromString("csr"));
    if (!fmt) return -1;
    PyRef A = call_kw(hstack.get(), {mats.get()}, {"format"}, {fmt.get()});
    if (!A) return -1;
    PyRef concat = numpy_attr("concatenate");
    PyRef joined = concat ? call(concat.get(), {arrs.get()}) : PyRef();
    if (!joined) return -1;
    PyRef mvar = names::MVar.get();
    if (!mvar) return -1;
    PyRef x = call(mvar.get(), {joined.get()});
    if (!x) return -1;
    PyRef part = steal(PyTuple_Pack(2, A.get(), x.get()));
    PyRef lst = part ? steal(PyList_New(1)) : PyRef();
    if (!lst) return -1;
    PyList_SET_ITEM(lst.get(), 0, part.release());
    // The attribute gets a new list; the old list object is not changed, so anything else holding
    // it keeps the separate parts.
    return k::matmulparts.set(self, lst.get());
}

// ---------------------------------------------------------------- sparse reading

bool IndexArray::load(PyObject *obj, const char *what) {
    // Holds a 1-D integer array as contiguous native int32 or int64. Native signed 4- or 8-byte
    // arrays are kept (made contiguous if needed). uint64 is copied after every value is checked
    // to fit int64. All other integer types and byte orders are converted to int64. The final
    // width chooses p32_ or p64_.
    if (!np::ensure()) return false;
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "the %s array of a sparse matrix must be an ndarray, not %.200s", what,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    PyArrayObject *a = (PyArrayObject *)obj;
    char kind = PyArray_DESCR(a)->kind;
    npy_intp isz = PyArray_ITEMSIZE(a);
    if (kind != 'i' && kind != 'u') {
        PyRef d = steal(PyObject_Repr((PyObject *)PyArray_DESCR(a)));
        PyErr_Format(PyExc_TypeError, "the %s array of a sparse matrix must hold integers, not %S",
                     what, d ? d.get() : Py_None);
        return false;
    }
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "the %s array of a sparse matrix must be one-dimensional",
                     what);
        return false;
    }
    bool native = PyArray_ISNOTSWAPPED(a);
    if (kind == 'i' && native && (isz == 4 || isz == 8)) {
        arr_ = steal((PyObject *)PyArray_GETCONTIGUOUS(a));
    } else if (kind == 'u' && isz == 8) {
        // PyArray_FromAny steals the descriptor reference and makes a C-contiguous read-only
        // array.
        arr_ = steal(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_UINT64), 1, 1,
                                     NPY_ARRAY_CARRAY_RO, nullptr));
        if (!arr_) return false;
        const uint64_t *p = (const uint64_t *)PyArray_DATA((PyArrayObject *)arr_.get());
        for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)arr_.get()); i < n; i++) {
            // A value such as 2^63 would turn negative as int64 and is rejected here.
            if (p[i] > (uint64_t)INT64_MAX) {
                PyErr_Format(PyExc_ValueError,
                             "the %s array of a sparse matrix holds %llu, which is not a valid "
                             "index", what, (unsigned long long)p[i]);
                return false;
            }
        }
        // The converted array is int64, whatever the input's item size was.
        isz = 8;
    } else {
        // Narrower integers and other byte orders widen to int64 without loss.
        arr_ = steal(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_INT64), 1, 1,
                                     NPY_ARRAY_CARRAY_RO, nullptr));
        isz = 8;
    }
    if (!arr_) return false;
    PyArrayObject *c = (PyArrayObject *)arr_.get();
    n_ = PyArray_SIZE(c);
    if (isz == 4) {
        p32_ = (const int32_t *)PyArray_DATA(c);
    } else {
        p64_ = (const int64_t *)PyArray_DATA(c);
    }
    return true;
}

// Reads one shape entry via __index__. It raises OverflowError past Py_ssize_t and ValueError when
// negative.
static bool read_extent(PyObject *o, npy_intp *out) {
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0) {
        PyErr_SetString(PyExc_ValueError, "a sparse matrix with a negative dimension");
        return false;
    }
    *out = v;
    return true;
}

// by_rows reads csr: major is the row count and minor the column count. For csc the two swap. For
// example, a 3x5 csr matrix gives major 3, minor 5, and needs 4 indptr entries. Only indptr's
// length is checked here; bounds are left to compressed_ok, line and minor_index.
bool Compressed::load(PyObject *A, bool by_rows) {
    if (!np::ensure()) return false;
    PyRef shape = keys::shape.get(A);
    if (!shape) return false;
    PyRef dims[2];
    if (!unpack2(shape.get(), dims)) return false;
    npy_intp rows, cols;
    if (!read_extent(dims[0].get(), &rows) || !read_extent(dims[1].get(), &cols)) return false;
    major = by_rows ? rows : cols;
    minor = by_rows ? cols : rows;
    PyRef ip = k::indptr.get(A);
    if (!ip || !indptr.load(ip.get(), "indptr")) return false;
    PyRef ix = k::indices.get(A);
    if (!ix || !indices.load(ix.get(), "indices")) return false;
    PyRef d = k::data.get(A);
    if (!d) return false;
    // Data becomes an aligned, C-contiguous float64 array, copied only when the input does not
    // already match.
    data_arr = steal(PyArray_FROM_OTF(d.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
    if (!data_arr) return false;
    data = (const double *)PyArray_DATA((PyArrayObject *)data_arr.get());
    if (indptr.size() != major + 1) {
        PyErr_Format(PyExc_ValueError,
                     "malformed sparse matrix: indptr holds %zd entries for %zd %s",
                     (Py_ssize_t)indptr.size(), (Py_ssize_t)major, by_rows ? "rows" : "columns");
        return false;
    }
    return true;
}

// Returns the entry range [s, e) of line i, where i must be below major. load guarantees indptr
// has major+1 entries. The limit is the shorter of indices and data, so both can be read at every
// t below e.
bool Compressed::line(npy_intp i, npy_intp *s, npy_intp *e) const {
    int64_t a = indptr[i], b = indptr[i + 1];
    npy_intp limit = indices.size();
    npy_intp dn = PyArray_SIZE((PyArrayObject *)data_arr.get());
    if (dn < limit) limit = dn;
    if (a < 0 || b < a || b > (int64_t)limit) {
        PyErr_Format(PyExc_ValueError,
                     "malformed sparse matrix: indptr entries %lld and %lld do not delimit stored "
                     "entries (%zd stored)", (long long)a, (long long)b, (Py_ssize_t)limit);
        return false;
    }
    *s = (npy_intp)a;
    *e = (npy_intp)b;
    return true;
}

// Reads entry kk's minor index and rejects values outside [0, minor). kk must lie in a range
// returned by line.
bool Compressed::minor_index(npy_intp kk, npy_intp *out) const {
    int64_t v = indices[kk];
    if (v < 0 || v >= (int64_t)minor) {
        PyErr_Format(PyExc_ValueError,
                     "malformed sparse matrix: index %lld is outside a dimension of %zd",
                     (long long)v, (Py_ssize_t)minor);
        return false;
    }
    *out = (npy_intp)v;
    return true;
}

// ---------------------------------------------------------------- conversion

PyRef to_full(PyObject *self) {
    // Builds a new full expression equal to self: zeros of self's shape, plus the constant added
    // cell by cell. Then row i of the single part's matrix becomes element i's coefficient list,
    // and the matching variables become its variable list. Concatenating parts rewrites self's
    // _matmulparts but leaves self compact.
    PyRef shape = shape_of(self);
    if (!shape) return {};
    PyRef cls = borrow(mlinexpr_class());
    if (!cls) return {};
    PyRef result = zeros_full(cls.get(), shape.get());
    if (!result) return {};
    PyRef cnst = k::const_.get(self);
    if (!cnst || iadd_full_ndarray(result.get(), cnst.get()) < 0) return {};
    PyRef parts = k::matmulparts.get(self);
    if (!parts) return {};
    Py_ssize_t nparts = PyObject_Size(parts.get());
    if (nparts < 0) return {};
    // With no parts, the constant alone gives the result.
    if (nparts == 0) return result;
    if (concat_parts(self) < 0) return {};
    parts = k::matmulparts.get(self);
    if (!parts) return {};
    PyRef first = steal(PySequence_GetItem(parts.get(), 0));
    PyRef ax[2];
    if (!first || !unpack2(first.get(), ax)) return {};
    PyRef v = k::vararr.get(ax[1].get());
    if (!v) return {};
    PyArrayObject *V = checked_object_array(v.get(), "the variable array of a part");
    if (!V) return {};
    if (PyArray_NDIM(V) != 1) {
        PyErr_SetString(PyExc_ValueError, "the variable vector of a part must be one-dimensional");
        return {};
    }
    Compressed A;
    if (!A.load(ax[0].get(), true)) return {};
    PyRef learr = object_learr(result.get());
    if (!learr) return {};
    PyArrayObject *L = (PyArrayObject *)learr.get();
    // Rows must match elements and columns must match variables. For example, a (2, 3) shape has 6
    // elements, so the part's matrix needs 6 rows.
    if (A.major != PyArray_SIZE(L) || A.minor != PyArray_DIM(V, 0)) {
        PyErr_Format(PyExc_ValueError,
                     "a part of shape (%zd, %zd) does not fit %zd elements and %zd variables",
                     (Py_ssize_t)A.major, (Py_ssize_t)A.minor, (Py_ssize_t)PyArray_SIZE(L),
                     (Py_ssize_t)PyArray_DIM(V, 0));
        return {};
    }
    // Every cell must pass all_linexpr before the loop below treats each one as a LinExpr through
    // as_le.
    if (all_linexpr(L) < 0) return {};
    // The variables sit scattered in memory and are met in column order, so raising each
    // one's count per entry would miss the cache at nearly every entry. Instead the entries
    // are checked and counted first, each variable's count is raised once by its number of
    // uses, and the lists then take those references without touching the objects again.
    // The columns and rows are kept here, so nothing another holder does to the arrays
    // meanwhile can unbalance the counts.
    const npy_intp R = A.major, nvars = PyArray_DIM(V, 0);
    // starts[i] and starts[i+1] delimit row i, and cols holds each entry's column from starts[0]
    // on. For example, with indptr [2, 4, 5], cols holds the columns of entries 2, 3 and 4 at
    // positions 0, 1 and 2.
    std::vector<npy_intp> starts((size_t)R + 1, 0), cols;
    cols.reserve((size_t)A.indices.size());
    std::vector<Py_ssize_t> uses((size_t)nvars, 0);
    for (npy_intp i = 0; i < R; i++) {
        npy_intp s, e;
        if (!A.line(i, &s, &e)) return {};
        starts[(size_t)i] = s;
        starts[(size_t)i + 1] = e;
        for (npy_intp t = s; t < e; t++) {
            npy_intp col;
            if (!A.minor_index(t, &col)) return {};
            cols.push_back(col);
            uses[(size_t)col]++;
        }
    }
    std::vector<PyObject *> held((size_t)nvars, nullptr);
    for (npy_intp c = 0; c < nvars; c++) {
        if (!uses[(size_t)c]) continue;
        PyObject *var = obj_at(V, c);
        held[(size_t)c] = var;
        // For example, a variable used in three rows gains three references here. Each list slot
        // below takes one of them.
        Py_SET_REFCNT(var, Py_REFCNT(var) + uses[(size_t)c]);  // an immortal keeps its count
    }
    // Releases the counted references of entries [from, end) that no list took.
    const npy_intp base = R > 0 ? starts[0] : 0;
    // On failure at entry from, the entries from there on were counted but not placed in any list,
    // so each is released once. Earlier entries belong to lists already stored in elements or to
    // the lists being dropped.
    auto release_from = [&](npy_intp from) {
        for (size_t k = (size_t)(from - base); k < cols.size(); k++)
            PyRef unused = steal(held[(size_t)cols[k]]);
    };
    npy_intp i = 0;
    // i counts visited cells, so for_each_object's visiting order decides which row each element
    // receives.
    int rc = np::for_each_object(L, [&](PyObject **cell) -> int {
        npy_intp s = starts[(size_t)i], e = starts[(size_t)i + 1];
        i++;
        PyRef cl = steal(PyList_New(e - s)), vl = steal(PyList_New(e - s));
        if (!cl || !vl) {
            release_from(s);
            return -1;
        }
        for (npy_intp t = s; t < e; t++) {
            // Prefetches the held slot 16 entries ahead, since cols sends the reads across held
            // out of order.
            if (t + 16 < e) __builtin_prefetch(&held[(size_t)cols[(size_t)(t + 16 - base)]]);
            PyObject *f = PyFloat_FromDouble(A.data[t]);
            if (!f) {
                release_from(t);
                return -1;
            }
            PyList_SET_ITEM(cl.get(), t - s, f);
            // The slot takes one of the references counted above, so there is no increment here.
            PyList_SET_ITEM(vl.get(), t - s, held[(size_t)cols[(size_t)(t - base)]]);
        }
        // Only the term lists are replaced, so the constant that iadd_full_ndarray placed in the
        // element stays.
        set_terms(as_le(*cell), std::move(cl), std::move(vl));
        return 0;
    });
    if (rc < 0) return {};
    return result;
}

// Turns a compact self full in place by adopting the new expression's _learr and setting parts and
// constant to None. An already full self returns 0 untouched; an error returns -1.
int convert_to_full(PyObject *self) {
    int c = is_compact(self);
    if (c <= 0) return c;
    PyRef full = to_full(self);
    if (!full) return -1;
    PyRef learr = k::learr.get(full.get());
    if (!learr) return -1;
    if (k::learr.set(self, learr.get()) < 0 || k::matmulparts.set(self, Py_None) < 0 ||
        k::const_.set(self, Py_None) < 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- copies

static PyRef copy_compact(PyObject *self, bool share) {
    // Copies into a new compact expression. The parts are concatenated first, which rewrites
    // self's parts. The single matrix goes through shared_csr or copy() depending on share, and
    // the variables and constant are copied. With no parts, the copy's parts list is empty.
    PyRef parts = k::matmulparts.get(self);
    if (!parts) return {};
    Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return {};
    PyRef newparts = steal(PyList_New(0));
    if (!newparts) return {};
    if (n >= 1) {
        if (concat_parts(self) < 0) return {};
        parts = k::matmulparts.get(self);
        PyRef first = parts ? steal(PySequence_GetItem(parts.get(), 0)) : PyRef();
        PyRef ax[2];
        if (!first || !unpack2(first.get(), ax)) return {};
        PyRef a2 = share ? shared_csr(ax[0].get()) : call_method(ax[0].get(), k::copy);
        PyRef x2 = a2 ? call_method(ax[1].get(), k::copy) : PyRef();
        PyRef part = x2 ? steal(PyTuple_Pack(2, a2.get(), x2.get())) : PyRef();
        if (!part || PyList_Append(newparts.get(), part.get()) < 0) return {};
    }
    PyRef cnst = k::const_.get(self);
    PyRef b = cnst ? call_method(cnst.get(), k::copy) : PyRef();
    if (!b) return {};
    PyRef cls = borrow(mlinexpr_class());
    if (!cls) return {};
    return new_compact(cls.get(), newparts.get(), b.get());
}

// Makes self full in place, then copies it. sum_cells is tried first with the cells at weight 1.0.
// When it declines, each element's copy() fills a fresh object array of the same shape.
PyRef copy_full(PyObject *self) {
    if (!np::ensure() || convert_to_full(self) < 0) return {};
    PyRef learr = object_learr(self);
    if (!learr) return {};
    PyArrayObject *L = (PyArrayObject *)learr.get();
    PyRef fast;
    if (sum_cells({{L, ff::Cells::Lin, 1.0}}, &fast) != ff::kDecline) return fast;
    if (all_linexpr(L) < 0) return {};
    PyRef result = empty_objects(PyArray_NDIM(L), PyArray_DIMS(L));
    if (!result) return {};
    PyObject **out = reinterpret_cast<PyObject **>(PyArray_DATA((PyArrayObject *)result.get()));
    int rc = np::for_each_object(L, [&](PyObject **cell) -> int {
        PyRef c = call_method(*cell ? *cell : Py_None, k::copy);
        if (!c) return -1;
        // Releases the None the empty array held before writing the copy and moving to the next
        // cell.
        PyRef old = steal(*out);
        *out++ = c.release();
        return 0;
    });
    if (rc < 0) return {};
    PyRef cls = borrow(mlinexpr_class());
    if (!cls) return {};
    return new_full(cls.get(), result.get());
}

// A compact self is copied as compact only if _keep_compact is 1. Otherwise copy_full converts
// self to full in place and copies that.
PyRef copy_expr(PyObject *self, bool share) {
    int c = is_compact(self);
    if (c < 0) return {};
    if (c) {
        int kc = keep_compact(self);
        if (kc < 0) return {};
        if (kc) return copy_compact(self, share);
    }
    return copy_full(self);
}

// ---------------------------------------------------------------- maintenance

static int call_on_elements(PyObject *self, Attr &method) {
    // Calls the given method with no arguments on each element of the full array and stops at the
    // first error.
    PyRef learr = object_learr(self);
    if (!learr) return -1;
    PyArrayObject *L = (PyArrayObject *)learr.get();
    if (all_linexpr(L) < 0) return -1;
    // Only the cells change: the array may be read-only.
    return np::for_each_object_readonly(L, [&](PyObject *cell) -> int {
        // held keeps the element alive while its method runs, even if that method replaces the
        // array's cell.
        PyRef held = borrow(cell ? cell : Py_None);
        PyRef r = call_method(held.get(), method);
        return r ? 0 : -1;
    });
}

// Drops all parts and fills the constant array with 0.0 in place. Its shape and identity stay, so
// others holding that array see the zeros.
static int clear_compact(PyObject *self) {
    PyRef empty = steal(PyList_New(0));
    if (!empty || k::matmulparts.set(self, empty.get()) < 0) return -1;
    PyRef cnst = k::const_.get(self);
    PyRef fill = cnst ? k::fill.get(cnst.get()) : PyRef();
    PyRef zero = fill ? steal(PyFloat_FromDouble(0.0)) : PyRef();
    if (!zero) return -1;
    return call(fill.get(), {zero.get()}) ? 0 : -1;
}

// ---------------------------------------------------------------- entry points

// The state arrays must be ndarrays whatever the optimisation flag: the assertions before
// this check are off under -O, and the shape is read from these arrays.
static int check_state_array(PyObject *arr, const char *what) {
    // Returns 0 for any ndarray, subclasses included. Otherwise it sets TypeError naming the
    // argument and its type.
    if (PyArray_Check(arr)) return 0;
    PyErr_Format(PyExc_TypeError, "MLinExpr: %s must be a numpy array, not %.200s", what,
                 Py_TYPE(arr)->tp_name);
    return -1;
}

// Two forms. When wraponly is given, it is stored as _learr and parts and constant become None:
// the full form. Otherwise parts and b are stored with _learr None: the compact form. Each part is
// always unpacked into (A, x) and A.shape into two entries, so malformed parts raise even with
// debug off.
PyObject *ep_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"__init__", {"self", "wraponly", "matmulparts", "b"}, 1};
    PyObject *v[4];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *wraponly = v[1] ? v[1] : Py_None;
    PyObject *parts = v[2] ? v[2] : Py_None;
    PyObject *b = v[3] ? v[3] : Py_None;
    if (!np::ensure()) return nullptr;
    if (wraponly != Py_None) {
        ZVK_ASSERT(parts == Py_None, nullptr);
        ZVK_ASSERT(b == Py_None, nullptr);
        ZVK_ASSERT(PyArray_Check(wraponly), nullptr);
        if (check_state_array(wraponly, "wraponly") < 0) return nullptr;
        if (k::learr.set(self, wraponly) < 0 || k::matmulparts.set(self, Py_None) < 0 ||
            k::const_.set(self, Py_None) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    PyRef csr = sparse_attr("csr_matrix");
    if (!csr) return nullptr;
    ZVK_ASSERT(parts != Py_None, nullptr);
    ZVK_ASSERT(b != Py_None, nullptr);
    ZVK_ASSERT(PyArray_Check(b), nullptr);
    if (check_state_array(b, "b") < 0) return nullptr;
    if (debug_enabled) {
        PyRef bsize = keys::size.get(b);
        if (!bsize) return nullptr;
        int nonempty = PyObject_IsTrue(bsize.get());
        if (nonempty < 0) return nullptr;
        // A constant with no cells admits no parts, since each matrix needs one row per cell.
        if (!nonempty) {
            Py_ssize_t n = PyObject_Size(parts);
            if (n < 0) return nullptr;
            ZVK_ASSERT(n == 0, nullptr);
        }
    }
    PyRef it = steal(PyObject_GetIter(parts));
    if (!it) return nullptr;
    // These checking objects are fetched only in debug mode; otherwise they stay empty and are not
    // used.
    PyRef f64 = debug_enabled ? steal((PyObject *)PyArray_DescrFromType(NPY_DOUBLE)) : PyRef();
    PyRef issubdtype = debug_enabled ? numpy_attr("issubdtype") : PyRef();
    PyRef integer = debug_enabled ? numpy_attr("integer") : PyRef();
    if (debug_enabled && (!f64 || !issubdtype || !integer)) return nullptr;
    while (PyRef item = steal(PyIter_Next(it.get()))) {
        PyRef ax[2];
        if (!unpack2(item.get(), ax)) return nullptr;
        PyObject *A = ax[0].get(), *x = ax[1].get();
        MLE_ASSERT(PyObject_IsInstance(A, csr.get()), nullptr);
        if (debug_enabled) {
            PyRef d = k::data.get(A);
            PyRef dt = d ? k::dtype.get(d.get()) : PyRef();
            if (!dt) return nullptr;
            MLE_ASSERT(PyObject_RichCompareBool(dt.get(), f64.get(), Py_EQ), nullptr);
            for (Attr *which : {&k::indptr, &k::indices}) {
                PyRef ia = which->get(A);
                PyRef idt = ia ? k::dtype.get(ia.get()) : PyRef();
                PyRef r = idt ? call(issubdtype.get(), {idt.get(), integer.get()}) : PyRef();
                if (!r) return nullptr;
                MLE_ASSERT(PyObject_IsTrue(r.get()), nullptr);
            }
        }
        PyRef shape = keys::shape.get(A);
        PyRef mn[2];
        if (!shape || !unpack2(shape.get(), mn)) return nullptr;
        if (debug_enabled) {
            PyRef mvar = names::MVar.get();
            if (!mvar) return nullptr;
            MLE_ASSERT(PyObject_IsInstance(x, mvar.get()), nullptr);
            PyRef xs = keys::shape.get(x);
            PyRef want = xs ? steal(PyTuple_Pack(1, mn[1].get())) : PyRef();
            if (!want) return nullptr;
            MLE_ASSERT(PyObject_RichCompareBool(xs.get(), want.get(), Py_EQ), nullptr);
        }
    }
    // The loop ends on NULL both when exhausted and on error, so the error state decides.
    if (PyErr_Occurred()) return nullptr;
    if (k::learr.set(self, Py_None) < 0 || k::matmulparts.set(self, parts) < 0 ||
        k::const_.set(self, b) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Returns True or False from is_compact, or raises on its error.
const FastFn ep_is_compact = unary_entry<"_is_compact", returns_bool<is_compact>>;

// Module-level form of allows_compact on one shape argument; the first parameter is unused.
PyObject *ep_allows_compact(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_allows_compact", {"shape"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    int r = allows_compact(v[0]);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// cls is the class called on, so a subclass gets its own type, and _keep_compact is read from it.
PyObject *ep_zeros(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"zeros", {"shape"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return zeros(cls, v[0]).release();
}

// Always builds the full form, whatever _keep_compact says.
PyObject *ep_zeros_full(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_zeros_full", {"shape"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    return zeros_full(cls, v[0]).release();
}

const FastFn ep_concat_matmulparts =
    unary_entry<"_concat_matmulparts", returns_none<concat_parts>>;

// Returns (A, x, b): the single concatenated part's matrix and variables, or None and None when
// there are no parts. b is the constant array itself, not a copy. Debug mode asserts self is
// compact.
static PyRef extract_Axb(PyObject *self) {
    if (debug_enabled) {
        int c = is_compact(self);
        if (c < 0) return {};
        ZVK_ASSERT(c, {});
    }
    PyRef parts = k::matmulparts.get(self);
    if (!parts) return {};
    Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return {};
    PyRef A = none(), x = none();
    if (n > 0) {
        if (concat_parts(self) < 0) return {};
        parts = k::matmulparts.get(self);
        PyRef first = parts ? steal(PySequence_GetItem(parts.get(), 0)) : PyRef();
        PyRef ax[2];
        if (!first || !unpack2(first.get(), ax)) return {};
        A = ax[0];
        x = ax[1];
    }
    PyRef cnst = k::const_.get(self);
    if (!cnst) return {};
    return steal(PyTuple_Pack(3, A.get(), x.get(), cnst.get()));
}

const FastFn ep_extract_Axb = unary_entry<"_extract_Axb", extract_Axb>;
const FastFn ep_convert_to_full = unary_entry<"_convert_to_full", returns_none<convert_to_full>>;
const FastFn ep_to_full = unary_entry<"_to_full", to_full, np::ensure>;

PyObject *ep_add_matmul_part(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kw) {
    static Signature<3> sig{"_add_matmul_part", {"self", "A", "x"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (add_matmul_part(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

template <Attr &A>
static PyRef state_attr(PyObject *self) {
    int c;
    PyRef arr = state_array(self, &c);
    return arr ? A.get(arr.get()) : PyRef();
}

const FastFn ep_ndim = unary_entry<"ndim", state_attr<keys::ndim>>;
const FastFn ep_shape = unary_entry<"shape", shape_of>;
const FastFn ep_size = unary_entry<"size", state_attr<keys::size>>;

// The number of cells in the constant array, which is also the row count each part's matrix must
// have.
static PyRef leading_adim(PyObject *self) {
    PyRef cnst = k::const_.get(self);
    return cnst ? keys::size.get(cnst.get()) : PyRef();
}

const FastFn ep_leading_adim = unary_entry<"_leading_adim", leading_adim>;

static int clear_full(PyObject *self) { return call_on_elements(self, k::clear); }

// Picks the clear for the current form. A full expression clears each element, while a compact one
// drops parts and zeroes b.
static int clear_expr(PyObject *self) {
    int c = is_compact(self);
    if (c < 0) return -1;
    return c ? clear_compact(self) : clear_full(self);
}

const FastFn ep_clear = unary_entry<"clear", returns_none<clear_expr>>;
const FastFn ep_clear_compact = unary_entry<"_clear_compact", returns_none<clear_compact>>;
const FastFn ep_clear_full = unary_entry<"_clear_full", returns_none<clear_full>>;

// The copies as entered: never sharing a compact part's arrays.
static PyRef own_copy(PyObject *self) { return copy_expr(self); }
static PyRef own_compact_copy(PyObject *self) { return copy_compact(self, false); }

// Numpy is ensured before copying; a compact self with _keep_compact 1 stays compact.
const FastFn ep_copy = unary_entry<"copy", own_copy, np::ensure>;
const FastFn ep_copy_compact = unary_entry<"_copy_compact", own_compact_copy, np::ensure>;
const FastFn ep_copy_full = unary_entry<"_copy_full", copy_full>;

// Every element's own method, on a full expression only.
template <Attr &Method>
static int on_full_elements(PyObject *self) {
    // A compact expression returns 0 without calling anything.
    int c = is_compact(self);
    if (c < 0) return -1;
    return c ? 0 : call_on_elements(self, Method);
}

// _flatten and _normalize call each element's method of the same name, and do nothing on a compact
// expression.
const FastFn ep_flatten =
    unary_entry<"_flatten", returns_none<on_full_elements<k::flatten>>, np::ensure>;
const FastFn ep_normalize =
    unary_entry<"_normalize", returns_none<on_full_elements<k::normalize>>, np::ensure>;

}  // namespace zvk::gridexpr::mle
