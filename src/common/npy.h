// numpy C API access: one API table per extension, loaded on first use.
#pragma once
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zvk_numpy_api
#ifndef ZVK_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include "pyref.h"

namespace zvk::np {

// Loads the numpy C API the first time; numpy is imported then, not at module load.
bool ensure();

// The most operands an iterator run by drive() may have.
inline constexpr int kMaxOperands = 4;

// Runs an iterator made with an external loop to its end and frees it: fn(char **cells) sees
// one position of every operand (at most kMaxOperands) and returns 0 to go on. Returns fn's
// first non-zero result, or -1 with an exception set.
template <typename F>
int drive(NpyIter *it, int nop, F &&fn) {
    if (!it) return -1;
    if (nop > kMaxOperands) {
        NpyIter_Deallocate(it);
        PyErr_SetString(PyExc_SystemError, "drive: too many operands");
        return -1;
    }
    int rc = 0;
    if (NpyIter_GetIterSize(it) > 0) {
        NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it, nullptr);
        if (!next) {
            NpyIter_Deallocate(it);
            return -1;
        }
        char **data = NpyIter_GetDataPtrArray(it);
        npy_intp *stride = NpyIter_GetInnerStrideArray(it);
        npy_intp *size = NpyIter_GetInnerLoopSizePtr(it);
        char *p[kMaxOperands];
        do {
            for (int o = 0; o < nop; o++) p[o] = data[o];
            for (npy_intp i = 0, n = *size; i < n && rc == 0; i++) {
                rc = fn(p);
                for (int o = 0; o < nop; o++) p[o] += stride[o];
            }
        } while (rc == 0 && next(it));
        if (rc == 0 && PyErr_Occurred()) rc = -1;
    }
    if (NpyIter_Deallocate(it) != NPY_SUCCEED) rc = -1;
    return rc;
}

namespace detail {
inline PyObject *slot_obj(char *p) {
    PyObject *o = *reinterpret_cast<PyObject **>(p);
    return o ? o : Py_None;
}
constexpr npy_uint32 kIterFlags = NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK | NPY_ITER_ZEROSIZE_OK;
}  // namespace detail

// Whether the n values at p are all finite, in one pass that vectorises: millions of
// coefficients are checked at memory speed, with no array of flags made on the way.
bool all_finite(const double *p, npy_intp n);

// A new, NULL-filled C-ordered object array (numpy reads NULL cells as None).
PyRef new_objects(int nd, const npy_intp *dims);

// A new C-ordered object array of `src`'s shape whose cells are fn(cell) (a new reference
// or null). Cells are held while fn runs; `src` may be read-only or empty.
template <typename F>
PyRef map_cells(PyArrayObject *src, F &&fn) {
    PyRef held = borrow((PyObject *)src);
    PyRef out = new_objects(PyArray_NDIM(src), PyArray_DIMS(src));
    if (!out) return {};
    PyObject **dst = reinterpret_cast<PyObject **>(PyArray_DATA((PyArrayObject *)out.get()));
    NpyIter *it = NpyIter_New(src, NPY_ITER_READONLY | detail::kIterFlags, NPY_CORDER,
                              NPY_NO_CASTING, nullptr);
    int rc = drive(it, 1, [&](char **p) {
        PyRef cell = borrow(detail::slot_obj(p[0]));
        PyObject *r = fn(cell.get());
        if (!r) return -1;
        *dst++ = r;  // the slot was NULL
        return 0;
    });
    if (rc < 0) return {};
    return out;
}

namespace detail {
// Row-major walk over an object array's element slots; stops at the first non-zero return.
template <typename F>
int walk_objects(PyArrayObject *arr, npy_uint32 access, F &&fn) {
    if (PyArray_SIZE(arr) == 0) return 0;
    NpyIter *it = NpyIter_New(arr, access | NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP,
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
}  // namespace detail

// Calls fn(PyObject **element) for every element of a writable object array in row-major
// order; stops at the first non-zero return and returns it.
template <typename F>
int for_each_object(PyArrayObject *arr, F &&fn) {
    return detail::walk_objects(arr, NPY_ITER_READWRITE, fn);
}

// The same walk for arrays that may be read-only; fn receives the stored pointer (NULL reads
// as None in numpy) and must not write through it.
template <typename F>
int for_each_object_readonly(PyArrayObject *arr, F &&fn) {
    return detail::walk_objects(arr, NPY_ITER_READONLY,
                                [&](PyObject **p) { return fn(*p); });
}

}  // namespace zvk::np
