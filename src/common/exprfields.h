// The core module's LinExpr and QuadExpr as their field contract lays them out: the only
// fields of theirs that the modules read and write directly. A core may hold more after them;
// nothing here may assume so.
#pragma once
#include <Python.h>

namespace zvk {

struct LinExprObject {
    PyObject_HEAD
    double constant;    // _constant
    PyObject *coeffs;   // _coeffs: list of float
    PyObject *vars;     // _vars: list of Var, parallel to coeffs
    PyObject *pending;  // _pending: None once flattened
};

struct QuadExprObject {
    PyObject_HEAD
    PyObject *linexpr;   // _linexpr: LinExpr
    PyObject *qcoeffs;   // _qcoeffs
    PyObject *qvars1;    // _qvars1
    PyObject *qvars2;    // _qvars2
    PyObject *reserved;  // the core's own, never touched here
};

}  // namespace zvk
