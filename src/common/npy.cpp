// The numpy API table of this extension.
#define ZVK_NUMPY_DEFINE_API
#include "npy.h"
#include <cstring>

namespace zvk::np {

bool ensure() {
    if (PyArray_API) return true;
    if (_import_array() < 0) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "numpy's C API could not be loaded");
        return false;
    }
    return true;
}

PyRef new_objects(int nd, const npy_intp *dims) {
    if (!ensure()) return {};
    PyRef a = steal(PyArray_SimpleNew(nd, const_cast<npy_intp *>(dims), NPY_OBJECT));
    if (!a) return {};
    PyArrayObject *arr = (PyArrayObject *)a.get();
    std::memset(PyArray_DATA(arr), 0, (size_t)PyArray_NBYTES(arr));
    return a;
}

}  // namespace zvk::np
