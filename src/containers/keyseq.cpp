// Module _keyseq: veredidur, a list of equal-length tuples or scalars with cached pattern selection.
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "calls.h"
#include "classbuild.h"
#include "entry.h"
#include "imports.h"
#include "module.h"
#include "nomem.h"
#include "pyref.h"

namespace zvk::keyseq {
namespace {

using namespace zvk::containers;

const char *const kModule = "zarvikpy._keyseq";

// Instance state, under the names the class's own private attributes mangle to.
Attr a_wild{"_veredidur__wild"};
Attr a_scalar{"_veredidur__scalar"};
Attr a_tuplelen{"_veredidur__tuplelen"};
Attr a_index{"_veredidur__index"};
Attr a_contents{"_veredidur__contents"};
Attr a_prev{"_veredidur__prev"};
Attr a_next{"_veredidur__next"};
Attr a_prevc{"_veredidur__prevc"};
Attr a_nextc{"_veredidur__nextc"};

// Methods that the class calls through the instance, so subclasses may take them over.
Attr m_init{"__init__"};
Attr m_append{"append"};
Attr m_extend{"extend"};
Attr m_clean{"clean"};
Attr m_select{"select"};
Attr m_contains{"__contains__"};
Attr m_addcheck{"_veredidur__scalaraddcheck"};
Attr m_delcheck{"_veredidur__scalardelcheck"};
Attr m_get{"get"};
Attr m_itemgetter{"itemgetter"};
Attr a_dtype{"dtype"};
Attr a_kind{"kind"};

Global g_isstr_name{"_isstr"};
Global g_operator_name{"operator"};
Global g_cls_name{"veredidur"};

PyObject *g_cls = nullptr;             // the class this module made
PyObject *g_itemgetter = nullptr;      // operator.itemgetter as it was at load
PyObject *g_operator = nullptr;        // the operator module and _isstr as bound at load
PyObject *g_isstr = nullptr;
PyObject *g_default_data = nullptr;    // the shared, never-modified default of `data`
PyObject *g_star = nullptr;            // "*"
PyObject *g_empty_tuple = nullptr;
PyObject *g_spaces = nullptr;          // padding source for the text form
PyObject *g_state_template = nullptr;  // instance state of a new list, in attribute order

// The base list's own methods, called where the interpreter's exact errors matter.
PyObject *g_list_insert = nullptr, *g_list_pop = nullptr, *g_list_remove = nullptr,
         *g_list_sort = nullptr, *g_list_reverse = nullptr, *g_list_clear = nullptr,
         *g_list_imul = nullptr;

// The class's own members as built; while the class still holds these, groups of an index
// can be made natively with the same outcome as the Python-level route.
PyObject *g_own_init = nullptr, *g_own_append = nullptr, *g_own_extend = nullptr,
         *g_own_clean = nullptr, *g_own_addcheck = nullptr, *g_own_select = nullptr;

// ---------------------------------------------------------------------------------------------
// Small helpers

bool error_is(PyObject *a, PyObject *b = nullptr) {
    return PyErr_ExceptionMatches(a) || (b && PyErr_ExceptionMatches(b));
}

PyRef new_int(Py_ssize_t v) { return steal(PyLong_FromSsize_t(v)); }

// ---------------------------------------------------------------------------------------------
// Mode checks

// The add check on items[0..n), following the rules of the member mode: the first item of an
// undecided list decides, tuples must all be exact tuples of the common length. The check runs
// Python code, so items must be storage that code cannot reach (a tuple or a held array).
struct Mode {
    PyRef scalar;    // None, True or False
    PyRef tuplelen;  // None or an int
    bool decided_scalar = false;
    bool decided_tuplelen = false;
};

int check_items(Mode &m, PyObject *const *items, Py_ssize_t n) {
    if (n == 0) return 0;
    if (m.scalar.get() == Py_None) {
        m.scalar = borrow(PyTuple_CheckExact(items[0]) ? Py_False : Py_True);
        m.decided_scalar = true;
    }
    PyObject *sc = m.scalar.get();
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *kind = PyTuple_CheckExact(items[i]) ? Py_False : Py_True;
        int differs;
        if (sc == Py_True || sc == Py_False) {
            differs = sc != kind;
        } else {
            differs = PyObject_RichCompareBool(sc, kind, Py_NE);
            if (differs < 0) return -1;
        }
        if (differs) {
            PyErr_SetString(PyExc_ValueError, "Cannot mix scalar and tuple values in a veredidur");
            return -1;
        }
    }
    int truth = PyObject_IsTrue(sc);
    if (truth < 0) return -1;
    if (truth) return 0;
    if (m.tuplelen.get() == Py_None) {
        Py_ssize_t len0 = PyObject_Size(items[0]);
        if (len0 < 0) return -1;
        m.tuplelen = new_int(len0);
        if (!m.tuplelen) return -1;
        m.decided_tuplelen = true;
    }
    PyObject *tl = m.tuplelen.get();
    Py_ssize_t want = -1;
    if (PyLong_CheckExact(tl)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(tl, &overflow);
        if (!overflow && v >= 0) want = (Py_ssize_t)v;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_ssize_t len = PyObject_Size(items[i]);
        if (len < 0) return -1;
        int differs;
        if (want >= 0) {
            differs = want != len;
        } else {
            PyRef lobj = new_int(len);
            if (!lobj) return -1;
            differs = PyObject_RichCompareBool(tl, lobj.get(), Py_NE);
            if (differs < 0) return -1;
        }
        if (differs) {
            PyErr_SetString(PyExc_ValueError, "All tuples in a veredidur must be the same length");
            return -1;
        }
    }
    return 0;
}

int load_mode(PyObject *self, Mode &m) {
    m.scalar = a_scalar.get(self);
    if (!m.scalar) return -1;
    m.tuplelen = a_tuplelen.get(self);
    return m.tuplelen ? 0 : -1;
}

// Stores what the check decided; on a rejected batch the decided values stay, as documented.
int store_decided(PyObject *self, const Mode &m) {
    if (m.decided_scalar && a_scalar.set(self, m.scalar.get()) < 0) return -1;
    if (m.decided_tuplelen && a_tuplelen.set(self, m.tuplelen.get()) < 0) return -1;
    return 0;
}

int add_check_items(PyObject *self, PyObject *const *items, Py_ssize_t n) {
    if (n == 0) return 0;
    Mode m;
    if (load_mode(self, m) < 0) return -1;
    if (check_items(m, items, n) == 0) return store_decided(self, m);
    PyRef exc = steal(PyErr_GetRaisedException());
    if (store_decided(self, m) < 0) return -1;
    PyErr_SetRaisedException(exc.release());
    return -1;
}

int del_check(PyObject *self) {
    int nonempty = PyObject_IsTrue(self);
    if (nonempty < 0) return -1;
    if (nonempty) return 0;
    if (a_scalar.set(self, Py_None) < 0) return -1;
    return a_tuplelen.set(self, Py_None);
}

int clean_state(PyObject *self) {
    PyRef d = steal(PyDict_New());
    if (!d || a_index.set(self, d.get()) < 0) return -1;
    if (a_contents.set(self, Py_None) < 0) return -1;
    for (Attr *a : {&a_prev, &a_next, &a_prevc, &a_nextc}) {
        d = steal(PyDict_New());
        if (!d || a->set(self, d.get()) < 0) return -1;
    }
    return 0;
}

int call_clean(PyObject *self) { return call_method(self, m_clean) ? 0 : -1; }
int call_delcheck(PyObject *self) { return call_method(self, m_delcheck) ? 0 : -1; }
int call_addcheck(PyObject *self, PyObject *items) {
    return call_method(self, m_addcheck, {items}) ? 0 : -1;
}

// What every adder does before the list changes: the add check on the new items, then the
// caches go.
int admit(PyObject *self, PyObject *items) {
    return call_addcheck(self, items) < 0 || call_clean(self) < 0 ? -1 : 0;
}

int admit_one(PyObject *self, PyObject *x) {
    PyRef one = steal(PyList_New(1));
    if (!one) return -1;
    PyList_SET_ITEM(one.get(), 0, Py_NewRef(x));
    return admit(self, one.get());
}

// Runs `fn` keeping a pending exception, for cleanup that must happen either way.
template <typename F>
PyObject *finish_keeping_error(PyObject *result, F &&fn) {
    PyRef r = steal(result);
    PyRef exc = steal(r ? nullptr : PyErr_GetRaisedException());
    if (fn() < 0) return nullptr;
    if (exc) {
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    return r.release();
}

// ---------------------------------------------------------------------------------------------
// Construction of new lists

// Whether the class bound in the namespace is still the one built here with its own members,
// so that new lists can be made without going through Python-level calls.
bool native_construction_ok() {
    PyObject *cls = g_cls_name.get_borrowed();
    if (!cls) {
        PyErr_Clear();
        return false;
    }
    if (cls != g_cls) return false;
    PyTypeObject *t = (PyTypeObject *)g_cls;
    return _PyType_Lookup(t, m_init.key()) == g_own_init &&
           _PyType_Lookup(t, m_append.key()) == g_own_append &&
           _PyType_Lookup(t, m_extend.key()) == g_own_extend &&
           _PyType_Lookup(t, m_clean.key()) == g_own_clean &&
           _PyType_Lookup(t, m_addcheck.key()) == g_own_addcheck;
}

// A new list holding items[0..n) with the default wildcard, as the constructor leaves it. Its
// state is copied from a template dict, which is much cheaper than one store per attribute
// when an index makes many groups.
PyRef make_native(PyObject *const *items, Py_ssize_t n) {
    Mode m{none(), none()};
    if (check_items(m, items, n) < 0) return {};
    PyRef state = steal(PyDict_Copy(g_state_template));
    if (!state) return {};
    if (PyDict_SetItem(state.get(), a_scalar.key(), m.scalar.get()) < 0 ||
        PyDict_SetItem(state.get(), a_tuplelen.key(), m.tuplelen.get()) < 0)
        return {};
    for (Attr *a : {&a_index, &a_prev, &a_next, &a_prevc, &a_nextc}) {
        PyRef d = steal(PyDict_New());
        if (!d || PyDict_SetItem(state.get(), a->key(), d.get()) < 0) return {};
    }
    PyTypeObject *t = (PyTypeObject *)g_cls;
    PyRef obj = steal(t->tp_alloc(t, 0));
    if (!obj || PyObject_GenericSetDict(obj.get(), state.get(), nullptr) < 0) return {};
    for (Py_ssize_t i = 0; i < n; i++)
        if (PyList_Append(obj.get(), items[i]) < 0) return {};
    return obj;
}

// `veredidur(items)` with the class bound in the namespace at the time of the call.
PyRef make_list(PyObject *const *items, Py_ssize_t n, bool native) {
    if (native) return make_native(items, n);
    PyRef cls = g_cls_name.get();
    if (!cls) return {};
    PyRef data = steal(PyList_New(n));
    if (!data) return {};
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(data.get(), i, Py_NewRef(items[i]));
    return steal(PyObject_CallOneArg(cls.get(), data.get()));
}

PyRef make_empty() { return make_list(nullptr, 0, native_construction_ok()); }

// ---------------------------------------------------------------------------------------------
// Index keys

// The key of a member for a set of pattern positions: operator.itemgetter's result (the bare
// value for one position, a tuple for several), the member itself in scalar mode, or a call of
// whatever itemgetter the namespace holds.
struct KeyGetter {
    bool identity = false;
    std::vector<Py_ssize_t> pos;
    PyRef callable;

    PyRef operator()(PyObject *m) const {
        if (identity) return borrow(m);
        if (callable) return steal(PyObject_CallOneArg(callable.get(), m));
        if (pos.size() == 1) return item(m, pos[0]);
        // The values first: taking one may run code, which must meet no half-filled tuple.
        std::vector<PyRef> vals(pos.size());
        for (size_t i = 0; i < pos.size(); i++)
            if (!(vals[i] = item(m, pos[i]))) return {};
        PyRef key = steal(PyTuple_New((Py_ssize_t)pos.size()));
        if (!key) return {};
        for (size_t i = 0; i < pos.size(); i++)
            PyTuple_SET_ITEM(key.get(), (Py_ssize_t)i, vals[i].release());
        return key;
    }

    static PyRef item(PyObject *m, Py_ssize_t p) {
        if (PyTuple_CheckExact(m)) {
            if (p < PyTuple_GET_SIZE(m)) return borrow(PyTuple_GET_ITEM(m, p));
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return {};
        }
        PyRef idx = new_int(p);
        if (!idx) return {};
        return steal(PyObject_GetItem(m, idx.get()));
    }
};

// True when every member fits one mode, so that no group of an index can fail its add check.
bool members_consistent(PyObject *self) {
    Py_ssize_t n = PyList_GET_SIZE(self);
    if (n == 0) return true;
    PyObject *first = PyList_GET_ITEM(self, 0);
    if (!PyTuple_CheckExact(first)) {
        for (Py_ssize_t i = 1; i < n; i++)
            if (PyTuple_CheckExact(PyList_GET_ITEM(self, i))) return false;
        return true;
    }
    Py_ssize_t len = PyTuple_GET_SIZE(first);
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *m = PyList_GET_ITEM(self, i);
        if (!PyTuple_CheckExact(m) || PyTuple_GET_SIZE(m) != len) return false;
    }
    return true;
}

// Groups tuple members by the values at several positions with one dictionary level per
// position, so that no key tuple is made per member; the index gets one key tuple per group.
// The groups are the same as by whole key tuples: tuples compare element by element.
PyRef make_index_by_levels(PyObject *self, const std::vector<Py_ssize_t> &pos) {
    PyRef top = steal(PyDict_New());
    if (!top) return {};
    std::vector<std::pair<PyRef, PyRef>> groups;  // (group, its first member), in first-seen order
    const size_t depth = pos.size();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); i++) {
        PyRef m = borrow(PyList_GET_ITEM(self, i));
        PyObject *level = top.get();
        PyRef e;
        bool skip = false;
        for (size_t d = 0; d < depth; d++) {
            e = KeyGetter::item(m.get(), pos[d]);
            if (!e) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) return {};
                PyErr_Clear();
                skip = true;
                break;
            }
            if (d + 1 == depth) break;
            PyObject *next = PyDict_GetItemWithError(level, e.get());
            if (!next) {
                if (PyErr_Occurred()) return {};
                PyRef fresh = steal(PyDict_New());
                if (!fresh || PyDict_SetItem(level, e.get(), fresh.get()) < 0) return {};
                next = fresh.get();  // kept alive by its parent level
            }
            level = next;
        }
        if (skip) continue;
        PyObject *group = PyDict_GetItemWithError(level, e.get());
        if (group) {
            if (PyList_Append(group, m.get()) < 0) return {};
            continue;
        }
        if (PyErr_Occurred()) return {};
        PyObject *one[1] = {m.get()};
        PyRef fresh = make_native(one, 1);
        if (!fresh || PyDict_SetItem(level, e.get(), fresh.get()) < 0) return {};
        groups.emplace_back(std::move(fresh), std::move(m));
    }
    PyRef index = steal(PyDict_New());
    if (!index) return {};
    KeyGetter getkey;
    getkey.pos = pos;
    for (auto &[group, first] : groups) {
        PyRef key = getkey(first.get());
        if (!key || PyDict_SetItem(index.get(), key.get(), group.get()) < 0) return {};
    }
    return index;
}

// One pass over the members: key -> veredidur of the members with that key, in list order.
PyRef make_index(PyObject *self, const KeyGetter &getkey) {
    bool native = native_construction_ok() && members_consistent(self);
    if (native && !getkey.identity && !getkey.callable && getkey.pos.size() > 1)
        return make_index_by_levels(self, getkey.pos);
    PyRef index = steal(PyDict_New());
    if (!index) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); i++) {
        PyRef m = borrow(PyList_GET_ITEM(self, i));
        PyRef key = getkey(m.get());
        if (!key) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return {};
            PyErr_Clear();
            continue;
        }
        PyObject *group = PyDict_GetItemWithError(index.get(), key.get());
        if (group) {
            PyRef keep = borrow(group);
            if (native) {
                if (PyList_Append(group, m.get()) < 0) return {};
            } else if (!call_method(group, m_append, {m.get()})) {
                return {};
            }
            continue;
        }
        if (PyErr_Occurred()) return {};
        PyObject *one[1] = {m.get()};
        PyRef fresh = make_list(one, 1, native);
        if (!fresh || PyDict_SetItem(index.get(), key.get(), fresh.get()) < 0) return {};
    }
    return index;
}

// ---------------------------------------------------------------------------------------------
// Selection

// One select and the nested selects its expansions make on the same list. When an expansion
// fails, the next position is expanded and every nested select tries the failed position
// again, against alternatives one level further down: the same combinations of alternatives
// come back over and over, exponentially in the nesting depth. A run remembers the outcome of
// each combination, so that each is searched once, as long as searching it again could not
// tell: its values are plain (below), nothing of the caller's ran since the outcome was taken,
// and there is room for the nesting the search would take to reach it again.
//
// Plain values are those whose handling by a select (the text test, iteration, comparison with
// the wildcard, hashing, equality with an index's keys) runs none of the caller's code and comes
// out the same each time: the interpreter's numbers, texts and None, numpy's numeric scalars and
// arrays, ranges, lists (their items are judged as values when expanded) and tuples of plain
// values. Anything else, subclasses included, is iterated and compared as it comes, each time.

// The list's index cache as a run compares it; null, with no error, when it cannot be read.
PyRef run_index(PyObject *self) {
    PyRef index = a_index.get(self);
    if (!index) PyErr_Clear();
    return index;
}

// A run may stand in for nested selects only when they reach this module's own select: one
// that a subclass or the instance puts in its place sees every nested call.
bool own_select(PyObject *self) {
    if (_PyType_Lookup(Py_TYPE(self), m_select.key()) != g_own_select) return false;
    PyRef d = steal(PyObject_GenericGetDict(self, nullptr));
    int shadowed = d ? PyDict_Contains(d.get(), m_select.key()) : -1;
    if (shadowed < 0) PyErr_Clear();
    return shadowed == 0;
}

// numpy's types, known by name: the module never imports numpy, and only numpy's own static
// types carry these names (a class statement makes heap types).
bool static_named(PyTypeObject *t, const char *name) {
    return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(t->tp_name, name) == 0;
}

PyTypeObject *g_ndarray = nullptr;  // once met

bool is_ndarray(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == g_ndarray) return true;
    if (g_ndarray || !static_named(t, "numpy.ndarray")) return false;
    g_ndarray = t;
    return true;
}

// Static types live as long as the process, so what was found of one is kept.
bool numpy_number(PyTypeObject *t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    static std::unordered_map<PyTypeObject *, bool> known;
    if (auto hit = known.find(t); hit != known.end()) return hit->second;
    bool number = false;
    PyObject *mro = t->tp_mro;
    if (std::strncmp(t->tp_name, "numpy.", 6) == 0 && mro && PyTuple_CheckExact(mro)) {
        for (Py_ssize_t i = 0; !number && i < PyTuple_GET_SIZE(mro); i++) {
            auto *b = (PyTypeObject *)PyTuple_GET_ITEM(mro, i);
            number = static_named(b, "numpy.number") || static_named(b, "numpy.bool") ||
                     static_named(b, "numpy.bool_");
        }
    }
    known.emplace(t, number);
    return number;
}

bool plain_scalar(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    return t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
           t == &PyBytes_Type || t == &PyComplex_Type || v == Py_None || numpy_number(t);
}

// An array whose elements compare and hash as numbers: its comparison with the wildcard and
// its iteration stay inside numpy.
bool numeric_array(PyObject *a) {
    PyRef dtype = a_dtype.get(a);
    PyRef kind = dtype ? a_kind.get(dtype.get()) : PyRef();
    if (!kind || !PyUnicode_Check(kind.get()) || PyUnicode_GET_LENGTH(kind.get()) != 1) {
        PyErr_Clear();
        return false;
    }
    Py_UCS4 c = PyUnicode_READ_CHAR(kind.get(), 0);
    return c == 'b' || c == 'i' || c == 'u' || c == 'f' || c == 'c';
}

// Keys that an index compares with a plain lookup key by the interpreter's or numpy's own code.
bool plain_key(PyObject *k, int depth = 0) {
    if (plain_scalar(k)) return true;
    if (!PyTuple_CheckExact(k) || depth > 64) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); i++)
        if (!plain_key(PyTuple_GET_ITEM(k, i), depth + 1)) return false;
    return true;
}

// Whether everything a select reads besides its values (the list's state, the names it looks up
// at call time, its own methods) runs none of the caller's code, so that a run may call the
// nested selects itself and remember their outcomes.
bool run_env_ok(PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr || !own_select(self) ||
        !native_construction_ok())
        return false;
    for (Attr *a : {&a_wild, &a_scalar, &a_index})
        if (_PyType_Lookup(t, a->key())) return false;
    PyObject *isstr = g_isstr_name.get_borrowed();
    PyObject *op = isstr ? g_operator_name.get_borrowed() : nullptr;
    if (!op) {
        PyErr_Clear();
        return false;
    }
    if (isstr != g_isstr || op != g_operator) return false;
    PyObject *ig = PyDict_GetItemWithError(PyModule_GetDict(op), m_itemgetter.key());
    if (ig != g_itemgetter) {
        PyErr_Clear();
        return false;
    }
    PyRef wild = a_wild.get(self);
    PyRef scalar = wild ? a_scalar.get(self) : PyRef();
    PyRef cache = scalar ? a_index.get(self) : PyRef();
    if (!cache) {
        PyErr_Clear();
        return false;
    }
    if (!plain_scalar(wild.get()) || !PyDict_CheckExact(cache.get())) return false;
    PyObject *sc = scalar.get();
    if (sc != Py_True && sc != Py_False && sc != Py_None) return false;
    if (sc != Py_True && PyList_GET_SIZE(self) > 0 && !PyTuple_CheckExact(PyList_GET_ITEM(self, 0)))
        return false;
    Py_ssize_t pos = 0;
    PyObject *pat, *index;
    while (PyDict_Next(cache.get(), &pos, &pat, &index))
        if (!PyDict_CheckExact(index)) return false;
    return true;
}

int recursion_room() { return PyThreadState_Get()->c_recursion_remaining; }

// The interpreter's recursion guard, held for a scope.
struct RecursionGuard {
    bool ok;
    explicit RecursionGuard(const char *where) : ok(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (ok) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// The items of a range or of a numpy array, taken once so that the nested selects of every
// expansion meet the same objects (an array hands out new rows on every iteration) and find
// each other's outcomes. Both iterate by index, so after code of the caller's may have run (it
// may have written into the array) the items are taken again by their indices.
struct Alternatives {
    PyRef value;
    PyRef failure;  // what iterating it raises (a 0-d array), raised again each time
    uint64_t gen = 0;
    std::vector<PyRef> items;
    bool ended = false;

    // The i-th item; null at the end, or with the error set.
    PyRef at(size_t i, uint64_t now) {
        if (failure) {
            PyErr_SetRaisedException(Py_NewRef(failure.get()));
            return {};
        }
        if (gen != now) {
            items.clear();
            ended = false;
            gen = now;
        }
        while (items.size() <= i) {
            if (ended) return {};
            PyRef vv = steal(PySequence_GetItem(value.get(), (Py_ssize_t)items.size()));
            if (!vv) {
                if (!error_is(PyExc_IndexError, PyExc_StopIteration)) return {};
                PyErr_Clear();
                ended = true;
                return {};
            }
            items.push_back(std::move(vv));
        }
        return items[i];
    }
};

struct PtrsHash {
    size_t operator()(const std::vector<PyObject *> &v) const noexcept {
        size_t h = v.size();
        for (PyObject *p : v) h = (h ^ ((uintptr_t)p >> 4)) * 0x9E3779B97F4A7C15ull;
        return h;
    }
};

struct Outcome {
    PyRef result;
    PyRef failure;  // the TypeError or IndexError that made the expansion skip the position
    int depth;      // recursion levels the search took below the combination
};

// A run is started by a select called from outside (never found by one that code of the
// caller's starts while it lasts: that one gets a run of its own) and passed down to the
// nested selects it makes. Outcomes are kept per combination of the value objects themselves;
// the run holds them, so no other object can take their place at the same address.
struct SelectRun {
    PyObject *self;
    uint64_t gen = 0;       // counts the points where code of the caller's may have run
    uint64_t seen_gen = 0;  // the gen the memory below was taken at
    bool env_ok;
    int replay = -1;  // whether the list's indices compare plain keys only; -1 not known yet
    int min_room = INT_MAX;
    struct Judged {
        PyRef value;
        bool plain;
        int differs = -1;  // an array's comparison with the wildcard, once made
    };
    std::unordered_map<PyObject *, Judged> judged;  // tuples and arrays
    std::unordered_map<PyObject *, Alternatives> alternatives;
    std::unordered_map<PyObject *, std::pair<PyRef, Py_ssize_t>> plain_indices;
    std::unordered_map<std::vector<PyObject *>, Outcome, PtrsHash> outcomes;
    std::vector<PyRef> held;

    explicit SelectRun(PyObject *s) : self(s), env_ok(run_env_ok(s)) {}
    SelectRun(const SelectRun &) = delete;
    SelectRun &operator=(const SelectRun &) = delete;

    void touched() { gen++; }

    // Drops what code of the caller's may have made stale and looks at the list again. The old
    // memory goes first: letting it go may run code, which must meet no map in mid-change.
    bool usable() {
        if (seen_gen != gen) {
            auto stale_outcomes = std::move(outcomes);
            auto stale_judged = std::move(judged);
            auto stale_held = std::move(held);
            outcomes.clear();
            judged.clear();
            held.clear();
            stale_outcomes.clear();
            stale_judged.clear();
            stale_held.clear();
            env_ok = run_env_ok(self);
            replay = -1;
            seen_gen = gen;
        }
        return env_ok;
    }

    bool plain(PyObject *v, int depth = 0) {
        if (plain_scalar(v)) return true;
        PyTypeObject *t = Py_TYPE(v);
        if (t == &PyList_Type || t == &PyRange_Type) return true;
        bool tuple = t == &PyTuple_Type;
        if (!tuple && !is_ndarray(v)) return false;
        if (auto hit = judged.find(v); hit != judged.end()) return hit->second.plain;
        bool p = true;
        if (!tuple) {
            p = numeric_array(v);
        } else if (depth > 64) {
            p = false;
        } else {
            for (Py_ssize_t i = 0; p && i < PyTuple_GET_SIZE(v); i++)
                p = plain(PyTuple_GET_ITEM(v, i), depth + 1);
        }
        judged.try_emplace(v, Judged{borrow(v), p});
        return p;
    }

    // vals[k] != wild as a truth value: a plain array compares once (numpy's comparison is what
    // a deep pattern of arrays spends most of its time on), anything else each time.
    int differs(PyObject *v, PyObject *wild) {
        auto hit = is_ndarray(v) ? judged.find(v) : judged.end();
        if (hit != judged.end() && hit->second.plain && hit->second.differs >= 0)
            return hit->second.differs;
        PyRef ne = steal(PyObject_RichCompare(v, wild, Py_NE));
        int t = ne ? PyObject_IsTrue(ne.get()) : -1;
        if (t >= 0 && hit != judged.end() && hit->second.plain) hit->second.differs = t;
        return t;
    }

    // The items of a plain range or array, for as long as the run lasts.
    Alternatives &alternatives_of(PyObject *v) {
        auto [pos, fresh] = alternatives.try_emplace(v);
        Alternatives &a = pos->second;
        if (fresh) {
            a.value = borrow(v);
            a.gen = gen;
            PyRef it = steal(PyObject_GetIter(v));
            if (!it) a.failure = steal(PyErr_GetRaisedException());
        }
        return a;
    }

    // Whether an outcome may be replayed: the keys of every index compare with plain values by
    // the interpreter's or numpy's own code. Each index is read once while it keeps its size.
    bool replayable() {
        if (replay >= 0) return replay;
        replay = 0;
        PyRef cache = run_index(self);
        if (!cache || !PyDict_CheckExact(cache.get())) return false;
        Py_ssize_t pos = 0;
        PyObject *pat, *index;
        while (PyDict_Next(cache.get(), &pos, &pat, &index)) {
            if (!PyDict_CheckExact(index)) return false;
            auto [seen, fresh] = plain_indices.try_emplace(index, borrow(index), -1);
            if (!fresh && seen->second.second == PyDict_GET_SIZE(index)) continue;
            Py_ssize_t kpos = 0;
            PyObject *key, *group;
            while (PyDict_Next(index, &kpos, &key, &group))
                if (!plain_key(key)) return false;
            seen->second.second = PyDict_GET_SIZE(index);
        }
        replay = 1;
        return true;
    }
};

// The run of the outermost select of a list, started when it first expands a position.
struct RunSlot {
    SelectRun *run = nullptr;
    std::optional<SelectRun> own;
    bool tried = false;

    SelectRun *get(PyObject *self) {
        if (!run && !tried) {
            tried = true;
            own.emplace(self);
            if (own->env_ok) run = &*own;
        }
        return run && run->usable() ? run : nullptr;
    }
};

PyRef select_in_run(PyObject *self, PyObject *vals, SelectRun &run);

// y = list(vals) with y[k] = v.
PyRef repl(PyObject *x, PyObject *k, PyObject *v) {
    PyRef y = steal(PySequence_List(x));
    if (!y || PyObject_SetItem(y.get(), k, v) < 0) return {};
    return y;
}

// The nested select of one alternative: self.select(*y) with y = list(vals), y[k] = v. The
// arguments go as a tuple, which no code run by select can shrink under the call. A value
// whose alternatives expand to themselves (a list holding itself, rows of a sparse matrix)
// nests without end: the interpreter's recursion guard turns that into a RecursionError
// before the C stack runs out. A run calls the select itself, taking the recursion level the
// call through the instance would take, so that such a nesting stops where it would.
PyRef select_alternative(PyObject *self, PyObject *vals, Py_ssize_t k, PyObject *v,
                         SelectRun *run) {
    Py_ssize_t n = PyTuple_GET_SIZE(vals);
    PyRef args = steal(PyTuple_New(n));
    if (!args) return {};
    for (Py_ssize_t i = 0; i < n; i++)
        PyTuple_SET_ITEM(args.get(), i, Py_NewRef(i == k ? v : PyTuple_GET_ITEM(vals, i)));
    RecursionGuard in_select(" in veredidur.select");
    if (!in_select.ok) return {};
    if (run && run->usable()) {
        RecursionGuard in_call(" while calling a Python object");
        if (!in_call.ok) return {};
        return select_in_run(self, args.get(), *run);
    }
    return call_method_tuple(self, m_select, args.get());
}

enum class Expansion { Done, Skip, Error };

// Selects every alternative of vals[k] in turn and concatenates the results. Skip when the
// position turns out not to be expandable (a TypeError or IndexError on the way).
Expansion expand(PyObject *self, PyObject *vals, Py_ssize_t k, PyRef &result, RunSlot &slot) {
    PyObject *v = PyTuple_GET_ITEM(vals, k);
    // Not iterable at all: the TypeError that iterating would raise is the one swallowed.
    if (!Py_TYPE(v)->tp_iter && !PySequence_Check(v)) return Expansion::Skip;
    auto caught = [] {
        if (error_is(PyExc_TypeError, PyExc_IndexError)) {
            PyErr_Clear();
            return Expansion::Skip;
        }
        return Expansion::Error;
    };
    SelectRun *run = slot.get(self);
    bool plain = run && run->plain(v);
    bool by_index = plain && (Py_TYPE(v) == &PyRange_Type || is_ndarray(v));
    Alternatives *alts = by_index ? &run->alternatives_of(v) : nullptr;
    // Iterating anything but a plain value may run code of the caller's, at every step.
    auto step = [&] {
        if (run && !plain) run->touched();
    };
    PyRef it;
    if (!alts) {
        it = steal(PyObject_GetIter(v));
        step();
        if (!it) return caught();
    }
    // The result list comes first, as its class may be one of the caller's; the module's own
    // is made once there is something to add, which a failing expansion never reaches.
    bool native = native_construction_ok();
    PyRef acc;
    if (!native && !(acc = make_list(nullptr, 0, false))) return caught();
    for (size_t i = 0;; i++) {
        PyRef vv = alts ? alts->at(i, run->gen) : steal(PyIter_Next(it.get()));
        step();
        if (!vv) {
            if (PyErr_Occurred()) return caught();
            break;
        }
        PyRef sub = select_alternative(self, vals, k, vv.get(), run);
        if (!sub) return caught();
        if (!acc && !(acc = make_list(nullptr, 0, true))) return caught();
        if (!call_method(acc.get(), m_extend, {sub.get()})) return caught();
    }
    if (!acc && !(acc = make_list(nullptr, 0, true))) return caught();
    result = std::move(acc);
    return Expansion::Done;
}

PyRef select_pattern(PyObject *self, PyObject *vals, RunSlot &slot);
PyRef select_plain(PyObject *self, PyObject *vals, SelectRun *run);

// Recursion levels kept free beyond what a remembered search took, for the calls its deepest
// plain pattern makes: an outcome is searched again rather than replayed where the search could
// meet the interpreter's recursion limit.
constexpr int kRoomMargin = 100;

// A nested select of a run: the combination's outcome from the run when it is known, else the
// search, whose outcome is kept when it ends with a result or with an error that makes an
// expansion skip, and nothing of the caller's ran on the way.
PyRef select_in_run(PyObject *self, PyObject *vals, SelectRun &run) {
    int room = recursion_room();
    run.min_room = std::min(run.min_room, room);
    Py_ssize_t n = PyTuple_GET_SIZE(vals);
    bool plain = true;
    for (Py_ssize_t k = 0; plain && k < n; k++) plain = run.plain(PyTuple_GET_ITEM(vals, k));
    RunSlot slot;
    slot.run = &run;
    if (!plain) {
        // Its own steps may run code of the caller's: before, after and in between.
        run.touched();
        PyRef r = select_pattern(self, vals, slot);
        run.touched();
        return r;
    }
    std::vector<PyObject *> key(&PyTuple_GET_ITEM(vals, 0), &PyTuple_GET_ITEM(vals, 0) + n);
    if (auto hit = run.outcomes.find(key); hit != run.outcomes.end()) {
        const Outcome &o = hit->second;
        if (room - o.depth >= kRoomMargin) {
            run.min_room = std::min(run.min_room, room - o.depth);
            if (o.result) return o.result;
            PyErr_SetRaisedException(Py_NewRef(o.failure.get()));
            return {};
        }
    }
    uint64_t gen = run.gen;
    int outer_min = run.min_room;
    run.min_room = room;
    PyRef r = select_pattern(self, vals, slot);
    int depth = room - run.min_room;
    run.min_room = std::min(outer_min, run.min_room);
    if (!r && !error_is(PyExc_TypeError, PyExc_IndexError)) return r;
    PyRef exc = steal(r ? nullptr : PyErr_GetRaisedException());
    if (run.gen == gen && run.replayable()) {
        run.held.push_back(borrow(vals));
        run.outcomes.insert_or_assign(std::move(key), Outcome{r, exc, depth});
    }
    if (exc) PyErr_SetRaisedException(exc.release());
    return r;
}

PyRef select_values(PyObject *self, PyObject *vals) {
    RunSlot slot;
    return select_pattern(self, vals, slot);
}

PyRef select_pattern(PyObject *self, PyObject *vals, RunSlot &slot) {
    Py_ssize_t n = PyTuple_GET_SIZE(vals);

    // Alternatives: the lowest position holding a non-string iterable that expands fully.
    if (n > 0) {
        PyRef isstr = g_isstr_name.get();
        if (!isstr) return {};
        for (Py_ssize_t k = 0; k < n; k++) {
            PyRef s = steal(PyObject_CallOneArg(isstr.get(), PyTuple_GET_ITEM(vals, k)));
            if (!s) return {};
            int str = PyObject_IsTrue(s.get());
            if (str < 0) return {};
            if (str) continue;
            PyRef result;
            Expansion e = expand(self, vals, k, result, slot);
            if (e == Expansion::Error) return {};
            if (e == Expansion::Done) return result;
        }
    }
    return select_plain(self, vals, slot.run);
}

// The plain pattern, reached when no position was expanded.
PyRef select_plain(PyObject *self, PyObject *vals, SelectRun *run) {
    Py_ssize_t n = PyTuple_GET_SIZE(vals);
    // Pattern positions: those whose value is not the wildcard; omitted fields are wildcards.
    PyRef wild = a_wild.get(self);
    if (!wild) return {};
    // The expansions before may have run code of the caller's that wrote into an array.
    bool remembered = run && run->usable();
    std::vector<Py_ssize_t> pat;
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *v = PyTuple_GET_ITEM(vals, k);
        int t;
        if (remembered) {
            t = run->differs(v, wild.get());
        } else {
            PyRef ne = steal(PyObject_RichCompare(v, wild.get(), Py_NE));
            t = ne ? PyObject_IsTrue(ne.get()) : -1;
        }
        if (t < 0) return {};
        if (t) pat.push_back(k);
    }
    PyRef scalar = a_scalar.get(self);
    if (!scalar) return {};
    int is_scalar = PyObject_IsTrue(scalar.get());
    if (is_scalar < 0) return {};
    KeyGetter getkey;
    if (is_scalar) {
        if (n > 1) {
            PyErr_SetString(PyExc_IndexError, "Too many indices for veredidur with scalar keys");
            return {};
        }
        getkey.identity = true;
    } else if (PyList_GET_SIZE(self) > 0) {
        PyRef first = borrow(PyList_GET_ITEM(self, 0));
        Py_ssize_t len0 = PyObject_Size(first.get());
        if (len0 < 0) return {};
        if (len0 < n) {
            PyErr_Format(PyExc_IndexError, "Too many indices for veredidur with %zd-tuple keys",
                         len0);
            return {};
        }
    }
    if (pat.empty()) return borrow(self);

    PyRef pat_t = steal(PyTuple_New((Py_ssize_t)pat.size()));
    if (!pat_t) return {};
    for (size_t i = 0; i < pat.size(); i++) {
        PyObject *p = PyLong_FromSsize_t(pat[i]);
        if (!p) return {};
        PyTuple_SET_ITEM(pat_t.get(), (Py_ssize_t)i, p);
    }
    if (!is_scalar) {
        PyRef op = g_operator_name.get();
        if (!op) return {};
        PyRef ig = m_itemgetter.get(op.get());
        if (!ig) return {};
        if (ig.get() == g_itemgetter) {
            getkey.pos = pat;
        } else {
            getkey.callable = steal(PyObject_Call(ig.get(), pat_t.get(), nullptr));
            if (!getkey.callable) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) return {};
                PyErr_Clear();
                return borrow(self);
            }
        }
    }

    PyRef cache = a_index.get(self);
    if (!cache) return {};
    PyRef index = steal(PyObject_GetItem(cache.get(), pat_t.get()));
    if (!index) {
        if (!error_is(PyExc_KeyError, PyExc_TypeError)) return {};
        PyErr_Clear();
        // Hashing and comparing the members' fields may run code of the caller's.
        if (run) run->touched();
        index = make_index(self, getkey);
        if (run) run->touched();
        if (!index) return {};
        cache = a_index.get(self);
        if (!cache || PyObject_SetItem(cache.get(), pat_t.get(), index.get()) < 0) return {};
    }

    PyRef key = is_scalar ? borrow(PyTuple_GET_ITEM(vals, 0)) : getkey(vals);
    PyRef group;
    if (key) {
        if (PyDict_CheckExact(index.get())) {
            PyObject *g = PyDict_GetItemWithError(index.get(), key.get());
            if (g) return borrow(g);
            if (!PyErr_Occurred()) return make_empty();
        } else {
            group = steal(PyObject_GetItem(index.get(), key.get()));
            if (group) return group;
        }
    }
    if (!error_is(PyExc_KeyError, PyExc_IndexError)) return {};
    PyErr_Clear();
    return make_empty();
}

// ---------------------------------------------------------------------------------------------
// Members

PyObject *v_repl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__repl", {"x", "k", "v"}, 3};
    PyObject *a[3];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    return repl(a[0], a[1], a[2]).release();
}

PyObject *v_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__init__", {"self", "data", "wild"}, 1};
    PyObject *a[3];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyObject *data = a[1] ? a[1] : g_default_data;
    PyObject *wild = a[2] ? a[2] : g_star;
    if (PyList_Type.tp_init(self, g_empty_tuple, nullptr) < 0) return nullptr;
    if (a_wild.set(self, wild) < 0) return nullptr;
    if (call_delcheck(self) < 0) return nullptr;
    if (!call_method(self, m_extend, {data})) return nullptr;
    Py_RETURN_NONE;
}

// The member after (or before) v, from a map built on first use and kept in Cache.
template <Attr &Cache, int Shift, bool Circular>
PyRef neighbour(PyObject *self, PyObject *v) {
    PyRef built = Cache.get(self);
    if (!built) return {};
    int have = PyObject_IsTrue(built.get());
    if (have < 0) return {};
    if (!have) {
        PyRef snap = steal(PyList_GetSlice(self, 0, PyList_GET_SIZE(self)));
        if (!snap) return {};
        Py_ssize_t n = PyList_GET_SIZE(snap.get());
        PyRef d = steal(PyDict_New());
        if (!d) return {};
        Py_ssize_t expected = Circular ? n : n - 1;
        for (Py_ssize_t i = 0; i < n; i++) {
            Py_ssize_t j = i + Shift;
            if (Circular) {
                j = (j + n) % n;
            } else if (j < 0 || j >= n) {
                continue;
            }
            if (PyDict_SetItem(d.get(), PyList_GET_ITEM(snap.get(), i),
                               PyList_GET_ITEM(snap.get(), j)) < 0)
                return {};
        }
        if (PyDict_GET_SIZE(d.get()) != expected) {
            PyErr_SetString(PyExc_KeyError, "Duplicate values in dododirod");
            return {};
        }
        if (Cache.set(self, d.get()) < 0) return {};
        built = std::move(d);
    }
    return steal(PyObject_GetItem(built.get(), v));
}

const FastFn v_prev = binary_entry<"prev", "v", neighbour<a_prev, -1, false>>;
const FastFn v_prevc = binary_entry<"prevc", "v", neighbour<a_prevc, -1, true>>;
const FastFn v_next = binary_entry<"next", "v", neighbour<a_next, 1, false>>;
const FastFn v_nextc = binary_entry<"nextc", "v", neighbour<a_nextc, 1, true>>;

const FastFn v_scalardelcheck = unary_entry<"__scalardelcheck", returns_none<del_check>>;

PyObject *v_scalaraddcheck(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__scalaraddcheck", {"self", "x"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyObject *x = a[1];
    PyRef items;
    if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
        items = borrow(x);
    } else {
        // x[0] first, as the check reads it; an empty x ends the check there.
        PyRef zero = new_int(0);
        if (!zero) return nullptr;
        PyRef first = steal(PyObject_GetItem(x, zero.get()));
        if (!first) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        PyRef rest = steal(PySequence_List(x));
        if (!rest) return nullptr;
        items = steal(PyList_New(0));
        if (!items || PyList_Append(items.get(), first.get()) < 0) return nullptr;
        if (PyList_SetSlice(items.get(), 1, 1, rest.get()) < 0) return nullptr;
    }
    // A tuple of its own: the check runs code (comparisons, __len__) that could shrink the
    // caller's list under a pointer into its storage.
    PyRef held = steal(PySequence_Tuple(items.get()));
    if (!held) return nullptr;
    if (add_check_items(self, &PyTuple_GET_ITEM(held.get(), 0), PyTuple_GET_SIZE(held.get())) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *v_repr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"__repr__", {"self"}, 1};
    PyObject *a[1];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    if (PyList_GET_SIZE(self) == 0) return PyList_Type.tp_repr(self);
    PyRef scalar = a_scalar.get(self);
    if (!scalar) return nullptr;
    int not_tuple = PyObject_RichCompareBool(scalar.get(), Py_False, Py_NE);
    if (not_tuple < 0) return nullptr;
    if (not_tuple) return PyList_Type.tp_repr(self);

    PyRef members = steal(PyList_GetSlice(self, 0, PyList_GET_SIZE(self)));
    if (!members) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(members.get());
    PyRef tl = a_tuplelen.get(self);
    if (!tl) return nullptr;
    PyRef tl_int = steal(PyNumber_Long(tl.get()));
    if (!tl_int) return nullptr;

    // Texts of every field, in columns that all members have.
    std::vector<PyRef> rows((size_t)n);
    Py_ssize_t ncol = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < n; i++) {
        rows[(size_t)i] = steal(PySequence_Tuple(PyList_GET_ITEM(members.get(), i)));
        if (!rows[(size_t)i]) return nullptr;
        ncol = std::min(ncol, PyTuple_GET_SIZE(rows[(size_t)i].get()));
    }
    std::vector<std::vector<PyRef>> text((size_t)n);
    std::vector<Py_ssize_t> width((size_t)ncol, 0);
    for (Py_ssize_t i = 0; i < n; i++) {
        text[(size_t)i].resize((size_t)ncol);
        for (Py_ssize_t c = 0; c < ncol; c++) {
            PyRef s = steal(PyObject_Str(PyTuple_GET_ITEM(rows[(size_t)i].get(), c)));
            if (!s) return nullptr;
            width[(size_t)c] = std::max(width[(size_t)c], PyUnicode_GET_LENGTH(s.get()) + 1);
            text[(size_t)i][(size_t)c] = std::move(s);
        }
    }
    PyRef parts = steal(PyList_New(0));
    if (!parts) return nullptr;
    auto add = [&](PyRef text) { return text && PyList_Append(parts.get(), text.get()) == 0; };
    if (!add(steal(PyUnicode_FromFormat("<zarvik.veredidur (%zd tuples, %S values each):\n", n,
                                        tl_int.get()))))
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (!add(steal(PyUnicode_FromString(" ( ")))) return nullptr;
        for (Py_ssize_t c = 0; c < ncol; c++) {
            if (c > 0 && !add(steal(PyUnicode_FromString(", ")))) return nullptr;
            PyObject *s = text[(size_t)i][(size_t)c].get();
            if (!add(borrow(s))) return nullptr;
            Py_ssize_t pad = width[(size_t)c] - PyUnicode_GET_LENGTH(s);
            while (pad > 0) {
                Py_ssize_t chunk = std::min(pad, PyUnicode_GET_LENGTH(g_spaces));
                if (!add(steal(PyUnicode_Substring(g_spaces, 0, chunk)))) return nullptr;
                pad -= chunk;
            }
        }
        if (!add(steal(PyUnicode_FromString(")\n")))) return nullptr;
    }
    if (!add(steal(PyUnicode_FromString(">")))) return nullptr;
    PyRef empty = steal(PyUnicode_FromString(""));
    if (!empty) return nullptr;
    return PyUnicode_Join(empty.get(), parts.get());
}

const FastFn v_clean = unary_entry<"clean", returns_none<clean_state>>;

PyObject *v_select(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"select", {"self"}, 1, 1, true};
    PyObject *a[1], *rest = nullptr;
    if (!sig.parse_method(self, args, nargs, kw, a, &rest)) return nullptr;
    PyRef vals = steal(rest);
    return select_values(self, vals.get()).release();
}

PyObject *v_contains(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__contains__", {"self", "val"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyObject *val = a[1];
    PyRef contents = a_contents.get(self);
    if (contents) {
        if (PyDict_CheckExact(contents.get())) {
            PyObject *hit = PyDict_GetItemWithError(contents.get(), val);
            if (hit) return Py_NewRef(hit);
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_FALSE;
        }
        PyRef r = call_method(contents.get(), m_get, {val, Py_False});
        if (r) return r.release();
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PyRef snap = steal(PyList_GetSlice(self, 0, PyList_GET_SIZE(self)));
    PyRef d = steal(PyDict_New());
    if (!snap || !d) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snap.get()); i++)
        if (PyDict_SetItem(d.get(), PyList_GET_ITEM(snap.get(), i), Py_True) < 0) return nullptr;
    if (a_contents.set(self, d.get()) < 0) return nullptr;
    return call_method(self, m_contains, {val}).release();
}

PyObject *v_makeindex(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__makeindex", {"self", "getkey"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    KeyGetter getkey;
    getkey.callable = borrow(a[1]);
    return make_index(self, getkey).release();
}

PyObject *v_append(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"append", {"self", "x"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    if (admit_one(self, a[1]) < 0 || PyList_Append(self, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *v_extend(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"extend", {"self", "L"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyRef items;
    // A list whose iteration is the plain list's is checked and added as it is; anything else
    // is taken into a list first so that what is checked is exactly what is added.
    if (PyList_Check(a[1]) && Py_TYPE(a[1])->tp_iter == PyList_Type.tp_iter)
        items = borrow(a[1]);
    else
        items = steal(PySequence_List(a[1]));
    if (!items) return nullptr;
    if (admit(self, items.get()) < 0) return nullptr;
    Py_ssize_t end = PyList_GET_SIZE(self);
    if (PyList_SetSlice(self, end, end, items.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *v_insert(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"insert", {"self", "i", "x"}, 3};
    PyObject *a[3];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    if (admit_one(self, a[2]) < 0) return nullptr;
    PyObject *stack[3] = {self, a[1], a[2]};
    PyRef r = steal(PyObject_Vectorcall(g_list_insert, stack, 3, nullptr));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// Removers change the list first, then reset the mode of an emptied list, then drop caches.
PyObject *after_removal(PyObject *result, PyObject *self) {
    PyRef r = steal(result);
    if (!r) return nullptr;
    if (call_delcheck(self) < 0 || call_clean(self) < 0) return nullptr;
    return r.release();
}

PyObject *v_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"pop", {"self", "i"}, 1};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyObject *stack[2] = {self, a[1]};
    return after_removal(PyObject_Vectorcall(g_list_pop, stack, a[1] ? 2 : 1, nullptr), self);
}

PyObject *v_remove(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"remove", {"self", "x"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyObject *stack[2] = {self, a[1]};
    return after_removal(PyObject_Vectorcall(g_list_remove, stack, 2, nullptr), self);
}

PyObject *v_delitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__delitem__", {"self", "i"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    if (PyList_Type.tp_as_mapping->mp_ass_subscript(self, a[1], nullptr) < 0) return nullptr;
    return after_removal(Py_NewRef(Py_None), self);
}

PyObject *v_delslice(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__delslice__", {"self", "i", "j"}, 3};
    PyObject *a[3];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    // The host interpreter's list has no such hook: the base lookup fails with its own error.
    PyRef sup = steal(PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, g_cls, self, nullptr));
    if (!sup) return nullptr;
    PyRef fn = steal(PyObject_GetAttrString(sup.get(), "__delslice__"));
    if (!fn) return nullptr;
    return after_removal(PyObject_CallFunctionObjArgs(fn.get(), a[1], a[2], nullptr), self);
}

// veredidur(items, self's wildcard), with the class bound in the namespace at the time.
PyObject *with_wild(PyObject *self, PyObject *items) {
    PyRef wild = a_wild.get(self);
    if (!wild) return nullptr;
    PyRef cls = g_cls_name.get();
    if (!cls) return nullptr;
    return PyObject_CallFunctionObjArgs(cls.get(), items, wild.get(), nullptr);
}

PyObject *v_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__add__", {"self", "other"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyRef all = steal(PyList_GetSlice(self, 0, PyList_GET_SIZE(self)));
    if (!all) return nullptr;
    PyRef other = steal(PySequence_List(a[1]));
    if (!other) return nullptr;
    Py_ssize_t end = PyList_GET_SIZE(all.get());
    if (PyList_SetSlice(all.get(), end, end, other.get()) < 0) return nullptr;
    return with_wild(self, all.get());
}

PyObject *v_iadd(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__iadd__", {"self", "other"}, 2};
    PyObject *a[2];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    if (!call_method(self, m_extend, {a[1]})) return nullptr;
    return Py_NewRef(self);
}

PyObject *v_getslice(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__getslice__", {"self", "b", "c"}, 3};
    PyObject *a[3];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyRef fn = steal(PyObject_GetAttrString((PyObject *)&PyList_Type, "__getslice__"));
    if (!fn) return nullptr;
    PyRef part = steal(PyObject_CallFunctionObjArgs(fn.get(), self, a[1], a[2], nullptr));
    return part ? with_wild(self, part.get()) : nullptr;
}

// Item and slice assignment: the new items must fit the mode, unless they replace every
// member, in which case they may start a new mode. Nothing changes when either step fails.
PyObject *v_setitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__setitem__", {"self", "i", "x"}, 3};
    PyObject *a[3];
    if (!sig.parse_method(self, args, nargs, kw, a)) return nullptr;
    PyRef value;
    Py_ssize_t replaced;
    Py_ssize_t len;
    if (PySlice_Check(a[1])) {
        // The new items first: taking them may run code that changes the list.
        value = steal(PySequence_List(a[2]));
        if (!value) return nullptr;
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(a[1], &start, &stop, &step) < 0) return nullptr;
        len = PyList_GET_SIZE(self);
        replaced = PySlice_AdjustIndices(len, &start, &stop, step);
    } else {
        len = PyList_GET_SIZE(self);
        replaced = 1;
        value = steal(PyList_New(1));
        if (!value) return nullptr;
        PyList_SET_ITEM(value.get(), 0, Py_NewRef(a[2]));
    }
    Mode m;
    if (len - replaced <= 0) {
        m.scalar = none();
        m.tuplelen = none();
    } else if (load_mode(self, m) < 0) {
        return nullptr;
    }
    // Checked on a tuple of the items: the list is reachable (gc.get_objects) by the code
    // the check runs.
    PyRef held = steal(PyList_AsTuple(value.get()));
    if (!held ||
        check_items(m, &PyTuple_GET_ITEM(held.get(), 0), PyTuple_GET_SIZE(held.get())) < 0)
        return nullptr;
    PyObject *newval = PySlice_Check(a[1]) ? value.get() : a[2];
    if (PyList_Type.tp_as_mapping->mp_ass_subscript(self, a[1], newval) < 0) return nullptr;
    if (len - replaced <= 0) {
        if (a_scalar.set(self, m.scalar.get()) < 0 || a_tuplelen.set(self, m.tuplelen.get()) < 0)
            return nullptr;
    } else if (store_decided(self, m) < 0) {
        return nullptr;
    }
    if (call_delcheck(self) < 0 || call_clean(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Reordering keeps the members but not the positions the caches record; a failed sort may
// still have moved members, so the caches go either way.
PyObject *v_sort(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    PyObject *r = forward(g_list_sort, self, args, nargs, kw);
    return finish_keeping_error(r, [self] { return call_clean(self); });
}

PyObject *v_reverse(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    PyObject *r = forward(g_list_reverse, self, args, nargs, kw);
    return finish_keeping_error(r, [self] { return call_clean(self); });
}

PyObject *v_clear(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    return after_removal(forward(g_list_clear, self, args, nargs, kw), self);
}

PyObject *v_imul(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    PyRef r = steal(forward(g_list_imul, self, args, nargs, kw));
    if (!r) return nullptr;
    if (r.get() == Py_NotImplemented) return r.release();
    return after_removal(r.release(), self);
}

// ---------------------------------------------------------------------------------------------
// Help texts

const char *const kClassDoc =
    "zarvikpy veredidur: a custom list subclass of zarvikpy for lists of tuples.\n"
    "Its select() method picks out the sub-list of member tuples that hold given\n"
    "values in given fields.\n"
    "\n"
    "  > l = zx.veredidur([(1, 2), (1, 3), (2, 3), (2, 4)])\n"
    "  > print(l.select('*', '*'))\n"
    "  <zarvik.veredidur (4 tuples, 2 values each):\n"
    "   ( 1 , 2 )\n"
    "   ( 1 , 3 )\n"
    "   ( 2 , 3 )\n"
    "   ( 2 , 4 )\n"
    "  >\n"
    "  > print(l.select('*', 3))\n"
    "  <zarvik.veredidur (2 tuples, 2 values each):\n"
    "   ( 1 , 3 )\n"
    "   ( 2 , 3 )\n"
    "  >\n"
    "  > print(l.select(1, '*'))\n"
    "  <zarvik.veredidur (2 tuples, 2 values each):\n"
    "   ( 1 , 2 )\n"
    "   ( 1 , 3 )\n"
    "  >\n"
    "\n"
    "The class is meant for tuples of scalar values (numbers, strings). Other\n"
    "objects, such as tuples of tuples, may give unpredictable results.";

const char *const kSelectDoc =
    "ROUTINE:\n"
    "  select(pattern)\n"
    "\n"
    "PURPOSE:\n"
    "  Return all tuples of the list that match the given values in the\n"
    "  corresponding fields. The string '*' accepts any value in its field. Any\n"
    "  value may also be a list, which matches if any of its items matches.\n"
    "\n"
    "ARGUMENTS:\n"
    "  pattern: one value per field, in field order. Fields left out at the end\n"
    "  accept any value.\n"
    "\n"
    "RETURN VALUE:\n"
    "  The matching sub-list, a veredidur.\n"
    "\n"
    "EXAMPLE:\n"
    "  l = zx.veredidur([(1, 'a', 2, 'x'), (1, 'b', 2, 'y'), (2, 'a', 3, 'x')])\n"
    "  sub = l.select('*', 'a', 2, '*')\n";

const char *const kCleanDoc =
    "ROUTINE:\n"
    "  clean()\n"
    "\n"
    "PURPOSE:\n"
    "  veredidur owes its speed to indices that it keeps inside the object.\n"
    "  These indices take memory; clean() gives that memory back. They are built\n"
    "  again when next needed.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  l.clean()\n";

const char *const kContainsDoc =
    "ROUTINE:\n"
    "  __contains__(val)\n"
    "\n"
    "PURPOSE:\n"
    "  Tell whether a value is in the list. Faster than the list's own test when\n"
    "  'in' is used inside a loop.\n"
    "\n"
    "ARGUMENTS:\n"
    "  val: the value to look for.\n"
    "\n"
    "RETURN VALUE:\n"
    "  True if val is a member of the list, False otherwise.\n"
    "\n"
    "EXAMPLE:\n"
    "  if (1, 2, 3) in l:\n"
    "    print('Tuple (1, 2, 3) is in the list')\n";

const Member kMembers[] = {
    staticmethod("_veredidur__repl", v_repl),
    method("__init__", v_init),
    method("prev", v_prev),
    method("prevc", v_prevc),
    method("next", v_next),
    method("nextc", v_nextc),
    method("_veredidur__scalardelcheck", v_scalardelcheck),
    method("_veredidur__scalaraddcheck", v_scalaraddcheck),
    method("__repr__", v_repr),
    method("clean", v_clean, kCleanDoc),
    method("select", nomem_guarded<v_select>, kSelectDoc),
    method("__contains__", v_contains, kContainsDoc),
    method("_veredidur__makeindex", v_makeindex),
    method("append", v_append),
    method("extend", v_extend),
    method("insert", v_insert),
    method("pop", v_pop),
    method("remove", v_remove),
    method("__delitem__", v_delitem),
    method("__delslice__", v_delslice),
    method("__add__", v_add),
    method("__iadd__", v_iadd),
    method("__getslice__", v_getslice),
    // The inherited operations that change members, kept consistent with mode and caches.
    method("__setitem__", v_setitem),
    method("sort", v_sort),
    method("reverse", v_reverse),
    method("clear", v_clear),
    method("__imul__", v_imul),
};

PyObject *list_method(const char *name) {
    return PyObject_GetAttrString((PyObject *)&PyList_Type, name);
}

PyObject *own_member(PyObject *cls, Attr &name) {
    PyObject *d = ((PyTypeObject *)cls)->tp_dict;
    PyObject *v = PyDict_GetItemWithError(d, name.key());
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "missing member %s", name.name());
    return Py_XNewRef(v);
}

int exec_module(PyObject *m) {
    PyObject *ns = PyModule_GetDict(m);
    PyRef op = import_module("operator");
    if (!op || PyDict_SetItemString(ns, "operator", op.get()) < 0) return -1;
    if (import_names(ns, "zarvikpy._util", {"_isstr"}) < 0) return -1;

    if (!g_itemgetter) {
        g_itemgetter = PyObject_GetAttrString(op.get(), "itemgetter");
        g_operator = Py_NewRef(op.get());
        g_isstr = Py_XNewRef(PyDict_GetItemString(ns, "_isstr"));
        g_default_data = PyList_New(0);
        g_star = PyUnicode_InternFromString("*");
        g_empty_tuple = PyTuple_New(0);
        g_spaces = PyUnicode_FromString("                                ");
        g_state_template = PyDict_New();
        if (!g_state_template) return -1;
        for (Attr *a : {&a_wild, &a_scalar, &a_tuplelen, &a_index, &a_contents, &a_prev, &a_next,
                        &a_prevc, &a_nextc}) {
            PyObject *key = a->key();
            if (!key || PyDict_SetItem(g_state_template, key, a == &a_wild ? g_star : Py_None) < 0)
                return -1;
        }
        g_list_insert = list_method("insert");
        g_list_pop = list_method("pop");
        g_list_remove = list_method("remove");
        g_list_sort = list_method("sort");
        g_list_reverse = list_method("reverse");
        g_list_clear = list_method("clear");
        g_list_imul = list_method("__imul__");
        if (PyErr_Occurred()) return -1;
    }

    PyRef bases = steal(PyTuple_Pack(1, (PyObject *)&PyList_Type));
    if (!bases) return -1;
    ClassSpec spec{"veredidur", kModule, kClassDoc, bases.get(), kMembers,
                   (Py_ssize_t)(sizeof kMembers / sizeof kMembers[0])};
    PyRef cls = build_class(spec);
    if (!cls) return -1;
    // Kept for the life of the process, like the module itself (it loads once per process).
    g_cls = Py_NewRef(cls.get());
    g_own_init = own_member(g_cls, m_init);
    g_own_append = own_member(g_cls, m_append);
    g_own_extend = own_member(g_cls, m_extend);
    g_own_clean = own_member(g_cls, m_clean);
    g_own_addcheck = own_member(g_cls, m_addcheck);
    g_own_select = own_member(g_cls, m_select);
    if (PyErr_Occurred()) return -1;
    return PyDict_SetItemString(ns, "veredidur", cls.get());
}

}  // namespace
}  // namespace zvk::keyseq

ZVK_MODULE(_keyseq, "zarvikpy._keyseq", zvk::keyseq::exec_module)
