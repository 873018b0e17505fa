// Module nlcalc: the public nonlinear functions over numbers, expressions and matrix objects.
#include <Python.h>
#include "args.h"
#include "classbuild.h"
#include "imports.h"
#include "module.h"
#include "npy.h"
#include "pyref.h"

namespace zvk::nlcalc {

namespace {

// Provides the public nonlinear functions (sqrt, sin, log and the rest) and the helper
// _apply_nlcalc they all go through. Each public function parses one argument, looks up the
// builder named by its template on _ExprTree, and calls _apply_nlcalc(argument, builder).
// _apply_nlcalc sends matrix objects down array_route, which applies the builder cell by cell and
// returns an MNLExpr. Everything else goes down scalar_route, which applies the builder once and
// returns an NLExpr. The classes and the helper are reached through Global lookups by name, and
// exec_nlcalc puts those names into the module namespace.
Global apply_nlcalc("_apply_nlcalc"), ExprTree("_ExprTree"), NLExpr("NLExpr");
Global matrix_classes[] = {Global("MVar"), Global("MLinExpr"), Global("MQuadExpr"),
                           Global("MNLExpr")};
// Refers to the last entry of matrix_classes, so the isinstance loop and the final wrapping in
// array_route share one lookup; reordering the array changes which class this names.
Global &MNLExpr = matrix_classes[3];

// Takes ownership of the new reference; a failed call gives an empty PyRef with the exception
// still set.
PyRef call1(PyObject *fn, PyObject *arg) { return steal(PyObject_CallOneArg(fn, arg)); }

// Each step runs only if the one before produced a value, so the first failure returns empty with
// its own exception set. For example, a 2x3 MVar is coerced to a 2x3 object array of trees,
// nl_func runs on each of the six trees, each result is wrapped in NLExpr, and the array of
// wrappers goes to the MNLExpr constructor.
PyRef array_route(PyObject *arg, PyObject *nl_func) {
    if (!np::ensure()) return {};
    static Attr coerce_name("_coerce_to_exprtree_array");
    PyRef cls = MNLExpr.get();
    PyRef trees = cls ? call_method(cls.get(), coerce_name, {arg}) : PyRef();
    PyRef nl = trees ? NLExpr.get() : PyRef();
    if (!nl) return {};
    // map_cells receives the array as a raw PyArrayObject whose cells are treated as objects, so a
    // coercion that returns any other dtype is turned away with TypeError.
    if (!PyArray_Check(trees.get()) ||
        PyArray_TYPE((PyArrayObject *)trees.get()) != NPY_OBJECT) {
        PyErr_SetString(PyExc_TypeError, "the tree array must be a numpy array of dtype object");
        return {};
    }
    // The lambda returns a new reference, or null with the exception set when either nl_func or
    // the NLExpr constructor fails.
    PyRef out = np::map_cells((PyArrayObject *)trees.get(), [&](PyObject *t) -> PyObject * {
        PyRef node = call1(nl_func, t);
        return node ? PyObject_CallOneArg(nl.get(), node.get()) : nullptr;
    });
    PyRef mnl = out ? MNLExpr.get() : PyRef();
    return mnl ? call1(mnl.get(), out.get()) : PyRef();
}

PyRef scalar_route(PyObject *arg, PyObject *nl_func) {
    // an ndarray of numbers is no modeling object; say so rather than pass it on (without
    // numpy nothing can be one)
    bool have_numpy = np::ensure();
    if (!have_numpy) PyErr_Clear();
    if (have_numpy && PyArray_Check(arg)) {
        PyErr_Format(PyExc_TypeError,
                     "nonlinear functions take a number or a modeling object, not a numpy "
                     "ndarray of dtype %S",
                     (PyObject *)PyArray_DESCR((PyArrayObject *)arg));
        return {};
    }
    // The NLExpr class turns the argument, a number or a term-based object, into one tree; the
    // builder turns that tree into a node, and the node is wrapped in NLExpr.
    static Attr coerce_name("_coerce_to_exprtree");
    PyRef nl = NLExpr.get();
    PyRef root = nl ? call_method(nl.get(), coerce_name, {arg}) : PyRef();
    PyRef node = root ? call1(nl_func, root.get()) : PyRef();
    // NLExpr is looked up a second time for the wrapping; if node is empty, nl becomes empty too
    // and the route returns empty.
    nl = node ? NLExpr.get() : PyRef();
    return nl ? call1(nl.get(), node.get()) : PyRef();
}

// Matrix types are tested in the order MVar, MLinExpr, MQuadExpr, MNLExpr. A class that cannot be
// found leaves r at -1 and returns with that lookup's error. Any other argument, including a plain
// number, goes to scalar_route.
PyObject *fn_apply_nlcalc(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_apply_nlcalc", {"arg", "nl_func"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    for (Global &cls : matrix_classes) {
        PyRef c = cls.get();
        int r = c ? PyObject_IsInstance(v[0], c.get()) : -1;
        if (r < 0) return nullptr;
        if (r) return array_route(v[0], v[1]).release();
    }
    return scalar_route(v[0], v[1]).release();
}

// Fn is the name shown in argument errors and Builder is the _ExprTree attribute. For example,
// nlcalc.sin(x) becomes _apply_nlcalc(x, _ExprTree._from_sin), called through whatever the
// module's _apply_nlcalc name is bound to.
template <MemberName Fn, MemberName Builder>
PyObject *fn_public(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{Fn.text, {"expr"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef apply = apply_nlcalc.get();
    PyRef tree = apply ? ExprTree.get() : PyRef();
    PyRef b = tree ? getattr_name(tree.get(), Builder.text) : PyRef();
    if (!b) return nullptr;
    PyObject *stack[2] = {v[0], b.get()};
    // Two positional arguments and no keywords; the result, or null on error, goes straight back
    // to the caller.
    return PyObject_Vectorcall(apply.get(), stack, 2, nullptr);
}

// Builds each docstring by joining string literals, so fn and purpose must both be literals.
#define NLC_DOC(fn, purpose)                                                              \
    "\n    ROUTINE:\n      " fn "(expr)\n\n"                                              \
    "    PURPOSE:\n      " purpose "\n\n"                                                  \
    "    ARGUMENTS:\n      expr: A modeling object of the package or a numeric value.\n\n" \
    "    RETURN VALUE:\n      An NLExpr for a term-based modeling object (Var, LinExpr,\n"   \
    "      QuadExpr, NLExpr) or a numeric value; an MNLExpr for a matrix-friendly\n"         \
    "      modeling object (MVar, MLinExpr, MQuadExpr, MNLExpr).\n\n"                        \
    "    EXAMPLE:\n      x = model.addVar()\n      nlexpr = nlcalc." fn "(x)\n    "

// Each public entry needs a matching _from_ builder on _ExprTree; otherwise getattr_name fails on
// every call.
PyMethodDef functions[] = {
    ZVK_FN("_apply_nlcalc", fn_apply_nlcalc, nullptr),
    ZVK_FN("sqrt", (fn_public<"sqrt", "_from_sqrt">),
           NLC_DOC("sqrt", "Return an expression for the square root of the argument.")),
    ZVK_FN("sin", (fn_public<"sin", "_from_sin">),
           NLC_DOC("sin", "Return an expression for the sine of the argument.")),
    ZVK_FN("cos", (fn_public<"cos", "_from_cos">),
           NLC_DOC("cos", "Return an expression for the cosine of the argument.")),
    ZVK_FN("tan", (fn_public<"tan", "_from_tan">),
           NLC_DOC("tan", "Return an expression for the tangent function of the\n"
                          "      argument.")),
    ZVK_FN("exp", (fn_public<"exp", "_from_exp">),
           NLC_DOC("exp", "Return an expression for e raised to the power of the\n"
                          "      argument.")),
    ZVK_FN("log", (fn_public<"log", "_from_log">),
           NLC_DOC("log", "Return an expression for the natural logarithm of the\n"
                          "      argument.")),
    ZVK_FN("log2", (fn_public<"log2", "_from_log2">),
           NLC_DOC("log2", "Return an expression for the base-2 logarithm of the\n"
                           "      argument.")),
    ZVK_FN("log10", (fn_public<"log10", "_from_log10">),
           NLC_DOC("log10", "Return an expression for the base-10 logarithm of the\n"
                            "      argument.")),
    ZVK_FN("logistic", (fn_public<"logistic", "_from_logistic">),
           NLC_DOC("logistic", "Return an expression for the logistic function of the\n"
                               "      argument.")),
    ZVK_FN("square", (fn_public<"square", "_from_square">),
           NLC_DOC("square", "Return an expression for the square of the argument.")),
};

const char kModuleDoc[] =
    "Nonlinear functions of the zarvikpy package\n"
    "\n"
    "This module holds functions that create nonlinear expressions. Each of them accepts any\n"
    "modeling object and returns an NLExpr or MNLExpr representing the corresponding\n"
    "nonlinear expression, which serves to add nonlinear constraints to a model::\n"
    "\n"
    "   import zarvikpy as zx\n"
    "   from zarvikpy import ZVK, nlcalc\n"
    "\n"
    "   with zx.Env() as env, zx.Model(env=env) as model:\n"
    "       x = model.addVar(lb=-ZVK.INFINITY)\n"
    "       y = model.addVar(lb=-ZVK.INFINITY)\n"
    "       z = model.addVar(lb=-ZVK.INFINITY)\n"
    "       # z = sin(x + y)\n"
    "       model.addConstr(z == nlcalc.sin(x + y))\n";

// Steps run in order: docstring, math, the _core names, the _gridexpr names, then the functions.
// Any failure returns -1 with the exception set and leaves the namespace partly filled. The
// Globals at the top resolve to the names bound here.
int exec_nlcalc(PyObject *m) {
    PyObject *ns = PyModule_GetDict(m);
    PyRef doc = steal(PyUnicode_FromString(kModuleDoc));
    if (!doc || PyDict_SetItemString(ns, "__doc__", doc.get()) < 0) return -1;
    PyRef math = import_module("math");
    if (!math || PyDict_SetItemString(ns, "math", math.get()) < 0) return -1;
    if (import_names(ns, "zarvikpy._core", {"Var", "LinExpr", "QuadExpr", "NLExpr", "_ExprTree"}) <
        0)
        return -1;
    if (import_names(ns, "zarvikpy._gridexpr", {"MVar", "MLinExpr", "MQuadExpr", "MNLExpr"}) < 0)
        return -1;
    for (PyMethodDef &def : functions)
        if (add_function(m, &def) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace zvk::nlcalc

ZVK_MODULE(nlcalc, "zarvikpy.nlcalc", zvk::nlcalc::exec_nlcalc)
