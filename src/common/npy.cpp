// The numpy API table of this extension.
#define ZVK_NUMPY_DEFINE_API
#include "npy.h"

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

}  // namespace zvk::np
