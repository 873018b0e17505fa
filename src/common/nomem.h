// Entry points whose bodies grow C++ containers: running out of memory becomes MemoryError.
#pragma once
#include <Python.h>
#include <new>
#include "classbuild.h"

namespace zvk {

// The entry F, with a std::bad_alloc from its body raised as MemoryError instead of letting
// it cross into the interpreter.
template <FastFn F>
PyObject *nomem_guarded(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    try {
        return F(self, args, nargs, kw);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

}  // namespace zvk
