// What the variable and constraint array handles share: attribute routing, model indices and
// whole-array solver attribute access.
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "gridexpr.h"
#include "raise.h"
#include "zarvik.h"

namespace zvk::gridexpr {

namespace keys {
// Definitions of the keys declared in gridexpr.h. Each Attr holds the attribute name that its get,
// set and key calls use, so a key's name is fixed here for every file that reads it.
Attr cmodel("_cmodel"), size("size"), shape("shape"), ndim("ndim"), flat("flat"), item("item"),
    tolist("tolist"), typeenum("_typeenum"), getAttr("getAttr"), setAttr("setAttr"),
    idxarr("_idxarr"), dict("__dict__");
}

namespace {
// Keys used only in this file. reshape and format shape results and repr text. Error and
// NOT_IN_MODEL are the two steps of the ZVK.Error.NOT_IN_MODEL walk in not_in_model_code.
Attr k_reshape("reshape"), k_format("format"), k_error("Error"), k_not_in_model("NOT_IN_MODEL");
}

// ---- small helpers ----

PyObject *numpy_module() {
    // The static holds a strong reference for the whole process. A failed import leaves it null
    // with the import's exception set, so the next call tries the import again.
    static PyObject *mod = nullptr;  // kept for the process, like the interpreter's own cache
    if (!mod) mod = PyImport_ImportModule("numpy");
    return mod;
}

// Returns empty, with the import error set, when numpy cannot be imported. Otherwise the attribute
// is looked up again on every call; only the module itself is cached.
PyRef numpy_attr(const char *name) {
    PyObject *np = numpy_module();
    if (!np) return {};
    return getattr_name(np, name);
}

// numpy.any is looked up on each call. Its result, such as a numpy bool, is reduced by
// PyObject_IsTrue to 1 or 0, or -1 when the truth test raises.
int numpy_any(PyObject *obj) {
    PyRef any = numpy_attr("any");
    if (!any) return -1;
    PyRef r = steal(PyObject_CallOneArg(any.get(), obj));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// When ZarvikError cannot be read, that lookup's error stays set and nothing else is raised.
// Otherwise the class is instantiated with (code, msg) and raised by raise_new, so callers can
// return failure in either case.
void raise_zarvik(PyObject *code, PyObject *msg) {
    PyRef cls = names::ZarvikError.get();
    if (!cls) return;
    PyObject *args[2] = {code, msg};
    raise_new(cls.get(), args, 2);
}

// Reads ZVK, then its Error attribute, then NOT_IN_MODEL. It returns empty at the first step that
// fails, with that step's error set.
PyRef not_in_model_code() {
    PyRef zvk = names::ZVK.get();
    if (!zvk) return {};
    PyRef err = k_error.get(zvk.get());
    if (!err) return {};
    return k_not_in_model.get(err.get());
}

// If the code or the text cannot be made, the error of that failure is left set in place of the
// ZarvikError. Either way an exception is pending afterwards.
static void raise_not_in_model(const char *msg) {
    PyRef code = not_in_model_code();
    PyRef text = steal(PyUnicode_FromString(msg));
    if (code && text) raise_zarvik(code.get(), text.get());
}

// A negative n is clamped to 0, which gives an empty list. Each slot takes its own new reference
// to item; for example, 1.5 with n 3 gives a list holding the same float object three times.
PyRef repeat_list(PyObject *item, Py_ssize_t n) {
    if (n < 0) n = 0;
    PyRef list = steal(PyList_New(n));
    if (!list) return {};
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(list.get(), i, Py_NewRef(item));
    return list;
}

// "<prefix>" + name + "<suffix>", with str's own TypeError for a name that is no str.
static PyRef concat3(const char *prefix, PyObject *name, const char *suffix) {
    // Stops at the first failure. PyUnicode_Concat raises TypeError when name is not a str, and
    // that error reaches the caller in place of the intended message.
    PyRef a = steal(PyUnicode_FromString(prefix));
    if (!a) return {};
    PyRef b = steal(PyUnicode_Concat(a.get(), name));
    if (!b) return {};
    PyRef c = steal(PyUnicode_FromString(suffix));
    if (!c) return {};
    return steal(PyUnicode_Concat(b.get(), c.get()));
}

// Takes ownership of msg. An empty msg means building it already raised, and that error is left as
// the one reported.
static void raise_attribute_error(PyRef msg) {
    if (msg) PyErr_SetObject(PyExc_AttributeError, msg.get());
}

// The 160-byte buffer truncates a very long owner name. The result reads, for example,
// 'zarvikpy.MVar' object has no attribute 'Foo', with the name inserted by concat3.
static void raise_no_attribute(const char *owner, PyObject *attrname) {
    char prefix[160];
    PyOS_snprintf(prefix, sizeof prefix, "'zarvikpy.%s' object has no attribute '", owner);
    raise_attribute_error(concat3(prefix, attrname, "'"));
}

// 1 when `a == b` by Python's rules for an int constant b, 0 when not, -1 on error.
static int equals_long(PyObject *a, long b) {
    // Exact ints that fit a long are compared in C. An int beyond long sets the overflow flag
    // without raising, and falls through to the general comparison, which still decides it
    // exactly.
    if (PyLong_CheckExact(a)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(a, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return v == b;
        PyErr_Clear();
    }
    // For floats, numpy scalars and other numbers, b becomes a Python int and the object's own ==
    // decides. For example, 1.0 against 1 gives 1.
    PyRef c = steal(PyLong_FromLong(b));
    if (!c) return -1;
    return PyObject_RichCompareBool(a, c.get(), Py_EQ);
}

// The global is read at call time, so a rebinding in the namespace takes effect on the next call.
// The initializer_list's elements are passed as positional arguments directly, with no tuple
// built.
static PyRef call_global(Global &g, std::initializer_list<PyObject *> args) {
    PyRef fn = g.get();
    if (!fn) return {};
    return steal(PyObject_Vectorcall(fn.get(), const_cast<PyObject **>(args.begin()), args.size(),
                                     nullptr));
}

// Returns 1 or 0 from the truth of g(arg), or -1 when either the call or the truth test raises.
static int truth_of_global_call(Global &g, PyObject *arg) {
    PyRef r = call_global(g, {arg});
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// ---- element array and model indices ----

PyRef first_cmodel(PyObject *a) {
    // The model of a handle is taken from its first element's _cmodel attribute. An empty
    // container gives None, which every handle method here treats as a handle without a model.
    PyRef first;
    if (PyArray_Check(a)) {
        PyArrayObject *arr = (PyArrayObject *)a;
        if (PyArray_SIZE(arr) == 0) return none();
        // flat position 0 is the element at index (0, ..., 0), whatever the strides
        if (PyArray_TYPE(arr) == NPY_OBJECT) {
            // A null slot of an object array is read as None, and None's attribute lookup then
            // decides the outcome.
            PyObject *o = *(PyObject **)PyArray_DATA(arr);
            first = borrow(o ? o : Py_None);
        } else {
            // A non-object dtype boxes the first element as a numpy scalar, with the array passed
            // as its base.
            first = steal(PyArray_Scalar(PyArray_DATA(arr), PyArray_DESCR(arr), a));
        }
    } else {
        // Other containers are judged by their size attribute, compared with 0 by Python's >, so
        // any number-like size works; flat[0] then gives the first element in row-major order.
        PyRef size = keys::size.get(a);
        if (!size) return {};
        PyRef zero = steal(PyLong_FromLong(0));
        if (!zero) return {};
        int positive = PyObject_RichCompareBool(size.get(), zero.get(), Py_GT);
        if (positive < 0) return {};
        if (!positive) return none();
        PyRef flat = keys::flat.get(a);
        if (!flat) return {};
        first = steal(PyObject_GetItem(flat.get(), zero.get()));
    }
    if (!first) return {};
    return keys::cmodel.get(first.get());
}

// A model index as numpy stores it into an int32 array: exact for ints in range, numpy's own
// conversion (and its OverflowError) for everything else.
static int to_int32(PyObject *v, PyRef &scratch, int32_t *out) {
    // Fast path: an exact int within int32 range is stored as it is. For example, 7 gives 7, while
    // 2**31 or a numpy integer goes to numpy's conversion below.
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && x >= INT32_MIN && x <= INT32_MAX) {
            *out = (int32_t)x;
            return 0;
        }
        // Overflow sets no error and goes on to numpy, which raises its own OverflowError. Only an
        // actual conversion error stops here.
        if (PyErr_Occurred()) return -1;
    }
    // The scratch array holds one int32. It is created on the first value that needs it and reused
    // by every later conversion of the same collector.
    if (!scratch) {
        npy_intp one = 1;
        scratch = steal(PyArray_SimpleNew(1, &one, NPY_INT32));
        if (!scratch) return -1;
    }
    PyArrayObject *s = (PyArrayObject *)scratch.get();
    // numpy's item assignment does the conversion: a float is truncated the way numpy does it, and
    // a value out of range raises as numpy raises.
    if (PyArray_SETITEM(s, PyArray_BYTES(s), v) < 0) return -1;
    *out = *(int32_t *)PyArray_DATA(s);
    return 0;
}

// The member types read as integers: those whose getter gives an int.
static bool integer_member(int type) {
    // Bool, char, float and string members are left out. Attributes in those slots always take
    // ordinary lookup.
    switch (type) {
    case Py_T_BYTE: case Py_T_UBYTE: case Py_T_SHORT: case Py_T_USHORT: case Py_T_INT:
    case Py_T_UINT: case Py_T_LONG: case Py_T_ULONG: case Py_T_LONGLONG: case Py_T_ULONGLONG:
    case Py_T_PYSSIZET:
        return true;
    default:
        return false;
    }
}

// All cached state is reset first. Any early return therefore leaves offset_ at -1, and knows()
// answers false for this class.
void FieldReader::learn(PyTypeObject *t) {
    static PyObject *getattribute = PyUnicode_InternFromString("__getattribute__");
    type_ = t;
    offset_ = -1;
    member_ = -1;
    version_ = 0;
    PyObject *key = attr_.key();
    // No key means no direct read. The error is cleared because the callers of peek and peek_int
    // expect nullptr or false without an exception.
    if (!key || !getattribute) {
        PyErr_Clear();
        return;
    }
    // the lookups give the class a version tag when it can have one
    PyObject *descr = _PyType_Lookup(t, key);
    PyObject *ga = _PyType_Lookup(t, getattribute);
    PyObject *default_ga = _PyType_Lookup(&PyBaseObject_Type, getattribute);
    // Without a valid version tag, version_ stays 0. knows() then learns again on the next call,
    // and the attribute takes ordinary lookup until then.
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return;
    // Any change to the class or its bases changes the tag, so knows() relearns before the cached
    // offset is trusted again.
    version_ = t->tp_version_tag;
    // a slot is a data descriptor: under the default lookup nothing else can answer first
    bool default_lookup = ga == default_ga && (t->tp_getattro == PyObject_GenericGetAttr ||
                                               (t->tp_flags & Py_TPFLAGS_HEAPTYPE));
    // Only a member descriptor counts. A property, a getset, or an attribute that lives in the
    // instance dict leaves offset_ at -1.
    if (default_lookup && descr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        PyMemberDef *m = ((PyMemberDescrObject *)descr)->d_member;
        // Object-EX and integer slots are accepted. Audited reads and relative offsets are
        // excluded, and the descriptor's class must be a base of t, so the offset is valid in t's
        // layout.
        if ((m->type == Py_T_OBJECT_EX || integer_member(m->type)) &&
            !(m->flags & (Py_AUDIT_READ | Py_RELATIVE_OFFSET)) &&
            PyType_IsSubtype(t, PyDescr_TYPE(descr))) {
            offset_ = m->offset;
            member_ = m->type;
        }
    }
}

// The take lambda copies the slot's bytes into a value of the member's C type, chosen by the zero
// passed in, and widens it. An unsigned value above LLONG_MAX, such as 2**63, returns false, so
// get() falls back to the exact int from ordinary lookup.
bool FieldReader::read_int(const char *at, long long *out) const {
    // as the member's getter reads it, the value's own C type
    auto take = [&](auto v) {
        memcpy(&v, at, sizeof v);
        if constexpr (std::is_unsigned_v<decltype(v)>)
            if (v > (unsigned long long)LLONG_MAX) return false;
        *out = (long long)v;
        return true;
    };
    // member_ is one of the integer_member types whenever this is reached. The default case covers
    // object slots and a class that was never learnt.
    switch (member_) {
    case Py_T_BYTE: return take((signed char)0);
    case Py_T_UBYTE: return take((unsigned char)0);
    case Py_T_SHORT: return take((short)0);
    case Py_T_USHORT: return take((unsigned short)0);
    case Py_T_INT: return take(0);
    case Py_T_UINT: return take(0u);
    case Py_T_LONG: return take(0l);
    case Py_T_ULONG: return take(0ul);
    case Py_T_LONGLONG: return take(0ll);
    case Py_T_ULONGLONG: return take(0ull);
    case Py_T_PYSSIZET: return take((Py_ssize_t)0);
    default: return false;
    }
}

// The name is read once, here. cls_ keeps the class alive, so type_ stays valid even if the
// namespace later rebinds Var.
VarTest::VarTest() {
    // an unbound name counts nothing; the general path then meets it in its own way
    PyObject *cls = names::Var.get_borrowed();
    // With the name unbound, the error is cleared and type_ stays null. Since no object's type is
    // null, operator() then counts nothing.
    if (!cls) {
        PyErr_Clear();
        return;
    }
    // A value that is not a class also leaves type_ null, so again nothing counts.
    if (!PyType_Check(cls)) return;
    cls_ = borrow(cls);
    type_ = (PyTypeObject *)cls;
    static PyObject *instancecheck = PyUnicode_InternFromString("__instancecheck__");
    if (!instancecheck) {
        PyErr_Clear();
        return;
    }
    // Subclasses count only when the metaclass uses type's own __instancecheck__, where isinstance
    // agrees with PyType_IsSubtype. A metaclass with its own hook limits matches to the exact
    // class.
    subclasses_ = _PyType_Lookup(Py_TYPE(cls), instancecheck) ==
                  _PyType_Lookup(&PyType_Type, instancecheck);
}

namespace {

// The handle's elements seen by one pass: their model indices, in row-major order, and whether
// any awaits the update or was removed.
struct IndexPass {
    // One entry per element, in visiting order. As add records them, -1 marks a pending element
    // and any smaller value a removed one.
    std::vector<int32_t> ind;
    bool pending = false;
    bool removed = false;

    // The indices as the argument of `fn`, bound to `name`: the list of ints the handle's callee
    // is promised, except that the bridge's own function of that name, which reads an int32
    // array in place just as it reads that list, gets the array and spares a million ints.
    PyRef argument_for(PyObject *fn, Global &name) const {
        // An empty pass gives an empty int32 array, and the copy is skipped.
        npy_intp n = (npy_intp)ind.size();
        if (is_bridge_function(fn, name.name())) {
            PyRef a = steal(PyArray_SimpleNew(1, &n, NPY_INT32));
            if (a && n)
                memcpy(PyArray_DATA((PyArrayObject *)a.get()), ind.data(), n * sizeof(int32_t));
            return a;
        }
        // Any other callee gets Python ints in the same order; for example, ind {3, 0, 7} gives
        // [3, 0, 7].
        PyRef list = steal(PyList_New(n));
        if (!list) return {};
        for (npy_intp i = 0; i < n; i++) {
            PyObject *v = PyLong_FromLong(ind[i]);
            if (!v) return {};
            PyList_SET_ITEM(list.get(), i, v);
        }
        return list;
    }

private:
    // Matched by identity of the function's owning module and by its C-level name. A Python
    // function, or another module's function with the same name, gets the list instead.
    static bool is_bridge_function(PyObject *fn, const char *name) {
        return bridge_module && PyCFunction_Check(fn) &&
               PyCFunction_GET_SELF(fn) == bridge_module &&
               strcmp(((PyCFunctionObject *)fn)->m_ml->ml_name, name) == 0;
    }
};

// Every element is checked to belong to the handle's model: other models' indices must
// never reach this model's library calls.
class IndexCollector {
public:
    // index_ and model_ are FieldReaders, so the slot layout learnt for one element's class is
    // reused for later elements of that class.
    IndexCollector(const HandleKind &k, PyObject *cmodel, IndexPass &out)
        : k_(k), cmodel_(cmodel), out_(out), index_(*k.index), model_(keys::cmodel) {}

    // Fields read directly where the element's class allows it; nothing runs in between.
    int fast(PyObject *e) {
        // Identity, not equality, decides the model match. peek returning nullptr, when the slot
        // cannot be read directly, also differs from cmodel_ and is sent to slow.
        if (model_.peek(e) != cmodel_) return slow(e);
        long long i;
        // An integer slot outside int32, for example 2**31, goes to slow, where to_int32 raises
        // numpy's error for it.
        if (index_.peek_int(e, &i)) {
            if (i < INT32_MIN || i > INT32_MAX) return slow(e);
            return add((int32_t)i);
        }
        // Only an exact, compact int in an object slot is read here. A null slot, an int subclass
        // or a large int goes to slow.
        PyObject *ix = index_.peek(e);
        if (!ix || !PyLong_CheckExact(ix) || !PyUnstable_Long_IsCompact((PyLongObject *)ix))
            return slow(e);
        Py_ssize_t x = PyUnstable_Long_CompactValue((PyLongObject *)ix);
        if (x < INT32_MIN || x > INT32_MAX) return slow(e);
        return add((int32_t)x);
    }

    // e is held for the whole call, because attribute lookups can run code that drops the
    // container's reference. The index is read before the model, so a missing index is the error
    // reported first.
    int slow(PyObject *e) {
        PyRef held = borrow(e);
        PyRef ix = index_.get(e);
        if (!ix) return -1;
        PyRef m = model_.get(e);
        if (!m) return -1;
        // A different model object raises instead of mixing in another model's indices.
        if (m.get() != cmodel_) return mixed(m.get());
        int32_t v;
        if (to_int32(ix.get(), scratch_, &v) < 0) return -1;
        return add(v);
    }

private:
    // Pending and removed indices are still appended, so positions stay aligned with the elements;
    // the flags only record that they were seen.
    int add(int32_t v) {
        if (v == -1) out_.pending = true;
        else if (v < -1) out_.removed = true;
        // Vector growth can throw. The exception is turned into MemoryError because C++ exceptions
        // must not cross into Python's C API.
        try {
            out_.ind.push_back(v);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return -1;
        }
        return 0;
    }
    // Always returns -1. The error is ZarvikError with code NOT_IN_MODEL naming both models
    // through their reprs, or whatever error building it raised.
    int mixed(PyObject *other) {
        PyRef code = not_in_model_code();
        if (!code) return -1;
        PyRef msg = steal(PyUnicode_FromFormat(
            "%s holds elements of more than one model (%R and %R)", k_.clsname, cmodel_, other));
        if (msg) raise_zarvik(code.get(), msg.get());
        return -1;
    }

    const HandleKind &k_;
    PyObject *cmodel_;
    IndexPass &out_;
    FieldReader index_, model_;
    PyRef scratch_;
};

// name(self, attrname, attrtype, <the pass's indices>[, values]): the bridge's list read or
// write, or whatever is bound in its place.
PyRef call_list_function(Global &name, const IndexPass &pass, PyObject *self, PyObject *attrname,
                         PyObject *attrtype, PyObject *values = nullptr) {
    // The global is read on every call. When values is null it sits in the last slot, and the
    // count of 4 keeps it from being passed.
    PyRef fn = name.get();
    if (!fn) return {};
    PyRef indices = pass.argument_for(fn.get(), name);
    if (!indices) return {};
    PyObject *args[] = {self, attrname, attrtype, indices.get(), values};
    return steal(PyObject_Vectorcall(fn.get(), args, values ? 5 : 4, nullptr));
}

// The element array is read fresh. An object ndarray is walked in place with fast reads and its
// size reserved up front; any other container goes through visit_elements with full lookups.
// Returns false with an error set.
bool index_pass(const HandleKind &k, PyObject *self, PyObject *cmodel, IndexPass &out) {
    PyRef arr = k.arr->get(self);
    if (!arr) return false;
    IndexCollector c(k, cmodel, out);
    if (PyArray_Check(arr.get()) && PyArray_TYPE((PyArrayObject *)arr.get()) == NPY_OBJECT) {
        PyArrayObject *a = (PyArrayObject *)arr.get();
        try {
            out.ind.reserve((size_t)PyArray_SIZE(a));
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return false;
        }
        int rc = np::for_each_object_readonly(a, [&](PyObject *o) {
            // A null slot is read as None, whose own attribute reads then raise.
            return o ? c.fast(o) : c.slow(Py_None);
        });
        return rc == 0;
    }
    return visit_elements(arr.get(), [&](PyObject *e) { return c.slow(e); }) == 0;
}

// Refusals of general-constraint handles: pending elements first, then removed ones.
bool check_gen_membership(const IndexPass &p) {
    // Pending is checked first, so a pass holding both pending and removed elements reports
    // pending.
    if (p.pending) {
        raise_not_in_model("GenConstr has not yet been added to the model");
        return false;
    }
    if (p.removed) {
        raise_not_in_model("GenConstr was removed from the model");
        return false;
    }
    return true;
}

}  // namespace

PyObject *handle_elem_attr(const HandleKind &k, PyObject *self, Attr &which) {
    PyRef arr = k.arr->get(self);
    if (!arr) return nullptr;
    // an element array that is the handle itself (or leads back to it) would recurse in C
    if (Py_EnterRecursiveCall(" reading an array handle's shape")) return nullptr;
    PyRef r = which.get(arr.get());
    Py_LeaveRecursiveCall();
    // Returns a new reference, or nullptr with the read's error set.
    return r.release();
}

// Calls the element array's method with no arguments, as in arr.tolist(). A null key means
// interning the name failed, with that error set.
PyObject *handle_call_arr(const HandleKind &k, PyObject *self, Attr &method) {
    PyRef arr = k.arr->get(self);
    if (!arr) return nullptr;
    PyObject *key = method.key();
    if (!key) return nullptr;
    return PyObject_CallMethodNoArgs(arr.get(), key);
}

// Where every element keeps its index in a plain integer slot and it fits int32, the indices
// go straight into the result, position by position: 1. 0 leaves the result to the general
// path, -1 is an error.
static int idxarr_direct(const HandleKind &k, PyArrayObject *src, PyArrayObject *dst) {
    // Only an object source with a writeable int32 destination of the same shape is handled here.
    // Any other combination returns 0, and handle_idxarr's list path fills the result.
    if (PyArray_TYPE(src) != NPY_OBJECT || PyArray_TYPE(dst) != NPY_INT32 ||
        !PyArray_SAMESHAPE(src, dst) || !PyArray_ISWRITEABLE(dst))
        return 0;
    // A fresh FieldReader is made per call, so it learns the element class on its first element.
    FieldReader index(*k.index);
    auto put = [&index](PyObject *o, char *to) {
        long long x;
        // put fails for a null slot, a non-integer slot or a value outside int32. One failure
        // abandons the direct path for the whole array, and the general path then overwrites every
        // position.
        if (!o || !index.peek_int(o, &x) || x < INT32_MIN || x > INT32_MAX) return false;
        int32_t v = (int32_t)x;
        memcpy(to, &v, sizeof v);
        return true;
    };
    npy_intp n = PyArray_SIZE(src);
    // An empty source leaves the result complete as it was allocated.
    if (n == 0) return 1;
    // When both arrays are C-contiguous, the i-th object pointer maps to the i-th int32 by
    // position alone.
    if (PyArray_IS_C_CONTIGUOUS(src) && PyArray_IS_C_CONTIGUOUS(dst)) {
        PyObject **from = (PyObject **)PyArray_DATA(src);
        int32_t *to = (int32_t *)PyArray_DATA(dst);
        // A class whose objects keep the index in a 64-bit slot is learnt once: no code runs
        // that could change it. Other objects are read one by one.
        PyTypeObject *t = nullptr;
        Py_ssize_t at = 0;
        // other() records a class whose index is an exact 64-bit slot. Later elements of that
        // class are then read with a plain copy, skipping the FieldReader checks.
        auto other = [&](PyObject *o, long long *x) {
            if (!o) return false;
            if (Py_ssize_t off = index.int64_offset(Py_TYPE(o)); off >= 0) {
                t = Py_TYPE(o);
                at = off;
            }
            return index.peek_int(o, x);
        };
        // elements lie apart from the array: fetching ahead hides the wait for each of them
        constexpr npy_intp ahead = 64;
        for (npy_intp i = 0; i < n; i++) {
            // The prefetch, a GCC and Clang builtin, only hints that the object 64 positions ahead
            // will be needed. It has no effect on the result.
            if (i + ahead < n) __builtin_prefetch(from[i + ahead]);
            PyObject *o = from[i];
            long long x;
            // t starts null, so the first element always goes through other().
            if (o && Py_TYPE(o) == t) [[likely]] memcpy(&x, (const char *)o + at, sizeof x);
            else if (!other(o, &x)) return 0;
            // A 64-bit index such as 2**31 ends the direct path; numpy's conversion in the general
            // path then raises for it.
            if (x < INT32_MIN || x > INT32_MAX) return 0;
            to[i] = (int32_t)x;
        }
        return 1;
    }
    PyArrayObject *ops[2] = {src, dst};
    npy_uint32 op_flags[2] = {NPY_ITER_READONLY, NPY_ITER_WRITEONLY};
    // Strided arrays: numpy's two-operand iterator walks source and destination in a shared order
    // without casting, and np::drive stops at the callback's first nonzero return.
    NpyIter *it = NpyIter_MultiNew(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP,
                                   NPY_KEEPORDER, NPY_NO_CASTING, op_flags, nullptr);
    int rc = np::drive(it, 2, [&](char **p) { return put(*(PyObject **)p[0], p[1]) ? 0 : 1; });
    // drive's result maps as follows: negative gives -1 (error), 0 gives 1 (every index placed),
    // and a stop by put gives 0 (general path).
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
}

// The result has the element array's shape and memory order with dtype int32. A container that is
// not an array gets numpy.empty_like(arr, dtype=int32) instead.
PyObject *handle_idxarr(const HandleKind &k, PyObject *self) {
    if (!np::ensure()) return nullptr;
    PyRef arr = k.arr->get(self);
    if (!arr) return nullptr;
    PyRef result;
    if (PyArray_Check(arr.get())) {
        // PyArray_NewLikeArray takes over the descr reference, and subok 1 keeps an ndarray
        // subclass.
        result = steal(PyArray_NewLikeArray((PyArrayObject *)arr.get(), NPY_KEEPORDER,
                                            PyArray_DescrFromType(NPY_INT32), 1));
    } else {
        PyRef empty_like = numpy_attr("empty_like"), int32 = numpy_attr("int32");
        if (!empty_like || !int32) return nullptr;
        PyRef kw = steal(Py_BuildValue("{s:O}", "dtype", int32.get()));
        PyRef args = steal(PyTuple_Pack(1, arr.get()));
        if (!kw || !args) return nullptr;
        result = steal(PyObject_Call(empty_like.get(), args.get(), kw.get()));
    }
    if (!result) return nullptr;
    // The attribute is read again after the result exists, so the indices come from its value as
    // it is now.
    arr = k.arr->get(self);
    if (!arr) return nullptr;
    if (PyArray_Check(arr.get()) && PyArray_Check(result.get())) {
        int direct = idxarr_direct(k, (PyArrayObject *)arr.get(), (PyArrayObject *)result.get());
        if (direct < 0) return nullptr;
        if (direct) return result.release();
    }
    // General path: each element's index attribute is read by full lookup, in row-major order.
    PyRef list = steal(PyList_New(0));
    if (!list) return nullptr;
    int rc = visit_elements(arr.get(), [&](PyObject *e) {
        PyRef ix = k.index->get(e);
        return ix ? PyList_Append(list.get(), ix.get()) : -1;
    });
    if (rc) return nullptr;
    // Plain ints in range go straight into the buffer; anything else takes numpy's
    // own assignment below, with its conversions and errors.
    PyArrayObject *out = PyArray_Check(result.get()) ? (PyArrayObject *)result.get() : nullptr;
    Py_ssize_t n = PyList_GET_SIZE(list.get());
    // Only an array proven writeable: empty_like of a foreign array may hand back anything.
    if (out && PyArray_TYPE(out) == NPY_INT32 && PyArray_IS_C_CONTIGUOUS(out) &&
        PyArray_ISWRITEABLE(out) && PyArray_SIZE(out) == n) {
        auto *dst = static_cast<int32_t *>(PyArray_DATA(out));
        Py_ssize_t i = 0;
        // Stops at the first value that is not an exact int in int32 range. For example, [1, 2,
        // numpy.int64(3)] stops at position 2, and numpy's flat assignment below then writes every
        // position again.
        for (; i < n; i++) {
            PyObject *v = PyList_GET_ITEM(list.get(), i);
            if (!PyLong_CheckExact(v)) break;
            int overflow = 0;
            long x = PyLong_AsLongAndOverflow(v, &overflow);
            if (overflow || x < INT32_MIN || x > INT32_MAX) break;
            dst[i] = (int32_t)x;
        }
        if (i == n) return result.release();
    }
    // result.flat[:] = list lets numpy decide each conversion and raise its own error.
    PyRef flat = keys::flat.get(result.get());
    PyRef all = steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!flat || !all || PyObject_SetItem(flat.get(), all.get(), list.get()) < 0) return nullptr;
    return result.release();
}

// ---- attribute routing ----

PyObject *handle_getattr(const HandleKind &, PyObject *self, PyObject *name) {
    // A handle's own state lives under "_" names; one that is missing (a handle made without
    // its constructor, as copying and unpickling do) must not recurse through getAttr.
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
        PyUnicode_READ_CHAR(name, 0) == '_') {
        // The message mirrors Python's default AttributeError text, naming the instance's type.
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     Py_TYPE(self)->tp_name, name);
        return nullptr;
    }
    // A member of the class got here because its getter raised AttributeError (its state is
    // not an array): the getter's own error is raised again, since getAttr may read that very
    // member and would come back here without end.
    if (PyUnicode_CheckExact(name) && _PyType_Lookup(Py_TYPE(self), name))
        return PyObject_GenericGetAttr(self, name);
    // Every other name becomes self.getAttr(name), the whole-array solver read. It is called as a
    // method, so an override in a subclass is used.
    PyObject *key = keys::getAttr.key();
    if (!key) return nullptr;
    PyObject *args[2] = {self, name};
    return PyObject_VectorcallMethod(key, args, 2, nullptr);
}

// Decides the way name[0] == '_' would. An empty str raises IndexError just as indexing would, and
// any non-str is indexed at 0 and compared by ==.
PyObject *handle_setattr(const HandleKind &, PyObject *self, PyObject *name, PyObject *value) {
    int underscore;
    if (PyUnicode_CheckExact(name)) {
        if (PyUnicode_GET_LENGTH(name) == 0) {
            PyErr_SetString(PyExc_IndexError, "string index out of range");
            return nullptr;
        }
        underscore = PyUnicode_READ_CHAR(name, 0) == '_';
    } else {
        PyRef zero = steal(PyLong_FromLong(0));
        if (!zero) return nullptr;
        PyRef first = steal(PyObject_GetItem(name, zero.get()));
        if (!first) return nullptr;
        PyRef us = steal(PyUnicode_FromString("_"));
        if (!us) return nullptr;
        underscore = PyObject_RichCompareBool(first.get(), us.get(), Py_EQ);
        if (underscore < 0) return nullptr;
    }
    // Names starting with an underscore are stored into the instance's __dict__ mapping and never
    // reach the solver.
    if (underscore) {
        PyRef d = keys::dict.get(self);
        if (!d || PyObject_SetItem(d.get(), name, value) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // Every other name becomes self.setAttr(name, value). Its result is discarded, and None is
    // returned.
    PyObject *key = keys::setAttr.key();
    if (!key) return nullptr;
    PyObject *args[3] = {self, name, value};
    PyRef r = steal(PyObject_VectorcallMethod(key, args, 3, nullptr));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// ---- whole-array attribute access ----

// numpy.array([]).reshape(self.shape): what a handle without a model reads.
static PyObject *empty_read(PyObject *self) {
    // The shape is read through the handle's own shape attribute, and the empty float64 array is
    // reshaped to it by numpy.
    PyRef shape = keys::shape.get(self);
    if (!shape) return nullptr;
    npy_intp zero = 0;
    PyRef empty = steal(PyArray_SimpleNew(1, &zero, NPY_DOUBLE));
    PyObject *reshape = k_reshape.key();
    if (!empty || !reshape) return nullptr;
    return PyObject_CallMethodOneArg(empty.get(), reshape, shape.get());
}

// Attribute information of `attrname`, its element kind checked against the handle's.
static bool attr_info(const HandleKind &k, PyObject *self, PyObject *attrname,
                      const char *owner, PyRef info[3]) {
    // _getattrinfo(self, attrname) must give exactly three items. info[0] is the type passed to
    // the list functions and to read_result, info[1] is compared with the kind's typeenum, and
    // info[2] is compared with 0 by setAttr. A kind mismatch reads as a missing attribute of
    // owner.
    PyRef r = call_global(names::_getattrinfo, {self, attrname});
    if (!r || !unpack_exact(r.get(), info, 3, SurplusText::expected_only)) return false;
    int same = equals_long(info[1].get(), k.typeenum);
    if (same < 0) return false;
    if (!same) {
        raise_no_attribute(owner, attrname);
        return false;
    }
    return true;
}

// The list the library read, as an array of the attribute's dtype in the handle's shape.
static PyObject *read_result(PyObject *self, PyObject *values, PyObject *attrtype) {
    // attrtype is matched against 0 to 3 by Python ==. Code 0 gives dtype U1, 1 gives int32, 2
    // gives float64, and anything else gives object; for example, 2 with a list of floats is
    // filled in C.
    int code = -1;
    for (int c = 0; c < 4 && code < 0; c++) {
        int eq = equals_long(attrtype, c);
        if (eq < 0) return nullptr;
        if (eq) code = c;
    }
    PyRef arr;
    if ((code == 1 || code == 2) && PyList_CheckExact(values)) {
        // numbers straight from the bridge: fill the array without numpy's type discovery
        npy_intp n = PyList_GET_SIZE(values);
        arr = steal(PyArray_SimpleNew(1, &n, code == 2 ? NPY_FLOAT64 : NPY_INT32));
        if (!arr) return nullptr;
        char *p = PyArray_BYTES((PyArrayObject *)arr.get());
        // The loop ends as soon as arr has been reset.
        for (npy_intp i = 0; i < n && arr; i++) {
            PyObject *v = PyList_GET_ITEM(values, i);
            if (code == 2 && PyFloat_CheckExact(v)) {
                ((double *)p)[i] = PyFloat_AS_DOUBLE(v);
                continue;
            }
            if (code == 1 && PyLong_CheckExact(v)) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
                if (!overflow && x >= INT32_MIN && x <= INT32_MAX) {
                    ((int32_t *)p)[i] = (int32_t)x;
                    continue;
                }
                PyErr_Clear();
            }
            // One unusual value drops the partly filled array, and the whole list goes to
            // numpy.array with the dtype.
            arr.reset();  // anything unusual: numpy decides
        }
    }
    if (!arr) {
        PyRef dtype;
        if (code == 0) dtype = steal(PyUnicode_FromString("U1"));
        else if (code == 1) dtype = numpy_attr("int32");
        else if (code == 2) dtype = numpy_attr("float64");
        else dtype = steal(PyUnicode_FromString("object"));
        PyRef array = numpy_attr("array");
        if (!dtype || !array) return nullptr;
        PyRef args = steal(PyTuple_Pack(1, values));
        PyRef kw = steal(Py_BuildValue("{s:O}", "dtype", dtype.get()));
        if (!args || !kw) return nullptr;
        arr = steal(PyObject_Call(array.get(), args.get(), kw.get()));
        if (!arr) return nullptr;
    }
    // The result is reshaped to self.shape; numpy's reshape error, if any, passes through.
    PyRef shape = keys::shape.get(self);
    PyObject *reshape = k_reshape.key();
    if (!shape || !reshape) return nullptr;
    return PyObject_CallMethodOneArg(arr.get(), reshape, shape.get());
}

// No model gives the empty read without calling the library. Otherwise the order is: attribute
// check (which may refuse), every element's index, the general-constraint refusals, the bridge
// read, then conversion.
PyObject *handle_getAttr(const HandleKind &k, PyObject *self, PyObject *attrname) {
    if (!np::ensure()) return nullptr;
    PyRef cmodel = keys::cmodel.get(self);
    if (!cmodel) return nullptr;
    if (cmodel.get() == Py_None) return empty_read(self);
    PyRef info[3];
    if (!attr_info(k, self, attrname, k.get_owner, info)) return nullptr;
    IndexPass pass;
    if (!index_pass(k, self, cmodel.get(), pass)) return nullptr;
    if (k.gen_checks && !check_gen_membership(pass)) return nullptr;
    PyRef values =
        call_list_function(names::_gettypedattrlist, pass, self, attrname, info[0].get());
    if (!values) return nullptr;
    return read_result(self, values.get(), info[0].get());
}

// list(arr.flat), except that numbers of the plain numeric dtypes come as Python numbers: the
// bridge converts either to the same C value, and numpy scalars cost several times more to make.
static PyRef flat_values(PyArrayObject *a) {
    // Plain means an object array, or bool, signed, unsigned or float data other than long double.
    // For example, complex or string data gives arr.flat's numpy scalars.
    PyArray_Descr *d = PyArray_DESCR(a);
    bool plain = PyArray_TYPE(a) == NPY_OBJECT ||
                 ((d->kind == 'b' || d->kind == 'i' || d->kind == 'u' || d->kind == 'f') &&
                  PyArray_TYPE(a) != NPY_LONGDOUBLE);
    if (!plain) {
        PyRef flat = keys::flat.get((PyObject *)a);
        return flat ? steal(PySequence_List(flat.get())) : PyRef{};
    }
    // float64 goes as one flat array: the bridge reads it in place, as it would read floats
    if (PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_ISNBO(d->byteorder))
        return steal(PyArray_Ravel(a, NPY_CORDER));
    npy_intp n = PyArray_SIZE(a);
    PyRef list = steal(PyList_New(n));
    if (!list || n == 0) return list;
    // C order matches the row-major order of arr.flat.
    NpyIter *it = NpyIter_New(a, NPY_ITER_READONLY | NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP,
                              NPY_CORDER, NPY_NO_CASTING, nullptr);
    if (!it) return {};
    NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it, nullptr);
    if (!next) {
        NpyIter_Deallocate(it);
        return {};
    }
    char **data = NpyIter_GetDataPtrArray(it);
    npy_intp *stride = NpyIter_GetInnerStrideArray(it);
    npy_intp *size = NpyIter_GetInnerLoopSizePtr(it);
    bool f8 = PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_ISNBO(d->byteorder);
    npy_intp k = 0;
    bool ok = true;
    do {
        char *p = data[0];
        // k < n guards the list's bounds, and ok ends the walk at the first failed conversion.
        for (npy_intp i = 0; i < *size && ok && k < n; i++, p += stride[0]) {
            double x;
            PyObject *v;
            if (f8) {
                memcpy(&x, p, sizeof x);
                v = PyFloat_FromDouble(x);
            } else {
                // GETITEM gives a Python bool, int or float for the plain kinds, and the stored
                // object for an object array.
                v = PyArray_GETITEM(a, p);
            }
            if (!v) ok = false;
            else PyList_SET_ITEM(list.get(), k++, v);
        }
    } while (ok && next(it));
    NpyIter_Deallocate(it);
    // On failure the partly filled list is dropped along with its slots.
    return ok ? list : PyRef{};
}

// A dict, or any other collections.abc.Mapping; 1, 0 or -1 with an error set.
static int is_mapping(PyObject *value) {
    if (PyDict_Check(value)) return 1;
    PyRef mapping = import_from("collections.abc", "Mapping");
    return mapping ? PyObject_IsInstance(value, mapping.get()) : -1;
}

// One value per element, row-major, from the forms setAttr accepts.
static PyRef value_list(PyObject *self, PyObject *value) {
    // Forms are tried in this order: str, ndarray, scalar, mapping, iterable. Each accepted form
    // yields exactly n values, or raises.
    PyRef size = keys::size.get(self);
    if (!size) return {};
    // size is converted to Py_ssize_t, and a size beyond it raises OverflowError.
    Py_ssize_t n = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return {};

    int isstr = truth_of_global_call(names::_isstr, value);
    if (isstr < 0) return {};
    // A string is repeated as it is, with no float conversion.
    if (isstr) return repeat_list(value, n);

    if (PyArray_Check(value)) {
        // A one-element array stands for every element whatever its shape; for example,
        // numpy.array([[3]]) gives 3.0 repeated n times.
        if (PyArray_SIZE((PyArrayObject *)value) == 1) {
            PyRef one = steal(PyObject_CallMethodNoArgs(value, keys::item.key()));
            if (!one) return {};
            PyRef f = steal(PyNumber_Float(one.get()));
            return f ? repeat_list(f.get(), n) : PyRef{};
        }
        PyRef vshape = keys::shape.get(value), sshape = keys::shape.get(self);
        if (!vshape || !sshape) return {};
        // Shapes are compared by Python !=, so (2, 3) against (3, 2) is a mismatch.
        int differ = PyObject_RichCompareBool(vshape.get(), sshape.get(), Py_NE);
        if (differ < 0) return {};
        if (differ) {
            PyErr_SetString(PyExc_AttributeError, "Shape mismatch");
            return {};
        }
        return flat_values((PyArrayObject *)value);
    }

    int isscalar = truth_of_global_call(names::_isscalar, value);
    if (isscalar < 0) return {};
    if (isscalar) {
        PyRef f = steal(PyNumber_Float(value));
        return f ? repeat_list(f.get(), n) : PyRef{};
    }

    // A mapping iterates over its keys, which would be written as the values.
    int ismap = is_mapping(value);
    if (ismap < 0) return {};
    if (ismap) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' is a mapping: use scalar or ndarray to set attribute",
                     Py_TYPE(value)->tp_name);
        return {};
    }
    PyRef iterable = names::Iterable.get();
    if (!iterable) return {};
    int isiter = PyObject_IsInstance(value, iterable.get());
    if (isiter < 0) return {};
    if (isiter) {
        PyRef list = steal(PySequence_List(value));
        if (!list) return {};
        Py_ssize_t len = PyList_GET_SIZE(list.get());
        // one item stands for every element, whatever iterable carried it
        if (len == 1) return repeat_list(PyList_GET_ITEM(list.get(), 0), n);
        PyRef sshape = keys::shape.get(self);
        if (!sshape) return {};
        // Only a one-dimensional handle takes more than one item, and then only as many as its
        // length. For example, shape (4,) with four items passes, while shape (2, 2) with four
        // items is a mismatch.
        Py_ssize_t nd = PyObject_Size(sshape.get());
        if (nd < 0) return {};
        int differ = 1;
        if (nd == 1) {
            PyRef first = steal(PySequence_GetItem(sshape.get(), 0));
            PyRef plen = steal(PyLong_FromSsize_t(len));
            if (!first || !plen) return {};
            differ = PyObject_RichCompareBool(first.get(), plen.get(), Py_NE);
            if (differ < 0) return {};
        }
        if (differ) {
            PyErr_SetString(PyExc_AttributeError, "Shape mismatch");
            return {};
        }
        return list;
    }
    // Reached by any value that is neither a str, an array, a scalar nor an iterable.
    PyErr_SetString(PyExc_AttributeError, "Use scalar or ndarray to set attribute");
    return {};
}

PyObject *handle_setAttr(const HandleKind &k, PyObject *self, PyObject *attrname,
                         PyObject *value) {
    if (!np::ensure()) return nullptr;
    PyRef cmodel = keys::cmodel.get(self);
    if (!cmodel) return nullptr;
    // A handle without a model accepts the write and does nothing.
    if (cmodel.get() == Py_None) Py_RETURN_NONE;
    PyRef info[3];
    if (!attr_info(k, self, attrname, k.set_owner, info)) return nullptr;
    // info[2] equal to 0 marks an attribute that cannot be set.
    int fixed = equals_long(info[2].get(), 0);
    if (fixed < 0) return nullptr;
    if (fixed) {
        raise_attribute_error(concat3("Attribute '", attrname, "' cannot be set"));
        return nullptr;
    }
    // Values are built before the index pass, so errors in the value's form are reported before
    // any membership error.
    PyRef values = value_list(self, value);
    if (!values) return nullptr;
    IndexPass pass;
    if (!index_pass(k, self, cmodel.get(), pass)) return nullptr;
    if (k.gen_checks && !check_gen_membership(pass)) return nullptr;
    PyRef r = call_list_function(names::_settypedattrlist, pass, self, attrname, info[0].get(),
                                 values.get());
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// No index pass and no element checks are done; the name goes straight to _prefetchattr along with
// self.
PyObject *handle_prefetchAttr(const HandleKind &, PyObject *self, PyObject *attrname) {
    PyRef cmodel = keys::cmodel.get(self);
    if (!cmodel) return nullptr;
    if (cmodel.get() == Py_None) Py_RETURN_NONE;
    PyRef r = call_global(names::_prefetchattr, {self, attrname});
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// Combines the class's dir, the keys of the instance __dict__ and the library's attributes for the
// handle's model and kind. A set removes duplicates, and the list is sorted. _attrlist's result
// must support + with a list.
PyObject *handle_dir(const HandleKind &, PyObject *self) {
    PyRef cmodel = keys::cmodel.get(self);
    if (!cmodel) return nullptr;
    PyRef typeenum = keys::typeenum.get(self);
    if (!typeenum) return nullptr;
    PyRef attrs = call_global(names::_attrlist, {cmodel.get(), typeenum.get()});
    if (!attrs) return nullptr;
    PyRef clsdir = steal(PyObject_Dir((PyObject *)Py_TYPE(self)));
    if (!clsdir) return nullptr;
    PyRef d = keys::dict.get(self);
    if (!d) return nullptr;
    PyRef keys_ = steal(PySequence_List(d.get()));
    if (!keys_) return nullptr;
    PyRef both = steal(PyNumber_Add(clsdir.get(), keys_.get()));
    if (!both) return nullptr;
    PyRef all = steal(PyNumber_Add(both.get(), attrs.get()));
    if (!all) return nullptr;
    PyRef unique = steal(PySet_New(all.get()));
    if (!unique) return nullptr;
    PyRef sorted = steal(PySequence_List(unique.get()));
    if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
    return sorted.release();
}

// ---- construction and indexing ----

PyObject *handle_getitem(const HandleKind &k, PyObject *self, PyObject *obj) {
    // Indexes the element array. A single element is wrapped by numpy's conversion into an array,
    // so the class is always built from an array; the class is called on the result each time.
    if (!np::ensure()) return nullptr;
    PyRef arr = k.arr->get(self);
    if (!arr) return nullptr;
    PyRef sub = steal(PyObject_GetItem(arr.get(), obj));
    if (!sub) return nullptr;
    PyRef elem = k.elem->get();
    if (!elem) return nullptr;
    int single = PyObject_IsInstance(sub.get(), elem.get());
    if (single < 0) return nullptr;
    if (single) {
        sub = steal(PyArray_FromAny(sub.get(), nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
        if (!sub) return nullptr;
    }
    PyRef cls = k.cls->get();
    if (!cls) return nullptr;
    return PyObject_CallOneArg(cls.get(), sub.get());
}

// Runs numpy.array(list, dtype=object), then checks each element with isinstance. The first
// failure raises ValueError quoting the element's format() text.
PyRef checked_object_array(const HandleKind &k, PyObject *list) {
    PyRef array = numpy_attr("array");
    if (!array) return {};
    PyRef args = steal(PyTuple_Pack(1, list));
    PyRef kw = steal(Py_BuildValue("{s:s}", "dtype", "object"));
    if (!args || !kw) return {};
    PyRef arr = steal(PyObject_Call(array.get(), args.get(), kw.get()));
    if (!arr) return {};
    // held for the loop: isinstance may run code that rebinds the name
    PyRef elem = k.elem->get();
    if (!elem) return {};
    int rc = visit_elements(arr.get(), [&](PyObject *e) {
        int ok = PyObject_IsInstance(e, elem.get());
        // 1 continues the walk; -1 passes isinstance's error on.
        if (ok) return ok < 0 ? -1 : 0;
        PyRef text = steal(PyObject_Format(e, nullptr));
        if (!text) return -1;
        char prefix[160];
        PyOS_snprintf(prefix, sizeof prefix, "%s.fromlist expects a list of %ss, '", k.clsname,
                      k.elemname);
        PyRef msg = concat3(prefix, text.get(), "' is not valid input");
        if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
        return -1;
    });
    if (rc) return {};
    return arr;
}

PyObject *constr_init(const HandleKind &k, PyObject *self, PyObject *arr) {
    if (!np::ensure()) return nullptr;
    ZVK_ASSERT(PyArray_Check(arr), nullptr);
    // The model comes from the first element, None for an empty array. It is stored before the
    // array.
    PyRef cmodel = first_cmodel(arr);
    if (!cmodel) return nullptr;
    if (keys::cmodel.set(self, cmodel.get()) < 0) return nullptr;
    if (k.arr->set(self, arr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *constr_fromlist(const HandleKind &k, PyObject *cls, PyObject *list) {
    if (!np::ensure()) return nullptr;
    PyRef arr = checked_object_array(k, list);
    if (!arr) return nullptr;
    return PyObject_CallOneArg(cls, arr.get());
}

PyObject *constr_count(const HandleKind &k, PyObject *self) {
    PyRef cmodel = keys::cmodel.get(self);
    if (!cmodel) return nullptr;
    if (cmodel.get() == Py_None) Py_RETURN_NONE;
    int count = 0;
    cmodel = keys::cmodel.get(self);
    if (!cmodel) return nullptr;
    // ptr_fn turns the model object into the library pointer, and an error it sets is returned. A
    // null pointer without an error leaves count at its starting 0.
    void *model = ptr_fn(cmodel.get());
    if (PyErr_Occurred()) return nullptr;
    // the library's code is not examined: a failed query reports the count it left
    if (model) (void)ZVKgetintattr((ZVKmodel *)model, k.count_attr, &count);
    return PyLong_FromLong(count);
}

// Renders, for example, <MConstr (2, 3)>, formatted as "MConstr {}".format(shape). A handle
// without a model gets neither marker.
PyObject *constr_repr(const HandleKind &k, PyObject *self) {
    if (!np::ensure()) return nullptr;
    PyRef fmt = steal(PyUnicode_FromFormat("%s {}", k.clsname));
    PyRef shape = keys::shape.get(self);
    if (!fmt || !shape) return nullptr;
    PyRef base = steal(PyObject_CallMethodOneArg(fmt.get(), k_format.key(), shape.get()));
    if (!base) return nullptr;
    const char *update = "", *removed = "";
    PyRef cmodel = keys::cmodel.get(self);
    if (!cmodel) return nullptr;
    if (cmodel.get() != Py_None) {
        PyRef count;
        if (k.count_method) {
            PyRef name = steal(PyUnicode_InternFromString(k.count_method));
            if (!name) return nullptr;
            count = steal(PyObject_CallMethodNoArgs(self, name.get()));
            if (!count) return nullptr;
        }
        // The markers are read from the handle's own _idxarr result, compared element by element
        // through numpy.
        PyRef idx = steal(PyObject_CallMethodNoArgs(self, keys::idxarr.key()));
        if (!idx) return nullptr;
        PyRef m1 = steal(PyLong_FromLong(-1)), m2 = steal(PyLong_FromLong(-2));
        if (!m1 || !m2) return nullptr;
        PyRef eq = steal(PyObject_RichCompare(idx.get(), m1.get(), Py_EQ));
        if (!eq) return nullptr;
        int hit = numpy_any(eq.get());
        if (hit < 0) return nullptr;
        // The count is compared only when no -1 was found, since one hit already sets the marker.
        // Kinds without a count method skip that comparison.
        if (!hit && count) {
            // strictly above: an index equal to the count does not mark the handle
            PyRef gt = steal(PyObject_RichCompare(idx.get(), count.get(), Py_GT));
            if (!gt) return nullptr;
            hit = numpy_any(gt.get());
            if (hit < 0) return nullptr;
        }
        if (hit) update = " *awaiting model update*";
        // Any index of -2 or below marks the handle as having removed elements, independently of
        // the update marker.
        PyRef le = steal(PyObject_RichCompare(idx.get(), m2.get(), Py_LE));
        if (!le) return nullptr;
        hit = numpy_any(le.get());
        if (hit < 0) return nullptr;
        if (hit) removed = " (some removed)";
    }
    return PyUnicode_FromFormat("<%U%s%s>", base.get(), update, removed);
}

}  // namespace zvk::gridexpr
