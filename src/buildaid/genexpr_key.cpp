// _genexpr_key: a key function that reads the loop variables of a running generator expression.
#include "buildaid.h"
#include "heapdealloc.h"

#include <frameobject.h>

#include <algorithm>
#include <vector>

namespace zvk::buildaid {

namespace {

// What the key function closes over: the frame and the loop variable names in for-clause order.
struct KeyState {
    // frame holds a strong reference to the generator's frame, so the frame stays alive while the
    // key function lives.
    PyObject_HEAD
    PyObject *frame;
    PyObject *names;  // tuple of str
};

// Created once by init_genexpr_key and kept for the life of the process.
PyTypeObject *g_state_type = nullptr;

int state_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *s = (KeyState *)o;
    // Instances of a heap type own a reference to their type, so the collector has to be shown it.
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(s->frame);
    Py_VISIT(s->names);
    return 0;
}

// Serves both as tp_clear and, through gc_dealloc, as the release step in deallocation; Py_CLEAR
// leaves fields that are already null alone.
int state_clear(PyObject *o) {
    auto *s = (KeyState *)o;
    Py_CLEAR(s->frame);
    Py_CLEAR(s->names);
    return 0;
}

// The frame's current value of one variable; KeyError when it has none, as f_locals would.
PyObject *frame_value(PyObject *frame, PyObject *name) {
    // On 3.12, PyFrame_GetVar returns a new reference and raises NameError when the variable is
    // unbound, for instance before the loop has first assigned it.
    PyObject *v = PyFrame_GetVar((PyFrameObject *)frame, name);
    if (!v && PyErr_ExceptionMatches(PyExc_NameError)) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_KeyError, name);
    }
    return v;
}

// Reads the current values from the live frame on every call, so the result follows the generator
// as it advances. For names ('i', 'j') the result is (value of i, value of j); a single name gives
// its bare value.
PyObject *key_call(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs)
        return PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                            "<lambda>", nargs);
    if (kwnames && PyTuple_GET_SIZE(kwnames))
        return PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "<lambda>");
    auto *s = (KeyState *)self;
    Py_ssize_t n = PyTuple_GET_SIZE(s->names);
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "the generator has no loop variable to read");
        return nullptr;
    }
    if (n == 1) return frame_value(s->frame, PyTuple_GET_ITEM(s->names, 0));
    PyRef key = steal(PyTuple_New(n));
    if (!key) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = frame_value(s->frame, PyTuple_GET_ITEM(s->names, i));
        // The half-filled tuple is released by key; CPython's tuple deallocation skips the slots
        // that are still NULL.
        if (!v) return nullptr;
        PyTuple_SET_ITEM(key.get(), i, v);
    }
    return key.release();
}

// The function presents itself as a lambda; the cast through void(*)() matches the
// fastcall-with-keywords signature to PyCFunction.
PyMethodDef kKeyDef = {"<lambda>", (PyCFunction)(void (*)())key_call,
                       METH_FASTCALL | METH_KEYWORDS, nullptr};

// ---- the loop variables, read off the code's instructions

enum class Op { Other, ForIter, LoadFastAndClear, MakeCell, Store, StoreItem, Stop };

struct Instr {
    Op op = Op::Other;
    long offset = -1;
    long target = -1;  // where a jump goes
    bool jumps = false;
    PyRef name;        // the variable a store or save names
    long line = 0, col = 0;
};

// Stop marks instructions that never fall through to the next one: unconditional jumps, returns
// and raises. Any opcode not listed maps to Other.
Op op_of(PyObject *opname) {
    static const struct {
        const char *name;
        Op op;
    } known[] = {
        {"FOR_ITER", Op::ForIter},           {"LOAD_FAST_AND_CLEAR", Op::LoadFastAndClear},
        {"MAKE_CELL", Op::MakeCell},         {"STORE_FAST", Op::Store},
        {"STORE_DEREF", Op::Store},          {"STORE_ATTR", Op::StoreItem},
        {"STORE_SUBSCR", Op::StoreItem},     {"JUMP_FORWARD", Op::Stop},
        {"JUMP_BACKWARD", Op::Stop},         {"JUMP_BACKWARD_NO_INTERRUPT", Op::Stop},
        {"RETURN_VALUE", Op::Stop},          {"RETURN_CONST", Op::Stop},
        {"RAISE_VARARGS", Op::Stop},         {"RERAISE", Op::Stop},
    };
    for (const auto &k : known)
        if (PyUnicode_CompareWithASCIIString(opname, k.name) == 0) return k.op;
    return Op::Other;
}

Attr a_opname("opname"), a_opcode("opcode"), a_argval("argval"), a_offset("offset"),
    a_positions("positions"), a_lineno("lineno"), a_col_offset("col_offset"),
    a_get_instructions("get_instructions"), a_hasjrel("hasjrel"), a_hasjabs("hasjabs");

// An int field of an instruction; None (no position recorded) reads as `none`.
bool read_long(PyObject *o, long none, long *out) {
    *out = o == Py_None ? none : PyLong_AsLong(o);
    // PyLong_AsLong reports failure as -1 with an exception set, so a real value of -1 still
    // passes.
    return !(*out == -1 && PyErr_Occurred());
}

bool read_instructions(PyObject *code, std::vector<Instr> &out) {
    PyRef dis = names::dis.get();
    PyRef hasjrel = dis ? a_hasjrel.get(dis.get()) : PyRef();
    PyRef hasjabs = hasjrel ? a_hasjabs.get(dis.get()) : PyRef();
    PyRef instrs = hasjabs ? call_method(dis.get(), a_get_instructions, {code}) : PyRef();
    PyRef it = instrs ? steal(PyObject_GetIter(instrs.get())) : PyRef();
    if (!it) return false;
    while (PyRef ins = steal(PyIter_Next(it.get()))) {
        PyRef opname = a_opname.get(ins.get());
        PyRef opcode = opname ? a_opcode.get(ins.get()) : PyRef();
        PyRef argval = opcode ? a_argval.get(ins.get()) : PyRef();
        PyRef offset = argval ? a_offset.get(ins.get()) : PyRef();
        PyRef pos = offset ? a_positions.get(ins.get()) : PyRef();
        PyRef line = pos ? a_lineno.get(pos.get()) : PyRef();
        PyRef col = line ? a_col_offset.get(pos.get()) : PyRef();
        if (!col) return false;
        Instr x;
        x.op = PyUnicode_Check(opname.get()) ? op_of(opname.get()) : Op::Other;
        int rel = PySequence_Contains(hasjrel.get(), opcode.get());
        // The second membership test runs only when the opcode is not a relative jump.
        int abs = rel ? 0 : PySequence_Contains(hasjabs.get(), opcode.get());
        if (rel < 0 || abs < 0) return false;
        x.jumps = rel || abs;
        if (!read_long(offset.get(), -1, &x.offset) || !read_long(line.get(), 0, &x.line) ||
            !read_long(col.get(), 0, &x.col) ||
            (x.jumps && !read_long(argval.get(), -1, &x.target)))
            return false;
        // Only string argvals, the names of variables, are kept.
        if (PyUnicode_Check(argval.get())) x.name = std::move(argval);
        out.push_back(std::move(x));
    }
    // PyIter_Next also returns null on error, so exhaustion has to be told apart from failure
    // here.
    return !PyErr_Occurred();
}

// Which instructions run on the normal path; exception handlers stay out.
std::vector<bool> reachable(const std::vector<Instr> &ins) {
    std::vector<bool> seen(ins.size(), false);
    // the instructions come in rising offsets
    auto index_of = [&](long offset) {
        auto it = std::lower_bound(ins.begin(), ins.end(), offset,
                                   [](const Instr &x, long o) { return x.offset < o; });
        // A target that is not the start of any instruction gives -1 and is skipped.
        return it != ins.end() && it->offset == offset ? (long)(it - ins.begin()) : -1L;
    };
    std::vector<size_t> work;
    // With no instructions, the result is empty and nothing counts as reached.
    if (!ins.empty()) seen[0] = true, work.push_back(0);
    while (!work.empty()) {
        size_t k = work.back();
        work.pop_back();
        long next[2] = {-1, -1};
        if (ins[k].jumps) next[0] = index_of(ins[k].target);
        if (ins[k].op != Op::Stop && k + 1 < ins.size()) next[1] = (long)k + 1;
        for (long j : next)
            if (j >= 0 && !seen[(size_t)j]) seen[(size_t)j] = true, work.push_back((size_t)j);
    }
    return seen;
}

// Sets a ValueError that names the reason and returns an empty reference, so callers can return it
// directly.
PyRef unreadable(const char *why) {
    PyErr_Format(PyExc_ValueError, "cannot read the loop variables of the generator expression: %s",
                 why);
    return {};
}

// The variables the generator's own for clauses bind, in the order the clauses name them.
// Comprehensions that 3.12 inlines into the generator's code store their variables there
// too: each saves them first (LOAD_FAST_AND_CLEAR), loops up to the end of its first loop
// and restores them with one store each after it; none of that is a key.
PyRef loop_variables(PyObject *code) {
    // restores maps a saved name to the number of restoring stores still to be skipped. Names in
    // co_freevars are bound in an enclosing scope and are never treated as loop variables.
    std::vector<Instr> ins;
    if (!read_instructions(code, ins)) return {};
    std::vector<bool> live = reachable(ins);
    PyRef freevars = getattr_name(code, "co_freevars");  // walrus targets
    PyRef restores = freevars ? steal(PyDict_New()) : PyRef();
    if (!restores) return {};
    struct Found {
        long line, col;
        PyObject *name;
    };
    std::vector<Found> found;
    for (size_t k = 0; k < ins.size();) {
        const Instr &x = ins[k];
        if (!live[k]) {
            k++;
            continue;
        }
        // Skips the whole inlined comprehension: the run of saves, up to its first FOR_ITER, then
        // on past the instruction at that FOR_ITER's target. Its own loop stores are never seen,
        // and each saved name gets one pending restore.
        if (x.op == Op::LoadFastAndClear) {
            std::vector<PyObject *> saved;
            for (; k < ins.size() && (ins[k].op == Op::LoadFastAndClear || ins[k].op == Op::MakeCell); k++)
                if (ins[k].op == Op::LoadFastAndClear && ins[k].name) saved.push_back(ins[k].name.get());
            while (k < ins.size() && ins[k].op != Op::ForIter) k++;
            if (k == ins.size()) return unreadable("an inlined comprehension without a loop");
            size_t end = k;
            while (end < ins.size() && ins[end].offset != ins[k].target) end++;
            if (end == ins.size()) return unreadable("a loop without an end");
            k = end + 1;
            for (PyObject *n : saved) {
                PyObject *c = PyDict_GetItemWithError(restores.get(), n);
                if (!c && PyErr_Occurred()) return {};
                PyRef count = steal(PyLong_FromLong(c ? PyLong_AsLong(c) + 1 : 1));
                if (!count || PyDict_SetItem(restores.get(), n, count.get()) < 0) return {};
            }
            continue;
        }
        // Any reached attribute or subscript store outside an inlined comprehension makes the
        // whole read fail.
        if (x.op == Op::StoreItem)
            return unreadable("a for clause assigns to an attribute or item, not to a variable");
        if (x.op == Op::Store && x.name) {
            int outside = PySequence_Contains(freevars.get(), x.name.get());
            PyObject *c = outside ? nullptr : PyDict_GetItemWithError(restores.get(), x.name.get());
            if (outside < 0 || (!c && PyErr_Occurred())) return {};
            long pending = c ? PyLong_AsLong(c) : 0;
            if (pending > 0) {
                PyRef count = steal(PyLong_FromLong(pending - 1));
                if (!count || PyDict_SetItem(restores.get(), x.name.get(), count.get()) < 0) return {};
            } else if (!outside) {
                found.push_back({x.line, x.col, x.name.get()});
            }
        }
        k++;
    }
    // an unpacking of a literal may store its names in reverse; the source order is the key's
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return a.line != b.line ? a.line < b.line : a.col < b.col;
    });
    // A name stored more than once appears once, at the earliest source position it was stored.
    PyRef names = steal(PyList_New(0));
    if (!names) return {};
    for (const Found &f : found) {
        int dup = PySequence_Contains(names.get(), f.name);
        if (dup < 0 || (!dup && PyList_Append(names.get(), f.name) < 0)) return {};
    }
    return steal(PyList_AsTuple(names.get()));
}

// The frame layout and instruction set read above are those of CPython 3.12.
bool check_interpreter() {
    PyRef sys = names::sys.get();
    PyRef info = sys ? getattr_name(sys.get(), "version_info") : PyRef();
    PyRef major = info ? steal(PySequence_GetItem(info.get(), 0)) : PyRef();
    PyRef minor = major ? steal(PySequence_GetItem(info.get(), 1)) : PyRef();
    if (!minor) return false;
    long a = PyLong_AsLong(major.get()), b = PyLong_AsLong(minor.get());
    if (PyErr_Occurred()) return false;
    if (a == 3 && b == 12) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "_genexpr_key() reads generator expressions as CPython 3.12 compiles them and "
                 "cannot vouch for keys on Python %ld.%ld",
                 a, b);
    return false;
}

Attr a_gi_frame("gi_frame"), a_f_code("f_code");

}  // namespace

// Takes one argument x and needs x.gi_frame to be a frame whose f_code is a code object. The
// result is a builtin function that holds that frame and the loop names, and is called with no
// arguments.
PyObject *f_genexpr_key(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_genexpr_key", {"x"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!check_interpreter()) return nullptr;
    PyRef frame = a_gi_frame.get(v[0]);
    PyRef code = frame ? a_f_code.get(frame.get()) : PyRef();
    if (!code) return nullptr;
    if (!PyFrame_Check(frame.get()) || !PyCode_Check(code.get())) {
        PyErr_Format(PyExc_TypeError, "expected a generator expression, not %.200s",
                     Py_TYPE(v[0])->tp_name);
        return nullptr;
    }
    PyRef names = loop_variables(code.get());
    if (!names) return nullptr;
    KeyState *s = PyObject_GC_New(KeyState, g_state_type);
    if (!s) return nullptr;
    // The fields are filled before PyObject_GC_Track, so traversal never sees uninitialised
    // pointers.
    s->frame = frame.release();
    s->names = names.release();
    PyObject_GC_Track((PyObject *)s);
    PyRef state = steal((PyObject *)s);
    PyRef module = steal(PyUnicode_FromString(kModule));
    // The state becomes the function's self, and kModule its __module__; the function keeps its
    // own reference to the state.
    return module ? PyCFunction_NewEx(&kKeyDef, state.get(), module.get()) : nullptr;
}

int init_genexpr_key(PyObject *) {
    // Later calls, such as a second exec of the module, reuse the type built the first time.
    if (g_state_type) return 0;
    static PyType_Slot slots[] = {
        {Py_tp_traverse, (void *)state_traverse},
        {Py_tp_clear, (void *)state_clear},
        {Py_tp_dealloc, (void *)gc_dealloc<state_clear>},
        {0, nullptr},
    };
    // The type cannot be instantiated from Python; only f_genexpr_key makes instances.
    static PyType_Spec spec = {"zarvikpy._buildaid.<locals>", (int)sizeof(KeyState), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    PyRef type = steal(PyType_FromSpec(&spec));
    if (!type) return -1;
    // the key function's qualified name is its holder's followed by its own
    PyRef qualname = steal(PyUnicode_FromString("_genexpr_key.<locals>"));
    // With this qualname, CPython reports the key function's __qualname__ as
    // _genexpr_key.<locals>.<lambda>.
    if (!qualname || PyObject_SetAttrString(type.get(), "__qualname__", qualname.get()) < 0)
        return -1;
    // Stored only after every step succeeds, so a failed attempt is retried on the next call.
    g_state_type = (PyTypeObject *)type.release();
    return 0;
}

}  // namespace zvk::buildaid
