// The loading rules every module shares: single instance, interpreter pinning, version warning.
#include "module.h"
#include "pyref.h"

namespace zvk {

// Stays true until the first exec reads __debug__; a missing builtins dict, or one without that
// name, also leaves it true.
bool debug_enabled = true;

namespace {

// Each extension links its own copy of this file, so these are per module.
const ModuleSpec *g_spec = nullptr;
PyObject *g_module = nullptr;       // the one module object, owned
PyObject *g_executed = nullptr;     // the object whose initialisation ran (borrowed)
// Minus one until the first create records the interpreter that loaded the module; never reset, so
// the pin outlives discard_module.
int64_t g_interp_id = -1;

bool check_interpreter() {
    // PyInterpreterState_GetID gives -1 with an exception set, which the caller returns as a
    // failed create.
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return false;
    if (g_interp_id == -1) {
        g_interp_id = id;
    } else if (g_interp_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return false;
    }
    return true;
}

int warn_version() {
    // The header's compile-time version is used only when sys.version_info is absent or is not a
    // tuple of two or more items.
    long major = PY_VERSION_HEX >> 24, minor = (PY_VERSION_HEX >> 16) & 0xff;
    PyObject *info = PySys_GetObject("version_info");
    if (info && PyTuple_Check(info) && PyTuple_GET_SIZE(info) >= 2) {
        major = PyLong_AsLong(PyTuple_GET_ITEM(info, 0));
        minor = PyLong_AsLong(PyTuple_GET_ITEM(info, 1));
        if (PyErr_Occurred()) return -1;
    }
    if (major == g_spec->compiled_major && minor == g_spec->compiled_minor) return 0;
    char msg[300];
    PyOS_snprintf(msg, sizeof msg,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  g_spec->compiled_major, g_spec->compiled_minor, g_spec->full_name,
                  "does not match", (int)major, (int)minor);
    // PyErr_WarnEx gives -1 when the warning filters turn this warning into an error, which makes
    // exec fail and discard the module.
    return PyErr_WarnEx(PyExc_RuntimeWarning, msg, 1);
}

int read_debug_flag() {
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *flag = builtins ? PyDict_GetItemString(builtins, "__debug__") : nullptr;
    debug_enabled = flag ? PyObject_IsTrue(flag) == 1 : true;
    return 0;
}

void discard_module() {
    // Clearing both lets a later import create and run a fresh module after a failed exec.
    g_executed = nullptr;
    Py_CLEAR(g_module);
}

PyObject *create(PyObject *spec, PyModuleDef *) {
    if (!check_interpreter()) return nullptr;
    // A repeat import in the pinned interpreter gets the same object back with a new reference;
    // g_module keeps its own.
    if (g_module) return Py_NewRef(g_module);
    PyRef name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyObject *m = PyModule_NewObject(name.get());
    if (!m) return nullptr;
    g_module = Py_NewRef(m);
    return m;
}

int exec(PyObject *m) {
    if (g_executed) {
        if (g_executed == m) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_spec->short_name);
        return -1;
    }
    // Set before the body runs, so module_dict already answers while exec_body binds names.
    g_executed = m;
    if (warn_version() < 0 || read_debug_flag() < 0 || g_spec->exec_body(m) < 0) {
        discard_module();
        return -1;
    }
    PyObject *test = PyDict_New();
    // PyModule_AddObject takes the reference only on success, so after a failure this code still
    // owns test and releases it.
    if (!test || PyModule_AddObject(m, "__test__", test) < 0) {
        Py_XDECREF(test);
        discard_module();
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *module_init(PyModuleDef *def, const ModuleSpec *spec) {
    // Static, because the definition keeps pointing at these slots for the life of the process.
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, (void *)create},
        {Py_mod_exec, (void *)exec},
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
        {0, nullptr},
    };
    g_spec = spec;
    if (!def->m_name) {  // a re-import calls PyInit again: the def must stay as first set up
        *def = PyModuleDef{PyModuleDef_HEAD_INIT};
        def->m_name = spec->full_name;
        def->m_size = 0;
        def->m_slots = slots;
    }
    return PyModuleDef_Init(def);
}

// Null before exec and after a failed one.
PyObject *module_dict() { return g_executed ? PyModule_GetDict(g_executed) : nullptr; }

}  // namespace zvk
