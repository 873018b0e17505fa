// MLinExpr: the array of linear expressions.
#include <iterator>

#include "gridexpr.h"

namespace zvk::gridexpr {

namespace {

const char kClassDoc[] =
    "\nMatrix linear expression: acts as an array of LinExpr objects. An MLinExpr is made by\n"
    "operations on MVar objects, such as A @ x or x + 1; MLinExpr.zeros makes one whose\n"
    "elements are all zero. It behaves like a numpy ndarray of LinExpr objects in indexing\n"
    "and arithmetic. See the numpy documentation for the meaning of shape, dimensions and\n"
    "broadcasting.\n";

const Member members[] = {
    attr("__array_priority__", [] { return PyLong_FromLong(100); }),
    attr("_keep_compact", [] { return PyLong_FromLong(1); }),
};

}  // namespace

PyRef build_mlinexpr() {
    ClassSpec layout{"MLinExpr", kModule, kClassDoc, nullptr, members,
                   (Py_ssize_t)std::size(members)};
    return build_class(layout);
}

}  // namespace zvk::gridexpr
