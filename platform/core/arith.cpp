// Sums, differences, scalings and negation of Var and LinExpr operands in compiled code; every
// other pairing goes to the Python half's functions, which define the arithmetic.
#include "core.h"
#include "imports.h"

namespace core {

namespace {

bool is_linear(Kind k) { return k == Kind::Number || k == Kind::Var || k == Kind::Lin; }

// The Python half's f(args...), looked up when needed: only the uncommon pairings get there.
PyObject *delegate(const char *fn, std::initializer_list<PyObject *> args) {
    PyRef f = zvk::import_from("zarvikpy._core_py", fn);
    if (!f) return nullptr;
    return PyObject_Vectorcall(f.get(), const_cast<PyObject **>(args.begin()), args.size(),
                               nullptr);
}

// c * x for a Var or LinExpr x, as a new LinExpr.
PyObject *scaled(PyObject *x, Kind k, double c) {
    if (k == Kind::Var) {
        PyRef cf = zvk::steal(PyFloat_FromDouble(c));
        if (!cf) return nullptr;
        PyObject *args[2] = {cf.get(), x};
        return PyObject_Vectorcall((PyObject *)LinExprType, args, 2, nullptr);
    }
    PyRef r = zvk::steal(lin_copy((LinExprObject *)x));
    if (!r || lin_scale((LinExprObject *)r.get(), c) < 0) return nullptr;
    return r.release();
}

PyObject *sum(PyObject *a, PyObject *b, double sign) {
    Kind ka, kb;
    double na, nb;
    if (classify(a, &ka, &na) < 0 || classify(b, &kb, &nb) < 0) return nullptr;
    if (!is_linear(ka) || !is_linear(kb)) {
        PyRef s = zvk::steal(PyFloat_FromDouble(sign));
        return s ? delegate("_sum", {a, b, s.get()}) : nullptr;
    }
    PyRef r = zvk::steal(PyObject_CallOneArg((PyObject *)LinExprType, a));
    if (!r || lin_add((LinExprObject *)r.get(), b, sign) < 0) return nullptr;
    return r.release();
}

}  // namespace

PyObject *nb_add(PyObject *a, PyObject *b) { return sum(a, b, 1.0); }

PyObject *nb_subtract(PyObject *a, PyObject *b) { return sum(a, b, -1.0); }

PyObject *nb_multiply(PyObject *a, PyObject *b) {
    Kind ka, kb;
    double na, nb;
    if (classify(a, &ka, &na) < 0 || classify(b, &kb, &nb) < 0) return nullptr;
    if (kb == Kind::Number && (ka == Kind::Var || ka == Kind::Lin)) return scaled(a, ka, nb);
    if (ka == Kind::Number && (kb == Kind::Var || kb == Kind::Lin)) return scaled(b, kb, na);
    return delegate("_product", {a, b});
}

PyObject *nb_true_divide(PyObject *a, PyObject *b) {
    Kind ka, kb;
    double na, nb;
    if (classify(a, &ka, &na) < 0 || classify(b, &kb, &nb) < 0) return nullptr;
    if (kb == Kind::Number && (ka == Kind::Var || ka == Kind::Lin)) {
        if (nb == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return nullptr;
        }
        return scaled(a, ka, 1.0 / nb);
    }
    return delegate("_quotient", {a, b});
}

PyObject *nb_negative(PyObject *x) {
    Kind k;
    double n;
    if (classify(x, &k, &n) < 0) return nullptr;
    if (k == Kind::Var || k == Kind::Lin) return scaled(x, k, -1.0);
    return delegate("_op_neg", {x});
}

}  // namespace core
