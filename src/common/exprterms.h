// Reading the terms of LinExpr and QuadExpr objects in place, through their field contract.
#pragma once
#include <Python.h>
#include "exprfields.h"

namespace zvk {

// The items of a cell's term lists as a fast reader takes them. Valid until code runs that
// could change the lists.
template <int NV>
struct TermView {
    PyObject *const *coeffs = nullptr;  // the coefficient items (none: each 1.0)
    PyObject *const *vars[NV] = {};     // and the variable items
    Py_ssize_t n = 0;

    // Coefficients must be exact floats (plain()).
    double coeff(Py_ssize_t t) const { return coeffs ? PyFloat_AS_DOUBLE(coeffs[t]) : 1.0; }
    PyObject *var(int j, Py_ssize_t t) const { return vars[j][t]; }
    // Every coefficient can be read without running code.
    bool plain() const {
        if (!coeffs) return true;
        for (Py_ssize_t t = 0; t < n; t++)
            if (!PyFloat_CheckExact(coeffs[t])) return false;
        return true;
    }
};

// Exact lists of one length, read as items.
template <int NV>
bool view_lists(PyObject *coeffs, PyObject *const (&vars)[NV], TermView<NV> &v) {
    if (!coeffs || !PyList_CheckExact(coeffs)) return false;
    v.n = PyList_GET_SIZE(coeffs);
    v.coeffs = ((PyListObject *)coeffs)->ob_item;
    for (int j = 0; j < NV; j++) {
        if (!vars[j] || !PyList_CheckExact(vars[j]) || PyList_GET_SIZE(vars[j]) != v.n)
            return false;
        v.vars[j] = ((PyListObject *)vars[j])->ob_item;
    }
    return true;
}

// A LinExpr's terms, false when its fields hold no exact lists of one length.
inline bool lin_view(const LinExprObject *le, TermView<1> &v) {
    return view_lists<1>(le->coeffs, {le->vars}, v);
}

inline bool quad_view(const QuadExprObject *q, TermView<2> &v) {
    return view_lists<2>(q->qcoeffs, {q->qvars1, q->qvars2}, v);
}

// A LinExpr that is exactly zero: no terms, no pending content, constant 0.
inline bool lin_is_zero(const LinExprObject *le) {
    TermView<1> v;
    return le->constant == 0.0 && (!le->pending || le->pending == Py_None) && lin_view(le, v) &&
           v.n == 0;
}

}  // namespace zvk
