// MVar's additive operators and its linear expression form, through which they all work.
#include "fullform.h"
#include "mlinexpr.h"

namespace zvk::gridexpr {

namespace {

PyRef toexpr(PyObject *self) {
    if (!np::ensure()) return {};
    PyRef cls = names::MLinExpr.get();
    return cls ? mle::from_mvar(cls.get(), self, false) : PyRef();
}

// The expression is made before the operand is looked at; the operator and its errors are
// MLinExpr's, so that an unsupported operand is reported against MLinExpr.
template <PyObject *(*Op)(PyObject *, PyObject *), bool Reflected>
PyRef via_expr(PyObject *self, PyObject *other) {
    PyRef e = toexpr(self);
    if (!e) return {};
    return steal(Reflected ? Op(other, e.get()) : Op(e.get(), other));
}

// self + sign * other, in one pass where both are full and of the plain classes.
template <PyObject *(*Op)(PyObject *, PyObject *), int Sign>
PyRef summed(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    PyRef fast;
    int rc = mle::mvar_plus(self, other, Sign, &fast);
    if (rc != ff::kDecline) return fast;
    return via_expr<Op, false>(self, other);
}

PyRef negated(PyObject *self) {
    PyRef m1 = steal(PyLong_FromLong(-1));
    return m1 ? steal(PyNumber_Multiply(self, m1.get())) : PyRef();
}

PyRef same(PyObject *self) { return borrow(self); }

}  // namespace

const FastFn mvar_add = binary_entry<"__add__", "other", summed<PyNumber_Add, 1>, np::ensure>;
const FastFn mvar_radd =
    binary_entry<"__radd__", "other", via_expr<PyNumber_Add, true>, np::ensure>;
const FastFn mvar_sub = binary_entry<"__sub__", "other", summed<PyNumber_Subtract, -1>, np::ensure>;
const FastFn mvar_rsub =
    binary_entry<"__rsub__", "other", via_expr<PyNumber_Subtract, true>, np::ensure>;
const FastFn mvar_truediv =
    binary_entry<"__truediv__", "other", via_expr<PyNumber_TrueDivide, false>, np::ensure>;
const FastFn mvar_neg = unary_entry<"__neg__", negated, np::ensure>;
const FastFn mvar_pos = unary_entry<"__pos__", same, np::ensure>;
const FastFn mvar_toexpr = unary_entry<"_toexpr", toexpr, np::ensure>;

}  // namespace zvk::gridexpr
