// The operand test: the running instruction and its value stack read from the interpreter's
// frame, the stack's depth at each instruction worked out once per code object from its
// bytecode, and the native frames up to the interpreter read from the call stack.
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_frame.h>
#include <opcode.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <cstdint>
#include <deque>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "classbuild.h"
#include "dying.h"

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "the frame layout read here is CPython 3.12's"
#endif

namespace zvk::dying {

namespace {

thread_local Call running;
thread_local const Constraining *constraining = nullptr;

// ---------------------------------------------------------------- the value stack's depth

// What the analysis keeps of a code object, per code unit: the depth of the value stack when
// the operator instruction there starts, with its opcode and argument; other units hold -1.
struct Unit {
    int16_t depth;
    uint8_t op;
    uint8_t arg;
};
struct Layout {
    Py_ssize_t n;
    Unit units[1];
};
// Code that the analysis does not take: its bytecode disagrees with itself, or is too deep.
Layout unknown_layout{0, {{-1, 0, 0}}};

void free_layout(void *p) {
    if (p && p != &unknown_layout) std::free(p);
}

Py_ssize_t extra_index = -1;

bool is_jump(int op) {
    switch (op) {
    case JUMP_FORWARD:
    case JUMP_BACKWARD:
    case JUMP_BACKWARD_NO_INTERRUPT:
    case POP_JUMP_IF_FALSE:
    case POP_JUMP_IF_TRUE:
    case POP_JUMP_IF_NONE:
    case POP_JUMP_IF_NOT_NONE:
    case FOR_ITER:
    case SEND:
        return true;
    default:
        return false;
    }
}

bool falls_through(int op) {
    switch (op) {
    case JUMP_FORWARD:
    case JUMP_BACKWARD:
    case JUMP_BACKWARD_NO_INTERRUPT:
    case RETURN_VALUE:
    case RETURN_CONST:
    case RAISE_VARARGS:
    case RERAISE:
        return false;
    default:
        return true;
    }
}

bool is_operator(int op) { return op == BINARY_OP || op == COMPARE_OP || op == UNARY_NEGATIVE; }

// One number of the exception table: six bits a byte, the seventh bit saying that more follow.
bool read_varint(const unsigned char *&p, const unsigned char *end, int *out) {
    if (p >= end) return false;
    unsigned b = *p++;
    int v = (int)(b & 63);
    while (b & 64) {
        if (p >= end || v > (INT32_MAX >> 6)) return false;
        b = *p++;
        v = (v << 6) | (int)(b & 63);
    }
    *out = v;
    return true;
}

// The depth before every reachable instruction, by the compiler's own stack effects: from the
// start with an empty stack and from each exception handler with the depth its table entry
// gives, along every jump and fall-through. The compiler gives every instruction one depth;
// code where two paths disagree, or that leaves the stack's bounds, is not taken.
Layout *analyse(PyCodeObject *co) {
    PyObject *bytes = PyCode_GetCode(co);  // without specialisation or instrumentation
    if (!bytes) {
        PyErr_Clear();
        return &unknown_layout;
    }
    const unsigned char *code = (const unsigned char *)PyBytes_AS_STRING(bytes);
    Py_ssize_t n = PyBytes_GET_SIZE(bytes) / 2;
    int limit = co->co_stacksize;
    Layout *out = nullptr;
    try {
        if (limit > INT16_MAX || n > INT32_MAX / 2) throw 0;
        std::vector<int> depth((size_t)n, -1);
        std::vector<bool> extended((size_t)n, false);
        std::vector<std::pair<Py_ssize_t, int>> work{{0, 0}};
        const unsigned char *p = (const unsigned char *)PyBytes_AS_STRING(co->co_exceptiontable);
        const unsigned char *end = p + PyBytes_GET_SIZE(co->co_exceptiontable);
        while (p < end) {
            int start, length, target, dl;
            if (!read_varint(p, end, &start) || !read_varint(p, end, &length) ||
                !read_varint(p, end, &target) || !read_varint(p, end, &dl))
                throw 0;
            // the handler starts with the saved depth, the offset when asked for, the exception
            work.push_back({target, (dl >> 1) + (dl & 1) + 1});
        }
        while (!work.empty()) {
            auto [i, d] = work.back();
            work.pop_back();
            int ext = 0;
            for (;;) {
                if (i < 0 || i >= n || d < 0 || d > limit) throw 0;
                if (depth[(size_t)i] >= 0) {
                    if (depth[(size_t)i] != d) throw 0;
                    break;
                }
                depth[(size_t)i] = d;
                int op = code[2 * i], arg = code[2 * i + 1] | (ext << 8);
                if (op == EXTENDED_ARG) {
                    ext = arg;
                    i++;
                    continue;
                }
                extended[(size_t)i] = ext != 0;
                ext = 0;
                Py_ssize_t next = i + 1;
                while (next < n && code[2 * next] == CACHE) next++;
                if (is_jump(op)) {
                    int e = PyCompile_OpcodeStackEffectWithJump(op, arg, 1);
                    if (e == PY_INVALID_STACK_EFFECT) throw 0;
                    bool back = op == JUMP_BACKWARD || op == JUMP_BACKWARD_NO_INTERRUPT;
                    work.push_back({back ? next - arg : next + arg, d + e});
                }
                if (!falls_through(op)) break;
                // a generator resumes after RETURN_GENERATOR with the value sent to it pushed
                int e = op == RETURN_GENERATOR ? 1 : PyCompile_OpcodeStackEffectWithJump(op, arg, 0);
                if (e == PY_INVALID_STACK_EFFECT) throw 0;
                d += e;
                i = next;
            }
        }
        out = (Layout *)std::malloc(sizeof(Layout) + sizeof(Unit) * (size_t)n);
        if (!out) throw 0;
        out->n = n;
        for (Py_ssize_t i = 0; i < n; i++) {
            int op = code[2 * i];
            bool take = depth[(size_t)i] >= 0 && is_operator(op) && !extended[(size_t)i];
            out->units[i] = take ? Unit{(int16_t)depth[(size_t)i], (uint8_t)op, code[2 * i + 1]}
                                 : Unit{-1, 0, 0};
        }
    } catch (...) {
        std::free(out);
        out = &unknown_layout;
    }
    Py_DECREF(bytes);
    return out;
}

const Layout *layout_of(PyCodeObject *co) {
    if (extra_index == -1) {
        extra_index = PyUnstable_Eval_RequestCodeExtraIndex(free_layout);
        if (extra_index < 0) {
            extra_index = -2;
            return nullptr;
        }
    }
    if (extra_index < 0) return nullptr;
    void *p = nullptr;
    if (PyUnstable_Code_GetExtra((PyObject *)co, extra_index, &p) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (!p) {
        Layout *made = analyse(co);
        if (PyUnstable_Code_SetExtra((PyObject *)co, extra_index, made) < 0) {
            PyErr_Clear();
            free_layout(made);
            return nullptr;
        }
        p = made;
    }
    return (const Layout *)p;
}

// ---------------------------------------------------------------- the native frames

// The executable ranges of one loaded object.
struct Ranges {
    std::vector<std::pair<uintptr_t, uintptr_t>> spans;
    bool holds(uintptr_t a) const {
        for (auto [lo, hi] : spans)
            if (a >= lo && a < hi) return true;
        return false;
    }
};

struct NativeMap {
    bool ready = false, usable = false;
    Ranges mine, python;
    uintptr_t eval_lo = 0, eval_hi = 0;  // the interpreter's evaluation loop
};

int collect(struct dl_phdr_info *info, size_t, void *data) {
    auto *want = static_cast<std::pair<uintptr_t, Ranges *> *>(data);
    for (int k = 0; k < info->dlpi_phnum; k++) {
        const auto &ph = info->dlpi_phdr[k];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
        if (want->first >= lo && want->first < hi) {
            want->second->spans.push_back({lo, hi});
            return 1;
        }
    }
    return 0;
}

bool ranges_of(const void *addr, Ranges *r) {
    std::pair<uintptr_t, Ranges *> want{(uintptr_t)addr, r};
    dl_iterate_phdr(collect, &want);
    return !r->spans.empty();
}

const NativeMap &native_map() {
    static NativeMap map;
    if (map.ready) return map;
    map.ready = true;
    try {
        Dl_info info;
        const ElfW(Sym) *sym = nullptr;
        void *eval = dlsym(RTLD_DEFAULT, "_PyEval_EvalFrameDefault");
        if (!eval || !dladdr1(eval, &info, (void **)&sym, RTLD_DL_SYMENT) || !sym ||
            sym->st_size == 0)
            return map;
        map.eval_lo = (uintptr_t)info.dli_saddr;
        map.eval_hi = map.eval_lo + sym->st_size;
        if (!ranges_of((const void *)&native_map, &map.mine) ||
            !ranges_of((const void *)&PyNumber_Add, &map.python) ||
            map.mine.holds((uintptr_t)(const void *)&PyNumber_Add))
            return map;
        map.usable = true;
    } catch (const std::bad_alloc &) {
    }
    return map;
}

// The native frames from here out, run by run of one object each: `runs` lists them in order,
// the last the interpreter's library, which ends at its evaluation loop. No frame of other
// native code, which might hold an operand without a reference and look at it again, and no
// other run of this module, whose caller would be an operator of ours that goes on after.
bool frames_run_through(std::initializer_list<const Ranges *> runs) {
    const NativeMap &map = native_map();
    if (!map.usable) return false;
    constexpr int kDepth = 64;
    void *frames[kDepth];
    int n = backtrace(frames, kDepth);
    auto run = runs.begin();
    for (int i = 1; i < n; i++) {
        uintptr_t at = (uintptr_t)frames[i] - 1;  // inside the call, not past it
        if (!(*run)->holds(at)) {
            if (++run == runs.end() || !(*run)->holds(at)) return false;
        }
        if (*run == &map.python && at >= map.eval_lo && at < map.eval_hi)
            return run + 1 == runs.end();
    }
    return false;
}

// The executable ranges of the object that holds `code`, kept for the next time.
const Ranges *ranges_holding(const void *code) {
    static std::deque<std::pair<const void *, Ranges>> known;  // kept where they are
    for (auto &[c, r] : known)
        if (c == code) return &r;
    try {
        Ranges r;
        if (!ranges_of(code, &r)) return nullptr;
        known.push_back({code, std::move(r)});
        return &known.back().second;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// What runs of the comparison once the difference is made: the constructor's native code,
// which sets the instance's state and lets go of its references; the interpreter, which made
// the instance with the class's plain allocator; the caller, which lets go of the tuple. Null
// when that is not all, else the constructor's frames.
const Ranges *constructor_frames(const Constraining &k) {
    static PyObject *init_name = PyUnicode_InternFromString("__init__");
    PyTypeObject *t = (PyTypeObject *)k.cls;
    if (!init_name || !PyType_Check(k.cls) || Py_TYPE(k.cls) != &PyType_Type ||
        t->tp_new != PyBaseObject_Type.tp_new || t->tp_alloc != PyType_GenericAlloc ||
        t->tp_setattro != PyObject_GenericSetAttr)
        return nullptr;
    for (int i = 0; i < 3; i++) {
        PyObject *name = PyUnicode_InternFromString(k.state[i]);
        if (!name) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject *in_the_way = _PyType_Lookup(t, name);
        Py_DECREF(name);
        if (in_the_way) return nullptr;
    }
    void *code = native_method_code(_PyType_Lookup(t, init_name), t, "__init__");
    return code ? ranges_holding(code) : nullptr;
}

// ---------------------------------------------------------------- the instruction

// The orders in which the instruction may hold the call's operands: as given (1), swapped (2).
// A binary operator or its in-place form (whose fallback to the plain method passes the same
// operands) in the call's order; a comparison in its sense, or mirrored with the operands
// swapped, as the reflected method is called.
int orders(const Call &c, int op, int arg) {
    switch (c.instr) {
    case Instr::Binary:
        return op == BINARY_OP && (arg == c.arg || arg == c.arg + NB_INPLACE_ADD - NB_ADD) ? 1
                                                                                            : 0;
    case Instr::Negative:
        return op == UNARY_NEGATIVE ? 1 : 0;
    case Instr::Compare: {
        if (op != COMPARE_OP) return 0;
        static const int mirrored[] = {Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE};
        int sense = arg >> 4;
        if (sense < Py_LT || sense > Py_GE) return 0;
        return (sense == c.arg ? 1 : 0) | (mirrored[sense] == c.arg ? 2 : 0);
    }
    default:
        return 0;
    }
}

}  // namespace

Answering::Answering(const Call &call) : saved_(running) { running = call; }
Answering::~Answering() { running = saved_; }

Constraining::Constraining(PyObject *cls_, PyObject *args_, const char *const (&state_)[3])
    : cls(cls_), args(args_), state(state_), comparison(running), saved_(constraining) {
    constraining = this;
}
Constraining::~Constraining() { constraining = saved_; }

bool held_by_stack_alone(PyObject *o, PyObject **released_first, Py_ssize_t *first_held) {
    *released_first = nullptr;
    *first_held = 0;
    const Call running_now = running;
    if (running_now.instr == Instr::None || !o) return false;
    // Within a comparison's constructor, the difference of its own operands: the comparison
    // is the instruction's call, and the caller's tuple and the constructor hold o too.
    const Constraining *k = constraining;
    bool within = k && running_now.instr == Instr::Binary && running_now.arg == NB_SUBTRACT &&
                  running_now.lhs == o && PyTuple_CheckExact(k->args) &&
                  PyTuple_GET_SIZE(k->args) == 3 && PyTuple_GET_ITEM(k->args, 0) == o &&
                  PyTuple_GET_ITEM(k->args, 2) == running_now.rhs;
    const Call c = within ? k->comparison : running_now;
    if (c.instr == Instr::None || Py_REFCNT(o) != (within ? 3 : 1)) return false;
    if (o != c.lhs && o != c.rhs) return false;
    if (within && (Py_REFCNT(k->args) != 1 || PyObject_GC_IsTracked(k->args))) return false;
    _PyInterpreterFrame *f = PyThreadState_Get()->cframe->current_frame;
    if (!f || f->owner == FRAME_OWNED_BY_CSTACK || _PyFrame_IsIncomplete(f)) return false;
    PyCodeObject *co = f->f_code;
    const Layout *layout = layout_of(co);
    if (!layout) return false;
    Py_ssize_t at = f->prev_instr - _PyCode_CODE(co);
    if (at < 0 || at >= layout->n) return false;
    const Unit u = layout->units[at];
    int ways = u.depth < 0 ? 0 : orders(c, u.op, u.arg);
    int used = c.rhs ? 2 : 1;
    if (!ways || u.depth < used || u.depth > co->co_stacksize) return false;
    // The stack pointer is not saved while an instruction runs: the depth known for this one
    // places the slots of its operands, which must hold the call's operands in either order.
    PyObject **slot = _PyFrame_Stackbase(f) + u.depth - used;
    PyObject *lhs = nullptr;
    if ((ways & 1) && slot[0] == c.lhs && (!c.rhs || slot[1] == c.rhs))
        lhs = c.lhs;
    else if ((ways & 2) && slot[0] == c.rhs && slot[1] == c.lhs)
        lhs = c.rhs;
    if (!lhs) return false;
    const NativeMap &map = native_map();
    if (within) {
        // (the sense is held on by the instance)
        const Ranges *ctor = constructor_frames(*k);
        if (!ctor || !frames_run_through({&map.mine, &map.python, ctor, &map.python, &map.mine,
                                          &map.python}))
            return false;
    } else if (!frames_run_through({&map.mine, &map.python})) {
        return false;
    }
    if (o != lhs) {
        *released_first = lhs;
        *first_held = within ? 2 : 0;  // the tuple's and the constructor's
    }
    return true;
}

bool dies_quietly(PyObject *o, Py_ssize_t held) {
    if (Py_REFCNT(o) > 1 + held) return true;
    return o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) ||
           PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyComplex_CheckExact(o);
}

bool weakly_referenced(PyObject *o) {
    Py_ssize_t offset = Py_TYPE(o)->tp_weaklistoffset;
    if (offset == 0) return false;
    // Instances of classes keep the list before the object, at a negative offset.
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset) != nullptr;
}

}  // namespace zvk::dying
