// The stand-ins' model holder check.
#include "holders.h"
#include "imports.h"

namespace zvk {

namespace {
// Set once by bind_holder_types and never released, so the class stays alive even if
// zarvikpy._util later rebinds or drops the name CModel.
PyTypeObject *g_cmodel = nullptr;  // held for the life of the process
}  // namespace

int bind_holder_types() {
    // Idempotent. A second call keeps the class taken first.
    if (g_cmodel) return 0;
    PyRef t = import_from("zarvikpy._util", "CModel");
    if (!t) return -1;
    if (!PyType_Check(t.get())) {
        PyErr_SetString(PyExc_TypeError, "zarvikpy._util.CModel is not a type object");
        return -1;
    }
    g_cmodel = (PyTypeObject *)t.release();
    return 0;
}

int expect_model_holder(PyObject *holder) {
    // PyObject_TypeCheck also accepts subclasses of CModel. Before binding, only None passes, and
    // the message then says "holder".
    if (holder == Py_None || (g_cmodel && PyObject_TypeCheck(holder, g_cmodel))) return 0;
    PyErr_Format(PyExc_TypeError, "expected a %s or None, not %.200s",
                 g_cmodel ? _PyType_Name(g_cmodel) : "holder", _PyType_Name(Py_TYPE(holder)));
    return -1;
}

}  // namespace zvk
