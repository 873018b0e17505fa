// The caller test behind operand_is_temporary: the native frames between the running operator
// and the interpreter's evaluation loop, read from the call stack.
#include "temporary.h"
#include <dlfcn.h>
#include <execinfo.h>
#include <cstring>
#include <opcode.h>

namespace zvk {

namespace {

const void *base_of(const void *addr) {
    Dl_info info;
    return dladdr(addr, &info) ? info.dli_fbase : nullptr;
}

// The instruction that the innermost Python frame runs is an operator, which holds its operands
// on the frame's value stack only. A call (operator.add(*t), starmap, sum) passes items that a
// tuple or list still holds and shows them again afterwards, however few references they have.
bool run_by_operator() {
    PyFrameObject *f = PyEval_GetFrame();
    if (!f) return false;
    PyCodeObject *co = PyFrame_GetCode(f);
    if (!co) return false;
    PyObject *code = PyCode_GetCode(co);  // cached by the code object after the first call
    Py_DECREF(co);
    if (!code) {
        PyErr_Clear();
        return false;
    }
    int at = PyFrame_GetLasti(f);
    int op = at >= 0 && at < PyBytes_GET_SIZE(code) ? (unsigned char)PyBytes_AS_STRING(code)[at] : -1;
    Py_DECREF(code);
    return op == BINARY_OP || op == COMPARE_OP || op == UNARY_NEGATIVE;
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
        // a container's comparison hands over the items it holds
        if (info.dli_sname && std::strcmp(info.dli_sname, "PyObject_RichCompareBool") == 0)
            return false;
        left = true;
        if (info.dli_sname && std::strcmp(info.dli_sname, "_PyEval_EvalFrameDefault") == 0)
            return true;
    }
    return false;
}

}  // namespace

bool operand_is_temporary(PyObject *o) {
    return Py_REFCNT(o) == 1 && run_by_operator() && called_by_interpreter();
}

}  // namespace zvk
