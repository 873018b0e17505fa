// MLinExpr's in-place addition: the dispatch of `+=` and its compact and full kernels.
#include "mlinexpr.h"

namespace zvk::gridexpr::mle {

namespace {

int isinstance_global(PyObject *o, Global &cls) {
    PyRef c = cls.get();
    if (!c) return -1;
    return PyObject_IsInstance(o, c.get());
}

int is_sparse(PyObject *o) {
    PyRef issparse = sparse_attr("issparse");
    PyRef r = issparse ? call(issparse.get(), {o}) : PyRef();
    return r ? PyObject_IsTrue(r.get()) : -1;
}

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

// Appends items [0, n) of `src` to the list `dst`; `src` may be `dst` itself.
int extend_prefix(PyObject *dst, PyObject *src, Py_ssize_t n) {
    if (!PyList_Check(dst) || !PyList_Check(src)) {
        PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for +=: '%.100s' and '%.100s'",
                     Py_TYPE(dst)->tp_name, Py_TYPE(src)->tp_name);
        return -1;
    }
    PyRef part = PyList_GET_SIZE(src) == n ? borrow(src) : steal(PyList_GetSlice(src, 0, n));
    if (!part) return -1;
    return PyList_SetSlice(dst, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, part.get());
}

}  // namespace

int all_linexpr(PyArrayObject *arr) {
    return np::for_each_object_readonly(arr, [](PyObject *o) {
        return expect_le(o ? o : Py_None);
    });
}

// ---------------------------------------------------------------- full kernels

int iadd_full_scalar(PyObject *self, PyObject *other) {
    double val = PyFloat_AsDouble(other);
    if (val == -1.0 && PyErr_Occurred()) return -1;
    PyRef zero = steal(PyFloat_FromDouble(0.0));
    if (!zero) return -1;
    int eq = PyObject_RichCompareBool(other, zero.get(), Py_EQ);
    if (eq < 0) return -1;
    if (eq) return 0;
    PyRef learr = object_learr(self);
    if (!learr) return -1;
    PyArrayObject *L = (PyArrayObject *)learr.get();
    if (all_linexpr(L) < 0) return -1;
    return np::for_each_object(L, [&](PyObject **cell) {
        LinExprObject *le = as_le(*cell);
        le->constant = val + le->constant;
        return 0;
    });
}

int iadd_full_ndarray(PyObject *self, PyObject *other) {
    if (!np::ensure()) return -1;
    PyRef learr = object_learr(self);
    if (!learr) return -1;
    PyArrayObject *L = (PyArrayObject *)learr.get();
    PyRef arr = PyArray_Check(other) ? borrow(other) : steal(PyArray_FROM_O(other));
    if (!arr || all_linexpr(L) < 0) return -1;
    PyArray_Descr *dtypes[2] = {PyArray_DescrFromType(NPY_OBJECT),
                                PyArray_DescrFromType(NPY_DOUBLE)};
    PyRef hold0 = steal((PyObject *)dtypes[0]), hold1 = steal((PyObject *)dtypes[1]);
    return pair_loop(L, NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, (PyArrayObject *)arr.get(),
                     NPY_ITER_READONLY | NPY_ITER_COPY, NPY_ITER_BUFFERED, dtypes,
                     NPY_SAFE_CASTING, [](char *pa, char *pb) {
                         PyObject *o = cell_obj(pa);
                         if (expect_le(o) < 0) return -1;
                         as_le(o)->constant = as_le(o)->constant + *(double *)pb;
                         return 0;
                     });
}

int iadd_full_mlinexpr(PyObject *self, PyObject *other) {
    if (!np::ensure()) return -1;
    PyRef learr = object_learr(self);
    PyRef rlearr = learr ? object_learr(other) : PyRef();
    if (!rlearr) return -1;
    // What each right-hand element holds is read before anything is written, so an element
    // that is also a target (e += e[0]) contributes its value from before the addition.
    struct Step {
        PyRef lhs, rhs;
        double constant;
        Py_ssize_t ncoeffs, nvars;
        bool pending;
    };
    std::vector<Step> steps;
    steps.reserve((size_t)PyArray_SIZE((PyArrayObject *)learr.get()));
    int rc = pair_loop((PyArrayObject *)learr.get(), NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST,
                       (PyArrayObject *)rlearr.get(), NPY_ITER_READWRITE, NPY_ITER_REDUCE_OK,
                       nullptr, NPY_SAFE_CASTING, [&](char *pa, char *pb) {
                           PyObject *l = cell_obj(pa), *r = cell_obj(pb);
                           if (expect_le(l) < 0 || expect_le(r) < 0) return -1;
                           LinExprObject *rle = as_le(r);
                           bool pending = rle->pending && rle->pending != Py_None;
                           Py_ssize_t nc = 0, nv = 0;
                           if (!pending) {
                               if (!rle->coeffs || !PyList_Check(rle->coeffs) || !rle->vars ||
                                   !PyList_Check(rle->vars)) {
                                   PyErr_SetString(PyExc_TypeError,
                                                   "a LinExpr whose terms are not lists");
                                   return -1;
                               }
                               nc = PyList_GET_SIZE(rle->coeffs);
                               nv = PyList_GET_SIZE(rle->vars);
                           }
                           steps.push_back({borrow(l), borrow(r), rle->constant, nc, nv, pending});
                           return 0;
                       });
    if (rc < 0) return -1;
    for (Step &s : steps) {
        LinExprObject *lle = as_le(s.lhs.get()), *rle = as_le(s.rhs.get());
        if (s.pending) {
            PyRef addm = k::add.get(s.lhs.get());
            if (!addm || !call(addm.get(), {s.rhs.get()})) return -1;
            continue;
        }
        lle->constant = lle->constant + s.constant;
        auto field = [](PyObject *f) { return f ? f : Py_None; };
        if (extend_prefix(field(lle->coeffs), field(rle->coeffs), s.ncoeffs) < 0 ||
            extend_prefix(field(lle->vars), field(rle->vars), s.nvars) < 0)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- compact kernels

static int iadd_compact_var(PyObject *self, PyObject *other) {
    Py_ssize_t m = leading_adim(self);
    if (m < 0) return -1;
    if (m == 0) return 0;  // an expression without elements holds no parts
    npy_intp dims[2] = {m, 1};
    PyRef A = steal(PyArray_EMPTY(2, dims, NPY_DOUBLE, 0));
    if (!A) return -1;
    double *p = (double *)PyArray_DATA((PyArrayObject *)A.get());
    for (npy_intp i = 0; i < m; i++) p[i] = 1.0;
    npy_intp one = 1;
    PyRef vec = empty_objects(1, &one);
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
    PyRef coef = borrow(le->coeffs ? le->coeffs : Py_None);
    PyRef vars = borrow(le->vars ? le->vars : Py_None);
    double c = le->constant;
    Py_ssize_t m = leading_adim(self);
    if (m < 0) return -1;
    Py_ssize_t nv = PyObject_Size(vars.get());
    if (nv < 0) return -1;
    PyRef shape = steal(Py_BuildValue("(nn)", m, nv));
    PyRef bt = shape ? numpy_attr("broadcast_to") : PyRef();
    PyRef A = bt ? call_kw(bt.get(), {coef.get()}, {"shape"}, {shape.get()}) : PyRef();
    if (!A) return -1;
    PyRef mvar = names::MVar.get();
    PyRef fromlist = mvar ? steal(PyObject_GetAttrString(mvar.get(), "fromlist")) : PyRef();
    PyRef x = fromlist ? call(fromlist.get(), {vars.get()}) : PyRef();
    PyRef cval = x ? steal(PyFloat_FromDouble(c)) : PyRef();
    if (!cval || const_iadd(self, cval.get()) < 0) return -1;
    PyRef size = keys::size.get(A.get());
    if (!size) return -1;
    int nonempty = PyObject_IsTrue(size.get());
    if (nonempty < 0) return -1;
    if (!nonempty) return 0;
    PyRef dense = call_method(A.get(), k::copy);
    return dense ? add_matmul_part(self, dense.get(), x.get()) : -1;
}

static int iadd_compact_mlinexpr_compact(PyObject *self, PyObject *other) {
    if (debug_enabled) {
        MLE_ASSERT(is_compact(self), -1);
        MLE_ASSERT(is_compact(other), -1);
    }
    PyRef sl = shape_of(self);
    PyRef sr = sl ? shape_of(other) : PyRef();
    PyRef bs = sr ? g::broadcast_shapes.get() : PyRef();
    if (!bs || !call(bs.get(), {sl.get(), sr.get()})) return -1;
    PyRef ocnst = k::const_.get(other);
    if (!ocnst || const_iadd(self, ocnst.get()) < 0) return -1;
    PyRef oparts = k::matmulparts.get(other);
    if (!oparts) return -1;
    Py_ssize_t n = PyObject_Size(oparts.get());
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (concat_parts(other) < 0) return -1;
    oparts = k::matmulparts.get(other);
    PyRef first = oparts ? steal(PySequence_GetItem(oparts.get(), 0)) : PyRef();
    PyRef ax[2];
    if (!first || !unpack2(first.get(), ax)) return -1;
    Py_ssize_t m = leading_adim(self);
    if (m < 0) return -1;
    if (m == 0) return 0;  // an expression without elements holds no parts
    PyRef ashape = keys::shape.get(ax[0].get());
    PyRef rows0 = ashape ? steal(PySequence_GetItem(ashape.get(), 0)) : PyRef();
    if (!rows0) return -1;
    Py_ssize_t rows = PyNumber_AsSsize_t(rows0.get(), PyExc_OverflowError);
    if (rows == -1 && PyErr_Occurred()) return -1;
    PyRef xcopy = call_method(ax[1].get(), k::copy);
    if (!xcopy) return -1;
    if (rows == m) {
        PyRef acopy = call_method(ax[0].get(), k::copy);
        return acopy ? add_matmul_part(self, acopy.get(), xcopy.get()) : -1;
    }
    if (rows == 1) {
        npy_intp dims[2] = {m, 1};
        PyRef ones = steal(PyArray_EMPTY(2, dims, NPY_DOUBLE, 0));
        if (!ones) return -1;
        double *p = (double *)PyArray_DATA((PyArrayObject *)ones.get());
        for (npy_intp i = 0; i < m; i++) p[i] = 1.0;
        PyRef kron = sparse_attr("kron");
        PyRef anew = kron ? call(kron.get(), {ones.get(), ax[0].get()}) : PyRef();
        return anew ? add_matmul_part(self, anew.get(), xcopy.get()) : -1;
    }
    ZVK_ASSERT(false, -1);
    return 0;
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
        if (PyArray_Check(other)) return done(self, const_iadd(self, other));
        if ((r = is_sparse(other)) != 0) {
            if (r < 0) return {};
            PyRef dense = call_method(other, k::toarray);
            return dense ? done(self, const_iadd(self, dense.get())) : PyRef();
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
    PyRef isscalar = names::_isscalar.get();
    PyRef s = isscalar ? call(isscalar.get(), {other}) : PyRef();
    if (!s) return {};
    int num = PyObject_IsTrue(s.get());
    if (num < 0) return {};
    if (!num) return borrow(Py_NotImplemented);
    return done(self, c ? const_iadd(self, other) : iadd_full_scalar(self, other));
}

// ---------------------------------------------------------------- entry points

PyObject *ep_iadd(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__iadd__", {"self", "other"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return iadd(self, v[1]).release();
}

namespace {

// A kernel called as a method: self once the addition is done.
template <MemberName Name, int (*Kernel)(PyObject *, PyObject *)>
PyObject *kernel_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{Name.text, {"self", "other"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (!np::ensure() || Kernel(self, v[1]) < 0) return nullptr;
    return Py_NewRef(self);
}

}  // namespace

const FastFn ep_iadd_compact_mlinexpr_compact =
    kernel_entry<"_iadd_compact_mlinexpr_compact", iadd_compact_mlinexpr_compact>;
const FastFn ep_iadd_compact_var = kernel_entry<"_iadd_compact_var", iadd_compact_var>;
const FastFn ep_iadd_compact_linexpr = kernel_entry<"_iadd_compact_linexpr", iadd_compact_linexpr>;
const FastFn ep_iadd_compact_mlinexpr =
    kernel_entry<"_iadd_compact_mlinexpr", iadd_compact_mlinexpr>;
const FastFn ep_iadd_full_scalar = kernel_entry<"_iadd_full_scalar", iadd_full_scalar>;
const FastFn ep_iadd_full_ndarray = kernel_entry<"_iadd_full_ndarray", iadd_full_ndarray>;
const FastFn ep_iadd_full_mlinexpr = kernel_entry<"_iadd_full_mlinexpr", iadd_full_mlinexpr>;

}  // namespace zvk::gridexpr::mle
