// The full form's cell kernels: inline terms of (coefficient, variable[, variable]) built once
// for the linear and the quadratic cells.
#include "fullform.h"
#include <cstring>
#include "exprgc.h"
#include "exprterms.h"
#include "mlinexpr.h"
#include "mquadexpr.h"

namespace zvk::gridexpr::ff {

namespace {

// The terms one operand cell gives, each coefficient times `scale`.
template <int NV>
struct Span {
    TermView<NV> view;
    double scale;
};

// Operand arrays an iterator of a kernel takes besides its result.
constexpr int kMaxOps = 3;

// A LinExpr cell's terms and constant. A coefficient that is no exact float declines:
// converting it may run code.
int read_lin(PyObject *o, double scale, Span<1> &s, double *constant) {
    if (!mle::is_linexpr(o)) return mle::expect_le(o) < 0 ? kError : kDecline;
    if (Py_TYPE(o) != LinExprType) return kDecline;
    LinExprObject *le = mle::as_le(o);
    if (le->pending != Py_None || !lin_view(le, s.view) || !s.view.plain()) return kDecline;
    s.scale = scale;
    *constant = le->constant;
    return kDone;
}

// A QuadExpr cell's quadratic terms; its linear part must be empty, as the array keeps that
// part apart.
int read_quad(PyObject *o, double scale, Span<2> &s) {
    if (!mqe::is_quad(o)) return mqe::expect_qe(o) < 0 ? kError : kDecline;
    if (Py_TYPE(o) != QuadExprType) return kDecline;
    QuadExprObject *q = (QuadExprObject *)o;
    if (!quad_lin_is_zero(q, LinExprType) || !quad_view(q, s.view) || !s.view.plain())
        return kDecline;
    s.scale = scale;
    return kDone;
}

// Var cells as one term of coefficient 1.0: the variable itself, or the product of two.
template <int NV>
int read_var(PyObject *const *const (&slots)[NV], double scale, Span<NV> &s) {
    for (int j = 0; j < NV; j++) {
        if (!VarTest::innermost()(*slots[j])) return kDecline;
        s.view.vars[j] = slots[j];
    }
    s.view.terms = nullptr;
    s.view.coeffs = nullptr;
    s.view.n = 1;
    s.scale = scale;
    return kDone;
}

template <int NV>
Py_ssize_t term_count(const Span<NV> *spans, int k) {
    Py_ssize_t n = 0;
    for (int i = 0; i < k; i++) n += spans[i].view.n;
    return n;
}

template <int NV>
TermBlock<NV> &block_of(PyObject *cell) {
    if constexpr (NV == 1)
        return mle::as_le(cell)->block;
    else
        return ((QuadExprObject *)cell)->block;
}

// A new inline cell without terms; a QuadExpr's linear part is left unmade (empty).
template <int NV>
PyObject *new_cell() {
    PyTypeObject *type = NV == 1 ? LinExprType : QuadExprType;
    PyObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    if constexpr (NV == 1)
        mle::as_le(o)->pending = Py_NewRef(Py_None);
    else
        ((QuadExprObject *)o)->reserved = Py_NewRef(Py_None);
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

// One result cell, inline, from the operands' cells at one position.
template <int NV>
int build_cell(const Operand *ops, int nop, char **p, double offset, const double *offsets,
               PyObject **made) {
    // Made before the operands are read: its allocation may run a collection, and with it any
    // code. From the read on, nothing runs until the terms are copied.
    PyRef cell = steal(new_cell<NV>());
    if (!cell) return kError;
    Span<NV> spans[kMaxOps];
    double constant;
    int rc = read_cells<NV>(ops, nop, p, offset, offsets, spans, &constant);
    if (rc != kDone) return rc;
    TermBlock<NV> &b = block_of<NV>(cell.get());
    if (!block_reserve<NV>(b, term_count<NV>(spans, nop))) return kError;
    bool inert = true;
    Term<NV> *out = b.at;
    for (int i = 0; i < nop; i++) out = put_terms<NV>(out, spans[i].view, spans[i].scale, &inert);
    b.n = out - b.at;
    if constexpr (NV == 1) mle::as_le(cell.get())->constant = constant;
    if (inert) gc_hide(cell.get());
    *made = cell.release();
    return kDone;
}

// An inline cell held by its array alone: it may change in place.
template <int NV>
bool exclusive_cell(PyObject *o) {
    if (Py_REFCNT(o) != 1) return false;
    if constexpr (NV == 1) {
        return !mle::as_le(o)->listed;
    } else {
        QuadExprObject *q = (QuadExprObject *)o;
        return !q->listed && (!q->lin_made || (q->lin && Py_REFCNT(q->lin) == 1));
    }
}

// The result's terms into the cell of span `own`, whose own terms move to their place; the
// block has room for them all.
template <int NV>
void fill_in_place(PyObject *cell, int own, const Span<NV> *spans, int nop, double constant) {
    TermBlock<NV> &b = block_of<NV>(cell);
    Py_ssize_t at = 0;
    for (int i = 0; i < own; i++) at += spans[i].view.n;
    const Py_ssize_t mine = b.n;
    const double scale = spans[own].scale;
    if (at > 0) std::memmove(b.at + at, b.at, sizeof(Term<NV>) * (size_t)mine);
    if (scale != 1.0)
        for (Py_ssize_t t = at; t < at + mine; t++) b.at[t].coeff *= scale;
    bool inert = true;
    Term<NV> *out = b.at;
    for (int i = 0; i < nop; i++)
        out = i == own ? out + mine : put_terms<NV>(out, spans[i].view, spans[i].scale, &inert);
    b.n = out - b.at;
    if constexpr (NV == 1) {
        mle::as_le(cell)->constant = constant;
        gc_settle(mle::as_le(cell));
    } else {
        gc_settle((QuadExprObject *)cell);
    }
}

template <int NV>
int combine_into_cells(int own, const Operand *ops, int nop, double offset, bool offsets,
                       NpyIter *it, int total) {
    // Everything is read and checked, and room made, first: a decline or a failure must leave
    // the operand as it was.
    int rc = np::drive(NpyIter_Copy(it), total, [&](char **p) {
        Span<NV> spans[kMaxOps];
        double constant;
        const double *at = offsets ? reinterpret_cast<const double *>(p[total - 1]) : nullptr;
        int r = read_cells<NV>(ops, nop, p, offset, at, spans, &constant);
        if (r != kDone) return r;
        PyObject *cell = *reinterpret_cast<PyObject **>(p[own]);
        if (!exclusive_cell<NV>(cell)) return (int)kDecline;
        return block_reserve<NV>(block_of<NV>(cell), term_count<NV>(spans, nop)) ? (int)kDone
                                                                                  : (int)kError;
    });
    if (rc != kDone) {
        NpyIter_Deallocate(it);
        return rc < 0 ? kError : kDecline;
    }
    rc = np::drive(it, total, [&](char **p) {
        Span<NV> spans[kMaxOps];
        double constant;
        const double *at = offsets ? reinterpret_cast<const double *>(p[total - 1]) : nullptr;
        int r = read_cells<NV>(ops, nop, p, offset, at, spans, &constant);
        if (r != kDone) return -1;
        fill_in_place<NV>(*reinterpret_cast<PyObject **>(p[own]), own, spans, nop, constant);
        return 0;
    });
    return rc == kDone ? kDone : kError;
}

}  // namespace

int combine_into(int own, std::initializer_list<Operand> ops, double offset, PyArrayObject *offsets,
                 bool quad) {
    if (!np::ensure()) return kError;
    VarTest vars;  // what read_var asks for the length of the call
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
    VarTest vars;  // what read_var asks for the length of the call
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
    int declined = 0;
    int rc = np::drive(it, total, [&](char **p) {
        const double *at = offsets ? reinterpret_cast<const double *>(p[n - 1]) : nullptr;
        PyObject *made = nullptr;
        int r = quad ? build_cell<2>(op, nop, p, offset, at, &made)
                     : build_cell<1>(op, nop, p, offset, at, &made);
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
        PyObject *cell = quad ? new_cell<2>() : new_cell<1>();
        if (!cell) return {};
        gc_hide(cell);
        Py_XSETREF(cells[i], cell);
    }
    return arr;
}

}  // namespace zvk::gridexpr::ff
