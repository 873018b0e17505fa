// The caller test behind operand_is_temporary: the native frames between the running operator
// and the interpreter's evaluation loop, read from the call stack.
#include "temporary.h"
#include <dlfcn.h>
#include <execinfo.h>
#include <cstring>

namespace zvk {

namespace {

const void *base_of(const void *addr) {
    Dl_info info;
    return dladdr(addr, &info) ? info.dli_fbase : nullptr;
}

// The frames run from this module out into the interpreter's library and end at its
// evaluation loop; a frame of any other object (or of this module once left) may hold the
// operand in a variable of its own.
bool called_by_interpreter() {
    constexpr int kDepth = 24;
    void *frames[kDepth];
    int n = backtrace(frames, kDepth);
    const void *mine = base_of((const void *)&called_by_interpreter);
    const void *python = base_of((const void *)&PyNumber_Add);
    if (!mine || !python) return false;
    bool left = false;
    for (int i = 1; i < n; i++) {
        Dl_info info;
        if (!dladdr(frames[i], &info)) return false;
        if (info.dli_fbase == mine && mine != python) {
            if (left) return false;
            continue;
        }
        if (info.dli_fbase != python) return false;
        left = true;
        if (info.dli_sname && std::strcmp(info.dli_sname, "_PyEval_EvalFrameDefault") == 0)
            return true;
    }
    return false;
}

}  // namespace

bool operand_is_temporary(PyObject *o) { return Py_REFCNT(o) == 1 && called_by_interpreter(); }

}  // namespace zvk
