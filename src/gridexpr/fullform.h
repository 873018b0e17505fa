// Cell kernels of the full form: every result cell a new LinExpr or QuadExpr built at its final
// size in one pass over the broadcast operands, written once for both expression kinds.
#pragma once
#include <initializer_list>
#include "gridexpr.h"

namespace zvk::gridexpr::ff {

// What a kernel did: built the result, or declined an operand it does not read (a subclass
// cell, pending content, a coefficient that is no float...), which the general path then takes.
enum Outcome { kError = -1, kDone = 0, kDecline = 1 };

// How the cells of an operand array are read.
enum class Cells {
    Lin,   // LinExpr cells: their terms and constant
    Var,   // Var cells: one term of coefficient 1.0
    Quad,  // QuadExpr cells of a quadratic array: their quadratic terms
    Pair,  // the Var cells of `arr` times those of `arr2`: one quadratic term of coefficient 1.0
};

struct Operand {
    PyArrayObject *arr;
    Cells cells;
    double scale;
    PyArrayObject *arr2 = nullptr;
};

// A new object array of the operands' broadcast shape, in C order, whose cells are new
// LinExprs (or, with `quad`, QuadExprs with an empty linear part), made by calling the core's
// types and filled through their fields: the sum of each operand's cell times its scale, plus
// `offset` and, when given, the float64 array `offsets` broadcast alike.
// Declines also when the shapes do not broadcast, so that the general path gives numpy's
// message. A None cell is a TypeError.
int combine(std::initializer_list<Operand> ops, double offset, PyArrayObject *offsets, bool quad,
            PyRef *out);

// kDone when `a` and `b` are both full expressions of exactly `cls` (a subclass may define its
// own operators), else kDecline, or kError when the form cannot be read.
template <int (*IsCompact)(PyObject *)>
int both_full(PyObject *cls, PyObject *a, PyObject *b) {
    if (!cls) return kError;
    if (Py_TYPE(a) != (PyTypeObject *)cls || Py_TYPE(b) != (PyTypeObject *)cls) return kDecline;
    for (PyObject *o : {a, b}) {
        int c = IsCompact(o);
        if (c != 0) return c < 0 ? kError : kDecline;
    }
    return kDone;
}

// A new C-ordered object array of the shape, every cell a new empty LinExpr (or QuadExpr).
PyRef empty_cells(int nd, const npy_intp *dims, bool quad);

}  // namespace zvk::gridexpr::ff
