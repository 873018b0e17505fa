// Test-only module exposing the shared layer's pieces to the test suite.
#include <Python.h>
#include "args.h"
#include "check.h"
#include "classbuild.h"
#include "imports.h"
#include "module.h"
#include "npy.h"
#include "pyref.h"

// Exposes the shared layer to Python tests: argument parsing through Signature, import_from,
// Global reads, C-function export and binding, import_type, ZVK_ASSERT, numpy object iteration and
// build_class. Most functions return what they parsed or produced so tests can check it. The
// module's name comes from ZVK_TESTMOD_NAME, and its minor version from ZVK_TESTMOD_MINOR unless
// that is left at its default, so one source can be built as several test modules. exec_module
// adds the functions, can fail on request, then fills the namespace and builds Demo. PyInit stores
// the definition in g_def so exec_on_new_object can run exec again.
#define ZVK_STR2(x) #x
#define ZVK_STR(x) ZVK_STR2(x)
// The two-level forms expand their argument first, so ZVK_STR(ZVK_TESTMOD_NAME) yields the
// configured name rather than the macro's own spelling.
#define ZVK_CAT2(a, b) a##b
#define ZVK_CAT(a, b) ZVK_CAT2(a, b)
#ifndef ZVK_TESTMOD_MINOR
#define ZVK_TESTMOD_MINOR PY_MINOR_VERSION
#endif

using namespace zvk;

namespace {

// For a build named _commontest, this gives "zarvikpy._commontest".
const char *const kFullName = "zarvikpy." ZVK_STR(ZVK_TESTMOD_NAME);
// Set in PyInit before module_init runs; only exec_on_new_object reads it.
PyModuleDef *g_def = nullptr;

// Null slots, meaning parameters that were not supplied, become None, so opt(1) returns (1, None,
// None). Each element gets its own reference because PyTuple_SET_ITEM takes the one it is given.
PyObject *pack(PyObject **vals, Py_ssize_t n) {
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = vals[i] ? vals[i] : Py_None;
        PyTuple_SET_ITEM(t, i, Py_NewRef(v));
    }
    return t;
}

// two(a, b)
PyObject *two(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"two", {"a", "b"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return pack(v, 2);
}

// opt(a, b=None, c=None)
PyObject *opt(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"opt", {"a", "b", "c"}, 1};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return pack(v, 3);
}

// star(*shape, order=None, *, need): collects positionals, keyword-only parameters
PyObject *star(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"star", {"order", "need"}, 0, 0, true, 0};
    PyObject *v[2], *rest = nullptr;
    if (!sig.parse(args, nargs, kw, v, &rest)) return nullptr;
    // steal takes ownership of the collected positionals; a null rest would show up as None in the
    // result.
    PyRef r = steal(rest);
    PyObject *all[3] = {r.get(), v[0], v[1]};
    return pack(all, 3);
}

// kwreq(a, *, key): a required keyword-only parameter
PyObject *kwreq(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"kwreq", {"a", "key"}, 1, 1, false, 1};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return pack(v, 2);
}

// tuple_form(a, b=None, c=None), called with a tuple and a dict as type slots are
PyObject *tuple_form(PyObject *, PyObject *args, PyObject *kwds) {
    static Signature<3> sig{"tuple_form", {"a", "b", "c"}, 1};
    PyObject *v[3];
    if (!sig.parse_tuple(args, kwds, v)) return nullptr;
    return pack(v, 3);
}

PyObject *import_from_fn(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"import_from", {"module", "name"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // Each conversion runs only if the one before succeeded, so a non-str argument returns null
    // with the conversion's error set.
    const char *m = PyUnicode_AsUTF8(v[0]), *n = m ? PyUnicode_AsUTF8(v[1]) : nullptr;
    if (!n) return nullptr;
    return import_from(m, n).release();
}

Global g_target("target");
PyObject *read_global(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<0> sig{"read_global", {}, 0};
    if (!sig.parse(args, nargs, kw, nullptr)) return nullptr;
    // Returns whatever the namespace's target is bound to at call time. exec sets it to None, and
    // tests can rebind it and read it again.
    return g_target.get().release();
}

double twice(double x) { return 2 * x; }

// Binds the named exported function through its signature string and calls it with 21.0; bound to
// twice, it returns 42.0.
PyObject *bind_fn(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"bind", {"module", "name", "signature"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    const char *m = PyUnicode_AsUTF8(v[0]), *n = m ? PyUnicode_AsUTF8(v[1]) : nullptr;
    const char *s = n ? PyUnicode_AsUTF8(v[2]) : nullptr;
    if (!s) return nullptr;
    double (*fn)(double) = nullptr;
    if (bind_cfunction(m, n, s, &fn) < 0) return nullptr;
    return PyFloat_FromDouble(fn(21.0));
}

PyObject *import_type_fn(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"import_type", {"module", "name", "size"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    const char *m = PyUnicode_AsUTF8(v[0]), *n = m ? PyUnicode_AsUTF8(v[1]) : nullptr;
    if (!n) return nullptr;
    Py_ssize_t size = PyLong_AsSsize_t(v[2]);
    // -1 with an error set means the conversion failed, for example on a non-int.
    if (size < 0 && PyErr_Occurred()) return nullptr;
    return (PyObject *)import_type(m, n, (size_t)size);
}

PyObject *failing_assert(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    // Exercises ZVK_ASSERT with a condition that is always false.
    ZVK_ASSERT(false, nullptr);
    Py_RETURN_NONE;
}

// Runs the module's initialisation on a second module object made from the same definition.
PyObject *exec_on_new_object(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 1) return PyErr_Format(PyExc_TypeError, "exec_on_new_object(spec)");
    // The create slot hands back the one module object, so make the second one directly.
    PyRef name = steal(PyObject_GetAttrString(args[0], "name"));
    if (!name) return nullptr;
    // Built directly instead of through the spec, since the create slot would return the existing
    // module object.
    PyRef other = steal(PyModule_NewObject(name.get()));
    if (!other) return nullptr;
    // Runs the same definition's exec on the fresh module, so tests can watch a second
    // initialisation.
    if (PyModule_ExecDef(other.get(), g_def) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *object_sum(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 1) return PyErr_Format(PyExc_TypeError, "object_sum(arr)");
    if (!np::ensure()) return nullptr;
    if (!PyArray_Check(args[0]) || PyArray_TYPE((PyArrayObject *)args[0]) != NPY_OBJECT)
        return PyErr_Format(PyExc_TypeError, "object array expected");
    // Starts from int 0 and adds each element in turn, so an object array of [1, 2.5, 3] sums to
    // 6.5. The callback returns -1 at the first failed addition.
    PyRef total = steal(PyLong_FromLong(0));
    int rc = np::for_each_object((PyArrayObject *)args[0], [&](PyObject **p) {
        total = steal(PyNumber_Add(total.get(), *p));
        return total ? 0 : -1;
    });
    if (rc < 0) return nullptr;
    return total.release();
}

// Members of the demonstration class, in namespace order.
PyObject *m_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"__init__", {"self", "value"}, 2};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (PyObject_SetAttrString(self, "_value", v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}
PyObject *m_value(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"value", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return PyObject_GetAttrString(self, "_value");
}
// Has the same body as the value property, but is reached as the method d.get() instead of the
// attribute d.value.
PyObject *m_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"get", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    return PyObject_GetAttrString(self, "_value");
}
// cls is the class itself, so make(v) is the same as Demo(v) and runs m_init.
PyObject *m_make(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"make", {"value"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    return PyObject_CallOneArg(cls, v[0]);
}
PyObject *m_static(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"twice", {"x"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // Doubles x with x + x, so it works for any type that supports addition, not only numbers.
    return PyNumber_Add(v[0], v[0]);
}
// Factory for the class attribute __array_priority__, which it sets to 100.
PyObject *make_priority() { return PyLong_FromLong(100); }

const Member demo_members[] = {
    attr("__array_priority__", make_priority),
    method("__init__", m_init),
    property("value", m_value, "The stored value."),
    classmethod("make", m_make, "ROUTINE:\n  make(value)\n"),
    staticmethod("twice", m_static, "Doubles x."),
    method("get", m_get, "ROUTINE:\n  get()\n"),
};

PyMethodDef functions[] = {
    ZVK_FN("two", two, nullptr),
    {"tuple_form", (PyCFunction)(void (*)())tuple_form, METH_VARARGS | METH_KEYWORDS, nullptr},
    ZVK_FN("opt", opt, nullptr),
    ZVK_FN("star", star, nullptr),
    ZVK_FN("kwreq", kwreq, nullptr),
    ZVK_FN("import_from", import_from_fn, nullptr),
    ZVK_FN("read_global", read_global, nullptr),
    ZVK_FN("bind", bind_fn, nullptr),
    ZVK_FN("import_type", import_type_fn, nullptr),
    ZVK_FN("failing_assert", failing_assert, nullptr),
    ZVK_FN("exec_on_new_object", exec_on_new_object, nullptr),
    ZVK_FN("object_sum", object_sum, nullptr),
};

int exec_module(PyObject *m) {
    // A module-level switch lets tests make the initialisation fail half way.
    PyObject *fail = PySys_GetObject("_zvk_commontest_fail");
    // Functions are added before the failure switch is checked, so a requested failure leaves a
    // module with functions but without pi, tau, target or Demo.
    for (PyMethodDef &d : functions)
        if (add_function(m, &d) < 0) return -1;
    if (fail && PyObject_IsTrue(fail)) {
        PyErr_SetString(PyExc_RuntimeError, "initialisation failed on request");
        return -1;
    }
    PyObject *ns = PyModule_GetDict(m);
    if (import_names(ns, "math", {"pi", "tau"}) < 0) return -1;
    if (PyDict_SetItemString(ns, "target", Py_None) < 0) return -1;
    // Records debug_enabled as it stood when the module was loaded.
    PyRef debug = steal(PyBool_FromLong(debug_enabled));
    if (PyDict_SetItemString(ns, "debug_at_load", debug.get()) < 0) return -1;
    // Exports twice under the same "double (double)" signature text that bind passes when it binds
    // it.
    if (export_cfunction(m, "twice", (void *)twice, "double (double)") < 0) return -1;
    ClassSpec spec{"Demo", kFullName, "\nA demonstration class.", nullptr, demo_members,
                   (Py_ssize_t)(sizeof demo_members / sizeof demo_members[0])};
    PyRef cls = build_class(spec);
    if (!cls || PyDict_SetItemString(ns, "Demo", cls.get()) < 0) return -1;
    return 0;
}

}  // namespace

static ModuleSpec module_spec{ZVK_STR(ZVK_TESTMOD_NAME), kFullName, exec_module, PY_MAJOR_VERSION,
                              ZVK_TESTMOD_MINOR};
static PyModuleDef module_def;

// The entry name is built by pasting, for example PyInit__commontest, so it matches the module
// name the build was given.
extern "C" PyMODINIT_FUNC ZVK_CAT(PyInit_, ZVK_TESTMOD_NAME)(void) {
    g_def = &module_def;
    return module_init(&module_def, &module_spec);
}
