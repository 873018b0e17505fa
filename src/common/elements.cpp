// Binds the core module's element types on first use, without importing the core module.
#include "elements.h"
#include "imports.h"

namespace zvk {

namespace {
// Owned for the life of the process once bound; `settled` ends the attempts.
PyTypeObject *g_types[kElementKinds] = {};
bool g_settled = false;

void bind_types() {
    PyObject *name = PyUnicode_InternFromString("zarvikpy._core");
    if (!name) {
        PyErr_Clear();
        return;
    }
    PyObject *mod = PyImport_GetModule(name);
    Py_DECREF(name);
    if (!mod) {  // not loaded yet: no compiled element exists, so nothing is lost by waiting
        PyErr_Clear();
        return;
    }
    Py_DECREF(mod);
    PyTypeObject *(*fn)(int) = nullptr;
    // A core module still loading has no table yet: asked again later. Until then every read
    // takes the attribute, which is always right.
    if (bind_cfunction("zarvikpy._core", kElementTypeFn, kElementTypeSig, &fn) < 0) {
        PyErr_Clear();
        return;
    }
    g_settled = true;
    for (int k = 0; k < kElementKinds; k++) {
        PyTypeObject *t = fn(k);
        if (!t || (size_t)t->tp_basicsize != sizeof(ElementObject)) {
            for (PyTypeObject *&slot : g_types) Py_CLEAR(slot);
            return;
        }
        g_types[k] = (PyTypeObject *)Py_NewRef((PyObject *)t);
    }
}
}  // namespace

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

PyTypeObject *element_type(ElementKind k) {
    if (!g_settled) {
        PyObject *exc = PyErr_GetRaisedException();
        bind_types();
        PyErr_SetRaisedException(exc);
    }
    return g_types[(int)k];
}

bool element_kind_of(long typeenum, ElementKind *out) {
    switch (typeenum) {
    case 1: *out = ElementKind::Var; return true;
    case 2: *out = ElementKind::Constr; return true;
    case 4: *out = ElementKind::QConstr; return true;
    case 5: *out = ElementKind::GenConstr; return true;
    default: return false;
    }
}

PyRef element_index(PyObject *obj, ElementKind k, PyObject *attr) {
    if (ElementObject *e = exact_element(obj, k)) return steal(PyLong_FromLongLong(e->index));
    return steal(PyObject_GetAttr(obj, attr));
}

PyRef element_cindex(PyObject *obj) {
    for (int k = 0; k < kElementKinds; k++)
        if (ElementObject *e = exact_element(obj, (ElementKind)k))
            return steal(PyLong_FromLongLong(e->index));
    static PyObject *name = PyUnicode_InternFromString("__cindex__");
    if (!name) return {};
    return steal(PyObject_CallMethodNoArgs(obj, name));
}

}  // namespace zvk
