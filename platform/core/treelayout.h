// The stand-in core's expression tree nodes and NLExpr, as its own modules read them in place.
#pragma once
#include <Python.h>

namespace core {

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

}  // namespace core
