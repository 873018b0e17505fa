// Module _modelops: the model's per-element work in compiled loops (elements, renumbering, rows).
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "classbuild.h"
#include "elements.h"
#include "exprfields.h"
#include "holders.h"
#include "imports.h"
#include "module.h"
#include "npy.h"
#include "pyref.h"
#include "unpack.h"
#include "zarvik.h"

using namespace zvk;

namespace {

using Fast = PyObject *const *;

PyTypeObject *g_linexpr = nullptr;  // the core module's LinExpr, bound at load
void *(*g_ptr)(PyObject *) = nullptr;  // the utility module's _ptr, bound at load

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

bool set_index(PyObject *e, ElementKind k, int64_t index) {
    if (ElementObject *el = exact_element(e, k)) {
        el->index = index;
        return true;
    }
    PyRef held = borrow(e);
    PyRef v = steal(PyLong_FromLongLong(index));
    return v && k_index[(int)k].set(e, v.get()) == 0;
}

// id(e) in doomed, for the dicts id -> element that the model keeps.
int is_doomed(PyObject *doomed, PyObject *e) {
    if (PyDict_GET_SIZE(doomed) == 0) return 0;
    PyRef key = steal(PyLong_FromVoidPtr(e));
    return key ? PyDict_Contains(doomed, key.get()) : -1;
}

// The items of a list, read in place while they are exact elements of the kind, whose index
// reads and writes run no Python code; from the first other item on, from a snapshot that keeps
// every item alive, as Python code may then change the list. Millions of elements are walked
// without touching each one more than the work needs.
class ElementWalk {
public:
    ElementWalk(PyObject *list, ElementKind k) : list_(list), k_(k), n_(PyList_GET_SIZE(list)) {}
    Py_ssize_t size() const { return n_; }
    // Item i (i ascending), or nullptr on error.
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

// ---- elements

// _new_elements(kind, cmodel, n, into): n new elements awaiting the update, as a 1-d object
// array, also appended to the list `into`.
PyObject *fn_new_elements(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"_new_elements", {"kind", "cmodel", "n", "into"}, 4};
    PyObject *v[4];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    ElementKind kind;
    if (!read_kind(v[0], &kind) || !check_list(v[3], "into")) return nullptr;
    Py_ssize_t n = PyNumber_AsSsize_t(v[2], PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) return PyErr_Format(PyExc_ValueError, "negative number of elements %zd", n);
    PyTypeObject *t = exact_type(kind);
    if (!t) return nullptr;
    PyRef arr = new_array(NPY_OBJECT, n);
    if (!arr) return nullptr;
    PyObject **cells = data_of<PyObject *>(arr);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *e = new_element(t, v[1], -1);
        if (!e) return nullptr;
        Py_XSETREF(cells[i], e);
    }
    Py_ssize_t end = PyList_GET_SIZE(v[3]);
    for (Py_ssize_t i = 0; i < n; i++)
        if (PyList_Append(v[3], cells[i]) < 0) {
            PyList_SetSlice(v[3], end, PY_SSIZE_T_MAX, nullptr);
            return nullptr;
        }
    if (PyList_GET_SIZE(v[3]) >= kUntrackFrom && PyObject_GC_IsTracked(v[3]) && !PyType_IS_GC(t)) {
        bool untracked = true;
        for (Py_ssize_t i = 0; i < end && untracked; i++)
            untracked = untracked_item(PyList_GET_ITEM(v[3], i));
        if (untracked) untrack_list(v[3]);
    }
    return arr.release();
}

// _settle_vars(elems, doomed) -> (kept, later): marks the updated variables that were removed
// (-2), keeps the rest in order numbered by position; `later` are those removed while they
// awaited the update, which reach the library only now and leave in a second round.
PyObject *fn_settle_vars(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_settle_vars", {"elems", "doomed"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!check_list(v[0], "elems") || !check_dict(v[1], "doomed")) return nullptr;
    ElementWalk elems(v[0], ElementKind::Var);  // keeps every element alive for the borrowed pointers
    std::vector<PyObject *> kept, later;
    kept.reserve((size_t)elems.size());
    bool untracked = true;
    for (Py_ssize_t i = 0, n = elems.size(); i < n; i++) {
        PyObject *e = elems.at(i);
        if (!e) return nullptr;
        untracked = untracked && untracked_item(e);
        int doomed = is_doomed(v[1], e);
        int64_t index;
        if (doomed < 0 || !index_of(e, ElementKind::Var, &index)) return nullptr;
        if (doomed && index >= 0) {
            if (!set_index(e, ElementKind::Var, -2)) return nullptr;
            continue;
        }
        kept.push_back(e);
        if (doomed) later.push_back(e);
    }
    for (size_t i = 0; i < kept.size(); i++)
        if (!set_index(kept[i], ElementKind::Var, (int64_t)i)) return nullptr;
    PyRef k = list_of(kept, untracked), l = list_of(later);
    return k && l ? PyTuple_Pack(2, k.get(), l.get()) : nullptr;
}

// _settle(kind, elems, doomed) -> (live, waiting, dropped) for a constraint kind: updated
// ones stay live (numbered by position) unless removed; those awaiting the update wait to be
// handed to the library, or are dropped when removed first. Removed ones get -2.
PyObject *fn_settle(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"_settle", {"kind", "elems", "doomed"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    ElementKind kind;
    if (!read_kind(v[0], &kind) || !check_list(v[1], "elems") || !check_dict(v[2], "doomed"))
        return nullptr;
    ElementWalk elems(v[1], kind);
    std::vector<PyObject *> out[3];
    bool untracked = true;
    for (Py_ssize_t i = 0, n = elems.size(); i < n; i++) {
        PyObject *e = elems.at(i);
        if (!e) return nullptr;
        untracked = untracked && untracked_item(e);
        int doomed = is_doomed(v[2], e);
        int64_t index;
        if (doomed < 0 || !index_of(e, kind, &index)) return nullptr;
        int which = index >= 0 ? (doomed ? -1 : 0) : (doomed ? 2 : 1);
        if (doomed && !set_index(e, kind, -2)) return nullptr;
        if (which >= 0) out[which].push_back(e);
    }
    for (size_t i = 0; i < out[0].size(); i++)
        if (!set_index(out[0][i], kind, (int64_t)i)) return nullptr;
    PyRef live = list_of(out[0], untracked), waiting = list_of(out[1], untracked),
          dropped = list_of(out[2]);
    if (!live || !waiting || !dropped) return nullptr;
    return PyTuple_Pack(3, live.get(), waiting.get(), dropped.get());
}

// _renumber(kind, elems, start=0): the index of every element from position start on becomes
// its position.
PyObject *fn_renumber(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"_renumber", {"kind", "elems", "start"}, 2};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    ElementKind kind;
    if (!read_kind(v[0], &kind) || !check_list(v[1], "elems")) return nullptr;
    Py_ssize_t start = v[2] ? PyNumber_AsSsize_t(v[2], PyExc_OverflowError) : 0;
    if (start == -1 && PyErr_Occurred()) return nullptr;
    ElementWalk elems(v[1], kind);
    for (Py_ssize_t i = start < 0 ? 0 : start, n = elems.size(); i < n; i++) {
        PyObject *e = elems.at(i);
        if (!e || !set_index(e, kind, i)) return nullptr;
    }
    Py_RETURN_NONE;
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

// _positions(elems, variables) -> where the library keeps each variable: its index, or for
// one that awaits the update its position in `elems`, the model's variables in library order.
PyObject *fn_positions(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_positions", {"elems", "variables"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!check_list(v[0], "elems") || !check_list(v[1], "variables")) return nullptr;
    PyRef vars = snapshot(v[1]);
    if (!vars) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(vars.get());
    std::vector<int64_t> out((size_t)n);
    std::unordered_map<PyObject *, Py_ssize_t> wanted;  // variable -> its position, once found
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *e = PyList_GET_ITEM(vars.get(), i);
        if (!index_of(e, ElementKind::Var, &out[(size_t)i])) return nullptr;
        if (out[(size_t)i] < 0) wanted.emplace(e, -1);
    }
    if (!wanted.empty()) {
        PyRef elems = snapshot(v[0]);
        if (!elems) return nullptr;
        // from the end, where the variables that await the update are, until all are found
        size_t missing = wanted.size();
        for (Py_ssize_t p = PyList_GET_SIZE(elems.get()) - 1; p >= 0 && missing; p--) {
            PyObject *e = PyList_GET_ITEM(elems.get(), p);
            auto it = wanted.find(e);
            if (it == wanted.end() || it->second >= 0) continue;
            int64_t index;
            if (!index_of(e, ElementKind::Var, &index)) return nullptr;
            if (index < 0) it->second = p, missing--;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            if (out[(size_t)i] >= 0) continue;
            PyObject *e = PyList_GET_ITEM(vars.get(), i);
            Py_ssize_t p = wanted[e];
            if (p < 0) {  // as a lookup of the variable among the waiting ones fails
                PyRef key = steal(PyLong_FromVoidPtr(e));
                if (key) PyErr_SetObject(PyExc_KeyError, key.get());
                return nullptr;
            }
            out[(size_t)i] = p;
        }
    }
    PyRef list = steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *x = PyLong_FromLongLong(out[(size_t)i]);
        if (!x) return nullptr;
        PyList_SET_ITEM(list.get(), i, x);
    }
    return list.release();
}

// _foreign_var(vars, cmodel) -> the position of the first entry that is not a variable of
// the model still in it (the caller raises that entry's error), or -1.
PyObject *fn_foreign_var(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_foreign_var", {"vars", "cmodel"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (!PyArray_Check(v[0]) || PyArray_TYPE((PyArrayObject *)v[0]) != NPY_OBJECT ||
        PyArray_NDIM((PyArrayObject *)v[0]) != 1)
        return PyErr_Format(PyExc_TypeError, "vars must be a 1-d object array");
    PyTypeObject *t = exact_type(ElementKind::Var);
    if (!t) return nullptr;
    PyArrayObject *a = (PyArrayObject *)v[0];
    npy_intp n = PyArray_DIM(a, 0);
    for (npy_intp i = 0; i < n; i++) {
        PyObject *e = *(PyObject **)PyArray_GETPTR1(a, i);
        if (!e) return PyLong_FromSsize_t(i);
        if (Py_TYPE(e) == t) {
            ElementObject *el = reinterpret_cast<ElementObject *>(e);
            if (el->cmodel != v[1] || el->index < -1) return PyLong_FromSsize_t(i);
            continue;
        }
        // anything else answers through its attributes, as the model's own check reads them
        PyRef held = borrow(e);
        int isvar = PyObject_IsInstance(e, (PyObject *)t);
        if (isvar < 0) return nullptr;
        if (!isvar) return PyLong_FromSsize_t(i);
        PyRef cm = k_cmodel.get(e);
        int64_t index;
        if (!cm || !index_of(e, ElementKind::Var, &index)) return nullptr;
        if (cm.get() != v[1] || index < -1) return PyLong_FromSsize_t(i);
    }
    return PyLong_FromLong(-1);
}

// _removal(items, cmodel, doomed) -> (bad, todo, indices): sorts the elements of a removal by
// kind. bad is the position of the first item that is no element of this model (the caller
// raises its error), else -1; todo holds per kind the elements to mark (neither removed nor
// marked yet), indices per kind the sorted distinct indices of those already in the library.
PyObject *fn_removal(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"_removal", {"items", "cmodel", "doomed"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    if (!check_list(v[0], "items") || !check_list(v[2], "doomed")) return nullptr;
    if (PyList_GET_SIZE(v[2]) != kElementKinds)
        return PyErr_Format(PyExc_ValueError, "doomed must hold one dict per kind");
    PyRef doomed = steal(PyList_GetSlice(v[2], 0, kElementKinds));
    PyRef items = snapshot(v[0]);
    if (!doomed || !items) return nullptr;
    PyTypeObject *types[kElementKinds];
    PyRef todo[kElementKinds];
    std::vector<int32_t> indices[kElementKinds];
    for (int k = 0; k < kElementKinds; k++) {
        if (!(types[k] = exact_type((ElementKind)k))) return nullptr;
        if (!check_dict(PyList_GET_ITEM(doomed.get(), k), "doomed")) return nullptr;
        if (!(todo[k] = steal(PyList_New(0)))) return nullptr;
    }
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; i++) {
        PyObject *e = PyList_GET_ITEM(items.get(), i);
        int kind = -1;
        for (int k = 0; k < kElementKinds && kind < 0; k++) {
            int is = Py_TYPE(e) == types[k] ? 1 : PyObject_IsInstance(e, (PyObject *)types[k]);
            if (is < 0) return nullptr;
            if (is) kind = k;
        }
        if (kind < 0) return Py_BuildValue("(nOO)", i, Py_None, Py_None);
        PyRef cm = k_cmodel.get(e);
        if (!cm) return nullptr;
        if (cm.get() != v[1]) return Py_BuildValue("(nOO)", i, Py_None, Py_None);
        int64_t index;
        if (!index_of(e, (ElementKind)kind, &index)) return nullptr;
        int marked = is_doomed(PyList_GET_ITEM(doomed.get(), kind), e);
        if (marked < 0) return nullptr;
        if (index < -1 || marked) continue;
        if (PyList_Append(todo[kind].get(), e) < 0) return nullptr;
        if (index > INT32_MAX)
            return PyErr_Format(PyExc_OverflowError, "index %lld out of range", (long long)index);
        if (index >= 0) indices[kind].push_back((int32_t)index);
    }
    PyRef todos = steal(PyList_New(kElementKinds)), arrays = steal(PyList_New(kElementKinds));
    if (!todos || !arrays) return nullptr;
    for (int k = 0; k < kElementKinds; k++) {
        std::vector<int32_t> &ind = indices[k];
        std::sort(ind.begin(), ind.end());
        ind.erase(std::unique(ind.begin(), ind.end()), ind.end());
        PyRef a = new_array(NPY_INT32, (npy_intp)ind.size());
        if (!a) return nullptr;
        if (!ind.empty()) memcpy(data_of<int32_t>(a), ind.data(), ind.size() * sizeof(int32_t));
        PyList_SET_ITEM(arrays.get(), k, a.release());
        PyList_SET_ITEM(todos.get(), k, todo[k].release());
    }
    return Py_BuildValue("(nOO)", (Py_ssize_t)-1, todos.get(), arrays.get());
}

// _doom(doomed, elems): doomed[id(e)] = e for every element of the list.
PyObject *fn_doom(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_doom", {"doomed", "elems"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!check_dict(v[0], "doomed") || !check_list(v[1], "elems")) return nullptr;
    PyRef elems = snapshot(v[1]);
    if (!elems) return nullptr;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(elems.get()); i < n; i++) {
        PyObject *e = PyList_GET_ITEM(elems.get(), i);
        PyRef key = steal(PyLong_FromVoidPtr(e));
        if (!key || PyDict_SetItem(v[0], key.get(), e) < 0) return nullptr;
    }
    Py_RETURN_NONE;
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
        if (!f->coeffs || !f->vars || !PyList_Check(f->coeffs) || !PyList_Check(f->vars) ||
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
    PyRef varr = new_array(NPY_OBJECT, nnz);
    if (!cols || !data || !varr) return nullptr;
    for (npy_intp k = 0; k < nnz; k++) {
        data_of<int32_t>(cols)[k] = (int32_t)k;
        Py_XSETREF(data_of<PyObject *>(varr)[k], Py_NewRef(PyList_GET_ITEM(vars.get(), k)));
    }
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

struct Block {
    PyArrayObject *indptr, *cols, *data, *vars;
};

bool read_block(PyObject *o, Block *b) {
    if (!PyTuple_CheckExact(o) || PyTuple_GET_SIZE(o) != 4) {
        PyErr_SetString(PyExc_TypeError, "a block is a tuple (indptr, cols, data, vars)");
        return false;
    }
    PyObject *const *item = &PyTuple_GET_ITEM(o, 0);
    const int types[4] = {NPY_INT64, NPY_INT32, NPY_FLOAT64, NPY_OBJECT};
    PyArrayObject **slots[4] = {&b->indptr, &b->cols, &b->data, &b->vars};
    for (int i = 0; i < 4; i++) {
        if (!PyArray_Check(item[i]) || PyArray_TYPE((PyArrayObject *)item[i]) != types[i] ||
            PyArray_NDIM((PyArrayObject *)item[i]) != 1 ||
            !PyArray_IS_C_CONTIGUOUS((PyArrayObject *)item[i])) {
            PyErr_SetString(PyExc_TypeError, "a block holds four 1-d arrays of its own dtypes");
            return false;
        }
        *slots[i] = (PyArrayObject *)item[i];
    }
    return true;
}

// What the block makers guarantee, checked again once no Python code can run any more, as
// the arrays are anyone's.
bool check_block(const Block &b, npy_intp nrows) {
    const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
    npy_intp nnz = PyArray_SIZE(b.cols), m = PyArray_SIZE(b.vars);
    bool ok = PyArray_SIZE(b.indptr) == nrows + 1 && PyArray_SIZE(b.data) == nnz &&
              ip[0] == 0 && ip[nrows] == nnz;
    for (npy_intp r = 0; ok && r < nrows; r++) ok = ip[r + 1] >= ip[r];
    const int32_t *c = (const int32_t *)PyArray_DATA(b.cols);
    for (npy_intp k = 0; ok && k < nnz; k++) ok = c[k] >= 0 && c[k] < m;
    if (!ok) PyErr_SetString(PyExc_ValueError, "a block's arrays do not fit together");
    return ok;
}

// The rows of the blocks (those of `rp`, or all) summed into CSR arrays in `beg`, `ind` and
// `val`: terms of removed variables vanish, those of one column merge. Returns the columns.
const int *merge_rows(const std::vector<Block> &bs, const std::vector<std::vector<int32_t>> &colmaps,
                      const int64_t *rp, npy_intp nk, int64_t bound, int64_t ncols, int *beg,
                      std::unique_ptr<int[]> *indp, std::unique_ptr<double[]> *valp) {
    // filled below before they are read: no zeroing of buffers as large as the rows
    indp->reset(new int[(size_t)bound + 1]);
    valp->reset(new double[(size_t)bound + 1]);
    int *ind = indp->get();
    double *val = valp->get();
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
            const int32_t *map = colmaps[b].data();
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
    return ind;
}

// Whether a row names some column twice; rows are short, a long one is sorted in a copy.
bool repeats_column(const int32_t *cols, int64_t len) {
    if (len > 32) {
        std::vector<int32_t> sorted(cols, cols + len);
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }
    for (int64_t a = 1; a < len; a++)
        for (int64_t b = 0; b < a; b++)
            if (cols[a] == cols[b]) return true;
    return false;
}

// The library columns of a block whose rows need no merging, or null (without an error) when
// some do: every variable is there and distinct, and no row names a column twice. Those
// are the block's own columns when its variables sit in library order from 0, else a mapped
// copy in `owned`.
const int32_t *direct_columns(const Block &b, const std::vector<int32_t> &map, int64_t ncols,
                              std::unique_ptr<int[]> *owned) {
    static_assert(sizeof(int) == sizeof(int32_t), "the library takes 32-bit columns");
    const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
    const int32_t *cols = (const int32_t *)PyArray_DATA(b.cols);
    npy_intp nrows = PyArray_SIZE(b.indptr) - 1;
    bool identity = true;
    std::vector<unsigned char> seen((size_t)ncols, 0);
    for (size_t j = 0; j < map.size(); j++) {
        int32_t c = map[j];
        if (c < 0 || seen[(size_t)c]) return nullptr;
        seen[(size_t)c] = 1;
        identity &= c == (int32_t)j;
    }
    for (npy_intp r = 0; r < nrows; r++) {
        int unsorted = 0;
        for (int64_t e = ip[r] + 1; e < ip[r + 1]; e++) unsorted |= cols[e] <= cols[e - 1];
        if (unsorted && repeats_column(cols + ip[r], ip[r + 1] - ip[r])) return nullptr;
    }
    if (identity) return cols;
    npy_intp nnz = PyArray_SIZE(b.cols);
    owned->reset(new int[(size_t)nnz + 1]);
    for (npy_intp k = 0; k < nnz; k++) (*owned)[(size_t)k] = map[(size_t)cols[k]];
    return owned->get();
}

// _flush_rows(cmodel, nrows, blocks, rows, sense, rhs, names) -> the library's code: hands
// the given rows (all when rows is None) of one matrix constraint to the library in one call.
// Terms of removed variables vanish and those of one column merge.
PyObject *fn_flush_rows(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<7> sig{"_flush_rows",
                            {"cmodel", "nrows", "blocks", "rows", "sense", "rhs", "names"}, 7};
    PyObject *v[7];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    // only a model holder yields a model: any other pointer the library would write through
    auto *model = static_cast<ZVKmodel *>(g_ptr(v[0]));
    if (PyErr_Occurred() || expect_model_holder(v[0]) < 0) return nullptr;
    Py_ssize_t nrows = PyNumber_AsSsize_t(v[1], PyExc_OverflowError);
    if (nrows == -1 && PyErr_Occurred()) return nullptr;
    if (!check_list(v[2], "blocks")) return nullptr;
    PyRef blocks = snapshot(v[2]);
    if (!blocks) return nullptr;
    Py_ssize_t nb = PyList_GET_SIZE(blocks.get());
    std::vector<Block> bs((size_t)nb);
    for (Py_ssize_t b = 0; b < nb; b++)
        if (!read_block(PyList_GET_ITEM(blocks.get(), b), &bs[(size_t)b])) return nullptr;
    PyRef rows;
    if (v[3] != Py_None) {
        rows = steal(PyArray_FROMANY(v[3], NPY_INT64, 1, 1, NPY_ARRAY_DEFAULT));
        if (!rows) return nullptr;
    }
    npy_intp nk = rows ? PyArray_SIZE((PyArrayObject *)rows.get()) : nrows;
    const int64_t *rp = rows ? data_of<int64_t>(rows) : nullptr;
    if (!PyBytes_Check(v[4]) || PyBytes_GET_SIZE(v[4]) != 1)
        return PyErr_Format(PyExc_TypeError, "sense must be one byte");
    char sense = PyBytes_AS_STRING(v[4])[0];
    PyRef rhs = steal(PyArray_FROMANY(v[5], NPY_FLOAT64, 1, 1, NPY_ARRAY_DEFAULT));
    if (!rhs) return nullptr;
    if (PyArray_SIZE((PyArrayObject *)rhs.get()) != nrows)
        return PyErr_Format(PyExc_ValueError, "rhs must hold one value per row");
    if (v[6] != Py_None && (!PyList_CheckExact(v[6]) || PyList_GET_SIZE(v[6]) != nrows))
        return PyErr_Format(PyExc_TypeError, "names must be None or one bytes per row");
    PyRef names = v[6] == Py_None ? none() : snapshot(v[6]);
    if (!names) return nullptr;

    // The columns of every block, now that the variables have their indices.
    std::vector<std::vector<int32_t>> colmaps((size_t)nb);
    int64_t ncols = 0;
    for (Py_ssize_t b = 0; b < nb; b++) {
        npy_intp m = PyArray_SIZE(bs[(size_t)b].vars);
        std::vector<int32_t> &map = colmaps[(size_t)b];
        map.resize((size_t)m);
        PyObject **vars = (PyObject **)PyArray_DATA(bs[(size_t)b].vars);
        for (npy_intp j = 0; j < m; j++) {
            int64_t index;
            if (!index_of(vars[j] ? vars[j] : Py_None, ElementKind::Var, &index)) return nullptr;
            map[(size_t)j] = index >= 0 && index <= INT32_MAX ? (int32_t)index : -1;
            if (map[(size_t)j] >= ncols) ncols = (int64_t)map[(size_t)j] + 1;
        }
    }
    // the variables' attributes may have run Python code: what it could change is checked now
    for (const Block &b : bs)
        if (!check_block(b, nrows)) return nullptr;
    for (npy_intp i = 0; rp && i < nk; i++)
        if (rp[i] < 0 || rp[i] >= nrows)
            return PyErr_Format(PyExc_IndexError, "row %lld out of range", (long long)rp[i]);
    int64_t bound = 0;
    for (npy_intp i = 0; i < nk; i++) {
        npy_intp r = rp ? rp[i] : i;
        for (const Block &b : bs) {
            const int64_t *ip = (const int64_t *)PyArray_DATA(b.indptr);
            bound += ip[r + 1] - ip[r];
        }
    }
    if (bound > INT_MAX || nk > INT_MAX)
        return PyErr_Format(PyExc_OverflowError, "too many nonzeros for one library call");
    std::string senses((size_t)nk, sense);
    std::vector<const char *> namev;
    const double *rv = data_of<double>(rhs);
    std::unique_ptr<int[]> beg(new int[(size_t)nk + 1]), ind;
    std::unique_ptr<double[]> val, rhsv;
    const int *pind;
    const double *pval, *prhs = rv;
    const int32_t *direct = nb == 1 && !rp ? direct_columns(bs[0], colmaps[0], ncols, &ind)
                                           : nullptr;
    if (direct) {
        // every row as the block holds it: the library copies the arrays once, as they are
        const int64_t *ip = (const int64_t *)PyArray_DATA(bs[0].indptr);
        for (npy_intp i = 0; i <= nk; i++) beg[(size_t)i] = (int)ip[i];
        pind = direct;
        pval = (const double *)PyArray_DATA(bs[0].data);
    } else {
        pind = merge_rows(bs, colmaps, rp, nk, bound, ncols, beg.get(), &ind, &val);
        if (!pind) return nullptr;
        pval = val.get();
        if (rp) {
            rhsv.reset(new double[(size_t)nk + 1]);
            for (npy_intp i = 0; i < nk; i++) rhsv[(size_t)i] = rv[rp[i]];
            prhs = rhsv.get();
        }
    }
    if (names.get() != Py_None) {
        namev.resize((size_t)nk);
        for (npy_intp i = 0; i < nk; i++) {
            PyObject *nm = PyList_GET_ITEM(names.get(), rp ? rp[i] : i);
            if (!PyBytes_Check(nm))
                return PyErr_Format(PyExc_TypeError, "names must be bytes");
            namev[(size_t)i] = PyBytes_AS_STRING(nm);
        }
    }
    int rc = ZVKaddconstrs(model, (int)nk, beg.get(), pind, pval, senses.data(), prhs,
                           names.get() != Py_None ? namev.data() : nullptr);
    return PyLong_FromLong(rc);
}

// The library indices of a sequence of variables (-1 for removed ones, whose terms vanish).
bool column_numbers(PyObject *seq, std::vector<int32_t> &out) {
    PyRef list = steal(PySequence_List(seq));
    if (!list) return false;
    Py_ssize_t n = PyList_GET_SIZE(list.get());
    out.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) {
        int64_t index;
        if (!index_of(PyList_GET_ITEM(list.get(), i), ElementKind::Var, &index)) return false;
        out[(size_t)i] = index >= 0 && index <= INT32_MAX ? (int32_t)index : -1;
    }
    return true;
}

// A 1-d array of the given type read from any array-like.
PyRef array_of(PyObject *o, int type) {
    return steal(PyArray_FROMANY(o, type, 1, 1, NPY_ARRAY_DEFAULT | NPY_ARRAY_FORCECAST));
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

// _qarrays_terms(lvars, lcoef, blocks) -> (lind, lval, qrow, qcol, qval): one quadratic
// constraint's terms by library index, its linear ones given as variables and coefficients,
// its quadratic ones as blocks (vars1, index1, vars2, index2, coefficients) of index arrays
// into the two variable sequences. Terms of removed variables vanish, those of one column (or
// one pair of columns) merge; the result is sorted by column (pair).
PyObject *fn_qarrays_terms(PyObject *, Fast args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"_qarrays_terms", {"lvars", "lcoef", "blocks"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v) || !np::ensure()) return nullptr;
    std::vector<int32_t> lcols;
    if (!column_numbers(v[0], lcols)) return nullptr;
    PyRef lcoef = array_of(v[1], NPY_FLOAT64);
    if (!lcoef) return nullptr;
    if ((size_t)PyArray_SIZE((PyArrayObject *)lcoef.get()) != lcols.size())
        return PyErr_Format(PyExc_ValueError, "one coefficient per linear variable");
    std::vector<std::pair<int32_t, double>> lin;
    const double *lc = data_of<double>(lcoef);
    for (size_t k = 0; k < lcols.size(); k++)
        if (lcols[k] >= 0) lin.emplace_back(lcols[k], lc[k]);
    PyRef blocks = steal(PySequence_List(v[2]));
    if (!blocks) return nullptr;
    std::vector<std::pair<std::pair<int32_t, int32_t>, double>> quad;
    for (Py_ssize_t b = 0; b < PyList_GET_SIZE(blocks.get()); b++) {
        PyRef parts[5];
        if (!unpack_exact(PyList_GET_ITEM(blocks.get(), b), parts, 5, SurplusText::expected_only))
            return nullptr;
        std::vector<int32_t> c1, c2;
        if (!column_numbers(parts[0].get(), c1) || !column_numbers(parts[2].get(), c2))
            return nullptr;
        PyRef i1 = array_of(parts[1].get(), NPY_INT64), i2 = array_of(parts[3].get(), NPY_INT64);
        PyRef coef = array_of(parts[4].get(), NPY_FLOAT64);
        if (!i1 || !i2 || !coef) return nullptr;
        npy_intp nq = PyArray_SIZE((PyArrayObject *)coef.get());
        if (PyArray_SIZE((PyArrayObject *)i1.get()) != nq ||
            PyArray_SIZE((PyArrayObject *)i2.get()) != nq)
            return PyErr_Format(PyExc_ValueError, "a quadratic block's arrays differ in length");
        const int64_t *p1 = data_of<int64_t>(i1), *p2 = data_of<int64_t>(i2);
        const double *pc = data_of<double>(coef);
        for (npy_intp k = 0; k < nq; k++) {
            if (p1[k] < 0 || p1[k] >= (int64_t)c1.size() || p2[k] < 0 ||
                p2[k] >= (int64_t)c2.size())
                return PyErr_Format(PyExc_IndexError, "a quadratic block points past its variables");
            int32_t r = c1[(size_t)p1[k]], c = c2[(size_t)p2[k]];
            if (r >= 0 && c >= 0) quad.push_back({{r, c}, pc[k]});
        }
    }
    merge_sorted(lin);
    merge_sorted(quad);
    npy_intp nl = (npy_intp)lin.size(), nq = (npy_intp)quad.size();
    PyRef lind = new_array(NPY_INT32, nl), lval = new_array(NPY_FLOAT64, nl);
    PyRef qrow = new_array(NPY_INT32, nq), qcol = new_array(NPY_INT32, nq),
          qval = new_array(NPY_FLOAT64, nq);
    if (!lind || !lval || !qrow || !qcol || !qval) return nullptr;
    for (npy_intp k = 0; k < nl; k++) {
        data_of<int32_t>(lind)[k] = lin[(size_t)k].first;
        data_of<double>(lval)[k] = lin[(size_t)k].second;
    }
    for (npy_intp k = 0; k < nq; k++) {
        data_of<int32_t>(qrow)[k] = quad[(size_t)k].first.first;
        data_of<int32_t>(qcol)[k] = quad[(size_t)k].first.second;
        data_of<double>(qval)[k] = quad[(size_t)k].second;
    }
    return PyTuple_Pack(5, lind.get(), lval.get(), qrow.get(), qcol.get(), qval.get());
}

// C++ containers may run out of memory; that becomes MemoryError.
template <FastFn F>
PyObject *guarded(PyObject *self, Fast args, Py_ssize_t nargs, PyObject *kw) {
    try {
        return F(self, args, nargs, kw);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyMethodDef functions[] = {
    ZVK_FN("_new_elements", guarded<fn_new_elements>,
           "New elements awaiting the update, as an array, appended to a list."),
    ZVK_FN("_settle_vars", guarded<fn_settle_vars>, "The variables' part of the update."),
    ZVK_FN("_settle", guarded<fn_settle>, "A constraint kind's part of the update."),
    ZVK_FN("_renumber", guarded<fn_renumber>, "Numbers elements by their position."),
    ZVK_FN("_updated", guarded<fn_updated>, "The elements that have an index."),
    ZVK_FN("_removal", guarded<fn_removal>, "The elements of a removal, sorted by kind."),
    ZVK_FN("_doom", guarded<fn_doom>, "Marks elements for removal at the update."),
    ZVK_FN("_positions", guarded<fn_positions>,
           "Where the library keeps each variable, also those awaiting the update."),
    ZVK_FN("_foreign_var", guarded<fn_foreign_var>,
           "Position of the first entry that is no variable of the model, or -1."),
    ZVK_FN("_var_block", guarded<fn_var_block>, "Rows of single variables."),
    ZVK_FN("_part_block", guarded<fn_part_block>, "Rows of a CSR matrix times variables."),
    ZVK_FN("_linexpr_block", guarded<fn_linexpr_block>, "Rows of linear expressions."),
    ZVK_FN("_survivors", guarded<fn_survivors>, "The rows of a matrix constraint still there."),
    ZVK_FN("_qarrays_terms", guarded<fn_qarrays_terms>,
           "One quadratic constraint's terms by library index, merged."),
    ZVK_FN("_flush_rows", guarded<fn_flush_rows>,
           "Hands rows of a matrix constraint to the library in one call."),
};

void hold(PyTypeObject *&slot, PyTypeObject *t) {
    PyRef old = steal((PyObject *)slot);
    slot = t;
}

int exec_module(PyObject *m) {
    PyTypeObject *t = import_type("zarvikpy._core", "LinExpr", sizeof(LinExprObject));
    if (!t) return -1;
    hold(g_linexpr, t);
    if (bind_cfunction("zarvikpy._util", "_ptr", "void *(PyObject *)", &g_ptr) < 0 ||
        bind_holder_types() < 0)
        return -1;
    for (PyMethodDef &d : functions)
        if (add_function(m, &d) < 0) return -1;
    return 0;
}

}  // namespace

ZVK_MODULE(_modelops, "zarvikpy._modelops", exec_module)
