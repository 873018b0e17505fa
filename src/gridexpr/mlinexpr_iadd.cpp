// MLinExpr's in-place addition: the dispatch of `+=` and its compact and full kernels.
#include <unordered_set>
#include "lists.h"
#include "mlinexpr.h"

namespace zvk::gridexpr::mle {

namespace {

Py_ssize_t leading_adim(PyObject *self) {
    PyRef cnst = k::const_.get(self);
    PyRef n = cnst ? keys::size.get(cnst.get()) : PyRef();
    return n ? PyNumber_AsSsize_t(n.get(), PyExc_OverflowError) : -1;
}

// self._const += other: numpy's in-place addition into the constant array.
int const_iadd(PyObject *self, PyObject *other) {
    PyRef cnst = k::const_.get(self);
    PyRef r = cnst ? steal(PyNumber_InPlaceAdd(cnst.get(), other)) : PyRef();
    return r ? k::const_.set(self, r.get()) : -1;
}

int expect_term_lists(LinExprObject *le) {
    if (le->coeffs && PyList_Check(le->coeffs) && le->vars && PyList_Check(le->vars)) return 0;
    PyErr_SetString(PyExc_TypeError, "a LinExpr whose terms are not lists");
    return -1;
}

// The element objects of a loop lie scattered in memory; reading them a few iterations
// ahead keeps the loop from waiting on each one in turn.
constexpr size_t kAhead = 16;

inline void prefetch_lists(PyObject *le) {
    __builtin_prefetch(as_le(le)->coeffs);
    __builtin_prefetch(as_le(le)->vars);
}

// The cells of a full expression in C order and the element object each one changes. An
// object that an earlier cell holds too is copied for the later cell before anything
// changes, so that every cell ends with its own sum instead of a shared object taking the
// contributions of all its cells; the copies enter their cells at commit.
class CellPlan {
public:
    int load(PyObject *self) {
        learr_ = object_learr(self);
        if (!learr_) return -1;
        PyArrayObject *L = (PyArrayObject *)learr_.get();
        npy_intp n = PyArray_SIZE(L);
        slots_.reserve((size_t)n);
        objs_.reserve((size_t)n);
        std::unordered_set<PyObject *> seen;
        std::vector<size_t> repeated;
        // A read-only array is refused here, as numpy refuses to write into it.
        int rc = np::for_each_object(L, [&](PyObject **cell) {
            slots_.push_back(cell);
            return 0;
        });
        if (rc < 0) return -1;
        for (size_t i = 0; i < slots_.size(); i++) {
            if (i + kAhead < slots_.size()) __builtin_prefetch(*slots_[i + kAhead]);
            PyObject *o = *slots_[i] ? *slots_[i] : Py_None;
            if (expect_le(o) < 0) return -1;
            // An object held only by this cell cannot be met again.
            if (Py_REFCNT(o) > 1 && !seen.insert(o).second) repeated.push_back(i);
            objs_.push_back(borrow(o));
        }
        for (size_t i : repeated) {
            PyRef copy = steal(PyObject_CallOneArg((PyObject *)LinExprType, objs_[i].get()));
            if (!copy) return -1;
            objs_[i] = copy;
            copies_.push_back(i);
        }
        return 0;
    }
    size_t size() const { return objs_.size(); }
    LinExprObject *at(size_t i) const { return as_le(objs_[i].get()); }
    // Puts the copies into their cells; nothing here can fail.
    void commit() {
        for (size_t i : copies_) {
            PyObject *old = *slots_[i];
            *slots_[i] = Py_NewRef(objs_[i].get());
            Py_XDECREF(old);  // still held by the plan
        }
    }

private:
    PyRef learr_;
    std::vector<PyObject **> slots_;
    std::vector<PyRef> objs_;
    std::vector<size_t> copies_;
};

// `arr` broadcast to the shape of self's element array (numpy's ValueError when it would
// have to grow), as a C-ordered array.
PyRef broadcast_onto(PyObject *self, PyObject *arr) {
    PyRef learr = object_learr(self);
    PyRef shape = learr ? keys::shape.get(learr.get()) : PyRef();
    PyRef bt = shape ? numpy_attr("broadcast_to") : PyRef();
    PyRef view = bt ? call(bt.get(), {arr, shape.get()}) : PyRef();
    return view ? steal((PyObject *)PyArray_GETCONTIGUOUS((PyArrayObject *)view.get())) : PyRef();
}

}  // namespace

int all_linexpr(PyArrayObject *arr) {
    return np::for_each_object_readonly(arr, [](PyObject *o) {
        return expect_le(o ? o : Py_None);
    });
}

// ---------------------------------------------------------------- full kernels
// Each kernel reads all it needs and checks every cell before it changes one, so that a
// failure leaves self as it was.

int iadd_full_scalar(PyObject *self, PyObject *other) {
    double val = PyFloat_AsDouble(other);
    if (val == -1.0 && PyErr_Occurred()) return -1;
    PyRef zero = steal(PyFloat_FromDouble(0.0));
    if (!zero) return -1;
    int eq = PyObject_RichCompareBool(other, zero.get(), Py_EQ);
    if (eq < 0) return -1;
    if (eq) return 0;
    CellPlan plan;
    if (plan.load(self) < 0) return -1;
    for (size_t i = 0; i < plan.size(); i++) plan.at(i)->constant = val + plan.at(i)->constant;
    plan.commit();
    return 0;
}

int iadd_full_ndarray(PyObject *self, PyObject *other) {
    if (!np::ensure()) return -1;
    PyRef arr = numeric_array(other, false);
    PyRef vals = arr ? broadcast_onto(self, arr.get()) : PyRef();
    if (!vals) return -1;
    CellPlan plan;
    if (plan.load(self) < 0) return -1;
    const double *d = (const double *)PyArray_DATA((PyArrayObject *)vals.get());
    for (size_t i = 0; i < plan.size(); i++) plan.at(i)->constant = plan.at(i)->constant + d[i];
    plan.commit();
    return 0;
}

int iadd_full_mlinexpr(PyObject *self, PyObject *other) {
    if (!np::ensure()) return -1;
    PyRef rlearr = object_learr(other);
    PyRef rview = rlearr ? broadcast_onto(self, rlearr.get()) : PyRef();
    if (!rview) return -1;
    // What each right-hand element holds is read before anything is written, so that an
    // element that is also a target (e += e[::-1]) gives its value from before the addition:
    // its constant, and the lengths of its lists, which only ever grow meanwhile. Pending
    // content is folded into a copy first, which keeps the operand as it is.
    struct Term {
        PyRef le;
        double constant;
        Py_ssize_t ncoeffs, nvars;
    };
    std::vector<Term> terms;
    std::vector<size_t> pending;
    std::vector<PyObject *> cells;
    cells.reserve((size_t)PyArray_SIZE((PyArrayObject *)rview.get()));
    int rc = np::for_each_object_readonly((PyArrayObject *)rview.get(), [&](PyObject *o) {
        cells.push_back(o ? o : Py_None);
        return 0;
    });
    if (rc < 0) return -1;
    terms.reserve(cells.size());
    for (size_t i = 0; i < cells.size(); i++) {
        if (i + kAhead < cells.size()) __builtin_prefetch(cells[i + kAhead]);
        PyObject *e = cells[i];
        if (expect_le(e) < 0) return -1;
        LinExprObject *l = as_le(e);
        if (l->pending && l->pending != Py_None) pending.push_back(i);
        terms.push_back({borrow(e), l->constant, 0, 0});
    }
    // Checked once every cell is held.
    for (size_t i = 0, p = 0; i < terms.size(); i++) {
        if (p < pending.size() && pending[p] == i) {
            p++;
        } else if (expect_term_lists(as_le(terms[i].le.get())) < 0) {
            return -1;
        }
    }
    for (size_t i : pending) {
        PyRef c = steal(PyObject_CallOneArg((PyObject *)LinExprType, terms[i].le.get()));
        if (!c || !call_method(c.get(), k::flatten) || expect_term_lists(as_le(c.get())) < 0)
            return -1;
        terms[i] = {c, as_le(c.get())->constant, 0, 0};
    }
    for (size_t i = 0; i < terms.size(); i++) {
        if (i + kAhead < terms.size()) prefetch_lists(terms[i + kAhead].le.get());
        LinExprObject *l = as_le(terms[i].le.get());
        terms[i].ncoeffs = PyList_GET_SIZE(l->coeffs);
        terms[i].nvars = PyList_GET_SIZE(l->vars);
    }
    CellPlan plan;
    if (plan.load(self) < 0) return -1;
    if (plan.size() != terms.size()) {
        PyErr_SetString(PyExc_ValueError, "the expression array changed during the addition");
        return -1;
    }
    for (size_t i = 0; i < plan.size(); i++) {
        if (i + kAhead < plan.size()) prefetch_lists((PyObject *)plan.at(i + kAhead));
        if (expect_term_lists(plan.at(i)) < 0) return -1;
    }
    struct Undo {
        LinExprObject *le;
        double constant;
        Py_ssize_t ncoeffs, nvars;
    };
    std::vector<Undo> undo;
    undo.reserve(plan.size());
    for (size_t i = 0; i < plan.size(); i++) {
        if (i + kAhead < plan.size()) {
            __builtin_prefetch(plan.at(i + kAhead), 1);
            __builtin_prefetch(terms[i + kAhead].le.get());
        }
        LinExprObject *t = plan.at(i);
        const Term &s = terms[i];
        undo.push_back({t, t->constant, PyList_GET_SIZE(t->coeffs), PyList_GET_SIZE(t->vars)});
        t->constant = t->constant + s.constant;
        LinExprObject *r = as_le(s.le.get());
        if (list_extend_prefix(t->coeffs, r->coeffs, s.ncoeffs) < 0 ||
            list_extend_prefix(t->vars, r->vars, s.nvars) < 0) {
            // Out of memory: every element goes back to what it held.
            PyObject *exc = PyErr_GetRaisedException();
            for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
                list_truncate(u->le->coeffs, u->ncoeffs);
                list_truncate(u->le->vars, u->nvars);
                u->le->constant = u->constant;
            }
            PyErr_SetRaisedException(exc);
            return -1;
        }
    }
    plan.commit();
    return 0;
}

// ---------------------------------------------------------------- compact kernels

namespace {

// A new index array of n entries, 32-bit where the values fit, filled by fn(i).
template <typename F>
PyRef index_array(npy_intp n, int64_t maxval, F &&fn) {
    bool wide = maxval > INT32_MAX;
    PyRef a = steal(PyArray_EMPTY(1, &n, wide ? NPY_INT64 : NPY_INT32, 0));
    if (!a) return {};
    void *p = PyArray_DATA((PyArrayObject *)a.get());
    for (npy_intp i = 0; i < n; i++) {
        if (wide)
            ((int64_t *)p)[i] = fn(i);
        else
            ((int32_t *)p)[i] = (int32_t)fn(i);
    }
    return a;
}

// The m x k CSR matrix every row of which holds the stored coefficients at their columns.
PyRef repeated_row(npy_intp m, npy_intp k, const std::vector<double> &vals,
                   const std::vector<npy_intp> &cols) {
    npy_intp nz = (npy_intp)vals.size(), total;
    if (__builtin_mul_overflow(m, nz, &total)) {
        PyErr_NoMemory();
        return {};
    }
    PyRef data = steal(PyArray_EMPTY(1, &total, NPY_DOUBLE, 0));
    if (!data) return {};
    double *d = (double *)PyArray_DATA((PyArrayObject *)data.get());
    for (npy_intp i = 0; i < total; i++) d[i] = vals[(size_t)(i % nz)];
    int64_t big = total > k ? total : k;
    PyRef indices = index_array(total, big, [&](npy_intp i) { return cols[(size_t)(i % nz)]; });
    PyRef indptr = indices ? index_array(m + 1, big, [&](npy_intp i) { return i * nz; }) : PyRef();
    return indptr ? csr_from_arrays(data.get(), indices.get(), indptr.get(), m, k) : PyRef();
}

// Appends (A, x) and then adds `c` to the constants; the part is taken back when the
// addition fails, so that self changes wholly or not at all.
int append_then_add(PyObject *self, PyObject *A, PyObject *x, PyObject *c) {
    if (A && add_matmul_part(self, A, x) < 0) return -1;
    if (!c || const_iadd(self, c) == 0) return 0;
    if (A) {
        PyObject *exc = PyErr_GetRaisedException();
        PyRef parts = k::matmulparts.get(self);
        if (parts && PyList_Check(parts.get()))
            PyList_SetSlice(parts.get(), PyList_GET_SIZE(parts.get()) - 1, PY_SSIZE_T_MAX,
                            nullptr);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    return -1;
}

}  // namespace

static int iadd_compact_var(PyObject *self, PyObject *other) {
    Py_ssize_t m = leading_adim(self);
    if (m < 0) return -1;
    if (m == 0) return 0;  // an expression without elements holds no parts
    PyRef A = repeated_row(m, 1, {1.0}, {0});
    npy_intp one = 1;
    PyRef vec = A ? empty_objects(1, &one) : PyRef();
    if (!vec) return -1;
    PyObject **cell = (PyObject **)PyArray_DATA((PyArrayObject *)vec.get());
    PyRef old = steal(*cell);
    *cell = Py_NewRef(other);
    PyRef mvar = names::MVar.get();
    PyRef x = mvar ? call(mvar.get(), {vec.get()}) : PyRef();
    if (!x) return -1;
    return add_matmul_part(self, A.get(), x.get());
}

static int iadd_compact_linexpr(PyObject *self, PyObject *other) {
    if (!is_linexpr(other) && other != Py_None) return expect_le(other);
    if (!call_method(other, k::flatten)) return -1;  // None fails here
    LinExprObject *le = as_le(other);
    if (expect_term_lists(le) < 0) return -1;
    PyRef coef = borrow(le->coeffs), vars = borrow(le->vars);
    double c = le->constant;
    Py_ssize_t m = leading_adim(self);
    if (m < 0) return -1;
    Py_ssize_t k = PyList_GET_SIZE(vars.get());
    if (PyList_GET_SIZE(coef.get()) != k) {
        PyErr_SetString(PyExc_ValueError, "a LinExpr with unequal coefficient and variable lists");
        return -1;
    }
    // Zero coefficients get no stored entry, as the dense block would give them.
    std::vector<double> vals;
    std::vector<npy_intp> cols;
    for (Py_ssize_t j = 0; j < k; j++) {
        // a coefficient's __float__ may have shortened the list
        if (j >= PyList_GET_SIZE(coef.get())) {
            PyErr_SetString(PyExc_RuntimeError, "LinExpr._coeffs changed size while read");
            return -1;
        }
        PyRef item = borrow(PyList_GET_ITEM(coef.get(), j));
        double v = PyFloat_AsDouble(item.get());
        if (v == -1.0 && PyErr_Occurred()) return -1;
        if (v != 0.0) {
            vals.push_back(v);
            cols.push_back(j);
        }
    }
    PyRef mvar = names::MVar.get();
    PyRef fromlist = mvar ? getattr_name(mvar.get(), "fromlist") : PyRef();
    PyRef x = fromlist ? call(fromlist.get(), {vars.get()}) : PyRef();
    PyRef cval = x ? steal(PyFloat_FromDouble(c)) : PyRef();
    if (!cval) return -1;
    PyRef A;
    if (m > 0 && k > 0 && !(A = repeated_row(m, k, vals, cols))) return -1;
    return append_then_add(self, A.get(), x.get(), cval.get());
}

static int iadd_compact_mlinexpr_compact(PyObject *self, PyObject *other) {
    for (PyObject *side : {self, other}) {
        int c = is_compact(side);
        if (c < 0) return -1;
        if (!c) {
            invariant_failed("an operand of the compact addition is not compact");
            return -1;
        }
    }
    PyRef sl = shape_of(self);
    PyRef sr = sl ? shape_of(other) : PyRef();
    PyRef bs = sr ? g::broadcast_shapes.get() : PyRef();
    PyRef rs = bs ? call(bs.get(), {sl.get(), sr.get()}) : PyRef();
    if (!rs) return -1;
    // The constant array cannot grow; this is numpy's refusal, made before any part is built.
    int fits = PyObject_RichCompareBool(rs.get(), sl.get(), Py_EQ);
    if (fits <= 0) {
        if (fits == 0)
            PyErr_Format(PyExc_ValueError,
                         "non-broadcastable output operand with shape %S doesn't match the "
                         "broadcast shape %S", sl.get(), rs.get());
        return -1;
    }
    PyRef ocnst = k::const_.get(other);
    PyRef oparts = ocnst ? k::matmulparts.get(other) : PyRef();
    if (!oparts) return -1;
    Py_ssize_t n = PyObject_Size(oparts.get());
    Py_ssize_t m = n < 0 ? -1 : leading_adim(self);
    if (m < 0) return -1;
    // An expression without elements holds no parts.
    if (n == 0 || m == 0) return const_iadd(self, ocnst.get());
    PyRef ax[2];
    if (!single_part(other, ax)) return -1;
    ocnst = k::const_.get(other);  // read again: the merge may have run other code
    PyRef ashape = ocnst ? keys::shape.get(ax[0].get()) : PyRef();
    PyRef rows0 = ashape ? steal(PySequence_GetItem(ashape.get(), 0)) : PyRef();
    if (!rows0) return -1;
    Py_ssize_t rows = PyNumber_AsSsize_t(rows0.get(), PyExc_OverflowError);
    if (rows == -1 && PyErr_Occurred()) return -1;
    PyRef anew, v = k::vararr.get(ax[1].get());
    if (!v || !part_fits(ax[0].get(), v.get(), rows == 1 ? 1 : m)) return -1;
    if (rows == m) {
        anew = call_method(ax[0].get(), k::copy);
    } else if (rows == 1) {
        anew = stack_csr({{ax[0].get(), true}}, m, nullptr);
    } else {
        invariant_failed("the operand's part fits neither self's rows nor one row");
        return -1;
    }
    PyRef xcopy = anew ? call_method(ax[1].get(), k::copy) : PyRef();
    if (!xcopy) return -1;
    return append_then_add(self, anew.get(), xcopy.get(), ocnst.get());
}

static int iadd_compact_mlinexpr(PyObject *self, PyObject *other) {
    int oc = is_compact(other);
    if (oc < 0) return -1;
    if (oc) return iadd_compact_mlinexpr_compact(self, other);
    PyRef tmp = to_full(self);
    if (!tmp || iadd_full_mlinexpr(tmp.get(), other) < 0) return -1;
    PyRef learr = k::learr.get(tmp.get());
    if (!learr || k::learr.set(self, learr.get()) < 0 || k::matmulparts.set(self, Py_None) < 0 ||
        k::const_.set(self, Py_None) < 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- dispatch

static PyRef done(PyObject *self, int rc) { return rc < 0 ? PyRef() : borrow(self); }

PyRef iadd(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    int c = is_compact(self);
    if (c < 0) return {};
    if (c) {
        PyRef mle = borrow(mlinexpr_class());
        if (!mle) return {};
        c = keep_compact(mle.get());
        if (c < 0) return {};
    }
    int r;
    if (c) {
        if ((r = isinstance_global(other, names::Var)) != 0)
            return r < 0 ? PyRef() : done(self, iadd_compact_var(self, other));
        if (is_linexpr(other)) return done(self, iadd_compact_linexpr(self, other));
        if ((r = isinstance_global(other, names::MVar)) != 0) {
            if (r < 0) return {};
            PyRef mle = borrow(mlinexpr_class());
            PyRef expr = mle ? from_mvar(mle.get(), other, false) : PyRef();
            return expr ? done(self, iadd_compact_mlinexpr(self, expr.get())) : PyRef();
        }
        if ((r = isinstance_global(other, names::MLinExpr)) != 0)
            return r < 0 ? PyRef() : done(self, iadd_compact_mlinexpr(self, other));
        if (PyArray_Check(other)) {
            PyRef arr = numeric_array(other, false);
            return arr ? done(self, const_iadd(self, arr.get())) : PyRef();
        }
        if ((r = is_sparse(other)) != 0) {
            if (r < 0) return {};
            PyRef dense = call_method(other, k::toarray);
            PyRef arr = dense ? numeric_array(dense.get(), false) : PyRef();
            return arr ? done(self, const_iadd(self, arr.get())) : PyRef();
        }
    } else {
        if (convert_to_full(self) < 0) return {};
        PyRef mle = borrow(mlinexpr_class());
        if (!mle) return {};
        if ((r = PyObject_IsInstance(other, mle.get())) != 0) {
            if (r < 0) return {};
            int oc = is_compact(other);
            if (oc < 0) return {};
            PyRef full = oc ? to_full(other) : borrow(other);
            return full ? done(self, iadd_full_mlinexpr(self, full.get())) : PyRef();
        }
        PyRef expr;
        if ((r = isinstance_global(other, names::MVar)) != 0) {
            if (r < 0) return {};
            expr = from_mvar(mle.get(), other, true);
        } else if (is_linexpr(other)) {
            expr = from_linexpr(mle.get(), other);
        } else if ((r = isinstance_global(other, names::Var)) != 0) {
            if (r < 0) return {};
            expr = from_var(mle.get(), other);
        } else if (PyArray_Check(other)) {
            return done(self, iadd_full_ndarray(self, other));
        } else if ((r = is_sparse(other)) != 0) {
            if (r < 0) return {};
            PyRef dense = call_method(other, k::toarray);
            return dense ? done(self, iadd_full_ndarray(self, dense.get())) : PyRef();
        } else {
            goto number;
        }
        return expr ? done(self, iadd_full_mlinexpr(self, expr.get())) : PyRef();
    }
number:
    int num = is_number(other);
    if (num < 0) return {};
    if (!num) return borrow(Py_NotImplemented);
    return done(self, c ? const_iadd(self, other) : iadd_full_scalar(self, other));
}

// ---------------------------------------------------------------- entry points

const FastFn ep_iadd = binary_entry<"__iadd__", "other", iadd>;

// The kernels called as methods: self once the addition is done.
const FastFn ep_iadd_compact_mlinexpr_compact =
    binary_entry<"_iadd_compact_mlinexpr_compact", "other",
                 returns_self<iadd_compact_mlinexpr_compact>, np::ensure>;
const FastFn ep_iadd_compact_var =
    binary_entry<"_iadd_compact_var", "other", returns_self<iadd_compact_var>, np::ensure>;
const FastFn ep_iadd_compact_linexpr =
    binary_entry<"_iadd_compact_linexpr", "other", returns_self<iadd_compact_linexpr>,
                 np::ensure>;
const FastFn ep_iadd_compact_mlinexpr =
    binary_entry<"_iadd_compact_mlinexpr", "other", returns_self<iadd_compact_mlinexpr>,
                 np::ensure>;
const FastFn ep_iadd_full_scalar =
    binary_entry<"_iadd_full_scalar", "other", returns_self<iadd_full_scalar>, np::ensure>;
const FastFn ep_iadd_full_ndarray =
    binary_entry<"_iadd_full_ndarray", "other", returns_self<iadd_full_ndarray>, np::ensure>;
const FastFn ep_iadd_full_mlinexpr =
    binary_entry<"_iadd_full_mlinexpr", "other", returns_self<iadd_full_mlinexpr>, np::ensure>;

}  // namespace zvk::gridexpr::mle
