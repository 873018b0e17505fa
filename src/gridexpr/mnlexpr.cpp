// MNLExpr: the array of nonlinear expressions.
#include <iterator>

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
    attr("__array_priority__", [] { return PyLong_FromLong(100); }),
};

}  // namespace

PyRef build_mnlexpr(PyObject *genexpr) {
    PyRef bases = steal(PyTuple_Pack(1, genexpr));
    if (!bases) return {};
    ClassSpec layout{"MNLExpr", kModule, kClassDoc, bases.get(), members,
                   (Py_ssize_t)std::size(members)};
    return build_class(layout);
}

}  // namespace zvk::gridexpr
