// MNLExpr state and element access: constructor, shape, item(), indexing, assignment, text form.
#include "mnlexpr.h"

namespace zvk::gridexpr::nle {

namespace {

#define NLE_SELF_ONLY(fname)                                   \
    static Signature<1> sig{fname, {"self"}, 1};               \
    PyObject *v[1];                                            \
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr

PyObject *cell_text(PyObject *, PyObject *o) { return PyUnicode_FromFormat(" %S", o); }
PyMethodDef cell_text_def = {"cell_text", cell_text, METH_O, nullptr};

// numpy's repr of the cells, each cell's text after a blank.
PyRef cells_text(PyObject *cells) {
    PyRef printoptions = numpy_attr("printoptions");
    PyRef f = printoptions ? steal(PyCFunction_New(&cell_text_def, nullptr)) : PyRef();
    PyRef fmt = f ? steal(Py_BuildValue("{s:O}", "object", f.get())) : PyRef();
    PyRef cm = fmt ? call_kw(printoptions.get(), {}, {"formatter"}, {fmt.get()}) : PyRef();
    static Attr enter("__enter__"), exit_("__exit__");
    if (!cm || !call_method(cm.get(), enter)) return {};
    PyRef text = steal(PyObject_Repr(cells));
    PyObject *err = PyErr_GetRaisedException();
    PyRef closed;
    if (err) {
        PyRef type = borrow((PyObject *)Py_TYPE(err)), tb = steal(PyException_GetTraceback(err));
        closed = call_method(cm.get(), exit_, {type.get(), err, tb ? tb.get() : Py_None});
    } else {
        closed = call_method(cm.get(), exit_, {Py_None, Py_None, Py_None});
    }
    if (!closed) {
        Py_XDECREF(err);
        return {};
    }
    if (err) {
        PyErr_SetRaisedException(err);
        return {};
    }
    return text;
}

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
    PyRef text = cells ? cells_text(cells.get()) : PyRef();
    PyRef shape = text ? k::shape.get(cells.get()) : PyRef();
    if (!shape) return nullptr;
    // numpy's text ends in ", dtype=object)": the dtype note goes
    Py_ssize_t n = PyUnicode_GetLength(text.get());
    Py_ssize_t cut = PyUnicode_FindChar(text.get(), ',', 0, n, -1);
    if (cut == -2) return nullptr;
    if (cut < 0) cut = n > 0 ? n - 1 : 0;
    PyRef head = steal(PyUnicode_Substring(text.get(), 0, cut));
    if (!head) return nullptr;
    return PyUnicode_FromFormat("<MNLExpr %S>\n%U)", shape.get(), head.get());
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
