// Names between modules: from-imports, call-time globals, C function tables and C types.
#pragma once
#include <Python.h>
#include <initializer_list>
#include "pyref.h"

namespace zvk {

// `from module import name`, CPython's semantics (submodule fallback, its ImportError text).
PyRef import_from(const char *module, const char *name);
// `from module import a, b, ...` into the namespace `ns`, in order; stops at the first failure.
int import_names(PyObject *ns, const char *module, std::initializer_list<const char *> names);
// `import module` (the leaf module itself) into a new reference.
PyRef import_module(const char *module);
// obj.<name> through the interned name. The interpreter's attribute cache keeps the name of
// each lookup in a slot picked by the string's address, so a fresh string per call would be
// kept alive there in slot after slot; use this for names that are looked up per call.
PyRef getattr_name(PyObject *obj, const char *name);

// A module-level name read from the loaded module's namespace at the moment of use, so that
// rebinding the name changes later calls. Declare as a static; the key is interned once.
class Global {
public:
    constexpr explicit Global(const char *name) : name_(name) {}
    // New reference, or nullptr with NameError set.
    PyRef get();
    // Borrowed reference valid while the namespace keeps the binding; nullptr with NameError.
    PyObject *get_borrowed();
    PyObject *key();
    const char *name() const { return name_; }

private:
    const char *name_;
    PyObject *key_ = nullptr;
};

// Looks up `attr` on `obj` through an interned key cached in a static.
class Attr {
public:
    constexpr explicit Attr(const char *name) : name_(name) {}
    PyObject *key();
    PyRef get(PyObject *obj) { PyObject *k = key(); return steal(k ? PyObject_GetAttr(obj, k) : nullptr); }
    int set(PyObject *obj, PyObject *v) { PyObject *k = key(); return k ? PyObject_SetAttr(obj, k, v) : -1; }
    const char *name() const { return name_; }

private:
    const char *name_;
    PyObject *key_ = nullptr;
};

// obj.<name>(*args), looked up on the object so that subclasses count.
inline PyRef call_method(PyObject *obj, Attr &name, std::initializer_list<PyObject *> args = {}) {
    PyObject *key = name.key();
    if (!key) return {};
    PyObject *stack[8];
    size_t n = 0;
    stack[n++] = obj;
    for (PyObject *a : args) {
        if (n == 8) {
            PyErr_SetString(PyExc_SystemError, "call_method: too many arguments");
            return {};
        }
        stack[n++] = a;
    }
    return steal(PyObject_VectorcallMethod(key, stack, n, nullptr));
}

// C function tables: a module publishes its C functions in a dict held in a module attribute,
// one capsule per function, the capsule named by the function's signature text. Ours keep the
// dict in `__capi__`.
int export_cfunction(PyObject *module, const char *name, void *fn, const char *signature);
// Binds `name` from `module`'s table, checking the signature text: the table is the module
// attribute whose dict holds a capsule under `name` (`__capi__` looked at first). None
// anywhere: ImportError; a capsule of another signature text: TypeError.
int bind_cfunction(const char *module, const char *name, const char *signature, void **fn);

template <typename F>
int bind_cfunction(const char *module, const char *name, const char *signature, F **fn) {
    void *p = nullptr;
    int r = bind_cfunction(module, name, signature, &p);
    if (r == 0) *fn = reinterpret_cast<F *>(p);
    return r;
}

// Imports a C type and checks its instance size against the layout this build expects:
// smaller fails, larger warns.
PyTypeObject *import_type(const char *module, const char *name, size_t expected_size);

}  // namespace zvk
