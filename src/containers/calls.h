// Calls with an instance in front, as the containers reach their own and their base's methods.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <vector>

#include "imports.h"
#include "pyref.h"

namespace zvk::containers {

using zvk::call_method;

// self.<name>(*args) for any number of arguments.
inline PyRef call_method_array(PyObject *self, Attr &name, PyObject *const *args,
                               Py_ssize_t nargs) {
    PyObject *key = name.key();
    if (!key) return {};
    std::vector<PyObject *> stack((size_t)nargs + 1);
    stack[0] = self;
    for (Py_ssize_t i = 0; i < nargs; i++) stack[(size_t)i + 1] = args[i];
    return steal(PyObject_VectorcallMethod(key, stack.data(), (size_t)nargs + 1, nullptr));
}

inline PyRef call_method_tuple(PyObject *self, Attr &name, PyObject *args) {
    return call_method_array(self, name, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
}

// Calls a base-class method with self prepended to the caller's vectorcall arguments.
inline PyObject *forward(PyObject *fn, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject *> stack((size_t)(nargs + nkw) + 1);
    stack[0] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; i++) stack[(size_t)i + 1] = args[i];
    return PyObject_Vectorcall(fn, stack.data(), (size_t)nargs + 1, kwnames);
}

}  // namespace zvk::containers
