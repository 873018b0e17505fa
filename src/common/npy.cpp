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

bool all_finite(const double *p, npy_intp n) {
    // x * 0.0 is NaN exactly for an infinite or NaN x. Blocks summed in eight lanes vectorise;
    // a test with an early exit per entry would not.
    for (npy_intp i = 0; i < n; i += 4096) {
        const npy_intp e = n < i + 4096 ? n : i + 4096;
        double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        npy_intp j = i;
        for (; j + 8 <= e; j += 8)
            for (int k = 0; k < 8; k++) lane[k] += p[j + k] * 0.0;
        for (; j < e; j++) lane[0] += p[j] * 0.0;
        double sum = 0.0;
        for (double l : lane) sum += l;
        if (sum != 0.0) return false;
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
