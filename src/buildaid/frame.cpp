// Loading of the model-building utilities module: its bindings in order, shared helpers.
#include "buildaid.h"
#include "module.h"
#include "nomem.h"
#include "raise.h"

namespace zvk::buildaid {

// Both start null and are filled by bind_core_class while exec_buildaid runs; each keeps a strong
// reference to a class from zarvikpy._core, and a later exec replaces it.
PyObject *LinExprType = nullptr;
PyObject *QuadExprType = nullptr;

namespace names {
// Each of these names is one that exec_buildaid binds into the module's dict, and helpers read it
// back through get().
Global dis("dis"), itertools("itertools"), sys("sys"), Iterable("Iterable");
Global Constr("Constr"), ZarvikError("ZarvikError"), QConstr("QConstr"), Var("Var"),
    _isscalar("_isscalar"), ZVK("ZVK");
Global MConstr("MConstr"), MLinExpr("MLinExpr"), MQConstr("MQConstr"), MQuadExpr("MQuadExpr"),
    MVar("MVar"), dododirod("dododirod"), _isstr("_isstr");
}  // namespace names

namespace keys {
Attr item("item"), size("size"), normalize("_normalize"), cindex("__cindex__");
}

// Returns -1 with an exception set when the name cannot be fetched, otherwise
// PyObject_IsInstance's 1, 0 or -1. The class is held by a new reference during the check, because
// the check may run Python code through __instancecheck__.
int isinstance_of(PyObject *obj, Global &cls) {
    PyObject *c = cls.get_borrowed();
    if (!c) return -1;
    PyRef held = borrow(c);
    return PyObject_IsInstance(obj, held.get());
}

// Raises ZarvikError(code, msg). The nullptr_t result lets a caller write `return
// raise_zarvik(...)` from any function that returns a pointer. If the class lookup fails, text
// stays empty and the lookup's exception is the one left set.
std::nullptr_t raise_zarvik(PyObject *code, const char *msg) {
    PyRef cls = names::ZarvikError.get();
    PyRef text = cls ? steal(PyUnicode_FromString(msg)) : PyRef();
    if (!text) return nullptr;
    PyObject *args[2] = {code, text.get()};
    return raise_new(cls.get(), args, 2);
}

// Returns ZVK.a, or ZVK.a.b when b is non-null. It returns an empty reference with the exception
// set as soon as any lookup fails.
PyRef zvk_constant(const char *a, const char *b) {
    PyRef zvk = names::ZVK.get();
    PyRef v = zvk ? getattr_name(zvk.get(), a) : PyRef();
    if (v && b) v = getattr_name(v.get(), b);
    return v;
}

namespace {

// Installed as the module's __doc__ by exec_buildaid before anything else is bound.
const char kModuleDoc[] =
    "Utility functions that only the Model class uses.\n\n"
    "Unlike the modules below it, this module may depend freely on the package's other "
    "classes.\n";

// The names and texts are built in C++ containers, so every entry turns bad_alloc into
// MemoryError.
PyMethodDef kFunctions[] = {
    ZVK_FN("_simpleexpr", nomem_guarded<f_simpleexpr>, nullptr),
    ZVK_FN("_extract_varlike_cindex", nomem_guarded<f_extract_varlike_cindex>, nullptr),
    ZVK_FN("_extract_constrlike_cindex", nomem_guarded<f_extract_constrlike_cindex>, nullptr),
    ZVK_FN("_convert_mle_to_predvar_predval", nomem_guarded<f_convert_mle_to_predvar_predval>,
           nullptr),
    ZVK_FN("_indexname", nomem_guarded<f_indexname>, nullptr),
    ZVK_FN("_genexpr_key", nomem_guarded<f_genexpr_key>, nullptr),
    ZVK_FN("_nd_indexed_names", nomem_guarded<f_nd_indexed_names>, nullptr),
    ZVK_FN("_map_coldata_to_vars", nomem_guarded<f_map_coldata_to_vars>, nullptr),
};

// A class of the core module, held for the process (instances may outlive a failed load).
int bind_core_class(const char *name, PyObject *&slot) {
    PyRef cls = import_from("zarvikpy._core", name);
    if (!cls) return -1;
    // The import alone does not prove the name is a class, so anything else is refused here rather
    // than stored into the slot.
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "zarvikpy._core.%s is not a class", name);
        return -1;
    }
    // Py_XSETREF drops the class held from an earlier exec, so running exec again does not leak
    // the previous reference.
    Py_XSETREF(slot, cls.release());
    return 0;
}

// Imports the module and binds it in ns under its own dotted name.
int bind_module(PyObject *ns, const char *name) {
    PyRef mod = import_module(name);
    return mod ? PyDict_SetItemString(ns, name, mod.get()) : -1;
}

// ZVKStringIO: the StringIO module's class where that module exists, else io's.
int bind_stringio(PyObject *ns) {
    PyRef cls = import_from("StringIO", "StringIO");
    if (!cls) {
        // Only ImportError means the module is absent; any other failure during the import is
        // passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
        PyErr_Clear();
        cls = import_from("io", "StringIO");
        if (!cls) return -1;
    }
    return PyDict_SetItemString(ns, "ZVKStringIO", cls.get());
}

// Runs in a fixed order: the doc, then the core classes, modules and imported names, then the
// functions, the key-state type and the _listify class. The first failure returns -1 with its
// exception set and leaves the bindings made so far in place.
int exec_buildaid(PyObject *m) {
    PyObject *ns = PyModule_GetDict(m);
    PyRef doc = steal(PyUnicode_FromString(kModuleDoc));
    if (!doc || PyDict_SetItemString(ns, "__doc__", doc.get()) < 0) return -1;

    if (bind_core_class("LinExpr", LinExprType) < 0 ||
        bind_core_class("QuadExpr", QuadExprType) < 0)
        return -1;
    for (const char *mod : {"dis", "itertools", "re", "sys"})
        if (bind_module(ns, mod) < 0) return -1;
    if (import_names(ns, "collections.abc", {"Iterable"}) < 0 ||
        import_names(ns, "zarvikpy._core", {"Constr", "ZarvikError", "QConstr", "Var", "_isscalar"}) < 0 ||
        import_names(ns, "zarvikpy._zvk", {"ZVK"}) < 0 ||
        import_names(ns, "zarvikpy._gridexpr", {"MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar"}) < 0 ||
        import_names(ns, "zarvikpy._keymap", {"dododirod"}) < 0 ||
        import_names(ns, "zarvikpy._util", {"_isstr"}) < 0)
        return -1;
    if (bind_stringio(ns) < 0) return -1;

    for (PyMethodDef &def : kFunctions)
        if (add_function(m, &def) < 0) return -1;
    // Creates the state type that _genexpr_key instances are built from; it must exist before any
    // such call.
    if (init_genexpr_key(m) < 0) return -1;
    PyRef listify = build_listify();
    if (!listify) return -1;
    return PyDict_SetItemString(ns, "_listify", listify.get());
}

}  // namespace
}  // namespace zvk::buildaid

ZVK_MODULE(_buildaid, "zarvikpy._buildaid", zvk::buildaid::exec_buildaid)
