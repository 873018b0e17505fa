// Extending lists in place, as the expression fields' writers do.
#pragma once
#include <Python.h>
#include "pyref.h"

namespace zvk {

// Appends items [0, n) of the list `src` to the list `dst`; `src` may be `dst` itself. 0, or
// -1 with MemoryError and `dst` as far as it got.
inline int list_extend_prefix(PyObject *dst, PyObject *src, Py_ssize_t n) {
    if (n <= 4) {
        // A few terms, the common case, go in one by one: appending costs less than a slice.
        for (Py_ssize_t j = 0; j < n; j++)
            if (PyList_Append(dst, PyList_GET_ITEM(src, j)) < 0) return -1;
        return 0;
    }
    PyRef part = PyList_GET_SIZE(src) == n ? borrow(src) : steal(PyList_GetSlice(src, 0, n));
    if (!part) return -1;
    return PyList_SetSlice(dst, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, part.get());
}

}  // namespace zvk
