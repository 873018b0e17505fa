// Element objects of the core module: their fixed layout and the one place that reads it.
#pragma once
#include <Python.h>
#include <cstdint>
#include "pyref.h"

namespace zvk {

// Instance layout of the core module's Var, Constr, QConstr and GenConstr.
struct ElementObject {
    PyObject_HEAD
    PyObject *cmodel;  // _cmodel, fixed at construction
    int64_t index;     // the index attribute, which __cindex__() returns
};

enum class ElementKind : int { Var = 0, Constr = 1, QConstr = 2, GenConstr = 3 };
inline constexpr int kElementKinds = 4;

// The core module publishes its element types in its C function table under this name.
inline constexpr const char *kElementTypeFn = "_elementtype";
inline constexpr const char *kElementTypeSig = "PyTypeObject *(int)";

// The core module's compiled type of a kind; nullptr while the core module is not loaded (no
// such element exists then) or when it publishes no types. Never sets an error.
PyTypeObject *element_type(ElementKind k);

// The kind whose elements a handle of this element-kind code holds (1, 2, 4, 5).
bool element_kind_of(long typeenum, ElementKind *out);

// obj viewed as an element when it is exactly the compiled type of kind k, else nullptr:
// subclasses and other objects may answer for their attributes in their own way.
inline ElementObject *exact_element(PyObject *obj, ElementKind k) {
    PyTypeObject *t = element_type(k);
    return t && Py_TYPE(obj) == t ? reinterpret_cast<ElementObject *>(obj) : nullptr;
}

// A new element of the exact compiled type t, which must come from element_type().
inline PyObject *new_element(PyTypeObject *t, PyObject *cmodel, int64_t index) {
    auto *e = static_cast<ElementObject *>(PyObject_Malloc((size_t)t->tp_basicsize));
    if (!e) return PyErr_NoMemory();
    PyObject_Init(reinterpret_cast<PyObject *>(e), t);
    e->cmodel = Py_NewRef(cmodel);
    e->index = index;
    return reinterpret_cast<PyObject *>(e);
}

// Grows an exact list by n slots holding None and sets *slots to the first of them, for the
// caller to fill before any Python code can run (each slot takes a reference; the immortal None
// in it needs no release): millions of new elements join a list in one growth and one pass,
// where appending each one would touch it twice. False with an error set when memory runs out;
// the list is then as it was.
bool grow_list(PyObject *list, Py_ssize_t n, PyObject ***slots);

// Cuts a list back to its first n items. It never allocates, so it can undo a growth after
// memory ran out (a deleted slice may need a smaller block, and fail to get it).
void list_truncate(PyObject *list, Py_ssize_t n);

// An element's model index: read in place from an exact compiled element of kind k, else
// through the attribute `attr` (the kind's index attribute). New reference, nullptr on error.
PyRef element_index(PyObject *obj, ElementKind k, PyObject *attr);

// obj.__cindex__(), read in place from an element of any exact compiled type.
PyRef element_cindex(PyObject *obj);

// The same as a C integer where the element is exact: true with *out set, false otherwise
// (the caller then takes the attribute).
inline bool element_index_fast(PyObject *obj, ElementKind k, int64_t *out) {
    ElementObject *e = exact_element(obj, k);
    if (!e) return false;
    *out = e->index;
    return true;
}

}  // namespace zvk
