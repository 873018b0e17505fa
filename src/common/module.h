// Module initialisation shared by every extension: one module object per process.
#pragma once
#include <Python.h>

namespace zvk {

// Set at load from the interpreter's __debug__; gates internal assertions.
extern bool debug_enabled;

struct ModuleSpec {
    const char *short_name;             // "_gridexpr"
    const char *full_name;              // "zarvikpy._gridexpr"
    int (*exec_body)(PyObject *module); // binds the namespace; -1 with an exception set
    int compiled_major = PY_MAJOR_VERSION;
    int compiled_minor = PY_MINOR_VERSION;
};

// Fills `def` (static storage) with the create and exec slots that enforce the loading rules
// and returns it ready for PyModuleDef_Init. One ModuleSpec and one PyModuleDef per module.
PyObject *module_init(PyModuleDef *def, const ModuleSpec *spec);

// The module's namespace once it is loaded (borrowed), for names read at call time.
PyObject *module_dict();

}  // namespace zvk

// Declares PyInit_<name> for a module built on the shared loader.
#define ZVK_MODULE(name, full, exec_fn)                                          \
    static zvk::ModuleSpec zvk_module_spec_{#name, full, exec_fn};               \
    static PyModuleDef zvk_module_def_;                                          \
    extern "C" PyMODINIT_FUNC PyInit_##name(void) {                             \
        return zvk::module_init(&zvk_module_def_, &zvk_module_spec_);            \
    }
