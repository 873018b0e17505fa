// Python's `a, b, ... = seq` for a fixed number of targets, with the interpreter's errors.
#pragma once
#include <Python.h>
#include "pyref.h"

namespace zvk {

// The callers were written against two wordings of the surplus error: the one every iterable
// gets, and the one that also names the length of an exact list, tuple or dict.
enum class SurplusText { expected_only, with_length };

// Fills out[0..n) with new references, or fails with the unpacking statement's messages.
inline bool unpack_exact(PyObject *seq, PyRef *out, int n, SurplusText surplus) {
    // An exact tuple or list of the right length yields its items as iteration would.
    if ((PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == n) ||
        (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == n)) {
        for (int i = 0; i < n; i++)
            out[i] = borrow(PyTuple_CheckExact(seq) ? PyTuple_GET_ITEM(seq, i)
                                                    : PyList_GET_ITEM(seq, i));
        return true;
    }
    PyRef it = steal(PyObject_GetIter(seq));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq)->tp_iter &&
            !PySequence_Check(seq))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(seq)->tp_name);
        return false;
    }
    for (int i = 0; i < n; i++) {
        out[i] = steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %d, got %d)", n, i);
            return false;
        }
    }
    PyRef extra = steal(PyIter_Next(it.get()));
    if (!extra) return !PyErr_Occurred();
    if (surplus == SurplusText::with_length &&
        (PyList_CheckExact(seq) || PyTuple_CheckExact(seq) || PyDict_CheckExact(seq)))
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", n,
                     PyDict_CheckExact(seq) ? PyDict_Size(seq) : Py_SIZE(seq));
    else
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
    return false;
}

}  // namespace zvk
