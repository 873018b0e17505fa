// MVar's products, powers, quotients, matrix products and comparisons, handed to the classes of their results.
#include "mlinexpr_mul.h"
#include "mvar_ops.h"
#include "fullform.h"

namespace zvk::gridexpr {

namespace {

using mle::call;
using mle::call_kw;
using mle::isinstance_global;
using mle::is_number;
using mle::is_sparse;
using mle::plain_array;

// Attribute names that are resolved when used: most are read from self or from a class, while the
// three sense names are read from the module object in compare.
Attr k_toexpr("_toexpr"), k_vararr("_vararr"), k_reshape("reshape"), k_toarray("toarray"),
    k_from_mvar("_from_mvar"), k_from_mvar_times_mvar("_from_mvar_times_mvar"),
    k_from_matmul_left("_from_matmul_left"), k_from_matmul_right("_from_matmul_right"),
    k_less("LESS_EQUAL"), k_greater("GREATER_EQUAL"), k_equal("EQUAL");

// NotImplemented is returned as a new reference, so Python goes on to try the other operand's
// reflected method.
PyRef not_implemented() { return borrow(Py_NotImplemented); }

// Goes through self's own _toexpr attribute, so whatever that attribute resolves to on self is
// what gets called.
PyRef toexpr(PyObject *self) { return call_method(self, k_toexpr); }

// MNLExpr._from_mvar(self)
PyRef nl_of(PyObject *self) {
    // Each step runs only if the one before it succeeded; an empty PyRef carries the Python error
    // that is already set.
    PyRef cls = names::MNLExpr.get();
    PyRef fn = cls ? k_from_mvar.get(cls.get()) : PyRef();
    return fn ? call(fn.get(), {self}) : PyRef();
}

// Looks up the class global, then the named attribute on it, and calls that attribute with
// positional args and keywords; kwnames and kwvals pair up by position.
PyRef class_call(Global &cls, Attr &name, std::initializer_list<PyObject *> args,
                 std::initializer_list<const char *> kwnames = {},
                 std::initializer_list<PyObject *> kwvals = {}) {
    PyRef c = cls.get();
    PyRef fn = c ? name.get(c.get()) : PyRef();
    return fn ? call_kw(fn.get(), args, kwnames, kwvals) : PyRef();
}

// One of the scalar modeling classes, in the order Var, LinExpr, QuadExpr, NLExpr.
int is_scalar_model(PyObject *o) {
    // Returns the first nonzero answer, so -1 (an error from the isinstance check) stops the
    // search just as a match does.
    int r = isinstance_global(o, names::Var);
    if (r) return r;
    if (mle::is_linexpr(o) || mle::is_quadexpr(o)) return 1;
    return isinstance_global(o, mle::mulnames::NLExpr);
}

// The element-wise product with a numeric array, `self` on the left when `left`.
PyRef times_array(PyObject *self, PyObject *arr, bool left) {
    // The broadcast shape puts self's shape first when self is the left operand; a shape mismatch
    // leaves shape empty, with an error set.
    PyRef a = plain_array(arr);
    PyRef sshape = a ? keys::shape.get(self) : PyRef();
    PyRef ashape = sshape ? keys::shape.get(a.get()) : PyRef();
    PyRef shape = ashape ? (left ? mle::broadcast_shape_of(sshape.get(), ashape.get())
                                 : mle::broadcast_shape_of(ashape.get(), sshape.get()))
                         : PyRef();
    if (!shape) return {};
    // allows_compact gives -1 on error, 0 for the object route and 1 for the compact route, where
    // the expression form does the multiplication itself.
    int ac = mle::allows_compact(shape.get());
    if (ac < 0) return {};
    if (ac) {
        PyRef e = toexpr(self);
        if (!e) return {};
        return steal(left ? PyNumber_Multiply(e.get(), a.get()) : PyNumber_Multiply(a.get(), e.get()));
    }
    // The object route stores what each product gives: only finite real multipliers make a
    // linear expression of every cell.
    if (!mle::factor_values(a.get(), false)) return {};
    // numpy multiplies the object array of variables cell by cell, and new_full wraps the
    // resulting products as an MLinExpr.
    PyRef v = k_vararr.get(self);
    PyRef prod = v ? steal(left ? PyNumber_Multiply(v.get(), a.get()) : PyNumber_Multiply(a.get(), v.get()))
                   : PyRef();
    PyRef cls = prod ? borrow(mle::mlinexpr_class()) : PyRef();
    return cls ? mle::new_full(cls.get(), prod.get()) : PyRef();
}

// Dispatch order: another MVar gives a quadratic expression, an ndarray goes through times_array,
// a number tries the scaled fast path first, and anything else is multiplied through the linear
// expression form.
PyRef product(PyObject *self, PyObject *other, bool left) {
    if (!np::ensure()) return {};
    int r = isinstance_global(other, names::MVar);
    if (r < 0) return {};
    if (r) {
        // The operands keep their written order, so for __rmul__ the other MVar becomes the left
        // factor.
        PyObject *l = left ? self : other, *rr = left ? other : self;
        return class_call(names::MQuadExpr, k_from_mvar_times_mvar, {l, rr});
    }
    if (PyArray_Check(other)) return times_array(self, other, left);
    if ((r = is_number(other)) != 0) {
        if (r < 0) return {};
        double v = PyFloat_AsDouble(other);
        // PyFloat_AsDouble returns -1.0 both for a real -1 and on failure, so the error indicator
        // is what tells the two apart.
        if (v == -1.0 && PyErr_Occurred()) return {};
        PyRef fast;
        int rc = mle::scaled_mvar(self, v, &fast);
        // kDecline means the fast path does not apply; any other code returns its result, which
        // may be empty with an error set.
        if (rc != ff::kDecline) return fast;
        PyRef e = toexpr(self);
        return e ? steal(PyNumber_InPlaceMultiply(e.get(), other)) : PyRef();
    }
    PyRef e = toexpr(self);
    if (!e) return {};
    return steal(left ? PyNumber_Multiply(e.get(), other) : PyNumber_Multiply(other, e.get()));
}

PyRef mul(PyObject *self, PyObject *other) { return product(self, other, true); }
PyRef rmul(PyObject *self, PyObject *other) { return product(self, other, false); }

bool refuse_complex(PyObject *arr) {
    // Returns true with a TypeError set, so callers simply return empty.
    if (PyArray_ISCOMPLEX((PyArrayObject *)arr)) {
        PyErr_SetString(PyExc_TypeError, "complex numbers cannot be combined with a variable array");
        return true;
    }
    return false;
}

PyRef nl_power(PyObject *self, PyObject *other) {
    PyRef nl = nl_of(self);
    // Py_None as the third argument means no modulus.
    return nl ? steal(PyNumber_Power(nl.get(), other, Py_None)) : PyRef();
}

// A power of 2 becomes self times self, a quadratic product; any other supported exponent goes
// through the nonlinear form.
PyRef pow_(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    if (PyArray_Check(other)) {
        if (refuse_complex(other)) return {};
        PyRef a = plain_array(other);
        // is_square_exponent gives -1 on error, 0 when the exponent array is not all squares, and
        // 1 when it is; -1 also covers plain_array failing.
        int sq = a ? mle::is_square_exponent(a.get()) : -1;
        if (sq < 0) return {};
        if (!sq) return nl_power(self, a.get());
        PyRef sshape = keys::shape.get(self);
        PyRef ashape = sshape ? keys::shape.get(a.get()) : PyRef();
        PyRef shape = ashape ? mle::broadcast_shape_of(sshape.get(), ashape.get()) : PyRef();
        // Reshaping to the broadcast shape first makes the product s*s cover every cell the
        // exponent array addresses.
        PyRef s = shape ? call_method(self, k_reshape, {shape.get()}) : PyRef();
        return s ? steal(PyNumber_Multiply(s.get(), s.get())) : PyRef();
    }
    int r = is_number(other);
    if (r < 0) return {};
    if (r) {
        PyRef two = steal(PyFloat_FromDouble(2.0));
        // Equality with 2.0 accepts both 2 and 2.0: x**2 becomes x*x, while x**3 goes to the
        // nonlinear form.
        int sq = two ? PyObject_RichCompareBool(other, two.get(), Py_EQ) : -1;
        if (sq < 0) return {};
        return sq ? steal(PyNumber_Multiply(self, self)) : nl_power(self, other);
    }
    r = is_scalar_model(other);
    if (r == 0) r = isinstance_global(other, names::MVar);
    if (r == 0) r = isinstance_global(other, names::MLinExpr);
    if (r == 0) r = isinstance_global(other, names::MQuadExpr);
    // Any exponent type not listed gets NotImplemented rather than an error.
    if (r <= 0) return r < 0 ? PyRef() : not_implemented();
    return nl_power(self, other);
}

PyRef rpow(PyObject *self, PyObject *other) {
    if (!np::ensure()) return {};
    int r = is_scalar_model(other);
    // A non-complex ndarray base counts as supported, just like a scalar model or a number; the
    // exponent is always the nonlinear form of self.
    if (r == 0 && PyArray_Check(other)) {
        if (refuse_complex(other)) return {};
        r = 1;
    }
    if (r == 0) r = is_number(other);
    if (r <= 0) return r < 0 ? PyRef() : not_implemented();
    PyRef nl = nl_of(self);
    return nl ? steal(PyNumber_Power(other, nl.get(), Py_None)) : PyRef();
}

PyRef rtruediv(PyObject *self, PyObject *other) {
    if (!np::ensure() || !mle::sparse_module()) return {};
    int r = is_number(other);
    if (r == 0 && PyArray_Check(other)) {
        if (refuse_complex(other)) return {};
        r = 1;
    }
    if (r == 0) r = is_scalar_model(other);
    if (r < 0) return {};
    if (r) {
        PyRef nl = nl_of(self);
        return nl ? steal(PyNumber_TrueDivide(other, nl.get())) : PyRef();
    }
    // A sparse numerator is made dense with toarray before it is divided by the nonlinear form.
    if ((r = is_sparse(other)) <= 0) return r < 0 ? PyRef() : not_implemented();
    PyRef nl = nl_of(self);
    PyRef dense = nl ? call_method(other, k_toarray) : PyRef();
    return dense ? steal(PyNumber_TrueDivide(dense.get(), nl.get())) : PyRef();
}

PyRef no_dimensions() {
    PyErr_SetString(PyExc_ValueError, "Input operand does not have enough dimensions");
    return {};
}

PyRef matrix_product(PyObject *self, PyObject *other, bool left) {
    if (!np::ensure() || !mle::sparse_module()) return {};
    // A dense or sparse matrix goes through checked_matrix and is passed by keyword: x @ A uses
    // _from_matmul_left(x=self, A=A), and A @ x uses _from_matmul_right(A=A, x=self).
    int r = PyArray_Check(other) ? 1 : is_sparse(other);
    if (r < 0) return {};
    if (r) {
        PyRef A = mle::checked_matrix(other);
        if (!A) return {};
        return left ? class_call(names::MLinExpr, k_from_matmul_left, {}, {"x", "A"}, {self, A.get()})
                    : class_call(names::MLinExpr, k_from_matmul_right, {}, {"A", "x"}, {A.get(), self});
    }
    // An MVar on the right of a left product goes through the linear expression form; in the
    // reflected case an MVar falls through to NotImplemented.
    if (left && (r = isinstance_global(other, names::MVar)) != 0) {
        if (r < 0) return {};
        PyRef e = toexpr(self);
        return e ? steal(PyNumber_MatrixMultiply(e.get(), other)) : PyRef();
    }
    // A scalar operand has no dimensions, so it raises ValueError instead of returning
    // NotImplemented.
    if ((r = is_number(other)) != 0) return r < 0 ? PyRef() : no_dimensions();
    return not_implemented();
}

PyRef matmul(PyObject *self, PyObject *other) { return matrix_product(self, other, true); }
PyRef rmatmul(PyObject *self, PyObject *other) { return matrix_product(self, other, false); }

PyRef compare(PyObject *self, PyObject *rhs, Attr &sense) {
    PyRef zvk = names::ZVK.get();
    // The sense constant is read from the module object and passed as the middle argument, between
    // self and rhs.
    PyRef s = zvk ? sense.get(zvk.get()) : PyRef();
    PyRef vv = s ? mle::mulnames::VavoVidozo.get() : PyRef();
    return vv ? call(vv.get(), {self, s.get(), rhs}) : PyRef();
}

PyRef le(PyObject *self, PyObject *rhs) { return compare(self, rhs, k_less); }
PyRef ge(PyObject *self, PyObject *rhs) { return compare(self, rhs, k_greater); }
PyRef eq(PyObject *self, PyObject *rhs) { return compare(self, rhs, k_equal); }

}  // namespace

// Docstring for the nl property, shown on the class.
const char kMVarNlDoc[] =
    "    PROPERTY:\n      nl\n\n"
    "    PURPOSE:\n      An MNLExpr of this MVar's shape, each element the nonlinear expression of\n"
    "      one variable. It builds nonlinear expressions by operator overloading of\n"
    "      expression trees, for explicit control over the resulting computational graph.\n\n"
    "    EXAMPLE:\n      x = model.addMVar(3)\n      y = model.addMVar(3)\n"
    "      model.addGenConstrNL(y, x.nl * x.nl + 1)\n";

// Unlike the entries below, this one is given no np::ensure guard.
const FastFn mvar_nl = unary_entry<"nl", nl_of>;

const FastFn mvar_mul = binary_entry<"__mul__", "other", mul, np::ensure>;
const FastFn mvar_rmul = binary_entry<"__rmul__", "other", rmul, np::ensure>;
const FastFn mvar_pow = binary_entry<"__pow__", "other", pow_, np::ensure>;
const FastFn mvar_rpow = binary_entry<"__rpow__", "other", rpow, np::ensure>;
const FastFn mvar_rtruediv = binary_entry<"__rtruediv__", "other", rtruediv, np::ensure>;
const FastFn mvar_matmul = binary_entry<"__matmul__", "other", matmul, np::ensure>;
const FastFn mvar_rmatmul = binary_entry<"__rmatmul__", "other", rmatmul, np::ensure>;
const FastFn mvar_le = binary_entry<"__le__", "rhs", le, np::ensure>;
const FastFn mvar_ge = binary_entry<"__ge__", "rhs", ge, np::ensure>;
const FastFn mvar_eq = binary_entry<"__eq__", "rhs", eq, np::ensure>;
const FastFn mvar_ne = binary_entry<"__ne__", "rhs", inequality_refused<-1>, np::ensure>;

}  // namespace zvk::gridexpr
