// MLinExpr's in-place products and quotients by numbers, and the scaling kernels of both states.
#include <cmath>
#include <cstring>
#include <unordered_map>
#include "mlinexpr_mul.h"

namespace zvk::gridexpr::mle {

namespace {
PyRef shape_text(int nd, const npy_intp *dims) {
    PyRef t = steal(PyTuple_New(nd));
    if (!t) return {};
    for (int i = 0; i < nd; i++) {
        PyObject *d = PyLong_FromSsize_t(dims[i]);
        if (!d) return {};
        PyTuple_SET_ITEM(t.get(), i, d);
    }
    return steal(PyObject_Repr(t.get()));
}

bool real_kind(PyArray_Descr *d) {
    char k = d->kind;
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}
}  // namespace

// The factors of an array operand as a new float64 array of the operand's shape (never sharing
// memory with anything the scaling writes). Multipliers must be real: a complex, text or object
// array would lose its meaning on the way to float64. `safe` applies numpy's safe casting rule
// on top, as the full state's kernels do.
PyRef factor_values(PyObject *arr, bool safe) {
    if (!PyArray_Check(arr)) {
        PyErr_Format(PyExc_TypeError, "expected a numpy ndarray of multipliers, not %.200s",
                     Py_TYPE(arr)->tp_name);
        return {};
    }
    PyArrayObject *a = (PyArrayObject *)arr;
    PyArray_Descr *d = PyArray_DESCR(a);
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_DOUBLE);
    PyRef hold = steal((PyObject *)f64);
    if (!real_kind(d) || (safe && !PyArray_CanCastTypeTo(d, f64, NPY_SAFE_CASTING))) {
        PyRef text = steal(PyObject_Repr((PyObject *)d));
        if (text)
            PyErr_Format(PyExc_TypeError,
                         "Cannot multiply a linear expression array by an array of %U: "
                         "multipliers must be real numbers", text.get());
        return {};
    }
    Py_INCREF(f64);
    PyRef out = steal(PyArray_FromAny(arr, f64, 0, 0,
                                      NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY |
                                          NPY_ARRAY_FORCECAST,
                                      nullptr));
    if (!out) return {};
    const double *p = (const double *)PyArray_DATA((PyArrayObject *)out.get());
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)out.get()); i < n; i++) {
        if (!std::isfinite(p[i])) {
            raise_nonfinite();
            return {};
        }
    }
    return out;
}

namespace {

// numpy's rule for an operand written into a target of the given shape: it may not add
// dimensions or enlarge any.
bool fits_into(PyArrayObject *a, int nd, const npy_intp *dims) {
    int an = PyArray_NDIM(a);
    bool ok = an <= nd;
    for (int i = 1; ok && i <= an; i++) {
        npy_intp x = PyArray_DIM(a, an - i), y = dims[nd - i];
        ok = x == y || x == 1;
    }
    if (ok) return true;
    PyRef t1 = shape_text(an, PyArray_DIMS(a)), t2 = shape_text(nd, dims);
    if (t1 && t2)
        PyErr_Format(PyExc_ValueError,
                     "non-broadcastable operand with shape %U doesn't match the broadcast shape %U",
                     t1.get(), t2.get());
    return false;
}

// The factor of every element of a target shape, in C order: `vals` broadcast to it.
PyRef spread(PyObject *vals, int nd, const npy_intp *dims) {
    PyArrayObject *v = (PyArrayObject *)vals;
    if (PyArray_NDIM(v) == nd && PyArray_CompareLists(PyArray_DIMS(v), dims, nd)) return borrow(vals);
    PyRef out = steal(PyArray_Empty(nd, const_cast<npy_intp *>(dims),
                                    PyArray_DescrFromType(NPY_DOUBLE), 0));
    if (!out || PyArray_CopyInto((PyArrayObject *)out.get(), v) < 0) return {};
    return out;
}

// ---------------------------------------------------------------- compact state

// A float64 array that can be scaled in place: `arr` itself when it is one, else a float64
// copy that replaces it afterwards.
struct Writable {
    PyRef arr;
    bool replace = false;
    double *p = nullptr;
    npy_intp n = 0;
    bool load(PyObject *src, const char *what) {
        if (!PyArray_Check(src)) {
            PyErr_Format(PyExc_TypeError, "the %s must be a numpy ndarray, not %.200s", what,
                         Py_TYPE(src)->tp_name);
            return false;
        }
        PyArrayObject *a = (PyArrayObject *)src;
        if (PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISCARRAY(a) && PyArray_ISNOTSWAPPED(a)) {
            arr = borrow(src);
        } else {
            if (!real_kind(PyArray_DESCR(a))) {
                PyRef text = steal(PyObject_Repr((PyObject *)PyArray_DESCR(a)));
                if (text)
                    PyErr_Format(PyExc_TypeError, "the %s holds %U, not real numbers", what,
                                 text.get());
                return false;
            }
            arr = steal(PyArray_FromAny(src, PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                        NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY |
                                            NPY_ARRAY_FORCECAST,
                                        nullptr));
            if (!arr) return false;
            replace = true;
        }
        p = (double *)PyArray_DATA((PyArrayObject *)arr.get());
        n = PyArray_SIZE((PyArrayObject *)arr.get());
        return true;
    }
};

// Scales the compact expression element by element: element i by f[i], or every element by
// f[0] when nf is 1. Everything that can fail is done before the first value changes, so the
// constants are never scaled without the coefficients.
int scale_compact(PyObject *self, const double *f, npy_intp nf) {
    PyRef cnst = k::const_.get(self);
    if (!cnst) return -1;
    Writable c;
    if (!c.load(cnst.get(), "constant array _const")) return -1;
    const npy_intp rows = c.n;
    if (invariant(nf == 1 || nf == rows, "factors that do not fit the constant array") < 0) return -1;
    PyRef parts = k::matmulparts.get(self);
    if (!parts) return -1;
    Py_ssize_t nparts = PyObject_Size(parts.get());
    if (nparts < 0) return -1;
    PyRef A;
    Writable d;
    IndexArray indptr;
    if (nparts > 0) {
        PyRef ax[2];
        if (!single_part(self, ax)) return -1;
        A = ax[0];
        PyRef data = k::data.get(A.get());
        if (!data || !d.load(data.get(), "coefficient data of a part")) return -1;
        if (nf > 1) {
            // Rows are read through the row pointers, which only a CSR matrix has.
            PyRef csr = sparse_attr("csr_matrix");
            int is_csr = csr ? PyObject_IsInstance(A.get(), csr.get()) : -1;
            if (is_csr < 0) return -1;
            if (invariant(is_csr, "a part that is not a CSR matrix") < 0) return -1;
            PyRef ip = k::indptr.get(A.get());
            if (!ip || !indptr.load(ip.get(), "indptr")) return -1;
            if (indptr.size() != rows + 1) {
                PyErr_Format(PyExc_ValueError,
                             "malformed part: indptr holds %zd entries for %zd elements",
                             (Py_ssize_t)indptr.size(), (Py_ssize_t)rows);
                return -1;
            }
            for (npy_intp i = 0; i < rows; i++) {
                int64_t s = indptr[i], e = indptr[i + 1];
                if (s < 0 || e < s || e > (int64_t)d.n) {
                    PyErr_Format(PyExc_ValueError,
                                 "malformed part: indptr entries %lld and %lld do not delimit "
                                 "stored entries (%zd stored)",
                                 (long long)s, (long long)e, (Py_ssize_t)d.n);
                    return -1;
                }
            }
        }
    }
    // Nothing below can fail but the two stores of replaced arrays.
    if (nf == 1) {
        const double v = f[0];
        for (npy_intp i = 0; i < c.n; i++) c.p[i] *= v;
        for (npy_intp k = 0; k < d.n; k++) d.p[k] *= v;
    } else {
        for (npy_intp i = 0; i < rows; i++) c.p[i] *= f[i];
        if (A) {
            for (npy_intp i = 0; i < rows; i++) {
                const double v = f[i];
                for (int64_t k = indptr[i], e = indptr[i + 1]; k < e; k++) d.p[k] *= v;
            }
        }
    }
    if (k::const_.set(self, c.arr.get()) < 0) return -1;
    if (A && k::data.set(A.get(), d.arr.get()) < 0) return -1;
    return 0;
}

PyRef done(PyObject *self, int rc) { return rc < 0 ? PyRef() : borrow(self); }

// `self *= value` for a float, through the layout's scaling kernel.
template <int (*Scale)(PyObject *, const double *, npy_intp)>
PyRef imul_by_float(PyObject *self, PyObject *value) {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return {};
    if (v == 1.0) return borrow(self);
    if (!std::isfinite(v)) {
        raise_nonfinite();
        return {};
    }
    return done(self, Scale(self, &v, 1));
}

PyRef imul_compact_scalar(PyObject *self, PyObject *value) {
    return imul_by_float<scale_compact>(self, value);
}

PyRef imul_compact_ndarray(PyObject *self, PyObject *arr) {
    PyRef a = PyArray_Check(arr) ? plain_array(arr) : borrow(arr);
    if (!a) return {};
    PyRef vals = factor_values(a.get(), false);
    if (!vals) return {};
    PyRef cnst = k::const_.get(self);
    if (!cnst) return {};
    if (!PyArray_Check(cnst.get())) {
        PyErr_SetString(PyExc_TypeError, "the constant array _const must be a numpy ndarray");
        return {};
    }
    PyArrayObject *C = (PyArrayObject *)cnst.get();
    if (!fits_into((PyArrayObject *)vals.get(), PyArray_NDIM(C), PyArray_DIMS(C))) return {};
    PyArrayObject *V = (PyArrayObject *)vals.get();
    if (PyArray_SIZE(V) == 1)
        return done(self, scale_compact(self, (const double *)PyArray_DATA(V), 1));
    PyRef full = spread(vals.get(), PyArray_NDIM(C), PyArray_DIMS(C));
    if (!full) return {};
    npy_intp n = PyArray_SIZE((PyArrayObject *)full.get());
    if (n == 0) return borrow(self);
    return done(self, scale_compact(self, (const double *)PyArray_DATA((PyArrayObject *)full.get()),
                                    n));
}

PyRef densified(PyObject *spmat) { return call_method(spmat, k::toarray); }

PyRef imul_compact_spmatrix(PyObject *self, PyObject *spmat) {
    PyRef dense = densified(spmat);
    return dense ? imul_compact_ndarray(self, dense.get()) : PyRef();
}

// ---------------------------------------------------------------- full state

// Every cell of the full state is scaled by its factor. A LinExpr held by several cells is
// scaled once; a later cell that wants another factor gets its own scaled copy of the value
// from before the operation, so each cell ends with its own right result. Every new value is
// made before the first one is stored.
int scale_full(PyObject *self, const double *f, npy_intp nf) {
    PyRef learr = object_learr(self);
    if (!learr) return -1;
    PyArrayObject *L = (PyArrayObject *)learr.get();
    // Folding pending content runs the element's own code; the cells are read afterwards.
    int rc = np::for_each_object_readonly(L, [](PyObject *o) -> int {
        if (expect_le(o ? o : Py_None) < 0) return -1;
        if (as_le(o)->pending == nullptr || as_le(o)->pending == Py_None) return 0;
        PyRef held = borrow(o);
        return call_method(held.get(), k::flatten) ? 0 : -1;
    });
    if (rc < 0) return -1;
    std::vector<PyRef> cells;
    cells.reserve((size_t)PyArray_SIZE(L));
    rc = np::for_each_object_readonly(L, [&](PyObject *o) -> int {
        if (expect_le(o ? o : Py_None) < 0) return -1;
        cells.push_back(borrow(o));
        return 0;
    });
    if (rc < 0) return -1;
    if (nf != 1 && invariant(nf == (npy_intp)cells.size(), "factors that do not fit the cells") < 0)
        return -1;

    struct Plan {
        PyObject *le;
        PyRef coeffs, scaled;  // the list scaled, and its scaled items in a new list
        Py_ssize_t n;
        double constant;
        double factor;
    };
    std::vector<Plan> plans;
    std::unordered_map<PyObject *, size_t> seen;
    std::vector<std::pair<size_t, PyRef>> copies;  // cell index, its own scaled copy
    auto scaled_list = [](PyObject *list, Py_ssize_t n, double v) -> PyRef {
        PyRef out = steal(PyList_New(n));
        if (!out) return {};
        for (Py_ssize_t k = 0; k < n; k++) {
            // a coefficient's __float__ may have shortened the list
            if (k >= PyList_GET_SIZE(list)) {
                PyErr_SetString(PyExc_RuntimeError, "LinExpr._coeffs changed size while read");
                return {};
            }
            PyRef item = borrow(PyList_GET_ITEM(list, k));
            double x = PyFloat_AsDouble(item.get());
            if (x == -1.0 && PyErr_Occurred()) return {};
            PyObject *s = PyFloat_FromDouble(x * v);
            if (!s) return {};
            PyList_SET_ITEM(out.get(), k, s);
        }
        return out;
    };
    auto terms_of = [](LinExprObject *le, Py_ssize_t *n) -> bool {
        if (!le->coeffs || !PyList_Check(le->coeffs) || !le->vars ||
            !PyList_Check(le->vars)) {
            PyErr_SetString(PyExc_TypeError,
                            "LinExpr._coeffs and LinExpr._vars must both hold lists");
            return false;
        }
        *n = PyList_GET_SIZE(le->coeffs);
        if (*n != PyList_GET_SIZE(le->vars)) {
            PyErr_Format(PyExc_ValueError, "LinExpr holds %zd coefficients but %zd variables", *n,
                         PyList_GET_SIZE(le->vars));
            return false;
        }
        return true;
    };
    for (size_t i = 0; i < cells.size(); i++) {
        PyObject *o = cells[i].get();
        double v = f[nf == 1 ? 0 : i];
        auto it = seen.find(o);
        if (it != seen.end()) {
            if (plans[it->second].factor == v) continue;
            const Plan &p = plans[it->second];
            PyRef cp = steal(PyObject_CallOneArg((PyObject *)LinExprType, o));
            if (!cp || expect_le(cp.get()) < 0) return -1;
            LinExprObject *c = as_le(cp.get());
            Py_ssize_t n;
            if (!terms_of(c, &n)) return -1;
            PyRef sl = scaled_list(c->coeffs, n, v);
            if (!sl) return -1;
            PyRef old = steal(c->coeffs);
            c->coeffs = sl.release();
            c->constant = p.constant * v;
            copies.emplace_back(i, std::move(cp));
            continue;
        }
        LinExprObject *le = as_le(o);
        Py_ssize_t n;
        if (!terms_of(le, &n)) return -1;
        PyRef coeffs = borrow(le->coeffs);
        double constant = le->constant;
        PyRef sl = scaled_list(coeffs.get(), n, v);
        if (!sl) return -1;
        seen.emplace(o, plans.size());
        plans.push_back({o, std::move(coeffs), std::move(sl), n, constant, v});
    }
    if (!copies.empty() && !PyArray_ISWRITEABLE(L)) {
        PyErr_SetString(PyExc_ValueError, "the element array _learr is read-only");
        return -1;
    }
    // Reading a coefficient may have run code; every list must be as it was planned.
    for (const Plan &p : plans) {
        LinExprObject *le = as_le(p.le);
        // Compared bit for bit: a NaN constant is unchanged, not different from itself.
        if (le->coeffs != p.coeffs.get() || PyList_GET_SIZE(p.coeffs.get()) != p.n ||
            std::memcmp(&le->constant, &p.constant, sizeof(double)) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "a LinExpr changed while it was being scaled");
            return -1;
        }
    }
    for (Plan &p : plans) {
        PyObject **a = ((PyListObject *)p.coeffs.get())->ob_item;
        PyObject **b = ((PyListObject *)p.scaled.get())->ob_item;
        for (Py_ssize_t k = 0; k < p.n; k++) std::swap(a[k], b[k]);  // the old items leave with `scaled`
        as_le(p.le)->constant = p.constant * p.factor;
    }
    if (!copies.empty()) {
        size_t at = 0, next = 0;
        // The replaced cells' objects are released with `copies`, after every store.
        np::for_each_object(L, [&](PyObject **cell) -> int {
            if (next < copies.size() && copies[next].first == at) {
                PyObject *old = *cell;
                *cell = copies[next].second.release();
                copies[next].second = steal(old);
                next++;
            }
            at++;
            return 0;
        });
    }
    return 0;
}

PyRef imul_scalar(PyObject *self, PyObject *other) { return imul_by_float<scale_full>(self, other); }

PyRef imul_ndarray(PyObject *self, PyObject *other) {
    PyRef a = PyArray_Check(other) ? plain_array(other) : borrow(other);
    PyRef vals = a ? factor_values(a.get(), true) : PyRef();
    PyRef learr = vals ? object_learr(self) : PyRef();
    if (!learr) return {};
    PyArrayObject *L = (PyArrayObject *)learr.get();
    if (!fits_into((PyArrayObject *)vals.get(), PyArray_NDIM(L), PyArray_DIMS(L))) return {};
    PyRef full = spread(vals.get(), PyArray_NDIM(L), PyArray_DIMS(L));
    if (!full) return {};
    npy_intp n = PyArray_SIZE((PyArrayObject *)full.get());
    if (n == 0) return borrow(self);
    return done(self, scale_full(self, (const double *)PyArray_DATA((PyArrayObject *)full.get()), n));
}

PyRef imul_full_spmatrix(PyObject *self, PyObject *spmat) {
    PyRef dense = densified(spmat);
    return dense ? imul_ndarray(self, dense.get()) : PyRef();
}

}  // namespace

// A new LinExpr equal to `src` times `v`.
static PyRef scaled_copy(PyObject *src, double v) {
    if (expect_le(src) < 0) return {};
    PyRef cp = steal(PyObject_CallOneArg((PyObject *)LinExprType, src));
    if (!cp || expect_le(cp.get()) < 0) return {};
    LinExprObject *c = as_le(cp.get());
    if (c->pending && c->pending != Py_None && !call_method(cp.get(), k::flatten)) return {};
    if (!c->coeffs || !PyList_Check(c->coeffs)) {
        PyErr_SetString(PyExc_TypeError, "LinExpr._coeffs must hold a list");
        return {};
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(c->coeffs); k++) {
        PyRef item = borrow(PyList_GET_ITEM(c->coeffs, k));
        double x = PyFloat_AsDouble(item.get());
        if (x == -1.0 && PyErr_Occurred()) return {};
        PyObject *s = PyFloat_FromDouble(x * v);
        if (!s || PyList_SetItem(c->coeffs, k, s) < 0) return {};
    }
    c->constant *= v;
    return cp;
}

// A new full expression of the broadcast shape, each cell a scaled copy of self's cell.
PyRef mul_ndarray_numpy(PyObject *self, PyObject *other) {
    PyRef a = PyArray_Check(other) ? plain_array(other) : borrow(other);
    if (!a) return {};
    PyRef sshape = shape_of(self);
    PyRef oshape = sshape ? keys::shape.get(a.get()) : PyRef();
    PyRef shape = oshape ? broadcast_shape_of(sshape.get(), oshape.get()) : PyRef();
    PyRef vals = shape ? factor_values(a.get(), true) : PyRef();
    PyRef learr = vals ? object_learr(self) : PyRef();
    if (!learr) return {};
    std::vector<npy_intp> dims;
    if (!read_dims(shape.get(), dims)) return {};
    int nd = (int)dims.size();
    PyRef full = spread(vals.get(), nd, dims.data());
    PyRef bt = full ? numpy_attr("broadcast_to") : PyRef();
    PyRef view = bt ? call(bt.get(), {learr.get(), shape.get()}) : PyRef();
    PyRef out = view ? empty_objects(nd, dims.data()) : PyRef();
    if (!out) return {};
    const double *fv = (const double *)PyArray_DATA((PyArrayObject *)full.get());
    PyObject **cells = (PyObject **)PyArray_DATA((PyArrayObject *)out.get());
    npy_intp i = 0;
    int rc = np::for_each_object_readonly((PyArrayObject *)view.get(), [&](PyObject *o) -> int {
        PyRef held = borrow(o ? o : Py_None);
        PyRef le = scaled_copy(held.get(), fv[i]);
        if (!le) return -1;
        PyRef old = steal(cells[i]);
        cells[i++] = le.release();
        return 0;
    });
    if (rc < 0) return {};
    PyRef cls = borrow(mlinexpr_class());
    return cls ? new_full(cls.get(), out.get()) : PyRef();
}

// An index array made read-only, to be shared by the matrices of two expressions. Nothing
// changes a part's structure in place (scaling writes only the stored values), and once the
// array is read-only nothing can: a write would fail instead of reaching the other matrix.
static PyRef frozen(PyObject *arr) {
    PyArray_CLEARFLAGS((PyArrayObject *)arr, NPY_ARRAY_WRITEABLE);
    return borrow(arr);
}

// self.copy() scaled by v, in one pass over each array where the compact state holds plain
// float64 arrays: the new constants and stored values are written scaled; the structure, which
// no operation changes, is shared read-only. Anything else takes the copy and the in-place
// product.
PyRef scaled_compact_copy(PyObject *self, PyObject *value) {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return {};
    if (!std::isfinite(v)) {
        raise_nonfinite();
        return {};
    }
    auto plain_f64 = [](PyObject *o) {
        return PyArray_Check(o) && PyArray_CheckExact(o) &&
               PyArray_TYPE((PyArrayObject *)o) == NPY_DOUBLE &&
               PyArray_IS_C_CONTIGUOUS((PyArrayObject *)o) &&
               PyArray_ISALIGNED((PyArrayObject *)o) && PyArray_ISNOTSWAPPED((PyArrayObject *)o);
    };
    auto scaled = [v](PyObject *src) -> PyRef {
        PyArrayObject *a = (PyArrayObject *)src;
        PyRef out = steal(PyArray_NewLikeArray(a, NPY_CORDER, nullptr, 0));
        if (!out) return {};
        const double *__restrict p = (const double *)PyArray_DATA(a);
        double *__restrict q = (double *)PyArray_DATA((PyArrayObject *)out.get());
        for (npy_intp i = 0, n = PyArray_SIZE(a); i < n; i++) q[i] = p[i] * v;
        return out;
    };
    PyRef parts = k::matmulparts.get(self);
    Py_ssize_t nparts = parts ? PyObject_Size(parts.get()) : -1;
    if (nparts < 0 || concat_parts(self) < 0) return {};
    PyRef cnst = k::const_.get(self);
    if (!cnst) return {};
    PyRef A, x, data, indices, indptr;
    bool plain = plain_f64(cnst.get());
    if (plain && nparts > 0) {
        PyRef ax[2];
        if (!single_part(self, ax)) return {};
        A = ax[0];
        x = ax[1];
        PyRef csr = sparse_attr("csr_matrix");
        if (!csr) return {};
        data = k::data.get(A.get());
        indices = data ? k::indices.get(A.get()) : PyRef();
        indptr = indices ? k::indptr.get(A.get()) : PyRef();
        if (!indptr) return {};
        plain = Py_IS_TYPE(A.get(), (PyTypeObject *)csr.get()) && plain_f64(data.get()) &&
                PyArray_Check(indices.get()) && PyArray_Check(indptr.get());
    }
    if (!plain) {
        PyRef result = copy_expr(self);
        return result ? imul(result.get(), value) : PyRef();
    }
    PyRef b = scaled(cnst.get());
    PyRef newparts = b ? steal(PyList_New(0)) : PyRef();
    if (!newparts) return {};
    if (A) {
        PyRef d = scaled(data.get());
        PyRef ix = d ? frozen(indices.get()) : PyRef();
        PyRef ip = ix ? frozen(indptr.get()) : PyRef();
        PyRef shape = ip ? keys::shape.get(A.get()) : PyRef();
        PyRef triple = shape ? steal(PyTuple_Pack(3, d.get(), ix.get(), ip.get())) : PyRef();
        PyRef csr = triple ? sparse_attr("csr_matrix") : PyRef();
        PyRef A2 = csr ? call_kw(csr.get(), {triple.get()}, {"shape", "copy"}, {shape.get(), Py_False})
                       : PyRef();
        PyRef x2 = A2 ? call_method(x.get(), k::copy) : PyRef();
        PyRef part = x2 ? steal(PyTuple_Pack(2, A2.get(), x2.get())) : PyRef();
        if (!part || PyList_Append(newparts.get(), part.get()) < 0) return {};
    }
    PyRef cls = borrow(mlinexpr_class());
    return cls ? new_compact(cls.get(), newparts.get(), b.get()) : PyRef();
}

// ---------------------------------------------------------------- dispatch

PyRef imul(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    int c = compact_test(self);
    if (c < 0) return {};
    if (!c && convert_to_full(self) < 0) return {};
    if (PyArray_Check(other)) return c ? imul_compact_ndarray(self, other) : imul_ndarray(self, other);
    int r = is_sparse(other);
    if (r < 0) return {};
    if (r) return c ? imul_compact_spmatrix(self, other) : imul_full_spmatrix(self, other);
    if ((r = is_number(other)) <= 0) return r < 0 ? PyRef() : borrow(Py_NotImplemented);
    if (!c) return imul_scalar(self, other);
    PyRef v = steal(PyNumber_Float(other));
    return v ? imul_compact_scalar(self, v.get()) : PyRef();
}

// `self *= <the reciprocal>`, through the operator protocol.
static PyRef itruediv(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    PyRef one = steal(PyFloat_FromDouble(1.0));
    if (!one) return {};
    PyRef factor;
    int r;
    if (PyArray_Check(other)) {
        PyRef a = plain_array(other);
        factor = a ? steal(PyNumber_TrueDivide(one.get(), a.get())) : PyRef();
    } else if ((r = is_sparse(other)) != 0) {
        if (r < 0) return {};
        PyRef dense = densified(other);
        factor = dense ? steal(PyNumber_TrueDivide(one.get(), dense.get())) : PyRef();
    } else if ((r = is_number(other)) != 0) {
        if (r < 0) return {};
        PyRef f = steal(PyNumber_Float(other));
        factor = f ? steal(PyNumber_TrueDivide(one.get(), f.get())) : PyRef();
    } else {
        return borrow(Py_NotImplemented);
    }
    if (!factor) return {};
    return steal(PyNumber_InPlaceMultiply(self, factor.get()));
}

// ---------------------------------------------------------------- entry points

const FastFn ep_itruediv = binary_entry<"__itruediv__", "other", itruediv, np::ensure>;
const FastFn ep_imul = binary_entry<"__imul__", "other", imul, np::ensure>;

const FastFn ep_imul_compact_scalar =
    binary_entry<"_imul_compact_scalar", "value", imul_compact_scalar, np::ensure>;
const FastFn ep_imul_compact_ndarray =
    binary_entry<"_imul_compact_ndarray", "arr", imul_compact_ndarray, np::ensure>;
const FastFn ep_imul_compact_spmatrix =
    binary_entry<"_imul_compact_spmatrix", "spmat", imul_compact_spmatrix, np::ensure>;
const FastFn ep_imul_full_spmatrix =
    binary_entry<"_imul_full_spmatrix", "spmat", imul_full_spmatrix, np::ensure>;
const FastFn ep_imul_scalar = binary_entry<"_imul_scalar", "other", imul_scalar, np::ensure>;
const FastFn ep_imul_ndarray = binary_entry<"_imul_ndarray", "other", imul_ndarray, np::ensure>;
const FastFn ep_mul_ndarray_numpy =
    binary_entry<"_mul_ndarray_numpy", "other", mul_ndarray_numpy, np::ensure>;

}  // namespace zvk::gridexpr::mle
