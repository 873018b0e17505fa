// Internal interface of the model-building utilities module: bindings, names and helpers.
#pragma once
#include <Python.h>
#include "args.h"
#include "classbuild.h"
#include "imports.h"
#include "pyref.h"

namespace zvk::buildaid {

inline constexpr const char *kModule = "zarvikpy._buildaid";

// Bound at the C level when the module loads, never through the namespace.
extern PyObject *LinExprType;
extern PyObject *QuadExprType;

// Names read from the module's namespace each time a function runs.
namespace names {
extern Global dis, itertools, sys, Iterable;
extern Global Constr, ZarvikError, QConstr, Var, _isscalar, ZVK;
extern Global MConstr, MLinExpr, MQConstr, MQuadExpr, MVar, dododirod, _isstr;
}  // namespace names

namespace keys {
extern Attr item, size, normalize, cindex;
}

// isinstance(obj, <namespace name>): 1, 0, or -1 with an exception.
int isinstance_of(PyObject *obj, Global &cls);
// raise ZarvikError(code, msg), the class read from the namespace now.
std::nullptr_t raise_zarvik(PyObject *code, const char *msg);
// ZVK.<a>[.<b>], read now.
PyRef zvk_constant(const char *a, const char *b = nullptr);

// Module functions, in the order the module binds them.
PyObject *f_simpleexpr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *f_extract_varlike_cindex(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kw);
PyObject *f_extract_constrlike_cindex(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kw);
PyObject *f_convert_mle_to_predvar_predval(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kw);
PyObject *f_indexname(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *f_genexpr_key(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *f_nd_indexed_names(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *f_map_coldata_to_vars(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kw);

// The key function's holder type, made once when the module loads.
int init_genexpr_key(PyObject *module);
// The class _listify.
PyRef build_listify();

}  // namespace zvk::buildaid
