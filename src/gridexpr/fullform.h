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

// The combination of `combine`, taken into the cells of operand `own` instead of new ones:
// each cell's lists are extended in place (staying in their fields) and its constant assigned,
// so that `own`'s array, unbroadcast, holds the result. Every cell of `own` must be held by its
// array alone, as must its lists by the cell and every part of it, and be in every other way
// what a new cell of the core's type would be; the core's type must make and free its cells in
// native code alone. Everything is checked and room made before the first cell changes: on
// kDecline and kError nothing has.
int combine_into(int own, std::initializer_list<Operand> ops, double offset,
                 PyArrayObject *offsets, bool quad);

// What taking an operand's cells asks of its class: the constructor `init` that a result of
// the class is made by (around the cells), the attribute holding the cells and the other two
// state attributes, which hold None or parts that go with the operand; `plain_too`, when
// given, tells whether everything else the constructor reads runs only the module's code.
struct Holder {
    PyObject *cls;
    FastFn init;
    Attr *cells;
    Attr *rest[2];
    bool (*plain_too)() = nullptr;
};

// Making a result of the class (around its cells) runs only the module's own code and gives an
// instance holding exactly the state its constructor sets, reading and setting that state
// runs none, and freeing an instance runs none.
bool plain_class(const Holder &h);

// True when the class attribute `name` of `cls` is a property of the module's whose getter
// runs `getter`.
bool native_property(PyObject *cls, const char *name, FastFn getter);

// The terms that a cell of `op` gives and the room its term lists have beyond them, read from
// its first cell: a hint of which operand's cells can take a result without growing (a cell
// of variables gives one term and has no lists; an unreadable one gives and has none).
void first_cell_terms(const Operand &op, Py_ssize_t *terms, Py_ssize_t *room);

// Whether taking an operand's cells may pay: checking that it dies costs about what a few
// dozen new cells do.
inline bool worth_taking(PyArrayObject *cells) { return PyArray_SIZE(cells) >= 64; }

// The cell array of `e`, a full expression of exactly class `h.cls`, when the result of the
// operator running on it may be taken into those cells invisibly (combine_into, and the result
// made by `h.cls`'s constructor around the array): the interpreter's instruction holds `e`
// last (dying::held_by_stack_alone), nothing that goes before it runs code as it goes, the
// class is the module's own unchanged one, `e` holds its state alone and nothing else (no
// weak reference, no other attribute), whatever goes with it goes without running code, and
// its array is laid out as a new result array is.
// `ours` are the references that the caller holds until it returns (to the array among
// others), each once. Null otherwise, with no error set.
// With `part`, `e` is instead the state of an operand whose cells the running operator has
// taken already, and must be held by that operand alone: it then goes when the operand goes.
PyRef taken_cells(PyObject *e, const Holder &h, std::initializer_list<PyObject *> ours,
                  bool part = false);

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
