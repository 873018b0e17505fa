// MQuadExpr's operators: sums, products, matrix products, division, powers, comparisons.
#include <cmath>
#include <unordered_map>
#include "fullform.h"
#include "mquadexpr.h"

namespace zvk::gridexpr::mqe {

namespace mk = mle::k;
using mle::sided;

namespace {

// Method names called on other objects, plus the names of the sense and error constants read from
// the ZVK object.
Attr a_iadd("__iadd__"), a_imul("__imul__"), a_mul("_mul"), a_invalid("ERROR_INVALID_ARGUMENT"),
    a_le("LESS_EQUAL"), a_ge("GREATER_EQUAL"), a_eq("EQUAL"), a_normalize("_normalize");

// A new reference to NotImplemented, so that Python goes on to the other operand's reflected
// method.
PyRef not_implemented() { return borrow(Py_NotImplemented); }

// New term lists for cells, staged per cell object: a cell met twice builds on its staged
// lists, and an in-place operation commits only once every step that can fail has run.
class Stager {
public:
    // The lists the cell holds now, or those staged for it.
    void current(PyObject *cell, PyRef *cs, PyRef *v1, PyRef *v2) {
        // Cells are keyed by object identity: a QuadExpr that sits at two positions of an array is
        // one entry.
        auto it = at_.find(cell);
        // Not staged yet: the lists the cell holds now, as new references.
        if (it == at_.end()) {
            QuadExprObject *q = as_qe(cell);
            *cs = borrow(q->qcoeffs), *v1 = borrow(q->qvars1), *v2 = borrow(q->qvars2);
        } else {
            // Already staged: the staged lists, so a second visit builds on the first. For
            // example, one QuadExpr stored at two positions that both receive terms ends up with
            // both sets.
            StagedTerms &s = staged_[it->second];
            *cs = s.cs, *v1 = s.v1, *v2 = s.v2;
        }
    }
    void put(PyObject *cell, PyRef cs, PyRef v1, PyRef v2) {
        // The new entry's index is staged_.size(), used only when the key was absent.
        auto [it, fresh] = at_.try_emplace(cell, staged_.size());
        if (fresh) {
            // The cell itself is held so that it outlives the walk and is still valid at commit.
            staged_.push_back({borrow(cell), std::move(cs), std::move(v1), std::move(v2)});
        } else {
            StagedTerms &s = staged_[it->second];
            s.cs = std::move(cs), s.v1 = std::move(v1), s.v2 = std::move(v2);
        }
    }
    // Writes every staged cell in first-seen order. Called only after every step that can fail has
    // run.
    void commit() { mqe::commit(staged_); }

private:
    std::vector<StagedTerms> staged_;
    std::unordered_map<PyObject *, size_t> at_;
};

// A new list, or null with the error set.
PyRef concat_lists(PyObject *a, PyObject *b) { return steal(PySequence_Concat(a, b)); }

// A new list of the floats of `list` each multiplied by m.
PyRef scaled_list(PyObject *list, double m) {
    // A coefficient's __float__ may change the list; its items are read from a copy.
    PyRef items = steal(PySequence_List(list));
    // The copy fixes the length and the item references before any __float__ runs.
    if (!items) return {};
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    PyRef out = steal(PyList_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item = borrow(PyList_GET_ITEM(items.get(), i));
        // A non-float item goes through its __float__; -1.0 with an error set is a failure.
        double d = PyFloat_AsDouble(item.get());
        if (d == -1.0 && PyErr_Occurred()) return {};
        // For example, [1.5, 2] with m = -1 gives [-1.5, -2.0]; every output item is a float.
        PyObject *f = PyFloat_FromDouble(d * m);
        if (!f) return {};
        // SET_ITEM takes ownership of f and fills a slot of the new list.
        PyList_SET_ITEM(out.get(), i, f);
    }
    return out;
}

// True for a null or non-LinExpr, or for a LinExpr with constant 0, an empty coeffs list and no
// pending value. Callers use it to skip copying or scaling a linear part that adds nothing.
bool linexpr_empty(PyObject *le) {
    if (!le || !PyObject_TypeCheck(le, LinExprType)) return true;
    LinExprObject *l = (LinExprObject *)le;
    // coeffs that is not a list counts as having terms, so such an expression is not treated as
    // empty.
    bool no_terms = l->coeffs && PyList_Check(l->coeffs) && PyList_GET_SIZE(l->coeffs) == 0;
    bool flat = !l->pending || l->pending == Py_None;
    return l->constant == 0.0 && no_terms && flat;
}

// The linear part of a cell, a LinExpr (its contents added or scaled at commit time).
int cell_linexpr_ok(PyObject *cell) {
    QuadExprObject *q = as_qe(cell);
    // Both the null case and a non-LinExpr raise TypeError.
    if (q->linexpr && PyObject_TypeCheck(q->linexpr, LinExprType)) return 0;
    PyErr_SetString(PyExc_TypeError, "QuadExpr._linexpr must hold a LinExpr");
    return -1;
}

// The linear part of a cell: a new reference, or null.
PyRef cell_linexpr(PyObject *cell) {
    // borrow gives the caller its own reference.
    if (cell_linexpr_ok(cell) < 0) return {};
    return borrow(as_qe(cell)->linexpr);
}

// self._ndle <op>= other through the linear array's own in-place method; it must take it.
int ndle_inplace(PyObject *self, Attr &method, PyObject *other) {
    // Calls ndle.__iadd__ or __imul__ with other and stores the result back, since an in-place
    // method may return a different object.
    PyRef ndle = k::ndle.get(self);
    PyRef r = ndle ? call_method(ndle.get(), method, {other}) : PyRef();
    if (!r) return -1;
    // There is no reflected fallback here, so NotImplemented becomes a TypeError naming the
    // operand type.
    if (r.get() == Py_NotImplemented) {
        PyErr_Format(PyExc_TypeError, "the linear part does not take %.200s operands",
                     Py_TYPE(other)->tp_name);
        return -1;
    }
    return k::ndle.set(self, r.get());
}

PyRef ndle_of(PyObject *o) { return k::ndle.get(o); }

int raise_invalid(const char *msg) {
    // Reads the invalid-argument code from the ZVK object and raises with it. If any lookup fails,
    // that failure's error stays set. It returns -1 in every case.
    PyRef zvk = names::ZVK.get();
    PyRef code = zvk ? a_invalid.get(zvk.get()) : PyRef();
    PyRef text = code ? steal(PyUnicode_FromString(msg)) : PyRef();
    if (text) raise_zarvik(code.get(), text.get());
    return -1;
}

int check_finite(double f) {
    // For example, inf, -inf and NaN raise; any finite value, 0 included, passes.
    return std::isfinite(f) ? 0 : raise_invalid("Multiplier is infinite or NaN");
}

// A numeric multiplier array as float64 (numpy's safe casting), every entry finite.
PyRef finite_array(PyObject *other) {
    // With flags 0 the conversion may return the input itself or a view; that object is what gets
    // returned.
    PyRef arr = steal(PyArray_FROM_OTF(other, NPY_DOUBLE, 0));
    if (!arr) return {};
    // A contiguous float64 array made only so the check can read it as a flat C array.
    PyRef c = steal(PyArray_FROM_OTF(arr.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
    if (!c) return {};
    const double *p = (const double *)PyArray_DATA((PyArrayObject *)c.get());
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)c.get()); i < n; i++)
        if (check_finite(p[i]) < 0) return {};
    return arr;
}

// 1 / divisor for an array divisor; a zero or NaN entry has no finite reciprocal.
PyRef reciprocal_array(PyObject *divisor) {
    // ENSURECOPY means that writing the reciprocals in place never touches the caller's divisor.
    PyRef arr = steal(PyArray_FROM_OTF(divisor, NPY_DOUBLE, NPY_ARRAY_ENSURECOPY));
    if (!arr) return {};
    // CARRAY requires a C-contiguous, aligned, writeable array, so the loop can index p directly.
    PyRef c = steal(PyArray_FROM_OTF(arr.get(), NPY_DOUBLE, NPY_ARRAY_CARRAY));
    if (!c) return {};
    double *p = (double *)PyArray_DATA((PyArrayObject *)c.get());
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)c.get()); i < n; i++) {
        // For example, 4 becomes 0.25, while 0 gives inf and NaN stays NaN; both of those raise
        // before anything is written.
        if (check_finite(1.0 / p[i]) < 0) return {};
        p[i] = 1.0 / p[i];
    }
    return c;
}

int as_double(PyObject *o, double *out) {
    *out = PyFloat_AsDouble(o);
    // Only -1.0 together with a pending error is a failure, since -1.0 itself is a valid value.
    return *out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// The single element of a multiplier array as a float (numpy's item(), so another count
// fails there).
int single_factor(PyObject *arr, double *out) {
    // item() raises unless the array has exactly one element.
    PyRef it = call_method(arr, keys::item);
    return it ? as_double(it.get(), out) : -1;
}

PyRef dense(PyObject *o) { return call_method(o, mk::toarray); }

PyRef zero_d_if_bare(PyRef r) {
    // numpy's object operations on 0-d arrays return the bare element. A bare QuadExpr is put back
    // into a 0-d array so that new_full always receives an array.
    if (r && is_quad(r.get())) return mle::zero_d(r.get());
    return r;
}

// The cells a + b, as numpy's object addition makes them (one `+` per pair). Arrays of one
// shape are summed here: a pair of exact QuadExprs as their `+` does it, a copy of the first
// plus the second, without the interpreted operator in between.
PyRef add_cells(PyObject *a, PyObject *b) {
    PyArrayObject *x = (PyArrayObject *)a, *y = (PyArrayObject *)b;
    int nd = PyArray_NDIM(x);
    // The loop below runs only for equal shapes of at least one dimension. Any other pair,
    // including 0-d arrays or shapes that need broadcasting, uses numpy's object addition.
    if (nd == 0 || nd != PyArray_NDIM(y) ||
        !PyArray_CompareLists(PyArray_DIMS(x), PyArray_DIMS(y), nd))
        return zero_d_if_bare(steal(PyNumber_Add(a, b)));
    // snapshots in row-major order: a cell's `+` may change the operands' arrays
    PyRef xs = steal(PyArray_NewCopy(x, NPY_CORDER)), ys = xs ? steal(PyArray_NewCopy(y, NPY_CORDER)) : PyRef();
    PyRef out = ys ? mle::empty_objects(nd, PyArray_DIMS(x)) : PyRef();
    if (!out) return {};
    PyObject **pa = (PyObject **)PyArray_DATA((PyArrayObject *)xs.get());
    PyObject **pb = (PyObject **)PyArray_DATA((PyArrayObject *)ys.get());
    PyObject **po = (PyObject **)PyArray_DATA((PyArrayObject *)out.get());
    for (npy_intp i = 0, n = PyArray_SIZE(x); i < n; i++) {
        // An empty slot is read as None.
        PyObject *ca = pa[i] ? pa[i] : Py_None, *cb = pb[i] ? pb[i] : Py_None;
        PyRef r;
        // The exact type only, not a subclass: the constructor copies ca. The add method then
        // extends that copy, and its return value only signals failure.
        if (Py_TYPE(ca) == QuadExprType && Py_TYPE(cb) == QuadExprType) {
            r = steal(PyObject_CallOneArg((PyObject *)QuadExprType, ca));
            if (r && !call_method(r.get(), mk::add, {cb})) return {};
        } else {
            // Other pairs use the cells' own `+`.
            r = steal(PyNumber_Add(ca, cb));
        }
        if (!r) return {};
        // Py_XSETREF stores the result, releasing whatever the output slot held before.
        Py_XSETREF(po[i], r.release());
    }
    return out;
}

// The form test the operators share: 1 compact path, 0 full path (self converted in place).
int choose_path(PyObject *self) {
    // Returns 1 for a compact instance whose class still has _keep_compact == 1. A compact
    // instance of a class with any other value is converted to full in place and gives 0, and a
    // full instance is also passed to convert_to_full and gives 0.
    int c = is_compact(self);
    if (c > 0) c = class_keeps_compact();
    if (c < 0) return -1;
    if (!c && convert_to_full(self) < 0) return -1;
    return c;
}

// ---------------------------------------------------------------- in-place addition

PyRef iadd(PyObject *self, PyObject *other);

int iadd_compact_mquadexpr(PyObject *self, PyObject *other) {
    // Self is compact here. A compact operand adds its one merged part; a full operand is handled
    // below.
    int oc = is_compact(other);
    if (oc < 0) return -1;
    Py_ssize_t n = size_of(self);
    // size_of can return a negative count with an error set.
    if (n < 0 && PyErr_Occurred()) return -1;
    PyRef oln = ndle_of(other);
    if (!oln) return -1;
    if (oc) {
        PyRef part = extract_xQy(other);
        PyRef xQy[3];
        // The merged part must be a 3-sequence (x, Q, y). An operand with no quadratic term gives
        // three Nones.
        if (!part || !unpack_exact(part.get(), xQy, 3, SurplusText::expected_only)) return -1;
        PyRef x, Q, y;
        // An expression without elements has no quadratic term to take.
        if (xQy[0].get() != Py_None && n > 0) {
            x = call_method(xQy[0].get(), mk::copy);
            Q = x ? call_method(xQy[1].get(), mk::copy) : PyRef();
            y = Q ? call_method(xQy[2].get(), mk::copy) : PyRef();
            if (!y) return -1;
        }
        // The linear part is added first, and the quadratic part only after that succeeded.
        if (ndle_inplace(self, a_iadd, oln.get()) < 0) return -1;
        // A null x means there was no part to take.
        return x ? add_quadpart(self, x.get(), Q.get(), y.get()) : 0;
    }
    PyRef oq = object_qearr(other);
    if (!oq) return -1;
    PyRef cs, v1, v2, olin;
    // A full operand's terms are carried over only when self and the operand each have one
    // element.
    if (n == 1 && PyArray_SIZE((PyArrayObject *)oq.get()) == 1) {
        PyObject *cell = mle::cell_obj(PyArray_BYTES((PyArrayObject *)oq.get()));
        Py_ssize_t m;
        if (checked_terms(cell, &m) < 0 || cell_linexpr_ok(cell) < 0) return -1;
        QuadExprObject *q = as_qe(cell);
        // The slices are new lists, so later changes to the operand's cell do not reach self.
        cs = steal(PyList_GetSlice(q->qcoeffs, 0, m));
        v1 = steal(PyList_GetSlice(q->qvars1, 0, m));
        v2 = steal(PyList_GetSlice(q->qvars2, 0, m));
        if (!cs || !v1 || !v2) return -1;
        // The linear part is copied only when it adds something.
        if (!linexpr_empty(q->linexpr) && !(olin = call_method(q->linexpr, mk::copy))) return -1;
    }
    // Self becomes full only after its linear part took the operand's.
    if (ndle_inplace(self, a_iadd, oln.get()) < 0 || convert_to_full(self) < 0) return -1;
    // No terms were captured, so only the linear addition applies.
    if (!cs) return 0;
    PyRef qearr = object_qearr(self);
    if (!qearr) return -1;
    PyRef cell = borrow(mle::cell_obj(PyArray_BYTES((PyArrayObject *)qearr.get())));
    Py_ssize_t m;
    if (checked_terms(cell.get(), &m) < 0) return -1;
    QuadExprObject *q = as_qe(cell.get());
    if (olin) {
        PyRef lin = cell_linexpr(cell.get());
        if (!lin || !call_method(lin.get(), mk::add, {olin.get()})) return -1;
    }
    // The add call may have run Python code that changed the cell, so its lists and m are checked
    // again.
    if (checked_terms(cell.get(), &m) < 0) return -1;  // the addition may have run code
    PyObject *to[3] = {q->qcoeffs, q->qvars1, q->qvars2};
    PyObject *from[3] = {cs.get(), v1.get(), v2.get()};
    for (int j = 0; j < 3; j++)
        if (PyList_SetSlice(to[j], PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, from[j]) < 0) return -1;
    return 0;
}

int iadd_full_mquadexpr(PyObject *self, PyObject *other) {
    int oc = is_compact(other);
    if (oc < 0) return -1;
    // A compact operand is expanded into a separate full object, and its cells are read from that
    // object.
    PyRef src = oc ? to_full(other) : borrow(other);
    PyRef oq = src ? object_qearr(src.get()) : PyRef();
    PyRef sq = oq ? object_qearr(self) : PyRef();
    PyRef oln = sq ? ndle_of(other) : PyRef();
    if (!oln) return -1;
    Stager st;
    // target cell, copy of the operand cell's linear part (added at commit)
    std::vector<std::pair<PyRef, PyRef>> lin_adds;
    // NO_BROADCAST on self's cells keeps self's shape: the operand must broadcast to it. For
    // example, self (2, 3) takes an operand of shape (3,) or (2, 1), but not (4,).
    int rc = mle::pair_loop(
        (PyArrayObject *)sq.get(), NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST,
        (PyArrayObject *)oq.get(), NPY_ITER_READONLY, 0, nullptr, NPY_NO_CASTING,
        [&](char *pt, char *ps) {
            // held: copying a linear part below may run code
            PyRef th = borrow(mle::cell_obj(pt)), sh = borrow(mle::cell_obj(ps));
            PyObject *t = th.get(), *s = sh.get();
            Py_ssize_t n;
            if (checked_terms(t, &n) < 0 || checked_terms(s, &n) < 0 ||
                cell_linexpr_ok(t) < 0 || cell_linexpr_ok(s) < 0)
                return -1;
            QuadExprObject *q = as_qe(s);
            PyRef c0, c1, c2;
            st.current(t, &c0, &c1, &c2);
            // The concatenation is built on the staged lists when this cell was met before.
            PyRef cs = concat_lists(c0.get(), q->qcoeffs),
                  v1 = concat_lists(c1.get(), q->qvars1),
                  v2 = concat_lists(c2.get(), q->qvars2);
            if (!cs || !v1 || !v2) return -1;
            st.put(t, std::move(cs), std::move(v1), std::move(v2));
            // The copy is taken now, and added to the target's linear part only after commit.
            if (!linexpr_empty(q->linexpr)) {
                PyRef c = call_method(q->linexpr, mk::copy);
                if (!c) return -1;
                lin_adds.emplace_back(borrow(t), std::move(c));
            }
            return 0;
        });
    // Every cell is staged before the linear array changes, and the linear array changes before
    // commit.
    if (rc < 0 || ndle_inplace(self, a_iadd, oln.get()) < 0) return -1;
    st.commit();
    // The cells' linear parts are extended last, from the copies taken during the walk.
    for (auto &[t, le] : lin_adds) {
        PyRef lin = cell_linexpr(t.get());
        if (!lin || !call_method(lin.get(), mk::add, {le.get()})) return -1;
    }
    return 0;
}

PyRef iadd(PyObject *self, PyObject *other) {
    // The dispatch order is: linear operands and sparse matrices, then a QuadExpr, then an
    // MQuadExpr, then a scalar. Anything else gives NotImplemented, by which point choose_path may
    // already have converted self to full.
    if (!np::ensure()) return {};
    int c = choose_path(self);
    if (c < 0) return {};
    int r = is_linear_operand(other);
    // A negative r is kept and caught by the next test.
    if (!r) r = mle::is_sparse(other);
    if (r) {
        if (r < 0 || ndle_inplace(self, a_iadd, other) < 0) return {};
        return borrow(self);
    }
    if (is_quad(other)) {
        PyRef cls = mqe_class();
        // A QuadExpr is wrapped as an MQuadExpr of the class bound now, and the in-place addition
        // is retried with it.
        PyRef t = cls ? from_quad_expr(cls.get(), other) : PyRef();
        return t ? iadd(self, t.get()) : PyRef();
    }
    r = mle::isinstance_global(other, names::MQuadExpr);
    if (r) {
        if (r < 0) return {};
        // The compact or full variant is chosen by the form choose_path settled on.
        int rc = c ? iadd_compact_mquadexpr(self, other) : iadd_full_mquadexpr(self, other);
        return rc < 0 ? PyRef() : borrow(self);
    }
    r = is_scalar(other);
    if (r < 0) return {};
    if (!r) return not_implemented();
    // A scalar only shifts the linear part.
    if (ndle_inplace(self, a_iadd, other) < 0) return {};
    return borrow(self);
}

// ---------------------------------------------------------------- addition

PyRef add_compact_mlinexpr(PyObject *self, PyObject *other) {
    PyRef sl = ndle_of(self);
    // The linear sum sets the result's broadcast shape, and its errors explain any shapes that do
    // not match.
    PyRef ndle = sl ? steal(PyNumber_Add(sl.get(), other)) : PyRef();
    PyRef shape = ndle ? keys::shape.get(ndle.get()) : PyRef();
    if (!shape) return {};
    int ac = allows_compact(shape.get());
    if (ac < 0) return {};
    // The result stays compact only when that shape allows it.
    if (ac) {
        int any = has_elements(ndle.get());
        if (any < 0) return {};
        // A result broadcast to no element gets an empty part list. For example, (3,) plus (0, 3)
        // gives shape (0, 3) with no parts.
        PyRef parts = any ? copy_quadparts(self) : steal(PyList_New(0));
        return parts ? new_compact(parts.get(), ndle.get()) : PyRef();
    }
    PyRef qe = extract_quadexpr(self);
    // Otherwise every cell of the new shape gets its own copy of the one merged QuadExpr.
    PyRef arr = qe ? quad_cells(shape.get(), qe.get()) : PyRef();
    return arr ? new_full(arr.get(), ndle.get()) : PyRef();
}

// The cells broadcast to `shape`, each position a copy of its own: the quadratic part of a
// sum whose other operand is linear.
PyRef spread_copies(PyObject *qearr, PyObject *shape) {
    // The output is never broadcast, so the cells broadcast to `shape`, and each position gets its
    // own copy. For example, cells of shape (3,) spread to (2, 3) give six separate QuadExprs, and
    // an in-place change to one leaves the others alone.
    std::vector<npy_intp> dims;
    if (!mle::read_dims(shape, dims)) return {};
    PyRef out = mle::empty_objects((int)dims.size(), dims.data());
    if (!out) return {};
    int rc = mle::pair_loop((PyArrayObject *)out.get(), NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST,
                            (PyArrayObject *)qearr, NPY_ITER_READONLY, 0, nullptr,
                            NPY_NO_CASTING, [](char *po, char *ps) {
                                PyRef cell = borrow(mle::cell_obj(ps));
                                if (expect_qe(cell.get()) < 0) return -1;
                                PyRef c = call_method(cell.get(), mk::copy);
                                if (!c) return -1;
                                // Py_XSETREF replaces whatever the new array held at that
                                // position.
                                Py_XSETREF(*(PyObject **)po, c.release());
                                return 0;
                            });
    return rc < 0 ? PyRef() : out;
}

PyRef add_full_mlinexpr(PyObject *self, PyObject *other) {
    PyRef sl = ndle_of(self);
    PyRef ndle = sl ? steal(PyNumber_Add(sl.get(), other)) : PyRef();
    // The shape of the linear sum is the result's shape.
    PyRef shape = ndle ? keys::shape.get(ndle.get()) : PyRef();
    PyRef qearr = shape ? object_qearr(self) : PyRef();
    PyRef cells = qearr ? spread_copies(qearr.get(), shape.get()) : PyRef();
    return cells ? new_full(cells.get(), ndle.get()) : PyRef();
}

// The linear parts of two full expressions combined by `op`.
PyRef linear_parts(PyObject *self, PyObject *other, binaryfunc op) {
    // Returns null with the error set when either linear part is missing or `op` fails.
    PyRef sl = ndle_of(self);
    PyRef ol = sl ? ndle_of(other) : PyRef();
    return ol ? steal(op(sl.get(), ol.get())) : PyRef();
}

// self + sign * other for two full expressions with the cells `sq` and `oq`, in one pass: the
// cells, then the linear parts; kDecline leaves both to the general path, the cells to their
// own operators.
int combined_full(PyObject *self, PyObject *other, PyObject *sq, PyObject *oq, double sign,
                  PyRef *out) {
    PyRef cells;
    // Both cell arrays are weighted: 1 for self and `sign` for the operand.
    int rc = ff::combine({{(PyArrayObject *)sq, ff::Cells::Quad, 1.0},
                          {(PyArrayObject *)oq, ff::Cells::Quad, sign}},
                         0.0, nullptr, true, &cells);
    // kDecline and kError pass through with *out untouched.
    if (rc != ff::kDone) return rc;
    // A positive sign adds the linear parts, and any other sign subtracts them.
    PyRef ndle = linear_parts(self, other, sign > 0 ? PyNumber_Add : PyNumber_Subtract);
    if (!ndle || !(*out = new_full(cells.get(), ndle.get()))) return ff::kError;
    return ff::kDone;
}

PyRef add_full_mquadexpr(PyObject *self, PyObject *other) {
    int oc = is_compact(other);
    if (oc < 0) return {};
    // A compact operand is expanded into a new full object, and `other` itself is not changed.
    PyRef o = oc ? to_full(other) : borrow(other);
    PyRef sq = o ? object_qearr(self) : PyRef();
    PyRef oq = sq ? object_qearr(o.get()) : PyRef();
    if (!oq) return {};
    PyRef sum;
    int rc = combined_full(self, o.get(), sq.get(), oq.get(), 1.0, &sum);
    // kDone returns the sum and kError returns the null `sum` with the error set. Only kDecline
    // goes on.
    if (rc != ff::kDecline) return sum;
    // The linear parts first: where the shapes do not broadcast, their sum gives the message.
    PyRef ndle = linear_parts(self, o.get(), PyNumber_Add);
    PyRef cells = ndle ? add_cells(sq.get(), oq.get()) : PyRef();
    return cells ? new_full(cells.get(), ndle.get()) : PyRef();
}

// self - other for two full expressions of exactly this class in one pass over each part:
// a subclass may define its own product with -1 or sum.
int sub_full(PyObject *self, PyObject *other, PyRef *out) {
    PyRef cls = mqe_class();
    // Returns early with that code unless both_full reports kDone.
    if (int rc = ff::both_full<is_compact>(cls.get(), self, other); rc != ff::kDone) return rc;
    PyRef sq = object_qearr(self);
    PyRef oq = sq ? object_qearr(other) : PyRef();
    if (!oq) return ff::kError;
    return combined_full(self, other, sq.get(), oq.get(), -1.0, out);
}

PyRef add_compact_mquadexpr(PyObject *self, PyObject *other) {
    // Self is compact here. A full operand makes the sum go through a full copy of self, which
    // leaves self as it is.
    int oc = is_compact(other);
    if (oc < 0) return {};
    if (!oc) {
        PyRef full = to_full(self);
        return full ? add_full_mquadexpr(full.get(), other) : PyRef();
    }
    PyRef sl = ndle_of(self);
    PyRef ol = sl ? ndle_of(other) : PyRef();
    // The linear sum sets the result's shape and reports shapes that do not broadcast.
    PyRef ndle = ol ? steal(PyNumber_Add(sl.get(), ol.get())) : PyRef();
    PyRef sp = ndle ? k::quadparts.get(self) : PyRef();
    PyRef op = sp ? k::quadparts.get(other) : PyRef();
    // Both part lists are joined into a new list, and neither operand's list is changed.
    PyRef parts = op ? concat_lists(sp.get(), op.get()) : PyRef();
    int any = parts ? has_elements(ndle.get()) : -1;
    if (any < 0) return {};
    Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return {};
    // A sum broadcast to no element holds no quadratic term.
    if (!any || n == 0) {
        PyRef empty = steal(PyList_New(0));
        return empty ? new_compact(empty.get(), ndle.get()) : PyRef();
    }
    // A single part is copied field by field so that the result shares no x, Q or y with the
    // operand it came from.
    if (n == 1) {
        PyRef one = steal(PySequence_GetItem(parts.get(), 0));
        PyRef xQy[3];
        if (!one || !unpack_exact(one.get(), xQy, 3, SurplusText::expected_only)) return {};
        PyRef x = call_method(xQy[0].get(), mk::copy);
        PyRef Q = x ? call_method(xQy[1].get(), mk::copy) : PyRef();
        PyRef y = Q ? call_method(xQy[2].get(), mk::copy) : PyRef();
        PyRef t = y ? steal(PyTuple_Pack(3, x.get(), Q.get(), y.get())) : PyRef();
        PyRef lst = t ? steal(PyList_New(1)) : PyRef();
        if (!lst) return {};
        PyList_SET_ITEM(lst.get(), 0, t.release());
        return new_compact(lst.get(), ndle.get());
    }
    // With two or more parts, the joined list goes into the result and concat_quadparts then
    // merges it there.
    PyRef result = new_compact(parts.get(), ndle.get());
    if (!result || concat_quadparts(result.get()) < 0) return {};
    return result;
}

PyRef add(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    int r = mle::isinstance_global(other, g::NLExpr);
    // An NLExpr operand makes the sum nonlinear, so self is lifted and NLExpr's addition is used.
    // This is decided before choose_path, so self is not converted. A negative r skips lift and
    // returns the error.
    if (r) {
        PyRef l = r > 0 ? lift(self) : PyRef();
        return l ? steal(PyNumber_Add(l.get(), other)) : PyRef();
    }
    int c = choose_path(self);
    if (c < 0) return {};
    r = mle::isinstance_global(other, names::MLinExpr);
    if (!r) r = mle::isinstance_global(other, names::MVar);
    // Array-shaped linear operands reach the linear-sum paths, which build the result's shape.
    if (!r) r = PyArray_Check(other) ? 1 : mle::is_sparse(other);
    if (r) {
        if (r < 0) return {};
        return c ? add_compact_mlinexpr(self, other) : add_full_mlinexpr(self, other);
    }
    r = is_scalar(other);
    if (!r) r = mle::isinstance_global(other, names::Var);
    // Single scalars and scalar expressions are added to a copy in place, so self is not changed.
    if (!r) r = PyObject_TypeCheck(other, LinExprType) || is_quad(other);
    if (r) {
        PyRef cp = r > 0 ? copy_expr(self) : PyRef();
        return cp ? iadd(cp.get(), other) : PyRef();
    }
    r = mle::isinstance_global(other, names::MQuadExpr);
    if (r < 0) return {};
    if (!r) return not_implemented();
    // A full self with a compact operand is also handled by add_full_mquadexpr, which expands the
    // operand.
    return c ? add_compact_mquadexpr(self, other) : add_full_mquadexpr(self, other);
}

PyRef negated(PyObject *o) {
    // -1.0 * o leaves the negation to o's own product with a float.
    PyRef m = steal(PyFloat_FromDouble(-1.0));
    return m ? steal(PyNumber_Multiply(m.get(), o)) : PyRef();
}

// ---------------------------------------------------------------- products

int imul_compact_factor(PyObject *self, PyObject *factor, double m) {
    // The multiplier must be finite, and the parts are merged into one before they are scaled.
    if (check_finite(m) < 0 || concat_quadparts(self) < 0) return -1;
    // The stored matrix is replaced by a scaled one, never scaled in place: it may be a
    // caller's matrix that the expression adopted.
    PyRef part = extract_xQy(self);
    PyRef xQy[3];
    if (!part || !unpack_exact(part.get(), xQy, 3, SurplusText::expected_only)) return -1;
    PyRef lst;
    // With no quadratic part, the linear part alone is multiplied and _quadparts stays as it is.
    if (xQy[1].get() != Py_None) {
        // For example, m = 3 gives (x, 3Q, y), with the new matrix replacing the old one in the
        // part.
        PyRef Q = scaled_coo(xQy[1].get(), m);
        PyRef t = Q ? steal(PyTuple_Pack(3, xQy[0].get(), Q.get(), xQy[2].get())) : PyRef();
        lst = t ? steal(PyList_New(1)) : PyRef();
        if (!lst) return -1;
        PyList_SET_ITEM(lst.get(), 0, t.release());
    }
    // The linear part is multiplied before the part list is replaced.
    if (ndle_inplace(self, a_imul, factor) < 0) return -1;
    return lst ? k::quadparts.set(self, lst.get()) : 0;
}

int imul_compact_ndarray(PyObject *self, PyObject *arr) {
    PyRef f = finite_array(arr);
    if (!f) return -1;
    // Only a one-element multiplier fits a compact expression; others fail in the linear part.
    double m = 1.0;
    // A one-element multiplier, such as np.array([2.0]), becomes the scalar m and goes through the
    // compact scaling.
    if (PyArray_SIZE((PyArrayObject *)f.get()) == 1) {
        if (single_factor(f.get(), &m) < 0) return -1;
        return imul_compact_factor(self, f.get(), m);
    }
    // A multiplier with more elements multiplies the linear part. If any quadratic part exists the
    // call then raises ValueError; otherwise the new linear part stays.
    if (ndle_inplace(self, a_imul, f.get()) < 0) return -1;
    Py_ssize_t n = parts_count(self);
    if (n < 0) return -1;
    if (n) {
        PyErr_SetString(PyExc_ValueError, "a compact MQuadExpr takes a one-element multiplier");
        return -1;
    }
    return 0;
}

// Scales every cell by the broadcast multiplier values; `values` null scales all by m.
int imul_full(PyObject *self, PyObject *factor, PyObject *values, double m) {
    PyRef sq = object_qearr(self);
    if (!sq) return -1;
    Stager st;
    std::vector<std::pair<PyRef, double>> lin_scales;
    // Stages one cell scaled by f: the coefficients are scaled, and the variable lists are copied
    // so that self no longer shares them with the old lists.
    auto stage = [&](PyObject *t, double f) {
        Py_ssize_t n;
        // A null slot becomes None here, which checked_terms rejects.
        if (checked_terms(t, &n) < 0 || cell_linexpr_ok(t) < 0 || check_finite(f) < 0) return -1;
        PyRef held = borrow(t), c0, c1, c2;
        st.current(t, &c0, &c1, &c2);
        PyRef cs = scaled_list(c0.get(), f);
        PyRef v1 = cs ? steal(PySequence_List(c1.get())) : PyRef();
        PyRef v2 = v1 ? steal(PySequence_List(c2.get())) : PyRef();
        if (!v2) return -1;
        Py_ssize_t n1 = PyList_GET_SIZE(cs.get());
        // Scaling runs each coefficient's __float__. The copies must therefore still agree in
        // length, or nothing is staged.
        if (PyList_GET_SIZE(v1.get()) != n1 || PyList_GET_SIZE(v2.get()) != n1) {
            PyErr_SetString(PyExc_RuntimeError, "a QuadExpr changed while it was scaled");
            return -1;
        }
        st.put(t, std::move(cs), std::move(v1), std::move(v2));
        // Only a linear part that adds something is scaled after commit.
        if (!linexpr_empty(as_qe(t)->linexpr)) lin_scales.emplace_back(borrow(t), f);
        return 0;
    };
    int rc;
    if (values) {
        // The multiplier values are read as float64 through a buffer with safe casting. Self's
        // cells are not broadcast: for example, self (2, 3) takes values of shape (3,) but not
        // (2,).
        PyRef f64 = steal((PyObject *)PyArray_DescrFromType(NPY_DOUBLE));
        PyArray_Descr *dt[2] = {nullptr, (PyArray_Descr *)f64.get()};
        rc = mle::pair_loop((PyArrayObject *)sq.get(), NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST,
                            (PyArrayObject *)values, NPY_ITER_READONLY,
                            NPY_ITER_BUFFERED | NPY_ITER_GROWINNER, dt, NPY_SAFE_CASTING,
                            [&](char *pt, char *pv) {
                                return stage(mle::cell_obj(pt), *(double *)pv);
                            });
    } else {
        rc = np::for_each_object_readonly((PyArrayObject *)sq.get(), [&](PyObject *o) {
            return stage(o ? o : Py_None, m);
        });
    }
    // Every cell is staged before the linear array is multiplied, and commit follows only if both
    // succeeded.
    if (rc < 0 || ndle_inplace(self, a_imul, factor) < 0) return -1;
    st.commit();
    for (auto &[t, f] : lin_scales) {
        // Linear parts are scaled with their _mul method after the quadratic terms are committed.
        PyRef fv = steal(PyFloat_FromDouble(f));
        PyRef lin = fv ? cell_linexpr(t.get()) : PyRef();
        if (!lin || !call_method(lin.get(), a_mul, {fv.get()})) return -1;
    }
    return 0;
}

int imul_scalar(PyObject *self, PyObject *other, bool compact) {
    double m;
    // For example, other = 2 gives m = 2.0, while a NaN or infinite value raises before anything
    // changes.
    if (as_double(other, &m) < 0 || check_finite(m) < 0) return -1;
    if (compact) return imul_compact_factor(self, other, m);
    PyRef f = steal(PyFloat_FromDouble(m));
    // The full path passes the float both as the linear factor and as the per-cell m.
    return f ? imul_full(self, f.get(), nullptr, m) : -1;
}

int imul_ndarray(PyObject *self, PyObject *arr, bool compact) {
    if (compact) return imul_compact_ndarray(self, arr);
    PyRef f = finite_array(arr);
    // The converted float64 array serves both as the linear factor and as the per-cell values.
    return f ? imul_full(self, f.get(), f.get(), 1.0) : -1;
}

PyRef imul(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    int c = choose_path(self);
    if (c < 0) return {};
    int rc;
    // An ndarray, a sparse matrix densified by toarray(), and a scalar are accepted; anything else
    // gives NotImplemented.
    if (PyArray_Check(other)) {
        rc = imul_ndarray(self, other, c);
    } else {
        int sp = mle::is_sparse(other);
        if (sp < 0) return {};
        if (sp) {
            PyRef d = dense(other);
            rc = d ? imul_ndarray(self, d.get(), c) : -1;
        } else {
            int s = is_scalar(other);
            if (s < 0) return {};
            if (!s) return not_implemented();
            rc = imul_scalar(self, other, c);
        }
    }
    return rc < 0 ? PyRef() : borrow(self);
}

PyRef mul_full_ndarray(PyObject *self, PyObject *arr) {
    PyRef sl = ndle_of(self);
    // The linear product comes first and sets the result's shape, or raises for shapes that do not
    // broadcast.
    PyRef ndle = sl ? steal(PyNumber_Multiply(sl.get(), arr)) : PyRef();
    PyRef sq = ndle ? object_qearr(self) : PyRef();
    // numpy's object product calls each cell's own `*`, and a 0-d result is put back into an
    // array.
    PyRef prod = sq ? zero_d_if_bare(steal(PyNumber_Multiply(sq.get(), arr))) : PyRef();
    return prod ? new_full(prod.get(), ndle.get()) : PyRef();
}

// Scales the matrices of freshly copied parts in place (they belong to the result alone).
int scale_own_parts(PyObject *parts, double m) {
    PyRef f = steal(PyFloat_FromDouble(m));
    PyRef it = f ? steal(PyObject_GetIter(parts)) : PyRef();
    if (!it) return -1;
    // The loop ends when PyIter_Next returns null. The check after it tells an ended iteration
    // from an error.
    while (PyRef p = steal(PyIter_Next(it.get()))) {
        // Item 1 of each (x, Q, y) part is the matrix; its data array is multiplied in place.
        PyRef Q = steal(PySequence_GetItem(p.get(), 1));
        PyRef d = Q ? mk::data.get(Q.get()) : PyRef();
        PyRef r = d ? steal(PyNumber_InPlaceMultiply(d.get(), f.get())) : PyRef();
        if (!r) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// A compact result on `ndle` whose parts are self's scaled by the multiplier's single element.
PyRef scaled_compact(PyObject *self, PyObject *factor, PyObject *ndle) {
    double m;
    // item() requires exactly one element. For example, [[2.0]] gives m = 2.0.
    if (single_factor(factor, &m) < 0) return {};
    PyRef parts = copy_quadparts(self);
    if (!parts || scale_own_parts(parts.get(), m) < 0) return {};
    return new_compact(parts.get(), ndle);
}

PyRef mul_compact_ndarray(PyObject *self, PyObject *arr) {
    PyRef sl = ndle_of(self);
    PyRef ndle = sl ? steal(PyNumber_Multiply(sl.get(), arr)) : PyRef();
    PyRef shape = ndle ? keys::shape.get(ndle.get()) : PyRef();
    int ac = shape ? allows_compact(shape.get()) : -1;
    if (ac < 0) return {};
    // A shape that does not allow compact converts self to full in place and takes the full
    // product.
    if (!ac) {
        if (convert_to_full(self) < 0) return {};
        return mul_full_ndarray(self, arr);
    }
    int any = has_elements(ndle.get());
    if (any < 0) return {};
    // A product broadcast to no element holds no quadratic term.
    if (!any) {
        PyRef empty = steal(PyList_New(0));
        return empty ? new_compact(empty.get(), ndle.get()) : PyRef();
    }
    return scaled_compact(self, arr, ndle.get());
}

PyRef mul(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    // A modeling operand turns the product into a lifted one. A negative r skips lift and returns
    // the error.
    int r = is_modeling(other);
    if (r) {
        PyRef l = r > 0 ? lift(self) : PyRef();
        return l ? steal(PyNumber_Multiply(l.get(), other)) : PyRef();
    }
    int c = choose_path(self);
    if (c < 0) return {};
    PyRef arr;
    if (PyArray_Check(other)) {
        // Arrays and densified sparse matrices become finite float64 before either path sees them.
        arr = finite_array(other);
    } else {
        int sp = mle::is_sparse(other);
        if (sp < 0) return {};
        if (sp) {
            PyRef d = dense(other);
            arr = d ? finite_array(d.get()) : PyRef();
        } else {
            int s = is_scalar(other);
            if (s < 0) return {};
            if (!s) return not_implemented();
            double m;
            if (as_double(other, &m) < 0 || check_finite(m) < 0) return {};
            PyRef f = steal(PyFloat_FromDouble(m));
            if (!f) return {};
            // For a full self, a finite scalar is first tried as a one-pass weighted copy of the
            // cells.
            if (!c) {
                PyRef sq = object_qearr(self), cells;
                if (!sq) return {};
                int rc = ff::combine({{(PyArrayObject *)sq.get(), ff::Cells::Quad, m}}, 0.0,
                                     nullptr, true, &cells);
                // kDecline falls through to the copy below.
                if (rc == ff::kError) return {};
                if (rc == ff::kDone) {
                    PyRef sl = ndle_of(self);
                    PyRef ndle = sl ? steal(PyNumber_Multiply(sl.get(), f.get())) : PyRef();
                    return ndle ? new_full(cells.get(), ndle.get()) : PyRef();
                }
            }
            // Otherwise the product is a copy multiplied in place, which leaves self unchanged.
            PyRef cp = copy_expr(self);
            return cp ? steal(PyNumber_InPlaceMultiply(cp.get(), f.get())) : PyRef();
        }
    }
    if (!arr) return {};
    return c ? mul_compact_ndarray(self, arr.get()) : mul_full_ndarray(self, arr.get());
}

// ---------------------------------------------------------------- matrix products

PyRef mqe_zeros(PyObject *shape) {
    PyRef cls = mqe_class();
    return cls ? zeros(cls.get(), shape) : PyRef();
}

PyRef matmul_full(PyObject *self, PyObject *other, bool right) {
    // With right set, the product is self @ other; without it, other @ self.
    PyRef ms = mle::g::matmul_shape.get();
    PyRef ss = ms ? shape_of(self) : PyRef();
    PyRef os = ss ? keys::shape.get(other) : PyRef();
    if (!os) return {};
    // The result shape comes from matmul_shape with do_raise, which raises for shapes that cannot
    // be multiplied.
    PyRef shape = right ? call_kw(ms.get(), {ss.get(), os.get()}, {"do_raise"}, {Py_True})
                        : call_kw(ms.get(), {os.get(), ss.get()}, {"do_raise"}, {Py_True});
    if (!shape) return {};
    // left operand's last dimension, right operand's first, or an empty product
    PyObject *lsh = right ? ss.get() : os.get(), *rsh = right ? os.get() : ss.get();
    PyRef last = steal(PySequence_GetItem(lsh, -1));
    PyRef first = last ? steal(PySequence_GetItem(rsh, 0)) : PyRef();
    if (!first) return {};
    int z1 = mle::equals_int(last.get(), 0), z2 = mle::equals_int(first.get(), 0);
    PyRef zero = steal(PyLong_FromLong(0));
    int z3 = zero ? PySequence_Contains(shape.get(), zero.get()) : -1;
    if (z1 < 0 || z2 < 0 || z3 < 0) return {};
    // An empty product is all zeros. For example, self (3, 0) @ other (0, 4) gives zeros of shape
    // (3, 4), as does any result shape with a 0 in it.
    if (z1 || z2 || z3) return mqe_zeros(shape.get());
    PyRef sl = ndle_of(self);
    PyRef ndle = sl ? steal(right ? PyNumber_MatrixMultiply(sl.get(), other)
                                  : PyNumber_MatrixMultiply(other, sl.get()))
                    : PyRef();
    if (!ndle) return {};
    int sp = mle::is_sparse(other);
    if (sp < 0) return {};
    // A sparse operand is densified because the object product below needs an ndarray.
    PyRef d = sp ? dense(other) : borrow(other);
    PyRef sq = d ? object_qearr(self) : PyRef();
    PyRef prod = sq ? zero_d_if_bare(steal(right ? PyNumber_MatrixMultiply(sq.get(), d.get())
                                                 : PyNumber_MatrixMultiply(d.get(), sq.get())))
                    : PyRef();
    PyRef res = prod ? new_full(prod.get(), ndle.get()) : PyRef();
    // The new result is passed through its _normalize method, and an error there fails the whole
    // product.
    if (!res || !call_method(res.get(), a_normalize)) return {};
    return res;
}

PyRef matmul_compact(PyObject *self, PyObject *other, bool right) {
    PyRef sl = ndle_of(self);
    PyRef ndle = sl ? steal(right ? PyNumber_MatrixMultiply(sl.get(), other)
                                  : PyNumber_MatrixMultiply(other, sl.get()))
                    : PyRef();
    PyRef shape = ndle ? keys::shape.get(ndle.get()) : PyRef();
    // The result stays compact only when the linear product's shape allows it; otherwise self is
    // converted to full in place.
    int ac = shape ? allows_compact(shape.get()) : -1;
    if (ac < 0) return {};
    if (!ac) {
        if (convert_to_full(self) < 0) return {};
        return matmul_full(self, other, right);
    }
    int sp = mle::is_sparse(other);
    if (sp < 0) return {};
    PyRef d = sp ? dense(other) : borrow(other);
    int any = d ? has_elements(d.get()) : -1;
    if (any < 0) return {};
    // An operand with no element gives a zero result in the product's shape.
    if (!any) return mqe_zeros(shape.get());
    // scaled_compact takes the operand's one element through item(), so any other element count
    // raises there.
    return scaled_compact(self, d.get(), ndle.get());
}

PyRef matmul(PyObject *self, PyObject *other, bool right) {
    if (!np::ensure()) return {};
    // A product with an MVar or MLinExpr on either side, or self @ MQuadExpr, is no longer
    // quadratic, so self is lifted.
    int r = mle::isinstance_global(other, names::MVar);
    if (!r) r = mle::isinstance_global(other, names::MLinExpr);
    if (!r && right) r = mle::isinstance_global(other, names::MQuadExpr);
    if (r) {
        PyRef l = r > 0 ? lift(self) : PyRef();
        if (!l) return {};
        return steal(right ? PyNumber_MatrixMultiply(l.get(), other)
                           : PyNumber_MatrixMultiply(other, l.get()));
    }
    int c = choose_path(self);
    if (c < 0) return {};
    // After that, only an ndarray or a sparse matrix is accepted.
    int ok = PyArray_Check(other) ? 1 : mle::is_sparse(other);
    if (ok < 0) return {};
    if (!ok) return not_implemented();
    return c ? matmul_compact(self, other, right) : matmul_full(self, other, right);
}

// ---------------------------------------------------------------- division, powers

// The multiplier that dividing by `other` amounts to, for divisors that keep the expression
// quadratic; any other divisor gives null with `*declined` set and no error.
PyRef reciprocal(PyObject *other, bool *declined) {
    *declined = false;
    // Arrays and densified sparse matrices are inverted element by element into a new float64
    // array.
    if (PyArray_Check(other)) return reciprocal_array(other);
    int sp = mle::is_sparse(other);
    if (sp < 0) return {};
    if (sp) {
        PyRef d = dense(other);
        return d ? reciprocal_array(d.get()) : PyRef();
    }
    int s = is_scalar(other);
    if (s < 0) return {};
    // A non-numeric divisor sets *declined with no error, so the caller can try a lifted division
    // or return NotImplemented.
    if (!s) {
        *declined = true;
        return {};
    }
    double f;
    if (as_double(other, &f) < 0) return {};
    // An exact zero raises Python's usual ZeroDivisionError.
    if (f == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return {};
    }
    // A divisor like 1e-320 has a reciprocal beyond the float range (inf), so it raises too. For
    // example, 4 gives 0.25.
    if (check_finite(1.0 / f) < 0) return {};
    return steal(PyFloat_FromDouble(1.0 / f));
}

int is_scalar_modeling(PyObject *o) {
    // Returns 1 for a LinExpr, QuadExpr, Var or NLExpr, 0 for anything else, and -1 with an error
    // set.
    if (PyObject_TypeCheck(o, LinExprType) || is_quad(o)) return 1;
    int r = mle::isinstance_global(o, names::Var);
    return r ? r : mle::isinstance_global(o, g::NLExpr);
}

template <Attr &Sense>
PyRef compare(PyObject *self, PyObject *rhs) {
    PyRef zvk = names::ZVK.get();
    // The sense constant is read from the ZVK object at each call, and the pending constraint is
    // built through VavoVidozo.
    PyRef s = zvk ? Sense.get(zvk.get()) : PyRef();
    PyRef vv = s ? g::VavoVidozo.get() : PyRef();
    return vv ? mle::pending_constraint(vv.get(), self, s.get(), rhs) : PyRef();
}

// ---------------------------------------------------------------- operators as entered

PyRef radd(PyObject *self, PyObject *other) {
    // An NLExpr on the left becomes other + lift(self). Any other operand is added through
    // Python's own dispatch with self on the left.
    int r = mle::isinstance_global(other, g::NLExpr);
    if (r < 0) return {};
    if (r) {
        PyRef l = lift(self);
        return l ? steal(PyNumber_Add(other, l.get())) : PyRef();
    }
    return steal(PyNumber_Add(self, other));
}

PyRef sub(PyObject *self, PyObject *other) {
    int r = mle::isinstance_global(other, g::NLExpr);
    if (r < 0) return {};
    if (r) {
        PyRef l = lift(self);
        return l ? steal(PyNumber_Subtract(l.get(), other)) : PyRef();
    }
    // The operand must be a Var, LinExpr, QuadExpr, ndarray, MVar, MLinExpr, MQuadExpr or scalar;
    // a negative test result passes through to the error return.
    r = mle::isinstance_global(other, names::Var);
    if (!r) r = PyObject_TypeCheck(other, LinExprType) || is_quad(other) || PyArray_Check(other);
    for (Global *cls : {&names::MVar, &names::MLinExpr, &names::MQuadExpr})
        if (!r) r = mle::isinstance_global(other, *cls);
    if (!r) r = is_scalar(other);
    if (r < 0) return {};
    if (!r) return not_implemented();
    PyRef fast;
    // sub_full returns kDone with a result, kError with a null result, or kDecline, which goes on
    // to self + (-other).
    int rc = sub_full(self, other, &fast);
    if (rc != ff::kDecline) return fast;
    PyRef neg = negated(other);
    return neg ? steal(PyNumber_Add(self, neg.get())) : PyRef();
}

PyRef rsub(PyObject *self, PyObject *other) {
    int r = mle::isinstance_global(other, g::NLExpr);
    if (r < 0) return {};
    if (r) {
        PyRef l = lift(self);
        return l ? steal(PyNumber_Subtract(other, l.get())) : PyRef();
    }
    // other - self is computed as (-self) + other.
    PyRef neg = negated(self);
    return neg ? steal(PyNumber_Add(neg.get(), other)) : PyRef();
}

PyRef isub(PyObject *self, PyObject *other) {
    // self -= other goes through Python's in-place addition of -other, so it reaches __iadd__ when
    // that handles the operand.
    PyRef neg = negated(other);
    return neg ? steal(PyNumber_InPlaceAdd(self, neg.get())) : PyRef();
}

PyRef truediv(PyObject *self, PyObject *other) {
    bool declined;
    PyRef r = reciprocal(other, &declined);
    // A quadratic-preserving divisor becomes a product. For example, expr / 4 is expr * 0.25.
    if (r) return mul(self, r.get());
    if (!declined) return {};
    // A modeling divisor, such as a Var, gives lift(self) / other.
    int m = is_modeling(other);
    if (m < 0) return {};
    if (!m) return not_implemented();
    PyRef l = lift(self);
    return l ? steal(PyNumber_TrueDivide(l.get(), other)) : PyRef();
}

PyRef itruediv(PyObject *self, PyObject *other) {
    bool declined;
    PyRef r = reciprocal(other, &declined);
    if (r) return imul(self, r.get());
    if (!declined) return {};
    // In place, a modeling divisor gets NotImplemented. Python then falls back to __truediv__,
    // which lifts.
    return not_implemented();
}

PyRef rtruediv(PyObject *self, PyObject *other) {
    int r = is_scalar(other);
    // other / self is always nonlinear, so every accepted dividend divides the lifted self.
    if (!r) r = PyArray_Check(other) ? 1 : is_scalar_modeling(other);
    PyRef dividend = borrow(other);
    if (!r) {
        r = mle::is_sparse(other);
        // A sparse dividend is densified first.
        if (r > 0 && !(dividend = dense(other))) return {};
    }
    if (r < 0) return {};
    if (!r) return not_implemented();
    PyRef l = lift(self);
    return l ? steal(PyNumber_TrueDivide(dividend.get(), l.get())) : PyRef();
}

PyRef rmul(PyObject *self, PyObject *other) {
    int r = is_modeling(other);
    if (r < 0) return {};
    if (r) {
        PyRef l = lift(self);
        return l ? steal(PyNumber_Multiply(other, l.get())) : PyRef();
    }
    // A modeling operand lifts; numeric ones use mul, since a scalar or array product with self
    // does not depend on side.
    r = PyArray_Check(other) ? 1 : mle::is_sparse(other);
    if (!r) r = is_scalar(other);
    if (r < 0) return {};
    if (!r) return not_implemented();
    return mul(self, other);
}

PyRef neg(PyObject *self) {
    // A new expression, -1.0 * self; self is not changed.
    PyRef m = steal(PyFloat_FromDouble(-1.0));
    return m ? mul(self, m.get()) : PyRef();
}

PyRef pow_(PyObject *self, PyObject *exponent) {
    // Every exponent, 2 included, goes through the lifted nonlinear form; the exponent is not
    // checked here.
    PyRef l = lift(self);
    return l ? steal(PyNumber_Power(l.get(), exponent, Py_None)) : PyRef();
}

PyRef rpow(PyObject *self, PyObject *other) {
    // self as an exponent needs the lifted form; the base must be an ndarray, a scalar or a scalar
    // modeling object.
    int r = PyArray_Check(other) ? 1 : is_scalar_modeling(other);
    if (!r) r = is_scalar(other);
    if (r < 0) return {};
    if (!r) return not_implemented();
    PyRef l = lift(self);
    return l ? steal(PyNumber_Power(other, l.get(), Py_None)) : PyRef();
}

// The products with a numeric array take it as finite float64 values.
template <PyRef (*Fn)(PyObject *, PyObject *)>
PyRef by_finite_array(PyObject *self, PyObject *other) {
    // The _mul_* entries convert their operand the same way mul does before calling the kernel.
    PyRef f = finite_array(other);
    return f ? Fn(self, f.get()) : PyRef();
}

}  // namespace

// ---------------------------------------------------------------- entry points

const FastFn ep_iadd = binary_entry<"__iadd__", "other", iadd>;
// returns_self turns a 0 from the int-returning kernel into self, and -1 into an error.
const FastFn ep_iadd_compact_mquadexpr =
    binary_entry<"_iadd_compact_mquadexpr", "other", returns_self<iadd_compact_mquadexpr>,
                 np::ensure>;
const FastFn ep_iadd_full_mquadexpr =
    binary_entry<"_iadd_full_mquadexpr", "other", returns_self<iadd_full_mquadexpr>, np::ensure>;
const FastFn ep_add = binary_entry<"__add__", "other", add>;
const FastFn ep_add_full_mlinexpr =
    binary_entry<"_add_full_mlinexpr", "other", add_full_mlinexpr, np::ensure>;
const FastFn ep_add_compact_mquadexpr =
    binary_entry<"_add_compact_mquadexpr", "other", add_compact_mquadexpr, np::ensure>;
const FastFn ep_add_full_mquadexpr =
    binary_entry<"_add_full_mquadexpr", "other", add_full_mquadexpr, np::ensure>;
const FastFn ep_add_compact_mlinexpr =
    binary_entry<"_add_compact_mlinexpr", "other", add_compact_mlinexpr, np::ensure>;
const FastFn ep_radd = binary_entry<"__radd__", "other", radd>;
const FastFn ep_sub = binary_entry<"__sub__", "other", sub, np::ensure>;
const FastFn ep_rsub = binary_entry<"__rsub__", "other", rsub>;
const FastFn ep_isub = binary_entry<"__isub__", "other", isub>;
const FastFn ep_truediv = binary_entry<"__truediv__", "other", truediv, np::ensure>;
const FastFn ep_itruediv = binary_entry<"__itruediv__", "other", itruediv, np::ensure>;
const FastFn ep_rtruediv = binary_entry<"__rtruediv__", "other", rtruediv, np::ensure>;
const FastFn ep_imul = binary_entry<"__imul__", "other", imul>;
// sided fixes the kernel's bool argument: true for the compact form, false for the full one.
const FastFn ep_imul_compact_scalar =
    binary_entry<"_imul_compact_scalar", "other", returns_self<sided<imul_scalar, true>>,
                 np::ensure>;
const FastFn ep_imul_compact_ndarray =
    binary_entry<"_imul_compact_ndarray", "other", returns_self<sided<imul_ndarray, true>>,
                 np::ensure>;
const FastFn ep_imul_full_scalar =
    binary_entry<"_imul_full_scalar", "other", returns_self<sided<imul_scalar, false>>,
                 np::ensure>;
const FastFn ep_imul_full_ndarray =
    binary_entry<"_imul_full_ndarray", "other", returns_self<sided<imul_ndarray, false>>,
                 np::ensure>;
const FastFn ep_mul = binary_entry<"__mul__", "other", mul>;
const FastFn ep_rmul = binary_entry<"__rmul__", "other", rmul, np::ensure>;
const FastFn ep_mul_compact_ndarray =
    binary_entry<"_mul_compact_ndarray", "other", by_finite_array<mul_compact_ndarray>, np::ensure>;
const FastFn ep_mul_full_ndarray =
    binary_entry<"_mul_full_ndarray", "other", by_finite_array<mul_full_ndarray>, np::ensure>;
// For matmul, true means self @ other and false means other @ self, so __rmatmul__ reuses the same
// kernel.
const FastFn ep_matmul = binary_entry<"__matmul__", "other", sided<matmul, true>>;
const FastFn ep_rmatmul = binary_entry<"__rmatmul__", "other", sided<matmul, false>>;
const FastFn ep_matmul_compact =
    binary_entry<"_matmul_compact_ndarray_or_spmatrix", "other", sided<matmul_compact, true>,
                 np::ensure>;
const FastFn ep_matmul_full =
    binary_entry<"_matmul_full_ndarray_or_spmatrix", "other", sided<matmul_full, true>, np::ensure>;
const FastFn ep_rmatmul_compact =
    binary_entry<"_rmatmul_compact_ndarray_or_spmatrix", "other", sided<matmul_compact, false>,
                 np::ensure>;
const FastFn ep_rmatmul_full =
    binary_entry<"_rmatmul_full_ndarray_or_spmatrix", "other", sided<matmul_full, false>,
                 np::ensure>;
// Each comparison builds a pending constraint with its own sense constant.
const FastFn ep_le = binary_entry<"__le__", "rhs", compare<a_le>>;
const FastFn ep_ge = binary_entry<"__ge__", "rhs", compare<a_ge>>;
const FastFn ep_eq = binary_entry<"__eq__", "rhs", compare<a_eq>>;
const FastFn ep_ne = binary_entry<"__ne__", "rhs", inequality_refused<0>>;
// Unary plus returns a copy of self.
const FastFn ep_pos = unary_entry<"__pos__", copy_expr>;
const FastFn ep_neg = unary_entry<"__neg__", neg>;
const FastFn ep_pow = binary_entry<"__pow__", "exponent", pow_>;
const FastFn ep_rpow = binary_entry<"__rpow__", "other", rpow, np::ensure>;

}  // namespace zvk::gridexpr::mqe
