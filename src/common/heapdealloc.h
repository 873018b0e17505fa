// Freeing an instance of a collected heap type, which owns a reference to its type.
#pragma once
#include <Python.h>

namespace zvk {

// tp_dealloc for a type whose tp_clear drops every field.
template <inquiry Clear>
void gc_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace zvk
