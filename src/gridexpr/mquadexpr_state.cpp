// MQuadExpr's two forms: construction, invariants, quad parts, conversion, copies, zeros.
#include "fullform.h"
#include "mquadexpr.h"

namespace zvk::gridexpr::mqe {

namespace k {
// Attribute names: _ndle holds the linear part. _quadparts holds the list of (x, Q, y) parts in
// compact form and None in full form. _qearr holds the object array of QuadExpr cells in full form
// and None in compact form. row and col are read from COO matrices.
Attr ndle("_ndle"), quadparts("_quadparts"), qearr("_qearr"), row("row"), col("col"),
    base("base");
}
namespace g {
Global NLExpr("NLExpr"), VavoVidozo("VavoVidozo");
}

namespace mk = mle::k;

// ---------------------------------------------------------------- cells

int expect_qe(PyObject *o) {
    // Returns 0 for a QuadExpr, or -1 with a TypeError naming both types. Callers run it before
    // reading a cell through as_qe.
    if (is_quad(o)) return 0;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name,
                 QuadExprType->tp_name);
    return -1;
}

// Checks what the direct list code relies on: the cell is a QuadExpr, and its three term lists
// exist, are lists and share one length, which is stored in *n. Example: two coefficients with two
// first variables but one second variable gives ValueError.
int checked_terms(PyObject *cell, Py_ssize_t *n) {
    if (expect_qe(cell) < 0) return -1;
    QuadExprObject *q = as_qe(cell);
    if (!q->qcoeffs || !q->qvars1 || !q->qvars2 || !PyList_Check(q->qcoeffs) ||
        !PyList_Check(q->qvars1) || !PyList_Check(q->qvars2)) {
        PyErr_SetString(PyExc_TypeError, "a QuadExpr whose terms are not lists");
        return -1;
    }
    Py_ssize_t m = PyList_GET_SIZE(q->qcoeffs);
    if (PyList_GET_SIZE(q->qvars1) != m || PyList_GET_SIZE(q->qvars2) != m) {
        PyErr_SetString(PyExc_ValueError, "a QuadExpr whose term lists differ in length");
        return -1;
    }
    *n = m;
    return 0;
}

// Takes ownership of three new lists. The old lists stay in oc, o1 and o2 until the function
// returns, so they are released only after all three fields hold the new lists. The cell must
// already be a QuadExpr, as the callers check beforehand.
void set_terms(PyObject *cell, PyRef cs, PyRef v1, PyRef v2) {
    // Releasing an old list may run arbitrary code, which must see a consistent cell.
    QuadExprObject *q = as_qe(cell);
    PyRef oc = steal(q->qcoeffs), o1 = steal(q->qvars1), o2 = steal(q->qvars2);
    q->qcoeffs = cs.release();
    q->qvars1 = v1.release();
    q->qvars2 = v2.release();
}

// Cannot fail, since every staged entry was built and checked beforehand. If one cell was staged
// twice, it keeps the lists of its later entry.
void commit(std::vector<StagedTerms> &staged) {
    for (StagedTerms &s : staged)
        set_terms(s.cell.get(), std::move(s.cs), std::move(s.v1), std::move(s.v2));
}

// cond is a three-way result as from a C-API test. A positive value passes, a negative one means
// an error is already set and is kept, and zero raises. With debug_enabled the failure is a bare
// AssertionError, otherwise exc with msg. Example: invariant(0, PyExc_ValueError, "m") returns -1
// with ValueError("m") when debug is off.
int invariant(int cond, PyObject *exc, const char *msg) {
    if (cond > 0) return 0;
    if (cond < 0) return -1;
    if (debug_enabled)
        PyErr_SetNone(PyExc_AssertionError);
    else
        PyErr_SetString(exc, msg);
    return -1;
}

// ---------------------------------------------------------------- state

PyRef mqe_class() { return names::MQuadExpr.get(); }

// Both constructors call the Python class with keywords, so the class's __init__ checks the
// arguments as it would for any caller.
PyRef new_compact(PyObject *parts, PyObject *ndle) {
    PyRef cls = mqe_class();
    return cls ? call_kw(cls.get(), {}, {"quadparts", "ndle"}, {parts, ndle}) : PyRef();
}

PyRef new_full(PyObject *qearr, PyObject *ndle) {
    PyRef cls = mqe_class();
    return cls ? call_kw(cls.get(), {}, {"qearr", "ndle"}, {qearr, ndle}) : PyRef();
}

// Returns 1 when the two shape attributes compare equal, 0 when they do not, and -1 on error.
static int shapes_equal(PyObject *a, PyObject *b) {
    PyRef sa = keys::shape.get(a);
    PyRef sb = sa ? keys::shape.get(b) : PyRef();
    return sb ? PyObject_RichCompareBool(sa.get(), sb.get(), Py_EQ) : -1;
}

// A shape allows the compact form when it has at most two dimensions and none is larger than 1.
// (), (1,), (0,) and (1, 1) qualify, while (2,) and (1, 1, 1) do not. Every dimension is compared
// even after one exceeds 1, and a failing comparison or iteration returns -1.
int allows_compact(PyObject *shape) {
    Py_ssize_t n = PyObject_Size(shape);
    if (n < 0) return -1;
    PyRef it = steal(PyObject_GetIter(shape));
    PyRef one = it ? steal(PyLong_FromLong(1)) : PyRef();
    if (!one) return -1;
    bool all = true;
    while (PyRef d = steal(PyIter_Next(it.get()))) {
        int le = PyObject_RichCompareBool(d.get(), one.get(), Py_LE);
        if (le < 0) return -1;
        all = all && le;
    }
    if (PyErr_Occurred()) return -1;
    return n <= 2 && all;
}

// The form is read from _quadparts alone: not None means compact. With debug checks on, it also
// asserts the rules ep_init sets up. A linear part must be present, and there is either no cell
// array and a shape that allows the compact form, or a cell array of the linear part's shape.
int is_compact(PyObject *self) {
    PyRef parts = k::quadparts.get(self);
    if (!parts) return -1;
    bool c = parts.get() != Py_None;
    if (debug_enabled) {
        PyRef ndle = k::ndle.get(self);
        PyRef qearr = ndle ? k::qearr.get(self) : PyRef();
        if (!qearr) return -1;
        ZVK_ASSERT(ndle.get() != Py_None, -1);
        if (c) {
            ZVK_ASSERT(qearr.get() == Py_None, -1);
            PyRef shape = keys::shape.get(ndle.get());
            if (!shape) return -1;
            int ac = allows_compact(shape.get());
            if (ac < 0) return -1;
            ZVK_ASSERT(ac, -1);
        } else {
            ZVK_ASSERT(qearr.get() != Py_None, -1);
            int eq = shapes_equal(qearr.get(), ndle.get());
            if (eq < 0) return -1;
            ZVK_ASSERT(eq, -1);
        }
    }
    return c ? 1 : 0;
}

// The cell array is checked to be an object array before callers cast it to PyArrayObject and walk
// its slots.
PyRef object_qearr(PyObject *self) {
    PyRef a = k::qearr.get(self);
    if (!a || !mle::checked_object_array(a.get(), "the cell array _qearr")) return {};
    return a;
}

// The expression's shape is its linear part's shape, which in full form the cell array must match.
PyRef shape_of(PyObject *self) {
    PyRef ndle = k::ndle.get(self);
    PyRef s = ndle ? keys::shape.get(ndle.get()) : PyRef();
    // With assertions on, is_compact checks the shape against the form.
    if (!s || !debug_enabled) return s;
    return is_compact(self) < 0 ? PyRef() : s;
}

// Truth of o.size: 0 for a shape without elements such as (0,), 1 when there are elements, and -1
// on error.
int has_elements(PyObject *o) {
    PyRef size = keys::size.get(o);
    return size ? PyObject_IsTrue(size.get()) : -1;
}

// Number of elements of the linear part, with OverflowError when it does not fit Py_ssize_t.
Py_ssize_t size_of(PyObject *self) {
    PyRef ndle = k::ndle.get(self);
    PyRef n = ndle ? keys::size.get(ndle.get()) : PyRef();
    return n ? PyNumber_AsSsize_t(n.get(), PyExc_OverflowError) : -1;
}

// Whether the MQuadExpr class keeps the compact form, as mle::keep_compact reports it.
int class_keeps_compact() {
    PyRef cls = mqe_class();
    return cls ? mle::keep_compact(cls.get()) : -1;
}

// len(_quadparts). In full form this is len(None), which raises TypeError and returns -1.
Py_ssize_t parts_count(PyObject *self) {
    PyRef parts = k::quadparts.get(self);
    return parts ? PyObject_Size(parts.get()) : -1;
}

// ---------------------------------------------------------------- quad parts

static int is_integer_array(PyObject *a) {
    // True for a numpy array of any integer dtype.
    return PyArray_Check(a) && PyArray_ISINTEGER((PyArrayObject *)a);
}

// Checks one part (x, Q, y) against the representation; 0 when it is one.
static int check_part(PyObject *part, PyObject *coo, PyObject *mvar) {
    // The part must unpack to exactly three items. Q must be a coo_matrix with float64 data and
    // integer row and col arrays. x and y must be MVar objects of shapes (m,) and (n,) for Q of
    // shape (m, n); for example, Q of shape (3, 2) needs x of shape (3,) and y of shape (2,). In
    // debug mode the failures raise AssertionError.
    PyRef xQy[3];
    if (!unpack_exact(part, xQy, 3, SurplusText::expected_only)) return -1;
    PyObject *x = xQy[0].get(), *Q = xQy[1].get(), *y = xQy[2].get();
    if (invariant(PyObject_IsInstance(Q, coo), PyExc_TypeError,
                  "a quad part's matrix must be a scipy.sparse coo_matrix") < 0)
        return -1;
    PyRef data = mk::data.get(Q);
    PyRef row = data ? k::row.get(Q) : PyRef();
    PyRef col = row ? k::col.get(Q) : PyRef();
    if (!col) return -1;
    if (invariant(PyArray_Check(data.get()) &&
                      PyArray_TYPE((PyArrayObject *)data.get()) == NPY_DOUBLE,
                  PyExc_TypeError, "a quad part's matrix must hold float64 values") < 0 ||
        invariant(is_integer_array(row.get()) && is_integer_array(col.get()), PyExc_TypeError,
                  "a quad part's matrix must have integer indices") < 0)
        return -1;
    PyRef shape = keys::shape.get(Q);
    PyRef mn[2];
    if (!shape || !mle::unpack2(shape.get(), mn)) return -1;
    PyObject *vec[2] = {x, y};
    for (int side = 0; side < 2; side++) {
        if (invariant(PyObject_IsInstance(vec[side], mvar), PyExc_TypeError,
                      "a quad part's vectors must be MVar objects") < 0)
            return -1;
        PyRef vs = keys::shape.get(vec[side]);
        PyRef want = vs ? steal(PyTuple_Pack(1, mn[side].get())) : PyRef();
        if (!want ||
            invariant(PyObject_RichCompareBool(vs.get(), want.get(), Py_EQ), PyExc_ValueError,
                      "a quad part's vectors must match its matrix's shape") < 0)
            return -1;
    }
    return 0;
}

static int int_attr_equals(PyObject *o, Attr &a, long v) {
    PyRef n = a.get(o);
    return n ? mle::equals_int(n.get(), v) : -1;
}

// Compares Q.shape[qdim] with v.shape[0]; qdim 0 pairs Q's rows with x and 1 pairs its columns
// with y.
static int dims_match(PyObject *Q, int qdim, PyObject *v) {
    PyRef qs = keys::shape.get(Q);
    PyRef vs = qs ? keys::shape.get(v) : PyRef();
    PyRef a = vs ? steal(PySequence_GetItem(qs.get(), qdim)) : PyRef();
    PyRef b = a ? steal(PySequence_GetItem(vs.get(), 0)) : PyRef();
    return b ? PyObject_RichCompareBool(a.get(), b.get(), Py_EQ) : -1;
}

// The part (x, Q as a float64 COO matrix, y) that `_add_quadpart` appends, checked.
static PyRef make_part(PyObject *self, PyObject *x, PyObject *Q, PyObject *y) {
    // All shape tests share one message. An expression without elements refuses quadratic terms,
    // as ep_init does for compact expressions. Q is then checked by mle::check_real_matrix and
    // converted to a float64 coo_matrix, and that converted matrix is the one stored in the
    // returned tuple.
    const char *shape_msg = "a quad part's vectors must be one-dimensional and fit its matrix";
    if (invariant(int_attr_equals(x, keys::ndim, 1), PyExc_ValueError, shape_msg) < 0 ||
        invariant(int_attr_equals(Q, keys::ndim, 2), PyExc_ValueError, shape_msg) < 0 ||
        invariant(int_attr_equals(y, keys::ndim, 1), PyExc_ValueError, shape_msg) < 0 ||
        invariant(dims_match(Q, 0, x), PyExc_ValueError, shape_msg) < 0 ||
        invariant(dims_match(Q, 1, y), PyExc_ValueError, shape_msg) < 0)
        return {};
    Py_ssize_t n = size_of(self);
    // A -1 from size_of counts as a failure only when an error is set. Otherwise the invariant
    // below rejects it as having no elements.
    if (n < 0 && PyErr_Occurred()) return {};
    if (invariant(n > 0, PyExc_ValueError,
                  "an MQuadExpr without elements holds no quadratic terms") < 0)
        return {};
    if (mle::check_real_matrix(Q) < 0) return {};
    PyRef coo = mle::sparse_attr("coo_matrix");
    PyRef conv = coo ? call_kw(coo.get(), {Q}, {"dtype", "copy"},
                               {(PyObject *)&PyDoubleArrType_Type, Py_False})
                     : PyRef();
    return conv ? steal(PyTuple_Pack(3, x, conv.get(), y)) : PyRef();
}

// The part is built and checked before _quadparts is read. In compact form it is appended as one
// more part, and merging it with the others is left to concat_quadparts.
int add_quadpart(PyObject *self, PyObject *x, PyObject *Q, PyObject *y) {
    PyRef part = make_part(self, x, Q, y);
    PyRef parts = part ? k::quadparts.get(self) : PyRef();
    if (!parts) return -1;
    if (!PyList_Check(parts.get())) {
        // the interpreter's own failure for appending to anything else (None in full form)
        PyRef app = mk::append.get(parts.get());
        return app && call(app.get(), {part.get()}) ? 0 : -1;
    }
    return PyList_Append(parts.get(), part.get());
}

// Items [which] of every part, the variable arrays for the vectors.
static PyRef part_column(PyObject *parts, int which) {
    // Items 0 and 2 are MVar objects, replaced by their _vararr arrays for numpy.concatenate. Item
    // 1, the matrix, is kept as it is.
    PyRef out = steal(PyList_New(0));
    PyRef it = out ? steal(PyObject_GetIter(parts)) : PyRef();
    if (!it) return {};
    while (PyRef p = steal(PyIter_Next(it.get()))) {
        PyRef item = steal(PySequence_GetItem(p.get(), which));
        if (item && which != 1) item = mk::vararr.get(item.get());
        if (!item || PyList_Append(out.get(), item.get()) < 0) return {};
    }
    return PyErr_Occurred() ? PyRef() : out;
}

// With fewer than two parts nothing changes. Otherwise the x arrays are concatenated into one
// MVar, the matrices are placed on the diagonal of one block_diag matrix in COO format, and the y
// arrays are concatenated. This keeps the sum of x_i' Q_i y_i. Example: parts with Q of shapes (2,
// 3) and (1, 1) merge into x of length 3, Q of shape (3, 4) and y of length 4.
int concat_quadparts(PyObject *self) {
    PyRef parts = k::quadparts.get(self);
    if (!parts) return -1;
    Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return -1;
    if (n < 2) return 0;
    if (!np::ensure()) return -1;
    PyRef xs = part_column(parts.get(), 0);
    PyRef Qs = xs ? part_column(parts.get(), 1) : PyRef();
    PyRef ys = Qs ? part_column(parts.get(), 2) : PyRef();
    if (!ys) return -1;
    PyRef concat = numpy_attr("concatenate");
    PyRef bd = concat ? mle::sparse_attr("block_diag") : PyRef();
    PyRef mvar = bd ? names::MVar.get() : PyRef();
    if (!mvar) return -1;
    PyRef xa = call(concat.get(), {xs.get()});
    PyRef x = xa ? call(mvar.get(), {xa.get()}) : PyRef();
    PyRef fmt = x ? steal(PyUnicode_FromString("coo")) : PyRef();
    PyRef Q = fmt ? call_kw(bd.get(), {Qs.get()}, {"format"}, {fmt.get()}) : PyRef();
    PyRef ya = Q ? call(concat.get(), {ys.get()}) : PyRef();
    PyRef y = ya ? call(mvar.get(), {ya.get()}) : PyRef();
    if (!y) return -1;
    // The merged part replaces the list only once it is built: a failure keeps the parts.
    PyRef part = make_part(self, x.get(), Q.get(), y.get());
    PyRef lst = part ? steal(PyList_New(1)) : PyRef();
    if (!lst) return -1;
    PyList_SET_ITEM(lst.get(), 0, part.release());
    // A new one-item list replaces _quadparts instead of the old list object being edited, so the
    // old list object still holds the old parts.
    return k::quadparts.set(self, lst.get());
}

// Returns the single (x, Q, y) part, merging the parts first so that only one remains; that merge
// rewrites self's _quadparts. With no parts it returns (None, None, None), which get_value reads
// as having no quadratic term.
PyRef extract_xQy(PyObject *self) {
    Py_ssize_t n = parts_count(self);
    if (n < 0) return {};
    if (n < 1) return steal(PyTuple_Pack(3, Py_None, Py_None, Py_None));
    if (concat_quadparts(self) < 0) return {};
    PyRef parts = k::quadparts.get(self);
    return parts ? steal(PySequence_GetItem(parts.get(), 0)) : PyRef();
}

// The terms of a part as three new lists: Q's stored entries in order, each coefficient with
// its row's variable of x and its column's variable of y.
static bool part_terms(PyObject *part, PyRef &cs, PyRef &v1, PyRef &v2) {
    // The vectors must be 1-D object arrays, with Q's rows indexing x and its columns indexing y.
    // Example: Q with one entry 2.0 at (0, 1) gives cs [2.0], v1 [x[0]] and v2 [y[1]]. An entry
    // outside the vectors' lengths raises ValueError with its coordinates.
    PyRef xQy[3];
    if (!unpack_exact(part, xQy, 3, SurplusText::expected_only)) return false;
    PyRef xa = mk::vararr.get(xQy[0].get());
    PyRef ya = xa ? mk::vararr.get(xQy[2].get()) : PyRef();
    if (!ya) return false;
    PyArrayObject *X = mle::checked_object_array(xa.get(), "the variable array of a quad part");
    PyArrayObject *Y = X ? mle::checked_object_array(ya.get(), "the variable array of a quad part")
                         : nullptr;
    if (!Y) return false;
    if (PyArray_NDIM(X) != 1 || PyArray_NDIM(Y) != 1) {
        PyErr_SetString(PyExc_ValueError, "the vectors of a quad part must be one-dimensional");
        return false;
    }
    Coo Q;
    if (!Q.load(xQy[1].get())) return false;
    npy_intp n = Q.n;
    npy_intp nx = PyArray_DIM(X, 0), ny = PyArray_DIM(Y, 0);
    cs = steal(PyList_New(n));
    v1 = cs ? steal(PyList_New(n)) : PyRef();
    v2 = v1 ? steal(PyList_New(n)) : PyRef();
    if (!v2) return false;
    for (npy_intp t = 0; t < n; t++) {
        int64_t i = Q.rows[t], j = Q.cols[t];
        if (i < 0 || i >= nx || j < 0 || j >= ny) {
            PyErr_Format(PyExc_ValueError,
                         "malformed sparse matrix: entry (%lld, %lld) outside its shape",
                         (long long)i, (long long)j);
            return false;
        }
        // The lists were created with n empty slots, and each slot is filled once with a new
        // reference, as PyList_SET_ITEM requires.
        PyObject *f = PyFloat_FromDouble(Q.data[t]);
        if (!f) return false;
        PyList_SET_ITEM(cs.get(), t, f);
        PyList_SET_ITEM(v1.get(), t, Py_NewRef(mle::obj_at(X, (npy_intp)i)));
        PyList_SET_ITEM(v2.get(), t, Py_NewRef(mle::obj_at(Y, (npy_intp)j)));
    }
    return true;
}

// Returns a new QuadExpr holding the compact form's quadratic terms, or an empty one when there
// are no parts. The parts are merged first so that one part_terms call covers them all, and the
// result is checked as a QuadExpr before set_terms writes its lists.
PyRef extract_quadexpr(PyObject *self) {
    PyRef qe = steal(PyObject_CallNoArgs((PyObject *)QuadExprType));
    if (!qe) return {};
    Py_ssize_t n = parts_count(self);
    if (n < 0) return {};
    if (n < 1) return qe;
    if (concat_quadparts(self) < 0) return {};
    PyRef parts = k::quadparts.get(self);
    PyRef part = parts ? steal(PySequence_GetItem(parts.get(), 0)) : PyRef();
    PyRef cs, v1, v2;
    if (!part || !part_terms(part.get(), cs, v1, v2)) return {};
    if (expect_qe(qe.get()) < 0) return {};
    set_terms(qe.get(), std::move(cs), std::move(v1), std::move(v2));
    return qe;
}

// Builds the full form as a new MQuadExpr and leaves self compact, apart from the merge done by
// extract_quadexpr. Every cell of the new array refers to the one QuadExpr qe. For a shape that
// allows the compact form this is at most one cell, or none for a shape such as (0,). The linear
// part is a copy made through its copy method.
PyRef to_full(PyObject *self) {
    if (!np::ensure()) return {};
    PyRef qe = extract_quadexpr(self);
    PyRef shape = qe ? shape_of(self) : PyRef();
    std::vector<npy_intp> dims;
    if (!shape || !mle::read_dims(shape.get(), dims)) return {};
    PyRef arr = mle::empty_objects((int)dims.size(), dims.data());
    if (!arr) return {};
    PyObject **cells = (PyObject **)PyArray_DATA((PyArrayObject *)arr.get());
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)arr.get()); i < n; i++)
        Py_XSETREF(cells[i], Py_NewRef(qe.get()));
    PyRef ndle = k::ndle.get(self);
    PyRef nc = ndle ? call_method(ndle.get(), mk::copy) : PyRef();
    return nc ? new_full(arr.get(), nc.get()) : PyRef();
}

// Converts self in place and returns 0 at once when it is already full. Otherwise the full form's
// cell array and linear part are moved into self's attributes, with _quadparts set to None first.
int convert_to_full(PyObject *self) {
    int c = is_compact(self);
    if (c <= 0) return c;
    PyRef full = to_full(self);
    PyRef qearr = full ? k::qearr.get(full.get()) : PyRef();
    PyRef ndle = qearr ? k::ndle.get(full.get()) : PyRef();
    if (!ndle) return -1;
    if (k::quadparts.set(self, Py_None) < 0 || k::qearr.set(self, qearr.get()) < 0 ||
        k::ndle.set(self, ndle.get()) < 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- copies

bool Coo::load(PyObject *Q) {
    // data is converted to a contiguous float64 array kept in data_arr, so the data pointer stays
    // valid while this Coo lives. row and col must have as many entries as data; a mismatch raises
    // ValueError.
    PyRef d = mk::data.get(Q);
    data_arr = d ? steal(PyArray_FROM_OTF(d.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY)) : PyRef();
    PyRef r = data_arr ? k::row.get(Q) : PyRef();
    PyRef c = r ? k::col.get(Q) : PyRef();
    if (!c || !rows.load(r.get(), "row") || !cols.load(c.get(), "col")) return false;
    n = PyArray_SIZE((PyArrayObject *)data_arr.get());
    if (rows.size() != n || cols.size() != n) {
        PyErr_SetString(PyExc_ValueError, "malformed sparse matrix: data, row and col differ");
        return false;
    }
    data = (const double *)PyArray_DATA((PyArrayObject *)data_arr.get());
    return true;
}

// Returns a new coo_matrix of Q's shape, built from Q's row and col arrays with Q's data
// multiplied by m. Example: m = 2.0 turns an entry 1.5 at (0, 1) into 3.0 at (0, 1).
PyRef scaled_coo(PyObject *Q, double m) {
    PyRef d = mk::data.get(Q);
    PyRef f = d ? steal(PyFloat_FromDouble(m)) : PyRef();
    PyRef data = f ? steal(PyNumber_Multiply(d.get(), f.get())) : PyRef();
    PyRef r = data ? k::row.get(Q) : PyRef();
    PyRef c = r ? k::col.get(Q) : PyRef();
    PyRef shape = c ? keys::shape.get(Q) : PyRef();
    PyRef rc = shape ? steal(PyTuple_Pack(2, r.get(), c.get())) : PyRef();
    PyRef arg = rc ? steal(PyTuple_Pack(2, data.get(), rc.get())) : PyRef();
    PyRef coo = arg ? mle::sparse_attr("coo_matrix") : PyRef();
    return coo ? call_kw(coo.get(), {arg.get()}, {"shape"}, {shape.get()}) : PyRef();
}

// Returns an empty list when there are no parts. Otherwise the parts are merged first, and then x,
// Q and y are copied into a one-part list, Q through coo_matrix with copy=True.
PyRef copy_quadparts(PyObject *self) {
    Py_ssize_t n = parts_count(self);
    if (n < 0) return {};
    PyRef out = steal(PyList_New(0));
    if (!out || n == 0) return out;
    PyRef part = extract_xQy(self);
    PyRef xQy[3];
    if (!part || !unpack_exact(part.get(), xQy, 3, SurplusText::expected_only)) return {};
    PyRef coo = mle::sparse_attr("coo_matrix");
    PyRef x = coo ? call_method(xQy[0].get(), mk::copy) : PyRef();
    PyRef Q = x ? call_kw(coo.get(), {xQy[1].get()}, {"copy"}, {Py_True}) : PyRef();
    PyRef y = Q ? call_method(xQy[2].get(), mk::copy) : PyRef();
    PyRef t = y ? steal(PyTuple_Pack(3, x.get(), Q.get(), y.get())) : PyRef();
    if (!t || PyList_Append(out.get(), t.get()) < 0) return {};
    return out;
}

// Makes a compact copy: the copied parts and a copy of the linear part go to new_compact, which
// builds the result through the class.
static PyRef copy_compact(PyObject *self) {
    PyRef parts = copy_quadparts(self);
    PyRef ndle = parts ? k::ndle.get(self) : PyRef();
    PyRef nc = ndle ? call_method(ndle.get(), mk::copy) : PyRef();
    return nc ? new_compact(parts.get(), nc.get()) : PyRef();
}

// Every cell a QuadExpr before any method runs on one.
static int validate_cells(PyArrayObject *arr) {
    return np::for_each_object_readonly(arr,
                                        [&](PyObject *o) { return expect_qe(o ? o : Py_None); });
}

// The ff::combine fast path is tried first, with the cells as one Quad operand scaled by 1.0 and a
// constant of 0.0. If it declines, all cells are validated and then copied through their own copy
// method into a new object array of the same dimensions. An error from the fast path is returned
// as an error.
static PyRef copy_full(PyObject *self) {
    PyRef ndle = k::ndle.get(self);
    PyRef nc = ndle ? call_method(ndle.get(), mk::copy) : PyRef();
    PyRef qearr = nc ? object_qearr(self) : PyRef();
    if (!qearr) return {};
    PyArrayObject *A = (PyArrayObject *)qearr.get();
    PyRef cells;
    int fast = ff::combine({{A, ff::Cells::Quad, 1.0}}, 0.0, nullptr, true, &cells);
    if (fast != ff::kDecline) return fast == ff::kDone ? new_full(cells.get(), nc.get()) : PyRef();
    if (validate_cells(A) < 0) return {};
    PyRef target = mle::empty_objects(PyArray_NDIM(A), PyArray_DIMS(A));
    if (!target) return {};
    // out steps through the new array's buffer in the order in which the walk visits the cells.
    PyObject **out = (PyObject **)PyArray_DATA((PyArrayObject *)target.get());
    int rc = np::for_each_object_readonly(A, [&](PyObject *cell) {
        PyRef held = borrow(cell ? cell : Py_None);  // the call may run code that drops the cell
        PyRef c = call_method(held.get(), mk::copy);
        if (!c) return -1;
        Py_XSETREF(*out, c.release());
        out++;
        return 0;
    });
    if (rc < 0) return {};
    return new_full(target.get(), nc.get());
}

// Returns a copy in the same form as self: a compact self gives a compact copy and a full self a
// full one.
PyRef copy_expr(PyObject *self) {
    if (!np::ensure()) return {};
    int c = is_compact(self);
    if (c < 0) return {};
    return c ? copy_compact(self) : copy_full(self);
}

// Returns a full copy in both forms. A compact self is built in full by to_full, which already
// gives new cells and a copy of the linear part.
PyRef full_copy(PyObject *self) {
    if (!np::ensure()) return {};
    int c = is_compact(self);
    if (c < 0) return {};
    return c ? to_full(self) : copy_full(self);
}

// ---------------------------------------------------------------- zeros

static PyRef broadcast_one(PyObject *shape) {
    // Passes the shape through broadcast_shapes as its only argument, giving the normalized shape
    // the zeros builders pass on.
    PyRef bs = mle::g::broadcast_shapes.get();
    return bs ? call(bs.get(), {shape}) : PyRef();
}

static PyRef mlinexpr_zeros(PyObject *shape) {
    PyRef cls = borrow(mle::mlinexpr_class());
    return cls ? mle::zeros(cls.get(), shape) : PyRef();
}

// Without proto, the cells come from ff::empty_cells. With proto, each slot gets its own QuadExpr,
// built by calling the QuadExpr type on proto.
PyRef quad_cells(PyObject *shape, PyObject *proto) {
    std::vector<npy_intp> dims;
    if (!mle::read_dims(shape, dims)) return {};
    if (!proto) return ff::empty_cells((int)dims.size(), dims.data(), true);
    PyRef arr = mle::empty_objects((int)dims.size(), dims.data());
    if (!arr) return {};
    PyObject **cells = (PyObject **)PyArray_DATA((PyArrayObject *)arr.get());
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)arr.get()); i < n; i++) {
        PyObject *qe = proto ? PyObject_CallOneArg((PyObject *)QuadExprType, proto)
                             : PyObject_CallNoArgs((PyObject *)QuadExprType);
        if (!qe) return {};
        Py_XSETREF(cells[i], qe);
    }
    return arr;
}

// Builds a full MQuadExpr of zeros: fresh cells and an MLinExpr of zeros of the same normalized
// shape, constructed through cls with keywords.
PyRef zeros_full(PyObject *cls, PyObject *shape) {
    if (!np::ensure()) return {};
    PyRef norm = broadcast_one(shape);
    PyRef cells = norm ? quad_cells(norm.get(), nullptr) : PyRef();
    PyRef ndle = cells ? mlinexpr_zeros(norm.get()) : PyRef();
    return ndle ? call_kw(cls, {}, {"qearr", "ndle"}, {cells.get(), ndle.get()}) : PyRef();
}

static Attr a_np_flatten("flatten"), a_allows_compact("_allows_compact"),
    a_zeros_full("_zeros_full"),
    a_zeros("zeros"), a_getLinExpr("getLinExpr"), a_from_quadfun_compact("_from_quadfun_compact"),
    a_from_quadfun_full("_from_quadfun_full");

// cls._allows_compact(shape) as the class has it.
static int cls_allows_compact(PyObject *cls, PyObject *shape) {
    // Calls the class's own _allows_compact, so a class that overrides it decides the form.
    PyRef r = call_method(cls, a_allows_compact, {shape});
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// The form is compact only when the class keeps the compact form and its _allows_compact accepts
// the shape, and then the parts start as an empty list. Otherwise the class's _zeros_full builds
// the full form. Example: shape (3,) fails allows_compact and gives the full form.
PyRef zeros(PyObject *cls, PyObject *shape) {
    if (!np::ensure()) return {};
    PyRef norm = broadcast_one(shape);
    if (!norm) return {};
    int kc = mle::keep_compact(cls);
    if (kc < 0) return {};
    int ac = kc ? cls_allows_compact(cls, norm.get()) : 0;
    if (ac < 0) return {};
    if (!ac) return call_method(cls, a_zeros_full, {norm.get()});
    PyRef parts = steal(PyList_New(0));
    PyRef ndle = parts ? mlinexpr_zeros(norm.get()) : PyRef();
    return ndle ? call_kw(cls, {}, {"quadparts", "ndle"}, {parts.get(), ndle.get()}) : PyRef();
}

// Builds a 0-d MQuadExpr. The QuadExpr's linear part becomes a 0-d MLinExpr. The single cell is a
// new QuadExpr built from qe whose linear part is then cleared, so the linear terms are held by
// the MLinExpr alone.
PyRef from_quad_expr(PyObject *cls, PyObject *qe) {
    if (expect_qe(qe) < 0 || !np::ensure()) return {};
    PyRef le = call_method(qe, a_getLinExpr);
    PyRef mcls = le ? borrow(mle::mlinexpr_class()) : PyRef();
    PyRef ndle = mcls ? mle::from_linexpr(mcls.get(), le.get()) : PyRef();
    PyRef q = ndle ? steal(PyObject_CallOneArg((PyObject *)QuadExprType, qe)) : PyRef();
    PyRef ql = q ? call_method(q.get(), a_getLinExpr) : PyRef();
    if (!ql || !call_method(ql.get(), mk::clear)) return {};
    PyRef qearr = mle::zero_d(q.get());
    return qearr ? call_kw(cls, {}, {"qearr", "ndle"}, {qearr.get(), ndle.get()}) : PyRef();
}

// Builds zeros of ndle's shape, full when force_full holds and otherwise in the form zeros
// chooses, and then adds ndle in place.
PyRef from_mlinexpr(PyObject *cls, PyObject *ndle, bool force_full) {
    PyRef shape = keys::shape.get(ndle);
    PyRef res = shape ? call_method(cls, force_full ? a_zeros_full : a_zeros, {shape.get()})
                      : PyRef();
    return res ? steal(PyNumber_InPlaceAdd(res.get(), ndle)) : PyRef();
}

// In compact form nothing is flattened and 0 is returned. In full form all cells are validated
// before flatten is called on any of them.
int flatten_cells(PyObject *self) {
    int c = is_compact(self);
    if (c != 0) return c < 0 ? -1 : 0;
    PyRef qearr = object_qearr(self);
    if (!qearr || validate_cells((PyArrayObject *)qearr.get()) < 0) return -1;
    return np::for_each_object_readonly((PyArrayObject *)qearr.get(), [](PyObject *o) {
        PyRef held = borrow(o ? o : Py_None);
        return call_method(held.get(), mk::flatten) ? 0 : -1;
    });
}

// ---------------------------------------------------------------- operand tests

int is_linear_operand(PyObject *o) {
    // Returns 1 for a LinExpr, any numpy array, a Var or an MLinExpr, 0 otherwise, and -1 when an
    // isinstance test fails.
    if (PyObject_TypeCheck(o, LinExprType) || PyArray_Check(o)) return 1;
    int r = mle::isinstance_global(o, names::Var);
    if (r) return r;
    return mle::isinstance_global(o, names::MLinExpr);
}

// Returns the truth of the module's _isscalar(o), or -1 when the call or the truth test fails.
int is_scalar(PyObject *o) {
    PyRef fn = names::_isscalar.get();
    PyRef r = fn ? call(fn.get(), {o}) : PyRef();
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Returns 1 for the listed expression and variable types, tested in order, and 0 for others. It
// returns -1 as soon as an isinstance test fails.
int is_modeling(PyObject *o) {
    if (PyObject_TypeCheck(o, LinExprType) || is_quad(o)) return 1;
    for (Global *cls : {&names::Var, &g::NLExpr, &names::MVar, &names::MLinExpr,
                        &names::MQuadExpr}) {
        int r = mle::isinstance_global(o, *cls);
        if (r) return r;
    }
    return 0;
}

// Returns the nonlinear form of self, built by the MNLExpr class's _from_mquadexpr.
PyRef lift(PyObject *self) {
    static Attr from_mquadexpr("_from_mquadexpr");
    PyRef nl = names::MNLExpr.get();
    return nl ? call_method(nl.get(), from_mquadexpr, {self}) : PyRef();
}

// ---------------------------------------------------------------- entry points

PyObject *ep_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // Only self is required, and omitted arguments count as None. A linear part must be given.
    // With a cell array the form is full: no parts are allowed, and the array must be an object
    // array of the linear part's shape. Without one the form is compact: parts are required, the
    // shape must allow the compact form, a shape without elements must have no parts, and each
    // part must pass check_part. The attributes are set only after every check has passed.
    static Signature<4> sig{"__init__", {"self", "qearr", "quadparts", "ndle"}, 1};
    PyObject *v[4];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *qearr = v[1] ? v[1] : Py_None, *parts = v[2] ? v[2] : Py_None,
             *ndle = v[3] ? v[3] : Py_None;
    if (!np::ensure()) return nullptr;
    if (invariant(ndle != Py_None, PyExc_ValueError, "an MQuadExpr needs its linear part") < 0)
        return nullptr;
    if (qearr != Py_None) {
        // Both forms at once would drop the quad parts' terms.
        if (invariant(parts == Py_None, PyExc_ValueError,
                      "an MQuadExpr takes either a cell array or quad parts, not both") < 0)
            return nullptr;
        if (!mle::checked_object_array(qearr, "the cell array qearr")) return nullptr;
        if (invariant(shapes_equal(qearr, ndle), PyExc_ValueError,
                      "the cell array must have the linear part's shape") < 0)
            return nullptr;
        if (k::qearr.set(self, qearr) < 0 || k::quadparts.set(self, Py_None) < 0 ||
            k::ndle.set(self, ndle) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    PyRef coo = mle::sparse_attr("coo_matrix");
    if (!coo) return nullptr;
    if (invariant(parts != Py_None, PyExc_ValueError, "a compact MQuadExpr needs quad parts") < 0)
        return nullptr;
    PyRef shape = keys::shape.get(ndle);
    if (!shape || invariant(allows_compact(shape.get()), PyExc_ValueError,
                            "only an MQuadExpr of at most one element can be compact") < 0)
        return nullptr;
    int nonempty = has_elements(ndle);
    if (nonempty < 0) return nullptr;
    if (!nonempty) {
        Py_ssize_t n = PyObject_Size(parts);
        if (n < 0 && PyErr_Occurred()) return nullptr;
        if (invariant(n == 0, PyExc_ValueError,
                      "an MQuadExpr without elements holds no quadratic terms") < 0)
            return nullptr;
    }
    PyRef mvar = names::MVar.get();
    PyRef it = mvar ? steal(PyObject_GetIter(parts)) : PyRef();
    if (!it) return nullptr;
    // PyIter_Next returns null both at the end and on an error, so PyErr_Occurred after the loop
    // tells the two apart.
    while (PyRef item = steal(PyIter_Next(it.get())))
        if (check_part(item.get(), coo.get(), mvar.get()) < 0) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    if (k::qearr.set(self, Py_None) < 0 || k::quadparts.set(self, parts) < 0 ||
        k::ndle.set(self, ndle) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

const FastFn ep_shape = unary_entry<"shape", shape_of>;

// Reads attribute A from the linear part, which supplies the expression's ndim and size.
template <Attr &A>
static PyRef ndle_attr(PyObject *self) {
    PyRef ndle = k::ndle.get(self);
    return ndle ? A.get(ndle.get()) : PyRef();
}

const FastFn ep_ndim = unary_entry<"ndim", ndle_attr<keys::ndim>>;
const FastFn ep_size = unary_entry<"size", ndle_attr<keys::size>>;
const FastFn ep_is_compact = unary_entry<"_is_compact", returns_bool<is_compact>>;

// Static form of allows_compact that takes the shape alone.
PyObject *ep_allows_compact(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_allows_compact", {"shape"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    int r = allows_compact(v[0]);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// Returns the single element as the sum of its cell and its linear part, both read with item. A
// compact self is first built in full as a new object. numpy's item on the cell array raises
// unless the array holds exactly one element.
static PyRef item(PyObject *self) {
    int c = is_compact(self);
    if (c < 0) return {};
    PyRef full = c ? to_full(self) : borrow(self);
    PyRef qearr = full ? object_qearr(full.get()) : PyRef();
    PyRef cell = qearr ? call_method(qearr.get(), keys::item) : PyRef();
    PyRef ndle = cell ? k::ndle.get(full.get()) : PyRef();
    PyRef le = ndle ? call_method(ndle.get(), keys::item) : PyRef();
    return le ? steal(PyNumber_Add(cell.get(), le.get())) : PyRef();
}

const FastFn ep_item = unary_entry<"item", item, np::ensure>;

PyObject *ep_add_quadpart(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kw) {
    static Signature<4> sig{"_add_quadpart", {"self", "x", "Q", "y"}, 4};
    PyObject *v[4];
    if (!sig.parse_method(self, args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (add_quadpart(self, v[1], v[2], v[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

const FastFn ep_concat_quadparts =
    unary_entry<"_concat_quadparts", returns_none<concat_quadparts>>;
const FastFn ep_extract_xQy = unary_entry<"_extract_xQy", extract_xQy>;
const FastFn ep_extract_quadexpr =
    unary_entry<"_extract_quadexpr", extract_quadexpr, np::ensure>;

// The parts are checked before the conversion, which reads them.
static PyRef checked_to_full(PyObject *self) {
    return parts_count(self) < 0 ? PyRef() : to_full(self);
}

const FastFn ep_to_full = unary_entry<"_to_full", checked_to_full>;
const FastFn ep_convert_to_full =
    unary_entry<"_convert_to_full", returns_none<convert_to_full>, np::ensure>;

PyObject *ep_zeros(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"zeros", {"shape"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return zeros(cls, v[0]).release();
}

PyObject *ep_zeros_full(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_zeros_full", {"shape"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return zeros_full(cls, v[0]).release();
}

// One term 1.0 * left * right in every cell, the two variable arrays broadcast to the cells.
static int fill_products(PyObject *left, PyObject *right, PyObject *qearr) {
    PyRef la = mk::vararr.get(left);
    PyRef ra = la ? mk::vararr.get(right) : PyRef();
    if (!ra) return -1;
    PyArrayObject *ops[3] = {
        mle::checked_object_array(la.get(), "the variable array _vararr"),
        mle::checked_object_array(ra.get(), "the variable array _vararr"),
        (PyArrayObject *)qearr};
    if (!ops[0] || !ops[1]) return -1;
    npy_uint32 opf[3] = {NPY_ITER_READONLY, NPY_ITER_READONLY,
                         NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST};
    PyRef one = steal(PyFloat_FromDouble(1.0));
    if (!one) return -1;
    // REFS_OK admits the object arrays, EXTERNAL_LOOP hands inner loops to np::drive, and
    // ZEROSIZE_OK lets shapes without elements through.
    NpyIter *it = NpyIter_MultiNew(
        3, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, NPY_KEEPORDER,
        NPY_NO_CASTING, opf, nullptr);
    return np::drive(it, 3, [&](char **p) {
        PyObject *cell = mle::cell_obj(p[2]);
        Py_ssize_t m;
        if (checked_terms(cell, &m) < 0) return -1;
        QuadExprObject *q = as_qe(cell);
        if (PyList_Append(q->qcoeffs, one.get()) < 0 ||
            PyList_Append(q->qvars1, mle::cell_obj(p[0])) < 0 ||
            PyList_Append(q->qvars2, mle::cell_obj(p[1])) < 0)
            return -1;
        return 0;
    });
}

// The result shape is the two MVar shapes broadcast together. The compact form needs the class to
// keep compact form, its _allows_compact to accept the shape, and force_full to be false or
// omitted. In compact form the expression gets one part (x, [[1.0]], y), with each side reshaped
// to length 1, or no part for a shape without elements. In full form the ff::combine fast path is
// tried, and otherwise zeros are filled by fill_products.
PyObject *ep_from_mvar_times_mvar(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kw) {
    static Signature<3> sig{"_from_mvar_times_mvar", {"mvar_left", "mvar_right", "force_full"},
                            2};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    PyObject *left = v[0], *right = v[1];
    PyRef ls = keys::shape.get(left);
    PyRef rs = ls ? keys::shape.get(right) : PyRef();
    PyRef bs = rs ? mle::g::broadcast_shapes.get() : PyRef();
    PyRef shape = bs ? call(bs.get(), {ls.get(), rs.get()}) : PyRef();
    if (!shape) return nullptr;
    int compact = mle::keep_compact(cls);
    if (compact > 0) compact = cls_allows_compact(cls, shape.get());
    // PyObject_IsTrue gives -1 on error, which ! turns into 0, so PyErr_Occurred separates an
    // error from a true value.
    if (compact > 0 && v[2]) compact = !PyObject_IsTrue(v[2]) ? 1 : PyErr_Occurred() ? -1 : 0;
    if (compact < 0) return nullptr;
    if (compact) {
        PyRef ndle = mlinexpr_zeros(shape.get());
        PyRef parts = ndle ? steal(PyList_New(0)) : PyRef();
        int any = parts ? has_elements(ndle.get()) : -1;
        if (any < 0) return nullptr;
        if (any) {
            PyRef mvar = names::MVar.get();
            // one is the tuple (1,), the shape each side is reshaped to. The loop stops early if
            // it could not be built, and the check after the loop reports that.
            PyRef one = mvar ? steal(Py_BuildValue("(n)", (Py_ssize_t)1)) : PyRef();
            PyRef vecs[2];
            PyObject *src[2] = {left, right};
            for (int s = 0; s < 2 && one; s++) {
                PyRef a = mk::vararr.get(src[s]);
                PyRef r = a ? call_method(a.get(), mk::reshape, {one.get()}) : PyRef();
                vecs[s] = r ? call(mvar.get(), {r.get()}) : PyRef();
                if (!vecs[s]) return nullptr;
            }
            if (!one) return nullptr;
            PyRef coo = mle::sparse_attr("coo_matrix");
            // The argument is (data, (row, col)) with one entry 1.0 at (0, 0), giving a 1x1
            // matrix, so the part is the product of the two single variables.
            PyRef arg = coo ? steal(Py_BuildValue("([d],([i],[i]))", 1.0, 0, 0)) : PyRef();
            PyRef Q = arg ? call(coo.get(), {arg.get()}) : PyRef();
            PyRef part = Q ? steal(PyTuple_Pack(3, vecs[0].get(), Q.get(), vecs[1].get()))
                           : PyRef();
            if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
        }
        return new_compact(parts.get(), ndle.get()).release();
    }
    PyRef mcls = mqe_class();
    PyRef la = mcls ? mk::vararr.get(left) : PyRef();
    PyRef ra = la ? mk::vararr.get(right) : PyRef();
    if (!ra) return nullptr;
    PyArrayObject *lv = mle::checked_object_array(la.get(), "the variable array _vararr");
    PyArrayObject *rv = lv ? mle::checked_object_array(ra.get(), "the variable array _vararr")
                           : nullptr;
    if (!rv) return nullptr;
    PyRef cells;
    // ff::combine with one Pair operand builds cells that hold 1.0 * left * right. kDecline falls
    // through to the general path below.
    int fast = ff::combine({{lv, ff::Cells::Pair, 1.0, rv}}, 0.0, nullptr, true, &cells);
    if (fast == ff::kError) return nullptr;
    if (fast == ff::kDone) {
        PyRef ndle = mlinexpr_zeros(shape.get());
        if (!ndle) return nullptr;
        return call_kw(mcls.get(), {}, {"qearr", "ndle"}, {cells.get(), ndle.get()}).release();
    }
    PyRef mqe = zeros_full(mcls.get(), shape.get());
    PyRef qearr = mqe ? object_qearr(mqe.get()) : PyRef();
    if (!qearr || fill_products(left, right, qearr.get()) < 0) return nullptr;
    return mqe.release();
}

PyObject *ep_from_quad_expr(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kw) {
    static Signature<1> sig{"_from_quad_expr", {"qe"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return from_quad_expr(cls, v[0]).release();
}

// Builds x'Qy + c@z + d. The quadratic shape comes from matmul_shape applied to x and Q, then to
// that result and y, raising when they do not fit. The linear part starts as zeros of that shape,
// adds c@z and d, and is broadcast by adding numpy zeros of the combined shape. The class's
// keep_compact attribute and _allows_compact then choose between _from_quadfun_compact and
// _from_quadfun_full, both given x, Q, y and the linear part.
PyObject *ep_from_quadfun(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<6> sig{"_from_quadfun", {"x", "Q", "y", "c", "z", "d"}, 3};
    PyObject *v[6];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    PyObject *x = v[0], *Q = v[1], *y = v[2];
    PyObject *c = v[3] ? v[3] : Py_None, *z = v[4] ? v[4] : Py_None, *d = v[5] ? v[5] : Py_None;
    // A linear vector without its coefficients would silently vanish from the function.
    if (c == Py_None && z != Py_None) {
        PyErr_SetString(PyExc_ValueError,
                        "_from_quadfun takes the vector z only with its coefficients c");
        return nullptr;
    }
    PyRef ms = mle::g::matmul_shape.get();
    if (!ms) return nullptr;
    PyRef xs = keys::shape.get(x);
    PyRef qs = xs ? keys::shape.get(Q) : PyRef();
    PyRef inner = qs ? call_kw(ms.get(), {xs.get(), qs.get()}, {"do_raise"}, {Py_True}) : PyRef();
    PyRef ys = inner ? keys::shape.get(y) : PyRef();
    PyRef shape =
        ys ? call_kw(ms.get(), {inner.get(), ys.get()}, {"do_raise"}, {Py_True}) : PyRef();
    PyRef le = shape ? mlinexpr_zeros(shape.get()) : PyRef();
    if (!le) return nullptr;
    if (c != Py_None) {
        PyRef cz = steal(PyNumber_MatrixMultiply(c, z));
        le = cz ? steal(PyNumber_Add(le.get(), cz.get())) : PyRef();
        if (!le) return nullptr;
    }
    if (d != Py_None && !(le = steal(PyNumber_Add(le.get(), d)))) return nullptr;
    PyRef bs = mle::g::broadcast_shapes.get();
    PyRef ls = bs ? keys::shape.get(le.get()) : PyRef();
    PyRef full_shape = ls ? call(bs.get(), {shape.get(), ls.get()}) : PyRef();
    PyRef npz = full_shape ? numpy_attr("zeros") : PyRef();
    PyRef zs = npz ? call(npz.get(), {full_shape.get()}) : PyRef();
    le = zs ? steal(PyNumber_Add(le.get(), zs.get())) : PyRef();
    PyRef kc = le ? mle::k::keep_compact.get(cls) : PyRef();
    int compact = kc ? PyObject_IsTrue(kc.get()) : -1;
    if (compact > 0) compact = cls_allows_compact(cls, full_shape.get());
    if (compact < 0) return nullptr;
    return call_method(cls, compact ? a_from_quadfun_compact : a_from_quadfun_full,
                       {x, Q, y, le.get()})
        .release();
}

// Returns 1 when at most one dimension exceeds 1: (1, 5) passes and (2, 3) does not. A shape that
// is not a sequence raises TypeError with the given message.
static int at_most_one_long_dim(PyObject *v) {
    PyRef shape = keys::shape.get(v);
    PyRef seq = shape ? steal(PySequence_Fast(shape.get(), "shape must be a sequence")) : PyRef();
    if (!seq) return -1;
    Py_ssize_t big = 0;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
        // Passing nullptr as the overflow class clamps values that do not fit Py_ssize_t instead
        // of raising.
        Py_ssize_t d = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(seq.get(), i), nullptr);
        if (d == -1 && PyErr_Occurred()) return -1;
        big += d > 1;
    }
    return big <= 1;
}

// x and y may each have at most one dimension longer than 1. Their variable arrays are flattened
// into 1-D MVar objects, and Q is copied as a float coo_matrix. The part is added only when the
// linear part has elements.
PyObject *ep_from_quadfun_compact(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kw) {
    static Signature<4> sig{"_from_quadfun_compact", {"x", "Q", "y", "ndle"}, 4};
    PyObject *v[4];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    const char *msg = "the vectors of a quadratic function must have one long dimension";
    if (invariant(at_most_one_long_dim(v[0]), PyExc_ValueError, msg) < 0 ||
        invariant(at_most_one_long_dim(v[2]), PyExc_ValueError, msg) < 0)
        return nullptr;
    PyRef parts = steal(PyList_New(0));
    int any = parts ? has_elements(v[3]) : -1;
    if (any < 0) return nullptr;
    // A function broadcast to no element has no quadratic term to hold.
    if (any) {
        PyRef mvar = names::MVar.get();
        PyRef coo = mvar ? mle::sparse_attr("coo_matrix") : PyRef();
        PyRef xa = coo ? mk::vararr.get(v[0]) : PyRef();
        PyRef xf = xa ? call_method(xa.get(), a_np_flatten) : PyRef();
        PyRef x = xf ? call(mvar.get(), {xf.get()}) : PyRef();
        PyRef fl = x ? steal(PyUnicode_FromString("float")) : PyRef();
        PyRef Q = fl ? call_kw(coo.get(), {v[1]}, {"copy", "dtype"}, {Py_True, fl.get()})
                     : PyRef();
        PyRef ya = Q ? mk::vararr.get(v[2]) : PyRef();
        PyRef yf = ya ? call_method(ya.get(), a_np_flatten) : PyRef();
        PyRef y = yf ? call(mvar.get(), {yf.get()}) : PyRef();
        PyRef part = y ? steal(PyTuple_Pack(3, x.get(), Q.get(), y.get())) : PyRef();
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    return call_kw(cls, {}, {"quadparts", "ndle"}, {parts.get(), v[3]}).release();
}

// A sparse Q is made dense with toarray, and then the variable arrays are multiplied as xa @ Q @
// ya. Adding numpy zeros of the linear part's shape broadcasts the result to that shape.
// numpy.asarray then gives the cell array that the class's constructor checks.
PyObject *ep_from_quadfun_full(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kw) {
    static Signature<4> sig{"_from_quadfun_full", {"x", "Q", "y", "ndle"}, 4};
    PyObject *v[4];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    PyRef Q = borrow(v[1]);
    int sp = mle::is_sparse(Q.get());
    if (sp < 0 || (sp && !(Q = call_method(Q.get(), mk::toarray)))) return nullptr;
    PyRef xa = mk::vararr.get(v[0]);
    PyRef ya = xa ? mk::vararr.get(v[2]) : PyRef();
    PyRef xq = ya ? steal(PyNumber_MatrixMultiply(xa.get(), Q.get())) : PyRef();
    PyRef xqy = xq ? steal(PyNumber_MatrixMultiply(xq.get(), ya.get())) : PyRef();
    PyRef npa = xqy ? numpy_attr("array") : PyRef();
    PyRef arr = npa ? call(npa.get(), {xqy.get()}) : PyRef();
    PyRef shape = arr ? keys::shape.get(v[3]) : PyRef();
    PyRef npz = shape ? numpy_attr("zeros") : PyRef();
    PyRef zs = npz ? call(npz.get(), {shape.get()}) : PyRef();
    PyRef sum = zs ? steal(PyNumber_Add(arr.get(), zs.get())) : PyRef();
    PyRef asa = sum ? numpy_attr("asarray") : PyRef();
    PyRef qearr = asa ? call(asa.get(), {sum.get()}) : PyRef();
    return qearr ? call_kw(cls, {}, {"qearr", "ndle"}, {qearr.get(), v[3]}).release() : nullptr;
}

PyObject *ep_from_mlinexpr(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kw) {
    static Signature<2> sig{"_from_mlinexpr", {"ndle", "force_full"}, 1};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // force_full defaults to false, and a failing truth test is returned as an error.
    int ff = v[1] ? PyObject_IsTrue(v[1]) : 0;
    if (ff < 0) return nullptr;
    return from_mlinexpr(cls, v[0], ff).release();
}

const FastFn ep_copy = unary_entry<"copy", copy_expr>;
const FastFn ep_copy_compact = unary_entry<"_copy_compact", copy_compact, np::ensure>;
const FastFn ep_copy_quadparts = unary_entry<"_copy_quadparts", copy_quadparts, np::ensure>;
const FastFn ep_copy_full = unary_entry<"_copy_full", copy_full, np::ensure>;

// The linear part is normalized first, and the compact form stops there. The full form validates
// all cells and then normalizes each one.
static int normalize(PyObject *self) {
    PyRef ndle = k::ndle.get(self);
    if (!ndle || !call_method(ndle.get(), mk::normalize)) return -1;
    int c = is_compact(self);
    if (c != 0) return c < 0 ? -1 : 0;
    PyRef qearr = object_qearr(self);
    if (!qearr) return -1;
    PyArrayObject *A = (PyArrayObject *)qearr.get();
    if (validate_cells(A) < 0) return -1;
    int rc = np::for_each_object_readonly(A, [](PyObject *o) {
        PyRef held = borrow(o ? o : Py_None);
        return call_method(held.get(), mk::normalize) ? 0 : -1;
    });
    return rc < 0 ? -1 : 0;
}

const FastFn ep_normalize = unary_entry<"_normalize", returns_none<normalize>, np::ensure>;
const FastFn ep_flatten = unary_entry<"_flatten", returns_none<flatten_cells>, np::ensure>;

// Empties every cell in place, each checked to be a QuadExpr before any is touched.
static int clear_cells(PyObject *qearr) {
    PyArrayObject *A = mle::checked_object_array(qearr, "the cell array");
    if (!A || validate_cells(A) < 0) return -1;
    return np::for_each_object_readonly(A, [](PyObject *o) {
        PyRef held = borrow(o ? o : Py_None);
        return call_method(held.get(), mk::clear) ? 0 : -1;
    });
}

// In full form the cells are validated before the linear part is cleared, so a cell that is not a
// QuadExpr stops clear before anything changes. In compact form a new empty list replaces the old
// parts list object.
static int clear_expr(PyObject *self) {
    int c = is_compact(self);
    PyRef qearr = c == 0 ? object_qearr(self) : borrow(Py_None);
    if (c < 0 || !qearr) return -1;
    if (!c && validate_cells((PyArrayObject *)qearr.get()) < 0) return -1;
    PyRef ndle = k::ndle.get(self);
    if (!ndle || !call_method(ndle.get(), mk::clear)) return -1;
    if (c) {
        PyRef empty = steal(PyList_New(0));
        return empty ? k::quadparts.set(self, empty.get()) : -1;
    }
    return clear_cells(qearr.get()) < 0 ? -1 : 0;
}

const FastFn ep_clear = unary_entry<"clear", returns_none<clear_expr>, np::ensure>;

// Static entry that clears the cells of a given array, which must be an object array of QuadExpr
// cells.
PyObject *ep_clear_quad_array(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kw) {
    static Signature<1> sig{"_clear_quad_array", {"qearr"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (clear_cells(v[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace zvk::gridexpr::mqe
