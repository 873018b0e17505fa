// The methods LinExpr and QuadExpr have in common, written once over each type's operations.
#pragma once
#include "core.h"

namespace core {

inline int as_double(PyObject *o, double *out) {
    *out = PyFloat_AsDouble(o);
    return *out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// Item i of a coefficient list as a float; the item is held while its conversion runs.
inline PyObject *coeff_at(PyObject *list, Py_ssize_t i) {
    PyRef item = zvk::borrow(PyList_GET_ITEM(list, i));
    double c;
    return as_double(item.get(), &c) < 0 ? nullptr : PyFloat_FromDouble(c);
}

inline PyObject *none_or_null(int rc) { return rc < 0 ? nullptr : Py_NewRef(Py_None); }

// Ops supplies, on `self` of its type: size, copy, add, add_constant, clear, flatten, scale
// and normalize, each failing with -1 (copy with nullptr) and an exception set.

template <typename Ops>
PyObject *m_size(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    CORE_NO_ARGS("size");
    Py_ssize_t n;
    if (Ops::size(self, &n) < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

template <typename Ops>
PyObject *m_copy(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    CORE_NO_ARGS("copy");
    return Ops::copy(self);
}

template <typename Ops>
PyObject *m_add(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<2> sig{"add", {"expr", "mult"}, 1};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    double mult = 1.0;
    if (v[1] && as_double(v[1], &mult) < 0) return nullptr;
    return none_or_null(Ops::add(self, v[0], mult));
}

// Methods whose whole work is one operation: without arguments, or with one float argument
// read before the operation runs.
#define EXPR_NO_ARGS_METHOD(fn, pyname, op)                                          \
    template <typename Ops>                                                          \
    PyObject *fn(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {    \
        CORE_NO_ARGS(pyname);                                                        \
        return none_or_null(Ops::op(self));                                          \
    }
#define EXPR_FLOAT_METHOD(fn, pyname, argname, op)                                   \
    template <typename Ops>                                                          \
    PyObject *fn(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {    \
        static zvk::Signature<1> sig{pyname, {argname}, 1};                          \
        PyObject *v[1];                                                              \
        double x;                                                                    \
        if (!sig.parse(args, nargs, kw, v) || as_double(v[0], &x) < 0) return nullptr; \
        return none_or_null(Ops::op(self, x));                                       \
    }
EXPR_NO_ARGS_METHOD(m_clear, "clear", clear)
EXPR_NO_ARGS_METHOD(m_flatten, "_flatten", flatten)
EXPR_NO_ARGS_METHOD(m_normalize, "_normalize", normalize)
EXPR_FLOAT_METHOD(m_addConstant, "addConstant", "c", add_constant)
EXPR_FLOAT_METHOD(m_mul, "_mul", "x", scale)
#undef EXPR_NO_ARGS_METHOD
#undef EXPR_FLOAT_METHOD


}  // namespace core
