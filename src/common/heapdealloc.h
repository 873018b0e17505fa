// Freeing an instance of a collected heap type, which owns a reference to its type.
#pragma once
#include <Python.h>

namespace zvk {

// tp_dealloc for a type whose tp_clear drops every field. Fields may lead to a chain of
// instances of any length (an expression pending on another): the interpreter's trashcan frees
// such a chain a bounded depth at a time instead of overflowing the C stack.
template <inquiry Clear>
void gc_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, gc_dealloc<Clear>)
    Clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

}  // namespace zvk
