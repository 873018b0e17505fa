// Module _modelops: the model's per-element work in compiled loops (elements, renumbering, rows).
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "args.h"
#include "buffer.h"
#include "classbuild.h"
#include "elementlayout.h"
#include "exprterms.h"
#include "treelayout.h"
#include "holders.h"
#include "imports.h"
#include "lists.h"
#include "module.h"
#include "nomem.h"
#include "npy.h"
#include "pyref.h"
#include "raise.h"
#include "zarvik.h"

using namespace zvk;

namespace {

using Fast = PyObject *const *;

PyTypeObject *g_linexpr = nullptr;  // the core module's LinExpr, bound at load
PyTypeObject *g_quadexpr = nullptr;  // the core module's QuadExpr, bound at load
PyTypeObject *g_tree = nullptr;  // the core module's _ExprTree, bound at load
PyTypeObject *g_nlexpr = nullptr;  // the core module's NLExpr, bound at load
void *(*g_ptr)(PyObject *) = nullptr;  // the utility module's _ptr, bound at load
// the utility module's _library_text, bound at load
const char *(*g_library_text)(PyObject *, Py_ssize_t *) = nullptr;

// ---- small helpers

bool read_kind(PyObject *o, ElementKind *out) {
    long k = PyLong_AsLong(o);
    if (k == -1 && PyErr_Occurred()) return false;
    if (k < 0 || k >= kElementKinds) {
        PyErr_Format(PyExc_ValueError, "element kind must be 0 to %d, not %ld", kElementKinds - 1,
                     k);
        return false;
    }
    *out = (ElementKind)k;
    return true;
}

PyTypeObject *exact_type(ElementKind k) {
    PyTypeObject *t = element_type(k);
    if (!t) PyErr_SetString(PyExc_RuntimeError, "the core module's element types are not loaded");
    return t;
}

bool check_list(PyObject *o, const char *what) {
    if (PyList_CheckExact(o)) return true;
    PyErr_Format(PyExc_TypeError, "%s must be a list, not %.200s", what, Py_TYPE(o)->tp_name);
    return false;
}

bool check_dict(PyObject *o, const char *what) {
    if (PyDict_CheckExact(o)) return true;
    PyErr_Format(PyExc_TypeError, "%s must be a dict, not %.200s", what, Py_TYPE(o)->tp_name);
    return false;
}

// A new list of the items of a list, which Python code run in between cannot change.
PyRef snapshot(PyObject *list) { return steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list))); }

// A large list whose items the collector does not track can be in no reference cycle as long
// as it holds such items: the model's lists of elements hold only its own compiled elements,
// millions of them, which every young collection would walk again while the list is young.
constexpr Py_ssize_t kUntrackFrom = 1 << 16;

bool untracked_item(PyObject *o) { return !PyObject_IS_GC(o); }

void untrack_list(PyObject *list) {
    if (PyList_GET_SIZE(list) >= kUntrackFrom && PyObject_GC_IsTracked(list))
        PyObject_GC_UnTrack(list);
}

// A new list of the given objects; `untracked` says that none of them is tracked.
PyRef list_of(const std::vector<PyObject *> &items, bool untracked = false) {
    PyRef list = steal(PyList_New((Py_ssize_t)items.size()));
    if (!list) return {};
    for (size_t i = 0; i < items.size(); i++)
        PyList_SET_ITEM(list.get(), (Py_ssize_t)i, Py_NewRef(items[i]));
    if (untracked) untrack_list(list.get());
    return list;
}

// The index attribute of each kind, for elements that are not exactly the compiled type.
Attr k_index[kElementKinds] = {Attr("_colno"), Attr("_rowno"), Attr("_qconstrno"),
                               Attr("_genconstrno")};
Attr k_cmodel("_cmodel");

// An element's index as a C integer, in place for exact elements.
bool index_of(PyObject *e, ElementKind k, int64_t *out) {
    if (element_index_fast(e, k, out)) return true;
    PyRef held = borrow(e);
    PyRef v = k_index[(int)k].get(e);
    if (!v) return false;
    long long x = PyLong_AsLongLong(v.get());
    if (x == -1 && PyErr_Occurred()) return false;
    *out = x;
    return true;
}

// The items of a list, read in place while they are exact elements of the kind, whose index
// reads and writes run no Python code; from the first other item on, from a snapshot that keeps
// every item alive, as Python code may then change the list. Millions of elements are walked
// without touching each one more than the work needs.
class ElementWalk {
public:
    ElementWalk(PyObject *list, ElementKind k) : list_(list), k_(k), n_(PyList_GET_SIZE(list)) {}
    Py_ssize_t size() const { return n_; }
    // Item i, or nullptr on error.
    PyObject *at(Py_ssize_t i) {
        if (!snap_) {
            PyObject *e = PyList_GET_ITEM(list_, i);
            if (exact_element(e, k_)) return e;
            // nothing has run that could change the list: the snapshot holds the same items
            snap_ = snapshot(list_);
            if (!snap_) return nullptr;
        }
        return PyList_GET_ITEM(snap_.get(), i);
    }

private:
    PyObject *list_;
    ElementKind k_;
    Py_ssize_t n_;
    PyRef snap_;
};

// A new 1-d array of the given type and length.
PyRef new_array(int type, npy_intp n) { return steal(PyArray_SimpleNew(1, &n, type)); }

template <typename T>
T *data_of(const PyRef &a) {
    return static_cast<T *>(PyArray_DATA((PyArrayObject *)a.get()));
}

// A new 1-d object array of a list's items.
PyRef objects_of(PyObject *list);

template <typename T>
PyRef array_of(const std::vector<T> &values, int type) {
    PyRef a = new_array(type, (npy_intp)values.size());
    if (a && !values.empty()) memcpy(data_of<T>(a), values.data(), values.size() * sizeof(T));
    return a;
}

// ---- elements

// _new_elements(kind, cmodel, n, into): n new elements awaiting the update, as a 1-d object
// array, also appended to the list `into`.
PyObject *fn_new_elements(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"_new_elements", {"kind", "cmodel", "n", "into"}, 4};
    PyObject *v[4];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    ElementKind kind;
    if (!read_kind(v[0], &kind) || !check_list(v[3], "into") || expect_model_holder(v[1]) < 0)
        return nullptr;
    Py_ssize_t n = PyNumber_AsSsize_t(v[2], PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) return PyErr_Format(PyExc_ValueError, "negative number of elements %zd", n);
    PyTypeObject *t = exact_type(kind);
    if (!t) return nullptr;
    PyRef arr = new_array(NPY_OBJECT, n);
    if (!arr) return nullptr;
    PyObject **cells = data_of<PyObject *>(arr);
    const Py_ssize_t end = PyList_GET_SIZE(v[3]);
    // each element goes into the array and the list while it is at hand; no Python code runs
    // until the slots are filled
    PyObject **slots;
    if (!grow_list(v[3], n, &slots)) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *e = new_element(t, v[1], -1);
        if (!e) {
            list_truncate(v[3], end);
            return nullptr;
        }
        Py_XSETREF(cells[i], e);
        slots[i] = Py_NewRef(e);
    }
    if (PyList_GET_SIZE(v[3]) >= kUntrackFrom && PyObject_GC_IsTracked(v[3]) && !PyType_IS_GC(t)) {
        bool untracked = true;
        for (Py_ssize_t i = 0; i < end && untracked; i++)
            untracked = untracked_item(PyList_GET_ITEM(v[3], i));
        if (untracked) untrack_list(v[3]);
    }
    return arr.release();
}

// The elements that a dict id -> element of the model holds, by identity: a lookup by key could
// run the __eq__ of some key while a list is walked in place.
bool dict_values(PyObject *dict, std::unordered_set<PyObject *> &out) {
    if (dict == Py_None) return true;
    if (!check_dict(dict, "doomed")) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) out.insert(value);
    return true;
}

PyObject *inconsistent(PyObject *list, Py_ssize_t i) {
    return PyErr_Format(PyExc_RuntimeError,
                        "the model's element list is inconsistent at position %zd of %zd", i,
                        PyList_GET_SIZE(list));
}

// _plan(kind, elems, doomed, extra, cmodel) -> (snap, mid, marks, kept, waiting, nupdated,
// nplaces): what an update does to one kind's elements, changing nothing. elems must be the
// model's own exact elements, the updated ones (index = position) first. Removed are those in
// `doomed`, whose updated ones the library has marked, and those in `extra`, whose updated ones
// it is yet to mark. snap is the list as it was; `kept` the elements left, in order, which
// become their indices (both are elems itself when nothing goes); `waiting` those of them that
// await the update (None for variables).
// For variables, which the library holds before the update, `mid` is each one's place in the
// library between the update's first round and the additions (-2 once gone, int32), else None.
// `marks` are the places of those the library must remove in the second round: the updated
// ones of `extra` and the waiting variables removed; nplaces counts the places.
PyObject *fn_plan(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<5> sig{"_plan", {"kind", "elems", "doomed", "extra", "cmodel"}, 5};
    PyObject *v[5];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    ElementKind kind;
    if (!read_kind(v[0], &kind) || !check_list(v[1], "elems")) return nullptr;
    std::unordered_set<PyObject *> doomed, extra;
    if (!dict_values(v[2], doomed) || !dict_values(v[3], extra)) return nullptr;
    PyTypeObject *t = exact_type(kind);
    if (!t) return nullptr;
    // no Python code runs in this function: the list is read in place
    PyObject *list = v[1];
    npy_intp n = PyList_GET_SIZE(list);
    const bool held = kind == ElementKind::Var;  // the library holds the waiting ones already
    PyRef mid = held ? new_array(NPY_INT32, n) : none();
    if (!mid) return nullptr;
    int32_t *md = held ? data_of<int32_t>(mid) : nullptr;
    const bool any = !doomed.empty() || !extra.empty();
    std::vector<int32_t> marks;
    int64_t place = 0, nupdated = 0;
    npy_intp ngone = 0;
    for (npy_intp i = 0; i < n; i++) {
        PyObject *e = PyList_GET_ITEM(list, i);
        ElementObject *el = Py_TYPE(e) == t ? reinterpret_cast<ElementObject *>(e) : nullptr;
        if (!el || el->cmodel != v[4]) return inconsistent(list, i);
        bool updated = el->index >= 0;
        if (updated ? el->index != i || nupdated != i : el->index != -1)
            return inconsistent(list, i);
        nupdated += updated;
        bool gone = any && doomed.count(e), later = any && !gone && extra.count(e);
        if (place >= INT32_MAX) return PyErr_Format(PyExc_OverflowError, "too many elements");
        ngone += gone || later;
        if ((gone && updated) || (!updated && !held && (gone || later))) {
            if (md) md[i] = -2;
        } else if (gone || later) {
            if (md) md[i] = -2;
            marks.push_back((int32_t)place++);
        } else {
            if (md) md[i] = (int32_t)place;
            place += updated || held;
        }
    }
    PyRef mk = array_of(marks, NPY_INT32);
    if (!mk) return nullptr;
    // untracked elements make large lists that need no tracking either; the lists of the
    // common cases are one list, the model's own when nothing goes: no Python code of others
    // runs on the model until the update ends, and the numbering checks the list as it is then.
    // Then the waiting ones are those past the updated ones; else both lists are made.
    const bool untracked = !PyType_IS_GC(t);
    PyRef k, w;
    if (!ngone) {
        k = borrow(list);
        w = held || !nupdated ? k : steal(PyList_GetSlice(list, nupdated, n));
        if (w && w.get() != k.get() && untracked) untrack_list(w.get());
    } else {
        std::vector<PyObject *> kept, waiting;
        kept.reserve((size_t)(n - ngone));
        for (npy_intp i = 0; i < n; i++) {
            PyObject *e = PyList_GET_ITEM(list, i);
            if (doomed.count(e) || extra.count(e)) continue;
            kept.push_back(e);
            if (!held && reinterpret_cast<ElementObject *>(e)->index == -1) waiting.push_back(e);
        }
        k = list_of(kept, untracked);
        w = waiting.size() == kept.size() ? k : list_of(waiting, untracked);
    }
    PyRef snap = ngone ? snapshot(list) : k;
    if (!k || !snap || !w) return nullptr;
    if (untracked) untrack_list(snap.get());
    return Py_BuildValue("(OOOOOLL)", snap.get(), mid.get(), mk.get(), k.get(),
                         held ? Py_None : w.get(), (long long)nupdated, (long long)place);
}

// _updated(kind, elems): a new list of the elements whose index is not negative.
PyObject *fn_updated(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_updated", {"kind", "elems"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    ElementKind kind;
    if (!read_kind(v[0], &kind) || !check_list(v[1], "elems")) return nullptr;
    PyRef elems = snapshot(v[1]);
    PyRef out = steal(PyList_New(0));
    if (!elems || !out) return nullptr;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(elems.get()); i < n; i++) {
        PyObject *e = PyList_GET_ITEM(elems.get(), i);
        int64_t index;
        if (!index_of(e, kind, &index)) return nullptr;
        if (index >= 0 && PyList_Append(out.get(), e) < 0) return nullptr;
    }
    return out.release();
}

// How many variables of the model's list (the updated ones first, then those that await the
// update) hold a library position: found by bisection, as every model call reads it.
bool live_vars(PyObject *elems, int64_t *out) {
    ElementWalk walk(elems, ElementKind::Var);
    Py_ssize_t lo = 0, hi = walk.size();
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        PyObject *e = walk.at(mid);
        int64_t index;
        if (!e || !index_of(e, ElementKind::Var, &index)) return false;
        if (index >= 0) lo = mid + 1;
        else hi = mid;
    }
    *out = lo;
    return true;
}

// Whether e is no variable of the model (of type t, the exact Var) still in it: 1, 0 or -1.
// Its index must await the update (-1) or be a position of the model's `nlive` updated ones.
int foreign_var(PyObject *e, PyObject *cmodel, PyTypeObject *t, int64_t nlive) {
    if (!e) return 1;
    if (Py_TYPE(e) == t) {
        ElementObject *el = reinterpret_cast<ElementObject *>(e);
        return el->cmodel != cmodel || el->index < -1 || el->index >= nlive;
    }
    // anything else answers through its attributes, as the model's own check reads them
    PyRef held = borrow(e);
    int isvar = PyObject_IsInstance(e, (PyObject *)t);
    if (isvar <= 0) return isvar < 0 ? -1 : 1;
    PyRef cm = k_cmodel.get(e);
    int64_t index;
    if (!cm || !index_of(e, ElementKind::Var, &index)) return -1;
    return cm.get() != cmodel || index < -1 || index >= nlive;
}

// The cells of a list (a snapshot, which Python code run in between cannot change) or of a
// 1-d object array (a flat copy when it is not contiguous).
PyRef object_cells(PyObject *o, const char *what) {
    if (PyList_CheckExact(o)) return objects_of(o);
    if (PyArray_Check(o) && PyArray_TYPE((PyArrayObject *)o) == NPY_OBJECT &&
        PyArray_NDIM((PyArrayObject *)o) == 1)
        return PyArray_IS_C_CONTIGUOUS((PyArrayObject *)o)
                   ? borrow(o)
                   : steal(PyArray_NewCopy((PyArrayObject *)o, NPY_CORDER));
    PyErr_Format(PyExc_TypeError, "%s must be a list or a 1-d object array", what);
    return {};
}

// _foreign_var(vars, cmodel, elems) -> the position of the first entry of a list or 1-d object
// array that is not a variable of the model still in it (the caller raises that entry's
// error), or -1. elems are the model's variables in library order.
PyObject *fn_foreign_var(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"_foreign_var", {"vars", "cmodel", "elems"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure() || !check_list(v[2], "elems"))
        return nullptr;
    PyRef cells = object_cells(v[0], "vars");
    PyTypeObject *t = cells ? exact_type(ElementKind::Var) : nullptr;
    int64_t nlive;
    if (!t || !live_vars(v[2], &nlive)) return nullptr;
    PyObject **cell = data_of<PyObject *>(cells);
    for (npy_intp i = 0, n = PyArray_SIZE((PyArrayObject *)cells.get()); i < n; i++) {
        int bad = foreign_var(cell[i], v[1], t, nlive);
        if (bad < 0) return nullptr;
        if (bad) return PyLong_FromSsize_t(i);
    }
    return PyLong_FromLong(-1);
}

// ZarvikError(code, text), the package's error for what the library or the model refuses.
std::nullptr_t raise_zarvik(int code, const char *text) {
    PyRef cls = import_from("zarvikpy._exception", "ZarvikError");
    PyRef c = cls ? steal(PyLong_FromLong(code)) : PyRef();
    PyRef t = c ? steal(PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace")) : PyRef();
    if (!t) return nullptr;
    PyObject *argv[2] = {c.get(), t.get()};
    return raise_new(cls.get(), argv, 2);
}

std::nullptr_t library_error(ZVKmodel *m, int rc) { return raise_zarvik(rc, ZVKgetmodelerrormsg(m)); }

using DelFn = int (*)(ZVKmodel *, int, const int *);
const DelFn k_delete[kElementKinds] = {ZVKdelvars, ZVKdelconstrs, ZVKdelqconstrs, ZVKdelgenconstrs};

// _removal(items, cmodel, doomed, elems) -> bad: marks the elements of a removal for the update
// (doomed[kind][id(e)] = e) and the updated ones in the library, all or none. bad is the position
// of the first item that is no element of this model (nothing is marked then; the caller raises
// its error), else -1. Elements removed or marked already are passed over. doomed and elems
// hold the model's dict and element list of each kind.
PyObject *fn_removal(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"_removal", {"items", "cmodel", "doomed", "elems"}, 4};
    PyObject *v[4];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!check_list(v[0], "items") || !check_list(v[2], "doomed") || !check_list(v[3], "elems"))
        return nullptr;
    if (PyList_GET_SIZE(v[2]) != kElementKinds || PyList_GET_SIZE(v[3]) != kElementKinds)
        return PyErr_Format(PyExc_ValueError, "doomed and elems must hold one entry per kind");
    PyRef doomed = steal(PyList_GetSlice(v[2], 0, kElementKinds));
    PyRef lists = steal(PyList_GetSlice(v[3], 0, kElementKinds));
    PyRef items = snapshot(v[0]);
    if (!doomed || !lists || !items) return nullptr;
    PyTypeObject *types[kElementKinds];
    for (int k = 0; k < kElementKinds; k++) {
        if (!(types[k] = exact_type((ElementKind)k))) return nullptr;
        if (!check_dict(PyList_GET_ITEM(doomed.get(), k), "doomed") ||
            !check_list(PyList_GET_ITEM(lists.get(), k), "elems"))
            return nullptr;
    }
    struct Item {
        PyObject *e;  // held by `items`
        int kind;
        int64_t index;
        Py_ssize_t at;
    };
    std::vector<Item> found;
    // Python code may run here, in the attributes of subclasses: nothing is changed before it ends
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; i++) {
        PyObject *e = PyList_GET_ITEM(items.get(), i);
        int kind = -1;
        for (int k = 0; k < kElementKinds && kind < 0; k++) {
            int is = Py_TYPE(e) == types[k] ? 1 : PyObject_IsInstance(e, (PyObject *)types[k]);
            if (is < 0) return nullptr;
            if (is) kind = k;
        }
        if (kind < 0) return PyLong_FromSsize_t(i);
        PyRef cm = k_cmodel.get(e);
        if (!cm) return nullptr;
        if (cm.get() != v[1]) return PyLong_FromSsize_t(i);
        int64_t index;
        if (!index_of(e, (ElementKind)kind, &index)) return nullptr;
        if (index >= -1) found.push_back({e, kind, index, i});
    }
    // From here on no Python code runs until the library has its marks.
    std::unordered_set<PyObject *> seen[kElementKinds];
    for (int k = 0; k < kElementKinds; k++)
        if (!dict_values(PyList_GET_ITEM(doomed.get(), k), seen[k])) return nullptr;
    std::vector<Item> todo;
    std::vector<int32_t> indices[kElementKinds];
    for (const Item &it : found) {
        // an updated element is the model's own one at its index, which the library holds
        PyObject *list = PyList_GET_ITEM(lists.get(), it.kind);
        if (it.index >= 0 && (it.index >= PyList_GET_SIZE(list) || it.index > INT32_MAX ||
                              PyList_GET_ITEM(list, it.index) != it.e))
            return PyLong_FromSsize_t(it.at);
        if (!seen[it.kind].insert(it.e).second) continue;
        todo.push_back(it);
        if (it.index >= 0) indices[it.kind].push_back((int32_t)it.index);
    }
    size_t done = 0;
    auto undo = [&] {
        PyObject *exc = PyErr_GetRaisedException();
        for (size_t j = 0; j < done; j++) {
            PyRef key = steal(PyLong_FromVoidPtr(todo[j].e));
            if (key && PyDict_DelItem(PyList_GET_ITEM(doomed.get(), todo[j].kind), key.get()) < 0)
                PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
        return nullptr;
    };
    for (; done < todo.size(); done++) {
        PyRef key = steal(PyLong_FromVoidPtr(todo[done].e));
        if (!key || PyDict_SetItem(PyList_GET_ITEM(doomed.get(), todo[done].kind), key.get(),
                                   todo[done].e) < 0)
            return undo();
    }
    ZVKmodel *m = static_cast<ZVKmodel *>(g_ptr(v[1]));
    if (PyErr_Occurred() || expect_model_holder(v[1]) < 0) return undo();
    for (int k = 0; k < kElementKinds; k++) {
        std::vector<int32_t> &ind = indices[k];
        if (ind.empty()) continue;
        std::sort(ind.begin(), ind.end());
        if (int rc = k_delete[k](m, (int)ind.size(), ind.data())) {
            library_error(m, rc);
            return undo();
        }
    }
    return PyLong_FromLong(-1);
}

// ---- rows of matrix constraints
//
// A block is (indptr, cols, data, vars): n rows in CSR form whose columns are positions in
// the 1-d object array `vars`, all arrays owned by the block (int64, int32, float64). The rows
// of one matrix constraint are the sum of its blocks; the variables get their indices only at
// the update, when the blocks are merged into the rows the library takes.

PyRef block_tuple(PyRef &indptr, PyRef &cols, PyRef &data, PyRef &vars) {
    return steal(PyTuple_Pack(4, indptr.get(), cols.get(), data.get(), vars.get()));
}

// A flat copy of an object array's cells in row-major order.
PyRef flat_objects(PyObject *arr) {
    if (!PyArray_Check(arr) || PyArray_TYPE((PyArrayObject *)arr) != NPY_OBJECT) {
        PyErr_Format(PyExc_TypeError, "expected an object array, not %.200s",
                     Py_TYPE(arr)->tp_name);
        return {};
    }
    return steal(PyArray_Flatten((PyArrayObject *)arr, NPY_CORDER));
}

double read_sign(PyObject *o, bool *ok) {
    double s = PyFloat_AsDouble(o);
    *ok = !(s == -1.0 && PyErr_Occurred());
    return s;
}

// _all_finite(values) -> whether a float64 array holds only finite values, read in place; None
// for anything else, which numpy checks instead.
PyObject *fn_all_finite(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_all_finite", {"values"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (!PyArray_Check(v[0]) || PyArray_TYPE((PyArrayObject *)v[0]) != NPY_FLOAT64 ||
        !PyArray_ISNOTSWAPPED((PyArrayObject *)v[0]))
        Py_RETURN_NONE;
    // a view with gaps is read through a contiguous copy
    PyRef a = steal(PyArray_FROMANY(v[0], NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY_RO));
    if (!a) return nullptr;
    return PyBool_FromLong(np::all_finite(data_of<double>(a), PyArray_SIZE((PyArrayObject *)a.get())));
}

// _var_block(vararr, sign): one row per variable, sign times it.
PyObject *fn_var_block(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_var_block", {"vararr", "sign"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    bool ok;
    double sign = read_sign(v[1], &ok);
    if (!ok) return nullptr;
    PyRef vars = flat_objects(v[0]);
    if (!vars) return nullptr;
    npy_intp n = PyArray_SIZE((PyArrayObject *)vars.get());
    PyRef indptr = new_array(NPY_INT64, n + 1), cols = new_array(NPY_INT32, n),
          data = new_array(NPY_FLOAT64, n);
    if (!indptr || !cols || !data) return nullptr;
    if (n > INT32_MAX) return PyErr_Format(PyExc_OverflowError, "too many variables");
    for (npy_intp i = 0; i < n; i++) {
        data_of<int64_t>(indptr)[i] = i;
        data_of<int32_t>(cols)[i] = (int32_t)i;
        data_of<double>(data)[i] = sign;
    }
    data_of<int64_t>(indptr)[n] = n;
    return block_tuple(indptr, cols, data, vars).release();
}

// Whether the block may hold `o` itself: a 1-d C-contiguous array of the type that nothing can
// change any more, read-only down to the array that owns the memory. The arrays that compact
// expressions share are such; every writer of an expression copies them first.
bool frozen(PyObject *o, int type) {
    if (!PyArray_CheckExact(o)) return false;
    PyArrayObject *a = (PyArrayObject *)o;
    if (PyArray_TYPE(a) != type || PyArray_NDIM(a) != 1 || !PyArray_ISCONTIGUOUS(a) ||
        !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
        return false;
    for (PyObject *b = o; b; b = PyArray_BASE((PyArrayObject *)b))
        if (!PyArray_Check(b) || PyArray_ISWRITEABLE((PyArrayObject *)b)) return false;
    return true;
}

// _part_block(indptr, indices, data, vararr, nrows, sign): one CSR part times its variables,
// checked so that no later loop can step outside an array; the block holds copies of the
// arrays, or the arrays themselves where they are frozen.
PyObject *fn_part_block(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<6> sig{"_part_block",
                            {"indptr", "indices", "data", "vararr", "nrows", "sign"}, 6};
    PyObject *v[6];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    bool ok;
    double sign = read_sign(v[5], &ok);
    if (!ok) return nullptr;
    Py_ssize_t nrows = PyNumber_AsSsize_t(v[4], PyExc_OverflowError);
    if (nrows == -1 && PyErr_Occurred()) return nullptr;
    if (nrows < 0) return PyErr_Format(PyExc_ValueError, "negative number of rows %zd", nrows);
    PyRef vars = flat_objects(v[3]);
    if (!vars) return nullptr;
    npy_intp m = PyArray_SIZE((PyArrayObject *)vars.get());
    int copy = NPY_ARRAY_DEFAULT | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST;
    PyRef indptr = steal(PyArray_FROMANY(v[0], NPY_INT64, 1, 1, copy));
    if (!indptr) return nullptr;
    // int32 columns are taken as they are; any other integers are read and narrowed below
    bool narrow = !(PyArray_Check(v[1]) && PyArray_TYPE((PyArrayObject *)v[1]) == NPY_INT32);
    PyRef cols = narrow            ? steal(PyArray_FROMANY(v[1], NPY_INT64, 1, 1, NPY_ARRAY_DEFAULT))
                 : frozen(v[1], NPY_INT32) ? borrow(v[1])
                                   : steal(PyArray_FROMANY(v[1], NPY_INT32, 1, 1, copy));
    PyRef data = !cols ? PyRef()
                 : sign == 1.0 && frozen(v[2], NPY_FLOAT64)
                     ? borrow(v[2])
                     : steal(PyArray_FROMANY(v[2], NPY_FLOAT64, 1, 1, copy));
    if (!data) return nullptr;
    npy_intp nnz = PyArray_SIZE((PyArrayObject *)cols.get());
    const int64_t *ip = data_of<int64_t>(indptr);
    auto malformed = [] {
        PyErr_SetString(PyExc_ValueError, "Malformed compact MLinExpr: a part is no valid CSR matrix");
        return nullptr;
    };
    if (PyArray_SIZE((PyArrayObject *)indptr.get()) != nrows + 1 ||
        PyArray_SIZE((PyArrayObject *)data.get()) != nnz || ip[0] != 0 || ip[nrows] != nnz)
        return malformed();
    for (Py_ssize_t r = 0; r < nrows; r++)
        if (ip[r + 1] < ip[r]) return malformed();
    PyRef cols32 = narrow ? new_array(NPY_INT32, nnz) : cols;
    if (!cols32) return nullptr;
    int32_t *c32 = data_of<int32_t>(cols32);
    if (narrow) {
        const int64_t *c = data_of<int64_t>(cols);
        for (npy_intp k = 0; k < nnz; k++) {
            if (c[k] < 0 || c[k] >= m) return malformed();
            c32[k] = (int32_t)c[k];
        }
    } else {
        // branch-free, so that it vectorises
        const int32_t last = m - 1 > INT32_MAX ? INT32_MAX : (int32_t)(m - 1);
        int bad = 0;
        for (npy_intp k = 0; k < nnz; k++) bad |= (c32[k] < 0) | (c32[k] > last);
        if (bad) return malformed();
    }
    if (sign != 1.0) {
        double *d = data_of<double>(data);
        for (npy_intp k = 0; k < nnz; k++) d[k] *= sign;
    }
    return block_tuple(indptr, cols32, data, vars).release();
}

// A new 1-d object array of a list's items.
PyRef objects_of(PyObject *list) {
    npy_intp n = PyList_GET_SIZE(list);
    PyRef arr = new_array(NPY_OBJECT, n);
    if (!arr) return {};
    PyObject **cells = data_of<PyObject *>(arr);
    for (npy_intp k = 0; k < n; k++) Py_XSETREF(cells[k], Py_NewRef(PyList_GET_ITEM(list, k)));
    return arr;
}

// The terms of cells read by read_exact_cells: the linear block's arrays and constants, and
// for quadratic cells the quadratic block's.
struct CellArrays {
    PyRef lptr, constants, lcols, ldata, lvars, qptr, first, second, qdata, qvars;
};

// The linear terms and constant of an exact cell, flattened, readable in place: the cell
// itself, or a QuadExpr's _linexpr. False when the cell is otherwise.
bool exact_linear(PyObject *c, bool quad, TermView<1> &v, double *constant) {
    if (c && quad) {
        if (Py_TYPE(c) != g_quadexpr) return false;
        c = reinterpret_cast<QuadExprObject *>(c)->linexpr;
    }
    if (!c || Py_TYPE(c) != g_linexpr) return false;
    auto *f = reinterpret_cast<LinExprObject *>(c);
    if (f->pending != Py_None || !lin_view(f, v)) return false;
    *constant = f->constant;
    return true;
}

// Reads the cells of an object array in one tight pass when all are exact LinExprs (QuadExprs
// when `quad`) ready to read, their coefficients exact floats and, for quadratic cells, their
// variables exact Vars: their fields are read in place and no Python code runs, so no list is
// copied first. 1 when
// read (*bad set to a new reference to the first variable of a quadratic cell that is not the
// model's, as the general reader does), 0 (no error) when some cell is otherwise, which the
// general reader then takes, -1 on error.
int read_exact_cells(PyObject *arr, bool quad, double sign, PyObject *cmodel, CellArrays &out,
                     PyObject **bad) {
    PyTypeObject *vt = quad ? exact_type(ElementKind::Var) : nullptr;
    if (quad && !vt) return -1;
    // a C-contiguous array is read in place, in row-major order
    if (!PyArray_Check(arr) || PyArray_TYPE((PyArrayObject *)arr) != NPY_OBJECT ||
        !PyArray_IS_C_CONTIGUOUS((PyArrayObject *)arr))
        return 0;
    PyObject *const *cell = (PyObject *const *)PyArray_DATA((PyArrayObject *)arr);
    npy_intp n = PyArray_SIZE((PyArrayObject *)arr);
    npy_intp nl = 0, nq = 0;
    TermView<1> lv;
    TermView<2> qv;
    double constant;
    for (npy_intp i = 0; i < n; i++) {
        if (!exact_linear(cell[i], quad, lv, &constant)) return 0;
        nl += lv.n;
        if (!quad) continue;
        if (!quad_view(reinterpret_cast<const QuadExprObject *>(cell[i]), qv)) return 0;
        nq += qv.n;
    }
    if (nl > INT32_MAX || 2 * nq > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many terms");
        return -1;
    }
    out.lptr = new_array(NPY_INT64, n + 1), out.constants = new_array(NPY_FLOAT64, n);
    out.lcols = new_array(NPY_INT32, nl), out.ldata = new_array(NPY_FLOAT64, nl);
    out.lvars = new_array(NPY_OBJECT, nl);
    if (!out.lptr || !out.constants || !out.lcols || !out.ldata || !out.lvars) return -1;
    if (quad) {
        out.qptr = new_array(NPY_INT64, n + 1), out.first = new_array(NPY_INT32, nq);
        out.second = new_array(NPY_INT32, nq), out.qdata = new_array(NPY_FLOAT64, nq);
        out.qvars = new_array(NPY_OBJECT, 2 * nq);
        if (!out.qptr || !out.first || !out.second || !out.qdata || !out.qvars) return -1;
    }
    int64_t *lptr = data_of<int64_t>(out.lptr), *qptr = quad ? data_of<int64_t>(out.qptr) : nullptr;
    double *constants = data_of<double>(out.constants), *ldata = data_of<double>(out.ldata);
    double *qdata = quad ? data_of<double>(out.qdata) : nullptr;
    PyObject **lvars = data_of<PyObject *>(out.lvars);
    PyObject **qvars = quad ? data_of<PyObject *>(out.qvars) : nullptr;
    // a quadratic cell's variables must be the model's: updated or awaiting the update
    auto foreign = [&](PyObject *v) {
        auto *el = Py_TYPE(v) == vt ? reinterpret_cast<ElementObject *>(v) : nullptr;
        return el && (el->cmodel != cmodel || el->index < -1) ? 1 : el ? 0 : -1;
    };
    npy_intp l = 0, k = 0;
    lptr[0] = 0;
    if (quad) qptr[0] = 0;
    // The arrays' allocations may have run code: every cell is checked again, and must still
    // fit the counts.
    for (npy_intp i = 0; i < n; i++) {
        if (!exact_linear(cell[i], quad, lv, &constant) || !lv.plain() || lv.n > nl - l) return 0;
        for (Py_ssize_t t = 0; t < lv.n; t++, l++) {
            PyObject *v = lv.var(0, t);
            if (quad) {
                int r = foreign(v);
                if (r < 0) return 0;
                if (r) return *bad = Py_NewRef(v), 1;
            }
            ldata[l] = sign * lv.coeff(t);
            Py_XSETREF(lvars[l], Py_NewRef(v));
        }
        constants[i] = constant;
        lptr[i + 1] = l;
        if (!quad) continue;
        if (!quad_view(reinterpret_cast<const QuadExprObject *>(cell[i]), qv) || !qv.plain() ||
            qv.n > nq - k)
            return 0;
        for (Py_ssize_t t = 0; t < qv.n; t++, k++) {
            PyObject *v1 = qv.var(0, t), *v2 = qv.var(1, t);
            int r1 = foreign(v1), r2 = r1 ? r1 : foreign(v2);
            if (r1 < 0 || r2 < 0) return 0;
            if (r1 || r2) return *bad = Py_NewRef(r1 ? v1 : v2), 1;
            qdata[k] = qv.coeff(t);
            Py_XSETREF(qvars[2 * k], Py_NewRef(v1));
            Py_XSETREF(qvars[2 * k + 1], Py_NewRef(v2));
        }
        qptr[i + 1] = k;
    }
    if (l != nl || k != nq) return 0;
    int32_t *lcols = data_of<int32_t>(out.lcols);
    for (npy_intp j = 0; j < nl; j++) lcols[j] = (int32_t)j;
    for (npy_intp j = 0; quad && j < nq; j++) {
        data_of<int32_t>(out.first)[j] = (int32_t)(2 * j);
        data_of<int32_t>(out.second)[j] = (int32_t)(2 * j + 1);
    }
    return 1;
}

// _linexpr_block(learr, sign) -> (block, constants): the terms of every LinExpr of an object
// array, row-major, and their constants.
PyObject *fn_linexpr_block(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_linexpr_block", {"learr", "sign"}, 2};
    static PyObject *flatten = PyUnicode_InternFromString("_flatten");
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure() || !flatten) return nullptr;
    bool ok;
    double sign = read_sign(v[1], &ok);
    if (!ok) return nullptr;
    CellArrays got;
    PyObject *nobad = nullptr;
    int exact = read_exact_cells(v[0], false, sign, nullptr, got, &nobad);
    if (exact < 0) return nullptr;
    if (exact) {
        PyRef block = block_tuple(got.lptr, got.lcols, got.ldata, got.lvars);
        return block ? PyTuple_Pack(2, block.get(), got.constants.get()) : nullptr;
    }
    PyRef cells = flat_objects(v[0]);
    if (!cells) return nullptr;
    npy_intp n = PyArray_SIZE((PyArrayObject *)cells.get());
    PyRef indptr = new_array(NPY_INT64, n + 1), constants = new_array(NPY_FLOAT64, n);
    PyRef vars = steal(PyList_New(0));
    if (!indptr || !constants || !vars) return nullptr;
    std::vector<double> coeffs;
    PyObject **cell = data_of<PyObject *>(cells);
    data_of<int64_t>(indptr)[0] = 0;
    for (npy_intp i = 0; i < n; i++) {
        PyRef le = borrow(cell[i] ? cell[i] : Py_None);
        if (!PyObject_TypeCheck(le.get(), g_linexpr))
            return PyErr_Format(PyExc_TypeError, "expected a LinExpr, not %.200s",
                                Py_TYPE(le.get())->tp_name);
        auto *f = reinterpret_cast<LinExprObject *>(le.get());
        if (f->pending != Py_None) {
            PyRef r = steal(PyObject_CallMethodNoArgs(le.get(), flatten));
            if (!r) return nullptr;
        }
        if (!f->coeffs || !f->vars || !PyList_Check(f->coeffs) ||
            !PyList_Check(f->vars) ||
            PyList_GET_SIZE(f->coeffs) != PyList_GET_SIZE(f->vars))
            return PyErr_Format(PyExc_ValueError, "a LinExpr's term lists do not match");
        // the lists may change while a coefficient converts: work on snapshots
        PyRef cs = snapshot(f->coeffs);
        PyRef vs = snapshot(f->vars);
        if (!cs || !vs) return nullptr;
        double constant = f->constant;
        for (Py_ssize_t k = 0, nk = PyList_GET_SIZE(cs.get()); k < nk; k++) {
            double c = PyFloat_AsDouble(PyList_GET_ITEM(cs.get(), k));
            if (c == -1.0 && PyErr_Occurred()) return nullptr;
            coeffs.push_back(sign * c);
        }
        Py_ssize_t end = PyList_GET_SIZE(vars.get());
        if (PyList_SetSlice(vars.get(), end, end, vs.get()) < 0) return nullptr;
        data_of<double>(constants)[i] = constant;
        data_of<int64_t>(indptr)[i + 1] = (int64_t)coeffs.size();
    }
    npy_intp nnz = (npy_intp)coeffs.size();
    if (nnz > INT32_MAX) return PyErr_Format(PyExc_OverflowError, "too many terms");
    PyRef cols = new_array(NPY_INT32, nnz), data = new_array(NPY_FLOAT64, nnz);
    PyRef varr = objects_of(vars.get());
    if (!cols || !data || !varr) return nullptr;
    for (npy_intp k = 0; k < nnz; k++) data_of<int32_t>(cols)[k] = (int32_t)k;
    if (nnz) memcpy(data_of<double>(data), coeffs.data(), (size_t)nnz * sizeof(double));
    PyRef block = block_tuple(indptr, cols, data, varr);
    if (!block) return nullptr;
    return PyTuple_Pack(2, block.get(), constants.get());
}

// _survivors(elems, waiting, start) -> (rows, end): the rows of a matrix constraint (its
// elements in row order) that are still there, met from waiting[start] on in the same order;
// rows is None when all are.
PyObject *fn_survivors(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"_survivors", {"elems", "waiting", "start"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (!check_list(v[1], "waiting")) return nullptr;
    // only the cells' addresses are compared: a 1-d array is read in place
    PyRef cells = PyArray_CheckExact(v[0]) && PyArray_TYPE((PyArrayObject *)v[0]) == NPY_OBJECT &&
                          PyArray_NDIM((PyArrayObject *)v[0]) == 1 &&
                          PyArray_IS_C_CONTIGUOUS((PyArrayObject *)v[0])
                      ? borrow(v[0])
                      : flat_objects(v[0]);
    if (!cells) return nullptr;
    Py_ssize_t j = PyNumber_AsSsize_t(v[2], PyExc_OverflowError);
    if (j == -1 && PyErr_Occurred()) return nullptr;
    npy_intp n = PyArray_SIZE((PyArrayObject *)cells.get());
    PyObject **cell = data_of<PyObject *>(cells);
    std::vector<int64_t> rows;
    Py_ssize_t nw = PyList_GET_SIZE(v[1]);
    npy_intp all = 0;  // rows [0, all) all survive; listed only once one is missing
    for (npy_intp r = 0; r < n; r++) {
        if (j < 0 || j >= nw) break;
        if (cell[r] == PyList_GET_ITEM(v[1], j)) {
            if (all == r) all++;
            else rows.push_back(r);
            j++;
        } else if (all == r) {
            rows.resize((size_t)all);
            for (npy_intp k = 0; k < all; k++) rows[(size_t)k] = k;
            all = -1;
        }
    }
    if (n > 0 && all == n) return Py_BuildValue("(On)", Py_None, j);
    if (all > 0) {  // the rows ran out before the array did
        rows.resize((size_t)all);
        for (npy_intp k = 0; k < all; k++) rows[(size_t)k] = k;
    }
    PyRef out = new_array(NPY_INT64, (npy_intp)rows.size());
    if (!out) return nullptr;
    if (!rows.empty()) memcpy(data_of<int64_t>(out), rows.data(), rows.size() * sizeof(int64_t));
    return Py_BuildValue("(Nn)", out.release(), j);
}

// Takes the tuple's n items into slots, each a C-contiguous 1-d array of its dtype.
bool take_arrays(PyObject *tuple, const int *types, PyArrayObject **const *slots, int n,
                 const char *refusal) {
    for (int i = 0; i < n; i++) {
        PyObject *item = PyTuple_GET_ITEM(tuple, i);
        if (!PyArray_Check(item) || PyArray_TYPE((PyArrayObject *)item) != types[i] ||
            PyArray_NDIM((PyArrayObject *)item) != 1 ||
            !PyArray_IS_C_CONTIGUOUS((PyArrayObject *)item)) {
            PyErr_SetString(PyExc_TypeError, refusal);
            return false;
        }
        *slots[i] = (PyArrayObject *)item;
    }
    return true;
}

struct Block {
    PyArrayObject *indptr, *cols, *data, *vars;
};

bool read_block(PyObject *o, Block *b) {
    if (!PyTuple_CheckExact(o) || PyTuple_GET_SIZE(o) != 4) {
        PyErr_SetString(PyExc_TypeError, "a block is a tuple (indptr, cols, data, vars)");
        return false;
    }
    const int types[4] = {NPY_INT64, NPY_INT32, NPY_FLOAT64, NPY_OBJECT};
    PyArrayObject **slots[4] = {&b->indptr, &b->cols, &b->data, &b->vars};
    return take_arrays(o, types, slots, 4, "a block holds four 1-d arrays of its own dtypes");
}

// What the block makers guarantee, checked again once no Python code can run any more, as
// the arrays are anyone's.
// `columns` false leaves the columns to a caller that reads them anyway.
bool check_block(const Block &b, npy_intp nrows, bool columns = true) {
    const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
    npy_intp nnz = PyArray_SIZE(b.cols), m = PyArray_SIZE(b.vars);
    bool ok = PyArray_SIZE(b.indptr) == nrows + 1 && PyArray_SIZE(b.data) == nnz &&
              ip[0] == 0 && ip[nrows] == nnz;
    for (npy_intp r = 0; ok && r < nrows; r++) ok = ip[r + 1] >= ip[r];
    const int32_t *c = (const int32_t *)PyArray_DATA(b.cols);
    for (npy_intp k = 0; ok && columns && k < nnz; k++) ok = c[k] >= 0 && c[k] < m;
    if (!ok) PyErr_SetString(PyExc_ValueError, "a block's arrays do not fit together");
    return ok;
}

// What a hand-over of rows reads besides its blocks: (nrows, rows, senses, rhs, names).
struct RowArgs {
    Py_ssize_t nrows = 0;
    PyRef rows, rhs, names, senses;
    npy_intp nk = 0;               // rows handed over
    const int64_t *rp = nullptr;   // their numbers; all rows in order when null
    npy_intp row(npy_intp i) const { return rp ? rp[i] : i; }
};

bool read_row_args(PyObject *nrows, PyObject *rows, PyObject *senses, PyObject *rhs,
                   PyObject *names, RowArgs &a) {
    a.nrows = PyNumber_AsSsize_t(nrows, PyExc_OverflowError);
    if (a.nrows == -1 && PyErr_Occurred()) return false;
    if (a.nrows < 0) {
        PyErr_SetString(PyExc_ValueError, "negative number of rows");
        return false;
    }
    if (rows != Py_None) {
        a.rows = steal(PyArray_FROMANY(rows, NPY_INT64, 1, 1, NPY_ARRAY_DEFAULT));
        if (!a.rows) return false;
        a.rp = data_of<int64_t>(a.rows);
    }
    a.nk = a.rows ? PyArray_SIZE((PyArrayObject *)a.rows.get()) : a.nrows;
    if (!PyBytes_CheckExact(senses) ||
        (PyBytes_GET_SIZE(senses) != 1 && PyBytes_GET_SIZE(senses) != a.nrows)) {
        PyErr_SetString(PyExc_TypeError, "senses must be one byte or one byte per row");
        return false;
    }
    a.senses = borrow(senses);
    a.rhs = steal(PyArray_FROMANY(rhs, NPY_FLOAT64, 1, 1, NPY_ARRAY_DEFAULT));
    if (!a.rhs) return false;
    if (PyArray_SIZE((PyArrayObject *)a.rhs.get()) != a.nrows) {
        PyErr_SetString(PyExc_ValueError, "rhs must hold one value per row");
        return false;
    }
    if (names != Py_None && (!PyList_CheckExact(names) || PyList_GET_SIZE(names) != a.nrows)) {
        PyErr_SetString(PyExc_TypeError, "names must be None or one bytes per row");
        return false;
    }
    a.names = names == Py_None ? none() : snapshot(names);
    return bool(a.names);
}

// What the library takes of the chosen rows besides their terms, checked so that it refuses
// none of it: (senses, rhs, names) as new bytes, float64 array and list (or None).
PyRef row_values(const RowArgs &a) {
    for (npy_intp i = 0; a.rp && i < a.nk; i++)
        if (a.rp[i] < 0 || a.rp[i] >= a.nrows) {
            PyErr_Format(PyExc_IndexError, "row %lld out of range", (long long)a.rp[i]);
            return {};
        }
    if (a.nk > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many rows for one library call");
        return {};
    }
    // all rows in order: the arrays read serve as they are, checked only
    const bool all = !a.rp;
    bool one = PyBytes_GET_SIZE(a.senses.get()) == 1;
    PyRef senses = all && !one ? a.senses : steal(PyBytes_FromStringAndSize(nullptr, a.nk));
    PyRef rhs = all ? a.rhs : new_array(NPY_FLOAT64, a.nk);
    PyRef names = a.names.get() == Py_None ? none() : all ? a.names : steal(PyList_New(a.nk));
    if (!senses || !rhs || !names) return {};
    const char *sv = PyBytes_AS_STRING(a.senses.get());
    char *so = PyBytes_AS_STRING(senses.get());
    const double *rv = data_of<double>(a.rhs);
    double *ro = data_of<double>(rhs);
    for (npy_intp i = 0; i < a.nk; i++) {
        npy_intp r = a.row(i);
        char c = sv[one ? 0 : r];
        if (c != '<' && c != '>' && c != '=') {
            PyErr_Format(PyExc_ValueError, "Invalid constraint sense %c", c);
            return {};
        }
        if (std::isnan(rv[r])) {
            raise_zarvik(ZVK_ERR_INVALID_ARGUMENT, "Invalid right-hand side NaN");
            return {};
        }
        if (!all) so[i] = c, ro[i] = rv[r];
        else if (one) so[i] = c;
        if (names.get() == Py_None) continue;
        PyObject *nm = PyList_GET_ITEM(a.names.get(), r);
        if (!PyBytes_CheckExact(nm)) {
            PyErr_SetString(PyExc_TypeError, "names must be bytes");
            return {};
        }
        if (!all) PyList_SET_ITEM(names.get(), i, Py_NewRef(nm));
    }
    return steal(PyTuple_Pack(3, senses.get(), rhs.get(), names.get()));
}

// The library column of every variable of each block (-1 for one whose terms vanish), as
// _columns gave them; ncols grows past the largest.
bool read_colmaps(PyObject *list, const std::vector<PyArrayObject *> &vars, PyRef &held,
                  std::vector<const int32_t *> &maps, int64_t &ncols) {
    if (!check_list(list, "colmaps") || !(held = snapshot(list))) return false;
    if (PyList_GET_SIZE(held.get()) != (Py_ssize_t)vars.size()) {
        PyErr_SetString(PyExc_ValueError, "colmaps must hold one array per block");
        return false;
    }
    maps.resize(vars.size());
    for (size_t b = 0; b < vars.size(); b++) {
        PyObject *o = PyList_GET_ITEM(held.get(), (Py_ssize_t)b);
        if (!PyArray_Check(o) || PyArray_TYPE((PyArrayObject *)o) != NPY_INT32 ||
            PyArray_NDIM((PyArrayObject *)o) != 1 || !PyArray_IS_C_CONTIGUOUS((PyArrayObject *)o) ||
            PyArray_SIZE((PyArrayObject *)o) != PyArray_SIZE(vars[b])) {
            PyErr_SetString(PyExc_TypeError, "a column map is an int32 array of one entry per variable");
            return false;
        }
        maps[b] = (const int32_t *)PyArray_DATA((PyArrayObject *)o);
        for (npy_intp j = 0, m = PyArray_SIZE(vars[b]); j < m; j++) {
            if (maps[b][j] < -1) {
                PyErr_SetString(PyExc_ValueError, "a column map holds a negative column");
                return false;
            }
            if (maps[b][j] >= ncols) ncols = (int64_t)maps[b][j] + 1;
        }
    }
    return true;
}

// The blocks of a list, each read by `read`, from a snapshot that `held` keeps.
template <typename B, bool (*read)(PyObject *, B *)>
bool read_block_list(PyObject *list, const char *what, PyRef &held, std::vector<B> &bs) {
    if (!check_list(list, what) || !(held = snapshot(list))) return false;
    bs.resize((size_t)PyList_GET_SIZE(held.get()));
    for (size_t b = 0; b < bs.size(); b++)
        if (!read(PyList_GET_ITEM(held.get(), (Py_ssize_t)b), &bs[b])) return false;
    return true;
}

bool read_blocks(PyObject *list, PyRef &held, std::vector<Block> &bs) {
    return read_block_list<Block, read_block>(list, "blocks", held, bs);
}

// The rows of the blocks (those of `rp`, or all) summed into the CSR arrays beg, ind and val:
// terms of vanished variables go, those of one column merge.
bool merge_rows(const std::vector<Block> &bs, const std::vector<const int32_t *> &colmaps,
                const int64_t *rp, npy_intp nk, int64_t bound, int64_t ncols, int *beg, PyRef &indo,
                PyRef &valo) {
    // filled below before they are read: no zeroing of buffers as large as the rows
    if (!(indo = new_array(NPY_INT32, bound)) || !(valo = new_array(NPY_FLOAT64, bound)))
        return false;
    int *ind = data_of<int>(indo);
    double *val = data_of<double>(valo);
    std::vector<int> last((size_t)ncols, -1);  // position of a column in the current row
    int pos = 0;
    for (npy_intp i = 0; i < nk; i++) {
        npy_intp r = rp ? rp[i] : i;
        int start = pos;
        beg[i] = pos;
        for (size_t b = 0; b < bs.size(); b++) {
            const Block &blk = bs[b];
            const int64_t *ip = (const int64_t *)PyArray_DATA(blk.indptr);
            const int32_t *cols = (const int32_t *)PyArray_DATA(blk.cols);
            const double *data = (const double *)PyArray_DATA(blk.data);
            const int32_t *map = colmaps[b];
            for (int64_t e = ip[r]; e < ip[r + 1]; e++) {
                int32_t c = map[cols[e]];
                if (c < 0) continue;
                int at = last[(size_t)c];
                if (at >= start) {
                    val[at] += data[e];
                } else {
                    last[(size_t)c] = pos;
                    ind[pos] = c;
                    val[pos++] = data[e];
                }
            }
        }
    }
    beg[nk] = pos;
    return true;
}

// Whether a row names some column (or pair of columns) twice; rows are short, a long one is
// sorted in a copy.
template <typename K>
bool repeats_column(const K *cols, int64_t len) {
    if (len > 32) {
        std::vector<K> sorted(cols, cols + len);
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }
    for (int64_t a = 1; a < len; a++)
        for (int64_t b = 0; b < a; b++)
            if (cols[a] == cols[b]) return true;
    return false;
}

// Whether rows of distinct variables name no column twice and all columns lie below `width`:
// each column stamped with the last row (+ 1) that named it, branch-free; one out of range is
// stamped in a slot past the columns, as the answer is no then anyway.
bool stamped_distinct(const int64_t *ip, const int32_t *cols, npy_intp nrows, npy_intp m,
                      uint32_t width) {
    if (!ip[nrows]) return true;
    // that slot also takes the steps past a short row's end: short rows run a fixed number of
    // steps, without a mispredicted exit from each
    constexpr int64_t kShort = 8;
    const size_t sink = (size_t)m;
    std::vector<uint32_t> stamp(sink + 1, 0);
    uint32_t bad = 0;
    for (npy_intp r = 0; r < nrows; r++) {
        const int64_t s = ip[r], len = ip[r + 1] - s;
        const uint32_t row = (uint32_t)(r + 1);
        if (len <= kShort) {
            for (int64_t k = 0; k < kShort; k++) {
                const uint32_t in = k < len, c = (uint32_t)cols[in ? s + k : 0];
                const uint32_t out = in & (c >= width);
                const size_t at = in && !out ? c : sink;
                bad |= out | (in & (stamp[at] == row));
                stamp[at] = row;
            }
            continue;
        }
        for (int64_t e = s; e < s + len; e++) {
            uint32_t c = (uint32_t)cols[e], out = c >= width;
            size_t at = out ? sink : c;
            bad |= out | (stamp[at] == row);
            stamp[at] = row;
        }
    }
    return !bad;
}

// Whether a row among the first few thousand terms descends within itself: the block's rows
// are then taken as unsorted without a pass to count their descents.
bool descends_early(const int64_t *ip, const int32_t *cols, npy_intp nrows) {
    for (npy_intp r = 0; r < nrows && ip[r + 1] <= 4096; r++)
        for (int64_t e = ip[r] + 1; e < ip[r + 1]; e++)
            if (cols[e] <= cols[e - 1]) return true;
    return false;
}

// Whether a block, whose indptr is checked, has its columns in range and rows that need no
// merging: every variable is there, and no row names a library column twice. Rows are compared
// by their own columns while the variables are distinct, else (one variable in many rows of
// full-form cells, say) by the library's.
bool unmerged(const Block &b, const int32_t *map, int64_t ncols) {
    const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
    const int32_t *cols = (const int32_t *)PyArray_DATA(b.cols);
    npy_intp nrows = PyArray_SIZE(b.indptr) - 1, m = PyArray_SIZE(b.vars);
    std::vector<unsigned char> seen((size_t)ncols, 0);
    unsigned char again = 0;
    for (npy_intp j = 0; j < m; j++) {
        int32_t c = map[j];
        if (c < 0) return false;
        again |= seen[(size_t)c];
        seen[(size_t)c] = 1;
    }
    const bool distinct = !again;
    const uint32_t width = (uint32_t)std::min<npy_intp>(m, INT32_MAX);
    const int64_t nnz = ip[nrows];
    if (distinct && nrows < UINT32_MAX && descends_early(ip, cols, nrows))
        return stamped_distinct(ip, cols, nrows, m, width);
    // the columns in range and, while the variables are distinct, every row sorted: found in
    // branch-free passes over all terms, as a descent (a column not above the one before) that
    // is not at the start of a row is one within a row
    int out = nnz && (uint32_t)cols[0] >= width;
    int64_t descents = 0;
    for (int64_t e = 1; e < nnz; e++)
        out |= (uint32_t)cols[e] >= width, descents += cols[e] <= cols[e - 1];
    if (out) return false;
    if (distinct) {
        // more descents than row starts: some lie within rows, which need no finding
        for (npy_intp r = 0; r < nrows && descents && descents <= nrows; r++)
            if (ip[r] > 0 && ip[r] < ip[r + 1]) descents -= cols[ip[r]] <= cols[ip[r] - 1];
        if (!descents) return true;
        if (nrows < UINT32_MAX) return stamped_distinct(ip, cols, nrows, m, width);
    }
    std::vector<int32_t> mapped;
    for (npy_intp r = 0; r < nrows; r++) {
        if (ip[r + 1] - ip[r] < 2) continue;
        if (distinct) {
            int unsorted = 0;
            for (int64_t e = ip[r] + 1; e < ip[r + 1]; e++) unsorted |= cols[e] <= cols[e - 1];
            if (unsorted && repeats_column(cols + ip[r], ip[r + 1] - ip[r])) return false;
            continue;
        }
        mapped.clear();
        for (int64_t e = ip[r]; e < ip[r + 1]; e++) mapped.push_back(map[cols[e]]);
        if (repeats_column(mapped.data(), (int64_t)mapped.size())) return false;
    }
    return true;
}

// _rows(nrows, blocks, colmaps, rows, senses, rhs, names) -> (beg, ind, val, senses, rhs,
// names): the given rows (all when rows is None) of the blocks as the library's call for linear
// rows takes them, with the columns of `colmaps`; terms of vanished variables go and those of
// one column merge. senses is one byte for all rows or one per row.
PyObject *fn_rows(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<7> sig{"_rows", {"nrows", "blocks", "colmaps", "rows", "senses", "rhs", "names"},
                            7};
    PyObject *v[7];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    RowArgs a;
    PyRef blocks, maps;
    std::vector<Block> bs;
    std::vector<const int32_t *> colmaps;
    if (!read_row_args(v[0], v[3], v[4], v[5], v[6], a) || !read_blocks(v[1], blocks, bs))
        return nullptr;
    std::vector<PyArrayObject *> vars;
    for (const Block &b : bs) vars.push_back(b.vars);
    int64_t ncols = 0;
    if (!read_colmaps(v[2], vars, maps, colmaps, ncols)) return nullptr;
    // one block of all rows may go as it is: its columns are checked as that is decided
    const bool whole = bs.size() == 1 && !a.rp;
    for (const Block &b : bs)
        if (!check_block(b, a.nrows, !whole)) return nullptr;
    PyRef values = row_values(a);
    if (!values) return nullptr;
    PyObject *sv = PyTuple_GET_ITEM(values.get(), 0), *rv = PyTuple_GET_ITEM(values.get(), 1),
             *nv = PyTuple_GET_ITEM(values.get(), 2);
    if (whole && unmerged(bs[0], colmaps[0], ncols)) {
        if (PyArray_SIZE(bs[0].cols) > INT_MAX)
            return PyErr_Format(PyExc_OverflowError, "too many nonzeros for one library call");
        // every row as the block holds it: the library reads the block through its column map
        PyObject *map = PyList_GET_ITEM(maps.get(), 0);
        return Py_BuildValue("(OOOOOOO)", bs[0].indptr, bs[0].cols, bs[0].data, sv, rv, nv, map);
    }
    if (whole && !check_block(bs[0], a.nrows)) return nullptr;
    npy_intp nk = a.nk;
    int64_t bound = 0;
    for (npy_intp i = 0; i < nk; i++) {
        npy_intp r = a.row(i);
        for (const Block &b : bs) {
            const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
            bound += ip[r + 1] - ip[r];
        }
    }
    if (bound > INT_MAX)
        return PyErr_Format(PyExc_OverflowError, "too many nonzeros for one library call");
    PyRef beg = new_array(NPY_INT32, nk + 1), ind, val;
    if (!beg || !merge_rows(bs, colmaps, a.rp, nk, bound, ncols, data_of<int>(beg), ind, val))
        return nullptr;
    return Py_BuildValue("(OOOOOO)", beg.get(), ind.get(), val.get(), sv, rv, nv);
}

// ---- rows of quadratic matrix constraints
//
// A quadratic block is (indptr, first, second, data, vars): n rows whose quadratic terms
// [indptr[r], indptr[r+1]) are data[k] times the variables vars[first[k]] and vars[second[k]]
// (int64, int32, int32, float64, object). Their linear terms are blocks as above.

struct QBlock {
    PyArrayObject *indptr, *first, *second, *data, *vars;
};

bool read_qblock(PyObject *o, QBlock *b) {
    if (!PyTuple_CheckExact(o) || PyTuple_GET_SIZE(o) != 5) {
        PyErr_SetString(PyExc_TypeError,
                        "a quadratic block is a tuple (indptr, first, second, data, vars)");
        return false;
    }
    const int types[5] = {NPY_INT64, NPY_INT32, NPY_INT32, NPY_FLOAT64, NPY_OBJECT};
    PyArrayObject **slots[5] = {&b->indptr, &b->first, &b->second, &b->data, &b->vars};
    return take_arrays(o, types, slots, 5,
                       "a quadratic block holds five 1-d arrays of its own dtypes");
}

bool read_qblocks(PyObject *list, PyRef &held, std::vector<QBlock> &qs) {
    return read_block_list<QBlock, read_qblock>(list, "qblocks", held, qs);
}

bool check_qblock(const QBlock &b, npy_intp nrows) {
    const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
    npy_intp nnz = PyArray_SIZE(b.data), m = PyArray_SIZE(b.vars);
    bool ok = PyArray_SIZE(b.indptr) == nrows + 1 && PyArray_SIZE(b.first) == nnz &&
              PyArray_SIZE(b.second) == nnz && ip[0] == 0 && ip[nrows] == nnz;
    for (npy_intp r = 0; ok && r < nrows; r++) ok = ip[r + 1] >= ip[r];
    const int32_t *f = (const int32_t *)PyArray_DATA(b.first),
                  *g = (const int32_t *)PyArray_DATA(b.second);
    for (npy_intp k = 0; ok && k < nnz; k++) ok = f[k] >= 0 && f[k] < m && g[k] >= 0 && g[k] < m;
    if (!ok) PyErr_SetString(PyExc_ValueError, "a quadratic block's arrays do not fit together");
    return ok;
}

// The terms of the cells of a full quadratic expression, gathered by _quad_blocks.
struct CellTerms {
    std::vector<double> lcoef, qcoef;
    PyRef lvars, qvars;  // lists: the linear variables; first and second of each term in turn
};

// Appends one QuadExpr cell's terms (checking every variable against the model); sets *bad to
// a new reference to the first variable that is not the model's, and stops there.
bool cell_terms(PyObject *qe, PyObject *cmodel, PyTypeObject *vt, CellTerms &t, double *constant,
                PyObject **bad) {
    static PyObject *flatten = PyUnicode_InternFromString("_flatten");
    if (!flatten) return false;
    // as the expression's own _flatten() and then its linear part's
    if (Py_TYPE(qe) != g_quadexpr) {
        PyRef r = steal(PyObject_CallMethodNoArgs(qe, flatten));
        if (!r) return false;
    }
    auto *q = reinterpret_cast<QuadExprObject *>(qe);
    PyRef le = borrow(q->linexpr ? q->linexpr : Py_None);
    if (!PyObject_TypeCheck(le.get(), g_linexpr)) {
        PyErr_SetString(PyExc_TypeError, "QuadExpr._linexpr must hold a LinExpr");
        return false;
    }
    auto *f = reinterpret_cast<LinExprObject *>(le.get());
    if (Py_TYPE(le.get()) != g_linexpr || f->pending != Py_None) {
        PyRef r = steal(PyObject_CallMethodNoArgs(le.get(), flatten));
        if (!r) return false;
    }
    if (!f->coeffs || !f->vars || !PyList_Check(f->coeffs) ||
        !PyList_Check(f->vars) ||
        PyList_GET_SIZE(f->coeffs) != PyList_GET_SIZE(f->vars)) {
        PyErr_SetString(PyExc_ValueError, "a LinExpr's term lists do not match");
        return false;
    }
    // the lists may change while a variable or coefficient is read: work on snapshots
    PyRef lcs = snapshot(f->coeffs), lvs = lcs ? snapshot(f->vars) : PyRef();
    if (!lvs) return false;
    *constant = f->constant;
    if (!q->qcoeffs || !q->qvars1 || !q->qvars2 || !PyList_Check(q->qcoeffs) ||
        !PyList_Check(q->qvars1) || !PyList_Check(q->qvars2) ||
        PyList_GET_SIZE(q->qcoeffs) != PyList_GET_SIZE(q->qvars1) ||
        PyList_GET_SIZE(q->qcoeffs) != PyList_GET_SIZE(q->qvars2)) {
        PyErr_SetString(PyExc_ValueError, "a QuadExpr's term lists do not match");
        return false;
    }
    PyRef qcs = snapshot(q->qcoeffs), q1 = qcs ? snapshot(q->qvars1) : PyRef(),
          q2 = q1 ? snapshot(q->qvars2) : PyRef();
    if (!q2) return false;
    auto own = [&](PyObject *var) {
        // the bound on updated positions is checked on the gathered arrays
        int r = foreign_var(var, cmodel, vt, INT64_MAX);
        if (r == 1) *bad = Py_NewRef(var);
        return r;
    };
    auto coef = [](PyObject *c, std::vector<double> &out) {
        double x = PyFloat_AsDouble(c);
        if (x == -1.0 && PyErr_Occurred()) return false;
        out.push_back(x);
        return true;
    };
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(lcs.get()); k < n; k++) {
        PyObject *var = PyList_GET_ITEM(lvs.get(), k);
        if (int r = own(var)) return r > 0;
        if (!coef(PyList_GET_ITEM(lcs.get(), k), t.lcoef) || PyList_Append(t.lvars.get(), var) < 0)
            return false;
    }
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(qcs.get()); k < n; k++) {
        PyObject *v1 = PyList_GET_ITEM(q1.get(), k), *v2 = PyList_GET_ITEM(q2.get(), k);
        if (int r = own(v1)) return r > 0;
        if (int r = own(v2)) return r > 0;
        if (!coef(PyList_GET_ITEM(qcs.get(), k), t.qcoef) || PyList_Append(t.qvars.get(), v1) < 0 ||
            PyList_Append(t.qvars.get(), v2) < 0)
            return false;
    }
    return true;
}

// _quad_blocks(qearr, cmodel) -> (block, qblock, constants, bad): the linear and quadratic
// terms of every QuadExpr of an object array, row-major, and their constants. bad is the first
// variable that is no variable of the model still in it (the caller raises its error; the rest
// is None then), else None.
PyObject *fn_quad_blocks(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_quad_blocks", {"qearr", "cmodel"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    PyTypeObject *vt = exact_type(ElementKind::Var);
    if (!vt) return nullptr;
    CellArrays got;
    PyObject *bad = nullptr;
    int exact = read_exact_cells(v[0], true, 1.0, v[1], got, &bad);
    if (exact < 0) return nullptr;
    if (bad) return Py_BuildValue("(OOON)", Py_None, Py_None, Py_None, bad);
    if (exact) {
        PyRef block = block_tuple(got.lptr, got.lcols, got.ldata, got.lvars);
        PyRef qblock = block ? steal(PyTuple_Pack(5, got.qptr.get(), got.first.get(), got.second.get(),
                                                  got.qdata.get(), got.qvars.get()))
                             : PyRef();
        return qblock ? PyTuple_Pack(4, block.get(), qblock.get(), got.constants.get(), Py_None) : nullptr;
    }
    PyRef cells = flat_objects(v[0]);
    if (!cells) return nullptr;
    npy_intp n = PyArray_SIZE((PyArrayObject *)cells.get());
    PyRef lptr = new_array(NPY_INT64, n + 1), qptr = new_array(NPY_INT64, n + 1),
          constants = new_array(NPY_FLOAT64, n);
    CellTerms t;
    t.lvars = steal(PyList_New(0));
    t.qvars = steal(PyList_New(0));
    if (!lptr || !qptr || !constants || !t.lvars || !t.qvars) return nullptr;
    PyObject **cell = data_of<PyObject *>(cells);
    data_of<int64_t>(lptr)[0] = data_of<int64_t>(qptr)[0] = 0;
    for (npy_intp i = 0; i < n; i++) {
        PyRef qe = borrow(cell[i] ? cell[i] : Py_None);
        if (!PyObject_TypeCheck(qe.get(), g_quadexpr))
            return PyErr_Format(PyExc_TypeError, "Unsupported constraint element of type %.200s",
                                Py_TYPE(qe.get())->tp_name);
        PyObject *bad = nullptr;
        if (!cell_terms(qe.get(), v[1], vt, t, &data_of<double>(constants)[i], &bad))
            return nullptr;
        if (bad) return Py_BuildValue("(OOON)", Py_None, Py_None, Py_None, bad);
        data_of<int64_t>(lptr)[i + 1] = (int64_t)t.lcoef.size();
        data_of<int64_t>(qptr)[i + 1] = (int64_t)t.qcoef.size();
    }
    npy_intp nl = (npy_intp)t.lcoef.size(), nq = (npy_intp)t.qcoef.size();
    if (nl > INT32_MAX || 2 * nq > INT32_MAX) return PyErr_Format(PyExc_OverflowError, "too many terms");
    PyRef lcols = new_array(NPY_INT32, nl), ldata = new_array(NPY_FLOAT64, nl);
    PyRef first = new_array(NPY_INT32, nq), second = new_array(NPY_INT32, nq),
          qdata = new_array(NPY_FLOAT64, nq);
    PyRef lvars = objects_of(t.lvars.get()), qvars = objects_of(t.qvars.get());
    if (!lcols || !ldata || !first || !second || !qdata || !lvars || !qvars) return nullptr;
    for (npy_intp k = 0; k < nl; k++) data_of<int32_t>(lcols)[k] = (int32_t)k;
    for (npy_intp k = 0; k < nq; k++) {
        data_of<int32_t>(first)[k] = (int32_t)(2 * k);
        data_of<int32_t>(second)[k] = (int32_t)(2 * k + 1);
    }
    if (nl) memcpy(data_of<double>(ldata), t.lcoef.data(), (size_t)nl * sizeof(double));
    if (nq) memcpy(data_of<double>(qdata), t.qcoef.data(), (size_t)nq * sizeof(double));
    PyRef block = block_tuple(lptr, lcols, ldata, lvars);
    PyRef qblock = block ? steal(PyTuple_Pack(5, qptr.get(), first.get(), second.get(),
                                              qdata.get(), qvars.get()))
                         : PyRef();
    if (!qblock) return nullptr;
    return PyTuple_Pack(4, block.get(), qblock.get(), constants.get(), Py_None);
}

template <typename K>
void merge_sorted(std::vector<std::pair<K, double>> &terms) {
    std::stable_sort(terms.begin(), terms.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    size_t j = 0;
    for (size_t i = 0; i < terms.size(); i++) {
        if (j && terms[j - 1].first == terms[i].first) terms[j - 1].second += terms[i].second;
        else terms[j++] = terms[i];
    }
    terms.resize(j);
}

// Whether a quadratic block, checked, has rows that need no merging: every variable is there,
// and no row names a pair of library columns twice.
bool qunmerged(const QBlock &b, const int32_t *map) {
    for (npy_intp j = 0, m = PyArray_SIZE(b.vars); j < m; j++)
        if (map[j] < 0) return false;
    const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
    const int32_t *f = (const int32_t *)PyArray_DATA(b.first), *g = (const int32_t *)PyArray_DATA(b.second);
    std::vector<uint64_t> pairs;
    for (npy_intp r = 0, nrows = PyArray_SIZE(b.indptr) - 1; r < nrows; r++) {
        if (ip[r + 1] - ip[r] < 2) continue;
        pairs.clear();
        for (int64_t e = ip[r]; e < ip[r + 1]; e++)
            pairs.push_back((uint64_t)(uint32_t)map[f[e]] << 32 | (uint32_t)map[g[e]]);
        if (repeats_column(pairs.data(), (int64_t)pairs.size())) return false;
    }
    return true;
}

// The one block of a list whose rows hold terms, if at most one does: -1 when none does, -2
// when several do.
template <typename B>
int only_filled(const std::vector<B> &bs) {
    int at = -1;
    for (size_t b = 0; b < bs.size(); b++)
        if (PyArray_SIZE(bs[b].data) > 0) at = at == -1 ? (int)b : -2;
    return at;
}

// _qrows(nrows, blocks, colmaps, qblocks, qcolmaps, rows, senses, rhs, names) -> (lbeg, lind,
// lval, qbeg, qrow, qcol, qval, senses, rhs, names[, lmap, qmap]): the given rows (all when rows
// is None) of one quadratic matrix constraint as the library's call for quadratic rows takes
// them. Terms of vanished variables go, those of one column (or one pair of columns) merge.
// When all rows go and one block and one quadratic block hold every term without any to merge,
// they go as the blocks hold them, with int64 starts and their column maps last; otherwise each
// row's terms are sorted by column (pair).
PyObject *fn_qrows(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<9> sig{
        "_qrows",
        {"nrows", "blocks", "colmaps", "qblocks", "qcolmaps", "rows", "senses", "rhs", "names"}, 9};
    PyObject *v[9];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    RowArgs a;
    PyRef blocks, qheld, lmapsheld, qmapsheld;
    std::vector<Block> bs;
    std::vector<QBlock> qs;
    if (!read_row_args(v[0], v[5], v[6], v[7], v[8], a) || !read_blocks(v[1], blocks, bs) ||
        !read_qblocks(v[3], qheld, qs))
        return nullptr;
    std::vector<PyArrayObject *> lvars, qvars;
    for (const Block &b : bs) lvars.push_back(b.vars);
    for (const QBlock &b : qs) qvars.push_back(b.vars);
    std::vector<const int32_t *> lmaps, qmaps;
    int64_t ncols = 0;
    if (!read_colmaps(v[2], lvars, lmapsheld, lmaps, ncols) ||
        !read_colmaps(v[4], qvars, qmapsheld, qmaps, ncols))
        return nullptr;
    for (const Block &b : bs)
        if (!check_block(b, a.nrows)) return nullptr;
    for (const QBlock &b : qs)
        if (!check_qblock(b, a.nrows)) return nullptr;
    PyRef values = row_values(a);
    if (!values) return nullptr;
    PyObject *sv = PyTuple_GET_ITEM(values.get(), 0), *rv = PyTuple_GET_ITEM(values.get(), 1),
             *nv = PyTuple_GET_ITEM(values.get(), 2);
    const int lb = only_filled(bs), qb = only_filled(qs);
    if (!a.rp && lb >= -1 && qb >= 0 && (lb < 0 || unmerged(bs[(size_t)lb], lmaps[(size_t)lb], ncols)) &&
        qunmerged(qs[(size_t)qb], qmaps[(size_t)qb])) {
        const QBlock &q = qs[(size_t)qb];
        if (PyArray_SIZE(q.data) > INT_MAX || (lb >= 0 && PyArray_SIZE(bs[(size_t)lb].data) > INT_MAX))
            return PyErr_Format(PyExc_OverflowError, "too many nonzeros for one library call");
        PyObject *qmap = PyList_GET_ITEM(qmapsheld.get(), qb);
        if (lb >= 0) {
            const Block &l = bs[(size_t)lb];
            PyObject *lmap = PyList_GET_ITEM(lmapsheld.get(), lb);
            return Py_BuildValue("(OOOOOOOOOOOO)", l.indptr, l.cols, l.data, q.indptr, q.first,
                                 q.second, q.data, sv, rv, nv, lmap, qmap);
        }
        // no linear terms: an empty block's starts serve, with no column map to check
        PyRef lbeg = bs.empty() ? new_array(NPY_INT64, a.nrows + 1) : borrow((PyObject *)bs[0].indptr);
        PyRef none32 = new_array(NPY_INT32, 0), none64 = new_array(NPY_FLOAT64, 0);
        if (!lbeg || !none32 || !none64) return nullptr;
        if (bs.empty()) std::fill_n(data_of<int64_t>(lbeg), a.nrows + 1, 0);
        return Py_BuildValue("(OOOOOOOOOOOO)", lbeg.get(), none32.get(), none64.get(), q.indptr,
                             q.first, q.second, q.data, sv, rv, nv, none32.get(), qmap);
    }
    npy_intp nk = a.nk;
    // every term at most once: the arrays are filled below, never zeroed first
    int64_t lbound = 0, qbound = 0;
    for (npy_intp i = 0; i < nk; i++) {
        npy_intp r = a.row(i);
        for (const Block &b : bs) {
            const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
            lbound += ip[r + 1] - ip[r];
        }
        for (const QBlock &b : qs) {
            const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
            qbound += ip[r + 1] - ip[r];
        }
    }
    if (lbound > INT_MAX || qbound > INT_MAX)
        return PyErr_Format(PyExc_OverflowError, "too many nonzeros for one library call");
    PyRef lbeg = new_array(NPY_INT32, nk + 1), qbeg = new_array(NPY_INT32, nk + 1);
    PyRef li = new_array(NPY_INT32, lbound), lv = new_array(NPY_FLOAT64, lbound),
          qr = new_array(NPY_INT32, qbound), qc = new_array(NPY_INT32, qbound),
          qv = new_array(NPY_FLOAT64, qbound);
    if (!lbeg || !qbeg || !li || !lv || !qr || !qc || !qv) return nullptr;
    int *lbp = data_of<int>(lbeg), *qbp = data_of<int>(qbeg), *lip = data_of<int>(li),
        *qrp = data_of<int>(qr), *qcp = data_of<int>(qc);
    double *lvp = data_of<double>(lv), *qvp = data_of<double>(qv);
    lbp[0] = qbp[0] = 0;
    std::vector<std::pair<int32_t, double>> lin;
    std::vector<std::pair<std::pair<int32_t, int32_t>, double>> quad;
    int nl = 0, nq = 0;
    for (npy_intp i = 0; i < nk; i++) {
        npy_intp r = a.row(i);
        lin.clear();
        quad.clear();
        for (size_t b = 0; b < bs.size(); b++) {
            const int64_t *ip = (const int64_t *)PyArray_DATA(bs[b].indptr);
            const int32_t *cols = (const int32_t *)PyArray_DATA(bs[b].cols);
            const double *data = (const double *)PyArray_DATA(bs[b].data);
            for (int64_t e = ip[r]; e < ip[r + 1]; e++)
                if (int32_t c = lmaps[b][cols[e]]; c >= 0) lin.emplace_back(c, data[e]);
        }
        for (size_t b = 0; b < qs.size(); b++) {
            const int64_t *ip = (const int64_t *)PyArray_DATA(qs[b].indptr);
            const int32_t *f = (const int32_t *)PyArray_DATA(qs[b].first);
            const int32_t *g = (const int32_t *)PyArray_DATA(qs[b].second);
            const double *data = (const double *)PyArray_DATA(qs[b].data);
            const int32_t *map = qmaps[b];
            for (int64_t e = ip[r]; e < ip[r + 1]; e++) {
                int32_t c1 = map[f[e]], c2 = map[g[e]];
                if (c1 >= 0 && c2 >= 0) quad.push_back({{c1, c2}, data[e]});
            }
        }
        merge_sorted(lin);
        merge_sorted(quad);
        for (auto &[c, x] : lin) lip[nl] = c, lvp[nl++] = x;
        for (auto &[cc, x] : quad) qrp[nq] = cc.first, qcp[nq] = cc.second, qvp[nq++] = x;
        lbp[i + 1] = nl;
        qbp[i + 1] = nq;
    }
    return Py_BuildValue("(OOOOOOOOOO)", lbeg.get(), li.get(), lv.get(), qbeg.get(), qr.get(),
                         qc.get(), qv.get(), sv, rv, nv);
}

// ---- nonlinear trees

Attr k_opcode("_opcode"), k_value("_value"), k_children("_children");

// Calls visit(var) for the variable of every "var" node of the trees below `todo`, visiting
// each node once however many paths lead to it (trees share nodes), without recursion. Stops at
// the first visit that does not return 0 and returns what it returned; -1 on error. The core's
// own nodes are read in place, any other node through its attributes; visit may run Python
// code too, so every node met is held.
template <typename Visit>
int walk_trees(std::vector<PyRef> &todo, Visit visit) {
    static PyObject *var_op = PyUnicode_InternFromString("var");
    if (!var_op) return -1;
    std::unordered_set<PyObject *> seen;
    std::vector<PyRef> held;
    while (!todo.empty()) {
        PyRef node = std::move(todo.back());
        todo.pop_back();
        if (!seen.insert(node.get()).second) continue;
        auto *t = reinterpret_cast<core::ExprTreeObject *>(node.get());
        bool own = Py_TYPE(node.get()) == g_tree && t->opcode && t->value && t->children;
        PyRef op = own ? borrow(t->opcode) : k_opcode.get(node.get());
        if (!op) return -1;
        if (op.get() == var_op ||
            (PyUnicode_Check(op.get()) && PyUnicode_CompareWithASCIIString(op.get(), "var") == 0)) {
            PyRef var = own ? borrow(t->value) : k_value.get(node.get());
            if (!var) return -1;
            if (int r = visit(var.get())) return r;
        }
        PyRef kids = own ? borrow(t->children) : k_children.get(node.get());
        if (!kids) return -1;
        if (!PyTuple_Check(kids.get())) {
            PyErr_Format(PyExc_TypeError, "a tree node's children must be a tuple, not %.200s",
                         Py_TYPE(kids.get())->tp_name);
            return -1;
        }
        for (Py_ssize_t k = PyTuple_GET_SIZE(kids.get()); k-- > 0;)
            todo.push_back(borrow(PyTuple_GET_ITEM(kids.get(), k)));
        held.push_back(std::move(node));
    }
    return 0;
}

// _tree_vars(roots) -> the variables of the "var" nodes of a list of expression trees.
PyObject *fn_tree_vars(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_tree_vars", {"roots"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v) || !check_list(v[0], "roots")) return nullptr;
    PyRef roots = snapshot(v[0]), out = steal(PyList_New(0));
    if (!roots || !out) return nullptr;
    std::vector<PyRef> todo;
    for (Py_ssize_t i = PyList_GET_SIZE(roots.get()); i-- > 0;)
        todo.push_back(borrow(PyList_GET_ITEM(roots.get(), i)));
    if (walk_trees(todo, [&](PyObject *var) { return PyList_Append(out.get(), var); }) < 0)
        return nullptr;
    return out.release();
}

// ---- general constraints of removed variables

// Whether v is a removed variable: one of `gone`, or, when `before` holds, one whose index
// says so. 1, 0 or -1.
int removed_var(PyObject *v, const std::unordered_set<PyObject *> &gone, bool before) {
    if (gone.count(v)) return 1;
    if (!before) return 0;
    int64_t index;
    PyRef held = borrow(v);
    if (!index_of(v, ElementKind::Var, &index)) return -1;
    return index < -1;
}

// Whether an expression names a removed variable: 1, 0 or -1. The tree of one that is not
// exactly the core's NLExpr is root_of(expr), None for an expression without one.
int names_removed(PyObject *expr, PyObject *root_of, const std::unordered_set<PyObject *> &gone,
                  bool before) {
    auto *nl = reinterpret_cast<core::NLExprObject *>(expr);
    PyRef root = Py_TYPE(expr) == g_nlexpr && nl->root ? borrow(nl->root)
                                                        : steal(PyObject_CallOneArg(root_of, expr));
    if (!root) return -1;
    if (root.get() == Py_None) return 0;
    std::vector<PyRef> todo;
    todo.push_back(std::move(root));
    return walk_trees(todo, [&](PyObject *var) { return removed_var(var, gone, before); });
}

// _dependents(gens, nlexprs, vdoomed, gdoomed, root_of) -> list: the general constraints of
// `gens` (the model's, updated first) that name a removed variable as result or operand: one of
// vdoomed, removed at this update, or, for one that awaits the update, one removed before.
// nlexprs maps id(g) -> (resvar, expr); those of gdoomed go anyway and are passed over. An
// expression that is not exactly the core's NLExpr gives its tree as root_of(expr).
PyObject *fn_dependents(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<5> sig{"_dependents", {"gens", "nlexprs", "vdoomed", "gdoomed", "root_of"}, 5};
    PyObject *v[5];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!check_list(v[0], "gens") || !check_dict(v[1], "nlexprs")) return nullptr;
    std::unordered_set<PyObject *> gone, marked;
    if (!dict_values(v[2], gone) || !dict_values(v[3], marked)) return nullptr;
    // the values stay alive while they are looked for: the dicts are held
    PyRef vd = borrow(v[2]), gd = borrow(v[3]), gens = snapshot(v[0]), out = steal(PyList_New(0));
    if (!gens || !out) return nullptr;
    for (Py_ssize_t k = PyList_GET_SIZE(gens.get()) - 1; k >= 0; k--) {
        PyObject *g = PyList_GET_ITEM(gens.get(), k);
        int64_t index;
        if (!index_of(g, ElementKind::GenConstr, &index)) return nullptr;
        bool waiting = index == -1;
        if (!waiting && gone.empty()) break;  // updated ones name no variable removed before
        if (marked.count(g)) continue;
        PyRef key = steal(PyLong_FromVoidPtr(g));
        if (!key) return nullptr;
        PyRef entry = borrow(PyDict_GetItemWithError(v[1], key.get()));
        if (!entry) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2)
            return PyErr_Format(PyExc_TypeError, "a general constraint's entry is no (resvar, expr)");
        PyObject *resvar = PyTuple_GET_ITEM(entry.get(), 0), *expr = PyTuple_GET_ITEM(entry.get(), 1);
        int hit = removed_var(resvar, gone, waiting);
        if (!hit) hit = names_removed(expr, v[4], gone, waiting);
        if (hit < 0) return nullptr;
        if (hit && PyList_Append(out.get(), g) < 0) return nullptr;
    }
    return out.release();
}

// ---- the update's hand-over

bool object_vector(PyObject *o) {
    return PyArray_Check(o) && PyArray_TYPE((PyArrayObject *)o) == NPY_OBJECT &&
           PyArray_NDIM((PyArrayObject *)o) == 1 && PyArray_IS_C_CONTIGUOUS((PyArrayObject *)o);
}

// A 1-d C-contiguous array of the type and, unless n < 0, of n entries.
const void *vector_of(PyObject *o, int type, npy_intp n, const char *what) {
    if (!PyArray_Check(o) || PyArray_TYPE((PyArrayObject *)o) != type ||
        PyArray_NDIM((PyArrayObject *)o) != 1 || !PyArray_IS_C_CONTIGUOUS((PyArrayObject *)o) ||
        (n >= 0 && PyArray_SIZE((PyArrayObject *)o) != n)) {
        PyErr_Format(PyExc_TypeError, "%s is no 1-d array of the expected type and length", what);
        return nullptr;
    }
    return PyArray_DATA((PyArrayObject *)o);
}

// _columns(vars, mid, nupdated, arrays, cmodel) -> maps: for each 1-d object array of
// variables, the int32 library column of every entry between the update's two rounds (`mid` of
// _plan), -1 for a variable whose terms vanish as it is removed. vars are the model's variables
// as _plan took them, the first nupdated updated. An updated variable counts by its index; one
// that awaits the update must be the model's own. ZarvikError for a variable not in the model.
PyObject *fn_columns(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<5> sig{"_columns", {"vars", "mid", "nupdated", "arrays", "cmodel"}, 5};
    PyObject *v[5];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (!check_list(v[0], "vars") || !check_list(v[3], "arrays")) return nullptr;
    PyTypeObject *vt = exact_type(ElementKind::Var);
    if (!vt) return nullptr;
    PyRef vars = borrow(v[0]), arrays = snapshot(v[3]), mid = borrow(v[1]);
    if (!arrays) return nullptr;
    const npy_intp nv = PyList_GET_SIZE(vars.get());
    const int32_t *md = (const int32_t *)vector_of(mid.get(), NPY_INT32, nv, "mid");
    Py_ssize_t n0 = PyNumber_AsSsize_t(v[2], PyExc_OverflowError);
    if (!md || (n0 == -1 && PyErr_Occurred())) return nullptr;
    if (n0 < 0 || n0 > nv) return PyErr_Format(PyExc_ValueError, "nupdated out of range");
    size_t na = (size_t)PyList_GET_SIZE(arrays.get());
    PyRef out = steal(PyList_New((Py_ssize_t)na));
    if (!out) return nullptr;
    for (size_t a = 0; a < na; a++) {
        PyObject *arr = PyList_GET_ITEM(arrays.get(), (Py_ssize_t)a);
        if (!object_vector(arr)) return PyErr_Format(PyExc_TypeError, "arrays must be 1-d object arrays");
        PyObject *m = new_array(NPY_INT32, PyArray_SIZE((PyArrayObject *)arr)).release();
        if (!m) return nullptr;
        PyList_SET_ITEM(out.get(), (Py_ssize_t)a, m);
    }
    // The indices of entries that are not exactly the compiled Var, read through their
    // attributes once some entry needs it: Python code may run, so nothing is changed before
    // this ends.
    struct Read {
        size_t a;
        npy_intp j;
        PyRef obj;
        int64_t index;
    };
    std::vector<Read> reads;
    auto gather = [&]() -> bool {
        for (size_t a = 0; a < na; a++) {
            PyArrayObject *arr = (PyArrayObject *)PyList_GET_ITEM(arrays.get(), (Py_ssize_t)a);
            for (npy_intp j = 0, m = PyArray_SIZE(arr); j < m; j++) {
                PyObject *e = ((PyObject **)PyArray_DATA(arr))[j];
                if (e && Py_TYPE(e) == vt) continue;
                PyRef held = borrow(e ? e : Py_None);
                int isvar = PyObject_IsInstance(held.get(), (PyObject *)vt);
                if (isvar < 0) return false;
                if (!isvar) {
                    PyErr_Format(PyExc_TypeError, "a constraint holds %.200s in place of a Var",
                                 Py_TYPE(held.get())->tp_name);
                    return false;
                }
                PyRef cm = k_cmodel.get(held.get());
                int64_t index;
                if (!cm || !index_of(held.get(), ElementKind::Var, &index)) return false;
                if (cm.get() != v[4]) {
                    raise_zarvik(ZVK_ERR_NOT_IN_MODEL, "Variable not in model");
                    return false;
                }
                reads.push_back({a, j, std::move(held), index});
            }
        }
        return true;
    };
    // No Python code runs in what follows. Each waiting variable of the model carries its column
    // for a moment, as kHeld + column (kHeld - 1 once it is removed), so that every entry is read
    // once, by its own fields, wherever the arrays hold it; the indices are restored at once.
    constexpr int64_t kHeld = int64_t(1) << 40;
    enum class Fill { Done, Bad, Changed, NeedReads };
    auto fill = [&]() -> Fill {
        if (PyList_GET_SIZE(vars.get()) != nv) return Fill::Changed;
        PyObject **vs = ((PyListObject *)vars.get())->ob_item;
        // checked and marked in one pass over millions of objects; undone where one is not
        for (npy_intp i = n0; i < nv; i++) {
            auto *el = reinterpret_cast<ElementObject *>(vs[i]);
            if (Py_TYPE(vs[i]) != vt || el->index != -1) {
                while (i-- > n0) reinterpret_cast<ElementObject *>(vs[i])->index = -1;
                return Fill::Changed;
            }
            el->index = kHeld + (md[i] >= 0 ? md[i] : -1);
        }
        Fill got = Fill::Done;
        size_t cursor = 0;
        for (size_t a = 0; a < na && got == Fill::Done; a++) {
            PyArrayObject *arr = (PyArrayObject *)PyList_GET_ITEM(arrays.get(), (Py_ssize_t)a);
            PyArrayObject *map = (PyArrayObject *)PyList_GET_ITEM(out.get(), (Py_ssize_t)a);
            int32_t *cols = (int32_t *)PyArray_DATA(map);
            PyObject **cells = (PyObject **)PyArray_DATA(arr);
            const npy_intp m = PyArray_SIZE(arr);
            if (m != PyArray_SIZE(map)) got = Fill::Changed;
            for (npy_intp j = 0; j < m && got == Fill::Done; j++) {
                PyObject *e = cells[j];
                int64_t index;
                if (e && Py_TYPE(e) == vt) {
                    auto *el = reinterpret_cast<ElementObject *>(e);
                    if (el->cmodel != v[4]) {
                        got = Fill::Bad;
                        break;
                    }
                    index = el->index;
                } else if (cursor < reads.size()) {
                    const Read &r = reads[cursor++];
                    if (r.a != a || r.j != j || r.obj.get() != e) got = Fill::Changed;
                    // read before, so never a held column: a waiting variable is foreign here
                    index = r.index >= kHeld - 1 ? -1 : r.index;
                } else {
                    got = reads.empty() ? Fill::NeedReads : Fill::Changed;
                    break;
                }
                if (index >= kHeld - 1) cols[j] = (int32_t)(index - kHeld);
                else if (index < -1) cols[j] = -1;  // removed before
                else if (index == -1 || index >= n0) got = Fill::Bad;
                else cols[j] = md[index] >= 0 ? md[index] : -1;
            }
        }
        if (got == Fill::Done && cursor != reads.size()) got = Fill::Changed;
        for (npy_intp i = n0; i < nv; i++) reinterpret_cast<ElementObject *>(vs[i])->index = -1;
        return got;
    };
    Fill got = fill();
    if (got == Fill::NeedReads) {
        if (!gather()) return nullptr;
        got = fill();
    }
    if (got == Fill::Changed || got == Fill::NeedReads)
        return PyErr_Format(PyExc_RuntimeError, "a constraint's variables changed while the update read them");
    if (got == Fill::Bad) return raise_zarvik(ZVK_ERR_NOT_IN_MODEL, "Variable not in model");
    return out.release();
}

// One piece of rows for the library: arrays of the library's own types, checked to fit.
struct Piece {
    int n = 0;
    const int *beg = nullptr, *ind = nullptr, *qbeg = nullptr, *qrow = nullptr, *qcol = nullptr;
    // rows that name the entries of column maps, with int64 starts (beg and qbeg are null then)
    const int64_t *beg64 = nullptr, *qbeg64 = nullptr;
    const int *colmap = nullptr, *qcolmap = nullptr;
    int ncolmap = 0, nqcolmap = 0;
    const double *val = nullptr, *qval = nullptr, *rhs = nullptr;
    const char *senses = nullptr;
    Uninit<const char *> names;
};

bool read_names(PyObject *o, npy_intp n, Uninit<const char *> &names) {
    if (o == Py_None) return true;
    if (!PyList_CheckExact(o) || PyList_GET_SIZE(o) != n) {
        PyErr_SetString(PyExc_TypeError, "names must be None or one bytes per row");
        return false;
    }
    names = Uninit<const char *>((size_t)n);
    for (npy_intp i = 0; i < n; i++) {
        PyObject *nm = PyList_GET_ITEM(o, i);
        if (!PyBytes_CheckExact(nm)) {
            PyErr_SetString(PyExc_TypeError, "names must be bytes");
            return false;
        }
        names[(size_t)i] = PyBytes_AS_STRING(nm);
    }
    return true;
}

// CSR arrays whose columns all lie in [0, ncols).
bool read_csr(PyObject *begp, PyObject *const *parts, int nparts, npy_intp n, int64_t ncols,
              const int **beg, const void **out, const int **cols, int ncolarrays) {
    *beg = (const int *)vector_of(begp, NPY_INT32, n + 1, "beg");
    if (!*beg) return false;
    npy_intp nnz = (*beg)[n];
    bool ok = (*beg)[0] == 0;
    for (npy_intp i = 0; ok && i < n; i++) ok = (*beg)[i + 1] >= (*beg)[i];
    for (int p = 0; ok && p < nparts; p++) {
        int type = p < ncolarrays ? NPY_INT32 : NPY_FLOAT64;
        if (!(out[p] = vector_of(parts[p], type, -1, "a row array"))) return false;
        ok = PyArray_SIZE((PyArrayObject *)parts[p]) >= nnz;
    }
    for (int p = 0; ok && p < ncolarrays; p++) {
        cols[p] = (const int *)out[p];
        for (npy_intp k = 0; ok && k < nnz; k++) ok = cols[p][k] >= 0 && cols[p][k] < ncols;
    }
    if (!ok) PyErr_SetString(PyExc_ValueError, "rows do not fit the model's variables");
    return ok;
}

// Rows (beg, then `ncolarrays` arrays of int32 entries of the column map `map`, then their
// values) of which every entry, and every column of the map, lies in range: [0, ncols) for the
// columns.
struct Mapped {
    const int64_t *beg;
    const int *cols[2];
    const double *val;
    const int *map;
    int nmap;
};

bool read_mapped(PyObject *const *it, int ncolarrays, npy_intp n, PyObject *map, int64_t ncols,
                 Mapped &out) {
    out.beg = (const int64_t *)vector_of(it[0], NPY_INT64, n + 1, "beg");
    if (!out.beg) return false;
    for (int c = 0; c < ncolarrays; c++)
        if (!(out.cols[c] = (const int *)vector_of(it[1 + c], NPY_INT32, -1, "a row array")))
            return false;
    out.val = (const double *)vector_of(it[1 + ncolarrays], NPY_FLOAT64, -1, "a row array");
    out.map = out.val ? (const int *)vector_of(map, NPY_INT32, -1, "a column map") : nullptr;
    if (!out.map) return false;
    npy_intp m = PyArray_SIZE((PyArrayObject *)map), nnz = out.beg[n];
    bool ok = out.beg[0] == 0 && m <= INT_MAX && nnz <= INT_MAX &&
              PyArray_SIZE((PyArrayObject *)it[1 + ncolarrays]) >= nnz;
    for (int c = 0; ok && c < ncolarrays; c++) ok = PyArray_SIZE((PyArrayObject *)it[1 + c]) >= nnz;
    for (npy_intp i = 0; ok && i < n; i++) ok = out.beg[i + 1] >= out.beg[i];
    if (ok) {  // branch-free, so that it vectorises
        int bad = 0;
        for (npy_intp j = 0; j < m; j++) bad |= (out.map[j] < 0) | (out.map[j] >= ncols);
        const uint32_t width = (uint32_t)m;
        for (int c = 0; c < ncolarrays; c++)
            for (npy_intp k = 0; k < nnz; k++) bad |= (uint32_t)out.cols[c][k] >= width;
        ok = !bad;
    }
    if (!ok) {
        PyErr_SetString(PyExc_ValueError, "rows do not fit the model's variables");
        return false;
    }
    out.nmap = (int)m;
    return true;
}

// A piece of _rows (quad false) or _qrows (quad true): the rows built, or the rows of a block
// with the column maps last.
bool read_piece(PyObject *t, bool quad, int64_t ncols, Piece &p) {
    Py_ssize_t size = quad ? 10 : 6;
    bool mapped = PyTuple_CheckExact(t) && PyTuple_GET_SIZE(t) == size + 1 + quad;
    if (!PyTuple_CheckExact(t) || (PyTuple_GET_SIZE(t) != size && !mapped)) {
        PyErr_SetString(PyExc_TypeError, "a piece of rows is a tuple of the row builder");
        return false;
    }
    PyObject *const *it = &PyTuple_GET_ITEM(t, 0);
    PyObject *senses = it[size - 3];
    if (!PyBytes_CheckExact(senses) || PyBytes_GET_SIZE(senses) > INT_MAX) {
        PyErr_SetString(PyExc_TypeError, "senses must be bytes");
        return false;
    }
    npy_intp n = PyBytes_GET_SIZE(senses);
    p.n = (int)n;
    p.senses = PyBytes_AS_STRING(senses);
    const void *arrays[2];
    const int *cols[1];
    if (mapped) {
        Mapped lin, q;
        if (!read_mapped(it, 1, n, it[size], ncols, lin) ||
            (quad && !read_mapped(it + 3, 2, n, it[size + 1], ncols, q)))
            return false;
        p.beg64 = lin.beg, p.ind = lin.cols[0], p.val = lin.val, p.colmap = lin.map, p.ncolmap = lin.nmap;
        if (quad)
            p.qbeg64 = q.beg, p.qrow = q.cols[0], p.qcol = q.cols[1], p.qval = q.val,
            p.qcolmap = q.map, p.nqcolmap = q.nmap;
    } else {
        if (!read_csr(it[0], it + 1, 2, n, ncols, &p.beg, arrays, cols, 1)) return false;
        p.ind = cols[0];
        p.val = (const double *)arrays[1];
        if (quad) {
            const void *q[3];
            const int *qc[2];
            if (!read_csr(it[3], it + 4, 3, n, ncols, &p.qbeg, q, qc, 2)) return false;
            p.qrow = qc[0], p.qcol = qc[1], p.qval = (const double *)q[2];
        }
    }
    if (!(p.rhs = (const double *)vector_of(it[size - 2], NPY_FLOAT64, n, "rhs"))) return false;
    for (npy_intp i = 0; i < n; i++)
        if ((p.senses[i] != '<' && p.senses[i] != '>' && p.senses[i] != '=') || std::isnan(p.rhs[i])) {
            PyErr_SetString(PyExc_ValueError, "a row's sense or right-hand side is invalid");
            return false;
        }
    return read_names(it[size - 1], n, p.names);
}

bool read_pieces(PyObject *list, bool quad, int64_t ncols, std::vector<Piece> &out) {
    if (!check_list(list, "pieces")) return false;
    out.resize((size_t)PyList_GET_SIZE(list));
    for (size_t i = 0; i < out.size(); i++)
        if (!read_piece(PyList_GET_ITEM(list, (Py_ssize_t)i), quad, ncols, out[i])) return false;
    return true;
}

// A 1-d int32 array of indices in [0, bound).
const int *read_indices(PyObject *o, int64_t bound, npy_intp *n, const char *what) {
    const int *ind = (const int *)vector_of(o, NPY_INT32, -1, what);
    if (!ind) return nullptr;
    *n = PyArray_SIZE((PyArrayObject *)o);
    for (npy_intp k = 0; k < *n; k++)
        if (ind[k] < 0 || ind[k] >= bound) {
            PyErr_Format(PyExc_ValueError, "%s out of range", what);
            return nullptr;
        }
    return ind;
}

// _commit(cmodel, counts, vmarks, gmarks, lin, quad, gens, stamps, target, state) -> None or
// (code, message): hands an update to the library and, once it has it all, gives every
// element its new index and stores the model's new state (target.update(state), target being
// the model's __dict__). Everything was checked and built before and no Python code runs here,
// so nobody sees the model half updated. counts = (variables, general constraints) in the
// library after its first round; vmarks and gmarks what it removes then (_plan); lin and quad
// the pieces of _rows and _qrows; gens = (columns, names) of the general constraints; stamps
// a list of (kind, elements, kept) of _plan. A refusal of the first round, the only one the
// checks leave besides the library running out of memory, changes nothing.
// PyArg_ParseTuple on an argument that must be a tuple: anything else is a TypeError rather
// than the parser's SystemError.
bool parse_tuple(PyObject *o, const char *what, const char *fmt, ...) {
    if (!PyTuple_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be a tuple, not %.200s", what, Py_TYPE(o)->tp_name);
        return false;
    }
    va_list va;
    va_start(va, fmt);
    int ok = PyArg_VaParse(o, fmt, va);
    va_end(va);
    return ok;
}

PyObject *fn_commit(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<10> sig{"_commit",
                             {"cmodel", "counts", "vmarks", "gmarks", "lin", "quad", "gens",
                              "stamps", "target", "state"},
                             10};
    PyObject *v[10];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    long long ncols, ngens;
    if (!parse_tuple(v[1], "counts", "LL", &ncols, &ngens)) return nullptr;
    npy_intp nvm, ngm, ng;
    const int *vm = read_indices(v[2], ncols, &nvm, "vmarks");
    const int *gm = vm ? read_indices(v[3], ngens, &ngm, "gmarks") : nullptr;
    if (!gm) return nullptr;
    std::vector<Piece> lin, quad;
    if (!read_pieces(v[4], false, ncols, lin) || !read_pieces(v[5], true, ncols, quad)) return nullptr;
    Uninit<const char *> gnames;
    if (!PyTuple_CheckExact(v[6]) || PyTuple_GET_SIZE(v[6]) != 2)
        return PyErr_Format(PyExc_TypeError, "gens must be a tuple (columns, names)");
    const int *gcols = read_indices(PyTuple_GET_ITEM(v[6], 0), ncols, &ng, "gens");
    if (!gcols || !read_names(PyTuple_GET_ITEM(v[6], 1), ng, gnames)) return nullptr;
    if (!check_list(v[7], "stamps") || !check_dict(v[8], "target") || !check_dict(v[9], "state"))
        return nullptr;
    struct Stamp {
        PyObject *elems, *kept;
        ElementKind kind;
    };
    std::vector<Stamp> stamps;
    for (Py_ssize_t s = 0; s < PyList_GET_SIZE(v[7]); s++) {
        PyObject *kindo;
        Stamp st;
        if (!parse_tuple(PyList_GET_ITEM(v[7], s), "a stamp", "OO!O!", &kindo, &PyList_Type, &st.elems,
                              &PyList_Type, &st.kept) ||
            !read_kind(kindo, &st.kind))
            return nullptr;
        stamps.push_back(st);
    }
    ZVKmodel *m = static_cast<ZVKmodel *>(g_ptr(v[0]));
    if (PyErr_Occurred() || expect_model_holder(v[0]) < 0) return nullptr;
    auto refused = [m](int rc) { return Py_BuildValue("(is)", rc, ZVKgetmodelerrormsg(m)); };
    if (int rc = ZVKupdatemodel(m)) return refused(rc);
    int rc = ngm ? ZVKdelgenconstrs(m, (int)ngm, gm) : 0;
    for (const Piece &p : lin)
        if (!rc && p.n)
            rc = p.colmap ? ZVKaddconstrsmapped(m, p.n, (const long long *)p.beg64, p.ind, p.val,
                                                p.ncolmap, p.colmap, p.senses, p.rhs,
                                                p.names.empty() ? nullptr : p.names.data())
                          : ZVKaddconstrs(m, p.n, p.beg, p.ind, p.val, p.senses, p.rhs,
                                          p.names.empty() ? nullptr : p.names.data());
    for (const Piece &p : quad)
        if (!rc && p.n)
            rc = p.qbeg64 ? ZVKaddqconstrsmapped(m, p.n, (const long long *)p.beg64, p.ind, p.val,
                                                 p.ncolmap, p.colmap, (const long long *)p.qbeg64,
                                                 p.qrow, p.qcol, p.qval, p.nqcolmap, p.qcolmap,
                                                 p.senses, p.rhs,
                                                 p.names.empty() ? nullptr : p.names.data())
                          : ZVKaddqconstrs(m, p.n, p.beg, p.ind, p.val, p.qbeg, p.qrow, p.qcol,
                                           p.qval, p.senses, p.rhs,
                                           p.names.empty() ? nullptr : p.names.data());
    for (npy_intp i = 0; !rc && i < ng; i++)
        rc = ZVKaddgenconstrnl(m, gcols[i], gnames.empty() ? nullptr : gnames[(size_t)i]);
    if (!rc && nvm) rc = ZVKdelvars(m, (int)nvm, vm);
    if (!rc && (ngm || nvm || !lin.empty() || !quad.empty() || ng)) rc = ZVKupdatemodel(m);
    if (rc) return refused(rc);
    // the kept elements are numbered in order, the others removed; a list that is not the
    // model's own elements (no update makes one) stops the numbering there
    bool odd = false;
    for (const Stamp &st : stamps) {
        Py_ssize_t j = 0, nk = PyList_GET_SIZE(st.kept), n = PyList_GET_SIZE(st.elems);
        PyTypeObject *t = element_type(st.kind);
        PyObject **elems = ((PyListObject *)st.elems)->ob_item, **kept = ((PyListObject *)st.kept)->ob_item;
        for (Py_ssize_t i = 0; i < n && !odd; i++) {
            odd = !t || Py_TYPE(elems[i]) != t;
            if (!odd)
                reinterpret_cast<ElementObject *>(elems[i])->index = j < nk && kept[j] == elems[i] ? j++ : -2;
        }
        odd = odd || j != nk;
    }
    if (odd) return PyErr_Format(PyExc_RuntimeError, "the elements to number are not the model's");
    if (PyDict_Update(v[8], v[9]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---- the objective

// The variables of the blocks that await the update, each once, held so that no other object
// takes their place while the model's list is searched for them.
struct Pending {
    std::vector<PyRef> vars;
    std::unordered_map<PyObject *, int32_t> slot;
};

// The library column of every variable of a block: its index, or for one that awaits the update
// (or was removed) -1 - its slot in `pending`, which place_pending() resolves. Python code may
// run here, in the index of a variable that is not exactly the compiled Var.
bool objective_columns(PyArrayObject *varr, std::vector<int32_t> &map, Pending &pending) {
    npy_intp m = PyArray_SIZE(varr);
    map.resize((size_t)m);
    PyObject **vars = (PyObject **)PyArray_DATA(varr);
    for (npy_intp j = 0; j < m; j++) {
        PyRef e = borrow(vars[j] ? vars[j] : Py_None);
        int64_t index;
        if (!index_of(e.get(), ElementKind::Var, &index)) return false;
        if (index >= 0) {
            map[(size_t)j] = index <= INT32_MAX ? (int32_t)index : -1;
            continue;
        }
        auto [it, added] = pending.slot.emplace(e.get(), (int32_t)pending.vars.size());
        if (added) pending.vars.push_back(std::move(e));
        map[(size_t)j] = -1 - it->second;
    }
    return true;
}

// Replaces the slots of the maps by the positions of their variables in `elems`, the model's
// variables in library order, whose waiting ones come last: the list is walked from its end only
// until all are found, in place, as no Python code runs. False with *bad set (and no error) for
// a variable that is not among the waiting ones of the model.
bool place_pending(PyObject *elems, const Pending &pending,
                   std::vector<std::vector<int32_t>> *const *maps, int nmaps, PyObject **bad) {
    std::vector<int32_t> at(pending.vars.size(), -1);
    size_t left = at.size();
    for (Py_ssize_t p = PyList_GET_SIZE(elems) - 1; p >= 0 && left; p--) {
        PyObject *x = PyList_GET_ITEM(elems, p);
        ElementObject *el = exact_element(x, ElementKind::Var);
        if ((el && el->index >= 0) || p > INT32_MAX) break;
        auto it = pending.slot.find(x);
        if (it != pending.slot.end() && at[(size_t)it->second] < 0) {
            at[(size_t)it->second] = (int32_t)p;
            left--;
        }
    }
    for (int k = 0; k < nmaps; k++)
        for (std::vector<int32_t> &map : *maps[k])
            for (int32_t &c : map) {
                if (c >= 0) continue;
                int32_t slot = -1 - c;
                if ((c = at[(size_t)slot]) < 0) {
                    *bad = Py_NewRef(pending.vars[(size_t)slot].get());
                    return false;
                }
            }
    return true;
}

// _objective(cmodel, elems, sense, constant, blocks, qblocks) -> (code, bad): replaces the
// objective with the one row of the blocks and quadratic blocks, whose variables the caller
// has checked, in one library call. Terms of one pair of columns merge. bad is a variable that
// awaits the update without being the model's (nothing is handed over then), else None; code
// is the library's.
PyObject *fn_objective(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<6> sig{"_objective",
                            {"cmodel", "elems", "sense", "constant", "blocks", "qblocks"}, 6};
    PyObject *v[6];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (expect_model_holder(v[0]) < 0 || !check_list(v[1], "elems")) return nullptr;
    long sense = PyLong_AsLong(v[2]);
    if (sense == -1 && PyErr_Occurred()) return nullptr;
    bool ok;
    double constant = read_sign(v[3], &ok);
    if (!ok) return nullptr;
    PyRef blocks, qheld;
    std::vector<Block> bs;
    std::vector<QBlock> qs;
    if (!read_blocks(v[4], blocks, bs) || !read_qblocks(v[5], qheld, qs)) return nullptr;
    std::vector<std::vector<int32_t>> lmaps(bs.size()), qmaps(qs.size());
    Pending pending;
    for (size_t b = 0; b < bs.size(); b++)
        if (!objective_columns(bs[b].vars, lmaps[b], pending)) return nullptr;
    for (size_t b = 0; b < qs.size(); b++)
        if (!objective_columns(qs[b].vars, qmaps[b], pending)) return nullptr;
    PyObject *bad = nullptr;
    std::vector<std::vector<int32_t>> *maps[2] = {&lmaps, &qmaps};
    if (!place_pending(v[1], pending, maps, 2, &bad)) return Py_BuildValue("(ON)", Py_None, bad);
    // after the last Python code: the model may have been disposed by it
    ZVKmodel *model = static_cast<ZVKmodel *>(g_ptr(v[0]));
    if (PyErr_Occurred()) return nullptr;
    // the variables' attributes may have run Python code: what it could change is checked now
    for (const Block &b : bs)
        if (!check_block(b, 1)) return nullptr;
    for (const QBlock &b : qs)
        if (!check_qblock(b, 1)) return nullptr;
    std::vector<int> lind;
    std::vector<double> lval;
    for (size_t b = 0; b < bs.size(); b++) {
        const int32_t *cols = (const int32_t *)PyArray_DATA(bs[b].cols);
        const double *data = (const double *)PyArray_DATA(bs[b].data);
        for (npy_intp e = 0, n = PyArray_SIZE(bs[b].cols); e < n; e++) {
            lind.push_back(lmaps[b][(size_t)cols[e]]);
            lval.push_back(data[e]);
        }
    }
    std::vector<std::pair<std::pair<int32_t, int32_t>, double>> quad;
    for (size_t b = 0; b < qs.size(); b++) {
        const int32_t *f = (const int32_t *)PyArray_DATA(qs[b].first);
        const int32_t *g = (const int32_t *)PyArray_DATA(qs[b].second);
        const double *data = (const double *)PyArray_DATA(qs[b].data);
        const std::vector<int32_t> &map = qmaps[b];
        for (npy_intp e = 0, n = PyArray_SIZE(qs[b].data); e < n; e++)
            quad.push_back({{map[(size_t)f[e]], map[(size_t)g[e]]}, data[e]});
    }
    merge_sorted(quad);
    if (lind.size() > INT_MAX || quad.size() > INT_MAX)
        return PyErr_Format(PyExc_OverflowError, "too many terms for one library call");
    Uninit<int> qrow(quad.size()), qcol(quad.size());
    Uninit<double> qval(quad.size());
    for (size_t k = 0; k < quad.size(); k++) {
        qrow[k] = quad[k].first.first;
        qcol[k] = quad[k].first.second;
        qval[k] = quad[k].second;
    }
    int rc = ZVKsetobjective(model, (int)sense, constant, (int)lind.size(), lind.data(),
                             lval.data(), (int)quad.size(), qrow.data(), qcol.data(), qval.data());
    return Py_BuildValue("(iO)", rc, Py_None);
}

// ---- variable blocks

// One float64 value per variable, or null for None (the library's default).
bool var_column(PyObject *o, Py_ssize_t n, const char *what, PyRef &held, const double **out) {
    *out = nullptr;
    if (o == Py_None) return true;
    held = steal(PyArray_FROMANY(o, NPY_FLOAT64, 1, 1, NPY_ARRAY_DEFAULT));
    if (!held) return false;
    if (PyArray_SIZE((PyArrayObject *)held.get()) != n) {
        PyErr_Format(PyExc_ValueError, "%s must hold one value per variable", what);
        return false;
    }
    *out = data_of<double>(held);
    return true;
}

// _add_vars(cmodel, n, lb, ub, obj, vtypes, names) -> the library's code: hands n variables
// to the library in one call. Each column is None or one float64 per variable, vtypes one byte
// per variable, names None or a list of one str per variable, which the library reads in place.
PyObject *fn_add_vars(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<7> sig{"_add_vars", {"cmodel", "n", "lb", "ub", "obj", "vtypes", "names"},
                            7};
    PyObject *v[7];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (expect_model_holder(v[0]) < 0) return nullptr;
    Py_ssize_t n = PyNumber_AsSsize_t(v[1], PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0 || n > INT_MAX)
        return PyErr_Format(PyExc_ValueError, "cannot add %zd variables in one call", n);
    const char *what[3] = {"lb", "ub", "obj"};
    PyRef held[3];
    const double *cols[3];
    for (int c = 0; c < 3; c++)
        if (!var_column(v[2 + c], n, what[c], held[c], &cols[c])) return nullptr;
    if (!PyBytes_Check(v[5]) || PyBytes_GET_SIZE(v[5]) != n) {
        PyErr_SetString(PyExc_TypeError, "vtypes must be bytes of one type per variable");
        return nullptr;
    }
    Uninit<const char *> namev;
    if (v[6] != Py_None) {
        if (!PyList_CheckExact(v[6]) || PyList_GET_SIZE(v[6]) != n) {
            PyErr_SetString(PyExc_TypeError, "names must be None or one str per variable");
            return nullptr;
        }
        // From here on no Python code runs: the list, which the caller holds, keeps its names
        // and so their texts until the library has copied them.
        namev = Uninit<const char *>((size_t)n);
        for (Py_ssize_t i = 0; i < n; i++) {
            Py_ssize_t len;
            if (i + 16 < n) __builtin_prefetch(PyList_GET_ITEM(v[6], i + 16));
            if (!(namev[(size_t)i] = g_library_text(PyList_GET_ITEM(v[6], i), &len)))
                return nullptr;
        }
    }
    auto *model = static_cast<ZVKmodel *>(g_ptr(v[0]));
    if (PyErr_Occurred()) return nullptr;
    int rc = ZVKaddvars(model, (int)n, cols[0], cols[1], cols[2], PyBytes_AS_STRING(v[5]),
                        namev.empty() ? nullptr : namev.data());
    return PyLong_FromLong(rc);
}

PyMethodDef functions[] = {
    ZVK_FN("_new_elements", nomem_guarded<fn_new_elements>,
           "New elements awaiting the update, as an array, appended to a list."),
    ZVK_FN("_plan", nomem_guarded<fn_plan>, "What an update does to one kind's elements."),
    ZVK_FN("_updated", nomem_guarded<fn_updated>, "The elements that have an index."),
    ZVK_FN("_removal", nomem_guarded<fn_removal>, "The elements of a removal, sorted by kind."),
    ZVK_FN("_foreign_var", nomem_guarded<fn_foreign_var>,
           "Position of the first entry that is no variable of the model, or -1."),
    ZVK_FN("_all_finite", nomem_guarded<fn_all_finite>, "Whether a float64 array is all finite."),
    ZVK_FN("_var_block", nomem_guarded<fn_var_block>, "Rows of single variables."),
    ZVK_FN("_part_block", nomem_guarded<fn_part_block>, "Rows of a CSR matrix times variables."),
    ZVK_FN("_linexpr_block", nomem_guarded<fn_linexpr_block>, "Rows of linear expressions."),
    ZVK_FN("_survivors", nomem_guarded<fn_survivors>, "The rows of a matrix constraint still there."),
    ZVK_FN("_quad_blocks", nomem_guarded<fn_quad_blocks>, "Rows of quadratic expressions."),
    ZVK_FN("_qrows", nomem_guarded<fn_qrows>, "Rows of quadratic constraints as the library takes them."),
    ZVK_FN("_rows", nomem_guarded<fn_rows>, "Rows of linear constraints as the library takes them."),
    ZVK_FN("_dependents", nomem_guarded<fn_dependents>,
           "General constraints that name a removed variable."),
    ZVK_FN("_columns", nomem_guarded<fn_columns>, "Library columns of constraint variables at an update."),
    ZVK_FN("_commit", nomem_guarded<fn_commit>, "Hands an update to the library and renumbers the elements."),
    ZVK_FN("_tree_vars", nomem_guarded<fn_tree_vars>, "The variables of nonlinear expression trees."),
    ZVK_FN("_objective", nomem_guarded<fn_objective>, "Replaces the objective in one library call."),
    ZVK_FN("_add_vars", nomem_guarded<fn_add_vars>, "Hands variables to the library in one call."),
};

void hold(PyTypeObject *&slot, PyTypeObject *t) {
    PyRef old = steal((PyObject *)slot);
    slot = t;
}

int exec_module(PyObject *m) {
    PyTypeObject *t = import_type("zarvikpy._core", "LinExpr", sizeof(LinExprObject));
    if (!t) return -1;
    hold(g_linexpr, t);
    if (!(t = import_type("zarvikpy._core", "QuadExpr", sizeof(QuadExprObject)))) return -1;
    hold(g_quadexpr, t);
    if (!(t = import_type("zarvikpy._core", "_ExprTree", sizeof(core::ExprTreeObject)))) return -1;
    hold(g_tree, t);
    if (!(t = import_type("zarvikpy._core", "NLExpr", sizeof(core::NLExprObject)))) return -1;
    hold(g_nlexpr, t);
    if (bind_cfunction("zarvikpy._util", "_ptr", "void *(PyObject *)", &g_ptr) < 0 ||
        bind_cfunction("zarvikpy._util", "_library_text", "const char *(PyObject *, Py_ssize_t *)",
                       &g_library_text) < 0 ||
        bind_holder_types() < 0 || bind_element_types() < 0)
        return -1;
    for (PyMethodDef &d : functions)
        if (add_function(m, &d) < 0) return -1;
    return 0;
}

}  // namespace

ZVK_MODULE(_modelops, "zarvikpy._modelops", exec_module)
