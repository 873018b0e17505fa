// MNLExpr cells and trees: shared loops, operand coercion into trees, the class constructors.
#include "mnlexpr.h"

namespace zvk::gridexpr::nle {

namespace k {
// Attribute names looked up on Python objects; a cells array is kept under _nlearr, and each
// cell's tree is read from and written to _root.
Attr nlearr("_nlearr"), root("_root"), vararr("_vararr"), learr("_learr"), qearr("_qearr"),
    ndle("_ndle"), is_compact("_is_compact"), to_full("_to_full"),
    extract_quadexpr("_extract_quadexpr"), shape("shape"), copy("copy"), flatten("_flatten"),
    reshape("reshape");
}
namespace g {
// Python-level names used here through get(): NLExpr builds one cell from a tree, _ExprTree
// supplies the tree builders fetched by builder(), and the three kernels compute matrix products.
Global NLExpr("NLExpr"), ExprTree("_ExprTree"), broadcast_shapes("_broadcast_shapes"),
    axis_to_axeslist("_axis_to_axeslist"),
    dense_kernel("_dense_matmul_kernel"), sparse_right_kernel("_sparse_right_matmul_kernel"),
    sparse_left_kernel("_sparse_left_matmul_kernel");
}

namespace {

using mle::isinstance_global;

// Gives 1 or 0 for the truth of attribute `attr` on `o`, or -1 with a Python error set when the
// read or the truth test fails.
int truth_of(PyObject *o, Attr &attr) {
    PyRef v = attr.get(o);
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// An empty result means either the attribute read or the conversion to an object-dtype array
// failed, with the error already set.
PyRef object_attr_array(PyObject *o, Attr &attr) {
    PyRef v = attr.get(o);
    return v ? as_object_array(v.get()) : PyRef();
}

// A list of the trees an iterable of terms yields, appended to `out`.
int extend_terms(PyObject *out, PyObject *terms) {
    // A null `terms` is the failed result of the builder call made in the caller's argument, so
    // its error is already set.
    if (!terms) return -1;
    PyRef it = steal(PyObject_GetIter(terms));
    if (!it) return -1;
    while (PyRef t = steal(PyIter_Next(it.get())))
        if (PyList_Append(out, t.get()) < 0) return -1;
    // PyIter_Next returns null both at the end and on error, so the error indicator decides which
    // one stopped the loop.
    return PyErr_Occurred() ? -1 : 0;
}

// The four _ExprTree builders that quad_trees fetches once and passes to every cell: linear terms,
// quadratic terms, sum, and constant.
struct QuadBuilders {
    PyRef lin_terms, quad_terms, plus, constant;
};

// The linear part's term trees. The constant is split off and given as a constant term of
// its own, so that it is kept whatever the builder yields for a LinExpr's constant.
int linear_terms(const QuadBuilders &b, PyObject *le, PyObject *out) {
    // Only a LinExpr with pending content or a nonzero constant goes through a copy; every other
    // operand is passed to the builder unchanged at the end.
    if (mle::is_linexpr(le)) {
        LinExprObject *l = mle::as_le(le);
        bool pending = l->pending && l->pending != Py_None;
        if (pending || l->constant != 0.0) {
            // The copy is flattened instead of the operand, so the caller's expression keeps its
            // pending state and constant.
            PyRef c = call_method(le, k::copy);
            if (!c || !call_method(c.get(), k::flatten)) return -1;
            if (mle::expect_le(c.get()) < 0) return -1;
            // The constant is moved out of the copy before the builder sees it. For a constant of
            // 3.0 the builder gets the copy with constant 0.0, and a constant tree for 3.0 is
            // appended after its terms.
            double constant = mle::as_le(c.get())->constant;
            mle::as_le(c.get())->constant = 0.0;
            if (extend_terms(out, call(b.lin_terms.get(), {c.get()}).get()) < 0) return -1;
            // A zero constant adds no term.
            if (constant == 0.0) return 0;
            PyRef f = steal(PyFloat_FromDouble(constant));
            PyRef t = f ? call(b.constant.get(), {f.get()}) : PyRef();
            return t ? PyList_Append(out, t.get()) : -1;
        }
    }
    return extend_terms(out, call(b.lin_terms.get(), {le}).get());
}

// Puts the linear terms first and the quadratic terms after them in one list, then joins them into
// one tree.
PyObject *quad_cell_tree(const QuadBuilders &b, PyObject *qe, PyObject *le) {
    PyRef terms = steal(PyList_New(0));
    if (!terms || linear_terms(b, le, terms.get()) < 0) return nullptr;
    if (extend_terms(terms.get(), call(b.quad_terms.get(), {qe}).get()) < 0) return nullptr;
    // A single term is returned as it is, with a new reference, instead of being wrapped in a
    // one-argument sum. For example, a cell holding only x*y gives that product tree.
    if (PyList_GET_SIZE(terms.get()) == 1) return Py_NewRef(PyList_GET_ITEM(terms.get(), 0));
    PyRef args = steal(PyList_AsTuple(terms.get()));
    return args ? PyObject_Call(b.plus.get(), args.get(), nullptr) : nullptr;
}

// Pairs the quadratic and linear parts cell by cell. In compact form, one quadratic expression is
// extracted and placed in every cell of a new array of the value's shape. Otherwise the _qearr
// array is used directly. The linear part is expanded to full form when it is compact.
PyRef quad_trees(PyObject *value) {
    int compact = truth_of(value, k::is_compact);
    if (compact < 0) return {};
    PyRef qe;
    if (compact) {
        PyRef shape = k::shape.get(value);
        std::vector<npy_intp> dims;
        if (!shape || !mle::read_dims(shape.get(), dims)) return {};
        PyRef one = call_method(value, k::extract_quadexpr);
        qe = one ? detail::new_objects((int)dims.size(), dims.data()) : PyRef();
        if (!qe) return {};
        PyArrayObject *q = (PyArrayObject *)qe.get();
        PyObject **cell = reinterpret_cast<PyObject **>(PyArray_DATA(q));
        // Each cell gets its own reference to the same extracted expression.
        for (npy_intp i = 0, n = PyArray_SIZE(q); i < n; i++) cell[i] = Py_NewRef(one.get());
    } else {
        qe = object_attr_array(value, k::qearr);
        if (!qe) return {};
    }
    PyRef le = k::ndle.get(value);
    if (!le) return {};
    int lc = truth_of(le.get(), k::is_compact);
    if (lc < 0) return {};
    // `le` is replaced by its full form, so _learr is read from the expanded expression.
    if (lc && !(le = call_method(le.get(), k::to_full))) return {};
    PyRef learr = object_attr_array(le.get(), k::learr);
    if (!learr) return {};
    // Shapes must match exactly, with no broadcasting, because map_pair walks both arrays
    // together.
    PyArrayObject *Q = (PyArrayObject *)qe.get(), *L = (PyArrayObject *)learr.get();
    bool same = PyArray_NDIM(Q) == PyArray_NDIM(L) &&
                PyArray_CompareLists(PyArray_DIMS(Q), PyArray_DIMS(L), PyArray_NDIM(Q));
    ZVK_ASSERT(same, PyRef());
    if (!same) {
        PyErr_SetString(PyExc_ValueError,
                        "the quadratic and linear parts of the MQuadExpr differ in shape");
        return {};
    }
    // The builders are fetched once here instead of once per cell.
    QuadBuilders b{builder("_linexpr_terms"), builder("_quadexpr_terms"), builder("_from_plus"),
                   builder("_from_constant")};
    if (!b.lin_terms || !b.quad_terms || !b.plus || !b.constant) return {};
    return map_pair(Q, L, [&](PyObject *q, PyObject *l) { return quad_cell_tree(b, q, l); });
}

// One constant tree per cell, each cell read by float() first.
PyRef constant_trees(PyObject *value) {
    PyRef b = builder("_from_constant");
    // The conversion runs only after the builder lookup succeeded. A failure of either one leaves
    // `arr` empty.
    PyRef arr = b ? as_object_array(value) : PyRef();
    if (!arr) return {};
    return map_cells((PyArrayObject *)arr.get(), [&](PyObject *cell) -> PyObject * {
        // A cell that float() rejects makes the callback return null, which reports that error for
        // the whole mapping.
        PyRef f = steal(PyNumber_Float(cell));
        return f ? PyObject_CallOneArg(b.get(), f.get()) : nullptr;
    });
}

// Every tree of `trees` wrapped in a new NLExpr, the result constructed by `cls`.
PyRef wrap_trees(PyObject *cls, PyObject *trees) {
    // Each tree becomes an NLExpr, and the array of them is passed to `cls`, which builds the
    // result.
    PyRef nl = g::NLExpr.get();
    if (!nl) return {};
    PyRef cells = map_cells((PyArrayObject *)trees, [&](PyObject *t) {
        return PyObject_CallOneArg(nl.get(), t);
    });
    return cells ? call(cls, {cells.get()}) : PyRef();
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

namespace detail {

// Follows numpy broadcasting: shapes are right-aligned and missing leading dimensions count as 1.
// For (3,1) and (4,), n=2. At i=0 da=3 and db=1, giving 3. At i=1 da=1 and db=4, giving 4. The
// result is (3,4).
bool broadcast_dims(PyArrayObject *a, PyArrayObject *b, std::vector<npy_intp> &out) {
    int na = PyArray_NDIM(a), nb = PyArray_NDIM(b), n = na > nb ? na : nb;
    out.assign((size_t)n, 1);
    for (int i = 0; i < n; i++) {
        npy_intp da = i < n - na ? 1 : PyArray_DIM(a, i - (n - na));
        npy_intp db = i < n - nb ? 1 : PyArray_DIM(b, i - (n - nb));
        if (da != db && da != 1 && db != 1) {
            // The message is formatted only if both shape tuples could be built; otherwise the
            // tuple-creation error stays set.
            PyRef sa = steal(PyArray_IntTupleFromIntp(na, PyArray_DIMS(a)));
            PyRef sb = sa ? steal(PyArray_IntTupleFromIntp(nb, PyArray_DIMS(b))) : PyRef();
            if (sb)
                PyErr_Format(PyExc_ValueError,
                             "operands could not be broadcast together with shapes %R %R",
                             sa.get(), sb.get());
            return false;
        }
        // When da is 1 the other size wins, including db=1, which keeps 1.
        out[(size_t)i] = da == 1 ? db : da;
    }
    return true;
}

}  // namespace detail

PyRef cells_of(PyObject *self) {
    PyRef a = k::nlearr.get(self);
    if (!a || !np::ensure()) return {};
    // The dtype is checked because callers read the array data directly as PyObject pointers.
    if (!PyArray_Check(a.get()) || PyArray_TYPE((PyArrayObject *)a.get()) != NPY_OBJECT) {
        PyErr_Format(PyExc_TypeError,
                     "the element array _nlearr must be a numpy array of dtype object, not %.200s",
                     Py_TYPE(a.get())->tp_name);
        return {};
    }
    return a;
}

PyRef as_object_array(PyObject *o) {
    if (!np::ensure()) return {};
    // An existing object array is returned as the same object, so changes through it reach `o`.
    if (PyArray_Check(o) && PyArray_TYPE((PyArrayObject *)o) == NPY_OBJECT) return borrow(o);
    PyArray_Descr *d = PyArray_DescrFromType(NPY_OBJECT);
    if (!d) return {};
    // PyArray_FromAny steals the reference to `d`, so the descriptor is not released here.
    return steal(PyArray_FromAny(o, d, 0, 0, 0, nullptr));
}

// Returns attribute `name` of _ExprTree, or an empty PyRef with the error set.
PyRef builder(const char *name) {
    PyRef tree = g::ExprTree.get();
    return tree ? getattr_name(tree.get(), name) : PyRef();
}

PyRef wrap(PyObject *arr) {
    PyRef cls = names::MNLExpr.get();
    return cls ? call(cls.get(), {arr}) : PyRef();
}

PyRef root_of(PyObject *cell) {
    // The reader is static, so it is built once on the first call and shared by all later calls.
    static FieldReader reader(k::root);
    return reader.get(cell);
}

// Returns the tree a cell will hold: its staged tree if one is staged, otherwise its current
// _root. A cell selected twice therefore sees the tree staged for it earlier.
PyRef Rebinder::current(PyObject *cell) {
    int r = PyObject_IsInstance(cell, cls_);
    // r < 0 keeps the error set by PyObject_IsInstance; r == 0 sets a TypeError.
    if (r <= 0) {
        if (r == 0)
            PyErr_Format(PyExc_TypeError, "an MNLExpr cell must be an NLExpr, not %.200s",
                         Py_TYPE(cell)->tp_name);
        return {};
    }
    auto at = at_.find(cell);
    if (at != at_.end()) return pairs_[at->second].second;
    return root_of(cell);
}

// at_ maps each cell to its index in pairs_. Staging the same cell again replaces its tree, so the
// last tree wins while the cell keeps its first position in the commit order.
int Rebinder::stage(PyObject *cell, PyRef tree) {
    try {
        auto [at, fresh] = at_.emplace(cell, pairs_.size());
        if (fresh)
            pairs_.emplace_back(borrow(cell), std::move(tree));
        else
            pairs_[at->second].second = std::move(tree);
    } catch (const std::bad_alloc &) {
        // A failed container allocation is turned into a Python MemoryError instead of letting the
        // C++ exception escape into the interpreter.
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Writes the staged trees to _root in staging order, returning -1 at the first failed write.
int Rebinder::commit() {
    for (auto &[cell, tree] : pairs_)
        if (k::root.set(cell.get(), tree.get()) < 0) return -1;
    return 0;
}

PyRef scalar_tree(PyObject *value) {
    PyRef nl = g::NLExpr.get();
    // The static name makes every call use NLExpr._coerce_to_exprtree(value).
    static Attr coerce_name("_coerce_to_exprtree");
    return nl ? call_method(nl.get(), coerce_name, {value}) : PyRef();
}

// Returns 1 for any ndarray or any instance of the array classes, 0 otherwise, and -1 on error.
// When `reflected` is set, the loop stops before MNLExpr, which is last, so an MNLExpr does not
// count.
int is_array_operand(PyObject *other, bool reflected) {
    if (!np::ensure()) return -1;
    if (PyArray_Check(other)) return 1;
    Global *arrays[] = {&names::MVar, &names::MLinExpr, &names::MQuadExpr, &names::MNLExpr};
    for (Global *cls : arrays) {
        if (reflected && cls == &names::MNLExpr) break;
        int r = isinstance_global(other, *cls);
        if (r) return r;
    }
    return 0;
}

// `out` is set to Array before the array test and to Scalar after it. Var, LinExpr, QuadExpr,
// NLExpr and numbers keep Scalar; anything else is Refused. The return value is 0 once classified,
// -1 on error.
int classify(PyObject *other, bool reflected, Operand *out) {
    int r = is_array_operand(other, reflected);
    if (r < 0) return -1;
    *out = Operand::Array;
    if (r) return 0;
    *out = Operand::Scalar;
    r = isinstance_global(other, names::Var);
    if (r) return r < 0 ? -1 : 0;
    if (mle::is_linexpr(other) || PyObject_TypeCheck(other, QuadExprType)) return 0;
    if ((r = isinstance_global(other, g::NLExpr))) return r < 0 ? -1 : 0;
    // is_number can fail too, so its negative result is passed on.
    if ((r = mle::is_number(other)) < 0) return -1;
    if (!r) *out = Operand::Refused;
    return 0;
}

// Turns an array operand into an object array of trees of the same shape. It tests MNLExpr, MVar,
// MLinExpr, MQuadExpr and then plain ndarray, in that order, and raises TypeError for anything
// else.
PyRef coerce(PyObject *value) {
    if (!np::ensure()) return {};
    int r = isinstance_global(value, names::MNLExpr);
    if (r < 0) return {};
    if (r) {
        PyRef cells = cells_of(value);
        if (!cells) return {};
        // The cells' own root trees are taken rather than copies, and release() hands each
        // reference to the new array.
        return map_cells((PyArrayObject *)cells.get(),
                         [](PyObject *c) { return root_of(c).release(); });
    }
    if ((r = isinstance_global(value, names::MVar)) < 0) return {};
    if (r) {
        PyRef b = builder("_from_var");
        PyRef arr = b ? object_attr_array(value, k::vararr) : PyRef();
        if (!arr) return {};
        return map_cells((PyArrayObject *)arr.get(),
                         [&](PyObject *v) { return PyObject_CallOneArg(b.get(), v); });
    }
    if ((r = isinstance_global(value, names::MLinExpr)) < 0) return {};
    if (r) {
        PyRef b = builder("_from_linexpr");
        int compact = b ? truth_of(value, k::is_compact) : -1;
        if (compact < 0) return {};
        // the operand itself stays compact: its full form is a new expression
        PyRef full = compact ? call_method(value, k::to_full) : borrow(value);
        PyRef arr = full ? object_attr_array(full.get(), k::learr) : PyRef();
        if (!arr) return {};
        return map_cells((PyArrayObject *)arr.get(),
                         [&](PyObject *le) { return PyObject_CallOneArg(b.get(), le); });
    }
    if ((r = isinstance_global(value, names::MQuadExpr)) < 0) return {};
    if (r) return quad_trees(value);
    // A plain ndarray becomes constant trees, each cell converted by float() first.
    if (PyArray_Check(value)) return constant_trees(value);
    PyRef text = mle::format_text(value);
    if (text) PyErr_Format(PyExc_TypeError, "Unsupported operand '%U'", text.get());
    return {};
}

// ---------------------------------------------------------------- entry points

PyObject *ep_coerce(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // Module entry exposing coerce as _coerce_to_exprtree_array(value).
    static Signature<1> sig{"_coerce_to_exprtree_array", {"value"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return coerce(v[0]).release();
}

// Builds `cls` from any array-like: each cell goes to NLExpr._from_constant as it is, without the
// float() conversion that constant_trees applies.
PyObject *ep_from_ndarray(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_from_ndarray", {"fromobj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef nl = g::NLExpr.get();
    static Attr from_constant("_from_constant");
    PyRef b = nl ? from_constant.get(nl.get()) : PyRef();
    PyRef arr = b ? as_object_array(v[0]) : PyRef();
    if (!arr) return nullptr;
    PyRef cells = map_cells((PyArrayObject *)arr.get(),
                            [&](PyObject *c) { return PyObject_CallOneArg(b.get(), c); });
    return cells ? call(cls, {cells.get()}).release() : nullptr;
}

PyObject *ep_from_mvar(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_from_mvar", {"fromobj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // The _vararr read comes first; each variable then becomes an NLExpr through NLExpr._from_var.
    PyRef arr = object_attr_array(v[0], k::vararr);
    PyRef nl = arr ? g::NLExpr.get() : PyRef();
    static Attr from_var("_from_var");
    PyRef b = nl ? from_var.get(nl.get()) : PyRef();
    if (!b) return nullptr;
    PyRef cells = map_cells((PyArrayObject *)arr.get(),
                            [&](PyObject *c) { return PyObject_CallOneArg(b.get(), c); });
    return cells ? call(cls, {cells.get()}).release() : nullptr;
}

// Shared body for the expression constructors: coerce the argument into trees, then wrap each tree
// in an NLExpr and build `cls`. Name only sets the name used by argument parsing.
template <MemberName Name>
PyObject *ep_from_expr(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{Name.text, {"fromobj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef trees = coerce(v[0]);
    return trees ? wrap_trees(cls, trees.get()).release() : nullptr;
}

PyObject *ep_from_mlinexpr(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    return ep_from_expr<"_from_mlinexpr">(cls, args, nargs, kw);
}

PyObject *ep_from_mquadexpr(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kw) {
    return ep_from_expr<"_from_mquadexpr">(cls, args, nargs, kw);
}

}  // namespace zvk::gridexpr::nle
