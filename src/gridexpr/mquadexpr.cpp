// MQuadExpr: the array of quadratic expressions.
#include "gridexpr.h"

namespace zvk::gridexpr {

namespace {

const char kClassDoc[] =
    "\nMatrix quadratic expression: acts as an array of QuadExpr objects. An MQuadExpr is\n"
    "made by operations on MVar and MLinExpr objects, such as x @ Q @ x or x * y;\n"
    "MQuadExpr.zeros makes one whose elements are all zero. It behaves like a numpy ndarray\n"
    "of QuadExpr objects in indexing and arithmetic. See the numpy documentation for the\n"
    "meaning of shape, dimensions and broadcasting.\n";

const Member members[] = {
    array_priority(),
    attr("_keep_compact", [] { return PyLong_FromLong(1); }),
};

}  // namespace

PyRef build_mquadexpr() {
    return build_module_class("MQuadExpr", kClassDoc, members);
}

}  // namespace zvk::gridexpr
