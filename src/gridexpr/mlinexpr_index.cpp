// MLinExpr element access: indexing that shares or copies elements, item(), and assignment.
#include "mlinexpr.h"

namespace zvk::gridexpr::mle {

namespace {

// The index with a trailing Ellipsis, so that numpy always returns an array; an index that
// already holds one is used as it is.
PyRef with_ellipsis(PyObject *obj) {
    // A bare Ellipsis is already a complete index, so it is returned as given.
    if (obj == Py_Ellipsis) return borrow(obj);
    // Only an exact tuple is extended item by item. Any other index, a list included, counts as
    // one item and is packed with the Ellipsis, so [1, 2] becomes ([1, 2], ...).
    if (PyTuple_CheckExact(obj)) {
        Py_ssize_t n = PyTuple_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; i++)
            if (PyTuple_GET_ITEM(obj, i) == Py_Ellipsis) return borrow(obj);
        // For example, (0, slice) of size 2 becomes the 3-tuple (0, slice, ...). Each item takes a
        // new reference because PyTuple_SET_ITEM steals the one it is given.
        PyRef t = steal(PyTuple_New(n + 1));
        if (!t) return {};
        for (Py_ssize_t i = 0; i < n; i++)
            PyTuple_SET_ITEM(t.get(), i, Py_NewRef(PyTuple_GET_ITEM(obj, i)));
        PyTuple_SET_ITEM(t.get(), n, Py_NewRef(Py_Ellipsis));
        return t;
    }
    return steal(PyTuple_Pack(2, obj, Py_Ellipsis));
}

// The selected cells as an object array holding the very element objects.
PyRef selection(PyObject *self, PyObject *obj, bool add_ellipsis) {
    // Indexing the element array itself is what makes the result hold the same element objects
    // rather than copies of them.
    PyRef learr = object_learr(self);
    if (!learr) return {};
    PyRef idx = add_ellipsis ? with_ellipsis(obj) : borrow(obj);
    PyRef sel = idx ? steal(PyObject_GetItem(learr.get(), idx.get())) : PyRef();
    if (!sel) return {};
    // A single selected element comes back as a bare object. zero_d wraps it in a 0-d array, so
    // every caller can iterate the selection the same way.
    if (!PyArray_Check(sel.get())) sel = zero_d(sel.get());
    // Callers read each cell as a PyObject pointer, so the selection must pass
    // checked_object_array before it is returned.
    if (!sel || !checked_object_array(sel.get(), "the selection")) return {};
    return sel;
}

// New content for one target element, staged so that nothing is written before every
// target and every value has been checked.
struct Staged {
    // Holding a reference to the target keeps it alive until commit, even if the assignment drops
    // it from the array meanwhile.
    PyRef target;
    double constant;
    PyRef coeffs, vars;
};

// commit runs only after every element has been staged, so a failure while staging leaves all
// targets unchanged. The lists are moved out, which leaves each Staged empty afterwards.
void commit(std::vector<Staged> &staged) {
    for (Staged &s : staged)
        set_le_fields(as_le(s.target.get()), s.constant, std::move(s.coeffs), std::move(s.vars));
}

// The whole expression of `le` in its term fields: a copy of it is flattened when it holds
// pending content, so the caller's value is left as it is.
PyRef flat_source(PyObject *le) {
    LinExprObject *l = as_le(le);
    // An expression with no pending content (null or None) already has all of its terms in its
    // fields and is used directly.
    if (!l->pending || l->pending == Py_None) return borrow(le);
    // Only the copy is flattened, so the caller's expression keeps its pending content. expect_le
    // then checks that the copy is still a LinExpr.
    PyRef c = call_method(le, k::copy);
    if (!c || !call_method(c.get(), k::flatten)) return {};
    if (expect_le(c.get()) < 0) return {};
    return c;
}

bool stage_copy(std::vector<Staged> &out, PyObject *target, PyObject *src) {
    LinExprObject *s = as_le(src);
    // PySequence_List builds new lists, so each target gets lists of its own and is not tied to
    // the source or to other targets. A null field is passed as None, which makes PySequence_List
    // fail.
    PyRef c = steal(PySequence_List(s->coeffs ? s->coeffs : Py_None));
    // The vars list is built only after the coeffs list has succeeded.
    PyRef v = c ? steal(PySequence_List(s->vars ? s->vars : Py_None)) : PyRef();
    if (!v) return false;
    out.push_back({borrow(target), s->constant, std::move(c), std::move(v)});
    return true;
}

int setitem_linexpr(PyObject *self, PyObject *obj, PyObject *value) {
    // Only a LinExpr is accepted here; setitem turns a Var into a LinExpr before calling this.
    if (!is_linexpr(value)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'value' has incorrect type (expected %.200s, got %.200s)",
                     LinExprType->tp_name, Py_TYPE(value)->tp_name);
        return -1;
    }
    if (!np::ensure()) return -1;
    // The source is flattened once, and each target then gets its own copy of the source's lists.
    PyRef src = flat_source(value);
    PyRef sel = src ? selection(self, obj, true) : PyRef();
    if (!sel) return -1;
    PyArrayObject *S = (PyArrayObject *)sel.get();
    // Every selected cell must be a LinExpr before anything is staged, so a mixed selection writes
    // nothing.
    if (all_linexpr(S) < 0) return -1;
    std::vector<Staged> staged;
    int rc = np::for_each_object_readonly(S, [&](PyObject *o) {
        if (o == value) return 0;  // already holds the value
        // An index that repeats a position stages the same target more than once; every copy is
        // identical, so the result is the same.
        return stage_copy(staged, o, src.get()) ? 0 : -1;
    });
    if (rc < 0) return -1;
    commit(staged);
    return 0;
}

int setitem_mlinexpr(PyObject *self, PyObject *obj, PyObject *value) {
    if (!np::ensure()) return -1;
    PyRef sel = selection(self, obj, true);
    if (!sel) return -1;
    PyRef vlearr = k::learr.get(value);
    PyRef match = vlearr ? g::all_refs_match.get() : PyRef();
    // When g::all_refs_match reports that the selection and the value's element array match, the
    // function returns without writing anything.
    PyRef same = match ? call(match.get(), {sel.get(), vlearr.get()}) : PyRef();
    if (!same) return -1;
    int is_same = PyObject_IsTrue(same.get());
    if (is_same < 0) return -1;
    if (is_same) return 0;
    // The value is read from a copy, so an overlapping source gives its elements from
    // before the assignment and the caller's value is never touched.
    PyRef vcopy = copy_expr(value);
    PyRef src = vcopy ? object_learr(vcopy.get()) : PyRef();
    if (!src) return -1;
    std::vector<std::pair<PyRef, PyRef>> pairs;
    // NPY_ITER_NO_BROADCAST on the selection lets the source broadcast onto the selection's shape,
    // but the selection never grows. A shape that does not fit fails here, before anything is
    // staged.
    int rc = pair_loop((PyArrayObject *)sel.get(), NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST,
                       (PyArrayObject *)src.get(), NPY_ITER_READONLY, 0, nullptr,
                       NPY_SAFE_CASTING, [&](char *pa, char *pb) {
                           // cell_obj reads the object pointer stored in each cell; both the
                           // target and the source must be LinExprs.
                           PyObject *t = cell_obj(pa), *s = cell_obj(pb);
                           if (expect_le(t) < 0 || expect_le(s) < 0) return -1;
                           // Pairs are only collected during the iteration; flattening and copying
                           // take place after it ends.
                           pairs.emplace_back(borrow(t), borrow(s));
                           return 0;
                       });
    if (rc < 0) return -1;
    std::vector<Staged> staged;
    staged.reserve(pairs.size());
    // Each source element is flattened separately and its lists are copied. Any failure returns
    // before commit, leaving every target unchanged.
    for (auto &[t, s] : pairs) {
        PyRef flat = flat_source(s.get());
        if (!flat || !stage_copy(staged, t.get(), flat.get())) return -1;
    }
    commit(staged);
    return 0;
}

int setitem_iaddable(PyObject *self, PyObject *obj, PyObject *value) {
    if (!np::ensure()) return -1;
    PyRef sel = selection(self, obj, true);
    if (!sel) return -1;
    PyArrayObject *S = (PyArrayObject *)sel.get();
    if (all_linexpr(S) < 0) return -1;
    // The value is added into fresh elements of the selection's shape; the targets take
    // their content only once that succeeded, once per target even when an index repeats.
    PyRef cls = borrow(mlinexpr_class());
    // tmp is an MLinExpr of zeros with exactly the selection's dimensions, including 0-d for a
    // single cell.
    PyRef tmp = cls ? zeros_full_dims(cls.get(), PyArray_NDIM(S), PyArray_DIMS(S)) : PyRef();
    if (!tmp) return -1;
    PyRef r = iadd(tmp.get(), value);
    if (!r) return -1;
    // iadd must return tmp itself; a different result means the value cannot be added in place,
    // which is reported as a TypeError.
    if (r.get() != tmp.get()) {
        PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for +=: 'MLinExpr' and '%.100s'",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    PyRef tl = object_learr(tmp.get());
    if (!tl) return -1;
    PyArrayObject *T = (PyArrayObject *)tl.get();
    // Broadcasting during iadd can enlarge tmp. For example, a selection of shape (3,) with a
    // value of shape (2, 3) gives 6 elements against 3 targets.
    if (PyArray_SIZE(T) != PyArray_SIZE(S)) {
        PyErr_SetString(PyExc_ValueError, "the assigned value changed the selection's shape");
        return -1;
    }
    std::vector<PyRef> sources;
    sources.reserve((size_t)PyArray_SIZE(T));
    // The sources are collected in T's iteration order and matched to S's cells by position
    // through `at` in the loop below.
    int rc = np::for_each_object_readonly(T, [&](PyObject *o) {
        // A null cell is passed as None, so expect_le raises an error instead of the code reading
        // a missing object.
        PyObject *e = o ? o : Py_None;
        if (expect_le(e) < 0) return -1;
        PyRef flat = flat_source(e);
        if (!flat) return -1;
        sources.push_back(std::move(flat));
        return 0;
    });
    if (rc < 0) return -1;
    std::vector<Staged> staged;
    staged.reserve(sources.size());
    size_t at = 0;
    rc = np::for_each_object_readonly(S, [&](PyObject *o) {
        LinExprObject *s = as_le(sources[at++].get());
        // The fresh elements are private: their lists move to the targets as they are.
        staged.push_back({borrow(o), s->constant,
                          borrow(s->coeffs ? s->coeffs : Py_None),
                          borrow(s->vars ? s->vars : Py_None)});
        if (!PyList_Check(staged.back().coeffs.get()) || !PyList_Check(staged.back().vars.get())) {
            PyErr_SetString(PyExc_TypeError, "a LinExpr whose terms are not lists");
            return -1;
        }
        return 0;
    });
    if (rc < 0) return -1;
    commit(staged);
    return 0;
}

// ValueError("Cannot assign <type> to MLinExpr"), the error being handled as its context.
void cannot_assign(PyObject *value) {
    // The exception raised by the failed conversion is taken out first and then attached as the
    // context of the ValueError. If str() of the type or the message building fails, that error is
    // raised instead.
    PyObject *cause = PyErr_GetRaisedException();
    PyRef tname = steal(PyObject_Str((PyObject *)Py_TYPE(value)));
    if (tname) {
        PyRef msg = steal(PyUnicode_FromFormat("Cannot assign %U to MLinExpr", tname.get()));
        if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
    }
    set_context(cause);
}

int setitem(PyObject *self, PyObject *obj, PyObject *value) {
    // self is put in full form first, since every branch below writes its elements.
    if (!np::ensure() || convert_to_full(self) < 0) return -1;
    // Values are tried in order: LinExpr, Var (turned into a LinExpr), MVar or ndarray, MLinExpr,
    // numpy scalar, and finally anything numpy can cast to float64.
    if (is_linexpr(value)) return setitem_linexpr(self, obj, value);
    PyRef var = names::Var.get();
    if (!var) return -1;
    int r = PyObject_IsInstance(value, var.get());
    if (r < 0) return -1;
    if (r) {
        PyRef le = steal(PyObject_CallOneArg((PyObject *)LinExprType, value));
        return le ? setitem_linexpr(self, obj, le.get()) : -1;
    }
    PyRef mvar = names::MVar.get();
    if (!mvar || (r = PyObject_IsInstance(value, mvar.get())) < 0) return -1;
    if (r || PyArray_Check(value)) return setitem_iaddable(self, obj, value);
    PyRef mle = borrow(mlinexpr_class());
    if (!mle || (r = PyObject_IsInstance(value, mle.get())) < 0) return -1;
    if (r) {
        // A compact value is assigned from a converted copy, so the caller's value stays compact.
        int c = is_compact(value);
        if (c < 0) return -1;
        PyRef v = borrow(value);
        if (c) {
            v = copy_expr(value);
            if (!v || convert_to_full(v.get()) < 0) return -1;
        }
        return setitem_mlinexpr(self, obj, v.get());
    }
    PyRef isscalar = names::_isscalar.get();
    PyRef s = isscalar ? call(isscalar.get(), {value}) : PyRef();
    if (!s) return -1;
    int num = PyObject_IsTrue(s.get());
    if (num < 0) return -1;
    if (num) return setitem_iaddable(self, obj, value);
    if (value == Py_None) {  // numpy would read None as NaN
        PyErr_SetString(PyExc_ValueError, "Cannot assign <class 'NoneType'> to MLinExpr");
        return -1;
    }
    // Any other value becomes a float64 array of any rank; NPY_ARRAY_FORCECAST lets numpy apply
    // casts it would not make safely.
    PyRef conv = steal(PyArray_FROMANY(value, NPY_DOUBLE, 0, 0, NPY_ARRAY_FORCECAST));
    if (!conv) {
        cannot_assign(value);
        return -1;
    }
    return setitem_iaddable(self, obj, conv.get());
}

}  // namespace

// ---------------------------------------------------------------- entry points

static PyRef getitem(PyObject *self, PyObject *obj) {
    // Indexing always works on the full form, so a compact self is converted first.
    if (convert_to_full(self) < 0) return {};
    PyRef learr = k::learr.get(self);
    PyRef r = learr ? steal(PyObject_GetItem(learr.get(), obj)) : PyRef();
    if (!r) return {};
    PyRef cls = borrow(mlinexpr_class());
    if (!cls) return {};
    // A single element is wrapped as a 0-d MLinExpr; it shares the element object with self.
    if (!PyArray_Check(r.get())) {
        PyRef arr = zero_d(r.get());
        return arr ? new_full(cls.get(), arr.get()) : PyRef();
    }
    PyRef wrapped = new_full(cls.get(), r.get());
    if (!wrapped) return {};
    // A result that shares memory with the element array (e.g. learr[1:3]) is returned with its
    // shared elements, so changes through it reach self. Any other result, e.g. learr[[0, 0]],
    // goes through copy_expr.
    bool view = PyArray_Check(learr.get()) &&
                shares_memory((PyArrayObject *)r.get(), (PyArrayObject *)learr.get());
    if (view) return wrapped;
    return copy_expr(wrapped.get());
}

const FastFn ep_getitem = binary_entry<"__getitem__", "obj", getitem, np::ensure>;

static PyRef item(PyObject *self) {
    int c = is_compact(self);
    if (c < 0) return {};
    // A compact self is read through to_full, and convert_to_full is not called on it.
    PyRef full = c ? to_full(self) : borrow(self);
    PyRef learr = full ? k::learr.get(full.get()) : PyRef();
    // numpy's item() raises unless the array has exactly one element. That element is copied, so
    // the caller cannot change self through it.
    PyRef one = learr ? call_method(learr.get(), keys::item) : PyRef();
    return one ? call_method(one.get(), k::copy) : PyRef();
}

const FastFn ep_item = unary_entry<"item", item, np::ensure>;

PyObject *ep_setitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // Three positional-or-keyword parameters, all three required.
    static Signature<3> sig{"__setitem__", {"self", "obj", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (setitem(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The macro declares sig and v in the caller's scope and returns nullptr from the caller on bad
// arguments.
#define MLE_OBJ_VALUE(fname)                                             \
    static Signature<3> sig{fname, {"self", "obj", "value"}, 3};         \
    PyObject *v[3];                                                      \
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;

PyObject *ep_setitem_linexpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kw) {
    // The underscore entry points call their path directly, skipping setitem's type dispatch and
    // its convert_to_full on self.
    MLE_OBJ_VALUE("_setitem_linexpr");
    if (setitem_linexpr(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *ep_setitem_mlinexpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kw) {
    MLE_OBJ_VALUE("_setitem_mlinexpr");
    if (setitem_mlinexpr(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *ep_setitem_iaddable(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kw) {
    MLE_OBJ_VALUE("_setitem_iaddable");
    if (setitem_iaddable(self, v[1], v[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace zvk::gridexpr::mle
