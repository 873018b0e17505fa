// Module _exception: the package's error class ZarvikError and C access to the library's last error message.
#include <Python.h>
#include <cstring>

#include "args.h"
#include "classbuild.h"
#include "imports.h"
#include "module.h"
#include "pyref.h"
#include "zarvik.h"

using namespace zvk;

namespace {

// Attribute names used by ZarvikError's __init__ and __str__.
Attr k_args{"args"}, k_errno{"errno"}, k_message{"message"};

// Library messages are cut at a fixed byte length, possibly inside a UTF-8 sequence.
PyObject *decode_message(const char *text) {
    if (!text) return PyUnicode_FromString("");
    return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
}

// Exported to other modules as a C function; a null handle gives an empty string without calling
// the library.
PyObject *get_model_errormsg_string(void *model) {
    if (!model) return PyUnicode_FromString("");
    return decode_message(ZVKgetmodelerrormsg(static_cast<ZVKmodel *>(model)));
}

PyObject *get_env_errormsg_string(void *env) {
    if (!env) return PyUnicode_FromString("");
    return decode_message(ZVKgetenverrormsg(static_cast<ZVKenv *>(env)));
}

// ZarvikError(errno, message): args stay (errno, message) so that pickling and repr see both.
PyObject *err_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<3> sig{"__init__", {"self", "errno", "message"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    // The message attribute holds str(message), while args keeps both objects exactly as they were
    // passed.
    PyRef text = steal(PyObject_Str(v[2]));
    if (!text) return nullptr;
    PyRef argtuple = steal(PyTuple_Pack(2, v[1], v[2]));
    if (!argtuple) return nullptr;
    if (k_args.set(self, argtuple.get()) < 0 || k_errno.set(self, v[1]) < 0 ||
        k_message.set(self, text.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *err_str(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"__str__", {"self"}, 1};
    PyObject *v[1];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *key = k_message.key();
    if (!key) return nullptr;
    PyObject *msg = nullptr;
    // A missing attribute gives 0 with msg left null and no error; only real failures return -1.
    if (_PyObject_LookupAttr(self, key, &msg) < 0) return nullptr;
    PyRef owned = steal(msg);
    // An instance made without __init__ (ZarvikError.__new__) still prints.
    if (!owned) return ((PyTypeObject *)PyExc_BaseException)->tp_str(self);
    return PyObject_Str(owned.get());
}

const Member error_members[] = {
    method("__init__", err_init),
    method("__str__", err_str),
};

int exec_module(PyObject *m) {
    PyRef bases = steal(PyTuple_Pack(1, PyExc_Exception));
    if (!bases) return -1;
    ClassSpec spec{"ZarvikError", "zarvikpy._exception",
                   "The error of the zarvikpy package: an error code (errno) and a message.",
                   bases.get(), error_members,
                   (Py_ssize_t)(sizeof error_members / sizeof error_members[0])};
    PyRef cls = build_class(spec);
    if (!cls || PyModule_AddObjectRef(m, "ZarvikError", cls.get()) < 0) return -1;
    // Both functions are exported under the signature text "PyObject *(void *)", which the other
    // modules' imports must match.
    if (export_cfunction(m, "_get_model_errormsg_string", (void *)get_model_errormsg_string,
                         "PyObject *(void *)") < 0 ||
        export_cfunction(m, "_get_env_errormsg_string", (void *)get_env_errormsg_string,
                         "PyObject *(void *)") < 0)
        return -1;
    return 0;
}

}  // namespace

ZVK_MODULE(_exception, "zarvikpy._exception", exec_module)
