// Entry points whose bodies grow C++ containers: running out of memory becomes MemoryError.
#pragma once
#include <Python.h>
#include <new>
#include <unistd.h>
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

// False with MemoryError set when one buffer of `bytes` could never be had: more than the
// machine's memory. Asked before a size that input decides is allocated, so that such a request
// fails as the interpreter's own allocations do, and no allocator is asked for it.
inline bool fits_in_memory(size_t bytes) {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 && bytes / (size_t)page >= (size_t)pages) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

}  // namespace zvk
