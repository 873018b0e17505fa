// Internal interface of the matrix module: load-time bindings, call-time names, handle machinery.
#pragma once
#include <Python.h>
#include <cstddef>
#include <cstring>
#include "args.h"
#include "check.h"
#include "classbuild.h"
#include "entry.h"
#include "exprfields.h"
#include "exprterms.h"
#include "imports.h"
#include "npy.h"
#include "pyref.h"
#include "unpack.h"

namespace zvk::gridexpr {

inline constexpr const char *kModule = "zarvikpy._gridexpr";

// Bound at the C level when the module loads; never reachable through the namespace.
extern PyTypeObject *LinExprType;
extern PyTypeObject *QuadExprType;
extern void *(*ptr_fn)(PyObject *);
// The attribute bridge's module as this module loaded it: its own functions are known by it.
extern PyObject *bridge_module;

// Names the module's code reads from its namespace when it runs.
namespace names {
extern Global MVar, MLinExpr, MQuadExpr, MConstr, MQConstr, MGenConstr, MNLExpr;
extern Global Var, Constr, QConstr, GenConstr, Iterable, ZarvikError, ZVK;
extern Global _attrlist, _getattrinfo, _gettypedattrlist, _prefetchattr, _settypedattrlist;
extern Global _isscalar, _isstr;
}  // namespace names

// Attribute keys shared by several files.
namespace keys {
extern Attr cmodel, size, shape, ndim, flat, item, tolist, typeenum, getAttr, setAttr, idxarr, dict;
}

// Class builders, one per class file, called by the frame in load order.
PyRef build_mvar();
PyRef build_mlinexpr();
PyRef build_mquadexpr();
PyRef build_mconstr();
PyRef build_mqconstr();
PyRef build_mgenconstr();
PyRef build_mnlexpr(PyObject *genexpr);
// hstack, vstack, concatenate and their helpers, bound in the module in their order.
int add_array_routines(PyObject *module);

// One of the module's classes from its member table.
template <std::size_t N>
PyRef build_module_class(const char *name, const char *doc, const Member (&members)[N],
                         PyObject *bases = nullptr) {
    ClassSpec layout{name, kModule, doc, bases, members, (Py_ssize_t)N};
    return build_class(layout);
}
// numpy defers binary operators to every array class of the module.
inline Member array_priority() {
    return attr("__array_priority__", [] { return PyLong_FromLong(100); });
}

// ---- small helpers ----

// The numpy module (imported on first use) and one of its attributes.
PyObject *numpy_module();
PyRef numpy_attr(const char *name);
// Calls numpy.any(obj) and takes the truth of the result: 1, 0 or -1 with an exception.
int numpy_any(PyObject *obj);

// raise ZarvikError(code, msg), the class read from the namespace now.
void raise_zarvik(PyObject *code, PyObject *msg);
// `!=` of the arrays, refused with ZarvikError(Code, ...); in the shape the entry templates run.
template <long Code>
PyRef inequality_refused(PyObject *, PyObject *) {
    PyRef code = steal(PyLong_FromLong(Code));
    PyRef msg = code ? steal(PyUnicode_FromString("Inequality constraints not supported"))
                     : PyRef();
    if (msg) raise_zarvik(code.get(), msg.get());
    return {};
}
// ZVK.Error.NOT_IN_MODEL, read now.
PyRef not_in_model_code();

// A list holding n references to one object.
PyRef repeat_list(PyObject *item, Py_ssize_t n);

// Calls fn(element) for every element in row-major order (numpy must be loaded): object
// ndarrays through numpy's iterator, anything else through its `flat` iterator. The element
// is held while fn runs.
template <typename F>
int visit_elements(PyObject *arr, F &&fn) {
    if (PyArray_Check(arr) && PyArray_TYPE((PyArrayObject *)arr) == NPY_OBJECT) {
        return np::for_each_object_readonly((PyArrayObject *)arr, [&](PyObject *o) {
            PyRef held = borrow(o ? o : Py_None);
            return fn(held.get());
        });
    }
    PyRef flat = keys::flat.get(arr);
    if (!flat) return -1;
    PyRef it = steal(PyObject_GetIter(flat.get()));
    if (!it) return -1;
    while (PyRef e = steal(PyIter_Next(it.get()))) {
        int rc = fn(e.get());
        if (rc) return rc;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Reads one attribute of many objects, mostly of one class. Where that class keeps the
// attribute in a plain slot (an object or an integer member) and looks attributes up the
// default way, the slot is read directly (rechecked whenever the class changes); anything else
// takes ordinary lookup.
class FieldReader {
public:
    explicit FieldReader(Attr &attr) : attr_(attr) {}
    PyRef get(PyObject *obj) {
        if (PyObject *v = peek(obj)) return borrow(v);
        long long x;
        if (peek_int(obj, &x)) return steal(PyLong_FromLongLong(x));
        return attr_.get(obj);
    }
    // An object slot's value (borrowed) when it can be read directly, else nullptr without an
    // error.
    PyObject *peek(PyObject *obj) {
        if (!knows(Py_TYPE(obj)) || member_ != Py_T_OBJECT_EX) return nullptr;
        return *(PyObject **)((char *)obj + offset_);
    }
    // An integer slot's value, read directly: true with *out set, else false without an error
    // (also for a value beyond long long, which only ordinary lookup gives exactly).
    bool peek_int(PyObject *obj, long long *out) {
        if (!knows(Py_TYPE(obj)) || member_ == Py_T_OBJECT_EX) return false;
        const char *at = (const char *)obj + offset_;
        if (member_ == Py_T_LONGLONG) {  // the common case, without a call
            memcpy(out, at, sizeof *out);
            return true;
        }
        return read_int(at, out);
    }

    // Where objects of exactly the class t keep the attribute in a 64-bit integer slot, its
    // offset, else -1: for a loop that runs no code, which therefore cannot change the class.
    Py_ssize_t int64_offset(PyTypeObject *t) {
        if (!knows(t)) return -1;
        bool wide = member_ == Py_T_LONGLONG || member_ == Py_T_PYSSIZET ||
                    (member_ == Py_T_LONG && sizeof(long) == 8);
        return wide ? offset_ : -1;
    }

private:
    bool knows(PyTypeObject *t) {
        if (t != type_ || t->tp_version_tag != version_ || !version_) learn(t);
        return offset_ >= 0;
    }
    void learn(PyTypeObject *t);
    bool read_int(const char *at, long long *out) const;
    Attr &attr_;
    PyTypeObject *type_ = nullptr;
    unsigned int version_ = 0;
    Py_ssize_t offset_ = -1;
    int member_ = -1;  // the slot's member type
};

// Which objects count as the module's `Var` where a kernel reads cells and may run no Python
// code. The name is read from the namespace once, when the test is made, and the test then
// answers without running code: an object counts when its class is that class, or derives from
// it and the class leaves instance checks to `type` (isinstance's answer, found before anything
// that could run code). Anything else does not count and goes to the caller's general path,
// where the operators decide; so does everything while the name is unbound or is no class.
class VarTest {
public:
    VarTest();
    VarTest(const VarTest &) = delete;
    VarTest &operator=(const VarTest &) = delete;
    bool operator()(PyObject *o) const {
        PyTypeObject *t = Py_TYPE(o);
        return t == type_ || (subclasses_ && PyType_IsSubtype(t, type_));
    }

private:
    PyRef cls_;
    PyTypeObject *type_ = nullptr;
    bool subclasses_ = false;
};

// ---- the four array handles ----

struct HandleKind {
    const char *clsname;      // "MVar": the class, its `_typename`
    Global *cls;              // the module's class of that name
    Attr *arr;                // the element array attribute
    Attr *index;              // the element's model index attribute
    Global *elem;             // the element class
    const char *elemname;     // "Var"
    long typeenum;            // element kind in the library's attribute information
    const char *get_owner;    // class named by getAttr's no-attribute message
    const char *set_owner;    // class named by setAttr's no-attribute message
    bool gen_checks;          // refuses pending and removed elements before a read or write
    const char *count_attr;   // model attribute counting the elements, or nullptr
    const char *count_method; // the handle's method returning that count, or nullptr
    const char *init_arg;     // the shared __init__'s parameter name, or nullptr
    const char *list_arg;     // the shared fromlist's parameter name, or nullptr
};

extern HandleKind kMVar, kMConstr, kMQConstr, kMGenConstr;

// Member bodies shared by the handles; `self` is the instance, arguments already parsed.
PyRef first_cmodel(PyObject *arr);
PyObject *handle_elem_attr(const HandleKind &k, PyObject *self, Attr &which);
PyObject *handle_call_arr(const HandleKind &k, PyObject *self, Attr &method);
PyObject *handle_idxarr(const HandleKind &k, PyObject *self);
PyObject *handle_getattr(const HandleKind &k, PyObject *self, PyObject *name);
PyObject *handle_setattr(const HandleKind &k, PyObject *self, PyObject *name, PyObject *value);
PyObject *handle_getAttr(const HandleKind &k, PyObject *self, PyObject *attrname);
PyObject *handle_setAttr(const HandleKind &k, PyObject *self, PyObject *attrname, PyObject *value);
PyObject *handle_prefetchAttr(const HandleKind &k, PyObject *self, PyObject *attrname);
PyObject *handle_dir(const HandleKind &k, PyObject *self);
PyObject *handle_getitem(const HandleKind &k, PyObject *self, PyObject *obj);
// The general path of fromlist: numpy's object array of `list`, every element checked.
PyRef checked_object_array(const HandleKind &k, PyObject *list);
PyObject *constr_init(const HandleKind &k, PyObject *self, PyObject *arr);
PyObject *constr_fromlist(const HandleKind &k, PyObject *cls, PyObject *list);
PyObject *constr_count(const HandleKind &k, PyObject *self);
PyObject *constr_repr(const HandleKind &k, PyObject *self);

// Vectorcall entry points over those bodies, one instantiation per handle class.
template <HandleKind &K>
PyObject *m_getattr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__getattr__", {"self", "name"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_getattr(K, self, v[1]);
}
template <HandleKind &K>
PyObject *m_setattr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__setattr__", {"self", "name", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_setattr(K, self, v[1], v[2]);
}
template <HandleKind &K>
PyObject *m_idxarr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_idxarr", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_idxarr(K, self);
}
template <HandleKind &K>
PyObject *m_getAttr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"getAttr", {"self", "attrname"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_getAttr(K, self, v[1]);
}
template <HandleKind &K>
PyObject *m_setAttr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"setAttr", {"self", "attrname", "value"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_setAttr(K, self, v[1], v[2]);
}
template <HandleKind &K>
PyObject *m_prefetchAttr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"prefetchAttr", {"self", "attrname"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_prefetchAttr(K, self, v[1]);
}
template <HandleKind &K>
PyObject *m_dir(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"__dir__", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_dir(K, self);
}
template <HandleKind &K>
PyObject *m_getitem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__getitem__", {"self", "obj"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_getitem(K, self, v[1]);
}
// `shape`, `size` and `ndim`: the element array's attribute of the member's own name.
template <HandleKind &K, Attr &A>
PyObject *m_arr_attr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{A.name(), {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_elem_attr(K, self, A);
}
// `item` and `tolist`: the element array's method of the member's own name, called.
template <HandleKind &K, Attr &A>
PyObject *m_arr_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{A.name(), {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return handle_call_arr(K, self, A);
}
template <HandleKind &K> inline constexpr FastFn m_shape = m_arr_attr<K, keys::shape>;
template <HandleKind &K> inline constexpr FastFn m_size = m_arr_attr<K, keys::size>;
template <HandleKind &K> inline constexpr FastFn m_ndim = m_arr_attr<K, keys::ndim>;
template <HandleKind &K> inline constexpr FastFn m_item = m_arr_call<K, keys::item>;
template <HandleKind &K> inline constexpr FastFn m_tolist = m_arr_call<K, keys::tolist>;
template <HandleKind &K>
PyObject *m_typeenum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_typeenum", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return PyLong_FromLong(K.typeenum);
}
template <HandleKind &K>
PyObject *m_typename(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_typename", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return PyUnicode_FromString(K.clsname);
}

// The members only the constraint handles have; their parameter names come from the kind.
template <HandleKind &K>
PyObject *m_constr_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__init__", {"self", K.init_arg}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return constr_init(K, self, v[1]);
}
template <HandleKind &K>
PyObject *m_constr_repr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"__repr__", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return constr_repr(K, self);
}
template <HandleKind &K>
PyObject *m_constr_count(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{K.count_method, {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return constr_count(K, self);
}
template <HandleKind &K>
PyObject *m_constr_fromlist(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"fromlist", {K.list_arg}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return constr_fromlist(K, cls, v[0]);
}

}  // namespace zvk::gridexpr
