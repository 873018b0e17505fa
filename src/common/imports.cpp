// From-imports, call-time globals, C function tables and C type imports.
#include "imports.h"
#include "module.h"

namespace zvk {

// PyImport_ImportModule returns the leaf module of a dotted name, not its top package, so
// attributes are read from the module that was named.
PyRef import_module(const char *module) {
    return steal(PyImport_ImportModule(module));
}

PyRef getattr_name(PyObject *obj, const char *name) {
    // Interning gives the same string object for the same text on every call, so the attribute
    // cache slot stays the same and no per-call strings pile up.
    PyRef key = steal(PyUnicode_InternFromString(name));
    return key ? steal(PyObject_GetAttr(obj, key.get())) : PyRef();
}

PyRef import_from(const char *module, const char *name) {
    PyRef pname = steal(PyUnicode_InternFromString(name));
    if (!pname) return {};
    // A non-empty fromlist makes PyImport_ImportModuleLevel return the named module itself rather
    // than its top-level package.
    PyRef fromlist = steal(PyTuple_Pack(1, pname.get()));
    if (!fromlist) return {};
    PyRef mod = steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
    if (!mod) return {};
    PyObject *value = nullptr;
    // -1 means an error other than AttributeError; 0 means the attribute is absent, with the error
    // already cleared; 1 means value holds a new reference.
    if (_PyObject_LookupAttr(mod.get(), pname.get(), &value) < 0) return {};
    if (value) return steal(value);
    // A submodule that is loaded but not yet bound on its package.
    PyRef pkgname = steal(PyObject_GetAttrString(mod.get(), "__name__"));
    if (pkgname && PyUnicode_Check(pkgname.get())) {
        PyRef full = steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), pname.get()));
        if (!full) return {};
        // The submodule is looked up in sys.modules under "package.name"; a hit is a new
        // reference, and a miss with no error set falls through to ImportError.
        PyObject *sub = PyImport_GetModule(full.get());
        if (sub) return steal(sub);
        if (PyErr_Occurred()) return {};
    } else {
        PyErr_Clear();
        pkgname = steal(PyUnicode_FromString("<unknown module name>"));
        if (!pkgname) return {};
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", pname.get());
    return {};
}

// On a failure, names bound before it stay in ns.
int import_names(PyObject *ns, const char *module, std::initializer_list<const char *> names) {
    for (const char *n : names) {
        PyRef v = import_from(module, n);
        if (!v || PyDict_SetItemString(ns, n, v.get()) < 0) return -1;
    }
    return 0;
}

PyObject *Global::key() {
    // The key is made once and kept for the life of the process; if interning fails, nullptr is
    // returned with an error set and the next call tries again.
    if (!key_) key_ = PyUnicode_InternFromString(name_);
    return key_;
}

PyObject *Global::get_borrowed() {
    PyObject *k = key();
    PyObject *ns = module_dict();
    // A missing key or namespace with no error already set is reported as the name being
    // undefined.
    if (!k || !ns) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name_);
        return nullptr;
    }
    // The result is borrowed; a missing key without an error gives NameError, while a failing
    // lookup keeps its own error.
    PyObject *v = PyDict_GetItemWithError(ns, k);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", k);
    return v;
}

PyRef Global::get() { return borrow(get_borrowed()); }

PyObject *Attr::key() {
    if (!key_) key_ = PyUnicode_InternFromString(name_);
    return key_;
}

// Like _PyObject_LookupAttr: 1 with *out a new reference, 0 when absent, -1 on error.
static int lookup_attr(PyObject *o, const char *name, PyObject **out) {
    PyRef k = steal(PyUnicode_FromString(name));
    if (!k) return -1;
    return _PyObject_LookupAttr(o, k.get(), out);
}

// The first export creates the `__capi__` dict, later ones add to it, and a repeated name replaces
// its capsule. The capsule keeps the signature pointer as its name, so that text must outlive it.
int export_cfunction(PyObject *module, const char *name, void *fn, const char *signature) {
    PyObject *d = nullptr;
    if (lookup_attr(module, "__capi__", &d) < 0) return -1;
    PyRef table = steal(d);
    if (!table) {
        table = steal(PyDict_New());
        if (!table || PyObject_SetAttrString(module, "__capi__", table.get()) < 0) return -1;
    }
    PyRef cap = steal(PyCapsule_New(fn, signature, nullptr));
    if (!cap) return -1;
    return PyDict_SetItemString(table.get(), name, cap.get());
}

// The capsule that a dict of C functions holds for `name`, borrowed from `table` (which the
// caller holds); nullptr when `table` is no such dict or holds none, or with an error set.
static PyObject *capsule_in(PyObject *table, PyObject *name) {
    if (!PyDict_Check(table)) return nullptr;
    PyObject *cap = PyDict_GetItemWithError(table, name);
    return cap && PyCapsule_CheckExact(cap) ? cap : nullptr;
}

// The table is found by what it holds, as the module's attribute that keeps it has no fixed
// name: the module's own `__capi__` first, then its other attributes in their order.
static PyRef find_cfunction(PyObject *mod, PyObject *name) {
    // Returns an empty reference on error, None when no table holds `name`, and otherwise the
    // capsule.
    PyObject *d = nullptr;
    if (lookup_attr(mod, "__capi__", &d) < 0) return {};
    PyRef table = steal(d);
    if (table) {
        PyObject *cap = capsule_in(table.get(), name);
        // A found capsule ends the search, and so does an error.
        if (cap || PyErr_Occurred()) return borrow(cap);
    }
    PyRef ns = getattr_name(mod, "__dict__");
    if (!ns) return {};
    // A `__dict__` that is not a dict holds no table.
    if (!PyDict_Check(ns.get())) return none();
    // a lookup may run a key's __eq__, which could change the namespace: its values are held
    PyRef values = steal(PyDict_Values(ns.get()));
    if (!values) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
        PyObject *cap = capsule_in(PyList_GET_ITEM(values.get(), i), name);
        if (cap || PyErr_Occurred()) return borrow(cap);
    }
    return none();
}

int bind_cfunction(const char *module, const char *name, const char *signature, void **fn) {
    PyRef mod = import_module(module);
    if (!mod) return -1;
    PyRef key = steal(PyUnicode_FromString(name));
    if (!key) return -1;
    PyRef cap = find_cfunction(mod.get(), key.get());
    if (!cap) return -1;
    if (cap.get() == Py_None) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s",
                     module, name);
        return -1;
    }
    // The capsule's name is compared as text with `signature`; the same function exported under
    // another signature text is refused here rather than called through the wrong type.
    if (!PyCapsule_IsValid(cap.get(), signature)) {
        const char *got = PyCapsule_GetName(cap.get());
        PyErr_Format(PyExc_TypeError,
                     "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     module, name, signature, got ? got : "(null)");
        return -1;
    }
    *fn = PyCapsule_GetPointer(cap.get(), signature);
    return *fn ? 0 : -1;
}

PyTypeObject *import_type(const char *module, const char *name, size_t expected_size) {
    PyRef mod = import_module(module);
    if (!mod) return nullptr;
    PyRef obj = getattr_name(mod.get(), name);
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, name);
        return nullptr;
    }
    PyTypeObject *type = (PyTypeObject *)obj.get();
    Py_ssize_t basic = type->tp_basicsize, item = type->tp_itemsize;
    // A variable-size type holds at least one item of at least pointer alignment.
    Py_ssize_t size = basic + (item == 0 ? 0 : item < 8 ? 8 : item);
    if ((size_t)size < expected_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module, name, (Py_ssize_t)expected_size, size);
        return nullptr;
    }
    // The larger-instance warning looks at the basic size alone: expected 32 with basic 24 and
    // itemsize 8 passes both checks silently. A warnings filter that turns the warning into an
    // error makes the import fail.
    if ((size_t)basic > expected_size) {
        char msg[600];
        PyOS_snprintf(msg, sizeof msg,
                      "%.200s.%.200s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      module, name, (Py_ssize_t)expected_size, basic);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg, 0) < 0) return nullptr;
    }
    // The caller owns the returned reference to the type.
    return (PyTypeObject *)obj.release();
}

}  // namespace zvk
