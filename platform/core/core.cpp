// Module _core: binds the native expression and element types, then the classes written in Python.
#include "core.h"
#include "imports.h"
#include "module.h"

namespace {

using zvk::PyRef;
using zvk::steal;

// Names that the Python half defines and _core publishes as its own.
const char *const kPythonNames[] = {"VavoVidozo"};

int bind_type(PyObject *ns, const char *name, PyTypeObject *(*make)(), PyTypeObject **slot) {
    PyTypeObject *type = make();
    if (!type) return -1;
    // The type lives as long as the process: instances may outlive a failed load.
    Py_XSETREF(*slot, type);
    return PyDict_SetItemString(ns, name, (PyObject *)type);
}

int exec_core(PyObject *m) {
    PyObject *ns = PyModule_GetDict(m);
    if (bind_type(ns, "LinExpr", core::make_linexpr_type, &core::LinExprType) < 0 ||
        bind_type(ns, "QuadExpr", core::make_quadexpr_type, &core::QuadExprType) < 0 ||
        core::bind_element_types(m) < 0 || core::make_tree_types(ns) < 0)
        return -1;
    if (zvk::import_names(ns, "zarvikpy._exception", {"ZarvikError"}) < 0 ||
        zvk::import_names(ns, "zarvikpy._util", {"_isscalar"}) < 0)
        return -1;
    // The Python half imports the native types from this module, already bound above.
    PyRef py = zvk::import_module("zarvikpy._core_py");
    if (!py) return -1;
    for (const char *name : kPythonNames) {
        PyRef value = steal(PyObject_GetAttrString(py.get(), name));
        if (!value || PyDict_SetItemString(ns, name, value.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace

ZVK_MODULE(_core, "zarvikpy._core", exec_core)
