// Field layout of the core module's LinExpr, QuadExpr, _ExprTree and NLExpr, read and written
// directly.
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
    PyObject *linexpr;  // _linexpr: LinExpr
    PyObject *qcoeffs;  // _qcoeffs
    PyObject *qvars1;   // _qvars1
    PyObject *qvars2;   // _qvars2
    PyObject *reserved; // owned by the core module, never touched here
};

// A node of an expression tree; nodes are never changed once built.
struct ExprTreeObject {
    PyObject_HEAD
    PyObject *opcode;    // _opcode
    PyObject *value;     // _value: the Var of a "var" node, the float of a "const" node
    PyObject *children;  // _children: tuple of nodes
};

struct NLExprObject {
    PyObject_HEAD
    PyObject *root;  // _root
};

}  // namespace zvk
