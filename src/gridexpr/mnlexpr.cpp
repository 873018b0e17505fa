// MNLExpr: the array of nonlinear expressions.
#include "gridexpr.h"

namespace zvk::gridexpr {

namespace {

const char kClassDoc[] =
    "\nMatrix nonlinear expression: acts as an array of NLExpr objects. An MNLExpr is made by\n"
    "operations on MVar objects, including division and powers, or by the functions of the\n"
    "nlcalc module. It behaves like a numpy ndarray of NLExpr objects in indexing and\n"
    "arithmetic. See the numpy documentation for the meaning of shape, dimensions and\n"
    "broadcasting.\n";

const Member members[] = {
    array_priority(),
};

}  // namespace

PyRef build_mnlexpr(PyObject *genexpr) {
    PyRef bases = steal(PyTuple_Pack(1, genexpr));
    if (!bases) return {};
    return build_module_class("MNLExpr", kClassDoc, members, bases.get());
}

}  // namespace zvk::gridexpr
