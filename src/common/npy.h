// numpy C API access: one API table per extension, loaded on first use.
#pragma once
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zvk_numpy_api
#ifndef ZVK_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace zvk::np {

// Loads the numpy C API the first time; numpy is imported then, not at module load.
bool ensure();

// Calls fn(PyObject **element) for every element of an object array in row-major order;
// stops at the first non-zero return and returns it.
template <typename F>
int for_each_object(PyArrayObject *arr, F &&fn) {
    if (PyArray_SIZE(arr) == 0) return 0;
    NpyIter *it = NpyIter_New(arr, NPY_ITER_READWRITE | NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP,
                              NPY_CORDER, NPY_NO_CASTING, nullptr);
    if (!it) return -1;
    NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it, nullptr);
    if (!next) { NpyIter_Deallocate(it); return -1; }
    char **data = NpyIter_GetDataPtrArray(it);
    npy_intp *stride = NpyIter_GetInnerStrideArray(it);
    npy_intp *size = NpyIter_GetInnerLoopSizePtr(it);
    int rc = 0;
    do {
        char *p = data[0];
        for (npy_intp i = 0, n = *size; i < n; i++, p += stride[0]) {
            if ((rc = fn(reinterpret_cast<PyObject **>(p))) != 0) break;
        }
    } while (rc == 0 && next(it));
    NpyIter_Deallocate(it);
    return rc;
}

}  // namespace zvk::np
