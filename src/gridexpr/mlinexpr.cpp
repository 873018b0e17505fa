// MLinExpr: the array of linear expressions, its class namespace in member order.
#include "mlinexpr_mul.h"

namespace zvk::gridexpr {

namespace {

// Passed to build_module_class as the class help. Unlike MConstr's text it opens with a newline,
// and MGenConstr is built with no help text at all.
const char kClassDoc[] =
    "\nMatrix linear expression: acts as an array of LinExpr objects. An MLinExpr is made by\n"
    "operations on MVar objects, such as A @ x or x + 1; MLinExpr.zeros makes one whose\n"
    "elements are all zero. It behaves like a numpy ndarray of LinExpr objects in indexing\n"
    "and arithmetic. See the numpy documentation for the meaning of shape, dimensions and\n"
    "broadcasting.\n";

// Attached to the public zeros classmethod. Its sibling _zeros_full has no help text;
// zeros_full_like in mfunctions.cpp calls it on the class with an object's shape, then adds that
// object in place.
const char kZerosDoc[] =
    "    ROUTINE:\n      zeros(shape)\n\n"
    "    PURPOSE:\n      Construct an all-zero MLinExpr of the given shape.\n\n"
    "    ARGUMENTS:\n      shape (int or tuple of int): The shape of the new MLinExpr.\n\n"
    "    RETURN VALUE:\n      An MLinExpr filled with zeros.\n\n"
    "    EXAMPLE:\n      expr = zx.MLinExpr.zeros(3)\n      x = model.addMVar(3)\n"
    "      expr += 2 * x\n";

// Attached to item. MGenConstr's item also has help text, but MConstr's has none. The indexing in
// the example goes through __getitem__, which is a separate member of the table.
const char kItemDoc[] =
    "    ROUTINE:\n      item()\n\n"
    "    PURPOSE:\n      For an MLinExpr of size 1, return a copy of its one element as a\n"
    "      LinExpr.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 2))\n      mle = 2 * x\n"
    "      e = mle[0, 1]      # a 0-D MLinExpr around one LinExpr\n"
    "      le = e.item()      # a copy of that LinExpr\n\n"
    "    NOTES:\n      Works for MLinExpr objects of size 1 only; any other size raises a\n"
    "      ValueError.\n";

// Attached to clear, which the table registers next to _clear_compact and _clear_full; those two
// carry no help text but are reachable as attributes like any other member.
const char kClearDoc[] =
    "    ROUTINE:\n      clear()\n\n"
    "    PURPOSE:\n      Reset the expression to all zeros.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      None.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(3)\n      expr = 2 * x + 1\n      expr.clear()\n"
    "      # every element of expr is now the constant 0.0\n";

// Attached to getConstant, which is registered after the operators, among the clear and copy
// members near the end of the table.
const char kGetConstantDoc[] =
    "    ROUTINE:\n      getConstant()\n\n"
    "    PURPOSE:\n      Return the constant term of every element of the expression.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A numpy ndarray of the expression's shape holding the constants.\n\n"
    "    EXAMPLE:\n      expr = A @ x + b\n      print(expr.getConstant())   # the vector b\n";

// Attached to copy. The neighbouring _copy_full is what full_copy in mfunctions.cpp calls when
// _is_compact is false, so its result's _learr is the array that vstack and the other routines
// join.
const char kCopyDoc[] =
    "    ROUTINE:\n      copy()\n\n"
    "    PURPOSE:\n      Create a copy of the expression.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A new MLinExpr equal to this one.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(3)\n      expr = 2 * x + 1.0\n"
    "      expr2 = expr.copy()\n      expr2 += 2.0   # expr is unchanged\n";

// Attached to sum, which is registered with ep_sum near the end of the table, after _flatten and
// _normalize.
const char kSumDoc[] =
    "    ROUTINE:\n      sum(axis=None)\n\n"
    "    PURPOSE:\n      Sum the elements of the matrix linear expression.\n\n"
    "    ARGUMENTS:\n      axis (int, optional): The axis along which to sum. None (the default)\n"
    "        sums over all axes.\n\n"
    "    RETURN VALUE:\n      An MLinExpr representing the sum.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 2))\n      expr = 2 * x\n"
    "      e_rows = expr.sum(axis=0)\n      e_cols = expr.sum(axis=1)\n"
    "      e_all = expr.sum()          # a 0-D MLinExpr\n";

// Attached to getValue, the last member of the table.
const char kGetValueDoc[] =
    "    ROUTINE:\n      getValue()\n\n"
    "    PURPOSE:\n      Compute the value of the expression with the current solution.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A numpy ndarray of the expression's shape holding the values.\n\n"
    "    EXAMPLE:\n      expr = A @ x + b\n      model.optimize()\n      print(expr.getValue())\n";

const Member members[] = {
    array_priority(),
    attr("_keep_compact", [] { return PyLong_FromLong(1); }),
    method("__init__", mle::ep_init),
    property("_is_compact", mle::ep_is_compact),
    staticmethod("_allows_compact", mle::ep_allows_compact),
    classmethod("zeros", mle::ep_zeros, kZerosDoc),
    classmethod("_zeros_full", mle::ep_zeros_full),
    method("_concat_matmulparts", mle::ep_concat_matmulparts),
    method("_extract_Axb", mle::ep_extract_Axb),
    method("_convert_to_full", mle::ep_convert_to_full),
    method("_to_full", mle::ep_to_full),
    classmethod("_from_compact_affine_expr", mle::ep_from_compact_affine_expr),
    method("_add_matmul_part", mle::ep_add_matmul_part),
    classmethod("_from_matmul_right", mle::ep_from_matmul_right),
    classmethod("_from_matmul_left", mle::ep_from_matmul_left),
    classmethod("_from_matmul_right_ndarray", mle::ep_from_matmul_right_ndarray),
    classmethod("_from_matmul_right_spmatrix", mle::ep_from_matmul_right_spmatrix),
    classmethod("_from_matmul_left_ndarray", mle::ep_from_matmul_left_ndarray),
    classmethod("_from_matmul_left_spmatrix", mle::ep_from_matmul_left_spmatrix),
    classmethod("_from_mvar", mle::ep_from_mvar),
    classmethod("_from_mvar_compact", mle::ep_from_mvar_compact),
    classmethod("_from_mvar_full", mle::ep_from_mvar_full),
    classmethod("_from_var", mle::ep_from_var),
    classmethod("_from_linexpr", mle::ep_from_linexpr),
    classmethod("_from_linexprs", mle::ep_from_linexprs),
    method("__repr__", mle::ep_repr),
    property("ndim", mle::ep_ndim, "Number of dimensions of the MLinExpr."),
    property("shape", mle::ep_shape, "Shape of the MLinExpr, as a tuple of ints."),
    property("size", mle::ep_size, "Number of LinExpr elements of the MLinExpr."),
    property("_leading_adim", mle::ep_leading_adim),
    method("item", mle::ep_item, kItemDoc),
    method("__getitem__", mle::ep_getitem),
    method("__setitem__", mle::ep_setitem),
    method("_setitem_linexpr", mle::ep_setitem_linexpr),
    method("_setitem_mlinexpr", mle::ep_setitem_mlinexpr),
    method("_setitem_iaddable", mle::ep_setitem_iaddable),
    // The arithmetic operators sit here in their order.
    method("__add__", mle::ep_add),
    method("_add_compact_mlinexpr", mle::ep_add_compact_mlinexpr),
    method("_add_compact_mlinexpr_compact", mle::ep_add_compact_mlinexpr_compact),
    method("_add_full_mlinexpr", mle::ep_add_full_mlinexpr),
    method("_add_full_ndarray", mle::ep_add_full_ndarray),
    method("__radd__", mle::ep_radd),
    method("__iadd__", mle::ep_iadd),
    method("_iadd_compact_mlinexpr_compact", mle::ep_iadd_compact_mlinexpr_compact),
    method("_iadd_compact_var", mle::ep_iadd_compact_var),
    method("_iadd_compact_linexpr", mle::ep_iadd_compact_linexpr),
    method("_iadd_compact_mlinexpr", mle::ep_iadd_compact_mlinexpr),
    method("_iadd_full_scalar", mle::ep_iadd_full_scalar),
    method("_iadd_full_ndarray", mle::ep_iadd_full_ndarray),
    method("_iadd_full_mlinexpr", mle::ep_iadd_full_mlinexpr),
    method("__sub__", mle::ep_sub),
    method("__rsub__", mle::ep_rsub),
    method("__isub__", mle::ep_isub),
    method("__itruediv__", mle::ep_itruediv),
    method("__truediv__", mle::ep_truediv),
    method("__rtruediv__", mle::ep_rtruediv),
    method("__imul__", mle::ep_imul),
    method("_imul_compact_scalar", mle::ep_imul_compact_scalar),
    method("_imul_compact_ndarray", mle::ep_imul_compact_ndarray),
    method("_imul_compact_spmatrix", mle::ep_imul_compact_spmatrix),
    method("_imul_full_spmatrix", mle::ep_imul_full_spmatrix),
    method("_imul_scalar", mle::ep_imul_scalar),
    method("_imul_ndarray", mle::ep_imul_ndarray),
    method("__mul__", mle::ep_mul),
    method("_mul_compact_ndarray", mle::ep_mul_compact_ndarray),
    method("_mul_ndarray_numpy", mle::ep_mul_ndarray_numpy),
    method("_mul_full_mlinexpr_mvar", mle::ep_mul_full_mlinexpr_mvar),
    method("__rmul__", mle::ep_rmul),
    staticmethod("_split_lin_quad", mle::ep_split_lin_quad),
    method("__matmul__", mle::ep_matmul),
    method("_matmul_compact_spmatrix_or_ndarray", mle::ep_matmul_compact_spmatrix_or_ndarray),
    method("_matmul_full_spmatrix_or_ndarray", mle::ep_matmul_full_spmatrix_or_ndarray),
    method("_matmul_compact_mvar", mle::ep_matmul_compact_mvar),
    method("_matmul_full_mvar", mle::ep_matmul_full_mvar),
    method("_matmul_compact_mlinexpr", mle::ep_matmul_compact_mlinexpr),
    method("_matmul_compact_mlinexpr_compact", mle::ep_matmul_compact_mlinexpr_compact),
    method("_matmul_full_mlinexpr", mle::ep_matmul_full_mlinexpr),
    method("__rmatmul__", mle::ep_rmatmul),
    method("_rmatmul_compact_spmatrix_or_ndarray", mle::ep_rmatmul_compact_spmatrix_or_ndarray),
    method("_rmatmul_full_spmatrix_or_ndarray", mle::ep_rmatmul_full_spmatrix_or_ndarray),
    method("_rmatmul_full_mvar", mle::ep_rmatmul_full_mvar),
    method("_rmatmul_compact_mvar", mle::ep_rmatmul_compact_mvar),
    method("__pos__", mle::ep_pos),
    method("__pow__", mle::ep_pow),
    method("__rpow__", mle::ep_rpow),
    method("__neg__", mle::ep_neg),
    method("__le__", mle::ep_le),
    method("__ge__", mle::ep_ge),
    method("__eq__", mle::ep_eq),
    method("__ne__", mle::ep_ne),
    method("clear", mle::ep_clear, kClearDoc),
    method("_clear_compact", mle::ep_clear_compact),
    method("_clear_full", mle::ep_clear_full),
    method("getConstant", mle::ep_getConstant, kGetConstantDoc),
    method("copy", mle::ep_copy, kCopyDoc),
    method("_copy_compact", mle::ep_copy_compact),
    method("_copy_full", mle::ep_copy_full),
    method("_flatten", mle::ep_flatten),
    method("_normalize", mle::ep_normalize),
    method("sum", mle::ep_sum, kSumDoc),
    method("getValue", mle::ep_getValue, kGetValueDoc),
};


}  // namespace

// Like build_mconstr, this passes no bases argument, whereas build_mgenconstr gives an explicit
// empty tuple.
PyRef build_mlinexpr() {
    return build_module_class("MLinExpr", kClassDoc, members);
}

}  // namespace zvk::gridexpr
