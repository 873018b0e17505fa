// The terms of LinExpr and QuadExpr objects in either of their places (see exprfields.h):
// making the lists of an inline cell, reading terms in place, and the block's own upkeep.
#pragma once
#include <Python.h>
#include <algorithm>
#include "exprfields.h"

namespace zvk {

// ---- the block

// Room for n terms, the present ones kept; false with MemoryError set.
template <int NV>
bool block_reserve(TermBlock<NV> &b, Py_ssize_t n) {
    if (n <= b.cap) return true;
    // Growth in steps: an expression that keeps gaining terms in place is not copied each time.
    Py_ssize_t cap = b.cap ? std::max(n, b.cap + b.cap / 2) : n;
    if (cap > PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(Term<NV>)) cap = n;
    if (n > PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(Term<NV>)) {
        PyErr_NoMemory();
        return false;
    }
    auto *at = (Term<NV> *)PyMem_Realloc(b.at, (size_t)cap * sizeof(Term<NV>));
    if (!at) {
        PyErr_NoMemory();
        return false;
    }
    b.at = at;
    b.cap = cap;
    return true;
}

// Empties the block; its variables are released once it is empty, as that may run code.
template <int NV>
void block_release(TermBlock<NV> &b) {
    TermBlock<NV> old = b;
    b = TermBlock<NV>{nullptr, 0, 0};
    for (Py_ssize_t t = 0; t < old.n; t++)
        for (int j = 0; j < NV; j++) Py_DECREF(old.at[t].var[j]);
    PyMem_Free(old.at);
}

// The terms of `from` into the empty block `to`, each variable held again.
template <int NV>
bool copy_block(const TermBlock<NV> &from, TermBlock<NV> &to) {
    if (!block_reserve<NV>(to, from.n)) return false;
    for (Py_ssize_t t = 0; t < from.n; t++) {
        to.at[t] = from.at[t];
        for (int j = 0; j < NV; j++) Py_INCREF(to.at[t].var[j]);
    }
    to.n = from.n;
    return true;
}

template <int NV>
void scale_block(TermBlock<NV> &b, double x) {
    for (Py_ssize_t t = 0; t < b.n; t++) b.at[t].coeff *= x;
}

template <int NV>
int block_traverse(const TermBlock<NV> &b, visitproc visit, void *arg) {
    for (Py_ssize_t t = 0; t < b.n; t++)
        for (int j = 0; j < NV; j++) Py_VISIT(b.at[t].var[j]);
    return 0;
}

// Every variable of the block refers to nothing the collector could follow back.
template <int NV>
bool block_inert(const TermBlock<NV> &b) {
    for (Py_ssize_t t = 0; t < b.n; t++)
        for (int j = 0; j < NV; j++)
            if (PyObject_IS_GC(b.at[t].var[j])) return false;
    return true;
}

// ---- from the block to the lists

// Makes the term lists of an inline cell into `slots` (coefficients, then the variables): the
// block's references move into them and the block goes. On failure the cell stays inline and
// as it was.
template <int NV>
int block_to_lists(PyObject *owner, TermBlock<NV> &b, bool &listed, PyObject **const (&slots)[1 + NV]) {
    PyObject *made[1 + NV];
    for (;;) {
        const Py_ssize_t n = b.n;
        int k = 0;
        for (; k < 1 + NV; k++)
            if (!(made[k] = PyList_New(n))) break;
        // Making a list may run a collection, and with it code that lists or changes the cell.
        if (k == 1 + NV && !listed && b.n == n) break;
        for (int i = 0; i < k; i++) Py_DECREF(made[i]);
        if (k < 1 + NV) return -1;
        if (listed) return 0;
    }
    const Py_ssize_t n = b.n;
    PyObject **c = ((PyListObject *)made[0])->ob_item;
    for (Py_ssize_t t = 0; t < n; t++) {
        if (!(c[t] = PyFloat_FromDouble(b.at[t].coeff))) {
            for (PyObject *l : made) Py_DECREF(l);
            return -1;
        }
    }
    for (int j = 0; j < NV; j++) {
        PyObject **v = ((PyListObject *)made[1 + j])->ob_item;
        for (Py_ssize_t t = 0; t < n; t++) v[t] = b.at[t].var[j];
    }
    PyMem_Free(b.at);
    b = TermBlock<NV>{nullptr, 0, 0};
    // Lists of an untracked cell stay out of the collector as long as the cell does.
    const bool hide = !PyObject_GC_IsTracked(owner);
    for (int k = 0; k < 1 + NV; k++) {
        if (hide) PyObject_GC_UnTrack(made[k]);
        *slots[k] = made[k];  // an inline cell holds no list
    }
    listed = true;
    return 0;
}

// The term lists of a LinExpr made if it has none yet: 0, or -1 with an exception set.
inline int lin_lists(LinExprObject *le) {
    if (le->listed) return 0;
    return block_to_lists<1>((PyObject *)le, le->block, le->listed, {&le->coeff_list, &le->var_list});
}

// The quadratic term lists of a QuadExpr made if it has none yet.
inline int quad_lists(QuadExprObject *q) {
    if (q->listed) return 0;
    return block_to_lists<2>((PyObject *)q, q->block, q->listed,
                             {&q->qcoeff_list, &q->qvar1_list, &q->qvar2_list});
}

// New term lists (stolen) in place of a cell's terms, wherever they are; what they replace is
// released last, as that may run code which must see a consistent cell.
template <int NV>
void put_lists(TermBlock<NV> &b, bool &listed, PyObject **const (&slots)[1 + NV],
               PyObject *const (&lists)[1 + NV]) {
    TermBlock<NV> oldb{nullptr, 0, 0};
    PyObject *old[1 + NV] = {};
    if (listed) {
        for (int k = 0; k < 1 + NV; k++) old[k] = *slots[k];
    } else {
        oldb = b;  // the lists take the block's place
        listed = true;
    }
    for (int k = 0; k < 1 + NV; k++) *slots[k] = lists[k];
    for (PyObject *o : old) Py_XDECREF(o);
    block_release<NV>(oldb);
}

inline void lin_put_lists(LinExprObject *le, PyObject *coeffs, PyObject *vars) {
    put_lists<1>(le->block, le->listed, {&le->coeff_list, &le->var_list}, {coeffs, vars});
}

inline void quad_put_lists(QuadExprObject *q, PyObject *cs, PyObject *v1, PyObject *v2) {
    put_lists<2>(q->block, q->listed, {&q->qcoeff_list, &q->qvar1_list, &q->qvar2_list},
                 {cs, v1, v2});
}

// The linear part of a QuadExpr, made (an empty inline LinExpr of `lintype`) if it has none yet:
// borrowed; null, with an exception set only when making it failed, after a collection emptied it.
inline PyObject *quad_lin(QuadExprObject *q, PyTypeObject *lintype) {
    if (q->lin_made) return q->lin;
    PyObject *le = lintype->tp_alloc(lintype, 0);
    if (!le) return nullptr;
    if (q->lin_made) {  // made by code a collection ran on the way
        Py_DECREF(le);
        return q->lin;
    }
    ((LinExprObject *)le)->pending = Py_NewRef(Py_None);
    if (!PyObject_GC_IsTracked((PyObject *)q)) PyObject_GC_UnTrack(le);
    q->lin = le;
    q->lin_made = true;
    return le;
}

// ---- reading in place

// The terms of a cell as a fast reader takes them: from the block, or from the items of its
// lists. Valid until code runs that could list or change the cell.
template <int NV>
struct TermView {
    const Term<NV> *terms = nullptr;    // inline terms
    PyObject *const *coeffs = nullptr;  // else the coefficient items (none: each 1.0)
    PyObject *const *vars[NV] = {};     // and the variable items
    Py_ssize_t n = 0;

    // Coefficients read from items must be exact floats (plain()).
    double coeff(Py_ssize_t t) const {
        return terms ? terms[t].coeff : coeffs ? PyFloat_AS_DOUBLE(coeffs[t]) : 1.0;
    }
    PyObject *var(int j, Py_ssize_t t) const { return terms ? terms[t].var[j] : vars[j][t]; }
    // Every coefficient can be read without running code.
    bool plain() const {
        if (terms || !coeffs) return true;
        for (Py_ssize_t t = 0; t < n; t++)
            if (!PyFloat_CheckExact(coeffs[t])) return false;
        return true;
    }
};

template <int NV>
void view_block(const TermBlock<NV> &b, TermView<NV> &v) {
    v.terms = b.at;
    v.coeffs = nullptr;
    v.n = b.n;
}

// Exact lists of one length, read as items.
template <int NV>
bool view_lists(PyObject *coeffs, PyObject *const (&vars)[NV], TermView<NV> &v) {
    if (!coeffs || !PyList_CheckExact(coeffs)) return false;
    v.terms = nullptr;
    v.n = PyList_GET_SIZE(coeffs);
    v.coeffs = ((PyListObject *)coeffs)->ob_item;
    for (int j = 0; j < NV; j++) {
        if (!vars[j] || !PyList_CheckExact(vars[j]) || PyList_GET_SIZE(vars[j]) != v.n)
            return false;
        v.vars[j] = ((PyListObject *)vars[j])->ob_item;
    }
    return true;
}

// Writes the terms of `v` from `out` on, each coefficient times `scale` and each variable held;
// clears *inert when a variable could lead the collector somewhere. Returns the end.
template <int NV>
Term<NV> *put_terms(Term<NV> *out, const TermView<NV> &v, double scale, bool *inert) {
    for (Py_ssize_t t = 0; t < v.n; t++, out++) {
        out->coeff = v.coeff(t) * scale;
        for (int j = 0; j < NV; j++) {
            PyObject *x = v.var(j, t);
            *inert = *inert && !PyObject_IS_GC(x);
            out->var[j] = Py_NewRef(x);
        }
    }
    return out;
}

// Appends the terms of `v` (of another cell: it may not point into `b`) to an inline block.
template <int NV>
bool block_append(TermBlock<NV> &b, const TermView<NV> &v, double scale, bool *inert) {
    if (!block_reserve<NV>(b, b.n + v.n)) return false;
    b.n = put_terms<NV>(b.at + b.n, v, scale, inert) - b.at;
    return true;
}

// A LinExpr's terms, false when its fields hold no exact lists of one length.
inline bool lin_view(const LinExprObject *le, TermView<1> &v) {
    if (!le->listed) return view_block<1>(le->block, v), true;
    return view_lists<1>(le->coeff_list, {le->var_list}, v);
}

inline bool quad_view(const QuadExprObject *q, TermView<2> &v) {
    if (!q->listed) return view_block<2>(q->block, v), true;
    return view_lists<2>(q->qcoeff_list, {q->qvar1_list, q->qvar2_list}, v);
}

// A LinExpr that is exactly zero: no terms, no pending content, constant 0.
inline bool lin_is_zero(const LinExprObject *le) {
    TermView<1> v;
    return le->constant == 0.0 && (!le->pending || le->pending == Py_None) && lin_view(le, v) &&
           v.n == 0;
}

// A QuadExpr's linear part is exactly zero, made or not (false when it holds no LinExpr of
// `lintype`).
inline bool quad_lin_is_zero(const QuadExprObject *q, PyTypeObject *lintype) {
    if (!q->lin_made) return true;
    return q->lin && Py_TYPE(q->lin) == lintype && lin_is_zero((const LinExprObject *)q->lin);
}

}  // namespace zvk
