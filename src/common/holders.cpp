// Holder kinds of the utility module: a model pointer only from a model holder.
#include "holders.h"

#include <utility>

#include "imports.h"

namespace zvk {

namespace {

PyTypeObject *g_cmodel = nullptr;
PyTypeObject *g_cenv = nullptr;

int expect(PyObject *holder, PyTypeObject *type) {
    if (holder == Py_None || (type && PyObject_TypeCheck(holder, type))) return 0;
    PyErr_Format(PyExc_TypeError, "expected a %s or None, not %.200s",
                 type ? _PyType_Name(type) : "holder", _PyType_Name(Py_TYPE(holder)));
    return -1;
}

}  // namespace

int bind_holder_types() {
    for (auto [name, slot] : {std::pair{"CModel", &g_cmodel}, std::pair{"CEnv", &g_cenv}}) {
        if (*slot) continue;  // held for the life of the process
        PyRef t = import_from("zarvikpy._util", name);
        if (!t) return -1;
        if (!PyType_Check(t.get())) {
            PyErr_Format(PyExc_TypeError, "zarvikpy._util.%s is not a type object", name);
            return -1;
        }
        *slot = (PyTypeObject *)t.release();
    }
    return 0;
}

int expect_model_holder(PyObject *holder) { return expect(holder, g_cmodel); }
int expect_env_holder(PyObject *holder) { return expect(holder, g_cenv); }

}  // namespace zvk
