// Builds ordinary Python classes (type(name, bases, ns)) whose members are native functions.
#pragma once
#include <Python.h>
#include "pyref.h"

namespace zvk {

enum class MemberKind { Method, ClassMethod, StaticMethod, Property, Attr };

// One member in class-namespace order. For Attr, `make` creates the value.
struct Member {
    MemberKind kind;
    PyMethodDef def;  // name, function, flags (METH_FASTCALL|METH_KEYWORDS etc.), help text
    PyObject *(*make)() = nullptr;
};

// Shorthands for member tables. Vectorcall-style functions take (self, args, nargs, kwnames).
using FastFn = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

inline Member method(const char *name, FastFn fn, const char *doc = nullptr) {
    return {MemberKind::Method, {name, (PyCFunction)(void (*)())fn, METH_FASTCALL | METH_KEYWORDS, doc}};
}
inline Member classmethod(const char *name, FastFn fn, const char *doc = nullptr) {
    return {MemberKind::ClassMethod,
            {name, (PyCFunction)(void (*)())fn, METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc}};
}
inline Member staticmethod(const char *name, FastFn fn, const char *doc = nullptr) {
    return {MemberKind::StaticMethod, {name, (PyCFunction)(void (*)())fn, METH_FASTCALL | METH_KEYWORDS, doc}};
}
// A read-only property from its getter, a method taking only self.
inline Member property(const char *name, FastFn getter, const char *doc = nullptr) {
    return {MemberKind::Property, {name, (PyCFunction)(void (*)())getter, METH_FASTCALL | METH_KEYWORDS, doc}};
}
inline Member attr(const char *name, PyObject *(*make)()) {
    return {MemberKind::Attr, {name, nullptr, 0, nullptr}, make};
}

struct ClassSpec {
    const char *name;
    const char *module;        // full module name, for __module__
    const char *doc;           // nullptr: no __doc__ in the namespace
    PyObject *bases;           // tuple (borrowed); nullptr means (object,)
    const Member *members;     // class attributes and members, in namespace order
    Py_ssize_t nmembers;
};

// Creates the class with the metaclass of the first base. Members must live in static storage.
PyRef build_class(const ClassSpec &spec);

// Module-level functions of the same vectorcall shape, bound to the module.
int add_function(PyObject *module, PyMethodDef *def);

// A module-level function of the package's native function type, which carries `__defaults__`
// (a tuple, or nullptr for None) as a Python function would. `def` must live in static storage.
int add_native_function(PyObject *module, PyMethodDef *def, PyObject *defaults = nullptr);

}  // namespace zvk

// A module-level function entry of the vectorcall shape.
#define ZVK_FN(name, fn, doc) \
    {name, (PyCFunction)(void (*)())(fn), METH_FASTCALL | METH_KEYWORDS, doc}
