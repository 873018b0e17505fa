// The full form's cell kernels: each result cell made by calling the core's type and filled
// through the field contract, written once for the linear and the quadratic cells.
#include "fullform.h"
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>
#include "dying.h"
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

// ---------------------------------------------------------------- results taken into an operand

namespace {

// The term lists of a cell, in the order they are written.
template <int NV>
void fields_of(PyObject *cell, PyObject *(&lists)[1 + NV]) {
    if constexpr (NV == 1) {
        lists[0] = mle::as_le(cell)->coeffs;
        lists[1] = mle::as_le(cell)->vars;
    } else {
        QuadExprObject *q = (QuadExprObject *)cell;
        lists[0] = q->qcoeffs;
        lists[1] = q->qvars1;
        lists[2] = q->qvars2;
    }
}

bool no_weak_list(PyObject *o) {
    Py_ssize_t at = Py_TYPE(o)->tp_weaklistoffset;
    return at == 0 || *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + at) == nullptr;
}

// An exact list that only its one holder holds: changing it can be seen through that holder
// alone.
bool sole_list(PyObject *l) { return l && PyList_CheckExact(l) && Py_REFCNT(l) == 1; }

// A LinExpr as a new one is before anything is written to it, held by one holder alone.
bool blank_lin(PyObject *o) {
    if (!o || Py_TYPE(o) != LinExprType || Py_REFCNT(o) != 1 || !no_weak_list(o)) return false;
    LinExprObject *le = mle::as_le(o);
    return le->constant == 0.0 && !std::signbit(le->constant) && le->pending == Py_None &&
           sole_list(le->coeffs) && sole_list(le->vars) && PyList_GET_SIZE(le->coeffs) == 0 &&
           PyList_GET_SIZE(le->vars) == 0;
}

// A cell that its array alone holds, as are its parts, and that holds nothing a new cell
// would not: then extending its lists changes what its array holds and nothing else, and the
// cell is the one a new cell filled with the same terms would be. The lists may hold terms.
template <int NV>
bool takeable(PyObject *cell) {
    if (!cell || Py_REFCNT(cell) != 1 || !no_weak_list(cell)) return false;
    PyObject *lists[1 + NV];
    fields_of<NV>(cell, lists);
    for (PyObject *l : lists)
        if (!sole_list(l)) return false;
    if constexpr (NV == 1)
        return mle::as_le(cell)->pending == Py_None;
    else
        return blank_lin(((QuadExprObject *)cell)->linexpr);
}

PyObject *interned(const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s) PyErr_Clear();
    return s;
}

// The core's type makes and frees its cells in native code alone (no constructor, finalizer,
// instance dict or field beyond the contract of Python's), and a cell it makes now is empty as
// `takeable` asks: a cell taken in place of a new one then differs from it in identity alone.
template <int NV>
bool cells_taken_alike() {
    PyTypeObject *t = NV == 1 ? LinExprType : QuadExprType;
    const Py_ssize_t size = NV == 1 ? sizeof(LinExprObject) : sizeof(QuadExprObject);
    if (Py_TYPE(t) != &PyType_Type || t->tp_finalize || t->tp_del || t->tp_dictoffset ||
        (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) || t->tp_weaklistoffset < 0 ||
        t->tp_basicsize != size)
        return false;
    static PyObject *init_name = interned("__init__"), *new_name = interned("__new__");
    if (!init_name || !new_name) return false;
    PyObject *init = _PyType_Lookup(t, init_name), *make = _PyType_Lookup(t, new_name);
    if (!init || Py_TYPE(init) != &PyWrapperDescr_Type || !make || !PyCFunction_Check(make) ||
        !PyType_Check(PyCFunction_GET_SELF(make)))
        return false;
    PyRef probe = steal(PyObject_CallNoArgs((PyObject *)t));
    if (!probe) {
        PyErr_Clear();
        return false;
    }
    PyObject *lists[1 + NV];
    return Py_TYPE(probe.get()) == t && lists_of<NV>(probe.get(), lists) &&
           takeable<NV>(probe.get());
}

// What one position puts into the taken cell: the terms that go before its own and after them.
template <int NV>
struct Placement {
    Py_ssize_t before = 0, mine = 0, after = 0;
    Placement(const Span<NV> *spans, int nop, int own) {
        for (int i = 0; i < nop; i++)
            (i < own ? before : i == own ? mine : after) += spans[i].view.n;
    }
};

// Room for `total` items without changing what the list holds.
bool reserve(PyObject *list, Py_ssize_t total) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (((PyListObject *)list)->allocated >= total) return true;
    bool ok = true;
    for (Py_ssize_t k = n; k < total && ok; k++) ok = PyList_Append(list, Py_None) == 0;
    for (Py_ssize_t k = PyList_GET_SIZE(list); k > n; k--) {
        Py_SET_SIZE(list, k - 1);
        Py_DECREF(Py_None);
    }
    return ok;
}

// Writes one position into its taken cell, whose lists have room: the other operands' terms
// around the cell's own, in operand order, as build_cell appends them to a new cell.
template <int NV>
void write_taken(PyObject *cell, const Span<NV> *spans, int nop, int own, double constant,
                 PyObject **&floats) {
    PyObject *lists[1 + NV];
    fields_of<NV>(cell, lists);
    Placement<NV> at(spans, nop, own);
    for (PyObject *l : lists) {
        PyObject **items = ((PyListObject *)l)->ob_item;
        if (at.before) std::memmove(items + at.before, items, sizeof(PyObject *) * at.mine);
        Py_SET_SIZE(l, at.before + at.mine + at.after);
    }
    Py_ssize_t k = 0;
    for (int i = 0; i < nop; i++) {
        const Span<NV> &s = spans[i];
        bool scaled = !s.one && s.scale != 1.0;
        for (Py_ssize_t t = 0; t < s.view.n; t++, k++) {
            PyObject **coeffs = ((PyListObject *)lists[0])->ob_item;
            if (i == own) {
                if (scaled) {
                    PyObject *old = coeffs[k];
                    coeffs[k] = *floats++;
                    Py_DECREF(old);
                }
                continue;
            }
            coeffs[k] = scaled ? *floats++ : Py_NewRef(s.one ? s.one : s.view.coeffs[t]);
            for (int j = 0; j < NV; j++)
                ((PyListObject *)lists[1 + j])->ob_item[k] = Py_NewRef(s.view.var(j, t));
        }
    }
    if constexpr (NV == 1) mle::as_le(cell)->constant = constant;
}

template <int NV>
int take_cells(int own, const Run &run, const Operand *ops, int nop, double offset,
               bool offsets, NpyIter *it, int total) {
    auto read = [&](char **p, Span<NV> *spans, double *constant) {
        const double *at = offsets ? reinterpret_cast<const double *>(p[total - 1]) : nullptr;
        return read_cells<NV>(run, ops, nop, p, offset, at, spans, constant);
    };
    auto cell_of = [&](char **p) { return *reinterpret_cast<PyObject **>(p[own]); };
    // Every position is read, and every taken cell checked, before anything is written; room
    // is made in its lists and its new coefficients are made on the way, which changes no
    // list's content: on a decline or an error the lists hold what they held.
    std::vector<PyObject *> made;
    int rc = np::drive(NpyIter_Copy(it), total, [&](char **p) {
        Span<NV> spans[kMaxOps];
        double constant;
        int r = read(p, spans, &constant);
        if (r != kDone) return r;
        PyObject *cell = cell_of(p);
        if (!takeable<NV>(cell)) return (int)kDecline;
        Placement<NV> at(spans, nop, own);
        PyObject *lists[1 + NV];
        fields_of<NV>(cell, lists);
        for (PyObject *l : lists)
            if (!reserve(l, at.before + at.mine + at.after)) return (int)kError;
        for (int i = 0; i < nop; i++) {
            const Span<NV> &s = spans[i];
            if (s.one || s.scale == 1.0) continue;
            // shared from cell to cell, as the cells a kernel makes share them
            for (Py_ssize_t t = 0; t < s.view.n; t++) {
                PyObject *f = run.floats[i].get(s.view.coeff(t) * s.scale);
                if (!f) return (int)kError;
                try {
                    made.push_back(f);
                } catch (const std::bad_alloc &) {
                    PyErr_NoMemory();
                    return (int)kError;
                }
                Py_INCREF(f);
            }
        }
        return (int)kDone;
    });
    if (rc != kDone) {
        for (PyObject *f : made) Py_DECREF(f);
        NpyIter_Deallocate(it);
        return rc < 0 ? kError : kDecline;
    }
    // Nothing from here on allocates or runs code.
    PyObject **floats = made.data();
    rc = np::drive(it, total, [&](char **p) {
        Span<NV> spans[kMaxOps];
        double constant;
        read(p, spans, &constant);
        write_taken<NV>(cell_of(p), spans, nop, own, constant, floats);
        return 0;
    });
    return rc < 0 ? kError : kDone;
}

}  // namespace

int combine_into(int own, std::initializer_list<Operand> ops, double offset,
                 PyArrayObject *offsets, bool quad) {
    if (!np::ensure()) return kError;
    const Operand *op = ops.begin();
    int nop = (int)ops.size();
    if (own < 0 || own >= nop || nop > kMaxOps) return kDecline;
    PyArrayObject *arrs[np::kMaxOperands];
    npy_uint32 flags[np::kMaxOperands];
    int n = 0;
    for (int i = 0; i < nop; i++) {
        if (op[i].arr2 || op[i].cells == Cells::Pair || n == kMaxOps) return kDecline;
        arrs[n] = op[i].arr;
        // the result has the taken operand's shape: it is not broadcast
        flags[n++] = NPY_ITER_READONLY | (i == own ? NPY_ITER_NO_BROADCAST : 0);
    }
    if (op[own].cells != (quad ? Cells::Quad : Cells::Lin)) return kDecline;
    if (offsets) {
        if (n == kMaxOps) return kDecline;
        arrs[n] = offsets;
        flags[n++] = NPY_ITER_READONLY;
    }
    if (!(quad ? cells_taken_alike<2>() : cells_taken_alike<1>())) return kDecline;
    Run run;
    int started = start_run(op, nop, run);
    if (started != kDone) return started;
    NpyIter *it = NpyIter_MultiNew(n, arrs,
                                   NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK |
                                       NPY_ITER_ZEROSIZE_OK,
                                   NPY_CORDER, NPY_NO_CASTING, flags, nullptr);
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return kError;
        PyErr_Clear();
        return kDecline;
    }
    return quad ? take_cells<2>(own, run, op, nop, offset, offsets, it, n)
                : take_cells<1>(own, run, op, nop, offset, offsets, it, n);
}

namespace {

// References to `o` among those that the operator's own code holds until it returns.
Py_ssize_t ours_of(PyObject *o, std::initializer_list<PyObject *> ours) {
    Py_ssize_t n = 0;
    for (PyObject *p : ours) n += p == o;
    return n;
}

// Letting go of one reference to `o`, held by a container or the instruction, runs no code once
// the operator's own references (`ours`) and `extra` others are gone: another holder keeps it,
// or it goes quietly itself: a scalar; a plain array whose base does, or whose memory or cells
// go; a core expression whose lists go, their variables kept by others; the module's variable
// and expression arrays, whose state does.
bool goes_quietly(PyObject *o, std::initializer_list<PyObject *> ours, int depth = 3,
                  Py_ssize_t extra = 0) {
    if (o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) ||
        PyComplex_CheckExact(o) || PyUnicode_CheckExact(o))
        return true;
    if (Py_REFCNT(o) > 1 + ours_of(o, ours) + extra) return true;
    PyTypeObject *t = Py_TYPE(o);
    if (depth < 0 || dying::weakly_referenced(o) || t->tp_finalize || t->tp_del) return false;
    if (t == LinExprType) {
        // its lists go, and their items but the variables, which others hold
        LinExprObject *le = mle::as_le(o);
        TermView<1> v;
        if (le->pending != Py_None || !lin_view(le, v) || !v.plain()) return false;
        for (PyObject *l : {le->coeffs, le->vars})
            if (Py_REFCNT(l) != 1) return false;
        for (Py_ssize_t i = 0; i < v.n; i++) {
            Py_ssize_t here = 0;  // the list's own references to it
            for (Py_ssize_t j = 0; j < v.n; j++) here += v.var(0, j) == v.var(0, i);
            if (Py_REFCNT(v.var(0, i)) <= here) return false;
        }
        return true;
    }
    if (PyArray_CheckExact(o)) {
        PyArrayObject *a = (PyArrayObject *)o;
        if (PyObject *base = PyArray_BASE(a)) return goes_quietly(base, ours, depth - 1);
        if (PyArray_TYPE(a) != NPY_OBJECT) return true;
        return np::for_each_object_readonly(a, [&](PyObject *c) -> int {
                   return c && goes_quietly(c, ours, 0) ? 0 : 1;
               }) == 0;
    }
    PyObject *mvar = names::MVar.get_borrowed(), *mle = names::MLinExpr.get_borrowed();
    if (!mvar || !mle) {
        PyErr_Clear();
        return false;
    }
    if (t != (PyTypeObject *)mvar && t != (PyTypeObject *)mle) return false;
    PyRef dict = steal(PyObject_GenericGetDict(o, nullptr));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.get(), &pos, &key, &value))
        if (!goes_quietly(value, ours, depth - 1)) return false;
    return true;
}

// Laid out as a new result's array: a plain object array of its own memory, C-ordered with
// numpy's strides, writeable, from the allocator in use.
bool laid_out_as_new(PyArrayObject *a) {
    PyArrayObject_fields *f = (PyArrayObject_fields *)a;
    PyArray_Descr *objects = PyArray_DescrFromType(NPY_OBJECT);
    Py_XDECREF(objects);  // the dtype is numpy's own, kept by numpy
    const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE |
                      NPY_ARRAY_ALIGNED;
    if (!PyArray_CheckExact((PyObject *)a) || f->weakreflist || f->base ||
        PyArray_DESCR(a) != objects || (PyArray_FLAGS(a) & ~NPY_ARRAY_F_CONTIGUOUS) != flags ||
        PyArray_SIZE(a) == 0)
        return false;
    npy_intp stride = sizeof(PyObject *);
    for (int d = PyArray_NDIM(a) - 1; d >= 0; d--) {
        if (PyArray_STRIDE(a, d) != stride) return false;
        stride *= PyArray_DIM(a, d);
    }
    PyObject *handler = PyDataMem_GetHandler();
    if (!handler) {
        PyErr_Clear();
        return false;
    }
    bool same = handler == f->mem_handler;
    Py_DECREF(handler);
    return same;
}

}  // namespace

bool plain_class(const Holder &h) {
    PyTypeObject *t = (PyTypeObject *)h.cls;
    if (!PyType_Check(h.cls) || Py_TYPE(h.cls) != &PyType_Type ||
        t->tp_new != PyBaseObject_Type.tp_new || t->tp_alloc != PyType_GenericAlloc ||
        t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr ||
        t->tp_finalize || t->tp_del)
        return false;
    static PyObject *init_name = interned("__init__");
    if (!init_name || !is_native_method(_PyType_Lookup(t, init_name), h.init)) return false;
    for (Attr *a : {h.cells, h.rest[0], h.rest[1]}) {
        PyObject *key = a->key();
        if (!key) {
            PyErr_Clear();
            return false;
        }
        if (_PyType_Lookup(t, key)) return false;
    }
    return !h.plain_too || h.plain_too();
}

bool native_property(PyObject *cls, const char *name, FastFn getter) {
    PyRef key = steal(PyUnicode_InternFromString(name));
    PyObject *prop = key ? _PyType_Lookup((PyTypeObject *)cls, key.get()) : nullptr;
    if (!prop || Py_TYPE(prop) != &PyProperty_Type) {
        PyErr_Clear();
        return false;
    }
    // property's own member, read without running code
    PyRef fget = steal(PyObject_GetAttrString(prop, "fget"));
    if (!fget) PyErr_Clear();
    return fget && is_native_method(fget.get(), getter);
}

PyRef taken_cells(PyObject *e, const Holder &h, std::initializer_list<PyObject *> ours,
                  bool part) {
    PyObject *first = nullptr;
    Py_ssize_t first_held = 0;
    if (!h.cls || Py_TYPE(e) != (PyTypeObject *)h.cls)
        return {};
    if (part ? Py_REFCNT(e) != 1 + ours_of(e, ours)
             : !dying::held_by_stack_alone(e, &first, &first_held))
        return {};
    if ((first && !goes_quietly(first, ours, 3, first_held)) || !plain_class(h) ||
        dying::weakly_referenced(e))
        return {};
    PyRef dict = steal(PyObject_GenericGetDict(e, nullptr));
    if (!dict) {
        PyErr_Clear();
        return {};
    }
    // e holds its dict alone, and the dict nothing but the state: e goes quietly once its
    // cells are the result's, and takes nothing else along
    if (Py_REFCNT(dict.get()) != 2 || PyDict_GET_SIZE(dict.get()) != 3) return {};
    PyObject *arr = nullptr;
    for (Attr *a : {h.cells, h.rest[0], h.rest[1]}) {
        PyObject *v = PyDict_GetItemWithError(dict.get(), a->key());
        if (!v) {
            PyErr_Clear();
            return {};
        }
        if (a == h.cells)
            arr = v;
        else if (!goes_quietly(v, ours))
            return {};
    }
    if (!PyArray_Check(arr) || Py_REFCNT(arr) != 1 + ours_of(arr, ours) ||
        !laid_out_as_new((PyArrayObject *)arr))
        return {};
    return borrow(arr);
}

void first_cell_terms(const Operand &op, Py_ssize_t *terms, Py_ssize_t *room) {
    *terms = *room = 0;
    if (op.cells == Cells::Var || op.cells == Cells::Pair) {
        *terms = 1;
        return;
    }
    if (PyArray_SIZE(op.arr) == 0) return;
    PyObject *c = *reinterpret_cast<PyObject **>(PyArray_DATA(op.arr));
    PyObject *l = nullptr;
    if (c && Py_TYPE(c) == LinExprType)
        l = mle::as_le(c)->coeffs;
    else if (c && Py_TYPE(c) == QuadExprType)
        l = ((QuadExprObject *)c)->qcoeffs;
    if (!l || !PyList_CheckExact(l)) return;
    *terms = PyList_GET_SIZE(l);
    *room = ((PyListObject *)l)->allocated - *terms;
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
