// Module _util: library model and environment holders, the C functions _ptr and _library_text,
// small value tests.
#include <Python.h>

#include <cstring>
#include <vector>

#include "args.h"
#include "classbuild.h"
#include "imports.h"
#include "module.h"
#include "npy.h"
#include "pyref.h"
#include "zarvik.h"

using namespace zvk;

namespace {

// Pairs one library model with an environment created only for it. cmodel_dispose_now frees both
// together. model is null after disposal or a failed ZVKnewmodel, and env is null if load_env
// failed.
struct CModelObject {
    PyObject_HEAD
    ZVKenv *env;
    ZVKmodel *model;  // null once disposed
};

// Holds one library environment for the life of the object. env is null only when load_env failed
// during construction, and dealloc tests for that before freeing.
struct CEnvObject {
    PyObject_HEAD
    ZVKenv *env;
};

// Owned for the life of the process: the module is loaded once.
PyTypeObject *g_cmodel_type = nullptr;
// make_type sets both slots in exec_module. ptr reads them to recognise holder objects, so it is
// exported only after they are set.
PyTypeObject *g_cenv_type = nullptr;

// A str as the library takes it, UTF-8 without NUL bytes, which C strings cannot carry; in
// place, so the text lives as long as `s`.
const char *library_text(PyObject *s, Py_ssize_t *len) {
    // The type is checked first so that a non-str gets a TypeError naming its type. The UTF-8
    // conversion is not left to produce its own error.
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(s)->tp_name);
        return nullptr;
    }
    const char *text = PyUnicode_AsUTF8AndSize(s, len);
    // If the UTF-8 conversion fails, its exception stays set and null is returned. A str such as
    // "a\0b" converts with *len 3 and is refused here, because a C string would end after "a".
    if (text && memchr(text, '\0', (size_t)*len)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

// library_text of an argument, refused by its name.
const char *c_string(PyObject *s, const char *what) {
    // The type check is repeated here only so that the message names the argument. The length is
    // dropped: embedded NULs are already refused, so strlen on the result gives the same length.
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(s)->tp_name);
        return nullptr;
    }
    Py_ssize_t len;
    return library_text(s, &len);
}

// The package's error for a failed library call that reports through the environment.
void raise_env_error(int code, ZVKenv *env) {
    // If the import fails, its ImportError is the exception left set.
    PyRef cls = import_from("zarvikpy._exception", "ZarvikError");
    if (!cls) return;
    // With no environment, as when loading one failed, the message is empty and only the code is
    // informative.
    const char *msg = env ? ZVKgetenverrormsg(env) : "";
    // "replace" keeps invalid UTF-8 from the library from turning the error into a
    // UnicodeDecodeError.
    PyRef text = steal(PyUnicode_DecodeUTF8(msg, (Py_ssize_t)strlen(msg), "replace"));
    if (!text) return;
    PyRef codeobj = steal(PyLong_FromLong(code));
    if (!codeobj) return;
    PyRef exc = steal(PyObject_CallFunctionObjArgs(cls.get(), codeobj.get(), text.get(), nullptr));
    // The exception is built as ZarvikError(code, text) and raised under its own type. If building
    // it fails, that failure is the exception left set.
    if (exc) PyErr_SetObject((PyObject *)Py_TYPE(exc.get()), exc.get());
}

// A new library environment in *env; on failure *env is null and the error is raised.
bool load_env(ZVKenv **env) {
    // Zero from ZVKloadenv means success.
    int rc = ZVKloadenv(env);
    if (!rc) return true;
    *env = nullptr;
    // Out-of-memory becomes MemoryError. Any other code becomes a ZarvikError with no message,
    // since there is no environment to ask for one.
    if (rc == ZVK_ERR_OUT_OF_MEMORY)
        PyErr_NoMemory();
    else
        raise_env_error(rc, nullptr);
    return false;
}

// ---- CModel ----

PyObject *cmodel_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // name may be left out, and then the library gets an empty name.
    static Signature<1> sig{"CModel", {"name"}, 0};
    PyObject *v[1];
    if (!sig.parse_tuple(args, kwds, v)) return nullptr;
    const char *name = "";
    if (v[0] && !(name = c_string(v[0], "name"))) return nullptr;
    // tp_alloc zeroes the object, so env and model start null. On any early return, PyRef drops
    // self, and cmodel_dealloc then frees only what was made.
    PyRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *o = reinterpret_cast<CModelObject *>(self.get());
    if (!load_env(&o->env)) return nullptr;
    int rc = ZVKnewmodel(o->env, &o->model, name);
    if (rc) {
        // Cleared in case the failed call wrote into it, so dealloc never frees it.
        o->model = nullptr;
        raise_env_error(rc, o->env);
        return nullptr;  // dealloc frees the environment
    }
    return self.release();
}

// The model is freed before its environment. Nulling both makes a second dispose, and the dealloc
// after a dispose, do nothing.
void cmodel_dispose_now(CModelObject *o) {
    if (o->model) ZVKfreemodel(o->model);
    if (o->env) ZVKfreeenv(o->env);
    o->model = nullptr;
    o->env = nullptr;
}

// Instances of a heap type hold a reference to their type. That reference is read before tp_free
// and dropped after it.
void cmodel_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    cmodel_dispose_now(reinterpret_cast<CModelObject *>(self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Takes no arguments besides self and may be called any number of times.
PyObject *cmodel_dispose(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"dispose", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    cmodel_dispose_now(reinterpret_cast<CModelObject *>(self));
    Py_RETURN_NONE;
}

// Refuses a disposed model rather than returning 0 for the null pointer.
PyObject *cmodel_address(PyObject *self, void *) {
    auto *o = reinterpret_cast<CModelObject *>(self);
    if (!o->model) {
        PyErr_SetString(PyExc_ValueError, "Model has been disposed");
        return nullptr;
    }
    return PyLong_FromVoidPtr(o->model);
}

// dispose is the only method.
PyMethodDef cmodel_methods[] = {
    {"dispose", (PyCFunction)(void (*)())cmodel_dispose, METH_FASTCALL | METH_KEYWORDS,
     "Frees the library model and its environment; the holder can no longer be used."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cmodel_getset[] = {
    {"address", cmodel_address, nullptr, "The library model pointer as an int.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new and tp_dealloc are the only slots that touch the library.
PyType_Slot cmodel_slots[] = {
    {Py_tp_new, (void *)cmodel_new},
    {Py_tp_dealloc, (void *)cmodel_dealloc},
    {Py_tp_methods, cmodel_methods},
    {Py_tp_getset, cmodel_getset},
    {Py_tp_doc, (void *)"CModel(name=\"\")\n--\n\nHolds one library model in an environment of its own."},
    {0, nullptr},
};

// With no Py_TPFLAGS_BASETYPE the type cannot be subclassed, and IMMUTABLETYPE stops its
// attributes from being reassigned.
PyType_Spec cmodel_spec{"zarvikpy._util.CModel", sizeof(CModelObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, cmodel_slots};

// ---- CEnv ----

PyObject *cenv_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // CEnv takes no arguments.
    static Signature<0> sig{"CEnv", {}, 0};
    if (!sig.parse_tuple(args, kwds, nullptr)) return nullptr;
    PyRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *o = reinterpret_cast<CEnvObject *>(self.get());
    // On failure env is null, so cenv_dealloc skips ZVKfreeenv.
    if (!load_env(&o->env)) return nullptr;
    return self.release();
}

void cenv_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    auto *o = reinterpret_cast<CEnvObject *>(self);
    if (o->env) ZVKfreeenv(o->env);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// CEnv has no dispose, so a constructed holder always reports a real environment here.
PyObject *cenv_address(PyObject *self, void *) {
    return PyLong_FromVoidPtr(reinterpret_cast<CEnvObject *>(self)->env);
}

PyGetSetDef cenv_getset[] = {
    {"address", cenv_address, nullptr, "The library environment pointer as an int.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot cenv_slots[] = {
    {Py_tp_new, (void *)cenv_new},
    {Py_tp_dealloc, (void *)cenv_dealloc},
    {Py_tp_getset, cenv_getset},
    {Py_tp_doc, (void *)"CEnv()\n--\n\nHolds one library environment."},
    {0, nullptr},
};

PyType_Spec cenv_spec{"zarvikpy._util.CEnv", sizeof(CEnvObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, cenv_slots};

// ---- C function table ----

// None gives a null pointer without an error; every other failure leaves an exception set.
void *ptr(PyObject *o) {
    // Exported to other C code. Callers must check PyErr_Occurred to tell None, which sets no
    // error, from a disposed model or a wrong type, which both also return null.
    if (o == Py_None) return nullptr;
    if (PyObject_TypeCheck(o, g_cmodel_type)) {
        ZVKmodel *m = reinterpret_cast<CModelObject *>(o)->model;
        if (!m) PyErr_SetString(PyExc_ValueError, "Model has been disposed");
        return m;
    }
    // A CEnv's env is never null once constructed, so no error check is needed.
    if (PyObject_TypeCheck(o, g_cenv_type)) return reinterpret_cast<CEnvObject *>(o)->env;
    PyErr_Format(PyExc_TypeError, "expected a CModel, a CEnv or None, not %.200s",
                 Py_TYPE(o)->tp_name);
    return nullptr;
}

// ---- functions ----

// True for values that float() converts: Python and numpy real numbers and booleans.
bool is_scalar(PyObject *x, bool *ok) {
    *ok = true;
    // bool is tested with float because it is an int subclass that would otherwise take the
    // overflow path below.
    if (PyFloat_Check(x) || PyBool_Check(x)) return true;
    // An int within long long is always convertible. A larger one counts only if it fits a double:
    // 2**70 gives about 1.18e21 and is accepted, while 10**400 raises OverflowError, which is
    // cleared and gives false.
    if (PyLong_Check(x)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(x, &overflow);
        if (!overflow) return true;
        double d = PyLong_AsDouble(x);
        if (d == -1.0 && PyErr_Occurred()) {
            // Any error other than OverflowError stays set and is reported through *ok.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return *ok = false;
            PyErr_Clear();
            return false;
        }
        return true;
    }
    // Common non-numbers are refused before numpy has to be loaded.
    if (PyUnicode_Check(x) || PyBytes_Check(x) || x == Py_None || PyComplex_Check(x) ||
        PyTuple_Check(x) || PyList_Check(x) || PyDict_Check(x))
        return false;
    // If np::ensure fails, is_scalar reports failure through *ok.
    if (!np::ensure()) return *ok = false;
    // Arrays, including zero-dimensional ones, are not scalars here.
    if (PyArray_Check(x)) return false;
    if (PyArray_IsScalar(x, Bool) || PyArray_IsScalar(x, Floating)) return true;
    // numpy counts timedelta64 as an integer type, so it is excluded explicitly.
    return PyArray_IsScalar(x, Integer) && !PyArray_IsScalar(x, Timedelta);
}

PyObject *fn_isscalar(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_isscalar", {"x"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    bool ok;
    bool r = is_scalar(v[0], &ok);
    // ok false means is_scalar left an exception set.
    if (!ok) return nullptr;
    return PyBool_FromLong(r);
}

PyObject *fn_isstr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_isstr", {"x"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // str subclasses also count as strings.
    return PyBool_FromLong(PyUnicode_Check(v[0]));
}

PyObject *fn_stringtobytes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_stringtobytes", {"s"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    Py_ssize_t len;
    // Goes through library_text, so embedded NULs are refused exactly as they are for library
    // calls.
    const char *text = library_text(v[0], &len);
    return text ? PyBytes_FromStringAndSize(text, len) : nullptr;
}

PyObject *fn_bytestostring(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_bytestostring", {"b"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // bytes and bytearray are both accepted. Strict decoding makes invalid UTF-8 raise
    // UnicodeDecodeError.
    if (PyBytes_Check(v[0]))
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v[0]), PyBytes_GET_SIZE(v[0]), nullptr);
    if (PyByteArray_Check(v[0]))
        return PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(v[0]), PyByteArray_GET_SIZE(v[0]), nullptr);
    return PyErr_Format(PyExc_TypeError, "expected bytes, not %.200s", Py_TYPE(v[0])->tp_name);
}

// Same shape and the very same cell objects at every position; anything else is a mismatch.
PyObject *fn_all_refs_match(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_all_refs_match", {"target", "source"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!np::ensure()) return nullptr;
    // Non-arrays give False rather than an error.
    if (!PyArray_Check(v[0]) || !PyArray_Check(v[1])) Py_RETURN_FALSE;
    auto *a = reinterpret_cast<PyArrayObject *>(v[0]);
    auto *b = reinterpret_cast<PyArrayObject *>(v[1]);
    // Only object arrays hold references that can be compared by identity.
    if (PyArray_TYPE(a) != NPY_OBJECT || PyArray_TYPE(b) != NPY_OBJECT) Py_RETURN_FALSE;
    if (!PyArray_SAMESHAPE(a, b)) Py_RETURN_FALSE;
    // Empty arrays of equal shape match trivially. Returning here also avoids building an iterator
    // over zero elements.
    if (PyArray_SIZE(a) == 0) Py_RETURN_TRUE;
    PyArrayObject *ops[2] = {a, b};
    npy_uint32 op_flags[2] = {NPY_ITER_READONLY, NPY_ITER_READONLY};
    // REFS_OK is needed to iterate object arrays. EXTERNAL_LOOP hands out strided chunks that the
    // inner loop walks, and NO_CASTING keeps the data pointers on the raw PyObject* cells.
    NpyIter *it = NpyIter_MultiNew(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, NPY_KEEPORDER,
                                   NPY_NO_CASTING, op_flags, nullptr);
    if (!it) return nullptr;
    NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it, nullptr);
    if (!next) {
        NpyIter_Deallocate(it);
        return nullptr;
    }
    // next() updates these arrays in place, so they are fetched once before the loop.
    char **data = NpyIter_GetDataPtrArray(it);
    npy_intp *stride = NpyIter_GetInnerStrideArray(it);
    npy_intp *size = NpyIter_GetInnerLoopSizePtr(it);
    bool same = true;
    do {
        char *p = data[0], *q = data[1];
        // Stops at the first cell whose two objects differ, and the outer loop then ends as well.
        for (npy_intp i = 0, n = *size; i < n && same; i++, p += stride[0], q += stride[1])
            same = *reinterpret_cast<PyObject **>(p) == *reinterpret_cast<PyObject **>(q);
    } while (same && next(it));
    // The iterator is freed on both outcomes before the result is returned.
    NpyIter_Deallocate(it);
    return PyBool_FromLong(same);
}

// The table has no sentinel entry; exec_module walks it with a range-for.
PyMethodDef functions[] = {
    ZVK_FN("_isscalar", fn_isscalar, "True for a real number (Python or numpy) or a bool."),
    ZVK_FN("_isstr", fn_isstr, "True for one string value."),
    ZVK_FN("_stringtobytes", fn_stringtobytes, "A str as UTF-8 bytes for the library."),
    ZVK_FN("_bytestostring", fn_bytestostring, "UTF-8 bytes from the library as a str."),
    ZVK_FN("_all_refs_match", fn_all_refs_match,
           "True when two object arrays of one shape hold the very same objects."),
};

// Keeps a second strong reference in the global slot so ptr can use the type for the rest of the
// process. The returned reference is used to add the type to the module.
PyRef make_type(PyObject *m, PyType_Spec *spec, PyTypeObject **slot) {
    PyRef t = steal(PyType_FromModuleAndSpec(m, spec, nullptr));
    if (!t) return {};
    *slot = reinterpret_cast<PyTypeObject *>(Py_NewRef(t.get()));
    return t;
}

int exec_module(PyObject *m) {
    // The types are created first, since ptr, which is exported below, depends on the global
    // slots.
    PyRef cmodel = make_type(m, &cmodel_spec, &g_cmodel_type);
    if (!cmodel || PyModule_AddObjectRef(m, "CModel", cmodel.get()) < 0) return -1;
    PyRef cenv = make_type(m, &cenv_spec, &g_cenv_type);
    if (!cenv || PyModule_AddObjectRef(m, "CEnv", cenv.get()) < 0) return -1;
    for (PyMethodDef &d : functions)
        if (add_function(m, &d) < 0) return -1;
    // Each C function is exported with a signature string describing its C type.
    if (export_cfunction(m, "_ptr", (void *)ptr, "void *(PyObject *)") < 0 ||
        export_cfunction(m, "_library_text", (void *)library_text,
                         "const char *(PyObject *, Py_ssize_t *)") < 0)
        return -1;
    // The namespace is a borrowed reference, so it is not released here.
    PyObject *ns = PyModule_GetDict(m);
    // The import of names from zarvikpy._util_py comes last, and its result is the module's
    // success or failure.
    return import_names(ns, "zarvikpy._util_py",
                        {"_broadcast_shapes", "_matmul_shape", "_axis_to_axeslist",
                         "_dense_matmul_kernel", "_sparse_right_matmul_kernel",
                         "_sparse_left_matmul_kernel"});
}

}  // namespace

ZVK_MODULE(_util, "zarvikpy._util", exec_module)
