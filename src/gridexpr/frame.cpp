// Initialisation of the matrix module: C-level bindings, imported names, the seven classes.
#include "gridexpr.h"

namespace zvk::gridexpr {

// LinExprType and QuadExprType hold the core module's expression types, and exec_gridexpr sets
// them through hold_type. On a repeated initialisation, the earlier reference is released.
PyTypeObject *LinExprType = nullptr;
PyTypeObject *QuadExprType = nullptr;
// ptr_fn is bound by bind_cfunction to the _ptr function of zarvikpy._util, with the C signature
// "void *(PyObject *)".
void *(*ptr_fn)(PyObject *) = nullptr;
// bridge_module holds the zarvikpy._attrbridge module object itself, beside the separate names
// that exec_gridexpr copies from it into the namespace.
PyObject *bridge_module = nullptr;

namespace names {
Global MVar("MVar"), MLinExpr("MLinExpr"), MQuadExpr("MQuadExpr"), MConstr("MConstr"),
    MQConstr("MQConstr"), MGenConstr("MGenConstr"), MNLExpr("MNLExpr");
Global Var("Var"), Constr("Constr"), QConstr("QConstr"), GenConstr("GenConstr"),
    Iterable("Iterable"), ZarvikError("ZarvikError"), ZVK("ZVK");
Global _attrlist("_attrlist"), _getattrinfo("_getattrinfo"),
    _gettypedattrlist("_gettypedattrlist"), _prefetchattr("_prefetchattr"),
    _settypedattrlist("_settypedattrlist");
Global _isscalar("_isscalar"), _isstr("_isstr");
}  // namespace names

namespace {

// Takes over the new type reference; a binding left by an earlier, failed initialisation is
// released. The bindings live as long as the process, so nothing releases them at exit.
void hold_type(PyTypeObject *&slot, PyTypeObject *t) {
    // The old binding goes into a PyRef so that its reference is dropped when the function
    // returns, once slot already points at t.
    PyRef old = steal((PyObject *)slot);
    slot = t;
}

// A null cls means its builder failed with an exception set, and that failure passes on as -1.
// Otherwise the dictionary takes its own reference under name.
int bind_class(PyObject *ns, const char *name, PyRef cls) {
    if (!cls) return -1;
    return PyDict_SetItemString(ns, name, cls.get());
}

// Every step returns -1 at the first failure and leaves the exception set. The imported names
// reach the module dictionary before any class builder runs, and MNLExpr is built last.
int exec_gridexpr(PyObject *m) {
    PyObject *ns = PyModule_GetDict(m);

    PyTypeObject *t = import_type("zarvikpy._core", "LinExpr", sizeof(LinExprObject));
    if (!t) return -1;
    hold_type(LinExprType, t);
    t = import_type("zarvikpy._core", "QuadExpr", sizeof(QuadExprObject));
    if (!t) return -1;
    hold_type(QuadExprType, t);
    if (bind_cfunction("zarvikpy._util", "_ptr", "void *(PyObject *)", &ptr_fn) < 0) return -1;

    PyRef itertools = import_module("itertools");
    if (!itertools || PyDict_SetItemString(ns, "itertools", itertools.get()) < 0) return -1;
    if (import_names(ns, "collections.abc", {"Iterable"}) < 0) return -1;
    if (import_names(ns, "zarvikpy._attrbridge",
                     {"_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr",
                      "_settypedattrlist"}) < 0)
        return -1;
    PyRef bridge = import_module("zarvikpy._attrbridge");
    if (!bridge) return -1;
    // The module reference is swapped in the same way hold_type does it, so an earlier binding is
    // released.
    PyRef earlier = steal(bridge_module);
    bridge_module = bridge.release();
    if (import_names(ns, "zarvikpy._core",
                     {"Constr", "GenConstr", "QConstr", "VavoVidozo", "Var", "GenExpr", "NLExpr",
                      "_ExprTree"}) < 0)
        return -1;
    if (import_names(ns, "zarvikpy._exception", {"ZarvikError"}) < 0) return -1;
    if (import_names(ns, "zarvikpy._zvk", {"ZVK"}) < 0) return -1;
    // the temporary constraint the comparisons build is this one, not the core module's
    if (import_names(ns, "zarvikpy._pendcons", {"VavoVidozo"}) < 0) return -1;
    if (import_names(ns, "zarvikpy._util",
                     {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar",
                      "_isstr", "_matmul_shape", "_dense_matmul_kernel",
                      "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel"}) < 0)
        return -1;

    if (bind_class(ns, "MVar", build_mvar()) < 0) return -1;
    if (bind_class(ns, "MLinExpr", build_mlinexpr()) < 0) return -1;
    if (bind_class(ns, "MQuadExpr", build_mquadexpr()) < 0) return -1;
    if (bind_class(ns, "MConstr", build_mconstr()) < 0) return -1;
    if (bind_class(ns, "MQConstr", build_mqconstr()) < 0) return -1;
    if (bind_class(ns, "MGenConstr", build_mgenconstr()) < 0) return -1;

    if (add_array_routines(m) < 0) return -1;

    // PyDict_GetItemString gives a borrowed reference and sets no exception when the key is
    // missing, so the NameError is raised here by hand. GenExpr came from zarvikpy._core in the
    // earlier import.
    PyObject *genexpr = PyDict_GetItemString(ns, "GenExpr");
    if (!genexpr) {
        PyErr_SetString(PyExc_NameError, "name 'GenExpr' is not defined");
        return -1;
    }
    if (bind_class(ns, "MNLExpr", build_mnlexpr(genexpr)) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace zvk::gridexpr

ZVK_MODULE(_gridexpr, "zarvikpy._gridexpr", zvk::gridexpr::exec_gridexpr)
