// MNLExpr: the array of nonlinear expressions, its class namespace in member order.
#include "mnlexpr.h"

namespace zvk::gridexpr {

namespace {

// Class docstring handed to build_module_class along with the member table; its leading and
// trailing newlines are part of the text the class shows.
const char kClassDoc[] =
    "\nMatrix nonlinear expression: acts as an array of NLExpr objects. An MNLExpr is made by\n"
    "operations on MVar objects, including division and powers, or by the functions of the\n"
    "nlcalc module. It behaves like a numpy ndarray of NLExpr objects in indexing and\n"
    "arithmetic. See the numpy documentation for the meaning of shape, dimensions and\n"
    "broadcasting.\n";

// Docstring for the sum entry, the only member in the table given its own text; it describes the
// axis argument that ep_sum receives.
const char kSumDoc[] =
    "    ROUTINE:\n      sum(axis=None)\n\n"
    "    PURPOSE:\n      Sum the elements of the MNLExpr.\n\n"
    "    ARGUMENTS:\n      axis (int, optional): The axis along which to sum. None (the default)\n"
    "        sums along all axes.\n\n"
    "    RETURN VALUE:\n      An MNLExpr representing the sum.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 2))\n      y = model.addMVar((2, 2))\n"
    "      q = x / y\n      e_rows = q.sum(axis=0)\n      e_cols = q.sum(axis=1)\n"
    "      e_all = q.sum()          # a 0-D MNLExpr\n";

// Each entry binds a Python-visible name to an nle entry point as a method, staticmethod,
// classmethod or property; array_priority() comes first and takes no name or function. The
// reflected and in-place operators each get their own entry point instead of sharing the forward
// one.
const Member members[] = {
    array_priority(),
    method("__init__", nle::ep_init),
    method("__repr__", nle::ep_repr),
    staticmethod("_coerce_to_exprtree_array", nle::ep_coerce),
    classmethod("_from_ndarray", nle::ep_from_ndarray),
    classmethod("_from_mvar", nle::ep_from_mvar),
    classmethod("_from_mlinexpr", nle::ep_from_mlinexpr),
    classmethod("_from_mquadexpr", nle::ep_from_mquadexpr),
    method("_addAsConstr", nle::ep_addAsConstr),
    property("shape", nle::ep_shape),
    property("size", nle::ep_size),
    property("ndim", nle::ep_ndim),
    method("__getitem__", nle::ep_getitem),
    method("__setitem__", nle::ep_setitem),
    method("item", nle::ep_item),
    method("_dispatch_unary_op", nle::ep_dispatch_unary),
    method("_idispatch_unary_op", nle::ep_idispatch_unary),
    method("_dispatch_binary_op", nle::ep_dispatch_binary),
    method("_rdispatch_binary_op", nle::ep_rdispatch_binary),
    method("_idispatch_binary_op", nle::ep_idispatch_binary),
    method("__neg__", nle::ep_neg),
    method("__add__", nle::ep_add),
    method("__radd__", nle::ep_radd),
    method("__iadd__", nle::ep_iadd),
    method("__sub__", nle::ep_sub),
    method("__rsub__", nle::ep_rsub),
    method("__isub__", nle::ep_isub),
    method("__mul__", nle::ep_mul),
    method("__rmul__", nle::ep_rmul),
    method("__imul__", nle::ep_imul),
    method("__pow__", nle::ep_pow),
    method("__rpow__", nle::ep_rpow),
    method("__ipow__", nle::ep_ipow),
    method("__truediv__", nle::ep_truediv),
    method("__rtruediv__", nle::ep_rtruediv),
    method("__itruediv__", nle::ep_itruediv),
    staticmethod("_sum_terms", nle::ep_sum_terms),
    staticmethod("_multiply_term_sparse_right", nle::ep_mul_sparse_right),
    staticmethod("_multiply_term_sparse_left", nle::ep_mul_sparse_left),
    method("__matmul__", nle::ep_matmul),
    method("__rmatmul__", nle::ep_rmatmul),
    method("sum", nle::ep_sum, kSumDoc),
};

}  // namespace

// Creates the MNLExpr class with `genexpr` as its only base; it returns an empty PyRef when the
// bases tuple cannot be made.
PyRef build_mnlexpr(PyObject *genexpr) {
    // PyTuple_Pack adds its own reference to genexpr, so the caller keeps its reference, and steal
    // adopts the new tuple.
    PyRef bases = steal(PyTuple_Pack(1, genexpr));
    if (!bases) return {};
    // The bases tuple is only lent to the call; the local handle keeps ownership of it.
    return build_module_class("MNLExpr", kClassDoc, members, bases.get());
}

}  // namespace zvk::gridexpr
