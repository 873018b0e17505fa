// The full form's cell kernels: each result cell made by calling the core's type and filled
// through the field contract, written once for the linear and the quadratic cells.
#include "fullform.h"
#include <cstdint>
#include <cstring>
#include "exprterms.h"
#include "gcpause.h"
#include "mlinexpr.h"
#include "mquadexpr.h"

namespace zvk::gridexpr::ff {

namespace {

// Float objects of the values a kernel writes most, shared by the cells it makes: the
// scaled coefficients of an operand are mostly the same few values from cell to cell.
class FloatCache {
public:
    // A float of value v (borrowed, held by the cache), or null with MemoryError.
    PyObject *get(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < kSize; i++)
            if (val_[i] && key_[i] == bits) return val_[i].get();
        PyObject *f = PyFloat_FromDouble(v);
        if (!f) return nullptr;
        key_[next_] = bits;
        val_[next_] = steal(f);
        next_ = (next_ + 1) % kSize;
        return f;
    }

private:
    static constexpr int kSize = 4;
    uint64_t key_[kSize] = {};
    PyRef val_[kSize];
    int next_ = 0;
};

// The terms one operand cell gives, each coefficient times `scale`; `one` is the coefficient
// object of a term of coefficient 1.0 (a Var cell), shared by every cell the kernel makes.
template <int NV>
struct Span {
    TermView<NV> view;
    double scale;
    PyObject *one;
    FloatCache *floats;
};

// Operand arrays an iterator of a kernel takes besides its result.
constexpr int kMaxOps = np::kMaxOperands - 1;

// What one kernel run reads once: the variable class and a coefficient object per operand
// scale, so that cells of variables share their coefficients; and the scaled coefficients.
struct Run {
    VarTest vars;
    PyRef scaled[kMaxOps];
    mutable FloatCache floats[kMaxOps];
};

// A LinExpr cell's terms and constant. A coefficient that is no exact float declines:
// converting it may run code.
int read_lin(PyObject *o, double scale, Span<1> &s, double *constant) {
    if (!mle::is_linexpr(o)) return mle::expect_le(o) < 0 ? kError : kDecline;
    if (Py_TYPE(o) != LinExprType) return kDecline;
    LinExprObject *le = mle::as_le(o);
    if (le->pending != Py_None || !lin_view(le, s.view) || !s.view.plain()) return kDecline;
    s.scale = scale;
    s.one = nullptr;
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
    if (!lin || Py_TYPE(lin) != LinExprType || !lin_is_zero(mle::as_le(lin)) ||
        !quad_view(q, s.view) || !s.view.plain())
        return kDecline;
    s.scale = scale;
    s.one = nullptr;
    return kDone;
}

// Var cells as one term of coefficient 1.0: the variable itself, or the product of two.
template <int NV>
int read_var(const Run &run, PyObject *const *const (&slots)[NV], double scale, PyObject *one,
             Span<NV> &s) {
    for (int j = 0; j < NV; j++) {
        if (!run.vars(*slots[j])) return kDecline;
        s.view.vars[j] = slots[j];
    }
    s.view.coeffs = nullptr;
    s.view.n = 1;
    s.scale = scale;
    s.one = one;
    return kDone;
}

// The term lists a new cell is filled through: exact empty lists that only the cell holds, so
// that extending them can change nothing else.
bool own_empty_list(PyObject *l) {
    return l && PyList_CheckExact(l) && PyList_GET_SIZE(l) == 0 && Py_REFCNT(l) == 1;
}

// The operands' terms at one position and the result's constant.
template <int NV>
int read_cells(const Run &run, const Operand *ops, int nop, char **p, double offset,
               const double *offsets, Span<NV> *spans, double *result_constant) {
    double constant = 0.0;
    bool first = true;
    static PyObject *const none = Py_None;
    auto cell_at = [&](int at) -> PyObject *const * {
        PyObject **slot = reinterpret_cast<PyObject **>(p[at]);
        return *slot ? slot : &none;
    };
    for (int i = 0, at = 0; i < nop; i++, at++) {
        PyObject *const *cell = cell_at(at);
        PyObject *one = run.scaled[i].get();
        spans[i].floats = &run.floats[i];
        double c = 0.0;
        int r;
        if (ops[i].cells == Cells::Pair) {
            if constexpr (NV == 2) {
                PyObject *const *other = cell_at(++at);
                r = read_var<2>(run, {cell, other}, ops[i].scale, one, spans[i]);
            } else {
                r = kDecline;
            }
        } else if (ops[i].cells == Cells::Var) {
            if constexpr (NV == 1)
                r = read_var<1>(run, {cell}, ops[i].scale, one, spans[i]);
            else
                r = read_var<2>(run, {cell, cell}, ops[i].scale, one, spans[i]);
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

// Appends the terms of one span to a cell's lists. A coefficient that the scale leaves as it
// is goes in as the operand's own float object.
template <int NV>
bool append_terms(PyObject *const (&lists)[1 + NV], const Span<NV> &s) {
    for (Py_ssize_t t = 0; t < s.view.n; t++) {
        PyObject *c = s.one;
        if (!c) {
            c = s.scale == 1.0 ? s.view.coeffs[t] : s.floats->get(s.view.coeff(t) * s.scale);
            if (!c) return false;
        }
        if (PyList_Append(lists[0], c) < 0) return false;
        for (int j = 0; j < NV; j++)
            if (PyList_Append(lists[1 + j], s.view.var(j, t)) < 0) return false;
    }
    return true;
}

// The term lists of a new cell, or false when the core made them otherwise.
template <int NV>
bool lists_of(PyObject *cell, PyObject *(&lists)[1 + NV]) {
    if constexpr (NV == 1) {
        LinExprObject *le = mle::as_le(cell);
        lists[0] = le->coeffs;
        lists[1] = le->vars;
    } else {
        QuadExprObject *q = (QuadExprObject *)cell;
        lists[0] = q->qcoeffs;
        lists[1] = q->qvars1;
        lists[2] = q->qvars2;
    }
    for (PyObject *l : lists)
        if (!own_empty_list(l)) return false;
    return true;
}

// One result cell from the operands' cells at one position.
template <int NV>
int build_cell(const Run &run, const Operand *ops, int nop, char **p, double offset,
               const double *offsets, PyObject **made) {
    // Made before the operands are read: calling the type may run any code. From the read on,
    // nothing runs until the terms are in.
    PyRef cell = steal(PyObject_CallNoArgs((PyObject *)(NV == 1 ? LinExprType : QuadExprType)));
    if (!cell) return kError;
    PyObject *lists[1 + NV];
    if (Py_TYPE(cell.get()) != (NV == 1 ? LinExprType : QuadExprType) ||
        !lists_of<NV>(cell.get(), lists))
        return kDecline;
    Span<NV> spans[kMaxOps];
    double constant;
    int rc = read_cells<NV>(run, ops, nop, p, offset, offsets, spans, &constant);
    if (rc != kDone) return rc;
    for (int i = 0; i < nop; i++)
        if (!append_terms<NV>(lists, spans[i])) return kError;
    if constexpr (NV == 1) mle::as_le(cell.get())->constant = constant;
    *made = cell.release();
    return kDone;
}

// The shared coefficients of the Var operands, for one run.
int start_run(const Operand *ops, int nop, Run &run) {
    for (int i = 0; i < nop; i++) {
        if (ops[i].cells != Cells::Var && ops[i].cells != Cells::Pair) continue;
        if (!(run.scaled[i] = steal(PyFloat_FromDouble(ops[i].scale)))) return kError;
    }
    return kDone;
}

}  // namespace

int combine(std::initializer_list<Operand> ops, double offset, PyArrayObject *offsets, bool quad,
            PyRef *out) {
    if (!np::ensure()) return kError;
    int nop = (int)ops.size();
    if (nop > kMaxOps) return kDecline;
    PyArrayObject *arrs[np::kMaxOperands];
    npy_uint32 flags[np::kMaxOperands];
    PyArray_Descr *dtypes[np::kMaxOperands] = {};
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
    const Operand *op = ops.begin();
    Run run;
    int started = start_run(op, nop, run);
    if (started != kDone) return started;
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
    GcPause pause;
    int declined = 0;
    int rc = np::drive(it, total, [&](char **p) {
        const double *at = offsets ? reinterpret_cast<const double *>(p[n - 1]) : nullptr;
        PyObject *made = nullptr;
        int r = quad ? build_cell<2>(run, op, nop, p, offset, at, &made)
                     : build_cell<1>(run, op, nop, p, offset, at, &made);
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
    PyObject *type = (PyObject *)(quad ? QuadExprType : LinExprType);
    PyObject **cells = reinterpret_cast<PyObject **>(PyArray_DATA((PyArrayObject *)arr.get()));
    GcPause pause;
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)arr.get()); i < n; i++) {
        PyObject *cell = PyObject_CallNoArgs(type);
        if (!cell) return {};
        Py_XSETREF(cells[i], cell);
    }
    return arr;
}

}  // namespace zvk::gridexpr::ff
