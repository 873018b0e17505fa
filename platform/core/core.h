// Declarations shared by the core module's native expression types and their helpers.
#pragma once
#include <Python.h>
#include <new>
#include <vector>
#include "args.h"
#include "exprfields.h"
#include "pyref.h"

namespace core {

using zvk::LinExprObject;
using zvk::PyRef;
using zvk::QuadExprObject;

extern PyTypeObject *LinExprType;
extern PyTypeObject *QuadExprType;

inline bool is_lin(PyObject *o) { return PyObject_TypeCheck(o, LinExprType); }
inline bool is_quad(PyObject *o) { return PyObject_TypeCheck(o, QuadExprType); }

// A type's own name for messages ("QuadExpr", "float64"), as CPython's messages give it.
inline const char *type_name(PyObject *o) { return _PyType_Name(Py_TYPE(o)); }

enum class Kind { Other, Number, Var, Lin, Quad };

// Sorts an operand into the kinds the expressions take; a number's value lands in *num.
int classify(PyObject *o, Kind *kind, double *num);
// 1 for a Var (subclasses count), 0 otherwise, -1 with an exception set.
int is_var(PyObject *o);

// Coefficients from a list, tuple or one-dimensional array.
int read_coeffs(PyObject *src, std::vector<double> &out);
// A new list of the Var objects of a list, tuple or one-dimensional object array.
PyRef read_vars(PyObject *src);
// The (coefficient, variable...) or (coefficients, variable lists...) arguments of a
// constructor or addTerms: the coefficients and one new list per variable argument.
int read_terms(const char *fname, PyObject *coeffs, PyObject *const *vars, int nvars,
               std::vector<double> &cs, PyRef *lists);
// A new list of floats.
PyRef float_list(const std::vector<double> &values);
// Reads every item of a list as a float (the list may be anyone's, so it is copied first).
int list_doubles(PyObject *list, std::vector<double> &out);
// A new list of the items of a list as floats, each multiplied by x.
PyRef scaled_floats(PyObject *list, double x);
// Appends the items of `src` to the end of the list `dst`.
int list_extend(PyObject *dst, PyObject *src);
// A list field slot may hold None (or nothing after a collection); checks it holds a list.
bool is_list_field(PyObject *field);
// A new list with the items of a list field, or None when the field holds no list.
PyObject *copy_list_field(PyObject *field);
// Getset accessors of an object field at the byte offset given as closure.
PyObject *get_field(PyObject *self, void *offset);
int set_list_field(PyObject *self, PyObject *value, void *offset);
// A term index: read first, checked against the term count once nothing can run in between.
int term_index(PyObject *o, Py_ssize_t *out);
int check_index(Py_ssize_t i, Py_ssize_t n);

// Runs a body that may grow C++ containers; running out of memory becomes MemoryError.
template <typename R, typename F>
R guarded(R on_error, F &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return on_error;
    }
}

using FastArgs = PyObject *const *;
using FastFn = PyObject *(*)(PyObject *, FastArgs, Py_ssize_t, PyObject *);

// A method entry whose body is guarded against running out of memory in C++ containers.
template <FastFn F>
PyObject *safe(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    return guarded<PyObject *>(nullptr, [&]() { return F(self, args, nargs, kw); });
}

#define CORE_METHOD(name, fn, doc) \
    {name, (PyCFunction)(void (*)())(core::safe<fn>), METH_FASTCALL | METH_KEYWORDS, doc}

#define CORE_NO_ARGS(name)                                  \
    static zvk::Signature<0> sig{name, {}, 0};              \
    if (!sig.parse(args, nargs, kw, nullptr)) return nullptr

// LinExpr operations used by both types.
LinExprObject *lin_alloc(PyTypeObject *type);
int lin_terms(LinExprObject *le, Py_ssize_t *n);
int lin_flatten(LinExprObject *le);
int lin_add(LinExprObject *le, PyObject *x, double mult);
int lin_add_terms(LinExprObject *le, const std::vector<double> &coeffs, PyObject *vars);
PyObject *lin_copy(LinExprObject *le);
int lin_clear(LinExprObject *le);
int lin_scale(LinExprObject *le, double x);
int lin_normalize(LinExprObject *le);

// The number slots of Var and LinExpr: linear results in compiled code, the rest in Python.
PyObject *nb_add(PyObject *a, PyObject *b);
PyObject *nb_subtract(PyObject *a, PyObject *b);
PyObject *nb_multiply(PyObject *a, PyObject *b);
PyObject *nb_true_divide(PyObject *a, PyObject *b);
PyObject *nb_negative(PyObject *x);
#define CORE_NUMBER_SLOTS                                    \
    {Py_nb_add, (void *)core::nb_add},                       \
    {Py_nb_subtract, (void *)core::nb_subtract},             \
    {Py_nb_multiply, (void *)core::nb_multiply},             \
    {Py_nb_true_divide, (void *)core::nb_true_divide},       \
    {Py_nb_negative, (void *)core::nb_negative}

PyTypeObject *make_linexpr_type();
// Binds GenExpr, _ExprTree (with its builders) and NLExpr in the module namespace.
int make_tree_types(PyObject *ns);
// Makes Var, Constr, QConstr and GenConstr, binds them in the module and publishes them.
int bind_element_types(PyObject *module);
extern PyTypeObject *ElementTypes[];
PyTypeObject *make_quadexpr_type();

}  // namespace core
