// MNLExpr state and element access: constructor, shape, item(), indexing, assignment, text form.
#include "mnlexpr.h"

namespace zvk::gridexpr::nle {

namespace {

// A value as trees for assignment: an array of them or one tree as a 0-d array.
PyRef value_trees(PyObject *value) {
    // Array operands become tree arrays through coerce. A scalar becomes one tree in a 0-d array,
    // to be matched against the selection. Refused values raise ValueError naming their type.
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

// Stores the array as given. Its dtype is checked later, by cells_of, when the cells are read.
static int init(PyObject *self, PyObject *nlearr) { return k::nlearr.set(self, nlearr); }

const FastFn ep_init = binary_entry<"__init__", "nlearr", returns_none<init>>;

// Produces "<MNLExpr shape>" followed by the array's text on the next line. Each step runs only if
// the one before it succeeded.
static PyRef repr(PyObject *self) {
    PyRef cells = cells_of(self);
    PyRef text = cells ? mle::repr_with_blank_objects(cells.get()) : PyRef();
    PyRef shape = text ? k::shape.get(cells.get()) : PyRef();
    PyRef info = shape ? mle::cut_dtype(text.get()) : PyRef();
    return info ? steal(PyUnicode_FromFormat("<MNLExpr %S>\n%U", shape.get(), info.get()))
                : PyRef();
}

const FastFn ep_repr = unary_entry<"__repr__", repr>;

// Forwards to model.addGenConstrNL(resvar, self, name).
PyObject *ep_addAsConstr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"_addAsConstr", {"self", "model", "resvar", "name"}, 4};
    PyObject *v[4];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    static Attr add("addGenConstrNL");
    return call_method(v[1], add, {v[2], self, v[3]}).release();
}

// Reads attribute A from the cells array, so shape, size and ndim are numpy's own values.
template <Attr &A>
static PyRef cells_attr(PyObject *self) {
    PyRef cells = k::nlearr.get(self);
    return cells ? A.get(cells.get()) : PyRef();
}

const FastFn ep_shape = unary_entry<"shape", cells_attr<keys::shape>>;
const FastFn ep_size = unary_entry<"size", cells_attr<keys::size>>;
const FastFn ep_ndim = unary_entry<"ndim", cells_attr<keys::ndim>>;

static PyRef item(PyObject *self) {
    PyRef cells = k::nlearr.get(self);
    // numpy's item() returns the single cell and fails unless the array has exactly one element.
    // The copy keeps the caller from sharing that cell.
    PyRef one = cells ? call_method(cells.get(), keys::item) : PyRef();
    return one ? call_method(one.get(), k::copy) : PyRef();
}

const FastFn ep_item = unary_entry<"item", item>;

static PyRef getitem(PyObject *self, PyObject *obj) {
    PyRef cells = cells_of(self);
    // A scalar index yields the cell object itself, not an array.
    PyRef r = cells ? steal(PyObject_GetItem(cells.get(), obj)) : PyRef();
    if (!r) return {};
    if (!PyArray_Check(r.get())) {
        // one cell: a 0-d array holding that very cell
        PyRef one = mle::zero_d(r.get());
        return one ? wrap(one.get()) : PyRef();
    }
    PyArrayObject *sel = (PyArrayObject *)r.get();
    // a view shares the cells; an array numpy filled anew gets copies of them
    if (PyArray_TYPE(sel) == NPY_OBJECT &&
        !mle::shares_memory(sel, (PyArrayObject *)cells.get())) {
        PyRef nl = g::NLExpr.get();
        PyRef copy = nl ? k::copy.get(nl.get()) : PyRef();
        if (!copy) return {};
        r = map_cells(sel, [&](PyObject *c) { return PyObject_CallOneArg(copy.get(), c); });
        if (!r) return {};
    }
    return wrap(r.get());
}

const FastFn ep_getitem = binary_entry<"__getitem__", "obj", getitem>;

PyObject *ep_setitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__setitem__", {"self", "obj", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyRef cells = cells_of(self);
    PyRef sub = cells ? steal(PyObject_GetItem(cells.get(), v[1])) : PyRef();
    if (!sub) return nullptr;
    // A single selected cell is wrapped in a 0-d array so walk_onto always receives an array.
    if (!PyArray_Check(sub.get()) && !(sub = mle::zero_d(sub.get()))) return nullptr;
    PyRef trees = value_trees(v[2]);
    PyRef nl = trees ? g::NLExpr.get() : PyRef();
    if (!nl) return nullptr;
    // every tree is taken before any cell changes, and nothing changes unless all fit
    Rebinder rebind(nl.get());
    int rc = walk_onto((PyArrayObject *)sub.get(), (PyArrayObject *)trees.get(),
                       [&](PyObject *cell, PyObject *tree) {
                           // current() makes sure each target cell is an NLExpr before a tree is
                           // staged for it.
                           if (!rebind.current(cell)) return -1;
                           return rebind.stage(cell, borrow(tree));
                       });
    // Roots change only in commit, after the walk has succeeded for every cell.
    if (rc < 0 || rebind.commit() < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace zvk::gridexpr::nle
