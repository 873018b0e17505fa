// Field layout of the core module's LinExpr, QuadExpr, _ExprTree and NLExpr, read and written
// directly.
//
// The terms of a LinExpr or QuadExpr live in one of two places. A cell the full-form kernels
// build holds them "inline": one memory block of (coefficient, variable...) terms and no list
// at all, as millions of cells would otherwise cost a handful of objects each. The first time
// anything asks for the term lists (the fields' getters and setters, every method that works
// on lists, every reader that is no fast path), they are made from the block, which goes; a
// cell never goes back. The list members are therefore named apart from the Python fields:
// code must say whether it reads the block (exprterms.h) or the lists after making them.
#pragma once
#include <Python.h>

namespace zvk {

// One term: its coefficient and NV variables (NV = 1 linear, 2 quadratic), each held.
template <int NV>
struct Term {
    double coeff;
    PyObject *var[NV];
};

// Inline terms: `n` terms in a PyMem block with room for `cap` (null while cap is 0).
template <int NV>
struct TermBlock {
    Term<NV> *at;
    Py_ssize_t n, cap;
};

// The lists and the block share their memory: `listed` tells which of them the object holds.
struct LinExprObject {
    PyObject_HEAD
    double constant;    // _constant
    PyObject *pending;  // _pending: None once flattened; always None while inline
    union {
        struct {
            PyObject *coeff_list;  // _coeffs: list of float
            PyObject *var_list;    // _vars: list of Var, parallel to coeff_list
        };
        TermBlock<1> block;
    };
    bool listed;  // the terms are in the lists; zero (a fresh allocation) is inline
};

struct QuadExprObject {
    PyObject_HEAD
    PyObject *lin;       // _linexpr: LinExpr, once made (lin_made)
    PyObject *reserved;  // owned by the core module, never touched here
    union {
        struct {
            PyObject *qcoeff_list;  // _qcoeffs
            PyObject *qvar1_list;   // _qvars1
            PyObject *qvar2_list;   // _qvars2
        };
        TermBlock<2> block;  // the quadratic terms
    };
    bool listed;
    // Until set, the linear part is empty with constant 0 and no LinExpr exists for it: one is
    // made when anything asks for it.
    bool lin_made;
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
