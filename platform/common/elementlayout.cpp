// Binds the stand-in core's element types through its C function table.
#include "elementlayout.h"
#include "imports.h"

namespace zvk {

namespace {
// Owned for the life of the process once bound.
PyTypeObject *g_types[kElementKinds] = {};
}  // namespace

int bind_element_types() {
    PyTypeObject *(*fn)(int) = nullptr;
    if (bind_cfunction("zarvikpy._core", kElementTypeFn, kElementTypeSig, &fn) < 0) return -1;
    for (int k = 0; k < kElementKinds; k++) {
        PyTypeObject *t = fn(k);
        if (!t || (size_t)t->tp_basicsize != sizeof(ElementObject)) {
            PyErr_SetString(PyExc_TypeError, "the core module's element types have another layout");
            return -1;
        }
        Py_XSETREF(g_types[k], (PyTypeObject *)Py_NewRef((PyObject *)t));
    }
    return 0;
}

PyTypeObject *element_type(ElementKind k) { return g_types[(int)k]; }

}  // namespace zvk
