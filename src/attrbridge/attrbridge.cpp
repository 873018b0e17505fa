// Module _attrbridge: solver attributes of a model, an element or a list of them, via libzarvik120.
#include <Python.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>

#include "args.h"
#include "classbuild.h"
#include "imports.h"
#include "npy.h"
#include "module.h"
#include "pyref.h"
#include "raise.h"
#include "unpack.h"
#include "zarvik.h"

using namespace zvk;

namespace {

using MsgFn = PyObject *(void *);
using PtrFn = void *(PyObject *);

// C functions of the outside modules, bound at load.
MsgFn *g_env_errormsg = nullptr;
MsgFn *g_model_errormsg = nullptr;
PtrFn *g_ptr = nullptr;

// Built-ins taken once at load (a missing one fails it): rebinding them later in builtins does
// not reach this module. range is only taken, since the loops here run in C.
PyObject *g_AttributeError = nullptr;
PyObject *g_chr = nullptr;
PyObject *g_range = nullptr;

// Module-level names, read from the namespace at each use so that rebinding them takes effect.
Global G_ZarvikError("ZarvikError");
Global G_ZVK("ZVK");
Global G_bytestostring("_bytestostring");
Global G_isscalar("_isscalar");
Global G_stringtobytes("_stringtobytes");
Global G_getattrinfo("_getattrinfo");
Global G_geterrormsg("_geterrormsg");
Global G_ASYNC_INT_ATTRS("ASYNC_INT_ATTRS");
Global G_ASYNC_DBL_ATTRS("ASYNC_DBL_ATTRS");

Attr A_cmodel("_cmodel");
Attr A_cenv("_cenv");
Attr A_typename("_typename");
Attr A_typeenum("_typeenum");
Attr A_cindex("__cindex__");
Attr A_lower("lower");
Attr A_INFINITY("INFINITY");
Attr A_UNDEFINED("UNDEFINED");
Attr A_Error("Error");
Attr A_OPTIMIZATION_IN_PROGRESS("OPTIMIZATION_IN_PROGRESS");

// ---------------------------------------------------------------------------------------------
// Raising

PyRef text(const char *s) { return steal(PyUnicode_FromString(s)); }

// `raise exc` as the interpreter does it for an instance, a class or anything else.
void raise_object(PyObject *exc) {
    if (PyExceptionClass_Check(exc))
        PyErr_SetNone(exc);
    else
        raise_instance(exc);
}

std::nullptr_t raise_attribute_error(PyObject *arg) {
    PyRef exc = steal(PyObject_CallOneArg(g_AttributeError, arg));
    if (exc) raise_object(exc.get());
    return nullptr;
}

// ZarvikError(code, second), with ZarvikError as the namespace holds it now.
std::nullptr_t raise_zarvik(PyObject *code, PyObject *second) {
    PyRef cls = G_ZarvikError.get();
    if (!cls) return nullptr;
    PyObject *argv[2] = {code, second};
    PyRef exc = steal(PyObject_Vectorcall(cls.get(), argv, 2, nullptr));
    if (exc) raise_object(exc.get());
    return nullptr;
}

std::nullptr_t raise_zarvik(int code, PyObject *second) {
    PyRef c = steal(PyLong_FromLong(code));
    return c ? raise_zarvik(c.get(), second) : nullptr;
}

// Left-to-right `a + b + ...`, so a part that is no str fails as the interpreter's + fails.
PyRef concat(std::initializer_list<PyObject *> parts) {
    PyRef acc;
    for (PyObject *p : parts) {
        if (!p) return {};
        acc = acc ? steal(PyNumber_Add(acc.get(), p)) : borrow(p);
        if (!acc) return {};
    }
    return acc;
}

// AttributeError("'zarvikpy." + obj._typename + "' object has no attribute '" + attrname + "'")
std::nullptr_t raise_no_attribute(PyObject *obj, PyObject *attrname) {
    PyRef head = text("'zarvikpy.");
    if (!head) return nullptr;
    PyRef tname = A_typename.get(obj);
    if (!tname) return nullptr;
    PyRef mid = text("' object has no attribute '"), tail = text("'");
    PyRef msg = concat({head.get(), tname.get(), mid.get(), attrname, tail.get()});
    return msg ? raise_attribute_error(msg.get()) : nullptr;
}

// AttributeError("Attribute '" + attrname + suffix)
std::nullptr_t raise_attribute_says(PyObject *attrname, const char *suffix) {
    PyRef head = text("Attribute '"), tail = text(suffix);
    PyRef msg = concat({head.get(), attrname, tail.get()});
    return msg ? raise_attribute_error(msg.get()) : nullptr;
}

// The name is formatted as an f-string formats a value.
std::nullptr_t raise_optimization_in_progress(PyObject *attrname) {
    PyRef shown = steal(PyObject_Format(attrname, nullptr));
    if (!shown) return nullptr;
    PyRef msg = steal(PyUnicode_FromFormat(
        "Attribute '%U' cannot be queried while optimization is in progress", shown.get()));
    return msg ? raise_attribute_error(msg.get()) : nullptr;
}

// AttributeError(_geterrormsg(obj)): the library's last message for the object's model.
std::nullptr_t raise_library_message(PyObject *obj) {
    PyRef fn = G_geterrormsg.get();
    if (!fn) return nullptr;
    PyRef msg = steal(PyObject_CallOneArg(fn.get(), obj));
    return msg ? raise_attribute_error(msg.get()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Comparisons and conversions

int truth(PyRef r) { return r ? PyObject_IsTrue(r.get()) : -1; }

// `a <op> b` truth-tested; -1 with the error set.
int compare(PyObject *a, PyObject *b, int op) {
    return truth(steal(PyObject_RichCompare(a, b, op)));
}

bool compare_c(long a, long b, int op) {
    switch (op) {
    case Py_EQ: return a == b;
    case Py_NE: return a != b;
    case Py_LT: return a < b;
    default: return false;
    }
}

// `o <op> v` for a small int v; exact ints are compared in C.
int compare_long(PyObject *o, long v, int op) {
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long x = PyLong_AsLongAndOverflow(o, &overflow);
        if (overflow) x = overflow > 0 ? LONG_MAX : LONG_MIN;  // v is small: only the side counts
        return compare_c(x, v, op);
    }
    PyRef vo = steal(PyLong_FromLong(v));
    return vo ? compare(o, vo.get(), op) : -1;
}

// The first of the data type codes first..3 that `attrtype` equals, in that order; 4 when none
// does, -1 with the error set.
int match_type(PyObject *attrtype, int first) {
    for (int code = first; code <= ZVK_STRING; code++) {
        int r = compare_long(attrtype, code, Py_EQ);
        if (r != 0) return r < 0 ? -1 : code;
    }
    return 4;
}

// Integer conversion of indices and int values: an int as it is, anything else through __int__
// (a float truncates toward zero); then the signed 32-bit range.
bool as_c_int(PyObject *o, int *out) {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact((PyLongObject *)o)) {
        Py_ssize_t v = PyUnstable_Long_CompactValue((PyLongObject *)o);
        if (v >= INT_MIN && v <= INT_MAX) {
            *out = (int)v;
            return true;
        }
    }
    PyRef converted;
    if (!PyLong_Check(o)) {
        PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        converted = steal(nb->nb_int(o));
        if (!converted) return false;
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(converted.get())->tp_name);
            return false;
        }
        o = converted.get();
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = (int)v;
    return true;
}

// Float conversion: a float as it is, anything else through the interpreter's (never a str).
bool as_c_double(PyObject *o, double *out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
}

// ord() of a char value: a one-character str or a one-byte bytes or bytearray.
bool as_ord(PyObject *o, long *out) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        if (n != 1) {
            PyErr_Format(PyExc_ValueError,
                         "only single character unicode strings can be converted to Py_UCS4, "
                         "got length %zd", n);
            return false;
        }
        *out = (long)PyUnicode_READ_CHAR(o, 0);
        return true;
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        bool is_bytes = PyBytes_Check(o);
        Py_ssize_t n = is_bytes ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
        if (n != 1) {
            PyErr_Format(PyExc_TypeError,
                         "ord() expected a character, but string of length %zd found", n);
            return false;
        }
        const char *p = is_bytes ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
        *out = (unsigned char)p[0];
        return true;
    }
    PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                 Py_TYPE(o)->tp_name);
    return false;
}

// The contents of a bytes or bytearray object for the library, which reads them up to the first
// NUL: a text with an embedded NUL would arrive cut short, so it is refused.
const char *as_c_string(PyObject *b) {
    char *s;
    Py_ssize_t n;
    if (PyByteArray_Check(b)) {
        s = PyByteArray_AS_STRING(b);
        n = PyByteArray_GET_SIZE(b);
    } else if (PyBytes_AsStringAndSize(b, &s, &n) < 0) {
        return nullptr;
    }
    if (memchr(s, '\0', (size_t)n)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return nullptr;
    }
    return s;
}

// `seq[k]`: lists and tuples directly, anything else through its subscript.
PyRef item_at(PyObject *seq, Py_ssize_t k) {
    if (PyList_CheckExact(seq)) {
        if (k < PyList_GET_SIZE(seq)) return borrow(PyList_GET_ITEM(seq, k));
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return {};
    }
    if (PyTuple_CheckExact(seq)) {
        if (k < PyTuple_GET_SIZE(seq)) return borrow(PyTuple_GET_ITEM(seq, k));
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return {};
    }
    PyRef key = steal(PyLong_FromSsize_t(k));
    return key ? steal(PyObject_GetItem(seq, key.get())) : PyRef{};
}

PyRef call_global(Global &g, PyObject *arg) {
    PyRef fn = g.get();
    return fn ? steal(PyObject_CallOneArg(fn.get(), arg)) : PyRef{};
}

// ---------------------------------------------------------------------------------------------
// Model pointer, attribute information, element checks

// _ptr(holder), then the check for a pending exception that must follow every call of it.
// Runs no Python code.
bool ptr_of(PyObject *holder, ZVKmodel **out) {
    void *p = g_ptr(holder);
    if (PyErr_Occurred()) return false;
    *out = static_cast<ZVKmodel *>(p);
    return true;
}

// The leading arguments of every library call, formed in this order: the model pointer and
// the attribute name. The holder and the name object are held until the call returns (a
// property may hand out a fresh holder that nothing else keeps), and `take` reads both
// pointers again right before the call, after the last Python code of the call has run: that
// code may have disposed of the model or changed a bytearray name.
struct Lead {
    PyRef holder, uname;
    ZVKmodel *model = nullptr;
    const char *name = nullptr;
    bool take() { return ptr_of(holder.get(), &model) && (name = as_c_string(uname.get())); }
};

bool form_call(PyObject *obj, PyObject *uattrname, Lead *c) {
    c->holder = A_cmodel.get(obj);
    if (!c->holder) return false;
    c->uname = borrow(uattrname);
    return c->take();
}

// (attrtype, attrsize, settable) = _getattrinfo(obj, attrname), the module's own function by name.
bool attribute_info(PyObject *obj, PyObject *attrname, PyRef info[3]) {
    PyRef fn = G_getattrinfo.get();
    if (!fn) return false;
    PyObject *argv[2] = {obj, attrname};
    PyRef r = steal(PyObject_Vectorcall(fn.get(), argv, 2, nullptr));
    return r && unpack_exact(r.get(), info, 3, SurplusText::with_length);
}

PyRef import_model_class() { return import_from("zarvikpy._model", "Model"); }

// cindex = obj.__cindex__(), refused while the element awaits the update or after its removal.
PyRef checked_cindex(PyObject *obj) {
    PyRef cindex = call_method(obj, A_cindex);
    if (!cindex) return {};
    const char *state = nullptr;
    int r = compare_long(cindex.get(), -1, Py_EQ);
    if (r < 0) return {};
    if (r) {
        state = " has not yet been added to the model";
    } else {
        if ((r = compare_long(cindex.get(), -1, Py_LT)) < 0) return {};
        if (r) state = " was removed from the model";
    }
    if (!state) return cindex;
    PyRef tname = A_typename.get(obj);
    if (!tname) return {};
    PyRef suffix = text(state);
    PyRef msg = concat({tname.get(), suffix.get()});
    if (msg) raise_zarvik(0, msg.get());
    return {};
}

// What _getattr, _setattr and _prefetchattr learn first, in this order: the name as bytes, the
// attribute's (type, kind, settable) and whether obj is the model itself.
struct Target {
    PyRef uattrname;
    PyRef info[3];
    int is_model;
};

bool look_up(PyObject *obj, PyObject *attrname, Target *t) {
    PyRef model_cls = import_model_class();
    if (!model_cls || !(t->uattrname = call_global(G_stringtobytes, attrname)) ||
        !attribute_info(obj, attrname, t->info))
        return false;
    t->is_model = PyObject_IsInstance(obj, model_cls.get());
    return t->is_model >= 0;
}

// The kind check: the attribute must belong to the element kind of obj.
bool kind_matches(PyObject *obj, PyObject *attrname, PyObject *attrsize) {
    PyRef typeenum = A_typeenum.get(obj);
    if (!typeenum) return false;
    int r = compare(attrsize, typeenum.get(), Py_NE);
    if (r < 0) return false;
    if (r) {
        raise_no_attribute(obj, attrname);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Infinity mappings

PyRef zvk_constant(Attr &name) {
    PyRef zvk = G_ZVK.get();
    return zvk ? name.get(zvk.get()) : PyRef{};
}

// A library double as Python sees it: ZVK.UNDEFINED unchanged (tested first), at or beyond
// +-ZVK.INFINITY a float infinity, anything else unchanged.
PyRef map_read(double d) {
    PyRef v = steal(PyFloat_FromDouble(d));
    if (!v) return {};
    PyRef undefined = zvk_constant(A_UNDEFINED);
    if (!undefined) return {};
    int r = compare(v.get(), undefined.get(), Py_EQ);
    if (r) return r < 0 ? PyRef{} : v;
    PyRef inf = zvk_constant(A_INFINITY);
    if (!inf || (r = compare(v.get(), inf.get(), Py_GE)) < 0) return {};
    if (r) return steal(PyFloat_FromDouble(HUGE_VAL));
    inf = zvk_constant(A_INFINITY);
    PyRef neg = inf ? steal(PyNumber_Negative(inf.get())) : PyRef{};
    if (!neg || (r = compare(v.get(), neg.get(), Py_LE)) < 0) return {};
    if (r) return steal(PyFloat_FromDouble(-HUGE_VAL));
    return v;
}

// The two constants as C doubles when looking them up again could yield nothing else: ZVK a
// class of metaclass type holding plain floats, whose lookup runs no code. A list then maps in C.
bool plain_constants(double *undefined, double *inf) {
    PyObject *zvk = G_ZVK.get_borrowed();
    if (!zvk) {
        PyErr_Clear();  // the per-entry lookups raise it again
        return false;
    }
    if (Py_TYPE(zvk) != &PyType_Type) return false;
    PyObject *u = _PyType_Lookup((PyTypeObject *)zvk, A_UNDEFINED.key());
    PyObject *i = _PyType_Lookup((PyTypeObject *)zvk, A_INFINITY.key());
    if (!u || !i || !PyFloat_CheckExact(u) || !PyFloat_CheckExact(i)) return false;
    *undefined = PyFloat_AS_DOUBLE(u);
    *inf = PyFloat_AS_DOUBLE(i);
    return true;
}

// The object a double write sends for v: float('inf') becomes ZVK.INFINITY, float('-inf')
// becomes -ZVK.INFINITY, anything else (NaN included) is v itself.
PyRef map_write(PyObject *v, PyObject *pinf, PyObject *ninf) {
    int r = compare(v, pinf, Py_EQ);
    if (r < 0) return {};
    if (r) return zvk_constant(A_INFINITY);
    if ((r = compare(v, ninf, Py_EQ)) < 0) return {};
    if (r) {
        PyRef inf = zvk_constant(A_INFINITY);
        return inf ? steal(PyNumber_Negative(inf.get())) : PyRef{};
    }
    return borrow(v);
}

// ---------------------------------------------------------------------------------------------
// Per-call buffers

// A native buffer of one call, released on every path out of it.
template <typename T>
struct Buffer {
    T *p = nullptr;
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { PyMem_RawFree(p); }
    bool alloc(Py_ssize_t n) {
        if (n > PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        p = static_cast<T *>(PyMem_RawMalloc((size_t)n * sizeof(T)));
        if (!p) PyErr_NoMemory();
        return p != nullptr;
    }
};

// The leading arguments of a list call, formed in order just before it.
struct ListCall : Lead {
    int len;
};

bool form_list_call(PyObject *obj, PyObject *uattrname, Py_ssize_t listlen, ListCall *c) {
    if (!form_call(obj, uattrname, c)) return false;
    if (listlen > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    c->len = (int)listlen;
    return true;
}

template <typename T>
using ListGetter = int(ZVKmodel *, const char *, int, const int *, T *);
template <typename T>
using ListSetter = int(ZVKmodel *, const char *, int, const int *, const T *);

// Reads n values into vals with the library's list getter; false with the error raised.
template <typename T>
bool read_list(PyObject *obj, PyObject *uattrname, Py_ssize_t n, const int *ind,
               ListGetter<T> *get, Buffer<T> &vals) {
    ListCall c;
    if (!vals.alloc(n) || !form_list_call(obj, uattrname, n, &c)) return false;
    // Pointer entries start null: the caller skips any the library leaves unfilled.
    if constexpr (std::is_pointer_v<T>) memset(vals.p, 0, (size_t)n * sizeof(T));
    int error = get(c.model, c.name, c.len, ind, vals.p);
    if (error) raise_zarvik(error, obj);
    return error == 0;
}

PyArrayObject *plain_vector(PyObject *seq, int type);

// Reads entries 0 .. n-1 of a plain vector of T in place, while `take(value, &out[k])` accepts
// them; returns how many were taken (fewer than n at the first refusal or the array's end).
template <class T, class Out, class Take>
Py_ssize_t read_in_place(PyArrayObject *vec, Py_ssize_t n, Out *out, Take take) {
    npy_intp len = PyArray_DIM(vec, 0), stride = PyArray_STRIDE(vec, 0);
    const char *base = PyArray_BYTES(vec);
    Py_ssize_t k = 0;
    for (; k < n && k < len; k++) {
        T v;
        memcpy(&v, base + k * stride, sizeof v);
        if (!take(v, &out[k])) break;
    }
    return k;
}

bool fill_indices(PyObject *seq, Py_ssize_t n, int *ind) {
    Py_ssize_t start = 0;
    if (PyArrayObject *vec = plain_vector(seq, NPY_INT32)) {
        // every int32 is a C int: seq[k] would give the same value
        start = read_in_place<int32_t>(vec, n, ind, [](int32_t v, int *o) {
            *o = v;
            return true;
        });
    } else if (PyErr_Occurred()) {
        return false;
    }
    for (Py_ssize_t k = start; k < n; k++) {
        PyRef item = item_at(seq, k);
        if (!item || !as_c_int(item.get(), &ind[k])) return false;
    }
    return true;
}

// A new list of n copies of a placeholder, so that the list is whole at every moment.
PyRef placeholder_list(Py_ssize_t n, PyObject *placeholder) {
    if (!placeholder) return {};
    PyRef out = steal(PyList_New(n));
    if (!out) return {};
    for (Py_ssize_t k = 0; k < n; k++) PyList_SET_ITEM(out.get(), k, Py_NewRef(placeholder));
    return out;
}

// A new list of n items, item k the new reference make(k) returns. Making an item may run
// code that sees the list, so the list holds the placeholder until its item is made.
template <typename Make>
PyObject *new_list(Py_ssize_t n, PyObject *placeholder, Make make) {
    PyRef out = placeholder_list(n, placeholder);
    if (!out) return nullptr;
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *v = make(k);
        if (!v) return nullptr;
        PyList_SetItem(out.get(), k, v);
    }
    return out.release();
}

// The same where no code can run while the list fills, so it needs no placeholders.
template <typename Make>
PyObject *new_plain_list(Py_ssize_t n, Make make) {
    PyRef out = steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *v = make(k);
        if (!v) return nullptr;
        PyList_SET_ITEM(out.get(), k, v);
    }
    return out.release();
}

// ---------------------------------------------------------------------------------------------
// _geterrormsg(obj)

// hasattr with every exception of the lookup counted as absence.
bool has_attribute(PyObject *obj, Attr &name) {
    PyRef v = name.get(obj);
    if (!v) PyErr_Clear();
    return (bool)v;
}

PyObject *fn_geterrormsg(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_geterrormsg", {"obj"}, 1};
    PyObject *a[1];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0];
    if (has_attribute(obj, A_cmodel)) {
        PyRef holder = A_cmodel.get(obj);
        ZVKmodel *model;
        if (!holder || !ptr_of(holder.get(), &model)) return nullptr;
        return g_model_errormsg(model);
    }
    if (has_attribute(obj, A_cenv)) {
        PyRef cenv = A_cenv.get(obj);
        if (!cenv) return nullptr;
        void *env = g_ptr(cenv.get());
        if (PyErr_Occurred()) return nullptr;
        return g_env_errormsg(env);
    }
    return PyUnicode_New(0, 0);
}

// ---------------------------------------------------------------------------------------------
// _getattrinfo(obj, attrname)

PyObject *fn_getattrinfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_getattrinfo", {"obj", "attrname"}, 2};
    PyObject *a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0], *attrname = a[1];
    PyRef uattrname = call_global(G_stringtobytes, attrname);
    if (!uattrname) return nullptr;
    Lead c;
    if (!form_call(obj, uattrname.get(), &c)) return nullptr;
    int type = 0, size = 0, settable = 0;
    int error = ZVKgetattrinfo(c.model, c.name, &type, &size, &settable);
    // Made on every call, success included, before any other test.
    PyRef code = steal(PyLong_FromLong(error));
    PyRef zvk = code ? G_ZVK.get() : PyRef{};
    PyRef errors = zvk ? A_Error.get(zvk.get()) : PyRef{};
    PyRef busy = errors ? A_OPTIMIZATION_IN_PROGRESS.get(errors.get()) : PyRef{};
    if (!busy) return nullptr;
    int r = compare(code.get(), busy.get(), Py_EQ);
    if (r < 0) return nullptr;
    if (r) return raise_optimization_in_progress(attrname);
    if (error != 0) return raise_no_attribute(obj, attrname);
    return Py_BuildValue("(iii)", type, size, settable);
}

// ---------------------------------------------------------------------------------------------
// _getattr(obj, attrname)

// The leading arguments of a single-value call, formed in order just before it; a model's
// attribute has no element index.
struct ElementCall : Lead {
    int element;
};

// The data type code that picks the accessor, and for an element its checked index; a write to
// an element also needs a settable attribute, while a model attribute that cannot be written
// is left for the library to refuse. -1 with the error set.
int access_code(PyObject *obj, PyObject *attrname, const Target &t, bool write, PyRef *cindex) {
    if (t.is_model) return match_type(t.info[0].get(), ZVK_INT);
    if (!(*cindex = checked_cindex(obj)) || !kind_matches(obj, attrname, t.info[1].get()))
        return -1;
    if (write) {
        int fixed = compare_long(t.info[2].get(), 0, Py_EQ);
        if (fixed < 0) return -1;
        if (fixed) {
            raise_attribute_says(attrname, "' cannot be set");
            return -1;
        }
    }
    return match_type(t.info[0].get(), ZVK_CHAR);
}

bool form_element_call(PyObject *obj, PyObject *uattrname, PyObject *cindex, ElementCall *c) {
    c->element = 0;
    return form_call(obj, uattrname, c) && (!cindex || as_c_int(cindex, &c->element)) &&
           c->take();
}

// A library string as a str: copied at once, then given to _bytestostring; null reads as "".
PyObject *string_result(const char *s) {
    if (!s) return PyUnicode_New(0, 0);
    PyRef b = steal(PyBytes_FromString(s));
    return b ? call_global(G_bytestostring, b.get()).release() : nullptr;
}

PyObject *char_result(char c) {
    PyRef code = steal(PyLong_FromLong((signed char)c));
    return code ? PyObject_CallOneArg(g_chr, code.get()) : nullptr;
}

PyObject *fn_getattr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_getattr", {"obj", "attrname"}, 2};
    PyObject *a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0], *attrname = a[1];
    Target t;
    if (!look_up(obj, attrname, &t)) return nullptr;

    PyRef cindex;
    int code = access_code(obj, attrname, t, false, &cindex);
    if (code < 0) return nullptr;
    // No accessor for this data type here (a char attribute of a model has none).
    if (code > ZVK_STRING) return raise_no_attribute(obj, attrname);

    ElementCall c;
    if (!form_element_call(obj, t.uattrname.get(), cindex.get(), &c)) return nullptr;

    int error;
    char cval = 0;
    int ival = 0;
    double dval = 0.0;
    char *sval = nullptr;
    switch (code) {
    case ZVK_CHAR:
        error = ZVKgetcharattrelement(c.model, c.name, c.element, &cval);
        break;
    case ZVK_INT:
        error = t.is_model ? ZVKgetintattr(c.model, c.name, &ival)
                           : ZVKgetintattrelement(c.model, c.name, c.element, &ival);
        break;
    case ZVK_DOUBLE:
        error = t.is_model ? ZVKgetdblattr(c.model, c.name, &dval)
                           : ZVKgetdblattrelement(c.model, c.name, c.element, &dval);
        break;
    default:
        error = t.is_model ? ZVKgetstrattr(c.model, c.name, &sval)
                           : ZVKgetstrattrelement(c.model, c.name, c.element, &sval);
        break;
    }
    if (error) return raise_library_message(obj);
    switch (code) {
    case ZVK_CHAR: return char_result(cval);
    case ZVK_INT: return PyLong_FromLong(ival);
    case ZVK_DOUBLE: return map_read(dval).release();
    default: return string_result(sval);
    }
}

// ---------------------------------------------------------------------------------------------
// _setattr(obj, attrname, newval)

PyObject *fn_setattr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"_setattr", {"obj", "attrname", "newval"}, 3};
    PyObject *a[3];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0], *attrname = a[1], *newval = a[2];
    Target t;
    if (!look_up(obj, attrname, &t)) return nullptr;

    PyRef cindex;
    int code = access_code(obj, attrname, t, true, &cindex);
    if (code < 0) return nullptr;
    if (code > ZVK_STRING) Py_RETURN_NONE;  // no accessor for this data type: nothing to write

    // The value's type is checked, and what must be made of it before the call is made.
    PyRef chosen, unewval;
    switch (code) {
    case ZVK_CHAR:
        if (!PyUnicode_Check(newval))
            return raise_attribute_says(attrname, "' takes character value");
        break;
    case ZVK_INT:
        if (!PyLong_Check(newval)) return raise_attribute_says(attrname, "' takes integer value");
        break;
    case ZVK_DOUBLE: {
        PyRef scalar = call_global(G_isscalar, newval);
        int r = scalar ? PyObject_IsTrue(scalar.get()) : -1;
        if (r < 0) return nullptr;
        if (!r) return raise_attribute_says(attrname, "' takes double value");
        PyRef pinf = steal(PyFloat_FromDouble(HUGE_VAL));
        PyRef ninf = steal(PyFloat_FromDouble(-HUGE_VAL));
        if (!pinf || !ninf || !(chosen = map_write(newval, pinf.get(), ninf.get()))) return nullptr;
        break;
    }
    default:
        if (!PyUnicode_Check(newval)) return raise_attribute_says(attrname, "' takes string value");
        if (!(unewval = call_global(G_stringtobytes, newval))) return nullptr;
        break;
    }

    // Arguments in call order: model pointer, name, index, value.
    ElementCall c;
    if (!form_element_call(obj, t.uattrname.get(), cindex.get(), &c)) return nullptr;

    // The value in C, then the pointers again: converting it may run Python code.
    long cp = 0;
    int ival = 0;
    double dval = 0.0;
    switch (code) {
    case ZVK_CHAR: {
        PyRef zero = steal(PyLong_FromLong(0));
        PyRef first = zero ? steal(PyObject_GetItem(newval, zero.get())) : PyRef{};
        if (!first || !as_ord(first.get(), &cp)) return nullptr;
        break;
    }
    case ZVK_INT:
        if (!as_c_int(newval, &ival)) return nullptr;
        break;
    case ZVK_DOUBLE:
        if (!as_c_double(chosen.get(), &dval)) return nullptr;
        break;
    default:
        if (!as_c_string(unewval.get())) return nullptr;
        break;
    }
    if (!c.take()) return nullptr;

    int error;
    switch (code) {
    case ZVK_CHAR:
        error = ZVKsetcharattrelement(c.model, c.name, c.element, (char)(cp & 0xFF));
        break;
    case ZVK_INT:
        error = t.is_model ? ZVKsetintattr(c.model, c.name, ival)
                           : ZVKsetintattrelement(c.model, c.name, c.element, ival);
        break;
    case ZVK_DOUBLE:
        error = t.is_model ? ZVKsetdblattr(c.model, c.name, dval)
                           : ZVKsetdblattrelement(c.model, c.name, c.element, dval);
        break;
    default: {
        const char *v = as_c_string(unewval.get());  // checked above; no code ran since
        error = t.is_model ? ZVKsetstrattr(c.model, c.name, v)
                           : ZVKsetstrattrelement(c.model, c.name, c.element, v);
        break;
    }
    }
    if (error) return raise_library_message(obj);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// _gettypedattrlist(obj, attrname, attrtype, inputlist)

PyObject *fn_gettypedattrlist(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"_gettypedattrlist", {"obj", "attrname", "attrtype", "inputlist"}, 4};
    PyObject *a[4];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0], *attrname = a[1], *attrtype = a[2], *inputlist = a[3];
    PyRef uattrname = call_global(G_stringtobytes, attrname);
    if (!uattrname) return nullptr;
    Py_ssize_t n = PyObject_Size(inputlist);
    if (n < 0) return nullptr;
    Buffer<int> cind;
    if (!cind.alloc(n) || !fill_indices(inputlist, n, cind.p)) return nullptr;
    int code = match_type(attrtype, ZVK_CHAR);
    if (code < 0) return nullptr;
    switch (code) {
    case ZVK_CHAR: {
        Buffer<char> vals;
        if (!read_list(obj, uattrname.get(), n, cind.p, ZVKgetcharattrlist, vals)) return nullptr;
        PyRef zero = steal(PyUnicode_FromOrdinal('0'));
        return new_list(n, zero.get(), [&](Py_ssize_t k) { return char_result(vals.p[k]); });
    }
    case ZVK_INT: {
        Buffer<int> vals;
        if (!read_list(obj, uattrname.get(), n, cind.p, ZVKgetintattrlist, vals)) return nullptr;
        return new_plain_list(n, [&](Py_ssize_t k) { return PyLong_FromLong(vals.p[k]); });
    }
    case ZVK_DOUBLE: {
        Buffer<double> vals;
        if (!read_list(obj, uattrname.get(), n, cind.p, ZVKgetdblattrlist, vals)) return nullptr;
        double undefined, inf;
        if (plain_constants(&undefined, &inf)) {
            return new_plain_list(n, [&](Py_ssize_t k) {
                double d = vals.p[k];
                if (d != undefined) {
                    if (d >= inf) d = HUGE_VAL;
                    else if (d <= -inf) d = -HUGE_VAL;
                }
                return PyFloat_FromDouble(d);
            });
        }
        PyRef zero = steal(PyFloat_FromDouble(0.0));
        return new_list(n, zero.get(), [&](Py_ssize_t k) { return map_read(vals.p[k]).release(); });
    }
    case ZVK_STRING: {
        Buffer<char *> vals;
        if (!read_list(obj, uattrname.get(), n, cind.p, ZVKgetstrattrlist, vals)) return nullptr;
        // Every string is copied before any Python code runs: that code could make the
        // library drop the storage the pointers refer to.
        std::unique_ptr<PyRef[]> copies(new (std::nothrow) PyRef[n > 0 ? n : 1]);
        if (!copies) return PyErr_NoMemory();
        for (Py_ssize_t k = 0; k < n; k++)
            if (vals.p[k] && !(copies[k] = steal(PyBytes_FromString(vals.p[k])))) return nullptr;
        PyRef empty = steal(PyUnicode_New(0, 0));
        return new_list(n, empty.get(), [&](Py_ssize_t k) {
            // A null string reads as "", which the placeholder already is.
            return copies[k] ? call_global(G_bytestostring, copies[k].get()).release()
                             : Py_NewRef(empty.get());
        });
    }
    default:
        return PyErr_Format(PyExc_ValueError, "invalid attribute data type %R", attrtype);
    }
}

// ---------------------------------------------------------------------------------------------
// _settypedattrlist(obj, attrname, attrtype, indlist, newval)

bool fill_chars(PyObject *newval, Py_ssize_t n, char *out) {
    for (Py_ssize_t k = 0; k < n; k++) {
        PyRef item = item_at(newval, k);
        long cp;
        if (!item || !as_ord(item.get(), &cp)) return false;
        out[k] = (char)(cp & 0xFF);
    }
    return true;
}

bool fill_ints(PyObject *newval, Py_ssize_t n, int *out) { return fill_indices(newval, n, out); }

// A one-dimensional array of the given type and native byte order, when numpy is loaded at
// all: its values are read in place, as newval[k] would give them. The bridge never imports
// numpy itself.
PyArrayObject *plain_vector(PyObject *newval, int type) {
    if (PyList_CheckExact(newval) || PyTuple_CheckExact(newval)) return nullptr;
    static Attr numpy_name("numpy");
    PyObject *key = numpy_name.key();
    if (!key) return nullptr;
    PyRef numpy = steal(PyImport_GetModule(key));
    if (!numpy || !np::ensure()) {
        PyErr_Clear();  // no numpy, no ndarray: the general path reads newval
        return nullptr;
    }
    if (!PyArray_CheckExact(newval)) return nullptr;  // a subclass may index otherwise
    PyArrayObject *a = (PyArrayObject *)newval;
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != type ||
        !PyArray_ISNBO(PyArray_DESCR(a)->byteorder))
        return nullptr;
    return a;
}

bool fill_doubles_from(PyObject *newval, Py_ssize_t start, Py_ssize_t n, double *out);

bool fill_doubles(PyObject *newval, Py_ssize_t n, double *out) {
    if (PyArrayObject *vec = plain_vector(newval, NPY_FLOAT64)) {
        Py_ssize_t k = read_in_place<double>(vec, n, out, [](double d, double *o) {
            if (d == HUGE_VAL || d == -HUGE_VAL) return false;  // the mapping below handles these
            *o = d;
            return true;
        });
        if (k == n) return true;
        // an infinity or a short array: the general path decides from here on
        return fill_doubles_from(newval, k, n, out);
    }
    return fill_doubles_from(newval, 0, n, out);
}

bool fill_doubles_from(PyObject *newval, Py_ssize_t start, Py_ssize_t n, double *out) {
    PyRef pinf, ninf;  // made when a value is neither a float nor an int
    for (Py_ssize_t k = start; k < n; k++) {
        PyRef item = item_at(newval, k);
        if (!item) return false;
        PyObject *v = item.get();
        if (PyFloat_CheckExact(v)) {
            double d = PyFloat_AS_DOUBLE(v);
            if (d != HUGE_VAL && d != -HUGE_VAL) {
                out[k] = d;
                continue;
            }
        } else if (PyLong_CheckExact(v)) {  // never equal to an infinity
            if (!as_c_double(v, &out[k])) return false;
            continue;
        }
        if (!pinf) {
            pinf = steal(PyFloat_FromDouble(HUGE_VAL));
            ninf = steal(PyFloat_FromDouble(-HUGE_VAL));
            if (!pinf || !ninf) return false;
        }
        PyRef chosen = map_write(v, pinf.get(), ninf.get());
        if (!chosen || !as_c_double(chosen.get(), &out[k])) return false;
    }
    return true;
}

// unewval = [_stringtobytes(s) for s in newval]; entry k must be bytes or bytearray for k < n.
PyRef convert_strings(PyObject *newval, Py_ssize_t n) {
    PyRef unewval = steal(PyList_New(0));
    PyRef it = unewval ? steal(PyObject_GetIter(newval)) : PyRef{};
    if (!it) return {};
    // Out of the collector's reach: the pointers sent to the library point into these objects.
    PyObject_GC_UnTrack(unewval.get());
    while (PyRef s = steal(PyIter_Next(it.get()))) {
        PyRef b = call_global(G_stringtobytes, s.get());
        if (!b || PyList_Append(unewval.get(), b.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    for (Py_ssize_t k = 0; k < n; k++) {
        if (k >= PyList_GET_SIZE(unewval.get())) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return {};
        }
        if (!as_c_string(PyList_GET_ITEM(unewval.get(), k))) return {};
    }
    return unewval;
}

// Takes n values from newval and writes them with the library's list setter; the library's
// code lands in *error. False with the error raised when the values or arguments fail.
template <typename T>
bool write_list(PyObject *obj, PyObject *uattrname, Py_ssize_t n, const int *ind,
                PyObject *newval, bool (*fill)(PyObject *, Py_ssize_t, T *), ListSetter<T> *set,
                int *error) {
    Buffer<T> vals;
    ListCall c;
    if (!vals.alloc(n) || !fill(newval, n, vals.p) || !form_list_call(obj, uattrname, n, &c))
        return false;
    *error = set(c.model, c.name, c.len, ind, vals.p);
    return true;
}

PyObject *fn_settypedattrlist(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<5> sig{"_settypedattrlist",
                            {"obj", "attrname", "attrtype", "indlist", "newval"}, 5};
    PyObject *a[5];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0], *attrname = a[1], *attrtype = a[2], *indlist = a[3], *newval = a[4];
    PyRef uattrname = call_global(G_stringtobytes, attrname);
    if (!uattrname) return nullptr;
    Py_ssize_t n = PyObject_Size(indlist);
    if (n < 0) return nullptr;
    Buffer<int> ind;
    if (!ind.alloc(n) || !fill_indices(indlist, n, ind.p)) return nullptr;
    int code = match_type(attrtype, ZVK_CHAR);
    if (code < 0) return nullptr;
    int error;
    switch (code) {
    case ZVK_CHAR:
        if (!write_list(obj, uattrname.get(), n, ind.p, newval, fill_chars, ZVKsetcharattrlist,
                        &error))
            return nullptr;
        break;
    case ZVK_INT:
        if (!write_list(obj, uattrname.get(), n, ind.p, newval, fill_ints, ZVKsetintattrlist,
                        &error))
            return nullptr;
        break;
    case ZVK_DOUBLE:
        if (!write_list(obj, uattrname.get(), n, ind.p, newval, fill_doubles, ZVKsetdblattrlist,
                        &error))
            return nullptr;
        break;
    case ZVK_STRING: {
        ListCall c;
        Buffer<char *> vals;
        if (!vals.alloc(n)) return nullptr;
        PyRef unewval = convert_strings(newval, n);
        if (!unewval || !form_list_call(obj, uattrname.get(), n, &c)) return nullptr;
        // Taken only now: forming the model pointer may have run code that changed a bytearray.
        for (Py_ssize_t k = 0; k < n; k++)
            if (!(vals.p[k] = const_cast<char *>(as_c_string(PyList_GET_ITEM(unewval.get(), k)))))
                return nullptr;
        error = ZVKsetstrattrlist(c.model, c.name, c.len, ind.p, vals.p);
        break;
    }
    default:
        Py_RETURN_NONE;  // no list setter for this data type
    }
    if (error) return raise_library_message(obj);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// _prefetchattr(obj, attrname)

PyObject *fn_prefetchattr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_prefetchattr", {"obj", "attrname"}, 2};
    PyObject *a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0], *attrname = a[1];
    Target t;
    if (!look_up(obj, attrname, &t)) return nullptr;
    if (!t.is_model && !kind_matches(obj, attrname, t.info[1].get())) return nullptr;
    Lead c;
    if (!form_call(obj, t.uattrname.get(), &c)) return nullptr;
    if (ZVKprefetchattr(c.model, c.name)) return raise_library_message(obj);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// _attrlist(cmodel, type)

PyObject *fn_attrlist(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_attrlist", {"cmodel", "type"}, 2};
    PyObject *a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *cmodel = a[0], *type = a[1];
    ZVKmodel *model;
    if (!ptr_of(cmodel, &model)) return nullptr;
    int numattrs = ZVKgetnumattributes(model);
    PyRef result = steal(PyList_New(0));
    if (!result) return nullptr;
    for (int i = 0; i < numattrs; i++) {
        if (!ptr_of(cmodel, &model)) return nullptr;
        char *sval = nullptr;
        // A failed call delivers no name, and a failed information call no kind: skip that one.
        if (ZVKgetattrname(model, i, &sval) != 0 || !sval) continue;
        PyRef b = steal(PyBytes_FromString(sval));
        PyRef attrname = b ? call_global(G_bytestostring, b.get()) : PyRef{};
        if (!attrname || !ptr_of(cmodel, &model)) return nullptr;
        int attrsize = 0;
        if (ZVKgetattrinfo(model, PyBytes_AS_STRING(b.get()), nullptr, &attrsize, nullptr) != 0)
            continue;
        PyRef size = steal(PyLong_FromLong(attrsize));
        int r = size ? compare(size.get(), type, Py_EQ) : -1;
        if (r < 0) return nullptr;
        if (r && PyList_Append(result.get(), attrname.get()) < 0) return nullptr;
    }
    return result.release();
}

// ---------------------------------------------------------------------------------------------
// _get_async_attr(model, attrname)

// attrname.lower() in the set held by the namespace name; -1 with the error set.
int in_async_set(PyObject *attrname, Global &set) {
    PyRef lower = steal(PyObject_CallMethodNoArgs(attrname, A_lower.key()));
    if (!lower) return -1;
    PyRef names = set.get();
    return names ? PySequence_Contains(names.get(), lower.get()) : -1;
}

PyObject *fn_get_async_attr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_get_async_attr", {"model", "attrname"}, 2};
    PyObject *a[2];
    if (!sig.parse(args, nargs, kw, a)) return nullptr;
    PyObject *obj = a[0], *attrname = a[1];
    PyRef uattrname = call_global(G_stringtobytes, attrname);
    if (!uattrname) return nullptr;
    int is_int = in_async_set(attrname, G_ASYNC_INT_ATTRS);
    if (is_int < 0) return nullptr;
    int is_dbl = 0;
    if (!is_int && (is_dbl = in_async_set(attrname, G_ASYNC_DBL_ATTRS)) < 0) return nullptr;
    if (!is_int && !is_dbl) return raise_optimization_in_progress(attrname);
    // The library gets the name in the caller's letter case.
    Lead c;
    if (!form_call(obj, uattrname.get(), &c)) return nullptr;
    if (is_int) {
        int ival = 0;
        int error = ZVKgetintattr(c.model, c.name, &ival);
        return error ? raise_zarvik(error, obj) : PyLong_FromLong(ival);
    }
    double dval = 0.0;
    int error = ZVKgetdblattr(c.model, c.name, &dval);
    return error ? raise_zarvik(error, obj) : PyFloat_FromDouble(dval);
}

// ---------------------------------------------------------------------------------------------
// Loading

PyMethodDef attribute_functions[] = {
    ZVK_FN("_geterrormsg", fn_geterrormsg, nullptr),
    ZVK_FN("_getattrinfo", fn_getattrinfo, nullptr),
    ZVK_FN("_getattr", fn_getattr, nullptr),
    ZVK_FN("_gettypedattrlist", fn_gettypedattrlist, nullptr),
    ZVK_FN("_setattr", fn_setattr, nullptr),
    ZVK_FN("_settypedattrlist", fn_settypedattrlist, nullptr),
    ZVK_FN("_prefetchattr", fn_prefetchattr, nullptr),
    ZVK_FN("_attrlist", fn_attrlist, nullptr),
};

PyMethodDef async_function = ZVK_FN("_get_async_attr", fn_get_async_attr, nullptr);

PyObject *take_builtin(const char *name) {
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    return Py_NewRef(v);  // held for the life of the process
}

int add_frozenset(PyObject *ns, const char *name, std::initializer_list<const char *> members) {
    PyRef items = steal(PyList_New(0));
    if (!items) return -1;
    for (const char *m : members) {
        PyRef s = text(m);
        if (!s || PyList_Append(items.get(), s.get()) < 0) return -1;
    }
    PyRef set = steal(PyFrozenSet_New(items.get()));
    return set ? PyDict_SetItemString(ns, name, set.get()) : -1;
}

bool intern_keys() {
    for (Global *g : {&G_ZarvikError, &G_ZVK, &G_bytestostring, &G_isscalar, &G_stringtobytes,
                      &G_getattrinfo, &G_geterrormsg, &G_ASYNC_INT_ATTRS, &G_ASYNC_DBL_ATTRS})
        if (!g->key()) return false;
    for (Attr *at : {&A_cmodel, &A_cenv, &A_typename, &A_typeenum, &A_cindex, &A_lower,
                     &A_INFINITY, &A_UNDEFINED, &A_Error, &A_OPTIMIZATION_IN_PROGRESS})
        if (!at->key()) return false;
    return true;
}

int exec_module(PyObject *m) {
    if (!intern_keys()) return -1;
    if (!(g_AttributeError = take_builtin("AttributeError")) || !(g_chr = take_builtin("chr")) ||
        !(g_range = take_builtin("range")))
        return -1;
    if (bind_cfunction("zarvikpy._exception", "_get_env_errormsg_string", "PyObject *(void *)",
                       &g_env_errormsg) < 0 ||
        bind_cfunction("zarvikpy._exception", "_get_model_errormsg_string", "PyObject *(void *)",
                       &g_model_errormsg) < 0)
        return -1;
    if (bind_cfunction("zarvikpy._util", "_ptr", "void *(PyObject *)", &g_ptr) < 0) return -1;
    PyObject *ns = PyModule_GetDict(m);
    if (import_names(ns, "zarvikpy._exception", {"ZarvikError"}) < 0 ||
        import_names(ns, "zarvikpy._zvk", {"ZVK"}) < 0 ||
        import_names(ns, "zarvikpy._util", {"_bytestostring", "_isscalar", "_stringtobytes"}) < 0)
        return -1;
    for (PyMethodDef &d : attribute_functions)
        if (add_function(m, &d) < 0) return -1;
    if (add_frozenset(ns, "ASYNC_INT_ATTRS", {"status", "baritercount"}) < 0 ||
        add_frozenset(ns, "ASYNC_DBL_ATTRS",
                      {"objval", "objbound", "objboundc", "itercount", "nodecount",
                       "opennodecount"}) < 0)
        return -1;
    return add_function(m, &async_function);
}

}  // namespace

ZVK_MODULE(_attrbridge, "zarvikpy._attrbridge", exec_module)
