// Entry points of methods that take self, or self and one operand, and run one function on them:
// the parsing, its error texts and the reference handling written once.
#pragma once
#include <Python.h>
#include "args.h"
#include "pyref.h"

namespace zvk {

// A step run once the arguments are parsed and before the function, false with an exception
// set (np::ensure, for entries whose function needs numpy's C API loaded). The default does
// nothing; it is a function rather than a null pointer because comparing a function's address
// with null is not a constant expression under -fsanitize=undefined.
using EntryStep = bool (*)();
inline bool no_step() { return true; }

// The method `Name(self, Param)`, in the vectorcall shape of the class builder.
template <MemberName Name, MemberName Param, PyRef (*Fn)(PyObject *, PyObject *),
          EntryStep Step = no_step>
PyObject *binary_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{Name.text, {"self", Param.text}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (!Step()) return nullptr;
    return Fn(self, v[1]).release();
}

// The method `Name(self)`.
template <MemberName Name, PyRef (*Fn)(PyObject *), EntryStep Step = no_step>
PyObject *unary_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{Name.text, {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (!Step()) return nullptr;
    return Fn(self).release();
}

// Functions that report 0, or -1 with an exception, in the shape the entries run: the method
// returns self (an in-place operator) or None.
template <int (*Fn)(PyObject *, PyObject *)>
PyRef returns_self(PyObject *self, PyObject *other) {
    return Fn(self, other) < 0 ? PyRef() : borrow(self);
}
template <int (*Fn)(PyObject *)>
PyRef returns_none(PyObject *self) {
    return Fn(self) < 0 ? PyRef() : none();
}
template <int (*Fn)(PyObject *, PyObject *)>
PyRef returns_none(PyObject *self, PyObject *other) {
    return Fn(self, other) < 0 ? PyRef() : none();
}
// A test that reports 1, 0, or -1 with an exception, as a method returning a bool.
template <int (*Test)(PyObject *)>
PyRef returns_bool(PyObject *self) {
    int r = Test(self);
    return r < 0 ? PyRef() : steal(PyBool_FromLong(r));
}

}  // namespace zvk
