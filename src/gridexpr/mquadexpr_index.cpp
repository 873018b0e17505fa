// MQuadExpr element access and whole-array reads: indexing, assignment, sums, values, text.
#include "lists.h"
#include "mquadexpr.h"

namespace zvk::gridexpr::mqe {

namespace mk = mle::k;

namespace {

// Attribute names used on the linear part: sum and _to_full are called on it, and _is_compact and
// _learr are read from it, the last three only by repr.
Attr a_sum("sum"), a_is_compact("_is_compact"), a_to_full("_to_full"), a_learr("_learr");

// The addressed cells as an object array holding self's very cell objects.
PyRef addressed(PyObject *qearr, PyObject *obj) {
    // Indexes the cell array with the same key that is later used on the linear part. When the key
    // picks a single element, numpy returns the bare cell rather than an array. mle::zero_d wraps
    // that case in a 0-d array, so callers can walk the result like any other selection.
    PyRef sub = steal(PyObject_GetItem(qearr, obj));
    if (!sub) return {};
    if (is_quad(sub.get())) return mle::zero_d(sub.get());
    if (!mle::checked_object_array(sub.get(), "the addressed cells")) return {};
    return sub;
}

// Empty term lists for every addressed cell, each checked to be a QuadExpr first.
int stage_clear(PyObject *sub, std::vector<StagedTerms> &staged) {
    // Validation and preparation happen in one walk. The first cell that fails checked_terms stops
    // it with -1 before any cell has changed, because the new empty lists are only recorded in
    // staged and written later by commit. Each staged entry holds its own reference to the cell,
    // which keeps it alive until commit.
    return np::for_each_object_readonly((PyArrayObject *)sub, [&](PyObject *o) {
        PyObject *cell = o ? o : Py_None;
        Py_ssize_t n;
        if (checked_terms(cell, &n) < 0) return -1;
        PyRef cs = steal(PyList_New(0)), v1 = steal(PyList_New(0)), v2 = steal(PyList_New(0));
        if (!cs || !v1 || !v2) return -1;
        staged.push_back({borrow(cell), std::move(cs), std::move(v1), std::move(v2)});
        return 0;
    });
}

// Returns a new list holding the same items as l, so a target cell never ends up sharing a list
// object with its source. l must be a list, which checked_terms ensures before this is called.
PyRef list_copy(PyObject *l) { return steal(PyList_GetSlice(l, 0, PyList_GET_SIZE(l))); }

// The linear value goes in first; the cells lose their quadratic terms only once it has,
// so a refused value leaves every element as it was.
int setitem_linear(PyObject *self, PyObject *obj, PyObject *value) {
    // Returns 0, or -1 with an error set. The linear part is indexed with the same key obj as the
    // cells. If the addressed cells hold one object twice, it is staged twice and simply emptied
    // twice by commit.
    PyRef qearr = object_qearr(self);
    PyRef sub = qearr ? addressed(qearr.get(), obj) : PyRef();
    if (!sub) return -1;
    std::vector<StagedTerms> staged;
    if (stage_clear(sub.get(), staged) < 0) return -1;
    PyRef ndle = k::ndle.get(self);
    if (!ndle || PyObject_SetItem(ndle.get(), obj, value) < 0) return -1;
    commit(staged);
    return 0;
}

// `value` full. The source is read through a copy, so overlapping views of one expression
// assign the values they had before; nothing is written until every step that can fail has.
int setitem_mquadexpr(PyObject *self, PyObject *obj, PyObject *value) {
    // Each step runs only when the one before it produced a result. Any failure therefore falls
    // through to same = -1 with its error already set.
    PyRef qearr = object_qearr(self);
    PyRef sub = qearr ? addressed(qearr.get(), obj) : PyRef();
    PyRef vq = sub ? object_qearr(value) : PyRef();
    PyRef ndle = vq ? k::ndle.get(self) : PyRef();
    PyRef match = ndle ? mle::g::all_refs_match.get() : PyRef();
    PyRef m = match ? call(match.get(), {sub.get(), vq.get()}) : PyRef();
    int same = m ? PyObject_IsTrue(m.get()) : -1;
    if (same < 0) return -1;
    // When all_refs_match reports that the addressed cells match the value's cells, the quadratic
    // terms are left as they are. Only the value's linear part is then assigned under the same
    // key.
    if (same) {
        PyRef vl = k::ndle.get(value);
        return vl ? PyObject_SetItem(ndle.get(), obj, vl.get()) : -1;
    }
    // Copying value and then flattening the copy's cells leaves value itself untouched. sl is the
    // copy's linear part, which is assigned at the end.
    PyRef src = copy_expr(value);
    PyRef sq = src ? object_qearr(src.get()) : PyRef();
    PyRef sl = sq ? k::ndle.get(src.get()) : PyRef();
    if (!sl || flatten_cells(src.get()) < 0) return -1;
    std::vector<StagedTerms> staged;
    // The addressed cells are the no-broadcast operand, so the source must broadcast to their
    // shape and not the reverse. For example, a 0-d source assigned to three addressed cells gives
    // each of them its own list copies of the one source cell's terms. NPY_NO_CASTING keeps both
    // operands as object arrays.
    int rc = mle::pair_loop(
        (PyArrayObject *)sub.get(), NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST,
        (PyArrayObject *)sq.get(), NPY_ITER_READONLY, 0, nullptr, NPY_NO_CASTING,
        [&](char *pt, char *ps) {
            PyObject *t = mle::cell_obj(pt), *s = mle::cell_obj(ps);
            Py_ssize_t n;
            // Both cells are checked before as_qe reads the source's fields as lists. A target
            // that is not a QuadExpr stops the loop before anything is written.
            if (checked_terms(t, &n) < 0 || checked_terms(s, &n) < 0) return -1;
            QuadExprObject *q = as_qe(s);
            PyRef cs = list_copy(q->qcoeffs), v1 = list_copy(q->qvars1),
                  v2 = list_copy(q->qvars2);
            if (!cs || !v1 || !v2) return -1;
            staged.push_back({borrow(t), std::move(cs), std::move(v1), std::move(v2)});
            return 0;
        });
    if (rc < 0 || PyObject_SetItem(ndle.get(), obj, sl.get()) < 0) return -1;
    commit(staged);
    return 0;
}

// Turns the error from the float64 conversion into a ValueError that names the value's type.
// mle::set_context attaches the captured conversion error to whichever error is then pending,
// which is the failure of str() if the type name could not be made.
void cannot_assign(PyObject *value) {
    PyObject *cause = PyErr_GetRaisedException();
    PyRef tname = steal(PyObject_Str((PyObject *)Py_TYPE(value)));
    if (tname)
        PyErr_Format(PyExc_ValueError, "Cannot assign %U to MQuadExpr", tname.get());
    mle::set_context(cause);
}

// Self is made full first because every branch writes cells. The tests run in a fixed order.
// Linear operands and MVar replace the linear part and empty the addressed cells. A single
// QuadExpr becomes a 0-d MQuadExpr, and an MQuadExpr is made full if it is compact. A scalar goes
// the linear way, and anything else must convert to a float64 array, which is then assigned as a
// linear value.
int setitem(PyObject *self, PyObject *obj, PyObject *value) {
    if (!np::ensure() || convert_to_full(self) < 0) return -1;
    // is_linear_operand already accepts any numpy array, so an array value never reaches the
    // float64 conversion at the end.
    int r = is_linear_operand(value);
    if (!r) r = mle::isinstance_global(value, names::MVar);
    // r may be -1 from either test, and that becomes the error return here.
    if (r) return r < 0 ? -1 : setitem_linear(self, obj, value);
    if (is_quad(value)) {
        PyRef cls = mqe_class();
        PyRef v = cls ? from_quad_expr(cls.get(), value) : PyRef();
        return v ? setitem_mquadexpr(self, obj, v.get()) : -1;
    }
    r = mle::isinstance_global(value, names::MQuadExpr);
    if (r < 0) return -1;
    if (r) {
        int c = is_compact(value);
        if (c < 0) return -1;
        PyRef v = c ? to_full(value) : borrow(value);
        return v ? setitem_mquadexpr(self, obj, v.get()) : -1;
    }
    r = is_scalar(value);
    if (r) return r < 0 ? -1 : setitem_linear(self, obj, value);
    PyRef arr = steal(PyArray_FROM_OTF(value, NPY_DOUBLE, 0));
    if (!arr) {
        cannot_assign(value);
        return -1;
    }
    return setitem_linear(self, obj, arr.get());
}

// Whether two variable arrays hold the very same variables in the same order.
bool same_variables(PyObject *a, PyObject *b) {
    // Identity is checked first. Otherwise both must be 1-D object arrays of one length whose
    // slots hold the same objects, compared by pointer and not by ==. Two arrays holding equal but
    // distinct variables therefore count as different.
    if (a == b) return true;
    if (!PyArray_Check(a) || !PyArray_Check(b)) return false;
    PyArrayObject *A = (PyArrayObject *)a, *B = (PyArrayObject *)b;
    if (PyArray_TYPE(A) != NPY_OBJECT || PyArray_TYPE(B) != NPY_OBJECT || PyArray_NDIM(A) != 1 ||
        PyArray_NDIM(B) != 1 || PyArray_DIM(A, 0) != PyArray_DIM(B, 0))
        return false;
    for (npy_intp i = 0, n = PyArray_DIM(A, 0); i < n; i++)
        if (mle::obj_at(A, i) != mle::obj_at(B, i)) return false;
    return true;
}

// The solution's value of one part: sum of data[k] * X[row[k]] * Y[col[k]].
bool part_value(PyObject *part, double *out) {
    // The part is read as (x, Q, y), and Q's COO entries are bounds-checked against the two
    // solution vectors' sizes. Example: data [2.0], row [0], col [1] with X = [3, 4] and Y = X
    // gives 2 * 3 * 4 = 24.
    PyRef xQy[3];
    if (!unpack_exact(part, xQy, 3, SurplusText::expected_only)) return false;
    PyRef xa = mk::vararr.get(xQy[0].get());
    PyRef ya = xa ? mk::vararr.get(xQy[2].get()) : PyRef();
    PyRef X = ya ? mle::solution_of(xQy[0].get()) : PyRef();
    if (!X) return false;
    // One read serves both sides when they are the same variables (x'Qx).
    PyRef Y = same_variables(xa.get(), ya.get()) ? X : mle::solution_of(xQy[2].get());
    // Both solutions are forced to contiguous float64 so the loop can read them as plain double
    // arrays. When Y is X, the same object is simply converted twice.
    PyRef xv = Y ? steal(PyArray_FROM_OTF(X.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY)) : PyRef();
    PyRef yv = xv ? steal(PyArray_FROM_OTF(Y.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY)) : PyRef();
    Coo Q;
    if (!yv || !Q.load(xQy[1].get())) return false;
    npy_intp nx = PyArray_SIZE((PyArrayObject *)xv.get()),
             ny = PyArray_SIZE((PyArrayObject *)yv.get());
    const double *px = (const double *)PyArray_DATA((PyArrayObject *)xv.get());
    const double *py = (const double *)PyArray_DATA((PyArrayObject *)yv.get());
    double sum = 0.0;
    for (npy_intp t = 0; t < Q.n; t++) {
        int64_t i = Q.rows[t], j = Q.cols[t];
        if (i < 0 || i >= nx || j < 0 || j >= ny) {
            PyErr_SetString(PyExc_ValueError, "malformed sparse matrix: entry outside its shape");
            return false;
        }
        sum += Q.data[t] * px[i] * py[j];
    }
    *out = sum;
    return true;
}

// Every cell's getValue() as a float64 array of the cells' shape.
PyRef cell_values(PyObject *qearr) {
    // Values are written one after another into a fresh float64 array with the cells' dimensions,
    // in the order for_each_object_readonly visits them. A null slot is read as None. A getValue
    // result that does not convert to float ends the walk with -1.
    PyArrayObject *A = mle::checked_object_array(qearr, "the cell array _qearr");
    if (!A) return {};
    PyRef out = steal(PyArray_EMPTY(PyArray_NDIM(A), PyArray_DIMS(A), NPY_DOUBLE, 0));
    if (!out) return {};
    double *p = (double *)PyArray_DATA((PyArrayObject *)out.get());
    int rc = np::for_each_object_readonly(A, [&](PyObject *o) {
        PyRef held = borrow(o ? o : Py_None);
        PyRef v = call_method(held.get(), mk::getValue);
        // -1.0 is a valid value, so it counts as a failure only together with a pending error.
        double d = v ? PyFloat_AsDouble(v.get()) : -1.0;
        if (!v || (d == -1.0 && PyErr_Occurred())) return -1;
        *p++ = d;
        return 0;
    });
    return rc < 0 ? PyRef() : out;
}

}  // namespace

// ---------------------------------------------------------------- entry points

static PyRef getitem(PyObject *self, PyObject *obj) {
    // Indexing converts self to full form in place, so a compact expression stays full after being
    // read. The linear part and the cells are indexed with the same key, and a single cell is
    // wrapped into a 0-d array first.
    if (convert_to_full(self) < 0) return {};
    PyRef ndle = k::ndle.get(self);
    PyRef sl = ndle ? steal(PyObject_GetItem(ndle.get(), obj)) : PyRef();
    PyRef qearr = sl ? object_qearr(self) : PyRef();
    PyRef sub = qearr ? steal(PyObject_GetItem(qearr.get(), obj)) : PyRef();
    if (!sub) return {};
    if (is_quad(sub.get())) {
        PyRef arr = mle::zero_d(sub.get());
        return arr ? new_full(arr.get(), sl.get()) : PyRef();
    }
    if (!mle::checked_object_array(sub.get(), "the indexed cells")) return {};
    PyRef r = new_full(sub.get(), sl.get());
    if (!r) return {};
    // numpy's indexing gives a view of the cells or fills a new buffer: a copy is made deep.
    if (mle::shares_memory((PyArrayObject *)sub.get(), (PyArrayObject *)qearr.get())) return r;
    return copy_expr(r.get());
}

const FastFn ep_getitem = binary_entry<"__getitem__", "obj", getitem, np::ensure>;

PyObject *ep_setitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__setitem__", {"self", "obj", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (setitem(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Unlike __setitem__, this entry skips the type dispatch and does not convert self to full form
// first.
PyObject *ep_setitem_linear(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kw) {
    static Signature<3> sig{"_setitem_linear", {"self", "obj", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (setitem_linear(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Unlike __setitem__, a compact value is not converted to full form here. A negative r keeps the
// error raised by the isinstance test.
PyObject *ep_setitem_mquadexpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kw) {
    static Signature<3> sig{"_setitem_mquadexpr", {"self", "obj", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v) || !np::ensure()) return nullptr;
    int r = mle::isinstance_global(v[2], names::MQuadExpr);
    if (r <= 0) {
        if (r == 0) PyErr_SetString(PyExc_TypeError, "_setitem_mquadexpr takes an MQuadExpr");
        return nullptr;
    }
    if (setitem_mquadexpr(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// axis is optional and defaults to None. The linear part's sum fixes the result's shape, which
// must equal the reduced dimensions from mle::axes_of. The result starts in full form as that sum,
// and the quadratic terms of the cells along the summed axes are appended to its cells. Example:
// cells of shape (2, 3) with axis 0 give three result cells, where cell j takes the terms of cells
// (0, j) and (1, j).
PyObject *ep_sum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"sum", {"self", "axis"}, 1};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *axis = v[1] ? v[1] : Py_None;
    if (!np::ensure() || convert_to_full(self) < 0) return nullptr;
    PyRef qearr = object_qearr(self);
    if (!qearr) return nullptr;
    PyArrayObject *A = (PyArrayObject *)qearr.get();
    std::vector<int> axes;
    std::vector<npy_intp> dims;
    if (!mle::axes_of(A, axis, axes, dims)) return nullptr;
    PyRef ndle = k::ndle.get(self);
    PyRef nsum = ndle ? call_method(ndle.get(), a_sum, {axis}) : PyRef();
    PyRef want = nsum ? steal(PyTuple_New((Py_ssize_t)dims.size())) : PyRef();
    if (!want) return nullptr;
    for (size_t i = 0; i < dims.size(); i++) {
        PyObject *d = PyLong_FromSsize_t(dims[i]);
        if (!d) return nullptr;
        PyTuple_SET_ITEM(want.get(), (Py_ssize_t)i, d);
    }
    PyRef got = keys::shape.get(nsum.get());
    // invariant raises ValueError here, or AssertionError when debug checks are on.
    if (!got || invariant(PyObject_RichCompareBool(got.get(), want.get(), Py_EQ),
                          PyExc_ValueError, "the linear part's sum has another shape") < 0)
        return nullptr;
    PyRef cls = mqe_class();
    PyRef out = cls ? from_mlinexpr(cls.get(), nsum.get(), true) : PyRef();
    PyRef oq = out ? object_qearr(out.get()) : PyRef();
    // Self was made full above, so flatten_cells flattens each of its cells before their term
    // lists are copied out.
    if (!oq || flatten_cells(self) < 0) return nullptr;
    int rc = mle::reduce_into(A, (PyArrayObject *)oq.get(), axes, [](PyObject *s, PyObject *t) {
        Py_ssize_t n;
        if (expect_qe(s) < 0 || expect_qe(t) < 0) return -1;
        QuadExprObject *src = as_qe(s), *dst = as_qe(t);
        if (checked_terms(s, &n) < 0 || checked_terms(t, &n) < 0) return -1;
        // The length is read once from the source's coefficient list and used for all three lists,
        // so the same number of items is taken from each.
        n = PyList_GET_SIZE(src->qcoeffs);
        PyObject *from[3] = {src->qcoeffs, src->qvars1, src->qvars2};
        PyObject *to[3] = {dst->qcoeffs, dst->qvars1, dst->qvars2};
        for (int j = 0; j < 3; j++)
            if (list_extend_prefix(to[j], from[j], n) < 0) return -1;
        return 0;
    });
    if (rc < 0) return nullptr;
    return out.release();
}

// The linear part's value is computed first, and the quadratic value is then added to it with +=.
// In compact form, extract_xQy merges the parts, which rewrites self's _quadparts; with no parts Q
// is None and the linear value is returned alone. In full form, each cell's getValue supplies the
// array to add.
static PyRef get_value(PyObject *self) {
    PyRef ndle = k::ndle.get(self);
    PyRef ret = ndle ? call_method(ndle.get(), mk::getValue) : PyRef();
    int c = ret ? is_compact(self) : -1;
    if (c < 0) return {};
    PyRef quad;
    if (c) {
        PyRef part = extract_xQy(self);
        if (!part) return {};
        PyRef Q = steal(PySequence_GetItem(part.get(), 1));
        if (!Q) return {};
        if (Q.get() == Py_None) return ret;
        double val;
        if (!part_value(part.get(), &val) || !(quad = steal(PyFloat_FromDouble(val)))) return {};
    } else {
        PyRef qearr = object_qearr(self);
        if (!qearr || !(quad = cell_values(qearr.get()))) return {};
    }
    return steal(PyNumber_InPlaceAdd(ret.get(), quad.get()));
}

const FastFn ep_getValue = unary_entry<"getValue", get_value, np::ensure>;

static PyRef get_constant(PyObject *self) {
    PyRef ndle = k::ndle.get(self);
    return ndle ? call_method(ndle.get(), mk::getConstant) : PyRef();
}

const FastFn ep_getConstant = unary_entry<"_getConstant", get_constant>;

// In compact form the text comes from a full copy. aux appends one, two or three spaces for zero,
// one or more parts, marking the compact form and its part count.
static PyRef repr(PyObject *self) {
    int c = is_compact(self);
    if (c < 0) return {};
    const char *aux = "";
    PyRef target = borrow(self);
    if (c) {
        Py_ssize_t n = parts_count(self);
        if (n < 0) return {};
        aux = n == 0 ? " " : n == 1 ? "  " : "   ";
        if (!(target = to_full(self))) return {};
    }
    // The linear part is made full as well when it reports itself compact, so that _learr can be
    // read from it.
    PyRef ndle = k::ndle.get(self);
    PyRef lc = ndle ? a_is_compact.get(ndle.get()) : PyRef();
    int lcompact = lc ? PyObject_IsTrue(lc.get()) : -1;
    if (lcompact < 0) return {};
    if (lcompact && !(ndle = call_method(ndle.get(), a_to_full))) return {};
    PyRef learr = a_learr.get(ndle.get());
    PyRef qearr = learr ? object_qearr(target.get()) : PyRef();
    // Adding the cell array and _learr combines each cell with its linear part element by element.
    // The object array's repr gives the text, and mle::cut_dtype removes its dtype.
    PyRef sum = qearr ? steal(PyNumber_Add(qearr.get(), learr.get())) : PyRef();
    PyRef asa = sum ? numpy_attr("asarray") : PyRef();
    PyRef arr = asa ? call(asa.get(), {sum.get()}) : PyRef();
    PyRef text = arr ? mle::repr_with_blank_objects(arr.get()) : PyRef();
    PyRef info = text ? mle::cut_dtype(text.get()) : PyRef();
    PyRef shape = info ? shape_of(target.get()) : PyRef();
    PyRef stext = shape ? mle::format_text(shape.get()) : PyRef();
    if (!stext) return {};
    return steal(PyUnicode_FromFormat("<MQuadExpr %U%s>\n%U", stext.get(), aux, info.get()));
}

const FastFn ep_repr = unary_entry<"__repr__", repr, np::ensure>;

}  // namespace zvk::gridexpr::mqe
