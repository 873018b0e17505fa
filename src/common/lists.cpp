// Growing and cutting back lists in place.
#include "lists.h"

namespace zvk {

void list_truncate(PyObject *list, Py_ssize_t n) {
    // Each item leaves the list before it is released, as releasing it may run code.
    for (Py_ssize_t size = PyList_GET_SIZE(list); size > n; size--) {
        PyObject *o = PyList_GET_ITEM(list, size - 1);
        Py_SET_SIZE(list, size - 1);
        Py_DECREF(o);
        if (PyList_GET_SIZE(list) != size - 1) return;  // changed by that code: left to it
    }
}

bool grow_list(PyObject *list, Py_ssize_t n, PyObject ***slots) {
    const Py_ssize_t start = PyList_GET_SIZE(list);
    *slots = nullptr;
    if (n <= 0) return true;
    // None is immortal: the slots cost no reference counting; a chunk of them is added at a
    // time, as the list's own growth by a share of its size keeps that at few reallocations
    const Py_ssize_t chunk = n < (1 << 16) ? n : (1 << 16);
    PyObject *nones = PyList_New(chunk);
    if (!nones) return false;
    for (Py_ssize_t i = 0; i < chunk; i++) PyList_SET_ITEM(nones, i, Py_None);
    int rc = 0;
    for (Py_ssize_t done = 0; !rc && done < n; done += chunk) {
        PyObject *part = n - done < chunk ? PyList_GetSlice(nones, 0, n - done) : Py_NewRef(nones);
        rc = part ? PyList_SetSlice(list, start + done, start + done, part) : -1;
        Py_XDECREF(part);
    }
    Py_DECREF(nones);
    if (rc) {
        list_truncate(list, start);
        return false;
    }
    *slots = ((PyListObject *)list)->ob_item + start;
    return true;
}

}  // namespace zvk
