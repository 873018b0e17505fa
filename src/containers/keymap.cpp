// Module _keymap: dododirod, a dictionary whose keys in recorded order select, sum and weight values.
#include <Python.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <vector>

#include "args.h"
#include "calls.h"
#include "classbuild.h"
#include "entry.h"
#include "imports.h"
#include "module.h"
#include "pyref.h"

namespace zvk::keymap {
namespace {

using namespace zvk::containers;

// The module name given to the class built in exec_module.
const char *const kModule = "zarvikpy._keymap";

Attr a_wild{"wild"};
// The instance's position map from key to recorded position, read by keys_internal to order the
// keys.
Attr a_pos{"_dododirod__pos"};
// The instance's cached key list; any falsy value, such as the None that clean stores, makes
// keys_internal rebuild it.
Attr a_keys{"_dododirod__keys"};

Attr m_clean{"clean"};
Attr m_keys{"keys"};
Attr m_items{"items"};
Attr m_keys_internal{"_keys_internal"};
Attr m_iteritems_internal{"_iteritems_internal"};
Attr m_select{"select"};
Attr m_setord{"setord"};
Attr m_warn{"warn"};
Attr m_legacy{"_legacy_keymap_behavior"};

// Names looked up in this module's namespace when used, so exec_module must bind each one before a
// method needs it.
Global g_warnings_name{"warnings"};
Global g_linexpr_name{"LinExpr"};
Global g_veredidur_name{"veredidur"};
Global g_sum_terms_name{"_sum_terms"};
Global g_cls_name{"dododirod"};

// Process-wide objects made once by the first exec_module and never released.
PyObject *g_star = nullptr;
PyObject *g_empty_tuple = nullptr;
PyTypeObject *g_iter_type = nullptr;

// The base dictionary's own operations, called with the caller's arguments as they came.
PyObject *g_dict_keys = nullptr, *g_dict_values = nullptr, *g_dict_items = nullptr,
         *g_dict_setitem = nullptr, *g_dict_delitem = nullptr,
         *g_dict_clear = nullptr, *g_dict_pop = nullptr, *g_dict_popitem = nullptr,
         *g_dict_update = nullptr, *g_dict_setdefault = nullptr, *g_dict_ior = nullptr;

const char *const kLegacyWarning = "Python2 legacy behaviour for dododirod is deprecated.";

// ---------------------------------------------------------------------------------------------
// Small helpers

PyObject *forward_tuple(PyObject *fn, PyObject *self, PyObject *args) {
    // The tuple's items go through as positional arguments, with no keywords.
    return forward(fn, self, ((PyTupleObject *)args)->ob_item, PyTuple_GET_SIZE(args), nullptr);
}

// Calls warnings.warn(text, DeprecationWarning); gives -1 when the call raises, as it does when
// the filters turn the warning into an error.
int warn(const char *text) {
    PyRef mod = g_warnings_name.get();
    if (!mod) return -1;
    PyRef msg = steal(PyUnicode_FromString(text));
    if (!msg) return -1;
    return call_method(mod.get(), m_warn, {msg.get(), PyExc_DeprecationWarning}) ? 0 : -1;
}

// The switch on the class bound in the namespace now, not on the instance or its type.
int legacy_on() {
    PyRef cls = g_cls_name.get();
    if (!cls) return -1;
    // Read from the class at every call, so setting the attribute on that class switches keys(),
    // values() and items() for all instances at once.
    PyRef flag = m_legacy.get(cls.get());
    if (!flag) return -1;
    // 1 when set, 0 when not, -1 when its truth test raises.
    return PyObject_IsTrue(flag.get());
}

int call_clean(PyObject *self) { return call_method(self, m_clean) ? 0 : -1; }

// `for a, b in ...` unpacking with the interpreter's messages.
int unpack2(PyObject *item, PyRef &a, PyRef &b) {
    // An exact pair is taken straight from the tuple, without an iterator.
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        a = borrow(PyTuple_GET_ITEM(item, 0));
        b = borrow(PyTuple_GET_ITEM(item, 1));
        return 0;
    }
    PyRef it = steal(PyObject_GetIter(item));
    if (!it) {
        // Only a TypeError from iter() is reworded; any other error passes on as it came.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    // A third item is read only to detect a surplus: for [1, 2, 3] got[2] holds 3 and the unpack
    // fails, and the message never names a length.
    PyRef got[3];
    for (int i = 0; i < 3; i++) {
        got[i] = steal(PyIter_Next(it.get()));
        if (!got[i]) {
            if (PyErr_Occurred()) return -1;
            if (i < 2) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
                return -1;
            }
            break;
        }
    }
    if (got[2]) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    a = std::move(got[0]);
    b = std::move(got[1]);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Lazy iterators: the generators of the class and the term streams of its sums. The methods
// that are generators do nothing until first advanced; a term stream has its source taken
// when made, as a generator expression evaluates its first iterable.

enum class Kind {
    Keys,        // __iter__: each key of self.keys()
    Items,       // _iteritems_internal: (k, self[k]) over the selection
    ItemsWarn,   // iteritems
    KeysWarn,    // iterkeys
    ValuesWarn,  // itervalues
    SumValues,   // sum: the values of the pairs
    ProdWalkCoeffs,  // prod over d.items(): c * self[k] for keys self has
    ProdWalkSelf,    // prod over the selection: d[k] * v for keys d has
    ProdList,        // prod over a list: c * self[i] for indices self has
};

struct LazyIter {
    PyObject_HEAD
    Kind kind;
    // Set once lazy_start has begun, even if the start then fails.
    bool started;
    // Set by finish; from then on every next reports the end.
    bool done;
    // Held by Running while a step is in progress.
    bool running;
    PyRef owner;
    // The selection pattern tuple of item streams, passed on to select.
    PyRef vals;
    // The coefficient container of prod: a dictionary or a list.
    PyRef coeffs;
    // The source iterator; lazy_start fills it for method streams, make_lazy for term streams.
    PyRef inner;
    // The next list index of a ProdList stream.
    Py_ssize_t count;
};

int lazy_traverse(PyObject *o, visitproc visit, void *arg) {
    LazyIter *it = (LazyIter *)o;
    // Visiting the type lets the collector see the reference that each instance holds on it.
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(it->owner.get());
    Py_VISIT(it->vals.get());
    Py_VISIT(it->coeffs.get());
    Py_VISIT(it->inner.get());
    return 0;
}

int lazy_clear(PyObject *o) {
    LazyIter *it = (LazyIter *)o;
    it->owner.reset();
    it->vals.reset();
    it->coeffs.reset();
    it->inner.reset();
    return 0;
}

void lazy_dealloc(PyObject *o) {
    PyRef type = steal((PyObject *)Py_TYPE(o));  // instances of a heap type own a reference to it
    PyObject_GC_UnTrack(o);
    ((LazyIter *)o)->~LazyIter();
    // The reference taken above keeps the type alive through tp_free and is dropped after it.
    Py_TYPE(o)->tp_free(o);
}

PyRef make_lazy(Kind kind, PyObject *owner, PyObject *vals = nullptr, PyObject *coeffs = nullptr,
                PyObject *inner = nullptr) {
    LazyIter *it = PyObject_GC_New(LazyIter, g_iter_type);
    if (!it) return {};
    it->kind = kind;
    it->started = false;
    it->done = false;
    it->running = false;
    // The PyRef members are built in place, because the allocation leaves them as raw memory.
    new (&it->owner) PyRef(borrow(owner));
    new (&it->vals) PyRef(borrow(vals));
    new (&it->coeffs) PyRef(borrow(coeffs));
    new (&it->inner) PyRef(borrow(inner));
    it->count = 0;
    // Tracked only after every field is set, so a collection never traverses raw members.
    PyObject_GC_Track((PyObject *)it);
    return steal((PyObject *)it);
}

// Marks a stream as executing for the life of the guard; a stream advanced again from inside
// its own step fails as a running generator does.
class Running {
public:
    explicit Running(LazyIter *it) : it_(it) {
        // A nested step, as when a value's lookup advances the same stream, fails here instead of
        // corrupting the stream's state.
        if (it->running) {
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            it_ = nullptr;
        } else {
            it->running = true;
        }
    }
    ~Running() {
        if (it_) it_->running = false;
    }
    explicit operator bool() const { return it_ != nullptr; }

private:
    LazyIter *it_;
};

// A stream that ended or failed is finished, like a generator that returned or raised.
void finish(LazyIter *it) {
    // Dropping the source releases it at once; done keeps any later next from touching the stream
    // again.
    it->done = true;
    it->inner.reset();
}

int lazy_start(LazyIter *it) {
    // Set first, so a failed start is not repeated; the caller then finishes the stream.
    it->started = true;
    PyRef source;
    switch (it->kind) {
    case Kind::ItemsWarn:
        // The warning comes at the first advance, not when the method is called.
        if (warn("dododirod.iteritems() is deprecated, use .items() instead") < 0) return -1;
        [[fallthrough]];
    case Kind::Items: {
        PyRef keys = call_method(it->owner.get(), m_keys_internal);
        if (!keys) return -1;
        // The key list's own select(*vals) picks the keys; the values are read later through the
        // owner.
        source = call_method_tuple(keys.get(), m_select, it->vals.get());
        break;
    }
    case Kind::KeysWarn:
        if (warn("dododirod.iterkeys() is deprecated, use .keys() instead") < 0) return -1;
        source = call_method(it->owner.get(), m_keys);
        break;
    case Kind::ValuesWarn:
        if (warn("dododirod.itervalues() is deprecated, use .values() instead") < 0) return -1;
        // The values stream walks the keys and looks each one up in lazy_step.
        source = call_method(it->owner.get(), m_keys);
        break;
    case Kind::Keys:
        source = call_method(it->owner.get(), m_keys);
        break;
    default:
        return 0;  // term streams took their source when made
    }
    if (!source) return -1;
    PyObject *inner = PyObject_GetIter(source.get());
    if (!inner) return -1;
    it->inner = steal(inner);
    return 0;
}

// The next (key, value) pair of an item stream, without making the pair tuple. Returns 1 with
// a pair, 0 at the end, -1 on error.
int items_next(LazyIter *it, PyRef &k, PyRef &v) {
    // A local reference keeps the source alive even if a key's hash or the lookup makes the stream
    // finish.
    PyRef inner = it->inner;
    k = steal(PyIter_Next(inner.get()));
    if (!k) return PyErr_Occurred() ? -1 : 0;
    // PyObject_GetItem goes through the type's subscript slot, so a subclass's __getitem__ is
    // honoured.
    v = steal(PyObject_GetItem(it->owner.get(), k.get()));
    return v ? 1 : -1;
}

// The next pair of any iterator of pairs, with the shortcut for our own item streams.
int pair_next(PyObject *source, PyRef &k, PyRef &v);

int lazy_advance(LazyIter *it, PyRef &k, PyRef &v) {
    if (it->done) return 0;
    if (!it->started && lazy_start(it) < 0) return -1;
    return items_next(it, k, v);
}

int pair_next(PyObject *source, PyRef &k, PyRef &v) {
    // Our own item streams give key and value without a pair tuple, under the same guard and
    // finish that lazy_next applies.
    if (Py_TYPE(source) == g_iter_type) {
        LazyIter *inner = (LazyIter *)source;
        if (inner->kind == Kind::Items || inner->kind == Kind::ItemsWarn) {
            Running guard(inner);
            if (!guard) return -1;
            int r = lazy_advance(inner, k, v);
            if (r <= 0) finish(inner);
            return r;
        }
    }
    PyRef item = steal(PyIter_Next(source));
    if (!item) return PyErr_Occurred() ? -1 : 0;
    // Any other iterator must yield pairs, unpacked with the interpreter's messages.
    return unpack2(item.get(), k, v) < 0 ? -1 : 1;
}

// `if k in x: out = x[k]`: 1 with the item, 0 when k is not in x, -1 on error.
int item_if_in(PyObject *x, PyObject *k, PyRef &out) {
    // The `in` test of x; for a dictionary that is a key lookup.
    int has = PySequence_Contains(x, k);
    if (has <= 0) return has;
    out = steal(PyObject_GetItem(x, k));
    return out ? 1 : -1;
}

// The next term of a term stream as its parts: the coefficient (null for a plain value) and
// the value. Returns 1 with a term, 0 at the end, -1 on error.
int term_parts(LazyIter *it, PyRef &c, PyRef &v) {
    PyRef inner = it->inner;  // the source stays alive whatever a step runs
    switch (it->kind) {
    case Kind::SumValues: {
        PyRef k;
        // The key is read and dropped; only the value becomes the term.
        return pair_next(inner.get(), k, v);
    }
    case Kind::ProdWalkSelf:
        for (;;) {
            PyRef k;
            int r = pair_next(inner.get(), k, v);
            if (r <= 0) return r;
            // Keys the coefficients lack are skipped; a hit gives c = coeffs[k], with v from the
            // selection.
            if ((r = item_if_in(it->coeffs.get(), k.get(), c)) != 0) return r;
        }
    case Kind::ProdWalkCoeffs:
        for (;;) {
            PyRef item = steal(PyIter_Next(inner.get()));
            if (!item) return PyErr_Occurred() ? -1 : 0;
            PyRef k;
            // Each item of d.items() must be a pair of key and coefficient; keys that self lacks
            // are skipped.
            if (unpack2(item.get(), k, c) < 0) return -1;
            if (int r = item_if_in(it->owner.get(), k.get(), v)) return r;
        }
    case Kind::ProdList:
        for (;;) {
            c = steal(PyIter_Next(inner.get()));
            if (!c) return PyErr_Occurred() ? -1 : 0;
            // Positions in the list are the keys looked up in self: for [2, 3] with only key 0
            // present, the only term is 2 * self[0], and index 1 gives nothing.
            PyRef i = steal(PyLong_FromSsize_t(it->count++));
            if (!i) return -1;
            if (int r = item_if_in(it->owner.get(), i.get(), v)) return r;
        }
    default:
        PyErr_SetString(PyExc_SystemError, "not a term stream");
        return -1;
    }
}

PyObject *lazy_step(LazyIter *it) {
    // Every kind starts here on its first step; term streams return at once from lazy_start.
    if (!it->started && lazy_start(it) < 0) return nullptr;
    PyRef inner = it->inner;
    switch (it->kind) {
    case Kind::Keys:
    case Kind::KeysWarn:
        // Null with no error set is the end; lazy_next then finishes the stream.
        return PyIter_Next(inner.get());
    case Kind::ValuesWarn: {
        PyRef k = steal(PyIter_Next(inner.get()));
        if (!k) return nullptr;
        return PyObject_GetItem(it->owner.get(), k.get());
    }
    case Kind::Items:
    case Kind::ItemsWarn: {
        PyRef k, v;
        if (items_next(it, k, v) <= 0) return nullptr;
        return PyTuple_Pack(2, k.get(), v.get());
    }
    default: {
        // Coefficient on the left, as the products are written.
        PyRef c, v;
        if (term_parts(it, c, v) <= 0) return nullptr;
        // A plain value is handed over as it is, with no multiplication.
        return c ? PyNumber_Multiply(c.get(), v.get()) : v.release();
    }
    }
}

PyObject *lazy_next(PyObject *o) {
    LazyIter *it = (LazyIter *)o;
    Running guard(it);
    if (!guard) return nullptr;
    // A finished stream reports the end without an error.
    if (it->done) return nullptr;
    PyObject *r = lazy_step(it);
    if (!r) finish(it);
    return r;
}

PyType_Slot kLazySlots[] = {
    {Py_tp_traverse, (void *)lazy_traverse},
    {Py_tp_clear, (void *)lazy_clear},
    {Py_tp_dealloc, (void *)lazy_dealloc},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)lazy_next},
    {0, nullptr},
};

// Not instantiable from Python; make_lazy is the only way to get one.
PyType_Spec kLazySpec = {
    "zarvikpy._keymap.dododirod_iterator", sizeof(LazyIter), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, kLazySlots};

// ---------------------------------------------------------------------------------------------
// Key list

PyRef keys_internal(PyObject *self) {
    // Returns the cache when it is truthy; the attribute must exist, as __init__, copy and clean
    // set it.
    PyRef cached = a_keys.get(self);
    if (!cached) return {};
    int have = PyObject_IsTrue(cached.get());
    if (have < 0) return {};
    if (have) return cached;

    PyRef keys = steal(PyDict_Keys(self));
    // The keys are read from a tuple of their own: the lookups run code (hashes, comparisons)
    // that could change a list under the loop.
    PyRef snap = keys ? steal(PyList_AsTuple(keys.get())) : PyRef();
    PyRef pos = a_pos.get(self);
    if (!snap || !pos) return {};
    Py_ssize_t npos = PyObject_Size(pos.get());
    if (npos < 0) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(snap.get());
    std::vector<long long> order((size_t)n);
    bool sorted = true;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *k = PyTuple_GET_ITEM(snap.get(), i);
        PyRef p;
        // An exact dictionary is read without a containment test; any other mapping gets `in` and
        // then indexing.
        if (PyDict_CheckExact(pos.get())) {
            p = borrow(PyDict_GetItemWithError(pos.get(), k));
            if (!p && PyErr_Occurred()) return {};
        } else {
            int has = PySequence_Contains(pos.get(), k);
            if (has < 0) return {};
            if (has && !(p = steal(PyObject_GetItem(pos.get(), k)))) return {};
        }
        // A key with no recorded position gets npos + 1: with map {a: 0, b: 1} and keys (c, a, b)
        // the order values are 3, 0, 1, and the sort gives a, b, c.
        long long v = npos + 1;
        if (p) {
            v = PyLong_AsLongLong(p.get());
            if (v == -1 && PyErr_Occurred()) return {};
        }
        order[(size_t)i] = v;
        // Any step down marks the keys unsorted; keys already in order skip the sort.
        if (i > 0 && v < order[(size_t)i - 1]) sorted = false;
    }
    // Sorting the keys before the list is made gives the list that a stable in-place sort of
    // the new list would give.
    if (!sorted) {
        std::vector<Py_ssize_t> perm((size_t)n);
        std::iota(perm.begin(), perm.end(), 0);
        // A stable sort keeps dictionary order among keys with equal positions, such as all the
        // keys never recorded.
        std::stable_sort(perm.begin(), perm.end(),
                         [&](Py_ssize_t a, Py_ssize_t b) { return order[(size_t)a] < order[(size_t)b]; });
        PyRef ordered = steal(PyList_New(n));
        if (!ordered) return {};
        for (Py_ssize_t i = 0; i < n; i++)
            PyList_SET_ITEM(ordered.get(), i, Py_NewRef(PyTuple_GET_ITEM(snap.get(), perm[(size_t)i])));
        keys = std::move(ordered);
    }
    PyRef cls = g_veredidur_name.get();
    PyRef wild = a_wild.get(self);
    if (!cls || !wild) return {};
    // The list is veredidur(keys, wild); it is stored as the cache and returned.
    PyRef list = steal(PyObject_CallFunctionObjArgs(cls.get(), keys.get(), wild.get(), nullptr));
    if (!list || a_keys.set(self, list.get()) < 0) return {};
    return list;
}

// ---------------------------------------------------------------------------------------------
// Members

PyRef args_tuple(PyObject *const *args, Py_ssize_t nargs) {
    PyRef t = steal(PyTuple_New(nargs));
    if (!t) return {};
    for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(args[i]));
    return t;
}

// dict's tp_init takes a tuple and a dictionary, so the vectorcall arguments are rebuilt into
// those.
PyObject *d_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyRef pos = args_tuple(args, nargs);
    if (!pos) return nullptr;
    PyRef kw;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kw = steal(PyDict_New());
        if (!kw) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            if (PyDict_SetItem(kw.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    // Items given here are stored by dict's own init, not through __setitem__, so they get no
    // recorded position.
    if (PyDict_Type.tp_init(self, pos.get(), kw.get()) < 0) return nullptr;
    // The wildcard starts as '*' and the position map empty; clean then marks the key cache stale.
    if (a_wild.set(self, g_star) < 0) return nullptr;
    PyRef d = steal(PyDict_New());
    if (!d || a_pos.set(self, d.get()) < 0) return nullptr;
    if (call_clean(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *d_clean(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"clean", {"self"}, 1};
    PyObject *a[1];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    // Only marks the key list stale; the next keys_internal rebuilds it.
    if (a_keys.set(self, Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *d_setord(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"setord", {"self", "ord"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyObject *ord = a[1];
    // Each key gets its index in ord; a key listed twice keeps the later index, so ['b', 'a', 'b']
    // gives {b: 2, a: 1}.
    Py_ssize_t n = PyObject_Size(ord);
    if (n < 0) return nullptr;
    PyRef d = steal(PyDict_New());
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef idx = steal(PyLong_FromSsize_t(i));
        if (!idx) return nullptr;
        PyRef k = steal(PyObject_GetItem(ord, idx.get()));
        if (!k || PyDict_SetItem(d.get(), k.get(), idx.get()) < 0) return nullptr;
    }
    // The new map replaces the old one whole.
    if (a_pos.set(self, d.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The methods that hand out a lazy iterator: those with a selection pattern take it as *vals.
#define LAZY_METHOD(fn, pyname, kind, pattern)                                              \
    PyObject *fn(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {  \
        static Signature<1> sig{pyname, {"self"}, 1, 1, pattern};                           \
        PyObject *a[1], *rest = nullptr;                                                    \
        if (!sig.parse_method(self, args, nargs, kw, a, pattern ? &rest : nullptr))         \
            return nullptr;                                                                 \
        PyRef vals = steal(rest);                                                           \
        return make_lazy(kind, self, vals.get()).release();                                 \
    }
// iteritems and _iteritems_internal take a selection pattern as *vals; the others take nothing
// after self.
LAZY_METHOD(d_iteritems, "iteritems", Kind::ItemsWarn, true)
LAZY_METHOD(d_iterkeys, "iterkeys", Kind::KeysWarn, false)
LAZY_METHOD(d_itervalues, "itervalues", Kind::ValuesWarn, false)
LAZY_METHOD(d_iter, "__iter__", Kind::Keys, false)
LAZY_METHOD(d_iteritems_internal, "_iteritems_internal", Kind::Items, true)
#undef LAZY_METHOD

// keys(), values() and items(): the plain dictionary's, or under the legacy switch the key
// list itself and new lists in recorded order.
enum class View { Keys, Values, Items };

// Base is the plain dictionary's method, read at the call.
template <PyObject *&Base, View V>
PyRef dict_view(PyObject *self) {
    int legacy = legacy_on();
    if (legacy < 0) return {};
    // Without the legacy switch the result is dict's own view, Base(self).
    if (!legacy) return steal(PyObject_CallOneArg(Base, self));
    if (warn(kLegacyWarning) < 0) return {};
    PyRef keys = call_method(self, m_keys_internal);
    // Under the switch keys() returns the cached key list object itself, not a copy.
    if (!keys || V == View::Keys) return keys;
    PyRef it = steal(PyObject_GetIter(keys.get()));
    PyRef out = steal(PyList_New(0));
    if (!it || !out) return {};
    for (;;) {
        PyRef k = steal(PyIter_Next(it.get()));
        if (!k) break;
        PyRef v = steal(PyObject_GetItem(self, k.get()));
        if (!v) return {};
        // items() gets (k, v) tuples and values() the bare values, in key-list order, each read
        // through __getitem__.
        PyRef entry = V == View::Items ? steal(PyTuple_Pack(2, k.get(), v.get())) : std::move(v);
        if (!entry || PyList_Append(out.get(), entry.get()) < 0) return {};
    }
    // The loop also ends on an iteration error, which is caught here.
    if (PyErr_Occurred()) return {};
    return out;
}

const FastFn d_keys = unary_entry<"keys", dict_view<g_dict_keys, View::Keys>>;
const FastFn d_values = unary_entry<"values", dict_view<g_dict_values, View::Values>>;
const FastFn d_items = unary_entry<"items", dict_view<g_dict_items, View::Items>>;
const FastFn d_keys_internal = unary_entry<"_keys_internal", keys_internal>;

// iter(self._iteritems_internal(*vals)), as a loop over it would start.
PyRef selection(PyObject *self, PyObject *vals) {
    // Returns the stream's iterator so callers advance it directly; for our own item streams,
    // pair_next then skips the pair tuples.
    PyRef gen = call_method_tuple(self, m_iteritems_internal, vals);
    if (!gen) return {};
    return steal(PyObject_GetIter(gen.get()));
}

PyObject *d_subset(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"subset", {"self"}, 1, 1, true};
    PyObject *a[1], *rest = nullptr;
    if (!sig.parse_method(self, args, nargs, kw, a, &rest)) return nullptr;
    PyRef vals = steal(rest);
    // The class is read from the namespace, so the result is that class whatever self's type is.
    PyRef cls = g_cls_name.get();
    if (!cls) return nullptr;
    PyRef pairs = call_method_tuple(self, m_iteritems_internal, vals.get());
    if (!pairs) return nullptr;
    // The new instance is built from the selected pairs through the class's constructor.
    PyRef out = steal(PyObject_CallOneArg(cls.get(), pairs.get()));
    if (!out) return nullptr;
    PyRef keys = call_method(self, m_keys_internal);
    if (!keys) return nullptr;
    PyRef chosen = call_method_tuple(keys.get(), m_select, vals.get());
    // setord gives the new instance the selected keys' order, and the wildcard is copied over
    // after it.
    if (!chosen || !call_method(out.get(), m_setord, {chosen.get()})) return nullptr;
    PyRef wild = a_wild.get(self);
    if (!wild || a_wild.set(out.get(), wild.get()) < 0) return nullptr;
    return out.release();
}

PyObject *d_select(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"select", {"self"}, 1, 1, true};
    PyObject *a[1], *rest = nullptr;
    if (!sig.parse_method(self, args, nargs, kw, a, &rest)) return nullptr;
    PyRef vals = steal(rest);
    PyRef source = selection(self, vals.get());
    PyRef out = steal(PyList_New(0));
    if (!source || !out) return nullptr;
    for (;;) {
        PyRef k, v;
        // Values are collected in selection order; the keys are dropped.
        int r = pair_next(source.get(), k, v);
        if (r < 0) return nullptr;
        if (r == 0) break;
        if (PyList_Append(out.get(), v.get()) < 0) return nullptr;
    }
    return out.release();
}

// Folds the terms into a new LinExpr by in-place addition, one at a time; whatever the addition
// returns is the accumulator from then on, so the core decides the result.
PyObject *sum_terms(PyObject *terms) {
    // The fold starts from LinExpr(): for terms x and y the result is (LinExpr() += x) += y.
    PyRef cls = g_linexpr_name.get();
    if (!cls) return nullptr;
    PyRef acc = steal(PyObject_CallNoArgs(cls.get()));
    if (!acc) return nullptr;
    PyRef it = steal(PyObject_GetIter(terms));
    if (!it) return nullptr;
    for (;;) {
        PyRef t = steal(PyIter_Next(it.get()));
        if (!t) break;
        // The old accumulator is released as its replacement is stored.
        acc = steal(PyNumber_InPlaceAdd(acc.get(), t.get()));
        if (!acc) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return acc.release();
}

PyObject *f_sum_terms(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_sum_terms", {"terms"}, 1};
    PyObject *a[1];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    return sum_terms(a[0]);
}

// _sum_terms as the namespace holds it now, over the given stream.
PyObject *sum_stream(PyObject *fn, PyObject *stream) {
    // fn is whatever _sum_terms the namespace held when the caller read it.
    return PyObject_CallOneArg(fn, stream);
}

PyObject *d_sum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"sum", {"self"}, 1, 1, true};
    PyObject *a[1], *rest = nullptr;
    if (!sig.parse_method(self, args, nargs, kw, a, &rest)) return nullptr;
    PyRef vals = steal(rest);
    PyRef fn = g_sum_terms_name.get();
    if (!fn) return nullptr;
    // With the class's own _iteritems_internal, the selection starts only when the sum first
    // advances it.
    PyRef source = selection(self, vals.get());
    if (!source) return nullptr;
    // The SumValues stream yields each selected value, and the sum folds them without building a
    // list.
    PyRef stream = make_lazy(Kind::SumValues, self, nullptr, nullptr, source.get());
    if (!stream) return nullptr;
    return sum_stream(fn.get(), stream.get());
}

// The sum over a coefficient list; ordinary failures become the documented TypeError, while
// interruptions, exits and memory exhaustion pass through as they are.
PyObject *prod_list(PyObject *self, PyObject *d) {
    // Every failure on the way, from reading _sum_terms to the sum itself, leaves result null and
    // falls to the conversion below.
    PyRef result;
    {
        PyRef fn = g_sum_terms_name.get();
        PyRef it = fn ? steal(PyObject_GetIter(d)) : PyRef();
        PyRef stream = it ? make_lazy(Kind::ProdList, self, nullptr, d, it.get()) : PyRef();
        if (stream) result = steal(sum_stream(fn.get(), stream.get()));
    }
    if (result) return result.release();
    // Exceptions outside Exception, such as KeyboardInterrupt and SystemExit, and MemoryError are
    // raised unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        return nullptr;
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_TypeError, "Invalid dododirod.prod argument");
    PyObject *exc = PyErr_GetRaisedException();
    // The original error becomes the TypeError's __context__.
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
    return nullptr;
}

PyObject *d_prod(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"prod", {"self", "d"}, 2, 2, true};
    PyObject *a[2], *rest = nullptr;
    if (!sig.parse_method(self, args, nargs, kw, a, &rest)) return nullptr;
    PyRef vals = steal(rest);
    PyObject *d = a[1];
    // Any extra positional arguments form the selection pattern; an empty tuple means there is
    // none.
    bool pattern = PyTuple_GET_SIZE(vals.get()) > 0;
    if (PyDict_Check(d)) {
        PyRef fn = g_sum_terms_name.get();
        if (!fn) return nullptr;
        bool walk_coeffs = false;
        // With no pattern the smaller side is walked: self with 1000 keys and d with 3 walks
        // d.items() and looks each key up in self.
        if (!pattern) {
            Py_ssize_t nd = PyObject_Size(d);
            if (nd < 0) return nullptr;
            Py_ssize_t ns = PyObject_Size(self);
            if (ns < 0) return nullptr;
            walk_coeffs = nd < ns;
        }
        PyRef source;
        if (walk_coeffs) {
            PyRef items = call_method(d, m_items);
            if (!items) return nullptr;
            source = steal(PyObject_GetIter(items.get()));
        } else {
            // With a pattern, or when d is at least as large as self, the stream walks self's
            // selection and looks the keys up in d.
            source = selection(self, vals.get());
        }
        if (!source) return nullptr;
        // The coefficients ride in coeffs for both walks; ProdWalkSelf yields coeffs[k] * v, and
        // ProdWalkCoeffs yields c * self[k].
        PyRef stream = make_lazy(walk_coeffs ? Kind::ProdWalkCoeffs : Kind::ProdWalkSelf, self,
                                 nullptr, d, source.get());
        if (!stream) return nullptr;
        return sum_stream(fn.get(), stream.get());
    }
    // A list of coefficients is allowed only without a pattern; any other type, or a list with a
    // pattern, is a TypeError.
    if (PyList_Check(d) && !pattern) return prod_list(self, d);
    PyErr_SetString(PyExc_TypeError, "dododirod.prod requires a dictionary");
    return nullptr;
}

// The mutators: the base operation with the caller's arguments, then the cache is dropped.
PyObject *after_change(PyObject *result, PyObject *self) {
    PyRef r = steal(result);
    // The cache is dropped only after the base operation has succeeded; the result is returned as
    // it came.
    if (!r || call_clean(self) < 0) return nullptr;
    return r.release();
}

PyObject *d_delitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    if (nargs == 1 && !kw) {
        // A single positional key skips the forwarded call. The key's recorded position stays in
        // the map, which keys_internal reads only for keys still present.
        if (PyDict_DelItem(self, args[0]) < 0) return nullptr;
        return after_change(Py_NewRef(Py_None), self);
    }
    return after_change(forward(g_dict_delitem, self, args, nargs, kw), self);
}

PyObject *d_setitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    if (nargs == 2 && !kw) {
        if (PyDict_SetItem(self, args[0], args[1]) < 0) return nullptr;
    } else {
        PyRef r = steal(forward(g_dict_setitem, self, args, nargs, kw));
        if (!r) return nullptr;
    }
    // The new position is the map's size: with {a: 0, b: 1}, setting a again records 2 and moves a
    // after b.
    PyRef pos = a_pos.get(self);
    if (!pos) return nullptr;
    Py_ssize_t count = PyObject_Size(pos.get());
    if (count < 0) return nullptr;
    PyRef number = steal(PyLong_FromSsize_t(count));
    if (!number || PyObject_SetItem(pos.get(), args[0], number.get()) < 0) return nullptr;
    return after_change(Py_NewRef(Py_None), self);
}

PyObject *d_clear(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    return after_change(forward(g_dict_clear, self, args, nargs, kw), self);
}

#define POSITIONAL_MUTATOR(fn, pyname, base)                                                \
    PyObject *fn(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {  \
        static Signature<1> sig{pyname, {"self"}, 1, 1, true};                              \
        PyObject *a[1], *rest = nullptr;                                                    \
        if (!sig.parse_method(self, args, nargs, kw, a, &rest)) return nullptr;             \
        PyRef pos = steal(rest);                                                            \
        return after_change(forward_tuple(base, self, pos.get()), self);                    \
    }
// Keys added by update get no recorded position, which keys_internal reads as npos + 1.
POSITIONAL_MUTATOR(d_pop, "pop", g_dict_pop)
POSITIONAL_MUTATOR(d_popitem, "popitem", g_dict_popitem)
POSITIONAL_MUTATOR(d_update, "update", g_dict_update)
#undef POSITIONAL_MUTATOR

// setdefault adds a key the way update does (no recorded position) and drops the cache only
// when it did add one.
PyObject *d_setdefault(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // A change in size is the sign that a key was added.
    Py_ssize_t before = PyDict_GET_SIZE(self);
    PyRef r = steal(forward(g_dict_setdefault, self, args, nargs, kw));
    if (!r) return nullptr;
    if (PyDict_GET_SIZE(self) != before && call_clean(self) < 0) return nullptr;
    return r.release();
}

PyObject *d_ior(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__ior__", {"self", "other"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    // Only the other operand is passed on, as dict.__ior__(self, other).
    PyRef r = steal(forward(g_dict_ior, self, &a[1], 1, nullptr));
    if (!r) return nullptr;
    // NotImplemented goes back unchanged and leaves the cache alone.
    if (r.get() == Py_NotImplemented) return r.release();
    return after_change(r.release(), self);
}

// A dododirod with the same items, recorded order and wildcard, and its own position map.
PyObject *d_copy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"copy", {"self"}, 1};
    PyObject *a[1];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyRef cls = g_cls_name.get();
    if (!cls) return nullptr;
    // The instance comes from the class bound in the namespace, not from type(self).
    PyRef out = steal(PyObject_CallNoArgs(cls.get()));
    if (!out) return nullptr;
    if (!PyDict_Check(out.get())) {
        PyErr_SetString(PyExc_TypeError, "dododirod() did not return a dictionary");
        return nullptr;
    }
    Py_ssize_t i = 0;
    PyObject *k, *v;
    while (PyDict_Next(self, &i, &k, &v)) {
        // Key and value are held because PyDict_SetItem may run hashing or comparison code that
        // changes self during the walk.
        PyRef keep_k = borrow(k), keep_v = borrow(v);
        // Items are stored with PyDict_SetItem, not __setitem__, so the copy's positions come only
        // from the copied map.
        if (PyDict_SetItem(out.get(), k, v) < 0) return nullptr;
    }
    PyRef pos = a_pos.get(self);
    PyRef wild = a_wild.get(self);
    if (!pos || !wild) return nullptr;
    // The copy gets its own position map, so setting a key in one never renumbers the other.
    PyRef pos_copy = steal(PyDict_New());
    if (!pos_copy || PyDict_Update(pos_copy.get(), pos.get()) < 0) return nullptr;
    if (a_pos.set(out.get(), pos_copy.get()) < 0 || a_wild.set(out.get(), wild.get()) < 0)
        return nullptr;
    if (call_clean(out.get()) < 0) return nullptr;
    return out.release();
}

// Copies and pickles rebuild through the constructor and then take the instance state; the
// generic route would store the items through __setitem__ after the state, renumbering every
// key (and, for a shallow copy, inside the position map it shares with the original).
PyObject *d_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"__reduce__", {"self"}, 1};
    PyObject *a[1];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    // The result is (type(self), (items,), state): the constructor rebuilds the items, and the
    // state is applied afterwards.
    PyRef items = steal(PyDict_Items(self));
    PyRef own = steal(PyObject_GenericGetDict(self, nullptr));
    if (!items || !own) return nullptr;
    PyRef state = steal(PyDict_Copy(own.get()));
    if (!state) return nullptr;
    // Borrowed; null with no error set means the state has no position map.
    PyObject *pos = PyDict_GetItemWithError(state.get(), a_pos.key());
    if (pos && PyDict_Check(pos)) {
        PyRef pos_copy = steal(PyDict_Copy(pos));
        if (!pos_copy || PyDict_SetItem(state.get(), a_pos.key(), pos_copy.get()) < 0)
            return nullptr;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    // The cache is stored as None, so the rebuilt instance makes its own key list.
    if (PyDict_Contains(state.get(), a_keys.key()) == 1 &&
        PyDict_SetItem(state.get(), a_keys.key(), Py_None) < 0)
        return nullptr;
    return Py_BuildValue("(O(O)O)", (PyObject *)Py_TYPE(self), items.get(), state.get());
}

// ---------------------------------------------------------------------------------------------
// Help texts

const char *const kClassDoc =
    "zarvikpy dododirod: a custom class of zarvikpy, a subclass of dict whose\n"
    "keys are a veredidur, so that values can be selected, summed and weighted\n"
    "by key pattern.\n"
    "\n"
    "  > d = zx.dododirod({(1, 1): x11, (1, 2): x12, (2, 1): x21})\n"
    "  > d.select(1, '*')       # [x11, x12]\n"
    "  > d.sum('*', 1)          # x11 + x21\n";

const char *const kSumTermsDoc =
    "ROUTINE:\n"
    "  _sum_terms(terms)\n"
    "\n"
    "PURPOSE:\n"
    "  Fold a list or iterator of terms into one expression. Does what\n"
    "  zx.quicksum() does, but serves dododirod alone and so has none of the\n"
    "  special cases of that function.\n"
    "\n"
    "ARGUMENTS:\n"
    "  terms: a list or iterator of terms.\n"
    "\n"
    "RETURN VALUE:\n"
    "  The expression, starting from an empty LinExpr.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = _sum_terms(d[k] for k in keys)\n";

// The initial class value of _legacy_keymap_behavior, which leaves the legacy switch off.
PyObject *make_false() { return Py_NewRef(Py_False); }

const Member kMembers[] = {
    attr("_legacy_keymap_behavior", make_false),
    method("__init__", d_init),
    method("clean", d_clean),
    method("setord", d_setord),
    method("iteritems", d_iteritems),
    method("iterkeys", d_iterkeys),
    method("itervalues", d_itervalues),
    method("keys", d_keys),
    method("values", d_values),
    method("items", d_items),
    method("__iter__", d_iter),
    method("_keys_internal", d_keys_internal),
    method("_iteritems_internal", d_iteritems_internal),
    method("subset", d_subset),
    method("select", d_select),
    method("sum", d_sum),
    method("prod", d_prod),
    method("__delitem__", d_delitem),
    method("__setitem__", d_setitem),
    method("clear", d_clear),
    method("pop", d_pop),
    method("popitem", d_popitem),
    method("update", d_update),
    // The inherited operations that add keys or copy, kept consistent with the cache.
    method("setdefault", d_setdefault),
    method("__ior__", d_ior),
    method("copy", d_copy),
    method("__reduce__", d_reduce),
};

// _sum_terms is a module function, which the class reaches through the namespace.
PyMethodDef kSumTermsDef = ZVK_FN("_sum_terms", f_sum_terms, kSumTermsDoc);

PyObject *dict_method(const char *name) {
    // dict's unbound methods, read from the type, which the forwards call with self first.
    return PyObject_GetAttrString((PyObject *)&PyDict_Type, name);
}

int exec_module(PyObject *m) {
    PyObject *ns = PyModule_GetDict(m);
    // warnings, LinExpr and veredidur are bound in the namespace, where the Globals read them.
    PyRef warnings = import_module("warnings");
    if (!warnings || PyDict_SetItemString(ns, "warnings", warnings.get()) < 0) return -1;
    if (import_names(ns, "zarvikpy._core", {"LinExpr"}) < 0) return -1;
    if (import_names(ns, "zarvikpy._keyseq", {"veredidur"}) < 0) return -1;
    if (add_function(m, &kSumTermsDef) < 0) return -1;

    // g_star marks the process-wide objects as made; a later exec in the process keeps them.
    if (!g_star) {
        g_star = PyUnicode_InternFromString("*");
        g_empty_tuple = PyTuple_New(0);
        g_dict_keys = dict_method("keys");
        g_dict_values = dict_method("values");
        g_dict_items = dict_method("items");
        g_dict_setitem = dict_method("__setitem__");
        g_dict_delitem = dict_method("__delitem__");
        g_dict_clear = dict_method("clear");
        g_dict_pop = dict_method("pop");
        g_dict_popitem = dict_method("popitem");
        g_dict_update = dict_method("update");
        g_dict_setdefault = dict_method("setdefault");
        g_dict_ior = dict_method("__ior__");
        // One check after all the lookups, since each failure leaves an exception set.
        if (PyErr_Occurred()) return -1;
    }
    if (!g_iter_type) {
        // The iterator type is made once and kept for the life of the process.
        g_iter_type = (PyTypeObject *)PyType_FromSpec(&kLazySpec);
        if (!g_iter_type) return -1;
    }

    // The class derives from dict alone.
    PyRef bases = steal(PyTuple_Pack(1, (PyObject *)&PyDict_Type));
    if (!bases) return -1;
    ClassSpec spec{"dododirod", kModule, kClassDoc, bases.get(), kMembers,
                   (Py_ssize_t)(sizeof kMembers / sizeof kMembers[0])};
    PyRef cls = build_class(spec);
    if (!cls) return -1;
    // The class is bound as dododirod, the name that g_cls_name reads.
    return PyDict_SetItemString(ns, "dododirod", cls.get());
}

}  // namespace
}  // namespace zvk::keymap

// Defines PyInit__keymap, which hands exec_module to the shared loader.
ZVK_MODULE(_keymap, "zarvikpy._keymap", zvk::keymap::exec_module)
