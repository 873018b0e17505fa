// MQuadExpr: the array of quadratic expressions, its class namespace in member order.
#include "mquadexpr.h"

namespace zvk::gridexpr {

namespace {

using namespace mqe;

// Class docstring handed to build_module_class; it opens with a newline.
const char kClassDoc[] =
    "\nMatrix quadratic expression: acts as an array of QuadExpr objects. An MQuadExpr is\n"
    "made by operations on MVar and MLinExpr objects, such as x @ Q @ x or x * y;\n"
    "MQuadExpr.zeros makes one whose elements are all zero. It behaves like a numpy ndarray\n"
    "of QuadExpr objects in indexing and arithmetic. See the numpy documentation for the\n"
    "meaning of shape, dimensions and broadcasting.\n";

// The docstrings below follow the ROUTINE / PURPOSE layout and are attached to their members in
// the table.
const char kItemDoc[] =
    "    ROUTINE:\n      item()\n\n"
    "    PURPOSE:\n      For an MQuadExpr of size 1, return a copy of its one element as a\n"
    "      QuadExpr.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 2))\n      mqe = 2 * x * x + 1\n"
    "      e = mqe[0, 1]      # a 0-D MQuadExpr around one QuadExpr\n"
    "      qe = e.item()      # a copy of that QuadExpr\n\n"
    "    NOTES:\n      Works for MQuadExpr objects of size 1 only; any other size raises a\n"
    "      ValueError.\n";

// zeros is registered as a classmethod, so its example calls it on the class with a shape and then
// adds terms in place.
const char kZerosDoc[] =
    "    ROUTINE:\n      zeros(shape)\n\n"
    "    PURPOSE:\n      Construct an all-zero MQuadExpr of the given shape.\n\n"
    "    ARGUMENTS:\n      shape (int or tuple of int): The shape of the new MQuadExpr.\n\n"
    "    RETURN VALUE:\n      An MQuadExpr filled with zeros.\n\n"
    "    EXAMPLE:\n      expr = zx.MQuadExpr.zeros(3)\n      x = model.addMVar(3)\n"
    "      expr += 2 * x * x\n";

const char kCopyDoc[] =
    "    ROUTINE:\n      copy()\n\n"
    "    PURPOSE:\n      Create a copy of the expression.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(3)\n      expr = 2 * x * x + 1.0\n"
    "      expr2 = expr.copy()\n      expr2 += 2.0   # expr is unchanged\n";

const char kClearDoc[] =
    "    ROUTINE:\n      clear()\n\n"
    "    PURPOSE:\n      Reset the expression to all zeros.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(3)\n      expr = 2 * x * x + 1\n      expr.clear()\n"
    "      # every element of expr is now the constant 0.0\n";

const char kSumDoc[] =
    "    ROUTINE:\n      sum(axis=None)\n\n"
    "    PURPOSE:\n      Sum the elements of the matrix quadratic expression.\n\n"
    "    ARGUMENTS:\n      axis (int, optional): The axis along which to sum. None (the default)\n"
    "        sums over all axes.\n\n"
    "    RETURN VALUE:\n      An MQuadExpr representing the sum.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 2))\n      expr = 2 * x * x + 1\n"
    "      e_rows = expr.sum(axis=0)\n      e_cols = expr.sum(axis=1)\n"
    "      e_all = expr.sum()          # a 0-D MQuadExpr\n";

const char kGetValueDoc[] =
    "    ROUTINE:\n      getValue()\n\n"
    "    PURPOSE:\n      Compute the value of the expression with the current solution.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A numpy ndarray of the expression's shape holding the values.\n\n"
    "    EXAMPLE:\n      expr = x @ Q @ x + c @ x\n      model.optimize()\n"
    "      print(expr.getValue())\n";

// The class namespace is built in this order. _keep_compact is a class attribute equal to 1, and
// the operators take their compact path only when the instance is compact and the class currently
// bound to the name still holds 1. Setting it to another value on the class therefore sends every
// operator through the full form. The underscored members are the compact and full variants that
// the public operators choose between. The comparison and arithmetic operators map to entry points
// defined with the arithmetic.
const Member members[] = {
    array_priority(),
    attr("_keep_compact", [] { return PyLong_FromLong(1); }),
    method("__init__", ep_init),
    method("__repr__", ep_repr),
    property("shape", ep_shape, "Shape of the MQuadExpr, as a tuple of ints."),
    property("ndim", ep_ndim, "Number of dimensions of the MQuadExpr."),
    property("size", ep_size, "Number of QuadExpr elements of the MQuadExpr."),
    property("_is_compact", ep_is_compact),
    staticmethod("_allows_compact", ep_allows_compact),
    method("item", ep_item, kItemDoc),
    method("_add_quadpart", ep_add_quadpart),
    method("_concat_quadparts", ep_concat_quadparts),
    method("_extract_xQy", ep_extract_xQy),
    method("_extract_quadexpr", ep_extract_quadexpr),
    method("_to_full", ep_to_full),
    method("_convert_to_full", ep_convert_to_full),
    classmethod("zeros", ep_zeros, kZerosDoc),
    classmethod("_zeros_full", ep_zeros_full),
    classmethod("_from_mvar_times_mvar", ep_from_mvar_times_mvar),
    classmethod("_from_quad_expr", ep_from_quad_expr),
    classmethod("_from_quadfun", ep_from_quadfun),
    classmethod("_from_quadfun_compact", ep_from_quadfun_compact),
    classmethod("_from_quadfun_full", ep_from_quadfun_full),
    classmethod("_from_mlinexpr", ep_from_mlinexpr),
    method("__getitem__", ep_getitem),
    method("__setitem__", ep_setitem),
    method("_setitem_linear", ep_setitem_linear),
    method("_setitem_mquadexpr", ep_setitem_mquadexpr),
    method("copy", ep_copy, kCopyDoc),
    method("_copy_compact", ep_copy_compact),
    method("_copy_quadparts", ep_copy_quadparts),
    method("_copy_full", ep_copy_full),
    method("_normalize", ep_normalize),
    method("_flatten", ep_flatten),
    method("sum", ep_sum, kSumDoc),
    method("__iadd__", ep_iadd),
    method("_iadd_compact_mquadexpr", ep_iadd_compact_mquadexpr),
    method("_iadd_full_mquadexpr", ep_iadd_full_mquadexpr),
    method("__add__", ep_add),
    method("_add_full_mlinexpr", ep_add_full_mlinexpr),
    method("_add_compact_mquadexpr", ep_add_compact_mquadexpr),
    method("_add_full_mquadexpr", ep_add_full_mquadexpr),
    method("_add_compact_mlinexpr", ep_add_compact_mlinexpr),
    method("__radd__", ep_radd),
    method("__sub__", ep_sub),
    method("__rsub__", ep_rsub),
    method("__isub__", ep_isub),
    method("__itruediv__", ep_itruediv),
    method("__truediv__", ep_truediv),
    method("__rtruediv__", ep_rtruediv),
    method("__imul__", ep_imul),
    method("_imul_compact_scalar", ep_imul_compact_scalar),
    method("_imul_compact_ndarray", ep_imul_compact_ndarray),
    method("_imul_full_scalar", ep_imul_full_scalar),
    method("_imul_full_ndarray", ep_imul_full_ndarray),
    method("__mul__", ep_mul),
    method("__rmul__", ep_rmul),
    method("_mul_compact_ndarray", ep_mul_compact_ndarray),
    method("_mul_full_ndarray", ep_mul_full_ndarray),
    method("__matmul__", ep_matmul),
    method("_matmul_compact_ndarray_or_spmatrix", ep_matmul_compact),
    method("_matmul_full_ndarray_or_spmatrix", ep_matmul_full),
    method("__rmatmul__", ep_rmatmul),
    method("_rmatmul_compact_ndarray_or_spmatrix", ep_rmatmul_compact),
    method("_rmatmul_full_ndarray_or_spmatrix", ep_rmatmul_full),
    method("getValue", ep_getValue, kGetValueDoc),
    method("_getConstant", ep_getConstant),
    method("clear", ep_clear, kClearDoc),
    staticmethod("_clear_quad_array", ep_clear_quad_array),
    method("__le__", ep_le),
    method("__ge__", ep_ge),
    method("__eq__", ep_eq),
    method("__ne__", ep_ne),
    method("__pos__", ep_pos),
    method("__neg__", ep_neg),
    method("__pow__", ep_pow),
    method("__rpow__", ep_rpow),
};

}  // namespace

// Builds the class; a failure comes back as a null PyRef.
PyRef build_mquadexpr() {
    return build_module_class("MQuadExpr", kClassDoc, members);
}

}  // namespace zvk::gridexpr
