// Growing, extending and cutting back lists, where no Python code may run in between.
#pragma once
#include <Python.h>
#include "pyref.h"

namespace zvk {

// Grows an exact list by n slots holding None and sets *slots to the first of them, for the
// caller to fill before any Python code can run (each slot takes a reference; the immortal None
// in it needs no release): millions of new objects join a list in one growth and one pass,
// where appending each one would touch it twice. False with an error set when memory runs out;
// the list is then as it was.
bool grow_list(PyObject *list, Py_ssize_t n, PyObject ***slots);

// Cuts a list back to its first n items. It never allocates, so it can undo a growth after
// memory ran out (a deleted slice may need a smaller block, and fail to get it).
void list_truncate(PyObject *list, Py_ssize_t n);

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
