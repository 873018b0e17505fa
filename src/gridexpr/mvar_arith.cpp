// MVar's additive operators and its linear expression form, through which they all work.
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

PyRef negated(PyObject *self) {
    PyRef m1 = steal(PyLong_FromLong(-1));
    return m1 ? steal(PyNumber_Multiply(self, m1.get())) : PyRef();
}

PyRef same(PyObject *self) { return borrow(self); }

template <mle::MemberName Name, PyRef (*Fn)(PyObject *, PyObject *)>
PyObject *binary_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{Name.text, {"self", "other"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return Fn(self, v[1]).release();
}

template <mle::MemberName Name, PyRef (*Fn)(PyObject *)>
PyObject *unary_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{Name.text, {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return Fn(self).release();
}

}  // namespace

const FastFn mvar_add = binary_entry<"__add__", via_expr<PyNumber_Add, false>>;
const FastFn mvar_radd = binary_entry<"__radd__", via_expr<PyNumber_Add, true>>;
const FastFn mvar_sub = binary_entry<"__sub__", via_expr<PyNumber_Subtract, false>>;
const FastFn mvar_rsub = binary_entry<"__rsub__", via_expr<PyNumber_Subtract, true>>;
const FastFn mvar_truediv = binary_entry<"__truediv__", via_expr<PyNumber_TrueDivide, false>>;
const FastFn mvar_neg = unary_entry<"__neg__", negated>;
const FastFn mvar_pos = unary_entry<"__pos__", same>;
const FastFn mvar_toexpr = unary_entry<"_toexpr", toexpr>;

}  // namespace zvk::gridexpr
