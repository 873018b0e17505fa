// Test-only variable array whose addition is native code other than the interpreter's: it calls
// the other operand's reflected addition with both operands borrowed, as the interpreter's own
// dispatch does, then hands that operand back beside the sum, looking at it again after the
// call as such code may.
#include <Python.h>

namespace {

PyObject *left_add(PyObject *v, PyObject *w) {
    static PyObject *name = PyUnicode_InternFromString("__radd__");
    if (!name) return nullptr;
    PyObject *args[2] = {w, v};
    PyObject *sum = PyObject_VectorcallMethod(name, args, 2, nullptr);
    if (!sum) return nullptr;
    return Py_BuildValue("(NO)", sum, w);
}

PyType_Slot slots[] = {
    {Py_nb_add, (void *)left_add},
    {Py_tp_doc, (void *)"ForeignLeft(arr): an MVar whose `+` asks the right operand's "
                        "__radd__ and returns (sum, right operand)."},
    {0, nullptr},
};

PyType_Spec spec = {"zarvikpy._foreignop.ForeignLeft", 0, 0, Py_TPFLAGS_DEFAULT, slots};

int exec_module(PyObject *m) {
    PyObject *grid = PyImport_ImportModule("zarvikpy._gridexpr");
    PyObject *mvar = grid ? PyObject_GetAttrString(grid, "MVar") : nullptr;
    Py_XDECREF(grid);
    if (!mvar) return -1;
    PyObject *t = PyType_FromModuleAndSpec(m, &spec, mvar);
    Py_DECREF(mvar);
    if (!t) return -1;
    int rc = PyModule_AddObjectRef(m, "ForeignLeft", t);
    Py_DECREF(t);
    return rc;
}

PyModuleDef_Slot mod_slots[] = {{Py_mod_exec, (void *)exec_module}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "zarvikpy._foreignop", nullptr, 0, nullptr, mod_slots,
                   nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__foreignop() { return PyModuleDef_Init(&def); }
