// The module's array routines: hstack, vstack and concatenate of matrix objects.
#include "mnlexpr.h"

namespace zvk::gridexpr {

namespace {

namespace key {
// These are attribute and method names read from Python objects; coerce is read from the MNLExpr
// class itself, and constrarr serves both MConstr and MGenConstr.
Attr is_compact("_is_compact"), to_full("_to_full"), copy_full("_copy_full"),
    zeros_full("_zeros_full"), from_mvar("_from_mvar"), learr("_learr"), qearr("_qearr"),
    ndle("_ndle"), vararr("_vararr"), constrarr("_constrarr"), qconstrarr("_qconstrarr"),
    coerce("_coerce_to_exprtree_array");
}
// These names are resolved in the module namespace on each get(), so apply_routine and stack_with
// run whatever _copy_learr, _copy_learr_qearr and _apply_array_manipulation_routine are bound to
// at call time, normally the native functions registered below.
Global copy_learr_fn("_copy_learr"), copy_learr_qearr_fn("_copy_learr_qearr"),
    apply_fn("_apply_array_manipulation_routine");

int truth_attr(PyObject *o, Attr &a) {
    // Returns 1 or 0 by the attribute's truth, or -1 with a Python error set when the lookup or
    // the truth test fails.
    PyRef v = a.get(o);
    return v ? PyObject_IsTrue(v.get()) : -1;
}

// `assert isinstance(obj, cls)`, evaluated only while assertions run.
int assert_instance(PyObject *obj, Global &cls) {
    // With debugging off, no isinstance call is made at all.
    if (!debug_enabled) return 0;
    int r = mle::isinstance_global(obj, cls);
    if (r < 0) return -1;
    ZVK_ASSERT(r, -1);
    return 0;
}

// The obj's full form as a new expression: `_to_full()` when compact, else `_copy_full()`.
PyRef full_copy(PyObject *obj, Global &cls) {
    // The compactness test runs before the debug check, and either failure returns an empty PyRef
    // with the error already set.
    int c = truth_attr(obj, key::is_compact);
    if (c < 0 || assert_instance(obj, cls) < 0) return {};
    return call_method(obj, c ? key::to_full : key::copy_full);
}

PyRef zeros_full_like(Global &cls, PyObject *obj) {
    // Each step runs only if the previous one succeeded, so an empty PyRef carries the first error
    // out. For example, an ndarray of shape (3,) gives cls._zeros_full((3,)), then zeros += obj.
    PyRef c = cls.get();
    PyRef shape = c ? keys::shape.get(obj) : PyRef();
    PyRef zeros = shape ? call_method(c.get(), key::zeros_full, {shape.get()}) : PyRef();
    return zeros ? steal(PyNumber_InPlaceAdd(zeros.get(), obj)) : PyRef();
}

PyRef copy_learr(PyObject *obj) {
    // numpy's C API must be imported before PyArray_Check can be used.
    if (!np::ensure()) return {};
    PyRef copy;
    // There are three routes to a full MLinExpr: an ndarray is added onto zeros, an MVar goes
    // through MLinExpr._from_mvar(obj, force_full=True), and any other object is taken as an
    // MLinExpr and fully copied. Only the copy's _learr is returned.
    if (PyArray_Check(obj)) {
        copy = zeros_full_like(names::MLinExpr, obj);
    } else {
        PyRef mvar = names::MVar.get();
        int r = mvar ? PyObject_IsInstance(obj, mvar.get()) : -1;
        if (r < 0) return {};
        if (r) {
            PyRef cls = names::MLinExpr.get();
            PyRef from = cls ? key::from_mvar.get(cls.get()) : PyRef();
            copy = from ? mle::call_kw(from.get(), {obj}, {"force_full"}, {Py_True}) : PyRef();
        } else {
            copy = full_copy(obj, names::MLinExpr);
        }
    }
    return copy ? key::learr.get(copy.get()) : PyRef();
}

PyRef copy_learr_qearr(PyObject *obj) {
    if (!np::ensure()) return {};
    // An ndarray, MVar or MLinExpr counts as linear and is added onto an all-zero full MQuadExpr;
    // anything else is taken as an MQuadExpr and fully copied. The loop stops at the first class
    // that matches.
    bool linear = PyArray_Check(obj);
    for (Global *cls : {&names::MVar, &names::MLinExpr}) {
        if (linear) break;
        PyRef c = cls->get();
        int r = c ? PyObject_IsInstance(obj, c.get()) : -1;
        if (r < 0) return {};
        linear = r;
    }
    PyRef mqe = linear ? zeros_full_like(names::MQuadExpr, obj) : full_copy(obj, names::MQuadExpr);
    PyRef mle = mqe ? key::ndle.get(mqe.get()) : PyRef();
    // The quadratic expression's linear part _ndle can still report compact, so it is expanded
    // with _to_full before its _learr is read.
    int c = mle ? truth_attr(mle.get(), key::is_compact) : -1;
    if (c < 0) return {};
    if (c && !(mle = call_method(mle.get(), key::to_full))) return {};
    PyRef qearr = key::qearr.get(mqe.get());
    PyRef learr = qearr ? key::learr.get(mle.get()) : PyRef();
    if (!learr) return {};
    // In debug runs the two arrays must have the same shape, so that numpyfunc joins them into
    // matching parts of one result.
    if (debug_enabled) {
        PyRef qs = keys::shape.get(qearr.get());
        PyRef ls = qs ? keys::shape.get(learr.get()) : PyRef();
        int same = ls ? PyObject_RichCompareBool(qs.get(), ls.get(), Py_EQ) : -1;
        if (same < 0) return {};
        ZVK_ASSERT(same, PyRef());
    }
    return steal(PyTuple_Pack(2, qearr.get(), learr.get()));
}

// Whether every member is an instance of one of the classes (an ndarray counts when asked).
int all_of(PyObject *members, std::initializer_list<Global *> classes, bool ndarray) {
    // Returns -1 on a failed lookup or isinstance, 0 at the first member that matches none, and 1
    // otherwise. An empty tuple gives 1, so apply_routine picks its first handle class, MVar, for
    // an empty sequence.
    std::vector<PyRef> cls;
    for (Global *g : classes) {
        cls.push_back(g->get());
        if (!cls.back()) return -1;
    }
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(members); i < n; i++) {
        PyRef x = borrow(PyTuple_GET_ITEM(members, i));
        bool ok = ndarray && PyArray_Check(x.get());
        for (size_t j = 0; !ok && j < cls.size(); j++) {
            int r = PyObject_IsInstance(x.get(), cls[j].get());
            if (r < 0) return -1;
            ok = r;
        }
        if (!ok) return 0;
    }
    return 1;
}

// fn(member) for every member, the results in a new list.
template <typename F>
PyRef collect(PyObject *members, F &&fn) {
    Py_ssize_t n = PyTuple_GET_SIZE(members);
    // fn must return a new reference, which PyList_SET_ITEM takes over. On a failure, the slots
    // not yet set stay NULL, which the list's deallocation tolerates.
    PyRef out = steal(PyList_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *r = fn(PyTuple_GET_ITEM(members, i));
        if (!r) return {};
        PyList_SET_ITEM(out.get(), i, r);
    }
    return out;
}

PyRef construct(Global &cls, PyObject *arr) {
    PyRef c = cls.get();
    return c ? mle::call(c.get(), {arr}) : PyRef();
}

PyRef apply_routine(PyObject *numpyfunc, PyObject *tup) {
    if (!np::ensure()) return {};
    // one pass over the caller's sequence, whatever kind of iterable it is
    PyRef members = steal(PySequence_Tuple(tup));
    if (!members) return {};
    PyObject *m = members.get();
    struct Handle {
        Global *cls;
        Attr *arr;
    };
    // Handle classes come first and match only when every member is of that one class, with no
    // ndarrays. The key named is the array each handle exposes; numpyfunc joins those arrays and
    // the result is passed to the class constructor.
    const Handle handles[] = {{&names::MVar, &key::vararr},
                              {&names::MConstr, &key::constrarr},
                              {&names::MQConstr, &key::qconstrarr},
                              {&names::MGenConstr, &key::constrarr}};
    // The first class to match wins. For example, (mvar1, mvar2) joins both _vararr arrays and
    // builds an MVar, while a mix such as (mvar, mconstr) matches none here and falls through.
    for (const Handle &h : handles) {
        int r = all_of(m, {h.cls}, false);
        if (r < 0) return {};
        if (!r) continue;
        PyRef arrs = collect(m, [&](PyObject *x) { return h.arr->get(x).release(); });
        PyRef joined = arrs ? mle::call(numpyfunc, {arrs.get()}) : PyRef();
        return joined ? construct(*h.cls, joined.get()) : PyRef();
    }
    // The expression tiers then widen step by step, and each also takes ndarrays. For example,
    // (mvar, ndarray) fails the MVar handle test but passes here, so each member becomes a full
    // _learr copy and the result is an MLinExpr.
    int r = all_of(m, {&names::MVar, &names::MLinExpr}, true);
    if (r < 0) return {};
    if (r) {
        PyRef fn = copy_learr_fn.get();
        PyRef arrs = fn ? collect(m, [&](PyObject *x) { return mle::call(fn.get(), {x}).release(); })
                        : PyRef();
        PyRef joined = arrs ? mle::call(numpyfunc, {arrs.get()}) : PyRef();
        return joined ? construct(names::MLinExpr, joined.get()) : PyRef();
    }
    if ((r = all_of(m, {&names::MVar, &names::MLinExpr, &names::MQuadExpr}, true)) < 0) return {};
    if (r) {
        PyRef fn = copy_learr_qearr_fn.get();
        PyRef pairs = fn ? collect(m, [&](PyObject *x) { return mle::call(fn.get(), {x}).release(); })
                         : PyRef();
        if (!pairs) return {};
        // The (qearr, learr) pairs are split into two tuples in member order, so numpyfunc joins
        // the quadratic and linear parts alike. The result is MQuadExpr(qearr=...,
        // ndle=MLinExpr(learr)).
        Py_ssize_t n = PyList_GET_SIZE(pairs.get());
        PyRef qearrs = steal(PyTuple_New(n)), learrs = steal(PyTuple_New(n));
        if (!qearrs || !learrs) return {};
        for (Py_ssize_t i = 0; i < n; i++) {
            PyRef two[2];
            if (!mle::unpack2(PyList_GET_ITEM(pairs.get(), i), two)) return {};
            PyTuple_SET_ITEM(qearrs.get(), i, two[0].release());
            PyTuple_SET_ITEM(learrs.get(), i, two[1].release());
        }
        PyRef qearr = mle::call(numpyfunc, {qearrs.get()});
        PyRef learr = qearr ? mle::call(numpyfunc, {learrs.get()}) : PyRef();
        PyRef ndle = learr ? construct(names::MLinExpr, learr.get()) : PyRef();
        PyRef cls = ndle ? names::MQuadExpr.get() : PyRef();
        return cls ? mle::call_kw(cls.get(), {}, {"qearr", "ndle"}, {qearr.get(), ndle.get()})
                   : PyRef();
    }
    // In the widest tier, each member is coerced by MNLExpr._coerce_to_exprtree_array and the
    // results are joined. Every cell of the joined object array is then wrapped as NLExpr(tree)
    // before the MNLExpr is built.
    if ((r = all_of(m, {&names::MVar, &names::MLinExpr, &names::MQuadExpr, &names::MNLExpr},
                    true)) < 0)
        return {};
    if (r) {
        PyRef cls = names::MNLExpr.get();
        PyRef coerce = cls ? key::coerce.get(cls.get()) : PyRef();
        PyRef arrs = coerce ? collect(m, [&](PyObject *x) {
            return mle::call(coerce.get(), {x}).release();
        })
                            : PyRef();
        PyRef joined = arrs ? mle::call(numpyfunc, {arrs.get()}) : PyRef();
        PyRef trees = joined ? nle::as_object_array(joined.get()) : PyRef();
        PyRef nl = trees ? nle::g::NLExpr.get() : PyRef();
        PyRef cells = nl ? nle::map_cells((PyArrayObject *)trees.get(), [&](PyObject *t) {
            return PyObject_CallOneArg(nl.get(), t);
        })
                         : PyRef();
        return cells ? construct(names::MNLExpr, cells.get()) : PyRef();
    }
    // Reached when no tier holds, for example an MConstr mixed with an MVar, or a member of any
    // other class.
    PyErr_SetString(PyExc_ValueError, "Invalid types for array manipulation routine");
    return {};
}

// numpy's routine of the name, handed to the dispatcher as it is now in the namespace.
PyRef stack_with(PyObject *numpyfunc, PyObject *tup) {
    PyRef apply = apply_fn.get();
    return apply ? mle::call(apply.get(), {numpyfunc, tup}) : PyRef();
}

PyObject *fn_copy_learr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // obj is the only parameter; it is required and may be passed by keyword.
    static Signature<1> sig{"_copy_learr", {"obj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return copy_learr(v[0]).release();
}

PyObject *fn_copy_learr_qearr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_copy_learr_qearr", {"obj"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return copy_learr_qearr(v[0]).release();
}

PyObject *fn_apply(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_apply_array_manipulation_routine", {"numpyfunc", "tup"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return apply_routine(v[0], v[1]).release();
}

template <MemberName Name>
PyObject *fn_stack(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // Name.text serves both as the name in argument errors and as the numpy attribute fetched, so
    // fn_stack<"vstack"> calls numpy.vstack through the dispatcher.
    static Signature<1> sig{Name.text, {"tup"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef f = numpy_attr(Name.text);
    return f ? stack_with(f.get(), v[0]).release() : nullptr;
}

// concatenate's axis when none is given, also shown as its __defaults__
constexpr long kConcatenateAxis = 0;

PyObject *fn_concatenate(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // Only tup is required; an omitted axis leaves v[1] null and becomes 0. functools.partial
    // binds axis so the dispatcher can call the result with one argument, as it does vstack; for
    // example, axis=1 yields partial(numpy.concatenate, axis=1).
    static Signature<2> sig{"concatenate", {"tup", "axis"}, 1};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef axis = v[1] ? borrow(v[1]) : steal(PyLong_FromLong(kConcatenateAxis));
    PyRef partial = axis ? import_from("functools", "partial") : PyRef();
    PyRef concat = partial ? numpy_attr("concatenate") : PyRef();
    PyRef f = concat ? mle::call_kw(partial.get(), {concat.get()}, {"axis"}, {axis.get()})
                     : PyRef();
    return f ? stack_with(f.get(), v[0]).release() : nullptr;
}

const char kVstackDoc[] =
    "\n    ROUTINE:\n      vstack(tup)\n\n"
    "    PURPOSE:\n      Stack matrix objects vertically, that is row-wise.\n\n"
    "    ARGUMENTS:\n      tup: A sequence of matrix objects (MVar, MLinExpr, MQuadExpr, MNLExpr,\n"
    "        MConstr, MQConstr, MGenConstr) or numeric ndarrays.\n\n"
    "    RETURN VALUE:\n      A matrix object whose class depends on the classes of the inputs.\n\n"
    "    EXAMPLE\n      x = model.addMVar((n, k))\n      y = model.addMVar((m, k))\n"
    "      z = zx.vstack((x, y))   # an MVar of shape (n+m, k)\n";

const char kHstackDoc[] =
    "\n    ROUTINE:\n      hstack(tup)\n\n"
    "    PURPOSE:\n      Stack matrix objects horizontally, that is column-wise.\n\n"
    "    ARGUMENTS:\n      tup: A sequence of matrix objects (MVar, MLinExpr, MQuadExpr, MNLExpr,\n"
    "        MConstr, MQConstr, MGenConstr) or numeric ndarrays.\n\n"
    "    RETURN VALUE:\n      A matrix object whose class depends on the classes of the inputs.\n\n"
    "    EXAMPLE\n      x = model.addMVar((k, n))\n      y = model.addMVar((k, m))\n"
    "      z = zx.hstack((x, y))   # an MVar of shape (k, n+m)\n";

const char kConcatenateDoc[] =
    "\n    ROUTINE:\n      concatenate(tup, axis=0)\n\n"
    "    PURPOSE:\n      Join matrix objects along an existing axis.\n\n"
    "    ARGUMENTS:\n      tup: A sequence of matrix objects (MVar, MLinExpr, MQuadExpr, MNLExpr,\n"
    "        MConstr, MQConstr, MGenConstr) or numeric ndarrays.\n\n"
    "    RETURN VALUE:\n      A matrix object whose class depends on the classes of the inputs.\n\n"
    "    EXAMPLE\n      x = model.addMVar((k, n))\n      y = model.addMVar((k, m))\n"
    "      z = zx.concatenate((x, y), axis=1)   # an MVar of shape (k, n+m)\n";

// Function objects built from these entries keep pointers to them, so the array must have static
// storage.
PyMethodDef functions[] = {
    ZVK_FN("_copy_learr", fn_copy_learr, nullptr),
    ZVK_FN("_copy_learr_qearr", fn_copy_learr_qearr, nullptr),
    ZVK_FN("_apply_array_manipulation_routine", fn_apply, nullptr),
    ZVK_FN("vstack", fn_stack<"vstack">, kVstackDoc),
    ZVK_FN("hstack", fn_stack<"hstack">, kHstackDoc),
    ZVK_FN("concatenate", fn_concatenate, kConcatenateDoc),
};

}  // namespace

// Native functions, so that concatenate carries its default axis as a Python function would.
int add_array_routines(PyObject *module) {
    // The one-element tuple (0,) is built once and given only to concatenate.
    PyRef defaults = steal(Py_BuildValue("(l)", kConcatenateAxis));
    if (!defaults) return -1;
    for (PyMethodDef &def : functions) {
        // concatenate is found by comparing its function pointer rather than its name, so renaming
        // its entry keeps its defaults.
        bool concat = def.ml_meth == (PyCFunction)(void (*)())fn_concatenate;
        if (add_native_function(module, &def, concat ? defaults.get() : nullptr) < 0) return -1;
    }
    return 0;
}

}  // namespace zvk::gridexpr
