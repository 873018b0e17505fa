// The full form's cell kernels: term lists over (coefficients, variables[, variables]) built
// once for the linear and the quadratic cells.
#include "fullform.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include "elements.h"
#include "exprgc.h"
#include "mlinexpr.h"
#include "mquadexpr.h"

namespace zvk::gridexpr::ff {

namespace {

// Coefficient floats of one kernel run: the cells that take the same value share one object
// instead of each boxing its own.
class FloatCache {
public:
    FloatCache() { std::memset(obj_, 0, sizeof obj_); }
    ~FloatCache() {
        for (PyObject *o : obj_) Py_XDECREF(o);
    }
    FloatCache(const FloatCache &) = delete;
    FloatCache &operator=(const FloatCache &) = delete;
    // A new reference to a float of value v, or null.
    PyObject *get(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        size_t slot = (size_t)((bits * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
        PyObject *o = obj_[slot];
        if (o && key_[slot] == bits) return Py_NewRef(o);
        PyObject *f = PyFloat_FromDouble(v);
        if (!f) return nullptr;
        Py_XSETREF(obj_[slot], Py_NewRef(f));
        key_[slot] = bits;
        return f;
    }

private:
    static constexpr int kBits = 6;
    uint64_t key_[1 << kBits];
    PyObject *obj_[1 << kBits];
};

// The terms one cell gives: n coefficients (none given: each 1.0) and NV variable arrays.
template <int NV>
struct Span {
    PyObject *const *coeffs;
    PyObject *const *vars[NV];
    Py_ssize_t n;
    double scale;
};

// Operand arrays an iterator of a kernel takes besides its result.
constexpr int kMaxOps = 3;

PyObject *const *items(PyObject *list) { return ((PyListObject *)list)->ob_item; }

// The list fields of a cell, when all are lists of one length.
template <int NV>
bool list_span(PyObject *coeffs, PyObject *const (&vars)[NV], double scale, Span<NV> &s) {
    if (!coeffs || !PyList_CheckExact(coeffs)) return false;
    s.n = PyList_GET_SIZE(coeffs);
    s.coeffs = items(coeffs);
    s.scale = scale;
    for (int j = 0; j < NV; j++) {
        if (!vars[j] || !PyList_CheckExact(vars[j]) || PyList_GET_SIZE(vars[j]) != s.n)
            return false;
        s.vars[j] = items(vars[j]);
    }
    return true;
}

// A LinExpr cell's terms and constant.
int read_lin(PyObject *o, double scale, Span<1> &s, double *constant) {
    if (!mle::is_linexpr(o)) return mle::expect_le(o) < 0 ? kError : kDecline;
    if (Py_TYPE(o) != LinExprType) return kDecline;
    LinExprObject *le = mle::as_le(o);
    if (le->pending != Py_None) return kDecline;
    if (!list_span<1>(le->coeffs, {le->vars}, scale, s)) return kDecline;
    *constant = le->constant;
    return kDone;
}

// A QuadExpr cell's quadratic terms; its linear part must be empty, as the array keeps that
// part apart.
int read_quad(PyObject *o, double scale, Span<2> &s) {
    if (!mqe::is_quad(o)) return mqe::expect_qe(o) < 0 ? kError : kDecline;
    if (Py_TYPE(o) != QuadExprType) return kDecline;
    QuadExprObject *q = (QuadExprObject *)o;
    PyObject *lin = q->linexpr;
    if (!lin || Py_TYPE(lin) != LinExprType) return kDecline;
    LinExprObject *le = mle::as_le(lin);
    if (le->constant != 0.0 || le->pending != Py_None || !le->coeffs ||
        !PyList_CheckExact(le->coeffs) || PyList_GET_SIZE(le->coeffs) != 0 || !le->vars ||
        !PyList_CheckExact(le->vars) || PyList_GET_SIZE(le->vars) != 0)
        return kDecline;
    return list_span<2>(q->qcoeffs, {q->qvars1, q->qvars2}, scale, s) ? kDone : kDecline;
}

// Var cells as one term of coefficient 1.0: the variable itself, or the product of two.
template <int NV>
int read_var(PyObject *const *const (&slots)[NV], double scale, Span<NV> &s) {
    for (int j = 0; j < NV; j++) {
        if (!exact_element(*slots[j], ElementKind::Var)) return kDecline;
        s.vars[j] = slots[j];
    }
    s.coeffs = nullptr;
    s.n = 1;
    s.scale = scale;
    return kDone;
}

PyRef new_list(Py_ssize_t n) { return steal(PyList_New(n)); }

template <int NV>
Py_ssize_t term_count(const Span<NV> *spans, int k) {
    Py_ssize_t n = 0;
    for (int i = 0; i < k; i++) n += spans[i].n;
    return n;
}

// Fills new term lists of the spans' size with their terms in order, each coefficient times
// its span's scale. A coefficient that is no exact float declines: converting it may run code.
template <int NV>
int build_lists(const Span<NV> *spans, int k, FloatCache &fc, PyRef (&out)[1 + NV],
                bool *inert) {
    PyObject **c = ((PyListObject *)out[0].get())->ob_item;
    Py_ssize_t at = 0;
    for (int i = 0; i < k; i++) {
        const Span<NV> &s = spans[i];
        for (Py_ssize_t t = 0; t < s.n; t++, at++) {
            PyObject *f;
            if (!s.coeffs) {
                f = fc.get(s.scale);
            } else {
                PyObject *x = s.coeffs[t];
                if (!PyFloat_CheckExact(x)) return kDecline;
                f = s.scale == 1.0 ? Py_NewRef(x) : fc.get(PyFloat_AS_DOUBLE(x) * s.scale);
            }
            if (!f) return kError;
            c[at] = f;
            for (int j = 0; j < NV; j++) {
                PyObject *v = s.vars[j][t];
                *inert = *inert && gc_inert(v);
                ((PyListObject *)out[1 + j].get())->ob_item[at] = Py_NewRef(v);
            }
        }
    }
    return kDone;
}

// A new LinExpr of the given fields, out of the collector while its lists hold only inert items.
PyObject *new_lin(double constant, PyRef coeffs, PyRef vars, bool inert) {
    PyObject *o = LinExprType->tp_alloc(LinExprType, 0);
    if (!o) return nullptr;
    LinExprObject *le = mle::as_le(o);
    le->constant = constant;
    le->coeffs = coeffs.release();
    le->vars = vars.release();
    le->pending = Py_NewRef(Py_None);
    if (inert) {
        gc_hide(le->coeffs);
        gc_hide(le->vars);
        gc_hide(o);
    }
    return o;
}

PyObject *new_quad(PyRef (&lists)[3], bool inert) {
    PyRef lin_c = new_list(0), lin_v = lin_c ? new_list(0) : PyRef();
    PyRef lin = lin_v ? steal(new_lin(0.0, lin_c, lin_v, true)) : PyRef();
    if (!lin) return nullptr;
    PyObject *o = QuadExprType->tp_alloc(QuadExprType, 0);
    if (!o) return nullptr;
    QuadExprObject *q = (QuadExprObject *)o;
    q->linexpr = lin.release();
    q->qcoeffs = lists[0].release();
    q->qvars1 = lists[1].release();
    q->qvars2 = lists[2].release();
    q->reserved = Py_NewRef(Py_None);
    if (inert) {
        for (PyObject *l : {q->qcoeffs, q->qvars1, q->qvars2}) gc_hide(l);
        gc_hide(o);
    }
    return o;
}


// The operands' terms at one position and the result's constant.
template <int NV>
int read_cells(const Operand *ops, int nop, char **p, double offset, const double *offsets,
               Span<NV> *spans, double *result_constant) {
    double constant = 0.0;
    bool first = true;
    static PyObject *const none = Py_None;
    auto cell_at = [&](int at) -> PyObject *const * {
        PyObject **slot = reinterpret_cast<PyObject **>(p[at]);
        return *slot ? slot : &none;
    };
    for (int i = 0, at = 0; i < nop; i++, at++) {
        PyObject *const *cell = cell_at(at);
        double c = 0.0;
        int r;
        if (ops[i].cells == Cells::Pair) {
            if constexpr (NV == 2) {
                PyObject *const *other = cell_at(++at);
                r = read_var<2>({cell, other}, ops[i].scale, spans[i]);
            } else {
                r = kDecline;
            }
        } else if (ops[i].cells == Cells::Var) {
            if constexpr (NV == 1)
                r = read_var<1>({cell}, ops[i].scale, spans[i]);
            else
                r = read_var<2>({cell, cell}, ops[i].scale, spans[i]);
        } else if constexpr (NV == 1) {
            r = read_lin(*cell, ops[i].scale, spans[i], &c);
        } else {
            r = read_quad(*cell, ops[i].scale, spans[i]);
        }
        if (r != kDone) return r;
        // Summed as the scalar operators sum: the first constant scaled, then each next one.
        constant = first ? c * ops[i].scale : constant + c * ops[i].scale;
        first = false;
    }
    // A number adds as `+=` adds it (zero changes nothing), an array's value as `+` does.
    if (offsets) constant = constant + *offsets;
    if (offset != 0.0) constant = offset + constant;
    *result_constant = constant;
    return kDone;
}

// One result cell from the operands' cells at one position.
template <int NV>
int build_cell(const Operand *ops, int nop, char **p, double offset, const double *offsets,
               FloatCache &fc, PyObject **made) {
    Span<NV> spans[kMaxOps];
    double constant;
    int rc = read_cells<NV>(ops, nop, p, offset, offsets, spans, &constant);
    if (rc != kDone) return rc;
    const Py_ssize_t n = term_count<NV>(spans, nop);
    PyRef lists[1 + NV];
    for (PyRef &l : lists)
        if (!(l = new_list(n))) return kError;
    // An allocation may run a collection, and with it any code: the cells are read again.
    if ((rc = read_cells<NV>(ops, nop, p, offset, offsets, spans, &constant)) != kDone) return rc;
    if (term_count<NV>(spans, nop) != n) {
        PyErr_SetString(PyExc_RuntimeError, "an expression changed while it was read");
        return kError;
    }
    bool inert = true;
    int r = build_lists<NV>(spans, nop, fc, lists, &inert);
    if (r != kDone) return r;
    if constexpr (NV == 1)
        *made = new_lin(constant, std::move(lists[0]), std::move(lists[1]), inert);
    else
        *made = new_quad(lists, inert);
    return *made ? kDone : kError;
}

// A cell and its lists held by their array alone, its terms plain: it may change in place.
bool exclusive_list(PyObject *l) { return l && PyList_CheckExact(l) && Py_REFCNT(l) == 1; }

template <int NV>
bool exclusive_cell(PyObject *o) {
    if (Py_REFCNT(o) != 1) return false;
    if constexpr (NV == 1) {
        LinExprObject *le = mle::as_le(o);
        return exclusive_list(le->coeffs) && exclusive_list(le->vars);
    } else {
        QuadExprObject *q = (QuadExprObject *)o;
        return Py_REFCNT(q->linexpr) == 1 && exclusive_list(q->qcoeffs) &&
               exclusive_list(q->qvars1) && exclusive_list(q->qvars2);
    }
}

// Makes room for n items in a list, its present items kept, the new slots empty.
bool grow_list(PyObject *list, Py_ssize_t n) {
    PyListObject *l = (PyListObject *)list;
    Py_ssize_t had = Py_SIZE(l);
    if (n > l->allocated) {
        PyObject **items = PyMem_Resize(l->ob_item, PyObject *, (size_t)n);
        if (!items) {
            PyErr_NoMemory();
            return false;
        }
        l->ob_item = items;
        l->allocated = n;
    }
    std::memset(l->ob_item + had, 0, sizeof(PyObject *) * (size_t)(n - had));
    Py_SET_SIZE(l, n);
    return true;
}

// The result's terms into the cell of span `own`, whose own terms move to their place.
template <int NV>
int fill_in_place(PyObject *cell, int own, const Span<NV> *spans, int nop, double constant,
                  FloatCache &fc) {
    PyObject *lists[1 + NV];
    if constexpr (NV == 1) {
        LinExprObject *le = mle::as_le(cell);
        lists[0] = le->coeffs;
        lists[1] = le->vars;
        le->constant = constant;
    } else {
        QuadExprObject *q = (QuadExprObject *)cell;
        lists[0] = q->qcoeffs;
        lists[1] = q->qvars1;
        lists[2] = q->qvars2;
    }
    Py_ssize_t n = 0, at = 0;
    for (int i = 0; i < nop; i++) {
        if (i < own) at += spans[i].n;
        n += spans[i].n;
    }
    const Py_ssize_t mine = spans[own].n;
    const double scale = spans[own].scale;
    for (PyObject *l : lists) {
        if (!grow_list(l, n)) return kError;
        PyObject **items = ((PyListObject *)l)->ob_item;
        if (at > 0) {
            std::memmove(items + at, items, sizeof(PyObject *) * (size_t)mine);
            std::memset(items, 0, sizeof(PyObject *) * (size_t)std::min(at, mine));
        }
    }
    PyObject **c = ((PyListObject *)lists[0])->ob_item;
    if (scale != 1.0) {
        for (Py_ssize_t t = at; t < at + mine; t++) {
            PyObject *f = fc.get(PyFloat_AS_DOUBLE(c[t]) * scale);
            if (!f) return kError;
            Py_SETREF(c[t], f);
        }
    }
    Py_ssize_t pos = 0;
    for (int i = 0; i < nop; i++) {
        const Span<NV> &s = spans[i];
        if (i == own) {
            pos += s.n;
            continue;
        }
        for (Py_ssize_t t = 0; t < s.n; t++, pos++) {
            PyObject *f = !s.coeffs ? fc.get(s.scale)
                          : s.scale == 1.0 ? Py_NewRef(s.coeffs[t])
                                           : fc.get(PyFloat_AS_DOUBLE(s.coeffs[t]) * s.scale);
            if (!f) return kError;
            c[pos] = f;
            for (int j = 0; j < NV; j++)
                ((PyListObject *)lists[1 + j])->ob_item[pos] = Py_NewRef(s.vars[j][t]);
        }
    }
    if constexpr (NV == 1)
        gc_settle(mle::as_le(cell));
    else
        gc_settle((QuadExprObject *)cell);
    return kDone;
}

// Every coefficient of a span an exact float, as the kernels read them.
template <int NV>
bool float_coeffs(const Span<NV> &s) {
    if (!s.coeffs) return true;
    for (Py_ssize_t t = 0; t < s.n; t++)
        if (!PyFloat_CheckExact(s.coeffs[t])) return false;
    return true;
}

template <int NV>
int combine_into_cells(int own, const Operand *ops, int nop, double offset, bool offsets,
                       NpyIter *it, int total) {
    // Everything is read and checked first: a decline must leave the operand as it was.
    int rc = np::drive(NpyIter_Copy(it), total, [&](char **p) {
        Span<NV> spans[kMaxOps];
        double constant;
        const double *at = offsets ? reinterpret_cast<const double *>(p[total - 1]) : nullptr;
        int r = read_cells<NV>(ops, nop, p, offset, at, spans, &constant);
        if (r != kDone) return r;
        for (int i = 0; i < nop; i++)
            if (!float_coeffs<NV>(spans[i])) return (int)kDecline;
        PyObject *cell = *reinterpret_cast<PyObject **>(p[own]);
        return exclusive_cell<NV>(cell) ? (int)kDone : (int)kDecline;
    });
    if (rc != kDone) {
        NpyIter_Deallocate(it);
        return rc < 0 ? kError : kDecline;
    }
    FloatCache fc;
    rc = np::drive(it, total, [&](char **p) {
        Span<NV> spans[kMaxOps];
        double constant;
        const double *at = offsets ? reinterpret_cast<const double *>(p[total - 1]) : nullptr;
        int r = read_cells<NV>(ops, nop, p, offset, at, spans, &constant);
        if (r != kDone) return -1;
        return fill_in_place<NV>(*reinterpret_cast<PyObject **>(p[own]), own, spans, nop,
                                 constant, fc);
    });
    return rc == kDone ? kDone : kError;
}

}  // namespace

int combine_into(int own, std::initializer_list<Operand> ops, double offset, PyArrayObject *offsets,
                 bool quad) {
    if (!np::ensure()) return kError;
    const Operand *op = ops.begin();
    int nop = (int)ops.size();
    PyArrayObject *target = op[own].arr;
    // Held by its expression and the caller only, and holding its own memory: no view of it
    // exists that could see the cells change.
    if (!PyArray_CheckExact((PyObject *)target) || Py_REFCNT(target) != 2 ||
        PyArray_BASE(target) || !PyArray_ISWRITEABLE(target) ||
        PyArray_TYPE(target) != NPY_OBJECT)
        return kDecline;
    PyArrayObject *arrs[kMaxOps + 1];
    npy_uint32 flags[kMaxOps + 1];
    int n = 0;
    for (int i = 0; i < nop; i++) {
        if (op[i].cells == Cells::Pair || (n == kMaxOps)) return kDecline;
        arrs[n] = op[i].arr;
        flags[n++] = i == own ? NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST : NPY_ITER_READONLY;
    }
    if (offsets) {
        if (n == kMaxOps) return kDecline;
        arrs[n] = offsets;
        flags[n++] = NPY_ITER_READONLY;
    }
    NpyIter *it = NpyIter_MultiNew(n, arrs,
                                   NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK | NPY_ITER_ZEROSIZE_OK,
                                   NPY_KEEPORDER, NPY_NO_CASTING, flags, nullptr);
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return kError;
        PyErr_Clear();
        return kDecline;
    }
    return quad ? combine_into_cells<2>(own, op, nop, offset, offsets, it, n)
                : combine_into_cells<1>(own, op, nop, offset, offsets, it, n);
}

int combine(std::initializer_list<Operand> ops, double offset, PyArrayObject *offsets, bool quad,
            PyRef *out) {
    if (!np::ensure()) return kError;
    int nop = (int)ops.size();
    PyArrayObject *arrs[kMaxOps + 2];
    npy_uint32 flags[kMaxOps + 2];
    PyArray_Descr *dtypes[kMaxOps + 2] = {};
    int n = 0;
    for (const Operand &o : ops) {
        for (PyArrayObject *a : {o.arr, o.arr2}) {
            if (!a) continue;
            if (n == kMaxOps) return kDecline;
            arrs[n] = a;
            flags[n++] = NPY_ITER_READONLY;
        }
    }
    if (offsets) {
        if (n == kMaxOps) return kDecline;
        arrs[n] = offsets;
        flags[n++] = NPY_ITER_READONLY;
    }
    arrs[n] = nullptr;
    flags[n] = NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE;
    PyRef objdescr = steal((PyObject *)PyArray_DescrFromType(NPY_OBJECT));
    dtypes[n] = (PyArray_Descr *)objdescr.get();
    const int total = n + 1;
    NpyIter *it = NpyIter_MultiNew(total, arrs,
                                   NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK |
                                       NPY_ITER_ZEROSIZE_OK,
                                   NPY_CORDER, NPY_NO_CASTING, flags, dtypes);
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return kError;
        PyErr_Clear();
        return kDecline;
    }
    PyRef result = borrow((PyObject *)NpyIter_GetOperandArray(it)[n]);
    const Operand *op = ops.begin();
    FloatCache fc;
    int declined = 0;
    int rc = np::drive(it, total, [&](char **p) {
        const double *at = offsets ? reinterpret_cast<const double *>(p[n - 1]) : nullptr;
        PyObject *made = nullptr;
        int r = quad ? build_cell<2>(op, nop, p, offset, at, fc, &made)
                     : build_cell<1>(op, nop, p, offset, at, fc, &made);
        if (r == kDecline) {
            declined = 1;
            return 1;
        }
        if (r != kDone) return -1;
        PyObject **slot = reinterpret_cast<PyObject **>(p[n]);
        PyObject *old = *slot;
        *slot = made;
        Py_XDECREF(old);
        return 0;
    });
    if (declined) return kDecline;
    if (rc < 0) return kError;
    *out = std::move(result);
    return kDone;
}

PyRef empty_cells(int nd, const npy_intp *dims, bool quad) {
    PyRef arr = np::new_objects(nd, dims);
    if (!arr) return {};
    PyObject **cells = reinterpret_cast<PyObject **>(PyArray_DATA((PyArrayObject *)arr.get()));
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)arr.get()); i < n; i++) {
        if (quad) {
            PyRef lists[3] = {new_list(0), new_list(0), new_list(0)};
            if (!lists[0] || !lists[1] || !lists[2] || !(cells[i] = new_quad(lists, true)))
                return {};
        } else {
            PyRef c = new_list(0), v = c ? new_list(0) : PyRef();
            if (!v || !(cells[i] = new_lin(0.0, std::move(c), std::move(v), true))) return {};
        }
    }
    return arr;
}

}  // namespace zvk::gridexpr::ff
