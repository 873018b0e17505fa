// MNLExpr state and element access: constructor, shape, item(), indexing, assignment, text form.
#include "mnlexpr.h"

namespace zvk::gridexpr::nle {

namespace {

#define NLE_SELF_ONLY(fname)                                   \
    static Signature<1> sig{fname, {"self"}, 1};               \
    PyObject *v[1];                                            \
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr

// A value as trees for assignment: an array of them or one tree as a 0-d array.
PyRef value_trees(PyObject *value) {
    Operand kind;
    if (classify(value, false, &kind) < 0) return {};
    if (kind == Operand::Array) return coerce(value);
    if (kind == Operand::Scalar) {
        PyRef t = scalar_tree(value);
        return t ? mle::zero_d(t.get()) : PyRef();
    }
    PyRef tname = mle::format_text((PyObject *)Py_TYPE(value));
    if (tname) PyErr_Format(PyExc_ValueError, "Cannot assign %U to MNLExpr", tname.get());
    return {};
}

}  // namespace

PyObject *ep_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__init__", {"self", "nlearr"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (k::nlearr.set(self, v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *ep_repr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    NLE_SELF_ONLY("__repr__");
    PyRef cells = cells_of(self);
    PyRef text = cells ? mle::repr_with_blank_objects(cells.get()) : PyRef();
    PyRef shape = text ? k::shape.get(cells.get()) : PyRef();
    PyRef info = shape ? mle::cut_dtype(text.get()) : PyRef();
    if (!info) return nullptr;
    return PyUnicode_FromFormat("<MNLExpr %S>\n%U", shape.get(), info.get());
}

PyObject *ep_addAsConstr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"_addAsConstr", {"self", "model", "resvar", "name"}, 4};
    PyObject *v[4];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    static Attr add("addGenConstrNL");
    return call_method(v[1], add, {v[2], self, v[3]}).release();
}

template <Attr &A, mle::MemberName Name>
PyObject *ep_cells_attr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    NLE_SELF_ONLY(Name.text);
    PyRef cells = k::nlearr.get(self);
    return cells ? A.get(cells.get()).release() : nullptr;
}

PyObject *ep_shape(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    return ep_cells_attr<keys::shape, "shape">(self, args, nargs, kw);
}
PyObject *ep_size(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    return ep_cells_attr<keys::size, "size">(self, args, nargs, kw);
}
PyObject *ep_ndim(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    return ep_cells_attr<keys::ndim, "ndim">(self, args, nargs, kw);
}

PyObject *ep_item(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    NLE_SELF_ONLY("item");
    PyRef cells = k::nlearr.get(self);
    PyRef one = cells ? call_method(cells.get(), keys::item) : PyRef();
    return one ? call_method(one.get(), k::copy).release() : nullptr;
}

PyObject *ep_getitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__getitem__", {"self", "obj"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyRef cells = cells_of(self);
    PyRef r = cells ? steal(PyObject_GetItem(cells.get(), v[1])) : PyRef();
    if (!r) return nullptr;
    if (!PyArray_Check(r.get())) {
        // one cell: a 0-d array holding that very cell
        PyRef one = mle::zero_d(r.get());
        return one ? wrap(one.get()).release() : nullptr;
    }
    PyArrayObject *sel = (PyArrayObject *)r.get();
    // a view shares the cells; an array numpy filled anew gets copies of them
    if (PyArray_TYPE(sel) == NPY_OBJECT &&
        !mle::shares_memory(sel, (PyArrayObject *)cells.get())) {
        PyRef nl = g::NLExpr.get();
        PyRef copy = nl ? k::copy.get(nl.get()) : PyRef();
        if (!copy) return nullptr;
        r = map_cells(sel, [&](PyObject *c) { return PyObject_CallOneArg(copy.get(), c); });
        if (!r) return nullptr;
    }
    return wrap(r.get()).release();
}

PyObject *ep_setitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__setitem__", {"self", "obj", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyRef cells = cells_of(self);
    PyRef sub = cells ? steal(PyObject_GetItem(cells.get(), v[1])) : PyRef();
    if (!sub) return nullptr;
    if (!PyArray_Check(sub.get()) && !(sub = mle::zero_d(sub.get()))) return nullptr;
    PyRef trees = value_trees(v[2]);
    PyRef nl = trees ? g::NLExpr.get() : PyRef();
    if (!nl) return nullptr;
    // every tree is taken before any cell changes, and nothing changes unless all fit
    Rebinder rebind(nl.get());
    int rc = walk_onto((PyArrayObject *)sub.get(), (PyArrayObject *)trees.get(),
                       [&](PyObject *cell, PyObject *tree) {
                           if (!rebind.current(cell)) return -1;
                           return rebind.stage(cell, borrow(tree));
                       });
    if (rc < 0 || rebind.commit() < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace zvk::gridexpr::nle
