// _simpleexpr: one argument that stands for a scalar expression as a new LinExpr or QuadExpr.
#include "buildaid.h"

namespace zvk::buildaid {

namespace {

Attr k_getLinExpr("getLinExpr");

// e._normalize(), its result dropped.
bool normalize(PyObject *e) { return (bool)call_method(e, keys::normalize); }

// q.size() == 0
int no_quad_terms(PyObject *q) {
    PyRef n = call_method(q, keys::size);
    if (!n) return -1;
    PyRef zero = steal(PyLong_FromLong(0));
    return zero ? PyObject_RichCompareBool(n.get(), zero.get(), Py_EQ) : -1;
}

PyObject *normalized(PyRef e) { return e && normalize(e.get()) ? e.release() : nullptr; }

// A quadratic expression of our own: its linear part when it has no quadratic term.
PyObject *own_quad(PyRef q) {
    int empty = no_quad_terms(q.get());
    if (empty < 0) return nullptr;
    if (empty) return normalized(call_method(q.get(), k_getLinExpr));
    return normalized(std::move(q));
}

}  // namespace

PyObject *f_simpleexpr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_simpleexpr", {"arg"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyObject *arg = v[0];

    PyRef isscalar = names::_isscalar.get();
    if (!isscalar) return nullptr;
    PyRef scalar = steal(PyObject_CallOneArg(isscalar.get(), arg));
    int r = scalar ? PyObject_IsTrue(scalar.get()) : -1;
    if (r == 0) r = isinstance_of(arg, names::Var);
    if (r == 0) r = PyObject_IsInstance(arg, LinExprType);
    if (r < 0) return nullptr;
    if (r) return normalized(steal(PyObject_CallOneArg(LinExprType, arg)));

    if ((r = isinstance_of(arg, names::MVar)) == 0) r = isinstance_of(arg, names::MLinExpr);
    if (r < 0) return nullptr;
    if (r) {
        PyRef item = call_method(arg, keys::item);
        return item ? PyObject_CallOneArg(LinExprType, item.get()) : nullptr;
    }

    // A compact MQuadExpr gives its element through item() like a full one, so the form
    // is not checked here.
    if ((r = isinstance_of(arg, names::MQuadExpr)) < 0) return nullptr;
    if (r) {
        PyRef q = call_method(arg, keys::item);
        return q ? own_quad(std::move(q)) : nullptr;
    }

    if ((r = PyObject_IsInstance(arg, QuadExprType)) < 0) return nullptr;
    if (r) {
        int empty = no_quad_terms(arg);
        if (empty < 0) return nullptr;
        if (empty) {
            PyRef lin = call_method(arg, k_getLinExpr);
            return lin ? normalized(steal(PyObject_CallOneArg(LinExprType, lin.get()))) : nullptr;
        }
        return normalized(steal(PyObject_CallOneArg(QuadExprType, arg)));
    }

    PyRef code = steal(PyLong_FromLong(-1));
    return code ? raise_zarvik(code.get(), "Unable to convert argument to an expression") : nullptr;
}

}  // namespace zvk::buildaid
