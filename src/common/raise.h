// Raising an exception object that Python code made, as the interpreter's `raise` does.
#pragma once
#include <Python.h>
#include <cstddef>
#include "pyref.h"

namespace zvk {

// `raise exc` for what should be an instance: a class's constructor may return anything.
inline void raise_instance(PyObject *exc) {
    if (PyExceptionInstance_Check(exc))
        PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

// `raise cls(*args)`.
inline std::nullptr_t raise_new(PyObject *cls, PyObject *const *args, size_t nargs) {
    PyRef exc = steal(PyObject_Vectorcall(cls, args, nargs, nullptr));
    if (exc) raise_instance(exc.get());
    return nullptr;
}

}  // namespace zvk
