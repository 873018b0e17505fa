// The stand-in core's element objects as the core lays them out, for the stand-ins' own loops.
#pragma once
#include <Python.h>
#include <cstdint>

namespace zvk {

// Instance layout of the core module's Var, Constr, QConstr and GenConstr.
struct ElementObject {
    PyObject_HEAD
    PyObject *cmodel;  // _cmodel, fixed at construction
    int64_t index;     // the index attribute, which __cindex__() returns
};

enum class ElementKind : int { Var = 0, Constr = 1, QConstr = 2, GenConstr = 3 };
inline constexpr int kElementKinds = 4;

// The stand-in core publishes its element types for the stand-in model under this name, in a
// table of C functions (a module attribute named kElementTable) apart from its public one.
inline constexpr const char *kElementTable = "_standin_elements";
inline constexpr const char *kElementTypeFn = "_elementtype";
inline constexpr const char *kElementTypeSig = "PyTypeObject *(int)";

// Binds the core module's element types from its table, importing the core module; once, when
// a module that reads elements in place loads.
int bind_element_types();

// The core module's compiled type of a kind, once bound.
PyTypeObject *element_type(ElementKind k);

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

// An exact element's index as a C integer: true with *out set, false otherwise (the caller
// then takes the attribute).
inline bool element_index_fast(PyObject *obj, ElementKind k, int64_t *out) {
    ElementObject *e = exact_element(obj, k);
    if (!e) return false;
    *out = e->index;
    return true;
}

}  // namespace zvk
